// zorvlfa reads time stamps and writes its per-round-trip line with code of
// its own instead of sscanf, mktime per line and printf; its output must not
// change by a byte. The analyser's module is compiled in here (its main
// left out) and its readers and writers are held against the C library's
// on awkward and on many random values.
#define ZORVLFA_NO_MAIN
// what only its main calls is left unused here
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "../src/zorvlfa.cpp"
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <random>

namespace {

std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...)
{
    char buf[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string put_int_text(long v, int width, char pad)
{
    char buf[64];
    return std::string(buf, put_int(buf, v, width, pad));
}

std::string put_fixed0_text(double v)
{
    char buf[400];
    return std::string(buf, put_fixed0(buf, v));
}

TEST(ZorvlfaLines, IntegersAsPrintfWritesThem)
{
    for (long v : {0L, 1L, 7L, 9L, 10L, 99L, 100L, 2026L, 12345L, -1L, -7L, -10L, -99L, -12345L,
                   (long)INT_MAX, (long)INT_MIN, LONG_MAX, LONG_MIN}) {
        EXPECT_EQ(put_int_text(v, 0, ' '), printed("%ld", v));
        EXPECT_EQ(put_int_text(v, 4, ' '), printed("%4ld", v));
        EXPECT_EQ(put_int_text(v, 2, '0'), printed("%02ld", v));
        EXPECT_EQ(put_int_text(v, 5, '0'), printed("%05ld", v));
    }
}

TEST(ZorvlfaLines, RoundedDoublesAsPrintfWritesThem)
{
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.4999999999999999,
                                  0.5,
                                  1.5,
                                  2.5,
                                  -0.5,
                                  -1.5,
                                  -2.5,
                                  -0.3,
                                  1e-310,
                                  -1e-310,
                                  123456.5,
                                  4503599627370495.5,
                                  4503599627370497.0,
                                  999999999999999.4,
                                  999999999999999.5,
                                  1e15,
                                  -1e15,
                                  1e300,
                                  -1e300,
                                  INFINITY,
                                  -INFINITY,
                                  NAN,
                                  -NAN};
    // ties and near-ties around every small integer
    for (int k = -300; k <= 300; k++) {
        values.push_back(k + 0.5);
        values.push_back(std::nextafter(k + 0.5, -INFINITY));
        values.push_back(std::nextafter(k + 0.5, INFINITY));
    }
    // any bit pattern, and values of the size round trips and medians take
    std::mt19937_64 rng(58);
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        values.push_back(d);
        values.push_back(std::ldexp((double)(rng() >> 11), -(int)(rng() % 60)) *
                         (rng() % 2 ? 1 : -1));
    }
    for (double v : values) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        ASSERT_EQ(put_fixed0_text(v), printed("%.0f", v)) << "bits of the value: " << std::hex
                                                          << bits;
    }
}

// What the stamp reader gave before: sscanf of the stamp, then mktime of
// the local time it names.
pdu_t stamp_as_before(const char *t)
{
    pdu_t p;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, us = 0;
    if (sscanf(t, "%04d-%02d-%02d %02d:%02d:%02d.%d", &y, &mo, &d, &h, &mi, &se, &us) == 7) {
        p.tm.tm_year = y - 1900;
        p.tm.tm_mon = mo - 1;
        p.tm.tm_mday = d;
        p.tm.tm_hour = h;
        p.tm.tm_min = mi;
        p.tm.tm_sec = se;
        p.tm.tm_isdst = -1;
        struct tm tmp = p.tm;
        p.usecs = (int64_t)mktime(&tmp) * 1000000 + us;
    }
    return p;
}

// Stamps as the line pattern lets them through (digits, any separator
// before the microseconds, a blank after them), in runs within one second
// as logs have them, around the changes to and from summer time and at
// random; in zones with and without summer time.
TEST(ZorvlfaLines, TimeStampsAsSscanfAndMktimeReadThem)
{
    const char *saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    std::mt19937 rng(58);
    int zone = 0;
    for (const char *tz : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
        setenv("TZ", tz, 1);
        tzset();
        std::vector<std::string> stamps;
        char buf[64];
        // first a stamp of a year no other zone uses: the reader's kept
        // second belongs to the zone before
        snprintf(buf, sizeof buf, "19%02d-01-01 00:00:00.000000 ", 70 + zone++);
        stamps.push_back(buf);
        for (const char *day : {"2026-03-29", "2026-10-25", "2026-03-08", "2026-11-01",
                                "2026-04-05", "2026-10-04"})
            for (int h = 0; h < 4; h++)
                for (int m : {0, 29, 30, 59})
                    for (int rep = 0; rep < 3; rep++) {
                        snprintf(buf, sizeof buf, "%s %02d:%02d:%02d.%06d ", day, h, m,
                                 (int)(rng() % 60), (int)(rng() % 1000000));
                        stamps.push_back(buf);
                        // the same second again, then one further on
                        stamps.push_back(std::string(buf, 20) + "123456 ");
                    }
        for (int i = 0; i < 5000; i++) {
            snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%c%06d ",
                     (int)(rng() % 10000), (int)(rng() % 100), (int)(rng() % 100),
                     (int)(rng() % 100), (int)(rng() % 100), (int)(rng() % 100),
                     rng() % 10 ? '.' : ",x"[rng() % 2], (int)(rng() % 1000000));
            stamps.push_back(buf);
        }
        for (const std::string &s : stamps) {
            pdu_t want = stamp_as_before(s.c_str());
            pdu_t got;
            parse_stamp(s.c_str(), got);
            ASSERT_EQ(got.usecs, want.usecs) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_year, want.tm.tm_year) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_mon, want.tm.tm_mon) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_mday, want.tm.tm_mday) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_hour, want.tm.tm_hour) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_min, want.tm.tm_min) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_sec, want.tm.tm_sec) << tz << " " << s;
            ASSERT_EQ(got.tm.tm_isdst, want.tm.tm_isdst) << tz << " " << s;
        }
    }
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
