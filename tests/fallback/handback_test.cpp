// The pure pieces of the hand-back, without a process: the marks the relay
// hands over, the session text, the app's files as signatures, and the
// relay's environment.
#include <gtest/gtest.h>

#include <cctype>

#include <sys/stat.h>
#include <unistd.h>

#include "fallback.h"
#include "handback.h"

namespace {

// An unset variable counts as 0, while an empty one is -1: the whole string has to match and
// nothing is trimmed, so "01" and "1\n" are bad as well.
TEST(HandBackMarks, FlagsAreOneOrZero) {
    EXPECT_EQ(parse_flag(nullptr), 0);
    EXPECT_EQ(parse_flag("0"), 0);
    EXPECT_EQ(parse_flag("1"), 1);
    for (const char *bad : {"", "2", "yes", "true", "01", " 1", "1 ", "1\n", "-1"})
        EXPECT_EQ(parse_flag(bad), -1) << '"' << bad << '"';
}

// An empty text gives 0 like an unset one, unlike in parse_flag. The names must come in the order
// tools, prompts, resources, with bare commas between them, so a mask has one spelling; -1 can't
// be mistaken for a mask.
TEST(HandBackMarks, ListsNameCapabilitiesOnceInTheirOrder) {
    struct row {
        const char *text;
        int bits;
    };
    for (const row &r : std::vector<row>{{nullptr, 0},
                                         {"", 0},
                                         {"tools", LIST_TOOLS},
                                         {"prompts", LIST_PROMPTS},
                                         {"resources", LIST_RESOURCES},
                                         {"tools,prompts", LIST_TOOLS | LIST_PROMPTS},
                                         {"tools,resources", LIST_TOOLS | LIST_RESOURCES},
                                         {"prompts,resources", LIST_PROMPTS | LIST_RESOURCES},
                                         {"tools,prompts,resources", LIST_TOOLS | LIST_PROMPTS | LIST_RESOURCES},
                                         {"prompts,tools", -1},
                                         {"resources,tools", -1},
                                         {"tools,tools", -1},
                                         {"tools,", -1},
                                         {",tools", -1},
                                         {",", -1},
                                         {"tools,,prompts", -1},
                                         {"Tools", -1},
                                         {"tools ", -1},
                                         {"tools, prompts", -1},
                                         {"tools;prompts", -1},
                                         {"logging", -1},
                                         {"tool", -1}})
        EXPECT_EQ(parse_list_changed(r.text), r.bits) << (r.text ? r.text : "(null)");
    // Three flags make the eight masks 0 to 7, and the text written for a mask must parse back to
    // the same bits. A fourth flag would need a higher bound here.
    for (unsigned bits = 0; bits < 8; bits++) {
        std::string text = list_changed_text(bits);
        EXPECT_EQ(parse_list_changed(text.c_str()), int(bits)) << text;
    }
    EXPECT_STREQ(list_changed_text(LIST_TOOLS | LIST_RESOURCES), "tools,resources");
}

// params_text has to cut the value out of the line's own text, so the client's spacing and member
// order survive. Keys count after unescaping, and a "params" inside another member is passed over.
// A missing params, or one that is no object, gives "{}".
TEST(HandBackText, ParamsAsTheClientWroteThem) {
    struct row {
        const char *rule;
        std::string request;
        std::string params;
    };
    // The last two rows sit on either side of the scanner's depth: after 64 nested arrays the
    // params come back as written, after 70 they are the parser's output, compact and with sorted
    // keys.
    for (const row &r : std::vector<row>{
             {"plain", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
              R"({"protocolVersion":"2025-06-18"})"},
             {"spacing and order kept", R"( { "params" : { "b":1,  "a" : [1, {"}":"]"}] } , "id":1 } )",
              R"({ "b":1,  "a" : [1, {"}":"]"}] })"},
             {"after members with quotes and brackets",
              R"({"id":"x\"}","method":"initialize","x":[{"params":1}],"params":{"q":"\\\""}})", R"({"q":"\\\""})"},
             {"an escaped key", R"({"id":1,"par\u0061ms":{"a":1}})", R"({"a":1})"},
             {"the last of two, as the parser takes it", R"({"params":{"a":1},"params":{"b":2}})", R"({"b":2})"},
             {"no params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "{}"},
             {"params not an object", R"({"id":1,"params":["2025-06-18"]})", "{}"},
             {"params null", R"({"id":1,"params":null})", "{}"},
             // The text is found with the relay's scanner, which reads 64 levels of nesting.
             {"after a member too deep to scan, as the parser writes it",
              R"({"x":)" + std::string(70, '[') + std::string(70, ']') + R"(,"params":{"b":1, "a":[2]}})",
              R"({"a":[2],"b":1})"},
             {"a member just deep enough to scan",
              R"({"x":)" + std::string(64, '[') + std::string(64, ']') + R"(,"params":{"b":1, "a":[2]}})",
              R"({"b":1, "a":[2]})"},
         })
        EXPECT_EQ(params_text(r.request), r.params) << r.rule;
}

// Members are chosen while they fit: protocolVersion first, then capabilities, clientInfo and the
// others. One that doesn't fit is passed over, and a smaller one may still go in. What is kept
// stands in the client's order, and the limit counts braces and commas.
TEST(HandBackText, TooBigParamsKeepWhatTheRelayNeedsMost) {
    const std::string pv = R"("protocolVersion":"2025-06-18")";
    const std::string caps = R"("capabilities":{"roots":{}})";
    const std::string info = R"("clientInfo":{"name":"t","version":"1"})";
    const std::string pad = R"("pad":")" + std::string(1000, 'x') + "\"";
    const std::string meta = R"("_meta":{})";
    struct row {
        const char *rule;
        std::string params;
        size_t limit;
        std::string text;
    };
    const std::string whole = "{" + info + "," + pad + "," + caps + "," + pv + "," + meta + "}";
    // The first three choices take 2 + 30 + 1 + 27 + 1 + 39 = 100 bytes, which leaves no room for
    // _meta at limit 100. At 99 clientInfo drops out, and _meta comes back in: 60 + 1 + 10 = 71.
    for (const row &r : std::vector<row>{
             {"fits whole", whole, whole.size(), whole},
             {"the big member goes, the order stays", whole, whole.size() - pad.size(),
              "{" + info + "," + caps + "," + pv + "," + meta + "}"},
             {"then the rest", whole, 2 + pv.size() + 1 + caps.size() + 1 + info.size(),
              "{" + info + "," + caps + "," + pv + "}"},
             {"then clientInfo", whole, 2 + pv.size() + 1 + caps.size() + 1 + info.size() - 1,
              "{" + caps + "," + pv + "," + meta + "}"},
             {"the version alone", whole, 2 + pv.size() + 1 + caps.size() - 1, "{" + pv + "," + meta + "}"},
             {"only the smallest fits", whole, 2 + meta.size(), "{" + meta + "}"},
             {"not even an empty member", whole, 5, "{}"},
             {"spacing between members dropped", "{ " + pv + " ,\n " + pad + " }", 2 + pv.size(), "{" + pv + "}"},
         })
        EXPECT_EQ(session_text(r.params, r.limit), r.text) << r.rule;
}

file_sig a_file(unsigned type) {
    file_sig f;
    f.present = true;
    f.dev = 8;
    f.ino = 1234;
    f.mtime_s = 1700000000;
    f.mtime_ns = 5;
    f.size = type == S_IFREG ? 17 : 0;
    f.type = type;
    return f;
}

// A try needs a socket and a regular key file, both present, and a signature that differs from the
// one that failed. Without the last condition an app that failed once would be tried again with
// nothing changed.
TEST(HandBackSignature, ATryOnlyForAChangedSocketAndKey) {
    const app_sig seen = {a_file(S_IFSOCK), a_file(S_IFREG)};
    const app_sig nothing;
    struct row {
        const char *rule;
        app_sig failed;
        app_sig seen;
        bool try_it;
    };
    std::vector<row> rows = {{"as it failed", seen, seen, false}, {"nothing failed yet", nothing, seen, true}};
    // Each part of the signature, of either file, is a change.
    for (int which = 0; which < 2; which++) {
        // Fields 0 and 1 are dev and ino; 2 to 4 index parts, so field 3 bumps parts[1], which is
        // mtime_ns. Two files make ten rows.
        for (int field = 0; field < 5; field++) {
            // A fresh copy each time round keeps the row to one difference. f refers into this
            // copy, so the row is pushed after the change.
            app_sig failed = seen;
            file_sig &f = which == 0 ? failed.sock : failed.key;
            int64_t *parts[] = {&f.mtime_s, &f.mtime_ns, &f.size};
            if (field == 0) f.dev++;
            if (field == 1) f.ino++;
            if (field >= 2) ++*parts[field - 2];
            rows.push_back({which == 0 ? "the socket changed" : "the key changed", failed, seen, true});
        }
    }
    // No try has failed in these four rows, so the signatures do differ; what rules the try out is
    // the missing file or the wrong type.
    app_sig gone = seen;
    gone.sock = file_sig{};
    rows.push_back({"no socket", nothing, gone, false});
    gone = seen;
    gone.key = file_sig{};
    rows.push_back({"no key", nothing, gone, false});
    app_sig odd = seen;
    odd.sock.type = S_IFREG;
    rows.push_back({"the socket is a plain file", nothing, odd, false});
    odd = seen;
    odd.key.type = S_IFDIR;
    rows.push_back({"the key is a directory", nothing, odd, false});
    for (const row &r : rows) {
        EXPECT_EQ(worth_trying(r.seen, r.failed), r.try_it) << r.rule;
        // The one row with equal signatures is found by its rule text, so renaming that rule
        // breaks this check.
        EXPECT_EQ(same_sig(r.seen, r.failed), std::string(r.rule) == "as it failed") << r.rule;
    }
    // The loop above leaves the type alone, so it is checked here with the other fields equal.
    app_sig type_changed = seen;
    type_changed.key.type = S_IFLNK;
    EXPECT_FALSE(same_sig(seen, type_changed));
    EXPECT_TRUE(same_sig(nothing, app_sig{}));
}

// Old hand-over and session variables are dropped and the new session's are appended. Names are
// matched whole, up to the "=": QUILLMONT_MCP_INITX stays, and so does the bare
// QUILLMONT_MCP_INIT, which has no "=". Entries that stay keep their order.
TEST(HandBackEnvironment, TheHandOverGoesAndTheSessionComes) {
    const std::vector<std::string> env = {"PATH=/usr/bin",
                                          "QUILLMONT_MCP_INIT={}",
                                          "QUILLMONT_MCP_LINES=[]",
                                          "QUILLMONT_MCP_FROM=the relay",
                                          "QUILLMONT_MCP_INITIALIZED=1",
                                          "QUILLMONT_MCP_LIST_CHANGED=tools",
                                          "QUILLMONT_MCP_INITX=kept",
                                          "QUILLMONT_MCP_RELAY=/x/quillmont-relay",
                                          "QUILLMONT_RELAY_SESSION_INIT={\"old\":1}",
                                          "QUILLMONT_RELAY_SESSION_PID=1",
                                          "QUILLMONT_MCP_OUTPUT_SCHEMAS=[\"a\"]",
                                          "QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS=[\"old\"]",
                                          "QUILLMONT_RELAY_DATA=/d",
                                          "QUILLMONT_MCP_INIT"};
    const std::vector<std::string> kept = {"PATH=/usr/bin", "QUILLMONT_MCP_INITX=kept",
                                           "QUILLMONT_MCP_RELAY=/x/quillmont-relay", "QUILLMONT_RELAY_DATA=/d",
                                           "QUILLMONT_MCP_INIT"};
    // A session with an empty init adds no variables, not even the pid, but the old ones still go.
    session none;
    EXPECT_EQ(relay_environment(env, none), kept);

    session s;
    s.init = R"({"protocolVersion":"2025-06-18"})";
    s.initialized = true;
    s.list_changed = LIST_TOOLS | LIST_PROMPTS;
    // The vectors are compared entry by entry, so these pushes must follow the order in which
    // relay_environment writes the variables.
    std::vector<std::string> with = kept;
    with.push_back(R"(QUILLMONT_RELAY_SESSION_INIT={"protocolVersion":"2025-06-18"})");
    with.push_back("QUILLMONT_RELAY_SESSION_INITIALIZED=1");
    with.push_back("QUILLMONT_RELAY_SESSION_LIST_CHANGED=tools,prompts");
    with.push_back("QUILLMONT_RELAY_SESSION_PID=" + std::to_string(getpid()));
    EXPECT_EQ(relay_environment(env, s), with);
    s.output_schemas = R"(["status","x\u0041"])";
    with.push_back(R"(QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS=["status","x\u0041"])");
    EXPECT_EQ(relay_environment(env, s), with);
    // Without schemas the variable is left out altogether, whereas list_changed 0 still writes its
    // variable, with an empty value.
    s.output_schemas.clear();

    s.initialized = false;
    s.list_changed = 0;
    // The padding alone is as long as SESSION_TEXT_LIMIT, so the init has to lose a member: pad
    // goes, and what is left is still a complete JSON object.
    s.init = R"({"protocolVersion":"2025-06-18","pad":")" + std::string(SESSION_TEXT_LIMIT, 'x') + "\"}";
    std::vector<std::string> got = relay_environment({}, s);
    EXPECT_EQ(
        got, (std::vector<std::string>{R"(QUILLMONT_RELAY_SESSION_INIT={"protocolVersion":"2025-06-18"})",
                                       "QUILLMONT_RELAY_SESSION_INITIALIZED=0", "QUILLMONT_RELAY_SESSION_LIST_CHANGED=",
                                       "QUILLMONT_RELAY_SESSION_PID=" + std::to_string(getpid())}));
}

// The relay takes no control byte in the session text; a client's white
// space between tokens becomes spaces, and the values stay as they were.
TEST(HandBackEnvironment, WhiteSpaceBetweenTokensBecomesSpaces) {
    // One white-space byte becomes one space, so "\r\n" turns into two. The \t in the name is a
    // backslash and a letter in the JSON, not a tab byte, and is left alone.
    session s;
    s.init = "{\t\"protocolVersion\" :\r\n\"2025-06-18\",\"clientInfo\":{\"name\":\"a\\tb\"}\t}";
    std::vector<std::string> got = relay_environment({}, s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "QUILLMONT_RELAY_SESSION_INIT={ \"protocolVersion\" :  \"2025-06-18\",\"clientInfo\":{\"name\":"
                      "\"a\\tb\"} }");
}

// What the session keeps of the client's lines.
TEST(HandBackSession, KeepsTheFirstInitializeAndTheInitializedNotification) {
    session s;
    const std::string first = R"({"protocolVersion":"2025-06-18", "clientInfo":{"name":"a"}})";
    // The carriage return at the end must not get into the text kept. The space after the comma in
    // first shows that s.init holds the client's own bytes.
    auto reply = answer_line(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + first + "}\r");
    ASSERT_TRUE(reply);
    json result = json::parse(*reply)["result"];
    EXPECT_EQ(result["capabilities"], json::parse(R"({"tools":{"listChanged":true}})"));
    EXPECT_EQ(s.init, first);
    // Answering initialize also records what the answer announced: listChanged for tools and for
    // nothing else.
    EXPECT_EQ(s.list_changed, LIST_TOOLS);
    EXPECT_FALSE(s.initialized);

    answer_line(s, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    answer_line(s, R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})");  // a request: not it
    EXPECT_FALSE(s.initialized);
    answer_line(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_TRUE(s.initialized);

    // A second initialize moves the version but leaves init on the first text, so the two needn't
    // agree afterwards.
    answer_line(s, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(s.init, first);
    EXPECT_EQ(s.version, "2024-11-05");

    // The result is "{}" and not an empty string, because relay_environment adds no session
    // variables when init is empty.
    session without_params;
    answer_line(without_params, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(without_params.init, "{}");
    session parsed;  // a message without its text, as a handed-over one
    answer_message(parsed, json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"b":1,"a":2}})"));
    EXPECT_EQ(json::parse(parsed.init), json::parse(R"({"a":2,"b":1})"));
}

struct marks_case {
    const char *rule;
    const char *init;
    const char *initialized;
    const char *list_changed;
    std::string session_init;
    bool is_initialized;
    unsigned bits;
    size_t notes;
};

class HandBackTakeOver : public testing::TestWithParam<marks_case> {};

// The marks are judged one by one: a bad one falls back to its empty value and costs one note, and
// the others are still read. An unset flag or list makes no note, but an unset init does.
TEST_P(HandBackTakeOver, ReadsTheMarksAndCountsBadOnesAsNone) {
    const marks_case &c = GetParam();
    session s;
    handover h = take_over(s, c.init, nullptr, c.initialized, c.list_changed);
    EXPECT_EQ(s.init, c.session_init) << c.rule;
    EXPECT_EQ(s.initialized, c.is_initialized) << c.rule;
    EXPECT_EQ(s.list_changed, c.bits) << c.rule;
    EXPECT_EQ(h.notes.size(), c.notes) << c.rule;
}

// With init "[]", flag "1" and list "tools", init ends up empty, yet initialized is true and the
// mask is LIST_TOOLS, with one note. A good init is kept byte for byte, so " {} " keeps its
// spaces.
INSTANTIATE_TEST_SUITE_P(Marks, HandBackTakeOver,
                         testing::Values(marks_case{"all given", "{\"a\":1}", "1", "tools,resources", "{\"a\":1}", true,
                                                    LIST_TOOLS | LIST_RESOURCES, 0},
                                         marks_case{"marks unset", "{}", nullptr, nullptr, "{}", false, 0, 0},
                                         marks_case{"not initialized", " {} ", "0", "", " {} ", false, 0, 0},
                                         marks_case{"bad flag", "{}", "true", "prompts", "{}", false, LIST_PROMPTS, 1},
                                         marks_case{"bad list", "{}", "1", "tools,tools", "{}", true, 0, 1},
                                         marks_case{"both bad", "{}", "", "all", "{}", false, 0, 2},
                                         marks_case{"init not an object", "[]", "1", "tools", "", true, LIST_TOOLS, 1},
                                         marks_case{"init not JSON", "{", nullptr, nullptr, "", false, 0, 1},
                                         marks_case{"init unset", nullptr, nullptr, nullptr, "", false, 0, 1}),
                         [](const testing::TestParamInfo<marks_case> &info) {
                             // gtest wants these names distinct and made of letters, digits and
                             // underscores, so two rules mustn't differ in punctuation alone. The
                             // cast keeps negative values, which are undefined there, from
                             // isalnum.
                             std::string name;
                             for (const char *ch = info.param.rule; *ch; ch++)
                                 name += isalnum((unsigned char)*ch) ? *ch : '_';
                             return name;
                         });

}  // namespace
