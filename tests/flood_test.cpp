// ctest-labels: tsan
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "flood.h"
#include "list.h"
#include "ll.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

const time_t T0 = 1700000000; // a program-clock time

class FloodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        neighbours().reset();
        connector_init();
        c_ = connector_create("IN");
        c_->type = CONNECTOR_TYPE_INCOMING;
        connector_add(c_);
        cc_ = connector_createchild(c_);
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
    }
    // Publishes a block with the filter of that FLOOD value; the filter.
    flood_t *with_filter(const char *value)
    {
        flood_t *f = value ? flood_from_string(value) : nullptr;
        connector_conf_begin(c_)->flood_filter = f;
        connector_conf_publish(c_);
        connector_pins_drop(); // a new request reads the new block
        return f;
    }
    int send(const char *dest, time_t now)
    {
        QE *qe = qe_create();
        if (dest)
            qe_option_add(qe, QAP_OPTION_DESTADDR, dest);
        int rc = flood_isok(cc_, qe, now);
        qe_free(qe);
        return rc;
    }
    std::string ptr(const void *p)
    {
        char b[32];
        snprintf(b, sizeof b, "%p", p);
        return b;
    }
    static void counts(flood_t *f, long *inmap, int *fw, int *bw)
    {
        flood_get_count(f, inmap, fw, bw);
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(FloodTest, ParsesIntervalAndMaximum)
{
    struct {
        const char *text;
        bool made;
        int interval, count;
    } cases[] = {
        {"60:3", true, 60, 4},    {"1m:10", true, 60, 11}, {"2h:1", true, 7200, 2},
        {"30s : 5", true, 30, 6}, {"1d:100", true, 86400, 101},
        {"60", false, 0, 0},      // one value: the section fails
        {"", false, 0, 0},        {nullptr, false, 0, 0},  {"x:3", false, 0, 0},
        {"60:3x", false, 0, 0},   {"60:-3", false, 0, 0},
        // values that would wrap the ring size or the interval
        {"60:2147483647", false, 0, 0}, {"99999999999:3", false, 0, 0},
        {"999999w:3", false, 0, 0},
    };
    for (const auto &k : cases) {
        flood_t *f = flood_from_string(k.text);
        EXPECT_EQ(f != nullptr, k.made) << (k.text ? k.text : "NULL");
        if (f) {
            EXPECT_EQ(f->interval, k.interval) << k.text;
            EXPECT_EQ(f->count, k.count) << k.text;
        }
        flood_free(f);
    }
}

// FLOOD 60:3: three messages to one address within 60 seconds pass, the
// fourth is refused, notified, closes the session and locks the user.
TEST_F(FloodTest, FourthMessageWithinTheIntervalIsRefused)
{
    with_filter("60:3");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(send("4670000001", T0 + i), 0) << i;
    EXPECT_EQ(neighbours().count("notify_flood"), 0);
    EXPECT_EQ(cc_getflags(cc_) & CC_F_CLOSE_AFTER_REPLIES, 0);

    EXPECT_EQ(send("4670000001", T0 + 10), FLOOD_REFUSED);
    auto notes = neighbours().calls("notify_flood");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].args, ptr(cc_) + ", \"4670000001\"");
    auto locks = neighbours().calls("access_lock_user");
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].args, ptr(cc_) + ", 30");
    EXPECT_NE(cc_getflags(cc_) & CC_F_CLOSE_AFTER_REPLIES, 0);

    // other destinations are counted on their own
    EXPECT_EQ(send("4670000002", T0 + 10), 0);
    // a minute after the second and the third message, two more pass; the
    // refused fourth still counts against the next one
    EXPECT_EQ(send("4670000001", T0 + 61), 0);
    EXPECT_EQ(send("4670000001", T0 + 62), 0);
    EXPECT_EQ(send("4670000001", T0 + 63), FLOOD_REFUSED);
}

TEST_F(FloodTest, OneMinuteWindowOfTen)
{
    with_filter("1m:10");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(send("A", T0 + i), 0) << i;
    EXPECT_EQ(send("A", T0 + 30), FLOOD_REFUSED);
    EXPECT_EQ(send("A", T0 + 59), FLOOD_REFUSED); // the second message is 58 s old
    EXPECT_EQ(send("A", T0 + 62), 0);             // the third is 60 s old
}

TEST_F(FloodTest, MessagesWithoutDestination)
{
    // no filter: everything passes
    EXPECT_EQ(send(nullptr, T0), 0);
    with_filter(nullptr);
    EXPECT_EQ(send(nullptr, T0), 0);
    flood_t *f = with_filter("60:3");
    EXPECT_EQ(send(nullptr, T0), FLOOD_REFUSED);
    EXPECT_EQ(send("", T0), FLOOD_REFUSED);
    long n;
    int fw, bw;
    counts(f, &n, &fw, &bw);
    EXPECT_EQ(n, 0);
    // not a flood: nobody is notified or locked
    EXPECT_EQ(neighbours().count("notify_flood"), 0);
    EXPECT_EQ(neighbours().count("access_lock_user"), 0);
}

// Entries quiet for more than the interval plus one second are dropped at
// the next check of a later second; trimming runs once per second.
TEST_F(FloodTest, QuietEntriesAreTrimmed)
{
    flood_t *f = with_filter("10:3");
    send("A", T0);
    send("B", T0 + 5);
    send("C", T0 + 11); // A is 11 s quiet: kept
    EXPECT_NE(flood_entry_for(f, "A"), nullptr);
    neighbours().reset();
    send("C", T0 + 12); // A is 12 s quiet: gone; B and C stay
    EXPECT_EQ(flood_entry_for(f, "A"), nullptr);
    EXPECT_NE(flood_entry_for(f, "B"), nullptr);
    EXPECT_NE(flood_entry_for(f, "C"), nullptr);
    auto prof = neighbours().calls("profiling_complete");
    ASSERT_EQ(prof.size(), 1u);
    EXPECT_NE(prof[0].args.find("\"trimming flood filter, removed 1 of 3 entries\""),
              std::string::npos)
        << prof[0].args;
    send("D", T0 + 12); // same second: no second trim
    EXPECT_EQ(neighbours().count("profiling_complete"), 1);

    flood_trim(f, T0 + 30); // everything is quiet now
    long n;
    int fw, bw;
    counts(f, &n, &fw, &bw);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fw, 0);
    EXPECT_EQ(bw, 0);
}

// The map and the recency list agree after many random destinations, with
// trims along the way, and hold exactly the destinations not yet quiet.
TEST_F(FloodTest, CountsAgreeAfterManyRandomDestinations)
{
    flood_t *f = with_filter("5:3");
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> pick(0, 30000);
    std::map<std::string, time_t> last;
    time_t now = T0;
    for (int i = 0; i < 100000; i++) {
        if (i % 1000 == 0)
            now++;
        std::string d = "46" + std::to_string(pick(rng));
        send(d.c_str(), now);
        last[d] = now;
    }
    long expected = 0;
    for (const auto &e : last)
        expected += now - e.second <= 5 + 1;
    long n;
    int fw, bw;
    counts(f, &n, &fw, &bw);
    EXPECT_EQ(n, expected);
    EXPECT_EQ(fw, expected);
    EXPECT_EQ(bw, expected);
}

// Eight threads on one filter, as the instances of a connector are.
TEST_F(FloodTest, ThreadsShareTheFilter)
{
    flood_t *f = with_filter("1h:1000");
    const int nthreads = 8, per = 12500;
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> seen(nthreads);
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::uniform_int_distribution<int> pick(0, 20000);
            for (int i = 0; i < per; i++) {
                std::string d = std::to_string(pick(rng));
                EXPECT_EQ(send(d.c_str(), T0 + i / 100), 0);
                seen[t].insert(d);
            }
            connector_pins_drop();
        });
    for (auto &th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto &s : seen)
        all.insert(s.begin(), s.end());
    long n;
    int fw, bw;
    counts(f, &n, &fw, &bw);
    EXPECT_EQ(n, (long)all.size());
    EXPECT_EQ(fw, (int)all.size());
    EXPECT_EQ(bw, (int)all.size());
}

} // namespace
