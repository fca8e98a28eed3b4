// The batch of one read: stores that join it are committed once, in the
// order they joined, before the actions that wait for them, which learn
// whether the writes were made; outside a read nothing is held; a wait of
// the session thread in the middle of a request hands on what the read
// holds.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectorserve.h"
#include "readbatch.h"
#include "thread.h"
#include "util.h"

namespace {

std::vector<std::string> *journal = nullptr;

struct Store {
    const char *name;
    int rc; // what its commit returns
};

int commit(void *arg)
{
    auto *s = (Store *)arg;
    journal->push_back(std::string("commit ") + s->name);
    // a write made while committing is made at once, joining nothing
    if (readbatch_current())
        journal->push_back("still current");
    return s->rc;
}

void action(void *a, void *, int committed)
{
    journal->push_back(std::string("after ") + (const char *)a + (committed ? " stored" : " failed"));
}

// an action that waits (an answer written to a full socket), inside the
// commit: nothing is committed again
void waiting_action(void *a, void *b, int committed)
{
    action(a, b, committed);
    xpause(1);
}

class ReadBatchTest : public ::testing::Test {
protected:
    void SetUp() override { journal = &seen; }
    void TearDown() override
    {
        readbatch_close();
        journal = nullptr;
    }
    // joins a store the way the stores do: once a batch
    static void write_to(Store *s)
    {
        readbatch_t *b = readbatch_current();
        ASSERT_NE(b, nullptr);
        if (!readbatch_joined(b, commit, s))
            readbatch_join(b, commit, s);
    }
    std::vector<std::string> seen;
};

TEST_F(ReadBatchTest, CurrentOnlyWhileARequestIsProcessed)
{
    EXPECT_EQ(readbatch_current(), nullptr);
    readbatch_resume(); // not open: nothing
    EXPECT_EQ(readbatch_current(), nullptr);
    readbatch_open();
    EXPECT_EQ(readbatch_current(), nullptr);
    readbatch_resume();
    EXPECT_NE(readbatch_current(), nullptr);
    readbatch_pause();
    EXPECT_EQ(readbatch_current(), nullptr);
    EXPECT_EQ(readbatch_pending(), 0);
    EXPECT_EQ(readbatch_commit(), 0);
    EXPECT_TRUE(seen.empty());
}

// Three requests of one read: two stores joined once each, their commits
// in the order they joined, then every action in the order asked.
TEST_F(ReadBatchTest, StoresCommitOnceBeforeTheActions)
{
    struct Case {
        const char *name;
        int rc_a, rc_b;
        std::vector<std::string> expected;
        int result;
    } cases[] = {
        {"both stored", 0, 0,
         {"commit a", "commit b", "after 1 stored", "after 2 stored", "after 3 stored"}, 0},
        {"one failed", 0, -1,
         {"commit a", "commit b", "after 1 failed", "after 2 failed", "after 3 failed"}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Store a{"a", c.rc_a}, b{"b", c.rc_b};
        readbatch_open();
        readbatch_resume();
        const char *requests[] = {"1", "2", "3"};
        for (const char *r : requests) {
            write_to(&a);
            write_to(&b);
            write_to(&a);
            readbatch_after(readbatch_current(), action, (void *)r, nullptr);
        }
        readbatch_pause();
        EXPECT_TRUE(seen.empty()) << "nothing before the commit";
        EXPECT_EQ(readbatch_pending(), 1);
        EXPECT_EQ(readbatch_commit(), c.result);
        EXPECT_EQ(seen, c.expected);
        // the batch is empty and open for the next read
        EXPECT_EQ(readbatch_pending(), 0);
        seen.clear();
        EXPECT_EQ(readbatch_commit(), 0);
        EXPECT_TRUE(seen.empty());
    }
}

// The reader closing (or cancelled) commits what its read holds.
TEST_F(ReadBatchTest, CloseCommitsWhatIsHeld)
{
    Store a{"a", 0};
    readbatch_open();
    readbatch_resume();
    write_to(&a);
    readbatch_after(readbatch_current(), action, (void *)"1", nullptr);
    EXPECT_EQ(readbatch_close(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"commit a", "after 1 stored"}));
    EXPECT_EQ(readbatch_current(), nullptr);
    readbatch_resume();
    EXPECT_EQ(readbatch_current(), nullptr) << "closed";
}

void dropped(void *arg)
{
    journal->push_back(std::string("drop ") + ((Store *)arg)->name);
}

// Stores that must be written before or after the others (a report
// record learns its next hop's id before its message ends; it goes only
// once its report is stored) are, whatever order they joined in. Once a
// phase failed, the later ones are not committed but dropped: a message
// is not stored when its record's write failed, a record does not go for
// a report that was not stored.
TEST_F(ReadBatchTest, EarlyAndLateStoresCommitAroundTheOthers)
{
    struct Case {
        const char *name;
        int rc_early, rc_plain, rc_late;
        std::vector<std::string> expected;
        int result;
    } cases[] = {
        {"all stored", 0, 0, 0,
         {"commit early", "commit plain", "commit plain 2", "commit late", "after 1 stored"}, 0},
        {"early failed", -1, 0, 0,
         {"commit early", "drop plain", "drop late", "after 1 failed"}, -1},
        {"plain failed", 0, -1, 0,
         {"commit early", "commit plain", "commit plain 2", "drop late", "after 1 failed"}, -1},
        {"late failed", 0, 0, -1,
         {"commit early", "commit plain", "commit plain 2", "commit late", "after 1 failed"}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Store plain{"plain", c.rc_plain}, plain2{"plain 2", 0}, early{"early", c.rc_early},
            late{"late", c.rc_late};
        readbatch_open();
        readbatch_resume();
        readbatch_t *b = readbatch_current();
        readbatch_join_late(b, commit, &late);
        readbatch_on_drop(b, commit, &late, dropped);
        write_to(&plain);
        readbatch_on_drop(b, commit, &plain, dropped);
        readbatch_join_early(b, commit, &early);
        // a store without a drop function is passed over
        write_to(&plain2);
        readbatch_after(b, action, (void *)"1", nullptr);
        EXPECT_EQ(readbatch_joined(b, commit, &late), 1);
        readbatch_pause();
        EXPECT_EQ(readbatch_commit(), c.result);
        EXPECT_EQ(seen, c.expected);
        // the next read commits what it joins, nothing of this one
        seen.clear();
        readbatch_resume();
        write_to(&plain2);
        readbatch_pause();
        EXPECT_EQ(readbatch_commit(), 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"commit plain 2"}));
    }
}

// A session thread's read group: a wait in the middle of a request (the
// batch current) commits what the read holds and hands it on before the
// thread waits, also the request's own writes so far; a wait inside the
// commit (an action that waits) commits nothing again; a commit there that
// fails fails the rest of the read, which the next commit reports without
// committing what the read wrote after it.
TEST_F(ReadBatchTest, AWaitInARequestHandsOnWhatTheReadHolds)
{
    struct Case {
        const char *name;
        int rc; // the store's commit
        std::vector<std::string> expected;
        int result; // the read's last commit
    } cases[] = {
        {"stored", 0, {"commit a", "after 1 stored", "waited", "commit a", "after 2 stored"}, 0},
        {"the commit at the wait failed", -1,
         {"commit a", "after 1 failed", "waited", "after 2 failed"}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Store a{"a", c.rc};
        {
            zorv::ReadGroup group;
            readbatch_resume();
            // request 1, answered; request 2 waits after its write
            write_to(&a);
            readbatch_after(readbatch_current(), waiting_action, (void *)"1", nullptr);
            xpause(1);
            seen.push_back("waited");
            EXPECT_EQ(readbatch_pending(), 0);
            // the store would write again; the read failed all the same
            a.rc = 0;
            write_to(&a);
            readbatch_after(readbatch_current(), action, (void *)"2", nullptr);
            readbatch_pause();
            // between requests a wait is no business of the read's
            xpause(1);
            EXPECT_EQ(readbatch_pending(), 1);
            EXPECT_EQ(readbatch_failed(), c.rc == 0 ? 0 : 1);
            EXPECT_EQ(cc_read_commit(), c.result);
            EXPECT_EQ(readbatch_failed(), 0);
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// The answers a reader thread hands on before its wait reach the writer
// thread while the reader still waits; the writer waits for them as long
// as 20 s, the reader for the writer as long.
TEST_F(ReadBatchTest, AnswersHandedOnBeforeAWaitReachTheWriterMeanwhile)
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> written;
    struct Writer {
        std::mutex *lock;
        std::condition_variable *changed;
        std::vector<int> *written;
    } writer{&lock, &changed, &written};
    auto hand = [](void *a, void *b, int committed) {
        auto *w = (Writer *)a;
        if (!committed)
            return;
        std::lock_guard<std::mutex> g(*w->lock);
        w->written->push_back((int)(intptr_t)b);
        w->changed->notify_all();
    };
    std::atomic<bool> waiting{false}, seen_while_waiting{false};
    std::thread reader([&] {
        zorv::ReadGroup group;
        for (int request = 1; request <= 3; request++) {
            readbatch_resume();
            readbatch_after(readbatch_current(), hand, &writer, (void *)(intptr_t)request);
            if (request == 2) {
                // a throttle's sleep, cut short once the writer had answer 2
                waiting = true;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!seen_while_waiting && std::chrono::steady_clock::now() < until)
                    xpause(10);
                waiting = false;
            }
            readbatch_pause();
        }
        cc_read_commit();
    });
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::seconds(20), [&] { return written.size() >= 2; });
        if (written.size() >= 2 && waiting)
            seen_while_waiting = true;
    }
    EXPECT_TRUE(seen_while_waiting.load()) << "the answers came only after the wait";
    reader.join();
    EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
}

} // namespace
