#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "buffers.h"
#include "channel.h"
#include "clock.h"
#include "relay_state.h"

namespace {

std::vector<std::string> seen;
void record(const char *line) { seen.push_back(line); }

struct Buffers : testing::Test {
    buf b{};
    void SetUp() override { seen.clear(); }
    void TearDown() override { buf_free(&b); }
    void add(const std::string &s) { buf_add(&b, s.data(), s.size()); }
};

// The contents, and the zero after them, survive every growth, at and around
// the sizes where a block fills up.
TEST_F(Buffers, GrowthKeepsTheBytesAndTheZeroAfterThem) {
    std::string expected;
    for (size_t piece : {1u, 4094u, 1u, 1u, 8190u, 20000u}) {
        std::string s(piece, static_cast<char>('a' + expected.size() % 26));
        add(s);
        expected += s;
        ASSERT_EQ(std::string(b.data, b.len), expected);
        EXPECT_EQ(b.data[b.len], 0) << b.len;
        EXPECT_LT(b.len, b.cap);
    }
}

// After buf_reserve(n), n bytes go in without moving the block: the loop
// reads straight into the room it reserved.
TEST_F(Buffers, ReservedRoomTakesItsBytesWithoutMoving) {
    for (size_t n : {1u, 4095u, 4096u, 65536u}) {
        add("x");
        buf_reserve(&b, n);
        const char *before = b.data;
        add(std::string(n, 'r'));
        EXPECT_EQ(b.data, before) << n;
        EXPECT_EQ(b.data[b.len], 0);
    }
}

TEST_F(Buffers, DropKeepsTheRestAndTheZero) {
    add("hello world");
    buf_drop(&b, 6);
    EXPECT_STREQ(b.data, "world");
    EXPECT_EQ(b.len, 5u);
    buf_drop(&b, 5);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.data[0], 0);
}

// A queue that takes lines at its end and is written out from its front in
// pieces of every size keeps exactly its bytes, the zero after them, and the
// room it reserved.
TEST_F(Buffers, QueueWrittenOutInPiecesKeepsItsBytes) {
    std::string model;
    unsigned seed = 7;
    auto next = [&seed](unsigned below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    for (int step = 0; step < 4000; step++) {
        size_t n = next(3) == 0 ? next(70000) : next(300);
        if (next(2) == 0) {
            buf_reserve(&b, n);
            const char *before = b.data;
            std::string s(n, static_cast<char>('a' + step % 26));
            add(s);
            model += s;
            ASSERT_EQ(b.data, before) << step;
        } else {
            size_t d = n < model.size() ? n : model.size();
            buf_drop(&b, d);
            model.erase(0, d);
        }
        ASSERT_EQ(b.len, model.size()) << step;
        ASSERT_EQ(std::string(b.data, b.len), model) << step;
        ASSERT_EQ(b.data[b.len], 0) << step;
        ASSERT_LT(b.len, b.cap) << step;
    }
}

TEST_F(Buffers, LinesOfHandsCompleteLinesInOrderAndKeepsTheRest) {
    add("one\n\ntwo\r\nthr");
    EXPECT_EQ(lines_of(&b, record), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "two\r"}));
    EXPECT_EQ(std::string(b.data, b.len), "thr");
    add("ee\n");
    EXPECT_EQ(lines_of(&b, record, 3), 0);
    EXPECT_EQ(seen.back(), "three");
    EXPECT_EQ(b.len, 0u);
}

TEST_F(Buffers, AZeroByteEndsTheLineAsTheHandlerSeesIt) {
    add(std::string("ab\0cd\nef\n", 9));
    lines_of(&b, record);
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "ef"}));
}

TEST_F(Buffers, TheLimitAppliesOnlyToTheUnfinishedRest) {
    add(std::string(LINE_LIMIT, 'a'));
    EXPECT_EQ(lines_of(&b, record), 0);
    add("b");
    EXPECT_EQ(lines_of(&b, record), -1);
    EXPECT_EQ(b.len, LINE_LIMIT + 1);  // the bytes stay
    add("\nc");
    EXPECT_EQ(lines_of(&b, record), 0);  // a long line whose newline is here is handed over whole
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), LINE_LIMIT + 1);
    EXPECT_EQ(std::string(b.data, b.len), "c");
}

TEST_F(Buffers, ManyShortLinesInOneBuffer) {
    std::string s;
    for (int i = 0; i < 100000; i++) s += std::to_string(i) + "\n";
    add(s + "tail");
    lines_of(&b, record);
    ASSERT_EQ(seen.size(), 100000u);
    EXPECT_EQ(seen[99999], "99999");
    EXPECT_EQ(std::string(b.data, b.len), "tail");
}

TEST(OutLine, WritesTheTextAndOneNewline) {
    captured c = capture([] {
        out_line("");
        out_line("{\"a\":1}");
        out_line_n("xyz", 2);
    });
    EXPECT_EQ(c.out, "\n{\"a\":1}\nxy\n");
    EXPECT_EQ(c.err, "");
}

// Lines wait in the queue until it is written; a long line from the app goes
// at once, after what waited, so the client sees every line in order.
TEST(OutLine, ALongPassingLineGoesAtOnceAfterWhatIsQueued) {
    const std::string lng(OUT_DIRECT, 'L');
    struct {
        std::string passing;
        bool at_once;
    } rows[] = {{"short", false}, {std::string(OUT_DIRECT - 1, 's'), false}, {lng, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.passing.size());
        bool written_before_flush = false;
        captured c = capture([&] {
            out_line("queued");
            out_pass_n(r.passing.data(), r.passing.size());
            written_before_flush = out_pending() == 0;
        });
        EXPECT_EQ(c.out, "queued\n" + r.passing + "\n");
        EXPECT_EQ(written_before_flush, r.at_once);
    }
}

// Every way out writes what the client is owed first.
TEST(OutLine, TheWaysOutWriteWhatIsOwed) {
    struct {
        void (*quit)();
        int status;
    } rows[] = {{[] { quit_done(); }, 0}, {[] { quit_line_too_long(); }, 65}, {[] { quit_no_fallback("/x"); }, 69}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            out_line("owed");
            r.quit();
        }
        close(p[1]);
        std::string got;
        char chunk[256];
        ssize_t n;
        while ((n = read(p[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_EQ(got, "owed\n");
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == r.status);
    }
}

TEST(OutLine, AClosedOutputEndsTheProcessWithStatusZeroAndNoWord) {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            int p[2];
            if (pipe(p) != 0) abort();
            close(p[0]);
            dup2(p[1], 1);
            out_line("anyone there?");
            out_flush();
            _exit(3);
        },
        testing::ExitedWithCode(0), "^$");
}

// What a child process wrote to a stdout that a client handed over
// non-blocking and full, and read only after a pause of 300 ms; and how the
// child ended. The child runs fn and exits with its result.
struct held_up {
    std::string out;
    int status;
};
held_up run_held_up(int (*fn)()) {
    int p[2];
    if (pipe(p) != 0) abort();
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    std::string junk(65536, 'j');
    while (write(p[1], junk.data(), junk.size()) > 0) {}
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(p[0]);
        reset_relay_state();
        _exit(fn());
    }
    close(p[1]);
    usleep(300 * 1000);
    held_up h{"", -1};
    char chunk[65536];
    ssize_t n;
    while ((n = read(p[0], chunk, sizeof chunk)) > 0) h.out.append(chunk, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    h.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return h;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(OutLine, AWriteThatWouldBlockWaitsAndTheTimeHeldIsCounted) {
    held_up h = run_held_up([] {
        out_line("after the wait");
        if (out_waited_take() != 0) return 9;  // queued only: nothing waited yet
        out_flush();
        int64_t waited = out_waited_take();
        return waited >= 200 && out_waited_take() == 0 ? 7 : 8;
    });
    EXPECT_EQ(h.status, 7) << "0: ended at the full pipe; 8: the time held was not counted once; 9: written early";
    EXPECT_TRUE(ends_with(h.out, "jafter the wait\n"));
}

TEST(OutOfMemory, WritesWhatTheClientIsOwedEvenWhenItMustWaitForTheClient) {
    held_up h = run_held_up([]() -> int {
        out_line("owed");
        quit_failed("out of memory");
    });
    EXPECT_EQ(h.status, 70);
    EXPECT_TRUE(ends_with(h.out, "jowed\n")) << h.out.substr(h.out.size() > 20 ? h.out.size() - 20 : 0);
}

TEST(Note, OneLineWithThePrefix) {
    captured c = capture([] { note("connected to %s", "/tmp/x/mcp.sock"); });
    EXPECT_EQ(c.err, "quillmont-relay: connected to /tmp/x/mcp.sock\n");
    EXPECT_EQ(c.out, "");
}

}  // namespace
