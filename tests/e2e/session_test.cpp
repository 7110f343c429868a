// A client session through the real binary: every answer comes back, ids are
// checked, lines are routed with and without a channel, the table fills up,
// duplicate ids are settled one by one, and the app's lines reach the client
// unchanged.
#include "support.h"

namespace e2e {
namespace {

struct E2eSession : relay_fixture {};

TEST_F(E2eSession, WholeSessionGetsEveryAnswer) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());

    const std::vector<std::string> calls = {
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}",
        execute_call("\"a-1\"", "host_status"),
        execute_call("3", "restart_service"),
        // The client's answer to a request of the app: no method, an id.
        "{\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"result\":{}}",
        // A carriage return before the newline stays in the line.
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/list\"}\r",
        // Two values on one line: forwarded whole.
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}{\"id\":8}",
    };
    for (const auto &call : calls) {
        // Blank lines in between go nowhere.
        ASSERT_TRUE(relay_send(r, call + "\n \t\r\n\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
    }
    // With a channel, lines that are not JSON objects are the app's to answer:
    // they go to it unchanged and the relay writes nothing.
    for (const char *odd : {"[1,2]", "hello", "{\"jsonrpc\":\"2.0\",\"id\":9,", "\"text\"",
                            "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"other\"}"}) {
        ASSERT_TRUE(relay_send(r, std::string(odd) + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(odd));
    }
    // A NUL ends a line for the relay: only what comes before it goes on.
    ASSERT_TRUE(relay_send(r, bytes_of("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/a\"}\0tail\n")));
    ASSERT_NO_FATAL_FAILURE(app_gets("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/a\"}"));
    EXPECT_TRUE(relay_quiet(r, 200)) << "the relay answered a line the app should answer";

    // Answers out of order, a notification and a request of the app: all of
    // them reach the client unchanged, in the order the app sent them.
    const std::vector<std::string> from_app = {
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}",
        result_line("3", "{\"content\":[{\"type\":\"text\",\"text\":\"restarted\"}]}"),
        result_line("\"a-1\"", "{\"content\":[{\"type\":\"text\",\"text\":\"ok \\u00e9 \\\"q\\\"\"}]}"),
        "{\"jsonrpc\":\"2.0\",\"id\":\"srv-2\",\"method\":\"ping\"}",
        result_line("1", "{\"tools\":[]}"),
        result_line("4"),
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"no\"}}",
    };
    std::string burst;
    for (const auto &l : from_app) burst += l + "\n";
    ASSERT_TRUE(conn_send(c, burst));
    for (const auto &l : from_app) ASSERT_NO_FATAL_FAILURE(client_gets(l));
    ASSERT_TRUE(conn_send(c, bytes_of("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/b\"}\0tail\n")));
    ASSERT_NO_FATAL_FAILURE(client_gets("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/b\"}"));

    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
    std::string rest;
    ASSERT_TRUE(relay_out_to_eof(r, rest));
    EXPECT_EQ(rest, "");
    EXPECT_EQ(relay_err(r), note("connected to " + sock()));
}

TEST_F(E2eSession, IdsAreAcceptedOrRefusedByTheirText) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::vector<std::string> refused = {
        "true",
        "false",
        "1.5",
        "\"a b\"",
        "\"" + std::string(129, 'x') + "\"",
        "1234567890123456789",
        "-1234567890123456789",
        "1e3",
        "{\"n\":1}",
        "[1, 2]",
        "\"a\\\"b\"",
        "\"caf\xc3\xa9\"",
    };
    for (const auto &id : refused) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/list\"}\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id(id)));
    }
    // None of them reached the app: the next thing it reads is this.
    const std::string marker = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/marker\"}";
    ASSERT_TRUE(relay_send(r, marker + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(marker));

    const std::vector<std::string> accepted = {
        "\"\"", "\"aZ09-._:\"", "0", "123456789012345678", "-123456789012345678", "\"" + std::string(128, 'y') + "\"",
    };
    for (const auto &id : accepted) {
        SCOPED_TRACE(id);
        std::string call = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/list\"}";
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
        ASSERT_TRUE(conn_send(c, result_line(id) + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line(id)));
    }
}

TEST_F(E2eSession, WhileAwayEveryLineGetsItsAnswer) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));

    struct away_case {
        std::string line;
        std::string reply;  // "" when nothing may be written
    };
    const std::string init = initialize_line("1", CLIENT_PARAMS);
    const std::vector<away_case> cases = {
        {execute_call("3", "host_status"), updating("3")},
        // Other requests are refused as a JSON-RPC error, with the same detail.
        {"{\"jsonrpc\":\"2.0\",\"id\":\"x-1\",\"method\":\"tools/list\"}", updating_error("\"x-1\"")},
        // Not tested without a channel: echoed as it stands.
        {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"tools/list\"}", updating_error("1.5")},
        {"[1,2]", PARSE_ERROR_LINE},
        {"hello", PARSE_ERROR_LINE},
        {"{\"jsonrpc\":\"2.0\",\"id\":4,", PARSE_ERROR_LINE},
        {"\"just a string\"", PARSE_ERROR_LINE},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}", ""},
        {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"other\"}", ""},
        {" \t\r", ""},
        // An initialize is recorded even now (the first one is the session's),
        // and a later one is still refused for its id.
        {init, ""},
        {initialize_line("1.5", "{}"), invalid_id("1.5")},
        {INITIALIZED_LINE, ""},
    };
    for (const auto &ac : cases) {
        SCOPED_TRACE(ac.line);
        ASSERT_TRUE(relay_send(r, ac.line + "\n"));
        if (!ac.reply.empty()) {
            ASSERT_NO_FATAL_FAILURE(client_gets(ac.reply));
        }
    }
    // Nothing came for the silent ones: the next line answers this call.
    ASSERT_TRUE(relay_send(r, execute_call("99", "consoles") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("99")));

    // The initialize recorded while away is replayed, then sent as the
    // client's own call, whose answer the client gets.
    ASSERT_TRUE(app_listen(a, sock()));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(init));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n" + result_line("1", "{\"first\":true}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1", "{\"first\":true}")));
    EXPECT_TRUE(relay_quiet(r, 300));
}

TEST_F(E2eSession, FullTableAnswersBusyWhileNotificationsStillPass) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    std::string batch;
    for (int id = 1; id <= 256; id++)
        batch += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/list\"}\n";
    ASSERT_TRUE(relay_send(r, batch));
    for (int id = 1; id <= 256; id++)
        ASSERT_NO_FATAL_FAILURE(
            app_gets("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/list\"}"));

    // The 257th call, byte for byte.
    ASSERT_TRUE(relay_send(r, execute_call("7", "host_status") + "\n"));
    const std::string busy_7 =
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"code\\\":"
        "\\\"busy\\\",\\\"message\\\":\\\"too many calls in flight on this session; call again when one "
        "is answered\\\"}\"}],\"isError\":true,\"structuredContent\":{\"code\":\"busy\",\"message\":\"too "
        "many calls in flight on this session; call again when one is answered\"}}}";
    ASSERT_NO_FATAL_FAILURE(client_gets(busy_7));
    EXPECT_EQ(busy_7, busy("7"));
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"tools/list\"}\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(busy_error("\"s\"")));
    // An unacceptable id is still refused for its id first.
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":2.5,\"method\":\"tools/list\"}\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id("2.5")));

    const std::string notice = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{}}";
    ASSERT_TRUE(relay_send(r, notice + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(notice));

    // One answer frees one slot, and only one.
    ASSERT_TRUE(conn_send(c, result_line("100") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("100")));
    const std::string next = "{\"jsonrpc\":\"2.0\",\"id\":300,\"method\":\"tools/list\"}";
    ASSERT_TRUE(relay_send(r, next + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(next));
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":301,\"method\":\"tools/list\"}\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(busy_error("301")));
}

TEST_F(E2eSession, DuplicateIdsAreSettledOneAtATime) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    // Table: host_status(5) deploy(5) restart_service(5).
    for (const char *op : {"host_status", "deploy", "restart_service"}) {
        ASSERT_TRUE(relay_send(r, execute_call("5", op) + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(execute_call("5", op)));
    }
    // One answer removes the first entry alone; the last moves into its slot.
    ASSERT_TRUE(conn_send(c, result_line("5") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("5")));
    // The loss answers the two acting calls, last slot first.
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("5", "deploy")));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("5", "restart_service")));
}

TEST_F(E2eSession, AnswerWithTheIdWrittenDifferentlySettlesNothing) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_TRUE(relay_send(r, execute_call("1", "deploy") + "\n" + execute_call("\"7\"", "deploy") + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(execute_call("1", "deploy")));
    ASSERT_NO_FATAL_FAILURE(app_gets(execute_call("\"7\"", "deploy")));
    // 1.0 is not 1 and 7 is not "7": both lines pass, neither settles a call.
    ASSERT_TRUE(conn_send(c, result_line("1.0") + "\n" + result_line("7") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1.0")));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("7")));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("\"7\"", "deploy")));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("1", "deploy")));
}

// An object with an id and no method (the client's answer to a request of
// the app) is handled like a call: its id is tested, it is recorded, kept
// through a loss and sent again, and answered "updating" while the app is
// away.
// An object with an id and no method is the client's answer to a request of
// the app. The app never answers it, so it is passed on without being taken
// for a call in flight: not refused for its id, not kept through a loss, not
// answered by the relay while the app is away.
TEST_F(E2eSession, ClientAnswersToTheAppPassThroughUnrecorded) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string odd_id = "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"result\":{}}";
    const std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"roots\":[]}}";
    ASSERT_TRUE(relay_send(r, odd_id + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(odd_id));
    ASSERT_TRUE(relay_send(r, answer + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(answer));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n"));
    EXPECT_TRUE(relay_quiet(r, 300));
    ASSERT_TRUE(app_listen(a, sock()));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    // Nothing was kept: the next line the app sees is the client's next call.
    const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}";
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
}

TEST_F(E2eSession, AppLinesReachTheClientUnchanged) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::vector<std::string> passed = {
        "this is not json",
        "{broken",
        "[1,2,3]",
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}",
        result_line("42"),  // no such call
        // The relay's own id while no replay awaits its answer.
        result_line(RELAY_INIT_ID),
        "  {\"jsonrpc\":\"2.0\",\"method\":\"spaced\"}  \r",
    };
    std::string burst;
    for (const auto &l : passed) burst += l + "\n \t\n\n";  // blank app lines go nowhere
    ASSERT_TRUE(conn_send(c, burst));
    for (const auto &l : passed) ASSERT_NO_FATAL_FAILURE(client_gets(l));
    EXPECT_TRUE(relay_quiet(r, 200));
}

// Every line the relay writes parses as JSON: an id whose text the lenient
// scanner takes but that is not JSON is echoed as null. 007 and -0 are no ids
// the relay takes, since an app that parses JSON cannot echo them byte for
// byte; -0 is JSON and is echoed as it stands.
TEST_F(E2eSession, IdsThatAreNotJsonAreEchoedAsNull) {
    struct id_case {
        std::string id, echoed;
    };
    const std::vector<id_case> cases = {
        {"tru", "null"}, {"0x1F", "null"}, {"+.e", "null"}, {"-", "null"}, {"007", "null"}, {"-0", "-0"},
    };
    ASSERT_NO_FATAL_FAILURE(open_session());
    for (const auto &ic : cases) {
        SCOPED_TRACE(ic.id + " with a channel");
        ASSERT_TRUE(relay_send(r, execute_call(ic.id, "host_status") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(invalid_id(ic.echoed)));
    }
    // None reached the app.
    const std::string marker = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/marker\"}";
    ASSERT_TRUE(relay_send(r, marker + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(marker));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    for (const auto &ic : cases) {
        SCOPED_TRACE(ic.id + " without a channel");
        ASSERT_TRUE(relay_send(r, execute_call(ic.id, "host_status") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(updating(ic.echoed)));
        ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":" + ic.id + ",\"method\":\"resources/list\"}\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(updating_error(ic.echoed)));
        ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":" + ic.id + ",\"method\":\"ping\"}\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(ping_result(ic.echoed)));
    }
}

// While the app is away, a request is refused as its method allows: a tool
// error for tools/call, a JSON-RPC error with the same detail for any other;
// a ping is answered, the session being alive. With the app back, the same
// requests go to it.
TEST_F(E2eSession, WhileAwayRequestsGetWhatTheirMethodAllows) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_RETRY_MS=2500"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    struct away_case {
        std::string method, reply;
    };
    const std::vector<away_case> cases = {
        {"tools/call", updating("11", 2)},
        {"tools/list", error_reply("11", "updating", UPDATING_MSG, 2)},
        {"resources/read", error_reply("11", "updating", UPDATING_MSG, 2)},
        {"prompts/get", error_reply("11", "updating", UPDATING_MSG, 2)},
        {"Ping", error_reply("11", "updating", UPDATING_MSG, 2)},
        {"ping", ping_result("11")},
    };
    for (const auto &ac : cases) {
        SCOPED_TRACE(ac.method);
        ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"" + ac.method + "\"}\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(ac.reply));
    }
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"ping\"}";
    ASSERT_TRUE(relay_send(r, ping + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(ping));
    EXPECT_TRUE(relay_quiet(r, 200));
}

// A call the client has cancelled leaves the table: it is not sent again
// after a reconnection, neither when it was cancelled with the app there nor
// while the app was away. An answer that the app sends anyway still passes.
TEST_F(E2eSession, CancelledCallsAreNotSentAgain) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    auto cancel = [](const std::string &id) {
        return "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" + id +
               ",\"reason\":\"timed out\"}}";
    };
    const std::vector<std::string> calls = {execute_call("1", "host_status"), execute_call("\"2\"", "consoles"),
                                            execute_call("3", "audit"), execute_call("4", "load")};
    for (const auto &call : calls) {
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
    }
    for (const char *id : {"1", "4"}) {
        ASSERT_TRUE(relay_send(r, cancel(id) + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(cancel(id)));
    }
    ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
    ASSERT_NO_FATAL_FAILURE(app_closes(2, true));
    // Without a channel the cancellation goes nowhere, and nothing answers it.
    ASSERT_TRUE(relay_send(r, cancel("\"2\"") + "\n"));
    EXPECT_TRUE(relay_quiet(r, 200));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(calls[2]));
    EXPECT_TRUE(conn_quiet(c, 200));
    EXPECT_EQ(c.buf, "") << "a cancelled call was sent again";
}

}  // namespace
}  // namespace e2e
