// ctest-labels: tsan
// Service-centre time stamps with a given clock: stamps per destination
// never repeat, the trim forgets destinations whose last stamp is 2 s old.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "list.h"
#include "scts-tc.h"
#include "vbuf.h"

namespace {

class SctsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        ASSERT_EQ(scts_tc_init(), 0);
        ASSERT_EQ(scts_tc_init(), 0); // a second init keeps the store
    }
    void TearDown() override { scts_tc_shutdown(); }
    static time_t stamp(const std::string &dest, time_t now)
    {
        vbuf_t *v = vbuf_createbuf(dest.c_str());
        time_t t = scts_tc_for(v, now);
        vbuf_destroy(v);
        return t;
    }
    const time_t now_ = 1000000;
};

TEST_F(SctsTest, StampsPerDestination)
{
    struct Step {
        const char *dest;
        time_t at;       // offset of the clock
        int trim_at;     // trim first at this offset (-1: none)
        time_t expected; // offset of the stamp
        int size;        // destinations remembered afterwards
    } steps[] = {
        {"A", 0, -1, 0, 1},  {"A", 0, -1, 1, 1}, {"A", 0, -1, 2, 1}, // same second
        {"B", 0, -1, 0, 2},                                          // other destination
        {"A", 4, -1, 4, 2},                                          // clock passed it
        {"B", 1, 1, 1, 2},    // B's stamp 0 is 1 s old at 1: kept, and higher than 0
        {"C", 3, 3, 3, 2},    // at 3, B (1) is 2 s old: forgotten; A (4) stays
        {"B", 3, -1, 3, 3},   // B starts again at the current time
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.dest) + " at " + std::to_string(s.at));
        if (s.trim_at >= 0)
            scts_tc_trim2(now_ + s.trim_at);
        EXPECT_EQ(stamp(s.dest, now_ + s.at), now_ + s.expected);
        EXPECT_EQ(scts_tc_size(), s.size);
    }
}

// A destination pushed ahead stays through every trim until the clock
// passes its stamp by 2 s.
TEST_F(SctsTest, PushedAheadStaysUntilPassed)
{
    for (int i = 0; i <= 5; i++)
        stamp("A", now_);
    for (int t = 0; t <= 6; t++) {
        scts_tc_trim2(now_ + t);
        EXPECT_EQ(scts_tc_size(), 1) << t;
    }
    scts_tc_trim2(now_ + 7);
    EXPECT_EQ(scts_tc_size(), 0);
    EXPECT_EQ(stamp("A", now_ + 7), now_ + 7);
}

// Threads asking for one destination while the trim runs never get the
// same stamp twice.
TEST_F(SctsTest, ConcurrentStampsAreUnique)
{
    std::vector<std::vector<time_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++)
                got[t].push_back(stamp("D", now_));
        });
    std::thread trimmer([&] {
        for (int i = 0; i < 200; i++)
            scts_tc_trim2(now_);
    });
    for (auto &th : threads)
        th.join();
    trimmer.join();
    std::set<time_t> all;
    for (auto &g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 800u);
}

} // namespace
