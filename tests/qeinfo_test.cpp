// The route-log info record and its store on real files: the B+tree file
// in id order, the LevelDB chain in arrival order with an old B+tree file
// beside it, trims, and a writer killed at a random point.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "ldb.h"
#include "list.h"
#include "ll.h"
#include "neighbours.h"
#include "qap.h"
#include "qeinfo-cache.h"
#include "qeinfo-db.h"
#include "qeinfo.h"
#include "readbatch.h"
#include "queue.h"
#include "testutil.h"
#include "vbuf.h"

// LevelDB reads its memory table without a lock while a write fills it,
// through atomics of its own that the sanitizer cannot see in the
// uninstrumented library: the accesses its interceptors see from there are
// not ours to judge.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libleveldb.so\n";
}

namespace {

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

class QeinfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override { zorvtest::set_spooldir(spool_.path()); }
    void TearDown() override
    {
        qeinfo_save_fault = nullptr;
        qeinfo_db_shutdown();
        qeinfo_db_setbackend(BACKEND_TC);
        zorvtest::set_spooldir("");
    }
    void open(backend_t b)
    {
        qeinfo_db_shutdown();
        qeinfo_db_setbackend(b);
        ASSERT_EQ(qeinfo_db_init(), 0);
    }
    static void update(const std::string &id, int status, time_t start = 1000,
                       const char *user = "u")
    {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_ID, id.c_str());
        qe_option_addtime(qe, QAP_OPTION_STARTSECS, start);
        if (user)
            qe_option_add(qe, QAP_OPTION_USERNAME, user);
        qeinfo_db_update(qe, status);
        qe_free2(qe, 0);
    }
    // "status/start/user" of the record, "none" when absent
    static std::string find(const std::string &id)
    {
        qeinfo_t r;
        qeinfo_init(&r);
        std::string out = "none";
        if (qeinfo_db_find(id.c_str(), &r))
            out = std::to_string(r.status) + "/" + std::to_string((long)r.startsecs) + "/" +
                  std::string(r.username.ptr ? r.username.ptr : "", r.username.len);
        qeinfo_destroy(&r);
        return out;
    }
    // Runs work in a child process with the route log open on LevelDB and
    // kills it with SIGKILL up to max_us after the last of its signals:
    // the open is the first, and work writes one byte to fd for each more.
    // False when the child could not give them.
    static bool killed_at_random(std::mt19937 &rng, int signals, unsigned max_us,
                                 const std::function<void(int fd)> &work)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(fds[0]);
            qeinfo_db_setbackend(BACKEND_LEVELDB);
            if (qeinfo_db_init() != 0 || write(fds[1], "r", 1) != 1)
                _exit(2);
            work(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        bool given = true;
        char c;
        for (int i = 0; i < signals && given; i++)
            given = read(fds[0], &c, 1) == 1;
        if (given)
            usleep(rng() % max_us);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[0]);
        return given;
    }
    zorvtest::TempDir spool_;
};

TEST_F(QeinfoTest, RecordOrderAndUpdate)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"9", "10", -1}, {"10", "9", 1}, {"10", "11", -1}, {"12", "12", 0},
                 {"abc", "abd", -1}, {"", "1", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        int r = qeinfo_compare(c.a, (int)strlen(c.a), c.b, (int)strlen(c.b));
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    qeinfo_t q;
    qeinfo_init(&q);
    QE *qe = qe_create();
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, 77);
    qe_option_add(qe, QAP_OPTION_USERNAME, "plain");
    qe_option_add(qe, QAP_OPTION_XUSERNAME, "x");
    qeinfo_update(&q, 3, qe);
    EXPECT_EQ(q.status, 3);
    EXPECT_EQ(q.startsecs, 77);
    EXPECT_EQ(std::string(q.username.ptr, q.username.len), "x");
    qe_option_replacetime(qe, QAP_OPTION_STARTSECS, 88);
    qe_option_delete(qe, QAP_OPTION_XUSERNAME);
    qeinfo_update(&q, 4, qe);
    EXPECT_EQ(q.startsecs, 77); // set once
    EXPECT_EQ(std::string(q.username.ptr, q.username.len), "plain");
    qeinfo_update(&q, 5, nullptr);
    EXPECT_EQ(q.status, 5);
    qeinfo_destroy(&q);
    qe_free2(qe, 0);
}

// Both back ends: updates make and change records, a status change alone
// touches only records that exist.
TEST_F(QeinfoTest, UpdatesAndStatusChanges)
{
    for (backend_t b : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE((int)b);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(b);
        update("1", 8, 500, "anna");
        EXPECT_EQ(find("1"), "8/500/anna");
        update("1", 1, 999, nullptr);
        EXPECT_EQ(find("1"), "1/500/anna");
        qeinfo_db_set_status("1", 3);
        EXPECT_EQ(find("1"), "3/500/anna");
        qeinfo_db_set_status("2", 3);
        EXPECT_EQ(find("2"), "none");
        // a record longer than the room its read has on the stack, under a
        // long id
        const std::string longid(30, '7'), user(600, 'u');
        update(longid, 8, 500, user.c_str());
        qeinfo_db_set_status(longid.c_str(), 3);
        EXPECT_EQ(find(longid), "3/500/" + user);
        qeinfo_db_shutdown();
        open(b);
        EXPECT_EQ(find("1"), "3/500/anna");
        EXPECT_EQ(find(longid), "3/500/" + user);
        qeinfo_db_shutdown();
    }
}

// The B+tree file trims its lowest ids: of 9, 10, 11 and 12 with room for
// three, 9 goes (the shorter key first); a second trim in the same second
// does nothing, nor does one in a second whose first look found the file
// within its bound (every route-log entry asks: the rest of the second
// costs them no wait for the file's lock).
TEST_F(QeinfoTest, HashTreeTrimsLowestIds)
{
    open(BACKEND_TC);
    for (const char *id : {"10", "12", "9", "11"})
        update(id, 1);
    qeinfo_db_trim(3, 100);
    EXPECT_EQ(find("9"), "none");
    EXPECT_NE(find("10"), "none");
    EXPECT_EQ(qeinfo_tc_count(), 3);
    update("13", 1);
    qeinfo_db_trim(3, 100);
    EXPECT_EQ(qeinfo_tc_count(), 4);
    qeinfo_db_trim(3, 101);
    EXPECT_EQ(qeinfo_tc_count(), 3);
    EXPECT_EQ(find("10"), "none");
    qeinfo_db_trim(3, 102); // within its bound
    update("14", 1);
    qeinfo_db_trim(3, 102);
    EXPECT_EQ(qeinfo_tc_count(), 4);
    qeinfo_db_trim(3, 103);
    EXPECT_EQ(qeinfo_tc_count(), 3);
}

// The B+tree file reads no record for an id above its greatest key (a new
// message's): after a restart too, the records it holds are changed, ids
// above them made, and a status for one of those changes nothing.
TEST_F(QeinfoTest, HashTreeNewIdsAboveItsKeys)
{
    open(BACKEND_TC);
    for (const char *id : {"5", "70", "abc"})
        update(id, 1, 100, "anna");
    open(BACKEND_TC);
    for (const char *id : {"5", "70", "abc"}) {
        qeinfo_db_set_status(id, 3);
        EXPECT_EQ(find(id), "3/100/anna") << id;
    }
    qeinfo_db_set_status("abcd", 3);
    EXPECT_EQ(find("abcd"), "none");
    update("abcd", 2, 200, "bert");
    update("6", 2, 200, "bert");
    EXPECT_EQ(find("abcd"), "2/200/bert");
    EXPECT_EQ(find("6"), "2/200/bert");
    EXPECT_EQ(qeinfo_tc_count(), 5);
}

// LevelDB trims in arrival order, counts across a restart, and starts the
// chain afresh after a trim that removed it all.
TEST_F(QeinfoTest, LevelDbTrimsOldestArrivals)
{
    open(BACKEND_LEVELDB);
    for (const char *id : {"50", "7", "300", "12", "9"})
        update(id, 1);
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 5);
    qeinfo_db_trim(5, 100);
    EXPECT_EQ(qeinfo_leveldb_count(), 5);
    update("1", 1);
    update("2", 1);
    qeinfo_db_trim(5, 100); // this second is done
    EXPECT_EQ(qeinfo_leveldb_count(), 7);
    qeinfo_db_trim(5, 101);
    EXPECT_EQ(qeinfo_leveldb_count(), 5);
    EXPECT_EQ(find("50"), "none");
    EXPECT_EQ(find("7"), "none");
    EXPECT_NE(find("300"), "none");
    qeinfo_db_trim(0, 102);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    for (const char *id : {"300", "12", "9", "1", "2"})
        EXPECT_EQ(find(id), "none") << id;
    update("20", 1);
    update("21", 1);
    qeinfo_db_trim(1, 103);
    EXPECT_EQ(find("20"), "none");
    EXPECT_NE(find("21"), "none");
}

// The records of one read are written when the read commits, chained in
// their order with one "last", and trimmed once after them by the trimmer
// thread, the commit (and so the read's answers) not waiting for the walk:
// a restart finds each counted once, and trims take the oldest first. A
// delivery's record built from an entry that carries its start and user is
// the record a read-back would give; one without them keeps the stored
// values.
TEST_F(QeinfoTest, LevelDbRecordsOfOneReadWrittenTogether)
{
    open(BACKEND_LEVELDB);
    update("10", 1, 900, "alice");
    update("11", 1, 901, "bob");
    readbatch_open();
    readbatch_resume();
    for (const char *id : {"20", "22", "21"})
        update(id, 1);
    struct Delivery {
        const char *id;
        time_t start;
        const char *user;
        const char *expected;
    } deliveries[] = {
        {"10", 900, "alice", "2/900/alice"}, // from the entry in hand
        {"11", 0, nullptr, "2/901/bob"},     // read back
        {"20", 1000, "u", "2/1000/u"},       // written earlier in the read
    };
    for (const Delivery &d : deliveries)
        update(d.id, 2, d.start, d.user);
    qeinfo_db_trim(4, 500);
    readbatch_pause();
    EXPECT_EQ(find("20"), "none") << "written only when the read commits";
    EXPECT_EQ(find("10"), "1/900/alice");
    EXPECT_EQ(qeinfo_leveldb_count(), 2);
    // The trim waits at its start for the commit to have returned; a trim
    // made inside the commit gives up after a while and is counted.
    static std::promise<void> committed;
    committed = std::promise<void>();
    static std::shared_future<void> returned;
    returned = committed.get_future().share();
    static std::atomic<int> trims_inside_the_commit;
    trims_inside_the_commit = 0;
    qeinfo_trim_hook = [] {
        if (returned.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            trims_inside_the_commit++;
    };
    EXPECT_EQ(readbatch_commit(), 0);
    committed.set_value();
    qeinfo_leveldb_settle();
    qeinfo_trim_hook = nullptr;
    EXPECT_EQ(trims_inside_the_commit, 0) << "the read's commit waited for its trim";
    // five records trimmed to four once the read's records were in
    EXPECT_EQ(qeinfo_leveldb_count(), 4);
    EXPECT_EQ(find("10"), "none");
    for (const Delivery &d : deliveries) {
        if (std::string(d.id) != "10") {
            EXPECT_EQ(find(d.id), d.expected) << d.id;
        }
    }
    EXPECT_EQ(find("22"), "1/1000/u");
    readbatch_close();
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 4);
    // the chain goes on from the read's last record
    update("30", 1);
    qeinfo_db_trim(2, 600);
    EXPECT_EQ(qeinfo_leveldb_count(), 2);
    for (const char *id : {"11", "20", "22"})
        EXPECT_EQ(find(id), "none") << id;
    EXPECT_NE(find("21"), "none");
    EXPECT_NE(find("30"), "none");
}

// The table of recent records tells its writer that a record found absent
// is absent still only while that is sure: not once a copy younger than
// the look went (pushed out by newer records, a failed write, a user too
// long to keep), nor for a record written since. A held copy is no one's
// to take until it is settled again; a record deleted is simply gone.
TEST(QeinfoCache, KnowsAbsenceOnlyWhileSure)
{
    zorv::QeinfoCache cache;
    cache.start();
    qeinfo_t r;
    qeinfo_init(&r);
    const uint64_t before = cache.mark();
    EXPECT_TRUE(cache.still_absent("x", before));
    cache.wrote("x", 3, 500, "anna");
    EXPECT_FALSE(cache.still_absent("x", before)) << "written since";
    ASSERT_TRUE(cache.find("x", &r));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.startsecs, 500);
    EXPECT_EQ(std::string(r.username.ptr, r.username.len), "anna");
    cache.hold("x");
    EXPECT_FALSE(cache.find("x", nullptr)) << "held for a write";
    cache.kept("x");
    EXPECT_TRUE(cache.find("x", nullptr));
    cache.hold("x");
    cache.removed("x");
    EXPECT_FALSE(cache.find("x", nullptr));
    EXPECT_TRUE(cache.still_absent("x", before)) << "deleted records are absent";

    uint64_t mark = cache.mark();
    cache.wrote("y", 1, 0, "");
    cache.failed("y");
    EXPECT_FALSE(cache.find("y", nullptr));
    EXPECT_FALSE(cache.still_absent("y", mark)) << "a failed write may be in the store";
    EXPECT_FALSE(cache.still_absent("z", mark)) << "one failure spoils every older look";
    EXPECT_TRUE(cache.still_absent("z", cache.mark()));

    mark = cache.mark();
    cache.wrote("long", 1, 0, std::string(zorv::QeinfoCache::kUserMax + 1, 'u'));
    EXPECT_FALSE(cache.find("long", nullptr));
    EXPECT_FALSE(cache.still_absent("long", mark));

    // three times as many records as slots push out every older copy
    mark = cache.mark();
    cache.wrote("old", 1, 0, "u");
    const size_t slots = zorv::QeinfoCache::kSets * zorv::QeinfoCache::kWays;
    for (size_t i = 0; i < 3 * slots; i++)
        cache.wrote("n" + std::to_string(i), 1, 0, "u");
    EXPECT_FALSE(cache.find("old", nullptr));
    EXPECT_FALSE(cache.still_absent("old", mark));
    EXPECT_TRUE(cache.find("n" + std::to_string(3 * slots - 1), nullptr));
    cache.stop();
    EXPECT_FALSE(cache.find("n" + std::to_string(3 * slots - 1), nullptr));
    qeinfo_destroy(&r);
}

// The records this run wrote are found in memory by their later changes,
// but a trim that cuts a record between its save and a change leaves the
// change to the store: a status change then writes nothing, an update
// writes the record anew (on LevelDB chained and counted). The trim falls
// before the change, or, on LevelDB, between its look and its write (the
// change waits in a read's batch while another thread trims).
TEST_F(QeinfoTest, TrimBetweenSaveAndChange)
{
    struct Case {
        const char *name;
        backend_t backend;
        bool across; // the change looks before the trim and writes after it
        bool status_only;
        const char *expected; // record "1" afterwards
        int count;
    } cases[] = {
        {"status change after the trim", BACKEND_LEVELDB, false, true, "none", 1},
        {"status change across the trim", BACKEND_LEVELDB, true, true, "none", 1},
        {"update after the trim", BACKEND_LEVELDB, false, false, "2/1000/u", 2},
        {"update across the trim", BACKEND_LEVELDB, true, false, "2/1000/u", 2},
        {"hash file: status change after the trim", BACKEND_TC, false, true, "none", 1},
        {"hash file: update after the trim", BACKEND_TC, false, false, "2/1000/u", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        auto count = [&c] {
            return c.backend == BACKEND_TC ? (int)qeinfo_tc_count() : qeinfo_leveldb_count();
        };
        open(c.backend);
        for (const char *id : {"1", "2", "3"})
            update(id, 1);
        qeinfo_db_set_status("1", 3);
        EXPECT_EQ(find("1"), "3/1000/u");
        auto change = [&c] {
            if (c.status_only)
                qeinfo_db_set_status("1", 2);
            else
                update("1", 2);
        };
        // the two oldest go
        auto trim = [] { std::thread([] { qeinfo_db_trim(1, 100); }).join(); };
        if (c.across) {
            readbatch_open();
            readbatch_resume();
            change();
            trim();
            readbatch_pause();
            EXPECT_EQ(readbatch_commit(), 0);
            readbatch_close();
        } else {
            trim();
            change();
        }
        EXPECT_EQ(find("1"), c.expected);
        EXPECT_EQ(find("2"), "none");
        EXPECT_EQ(count(), c.count);
        // nothing was written outside the chain: a restart counts as many,
        // and a trim to nothing leaves no record
        open(c.backend);
        EXPECT_EQ(count(), c.count);
        qeinfo_db_trim(0, 200);
        EXPECT_EQ(count(), 0);
        for (const char *id : {"1", "3"})
            EXPECT_EQ(find(id), "none") << id;
        qeinfo_db_shutdown();
    }
}

// A record whose write failed is not taken from memory: its next change
// reads the database. A new record that was never written gets no status
// and is made new (chained, counted) by its next update; after a rewrite
// that failed, a status change keeps the stored user.
TEST_F(QeinfoTest, LevelDbChangeAfterAFailedWriteReadsTheDatabase)
{
    open(BACKEND_LEVELDB);
    update("7", 1, 700, "anna");
    qeinfo_save_fault = [] { return 1; };
    update("8", 1, 800, "bert");
    update("7", 2, 700, "carl");
    qeinfo_save_fault = nullptr;
    EXPECT_EQ(find("8"), "none");
    EXPECT_EQ(find("7"), "1/700/anna");
    qeinfo_db_set_status("8", 3);
    qeinfo_db_set_status("7", 3);
    EXPECT_EQ(find("8"), "none");
    EXPECT_EQ(find("7"), "3/700/anna");
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    update("8", 4, 800, "bert");
    EXPECT_EQ(find("8"), "4/800/bert");
    EXPECT_EQ(qeinfo_leveldb_count(), 2);
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 2);
    qeinfo_db_trim(0, 100);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    EXPECT_EQ(find("8"), "none");
}

// Eight threads change records of their own at once, beside a trimmer:
// every record left holds the start and user of its last update and the
// status of its last change, whether the change found the record in
// memory or read it; the count is the records a restart finds.
TEST_F(QeinfoTest, LevelDbChangesFromManyThreadsReadTheLatestRecord)
{
    constexpr int kThreads = 8, kIds = 40, kChanges = 400;
    open(BACKEND_LEVELDB);
    std::atomic<bool> stop{false};
    std::thread trimmer([&stop] {
        for (time_t now = 1; !stop.load(); now++) {
            qeinfo_db_trim(kThreads * kIds / 2, now);
            std::this_thread::yield();
        }
    });
    struct Last {
        std::string user;
        int status = 0;
    };
    std::vector<std::map<int, Last>> last(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&last, t] {
            std::mt19937 rng((unsigned)t + 77);
            for (int i = 0; i < kChanges; i++) {
                const int id = 1 + t * kIds + (int)(rng() % kIds);
                const int status = 1 + (int)(rng() % 9);
                if (rng() % 3 == 0) {
                    std::string user = "u" + std::to_string(i);
                    update(std::to_string(id), status, 1000 + id, user.c_str());
                    last[t][id] = {user, status};
                } else {
                    qeinfo_db_set_status(std::to_string(id).c_str(), status);
                    if (auto it = last[t].find(id); it != last[t].end())
                        it->second.status = status;
                }
            }
        });
    for (auto &th : threads)
        th.join();
    stop = true;
    trimmer.join();
    int left = 0;
    for (int t = 0; t < kThreads; t++)
        for (const auto &[id, l] : last[t]) {
            const std::string got = find(std::to_string(id));
            if (got == "none")
                continue;
            left++;
            EXPECT_EQ(got, std::to_string(l.status) + "/" + std::to_string(1000 + id) + "/" +
                               l.user)
                << id;
        }
    EXPECT_GT(left, 0);
    const int counted = qeinfo_leveldb_count();
    EXPECT_EQ(counted, left);
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), counted) << "records outside the count";
}

// New decimal ids above every id written are taken as new without a
// look-up; any other id is still read, so that a record is chained and
// counted once: ids at, below and far above the greatest, ids with
// leading zeros and other texts, before and after a restart.
TEST_F(QeinfoTest, LevelDbCountsEveryRecordOnce)
{
    open(BACKEND_LEVELDB);
    struct {
        const char *id;
        int count; // after the update
    } steps[] = {{"100", 1}, {"99", 2},  {"100", 2},  {"1000", 3}, {"0100", 4},
                 {"abc", 5}, {"99", 5},  {"1000", 5}, {"0", 6},    {"0", 6}};
    for (const auto &k : steps) {
        update(k.id, 1);
        EXPECT_EQ(qeinfo_leveldb_count(), k.count) << k.id;
    }
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 6);
    for (const char *id : {"1000", "100", "99", "0100", "abc", "0"})
        update(id, 2);
    EXPECT_EQ(qeinfo_leveldb_count(), 6);
    update("1001", 2);
    EXPECT_EQ(qeinfo_leveldb_count(), 7);
    // the chain holds each record once: trimming to 1 leaves only the
    // newest, and the next second trims nothing more
    qeinfo_db_trim(1, 100);
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    EXPECT_NE(find("1001"), "none");
    for (const char *id : {"1000", "100", "99", "0100", "abc", "0"})
        EXPECT_EQ(find(id), "none") << id;
}

// A trim of thousands of records is written a piece at a time: killed
// part of the way, it leaves a chain that starts at a record that exists,
// counted as a restart finds it, and the next trim takes the oldest.
TEST_F(QeinfoTest, TrimKilledBetweenItsPiecesLeavesAWholeChain)
{
#if defined(__SANITIZE_THREAD__)
    // The look-ups after the restart start LevelDB's own compaction
    // thread, and the race detector reports a block of the library read
    // by a look-up after that thread wrote it, all inside the library,
    // which is built without the detector. The test has one thread of its
    // own: it is a kill test, run under the address checker.
    GTEST_SKIP() << "a single-threaded kill test; TSan reports inside uninstrumented LevelDB";
#endif
    constexpr int kRecords = 3000;
    std::mt19937 rng(815);
    int cut_part_way = 0;
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(BACKEND_LEVELDB);
        for (int i = 1; i <= kRecords; i++)
            update(std::to_string(i), 1);
        qeinfo_db_shutdown();
        ASSERT_TRUE(killed_at_random(rng, 1, 20000, [](int) { qeinfo_db_trim(10, 100); }));
        open(BACKEND_LEVELDB);
        const int n = qeinfo_leveldb_count();
        ASSERT_GE(n, 10);
        // what is left is the newest n, every one of them found
        int found = 0;
        for (int i = 1; i <= kRecords; i++)
            found += find(std::to_string(i)) != "none";
        EXPECT_EQ(found, n);
        EXPECT_NE(find(std::to_string(kRecords - n + 1)), "none");
        if (n > 10 && n < kRecords)
            cut_part_way++;
        qeinfo_db_trim(10, 200);
        EXPECT_EQ(qeinfo_leveldb_count(), 10);
        for (int i = kRecords - 9; i <= kRecords; i++)
            EXPECT_NE(find(std::to_string(i)), "none") << i;
        EXPECT_EQ(find(std::to_string(kRecords - 10)), "none");
        qeinfo_db_shutdown();
    }
    // a kill between pieces is not certain on every machine; a trim cut
    // part of the way was checked when it happened
    printf("trims cut part of the way: %d of 6\n", cut_part_way);
}

// Saves, status changes and trims from many threads at once: trims run
// beside the saves, yet every record is chained and counted exactly once.
// The count matches the records a restart finds, a trim to the size
// leaves that many, and a trim to nothing leaves none (no record was
// written outside the chain, none was chained twice).
TEST_F(QeinfoTest, LevelDbConcurrentSavesAndTrimsKeepTheChain)
{
    open(BACKEND_LEVELDB);
    std::atomic<int> next_id{1};
    std::atomic<bool> stop{false};
    std::atomic<long> trims{0};
    std::thread trimmer([&] {
        time_t now = 1000;
        while (!stop.load()) {
            qeinfo_db_trim(50, ++now);
            trims++;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; t++)
        writers.emplace_back([&, t] {
            std::mt19937 rng((unsigned)t);
            for (int i = 0; i < 300; i++) {
                int id = next_id.fetch_add(1);
                update(std::to_string(id), 1, 1000 + id);
                // a later event of a recent message: it may just have been
                // trimmed, and is then written as new
                int older = id - (int)(rng() % 60);
                if (older > 0)
                    update(std::to_string(older), 2, 1000 + older);
                if (i % 3 == 0 && older > 0)
                    qeinfo_db_set_status(std::to_string(older).c_str(), 3);
            }
        });
    for (auto &w : writers)
        w.join();
    stop = true;
    trimmer.join();
    EXPECT_GT(trims.load(), 1);
    const int counted = qeinfo_leveldb_count();
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), counted) << "records outside the count";
    qeinfo_db_trim(50, 1000000);
    EXPECT_EQ(qeinfo_leveldb_count(), 50);
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 50);
    qeinfo_db_trim(0, 1000001);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 0) << "records the chain lost";
    // and the chain starts afresh
    update("999999", 1);
    qeinfo_db_trim(1, 1000002);
    EXPECT_EQ(find("999999"), "1/1000/u");
}

// Every key of the closed LevelDB store and its value.
std::map<std::string, std::string> ldb_contents()
{
    std::map<std::string, std::string> all;
    ldb_t *db = ldb_open_filtered("qeinfo", 10);
    if (!db)
        return all;
    ldb_foreach(
        db,
        [](const char *k, size_t kl, const char *v, size_t vl, time_t, void *arg) {
            (*(std::map<std::string, std::string> *)arg)[std::string(k, kl)] =
                std::string(v, vl);
        },
        &all);
    ldb_close(db);
    return all;
}

// Sixteen threads save new records, rewrite them, change the status of
// older ones and all save the same ids at once: afterwards the chain from
// "first" visits every record of the database exactly once, each thread's
// own records in the order it made them, "last" names the end, and the
// count is the chain's length. With a trim running meanwhile, the chain
// it leaves is just as whole.
TEST_F(QeinfoTest, LevelDbSavesFromManyThreadsChainedInArrivalOrder)
{
    constexpr int kThreads = 16, kPerThread = 150;
    struct Case {
        const char *name;
        bool trim;
        // Updates of records already made; never beside a trim, which may
        // take a record before its update makes it new again at the end.
        bool rewrites;
    } cases[] = {{"saves only", false, true}, {"saves beside a trim", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        open(BACKEND_LEVELDB);
        std::atomic<int> next_id{1};
        std::atomic<bool> stop{false};
        std::atomic<long> trims{0};
        std::thread trimmer([&] {
            for (time_t now = 1; c.trim && !stop.load(); now++) {
                qeinfo_db_trim(300, now);
                trims++;
                std::this_thread::yield();
            }
        });
        std::vector<std::vector<std::string>> made(kThreads);
        std::vector<std::thread> savers;
        for (int t = 0; t < kThreads; t++)
            savers.emplace_back([&, t] {
                std::mt19937 rng((unsigned)t + 1);
                qeinfo_t shared;
                qeinfo_init(&shared);
                shared.status = 7;
                for (int i = 0; i < kPerThread; i++) {
                    std::string id = std::to_string(next_id.fetch_add(1));
                    update(id, 1, 1000 + i);
                    made[t].push_back(id);
                    const std::string &older = made[t][rng() % made[t].size()];
                    if (c.rewrites) {
                        update(id, 2, 1000 + i); // the record just made
                        update(older, 4);
                    }
                    if (i % 3 == 0)
                        qeinfo_db_set_status(older.c_str(), 3);
                    if (i % 10 == 0) {
                        std::string same = "s" + std::to_string(i / 10);
                        EXPECT_EQ(qeinfo_leveldb_save(same.c_str(), &shared, 1), 0);
                    }
                }
                qeinfo_destroy(&shared);
            });
        for (auto &s : savers)
            s.join();
        stop = true;
        trimmer.join();
        if (c.trim) {
            EXPECT_GT(trims.load(), 1);
        }
        const int counted = qeinfo_leveldb_count();
        qeinfo_db_shutdown();

        const auto all = ldb_contents();
        std::set<std::string> records;
        for (const auto &kv : all)
            if (kv.first != "first" && kv.first != "last" && kv.first.rfind("next-", 0) != 0)
                records.insert(kv.first);
        std::map<std::string, size_t> position;
        std::string cur, end;
        auto it = all.find("first");
        if (it != all.end())
            cur = it->second;
        while (!cur.empty() && position.size() <= all.size()) {
            ASSERT_TRUE(records.count(cur)) << "the chain names a missing record " << cur;
            ASSERT_TRUE(position.emplace(cur, position.size()).second)
                << cur << " chained twice";
            end = cur;
            it = all.find("next-" + cur);
            cur = it == all.end() ? std::string() : it->second;
        }
        EXPECT_EQ(position.size(), records.size()) << "records outside the chain";
        EXPECT_EQ(counted, (int)records.size());
        it = all.find("last");
        EXPECT_EQ(it == all.end() ? std::string() : it->second, end);
        if (!c.trim) {
            EXPECT_EQ(records.size(), (size_t)(kThreads * kPerThread + (kPerThread + 9) / 10));
        } else {
            EXPECT_GE(records.size(), 300u);
        }
        for (int t = 0; t < kThreads; t++) {
            long before = -1;
            for (const std::string &id : made[t]) {
                auto p = position.find(id);
                if (p == position.end()) {
                    EXPECT_TRUE(c.trim) << id << " lost";
                    continue;
                }
                EXPECT_GT((long)p->second, before) << "thread " << t << ", record " << id;
                before = (long)p->second;
            }
        }
        open(BACKEND_LEVELDB);
        EXPECT_EQ(qeinfo_leveldb_count(), (int)records.size());
        qeinfo_db_shutdown();
    }
}

// With an old B+tree file: an update of a record found only there makes
// it new in LevelDB (chained, counted); a status change copies it without.
TEST_F(QeinfoTest, OldTreeFileRecordsMove)
{
    open(BACKEND_TC);
    update("1", 8, 500, "old");
    update("2", 8, 600, "old");
    update("3", 8, 700, "old");
    qeinfo_db_shutdown();
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    EXPECT_EQ(find("1"), "none"); // only LevelDB is searched by find
    update("1", 1, 999, nullptr);
    EXPECT_EQ(find("1"), "1/500/old");
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    qeinfo_db_set_status("2", 4);
    EXPECT_EQ(find("2"), "4/600/old");
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    qeinfo_db_set_status("9", 4);
    EXPECT_EQ(find("9"), "none");
    // the trim counts the old file against the same limit
    qeinfo_db_trim(1, 100);
    EXPECT_EQ(qeinfo_tc_count(), -1); // emptied and removed
    EXPECT_FALSE(exists(spool_.file("qeinfo.bdb")));
}

// A writer killed at a random point once it has written 20 records: on
// reopening, the next trim removes the oldest records and keeps the
// newest.
TEST_F(QeinfoTest, TrimAfterKilledWriterRemovesOldest)
{
    std::mt19937 rng(4711);
    int checked = 0;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        zorvtest::TempDir spool;
        zorvtest::set_spooldir(spool.path());
        ASSERT_TRUE(killed_at_random(rng, 2, 30000, [](int fd) {
            for (int i = 1;; i++) {
                update(std::to_string(i), 1);
                if (i % 50 == 0)
                    qeinfo_db_trim(1000000, i);
                // a loaded machine may give the writer next to no time
                // before a kill at a fixed delay: the kill waits for a
                // start worth trimming, then falls at random
                if (i == 20 && write(fd, "w", 1) != 1)
                    _exit(2);
            }
        }));
        open(BACKEND_LEVELDB);
        int n = qeinfo_leveldb_count();
        if (n <= 10)
            continue;
        checked++;
        qeinfo_db_trim(10, 1000000000);
        EXPECT_EQ(qeinfo_leveldb_count(), 10);
        for (int i = 1; i <= n; i++)
            EXPECT_EQ(find(std::to_string(i)) != "none", i > n - 10) << i << " of " << n;
        qeinfo_db_shutdown();
    }
    EXPECT_GT(checked, 0); // the writer's records outlived the kill at least once
}

} // namespace
