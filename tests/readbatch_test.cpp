// The batch of one read: stores that join it are committed once, in the
// order they joined, before the actions that wait for them, which learn
// whether the writes were made; outside a read nothing is held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readbatch.h"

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

} // namespace
