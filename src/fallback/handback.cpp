#include "handback.h"

#include <cstring>

#include <sys/stat.h>

int parse_flag(const char *text) {
    if (!text || strcmp(text, "0") == 0) return 0;
    return strcmp(text, "1") == 0 ? 1 : -1;
}

static const char *const LIST_NAMES[] = {"tools", "prompts", "resources"};

int parse_list_changed(const char *text) {
    if (!text) return 0;
    std::string_view rest = text;
    unsigned bits = 0;
    size_t next = 0;  // the first name that may still come: the order is fixed
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        size_t i = next;
        while (i < 3 && name != LIST_NAMES[i]) i++;
        if (i == 3) return -1;
        bits |= 1u << i;
        next = i + 1;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        if (rest.empty()) return -1;  // a trailing comma
    }
    return int(bits);
}

std::string list_changed_text(unsigned bits) {
    std::string text;
    for (unsigned i = 0; i < 3; i++) {
        if (!(bits & (1u << i))) continue;
        if (!text.empty()) text += ',';
        text += LIST_NAMES[i];
    }
    return text;
}

// The walk below runs over text that the JSON parser has taken already, so
// it only has to find where each value ends, never to judge it.

static size_t skip_space(std::string_view t, size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
    return i;
}

// The end of the string that starts at t[i], a double quote.
static size_t skip_string(std::string_view t, size_t i) {
    for (i++; i < t.size(); i++) {
        if (t[i] == '\\')
            i++;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

// The end of the value that starts at t[i].
static size_t skip_value(std::string_view t, size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        size_t depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[') depth++;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            i++;
        }
        return i;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
           t[i] != '\r')
        i++;
    return i;
}

namespace {
// One member of an object as written: the key's text with its quotes, the
// key as it reads, and the value's text.
struct member_text {
    std::string_view key_text;
    std::string key;
    std::string_view value;
};
}  // namespace

// The members of the object that text holds, in order; none when it holds
// no object.
static std::vector<member_text> members_of(std::string_view t) {
    std::vector<member_text> members;
    size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') return members;
    i = skip_space(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        size_t key_end = skip_string(t, i);
        member_text m;
        m.key_text = t.substr(i, key_end - i);
        json key = json::parse(m.key_text, nullptr, false);
        m.key = key.is_string() ? key.get<std::string>() : std::string(m.key_text);
        i = skip_space(t, key_end);
        if (i >= t.size() || t[i] != ':') break;
        i = skip_space(t, i + 1);
        size_t value_end = skip_value(t, i);
        m.value = t.substr(i, value_end - i);
        members.push_back(std::move(m));
        i = skip_space(t, value_end);
        if (i >= t.size() || t[i] != ',') break;
        i = skip_space(t, i + 1);
    }
    return members;
}

std::string params_text(std::string_view request) {
    std::string_view params;
    // The last of two same-named members, as the parser that answered the request took it.
    for (const member_text &m : members_of(request))
        if (m.key == "params") params = m.value;
    if (params.empty() || params[0] != '{') return "{}";
    return std::string(params);
}

std::string session_text(std::string_view params, size_t limit) {
    if (params.size() <= limit) return std::string(params);
    std::vector<member_text> members = members_of(params);
    std::vector<bool> kept(members.size(), false);
    size_t size = 2;  // the braces
    auto keep = [&](size_t i) {
        size_t more = members[i].key_text.size() + 1 + members[i].value.size() + (size > 2 ? 1 : 0);
        if (kept[i] || size + more > limit) return;
        kept[i] = true;
        size += more;
    };
    for (const char *name : {"protocolVersion", "capabilities", "clientInfo"})
        for (size_t i = 0; i < members.size(); i++)
            if (members[i].key == name) keep(i);
    for (size_t i = 0; i < members.size(); i++) keep(i);
    std::string text = "{";
    for (size_t i = 0; i < members.size(); i++) {
        if (!kept[i]) continue;
        if (text.size() > 1) text += ',';
        text.append(members[i].key_text);
        text += ':';
        text.append(members[i].value);
    }
    text += '}';
    return text;
}

bool same_sig(const app_sig &a, const app_sig &b) {
    auto same = [](const file_sig &x, const file_sig &y) {
        return x.present == y.present && x.dev == y.dev && x.ino == y.ino && x.mtime_s == y.mtime_s &&
               x.mtime_ns == y.mtime_ns && x.size == y.size && x.type == y.type;
    };
    return same(a.sock, b.sock) && same(a.key, b.key);
}

bool worth_trying(const app_sig &seen, const app_sig &failed) {
    return seen.sock.present && seen.sock.type == S_IFSOCK && seen.key.present && seen.key.type == S_IFREG &&
           !same_sig(seen, failed);
}

static const char *const HANDED_OVER[] = {"QUILLMONT_MCP_INIT",
                                          "QUILLMONT_MCP_LINES",
                                          "QUILLMONT_MCP_FROM",
                                          "QUILLMONT_MCP_INITIALIZED",
                                          "QUILLMONT_MCP_LIST_CHANGED",
                                          "QUILLMONT_RELAY_SESSION_INIT",
                                          "QUILLMONT_RELAY_SESSION_INITIALIZED",
                                          "QUILLMONT_RELAY_SESSION_LIST_CHANGED"};

std::vector<std::string> relay_environment(const std::vector<std::string> &env, const session &s) {
    std::vector<std::string> out;
    for (const std::string &var : env) {
        bool dropped = false;
        for (const char *name : HANDED_OVER) {
            size_t n = strlen(name);
            if (var.size() > n && var.compare(0, n, name) == 0 && var[n] == '=') dropped = true;
        }
        if (!dropped) out.push_back(var);
    }
    if (s.init.empty()) return out;
    out.push_back("QUILLMONT_RELAY_SESSION_INIT=" + session_text(s.init, SESSION_TEXT_LIMIT));
    out.push_back(std::string("QUILLMONT_RELAY_SESSION_INITIALIZED=") + (s.initialized ? "1" : "0"));
    out.push_back("QUILLMONT_RELAY_SESSION_LIST_CHANGED=" + list_changed_text(s.list_changed));
    return out;
}
