#include "handoff.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handoff_env.h"
#include "pending.h"
#include "platform.h"
#include "replies.h"
#include "schemas.h"

char *init_line;
unsigned char initialized_seen;
unsigned list_changed;
int resumed;

static_assert(SESSION_INIT_LIMIT == LINE_LIMIT, "a session's params go to the app inside one line");

void handoff_saw_initialize(const char *line) {
    if (!init_line) init_line = strdup(line);  // on failure the next initialize tries again
}

void handoff_saw_initialized() { initialized_seen = 1; }

void handoff_lists_shown(unsigned lists) { list_changed = lists; }

void handoff_resume_told() { resumed = 0; }

json_range init_params() {
    static const char none[] = "{}";
    json_range params{none, none + 2};
    member(init_line, init_line + strlen(init_line), "params", &params.start, &params.end);
    return params;
}

int take_session_back() {
    const char *init = getenv(ENV_SESSION_INIT);
    const char *initialized = getenv(ENV_SESSION_INITIALIZED);
    const char *lists = getenv(ENV_SESSION_LIST_CHANGED);
    const char *schemas = getenv(ENV_SESSION_OUTPUT_SCHEMAS);
    int flags = parse_list_changed(lists);
    // quillmont-mcp names its own process, which the exec made this one: a
    // session inherited from a host's environment names another, or none.
    int valid = session_is_ours(getenv(ENV_SESSION_PID)) && init && initialized && valid_session_init(init) &&
                parse_flag(initialized) >= 0 && flags >= 0 && (!schemas || output_schemas_valid(schemas));
    if (valid) {
        // The session as if the client had sent this initialize to this
        // relay: the replay, later reconnections and a later hand-over all
        // read its params from here.
        static const char head[] = R"({"jsonrpc":"2.0","method":"initialize","params":)";
        size_t n = strlen(init);
        char *line = static_cast<char *>(malloc(sizeof head + n + 1));
        if (!line) quit_failed("out of memory");
        snprintf(line, sizeof head + n + 1, "%s%s}", head, init);
        init_line = line;
        initialized_seen = parse_flag(initialized) == 1;
        list_changed = static_cast<unsigned>(flags);
        resumed = 1;
        if (schemas) schemas_take(schemas);
    }
    // A later hand-over sets its own variables; these must not reach the
    // fallback server or a relay it starts again.
    // Every variable of the prefix goes, those of other versions included.
    unset_variables(ENV_SESSION_PREFIX, nullptr);
    return valid;
}

// ---- The hand-over ----------------------------------------------------------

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

// What put_session set, for put_smallest_session: the session was put, and
// the calls went with it.
static int session_put;
static int calls_carried;

int put_session(int has_session, size_t argument_bytes) {
    // The hand-over's variables are the relay's alone to set: any inherited
    // from the host's environment would have the fallback server take a
    // session, answer calls, or shape its errors for tools that this client
    // never had. Only the fallback server's own setting, the relay it hands
    // back to, passes.
    unset_variables(ENV_MCP_PREFIX, ENV_MCP_RELAY);
    if (!has_session || !init_line) {
        // Without a session (at start, before any call) or without an
        // initialize there is nothing to hand over, and the fallback server
        // will never hear of the calls made: answer them now rather than
        // leave the client waiting forever.
        answer_all_went_away();
        return 0;
    }
    buf init{}, lines{};
    build_init_text(&init);
    build_lines_list(&lines);
    // What exec takes beside the environment in use, less the short variables set below.
    size_t room = exec_room(argument_bytes);
    room = room > 512 ? room - 512 : 0;
    size_t limit = room < HANDOVER_LIMIT ? room : HANDOVER_LIMIT;
    size_t init_max = exec_string_max() - (sizeof ENV_MCP_INIT + 1);  // the name, "=" and the NUL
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
    calls_carried = lines.len > 2 && npending > 0;
    setenv(ENV_MCP_INIT, init.data, 1);
    if (calls_carried) setenv(ENV_MCP_LINES, lines.data, 1);
    setenv(ENV_MCP_FROM, FROM_RELAY, 1);
    // What the fallback server needs to hand the session back when the app
    // returns: whether the client finished its initialize, and which lists it
    // was told may change.
    setenv(ENV_MCP_INITIALIZED, initialized_seen ? "1" : "0", 1);
    setenv(ENV_MCP_LIST_CHANGED, list_changed_text(list_changed), 1);
    // The tools whose errors must carry no structuredContent, so that the
    // fallback server's refusals read like the relay's.
    if (const char *schemas = schemas_text()) setenv(ENV_MCP_OUTPUT_SCHEMAS, schemas, 1);
    buf_free(&init);  // setenv keeps copies
    buf_free(&lines);
    session_put = 1;
    return 1;
}

int put_smallest_session() {
    if (!session_put) return 0;
    // The environment as a whole is past the system's limit: the smallest
    // form, which gives up the calls (they are answered now, as for an
    // overflow) and keeps only the protocol version, still starts a server
    // for the session.
    if (calls_carried) answer_all_went_away();
    calls_carried = 0;
    unsetenv(ENV_MCP_LINES);
    buf init{};
    build_reduced_init(&init, SMALLEST_INIT, 1);
    setenv(ENV_MCP_INIT, init.data, 1);
    buf_free(&init);
    return 1;
}
