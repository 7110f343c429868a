// The hand-off of a session between the relay and quillmont-mcp, which start
// each other with exec in the same process and pass the session in the
// environment: the names of the variables, what each may hold, and their
// removal. The relay hands a session over in QUILLMONT_MCP_* when it gives up
// on the app; quillmont-mcp hands it back in QUILLMONT_RELAY_SESSION_* once
// the app returns. Plain inline over the standard library, POSIX and the
// scanner of src/json (link json_scan), so the relay may include it.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "blank.h"
#include "json_scan.h"
#include "list_changed.h"
#include "output_schemas.h"

// ---- The relay to quillmont-mcp, at the hand-over ----
constexpr char ENV_MCP_PREFIX[] = "QUILLMONT_MCP_";
// FROM_RELAY: the session is the relay's; the other variables count only then.
constexpr char ENV_MCP_FROM[] = "QUILLMONT_MCP_FROM";
constexpr char FROM_RELAY[] = "the relay";
// The params of the client's initialize, as JSON.
constexpr char ENV_MCP_INIT[] = "QUILLMONT_MCP_INIT";
// The client's request lines still owed an answer, as a JSON array of strings.
constexpr char ENV_MCP_LINES[] = "QUILLMONT_MCP_LINES";
// "1" when the client had sent notifications/initialized, else "0" (parse_flag).
constexpr char ENV_MCP_INITIALIZED[] = "QUILLMONT_MCP_INITIALIZED";
// The lists the client was told may change, as list_changed.h writes them.
constexpr char ENV_MCP_LIST_CHANGED[] = "QUILLMONT_MCP_LIST_CHANGED";
// The tools that declare an output schema, as output_schemas.h writes them;
// set only when there are some.
constexpr char ENV_MCP_OUTPUT_SCHEMAS[] = "QUILLMONT_MCP_OUTPUT_SCHEMAS";
// quillmont-mcp's own setting, the relay it hands back to: the one variable
// of the prefix that is no part of a hand-over, and that the relay lets pass.
constexpr char ENV_MCP_RELAY[] = "QUILLMONT_MCP_RELAY";

// ---- quillmont-mcp to the relay, at the hand-back ----
constexpr char ENV_SESSION_PREFIX[] = "QUILLMONT_RELAY_SESSION_";
// The params of the client's initialize: one object of strict JSON on one
// line (valid_session_init).
constexpr char ENV_SESSION_INIT[] = "QUILLMONT_RELAY_SESSION_INIT";
// "1" or "0", as ENV_MCP_INITIALIZED; here it must be set.
constexpr char ENV_SESSION_INITIALIZED[] = "QUILLMONT_RELAY_SESSION_INITIALIZED";
// As ENV_MCP_LIST_CHANGED.
constexpr char ENV_SESSION_LIST_CHANGED[] = "QUILLMONT_RELAY_SESSION_LIST_CHANGED";
// As ENV_MCP_OUTPUT_SCHEMAS; may be unset.
constexpr char ENV_SESSION_OUTPUT_SCHEMAS[] = "QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS";
// quillmont-mcp's process id in decimal, which the exec keeps (session_is_ours).
constexpr char ENV_SESSION_PID[] = "QUILLMONT_RELAY_SESSION_PID";

// The longest params text the relay takes back: its limit on a client's line,
// since the text goes to the app inside one.
constexpr size_t SESSION_INIT_LIMIT = 1048576;

// A "1"/"0" mark: 1 for "1", 0 for "0" and for null (unset), -1 for anything else.
inline int parse_flag(const char *text) {
    if (!text || strcmp(text, "0") == 0) return 0;
    return strcmp(text, "1") == 0 ? 1 : -1;
}

// 1 when text is one strict JSON object and nothing else (spaces around it
// allowed), holds no control byte and is at most SESSION_INIT_LIMIT bytes long.
inline int valid_session_init(const char *text) {
    size_t n = strlen(text);
    if (n > SESSION_INIT_LIMIT) return 0;
    // The text goes to the app inside one line: a control byte could end
    // that line early (a newline) or make it no JSON at all.
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(text[i]) < 32 || text[i] == 127) return 0;
    const char *p = text + strspn(text, " ");
    // Strict, so that the app gets JSON that any parser reads; the lenient
    // walk as well, since the replay and the hand-over find the params with it.
    const char *after = *p == '{' ? skip_value(p, text + n, 0) : nullptr;
    return after && blank(after, strlen(after)) && is_strict_json(text, text + n);
}

// 1 when pid is this process's id in decimal, as quillmont-mcp passes its own
// in ENV_SESSION_PID before it execs the relay.
inline int session_is_ours(const char *pid) {
    char own[32];
    snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
    return pid && strcmp(pid, own) == 0;
}

extern char **environ;

// Removes from the environment every variable whose name starts with prefix,
// except the one named keep (null: none is kept).
inline void unset_variables(const char *prefix, const char *keep) {
    size_t prefix_len = strlen(prefix);
    // unsetenv changes environ under the walk: start again after each one.
    for (bool removed = true; removed;) {
        removed = false;
        for (char **e = environ; *e; e++) {
            const char *eq = strchr(*e, '=');
            size_t len = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
            if (len < prefix_len || strncmp(*e, prefix, prefix_len) != 0) continue;
            if (keep && strlen(keep) == len && strncmp(*e, keep, len) == 0) continue;
            char name[1024];
            if (len >= sizeof name) continue;
            memcpy(name, *e, len);
            name[len] = 0;
            removed = unsetenv(name) == 0;
            break;
        }
    }
}
