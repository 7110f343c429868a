/*
 * Starts a relay program as a child on pipes, plays a scripted peer for it on a Unix socket, and
 * parses the record a stub program leaves behind. relay_start forks and fills a relay; the calls
 * that watch it move pipe bytes into its out_buf and err_text, from which lines and counts are
 * then taken. Connections work the same way: app_listen or app_listen_as, then app_accept, then
 * the conn calls on their own buffer. The relay and socket descriptors kept here are non-blocking,
 * and timed waits retry until a monotonic deadline. relay_wait collects the exit status but closes
 * the pipes only on timeout, so relay_kill is what releases them.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace e2e {

// Monotonic, so a change of the wall clock during a test cannot stretch or cut a timeout. The
// value is good only for differences.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Milliseconds left until deadline, never negative.
int left_ms(int64_t deadline) {
    int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on one descriptor; the revents, or 0 on timeout.
short wait_fd(int fd, short events, int timeout_ms) {
    // The deadline is fixed once, so a poll restarted after a signal gets only the time that
    // remains. With timeout_ms 0 this is a single look without waiting.
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left_ms(deadline));
        // May hold POLLHUP, POLLERR or POLLNVAL although the caller did not ask for them; poll
        // reports these regardless of the requested events.
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return 0;
    }
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Setting -1 makes a second call harmless and is how the other functions recognise a closed
// descriptor.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writes all bytes to a non-blocking descriptor within the timeout.
bool send_all(int fd, const std::string &bytes, int timeout_ms) {
    // On false, a first part of the bytes may already have been written, so repeating the whole
    // call could send that part twice.
    int64_t deadline = now_ms() + timeout_ms;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // A peer that has gone shows up here as EPIPE, because process_setup ignores SIGPIPE.
        // EAGAIN only means the pipe or socket is full, and goes on to wait for room.
        if (w < 0 && errno != EAGAIN) return false;
        if (now_ms() >= deadline) return false;
        short ev = wait_fd(fd, POLLOUT, left_ms(deadline));
        if (ev & (POLLERR | POLLNVAL)) return false;
    }
    return true;
}

// Reads what is there (non-blocking). 1: bytes, 0: end, -1: nothing now or error.
int read_some(int fd, std::string &into) {
    char chunk[65536];
    // Does one successful read per call, of at most 64 KiB; callers that want everything repeat it
    // while it returns 1.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
            return 1;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return -1;
        return 0;  // a hard error counts as the end
    }
}

// Cuts one line out of buf when it holds a newline.
bool take_line(std::string &buf, std::string &line) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) return false;
    // With buf "ab\ncd", line becomes "ab" and buf "cd". An unfinished line stays in buf until its
    // newline arrives.
    line.assign(buf, 0, nl);
    buf.erase(0, nl + 1);
    return true;
}

// Drains stderr without blocking.
void pump_err(relay &r) {
    // Unlike stdout, stderr is closed as soon as its end is seen, so r.err < 0 tells the waiting
    // functions that no more text can come.
    if (r.err < 0) return;
    for (;;) {
        int got = read_some(r.err, r.err_text);
        if (got == 1) continue;
        if (got == 0) {
            r.err_eof = true;
            close_fd(r.err);
        }
        return;
    }
}

// Keeps the wait status in r and remembers that it did: a pid can be waited for only once, so
// later calls answer from r.reaped. Returns whether the process has been collected.
bool try_reap(relay &r, bool block) {
    if (r.reaped || r.pid < 0) return r.reaped;
    int st = 0;
    pid_t p = waitpid(r.pid, &st, block ? 0 : WNOHANG);
    if (p == r.pid) {
        r.reaped = true;
        r.status = st;
    }
    return r.reaped;
}

// The test process itself: writing to a relay that has gone must fail with
// EPIPE instead of killing the test, and descriptors 0-2 must be open so that
// no pipe of ours lands on them (CI may start us without stdin).
struct process_setup {
    process_setup() {
        signal(SIGPIPE, SIG_IGN);
        // open takes the lowest free number, so going up from 0 makes each missing descriptor land
        // on its own slot. This runs when setup_once is constructed, before main.
        for (int fd = 0; fd < 3; fd++)
            if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
} setup_once;

// Returns 0 even when remove fails, since any other value would stop the walk and leave the rest
// of the tree in place.
int rm_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

}  // namespace

// ---- files -------------------------------------------------------------

std::string make_dir() {
    char tmpl[] = "/tmp/qe-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, hence the writable array. The empty string
    // reports failure, and remove_tree ignores it.
    if (!mkdtemp(tmpl)) return "";
    return tmpl;
}

void remove_tree(const std::string &path) {
    if (path.empty()) return;
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so a link goes but its target stays.
    nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string &path, const std::string &bytes, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // open applies the umask, and uses the mode only for a file it creates. With umask 022, mode
    // 0666 would end as 0644; this sets exactly what was asked, also on a file that existed.
    fchmod(fd, mode);
    return close(fd) == 0;
}

// An empty file gives an empty string, a failure gives nullopt. It reads up to the end instead of
// asking for the size first, because files under /proc report a size of 0.
std::optional<std::string> read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool copy_file(const std::string &from, const std::string &to, unsigned mode) {
    auto bytes = read_file(from);
    return bytes && write_file(to, *bytes, mode);
}

// ---- the relay process -------------------------------------------------

std::string relay_bin() {
    // A variable that is set but empty counts as unset, so the built-in path is used.
    const char *other = getenv("E2E_RELAY_BIN");
    return other && *other ? other : RELAY_BIN;
}

// Drops every group and takes uid and gid `user`; false when that fails.
static bool become_user(unsigned user) {
    // The order matters: once the uid is given up, the process may no longer change its groups or
    // gid.
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0;
}

// True means the fork worked, not that the program runs: a failed execve shows up later as exit
// code 127, a failed change of user as 126.
bool relay_start(relay &r, const relay_opts &opts) {
    int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
    // A pipe for stdin is made only if the caller neither supplies a descriptor nor wants
    // descriptor 0 closed.
    bool in_pipe = opts.stdin_fd < 0 && opts.closed_fd != 0;
    auto close_all = [&] {
        for (int fd : {in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1]})
            if (fd >= 0) close(fd);
    };
    if ((in_pipe && pipe2(in_p, O_CLOEXEC) != 0) || pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) {
        close_all();
        return false;
    }
    // The flag belongs to the open pipe end, not to the descriptor number, so it still holds after
    // dup2 has made this the relay's stdout.
    if (opts.nonblocking_out) set_nonblock(out_p[1]);

    std::string exe = opts.exe.empty() ? relay_bin() : opts.exe;
    std::vector<std::string> args_s;
    args_s.push_back(exe);
    for (const auto &a : opts.args) args_s.push_back(a);
    std::vector<char *> argv, envp;
    // These pointers lead into the strings of args_s, so that vector must be complete before this
    // loop and unchanged until execve. The same goes for env_s below.
    for (auto &a : args_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = opts.env;
    // Room for the child's pid, written after the fork without allocating.
    if (!opts.pid_var.empty()) env_s.push_back(opts.pid_var + "=" + std::string(24, '\0'));
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The pid variable was added last, so it is the final entry before the null pointer. For
    // pid_var "P" the entry is "P=" and 24 zero bytes, and the digits start at offset 2.
    char *pid_digits = opts.pid_var.empty() ? nullptr : envp[env_s.size() - 1] + opts.pid_var.size() + 1;

    pid_t pid = fork();
    if (pid < 0) {
        close_all();
        return false;
    }
    if (pid == 0) {
        // The child leads a group numbered by its own pid, which lets relay_kill reach its
        // descendants through the negative pid.
        setpgid(0, 0);
        // The pipe ends are numbered above 2, because process_setup keeps 0 to 2 occupied;
        // otherwise one dup2 could overwrite the source of a later one. dup2 also drops the
        // close-on-exec flag on the copies.
        int src[3] = {in_pipe ? in_p[0] : opts.stdin_fd, out_p[1], err_p[1]};
        for (int fd = 0; fd < 3; fd++) {
            if (fd == opts.closed_fd) continue;
            if (src[fd] >= 0 && dup2(src[fd], fd) < 0) _exit(127);
        }
        // Nothing of ours but the three streams may reach the relay.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // The loop above only skipped this descriptor, so the child still holds the one inherited
        // from the test until here.
        if (opts.closed_fd >= 0 && opts.closed_fd < 3) close(opts.closed_fd);
        // An ignored signal stays ignored across execve, so without this the relay would inherit
        // the test's setting.
        signal(SIGPIPE, SIG_DFL);
        if (opts.as_user >= 0 && !become_user(static_cast<unsigned>(opts.as_user))) _exit(126);
        if (pid_digits) {
            char reversed[24];
            int n = 0;
            // Digits come out lowest first: pid 407 is stored as 7, 0, 4 and copied back as "407".
            // execve keeps the pid, so the value is right for the relay. Only the child's copy of
            // the memory changes.
            for (long v = static_cast<long>(getpid()); v > 0 || n == 0; v /= 10) reversed[n++] = char('0' + v % 10);
            for (int i = 0; i < n; i++) pid_digits[i] = reversed[n - 1 - i];
            pid_digits[n] = 0;
        }
        execve(exe.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the test, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    setpgid(pid, pid);  // either side may win the race; both ask for the same
    r = relay{};
    r.pid = pid;
    if (in_pipe) {
        // The parent must drop the ends the child uses. If it kept the write ends of stdout and
        // stderr, their end would never be seen here.
        close(in_p[0]);
        r.in = in_p[1];
        set_nonblock(r.in);
    }
    close(out_p[1]);
    close(err_p[1]);
    r.out = out_p[0];
    r.err = err_p[0];
    set_nonblock(r.out);
    set_nonblock(r.err);
    return true;
}

bool relay_send(relay &r, const std::string &bytes, int timeout_ms) {
    if (r.in < 0) return false;
    return send_all(r.in, bytes, timeout_ms);
}

// Once the relay has read what is still in the pipe, it sees the end of its input.
void relay_close_stdin(relay &r) { close_fd(r.in); }

// Closes the reading end, so the relay's next write to stdout fails or raises SIGPIPE. Lines
// already in out_buf can still be taken with relay_line.
void relay_close_stdout(relay &r) {
    close_fd(r.out);
    r.out_eof = true;
}

// Buffered lines come first, even after the end of stdout. False means timeout or end; an
// unfinished last line stays in out_buf, where relay_out_to_eof can pick it up.
bool relay_line(relay &r, std::string &line, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (take_line(r.out_buf, line)) return true;
        if (r.out_eof || r.out < 0) return false;
        int got = read_some(r.out, r.out_buf);
        if (got == 1) continue;
        if (got == 0) {
            r.out_eof = true;
            continue;
        }
        pump_err(r);
        if (now_ms() >= deadline) return false;
        // Only r.out is polled, so the wait is cut into slices of at most 100 ms. That lets
        // pump_err run in between and keeps the relay from blocking on a full stderr pipe.
        wait_fd(r.out, POLLIN, std::min(left_ms(deadline), 100));
    }
}

// Tells whether no new stdout bytes arrive within ms. Bytes buffered earlier do not count, and
// those that break the silence stay in out_buf. An end of stdout without bytes still counts as
// quiet.
bool relay_quiet(relay &r, int ms) {
    int64_t deadline = now_ms() + ms;
    size_t before = r.out_buf.size();
    while (r.out >= 0 && !r.out_eof) {
        int got = read_some(r.out, r.out_buf);
        if (got == 0) r.out_eof = true;
        if (r.out_buf.size() != before) return false;
        pump_err(r);
        if (now_ms() >= deadline) break;
        wait_fd(r.out, POLLIN, std::min(left_ms(deadline), 100));
    }
    return r.out_buf.size() == before;
}

bool relay_out_to_eof(relay &r, std::string &rest, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (r.out >= 0 && !r.out_eof) {
        int got = read_some(r.out, r.out_buf);
        if (got == 0) {
            r.out_eof = true;
            break;
        }
        if (got == 1) continue;
        pump_err(r);
        if (now_ms() >= deadline) {
            // On timeout rest is a copy and out_buf keeps its bytes, so a later call returns them
            // again; on success they are moved out.
            rest = r.out_buf;
            return false;
        }
        wait_fd(r.out, POLLIN, std::min(left_ms(deadline), 100));
    }
    rest = r.out_buf;
    r.out_buf.clear();
    return true;
}

// Counts over all stderr text since the start, so the number never falls between calls.
int relay_err_count(relay &r, const std::string &text) {
    pump_err(r);
    int n = 0;
    // Continuing at at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = r.err_text.find(text); at != std::string::npos; at = r.err_text.find(text, at + 1)) n++;
    return n;
}

// times is a total since the start, not a number of new matches. To wait for one more, pass the
// current relay_err_count plus one.
bool relay_wait_err(relay &r, const std::string &text, int timeout_ms, int times) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (relay_err_count(r, text) >= times) return true;
        // Checked after counting, so text that arrived together with the end of stderr still
        // counts.
        if (r.err < 0 || now_ms() >= deadline) return false;
        wait_fd(r.err, POLLIN, std::min(left_ms(deadline), 100));
    }
}

const std::string &relay_err(relay &r) {
    pump_err(r);
    // Once the process is gone, its stderr ends as soon as every holder of the
    // pipe is gone too; read to that end.
    if (r.reaped) {
        int64_t deadline = now_ms() + 2000;
        while (r.err >= 0 && now_ms() < deadline) {
            wait_fd(r.err, POLLIN, 100);
            pump_err(r);
        }
    }
    return r.err_text;
}

// On timeout the relay is killed and its descriptors closed, not left running. On success they
// stay open, so remaining output can still be read.
bool relay_wait(relay &r, int timeout_ms) {
    if (r.pid < 0) return false;
    int64_t deadline = now_ms() + timeout_ms;
    while (!try_reap(r, false)) {
        pump_err(r);
        // Keep stdout flowing so a writer cannot block on a full pipe.
        if (r.out >= 0 && !r.out_eof && read_some(r.out, r.out_buf) == 0) r.out_eof = true;
        if (now_ms() >= deadline) {
            relay_kill(r);
            return false;
        }
        usleep(5000);
    }
    pump_err(r);
    return true;
}

// Sees only whether the process itself exits. It does not read stdout, so a relay that writes much
// may block there meanwhile, and that still counts as alive.
bool relay_alive_after(relay &r, int ms) {
    int64_t deadline = now_ms() + ms;
    while (now_ms() < deadline) {
        if (try_reap(r, false)) return false;
        pump_err(r);
        usleep(5000);
    }
    return !try_reap(r, false);
}

// -1 covers both a process not yet collected and one ended by a signal, such as after relay_kill.
int relay_exit_code(const relay &r) {
    if (!r.reaped || !WIFEXITED(r.status)) return -1;
    return WEXITSTATUS(r.status);
}

void relay_kill(relay &r) {
    if (r.pid > 0) {
        kill(-r.pid, SIGKILL);
        // Covers the case where the group does not exist. SIGKILL cannot be caught, so the
        // blocking wait that follows is expected to end soon.
        kill(r.pid, SIGKILL);
        try_reap(r, true);
        // Leftovers of the group (none expected) go too.
        kill(-r.pid, SIGKILL);
    }
    close_fd(r.in);
    close_fd(r.out);
    close_fd(r.err);
}

int relay_fd_count(const relay &r) {
    std::string dir = "/proc/" + std::to_string(r.pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    // Skips "." and "..". The descriptor opendir uses belongs to the test, not to the relay being
    // counted.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

bool relay_blocked_on_stdout(const relay &r) {
    // /proc/PID/syscall: the number of the call it sleeps in, then its
    // arguments; write is 1 and writev 20 on x86-64, 64 and 66 on arm64.
    auto text = read_file("/proc/" + std::to_string(r.pid) + "/syscall");
    if (!text) return false;
    long nr = -1;
    unsigned long fd = 99;
    // A sleeping call reads like "1 0x1 ...", giving nr 1 and fd 1, a blocked write to stdout on
    // x86-64. A process that is running has the word "running" there, so nothing matches and the
    // answer is false.
    if (std::sscanf(text->c_str(), "%ld %lx", &nr, &fd) != 2) return false;
#if defined(__x86_64__)
    bool is_write = nr == 1 || nr == 20;
#elif defined(__aarch64__)
    bool is_write = nr == 64 || nr == 66;
#else
    bool is_write = nr == SYS_write;
#endif
    return is_write && fd == 1;
}

bool relay_waiting(const relay &r) {
    auto text = read_file("/proc/" + std::to_string(r.pid) + "/syscall");
    if (!text) return false;
    long nr = -1;
    if (std::sscanf(text->c_str(), "%ld", &nr) != 1) return false;
#if defined(SYS_poll)
    // Some architectures, arm64 among them, have no poll call, and the C library uses ppoll
    // instead.
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

// Where the kernel does not offer the syscall file, the result is true after a fixed pause and
// proves nothing about the relay's state.
bool relay_wait_waiting(const relay &r, int ms) {
    if (!read_file("/proc/self/syscall")) {
        usleep(300 * 1000);  // nothing to see it by: leave it time to get there
        return true;
    }
    for (int64_t end = now_ms() + ms; now_ms() < end; usleep(5 * 1000))
        if (relay_waiting(r)) return true;
    return false;
}

// ---- the scripted app --------------------------------------------------

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte is the terminator. The copy stops at the size of sun_path, so a longer path
    // is cut.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    return addr;
}

// A non-blocking socket bound to path (whatever was there is removed), not
// yet listening; -1 when that fails.
static int bound_socket(const std::string &path) {
    // On Linux sun_path holds 108 bytes, so 107 characters and the terminator are the most that
    // pass. Refusing here avoids binding to a shortened name.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return -1;
    sockaddr_un addr = unix_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // bind fails with EADDRINUSE if the name exists, even when it is only left over from an
    // earlier socket.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool app_listen(app &a, const std::string &path, int backlog) {
    int fd = bound_socket(path);
    if (fd < 0) return false;
    if (listen(fd, backlog) != 0) {
        close(fd);
        return false;
    }
    a.path = path;
    a.fd = fd;
    return true;
}

// On Linux a connecting client that asks for SO_PEERCRED gets the credentials of whoever called
// listen. A short-lived child therefore becomes the user and listens, while the test keeps its own
// identity.
bool app_listen_as(app &a, const std::string &path, unsigned user) {
    int fd = bound_socket(path);
    if (fd < 0) return false;
    pid_t child = fork();
    if (child < 0) {
        close(fd);
        return false;
    }
    // Parent and child share the same open socket, so it goes on listening for the parent after
    // the child exits.
    if (child == 0) _exit(become_user(user) && listen(fd, 16) == 0 ? 0 : 1);
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    a.path = path;
    a.fd = fd;
    return true;
}

void app_stop(app &a) {
    close_fd(a.fd);
    if (!a.path.empty()) unlink(a.path.c_str());
}

bool app_accept(app &a, conn &c, int timeout_ms) {
    if (a.fd < 0) return false;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int fd = accept4(a.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // Whatever c held is dropped, unread bytes included, but only once a new connection is
            // in hand; a failed call leaves c as it was.
            conn_close(c);
            c = conn{};
            c.fd = fd;
            return true;
        }
        // ECONNABORTED means a client left before it was accepted; the next one may be fine, so it
        // is no reason to give up.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return false;
        if (now_ms() >= deadline) return false;
        wait_fd(a.fd, POLLIN, left_ms(deadline));
    }
}

// Only polls and accepts nothing, so a connection that did arrive is still there for app_accept.
bool app_no_connection(app &a, int ms) {
    if (a.fd < 0) return true;
    return (wait_fd(a.fd, POLLIN, ms) & POLLIN) == 0;
}

// As in relay_line, complete lines in the buffer are handed out even after the peer has closed.
bool conn_line(conn &c, std::string &line, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (take_line(c.buf, line)) return true;
        if (c.eof || c.fd < 0) return false;
        int got = read_some(c.fd, c.buf);
        if (got == 1) continue;
        if (got == 0) {
            c.eof = true;
            continue;
        }
        if (now_ms() >= deadline) return false;
        wait_fd(c.fd, POLLIN, left_ms(deadline));
    }
}

bool conn_send(conn &c, const std::string &bytes, int timeout_ms) {
    if (c.fd < 0) return false;
    return send_all(c.fd, bytes, timeout_ms);
}

// Bytes that arrive before the end are kept in c.buf, so conn_line can still return them
// afterwards.
bool conn_wait_eof(conn &c, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (!c.eof && c.fd >= 0) {
        int got = read_some(c.fd, c.buf);
        if (got == 0) {
            c.eof = true;
            break;
        }
        if (got == 1) continue;
        if (now_ms() >= deadline) return false;
        wait_fd(c.fd, POLLIN, left_ms(deadline));
    }
    return c.eof;
}

// Stricter than relay_quiet: a connection that is closed or ends meanwhile is not quiet. Bytes
// buffered before the call are ignored.
bool conn_quiet(conn &c, int ms) {
    if (c.fd < 0 || c.eof) return false;
    size_t before = c.buf.size();
    int64_t deadline = now_ms() + ms;
    for (;;) {
        int got = read_some(c.fd, c.buf);
        if (got == 0) {
            c.eof = true;
            return false;
        }
        if (c.buf.size() != before) return false;
        if (now_ms() >= deadline) return true;
        wait_fd(c.fd, POLLIN, left_ms(deadline));
    }
}

void conn_close(conn &c) {
    close_fd(c.fd);
    c.buf.clear();
    c.eof = false;
}

// ---- the fallback stub's record ----------------------------------------

namespace {

// Reads "HEAD... LEN\n" then LEN bytes and "\n"; HEAD words go to words.
bool read_sized(const std::string &t, size_t &pos, std::vector<std::string> &words, std::string &bytes) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) return false;
    std::string head = t.substr(pos, nl - pos);
    words.clear();
    size_t s = 0;
    // "env A 3" gives the words env, A and 3. The bound includes head.size() so that a trailing
    // space yields an empty last word.
    while (s <= head.size()) {
        size_t sp = head.find(' ', s);
        if (sp == std::string::npos) sp = head.size();
        words.push_back(head.substr(s, sp - s));
        s = sp + 1;
    }
    if (words.size() < 2) return false;
    char *end = nullptr;
    unsigned long long len = std::strtoull(words.back().c_str(), &end, 10);
    // The length decides where the bytes end, so they may contain newlines themselves. For "env A
    // 3\nx y\n" it is 3, bytes becomes "x y", and the closing newline must follow exactly there.
    if (*end != '\0' || nl + 1 + len + 1 > t.size() || t[nl + 1 + len] != '\n') return false;
    bytes = t.substr(nl + 1, len);
    words.pop_back();
    pos = nl + 1 + len + 1;
    return true;
}

bool read_plain(const std::string &t, size_t &pos, std::string &line) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) return false;
    line = t.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
}

}  // namespace

// Accepts just one order: argc, the arguments, the variables, fds, input, ended. On false, rec may
// be partly filled and should not be used.
bool read_stub_record(const std::string &path, stub_record &rec) {
    auto text = read_file(path);
    if (!text) return false;
    const std::string &t = *text;
    rec = stub_record{};
    size_t pos = 0;
    std::string line, bytes;
    std::vector<std::string> words;
    if (!read_plain(t, pos, line) || line.rfind("argc ", 0) != 0) return false;
    int argc = std::atoi(line.c_str() + 5);
    for (int i = 0; i < argc; i++) {
        if (!read_sized(t, pos, words, bytes) || words[0] != "arg") return false;
        rec.argv.push_back(bytes);
    }
    // One field for each variable the stub looks at, up to the descriptors.
    for (;;) {
        // The line is read once to see its kind; pos then goes back so that the right reader can
        // take it from the start.
        size_t save = pos;
        if (!read_plain(t, pos, line)) return false;
        if (line.rfind("fds", 0) == 0) {
            pos = save;
            break;
        }
        if (line.rfind("unset ", 0) == 0) {
            // nullopt marks a variable that was not set, as distinct from one set to an empty
            // value.
            rec.env[line.substr(6)] = std::nullopt;
            continue;
        }
        pos = save;
        if (!read_sized(t, pos, words, bytes) || words.size() != 2 || words[0] != "env") return false;
        rec.env[words[1]] = bytes;
    }
    if (!read_plain(t, pos, line) || line.rfind("fds", 0) != 0) return false;
    // s stands on the space before each number: for "fds 0 1" it is 3, then 5, giving 0 and 1. A
    // bare "fds" has length 3 and leaves the list empty.
    for (size_t s = 3; s < line.size();) {
        size_t sp = line.find(' ', s + 1);
        if (sp == std::string::npos) sp = line.size();
        rec.fds.push_back(std::atoi(line.substr(s + 1, sp - s - 1).c_str()));
        s = sp;
    }
    if (!read_sized(t, pos, words, bytes) || words[0] != "input") return false;
    rec.input = bytes;
    if (!read_plain(t, pos, line) || line.rfind("ended ", 0) != 0) return false;
    rec.input_ended = line == "ended 1";
    // Anything after the last line makes the record invalid.
    return pos == t.size();
}

}  // namespace e2e
