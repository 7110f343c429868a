/*
 * Starts programs with fork and execve, carries text lines over their pipes, and ends and reaps
 * them. start_child fills a child with the process id and the demo's pipe ends; read_lines and
 * write_line then work on those descriptors, while reaped and end_child settle the process id and
 * wait status. A descriptor or pid of -1 means there is nothing left to close or wait for, so each
 * is reset as soon as it is used up.
 */
#include "children.h"

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char **environ;

std::vector<std::string> child_environment(const std::vector<std::string> &drop, const std::vector<std::string> &add) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string var = *e;
        bool dropped = false;
        // A match at position 0 only: "QUILLMONT_RELAY_" drops "QUILLMONT_RELAY_RETRY_MS=500" but
        // keeps a variable that merely contains the prefix.
        for (const std::string &prefix : drop) dropped = dropped || var.rfind(prefix, 0) == 0;
        if (!dropped) env.push_back(var);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

static void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// A pipe whose two ends are closed on exec; the child's end is dup2'ed onto
// its standard descriptor, which clears the flag there.
static int make_pipe(int ends[2]) { return pipe_with(ends, FD_CLOSE_ON_EXEC) == 0; }

int start_child(child *c, const std::string &path, const std::vector<std::string> &args,
                const std::vector<std::string> &env, bool pipe_in, bool pipe_out, std::string *why) {
    *c = child{};
    c->path = path;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool ok = null_fd >= 0 && (!pipe_in || make_pipe(in)) && (!pipe_out || make_pipe(out)) && make_pipe(err);
    // The message is built before the closes below, which could change errno.
    if (!ok) {
        *why = std::string("cannot make pipes: ") + strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], null_fd})
            if (fd >= 0) close(fd);
        return 0;
    }

    // Everything the child needs is built before the fork.
    std::vector<char *> argv, envp;
    // The arrays only borrow the strings' bytes, so path, args and env must stay unchanged until
    // the fork has copied them.
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the prctl call sends no signal, so the changed parent id is
        // checked as well.
        if (getppid() != parent) _exit(1);  // the demo is gone already
#endif
        (void)parent;
        // Its own process group: a Ctrl-C at the terminal reaches the demo only,
        // which then ends its children in order.
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);  // an ignored signal would survive the exec
        dup2(pipe_in ? in[0] : null_fd, 0);
        dup2(pipe_out ? out[1] : null_fd, 1);
        dup2(err[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        // The parent has already been told that the start succeeded: a failed exec shows only as
        // this line on the error pipe and as exit status 127.
        std::string msg = "cannot start " + path + ": " + strerror(errno) + "\n";
        ssize_t w = write(2, msg.data(), msg.size());
        (void)w;
        _exit(127);
    }
    int fork_errno = errno;
    // The parent must give up the child's ends: while it held err[1] itself, from_err would never
    // reach its end.
    close_fd(&null_fd);
    close_fd(&in[0]);
    close_fd(&out[1]);
    close_fd(&err[1]);
    if (pid < 0) {
        close_fd(&in[1]);
        close_fd(&out[0]);
        close_fd(&err[0]);
        *why = std::string("fork: ") + strerror(fork_errno);
        return 0;
    }
    c->pid = pid;
    c->to_in = in[1];
    c->from_out = out[0];
    c->from_err = err[0];
    // Only the read ends become non-blocking; to_in still blocks, which is how write_line waits
    // for a slow reader.
    for (int fd : {c->from_out, c->from_err})
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 1;
}

void read_lines(int *fd, std::string *part, std::vector<std::string> *lines) {
    if (*fd < 0) return;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(*fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of stream and any other read error are handled alike.
        if (n <= 0) {
            close_fd(fd);
            if (!part->empty()) lines->push_back(std::move(*part));
            part->clear();
            return;
        }
        // With "ab" left in part and "c\nde" read, the line "abc" is added and "de" stays for the
        // next read.
        part->append(chunk, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = part->find('\n', start)) != std::string::npos; start = nl + 1)
            lines->push_back(part->substr(start, nl - start));
        part->erase(0, start);
    }
}

int write_line(child *c, const std::string &line) {
    if (c->to_in < 0) return 0;
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only some of the bytes, so the next one goes on from done.
        ssize_t w = write(c->to_in, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return 0;  // EPIPE: SIGPIPE is ignored by the demo
        done += size_t(w);
    }
    return 1;
}

void close_input(child *c) { close_fd(&c->to_in); }

int reaped(child *c) {
    // A pid of -1 covers both a child never started and one already reaped; only the status tells
    // them apart.
    if (c->pid < 0) return c->status != -1;
    int status = 0;
    pid_t r;
    do r = waitpid(c->pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == c->pid || (r < 0 && errno == ECHILD)) {
        c->status = r == c->pid ? status : 0;
        c->pid = -1;
        return 1;
    }
    return 0;
}

static void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time left in ts, so a signal does not lengthen the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void end_child(child *c, int sig, int grace_ms) {
    close_input(c);
    if (c->pid > 0 && !reaped(c)) {
        kill(c->pid, sig);
        // Checks about every 10 ms, so a grace of 2000 allows up to 200 sleeps. Once reaped, the
        // pid is -1 and the SIGKILL below is skipped.
        for (int waited = 0; waited < grace_ms && !reaped(c); waited += 10) sleep_ms(10);
        if (c->pid > 0) {
            kill(c->pid, SIGKILL);
            int status = 0;
            while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {}
            c->status = status;
            c->pid = -1;
        }
    }
    // Output not read by now is lost.
    close_fd(&c->from_out);
    close_fd(&c->from_err);
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *name = sig == SIGKILL ? " (SIGKILL)" : sig == SIGTERM ? " (SIGTERM)" : "";
        return "killed by signal " + std::to_string(sig) + name;
    }
    return "wait status " + std::to_string(status);
}
