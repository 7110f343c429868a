// quillmont-mcp: the MCP stdio server that answers in Quillmont's place while
// the app is not running. The relay execs it in its own process, either at
// start-up (a new session, from the first byte of standard input) or when it
// gives up on the app mid-session (the session handed over in the
// environment). Lines come in on standard input and are answered in order on
// standard output; diagnostics go to standard error. Once the app is back,
// it execs the relay in turn, between two lines, and hands the session back.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>
#include <unistd.h>

#include "clock.h"
#include "fallback.h"
#include "handoff_env.h"
#include "platform.h"
#include "version.h"
#include "watch.h"
#include "write_all.h"

// The longest line kept whole: far above the relay's own 1 MiB limit on
// client lines, low enough that a client sending no newline cannot take all memory.
constexpr size_t LINE_LIMIT = size_t(16) << 20;

// The only writer of diagnostics: one line, "quillmont-mcp: " and the message.
void note(const std::string &message) {
    std::string line = "quillmont-mcp: " + message + "\n";
    write_all(2, line.data(), line.size());  // a failure has nowhere to go
}

// The only writer of standard output: one answer and its newline. Returns 0
// when the client has closed its end, which ends the server quietly.
static int out_line(std::string line) {
    line += '\n';
    return write_all(1, line.data(), line.size()) == 0;
}

static int answer(session &s, std::string_view line) {
    std::optional<std::string> reply = answer_line(s, line);
    return !reply || out_line(std::move(*reply));
}

// Answers standard input line by line until it ends, or until the session
// goes back to the relay. Returns the exit status.
static int serve(session &s) {
    std::string in;         // bytes read and not yet answered: the start of one line
    size_t scanned = 0;     // bytes at the start of in known to hold no newline
    bool skipping = false;  // the line under way passed LINE_LIMIT and is being dropped
    static char chunk[65536];
    for (;;) {
        // Between lines nothing of the client's is held here, and every
        // answer is written: the relay can go on from where this server stops
        // reading. The wait ends when a check is due.
        bool between_lines = in.empty() && !skipping;
        if (between_lines) watch_check(s);
        pollfd p = {0, POLLIN, 0};
        int wait = between_lines ? watch_wait_ms() : -1;
        int64_t before = now_ms();
        int ready = poll_any(&p, 1, wait);
        watch_clock_jumped(clock_jump(before, now_ms(), wait));
        if (ready < 0 && errno != EINTR) {
            note(std::string("poll: ") + strerror(errno));
            return 70;
        }
        if (ready <= 0) continue;
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0) {
            // Standard input may be non-blocking, and then read after poll may still find nothing.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        if (n == 0) break;
        in.append(chunk, size_t(n));
        size_t start = 0;
        for (size_t end; (end = in.find('\n', scanned)) != std::string::npos; start = scanned = end + 1) {
            if (skipping) {
                skipping = false;
                if (!out_line(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"line too long"}})"))
                    return 0;
            } else if (!answer(s, std::string_view(in).substr(start, end - start))) {
                return 0;
            }
        }
        in.erase(0, start);
        scanned = in.size();
        if (in.size() > LINE_LIMIT) {
            if (!skipping) note("a line longer than " + std::to_string(LINE_LIMIT) + " bytes is skipped");
            skipping = true;
            in.clear();
            scanned = 0;
        }
    }
    // A last line that the client ended with the stream instead of a newline.
    if (!skipping && !in.empty()) answer(s, in);
    return 0;
}

static void print_help() {
    fputs("quillmont-mcp " QUILLMONT_VERSION
          ": the MCP server that answers in Quillmont's place while the app is not running\n"
          "\n"
          "usage: quillmont-mcp            (started by quillmont-relay, never by hand)\n"
          "       quillmont-mcp --help | -h | --version\n"
          "\n"
          "An MCP host (an AI app) starts quillmont-relay, which becomes this program in the same\n"
          "process when the Quillmont app cannot be reached, or does not come back in time. It reads\n"
          "newline-delimited JSON-RPC on standard input and answers each request on standard output,\n"
          "telling the client that Quillmont is not running. Any other argument is ignored.\n"
          "\n"
          "While it serves, it watches the app's mcp.sock and console.key (stat only, every\n"
          "QUILLMONT_RELAY_RETRY_MS). Once the app takes a connection again, it hands the session back:\n"
          "between two client lines it becomes quillmont-relay in the same process, on the same\n"
          "standard input and output, with the session in QUILLMONT_RELAY_SESSION_INIT, _INITIALIZED,\n"
          "_LIST_CHANGED and _PID (its own process id, which the relay checks is its own).\n"
          "\n"
          "Set by quillmont-relay when it hands a session over:\n"
          "  QUILLMONT_MCP_FROM          \"the relay\"; only then are the four below read\n"
          "  QUILLMONT_MCP_INIT          the params of the client's initialize, as JSON\n"
          "  QUILLMONT_MCP_LINES         the request lines still owed an answer, as a JSON array of strings\n"
          "  QUILLMONT_MCP_INITIALIZED   1 when the client had sent notifications/initialized, else 0\n"
          "  QUILLMONT_MCP_LIST_CHANGED  the lists the client was told may change: tools,prompts,resources\n"
          "Settings, from the environment:\n"
          "  QUILLMONT_MCP_RELAY         the relay to hand back to (default: quillmont-relay beside this program)\n"
          "  QUILLMONT_RELAY_DATA        the app's data directory, as the relay reads it\n"
          "                              (default: $HOME/Library/Application Support/Quillmont)\n"
          "  QUILLMONT_RELAY_RETRY_MS    how often to look for the app, in ms (default 1000)\n"
          "\n"
          "See man quillmont-mcp.\n",
          stdout);
}

int main(int argc, char **argv) {
    // A client that has gone shows as a failed write, which ends the server quietly.
    signal(SIGPIPE, SIG_IGN);
    // The relay passes no arguments; these are for a person at a terminal.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fputs("quillmont-mcp " QUILLMONT_VERSION "\n", stdout);
            return 0;
        }
    }
    try {
        session s;
        // First, so that the app's files are taken as they were when the
        // app could not be reached, before any answer can block.
        watch_start(argv[0]);
        const char *from = getenv(ENV_MCP_FROM);
        if (from && strcmp(from, FROM_RELAY) == 0) {
            handover h = take_over(s, getenv(ENV_MCP_INIT), getenv(ENV_MCP_LINES), getenv(ENV_MCP_INITIALIZED),
                                   getenv(ENV_MCP_LIST_CHANGED), getenv(ENV_MCP_OUTPUT_SCHEMAS));
            for (const std::string &n : h.notes) note(n);
            // The relay answered none of these and nothing else will; they
            // come before anything on standard input, as the client sent them first.
            for (const json &request : h.requests) {
                std::optional<std::string> reply = answer_message(s, request);
                if (reply && !out_line(std::move(*reply))) return 0;
            }
        } else if (from && *from) {
            note(std::string(ENV_MCP_FROM) + " is not \"" + FROM_RELAY + "\"; serving a new session");
        }
        return serve(s);
    } catch (const std::bad_alloc &) {
        note("out of memory");
        return 70;
    } catch (const std::exception &e) {
        note(std::string("unexpected failure: ") + e.what());
        return 70;
    }
}
