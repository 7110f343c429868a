// The operations of the execute tool that only read the app's state, ended by
// a null entry. The relay sends a call of one of these to the app again after
// a restart, and the fallback server and the stand-in describe the same set:
// one list, so that none of them can take for a read what another calls
// acting. Plain constexpr, so the relay may include it.
#pragma once

inline constexpr const char *const READ_OPERATIONS[] = {
    "host_status",     "list_services", "organizations",      "agent_copies", "service_status", "link",
    "this_machine",    "sessions",      "session_transcript", "consoles",     "bugs",           "agent_health",
    "service_context", "activity",      "connections",        "audit",        "load",           "spend",
    "access",          nullptr};
