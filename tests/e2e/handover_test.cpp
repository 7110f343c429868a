// Giving up on the app and becoming the fallback: when it happens, the
// half-sent client line, the hand-over variables and their escaping, the
// 65536-byte limit, a session that never sent initialize, and the answers
// owed written whole before the fallback takes over.
#include <sys/resource.h>

#include <algorithm>

#include "support.h"

namespace e2e {
namespace {

const std::string GONE = "becomes today's server (the app did not come back within the time)";
const std::string SILENT = "becomes today's server (the app took the session but did not answer within the time)";

struct E2eHandover : relay_fixture {
    // The stub's record after the client sends `after` to it.
    void finish(stub_record &rec, const std::string &after = "") {
        if (!after.empty()) {
            ASSERT_TRUE(relay_send(r, after));
        }
        ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
        EXPECT_EQ(rec.argv, std::vector<std::string>{STUB_BIN});
        EXPECT_EQ(rec.input, after);
        EXPECT_EQ(rec.fds, (std::vector<int>{0, 1, 2})) << "descriptors leaked into the fallback";
    }

    // A session whose app reads every line and answers none of the calls.
    void send_calls(const std::vector<std::string> &calls) {
        for (const auto &call : calls) {
            ASSERT_TRUE(relay_send(r, call + "\n"));
            ASSERT_NO_FATAL_FAILURE(app_gets(call));
        }
    }
};

TEST_F(E2eHandover, AppThatNeverComesBackIsGivenUpAfterTheTime) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=1000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::string first =
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"execute\","
        "\"arguments\":{\"operation\":\"host_status\"}}}";
    const std::string second =
        "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"tools/call\",\"params\":{\"name\":\"execute\","
        "\"arguments\":{\"operation\":\"consoles\"}}}";
    ASSERT_NO_FATAL_FAILURE(send_calls({first, execute_call("9", "deploy"), second}));
    int64_t lost = now_ms();
    ASSERT_NO_FATAL_FAILURE(app_closes(2, false));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("9", "deploy")));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_GE(now_ms() - lost, 1000);
    EXPECT_TRUE(relay_wait_err(r, note(GONE)));

    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec, execute_call("10", "consoles") + "\n"));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
    const std::string expected_list =
        R"(["{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",)"
        R"(\"arguments\":{\"operation\":\"host_status\"}}}","{\"jsonrpc\":\"2.0\",\"id\":\"b\",)"
        R"(\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":)"
        R"({\"operation\":\"consoles\"}}}"])";
    ASSERT_EQ(expected_list.size(), 280u);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], expected_list);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
}

TEST_F(E2eHandover, RetryLongerThanGiveUpHandsOverAtTheFirstAttemptTimeWithoutTrying) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_RETRY_MS=800", "QUILLMONT_RELAY_GIVE_UP_MS=300"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(send_calls({execute_call("1", "host_status")}));
    int64_t lost = now_ms();
    // The app listens all along, but no attempt may be made.
    ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_GE(now_ms() - lost, 800) << "handed over before the first attempt time";
    EXPECT_TRUE(relay_wait_err(r, note(GONE)));
    EXPECT_TRUE(app_no_connection(a, 0)) << "an attempt was made at the give-up time";
}

TEST_F(E2eHandover, AppThatComesBackAndStaysSilentIsGivenUp) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=1200"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::string call = execute_call("1", "service_status");
    ASSERT_NO_FATAL_FAILURE(send_calls({call}));
    int64_t lost = now_ms();
    ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    // Not a word from the app: blank lines are none.
    ASSERT_TRUE(conn_send(c, "  \t\r\n\n \n"));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_GE(now_ms() - lost, 1200) << "the time runs from the loss";
    EXPECT_TRUE(relay_wait_err(r, note(SILENT)));
    EXPECT_TRUE(conn_wait_eof(c)) << "the channel must be closed before the hand-over";
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list({call}));
}

// The app takes the session and never answers. When the relay gives up it
// closes the channel (the app sees the end), then waits up to 2000 ms for
// the client's half-sent line.
struct half_case {
    const char *name;
    std::string rest;                  // sent once the channel is closed; "" sends nothing
    bool close_stdin;                  // the client's input ends instead
    std::vector<std::string> replies;  // what the client gets before the stub
    std::vector<std::string> listed;   // the lines list, after the session's initialize
};

TEST_F(E2eHandover, HalfSentLineIsFinishedWithinTheWait) {
    const std::string half = "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/";
    const std::string init2 = initialize_line("\"i2\"", "{}");
    const std::vector<half_case> cases = {
        {"completed with a call", "list\"}\n", false, {updating_error("8")}, {}},
        {"completed with more lines after it",
         "list\"}\n" + execute_call("9", "deploy") + "\n" + init2 + "\n{\"tail\":",
         false,
         {updating_error("8"), updating("9")},
         {init2}},
        // The wait has no line limit of its own.
        {"completed past the line limit",
         "list\",\"params\":{\"pad\":\"" + std::string(1100000, 'p') + "\"}}\n",
         false,
         {updating_error("8")},
         {}},
        {"never completed", "", false, {}, {}},
        {"input ends", "", true, {}, {}},
    };
    for (const auto &hc : cases) {
        SCOPED_TRACE(hc.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=800"}));
        const std::string init = initialize_line("0", CLIENT_PARAMS);
        const std::string acting = execute_call("5", "deploy");
        ASSERT_TRUE(relay_send(r, init + "\n" + acting + "\n" + half));
        ASSERT_NO_FATAL_FAILURE(app_gets(init));
        ASSERT_NO_FATAL_FAILURE(app_gets(acting));
        // The app never answers; the relay closes the channel when it gives up,
        // and answers the call that may have acted before anything else.
        ASSERT_TRUE(conn_wait_eof(c)) << relay_err(r);
        ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("5", "deploy")));
        int64_t gave_up = now_ms();
        if (hc.close_stdin) {
            relay_close_stdin(r);
        } else if (!hc.rest.empty()) {
            ASSERT_TRUE(relay_send(r, hc.rest));
        }
        for (const auto &reply : hc.replies) ASSERT_NO_FATAL_FAILURE(client_gets(reply));
        ASSERT_NO_FATAL_FAILURE(stub_started());
        int64_t waited = now_ms() - gave_up;
        if (hc.rest.empty() && !hc.close_stdin) {
            EXPECT_GE(waited, 1500) << "the wait ended early";
        }
        if (hc.close_stdin) {
            EXPECT_LT(waited, 1500) << "the end of input did not end the wait";
        }
        EXPECT_LT(waited, 6000);
        EXPECT_TRUE(relay_wait_err(r, note(SILENT)));

        stub_record rec;
        std::string after = hc.close_stdin ? "" : execute_call("20", "consoles") + "\n";
        ASSERT_NO_FATAL_FAILURE(finish(rec, after));
        std::vector<std::string> listed = {init};
        listed.insert(listed.end(), hc.listed.begin(), hc.listed.end());
        EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
        EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list(listed));
        EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
    }
}

TEST_F(E2eHandover, LinesListEscapesQuotesBackslashesAndControlBytesOnly) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=600"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    // A quote, a backslash, a tab, UTF-8 and DEL in a string; a carriage
    // return left before the newline.
    const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"search\","
                             "\"arguments\":{\"q\":\"say \\\"hi\\\" \\\\ now\t\xc3\xa9\x7f\"}}}\r";
    ASSERT_NO_FATAL_FAILURE(send_calls({call}));
    ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec));
    const std::string expected =
        R"(["{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"search\",)"
        R"(\"arguments\":{\"q\":\"say \\\"hi\\\" \\\\ now\u0009)"
        "\xc3\xa9\x7f"
        R"(\"}}}\u000d"])";
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], expected);
    EXPECT_EQ(lines_list({call}), expected);
}

TEST_F(E2eHandover, InitTextAndListFollowTheSession) {
    struct vars_case {
        const char *name;
        std::string init;  // the client's initialize line, "" for none before the loss
        std::optional<std::string> init_text;
        bool call_kept;
    };
    const std::vector<vars_case> cases = {
        {"initialize without params", "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}", "{}", true},
        {"empty table", initialize_line("0", CLIENT_PARAMS), CLIENT_PARAMS, false},
        {"params that are a string", initialize_line("0", "\"p\""), "\"p\"", true},
    };
    for (const auto &vc : cases) {
        SCOPED_TRACE(vc.name);
        TearDown();
        SetUp();
        // A list in the relay's own environment is never passed on.
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=600", "QUILLMONT_MCP_LINES=[\"stale\"]"}));
        ASSERT_TRUE(relay_send(r, vc.init + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(vc.init));
        ASSERT_TRUE(conn_send(c, result_line("0") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("0")));
        const std::string call = execute_call("1", "link");
        if (vc.call_kept) {
            ASSERT_NO_FATAL_FAILURE(send_calls({call}));
        }
        ASSERT_NO_FATAL_FAILURE(app_closes(vc.call_kept ? 1 : 0, false));
        ASSERT_NO_FATAL_FAILURE(stub_started());
        stub_record rec;
        ASSERT_NO_FATAL_FAILURE(finish(rec));
        EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], vc.init_text);
        EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"],
                  vc.call_kept ? std::optional<std::string>(lines_list({call})) : std::nullopt);
        EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
    }
}

TEST_F(E2eHandover, InitializeThatArrivedWhileAwayIsHandedOver) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=800"}));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    const std::string init = initialize_line("\"init-1\"", CLIENT_PARAMS);
    ASSERT_TRUE(relay_send(r, init + "\n" + execute_call("2", "consoles") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("2")));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list({init}));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
}

// The init text plus the lines list may be 65536 bytes; one more and every
// call in the table is answered instead, in table order, and no list is given.
TEST_F(E2eHandover, HandOverLimitIsExactly65536Bytes) {
    struct limit_case {
        const char *name;
        int calls;  // read calls kept through the loss
        int over;   // bytes above the limit (0 or 1)
    };
    const std::vector<limit_case> cases = {
        {"one call, exactly at the limit", 1, 0},
        {"two calls, one byte over", 2, 1},
        {"no call, exactly at the limit", 0, 0},
        {"no call, the init text alone one byte over", 0, 1},
    };
    for (const auto &lc : cases) {
        SCOPED_TRACE(lc.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=800"}));
        std::vector<std::string> calls, ids = {"1", "\"two\""};
        for (int i = 0; i < lc.calls; i++) calls.push_back(execute_call(ids[i], "host_status"));
        const size_t list_len = lines_list(calls).size();
        const size_t init_len = 65536 + lc.over - list_len;
        const std::string params = "{\"pad\":\"" + std::string(init_len - 10, 'x') + "\"}";
        ASSERT_EQ(params.size(), init_len);
        const std::string init = initialize_line("0", params);
        ASSERT_TRUE(relay_send(r, init + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(init));
        ASSERT_TRUE(conn_send(c, result_line("0") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("0")));
        ASSERT_NO_FATAL_FAILURE(send_calls(calls));
        ASSERT_NO_FATAL_FAILURE(app_closes(lc.calls, false));
        if (lc.over) {
            for (int i = 0; i < lc.calls; i++) ASSERT_NO_FATAL_FAILURE(client_gets(went_away(ids[i])));
        }
        ASSERT_NO_FATAL_FAILURE(stub_started());
        stub_record rec;
        ASSERT_NO_FATAL_FAILURE(finish(rec));
        EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], params);
        if (lc.over == 0 && lc.calls > 0) {
            EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list(calls));
        } else {
            EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], std::nullopt);
        }
        EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
    }
}

// Without an initialize there is nothing to hand over, and nothing else
// would ever answer the calls: the relay answers them before it goes.
TEST_F(E2eHandover, WithoutInitializeTheCallsAreAnsweredAndNoVariableIsAdded) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=600"}));
    ASSERT_NO_FATAL_FAILURE(send_calls({execute_call("1", "host_status"), execute_call("\"c\"", "consoles"),
                                        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}"}));
    ASSERT_NO_FATAL_FAILURE(app_closes(3, false));
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away("1")));
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away("\"c\"")));
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away_error("3")));  // not a tools/call: a JSON-RPC error
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_TRUE(relay_wait_err(r, note(GONE)));
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec, "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/list\"}\n"));
    for (const char *name : {"QUILLMONT_MCP_INIT", "QUILLMONT_MCP_LINES", "QUILLMONT_MCP_FROM"})
        EXPECT_EQ(rec.env[name], std::nullopt) << name;
}

// The client's session up to a loss with the app gone for good: an
// initialize with these params, answered, then these calls, unanswered.
struct E2eHugeHandover : E2eHandover {
    const std::string version = "\"2025-06-18\"";
    const std::string info = "{\"name\":\"e2e\",\"version\":\"1\"}";
    const std::vector<std::string> calls = {execute_call("1", "host_status"),
                                            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}"};

    std::string params_with(size_t pad) const {
        return "{\"protocolVersion\":" + version + ",\"capabilities\":{\"pad\":\"" + std::string(pad, 'p') +
               "\"},\"clientInfo\":" + info + "}";
    }

    void session_then_loss(const std::string &params, const std::vector<std::string> &env) {
        std::vector<std::string> extra = {"QUILLMONT_RELAY_GIVE_UP_MS=800"};
        extra.insert(extra.end(), env.begin(), env.end());
        ASSERT_NO_FATAL_FAILURE(open_session(extra));
        const std::string init = initialize_line("0", params);
        ASSERT_TRUE(relay_send(r, init + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(init));
        ASSERT_TRUE(conn_send(c, result_line("0") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("0")));
        ASSERT_NO_FATAL_FAILURE(send_calls(calls));
        ASSERT_NO_FATAL_FAILURE(app_closes(2, false));
    }

    void fallback_got(const std::string &init, bool calls_carried) {
        ASSERT_NO_FATAL_FAILURE(stub_started());
        stub_record rec;
        ASSERT_NO_FATAL_FAILURE(finish(rec));
        EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], init);
        EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"],
                  calls_carried ? std::optional<std::string>(lines_list(calls)) : std::nullopt);
        EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
        EXPECT_EQ(relay_err_count(r, "could not start"), 0) << relay_err(r);
    }
};

// Initialize params that the system would refuse to pass (past 128 KiB in one
// variable) still start the fallback server: they are cut to the members it
// needs, and the calls are carried beside them.
TEST_F(E2eHugeHandover, ParamsOf200KBAreCutToWhatTheFallbackNeeds) {
    ASSERT_NO_FATAL_FAILURE(session_then_loss(params_with(200000), {}));
    ASSERT_NO_FATAL_FAILURE(fallback_got("{\"protocolVersion\":" + version + ",\"clientInfo\":" + info + "}", true));
}

// The most that the strings of argv and the environment may hold in an
// execve on Linux: a quarter of the stack limit, at most 6 MiB, at least
// 128 KiB.
size_t exec_limit() {
    rlimit rl{};
    size_t limit = 6u << 20;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<size_t>(limit, rl.rlim_cur / 4);
    return std::max<size_t>(limit, 128u << 10);
}

// Variables that fill the environment up to `total` bytes, none of them past
// what one variable may hold.
std::vector<std::string> padding(size_t total) {
    std::vector<std::string> vars;
    for (int i = 0; total > 0; i++) {
        std::string head = "QE_PAD_" + std::to_string(i) + "=";
        size_t len = std::min<size_t>(total, 100000);
        vars.push_back(head + std::string(len > head.size() + 1 ? len - head.size() - 1 : 1, 'x'));
        total -= len;
    }
    return vars;
}

// The room for the hand-over is what the system takes for arguments and
// environment together, less the environment in use (macOS has about 1 MiB
// for both, and no limit of its own per variable): with little room left, the
// params are cut to what the fallback needs, and the calls still go with them.
TEST_F(E2eHugeHandover, EnvironmentNearTheSystemLimitCutsTheParamsAndKeepsTheCalls) {
    ASSERT_NO_FATAL_FAILURE(session_then_loss(params_with(30000), padding(exec_limit() - 16384)));
    ASSERT_NO_FATAL_FAILURE(fallback_got("{\"protocolVersion\":" + version + ",\"clientInfo\":" + info + "}", true));
}

// With no room at all, the smallest form goes: the protocol version alone,
// and the calls answered as for an overflow. (When the environment is past
// the system's limit after all, execve fails with E2BIG and the relay tries
// the same smallest form; valgrind cannot go on after an execve that fails
// this way, so under_valgrind.sh leaves this test out.)
TEST_F(E2eHugeHandover, EnvironmentPastTheSystemLimitHandsOverTheSmallestForm) {
    ASSERT_NO_FATAL_FAILURE(session_then_loss(params_with(30000), padding(exec_limit() - 2048)));
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away("1")));
    ASSERT_NO_FATAL_FAILURE(client_gets(went_away_error("2")));
    ASSERT_NO_FATAL_FAILURE(fallback_got("{\"protocolVersion\":" + version + "}", false));
}

// A client that reads nothing for a while, on a non-blocking stdout: every
// answer the relay owes is written, however long that waits for the client,
// before the fallback server takes the streams.
TEST_F(E2eHandover, EveryAnswerOwedIsWrittenBeforeTheHandOverToAClientThatWaits) {
    constexpr int calls = 250;  // their answers hold more than the client's pipe
    nonblocking_out = true;
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=500"}));
    std::string lines;
    for (int id = 1; id <= calls; id++) lines += execute_call(std::to_string(id), "deploy") + "\n";
    ASSERT_TRUE(relay_send(r, lines));
    for (int id = 1; id <= calls; id++) ASSERT_NO_FATAL_FAILURE(app_gets(execute_call(std::to_string(id), "deploy")));
    usleep(1500 * 1000);  // the relay gives up meanwhile, and its answers fill the pipe
    for (int id = calls; id >= 1; id--) ASSERT_NO_FATAL_FAILURE(client_gets(interrupted(std::to_string(id), "deploy")));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_TRUE(relay_wait_err(r, note(SILENT)));
}

}  // namespace
}  // namespace e2e
