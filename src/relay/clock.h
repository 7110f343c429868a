// The relay's one notion of time: the monotonic clock in whole milliseconds.
#pragma once
#include <cstdint>

// Milliseconds of the monotonic clock (never the wall clock), truncated.
int64_t now_ms();

// a + b, held at the int64 limits: settings may be as large as strtol allows,
// and a deadline past the end of time must stay "far away", not wrap around.
int64_t add_ms(int64_t a, int64_t b);
