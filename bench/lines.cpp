// The lines the bench carries. Each maker has a full shape, padded with a
// string member, and a short shape for sizes the full one cannot reach,
// padded with spaces before its last brace (still one valid JSON object).
#include <ctime>

#include "bench.h"

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct shape {
    const char *full_head;   // up to the padding
    const char *full_tail;   // after the padding
    const char *short_text;  // the whole short shape
};

static line_template make(const shape &sh, size_t size) {
    line_template t;
    std::string head = sh.full_head;
    std::string tail = sh.full_tail;
    size_t body = size - 1;  // the newline is the last byte
    if (head.size() + tail.size() <= body) {
        t.text = head + std::string(body - head.size() - tail.size(), 'x') + tail + "\n";
    } else {
        std::string s = sh.short_text;
        if (s.size() > body) return t;  // too small: empty text
        s.insert(s.size() - 1, body - s.size(), ' ');
        t.text = s + "\n";
    }
    size_t at = t.text.find("\"id\":");
    if (at != std::string::npos) t.id_at = static_cast<long>(at + 5);
    return t;
}

static const shape REQUEST = {
    R"({"jsonrpc":"2.0","id":000000,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"host_status","pad":")",
    R"("}}})",
    R"({"jsonrpc":"2.0","id":000000,"method":"tools/call","params":{}})",
};
static const shape ANSWER = {
    R"({"jsonrpc":"2.0","id":000000,"result":{"content":[{"type":"text","text":")",
    R"("}]}})",
    R"({"jsonrpc":"2.0","id":000000,"result":{}})",
};
static const shape NOTIFICATION = {
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")",
    R"("}})",
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
};

line_template make_request(size_t size) { return make(REQUEST, size); }
line_template make_answer(size_t size) { return make(ANSWER, size); }
line_template make_notification(size_t size) { return make(NOTIFICATION, size); }

std::string tiny_line() { return "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/roots/list_changed\"}\n"; }

size_t smallest_line() {
    size_t m = strlen(REQUEST.short_text);
    if (strlen(ANSWER.short_text) > m) m = strlen(ANSWER.short_text);
    if (strlen(NOTIFICATION.short_text) > m) m = strlen(NOTIFICATION.short_text);
    return m + 1;
}

long id_in_head(const char *head, size_t n) {
    static const char key[] = "\"id\":";
    for (size_t i = 0; i + sizeof key - 1 <= n; i++) {
        if (memcmp(head + i, key, sizeof key - 1) != 0) continue;
        long v = 0;
        size_t j = i + sizeof key - 1;
        size_t digits = 0;
        while (j < n && head[j] >= '0' && head[j] <= '9') {
            v = v * 10 + (head[j] - '0');
            j++;
            digits++;
        }
        return digits ? v : -1;
    }
    return -1;
}
