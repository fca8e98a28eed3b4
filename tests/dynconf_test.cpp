/*
 * Tests the parser for values made of a number, an optional unit letter and an optional second
 * number after a colon, and the two helpers that turn a unit letter into a multiplier. The parser
 * hands the letter back as written and applies no factor, so parser and helpers are tabled
 * separately. The last test reads the log back to check where a syntax error is marked.
 */
#include <gtest/gtest.h>

#include <string>

#include "dynconf.h"
#include "log.h"
#include "logtest.h"
#include "testutil.h"

namespace {

TEST(RotateValueSyntax, Table)
{
    // Empty or blank text parses as a single 0. A trailing colon still counts as a second value,
    // so "5:" gives count 2 with 0 as second. Zero may not carry a unit or a trailing blank,
    // although "42 " is accepted, and a blank after the second number fails.
    struct Case {
        const char *text;
        int rc;
        int64_t first, second;
        int count;
        char unit;
    } cases[] = {
        {"10M:5", 0, 10, 5, 2, 'M'},
        {"1d", 0, 1, 0, 1, 'd'},
        {"0", 0, 0, 0, 1, 0},
        {"", 0, 0, 0, 1, 0},
        {"   ", 0, 0, 0, 1, 0},
        {"5:", 0, 5, 0, 2, 0},
        {"5: 7", 0, 5, 7, 2, 0},
        {"  100m :5", 0, 100, 5, 2, 'm'},
        {"1g:10", 0, 1, 10, 2, 'g'},
        {"42 ", 0, 42, 0, 1, 0},
        {"5:214748364", 0, 5, 214748364, 2, 0},
        {"5:2147483649", 0, 5, 2147483649LL, 2, 0},
        {"0M", -1, 0, 0, 0, 0},
        {"10MB", -1, 0, 0, 0, 0},
        {"0 ", -1, 0, 0, 0, 0},
        {"M", -1, 0, 0, 0, 0},
        {"-5", -1, 0, 0, 0, 0},
        {"5:7 ", -1, 0, 0, 0, 0},
        {"5:x", -1, 0, 0, 0, 0},
        {"5::", -1, 0, 0, 0, 0},
        {"5m 3", -1, 0, 0, 0, 0},
        {"5:21474836490", -1, 0, 0, 0, 0},
        {"1.5d", -1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Start values that no successful row expects, so an output the parser forgets to write
        // shows up.
        int64_t vals[2] = {-1, -1};
        int count = -9;
        char unit = '?';
        int rc = dynconf_parse_rotate_values("ROTATELOGS", c.text, vals, &count, &unit);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(vals[0], c.first) << c.text;
            EXPECT_EQ(vals[1], c.second) << c.text;
            EXPECT_EQ(count, c.count) << c.text;
            EXPECT_EQ(unit, c.unit) << c.text;
        } else {
            EXPECT_EQ(count, -9) << c.text; // untouched on error
            EXPECT_EQ(unit, '?') << c.text;
        }
    }
}

TEST(RotateValueSyntax, UnitLetters)
{
    // 'm' is 60 as a time but 1048576 as a size. A letter without meaning for one helper, or 0 for
    // no letter, gives the neutral factor 1.
    struct Case {
        int unit, time, size;
    } cases[] = {
        {0, 1, 1},        {'s', 1, 1},          {'S', 1, 1},
        {'m', 60, 1048576}, {'M', 60, 1048576}, {'h', 3600, 1},
        {'d', 86400, 1},  {'w', 604800, 1},     {'k', 1, 1024},
        {'K', 1, 1024},   {'g', 1, 1073741824}, {'G', 1, 1073741824},
        {'y', 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dynconf_time_unit(c.unit), c.time) << (char)c.unit;
        EXPECT_EQ(dynconf_size_unit(c.unit), c.size) << (char)c.unit;
    }
}

TEST(RotateValueSyntax, ErrorsAreLoggedWithTheirPosition)
{
    zorvtest::TempDir dir;
    zorvtest::LogService log(dir.path());
    // The log shows "***" in front of the first character that was refused: "10MB" is good up to
    // the M, hence "10M***B".
    struct Case {
        const char *kw, *text, *logged;
    } cases[] = {
        {"ROTATELOGS", "0M", "0***M"},
        {"ROTATELOGS", "10MB", "10M***B"},
        {"FLOOD", "5:7 ", "5:7*** "},
        {"ERROR_LIMIT", "x", "***x"},
    };
    for (const auto &c : cases) {
        int64_t vals[2];
        int n;
        char unit;
        EXPECT_EQ(dynconf_parse_rotate_values(c.kw, c.text, vals, &n, &unit), -1);
    }
    dynconf_time_unit('y');
    dynconf_size_unit('t');
    std::vector<std::string> texts;
    // The first 46 characters of each line are cut off so that the comparison starts at the
    // severity.
    for (const auto &l : log.lines("general"))
        texts.push_back(l.substr(46));
    std::vector<std::string> want;
    for (const auto &c : cases)
        want.push_back(std::string("WARNING  dynconf_parse_rotate_values: Syntax error in ") + c.kw +
                       ": " + c.logged);
    want.push_back("WARNING  dynconf_time_unit: unknown unit 'y'");
    want.push_back("WARNING  dynconf_size_unit: unknown unit 't'");
    EXPECT_EQ(texts, want);
}

} // namespace
