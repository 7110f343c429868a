/*
 * Checks the exact bytes of the replies the relay writes itself: refusals, ping answers, invalid
 * id errors and parse errors. Tests call a reply writer inside capture and compare the output with
 * a line built by hand, since parsing alone would hide changes in key order, spacing or escaping.
 * Ids are handed over as raw JSON text, so a string id includes its quotes. The settings these
 * replies depend on are global, which is why tests start from a reset.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "buffers.h"
#include "relay_state.h"
#include "replies.h"
#include "session.h"
#include "settings.h"

namespace {

struct Replies : testing::Test {
    void SetUp() override { reset_relay_state(); }
    void TearDown() override { reset_relay_state(); }
};

TEST_F(Replies, BusyForANumberIdByteForByte) {
    // The second argument picks the shape: 1 gives a tool result with structuredContent, 2 a tool
    // result with the detail in _meta, and 0 a JSON-RPC error.
    captured c = capture([] { answer_error("7", 1, "busy", BUSY); });
    EXPECT_EQ(
        c.out,
        R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"code\":\"busy\",\"message\":\"too many calls in flight on this session; call again when one is answered\"}"}],"isError":true,"structuredContent":{"code":"busy","message":"too many calls in flight on this session; call again when one is answered"}}})"
        "\n");
}

TEST_F(Replies, AStringIdIsEchoedWithItsQuotes) {
    captured c = capture([] { answer_error("\"a-1\"", 1, "interrupted", "m"); });
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(c.out.rfind(R"({"jsonrpc":"2.0","id":"a-1","result":)", 0), 0u) << c.out;
}

// A retry delay in milliseconds and the whole seconds the reply should show for it.
struct retry_case {
    int64_t retry;
    long seconds;
};
// GoogleTest finds this by argument type and prints the delay in a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const retry_case &c, std::ostream *os) { *os << c.retry << " ms"; }

class UpdatingRetryHint : public testing::TestWithParam<retry_case> {};

// This suite does not derive from Replies, so the body resets the state itself before and after.
TEST_P(UpdatingRetryHint, WholeSecondsRoundedDownAndAtLeastOne) {
    reset_relay_state();
    retry_ms = GetParam().retry;
    captured c = capture([] { answer_error("3", 1, "updating", UPDATING); });
    std::string detail = std::string(R"({"code":"updating","message":")") + UPDATING +
                         R"(","updating":true,"retry_after_s":)" + std::to_string(GetParam().seconds) + "}";
    std::string escaped;
    // The detail appears twice in the line, once as an object and once as text inside a JSON
    // string. The text copy needs its quotes and backslashes escaped, so {"code" becomes
    // {\"code\".
    for (char ch : detail) {
        if (ch == '"' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    EXPECT_EQ(c.out, R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")" + escaped +
                         R"("}],"isError":true,"structuredContent":)" + detail + "}}\n");
    reset_relay_state();
}

// The values sit on both sides of the rounding steps: 999 ms would round down to 0 and is raised
// to 1, 1999 ms stays at 1, and 2000 ms is the first to give 2.
INSTANTIATE_TEST_SUITE_P(Cases, UpdatingRetryHint,
                         testing::Values(retry_case{1, 1}, retry_case{999, 1}, retry_case{1000, 1}, retry_case{1999, 1},
                                         retry_case{2000, 2}, retry_case{60000, 60}));

TEST_F(Replies, OnlyUpdatingCarriesTheRetryHint) {
    retry_ms = 5000;
    for (const char *code : {"busy", "interrupted"}) {
        // Both the tool result and the JSON-RPC error are tried, as the hint could leak into
        // either.
        for (int call : {1, 0}) {
            captured c = capture([&] { answer_error("1", call, code, "m"); });
            EXPECT_EQ(c.out.find("retry_after_s"), std::string::npos) << code;
            EXPECT_EQ(c.out.find("\"updating\""), std::string::npos) << code;
        }
    }
}

// Every shape of reply that echoes an id, byte for byte: a refusal of a
// tools/call is a tool result, of any other request a JSON-RPC error that
// carries the same detail as data.
TEST_F(Replies, ShapesByteForByte) {
    // Must agree with retry_after_s in updating_detail below: 2000 ms is written as 2.
    retry_ms = 2000;
    const std::string busy_detail = R"({"code":"busy","message":")" + std::string(BUSY) + R"("})";
    const std::string updating_detail =
        R"({"code":"updating","message":")" + std::string(UPDATING) + R"(","updating":true,"retry_after_s":2})";
    const std::string went_detail = R"({"code":"interrupted","message":")" + std::string(WENT_AWAY) + R"("})";
    auto escaped = [](const std::string &s) {
        std::string e;
        for (char ch : s) {
            if (ch == '"' || ch == '\\') e += '\\';
            e += ch;
        }
        return e;
    };
    // Builds the whole expected line from an id and a detail, using the detail escaped for the
    // text and unchanged for structuredContent.
    auto tool = [&](const std::string &id, const std::string &detail) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + escaped(detail) +
               R"("}],"isError":true,"structuredContent":)" + detail + "}}";
    };
    // A tool that declares an output schema: the detail in _meta, no structuredContent.
    auto meta = [&](const std::string &id, const std::string &detail) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + escaped(detail) +
               R"("}],"isError":true,"_meta":{"quillmont/error":)" + detail + "}}}";
    };
    // The message stands twice here, as the error's own message and inside data, so callers pass
    // the same text for both.
    auto error = [](const std::string &id, const char *message, const std::string &detail) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + message + R"(","data":)" +
               detail + "}}";
    };
    struct row {
        const char *name;
        std::function<void()> write;
        std::string line;
    };
    // The lengths given to answer_ping and answer_invalid_id count the raw id text, quotes
    // included: "p-1" is 5 bytes. The ids cover a positive number, a negative one and strings.
    const std::vector<row> rows = {
        {"busy tools/call", [] { answer_error("7", 1, "busy", BUSY); }, tool("7", busy_detail)},
        {"busy other", [] { answer_error("7", 0, "busy", BUSY); }, error("7", BUSY, busy_detail)},
        {"updating tools/call", [] { answer_error("\"u\"", 1, "updating", UPDATING); }, tool("\"u\"", updating_detail)},
        {"updating other", [] { answer_error("\"u\"", 0, "updating", UPDATING); },
         error("\"u\"", UPDATING, updating_detail)},
        {"busy tools/call with an output schema", [] { answer_error("7", 2, "busy", BUSY); }, meta("7", busy_detail)},
        {"updating tools/call with an output schema", [] { answer_error("\"u\"", 2, "updating", UPDATING); },
         meta("\"u\"", updating_detail)},
        {"interrupted tools/call with an output schema", [] { answer_error("-3", 2, "interrupted", WENT_AWAY); },
         meta("-3", went_detail)},
        {"interrupted other", [] { answer_error("-3", 0, "interrupted", WENT_AWAY); },
         error("-3", WENT_AWAY, went_detail)},
        {"ping", [] { answer_ping("\"p-1\"", 5); }, R"({"jsonrpc":"2.0","id":"p-1","result":{}})"},
        {"invalid id", [] { answer_invalid_id("1.5", 3); },
         R"({"jsonrpc":"2.0","id":1.5,"error":{"code":-32600,"message":"the relay takes ids that are integers or strings of letters, digits and -_.:"}})"},
    };
    for (const auto &r : rows) {
        captured c = capture(r.write);
        EXPECT_EQ(c.out, r.line + "\n") << r.name;
        auto j = nlohmann::json::parse(c.out);
        // The -32600 error for an invalid id has no data member, so the comparison is limited to
        // -32000.
        if (j.contains("error") && j["error"]["code"] == -32000) {
            EXPECT_EQ(j["error"]["message"], j["error"]["data"]["message"]) << r.name;
        }
    }
}

// An id text that is not strict JSON is echoed as null, in every shape.
TEST_F(Replies, IdsThatAreNotStrictJsonAreEchoedAsNull) {
    // Each pair is the id text as received and as echoed. Valid text is kept as written: 1.5e3
    // does not become 1500, and the space in [1, 2] stays. Leading zeros, a raw tab inside a
    // string and a byte that is not UTF-8 break JSON's rules. 1234E567890123456789 has the form of
    // a number but is too large for a double, and gives null too, while -1e308 still fits.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"tru", "null"},
        {"0x1F", "null"},
        {"+.e", "null"},
        {"-", "null"},
        {"007", "null"},
        {"-0", "-0"},
        {"1.5e3", "1.5e3"},
        {"\"a\tb\"", "null"},
        {"[1, 2]", "[1, 2]"},
        {"{\"a\":nul}", "null"},
        {"\"\xff\"", "null"},
        {"true", "true"},
        {"1234E567890123456789", "null"},
        {"-1e308", "-1e308"},
    };
    for (const auto &one : ids) {
        const std::string &id = one.first, &echoed = one.second;
        // The same id goes through both refusal shapes, the ping answer and the invalid id error,
        // so that no writer can skip the check. The length is passed along, so the id need not end
        // at a null byte.
        const std::vector<std::function<void()>> writers = {
            [&] { answer_error_n(id.data(), id.size(), 1, "updating", UPDATING); },
            [&] { answer_error_n(id.data(), id.size(), 0, "updating", UPDATING); },
            [&] { answer_ping(id.data(), id.size()); },
            [&] { answer_invalid_id(id.data(), id.size()); },
        };
        for (const auto &w : writers) {
            captured c = capture(w);
            // The comma after the id makes the match cover the whole id: an echo of 1.5 for 1.5e3
            // would fail.
            EXPECT_EQ(c.out.rfind(R"({"jsonrpc":"2.0","id":)" + echoed + ",", 0), 0u) << id << ": " << c.out;
            // A bad id copied through unchanged would make the line itself invalid, which this
            // catches separately from the prefix.
            EXPECT_TRUE(nlohmann::json::accept(c.out)) << c.out;
        }
    }
}

TEST_F(Replies, TheTextCopyDecodesToTheStructuredCopy) {
    for (const char *code : {"busy", "updating", "interrupted"}) {
        captured c = capture([&] { answer_error("\"x\"", 1, code, WENT_AWAY); });
        auto j = nlohmann::json::parse(c.out);
        EXPECT_EQ(j["id"], "x");
        EXPECT_EQ(j["result"]["isError"], true);
        // Parsing the line removes one level of escaping, so this text is the detail as plain
        // JSON. It can then be searched for in the raw line, where the escaped copy cannot match
        // because its quotes have backslashes before them.
        auto text = j["result"]["content"][0]["text"].get<std::string>();
        EXPECT_EQ(nlohmann::json::parse(text), j["result"]["structuredContent"]) << code;
        // and byte for byte: the structured copy stands unchanged in the line
        EXPECT_NE(c.out.find(text), std::string::npos);
    }
}

TEST_F(Replies, InvalidIdEchoesAnyValueWhole) {
    // These are valid JSON but not acceptable ids: a fraction, a boolean, an object and a string
    // with a space. The spaces inside the object must survive the echo.
    for (std::string id : {"1.5", "true", R"({"a": [1, 2]})", R"("has space")"}) {
        captured c = capture([&] { answer_invalid_id(id.data(), id.size()); });
        EXPECT_EQ(
            c.out,
            R"({"jsonrpc":"2.0","id":)" + id +
                R"(,"error":{"code":-32600,"message":"the relay takes ids that are integers or strings of letters, digits and -_.:"}})"
                "\n");
    }
}

// What a client reads for a line that is no JSON object while the app is
// away: the JSON-RPC parse error, byte for byte.
TEST_F(Replies, ALineThatIsNoObjectGetsTheParseError) {
    // The third line is cut off before its closing brace, so although an id of 1 can be read in
    // it, the reply still has a null id.
    for (const char *line : {"not json", "[1,2]", R"({"id":1)", "7"}) {
        captured c = capture([&] { from_client(line); });
        EXPECT_EQ(c.out, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
                         "\n")
            << line;
    }
}

TEST_F(Replies, LongIdsGrowTheLine) {
    std::string id = "\"" + std::string(10000, 'a') + "\"";
    // The id is far longer than the rest of the reply; its 10000 letters must come back uncut, and
    // the parsed size leaves out the two quotes.
    captured c = capture([&] { answer_error(id.c_str(), 1, "busy", BUSY); });
    EXPECT_EQ(nlohmann::json::parse(c.out)["id"].get<std::string>().size(), 10000u);
}

}  // namespace
