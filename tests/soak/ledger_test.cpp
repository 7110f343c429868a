// The soak's checks fed made-up runs: a clean run passes, and each broken
// promise is caught on its own.
#include <gtest/gtest.h>

#include <functional>

#include "ledger.h"

namespace soak {
namespace {

// A relay-made tool error, byte for byte as the relay writes it.
std::string relay_error(const std::string &id, const std::string &code) {
    // The same object goes into the answer twice: raw as structuredContent, and escaped as the
    // text of the content item. Building both from one string keeps the two copies in agreement.
    std::string detail = "{\"code\":\"" + code + "\",\"message\":\"m\"}";
    std::string text;
    // Only quotes need a backslash here, because the codes passed in hold no backslash or control
    // character. For "busy" the text begins {\"code\":\"busy\", which parses back to the raw
    // object.
    for (char ch : detail) {
        if (ch == '"') text += '\\';
        text += ch;
    }
    // The id is pasted in as JSON text, so a string id must bring its own quotes: "\"a5\"" gives
    // "id":"a5", while "3" gives a number. The same text is the key in ledger::calls, so a test
    // must spell an id alike when sending, logging and answering.
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text +
           "\"}],\"isError\":true,\"structuredContent\":" + detail + "}}";
}
std::string app_result(const std::string &id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id +
           ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{}\"}],\"structuredContent\":{},\"isError\":false}"
           "}";
}
// The pid and connection are fixed, so two runs of one call give identical lines. The ledger has
// to count both, not drop the second as a repeat; clean_run relies on this for its read that ran
// twice.
std::string log_entry(const std::string &id, const std::string &op) {
    return "{\"id\":" + id + ",\"operation\":\"" + op + "\",\"pid\":10,\"conn\":1}";
}

TEST(SoakLedger, AnswersAreClassifiedByTheirShape) {
    struct shape {
        std::string line;
        answer_kind kind;
    };
    // The rows with relay_error share one shape and differ in the code alone, so isError cannot
    // settle the kind: "not_found" has to come out as OTHER. The second row has no isError at all
    // and still counts as REAL, and the last has isError but no structuredContent to look into.
    const std::vector<shape> shapes = {
        {app_result("1"), REAL},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", REAL},
        {relay_error("1", "updating"), UPDATING},
        {relay_error("1", "interrupted"), INTERRUPTED},
        {relay_error("1", "busy"), BUSY},
        {relay_error("1", "unavailable"), UNAVAILABLE},  // quillmont-mcp's, of the same shape
        {relay_error("1", "not_found"), OTHER},          // the app's own tool error
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"no\"}}", OTHER},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"isError\":true}}", OTHER},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.line);
        // parse throws on malformed text, so a mistyped row fails the test instead of being
        // classified.
        EXPECT_EQ(classify_answer(nlohmann::json::parse(s.line)), s.kind);
    }
}

// The two programs' notes, as each writes them.
std::string relay_note(const std::string &msg) { return "quillmont-relay: " + msg; }
// The prefix is part of what note_line judges: "connected to" is expected from the relay and
// refused under this name.
std::string mcp_note(const std::string &msg) { return "quillmont-mcp: " + msg; }
const std::string HAND_BACK = mcp_note("the app is back; handing the session to /b/quillmont-relay");

// A clean run: reads answered by the app (one of them after a restart, so
// run twice), a read refused while the app was away, an acting call run once
// and answered, one interrupted after it ran, one interrupted before.
void clean_run(ledger &b) {
    // The ids mix positive and negative numbers with strings, since a call is found by the id's
    // JSON text. Calls 1, "r2" and 3 are reads; -4, "a5" and 6 are acting.
    b.sent("1", false, "host_status", 0);
    b.sent("\"r2\"", false, "consoles", 0);
    b.sent("3", false, "audit", 0);
    b.sent("-4", true, "restart_service", 0);
    b.sent("\"a5\"", true, "send_message", 0);
    b.sent("6", true, "open_console", 0);
    // All six calls are still unanswered here, so all six count as in flight at the kill, which
    // gives the three reads that reads_at_kill is checked for. Ending the app straight after
    // closes the window, so calls sent later are not marked with this kill.
    b.app_killed();
    b.app_ended();
    // Calls 3 and 6 get no entry on purpose. The first is answered "updating", which promises that
    // the call did not run, and the second stands for a call interrupted before it ran.
    b.log_line(log_entry("1", "host_status"));
    b.log_line(log_entry("\"r2\"", "consoles"));
    b.log_line(log_entry("\"r2\"", "consoles"));
    b.log_line(log_entry("-4", "restart_service"));
    b.log_line(log_entry("\"a5\"", "send_message"));
    b.answer_line(app_result("1"));
    b.answer_line(app_result("\"r2\""));
    b.answer_line(relay_error("3", "updating"));
    b.answer_line(app_result("-4"));
    // "Interrupted" leaves open whether the call ran: "a5" has one log entry and 6 has none, and
    // both must pass. A second entry for "a5" would be a fault.
    b.answer_line(relay_error("\"a5\"", "interrupted"));
    b.answer_line(relay_error("6", "interrupted"));
}

// Then the app stays away past the give-up time: a kept read that had run
// and a call made meanwhile are answered by quillmont-mcp; the app returns,
// the session comes back, the client is told, and the app answers again.
void handed_over_and_back(ledger &b) {
    // Call 20 is sent and logged before the kill, so it is in flight when the app goes. That is
    // what lets a read that ran be answered "unavailable"; without the kill the same answer is a
    // fault, as the case with id 15 shows.
    b.sent("20", false, "load", 0);
    b.log_line(log_entry("20", "load"));
    b.app_killed();
    b.app_ended();
    b.note_line(relay_note("the app's channel closed; 1 call(s) kept to send again"));
    b.note_line(relay_note("becomes today's server (the app did not come back within the time)"));
    b.answer_line(relay_error("20", "unavailable"));
    // Sent after app_ended, so this call carries no kill mark, and it has no log entry: an acting
    // call answered "unavailable" must not have run.
    b.sent("21", true, "stop_service", 0);
    b.answer_line(relay_error("21", "unavailable"));
    b.note_line(mcp_note("the app's socket /d/mcp.sock took no connection (Connection refused); waiting for it or "
                         "the key to change"));
    // The first hand-back fails, because the relay starts, finds the app not running and hands the
    // session over again without a notice. The second one succeeds. One notice settles both, so
    // the figures end at two hand-backs, one notice and none owed.
    b.note_line(HAND_BACK);
    b.note_line(relay_note("becomes today's server (the app is not running)"));
    b.note_line(HAND_BACK);
    b.note_line(relay_note("connected to /d/mcp.sock"));
    // The notice has to come before the app's answer to call 22. The reverse order is one of the
    // broken promises below.
    b.answer_line(TOOLS_LIST_CHANGED);
    b.sent("22", false, "host_status", 0);
    b.log_line(log_entry("22", "host_status"));
    b.answer_line(app_result("22"));
}

// A record cut short by a kill, followed on its line by the next life's
// record: both count, and neither is a fault.
TEST(SoakLedger, ARecordCutByAKillStillCountsAndSoDoesTheNextOne) {
    ledger b;
    b.sent("30", false, "load", 0);
    b.sent("31", false, "service_context", 0);
    b.app_killed();
    // The first record stops just after the quote that opens its next key, and a whole record for
    // call 30 follows with no line break. The line as a whole is not valid JSON, yet the run of 31
    // must be recovered from the cut part and the run of 30 from the rest.
    b.log_line("{\"id\":31,\"operation\":\"service_context\",\"" + log_entry("30", "load"));
    b.answer_line(app_result("30"));
    b.answer_line(app_result("31"));
    EXPECT_EQ(b.verify(), 0) << (b.faults.empty() ? "" : b.faults[0]);
    EXPECT_EQ(b.log_torn, 1);
    // Indexing with [] adds an empty call when the id is not there, so a lost id shows up as 0
    // runs here, not as a crash.
    EXPECT_EQ(b.calls["30"].runs, 1);
    EXPECT_EQ(b.calls["31"].runs, 1);
}

TEST(SoakLedger, CleanRunHasNoFaultAndItsFigures) {
    ledger b;
    clean_run(b);
    EXPECT_EQ(b.verify(), 0) << (b.faults.empty() ? "" : b.faults[0]);
    // The real answers are those to 1, "r2" and -4. Of the three reads caught by the kill, 1 and
    // "r2" got real answers and 3 got "updating". Of the acting calls, -4 and "a5" ran once and 6
    // never did.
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

TEST(SoakLedger, HandOverAndBackHaveNoFaultAndTheirFigures) {
    ledger b;
    clean_run(b);
    handed_over_and_back(b);
    EXPECT_EQ(b.verify(), 0) << (b.faults.empty() ? "" : b.faults[0]);
    // The unavailable answers are to 20 and 21, but only 20 is a read that was in flight at a
    // kill. Call 22 raises the real answers from three to four, and 21 joins 6 among the acting
    // calls that never ran.
    EXPECT_EQ(b.kinds[UNAVAILABLE], 2);
    EXPECT_EQ(b.kinds[REAL], 4);
    EXPECT_EQ(b.reads_at_kill_unavailable, 1);
    EXPECT_EQ(b.acting_ran_never, 2);
    // clean_run kills the app without feeding any note, so just the one loss noted in
    // handed_over_and_back is counted. The second hand-over came at the relay's start and counts
    // under not_running, not gave_up.
    EXPECT_EQ(b.losses, 1);
    EXPECT_EQ(b.kept, 1);
    EXPECT_EQ(b.gave_up, 1);
    EXPECT_EQ(b.not_running, 1);
    EXPECT_EQ(b.hand_backs, 2);
    EXPECT_EQ(b.missed, 1);
    EXPECT_EQ(b.connects, 1);
    EXPECT_EQ(b.notices, 1);
    EXPECT_FALSE(b.notice_owed);
}

TEST(SoakLedger, EveryNoteOfTheTwoProgramsIsKnownAndNothingElse) {
    struct note {
        std::string line;
        bool expected;
    };
    // Some refused lines are well-formed notes with the right prefix. They are refused because
    // they report a condition that the soak should not meet; in the soak itself a refused line
    // also makes the report print the last lines of standard error.
    const std::vector<note> notes = {
        {relay_note("connected to /d/mcp.sock"), true},
        {relay_note("the app's channel closed; 3 call(s) kept to send again"), true},
        {relay_note("the app's channel is back"), true},
        {relay_note("becomes today's server (the app did not come back within the time)"), true},
        {relay_note("becomes today's server (the app took the session but did not answer within the time)"), true},
        {relay_note("becomes today's server (the app is not running)"), true},
        {HAND_BACK, true},
        {mcp_note("the app's socket /d/mcp.sock took no connection (x); waiting for it or the key to change"), true},
        {relay_note("becomes today's server (something else)"), false},
        {relay_note("could not start /b/quillmont-mcp: No such file or directory"), false},
        {relay_note("the app took nothing for 15000 ms; it is taken as gone"), false},
        {mcp_note("not watching for the app: /b/quillmont-relay is not a program that can be run"), false},
        {mcp_note("could not start /b/quillmont-relay: Permission denied; the session stays here"), false},
        {mcp_note("QUILLMONT_MCP_LINES is not a JSON array; no handed-over call is answered"), false},
        {mcp_note("connected to /d/mcp.sock"), false},  // the relay's note under the other name
        {"==123== Invalid read of size 8", false},
    };
    for (const note &n : notes) {
        SCOPED_TRACE(n.line);
        // A new ledger for each line keeps the fault count to that line alone. It also means that
        // an expected note raises no fault without its usual context, such as "the channel is
        // back" with no loss before it.
        ledger b;
        EXPECT_EQ(b.note_line(n.line), n.expected);
        EXPECT_EQ(b.fault_count, n.expected ? 0 : 1);
    }
}

// An app told to stop may still read and run a call that reaches it before
// it ends; a read kept through that loss and answered by quillmont-mcp is no
// fault. Once the app has ended, such a run would be one.
TEST(SoakLedger, AReadSentWhileTheAppStopsMayRunAndBeAnsweredUnavailable) {
    // Both rounds feed the same call, log entry and answer; the one difference is whether
    // app_ended comes before the call is sent. Sent while the app is stopping, call 40 is marked
    // as in flight at the kill and may have run. Sent afterwards it is unmarked, and its run gives
    // exactly one fault.
    for (bool ended_first : {false, true}) {
        SCOPED_TRACE(ended_first ? "sent after the app ended" : "sent while the app stopped");
        ledger b;
        clean_run(b);
        b.app_killed();
        if (ended_first) b.app_ended();
        b.sent("40", false, "consoles", 0);
        b.log_line(log_entry("40", "consoles"));
        // In the second round the app has already been reported as ended, so this repeats the
        // report and must change nothing.
        b.app_ended();
        b.answer_line(relay_error("40", "unavailable"));
        EXPECT_EQ(b.verify(), ended_first ? 1 : 0) << (b.faults.empty() ? "" : b.faults[0]);
        EXPECT_EQ(b.reads_at_kill_unavailable, ended_first ? 0 : 1);
    }
}

TEST(SoakLedger, EachBrokenPromiseIsAFault) {
    struct broken {
        const char *name;
        std::function<void(ledger &)> extra;  // added to the clean run
    };
    // Each extra runs after clean_run and handed_over_and_back, so ids 1 to 6 and 20 to 22 are
    // already used and answered. A case that needs a fresh call takes another id, while one that
    // repeats an answer or a run reuses an old id deliberately.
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
             // "Interrupted" is meant for acting calls only; a read can be sent to the app again,
             // so it should not get this answer.
             b.sent("8", false, "load", 0);
             b.answer_line(relay_error("8", "interrupted"));
         }},
        {"refused as updating yet run", [](ledger &b) { b.log_line(log_entry("3", "audit")); }},
        {"a read run again that got no real answer",
         [](ledger &b) {
             // Running a read twice is allowed when the client ends up with the app's real answer,
             // as with "r2". Here the second run ends in a tool error.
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
         [](ledger &b) { b.answer_line(app_result("\"quillmont-relay initialize\"")); }},
        {"a line without an id", [](ledger &b) { b.answer_line("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}"); }},
        {"a line that is not JSON", [](ledger &b) { b.answer_line("{\"jsonrpc\":"); }},
        {"a run of a call never sent", [](ledger &b) { b.log_line(log_entry("12", "stop_service")); }},
        {"an unreadable log line", [](ledger &b) { b.log_line("{\"id\":"); }},
        {"an acting call run twice, its first record cut by a kill",
         [](ledger &b) { b.log_line("{\"id\":\"a5\",\"operation\":\"send_m" + log_entry("1", "host_status")); }},
        {"an acting call answered unavailable that ran",
         [](ledger &b) {
             b.sent("13", true, "start_service", 0);
             b.log_line(log_entry("13", "start_service"));
             b.answer_line(relay_error("13", "unavailable"));
         }},
        {"an acting call in flight at a kill answered unavailable that ran",
         [](ledger &b) {
             // Unlike id 13, this call is in flight at a kill. The kill excuses a read that ran
             // and was answered "unavailable", but not an acting call, since the client would take
             // it as not done and might repeat it.
             b.sent("14", true, "start_service", 0);
             b.log_line(log_entry("14", "start_service"));
             b.app_killed();
             b.answer_line(relay_error("14", "unavailable"));
         }},
        {"a read answered unavailable that ran, never in flight at a kill",
         [](ledger &b) {
             b.sent("15", false, "load", 0);
             b.log_line(log_entry("15", "load"));
             b.answer_line(relay_error("15", "unavailable"));
         }},
        {"a notice with no hand-back", [](ledger &b) { b.answer_line(TOOLS_LIST_CHANGED); }},
        {"two notices for one hand-back",
         [](ledger &b) {
             b.note_line(HAND_BACK);
             b.answer_line(TOOLS_LIST_CHANGED);
             b.answer_line(TOOLS_LIST_CHANGED);
         }},
        {"the app answering after a hand-back before the notice",
         [](ledger &b) {
             // The notice does arrive and is owed, so what is wrong is only the order: the app's
             // answer to 16 comes first.
             b.note_line(HAND_BACK);
             b.sent("16", false, "host_status", 0);
             b.log_line(log_entry("16", "host_status"));
             b.answer_line(app_result("16"));
             b.answer_line(TOOLS_LIST_CHANGED);
         }},
        {"another list's notice",
         [](ledger &b) {
             b.note_line(HAND_BACK);
             b.answer_line("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}");
         }},
        {"the notice with other bytes",
         [](ledger &b) {
             // These are the same two members as in the notice, in the other order. They are equal
             // as JSON, so the ledger must compare the line's bytes and not the parsed value.
             b.note_line(HAND_BACK);
             b.answer_line("{\"method\":\"notifications/tools/list_changed\",\"jsonrpc\":\"2.0\"}");
         }},
        {"an unexpected note", [](ledger &b) { b.note_line(relay_note("poll: Bad address")); }},
        {"updating before the hold ran out",
         [](ledger &b) {
             // The wait is 5299 - 5000 = 299 ms, one short of the hold. The hold is set only now,
             // so the "updating" that clean_run fed at time 0 was judged with no hold.
             b.hold_ms = 300;
             b.sent("17", true, "stop_service", 5000);
             b.answer_line(relay_error("17", "updating"), 5299);
         }},
    };
    for (const broken &c : cases) {
        SCOPED_TRACE(c.name);
        ledger b;
        clean_run(b);
        handed_over_and_back(b);
        c.extra(b);
        // At least one, not exactly one, because a single extra may break more than one rule.
        EXPECT_GE(b.verify(), 1);
    }
}

// With a hold, "updating" is no fault once the call has waited the hold;
// the outages are measured from a loss to the channel's return or the
// hand-over.
TEST(SoakLedger, UpdatingAfterTheHoldAndTheOutages) {
    ledger b;
    b.hold_ms = 300;
    b.note_line(relay_note("the app's channel closed; 0 call(s) kept to send again"), 1000);
    // The wait counts from the sending of the call, not from the loss at 1000: 1310 - 1010 = 300
    // ms. That equals the hold exactly, so the limit itself is not early.
    b.sent("1", false, "load", 1010);
    b.answer_line(relay_error("1", "updating"), 1310);
    b.note_line(relay_note("the app's channel is back"), 1400);
    b.note_line(relay_note("the app's channel closed; 0 call(s) kept to send again"), 2000);
    b.note_line(relay_note("becomes today's server (the app did not come back within the time)"), 2500);
    EXPECT_EQ(b.verify(), 0) << (b.faults.empty() ? "" : b.faults[0]);
    EXPECT_EQ(b.updating_early, 0);
    // The first outage runs from 1000 to 1400 and the second from 2000 to 2500, where the
    // hand-over ends it. The outer parentheses are needed because the preprocessor would otherwise
    // split the macro's arguments at the comma inside the braces.
    EXPECT_EQ(b.outages, (std::vector<int64_t>{400, 500}));
    EXPECT_EQ(b.outages_handed_over, 1);
    EXPECT_EQ(b.outage_since, -1);
}

TEST(SoakLedger, CallsUnansweredPastTheLimitAreHangsOnceEach) {
    ledger b;
    b.sent("1", false, "host_status", 0);
    b.sent("2", false, "host_status", 20000);
    // Call 1 has waited 29999 ms here and is not yet a hang; at exactly 30000 ms it is. By 40000
    // it is already marked and is not counted again, while call 2 has waited only 20000 ms.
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
