/*
 * Checks how the relay's settings are parsed from text and read from environment variables. The
 * parser is tested directly on strings. The other tests set variables, call read_settings() and
 * then look at the globals it fills, so it must be called again after each change to the
 * environment. Their fixture starts every test with the relevant variables unset and puts the old
 * values back afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "settings.h"

namespace {

// The relay's timings, and quillmont-mcp's period (QUILLMONT_RELAY_RETRY_MS
// as the relay reads it).
TEST(ParseSetting, WholePositiveNumbersOnly) {
    struct row {
        const char *text;
        int64_t want;
    };
    // 77 is the default passed in, so a row wanting 77 means the text was refused. Leading white
    // space and a plus sign are accepted, anything after the digits is not, and a number too large
    // is clamped to LLONG_MAX.
    for (auto r : {row{nullptr, 77}, row{"", 77}, row{"0", 77}, row{"-5", 77}, row{"12ab", 77}, row{"12 ", 77},
                   row{"abc", 77}, row{"0x10", 77}, row{" 12", 12}, row{"+12", 12}, row{"\t 7", 7}, row{"1", 1},
                   row{"50", 50}, row{"99999999999999999999999", LLONG_MAX}, row{"1.5", 77}})
        EXPECT_EQ(parse_setting(r.text, 77), r.want) << (r.text ? r.text : "(unset)");
}

struct Environment : testing::Test {
    void SetUp() override {
        for (const char *v : {"QUILLMONT_RELAY_DATA", "HOME", "QUILLMONT_RELAY_FALLBACK", "QUILLMONT_RELAY_GIVE_UP_MS",
                              "QUILLMONT_RELAY_RETRY_MS", "QUILLMONT_RELAY_WRITE_MS"}) {
            const char *old = getenv(v);
            // Copied before unsetenv, which may invalidate the pointer from getenv. An unset
            // variable is kept as nullopt, so TearDown can tell it from an empty one.
            saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
    }
    void TearDown() override {
        for (auto &[name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Environment, DataDirectoryDefaultsUnderHome) {
    setenv("HOME", "/home/u", 1);
    // An empty value counts as unset, so the path under HOME is used.
    setenv("QUILLMONT_RELAY_DATA", "", 1);
    read_settings();
    EXPECT_STREQ(data_dir, "/home/u/Library/Application Support/Quillmont");
    EXPECT_STREQ(sock_path, "/home/u/Library/Application Support/Quillmont/mcp.sock");
    unsetenv("HOME");
    read_settings();
    EXPECT_STREQ(data_dir, "/Library/Application Support/Quillmont");
    setenv("QUILLMONT_RELAY_DATA", "/d", 1);
    read_settings();
    EXPECT_STREQ(sock_path, "/d/mcp.sock");
}

TEST_F(Environment, ASocketPathThatDoesNotFitIsEmpty) {
    // "/mcp.sock" is 9 bytes: 1015 + 9 = 1024 bytes do not fit with their zero.
    setenv("QUILLMONT_RELAY_DATA", std::string(1015, 'd').c_str(), 1);
    read_settings();
    EXPECT_STREQ(sock_path, "");
    // One byte less fits exactly: 1014 + 9 = 1023, plus the zero.
    setenv("QUILLMONT_RELAY_DATA", std::string(1014, 'd').c_str(), 1);
    read_settings();
    EXPECT_EQ(strlen(sock_path), 1023u);
    setenv("QUILLMONT_RELAY_DATA", std::string(2000, 'd').c_str(), 1);
    read_settings();
    EXPECT_EQ(strlen(data_dir), 1023u);  // cut without notice
    EXPECT_STREQ(sock_path, "");
}

TEST_F(Environment, FallbackDefaultsBesideTheRealExecutable) {
    read_settings();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, hence the byte held back above.
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    EXPECT_EQ(std::string(fallback), dir + "/quillmont-mcp");
    setenv("QUILLMONT_RELAY_FALLBACK", "/opt/x/fb", 1);
    read_settings();
    EXPECT_STREQ(fallback, "/opt/x/fb");
}

TEST_F(Environment, TimingsAndTheirDefaults) {
    setenv("QUILLMONT_RELAY_GIVE_UP_MS", "1500", 1);
    // Zero is not positive, so the default of 1000 applies.
    setenv("QUILLMONT_RELAY_RETRY_MS", "0", 1);
    setenv("QUILLMONT_RELAY_WRITE_MS", "+250", 1);
    read_settings();
    EXPECT_EQ(give_up_ms, 1500);
    EXPECT_EQ(retry_ms, 1000);
    EXPECT_EQ(write_ms, 250);
}

}  // namespace
