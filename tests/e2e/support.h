// What the end-to-end tests share: the expected bytes of every relay-made
// line, built independently of the relay, and a fixture that owns one data
// dir, one relay, one scripted app and cleans all of them up.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// ---- texts the relay writes ------------------------------------------------

inline const std::string UPDATING_MSG =
    "Quillmont is restarting (an update, or it was quit) and this session waits for it. "
    "Call again in a few seconds.";
inline const std::string BUSY_MSG = "too many calls in flight on this session; call again when one is answered";
inline const std::string WENT_AWAY_MSG =
    "the app went away and this call could not be carried to the server that took the "
    "session; read the state and call again";
inline const std::string PARSE_ERROR_LINE =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}";
inline const std::string RELAY_INIT_ID = "\"quillmont-relay initialize\"";
inline const std::string INITIALIZED_LINE = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}";

inline std::string restarted_msg(const std::string &op) {
    return "the app restarted while " + (op.empty() ? std::string("this call") : op) +
           " ran, so it may or may not have acted; read the state (service_status, consoles) "
           "before calling again";
}

// A tool-error result; retry_s is used only for the code "updating".
inline std::string tool_error(const std::string &id, const std::string &code, const std::string &message,
                              long long retry_s = 1) {
    std::string detail = "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"";
    if (code == "updating") detail += ",\"updating\":true,\"retry_after_s\":" + std::to_string(retry_s);
    detail += "}";
    std::string text;
    for (char ch : detail) {
        if (ch == '"' || ch == '\\') text += '\\';
        text += ch;
    }
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text +
           "\"}],\"isError\":true,\"structuredContent\":" + detail + "}}";
}

// The same refusal for a request other than tools/call: a JSON-RPC error
// whose data is the detail.
inline std::string error_reply(const std::string &id, const std::string &code, const std::string &message,
                               long long retry_s = 1) {
    std::string detail = "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"";
    if (code == "updating") detail += ",\"updating\":true,\"retry_after_s\":" + std::to_string(retry_s);
    detail += "}";
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":-32000,\"message\":\"" + message +
           "\",\"data\":" + detail + "}}";
}

// The relay's own answer to a ping while the app is away.
inline std::string ping_result(const std::string &id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{}}";
}

inline std::string updating(const std::string &id, long long retry_s = 1) {
    return tool_error(id, "updating", UPDATING_MSG, retry_s);
}
inline std::string busy(const std::string &id) { return tool_error(id, "busy", BUSY_MSG); }
inline std::string interrupted(const std::string &id, const std::string &op) {
    return tool_error(id, "interrupted", restarted_msg(op));
}
inline std::string went_away(const std::string &id) { return tool_error(id, "interrupted", WENT_AWAY_MSG); }
inline std::string updating_error(const std::string &id) { return error_reply(id, "updating", UPDATING_MSG); }
inline std::string busy_error(const std::string &id) { return error_reply(id, "busy", BUSY_MSG); }
inline std::string interrupted_error(const std::string &id, const std::string &op) {
    return error_reply(id, "interrupted", restarted_msg(op));
}
inline std::string went_away_error(const std::string &id) { return error_reply(id, "interrupted", WENT_AWAY_MSG); }
inline std::string invalid_id(const std::string &id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id +
           ",\"error\":{\"code\":-32600,\"message\":\"the relay takes ids that are integers or "
           "strings of letters, digits and -_.:\"}}";
}

inline std::string hello(const std::string &key) {
    return "{\"hello\":\"quillmont-mcp/1\",\"key\":\"" + key +
           "\",\"pid\":" + std::to_string(static_cast<long>(getpid())) + "}";
}

inline std::string note(const std::string &message) { return "quillmont-relay: " + message + "\n"; }

// The hand-over's lines list for these request lines.
inline std::string lines_list(const std::vector<std::string> &lines) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) out += ",";
        out += "\"";
        for (unsigned char ch : lines[i]) {
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += static_cast<char>(ch);
            } else if (ch >= 1 && ch <= 31) {
                out += "\\u00";
                out += hex[ch >> 4];
                out += hex[ch & 15];
            } else {
                out += static_cast<char>(ch);
            }
        }
        out += "\"";
    }
    return out + "]";
}

// ---- client lines ----------------------------------------------------------

// A literal's bytes, NULs inside it included.
template <size_t N> std::string bytes_of(const char (&text)[N]) { return std::string(text, N - 1); }

inline std::string execute_call(const std::string &id, const std::string &op) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"execute\",\"arguments\":{\"operation\":\"" + op + "\"}}}";
}
inline std::string initialize_line(const std::string &id, const std::string &params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"initialize\",\"params\":" + params + "}";
}
inline std::string replayed_initialize(const std::string &params) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"quillmont-relay initialize\",\"method\":\"initialize\","
           "\"params\":" +
           params + "}";
}
inline std::string result_line(const std::string &id, const std::string &result = "{}") {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}";
}

inline const std::string CLIENT_PARAMS =
    "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"e2e\","
    "\"version\":\"1\"}}";

// ---- the fixture -----------------------------------------------------------

struct relay_fixture : ::testing::Test {
    std::string dir;
    relay r;
    app a;
    conn c;
    std::string key = "0123456789abcdef";
    bool nonblocking_out = false;  // start() hands the relay a non-blocking stdout
    std::string pid_var;           // start() sets this variable to the relay's own pid

    void SetUp() override {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(write_file(dir + "/console.key", key + "\n"));
    }

    void TearDown() override {
        relay_kill(r);
        conn_close(c);
        app_stop(a);
        remove_tree(dir);
    }

    std::string sock() const { return dir + "/mcp.sock"; }
    std::string record_path() const { return dir + "/stub.txt"; }

    // A clean environment: the data dir, the stub as fallback with its record
    // file, small settings, and whatever the case adds or overrides
    // ("NAME=value"; "NAME" alone removes the variable).
    std::vector<std::string> env(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> base = {
            "QUILLMONT_RELAY_DATA=" + dir,    "QUILLMONT_RELAY_FALLBACK=" + std::string(STUB_BIN),
            "QUILLMONT_RELAY_RETRY_MS=100",   "QUILLMONT_RELAY_GIVE_UP_MS=30000",
            "QUILLMONT_RELAY_WRITE_MS=10000", "STUB_RECORD=" + record_path(),
        };
        for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = getenv(pass)) base.push_back(std::string(pass) + "=" + v);
        for (const auto &e : extra) {
            std::string name = e.substr(0, e.find('='));
            std::erase_if(base, [&](const std::string &b) { return b.substr(0, b.find('=')) == name; });
            if (e.find('=') != std::string::npos) base.push_back(e);
        }
        return base;
    }

    void start(const std::vector<std::string> &extra = {}) {
        relay_opts o;
        o.env = env(extra);
        o.nonblocking_out = nonblocking_out;
        o.pid_var = pid_var;
        ASSERT_TRUE(relay_start(r, o));
    }

    // Listens, starts the relay, takes its connection and checks the hello.
    void open_session(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(app_listen(a, sock()));
        ASSERT_NO_FATAL_FAILURE(start(extra));
        ASSERT_TRUE(app_accept(a, c)) << relay_err(r);
        std::string line;
        ASSERT_TRUE(conn_line(c, line)) << relay_err(r);
        ASSERT_EQ(line, hello(key));
    }

    // The client's initialize and its answer, then the initialized notification.
    void initialize(const std::string &params = CLIENT_PARAMS) {
        std::string init = initialize_line("0", params);
        ASSERT_TRUE(relay_send(r, init + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(init));
        std::string answer = result_line("0", "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{}}");
        ASSERT_TRUE(conn_send(c, answer + "\n"));
        ASSERT_NO_FATAL_FAILURE(client_gets(answer));
        ASSERT_TRUE(relay_send(r, INITIALIZED_LINE + "\n"));
        ASSERT_NO_FATAL_FAILURE(app_gets(INITIALIZED_LINE));
    }

    // The next stdout line is exactly this.
    void client_gets(const std::string &want) {
        std::string line;
        ASSERT_TRUE(relay_line(r, line)) << "waiting for: " << want.substr(0, 300) << "\nstderr: " << relay_err(r);
        ASSERT_EQ(line, want);
    }

    // The next line the app reads is exactly this.
    void app_gets(const std::string &want) {
        std::string line;
        ASSERT_TRUE(conn_line(c, line)) << "waiting for: " << want.substr(0, 300) << "\nstderr: " << relay_err(r);
        ASSERT_EQ(line, want);
    }

    // The app closes its end; returns once the relay has noted the loss.
    void app_closes(int kept, bool keep_listening) {
        const std::string closed =
            note("the app's channel closed; " + std::to_string(kept) + " call(s) kept to send again");
        int before = relay_err_count(r, closed);
        if (!keep_listening) app_stop(a);
        conn_close(c);
        ASSERT_TRUE(relay_wait_err(r, closed, wait_ms, before + 1)) << relay_err(r);
    }

    // The fewest descriptors seen over a few samples: a connection attempt
    // holds one for a moment, a leak holds it for good.
    int settled_fd_count() {
        int least = -1;
        for (int i = 0; i < 5; i++) {
            int n = relay_fd_count(r);
            if (n >= 0 && (least < 0 || n < least)) least = n;
            usleep(7000);
        }
        return least;
    }

    // The end of the client's input ends the relay with status 0, which under
    // the sanitizers is also LeakSanitizer's verdict.
    void ends_cleanly() {
        relay_close_stdin(r);
        ASSERT_TRUE(relay_wait(r));
        EXPECT_EQ(relay_exit_code(r), 0) << relay_err(r);
        EXPECT_EQ(relay_err(r).find("Sanitizer"), std::string::npos) << relay_err(r);
    }

    // Waits for the fallback stub's marker on stdout.
    void stub_started() { client_gets(stub_marker); }

    // Closes stdin, waits for the stub to end and reads its record.
    void stub_finishes(stub_record &rec) {
        relay_close_stdin(r);
        ASSERT_TRUE(relay_wait(r)) << "the fallback did not end";
        ASSERT_EQ(relay_exit_code(r), 0) << relay_err(r);
        ASSERT_TRUE(read_stub_record(record_path(), rec));
    }
};

}  // namespace e2e
