// The members of a JSON object as they are written. quillmont-mcp and the
// stand-in parse with a JSON library, which gives values but not their text;
// where they must pass a member on exactly as the client wrote it (an id of
// -0 stays -0), they find its text with the scanner of src/json, which the
// relay reads its lines with and which needs nothing but the standard
// library. Link json_scan to use it.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "json_scan.h"

// One member: its key, quotes and escapes as written, and its value.
struct json_member {
    std::string_view key;
    std::string_view value;
};

// Appends the members of the object that text holds to out, in order; none
// when it holds no object. Meant for text a JSON parser has taken already, so
// only where each value ends is looked for. Returns 0 when a value's end
// cannot be found (one nested deeper than the scanner reads) and the members
// from there on are missing, else 1.
inline int object_members(std::string_view text, std::vector<json_member> *out) {
    const char *end = text.data() + text.size();
    auto space = [end](const char *p) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
        return p;
    };
    const char *p = space(text.data());
    if (p == end || *p != '{') return 1;
    for (p = space(p + 1); p < end && *p == '"'; p = space(p + 1)) {
        const char *key_end = skip_value(p, end, 0);
        const char *value = key_end ? space(key_end) : end;
        if (value == end || *value != ':') return 0;
        value = space(value + 1);
        const char *value_end = skip_value(value, end, 0);
        if (!value_end) return 0;
        out->push_back({{p, size_t(key_end - p)}, {value, size_t(value_end - value)}});
        p = space(value_end);
        if (p == end || *p != ',') break;
    }
    return 1;
}
