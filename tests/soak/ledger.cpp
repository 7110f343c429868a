/*
 * Keeps the books of a soak run: what was sent, what came back, what the app's log says it ran,
 * and what the relay and quillmont-mcp reported on standard error. Each call is one record, keyed
 * by the JSON text of its id, which sent() opens and answer_line(), log_line() and the kill marks
 * then fill in. note_line() follows outages and hand-backs, and the notice it marks as owed is
 * checked by answer_line(). Broken rules go through fault(); verify() comes last, once answers and
 * log are all in, because it compares the two.
 */
#include "ledger.h"

#include <cstdlib>

namespace soak {

using nlohmann::json;

// These names go into fault texts. OTHER and KIND_COUNT both come out as "other".
const char *kind_name(answer_kind k) {
    switch (k) {
    case REAL:
        return "real";
    case UPDATING:
        return "updating";
    case INTERRUPTED:
        return "interrupted";
    case BUSY:
        return "busy";
    case UNAVAILABLE:
        return "unavailable";
    default:
        return "other";
    }
}

// Anything with a result object counts as REAL unless isError is exactly true. A JSON-RPC error
// has no result and is OTHER, as is a tool error whose structuredContent has no code known here.
answer_kind classify_answer(const json &line) {
    auto result = line.find("result");
    if (result == line.end() || !result->is_object()) return OTHER;
    auto is_error = result->find("isError");
    if (is_error == result->end() || *is_error != true) return REAL;
    auto detail = result->find("structuredContent");
    if (detail == result->end() || !detail->is_object()) return OTHER;
    auto code = detail->find("code");
    if (code == detail->end() || !code->is_string()) return OTHER;
    if (*code == "updating") return UPDATING;
    if (*code == "interrupted") return INTERRUPTED;
    if (*code == "busy") return BUSY;
    if (*code == "unavailable") return UNAVAILABLE;
    return OTHER;
}

// Compared with the whole line as text, so a notice with other spacing or member order would be
// taken for a line without an id.
const char *const TOOLS_LIST_CHANGED = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// A negative outage_since means no outage is open, and the call then does nothing. An outage open
// since 1000 and ended at 4500 is recorded as 3500.
void ledger::end_outage(int64_t now, bool handed_over) {
    if (outage_since < 0) return;
    outages.push_back(now - outage_since);
    if (handed_over) outages_handed_over++;
    outage_since = -1;
}

// The count goes on while the texts stop at 20: after 25 faults, fault_count is 25 and faults
// holds the first 20.
void ledger::fault(const std::string &what) {
    fault_count++;
    if (faults.size() < 20) faults.push_back(what);
}

// id must be the text that dump() gives, quotes included for a string, or the answer will not find
// its call. Using an id again wipes its earlier record.
void ledger::sent(const std::string &id, bool acting, const std::string &op, int64_t now) {
    call &c = calls[id];
    c = call{};
    c.acting = acting;
    c.op = op;
    c.sent_ms = now;
    // A call sent between app_killed() and app_ended() counts as caught by the kill, just like
    // those already outstanding when it came.
    c.at_kill = app_stopping;
    outstanding.insert(id);
    (acting ? sent_acting : sent_reads)++;
}

// Returns KIND_COUNT for a line that answers no call: the notice, text that is not an object, or a
// line without an id.
answer_kind ledger::answer_line(const std::string &line, int64_t now) {
    if (line == TOOLS_LIST_CHANGED) {
        notices++;
        if (!notice_owed) fault("a tools/list_changed notice with no hand-back before it");
        notice_owed = false;
        return KIND_COUNT;
    }
    // With false as the third argument, bad JSON gives a discarded value in place of an exception.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        stray_lines++;
        fault("a line that is not a JSON object: " + line.substr(0, 200));
        return KIND_COUNT;
    }
    auto id = j.find("id");
    if (id == j.end() || id->is_null()) {
        stray_lines++;
        fault("a line without an id: " + line.substr(0, 200));
        return KIND_COUNT;
    }
    answer_kind kind = classify_answer(j);
    // The relay tells the client when the app has taken the session back,
    // before it passes on any answer of the app's.
    if (kind == REAL && notice_owed)
        fault("the app answered " + id->dump() + " after the session came back, before the tools/list_changed notice");
    answered(id->dump(), kind, now);
    return kind;
}

// The first answer settles a call. It sets the kind, the tally and the removal from outstanding; a
// later one raises duplicates and changes none of these.
void ledger::answered(const std::string &id, answer_kind kind, int64_t now) {
    auto it = calls.find(id);
    if (it == calls.end()) {
        unknown_answers++;
        fault("an answer for an id never sent: " + id);
        return;
    }
    call &c = it->second;
    if (++c.answers > 1) {
        duplicates++;
        fault("a second answer for " + id + " (" + kind_name(kind) + " after " + kind_name(c.first) + ")");
        return;
    }
    c.first = kind;
    kinds[kind]++;
    outstanding.erase(id);
    // A hold_ms of 0 turns this check off. With a hold of 2000, a call sent at 100 and told
    // "updating" at 1500 waited 1400 ms, which is too early.
    if (kind == UPDATING && hold_ms > 0 && now - c.sent_ms < hold_ms) {
        updating_early++;
        fault("\"updating\" for " + id + " " + std::to_string(now - c.sent_ms) + " ms after it was sent, before its " +
              std::to_string(hold_ms) + " ms hold ran out");
    }
}

// Marks the calls in flight now and, through app_stopping, those sent until app_ended(). verify()
// uses the mark to decide which outcomes a call may have.
void ledger::app_killed() {
    for (const std::string &id : outstanding) calls[id].at_kill = true;
    app_stopping = true;
}

void ledger::app_ended() { app_stopping = false; }

// Returns how many calls passed the limit since the last look; waiting exactly limit_ms counts. A
// hung call stays outstanding and may still be answered, but hangs is not lowered for it.
long ledger::mark_hangs(int64_t now, int64_t limit_ms) {
    long fresh = 0;
    for (const std::string &id : outstanding) {
        call &c = calls[id];
        if (c.hung || now - c.sent_ms < limit_ms) continue;
        c.hung = true;
        hangs++;
        fresh++;
    }
    return fresh;
}

// Credits one run to the call named by a record of the app's log. Runs are added whether or not
// the answer has arrived, so log and answers can be read in either order.
void ledger::log_line(const std::string &line) {
    if (line.empty()) return;
    json j = json::parse(line, nullptr, false);
    static const std::string head = "{\"id\":";
    // The last record head in the line. A line is split there when it does not parse as a whole
    // and also begins with a head, so an intact record that quotes this text stays in one piece.
    size_t next = line.rfind(head);
    if ((j.is_discarded() || !j.is_object()) && next != std::string::npos && next > 0 && line.rfind(head, 0) == 0) {
        // A SIGKILL can cut the app's write of a record short (the kernel
        // stops a write that crosses a page when a fatal signal is pending),
        // and the next life's record then follows on the same line. The cut
        // record still names its call when its id is whole: it started to
        // run, which is what counts against running twice.
        log_torn++;
        std::string cut = line.substr(0, next);
        // The key after the id shows that the id is whole. From {"id":7,"operation":"lo{"id":8,
        // call 7 gets a run, but a line cut at {"id":12 could have meant 123, so it credits
        // nobody.
        size_t op = cut.find(",\"operation\":");
        json id = op == std::string::npos ? json(nullptr)
                                          : json::parse(cut.substr(head.size(), op - head.size()), nullptr, false);
        if (!id.is_discarded() && !id.is_null()) {
            auto it = calls.find(id.dump());
            if (it != calls.end()) it->second.runs++;
        }
        // The rest is read as a line of its own. It is shorter because next is above 0, so the
        // recursion ends.
        log_line(line.substr(next));
        return;
    }
    if (j.is_discarded() || !j.is_object() || !j.contains("id")) {
        log_unreadable++;
        fault("an unreadable call-log line: " + line.substr(0, 200));
        return;
    }
    std::string id = j["id"].dump();
    auto it = calls.find(id);
    if (it == calls.end()) {
        log_unknown++;
        fault("the app ran a call that was never sent: " + line.substr(0, 200));
        return;
    }
    it->second.runs++;
}

// Returns true for a message it knows. Any other text, from either program or from neither, falls
// through to the fault at the end.
bool ledger::note_line(const std::string &line, int64_t now) {
    static const std::string relay = "quillmont-relay: ", mcp = "quillmont-mcp: ";
    auto starts = [](const std::string &text, const std::string &head) { return text.rfind(head, 0) == 0; };
    auto ends = [](const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (starts(line, relay)) {
        static const std::string closed = "the app's channel closed; ", handover = "becomes today's server (";
        std::string msg = line.substr(relay.size());
        if (starts(msg, "connected to ")) {
            connects++;
            return true;
        }
        if (msg == "the app's channel is back") {
            backs++;
            end_outage(now, false);
            return true;
        }
        if (starts(msg, closed) && ends(msg, " call(s) kept to send again")) {
            losses++;
            // atol reads the digits after the prefix and stops at the space: "the app's channel
            // closed; 3 call(s) kept to send again" adds 3.
            kept += atol(msg.c_str() + closed.size());
            // A second loss before the outage ends keeps the first start time, so the length
            // covers the whole gap.
            if (outage_since < 0) outage_since = now;
            return true;
        }
        if (msg == handover + "the app did not come back within the time)") {
            gave_up++;
            end_outage(now, true);
            return true;
        }
        if (msg == handover + "the app took the session but did not answer within the time)") {
            gave_up_silent++;
            end_outage(now, true);
            return true;
        }
        if (starts(msg, "the app cannot be reached: ")) return true;  // the cause, before the hand-over at start
        if (msg == handover + "the app is not running)") {
            not_running++;
            return true;
        }
    } else if (starts(line, mcp)) {
        std::string msg = line.substr(mcp.size());
        if (starts(msg, "the app is back; handing the session to ")) {
            hand_backs++;
            // From here a tools/list_changed notice must reach the client before any real answer
            // does; answer_line() checks this and clears the mark.
            notice_owed = true;
            return true;
        }
        if (starts(msg, "the app's socket ") && ends(msg, "; waiting for it or the key to change")) {
            missed++;
            return true;
        }
    }
    fault("unexpected on standard error: " + line.substr(0, 300));
    return false;
}

// Meant to be called once: a second pass would add the same faults and tallies again. The value
// returned includes faults recorded during the run, so 0 means that no check failed from start to
// end.
long ledger::verify() {
    for (auto &[id, c] : calls) {
        // Calls that mark_hangs() has already counted are skipped here, so each unanswered call
        // adds one to hangs.
        if (c.answers == 0 && !c.hung) {
            c.hung = true;
            hangs++;
        }
        if (c.answers == 0) {
            fault("no answer for " + id + " (" + c.op + ")");
            continue;
        }
        const std::string what = id + " (" + c.op + ", " + kind_name(c.first) + ")";
        if (c.first == OTHER) fault("neither a result nor a relay reply for " + what);
        if (c.first == BUSY) fault("\"busy\" with at most 64 calls in flight for " + what);
        if ((c.first == UPDATING || c.first == BUSY) && c.runs > 0)
            fault("refused by the relay, yet the app ran it " + std::to_string(c.runs) + " time(s): " + what);
        // quillmont-mcp runs nothing. A call it answers reached the app only
        // if the relay kept it through a loss and handed it over: a read.
        if (c.first == UNAVAILABLE && c.runs > 0 && (c.acting || !c.at_kill))
            fault("answered \"unavailable\", yet the app ran it " + std::to_string(c.runs) + " time(s): " + what);
        // An acting call may run once at most, and exactly once if the app answered it. With
        // "interrupted", no run or one run are both accepted, since the kill may fall before or
        // after the start.
        if (c.acting) {
            if (c.runs > 1) fault("an acting call ran " + std::to_string(c.runs) + " times: " + what);
            if (c.first == REAL && c.runs != 1)
                fault("answered by the app, yet its log shows " + std::to_string(c.runs) + " run(s): " + what);
            if (c.runs == 1) acting_ran_once++;
            if (c.runs == 0) acting_ran_never++;
            if (c.at_kill) {
                acting_at_kill++;
                if (c.first == INTERRUPTED) acting_at_kill_interrupted++;
            }
        } else {
            if (c.first == INTERRUPTED) fault("a read call answered \"interrupted\": " + what);
            if (c.first == REAL && c.runs == 0) fault("answered by the app, yet never in its log: " + what);
            // Kept and sent again, it is answered by the app, or by
            // quillmont-mcp when the app did not come back in time.
            if (c.runs >= 2) {
                reads_sent_again++;
                if (c.first != REAL && c.first != UNAVAILABLE)
                    fault("a read call kept through a restart got neither a real answer nor \"unavailable\": " + what);
            }
            if (c.at_kill) {
                reads_at_kill++;
                if (c.first == REAL) reads_at_kill_real++;
                if (c.first == UPDATING) reads_at_kill_updating++;
                if (c.first == UNAVAILABLE) reads_at_kill_unavailable++;
            }
        }
    }
    // Also covers calls that were answered after mark_hangs() had counted them, which raise no
    // fault of their own in the loop above.
    if (hangs > 0) fault(std::to_string(hangs) + " call(s) unanswered past the hang limit");
    return fault_count;
}

}  // namespace soak
