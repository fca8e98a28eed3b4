// ctest-labels: tsan
// zorv-wrap: fdatasync
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "confdir.h"
#include "ldb.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "queuetypedefs.h"
#include "seqno.h"
#include "tcdriver.h"
#include "testutil.h"
#include "vbuf.h"
#include "zorvd.h"

namespace {

std::atomic<int> fail_flush{0};
// Set by a test: every fail_every-th flush fails, and each flush takes at
// least slow_flush_us, as a disk's would.
std::atomic<int> fail_every{0};
std::atomic<int> slow_flush_us{0};
std::atomic<long> flushes{0};
// The bound the sequence file held after the last flush that succeeded.
std::atomic<int64_t> durable_bound{0};

int64_t bound_in(int fd)
{
    char buf[32] = "";
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::strtoll(buf, nullptr, 10) : 0;
}

} // namespace

// Counts the flushes of the sequence file, makes them fail or slow while
// a test asks for it, and notes the bound that each successful one made
// durable.
extern "C" int __real_fdatasync(int fd);
extern "C" int __wrap_fdatasync(int fd)
{
    long n = flushes.fetch_add(1) + 1;
    if (slow_flush_us.load())
        usleep((useconds_t)slow_flush_us.load());
    if (fail_flush.load() || (fail_every.load() && n % fail_every.load() == 0)) {
        errno = EIO;
        return -1;
    }
    int rc = __real_fdatasync(fd);
    if (rc == 0)
        durable_bound = bound_in(fd);
    return rc;
}

namespace {

const int64_t NODE = 1000000000000000LL;

class SeqnoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::set_spooldir(spool_.path());
        seqno_start = -1;
        fail_flush = 0;
        fail_every = 0;
        slow_flush_us = 0;
    }
    void TearDown() override
    {
        qe_seqno_shutdown();
        seqno_start = -1;
        fail_flush = 0;
        fail_every = 0;
        slow_flush_us = 0;
        zorvtest::set_spooldir("");
    }
    // A daemon start with this general configuration; the schema check
    // ran with schema (-1: no system database).
    void start(const std::string &cfg, backend_t backend = BACKEND_LEVELDB, int schema = -1)
    {
        qe_seqno_shutdown();
        dynconf3_t *dc3 = conf_.load(cfg);
        ASSERT_NE(dc3, nullptr);
        ASSERT_EQ(qe_seqno_init(dc3, backend), 0);
        qe_seqno_schema_checked(schema);
    }
    int64_t next(std::string *text = nullptr)
    {
        int64_t id = -7;
        char s[QEID_SIZE] = "";
        EXPECT_EQ(xgetseqno(&id, s), 0);
        if (text)
            *text = s;
        else
            EXPECT_EQ(std::string(s), std::to_string(id));
        return id;
    }
    std::string seqfile() const { return zorvtest::read_file(spool_.file("seqno2")); }

    zorvtest::TempDir spool_;
    zorvtest::ConfigDir conf_;
};

// What each start gives: the ids before and after a restart with a
// changed configuration.
TEST_F(SeqnoTest, IdsAcrossRestarts)
{
    struct Case {
        const char *name;
        std::string first_cfg;
        int first_ids;
        std::string second_cfg;
        int64_t seqno_arg; // --seqno for the second start, -1 none
        int64_t want_first, want_after_restart;
    } cases[] = {
        {"fresh spool", "", 1, "", -1, 1, 3},
        {"node 5 then 7", "NODEID=5\n", 1, "NODEID=7\n", -1, 5 * NODE + 1, 7 * NODE + 3},
        {"restart number", "", 3, "", 100, 1, 100},
        {"window 1000", "IDWINDOW=1000\n", 10, "IDWINDOW=1000\n", -1, 1, 1002},
        {"node above 8999", "NODEID=9000\n", 1, "NODEID=9000\n", -1, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        start(c.first_cfg);
        int64_t first = next();
        EXPECT_EQ(first, c.want_first);
        for (int i = 1; i < c.first_ids; i++)
            EXPECT_EQ(next(), first + i);
        seqno_start = c.seqno_arg;
        start(c.second_cfg);
        seqno_start = -1;
        EXPECT_EQ(next(), c.want_after_restart);
        qe_seqno_shutdown();
    }
}

TEST_F(SeqnoTest, WindowBoundIsOnDiskBeforeTheId)
{
    start("IDWINDOW=1000\n");
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(seqfile(), "1001\n");
    for (int i = 0; i < 999; i++)
        next();
    EXPECT_EQ(seqfile(), "1001\n");
    EXPECT_EQ(next(), 1001);
    EXPECT_EQ(seqfile(), "2001\n");
}

TEST_F(SeqnoTest, NodeAboveRangeIsLoggedAndIgnored)
{
    zorvtest::LogCapture cap(XLOG_DEBUG2);
    cap.begin();
    start("NODEID=9000\n");
    std::string log = cap.end();
    EXPECT_NE(log.find("get_nodeid: NODEID can not be higher than 8999 => value 9000 ignored\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(next(), 1);
}

// The counter restarts at 1 after 10^15 - 1 and writes its window at once;
// a shorter number written over a longer one still reads back right.
TEST_F(SeqnoTest, CounterWrapsToOne)
{
    ASSERT_TRUE(zorvtest::write_file(spool_.file("seqno2"), "999999999999998\n"));
    start("IDWINDOW=50\n");
    EXPECT_EQ(next(), 999999999999999LL);
    EXPECT_EQ(seqfile(), "1000000000000049\n");
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(seqfile().substr(0, 3), "51\n");
    start("IDWINDOW=50\n");
    EXPECT_EQ(next(), 52);
}

TEST_F(SeqnoTest, UuidTextsNeedSchema46)
{
    struct Case {
        int schema;
        bool uuid;
    } cases[] = {{45, false}, {46, true}, {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schema);
        zorvtest::LogCapture cap(XLOG_DEBUG);
        cap.begin();
        start("UUID=1\n", BACKEND_LEVELDB, c.schema);
        std::string log = cap.end();
        std::string text;
        int64_t id = next(&text);
        if (c.uuid) {
            ASSERT_EQ(text.size(), 36u);
            EXPECT_EQ(text[8], '-');
            EXPECT_EQ(text[23], '-');
            std::string again;
            next(&again);
            EXPECT_NE(text, again);
        } else {
            EXPECT_EQ(text, std::to_string(id));
            EXPECT_NE(log.find("requires database schema 46 or later, but the database has "
                               "schema " +
                               std::to_string(c.schema) + ". Please upgrade"),
                      std::string::npos)
                << log;
        }
    }
}

// An id is issued only after its window's bound is flushed: a failed flush
// refuses the id, and nothing issued before or after repeats on restart.
TEST_F(SeqnoTest, FailedFlushIssuesNoId)
{
    start("");
    EXPECT_EQ(next(), 1);
    fail_flush = 1;
    int64_t id = -7;
    char text[QEID_SIZE] = "untouched";
    EXPECT_EQ(xgetseqno(&id, text), -1);
    EXPECT_EQ(getseqno2(), -1);
    EXPECT_EQ(id, -7);
    EXPECT_STREQ(text, "untouched");
    fail_flush = 0;
    int64_t after = next();
    EXPECT_GT(after, 1);
    start("");
    EXPECT_GT(next(), after);
}

// One-time reading of the older stores when the sequence file holds no
// number; the text files are deleted, the Tokyo Cabinet file empties.
TEST_F(SeqnoTest, OlderStoresAreReadOnce)
{
    enum Kind { SPOOLTEXT, BASETEXT, LEVELDB, TCFILE, TCFILE32 };
    struct Case {
        const char *name;
        Kind kind;
        int64_t stored;
        int64_t want;
    } cases[] = {
        {"text file in spool", SPOOLTEXT, 41, 42},
        {"text file in base", BASETEXT, 51, 52},
        {"LevelDB store", LEVELDB, 77, 78},
        {"hash file, 8 bytes", TCFILE, 5000000000LL, 5000000001LL},
        {"hash file, 4 bytes", TCFILE32, 61, 62},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        std::string textfile;
        switch (c.kind) {
        case SPOOLTEXT:
            textfile = spool.file("seqno");
            break;
        case BASETEXT:
            textfile = conf_.file("seqno");
            break;
        case LEVELDB: {
            ldb_t *l = ldb_open2("seqno", nullptr, 1);
            ASSERT_NE(l, nullptr);
            vbuf_t v;
            vbuf_init0(&v);
            std::string s = std::to_string(c.stored);
            vbuf_append2(&v, s.data(), (int)s.size());
            EXPECT_EQ(ldb_update_record2(l, "seqno", 5, &v), 0);
            vbuf_freeptr(&v);
            ldb_close(l);
            break;
        }
        case TCFILE:
        case TCFILE32: {
            TCHDB *h = nullptr;
            ASSERT_EQ(tc_init2("seqno", &h, 0, 0), 0);
            int64_t v64 = c.stored;
            int32_t v32 = (int32_t)c.stored;
            if (c.kind == TCFILE)
                tchdbput(h, "seqno", 5, &v64, 8);
            else
                tchdbput(h, "seqno", 5, &v32, 4);
            tc_close(h);
            break;
        }
        }
        if (!textfile.empty()) {
            ASSERT_TRUE(zorvtest::write_file(textfile, std::to_string(c.stored) + "\nrest\n"));
        }
        start("");
        EXPECT_EQ(next(), c.want);
        if (!textfile.empty()) {
            EXPECT_NE(access(textfile.c_str(), F_OK), 0);
        }
        if (c.kind == TCFILE || c.kind == TCFILE32) {
            // from now on the sequence file counts
            start("");
            EXPECT_EQ(next(), c.want + 2);
        }
        qe_seqno_shutdown();
        unlink(conf_.file("seqno").c_str());
    }
}

TEST_F(SeqnoTest, NodeArithmetic)
{
    EXPECT_EQ(seqno_nodemask(7), 7 * NODE);
    EXPECT_EQ(seqno_nodeno(7 * NODE + 12), 7);
    EXPECT_EQ(seqno_nodeno(12), 0);
}

// Ids from sixteen threads at once are all distinct and each lies below
// the bound on disk when it is returned, with a window of one and of ten,
// and when flushes fail now and then (those calls fail, and no id is
// returned without a flush behind it). With a window of one the threads
// share flushes; a restart continues above every id.
TEST_F(SeqnoTest, UniqueAcrossThreads)
{
    struct Case {
        const char *cfg;
        int fail_every;
    } cases[] = {{"IDWINDOW=1\n", 0}, {"IDWINDOW=10\n", 0}, {"IDWINDOW=1\n", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cfg) + " failing every " + std::to_string(c.fail_every));
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        start(c.cfg);
        slow_flush_us = 300;
        fail_every = c.fail_every;
        flushes = 0;
        durable_bound = 0;
        const int threads = 16, each = 200;
        std::vector<std::vector<int64_t>> got(threads);
        std::atomic<int> refused{0}, uncovered{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < each; i++) {
                    int64_t id = 0;
                    char s[QEID_SIZE];
                    if (xgetseqno(&id, s) != 0) {
                        refused++;
                        continue;
                    }
                    if (id >= durable_bound.load())
                        uncovered++;
                    got[t].push_back(id);
                }
            });
        for (auto &t : ts)
            t.join();
        fail_every = 0;
        slow_flush_us = 0;
        std::set<int64_t> all;
        size_t issued = 0;
        for (auto &v : got) {
            all.insert(v.begin(), v.end());
            issued += v.size();
            for (size_t i = 1; i < v.size(); i++)
                EXPECT_LT(v[i - 1], v[i]);
        }
        EXPECT_EQ(uncovered.load(), 0);
        EXPECT_EQ(all.size(), issued);
        EXPECT_EQ(issued + (size_t)refused.load(), (size_t)threads * each);
        ASSERT_FALSE(all.empty());
        EXPECT_GT(std::stoll(zorvtest::read_file(spool.file("seqno2"))), *all.rbegin());
        if (c.fail_every) {
            EXPECT_GT(refused.load(), 0);
        } else {
            EXPECT_EQ(refused.load(), 0);
            EXPECT_EQ(*all.begin(), 1);
            EXPECT_EQ(*all.rbegin(), threads * each);
        }
        if (std::string(c.cfg) == "IDWINDOW=1\n" && !c.fail_every) {
            EXPECT_LE(flushes.load(), (long)issued / 2) << "ids of waiting callers share a flush";
        }
        start(c.cfg);
        EXPECT_GT(next(), *all.rbegin());
        qe_seqno_shutdown();
    }
}

} // namespace
