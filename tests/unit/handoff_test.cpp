/*
 * Sets relay variables in the process's own environment, calls take_session_back() and looks at
 * both results: the relay globals (init_line, initialized_seen, list_changed, resumed) and what is
 * left in the environment. A session is taken whole or not at all, and the variables checked here
 * are gone afterwards either way. Globals and environment belong to the whole process, so the
 * fixture clears them between tests, and tests that loop over sessions reset the relay state again
 * for each row. Two plain tests cover the text checks underneath, which get their text as an
 * argument instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "handoff.h"
#include "handoff_env.h"
#include "json_scan.h"
#include "relay_state.h"
#include "schemas.h"

namespace {

struct Handback : testing::Test {
    void SetUp() override { reset_relay_state(); }
    void TearDown() override {
        unsetenv("QUILLMONT_RELAY_SESSION_INIT");
        unsetenv("QUILLMONT_RELAY_SESSION_INITIALIZED");
        unsetenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED");
        unsetenv("QUILLMONT_RELAY_SESSION_PID");
        unsetenv("QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS");
        reset_relay_state();
    }
    // As quillmont-mcp passes it: the process that the exec kept.
    static void own_pid() { setenv("QUILLMONT_RELAY_SESSION_PID", std::to_string(getpid()).c_str(), 1); }
};

// The check is narrower than JSON itself: spaces may surround the object but a tab may not, and a
// DEL byte is refused although JSON allows it in a string. The accepted row with \n holds the
// two-character escape, not a newline byte.
TEST(SessionInit, OnlyOneObjectIsASession) {
    struct {
        const char *text;
        int valid;
    } cases[] = {
        {"{}", 1},
        {R"( {"protocolVersion":"2025-06-18","capabilities":{}} )", 1},
        {"", 0},
        {"[]", 0},
        {"null", 0},
        {R"({"a":1} {"b":2})", 0},
        {R"({"a":1)", 0},
        {R"({"a":1}x)", 0},
        {R"("{}")", 0},
        // Only strict JSON, and no control byte anywhere: the text goes to
        // the app inside one line.
        {"{\"a\":\n1}", 0},
        {"{\"a\":1}\n", 0},
        {"\t{}", 0},
        {"{\"a\":\"\x01\"}", 0},
        {"{\"a\":\"\x7f\"}", 0},
        {R"({"a":tru})", 0},
        {R"({"a":0x1F})", 0},
        {R"({"a":01})", 0},
        {R"({"a":"\ud800"})", 0},
        {"{\"a\":\"\xff\"}", 0},
        {R"({"a":"\u00e9\n"})", 1},
        {"{\"a\":\"\xc3\xa9\"}", 1},
    };
    for (const auto &c : cases) EXPECT_EQ(valid_session_init(c.text), c.valid) << c.text;
}

TEST(ListChanged, TextsRoundTripAndOddOnesAreRefused) {
    struct {
        const char *text;
        int valid;
        unsigned flags;
    } cases[] = {
        {"", 1, 0},
        {"tools", 1, LIST_TOOLS},
        {"prompts,resources", 1, LIST_PROMPTS | LIST_RESOURCES},
        {"tools,prompts,resources", 1, LIST_TOOLS | LIST_PROMPTS | LIST_RESOURCES},
        {"resources,tools", 0, 0},
        {"tools,tools", 0, 0},
        {"tools,", 0, 0},
        {",tools", 0, 0},
        {"tool", 0, 0},
        {"toolsx", 0, 0},
        {"tools ,prompts", 0, 0},
    };
    for (const auto &c : cases) {
        // Zero is the valid result for the empty text, so a refusal needs a value of its own, -1.
        EXPECT_EQ(parse_list_changed(c.text), c.valid ? int(c.flags) : -1) << c.text;
        if (!c.valid) continue;
        // The names have one fixed order, so a set of flags has exactly one text: prompts with
        // resources must come back as "prompts,resources", the same text that was parsed.
        EXPECT_STREQ(list_changed_text(c.flags), c.text);
    }
}

TEST_F(Handback, AValidSessionBecomesTheRelaysOwnAndLeavesTheEnvironment) {
    own_pid();
    // A name with the shared prefix that the fixture does not list. The cleanup has to remove it
    // too, as the last check of this test shows.
    setenv("QUILLMONT_RELAY_SESSION_OF_A_LATER_VERSION", "x", 1);
    setenv("QUILLMONT_RELAY_SESSION_INIT", R"({"protocolVersion":"2025-06-18"})", 1);
    setenv("QUILLMONT_RELAY_SESSION_INITIALIZED", "1", 1);
    setenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED", "tools,resources", 1);
    ASSERT_EQ(take_session_back(), 1);
    // This must stop the test on null, because strlen below reads init_line.
    ASSERT_NE(init_line, nullptr);
    const char *params, *params_end;
    // init_line is a whole initialize line, not the bare text from the environment, so the text is
    // looked up as its params value.
    ASSERT_TRUE(member(init_line, init_line + strlen(init_line), "params", &params, &params_end));
    EXPECT_EQ(std::string(params, params_end), R"({"protocolVersion":"2025-06-18"})");
    EXPECT_EQ(initialized_seen, 1);
    EXPECT_EQ(list_changed, unsigned(LIST_TOOLS | LIST_RESOURCES));
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_INIT"), nullptr);
    EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_INITIALIZED"), nullptr);
    EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED"), nullptr);
    EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_PID"), nullptr);
    EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_OF_A_LATER_VERSION"), nullptr);
}

// Variables that a host's environment carries name no process, or another.
TEST_F(Handback, ASessionOfAnotherProcessIsNone) {
    const std::string own = std::to_string(getpid());
    // The padded forms name the right number but not in the exact text of to_string. With pid
    // 4321, a number parser could read " 4321", "+4321" and "04321" as 4321, and "43210" merely
    // begins with it; all are refused.
    for (const std::string &pid : {std::string("(unset)"), std::string(""), std::string("1"), std::to_string(getppid()),
                                   " " + own, own + " ", "+" + own, "0" + own, own + "0"}) {
        SCOPED_TRACE(pid);
        reset_relay_state();
        setenv("QUILLMONT_RELAY_SESSION_INIT", "{}", 1);
        setenv("QUILLMONT_RELAY_SESSION_INITIALIZED", "1", 1);
        if (pid != "(unset)") setenv("QUILLMONT_RELAY_SESSION_PID", pid.c_str(), 1);
        EXPECT_EQ(take_session_back(), 0);
        EXPECT_EQ(init_line, nullptr);
        EXPECT_EQ(resumed, 0);
        // A refused session is cleared from the environment just as an accepted one is.
        for (const char *name :
             {"QUILLMONT_RELAY_SESSION_INIT", "QUILLMONT_RELAY_SESSION_INITIALIZED", "QUILLMONT_RELAY_SESSION_PID"})
            EXPECT_EQ(getenv(name), nullptr) << name;
    }
    // The plain decimal text is the form that passes, which shows that the rows above fail by
    // their pid. Null is what getenv gives for an unset variable.
    EXPECT_EQ(session_is_ours(own.c_str()), 1);
    EXPECT_EQ(session_is_ours(nullptr), 0);
}

TEST_F(Handback, AnInvalidPartMeansNoSession) {
    // Each row spoils one part and leaves the other two valid, so a single bad part is enough to
    // refuse the session. An empty initialized value counts as bad, just like an unset one.
    struct {
        const char *init, *initialized, *lists;
    } cases[] = {
        {nullptr, "1", "tools"}, {"{}", nullptr, "tools"}, {"[1]", "1", "tools"},
        {"{}", "yes", "tools"},  {"{}", "", "tools"},      {"{}", "1", "everything"},
    };
    for (const auto &c : cases) {
        reset_relay_state();
        own_pid();
        if (c.init) setenv("QUILLMONT_RELAY_SESSION_INIT", c.init, 1);
        if (c.initialized) setenv("QUILLMONT_RELAY_SESSION_INITIALIZED", c.initialized, 1);
        if (c.lists) setenv("QUILLMONT_RELAY_SESSION_LIST_CHANGED", c.lists, 1);
        EXPECT_EQ(take_session_back(), 0) << (c.init ? c.init : "(none)");
        EXPECT_EQ(init_line, nullptr);
        EXPECT_EQ(resumed, 0);
        EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_INIT"), nullptr);
    }
}

// The tools with an output schema come back with the session, and only in
// the form the relay hands over; any other text makes the session invalid.
TEST_F(Handback, TheToolsWithAnOutputSchemaComeBackWithTheSession) {
    struct {
        const char *text;
        int valid;
    } cases[] = {{R"(["status","x\u0041"])", 1}, {"[]", 1}, {R"([ "status"])", 0}, {R"(["a",])", 0}, {"status", 0}};
    for (const auto &c : cases) {
        reset_relay_state();
        own_pid();
        setenv("QUILLMONT_RELAY_SESSION_INIT", "{}", 1);
        setenv("QUILLMONT_RELAY_SESSION_INITIALIZED", "1", 1);
        setenv("QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS", c.text, 1);
        EXPECT_EQ(take_session_back(), c.valid) << c.text;
        EXPECT_EQ(getenv("QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS"), nullptr);
        const char status[] = R"("status")";
        // The range includes the quotes, hence 8 bytes for a six-letter name. The second character
        // tells the two valid rows apart: a quote in the list that names "status", a bracket in
        // "[]". Invalid rows declare nothing, even the one that names "status" after a space.
        EXPECT_EQ(schemas_declared(status, status + 8), c.valid && c.text[1] == '"') << c.text;
    }
}

TEST_F(Handback, WithoutListsTheSessionStandsAndNoListIsOwed) {
    own_pid();
    setenv("QUILLMONT_RELAY_SESSION_INIT", "{}", 1);
    // "0" is a valid value meaning not yet seen, unlike "yes" or an unset variable, which refuse
    // the session. Only the lists may be left out.
    setenv("QUILLMONT_RELAY_SESSION_INITIALIZED", "0", 1);
    ASSERT_EQ(take_session_back(), 1);
    EXPECT_EQ(initialized_seen, 0);
    EXPECT_EQ(list_changed, 0u);
}

}  // namespace
