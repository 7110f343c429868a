// A session that the fallback server hands back to the relay when the app has
// returned, and the notices that tell the client its lists may have changed.
#include "support.h"

namespace e2e {
namespace {

const std::string TOOLS_NOTICE = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}";
const std::string PROMPTS_NOTICE = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}";

std::string init_answer(const std::string &id, const std::string &capabilities, const std::string &version) {
    return result_line(id, "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":" + capabilities +
                               ",\"serverInfo\":{\"name\":\"Quillmont\",\"version\":\"" + version + "\"}}");
}

std::vector<std::string> session_env(const std::string &initialized, const std::string &lists) {
    return {"QUILLMONT_RELAY_SESSION_INIT=" + CLIENT_PARAMS, "QUILLMONT_RELAY_SESSION_INITIALIZED=" + initialized,
            "QUILLMONT_RELAY_SESSION_LIST_CHANGED=" + lists};
}

struct E2eHandback : relay_fixture {
    // As quillmont-mcp execs the relay: in its own process, which it names.
    E2eHandback() { pid_var = "QUILLMONT_RELAY_SESSION_PID"; }
    void finish(stub_record &rec) { ASSERT_NO_FATAL_FAILURE(stub_finishes(rec)); }

    // The app's first line after the hello is the client's own initialize:
    // no session was replayed, and the client's initialize is the one kept.
    void no_session_replayed() {
        const std::string init = initialize_line("0", CLIENT_PARAMS);
        ASSERT_TRUE(relay_send(r, init + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(init));
        const std::string answer = init_answer("0", "{\"tools\":{\"listChanged\":true}}", "1");
        ASSERT_TRUE(conn_send(c, answer + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(answer));
        EXPECT_TRUE(relay_quiet(r, 300)) << "a notice for a session the client never had";
    }
};

// Session variables in a host's environment (a relay started from a shell or
// a host that quillmont-mcp's environment leaked into) name no process, or
// another: they are no session, and they reach neither the app nor the
// fallback server. Nor do the hand-over's variables of another process.
TEST_F(E2eHandback, StaleSessionVariablesFromTheHostAreIgnored) {
    const std::vector<std::string> stale_pids = {"", "1", std::to_string(getpid()), "+0", "0x1"};
    for (const std::string &pid : stale_pids) {
        SCOPED_TRACE("QUILLMONT_RELAY_SESSION_PID=" + pid);
        TearDown();
        SetUp();
        pid_var.clear();
        std::vector<std::string> host = session_env("1", "tools");
        if (!pid.empty()) host.push_back("QUILLMONT_RELAY_SESSION_PID=" + pid);
        for (const char *stale :
             {"QUILLMONT_MCP_FROM=the relay", "QUILLMONT_MCP_INIT={\"protocolVersion\":\"1999\"}",
              "QUILLMONT_MCP_LINES=[\"{}\"]", "QUILLMONT_MCP_INITIALIZED=1", "QUILLMONT_MCP_LIST_CHANGED=tools",
              "QUILLMONT_MCP_SOMETHING_NEW=1", "QUILLMONT_MCP_RELAY=/x/quillmont-relay"})
            host.push_back(stale);
        ASSERT_NO_FATAL_FAILURE(open_session(host));
        ASSERT_NO_FATAL_FAILURE(no_session_replayed());
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());

        // With no app, the start-up hand-over passes none of them on.
        TearDown();
        SetUp();
        pid_var.clear();
        ASSERT_NO_FATAL_FAILURE(start(host));
        ASSERT_NO_FATAL_FAILURE(stub_started());
        stub_record rec;
        ASSERT_NO_FATAL_FAILURE(finish(rec));
        for (const char *name :
             {"QUILLMONT_MCP_FROM", "QUILLMONT_MCP_INIT", "QUILLMONT_MCP_LINES", "QUILLMONT_MCP_INITIALIZED",
              "QUILLMONT_MCP_LIST_CHANGED", "QUILLMONT_MCP_SOMETHING_NEW", "QUILLMONT_RELAY_SESSION_INIT",
              "QUILLMONT_RELAY_SESSION_INITIALIZED", "QUILLMONT_RELAY_SESSION_LIST_CHANGED",
              "QUILLMONT_RELAY_SESSION_PID"})
            EXPECT_EQ(rec.env[name], std::nullopt) << name;
        // quillmont-mcp's own setting is no hand-over variable.
        EXPECT_EQ(rec.env["QUILLMONT_MCP_RELAY"], "/x/quillmont-relay");
    }
}

// The session text goes to the app inside one line: only a strict JSON
// object without a control byte is a session.
TEST_F(E2eHandback, ASessionTextThatCouldBreakTheLineIsRefused) {
    const std::vector<std::string> texts = {
        "{\"protocolVersion\":\n\"2025-06-18\"}",
        "{\"protocolVersion\":\r\"2025-06-18\"}",
        "{\t\"protocolVersion\":\"2025-06-18\"}",
        "{\"protocolVersion\":\"2025-06-18\",\"x\":\"a\x01b\"}",
        "{\"protocolVersion\":\"2025-06-18\",\"x\":\"a\x7f\"}",
        "{\"protocolVersion\":\"2025-06-18\",\"x\":0x1F}",
        "{\"protocolVersion\":\"2025-06-18\",\"x\":tru}",
        "{\"protocolVersion\":\"2025-06-18\",\"x\":\"\\ud800\"}",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(
            open_session({"QUILLMONT_RELAY_SESSION_INIT=" + text, "QUILLMONT_RELAY_SESSION_INITIALIZED=1",
                          "QUILLMONT_RELAY_SESSION_LIST_CHANGED=tools"}));
        ASSERT_NO_FATAL_FAILURE(no_session_replayed());
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());
    }
}

TEST_F(E2eHandback, TheSessionIsReplayedAndTheClientHearsItsListsMayHaveChanged) {
    ASSERT_NO_FATAL_FAILURE(open_session(session_env("1", "tools")));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    // Nothing reaches the client before the app has taken the session.
    EXPECT_TRUE(relay_quiet(r, 300));
    ASSERT_TRUE(conn_send(c, init_answer(RELAY_INIT_ID, "{\"tools\":{\"listChanged\":true}}", "2") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(TOOLS_NOTICE));
    const std::string call = execute_call("7", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_TRUE(conn_send(c, result_line("7") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("7")));
    EXPECT_TRUE(relay_quiet(r, 200));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

TEST_F(E2eHandback, WithoutInitializedOrListsTheReplayStopsAtTheInitialize) {
    ASSERT_NO_FATAL_FAILURE(open_session(session_env("0", "")));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_TRUE(conn_send(c, init_answer(RELAY_INIT_ID, "{\"tools\":{\"listChanged\":true}}", "2") + "\n"));
    EXPECT_TRUE(conn_quiet(c, 300));
    // The client was never told that its lists may change: no notice.
    EXPECT_TRUE(relay_quiet(r, 300));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

// The app is gone again by the time the relay starts: the session goes
// straight back, whole, with no wait for the give-up time.
TEST_F(E2eHandback, WithoutTheAppTheSessionGoesBackToTheFallbackAtOnce) {
    int64_t started = now_ms();
    ASSERT_NO_FATAL_FAILURE(start(session_env("1", "tools,resources")));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    EXPECT_LT(now_ms() - started, 10000);  // the give-up time is 30000
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], std::nullopt);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_FROM"], "the relay");
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INITIALIZED"], "1");
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LIST_CHANGED"], "tools,resources");
    for (const char *name : {"QUILLMONT_RELAY_SESSION_INIT", "QUILLMONT_RELAY_SESSION_INITIALIZED",
                             "QUILLMONT_RELAY_SESSION_LIST_CHANGED"})
        EXPECT_EQ(rec.env[name], std::nullopt) << name;
}

TEST_F(E2eHandback, AnInvalidSessionCountsAsNone) {
    const std::vector<std::vector<std::string>> cases = {
        {"QUILLMONT_RELAY_SESSION_INIT=[1]", "QUILLMONT_RELAY_SESSION_INITIALIZED=1"},
        {"QUILLMONT_RELAY_SESSION_INIT=" + CLIENT_PARAMS, "QUILLMONT_RELAY_SESSION_INITIALIZED=true"},
        {"QUILLMONT_RELAY_SESSION_INIT=" + CLIENT_PARAMS, "QUILLMONT_RELAY_SESSION_INITIALIZED=1",
         "QUILLMONT_RELAY_SESSION_LIST_CHANGED=all"},
    };
    for (const auto &extra : cases) {
        SCOPED_TRACE(extra.back());
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start(extra));
        ASSERT_NO_FATAL_FAILURE(stub_started());
        stub_record rec;
        ASSERT_NO_FATAL_FAILURE(finish(rec));
        for (const char *name : {"QUILLMONT_MCP_INIT", "QUILLMONT_MCP_FROM", "QUILLMONT_RELAY_SESSION_INIT"})
            EXPECT_EQ(rec.env[name], std::nullopt) << name;
    }
}

// After a reconnection, an app that now reports another version may offer
// other tools: the client hears so, once per new version.
TEST_F(E2eHandback, ANewAppVersionAfterAReconnectionIsToldToTheClient) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string init = initialize_line("0", CLIENT_PARAMS);
    ASSERT_TRUE(relay_send(r, init + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(init));
    const std::string caps = "{\"tools\":{\"listChanged\":true},\"prompts\":{\"listChanged\":true}}";
    ASSERT_TRUE(conn_send(c, init_answer("0", caps, "1") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(init_answer("0", caps, "1")));
    struct step {
        const char *version;
        bool told;
    };
    for (const step &s : {step{"1", false}, step{"2", true}, step{"2", false}}) {
        SCOPED_TRACE(s.version);
        ASSERT_NO_FATAL_FAILURE(app_closes(0, true));
        ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
        ASSERT_TRUE(conn_send(c, init_answer(RELAY_INIT_ID, caps, s.version) + "\n"));
        if (s.told) {
            ASSERT_NO_FATAL_FAILURE(client_gets(TOOLS_NOTICE));
            ASSERT_NO_FATAL_FAILURE(client_gets(PROMPTS_NOTICE));
        }
        // A call after the answer comes back after any notice.
        const std::string call = execute_call("9", "host_status");
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
        ASSERT_TRUE(conn_send(c, result_line("9") + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(result_line("9")));
    }
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

TEST_F(E2eHandback, TheHandOverTellsTheFallbackWhatTheClientWasShown) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=600"}));
    const std::string init = initialize_line("0", CLIENT_PARAMS);
    ASSERT_TRUE(relay_send(r, init + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(init));
    const std::string answer = init_answer("0", "{\"prompts\":{\"listChanged\":true},\"tools\":{}}", "1");
    ASSERT_TRUE(conn_send(c, answer + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(answer));
    ASSERT_TRUE(relay_send(r, INITIALIZED_LINE + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    ASSERT_NO_FATAL_FAILURE(stub_started());
    stub_record rec;
    ASSERT_NO_FATAL_FAILURE(finish(rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INIT"], CLIENT_PARAMS);
    EXPECT_EQ(rec.env["QUILLMONT_MCP_INITIALIZED"], "1");
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LIST_CHANGED"], "prompts");
}

}  // namespace
}  // namespace e2e
