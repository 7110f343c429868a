// What the relay tells a person at a terminal rather than a host: --help,
// --version and the set-up check of --check. The notes at start-up are
// diagnostics.h's.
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
