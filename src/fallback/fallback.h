// The request handling of quillmont-mcp, the MCP server that answers in
// Quillmont's place while the app is not running: everything between a line
// of text and the line that answers it, with no I/O, so that it can be tested
// without a process. main.cpp owns standard input, output and error.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Incoming lines are parsed into map-backed values: ordered_json finds a
// member by walking the members, which makes a line with many of them
// quadratic to parse. Replies are built as ordered_json so that they read
// "jsonrpc", "id", "result" like the relay's own lines.
using json = nlohmann::json;

// The protocol versions this server speaks, newest first, ended by a null entry.
extern const char *const PROTOCOL_VERSIONS[];

// The operations of the "execute" tool that only read the app's state,
// ended by a null entry. Every other operation acts on the app.
extern const char *const READ_OPERATIONS[];

// The message of the "unavailable" tool error that every call of "execute" gets.
extern const char *const UNAVAILABLE;

// text as valid UTF-8: each byte of an ill-formed sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);

// What the server knows of its session.
struct session {
    // The protocol version agreed by the last initialize, or taken from the
    // relay's hand-over; empty before either (read as the newest version).
    std::string version;
};

// The protocol version to answer an initialize with, given its params: the
// version asked for when it is spoken here, else the newest.
const char *pick_version(const json &params);

// Whether msg is a request: an object with a string "method" and an "id"
// that is a string or a number.
bool is_request(const json &msg);

// Answers one line as read from standard input, without its newline (a
// carriage return before the newline may still be there). Returns the answer
// without its newline, or nothing for a blank line, a notification or a
// response.
std::optional<std::string> answer_line(session &s, std::string_view line);

// Answers one parsed message, which may be any JSON value; as answer_line.
std::optional<std::string> answer_message(session &s, const json &msg);

// What take_over makes of the relay's hand-over.
struct handover {
    std::vector<json> requests;      // the handed-over requests, in the order to answer them
    std::vector<std::string> notes;  // one diagnostic (without prefix or newline) per bad item
};

// Takes the session as the relay hands it over: init and lines are the values
// of "QUILLMONT_MCP_INIT" and "QUILLMONT_MCP_LINES", null when unset. Sets
// the session's version from init; every bad item is skipped with one note.
handover take_over(session &s, const char *init, const char *lines);
