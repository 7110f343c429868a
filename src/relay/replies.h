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
// Writes the refusal of a request (its code "busy", "updating" or
// "interrupted") in the shape its method allows. For tools/call (call 1), a
// tool-error result: a JSON-RPC result with isError true whose detail
// {"code","message"[,"updating","retry_after_s"]} stands both as text content
// and as structuredContent. For any other method (call 0) a JSON-RPC error,
// code -32000, with the detail's message as its message and the detail as
// data: a tools/call result would fail the client's check of the result it
// expects.
void answer_error(const char *id, int call, const char *code, const char *message);
void answer_error_n(const char *id, size_t id_len, int call, const char *code, const char *message);

// Writes the empty result that answers a ping while the app is away: the
// session itself is alive.
void answer_ping(const char *id, size_t id_len);

// Writes the -32600 reply for an id the relay does not take, echoing its text.
void answer_invalid_id(const char *id, size_t id_len);

// Seconds a client is told to wait before calling again while the app is away.
long retry_after_s();
