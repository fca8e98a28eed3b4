// zorv-real: profiling
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log.h"
#include "logcapture.h"
#include "profiling.h"

namespace {

using zorvtest::LogCapture;

// A record started elapsed_ms ago on the monotonic clock, so that no test
// waits for the time to pass.
profiling_t started_ago(long elapsed_ms)
{
    profiling_t r;
    profiling_init(&r);
    profiling_start(&r);
    long ns = elapsed_ms * 1000000L;
    r.start.tv_sec -= ns / 1000000000L;
    r.start.tv_nsec -= ns % 1000000000L;
    if (r.start.tv_nsec < 0) {
        r.start.tv_sec--;
        r.start.tv_nsec += 1000000000L;
    }
    return r;
}

struct Case {
    const char *name;
    float threshold;
    long elapsed_ms; // -1: the record was never started
    const char *text;
    bool logged;
};

// An operation is logged when it took at least the threshold, with its
// time in seconds and six digits of microseconds; a negative threshold
// turns profiling off, a record never started logs nothing.
TEST(Profiling, ThresholdDecidesWhatIsLogged)
{
    const Case cases[] = {
        {"above the threshold", 0.5f, 600, "refreshing the configuration", true},
        {"below the threshold", 0.5f, 400, "refreshing the configuration", false},
        {"threshold 0 logs everything", 0.0f, 0, "op", true},
        {"off", -1.0f, 600, "op", false},
        {"never started", 0.0f, -1, "op", false},
        {"no text", 0.5f, 2600, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap(XLOG_INFO); // profiling lines pass whatever the level
        profiling_configure(c.threshold);
        EXPECT_EQ(profiling_enabled, c.threshold >= 0 ? 1 : 0);
        profiling_t r{};
        if (c.elapsed_ms >= 0)
            r = started_ago(c.elapsed_ms);
        cap.begin();
        profiling_complete(&r, c.text);
        std::string out = cap.end();
        profiling_release(&r);
        if (!c.logged) {
            EXPECT_EQ(out, "");
            continue;
        }
        long secs = -1, usecs = -1;
        char rest[128] = "";
        int n = sscanf(out.c_str(), "spent %ld.%6lds on: %127[^\n]", &secs, &usecs, rest);
        ASSERT_GE(n, 2) << out;
        EXPECT_EQ(out.find('.') + 7, out.find("s on: ")) << "six digits of microseconds: " << out;
        double spent = (double)secs + (double)usecs / 1e6;
        EXPECT_GE(spent, c.elapsed_ms / 1000.0) << out;
        EXPECT_LT(spent, c.elapsed_ms / 1000.0 + 30) << out;
        EXPECT_EQ(std::string(rest), c.text ? c.text : "") << out;
    }
    profiling_configure(-1);
}

} // namespace
