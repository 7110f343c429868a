#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

char data_dir[1024];
char sock_path[1024];
char fallback[1024];
int64_t give_up_ms = 60000;
int64_t retry_ms = 1000;
int64_t write_ms = 15000;
int64_t hold_ms = 0;
const char *ignored_timing[4];

extern char **environ;

// A variable that is set and not empty, else null.
static const char *env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// "format" filled with arg into a 1024-byte array; a text that would not fit
// whole leaves the array empty rather than naming the wrong file.
static void path_or_empty(char (&out)[1024], const char *format, const char *arg) {
    int n = snprintf(out, sizeof out, format, arg);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) out[0] = 0;
}

// The fallback server is looked for beside the real file of the running
// relay, so that a relay started through a symbolic link still finds it.
static void default_fallback() {
    char exe[1024] = "";  // the running executable's path, or the empty string
#if defined(__APPLE__)
    uint32_t size = sizeof exe;
    if (_NSGetExecutablePath(exe, &size) != 0) exe[0] = 0;
#else
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);  // no NUL of its own: exe was zeroed
    if (n < 0 || static_cast<size_t>(n) >= sizeof exe) exe[0] = 0;
#endif
    char dir[1024];
    // realpath into a caller's array may write up to PATH_MAX bytes; let it
    // allocate, and treat a result that does not fit as a failure.
    char *resolved = exe[0] ? realpath(exe, nullptr) : nullptr;
    snprintf(dir, sizeof dir, "%s", resolved && strlen(resolved) < sizeof dir ? resolved : exe);
    free(resolved);
    char *slash = strrchr(dir, '/');
    if (slash) *slash = 0;
    path_or_empty(fallback, "%s/quillmont-mcp", dir);
}

// One timing setting of at least `least`; a value that is set and not taken
// is kept in ignored_timing[i], which the start-up notes and --check report.
static int64_t read_timing(int i, const char *name, int64_t default_value, int64_t least = 1) {
    const char *v = getenv(name);
    int64_t taken = parse_setting(v, -1, least);
    ignored_timing[i] = v && *v && taken < 0 ? v : nullptr;
    return taken < 0 ? default_value : taken;
}

void read_settings() {
    if (const char *v = env("QUILLMONT_RELAY_DATA"))
        snprintf(data_dir, sizeof data_dir, "%s", v);
    else {
        const char *home = getenv("HOME");
        snprintf(data_dir, sizeof data_dir, "%s/Library/Application Support/Quillmont", home ? home : "");
    }
    path_or_empty(sock_path, "%s/mcp.sock", data_dir);
    if (const char *v = env("QUILLMONT_RELAY_FALLBACK"))
        snprintf(fallback, sizeof fallback, "%s", v);
    else
        default_fallback();
    give_up_ms = read_timing(0, "QUILLMONT_RELAY_GIVE_UP_MS", 60000);
    retry_ms = read_timing(1, "QUILLMONT_RELAY_RETRY_MS", 1000);
    write_ms = read_timing(2, "QUILLMONT_RELAY_WRITE_MS", 15000);
    // 0 is the hold's default and a value of its own: no request waits.
    hold_ms = read_timing(3, "QUILLMONT_RELAY_HOLD_MS", 0, 0);
}

void unset_variables(const char *prefix, const char *keep) {
    size_t prefix_len = strlen(prefix);
    // unsetenv changes environ under the walk: start again after each one.
    for (bool removed = true; removed;) {
        removed = false;
        for (char **e = environ; *e; e++) {
            const char *eq = strchr(*e, '=');
            size_t len = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
            if (len < prefix_len || strncmp(*e, prefix, prefix_len) != 0) continue;
            if (keep && strlen(keep) == len && strncmp(*e, keep, len) == 0) continue;
            char name[1024];
            if (len >= sizeof name) continue;
            memcpy(name, *e, len);
            name[len] = 0;
            removed = unsetenv(name) == 0;
            break;
        }
    }
}
