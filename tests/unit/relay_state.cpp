/*
 * Implements the shared test helpers over the relay's global variables and real descriptors. A
 * test resets the state, may install a socket pair as the channel, runs relay code inside capture,
 * and then picks the captured text apart with lines or refusal_code. Descriptors 1 and 2 are
 * redirected for the whole process while capture runs, so captures cannot overlap.
 */
#include "relay_state.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "buffers.h"
#include "channel.h"
#include "handoff.h"
#include "pending.h"
#include "schemas.h"
#include "session.h"
#include "settings.h"

// The relay ignores SIGPIPE from its first step; so must a process that
// drives its pieces, or a write to a departed peer would end it.
static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

void reset_relay_state() {
    (void)sigpipe_ignored;
    while (npending > 0) pending_remove(npending - 1);
    if (chan >= 0) close(chan);
    chan = -1;
    in.len = from_app.len = to_app.len = 0;
    // Freed and then nulled, so a second reset in a row frees a null pointer, which does nothing.
    free(init_line);
    init_line = nullptr;
    initialized_seen = 0;
    schemas_clear();
    list_changed = 0;
    resumed = 0;
    lost_at = next_try = to_app_since = 0;
    repeating = 0;
    give_up_ms = 60000;
    retry_ms = 1000;
    write_ms = 15000;
    hold_ms = 0;
    out_truncate(0);
    out_waited_take();
}

static std::string read_back(FILE *f) {
    std::string s;
    rewind(f);
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) s.append(chunk, n);
    fclose(f);
    return s;
}

captured capture(const std::function<void()> &fn) {
    // Text already buffered must leave before the switch, or it would land in the temporary files.
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile(), *err = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fn();
    // This must come before descriptor 1 is restored, or queued replies would miss the capture.
    out_flush();  // as the event loop does before it waits
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    captured c;
    c.out = read_back(out);
    c.err = read_back(err);
    return c;
}

int fake_channel() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    // Both ends are non-blocking, so drain stops when nothing is left instead of waiting.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    chan = sv[0];
    return sv[1];
}

std::string drain(int fd) {
    std::string s;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<size_t>(n));
    return s;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Text after the last newline is dropped: "a\nb" gives just "a".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

std::string refusal_code(const std::string &line) {
    auto j = nlohmann::json::parse(line);
    if (j.contains("error")) {
        // A busy refusal gives "-32000 busy", a parse error plain "-32700".
        std::string code = std::to_string(j["error"]["code"].get<int>());
        if (code == "-32000") code += " " + j["error"]["data"]["code"].get<std::string>();
        return code;
    }
    if (!j["result"].contains("isError")) return "result";
    return j["result"]["structuredContent"]["code"];
}
