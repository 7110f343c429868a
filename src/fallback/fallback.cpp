#include "fallback.h"

#include <cstring>

#include "blank.h"
#include "handback.h"
#include "handoff_env.h"
#include "output_schemas.h"
#include "version.h"

using reply = nlohmann::ordered_json;

const char *const PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", nullptr};

const char *const UNAVAILABLE =
    "Quillmont is not running, so this call could not reach it and nothing was done. "
    "Tell the user to start Quillmont: this session goes back to it by itself within a few seconds (should it not, "
    "reconnect this MCP server or restart the MCP host). Then call again.";

static const char *const INSTRUCTIONS =
    "Quillmont is not running, so its tools cannot reach it until it is started: "
    "every call of the execute tool answers with the error code \"unavailable\". "
    "Tell the user to start Quillmont: this session goes back to it by itself within a few seconds (should it not, "
    "reconnect this MCP server or restart the MCP host). Then call again.";

// Tool titles came with protocol version 2025-06-18; older clients are shown none.
static bool speaks_titles(const session &s) { return s.version.empty() || s.version >= "2025-06-18"; }

static std::string text_of(const reply &r) {
    // Parsed strings are valid UTF-8 already; replace keeps dump from throwing regardless.
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An id of the request, or null; only strings and numbers are ever echoed.
static reply id_of(const json &msg) {
    if (msg.is_object()) {
        auto id = msg.find("id");
        if (id != msg.end() && (id->is_string() || id->is_number())) return reply(*id);
    }
    return nullptr;
}

static std::string result_line(const reply &id, reply result) {
    reply r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = std::move(result);
    return text_of(r);
}

static std::string error_line(const reply &id, int code, const std::string &message) {
    reply r;
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["error"] = {{"code", code}, {"message", message}};
    return text_of(r);
}

const char *pick_version(const json &params) {
    if (params.is_object()) {
        auto asked = params.find("protocolVersion");
        if (asked != params.end() && asked->is_string())
            for (int i = 0; PROTOCOL_VERSIONS[i]; i++)
                if (*asked == PROTOCOL_VERSIONS[i]) return PROTOCOL_VERSIONS[i];
    }
    return PROTOCOL_VERSIONS[0];
}

bool is_request(const json &msg) {
    if (!msg.is_object()) return false;
    auto method = msg.find("method");
    auto id = msg.find("id");
    return method != msg.end() && method->is_string() && id != msg.end() && (id->is_string() || id->is_number());
}

// The session to hand back to the relay begins with the first initialize
// that the client sends: the relay replays it to the app, which must see the
// client the client said it was. The client's view of the tool list is this
// answer's from now on, which the relay must know to say when it changed.
static reply initialize_result(session &s, const json &msg, std::string_view text) {
    s.version = pick_version(msg.contains("params") ? msg["params"] : json());
    if (s.init.empty() && !text.empty())
        s.init = params_text(text);
    else if (s.init.empty())
        s.init = params_text(msg.dump(-1, ' ', false, json::error_handler_t::replace));
    s.list_changed = LIST_TOOLS;
    return {{"protocolVersion", s.version},
            {"capabilities", {{"tools", {{"listChanged", true}}}}},
            {"serverInfo", {{"name", "quillmont-mcp"}, {"version", QUILLMONT_VERSION}}},
            {"instructions", INSTRUCTIONS}};
}

static reply tools_result(const session &s) {
    std::string about = "Runs one Quillmont operation, named by operation, with its arguments. "
                        "These operations only read the app's state: ";
    for (int i = 0; READ_OPERATIONS[i]; i++) {
        if (i > 0) about += ", ";
        about += READ_OPERATIONS[i];
    }
    about += ". Every other operation acts on the app (for example on its services). "
             "Quillmont is not running now, so every call answers \"unavailable\" until it is started.";
    reply schema = {{"type", "object"},
                    {"properties",
                     {{"operation", {{"type", "string"}, {"description", "the name of the operation"}}},
                      {"arguments", {{"type", "object"}, {"description", "the operation's own arguments"}}}}},
                    {"required", {"operation"}}};
    reply tool = {{"name", "execute"}};
    if (speaks_titles(s)) tool["title"] = "Quillmont";
    tool["description"] = about;
    tool["inputSchema"] = std::move(schema);
    return {{"tools", {std::move(tool)}}};
}

bool declares_output_schema(const session &s, const std::string &tool) {
    if (s.output_schemas.empty()) return false;
    json names = json::parse(s.output_schemas, nullptr, false);
    if (!names.is_array()) return false;
    for (const json &name : names)
        if (name.is_string() && name.get_ref<const std::string &>() == tool) return true;
    return false;
}

// Every call of "execute" gets the relay's tool-error shape, so that a client
// sees one shape whether the relay or this server refused its call: for a
// tool that declares an output schema, the detail in _meta instead of
// structuredContent, as the relay writes it.
static reply unavailable_result(const session &s) {
    reply detail = {{"code", "unavailable"}, {"message", UNAVAILABLE}};
    reply result = {{"content", {{{"type", "text"}, {"text", text_of(detail)}}}}, {"isError", true}};
    if (declares_output_schema(s, "execute"))
        result["_meta"] = {{"quillmont/error", detail}};
    else
        result["structuredContent"] = detail;
    return result;
}

// Answers a request (is_request holds); text as answer_message.
static std::string answer_request(session &s, const json &msg, std::string_view text) {
    reply id = id_of(msg);
    const std::string &method = msg["method"].get_ref<const std::string &>();
    if (method == "initialize") return result_line(id, initialize_result(s, msg, text));
    if (method == "ping") return result_line(id, reply::object());
    if (method == "tools/list") {
        // The client now holds this server's tools, none with an output
        // schema; a later page (a cursor) adds nothing, as the relay counts it.
        auto params = msg.find("params");
        bool later =
            params != msg.end() && params->is_object() && params->contains("cursor") && !(*params)["cursor"].is_null();
        if (!later) s.output_schemas.clear();
        return result_line(id, tools_result(s));
    }
    if (method == "tools/call") {
        auto params = msg.find("params");
        if (params == msg.end() || !params->is_object() || !params->contains("name") || !(*params)["name"].is_string())
            return error_line(id, -32602, "tools/call takes params with a string name");
        const std::string &name = (*params)["name"].get_ref<const std::string &>();
        if (name != "execute") return error_line(id, -32602, "unknown tool: " + name);
        return result_line(id, unavailable_result(s));
    }
    return error_line(id, -32601, "method not found: " + method);
}

std::optional<std::string> answer_message(session &s, const json &msg, std::string_view text) {
    if (!msg.is_object()) return error_line(nullptr, -32600, "a request must be a JSON object");
    auto method = msg.find("method");
    auto id = msg.find("id");
    if (method == msg.end() || !method->is_string()) {
        // A response to a request of ours: this server sends none, so it
        // answers to nothing, and replying could settle a client call by mistake.
        if (method == msg.end() && id != msg.end() && (msg.contains("result") || msg.contains("error")))
            return std::nullopt;
        return error_line(id_of(msg), -32600, "a request needs a string method");
    }
    if (id == msg.end()) {
        // A notification: none asks for anything here, and only this one
        // is kept, for the relay that takes the session back.
        if (*method == "notifications/initialized") s.initialized = true;
        return std::nullopt;
    }
    if (!id->is_string() && !id->is_number())
        return error_line(nullptr, -32600, "a request id must be a string or a number");
    return answer_request(s, msg, text);
}

// Valid UTF-8, each byte of an ill-formed sequence replaced by U+FFFD. The
// relay passes bytes through as they came; the parser takes only UTF-8, and
// one bad byte in a handed-over call must not cost the answer to it (or to
// every call of the hand-over, whose list is one JSON text).
std::string valid_utf8(std::string_view text) {
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok && n > 1) {
            // No overlong forms, no surrogates, nothing past U+10FFFF.
            auto c1 = static_cast<unsigned char>(text[i + 1]);
            ok = !(n == 2 && c < 0xC2) && !(n == 3 && c == 0xE0 && c1 < 0xA0) && !(n == 3 && c == 0xED && c1 >= 0xA0) &&
                 !(n == 4 && c == 0xF0 && c1 < 0x90) && !(n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)));
        }
        if (ok) {
            i += n;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out += "\xEF\xBF\xBD";
        copied = ++i;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

static bool blank(std::string_view line) { return blank(line.data(), line.size()); }

std::optional<std::string> answer_line(session &s, std::string_view line) {
    if (blank(line)) return std::nullopt;
    // The parser takes a trailing carriage return as white space.
    std::string text = valid_utf8(line);
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return error_line(nullptr, -32700, "parse error");
    return answer_message(s, msg, text);
}

// The relay's list of names, kept as it wrote it so that it goes back the
// same; "" with a note for anything else, which the relay would refuse back.
static std::string taken_output_schemas(const char *text, handover &h) {
    if (!text) return "";
    if (!output_schemas_valid(text)) {
        h.notes.push_back(std::string(ENV_MCP_OUTPUT_SCHEMAS) +
                          " is not the relay's JSON array of tool names; taken as none");
        return "";
    }
    return strcmp(text, "[]") == 0 ? "" : text;
}

handover take_over(session &s, const char *init, const char *lines, const char *initialized, const char *list_changed,
                   const char *output_schemas) {
    handover h;
    json params;
    std::string init_text = init ? valid_utf8(init) : std::string();
    if (!init)
        h.notes.push_back(std::string(ENV_MCP_INIT) + " is not set");
    else if ((params = json::parse(init_text, nullptr, false)).is_discarded())
        h.notes.push_back(std::string(ENV_MCP_INIT) + " is not JSON");
    else if (!params.is_object())
        h.notes.push_back(std::string(ENV_MCP_INIT) + " is not a JSON object");
    else
        s.init = std::move(init_text);
    s.version = pick_version(params);
    if (!h.notes.empty()) h.notes.back() += "; the session goes on with protocol version " + s.version;

    int flag = parse_flag(initialized);
    if (flag < 0) h.notes.push_back(std::string(ENV_MCP_INITIALIZED) + " is not 1 or 0; taken as 0");
    s.initialized = flag > 0;
    int bits = parse_list_changed(list_changed);
    if (bits < 0)
        h.notes.push_back(std::string(ENV_MCP_LIST_CHANGED) +
                          " is not a list of tools,prompts,resources; taken as none");
    s.list_changed = bits > 0 ? unsigned(bits) : 0;
    s.output_schemas = taken_output_schemas(output_schemas, h);

    if (!lines) return h;
    json list = json::parse(valid_utf8(lines), nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
        h.notes.push_back(std::string(ENV_MCP_LINES) + " is not a JSON " + (list.is_discarded() ? "text" : "array") +
                          "; no handed-over call is answered");
        return h;
    }
    for (size_t i = 0; i < list.size(); i++) {
        std::string where = "handed-over line " + std::to_string(i + 1);
        if (!list[i].is_string()) {
            h.notes.push_back(where + " is not a JSON string; skipped");
            continue;
        }
        json msg = json::parse(list[i].get_ref<const std::string &>(), nullptr, false);
        if (msg.is_discarded())
            h.notes.push_back(where + " is not JSON; skipped");
        else if (!is_request(msg))
            h.notes.push_back(where + " is not a request; skipped");
        else
            h.requests.push_back(std::move(msg));
    }
    return h;
}
