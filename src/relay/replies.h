// Every line the relay writes to the client by itself.
#pragma once
#include <cstddef>

struct buf;

// The answer to a line that is not JSON, or not an object, while the app is away.
extern const char PARSE_ERROR[];

// The codes and messages of the relay's own tool errors.
extern const char UPDATING[];
extern const char BUSY[];
extern const char WENT_AWAY[];

// Builds the tool-error result for a request id (its exact JSON text) into out:
// a JSON-RPC result with isError true whose detail {"code","message"[,
// "updating","retry_after_s"]} stands both as text content and as
// structuredContent.
void build_error(buf *out, const char *id, size_t id_len, const char *code, const char *message);
// Builds and writes it.
void answer_error(const char *id, const char *code, const char *message);
void answer_error_n(const char *id, size_t id_len, const char *code, const char *message);

// Writes the -32600 reply for an id the relay does not take, echoing its text.
void answer_invalid_id(const char *id, size_t id_len);

// Seconds a client is told to wait before calling again while the app is away.
long retry_after_s();
