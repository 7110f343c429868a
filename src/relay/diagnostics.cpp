/*
 * Turns the state left by a failed connection, an unusable fallback server or a rejected timing
 * setting into one-line messages. The describing functions write into a caller's buffer and the
 * note functions wrap that text in a note, so the same wording can be shown elsewhere. They read
 * shared settings and last_failure rather than taking them as arguments, so the settings must be
 * read, and the attempt made, beforehand. Paths mostly pass through pasteable() and environment
 * values through quoted(), which keep odd bytes from confusing a reader.
 */
#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "buffers.h"
#include "channel.h"
#include "settings.h"
#include "socket_path.h"

// Returns either path itself or a slot of the static ring, so the caller frees nothing and must
// not keep the result: the ninth call reuses the first slot. A slot is used up even when path
// comes back unchanged. The factor 4 is the worst case, a path made of quotes only.
const char *pasteable(const char *path) {
    static char ring[8][4 * sizeof data_dir + 64];
    static int next;
    char *out = ring[next];
    next = (next + 1) % 8;
    static const char safe[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%=";
    // An empty path is quoted too, as '', since a shell would otherwise see no argument at all.
    if (*path && strspn(path, safe) == strlen(path)) return path;
    size_t n = 0, size = sizeof ring[0];
    out[n++] = '\'';
    // Six bytes stay in reserve for a four-byte escape, the closing quote and the NUL, so a path
    // that is too long is cut but still ends in a quote.
    for (const char *p = path; *p && n + 6 < size; p++) {
        if (*p == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            memcpy(out + n, "'\\''", 4);
            n += 4;
        } else {
            out[n++] = *p;
        }
    }
    out[n++] = '\'';
    out[n] = 0;
    return out;
}

void key_path(char (&out)[KEY_PATH_SIZE]) { snprintf(out, sizeof out, "%s/console.key", data_dir); }

size_t sock_path_length() { return sock_path[0] ? strlen(sock_path) : strlen(data_dir) + strlen("/mcp.sock"); }

static const char *file_kind(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

void describe_failure(char *out, size_t size) {
    char path[KEY_PATH_SIZE];
    key_path(path);
    const connect_failure &f = last_failure;
    // Taken from the recorded error, not errno, which later calls may have changed. A further
    // strerror() may overwrite this text, so the branch below that calls it does not use err.
    const char *err = strerror(f.err);
    switch (f.cause) {
    case CONNECT_OK:
        snprintf(out, size, "no failure");
        break;
    case KEY_PATH_TOO_LONG:
        snprintf(out, size, "the path of console.key in the data directory does not fit in 1023 bytes");
        break;
    case KEY_MISSING:
        // The directory is looked at again now, to tell a missing or wrong data directory from a
        // missing key inside a good one.
        if (struct stat st; stat(data_dir, &st) != 0)
            snprintf(out, size, "no data directory %s: %s", pasteable(data_dir), strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            snprintf(out, size, "the data directory %s is not a directory", pasteable(data_dir));
        else
            snprintf(out, size, "no console key at %s: %s", pasteable(path), err);
        break;
    case KEY_UNREADABLE:
        snprintf(out, size, "cannot read the console key %s: %s", pasteable(path), err);
        break;
    case KEY_NOT_REGULAR:
        snprintf(out, size, "the console key %s is not a regular file but %s", pasteable(path), file_kind(f.mode));
        break;
    case KEY_EMPTY:
        snprintf(out, size, "the console key %s is empty", pasteable(path));
        break;
    case KEY_MALFORMED: {
        // f.at counts from 1, so 3 means key[2]; a position outside the buffer reads as 0 and gets
        // the general wording. The message tells the position and kind of the byte, not the byte
        // itself.
        char c = f.at > 0 && f.at <= sizeof key ? key[f.at - 1] : 0;
        snprintf(out, size, "the console key %s is malformed: byte %zu is %s", pasteable(path), f.at,
                 c >= 'A' && c <= 'F' ? "an upper-case hexadecimal digit, and the key is lower-case"
                                      : "not a lower-case hexadecimal digit");
        break;
    }
    case SOCK_PATH_TOO_LONG:
        snprintf(out, size, "the socket path %s%s is %zu bytes, more than the %zu a local socket takes",
                 sock_path[0] ? sock_path : data_dir, sock_path[0] ? "" : "/mcp.sock", sock_path_length(),
                 SOCKET_PATH_MAX);
        break;
    case SOCK_FAILED:
        snprintf(out, size, "cannot make a local socket: %s", err);
        break;
    case SOCK_CONNECT:
        if (f.err == ECONNREFUSED)  // macOS refuses too when the app's queue of connections is full
            snprintf(out, size, "%s: refused (nothing listening, or its queue is full)", pasteable(sock_path));
        else
            snprintf(out, size, f.err == ENOENT ? "nothing listens on %s: %s" : "cannot connect to %s: %s",
                     pasteable(sock_path), err);
        break;
    case SOCK_TIMEOUT:
        snprintf(out, size, "%s did not take the connection within 2000 ms", pasteable(sock_path));
        break;
    case SOCK_FOREIGN:
        snprintf(out, size, "%s belongs to another user (uid %u; the relay runs as uid %u), so the key is not sent",
                 pasteable(sock_path), f.uid, static_cast<unsigned>(geteuid()));
        break;
    case SOCK_PEER_UNKNOWN:
        snprintf(out, size, "cannot tell which user listens on %s: %s", pasteable(sock_path), err);
        break;
    }
}

void note_unreachable() {
    char cause[4096];
    describe_failure(cause, sizeof cause);
    if (data_dir[0] == '/') {
        note("the app cannot be reached: %s", cause);
        return;
    }
    // A host starts the relay in a working directory of its own choosing.
    char cwd[1024];
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "(unknown: %s)", strerror(errno));
    note("the app cannot be reached: %s (the data directory %s is relative to the working directory %s)", cause,
         pasteable(data_dir), pasteable(cwd));
}

// When stat() fails, the type test is skipped and access() fails in turn, so errno read right
// after it gives the reason.
int fallback_problem(char *why, size_t size) {
    struct stat st;
    if (!fallback[0])
        snprintf(why, size, "its path does not fit in 1023 bytes");
    else if (stat(fallback, &st) == 0 && !S_ISREG(st.st_mode))
        snprintf(why, size, "it is %s", file_kind(static_cast<unsigned>(st.st_mode)));
    else if (access(fallback, X_OK) != 0)
        snprintf(why, size, "%s", strerror(errno));
    else
        return 0;
    return 1;
}

void note_fallback_trouble() {
    char why[256];
    if (fallback_problem(why, sizeof why))
        note("the fallback server %s cannot be run (%s); if the app goes away, the session ends instead of being "
             "handed over",
             pasteable(fallback), why);
}

// The worst case fits in 300 bytes: 64 bytes at four each make 256, and the two quotes, the dots
// and the NUL bring it to 262.
void quoted(const char *value, char (&out)[300]) {
    size_t n = 0;
    out[n++] = '"';
    for (size_t i = 0; value[i] && i < 64; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\')
            n += static_cast<size_t>(snprintf(out + n, sizeof out - n, "\\%c", c));
        else if (c < 32 || c > 126)
            n += static_cast<size_t>(snprintf(out + n, sizeof out - n, "\\x%02x", c));
        else
            out[n++] = static_cast<char>(c);
    }
    // Exactly 64 bytes are shown whole; the dots appear from 65 on.
    snprintf(out + n, sizeof out - n, "%s\"", strlen(value) > 64 ? "..." : "");
}

const char *const TIMING_NAMES[4] = {"QUILLMONT_RELAY_GIVE_UP_MS", "QUILLMONT_RELAY_RETRY_MS",
                                     "QUILLMONT_RELAY_WRITE_MS", "QUILLMONT_RELAY_HOLD_MS"};
const char *const TIMING_WANTED[4] = {"above 0", "above 0", "above 0", "of 0 or more"};

void note_ignored_settings() {
    // Same order as TIMING_NAMES and ignored_timing, since one index serves them all.
    const int64_t values[4] = {give_up_ms, retry_ms, write_ms, hold_ms};
    for (int i = 0; i < 4; i++) {
        if (!ignored_timing[i]) continue;
        char shown[300];
        quoted(ignored_timing[i], shown);
        note("ignoring %s=%s: not a whole number %s; the default %lld stands", TIMING_NAMES[i], shown, TIMING_WANTED[i],
             static_cast<long long>(values[i]));
    }
}
