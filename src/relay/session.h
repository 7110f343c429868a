// The client's side of the session: what each client line is, and where it goes.
#pragma once
#include <cstddef>

#include "json_scan.h"

// The facts gathered about one client line.
struct line_info {
    int object;                             // a well-formed JSON object
    const char *id, *id_end;                // the counted id's range (present and not null), or null
    int method;                             // the object has a method member
    int init;                               // method is exactly "initialize"
    int call;                               // method is exactly "tools/call"
    const char *tool, *tool_end;            // that call's params.name, or null
    int tools_list;                         // method is exactly "tools/list": 1 without a cursor, 2 with one
    int ping;                               // method is exactly "ping"
    const char *cancelled, *cancelled_end;  // a notifications/cancelled's params.requestId, or null
    int resend;                             // may be sent to the app again after a loss
    char op[64];                            // the execute operation's name, or empty
};

// Fills info for the line [line, end).
void classify(const char *line, const char *end, line_info *info);
// 1 when the id text is one the relay takes: an integer of up to 18 digits
// without leading zeros (and not -0), or a string of up to 128 letters, digits
// and -_.:
int id_acceptable(const char *id, const char *id_end);
// 1 when the classified line may cancel a call in flight: such a line removes
// an entry from the table, which a batch of lines cannot take back.
int may_cancel(const line_info *info);
// The handler for each line from the client: handles it, and sends it to the
// app when it goes there.
void from_client(const char *line);
// Handles the line [line, line + n) that classify has described: records
// it, or answers it. Returns true when the line goes on to the app (while
// there is a channel); the caller sends it, as its way of writing requires.
bool from_client_classified(const char *line, size_t n, const line_info &info);
