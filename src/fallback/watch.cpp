#include "watch.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"
#include "console_key.h"
#include "handback.h"
#include "handoff_env.h"
#include "peer_user.h"
#include "places.h"
#include "platform.h"
#include "socket_path.h"
#include "timing_setting.h"

extern char **environ;

static std::string relay;             // the relay to hand the session back to; empty when nothing is watched
static std::string relay_unresolved;  // the relay in the folder this program was started from, or empty
static std::string sock_path;         // the app's socket, as the relay finds it
static std::string key_path;          // the app's console key, as the relay finds it
static int64_t period_ms = 1000;
static int64_t give_up_ms = 60000;  // how long a socket that refuses is tried again as it is
static int64_t next_check;          // when the next check is due, on the app's clock (clock.h)
static int64_t refused_since;       // when the app's socket began refusing as it is now; 0 when it does not
static app_sig failed;              // the app's files at the last failed attempt, or at start

static file_sig sig_of(const std::string &path) {
    struct stat st {};
    file_sig f;
    if (stat(path.c_str(), &st) != 0) return f;
    f.present = true;
    f.dev = uint64_t(st.st_dev);
    f.ino = uint64_t(st.st_ino);
#if defined(__APPLE__)
    f.mtime_s = int64_t(st.st_mtimespec.tv_sec);
    f.mtime_ns = int64_t(st.st_mtimespec.tv_nsec);
#else
    f.mtime_s = int64_t(st.st_mtim.tv_sec);
    f.mtime_ns = int64_t(st.st_mtim.tv_nsec);
#endif
    f.size = int64_t(st.st_size);
    f.type = unsigned(st.st_mode & S_IFMT);
    return f;
}

static app_sig app_now() { return {sig_of(sock_path), sig_of(key_path)}; }

// Whether the key file holds a key the relay would send.
static bool key_file_usable() {
    char key[256];
    return read_key_file(key_path.c_str(), key).fault == KEY_OK;
}

// One connection to the app's socket, closed again at once. Returns 1 when
// the app took it, 0 when it failed (why, in *why), -1 when its queue of
// connections is full (the app is there but busy, which is no failure), and
// -2 when it was refused (nothing listens, or the queue is full).
static int reach_app(std::string *why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);  // watch_start checked the length
    // Never wait on the app: a client may be writing meanwhile.
    int fd = socket_with(AF_UNIX, SOCK_STREAM, FD_NONBLOCKING | FD_CLOSE_ON_EXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return 0;
    }
    int result = 1;
    uid_t uid = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // A full queue of connections: EAGAIN on Linux, ECONNREFUSED on
        // macOS, where it cannot be told from a socket nobody listens on.
        result = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? -1 : errno == ECONNREFUSED ? -2 : 0;
        *why = errno == ECONNREFUSED ? "refused: nothing listening, or its queue is full" : strerror(errno);
    } else if (peer_is_own_user(fd, &uid) != 1) {
        // The relay would refuse a listener of another user: no app to hand to.
        result = 0;
        *why = "it is not this user's own";
    }
    close(fd);
    return result;
}

void watch_start(const char *started_as) {
    // The data directory and the timings as the relay reads them.
    char dir[1024];
    find_data_dir(dir, sizeof dir);
    sock_path = std::string(dir) + "/mcp.sock";
    key_path = std::string(dir) + "/console.key";
    period_ms = parse_setting(getenv("QUILLMONT_RELAY_RETRY_MS"), 1000);
    give_up_ms = parse_setting(getenv("QUILLMONT_RELAY_GIVE_UP_MS"), 60000);
    failed = app_now();
    next_check = add_ms(now_ms(), period_ms);

    char beside[1024];
    const char *given = setting(ENV_MCP_RELAY);
    if (!given) {
        beside_this_program("quillmont-relay", beside, sizeof beside);
        char unresolved[1024];
        beside_start(started_as, "quillmont-relay", unresolved, sizeof unresolved);
        relay_unresolved = unresolved;
    }
    std::string path = given ? given : beside;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        note("not watching for the app: " + path + " is not a program that can be run");
        return;
    }
    if (sock_path.size() > SOCKET_PATH_MAX) {
        note("not watching for the app: its socket path " + sock_path + " is longer than " +
             std::to_string(SOCKET_PATH_MAX) + " bytes");
        return;
    }
    relay = path;
}

void watch_clock_jumped(int64_t ms) {
    if (relay.empty() || ms <= 0) return;
    // While this process could not look, the app may have gone and come back
    // with files that look as they did: what failed before is tried once more.
    failed = app_sig{};
    next_check = now_ms();
    if (refused_since != 0) refused_since = add_ms(refused_since, ms);
}

int watch_wait_ms() {
    if (relay.empty()) return -1;
    int64_t left = next_check - now_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : int(left);
}

// The longest session text that still lets the relay start: the system's
// room for the environment less the one in use.
static size_t session_room(size_t argument_bytes) {
    size_t room = exec_room(argument_bytes);
    // The names, "=", NULs and pointers of the three variables, and their two short values.
    size_t others = 256;
    size_t limit = room > others ? room - others : 0;
    size_t string_max = exec_string_max() - (sizeof ENV_SESSION_INIT + 1);  // the name, "=" and the NUL
    if (limit > string_max) limit = string_max;
    return limit < SESSION_TEXT_LIMIT ? limit : SESSION_TEXT_LIMIT;
}

// The smallest session text worth passing: a protocol version is a short date.
constexpr size_t SMALLEST_SESSION_TEXT = 256;

// execve of program with the session in the environment; returns only when it failed (errno).
static void exec_relay(const std::string &path, const session &s, size_t limit) {
    std::vector<std::string> current;
    for (char **e = environ; *e; e++) current.emplace_back(*e);
    std::vector<std::string> vars = relay_environment(current, s, limit);
    std::vector<char *> envp;
    envp.reserve(vars.size() + 1);
    for (std::string &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = path;
    char *argv[] = {program.data(), nullptr};
    execve(program.c_str(), argv, envp.data());
}

// Replaces this process with the relay, the session in its environment, on
// the same standard input and output. Returns only when the exec failed.
static void hand_back(const session &s) {
    note("the app is back; handing the session to " + relay);
    std::string path = relay;
    exec_relay(path, s, session_room(path.size() + 1));
    if (errno == ENOENT && !relay_unresolved.empty()) {
        // An upgrade of a versioned install removed the folder this program's
        // file was found in; the folder it was started from lives on.
        path = relay_unresolved;
        exec_relay(path, s, session_room(path.size() + 1));
    }
    if (errno == E2BIG) {
        // The environment as a whole is past the system's limit after all:
        // the smallest session still lets the relay carry it on.
        exec_relay(path, s, SMALLEST_SESSION_TEXT);
    }
    note("could not start " + path + ": " + strerror(errno) + "; the session stays here");
}

void watch_check(const session &s) {
    if (relay.empty()) return;
    int64_t now = now_ms();
    if (now < next_check) return;
    next_check = add_ms(now, period_ms);
    app_sig seen = app_now();
    if (!worth_trying(seen, failed) || !key_file_usable()) {
        refused_since = 0;
        return;
    }
    std::string why;
    int reached = reach_app(&why);
    if (reached == -1) return;  // busy: the next period tries again
    if (reached == -2) {
        // A busy app may refuse as well (macOS does, with its queue full):
        // it is tried again each period, as it is, for as long as the relay
        // would wait for an app.
        if (refused_since == 0) refused_since = now;
        if (now - refused_since < give_up_ms) return;
    }
    refused_since = 0;
    if (reached == 1) {
        hand_back(s);
    } else {
        note("the app's socket " + sock_path + " took no connection (" + why +
             "); waiting for it or the key to change");
    }
    failed = seen;
}
