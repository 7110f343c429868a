// The app as a peer that talks back, and the tools it declares: its own
// requests never settle a client's call, however their ids collide; only the
// initialize's own answer is the initialize answer; and the relay's own tool
// errors for a tool that declares an output schema carry no structuredContent.
#include "support.h"

namespace e2e {
namespace {

const std::string TOOLS_NOTICE = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}";

// A relay-made tool error for a tool that declares an output schema: the
// detail as text and in _meta, never as structuredContent.
std::string meta_error(const std::string &id, const std::string &code, const std::string &message) {
    std::string plain = tool_error(id, code, message);
    const std::string structured = ",\"structuredContent\":";
    size_t at = plain.rfind(structured);
    std::string detail = plain.substr(at + structured.size(), plain.size() - at - structured.size() - 2);
    return plain.substr(0, at) + ",\"_meta\":{\"quillmont/error\":" + detail + "}}}";
}

std::string tool_call(const std::string &id, const std::string &name) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + name +
           "\",\"arguments\":{}}}";
}

std::string init_answer(const std::string &id, const std::string &version) {
    return result_line(id, "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{\"tools\":{\"listChanged\":true}},"
                           "\"serverInfo\":{\"name\":\"Quillmont\",\"version\":\"" +
                               version + "\"}}");
}

struct E2ePeer : relay_fixture {
    // The client's request, then the app's request under the same id, which
    // the client answers.
    void app_asks_under_the_same_id(const std::string &call, const std::string &id, const std::string &method) {
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
        const std::string asks = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":{}}";
        ASSERT_TRUE(conn_send(c, asks + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(asks));
        const std::string answer = result_line(id, "{\"action\":\"accept\"}");
        ASSERT_TRUE(relay_send(r, answer + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(answer));
    }
};

// The acting call is still owed an answer when the app dies: "interrupted".
TEST_F(E2ePeer, AnAppRequestWithTheIdOfAnActingCallLeavesItOwed) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(
        app_asks_under_the_same_id(execute_call("3", "restart_service"), "3", "elicitation/create"));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_NO_FATAL_FAILURE(client_gets(interrupted("3", "restart_service")));
}

// The read call is still owed an answer when the app restarts: sent again.
TEST_F(E2ePeer, AnAppRequestWithTheIdOfAReadCallLeavesItToSendAgain) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::string read = execute_call("0", "host_status");
    ASSERT_NO_FATAL_FAILURE(app_asks_under_the_same_id(read, "0", "roots/list"));
    ASSERT_NO_FATAL_FAILURE(app_closes(1, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(read));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n" + result_line("0", "{\"content\":[]}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("0", "{\"content\":[]}")));
    EXPECT_TRUE(relay_quiet(r, 200));
}

// A call that reuses the initialize's id once it is answered: its answer
// changes neither the version compared after a reconnection nor the lists
// passed on at the hand-over.
TEST_F(E2ePeer, ACallReusingTheInitializesIdLeavesTheInitializeAnswer) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=1500"}));
    const std::string init = initialize_line("1", CLIENT_PARAMS);
    ASSERT_TRUE(relay_send(r, init + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(init));
    ASSERT_TRUE(conn_send(c, init_answer("1", "7") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(init_answer("1", "7")));
    const std::string call = execute_call("1", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_TRUE(conn_send(c, result_line("1", "{\"content\":[]}") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1", "{\"content\":[]}")));

    // The same app comes back: no notice.
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_TRUE(conn_send(c, init_answer(RELAY_INIT_ID, "7") + "\n"));
    EXPECT_TRUE(relay_quiet(r, 300)) << "a notice although the app is the same";

    // Gone for good: the fallback hears of the lists the client was shown.
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LIST_CHANGED"], "tools");
}

// The tools/list pages name execute and status with an output schema, plain
// without one.
struct E2eOutputSchema : relay_fixture {
    void list_tools() {
        const std::string first = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}";
        const std::string more =
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\",\"params\":{\"cursor\":\"p2\"}}";
        const std::string schema = "{\"type\":\"object\",\"properties\":{\"services\":{\"type\":\"array\"}},"
                                   "\"required\":[\"services\"]}";
        const std::vector<std::pair<std::string, std::string>> pages = {
            {first, result_line("2", "{\"tools\":[{\"name\":\"execute\",\"inputSchema\":{},\"outputSchema\":" + schema +
                                         "},{\"name\":\"plain\",\"inputSchema\":{}}],\"nextCursor\":\"p2\"}")},
            {more, result_line("3", "{\"tools\":[{\"name\":\"status\",\"inputSchema\":{},\"outputSchema\":" + schema +
                                        "}]}")}};
        for (const auto &[request, answer] : pages) {
            ASSERT_TRUE(relay_send(r, request + "\n"));
            ASSERT_NO_FATAL_FAILURE(app_gets(request));
            ASSERT_TRUE(conn_send(c, answer + "\n"));
            ASSERT_NO_FATAL_FAILURE(client_gets(answer));
        }
    }
};

TEST_F(E2eOutputSchema, RelayMadeErrorsOfSuchToolsCarryNoStructuredContentAcrossOutages) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=3000"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_NO_FATAL_FAILURE(list_tools());
    const std::string acting = execute_call("4", "restart_service");
    ASSERT_TRUE(relay_send(r, acting + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(acting));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_NO_FATAL_FAILURE(client_gets(meta_error("4", "interrupted", restarted_msg("restart_service"))));
    // While the app is away: status as execute; plain exactly as before.
    ASSERT_TRUE(relay_send(r, tool_call("5", "status") + "\n" + tool_call("6", "plain") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(meta_error("5", "updating", UPDATING_MSG)));
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("6")));

    // What was learned stays across a reconnection without a new list.
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    ASSERT_TRUE(relay_send(r, tool_call("7", "status") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(meta_error("7", "updating", UPDATING_MSG)));

    // And goes to the fallback server at the hand-over.
    ASSERT_NO_FATAL_FAILURE(stub_started());
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_OUTPUT_SCHEMAS"], "[\"execute\",\"status\"]");
}

// The names come back with a handed-back session; with no app they go
// straight on to the fallback server, and no stray list reaches it.
TEST_F(E2eOutputSchema, TheNamesComeBackAtTheHandBackAndGoOnAtTheNextHandOver) {
    const std::vector<std::string> session = {
        "QUILLMONT_RELAY_SESSION_INIT=" + CLIENT_PARAMS, "QUILLMONT_RELAY_SESSION_INITIALIZED=1",
        "QUILLMONT_RELAY_SESSION_LIST_CHANGED=", "QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS=[\"status\"]"};
    pid_var = "QUILLMONT_RELAY_SESSION_PID";  // the relay's own pid, as quillmont-mcp's exec passes it
    ASSERT_NO_FATAL_FAILURE(open_session(session));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_TRUE(conn_send(c, result_line(RELAY_INIT_ID) + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
    ASSERT_TRUE(relay_send(r, tool_call("1", "status") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(meta_error("1", "updating", UPDATING_MSG)));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());

    struct run {
        const char *rule;
        std::vector<std::string> env;
        std::optional<std::string> handed;
    };
    for (const run &u : {run{"handed back", session, "[\"status\"]"},
                         run{"no session", {"QUILLMONT_MCP_OUTPUT_SCHEMAS=[\"stray\"]"}, std::nullopt}}) {
        SCOPED_TRACE(u.rule);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start(u.env));
        ASSERT_NO_FATAL_FAILURE(stub_started());
        stub_record rec;
        ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
        EXPECT_EQ(rec.env["QUILLMONT_MCP_OUTPUT_SCHEMAS"], u.handed);
        EXPECT_EQ(rec.env["QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS"], std::nullopt);
    }
}

}  // namespace
}  // namespace e2e
