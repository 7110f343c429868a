// What the relay tells a person in its notes at start-up: why the app could
// not be reached, whether the fallback server can be run, and which settings
// it ignored; and the pieces of those messages that --check (check.h) shows
// too.
#pragma once
#include <cstddef>

#include "settings.h"

// The note that names why the last connection attempt failed (the cause, the
// path, the system's error), written before the hand-over at start.
void note_unreachable();
// A note when the fallback server cannot be run, written at start while the
// app is reachable, so that a hand-over that would fail is known before it
// is needed.
void note_fallback_trouble();
// One note per timing setting that was set but not taken, at start, so that
// a host's log shows why the default stands.
void note_ignored_settings();

// A path as a person may paste it into a shell: as it is when it holds only
// bytes that no shell treats specially, else in single quotes (a quote within
// as '\''). Each call has a buffer of its own among the last eight, so one
// line may quote several paths.
const char *pasteable(const char *path);
// The path of the key file, as read_key forms it (which refuses one that does
// not fit in 1024 bytes; here it is only shown).
constexpr size_t KEY_PATH_SIZE = sizeof data_dir + sizeof "/console.key";
void key_path(char (&out)[KEY_PATH_SIZE]);
// The length the socket path has, or would have had when it did not fit.
size_t sock_path_length();
// The cause of the last failed connection attempt (channel.h's
// last_failure), for a person, into out.
void describe_failure(char *out, size_t size);
// Why the fallback server cannot be run, into why; 0 when it can. A
// directory passes access(X_OK) but cannot be executed, hence the type first.
int fallback_problem(char *why, size_t size);
// A value from the environment as printable text: at most 64 bytes, quoted,
// other bytes as \xNN, so that a note or a step of --check stays one line.
void quoted(const char *value, char (&out)[300]);
// The timing settings in the order of ignored_timing, and what each takes:
// the hold may be 0, the other three must be above it.
extern const char *const TIMING_NAMES[4];
extern const char *const TIMING_WANTED[4];
