// Keeping the session across a restart of the app: the give-up deadlines, the
// reconnection attempts and the replay of the session on a new channel.
#pragma once
#include "buffers.h"

// The checks at the end of every pass of the event loop. read_buffer is the
// loop's 65536-byte read buffer, lent to the hand-over. Returns to the loop,
// or never returns when the relay gives up on the app.
void end_of_pass_checks(char *read_buffer);

// A new channel: the hello, then the session as the app must see it again
// (the replayed initialize, notifications/initialized, the kept calls).
void replay_session();

// The relay's own initialize for a new channel: the client's params under the
// relay's request id. Built into out.
void build_replayed_initialize(buf *out);
