#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "batch.h"
#include "channel.h"
#include "pending.h"
#include "relay_state.h"
#include "session.h"

namespace {

const std::vector<std::string> MIXED = {
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"stop_service"}}})",
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"consoles"}}})",
    R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
    "not json",
    R"({"jsonrpc":"2.0","method":"notifications/progress"})",
    R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{}})",
    R"({"jsonrpc":"2.0","id":4,"result":{}})",
};

// What a relay shows after handling lines: what the client got, what the app
// got, and the calls left in flight.
struct outcome {
    std::string client, app, err;
    std::vector<std::string> kept;
    bool connected;
    bool operator==(const outcome &) const = default;
};

enum class peer { reading, gone_before };

// The client's lines as one read (every line handled and consumed), or one
// at a time with each write made as the line is handled.
void feed(const std::vector<std::string> &input, bool batched) {
    if (!batched) {
        for (const auto &l : input) from_client(l.c_str());
        return;
    }
    buf b{};
    for (const auto &l : input) {
        buf_add(&b, l.data(), l.size());
        buf_add(&b, "\n", 1);
    }
    EXPECT_EQ(handle_client_lines(&b, 0), 0);
    EXPECT_EQ(b.len, 0u);
    buf_free(&b);
}

outcome run(const std::vector<std::string> &input, peer p, bool batched) {
    reset_relay_state();
    int app = fake_channel();
    if (p == peer::gone_before) shutdown(app, SHUT_RD);
    outcome o;
    captured c = capture([&] { feed(input, batched); });
    o.client = c.out;
    o.err = c.err;
    o.app = drain(app);
    while (chan >= 0 && to_app.len > 0) {  // what the socket had no room for yet
        flush_app();
        o.app += drain(app);
    }
    for (int i = 0; i < npending; i++) o.kept.push_back(pending[i].id);
    o.connected = chan >= 0;
    close(app);
    reset_relay_state();
    return o;
}

TEST(Batch, GatheredWritesGiveTheSameOutcomeAsLineByLine) {
    for (peer p : {peer::reading, peer::gone_before}) {
        SCOPED_TRACE(p == peer::reading ? "app reading" : "app gone before the lines");
        outcome literal = run(MIXED, p, false);
        outcome gathered = run(MIXED, p, true);
        EXPECT_EQ(gathered.client, literal.client);
        EXPECT_EQ(gathered.app, literal.app);
        EXPECT_EQ(gathered.err, literal.err);
        EXPECT_EQ(gathered.kept, literal.kept);
        EXPECT_EQ(gathered.connected, literal.connected);
    }
}

TEST(Batch, AFailedWriteSettlesTheFirstLineAndHandlesTheRestWithoutAChannel) {
    outcome o = run(MIXED, peer::gone_before, true);
    auto out = lines(o.client);
    // The first line to reach the app (the notification) met the failure; the
    // acting call 1 came after it and is answered "updating" like the rest.
    ASSERT_EQ(out.size(), 4u) << o.client;
    EXPECT_NE(out[0].find(R"("id":1,)"), std::string::npos);
    EXPECT_NE(out[0].find("updating"), std::string::npos);
    EXPECT_NE(out[1].find(R"("id":2,)"), std::string::npos);
    EXPECT_EQ(out[2], R"({"jsonrpc":"2.0","id":1.5,"result":{}})");  // a ping while the app is away
    EXPECT_NE(out[3].find("parse error"), std::string::npos);
    EXPECT_EQ(o.kept, std::vector<std::string>{"\"s\""});  // the initialize waits for the app
    EXPECT_FALSE(o.connected);
}

// A cancellation removes a call from the table, which a run of gathered lines
// could not take back when its write fails: it must come out as line by line.
TEST(Batch, ACancellationGivesTheSameOutcomeAsLineByLine) {
    const std::vector<std::string> input = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"stop_service"}}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
    };
    for (peer p : {peer::reading, peer::gone_before}) {
        SCOPED_TRACE(p == peer::reading ? "app reading" : "app gone before the lines");
        outcome literal = run(input, p, false);
        outcome gathered = run(input, p, true);
        EXPECT_EQ(gathered.client, literal.client);
        EXPECT_EQ(gathered.app, literal.app);
        EXPECT_EQ(gathered.err, literal.err);
        EXPECT_EQ(gathered.kept, literal.kept);
    }
}

// Bytes wait that the app never took, and the lines before a cancellation
// have nothing for it: a writer of each line as it came meets the failure at
// the cancellation's own write, after the call has left the table, so the
// call gets no "interrupted".
TEST(Batch, ACancellationAfterBytesTheAppNeverTookComesOutAsLineByLine) {
    const std::string acting =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"stop_service"}}})";
    const std::vector<std::string> input = {
        R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
    };
    std::string seen[2];
    for (bool batched : {false, true}) {
        reset_relay_state();
        int app = fake_channel();
        from_client(acting.c_str());
        buf_add(&to_app, "waiting\n", 8);
        shutdown(app, SHUT_RD);
        captured c = capture([&] { feed(input, batched); });
        seen[batched] = c.out + c.err + "kept " + std::to_string(npending);
        close(app);
    }
    reset_relay_state();
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[0].find("interrupted"), std::string::npos) << seen[0];
}

// An app gone before the run took none of its bytes: the loss is met at the
// first line with bytes for it, wherever that line stands in the run, so the
// lines before it keep the channel and the ones after it are answered
// without one, exactly as line by line.
TEST(Batch, TheLossIsMetAtTheFirstLineWithBytesForTheApp) {
    const std::string invalid = R"({"jsonrpc":"2.0","id":true,"method":"x"})";  // answered, nothing for the app
    const std::string reading =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"consoles"}}})";
    const std::string acting =
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"stop_service"}}})";
    const std::vector<std::vector<std::string>> runs = {
        {reading, acting},
        {invalid, reading, acting},
        {invalid, "", invalid, acting, reading, "[1]"},
        {invalid, "", "[1]"},
    };
    for (const auto &input : runs) {
        SCOPED_TRACE(input.size());
        outcome literal = run(input, peer::gone_before, false);
        outcome gathered = run(input, peer::gone_before, true);
        EXPECT_EQ(gathered.client, literal.client);
        EXPECT_EQ(gathered.err, literal.err);
        EXPECT_EQ(gathered.kept, literal.kept);
    }
}

// A queue the app stopped taking, then the app goes, then lines of which the
// first has nothing for the app: the loss is met at the first line that has,
// whether the backlog is small or larger than a run the relay writes early.
TEST(Batch, ABacklogDoesNotMoveTheFailureToALineThatWroteNothing) {
    const std::vector<std::string> input = {
        R"({"jsonrpc":"2.0","id":true,"method":"x"})",
        "",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"consoles"}}})",
        "[1]",
    };
    for (size_t backlog_size : {1000u, 20000u})
        for (bool batched : {false, true}) {
            reset_relay_state();
            int app = fake_channel();
            std::string junk(65536, 'j');
            while (write(chan, junk.data(), junk.size()) > 0) {}
            std::string backlog(backlog_size, 'b');
            forward(backlog.c_str());  // the socket is full: it stays queued
            ASSERT_GT(to_app.len, 0u);
            close(app);
            captured c = capture([&] { feed(input, batched); });
            SCOPED_TRACE(std::string(batched ? "batched" : "line by line") + ", backlog " +
                         std::to_string(backlog_size));
            auto out = lines(c.out);
            ASSERT_EQ(out.size(), 2u) << c.out;
            EXPECT_NE(out[0].find("-32600"), std::string::npos);       // handled with the channel
            EXPECT_NE(out[1].find("parse error"), std::string::npos);  // after the loss
            EXPECT_EQ(c.err, "quillmont-relay: the app's channel closed; 1 call(s) kept to send again\n");
            EXPECT_EQ(npending, 1);
        }
    reset_relay_state();
}

TEST(Batch, ManyShortLinesKeepTheirOrderAcrossRuns) {
    std::vector<std::string> input;
    for (int i = 0; i < 3000; i++)
        input.push_back(R"({"jsonrpc":"2.0","method":"n","params":)" + std::to_string(i) + "}");
    outcome literal = run(input, peer::reading, false);
    outcome gathered = run(input, peer::reading, true);
    EXPECT_EQ(gathered.app, literal.app);
    EXPECT_EQ(lines(gathered.app).size(), 3000u);
}

}  // namespace
