/*
 * Pins down two readings of JSON. The lenient one (skip_value, member, scan_line) finds where
 * values begin and end and checks structure, strings and depth; the strict one (is_strict_json)
 * also enforces numbers, literals, escapes and UTF-8. Texts are copied into heap blocks without a
 * terminator and passed as a start and an end, so a scanner that relies on a closing NUL is caught
 * under the address sanitizer. Tables of small cases come first for each function, and both
 * readings then run over a directory of conformance files, where the lenient one has a list of the
 * broken files it must accept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json_scan.h"

namespace {

// The text in a heap block of exactly its size, so that a read past the end
// of the range is caught by the address sanitizer.
struct exact {
    // Each exact owns its block and frees it, so it stays a local variable and is not copied.
    char *p;
    size_t n;
    // malloc(0) may return null, so an empty text still gets one byte. Its n stays 0, which makes
    // end() equal to p and the range empty.
    explicit exact(const std::string &s) : p(static_cast<char *>(malloc(s.size() ? s.size() : 1))), n(s.size()) {
        memcpy(p, s.data(), s.size());
    }
    ~exact() { free(p); }
    const char *end() const { return p + n; }
};

// Offset of skip_value's result, or -1 for null.
long skip(const std::string &s) {
    // The block must outlive the subtraction below, since the result of skip_value points into it.
    exact e(s);
    const char *r = skip_value(e.p, e.end(), 0);
    return r ? r - e.p : -1;
}

// Builds a centre wrapped in the given number of levels: nest(2, "[", "1", "]") is "[[1]]".
std::string nest(int levels, const std::string &open, const std::string &centre, const std::string &close) {
    std::string s;
    for (int i = 0; i < levels; i++) s += open;
    s += centre;
    for (int i = 0; i < levels; i++) s += close;
    return s;
}

struct skip_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within the table.
    const char *name;
    std::string text;
    long expect;  // offset one past the value, or -1
};
// Lets googletest show a failing parameter by its name instead of dumping the bytes of the struct.
// It has to be in the namespace of skip_case to be found.
void PrintTo(const skip_case &c, std::ostream *os) { *os << c.name; }

class SkipValue : public testing::TestWithParam<skip_case> {};

TEST_P(SkipValue, EndsWhereTheFirstValueEnds) {
    EXPECT_EQ(skip(GetParam().text), GetParam().expect) << GetParam().text;
}

// A scalar uses up a level of depth just as an array does: 65 empty arrays pass with 130 bytes,
// but around a 1 only 64 do, ending at 64 + 1 + 64 = 129. For objects each level is five bytes to
// open and one to close, hence 64 * 6 + 1. Words and numbers are taken by their characters alone,
// so "nul" and "+.e" pass. The text with a NUL byte is given its length, because a plain literal
// would end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipValue,
    testing::Values(skip_case{"empty", "", -1}, skip_case{"only_space", " \t\r\n", -1},
                    skip_case{"form_feed_is_not_space", "\f1", -1}, skip_case{"empty_object", "{}", 2},
                    skip_case{"empty_object_spaced", "{ \t\n}", 5}, skip_case{"empty_array_spaced", "[ ]", 3},
                    skip_case{"leading_space", "  7", 3}, skip_case{"trailing_comma_array", "[1,]", -1},
                    skip_case{"trailing_comma_object", R"({"a":1,})", -1},
                    skip_case{"elements_without_comma", "[1 2]", -1},
                    skip_case{"members_without_comma", R"({"a":1 "b":2})", -1},
                    skip_case{"missing_colon", R"({"a" 1})", -1}, skip_case{"array_closed_by_brace", "[1}", -1},
                    skip_case{"object_closed_by_bracket", R"({"a":1])", -1}, skip_case{"unclosed_array", "[1,2", -1},
                    skip_case{"number_key", "{1:2}", 5}, skip_case{"array_key", "{[1]:2}", 7},
                    skip_case{"raw_control_bytes_in_string", std::string("\"a\x01\tb\"", 6), 6},
                    skip_case{"unterminated_string", "\"abc", -1}, skip_case{"only_quote_escaped", "\"abc\\\"", -1},
                    skip_case{"backslash_last", "\"\\", -1}, skip_case{"escaped_quote_inside", "\"a\\\"b\"", 6},
                    skip_case{"escaped_backslash_then_quote", "\"a\\\\\"x", 5}, skip_case{"two_numbers", "12 34", 2},
                    skip_case{"object_then_letter", "{}x", 2}, skip_case{"word_true", "true", 4},
                    skip_case{"word_garbage", "garbage", 7}, skip_case{"misspelt_null", "nul", 3},
                    skip_case{"lone_minus", "-", 1}, skip_case{"plus_dot_letter", "+.e", 3},
                    skip_case{"hex", "0x1F", 4}, skip_case{"exponent", "1.5e-3", 6}, skip_case{"hash", "#", -1},
                    skip_case{"asterisk", "*", -1}, skip_case{"high_byte", "\xc3\xa9", -1},
                    skip_case{"closing_first", "]", -1}, skip_case{"colon_first", ":", -1},
                    skip_case{"nul_byte_inside_range", std::string("[1,\0]", 5), -1},
                    skip_case{"arrays_65_empty", nest(65, "[", "", "]"), 130},
                    skip_case{"arrays_66_empty", nest(66, "[", "", "]"), -1},
                    skip_case{"arrays_64_scalar", nest(64, "[", "1", "]"), 129},
                    skip_case{"arrays_65_scalar", nest(65, "[", "1", "]"), -1},
                    skip_case{"objects_64_scalar", nest(64, "{\"a\":", "1", "}"), 64 * 6 + 1},
                    skip_case{"objects_65_scalar", nest(65, "{\"a\":", "1", "}"), -1}),
    [](const testing::TestParamInfo<skip_case> &i) { return std::string(i.param.name); });

// The value found for name in text, or "<none>".
std::string find(const std::string &text, const char *name) {
    exact e(text);
    // Two marker addresses that are never read through. They differ from each other and from any
    // place in the text, so a write to either output shows up below.
    const char *v = reinterpret_cast<const char *>(1), *ve = reinterpret_cast<const char *>(2);
    if (!member(e.p, e.end(), name, &v, &ve)) {
        // Nothing is stored when nothing is found.
        EXPECT_EQ(v, reinterpret_cast<const char *>(1));
        EXPECT_EQ(ve, reinterpret_cast<const char *>(2));
        return "<none>";
    }
    // A found value is never empty and lies within the text, so callers may read its first byte
    // without a further check.
    EXPECT_TRUE(v >= e.p && ve <= e.end() && v < ve);
    // The range is exactly one value.
    EXPECT_EQ(skip_value(v, ve, 0), ve);
    // The raw text of the value is returned, so a string keeps its quotes: the value "x" comes
    // back as three characters.
    return std::string(v, ve);
}

struct member_case {
    const char *name;
    std::string text;
    std::string expect;
};
void PrintTo(const member_case &c, std::ostream *os) { *os << c.name; }

class Member : public testing::TestWithParam<member_case> {};

TEST_P(Member, FindsTheTopLevelIdMember) { EXPECT_EQ(find(GetParam().text, "id"), GetParam().expect); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Member,
    testing::Values(member_case{"plain", R"({"jsonrpc":"2.0","id":7,"method":"x"})", "7"},
                    member_case{"first_of_duplicates", R"({"id":1,"id":2})", "1"},
                    member_case{"missing_comma_before", R"({"a":1 "id":3})", "3"},
                    member_case{"two_commas_before", R"({"a":1,,"id":3})", "<none>"},
                    member_case{"escaped_key", R"({"\u0069d":3})", "<none>"},
                    member_case{"object_inside_array", R"([{"id":3}])", "<none>"},
                    member_case{"nested_object_only", R"({"a":{"id":3}})", "<none>"},
                    member_case{"spaced_string", " { \"id\" : \"x\" } ", "\"x\""},
                    member_case{"after_number_key", R"({1:2,"id":3})", "<none>"},
                    member_case{"malformed_value", R"({"id":[1,})", "<none>"},
                    member_case{"value_is_object", R"({"x":[1,{"id":9}],"id":{"a":[]}})", R"({"a":[]})"},
                    member_case{"empty", "", "<none>"}, member_case{"blank", "   ", "<none>"},
                    member_case{"only_brace", "{", "<none>"}, member_case{"empty_object", "{}", "<none>"},
                    member_case{"key_id_prefix", R"({"idx":1,"i":2})", "<none>"},
                    member_case{"truncated_after_colon", R"({"id":)", "<none>"},
                    member_case{"not_an_object", R"("id")", "<none>"}),
    [](const testing::TestParamInfo<member_case> &i) { return std::string(i.param.name); });

// Strings are walked in two ways, eight bytes at a time at first and by
// searching further on; an escape at every place around the change, in strings short
// and long, must end the string exactly where a plain reading ends it.
TEST(SkipValue, EscapesAtEveryPlaceEndTheStringWhereAPlainReadingDoes) {
    // The reference to compare with: one byte at a time from just after the opening quote, where a
    // backslash also skips the byte behind it. For "a\"b" it steps over the quote at 3 and stops
    // at the one at 5, giving 6.
    auto plain_end = [](const std::string &s) -> long {
        for (size_t i = 1; i < s.size(); i++) {
            if (s[i] == '"') return static_cast<long>(i + 1);
            if (s[i] == '\\') i++;
        }
        return -1;
    };
    // Up to 80 bytes, so that strings end at every offset within a block of eight and run on
    // through several blocks.
    for (size_t len = 0; len <= 80; len++) {
        // The place of the backslash; -1 stands for a string without one.
        for (long at = -1; at < static_cast<long>(len); at++) {
            for (char escaped : {'"', '\\', 'n'}) {
                std::string body(len, 'a');
                if (at >= 0) {
                    body[static_cast<size_t>(at)] = '\\';
                    // When the backslash is the last byte of the body there is nothing left to
                    // set, and it escapes the quote that follows the body. For a body of one
                    // backslash the first text is then unterminated, giving -1, and the third ends
                    // only at its last quote, giving 8.
                    if (static_cast<size_t>(at) + 1 < len) body[static_cast<size_t>(at) + 1] = escaped;
                }
                // The same body closed, left open, and closed with more text and another quote
                // behind it. The last form shows whether the walk runs past the proper end.
                for (const std::string &text : {"\"" + body + "\"", "\"" + body, "\"" + body + "\"tail\""}) {
                    ASSERT_EQ(skip(text), plain_end(text)) << text;
                }
            }
        }
    }
}

TEST(IsString, ComparesTheRawTextOfAString) {
    // Both lengths have to agree: "execut" is a prefix of the string and "executes" runs beyond
    // it, and neither matches. The escaped spelling fails because nothing is decoded.
    auto is = [](const std::string &range, const char *text) {
        exact e(range);
        return is_string(e.p, e.end(), text);
    };
    EXPECT_EQ(is("\"execute\"", "execute"), 1);
    EXPECT_EQ(is("\"execute\"", "execut"), 0);
    EXPECT_EQ(is("\"execute\"", "executes"), 0);
    EXPECT_EQ(is("\"ex\\u0065cute\"", "execute"), 0);
    EXPECT_EQ(is("\"\"", ""), 1);
    // The bytes are the same, but a range without quotes is a number here, not a string.
    EXPECT_EQ(is("7", "7"), 0);
}

TEST(MemberRange, LengthsMatchTheValue) {
    exact e(R"({ "a" : "b" })");
    const char *v, *ve;
    ASSERT_EQ(member(e.p, e.end(), "a", &v, &ve), 1);
    // The quotes belong to the range, so a string of one letter is three bytes long. It starts at
    // offset 8, on its opening quote, past the space after the colon.
    EXPECT_EQ(ve - v, 3);
    EXPECT_EQ(v - e.p, 8);
}

// scan_line's members as text, "-" for one it did not record.
std::string text_of(json_range r) { return r.start ? std::string(r.start, r.end) : "-"; }

TEST(ScanLine, RecordsTheMembersThatTellALineApart) {
    struct row {
        const char *line;
        // The first three are expected from the top level of the line, name, arguments and
        // request_id from inside params (request_id under the key requestId), and operation from
        // inside arguments.
        const char *id, *method, *params, *name, *arguments, *request_id, *operation;
    };
    const row rows[] = {
        {R"({"id":7,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"load"}}})", "7",
         R"("tools/call")", R"({"name":"execute","arguments":{"operation":"load"}})", R"("execute")",
         R"({"operation":"load"})", "-", R"("load")"},
        // the first of duplicates wins, and only its members count
        {R"({"params":{"requestId":1},"params":{"requestId":2},"id":1,"id":2})", "1", "-", R"({"requestId":1})", "-",
         "-", "1", "-"},
        // nothing after a key that is no string is recorded
        {R"({"id":1,7:2,"method":"x"})", "1", "-", "-", "-", "-", "-", "-"},
        // members are recorded at their own level only
        {R"({"params":{"arguments":{"name":"n"},"operation":"o"},"name":"t"})", "-", "-",
         R"({"arguments":{"name":"n"},"operation":"o"})", "-", R"({"name":"n"})", "-", "-"},
        // params that is no object has no members; nor has an array line
        {R"({"params":["name","x"],"id":"a"})", R"("a")", "-", R"(["name","x"])", "-", "-", "-", "-"},
        {R"([{"id":1}])", "-", "-", "-", "-", "-", "-", "-"},
        // a refused line records nothing, even members before the fault
        {R"({"id":1,"method":"m",})", "-", "-", "-", "-", "-", "-", "-"},
        // whitespace around values is not part of them; only the first value counts
        {" { \"id\" : 3 , \"method\" : \"ping\" } tail", "3", R"("ping")", "-", "-", "-", "-", "-"},
    };
    for (const row &r : rows) {
        exact e(r.line);
        line_members m;
        const char *end = scan_line(e.p, e.end(), &m);
        // The pointers are compared, not the text behind them. For the line with the trailing
        // comma both must be null, so scan_line refuses whatever skip_value refuses.
        EXPECT_EQ(end, skip_value(e.p, e.end(), 0)) << r.line;
        EXPECT_EQ(text_of(m.id), r.id) << r.line;
        EXPECT_EQ(text_of(m.method), r.method) << r.line;
        EXPECT_EQ(text_of(m.params), r.params) << r.line;
        EXPECT_EQ(text_of(m.name), r.name) << r.line;
        EXPECT_EQ(text_of(m.arguments), r.arguments) << r.line;
        EXPECT_EQ(text_of(m.request_id), r.request_id) << r.line;
        EXPECT_EQ(text_of(m.operation), r.operation) << r.line;
    }
}

// Binary mode keeps every byte as stored, including line ends and NUL bytes, which matter to the
// scanner. An empty file gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Files of the suite that hold invalid JSON but that the scanner takes on
// purpose: it checks structure, strings and depth, not the number grammar, the
// literal names or the escapes, and it scans only the first value of a text.
const std::set<std::string> LAX_ACCEPTED = {
    // scalars: the number grammar and the literal names are not enforced
    "n_array_just_minus.json",
    "n_incomplete_false.json",
    "n_incomplete_null.json",
    "n_incomplete_true.json",
    "n_number_++.json",
    "n_number_+1.json",
    "n_number_+Inf.json",
    "n_number_-01.json",
    "n_number_-1.0..json",
    "n_number_-2..json",
    "n_number_-NaN.json",
    "n_number_.-1.json",
    "n_number_.2e-3.json",
    "n_number_0.1.2.json",
    "n_number_0.3e+.json",
    "n_number_0.3e.json",
    "n_number_0.e1.json",
    "n_number_0_capital_E+.json",
    "n_number_0_capital_E.json",
    "n_number_0e+.json",
    "n_number_0e.json",
    "n_number_1.0e+.json",
    "n_number_1.0e-.json",
    "n_number_1.0e.json",
    "n_number_1eE2.json",
    "n_number_2.e+3.json",
    "n_number_2.e-3.json",
    "n_number_2.e3.json",
    "n_number_9.e+.json",
    "n_number_Inf.json",
    "n_number_NaN.json",
    "n_number_expression.json",
    "n_number_hex_1_digit.json",
    "n_number_hex_2_digits.json",
    "n_number_infinity.json",
    "n_number_invalid+-.json",
    "n_number_invalid-negative-real.json",
    "n_number_minus_infinity.json",
    "n_number_minus_sign_with_trailing_garbage.json",
    "n_number_neg_int_starting_with_zero.json",
    "n_number_neg_real_without_int_part.json",
    "n_number_neg_with_garbage_at_end.json",
    "n_number_real_garbage_after_e.json",
    "n_number_real_without_fractional_part.json",
    "n_number_starting_with_dot.json",
    "n_number_with_alpha.json",
    "n_number_with_alpha_char.json",
    "n_number_with_leading_zero.json",
    "n_object_bad_value.json",
    "n_object_repeated_null_null.json",
    "n_object_unquoted_key.json",
    "n_string_single_string_no_double_quotes.json",
    "n_structure_capitalized_True.json",
    // keys: any value is taken as a key
    "n_object_non_string_key.json",
    "n_object_non_string_key_but_huge_number_instead.json",
    // strings: escapes are not decoded, raw control bytes are kept
    "n_string_1_surrogate_then_escape_u.json",
    "n_string_1_surrogate_then_escape_u1.json",
    "n_string_1_surrogate_then_escape_u1x.json",
    "n_string_backslash_00.json",
    "n_string_escape_x.json",
    "n_string_escaped_ctrl_char_tab.json",
    "n_string_escaped_emoji.json",
    "n_string_incomplete_escaped_character.json",
    "n_string_incomplete_surrogate.json",
    "n_string_incomplete_surrogate_escape_invalid.json",
    "n_string_invalid-utf-8-in-escape.json",
    "n_string_invalid_backslash_esc.json",
    "n_string_invalid_unicode_escape.json",
    "n_string_invalid_utf8_after_escape.json",
    "n_string_unescaped_ctrl_char.json",
    "n_string_unescaped_newline.json",
    "n_string_unescaped_tab.json",
    "n_string_unicode_CapitalU.json",
    // only the first value is scanned: what follows it is not looked at
    "n_array_comma_after_close.json",
    "n_array_extra_close.json",
    "n_multidigit_number_then_00.json",
    "n_object_trailing_comment.json",
    "n_object_trailing_comment_open.json",
    "n_object_trailing_comment_slash_open.json",
    "n_object_trailing_comment_slash_open_incomplete.json",
    "n_object_with_trailing_garbage.json",
    "n_string_with_trailing_garbage.json",
    "n_structure_array_trailing_garbage.json",
    "n_structure_array_with_extra_array_close.json",
    "n_structure_ascii-unicode-identifier.json",
    "n_structure_close_unopened_array.json",
    "n_structure_double_array.json",
    "n_structure_number_with_trailing_garbage.json",
    "n_structure_object_followed_by_closing_object.json",
    "n_structure_object_with_trailing_garbage.json",
    "n_structure_trailing_#.json",
};

TEST(JsonTestSuite, ValidFilesAreOneValueAndBrokenStructureIsRefused) {
    std::string dir = JSONTESTSUITE_DIR;
    DIR *d = opendir(dir.c_str());
    // readdir must not be given a null handle, so a directory that cannot be opened ends the test
    // here.
    ASSERT_NE(d, nullptr) << dir;
    int y = 0, n = 0;
    while (dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        // The second character picks out names such as y_ and n_ and drops "." and "..". Files
        // with another first letter still go through the scanner for the sake of its range checks,
        // but no verdict is expected of them.
        if (name.size() < 2 || name[1] != '_') continue;
        exact e(slurp(dir + "/" + name));
        const char *r = skip_value(e.p, e.end(), 0);
        if (r) {
            // A value takes at least one byte, so the end lies past the start and at most at the
            // end of the range.
            ASSERT_TRUE(r > e.p && r <= e.end()) << name;
            const char *v, *ve;
            // The result does not matter and is not looked at; the call is made for the reads it
            // performs.
            member(e.p, e.end(), "a", &v, &ve);  // must stay inside the range too
        }
        const char *rest = r;
        while (rest && rest < e.end() && strchr(" \t\r\n", *rest)) rest++;
        // skip_value stops after the first value, so a valid file also needs the rest to be
        // whitespace.
        bool one_value = r && rest == e.end();
        if (name[0] == 'y') {
            y++;
            EXPECT_TRUE(one_value) << name;
        } else if (name[0] == 'n') {
            n++;
            // The list works both ways. A broken file that is accepted without being listed fails,
            // and so does a listed one that is refused, so a change in what the scanner accepts
            // has to be matched in LAX_ACCEPTED. Only the first value counts here, not what
            // follows it.
            if (LAX_ACCEPTED.count(name))
                EXPECT_NE(r, nullptr) << name;
            else
                EXPECT_EQ(r, nullptr) << name;
        }
    }
    closedir(d);
    // Without a lower bound on the counts, an empty or wrong directory would pass with nothing
    // tested.
    EXPECT_GT(y, 90);
    EXPECT_GT(n, 150);
}

// The strict check that guards the ids the relay echoes: every file the
// suite calls valid is one strict value, every file it calls broken is not.
TEST(IsStrictJson, FollowsTheJsonTestSuite) {
    std::string dir = JSONTESTSUITE_DIR;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int y = 0, n = 0;
    while (dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        // Only files with a definite verdict are read; unlike in the test above, the others are
        // left out before the scan.
        if (name.size() < 2 || name[1] != '_' || (name[0] != 'y' && name[0] != 'n')) continue;
        exact e(slurp(dir + "/" + name));
        (name[0] == 'y' ? y : n)++;
        // There is no list of exceptions here, and the whole text counts: anything but whitespace
        // after the first value makes it invalid.
        EXPECT_EQ(is_strict_json(e.p, e.end()), name[0] == 'y' ? 1 : 0) << name;
    }
    closedir(d);
    EXPECT_GT(y, 90);
    EXPECT_GT(n, 150);
}

TEST(IsStrictJson, IdTexts) {
    // A surrogate pair written as two escapes is one valid character, and so are the four raw
    // bytes of the last entry. Zero may carry a minus sign.
    const std::vector<std::string> strict = {
        "0",
        "-0",
        "7",
        "-12",
        "1.5",
        "1e3",
        "-0.0E-2",
        "\"\"",
        "\"a-1\"",
        "\"caf\xc3\xa9\"",
        "\"\\u00e9\\\"\"",
        "\"\\ud83d\\ude00\"",
        "true",
        "false",
        "null",
        "[1, {\"a\": []}]",
        "\"\xf0\x9f\x98\x80\"",
    };
    // Not all of these pass the lenient scanner: "[1,]" and the unterminated string fail there as
    // well. The byte strings near the end are bad UTF-8 of different kinds: a byte that never
    // occurs, an overlong form, an encoded surrogate, a code point above U+10FFFF and a sequence
    // cut short. Half a surrogate pair is refused whichever half it is.
    const std::vector<std::string> lenient = {
        "tru",
        "0x1F",
        "+.e",
        "-",
        "007",
        "-01",
        "+1",
        ".5",
        "1.",
        "1e",
        "Infinity",
        "nul",
        "\"a\tb\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xe2\x82\"",
        "[1,]",
        "{\"a\":nul}",
        "{1:2}",
        "",
        "1 2",
        "\"a",
    };
    for (const auto &t : strict) {
        // A new block of exact size for each text, so that a number at the very end, such as "1e",
        // cannot be read beyond its last byte unnoticed.
        exact e(t);
        EXPECT_EQ(is_strict_json(e.p, e.end()), 1) << t;
    }
    for (const auto &t : lenient) {
        exact e(t);
        EXPECT_EQ(is_strict_json(e.p, e.end()), 0) << t;
    }
}

}  // namespace
