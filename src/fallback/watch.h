// Watching for the app while this server serves a session, and handing the
// session back to the relay once the app can be reached. main.cpp decides
// when a hand-back may happen: only between lines, every answer written.
#pragma once
#include <cstdint>
#include <string>

#include "fallback.h"

// main.cpp's only writer of diagnostics: one line, "quillmont-mcp: " and the message.
void note(const std::string &message);

// Finds the app's files, the period and the relay, and takes what is there
// now as a failed attempt: this server only runs when the app could not be
// reached. Notes once when there is no relay to hand the session back to.
// started_as is argv[0].
void watch_start(const char *started_as);

// The wait before a check overran by ms (clock.h's clock_jump): the process
// was stopped or the machine slept. The app's files are tried once more, at once.
void watch_clock_jumped(int64_t ms);

// Milliseconds until the next check is due (0 when it is due now), or -1
// when nothing is watched.
int watch_wait_ms();

// When a check is due: looks at the app's socket and key, tries a connection
// when they changed since the last failed one, and when it succeeds execs
// the relay with the session. Returns only when the session stays here.
void watch_check(const session &s);
