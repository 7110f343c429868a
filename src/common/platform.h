// Everything that differs between Linux and macOS, behind a few small
// functions, each with its two forms side by side; the rest of the code is
// plain POSIX. A build with QUILLMONT_MACOS_FORMS takes the macOS form of each
// call that Linux has too, so that the tests run those forms here. Plain
// inline POSIX, so the relay may include it.
#pragma once
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(QUILLMONT_MACOS_FORMS)
#include <bsd/unistd.h>  // getpeereid, from libbsd
#endif

#if defined(__APPLE__) || defined(QUILLMONT_MACOS_FORMS)
#define QUILLMONT_PLAIN_FLAGS 1  // no SOCK_NONBLOCK, SOCK_CLOEXEC, accept4 or pipe2: fcntl afterwards
#endif

// The flags a new descriptor may get.
enum : int { FD_NONBLOCKING = 1, FD_CLOSE_ON_EXEC = 2 };

// Gives fd the flags (FD_NONBLOCKING, FD_CLOSE_ON_EXEC). 0, or -1 with errno.
inline int set_fd_flags(int fd, int flags) {
    if (flags & FD_CLOSE_ON_EXEC) {
        int f = fcntl(fd, F_GETFD);
        if (f < 0 || fcntl(fd, F_SETFD, f | FD_CLOEXEC) < 0) return -1;
    }
    if (flags & FD_NONBLOCKING) {
        int f = fcntl(fd, F_GETFL);
        if (f < 0 || fcntl(fd, F_SETFL, f | O_NONBLOCK) < 0) return -1;
    }
    return 0;
}

// A descriptor just made, with the flags set on it; closed again (and -1
// returned, errno kept) when they cannot be set.
inline int with_fd_flags(int fd, int flags) {
    if (fd < 0 || set_fd_flags(fd, flags) == 0) return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// socket(domain, type, 0) with the flags.
inline int socket_with(int domain, int type, int flags) {
#if defined(QUILLMONT_PLAIN_FLAGS)
    return with_fd_flags(socket(domain, type, 0), flags);
#else
    int linux_flags = (flags & FD_NONBLOCKING ? SOCK_NONBLOCK : 0) | (flags & FD_CLOSE_ON_EXEC ? SOCK_CLOEXEC : 0);
    return socket(domain, type | linux_flags, 0);
#endif
}

// accept(listener) with the flags on the new connection. On macOS a
// connection does not inherit the listener's O_NONBLOCK, so it is set always.
inline int accept_with(int listener, int flags) {
#if defined(QUILLMONT_PLAIN_FLAGS)
    return with_fd_flags(accept(listener, nullptr, nullptr), flags);
#else
    int linux_flags = (flags & FD_NONBLOCKING ? SOCK_NONBLOCK : 0) | (flags & FD_CLOSE_ON_EXEC ? SOCK_CLOEXEC : 0);
    return accept4(listener, nullptr, nullptr, linux_flags);
#endif
}

// pipe(ends) with the flags on both ends. 0, or -1 with errno.
inline int pipe_with(int ends[2], int flags) {
#if defined(QUILLMONT_PLAIN_FLAGS)
    if (pipe(ends) != 0) return -1;
    if (set_fd_flags(ends[0], flags) == 0 && set_fd_flags(ends[1], flags) == 0) return 0;
    int err = errno;
    close(ends[0]);
    close(ends[1]);
    errno = err;
    return -1;
#else
    return pipe2(ends, (flags & FD_NONBLOCKING ? O_NONBLOCK : 0) | (flags & FD_CLOSE_ON_EXEC ? O_CLOEXEC : 0));
#endif
}

// send() that never raises SIGPIPE for a departed peer (EPIPE instead).
// macOS has no MSG_NOSIGNAL in every SDK; the programs ignore SIGPIPE anyway.
inline ssize_t send_quietly(int fd, const void *bytes, size_t n) {
#if defined(MSG_NOSIGNAL) && !defined(__APPLE__)
    return send(fd, bytes, n, MSG_NOSIGNAL);
#else
    return send(fd, bytes, n, 0);
#endif
}

// The user of the peer of a connected local socket into *uid. 0, or -1 with errno.
inline int peer_uid(int fd, uid_t *uid) {
#if defined(__APPLE__) || defined(QUILLMONT_MACOS_FORMS)
    gid_t gid;
    return getpeereid(fd, uid, &gid);
#else
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    *uid = cred.uid;
    return 0;
#endif
}

// Milliseconds of a clock that never goes back and stops while the machine
// sleeps: the time the app had to do something. Linux's CLOCK_MONOTONIC stops
// during suspend; macOS's CLOCK_MONOTONIC keeps counting, CLOCK_UPTIME_RAW does not.
inline int64_t uptime_ms() {
    timespec ts{};
#if defined(__APPLE__)
    clock_gettime(CLOCK_UPTIME_RAW, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The path of the running program's file as the system names it, into out:
// on Linux the file itself (links resolved by the kernel); on macOS the path
// it was started by, which may pass through links. 1 when it fits, else 0
// (out empty).
inline int executable_path(char *out, size_t size) {
    if (size == 0) return 0;
    out[0] = 0;
#if defined(__APPLE__)
    uint32_t n = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (_NSGetExecutablePath(out, &n) != 0) {
        out[0] = 0;
        return 0;
    }
#else
    ssize_t n = readlink("/proc/self/exe", out, size);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
#endif
    return 1;
}

// poll(), except that a descriptor which is open but which poll cannot wait
// on (macOS answers POLLNVAL for a terminal) is waited on with select()
// instead; the whole set is then waited on that way. A closed descriptor
// still reports POLLNVAL.
inline int poll_any(pollfd *fds, nfds_t count, int timeout_ms) {
    int ready = poll(fds, count, timeout_ms);
    if (ready <= 0) return ready;
    bool retry = false;
    for (nfds_t i = 0; i < count; i++) {
        if (!(fds[i].revents & POLLNVAL) || fds[i].fd < 0) continue;
        if (fcntl(fds[i].fd, F_GETFD) == -1 || fds[i].fd >= FD_SETSIZE) return ready;  // truly invalid
        retry = true;
    }
    if (!retry) return ready;
    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    int top = -1;
    for (nfds_t i = 0; i < count; i++) {
        int fd = fds[i].fd;
        if (fd < 0) continue;
        if (fds[i].events & POLLIN) FD_SET(fd, &reads);
        if (fds[i].events & POLLOUT) FD_SET(fd, &writes);
        if (fd > top) top = fd;
    }
    timeval tv{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    ready = select(top + 1, &reads, &writes, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (ready < 0) return ready;
    int n = 0;
    for (nfds_t i = 0; i < count; i++) {
        int fd = fds[i].fd;
        fds[i].revents = 0;
        if (fd < 0) continue;
        if (FD_ISSET(fd, &reads)) fds[i].revents |= POLLIN;
        if (FD_ISSET(fd, &writes)) fds[i].revents |= POLLOUT;
        if (fds[i].revents) n++;
    }
    return n;
}

// The longest "NAME=value" string that exec passes, its NUL included: Linux
// refuses one past 32 pages (MAX_ARG_STRLEN); macOS has no such limit.
inline size_t exec_string_max() {
#if defined(__linux__)
    return 131072;
#else
    return SIZE_MAX;
#endif
}

// The bytes that exec can still take for new environment strings (their
// NULs and pointers included), beside the current environment and the
// given bytes of arguments: the system's limit for arguments and environment
// together (sysconf(_SC_ARG_MAX): about 1 MiB on macOS, a quarter of the
// stack limit on Linux), less what is in use, less a margin.
inline size_t exec_room(size_t argument_bytes) {
    extern char **environ;
    long arg_max = sysconf(_SC_ARG_MAX);
    size_t limit =
        arg_max > 0 ? static_cast<size_t>(arg_max) : 262144;  // POSIX's least is 4096; macOS 10.x had 256 KiB
    size_t used = argument_bytes + 2 * sizeof(char *);
    for (char **e = environ; *e; e++) used += strlen(*e) + 1 + sizeof(char *);
    size_t margin = 4096;  // the executable's path and the alignment the kernel adds
    return used + margin < limit ? limit - used - margin : 0;
}
