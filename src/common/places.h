// Where the relay and quillmont-mcp find things: the settings in the
// environment, the app's data directory, and each other beside their own
// file. Both read them with these functions, so that each finds what the
// other would. Plain inline POSIX, so the relay may include it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform.h"

// A variable that is set and not empty, else null.
inline const char *setting(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// The app's data directory into out: QUILLMONT_RELAY_DATA, else where the app
// keeps it on macOS, under HOME. Cut at the size of out.
inline void find_data_dir(char *out, size_t size) {
    if (const char *v = setting("QUILLMONT_RELAY_DATA")) {
        snprintf(out, size, "%s", v);
        return;
    }
    const char *home = getenv("HOME");
    snprintf(out, size, "%s/Library/Application Support/Quillmont", home ? home : "");
}

// "<dir>/<name>" into out, dir being path up to its last slash ("." when it
// has none); empty when it does not fit.
inline void path_in_folder_of(const char *path, const char *name, char *out, size_t size) {
    const char *slash = strrchr(path, '/');
    int dir_len = slash ? static_cast<int>(slash - path) : 1;
    int n = snprintf(out, size, "%.*s/%s", dir_len, slash ? path : ".", name);
    if (n < 0 || static_cast<size_t>(n) >= size) out[0] = 0;
}

// The program name beside the real file of the running program (symbolic
// links resolved), into out: a program started through a link still finds
// the other. Empty when it does not fit.
inline void beside_this_program(const char *name, char *out, size_t size) {
    char exe[1024];
    executable_path(exe, sizeof exe);
    // realpath into a caller's array may write up to PATH_MAX bytes; let it
    // allocate, and treat a result that does not fit as a failure.
    char *resolved = exe[0] ? realpath(exe, nullptr) : nullptr;
    path_in_folder_of(resolved && strlen(resolved) < sizeof exe ? resolved : exe, name, out, size);
    free(resolved);
}

// The program name in the folder the running program was started from, links
// not resolved, into out; empty when that is not known, does not fit, or is
// the same as beside_this_program's. Under a versioned install (Homebrew's
// Cellar) the resolved folder is the version's, which an upgrade removes;
// this one (the links' folder) lives on. started_as is argv[0].
inline void beside_start(const char *started_as, const char *name, char *out, size_t size) {
    out[0] = 0;
    char path[1024] = "";
#if defined(__APPLE__)
    (void)started_as;
    executable_path(path, sizeof path);  // the path it was started by, links kept
#else
    if (started_as && strchr(started_as, '/')) {
        snprintf(path, sizeof path, "%s", started_as);
    } else if (started_as && *started_as) {
        // Started by name: the first match on PATH, as the exec found it.
        const char *dirs = getenv("PATH");
        for (const char *d = dirs ? dirs : ""; *d;) {
            size_t len = strcspn(d, ":");
            char candidate[1024];
            int n = snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(len), len ? d : ".", started_as);
            if (n > 0 && static_cast<size_t>(n) < sizeof candidate && access(candidate, X_OK) == 0) {
                memcpy(path, candidate, static_cast<size_t>(n) + 1);
                break;
            }
            d += len;
            if (*d == ':') d++;
        }
    }
#endif
    if (!path[0]) return;
    path_in_folder_of(path, name, out, size);
    char resolved[1024];
    beside_this_program(name, resolved, sizeof resolved);
    if (strcmp(out, resolved) == 0) out[0] = 0;
}
