/*
 * Reads JSON text by byte offset and draws from one client line the facts collected in line_facts.
 * Everything rests on skip, which finds where a value ends or answers NONE; member walks an object
 * with it and gives a value back as a range of the same buffer. classify first has skip accept the
 * line's value, then looks up members, and passes a tools/call on to classify_tool. For a nested
 * lookup the end of the outer value serves as n, so the search cannot run past that value. Texts
 * are compared raw, escapes undecoded, and no state is kept between calls.
 */
#include "plain_json.h"

#include <cstring>

namespace plain {

bool is_space(unsigned char c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// Numbers and literals are taken as a run of these bytes in whatever order, so 12, null and 1-x
// all count as one value.
static bool is_scalar(unsigned char c) {
    return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

// Gives n when only whitespace is left, so callers compare the result with n before they read a
// byte there.
static size_t spaces(const char *s, size_t n, size_t i) {
    while (i < n && is_space(static_cast<unsigned char>(s[i]))) i++;
    return i;
}

size_t skip(const char *s, size_t n, size_t i, int depth) {
    i = spaces(s, n, i);
    if (i >= n) return NONE;
    // The outermost value has depth 0, so 65 nested arrays pass when the innermost is empty, and a
    // value inside that one, at depth 65, is refused. This also bounds the recursion.
    if (depth >= 65) return NONE;
    char c = s[i];
    if (c == '"') {
        i++;
        for (;;) {
            if (i >= n) return NONE;
            if (s[i] == '\\') {
                if (i + 1 >= n) return NONE;  // a backslash that is the last byte
                // The escaped byte is stepped over unseen, so the inner quote of "a\"b" does not
                // end the string.
                i += 2;
            } else if (s[i] == '"') {
                return i + 1;
            } else {
                i++;
            }
        }
    }
    if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        i = spaces(s, n, i + 1);
        // Only here may a container close without a value; after a comma the loop demands another,
        // so [1,] gives NONE.
        if (i < n && s[i] == close) return i + 1;
        for (;;) {
            if (c == '{') {
                // A key is skipped like any value, so {1:2} passes here, while member insists on a
                // quoted key.
                i = skip(s, n, i, depth + 1);
                if (i == NONE) return NONE;
                i = spaces(s, n, i);
                if (i >= n || s[i] != ':') return NONE;
                i++;
            }
            i = skip(s, n, i, depth + 1);
            if (i == NONE) return NONE;
            i = spaces(s, n, i);
            if (i >= n) return NONE;
            if (s[i] == ',') {
                i++;
                continue;
            }
            if (s[i] == close) return i + 1;
            return NONE;
        }
    }
    size_t start = i;
    while (i < n && is_scalar(static_cast<unsigned char>(s[i]))) i++;
    return i == start ? NONE : i;
}

bool member(const char *s, size_t n, size_t i, const char *name, size_t *v, size_t *ve) {
    size_t name_len = strlen(name);
    i = spaces(s, n, i);
    if (i >= n || s[i] != '{') return false;
    i = spaces(s, n, i + 1);
    if (i >= n) return false;
    for (;;) {
        if (s[i] != '"') return false;
        size_t key_end = skip(s, n, i, 0);
        if (key_end == NONE) return false;
        // Less the two quotes: in {"id":7} the key starts at 1 and ends at 5, which leaves 2.
        size_t key_len = key_end - i - 2;
        bool same = key_len == name_len;
        for (size_t k = 0; same && k < key_len; k++) same = s[i + 1 + k] == name[k];
        size_t j = spaces(s, n, key_end);
        if (j >= n || s[j] != ':') return false;
        size_t value = spaces(s, n, j + 1);
        size_t value_end = skip(s, n, value, 0);
        if (value_end == NONE) return false;
        // Tested only once the value's end is known; *v and *ve stay untouched whenever the result
        // is false.
        if (same) {
            *v = value;
            *ve = value_end;
            return true;
        }
        i = spaces(s, n, value_end);
        // At a closing brace i stays put, and the quote test at the top of the loop ends the
        // search with false.
        if (i < n && s[i] == ',') i = spaces(s, n, i + 1);
        if (i >= n) return false;
    }
}

bool is_string(const char *s, size_t len, const char *text) {
    std::string want = std::string("\"") + text + "\"";
    if (len != want.size()) return false;
    // The closing quote is not looked at: on a range that member gave it is
    // always there.
    return std::string(s, len - 1) == want.substr(0, want.size() - 1);
}

static bool id_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

bool id_acceptable(const std::string &id) {
    if (!id.empty() && id[0] == '"') {
        // 130 is 128 bytes and the two quotes; a lone quote is refused by the lower bound.
        if (id.size() < 2 || id.size() > 130 || id.back() != '"') return false;
        for (size_t k = 1; k + 1 < id.size(); k++)
            if (!id_byte(static_cast<unsigned char>(id[k]))) return false;
        return true;
    }
    size_t k = !id.empty() && id[0] == '-' ? 1 : 0;
    size_t digits = id.size() - k;
    // Comes before id[k] is read: an empty id and a lone minus both leave 0 digits.
    if (digits < 1 || digits > 18) return false;
    if (id[k] == '0' && (digits > 1 || k == 1)) return false;
    for (; k < id.size(); k++)
        if (id[k] < '0' || id[k] > '9') return false;
    return true;
}

// An execute operation that is not listed here keeps resend at 0, so a new reading operation has
// to be added.
static const char *const READS[] = {
    "host_status",     "list_services", "organizations",      "agent_copies", "service_status", "link",
    "this_machine",    "sessions",      "session_transcript", "consoles",     "bugs",           "agent_health",
    "service_context", "activity",      "connections",        "audit",        "load",           "spend",
    "access",
};

bool read_operation(const std::string &op) {
    for (const char *r : READS)
        if (op == r) return true;
    return false;
}

static bool has_backslash(const char *s, size_t len) {
    for (size_t k = 0; k < len; k++)
        if (s[k] == '\\') return true;
    return false;
}

// The execute call's part of the classification; only reached for a
// tools/call whose method holds no backslash.
static void classify_tool(const std::string &line, line_facts *f) {
    // resend is 1 on entry, and a call without a readable params.name, or of another tool, leaves
    // it so. A name with a backslash could spell execute in escapes, hence the 0.
    const char *s = line.data();
    size_t p, pe, nm, nme;
    if (!member(s, line.size(), 0, "params", &p, &pe)) return;
    if (!member(s, pe, p, "name", &nm, &nme)) return;
    if (has_backslash(s + nm, nme - nm)) {
        f->resend = 0;
        return;
    }
    if (!is_string(s + nm, nme - nm, "execute")) return;
    // Set before the arguments are looked at, so each early return below leaves 0; only a listed
    // read operation raises it again.
    f->resend = 0;
    size_t a, ae, o, oe;
    if (!member(s, pe, p, "arguments", &a, &ae)) return;
    if (!member(s, ae, a, "operation", &o, &oe)) return;
    // The quotes count towards the 65, so an operation may have up to 63 letters.
    if (s[o] != '"' || oe - o > 65 || has_backslash(s + o, oe - o)) return;
    std::string op(s + o + 1, oe - o - 2);
    for (char c : op)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return;
    f->op = op;
    if (read_operation(op)) f->resend = 1;
}

line_facts classify(const std::string &line) {
    line_facts f;
    f.blank = true;
    for (char c : line)
        if (!is_space(static_cast<unsigned char>(c))) f.blank = false;
    if (f.blank) return f;
    const char *s = line.data();
    size_t n = line.size();
    if (skip(s, n, 0, 0) == NONE) return f;
    // skip has succeeded, so a byte other than whitespace exists at this offset.
    if (s[spaces(s, n, 0)] != '{') return f;
    f.object = true;
    size_t v, ve;
    if (member(s, n, 0, "id", &v, &ve)) {
        std::string id(s + v, ve - v);
        // The raw text is compared: a bare null is not counted, but the string "null" keeps its
        // quotes and is.
        if (id != "null") {
            f.counted = true;
            f.id = id;
        }
    }
    size_t m, me;
    if (!member(s, n, 0, "method", &m, &me)) {
        f.resend = 1;
        return f;
    }
    f.method = true;
    // An escaped method matches none of the names below, so what it asks for stays unknown and
    // resend is 0.
    f.resend = has_backslash(s + m, me - m) ? 0 : 1;
    f.init = is_string(s + m, me - m, "initialize");
    f.call = is_string(s + m, me - m, "tools/call");
    size_t p, pe;
    // p and pe are set only when this is true, so each use below tests params first.
    bool params = member(s, n, 0, "params", &p, &pe);
    size_t nm, nme;
    if (f.call && params && member(s, pe, p, "name", &nm, &nme)) {
        f.tool = true;
        f.tool_name = std::string(s + nm, nme - nm);
    }
    if (is_string(s + m, me - m, "tools/list")) {
        size_t c, ce;
        bool cursor = params && member(s, pe, p, "cursor", &c, &ce) && std::string(s + c, ce - c) != "null";
        f.tools_list = cursor ? 2 : 1;
    }
    if (f.resend && f.call) classify_tool(line, &f);
    f.ping = is_string(s + m, me - m, "ping");
    size_t r, re;
    if (is_string(s + m, me - m, "notifications/cancelled") && params && member(s, pe, p, "requestId", &r, &re)) {
        f.cancel = true;
        // Kept as written, like id, so 7 and "7" remain different ids.
        f.cancel_id = std::string(s + r, re - r);
    }
    return f;
}

}  // namespace plain
