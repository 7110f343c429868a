// quillmont-demo: one narrated MCP client session through quillmont-relay,
// against the stand-in app, across a restart of the app, the hand-over to
// quillmont-mcp once the app stays away, and the session's return to the app
// when it starts again. The demo is the client: it
// starts the relay with pipes, writes the client's lines and reads the
// answers, and it starts and stops the app. Every line between the client
// and the relay is printed, and every outcome the session should show is checked:
// the exit status is 0 only when all of them happened, so the demo doubles
// as an end-to-end check (--check: the same run, printing only failures).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "children.h"
#include "platform.h"
#include "show.h"
#include "socket_path.h"

using nlohmann::json;
using nlohmann::ordered_json;

struct settings {
    bool check = false;      // terse: print only what went wrong
    long retry_ms = 200;     // QUILLMONT_RELAY_RETRY_MS
    long give_up_ms = 4000;  // QUILLMONT_RELAY_GIVE_UP_MS
    long wait_ms = 30000;    // the longest wait for any one event
    std::string bin_dir;     // where the programs are; empty: beside the demo
};

// How long the slow operations of the stand-in take: far longer than the
// demo needs to stop the app while they run, so they are always in flight.
constexpr const char *SLOW_MS = "60000";

// The relay's notice to the client that the tools it was shown may have
// changed, byte for byte, as it writes it when the session comes back.
static const char *const TOOLS_LIST_CHANGED = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// ---- the run's state -------------------------------------------------------

static settings set;
static transcript out;
static std::string tmp_dir;                   // the run's temporary directory; empty before it exists
static std::string data_dir;                  // the app's data directory, inside tmp_dir
static std::string call_log;                  // the stand-in's call log, inside tmp_dir
static std::string relay_bin, standin_bin;    // the programs the demo starts
static std::string fallback_bin;              // quillmont-mcp, which the relay finds beside itself
static child relay;                           // the relay, after the hand-over quillmont-mcp in its process, and
                                              // after the hand-back the relay again
static child app;                             // the stand-in app now running (or last run)
static pid_t app_pids[4];                     // the process id of the first, second and third app, at 1 to 3
static bool app_listening;                    // the app now running has said "listening on"
static const char *server = "relay";          // who answers on the client's pipes, for the labels
static std::vector<std::string> relay_notes;  // the relay's standard error, then quillmont-mcp's
static std::map<std::string, std::vector<json>> answers;  // what the client received, by id text
static std::vector<std::string> strays;                   // client-bound lines that answer no id
static std::vector<std::string> sent_ids;                 // the ids of the client's requests, as sent
static std::vector<json> calls;                           // the records of the call log so far
static std::string call_log_part;                         // the call log's bytes after its last newline
static off_t call_log_read;                               // how much of the call log has been read
static volatile sig_atomic_t stop_signal;                 // a signal that asked the demo to stop

// Ends the run: the reason has been shown (or is shown by the catcher).
struct abandoned {
    std::string why;  // empty when it has been shown already
};

[[noreturn]] static void abandon(const std::string &why) { throw abandoned{why}; }

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- reading the children ----------------------------------------------

static void on_client_line(const std::string &line) {
    show_line(&out, TO_CLIENT, std::string(server) + " -> client", line);
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id"))
        answers[j["id"].dump()].push_back(j);
    else
        strays.push_back(line);
}

static void on_relay_note(const std::string &line) {
    bool mcp = line.rfind("quillmont-mcp:", 0) == 0;
    show_line(&out, DIAGNOSTIC, mcp ? "mcp stderr" : "relay stderr", line);
    relay_notes.push_back(line);
}

static void on_app_note(const std::string &line) {
    show_line(&out, DIAGNOSTIC, "app stderr", line);
    if (line.find("listening on ") != std::string::npos) app_listening = true;
}

// New records of the stand-in's call log: one per call that reached an app.
static void read_call_log() {
    int fd = open(call_log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[65536];
    ssize_t n;
    while ((n = pread(fd, chunk, sizeof chunk, call_log_read)) > 0) {
        call_log_read += n;
        call_log_part.append(chunk, size_t(n));
    }
    close(fd);
    size_t start = 0;
    for (size_t nl; (nl = call_log_part.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = call_log_part.substr(start, nl - start);
        show_line(&out, DIAGNOSTIC, "app call log", line);
        calls.push_back(json::parse(line, nullptr, false));
    }
    call_log_part.erase(0, start);
}

// Waits up to `ms` for output of the children and handles every line of it.
// The client's standard output is read before the diagnostics, so that a
// line written before a note is shown before it.
static void pump(long long ms) {
    pollfd fds[3] = {{relay.from_out, POLLIN, 0}, {relay.from_err, POLLIN, 0}, {app.from_err, POLLIN, 0}};
    // Short waits: the call log is a file, looked at between the waits.
    int r = poll(fds, 3, int(std::clamp<long long>(ms, 0, 20)));
    if (r < 0 && errno != EINTR) abandon(std::string("poll: ") + strerror(errno));
    std::vector<std::string> lines;
    read_lines(&relay.from_out, &relay.out_part, &lines);
    for (const std::string &l : lines) on_client_line(l);
    lines.clear();
    read_lines(&relay.from_err, &relay.err_part, &lines);
    for (const std::string &l : lines) on_relay_note(l);
    lines.clear();
    read_lines(&app.from_err, &app.err_part, &lines);
    for (const std::string &l : lines) on_app_note(l);
    read_call_log();
}

// Handles output until `done` holds. Gives up after settings.wait_ms (or
// `ms`), on a signal, and when the relay's process has ended meanwhile.
static void wait_for(const std::function<bool()> &done, const std::string &what, long long ms = 0) {
    long long deadline = now_ms() + (ms > 0 ? ms : set.wait_ms);
    for (;;) {
        if (done()) return;
        if (stop_signal) abandon("stopped while waiting for " + what);
        if (relay.to_in >= 0 && relay.from_out < 0 && relay.from_err < 0)
            abandon("the relay's process ended while the demo waited for " + what);
        long long left = deadline - now_ms();
        if (left <= 0)
            abandon("waited " + std::to_string((ms > 0 ? ms : set.wait_ms) / 1000) + " s in vain for " + what);
        pump(left);
    }
}

// ---- the client's side ----------------------------------------------------

static ordered_json request(int id, const char *method, ordered_json params = nullptr) {
    ordered_json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = std::move(params);
    return r;
}

// A call of the one tool, "execute", with its operation and the operation's arguments.
static ordered_json execute(int id, const char *op, ordered_json args = nullptr) {
    ordered_json input = {{"operation", op}};
    if (!args.is_null()) input["arguments"] = std::move(args);
    return request(id, "tools/call", {{"name", "execute"}, {"arguments", std::move(input)}});
}

static void send(const ordered_json &msg) {
    std::string line = msg.dump();
    show_line(&out, TO_SERVER, std::string("client -> ") + server, line);
    if (msg.contains("id")) sent_ids.push_back(msg["id"].dump());
    if (!write_line(&relay, line)) abandon("the relay no longer reads its standard input");
}

static const json *answer_to(int id) {
    auto it = answers.find(std::to_string(id));
    return it == answers.end() || it->second.empty() ? nullptr : &it->second.front();
}

// Waits until holds(id) is true for every id; what names the wait.
static void wait_each(const std::vector<int> &ids, std::string what, const std::function<bool(int)> &holds) {
    for (int id : ids) {
        what += ' ';
        what += std::to_string(id);
    }
    wait_for([&] { return std::all_of(ids.begin(), ids.end(), holds); }, what);
}

static void wait_answers(const std::vector<int> &ids) {
    wait_each(ids, "the answer to", [](int id) { return answer_to(id) != nullptr; });
}

// The code of a tool-error result ("interrupted", "updating", "unavailable"),
// or "" when the answer is anything else.
static std::string tool_code(const json *a) {
    if (!a || !a->contains("result")) return "";
    const json &r = (*a)["result"];
    if (!r.is_object() || r.value("isError", false) != true) return "";
    auto sc = r.find("structuredContent");
    if (sc == r.end() || !sc->is_object()) return "";
    auto code = sc->find("code");
    return code != sc->end() && code->is_string() ? code->get<std::string>() : "";
}

// A tool result of the app that is not an error: what the app's state says.
static const json *app_result(const json *a) {
    if (!a || !a->contains("result")) return nullptr;
    const json &r = (*a)["result"];
    if (!r.is_object() || r.value("isError", true) != false) return nullptr;
    auto sc = r.find("structuredContent");
    return sc != r.end() && sc->is_object() ? &*sc : nullptr;
}

static bool lists_execute(const json *a) {
    if (!a || !a->contains("result") || !(*a)["result"].is_object()) return false;
    const json &tools = (*a)["result"].value("tools", json::array());
    if (!tools.is_array()) return false;
    for (const json &t : tools)
        if (t.is_object() && t.value("name", "") == "execute") return true;
    return false;
}

// How many answers of an initialize the client has received, whatever their id.
static int initialize_answers() {
    int n = 0;
    for (const auto &[id, list] : answers)
        for (const json &a : list)
            n += a.contains("result") && a["result"].is_object() && a["result"].contains("serverInfo");
    return n;
}

// The "updating" answer as the relay writes it: the flag, and when to call again.
static bool is_updating(const json *a) {
    if (tool_code(a) != "updating") return false;
    const json &sc = (*a)["result"]["structuredContent"];
    long seconds = set.retry_ms < 1000 ? 1 : set.retry_ms / 1000;
    return sc.value("updating", false) == true && sc.value("retry_after_s", -1L) == seconds;
}

static void expect(bool ok, const std::string &what) {
    if (ok) {
        show_ok(&out, what);
        return;
    }
    show_fail(&out, what);
    throw abandoned{""};
}

// ---- the app's side ---------------------------------------------------------

static std::vector<std::string> child_env(const std::vector<std::string> &add) {
    // Settings left in the demo's own environment must not change the story.
    return child_environment({"QUILLMONT_RELAY_", "QUILLMONT_MCP_"}, add);
}

static void start_app(int round, const std::vector<std::string> &slow) {
    std::vector<std::string> args = {"--data-dir", data_dir, "--call-log", call_log, "--list-changed"};
    for (const std::string &s : slow) {
        args.push_back("--slow");
        args.push_back(s + "=" + SLOW_MS);
    }
    std::string why;
    app_listening = false;
    if (!start_child(&app, standin_bin, args, child_env({}), false, false, &why)) abandon(why);
    app_pids[round] = app.pid;
    wait_for([] { return app_listening || app.from_err < 0; }, "the app's \"listening on\" line");
    if (!app_listening) abandon("the stand-in app ended before it listened");
}

static void stop_app(int sig) {
    if (app.pid <= 0) abandon("the app ended before the demo stopped it");
    kill(app.pid, sig);
    wait_for([] { return app.from_err < 0 && reaped(&app); }, "the app to end");
    show_say(&out, "The app has ended (" + describe_status(app.status) + ").");
}

// The records of the call log with this id.
static std::vector<json> logged(int id) {
    std::vector<json> found;
    for (const json &rec : calls)
        if (rec.is_object() && rec.contains("id") && rec["id"] == id) found.push_back(rec);
    return found;
}

static bool logged_by(int id, pid_t pid) {
    for (const json &rec : logged(id))
        if (rec.value("pid", -1L) == long(pid)) return true;
    return false;
}

// Waits until the app has taken each call: the stand-in logs a call when it
// begins to run it, before any answer.
static void wait_logged(const std::vector<int> &ids, pid_t pid) {
    wait_each(ids, "the app's call log to show", [pid](int id) { return logged_by(id, pid); });
}

// Waits for the next diagnostic, from index `from` on, that holds `text`;
// `ms` as for wait_for.
static std::string wait_note(size_t from, const std::string &text, long long ms = 0) {
    std::string found;
    wait_for(
        [&] {
            for (size_t i = from; i < relay_notes.size() && found.empty(); i++)
                if (relay_notes[i].find(text) != std::string::npos) found = relay_notes[i];
            return !found.empty();
        },
        "the diagnostic \"" + text + "\"", ms);
    return found;
}

// ---- the session ------------------------------------------------------------

static void run_session() {
    std::string ms_retry = std::to_string(set.retry_ms), ms_give_up = std::to_string(set.give_up_ms);

    show_step(&out, "1. The stand-in app starts");
    show_say(&out,
             "It plays Quillmont: console.key and mcp.sock in its data directory, and a log of every executed call.");
    show_say(&out,
             "restart_service, service_status and consoles are slow in it, so that a restart catches them in flight.");
    show_say(&out, "It declares tools.listChanged, as an app whose tools may change from one version to the next.");
    start_app(1, {"restart_service", "service_status", "consoles"});

    show_step(&out, "2. The client starts the relay and opens its session");
    show_say(&out, "The demo is the client: quillmont-relay on pipes, with QUILLMONT_RELAY_RETRY_MS=" + ms_retry +
                       " and QUILLMONT_RELAY_GIVE_UP_MS=" + ms_give_up + ".");
    std::string why;
    std::vector<std::string> env =
        child_env({"QUILLMONT_RELAY_DATA=" + data_dir, "QUILLMONT_RELAY_RETRY_MS=" + ms_retry,
                   "QUILLMONT_RELAY_GIVE_UP_MS=" + ms_give_up});
    if (!start_child(&relay, relay_bin, {}, env, true, true, &why)) abandon(why);
    send(request(1, "initialize",
                 {{"protocolVersion", "2025-06-18"},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "quillmont-demo"}, {"version", "0.1.0"}}}}));
    wait_answers({1});
    const json *init = answer_to(1);
    expect(init->contains("result") &&
               (*init)["result"].value("serverInfo", json::object()).value("name", "") == "quillmont-standin",
           "the app answers initialize through the relay");
    expect((*init)["result"].value("/capabilities/tools/listChanged"_json_pointer, false) == true,
           "it declares tools.listChanged: the client is to hear when its tools may have changed");
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    send(request(2, "tools/list"));
    wait_answers({2});
    expect(lists_execute(answer_to(2)), "tools/list names the tool execute");

    show_step(&out, "3. Read calls and an acting call pass through unchanged");
    send(execute(3, "host_status"));
    send(execute(4, "list_services"));
    send(execute(5, "start_service", {{"service", "mailer"}}));
    wait_answers({3, 4, 5});
    expect(app_result(answer_to(3)) && app_result(answer_to(4)),
           "host_status and list_services answer with the app's state");
    const json *started = app_result(answer_to(5));
    expect(started && started->value("status", "") == "running", "start_service starts the mailer");

    show_step(&out, "4. The app quits for an update while three calls are in flight");
    send(execute(6, "restart_service", {{"service", "web"}}));
    send(execute(7, "service_status", {{"service", "web"}}));
    send(execute(8, "consoles"));
    wait_logged({6, 7, 8}, app_pids[1]);
    show_say(&out, "The app has taken all three (its call log shows 6, 7 and 8) and answered none yet.");
    show_say(&out, "It is stopped with SIGTERM.");
    size_t mark = relay_notes.size();
    stop_app(SIGTERM);
    wait_answers({6});
    std::string closed = wait_note(mark, "the app's channel closed");
    const json *six = answer_to(6);
    expect(tool_code(six) == "interrupted" &&
               (*six)["result"]["structuredContent"].value("message", "").find("restart_service") != std::string::npos,
           "the acting call 6 (restart_service) is answered \"interrupted\" at once: it may or may not have acted");
    expect(!answer_to(7) && !answer_to(8) && closed.find("; 2 call(s) kept to send again") != std::string::npos,
           "the reads 7 and 8 are kept, unanswered, to be sent again");

    show_step(&out, "5. While the app is away, new calls are answered \"updating\"");
    send(execute(9, "host_status"));
    send(execute(10, "send_message", {{"session", "session-1"}, {"text", "Is the web service back?"}}));
    wait_answers({9, 10});
    expect(is_updating(answer_to(9)) && is_updating(answer_to(10)),
           "calls 9 and 10 are answered \"updating\", with when to call again");

    show_step(&out, "6. The app starts again; the relay reconnects and replays the session");
    show_say(&out, "The relay tries every " + ms_retry + " ms. Once connected it sends the hello, its own initialize");
    show_say(&out, "(id \"quillmont-relay-initialize\", whose answer it keeps), notifications/initialized and the");
    show_say(&out, "kept calls 7 and 8. (Slow in this app: activity and load.)");
    mark = relay_notes.size();
    start_app(2, {"activity", "load"});
    wait_note(mark, "the app's channel is back");
    wait_answers({7, 8});
    const json *status = app_result(answer_to(7));
    expect(status && status->value("name", "") == "web" && app_result(answer_to(8)) && logged_by(7, app_pids[2]) &&
               logged_by(8, app_pids[2]),
           "the kept reads 7 and 8 are answered by the restarted app");
    send(execute(11, "service_status", {{"service", "web"}}));
    wait_answers({11});
    expect(initialize_answers() == 1 && !answers.count("\"quillmont-relay-initialize\""),
           "no second initialize answer reached the client");
    const json *after = app_result(answer_to(11));
    expect(after && after->value("restarts", -1L) == 1,
           "service_status shows one restart of web: the interrupted call had acted, and only once");

    show_step(&out, "7. The app goes away for longer, while two reads are in flight");
    send(execute(12, "activity"));
    send(execute(13, "load"));
    wait_logged({12, 13}, app_pids[2]);
    show_say(&out, "The app has taken both; it is killed with SIGKILL.");
    mark = relay_notes.size();
    stop_app(SIGKILL);
    closed = wait_note(mark, "the app's channel closed");
    expect(!answer_to(12) && !answer_to(13) && closed.find("; 2 call(s) kept to send again") != std::string::npos,
           "the reads 12 and 13 are kept");
    send(execute(14, "sessions"));
    wait_answers({14});
    expect(is_updating(answer_to(14)), "call 14 is answered \"updating\"");
    show_say(&out, "The relay tries to reconnect every " + ms_retry + " ms. " + ms_give_up +
                       " ms after the loss it gives up and execs quillmont-mcp in its own process,");
    show_say(&out, "handing it the session: the initialize params and the two kept calls.");
    // From here on the process on the client's pipes is quillmont-mcp: the
    // relay writes nothing more to the client before the exec.
    server = "mcp";
    std::string gave_up = wait_note(mark, "becomes today's server", set.give_up_ms + set.wait_ms);
    expect(gave_up.find("(the app did not come back within the time)") != std::string::npos,
           "the relay hands the session over when the app does not come back");

    show_step(&out, "8. quillmont-mcp serves the session in the relay's place");
    wait_answers({12, 13});
    expect(tool_code(answer_to(12)) == "unavailable" && tool_code(answer_to(13)) == "unavailable",
           "the waiting calls 12 and 13 are answered by quillmont-mcp: \"unavailable\"");
    send(request(15, "tools/list"));
    send(execute(16, "host_status"));
    send(request(17, "ping"));
    wait_answers({15, 16, 17});
    expect(lists_execute(answer_to(15)), "tools/list still names execute, now from quillmont-mcp");
    expect(tool_code(answer_to(16)) == "unavailable", "execute is answered \"unavailable\": Quillmont is not running");
    expect(answer_to(17)->value("result", json()) == json::object(), "ping is answered");

    show_step(&out, "9. The app starts again, and the session goes back to it by itself");
    show_say(&out, "quillmont-mcp looks for the app every " + ms_retry +
                       " ms: at its socket and key file, and once they have changed it tries one");
    show_say(&out, "connection, closed at once (the new app's connection 1).");
    show_say(&out,
             "Once the app listens, quillmont-mcp execs the relay in its own process, between two lines, with the");
    show_say(&out,
             "session in the environment. The relay connects, replays the initialize and notifications/initialized,");
    show_say(&out, "and tells the client that the tools may have changed. The client sends nothing meanwhile.");
    // The client is silent until the notice, and quillmont-mcp owes it
    // nothing: every line the client gets from here is the relay's.
    server = "relay";
    mark = relay_notes.size();
    size_t strays_before = strays.size();
    start_app(3, {});
    std::string handed = wait_note(mark, "quillmont-mcp: the app is back; handing the session to ");
    wait_note(mark, "quillmont-relay: connected to ");
    expect(handed.size() > 16 && handed.compare(handed.size() - 16, 16, "/quillmont-relay") == 0,
           "quillmont-mcp hands the session back to quillmont-relay, which connects to the app");
    wait_for([&] { return strays.size() > strays_before; }, "a line without an id");
    expect(strays.size() == strays_before + 1 && strays.back() == TOOLS_LIST_CHANGED,
           "the relay tells the client, unasked: notifications/tools/list_changed");
    show_say(&out, "Told so, the client lists the tools again, and calls the app: no new initialize.");
    send(request(18, "tools/list"));
    send(execute(19, "service_status", {{"service", "web"}}));
    wait_answers({18, 19});
    const json &listed = (*answer_to(18))["result"];
    expect(listed == (*answer_to(2))["result"] && listed != (*answer_to(15))["result"],
           "tools/list answers with the app's own tool again, not quillmont-mcp's (answer 15)");
    const json *back = app_result(answer_to(19));
    expect(back && back->value("name", "") == "web" && back->value("restarts", -1L) == 1 && logged_by(19, app_pids[3]),
           "service_status is answered by the third app itself: web, restarted once");
    expect(initialize_answers() == 1 && !answers.count("\"quillmont-relay-initialize\""),
           "still one initialize answer: the client never initialized again, and the relay kept the replay's");

    show_step(&out, "10. The client ends the session");
    close_input(&relay);
    wait_for([] { return relay.from_out < 0 && relay.from_err < 0 && reaped(&relay); }, "quillmont-relay to end");
    expect(relay.status == 0,
           "quillmont-relay ends when the client closes its input (" + describe_status(relay.status) + ")");

    show_step(&out, "11. What the session shows");
    bool once = strays.size() == 1 && answers.size() == sent_ids.size();
    for (const std::string &id : sent_ids) once = once && answers[id].size() == 1;
    expect(once, "every request was answered exactly once, and nothing else reached the client but the one notice");
    std::vector<json> restarts = logged(6);
    expect(restarts.size() == 1 && restarts[0].value("pid", -1L) == long(app_pids[1]) && logged(5).size() == 1,
           "the call log shows each acting call run once: restart_service (6) only in the first app");
    expect(logged(9).empty() && logged(10).empty() && logged(14).empty(),
           "the calls answered \"updating\" (9, 10, 14) never reached the app");
    expect(logged(16).empty(), "the call answered \"unavailable\" while no app ran (16) never reached one");
}

// ---- start and end ---------------------------------------------------------

static void on_signal(int sig) { stop_signal = sig; }

static void usage(int status) {
    fprintf(status ? stderr : stdout,
            "usage: quillmont-demo [--check] [--retry-ms MS] [--give-up-ms MS] [--wait-ms MS] [--bin-dir DIR]\n"
            "  Runs one narrated MCP client session through quillmont-relay against the stand-in app,\n"
            "  across a restart of the app, the hand-over to quillmont-mcp and the session's return to the\n"
            "  app. Exits 0 only when every expected outcome happened.\n"
            "  --check          print nothing but what went wrong (and one line at the end)\n"
            "  --retry-ms MS    the relay's QUILLMONT_RELAY_RETRY_MS (default 200)\n"
            "  --give-up-ms MS  the relay's QUILLMONT_RELAY_GIVE_UP_MS (default 4000)\n"
            "  --wait-ms MS     the longest wait for any one event before the run fails (default 30000)\n"
            "  --bin-dir DIR    where quillmont-relay, quillmont-mcp and quillmont-standin are (default:\n"
            "                   beside this program); the stand-in may also be where it is installed,\n"
            "                   DIR/../libexec/quillmont-relay, as with --bin-dir /usr/bin\n");
    exit(status);
}

static long number_arg(const char *name, const char *value) {
    char *end = nullptr;
    long v = strtol(value, &end, 10);
    if (!*value || *end || v <= 0 || v > 3600000) {
        fprintf(stderr, "quillmont-demo: %s wants a number of milliseconds from 1 to 3600000, not %s\n", name, value);
        exit(2);
    }
    return v;
}

static void parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--check")
            set.check = true;
        else if (a == "--retry-ms" && has_value)
            set.retry_ms = number_arg("--retry-ms", argv[++i]);
        else if (a == "--give-up-ms" && has_value)
            set.give_up_ms = number_arg("--give-up-ms", argv[++i]);
        else if (a == "--wait-ms" && has_value)
            set.wait_ms = number_arg("--wait-ms", argv[++i]);
        else if (a == "--bin-dir" && has_value)
            set.bin_dir = argv[++i];
        else if (a == "--help" || a == "-h")
            usage(0);
        else
            usage(2);
    }
}

// The directory of this program's own file: the programs are built beside it.
static std::string own_dir() {
    char exe[PATH_MAX + 1];
    if (!executable_path(exe, sizeof exe)) return ".";
    std::string path(exe);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

static int find_programs() {
    std::string dir = set.bin_dir.empty() ? own_dir() : set.bin_dir;
    relay_bin = dir + "/quillmont-relay";
    fallback_bin = dir + "/quillmont-mcp";
    standin_bin = dir + "/quillmont-standin";
    // Installed, the stand-in is off the search path, in
    // PREFIX/libexec/quillmont-relay beside PREFIX/bin.
    std::string installed = dir + "/../libexec/quillmont-relay/quillmont-standin";
    if (access(standin_bin.c_str(), X_OK) != 0 && access(installed.c_str(), X_OK) == 0) standin_bin = installed;
    for (const std::string &p : {relay_bin, fallback_bin, standin_bin}) {
        if (access(p.c_str(), X_OK) != 0) {
            fprintf(stderr, "quillmont-demo: cannot run %s: %s (build all the programs first)\n", p.c_str(),
                    strerror(errno));
            return 0;
        }
    }
    if (set.bin_dir.empty()) set.bin_dir = dir;
    return 1;
}

// A private temporary directory whose socket path fits a local socket address.
static int make_tmp_dir() {
    std::vector<std::string> bases;
    if (const char *t = getenv("TMPDIR"); t && *t) bases.push_back(t);
    bases.push_back("/tmp");
    for (const std::string &base : bases) {
        std::string templ = base + "/quillmont-demo-XXXXXX";
        if (templ.size() + strlen("/data/mcp.sock") > SOCKET_PATH_MAX) continue;
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) continue;
        tmp_dir = buf.data();
        data_dir = tmp_dir + "/data";
        call_log = tmp_dir + "/calls.log";
        return 1;
    }
    fprintf(stderr, "quillmont-demo: cannot make a temporary directory: %s\n", strerror(errno));
    return 0;
}

// Ends whatever still runs, the app first, and removes the temporary directory.
static void clean_up() {
    end_child(&app, SIGTERM, 2000);
    end_child(&relay, SIGTERM, 2000);
    if (!tmp_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(tmp_dir, ec);
    }
}

int main(int argc, char **argv) {
    parse_args(argc, argv);
    if (!find_programs()) return 2;
    signal(SIGPIPE, SIG_IGN);  // a child that has gone shows as a failed write
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    if (!make_tmp_dir()) return 2;

    transcript_init(&out, !set.check);
    long long began = now_ms();
    if (!set.check) {
        show_plain(&out, "quillmont-demo: an MCP client session through quillmont-relay, across a restart of the app,");
        show_plain(&out, "a hand-over to quillmont-mcp and the session's return to the app. Every line between the");
        show_plain(&out,
                   "client and the relay (or quillmont-mcp) is shown, with the programs' diagnostics and the app's");
        show_plain(&out, "call log (one record per call that reached the app).");
        show_plain(&out, "  programs  " + set.bin_dir);
        show_plain(&out, "  data dir  " + data_dir + " (removed at the end)");
    }
    int status = 0;
    try {
        run_session();
    } catch (const abandoned &a) {
        if (!a.why.empty()) show_fail(&out, a.why);
        status = 1;
    } catch (const std::exception &e) {
        show_fail(&out, std::string("unexpected failure: ") + e.what());
        status = 1;
    }
    clean_up();

    char took[32];
    snprintf(took, sizeof took, "%.1f s", double(now_ms() - began) / 1000);
    if (stop_signal) {
        // Asked to stop: not a finding about the session.
        fprintf(stderr, "quillmont-demo: stopped by signal %d (%s)\n", int(stop_signal), took);
        return 128 + stop_signal;
    }
    if (status == 0) {
        show_final(&out, "quillmont-demo: every expected outcome happened (" + std::string(took) + ")");
    } else {
        if (set.check) show_dump(&out);
        fprintf(stderr, "quillmont-demo: an expected outcome did not happen (%s)\n", took);
    }
    return status;
}
