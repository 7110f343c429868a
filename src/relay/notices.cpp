#include "notices.h"

#include <cstring>
#include <initializer_list>

#include "buffers.h"
#include "handoff.h"
#include "json_scan.h"
#include "list_changed.h"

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
    handoff_lists_shown(declared_lists(line, n));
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
        handoff_resume_told();
    }
    remember_version(v);
}
