// Preloaded into a program under test, poll() answers as macOS's does: a
// terminal cannot be waited on and reports POLLNVAL at once, whatever else
// the set holds. Everything else goes to the real poll().
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
    using poll_fn = int (*)(pollfd *, nfds_t, int);
    static poll_fn real = reinterpret_cast<poll_fn>(dlsym(RTLD_NEXT, "poll"));
    int invalid = 0;
    for (nfds_t i = 0; i < count; i++) {
        fds[i].revents = 0;
        if (fds[i].fd >= 0 && isatty(fds[i].fd)) {
            fds[i].revents = POLLNVAL;
            invalid++;
        }
    }
    return invalid ? invalid : real(fds, count, timeout);
}
