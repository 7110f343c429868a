// The stand-in app's request handling and state, without a process.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "mcp.h"
#include "state.h"

using nlohmann::json;

namespace {

// One request through the handler; the answer parsed (null when there is none).
json ask(app_state &st, const std::string &line, int *changed = nullptr) {
    int ch = 0;
    std::string answer = mcp_handle(st, line, &ch);
    if (changed) *changed = ch;
    if (answer.empty()) return nullptr;
    EXPECT_EQ(answer.find('\n'), std::string::npos) << answer;
    json j = json::parse(answer, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << answer;
    return j;
}

std::string execute_line(const json &id, const std::string &op, const json &args = nullptr) {
    json input = {{"operation", op}};
    if (!args.is_null()) input["arguments"] = args;
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "execute"}, {"arguments", input}}}}
        .dump();
}

// The result of an execute call, checked to be a well-formed tool result
// whose text item holds the same JSON as its structuredContent.
json tool_result(app_state &st, const std::string &op, const json &args = nullptr, int *changed = nullptr) {
    json a = ask(st, execute_line(7, op, args), changed);
    EXPECT_EQ(a["id"], 7);
    const json &r = a["result"];
    EXPECT_TRUE(r["isError"].is_boolean()) << a;
    EXPECT_EQ(r["content"].size(), 1u) << a;
    EXPECT_EQ(r["content"][0]["type"], "text") << a;
    EXPECT_TRUE(r["structuredContent"].is_object()) << a;
    EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]) << a;
    return r;
}

}  // namespace

TEST(StandinHello, AcceptsOnlyAHelloWithTheVersionAndTheKey) {
    const std::string key = "00ff1a";
    struct {
        const char *line;
        int ok;
    } cases[] = {
        {R"({"hello":"quillmont-mcp/1","key":"00ff1a","pid":4321})", 1},
        {R"( {"pid":0,"key":"00ff1a","hello":"quillmont-mcp/1"} )", 1},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1b","pid":4321})", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1","pid":4321})", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00FF1A","pid":4321})", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1a "," pid":4321})", 0},
        {R"({"hello":"quillmont-mcp/2","key":"00ff1a","pid":4321})", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1a"})", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1a","pid":-1})", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1a","pid":"4321"})", 0},
        {R"({"key":"00ff1a","pid":4321})", 0},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 0},
        {R"(["quillmont-mcp/1","00ff1a"])", 0},
        {R"({"hello":"quillmont-mcp/1","key":"00ff1a","pid":4321)", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(hello_check(c.line, key, &why), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.line;
        }
    }
}

TEST(StandinMcp, InitializeAnswersTheAskedVersionWhenSupportedElseTheNewest) {
    struct {
        const char *asked;  // null: no protocolVersion at all
        const char *answered;
    } cases[] = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2024-10-07", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
        {nullptr, "2025-11-25"},
    };
    for (const auto &c : cases) {
        app_state st = state_default();
        json params = {{"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
        if (c.asked) params["protocolVersion"] = c.asked;
        json a = ask(
            st,
            json{{"jsonrpc", "2.0"}, {"id", "quillmont-relay-initialize"}, {"method", "initialize"}, {"params", params}}
                .dump());
        EXPECT_EQ(a["jsonrpc"], "2.0");
        EXPECT_EQ(a["id"], "quillmont-relay-initialize");
        EXPECT_EQ(a["result"]["protocolVersion"], c.answered) << (c.asked ? c.asked : "none");
        EXPECT_EQ(a["result"]["serverInfo"]["name"], "quillmont-standin");
        EXPECT_TRUE(a["result"]["capabilities"]["tools"].is_object());
    }
}

TEST(StandinMcp, InitializeDeclaresToolsListChangedOnlyWhenAsked) {
    for (bool declared : {false, true, false}) {
        tools_list_changed = declared;
        app_state st = state_default();
        json a = ask(st, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
        EXPECT_EQ(a["result"]["capabilities"], json({{"tools", {{"listChanged", declared}}}})) << declared;
    }
}

// With --output-schema a second tool declares an outputSchema, and its
// results match it.
TEST(StandinMcp, TheServicesToolDeclaresAnOutputSchemaAndMeetsIt) {
    for (bool listed : {false, true}) {
        services_tool = listed;
        app_state st = state_default();
        json tools = ask(st, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"];
        ASSERT_EQ(tools.size(), listed ? 2u : 1u);
        json got = ask(st, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"services"}})");
        if (!listed) {
            EXPECT_EQ(got["error"]["code"], -32602);
            continue;
        }
        EXPECT_EQ(tools[1]["name"], "services");
        const json &schema = tools[1]["outputSchema"];
        EXPECT_EQ(schema["required"], json::array({"services"}));
        const json &result = got["result"];
        EXPECT_EQ(result["isError"], false);
        ASSERT_TRUE(result["structuredContent"]["services"].is_array());
        EXPECT_FALSE(result["structuredContent"]["services"].empty());
        for (const json &sv : result["structuredContent"]["services"])
            for (const char *field : {"name", "status", "port"}) EXPECT_TRUE(sv.contains(field)) << field;
        EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
    }
    services_tool = false;
}

TEST(StandinMcp, AnswersCarryTheIdExactlyAsSent) {
    const char *ids[] = {"-0",
                         "0",
                         "42",
                         "123456789012345678",
                         "-123456789012345678",
                         "18446744073709551615",
                         R"("")",
                         R"("a-b.c:d_E9")",
                         R"("\u0041")",
                         R"("quillmont-relay-initialize")"};
    for (const char *id : ids) {
        app_state st = state_default();
        for (
            const std::string &line :
            {std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})",
             std::string(R"({"method":"nope", "id" : )") + id + " }",
             std::string(R"({"id":)") + id +
                 R"(,"jsonrpc":"2.0","method":"tools/call","params":{"name":"execute","arguments":{"operation":"load"}}})"}) {
            int changed = 0;
            std::string answer = mcp_handle(st, line, &changed);
            EXPECT_EQ(answer.rfind(std::string(R"({"jsonrpc":"2.0","id":)") + id + ",", 0), 0u) << line << "\n"
                                                                                                << answer;
        }
    }
}

TEST(StandinMcp, MalformedRequestsGetJsonRpcErrors) {
    struct {
        std::string line;
        int code;
        json id;
    } cases[] = {
        {"nope", -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"id":2})", -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":007,"method":"ping"})", -32700, nullptr},
        {std::string(100000, '['), -32700, nullptr},
        {"[1,2]", -32600, nullptr},
        {R"("ping")", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, 1},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", -32601, 3},
        {R"({"jsonrpc":"2.0","id":"x","method":"Ping"})", -32601, "x"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", -32602, 4},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})", -32602, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"other","arguments":{"operation":"load"}}})",
         -32602, 5},
    };
    for (const auto &c : cases) {
        app_state st = state_default();
        json a = ask(st, c.line);
        EXPECT_EQ(a["jsonrpc"], "2.0") << c.line.substr(0, 80);
        EXPECT_EQ(a["id"], c.id) << c.line.substr(0, 80);
        EXPECT_EQ(a["error"]["code"], c.code) << c.line.substr(0, 80);
        EXPECT_TRUE(a["error"]["message"].is_string());
    }
}

TEST(StandinMcp, NotificationsAndResponsesGetNoAnswer) {
    const char *lines[] = {
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":5,"result":{}})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"execute","arguments":{"operation":"stop_service","arguments":{"service":"web"}}}})",
    };
    for (const char *line : lines) {
        app_state st = state_default();
        json before = state_to_json(st);
        int changed = 0;
        EXPECT_EQ(mcp_handle(st, line, &changed), "") << line;
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(state_to_json(st), before) << "a notification must not act: " << line;
    }
}

TEST(StandinMcp, PingAndToolsList) {
    app_state st = state_default();
    EXPECT_EQ(ask(st, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["result"], json::object());
    json tools = ask(st, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})")["result"]["tools"];
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["name"], "execute");
    const json &schema = tools[0]["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["properties"]["operation"]["type"], "string");
    EXPECT_EQ(schema["properties"]["arguments"]["type"], "object");
    EXPECT_EQ(schema["required"], json::array({"operation"}));
    // The description lists every operation, so a client can find them.
    std::string about = tools[0]["description"];
    for (const char *const *op = READ_OPERATIONS; *op; op++) EXPECT_NE(about.find(*op), std::string::npos) << *op;
    for (const char *const *op = STANDIN_ACTING_OPERATIONS; *op; op++)
        EXPECT_NE(about.find(*op), std::string::npos) << *op;
}

TEST(StandinMcp, EveryReadOperationAnswersAndChangesNothing) {
    // The relay sends exactly these again after a reconnection, in this order.
    const std::vector<std::string> relay_reads = {
        "host_status",     "list_services", "organizations",      "agent_copies", "service_status", "link",
        "this_machine",    "sessions",      "session_transcript", "consoles",     "bugs",           "agent_health",
        "service_context", "activity",      "connections",        "audit",        "load",           "spend",
        "access"};
    std::vector<std::string> ours;
    for (const char *const *op = READ_OPERATIONS; *op; op++) ours.push_back(*op);
    EXPECT_EQ(ours, relay_reads);

    app_state st = state_default();
    json before = state_to_json(st);
    for (const std::string &op : relay_reads) {
        int changed = 1;
        json r = tool_result(st, op, {{"service", "web"}, {"session", "session-1"}}, &changed);
        EXPECT_EQ(r["isError"], false) << op << ": " << r;
        EXPECT_FALSE(r["structuredContent"].empty()) << op;
        EXPECT_EQ(changed, 0) << op;
        EXPECT_FALSE(is_acting_operation(op)) << op;
    }
    EXPECT_EQ(state_to_json(st), before);
}

TEST(StandinMcp, ActingOperationsChangeWhatTheReadsSee) {
    app_state st = state_default();
    int changed = 0;

    json r = tool_result(st, "stop_service", {{"service", "web"}}, &changed);
    EXPECT_EQ(r["isError"], false) << r;
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(tool_result(st, "service_status", {{"service", "web"}})["structuredContent"]["status"], "stopped");

    tool_result(st, "start_service", {{"service", "mailer"}}, &changed);
    EXPECT_EQ(changed, 1);
    json listed = tool_result(st, "list_services")["structuredContent"]["services"];
    EXPECT_EQ(listed[2]["name"], "mailer");
    EXPECT_EQ(listed[2]["status"], "running");

    tool_result(st, "restart_service", {{"service", "worker"}}, &changed);
    EXPECT_EQ(tool_result(st, "service_status", {{"service", "worker"}})["structuredContent"]["restarts"], 1);

    json opened = tool_result(st, "open_console", {{"service", "worker"}}, &changed)["structuredContent"];
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(opened["id"], "console-2");
    tool_result(st, "close_console", {{"console", "console-1"}}, &changed);
    EXPECT_EQ(tool_result(st, "consoles")["structuredContent"]["consoles"],
              json::parse(R"([{"id":"console-2","service":"worker"}])"));

    tool_result(st, "send_message", {{"session", "session-2"}, {"text", "ship it \u00e9"}}, &changed);
    EXPECT_EQ(changed, 1);
    json transcript =
        tool_result(st, "session_transcript", {{"session", "session-2"}})["structuredContent"]["transcript"];
    EXPECT_EQ(transcript.back()["text"], "ship it \u00e9");

    // Every act is counted and audited, in order.
    json audit = tool_result(st, "audit")["structuredContent"];
    EXPECT_EQ(audit["acts"], 6);
    std::vector<std::string> ops;
    for (const json &a : audit["audit"]) ops.push_back(a["operation"]);
    EXPECT_EQ(ops, (std::vector<std::string>{"stop_service", "start_service", "restart_service", "open_console",
                                             "close_console", "send_message"}));
    EXPECT_EQ(tool_result(st, "host_status")["structuredContent"]["services_running"], 2);
}

TEST(StandinMcp, BadToolCallsAreToolErrorsThatChangeNothing) {
    struct {
        std::string line;
        const char *code;
    } cases[] = {
        {execute_line(1, "launch_rockets"), "unknown_operation"},
        {execute_line(1, "HOST_STATUS"), "unknown_operation"},
        {execute_line(1, ""), "unknown_operation"},
        {execute_line(1, "service_status"), "bad_arguments"},
        {execute_line(1, "service_status", {{"service", 5}}), "bad_arguments"},
        {execute_line(1, "service_status", {{"service", "nope"}}), "not_found"},
        {execute_line(1, "session_transcript", {{"session", "nope"}}), "not_found"},
        {execute_line(1, "start_service"), "bad_arguments"},
        {execute_line(1, "stop_service", {{"service", "nope"}}), "not_found"},
        {execute_line(1, "close_console", {{"console", "console-9"}}), "not_found"},
        {execute_line(1, "send_message", {{"session", "session-1"}}), "bad_arguments"},
        {execute_line(1, "stop_service", json::array({"web"})), "bad_arguments"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute"}})", "bad_arguments"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":"host_status"}})",
         "bad_arguments"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"operation":5}}})",
         "bad_arguments"},
    };
    for (const auto &c : cases) {
        app_state st = state_default();
        json before = state_to_json(st);
        int changed = 0;
        json a = ask(st, c.line, &changed);
        const json &r = a["result"];
        EXPECT_EQ(r["isError"], true) << c.line;
        EXPECT_EQ(r["structuredContent"]["code"], c.code) << c.line;
        EXPECT_EQ(r["content"][0]["type"], "text");
        EXPECT_EQ(changed, 0) << c.line;
        EXPECT_EQ(state_to_json(st), before) << c.line;
    }
}

TEST(StandinMcp, SlowNameIsTheOperationOfExecuteElseTheMethod) {
    EXPECT_EQ(slow_name(mcp_read(execute_line(1, "stop_service"))), "stop_service");
    EXPECT_EQ(slow_name(mcp_read(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")), "initialize");
    EXPECT_EQ(
        slow_name(mcp_read(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other","arguments":{"operation":"load"}}})")),
        "tools/call");
}

TEST(StandinMcp, RawMemberFindsTheTextOfATopLevelMember) {
    struct {
        const char *text, *name, *raw;
    } cases[] = {
        {R"({"id":-0})", "id", "-0"},
        {R"( { "a" : {"id":1} , "id" : "x" } )", "id", R"("x")"},
        {R"({"a":[1,{"id":2}],"id":[3, 4]})", "id", "[3, 4]"},
        {R"({"s":"\"id\":9","id":10})", "id", "10"},
        {R"({"i\u0064":11})", "id", "11"},
        {R"({"idx":1})", "id", ""},
        {R"({})", "id", ""},
        {R"([1])", "id", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(raw_member(c.text, c.name), c.raw) << c.text;
}

// The raw text is found with the relay's scanner, which reads 64 levels of
// nesting; past a deeper member the answer still carries the id, as parsed.
TEST(StandinMcp, AnIdPastAMemberTooDeepToScanIsWrittenAsParsed) {
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    const std::string line = R"({"jsonrpc":"2.0","params":)" + deep + R"(,"id":-0,"method":"ping"})";
    EXPECT_EQ(raw_member(line, "id"), "");
    app_state st = state_default();
    int changed = 0;
    EXPECT_EQ(mcp_handle(st, line, &changed), R"({"jsonrpc":"2.0","id":0,"result":{}})");
    const std::string shallow =
        R"({"jsonrpc":"2.0","params":)" + std::string(60, '[') + std::string(60, ']') + R"(,"id":-0,"method":"ping"})";
    EXPECT_EQ(mcp_handle(st, shallow, &changed), R"({"jsonrpc":"2.0","id":-0,"result":{}})");
}

TEST(StandinState, SurvivesAFileRoundTrip) {
    char dir[] = "/tmp/standin-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/state.json";

    app_state st = state_default(), loaded;
    std::string why;
    EXPECT_EQ(state_load(path, &loaded, &why), 0) << "no file yet";
    run_operation(st, "stop_service", {{"service", "web"}});
    run_operation(st, "open_console", {{"service", "mailer"}});
    run_operation(st, "send_message", {{"session", "session-1"}, {"text", "line\nbreak \"quoted\""}});
    ASSERT_EQ(state_save(path, st, &why), 1) << why;
    ASSERT_EQ(state_load(path, &loaded, &why), 1) << why;
    EXPECT_EQ(state_to_json(loaded), state_to_json(st));

    // A file that is not a state is refused with a reason, not half used.
    for (
        const char *bad :
        {"garbage", "{}",
         R"({"services":[{"name":"web","status":"dancing","port":1,"starts":0,"stops":0,"restarts":0}],"consoles":[],"next_console":1,"sessions":[],"audit":[],"acts":0})"}) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(bad, f);
        fclose(f);
        why.clear();
        app_state kept = state_default();
        EXPECT_EQ(state_load(path, &kept, &why), -1) << bad;
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(state_to_json(kept), state_to_json(state_default()));
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST(StandinState, HistoryStaysBoundedOverManyActs) {
    app_state st = state_default();
    for (int i = 0; i < 500; i++) {
        op_result r = run_operation(st, "send_message", {{"session", "session-1"}, {"text", std::to_string(i)}});
        ASSERT_TRUE(r.acted);
    }
    EXPECT_EQ(st.acts, 500);
    EXPECT_EQ(st.audit.size(), AUDIT_KEEP);
    EXPECT_EQ(st.audit.back().seq, 500);
    EXPECT_EQ(st.sessions[0].transcript.size(), TRANSCRIPT_KEEP);
    EXPECT_EQ(st.sessions[0].transcript.back().text, "499");
}
