// The notices that tell the client its lists (tools, prompts, resources) may
// have changed, after a reconnection: the session came back from the fallback
// server, or the app that answers the replay is another version than the one
// the client was shown.
#pragma once
#include <cstddef>

// The app's answer to the client's own initialize, as it passes to the client:
// records the lists it declares as changing and its serverInfo.version.
void saw_initialize_answer(const char *line, size_t n);
// The app's answer to the relay's replayed initialize: writes the notices the
// client is owed, after a hand-back or when the app's version has changed.
void saw_replayed_answer(const char *line, size_t n);
