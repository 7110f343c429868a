// Keeping the session across a restart of the app: the give-up deadlines, the
// reconnection attempts and the replay of the session on a new channel.
#pragma once
#include <cstdint>

#include "buffers.h"

// The nearest moment at which the app's side has something to do: with a
// channel, the write stall or the give-up; without one, the next attempt or
// a hold running out. 0 for none.
int64_t app_deadline();
// Drops the channel when the bytes queued for the app have waited past
// stall_deadline.
void stall_check();
// The other checks of every pass of the event loop, against the same
// deadlines: the give-up, the refusals, the holds and the attempts.
// read_buffer is the loop's 65536-byte read buffer, lent to the hand-over.
// Returns to the loop, or never returns when the relay gives up on the app.
void end_of_pass_checks(char *read_buffer);

// A new channel: the hello, then the session as the app must see it again
// (the replayed initialize, notifications/initialized, the kept calls).
void replay_session();

// The relay's own initialize for a new channel: the client's params under the
// relay's request id. Built into out.
void build_replayed_initialize(buf *out);
