// The soak's book of calls: what the client sent, what came back, and what
// the stand-in app's call log says ran. Pure bookkeeping, no I/O, so that
// the checks themselves can be tested (ledger_test.cpp).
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
    OTHER,        // anything else: a JSON-RPC error, another tool error
    KIND_COUNT
};

const char *kind_name(answer_kind k);

// Classifies one answer line (already parsed, an object with an id).
answer_kind classify_answer(const nlohmann::json &line);

struct call {
    bool acting = false;
    std::string op;
    int64_t sent_ms = 0;
    int answers = 0;
    answer_kind first = OTHER;  // the kind of the first answer
    bool at_kill = false;       // in flight when the app was killed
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
    long stray_lines = 0;      // lines that are not JSON objects with an id
    long hangs = 0;
    long log_unknown = 0;             // call-log entries for ids never sent
    long log_unreadable = 0;          // call-log lines that do not parse
    std::vector<std::string> faults;  // the first few, for the report

    void sent(const std::string &id, bool acting, const std::string &op, int64_t now);
    // One line from the relay's standard output: its kind, or KIND_COUNT for
    // a line that answers nothing.
    answer_kind answer_line(const std::string &line);
    void answered(const std::string &id, answer_kind kind);
    // Every call in flight now was in flight at a kill.
    void app_killed();
    // Marks calls unanswered for longer than limit_ms; returns how many new.
    long mark_hangs(int64_t now, int64_t limit_ms);
    // One line of the stand-in's call log.
    void log_line(const std::string &line);
    // Figures that verify() gathers.
    long acting_ran_once = 0, acting_ran_never = 0;
    long reads_sent_again = 0;  // reads the app's log shows more than once
    long reads_at_kill = 0, reads_at_kill_real = 0, reads_at_kill_updating = 0;
    long acting_at_kill = 0, acting_at_kill_interrupted = 0;

    // Marks everything still unanswered as hung, then checks every rule.
    // Returns the number of faults (the first few are kept in faults).
    long verify();

    void fault(const std::string &what);
    long fault_count = 0;
};

}  // namespace soak
