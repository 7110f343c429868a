// A minimal JSON scanner over byte ranges [p, end): it tells whether a value is
// well formed and where the value of a named member lies, as a range of the
// text it was given. It never allocates and never decodes: ids, names and
// strings stay the raw text they were written as. It never reads the byte at
// end or beyond it. is_strict_json alone reads the digits of \u escapes (to
// refuse unpaired surrogates) and copies a number's text, at most 511 bytes,
// to the stack to ask strtod whether a double holds it.
#pragma once
#include <cstddef>
#include <cstring>

// Containers nested this deep are refused; it bounds the recursion.
constexpr int MAX_DEPTH = 65;

// Returns one past the end of the single JSON value that starts at p (after
// any whitespace), or null when no acceptable value starts there. Callers pass
// depth 0. Only the first value is scanned; what follows is not examined.
const char *skip_value(const char *p, const char *end, int depth);

// When the object that starts at p (after whitespace) has a member whose raw
// key text is name, stores the range of its value and returns 1; else 0 and
// the out-parameters are untouched. Only that object's own members count; the
// first of duplicate members wins.
int member(const char *p, const char *end, const char *name, const char **value, const char **value_end);

// A value's range; both null when there is none.
struct json_range {
    const char *start;
    const char *end;
};

// member(p, end, "id", ...) and member(p, end, "method", ...) in one walk of
// the object's members, which ends once both are found: each range as
// member() would give it, both null where it finds none.
void id_and_method(const char *p, const char *end, json_range *id, json_range *method);

// The members of a client line that tell what it is, each exactly as
// member() would find it: the line's id, method and params; the name,
// arguments and requestId of params; the operation of arguments.
struct line_members {
    json_range id, method, params;
    json_range name, arguments, request_id;
    json_range operation;
};

// skip_value(p, end, 0), recording the members above in the same walk, so a
// line is read once. On null, every range in m is empty.
const char *scan_line(const char *p, const char *end, line_members *m);

// 1 when [s, e) is exactly text as a JSON string without escapes, else 0.
// Meant for ranges that member returned. Inline, so that the length of a
// literal text is known where it is called.
inline int is_string(const char *s, const char *e, const char *text) {
    size_t n = strlen(text);
    return static_cast<size_t>(e - s) == n + 2 && *s == '"' && memcmp(s + 1, text, n) == 0;
}

// 1 when [s, e) is exactly one value of strict JSON (RFC 8259), else 0: the
// literals true, false and null; numbers without a plus sign, leading zeros or
// a bare dot; strings without raw control bytes, with only the standard
// escapes, no unpaired surrogate and well-formed UTF-8; containers of such
// values; whitespace only between tokens. The scanner above is lenient on
// purpose; this is for the ids the relay echoes in lines of its own, which
// every client must be able to parse. Never reads outside [s, e).
int is_strict_json(const char *s, const char *e);
