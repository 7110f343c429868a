// quillmont-mcp handing the session back when the app returns, as a process:
// a data directory with a console key, a socket of the test's own that
// appears (or changes) while the server runs, and a relay stub that records
// what it was started with. The end-to-end harness drives the process; its
// "relay" is the server under test here.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fallback.h"
#include "harness.h"

namespace {

using namespace e2e;

// A short period, so that "several periods" pass quickly; the waits for
// what must happen stay at the harness's generous wait_ms.
constexpr int PERIOD_MS = 50;
// How long nothing may happen where nothing must: many periods.
constexpr int QUIET_MS = 12 * PERIOD_MS;

const std::string KEY = "0123456789abcdef";
const std::string PARAMS =
    R"({"protocolVersion":"2025-06-18", "capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"t","version":"1"}})";

std::string request(const std::string &id, const std::string &method, const std::string &params = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}\n";
}

const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                "\n";

class HandBack : public testing::Test {
  protected:
    std::string dir;     // the app's data directory
    relay server;        // quillmont-mcp
    app listener;        // the app's socket, when the test listens on it
    int bound = -1;      // a socket bound to the app's path without listening, or -1
    nlohmann::json rec;  // what the relay stub recorded

    void SetUp() override {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(write_file(dir + "/console.key", KEY + "\n", 0600));
    }

    void TearDown() override {
        relay_kill(server);
        app_stop(listener);
        if (bound >= 0) close(bound);
        remove_tree(dir);
    }

    std::string sock() const { return dir + "/mcp.sock"; }

    // Starts the server with the relay stub as its relay, and more variables.
    void start(const std::vector<std::string> &more = {}, const std::string &relay_path = STUB_BIN) {
        std::vector<std::string> env = {"QUILLMONT_RELAY_DATA=" + dir,
                                        "QUILLMONT_RELAY_RETRY_MS=" + std::to_string(PERIOD_MS),
                                        "QUILLMONT_MCP_RELAY=" + relay_path, "STUB_RECORD=" + dir + "/record"};
        env.insert(env.end(), more.begin(), more.end());
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = getenv(name)) env.push_back(std::string(name) + "=" + value);
        relay_opts opts;
        opts.exe = FALLBACK_BIN;
        opts.env = env;
        ASSERT_TRUE(relay_start(server, opts));
    }

    // Sends the lines, then a ping, and waits for the ping's answer: by then
    // every line before it has been read and answered, and the server watches.
    void send_and_sync(const std::string &lines = "") {
        ASSERT_TRUE(relay_send(server, lines + request(R"("sync")", "ping")));
        std::string line;
        while (line != R"({"jsonrpc":"2.0","id":"sync","result":{}})")
            ASSERT_TRUE(relay_line(server, line)) << relay_err(server);
    }

    // Waits until the server has read every byte written to its standard input.
    void wait_drained() {
        int64_t deadline = now_ms() + wait_ms;
        int queued = -1;
        while ((ioctl(server.in, FIONREAD, &queued) != 0 || queued > 0) && now_ms() < deadline) usleep(2000);
        ASSERT_EQ(queued, 0);
    }

    void expect_handed_back() {
        std::string line;
        ASSERT_TRUE(relay_wait_err(server, "the app is back; handing the session to " + std::string(STUB_BIN)))
            << relay_err(server);
        ASSERT_TRUE(relay_line(server, line)) << relay_err(server);
        ASSERT_EQ(line, R"({"stub":"started"})");
    }

    // Closes standard input after the last bytes, lets the stub end and reads its record.
    void finish_stub(const std::string &last = "") {
        ASSERT_TRUE(relay_send(server, last));
        relay_close_stdin(server);
        ASSERT_TRUE(relay_wait(server)) << relay_err(server);
        EXPECT_EQ(relay_exit_code(server), 0);
        std::optional<std::string> text = read_file(dir + "/record");
        ASSERT_TRUE(text) << relay_err(server);
        rec = nlohmann::json::parse(*text);
    }

    // A variable of the stub's environment, or "(unset)".
    std::string stub_env(const std::string &name) const {
        return rec["env"].contains(name) ? rec["env"][name].get<std::string>() : "(unset)";
    }

    // A socket file at the app's path that takes no connection.
    void bind_without_listening() {
        bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr = unix_address(sock());
        ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
};

// A session that began here: the socket appears, the server connects once,
// and the stub takes over with the client's initialize params as the client
// wrote them, its notifications/initialized, and the tools listChanged that
// this server declared. Bytes the client writes after the hand-back reach the
// stub, none of them read by the server, and nothing of the server's but the
// three streams reaches it.
TEST_F(HandBack, AFreshSessionGoesBackWhenTheSocketAppears) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(relay_send(server, request("1", "initialize", PARAMS)));
    std::string line;
    ASSERT_TRUE(relay_line(server, line));
    json answer = json::parse(line);
    EXPECT_EQ(answer["result"]["capabilities"]["tools"]["listChanged"], true);
    ASSERT_NO_FATAL_FAILURE(send_and_sync(INITIALIZED + request("2", "tools/list")));
    EXPECT_EQ(relay_err_count(server, "handing"), 0);

    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_TRUE(relay_wait_err(server, "the app is back; handing the session to " + std::string(STUB_BIN)))
        << relay_err(server);
    // Written while the exec may still be under way.
    const std::string during = request("3", "tools/call", R"({"name":"execute"})");
    ASSERT_TRUE(relay_send(server, during));
    ASSERT_TRUE(relay_line(server, line));
    EXPECT_EQ(line, R"({"stub":"started"})");
    const std::string after = request("4", "ping") + "a half line";
    ASSERT_NO_FATAL_FAILURE(finish_stub(after));

    EXPECT_EQ(rec["argv"], nlohmann::json::array({STUB_BIN}));
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INIT"), PARAMS);
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INITIALIZED"), "1");
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_LIST_CHANGED"), "tools");
    // The process that the exec kept, which the relay compares with its own.
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_PID"), std::to_string(server.pid));
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_DATA"), dir);
    EXPECT_EQ(rec["input"], during + after);
    EXPECT_EQ(rec["fds"], nlohmann::json::array({0, 1, 2}));

    // The one connection of the check, closed without a byte.
    conn probe;
    ASSERT_TRUE(app_accept(listener, probe));
    EXPECT_TRUE(conn_wait_eof(probe));
    EXPECT_EQ(probe.buf, "");
    conn_close(probe);
    EXPECT_TRUE(app_no_connection(listener, 0));
}

// A session the relay handed over goes back with what it was given, and with
// what the client did here; bad marks count as none, and no session (no
// initialize given or received) goes back as none.
struct session_case {
    const char *rule;
    std::vector<std::string> env;
    std::string input;  // sent before the socket appears
    std::string init;   // the SESSION variables expected, "(unset)" for none
    std::string initialized;
    std::string list_changed;
    int notes;  // diagnostics before the hand-back's own
};

const std::string FROM = "QUILLMONT_MCP_FROM=the relay";
const std::string GIVEN = R"({"protocolVersion":"2025-03-26","capabilities":{}})";
const std::string INIT = "QUILLMONT_MCP_INIT=" + GIVEN;
const std::string UNSET = "(unset)";
const std::string BIG_PARAMS = R"({"protocolVersion":"2025-06-18","pad":")" + std::string(200000, 'x') +
                               R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})";

class HandBackSession : public HandBack, public testing::WithParamInterface<session_case> {};

TEST_P(HandBackSession, PassesTheSessionOn) {
    const session_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    ASSERT_NO_FATAL_FAILURE(send_and_sync(c.input));
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INIT"), c.init) << c.rule;
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INITIALIZED"), c.initialized) << c.rule;
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_LIST_CHANGED"), c.list_changed) << c.rule;
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_PID"), c.init == UNSET ? UNSET : std::to_string(server.pid)) << c.rule;
    for (const char *name : {"QUILLMONT_MCP_INIT", "QUILLMONT_MCP_LINES", "QUILLMONT_MCP_FROM",
                             "QUILLMONT_MCP_INITIALIZED", "QUILLMONT_MCP_LIST_CHANGED"})
        EXPECT_EQ(stub_env(name), UNSET) << c.rule << ": " << name;
    EXPECT_EQ(relay_err_count(server, "quillmont-mcp: "), c.notes + 1) << c.rule << "\n" << relay_err(server);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, HandBackSession,
    testing::Values(
        session_case{"given marks are passed on",
                     {FROM, INIT, "QUILLMONT_MCP_INITIALIZED=1", "QUILLMONT_MCP_LIST_CHANGED=tools,prompts,resources",
                      "QUILLMONT_MCP_LINES=[]"},
                     "",
                     GIVEN,
                     "1",
                     "tools,prompts,resources",
                     0},
        session_case{"initialized here",
                     {FROM, INIT, "QUILLMONT_MCP_INITIALIZED=0", "QUILLMONT_MCP_LIST_CHANGED=prompts"},
                     INITIALIZED,
                     GIVEN,
                     "1",
                     "prompts",
                     0},
        session_case{"marks unset", {FROM, INIT}, "", GIVEN, "0", "", 0},
        session_case{"marks invalid",
                     {FROM, INIT, "QUILLMONT_MCP_INITIALIZED=yes", "QUILLMONT_MCP_LIST_CHANGED=prompts,tools"},
                     "",
                     GIVEN,
                     "0",
                     "",
                     2},
        session_case{"an empty list is valid", {FROM, INIT, "QUILLMONT_MCP_LIST_CHANGED="}, "", GIVEN, "0", "", 0},
        session_case{"the given init stays over a later initialize, which shows this server's tools",
                     {FROM, INIT, "QUILLMONT_MCP_LIST_CHANGED=resources"},
                     request("1", "initialize", PARAMS),
                     GIVEN,
                     "0",
                     "tools",
                     0},
        session_case{"init not an object: no session", {FROM, "QUILLMONT_MCP_INIT=[1]"}, "", UNSET, UNSET, UNSET, 1},
        session_case{"init not an object, then the client initializes here",
                     {FROM, "QUILLMONT_MCP_INIT={", "QUILLMONT_MCP_INITIALIZED=1"},
                     request("1", "initialize", PARAMS),
                     PARAMS,
                     "1",
                     "tools",
                     1},
        session_case{"marks without the relay's are not read",
                     {INIT, "QUILLMONT_MCP_INITIALIZED=1", "QUILLMONT_MCP_LIST_CHANGED=tools"},
                     "",
                     UNSET,
                     UNSET,
                     UNSET,
                     0},
        session_case{"a new session without initialize", {}, INITIALIZED, UNSET, UNSET, UNSET, 0},
        session_case{"inherited session variables go when there is no session",
                     {"QUILLMONT_RELAY_SESSION_INIT={}", "QUILLMONT_RELAY_SESSION_INITIALIZED=1",
                      "QUILLMONT_RELAY_SESSION_LIST_CHANGED=tools", "QUILLMONT_RELAY_SESSION_PID=1"},
                     "",
                     UNSET,
                     UNSET,
                     UNSET,
                     0},
        session_case{"params too big for the environment keep what they can",
                     {},
                     request("1", "initialize", BIG_PARAMS),
                     R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})",
                     "0",
                     "tools",
                     0}),
    [](const testing::TestParamInfo<session_case> &info) {
        std::string name;
        for (const char *ch = info.param.rule; *ch; ch++) name += isalnum((unsigned char)*ch) ? *ch : '_';
        return name;
    });

// The tools that the relay named as declaring an output schema: their
// "unavailable" carries no structuredContent, and the list goes back as it
// came, unless this server's own tools/list showed the client other tools.
TEST_F(HandBack, TheToolsWithAnOutputSchemaShapeTheErrorAndGoBack) {
    const std::string named = R"(["status","execute"])";
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "tools listed here" : "no tools/list here");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start({FROM, INIT, "QUILLMONT_MCP_OUTPUT_SCHEMAS=" + named}));
        if (listed) {
            ASSERT_NO_FATAL_FAILURE(send_and_sync(request("1", "tools/list")));
        }
        ASSERT_TRUE(relay_send(server, request("2", "tools/call", R"({"name":"execute","arguments":{}})")));
        std::string line;
        do {
            ASSERT_TRUE(relay_line(server, line)) << relay_err(server);
        } while (line.find(R"("id":2)") == std::string::npos);
        nlohmann::json result = nlohmann::json::parse(line)["result"];
        EXPECT_EQ(result.contains("structuredContent"), listed) << line;
        EXPECT_EQ(result.contains("_meta"), !listed) << line;
        ASSERT_NO_FATAL_FAILURE(send_and_sync());
        ASSERT_TRUE(app_listen(listener, sock()));
        ASSERT_NO_FATAL_FAILURE(expect_handed_back());
        ASSERT_NO_FATAL_FAILURE(finish_stub());
        EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS"), listed ? UNSET : named);
        EXPECT_EQ(stub_env("QUILLMONT_MCP_OUTPUT_SCHEMAS"), UNSET);
    }
}

// A line the server has begun to read holds the session here: the answer to
// it comes first, then the hand-back.
TEST_F(HandBack, WaitsForAHalfLineToEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    ASSERT_TRUE(relay_send(server, R"({"jsonrpc":"2.0","id":5,"method":"pi)"));
    ASSERT_NO_FATAL_FAILURE(wait_drained());
    ASSERT_TRUE(app_listen(listener, sock()));
    EXPECT_TRUE(relay_quiet(server, QUIET_MS));
    EXPECT_EQ(relay_err_count(server, "handing"), 0);

    ASSERT_TRUE(relay_send(server, "ng\"}\n"));
    std::string line;
    ASSERT_TRUE(relay_line(server, line));
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":5,"result":{}})");
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub(request("6", "ping")));
    EXPECT_EQ(rec["input"], request("6", "ping"));
}

// An attempt that failed is not made again while the socket and the key stay
// as they were, even once the socket takes connections; a new key is a change.
TEST_F(HandBack, TriesAgainOnlyAfterAChange) {
    // A refusal is tried again for as long as the relay waits for an app:
    // here a few periods.
    ASSERT_NO_FATAL_FAILURE(start({"QUILLMONT_RELAY_GIVE_UP_MS=" + std::to_string(3 * PERIOD_MS)}));
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    ASSERT_NO_FATAL_FAILURE(bind_without_listening());
    ASSERT_TRUE(relay_wait_err(server, "took no connection")) << relay_err(server);
    ASSERT_EQ(listen(bound, 16), 0);
    listener.fd = bound;
    bound = -1;
    EXPECT_TRUE(app_no_connection(listener, QUIET_MS));
    EXPECT_EQ(relay_err_count(server, "took no connection"), 1);
    EXPECT_EQ(relay_err_count(server, "handing"), 0);

    ASSERT_TRUE(write_file(dir + "/console.key", KEY + KEY + "\n", 0600));
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    conn probe;
    EXPECT_TRUE(app_accept(listener, probe, 0));
    conn_close(probe);
    ASSERT_NO_FATAL_FAILURE(finish_stub());
}

// A busy app may refuse a connection (macOS does with its queue full, and a
// socket bound before it listens does): the server tries again each period,
// the files unchanged, and hands back once the app takes the connection.
TEST_F(HandBack, ARefusedConnectionIsTriedAgainEachPeriod) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    ASSERT_NO_FATAL_FAILURE(bind_without_listening());
    usleep(QUIET_MS * 1000);
    EXPECT_EQ(relay_err_count(server, "took no connection"), 0) << relay_err(server);
    ASSERT_EQ(listen(bound, 16), 0);
    listener.fd = bound;
    bound = -1;
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
}

// Stopped for far longer than its period (as on a machine asleep on a clock
// that keeps counting), the server tries the app's files once more, as they
// are: the app may have come back meanwhile looking as it did.
TEST_F(HandBack, AClockJumpTriesTheAppOnceMore) {
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    EXPECT_TRUE(app_no_connection(listener, QUIET_MS));
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    usleep(3500 * 1000);
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
}

// An environment that leaves the session text too little room, as macOS's
// 1 MiB for arguments and environment together may: the text is cut to fit
// what is left, and the relay still starts with the session.
TEST_F(HandBack, TheSessionTextFitsTheRoomTheEnvironmentLeaves) {
    long arg_max = sysconf(_SC_ARG_MAX);
    ASSERT_GT(arg_max, 200000);
    std::vector<std::string> pad;
    for (size_t left = size_t(arg_max) - 60000, i = 0; left > 0; i++) {
        size_t len = std::min<size_t>(left, 100000);
        pad.push_back("QE_PAD_" + std::to_string(i) + "=" + std::string(len - 20, 'x'));
        left -= len;
    }
    ASSERT_NO_FATAL_FAILURE(start(pad));
    std::string params =
        R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"},"pad":")" +
        std::string(100000, 'p') + "\"}";
    ASSERT_NO_FATAL_FAILURE(send_and_sync(request("1", "initialize", params)));
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INIT"),
              R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}

// The environment is past the system's limit after all: the exec with the
// whole session text fails with E2BIG, and the server tries once more with
// the smallest text, the members the relay needs, which gets through.
TEST_F(HandBack, AnExecRefusedAsTooBigIsTriedOnceMoreWithTheSmallestSession) {
    ASSERT_NO_FATAL_FAILURE(start({"LD_PRELOAD=" + std::string(EXEC_E2BIG_LIB), "SHIM_E2BIG_SESSION_OVER=1000"}));
    const std::string needed =
        R"("protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"t","version":"1"})";
    std::string params = "{" + needed + R"(,"pad":")" + std::string(2000, 'p') + "\"}";
    ASSERT_NO_FATAL_FAILURE(send_and_sync(request("1", "initialize", params) + INITIALIZED));
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INIT"), "{" + needed + "}");
    EXPECT_EQ(stub_env("QUILLMONT_RELAY_SESSION_INITIALIZED"), "1");
    EXPECT_EQ(relay_err_count(server, "could not start"), 0);
}

// The server only runs when the app could not be reached, so a socket that
// is there at its start counts as failed: only a new one is tried.
TEST_F(HandBack, TheSocketAtStartCountsAsFailed) {
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    EXPECT_TRUE(app_no_connection(listener, QUIET_MS));
    EXPECT_EQ(relay_err_count(server, "handing"), 0);

    app_stop(listener);
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
}

// What is not there to try: a plain file where the socket should be, a key
// that is not one. Nothing is tried, and a usable key then starts the hand-back.
TEST_F(HandBack, TriesNothingWithoutAUsableKeyAndSocket) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    ASSERT_TRUE(write_file(sock(), "", 0600));
    usleep(QUIET_MS * 1000);
    ASSERT_TRUE(write_file(dir + "/console.key", "0123ABCD\n", 0600));
    ASSERT_TRUE(app_listen(listener, sock()));
    EXPECT_TRUE(app_no_connection(listener, QUIET_MS));
    ASSERT_TRUE(write_file(dir + "/console.key", KEY + " \r\n", 0600));
    ASSERT_NO_FATAL_FAILURE(expect_handed_back());
    ASSERT_NO_FATAL_FAILURE(finish_stub());
    EXPECT_EQ(relay_err_count(server, "took no connection"), 0);
}

// A relay that cannot be started: the session stays here, and the attempt
// counts as failed.
TEST_F(HandBack, ARelayThatDoesNotStartKeepsTheSession) {
    std::string broken = dir + "/broken-relay";
    ASSERT_TRUE(write_file(broken, "not a program\n", 0755));
    ASSERT_NO_FATAL_FAILURE(start({}, broken));
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    ASSERT_TRUE(app_listen(listener, sock()));
    ASSERT_TRUE(relay_wait_err(server, "could not start " + broken)) << relay_err(server);
    conn probe;
    ASSERT_TRUE(app_accept(listener, probe));
    conn_close(probe);
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    EXPECT_TRUE(app_no_connection(listener, QUIET_MS));
    relay_close_stdin(server);
    ASSERT_TRUE(relay_wait(server));
    EXPECT_EQ(relay_exit_code(server), 0);
    EXPECT_EQ(relay_err_count(server, "quillmont-mcp: "), 2) << relay_err(server);
}

// No relay to hand back to: one note, and the server serves on and never
// connects.
TEST_F(HandBack, NoRelayNoWatching) {
    ASSERT_NO_FATAL_FAILURE(start({}, dir + "/missing"));
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    ASSERT_TRUE(app_listen(listener, sock()));
    EXPECT_TRUE(app_no_connection(listener, QUIET_MS));
    ASSERT_NO_FATAL_FAILURE(send_and_sync());
    relay_close_stdin(server);
    ASSERT_TRUE(relay_wait(server));
    EXPECT_EQ(relay_exit_code(server), 0);
    EXPECT_EQ(relay_err(server),
              "quillmont-mcp: not watching for the app: " + dir + "/missing is not a program that can be run\n");
}

}  // namespace
