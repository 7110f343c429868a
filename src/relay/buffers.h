// Byte plumbing shared by every part of the relay: the growable buffer, line
// framing, the queue of output for the client and the writer of diagnostics.
#pragma once
#include <cstddef>
#include <cstdint>

// A growable byte buffer. All zeros is a valid empty buffer without a block.
// Whenever there is a block, len < cap and data[len] is 0, so the contents
// can also be read as text. A block grows and never shrinks; buf_free gives
// it back once the buffer is done with.
struct buf {
    char *data;
    size_t len;
    size_t cap;
};

// Bytes read from the client and not yet cut into lines.
extern buf in;

// The longest unfinished line a buffer may hold before lines_of complains.
constexpr size_t LINE_LIMIT = 1048576;

// Receives one line, NUL-terminated, without its newline. The text belongs to
// lines_of and is only valid during the call; the handler must not change the
// buffer the line came from.
using line_handler = void (*)(const char *line);

// Appends n bytes; takes the out-of-memory exit (quit_failed) when the block cannot grow.
void buf_add(buf *b, const void *bytes, size_t n);
// Makes sure at least n more bytes (and the terminating 0) fit without growing.
void buf_reserve(buf *b, size_t n);
// Removes the first n bytes (n <= len).
void buf_drop(buf *b, size_t n);
// Frees the block of a buffer that is no longer used, and empties it.
void buf_free(buf *b);
// Hands every complete line of b to handler, removing them.
// Returns -1 when the unfinished rest is longer than LINE_LIMIT, else 0.
// Bytes before scan_from are known to hold no newline (they were looked at
// by an earlier call), which keeps a long line arriving in pieces linear.
int lines_of(buf *b, line_handler handler, size_t scan_from = 0);
// True when the text holds nothing but JSON white space: such a line is no
// message, from either side, and is passed over.
bool blank(const char *text);
// One step of lines_of's walk, for a caller that must see each line before
// the consumed bytes are removed: the next complete line at *done with its
// newline overwritten by a 0, or null when none is left. *done moves past
// the line; *from is where the search for the next newline starts.
char *next_line(buf *b, size_t *done, size_t *from);

// Lines for the client are queued and written together, one system call for
// everything a pass of the event loop owes the client rather than one per
// line; the loop writes the queue before it waits.
// Queues text and a newline for the client.
void out_line(const char *text);
void out_line_n(const char *text, size_t n);
// A line the app sent, passing through from where it lies: a short one is
// queued like any other; a long one (OUT_DIRECT or more) is written at once,
// after what is queued, without a copy.
void out_pass_n(const char *text, size_t n);
constexpr size_t OUT_DIRECT = 16384;
// Writes what is queued, and returns only when all of it is written. A write
// that would block (the client handed over a non-blocking descriptor) waits
// for the client. A client that cannot be written to ends the relay with
// status 0.
void out_flush();
// How many bytes are queued; dropping the ones after the first n takes back
// lines not yet written.
size_t out_pending();
void out_truncate(size_t n);
// The time writes to the client waited for it since the last call, in ms:
// the client held the relay up, and the app's clocks leave that time out.
int64_t out_waited_take();

// Writes "quillmont-relay: <message>\n" to standard error.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// How the relay ends, one function per status; nothing else ends the process.
// Each writes what the client is owed first, as far as the client takes it.
// 0: nothing is left to do (the client has gone, or --help or --version is answered).
[[noreturn]] void quit_done();
// 65: the client sent a line longer than LINE_LIMIT; says so first.
[[noreturn]] void quit_line_too_long();
// 69: the fallback server at path could not be started; says why first.
[[noreturn]] void quit_no_fallback(const char *path);
// 70: the relay cannot go on (no memory, a failed poll): says so after what
// the client is owed.
[[noreturn]] void quit_failed(const char *format, ...) __attribute__((format(printf, 1, 2)));
