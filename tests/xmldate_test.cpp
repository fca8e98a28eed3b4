// XML dateTime values and ISO 8601 durations: reading both forms and adding
// a duration to a date-time. The whole program runs with the host's zone
// set off UTC, so that any use of local time shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "log.h"
#include "logcapture.h"
#include "xmldate.h"

namespace {

using zorvtest::LogCapture;

struct OffUtc : testing::Environment {
    void SetUp() override
    {
        // two and a half hours east, no daylight saving: needs no zone files
        setenv("TZ", "XST-2:30", 1);
        tzset();
    }
};
const auto *const off_utc = testing::AddGlobalTestEnvironment(new OffUtc);

struct Fields {
    int year, mon, mday, hour, min, sec;
};

Fields fields(const struct tm &t)
{
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

std::string show(const Fields &f)
{
    char buf[96];
    snprintf(buf, sizeof buf, "%d/%d/%d %d:%d:%d", f.year, f.mon, f.mday, f.hour, f.min, f.sec);
    return buf;
}

struct tm utc(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

time_t secs(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
    struct tm t = utc(year, mon, mday, hour, min, sec);
    return timegm(&t);
}

TEST(XmlDate, TheHostZoneIsOffUtc)
{
    time_t t = 0;
    struct tm local;
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 150);
}

// Every duration and date-add case, with the dateTime forms and zones.
TEST(XmlDate, DurationsDateTimesAndAddition)
{
    const int NO = -99; // the text does not read
    struct {
        const char *text;
        int relative;   // 1 duration, 0 dateTime, NO: does not read
        Fields want;    // duration counts, or the UTC fields (tm_year/tm_mon as struct tm)
        time_t instant; // a dateTime's seconds
    } cases[] = {
        {"P1Y2M3DT4H5M6S", 1, {1, 2, 3, 4, 5, 6}, 0},
        {"PT36H", 1, {0, 0, 0, 36, 0, 0}, 0},
        {"P3W", NO, {}, 0},
        {"-P1D", 1, {0, 0, -1, 0, 0, 0}, 0},
        {"-P1Y-2M", 1, {-1, 2, 0, 0, 0, 0}, 0}, // '-' inside a negative one is positive
        {"P1DT", 1, {0, 0, 1, 0, 0, 0}, 0},     // the lone 'T' is ignored
        {"P1M2Y", NO, {}, 0},
        {"PT1S2M", NO, {}, 0},
        {"P1H", NO, {}, 0},
        {"PT1.5S", 1, {0, 0, 0, 0, 0, 1}, 0},
        {"P1D2D", NO, {}, 0},
        {"PT1HT2M", NO, {}, 0},
        {"PT5M", 1, {0, 0, 0, 0, 5, 0}, 0}, // M after T is minutes
        {"P5M", 1, {0, 5, 0, 0, 0, 0}, 0},
        {"P2DZtrailing", 1, {0, 0, 2, 0, 0, 0}, 0},
        {"P1DP", NO, {}, 0},
        {"PD", NO, {}, 0},
        {"P5", NO, {}, 0},                 // a number without its unit
        {"P2147483647D", 1, {0, 0, 2147483647, 0, 0, 0}, 0},
        {"P2147483648D", NO, {}, 0},       // beyond int
        {"", NO, {}, 0},
        {"-", NO, {}, 0},
        // dateTimes: every form is the UTC instant
        {"2026-01-01T12:00:00", 0, {126, 0, 1, 12, 0, 0}, secs(2026, 1, 1, 12)},
        {"2026-01-01T12:00:00Z", 0, {126, 0, 1, 12, 0, 0}, secs(2026, 1, 1, 12)},
        {"2026-01-01T12:00:00.000Z", 0, {126, 0, 1, 12, 0, 0}, secs(2026, 1, 1, 12)},
        {"2026-01-01T12:00:00+02:00", 0, {126, 0, 1, 10, 0, 0}, secs(2026, 1, 1, 10)},
        {"2026-01-01T12:00:00.5+02:00", 0, {126, 0, 1, 10, 0, 0}, secs(2026, 1, 1, 10)},
        {"2026-01-01T12:00:00+0200", 0, {126, 0, 1, 10, 0, 0}, secs(2026, 1, 1, 10)},
        {"2026-01-01T01:00:00+02:00", 0, {125, 11, 31, 23, 0, 0}, secs(2025, 12, 31, 23)},
        {"2026-01-01T22:00:00-05:30", 0, {126, 0, 2, 3, 30, 0}, secs(2026, 1, 2, 3, 30)},
        {"2026-01-32T00:00:00", 0, {126, 1, 1, 0, 0, 0}, secs(2026, 2, 1)}, // normalised
        {"2026-01-01T12:00:005", 0, {126, 0, 1, 12, 0, 0}, secs(2026, 1, 1, 12)},
        {"2026-01-01", NO, {}, 0},
        {"2026-01-01T12:00", NO, {}, 0},
        {"2026/01/01T12:00:00", NO, {}, 0},
        {"1969-12-31T23:59:59Z", 0, {69, 11, 31, 23, 59, 59}, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        struct tm t;
        memset(&t, 0x5a, sizeof t);
        int relative = -1;
        int rc = xml_parse_date(k.text, &t, &relative);
        if (k.relative == NO) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(relative, k.relative);
        EXPECT_EQ(show(fields(t)), show(k.want));
        if (k.relative == 0) {
            struct tm t2;
            EXPECT_EQ(xml_parse_time2(k.text, &t2), k.instant);
            EXPECT_EQ(show(fields(t2)), show(k.want));
            EXPECT_EQ(xml_parse_time(k.text), k.instant);
        }
    }

    // additions, with the month-end rule
    struct {
        struct tm base;
        const char *duration;
        Fields want;
    } adds[] = {
        {utc(2023, 1, 31), "P1M", {123, 1, 28, 0, 0, 0}},
        {utc(2024, 1, 31), "P1M", {124, 1, 29, 0, 0, 0}},
        {utc(2026, 3, 31), "P1D", {126, 3, 1, 0, 0, 0}},
        {utc(2026, 3, 30), "P1D", {126, 2, 31, 0, 0, 0}},
        {utc(2026, 12, 31), "P1M", {127, 0, 31, 0, 0, 0}},
        {utc(2026, 1, 1, 12), "P2D", {126, 0, 3, 12, 0, 0}},
        {utc(2026, 1, 1, 23, 59, 59), "PT1S", {126, 0, 2, 0, 0, 0}},
        {utc(2026, 3, 1), "-P1D", {126, 1, 28, 0, 0, 0}},
        {utc(2024, 3, 31), "-P1M", {124, 1, 29, 0, 0, 0}},
        {utc(2026, 1, 1), "-PT1S", {125, 11, 31, 23, 59, 59}},
        {utc(2026, 1, 1), "P1Y2M3DT4H5M6S", {127, 2, 4, 4, 5, 6}},
        {utc(2026, 1, 1), "PT36H", {126, 0, 2, 12, 0, 0}},
    };
    for (const auto &a : adds) {
        SCOPED_TRACE(a.duration);
        struct tm d, r;
        int relative = 0;
        ASSERT_EQ(xml_parse_date(a.duration, &d, &relative), 0);
        ASSERT_EQ(relative, 1);
        ASSERT_EQ(xml_dateadd(&a.base, &d, &r), 0);
        EXPECT_EQ(show(fields(r)), show(a.want));
    }
}

TEST(XmlDate, LogLinesOfTheDurationReader)
{
    LogCapture logs(XLOG_DEBUG2);
    struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"-P1D", "xml_parse_date: Set day to -1\n"},
        {"P1Y2M3DT4H5M6S", "xml_parse_date: Set seconds to 6\n"},
        {"P1DT", "xml_parse_date: Invalid field designator 'T' at position 3 in P1DT (ignored)\n"},
        {"P1H", "xml_parse_date: Invalid HOUR field at position 2 in P1H\n"},
        {"P1D2D", "xml_parse_date: Invalid DAY field at position 4 in P1D2D\n"},
        {"P3W", "xml_parse_date: Invalid char W (0x57) at position 2 in P3W\n"},
        {"PT1HT", "xml_parse_date: Invalid field designator 'T' at position 4 in PT1HT\n"},
    };
    for (const auto &k : cases) {
        struct tm t;
        int relative;
        logs.begin();
        xml_parse_date(k.text, &t, &relative);
        std::string log = logs.end();
        EXPECT_NE(log.find(k.line), std::string::npos) << k.text << ":\n" << log;
    }
    logs.begin();
    xml_parse_time("2026-01-01T12:00:00Z");
    xml_parse_time("2026-01-01");
    std::string log = logs.end();
    EXPECT_NE(log.find("xml_parse_time2: Parsed '2026-01-01T12:00:00Z', got 7 values\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("xml_parse_time2: Parsed '2026-01-01', got 3 values\n"), std::string::npos)
        << log;
}

TEST(XmlDate, DaysOfTheMonth)
{
    struct {
        int year, month, days;
    } cases[] = {{2023, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29}, {2026, 4, 30},
                 {2026, 6, 30}, {2026, 9, 30}, {2026, 11, 30}, {2026, 1, 31}, {2026, 12, 31},
                 // out of range: brought in with the year
                 {2023, 14, 29}, {2024, 0, 31}, {2025, -10, 29}};
    for (const auto &k : cases)
        EXPECT_EQ(maxdays(k.year, k.month), k.days) << k.year << "-" << k.month;
}

// Days-only and time-only durations move the instant by exactly their
// length: against the C library's own arithmetic, far out and back, and
// without looping month by month over a peer's two thousand million days.
TEST(XmlDate, LongDurationsAgainstTheCLibrary)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> day(-2000000000, 2000000000);
    std::uniform_int_distribution<int> sec(-2000000000, 2000000000);
    for (int i = 0; i < 200; i++) {
        struct tm base = utc(2026, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60);
        struct tm d;
        memset(&d, 0, sizeof d);
        if (i % 2)
            d.tm_mday = i < 4 ? (i == 1 ? 2147483647 : -2147483647) : day(rng);
        else
            d.tm_sec = sec(rng);
        struct tm r;
        ASSERT_EQ(xml_dateadd(&base, &d, &r), 0);
        time_t want = timegm(&base) + (time_t)d.tm_mday * 86400 + d.tm_sec;
        struct tm w;
        gmtime_r(&want, &w);
        ASSERT_EQ(show(fields(r)), show(fields(w))) << d.tm_mday << " days " << d.tm_sec << " s";
        EXPECT_EQ(r.tm_wday, w.tm_wday);
        EXPECT_EQ(r.tm_yday, w.tm_yday);
    }

    // years beyond a struct tm do not add
    struct tm base = utc(2026, 1, 1), d, r;
    memset(&d, 0, sizeof d);
    d.tm_year = 2147483647;
    EXPECT_EQ(xml_dateadd(&base, &d, &r), -1);
    EXPECT_EQ(show(fields(r)), show(fields(base)));
}

} // namespace
