// A second, deliberately plain reading of the relay's JSON scanning and line
// classification rules: offsets instead of pointers, one byte at a time, no
// memchr, no early exits for speed. The fuzz targets hold the relay's own
// code to it, so where the two disagree one of them misreads the rules.
#pragma once
#include <cstddef>
#include <string>

namespace plain {

constexpr size_t NONE = static_cast<size_t>(-1);

bool is_space(unsigned char c);

// One past the end of the value that starts at offset i of s[0, n) after any
// whitespace, or NONE when no acceptable value starts there.
size_t skip(const char *s, size_t n, size_t i, int depth);

// The value of the first member named name (raw key text, compared byte for
// byte) of the object that starts at offset i, as offsets [*v, *ve).
bool member(const char *s, size_t n, size_t i, const char *name, size_t *v, size_t *ve);

// [s, s + len) is exactly text as a JSON string with no escape.
bool is_string(const char *s, size_t len, const char *text);

// An id text the relay takes: up to 18 digits with an optional minus and no
// leading zero (0 itself aside; -0 is refused), or a string of up to 128
// letters, digits and -_.:
bool id_acceptable(const std::string &id);

// What the relay must conclude about one client line.
struct line_facts {
    bool blank = false;
    bool object = false;
    bool counted = false;  // an id member that is not null
    std::string id;        // its text when counted
    bool method = false;   // a method member
    bool init = false;
    bool call = false;
    bool ping = false;      // method exactly "ping"
    bool cancel = false;    // method exactly "notifications/cancelled" with params.requestId
    std::string cancel_id;  // the requestId's text when cancel
    int resend = 0;
    std::string op;
    bool tool = false;      // a tools/call with params.name
    std::string tool_name;  // that name's text when tool
    int tools_list = 0;     // method exactly "tools/list": 1 without params.cursor (or a null one), 2 with
};
line_facts classify(const std::string &line);

// The operations of the execute tool that only read.
bool read_operation(const std::string &op);

}  // namespace plain
