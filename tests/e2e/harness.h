// End-to-end harness: the real relay binary on pipes, a scripted app on a
// Unix socket in a temp dir, and the record left by the fallback stub.
//
// Everything here is plain structs and free functions. Every wait has a
// timeout and reports failure instead of hanging, so a broken relay fails a
// test instead of stalling CTest.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Generous default for "this should happen soon": a noisy 2-core machine
// must not turn a slow pass into a failure.
constexpr int wait_ms = 10000;

// The monotonic clock in milliseconds.
int64_t now_ms();

// ---- files -------------------------------------------------------------

// A fresh, short directory under /tmp (socket paths must stay short), or ""
// on failure.
std::string make_dir();
// Removes a directory tree; missing paths are ignored.
void remove_tree(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes, unsigned mode = 0644);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string &path);
bool copy_file(const std::string &from, const std::string &to, unsigned mode);

// ---- the relay process -------------------------------------------------

// The relay under test: E2E_RELAY_BIN when set (to try the suite on another
// build of the relay), else the one built with the tests.
std::string relay_bin();

struct relay_opts {
    std::string exe;                // the program to run; the relay by default
    std::vector<std::string> args;  // arguments after argv[0]
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    int stdin_fd = -1;              // when >= 0: the child's stdin instead of a pipe
    int closed_fd = -1;             // 0, 1 or 2: start the child with it closed
    int as_user = -1;               // when >= 0: the child becomes this uid and gid before exec (needs root)
    bool nonblocking_out = false;   // the child's stdout non-blocking, as some clients hand it over
    std::string pid_var;            // when set: this variable holds the child's own pid, as a program
                                    // that execs the relay in its own process passes it
};

struct relay {
    pid_t pid = -1;        // also its process group
    int in = -1;           // our end of its stdin (-1 when not a pipe or closed)
    int out = -1;          // our end of its stdout
    int err = -1;          // our end of its stderr
    std::string out_buf;   // stdout bytes read but not yet handed out
    std::string err_text;  // every stderr byte read so far
    bool out_eof = false;
    bool err_eof = false;
    bool reaped = false;
    int status = 0;  // waitpid status once reaped
};

// Starts the child in its own process group with pipes for the std streams
// (except where opts say otherwise). Only descriptors 0-2 reach the child.
bool relay_start(relay &r, const relay_opts &opts);
// Writes all bytes to its stdin within the timeout.
bool relay_send(relay &r, const std::string &bytes, int timeout_ms = wait_ms);
void relay_close_stdin(relay &r);
void relay_close_stdout(relay &r);
// One stdout line without its newline; false on timeout or end of output.
bool relay_line(relay &r, std::string &line, int timeout_ms = wait_ms);
// True when no stdout byte arrives within ms (bytes that do arrive stay
// buffered for relay_line).
bool relay_quiet(relay &r, int ms);
// Reads stdout to its end; everything not yet handed out goes to rest.
bool relay_out_to_eof(relay &r, std::string &rest, int timeout_ms = wait_ms);
// Waits until stderr holds the text (counted from its start) at least
// `times` times; false on timeout.
bool relay_wait_err(relay &r, const std::string &text, int timeout_ms = wait_ms, int times = 1);
// How often the text occurs in what stderr holds now.
int relay_err_count(relay &r, const std::string &text);
// Reads whatever stderr holds now (and until its end once reaped).
const std::string &relay_err(relay &r);
// Waits for the process to end; on timeout kills its group and returns false.
bool relay_wait(relay &r, int timeout_ms = wait_ms);
// True when the process has not ended after ms.
bool relay_alive_after(relay &r, int ms);
// Exit status when it exited normally, else -1 (killed by a signal).
int relay_exit_code(const relay &r);
// Kills the whole group and reaps; safe to call more than once.
void relay_kill(relay &r);
// Number of open descriptors of the process, -1 when it cannot be read.
int relay_fd_count(const relay &r);
// True while the process is blocked writing to its stdout.
bool relay_blocked_on_stdout(const relay &r);
// Whether the relay sleeps in its poll, waiting for something to happen.
bool relay_waiting(const relay &r);
// Waits up to ms for the relay to sleep in its poll; where the system cannot
// show that, it leaves it a moment to get there.
bool relay_wait_waiting(const relay &r, int ms);

// ---- the scripted app --------------------------------------------------

struct app {
    std::string path;
    int fd = -1;  // listening socket, -1 when not listening
};

struct conn {
    int fd = -1;
    std::string buf;  // bytes read but not yet handed out
    bool eof = false;
};

// The address of the Unix socket at path (which must fit).
sockaddr_un unix_address(const std::string &path);

bool app_listen(app &a, const std::string &path, int backlog = 16);
// The same, but the listener is another user: a child process that has become
// uid and gid `user` calls listen(), and a listener's credentials are those
// of the process that listened. Needs root.
bool app_listen_as(app &a, const std::string &path, unsigned user);
// Stops listening and removes the socket file.
void app_stop(app &a);
bool app_accept(app &a, conn &c, int timeout_ms = wait_ms);
// True when no connection is waiting within ms.
bool app_no_connection(app &a, int ms);
bool conn_line(conn &c, std::string &line, int timeout_ms = wait_ms);
bool conn_send(conn &c, const std::string &bytes, int timeout_ms = wait_ms);
// Waits for the peer to close; bytes that arrive meanwhile are kept.
bool conn_wait_eof(conn &c, int timeout_ms = wait_ms);
// True when nothing arrives (and the peer does not close) within ms.
bool conn_quiet(conn &c, int ms);
void conn_close(conn &c);

// ---- the fallback stub's record ----------------------------------------

struct stub_record {
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;  // the QUILLMONT_MCP_* it saw
    std::string input;                                      // every byte read from stdin
    bool input_ended = false;                               // stdin reached its end
    std::vector<int> fds;                                   // descriptors open when it started
};

// Parses the stub's record file; false when it is missing or malformed.
bool read_stub_record(const std::string &path, stub_record &rec);

// The stub's stdout marker line.
inline const char *stub_marker = "{\"stub\":\"started\"}";

}  // namespace e2e
