// The client side of every scenario: it starts the path, drives the load and
// checks every answer it gets (its id, its size, its order).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bench.h"

// Sizes of the small calls of the latency and idle runs.
static constexpr size_t SMALL_CALL = 160;

// Ends a run that takes longer than the time limit, whatever the client is
// blocked in: the path is killed (or its socket shut down), which wakes it.
struct watchdog {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool fired = false;
};

struct run_ctx {
    peer_state peer;
    path_conn conn;
    watchdog dog;
};

static void watch(run_ctx *x, int64_t timeout_ns) {
    x->dog.thread = std::thread([x, timeout_ns] {
        std::unique_lock<std::mutex> g(x->dog.mu);
        if (x->dog.cv.wait_for(g, std::chrono::nanoseconds(timeout_ns), [x] { return x->dog.stop; })) return;
        x->dog.fired = true;
        path_kill(&x->conn);
    });
}

static void unwatch(run_ctx *x) {
    if (!x->dog.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(x->dog.mu);
        x->dog.stop = true;
    }
    x->dog.cv.notify_all();
    x->dog.thread.join();
}

static std::string fmt(const char *format, long a, long b = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// Starts the peer and the path and waits until the path has reached the
// peer. Returns false with res->error set.
static bool open_run(bench_setup *s, int kind, peer_config cfg, run_ctx *x, round_result *res) {
    cfg.skip_hello = kind == PATH_RELAY;
    if (peer_start(&x->peer, s->sock, cfg) != 0) {
        res->error = "cannot listen on " + s->sock;
        return false;
    }
    std::string why;
    if (path_open(s, kind, &x->conn, &why) != 0) {
        res->error = why;
        return false;
    }
    // Wait for the connection, but not for a child that has ended already.
    int64_t give_up = now_ns() + std::min<int64_t>(s->timeout_ns, 30LL * 1000000000);
    std::unique_lock<std::mutex> g(x->peer.mu);
    while (!x->peer.connected && !x->peer.finished && now_ns() < give_up && path_alive(&x->conn))
        x->peer.cv.wait_for(g, std::chrono::milliseconds(50));
    if (!x->peer.connected) {
        res->error = "the path never reached the app peer";
        return false;
    }
    g.unlock();
    watch(x, s->timeout_ns);
    return true;
}

// A peer still waiting for its connection gets one that ends at once, so that
// its thread can be joined without waiting out its time limit.
static void release_peer(bench_setup *s, run_ctx *x) {
    bool waiting;
    {
        std::lock_guard<std::mutex> g(x->peer.mu);
        waiting = !x->peer.connected && !x->peer.finished;
    }
    if (!waiting) return;
    path_conn dummy;
    std::string why;
    if (path_open(s, PATH_DIRECT, &dummy, &why) == 0) close(dummy.wfd);
}

// Ends the run: samples the child, closes the path, waits for the peer, and
// turns anything unexpected into an error.
static void end_run(bench_setup *s, run_ctx *x, round_result *res) {
    unwatch(x);
    if (x->dog.fired) res->error = "the run took longer than the time limit";
    path_sample(&x->conn, &res->proc);
    int kind = x->conn.kind;
    path_close(s, &x->conn, &res->proc);
    release_peer(s, x);
    peer_join(&x->peer);
    if (x->peer.failed && res->error.empty()) res->error = "app peer: " + x->peer.error;
    if (kind != PATH_DIRECT) {
        // The relay says "connected to ..." once (and that the fallback server,
        // left out on purpose, cannot be run); any other diagnostic of its
        // own (or any of socat's) means the run did not go as planned: a lost
        // channel, an overfull queue. A profiler's lines are no concern.
        std::string other;
        size_t at = 0;
        const std::string &n = res->proc.notes;
        while (at < n.size()) {
            size_t e = n.find('\n', at);
            if (e == std::string::npos) e = n.size();
            std::string line = n.substr(at, e - at);
            bool own =
                kind == PATH_RELAY ? line.rfind("quillmont-relay: ", 0) == 0 : line.find("socat[") != std::string::npos;
            bool expected = line.rfind("quillmont-relay: connected to ", 0) == 0 ||
                            line.rfind("quillmont-relay: the fallback server ", 0) == 0;
            if (own && !expected) other += line + "; ";
            at = e + 1;
        }
        if (!other.empty() && res->error.empty()) res->error = "diagnostics: " + other;
        if (res->proc.status != 0 && res->error.empty())
            res->error = std::string(path_name(kind)) + " ended with status " + std::to_string(res->proc.status);
    }
    res->ok = res->error.empty();
}

// Starts a run; when that fails, the run is ended too and res says why.
static bool start_run(bench_setup *s, int kind, const peer_config &cfg, run_ctx *x, round_result *res) {
    if (open_run(s, kind, cfg, x, res)) return true;
    end_run(s, x, res);
    return false;
}

static bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Blocking: reads until one whole line has arrived; returns its id, or -1.
static long read_one_line(int fd, line_reader *r, std::vector<char> *rbuf, uint64_t *len_out) {
    long id = -2;
    for (;;) {
        ssize_t n = read(fd, rbuf->data(), rbuf->size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        int lines = 0;
        reader_feed(r, rbuf->data(), static_cast<size_t>(n), [&](const char *head, size_t hl, uint64_t len) {
            id = id_in_head(head, hl);
            *len_out = len;
            lines++;
        });
        // One call in flight: the answer is the only line, and it ends the read.
        if (lines > 1) return -1;
        if (lines == 1) return id;
    }
}

static double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

round_result run_latency(bench_setup *s, int kind, long count) {
    round_result res;
    run_ctx x;
    peer_config cfg;
    cfg.answer_size = SMALL_CALL;
    if (!start_run(s, kind, cfg, &x, &res)) return res;
    line_template req = make_request(SMALL_CALL);
    std::vector<char> rbuf(65536);
    line_reader r;
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    const long warm = 200;
    path_mark_start(&x.conn);
    for (long i = 0; i < warm + count; i++) {
        long id = id_of_seq(i);
        stamp_id(req.text.data(), req.id_at, id);
        int64_t t0 = now_ns();
        if (!write_all(x.conn.wfd, req.text.data(), req.text.size())) {
            res.error = "write failed";
            break;
        }
        uint64_t len = 0;
        long got = read_one_line(x.conn.rfd, &r, &rbuf, &len);
        int64_t t1 = now_ns();
        if (got != id || len != SMALL_CALL - 1) {
            res.error = fmt("call %ld: wrong or missing answer (id %ld)", id, got);
            break;
        }
        if (i >= warm) us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
    end_run(s, &x, &res);
    if (res.ok) {
        res.value = percentile(us, 0.5);
        res.value2 = percentile(us, 0.99);
        res.mb = static_cast<double>(2 * (warm + count) * SMALL_CALL) / 1e6;
        res.in_flight_max = 1;
    }
    return res;
}

round_result run_pipelined(bench_setup *s, int kind, size_t size, long count, long window) {
    round_result res;
    run_ctx x;
    peer_config cfg;
    cfg.answer_size = size;
    if (!start_run(s, kind, cfg, &x, &res)) return res;
    line_template req = make_request(size);
    int wfd = x.conn.wfd, rfd = x.conn.rfd;
    set_nonblocking(wfd, true);
    set_nonblocking(rfd, true);
    // Requests are stamped into this block in batches, so that small lines
    // leave in large writes, as from a busy client.
    const size_t batch = std::max<size_t>(256 * 1024, size);
    std::vector<char> out(batch + size);
    size_t out_off = 0, out_len = 0;
    std::vector<char> rbuf(256 * 1024);
    line_reader r;
    long sent = 0, done = 0;
    uint64_t written = 0;
    path_mark_start(&x.conn);
    int64_t t0 = now_ns();
    int64_t give_up = t0 + s->timeout_ns;
    while (done < count && res.error.empty()) {
        if (out_off == out_len) {
            out_off = out_len = 0;
            while (sent < count && sent - done < window && out_len + size <= out.size() &&
                   (out_len == 0 || out_len < batch)) {
                memcpy(out.data() + out_len, req.text.data(), size);
                stamp_id(out.data() + out_len, req.id_at, id_of_seq(sent));
                out_len += size;
                sent++;
            }
        }
        bool want_out = out_len > out_off;
        pollfd pf[2];
        int nfds;
        if (wfd == rfd) {
            pf[0] = {rfd, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0};
            nfds = 1;
        } else {
            pf[0] = {rfd, POLLIN, 0};
            pf[1] = {wfd, POLLOUT, 0};
            nfds = want_out ? 2 : 1;
        }
        int64_t left_ms = (give_up - now_ns()) / 1000000;
        if (left_ms <= 0) {
            res.error = fmt("timed out with %ld of %ld calls answered", done, count);
            break;
        }
        int ready = poll(pf, static_cast<nfds_t>(nfds), static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        short wev = wfd == rfd ? pf[0].revents : (nfds == 2 ? pf[1].revents : 0);
        if (want_out && (wev & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(wfd, out.data() + out_off, out_len - out_off);
            if (w > 0) {
                out_off += static_cast<size_t>(w);
                written += static_cast<uint64_t>(w);
                // Calls wholly written and not answered: the most the path can hold.
                res.in_flight_max = std::max(res.in_flight_max, static_cast<long>(written / size) - done);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR)
                res.error = "write failed";
        }
        if (pf[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = read(rfd, rbuf.data(), rbuf.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                res.error = fmt("the path closed after %ld of %ld answers", done, count);
                break;
            }
            if (n > 0) {
                reader_feed(&r, rbuf.data(), static_cast<size_t>(n), [&](const char *head, size_t hl, uint64_t len) {
                    long id = id_in_head(head, hl);
                    if (res.error.empty() && (id != id_of_seq(done) || len != size - 1))
                        res.error = fmt("answer %ld has the wrong id or size (id %ld)", done, id);
                    done++;
                });
            }
        }
    }
    int64_t t1 = now_ns();
    end_run(s, &x, &res);
    if (res.ok) {
        double secs = static_cast<double>(t1 - t0) / 1e9;
        res.mb = static_cast<double>(2 * static_cast<uint64_t>(count) * size) / 1e6;
        res.mb_per_s = res.mb / secs;
        res.value = res.mb_per_s;
        res.value2 = static_cast<double>(count) / secs;
    }
    return res;
}

round_result run_push(bench_setup *s, int kind, size_t size, long count) {
    round_result res;
    run_ctx x;
    peer_config cfg;
    cfg.answer_size = SMALL_CALL;
    cfg.push_count = count;
    cfg.push_size = size;
    if (!start_run(s, kind, cfg, &x, &res)) return res;
    line_template req = make_request(SMALL_CALL);
    const long trigger = id_of_seq(0);
    stamp_id(req.text.data(), req.id_at, trigger);
    std::vector<char> rbuf(256 * 1024);
    line_reader r;
    long notes = 0;
    bool answered = false;
    path_mark_start(&x.conn);
    int64_t t0 = now_ns();
    if (!write_all(x.conn.wfd, req.text.data(), req.text.size())) res.error = "write failed";
    set_nonblocking(x.conn.rfd, true);
    int64_t give_up = t0 + s->timeout_ns;
    while (!answered && res.error.empty()) {
        pollfd pf{x.conn.rfd, POLLIN, 0};
        int64_t left_ms = (give_up - now_ns()) / 1000000;
        if (left_ms <= 0) {
            res.error = fmt("timed out after %ld of %ld notifications", notes, count);
            break;
        }
        if (poll(&pf, 1, static_cast<int>(left_ms)) <= 0) continue;
        ssize_t n = read(x.conn.rfd, rbuf.data(), rbuf.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            res.error = fmt("the path closed after %ld of %ld notifications", notes, count);
            break;
        }
        if (n <= 0) continue;
        reader_feed(&r, rbuf.data(), static_cast<size_t>(n), [&](const char *head, size_t hl, uint64_t len) {
            long id = id_in_head(head, hl);
            if (id < 0) {
                if (len != size - 1 && res.error.empty()) res.error = "a notification of the wrong size";
                notes++;
                return;
            }
            if ((id != trigger || notes != count) && res.error.empty())
                res.error = fmt("answer %ld came after %ld notifications", id, notes);
            answered = true;
        });
    }
    int64_t t1 = now_ns();
    end_run(s, &x, &res);
    if (res.ok) {
        double secs = static_cast<double>(t1 - t0) / 1e9;
        res.mb = static_cast<double>(static_cast<uint64_t>(count) * size) / 1e6;
        res.mb_per_s = res.mb / secs;
        res.value = res.mb_per_s;
        res.value2 = static_cast<double>(count) / secs;
        res.in_flight_max = 1;
    }
    return res;
}

round_result run_burst(bench_setup *s, int kind, long count) {
    round_result res;
    run_ctx x;
    peer_config cfg;
    cfg.count_target = count;
    if (!start_run(s, kind, cfg, &x, &res)) return res;
    std::string one = tiny_line();
    std::string all;
    all.reserve(one.size() * static_cast<size_t>(count));
    for (long i = 0; i < count; i++) all += one;
    // Notifications get no answer, so nothing comes back while the burst
    // is written.
    path_mark_start(&x.conn);
    int64_t t0 = now_ns();
    ssize_t w = write(x.conn.wfd, all.data(), all.size());  // one write, the whole burst
    if (w < 0 || static_cast<size_t>(w) != all.size()) {
        if (w < 0 || !write_all(x.conn.wfd, all.data() + w, all.size() - static_cast<size_t>(w)))
            res.error = "write failed";
    }
    int64_t t1 = res.error.empty() ? peer_wait_count(&x.peer, s->timeout_ns) : -1;
    if (t1 < 0 && res.error.empty()) res.error = "the app never had all the lines";
    end_run(s, &x, &res);
    if (res.ok) {
        double secs = static_cast<double>(t1 - t0) / 1e9;
        res.value = secs * 1000.0;
        res.value2 = static_cast<double>(count) / secs;
        res.mb = static_cast<double>(all.size()) / 1e6;
        res.mb_per_s = res.mb / secs;
    }
    return res;
}

round_result run_idle(bench_setup *s, int kind) {
    round_result res;
    run_ctx x;
    peer_config cfg;
    cfg.answer_size = SMALL_CALL;
    if (!start_run(s, kind, cfg, &x, &res)) return res;
    line_template req = make_request(SMALL_CALL);
    stamp_id(req.text.data(), req.id_at, id_of_seq(0));
    std::vector<char> rbuf(65536);
    line_reader r;
    uint64_t len = 0;
    if (!write_all(x.conn.wfd, req.text.data(), req.text.size()) ||
        read_one_line(x.conn.rfd, &r, &rbuf, &len) != id_of_seq(0))
        res.error = "the call went unanswered";
    usleep(300 * 1000);
    end_run(s, &x, &res);
    if (res.ok) res.value = static_cast<double>(res.proc.rss_kb);
    return res;
}
