/*
 * Checks the JSON texts that carry a session onward, byte for byte: the pending request lines as
 * an array of strings, and the initialize params whole, wrapped in a replayed initialize, or cut
 * down to a size limit. The inputs are the relay's globals, the pending table and init_line, which
 * each test fills before it calls a builder. The results land in one buffer of the fixture, and a
 * later build replaces the earlier text rather than adding to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handoff.h"
#include "pending.h"
#include "reconnect.h"
#include "relay_state.h"
#include "session.h"

namespace {

struct Handover : testing::Test {
    // Starts zeroed, so that TearDown can hand it to buf_free even if a test stopped before its
    // first build.
    buf out{};
    void SetUp() override { reset_relay_state(); }
    void TearDown() override {
        reset_relay_state();
        buf_free(&out);
    }
    // The id is passed as raw JSON text, so a string id brings its quotes along: "3" is the number
    // 3, "\"b\"" the string b.
    static void add(const std::string &id, const std::string &line) {
        pending_add(id.data(), id.data() + id.size(), line.data(), line.size(), 1, 1, "");
    }
    std::string text() const { return std::string(out.data, out.len); }
};

TEST_F(Handover, LinesListOfTheTwoCallExample) {
    add("3",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"host_status"}}})");
    add("\"b\"",
        R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"execute","arguments":{"operation":"consoles"}}})");
    build_lines_list(&out);
    EXPECT_EQ(
        text(),
        R"(["{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"host_status\"}}}","{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"consoles\"}}}"])");
    // The first line has 114 bytes and 22 quotes to escape, which makes 138 with its own quotes.
    // The second has 113 and 24, which makes 139. A comma and two brackets bring the total to 280.
    EXPECT_EQ(out.len, 280u);
}

TEST_F(Handover, LinesListEscapesByteForByte) {
    std::string line = "{\"q\":\"a\\\"b\",\"t\":\"\t\",\"u\":\"\xc3\xa9\x7f\"}\r";
    add("1", line);
    build_lines_list(&out);
    EXPECT_EQ(text(),
              "[\"{\\\"q\\\":\\\"a\\\\\\\"b\\\",\\\"t\\\":\\\"\\u0009\\\",\\\"u\\\":\\\"\xc3\xa9\x7f\\\"}\\u000d\"]");
    // Decoding gives back the line.
    EXPECT_EQ(nlohmann::json::parse(text())[0].get<std::string>(), line);
}

TEST_F(Handover, EmptyListAndEntriesWithoutALine) {
    build_lines_list(&out);
    EXPECT_EQ(text(), "[]");
    add("1", "a");
    add("2", "b");
    // Taking the line from the first entry, not the last, shows that the comma depends on what was
    // already written: no "[," may appear before "b".
    pending[0].line = nullptr;
    build_lines_list(&out);
    EXPECT_EQ(text(), "[\"b\"]");
}

TEST_F(Handover, InitTextIsTheParamsValueOrAnEmptyObject) {
    // The spaces around the colon and after the value are not part of it, while those inside the
    // value are kept as they came.
    init_line = strdup(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params" : {"a": [1, 2]} })");
    build_init_text(&out);
    EXPECT_EQ(text(), R"({"a": [1, 2]})");
    // The replay carries the relay's own string id in place of the client's 0.
    build_replayed_initialize(&out);
    EXPECT_EQ(text(),
              R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","method":"initialize","params":{"a": [1, 2]}})");
    free(init_line);
    init_line = strdup(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
    build_init_text(&out);
    EXPECT_EQ(text(), "{}");
    build_replayed_initialize(&out);
    EXPECT_EQ(text(), R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","method":"initialize","params":{}})");
}

TEST_F(Handover, ALongParamsValueIsReplayedWhole) {
    // The value is 10011 bytes long: 9 before the filler, 10000 of filler and 2 to close.
    std::string params = R"({"blob":")" + std::string(10000, 'z') + "\"}";
    init_line = strdup((R"({"id":0,"method":"initialize","params":)" + params + "}").c_str());
    build_replayed_initialize(&out);
    EXPECT_EQ(text(),
              R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","method":"initialize","params":)" + params + "}");
}

// Params too large to hand over whole keep the members the fallback server
// may need, in this order, as far as they fit.
TEST_F(Handover, ReducedInitKeepsWhatFitsInOrder) {
    const std::string version = R"("2025-06-18")";
    const std::string info = R"({"name":"host","version":"1"})";
    const std::string caps = R"({"roots":{"listChanged":true}})";
    const std::string all =
        R"({"protocolVersion":)" + version + R"(,"clientInfo":)" + info + R"(,"capabilities":)" + caps + "}";
    struct row {
        const char *name;
        std::string params;  // "" for an initialize without params
        // The limit in bytes for the whole text, braces included.
        size_t room;
        // How many of the three members may be tried, counted from protocolVersion.
        int count;
        std::string want;
    };
    // The full text is 121 bytes, so a room of 120 loses capabilities and leaves 75. In the row
    // with a room of 100 the long clientInfo is passed over and the search goes on: version and
    // capabilities need 78. The version alone needs 32, so a room of 10 gives "{}".
    const std::vector<row> rows = {
        {"all three, in the params' other order, with the rest dropped",
         R"({"capabilities":)" + caps + R"(,"pad":"xxxx","clientInfo":)" + info + R"(, "protocolVersion" : )" +
             version + "}",
         65536, 3, all},
        {"exactly room for all three", all, all.size(), 3, all},
        {"one byte less: capabilities go", all, all.size() - 1, 3,
         R"({"protocolVersion":)" + version + R"(,"clientInfo":)" + info + "}"},
        {"a clientInfo that does not fit is skipped, capabilities still fit",
         R"({"protocolVersion":)" + version + R"(,"clientInfo":{"pad":")" + std::string(200, 'p') +
             R"("},"capabilities":)" + caps + "}",
         100, 3, R"({"protocolVersion":)" + version + R"(,"capabilities":)" + caps + "}"},
        {"the version alone", all, 65536, 1, R"({"protocolVersion":)" + version + "}"},
        {"no room even for the version", all, 10, 3, "{}"},
        {"params that are not an object", R"(["protocolVersion",1])", 65536, 3, "{}"},
        {"no params", "", 65536, 3, "{}"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        free(init_line);
        std::string line = R"({"jsonrpc":"2.0","id":0,"method":"initialize")";
        // An empty params text leaves the member out altogether, which is a different case from
        // params of the wrong type.
        if (!r.params.empty()) line += R"(,"params":)" + r.params;
        init_line = strdup((line + "}").c_str());
        build_reduced_init(&out, r.room, r.count);
        EXPECT_EQ(text(), r.want);
        // "{}" is the shortest result, so two bytes is the floor of the limit whatever the room.
        EXPECT_LE(out.len, std::max<size_t>(r.room, 2));
    }
}

}  // namespace
