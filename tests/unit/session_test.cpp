#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "clock.h"
#include "handoff.h"
#include "pending.h"
#include "relay_state.h"
#include "replies.h"
#include "schemas.h"
#include "session.h"

namespace {

std::string call_line(const std::string &params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
}
std::string execute(const std::string &operation) {
    return call_line(R"({"name":"execute","arguments":{"operation":)" + operation + "}}");
}

struct classify_case {
    const char *name;
    std::string line;
    int resend;
    std::string op;
};
void PrintTo(const classify_case &c, std::ostream *os) { *os << c.name; }

class Classify : public testing::TestWithParam<classify_case> {};

TEST_P(Classify, DecidesWhetherACallMayBeSentTwice) {
    const auto &c = GetParam();
    line_info info;
    classify(c.line.data(), c.line.data() + c.line.size(), &info);
    EXPECT_EQ(info.resend, c.resend) << c.line;
    EXPECT_EQ(std::string(info.op), c.op) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    testing::Values(
        classify_case{"read_operation", execute(R"("host_status")"), 1, "host_status"},
        classify_case{"last_read_operation", execute(R"("access")"), 1, "access"},
        classify_case{"acting_operation", execute(R"("stop_service")"), 0, "stop_service"},
        classify_case{"upper_case", execute(R"("Host_status")"), 0, ""},
        classify_case{"digit", execute(R"("load2")"), 0, ""}, classify_case{"number", execute("5"), 0, ""},
        classify_case{"letters_63", execute("\"" + std::string(63, 'x') + "\""), 0, std::string(63, 'x')},
        classify_case{"letters_64", execute("\"" + std::string(64, 'x') + "\""), 0, ""},
        classify_case{"escaped_operation", execute(R"("host\u005fstatus")"), 0, ""},
        classify_case{"empty_operation", execute(R"("")"), 0, ""},
        classify_case{"prefix_of_read_operation", execute(R"("host")"), 0, "host"},
        classify_case{"escaped_tool_name", call_line(R"({"name":"exec\u0075te","arguments":{"operation":"load"}})"), 0,
                      ""},
        classify_case{"escaped_method",
                      R"({"id":1,"method":"tools\/call","params":{"name":"execute","arguments":{"operation":"load"}}})",
                      0, ""},
        classify_case{"other_tool", call_line(R"({"name":"other","arguments":{"operation":"stop_service"}})"), 1, ""},
        classify_case{"no_params", R"({"id":1,"method":"tools/call"})", 1, ""},
        classify_case{"no_name", call_line(R"({"arguments":{"operation":"stop_service"}})"), 1, ""},
        classify_case{"execute_without_arguments", call_line(R"({"name":"execute"})"), 0, ""},
        classify_case{"other_method", R"({"id":1,"method":"tools/list"})", 1, ""},
        classify_case{"no_method", R"({"id":5,"result":{}})", 1, ""},
        classify_case{"trailing_cr", execute(R"("consoles")") + "\r", 1, "consoles"},
        classify_case{"operation_outside_arguments",
                      call_line(R"({"name":"execute","operation":"load","arguments":{}})"), 0, ""}),
    [](const testing::TestParamInfo<classify_case> &i) { return std::string(i.param.name); });

TEST(IdAcceptable, IntegersAndPlainStrings) {
    auto ok = [](const std::string &id) { return id_acceptable(id.data(), id.data() + id.size()); };
    for (std::string id : std::vector<std::string>{"0", "10", "-7", "123456789012345678", "-123456789012345678", "\"\"",
                                                   "\"aZ09-.:_\"", "\"007\"", "\"" + std::string(128, 'a') + "\""})
        EXPECT_EQ(ok(id), 1) << id;
    // An app that parses JSON cannot echo 007 or -0 byte for byte.
    for (std::string id : std::vector<std::string>{"true", "1.5", "1e3", "+1", "-", "1234567890123456789",
                                                   "\"has space\"", "\"a/b\"", "\"" + std::string(129, 'a') + "\"",
                                                   "{}", "[1]", "\"\\u0041\"", "007", "-0", "-007", "00"})
        EXPECT_EQ(ok(id), 0) << id;
    // The relay's own id is one that no client may use.
    EXPECT_EQ(ok("\"" + std::string(RELAY_INIT_ID) + "\""), 0);
}

// The relay's session state with a channel made of a socket pair.
struct Session : testing::Test {
    int app = -1;
    void SetUp() override { reset_relay_state(); }
    void TearDown() override {
        reset_relay_state();
        if (app >= 0) close(app);
    }
    void connect() { app = fake_channel(); }
    captured client(const std::string &line) {
        return capture([&] { from_client(line.c_str()); });
    }
    std::string to_app_bytes() { return drain(app); }
};

TEST_F(Session, WithAChannelCallsAreRecordedAndForwardedUnchanged) {
    connect();
    std::string line = execute(R"("consoles")") + "\r";
    captured c = client(line);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(to_app_bytes(), line + "\n");
    ASSERT_EQ(npending, 1);
    EXPECT_STREQ(pending[0].id, "1");
    EXPECT_EQ(pending[0].line, line);
}

TEST_F(Session, RoutingTable) {
    struct row {
        std::string line;
        bool channel;
        std::string to_client;  // "" nothing, else the code of the reply
        bool forwarded;
        int recorded;
    };
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    const std::vector<row> rows = {
        {" \t\r", true, "", false, 0},
        {" \t\r", false, "", false, 0},
        {"not json", true, "", true, 0},
        {"[1,2]", true, "", true, 0},
        {"[1,2]", false, "-32700", false, 0},
        {"bare", false, "-32700", false, 0},
        {R"({"id":1,"method":)", false, "-32700", false, 0},
        {R"({"jsonrpc":"2.0","method":"notifications/x"})", true, "", true, 0},
        {R"({"jsonrpc":"2.0","method":"notifications/x"})", false, "", false, 0},
        {R"({"id":null,"method":"other"})", true, "", true, 0},
        {R"({"id":null,"method":"other"})", false, "", false, 0},
        {R"({"id":3,"method":"tools/call"})", false, "updating", false, 0},
        // other requests are refused as their method allows; a ping is answered
        {R"({"id":3,"method":"tools/list"})", false, "-32000 updating", false, 0},
        {R"({"id":3,"method":"tools\/call"})", false, "-32000 updating", false, 0},
        {R"({"id":3,"method":"ping"})", false, "result", false, 0},
        {R"({"id":3,"method":"ping"})", true, "", true, 1},
        {R"({"id":007,"method":"tools/call"})", true, "-32600", false, 0},
        {R"({"id":-0,"method":"tools/call"})", true, "-32600", false, 0},
        {R"({"id":"has space","method":"tools/call"})", false, "updating", false, 0},
        // the client's answers to the app's own requests are passed on, never
        // recorded: the app does not answer them
        {R"({"id":5,"result":{}})", true, "", true, 0},
        {R"({"id":"a b","error":{"code":1,"message":"no"}})", true, "", true, 0},
        {R"({"id":5,"result":{}})", false, "", false, 0},
        {R"({"id":1.5,"method":"ping"})", true, "-32600", false, 0},
        {R"({"id":true,"method":"ping"})", true, "-32600", false, 0},
        {initialize, false, "", false, 1},
        {R"({"id":1.5,"method":"initialize"})", false, "-32600", false, 0},
        {R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})", true, "", true, 1},
    };
    for (const auto &r : rows) {
        reset_relay_state();
        if (app >= 0) close(app);
        app = -1;
        if (r.channel) connect();
        captured c = client(r.line);
        SCOPED_TRACE(r.line + (r.channel ? " with a channel" : " without a channel"));
        if (r.to_client.empty()) {
            EXPECT_EQ(c.out, "");
        } else {
            ASSERT_EQ(lines(c.out).size(), 1u);
            EXPECT_EQ(refusal_code(c.out), r.to_client);
        }
        if (r.channel) {
            EXPECT_EQ(to_app_bytes(), r.forwarded ? r.line + "\n" : "");
        }
        EXPECT_EQ(npending, r.recorded);
    }
}

TEST_F(Session, UpdatingEchoesTheIdUntestedAndParseErrorIsExact) {
    captured c = client(R"({"id":"has space","method":"tools/call"})");
    EXPECT_EQ(c.out.rfind(R"({"jsonrpc":"2.0","id":"has space","result":)", 0), 0u);
    c = client("[1, 2]");
    EXPECT_EQ(c.out, std::string(PARSE_ERROR) + "\n");
}

TEST_F(Session, TheFirstInitializeIsKeptWithOrWithoutChannelAndId) {
    client(R"({"jsonrpc":"2.0","method":"initialize","params":{"first":1}})");
    client(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"second":1}})");
    ASSERT_NE(init_line, nullptr);
    EXPECT_STREQ(init_line, R"({"jsonrpc":"2.0","method":"initialize","params":{"first":1}})");
    EXPECT_EQ(npending, 1);  // the one with an id is recorded, to be sent later
}

TEST_F(Session, InitializedNotificationIsNoticedOnlyWithoutACountedId) {
    client(R"({"jsonrpc":"2.0","id":4,"method":"x","params":{"m":"notifications/initialized"}})");
    EXPECT_EQ(initialized_seen, 0);
    client(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(initialized_seen, 1);
}

TEST_F(Session, TwoHundredFiftySixInFlightThenBusyWhileNotificationsPass) {
    connect();
    for (int i = 0; i < MAX_PENDING; i++)
        client(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    EXPECT_EQ(npending, 256);
    drain(app);
    captured c = client(R"({"jsonrpc":"2.0","id":999,"method":"ping"})");
    EXPECT_EQ(refusal_code(c.out), "-32000 busy");
    c = client(R"({"jsonrpc":"2.0","id":998,"method":"tools/call"})");
    EXPECT_EQ(refusal_code(c.out), "busy");
    EXPECT_EQ(to_app_bytes(), "");
    EXPECT_EQ(npending, 256);
    client(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
    EXPECT_EQ(to_app_bytes(), "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}\n");
    c = client(R"({"jsonrpc":"2.0","id":0,"result":{"roots":[]}})");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(to_app_bytes(), "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"roots\":[]}}\n");
}

std::string cancel(const std::string &request_id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + request_id +
           R"(,"reason":"timed out"}})";
}

std::vector<std::string> table_ids() {
    std::vector<std::string> ids;
    for (int i = 0; i < npending; i++) ids.push_back(pending[i].id);
    return ids;
}

// A cancelled call leaves the table, matched by its exact id text, with or
// without a channel; the notification goes on to the app while there is one.
TEST_F(Session, CancellationRemovesTheCallWithTheSameIdText) {
    struct row {
        std::string line;
        bool channel;
        std::vector<std::string> left;  // the table afterwards, from ids 1, "1", 2, 1
    };
    const std::vector<row> rows = {
        {cancel("1"), true, {"1", "\"1\"", "2"}},  // the first of two, and the last moves into its slot
        {cancel("\"1\""), true, {"1", "1", "2"}},
        {cancel("2"), false, {"1", "\"1\"", "1"}},
        {cancel("3"), true, {"1", "\"1\"", "2", "1"}},
        {cancel("1.0"), true, {"1", "\"1\"", "2", "1"}},
        {cancel(" 2 "), true, {"1", "\"1\"", "1"}},  // spacing around a value is not part of it
        // not a cancellation the relay acts on
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestid":2}})",
         true,
         {"1", "\"1\"", "2", "1"}},
        {R"({"jsonrpc":"2.0","method":"notifications\/cancelled","params":{"requestId":2}})",
         true,
         {"1", "\"1\"", "2", "1"}},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","requestId":2})", true, {"1", "\"1\"", "2", "1"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line + (r.channel ? " with a channel" : " without a channel"));
        reset_relay_state();
        if (app >= 0) close(app);
        app = -1;
        connect();
        for (const char *id : {"1", "\"1\"", "2", "1"})
            client(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"tools/list"})");
        drain(app);
        if (!r.channel) {
            // kept through the loss, as calls that only read are
            captured lost = capture([] { drop_channel(); });
            ASSERT_EQ(npending, 4);
        }
        captured c = client(r.line);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(table_ids(), r.left);
        if (r.channel) {
            EXPECT_EQ(to_app_bytes(), r.line + "\n");
        }
    }
}

TEST_F(Session, AnAnswerForACancelledCallStillPasses) {
    connect();
    client(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
    client(cancel("5"));
    EXPECT_EQ(npending, 0);
    const std::string answer = R"({"jsonrpc":"2.0","id":5,"result":{"tools":[]}})";
    captured c = capture([&] { from_channel(answer.c_str()); });
    EXPECT_EQ(c.out, answer + "\n");
}

TEST_F(Session, ACallRestartsTheAnswerClockOnlyWhenNothingWasOwed) {
    connect();
    lost_at = 1;
    client(R"({"method":"notifications/x"})");
    EXPECT_EQ(lost_at, 1);
    int64_t before = now_ms();
    client(R"({"id":1,"method":"ping"})");
    EXPECT_GE(lost_at, before);
    lost_at = 1;
    client(R"({"id":2,"method":"ping"})");  // another call is in flight
    EXPECT_EQ(lost_at, 1);
}

TEST_F(Session, AppAnswersSettleTheFirstMatchingCallAndPassUnchanged) {
    connect();
    client(R"({"id":7,"method":"ping"})");
    client(R"({"id":"7","method":"ping"})");
    client(R"({"id":7,"method":"ping"})");
    lost_at = 5;
    captured c = capture([] {
        from_channel(" \t ");
        from_channel(R"({"jsonrpc":"2.0","id":7,"result":{}})");
    });
    EXPECT_EQ(c.out, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
    EXPECT_EQ(npending, 2);
    EXPECT_EQ(lost_at, 0);
    c = capture([] {
        from_channel("not json at all");
        from_channel(R"({"method":"notifications/progress"})");
        from_channel(R"({"id":7.0,"result":{}})");
    });
    EXPECT_EQ(c.out, "not json at all\n{\"method\":\"notifications/progress\"}\n{\"id\":7.0,\"result\":{}}\n");
    EXPECT_EQ(npending, 2);
    c = capture([] { from_channel(R"({"id":7,"result":{}})"); });
    EXPECT_EQ(npending, 1);
    EXPECT_STREQ(pending[0].id, "\"7\"");
}

TEST_F(Session, BlankAppLinesLeaveTheClockAlone) {
    lost_at = 5;
    captured c = capture([] { from_channel("  \t\r"); });
    EXPECT_EQ(lost_at, 5);
    EXPECT_EQ(c.out, "");
}

TEST_F(Session, TheReplayedInitializeAnswerIsSwallowedOnlyWhileRepeating) {
    const char *answer = R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","result":{}})";
    repeating = 1;
    captured c = capture([] { from_channel(R"({"id":3,"result":{}})"); });
    EXPECT_EQ(repeating, 1);
    EXPECT_NE(c.out, "");
    c = capture([&] { from_channel(answer); });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(repeating, 0);
    c = capture([&] { from_channel(answer); });
    EXPECT_EQ(c.out, std::string(answer) + "\n");
}

// The app numbers its own requests (elicitation, roots, sampling) as the
// client numbers its calls, so their ids collide all the time: only an
// answer, an app line with an id and no method, settles a call.
TEST_F(Session, OnlyAnAnswerFromTheAppSettlesACall) {
    struct row {
        const char *name;
        std::string line;
        int settles;
    };
    const std::vector<row> rows = {
        {"elicitation request", R"({"jsonrpc":"2.0","id":3,"method":"elicitation/create","params":{}})", 0},
        {"method after the id", R"({"id":3,"params":{},"method":"roots/list"})", 0},
        {"method of any kind", R"({"id":3,"method":7})", 0},
        {"result and a method", R"({"id":3,"result":{},"method":"x"})", 0},
        {"answer", R"({"jsonrpc":"2.0","id":3,"result":{}})", 1},
        {"error answer", R"({"jsonrpc":"2.0","error":{"code":1,"message":"no"},"id":3})", 1},
        {"a method member within the result", R"({"id":3,"result":{"method":"x"}})", 1},
    };
    for (const row &r : rows) {
        reset_relay_state();
        connect();
        client(
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"restart_service"}}})");
        ASSERT_EQ(npending, 1);
        captured c = capture([&] { from_channel(r.line.c_str()); });
        EXPECT_EQ(c.out, r.line + "\n") << r.name;
        EXPECT_EQ(npending, 1 - r.settles) << r.name;
        close(app);
        app = -1;
    }
}

TEST_F(Session, OnlyTheInitializesOwnAnswerIsTheInitializeAnswer) {
    connect();
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    client(init);
    // The app's own request under the same id settles nothing, and tells nothing.
    capture([] { from_channel(R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})"); });
    EXPECT_EQ(list_changed, 0u);
    ASSERT_EQ(npending, 1);
    capture(
        [] { from_channel(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":true}}}})"); });
    EXPECT_EQ(list_changed, unsigned(LIST_TOOLS));
    EXPECT_EQ(npending, 0);
    // The initialize answered, a call may reuse its id; its answer is no initialize answer.
    client(execute(R"("host_status")"));
    capture([] { from_channel(R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})"); });
    EXPECT_EQ(npending, 0);
    EXPECT_EQ(list_changed, unsigned(LIST_TOOLS));
    // Nor is the answer to a second initialize.
    client(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"x":1}})");
    capture([] { from_channel(R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{}}})"); });
    EXPECT_EQ(list_changed, unsigned(LIST_TOOLS));
}

TEST_F(Session, ToolsListAnswersTeachWhichToolsDeclareAnOutputSchema) {
    connect();
    const std::string page = R"({"name":"status","outputSchema":{"type":"object"}})";
    client(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":null}})");
    client(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"p2"}})");
    client(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})");
    EXPECT_EQ(pending[0].kind, CALL_TOOLS_LIST);
    EXPECT_EQ(pending[1].kind, CALL_TOOLS_LIST_MORE);
    EXPECT_EQ(pending[2].kind, CALL_PLAIN);
    // Not an answer to a tools/list: nothing learned.
    capture([] { from_channel(R"({"id":4,"result":{"tools":[{"name":"x","outputSchema":{}}]}})"); });
    EXPECT_EQ(schemas_text(), nullptr);
    capture([&] { from_channel((R"({"id":2,"result":{"tools":[)" + page + "]}}").c_str()); });
    capture([] { from_channel(R"({"id":3,"result":{"tools":[{"name":"more","outputSchema":{}}]}})"); });
    ASSERT_NE(schemas_text(), nullptr);
    EXPECT_STREQ(schemas_text(), R"(["status","more"])");

    // Without a channel, a call of such a tool is refused without
    // structuredContent; any other tool's refusal is as before.
    lost_channel();
    captured c = client(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"status"}})");
    auto j = nlohmann::json::parse(c.out);
    EXPECT_FALSE(j["result"].contains("structuredContent")) << c.out;
    EXPECT_EQ(j["result"]["_meta"]["quillmont/error"]["code"], "updating") << c.out;
    c = client(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"other"}})");
    EXPECT_EQ(nlohmann::json::parse(c.out)["result"]["structuredContent"]["code"], "updating") << c.out;
}

// A call in flight to such a tool is answered "interrupted" in the same shape.
TEST_F(Session, AnInterruptedCallOfAToolWithAnOutputSchemaCarriesNoStructuredContent) {
    connect();
    schemas_take(R"(["act"])");
    client(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"act"}})");
    client(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"stop_service"}}})");
    pending[0].resend = 0;  // taken as acting, as an execute call would be
    captured c = capture([] { lost_channel(); });
    std::vector<std::string> out = lines(c.out);
    ASSERT_EQ(out.size(), 2u) << c.out;
    auto second = nlohmann::json::parse(out[0]), first = nlohmann::json::parse(out[1]);
    EXPECT_EQ(second["result"]["structuredContent"]["code"], "interrupted");
    EXPECT_FALSE(first["result"].contains("structuredContent")) << out[1];
    EXPECT_EQ(first["result"]["_meta"]["quillmont/error"]["code"], "interrupted");
}

}  // namespace
