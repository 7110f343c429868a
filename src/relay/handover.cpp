#include "handover.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "channel.h"
#include "clock.h"
#include "handback.h"
#include "json_scan.h"
#include "pending.h"
#include "platform.h"
#include "replies.h"
#include "schemas.h"
#include "session.h"
#include "settings.h"

// Replaces the process with the fallback server; returns only when execv
// failed, with its errno. An upgrade of a versioned install removes the
// folder the relay's own file was found in (links resolved); the folder it
// was started from may still hold the fallback server then.
static void exec_fallback() {
    out_flush();  // what the client is owed goes before the server that answers from now on
    char *argv[] = {fallback, nullptr};
    execv(fallback, argv);
    if (errno != ENOENT || !fallback_unresolved[0]) return;
    char *again[] = {fallback_unresolved, nullptr};
    execv(fallback_unresolved, again);
    if (errno == ENOENT) return;
    // Its failure is the one to report: it names the file that is there.
    memcpy(fallback, fallback_unresolved, sizeof fallback);
}

// The room for the init text of the smallest hand-over: a protocol version is
// a short date, and one that does not fit here is none the fallback server knows.
constexpr size_t SMALLEST_INIT = 256;

void build_init_text(buf *out) {
    json_range params = init_params();
    out->len = 0;
    buf_add(out, params.start, static_cast<size_t>(params.end - params.start));
}

void build_reduced_init(buf *out, size_t room, int count) {
    static const char *const names[] = {"protocolVersion", "clientInfo", "capabilities"};
    out->len = 0;
    buf_add(out, "{", 1);
    if (count > 3) count = 3;
    json_range params = init_params();
    for (int i = 0; i < count; i++) {
        json_range found;
        if (!member(params.start, params.end, names[i], &found.start, &found.end)) continue;
        size_t value_len = static_cast<size_t>(found.end - found.start);
        // a comma, the quoted name, a colon, the value, and the closing brace
        size_t need = (out->len > 1 ? 1 : 0) + strlen(names[i]) + 3 + value_len + 1;
        if (out->len + need > room) continue;
        if (out->len > 1) buf_add(out, ",", 1);
        buf_add(out, "\"", 1);
        buf_add(out, names[i], strlen(names[i]));
        buf_add(out, "\":", 2);
        buf_add(out, found.start, value_len);
    }
    buf_add(out, "}", 1);
}

// One request line as a JSON string: quotes and backslashes get a backslash,
// control bytes become \u00XX, every other byte (UTF-8 included) stays.
static void add_json_string(buf *out, const char *s) {
    static const char hex[] = "0123456789abcdef";
    buf_add(out, "\"", 1);
    for (const char *run = s;; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 32 && c != '"' && c != '\\') continue;
        buf_add(out, run, static_cast<size_t>(s - run));
        if (c == 0) break;
        if (c == '"' || c == '\\') {
            char esc[2] = {'\\', static_cast<char>(c)};
            buf_add(out, esc, 2);
        } else {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            buf_add(out, esc, 6);
        }
        run = s + 1;
    }
    buf_add(out, "\"", 1);
}

void build_lines_list(buf *out) {
    out->len = 0;
    buf_add(out, "[", 1);
    for (int i = 0; i < npending; i++) {
        if (!pending[i].line) continue;
        if (out->len > 1) buf_add(out, ",", 1);
        add_json_string(out, pending[i].line);
    }
    buf_add(out, "]", 1);
}

// Tells every call in the table that it will get no other answer.
static void answer_all_went_away() {
    for (int i = 0; i < npending; i++)
        answer_error(pending[i].id, refusal_shape_of(pending[i]), "interrupted", WENT_AWAY);
}

void become_server(int has_session, const char *reason) {
    note("becomes today's server (%s)", reason);
    // The hand-over's variables are the relay's alone to set: any inherited
    // from the host's environment would have the fallback server take a
    // session, answer calls, or shape its errors for tools that this client
    // never had. Only the fallback server's own setting, the relay it hands
    // back to, passes.
    unset_variables("QUILLMONT_MCP_", "QUILLMONT_MCP_RELAY");
    if (!has_session || !init_line) {
        // Without a session (at start, before any call) or without an
        // initialize there is nothing to hand over, and the fallback server
        // will never hear of the calls made: answer them now rather than
        // leave the client waiting forever.
        answer_all_went_away();
        exec_fallback();
        quit_no_fallback(fallback);
    }
    buf init{}, lines{};
    build_init_text(&init);
    build_lines_list(&lines);
    // What exec takes beside the environment in use, less the short variables set below.
    size_t room = exec_room(strlen(fallback) + 1);
    room = room > 512 ? room - 512 : 0;
    size_t limit = room < HANDOVER_LIMIT ? room : HANDOVER_LIMIT;
    size_t init_max = exec_string_max() - sizeof "QUILLMONT_MCP_INIT=";
    if (init_max > room) init_max = room;
    if (init.len > init_max) {
        // Params this large cannot pass at all, and the hand-over would fail
        // with the session lost. The fallback server needs little of them:
        // keep that, beside the calls when they fit.
        size_t left = lines.len + 2 <= limit ? limit - lines.len : limit;
        if (left >= SMALLEST_INIT)
            build_reduced_init(&init, left, 3);
        else
            build_reduced_init(&init, SMALLEST_INIT, 1);  // no room: the smallest form, as after E2BIG
    }
    if (init.len + lines.len > limit) {
        answer_all_went_away();
        lines.len = 0;
        buf_add(&lines, "[]", 2);
    }
    bool carried = lines.len > 2 && npending > 0;
    setenv("QUILLMONT_MCP_INIT", init.data, 1);
    if (carried) setenv("QUILLMONT_MCP_LINES", lines.data, 1);
    setenv("QUILLMONT_MCP_FROM", "the relay", 1);
    // What the fallback server needs to hand the session back when the app
    // returns: whether the client finished its initialize, and which lists it
    // was told may change.
    setenv("QUILLMONT_MCP_INITIALIZED", initialized_seen ? "1" : "0", 1);
    setenv("QUILLMONT_MCP_LIST_CHANGED", list_changed_text(list_changed), 1);
    // The tools whose errors must carry no structuredContent, so that the
    // fallback server's refusals read like the relay's.
    if (const char *schemas = schemas_text()) setenv("QUILLMONT_MCP_OUTPUT_SCHEMAS", schemas, 1);
    exec_fallback();
    if (errno == E2BIG) {
        // The environment as a whole is past the system's limit: the smallest
        // form, which gives up the calls (they are answered now, as for an
        // overflow) and keeps only the protocol version, still starts a
        // server for the session.
        if (carried) answer_all_went_away();
        unsetenv("QUILLMONT_MCP_LINES");
        build_reduced_init(&init, SMALLEST_INIT, 1);
        setenv("QUILLMONT_MCP_INIT", init.data, 1);
        exec_fallback();
    }
    quit_no_fallback(fallback);
}

void give_up(const char *reason, char *read_buffer) {
    if (chan >= 0) lost_channel();
    out_flush();  // the calls that may have acted hear so before any wait
    if (in.len > 0) {
        // The client is in the middle of a line. Give it a moment to finish,
        // so that the line is answered here rather than lost with the process
        // image; a silent client ends the wait within 2000 ms.
        int64_t deadline = now_ms() + 2000;
        size_t scanned = 0;  // bytes of in already known to hold no newline
        while (!memchr(in.data + scanned, '\n', in.len - scanned)) {
            scanned = in.len;
            int64_t left = deadline - now_ms();
            pollfd p{0, POLLIN, 0};
            if (poll_any(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
            ssize_t n = read(0, read_buffer, 65536);
            if (n <= 0) break;
            buf_add(&in, read_buffer, static_cast<size_t>(n));
        }
        lines_of(&in, from_client);
    }
    become_server(1, reason);
}
