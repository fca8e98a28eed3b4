// ctest-labels: tsan
// zorv-real: orphans
// zorv-wrap: connector_doroute2 connector_terminateqe connector_doexpire
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "currentconf.h"
#include "list.h"
#include "memory.h"
#include "neighbours.h"
#include "orphans.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "reception.h"
#include "util.h"
#include "testutil.h"

namespace {

using zorvtest::neighbours;

// Drives the orphan list through its public calls and checks which entries remain and which
// neighbour calls were made. SetUp builds one incoming connector, IN, and an empty list. The tests
// add entries made by entry(), run an overflow, extraction, flush, expiry, reroute or clear, then
// compare ids() with the entries left in list order and args() with the recorded arguments of the
// connector and store calls. The recorded calls and the list are shared state, so tests with
// several cases drain the list between them, and some reset the recorder before the step they
// measure.
struct Fixture : ::testing::Test {
    connector_t *in = nullptr;
    void SetUp() override
    {
        zorvtest::register_lists_and_options();
        neighbours().reset();
        connector_init();
        in = connector_create("IN");
        in->type = CONNECTOR_TYPE_INCOMING;
        connector_add(in);
        orphans_init();
    }
    void TearDown() override
    {
        zorvtest::set_doroute2(nullptr);
        // Teardown undoes SetUp in reverse: the orphans go before the connectors, and the option
        // tables last.
        orphans_cleanup();
        zorvtest::release_connectors();
        qap_options_shutdown();
    }
    // an entry received on connector `from`, valid for vp seconds (0: no
    // validity) since `age` seconds ago
    static QE *entry(const std::string &id, const char *from = "IN", const char *user = nullptr,
                     time_t age = 0, int vp = 0)
    {
        // The start time is moved back by age, so age 100 with vp 10 gives an entry whose validity
        // ended 90 seconds ago.
        time_t start = xgetsecs2(nullptr) - age;
        QE *qe = qe_create_at(start);
        qe_option_addtime(qe, QAP_OPTION_STARTSECS, start);
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
        if (from)
            qe_option_add(qe, QAP_OPTION_CONNECTOR, from);
        if (user)
            qe_option_add(qe, QAP_OPTION_USERNAME, user);
        if (vp)
            qe_option_addint(qe, QAP_OPTION_VP, vp);
        return qe;
    }
    static std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        // The callback returns 0 to keep the walk going. The final 1 makes the walk release the
        // list lock itself, so ids() can be called repeatedly without orphans_unlock.
        orphans_foreach(
            [](QE *qe, void *arg) {
                ((std::vector<std::string> *)arg)->push_back(qe_id_s(qe));
                return 0;
            },
            &out, 1);
        return out;
    }
    static std::vector<std::string> args(const std::string &func)
    {
        std::vector<std::string> out;
        for (const auto &c : neighbours().calls(func))
            out.push_back(c.args);
        return out;
    }
};

using Orphans = Fixture;

TEST_F(Orphans, OverflowEndsTheOldestOnItsConnectorOrTheFallback)
{
    {
        // The setting is scoped to this block, so orphans_refresh has to read it before conf is
        // destroyed. The limit of 2 stays in orphans_maxsize afterwards.
        zorvtest::CurrentConfig conf("ORPHANSSIZE=2\n");
        orphans_refresh(nullptr);
    }
    EXPECT_EQ(orphans_maxsize, 2);
    orphan_add(entry("1"), 1);
    orphan_add(entry("2", "GONE"), 0);
    EXPECT_EQ(args("qe_db_save").size(), 1u) << "only the orphan added with saveit is stored";
    EXPECT_TRUE(args("connector_terminateqe").empty());
    // The list already holds 2 entries, so this add pushes out "1" and the next one pushes out
    // "2". IN exists and is named in the first call; GONE was never registered, so "2" is ended on
    // the fallback "orphans,-1".
    orphan_add(entry("3", nullptr), 0);
    orphan_add(entry("4"), 0);
    // event 10 (expiry), status 9 (ORPHANED)
    EXPECT_EQ(args("connector_terminateqe"),
              (std::vector<std::string>{"\"(IN,-1)\", \"1\", 10, 0, 9, 0",
                                        "\"orphans,-1\", \"2\", 10, 0, 9, 0"}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(orphans_size(), 2);
}

TEST_F(Orphans, ExtractWalkAndFlush)
{
    for (const char *id : {"a", "b", "c"})
        orphan_add(entry(id), 0);
    auto is = [](QE *qe, void *arg) { return qe_id_s(qe) == std::string((const char *)arg) ? 1 : 0; };
    EXPECT_EQ(orphans_extract(is, (void *)"x"), nullptr);
    // A match is unlinked and handed to the caller, who must free it. Without a match the result
    // is null and the list is unchanged.
    QE *b = orphans_extract(is, (void *)"b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(qe_id_s(b), "b");
    qe_free(b);
    // a walk that keeps the lock until orphans_unlock
    int n = 0;
    orphans_foreach([](QE *, void *arg) { return ++*(int *)arg, 0; }, &n, 0);
    orphans_unlock();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));

    // Clears the recorded calls so that the two saves counted below come from the flush alone.
    neighbours().reset();
    orphans_flush(1);
    EXPECT_EQ(args("qe_db_save").size(), 2u);
    EXPECT_EQ(orphans_size(), 0);
    // Flushing an already empty list must be harmless.
    orphans_flush(0);
}

// An orphan that a reader's read writes to the store is listed once the
// read's writes are committed (listed before, a reroute could send it and
// delete its stored copy before the commit wrote it back), and never when
// they failed; one not written is listed at once.
TEST_F(Orphans, OrphanOfAReadIsListedOnceTheReadIsStored)
{
    struct Case {
        const char *name;
        int saveit, commit;
        std::vector<std::string> before, after;
    } cases[] = {
        {"stored", 1, 0, {}, {"r"}},
        {"not stored", 1, -1, {}, {}},
        {"not written", 0, -1, {"r"}, {"r"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The joined callback reads rc through its pointer at commit time, so rc must live until
        // readbatch_commit has returned. Its value becomes the commit's result.
        int rc = c.commit;
        readbatch_open();
        readbatch_resume();
        readbatch_join(readbatch_current(), [](void *arg) { return *(int *)arg; }, &rc);
        // The add happens between resume and pause, while the batch is current on this thread;
        // that is what ties a saved orphan to the batch's commit.
        orphan_add(entry("r"), c.saveit);
        readbatch_pause();
        EXPECT_EQ(ids(), c.before);
        EXPECT_EQ(readbatch_commit(), c.commit);
        EXPECT_EQ(ids(), c.after);
        readbatch_close();
        auto any = [](QE *, void *) { return 1; };
        // Empties the list so that the next case does not see this case's "r".
        while (QE *qe = orphans_extract(any, nullptr))
            qe_free(qe);
    }
}

TEST_F(Orphans, ExpiryRunsAtTheFirstAndEveryEleventhCall)
{
    orphan_add(entry("old", "IN", nullptr, 100, 10), 0);
    orphan_add(entry("fresh", "IN", nullptr, 0, 3600), 0);
    orphan_add(entry("forever"), 0);
    orphans_expire();
    EXPECT_EQ(args("connector_doexpire"), (std::vector<std::string>{"\"old\", \"orphans,-1\""}));
    // Added after the first pass, this expired entry stays listed through calls 2 to 11 and is
    // ended by call 12, which is 11 calls after the first.
    orphan_add(entry("old2", "IN", nullptr, 100, 10), 0);
    for (int call = 2; call <= 11; call++)
        orphans_expire();
    EXPECT_EQ(args("connector_doexpire").size(), 1u) << "calls 2 to 11 make no pass";
    orphans_expire();
    EXPECT_EQ(args("connector_doexpire").size(), 2u) << "the 12th call does";
    EXPECT_EQ(ids(), (std::vector<std::string>{"fresh", "forever"}));
}

TEST_F(Orphans, RerouteKeepsHeldOrphansAndRoutesTheRest)
{
    QE *held = entry("held");
    // A hold time one hour ahead keeps this entry out of the routing calls expected below.
    held->holduntil.tv_sec = xgetsecs2(nullptr) + 3600;
    orphan_add(held, 0);
    orphan_add(entry("routed"), 0);
    orphan_add(entry("nohome", "GONE"), 0);
    orphan_add(entry("again"), 0);
    // "again" still finds no target and comes back
    zorvtest::set_doroute2([](connectorchild_t *, QE *qe, int) {
        if (qe_id_s(qe) == std::string("again"))
            orphan_add(qe, 0);
        else
            qe_free(qe);
        return 0;
    });
    // "again" is put back during this pass but appears only once in the expected calls, so a
    // reroute does not pick up entries that return while it runs.
    orphans_reroute();
    EXPECT_EQ(args("connector_doroute2"),
              (std::vector<std::string>{"\"(IN,-1)\", \"routed\", 256", "\"orphans,-1\", \"nohome\", 256",
                                        "\"(IN,-1)\", \"again\", 256"}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"held", "again"}));
}

TEST_F(Orphans, ClearingTakesOnlyWhatTheSessionMaySee)
{
    // The session is child 1 of IN, which is why the terminate calls below name "(IN,1)" and not
    // "(IN,-1)".
    connectorchild_t *session = connectorchild_create(in, 1);
    session->username = xstrdup("alice");
    struct Case {
        int permission;
        std::vector<std::string> ended, left;
    };
    // With 0x27 the session clears only entries carrying its own username: "a2" goes although its
    // connector is GONE, while "none", which has no username, stays. With 0xbffff all four go.
    const Case cases[] = {
        {0x27, {"a1", "a2"}, {"b1", "none"}},
        {0xbffff, {"a1", "b1", "a2", "none"}, {}},
    };
    for (const Case &c : cases) {
        neighbours().reset();
        orphan_add(entry("a1", "IN", "alice"), 0);
        orphan_add(entry("b1", "IN", "bob"), 0);
        orphan_add(entry("a2", "GONE", "alice"), 0);
        orphan_add(entry("none"), 0);
        neighbours().answer("access_getpermission", c.permission);
        EXPECT_EQ(orphans_clear(session), 0);
        std::vector<std::string> ended;
        for (const auto &a : args("connector_terminateqe")) {
            EXPECT_EQ(a.rfind("\"(IN,1)\", ", 0), 0u) << a;
            EXPECT_NE(a.find(", 10, 0, 9, 0"), std::string::npos) << a;
            // Cuts the id out of the recorded arguments. In "(IN,1)", "a1", 10, 0, 9, 0 with its
            // quotes, the separator is found at 8 and the closing quote at 13, so the id starts at
            // 11 and is 13 - 8 - 3 = 2 characters long.
            ended.push_back(a.substr(a.find(", \"") + 3, a.find("\", 10") - a.find(", \"") - 3));
        }
        EXPECT_EQ(ended, c.ended) << c.permission;
        EXPECT_EQ(ids(), c.left) << c.permission;
        orphans_flush(0);
    }
    connectorchild_destroy(session);
}

// Orphans added by threads a refresh does not park while the list is
// swapped and drained land in the new list: none is lost or freed twice.
TEST_F(Orphans, AddsRacingRerouteAreNeverLost)
{
    zorvtest::set_doroute2([](connectorchild_t *, QE *qe, int) {
        orphan_add(qe, 0); // still no route
        return 0;
    });
    constexpr int kThreads = 3, kEach = 300;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &running] {
            for (int i = 0; i < kEach; i++)
                orphan_add(entry(std::to_string(t) + "." + std::to_string(i)), 0);
            // Counted down only after the thread's last add, so the loop below keeps rerouting for
            // as long as adds can still arrive.
            running--;
        });
    int reroutes = 0;
    // The second condition guarantees at least three reroutes even if the threads finish early.
    while (running > 0 || reroutes < 3) {
        orphans_reroute();
        reroutes++;
    }
    for (auto &t : threads)
        t.join();
    // With all threads joined, this last reroute runs without competing adds, and the total must
    // be 3 * 300 = 900.
    orphans_reroute();
    EXPECT_EQ(orphans_size(), kThreads * kEach);
    // An entry dropped for overflow would show up here as a terminate call.
    EXPECT_TRUE(args("connector_terminateqe").empty());
}

} // namespace
