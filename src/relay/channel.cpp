#include "channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "blank.h"
#include "clock.h"
#include "json_scan.h"
#include "loss.h"
#include "notices.h"
#include "peer_user.h"
#include "pending.h"
#include "platform.h"
#include "schemas.h"
#include "settings.h"
#include "socket_path.h"

int chan = -1;
char key[256];
buf to_app;
buf from_app;
int64_t to_app_since;
int64_t lost_at;
int64_t next_try;
int repeating;
int refusals;
static int64_t hello_at;  // when the hello was queued on the current channel
static int heard;         // the app has sent a line on the current channel

connect_failure last_failure;

// Records why an attempt failed.
static void failed(int cause, int err = 0) { last_failure = connect_failure{cause, err, 0, 0, 0}; }

int read_key() {
    char path[1024];
    int n = snprintf(path, sizeof path, "%s/console.key", data_dir);
    if (n < 0 || static_cast<size_t>(n) > 1023) {
        failed(KEY_PATH_TOO_LONG);
        return 0;
    }
    key_reading r = read_key_file(path, key);
    last_failure = connect_failure{r.fault, r.err, 0, r.at, r.mode};
    return r.fault == KEY_OK;
}

// The relay hands the console key to whoever listens on the socket, so the
// listener must be the relay's own user: anyone else could have put a socket
// there to collect the key. Records why when it is not.
static int listener_is_own_user(int fd) {
    uid_t uid = 0;
    int own = peer_is_own_user(fd, &uid);
    if (own < 0) failed(SOCK_PEER_UNKNOWN, errno);
    if (own == 0) last_failure = connect_failure{SOCK_FOREIGN, 0, static_cast<unsigned>(uid), 0, 0};
    return own > 0;
}

int connect_socket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t path_len = strlen(sock_path);
    static_assert(sizeof addr.sun_path > SOCKET_PATH_MAX, "socket paths of up to SOCKET_PATH_MAX bytes must fit");
    if (path_len == 0 || path_len > SOCKET_PATH_MAX) {
        failed(SOCK_PATH_TOO_LONG);
        return -1;
    }
    memcpy(addr.sun_path, sock_path, path_len + 1);
    int fd = socket_with(AF_UNIX, SOCK_STREAM, FD_NONBLOCKING | FD_CLOSE_ON_EXEC);
    if (fd < 0) {
        failed(SOCK_FAILED, errno);
        return -1;
    }
#if defined(QUILLMONT_MACOS_FORMS)
    // A macOS local socket sends from a buffer of a few KiB, so a long line
    // takes many partial writes there; the tests take that path here.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
#endif
    int ok = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ok = 1;
    } else if (errno != EINPROGRESS) {
        failed(SOCK_CONNECT, errno);
    } else {
        out_flush();  // the client hears what it is owed before the wait
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        int ready = poll(&p, 1, 2000);
        if (ready == 0)
            failed(SOCK_TIMEOUT);
        else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            failed(SOCK_CONNECT, errno);
        else if (err != 0)
            failed(SOCK_CONNECT, err);
        else
            ok = 1;
    }
    if (ok && listener_is_own_user(fd)) {
        failed(CONNECT_OK);
        return fd;
    }
    close(fd);
    return -1;
}

int connect_channel() { return read_key() ? connect_socket() : -1; }

int open_channel() {
    chan = connect_channel();
    if (chan < 0) next_try = add_ms(now_ms(), retry_ms);
    return chan >= 0;
}

void hello_line(char (&out)[512]) {
    snprintf(out, sizeof out, R"({"hello":"%s","key":"%s","pid":%ld})", "quillmont-mcp/1", key,
             static_cast<long>(getppid()));
}

void send_hello() {
    char hello[512];
    hello_line(hello);
    hello_at = now_ms();
    heard = 0;
    forward(hello);
}

// One write to the channel; returns the bytes taken, 0 when the socket would
// block, -1 when the write failed (a departed app shows as EPIPE, SIGPIPE
// being ignored). The channel is left for the caller to drop.
static ssize_t write_app(iovec *iov, int count) {
    ssize_t n;
    do {
        n = writev(chan, iov, count);
    } while (n < 0 && errno == EINTR);
    if (n > 0) to_app_since = now_ms();  // any progress restarts the stall clock
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
}

// Queues what the socket did not take of a line: its bytes past the first
// `taken`, and its newline.
static void keep_rest(const char *line, size_t n, size_t taken) {
    buf_reserve(&to_app, n + 1 - taken);
    if (taken < n) buf_add(&to_app, line + taken, n - taken);
    buf_add(&to_app, "\n", 1);
}

void forward_n(const char *line, size_t n) {
    if (chan < 0) return;
    if (to_app.len + n + 1 > QUEUE_LIMIT) {
        note("the app takes nothing; %zu bytes wait for it", to_app.len + n + 1);
        drop_channel();
        return;
    }
    if (to_app.len == 0) to_app_since = now_ms();
    // Offer the queue and the line in one write, straight from where the
    // line lies, and keep only what the socket does not take.
    iovec iov[3] = {{to_app.data, to_app.len}, {const_cast<char *>(line), n}, {const_cast<char *>("\n"), 1}};
    ssize_t w = write_app(iov, 3);
    if (w < 0) {
        drop_channel();
        return;
    }
    size_t from_queue = static_cast<size_t>(w) < to_app.len ? static_cast<size_t>(w) : to_app.len;
    buf_drop(&to_app, from_queue);
    size_t taken = static_cast<size_t>(w) - from_queue;  // bytes of the line and its newline
    if (taken < n + 1) keep_rest(line, n, taken);
}

void queue_n(const char *line, size_t n) {
    if (chan < 0) return;
    if (to_app.len == 0) to_app_since = now_ms();
    keep_rest(line, n, 0);
}

void forward_replayed_initialize(const char *line, size_t n) {
    repeating = 1;
    forward_n(line, n);
}

void forward(const char *line) { forward_n(line, strlen(line)); }

int write_queue(size_t *taken) {
    *taken = 0;
    while (chan >= 0 && to_app.len > 0) {
        iovec iov{to_app.data, to_app.len};
        ssize_t w = write_app(&iov, 1);
        if (w < 0) return -1;
        if (w == 0) break;
        buf_drop(&to_app, static_cast<size_t>(w));
        *taken += static_cast<size_t>(w);
    }
    return 0;
}

void flush_app() {
    size_t taken;
    if (write_queue(&taken) < 0) drop_channel();
}

void lost_channel() {
    if (chan >= 0) close(chan);
    chan = -1;
    buf_drop(&from_app, from_app.len);
    buf_drop(&to_app, to_app.len);
    repeating = 0;
    settle_calls_on_loss();
    note("the app's channel closed; %d call(s) kept to send again", npending);
}

void drop_channel() {
    // An app that closes a new channel at once, without a word, again and
    // again, is not restarting: it turns this relay away.
    if (chan >= 0) refusals = !heard && now_ms() - hello_at < REFUSAL_MS ? refusals + 1 : 0;
    lost_channel();
    if (lost_at == 0) lost_at = now_ms();
    next_try = add_ms(now_ms(), retry_ms);
}

// Whether the text "method", quotes included, occurs in [p, end). A short
// line is mostly keys and small values, full of quotes: a Horspool search
// looks at the byte under the needle's last position and skips ahead by up to
// the needle's length, where a search for the first byte would stop at every
// quote. A long line is mostly the text of a string, with few quotes: there
// the library's search for the quote runs faster.
static bool has_method_key(const char *p, const char *end) {
    static constexpr char needle[] = R"("method")";
    constexpr size_t n = sizeof needle - 1;
    if (end - p >= 256) return std::string_view(p, static_cast<size_t>(end - p)).find(needle) != std::string_view::npos;
    struct skips {
        unsigned char of[256];
        constexpr skips() : of() {
            for (auto &s : of) s = n;
            for (size_t i = 0; i + 1 < n; i++)
                of[static_cast<unsigned char>(needle[i])] = static_cast<unsigned char>(n - 1 - i);
        }
    };
    static constexpr skips skip;
    size_t len = static_cast<size_t>(end - p);
    for (size_t last = n - 1; last < len; last += skip.of[static_cast<unsigned char>(p[last])])
        if (p[last] == '"' && memcmp(p + last + 1 - n, needle, n) == 0) return true;
    return false;
}

void classify_app_line(const char *line, const char *end, app_line_info *info) {
    json_range id{}, method{};
    // Keys are compared as written, so a line without the text "method" has
    // no method member to find: the walk may stop at the id, as member()
    // does, instead of going through the whole result.
    if (!has_method_key(line, end))
        member(line, end, "id", &id.start, &id.end);
    else
        id_and_method(line, end, &id, &method);
    *info = app_line_info{};
    if (id.start && !method.start) *info = app_line_info{id.start, id.end};
}

void from_channel(const char *line) {
    size_t n = strlen(line);
    if (blank(line, n)) return;
    lost_at = 0;  // the app has shown it is there
    heard = 1;
    refusals = 0;
    app_line_info info;
    classify_app_line(line, line + n, &info);
    if (info.id) {
        if (repeating && is_string(info.id, info.id_end, RELAY_INIT_ID)) {
            // The answer to the relay's own replayed initialize: the client
            // holds the answer to its own from the first connection.
            repeating = 0;
            saw_replayed_answer(line, n);
            return;
        }
        int kind = pending_settle(info.id, info.id_end);
        if (kind == CALL_INITIALIZE) saw_initialize_answer(line, n);
        if (kind == CALL_TOOLS_LIST || kind == CALL_TOOLS_LIST_MORE) schemas_learn(line, n, kind == CALL_TOOLS_LIST);
    }
    out_pass_n(line, n);
}

void app_owes_from(int64_t at) { lost_at = at; }

int64_t stall_deadline() { return chan >= 0 && to_app.len > 0 ? add_ms(to_app_since, write_ms) : 0; }

int64_t give_up_deadline() {
    if (lost_at == 0 || (chan >= 0 && npending == 0 && !repeating)) return 0;  // the app owes nothing
    return add_ms(lost_at, give_up_ms);
}

void app_clocks_shift(int64_t ms) {
    if (ms <= 0) return;
    to_app_since += ms;  // meaningless while to_app is empty: stamped afresh when it fills
    if (lost_at != 0) lost_at += ms;
}

void app_clocks_jumped(int64_t ms) {
    if (ms <= 0) return;
    note("the clock moved %lld ms past the wait (stopped or asleep); the app's clocks leave that out",
         static_cast<long long>(ms));
    app_clocks_shift(ms);
    if (chan < 0) next_try = now_ms();
}
