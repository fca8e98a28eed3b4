/*
 * Checks a filter that answers 1 once maxcount events lie within an interval. error_filter records
 * an event and answers in one call, while error_filter_mark and error_filter_above_limit do the
 * two steps apart. Times are passed in, so no test waits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "errorfilter.h"

namespace {

TEST(ErrorFilter, EventsWithinTheWindow)
{
    // The last maxcount events must span less than the interval. With 10 and 3, time 111 reaches
    // back to 105 and gives 1, but 120 reaches back to 109, which is 11, and gives 0.
    struct Case {
        int interval, maxcount;
        std::vector<time_t> at;
        std::vector<int> want;
    } cases[] = {
        {10, 3, {100, 105, 109, 111, 120}, {0, 0, 1, 1, 0}},
        {10, 1, {100, 500, 500}, {1, 1, 1}},
        {0, 2, {100, 100, 101}, {0, 1, 0}}, // an interval below 1 counts as 1
        {5, 0, {100}, {1}},                 // a count below 1 counts as 1
        {60, 2, {1000, 1030, 1100}, {0, 1, 0}},
    };
    for (const auto &c : cases) {
        error_filter_t *f = error_filter_create(c.interval, c.maxcount);
        for (size_t i = 0; i < c.at.size(); i++)
            EXPECT_EQ(error_filter(f, c.at[i]), c.want[i]) << c.interval << "/" << c.maxcount << " #" << i;
        error_filter_free(f);
    }
}

TEST(ErrorFilter, MarkAndAboveLimit)
{
    error_filter_t *f = error_filter_create(10, 3);
    EXPECT_EQ(error_filter_above_limit(f, 100), 0); // fewer than maxcount events
    error_filter_mark(f, 100);
    error_filter_mark(f, 104);
    EXPECT_EQ(error_filter_above_limit(f, 105), 0);
    error_filter_mark(f, 105);
    EXPECT_EQ(error_filter_above_limit(f, 105), 1);
    EXPECT_EQ(error_filter_above_limit(f, 109), 1);
    EXPECT_EQ(error_filter_above_limit(f, 110), 0); // the oldest has left the window
    error_filter_free(f);

    // Without a filter each event counts as over the limit, yet the separate query answers 0.
    EXPECT_EQ(error_filter(nullptr, 1), 1);
    EXPECT_EQ(error_filter_above_limit(nullptr, 1), 0);
    error_filter_mark(nullptr, 1);
    error_filter_free(nullptr);
}

} // namespace
