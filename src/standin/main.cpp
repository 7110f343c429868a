// quillmont-standin: plays the Quillmont app for the relay. It owns a data
// directory, writes the console key there, listens on its mcp.sock and serves
// any number of relay connections from one poll loop.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "mcp.h"
#include "platform.h"
#include "socket_path.h"
#include "state.h"
#include "version.h"

// A line longer than this without its newline closes its connection.
constexpr size_t LINE_LIMIT = size_t{4} << 20;
// While more than this waits to be written to a peer, its input is not read:
// a peer that sends and never reads cannot make the queue grow without end.
constexpr size_t OUT_PAUSE = size_t{1} << 20;
constexpr size_t READ_CHUNK = 65536;

struct connection {
    int fd = -1;         // -1 once closed; the entry is then swept out
    long n = 0;          // number given at accept, 1 for the first connection
    bool hello = false;  // the hello has been accepted
    bool eof = false;    // the peer has sent its last byte
    std::string in;      // bytes read and not yet cut into lines
    std::string out;     // answers not yet written
};

// An answer held back by --slow until `due`.
struct held_answer {
    long long due = 0;
    long conn = 0;  // the connection's number; gone connections drop their answers
    std::string line;
};

struct options {
    std::string data_dir;
    std::map<std::string, long> slow;  // operation or method -> milliseconds
    std::string call_log;
    std::string key;  // empty: make a fresh one
    bool quiet = false;
    bool fresh = false;
};

static options opt;
static std::string sock_path;   // data_dir + "/mcp.sock"
static std::string state_path;  // data_dir + "/state.json"
static std::string key;         // the console key that hellos must carry
static app_state state;
static int listener = -1;                      // the listening socket; -1 before it exists
static dev_t sock_dev;                         // identity of the socket file made by this process,
static ino_t sock_ino;                         // so that only that one is removed at the end
static int call_log = -1;                      // O_APPEND descriptor of --call-log, -1 without it
static int wake[2] = {-1, -1};                 // self-pipe: the signal handler writes, the loop reads
static volatile sig_atomic_t stop_signal = 0;  // the signal that asked us to end, 0 for none
static std::vector<connection> conns;
static std::vector<held_answer> held;
static long conn_count = 0;                // connections accepted so far
static long long listen_paused_until = 0;  // after running out of descriptors, 0 for none

static void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The only writer of diagnostics: one line, one write.
static void note(const char *fmt, ...) {
    char text[2048];
    int head = snprintf(text, sizeof text, "quillmont-standin: ");
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + head, sizeof text - head - 1, fmt, ap);
    va_end(ap);
    size_t len = head + (n < 0 ? 0 : std::min<size_t>(n, sizeof text - head - 2));
    text[len++] = '\n';
    ssize_t w = write(2, text, len);
    (void)w;
}

static long long now_ms() { return static_cast<long long>(uptime_ms()); }

static void usage_exit(int status = 2) {
    if (status == 0)
        fputs("quillmont-standin " QUILLMONT_VERSION
              ": plays the Quillmont app for quillmont-relay, for trying and testing it\n\n",
              stdout);
    fprintf(status ? stderr : stdout,
            "usage: quillmont-standin --data-dir DIR [--slow OP=MS]... [--call-log FILE] [--key HEX]\n"
            "                         [--fresh] [--quiet] [--list-changed]\n"
            "       quillmont-standin --help | -h | --version\n"
            "  --data-dir DIR   the app's data directory: console.key, mcp.sock and state.json live there\n"
            "  --slow OP=MS     answer calls of the operation (or method) OP only after MS milliseconds\n"
            "  --call-log FILE  append one JSON line per executed call of the tool execute\n"
            "  --key HEX        use this console key (lower-case hex) instead of a fresh random one\n"
            "  --fresh          ignore a state.json left by an earlier run\n"
            "  --quiet          no notes about connections coming and going\n"
            "  --list-changed   declare tools.listChanged in the initialize answer\n");
    if (status == 0)
        fputs("\nStarted by hand, not by a host; it runs until it is stopped (Ctrl-C, or kill). Point a\n"
              "relay at it with QUILLMONT_RELAY_DATA=DIR. See man quillmont-standin.\n",
              stdout);
    exit(status);
}

static bool lower_hex(const std::string &s) {
    if (s.empty() || s.size() > 255) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

static void parse_options(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--data-dir" && has_value) {
            opt.data_dir = argv[++i];
        } else if (a == "--slow" && has_value) {
            std::string v = argv[++i];
            size_t eq = v.rfind('=');
            char *end = nullptr;
            long ms = eq == std::string::npos ? -1 : strtol(v.c_str() + eq + 1, &end, 10);
            if (eq == 0 || ms < 0 || ms > 3600000 || !end || *end || end == v.c_str() + eq + 1) {
                fprintf(stderr, "quillmont-standin: --slow wants OP=MS with MS from 0 to 3600000, not %s\n", v.c_str());
                exit(2);
            }
            opt.slow[v.substr(0, eq)] = ms;
        } else if (a == "--call-log" && has_value) {
            opt.call_log = argv[++i];
        } else if (a == "--key" && has_value) {
            opt.key = argv[++i];
            if (!lower_hex(opt.key)) {
                fprintf(stderr, "quillmont-standin: --key wants 1 to 255 lower-case hexadecimal digits\n");
                exit(2);
            }
        } else if (a == "--fresh") {
            opt.fresh = true;
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--list-changed") {
            tools_list_changed = true;
        } else if (a == "--help" || a == "-h") {
            usage_exit(0);
        } else if (a == "--version") {
            fputs("quillmont-standin " QUILLMONT_VERSION "\n", stdout);
            exit(0);
        } else {
            usage_exit();
        }
    }
    if (opt.data_dir.empty()) usage_exit();
}

// ---- start-up ------------------------------------------------------------------

// mkdir -p, with 0700 for every directory made here. Returns 1 or 0.
static int make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0700) == 0) {
            chmod(part.c_str(), 0700);  // whatever the umask took away
        } else if (errno != EEXIST) {
            note("cannot make %s: %s", part.c_str(), strerror(errno));
            return 0;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        note("%s is not a directory", path.c_str());
        return 0;
    }
    return 1;
}

static std::string fresh_key() {
    unsigned char raw[32];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < sizeof raw) {
        ssize_t r = read(fd, raw + got, sizeof raw - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    if (fd >= 0) close(fd);
    if (got < sizeof raw) {
        note("cannot read /dev/urandom");
        exit(1);
    }
    static const char digits[] = "0123456789abcdef";
    std::string k;
    for (unsigned char b : raw) {
        k += digits[b >> 4];
        k += digits[b & 15];
    }
    return k;
}

// The key goes to a private temporary file first, so a relay never reads a
// half-written key or one that others could read.
static void write_key() {
    std::string path = opt.data_dir + "/console.key";
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    std::string text = key + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
        close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        note("cannot write %s: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        exit(1);
    }
}

static void fill_address(sockaddr_un *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, sock_path.c_str(), sock_path.size() + 1);
}

// A socket file nobody listens on is left by an app that died; one somebody
// listens on belongs to a running app, which this one must not displace.
static void clear_stale_socket() {
    struct stat st;
    if (lstat(sock_path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) {
        note("%s exists and is not a socket; not touching it", sock_path.c_str());
        exit(1);
    }
    int fd = socket_with(AF_UNIX, SOCK_STREAM, FD_NONBLOCKING | FD_CLOSE_ON_EXEC);
    if (fd < 0) {
        note("socket: %s", strerror(errno));
        exit(1);
    }
    sockaddr_un addr;
    fill_address(&addr);
    int r = connect(fd, (sockaddr *)&addr, sizeof addr);
    int err = errno;
    close(fd);
    // A full backlog answers EAGAIN: somebody is listening all the same.
    if (r == 0 || err == EAGAIN || err == EINPROGRESS) {
        note("another app is already listening on %s", sock_path.c_str());
        exit(1);
    }
    if (err == ENOENT) return;
    if (err != ECONNREFUSED) {
        note("cannot tell whether %s is in use: %s", sock_path.c_str(), strerror(err));
        exit(1);
    }
    if (unlink(sock_path.c_str()) != 0 && errno != ENOENT) {
        note("cannot remove the stale %s: %s", sock_path.c_str(), strerror(errno));
        exit(1);
    }
}

static void start_listening() {
    listener = socket_with(AF_UNIX, SOCK_STREAM, FD_NONBLOCKING | FD_CLOSE_ON_EXEC);
    if (listener < 0) {
        note("socket: %s", strerror(errno));
        exit(1);
    }
    sockaddr_un addr;
    fill_address(&addr);
    if (bind(listener, (sockaddr *)&addr, sizeof addr) != 0) {
        note("cannot bind %s: %s", sock_path.c_str(), strerror(errno));
        exit(1);
    }
    struct stat st;
    if (lstat(sock_path.c_str(), &st) == 0) {
        sock_dev = st.st_dev;
        sock_ino = st.st_ino;
    }
    if (listen(listener, 64) != 0) {
        note("listen: %s", strerror(errno));
        unlink(sock_path.c_str());
        exit(1);
    }
}

static void remove_socket() {
    struct stat st;
    if (lstat(sock_path.c_str(), &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino) unlink(sock_path.c_str());
}

static void on_signal(int sig) {
    int saved = errno;
    stop_signal = sig;
    char b = 0;
    ssize_t w = write(wake[1], &b, 1);
    (void)w;
    errno = saved;
}

static void set_up_signals() {
    if (pipe_with(wake, FD_NONBLOCKING | FD_CLOSE_ON_EXEC) != 0) {
        note("pipe: %s", strerror(errno));
        exit(1);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// ---- connections ------------------------------------------------------------

static connection *find_conn(long n) {
    for (connection &c : conns)
        if (c.n == n && c.fd >= 0) return &c;
    return nullptr;
}

// Closes one connection. `why`, when given, is noted unless --quiet; with
// `always` it is noted even then (a refused or misbehaving peer is what one
// looks for in the notes).
static void close_conn(connection &c, const char *why, bool always = false) {
    if (c.fd < 0) return;
    // Noted first, so that a peer that sees the end can already read why.
    if (why && (always || !opt.quiet)) note("connection %ld: %s", c.n, why);
    close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.out.clear();
}

// Write what the socket takes. A departed peer closes the connection.
static void flush_conn(connection &c) {
    while (c.fd >= 0 && !c.out.empty()) {
        ssize_t w = send_quietly(c.fd, c.out.data(), c.out.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (w < 0) {
            close_conn(c, "the peer went away while answers were waiting");
            return;
        }
        c.out.erase(0, size_t(w));
    }
}

static void queue_answer(connection &c, const std::string &line) {
    c.out += line;
    c.out += '\n';
    flush_conn(c);
}

// One record per executed call, written with a single write on an O_APPEND
// descriptor before the call acts, so a record survives a kill at any point
// after the call began and records from several processes never interleave.
static void log_call(const connection &c, const mcp_request &req) {
    if (call_log < 0) return;
    nlohmann::json op = req.operation.is_string() ? req.operation : nlohmann::json();
    std::string rec = "{\"id\":" + req.id + ",\"operation\":" + json_text(op) + ",\"pid\":" + std::to_string(getpid()) +
                      ",\"conn\":" + std::to_string(c.n) + "}\n";
    if (write(call_log, rec.data(), rec.size()) != (ssize_t)rec.size())
        note("cannot write the call log %s: %s", opt.call_log.c_str(), strerror(errno));
}

static void on_line(connection &c, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    if (!c.hello) {
        std::string why;
        if (!hello_check(line, key, &why)) {
            why += "; closed";
            close_conn(c, why.c_str(), true);
            return;
        }
        c.hello = true;
        if (!opt.quiet) note("connection %ld: hello accepted", c.n);
        return;
    }
    mcp_request req = mcp_read(line);
    if (req.kind == REQ_CALL && req.execute) log_call(c, req);
    int changed = 0;
    std::string answer = mcp_answer(state, req, &changed);
    if (changed) {
        std::string why;
        if (!state_save(state_path, state, &why)) note("cannot save the state: %s", why.c_str());
    }
    if (answer.empty()) return;
    auto slow = req.kind == REQ_CALL ? opt.slow.find(slow_name(req)) : opt.slow.end();
    if (slow != opt.slow.end() && slow->second > 0) {
        held.push_back({now_ms() + slow->second, c.n, std::move(answer)});
        return;
    }
    queue_answer(c, answer);
}

// Read one chunk (one per pass, so a busy peer cannot starve the others) and
// handle every complete line in it.
static void read_conn(connection &c) {
    char chunk[READ_CHUNK];
    ssize_t r = read(c.fd, chunk, sizeof chunk);
    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        close_conn(c, "read error");
        return;
    }
    if (r == 0) {
        // The peer is done sending; answers still owed to it are written first.
        c.eof = true;
        if (!c.in.empty() && c.in.find_first_not_of(" \t\r\n") != std::string::npos && !opt.quiet)
            note("connection %ld: %zu bytes of an unfinished line dropped", c.n, c.in.size());
        c.in.clear();
        return;
    }
    size_t old = c.in.size();
    c.in.append(chunk, size_t(r));
    size_t start = 0, scan = old;
    for (;;) {
        size_t nl = c.in.find('\n', scan);
        if (nl == std::string::npos) break;
        std::string line = c.in.substr(start, nl - start);
        start = scan = nl + 1;
        on_line(c, line);
        if (c.fd < 0) return;
    }
    c.in.erase(0, start);
    if (c.in.size() > LINE_LIMIT) close_conn(c, "a line longer than 4194304 bytes; closed", true);
}

static void accept_conns() {
    for (;;) {
        int fd = accept_with(listener, FD_NONBLOCKING | FD_CLOSE_ON_EXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Waiting connections stay in the backlog; try again a little later
                // instead of spinning on a listener that stays readable.
                note("accept: %s", strerror(errno));
                listen_paused_until = now_ms() + 100;
            }
            return;
        }
        connection c;
        c.fd = fd;
        c.n = ++conn_count;
        conns.push_back(std::move(c));
        if (!opt.quiet) note("connection %ld: opened", conn_count);
    }
}

// Held answers whose time has come go to their connections.
static void release_held() {
    long long now = now_ms();
    for (size_t i = 0; i < held.size();) {
        if (held[i].due > now) {
            i++;
            continue;
        }
        held_answer h = std::move(held[i]);
        held.erase(held.begin() + i);
        if (connection *c = find_conn(h.conn)) queue_answer(*c, h.line);
    }
}

static bool holds_answers(long n) {
    for (const held_answer &h : held)
        if (h.conn == n) return true;
    return false;
}

static void sweep_conns() {
    for (connection &c : conns)
        if (c.fd >= 0 && c.eof && c.out.empty() && !holds_answers(c.n)) close_conn(c, "closed by the peer");
    for (size_t i = 0; i < conns.size();) {
        if (conns[i].fd < 0)
            conns.erase(conns.begin() + i);
        else
            i++;
    }
    for (size_t i = 0; i < held.size();) {
        if (!find_conn(held[i].conn))
            held.erase(held.begin() + i);
        else
            i++;
    }
}

// ---- the loop ------------------------------------------------------------------

static void serve() {
    std::vector<pollfd> fds;
    while (!stop_signal) {
        // The poll set: wake pipe, listener, then one slot per connection.
        long long now = now_ms();
        bool listening = listen_paused_until <= now;
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listening ? listener : -1, POLLIN, 0});
        for (const connection &c : conns) {
            short ev = 0;
            if (!c.eof && c.out.size() < OUT_PAUSE) ev |= POLLIN;
            if (!c.out.empty()) ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
        }

        // Wait until the nearest held answer or the end of a listening pause.
        long long next = -1;
        for (const held_answer &h : held)
            if (next < 0 || h.due < next) next = h.due;
        if (!listening && (next < 0 || listen_paused_until < next)) next = listen_paused_until;
        int timeout = -1;
        if (next >= 0) timeout = next <= now ? 0 : (int)std::min<long long>(next - now, 60000);

        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            note("poll: %s", strerror(errno));
            exit(1);
        }

        if (fds[0].revents) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {}
            if (stop_signal) break;
        }
        // Connections accepted now come after the slots of this pass.
        size_t polled = fds.size() - 2;
        for (size_t i = 0; i < polled; i++) {
            connection &c = conns[i];
            short rev = fds[i + 2].revents;
            if (c.fd < 0 || !rev) continue;
            if (rev & (POLLERR | POLLNVAL)) {
                close_conn(c, "socket error");
                continue;
            }
            if (rev & POLLIN)
                read_conn(c);
            else if ((rev & POLLHUP) && !(fds[i + 2].events & POLLIN))
                close_conn(c, "hung up");
            if (c.fd >= 0 && (rev & POLLOUT)) flush_conn(c);
        }
        if (fds[1].revents & POLLIN) accept_conns();
        release_held();
        sweep_conns();
    }
}

int main(int argc, char **argv) {
    parse_options(argc, argv);
    while (opt.data_dir.size() > 1 && opt.data_dir.back() == '/') opt.data_dir.pop_back();
    sock_path = opt.data_dir + "/mcp.sock";
    state_path = opt.data_dir + "/state.json";
    // The relay's limit, so that a stand-in never listens where no relay can connect.
    if (sock_path.size() > SOCKET_PATH_MAX) {
        note("the socket path %s is %zu bytes, more than the %zu a local socket takes", sock_path.c_str(),
             sock_path.size(), SOCKET_PATH_MAX);
        return 1;
    }
    set_up_signals();
    if (!make_dirs(opt.data_dir)) return 1;

    state = state_default();
    if (!opt.fresh) {
        std::string why;
        if (state_load(state_path, &state, &why) < 0) {
            note("cannot use the saved state: %s (start with --fresh to begin anew)", why.c_str());
            return 1;
        }
    }
    if (!opt.call_log.empty()) {
        call_log = open(opt.call_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (call_log < 0) {
            note("cannot open the call log %s: %s", opt.call_log.c_str(), strerror(errno));
            return 1;
        }
    }

    // The key is written only once it is sure that no other app owns the
    // directory, and before the socket exists, so a relay that can connect
    // always reads the key that this process checks.
    clear_stale_socket();
    key = opt.key.empty() ? fresh_key() : opt.key;
    write_key();
    start_listening();
    note("listening on %s", sock_path.c_str());

    serve();

    for (connection &c : conns) close_conn(c, nullptr);
    close(listener);
    remove_socket();
    if (!opt.quiet) note("stopped by signal %d", (int)stop_signal);
    return 0;
}
