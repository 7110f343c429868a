// The three timing settings, each seen through its effect: the retry hint in
// an "updating" reply, the moment of the hand-over, and the stall
// diagnostic. A value that is not a whole number above 0 (nothing before it
// but white space and a sign, nothing after it) leaves the default.
#include <cctype>

#include "support.h"

namespace e2e {
namespace {

struct setting_case {
    const char *value;  // nullptr: unset
    long long effect;   // what the relay must take
};

std::string case_name(const char *value) {
    if (!value) return "unset";
    std::string n;
    for (const char *p = value; *p; p++) {
        char ch = *p;
        if (ch == ' ')
            n += "sp";
        else if (ch == '\t')
            n += "tab";
        else if (ch == '+')
            n += "plus";
        else if (ch == '-')
            n += "minus";
        else if (std::isalnum(static_cast<unsigned char>(ch)))
            n += ch;
        else
            n += "_";
    }
    return n.empty() ? "empty" : n;
}

std::string setting(const char *name, const char *value) {
    return value ? std::string(name) + "=" + value : std::string(name);
}

// ---- retry_ms, seen in retry_after_s -------------------------------------

struct E2eSettingsRetry : relay_fixture, ::testing::WithParamInterface<setting_case> {};

TEST_P(E2eSettingsRetry, RetryAfterInUpdatingReply) {
    const setting_case &sc = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_session({setting("QUILLMONT_RELAY_RETRY_MS", sc.value)}));
    ASSERT_NO_FATAL_FAILURE(app_closes(0, false));
    ASSERT_TRUE(relay_send(r, execute_call("5", "host_status") + "\n"));
    ASSERT_NO_FATAL_FAILURE(client_gets(updating("5", sc.effect)));
}

INSTANTIATE_TEST_SUITE_P(Values, E2eSettingsRetry,
                         ::testing::Values(setting_case{"3000", 3}, setting_case{" 3000", 3}, setting_case{"\t3000", 3},
                                           setting_case{"+3000", 3}, setting_case{"3000 ", 1}, setting_case{"0", 1},
                                           setting_case{"-3000", 1}, setting_case{"3000ms", 1},
                                           setting_case{"0xBB8", 1}, setting_case{"abc", 1}, setting_case{"", 1},
                                           setting_case{nullptr, 1}, setting_case{"999", 1}, setting_case{"1000", 1},
                                           setting_case{"2000", 2}, setting_case{"2999", 2}, setting_case{"60000", 60}),
                         [](const auto &info) { return case_name(info.param.value); });

// ---- give_up_ms, seen in the hand-over -----------------------------------

struct E2eSettingsGiveUp : relay_fixture, ::testing::WithParamInterface<setting_case> {};

// effect 1: the 600 ms setting is taken; 0: the 60 s default stands.
TEST_P(E2eSettingsGiveUp, SilentAppIsGivenUpOnlyWhenTheSettingIsTaken) {
    const setting_case &sc = GetParam();
    // A short write time: the end of the input waits that long for the answer.
    ASSERT_NO_FATAL_FAILURE(
        open_session({setting("QUILLMONT_RELAY_GIVE_UP_MS", sc.value), "QUILLMONT_RELAY_WRITE_MS=1000"}));
    std::string call = execute_call("1", "host_status");
    int64_t sent = now_ms();
    ASSERT_TRUE(relay_send(r, call + "\n"));
    ASSERT_NO_FATAL_FAILURE(app_gets(call));
    // The app never answers. With no initialize to hand over, the relay
    // answers the call itself before it becomes the fallback.
    if (sc.effect) {
        ASSERT_NO_FATAL_FAILURE(client_gets(went_away("1")));
        ASSERT_NO_FATAL_FAILURE(stub_started());
        EXPECT_GE(now_ms() - sent, 590);
        EXPECT_TRUE(relay_wait_err(
            r, note("becomes today's server (the app took the session but did not answer within the time)")));
    } else {
        EXPECT_TRUE(relay_quiet(r, 2500)) << "handed over with the default of 60 s";
        EXPECT_EQ(relay_err(r).find("becomes today's server"), std::string::npos);
        relay_close_stdin(r);
        ASSERT_TRUE(relay_wait(r));
        EXPECT_EQ(relay_exit_code(r), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, E2eSettingsGiveUp,
                         ::testing::Values(setting_case{"600", 1}, setting_case{" 600", 1}, setting_case{"+600", 1},
                                           setting_case{"600 ", 0}, setting_case{"0", 0}, setting_case{"-600", 0},
                                           setting_case{"0x258", 0}, setting_case{"600ms", 0}),
                         [](const auto &info) { return case_name(info.param.value); });

// ---- write_ms, seen in the stall diagnostic ------------------------------

struct E2eSettingsWrite : relay_fixture, ::testing::WithParamInterface<setting_case> {};

// The app takes the hello and then never reads again; the client keeps
// sending until the socket is full. The diagnostic names the setting, not
// the time that passed.
TEST_P(E2eSettingsWrite, StalledAppIsDroppedAfterTheSetting) {
    const setting_case &sc = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_session({setting("QUILLMONT_RELAY_WRITE_MS", sc.value)}));
    const std::string pad(256 * 1024, 'p');
    const std::string big =
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/big\",\"params\":{\"pad\":\"" + pad + "\"}}\n";
    for (int i = 0; i < 8; i++) ASSERT_TRUE(relay_send(r, big));
    const std::string stall =
        note("the app took nothing for " + std::to_string(sc.effect) + " ms; it is taken as gone");
    // The stall note, then the loss that it causes.
    EXPECT_TRUE(relay_wait_err(r, stall + note("the app's channel closed; 0 call(s) kept to send again"),
                               static_cast<int>(sc.effect) + 15000))
        << relay_err(r);
}

INSTANTIATE_TEST_SUITE_P(Values, E2eSettingsWrite,
                         ::testing::Values(setting_case{"300", 300}, setting_case{" 300", 300},
                                           setting_case{"-300", 15000}),
                         [](const auto &info) { return case_name(info.param.value); });

// ---- a setting that is ignored is said so at start --------------------------

struct E2eSettingsNotes : relay_fixture {};

// One line on standard error per ignored setting, before anything else, so
// that a host's log shows why a default stands.
TEST_F(E2eSettingsNotes, EachIgnoredSettingIsNamedAtStart) {
    auto ignored = [](const std::string &name, const std::string &shown, const std::string &default_value,
                      const std::string &wanted = "above 0") {
        return note("ignoring " + name + "=" + shown + ": not a whole number " + wanted + "; the default " +
                    default_value + " stands");
    };
    struct notes_case {
        std::vector<std::string> env;
        std::string notes;
    } cases[] = {
        {{"QUILLMONT_RELAY_GIVE_UP_MS=abc", "QUILLMONT_RELAY_WRITE_MS=5s", "QUILLMONT_RELAY_RETRY_MS=250"},
         ignored("QUILLMONT_RELAY_GIVE_UP_MS", "\"abc\"", "60000") +
             ignored("QUILLMONT_RELAY_WRITE_MS", "\"5s\"", "15000")},
        {{"QUILLMONT_RELAY_RETRY_MS=0", "QUILLMONT_RELAY_GIVE_UP_MS", "QUILLMONT_RELAY_WRITE_MS="},
         ignored("QUILLMONT_RELAY_RETRY_MS", "\"0\"", "1000")},
        {{"QUILLMONT_RELAY_WRITE_MS=1\n2"}, ignored("QUILLMONT_RELAY_WRITE_MS", "\"1\\x0a2\"", "15000")},
        // 0 is a hold of its own, so only what is no whole number is named.
        {{"QUILLMONT_RELAY_HOLD_MS=-5", "QUILLMONT_RELAY_RETRY_MS=7"},
         ignored("QUILLMONT_RELAY_HOLD_MS", "\"-5\"", "0", "of 0 or more")},
        {{"QUILLMONT_RELAY_HOLD_MS=0"}, ""},
        {{}, ""},
    };
    for (const notes_case &nc : cases) {
        SCOPED_TRACE(nc.notes);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session(nc.env));
        const std::string connected = note("connected to " + sock());
        ASSERT_TRUE(relay_wait_err(r, connected)) << relay_err(r);
        EXPECT_EQ(relay_err(r), nc.notes + connected);
        ASSERT_NO_FATAL_FAILURE(ends_cleanly());
    }
}

}  // namespace
}  // namespace e2e
