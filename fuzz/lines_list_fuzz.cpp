// Fuzz target for the hand-over texts: the lines list (build_lines_list), the
// init text (build_init_text) and the replayed initialize that is built from
// the same params (build_replayed_initialize).
//
// Input: byte 0 says which of the first eight entries hold no line (bit k for
// entry k), the rest is split at newlines into request lines (each up to its
// first NUL, as the client handler would see it), one pending entry per line,
// at most 256. The first line also stands as the client's initialize line.
//
// What must hold:
// - the list is "[", the entries that hold a line in table order as JSON
//   strings joined by single commas, "]", written exactly as the escaping
//   rules say: a backslash before a quote or a backslash, \u00xx with
//   lower-case hex digits for the bytes 1 to 31, every other byte itself, so
//   no raw control byte ever appears;
// - decoding it gives back the original lines byte for byte: by a strict
//   decoder of that format, always, and by nlohmann-json whenever the lines are
//   valid UTF-8 (other bytes pass through unchanged by rule, and a strict JSON
//   parser refuses them);
// - the init text is the raw text of the params member of the initialize
//   line, or {} without one; the replayed initialize carries exactly it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "buffers.h"
#include "handoff.h"
#include "pending.h"
#include "plain_json.h"
#include "reconnect.h"
#include "session.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "lines_list_fuzz: %s: %.600s\n", what, detail.c_str());
    abort();
}

bool hex_digit(char c, unsigned *value) {
    if (c >= '0' && c <= '9')
        *value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        *value = static_cast<unsigned>(c - 'a' + 10);
    else
        return false;
    return true;
}

// The lines list's exact format, decoded; false when a byte is out of place.
bool decode_list(const std::string &list, std::vector<std::string> *lines) {
    size_t i = 0, n = list.size();
    if (n < 2 || list[0] != '[' || list[n - 1] != ']') return false;
    i = 1;
    if (i == n - 1) return true;
    for (;;) {
        if (list[i] != '"') return false;
        i++;
        std::string line;
        for (;;) {
            if (i >= n - 1) return false;
            unsigned char c = static_cast<unsigned char>(list[i]);
            if (c == '"') break;
            if (c < 32) return false;  // a raw control byte
            if (c != '\\') {
                line += static_cast<char>(c);
                i++;
                continue;
            }
            if (i + 1 >= n - 1) return false;
            char e = list[i + 1];
            if (e == '"' || e == '\\') {
                line += e;
                i += 2;
                continue;
            }
            // \u00xx for the bytes 1 to 31 only, lower-case hex.
            unsigned hi, lo;
            if (e != 'u' || i + 5 >= n - 1 || list[i + 2] != '0' || list[i + 3] != '0' ||
                !hex_digit(list[i + 4], &hi) || !hex_digit(list[i + 5], &lo))
                return false;
            unsigned value = hi * 16 + lo;
            if (value < 1 || value > 31) return false;
            line += static_cast<char>(value);
            i += 6;
        }
        lines->push_back(line);
        i++;  // the closing quote
        if (i == n - 1) return true;
        if (list[i] != ',') return false;
        i++;
    }
}

bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= s.size()) return false;
        for (size_t k = 1; k <= more; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += more + 1;
    }
    return true;
}

std::string text_of(const buf &b) { return b.data ? std::string(b.data, b.len) : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    unsigned no_line = data[0];
    const char *p = reinterpret_cast<const char *>(data + 1);
    const char *end = reinterpret_cast<const char *>(data + size);
    std::vector<std::string> lines;
    while (p < end && lines.size() < MAX_PENDING) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        lines.emplace_back(std::string(p, line_end).c_str());  // up to its first NUL
        p = nl ? nl + 1 : end;
    }

    std::vector<std::string> listed;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string id = std::to_string(i);
        pending_add(id.data(), id.data() + id.size(), lines[i].data(), lines[i].size(), 1, 1, "");
        if (i < 8 && (no_line >> i & 1)) {
            // An entry without its line is left out of the list.
            pending[i].line = nullptr;
        } else {
            listed.push_back(lines[i]);
        }
    }

    buf out{};
    build_lines_list(&out);
    std::string list = text_of(out);
    if (out.len + 1 > out.cap || out.data[out.len] != 0) fail("the list's buffer is not NUL-terminated", list);

    std::string want = "[";
    for (size_t i = 0; i < listed.size(); i++) {
        if (i) want += ",";
        want += "\"";
        for (unsigned char c : listed[i]) {
            if (c == '"' || c == '\\') {
                want += '\\';
                want += static_cast<char>(c);
            } else if (c >= 1 && c <= 31) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                want += esc;
            } else {
                want += static_cast<char>(c);
            }
        }
        want += "\"";
    }
    want += "]";
    if (list != want) fail("the lines list is not written as the rules say", list);

    std::vector<std::string> decoded;
    if (!decode_list(list, &decoded)) fail("the lines list is not in its format", list);
    if (decoded != listed) fail("decoding the lines list does not give the lines back", list);
    for (unsigned char c : list)
        if (c < 32) fail("a raw control byte in the lines list", list);

    bool utf8 = true;
    for (const std::string &l : listed) utf8 = utf8 && valid_utf8(l);
    if (utf8) {
        nlohmann::json j = nlohmann::json::parse(list, nullptr, false);
        if (j.is_discarded() || !j.is_array() || j.size() != listed.size())
            fail("nlohmann-json refuses the list", list);
        for (size_t i = 0; i < listed.size(); i++)
            if (!j[i].is_string() || j[i].get<std::string>() != listed[i])
                fail("nlohmann-json decodes another line", listed[i]);
    }

    // The init text and the replayed initialize, from the first line.
    if (!lines.empty()) {
        init_line = strdup(lines[0].c_str());
        size_t v, ve;
        std::string params =
            plain::member(lines[0].data(), lines[0].size(), 0, "params", &v, &ve) ? lines[0].substr(v, ve - v) : "{}";
        build_init_text(&out);
        if (text_of(out) != params) fail("the init text is not the params text", text_of(out));
        build_replayed_initialize(&out);
        std::string replayed =
            R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","method":"initialize","params":)" + params + "}";
        if (text_of(out) != replayed) fail("the replayed initialize is not built from the params", text_of(out));
        free(init_line);
        init_line = nullptr;
    }

    buf_free(&out);
    while (npending > 0) pending_remove(npending - 1);
    return 0;
}
