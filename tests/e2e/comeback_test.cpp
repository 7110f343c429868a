// The session comes back by itself: the real relay, the real quillmont-mcp
// and the stand-in app, with a client that never reconnects while the app is
// started, killed and started again across the give-up time.
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <set>

#include "support.h"

namespace e2e {
namespace {

using json = nlohmann::json;

const std::string GAVE_UP = "becomes today's server";

struct E2eComeback : ::testing::Test {
    std::string dir;
    relay r;    // the relay, later the fallback server, later the relay again ...
    relay app;  // the stand-in app while it runs
    int next_id = 100;
    std::map<std::string, int> answers;  // id text -> answers seen
    std::vector<json> notices;           // lines without an id, in order

    void SetUp() override {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        relay_kill(r);
        relay_kill(app);
        remove_tree(dir);
    }

    std::vector<std::string> env(int give_up_ms) const {
        std::vector<std::string> e = {
            "QUILLMONT_RELAY_DATA=" + dir,
            "QUILLMONT_RELAY_FALLBACK=" + std::string(MCP_BIN),
            // The fallback hands back to the relay under test (a valgrind
            // wrapper, when the suite runs under it).
            "QUILLMONT_MCP_RELAY=" + relay_bin(),
            "QUILLMONT_RELAY_RETRY_MS=100",
            "QUILLMONT_RELAY_GIVE_UP_MS=" + std::to_string(give_up_ms),
            "QUILLMONT_RELAY_WRITE_MS=10000",
        };
        for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
            if (const char *v = getenv(pass)) e.push_back(std::string(pass) + "=" + v);
        return e;
    }

    void start_relay(int give_up_ms = 1500) {
        relay_opts o;
        o.env = env(give_up_ms);
        ASSERT_TRUE(relay_start(r, o));
    }

    void start_app() {
        relay_opts o;
        o.exe = STANDIN_BIN;
        o.args = {"--data-dir", dir, "--slow", "restart_service=5000", "--call-log", dir + "/calls"};
        o.env = env(1500);
        app = relay{};
        ASSERT_TRUE(relay_start(app, o));
        ASSERT_TRUE(relay_wait_err(app, "listening on")) << relay_err(app);
    }

    void kill_app() { relay_kill(app); }

    void send(const json &msg) { ASSERT_TRUE(relay_send(r, msg.dump() + "\n")); }

    std::string call(const std::string &op) {
        std::string id = std::to_string(next_id++);
        json msg = {{"jsonrpc", "2.0"},
                    {"id", std::stoi(id)},
                    {"method", "tools/call"},
                    {"params", {{"name", "execute"}, {"arguments", {{"operation", op}}}}}};
        send(msg);
        return id;
    }

    // Reads client lines until pred holds for one; every line is counted.
    json read_until(const std::function<bool(const json &)> &pred, const std::string &what, int timeout = wait_ms) {
        int64_t end = now_ms() + timeout;
        for (;;) {
            std::string line;
            int64_t left = end - now_ms();
            if (left <= 0 || !relay_line(r, line, static_cast<int>(left))) {
                ADD_FAILURE() << "waiting for " << what << "\nstderr: " << relay_err(r);
                return json();
            }
            json msg = json::parse(line, nullptr, false);
            EXPECT_FALSE(msg.is_discarded()) << line;
            if (msg.is_object() && msg.contains("id"))
                answers[msg["id"].dump()]++;
            else
                notices.push_back(msg);
            if (pred(msg)) return msg;
        }
    }

    json answer_of(const std::string &id) {
        return read_until([&](const json &m) { return m.is_object() && m.contains("id") && m["id"].dump() == id; },
                          "the answer to " + id);
    }

    static std::string code_of(const json &answer) {
        if (!answer.contains("result")) return "(no result)";
        const json &res = answer["result"];
        if (!res.value("isError", false)) return "";
        return res["structuredContent"].value("code", "(no code)");
    }

    // Calls a read until the app itself answers it; the calls before are
    // answered by whoever has the session, each exactly once.
    void app_answers_again() {
        for (int64_t end = now_ms() + wait_ms;;) {
            json a = answer_of(call("host_status"));
            if (code_of(a).empty()) return;
            ASSERT_LT(now_ms(), end) << "the app never answered: " << a.dump() << "\n" << relay_err(r);
            usleep(100000);
        }
    }

    void initialize() {
        send({{"jsonrpc", "2.0"},
              {"id", 0},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2025-06-18"},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}});
        json init = answer_of("0");
        EXPECT_EQ(init["result"]["capabilities"]["tools"]["listChanged"], true) << init.dump();
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }

    void everything_answered_once(const std::set<std::string> &sent) {
        relay_close_stdin(r);
        std::string rest;
        ASSERT_TRUE(relay_out_to_eof(r, rest));
        for (size_t start = 0, nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1) {
            json msg = json::parse(rest.substr(start, nl - start), nullptr, false);
            if (msg.is_object() && msg.contains("id")) answers[msg["id"].dump()]++;
        }
        ASSERT_TRUE(relay_wait(r));
        EXPECT_EQ(relay_exit_code(r), 0) << relay_err(r);
        for (const auto &id : sent) EXPECT_EQ(answers[id], 1) << "id " << id;
        for (const auto &[id, n] : answers) EXPECT_TRUE(sent.count(id)) << "an answer for " << id << " never sent";
    }
};

TEST_F(E2eComeback, TheSessionComesBackAfterEveryOutageWithoutANewInitialize) {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    ASSERT_TRUE(relay_wait_err(r, GAVE_UP));
    ASSERT_NO_FATAL_FAILURE(initialize());
    EXPECT_EQ(code_of(answer_of(call("host_status"))), "unavailable");
    for (int cycle = 1; cycle <= 3; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        size_t notices_before = notices.size();
        ASSERT_NO_FATAL_FAILURE(start_app());
        ASSERT_NO_FATAL_FAILURE(app_answers_again());
        ASSERT_EQ(notices.size(), notices_before + 1);
        EXPECT_EQ(notices.back()["method"], "notifications/tools/list_changed");
        EXPECT_EQ(relay_err_count(r, "connected to"), cycle) << relay_err(r);

        std::string acting = call("restart_service");
        usleep(300000);  // the call reaches the app, which holds it
        kill_app();
        EXPECT_EQ(code_of(answer_of(acting)), "interrupted");
        EXPECT_EQ(code_of(answer_of(call("host_status"))), "updating");
        ASSERT_TRUE(relay_wait_err(r, GAVE_UP, wait_ms, cycle + 1));
        EXPECT_EQ(code_of(answer_of(call("host_status"))), "unavailable");
    }
    // The client sent one initialize in all that time.
    std::set<std::string> sent = {"0"};
    for (int id = 100; id < next_id; id++) sent.insert(std::to_string(id));
    ASSERT_NO_FATAL_FAILURE(everything_answered_once(sent));
}

TEST_F(E2eComeback, CallsWrittenDuringTheHandBacksAreEachAnsweredOnceAndRunAtMostOnce) {
    ASSERT_NO_FATAL_FAILURE(start_relay(1000));
    ASSERT_TRUE(relay_wait_err(r, GAVE_UP));
    ASSERT_NO_FATAL_FAILURE(initialize());
    std::set<std::string> sent = {"0"};
    std::set<std::string> acting;
    static const char *const ops[] = {"host_status", "start_service", "consoles", "send_message"};
    // Calls every 15 ms until `done` holds, and for `after` ms more; the
    // answers are read as they come, without waiting on any one of them.
    auto keep_calling = [&](const std::function<bool()> &done, const std::string &what, int after) {
        int64_t deadline = now_ms() + 3 * wait_ms, stop = 0;
        while (stop == 0 || now_ms() < stop) {
            ASSERT_LT(now_ms(), deadline) << "waiting for " << what << "\n" << relay_err(r);
            if (stop == 0 && done()) stop = now_ms() + after;
            const char *op = ops[next_id % 4];
            std::string id = call(op);
            sent.insert(id);
            if (op[0] == 's') acting.insert(id);
            std::string line;
            while (relay_line(r, line, 0)) {
                json msg = json::parse(line, nullptr, false);
                if (msg.is_object() && msg.contains("id")) answers[msg["id"].dump()]++;
            }
            usleep(15000);
        }
    };
    for (int cycle = 0; cycle < 2; cycle++) {
        ASSERT_NO_FATAL_FAILURE(start_app());
        ASSERT_NO_FATAL_FAILURE(
            keep_calling([&] { return relay_err_count(r, "connected to") == cycle + 1; }, "the hand-back", 500));
        kill_app();
        ASSERT_NO_FATAL_FAILURE(
            keep_calling([&] { return relay_err_count(r, GAVE_UP) == cycle + 2; }, "the give-up", 300));
    }
    ASSERT_NO_FATAL_FAILURE(everything_answered_once(sent));
    EXPECT_EQ(relay_err_count(r, "connected to"), 2) << relay_err(r);
    auto log = read_file(dir + "/calls");
    ASSERT_TRUE(log.has_value());
    std::map<std::string, int> ran;
    for (size_t start = 0, nl; (nl = log->find('\n', start)) != std::string::npos; start = nl + 1)
        ran[json::parse(log->substr(start, nl - start))["id"].dump()]++;
    EXPECT_FALSE(ran.empty());
    for (const auto &id : acting) EXPECT_LE(ran[id], 1) << "acting call " << id << " ran twice";
}

// The app is there for the fallback's look and gone when the relay connects
// (or just after, when the relay wins the race and gives up after the time):
// the session goes back, and the two programs do not start each other again
// until the app's socket changes.
TEST_F(E2eComeback, AnAppGoneAgainAtOnceSendsTheSessionBackWithoutALoop) {
    ASSERT_NO_FATAL_FAILURE(start_relay(1500));
    ASSERT_TRUE(relay_wait_err(r, GAVE_UP));
    ASSERT_NO_FATAL_FAILURE(initialize());
    ASSERT_TRUE(write_file(dir + "/console.key", "0123456789abcdef\n"));
    e2e::app a;
    ASSERT_TRUE(app_listen(a, dir + "/mcp.sock"));
    conn probe;
    ASSERT_TRUE(app_accept(a, probe)) << relay_err(r);
    // Stop listening but leave the socket file, as an app that crashed does.
    close(a.fd);
    a.fd = -1;
    conn_close(probe);
    ASSERT_TRUE(relay_wait_err(r, GAVE_UP, wait_ms, 2)) << relay_err(r);
    // Ten seconds of nothing new: no further start of either program.
    sleep(10);
    EXPECT_EQ(relay_err_count(r, GAVE_UP), 2) << relay_err(r);
    EXPECT_EQ(code_of(answer_of(call("host_status"))), "unavailable");
    ASSERT_NO_FATAL_FAILURE(everything_answered_once({"0", "100"}));
}

}  // namespace
}  // namespace e2e
