#include "buffers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "blank.h"
#include "clock.h"
#include "write_all.h"

buf in;

// Lines for the client not yet written.
static buf out;
// Time writes to the client waited for it, not yet taken by out_waited_take.
static int64_t waited;

void buf_reserve(buf *b, size_t n) {
    size_t need = b->len + n + 1;  // + 1: room for the terminating 0
    if (need <= b->cap) return;
    if (need < b->len) quit_failed("out of memory");  // size_t wrapped
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) quit_failed("out of memory");
        cap *= 2;
    }
    char *data = static_cast<char *>(realloc(b->data, cap));
    if (!data) quit_failed("out of memory");
    b->data = data;
    b->cap = cap;
}

void buf_add(buf *b, const void *bytes, size_t n) {
    buf_reserve(b, n);
    if (n) memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
}

void buf_drop(buf *b, size_t n) {
    if (n > b->len) n = b->len;
    if (n && n < b->len) memmove(b->data, b->data + n, b->len - n);
    b->len -= n;
    if (b->data) b->data[b->len] = 0;
}

void buf_free(buf *b) {
    free(b->data);
    *b = buf{};
}

int lines_of(buf *b, line_handler handler, size_t scan_from) {
    // Lines are handed over in place: the newline is overwritten with a 0 and
    // the handler reads the text where it lies. The consumed lines are removed
    // with one move at the end instead of one move per line, so a burst of
    // short lines costs time in proportion to its bytes.
    size_t done = 0;
    size_t from = scan_from < b->len ? scan_from : 0;
    while (char *line = next_line(b, &done, &from)) handler(line);
    buf_drop(b, done);
    return b->len > LINE_LIMIT ? -1 : 0;
}

bool blank(const char *s) { return blank(s, strlen(s)); }

char *next_line(buf *b, size_t *done, size_t *from) {
    if (*done >= b->len) return nullptr;
    char *nl = static_cast<char *>(memchr(b->data + *from, '\n', b->len - *from));
    if (!nl) return nullptr;
    *nl = 0;
    char *start = b->data + *done;
    *done = *from = static_cast<size_t>(nl - b->data) + 1;
    return start;
}

// write_all to standard output, or the end of the process when the client has
// gone. The time the write takes is time in which the client holds the relay
// up. A file never waits for a reader, and the odd millisecond that one of
// its writes straddles is not the client's doing.
static void write_client(iovec *iov, int count) {
    int64_t from = now_ms();
    if (write_all(1, iov, count, true) < 0) {
        out.len = 0;  // nothing more can reach the client
        quit_done();
    }
    int64_t held = now_ms() - from;
    struct stat st;
    if (held > 0 && (fstat(1, &st) != 0 || !S_ISREG(st.st_mode))) waited += held;
}

void out_line_n(const char *text, size_t n) {
    buf_reserve(&out, n + 1);
    buf_add(&out, text, n);
    buf_add(&out, "\n", 1);
}

void out_line(const char *text) { out_line_n(text, strlen(text)); }

void out_pass_n(const char *text, size_t n) {
    if (n < OUT_DIRECT) {
        out_line_n(text, n);
        return;
    }
    // One writev for what is queued, the text and its newline: the client
    // never sees half a line from one call, and it costs one system call.
    iovec iov[3] = {{out.data, out.len}, {const_cast<char *>(text), n}, {const_cast<char *>("\n"), 1}};
    out.len = 0;
    write_client(iov, 3);
}

size_t out_pending() { return out.len; }

void out_truncate(size_t n) {
    if (n < out.len) out.len = n;
}

void out_flush() {
    if (out.len == 0) return;
    iovec iov{out.data, out.len};
    out.len = 0;
    write_client(&iov, 1);
}

int64_t out_waited_take() {
    int64_t w = waited;
    waited = 0;
    return w;
}

// What the client is owed, written on the way out as far as it takes it: a
// failure here changes nothing.
static void write_owed() {
    iovec iov{out.data, out.len};
    if (out.len > 0) write_all(1, &iov, 1, true);
    out.len = 0;
}

void note(const char *format, ...) {
    char line[2048];
    static const char prefix[] = "quillmont-relay: ";
    size_t n = sizeof prefix - 1;
    memcpy(line, prefix, n);
    va_list ap;
    va_start(ap, format);
    int m = vsnprintf(line + n, sizeof line - n - 1, format, ap);
    va_end(ap);
    if (m > 0) n += static_cast<size_t>(m) < sizeof line - n - 1 ? static_cast<size_t>(m) : sizeof line - n - 2;
    line[n++] = '\n';
    // One write, so that diagnostics never interleave; failures are ignored.
    iovec iov{line, n};
    write_all(2, &iov, 1, false);
}

void quit_done() {
    write_owed();
    exit(0);
}

void quit_line_too_long() {
    write_owed();
    note("a line longer than the limit from the client");
    exit(65);
}

void quit_no_fallback(const char *path) {
    int err = errno;
    write_owed();
    errno = err;
    note("could not start %s: %s", path, strerror(errno));
    exit(69);
}

void quit_failed(const char *format, ...) {
    // _exit, because running the exit handlers may need the memory there is
    // none of.
    write_owed();
    char why[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, sizeof why, format, ap);
    va_end(ap);
    note("%s", why);
    _exit(70);
}
