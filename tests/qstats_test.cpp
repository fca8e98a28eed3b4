// ctest-labels: tsan
// zorv-real: qstats
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "qstats.h"

namespace {

constexpr time_t T = 1000000;
const double X5 = std::pow(10.0, -1.0 / 5);

struct Stats {
    qstats_t *s = qstats_create();
    ~Stats() { qstats_free(s); }
};

TEST(QstatsAverage, RatesFromTheCurrentAndEarlierMinutes)
{
    {
        // 30 transactions in the first 30 s of a fresh counter
        Stats st;
        for (int i = 0; i < 30; i++)
            qstats_inc(st.s, T + i);
        EXPECT_EQ(st.s->starttime, T);
        EXPECT_NEAR(qstats_calc_average(st.s, DURATION_1MIN, T + 30), 1.00, 1e-9);
    }
    {
        // 600 in one minute, nothing since: right after the roll
        Stats st;
        qstats_inc2(st.s, 600, T);
        qstats_check(st.s, T + 61);
        EXPECT_EQ(st.s->ntrans[0], 600);
        EXPECT_EQ(st.s->cur_ntrans, 0);
        EXPECT_EQ(qstats_calc_average(st.s, DURATION_1MIN, T + 61), 0.0);
        double avg5 = qstats_calc_average(st.s, DURATION_5MIN, T + 61);
        EXPECT_NEAR(avg5, 10 * X5 * (1 - X5), 1e-12);
        EXPECT_NEAR(X5, 0.6309573444801932, 1e-15);
        EXPECT_EQ(std::round(avg5 * 100) / 100, 2.33);
    }
    {
        // a steady 60 a minute for 15 minutes: every average is 1/s, since
        // the weights add up to 1
        Stats st;
        qstats_inc2(st.s, 30, T);
        for (int i = 0; i < QSTATS_MINUTES - 1; i++)
            st.s->ntrans[i] = 60;
        st.s->ntrans[QSTATS_MINUTES - 1] = 6000; // not used by any average
        for (int d : {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN})
            EXPECT_NEAR(qstats_calc_average(st.s, d, T + 30), 1.0, 1e-12) << d;
    }
    {
        // a clock that went back and the first second count as one second
        Stats st;
        qstats_inc2(st.s, 7, T);
        EXPECT_EQ(qstats_calc_average(st.s, DURATION_1MIN, T), 7.0);
        EXPECT_EQ(qstats_calc_average(st.s, DURATION_1MIN, T - 100), 7.0);
    }
}

TEST(QstatsRoll, MinutesShiftByTheWholeMinutesPassed)
{
    struct Case {
        time_t after;          // seconds after the start of the minute
        int cur;               // expected current count
        std::vector<int> hist; // expected ntrans[0..]
    };
    // the first minute holds 5, the history 1, 2, 3 before it
    const Case cases[] = {
        {60, 5, {1, 2, 3, 0}},  // exactly 60 s: not yet rolled
        {61, 0, {5, 1, 2, 3}},  // one minute
        {119, 0, {5, 1, 2, 3}}, // still one
        {120, 0, {5, 0, 1, 2}}, // two: the minute between is empty
        {180, 0, {5, 0, 0, 1}}, // three
    };
    for (const Case &c : cases) {
        Stats st;
        qstats_inc2(st.s, 5, T);
        st.s->ntrans[0] = 1;
        st.s->ntrans[1] = 2;
        st.s->ntrans[2] = 3;
        qstats_check(st.s, T + c.after);
        EXPECT_EQ(st.s->cur_ntrans, c.cur) << c.after;
        for (size_t i = 0; i < c.hist.size(); i++)
            EXPECT_EQ(st.s->ntrans[i], c.hist[i]) << c.after << " minute " << i;
        EXPECT_EQ(st.s->starttime, c.cur ? T : T + c.after) << c.after;
    }
    {
        // 20 idle minutes: the history is empty but for the last count
        Stats st;
        for (int i = 0; i < QSTATS_MINUTES; i++)
            st.s->ntrans[i] = 100 + i;
        qstats_inc2(st.s, 9, T);
        qstats_check(st.s, T + 20 * 60);
        EXPECT_EQ(st.s->ntrans[0], 9);
        for (int i = 1; i < QSTATS_MINUTES; i++)
            EXPECT_EQ(st.s->ntrans[i], 0) << i;
        EXPECT_EQ(st.s->cur_ntrans, 0);
    }
    // counting rolls first: the count lands in the new minute
    Stats st;
    qstats_inc(st.s, T);
    qstats_inc2(st.s, 4, T + 61);
    EXPECT_EQ(st.s->ntrans[0], 1);
    EXPECT_EQ(st.s->cur_ntrans, 4);
}

TEST(QstatsShared, ThreadsCountingTogetherLoseNothing)
{
    Stats st;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&st] {
            for (int i = 0; i < 5000; i++) {
                qstats_inc(st.s, T);
                if (i % 100 == 0)
                    qstats_calc_average(st.s, DURATION_15MIN, T + 1);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(st.s->cur_ntrans, 20000);
    // a NULL counter is ignored everywhere
    qstats_inc(nullptr, T);
    qstats_inc2(nullptr, 3, T);
    qstats_check(nullptr, T);
    EXPECT_EQ(qstats_calc_average(nullptr, DURATION_5MIN, T), 0.0);
    qstats_free(nullptr);
}

} // namespace
