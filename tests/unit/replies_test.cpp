#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "buffers.h"
#include "relay_state.h"
#include "replies.h"
#include "settings.h"

namespace {

struct Replies : testing::Test {
    void SetUp() override { reset_relay_state(); }
    void TearDown() override { reset_relay_state(); }
};

TEST_F(Replies, BusyForANumberIdByteForByte) {
    captured c = capture([] { answer_error("7", "busy", BUSY); });
    EXPECT_EQ(
        c.out,
        R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"code\":\"busy\",\"message\":\"too many calls in flight on this session; call again when one is answered\"}"}],"isError":true,"structuredContent":{"code":"busy","message":"too many calls in flight on this session; call again when one is answered"}}})"
        "\n");
}

TEST_F(Replies, AStringIdIsEchoedWithItsQuotes) {
    captured c = capture([] { answer_error("\"a-1\"", "interrupted", "m"); });
    EXPECT_EQ(c.out.rfind(R"({"jsonrpc":"2.0","id":"a-1","result":)", 0), 0u) << c.out;
}

struct retry_case {
    int64_t retry;
    long seconds;
};
void PrintTo(const retry_case &c, std::ostream *os) { *os << c.retry << " ms"; }

class UpdatingRetryHint : public testing::TestWithParam<retry_case> {};

TEST_P(UpdatingRetryHint, WholeSecondsRoundedDownAndAtLeastOne) {
    reset_relay_state();
    retry_ms = GetParam().retry;
    captured c = capture([] { answer_error("3", "updating", UPDATING); });
    std::string detail = std::string(R"({"code":"updating","message":")") + UPDATING +
                         R"(","updating":true,"retry_after_s":)" + std::to_string(GetParam().seconds) + "}";
    std::string escaped;
    for (char ch : detail) {
        if (ch == '"' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    EXPECT_EQ(c.out, R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")" + escaped +
                         R"("}],"isError":true,"structuredContent":)" + detail + "}}\n");
    reset_relay_state();
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdatingRetryHint,
                         testing::Values(retry_case{1, 1}, retry_case{999, 1}, retry_case{1000, 1}, retry_case{1999, 1},
                                         retry_case{2000, 2}, retry_case{60000, 60}));

TEST_F(Replies, OnlyUpdatingCarriesTheRetryHint) {
    retry_ms = 5000;
    for (const char *code : {"busy", "interrupted"}) {
        captured c = capture([&] { answer_error("1", code, "m"); });
        EXPECT_EQ(c.out.find("retry_after_s"), std::string::npos) << code;
        EXPECT_EQ(c.out.find("\"updating\""), std::string::npos) << code;
    }
}

TEST_F(Replies, TheTextCopyDecodesToTheStructuredCopy) {
    for (const char *code : {"busy", "updating", "interrupted"}) {
        captured c = capture([&] { answer_error("\"x\"", code, WENT_AWAY); });
        auto j = nlohmann::json::parse(c.out);
        EXPECT_EQ(j["id"], "x");
        EXPECT_EQ(j["result"]["isError"], true);
        auto text = j["result"]["content"][0]["text"].get<std::string>();
        EXPECT_EQ(nlohmann::json::parse(text), j["result"]["structuredContent"]) << code;
        // and byte for byte: the structured copy stands unchanged in the line
        EXPECT_NE(c.out.find(text), std::string::npos);
    }
}

TEST_F(Replies, InvalidIdEchoesAnyValueWhole) {
    for (std::string id : {"1.5", "true", R"({"a": [1, 2]})", R"("has space")"}) {
        captured c = capture([&] { answer_invalid_id(id.data(), id.size()); });
        EXPECT_EQ(
            c.out,
            R"({"jsonrpc":"2.0","id":)" + id +
                R"(,"error":{"code":-32600,"message":"the relay takes ids that are integers or strings of letters, digits and -_.:"}})"
                "\n");
    }
}

TEST_F(Replies, ParseErrorIsFixed) {
    EXPECT_STREQ(PARSE_ERROR, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
}

TEST_F(Replies, LongIdsGrowTheLine) {
    std::string id = "\"" + std::string(10000, 'a') + "\"";
    captured c = capture([&] { answer_error(id.c_str(), "busy", BUSY); });
    EXPECT_EQ(nlohmann::json::parse(c.out)["id"].get<std::string>().size(), 10000u);
}

}  // namespace
