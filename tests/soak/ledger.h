// The soak's book of calls: what the client sent, what came back, what the
// stand-in app's call log says ran, and what the relay and quillmont-mcp
// said on standard error as the session went to the fallback and back. Pure
// bookkeeping, no I/O, so that the checks themselves can be tested
// (ledger_test.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace soak {

// What an answer is, from the client's side.
enum answer_kind {
    REAL,         // the app's own answer (a result that is not a tool error)
    UPDATING,     // the relay's "updating": sent while the app was away
    INTERRUPTED,  // the relay's "interrupted": the app went away while it ran
    BUSY,         // the relay's "busy": too many calls in flight
    UNAVAILABLE,  // quillmont-mcp's "unavailable": it held the session, the app was away
    OTHER,        // anything else: a JSON-RPC error, another tool error
    KIND_COUNT
};

const char *kind_name(answer_kind k);

// Classifies one answer line (already parsed, an object with an id).
answer_kind classify_answer(const nlohmann::json &line);

// The one line without an id that the client may get: the relay's notice,
// when the session comes back from quillmont-mcp, that the tools it was
// shown may have changed.
extern const char *const TOOLS_LIST_CHANGED;

struct call {
    bool acting = false;
    std::string op;
    int64_t sent_ms = 0;
    int answers = 0;
    answer_kind first = OTHER;  // the kind of the first answer
    bool at_kill = false;       // in flight when the app was killed, or sent before it had ended
    bool hung = false;          // went unanswered for the hang limit
    int runs = 0;               // entries in the app's call log
};

struct ledger {
    std::unordered_map<std::string, call> calls;  // by the id's JSON text
    std::unordered_set<std::string> outstanding;  // sent, not yet answered
    long sent_reads = 0, sent_acting = 0;
    long kinds[KIND_COUNT] = {};
    long duplicates = 0;       // a second (third...) answer for an id
    long unknown_answers = 0;  // answers for an id never sent
    long stray_lines = 0;      // lines that are not JSON objects with an id, nor the notice
    long hangs = 0;
    long log_unknown = 0;             // call-log entries for ids never sent
    long log_unreadable = 0;          // call-log lines that do not parse
    long log_torn = 0;                // records cut short by a kill, with the next one on their line
    std::vector<std::string> faults;  // the first few, for the report
    // The relay's QUILLMONT_RELAY_HOLD_MS; 0 when it holds nothing. With a
    // hold, "updating" answers a call only once it has waited the hold, so
    // no outage shorter than the hold shows one.
    int64_t hold_ms = 0;
    long updating_early = 0;  // "updating" sooner than hold_ms after its call was sent

    void sent(const std::string &id, bool acting, const std::string &op, int64_t now);
    // One line from the relay's standard output, read at `now` (or later):
    // its kind, or KIND_COUNT for a line that answers nothing (the notice, or
    // a stray line).
    answer_kind answer_line(const std::string &line, int64_t now = 0);
    void answered(const std::string &id, answer_kind kind, int64_t now = 0);
    // Every call in flight now was in flight at a kill, and so is every call
    // sent until app_ended: an app told to stop may still read and run lines
    // that reach it before it does.
    void app_killed();
    void app_ended();
    bool app_stopping = false;
    // Marks calls unanswered for longer than limit_ms; returns how many new.
    long mark_hangs(int64_t now, int64_t limit_ms);
    // One line of the stand-in's call log.
    void log_line(const std::string &line);

    // One line of standard error, read at `now`: the relay's notes and,
    // while it holds the session, quillmont-mcp's. Returns false, with a
    // fault, for a line that neither of them should write in the soak.
    bool note_line(const std::string &line, int64_t now = 0);
    // The relay's outages as its notes show them: from a loss to the
    // channel's return, or to the hand-over.
    std::vector<int64_t> outages;  // their lengths in ms, the ones that ended
    long outages_handed_over = 0;  // of those, the ones that ended in a hand-over
    int64_t outage_since = -1;     // when the outage now going on began; -1: none
    void end_outage(int64_t now, bool handed_over);
    // From the relay.
    long connects = 0;           // "connected to": at every start of the relay with the app there
    long losses = 0, backs = 0;  // the channel closed; the channel is back
    long kept = 0;               // calls kept through the losses, in all
    long gave_up = 0;            // hand-overs: the app did not come back within give_up_ms
    long gave_up_silent = 0;     // hand-overs: the app took the session but did not answer in time
    long not_running = 0;        // hand-overs at the relay's start: the app was not there
    // From quillmont-mcp.
    long hand_backs = 0;  // the app is back: the relay is started with the session
    long missed = 0;      // a connection to the app's socket failed; it waits for a change
    // The relay's notice that the tools may have changed: it is owed once
    // the session has come back, before the app's first answer.
    long notices = 0;
    bool notice_owed = false;  // a hand-back came, and no notice since
    // Figures that verify() gathers.
    long acting_ran_once = 0, acting_ran_never = 0;
    long reads_sent_again = 0;  // reads the app's log shows more than once
    long reads_at_kill = 0, reads_at_kill_real = 0, reads_at_kill_updating = 0;
    long reads_at_kill_unavailable = 0;  // kept through a loss, then handed over
    long acting_at_kill = 0, acting_at_kill_interrupted = 0;

    // Marks everything still unanswered as hung, then checks every rule.
    // Returns the number of faults (the first few are kept in faults).
    long verify();

    void fault(const std::string &what);
    long fault_count = 0;
};

}  // namespace soak
