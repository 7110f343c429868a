// Byte plumbing shared by every part of the relay: the growable buffer, line
// framing, the writer of standard output and the writer of diagnostics.
#pragma once
#include <cstddef>

// A growable byte buffer. All zeros is a valid empty buffer without a block.
// Whenever there is a block, len < cap and data[len] is 0, so the contents
// can also be read as text. Blocks only grow and are never freed.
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

// While the event loop hands the lines of one read to a handler, the lines
// written to the client are gathered and written together when the batch
// ends, instead of one system call per line. The bytes and their order are
// the same either way.
enum { GATHER_NONE, GATHER_SMALL, GATHER_ALL };
extern int gathering;
// With GATHER_SMALL, lines this long or longer are written at once, straight
// from where they lie, after whatever was gathered before them.
constexpr size_t GATHER_MAX = 16384;

// Writes text and a newline to standard output (or gathers them, see above);
// returns only when all of it is written. A write that would block (the
// client handed over a non-blocking descriptor) waits for the client, and the
// time the client holds the relay up is left out of the app's clocks
// (app_clocks_shift). A client that cannot be written to ends the relay with
// status 0.
void out_line(const char *text);
void out_line_n(const char *text, size_t n);
// Writes the client output gathered so far.
void out_flush();
// How many bytes of client output are gathered; dropping the ones after the
// first n takes back lines not yet written.
size_t out_pending();
void out_truncate(size_t n);

// Writes "quillmont-relay: <message>\n" to standard error.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// How the relay ends, one function per status; nothing else ends the process.
// 0: nothing is left to do (the client has gone, or --help or --version is answered).
[[noreturn]] void quit_done();
// 65: the client sent a line longer than LINE_LIMIT; says so first.
[[noreturn]] void quit_line_too_long();
// 69: the fallback server at path could not be started; says why first.
[[noreturn]] void quit_no_fallback(const char *path);
// 70: the relay cannot go on (no memory, a failed poll): writes what the
// client is owed, then the message.
[[noreturn]] void quit_failed(const char *format, ...) __attribute__((format(printf, 1, 2)));
