// Requests held while the app is away (QUILLMONT_RELAY_HOLD_MS above 0): what
// is held, the order they leave in, the moment their hold runs out, and what
// a loss and a replay do with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "hold.h"
#include "pending.h"
#include "reconnect.h"
#include "relay_state.h"
#include "schemas.h"
#include "session.h"
#include "settings.h"

namespace {

std::string request(const std::string &id, const std::string &method, const std::string &op = "host_status") {
    std::string params =
        method == "tools/call" ? R"(,"params":{"name":"execute","arguments":{"operation":")" + op + R"("}})" : "";
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" + params + "}";
}

std::string id_of(const std::string &line) { return nlohmann::json::parse(line)["id"].dump(); }

int find(const std::string &id) { return pending_find(id.data(), id.data() + id.size()); }

struct Hold : testing::Test {
    int app = -1;
    void SetUp() override {
        reset_relay_state();
        hold_ms = 1000;
    }
    void TearDown() override {
        reset_relay_state();
        if (app >= 0) close(app);
    }
    static captured client(const std::string &line) {
        return capture([&] { from_client(line.c_str()); });
    }
    // Holds a request as if it had arrived at `at`.
    static void held(const std::string &line, int64_t at) {
        client(line);
        ASSERT_GT(npending, 0);
        hold_entry(npending - 1, at);
    }
    static std::vector<std::string> held_ids() {
        std::vector<std::string> ids;
        for (int i = 0; i < npending; i++)
            if (pending[i].held_at) ids.push_back(pending[i].id);
        return ids;
    }
};

// Without a channel, with a hold: every request but a ping or an initialize
// waits in the table, unsent and unanswered, after the same checks of its id
// and of the table as with a channel.
TEST_F(Hold, WhatIsHeldWithoutAChannel) {
    struct row {
        std::string line;
        std::string to_client;  // "" nothing, else the code of the reply
        int recorded;
        bool is_held;
    };
    const std::vector<row> rows = {
        {request("3", "tools/call"), "", 1, true},
        {request("3", "tools/call", "restart_service"), "", 1, true},
        {request("\"s\"", "tools/list"), "", 1, true},
        {R"({"id":3,"method":"tools\/call"})", "", 1, true},
        {request("3", "ping"), "result", 0, false},
        {request("1", "initialize"), "", 1, false},
        {request("1.5", "tools/call"), "-32600", 0, false},
        {request("\"has space\"", "tools/list"), "-32600", 0, false},
        {R"({"id":5,"result":{}})", "", 0, false},
        {R"({"jsonrpc":"2.0","method":"notifications/x"})", "", 0, false},
        {"[1,2]", "-32700", 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        reset_relay_state();
        hold_ms = 1000;
        captured c = client(r.line);
        if (r.to_client.empty()) {
            EXPECT_EQ(c.out, "");
        } else {
            ASSERT_EQ(lines(c.out).size(), 1u);
            EXPECT_EQ(refusal_code(c.out), r.to_client);
        }
        EXPECT_EQ(npending, r.recorded);
        EXPECT_EQ(npending == 1 && pending[0].held_at != 0, r.is_held);
    }
    // With a hold of 0 nothing is held: the request is refused at once.
    reset_relay_state();
    captured c = client(request("3", "tools/call"));
    EXPECT_EQ(refusal_code(c.out), "updating");
    EXPECT_EQ(npending, 0);
}

TEST_F(Hold, AFullTableStillAnswersBusy) {
    for (int i = 0; i < MAX_PENDING; i++) client(request(std::to_string(i), "tools/call"));
    EXPECT_EQ(npending, MAX_PENDING);
    captured c = client(request("999", "tools/call"));
    EXPECT_EQ(refusal_code(c.out), "busy");
    c = client(request("998", "tools/list"));
    EXPECT_EQ(refusal_code(c.out), "-32000 busy");
    EXPECT_EQ(npending, MAX_PENDING);
}

// The table moves its last entry into a freed slot; the order of arrival,
// and with it the deadline, stays with the requests.
TEST_F(Hold, TheOldestHeldRequestSetsTheDeadline) {
    EXPECT_EQ(hold_deadline(), 0);
    client(request("0", "initialize"));  // recorded, never held
    held(request("1", "tools/call"), 5000);
    held(request("2", "tools/call"), 5100);
    held(request("3", "tools/call"), 5200);
    EXPECT_EQ(hold_deadline(), 6000);
    EXPECT_STREQ(pending[oldest_held()].id, "1");
    pending_remove(1);  // 1 goes; 3 moves into its slot, ahead of 2
    EXPECT_STREQ(pending[oldest_held()].id, "2");
    EXPECT_EQ(hold_deadline(), 6100);
    hold_ms = INT64_MAX;  // far away, not wrapped round into the past
    EXPECT_EQ(hold_deadline(), INT64_MAX);
}

TEST_F(Hold, ExpiryAnswersWhatIsDueInArrivalOrderAndNothingElse) {
    client(request("0", "initialize"));
    held(request("1", "tools/call", "restart_service"), 5000);
    held(request("\"two\"", "tools/list"), 5100);
    held(request("3", "tools/call"), 5200);
    held(request("4", "tools/call"), 5300);
    pending_remove(find("3"));  // cancelled: 4 moves into its place
    captured c = capture([] { hold_expire(6099); });
    ASSERT_EQ(lines(c.out).size(), 1u);
    EXPECT_EQ(id_of(c.out), "1");
    EXPECT_EQ(refusal_code(c.out), "updating");
    c = capture([] { hold_expire(6300); });
    std::vector<std::string> out = lines(c.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(id_of(out[0]), "\"two\"");
    EXPECT_EQ(refusal_code(out[0]), "-32000 updating");
    EXPECT_EQ(id_of(out[1]), "4");
    EXPECT_EQ(npending, 1);  // the initialize alone
    EXPECT_EQ(hold_deadline(), 0);
    c = capture([] { hold_expire(1000000); });
    EXPECT_EQ(c.out, "");
}

// A held call to a tool that declares an output schema runs out as any
// refusal of such a tool does: its detail in _meta, no structuredContent
// that a client would check against the tool's schema.
TEST_F(Hold, ExpiryOfACallToAToolWithAnOutputSchemaCarriesNoStructuredContent) {
    schemas_take(R"(["services"])");
    held(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"services","arguments":{}}})", 5000);
    held(request("2", "tools/call"), 5000);
    captured c = capture([] { hold_expire(6000); });
    std::vector<std::string> out = lines(c.out);
    ASSERT_EQ(out.size(), 2u);
    auto with_schema = nlohmann::json::parse(out[0]), without = nlohmann::json::parse(out[1]);
    EXPECT_EQ(with_schema["id"], 1);
    EXPECT_FALSE(with_schema["result"].contains("structuredContent")) << out[0];
    EXPECT_EQ(with_schema["result"]["isError"], true);
    EXPECT_EQ(with_schema["result"]["_meta"]["quillmont/error"]["code"], "updating") << out[0];
    EXPECT_EQ(refusal_code(out[1]), "updating");
    schemas_clear();
}

// A loss settles the calls in flight; a held request was never sent, so it
// is neither answered nor dropped, whatever it does.
TEST_F(Hold, ALossLeavesHeldRequestsAlone) {
    app = fake_channel();
    client(request("1", "tools/call", "restart_service"));  // in flight, may act
    captured c = capture([] { lost_channel(); });
    ASSERT_EQ(lines(c.out).size(), 1u);
    EXPECT_EQ(refusal_code(c.out), "interrupted");
    held(request("2", "tools/call", "restart_service"), 5000);
    c = capture([] { lost_channel(); });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(held_ids(), std::vector<std::string>{"2"});
}

// The replay sends the kept calls in table order, then the held requests in
// the order they came; from then on they are calls in flight like any other.
TEST_F(Hold, TheReplaySendsKeptCallsThenHeldRequestsInArrivalOrder) {
    app = fake_channel();
    client(request("0", "initialize"));
    client(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    client(request("1", "tools/call"));  // a read in flight: kept
    drain(app);
    capture([] { lost_channel(); });
    close(app);
    held(request("2", "tools/call", "restart_service"), 5000);
    held(request("3", "tools/list"), 5001);
    held(request("4", "tools/call"), 5002);
    pending_remove(find("2"));  // cancelled: nothing is ever sent for it
    app = fake_channel();
    capture([] { replay_session(); });
    std::vector<std::string> sent = lines(drain(app));
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[3], request("0", "initialize"));
    EXPECT_EQ(sent[4], request("1", "tools/call"));
    EXPECT_EQ(sent[5], request("3", "tools/list"));
    EXPECT_EQ(sent[6], request("4", "tools/call"));
    EXPECT_TRUE(held_ids().empty());
    EXPECT_EQ(npending, 4);
}

TEST_F(Hold, SettingTakesZeroAndWholeNumbers) {
    const char *name = "QUILLMONT_RELAY_HOLD_MS";
    const char *old = getenv(name);
    std::string saved = old ? old : "";
    struct row {
        const char *text;
        int64_t want;
        bool ignored;
    };
    for (auto r :
         {row{nullptr, 0, false}, row{"", 0, false}, row{"0", 0, false}, row{"+0", 0, false}, row{"3000", 3000, false},
          row{" 250", 250, false}, row{"-1", 0, true}, row{"3s", 0, true}, row{"0x10", 0, true}}) {
        SCOPED_TRACE(r.text ? r.text : "(unset)");
        if (r.text)
            setenv(name, r.text, 1);
        else
            unsetenv(name);
        read_settings();
        EXPECT_EQ(hold_ms, r.want);
        EXPECT_EQ(ignored_timing[3] != nullptr, r.ignored);
    }
    if (old)
        setenv(name, saved.c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace
