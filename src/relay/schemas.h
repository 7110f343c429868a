// The tools that declare an output schema, as the app's answers to tools/list
// showed them to the client. A client may check a tool's structuredContent
// against that schema even in an error result, so the relay's own tool errors
// for those tools carry none: a refusal must never read as a broken tool.
#pragma once
#include <cstddef>

#include "output_schemas.h"
#include "pending.h"

// Learns from the app's answer to a tools/list: the names of the tools in
// result.tools that have an outputSchema other than null. A first page
// (first_page 1) replaces the names known; a later page (a request with a
// cursor) adds to them, so that a client that gathers every page is covered
// for each. An answer without a result.tools array changes nothing. Names are
// kept as their JSON text, never decoded; one that is not strict JSON is left
// out, since no client could have read it, and so is one that would take the
// names past OUTPUT_SCHEMAS_LIMIT: its tool's relay-made errors keep their
// structuredContent.
void schemas_learn(const char *line, size_t n, int first_page);
// 1 when the tool named by the JSON string text [name, name_end) declares an
// output schema, byte for byte as the app wrote its name.
int schemas_declared(const char *name, const char *name_end);
// The shape of the relay's refusal (replies.h) of a request: call is 1 for a
// tools/call, whose tool name is [name, name_end) (null when there is none).
int refusal_shape(int call, const char *name, const char *name_end);
// The same for a call in the table, its tool name read again from its line.
int refusal_shape_of(const pending_call &e);

// The names as output_schemas.h describes them, or null when there are
// none: what goes to quillmont-mcp at a hand-over and comes back.
const char *schemas_text();
// The names become those of text, which output_schemas_valid takes.
void schemas_take(const char *text);
// Forgets every name.
void schemas_clear();
