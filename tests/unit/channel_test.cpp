/*
 * Exercises the relay's end of the app channel against real Unix sockets and a key file in a
 * temporary directory, and separately checks how a line from the app is recognised as an answer.
 * The connection tests write the key and start the listener first, because an attempt needs both;
 * the queue and loss tests take a ready socket pair from fake_channel instead. Results are read
 * mostly from the relay's globals, such as chan, to_app, to_app_since and lost_at. Since these are
 * shared by the whole process, the fixture resets them before and after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "channel.h"
#include "clock.h"
#include "relay_state.h"
#include "settings.h"

namespace {

// The count includes the dot entries and the descriptor opendir itself holds, so it means nothing
// alone. Two counts can be compared because both carry the same extra.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// A data directory with a listening socket, as the app keeps it.
struct Channel : testing::Test {
    std::string dir;
    // Stays -1 in tests that never call listen_at, which tells TearDown there is nothing to close.
    int listener = -1;
    void SetUp() override {
        reset_relay_state();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qrc-XXXXXX";
        dir = mkdtemp(tmpl);
        use_dir(dir);
    }
    void TearDown() override {
        reset_relay_state();
        if (listener >= 0) close(listener);
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE();
    }
    static void use_dir(const std::string &d) {
        snprintf(data_dir, sizeof data_dir, "%s", d.c_str());
        snprintf(sock_path, sizeof sock_path, "%s/mcp.sock", d.c_str());
    }
    // The bytes go out by size and in binary mode, so a key with a zero byte in the middle reaches
    // the file whole. Opening with "wb" empties the file, so each call replaces the previous key.
    void write_key(const std::string &bytes) const {
        FILE *f = fopen((dir + "/console.key").c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    void listen_at(const std::string &path) {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
        // Most connections made here are never accepted and simply wait in this backlog;
        // KeyFileRules alone leaves nine there.
        ASSERT_EQ(listen(listener, 64), 0);
    }
};

// The key as the relay reads it, which is also how quillmont-mcp judges
// whether the relay would have one to send.
TEST_F(Channel, KeyFileRules) {
    listen_at(sock_path);
    struct row {
        std::string file;
        std::string key;  // "" when the attempt must fail
    };
    const std::string hex300 = [] {
        std::string s;
        for (int i = 0; i < 300; i++) s += "0123456789abcdef"[i % 16];
        return s;
    }();
    const std::string hex255(255, 'a');
    // Trailing spaces, carriage returns and newlines are stripped, but a tab is not. What is left
    // must be one or more lowercase hex digits. The cut at 255 bytes comes before the check: "zz"
    // after 255 digits is never seen and the key passes, while a "g" as byte 255 is seen and fails
    // the attempt.
    const std::vector<row> rows = {
        {"abc123", "abc123"},
        {"0123456789abcdef", "0123456789abcdef"},
        {"f", "f"},
        {"abc123\r\n  \n", "abc123"},
        {"abc \r\n", "abc"},
        {"abc\n\n\n", "abc"},
        {hex255, hex255},
        {hex255 + "zz", hex255},  // only the first 255 bytes are read
        {hex300, hex300.substr(0, 255)},
        {std::string(254, 'a') + "g", ""},
        {"abc123\t", ""},
        {"ABC123", ""},
        {" abc123", ""},
        {"ab cd", ""},
        {"", ""},
        {"\n", ""},
        {"\r\n \n", ""},
        {std::string("ab\0cd", 5), ""},
        {"abcg", ""},
    };
    for (const auto &r : rows) {
        write_key(r.file);
        // Counted after write_key has closed its file, so a difference can come only from
        // connect_channel.
        int before = open_descriptors();
        int fd = connect_channel();
        SCOPED_TRACE(r.file);
        if (r.key.empty()) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(open_descriptors(), before);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(std::string(key), r.key);
            EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            close(fd);
        }
    }
    // The listener is still up, so the missing key file alone makes this attempt fail.
    unlink((dir + "/console.key").c_str());
    EXPECT_EQ(connect_channel(), -1);
}

TEST_F(Channel, NoListenerFailsWithoutLeakingDescriptors) {
    write_key("ab");
    int before = open_descriptors();
    for (int i = 0; i < 200; i++) ASSERT_EQ(connect_channel(), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Channel, SocketPathOf103BytesIsUsedAnd104IsNot) {
    write_key("ab");
    // The directory and slash take 16 bytes, so 87 or 88 letters fill the name up to the wanted
    // length.
    for (size_t want : {103u, 104u}) {
        std::string path = dir + "/";
        path += std::string(want - path.size(), 's');
        ASSERT_EQ(path.size(), want);
        snprintf(sock_path, sizeof sock_path, "%s", path.c_str());
        if (want == 103) {
            listen_at(path);
            int fd = connect_channel();
            EXPECT_GE(fd, 0);
            if (fd >= 0) close(fd);
        } else {
            EXPECT_EQ(connect_channel(), -1);  // too long for the address: never tried
        }
    }
    sock_path[0] = 0;
    EXPECT_EQ(connect_channel(), -1);
}

TEST_F(Channel, HelloIsTheFirstLine) {
    write_key("00ff\n");
    listen_at(sock_path);
    // send_hello takes no descriptor, so chan must be set before it is called. The connection
    // completes in the listener's backlog, which lets one thread connect and write before it
    // accepts.
    chan = connect_channel();
    ASSERT_GE(chan, 0);
    send_hello();
    int app = accept(listener, nullptr, nullptr);
    char got[512] = {};
    ASSERT_GT(read(app, got, sizeof got - 1), 0);
    // The pid sent is that of the relay's parent, not its own, and the key appears without the
    // newline its file ended with.
    EXPECT_EQ(std::string(got),
              R"({"hello":"quillmont-mcp/1","key":"00ff","pid":)" + std::to_string(getppid()) + "}\n");
    close(app);
}

TEST_F(Channel, ForwardWithoutAChannelQueuesNothing) {
    forward("{\"id\":1}");
    EXPECT_EQ(to_app.len, 0u);
}

// Fills the socket pair until the kernel takes nothing more, so that every
// later byte stays in the relay's queue.
void fill_socket() {
    std::string junk(65536, 'j');
    // The loop ends only because chan is non-blocking: a full socket makes write return -1 instead
    // of waiting for a reader.
    while (write(chan, junk.data(), junk.size()) > 0) {}
}

TEST_F(Channel, TheQueueHoldsExactly32MiBAndOneByteMoreLosesTheChannel) {
    int app = fake_channel();
    fill_socket();
    // forward_n adds a newline, so each line of 1048575 bytes queues exactly 1 MiB and 32 of them
    // make 33554432. The empty line forwarded afterwards adds just its newline, giving the
    // 33554433 in the message.
    const size_t piece = 1 << 20;
    std::string line(piece - 1, 'x');
    for (int i = 0; i < 32; i++) forward_n(line.data(), line.size());
    EXPECT_EQ(to_app.len, QUEUE_LIMIT);
    EXPECT_GE(chan, 0);
    captured c = capture([] { forward(""); });
    EXPECT_EQ(chan, -1);
    EXPECT_EQ(to_app.len, 0u);
    EXPECT_EQ(c.err, "quillmont-relay: the app takes nothing; 33554433 bytes wait for it\n"
                     "quillmont-relay: the app's channel closed; 0 call(s) kept to send again\n");
    close(app);
}

TEST_F(Channel, PartialWritesKeepTheRestInOrderAndRestartTheClock) {
    int app = fake_channel();
    fill_socket();
    std::string a(100000, 'a'), b(100000, 'b');
    forward_n(a.data(), a.size());
    int64_t since = to_app_since;
    forward_n(b.data(), b.size());
    EXPECT_EQ(to_app_since, since);  // a write that would block changes nothing
    EXPECT_EQ(to_app.len, a.size() + b.size() + 2);
    // Reading the junk makes room in the socket; from here each flush_app can write a part and
    // each drain frees space for the next.
    drain(app);
    std::string got;
    int64_t deadline = now_ms() + 10000;
    while (to_app.len > 0 && now_ms() < deadline) {
        flush_app();
        got += drain(app);
    }
    got += drain(app);
    // Not strictly greater, since the whole transfer may finish within the same millisecond.
    EXPECT_GE(to_app_since, since);
    // After the junk, the two lines arrive whole and in order.
    EXPECT_EQ(got.substr(got.size() - a.size() - b.size() - 2), a + "\n" + b + "\n");
    close(app);
}

TEST_F(Channel, DropKeepsTheFirstLossTimeAndSchedulesTheNextTry) {
    retry_ms = 250;
    int app = fake_channel();
    // A nonzero lost_at means a loss is already being timed, so a further drop must leave it
    // alone; zero means none is, and the second drop below has to set it.
    lost_at = 42;
    capture([] { drop_channel(); });
    EXPECT_EQ(lost_at, 42);
    int64_t now = now_ms();
    // now is read after the drop, so next_try cannot be later than now + 250. The lower bound
    // allows a second for a slow machine.
    EXPECT_GE(next_try, now + 250 - 1000);
    EXPECT_LE(next_try, now + 250);
    lost_at = 0;
    capture([] { drop_channel(); });
    EXPECT_GT(lost_at, 0);
    close(app);
}

TEST_F(Channel, AWriteToADepartedAppLosesTheChannel) {
    int app = fake_channel();
    close(app);
    // The failure is met inside forward itself, with no separate flush_app call needed.
    captured c = capture([] { forward("{\"id\":1}"); });
    EXPECT_EQ(chan, -1);
    EXPECT_EQ(c.err, "quillmont-relay: the app's channel closed; 0 call(s) kept to send again\n");
}

TEST_F(Channel, TimeTheClientHeldTheRelayUpMovesTheAppsClocksOn) {
    struct {
        int64_t lost_at, held, since_after, lost_at_after;
    } cases[] = {
        {500, 40, 1040, 540},  // both clocks run: both move on
        {0, 40, 1040, 0},      // nothing owed: no answer clock to move
        {500, 0, 1000, 500},   // no time held
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.lost_at);
        to_app_since = 1000;
        lost_at = k.lost_at;
        app_clocks_shift(k.held);
        EXPECT_EQ(to_app_since, k.since_after);
        EXPECT_EQ(lost_at, k.lost_at_after);
    }
}

}  // namespace

namespace {

static std::string repeat(const std::string &s, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += s;
    return out;
}

// Only an answer settles a call: a line with an id and no method member.
// Keys count as written, whether the line holds the text "method" elsewhere
// or not, and an id after a malformed member is never reached.
TEST(AppLine, AnAnswerIsALineWithAnIdAndNoMethod) {
    // An id counts once it has been read, even if the line breaks off later, as with id 6; id 8
    // stands behind the malformed "tru e" and is missed. A "method" key inside result does not
    // count, as with id 4, and the escaped spelling in the line with id 5 is not decoded, so that
    // line is still an answer.
    struct {
        std::string line, id;  // id: the answer's id text, empty when the line is no answer
    } rows[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})", "7"},
        {R"({"jsonrpc":"2.0","id":"a b","error":{"code":-1,"message":"x"}})", R"("a b")"},
        {R"({"jsonrpc":"2.0","id":3,"method":"elicitation/create","params":{}})", ""},
        {R"({"method":"roots/list","id":0})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/progress"})", ""},
        {R"({"jsonrpc":"2.0","id":4,"result":{"text":"the \"method\" is x","method":1}})", "4"},
        {R"({"jsonrpc":"2.0","id":5,"result":{},"\u006dethod":"x"})", "5"},
        {R"({"id":6,"result":{"a":[1,2})", "6"},
        {R"({"x":tru e,"id":8,"result":{}})", ""},
        {R"({"result":{},"id":9})", "9"},
        {R"({"id":10,"result":{},"method":"m"})", ""},
        {R"({"id":15,"x":"method","result":{}})", "15"},
        {R"({"methodx":1,"method":"m","id":14})", ""},
        // Long lines, which are searched for the key in another way.
        {R"({"id":12,"result":{"text":")" + std::string(300, 'x') + R"("},"method":"m"})", ""},
        {R"({"id":13,"result":{"text":")" + std::string(300, 'x') + R"("}})", "13"},
        {R"({"id":17,"result":{"text":")" + repeat(R"(\")", 150) + R"("}})", "17"},
        {"[1]", ""},
        {"not json", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        app_line_info info;
        // The line is passed as a start and one past its end. info is not initialised here, so
        // classify_app_line has to set id on every path, to null when the line is no answer. The
        // range it gives for a string id includes the quotes.
        classify_app_line(r.line.data(), r.line.data() + r.line.size(), &info);
        EXPECT_EQ(info.id ? std::string(info.id, info.id_end) : std::string(), r.id);
    }
}

}  // namespace
