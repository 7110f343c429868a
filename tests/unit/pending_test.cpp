#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "pending.h"
#include "relay_state.h"

namespace {

struct Pending : testing::Test {
    void SetUp() override { reset_relay_state(); }
    void TearDown() override { reset_relay_state(); }
    static void add(const std::string &id, int resend = 1, const char *op = "") {
        std::string line = "line " + id;
        pending_add(id.data(), id.data() + id.size(), line.c_str(), line.size(), resend, 1, op);
    }
    static int find(const std::string &id) { return pending_find(id.data(), id.data() + id.size()); }
    static std::vector<std::string> ids() {
        std::vector<std::string> v;
        for (int i = 0; i < npending; i++) v.push_back(pending[i].id);
        return v;
    }
};

TEST_F(Pending, AddKeepsExactCopies) {
    std::string line = "{\"id\":\"abc\"} tail";
    const char *id = line.c_str() + 6;
    pending_add(id, id + 5, line.c_str(), 12, 0, 1, "stop_service");
    ASSERT_EQ(npending, 1);
    EXPECT_STREQ(pending[0].id, "\"abc\"");
    EXPECT_STREQ(pending[0].line, "{\"id\":\"abc\"}");
    EXPECT_EQ(pending[0].resend, 0);
    EXPECT_STREQ(pending[0].op, "stop_service");
    std::string op63(63, 'q');
    add("2", 0, op63.c_str());
    EXPECT_EQ(std::string(pending[1].op), op63);
}

TEST_F(Pending, FindComparesRawTextAndTakesTheFirst) {
    add("7");
    add("\"7\"");
    add("7");
    EXPECT_EQ(find("7"), 0);
    EXPECT_EQ(find("\"7\""), 1);
    EXPECT_EQ(find("7"), 0);  // after a find further on, still the first
    EXPECT_EQ(find("7.0"), -1);
    EXPECT_EQ(find("70"), -1);
    pending_remove(find("7"));
    EXPECT_EQ(find("7"), 0);  // the other entry with the same id moved into slot 0
    pending_remove(find("7"));
    EXPECT_EQ(find("7"), -1);
    EXPECT_EQ(ids(), std::vector<std::string>{"\"7\""});
}

TEST_F(Pending, RemovalMovesTheLastEntryIntoTheSlot) {
    add("1");
    add("2");
    add("3");
    pending_remove(0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"3", "2"}));
    add("4");
    pending_remove(2);
    EXPECT_EQ(ids(), (std::vector<std::string>{"3", "2"}));
}

// A full table emptied in a scattered order: after every removal each entry
// left is found at its own slot, and the removed ones are not found at all.
TEST_F(Pending, EveryEntryIsFoundAtItsSlotWhileAFullTableEmpties) {
    std::vector<std::string> all;
    for (int i = 0; i < MAX_PENDING; i++) {
        all.push_back(i % 2 ? std::to_string(i * 7919) : "\"req-" + std::to_string(i) + "\"");
        add(all.back().c_str());
    }
    for (int step = 0; npending > 0; step++) {
        pending_remove((step * 37) % npending);
        for (int i = 0; i < npending; i++) ASSERT_EQ(find(pending[i].id), i) << pending[i].id;
        std::vector<std::string> left = ids();
        for (const auto &id : all) {
            if (std::find(left.begin(), left.end(), id) == left.end()) {
                ASSERT_EQ(find(id), -1) << id;
            }
        }
    }
}

// Short entries and long ones are stored apart; whatever the mix and the
// order of removals, every entry keeps its own id and line, byte for byte,
// and a freed place serves a later entry without touching the others.
TEST_F(Pending, EntriesOfEverySizeKeepTheirTextThroughRemovalsAndReuse) {
    auto line_for = [](int i) {
        // Around the size at which an entry stops fitting the short store,
        // as well as far below and far above it.
        static const size_t sizes[] = {1, 60, 249, 250, 251, 252, 600, 70000};
        size_t n = sizes[static_cast<size_t>(i) % (sizeof sizes / sizeof sizes[0])];
        return std::string(n, static_cast<char>('a' + i % 26));
    };
    std::vector<std::pair<std::string, std::string>> expect;  // id and line of each entry, in table order
    auto add_entry = [&](int i) {
        std::string id = std::to_string(i), line = line_for(i);
        pending_add(id.data(), id.data() + id.size(), line.data(), line.size(), 1, 0, "");
        expect.emplace_back(id, line);
    };
    auto check = [&] {
        ASSERT_EQ(npending, static_cast<int>(expect.size()));
        for (int i = 0; i < npending; i++) {
            ASSERT_EQ(std::string(pending[i].id), expect[static_cast<size_t>(i)].first);
            ASSERT_EQ(std::string(pending[i].line), expect[static_cast<size_t>(i)].second);
        }
    };
    int next = 0;
    for (int round = 0; round < 3; round++) {
        while (npending < MAX_PENDING) add_entry(next++);
        check();
        for (int step = 0; npending > MAX_PENDING / 3; step++) {
            int p = (step * 53 + round) % npending;
            pending_remove(p);
            expect[static_cast<size_t>(p)] = expect.back();
            expect.pop_back();
        }
        check();
    }
}

TEST_F(Pending, LosingTheChannelAnswersCallsThatMayHaveActedAndKeepsTheRest) {
    add("\"A\"", 0, "stop_service");
    add("\"B\"", 1);
    add("\"C\"", 0);
    add("\"D\"", 1);
    captured c = capture([] { lost_channel(); });
    EXPECT_EQ(ids(), (std::vector<std::string>{"\"D\"", "\"B\""}));
    auto out = lines(c.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find(R"("id":"C")"), std::string::npos);  // walked from the end
    EXPECT_NE(out[0].find("the app restarted while this call ran"), std::string::npos);
    EXPECT_NE(out[1].find(R"("id":"A")"), std::string::npos);
    EXPECT_NE(out[1].find("the app restarted while stop_service ran, so it may or may not have acted; read the "
                          "state (service_status, consoles) before calling again"),
              std::string::npos);
    EXPECT_EQ(c.err, "quillmont-relay: the app's channel closed; 2 call(s) kept to send again\n");
}

TEST_F(Pending, LosingTheChannelWithAllOrNoneKept) {
    add("1", 0);
    add("2", 0);
    captured c = capture([] { lost_channel(); });
    EXPECT_EQ(npending, 0);
    EXPECT_EQ(lines(c.out).size(), 2u);
    add("3", 1);
    add("4", 1);
    c = capture([] { lost_channel(); });
    EXPECT_EQ(ids(), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "quillmont-relay: the app's channel closed; 2 call(s) kept to send again\n");
}

}  // namespace
