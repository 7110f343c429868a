// The one notion of time of the relay and quillmont-mcp: a clock that never
// goes back and stops while the machine sleeps (platform.h), in whole
// milliseconds. Plain inline, so the relay may include it.
#pragma once
#include <cstdint>

#include "platform.h"

// Milliseconds of that clock (never the wall clock), truncated.
inline int64_t now_ms() { return uptime_ms(); }

// a + b, held at the int64 limits: settings may be as large as strtoll
// allows, and a deadline past the end of time must stay "far away", not wrap
// around.
inline int64_t add_ms(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// Whether deadline (0: none) has come at now.
inline bool due(int64_t deadline, int64_t now) { return deadline != 0 && now >= deadline; }

// A wait that ended this much later than it was asked to was no wait: the
// process was stopped, or the machine slept on a clock that kept counting.
// Nothing could be seen of the app meanwhile, so its clocks do not count it.
constexpr int64_t CLOCK_JUMP_MS = 2000;

// How far a wait of wait_ms (-1: none), from started to now, overran by more
// than CLOCK_JUMP_MS; 0 when it did not.
inline int64_t clock_jump(int64_t started, int64_t now, int wait_ms) {
    if (wait_ms < 0) return 0;
    int64_t over = now - started - wait_ms;
    return over > CLOCK_JUMP_MS ? over : 0;
}
