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
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "console_key.h"
#include "handback.h"
#include "peer_user.h"
#include "timing_setting.h"

extern char **environ;

static std::string relay;      // the relay to hand the session back to; empty when nothing is watched
static std::string sock_path;  // the app's socket, as the relay finds it
static std::string key_path;   // the app's console key, as the relay finds it
static int64_t period_ms = 1000;
static int64_t next_check;  // when the next check is due, on the monotonic clock
static app_sig failed;      // the app's files at the last failed attempt, or at start

static int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A variable that is set and not empty, else null.
static const char *env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// The relay beside this program's own file, symbolic links resolved, as the
// relay finds this program beside its own.
static std::string relay_beside_this_program() {
    std::string exe;
#if defined(__APPLE__)
    char path[1024];
    uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) == 0) exe = path;
#else
    exe = "/proc/self/exe";
#endif
    char *resolved = exe.empty() ? nullptr : realpath(exe.c_str(), nullptr);
    if (resolved) exe = resolved;
    free(resolved);
    size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/quillmont-relay";
}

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
// the app took it, 0 when it failed (why, in *why), and -1 when its queue
// of connections is full: the app is there but busy, which is no failure.
static int reach_app(std::string *why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);  // watch_start checked the length
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return 0;
    }
    // Never wait on the app: a client may be writing meanwhile.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        *why = strerror(errno);
        close(fd);
        return 0;
    }
    int result = 1;
    uid_t uid = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        result = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? -1 : 0;
        *why = strerror(errno);
    } else if (peer_is_own_user(fd, &uid) != 1) {
        // The relay would refuse a listener of another user: no app to hand to.
        result = 0;
        *why = "it is not this user's own";
    }
    close(fd);
    return result;
}

void watch_start() {
    // The data directory and the period as the relay reads them.
    std::string dir;
    if (const char *v = env("QUILLMONT_RELAY_DATA"))
        dir = v;
    else {
        const char *home = getenv("HOME");
        dir = std::string(home ? home : "") + "/Library/Application Support/Quillmont";
    }
    sock_path = dir + "/mcp.sock";
    key_path = dir + "/console.key";
    period_ms = parse_setting(getenv("QUILLMONT_RELAY_RETRY_MS"), 1000);
    failed = app_now();
    next_check = now_ms() + period_ms;
    if (next_check < 0) next_check = INT64_MAX;  // a period near the limit of the type

    const char *given = env("QUILLMONT_MCP_RELAY");
    std::string path = given ? given : relay_beside_this_program();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        note("not watching for the app: " + path + " is not a program that can be run");
        return;
    }
    if (sock_path.size() > 103) {
        note("not watching for the app: its socket path " + sock_path + " is longer than 103 bytes");
        return;
    }
    relay = path;
}

int watch_wait_ms() {
    if (relay.empty()) return -1;
    int64_t left = next_check - now_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : int(left);
}

// Replaces this process with the relay, the session in its environment, on
// the same standard input and output. Returns only when the exec failed.
static void hand_back(const session &s) {
    std::vector<std::string> current;
    for (char **e = environ; *e; e++) current.emplace_back(*e);
    std::vector<std::string> vars = relay_environment(current, s);
    std::vector<char *> envp;
    envp.reserve(vars.size() + 1);
    for (std::string &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = relay;
    char *argv[] = {program.data(), nullptr};
    note("the app is back; handing the session to " + relay);
    execve(program.c_str(), argv, envp.data());
    note("could not start " + relay + ": " + strerror(errno) + "; the session stays here");
}

void watch_check(const session &s) {
    if (relay.empty()) return;
    int64_t now = now_ms();
    if (now < next_check) return;
    next_check = now + period_ms;
    if (next_check < now) next_check = INT64_MAX;
    app_sig seen = app_now();
    if (!worth_trying(seen, failed) || !key_file_usable()) return;
    std::string why;
    int reached = reach_app(&why);
    if (reached < 0) return;  // busy: the next period tries again
    if (reached == 0) {
        note("the app's socket " + sock_path + " took no connection (" + why +
             "); waiting for it or the key to change");
    } else {
        hand_back(s);
    }
    failed = seen;
}
