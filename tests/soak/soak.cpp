// soak-restarts: the real relay between a client driven from here and the
// stand-in app, which is killed (SIGKILL or SIGTERM) and started again at
// random moments, hundreds of times, while the client keeps 4 to 64 calls in
// flight. A quarter of the app's absences outlast the give-up time: the
// relay hands the session to the real quillmont-mcp, which hands it back
// when the app is there again. The session itself begins with the app away,
// in quillmont-mcp. At the end it checks that every call got exactly one
// answer, that no acting call ran twice (the app's call log, across all its
// lives), that reads kept through a restart got the app's own answers (or
// quillmont-mcp's, once handed over), that the client was told of each
// return before the app's first answer, and that the relay's descriptors
// and memory did not grow. It prints the figures.
//
// With --hold-ms the relay holds the calls made while the app is away for
// that long instead of answering them "updating" at once; no "updating" may
// then come sooner than the hold after its call was sent, so no outage
// shorter than the hold shows one.
//
//   soak-restarts [--seconds S] [--restarts N] [--seed N] [--hold-ms MS] [--keep] [--verbose] [--no-memory]
//   SOAK_SECONDS, SOAK_RESTARTS, SOAK_SEED, SOAK_HOLD_MS: the same as the options
//   SOAK_RELAY_BIN, SOAK_FALLBACK_BIN, SOAK_STANDIN_BIN: other builds of the three programs
//
// Exit status: 0 when every check holds, 1 when one does not, 2 when the run
// could not be set up.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ledger.h"
#include "procs.h"

namespace soak {
namespace {

// ---- settings ------------------------------------------------------------------

struct settings {
    double seconds = 60;  // 0: no limit
    long restarts = 0;    // 0: no limit
    uint64_t seed = 0;
    int64_t hold_ms = 0;  // the relay's QUILLMONT_RELAY_HOLD_MS; 0: not set
    std::string relay = RELAY_BIN;
    std::string fallback = FALLBACK_BIN;
    std::string standin = STANDIN_BIN;
    bool keep = false;
    bool verbose = false;
    bool memory = true;  // check the relay's resident memory
};

// How long a call may go unanswered before it counts as a hang.
constexpr int64_t HANG_MS = 30000;
// The growth of resident memory allowed between the first measurement and
// the last: buffers whose later pages are touched only by a rarer, larger
// burst, and the allocator's own bookkeeping. A leak of one line per call
// or of one buffer per restart is far above it over a run.
constexpr long RSS_TOLERANCE_KIB = 256;
// The first measurement is taken after this many restarts.
constexpr long BASELINE_AT = 10;
// A run with fewer restarts than this has shown nothing.
constexpr long MIN_RESTARTS = 10;
// A run with this many absences longer than the give-up time has shown a
// hand-over, or the relay does not give up.
constexpr long MIN_LONG_ABSENCES = 4;
// The longest wait for a quiet moment: the app up, every call answered, and a
// read answered by the app (so the session is back from quillmont-mcp).
constexpr int64_t QUIET_LIMIT_MS = 60000;

#if defined(SOAK_SANITIZED)
constexpr bool sanitized = true;  // the sanitizers' allocator makes RSS meaningless
#else
constexpr bool sanitized = false;
#endif

void usage(int status) {
    fprintf(status ? stderr : stdout,
            "usage: soak-restarts [--seconds S] [--restarts N] [--seed N] [--hold-ms MS] [--keep] [--verbose]\n"
            "                     [--no-memory]\n"
            "  --seconds S    run for S seconds (SOAK_SECONDS; default 60; 0: no limit)\n"
            "  --restarts N   stop after N restarts of the app (SOAK_RESTARTS; default 0: no limit)\n"
            "  --seed N       the random choices (SOAK_SEED; default: from the clock)\n"
            "  --hold-ms MS   the relay holds calls made while the app is away for MS ms (SOAK_HOLD_MS;\n"
            "                 default 0: answered \"updating\" at once)\n"
            "  --keep         keep the data directory (logs, call log) even when every check holds\n"
            "  --verbose      a progress line every 10 s\n"
            "  --no-memory    do not check the relay's resident memory (a relay run under valgrind)\n"
            "The run ends at the first limit reached. SOAK_RELAY_BIN, SOAK_FALLBACK_BIN and SOAK_STANDIN_BIN\n"
            "name other builds of the relay, of quillmont-mcp and of the stand-in app.\n");
    exit(status);
}

bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || v < 0) return false;
    *out = v;
    return true;
}

settings read_settings(int argc, char **argv) {
    settings s;
    s.seed = static_cast<uint64_t>(now_ms()) * 7919u + static_cast<uint64_t>(getpid());
    bool seconds_given = false;
    auto set = [&](const std::string &name, const char *value) {
        double v = 0;
        if (!parse_number(value, &v)) {
            fprintf(stderr, "soak-restarts: %s wants a number >= 0, not \"%s\"\n", name.c_str(), value);
            exit(2);
        }
        if (name == "seconds") {
            s.seconds = v;
            seconds_given = true;
        } else if (name == "restarts") {
            s.restarts = static_cast<long>(v);
        } else if (name == "hold-ms") {
            s.hold_ms = static_cast<int64_t>(v);
        } else {
            s.seed = static_cast<uint64_t>(v);
        }
    };
    for (const char *name : {"seconds", "restarts", "seed", "hold-ms"}) {
        std::string var = "SOAK_" + std::string(name);
        for (char &ch : var) ch = ch == '-' ? '_' : static_cast<char>(toupper(ch));
        if (const char *v = getenv(var.c_str()); v && *v) set(name, v);
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--seconds" || a == "--restarts" || a == "--seed" || a == "--hold-ms") && i + 1 < argc)
            set(a.substr(2), argv[++i]);
        else if (a == "--keep")
            s.keep = true;
        else if (a == "--verbose")
            s.verbose = true;
        else if (a == "--no-memory")
            s.memory = false;
        else if (a == "--help")
            usage(0);
        else
            usage(2);
    }
    // A number of restarts alone means: as long as it takes.
    if (s.restarts > 0 && !seconds_given && !getenv("SOAK_SECONDS")) s.seconds = 0;
    if (s.seconds == 0 && s.restarts == 0) {
        fprintf(stderr, "soak-restarts: with no limit on time or restarts the run would never end\n");
        exit(2);
    }
    if (s.restarts > 0 && s.restarts < 2 * BASELINE_AT) {
        fprintf(stderr, "soak-restarts: --restarts wants at least %ld\n", 2 * BASELINE_AT);
        exit(2);
    }
    if (const char *v = getenv("SOAK_RELAY_BIN"); v && *v) s.relay = v;
    if (const char *v = getenv("SOAK_FALLBACK_BIN"); v && *v) s.fallback = v;
    if (const char *v = getenv("SOAK_STANDIN_BIN"); v && *v) s.standin = v;
    return s;
}

// ---- what the client sends ---------------------------------------------------------

const char *const READS[] = {
    "host_status",     "list_services", "organizations",      "agent_copies", "service_status", "link",
    "this_machine",    "sessions",      "session_transcript", "consoles",     "bugs",           "agent_health",
    "service_context", "activity",      "connections",        "audit",        "load",           "spend",
    "access"};
const char *const ACTS[] = {"start_service", "stop_service", "restart_service", "open_console", "send_message"};
const char *const SERVICES[] = {"web", "worker", "mailer"};

// Operations whose answers the app holds back, so that kills catch them in
// flight: a third of the calls, reads and acting ones. Each is well below
// the app's shortest long life, so a kept read gets through in time.
const char *const SLOW[] = {"consoles=250",        "audit=120",       "load=60",
                            "restart_service=200", "send_message=90", "open_console=40"};

// The app's lives: half short (often shorter than a slowed answer), half long.
int64_t uptime_ms(std::mt19937_64 &rng) {
    return rng() % 2 ? 20 + static_cast<int64_t>(rng() % 130) : 150 + static_cast<int64_t>(rng() % 550);
}

// The relay's give-up time: well above a short absence (at most 150 ms, plus
// the stand-in's start and one retry period), so that mostly the long ones
// outlast it.
int64_t give_up_ms(std::mt19937_64 &rng) { return 400 + static_cast<int64_t>(rng() % 200); }

// ---- the run -------------------------------------------------------------------------

enum phase { INIT, WARMUP, BASELINE, RUN, FINAL, DONE };
enum app_phase { APP_UP, APP_STOPPING, APP_DOWN };

// The relay's process at a quiet moment.
struct measurement {
    std::string exe;       // what it runs (/proc/PID/exe): the relay, not quillmont-mcp
    long relay_start = 0;  // which start of the relay in the process: 1 + the hand-backs before
    int fds = -1;
    long rss = -1;  // KiB
};

struct run {
    settings set;
    std::mt19937_64 rng;
    std::string dir, key, call_log, relay_log_path;
    ledger book;
    int64_t give_up = 0;       // the relay's give_up_ms
    std::string fallback_exe;  // quillmont-mcp as /proc/PID/exe names it

    // The stand-in app.
    proc app;
    app_phase app_state = APP_DOWN;
    int64_t app_next = 0;       // when UP: the kill; when DOWN: the start
    int64_t stop_deadline = 0;  // when STOPPING: SIGKILL after this
    int kill_signal = 0;
    long restarts = 0, by_kill = 0, by_term = 0, starts = 0;
    long long_absences = 0;  // absences drawn longer than give_up_ms
    int standin_log = -1;

    // The relay.
    proc relay;
    int to_in = -1, from_out = -1, from_err = -1;
    std::string to_relay, out_part, err_part;
    FILE *relay_log = nullptr;
    std::vector<std::string> err_tail;
    bool relay_trouble = false;  // it ended, or said something unexpected

    // The client.
    phase now_phase = INIT;
    int64_t phase_since = 0, run_start = 0, init_sent = 0;
    size_t target = 64;
    int64_t hold_until = 0;  // no new call before this
    int64_t next_target = 0, next_hang_check = 0, next_progress = 0;
    uint64_t counter = 0;
    std::string probe;  // the probe's id text, "" when none is out
    int64_t probe_after = 0;
    long probes = 0;

    // Measurements.
    measurement first, last;
    long rss_peak = -1;
};

void fail_setup(const std::string &what) {
    fprintf(stderr, "soak-restarts: %s\n", what.c_str());
    exit(2);
}

std::string random_hex(std::mt19937_64 &rng, int n) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) s += hex[rng() % 16];
    return s;
}

// ---- the app ---------------------------------------------------------------------

void wait_for_listening(const run &r) {
    int64_t until = now_ms() + 15000;
    std::string log = r.dir + "/standin.log";
    while (now_ms() < until) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("listening on") != std::string::npos) return;
        usleep(10000);
    }
    fail_setup("the stand-in app did not start listening within 15 s; see " + log);
}

void start_app(run &r, int64_t now) {
    std::vector<std::string> args = {"--data-dir", r.dir,      "--key",   r.key,
                                     "--call-log", r.call_log, "--quiet", "--fresh"};
    for (const char *s : SLOW) {
        args.push_back("--slow");
        args.push_back(s);
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string why;
    if (!spawn(&r.app, r.set.standin, args, environment({}, {}), null_fd, null_fd, r.standin_log, &why))
        fail_setup("cannot start the stand-in app: " + why);
    close(null_fd);
    // The first start shows that the stand-in works at all; later ones are
    // watched by the relay and quillmont-mcp.
    if (r.starts++ == 0) wait_for_listening(r);
    r.app_state = APP_UP;
    r.app_next = now + uptime_ms(r.rng);
}

// Time away: mostly short, a quarter longer than the relay's give-up time, so
// that the session goes to quillmont-mcp and comes back.
int64_t downtime_ms(run &r) {
    if (r.rng() % 4 == 0) {
        r.long_absences++;
        return r.give_up + 100 + static_cast<int64_t>(r.rng() % 600);
    }
    return static_cast<int64_t>(r.rng() % 150);
}

bool may_kill(const run &r) { return r.now_phase == WARMUP || r.now_phase == RUN; }

void app_step(run &r, int64_t now) {
    switch (r.app_state) {
    case APP_UP:
        if (poll_reaped(&r.app)) {
            r.book.fault("the stand-in app ended by itself (" + describe(r.app.status) + "); see " + r.dir +
                         "/standin.log");
            r.app_state = APP_DOWN;
            r.app_next = now;
            return;
        }
        if (may_kill(r) && now >= r.app_next) {
            r.kill_signal = r.rng() % 2 ? SIGKILL : SIGTERM;
            (r.kill_signal == SIGKILL ? r.by_kill : r.by_term)++;
            kill(r.app.pid, r.kill_signal);
            r.book.app_killed();
            r.restarts++;
            r.app_state = APP_STOPPING;
            r.stop_deadline = now + 5000;
        }
        return;
    case APP_STOPPING:
        if (poll_reaped(&r.app)) {
            r.book.app_ended();
            r.app_state = APP_DOWN;
            r.app_next = now + downtime_ms(r);
        } else if (now >= r.stop_deadline) {
            r.book.fault("the stand-in app did not end within 5 s of signal " + std::to_string(r.kill_signal));
            kill_and_reap(&r.app);
        }
        return;
    case APP_DOWN:
        if (r.now_phase != INIT && now >= r.app_next) start_app(r, now);
        return;
    }
}

// ---- the client ------------------------------------------------------------------

std::string next_id(run &r) {
    uint64_t n = ++r.counter;
    switch (r.rng() % 4) {
    case 0:
        return std::to_string(n);
    case 1:
        return "-" + std::to_string(n);
    default: {
        // Every byte an id may hold, the empty suffix included.
        static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:";
        std::string s = "c" + std::to_string(n) + "_";
        for (int i = static_cast<int>(r.rng() % 7); i > 0; i--) s += chars[r.rng() % (sizeof chars - 1)];
        return "\"" + s + "\"";
    }
    }
}

std::string call_line(const std::string &id, const std::string &op, const std::string &args) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"" + op +
           "\",\"arguments\":" + args + "}}}\n";
}

void send_call(run &r, int64_t now, bool acting, const std::string &op, const std::string &id) {
    std::string args = "{}";
    std::string service = SERVICES[r.rng() % 3];
    if (acting || op == "service_status" || op == "service_context") args = "{\"service\":\"" + service + "\"}";
    if (op == "session_transcript") args = "{\"session\":\"session-1\"}";
    if (op == "send_message") args = "{\"session\":\"session-2\",\"text\":\"soak " + std::to_string(r.counter) + "\"}";
    r.to_relay += call_line(id, op, args);
    r.book.sent(id, acting, op, now);
}

void send_step(run &r, int64_t now) {
    if ((r.now_phase != WARMUP && r.now_phase != RUN) || now < r.hold_until) return;
    if (r.now_phase == RUN && now >= r.next_target) {
        r.target = 4 + r.rng() % 61;
        r.next_target = now + 500 + static_cast<int64_t>(r.rng() % 2500);
    }
    while (r.book.outstanding.size() < r.target) {
        bool acting = r.rng() % 10 < 4;
        const char *op = acting ? ACTS[r.rng() % std::size(ACTS)] : READS[r.rng() % std::size(READS)];
        send_call(r, now, acting, op, next_id(r));
    }
}

// ---- the relay -------------------------------------------------------------------

void start_relay(run &r) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fail_setup("pipe failed");
    std::mt19937_64 &rng = r.rng;
    std::string retry = std::to_string(20 + rng() % 31);
    r.give_up = give_up_ms(rng);
    // quillmont-mcp checks for the app every retry_ms as well, and hands the
    // session back to the relay under test (a valgrind wrapper, say).
    std::vector<std::string> vars = {"QUILLMONT_RELAY_DATA=" + r.dir, "QUILLMONT_RELAY_RETRY_MS=" + retry,
                                     "QUILLMONT_RELAY_GIVE_UP_MS=" + std::to_string(r.give_up),
                                     "QUILLMONT_RELAY_FALLBACK=" + r.set.fallback,
                                     "QUILLMONT_MCP_RELAY=" + r.set.relay};
    // quillmont-mcp passes it on to the relay it hands the session back to.
    if (r.set.hold_ms > 0) vars.push_back("QUILLMONT_RELAY_HOLD_MS=" + std::to_string(r.set.hold_ms));
    r.book.hold_ms = r.set.hold_ms;
    std::vector<std::string> env = environment({"QUILLMONT_"}, vars);
    std::string why;
    if (!spawn(&r.relay, r.set.relay, {}, env, in[0], out[1], err[1], &why))
        fail_setup("cannot start the relay: " + why);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    r.to_in = in[1];
    r.from_out = out[0];
    r.from_err = err[0];
    for (int fd : {r.to_in, r.from_out, r.from_err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    printf("relay      %s, retry_ms %s, give_up_ms %" PRId64 ", hold_ms %" PRId64 "\n", r.set.relay.c_str(),
           retry.c_str(), r.give_up, r.set.hold_ms);
    printf("fallback   %s\n", r.set.fallback.c_str());
}

void relay_note(run &r, const std::string &line, int64_t now) {
    if (r.relay_log) fprintf(r.relay_log, "%s\n", line.c_str());
    r.err_tail.push_back(line);
    if (r.err_tail.size() > 20) r.err_tail.erase(r.err_tail.begin());
    if (!r.book.note_line(line, now)) r.relay_trouble = true;
}

// Appends what is there to *part without blocking. At the end of the
// stream the descriptor is closed and set to -1, and the result is true.
bool read_available(int *fd, std::string *part) {
    char chunk[65536];
    while (*fd >= 0) {
        ssize_t n = read(*fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        if (n <= 0) {
            close(*fd);
            *fd = -1;
            return true;
        }
        part->append(chunk, static_cast<size_t>(n));
    }
    return false;
}

// Hands each complete line of *part to `handle`, and the unfinished rest too
// once the stream has ended.
template <typename F> void take_lines(std::string *part, bool ended, F handle) {
    size_t start = 0;
    for (size_t nl; (nl = part->find('\n', start)) != std::string::npos; start = nl + 1)
        handle(part->substr(start, nl - start));
    part->erase(0, start);
    if (ended && !part->empty()) handle(*part);
    if (ended) part->clear();
}

void client_line(run &r, const std::string &line, int64_t now) {
    if (r.now_phase == INIT) {
        // The answer to the client's own initialize comes first.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("id", nlohmann::json()) == "soak-init" && j.contains("result")) {
            // From quillmont-mcp, as the app is not started yet. The notices
            // after each return are owed only when it declares this.
            nlohmann::json declared =
                j["result"].is_object()
                    ? j["result"].value("/capabilities/tools/listChanged"_json_pointer, nlohmann::json())
                    : nlohmann::json();
            if (declared != true)
                r.book.fault("the initialize answer does not declare tools.listChanged: " + line.substr(0, 300));
            r.to_relay += "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
            r.now_phase = WARMUP;
            r.phase_since = r.run_start = now;
            return;
        }
        r.book.fault("not the answer to initialize: " + line.substr(0, 300));
        return;
    }
    // A client told "updating" or "unavailable" waits before its next call,
    // as a host would; here briefly, or the away time would be spent on
    // nothing else.
    answer_kind kind = r.book.answer_line(line, now);
    if (kind == UPDATING || kind == UNAVAILABLE) r.hold_until = now + 10 + static_cast<int64_t>(r.rng() % 50);
}

void flush_to_relay(run &r) {
    while (!r.to_relay.empty() && r.to_in >= 0) {
        ssize_t w = write(r.to_in, r.to_relay.data(), r.to_relay.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) return;
        if (w < 0) {
            r.book.fault(std::string("cannot write to the relay: ") + strerror(errno));
            close(r.to_in);
            r.to_in = -1;
            return;
        }
        r.to_relay.erase(0, static_cast<size_t>(w));
    }
}

// One wait on the relay's streams, at most wait_ms, and what it brings.
void pump(run &r, int wait_ms) {
    pollfd fds[3] = {{r.from_out, POLLIN, 0}, {r.from_err, POLLIN, 0}, {r.to_relay.empty() ? -1 : r.to_in, POLLOUT, 0}};
    if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) fail_setup(std::string("poll: ") + strerror(errno));
    // Standard output is read first and its lines are taken after the notes:
    // quillmont-mcp notes a hand-back before it execs the relay, which writes
    // the notice later, so the note of a return read with its notice is taken
    // first. The other way round, a note taken before the app's answers
    // written ahead of it, would need a stall between the two reads longer
    // than the give-up time, which lies between any such answer and the note.
    bool out_ended = read_available(&r.from_out, &r.out_part);
    bool err_ended = read_available(&r.from_err, &r.err_part);
    // Taken after the reads: every line was written before it, so that a
    // call's wait measured to its answer is never shorter than it was.
    int64_t now = now_ms();
    take_lines(&r.err_part, err_ended, [&](const std::string &l) { relay_note(r, l, now); });
    take_lines(&r.out_part, out_ended, [&](const std::string &l) { client_line(r, l, now); });
    flush_to_relay(r);
}

// ---- quiet moments: the measurements -----------------------------------------------

// No kills and no calls but a probe, until the app is up, every call is
// answered (or hung), and a read call gets the app's own answer: the session
// is then back from quillmont-mcp, and the relay is connected and owes
// nothing, the same state at both measurements. Returns true at that moment.
bool quiesce_step(run &r, int64_t now) {
    if (r.app_state != APP_UP) return false;
    if (!r.probe.empty()) {
        const call &c = r.book.calls[r.probe];
        if (c.answers == 0) return false;
        r.probe.clear();
        if (c.first != REAL) {
            r.probe_after = now + 50;
            return false;
        }
        return true;
    }
    for (const std::string &id : r.book.outstanding)
        if (!r.book.calls[id].hung) return false;
    if (now < r.probe_after) return false;
    r.probe = "\"probe-" + std::to_string(++r.probes) + "\"";
    send_call(r, now, false, "host_status", r.probe);
    return false;
}

// The process keeps its pid through every hand-over and hand-back, so its
// figures are the relay's only while the relay's image runs: /proc/PID/exe
// is read before and after, and must name the same program, not
// quillmont-mcp. Returns false when that does not hold (no figure is taken).
bool measure(const run &r, measurement *m) {
    std::string exe = exe_of(r.relay.pid);
    if (exe.empty() || exe == r.fallback_exe) return false;
    measurement now;
    now.exe = exe;
    now.relay_start = r.book.hand_backs + 1;
    now.fds = fd_count(r.relay.pid);
    now.rss = status_kib(r.relay.pid, "VmRSS");
    if (exe_of(r.relay.pid) != exe || now.fds < 0 || now.rss < 0) return false;
    *m = now;
    return true;
}

void progress(run &r, int64_t now) {
    if (!r.set.verbose || r.run_start == 0 || now < r.next_progress) return;
    r.next_progress = now + 10000;
    printf("  %5.0f s: restarts %ld, calls %ld, in flight %zu, losses %ld, reconnections %ld, hand-overs %ld, "
           "hand-backs %ld\n",
           (now - r.run_start) / 1000.0, r.restarts, r.book.sent_reads + r.book.sent_acting, r.book.outstanding.size(),
           r.book.losses, r.book.backs, r.book.gave_up + r.book.gave_up_silent, r.book.hand_backs);
    fflush(stdout);
}

bool limits_reached(const run &r, int64_t now) {
    if (r.set.restarts > 0 && r.restarts >= r.set.restarts) return true;
    return r.set.seconds > 0 && now - r.run_start >= static_cast<int64_t>(r.set.seconds * 1000);
}

// The main loop, until the final measurement or the relay's end.
void drive(run &r) {
    r.init_sent = now_ms();
    r.to_relay += "{\"jsonrpc\":\"2.0\",\"id\":\"soak-init\",\"method\":\"initialize\",\"params\":"
                  "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},"
                  "\"clientInfo\":{\"name\":\"soak-restarts\",\"version\":\"1\"}}}\n";
    while (r.now_phase != DONE) {
        int64_t now = now_ms();
        if (poll_reaped(&r.relay)) {
            pump(r, 0);
            r.relay_trouble = true;
            r.book.fault("the relay ended during the run (" + describe(r.relay.status) + ")");
            return;
        }
        if (r.now_phase == INIT && now - r.init_sent > 15000) {
            r.book.fault("no answer to initialize within 15 s");
            return;
        }
        app_step(r, now);
        send_step(r, now);
        switch (r.now_phase) {
        case WARMUP:
            if (r.restarts >= BASELINE_AT || limits_reached(r, now)) {
                r.now_phase = BASELINE;
                r.phase_since = now;
            }
            break;
        case RUN:
            if (limits_reached(r, now)) {
                r.now_phase = FINAL;
                r.phase_since = now;
            }
            break;
        case BASELINE:
            if (quiesce_step(r, now)) {
                if (measure(r, &r.first)) {
                    r.now_phase = limits_reached(r, now) ? FINAL : RUN;
                    r.phase_since = now;
                } else {
                    r.probe_after = now + 50;
                }
            }
            break;
        case FINAL:
            if (quiesce_step(r, now)) {
                if (measure(r, &r.last)) {
                    r.rss_peak = status_kib(r.relay.pid, "VmHWM");
                    r.now_phase = DONE;
                } else {
                    r.probe_after = now + 50;
                }
            }
            break;
        default:
            break;
        }
        if ((r.now_phase == BASELINE || r.now_phase == FINAL) && now - r.phase_since > QUIET_LIMIT_MS) {
            r.book.fault("no quiet moment (the app up, every call answered, a read answered by the app) within " +
                         std::to_string(QUIET_LIMIT_MS / 1000) + " s");
            return;
        }
        if (now >= r.next_hang_check) {
            r.book.mark_hangs(now, HANG_MS);
            r.next_hang_check = now + 1000;
        }
        progress(r, now);
        int wait = 20;
        if (r.app_state != APP_STOPPING && r.app_next > now)
            wait = static_cast<int>(std::min<int64_t>(wait, r.app_next - now));
        if (r.app_state == APP_STOPPING) wait = 2;
        pump(r, wait);
    }
}

// After the run: the relay ends at the end of its input, with status 0 (and
// under the sanitizers, with no leak report).
void end_relay(run &r) {
    if (r.to_in >= 0) {
        close(r.to_in);
        r.to_in = -1;
    }
    int64_t until = now_ms() + 30000;
    while (!poll_reaped(&r.relay) && now_ms() < until) pump(r, 20);
    if (!r.relay.reaped || !WIFEXITED(r.relay.status) || WEXITSTATUS(r.relay.status) != 0) r.relay_trouble = true;
    if (!r.relay.reaped) {
        r.book.fault("the relay did not end within 30 s of the end of its input");
        kill_and_reap(&r.relay);
    } else if (!WIFEXITED(r.relay.status) || WEXITSTATUS(r.relay.status) != 0) {
        r.book.fault("the relay ended with " + describe(r.relay.status) + " at the end of its input");
    }
    // Whatever it wrote last (a sanitizer's report, say).
    for (int64_t drain = now_ms() + 2000; (r.from_out >= 0 || r.from_err >= 0) && now_ms() < drain;) pump(r, 20);
}

void end_app(run &r) {
    if (r.app.pid < 0 || r.app.reaped) return;
    kill(r.app.pid, SIGTERM);
    if (!wait_reaped(&r.app, 5000)) kill_and_reap(&r.app);
}

void read_call_log(run &r) {
    std::ifstream in(r.call_log);
    std::string line;
    while (std::getline(in, line)) r.book.log_line(line);
}

// The data directory holds files only (logs, the key, the socket, the app's
// state and the temporary files of a save that a kill cut short).
void remove_dir(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    if (rmdir(dir.c_str()) != 0) printf("left behind: %s\n", dir.c_str());
}

int report(run &r) {
    ledger &b = r.book;
    b.verify();
    if (r.restarts < MIN_RESTARTS)
        b.fault("only " + std::to_string(r.restarts) + " restarts: the run showed too little");
    long handed_over = b.gave_up + b.gave_up_silent;
    if (r.long_absences >= MIN_LONG_ABSENCES && handed_over == 0)
        b.fault(std::to_string(r.long_absences) + " absences longer than give_up_ms, and no hand-over");
    const measurement &first = r.first, &last = r.last;
    if (first.fds < 0 || last.fds < 0)
        b.fault("the relay's descriptors were not measured");
    else if (first.exe != last.exe)
        b.fault("the two measurements saw different programs: " + first.exe + " and " + last.exe);
    else if (last.fds != first.fds)
        b.fault("the relay's descriptors went from " + std::to_string(first.fds) + " to " + std::to_string(last.fds));
    bool check_memory = !sanitized && r.set.memory;
    if (check_memory && first.rss >= 0 && last.rss >= 0 && last.rss - first.rss > RSS_TOLERANCE_KIB)
        b.fault("the relay's resident memory grew from " + std::to_string(first.rss) + " KiB to " +
                std::to_string(last.rss) + " KiB");

    double secs = (now_ms() - r.run_start) / 1000.0;
    printf("duration   %.0f s\n", secs);
    printf("calls      %ld (reads %ld, acting %ld), %.0f per second\n", b.sent_reads + b.sent_acting, b.sent_reads,
           b.sent_acting, (b.sent_reads + b.sent_acting) / (secs > 0 ? secs : 1));
    printf("restarts   %ld (SIGKILL %ld, SIGTERM %ld), %ld of the absences drawn longer than give_up_ms; the relay "
           "lost the channel %ld times and got it back %ld times, keeping %ld calls in all\n",
           r.restarts, r.by_kill, r.by_term, r.long_absences, b.losses, b.backs, b.kept);
    printf("hand-overs %ld after a loss (the app did not come back %ld, took the session but did not answer %ld); "
           "%ld at a start of the relay with the app away (the session's own start included)\n",
           handed_over, b.gave_up, b.gave_up_silent, b.not_running);
    printf("hand-backs %ld by quillmont-mcp (its connections that failed: %ld); the relay connected %ld times at "
           "its start; tools/list_changed notices %ld\n",
           b.hand_backs, b.missed, b.connects, b.notices);
    printf("answers    real %ld, updating %ld, interrupted %ld, busy %ld, unavailable %ld, other %ld\n", b.kinds[REAL],
           b.kinds[UPDATING], b.kinds[INTERRUPTED], b.kinds[BUSY], b.kinds[UNAVAILABLE], b.kinds[OTHER]);
    std::vector<int64_t> lengths = b.outages;
    std::sort(lengths.begin(), lengths.end());
    auto at = [&](double q) { return lengths.empty() ? 0 : lengths[static_cast<size_t>(q * (lengths.size() - 1))]; };
    printf("outages    %zu from a loss to the channel's return or the hand-over (%ld handed over); length median "
           "%" PRId64 " ms, 90th percentile %" PRId64 " ms, longest %" PRId64 " ms\n",
           lengths.size(), b.outages_handed_over, at(0.5), at(0.9), at(1.0));
    if (r.set.hold_ms > 0) {
        long shorter = static_cast<long>(
            std::count_if(lengths.begin(), lengths.end(), [&](int64_t l) { return l < r.set.hold_ms; }));
        printf("hold       %" PRId64 " ms: %ld of the outages shorter; \"updating\" sooner than the hold after its "
               "call %ld\n",
               r.set.hold_ms, shorter, b.updating_early);
    }
    printf("reads      in flight at a kill %ld (real %ld, updating %ld, unavailable %ld); run again after a restart "
           "%ld\n",
           b.reads_at_kill, b.reads_at_kill_real, b.reads_at_kill_updating, b.reads_at_kill_unavailable,
           b.reads_sent_again);
    printf("acting     ran once %ld, never %ld; in flight at a kill %ld (interrupted %ld)\n", b.acting_ran_once,
           b.acting_ran_never, b.acting_at_kill, b.acting_at_kill_interrupted);
    printf("duplicates %ld\n", b.duplicates);
    printf("hangs      %ld (unanswered for %" PRId64 " s or more)\n", b.hangs, HANG_MS / 1000);
    printf("unexpected answers for unknown ids %ld, stray lines %ld, unknown calls in the app's log %ld\n",
           b.unknown_answers, b.stray_lines, b.log_unknown);
    printf("call log   %ld record(s) cut short by a kill\n", b.log_torn);
    printf("measured   %s, at its start %ld and %ld in the process\n", first.exe.c_str(), first.relay_start,
           last.relay_start);
    printf("descriptors first %d, last %d\n", first.fds, last.fds);
    if (!check_memory)
        printf("memory     first %ld KiB, last %ld KiB, peak %ld KiB (not checked: %s)\n", first.rss, last.rss,
               r.rss_peak, sanitized ? "a sanitizer build" : "--no-memory");
    else
        printf("memory     first %ld KiB, last %ld KiB, peak %ld KiB (allowed growth %ld KiB)\n", first.rss, last.rss,
               r.rss_peak, RSS_TOLERANCE_KIB);
    if (b.fault_count == 0) {
        printf("result     every check holds\n");
        return 0;
    }
    printf("result     %ld fault(s):\n", b.fault_count);
    for (const std::string &f : b.faults) printf("  %s\n", f.c_str());
    if (b.fault_count > static_cast<long>(b.faults.size())) printf("  ...\n");
    if (r.relay_trouble) {
        printf("relay stderr, last lines:\n");
        for (const std::string &l : r.err_tail) printf("  %s\n", l.c_str());
    }
    return 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char **argv) {
    using namespace soak;
    signal(SIGPIPE, SIG_IGN);
    run r;
    r.set = read_settings(argc, argv);
    r.rng.seed(r.set.seed);
    char tmpl[] = "/tmp/qsoak-XXXXXX";  // short: the socket path must stay short
    if (!mkdtemp(tmpl)) fail_setup(std::string("mkdtemp: ") + strerror(errno));
    r.dir = tmpl;
    r.key = random_hex(r.rng, 32);
    r.call_log = r.dir + "/calls.log";
    r.relay_log_path = r.dir + "/relay.log";
    r.relay_log = fopen(r.relay_log_path.c_str(), "we");
    r.standin_log = open((r.dir + "/standin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!r.relay_log || r.standin_log < 0) fail_setup("cannot make the logs in " + r.dir);
    printf("soak       seed %" PRIu64 ", seconds %g, restarts %ld, directory %s\n", r.set.seed, r.set.seconds,
           r.set.restarts, r.dir.c_str());

    // The app starts once quillmont-mcp has answered the session's initialize.
    char *fallback_exe = realpath(r.set.fallback.c_str(), nullptr);
    if (!fallback_exe || access(fallback_exe, X_OK) != 0) fail_setup("cannot run " + r.set.fallback);
    r.fallback_exe = fallback_exe;
    free(fallback_exe);
    start_relay(r);
    fflush(stdout);
    drive(r);
    end_relay(r);
    end_app(r);
    read_call_log(r);
    fclose(r.relay_log);
    int status = report(r);
    if (status == 0 && !r.set.keep) {
        remove_dir(r.dir);
    } else {
        printf("kept       %s (calls.log, relay.log, standin.log)\n", r.dir.c_str());
    }
    return status;
}
