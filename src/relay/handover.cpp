#include "handover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "buffers.h"
#include "channel.h"
#include "clock.h"
#include "handoff.h"
#include "platform.h"
#include "session.h"
#include "settings.h"

// Replaces the process with the fallback server; returns only when execv
// failed, with its errno. An upgrade of a versioned install removes the
// folder the relay's own file was found in (links resolved); the folder it
// was started from may still hold the fallback server then.
static void exec_fallback() {
    out_flush();  // what the client is owed goes before the server that answers from now on
    char *argv[] = {fallback, nullptr};
    execv(fallback, argv);
    if (errno != ENOENT || !fallback_unresolved[0]) return;
    char *again[] = {fallback_unresolved, nullptr};
    execv(fallback_unresolved, again);
    if (errno == ENOENT) return;
    // Its failure is the one to report: it names the file that is there.
    memcpy(fallback, fallback_unresolved, sizeof fallback);
}

void become_server(int has_session, const char *reason) {
    note("becomes today's server (%s)", reason);
    put_session(has_session, strlen(fallback) + 1);
    exec_fallback();
    if (errno == E2BIG && put_smallest_session()) exec_fallback();
    quit_no_fallback(fallback);
}

void give_up(const char *reason, char *read_buffer) {
    if (chan >= 0) lost_channel();
    out_flush();  // the calls that may have acted hear so before any wait
    if (in.len > 0) {
        // The client is in the middle of a line. Give it a moment to finish,
        // so that the line is answered here rather than lost with the process
        // image; a silent client ends the wait within 2000 ms.
        int64_t deadline = now_ms() + 2000;
        size_t scanned = 0;  // bytes of in already known to hold no newline
        while (!memchr(in.data + scanned, '\n', in.len - scanned)) {
            scanned = in.len;
            int64_t left = deadline - now_ms();
            pollfd p{0, POLLIN, 0};
            if (poll_any(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
            ssize_t n = read(0, read_buffer, 65536);
            if (n <= 0) break;
            buf_add(&in, read_buffer, static_cast<size_t>(n));
        }
        lines_of(&in, from_client);
    }
    become_server(1, reason);
}
