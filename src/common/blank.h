// What counts as a blank line, for the relay and quillmont-mcp alike: they
// skip it without an answer. Plain inline, so the relay may include it.
#pragma once
#include <cstddef>

// 1 when text holds nothing but spaces, tabs and line ends (or nothing).
inline bool blank(const char *text, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return false;
    return true;
}
