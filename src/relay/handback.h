// Taking a session back from the fallback server when the app has returned,
// and telling the client when the lists it was shown (tools, prompts,
// resources) may have changed.
#pragma once
#include <cstddef>

#include "list_changed.h"

// The lists (LIST_* bits) whose listChanged the client saw true in the
// initialize answer it got, from the app or the fallback server; 0 when none.
extern unsigned list_changed;
// The session came back from the fallback server, and the client is owed the
// notices for its lists once the app has answered the replayed initialize.
extern int resumed;

// Reads the session that the fallback server hands back in the environment
// (QUILLMONT_RELAY_SESSION_*), then removes every variable of that prefix.
// Returns 1 and sets init_line, initialized_seen, list_changed, resumed and
// the tools known to declare an output schema (_OUTPUT_SCHEMAS, which may be
// unset) when the session is whole, valid and names this process, else 0: an
// invalid session, or one left in a host's environment, counts as none.
int take_session_back();

// 1 when text is one strict JSON object and nothing else (spaces around it
// allowed), holds no control byte and is at most LINE_LIMIT bytes long.
int valid_session_init(const char *text);
// 1 when pid is this process's id in decimal, as quillmont-mcp passes its own
// in QUILLMONT_RELAY_SESSION_PID before it execs the relay.
int session_is_ours(const char *pid);

// The app's answer to the client's own initialize, as it passes to the client:
// records the lists it declares as changing and its serverInfo.version.
void saw_initialize_answer(const char *line, size_t n);
// The app's answer to the relay's replayed initialize: writes the notices the
// client is owed, after a hand-back or when the app's version has changed.
void saw_replayed_answer(const char *line, size_t n);
