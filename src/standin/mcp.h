// The stand-in app's side of one relay connection, as pure functions: the
// hello check, and one request line in, at most one answer line out. The
// event loop in main.cpp does all the I/O around them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state.h"

// The version text that opens every hello line.
inline constexpr const char *HELLO_VERSION = "quillmont-mcp/1";

// Protocol versions the stand-in answers with, newest first. A client asking
// for another one is offered the newest.
extern const char *const PROTOCOL_VERSIONS[];  // null-ended

// What initialize declares as tools.listChanged: false, unless the stand-in
// plays an app whose tools may change from one version to the next
// (--list-changed), so that a relay tells its client when the session comes back.
extern bool tools_list_changed;

// Whether tools/list also names the tool "services", which declares an
// outputSchema (--output-schema): a client checks that tool's
// structuredContent against it, errors included.
extern bool services_tool;

// Returns 1 when `line` is a hello for this app: a JSON object whose "hello"
// is HELLO_VERSION, whose "key" is exactly `key` and whose "pid" is a
// non-negative integer. Otherwise 0, with *why saying what was wrong.
int hello_check(std::string_view line, std::string_view key, std::string *why);

enum request_kind {
    REQ_UNPARSABLE,    // not JSON: answered -32700 with id null
    REQ_INVALID,       // JSON but no request: answered -32600
    REQ_NOTIFICATION,  // no id, an id of null, or a response: no answer
    REQ_CALL,          // a request with an id: answered
};

struct mcp_request {
    request_kind kind = REQ_UNPARSABLE;
    std::string id = "null";   // the id's JSON text exactly as sent; "null" when there is none
    std::string method;        // empty when there is none
    nlohmann::json params;     // null when there are none
    bool execute = false;      // a tools/call of the tool "execute"
    nlohmann::json input;      // that call's params.arguments: the tool's input (null when missing)
    nlohmann::json operation;  // the input's "operation" as sent (null when missing); the
                               // operation's own arguments are the input's "arguments"
};

// Takes one line apart. Never throws.
mcp_request mcp_read(std::string_view line);

// Answers one request, changing `state` for an acting operation; *changed
// becomes 1 when it did (the caller saves it). Returns the answer line
// without its newline, or "" when nothing is owed.
std::string mcp_answer(app_state &state, const mcp_request &req, int *changed);

// The two in one, for callers that need nothing in between.
std::string mcp_handle(app_state &state, std::string_view line, int *changed);

// The name that a --slow OP=MS option matches for this request: the
// operation of an "execute" call, otherwise the method.
std::string slow_name(const mcp_request &req);

// The JSON text of the top-level member `name` of the object in `text`, as
// it appears there, or "" when there is none or a member before it is nested
// deeper than the relay's scanner reads. `text` must be valid JSON.
std::string raw_member(std::string_view text, std::string_view name);
