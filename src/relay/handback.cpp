#include "handback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "json_scan.h"
#include "session.h"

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
    const char *p = text + strspn(text, " \t\n\r");
    const char *after = n <= LINE_LIMIT && *p == '{' ? skip_value(p, text + n, 0) : nullptr;
    return after && blank(after);
}

int take_session_back() {
    const char *init = getenv("QUILLMONT_RELAY_SESSION_INIT");
    const char *initialized = getenv("QUILLMONT_RELAY_SESSION_INITIALIZED");
    const char *lists = getenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED");
    int flags = parse_list_changed(lists);
    int valid = init && initialized && valid_session_init(init) &&
                (strcmp(initialized, "0") == 0 || strcmp(initialized, "1") == 0) && flags >= 0;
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
    }
    // A later hand-over sets its own variables; these must not reach the
    // fallback server or a relay it starts again.
    unsetenv("QUILLMONT_RELAY_SESSION_INIT");
    unsetenv("QUILLMONT_RELAY_SESSION_INITIALIZED");
    unsetenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED");
    return valid;
}

// The range of result.<path...> in an answer line, or 0.
static int result_member(const char *line, size_t n, const char *const path[], int depth, const char **v,
                         const char **v_end) {
    const char *s = line, *e = line + n;
    if (!member(s, e, "result", &s, &e)) return 0;
    for (int i = 0; i < depth; i++)
        if (!member(s, e, path[i], &s, &e)) return 0;
    *v = s;
    *v_end = e;
    return 1;
}

// The lists an initialize answer declares as changing.
static unsigned declared_lists(const char *line, size_t n) {
    unsigned flags = 0;
    for (int i = 0; i < 3; i++) {
        const char *path[] = {"capabilities", list_changed_text(1u << i), "listChanged"};
        const char *v, *v_end;
        if (result_member(line, n, path, 3, &v, &v_end) && v_end - v == 4 && memcmp(v, "true", 4) == 0)
            flags |= 1u << i;
    }
    return flags;
}

// The serverInfo.version text of an initialize answer; empty when it has none.
static void version_of(const char *line, size_t n, const char **v, const char **v_end) {
    static const char *const path[] = {"serverInfo", "version"};
    if (!result_member(line, n, path, 2, v, v_end)) *v = *v_end = line;
}

static void remember_version(const char *v, const char *v_end) {
    shown_version.len = 0;
    buf_add(&shown_version, v, static_cast<size_t>(v_end - v));
    version_known = 1;
}

void saw_initialize_answer(const char *line, size_t n) {
    list_changed = declared_lists(line, n);
    const char *v, *v_end;
    version_of(line, n, &v, &v_end);
    remember_version(v, v_end);
}

void saw_replayed_answer(const char *line, size_t n) {
    const char *v, *v_end;
    version_of(line, n, &v, &v_end);
    size_t len = static_cast<size_t>(v_end - v);
    bool changed = version_known && (len != shown_version.len || memcmp(v, shown_version.data, len) != 0);
    if (resumed || changed) {
        // The client holds lists from another server (the fallback's) or from
        // an older app: it reads them again when told they may have changed.
        for (int i = 0; i < 3; i++)
            if (list_changed & (1u << i)) out_line(LIST_NOTICES[i]);
        resumed = 0;
    }
    remember_version(v, v_end);
}
