// The relay's configuration: three paths and four timings, fixed at start-up
// from the environment and never read again.
#pragma once
#include <cstdint>

#include "timing_setting.h"

extern char data_dir[1024];   // the app's data directory
extern char sock_path[1024];  // "<data_dir>/mcp.sock", empty when it does not fit
extern char fallback[1024];   // the fallback server's path, empty when it does not fit
// The fallback server in the folder the relay was started from, links not
// resolved, when that differs from fallback (and no setting names it): what an
// upgrade of a versioned install leaves in place. Empty otherwise.
extern char fallback_unresolved[1024];
// argv[0], for fallback_unresolved; set before read_settings.
extern const char *started_as;
extern int64_t give_up_ms;  // how long the app may stay away or silent while it owes an answer
extern int64_t retry_ms;    // pause between reconnection attempts
extern int64_t write_ms;    // how long queued bytes may wait before the app is taken as gone
extern int64_t hold_ms;     // how long a request made while the app is away waits for it; 0: none waits
// The text of QUILLMONT_RELAY_GIVE_UP_MS, _RETRY_MS, _WRITE_MS and _HOLD_MS,
// in that order, when it was set but not taken (the default stands); null
// otherwise.
extern const char *ignored_timing[4];

// Reads every setting from the environment.
void read_settings();
