/*
 * Runs the numbered line patterns over sample lines and checks the match count and the text of
 * each group. One table of samples serves two tests: the first compares the matcher with values
 * written by hand, the second with what the pcre2test program reports for the same pattern and
 * line. The other tests cover host and port lookup, refused arguments, and the exact debug lines,
 * which must hide passwords. A matcher starts zeroed, is initialised with a pattern, may then
 * match several lines, and is destroyed at the end; its groups belong to the latest match.
 */
#include "matcher.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "logcapture.h"
#include "testutil.h"

namespace {

struct line_case_t {
    int pattern;
    const char *line;
    int rc; // PCRE2's count; negative: no match
    std::map<int, std::string> groups; // groups expected non-empty; all others ""
};

const std::vector<line_case_t> &cases()
{
    // Built once, on the first call, and then shared by reference, so both tests see the same
    // lines.
    static const std::vector<line_case_t> c = {
        {REGEXP_MATCHER_ACLENTRY, "10.0.0.0/8\tREJECT too many", 6,
         {{0, "10.0.0.0/8\tREJECT too"}, {1, "10.0.0.0/8"}, {2, "\tREJECT too"},
          {3, "REJECT"}, {4, " too"}, {5, "too"}}},
        {REGEXP_MATCHER_ACLENTRY, "192.168.1.1\tOK", 4,
         {{0, "192.168.1.1\tOK"}, {1, "192.168.1.1"}, {2, "\tOK"}, {3, "OK"}}},
        // without a tab the whole line is the entry
        {REGEXP_MATCHER_ACLENTRY, "10.0.0.1 LOG", 2, {{0, "10.0.0.1 LOG"}, {1, "10.0.0.1 LOG"}}},
        {REGEXP_MATCHER_ACLENTRY, "", 1, {}},
        {REGEXP_MATCHER_HOST_PORT, "[::1]:2775", 6,
         {{0, "[::1]:2775"}, {1, "[::1]"}, {2, "::1"}, {4, ":2775"}, {5, "2775"}}},
        {REGEXP_MATCHER_HOST_PORT, "smsc:2775", 6,
         {{0, "smsc:2775"}, {1, "smsc"}, {3, "smsc"}, {4, ":2775"}, {5, "2775"}}},
        {REGEXP_MATCHER_HOST_PORT, "10.0.0.1", 4,
         {{0, "10.0.0.1"}, {1, "10.0.0.1"}, {3, "10.0.0.1"}}},
        {REGEXP_MATCHER_HOST_PORT, "smsc:smpp-tls", 6,
         {{0, "smsc:smpp-tls"}, {1, "smsc"}, {3, "smsc"}, {4, ":smpp-tls"}, {5, "smpp-tls"}}},
        {REGEXP_MATCHER_HOST_PORT, "", -1, {}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "4917 4930  ", 3,
         {{0, "4917 4930  "}, {1, "4917"}, {2, "4930"}}},
        {REGEXP_MATCHER_MAPPING_ENTRY, ">", 1, {{0, ">"}}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "  ", 1, {{0, "  "}}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "%4917", 3, {{0, "%4917"}, {1, "%"}, {2, "4917"}}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "> 4930", 3, {{0, "> 4930"}, {1, ">"}, {2, "4930"}}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "4930", 3, {{0, "4930"}, {2, "4930"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "!4917 smsc1 rest", 5,
         {{0, "!4917 smsc1 rest"}, {1, "!4917 smsc1 rest"}, {2, "!"}, {3, "4917"},
          {4, "smsc1 rest"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "@49* smpp1 KEYWORD=X", 10,
         {{0, "@49* smpp1 KEYWORD=X"}, {5, "@49* smpp1 KEYWORD=X"}, {6, "@"}, {7, "49*"},
          {8, "smpp1"}, {9, "KEYWORD=X"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "4930 ucp", 10,
         {{0, "4930 ucp"}, {5, "4930 ucp"}, {7, "4930"}, {8, "ucp"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "lonely", -1, {}},
        {REGEXP_MATCHER_USERLIST, "alice s3cret 100 credits", 4,
         {{0, "alice s3cret 100 credits"}, {1, "alice"}, {2, "s3cret"}, {3, "100 credits"}}},
        {REGEXP_MATCHER_USERLIST, "bob pw", 4, {{0, "bob pw"}, {1, "bob"}, {2, "pw"}}},
        {REGEXP_MATCHER_WORD_WORD, "one two three", 3, {{0, "one two"}, {1, "one"}, {2, "two"}}},
        // anchored: leading white space does not match the words
        {REGEXP_MATCHER_WORD_WORD, " one two", -1, {}},
        {REGEXP_MATCHER_WORD_REST, "cmd rest of line", 3,
         {{0, "cmd rest of line"}, {1, "cmd"}, {2, "rest of line"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "  key = some value  ", 3,
         {{0, "  key = some value  "}, {1, "key"}, {2, "some value"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "", 1, {}},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "novalue", -1, {}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "key=val; more stuff", 5,
         {{0, "key=val; more stuff"}, {1, "key"}, {2, "val"}, {3, "; more stuff"},
          {4, "more stuff"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, " k = v", 3, {{0, " k = v"}, {1, "k"}, {2, "v"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "k=v;", 4,
         {{0, "k=v;"}, {1, "k"}, {2, "v"}, {3, ";"}}},
        {REGEXP_MATCHER_LIST_HEAD, "a, b c", 2, {{0, "a, "}, {1, "a"}}},
        {REGEXP_MATCHER_LIST_HEAD, "  last", 2, {{0, "  last"}, {1, "last"}}},
        {REGEXP_MATCHER_LIST_HEAD, ",", -1, {}},
        {REGEXP_MATCHER_VALUE_SEMI_REST, "val ; rest", 4,
         {{0, "val ; rest"}, {1, "val"}, {2, "; rest"}, {3, "rest"}}},
        {REGEXP_MATCHER_VALUE_SEMI_REST, "only", 2, {{0, "only"}, {1, "only"}}},
    };
    return c;
}

TEST(Matcher, FixedLinePatterns)
{
    for (const auto &c : cases()) {
        SCOPED_TRACE(std::to_string(c.pattern) + ": " + c.line);
        regexp_matcher_t m{};
        ASSERT_EQ(matcher_init(&m, c.pattern), 0);
        int rc = matcher_match(&m, c.line);
        // A negative count in the table only marks a line that must not match; the exact error
        // code is left open.
        if (c.rc < 0) {
            EXPECT_LT(rc, 0);
        } else {
            EXPECT_EQ(rc, c.rc);
        }
        // The loop runs past the highest group in the table, which is 9, so it also checks that
        // unset groups, groups beyond the count and all groups after a failed match read as "". A
        // null there could not be turned into a std::string.
        for (int i = 0; i < 12; i++) {
            auto it = c.groups.find(i);
            EXPECT_EQ(std::string(matcher_result(&m, i)), it == c.groups.end() ? "" : it->second)
                << "group " << i;
        }
        matcher_destroy(&m);
    }
}

// pcre2test's view of the same match: the count and each group's text
// ("" for unset groups).
struct reference_t {
    // Stays -1 when pcre2test prints no group at all, which is how a failed match shows up.
    int rc = -1;
    std::vector<std::string> groups;
};

// Turns the \xHH escapes that pcre2test prints for unprintable bytes back into those bytes:
// "\x09REJECT" becomes a tab and "REJECT". Other text is copied as it is.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
            // Together with the loop's own i++ this skips the four characters of the escape.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Writes the pattern and one subject line to in.txt in dir, runs pcre2test on it and rebuilds
// count and groups from the printed lines. The file is overwritten on each call, so one directory
// serves all cases. The slashes delimit the pattern, so it must not contain a bare one.
reference_t pcre2test_match(const zorvtest::TempDir &dir, const char *pattern, const char *line)
{
    std::string input = std::string("/") + pattern + "/\n";
    // Each byte is written as a hex escape, a tab as \x{09}, because pcre2test strips blanks
    // around a subject line and interprets backslashes in it.
    for (const char *p = line; *p; p++) {
        char hex[16];
        // Without the cast, a byte of 0x80 or above would be sign-extended where char is signed
        // and print as eight digits.
        snprintf(hex, sizeof hex, "\\x{%02x}", (unsigned char)*p);
        input += hex;
    }
    // The matcher only matches at the start of a line, so the reference must do the same;
    // otherwise " one two" would match here. The blank line ends the subjects of this pattern.
    input += "\\=anchored\n\n";
    std::string in = dir.file("in.txt");
    zorvtest::write_file(in, input);
    int status = 0;
    std::string out = zorvtest::run_command("pcre2test -q " + in, &status);
    reference_t r;
    // Picks out lines such as " 1: smsc". Anything else, such as "No match", is passed over.
    std::regex group(R"(^ *(\d+): (.*)$)");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string l = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        std::smatch sm;
        if (std::regex_match(l, sm, group)) {
            size_t i = std::stoul(sm[1]);
            // The matcher shows an unset group as "", so the marker is mapped to the same.
            std::string text = sm[2] == "<unset>" ? "" : unescape(sm[2]);
            if (r.groups.size() <= i)
                r.groups.resize(i + 1);
            r.groups[i] = text;
        }
    }
    // Groups are numbered from 0, so the size is the highest printed number plus one, the same
    // count that the matcher returns.
    if (!r.groups.empty())
        r.rc = (int)r.groups.size();
    return r;
}

TEST(Matcher, AgreesWithPcre2test)
{
    zorvtest::TempDir dir;
    int status = -1;
    // A trial run on empty input shows whether the program can be started. Without it the test is
    // skipped, not failed.
    zorvtest::run_command("pcre2test -q /dev/null", &status);
    if (status != 0)
        GTEST_SKIP() << "pcre2test not installed";
    for (const auto &c : cases()) {
        SCOPED_TRACE(std::to_string(c.pattern) + ": " + c.line);
        reference_t ref = pcre2test_match(dir, matcher_pattern_text(c.pattern), c.line);
        regexp_matcher_t m{};
        ASSERT_EQ(matcher_init(&m, c.pattern), 0);
        int rc = matcher_match(&m, c.line);
        if (ref.rc < 0) {
            EXPECT_LT(rc, 0);
        } else {
            EXPECT_EQ(rc, ref.rc);
            for (int i = 0; i < ref.rc; i++)
                EXPECT_EQ(std::string(matcher_result(&m, i)), ref.groups[i]) << "group " << i;
        }
        matcher_destroy(&m);
    }
}

// The host comes without its brackets, so it is group 2 for "[::1]" and group 3 for a plain name
// or address. One matcher is used for all lines, so each match also has to replace the groups of
// the one before.
TEST(Matcher, HostAndPort)
{
    regexp_matcher_t m{};
    ASSERT_EQ(matcher_init(&m, REGEXP_MATCHER_HOST_PORT), 0);
    ASSERT_GT(matcher_match(&m, "[::1]:2775"), 0);
    EXPECT_STREQ(matcher_result_host(&m), "::1");
    EXPECT_STREQ(matcher_result_port(&m), "2775");
    ASSERT_GT(matcher_match(&m, "smsc:2775"), 0);
    EXPECT_STREQ(matcher_result_host(&m), "smsc");
    ASSERT_GT(matcher_match(&m, "10.0.0.1"), 0);
    EXPECT_STREQ(matcher_result_host(&m), "10.0.0.1");
    // A missing port is null, unlike matcher_result, which gives "" for an unset group.
    EXPECT_EQ(matcher_result_port(&m), nullptr);
    // a failed match leaves no groups of the previous one
    EXPECT_LT(matcher_match(&m, ""), 0);
    EXPECT_STREQ(matcher_result(&m, 3), "");
    matcher_destroy(&m);
}

TEST(Matcher, ErrorsAndLogging)
{
    regexp_matcher_t m{};
    EXPECT_EQ(matcher_init(&m, -1), -1);
    EXPECT_EQ(matcher_init(&m, REGEXP_MATCHER_PATTERNS), -1);
    EXPECT_EQ(matcher_init(nullptr, 0), -1);
    EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
    EXPECT_EQ(matcher_match(nullptr, "x"), -1);
    // Without a matcher the result is null, not "".
    EXPECT_EQ(matcher_result(nullptr, 0), nullptr);

    zorvtest::LogCapture logs(XLOG_DEBUG2);
    logs.begin();
    EXPECT_EQ(matcher_init_regexp(&m, "(abc"), -1);
    std::string log = logs.end();
    // Position 4 is the end of "(abc", where the closing parenthesis was expected. "(nil)" is how
    // glibc prints a null pointer: there is no compiled regexp.
    EXPECT_EQ(log, "matcher_init_regexp: regexp at (nil) errorpos 4: `missing closing "
                   "parenthesis'\n");
    matcher_destroy(&m); // nothing compiled: nothing to free

    ASSERT_EQ(matcher_init(&m, REGEXP_MATCHER_WORD_WORD), 0);
    logs.begin();
    matcher_match(&m, "a b");
    // The quiet variant adds nothing to the log, but it fills the groups like the other one;
    // "secret" below comes from this call.
    matcher_match_quiet(&m, "PASSWORD secret");
    log = logs.end();
    EXPECT_EQ(log, "matcher_match: pcre2_match returned 3 for `a b'\n");
    EXPECT_STREQ(matcher_result(&m, 2), "secret");
    matcher_destroy(&m);
}

// The debug line of a match shows no password: not the second word of a
// user-list line (matched or not), not a password key's value, not the
// user information of an address. The groups keep the real text.
TEST(Matcher, DebugLinesShowNoPassword)
{
    // The password contains the characters that separate the parts of a URL. Hiding that stopped
    // at the first '@' or '/' would leave the rest of it in the log.
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    const struct {
        int pattern;
        std::string line, shown;
        // The group that must hold the full password, or -1 where there is none to compare: the
        // match fails, or the password is only part of a longer group.
        int group;
    } cases[] = {
        {REGEXP_MATCHER_USERLIST, "alice " + pw + " 100 http://bob:" + pw + "@h/x",
         "returned 4 for `alice *** 100 http://***@h/x'", 2},
        // (the general log writes the tab as \x09)
        {REGEXP_MATCHER_USERLIST, "bob\t" + pw, "returned 4 for `bob\\x09***'", 2},
        // leading blanks do not match, and still hide the password
        {REGEXP_MATCHER_USERLIST, "  carol " + pw, "returned -1 for `  carol ***'", -1},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "password = " + pw, "returned 3 for `password =***'", 2},
        {REGEXP_MATCHER_ROUTE_LIST, "49* http://u:" + pw + "@h/send",
         "returned 10 for `49* http://***@h/send'", -1},
    };
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        regexp_matcher_t m{};
        ASSERT_EQ(matcher_init(&m, c.pattern), 0);
        logs.begin();
        matcher_match(&m, c.line.c_str());
        std::string log = logs.end();
        EXPECT_EQ(log, "matcher_match: pcre2_match " + c.shown + "\n");
        // The pieces between the separators are searched for one by one, so a partly hidden
        // password is noticed too.
        for (const char *piece : {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"})
            EXPECT_EQ(log.find(piece), std::string::npos) << piece;
        if (c.group > 0) {
            EXPECT_EQ(matcher_result(&m, c.group), pw);
        }
        matcher_destroy(&m);
    }
}

} // namespace
