// The app restarts under a live session: calls that may have acted are
// answered "interrupted", the others are kept and sent again after the hello,
// the replayed initialize and the initialized notification; the replayed
// initialize's answer never reaches the client.
#include "support.h"

namespace e2e {
namespace {

struct E2eRestart : relay_fixture {};

TEST_F(E2eRestart, ReadCallsAreSentAgainAndActingCallsAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    // In table order: A acts, B reads, C acts (its method is escaped, so it
    // cannot be read plainly), D reads.
    const std::string a_call = execute_call("1", "restart_service");
    const std::string b_call = execute_call("2", "host_status");
    const std::string c_call =
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools\\/call\",\"params\":{\"name\":\"execute\","
        "\"arguments\":{\"operation\":\"consoles\"}}}";
    const std::string d_call = "{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"method\":\"tools/list\"}";
    for (const auto &call : {a_call, b_call, c_call, d_call}) {
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
    }

    // The walk runs from the last entry: C is answered before A, and D moves
    // into A's slot.
    ASSERT_NO_FATAL_FAILURE(app_closes(2, true));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted_error("3", "")));  // its method is not exactly tools/call
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("1", "restart_service")));

    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(d_call));
    ASSERT_NO_FATAL_FAILURE(app_gets(b_call));
    EXPECT_TRUE(conn_quiet(c, 200)) << "more was sent than the replay";
    ASSERT_TRUE(relay_wait_err(r, note("the app's channel is back")));

    // An answer before the replayed initialize's is handled as usual; the
    // replayed initialize's answer is swallowed; a second one is not.
    ASSERT_TRUE(conn_send(c, result_line("2", "{\"host\":\"up\"}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("2", "{\"host\":\"up\"}")));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID, "{\"protocolVersion\":\"2025-06-18\"}") + "\n"));
    ASSERT_TRUE(conn_send(c, result_line("\"d\"", "{\"tools\":[]}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("\"d\"", "{\"tools\":[]}")));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID, "{\"again\":1}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line(RELAY_INIT_ID, "{\"again\":1}")));

    // The session goes on.
    const std::string next = execute_call("6", "consoles");
    ASSERT_TRUE(relay_send(r, next + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(next));
    ASSERT_TRUE(conn_send(c, result_line("6") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("6")));
    EXPECT_TRUE(relay_quiet(r, 200));
}

TEST_F(E2eRestart, ErrorAnswerToTheReplayedInitializeIsSwallowedToo) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_TRUE(conn_send(c, "{\"jsonrpc\":\"2.0\",\"id\":\"quillmont-relay initialize\",\"error\":"
                             "{\"code\":-32603,\"message\":\"no\"}}\n"));
    const std::string notice = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}";
    ASSERT_TRUE(conn_send(c, notice + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(notice));
}

// The relay's own id is one that it refuses from a client, so a client's call
// can neither be taken for the replay nor get its answer. A client id with
// the text of the id the replay once had is an ordinary id.
TEST_F(E2eRestart, NoClientCallIsTakenForTheReplay) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_TRUE(relay_wait_err(r, note("the app's channel is back")));

    // While the replay awaits its answer, the app answers a client call with
    // the old id first: the client gets that answer, not the initialize's.
    const std::string old_id = "\"quillmont-relay-initialize\"";
    const std::string call = execute_call(old_id, "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_TRUE(conn_send(c, result_line(old_id, "{\"host\":\"up\"}") + "\n"));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID, "{\"protocolVersion\":\"2025-06-18\"}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line(old_id, "{\"host\":\"up\"}")));
    EXPECT_TRUE(relay_quiet(r, 300)) << "the replay's answer reached the client";

    // The relay's own id from a client: refused, and the app never sees it.
    for (const std::string &id : {RELAY_INIT_ID, std::string("\"quillmont-relay\\u0020initialize\"")}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(relay_send(r, execute_call(id, "host_status") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id(id)));
    }
    EXPECT_TRUE(conn_quiet(c, 200));
}

TEST_F(E2eRestart, ReplayCarriesTheClientsParamsExactly) {
    struct replay_case {
        const char *name;
        std::string init;    // the client's initialize line
        std::string params;  // the params text the replay must carry
        bool initialized;    // whether the client sent notifications/initialized
    };
    const std::string big = "{\"blob\":\"" + std::string(10000, 'b') + "\", \"n\" : [1, 2] }";
    const std::vector<replay_case> cases = {
        {"no params", "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}", "{}", true},
        {"params over 4096 bytes, with inner spaces",
         "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\": " + big + " }", big, true},
        {"params not an object", initialize_line("0", "[1,\"x\"]"), "[1,\"x\"]", false},
        {"no initialized notification", initialize_line("0", CLIENT_PARAMS), CLIENT_PARAMS, false},
    };
    for (const auto &rc : cases) {
        SCOPED_TRACE(rc.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_TRUE(relay_send(r, rc.init + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(rc.init));
        ASSERT_TRUE(conn_send(c, result_line("0") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("0")));
        if (rc.initialized) {
            ASSERT_TRUE(relay_send(r, INITIALIZED_LINE + "\n"));
            ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
        }
        const std::string kept = execute_call("1", "agent_health");
        ASSERT_TRUE(relay_send(r, kept + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(kept));
        ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
        ASSERT_TRUE(app_accept(a, c));
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(rc.params)));
        if (rc.initialized) {
            ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
        }
        ASSERT_NO_FATAL_FAILURE(app_gets(kept));
        ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n" + result_line("1") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
        EXPECT_TRUE(relay_quiet(r, 200));
    }
}

// Without an initialize and with nothing in flight, coming back owes
// nothing; with calls in flight, the app must speak within give_up_ms.
TEST_F(E2eRestart, ReconnectionWithoutInitializeOwesOnlyTheKeptCalls) {
    for (bool with_call : {false, true}) {
        SCOPED_TRACE(with_call ? "a call kept" : "nothing kept");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=700"}));
        const std::string call = execute_call("1", "host_status");
        if (with_call) {
            ASSERT_TRUE(relay_send(r, call + "\n"));
            ASSERT_NO_FATAL_FAILURE(app_gets(call));
        }
        ASSERT_NO_FATAL_FAILURE(app_closes(with_call ? 1 : 0, true));
        ASSERT_TRUE(app_accept(a, c));
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        if (with_call) {
            ASSERT_NO_FATAL_FAILURE(app_gets(call));
            ASSERT_NO_FATAL_FAILURE(client_gets(went_away("1")));  // no initialize: nothing to hand the call to
            ASSERT_NO_FATAL_FAILURE(stub_started());
            EXPECT_TRUE(relay_wait_err(
                r, note("becomes today's server (the app took the session but did not answer within the time)")));
            EXPECT_TRUE(conn_wait_eof(c));
        } else {
            EXPECT_TRUE(conn_quiet(c, 200)) << "only the hello may be sent";
            // No deadline runs, whatever comes next.
            ASSERT_TRUE(relay_send(r, call + "\n"));
            ASSERT_NO_FATAL_FAILURE(app_gets(call));
            EXPECT_TRUE(relay_quiet(r, 1500)) << "handed over although the app owed nothing";
            ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
            ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
        }
    }
}

// A second loss before the app has said a word keeps the first loss time:
// the hand-over comes give_up_ms after the first loss, not the second.
TEST_F(E2eRestart, SecondLossBeforeAnyWordKeepsTheFirstLossTime) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=4000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::string call = execute_call("1", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    int64_t first_loss = now_ms();
    ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    // Silent on the new connection, then gone for good 3000 ms after the
    // first loss: counted from the second loss, the hand-over would come at
    // 7000 ms, which leaves a slow machine seconds to spare.
    int64_t close_at = first_loss + 3000;
    while (now_ms() < close_at) usleep(10000);
    ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    int64_t handed = now_ms() - first_loss;
    EXPECT_GE(handed, 4000);
    EXPECT_LT(handed, 6500) << "the give-up time was counted from the second loss";
    EXPECT_TRUE(relay_wait_err(r, note("becomes today's server (the app did not come back within the time)")));
}

}  // namespace
}  // namespace e2e
