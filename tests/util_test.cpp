// zorv-wrap: mktime
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

// mktime is counted, to tell a time it converted from one worked out
// without it.
static std::atomic<int> mktime_calls{0};

extern "C" {
time_t __real_mktime(struct tm *tm);
time_t __wrap_mktime(struct tm *tm)
{
    mktime_calls++;
    return __real_mktime(tm);
}
}

namespace {

constexpr int UCP = 4, CIMD2 = 6, SMPP = 8, GSM = 10, HTTP = 2;

using zorvtest::ZoneGuard;

time_t utc(int y, int mon, int d, int h, int mi, int s)
{
    return zorvtest::utc_time(y, mon, d, h, mi, s);
}

std::string prototime(time_t t, int proto, const char *tz, int flags)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, ">");
    calc_prototime(&v, t, proto, tz, flags);
    std::string s(v.ptr + 1, v.len - 1);
    vbuf_freeptr(&v);
    return s;
}

TEST(ProgramClock, OffsetShiftsEveryReading)
{
    set_time_offset(1800);
    time_t before = time(nullptr);
    time_t secs = xgetsecs2("test");
    time_t s2 = 0, s3 = 0;
    int us = -1, ms = -1;
    xgettime2(&s2, &us);
    xgettime(&s3, &ms);
    time_t after = zorvtest::wall_secs();
    set_time_offset(0);
    for (time_t s : {secs, s2, s3}) {
        EXPECT_GE(s, before + 1800);
        EXPECT_LE(s, after + 1800);
    }
    EXPECT_GE(us, 0);
    EXPECT_LT(us, 1000000);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    // durations ignore the offset and never step back
    time_t m1 = get_timing_secs();
    xpause(0);
    xpause(5);
    EXPECT_GE(get_timing_secs(), m1);
}

TEST(ProtoTime, FormatsPerProtocol)
{
    ZoneGuard zone("<+01>-1");
    time_t t = utc(2024, 3, 5, 6, 8, 9); // 07:08:09 local
    struct Case {
        int proto;
        const char *tz;
        int flags;
        const char *want;
    } cases[] = {
        {UCP, nullptr, 0, "0503240708"},
        {UCP, nullptr, PROTOTIME_WITHSECONDS, "050324070809"},
        {UCP, "99+", 0, "0503240708"}, // the zone text is SMPP's and GSM's only
        {CIMD2, nullptr, 0, "240305070809"},
        {SMPP, nullptr, 0, "240305070809004+"},
        {SMPP, "00+", 0, "240305070809000+"},
        {GSM, nullptr, 0, "42305070809000"},
        {GSM, "21", 0, "42305070809021"},
        {HTTP, nullptr, 0, "2024-03-05 07:08:09"},
        {99, nullptr, 0, "2024-03-05 07:08:09"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(prototime(t, c.proto, c.tz, c.flags), c.want) << c.proto << " " << c.flags;
}

TEST(ProtoTime, SmppZoneOffsetInQuarterHours)
{
    time_t t = utc(2024, 3, 5, 12, 0, 0);
    struct Case {
        const char *zone;
        const char *suffix;
    } cases[] = {
        {"<-05>5", "020-"},   {"UTC0", "000+"},      {"<+0530>-5:30", "022+"},
        {"<-0330>3:30", "014-"}, {"<+14>-14", "056+"},
    };
    for (const auto &c : cases) {
        ZoneGuard zone(c.zone);
        std::string s = prototime(t, SMPP, nullptr, 0);
        ASSERT_EQ(s.size(), 16u) << c.zone;
        EXPECT_EQ(s.substr(12), c.suffix) << c.zone;
    }
}

TEST(ProtoTime, SmppRelativePeriod)
{
    struct Case {
        time_t secs;
        const char *want;
    } cases[] = {
        {37771506, "010203040506000R"}, // 1y 2mo 3d 4h 5m 6s in 372/31-day units
        {0, "000000000000000R"},
        {86400 + 59, "000001000059000R"},
        {(time_t)100 * 32140800, "1000000000000000R"}, // above 99 written in full
    };
    for (const auto &c : cases)
        EXPECT_EQ(prototime(c.secs, SMPP, nullptr, PROTOTIME_RELATIVE), c.want) << c.secs;
}

TEST(ProtoTime, ParseTable)
{
    ZoneGuard zone("<+01>-1");
    time_t at = utc(2024, 3, 5, 6, 8, 9); // 2024-03-05 07:08:09 local
    struct Case {
        const char *text;
        int proto;
        time_t want;
    } cases[] = {
        {"050324070809", UCP, at},
        {"0503240708", UCP, 0}, // seconds missing
        {"240305070809", CIMD2, at},
        {"2403050708", CIMD2, 0},
        {"20240305070809", SMPP, at},
        {"19990101000000", SMPP, utc(1998, 12, 31, 23, 0, 0)}, // four-digit year as given
        {"2403050708", SMPP, at - 9},                          // seconds 0
        {"240305070809004+", SMPP, at},                        // UTC+1, as local
        {"240305070809008+", SMPP, at - 3600},                 // UTC+2
        {"240305070809020-", SMPP, utc(2024, 3, 5, 12, 8, 9)}, // UTC-5
        {"240305070809049+", SMPP, 0},                         // beyond 12 hours
        {"24030507", SMPP, 0},
        {"2024-03-05 07:08:09", HTTP, at},
        {"2024-03-05", HTTP, 0},
        {"690101000000", CIMD2, utc(2068, 12, 31, 23, 0, 0)}, // below 70: 20xx
        {"700101000000", CIMD2, utc(1969, 12, 31, 23, 0, 0)}, // else 19xx
        {"", UCP, 0},
        {"abcdefghijkl", UCP, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calc_parsetime(c.text, c.proto), c.want) << c.text;
    EXPECT_EQ(calc_parsetime(nullptr, UCP), 0);
}

TEST(ProtoTime, ParseDecidesDaylightSavingForTheDate)
{
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // whatever today's season, July is summer time (UTC+2), January is not
    EXPECT_EQ(calc_parsetime("2024-07-01 12:00:00", HTTP), utc(2024, 7, 1, 10, 0, 0));
    EXPECT_EQ(calc_parsetime("2024-01-15 12:00:00", HTTP), utc(2024, 1, 15, 11, 0, 0));
    EXPECT_EQ(calc_parsetime("010724120000", UCP), utc(2024, 7, 1, 10, 0, 0));
}

time_t mktime_of(int y, int mon, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return __real_mktime(&tm);
}

// Receipt dates (and the other protocols' local times) around both changes
// of the clocks in one zone come out as mktime makes them, whatever it met
// before: in the hour the clocks repeat its pick follows the offset of its
// last conversion, and the hour they skip is its to bring into range. A
// time in an hour far from a change is worked out again without mktime.
TEST(ProtoTime, ReceiptDatesAcrossTheChangesOfTheClocks)
{
    ZoneGuard zone("Europe/Berlin");
    // 2024: 02:00 CET became 03:00 CEST on 31 March, 03:00 CEST 02:00 CET
    // on 27 October. off: hours ahead of UTC, 0 where mktime picks; again:
    // 'c' converted again without mktime, 'm' with it, '-' either way.
    const struct Row {
        int y, mon, d, h, mi, s, off;
        char again;
    } rows[] = {
        {2024, 3, 29, 12, 30, 15, 1, 'c'}, {2024, 3, 29, 12, 0, 0, 1, 'c'},
        {2024, 3, 29, 12, 59, 59, 1, 'c'}, {2024, 3, 30, 12, 30, 0, 1, '-'},
        {2024, 3, 31, 0, 59, 59, 1, '-'},  {2024, 3, 31, 1, 30, 0, 1, '-'},
        {2024, 3, 31, 1, 59, 59, 1, '-'},  {2024, 3, 31, 2, 0, 0, 0, 'm'},
        {2024, 3, 31, 2, 30, 0, 0, 'm'},   {2024, 3, 31, 2, 59, 59, 0, 'm'},
        {2024, 3, 31, 3, 0, 0, 2, '-'},    {2024, 3, 31, 3, 1, 0, 2, '-'},
        {2024, 3, 31, 4, 30, 0, 2, '-'},   {2024, 4, 1, 12, 30, 0, 2, 'c'},
        {2024, 10, 25, 12, 30, 0, 2, 'c'}, {2024, 10, 27, 1, 30, 0, 2, '-'},
        {2024, 10, 27, 1, 59, 59, 2, '-'}, {2024, 10, 27, 2, 0, 0, 0, 'm'},
        {2024, 10, 27, 2, 30, 0, 0, 'm'},  {2024, 10, 27, 2, 59, 59, 0, 'm'},
        {2024, 10, 27, 3, 0, 0, 1, '-'},   {2024, 10, 27, 3, 30, 0, 1, '-'},
        {2024, 10, 28, 12, 30, 0, 1, 'c'},
    };
    for (int pass = 0; pass < 2; pass++)
        for (const Row &r : rows)
            for (int proto : {SMPP, SMPP + 100, UCP, CIMD2, HTTP}) {
                char text[32];
                int s = proto == SMPP ? 0 : r.s; // a receipt's dates have no seconds
                int yy = r.y % 100;
                if (proto == SMPP)
                    snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", yy, r.mon, r.d, r.h, r.mi);
                else if (proto == SMPP + 100)
                    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", r.y, r.mon, r.d, r.h,
                             r.mi, s);
                else if (proto == UCP)
                    snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", r.d, r.mon, yy, r.h,
                             r.mi, s);
                else if (proto == CIMD2)
                    snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", yy, r.mon, r.d, r.h,
                             r.mi, s);
                else
                    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", r.y, r.mon, r.d,
                             r.h, r.mi, s);
                int p = proto == SMPP + 100 ? SMPP : proto;
                // mktime's last conversion in winter, then in summer
                for (int season : {1, 7}) {
                    SCOPED_TRACE(std::string(text) + " pass " + std::to_string(pass) +
                                 " after month " + std::to_string(season));
                    mktime_of(2024, season, 15, 12, 0, 0);
                    int calls = mktime_calls.load();
                    time_t got = calc_parsetime(text, p);
                    int made = mktime_calls.load() - calls;
                    mktime_of(2024, season, 15, 12, 0, 0);
                    EXPECT_EQ(got, mktime_of(r.y, r.mon, r.d, r.h, r.mi, s));
                    if (r.off) {
                        EXPECT_EQ(got, utc(r.y, r.mon, r.d, r.h, r.mi, s) - r.off * 3600);
                    }
                    if (pass == 1 && r.again == 'c') {
                        EXPECT_EQ(made, 0);
                    }
                    if (r.again == 'm') {
                        EXPECT_EQ(made, 1);
                    }
                }
            }
    // another zone: the offsets found under the first are not used
    ZoneGuard utc0("UTC0");
    EXPECT_EQ(calc_parsetime("2404011230", SMPP), utc(2024, 4, 1, 12, 30, 0));
    EXPECT_EQ(calc_parsetime("2410281230", SMPP), utc(2024, 10, 28, 12, 30, 0));
}

TEST(ProtoTime, ParseSmppRelativeCountsFromNow)
{
    for (int offset : {0, 7200}) {
        set_time_offset(offset);
        time_t before = xgetsecs2("test");
        time_t got = calc_parsetime("000102030405000R", SMPP);
        time_t after = xgetsecs2("test");
        set_time_offset(0);
        time_t period = 2678400 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5;
        EXPECT_GE(got, before + period);
        EXPECT_LE(got, after + period);
    }
    // what we write reads back as the same period
    vbuf_t v;
    vbuf_init0(&v);
    calc_prototime(&v, 37771506, SMPP, nullptr, PROTOTIME_RELATIVE);
    time_t before = xgetsecs2("test");
    time_t got = calc_parsetime(v.ptr, SMPP);
    EXPECT_GE(got - before, 37771506);
    EXPECT_LE(got - before, 37771507);
    vbuf_freeptr(&v);
}

// The far end of what the C library can represent: a year beyond the
// range of int once 1900 is added is written in full.
TEST(ProtoTime, FarTimesWriteTheirWholeYear)
{
    ZoneGuard zone("<+01>-1");
    struct tm far = {};
    far.tm_year = INT_MAX - 100;
    far.tm_mon = 5;
    far.tm_mday = 15;
    far.tm_hour = 12;
    time_t t = timegm(&far);
    ASSERT_NE(t, (time_t)-1);
    const std::string year = std::to_string((long long)INT_MAX - 100 + 1900);

    vbuf_t v;
    vbuf_init0(&v);
    gettimestamp(&v, t);
    EXPECT_EQ(std::string(v.ptr), year + "0615130000");
    vbuf_freeptr(&v);
    EXPECT_EQ(prototime(t, HTTP, nullptr, 0), year + "-06-15 13:00:00");
}

TEST(ProtoTime, TimestampIsFourteenLocalDigits)
{
    ZoneGuard zone("<+01>-1");
    vbuf_t v;
    vbuf_init0(&v);
    gettimestamp(&v, utc(2024, 3, 5, 6, 8, 9));
    EXPECT_STREQ(v.ptr, "20240305070809");
    vbuf_init(&v);
    gettimestamp(&v, 0);
    EXPECT_EQ(v.len, 14u);
    vbuf_freeptr(&v);
}

TEST(Gsm340, ParseValidityPeriod)
{
    struct Case {
        int octet, secs;
    } cases[] = {
        {0, 300},        {1, 600},          {143, 43200},     {144, 45000},   {167, 86400},
        {168, 172800},   {196, 2592000},    {197, 3024000},   {255, 38102400}, {256, 0},
        {-1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gsm340_parsevp(c.octet), c.secs) << c.octet;
}

TEST(Gsm340, CalcValidityPeriodClampsAtOneOctet)
{
    struct Case {
        int secs, octet;
    } cases[] = {
        {-600, 0},       {0, 0},           {300, 0},          {599, 0},
        {600, 1},        {43200, 143},     {44999, 143},      {45000, 144},
        {86400, 167},    {89999, 167},     {90000, 167},      {172800, 168},
        {604800, 173},   {2592000, 196},   {2678400, 196},    {38102400, 255},
        {63 * 604800 + 1, 255}, {100 * 604800, 255}, {INT_MAX, 255},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gsm340_calcvp(c.secs), c.octet) << c.secs;
}

TEST(Timeval, DiffCompareAdd)
{
    struct timeval a, b, d;
    tv_assign(&a, 5, 900);
    tv_assign2(&b, 7, 100000);
    tv_diff(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 200000);
    tv_diff(&b, &a, &d);
    EXPECT_EQ(d.tv_sec, -1);
    EXPECT_EQ(d.tv_usec, -200000);
    tv_diff(nullptr, &b, &d);
    EXPECT_EQ(d.tv_sec, 7);
    EXPECT_EQ(d.tv_usec, 100000);
    tv_diff(&b, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -7);
    EXPECT_EQ(d.tv_usec, -100000);

    EXPECT_LT(tv_compare(&a, &b), 0);
    EXPECT_GT(tv_compare(&b, &a), 0);
    EXPECT_EQ(tv_compare(&a, &a), 0);
    EXPECT_LT(tv_compare(nullptr, &a), 0);
    EXPECT_GT(tv_compare(&a, nullptr), 0);
    struct timeval c;
    tv_assign2(&c, 7, 100001);
    EXPECT_LT(tv_compare(&b, &c), 0);

    tv_assign2(&a, 1, 600000);
    tv_assign2(&b, 2, 700000);
    tv_add(&a, &b);
    EXPECT_EQ(a.tv_sec, 4);
    EXPECT_EQ(a.tv_usec, 300000);
}

TEST(Timeval, Parse)
{
    struct timeval tv;
    tv_assign2(&tv, 99, 99);
    EXPECT_EQ(tv_parse(&tv, "1.5"), 1);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(tv_parse(&tv, "20"), 1);
    EXPECT_EQ(tv.tv_sec, 20);
    EXPECT_EQ(tv.tv_usec, 0);
    tv_assign2(&tv, 99, 99);
    for (const char *bad : {"-1", "x", "", "inf", "nan", "1e300"}) {
        EXPECT_EQ(tv_parse(&tv, bad), 0) << bad;
        EXPECT_EQ(tv.tv_sec, 99) << bad;
    }
    EXPECT_EQ(tv_parse(&tv, nullptr), 0);
}

class Directories : public ::testing::Test {
protected:
    void SetUp() override { zorvdir = xstrdup(tmp.path().c_str()); }
    void TearDown() override
    {
        zorv_free(zorvdir);
        zorvdir = nullptr;
    }
    zorvtest::TempDir tmp;
    zorvtest::FakeConfig conf;
};

TEST_F(Directories, BaseDirectoryFromEnvironment)
{
    const char *old = getenv("ZORVDIR");
    std::string saved = old ? old : "";
    unsetenv("ZORVDIR");
    char *d = zorvdir_init();
    EXPECT_STREQ(d, "/etc/zorv");
    zorv_free(d);
    setenv("ZORVDIR", "/opt/x", 1);
    d = zorvdir_init();
    EXPECT_STREQ(d, "/opt/x");
    zorv_free(d);
    EXPECT_STREQ(zorv_basedir(), tmp.path().c_str()); // zorvdir wins once set
    if (old)
        setenv("ZORVDIR", saved.c_str(), 1);
    else
        unsetenv("ZORVDIR");
}

TEST_F(Directories, SpoolDirectoryResolvedAndCreated)
{
    std::string abs = tmp.file("abs");
    struct Case {
        const char *value; // nullptr: key not set
        std::string want;
    } cases[] = {
        {"data", tmp.file("data")},
        {abs.c_str(), abs},
        {nullptr, tmp.file("spool")},
        {"", tmp.file("spool")},
    };
    for (const auto &c : cases) {
        conf.unset("SPOOLDIR");
        if (c.value)
            conf.set("SPOOLDIR", c.value);
        char *dir = spooldir_init(nullptr);
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(std::string(dir), c.want);
        struct stat st;
        ASSERT_EQ(stat(dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // the probe file is gone again
        EXPECT_EQ(zorvtest::run_command("ls -A '" + c.want + "'"), "");
        zorv_free(dir);
    }
}

TEST_F(Directories, UnusableSpoolDirectoryGivesNull)
{
    // a path that exists as a plain file defeats even root
    zorvtest::write_file(tmp.file("plain"), "x");
    conf.set("SPOOLDIR", tmp.file("plain"));
    EXPECT_EQ(spooldir_init(nullptr), nullptr);
    // a directory that cannot be created
    conf.set("SPOOLDIR", tmp.file("plain/sub"));
    EXPECT_EQ(spooldir_init(nullptr), nullptr);
    // a path that does not fit is not cut into another directory
    conf.set("SPOOLDIR", std::string(5000, 'a'));
    EXPECT_EQ(spooldir_init(nullptr), nullptr);
    if (geteuid() != 0) {
        mkdir(tmp.file("ro").c_str(), 0500);
        conf.set("SPOOLDIR", tmp.file("ro"));
        EXPECT_EQ(spooldir_init(nullptr), nullptr);
    }
}

// Two processes that start on one base directory at once (a daemon and a
// tool, or two daemons of which one will give way) both find the log and
// spool directories missing and both make them: the one whose mkdir comes
// second must use the directory the other made, or it logs nowhere for
// its whole life.
TEST_F(Directories, DirectoryMadeMeanwhileByAnotherIsUsed)
{
    constexpr int kThreads = 8, kRounds = 50;
    int failed = 0;
    for (int round = 0; round < kRounds; round++) {
        const std::string dir = tmp.file("made" + std::to_string(round));
        std::atomic<int> ready{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                if (zorv_prepare_dir(dir.c_str()) != 0)
                    refused.fetch_add(1);
            });
        for (auto &t : threads)
            t.join();
        failed += refused.load();
    }
    EXPECT_EQ(failed, 0) << "calls that found the directory made meanwhile and refused it";
}

TEST_F(Directories, UnlinkRemovesFilesAndEmptyDirectories)
{
    EXPECT_EQ(zorv_unlink(tmp.file("missing").c_str()), -1);
    zorvtest::write_file(tmp.file("f"), "x");
    EXPECT_EQ(zorv_unlink(tmp.file("f").c_str()), 0);
    EXPECT_NE(access(tmp.file("f").c_str(), F_OK), 0);
    mkdir(tmp.file("d").c_str(), 0700);
    EXPECT_EQ(zorv_unlink(tmp.file("d").c_str()), 0);
    EXPECT_NE(access(tmp.file("d").c_str(), F_OK), 0);
    mkdir(tmp.file("full").c_str(), 0700);
    zorvtest::write_file(tmp.file("full/x"), "x");
    EXPECT_EQ(zorv_unlink(tmp.file("full").c_str()), -1);
}

// The module's own log lines, byte for byte after the level name.
TEST_F(Directories, LogLines)
{
    zorvtest::TempDir logdir;
    zorvtest::LogService log(logdir.path());
    xloglevel = XLOG_DEBUG2;
    conf.set("SPOOLDIR", "data");
    char *dir = spooldir_init(nullptr);
    zorv_free(dir);
    conf.set("SPOOLDIR", tmp.file("plain"));
    zorvtest::write_file(tmp.file("plain"), "x");
    EXPECT_EQ(spooldir_init(nullptr), nullptr);
    conf.set("SPOOLDIR", tmp.file("plain/sub"));
    EXPECT_EQ(spooldir_init(nullptr), nullptr);
    EXPECT_EQ(zorv_unlink(tmp.file("missing").c_str()), -1); // logs nothing
    mkdir(tmp.file("empty").c_str(), 0700);
    EXPECT_EQ(zorv_unlink(tmp.file("empty").c_str()), 0);
    const char pdu[] = {0x01, (char)0xAB};
    xpdudump("in", pdu, 2);
    xpdudump(nullptr, pdu, 1);
    xpdudump("none", pdu, 0);
    calc_parsetime("0503240708", UCP);
    calc_parsetime("x", 77);
    struct timeval tv;
    tv_parse(&tv, "1.5");
    tv_parse(&tv, "abc");
    tv_parse(&tv, "-2");

    std::vector<std::string> texts;
    for (const auto &l : log.lines("debug"))
        texts.push_back(l.substr(46));
    std::string t = tmp.path();
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "DEBUG    spooldir_init: Got SPOOLDIR=`data'",
                         "DEBUG    spooldir_init: Using spooldir `" + t + "/data'",
                         "DEBUG    spooldir_init: Got SPOOLDIR=`" + t + "/plain'",
                         "DEBUG    spooldir_init: Using spooldir `" + t + "/plain'",
                         "ERROR    spooldir_init: Can't create files in the spool directory `" + t + "/plain'",
                         "DEBUG    spooldir_init: Got SPOOLDIR=`" + t + "/plain/sub'",
                         "DEBUG    spooldir_init: Using spooldir `" + t + "/plain/sub'",
                         "ERROR    spooldir_init: Can't create spool directory `" + t + "/plain/sub'",
                         "DEBUG2   zorv_unlink: failed with errno " + std::to_string(EISDIR) +
                             " trying to unlink `" + t + "/empty'",
                         "DEBUG    xpdudump: in 01 AB ",
                         "DEBUG    xpdudump: 01 ",
                         "DEBUG2   calc_parsetime: parse date `0503240708' for protocol UCP",
                         "DEBUG2   calc_parsetime: parse date `x' for protocol (null)",
                         "DEBUG2   tv_parse: parsed `1.5' into 1.500000",
                         "DEBUG    tv_parse: could not parse `abc'",
                         "DEBUG    tv_parse: invalid timevalue `-2'",
                     }));
    // below DEBUG the dump is not even built
    xloglevel = XLOG_INFO;
    xpdudump("in", pdu, 2);
    EXPECT_EQ(log.lines("debug").size(), texts.size());
}

TEST(SmallUtilities, Checksums)
{
    EXPECT_EQ(calc_checksum("\x01\xff", 2), 0);
    EXPECT_EQ(calc_checksum("ABC", -1), (65 + 66 + 67) % 256);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "\x02"
                    "01/00045/O/30/");
    append_checksum(&v, 1);
    EXPECT_STREQ(v.ptr, "\x02"
                        "01/00045/O/30/C8");
    vbuf_init(&v);
    vbuf_append(&v, "ab");
    append_checksum(&v, 5); // past the end: nothing summed
    EXPECT_STREQ(v.ptr, "ab00");
    vbuf_freeptr(&v);
}

TEST(SmallUtilities, UnescapeUrl)
{
    struct Case {
        const char *in;
        int length; // -1: strlen
        int want;
        const char *text; // buffer afterwards
    } cases[] = {
        {"a%41+b", -1, 4, "aA b"},
        {"a%4", 3, 1, "a%4"}, // incomplete escape: not decoded, not counted
        {"%7e%7E", -1, 2, "~~"},
        {"plain", -1, 5, "plain"},
        {"a+b+c", 3, 3, "a b+c"}, // stops at the length
        {"x%", -1, 1, "x%"},
        {"", -1, 0, ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        int len = c.length < 0 ? (int)buf.size() : c.length;
        EXPECT_EQ(unescape_url(buf.data(), len), c.want) << c.in;
        EXPECT_STREQ(buf.c_str(), c.text) << c.in;
    }
}

TEST(SmallUtilities, CommandLineHelpers)
{
    testing::internal::CaptureStdout();
    fail_invalidoption("zorvd", "--bogus");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option --bogus\nRun \"zorvd --help\" for more information on options.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkarg("-c", 1, 3), 0);
    EXPECT_EQ(checkarg("-c", 2, 3), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Option -c requires an argument.\n");
}

TEST(SmallUtilities, ByteSwaps)
{
    unsigned char two[2] = {1, 2};
    unsigned char four[4] = {1, 2, 3, 4};
    swap_2bytes(two);
    swap_4bytes(four);
    EXPECT_EQ(two[0], 2);
    EXPECT_EQ(two[1], 1);
    EXPECT_EQ(four[0], 4);
    EXPECT_EQ(four[1], 3);
    EXPECT_EQ(four[2], 2);
    EXPECT_EQ(four[3], 1);
    int rows = -5, cols = -5;
    if (stty_getwinsize(&rows, &cols) != 0) {
        EXPECT_EQ(rows, -5); // untouched when standard output is no terminal
        EXPECT_EQ(cols, -5);
    }
}

} // namespace
