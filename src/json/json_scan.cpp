#include "json_scan.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Byte classes, looked up once per byte on the hot paths.
enum : unsigned char { SPACE = 1, SCALAR = 2, STRING_END = 4 };
struct byte_classes {
    unsigned char of[256];
    constexpr byte_classes() : of() {
        for (int c = '0'; c <= '9'; c++) of[c] = SCALAR;
        for (int c = 'a'; c <= 'z'; c++) of[c] = SCALAR;
        for (int c = 'A'; c <= 'Z'; c++) of[c] = SCALAR;
        set("+-.", SCALAR);
        set(" \t\n\r", SPACE);
        set("\"\\", STRING_END);
    }
    constexpr void set(const char *bytes, unsigned char what) {
        for (; *bytes; bytes++) of[static_cast<unsigned char>(*bytes)] = what;
    }
};
static constexpr byte_classes classes;
static inline unsigned char class_of(char c) { return classes.of[static_cast<unsigned char>(c)]; }

static inline const char *skip_space(const char *p, const char *end) {
    while (p < end && (class_of(*p) & SPACE)) p++;
    return p;
}

// The first quote or backslash among the eight bytes at p, or 8 when there is
// none. The bytes are read as one word and tested all at once: a byte is zero
// in w ^ pattern where it matches, and (x - 0x01..) & ~x & 0x80.. flags the
// lowest zero byte exactly (a borrow may flag bytes above it, never below).
static inline int first_quote_or_backslash(const char *p) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t w;
    memcpy(&w, p, 8);
    uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    uint64_t flags = (((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
    if constexpr (std::endian::native == std::endian::little) return flags ? std::countr_zero(flags) / 8 : 8;
    for (int i = 0; i < 8; i++)
        if (p[i] == '"' || p[i] == '\\') return i;
    return 8;
}

// p is just past the opening quote; returns one past the closing quote.
// Both searches only move forward, so a long string full of escapes is still
// scanned in one pass.
static inline const char *skip_string_body(const char *p, const char *end) {
    // Most strings in a call are short (keys, method and tool names, ids):
    // eight bytes at a time over the first bytes costs less than two library
    // calls.
    for (const char *short_end = end - p > 32 ? p + 32 : end; p < short_end;) {
        if (end - p >= 8) {
            int i = first_quote_or_backslash(p);
            p += i;
            if (i == 8) continue;
        } else if (!(class_of(*p) & STRING_END)) {
            p++;
            continue;
        }
        if (*p == '"') return p + 1;
        p += 2;  // an escape makes the next byte part of the string, whatever it is
    }
    const char *quote = nullptr;  // the first quote at or after p, once known
    while (p < end) {
        if (!quote || quote < p) {
            quote = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)));
            if (!quote) return nullptr;
        }
        const char *bs = static_cast<const char *>(memchr(p, '\\', static_cast<size_t>(quote - p)));
        if (!bs) return quote + 1;
        p = bs + 2;
    }
    return nullptr;
}

// Which members of an object the scan of a client line records: the line
// itself, its params, or the arguments within them. NONE records nothing.
enum record_level { NONE = -1, TOP, PARAMS, ARGUMENTS };

// The slot for the key [k, k + n) at the given level, and the level at which the
// member's own value is recorded; null when the key is not wanted there.
static json_range *slot_for(line_members *m, record_level level, const char *k, size_t n, record_level *inner) {
    *inner = NONE;
    switch (level) {
    case TOP:
        if (n == 2 && memcmp(k, "id", 2) == 0) return &m->id;
        if (n == 6 && memcmp(k, "method", 6) == 0) return &m->method;
        if (n == 6 && memcmp(k, "params", 6) == 0) {
            *inner = PARAMS;
            return &m->params;
        }
        return nullptr;
    case PARAMS:
        if (n == 4 && memcmp(k, "name", 4) == 0) return &m->name;
        if (n == 9 && memcmp(k, "requestId", 9) == 0) return &m->request_id;
        if (n == 9 && memcmp(k, "arguments", 9) == 0) {
            *inner = ARGUMENTS;
            return &m->arguments;
        }
        return nullptr;
    case ARGUMENTS:
        if (n == 9 && memcmp(k, "operation", 9) == 0) return &m->operation;
        return nullptr;
    default:
        return nullptr;
    }
}

template <bool STRICT>
static const char *scan(const char *p, const char *end, int depth, line_members *m, record_level level);
static const char *strict_string(const char *p, const char *end);

// p is just past a string's opening quote: one past its closing quote, or
// null, as the strict or the lenient scan reads strings.
template <bool STRICT> static inline const char *string_body(const char *p, const char *end) {
    return STRICT ? strict_string(p, end) : skip_string_body(p, end);
}

// p is at the opening bracket or brace of a container at the given depth.
// While level is not NONE, the members are recorded as member() finds them:
// the first of duplicates, and none after a key that is not a string. The
// strict scan takes only string keys; the lenient one takes any value there.
template <bool STRICT>
static const char *scan_container(const char *p, const char *end, int depth, line_members *m, record_level level) {
    const char close = *p == '{' ? '}' : ']';
    p = skip_space(p + 1, end);
    if (p < end && *p == close) return p + 1;
    // Every member or element lies one level deeper, and any value there is
    // refused (the scanner never recurses past MAX_DEPTH).
    if (depth + 1 >= MAX_DEPTH) return nullptr;
    const bool object = close == '}';
    for (;;) {
        json_range *slot = nullptr;
        record_level inner = NONE;
        if (object) {
            p = skip_space(p, end);
            if (p == end) return nullptr;
            if (*p == '"') {
                const char *key = p + 1;
                p = string_body<STRICT>(key, end);
                if (!p) return nullptr;
                if (level != NONE) {
                    slot = slot_for(m, level, key, static_cast<size_t>(p - 1 - key), &inner);
                    if (slot && slot->start) {  // the first of duplicates wins
                        slot = nullptr;
                        inner = NONE;
                    }
                }
            } else {
                if (STRICT) return nullptr;
                level = NONE;  // member() stops at a key that is no string
                p = scan<false>(p, end, depth + 1, nullptr, NONE);
                if (!p) return nullptr;
            }
            p = skip_space(p, end);
            if (p == end || *p != ':') return nullptr;
            p++;
        }
        const char *v = skip_space(p, end);
        // A string, the commonest value, is passed over here rather than in
        // a call of scan.
        p = v < end && *v == '"' ? string_body<STRICT>(v + 1, end) : scan<STRICT>(v, end, depth + 1, m, inner);
        if (!p) return nullptr;
        if (slot) *slot = json_range{v, p};
        p = skip_space(p, end);
        if (p == end) return nullptr;
        if (*p == close) return p + 1;
        if (*p != ',') return nullptr;
        p++;
    }
}

static const char *strict_scalar(const char *p, const char *end);

// One past the value that starts at p after whitespace, or null. What follows
// a value is its caller's to judge: a scalar ends at the first byte that
// cannot continue it.
template <bool STRICT>
static const char *scan(const char *p, const char *end, int depth, line_members *m, record_level level) {
    p = skip_space(p, end);
    if (p == end || depth >= MAX_DEPTH) return nullptr;
    switch (*p) {
    case '"':
        return string_body<STRICT>(p + 1, end);
    case '{':
        return scan_container<STRICT>(p, end, depth, m, level);
    case '[':
        return scan_container<STRICT>(p, end, depth, m, NONE);
    default: {
        if (STRICT) return strict_scalar(p, end);
        const char *q = p;
        while (q < end && (class_of(*q) & SCALAR)) q++;
        return q == p ? nullptr : q;
    }
    }
}

const char *skip_value(const char *p, const char *end, int depth) { return scan<false>(p, end, depth, nullptr, NONE); }

// skip_value(p, end, 0) for p at a value after whitespace, a string passed
// over without the call.
static inline const char *skip_member_value(const char *p, const char *end) {
    return p < end && *p == '"' ? skip_string_body(p + 1, end) : skip_value(p, end, 0);
}

const char *scan_line(const char *p, const char *end, line_members *m) {
    *m = line_members{};
    const char *r = scan<false>(p, end, 0, m, TOP);
    if (!r) *m = line_members{};
    return r;
}

int member(const char *p, const char *end, const char *name, const char **value, const char **value_end) {
    size_t name_len = strlen(name);
    p = skip_space(p, end);
    if (p == end || *p != '{') return 0;
    p = skip_space(p + 1, end);
    // Anything but a string key (the closing brace included) ends the search.
    while (p < end && *p == '"') {
        const char *key = p;
        const char *key_end = skip_string_body(p + 1, end);
        if (!key_end) return 0;
        p = skip_space(key_end, end);
        if (p == end || *p != ':') return 0;
        const char *v = skip_space(p + 1, end);
        const char *v_end = skip_member_value(v, end);
        // The value is scanned before the key is compared: a member whose
        // value is malformed is never found, even when its key matches.
        if (!v_end) return 0;
        if (static_cast<size_t>(key_end - key) == name_len + 2 && memcmp(key + 1, name, name_len) == 0) {
            *value = v;  // the first of duplicates wins
            *value_end = v_end;
            return 1;
        }
        p = skip_space(v_end, end);
        if (p < end && *p == ',') p = skip_space(p + 1, end);
    }
    return 0;
}

void id_and_method(const char *p, const char *end, json_range *id, json_range *method) {
    *id = *method = json_range{};
    p = skip_space(p, end);
    if (p == end || *p != '{') return;
    p = skip_space(p + 1, end);
    // The walk of member(), for two names at once.
    while (p < end && *p == '"' && !(id->start && method->start)) {
        const char *key = p;
        const char *key_end = skip_string_body(p + 1, end);
        if (!key_end) return;
        p = skip_space(key_end, end);
        if (p == end || *p != ':') return;
        const char *v = skip_space(p + 1, end);
        const char *v_end = skip_member_value(v, end);
        if (!v_end) return;
        size_t n = static_cast<size_t>(key_end - key);
        if (n == 4 && memcmp(key, "\"id\"", 4) == 0 && !id->start) *id = json_range{v, v_end};
        if (n == 8 && memcmp(key, "\"method\"", 8) == 0 && !method->start) *method = json_range{v, v_end};
        p = skip_space(v_end, end);
        if (p < end && *p == ',') p = skip_space(p + 1, end);
    }
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits of a \u escape at p (just past the u), or -1.
static long strict_hex4(const char *p, const char *end) {
    if (end - p < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (!isxdigit(c)) return -1;
        v = v * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    }
    return v;
}

// One UTF-8 sequence of two to four bytes at p, its lead byte at 128 or above:
// one past it, or null when it is malformed, overlong, a surrogate or past
// U+10FFFF.
static const char *strict_utf8(const char *p, const char *end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0xc2 || c > 0xf4) return nullptr;
    int more = c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    // The range of the second byte, narrowed after the lead bytes that would
    // otherwise begin an overlong form (e0, f0), a surrogate (ed) or one past
    // U+10FFFF (f4).
    unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (end - p <= more) return nullptr;
    for (int i = 1; i <= more; i++) {
        unsigned char b = static_cast<unsigned char>(p[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return nullptr;
    }
    return p + 1 + more;
}

// p is just past the opening quote; one past the closing quote, or null.
static const char *strict_string(const char *p, const char *end) {
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;
        if (c >= 0x80) {
            p = strict_utf8(p, end);
            if (!p) return nullptr;
            continue;
        }
        if (c != '\\') {
            p++;
            continue;
        }
        if (end - p < 2) return nullptr;
        char e = p[1];
        if (e != 'u') {
            if (!strchr("\"\\/bfnrt", e) || e == 0) return nullptr;
            p += 2;
            continue;
        }
        long u = strict_hex4(p + 2, end);
        if (u < 0 || (u >= 0xdc00 && u <= 0xdfff)) return nullptr;
        p += 6;
        if (u >= 0xd800 && u <= 0xdbff) {
            // A high surrogate stands only before a low one.
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
            long low = strict_hex4(p + 2, end);
            if (low < 0xdc00 || low > 0xdfff) return nullptr;
            p += 6;
        }
    }
    return nullptr;
}

static const char *strict_number_text(const char *p, const char *end) {
    if (p < end && *p == '-') p++;
    if (p == end || !is_digit(*p)) return nullptr;
    if (*p == '0')
        p++;
    else
        while (p < end && is_digit(*p)) p++;
    if (p < end && *p == '.') {
        const char *digits = ++p;
        while (p < end && is_digit(*p)) p++;
        if (p == digits) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        const char *digits = p;
        while (p < end && is_digit(*p)) p++;
        if (p == digits) return nullptr;
    }
    return p;
}

// A number is echoed only when a reader can hold it: past the largest double
// (1e400, or a 400-digit integer) many JSON parsers refuse the whole line.
static const char *strict_number(const char *p, const char *end) {
    const char *after = strict_number_text(p, end);
    if (!after) return nullptr;
    char text[512];
    size_t n = static_cast<size_t>(after - p);
    if (n >= sizeof text) return nullptr;
    memcpy(text, p, n);
    text[n] = 0;
    return std::isinf(strtod(text, nullptr)) ? nullptr : after;
}

// A literal is the whole word its first byte begins; anything else is a number.
static const char *strict_scalar(const char *p, const char *end) {
    for (const char *word : {"true", "false", "null"}) {
        size_t n = strlen(word);
        if (*p == *word) return static_cast<size_t>(end - p) >= n && memcmp(p, word, n) == 0 ? p + n : nullptr;
    }
    return strict_number(p, end);
}

int is_strict_json(const char *s, const char *e) {
    const char *v = scan<true>(s, e, 0, nullptr, NONE);
    return v && skip_space(v, e) == e;
}
