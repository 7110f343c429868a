// The channel to the app: connecting (with the console key), the hello, the
// outbound queue, the app's lines, and losing the channel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "buffers.h"
#include "console_key.h"

// The channel's state is written only by this module's functions.
extern int chan;              // the channel's descriptor; -1 when there is none
extern char key[256];         // the console key of the last attempt that read one
extern buf to_app;            // bytes for the app not yet written, whole lines each followed by a newline
extern buf from_app;          // bytes from the app not yet cut into lines
extern int64_t to_app_since;  // last write progress on to_app, or when it stopped being empty
extern int64_t lost_at;       // since when the app owes a first line; 0 when it owes nothing
extern int64_t next_try;      // earliest time of the next connection attempt while there is no channel
extern int repeating;         // the relay's replayed initialize awaits its answer
extern int refusals;          // channels in a row the app closed right after the hello; 0 after any app line

// The id of the relay's own replayed initialize. A client's id can never be
// this text: the space in it makes it one that the relay refuses from clients
// (id_acceptable), so no client call is ever taken for the replay, nor is the
// replay's answer ever passed to a client as the answer to one of its calls.
constexpr const char RELAY_INIT_ID[] = "quillmont-relay initialize";

// A channel lost within this many ms of its hello, before any line from the
// app, counts as a refusal; this many refusals in a row and the relay takes it
// that the app will not have it (a key it does not accept) and hands over.
constexpr int64_t REFUSAL_MS = 1000;
constexpr int REFUSALS = 3;

// The outbound queue may hold this much; one byte more and the app is taken as gone.
constexpr size_t QUEUE_LIMIT = 33554432;

// Why the last connection attempt failed, kept for the person who must fix
// it: start-up names it before the hand-over, and --check reports it. A fault
// of the key file itself is a key_fault (console_key.h), else one of these.
enum connect_cause {
    CONNECT_OK = KEY_OK,
    KEY_PATH_TOO_LONG = KEY_MALFORMED + 1,  // "<data_dir>/console.key" does not fit in 1024 bytes
    SOCK_PATH_TOO_LONG,                     // sock_path is longer than SOCKET_PATH_MAX, or empty because it did not fit
    SOCK_FAILED,                            // no socket could be made (err)
    SOCK_CONNECT,                           // connect failed (err: ECONNREFUSED and ENOENT when nothing listens)
    SOCK_TIMEOUT,                           // the connect was still in progress after 2000 ms
    SOCK_FOREIGN,                           // the listener is another user (uid)
    SOCK_PEER_UNKNOWN,                      // the listener's user could not be had (err)
};
struct connect_failure {
    int cause;      // a connect_cause or a key_fault
    int err;        // the system error, 0 when there is none
    unsigned uid;   // SOCK_FOREIGN: the listener's user
    size_t at;      // KEY_MALFORMED: the position of the first wrong byte, from 1
    unsigned mode;  // KEY_NOT_REGULAR: the file's st_mode
};
extern connect_failure last_failure;  // CONNECT_OK after a success and before any attempt

// A connected, non-blocking, close-on-exec socket to the app, or -1. Reads the
// key file first; writes no diagnostics, and records in last_failure why not.
int connect_channel();
// Opens the channel: connect_channel's socket becomes chan. Returns 1, or 0
// with the next attempt due after retry_ms.
int open_channel();
// The two halves of connect_channel, each recording why it failed: the key
// (1 when key holds a usable one, else 0), and the socket, owned by the
// relay's user (a descriptor, or -1).
int read_key();
int connect_socket();
// The hello line, with the key as key holds it.
void hello_line(char (&out)[512]);
// Queues the hello line (the first line on every connection).
void send_hello();
// Queues one line and a newline for the app and writes what the socket takes.
// Does nothing while there is no channel.
void forward(const char *line);
void forward_n(const char *line, size_t n);
// Only queues the line: whoever calls it writes the queue afterwards
// (write_queue), for many lines at once.
void queue_n(const char *line, size_t n);
// Sends the relay's own replayed initialize, whose answer the relay awaits.
void forward_replayed_initialize(const char *line, size_t n);
// Writes as much of the queue as the socket takes; a failed write drops the channel.
void flush_app();
// The same, but a failed write returns -1 and leaves the channel for the
// caller to drop; taken receives the bytes the socket took.
int write_queue(size_t *taken);
// Closes the channel, empties both buffers and settles the calls in flight.
void lost_channel();
// lost_channel, then the clocks for reconnecting and giving up.
void drop_channel();
// What the relay reads of one app line, found once. Only an answer settles a
// call: the app's own requests (sampling, roots, elicitation) number their ids
// on their own, and share them with the client's calls all the time.
struct app_line_info {
    const char *id, *id_end;  // an answer's id (the line has an id and no method); null for any other line
};
void classify_app_line(const char *line, const char *end, app_line_info *info);
// The handler for each line from the app.
void from_channel(const char *line);
// When the bytes queued for the app will have waited write_ms since the app
// last took any; 0 without a channel or a queue.
int64_t stall_deadline();
// When the app will have owed a first line for give_up_ms: the time to
// answer on an open channel, or to come back without one; 0 when it owes
// nothing.
int64_t give_up_deadline();
// The app owes a first line from time at (now_ms() when a wait starts, an
// earlier lost_at to take back a later change); with 0 it owes nothing.
void app_owes_from(int64_t at);
// The client held the relay up for ms (writes to standard output that had to
// wait, buffers.h's out_waited_take): the app could make no progress
// meanwhile that the relay would see, so its write-stall and give-up clocks
// move on by as much.
void app_clocks_shift(int64_t ms);
// The loop's wait overran by ms (clock.h's clock_jump): the relay was
// stopped, or the machine slept on a clock that kept counting. The app could
// be seen doing nothing meanwhile, so its clocks move on by as much, and
// without a channel the next attempt is made at once: the app is tried
// before any give-up.
void app_clocks_jumped(int64_t ms);
