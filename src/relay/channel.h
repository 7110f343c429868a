// The channel to the app: connecting (with the console key), the hello, the
// outbound queue, the app's lines, and losing the channel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "buffers.h"

extern int chan;              // the channel's descriptor; -1 when there is none
extern char key[256];         // the console key of the last attempt that read one
extern buf to_app;            // bytes for the app not yet written, whole lines each followed by a newline
extern buf from_app;          // bytes from the app not yet cut into lines
extern int64_t to_app_since;  // last write progress on to_app, or when it stopped being empty
extern int64_t lost_at;       // since when the app owes a first line; 0 when it owes nothing
extern int64_t next_try;      // earliest time of the next connection attempt while there is no channel
extern int repeating;         // the relay's replayed initialize awaits its answer

// The id of the relay's own replayed initialize.
constexpr const char RELAY_INIT_ID[] = "quillmont-relay-initialize";

// The outbound queue may hold this much; one byte more and the app is taken as gone.
constexpr size_t QUEUE_LIMIT = 33554432;

// A connected, non-blocking, close-on-exec socket to the app, or -1. Reads the
// key file first; writes no diagnostics.
int connect_channel();
// Queues the hello line (the first line on every connection).
void send_hello();
// Queues one line and a newline for the app and writes what the socket takes.
// Does nothing while there is no channel.
void forward(const char *line);
void forward_n(const char *line, size_t n);
// Writes as much of the queue as the socket takes; a failed write drops the channel.
void flush_app();
// The same, but a failed write returns -1 and leaves the channel for the
// caller to drop; taken receives the bytes the socket took.
int write_queue(size_t *taken);
// While set, forward only appends to the queue; whoever set it writes the
// queue afterwards (see batch.h).
extern int queue_only;
// Closes the channel, empties both buffers and settles the calls in flight.
void lost_channel();
// lost_channel, then the clocks for reconnecting and giving up.
void drop_channel();
// The handler for each line from the app.
void from_channel(const char *line);
// The client held the relay up for ms (a write to standard output that had to
// wait): the app could make no progress meanwhile that the relay would see,
// so its write-stall and give-up clocks move on by as much.
void app_clocks_shift(int64_t ms);
