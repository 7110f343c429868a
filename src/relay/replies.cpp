#include "replies.h"

#include <cstdio>
#include <cstring>

#include "buffers.h"
#include "json_scan.h"
#include "settings.h"

const char PARSE_ERROR[] = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

const char UPDATING[] =
    "Quillmont is restarting (an update, or it was quit) and this session waits for it. Call again in a few seconds.";
const char BUSY[] = "too many calls in flight on this session; call again when one is answered";
const char WENT_AWAY[] =
    "the app went away and this call could not be carried to the server that took the session; read the state and "
    "call again";

static const char HEAD[] = R"({"jsonrpc":"2.0","id":)";
static const char TEXT_OPEN[] = R"(,"result":{"content":[{"type":"text","text":")";
static const char TEXT_CLOSE[] = R"("}],"isError":true,"structuredContent":)";
static const char TEXT_CLOSE_META[] = R"("}],"isError":true,"_meta":{"quillmont/error":)";
static const char ERROR_OPEN[] = R"(,"error":{"code":-32000,"message":")";
static const char ERROR_DATA[] = R"(","data":)";
static const char EMPTY_RESULT[] = R"(,"result":{}})";
static const char INVALID_ID_TAIL[] =
    R"(,"error":{"code":-32600,"message":"the relay takes ids that are integers or strings of letters, digits and -_.:"}})";

// One block for every reply the relay writes; it is written at once and never
// kept, so there is no need for a fresh one each time.
static buf reply;

static void add(buf *b, const char *s) { buf_add(b, s, strlen(s)); }

long retry_after_s() { return retry_ms < 1000 ? 1 : static_cast<long>(retry_ms / 1000); }

// The head of every reply that echoes an id.
static void add_head(buf *b, const char *id, size_t id_len) {
    b->len = 0;
    add(b, HEAD);
    if (is_strict_json(id, id + id_len))
        buf_add(b, id, id_len);
    else
        add(b, "null");
}

static void build_error(buf *out, const char *id, size_t id_len, int shape, const char *code, const char *message) {
    char extra[160] = "";
    if (strcmp(code, "updating") == 0)
        snprintf(extra, sizeof extra, R"(,"updating":true,"retry_after_s":%ld)", retry_after_s());
    char detail[1024];
    snprintf(detail, sizeof detail, R"({"code":"%s","message":"%s"%s})", code, message, extra);
    size_t detail_len = strlen(detail);

    add_head(out, id, id_len);
    if (shape == REFUSAL_ERROR) {
        // The message stands in the detail unescaped as well: the relay's
        // messages hold no quote, backslash or control byte.
        add(out, ERROR_OPEN);
        add(out, message);
        add(out, ERROR_DATA);
    } else {
        add(out, TEXT_OPEN);
        // The text copy is the detail as a JSON string; the messages hold no
        // control bytes, so quotes and backslashes are all that need a backslash.
        buf_reserve(out, 2 * detail_len);
        for (const char *d = detail; *d; d++) {
            if (*d == '"' || *d == '\\') out->data[out->len++] = '\\';
            out->data[out->len++] = *d;
        }
        out->data[out->len] = 0;
        add(out, shape == REFUSAL_TOOL_ERROR_META ? TEXT_CLOSE_META : TEXT_CLOSE);
    }
    buf_add(out, detail, detail_len);
    add(out, shape == REFUSAL_TOOL_ERROR_META ? "}}}" : "}}");
}

void answer_error_n(const char *id, size_t id_len, int shape, const char *code, const char *message) {
    build_error(&reply, id, id_len, shape, code, message);
    out_line_n(reply.data, reply.len);
}

void answer_error(const char *id, int shape, const char *code, const char *message) {
    answer_error_n(id, strlen(id), shape, code, message);
}

// Writes the head for id and then tail.
static void answer_with_tail(const char *id, size_t id_len, const char *tail) {
    add_head(&reply, id, id_len);
    add(&reply, tail);
    out_line_n(reply.data, reply.len);
}

void answer_ping(const char *id, size_t id_len) { answer_with_tail(id, id_len, EMPTY_RESULT); }

void answer_invalid_id(const char *id, size_t id_len) { answer_with_tail(id, id_len, INVALID_ID_TAIL); }
