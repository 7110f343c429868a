// The fallback server's request handling, without a process: a line in, the
// answer line out.
#include <gtest/gtest.h>

#include <cctype>

#include "fallback.h"

namespace {

// A test name out of a case's rule: its letters and digits, the rest as underscores.
std::string name_of(const std::string &rule) {
    // Rules of one suite must differ in more than punctuation, since gtest refuses two equal
    // names.
    std::string name;
    for (char ch : rule) name += isalnum((unsigned char)ch) ? ch : '_';
    return name;
}

template <typename Case> std::string rule_name(const testing::TestParamInfo<Case> &info) {
    return name_of(info.param.rule);
}

// The end of an answer from "result" on, with the closing brace of the whole message, so a case
// puts just the jsonrpc and id members in front. The detail stands in it twice, as JSON text
// inside a string and as an object. UNAVAILABLE is pasted in unescaped, so the bytes match as long
// as it holds no quote or backslash.
const std::string TOOL_ERROR =
    R"("result":{"content":[{"type":"text","text":"{\"code\":\"unavailable\",\"message\":\")" +
    std::string(UNAVAILABLE) + R"(\"}"}],"isError":true,"structuredContent":{"code":"unavailable","message":")" +
    UNAVAILABLE + R"("}}})";

// id is pasted in as raw JSON: 3 makes a number, while a string id has to bring its own quotes, as
// "c-1" does below. tool goes between quotes that are already there.
std::string call(const std::string &id, const std::string &tool = "execute") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":{"operation":"host_status"}}})";
}

// Exact answers: the bytes the client gets for one line.
struct exact_case {
    const char *rule;
    std::string line;
    // Holds nothing when the line must get no answer at all, which is not the same as an empty
    // answer.
    std::optional<std::string> answer;
};

class FallbackAnswerExact : public testing::TestWithParam<exact_case> {};

TEST_P(FallbackAnswerExact, AnswersWithTheseBytes) {
    session s;
    EXPECT_EQ(answer_line(s, GetParam().line), GetParam().answer) << GetParam().rule;
}

// The extreme ids are 2^64 - 1 and -2^63, and they must come back digit for digit, so an id can't
// go through a double. A message with a result and no method is a response and gets silence; with
// neither it is an invalid request, as the code cases below show for id 9.
INSTANTIATE_TEST_SUITE_P(
    Lines, FallbackAnswerExact,
    testing::Values(
        exact_case{"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        exact_case{"string id kept with its text", R"({"jsonrpc":"2.0","id":"a \"b\"","method":"ping"})",
                   R"({"jsonrpc":"2.0","id":"a \"b\"","result":{}})"},
        exact_case{"largest unsigned id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
                   R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
        exact_case{"smallest signed id", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
                   R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
        exact_case{"carriage return before the newline", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r",
                   R"({"jsonrpc":"2.0","id":2,"result":{}})"},
        exact_case{"execute gets the relay's tool-error shape", call("3"), R"({"jsonrpc":"2.0","id":3,)" + TOOL_ERROR},
        exact_case{"execute with a string id", call(R"("c-1")"), R"({"jsonrpc":"2.0","id":"c-1",)" + TOOL_ERROR},
        exact_case{"unparsable", "{\"id\":1,",
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        exact_case{"blank", "", std::nullopt}, exact_case{"white space only", " \t\r", std::nullopt},
        exact_case{"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        exact_case{"cancellation", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                   std::nullopt},
        exact_case{"a response to nothing we asked", R"({"jsonrpc":"2.0","id":4,"result":{}})", std::nullopt}),
    rule_name<exact_case>);

// Answers checked by id and code: which requests are refused, and how.
struct code_case {
    const char *rule;
    std::string line;
    std::string id;  // the id as the answer carries it
    int code;        // 0 for a result, else the error code
};

class FallbackAnswerCode : public testing::TestWithParam<code_case> {};

TEST_P(FallbackAnswerCode, AnswersWithThisIdAndCode) {
    session s;
    std::optional<std::string> got = answer_line(s, GetParam().line);
    ASSERT_TRUE(got) << GetParam().rule;
    json answer = json::parse(*got);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    // dump() writes the id as JSON text, quotes included, so the number 5 and the string "5" can't
    // pass for each other.
    EXPECT_EQ(answer["id"].dump(), GetParam().id) << GetParam().rule;
    if (GetParam().code == 0) {
        EXPECT_TRUE(answer.contains("result")) << GetParam().rule;
        // contains is asked without indexing "error" first, since operator[] on a json that isn't
        // const adds a missing key as null.
        EXPECT_FALSE(answer.contains("error"));
    } else {
        EXPECT_EQ(answer["error"]["code"], GetParam().code) << GetParam().rule;
        EXPECT_TRUE(answer["error"]["message"].is_string());
        EXPECT_FALSE(answer.contains("result"));
    }
}

// The code tells how far a line got: -32700 when it doesn't parse, -32600 when it is no proper
// request, -32601 for an unknown method, -32602 for a bad tool name or missing params. A string or
// number id is echoed even in a refusal; another kind, or none, gives null. 1e400 overflows in the
// parser, so that line is a parse error and its id is lost. A failed tool call is still a result,
// hence code 0 for the last row.
INSTANTIATE_TEST_SUITE_P(
    Lines, FallbackAnswerCode,
    testing::Values(
        code_case{"unknown method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", "5", -32601},
        code_case{"unknown tool", call("6", "other"), "6", -32602},
        code_case{"tools/call without params", R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", "7", -32602},
        code_case{"tools/call with a name that is no string",
                  R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":1}})", "8", -32602},
        code_case{"array", "[1,2]", "null", -32600},
        code_case{"batch of requests", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "null", -32600},
        code_case{"string", R"("ping")", "null", -32600}, code_case{"number", "42", "null", -32600},
        code_case{"null", "null", "null", -32600},
        code_case{"no method, usable id", R"({"jsonrpc":"2.0","id":9})", "9", -32600},
        code_case{"no method, no id", R"({"jsonrpc":"2.0"})", "null", -32600},
        code_case{"method not a string", R"({"jsonrpc":"2.0","id":"m","method":7})", R"("m")", -32600},
        code_case{"object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", "null", -32600},
        code_case{"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null", -32600},
        code_case{"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "null", -32600},
        code_case{"fractional id echoed", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "1.5", 0},
        code_case{"number beyond range", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", "null", -32700},
        // bytes that are not UTF-8 are read as U+FFFD, even in an id
        code_case{"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", "\"\xEF\xBF\xBD\"", 0},
        code_case{"tools/call before any initialize", call("10"), "10", 0}),
    rule_name<code_case>);

struct version_case {
    const char *rule;
    json params;  // of the initialize
    std::string version;
};

class FallbackInitialize : public testing::TestWithParam<version_case> {};

// The choice is checked by pick_version alone and then through a whole initialize, which must also
// store the version in the session, because the tool list depends on it.
TEST_P(FallbackInitialize, AnswersTheVersionAskedForWhenSpoken) {
    const version_case &c = GetParam();
    EXPECT_EQ(pick_version(c.params), c.version);

    session s;
    // In the "no params" case c.params is a null json, so this request carries "params":null; the
    // member isn't left out.
    json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", c.params}};
    std::optional<std::string> got = answer_message(s, request);
    ASSERT_TRUE(got);
    json result = json::parse(*got)["result"];
    EXPECT_EQ(result["protocolVersion"], c.version);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(result["serverInfo"]["name"], "quillmont-mcp");
    EXPECT_TRUE(result["serverInfo"]["version"].is_string());
    EXPECT_TRUE(result["capabilities"]["tools"].is_object());
    EXPECT_NE(result["instructions"].get<std::string>().find("Quillmont is not running"), std::string::npos);
}

// A version that is one of the four spoken comes back as asked. Otherwise, whether it is older,
// newer, of the wrong type or missing, the answer is 2025-11-25, the newest of the four. Params
// that are an array or null end there too.
INSTANTIATE_TEST_SUITE_P(
    Versions, FallbackInitialize,
    testing::Values(version_case{"v2024_11_05", {{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
                    version_case{"v2025_03_26", {{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                    version_case{"v2025_06_18", {{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
                    version_case{"v2025_11_25", {{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
                    version_case{"older unsupported", {{"protocolVersion", "2024-10-07"}}, "2025-11-25"},
                    version_case{"newer unknown", {{"protocolVersion", "2099-01-01"}}, "2025-11-25"},
                    version_case{"version not a string", {{"protocolVersion", 20241105}}, "2025-11-25"},
                    version_case{"no version", json::object(), "2025-11-25"},
                    version_case{"no params", json(), "2025-11-25"},
                    version_case{"params not an object", json::array({"2024-11-05"}), "2025-11-25"}),
    rule_name<version_case>);

TEST(FallbackTools, ListsExecuteWithItsOperations) {
    session s;
    json got = json::parse(*answer_line(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    ASSERT_EQ(got["result"]["tools"].size(), 1u);
    json tool = got["result"]["tools"][0];
    EXPECT_EQ(tool["name"], "execute");
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    // arguments is not in the required list, so a client may send the operation alone.
    EXPECT_EQ(tool["inputSchema"]["required"], json::array({"operation"}));
    EXPECT_EQ(tool["inputSchema"]["properties"]["operation"]["type"], "string");
    EXPECT_EQ(tool["inputSchema"]["properties"]["arguments"]["type"], "object");
    std::string about = tool["description"];
    // A null pointer ends READ_OPERATIONS and stops the loop. An operation added there must be
    // named in the description too, or this fails.
    for (int i = 0; READ_OPERATIONS[i]; i++)
        EXPECT_NE(about.find(READ_OPERATIONS[i]), std::string::npos) << READ_OPERATIONS[i];
    EXPECT_NE(about.find("acts on the app"), std::string::npos);
}

// Titles came with 2025-06-18: the tool list follows the session's version.
TEST(FallbackTools, ShowsATitleOnlyToClientsThatKnowThem) {
    for (auto [version, titled] : {std::pair{"2024-11-05", false}, std::pair{"2025-03-26", false},
                                   std::pair{"2025-06-18", true}, std::pair{"2025-11-25", true}}) {
        // A new session for each version, since the initialize below sets the version that the
        // tool list is made from.
        session s;
        answer_line(s, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                           version + R"("}})");
        json tool =
            json::parse(*answer_line(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"))["result"]["tools"][0];
        EXPECT_EQ(tool.contains("title"), titled) << version;
    }
}

// A client that reads just the text gets the same detail as one that reads structuredContent. The
// text is parsed before comparing, so key order and spacing don't matter here; the exact bytes are
// pinned by TOOL_ERROR.
TEST(FallbackTools, CallTextIsTheStructuredDetail) {
    session s;
    json result = json::parse(*answer_line(s, call("1")))["result"];
    EXPECT_EQ(result["isError"], true);
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
    EXPECT_EQ(result["structuredContent"]["code"], "unavailable");
    EXPECT_NE(result["structuredContent"]["message"].get<std::string>().find("start Quillmont"), std::string::npos);
}

// The tools that the relay hands over as declaring an output schema: a call
// of such a tool gets its "unavailable" detail in _meta, since a client
// checks structuredContent against the schema even in an error.
TEST(FallbackTools, AToolWithAnOutputSchemaGetsItsErrorWithoutStructuredContent) {
    struct row {
        const char *rule;
        const char *handed;  // QUILLMONT_MCP_OUTPUT_SCHEMAS
        bool meta;
        size_t notes;
    };
    // The variable counts when it is in the relay's own form, an array of strings without added
    // spaces. [ "execute" ] is valid JSON but is refused with one note, and the call is then
    // answered as if nothing had been handed over. An empty list or an unset variable makes no
    // note.
    for (const row &r : std::vector<row>{{"execute named", R"(["status","execute"])", true, 0},
                                         {"execute not named", R"(["status"])", false, 0},
                                         {"unset", nullptr, false, 0},
                                         {"empty", "[]", false, 0},
                                         {"not the relay's form", R"([ "execute" ])", false, 1},
                                         {"not strings", "[1]", false, 1}}) {
        session s;
        // init is good and the unset lines and marks make no notes, so a note counted here comes
        // from the schemas.
        handover h = take_over(s, "{}", nullptr, nullptr, nullptr, r.handed);
        EXPECT_EQ(h.notes.size(), r.notes) << r.rule;
        json result = json::parse(*answer_line(s, call("1")))["result"];
        EXPECT_EQ(result["isError"], true) << r.rule;
        // When execute is named, structuredContent must be gone altogether; the same detail then
        // stands in _meta and, as before, in the text.
        EXPECT_EQ(result.contains("structuredContent"), !r.meta) << r.rule;
        json detail = r.meta ? result["_meta"]["quillmont/error"] : result["structuredContent"];
        EXPECT_EQ(detail["code"], "unavailable") << r.rule;
        EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), detail) << r.rule;
    }
}

// This server's own tool list has no output schema: once the client has it,
// the errors carry structuredContent again; a later page changes nothing.
TEST(FallbackTools, ItsOwnToolListForgetsTheOutputSchemas) {
    session s;
    take_over(s, "{}", nullptr, nullptr, nullptr, R"(["execute"])");
    // A string cursor asks for a later page, so the schemas stay. The null cursor below counts as
    // none: that is the first page, and sending it clears them.
    answer_line(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"2"}})");
    EXPECT_EQ(s.output_schemas, R"(["execute"])");
    answer_line(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":null}})");
    EXPECT_EQ(s.output_schemas, "");
    EXPECT_TRUE(json::parse(*answer_line(s, call("3")))["result"].contains("structuredContent"));
}

// Deep nesting is parsed and destroyed without recursion on the stack.
TEST(FallbackAnswerLimits, DeeplyNestedLineIsRefusedNotFatal) {
    session s;
    // A parser that called itself for each of the 200000 levels could run out of stack. This text
    // is valid JSON but an array, hence -32600.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    json answer = json::parse(*answer_line(s, deep));
    EXPECT_EQ(answer["error"]["code"], -32600);
    // Without the closing brackets the same depth ends in a parse error, so what was built so far
    // has to be freed on the failure path as well.
    answer = json::parse(*answer_line(s, std::string(200000, '[')));
    EXPECT_EQ(answer["error"]["code"], -32700);
}

// The hand-over: what take_over keeps, how many notes it makes, and the
// version the session goes on with.
struct takeover_case {
    const char *rule;
    const char *init;
    const char *lines;
    std::vector<json> ids;  // ids of the requests kept, in order
    size_t notes;
    std::string version;
};

class FallbackTakeOver : public testing::TestWithParam<takeover_case> {};

// A bad init costs one note and leaves the version at 2025-11-25, but the lines are still read.
// Within a good array a bad item costs one note, and the requests around it are kept in order.
TEST_P(FallbackTakeOver, KeepsEveryGoodItemAndNotesEachBadOne) {
    const takeover_case &c = GetParam();
    session s;
    handover h = take_over(s, c.init, c.lines);
    std::vector<json> ids;
    for (const json &r : h.requests) {
        EXPECT_TRUE(is_request(r));
        ids.push_back(r["id"]);
    }
    EXPECT_EQ(ids, c.ids) << c.rule;
    EXPECT_EQ(h.notes.size(), c.notes) << c.rule;
    // A note must stay on one line, whatever the item it tells of looks like.
    for (const std::string &n : h.notes) EXPECT_EQ(n.find('\n'), std::string::npos);
    EXPECT_EQ(s.version, c.version) << c.rule;
}

// The lines come as a JSON array of strings. Each string holds a whole message as text, so the
// quotes inside it are escaped. The ids 3 and "b" show that a number and a string both come
// through with their types.
const char *const TWO_CALLS =
    R"(["{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"host_status\"}}}","{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"consoles\"}}}"])";

// Of the eleven items in the mixed list, the requests with ids 1 and 2 are kept. The nine notes
// are for 42, null, ["x"], the cut-off object, "[1]", the empty string, the notification, the
// message without a method and the one with a null id. The notification is well formed, but it is
// no request and so counts as bad here.
INSTANTIATE_TEST_SUITE_P(
    Variables, FallbackTakeOver,
    testing::Values(
        takeover_case{"two calls", R"({"protocolVersion":"2025-06-18"})", TWO_CALLS, {3, "b"}, 0, "2025-06-18"},
        takeover_case{"no lines", R"({"protocolVersion":"2024-11-05"})", nullptr, {}, 0, "2024-11-05"},
        takeover_case{"empty list", "{}", "[]", {}, 0, "2025-11-25"},
        takeover_case{"init unset", nullptr, TWO_CALLS, {3, "b"}, 1, "2025-11-25"},
        takeover_case{"init not JSON", R"({"protocolVersion":)", TWO_CALLS, {3, "b"}, 1, "2025-11-25"},
        takeover_case{"init not an object", "[]", TWO_CALLS, {3, "b"}, 1, "2025-11-25"},
        takeover_case{"lines not JSON", "{}", "[\"", {}, 1, "2025-11-25"},
        takeover_case{"lines not an array", "{}", R"({"a":"b"})", {}, 1, "2025-11-25"},
        takeover_case{"bad items among good ones",
                      R"({"protocolVersion":"2025-03-26"})",
                      R"(["{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",)"
                      R"(42,null,["x"],"{\"id\":","[1]","",)"
                      R"("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",)"
                      R"("{\"jsonrpc\":\"2.0\",\"id\":9}",)"
                      R"("{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}",)"
                      R"("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}"])",
                      {1, 2},
                      9,
                      "2025-03-26"},
        takeover_case{"both bad", "nope", "nope", {}, 2, "2025-11-25"},
        // bytes that are not UTF-8 in a call's arguments cost nothing: the
        // relay passes them on as they came
        takeover_case{
            "not UTF-8 inside a call",
            "{\"x\":\"\xff\"}",
            "[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":4,\\\"method\\\":\\\"ping\\\",\\\"params\\\":{\\\"a\\\":"
            "\\\"\xc3\\\"}}\",\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":5,\\\"method\\\":\\\"ping\\\"}\"]",
            {4, 5},
            0,
            "2025-11-25"}),
    rule_name<takeover_case>);

TEST(FallbackUtf8, IllFormedBytesBecomeReplacementCharacters) {
    struct row {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // One replacement stands for one bad byte, not for a sequence: \xE2\x82 lacks its last byte
    // and gives two, the surrogate gives three. "a\xFF" is split from "b" because the hex escape
    // would otherwise take in the b.
    for (const row &c : std::vector<row>{
             {"plain ascii", "plain ascii"},
             {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
             {"a\xFF"
              "b",
              "a" + r + "b"},
             {"cut \xC3", "cut " + r},
             {"\xC0\xAF", r + r},                  // overlong
             {"\xED\xA0\x80", r + r + r},          // a surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
             {"\xE2\x82", r + r},
         })
        EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    // The same through a whole line: a bad byte in the params doesn't turn the request into a
    // parse error.
    session s;
    auto answer = answer_line(s, "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":{\"x\":\"\xFF\"}}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

}  // namespace
