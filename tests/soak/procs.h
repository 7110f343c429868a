// Starting, watching and ending the soak's two programs, and what /proc says
// about a process. Plain functions; nothing here waits without a limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

int64_t now_ms();

struct proc {
    pid_t pid = -1;  // -1 before the start
    bool reaped = false;
    int status = 0;  // the wait status once reaped
};

// The soak's own environment without the variables whose names start with
// one of `drop`, plus `add` ("NAME=value" each).
std::vector<std::string> environment(const std::vector<std::string> &drop, const std::vector<std::string> &add);

// Starts path with args (argv[1] on) and env; the child's descriptors 0, 1
// and 2 are fd0, fd1 and fd2 (which stay open here) and nothing else. The
// child dies with the soak (Linux). Returns 1, or 0 with *why.
int spawn(proc *p, const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &env,
          int fd0, int fd1, int fd2, std::string *why);

// Reaps the process if it has ended; 1 once reaped.
int poll_reaped(proc *p);
// Waits up to timeout_ms for the end; 1 once reaped.
int wait_reaped(proc *p, int timeout_ms);
// SIGKILL and reap.
void kill_and_reap(proc *p);
// "exit status N", "killed by signal N".
std::string describe(int status);

// The program the process runs now (/proc/PID/exe, which an exec changes
// while the pid stays), "" when it cannot be read.
std::string exe_of(pid_t pid);

// Number of open descriptors, -1 when /proc cannot be read.
int fd_count(pid_t pid);
// A "Vm..." field of /proc/PID/status in KiB, -1 when missing.
long status_kib(pid_t pid, const char *field);

}  // namespace soak
