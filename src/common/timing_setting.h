// A timing setting as read from the environment. The fallback server reads
// the relay's own settings to pace itself as the relay does, so both read
// them with this one function. Plain inline, so the relay may include it.
#pragma once
#include <cstdint>
#include <cstdlib>

// A whole base-10 number of at least `least` (leading white space and a sign
// allowed, nothing after it), else the default. Unset or empty: the default.
inline int64_t parse_setting(const char *value, int64_t default_value, int64_t least = 1) {
    if (!value || !*value) return default_value;
    char *end = nullptr;
    long long v = strtoll(value, &end, 10);
    if (end == value || *end != 0 || v < least) return default_value;
    return static_cast<int64_t>(v);
}
