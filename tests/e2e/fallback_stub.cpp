// A stand-in for the fallback server: it tells the test that it was started
// ({"stub":"started"} on stdout), then records what it was handed into the
// file named by STUB_RECORD: its argv, the hand-over variables, the
// descriptors it inherited and every byte of stdin up to its end.
//
// Each field is length-prefixed so that any byte (newlines, NULs, quotes)
// survives the trip:
//   argc N \n   then N times:  arg LEN \n BYTES \n
//   env NAME LEN \n BYTES \n   or   unset NAME \n     (for each variable)
//   fds D D D \n
//   input LEN \n BYTES \n
//   ended 0|1 \n
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

void add_field(std::string &rec, const std::string &head, const std::string &bytes) {
    rec += head + " " + std::to_string(bytes.size()) + "\n";
    rec += bytes;
    rec += "\n";
}

std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return fds;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            // A stdout the client made non-blocking, as the real fallback
            // server may be handed: wait until it takes bytes again.
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, -1);
            continue;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Before anything opens a descriptor of its own.
    std::vector<int> fds = open_fds();

    static const char marker[] = "{\"stub\":\"started\"}\n";
    write_all(1, marker, sizeof marker - 1);

    std::string rec = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++) add_field(rec, "arg", argv[i]);
    static const char *const named[] = {"QUILLMONT_MCP_INIT",
                                        "QUILLMONT_MCP_LINES",
                                        "QUILLMONT_MCP_FROM",
                                        "QUILLMONT_MCP_INITIALIZED",
                                        "QUILLMONT_MCP_LIST_CHANGED",
                                        "QUILLMONT_MCP_OUTPUT_SCHEMAS",
                                        "QUILLMONT_RELAY_SESSION_INIT",
                                        "QUILLMONT_RELAY_SESSION_INITIALIZED",
                                        "QUILLMONT_RELAY_SESSION_LIST_CHANGED",
                                        "QUILLMONT_RELAY_SESSION_OUTPUT_SCHEMAS"};
    for (const char *name : named) {
        const char *v = getenv(name);
        if (v)
            add_field(rec, std::string("env ") + name, v);
        else
            rec += std::string("unset ") + name + "\n";
    }
    // Every other variable of the two prefixes, whatever its name.
    for (char **e = environ; *e; e++) {
        std::string var = *e;
        size_t eq = var.find('=');
        if (eq == std::string::npos) continue;
        std::string name = var.substr(0, eq);
        if (name.rfind("QUILLMONT_MCP_", 0) != 0 && name.rfind("QUILLMONT_RELAY_SESSION_", 0) != 0) continue;
        if (std::find(std::begin(named), std::end(named), name) != std::end(named)) continue;
        add_field(rec, "env " + name, var.substr(eq + 1));
    }
    rec += "fds";
    for (int fd : fds) rec += " " + std::to_string(fd);
    rec += "\n";

    std::string input;
    bool ended = false;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        input.append(chunk, static_cast<size_t>(n));
    }
    add_field(rec, "input", input);
    rec += ended ? "ended 1\n" : "ended 0\n";

    const char *path = getenv("STUB_RECORD");
    if (!path) return 3;
    // Written to a side file and renamed, so a reader never sees half a record.
    std::string tmp = std::string(path) + ".part";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 4;
    bool ok = write_all(fd, rec.data(), rec.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path) != 0) return 5;
    return 0;
}
