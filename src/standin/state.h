// The stand-in app's own little world: a few services, consoles and
// sessions that the "execute" operations read and change. Everything here is
// pure (no I/O but the two file helpers at the end), so the tests can drive it
// without a process.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "read_operations.h"

struct service {
    std::string name;
    bool running = false;
    int port = 0;
    long starts = 0;    // start_service calls that started it
    long stops = 0;     // stop_service calls that stopped it
    long restarts = 0;  // restart_service calls
};

struct console_entry {
    std::string id;  // "console-<n>"
    std::string service;
};

struct message {
    std::string from;
    std::string text;
};

struct session {
    std::string id;
    std::string title;
    std::vector<message> transcript;  // the newest TRANSCRIPT_KEEP messages
};

struct audit_entry {
    long seq = 0;  // the value of app_state::acts once this act was applied
    std::string operation;
    std::string target;
};

struct app_state {
    std::vector<service> services;
    std::vector<console_entry> consoles;
    long next_console = 1;
    std::vector<session> sessions;
    std::vector<audit_entry> audit;  // the newest AUDIT_KEEP acts, oldest first
    long acts = 0;                   // acting calls applied over the state's whole life
};

// How much history the state keeps, so a long soak cannot grow it without end.
constexpr size_t AUDIT_KEEP = 100;
constexpr size_t TRANSCRIPT_KEEP = 200;

// The operations that change the state (READ_OPERATIONS only read it).
extern const char *const STANDIN_ACTING_OPERATIONS[];  // null-ended

int is_read_operation(const std::string &op);
int is_acting_operation(const std::string &op);

// The state a data directory starts with.
app_state state_default();

nlohmann::json state_to_json(const app_state &state);
// Returns 1 and fills *state, or 0 with *why saying what is wrong.
int state_from_json(const nlohmann::json &j, app_state *state, std::string *why);

// What one operation gave: a JSON object for the caller, whether it is a tool
// error, and whether the state changed (the caller then saves it).
struct op_result {
    nlohmann::json value;
    bool error = false;
    bool acted = false;
};

// Run one "execute" operation. `args` is the call's arguments object (null
// when the call had none). Never throws for any input.
op_result run_operation(app_state &state, const std::string &op, const nlohmann::json &args);

// The file helpers. state_load returns 1 when loaded, 0 when there is no
// file, -1 with *why when the file cannot be read or makes no sense.
// state_save writes a temporary file and renames it into place; 1 or 0.
int state_load(const std::string &path, app_state *state, std::string *why);
int state_save(const std::string &path, const app_state &state, std::string *why);

// Dump without ever throwing (invalid UTF-8 is replaced, which cannot
// happen for text that came through the parser, but costs nothing to guard).
std::string json_text(const nlohmann::json &j);
