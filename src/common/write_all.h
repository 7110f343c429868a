// Writing every byte to a descriptor that may be non-blocking (a client may
// hand over such a standard output): the relay and quillmont-mcp write with
// this one loop. Plain inline POSIX, so the relay may include it.
#pragma once
#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.h"

// Writes every byte of the iovecs to fd (they are used up on the way).
// Returns 0, or -1 when fd cannot be written. A write that would block waits
// until it can go on when wait is set, and is a failure otherwise.
inline int write_all(int fd, iovec *iov, int count, bool wait) {
    while (count > 0) {
        ssize_t n = writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wait || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
            pollfd p{fd, POLLOUT, 0};
            if (poll_any(&p, 1, -1) < 0 && errno != EINTR) return -1;
            continue;
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// write_all of n bytes, waiting while fd would block.
inline int write_all(int fd, const char *bytes, size_t n) {
    iovec iov{const_cast<char *>(bytes), n};
    return write_all(fd, &iov, 1, true);
}
