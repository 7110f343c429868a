#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "places.h"

char data_dir[1024];
char sock_path[1024];
char fallback[1024];
int64_t give_up_ms = 60000;
int64_t retry_ms = 1000;
int64_t write_ms = 15000;
int64_t hold_ms = 0;
const char *ignored_timing[4];

const char *started_as;
char fallback_unresolved[1024];

// One timing setting of at least `least`; a value that is set and not taken
// is kept in ignored_timing[i], which the start-up notes and --check report.
static int64_t read_timing(int i, const char *name, int64_t default_value, int64_t least = 1) {
    const char *v = getenv(name);
    int64_t taken = parse_setting(v, -1, least);
    ignored_timing[i] = v && *v && taken < 0 ? v : nullptr;
    return taken < 0 ? default_value : taken;
}

void read_settings() {
    find_data_dir(data_dir, sizeof data_dir);
    int n = snprintf(sock_path, sizeof sock_path, "%s/mcp.sock", data_dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sock_path) sock_path[0] = 0;
    fallback_unresolved[0] = 0;
    if (const char *v = setting("QUILLMONT_RELAY_FALLBACK")) {
        snprintf(fallback, sizeof fallback, "%s", v);
    } else {
        // Beside the real file of the running relay, so that a relay started
        // through a symbolic link still finds it.
        beside_this_program("quillmont-mcp", fallback, sizeof fallback);
        beside_start(started_as, "quillmont-mcp", fallback_unresolved, sizeof fallback_unresolved);
    }
    give_up_ms = read_timing(0, "QUILLMONT_RELAY_GIVE_UP_MS", 60000);
    retry_ms = read_timing(1, "QUILLMONT_RELAY_RETRY_MS", 1000);
    write_ms = read_timing(2, "QUILLMONT_RELAY_WRITE_MS", 15000);
    // 0 is the hold's default and a value of its own: no request waits.
    hold_ms = read_timing(3, "QUILLMONT_RELAY_HOLD_MS", 0, 0);
}
