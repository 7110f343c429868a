// The session that passes between the relay and the fallback server: the one
// this relay took back from quillmont-mcp at start, or will hand over to it.
// This module is the only writer of that session's state; it reads the
// hand-back from the environment and writes the hand-over's variables there
// (the names and their rules are handoff_env.h's).
#pragma once
#include <cstddef>

#include "buffers.h"
#include "json_scan.h"
#include "list_changed.h"

extern char *init_line;                 // the client's first initialize line; null until there is one
extern unsigned char initialized_seen;  // the client has sent notifications/initialized
// The lists (LIST_* bits) whose listChanged the client saw true in the
// initialize answer it got, from the app or the fallback server; 0 when none.
extern unsigned list_changed;
// The session came back from the fallback server, and the client is owed the
// notices for its lists once the app has answered the replayed initialize.
extern int resumed;

// The most that the init text and the lines list may hold together; less
// when the system's room for the environment (platform.h's exec_room) is
// smaller. The init text alone may be longer, up to what one environment
// string may hold (exec_string_max) and that room.
constexpr size_t HANDOVER_LIMIT = 65536;

// The client's initialize request line: the first one becomes the session's.
void handoff_saw_initialize(const char *line);
// The client sent notifications/initialized.
void handoff_saw_initialized();
// The client was shown an initialize answer that declares these lists
// (LIST_* bits) as changing.
void handoff_lists_shown(unsigned lists);
// The client has been told to read its lists again after a hand-back.
void handoff_resume_told();

// The params of init_line (which must be set), or {} when it has none: what
// the replayed initialize and the hand-over carry.
json_range init_params();

// Reads the session that the fallback server hands back in the environment
// (QUILLMONT_RELAY_SESSION_*), then removes every variable of that prefix.
// Returns 1 and sets init_line, initialized_seen, list_changed, resumed and
// the tools known to declare an output schema (_OUTPUT_SCHEMAS, which may be
// unset) when the session is whole, valid and names this process, else 0: an
// invalid session, or one left in a host's environment, counts as none.
int take_session_back();

// Sets the hand-over's variables (QUILLMONT_MCP_*) for an exec whose
// arguments take argument_bytes, after removing any the relay inherited.
// With has_session 0, or without an initialize, it sets none. A call in the
// table that the variables cannot carry (there is no session, or the texts
// are too large) is answered "interrupted" now: nothing else would answer
// it. Returns 1 when it set a session, else 0.
int put_session(int has_session, size_t argument_bytes);
// After an exec with put_session's variables failed with E2BIG: the smallest
// form, which answers the calls carried and keeps only the protocol version.
// Returns 1 when there is a session to try again with, else 0.
int put_smallest_session();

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
