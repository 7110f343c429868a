// Giving up on the app and becoming the fallback server in the same process.
#pragma once
#include "buffers.h"

// The most that the init text and the lines list may hold together; less
// when the system's room for the environment (platform.h's exec_room) is
// smaller. The init text alone may be longer, up to what one environment
// string may hold (exec_string_max) and that room.
constexpr size_t HANDOVER_LIMIT = 65536;

// Closes a channel that is still open (settling its calls), finishes reading
// a half-sent client line for up to 2000 ms, then becomes the fallback server.
[[noreturn]] void give_up(const char *reason, char *read_buffer);
// Hands the session (when has_session is 1) to the fallback server and execs it.
[[noreturn]] void become_server(int has_session, const char *reason);

// The params text of the client's initialize ("{}" when it has none) into out.
void build_init_text(buf *out);
// The params reduced to what the fallback server may need, for params too
// large to pass whole: an object of protocolVersion, clientInfo and
// capabilities, the first `count` of them in this order, each copied from the
// params when it still fits in `room` bytes with what came before it; "{}"
// when none does (or the params are not an object).
void build_reduced_init(buf *out, size_t room, int count);
// The table's request lines as a JSON array of strings into out.
void build_lines_list(buf *out);
