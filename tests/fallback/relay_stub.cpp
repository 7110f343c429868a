// A stand-in for the relay that quillmont-mcp hands a session back to. It
// tells the test that it was started ({"stub":"started"} on stdout), then
// records, as one JSON object in the file named by STUB_RECORD:
//   "argv":  its arguments, argv[0] first
//   "env":   its whole environment, name to value
//   "fds":   the descriptors it was started with
//   "input": every byte of standard input up to its end
// Written to a side file and renamed, so a reader never sees half a record.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

extern char **environ;

namespace {

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    nlohmann::json rec;
    // Before anything opens a descriptor of its own.
    rec["fds"] = nlohmann::json::array();
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) rec["fds"].push_back(std::atoi(e->d_name));
        closedir(d);
    }

    static const char marker[] = "{\"stub\":\"started\"}\n";
    write_all(1, marker, sizeof marker - 1);

    rec["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; i++) rec["argv"].push_back(argv[i]);
    rec["env"] = nlohmann::json::object();
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        if (eq) rec["env"][std::string(*e, size_t(eq - *e))] = eq + 1;
    }

    std::string input;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {  // stdin may be non-blocking
            pollfd p = {0, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) break;
        input.append(chunk, static_cast<size_t>(n));
    }
    rec["input"] = input;

    const char *path = getenv("STUB_RECORD");
    if (!path) return 3;
    std::string text = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string tmp = std::string(path) + ".part";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 4;
    bool ok = write_all(fd, text.data(), text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path) != 0) return 5;
    return 0;
}
