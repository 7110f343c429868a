/*
 * Runs child processes for the soak and reads their figures from /proc. spawn forks and executes a
 * program with exactly three descriptors, and the proc it fills is then passed to poll_reaped,
 * wait_reaped or kill_and_reap. These share the reaped flag: once it is set the stored status is
 * final, and the pid is neither waited for nor signalled again, since the system may give it to
 * another process.
 */
#include "procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace soak {

// The monotonic clock does not jump when the wall clock is set, so deadlines and measured waits
// stay valid. Its values mean something only as differences.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> environment(const std::vector<std::string> &drop, const std::vector<std::string> &add) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string var = *e;
        bool dropped = false;
        // The prefix is compared with the whole "NAME=value" string, so "QUILLMONT_" drops each
        // variable whose name starts that way.
        for (const std::string &prefix : drop) dropped = dropped || var.rfind(prefix, 0) == 0;
        if (!dropped) env.push_back(var);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

int spawn(proc *p, const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &env,
          int fd0, int fd1, int fd2, std::string *why) {
    *p = proc{};
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers borrow from argv_s and env, which must stay unchanged until the exec.
    // Building them before the fork leaves the child no memory to allocate.
    std::vector<char *> argv, envp;
    for (const std::string &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return 0;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent if the parent died before prctl ran. By then the child has
        // another parent, which this comparison catches.
        if (getppid() != parent) _exit(1);
        // Its own process group: signals meant for the soak do not reach it.
        setpgid(0, 0);
        int src[3] = {fd0, fd1, fd2};
        // Moved above 2 first, so that one dup2 cannot overwrite another's source.
        for (int &fd : src) fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        for (int i = 0; i < 3; i++)
            if (src[i] < 0 || dup2(src[i], i) < 0) _exit(126);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // An ignored signal stays ignored across exec, and the soak ignores SIGPIPE, so the
        // default is restored for the program.
        signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        // A failed exec shows up later as exit status 127; spawn has already returned 1 in the
        // parent.
        _exit(127);
    }
    p->pid = pid;
    return 1;
}

int poll_reaped(proc *p) {
    if (p->reaped || p->pid < 0) return p->reaped;
    int st = 0;
    pid_t r = waitpid(p->pid, &st, WNOHANG);
    if (r == p->pid) {
        p->reaped = true;
        p->status = st;
    }
    return p->reaped;
}

int wait_reaped(proc *p, int timeout_ms) {
    int64_t until = now_ms() + timeout_ms;
    while (!poll_reaped(p)) {
        if (now_ms() >= until) return 0;
        usleep(2000);
    }
    return 1;
}

void kill_and_reap(proc *p) {
    if (p->pid < 0 || p->reaped) return;
    kill(p->pid, SIGKILL);
    int st = 0;
    while (waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {}
    p->reaped = true;
    p->status = st;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

std::string exe_of(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    // A result that fills the buffer may have been cut short, so it counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
    return std::string(target, static_cast<size_t>(n));
}

int fd_count(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

long status_kib(pid_t pid, const char *field) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        // The colon check demands the full field name, so a field that merely begins with the same
        // letters does not match.
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kib;
}

}  // namespace soak
