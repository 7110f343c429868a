// Faults on either side, each with its outcome and with nothing left behind:
// an app that stops reading, one that floods bytes without a newline, one
// that closes right after the hello, one that answers ids it was never sent;
// a client whose input ends in the middle of a line, or whose reader goes
// away in the middle of an answer; a fallback server that is missing when
// the relay gives up.
//
// The leak checks: the relay's descriptors are back to their number from
// before the fault once the session goes on, and the relay then ends at the
// end of its input with status 0, which under AddressSanitizer also means
// that LeakSanitizer, run at that exit, found no leak. The two faults that
// end the relay through _exit (a reader gone, a fallback missing) escape
// LeakSanitizer; valgrind's leak check, which runs at any exit, covers them
// (under_valgrind.sh).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support.h"

namespace e2e {
namespace {

const std::string GONE = "becomes today's server (the app did not come back within the time)";
const std::string SILENT = "becomes today's server (the app took the session but did not answer within the time)";

struct E2eFault : relay_fixture {
    const std::string reading = execute_call("1", "host_status");
    const std::string acting = execute_call("2", "restart_service");

    void send_calls(const std::vector<std::string> &calls) {
        for (const auto &call : calls) {
            ASSERT_TRUE(relay_send(r, call + "\n"));
            ASSERT_NO_FATAL_FAILURE(app_gets(call));
        }
    }

    // A new connection from the relay, and the session replayed on it.
    void replay_with(const std::vector<std::string> &kept) {
        ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
        ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
        for (const auto &call : kept) ASSERT_NO_FATAL_FAILURE(app_gets(call));
        ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n"));
    }
};

std::string notice_of_size(size_t len) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/fill\",\"params\":\"";
    return head + std::string(len - head.size() - 2, 'f') + "\"}";
}

// The app takes the hello and the calls, then reads nothing more while the
// client keeps sending: after write_ms without progress, or once more than
// 32 MiB wait, the app is taken as gone. The acting call is answered, the
// read is kept, and the session is replayed when the app is back.
TEST_F(E2eFault, AppThatStopsReadingIsTakenAsGoneAndTheSessionGoesOn) {
    struct stall_case {
        const char *name;
        std::string write_ms;
        size_t fill;        // bytes the client sends once the app stops reading
        std::string first;  // the first diagnostic, up to its variable part
    };
    const std::vector<stall_case> cases = {
        {"nothing taken for write_ms", "600", 4 * 1000001,
         note("the app took nothing for 600 ms; it is taken as gone")},
        {"more than 32 MiB wait", "120000", 34 * 1000001, "quillmont-relay: the app takes nothing; "},
    };
    for (const auto &sc : cases) {
        SCOPED_TRACE(sc.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_WRITE_MS=" + sc.write_ms}));
        ASSERT_NO_FATAL_FAILURE(initialize());
        int before = settled_fd_count();
        ASSERT_GT(before, 3);
        ASSERT_NO_FATAL_FAILURE(send_calls({reading, acting}));
        // No new connection until the relay has read everything the client sent.
        app_stop(a);
        std::string fill;
        for (size_t sent = 0; sent < sc.fill; sent += 1000001) fill += notice_of_size(1000000) + "\n";
        ASSERT_TRUE(relay_send(r, fill, 120000));
        ASSERT_TRUE(relay_wait_err(r, sc.first, 60000)) << relay_err(r);
        ASSERT_TRUE(relay_wait_err(r, note("the app's channel closed; 1 call(s) kept to send again")));
        ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("2", "restart_service")));
        // Answered by the relay: every fill line before it has been read.
        ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":\"probe\",\"method\":\"ping\"}\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(ping_result("\"probe\"")));

        ASSERT_TRUE(app_listen(a, sock()));
        ASSERT_NO_FATAL_FAILURE(replay_with({reading}));
        ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
        EXPECT_EQ(settled_fd_count(), before);
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());
    }
}

// The app writes megabytes with no newline, three times over: each time the
// relay drops the channel once the unfinished line passes 1 MiB, passes none
// of those bytes on, and carries the session to the next connection.
TEST_F(E2eFault, AppThatFloodsWithoutNewlineIsDroppedEveryTime) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    int before = settled_fd_count();
    const std::string chunk(1 << 20, 'x');
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        const std::string read_call = execute_call(std::to_string(round * 10 + 1), "consoles");
        const std::string act_call = execute_call(std::to_string(round * 10 + 2), "stop_service");
        ASSERT_NO_FATAL_FAILURE(send_calls({read_call, act_call}));
        // Sending fails once the relay has closed its end; 16 MiB would mean it
        // never did.
        size_t flooded = 0;
        while (flooded < 16 * chunk.size() && conn_send(c, chunk)) flooded += chunk.size();
        EXPECT_LT(flooded, 16 * chunk.size()) << "the relay took 16 MiB without a newline";
        ASSERT_TRUE(relay_wait_err(r, note("the app's channel closed; 1 call(s) kept to send again"), wait_ms, round));
        ASSERT_NO_FATAL_FAILURE(client_gets(interrupted(std::to_string(round * 10 + 2), "stop_service")));
        ASSERT_NO_FATAL_FAILURE(replay_with({read_call}));
        ASSERT_TRUE(conn_send(c, result_line(std::to_string(round * 10 + 1)) + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line(std::to_string(round * 10 + 1))));
        EXPECT_TRUE(relay_quiet(r, 100)) << "more reached the client";
        EXPECT_EQ(settled_fd_count(), before);
    }
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

// An app that closes each new connection as soon as it has read the hello,
// without a line, turns the relay away (a key it does not take): after three
// such closes in a row the relay says so once and hands the session over at
// once, long before give_up_ms, and the fallback server gets the kept call
// and no descriptor of the relay's. A line from the app breaks the row, and
// so does a connection that lasts past 1000 ms: that app is restarting, and
// once it stays the session goes on.
TEST_F(E2eFault, AppThatClosesRightAfterTheHello) {
    const std::string refuses =
        note("the app closed the channel right after the hello 3 times: it refuses this relay (check console.key)");
    const std::string handed = note("becomes today's server (the app refuses this relay)");
    struct refusal_case {
        const char *name;
        std::string plan;  // per connection: c closes after the hello, s says a word first, l closes after 1300 ms
        bool refused;
    };
    const std::vector<refusal_case> cases = {
        {"every time", "ccc", true},
        {"a line breaks the row", "ccscc", false},
        {"a late close breaks the row", "cclcc", false},
    };
    for (const auto &rc : cases) {
        SCOPED_TRACE(rc.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=30000"}));
        ASSERT_NO_FATAL_FAILURE(initialize());
        int before = settled_fd_count();
        ASSERT_NO_FATAL_FAILURE(send_calls({reading, acting}));
        // The first loss comes after the app has spoken: no refusal.
        ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
        ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("2", "restart_service")));
        int64_t first = now_ms();
        for (char step : rc.plan) {
            ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
            ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
            if (step == 's') {
                const std::string word = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}";
                ASSERT_TRUE(conn_send(c, word + "\n"));
                ASSERT_NO_FATAL_FAILURE(client_gets(word));
            }
            if (step == 'l') usleep(1300 * 1000);
            ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
        }
        if (rc.refused) {
            ASSERT_NO_FATAL_FAILURE(stub_started());
            EXPECT_LT(now_ms() - first, 10000) << "the relay waited for give_up_ms";
            EXPECT_TRUE(app_no_connection(a, 0)) << "the relay tried again after the third refusal";
            EXPECT_EQ(relay_err_count(r, refuses), 1) << relay_err(r);
            EXPECT_TRUE(relay_wait_err(r, handed)) << relay_err(r);
            stub_record rec;
            ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
            EXPECT_EQ(rec.fds, (std::vector<int>{0, 1, 2})) << "descriptors leaked into the fallback";
            EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
            EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list({reading}));
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(replay_with({reading}));
        ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
        EXPECT_EQ(relay_err_count(r, "becomes today's server"), 0) << relay_err(r);
        EXPECT_EQ(relay_err_count(r, refuses), 0) << relay_err(r);
        EXPECT_EQ(settled_fd_count(), before);
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());
    }
}

// Answers for ids that are not in flight reach the client unchanged and
// settle nothing: the calls in flight are still there at the next loss, and
// a second answer for a settled call passes too.
TEST_F(E2eFault, AnswersForIdsNeverSentPassAndSettleNothing) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    int before = settled_fd_count();
    const std::string act_call = execute_call("\"a\"", "start_service");
    ASSERT_NO_FATAL_FAILURE(send_calls({reading, act_call}));
    std::vector<std::string> strays = {
        result_line("\"1\""),
        result_line("-1"),
        result_line("1.0"),
        result_line("\"A\""),
        result_line("null"),
        result_line("{\"id\":1}"),
        result_line(RELAY_INIT_ID),
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32603,\"message\":\"no such call\"}}",
    };
    for (int i = 0; i < 500; i++)
        strays.push_back(result_line(std::to_string(1000 + i), "{\"n\":" + std::to_string(i) + "}"));
    std::string all;
    for (const auto &s : strays) all += s + "\n";
    ASSERT_TRUE(conn_send(c, all));
    for (const auto &s : strays) ASSERT_NO_FATAL_FAILURE(client_gets(s));

    ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("\"a\"", "start_service")));
    ASSERT_NO_FATAL_FAILURE(replay_with({reading}));
    const std::string answer = result_line("1", "{\"host\":\"up\"}");
    ASSERT_TRUE(conn_send(c, answer + "\n" + answer + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(answer));
    ASSERT_NO_FATAL_FAILURE(client_gets(answer));
    // Nothing is left in flight.
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    EXPECT_TRUE(conn_quiet(c, 200)) << "a call was still kept";
    EXPECT_EQ(settled_fd_count(), before);
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

// The client's input ends in the middle of a line: with the app there and
// calls in flight, or while it is away. The relay ends with status 0 (with
// the app there, once it has sent nothing for QUILLMONT_RELAY_WRITE_MS),
// writes nothing more, hands nothing over, and the half line reaches no one.
TEST_F(E2eFault, ClientInputEndingMidLineEndsQuietly) {
    for (bool away : {false, true}) {
        SCOPED_TRACE(away ? "the app away" : "the app there");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=5000", "QUILLMONT_RELAY_WRITE_MS=800"}));
        ASSERT_NO_FATAL_FAILURE(initialize());
        ASSERT_NO_FATAL_FAILURE(send_calls({reading, acting}));
        if (away) {
            ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
            ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("2", "restart_service")));
        }
        // Longer than one read, so that the relay holds part of it.
        const std::string half =
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"pad\":\"" + std::string(100000, 'h');
        ASSERT_TRUE(relay_send(r, half));
        EXPECT_TRUE(relay_quiet(r, 200));
        int64_t closed = now_ms();
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());
        EXPECT_LT(now_ms() - closed, 5000);
        std::string rest;
        ASSERT_TRUE(relay_out_to_eof(r, rest));
        EXPECT_EQ(rest, "") << "nothing more may reach the client";
        EXPECT_EQ(relay_err(r).find("becomes today's server"), std::string::npos) << relay_err(r);
        if (!away) {
            EXPECT_TRUE(conn_wait_eof(c));
            EXPECT_EQ(c.buf, "") << "the half line reached the app";
        }
    }
}

// The client's reader goes away while the relay is blocked in the middle of
// writing to it: an app's long line, or the relay's own replies to a burst
// of calls. The relay ends with status 0 and no diagnostic, through _exit:
// LeakSanitizer does not run there, valgrind's leak check does.
TEST_F(E2eFault, ClientReaderGoneMidAnswerEndsQuietlyWithZero) {
    if (!read_file("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall to see the relay blocked";
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "the relay's own replies" : "an app line of 1 MiB");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(initialize());
        if (own) {
            // 600 calls while the app is away: 60 KB in, some 360 KB of "updating" out.
            ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
            std::string burst;
            for (int i = 0; i < 600; i++) burst += execute_call(std::to_string(100 + i), "host_status") + "\n";
            ASSERT_TRUE(relay_send(r, burst));
        } else {
            ASSERT_NO_FATAL_FAILURE(send_calls({reading}));
            ASSERT_TRUE(conn_send(c, result_line("1", "{\"pad\":\"" + std::string(1 << 20, 'p') + "\"}") + "\n"));
        }
        int64_t until = now_ms() + wait_ms;
        while (!relay_blocked_on_stdout(r) && now_ms() < until) usleep(2000);
        ASSERT_TRUE(relay_blocked_on_stdout(r)) << "the relay never blocked on its stdout";
        // Take part of what waits, then go.
        char part[20000];
        ASSERT_GT(read(r.out, part, sizeof part), 0);
        relay_close_stdout(r);
        ASSERT_TRUE(relay_wait(r));
        EXPECT_EQ(relay_exit_code(r), 0);
        std::string expected = note("connected to " + sock());
        if (own) expected += note("the app's channel closed; 0 call(s) kept to send again");
        EXPECT_EQ(relay_err(r), expected);
        if (!own) {
            EXPECT_TRUE(conn_wait_eof(c));
        }
    }
}

// The relay gives up on the app and the fallback server is not there: the
// diagnostics say so, at start and at the hand-over, the status is 69, and nothing more reaches the client
// (the kept call has no one left to answer it). The relay's end is the
// failed exec's _exit, where only valgrind's leak check runs.
TEST_F(E2eFault, FallbackMissingAtTheHandOverEndsWith69) {
    const std::string missing = dir + "/no-such-server";
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=800", "QUILLMONT_RELAY_FALLBACK=" + missing}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(send_calls({reading, acting}));
    ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("2", "restart_service")));
    ASSERT_TRUE(relay_wait(r));
    EXPECT_EQ(relay_exit_code(r), 69);
    std::string rest;
    ASSERT_TRUE(relay_out_to_eof(r, rest));
    EXPECT_EQ(rest, "");
    EXPECT_EQ(relay_err(r), note("connected to " + sock()) +
                                note("the fallback server " + missing + " cannot be run (" + strerror(ENOENT) +
                                     "); if the app goes away, the session ends instead of being handed over") +
                                note("the app's channel closed; 1 call(s) kept to send again") + note(GONE) +
                                note("could not start " + missing + ": " + strerror(ENOENT)));
}

}  // namespace
}  // namespace e2e
