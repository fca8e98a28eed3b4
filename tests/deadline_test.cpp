/*
 * Checks deadlines, kept as points on the monotonic clock, against the test's own readings of that
 * clock. A reading is taken before and after a deadline is set; the clock does not run backwards,
 * so the deadline must lie between the two readings plus the offset, with no tolerance needed. The
 * time left, by contrast, shrinks while the test runs and is compared within SLACK_NS. Times are
 * turned into single 64-bit integers first, which makes negative ones easy to compare.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "deadline.h"

namespace {

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t ts_ns(const deadline_t &d)
{
    return (int64_t)d.ts.tv_sec * 1000000000 + d.ts.tv_nsec;
}

// Also right for negative times whose microseconds stay positive: -2 s and 500000 us give
// -1500000.
int64_t tv_us(const struct timeval &tv)
{
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

constexpr int64_t SLACK_NS = 50000000; // scheduling noise allowed, 50 ms

TEST(Deadline, TenthsOfASecondFromNow)
{
    struct Case {
        int tenths;
        int64_t offset_ns;
    } cases[] = {
        {35, 3500000000LL}, {10, 1000000000LL}, {1, 100000000LL},
        {9, 900000000LL},   {600, 60000000000LL}, {-15, -1500000000LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tenths);
        deadline_t d;
        int64_t before = now_ns();
        deadline_init(c.tenths, &d);
        int64_t after = now_ns();
        EXPECT_GE(ts_ns(d), before + c.offset_ns);
        EXPECT_LE(ts_ns(d), after + c.offset_ns);
        // The sum with the current time must be normalized: 3.5 s added to a clock at .7 s gives
        // 1200000000 ns, which has to carry into the seconds. Negative offsets have to borrow
        // likewise.
        EXPECT_GE(d.ts.tv_nsec, 0);
        EXPECT_LT(d.ts.tv_nsec, 1000000000);

        struct timeval left;
        int r = deadline_remains(&d, &left);
        EXPECT_EQ(r, c.offset_ns > 0 ? 0 : -1);
        EXPECT_NEAR((double)tv_us(left) * 1000, (double)c.offset_ns, (double)SLACK_NS);
        EXPECT_GE(left.tv_usec, 0);
        EXPECT_LT(left.tv_usec, 1000000);
    }
}

TEST(Deadline, SecondsAndMicrosecondsCarry)
{
    struct Case {
        long secs, usecs;
        int64_t offset_ns;
    } cases[] = {
        {2, 0, 2000000000LL},
        {0, 2500000, 2500000000LL}, // microseconds above one second carry
        {1, 999999, 1999999000LL},
        {-1, -500000, -1500000000LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secs);
        deadline_t d;
        int64_t before = now_ns();
        deadline_init_usecs(c.secs, c.usecs, &d);
        EXPECT_GE(ts_ns(d), before + c.offset_ns);
        EXPECT_LE(ts_ns(d), now_ns() + c.offset_ns);
        EXPECT_LT(d.ts.tv_nsec, 1000000000);
        EXPECT_GE(d.ts.tv_nsec, 0);
    }
}

TEST(Deadline, PassesOnceReached)
{
    deadline_t d;
    deadline_init(1, &d); // 100 ms
    struct timeval left;
    EXPECT_EQ(deadline_remains(&d, &left), 0);
    EXPECT_GT(tv_us(left), 0);
    // 150 ms of sleep against a deadline of 100 ms leaves it about 50 ms in the past.
    struct timespec pause = {0, 150000000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(deadline_remains(&d, &left), -1);
    EXPECT_LT(tv_us(left), 0);
    EXPECT_EQ(deadline_remains(&d, nullptr), -1);

    // a remaining time of exactly zero already counts as passed
    deadline_init(0, &d);
    EXPECT_EQ(deadline_remains(&d, nullptr), -1);
}

TEST(Deadline, NullNeverPasses)
{
    // The 7s show that the call really writes both fields: no deadline reports 1 us left, never
    // zero.
    struct timeval left = {7, 7};
    EXPECT_EQ(deadline_remains(nullptr, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 1);
    EXPECT_EQ(deadline_remains(nullptr, nullptr), 0);
    // Nothing to compare: a null deadline must simply be accepted.
    deadline_init(10, nullptr);
    deadline_init_usecs(1, 0, nullptr);
}

} // namespace
