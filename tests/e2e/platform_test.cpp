// Where Linux and macOS differ, each as a user meets it: the machine sleeps
// (here the relay is stopped, and its clock runs on), a terminal on standard
// input that poll() cannot wait on (here a preloaded poll() that answers as
// macOS's does), and an upgrade that removes the version folder a versioned
// install resolves to.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "support.h"

namespace e2e {
namespace {

struct E2ePlatform : relay_fixture {
    int pty_main = -1;  // the terminal's controlling side, or -1
    int pty_side = -1;  // the terminal the program under test reads

    void TearDown() override {
        relay_fixture::TearDown();
        if (pty_main >= 0) close(pty_main);
        if (pty_side >= 0) close(pty_side);
    }

    // A fresh terminal in raw mode; nonblocking sets O_NONBLOCK on its reading side.
    void open_terminal(bool nonblocking) {
        pty_main = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(pty_main, 0);
        ASSERT_EQ(grantpt(pty_main), 0);
        ASSERT_EQ(unlockpt(pty_main), 0);
        pty_side = open(ptsname(pty_main), O_RDWR | O_NOCTTY);
        ASSERT_GE(pty_side, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(pty_side, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(pty_side, TCSANOW, &t), 0);
        if (nonblocking) {
            ASSERT_EQ(fcntl(pty_side, F_SETFL, fcntl(pty_side, F_GETFL) | O_NONBLOCK), 0);
        }
    }

    // The environment with poll() as macOS has it.
    std::vector<std::string> macos_poll_env(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> e = env(extra);
        std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";  // the preloaded library comes before the runtime
        if (const char *v = getenv("ASAN_OPTIONS")) asan += std::string(":") + v;
        std::erase_if(e, [](const std::string &v) { return v.rfind("ASAN_OPTIONS=", 0) == 0; });
        e.push_back(asan);
        e.push_back(std::string("LD_PRELOAD=") + MACOS_POLL_LIB);
        return e;
    }

    // Processor time the process has used, in clock ticks; -1 when unknown.
    long cpu_ticks() const {
        std::optional<std::string> stat = read_file("/proc/" + std::to_string(r.pid) + "/stat");
        if (!stat) return -1;
        size_t at = stat->rfind(')');
        if (at == std::string::npos) return -1;
        // After the name: state, then fields 4.. ; utime and stime are fields 14 and 15.
        std::vector<std::string> fields;
        size_t pos = at + 2;
        while (pos < stat->size()) {
            size_t end = stat->find(' ', pos);
            if (end == std::string::npos) end = stat->size();
            fields.push_back(stat->substr(pos, end - pos));
            pos = end + 1;
        }
        if (fields.size() < 13) return -1;
        return std::stol(fields[11]) + std::stol(fields[12]);
    }
};

// The relay is stopped (as by a machine asleep on a clock that keeps
// counting) while the app is away, for longer than the app may stay away;
// meanwhile the app comes back. Woken, the relay tries the app before any
// give-up, and the session goes on there: the read call is sent again.
TEST_F(E2ePlatform, AClockJumpTriesTheAppBeforeItGivesUp) {
    ASSERT_NO_FATAL_FAILURE(open_session({"QUILLMONT_RELAY_GIVE_UP_MS=1500"}));
    ASSERT_NO_FATAL_FAILURE(initialize());
    const std::string call = execute_call("1", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
    // Stopped in its wait, as a sleeping machine finds it; a stop in the
    // middle of a pass hides nothing it measures.
    ASSERT_TRUE(relay_wait_waiting(r, wait_ms)) << relay_err(r);
    ASSERT_EQ(kill(r.pid, SIGSTOP), 0);
    ASSERT_TRUE(app_listen(a, sock()));
    usleep(4500 * 1000);
    ASSERT_EQ(kill(r.pid, SIGCONT), 0);
    ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(app_gets(replayed_initialize(CLIENT_PARAMS)));
    ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_TRUE(conn_send(c, result_line("1") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("1")));
    EXPECT_EQ(relay_err_count(r, "becomes today's server"), 0) << relay_err(r);
    EXPECT_EQ(relay_err_count(r, "the clock moved"), 1) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

// A relay started by hand in a terminal, where poll() cannot wait on
// standard input: it waits another way, carries what is typed, and stays.
TEST_F(E2ePlatform, ATerminalThatPollCannotWaitOnIsWaitedOnAnotherWay) {
    ASSERT_NO_FATAL_FAILURE(open_terminal(false));
    ASSERT_TRUE(app_listen(a, sock()));
    relay_opts o;
    o.env = macos_poll_env();
    o.stdin_fd = pty_side;
    ASSERT_TRUE(relay_start(r, o));
    ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    EXPECT_TRUE(relay_alive_after(r, 500)) << relay_err(r);
    const std::string init = initialize_line("0", CLIENT_PARAMS);
    ASSERT_EQ(write(pty_main, (init + "\n").data(), init.size() + 1), static_cast<ssize_t>(init.size() + 1));
    ASSERT_NO_FATAL_FAILURE(app_gets(init));
    ASSERT_TRUE(conn_send(c, result_line("0") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(result_line("0")));
    long before = cpu_ticks();
    usleep(1000 * 1000);
    long used = cpu_ticks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the relay spins while it waits";
}

// quillmont-mcp on such a terminal, blocking or not: it neither waits for
// a key before it looks for the app nor spins, and hands the session back
// when the app comes.
TEST_F(E2ePlatform, QuillmontMcpOnATerminalHandsBackWithoutSpinning) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_terminal(nonblocking));
        relay_opts o;
        o.exe = MCP_BIN;
        o.env = macos_poll_env({"QUILLMONT_MCP_RELAY=" + std::string(STUB_BIN)});
        o.stdin_fd = pty_side;
        ASSERT_TRUE(relay_start(r, o));
        EXPECT_TRUE(relay_alive_after(r, 300)) << relay_err(r);
        long before = cpu_ticks();
        usleep(1000 * 1000);
        long used = cpu_ticks() - before;
        EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "quillmont-mcp spins while it waits";
        ASSERT_TRUE(app_listen(a, sock()));
        EXPECT_TRUE(relay_wait_err(r, "quillmont-mcp: the app is back; handing the session to")) << relay_err(r);
        relay_kill(r);
    }
}

// A versioned install: the links' folder holds links into the version's
// folder, as Homebrew's bin does into its Cellar. An upgrade mid-session
// makes a new version folder and removes the old one, in which the relay's
// own file was found; the hand-over finds the fallback server through the
// folder the relay was started from.
TEST_F(E2ePlatform, AnUpgradeThatRemovesTheVersionFolderStillHandsOver) {
    auto install = [&](const std::string &version) {
        std::string bin = dir + "/Cellar/" + version + "/bin";
        for (const std::string &d : {dir + "/Cellar", dir + "/Cellar/" + version, bin}) mkdir(d.c_str(), 0755);
        ASSERT_TRUE(copy_file(relay_bin(), bin + "/quillmont-relay", 0755));
        ASSERT_TRUE(copy_file(STUB_BIN, bin + "/quillmont-mcp", 0755));
        mkdir((dir + "/bin").c_str(), 0755);
        for (const char *name : {"quillmont-relay", "quillmont-mcp"}) {
            std::string link = dir + "/bin/" + name;
            unlink(link.c_str());
            ASSERT_EQ(symlink(("../Cellar/" + version + "/bin/" + name).c_str(), link.c_str()), 0);
        }
    };
    ASSERT_NO_FATAL_FAILURE(install("1.0"));
    ASSERT_TRUE(app_listen(a, sock()));
    relay_opts o;
    o.exe = dir + "/bin/quillmont-relay";
    o.env = env({"QUILLMONT_RELAY_FALLBACK", "QUILLMONT_RELAY_GIVE_UP_MS=300"});
    ASSERT_TRUE(relay_start(r, o));
    ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
    ASSERT_NO_FATAL_FAILURE(app_gets(hello(key)));
    ASSERT_NO_FATAL_FAILURE(initialize());

    ASSERT_NO_FATAL_FAILURE(install("1.1"));
    remove_tree(dir + "/Cellar/1.0");
    const std::string call = execute_call("1", "host_status");
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    ASSERT_NO_FATAL_FAILURE(app_closes(1, false));
    std::string line;
    ASSERT_TRUE(relay_line(r, line)) << relay_err(r);
    EXPECT_EQ(line, stub_marker) << relay_err(r);
    relay_close_stdin(r);
    ASSERT_TRUE(relay_wait(r));
    EXPECT_EQ(relay_exit_code(r), 0) << relay_err(r);
    stub_record rec;
    ASSERT_TRUE(read_stub_record(record_path(), rec));
    EXPECT_EQ(rec.env["QUILLMONT_MCP_LINES"], lines_list({call}));
}

// quillmont-mcp paces itself by the relay's period, however large: one past
// every deadline must not overflow (the sanitizer build catches it).
TEST_F(E2ePlatform, QuillmontMcpTakesTheLargestPeriod) {
    relay_opts o;
    o.exe = MCP_BIN;
    o.env = env({"QUILLMONT_MCP_RELAY=" + std::string(STUB_BIN), "QUILLMONT_RELAY_RETRY_MS=9223372036854775807",
                 "QUILLMONT_RELAY_GIVE_UP_MS=9223372036854775807"});
    ASSERT_TRUE(relay_start(r, o));
    ASSERT_TRUE(relay_send(r, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(ping_result("1")));
    ASSERT_NO_FATAL_FAILURE(ends_cleanly());
}

}  // namespace
}  // namespace e2e
