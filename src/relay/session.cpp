#include "session.h"

#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "clock.h"
#include "handoff.h"
#include "hold.h"
#include "json_scan.h"
#include "pending.h"
#include "read_operations.h"
#include "replies.h"
#include "schemas.h"
#include "settings.h"

static bool has_backslash(const char *s, const char *e) {
    return memchr(s, '\\', static_cast<size_t>(e - s)) != nullptr;
}

// What an execute call does decides whether it may be sent twice: only the
// read operations may. Anything the relay cannot read plainly is taken as a
// call that may have acted.
static void classify_tool(const line_members &m, line_info *info) {
    const json_range &name = m.name, &op_range = m.operation;
    if (!name.start) return;
    if (has_backslash(name.start, name.end)) {
        info->resend = 0;
        return;
    }
    if (!is_string(name.start, name.end, "execute")) return;
    info->resend = 0;
    if (!op_range.start) return;
    const char *op = op_range.start, *op_end = op_range.end;
    size_t len = static_cast<size_t>(op_end - op);
    if (*op != '"' || len > 65 || has_backslash(op, op_end)) return;
    for (const char *c = op + 1; c < op_end - 1; c++)
        if (!((*c >= 'a' && *c <= 'z') || *c == '_')) return;  // no operation's name
    memcpy(info->op, op + 1, len - 2);
    info->op[len - 2] = 0;
    for (const char *const *r = READ_OPERATIONS; *r; r++) {
        if (strcmp(info->op, *r) == 0) {
            info->resend = 1;
            break;
        }
    }
}

void classify(const char *line, const char *end, line_info *info) {
    memset(info, 0, sizeof *info);
    // One walk validates the line and finds every member asked about below.
    line_members m;
    if (!scan_line(line, end, &m)) return;
    const char *p = line;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    if (*p != '{') return;
    info->object = 1;
    const json_range &id = m.id, &method = m.method, &params = m.params;
    if (id.start && !(id.end - id.start == 4 && memcmp(id.start, "null", 4) == 0)) {
        info->id = id.start;
        info->id_end = id.end;
    }
    if (!method.start) {
        info->resend = 1;
        return;
    }
    info->method = 1;
    info->resend = !has_backslash(method.start, method.end);
    info->init = is_string(method.start, method.end, "initialize");
    info->call = is_string(method.start, method.end, "tools/call");
    if (info->call && m.name.start) {
        info->tool = m.name.start;
        info->tool_end = m.name.end;
    }
    if (is_string(method.start, method.end, "tools/list")) {
        json_range cursor{};
        bool more = params.start && member(params.start, params.end, "cursor", &cursor.start, &cursor.end) &&
                    !(cursor.end - cursor.start == 4 && memcmp(cursor.start, "null", 4) == 0);
        info->tools_list = more ? 2 : 1;
    }
    if (info->resend && info->call && params.start) {
        classify_tool(m, info);
        return;
    }
    info->ping = is_string(method.start, method.end, "ping");
    if (params.start && m.request_id.start && is_string(method.start, method.end, "notifications/cancelled")) {
        info->cancelled = m.request_id.start;
        info->cancelled_end = m.request_id.end;
    }
}

int id_acceptable(const char *id, const char *id_end) {
    size_t n = static_cast<size_t>(id_end - id);
    if (n >= 1 && *id == '"') {
        if (n < 2 || n > 130 || id[n - 1] != '"') return 0;
        // The closing quote, no id byte, ends the span within the id.
        return strspn(id + 1, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-._:") == n - 2;
    }
    size_t i = n >= 1 && *id == '-' ? 1 : 0;
    size_t digits = n - i;
    if (digits < 1 || digits > 18) return 0;
    // 007 is no JSON number and -0 comes back from a parser as 0: an app that
    // parses its lines could never echo either byte for byte, so the call
    // would never be settled.
    if (id[i] == '0' && (digits > 1 || i == 1)) return 0;
    for (; i < n; i++)
        if (id[i] < '0' || id[i] > '9') return 0;
    return 1;
}

int may_cancel(const line_info *info) { return npending > 0 && info->cancelled != nullptr; }

// What the relay reads in the answer to this call. The initialize's own
// answer is the one to init_line's request: the same line, which a batch that
// lost the channel may hand here a second time. A later call that reuses its
// id is no initialize.
static int kind_of(const char *line, size_t n, const line_info &info) {
    if (info.init && init_line && strlen(init_line) == n && memcmp(init_line, line, n) == 0) return CALL_INITIALIZE;
    if (info.tools_list) return info.tools_list == 1 ? CALL_TOOLS_LIST : CALL_TOOLS_LIST_MORE;
    return CALL_PLAIN;
}

void from_client(const char *line) {
    size_t n = strlen(line);
    line_info info;
    classify(line, line + n, &info);
    if (from_client_classified(line, n, info)) forward_n(line, n);
}

bool from_client_classified(const char *line, size_t n, const line_info &info) {
    // A blank line is no object; only those are worth the look.
    if (!info.object && blank(line)) return false;
    bool counted = info.object && info.id;
    size_t id_len = counted ? static_cast<size_t>(info.id_end - info.id) : 0;

    if (info.init) handoff_saw_initialize(line);
    if (info.object && !info.id && strstr(line, "\"notifications/initialized\"")) handoff_saw_initialized();

    if (!counted && info.cancelled) {
        // The client has given up on this call and MCP asks that it get no
        // answer; kept, it would be sent again after every restart, handed to
        // the fallback server, and hold a slot of the table for good. The
        // notification still goes to the app (below) while there is one.
        pending_settle(info.cancelled, info.cancelled_end);
    }

    if (counted && !info.method) {
        // The client's answer to a request of the app (sampling, roots,
        // elicitation). The app will not answer an answer, so it is no call in
        // flight: recorded, it would stay in the table for good, fill it, and
        // be sent to every later app that never asked. Without a channel the
        // app that asked is gone, and a reply from the relay would reach the
        // client under an id of the app's, which may be one of its own.
        return true;
    }

    // An initialize is taken even while the app is away: it is replayed when
    // the app comes back, or handed to the fallback server. With a hold, so
    // is every other request but a ping, which the relay answers itself: it
    // waits in the table, unsent, for the app or for its hold to run out.
    bool hold = chan < 0 && counted && !info.init && !info.ping && hold_ms > 0;
    if (chan >= 0 || (counted && info.init) || hold) {
        if (counted && chan >= 0 && lost_at != 0 && npending == 0 && !repeating) {
            // Nothing was owed until now, so the app's time to answer starts
            // with this call, not with some earlier moment.
            app_owes_from(now_ms());
        }
        if (counted) {
            if (!id_acceptable(info.id, info.id_end)) {
                answer_invalid_id(info.id, id_len);
                return false;
            }
            if (npending == MAX_PENDING) {
                answer_error_n(info.id, id_len, refusal_shape(info.call, info.tool, info.tool_end), "busy", BUSY);
                return false;
            }
            pending_add(info.id, info.id_end, line, n, info.resend, info.call, info.op, kind_of(line, n, info));
            if (hold) hold_entry(npending - 1, now_ms());
        }
        return true;
    }
    if (counted && info.ping)
        answer_ping(info.id, id_len);  // the session is alive
    else if (counted)
        answer_error_n(info.id, id_len, refusal_shape(info.call, info.tool, info.tool_end), "updating", UPDATING);
    else if (!info.object)
        out_line(PARSE_ERROR);
    return false;
}
