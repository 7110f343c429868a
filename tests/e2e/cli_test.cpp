// --help, -h and --version of the three programs: a short text on standard
// output and status 0, without reading standard input (which the test holds
// open, so a program that waits on it fails here instead of answering).
#include <string>
#include <vector>

#include "support.h"
#include "version.h"

namespace e2e {
namespace {

struct program_case {
    const char *name;
    std::string exe;
    std::vector<std::string> help_says;  // besides its name, "usage:" and its manual page
};

const std::vector<program_case> &programs() {
    static const std::vector<program_case> all = {
        {"quillmont-relay",
         relay_bin(),
         {"An MCP host", "QUILLMONT_RELAY_DATA", "QUILLMONT_RELAY_FALLBACK", "QUILLMONT_RELAY_GIVE_UP_MS",
          "QUILLMONT_RELAY_RETRY_MS", "QUILLMONT_RELAY_WRITE_MS", "--check"}},
        {"quillmont-mcp",
         MCP_BIN,
         {"An MCP host", "quillmont-relay", "QUILLMONT_MCP_FROM", "QUILLMONT_MCP_INIT", "QUILLMONT_MCP_LINES"}},
        {"quillmont-standin", STANDIN_BIN, {"--data-dir DIR", "QUILLMONT_RELAY_DATA=DIR"}},
    };
    return all;
}

// Runs exe with the one argument and a clean environment; its stdout.
struct answer {
    std::string out, err;
    int status = -1;
};

answer run_with(const std::string &exe, const std::string &arg) {
    relay r;
    relay_opts o;
    o.exe = exe;
    o.args = {arg};
    o.env = {"HOME=/nonexistent"};
    answer a;
    if (!relay_start(r, o)) return a;
    bool ended = relay_wait(r);
    relay_out_to_eof(r, a.out);
    a.err = relay_err(r);
    a.status = ended ? relay_exit_code(r) : -2;
    relay_kill(r);
    return a;
}

TEST(E2eCommandLine, HelpIsAShortUsageOnStdout) {
    for (const program_case &p : programs()) {
        for (const char *flag : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.name) + " " + flag);
            answer a = run_with(p.exe, flag);
            EXPECT_EQ(a.status, 0) << a.err;
            EXPECT_EQ(a.err, "");
            EXPECT_EQ(a.out.rfind(std::string(p.name) + " " + QUILLMONT_VERSION + ": ", 0), 0u) << a.out;
            std::vector<std::string> says = p.help_says;
            says.push_back("usage: " + std::string(p.name));
            says.push_back("man " + std::string(p.name));
            for (const std::string &text : says)
                EXPECT_NE(a.out.find(text), std::string::npos) << text << "\n" << a.out;
            // Short: it fits a terminal.
            size_t lines = 0;
            for (char ch : a.out) lines += ch == '\n';
            EXPECT_LE(lines, 30u) << a.out;
            EXPECT_EQ(a.out.find("{\"jsonrpc\""), std::string::npos) << "a server answered instead";
        }
    }
}

TEST(E2eCommandLine, VersionIsTheNameAndTheProjectVersion) {
    for (const program_case &p : programs()) {
        SCOPED_TRACE(p.name);
        answer a = run_with(p.exe, "--version");
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out, std::string(p.name) + " " + QUILLMONT_VERSION + "\n");
        EXPECT_EQ(a.err, "");
    }
}

}  // namespace
}  // namespace e2e
