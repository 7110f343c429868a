// The app channel seen from outside: no descriptor leaks over many failed
// attempts, the key read again at every attempt, a listener that never
// accepts, and the cap on the outbound queue.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support.h"

namespace e2e {
namespace {

using E2eChannel = relay_fixture;

TEST_F(E2eChannel, ManyFailedAttemptsLeakNoDescriptor) {
    for (bool file_left : {false, true}) {
        SCOPED_TRACE(file_left ? "socket file without a listener" : "no socket file");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_RETRY_MS=20"}));
        int connected = settled_fd_count();
        ASSERT_GT(connected, 3);
        ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
        int bound = -1;
        if (file_left) {
            // Bound but never listening: every attempt is refused.
            bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(bound, 0);
            sockaddr_un addr = unix_address(sock());
            ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        usleep(300 * 1000);
        int early = settled_fd_count();
        usleep(1500 * 1000);  // some 75 more attempts
        int late = settled_fd_count();
        EXPECT_EQ(early, connected - 1);
        EXPECT_EQ(late, connected - 1);
        if (bound >= 0) {
            close(bound);
            unlink(sock().c_str());
        }
        // It kept trying all along.
        ASSERT_TRUE(app_listen(a, sock()));
        ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        EXPECT_EQ(settled_fd_count(), connected);
    }
}

// A FIFO in place of the key while the app is away is no key: the attempts
// fail at once and the loop goes on serving the client (no open or read waits
// for a writer), until a key file is back.
TEST_F(E2eChannel, KeyThatIsAFifoDuringAReconnectionIsNoKey) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string path = dir + "/console.key";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    usleep(300 * 1000);  // a few attempts, each one meeting the FIFO
    EXPECT_TRUE(app_no_connection(a, 0)) << "connected without a key";
    for (const char *id : {"1", "2"}) {
        ASSERT_TRUE(relay_send(r, execute_call(id, "host_status") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(updating(id)));
        usleep(150 * 1000);
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(write_file(path, key + "\n"));
    ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
}

TEST_F(E2eChannel, KeyIsReadAgainAtEveryAttempt) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_TRUE(write_file(dir + "/console.key", "beef\n"));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello("beef")));

    // A key that turns bad while the app is away: the listener is there, but
    // no attempt reaches it until the key is good again.
    ASSERT_TRUE(write_file(dir + "/console.key", "BEEF\n"));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    EXPECT_TRUE(app_no_connection(a, 600));
    ASSERT_TRUE(write_file(dir + "/console.key", "cafe"));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello("cafe")));
}

TEST_F(E2eChannel, ListenerThatNeverAcceptsIsGivenUpWhileItOwesAnAnswer) {
    ASSERT_TRUE(app_listen(a, sock()));
    ASSERT_NO_FATAL_FAILURE(start({"QUILLMONT_RELAY_GIVE_UP_MS=800"}));
    ASSERT_TRUE(relay_wait_err(r, note("connected to " + sock())));
    const std::string init = initialize_line("0", CLIENT_PARAMS);
    const std::string call = execute_call("1", "host_status");
    int64_t sent = now_ms();
    ASSERT_TRUE(relay_send(r, init + "\n" + call + "\n"));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_GE(now_ms() - sent, 790);
    EXPECT_TRUE(relay_wait_err(
        r, note("becomes today's server (the app took the session but did not answer within the time)")));
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list({init, call}));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
    EXPECT_EQ(rec.fds, (std::vector<int>{0, 1, 2}));

    // What waited in the never-accepted connection: the hello and both lines,
    // then the end.
    ASSERT_TRUE(app_accept(a, c, 0));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(init));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    EXPECT_TRUE(conn_wait_eof(c));
    EXPECT_EQ(c.buf, "");
}

// The app takes the hello and then reads nothing. Once the socket is full,
// what the socket holds is known (FIONREAD on the app's end), so the queue
// can be filled to exactly 32 MiB, or one byte more.
TEST_F(E2eChannel, QueueOfExactly32MiBIsKeptAndOneByteMoreLosesTheChannel) {
    const size_t cap = 33554432;
    for (size_t extra : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(extra ? "one byte over" : "exactly 32 MiB");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_WRITE_MS=120000"}));
        app_stop(a);  // no reconnection afterwards
        auto notice = [](size_t len, char fill) {
            const std::string head = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/fill\",\"params\":\"";
            return head + std::string(len - head.size() - 2, fill) + "\"}";
        };
        // Fill the socket; the rest of the line waits in the queue.
        std::string forwarded = notice(1000000, 'a') + "\n";
        ASSERT_TRUE(relay_send(r, forwarded));
        int held = 0, before = -1;
        for (int64_t until = now_ms() + wait_ms; now_ms() < until; usleep(100 * 1000)) {
            ASSERT_EQ(ioctl(c.fd, FIONREAD, &held), 0);
            if (held > 0 && held == before) break;
            before = held;
        }
        ASSERT_GT(held, 0);
        const size_t taken = c.buf.size() + static_cast<size_t>(held);  // past the hello
        ASSERT_LT(taken, forwarded.size()) << "the socket took the whole line";
        size_t queued = forwarded.size() - taken;
        // Lines of at most 1000000 bytes (each with its newline) up to the cap.
        size_t want = cap + extra - queued;
        std::string more;
        while (want > 0) {
            size_t len = want > 1000001 ? 1000000 : want - 1;
            if (want > 1000001 && want - 1000001 < 200) len = 999000;  // keep the last line a sensible size
            more += notice(len, 'b') + "\n";
            want -= len + 1;
        }
        ASSERT_TRUE(relay_send(r, more, 60000));
        forwarded += more;
        // Refused for its id with a channel; without one the relay answers the ping itself.
        ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}\n", 60000));
        if (extra == 0) {
            ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id("true")));
            EXPECT_EQ(relay_err(r), note("connected to " + sock()));
            // Everything arrives, in order, once the app reads.
            std::string got;
            while (got.size() < forwarded.size()) {
                std::string line;
                if (!conn_line(c, line)) break;
                got += line + "\n";
            }
            EXPECT_TRUE(got == forwarded) << "the app got " << got.size() << " of " << forwarded.size() << " bytes";
        } else {
            ASSERT_NO_FATAL_FAILURE(client_gets(ping_result("true")));
            EXPECT_EQ(relay_err(r), note("connected to " + sock()) +
                                        note("the app takes nothing; 33554433 bytes wait for it") +
                                        note("the app's channel closed; 0 call(s) kept to send again"));
            // What the socket took is all the app ever gets.
            ASSERT_TRUE(conn_wait_eof(c));
            EXPECT_EQ(c.buf.size(), taken);
        }
    }
}

}  // namespace
}  // namespace e2e
