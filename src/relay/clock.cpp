/*
 * Reads the monotonic clock and adds times without wrapping.
 */
#include "clock.h"

#include <climits>
#include <ctime>

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t add_ms(int64_t a, int64_t b) {
    int64_t sum;
    // Only operands of the same sign can overflow, so b's sign picks the limit.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
