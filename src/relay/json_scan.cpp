#include "json_scan.h"

#include <cstring>

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static bool is_scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

static const char *skip_space(const char *p, const char *end) {
    while (p < end && is_space(*p)) p++;
    return p;
}

// p is just past the opening quote; returns one past the closing quote.
// Both searches only move forward, so a long string full of escapes is still
// scanned in one pass.
static const char *skip_string_body(const char *p, const char *end) {
    // Most strings in a call are short (keys, method and tool names, ids):
    // a plain walk over the first bytes costs less than two library calls.
    for (const char *short_end = end - p > 32 ? p + 32 : end; p < short_end;) {
        if (*p == '"') return p + 1;
        p += *p == '\\' ? 2 : 1;
    }
    const char *quote = nullptr;  // the first quote at or after p, once known
    while (p < end) {
        if (!quote || quote < p) {
            quote = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)));
            if (!quote) return nullptr;
        }
        const char *bs = static_cast<const char *>(memchr(p, '\\', static_cast<size_t>(quote - p)));
        if (!bs) return quote + 1;
        // An escape makes the next byte part of the string, whatever it is.
        p = bs + 2;
    }
    return nullptr;
}

static const char *skip_container(const char *p, const char *end, int depth, char close) {
    p = skip_space(p + 1, end);
    if (p < end && *p == close) return p + 1;
    bool object = close == '}';
    for (;;) {
        if (object) {
            p = skip_value(p, end, depth + 1);
            if (!p) return nullptr;
            p = skip_space(p, end);
            if (p == end || *p != ':') return nullptr;
            p++;
        }
        p = skip_value(p, end, depth + 1);
        if (!p) return nullptr;
        p = skip_space(p, end);
        if (p == end) return nullptr;
        if (*p == close) return p + 1;
        if (*p != ',') return nullptr;
        p++;
    }
}

const char *skip_value(const char *p, const char *end, int depth) {
    p = skip_space(p, end);
    if (p == end || depth >= MAX_DEPTH) return nullptr;
    switch (*p) {
    case '"':
        return skip_string_body(p + 1, end);
    case '{':
        return skip_container(p, end, depth, '}');
    case '[':
        return skip_container(p, end, depth, ']');
    default: {
        const char *q = p;
        while (q < end && is_scalar_byte(*q)) q++;
        return q == p ? nullptr : q;
    }
    }
}

int members(const char *p, const char *end, const char *const names[], int count, json_range found[]) {
    for (int i = 0; i < count; i++) found[i] = json_range{nullptr, nullptr};
    p = skip_space(p, end);
    if (p == end || *p != '{') return 0;
    p = skip_space(p + 1, end);
    if (p == end) return 0;
    // The names' lengths, measured once rather than for every key.
    constexpr int KEPT = 8;
    size_t kept_len[KEPT];
    for (int i = 0; i < count && i < KEPT; i++) kept_len[i] = strlen(names[i]);
    int missing = count;
    while (missing > 0) {
        // Anything but a string key (the closing brace included) ends the search.
        if (*p != '"') break;
        const char *key = p;
        const char *key_end = skip_value(p, end, 0);
        if (!key_end) break;
        p = skip_space(key_end, end);
        if (p == end || *p != ':') break;
        const char *v = skip_space(p + 1, end);
        const char *v_end = skip_value(v, end, 0);
        if (!v_end) break;
        // The value is scanned before the key is compared: a member whose
        // value is malformed is never found, even when its key matches.
        size_t key_len = static_cast<size_t>(key_end - key) - 2;
        for (int i = 0; i < count; i++) {
            if (found[i].start) continue;
            size_t name_len = i < KEPT ? kept_len[i] : strlen(names[i]);
            if (name_len != key_len || memcmp(key + 1, names[i], key_len) != 0) continue;
            found[i] = json_range{v, v_end};  // the first of duplicates wins
            missing--;
        }
        p = skip_space(v_end, end);
        if (p < end && *p == ',') p = skip_space(p + 1, end);
        if (p == end) break;
    }
    return count - missing;
}

int member(const char *p, const char *end, const char *name, const char **value, const char **value_end) {
    json_range found;
    if (!members(p, end, &name, 1, &found)) return 0;
    *value = found.start;
    *value_end = found.end;
    return 1;
}

int is_string(const char *s, const char *e, const char *text) {
    size_t n = strlen(text);
    return static_cast<size_t>(e - s) == n + 2 && *s == '"' && memcmp(s + 1, text, n) == 0;
}
