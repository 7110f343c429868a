/*
 * Turns one line of JSON-RPC text into one answer line, or into an empty string when nothing is
 * owed. mcp_read classifies the line and pulls out the id, method and tool input; mcp_answer picks
 * the reply by that kind and method and lets run_operation work on the app_state passed in.
 * hello_check stands apart: the caller runs it on a connection's first line, before anything goes
 * to mcp_read. No connection state is kept here; besides app_state, answers depend only on the two
 * flags below.
 */
#include "mcp.h"

#include "json_members.h"

using nlohmann::json;

// Ends in null because answer_initialize walks it as a list. The first entry is also the answer to
// a client that asks for no version or an unlisted one.
const char *const PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", nullptr};
bool tools_list_changed = false;
// Read by both tools/list and tools/call, so the tool is listed exactly when it can be called.
bool services_tool = false;

// Returns 1 when the hello is accepted. On 0, *why holds the reason, which the caller notes as it
// closes the connection; on success *why is left alone.
int hello_check(std::string_view line, std::string_view key, std::string *why) {
    // The last argument turns exceptions off: bad JSON gives a discarded value instead of a throw.
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = "the first line is not a hello (not a JSON object)";
        return 0;
    }
    auto hello = j.find("hello");
    if (hello == j.end() || !hello->is_string()) {
        *why = "the first line is not a hello (no \"hello\" member)";
        return 0;
    }
    if (*hello != HELLO_VERSION) {
        *why = "the hello names version " + json_text(*hello) + ", not \"" + HELLO_VERSION + "\"";
        return 0;
    }
    auto k = j.find("key");
    if (k == j.end() || !k->is_string() || k->get_ref<const std::string &>() != key) {
        *why = "the hello carries a wrong key";
        return 0;
    }
    auto pid = j.find("pid");
    // Zero and up pass; -1, 1.5 and "12" do not.
    if (pid == j.end() || !(pid->is_number_unsigned() || (pid->is_number_integer() && pid->get<long long>() >= 0))) {
        *why = "the hello carries no process id";
        return 0;
    }
    return 1;
}

// ---- raw member text ---------------------------------------------------------
//
// nlohmann gives values, not their text; but an answer must carry the id
// exactly as sent (-0 stays -0), so the id's bytes are found here.

std::string raw_member(std::string_view t, std::string_view name) {
    std::vector<json_member> members;
    object_members(t, &members);
    for (const json_member &m : members) {
        json key = json::parse(m.key, nullptr, false);
        if (key.is_string() && key.get_ref<const std::string &>() == name) return std::string(m.value);
    }
    return "";
}

// ---- requests ------------------------------------------------------------------

mcp_request mcp_read(std::string_view line) {
    // Text that does not parse leaves with the kind the request starts with; from there on, each
    // early return means REQ_INVALID unless another kind was set.
    mcp_request req;
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) return req;
    req.kind = REQ_INVALID;
    if (!j.is_object()) return req;

    auto id = j.find("id");
    // A null id counts as no id, so a method sent with one is a notification and gets no answer.
    bool has_id = id != j.end() && !id->is_null();
    // Fractions and exponents are refused: 7 is a good id, while 7.0 and 7e0 parse as floating
    // point and make the request invalid.
    bool good_id = has_id && (id->is_string() || id->is_number_integer() || id->is_number_unsigned());
    if (good_id) req.id = raw_member(line, "id");
    // Before the id, a member nested deeper than the scanner reads: the id
    // as the parser writes it.
    if (good_id && req.id.empty()) req.id = id->dump();

    auto method = j.find("method");
    if (method == j.end()) {
        // A response to a request of ours (there are none) or an object with
        // neither: nothing to answer.
        req.kind = REQ_NOTIFICATION;
        return req;
    }
    // The id is already stored, so the Invalid Request answer can still carry it.
    if (!method->is_string()) return req;
    req.method = method->get<std::string>();
    if (!has_id) {
        req.kind = REQ_NOTIFICATION;
        return req;
    }
    if (!good_id) return req;
    req.kind = REQ_CALL;

    auto params = j.find("params");
    if (params != j.end()) req.params = *params;
    if (req.method == "tools/call" && req.params.is_object()) {
        auto name = req.params.find("name");
        // Comparing the JSON value itself is harmless when name is not a string; it is just
        // unequal.
        req.execute = name != req.params.end() && *name == "execute";
        auto arguments = req.params.find("arguments");
        if (req.execute && arguments != req.params.end()) {
            req.input = *arguments;
            if (arguments->is_object()) {
                auto op = arguments->find("operation");
                if (op != arguments->end()) req.operation = *op;
            }
        }
    }
    return req;
}

// An execute call goes by its operation, so a delay set for tools/call does not touch it unless
// the operation is missing or not a string.
std::string slow_name(const mcp_request &req) {
    if (req.execute && req.operation.is_string()) return req.operation.get<std::string>();
    return req.method;
}

// ---- answers -------------------------------------------------------------------

static std::string result_line(const std::string &id, const json &result) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + json_text(result) + "}";
}

static std::string error_line(const std::string &id, int code, const std::string &message) {
    json error = {{"code", code}, {"message", message}};
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":" + json_text(error) + "}";
}

static json tool_result(const json &value, bool is_error) {
    // The value goes out twice, as serialized text and as structured content; both come from the
    // same value and so agree.
    return {{"content", {{{"type", "text"}, {"text", json_text(value)}}}},
            {"structuredContent", value},
            {"isError", is_error}};
}

// For failures inside a known tool: the call itself succeeds and isError marks the result, unlike
// error_line, which fails the request.
static json tool_error(const char *code, const std::string &message) {
    return tool_result({{"code", code}, {"message", message}}, true);
}

static std::string joined(const char *const *list) {
    std::string s;
    for (; *list; list++) s += std::string(s.empty() ? "" : ", ") + *list;
    return s;
}

static json execute_tool() {
    // Operation names come from the lists, but the argument hints are fixed text and must be
    // edited by hand when an operation's arguments change.
    std::string about = "Run one Quillmont operation. Operations that only read: " + joined(READ_OPERATIONS) +
                        ". Operations that act: " + joined(STANDIN_ACTING_OPERATIONS) +
                        ". service_status, service_context, start_service, stop_service, restart_service and "
                        "open_console take arguments.service; session_transcript takes arguments.session; "
                        "close_console takes arguments.console; send_message takes arguments.session and "
                        "arguments.text.";
    return {{"name", "execute"},
            {"title", "Quillmont"},
            {"description", about},
            {"inputSchema",
             {{"type", "object"},
              {"properties",
               {{"operation", {{"type", "string"}, {"description", "the operation to run"}}},
                {"arguments", {{"type", "object"}, {"description", "the operation's arguments"}}}}},
              {"required", {"operation"}}}}};
}

static json services_tool_entry() {
    json service = {
        {"type", "object"},
        {"properties",
         {{"name", {{"type", "string"}}}, {"status", {{"type", "string"}}}, {"port", {{"type", "integer"}}}}},
        {"required", {"name", "status", "port"}}};
    return {{"name", "services"},
            {"title", "Quillmont services"},
            {"description", "The app's services, each with its status and port. Only reads."},
            {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
            {"outputSchema",
             {{"type", "object"},
              {"properties", {{"services", {{"type", "array"}, {"items", service}}}}},
              {"required", {"services"}}}}};
}

static std::string answer_initialize(const mcp_request &req) {
    const char *version = PROTOCOL_VERSIONS[0];
    if (req.params.is_object()) {
        auto asked = req.params.find("protocolVersion");
        // The end test sits in the loop condition so that a missing protocolVersion is never
        // dereferenced. Asking for 2024-11-05 gets it back; asking for 2023-01-01 gets 2025-11-25.
        for (const char *const *v = PROTOCOL_VERSIONS; *v && asked != req.params.end(); v++)
            if (*asked == *v) version = *v;
    }
    json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", tools_list_changed}}}}},
                   {"serverInfo", {{"name", "quillmont-standin"}, {"version", "0.1.0"}}},
                   {"instructions", "A stand-in for the Quillmont app, for development and tests. "
                                    "Use the tool execute with an operation name."}};
    return result_line(req.id, result);
}

static std::string answer_call(app_state &state, const mcp_request &req, int *changed) {
    // contains comes first because indexing a const object with an absent key is undefined.
    if (!req.params.is_object() || !req.params.contains("name") || !req.params["name"].is_string())
        return error_line(req.id, -32602, "Invalid params: tools/call needs params.name");
    if (services_tool && req.params["name"] == "services") {
        op_result r = run_operation(state, "list_services", json());
        return result_line(req.id, tool_result(r.value, r.error));
    }
    if (!req.execute) return error_line(req.id, -32602, "Unknown tool: " + req.params["name"].get<std::string>());
    if (!req.input.is_object())
        return result_line(req.id, tool_error("bad_arguments", "the tool's input must be an object with an operation"));
    if (!req.operation.is_string())
        return result_line(req.id, tool_error("bad_arguments", "operation must be a string"));
    // Arguments nest twice: params.arguments is {"operation": ..., "arguments": {...}}, and the
    // inner object is what the operation receives, or null when absent.
    auto args = req.input.find("arguments");
    op_result r = run_operation(state, req.operation.get<std::string>(), args == req.input.end() ? json() : *args);
    // Tells the caller to save the state; reading operations leave it at 0.
    if (r.acted) *changed = 1;
    return result_line(req.id, tool_result(r.value, r.error));
}

std::string mcp_answer(app_state &state, const mcp_request &req, int *changed) {
    *changed = 0;
    switch (req.kind) {
    case REQ_UNPARSABLE:
        // No id could be read from such a line, so the answer carries null.
        return error_line("null", -32700, "Parse error");
    case REQ_INVALID:
        return error_line(req.id, -32600, "Invalid Request");
    case REQ_NOTIFICATION:
        return "";
    case REQ_CALL:
        break;
    }
    if (req.method == "initialize") return answer_initialize(req);
    // An explicit empty object, since a default json value would print as null.
    if (req.method == "ping") return result_line(req.id, json::object());
    if (req.method == "tools/list") {
        json tools = json::array({execute_tool()});
        if (services_tool) tools.push_back(services_tool_entry());
        return result_line(req.id, {{"tools", tools}});
    }
    if (req.method == "tools/call") return answer_call(state, req, changed);
    return error_line(req.id, -32601, "Method not found: " + req.method);
}

// Both halves in one call, for callers that need not see the request in between, as on_line does
// to log and delay calls.
std::string mcp_handle(app_state &state, std::string_view line, int *changed) {
    return mcp_answer(state, mcp_read(line), changed);
}
