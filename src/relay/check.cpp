/*
 * Answers the command-line options that print and leave, and carries out the set-up check, which
 * reports on standard output what a host starting the relay would meet. The check reads the same
 * settings as the relay and uses the channel module's own read_key, connect_socket and hello_line,
 * so its findings follow the relay's behaviour. Its steps share the key buffer and last_failure,
 * which the next attempt overwrites, so a step describes a failure before another attempt is made.
 * A step prints its finding as one tagged line, and only the key, the socket path and the app's
 * reaction to the hello decide the exit status.
 */
#include "check.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel.h"
#include "clock.h"
#include "diagnostics.h"
#include "settings.h"
#include "socket_path.h"
#include "version.h"

// The version is joined to the text by literal concatenation, so QUILLMONT_VERSION must be a
// string literal. The defaults quoted here are plain text too and have to be changed by hand
// together with the settings.
void print_help() {
    fputs("quillmont-relay " QUILLMONT_VERSION
          ": the MCP server that carries an AI host's session to the Quillmont app\n"
          "\n"
          "usage: quillmont-relay            (started by an MCP host, never by hand)\n"
          "       quillmont-relay --check    check the set-up a host would find; exit 0 when it reaches the app\n"
          "       quillmont-relay --help | -h | --version\n"
          "\n"
          "An MCP host (an AI app) starts it as a stdio server and speaks newline-delimited JSON-RPC\n"
          "on its standard input and output; it carries every line to the app's socket mcp.sock and\n"
          "keeps the session alive while the app restarts. When the app cannot be reached, it hands\n"
          "the session over to quillmont-mcp. Diagnostics go to standard error, which hosts keep in\n"
          "their logs. Any other argument is ignored.\n"
          "\n"
          "Settings, from the environment:\n"
          "  QUILLMONT_RELAY_DATA        the app's data directory, holding console.key and mcp.sock\n"
          "                              (default: $HOME/Library/Application Support/Quillmont)\n"
          "  QUILLMONT_RELAY_FALLBACK    the fallback server (default: quillmont-mcp beside the relay)\n"
          "  QUILLMONT_RELAY_GIVE_UP_MS  how long the app may stay away before the hand-over (default 60000)\n"
          "  QUILLMONT_RELAY_RETRY_MS    pause between reconnection attempts (default 1000)\n"
          "  QUILLMONT_RELAY_WRITE_MS    how long bytes may wait for an app that takes none (default 15000)\n"
          "  QUILLMONT_RELAY_HOLD_MS     how long a call made while the app is away waits for it to come back\n"
          "                              before it is answered \"updating\" (default 0: answered at once)\n"
          "\n"
          "See man quillmont-relay.\n",
          stdout);
    fflush(stdout);
}

void print_version() {
    fputs("quillmont-relay " QUILLMONT_VERSION "\n", stdout);
    fflush(stdout);
}

// ---- --check -------------------------------------------------------------------

// One line of the check: a tag of four columns, then the finding.
[[gnu::format(printf, 2, 3)]] static void step(const char *tag, const char *format, ...) {
    // The finding is formatted first and then printed as an argument, and one longer than 8191
    // bytes is cut. Padding the tag to four columns makes the findings line up: "ok" gets two
    // blanks more than "FAIL".
    char text[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("%-4s  %s\n", tag, text);
}

// Returns nothing, so a bad directory does not by itself change the exit status; it shows there
// through the key and socket steps. A variable that is set but empty is reported as the default.
static void check_data_dir() {
    const char *set = getenv("QUILLMONT_RELAY_DATA");
    const char *from = set && *set ? "from QUILLMONT_RELAY_DATA"
                                   : "the default, under HOME; the app keeps it there on macOS, and on another "
                                     "system QUILLMONT_RELAY_DATA names it";
    struct stat st;
    if (stat(data_dir, &st) != 0) {
        step("FAIL", "data directory %s (%s): %s; start the app, or set QUILLMONT_RELAY_DATA to its data directory",
             pasteable(data_dir), from, strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        step("FAIL", "data directory %s (%s) is not a directory; set QUILLMONT_RELAY_DATA to the app's data directory",
             pasteable(data_dir), from);
    } else if (data_dir[0] != '/') {
        // A relative path that was found is only a warning, because it resolves against the
        // current directory. Naming that directory shows why the same setting can fail under a
        // host.
        char cwd[1024];
        if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "?");
        step("warn",
             "data directory %s (%s) is relative: found here from %s, but a host starts the relay in a directory of "
             "its own; give an absolute path",
             pasteable(data_dir), from, pasteable(cwd));
    } else {
        step("ok", "data directory %s (%s)", pasteable(data_dir), from);
    }
}

// 1 when console.key holds a well-formed key.
static int check_key() {
    char path[KEY_PATH_SIZE];
    // Only for the messages: read_key builds its own path and leaves the result in key and
    // last_failure.
    key_path(path);
    if (read_key()) {
        memset(key, 0, sizeof key);  // the check has no use for it
        struct stat st;
        // Either read bit is enough for the warning: mode 0640 gives it, 0600 does not. The mask
        // 07777 leaves the file type out of the mode shown. The key still works, so the result
        // stays 1.
        if (stat(path, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
            step("warn",
                 "console.key %s holds a well-formed key, but other users can read it (mode %04o); chmod 600 %s",
                 pasteable(path), static_cast<unsigned>(st.st_mode & 07777), pasteable(path));
        else
            step("ok", "console.key %s holds a well-formed key", pasteable(path));
        return 1;
    }
    // Has to come before check_listener runs, since connect_socket replaces last_failure with its
    // own outcome.
    char cause[4096];
    describe_failure(cause, sizeof cause);
    memset(key, 0, sizeof key);
    static const struct {
        int cause;
        const char *todo;
    } todos[] = {
        {KEY_MISSING,
         "start the app, which writes it, or set QUILLMONT_RELAY_DATA to the directory where the app keeps it"},
        {KEY_UNREADABLE, "run the relay as the user who runs the app, or let that user read the file"},
        {KEY_NOT_REGULAR, "remove it and restart the app, which writes the key as a plain file"},
        {KEY_PATH_TOO_LONG, "choose a shorter data directory"},
    };
    // The advice for a cause that the table does not list, such as KEY_MALFORMED.
    const char *todo = "the app writes it at start: restart the app";
    for (const auto &t : todos)
        if (t.cause == last_failure.cause) todo = t.todo;
    step("FAIL", "console.key: %s; %s", cause, todo);
    return 0;
}

// 1 when the socket path fits.
static int check_sock_path() {
    // Asked for separately because sock_path is empty when the path did not fit, so strlen would
    // give 0 there. In that case the message below puts the path together from data_dir and the
    // socket's name.
    size_t len = sock_path_length();
    if (sock_path[0] && len <= SOCKET_PATH_MAX) {
        step("ok", "socket path %s: %zu bytes, at most %zu", pasteable(sock_path), len, SOCKET_PATH_MAX);
        return 1;
    }
    step("FAIL",
         "socket path %s%s is %zu bytes, more than the %zu a local socket takes; choose a shorter data directory",
         sock_path[0] ? sock_path : data_dir, sock_path[0] ? "" : "/mcp.sock", len, SOCKET_PATH_MAX);
    return 0;
}

// How the app took the hello on a new channel: it closed the channel within
// REFUSAL_MS without a line, as an app does with a key it does not accept
// (0), or it kept it, or wrote a line (1). As the relay counts a refusal.
static int app_keeps_channel(int fd) {
    int64_t until = now_ms() + REFUSAL_MS;
    char bytes[4096];
    // The time left is worked out afresh on each turn, so interruptions and partial lines do not
    // extend the wait: a turn that starts after 300 ms polls for at most 700.
    for (int64_t left; (left = until - now_ms()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // Silence until the deadline leads to the final return 1: an app need not answer the hello
        // to have accepted it.
        if (ready <= 0) break;
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A read of 0 is the app closing its end; an error other than the two retried above counts
        // the same.
        if (n <= 0) return 0;
        // What the line says does not matter, only that one was completed. Bytes without a newline
        // are discarded and the wait goes on, so a close after half a line still counts as a
        // refusal.
        if (memchr(bytes, '\n', static_cast<size_t>(n))) return 1;
    }
    return 1;
}

// Writes line and a newline to the non-blocking fd within REFUSAL_MS; 0 when
// the write failed (an app that closed the channel) or did not finish.
static int send_line(int fd, const char *line) {
    // Fits the longest hello: 511 characters, the newline and the terminating 0 make 513. The line
    // must stay within 518 characters, because snprintf returns the full length even when it cuts
    // the text, and n is then used as the number of bytes to write.
    char bytes[520];
    size_t n = static_cast<size_t>(snprintf(bytes, sizeof bytes, "%s\n", line));
    size_t done = 0;
    int64_t until = now_ms() + REFUSAL_MS;
    while (done < n && now_ms() < until) {
        ssize_t w = write(fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full. Waiting in slices of 100 ms brings the loop back to its deadline
            // test even if the app never reads. The result of poll is not needed, since the next
            // write tells.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (w < 0 && errno != EINTR) {
            break;
        }
    }
    memset(bytes, 0, sizeof bytes);
    return done == n;
}

// Sends the hello with the console key on a new channel to the app and
// reports whether the app took the key; closes fd. 1 when it did.
static int check_hello(int fd) {
    char shown[KEY_PATH_SIZE];
    key_path(shown);
    unsigned uid = static_cast<unsigned>(geteuid());
    // The key is read a second time because check_key wiped it. Returning 1 without a key only
    // says that the app listens; run_check also requires key_ok.
    if (!read_key()) {
        close(fd);
        step("ok", "app: listening on %s, as this user (uid %u); no hello sent, since there is no usable key",
             pasteable(sock_path), uid);
        return 1;
    }
    char hello[512];
    hello_line(hello);
    memset(key, 0, sizeof key);
    // A hello that could not be written whole counts as a refusal, and then there is no wait for
    // the app's reaction.
    int kept = send_line(fd, hello) && app_keeps_channel(fd);
    memset(hello, 0, sizeof hello);
    close(fd);
    if (kept) {
        step("ok",
             "app: listening on %s, as this user (uid %u), and it kept the channel after the hello: it takes "
             "the key in %s",
             pasteable(sock_path), uid, pasteable(shown));
        return 1;
    }
    step("FAIL",
         "app: listening on %s, as this user (uid %u), but it closed the channel right after the hello: it refuses "
         "the key in %s; restart the app, which writes its key at start, and check that QUILLMONT_RELAY_DATA names "
         "the data directory of the app that runs",
         sock_path, uid, shown);
    return 0;
}

// 1 when this user's app listens on the socket and keeps the channel after
// the hello (or there is no key to send).
static int check_listener(int path_fits) {
    if (!path_fits) {
        step("FAIL", "app: not tried, since the socket path is too long");
        return 0;
    }
    // Not connect_channel, which would stop at an unusable key: this way the listener is examined
    // even then. The descriptor passes to check_hello, which closes it on every path.
    int fd = connect_socket();
    if (fd >= 0) return check_hello(fd);
    char cause[4096];
    describe_failure(cause, sizeof cause);
    // Each advice carries its own leading semicolon, so a cause without one ends the line cleanly.
    const char *todo = "";
    if (last_failure.cause == SOCK_CONNECT && (last_failure.err == ECONNREFUSED || last_failure.err == ENOENT))
        todo = "; start the app (or the stand-in) with this data directory";
    else if (last_failure.cause == SOCK_FOREIGN)
        todo = "; run the relay (the host) as the user who runs the app";
    step("FAIL", "app: %s%s", cause, todo);
    return 0;
}

// The same fault weighs differently: with the app reachable the fallback is only a reserve and its
// absence a warning, otherwise it is the last server the host could get.
static void check_fallback(int reachable) {
    const char *set = getenv("QUILLMONT_RELAY_FALLBACK");
    const char *from = set && *set ? "from QUILLMONT_RELAY_FALLBACK" : "beside the relay";
    char why[256];
    if (!fallback_problem(why, sizeof why)) {
        step("ok", "fallback server %s (%s) can be run", pasteable(fallback), from);
        return;
    }
    step(reachable ? "warn" : "FAIL",
         "fallback server %s (%s) cannot be run: %s; %s; install quillmont-mcp beside the relay or set "
         "QUILLMONT_RELAY_FALLBACK",
         pasteable(fallback), from, why,
         reachable ? "if the app goes away, the session ends instead of being handed over"
                   : "the host gets no server at all");
}

static void check_timings() {
    const char *const *names = TIMING_NAMES;
    const char *const *wanted = TIMING_WANTED;
    // The values and labels must stand in the order of TIMING_NAMES, TIMING_WANTED and
    // ignored_timing, since one index runs through them all.
    const int64_t values[4] = {give_up_ms, retry_ms, write_ms, hold_ms};
    const char *const labels[4] = {"give_up_ms", "retry_ms", "write_ms", "hold_ms"};
    char text[4096];
    size_t n = 0;
    int ignored = 0;
    for (int i = 0; i < 4; i++) {
        char from[400] = "default";
        // A rejected setting is tested first: its variable is set as well, and would otherwise be
        // named as the source of a value that is really the default.
        if (ignored_timing[i]) {
            char shown[300];
            quoted(ignored_timing[i], shown);
            snprintf(from, sizeof from, "default; %s=%s was ignored: not a whole number %s", names[i], shown,
                     wanted[i]);
            ignored = 1;
        } else if (const char *v = getenv(names[i]); v && *v) {
            snprintf(from, sizeof from, "%s", names[i]);
        }
        int k = snprintf(text + n, sizeof text - n, "%s%s %lld (%s)", i ? ", " : "", labels[i],
                         static_cast<long long>(values[i]), from);
        // The offset moves only past an entry that fitted whole. An entry takes at most 435 bytes
        // (separator 2, label 10, number 20, from 399, blanks and brackets 4), so four need 1740
        // of the 4096.
        if (k > 0 && static_cast<size_t>(k) < sizeof text - n) n += static_cast<size_t>(k);
    }
    step(ignored ? "warn" : "ok", "timings: %s", text);
}

// Every step runs whatever the earlier ones found, so one run shows all that needs attention. With
// a missing key and a listening app, key_ok is 0 and listening 1: reachable is 0, a fallback that
// cannot be run becomes a FAIL, and the status is 1.
int run_check() {
    check_data_dir();
    int key_ok = check_key();
    int path_fits = check_sock_path();
    int listening = check_listener(path_fits);
    int reachable = key_ok && listening;
    check_fallback(reachable);
    check_timings();
    char why[256];
    if (reachable)
        printf("a host that starts quillmont-relay with these settings reaches the app\n");
    else if (!fallback_problem(why, sizeof why))
        printf("a host that starts quillmont-relay with these settings does not reach the app: the relay hands the "
               "session over to quillmont-mcp, which answers that Quillmont is not running\n");
    else
        printf("a host that starts quillmont-relay with these settings does not reach the app, and the fallback "
               "server cannot be run either: the host gets no server at all\n");
    fflush(stdout);
    return reachable ? 0 : 1;
}
