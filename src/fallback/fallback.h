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

#include "list_changed.h"
#include "read_operations.h"

// Incoming lines are parsed into map-backed values: ordered_json finds a
// member by walking the members, which makes a line with many of them
// quadratic to parse. Replies are built as ordered_json so that they read
// "jsonrpc", "id", "result" like the relay's own lines.
using json = nlohmann::json;

// The protocol versions this server speaks, newest first, ended by a null entry.
extern const char *const PROTOCOL_VERSIONS[];

// The message of the "unavailable" tool error that every call of "execute" gets.
extern const char *const UNAVAILABLE;

// text as valid UTF-8: each byte of an ill-formed sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);

// What the server knows of its session.
struct session {
    // The protocol version agreed by the last initialize, or taken from the
    // relay's hand-over; empty before either (read as the newest version).
    std::string version;
    // The initialize params the session began with, the text of a JSON
    // object: handed over by the relay, else those of the first initialize
    // answered here. Empty when there was neither: no session to hand back.
    std::string init;
    // Whether the client has sent notifications/initialized, to the relay
    // before the hand-over or here.
    bool initialized = false;
    // The capabilities whose listChanged the client saw true in the last
    // initialize answer it got, as LIST_* bits.
    unsigned list_changed = 0;
    // The tools that the client was shown declaring an output schema, as the
    // relay hands them over: a JSON array of their names, "" when none. A
    // client checks structuredContent against that schema even in an error,
    // so an error for such a tool carries none. This server's own tools/list
    // (a first page) shows the client tools without one: it empties this.
    std::string output_schemas;
};

// Whether the session's output_schemas name this tool.
bool declares_output_schema(const session &s, const std::string &tool);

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
// text is the JSON text msg was parsed from, when there is one: an
// initialize keeps its params as the client wrote them.
std::optional<std::string> answer_message(session &s, const json &msg, std::string_view text = {});

// What take_over makes of the relay's hand-over.
struct handover {
    std::vector<json> requests;      // the handed-over requests, in the order to answer them
    std::vector<std::string> notes;  // one diagnostic (without prefix or newline) per bad item
};

// Takes the session as the relay hands it over: init, lines, initialized,
// list_changed and output_schemas are the values of "QUILLMONT_MCP_INIT",
// "QUILLMONT_MCP_LINES", "QUILLMONT_MCP_INITIALIZED",
// "QUILLMONT_MCP_LIST_CHANGED" and "QUILLMONT_MCP_OUTPUT_SCHEMAS", null when
// unset. Sets the session's version and init from init (init only when it is
// a JSON object), its initialized and list_changed marks and its
// output_schemas (only a JSON array of strings); every bad item is skipped
// with one note, and a bad mark counts as none.
handover take_over(session &s, const char *init, const char *lines, const char *initialized = nullptr,
                   const char *list_changed = nullptr, const char *output_schemas = nullptr);
