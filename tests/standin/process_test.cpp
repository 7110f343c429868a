// The stand-in app as a process: started in a temporary data directory and
// reached through its socket the way the relay reaches it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Generous: a loaded two-core machine under the sanitizers is slow.
constexpr int WAIT_MS = 15000;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<json> json_lines(const std::string &path) {
    std::vector<json> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One running stand-in; killed at the end of the test if still alive.
struct standin {
    pid_t pid = -1;
    std::string dir, err;

    // Starts the program on `dir` with `args`, its stderr appended to `err`.
    void start(const std::string &data_dir, const std::string &err_path, std::vector<std::string> args = {}) {
        dir = data_dir;
        err = err_path;
        args.insert(args.begin(), {STANDIN_BIN, "--data-dir", dir});
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(e, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    std::string sock() const { return dir + "/mcp.sock"; }
    std::string key() const {
        std::string k = read_file(dir + "/console.key");
        while (!k.empty() && (k.back() == '\n' || k.back() == '\r' || k.back() == ' ')) k.pop_back();
        return k;
    }

    // Waits until the socket accepts a connection. False when the process
    // ended or the time ran out.
    bool listening() {
        for (long long end = now_ms() + WAIT_MS; now_ms() < end;) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            int fd = connect_to(sock());
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the process to end; its exit status, 128+signal when killed,
    // or -1 when it did not end in time.
    int wait_end() {
        for (long long end = now_ms() + WAIT_MS; now_ms() < end;) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    int stop(int sig = SIGTERM) {
        kill(pid, sig);
        return wait_end();
    }

    ~standin() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One connection to the app, as the relay makes it.
struct peer {
    int fd = -1;
    std::string in;
    bool eof = false;

    explicit peer(const std::string &sock) : fd(connect_to(sock)) {}
    ~peer() {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }

    void send(const std::string &line) {
        std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            ASSERT_GT(w, 0) << strerror(errno);
            done += size_t(w);
        }
    }
    void send(const json &j) { send(j.dump()); }
    void send(const char *line) { send(std::string(line)); }
    void hello(const std::string &key) { send(json{{"hello", "quillmont-mcp/1"}, {"key", key}, {"pid", getpid()}}); }

    // The next line, or nothing when none comes within `ms` or the app closed.
    std::optional<std::string> line(int ms = WAIT_MS) {
        long long end = now_ms() + ms;
        for (;;) {
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                std::string l = in.substr(0, nl);
                in.erase(0, nl + 1);
                return l;
            }
            if (eof) return std::nullopt;
            long long left = end - now_ms();
            if (left <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0) continue;
            char buf[65536];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0)
                eof = true;
            else
                in.append(buf, size_t(r));
        }
    }

    json answer(int ms = WAIT_MS) {
        auto l = line(ms);
        if (!l) return nullptr;
        return json::parse(*l, nullptr, false);
    }

    // True when the app closes the connection within `ms` without a line.
    bool closed_within(int ms = WAIT_MS) {
        auto l = line(ms);
        return !l && eof;
    }
};

json request(const json &id, const std::string &method, const json &params = nullptr) {
    json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r;
}

json execute(const json &id, const std::string &op, const json &args = nullptr) {
    json input = {{"operation", op}};
    if (!args.is_null()) input["arguments"] = args;
    return request(id, "tools/call", {{"name", "execute"}, {"arguments", input}});
}

class StandinProcess : public ::testing::Test {
  protected:
    std::string root, dir, err;
    void SetUp() override {
        char tmpl[] = "/tmp/standin-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/app";
        err = root + "/stderr";
    }
    void TearDown() override { fs::remove_all(root); }

    // A stand-in on `dir`, listening, or a failed assertion.
    void start(standin &app, std::vector<std::string> args = {}) {
        app.start(dir, err, args);
        ASSERT_TRUE(app.listening()) << read_file(err);
    }

    std::string log_path() const { return root + "/calls.log"; }
};

// Sends one execute call and returns its structuredContent.
json run(peer &p, const json &id, const std::string &op, const json &args = nullptr) {
    p.send(execute(id, op, args));
    json a = p.answer();
    EXPECT_EQ(a["id"], id) << a;
    EXPECT_EQ(a["result"]["isError"], false) << a;
    return a["result"]["structuredContent"];
}

}  // namespace

TEST_F(StandinProcess, MakesAPrivateDirectoryAndAFreshKeyEachRun) {
    standin app;
    start(app, {"--quiet"});
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/console.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string first = app.key();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    // The line comes right after the socket starts listening, not before.
    std::string said;
    for (long long end = now_ms() + WAIT_MS; said.empty() && now_ms() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        said = read_file(err);
    }
    EXPECT_EQ(said, "quillmont-standin: listening on " + app.sock() + "\n");
    EXPECT_EQ(app.stop(), 0);

    standin again;
    start(again);
    EXPECT_NE(again.key(), first);
    EXPECT_EQ(again.stop(), 0);

    standin given;
    start(given, {"--key", "c0ffee"});
    EXPECT_EQ(given.key(), "c0ffee");
    peer p(given.sock());
    p.hello("c0ffee");
    p.send(request(1, "ping"));
    EXPECT_EQ(p.answer()["result"], json::object());
}

TEST_F(StandinProcess, ServesASessionAsTheRelayDrivesIt) {
    standin app;
    start(app, {"--quiet"});
    peer p(app.sock());
    ASSERT_TRUE(p.ok());
    p.hello(app.key());
    p.send(request(0, "initialize",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
    json init = p.answer();
    EXPECT_EQ(init["id"], 0);
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    p.send(request("t1", "tools/list"));
    EXPECT_EQ(p.answer()["result"]["tools"][0]["name"], "execute");

    EXPECT_EQ(run(p, 2, "service_status", {{"service", "web"}})["status"], "running");
    EXPECT_EQ(run(p, 3, "stop_service", {{"service", "web"}})["status"], "stopped");
    EXPECT_EQ(run(p, 4, "service_status", {{"service", "web"}})["status"], "stopped");

    // After a reconnection the relay replays the session under its own id.
    peer again(app.sock());
    again.hello(app.key());
    again.send(request("quillmont-relay-initialize", "initialize", {{"protocolVersion", "2025-11-25"}}));
    again.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    again.send(execute(2, "service_status", {{"service", "web"}}));
    json replayed = again.answer();
    EXPECT_EQ(replayed["id"], "quillmont-relay-initialize");
    EXPECT_EQ(replayed["result"]["protocolVersion"], "2025-11-25");
    json resent = again.answer();
    EXPECT_EQ(resent["id"], 2);
    EXPECT_EQ(resent["result"]["structuredContent"]["status"], "stopped");
    EXPECT_EQ(app.stop(), 0);
}

TEST_F(StandinProcess, ABadHelloClosesOnlyThatConnection) {
    standin app;
    start(app, {"--quiet"});
    std::string key = app.key();
    std::string wrong = key;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const std::string hellos[] = {
        json{{"hello", "quillmont-mcp/1"}, {"key", wrong}, {"pid", 1}}.dump(),
        json{{"hello", "quillmont-mcp/2"}, {"key", key}, {"pid", 1}}.dump(),
        request(1, "initialize").dump(),
        "not json at all",
    };
    peer good(app.sock());
    good.hello(key);
    for (const std::string &h : hellos) {
        size_t notes = read_file(err).size();
        peer bad(app.sock());
        ASSERT_TRUE(bad.ok());
        bad.send(h + "\n" + request(9, "ping").dump());
        EXPECT_TRUE(bad.closed_within()) << h;
        // One diagnostic line, even under --quiet.
        std::string said = read_file(err).substr(notes);
        EXPECT_NE(said.find("quillmont-standin: connection "), std::string::npos) << h << "\n" << said;
        EXPECT_NE(said.find("closed"), std::string::npos) << said;
        good.send(request(h.size(), "ping"));
        EXPECT_EQ(good.answer()["id"], h.size());
    }
}

TEST_F(StandinProcess, ServesTwoConnectionsAtOnce) {
    standin app;
    start(app, {"--call-log", log_path()});
    peer a(app.sock()), b(app.sock());
    a.hello(app.key());
    b.hello(app.key());
    // The same ids on both: each connection gets its own answers.
    a.send(execute(1, "list_services"));
    b.send(execute(1, "consoles"));
    a.send(execute(2, "host_status"));
    b.send(execute(2, "sessions"));
    EXPECT_TRUE(b.answer()["result"]["structuredContent"].contains("consoles"));
    EXPECT_TRUE(a.answer()["result"]["structuredContent"].contains("services"));
    EXPECT_TRUE(b.answer()["result"]["structuredContent"].contains("sessions"));
    EXPECT_TRUE(a.answer()["result"]["structuredContent"].contains("services_running"));
    std::vector<json> log = json_lines(log_path());
    ASSERT_EQ(log.size(), 4u);
    std::map<long, int> per_conn;
    for (const json &rec : log) per_conn[rec["conn"].get<long>()]++;
    EXPECT_EQ(per_conn, (std::map<long, int>{{2, 2}, {3, 2}})) << "connection 1 was the readiness probe";
}

TEST_F(StandinProcess, ASlowCallHoldsNoOtherCall) {
    standin app;
    start(app, {"--slow", "list_services=3000", "--quiet"});
    peer a(app.sock()), b(app.sock());
    a.hello(app.key());
    b.hello(app.key());
    a.send(execute("slow", "list_services"));
    a.send(request("quick", "ping"));
    b.send(execute("other", "host_status"));
    // The quick answers come while the slow one is still owed.
    EXPECT_EQ(b.answer()["id"], "other");
    EXPECT_EQ(a.answer()["id"], "quick");
    json slow = a.answer();
    EXPECT_EQ(slow["id"], "slow");
    EXPECT_TRUE(slow["result"]["structuredContent"].contains("services")) << slow;
}

TEST_F(StandinProcess, TheCallLogHoldsOneRecordPerExecutedCall) {
    standin app;
    start(app, {"--call-log", log_path()});
    peer p(app.sock());
    p.hello(app.key());
    p.send(request(1, "initialize"));
    p.send(request(2, "tools/list"));
    p.send(execute("act-1", "stop_service", {{"service", "web"}}));
    p.send(execute(-0, "load"));
    p.send(
        R"({"jsonrpc":"2.0","id":-0,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"no_such_thing"}}})");
    p.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"execute","arguments":{"operation":"load"}}})");
    for (int i = 0; i < 5; i++) ASSERT_FALSE(p.answer().is_null());
    std::string text = read_file(log_path());
    std::string pid = std::to_string(app.pid);
    EXPECT_EQ(text, "{\"id\":\"act-1\",\"operation\":\"stop_service\",\"pid\":" + pid +
                        ",\"conn\":2}\n"
                        "{\"id\":0,\"operation\":\"load\",\"pid\":" +
                        pid +
                        ",\"conn\":2}\n"
                        "{\"id\":-0,\"operation\":\"no_such_thing\",\"pid\":" +
                        pid + ",\"conn\":2}\n")
        << "connection 1 was the readiness probe";
}

TEST_F(StandinProcess, AnActingCallKilledInFlightRanOnceAndItsEffectStays) {
    standin app;
    start(app, {"--slow", "stop_service=60000", "--call-log", log_path()});
    std::string first_key = app.key();
    {
        peer p(app.sock());
        p.hello(first_key);
        p.send(execute(1, "stop_service", {{"service", "worker"}}));
        // The app handles lines in order, so once the ping behind it is answered
        // the call has begun (and acted), while its answer is still held back.
        p.send(request("after", "ping"));
        EXPECT_EQ(p.answer()["id"], "after");
        EXPECT_EQ(json_lines(log_path()).size(), 1u) << "recorded when it began";
        EXPECT_EQ(app.stop(SIGKILL), 128 + SIGKILL);
        EXPECT_TRUE(p.closed_within());
    }
    // The killed app left its socket file; the next one takes its place.
    ASSERT_TRUE(fs::is_socket(dir + "/mcp.sock"));
    standin next;
    start(next, {"--call-log", log_path()});
    EXPECT_NE(next.key(), first_key);
    peer p(next.sock());
    p.hello(next.key());
    EXPECT_EQ(run(p, 2, "service_status", {{"service", "worker"}})["status"], "stopped");
    EXPECT_EQ(run(p, 3, "audit")["acts"], 1);
    std::vector<json> log = json_lines(log_path());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["operation"], "stop_service");
    EXPECT_EQ(log[0]["id"], 1);
    EXPECT_NE(log[0]["pid"], log[1]["pid"]);
}

TEST_F(StandinProcess, ALiveSocketIsNeverTakenOver) {
    standin app;
    start(app);
    std::string key = app.key();
    standin second;
    second.start(dir, root + "/second.err");
    EXPECT_EQ(second.wait_end(), 1);
    EXPECT_NE(read_file(root + "/second.err").find("another app is already listening on " + app.sock()),
              std::string::npos)
        << read_file(root + "/second.err");
    // The first one still owns the socket and its key.
    EXPECT_EQ(app.key(), key);
    peer p(app.sock());
    p.hello(key);
    p.send(request(1, "ping"));
    EXPECT_EQ(p.answer()["id"], 1);
}

TEST_F(StandinProcess, AStaleSocketFileIsReplacedAndAnyOtherFileIsLeftAlone) {
    fs::create_directories(dir);
    {
        // A socket file that nobody listens on, as a crashed app leaves it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, (dir + "/mcp.sock").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
        close(fd);
    }
    standin app;
    start(app);
    peer p(app.sock());
    p.hello(app.key());
    p.send(request(1, "ping"));
    EXPECT_EQ(p.answer()["id"], 1);
    EXPECT_EQ(app.stop(), 0);

    std::ofstream(dir + "/mcp.sock") << "not a socket";
    standin refused;
    refused.start(dir, err);
    EXPECT_EQ(refused.wait_end(), 1);
    EXPECT_EQ(read_file(dir + "/mcp.sock"), "not a socket");
}

TEST_F(StandinProcess, EndsCleanlyOnTermAndInt) {
    for (int sig : {SIGTERM, SIGINT}) {
        standin app;
        start(app);
        peer p(app.sock());
        p.hello(app.key());
        p.send(request(1, "ping"));
        EXPECT_EQ(p.answer()["id"], 1);
        EXPECT_EQ(app.stop(sig), 0) << strsignal(sig);
        EXPECT_TRUE(p.closed_within());
        EXPECT_FALSE(fs::exists(app.sock())) << strsignal(sig);
        EXPECT_TRUE(fs::exists(dir + "/console.key"));
    }
}

TEST_F(StandinProcess, StatePersistsAcrossARestart) {
    std::string opened;
    {
        standin app;
        start(app);
        peer p(app.sock());
        p.hello(app.key());
        run(p, 1, "stop_service", {{"service", "web"}});
        opened = run(p, 2, "open_console", {{"service", "mailer"}})["id"].get<std::string>();
        EXPECT_EQ(app.stop(), 0);
    }
    standin app;
    start(app);
    peer p(app.sock());
    p.hello(app.key());
    EXPECT_EQ(run(p, 1, "service_status", {{"service", "web"}})["status"], "stopped");
    json consoles = run(p, 2, "consoles")["consoles"];
    EXPECT_EQ(consoles.back()["id"], opened);
    EXPECT_EQ(app.stop(), 0);

    // --fresh starts from the beginning again; a broken file stops the start.
    standin fresh;
    start(fresh, {"--fresh"});
    peer q(fresh.sock());
    q.hello(fresh.key());
    EXPECT_EQ(run(q, 1, "service_status", {{"service", "web"}})["status"], "running");
    EXPECT_EQ(fresh.stop(), 0);
    std::ofstream(dir + "/state.json") << "{\"services\":";
    standin broken;
    broken.start(dir, root + "/broken.err");
    EXPECT_EQ(broken.wait_end(), 1);
    EXPECT_NE(read_file(root + "/broken.err").find("state.json"), std::string::npos);
}

TEST_F(StandinProcess, BadPeersLoseOnlyTheirOwnConnection) {
    standin app;
    start(app, {"--quiet"});
    std::string key = app.key();
    peer good(app.sock());
    good.hello(key);

    // A line with no end in sight.
    {
        peer flood(app.sock());
        flood.hello(key);
        std::string chunk(1 << 20, 'x');
        int fd = flood.fd;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t sent = 0;
        for (long long end = now_ms() + WAIT_MS; sent <= (5u << 20) && now_ms() < end;) {
            ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (w > 0)
                sent += size_t(w);
            else if (w < 0 && errno != EAGAIN)
                break;  // closed by the app
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(flood.closed_within());
        EXPECT_NE(read_file(err).find("a line longer than"), std::string::npos);
    }
    // Half a line, then gone.
    {
        peer quitter(app.sock());
        quitter.hello(key);
        ASSERT_GT(write(quitter.fd, "{\"jsonrpc\":\"2.0\",\"id\":1,", 24), 0);
    }
    // Garbage after the hello is answered, and the connection lives on.
    good.send("][");
    json parse_error = good.answer();
    EXPECT_EQ(parse_error["error"]["code"], -32700);
    EXPECT_TRUE(parse_error["id"].is_null());
    good.send(request(1, "ping"));
    EXPECT_EQ(good.answer()["id"], 1);
}

TEST_F(StandinProcess, APeerThatNeverReadsDoesNotStallTheOthers) {
    standin app;
    start(app, {"--quiet"});
    std::string key = app.key();
    peer hog(app.sock());
    hog.hello(key);
    fcntl(hog.fd, F_SETFL, fcntl(hog.fd, F_GETFL) | O_NONBLOCK);
    // Ask for many large answers and read none, until the app stops taking
    // requests (its queue for this peer is full) or plenty has been sent.
    std::string batch;
    for (int i = 0; i < 100; i++) batch += request(i, "tools/list").dump() + "\n";
    size_t sent = 0;
    long long quiet_since = now_ms();
    while (sent < (32u << 20) && now_ms() - quiet_since < 500) {
        ssize_t w = ::send(hog.fd, batch.data(), batch.size(), MSG_NOSIGNAL);
        if (w > 0) {
            sent += size_t(w);
            quiet_since = now_ms();
            batch = batch.substr(size_t(w)) + batch.substr(0, size_t(w));  // keep whole lines in order
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    peer other(app.sock());
    other.hello(key);
    other.send(request("still", "ping"));
    EXPECT_EQ(other.answer()["id"], "still");
    // The hog gets its answers once it reads.
    fcntl(hog.fd, F_SETFL, fcntl(hog.fd, F_GETFL) & ~O_NONBLOCK);
    json first = hog.answer();
    EXPECT_EQ(first["id"], 0);
    EXPECT_EQ(first["result"]["tools"][0]["name"], "execute");
}

TEST(StandinUsage, BadCommandLinesExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--data-dir"},
        {"--data-dir", "/tmp/x", "--slow", "load"},
        {"--data-dir", "/tmp/x", "--slow", "load=fast"},
        {"--data-dir", "/tmp/x", "--slow", "=5"},
        {"--data-dir", "/tmp/x", "--key", "C0FFEE"},
        {"--data-dir", "/tmp/x", "--key", ""},
        {"--data-dir", "/tmp/x", "--bogus"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {STANDIN_BIN};
        args.insert(args.end(), c.begin(), c.end());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 1);
            dup2(nul, 2);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << testing::PrintToString(c);
    }
}
