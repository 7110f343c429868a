// The app peer: listens on the socket, skips the hello when the path sends
// one, answers every request with a line carrying the same id, pushes
// notifications on request, and counts the lines that carry no id.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "bench.h"
#include "platform.h"

static const char HELLO_START[] = "{\"hello\":\"quillmont-mcp/1\",\"key\":\"";

// Output is generated into this block in batches of about FILL bytes, so a
// fast app writes large chunks, as a real one under load would.
static constexpr size_t FILL = 256 * 1024;

struct peer_out {
    std::vector<char> data;
    size_t off = 0;
    size_t len = 0;
};

static void out_append(peer_out *o, const char *bytes, size_t n) {
    if (o->len + n > o->data.size()) o->data.resize(o->len + n);
    memcpy(o->data.data() + o->len, bytes, n);
    o->len += n;
}

static void fail(peer_state *p, const std::string &why) {
    std::lock_guard<std::mutex> g(p->mu);
    if (!p->failed) p->error = why;
    p->failed = true;
}

static void serve(peer_state *p) {
    const peer_config &cfg = p->cfg;
    pollfd lp{p->listen_fd, POLLIN, 0};
    if (poll(&lp, 1, 30000) != 1) {
        fail(p, "nobody connected to the app socket");
        close(p->listen_fd);
        p->listen_fd = -1;
        std::lock_guard<std::mutex> g(p->mu);
        p->finished = true;
        p->cv.notify_all();
        return;
    }
    int fd = accept_with(p->listen_fd, FD_CLOSE_ON_EXEC);
    close(p->listen_fd);
    p->listen_fd = -1;
    {
        std::lock_guard<std::mutex> g(p->mu);
        p->connected = fd >= 0;
        if (fd < 0) {
            p->failed = true;
            p->error = "accept failed";
            p->finished = true;
        }
        p->cv.notify_all();
    }
    if (fd < 0) return;
    set_nonblocking(fd, true);

    line_template answer = make_answer(cfg.answer_size);
    line_template note = make_notification(cfg.push_size);
    std::deque<long> owed;  // ids of requests not yet answered, in arrival order
    long push_left = -1;    // notifications still to push before owed.front()'s answer; -1: not started
    bool hello_left = cfg.skip_hello;
    long requests = 0, counted = 0;
    line_reader r;
    peer_out out;
    out.data.resize(FILL + answer.text.size() + note.text.size());
    std::vector<char> rbuf(256 * 1024);
    bool eof = false;

    auto on_line = [&](const char *head, size_t head_len, uint64_t len) {
        if (hello_left) {
            hello_left = false;
            std::lock_guard<std::mutex> g(p->mu);
            p->hello.assign(head, head_len);
            if (head_len < sizeof HELLO_START - 1 || memcmp(head, HELLO_START, sizeof HELLO_START - 1) != 0) {
                p->failed = true;
                p->error = "the first line is not the hello";
            }
            return;
        }
        if (len == 0) return;
        long id = id_in_head(head, head_len);
        if (id >= 0) {
            owed.push_back(id);
            requests++;
            return;
        }
        counted++;
        if (cfg.count_target > 0 && counted == cfg.count_target) {
            int64_t t = now_ns();
            std::lock_guard<std::mutex> g(p->mu);
            p->counted = counted;
            p->counted_at = t;
            p->cv.notify_all();
        }
    };

    // Turns owed answers (and pushes) into bytes until about FILL are ready.
    auto fill = [&]() {
        if (out.off == out.len) out.off = out.len = 0;
        while (!owed.empty() && out.len < FILL) {
            if (cfg.push_count > 0) {
                if (push_left < 0) push_left = cfg.push_count;
                while (push_left > 0 && out.len < FILL) {
                    out_append(&out, note.text.data(), note.text.size());
                    push_left--;
                }
                if (push_left > 0) break;
                push_left = -1;
            }
            size_t at = out.len;
            out_append(&out, answer.text.data(), answer.text.size());
            stamp_id(out.data.data() + at, answer.id_at, owed.front());
            owed.pop_front();
        }
    };

    for (;;) {
        fill();
        bool have_out = out.len > out.off;
        if (eof && !have_out) break;
        pollfd pf{fd, static_cast<short>((eof ? 0 : POLLIN) | (have_out ? POLLOUT : 0)), 0};
        int ready = poll(&pf, 1, 60000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            fail(p, "the app peer waited a minute for its client");
            break;
        }
        if (!eof && (pf.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(fd, rbuf.data(), rbuf.size());
            if (n > 0) {
                reader_feed(&r, rbuf.data(), static_cast<size_t>(n), on_line);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                eof = true;
                break;  // the client is gone: what is left to say goes nowhere
            }
            fill();
        }
        // Write straight after reading: the socket is nearly always ready, and
        // a poll in between would only add a system call per answer.
        while (out.len > out.off) {
            ssize_t n = write(fd, out.data.data() + out.off, out.len - out.off);
            if (n > 0) {
                out.off += static_cast<size_t>(n);
                if (out.off == out.len) fill();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            eof = true;  // the other side has gone
            out.off = out.len = 0;
            owed.clear();
            break;
        }
    }
    close(fd);
    std::lock_guard<std::mutex> g(p->mu);
    p->requests = requests;
    p->counted = counted;
    p->finished = true;
    p->cv.notify_all();
}

int peer_start(peer_state *p, const std::string &sock, const peer_config &cfg) {
    p->cfg = cfg;
    unlink(sock.c_str());
    int fd = socket_with(AF_UNIX, SOCK_STREAM, FD_CLOSE_ON_EXEC);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    p->listen_fd = fd;
    p->thread = std::thread(serve, p);
    return 0;
}

int64_t peer_wait_count(peer_state *p, int64_t timeout_ns) {
    std::unique_lock<std::mutex> g(p->mu);
    p->cv.wait_for(g, std::chrono::nanoseconds(timeout_ns), [p] { return p->counted_at != 0 || p->finished; });
    return p->counted_at != 0 ? p->counted_at : -1;
}

void peer_join(peer_state *p) {
    if (p->thread.joinable()) p->thread.join();
}
