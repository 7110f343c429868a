// The relay benchmark: one client load generator and one app peer, with the
// relay, socat or nothing at all between them.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- clock ----------------------------------------------------------------

int64_t now_ns();

// ---- lines ----------------------------------------------------------------

// Every id the bench uses has six digits, so that a line template of a given
// size can be stamped with any id in place.
constexpr int ID_DIGITS = 6;
inline long id_of_seq(long seq) { return 100000 + seq % 900000; }

// A line of exactly `size` bytes, its newline included, with room for an id
// at `id_at` (-1 when the line carries none).
struct line_template {
    std::string text;
    long id_at = -1;
};

// A tools/call request of the execute tool (operation host_status) padded to size.
line_template make_request(size_t size);
// An answer carrying a text result, padded to size.
line_template make_answer(size_t size);
// A notifications/message notification, padded to size.
line_template make_notification(size_t size);
// A tiny client notification without an id (roots/list_changed).
std::string tiny_line();
// The smallest line size that each maker can produce.
size_t smallest_line();

inline void stamp_id(char *line, long id_at, long id) {
    for (int i = ID_DIGITS - 1; i >= 0; i--) {
        line[id_at + i] = static_cast<char>('0' + id % 10);
        id /= 10;
    }
}

// Cuts a byte stream into lines without holding a whole line: it keeps the
// first HEAD bytes of each line (enough to find its id) and its length.
struct line_reader {
    static constexpr size_t HEAD = 96;
    char head[HEAD];
    size_t head_len = 0;
    uint64_t len = 0;  // bytes of the current line so far, newline excluded
};

template <class F> void reader_feed(line_reader *r, const char *p, size_t n, F &&on_line) {
    const char *end = p + n;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl ? nl : end;
        size_t take = static_cast<size_t>(stop - p);
        if (r->head_len < line_reader::HEAD) {
            size_t c = take < line_reader::HEAD - r->head_len ? take : line_reader::HEAD - r->head_len;
            memcpy(r->head + r->head_len, p, c);
            r->head_len += c;
        }
        r->len += take;
        if (!nl) return;
        on_line(r->head, r->head_len, r->len);
        r->head_len = 0;
        r->len = 0;
        p = nl + 1;
    }
}

// The integer id of a line from its head, or -1 when the head has no "id".
long id_in_head(const char *head, size_t n);

// ---- the app peer ---------------------------------------------------------

struct peer_config {
    bool skip_hello = false;  // the path sends a hello line first (the relay does)
    size_t answer_size = 64;  // bytes of each answer line
    // When push_count > 0, a request makes the peer push that many
    // notifications of push_size bytes as fast as it can before answering it.
    long push_count = 0;
    size_t push_size = 64;
    // Lines without an id to wait for; the time the last one arrives is kept.
    long count_target = 0;
};

struct peer_state {
    peer_config cfg;
    int listen_fd = -1;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    // Written by the peer thread under mu.
    bool connected = false;
    bool finished = false;
    bool failed = false;
    std::string error;
    long requests = 0;
    long counted = 0;
    int64_t counted_at = 0;  // now_ns when count_target was reached
    std::string hello;       // the hello line, when one was skipped
};

// Listens on sock (replacing any old socket file) and serves one connection
// on a thread of its own until the other side ends it. Returns 0 or -1.
int peer_start(peer_state *p, const std::string &sock, const peer_config &cfg);
// Waits for the count target; returns the time it was reached, or -1 on timeout.
int64_t peer_wait_count(peer_state *p, int64_t timeout_ns);
// Waits for the peer's thread to end (after the path was closed).
void peer_join(peer_state *p);

// ---- the path under test --------------------------------------------------

enum path_kind { PATH_RELAY, PATH_SOCAT, PATH_DIRECT, PATH_COUNT };
const char *path_name(int kind);

struct bench_setup {
    std::string dir;  // temporary data directory: console.key and mcp.sock
    std::string sock;
    std::string relay;              // the relay binary
    std::string socat;              // the socat binary
    std::vector<std::string> wrap;  // command prefix for the relay (profilers)
    int64_t timeout_ns = 60LL * 1000000000;
    int runs = 0;  // counts child processes, to name their stderr files
};

// Figures about the child process (relay or socat) of one run.
struct proc_figures {
    long hwm_kb = -1;          // VmHWM just before it was told to end
    long rss_kb = -1;          // VmRSS at the same moment
    long anon_kb = -1;         // RssAnon at the same moment
    long file_kb = -1;         // RssFile at the same moment
    int64_t cpu_ns = -1;       // CPU time between mark_start and the end of the workload
    double rusage_cpu_s = -1;  // utime + stime of its whole life (wait4)
    int status = -1;           // exit status, -1 when it did not exit by itself
    std::string notes;         // what it wrote to standard error
};

struct path_conn {
    int kind = PATH_DIRECT;
    pid_t pid = -1;  // the child; -1 for a direct connection
    int wfd = -1;    // where the client writes (child's stdin, or the socket)
    int rfd = -1;    // where the client reads (child's stdout, or the socket)
    std::string err_path;
    int64_t cpu_start_ns = 0;
};

// Starts the path (the peer must already listen). Returns 0 or -1.
int path_open(bench_setup *s, int kind, path_conn *c, std::string *why);
// 0 once the child has ended (a direct connection is always alive).
int path_alive(const path_conn *c);
// Marks the start of the measured workload (for CPU time).
void path_mark_start(path_conn *c);
// Reads the child's memory and CPU now (before ending it).
void path_sample(path_conn *c, proc_figures *f);
// Kills the child and everything in its process group (a direct connection
// is shut down instead); whatever the client is blocked in then returns.
void path_kill(path_conn *c);
// Ends the path: closes the client's side, drains, reaps the child.
void path_close(bench_setup *s, path_conn *c, proc_figures *f);
void set_nonblocking(int fd, bool on);

// ---- workloads (the client side) ------------------------------------------

struct round_result {
    bool ok = false;
    std::string error;
    double value = 0;   // the scenario's main figure
    double value2 = 0;  // a second figure (p99, lines/s)
    double mb = 0;      // megabytes (10^6) carried, both directions
    double mb_per_s = 0;
    long in_flight_max = 0;  // most calls in flight at once
    proc_figures proc;
};

// Round-trip latency: `count` calls one after another; value = median us, value2 = p99 us.
round_result run_latency(bench_setup *s, int kind, long count);
// Pipelined calls of `size` bytes each way with at most `window` in flight.
// value = MB/s (both directions), value2 = calls/s.
round_result run_pipelined(bench_setup *s, int kind, size_t size, long count, long window);
// The app pushes `count` notifications of `size` bytes. value = MB/s.
round_result run_push(bench_setup *s, int kind, size_t size, long count);
// `count` tiny lines written in one write. value = ms until the app had them all.
round_result run_burst(bench_setup *s, int kind, long count);
// An idle path after one call: RSS figures only.
round_result run_idle(bench_setup *s, int kind);
