// The soak's checks fed made-up runs: a clean run passes, and each broken
// promise is caught on its own.
#include <gtest/gtest.h>

#include <functional>

#include "ledger.h"

namespace soak {
namespace {

// A relay-made tool error, byte for byte as the relay writes it.
std::string relay_error(const std::string &id, const std::string &code) {
    std::string detail = "{\"code\":\"" + code + "\",\"message\":\"m\"}";
    std::string text;
    for (char ch : detail) {
        if (ch == '"') text += '\\';
        text += ch;
    }
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text +
           "\"}],\"isError\":true,\"structuredContent\":" + detail + "}}";
}
std::string app_result(const std::string &id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id +
           ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{}\"}],\"structuredContent\":{},\"isError\":false}"
           "}";
}
std::string log_entry(const std::string &id, const std::string &op) {
    return "{\"id\":" + id + ",\"operation\":\"" + op + "\",\"pid\":10,\"conn\":1}";
}

TEST(SoakLedger, AnswersAreClassifiedByTheirShape) {
    struct shape {
        std::string line;
        answer_kind kind;
    };
    const std::vector<shape> shapes = {
        {app_result("1"), REAL},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", REAL},
        {relay_error("1", "updating"), UPDATING},
        {relay_error("1", "interrupted"), INTERRUPTED},
        {relay_error("1", "busy"), BUSY},
        {relay_error("1", "not_found"), OTHER},  // the app's own tool error
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"no\"}}", OTHER},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"isError\":true}}", OTHER},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(classify_answer(nlohmann::json::parse(s.line)), s.kind);
    }
}

// A clean run: reads answered by the app (one of them after a restart, so
// run twice), a read refused while the app was away, an acting call run once
// and answered, one interrupted after it ran, one interrupted before.
void clean_run(ledger &b) {
    b.sent("1", false, "host_status", 0);
    b.sent("\"r2\"", false, "consoles", 0);
    b.sent("3", false, "audit", 0);
    b.sent("-4", true, "restart_service", 0);
    b.sent("\"a5\"", true, "send_message", 0);
    b.sent("6", true, "open_console", 0);
    b.app_killed();
    b.log_line(log_entry("1", "host_status"));
    b.log_line(log_entry("\"r2\"", "consoles"));
    b.log_line(log_entry("\"r2\"", "consoles"));
    b.log_line(log_entry("-4", "restart_service"));
    b.log_line(log_entry("\"a5\"", "send_message"));
    b.answer_line(app_result("1"));
    b.answer_line(app_result("\"r2\""));
    b.answer_line(relay_error("3", "updating"));
    b.answer_line(app_result("-4"));
    b.answer_line(relay_error("\"a5\"", "interrupted"));
    b.answer_line(relay_error("6", "interrupted"));
}

TEST(SoakLedger, CleanRunHasNoFaultAndItsFigures) {
    ledger b;
    clean_run(b);
    EXPECT_EQ(b.verify(), 0) << (b.faults.empty() ? "" : b.faults[0]);
    EXPECT_EQ(b.kinds[REAL], 3);
    EXPECT_EQ(b.kinds[UPDATING], 1);
    EXPECT_EQ(b.kinds[INTERRUPTED], 2);
    EXPECT_EQ(b.reads_sent_again, 1);
    EXPECT_EQ(b.reads_at_kill, 3);
    EXPECT_EQ(b.reads_at_kill_real, 2);
    EXPECT_EQ(b.acting_ran_once, 2);
    EXPECT_EQ(b.acting_ran_never, 1);
    EXPECT_EQ(b.acting_at_kill_interrupted, 2);
    EXPECT_TRUE(b.outstanding.empty());
}

TEST(SoakLedger, EachBrokenPromiseIsAFault) {
    struct broken {
        const char *name;
        std::function<void(ledger &)> extra;  // added to the clean run
    };
    const std::vector<broken> cases = {
        {"a second answer", [](ledger &b) { b.answer_line(app_result("1")); }},
        {"a second answer of another kind", [](ledger &b) { b.answer_line(relay_error("-4", "interrupted")); }},
        {"an acting call run twice", [](ledger &b) { b.log_line(log_entry("\"a5\"", "send_message")); }},
        {"an acting call answered without a run",
         [](ledger &b) {
             b.sent("7", true, "stop_service", 0);
             b.answer_line(app_result("7"));
         }},
        {"a read interrupted",
         [](ledger &b) {
             b.sent("8", false, "load", 0);
             b.answer_line(relay_error("8", "interrupted"));
         }},
        {"refused as updating yet run", [](ledger &b) { b.log_line(log_entry("3", "audit")); }},
        {"a read run again that got no real answer",
         [](ledger &b) {
             b.sent("9", false, "load", 0);
             b.log_line(log_entry("9", "load"));
             b.log_line(log_entry("9", "load"));
             b.answer_line(relay_error("9", "not_found"));
         }},
        {"busy",
         [](ledger &b) {
             b.sent("10", false, "load", 0);
             b.answer_line(relay_error("10", "busy"));
         }},
        {"no answer at all", [](ledger &b) { b.sent("11", false, "load", 0); }},
        {"an answer for an id never sent", [](ledger &b) { b.answer_line(app_result("999")); }},
        {"the relay's own initialize answer",
         [](ledger &b) { b.answer_line(app_result("\"quillmont-relay-initialize\"")); }},
        {"a line without an id", [](ledger &b) { b.answer_line("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}"); }},
        {"a line that is not JSON", [](ledger &b) { b.answer_line("{\"jsonrpc\":"); }},
        {"a run of a call never sent", [](ledger &b) { b.log_line(log_entry("12", "stop_service")); }},
        {"an unreadable log line", [](ledger &b) { b.log_line("{\"id\":"); }},
    };
    for (const broken &c : cases) {
        SCOPED_TRACE(c.name);
        ledger b;
        clean_run(b);
        c.extra(b);
        EXPECT_GE(b.verify(), 1);
    }
}

TEST(SoakLedger, CallsUnansweredPastTheLimitAreHangsOnceEach) {
    ledger b;
    b.sent("1", false, "host_status", 0);
    b.sent("2", false, "host_status", 20000);
    EXPECT_EQ(b.mark_hangs(29999, 30000), 0);
    EXPECT_EQ(b.mark_hangs(30000, 30000), 1);
    EXPECT_EQ(b.mark_hangs(40000, 30000), 0);
    // A late answer does not undo the hang.
    b.answer_line(app_result("1"));
    b.answer_line(app_result("2"));
    EXPECT_GE(b.verify(), 1);
    EXPECT_EQ(b.hangs, 1);
}

}  // namespace
}  // namespace soak
