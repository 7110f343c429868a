// quillmont-relay: carries an MCP client's stdio session to the Quillmont app
// and keeps it alive while the app restarts.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "batch.h"
#include "buffers.h"
#include "channel.h"
#include "check.h"
#include "clock.h"
#include "diagnostics.h"
#include "handoff.h"
#include "handover.h"
#include "hold.h"
#include "pending.h"
#include "platform.h"
#include "reconnect.h"
#include "session.h"
#include "settings.h"

// A relay started with a standard descriptor closed would hand that number to
// the key file or the channel, and then take the app's bytes for the client's.
static void keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// The client's input has ended while calls were in flight on an open channel
// (a request piped in, say): the app's answers are still carried to the
// client, until none is owed, the channel is lost, or the app has sent
// nothing for write_ms since heard_at (the end of input or its last bytes).
static struct {
    bool ended;
    int64_t heard_at;
} input;

// The end of the client's input, or a read of it that failed: the relay ends
// now, unless the app still owes answers on an open channel.
static void input_ends() {
    if (chan < 0 || npending == 0) quit_done();
    input.ended = true;
    input.heard_at = now_ms();
}

// After the client's input has ended: when the app's answers stop being worth
// waiting for, unless one comes; 0 while the input lasts.
static int64_t input_deadline() { return input.ended ? add_ms(input.heard_at, write_ms) : 0; }

// The nearest moment at which the loop has something to do; 0 for none.
static int64_t next_deadline() {
    int64_t input_at = input_deadline(), app_at = app_deadline();
    if (input_at == 0 || (app_at != 0 && app_at < input_at)) return app_at;
    return input_at;
}

// The poll timeout until deadline: -1 for none, 0 when it has passed.
static int wait_until(int64_t deadline, int64_t now) {
    if (deadline == 0) return -1;
    if (deadline <= now) return 0;
    int64_t wait = deadline - now;
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

// The checks of every pass, before the wait.
static void checks(char *read_buffer) {
    // The client held the relay up while it wrote to it: the app could make
    // no progress meanwhile that the relay would see.
    app_clocks_shift(out_waited_take());
    if (input.ended) {
        // Past the end of the input, an app that owes nothing, or that has
        // gone quiet, is done with, not gone: before the stall check.
        if (chan < 0 || npending == 0 || due(input_deadline(), now_ms())) quit_done();
    }
    stall_check();
    if (input.ended && chan < 0) quit_done();
    end_of_pass_checks(read_buffer);
}

// Reads what the descriptor has straight into b, at most 65536 bytes.
static ssize_t read_into(int fd, buf *b) {
    buf_reserve(b, 65536);
    ssize_t n = read(fd, b->data + b->len, 65536);
    if (n > 0) {
        b->len += static_cast<size_t>(n);
        b->data[b->len] = 0;
    }
    return n;
}

[[noreturn]] static void run_loop() {
    static char read_buffer[65536];  // lent to the hand-over for the client's last line
    for (;;) {
        checks(read_buffer);
        out_flush();  // everything the client is owed goes out before the wait
        // An ended input is not watched: it would be ready at every pass.
        pollfd fds[2] = {{input.ended ? -1 : 0, POLLIN, 0},
                         {chan, static_cast<short>(POLLIN | (to_app.len ? POLLOUT : 0)), 0}};
        nfds_t count = chan >= 0 ? 2 : 1;
        int64_t before = now_ms();
        int wait = wait_until(next_deadline(), before);
        int ready = poll_any(fds, count, wait);
        if (ready < 0 && errno != EINTR) quit_failed("poll: %s", strerror(errno));
        app_clocks_jumped(clock_jump(before, now_ms(), wait));
        if (ready > 0) {
            // The client's side first: its lines may queue bytes that the
            // flush below can then carry in the same pass.
            if (fds[0].revents & POLLNVAL) quit_done();
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                size_t scanned = in.len;  // everything before held no newline
                ssize_t n = read_into(0, &in);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) input_ends();
                if (n > 0 && handle_client_lines(&in, scanned) < 0) quit_line_too_long();
            }
            // A client line may have lost the channel meanwhile.
            if (chan >= 0 && count == 2) {
                if (fds[1].revents & POLLOUT) flush_app();
                if (chan >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
                    size_t scanned = from_app.len;
                    ssize_t n = read_into(chan, &from_app);
                    if (n > 0) {
                        input.heard_at = now_ms();
                        if (lines_of(&from_app, from_channel, scanned) < 0) drop_channel();
                    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                        drop_channel();
                    }
                }
            }
        }
    }
}

// Hosts pass no arguments; these are for a person at a terminal. Returns 1
// when --check was asked for; --help and --version end the process here.
static int take_arguments(int argc, char **argv) {
    int check = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help();
            quit_done();
        } else if (strcmp(argv[i], "--version") == 0) {
            print_version();
            quit_done();
        } else if (strcmp(argv[i], "--check") == 0) {
            check = 1;
        } else {
            note("ignoring argument %s", argv[i]);
        }
    }
    return check;
}

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    keep_standard_descriptors();
    int check = take_arguments(argc, argv);
    started_as = argv[0];
    read_settings();
    if (check) return run_check();
    note_ignored_settings();
    // A session handed back by the fallback server goes back to it at once
    // when the app is not there after all; the fallback waits for a change
    // before it tries again, so the two never start each other in a loop.
    int has_session = take_session_back();
    if (!open_channel()) {
        note_unreachable();
        become_server(has_session, "the app is not running");
    }
    note("connected to %s", sock_path);
    app_owes_from(now_ms());
    if (has_session)
        replay_session();
    else
        send_hello();
    note_fallback_trouble();
    run_loop();
}
