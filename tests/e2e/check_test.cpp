// quillmont-relay --check: one line per step (data directory, console.key,
// socket path, the app's listener, fallback server, timings) and a last line
// that says whether a host would reach the app, which is also the status.
// Each case sets up one state and names the lines it must produce.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace e2e {
namespace {

// Runs the relay program with --check once per row of a case table and compares its output and
// exit status with what the row expects. A row's arrange function changes the fixture's directory,
// key, listener or relay environment, then returns the starts of lines that must appear. The test
// body starts the relay, waits for it to end, splits its output and matches those starts. It then
// looks at what reached the app's socket. An empty list from arrange means the setup failed, so
// arrange must finish before the relay starts.
const std::string REACHED = "a host that starts quillmont-relay with these settings reaches the app";
// Shares its opening words with NO_SERVER but parts from it at the colon, so a prefix match cannot
// take one verdict for the other.
const std::string NOT_REACHED = "a host that starts quillmont-relay with these settings does not reach the app: the "
                                "relay hands the session over to quillmont-mcp, which answers that Quillmont is not "
                                "running";
const std::string NO_SERVER = "a host that starts quillmont-relay with these settings does not reach the app, and the "
                              "fallback server cannot be run either: the host gets no server at all";

// Declared ahead because the two types need each other: check_case names the fixture in a function
// pointer, and the fixture takes check_case as its parameter type.
struct E2eCheck;

// One row of the table. arrange is a plain function pointer, so a lambda used here cannot capture;
// whatever must outlive the call is stored in the fixture or in the relay options.
struct check_case {
    // Becomes the end of the GoogleTest test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    bool needs_root;
    // Arranges the state; returns the starts of lines the check must print.
    std::vector<std::string> (*arrange)(E2eCheck &t, relay_opts &o);
    // The expected exit status. It also selects later checks: 1 restricts the last line to the two
    // failure verdicts, and 0 lets the test inspect the hello left at the listener.
    int status;
};

struct E2eCheck : relay_fixture, ::testing::WithParamInterface<check_case> {
    std::thread app_side;  // an app that answers the check's connection, when a case needs one
    // Written by the app_side thread, so read it only after joining that thread.
    std::string hello_seen;

    void SetUp() override {
        // The base setup comes first because the chmod below needs the key file in place. With a
        // mode such as 0644 the key line would start with "warn" instead of "ok".
        relay_fixture::SetUp();
        // The app writes its key for its user alone.
        ASSERT_EQ(chmod((dir + "/console.key").c_str(), 0600), 0);
    }
    void TearDown() override {
        // Reached with a live thread when an assertion ends the test early. Destroying a joinable
        // std::thread terminates the process, and the thread uses the fixture's listener, so it is
        // joined before the base teardown.
        if (app_side.joinable()) app_side.join();
        relay_fixture::TearDown();
    }
    std::string key_path() const { return dir + "/console.key"; }
    // The uid is the test's own, so this line fits only cases where the relay runs as the same
    // user.
    std::string listening() const {
        return "ok    app: listening on " + sock() + ", as this user (uid " + std::to_string(geteuid()) + ")";
    }
    std::string key_taken() const {
        return listening() + ", and it kept the channel after the hello: it takes the key in " + key_path();
    }
    std::string key_failure(const std::string &what) const { return "FAIL  console.key: " + what; }
    // Empty unless a case sets it, and an empty std::function tests as false in the test body.
    std::function<void()> after;  // more checks once the check has run, when a case sets them
};

std::string err(int e) { return strerror(e); }

// A key that the relay's user cannot read: mode 0 is enough for an ordinary
// user; root reads anything, so then the check runs as nobody.
std::vector<std::string> unreadable_key(E2eCheck &t, relay_opts &o) {
    if (chmod(t.key_path().c_str(), 0) != 0) return {};
    if (geteuid() == 0) {
        // Lets uid 65534 pass through the directory, so that the refusal comes from the key file's
        // mode and not from the directory's.
        if (chmod(t.dir.c_str(), 0755) != 0) return {};
        o.as_user = 65534;
    }
    return {t.key_failure("cannot read the console key " + t.key_path() + ": " + err(EACCES) +
                          "; run the relay as the user who runs the app")};
}

// Nothing listens in these two cases, and only the key line is named; the row's status covers the
// failure as a whole.
std::vector<std::string> key_replaced_by(E2eCheck &t, bool fifo) {
    // The key goes first, since mkfifo and mkdir both fail on a name that exists. An ordinary open
    // of a FIFO for reading blocks while it has no writer, so the wait in the test body also
    // catches a check that hangs here.
    if (unlink(t.key_path().c_str()) != 0) return {};
    if ((fifo ? mkfifo(t.key_path().c_str(), 0600) : mkdir(t.key_path().c_str(), 0700)) != 0) return {};
    return {t.key_failure("the console key " + t.key_path() + " is not a regular file but " +
                          (fifo ? "a FIFO" : "a directory") + "; remove it")};
}

// A warning alone leaves the status at 0, as with a key others can read, a missing fallback or an
// ignored timing. The row with a quoted path has a warning and status 1 because no app listens in
// its new data directory.
const check_case CHECK_CASES[] = {
    {"all_good", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         if (!app_listen(t.a, t.sock())) return {};
         // The one row that names all seven lines; the others name only those that their state
         // affects.
         return {"ok    data directory " + t.dir + " (from QUILLMONT_RELAY_DATA)",
                 "ok    console.key " + t.key_path() + " holds a well-formed key",
                 "ok    socket path " + t.sock() + ": " + std::to_string(t.sock().size()) + " bytes, at most 103",
                 t.key_taken(),
                 "ok    fallback server " + std::string(STUB_BIN) + " (from QUILLMONT_RELAY_FALLBACK) can be run",
                 "ok    timings: give_up_ms 30000 (QUILLMONT_RELAY_GIVE_UP_MS), retry_ms 100 "
                 "(QUILLMONT_RELAY_RETRY_MS), write_ms 10000 (QUILLMONT_RELAY_WRITE_MS)",
                 REACHED};
     },
     0},
    {"no_key", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         // The app listens although the key is gone, which shows that the check still probes the
         // socket but sends no hello.
         if (unlink(t.key_path().c_str()) != 0 || !app_listen(t.a, t.sock())) return {};
         return {t.key_failure("no console key at " + t.key_path() + ": " + err(ENOENT) + "; start the app"),
                 t.listening() + "; no hello sent, since there is no usable key", NOT_REACHED};
     },
     1},
    // The app closes the channel as soon as it has read the hello, as it does
    // with a key it does not take.
    {"key_the_app_refuses", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         if (!app_listen(t.a, t.sock())) return {};
         // The refusal has to happen while the check is waiting, so it runs on its own thread. If
         // the accept fails, hello_seen stays empty and the comparison at the end of the test
         // fails.
         t.app_side = std::thread([&t] {
             conn refusing;
             if (!app_accept(t.a, refusing)) return;
             conn_line(refusing, t.hello_seen);
             conn_close(refusing);
         });
         return {"FAIL  app: listening on " + t.sock() + ", as this user (uid " + std::to_string(geteuid()) +
                     "), but it closed the channel right after the hello: it refuses the key in " + t.key_path() +
                     "; restart the app",
                 NOT_REACHED};
     },
     1},
    {"malformed_key", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         if (!write_file(t.key_path(), "0123ABCDEF\n", 0600) || !app_listen(t.a, t.sock())) return {};
         // Makes the final search for a leaked key look for this malformed text. Counting from 1,
         // byte 5 of 0123ABCDEF is the A.
         t.key = "0123ABCDEF";
         return {t.key_failure("the console key " + t.key_path() +
                               " is malformed: byte 5 is an upper-case hexadecimal digit, and the key is lower-case"),
                 t.listening(), NOT_REACHED};
     },
     1},
    {"unreadable_key", false, unreadable_key, 1},
    {"directory_in_place_of_the_key", false, [](E2eCheck &t, relay_opts &) { return key_replaced_by(t, false); }, 1},
    {"fifo_in_place_of_the_key", false, [](E2eCheck &t, relay_opts &) { return key_replaced_by(t, true); }, 1},
    {"key_that_others_can_read", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         if (chmod(t.key_path().c_str(), 0644) != 0 || !app_listen(t.a, t.sock())) return {};
         return {"warn  console.key " + t.key_path() +
                     " holds a well-formed key, but other users can read it (mode "
                     "0644); chmod 600 " +
                     t.key_path(),
                 REACHED};
     },
     0},
    {"data_directory_with_a_space_and_a_quote", false,
     [](E2eCheck &t, relay_opts &o) -> std::vector<std::string> {
         // The advice can be pasted into a shell as it is printed.
         std::string data = t.dir + "/App Support/it's";
         if (mkdir((t.dir + "/App Support").c_str(), 0755) != 0 || mkdir(data.c_str(), 0755) != 0 ||
             !write_file(data + "/console.key", t.key + "\n", 0644))
             return {};
         // Removes the fixture's own setting first, so that the variable is not in the environment
         // twice.
         std::erase_if(o.env, [](const std::string &v) { return v.rfind("QUILLMONT_RELAY_DATA=", 0) == 0; });
         o.env.push_back("QUILLMONT_RELAY_DATA=" + data);
         // The quote is opened but not closed, so that the key path and the directory line can
         // each add their own ending. A shell reads it's as 'it'\''s': close the quote, add an
         // escaped one, open it again.
         std::string quoted_dir = "'" + t.dir + "/App Support/it'\\''s";
         std::string quoted = quoted_dir + "/console.key'";
         std::string chmod_line = "chmod 600 " + quoted;
         // Changing to the root first shows that the printed command does not depend on the
         // working directory.
         std::string shell = "cd / && " + chmod_line;
         // Captures copies, because the lambda runs from the test body after arrange has returned
         // and its locals are gone.
         t.after = [shell, data]() {
             // The pasted command works: the key is the user's alone afterwards.
             EXPECT_EQ(system(shell.c_str()), 0) << shell;
             struct stat st {};
             EXPECT_EQ(stat((data + "/console.key").c_str(), &st), 0);
             // The mask drops the file type bits that st_mode also carries.
             EXPECT_EQ(st.st_mode & 0777, 0600u) << shell;
         };
         return {"ok    data directory " + quoted_dir + "' (from QUILLMONT_RELAY_DATA)",
                 "warn  console.key " + quoted + " holds a well-formed key, but other users can read it (mode 0644); " +
                     chmod_line};
     },
     1},
    {"nothing_listening", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         // No socket file was ever made, hence ENOENT; the next case leaves a file behind and gets
         // a refusal instead.
         return {"FAIL  app: nothing listens on " + t.sock() + ": " + err(ENOENT) + "; start the app", NOT_REACHED};
     },
     1},
    {"socket_left_by_an_app_that_died", false,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         if (!app_listen(t.a, t.sock())) return {};
         // Closing the descriptor does not remove the socket file, so a connect finds the path but
         // no listener.
         close(t.a.fd);
         t.a.fd = -1;
         // On macOS a full queue is refused too: the check cannot tell the two apart.
         return {"FAIL  app: " + t.sock() + ": refused (nothing listening, or its queue is full); start the app",
                 NOT_REACHED};
     },
     1},
    {"socket_of_another_user", true,
     [](E2eCheck &t, relay_opts &) -> std::vector<std::string> {
         if (!app_listen_as(t.a, t.sock(), 65534)) return {};
         return {"FAIL  app: " + t.sock() +
                     " belongs to another user (uid 65534; the relay runs as uid 0), so the key is not sent; run the "
                     "relay (the host) as the user who runs the app",
                 NOT_REACHED};
     },
     1},
    {"long_socket_path", false,
     [](E2eCheck &t, relay_opts &o) -> std::vector<std::string> {
         // Pads the name so that the socket path is exactly one byte over the limit. With a
         // 20-character t.dir, 74 letters are added: 20 + 1 + 74 + 9 = 104. The subtraction is
         // unsigned, so t.dir must be shorter than 94 characters.
         std::string data = t.dir + "/" + std::string(104 - t.dir.size() - 1 - strlen("/mcp.sock"), 'd');
         if (mkdir(data.c_str(), 0700) != 0 || !write_file(data + "/console.key", t.key, 0600)) return {};
         o.env = t.env({"QUILLMONT_RELAY_DATA=" + data});
         return {"ok    console.key " + data + "/console.key holds a well-formed key",
                 "FAIL  socket path " + data +
                     "/mcp.sock is 104 bytes, more than the 103 a local socket takes; choose a shorter data directory",
                 "FAIL  app: not tried, since the socket path is too long", NOT_REACHED};
     },
     1},
    {"missing_fallback", false,
     [](E2eCheck &t, relay_opts &o) -> std::vector<std::string> {
         if (!app_listen(t.a, t.sock())) return {};
         o.env = t.env({"QUILLMONT_RELAY_FALLBACK=" + t.dir + "/no-such-server"});
         return {t.listening(),
                 "warn  fallback server " + t.dir + "/no-such-server (from QUILLMONT_RELAY_FALLBACK) cannot be run: " +
                     err(ENOENT) + "; if the app goes away, the session ends instead of being handed over",
                 REACHED};
     },
     0},
    {"missing_fallback_and_no_app", false,
     [](E2eCheck &t, relay_opts &o) -> std::vector<std::string> {
         // No listener is set up either, which is what changes the verdict from NOT_REACHED to
         // NO_SERVER.
         o.env = t.env({"QUILLMONT_RELAY_FALLBACK=" + t.dir + "/no-such-server"});
         return {"FAIL  fallback server " + t.dir + "/no-such-server (from QUILLMONT_RELAY_FALLBACK) cannot be run: " +
                     err(ENOENT) + "; the host gets no server at all",
                 NO_SERVER};
     },
     1},
    {"ignored_timing", false,
     [](E2eCheck &t, relay_opts &o) -> std::vector<std::string> {
         if (!app_listen(t.a, t.sock())) return {};
         // One variable gets an unusable value and the other is passed as a bare name. Both are
         // expected at their defaults, 1000 and 15000, not at the 100 and 10000 seen in all_good.
         o.env = t.env({"QUILLMONT_RELAY_RETRY_MS=0x10", "QUILLMONT_RELAY_WRITE_MS"});
         return {"warn  timings: give_up_ms 30000 (QUILLMONT_RELAY_GIVE_UP_MS), retry_ms 1000 (default; "
                 "QUILLMONT_RELAY_RETRY_MS=\"0x10\" was ignored: not a whole number above 0), write_ms 15000 (default)",
                 REACHED};
     },
     0},
    {"missing_default_data_directory", false,
     [](E2eCheck &t, relay_opts &o) -> std::
                                        vector<std::string> {
                                            // With HOME inside the test directory, the default
                                            // path is one that was never created, and the user's
                                            // real data stays out of the test.
                                            o.env = t.env({"QUILLMONT_RELAY_DATA", "HOME=" + t.dir});
                                            std::string data = t.dir + "/Library/Application Support/Quillmont";
                                            // The default holds a space: the path is quoted as a shell takes it.
                                            return {
                                                "FAIL  data directory '" + data +
                                                    "' (the default, under HOME; the app keeps it there on macOS, and "
                                                    "on another system QUILLMONT_RELAY_DATA names it): " +
                                                    err(ENOENT),
                                                NOT_REACHED};
                                        },
     1},
};

TEST_P(E2eCheck, ReportsEveryStep) {
    const check_case &cc = GetParam();
    if (cc.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    relay_opts o;
    // Filled in before arrange runs, so that a case can edit this environment or replace it.
    o.env = env();
    o.args = {"--check"};
    std::vector<std::string> want = cc.arrange(*this, o);
    ASSERT_FALSE(want.empty()) << "the case could not be set up";
    ASSERT_TRUE(relay_start(r, o));
    ASSERT_TRUE(relay_wait(r)) << "the check did not end";
    // Status 127 with nothing on standard error is taken to mean that the other user could not
    // execute the program, which says nothing about the check itself.
    if (o.as_user >= 0 && relay_exit_code(r) == 127 && relay_err(r).empty())
        GTEST_SKIP() << "the relay's file cannot be run as uid " << o.as_user << " from here";
    std::string out;
    ASSERT_TRUE(relay_out_to_eof(r, out));
    EXPECT_EQ(relay_exit_code(r), cc.status) << out;
    EXPECT_EQ(relay_err(r), "") << "the check writes no diagnostics";

    // Six steps, each one tagged line, and the verdict.
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line, so a verdict without its newline would leave
    // six lines and fail the count below.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    // Fatal, because the loop below indexes the first six lines.
    ASSERT_EQ(lines.size(), 7u) << out;
    for (size_t i = 0; i < 6; i++) {
        const std::string tag = lines[i].substr(0, 6);
        EXPECT_TRUE(tag == "ok    " || tag == "warn  " || tag == "FAIL  ") << lines[i];
    }
    // Matches by prefix on any line: the order of the lines is not checked, and a row may leave
    // out how a line ends.
    for (const std::string &start : want) {
        bool found = false;
        for (const std::string &line : lines) found = found || line.rfind(start, 0) == 0;
        EXPECT_TRUE(found) << "no line starts with: " << start << "\n" << out;
    }
    if (after) after();
    EXPECT_EQ(out.find(key), std::string::npos) << "the check printed the key";
    // The last line is the verdict, and says no more than the steps did.
    if (cc.status == 1) {
        EXPECT_TRUE(lines.back() == NOT_REACHED || lines.back() == NO_SERVER) << out;
    }

    // The check sent the hello, as the relay does, and nothing else.
    if (app_side.joinable()) {
        // The join comes before the read of hello_seen, and it leaves the thread unjoinable, so
        // TearDown does not join it again.
        app_side.join();
        EXPECT_EQ(hello_seen, hello(key));
    } else if (a.fd >= 0 && !cc.needs_root && cc.status == 0) {
        // A local socket connection completes while it waits in the listener's queue, so the check
        // could connect, send its hello and exit before anyone accepted. The bytes and the end of
        // the stream are still there to read now.
        ASSERT_TRUE(app_accept(a, c)) << out;
        EXPECT_TRUE(conn_wait_eof(c));
        EXPECT_EQ(c.buf, hello(key) + "\n") << "the check sent something else to the app";
    }
}

INSTANTIATE_TEST_SUITE_P(States, E2eCheck, ::testing::ValuesIn(CHECK_CASES),
                         [](const ::testing::TestParamInfo<check_case> &info) { return info.param.name; });

}  // namespace
}  // namespace e2e
