// The three paths between the client and the app peer: the relay and socat
// as child processes on pipes, or the client's own connection to the socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bench.h"
#include "platform.h"

// Opens, measures and ends one path to the app peer, giving the caller a descriptor to write and
// one to read whether a child process or a plain socket is behind them. path_open sets a pid only
// for a child, and the other methods branch on it. path_mark_start has to run before path_sample
// for a CPU difference to exist, and path_close reaps the child and resets the pid.
extern char **environ;

const char *path_name(int kind) {
    switch (kind) {
    case PATH_RELAY:
        return "relay";
    case PATH_SOCAT:
        return "socat";
    default:
        return "direct";
    }
}

void set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// The caller owns the connected descriptor; on failure nothing stays open.
static int connect_socket(const std::string &sock) {
    int fd = socket_with(AF_UNIX, SOCK_STREAM, FD_CLOSE_ON_EXEC);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int path_open(bench_setup *s, int kind, path_conn *c, std::string *why) {
    *c = path_conn{};
    c->kind = kind;
    if (kind == PATH_DIRECT) {
        int fd = connect_socket(s->sock);
        if (fd < 0) {
            *why = "cannot connect to " + s->sock;
            return -1;
        }
        // One socket carries both directions, so the two fields share a descriptor that must be
        // closed once.
        c->wfd = c->rfd = fd;
        return 0;
    }
    std::vector<std::string> args;
    if (kind == PATH_RELAY) {
        // A wrapper command goes first and gets the relay as its last argument; with an empty wrap
        // the relay itself is argv[0].
        args = s->wrap;
        args.push_back(s->relay);
    } else {
        args = {s->socat, "STDIO", "UNIX-CONNECT:" + s->sock};
    }
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) {
        // Inherited settings with this 16-character prefix are dropped, so the child sees just the
        // two added below.
        if (strncmp(*e, "QUILLMONT_RELAY_", 16) == 0) continue;
        env_text.push_back(*e);
    }
    env_text.push_back("QUILLMONT_RELAY_DATA=" + s->dir);
    // Nothing to fall back to: a relay that cannot reach the peer ends (69)
    // instead of serving the client itself.
    env_text.push_back("QUILLMONT_RELAY_FALLBACK=" + s->dir + "/no-fallback");

    int in_pipe[2], out_pipe[2];
    // The dup2 copies at 0 and 1 lose close-on-exec while the originals keep it. Otherwise the
    // child would hold its own write end of in_pipe and never see end of input.
    if (pipe_with(in_pipe, FD_CLOSE_ON_EXEC) != 0) return -1;
    if (pipe_with(out_pipe, FD_CLOSE_ON_EXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    c->err_path = s->dir + "/stderr." + std::to_string(++s->runs);
    int err_fd = open(c->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // Without the file, the child inherits this process's stderr.
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<char *> argv, envp;
    // These pointers lead into args and env_text, which must stay unchanged until the spawn
    // returns.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A group of its own, so that a wrapper (a profiler) and the relay under
    // it can be ended together.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the group id equal the child's pid, which path_kill relies on when it negates the
    // pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    // If this copy stayed open, reading rfd would never reach end of file after the child ended.
    close(out_pipe[1]);
    if (err_fd >= 0) close(err_fd);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        *why = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
        return -1;
    }
    c->pid = pid;
    c->wfd = in_pipe[1];
    c->rfd = out_pipe[0];
    return 0;
}

// The first field of /proc/<pid>/schedstat: nanoseconds spent on a CPU.
static int64_t cpu_ns_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (!f) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

// A child that has ended keeps its /proc entry until path_close reaps it, so the state is checked
// too. A direct connection always counts as alive.
int path_alive(const path_conn *c) {
    if (c->pid <= 0) return 1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(c->pid));
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    char state = 0;
    // pid (comm) state ...: the state follows the last ')'.
    char text[512];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // The name may itself hold parentheses: "7 (a) b) S 1" still yields S.
    const char *paren = strrchr(text, ')');
    if (paren && paren[1] == ' ') state = paren[2];
    return state != 'Z' && state != 'X';
}

void path_mark_start(path_conn *c) {
    if (c->pid > 0) c->cpu_start_ns = cpu_ns_of(c->pid);
}

void path_sample(path_conn *c, proc_figures *f) {
    if (c->pid <= 0) return;
    int64_t cpu = cpu_ns_of(c->pid);
    // A start of 2000000 and a reading of 5000000 give 3000000 ns; -1 on either side means unknown
    // and leaves the figure alone.
    if (cpu >= 0 && c->cpu_start_ns >= 0) f->cpu_ns = cpu - c->cpu_start_ns;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(c->pid));
    FILE *st = fopen(path, "re");
    if (!st) return;
    char line[256];
    while (fgets(line, sizeof line, st)) {
        long v;
        if (sscanf(line, "VmHWM: %ld", &v) == 1)
            f->hwm_kb = v;
        else if (sscanf(line, "VmRSS: %ld", &v) == 1)
            f->rss_kb = v;
        else if (sscanf(line, "RssAnon: %ld", &v) == 1)
            f->anon_kb = v;
        else if (sscanf(line, "RssFile: %ld", &v) == 1)
            f->file_kb = v;
    }
    fclose(st);
}

// Neither closes descriptors nor reaps the child; path_close is still needed afterwards.
void path_kill(path_conn *c) {
    if (c->pid > 0)
        kill(-c->pid, SIGKILL);  // the group that path_open made for it
    else if (c->wfd >= 0)
        shutdown(c->wfd, SHUT_RDWR);
}

void path_close(bench_setup *s, path_conn *c, proc_figures *f) {
    if (c->pid <= 0) {
        if (c->wfd >= 0) {
            shutdown(c->wfd, SHUT_WR);
            close(c->wfd);
        }
        c->wfd = c->rfd = -1;
        return;
    }
    // End of input is the child's cue to finish.
    close(c->wfd);
    c->wfd = -1;
    // Drain what it still says until it ends, within the time limit.
    set_nonblocking(c->rfd, true);
    std::vector<char> sink(65536);
    int64_t give_up = now_ns() + s->timeout_ns;
    bool killed = false;
    for (;;) {
        pollfd pf{c->rfd, POLLIN, 0};
        // Recomputed each round, so steady output cannot extend the limit. Division truncates: 0.9
        // ms left counts as 0 and ends the wait.
        int64_t left_ms = (give_up - now_ns()) / 1000000;
        if (left_ms <= 0) {
            path_kill(c);
            killed = true;
            break;
        }
        if (poll(&pf, 1, static_cast<int>(left_ms)) <= 0) continue;
        ssize_t n = read(c->rfd, sink.data(), sink.size());
        // Zero means every holder of the pipe's write end has closed it.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    close(c->rfd);
    c->rfd = -1;
    int status = 0;
    rusage ru{};
    while (wait4(c->pid, &status, 0, &ru) < 0 && errno == EINTR) {}
    f->rusage_cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // An exit code of 69 is kept as 69; a child ended by a signal or by the time limit gives -1.
    f->status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c->pid = -1;
    // Read after the wait, when the child can write no more.
    FILE *ef = fopen(c->err_path.c_str(), "re");
    if (ef) {
        char line[512];
        while (fgets(line, sizeof line, ef)) f->notes += line;
        fclose(ef);
    }
    unlink(c->err_path.c_str());
}
