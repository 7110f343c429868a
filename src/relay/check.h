// What the relay tells a person rather than a host: --help, --version, the
// set-up check of --check, and at start-up why the app could not be reached
// and whether the fallback server can be run.
#pragma once

// The usage on standard output.
void print_help();
// "quillmont-relay <version>" on standard output.
void print_version();
// One line per step on standard output: the data directory, console.key, the
// socket path, its listener (connected to and closed again, no hello), the
// fallback server and the timings. Returns the exit status: 0 when a host
// would reach the app, else 1. Needs read_settings() first.
int run_check();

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
