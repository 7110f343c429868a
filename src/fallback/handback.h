// The pure pieces of handing a session back to the relay when the app
// returns: the app's files as signatures, the session text and the relay's
// environment. The variables' names and the rules of their values, which the
// relay reads alike, are handoff_env.h's; watch.cpp does the I/O.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fallback.h"
#include "handoff_env.h"

// The longest session text handed back. On Linux one environment string
// holds at most 131072 bytes with its name, "=" and NUL; the rest is margin.
constexpr size_t SESSION_TEXT_LIMIT = size_t(120) << 10;

// The params member of a request, given as the valid JSON text of an
// object, as the client wrote it; "{}" when it has none or it is not an
// object.
std::string params_text(std::string_view request);

// The least lossy form of params (the valid JSON text of an object) that is
// at most limit bytes long: params itself when it fits, else an object of its
// members kept whole in this order of need while they fit: protocolVersion,
// capabilities, clientInfo, then the rest as they come. "{}" when none fits.
std::string session_text(std::string_view params, size_t limit);

// What stat tells of one of the app's files; all zero when it is not there.
struct file_sig {
    bool present = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    unsigned type = 0;  // the S_IFMT bits of st_mode
};

// The app's socket and console key as last seen.
struct app_sig {
    file_sig sock;
    file_sig key;
};

bool same_sig(const app_sig &a, const app_sig &b);

// Whether seen is worth a connection: the socket is a socket, the key a
// regular file, and something changed since the attempt that failed. An
// attempt costs the app an accepted connection, so nothing that failed once
// is tried again as it was.
bool worth_trying(const app_sig &seen, const app_sig &failed);

// The environment to start the relay with, from the current one (NAME=value
// strings): the hand-over variables of QUILLMONT_MCP_ left out, and the
// session as QUILLMONT_RELAY_SESSION_INIT (tabs, carriage returns and line
// feeds in it made spaces), _INITIALIZED, _LIST_CHANGED and _PID (this
// process's id) when s has one (none of them otherwise, even inherited), and
// _OUTPUT_SCHEMAS when it also names tools with an output schema.
// The session text is at most limit bytes long (session_text).
std::vector<std::string> relay_environment(const std::vector<std::string> &env, const session &s,
                                           size_t limit = SESSION_TEXT_LIMIT);
