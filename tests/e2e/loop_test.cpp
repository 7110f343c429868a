// The event loop seen from outside: the client's side first in a pass, the
// end of the client's input, the app closing, the line limits on both sides,
// the answer clock that runs only while something is owed, and a client that
// reads its output slowly or not at all for a while.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support.h"

namespace e2e {
namespace {

struct E2eLoop : relay_fixture {
    void send_read_call() {
        const std::string call = execute_call("1", "host_status");
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
    }
};

// A JSON notification line of exactly len bytes (without its newline).
std::string line_of_size(size_t len) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/big\",\"params\":{\"pad\":\"";
    const std::string tail = "\"}}";
    return head + std::string(len - head.size() - tail.size(), 'z') + tail;
}

TEST_F(E2eLoop, ClientLineIsHandledBeforeTheAppsAnswerOfTheSamePass) {
    if (!read_file("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall to see the relay blocked";
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::string call = execute_call("1", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));

    // Hold the relay in a write to our stdout pipe, which we do not read.
    const std::string big = line_of_size(512 * 1024);
    ASSERT_TRUE(conn_send(c, big + "\n"));
    int64_t until = now_ms() + wait_ms;
    while (!relay_blocked_on_stdout(r) && now_ms() < until) usleep(2000);
    ASSERT_TRUE(relay_blocked_on_stdout(r)) << "the relay never blocked on its stdout";

    // Meanwhile both sides get something to read: the app's answer and a
    // client line that the relay answers itself.
    ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}\n"));
    usleep(100 * 1000);

    ASSERT_NO_FATAL_FAILURE(client_gets(big));
    ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id("true")));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
}

// A request piped in: the client's input ends with calls in flight, and the
// app's lines still reach the client until every call is answered, the
// channel is lost, or the app has sent nothing for QUILLMONT_RELAY_WRITE_MS.
// Then the relay ends with status 0, and nothing more reaches the client.
struct end_case {
    const char *name;
    std::vector<std::string> app;   // the app's lines after the end of input, one at a time, 200 ms apart
    bool app_closes;                // then the app closes its end
    std::vector<std::string> seen;  // what the client gets
    int at_least_ms, at_most_ms;    // how long after the end of input the relay ends
};

TEST_F(E2eLoop, EndOfClientInputWaitsForTheAnswersStillOwed) {
    const std::string notice = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}";
    const end_case cases[] = {
        {"every call answered",
         {notice, result_line("1"), result_line("2")},
         false,
         {notice, result_line("1"), result_line("2")},
         300,
         5000},
        {"one answered, then silence", {result_line("1")}, false, {result_line("1")}, 1000, 8000},
        {"the channel lost", {result_line("2")}, true, {result_line("2"), interrupted("1", "deploy")}, 150, 5000},
    };
    for (const end_case &ec : cases) {
        SCOPED_TRACE(ec.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_WRITE_MS=900"}));
        ASSERT_NO_FATAL_FAILURE(initialize());
        const std::string deploy = execute_call("1", "deploy"), status = execute_call("2", "host_status");
        ASSERT_TRUE(relay_send(r, deploy + "\n" + status + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(deploy));
        ASSERT_NO_FATAL_FAILURE(app_gets(status));
        int64_t closed = now_ms();
        relay_close_stdin(r);
        for (const std::string &line : ec.app) {
            usleep(200 * 1000);
            ASSERT_TRUE(conn_send(c, line + "\n"));
        }
        if (ec.app_closes) conn_close(c);
        for (const std::string &line : ec.seen) ASSERT_NO_FATAL_FAILURE(client_gets(line));
        ASSERT_TRUE(relay_wait(r)) << relay_err(r);
        int64_t took = now_ms() - closed;
        EXPECT_GE(took, ec.at_least_ms);
        EXPECT_LT(took, ec.at_most_ms);
        EXPECT_EQ(relay_exit_code(r), 0) << relay_err(r);
        std::string rest;
        ASSERT_TRUE(relay_out_to_eof(r, rest));
        EXPECT_EQ(rest, "") << "nothing more may reach the client";
        if (!ec.app_closes) {
            EXPECT_EQ(relay_err(r), note("connected to " + sock()));
            EXPECT_TRUE(conn_wait_eof(c, 20000));
        }
    }
}

TEST_F(E2eLoop, EndOfClientInputWithNothingInFlightEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    int64_t closed = now_ms();
    relay_close_stdin(r);
    ASSERT_TRUE(relay_wait(r));
    EXPECT_LT(now_ms() - closed, 5000);  // the write time is 10000
    EXPECT_EQ(relay_exit_code(r), 0);
    EXPECT_TRUE(conn_wait_eof(c));
}

TEST_F(E2eLoop, AppThatClosesIsTriedAgainOneRetryLaterNotAtOnce) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_RETRY_MS=400"}));
    int64_t closed = now_ms();
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(app_accept(a, c));
    int64_t back = now_ms();
    EXPECT_GE(back - closed, 400) << "tried again before retry_ms had passed";
    EXPECT_LT(back - closed, 5000);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_TRUE(relay_wait_err(r, note("the app's channel is back")));
}

TEST_F(E2eLoop, AppLineUpToTheLimitPassesAndOneByteMoreDropsTheChannel) {
    for (size_t len : {size_t{1048576}, size_t{1048577}}) {
        SCOPED_TRACE(len);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(initialize());
        const std::string call = execute_call("1", "host_status");
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
        const std::string big = line_of_size(len);
        ASSERT_TRUE(conn_send(c, big));  // no newline yet
        if (len == 1048576) {
            EXPECT_TRUE(conn_quiet(c, 500)) << "the channel was dropped at the limit";
            ASSERT_TRUE(conn_send(c, "\n"));
            ASSERT_NO_FATAL_FAILURE(client_gets(big));
            EXPECT_EQ(relay_err(r).find("channel closed"), std::string::npos);
        } else {
            EXPECT_TRUE(conn_wait_eof(c)) << "the channel was kept past the limit";
            ASSERT_TRUE(relay_wait_err(r, note("the app's channel closed; 1 call(s) kept to send again")));
            EXPECT_TRUE(relay_quiet(r, 200)) << "part of the unfinished line reached the client";
            // The relay comes back and replays the session.
            ASSERT_TRUE(app_accept(a, c));
            ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
            ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
            ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
            ASSERT_NO_FATAL_FAILURE(app_gets(call));
        }
    }
}

TEST_F(E2eLoop, ClientLineOverTheLimitEndsWith65) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    // A complete line first: it is handled before the relay gives up on the rest.
    const std::string over = line_of_size(1048577);
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}\n" + over.substr(0, 600000)));
    usleep(100 * 1000);
    ASSERT_TRUE(relay_send(r, over.substr(600000)));
    ASSERT_TRUE(relay_wait(r));
    EXPECT_EQ(relay_exit_code(r), 65);
    ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id("true")));
    EXPECT_EQ(relay_err(r), note("connected to " + sock()) + note("a line longer than the limit from the client"));
}

TEST_F(E2eLoop, ClientLineAtTheLimitIsForwardedWhole) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string limit = line_of_size(1048576);
    ASSERT_TRUE(relay_send(r, limit));
    EXPECT_TRUE(relay_alive_after(r, 500)) << relay_err(r);
    ASSERT_TRUE(relay_send(r, "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(limit));
}

TEST_F(E2eLoop, SilenceIsNeverGivenUpWhileNothingIsOwed) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=300"}));
    // A notification owes nothing either.
    ASSERT_TRUE(relay_send(r, INITIALIZED_LINE + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    EXPECT_TRUE(relay_quiet(r, 1200)) << "handed over although nothing was owed";
    EXPECT_EQ(relay_err(r), note("connected to " + sock()));
}

TEST_F(E2eLoop, FirstCallStartsTheAnswerClockAfresh) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=4000"}));
    // Well after start-up the first call is made: the app has give_up_ms from
    // now, not from start-up (which would end it 1500 ms after the call).
    usleep(2500 * 1000);
    const std::string call = execute_call("1", "host_status");
    int64_t sent = now_ms();
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    // Neither a notification nor a second call while one is owed moves the
    // clock again (which would end it 7000 ms after the first call): the
    // bounds leave a slow machine seconds on either side.
    usleep(3000 * 1000);
    const std::string second = execute_call("2", "consoles");
    ASSERT_TRUE(relay_send(r, INITIALIZED_LINE + "\n" + second + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(second));
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away("1")));  // no initialize: nothing to hand the calls to
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away("2")));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    int64_t handed = now_ms() - sent;
    EXPECT_GE(handed, 3990) << "the clock ran from start-up";
    EXPECT_LT(handed, 6000) << "the clock was started again by the second call";
    EXPECT_TRUE(relay_wait_err(
        r, note("becomes today's server (the app took the session but did not answer within the time)")));
}

TEST_F(E2eLoop, SlowButSteadyAppIsNeverTakenAsGone) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_WRITE_MS=1000"}));
    // Far more than the socket holds, so the relay keeps a queue that drains
    // only as fast as the app reads: 64 KiB every 100 ms.
    std::string expected;
    for (int i = 0; i < 16; i++) expected += line_of_size(128 * 1024 + i) + "\n";
    ASSERT_TRUE(relay_send(r, expected));
    std::string got;
    int64_t until = now_ms() + 60000;
    while (got.size() < expected.size() && now_ms() < until) {
        char chunk[65536];
        ssize_t n = read(c.fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n > 0) got.append(chunk, static_cast<size_t>(n));
        usleep(100 * 1000);
    }
    EXPECT_TRUE(got == expected) << "the app got " << got.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(relay_err(r), note("connected to " + sock()));
}

TEST_F(E2eLoop, WriteErrorLosesTheChannelAndSettlesTheCallThatCausedIt) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    // The app stops reading without closing: the relay sees nothing until it
    // writes, and then a broken pipe, which must not kill it.
    ASSERT_EQ(shutdown(c.fd, SHUT_RD), 0);
    ASSERT_TRUE(relay_send(r, execute_call("1", "deploy") + "\n" + execute_call("2", "consoles") + "\n"));
    // The call whose forwarding lost the channel was already in the table.
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("1", "deploy")));
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("2")));
    ASSERT_TRUE(relay_wait_err(r, note("the app's channel closed; 0 call(s) kept to send again")));
    ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    EXPECT_TRUE(conn_quiet(c, 200));
}

TEST_F(E2eLoop, EndOfInputWhileTheAppIsAwayEndsWithZero) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=1000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(send_read_call());
    ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
    std::string rest;
    ASSERT_TRUE(relay_out_to_eof(r, rest));
    EXPECT_EQ(rest, "");
    EXPECT_EQ(relay_err(r).find("becomes today's server"), std::string::npos);
}

// A client that stops reading holds the relay up in a write to its stdout.
// That time is the client's: neither the app's write-stall clock (bytes wait
// for the app) nor its answer clock (a call is owed) may run out meanwhile.
TEST_F(E2eLoop, TimeTheClientHoldsTheRelayUpDoesNotCountAgainstTheApp) {
    constexpr int limit_ms = 1500;
    const std::string limit = std::to_string(limit_ms);
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_WRITE_MS=" + limit, "QUILLMONT_RELAY_GIVE_UP_MS=" + limit}));
    // The app has said nothing on this channel yet, so its answer clock runs
    // from this call.
    const std::string call = execute_call("1", "deploy");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    // The app now reads nothing for a while: more than its socket holds stays
    // queued in the relay. And the client reads nothing: far more replies
    // than its pipe holds.
    const std::string big = line_of_size(1024 * 1024);
    std::string pings;
    for (int i = 0; i < 1000; i++) pings += "{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}\n";
    ASSERT_TRUE(relay_send(r, big + "\n" + pings));
    usleep(3 * limit_ms * 1000);
    if (read_file("/proc/self/syscall")) {
        EXPECT_TRUE(relay_blocked_on_stdout(r)) << "the client never held it up";
    }

    for (int i = 0; i < 1000; i++) ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id("true")));
    ASSERT_NO_FATAL_FAILURE(app_gets(big));
    ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
    EXPECT_EQ(relay_err(r), note("connected to " + sock()));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

// Some clients hand over a non-blocking stdout: a write that would block
// waits for the client to read, and the session goes on.
TEST_F(E2eLoop, NonBlockingStdoutReadSlowlyGetsEveryAnswerInOrder) {
    constexpr int calls = 3000, per_round = 100;
    nonblocking_out = true;
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string result = "{\"pad\":\"" + std::string(1000, 'p') + "\"}";
    // The client reads 16 KiB at a time with a pause after each read, far
    // slower than the relay writes.
    std::string got;
    std::atomic<int> lines_read = 0;
    std::jthread reader([&](std::stop_token stop) {
        int64_t until = now_ms() + 120000;
        while (lines_read < calls && !stop.stop_requested() && now_ms() < until) {
            char chunk[16384];
            ssize_t n = read(r.out, chunk, sizeof chunk);
            if (n == 0) break;
            if (n > 0) {
                got.append(chunk, static_cast<size_t>(n));
                lines_read += static_cast<int>(std::count(chunk, chunk + n, '\n'));
            }
            usleep(2000);
        }
    });
    std::string expected;
    for (int first = 1; first <= calls; first += per_round) {
        // At most two rounds in flight, well within the table's 256 calls.
        int64_t until = now_ms() + wait_ms;
        while (lines_read < first - 1 - per_round && now_ms() < until) usleep(1000);
        std::string requests, answers;
        for (int id = first; id < first + per_round; id++) {
            requests += execute_call(std::to_string(id), "host_status") + "\n";
            answers += result_line(std::to_string(id), result) + "\n";
        }
        ASSERT_TRUE(relay_send(r, requests)) << relay_err(r);
        for (int id = first; id < first + per_round; id++)
            ASSERT_NO_FATAL_FAILURE(app_gets(execute_call(std::to_string(id), "host_status")));
        ASSERT_TRUE(conn_send(c, answers)) << relay_err(r);
        expected += answers;
    }
    reader.join();
    EXPECT_TRUE(got == expected) << "the client got " << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(relay_alive_after(r, 0)) << "it ended before the end of its input";
    EXPECT_EQ(relay_err(r), note("connected to " + sock()));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

}  // namespace
}  // namespace e2e
