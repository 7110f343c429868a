// Giving up on the app and becoming the fallback server in the same process:
// the last wait for the client's half-sent line, and the exec. What the
// fallback server is handed is handoff.h's.
#pragma once

// Closes a channel that is still open (settling its calls), finishes reading
// a half-sent client line for up to 2000 ms, then becomes the fallback server.
[[noreturn]] void give_up(const char *reason, char *read_buffer);
// Hands the session (when has_session is 1) to the fallback server and execs it.
[[noreturn]] void become_server(int has_session, const char *reason);
