// Every line the relay writes to the client by itself.
#pragma once
#include <cstddef>

// The answer to a line that is not JSON, or not an object, while the app is away.
extern const char PARSE_ERROR[];

// The codes and messages of the relay's own refusals.
extern const char UPDATING[];
extern const char BUSY[];
extern const char WENT_AWAY[];

// Every id the relay echoes is written by these as its exact text when that
// text is strict JSON, and as null otherwise: the scanner takes bare words
// such as tru, and a line that no client can parse helps no one.
//
// The shapes of a refusal, as answer_error takes them (refusal_shape in
// schemas.h picks one for a request).
enum refusal_shapes {
    REFUSAL_ERROR = 0,           // a JSON-RPC error: any method but tools/call
    REFUSAL_TOOL_ERROR = 1,      // a tool error with structuredContent: tools/call
    REFUSAL_TOOL_ERROR_META = 2  // a tool error without it: tools/call of a tool with an output schema
};

// Writes the refusal of a request (its code "busy", "updating" or
// "interrupted") in the shape its method allows. For tools/call (shape 1), a
// tool-error result: a JSON-RPC result with isError true whose detail
// {"code","message"[,"updating","retry_after_s"]} stands both as text content
// and as structuredContent. For a tools/call of a tool that declares an
// output schema (shape 2), the same result with the detail in _meta under
// "quillmont/error" instead of structuredContent: a client checks structuredContent
// against the tool's schema even in an error, and would see a broken tool
// instead of the message. For any other method (shape 0) a JSON-RPC error,
// code -32000, with the detail's message as its message and the detail as
// data: a tools/call result would fail the client's check of the result it
// expects.
void answer_error(const char *id, int shape, const char *code, const char *message);
void answer_error_n(const char *id, size_t id_len, int shape, const char *code, const char *message);

// Writes the empty result that answers a ping while the app is away: the
// session itself is alive.
void answer_ping(const char *id, size_t id_len);

// Writes the -32600 reply for an id the relay does not take, echoing its text.
void answer_invalid_id(const char *id, size_t id_len);

// Seconds a client is told to wait before calling again while the app is away.
long retry_after_s();
