// Start-up: the hello, the key file, the socket path, the start-up hand-over
// and what the fallback is given, closed std descriptors, a departed stdout
// reader, and a fallback that cannot be started.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support.h"

namespace e2e {
namespace {

// Runs the relay as a real process while the test plays both the app on the socket and the client
// on stdin and stdout. A start ends in a session whose first line is the hello, in a hand-over
// checked by expect_startup_handover, or in an exit with a status. SetUp leaves a valid key file
// and no listener, so a case that wants the app reachable must call app_listen before it starts
// the relay. Cases that loop call TearDown and SetUp in each round to get a fresh directory, relay
// and app.
struct E2eStartup : relay_fixture {
    // note() adds the prefix and the newline, so this can be appended to unreachable() and
    // compared with stderr byte for byte.
    const std::string not_running = note("becomes today's server (the app is not running)");

    // The line before the hand-over that says why the app was not reached.
    static std::string unreachable(const std::string &cause) { return note("the app cannot be reached: " + cause); }
    std::string no_socket() const { return "nothing listens on " + sock() + ": " + strerror(ENOENT); }

    // The relay must have become the stub at once: the client's stream
    // reaches it whole, argv holds the fallback path alone, and nothing is
    // added to its environment. Its diagnostics name the cause, then the
    // hand-over.
    void expect_startup_handover(const std::string &cause, const std::string &before, const std::string &fallback,
                                 const std::map<std::string, std::optional<std::string>> &env_seen = {}) {
        // The marker must be the first line on stdout, so a line the relay wrote there itself
        // fails here. The macro is needed because an ASSERT inside a helper returns from that
        // helper alone.
        ASSERT_NO_FATAL_FAILURE(stub_started());
        // Sent only once the stub runs, while `before` was sent earlier, so the two parts lie on
        // either side of the hand-over. Comparing their sum shows that no byte was lost or doubled
        // at the seam. Where `before` stops in mid-line the sum is no valid JSON, which does not
        // matter to a byte comparison.
        const std::string after = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
        ASSERT_TRUE(relay_send(r, after));
        stub_record rec;
        // Closes stdin, so nothing can be sent after it, and also requires exit status 0.
        ASSERT_NO_FATAL_FAILURE(stub_finishes(rec));
        EXPECT_EQ(rec.argv, std::vector<std::string>{fallback});
        EXPECT_EQ(rec.input, before + after);
        EXPECT_TRUE(rec.input_ended);
        EXPECT_EQ(rec.fds, (std::vector<int>{0, 1, 2})) << "descriptors leaked into the fallback";
        for (const char *name : {"QUILLMONT_MCP_INIT", "QUILLMONT_MCP_LINES", "QUILLMONT_MCP_FROM"}) {
            // nullopt means that the variable must be absent, which is the rule for a name that
            // env_seen does not list.
            auto want = env_seen.count(name) ? env_seen.at(name) : std::nullopt;
            EXPECT_EQ(rec.env[name], want) << name;
        }
        // Compares the whole of stderr, so a third line fails as much as a missing one.
        EXPECT_EQ(relay_err(r), unreachable(cause) + not_running);
    }
};

TEST_F(E2eStartup, HelloIsTheFirstLineAndArgumentsAreIgnoredAloud) {
    ASSERT_TRUE(write_file(dir + "/console.key", "0123abcdef\r\n  \n"));
    // Changes only the hello that the test expects; the relay takes its key from the file, which
    // has to be written separately.
    key = "0123abcdef";
    // The listener comes before the relay, since a relay that finds none at its start hands over
    // at once.
    ASSERT_TRUE(app_listen(a, sock()));
    relay_opts o;
    o.env = env();
    // The stand-in's option, given to the relay by mistake, among others.
    o.args = {"--data-dir", "/elsewhere", "-v", ""};
    ASSERT_TRUE(relay_start(r, o));
    ASSERT_TRUE(app_accept(a, c));
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_TRUE(relay_wait_err(r, note("connected to " + sock())));

    // The session works after the ignored arguments.
    std::string call = execute_call("1", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));

    relay_close_stdin(r);
    ASSERT_TRUE(relay_wait(r));
    EXPECT_EQ(relay_exit_code(r), 0);
    EXPECT_TRUE(conn_wait_eof(c)) << "the channel should be closed at the end";
    // Nothing may follow the call on the channel: the end of the session is shown by the close
    // alone.
    EXPECT_EQ(c.buf, "");
    // One note per argument, in the order given and ahead of the connection. The empty argument is
    // named too, which gives a note ending in "argument " and a newline.
    EXPECT_EQ(relay_err(r), note("ignoring argument --data-dir") + note("ignoring argument /elsewhere") +
                                note("ignoring argument -v") + note("ignoring argument ") +
                                note("connected to " + sock()));
}

// Each round puts something unusable at the key's path while a listener waits on the socket. The
// app is thus reachable, and only the key can be the cause of the hand-over.
TEST_F(E2eStartup, KeyFileThatIsRefusedHandsOverWithoutConnecting) {
    // What stands at the key's path instead of a regular file.
    enum class other { none, missing, fifo, directory, device };
    // `bytes` counts only for the kind `none`. `cause` stays empty for `missing`, whose message
    // has another shape and is built in the loop.
    struct key_case {
        const char *name;
        std::string bytes;
        other kind;
        std::string cause;  // after the key's path
    };
    // Positions count from 1: "0123abcdef" fills bytes 1 to 10, so a tab after it is byte 11, and
    // a leading space is byte 1.
    auto at = [](int n) {
        return " is malformed: byte " + std::to_string(n) + " is not a lower-case hexadecimal digit";
    };
    // CR, LF and space are cut from the end but a tab is not, so "0123abcdef\t\n" still fails at
    // byte 11 and "\r\n \n  " shrinks to nothing. The NUL case needs its explicit length of 10 (4
    // + 1 + 4 + 1); without it the string would stop at the NUL and leave "0123", a well-formed
    // key.
    const std::vector<key_case> cases = {
        {"empty", "", other::none, " is empty"},
        {"upper case", "0123ABCDEF\n", other::none,
         " is malformed: byte 5 is an upper-case hexadecimal digit, and the key is lower-case"},
        {"ends in a tab", "0123abcdef\t", other::none, at(11)},
        {"tab before the newline", "0123abcdef\t\n", other::none, at(11)},
        {"leading space", " 0123abcdef\n", other::none, at(1)},
        {"only line ends and spaces", "\r\n \n  ", other::none, " is empty"},
        {"NUL inside", std::string("0123\0abcd\n", 10), other::none, at(5)},
        {"not hex", "0123abcdefg\n", other::none, at(11)},
        {"missing", "", other::missing, ""},
        // No writer ever comes: opening it must not wait for one.
        {"a FIFO", "", other::fifo, " is not a regular file but a FIFO"},
        {"a directory", "", other::directory, " is not a regular file but a directory"},
        {"a device", "", other::device, " is not a regular file but a character device"},
    };
    for (const auto &kc : cases) {
        SCOPED_TRACE(kc.name);
        // gtest calls these once per test, not once per round. Without them a round would meet the
        // relay, socket and key path of the one before; the last round is cleaned up by gtest's
        // own TearDown.
        TearDown();
        SetUp();
        const std::string path = dir + "/console.key";
        int made = 0;  // what makes the key's path, 0 on success
        switch (kc.kind) {
        case other::none:
            made = write_file(path, kc.bytes) ? 0 : -1;
            break;
        case other::missing:
            made = unlink(path.c_str());
            break;
        case other::fifo:
            // SetUp's key file has to go first, because mkfifo, like mkdir and symlink, fails on a
            // path that exists. The || gives 0 only if both calls returned 0, and skips the second
            // if the first failed, so errno still tells why.
            made = unlink(path.c_str()) || mkfifo(path.c_str(), 0600);
            break;
        case other::directory:
            made = unlink(path.c_str()) || mkdir(path.c_str(), 0700);
            break;
        case other::device:
            // The expected cause speaks of a character device, so the relay must judge what the
            // link leads to and not the link. Reading this device would never reach an end.
            made = unlink(path.c_str()) || symlink("/dev/zero", path.c_str());
            break;
        }
        ASSERT_EQ(made, 0) << strerror(errno);
        ASSERT_TRUE(app_listen(a, sock()));
        ASSERT_NO_FATAL_FAILURE(start());
        // Ends in the middle of a line on purpose: a relay that read ahead for whole lines would
        // lose or hold back the tail.
        const std::string before = initialize_line("1", CLIENT_PARAMS) + "\n{\"jsonrpc\":";
        ASSERT_TRUE(relay_send(r, before));
        const std::string cause = kc.kind == other::missing ? "no console key at " + path + ": " + strerror(ENOENT)
                                                            : "the console key " + path + kc.cause;
        ASSERT_NO_FATAL_FAILURE(expect_startup_handover(cause, before, STUB_BIN));
        // The attempt failed before any socket was made: the app saw nothing.
        EXPECT_TRUE(app_no_connection(a, 0));
    }
}

TEST_F(E2eStartup, KeyFileThatIsAcceptedGivesTheHelloItsKey) {
    // The digits repeat every 16, so the 255th character (index 254, 254 % 16 = 14) is 'e'. A key
    // cut one character earlier or later would not match the hello.
    const std::string hex300 = [] {
        std::string s;
        for (int i = 0; i < 300; i++) s += "0123456789abcdef"[i % 16];
        return s;
    }();
    struct key_case {
        const char *name;
        std::string bytes;
        std::string key;
    };
    // Line ends and spaces are cut from the end even when mixed. The number of digits need not be
    // even, as the cases with 1 and 255 show.
    const std::vector<key_case> cases = {
        {"plain", "00ff", "00ff"},
        {"line ends and spaces cut", "abc123\r\n \n\r  ", "abc123"},
        {"300 characters give the first 255", hex300, hex300.substr(0, 255)},
        {"one character", "7", "7"},
    };
    for (const auto &kc : cases) {
        SCOPED_TRACE(kc.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(write_file(dir + "/console.key", kc.bytes));
        // open_session compares the hello with this. The member outlives TearDown, so the next
        // SetUp first writes the previous round's key, and write_file must replace it each time.
        key = kc.key;
        ASSERT_NO_FATAL_FAILURE(open_session());
    }
}

// Tests both sides of the limit. Linux has room for 108 bytes in sun_path, so the test can listen
// on the 104-byte path as well, and the refusal has to come from the relay's own check.
TEST_F(E2eStartup, SocketPathOf103BytesIsUsedAnd104IsNot) {
    for (size_t len : {size_t{103}, size_t{104}}) {
        SCOPED_TRACE(len);
        TearDown();
        SetUp();
        // A data dir whose "<dir>/mcp.sock" is exactly len bytes.
        std::string data = dir + "/";
        // Pads with 'd' to the exact length. With a dir of 20 bytes, data is 21, so for 103 it
        // adds 103 - 9 - 21 = 73. The sizes are unsigned: a dir of more than 93 bytes would make
        // the count wrap around.
        data += std::string(len - std::string("/mcp.sock").size() - data.size(), 'd');
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        // The setting moves the key file along with the socket. Without a key here, the relay
        // would hand over for that reason and the length would go untested.
        ASSERT_TRUE(write_file(data + "/console.key", key));
        std::string path = data + "/mcp.sock";
        ASSERT_EQ(path.size(), len);
        ASSERT_TRUE(app_listen(a, path));
        // env() drops its own entry of the same name before it adds this one, so the relay sees a
        // single data directory.
        ASSERT_NO_FATAL_FAILURE(start({"QUILLMONT_RELAY_DATA=" + data}));
        if (len == 103) {
            ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
            ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
            ASSERT_TRUE(relay_wait_err(r, note("connected to " + path)));
        } else {
            ASSERT_NO_FATAL_FAILURE(expect_startup_handover(
                "the socket path " + path + " is 104 bytes, more than the 103 a local socket takes", "", STUB_BIN));
            EXPECT_TRUE(app_no_connection(a, 0));
        }
    }
}

TEST_F(E2eStartup, NoAppHandsTheUntouchedStreamToTheFallback) {
    // Nothing has called app_listen, so the socket file does not exist and the cause is ENOENT.
    ASSERT_NO_FATAL_FAILURE(start());
    // A whole line, then half of one: the stub must get both from the first byte.
    const std::string before = initialize_line("1", CLIENT_PARAMS) + "\n{\"jsonrpc\":\"2.0\",";
    ASSERT_TRUE(relay_send(r, before));
    ASSERT_NO_FATAL_FAILURE(expect_startup_handover(no_socket(), before, STUB_BIN));
}

// Calls to answer are named by the relay alone: a list in its own
// environment would be answered as if this session had made those calls.
TEST_F(E2eStartup, HandOverVariablesTheRelayWasGivenPassThroughButTheLines) {
    ASSERT_NO_FATAL_FAILURE(start({"QUILLMONT_MCP_LINES=[\"x\"]", "QUILLMONT_MCP_FROM=someone"}));
    // QUILLMONT_MCP_INIT is not in this map, so it is still required to be absent.
    ASSERT_NO_FATAL_FAILURE(expect_startup_handover(
        no_socket(), "", STUB_BIN, {{"QUILLMONT_MCP_LINES", std::nullopt}, {"QUILLMONT_MCP_FROM", "someone"}}));
}

TEST_F(E2eStartup, ListenerWithAFullBacklogIsAnAbsentApp) {
    // Backlog 0 takes one waiting connection; ours fills it.
    ASSERT_TRUE(app_listen(a, sock(), 0));
    // Non-blocking, so that a queue already full would fail the connect below instead of hanging
    // the test.
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    sockaddr_un addr = unix_address(sock());
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // On Linux a non-blocking connect to a local socket with a full queue fails with EAGAIN, while
    // a blocking one waits for room. The expected cause is that error, so the relay must not sit
    // waiting in connect.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(
        expect_startup_handover("cannot connect to " + sock() + ": " + strerror(EAGAIN), "", STUB_BIN));
    close(filler);
}

TEST_F(E2eStartup, ListenerOfAnotherUserIsNeverGivenTheKey) {
    // Past this point the test and the relay run as root, which is why the expected message can
    // say "uid 0" outright.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ASSERT_TRUE(app_listen_as(a, sock(), 65534));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(expect_startup_handover(
        sock() + " belongs to another user (uid 65534; the relay runs as uid 0), so the key is not sent", "",
        STUB_BIN));
    // If the relay connected at all, it closed without writing a byte.
    if (app_accept(a, c, 0)) {
        // Holds whether the relay learns the owner before connecting or after: a connection is
        // allowed, a byte on it is not.
        EXPECT_TRUE(conn_wait_eof(c));
        EXPECT_EQ(c.buf, "") << "the key went to a foreign listener";
    }
}

// A new descriptor takes the lowest free number, so with 0, 1 or 2 closed the channel could land
// there. The app's bytes would then be read as client input, or client lines and diagnostics would
// be written to the app.
TEST_F(E2eStartup, ClosedStdDescriptorIsNeverTakenByTheChannel) {
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE(closed);
        TearDown();
        SetUp();
        ASSERT_TRUE(app_listen(a, sock()));
        relay_opts o;
        o.env = env();
        o.closed_fd = closed;
        ASSERT_TRUE(relay_start(r, o));
        ASSERT_TRUE(app_accept(a, c));
        // With stderr closed, "connected to" must not land on the channel.
        ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
        // A notification has no id, so the app can send it without a call waiting for an answer.
        const std::string notice = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}";
        if (closed == 0) {
            // An empty stdin ends the session; the app's bytes are never read as
            // client input.
            conn_send(c, execute_call("9", "host_status") + "\n");  // may find the relay gone
            ASSERT_TRUE(relay_wait(r));
            EXPECT_EQ(relay_exit_code(r), 0);
            EXPECT_TRUE(conn_wait_eof(c));
            EXPECT_EQ(c.buf, "");
            continue;
        }
        ASSERT_TRUE(conn_send(c, notice + "\n"));
        if (closed == 1) {
            // The line goes nowhere, and certainly not back to the app.
            EXPECT_TRUE(conn_quiet(c, 300));
        } else {
            ASSERT_NO_FATAL_FAILURE(client_gets(notice));
        }
        std::string call = execute_call("1", "consoles");
        // Losing stdout or stderr does not end the session: client lines must still reach the app.
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
        relay_close_stdin(r);
        ASSERT_TRUE(relay_wait(r));
        EXPECT_EQ(relay_exit_code(r), 0);
        EXPECT_TRUE(conn_wait_eof(c));
        EXPECT_EQ(c.buf, "");
    }
}

// Writing to a pipe or socket whose reader has gone raises SIGPIPE, which kills a process by
// default, or fails with EPIPE. The relay must turn that into status 0 with no further diagnostic.
TEST_F(E2eStartup, StdoutReaderGoneEndsQuietlyWithZero) {
    const char *triggers[] = {"an app line", "a relay-made reply"};
    for (const char *trigger : triggers) {
        SCOPED_TRACE(trigger);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session());
        relay_close_stdout(r);
        // Covers both sources of stdout lines: one passed on from the app and one the relay makes
        // itself. The id `true` is neither an integer nor a string, so the relay refuses it with
        // its own reply and the app is not needed.
        if (std::string(trigger) == "an app line")
            ASSERT_TRUE(conn_send(c, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n"));
        else
            ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}\n"));
        ASSERT_TRUE(relay_wait(r));
        EXPECT_EQ(relay_exit_code(r), 0);
        EXPECT_EQ(relay_err(r), note("connected to " + sock()));
    }
}

// No app listens and the fallback cannot be executed, so the relay has nobody to hand over to. It
// must report both failures, write nothing to stdout and leave the client's bytes in the pipe.
TEST_F(E2eStartup, FallbackThatCannotStartLeavesStdinUnreadAndExits69) {
    for (const char *name : {"missing", "not executable", "a directory"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        std::string path = dir + "/nope";
        int err = ENOENT;
        if (std::string(name) == "not executable") {
            path = dir + "/plain";
            // Without any execute bit execve fails with EACCES, even for root.
            ASSERT_TRUE(write_file(path, "#!/bin/sh\nexit 0\n", 0644));
            err = EACCES;
        } else if (std::string(name) == "a directory") {
            path = dir;
            // execve gives EACCES for a directory too. The message here comes from the failed
            // attempt, unlike the warning at start, which says "it is a directory".
            err = EACCES;
        }
        // stdin is our own pipe, so whatever the relay leaves in it stays ours to read.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const std::string bytes = initialize_line("1", CLIENT_PARAMS) + "\n{\"half\":";
        // Small enough for the pipe's buffer, so the write does not block although nobody reads
        // yet.
        ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Must be closed before the read loop below, which would otherwise wait for more input
        // instead of reaching the end.
        close(p[1]);
        relay_opts o;
        o.env = env({"QUILLMONT_RELAY_FALLBACK=" + path});
        o.stdin_fd = p[0];
        // The outcome is kept and asserted later, so that a failure does not return before the
        // pipe has been drained and its read end closed.
        bool started = relay_start(r, o);
        bool ended = started && relay_wait(r);
        std::string left;
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) left.append(buf, static_cast<size_t>(n));
        close(p[0]);
        ASSERT_TRUE(ended);
        EXPECT_EQ(relay_exit_code(r), 69);
        std::string out;
        ASSERT_TRUE(relay_out_to_eof(r, out));
        EXPECT_EQ(out, "");
        EXPECT_EQ(relay_err(r),
                  unreachable(no_socket()) + not_running + note("could not start " + path + ": " + strerror(err)));
        EXPECT_EQ(left, bytes) << "the relay consumed stdin";
    }
}

TEST_F(E2eStartup, SymlinkedRelayFindsTheFallbackBesideItsRealFile) {
    // Under env()'s rules the bare name removes the variable and the form with "=" sets it to
    // nothing. Both must lead to the default, the quillmont-mcp beside the relay.
    for (const char *setting : {"QUILLMONT_RELAY_FALLBACK", "QUILLMONT_RELAY_FALLBACK="}) {
        SCOPED_TRACE(setting);
        TearDown();
        SetUp();
        ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/link").c_str(), 0755), 0);
        ASSERT_TRUE(copy_file(relay_bin(), dir + "/real/quillmont-relay", 0755));
        ASSERT_TRUE(copy_file(STUB_BIN, dir + "/real/quillmont-mcp", 0755));
        // A decoy beside the link: finding it means the path was not resolved.
        ASSERT_TRUE(copy_file(STUB_BIN, dir + "/link/quillmont-mcp", 0755));
        ASSERT_EQ(symlink((dir + "/real/quillmont-relay").c_str(), (dir + "/link/quillmont-relay").c_str()), 0);
        // argv[0] is compared as text, and the way to the test's directory may itself contain
        // symlinks, so the expected path is resolved too. realpath allocates the result when given
        // nullptr, hence the free.
        char *real = realpath((dir + "/real").c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        std::string expected = std::string(real) + "/quillmont-mcp";
        free(real);

        relay_opts o;
        o.exe = dir + "/link/quillmont-relay";
        o.env = env({setting});
        ASSERT_TRUE(relay_start(r, o));
        ASSERT_NO_FATAL_FAILURE(expect_startup_handover(no_socket(), "", expected));
    }
}

// ---- why the app was not reached, named before the hand-over -----------------

struct startup_cause {
    // Becomes the last part of the test's name, where gtest takes only letters, digits and
    // underscores, and no duplicates.
    const char *name;
    bool needs_root;
    // Arranges the set-up; returns the cause that the relay must name.
    std::string (*arrange)(E2eStartup &t, relay_opts &o);
};

// Each cause is a test of its own with its own SetUp and TearDown, so arrange starts from a fresh
// directory and one failure does not hide the others.
struct E2eStartupCause : E2eStartup, ::testing::WithParamInterface<startup_cause> {};

TEST_P(E2eStartupCause, IsNamedBeforeTheHandOver) {
    const startup_cause &sc = GetParam();
    if (sc.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    relay_opts o;
    o.env = env();
    // Runs after o.env has its defaults and before the relay starts, so an entry may replace the
    // environment or choose the user.
    std::string cause = sc.arrange(*this, o);
    // An empty string is how arrange reports a failed set-up: gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    ASSERT_FALSE(cause.empty());
    ASSERT_TRUE(relay_start(r, o));
    std::string line;
    if (!relay_line(r, line)) {
        ASSERT_TRUE(relay_wait(r));
        // Status 127 with an empty stderr is taken to mean that the relay's file never ran, for
        // instance because that user cannot enter its directory. It is excused only where another
        // user was asked for; otherwise the missing marker is a failure.
        if (o.as_user >= 0 && relay_exit_code(r) == 127 && relay_err(r).empty())
            GTEST_SKIP() << "the relay's file cannot be run as uid " << o.as_user << " from here";
        FAIL() << "the fallback did not start; stderr: " << relay_err(r);
    }
    ASSERT_EQ(line, stub_marker);
    ASSERT_TRUE(relay_wait_err(r, not_running)) << relay_err(r);
    // The stub may add lines of its own after these.
    EXPECT_EQ(relay_err(r).substr(0, unreachable(cause).size() + not_running.size()), unreachable(cause) + not_running);
}

// A key file that the relay's user cannot read: mode 0 is enough for an
// ordinary user; root reads anything, so then the relay runs as nobody.
static std::string unreadable_key(E2eStartup &t, relay_opts &o) {
    std::string path = t.dir + "/console.key";
    if (chmod(path.c_str(), 0) != 0) return "";
    if (geteuid() == 0) {
        // The other user needs to search the directory to get as far as the key, so that EACCES
        // comes from the key's own mode.
        if (chmod(t.dir.c_str(), 0755) != 0) return "";
        o.as_user = 65534;
    }
    return "cannot read the console key " + path + ": " + strerror(EACCES);
}

// Puts a FIFO or a directory where SetUp left the key file, which is removed first because both
// calls fail on an existing path.
static std::string key_replaced_by(E2eStartup &t, bool fifo) {
    std::string path = t.dir + "/console.key";
    if (unlink(path.c_str()) != 0) return "";
    if ((fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700)) != 0) return "";
    return "the console key " + path + " is not a regular file but " + (fifo ? "a FIFO" : "a directory");
}

// The working directory's way to path, as "../../tmp/qe-..".
static std::string relative_to_cwd(const std::string &path) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return "";
    std::string up;
    // Adds one "../" per directory: from "/home/u", "/tmp/x" becomes "../../tmp/x". `path` must be
    // absolute, since its first character is dropped. getcwd returns a path free of symlinks, so
    // the count matches what ".." climbs.
    for (const char *p = cwd; *p; p++)
        if (*p == '/' && p[1]) up += "../";
    if (std::string(cwd) == "/") up = "";
    return up + path.substr(1);
}

// SetUp has written a valid key and nothing listens, so an entry changes only what its cause
// needs. The key entries need no listener: the relay must name the key's fault although the socket
// is missing as well.
const startup_cause STARTUP_CAUSES[] = {
    {"no_key_file", false,
     [](E2eStartup &t, relay_opts &) {
         unlink((t.dir + "/console.key").c_str());
         return "no console key at " + t.dir + "/console.key: " + strerror(ENOENT);
     }},
    {"unreadable_key", false, unreadable_key},
    {"key_is_a_directory", false, [](E2eStartup &t, relay_opts &) { return key_replaced_by(t, false); }},
    {"key_is_a_fifo", false, [](E2eStartup &t, relay_opts &) { return key_replaced_by(t, true); }},
    {"empty_key", false,
     [](E2eStartup &t, relay_opts &) {
         write_file(t.dir + "/console.key", "\n");
         return "the console key " + t.dir + "/console.key is empty";
     }},
    {"upper_case_key", false,
     [](E2eStartup &t, relay_opts &) {
         write_file(t.dir + "/console.key", "ABCDEF\n");
         return "the console key " + t.dir +
                "/console.key is malformed: byte 1 is an upper-case hexadecimal digit, and the key is lower-case";
     }},
    {"no_socket_file", false, [](E2eStartup &t, relay_opts &) { return t.no_socket(); }},
    {"socket_file_left_by_an_app_that_died", false,
     [](E2eStartup &t, relay_opts &) {
         // Listening, then gone without removing its file.
         if (!app_listen(t.a, t.sock())) return std::string();
         // Closing a listening socket does not remove its file, so a connect is refused instead of
         // failing with ENOENT.
         close(t.a.fd);
         // The number may soon belong to another descriptor, so it must not remain in the app for
         // TearDown to find.
         t.a.fd = -1;
         return t.sock() + ": refused (nothing listening, or its queue is full)";
     }},
    {"socket_of_another_user", true,
     [](E2eStartup &t, relay_opts &) {
         if (!app_listen_as(t.a, t.sock(), 65534)) return std::string();
         return t.sock() + " belongs to another user (uid 65534; the relay runs as uid 0), so the key is not sent";
     }},
    {"socket_path_too_long", false,
     [](E2eStartup &t, relay_opts &o) {
         // With a dir of 20 bytes this gives 104 - 20 - 1 - 9 = 74 letters, and 20 + 1 + 74 + 9 =
         // 104. The directory gets a valid key, or the missing key would be named instead.
         std::string data = t.dir + "/" + std::string(104 - t.dir.size() - 1 - strlen("/mcp.sock"), 'd');
         if (mkdir(data.c_str(), 0755) != 0 || !write_file(data + "/console.key", t.key)) return std::string();
         o.env = t.env({"QUILLMONT_RELAY_DATA=" + data});
         return "the socket path " + data + "/mcp.sock is 104 bytes, more than the 103 a local socket takes";
     }},
    {"data_directory_too_long_for_its_files", false,
     [](E2eStartup &t, relay_opts &o) {
         // The directory is 1016 bytes and "/console.key" adds 12, which makes 1028 and exceeds
         // 1023. It is not created, and a single name this long could not be on usual file
         // systems, so the length must be reported before any attempt to open the file.
         o.env = t.env({"QUILLMONT_RELAY_DATA=/" + std::string(1015, 'd')});
         return std::string("the path of console.key in the data directory does not fit in 1023 bytes");
     }},
    {"relative_data_directory", false,
     [](E2eStartup &t, relay_opts &o) {
         // "elsewhere" is not created, so the key is missing. The expected text holds the test's
         // own working directory, which the relay therefore has to share.
         std::string rel = relative_to_cwd(t.dir) + "/elsewhere";
         char cwd[4096];
         if (rel.empty() || !getcwd(cwd, sizeof cwd)) return std::string();
         o.env = t.env({"QUILLMONT_RELAY_DATA=" + rel});
         return "no console key at " + rel + "/console.key: " + strerror(ENOENT) + " (the data directory " + rel +
                " is relative to the working directory " + cwd + ")";
     }},
};

// The last argument names each test after its cause, as in ".../no_key_file", instead of by its
// index.
INSTANTIATE_TEST_SUITE_P(Causes, E2eStartupCause, ::testing::ValuesIn(STARTUP_CAUSES),
                         [](const ::testing::TestParamInfo<startup_cause> &info) { return info.param.name; });

// A fallback server that cannot be run is named at start, while the app is
// reachable, rather than first at a hand-over that then fails; the session
// goes on.
TEST_F(E2eStartup, FallbackThatCannotBeRunIsNamedAtStart) {
    const char *cases[] = {"missing", "not executable", "a directory"};
    for (std::string name : cases) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        std::string path = dir + "/no-such-server", why = strerror(ENOENT);
        if (name == "not executable") {
            path = dir + "/plain";
            why = strerror(EACCES);
            ASSERT_TRUE(write_file(path, "#!/bin/sh\nexit 0\n", 0644));
        } else if (name == "a directory") {
            path = dir;
            why = "it is a directory";
        }
        // The app is listening here, so the fallback's fault must be found by a check at start and
        // not by a failed hand-over.
        ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_FALLBACK=" + path}));
        const std::string warning = note("the fallback server " + path + " cannot be run (" + why +
                                         "); if the app goes away, the session ends instead of being handed over");
        ASSERT_TRUE(relay_wait_err(r, warning)) << relay_err(r);
        std::string call = execute_call("1", "host_status");
        ASSERT_TRUE(relay_send(r, call + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(call));
        // The client ends the session while the app is still there, so the fallback is not needed
        // and the status is 0 despite the warning.
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());
        // Fixes the order, connection first, and that the warning comes only once.
        EXPECT_EQ(relay_err(r), note("connected to " + sock()) + warning);
    }
}

}  // namespace
}  // namespace e2e
