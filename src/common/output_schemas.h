// The tools that declare an output schema, as the relay and quillmont-mcp
// hand them to each other in the environment: a JSON array of the tools'
// names, each exactly as the app wrote it in its tools/list answer (never
// decoded, strict JSON), with single commas and no spaces between them.
// Plain inline over the scanner of src/json (link json_scan), so the relay
// may include it.
#pragma once
#include <cstddef>
#include <cstring>

#include "json_scan.h"

// The longest such text. It is kept apart from the hand-over's other texts:
// far below what one environment variable may hold, and room for hundreds of
// tool names.
constexpr size_t OUTPUT_SCHEMAS_LIMIT = 16384;

// 1 when text is exactly such an array, at most OUTPUT_SCHEMAS_LIMIT bytes
// long ("[]" included), else 0.
inline int output_schemas_valid(const char *text) {
    size_t n = strlen(text);
    if (n < 2 || n > OUTPUT_SCHEMAS_LIMIT || text[0] != '[' || text[n - 1] != ']') return 0;
    const char *p = text + 1, *end = text + n - 1;
    if (p == end) return 1;
    for (;;) {
        const char *e = *p == '"' ? skip_value(p, end, 0) : nullptr;
        if (!e || !is_strict_json(p, e)) return 0;
        if (e == end) return 1;
        if (*e != ',') return 0;
        p = e + 1;
    }
}
