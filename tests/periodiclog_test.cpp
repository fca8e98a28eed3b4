#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "logtest.h"
#include "periodiclog.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::LogService;
using zorvtest::set_program_clock;
using zorvtest::TempDir;
using zorvtest::utc_time;

namespace {

// The texts of a log file after the stamp, tag and level name, with the
// level name kept apart.
struct Msg {
    std::string level, text;
};

std::vector<Msg> messages(const LogService &log, const std::string &file)
{
    static const std::regex re(R"(^.{26} (?:\|[0-9A-F]{16}\| )?([A-Z0-9]+ +)(.*)$)");
    std::vector<Msg> out;
    for (const auto &l : log.lines(file)) {
        std::smatch m;
        if (std::regex_match(l, m, re))
            out.push_back({m[1], m[2]});
        else
            out.push_back({"?", l});
    }
    return out;
}

class Periodic : public ::testing::Test {
protected:
    void SetUp() override
    {
        xloglevel = XLOG_DEBUG;
        periodic_init();
    }
    void TearDown() override
    {
        periodic_clear();
        periodic_set_instance_log(nullptr);
    }
    void entry(time_t at, const char *text, int level = XLOG_ERROR,
               connectorchild_t *cc = nullptr)
    {
        set_program_clock(at);
        vbuf_t *v = vbuf_createbuf(text);
        periodic_entry(cc, level, v);
        vbuf_destroy(v);
    }
    void flush(time_t at)
    {
        set_program_clock(at);
        periodic_flush();
    }
    TempDir tmp;
    LogService log{tmp.path()};
    time_t T = utc_time(2030, 5, 1, 12, 0, 0);
};

TEST_F(Periodic, FirstOccurrenceOnceThenOneSummary)
{
    for (int i = 0; i < 9; i++)
        entry(T + i / 3, "conn: host down");
    entry(T + 12, "conn: host down"); // the tenth call, past the 10-second window
    auto debug = messages(log, "debug");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].level, "DEBUG    ");
    EXPECT_EQ(debug[0].text, "conn: host down");
    auto general = messages(log, "general");
    ASSERT_EQ(general.size(), 1u);
    EXPECT_EQ(general[0].level, "INFO     ");
    EXPECT_EQ(general[0].text, "conn: host down, 9 more times during the past 10 seconds");
}

TEST_F(Periodic, TenCallsWithinThreeSecondsGiveCountTen)
{
    for (int i = 0; i < 10; i++)
        entry(T + i / 4, "x: y");
    entry(T + 12, "x: y");
    auto general = messages(log, "general");
    ASSERT_EQ(general.size(), 1u);
    EXPECT_EQ(general[0].text, "x: y, 10 more times during the past 10 seconds");
}

TEST_F(Periodic, WindowsDoubleWhileTheMessageKeepsComing)
{
    for (int t = 0; t <= 3600; t += 2)
        entry(T + t, "url: paused");
    std::vector<std::string> windows;
    std::vector<int> counts;
    static const std::regex re(R"(url: paused, (\d+) more times during the past (.*))");
    for (const auto &m : messages(log, "general")) {
        std::smatch s;
        ASSERT_TRUE(std::regex_match(m.text, s, re)) << m.text;
        counts.push_back(atoi(s[1].str().c_str()));
        windows.push_back(s[2]);
    }
    EXPECT_EQ(windows, (std::vector<std::string>{"10 seconds", "20 seconds", "40 seconds",
                                                 "80 seconds", "2 minutes", "5 minutes",
                                                 "10 minutes", "21 minutes"}));
    // one call every 2 seconds (give or take a second of the real clock)
    std::vector<int> want = {5, 10, 20, 40, 80, 160, 320, 640};
    ASSERT_EQ(counts.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(counts[i], want[i], 1) << i;
}

TEST_F(Periodic, OnceAMinuteIsWrittenOnceAndNeverSummarised)
{
    for (int t = 0; t <= 600; t++) {
        if (t % 60 == 0)
            entry(T + t, "dns: no such host");
        flush(T + t);
    }
    EXPECT_EQ(messages(log, "debug").size(), 1u);
    EXPECT_TRUE(messages(log, "general").empty());
}

TEST_F(Periodic, IdleFlushesShrinkTheWindowByAQuarter)
{
    entry(T, "tls: error");       // window 10
    entry(T + 3, "tls: error");
    entry(T + 12, "tls: error");  // summary, window 20 until T+32
    entry(T + 20, "tls: error");
    entry(T + 35, "tls: error");  // summary, window 40 until T+75
    entry(T + 50, "tls: error");
    entry(T + 78, "tls: error");  // summary, window 80 until T+158
    flush(T + 160);               // nothing counted: 80 -> 60
    flush(T + 162);               // 60 -> 45
    entry(T + 170, "tls: error"); // counted alone; opens a window of 90
    entry(T + 180, "tls: error");
    entry(T + 265, "tls: error");
    auto general = messages(log, "general");
    ASSERT_EQ(general.size(), 4u);
    EXPECT_EQ(general[0].text, "tls: error, 2 more times during the past 10 seconds");
    EXPECT_EQ(general[1].text, "tls: error, 2 more times during the past 20 seconds");
    EXPECT_EQ(general[2].text, "tls: error, 2 more times during the past 40 seconds");
    EXPECT_EQ(general[3].text, "tls: error, 2 more times during the past 90 seconds");
}

TEST_F(Periodic, FlushReportsPassedWindowsAndClearReportsTheRest)
{
    entry(T, "a: x");
    entry(T + 1, "a: x");
    entry(T + 2, "a: x");
    entry(T, "b: x");
    entry(T + 1, "b: x");
    flush(T + 5); // no window has passed
    EXPECT_TRUE(messages(log, "general").empty());
    flush(T + 12);
    entry(T + 13, "b: x");
    periodic_clear(); // b's pending count of 1 is not worth a line
    entry(T + 14, "a: x"); // after the end: nothing
    auto general = messages(log, "general");
    ASSERT_EQ(general.size(), 1u);
    EXPECT_EQ(general[0].text, "a: x, 2 more times during the past 10 seconds");
    EXPECT_EQ(messages(log, "debug").size(), 3u); // two firsts, one summary
}

TEST_F(Periodic, ClearReportsAPendingCount)
{
    entry(T, "c: x");
    entry(T + 1, "c: x");
    entry(T + 2, "c: x");
    periodic_clear();
    auto general = messages(log, "general");
    ASSERT_EQ(general.size(), 1u);
    EXPECT_EQ(general[0].text, "c: x, 2 more times during the past 10 seconds");
}

TEST_F(Periodic, SummariesGoToTheFirstOccurrencesFacility)
{
    entry(T, "orphan: stuck", LOGFAC_ORPHANS | XLOG_CRITICAL);
    entry(T + 1, "orphan: stuck", XLOG_ERROR);
    entry(T + 2, "orphan: stuck", XLOG_ERROR);
    entry(T + 11, "orphan: stuck", XLOG_ERROR);
    auto orphans = messages(log, "orphans");
    ASSERT_EQ(orphans.size(), 2u);
    EXPECT_EQ(orphans[0].level, "DEBUG    ");
    EXPECT_EQ(orphans[0].text, "orphan: stuck");
    EXPECT_EQ(orphans[1].level, "INFO     ");
    EXPECT_EQ(orphans[1].text, "orphan: stuck, 3 more times during the past 10 seconds");
    EXPECT_TRUE(messages(log, "general").empty());
}

// A connector instance whose own level decides about first occurrences.
int instance_answer = 0;
rotate_params_t instance_params = {0, 0, 0};

int instance_check(const void *obj, int flags)
{
    (void)obj;
    (void)flags;
    return instance_answer;
}

void instance_log(connectorchild_t *cc, xlog_callback_t *callback, const void **obj,
                  const rotate_params_t **params)
{
    *callback = instance_check;
    *obj = cc;
    *params = &instance_params;
}

TEST_F(Periodic, FirstOccurrenceForAnInstancePassesItsLevelCheck)
{
    periodic_set_instance_log(instance_log);
    auto *cc = (connectorchild_t *)&instance_answer; // any non-NULL instance
    xloglevel = XLOG_DEBUG2;
    instance_answer = 0;
    entry(T, "inst: refused by the instance", XLOG_ERROR, cc);
    xloglevel = XLOG_INFO;
    instance_answer = 1;
    entry(T, "inst: admitted by the instance", XLOG_ERROR, cc);
    // another facility is written through xlog whatever the instance says
    xloglevel = XLOG_DEBUG;
    instance_answer = 0;
    entry(T, "inst: orphans", LOGFAC_ORPHANS | XLOG_ERROR, cc);
    auto debug = messages(log, "debug");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].text, "inst: admitted by the instance");
    EXPECT_EQ(messages(log, "orphans").size(), 1u);
}

TEST_F(Periodic, ProgressCounter)
{
    set_program_clock(T);
    periodic_log("Loading queues", nullptr); // first call: counter 1
    set_program_clock(T + 1);
    periodic_log("Loading queues", nullptr);
    periodic_log("Loading queues", nullptr);
    periodic_log("Loading queues", nullptr);
    set_program_clock(T + 7);
    periodic_log("Loading queues", nullptr); // 5 seconds passed
    set_program_clock(T + 8);
    periodic_log("Loading reports", " done"); // new title: the old count, this call included
    periodic_log("Loading reports", nullptr);
    periodic_log(nullptr, nullptr); // ends the series
    std::vector<std::string> texts;
    for (const auto &m : messages(log, "general"))
        texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Loading queues, counter 1", "Loading queues, counter 5",
                         "Loading queues done, counter 6", "Loading reports, counter 2"}));
}

// Texts that carry a peer's address (refused logins, unroutable sources)
// are all different: they must not grow the table without end.
TEST_F(Periodic, DistinctTextsKeepTheTableUnderItsCap)
{
    xloglevel = XLOG_INFO; // first occurrences are DEBUG lines: keep the files small
    char text[64];
    for (int i = 0; i < 100000; i++) {
        snprintf(text, sizeof text, "login: refused from 10.%d.%d.%d", (i >> 16) & 255,
                 (i >> 8) & 255, i & 255);
        entry(T, text);
    }
    EXPECT_LE(periodic_count(), PERIODIC_MAX_RECORDS);
    EXPECT_GT(periodic_count(), 0);

    xloglevel = XLOG_DEBUG;
    // past the cap a new text is written every time and never counted
    for (int t : {0, 1, 12})
        entry(T + t, "login: refused from 192.0.2.1");
    // a text the table holds is still summarised
    for (int t : {1, 2, 12})
        entry(T + t, "login: refused from 10.0.0.0");
    int plain = 0;
    for (const auto &m : messages(log, "debug"))
        if (m.text == "login: refused from 192.0.2.1" && m.level == "DEBUG    ")
            plain++;
    EXPECT_EQ(plain, 3);
    auto general = messages(log, "general");
    ASSERT_EQ(general.size(), 1u);
    EXPECT_EQ(general[0].text, "login: refused from 10.0.0.0, 3 more times during the past 10 seconds");
}

// A record idle for a day goes; a text that comes back after that is a
// first occurrence again.
TEST_F(Periodic, RecordsIdleForADayAreDropped)
{
    entry(T, "dns: no such host a");   // window ends at T+10
    entry(T, "dns: no such host b");
    entry(T + 3600, "dns: no such host b"); // counted alone; window ends at T+3620
    EXPECT_EQ(periodic_count(), 2);
    flush(T + 10 + 86399);
    EXPECT_EQ(periodic_count(), 2);
    flush(T + 10 + 86400);
    EXPECT_EQ(periodic_count(), 1);
    flush(T + 3620 + 86400);
    EXPECT_EQ(periodic_count(), 0);
    entry(T + 3620 + 86401, "dns: no such host a");
    int firsts = 0;
    for (const auto &m : messages(log, "debug"))
        if (m.text == "dns: no such host a")
            firsts++;
    EXPECT_EQ(firsts, 2);
    EXPECT_TRUE(messages(log, "general").empty());
}

} // namespace
