#include "schemas.h"

#include <cstring>

#include "buffers.h"
#include "json_scan.h"
#include "replies.h"

// The names as the JSON array text that schemas_text gives; empty (len 0)
// until a tools/list answer or a hand-back brought any.
static buf names;

static const char *after_space(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    return p;
}

// Calls fn with each element of the array text [p, end) that member() or
// skip_value() has already found well formed.
template <typename F> static void each_element(const char *p, const char *end, F fn) {
    p = after_space(p, end);
    if (p == end || *p != '[') return;
    p = after_space(p + 1, end);
    while (p < end && *p != ']') {
        const char *e = skip_value(p, end, 0);
        if (!e) return;
        fn(p, e);
        p = after_space(e, end);
        if (p < end && *p == ',') p = after_space(p + 1, end);
    }
}

int schemas_declared(const char *name, const char *name_end) {
    size_t n = static_cast<size_t>(name_end - name);
    int found = 0;
    each_element(names.data, names.data + names.len, [&](const char *s, const char *e) {
        if (static_cast<size_t>(e - s) == n && memcmp(s, name, n) == 0) found = 1;
    });
    return found;
}

// Adds one name to the array text, which is closed afterwards; a name known
// already, or one that would take the text past the limit, is left out.
static void add_name(const char *s, const char *e) {
    size_t n = static_cast<size_t>(e - s);
    if (schemas_declared(s, e)) return;
    size_t len = names.len - 1;  // without the closing bracket
    if (len + (len > 1 ? 1 : 0) + n + 1 > OUTPUT_SCHEMAS_LIMIT) return;
    names.len = len;
    if (len > 1) buf_add(&names, ",", 1);
    buf_add(&names, s, n);
    buf_add(&names, "]", 1);
}

void schemas_learn(const char *line, size_t n, int first_page) {
    json_range result, tools;
    if (!member(line, line + n, "result", &result.start, &result.end) ||
        !member(result.start, result.end, "tools", &tools.start, &tools.end) || *tools.start != '[')
        return;
    if (first_page || names.len == 0) {
        names.len = 0;
        buf_add(&names, "[]", 2);
    }
    each_element(tools.start, tools.end, [](const char *tool, const char *tool_end) {
        json_range name, schema;
        if (!member(tool, tool_end, "name", &name.start, &name.end) ||
            !member(tool, tool_end, "outputSchema", &schema.start, &schema.end))
            return;
        if (schema.end - schema.start == 4 && memcmp(schema.start, "null", 4) == 0) return;
        if (*name.start != '"' || !is_strict_json(name.start, name.end)) return;
        add_name(name.start, name.end);
    });
}

int refusal_shape(int call, const char *name, const char *name_end) {
    if (!call) return REFUSAL_ERROR;
    return name && schemas_declared(name, name_end) ? REFUSAL_TOOL_ERROR_META : REFUSAL_TOOL_ERROR;
}

int refusal_shape_of(const pending_call &e) {
    if (!e.call) return REFUSAL_ERROR;
    const char *end = e.line + strlen(e.line);
    json_range params, name;
    if (!member(e.line, end, "params", &params.start, &params.end) ||
        !member(params.start, params.end, "name", &name.start, &name.end))
        return REFUSAL_TOOL_ERROR;
    return refusal_shape(1, name.start, name.end);
}

const char *schemas_text() { return names.len > 2 ? names.data : nullptr; }

void schemas_take(const char *text) {
    names.len = 0;
    buf_add(&names, text, strlen(text));
}

void schemas_clear() { buf_drop(&names, names.len); }
