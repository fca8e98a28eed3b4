#include "wildcard.h"

#include <cstring>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "log.h"
#include "logcapture.h"

namespace {

struct wild_case_t {
    const char *pattern;
    const char *str;
    int expected;
    bool like_fnmatch; // the C library's fnmatch (no escapes) agrees
};

const wild_case_t cases[] = {
    {"abc*", "abcdef", 1, true},
    {"abc?", "abc", 0, true},
    {"*", "", 1, true},
    {"", "", 1, true},
    {"", "a", 0, true},
    {"?", "", 0, true},
    {"?*", "", 0, true},
    {"*?", "a", 1, true},
    {"**", "", 1, true},
    {"a*", "b", 0, true},
    {"*a*b*c", "xaybzc", 1, true},
    {"*a*b*c", "xaybzcx", 0, true},
    {"a*b*c*", "abc", 1, true},
    {"*.txt", "routes.txt", 1, true},
    {"*.txt", "routes.txt.bak", 0, true},
    {"49*", "4917612345", 1, true},
    {"49??", "4917", 1, true},
    {"49??", "49171", 0, true},
    {"ABC", "abc", 0, true}, // case-sensitive
    {"[!0-4]*", "5abc", 1, true},
    {"[!0-4]*", "3abc", 0, true},
    {"[0-4]", "4", 1, true},
    {"[abc]x", "bx", 1, true},
    {"[]a]", "]", 1, true},
    {"[]a]", "a", 1, true},
    {"[!]a]", "]", 0, true},
    {"[!]a]", "b", 1, true},
    {"[a-]", "-", 1, true},
    {"[-a]", "-", 1, true},
    {"*[0-9]", "abc7", 1, true},
    {"*[0-9]x", "a1b2x", 1, true},
    // a backslash is an ordinary character
    {"a\\*", "a\\bc", 1, true},
    {"a\\*", "a*", 0, true},
    // a reversed range is no range: its three characters are members
    {"[z-a]", "-", 1, false},
    {"[z-a]", "z", 1, false},
    {"[z-a]", "m", 0, false},
    // a set without its closing ']' is taken literally, as the shell does
    {"ab[c", "ab[c", 1, true},
    {"ab[c", "abc", 0, true},
    {"[", "[", 1, true},
    {"[!", "[!", 1, true},
    {"*[", "xx[", 1, true},
    {"[]", "[]", 1, true},
    // bytes compare signed: 0xE9 is below 'a', so "a-\xE9" is no range
    {"[a-\xE9]", "b", 0, false},
    {"[a-\xE9]", "\xE9", 1, false},
    {"[\xE0-\xEF]", "\xE9", 1, false},
};

TEST(Wildcard, Table)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.str);
        EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.expected);
        if (c.like_fnmatch) {
            EXPECT_EQ(fnmatch(c.pattern, c.str, FNM_NOESCAPE) == 0 ? 1 : 0, c.expected)
                << "fnmatch disagrees";
        }
    }
    EXPECT_EQ(xstr_wildcardmatch(nullptr, "a"), 0);
    EXPECT_EQ(xstr_wildcardmatch("a", nullptr), 0);
}

// Patterns held in buffers of exactly their own size, so that a read past
// the terminating NUL is caught by the address sanitizer.
TEST(Wildcard, UnclosedSetStaysInsideThePattern)
{
    for (const char *p : {"[", "[!", "[]", "[!]", "[a-", "x*[a-z", "*[!]]", "[]a-"}) {
        std::vector<char> exact(p, p + strlen(p) + 1);
        for (const char *s : {"", "a", "[", "[a-", "xyz"})
            xstr_wildcardmatch(exact.data(), s);
    }
}

// Many stars against a long string that almost matches: decided in time
// proportional to the sizes, not by trying every split.
TEST(Wildcard, ManyStarsStayFast)
{
    std::string s(20000, 'a');
    EXPECT_EQ(xstr_wildcardmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", s.c_str()), 0);
    s += 'b';
    EXPECT_EQ(xstr_wildcardmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", s.c_str()), 1);
}

TEST(Wildcard, Logging)
{
    zorvtest::LogCapture logs(XLOG_DEBUG2);
    logs.begin();
    xstr_wildcardmatch("4*", "4711");
    std::string log = logs.end();
    EXPECT_EQ(log, "xstr_wildcardmatch: pattern=4* str=4711\nxstr_wildcardmatch: ret=1\n");
}

} // namespace
