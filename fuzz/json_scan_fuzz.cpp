// Fuzz target for the JSON scanner: skip_value, member and is_string on
// arbitrary byte ranges.
//
// Input: byte 0 picks a starting depth and a cut, byte 1 the length of a
// member name (0 to 15 bytes, up to its first NUL), then the name, then the
// text to scan. Every range is copied into a heap block of exactly its size,
// so a read at or past the end of the range is an AddressSanitizer report.
//
// What must hold, whatever the bytes:
// - every result lies inside the range: skip_value gives null or a pointer in
//   (start, end]; member gives 0 with its out-parameters untouched, or a value
//   range inside the range;
// - both agree with a plain second reading of the rules (plain_json.h), at
//   the start of the text and at every bracket, brace and quote in it;
// - a value stands by itself: when skip_value(p, e, 0) is r, scanning
//   [p, r) alone gives r again, and a scan that starts deeper gives r or null,
//   never another end;
// - a member's value is one value: skip_value(v, ve, 0) is ve, over [v, e)
//   and over [v, ve) alone, and v is not whitespace;
// - member and skip_value agree where the rules say they must. member may
//   find a member of an object whose later part is malformed (it never looks
//   past the value it returns), so "member found it" does not imply that the
//   object is well formed. What does hold: (a) member's answer depends only on
//   the bytes up to the end of the value it returns: over [p, ve) alone it
//   returns the same range; (b) when skip_value accepts the object that
//   starts the range and ends it at r, member over [p, e) and over [p, r)
//   give the same answer, and a value it finds ends before r;
// - is_string on a range member gave is 1 exactly for the text that the range
//   spells between its quotes (when that holds no backslash and no NUL);
// - scan_line ends the value where skip_value does, and records exactly the
//   members that member finds, level by level: id, method and params of the
//   value, name, arguments and requestId of params, operation of arguments;
//   all empty when the value is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_scan.h"
#include "plain_json.h"

namespace {

[[noreturn]] void fail(const char *what, size_t detail) {
    fprintf(stderr, "json_scan_fuzz: %s (%zu)\n", what, detail);
    abort();
}

void check(bool ok, const char *what, size_t detail = 0) {
    if (!ok) fail(what, detail);
}

// A heap copy of exactly n bytes: nothing follows it that could be read.
struct exact_block {
    char *data;
    size_t n;
    exact_block(const char *src, size_t len) : data(static_cast<char *>(malloc(len ? len : 1))), n(len) {
        if (len) memcpy(data, src, len);
    }
    ~exact_block() { free(data); }
    exact_block(const exact_block &) = delete;
    exact_block &operator=(const exact_block &) = delete;
    // With len 0 the block has one byte, but the range is empty: the range's
    // end is then the block's start and any read is past it by the rules,
    // though not by ASan. The plain reading catches such a read instead.
    const char *begin() const { return data; }
    const char *end() const { return data + n; }
};

size_t off(const char *p, const char *base) { return static_cast<size_t>(p - base); }

// skip_value at offset i of block b, against the plain reading and the
// stand-alone rule.
void check_skip(const exact_block &b, size_t i, int depth) {
    const char *p = b.begin() + i;
    const char *r = skip_value(p, b.end(), depth);
    size_t want = plain::skip(b.data, b.n, i, depth);
    if (!r) {
        check(want == plain::NONE, "skip_value refused a value the rules accept", i);
        return;
    }
    check(r > p && r <= b.end(), "skip_value result outside the range", i);
    check(want == off(r, b.begin()), "skip_value ends the value elsewhere than the rules", i);
    if (depth < MAX_DEPTH) {
        // Deeper starts can only refuse more, never end the value elsewhere.
        const char *deeper = skip_value(p, b.end(), depth + 1);
        check(!deeper || deeper == r, "a deeper start ends the value elsewhere", i);
    }
    if (depth > 0) check(skip_value(p, b.end(), depth - 1) == r, "a shallower start refuses the value", i);
    // The value alone, in a block that ends where it ends.
    exact_block alone(p, static_cast<size_t>(r - p));
    check(skip_value(alone.begin(), alone.end(), depth) == alone.end(), "a value does not stand by itself", i);
}

// member over block b from offset i, with all the rules above.
void check_member(const exact_block &b, size_t i, const char *name) {
    const char *p = b.begin() + i;
    const char *const untouched = reinterpret_cast<const char *>(&b);
    const char *v = untouched, *ve = untouched;
    int found = member(p, b.end(), name, &v, &ve);
    size_t pv = 0, pve = 0;
    bool want = plain::member(b.data, b.n, i, name, &pv, &pve);
    check(found == 0 || found == 1, "member returned neither 0 nor 1", i);
    if (!found) {
        check(v == untouched && ve == untouched, "member touched its out-parameters and returned 0", i);
        check(!want, "member missed a member the rules find", i);
    } else {
        check(p <= v && v < ve && ve <= b.end(), "member's value lies outside the range", i);
        check(want && pv == off(v, b.begin()) && pve == off(ve, b.begin()), "member found another value than the rules",
              i);
        check(!plain::is_space(static_cast<unsigned char>(*v)), "member's value starts with whitespace", i);
        check(skip_value(v, b.end(), 0) == ve, "member's value is not one value", i);
        exact_block value(v, static_cast<size_t>(ve - v));
        check(skip_value(value.begin(), value.end(), 0) == value.end(), "member's value does not stand by itself", i);

        // (a) Nothing after the value matters.
        exact_block upto(p, static_cast<size_t>(ve - p));
        const char *uv = nullptr, *uve = nullptr;
        check(member(upto.begin(), upto.end(), name, &uv, &uve) == 1 && uv - upto.begin() == v - p &&
                  uve - upto.begin() == ve - p,
              "member's answer depends on bytes after the value", i);

        // is_string: the found text itself, and the names the relay asks for.
        size_t len = static_cast<size_t>(ve - v);
        for (const char *text : {"execute", "initialize", "tools/call", "quillmont-relay-initialize", "", name}) {
            check(is_string(v, ve, text) == (plain::is_string(v, len, text) ? 1 : 0), "is_string disagrees", i);
        }
        if (*v == '"' && len >= 2) {
            std::string inner(v + 1, len - 2);
            if (inner.find('\\') == std::string::npos && inner.find('\0') == std::string::npos)
                check(is_string(v, ve, inner.c_str()) == 1, "is_string refuses the string's own text", i);
        }
    }

    // (b) A well-formed object: its own end bounds the search.
    const char *r = skip_value(p, b.end(), 0);
    const char *first = p;
    while (first < b.end() && plain::is_space(static_cast<unsigned char>(*first))) first++;
    if (r && *first == '{') {
        exact_block object(p, static_cast<size_t>(r - p));
        const char *ov = nullptr, *ove = nullptr;
        int in_object = member(object.begin(), object.end(), name, &ov, &ove);
        check(in_object == found, "member's answer changes when the range ends with the object", i);
        if (found) {
            check(ov - object.begin() == v - p && ove - object.begin() == ve - p,
                  "member finds another value when the range ends with the object", i);
            check(ve < r, "a member's value ends at or after its object's end", i);
        }
    }
}

// What member finds for name in the range r, when r is one.
json_range member_of(json_range r, const char *name) {
    json_range v{nullptr, nullptr};
    if (r.start) member(r.start, r.end, name, &v.start, &v.end);
    return v;
}

bool same(json_range a, json_range b) { return a.start == b.start && a.end == b.end; }

// scan_line against skip_value and member, at offset i of block b.
void check_scan_line(const exact_block &b, size_t i) {
    const char *p = b.begin() + i;
    line_members m;
    const char *r = scan_line(p, b.end(), &m);
    check(r == skip_value(p, b.end(), 0), "scan_line and skip_value end the value differently", i);
    json_range line{p, b.end()};
    json_range none{nullptr, nullptr};
    if (!r) line = none;
    json_range params = member_of(line, "params");
    json_range arguments = member_of(params, "arguments");
    check(same(m.id, member_of(line, "id")), "scan_line and member disagree on id", i);
    check(same(m.method, member_of(line, "method")), "scan_line and member disagree on method", i);
    check(same(m.params, params), "scan_line and member disagree on params", i);
    check(same(m.name, member_of(params, "name")), "scan_line and member disagree on name", i);
    check(same(m.arguments, arguments), "scan_line and member disagree on arguments", i);
    check(same(m.request_id, member_of(params, "requestId")), "scan_line and member disagree on requestId", i);
    check(same(m.operation, member_of(arguments, "operation")), "scan_line and member disagree on operation", i);
    // The app's lines: id and method in one walk, on any bytes, as member finds each.
    json_range id, method;
    id_and_method(p, b.end(), &id, &method);
    json_range whole{p, b.end()};
    check(same(id, member_of(whole, "id")), "id_and_method and member disagree on id", i);
    check(same(method, member_of(whole, "method")), "id_and_method and member disagree on method", i);
}

void check_range(const char *text, size_t n, int depth, const std::vector<std::string> &names) {
    exact_block b(text, n);
    // The start, then every place where a container or string opens: the
    // scanner is called on inner ranges too (params, arguments).
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < n && starts.size() < 24; i++)
        if (text[i] == '{' || text[i] == '[' || text[i] == '"') starts.push_back(i);
    if (n > 0) starts.push_back(n);  // an empty range at the end
    for (size_t i : starts) {
        check_skip(b, i, 0);
        check_scan_line(b, i);
        if (depth) check_skip(b, i, depth);
        for (const std::string &name : names) check_member(b, i, name.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    int depth = data[0] % 70;
    size_t name_len = data[1] % 16;
    if (size < 2 + name_len) return 0;
    // The scanner takes NUL-terminated names: the name ends at its first NUL.
    std::string name = std::string(reinterpret_cast<const char *>(data + 2), name_len).c_str();
    const char *text = reinterpret_cast<const char *>(data + 2 + name_len);
    size_t n = size - 2 - name_len;

    // The input's name, and the names the relay looks up (a duplicate and an
    // empty name among them when the input's name is one of those).
    std::vector<std::string> names{name, "id", "method", "params", "name", "arguments", "operation"};
    check_range(text, n, depth, names);
    // A cut short of the whole text: a range that ends inside a value.
    size_t cut = n * (data[0] / 70u + 1) / 5;
    if (cut < n) check_range(text, cut, 0, names);
    return 0;
}
