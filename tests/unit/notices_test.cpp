/*
 * Feeds the relay hand-written initialize answers and checks which list_changed notices it then
 * writes to its client. A first answer goes to saw_initialize_answer, which records the app's
 * version and the lists it declared in list_changed; later answers go through replayed, which
 * captures what saw_replayed_answer prints. That state is process-wide, so the fixture resets it
 * on both sides of a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "handoff.h"
#include "notices.h"
#include "relay_state.h"

namespace {

const char TOOLS_NOTICE[] = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
const char PROMPTS_NOTICE[] = R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})";
const char RESOURCES_NOTICE[] = R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})";

struct Notices : testing::Test {
    void SetUp() override { reset_relay_state(); }
    void TearDown() override { reset_relay_state(); }
};

// The version is pasted in as raw JSON, so callers pass it with its own quotes.
std::string answer(const std::string &version, const std::string &capabilities) {
    return R"({"jsonrpc":"2.0","id":"quillmont-relay initialize","result":{"protocolVersion":"2025-06-18","capabilities":)" +
           capabilities + R"(,"serverInfo":{"name":"Quillmont","version":)" + version + "}}}";
}

std::string replayed(const std::string &line) {
    return capture([&] { saw_replayed_answer(line.data(), line.size()); }).out;
}

TEST_F(Notices, AResumedSessionHearsOfEveryListItWasToldMayChange) {
    list_changed = LIST_TOOLS | LIST_PROMPTS | LIST_RESOURCES;
    // With resumed set, notices go out although no earlier version was seen here; the answer
    // clears the flag.
    resumed = 1;
    std::string line = answer(R"("2.0")", "{}");
    EXPECT_EQ(replayed(line), std::string(TOOLS_NOTICE) + "\n" + PROMPTS_NOTICE + "\n" + RESOURCES_NOTICE + "\n");
    EXPECT_EQ(resumed, 0);
    // The same app once more: nothing new to read.
    EXPECT_EQ(replayed(line), "");
}

TEST_F(Notices, ANewVersionAfterAReconnectionIsToldOnlyForDeclaredLists) {
    std::string first = answer(R"("1.0")", R"({"tools":{"listChanged":true},"prompts":{"listChanged":false}})");
    saw_initialize_answer(first.data(), first.size());
    EXPECT_EQ(list_changed, unsigned(LIST_TOOLS));
    struct {
        const char *version;
        std::string out;
    } steps[] = {
        {R"("1.0")", ""},
        {R"("1.1")", std::string(TOOLS_NOTICE) + "\n"},
        {R"("1.1")", ""},
        {R"("1.0")", std::string(TOOLS_NOTICE) + "\n"},
    };
    // The comparison is with the last version seen, not for a higher one: going from 1.1 back to
    // 1.0 gives a notice again.
    for (const auto &s : steps) EXPECT_EQ(replayed(answer(s.version, "{}")), s.out) << s.version;
}

TEST_F(Notices, NoDeclaredListMeansNoNotice) {
    std::string first = answer(R"("1.0")", R"({"tools":{}})");
    saw_initialize_answer(first.data(), first.size());
    EXPECT_EQ(list_changed, 0u);
    EXPECT_EQ(replayed(answer(R"("2.0")", "{}")), "");
}

}  // namespace
