#include "handback.h"

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "json_members.h"

// A member's key as the parser reads it.
static std::string key_of(const json_member &m) {
    json key = json::parse(m.key, nullptr, false);
    return key.is_string() ? key.get<std::string>() : std::string(m.key);
}

std::string params_text(std::string_view request) {
    std::vector<json_member> members;
    if (!object_members(request, &members)) {
        // A member nested deeper than the scanner reads: params as the parser
        // writes it, for the relay to judge as it would the client's text.
        json j = json::parse(request, nullptr, false);
        auto p = j.find("params");
        return p != j.end() && p->is_object() ? p->dump() : "{}";
    }
    std::string_view params;
    // The last of two same-named members, as the parser that answered the request took it.
    for (const json_member &m : members)
        if (key_of(m) == "params") params = m.value;
    if (params.empty() || params[0] != '{') return "{}";
    return std::string(params);
}

std::string session_text(std::string_view params, size_t limit) {
    if (params.size() <= limit) return std::string(params);
    std::vector<json_member> members;
    object_members(params, &members);
    std::vector<bool> kept(members.size(), false);
    size_t size = 2;  // the braces
    auto keep = [&](size_t i) {
        size_t more = members[i].key.size() + 1 + members[i].value.size() + (size > 2 ? 1 : 0);
        if (kept[i] || size + more > limit) return;
        kept[i] = true;
        size += more;
    };
    for (const char *name : {"protocolVersion", "capabilities", "clientInfo"})
        for (size_t i = 0; i < members.size(); i++)
            if (key_of(members[i]) == name) keep(i);
    for (size_t i = 0; i < members.size(); i++) keep(i);
    std::string text = "{";
    for (size_t i = 0; i < members.size(); i++) {
        if (!kept[i]) continue;
        if (text.size() > 1) text += ',';
        text.append(members[i].key);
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

static const char *const HANDED_OVER[] = {ENV_MCP_INIT,
                                          ENV_MCP_LINES,
                                          ENV_MCP_FROM,
                                          ENV_MCP_INITIALIZED,
                                          ENV_MCP_LIST_CHANGED,
                                          ENV_MCP_OUTPUT_SCHEMAS,
                                          ENV_SESSION_INIT,
                                          ENV_SESSION_INITIALIZED,
                                          ENV_SESSION_LIST_CHANGED,
                                          ENV_SESSION_PID,
                                          ENV_SESSION_OUTPUT_SCHEMAS};

std::vector<std::string> relay_environment(const std::vector<std::string> &env, const session &s, size_t limit) {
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
    // The relay takes no control byte in the text, which it sends to the app
    // within one line. In JSON that the parser took they can only be white
    // space between tokens (a client's tab or carriage return), which a space
    // replaces without changing a value.
    std::string text = session_text(s.init, limit);
    for (char &c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    auto set = [&out](const char *name, const std::string &value) { out.push_back(name + ("=" + value)); };
    set(ENV_SESSION_INIT, text);
    set(ENV_SESSION_INITIALIZED, s.initialized ? "1" : "0");
    set(ENV_SESSION_LIST_CHANGED, list_changed_text(s.list_changed));
    // The exec keeps this process's id: the relay takes the session only when
    // it finds its own id here, never from a host's environment.
    set(ENV_SESSION_PID, std::to_string(getpid()));
    if (!s.output_schemas.empty()) set(ENV_SESSION_OUTPUT_SCHEMAS, s.output_schemas);
    return out;
}
