#include "handback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "buffers.h"
#include "json_scan.h"
#include "schemas.h"
#include "session.h"
#include "settings.h"

unsigned list_changed;
int resumed;

// The serverInfo.version text of the initialize answer the client was last
// shown, or that it was told to read the lists again after; empty with
// version_known 0 until there is one.
static buf shown_version;
static int version_known;

static const char *const LIST_NOTICES[] = {
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
    R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})",
    R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
};

int valid_session_init(const char *text) {
    size_t n = strlen(text);
    if (n > LINE_LIMIT) return 0;
    // The text goes to the app inside one line: a control byte could end
    // that line early (a newline) or make it no JSON at all.
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(text[i]) < 32 || text[i] == 127) return 0;
    const char *p = text + strspn(text, " ");
    // Strict, so that the app gets JSON that any parser reads; the lenient
    // walk as well, since the replay and the hand-over find the params with it.
    const char *after = *p == '{' ? skip_value(p, text + n, 0) : nullptr;
    return after && blank(after) && is_strict_json(text, text + n);
}

int session_is_ours(const char *pid) {
    char own[32];
    snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
    return pid && strcmp(pid, own) == 0;
}

int take_session_back() {
    const char *init = getenv("QUILLMONT_RELAY_SESSION_INIT");
    const char *initialized = getenv("QUILLMONT_RELAY_SESSION_INITIALIZED");
    const char *lists = getenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED");
    const char *schemas = getenv("QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS");
    int flags = parse_list_changed(lists);
    // quillmont-mcp names its own process, which the exec made this one: a
    // session inherited from a host's environment names another, or none.
    int valid = session_is_ours(getenv("QUILLMONT_RELAY_SESSION_PID")) && init && initialized &&
                valid_session_init(init) && (strcmp(initialized, "0") == 0 || strcmp(initialized, "1") == 0) &&
                flags >= 0 && (!schemas || output_schemas_valid(schemas));
    if (valid) {
        // The session as if the client had sent this initialize to this
        // relay: the replay, later reconnections and a later hand-over all
        // read its params from here.
        static const char head[] = R"({"jsonrpc":"2.0","method":"initialize","params":)";
        size_t n = strlen(init);
        char *line = static_cast<char *>(malloc(sizeof head + n + 1));
        if (!line) quit_failed("out of memory");
        snprintf(line, sizeof head + n + 1, "%s%s}", head, init);
        init_line = line;
        initialized_seen = initialized[0] == '1';
        list_changed = static_cast<unsigned>(flags);
        resumed = 1;
        if (schemas) schemas_take(schemas);
    }
    // A later hand-over sets its own variables; these must not reach the
    // fallback server or a relay it starts again.
    // Every variable of the prefix goes, those of other versions included.
    unset_variables("QUILLMONT_RELAY_SESSION_", nullptr);
    return valid;
}

// The range of result.<path...> in an answer line; both null when it has none.
static json_range result_member(const char *line, size_t n, std::initializer_list<const char *> path) {
    json_range r{line, line + n};
    if (!member(r.start, r.end, "result", &r.start, &r.end)) return {};
    for (const char *name : path)
        if (!member(r.start, r.end, name, &r.start, &r.end)) return {};
    return r;
}

// The lists an initialize answer declares as changing.
static unsigned declared_lists(const char *line, size_t n) {
    unsigned flags = 0;
    for (unsigned list = LIST_TOOLS; list <= LIST_RESOURCES; list <<= 1) {
        json_range v = result_member(line, n, {"capabilities", list_changed_text(list), "listChanged"});
        if (v.end - v.start == 4 && memcmp(v.start, "true", 4) == 0) flags |= list;
    }
    return flags;
}

// The serverInfo.version text of an initialize answer; empty when it has none.
static json_range version_of(const char *line, size_t n) {
    json_range v = result_member(line, n, {"serverInfo", "version"});
    return v.start ? v : json_range{line, line};
}

static void remember_version(json_range v) {
    shown_version.len = 0;
    buf_add(&shown_version, v.start, static_cast<size_t>(v.end - v.start));
    version_known = 1;
}

void saw_initialize_answer(const char *line, size_t n) {
    list_changed = declared_lists(line, n);
    remember_version(version_of(line, n));
}

void saw_replayed_answer(const char *line, size_t n) {
    json_range v = version_of(line, n);
    size_t len = static_cast<size_t>(v.end - v.start);
    bool changed = version_known && (len != shown_version.len || memcmp(v.start, shown_version.data, len) != 0);
    if (resumed || changed) {
        // The client holds lists from another server (the fallback's) or from
        // an older app: it reads them again when told they may have changed.
        for (int i = 0; i < 3; i++)
            if (list_changed & (1u << i)) out_line(LIST_NOTICES[i]);
        resumed = 0;
    }
    remember_version(v);
}
