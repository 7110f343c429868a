#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pending.h"
#include "relay_state.h"
#include "replies.h"
#include "schemas.h"

namespace {

struct Schemas : testing::Test {
    void SetUp() override { reset_relay_state(); }
    void TearDown() override { reset_relay_state(); }
    static void learn(const std::string &tools, int first_page = 1) {
        std::string line = R"({"jsonrpc":"2.0","id":4,"result":{"tools":)" + tools + "}}";
        schemas_learn(line.data(), line.size(), first_page);
    }
    static void learn_line(const std::string &line) { schemas_learn(line.data(), line.size(), 1); }
    static std::string text() { return schemas_text() ? schemas_text() : "(none)"; }
    static int declared(const std::string &name) { return schemas_declared(name.data(), name.data() + name.size()); }
};

// Which tools of one page count, and the names as they are kept.
TEST_F(Schemas, ToolsWithAnOutputSchemaAreKeptByTheirNameText) {
    struct row {
        const char *name;
        std::string tools;
        std::string kept;
    };
    const std::vector<row> rows = {
        {"schema", R"([{"name":"a","outputSchema":{"type":"object"}}])", R"(["a"])"},
        {"no schema", R"([{"name":"a","inputSchema":{}}])", "(none)"},
        {"null schema", R"([{"name":"a","outputSchema":null}])", "(none)"},
        {"schema before name, spaces", R"( [ { "outputSchema" : {} , "name" : "b" } , {"name":"c"} ] )", R"(["b"])"},
        {"escaped name kept as written", R"([{"name":"x\u0041","outputSchema":{}}])", R"(["x\u0041"])"},
        {"name that is no string", R"([{"name":7,"outputSchema":{}}])", "(none)"},
        {"name not strict JSON", "[{\"name\":\"a\tb\",\"outputSchema\":{}}]", "(none)"},
        {"twice", R"([{"name":"a","outputSchema":{}},{"name":"a","outputSchema":{}}])", R"(["a"])"},
        {"elements that are no tool", R"([1,"a",[],{"name":"d","outputSchema":{}}])", R"(["d"])"},
    };
    for (const row &r : rows) {
        reset_relay_state();
        learn(r.tools);
        EXPECT_EQ(text(), r.kept) << r.name;
        if (schemas_text()) {
            EXPECT_EQ(output_schemas_valid(schemas_text()), 1) << r.name;
        }
    }
}

TEST_F(Schemas, AFirstPageReplacesLaterPagesAddAndOtherAnswersChangeNothing) {
    learn(R"([{"name":"a","outputSchema":{}},{"name":"b","outputSchema":{}}])");
    learn(R"([{"name":"c","outputSchema":{}},{"name":"a","outputSchema":{}}])", 0);
    EXPECT_EQ(text(), R"(["a","b","c"])");
    for (const char *other : {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"no"}})",
                              R"({"jsonrpc":"2.0","id":4,"result":{"tools":{}}})", R"({"id":4,"result":{}})"})
        learn_line(other);
    EXPECT_EQ(text(), R"(["a","b","c"])");
    learn(R"([{"name":"d","outputSchema":{}}])");
    EXPECT_EQ(text(), R"(["d"])");
    EXPECT_EQ(declared(R"("d")"), 1);
    EXPECT_EQ(declared(R"("a")"), 0);
    learn("[]");
    EXPECT_EQ(text(), "(none)");
    EXPECT_EQ(declared(R"("d")"), 0);
}

TEST_F(Schemas, TheNamesStayWithinTheLimit) {
    std::string tools = "[";
    for (int i = 0; i < 2000; i++)
        tools += std::string(i ? "," : "") + R"({"name":"tool_)" + std::to_string(i) + R"(","outputSchema":{}})";
    learn(tools + "]");
    std::string kept = text();
    EXPECT_LE(kept.size(), OUTPUT_SCHEMAS_LIMIT);
    EXPECT_GT(kept.size(), OUTPUT_SCHEMAS_LIMIT - 16);
    EXPECT_EQ(output_schemas_valid(kept.c_str()), 1);
    EXPECT_EQ(declared(R"("tool_0")"), 1);
    EXPECT_EQ(declared(R"("tool_1999")"), 0);
}

TEST_F(Schemas, OnlyTheFormTheRelayWritesIsTakenBack) {
    const std::string at_limit = "[\"" + std::string(OUTPUT_SCHEMAS_LIMIT - 4, 'a') + "\"]";
    for (const std::string &good :
         {std::string("[]"), std::string(R"(["a"])"), std::string(R"(["a","b\"c","\u00e9"])"), at_limit})
        EXPECT_EQ(output_schemas_valid(good.c_str()), 1) << good;
    for (const std::string &bad :
         {std::string(""), std::string("["), std::string(R"(["a",])"), std::string(R"([ "a"])"),
          std::string(R"(["a"] )"), std::string(R"([1])"), std::string(R"(["a""b"])"), std::string("[\"a\tb\"]"),
          std::string(R"(["\x"])"), std::string(R"({"a":1})"),
          "[\"" + std::string(OUTPUT_SCHEMAS_LIMIT - 3, 'a') + "\"]"})
        EXPECT_EQ(output_schemas_valid(bad.c_str()), 0) << bad;
    schemas_take(R"(["a","b"])");
    EXPECT_EQ(declared(R"("b")"), 1);
    EXPECT_EQ(text(), R"(["a","b"])");
}

// The shape of a refusal: only a tools/call of a tool with an output schema
// loses its structuredContent.
TEST_F(Schemas, RefusalShapes) {
    learn(R"([{"name":"status","outputSchema":{}}])");
    auto shape_of = [](const std::string &line, int call) {
        static const char id[] = "1";
        pending_add(id, id + 1, line.data(), line.size(), 1, call, "");
        int shape = refusal_shape_of(pending[npending - 1]);
        pending_remove(npending - 1);
        return shape;
    };
    const std::string status = R"({"id":1,"method":"tools/call","params":{"name":"status"}})";
    const std::string execute = R"({"id":1,"method":"tools/call","params":{"name":"execute"}})";
    EXPECT_EQ(shape_of(status, 1), REFUSAL_TOOL_ERROR_META);
    EXPECT_EQ(shape_of(execute, 1), REFUSAL_TOOL_ERROR);
    EXPECT_EQ(shape_of(R"({"id":1,"method":"tools/call"})", 1), REFUSAL_TOOL_ERROR);
    EXPECT_EQ(shape_of(R"({"id":1,"method":"tools\/call","params":{"name":"status"}})", 0), REFUSAL_ERROR);
    const char name[] = R"("status")";
    EXPECT_EQ(refusal_shape(1, name, name + strlen(name)), REFUSAL_TOOL_ERROR_META);
    EXPECT_EQ(refusal_shape(0, name, name + strlen(name)), REFUSAL_ERROR);
    EXPECT_EQ(refusal_shape(1, nullptr, nullptr), REFUSAL_TOOL_ERROR);
}

}  // namespace
