// quillmont-mcp as a process: started fresh or as the relay starts it when it
// hands a session over, fed through a pipe, its answers and diagnostics read
// back whole.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fallback.h"

namespace {

// Far beyond what any case needs, even under the sanitizers on a busy machine.
constexpr int GIVE_UP_MS = 60000;

// A descriptor of -1 means closed or not opened yet. finish() leans on this: poll skips negative
// descriptors, and the final clean-up closes just the ones still at 0 or above.
struct child {
    pid_t pid = -1;
    int in = -1;   // the server's standard input, ours to write
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

// What finish() gathers from one server's life. status has to go through WIFEXITED and
// WEXITSTATUS, as expect_clean_exit does, because it is not the exit code itself.
struct outcome {
    std::string out;
    std::string err;
    int status = -1;  // as waitpid gives it
};

// Read from the monotonic clock, so setting the system time during a run cannot stretch or shorten
// a deadline. For example, 2 s and 500000000 ns give 2500.
long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Starts the server with exactly these environment variables (plus the
// sanitizers' own, when set), as the relay's exec would: argv[0] only.
child start(const std::vector<std::string> &env) {
    // In each pair, index 0 is the reading end and index 1 the writing end. The server gets in[0],
    // out[1] and err[1]; the test keeps the other three.
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions run in the order they were added, so these closes come after the three dup2
    // calls and leave the copies at 0, 1 and 2 in place. The server must not keep in[1] in
    // particular: while it held a writing end of its own standard input, it would never see the
    // end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> vars = env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name)) vars.push_back(std::string(name) + "=" + value);
    std::vector<char *> envp;
    // envp holds pointers into the strings of vars, so vars must be complete before this loop and
    // stay alive and unchanged until posix_spawn has returned.
    for (std::string &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // A writable array, since argv takes char * and not const char *.
    char bin[] = FALLBACK_BIN;
    char *argv[] = {bin, nullptr};

    child c;
    EXPECT_EQ(posix_spawn(&c.pid, bin, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The test lets go of the server's ends. If it kept out[1] or err[1] open, its own reads would
    // not reach end of file after the server exits, and finish() would run into its deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    // Keeps these ends out of any server started later. An inherited copy of c.in would hold this
    // server's standard input open after finish() had closed it.
    for (int fd : {c.in, c.out, c.err}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // poll reports the pipe writable when it has some room, but a blocking write of a long input
    // would then wait until all of it fitted. If the server were meanwhile stuck writing answers
    // nobody reads, both sides would wait for each other.
    fcntl(c.in, F_SETFL, fcntl(c.in, F_GETFL) | O_NONBLOCK);
    return c;
}

// Writes input (then closes standard input unless keep_open), reads standard
// output and error until both end, and reaps the server. A server that has not
// ended after GIVE_UP_MS is killed and the test fails.
outcome finish(child &c, const std::string &input, bool keep_open = false) {
    outcome o;
    size_t sent = 0;
    // With nothing to send, the loop below never polls c.in and so never gets to the close that
    // follows the last byte. The end of input has to be given here.
    if (input.empty() && !keep_open) {
        close(c.in);
        c.in = -1;
    }
    long long deadline = now_ms() + GIVE_UP_MS;
    while (c.out >= 0 || c.err >= 0) {
        long long left = deadline - now_ms();
        // After the kill, control still passes through the clean-up and waitpid below, so the
        // server is reaped and whatever output was read is returned.
        if (left <= 0) {
            ADD_FAILURE() << "the server did not end; killed";
            kill(c.pid, SIGKILL);
            break;
        }
        // A negative descriptor makes poll ignore the entry and set its revents to 0. Streams that
        // have ended drop out this way, and so does standard input once everything is sent;
        // otherwise an idle, writable pipe would wake the loop without pause.
        pollfd p[3] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}, {sent < input.size() ? c.in : -1, POLLOUT, 0}};
        // An interrupted poll goes round again with the time left worked out afresh, so signals do
        // not extend the deadline.
        if (poll(p, 3, int(left)) < 0) continue;
        for (int i = 0; i < 2; i++) {
            int &fd = i == 0 ? c.out : c.err;
            // Any event counts, not just POLLIN: when the writer is gone poll may report POLLHUP
            // alone, and it takes the read returning 0 to mark the stream as ended.
            if (fd < 0 || p[i].revents == 0) continue;
            char chunk[65536];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0)
                (i == 0 ? o.out : o.err).append(chunk, size_t(n));
            else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        // An error event also leads here, and the write then reports what is wrong. A failure
        // other than EAGAIN or EINTR counts the rest of the input as sent, so the loop goes on
        // collecting output.
        if (p[2].revents) {
            ssize_t n = write(c.in, input.data() + sent, input.size() - sent);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = input.size();  // the server stopped reading
            // Closing right after the last byte is what tells the server that its input has ended.
            // Under keep_open the pipe stays open until the outputs are done.
            if (sent == input.size() && !keep_open) {
                close(c.in);
                c.in = -1;
            }
        }
    }
    // Closes standard input when keep_open held it, and the outputs too when the loop was left at
    // the deadline.
    for (int fd : {c.in, c.out, c.err})
        if (fd >= 0) close(fd);
    // This wait has no time limit, so it comes after the loop, when the outputs have been read to
    // their end or SIGKILL has been sent.
    waitpid(c.pid, &o.status, 0);
    return o;
}

outcome run(const std::vector<std::string> &env, const std::string &input) {
    child c = start(env);
    return finish(c, input);
}

// Splits at newlines and drops them: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines. Text after the last newline fails the test and is left out of the result.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "output ends inside a line";
    return lines;
}

// A failed ASSERT returns from this helper alone, so the calling test carries on. It guards the
// second check, as WEXITSTATUS means nothing for a server ended by a signal.
void expect_clean_exit(const outcome &o) {
    ASSERT_TRUE(WIFEXITED(o.status)) << "status " << o.status << "; stderr: " << o.err;
    EXPECT_EQ(WEXITSTATUS(o.status), 0) << o.err;
}

// id and params are pasted in as JSON text, so a string id brings its own quotes: R"("p")" with
// "ping" gives {"jsonrpc":"2.0","id":"p","method":"ping"}. Empty params leave the member out. The
// caller adds the newline.
std::string request(const std::string &id, const std::string &method, const std::string &params = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// operation goes between quotes without escaping, so it must hold no quote or backslash.
std::string call(const std::string &id, const std::string &operation) {
    return request(id, "tools/call", R"({"name":"execute","arguments":{"operation":")" + operation + "\"}}");
}

std::string initialize(const std::string &id, const std::string &version) {
    return request(id, "initialize",
                   R"({"protocolVersion":")" + version +
                       R"(","capabilities":{},"clientInfo":{"name":"test","version":"1"}})");
}

// The lines list of the relay's hand-over for the two calls 3 and "b", as the
// relay escapes it: 280 bytes.
const std::string TWO_CALLS =
    R"(["{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"host_status\"}}}","{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"consoles\"}}}"])";

const std::string FROM = "QUILLMONT_MCP_FROM=the relay";
const std::string INIT =
    R"(QUILLMONT_MCP_INIT={"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}})";
// Built from TWO_CALLS while the program starts up, so it has to stay below it: constants in one
// file are initialized from top to bottom.
const std::string LINES = "QUILLMONT_MCP_LINES=" + TWO_CALLS;

// One answer as the client should see it: the id's JSON text, and what it is:
// "unavailable" (the tool error), "result" (any other result) or an error code.
using answer = std::pair<std::string, std::string>;

// rule appears in failure messages and, with its punctuation replaced, as the test's name, so two
// cases must not end up with the same name.
struct session_case {
    const char *rule;
    std::vector<std::string> env;
    std::string input;
    std::vector<answer> answers;  // in order
    size_t notes;                 // diagnostics lines expected
};

class FallbackSession : public testing::TestWithParam<session_case> {};

// Checks the order of the answers as well as their content, since got is compared with the
// expected list as a whole. Calls handed over in the environment are expected before the answers
// to standard input.
TEST_P(FallbackSession, AnswersInOrder) {
    const session_case &c = GetParam();
    outcome o = run(c.env, c.input);
    expect_clean_exit(o);
    std::vector<answer> got;
    for (const std::string &line : lines_of(o.out)) {
        json a = json::parse(line);
        EXPECT_EQ(a["jsonrpc"], "2.0") << line;
        // An error gives its code as text, such as "-32601". A result with structuredContent gives
        // the code found inside it, and a result without it counts as "result".
        std::string kind = a.contains("error") ? a["error"]["code"].dump()
                           : a["result"].contains("structuredContent")
                               ? a["result"]["structuredContent"]["code"].get<std::string>()
                               : std::string("result");
        // dump() keeps the JSON form, so the number 3 becomes 3, the string b keeps its quotes,
        // and a missing or null id reads null.
        got.emplace_back(a["id"].dump(), kind);
    }
    EXPECT_EQ(got, c.answers) << c.rule << "\nstdout:\n" << o.out;
    std::vector<std::string> notes = lines_of(o.err);
    EXPECT_EQ(notes.size(), c.notes) << c.rule << "\nstderr:\n" << o.err;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a test
    // for a prefix.
    for (const std::string &n : notes) EXPECT_EQ(n.rfind("quillmont-mcp: ", 0), 0u) << n;
}

// In the first case, twelve lines bring nine answers: the notification and the two blank lines,
// one of them a lone carriage return, get none. In the last case, seven listed items bring two
// answers and five diagnostics: the number, the object, the two strings that hold no request and
// the notification each account for one.
INSTANTIATE_TEST_SUITE_P(
    Starts, FallbackSession,
    testing::Values(
        session_case{
            "a new session",
            {},
            initialize("1", "2025-06-18") + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                request("2", "tools/list") + "\n" + call("3", "host_status") + "\n" + request(R"("p")", "ping") + "\n" +
                request("4", "prompts/list") + "\n" + "not json\n" + "[1,2]\n" + "\n" + "\r\n" +
                R"({"jsonrpc":"2.0","id":5})" + "\n" + call("6", "start_service") + "\r\n",
            {{"1", "result"},
             {"2", "result"},
             {"3", "unavailable"},
             {R"("p")", "result"},
             {"4", "-32601"},
             {"null", "-32700"},
             {"null", "-32600"},
             {"5", "-32600"},
             {"6", "unavailable"}},
            0},
        session_case{"a new session that calls before it initializes",
                     {},
                     call("1", "consoles") + "\n" + request("2", "tools/list") + "\n",
                     {{"1", "unavailable"}, {"2", "result"}},
                     0},
        session_case{"a last line without its newline", {}, request("1", "ping"), {{"1", "result"}}, 0},
        session_case{"the relay's hand-over of two calls",
                     {FROM, INIT, LINES},
                     request("4", "tools/list") + "\n" + call(R"("c")", "bugs") + "\n",
                     {{"3", "unavailable"}, {R"("b")", "unavailable"}, {"4", "result"}, {R"("c")", "unavailable"}},
                     0},
        session_case{"a hand-over with no calls owed", {FROM, INIT}, request("1", "ping") + "\n", {{"1", "result"}}, 0},
        session_case{"a hand-over that lists an initialize",
                     {FROM, INIT,
                      "QUILLMONT_MCP_LINES=[" + json(initialize(R"("i")", "2024-11-05")).dump() + "," +
                          json(call("7", "load")).dump() + "]"},
                     "",
                     {{R"("i")", "result"}, {"7", "unavailable"}},
                     0},
        session_case{"lines and init without the relay's mark are ignored",
                     {INIT, LINES},
                     request("1", "ping") + "\n",
                     {{"1", "result"}},
                     0},
        session_case{"a mark that is not the relay's",
                     {"QUILLMONT_MCP_FROM=someone", INIT, LINES},
                     request("1", "ping") + "\n",
                     {{"1", "result"}},
                     1},
        session_case{"init not JSON",
                     {FROM, "QUILLMONT_MCP_INIT={", LINES},
                     "",
                     {{"3", "unavailable"}, {R"("b")", "unavailable"}},
                     1},
        session_case{"init unset", {FROM, LINES}, "", {{"3", "unavailable"}, {R"("b")", "unavailable"}}, 1},
        session_case{"lines not JSON",
                     {FROM, INIT, "QUILLMONT_MCP_LINES=[\"{"},
                     request("1", "ping") + "\n",
                     {{"1", "result"}},
                     1},
        session_case{"lines not an array",
                     {FROM, INIT, R"(QUILLMONT_MCP_LINES={"a":1})"},
                     request("1", "ping") + "\n",
                     {{"1", "result"}},
                     1},
        session_case{"bad items among good ones",
                     {FROM, INIT,
                      "QUILLMONT_MCP_LINES=[" + json(call("1", "host_status")).dump() + R"(,2,{"a":1},"nope","[3]",)" +
                          json(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").dump() + "," +
                          json(request("4", "unknown/method")).dump() + "]"},
                     request("5", "ping") + "\n",
                     {{"1", "unavailable"}, {"4", "-32601"}, {"5", "result"}},
                     5}),
    [](const testing::TestParamInfo<session_case> &info) {
        // GoogleTest accepts letters, digits and underscores in these names, so "init not JSON"
        // becomes init_not_JSON. The cast is needed because isalnum is undefined for negative char
        // values.
        std::string name;
        for (const char *ch = info.param.rule; *ch; ch++) name += isalnum((unsigned char)*ch) ? *ch : '_';
        return name;
    });

// Versions the server knows are given back as asked; the unknown 1999-01-01 gets 2025-11-25, the
// latest in the table. The ids are the table's indexes, so each answer can be matched to its row.
TEST(FallbackProcess, InitializeAnswersEachVersion) {
    std::vector<std::pair<std::string, std::string>> asked_and_given = {{"2024-11-05", "2024-11-05"},
                                                                        {"2025-03-26", "2025-03-26"},
                                                                        {"2025-06-18", "2025-06-18"},
                                                                        {"2025-11-25", "2025-11-25"},
                                                                        {"1999-01-01", "2025-11-25"}};
    std::string input;
    for (size_t i = 0; i < asked_and_given.size(); i++)
        input += initialize(std::to_string(i), asked_and_given[i].first) + "\n";
    outcome o = run({}, input);
    expect_clean_exit(o);
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), asked_and_given.size()) << o.out;
    for (size_t i = 0; i < lines.size(); i++) {
        json a = json::parse(lines[i]);
        EXPECT_EQ(a["id"], i);
        EXPECT_EQ(a["result"]["protocolVersion"], asked_and_given[i].second) << asked_and_given[i].first;
        EXPECT_EQ(a["result"]["serverInfo"]["name"], "quillmont-mcp");
        EXPECT_TRUE(a["result"]["capabilities"].contains("tools"));
        EXPECT_NE(a["result"]["instructions"].get<std::string>().find("not running"), std::string::npos);
    }
}

// The handed-over init sets the session's version: tools/list shows tool
// titles only to clients of 2025-06-18 or later.
TEST(FallbackProcess, HandOverTakesTheClientsVersion) {
    for (auto [version, titled] : {std::pair{"2024-11-05", false}, std::pair{"2025-06-18", true}}) {
        outcome o = run({FROM, std::string(R"(QUILLMONT_MCP_INIT={"protocolVersion":")") + version + "\"}"},
                        request("1", "tools/list") + "\n");
        expect_clean_exit(o);
        // Parsing the whole output at once also checks that there is a single answer, because a
        // second JSON value after the first would make parse throw.
        json a = json::parse(o.out);
        EXPECT_EQ(a["result"]["tools"][0]["name"], "execute");
        EXPECT_EQ(a["result"]["tools"][0].contains("title"), titled) << version;
    }
}

// The relay's own tool-error shape, byte for byte: the detail as the text of
// the one content item (quotes and backslashes escaped), then unchanged as
// structuredContent.
TEST(FallbackProcess, HandedOverCallsGetTheRelaysShape) {
    outcome o = run({FROM, INIT, LINES}, "");
    expect_clean_exit(o);
    // UNAVAILABLE is pasted in as it stands, so detail is valid JSON as long as that text needs no
    // escaping.
    std::string detail = std::string(R"({"code":"unavailable","message":")") + UNAVAILABLE + "\"}";
    // The same detail appears twice in an answer: as a string, where {"code" turns into {\"code\",
    // and as a plain object. Only the string form takes these backslashes.
    std::string escaped;
    for (char ch : detail) {
        if (ch == '"' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    std::string tail = R"(,"result":{"content":[{"type":"text","text":")" + escaped +
                       R"("}],"isError":true,"structuredContent":)" + detail + "}}";
    EXPECT_EQ(o.out, R"({"jsonrpc":"2.0","id":3)" + tail + "\n" + R"({"jsonrpc":"2.0","id":"b")" + tail + "\n");
    EXPECT_EQ(o.err, "");
}

// Lines of several MiB come through whole; one past the limit is refused on
// its own and the next line is answered.
TEST(FallbackProcess, LongLines) {
    // The padding alone is 3145728 bytes here and 17825792 in huge, so the accepted line length
    // must lie between the two. Both are far more than a pipe holds and reach the server in many
    // pieces.
    std::string big =
        request("1", "tools/call",
                R"({"name":"execute","arguments":{"operation":"load","pad":")" + std::string(3 << 20, 'x') + "\"}}");
    std::string huge = request("2", "ping", R"({"pad":")" + std::string(17 << 20, 'y') + "\"}");
    outcome o = run({}, big + "\n" + huge + "\n" + request("3", "ping") + "\n");
    expect_clean_exit(o);
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["result"]["structuredContent"]["code"], "unavailable");
    // The refused line is valid JSON with id 2, yet its answer carries a null id and the parse
    // error code: it is turned down for its length, without its id being used.
    EXPECT_EQ(json::parse(lines[1])["id"], nullptr);
    EXPECT_EQ(json::parse(lines[1])["error"]["code"], -32700);
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
    EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
}

// A client that closes its reading end while keeping standard input open:
// the server ends by itself, with status 0 and nothing on standard error.
TEST(FallbackProcess, EndsQuietlyWhenStandardOutputCloses) {
    child c = start({});
    // Closed before any input is sent, so the server's first answer already meets a pipe without a
    // reader. The -1 makes finish() wait on standard error alone, and keep_open rules out the end
    // of input as the reason for the exit.
    close(c.out);
    c.out = -1;
    outcome o = finish(c, request("1", "ping") + "\n", true);
    expect_clean_exit(o);
    EXPECT_EQ(o.err, "");
}

// finish() closes standard input at once for empty input, so this is a server that gets no line at
// all and must still exit with status 0.
TEST(FallbackProcess, EndsAtTheEndOfInput) {
    outcome o = run({}, "");
    expect_clean_exit(o);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

}  // namespace
