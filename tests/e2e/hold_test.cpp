// QUILLMONT_RELAY_HOLD_MS: requests made while the app is away wait for it,
// unsent, instead of being answered "updating" at once. Sent once the app is
// back and the session replayed, in the order they came; answered "updating"
// the moment their hold runs out; handed over at a give-up like any call owed
// an answer. Calls in flight at the loss keep their rules.
#include <map>
#include <nlohmann/json.hpp>

#include "support.h"

namespace e2e {
namespace {

struct E2eHold : relay_fixture {
    // The app stops listening and closes its end; returns once the relay has
    // noted the loss.
    void app_goes(int kept) { ASSERT_NO_FATAL_FAILURE(app_closes(kept, false)); }

    // The app listens again and takes the relay's next connection, which
    // opens with the hello, the replayed initialize and the initialized
    // notification.
    void app_returns() {
        ASSERT_TRUE(app_listen(a, sock()));
        ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
        ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    }
};

std::string list_request(const std::string &id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/list\"}";
}
std::string ping(const std::string &id) { return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\"}"; }
std::string cancel(const std::string &id) {
    return "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" + id + "}}";
}

// Every line the app reads until it has read nothing for quiet_ms: its log
// of what it was asked to run.
std::vector<std::string> app_log(conn &c, int quiet_ms) {
    std::vector<std::string> log;
    for (std::string line; conn_line(c, line, quiet_ms);) log.push_back(line);
    return log;
}

TEST_F(E2eHold, CallsDuringAShortOutageAreAnsweredByTheAppOnceInOrder) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_HOLD_MS=20000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    // In flight at the loss: the acting call is answered "interrupted", the
    // read is kept; the hold changes neither.
    const std::string acting_in_flight = execute_call("10", "restart_service");
    const std::string read_in_flight = execute_call("11", "host_status");
    for (const auto &call : {acting_in_flight, read_in_flight}) {
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
    }
    ASSERT_NO_FATAL_FAILURE(app_goes(1));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("10", "restart_service")));

    // Made while the app is away: held, unanswered; a ping is answered.
    const std::vector<std::string> held = {execute_call("1", "restart_service"), execute_call("\"two\"", "consoles"),
                                           list_request("3"), execute_call("4", "send_message")};
    for (const auto &call : held) ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_TRUE(relay_send(r, ping("5") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(ping_result("5")));
    EXPECT_TRUE(relay_quiet(r, 500)) << "a held request was answered";

    // Back: the kept read, then the held requests in the order they came,
    // each once, and nothing more.
    ASSERT_NO_FATAL_FAILURE(app_returns());
    std::vector<std::string> want = {read_in_flight};
    want.insert(want.end(), held.begin(), held.end());
    EXPECT_EQ(app_log(c, 500), want);
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n"));
    // The app answers in an order of its own; each answer reaches the client once.
    for (const std::string id : {"4", "11", "\"two\"", "1", "3"}) {
        ASSERT_TRUE(conn_send(c, result_line(id, "{\"n\":" + std::to_string(id.size()) + "}") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line(id, "{\"n\":" + std::to_string(id.size()) + "}")));
    }
    EXPECT_TRUE(relay_quiet(r, 300));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

// The hold's end feeds the wait: with reconnection attempts 8 s apart, the
// answer still comes when the hold runs out, not at the next attempt. The
// requests whose hold ran out are never sent.
TEST_F(E2eHold, AHoldThatRunsOutAnswersUpdatingAtThatMoment) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_HOLD_MS=1000", "QUILLMONT_RELAY_RETRY_MS=8000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_goes(0));
    int64_t sent = now_ms();
    ASSERT_TRUE(relay_send(r, execute_call("1", "restart_service") + "\n"));
    ASSERT_TRUE(relay_send(r, list_request("\"l\"") + "\n"));
    EXPECT_TRUE(relay_quiet(r, 700)) << "answered before the hold ran out";
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("1", 8)));
    ASSERT_NO_FATAL_FAILURE(client_gets(error_reply("\"l\"", "updating", UPDATING_MSG, 8)));
    int64_t took = now_ms() - sent;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 5000) << "answered late, at a reconnection attempt rather than when the hold ran out";

    // A request made later waits a hold of its own.
    ASSERT_TRUE(relay_send(r, execute_call("2", "host_status") + "\n"));
    ASSERT_TRUE(app_listen(a, sock()));
    ASSERT_TRUE(app_accept(a, c, 15000)) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    EXPECT_TRUE(conn_quiet(c, 300)) << "a request answered \"updating\" was sent to the app";
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("2", 8)));
}

TEST_F(E2eHold, ACancelledHeldCallIsNeverSentNorAnswered) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_HOLD_MS=20000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_goes(0));
    const std::string first = execute_call("1", "stop_service"), second = execute_call("2", "host_status");
    ASSERT_TRUE(relay_send(r, first + "\n" + second + "\n" + cancel("1") + "\n"));
    EXPECT_TRUE(relay_quiet(r, 300));
    ASSERT_NO_FATAL_FAILURE(app_returns());
    ASSERT_NO_FATAL_FAILURE(app_gets(second));
    EXPECT_TRUE(conn_quiet(c, 300)) << "the cancelled call was sent";
    ASSERT_TRUE(conn_send(c, result_line("2") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("2")));
    EXPECT_TRUE(relay_quiet(r, 300)) << "the cancelled call was answered";
}

// Held requests take the table's slots: the 257th request is answered
// "busy" at once, and the 256 held ones all go to the app, in order.
TEST_F(E2eHold, AFullTableWhileHoldingAnswersBusy) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_HOLD_MS=20000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_goes(0));
    std::string burst;
    for (int i = 0; i < 256; i++) burst += execute_call(std::to_string(i), "host_status") + "\n";
    ASSERT_TRUE(relay_send(r, burst));
    ASSERT_TRUE(relay_send(r, execute_call("900", "host_status") + "\n" + list_request("901") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(busy("900")));
    ASSERT_NO_FATAL_FAILURE(client_gets(busy_error("901")));
    ASSERT_NO_FATAL_FAILURE(app_returns());
    for (int i = 0; i < 256; i++) ASSERT_NO_FATAL_FAILURE(app_gets(execute_call(std::to_string(i), "host_status")));
    EXPECT_TRUE(conn_quiet(c, 300));
}

// At a give-up the held requests are calls owed an answer like the kept
// ones: handed to the fallback server in the lines list, with nothing
// written for them by the relay.
TEST_F(E2eHold, AGiveUpHandsTheHeldRequestsOver) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_HOLD_MS=20000", "QUILLMONT_RELAY_GIVE_UP_MS=1000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_goes(0));
    const std::string acting = execute_call("1", "restart_service"), listing = list_request("\"l\"");
    ASSERT_TRUE(relay_send(r, acting + "\n" + listing + "\n"));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_TRUE(relay_wait_err(r, note("becomes today's server (the app did not come back within the time)")));
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list({acting, listing}));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
}

// The real fallback server answers each handed-over request once.
TEST_F(E2eHold, TheFallbackServerAnswersHeldRequestsOnce) {
    ASSERT_NO_FATAL_FAILURE(
        open_session({"QUILLMONT_RELAY_HOLD_MS=20000", "QUILLMONT_RELAY_GIVE_UP_MS=1000",
                      "QUILLMONT_RELAY_FALLBACK=" + std::string(MCP_BIN), "QUILLMONT_MCP_RELAY=/nonexistent"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_goes(0));
    ASSERT_TRUE(relay_send(r, execute_call("1", "restart_service") + "\n" + list_request("\"l\"") + "\n"));
    // Its answers, by id: "unavailable" for the call, its own tools for the list.
    std::map<std::string, nlohmann::json> answers;
    for (int i = 0; i < 2; i++) {
        std::string line;
        ASSERT_TRUE(relay_line(r, line, 15000)) << relay_err(r);
        nlohmann::json j = nlohmann::json::parse(line);
        EXPECT_TRUE(answers.emplace(j["id"].dump(), j).second) << "a second answer: " << line;
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers["1"]["result"]["structuredContent"]["code"], "unavailable") << answers["1"];
    EXPECT_TRUE(answers["\"l\""]["result"]["tools"].is_array()) << answers["\"l\""];
    EXPECT_TRUE(relay_quiet(r, 500));
}

TEST_F(E2eHold, CheckAndHelpShowTheHold) {
    struct row {
        const char *value;
        std::string shown;
    };
    for (const row &rw :
         {row{"2500", "hold_ms 2500 (QUILLMONT_RELAY_HOLD_MS)"}, row{"0", "hold_ms 0 (QUILLMONT_RELAY_HOLD_MS)"},
          row{nullptr, "hold_ms 0 (default)"},
          row{"-5", "hold_ms 0 (default; QUILLMONT_RELAY_HOLD_MS=\"-5\" was ignored: not a whole number "
                    "of 0 or more)"}}) {
        SCOPED_TRACE(rw.value ? rw.value : "unset");
        relay check;
        relay_opts o;
        o.env = env({rw.value ? std::string("QUILLMONT_RELAY_HOLD_MS=") + rw.value : "QUILLMONT_RELAY_HOLD_MS"});
        o.args = {"--check"};
        ASSERT_TRUE(relay_start(check, o));
        ASSERT_TRUE(relay_wait(check));
        std::string out;
        ASSERT_TRUE(relay_out_to_eof(check, out));
        EXPECT_NE(out.find(", " + rw.shown + "\n"), std::string::npos) << out;
        relay_kill(check);
    }
    relay help;
    relay_opts o;
    o.env = env();
    o.args = {"--help"};
    ASSERT_TRUE(relay_start(help, o));
    ASSERT_TRUE(relay_wait(help));
    std::string out;
    ASSERT_TRUE(relay_out_to_eof(help, out));
    EXPECT_NE(out.find("QUILLMONT_RELAY_HOLD_MS"), std::string::npos) << out;
    relay_kill(help);
}

}  // namespace
}  // namespace e2e
