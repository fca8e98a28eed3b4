// ctest-labels: tsan
// zorv-wrap: tchdbput tchdbtranbegin ldb_update_record2
// Delivery-report records in the hash file and in LevelDB, on real files
// read back with tchmgr and plyvel: which records a start keeps, the
// rebuild surviving a kill, the migration out of an old hash file, the
// write queue's commits, and writes that fail.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dlr-db.h"
#include "dlr-leveldb.h"
#include "storehooks.h"
#include "dlr-tc.h"
#include "ldb.h"
#include "memory.h"
#include "neighbours.h"
#include "storehooks_fake.h"
#include "tcdriver.h"
#include "testutil.h"
#include "util.h"

namespace {

std::atomic<int> fail_tc_puts{0};
std::atomic<int> fail_ldb_writes{0};
// puts of this record fail; the hash file's transactions, counted
std::string refused_id;
std::atomic<int> tc_transactions{0};
int kill_at_record = 0;

} // namespace

extern "C" {
bool __real_tchdbput(TCHDB *hdb, const void *k, int ks, const void *v, int vs);
bool __wrap_tchdbput(TCHDB *hdb, const void *k, int ks, const void *v, int vs)
{
    if (fail_tc_puts.load() > 0) {
        fail_tc_puts--;
        return false;
    }
    if (!refused_id.empty() && refused_id == std::string((const char *)k, (size_t)ks))
        return false;
    return __real_tchdbput(hdb, k, ks, v, vs);
}
bool __real_tchdbtranbegin(TCHDB *hdb);
bool __wrap_tchdbtranbegin(TCHDB *hdb)
{
    tc_transactions++;
    return __real_tchdbtranbegin(hdb);
}
int __real_ldb_update_record2(ldb_t *s, const char *k, int kl, const vbuf_t *v);
int __wrap_ldb_update_record2(ldb_t *s, const char *k, int kl, const vbuf_t *v)
{
    if (fail_ldb_writes.load() > 0) {
        fail_ldb_writes--;
        return -1;
    }
    return __real_ldb_update_record2(s, k, kl, v);
}
}

namespace {

using zorvtest::StoreHookFake;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

dlr_t *make_dlr(const std::string &id, time_t expires)
{
    dlr_t *d = dlr_create();
    d->id = xstrdup(id.c_str());
    d->expires = expires;
    d->sourceaddr = xstrdup("4711");
    d->destaddr = xstrdup("0815");
    return d;
}

class DlrStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::set_spooldir(spool_.path());
        now_ = xgetsecs2("test");
    }
    void TearDown() override
    {
        dlr_leveldb_shutdown();
        fail_tc_puts = 0;
        fail_ldb_writes = 0;
        refused_id.clear();
        dlr_db_setops(nullptr);
        zorvtest::set_spooldir("");
    }
    std::string hdb(const std::string &name = "dlr") const { return spool_.file(name + ".hdb"); }
    std::string ldbdir() const { return spool_.path() + "/leveldb/dlr"; }
    // a hash file holding the given ids; those in `expired` ran out two days ago
    void make_hash_file(const std::vector<std::string> &ids, const std::set<std::string> &expired,
                        const std::vector<std::string> &corrupt = {})
    {
        ASSERT_EQ(dlr_tc_init(), 0);
        for (const auto &id : ids) {
            dlr_t *d = make_dlr(id, expired.count(id) ? now_ - 2 * 86400 : now_ + 3600);
            ASSERT_EQ(dlr_tc_save(d), 0);
            dlr_free(d);
        }
        dlr_tc_shutdown();
        TCHDB *h = tchdbnew();
        ASSERT_TRUE(tchdbopen(h, hdb().c_str(), HDBOWRITER));
        for (const auto &id : corrupt)
            ASSERT_TRUE(__real_tchdbput(h, id.data(), (int)id.size(), "\x01\x02", 2));
        tchdbclose(h);
        tchdbdel(h);
    }
    zorvtest::TempDir spool_;
    time_t now_ = 0;
};

// Which records a start keeps in memory and on disk.
TEST_F(DlrStoreTest, HashLoadKeepsValidRecords)
{
    struct Case {
        const char *name;
        int readonly;
        std::vector<std::string> corrupt;
        int limit;
        std::set<std::string> loaded, on_disk;
        int flushes;
        std::string broken = ""; // the record whose header is broken
    } cases[] = {
        {"normal start drops the expired one", 0, {}, -1, {"a", "b", "c"}, {"a", "b", "c"}, 0},
        {"normal start drops a corrupt one", 0, {"bad"}, -1, {"a", "b", "c"}, {"a", "b", "c"}, 0},
        {"read-only start leaves the file", 1, {}, -1, {"a", "b", "c"}, {"a", "b", "c", "old"}, 0},
        {"read-only start rebuilds a corrupt file from memory", 1, {"bad"}, -1, {"a", "b", "c"},
         {"a", "b", "c"}, 1},
        {"record limit", 0, {}, 2, {"a", "b"}, {"a", "b"}, 0},
        // the walk ends at a record it cannot read: what came before it
        // loads and is all the rebuilt file holds
        {"normal start stops at an unreadable record", 0, {}, -1, {"a"}, {"a"}, 0, "b"},
        {"read-only start rebuilds from memory after an unreadable record", 1, {}, -1, {"a"},
         {"a"}, 1, "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(hdb().c_str());
        make_hash_file({"a", "b", "c", "old"}, {"old"}, c.corrupt);
        if (!c.broken.empty()) {
            ASSERT_TRUE(zorvtest::break_tc_record_header(hdb(), c.broken));
        }
        StoreHookFake hooks;
        hooks.dlr_limit = c.limit;
        hooks.dlr_save = dlr_tc_save;
        ASSERT_EQ(dlr_tc_init(), 0);
        EXPECT_EQ(dlr_tc_loadall(c.readonly), 0);
        EXPECT_EQ(hooks.dlr_ids().size(), c.loaded.size());
        for (dlr_t *d : hooks.dlrs) {
            EXPECT_TRUE(c.loaded.count(d->id)) << d->id;
            EXPECT_TRUE(d->flags & DLR_FLAG_IN_TC);
            EXPECT_STREQ(d->sourceaddr, "4711");
        }
        EXPECT_EQ(dlr_tc_count(), (long long)c.on_disk.size());
        EXPECT_EQ(hooks.dlr_flushes, c.flushes);
        // the file takes records again
        dlr_t *fresh = make_dlr("new", now_ + 3600);
        EXPECT_EQ(dlr_tc_save(fresh), 0);
        dlr_free(fresh);
        dlr_tc_shutdown();
        std::set<std::string> keys = c.on_disk;
        keys.insert("new");
        EXPECT_EQ(zorvtest::tc_keys(hdb()), keys);
        EXPECT_FALSE(exists(hdb(DLR_TC_REBUILD_NAME)));
    }
}

// Without the delivery-report module to take the records, a load must not
// empty the file.
TEST_F(DlrStoreTest, LoadWithoutReceiverChangesNothing)
{
    make_hash_file({"a", "old"}, {"old"});
    ASSERT_EQ(dlr_tc_init(), 0);
    EXPECT_EQ(dlr_tc_loadall(0), 0);
    dlr_tc_shutdown();
    EXPECT_EQ(zorvtest::tc_keys(hdb()), (std::set<std::string>{"a", "old"}));
}

// A rebuild file that cannot be opened: the load goes on read-only and the
// old file stays.
TEST_F(DlrStoreTest, RebuildFileRefusedKeepsOldFile)
{
    make_hash_file({"a", "old"}, {"old"});
    StoreHookFake hooks;
    ASSERT_EQ(dlr_tc_init(), 0);
    zorvtest::neighbours().answer("tc_init2", -1);
    EXPECT_EQ(dlr_tc_loadall(0), 0);
    zorvtest::neighbours().reset();
    EXPECT_EQ(hooks.dlr_ids(), (std::set<std::string>{"a"}));
    dlr_tc_shutdown();
    EXPECT_EQ(zorvtest::tc_keys(hdb()), (std::set<std::string>{"a", "old"}));
}

// A copy into the rebuild file that fails must not replace the file with
// an incomplete one.
TEST_F(DlrStoreTest, FailedCopyKeepsOldFile)
{
    make_hash_file({"a", "b", "old"}, {"old"});
    StoreHookFake hooks;
    ASSERT_EQ(dlr_tc_init(), 0);
    fail_tc_puts = 1;
    EXPECT_EQ(dlr_tc_loadall(0), 0);
    EXPECT_EQ(hooks.dlr_ids(), (std::set<std::string>{"a", "b"}));
    dlr_tc_shutdown();
    EXPECT_EQ(zorvtest::tc_keys(hdb()), (std::set<std::string>{"a", "b", "old"}));
    EXPECT_FALSE(exists(hdb(DLR_TC_REBUILD_NAME)));
}

// A start killed at any point of its rebuild leaves the old file or the
// complete new one, and the next start loads the valid records.
TEST_F(DlrStoreTest, KilledRebuildLeavesAWholeFile)
{
    const std::set<std::string> old_file{"a", "b", "c", "old"}, new_file{"a", "b", "c"};
    for (int kill_at = 1; kill_at <= 4; kill_at++) {
        SCOPED_TRACE(kill_at);
        unlink(hdb().c_str());
        make_hash_file({"a", "b", "c", "old"}, {"old"});
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // killed while handing over record kill_at (4: once the load is done)
            StoreHookFake hooks;
            kill_at_record = kill_at;
            if (kill_at < 4)
                store_hooks.dlr_cache_from_load = [](dlr_t *d) {
                    dlr_free(d);
                    if (--kill_at_record == 0)
                        raise(SIGKILL);
                };
            dlr_tc_init();
            dlr_tc_loadall(0);
            raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        auto keys = zorvtest::tc_keys(hdb());
        EXPECT_TRUE(keys == old_file || keys == new_file);
        if (kill_at == 4) {
            EXPECT_EQ(keys, new_file);
        }
        StoreHookFake hooks;
        ASSERT_EQ(dlr_tc_init(), 0);
        EXPECT_EQ(dlr_tc_loadall(0), 0);
        EXPECT_EQ(hooks.dlr_ids(), new_file);
        dlr_tc_shutdown();
        EXPECT_EQ(zorvtest::tc_keys(hdb()), new_file);
        EXPECT_FALSE(exists(hdb(DLR_TC_REBUILD_NAME)));
    }
}

// A write that fails leaves the record without a store flag, so that it
// stays to be saved; removing a record never stored touches nothing.
TEST_F(DlrStoreTest, FailedWritesLeaveRecordUnmarked)
{
    struct Case {
        const char *name;
        int (*init)(void);
        int (*save)(dlr_t *);
        int (*remove)(dlr_t *);
        std::atomic<int> *fail;
        int flag;
    } cases[] = {
        {"hash file", dlr_tc_init, dlr_tc_save, dlr_tc_remove, &fail_tc_puts, DLR_FLAG_IN_TC},
        {"LevelDB", dlr_leveldb_init, dlr_leveldb_save, dlr_leveldb_remove, &fail_ldb_writes,
         DLR_FLAG_IN_LDB},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.init(), 0);
        dlr_t *d = make_dlr("x1", now_ + 60);
        d->flags = DLR_FLAG_DIRTY;
        *c.fail = 1;
        EXPECT_EQ(c.save(d), -1);
        EXPECT_EQ(d->flags, DLR_FLAG_DIRTY);
        EXPECT_EQ(c.remove(d), 0); // never stored: nothing to delete
        EXPECT_EQ(c.save(d), 0);
        EXPECT_TRUE(d->flags & c.flag);
        EXPECT_EQ(c.remove(d), 0);
        EXPECT_FALSE(d->flags & c.flag);
        dlr_free(d);
        dlr_leveldb_shutdown();
    }
}

// Without an open hash file (before the first open, after the shut-down)
// nothing is written, and the dispatch does not mark the record stored:
// it stays to be saved, rather than being lost at the next restart.
TEST_F(DlrStoreTest, SaveWithoutOpenFileIsAFailure)
{
    dlr_db_setbackend(BACKEND_TC);
    dlr_t *d = make_dlr("y1", now_ + 60);
    for (bool opened_before : {false, true}) {
        SCOPED_TRACE(opened_before ? "after the shut-down" : "never opened");
        if (opened_before) {
            ASSERT_EQ(dlr_tc_init(), 0);
            dlr_tc_shutdown();
        }
        d->flags = DLR_FLAG_DIRTY;
        EXPECT_EQ(dlr_tc_save(d), -1);
        EXPECT_EQ(d->flags, DLR_FLAG_DIRTY);
        EXPECT_EQ(dlr_db_save(d), -1);
        EXPECT_EQ(d->flags, DLR_FLAG_DIRTY);
    }
    dlr_free(d);
}

// LevelDB takes over an old hash file: records move when saved again, the
// file goes with its last record, and a restart loads each record once.
TEST_F(DlrStoreTest, LevelDbDrainsOldHashFile)
{
    make_hash_file({"a", "b", "old"}, {"old"});
    {
        StoreHookFake hooks;
        ASSERT_EQ(dlr_leveldb_init(), 0);
        EXPECT_EQ(dlr_leveldb_loadall(0), 0);
        ASSERT_EQ(hooks.dlr_ids(), (std::set<std::string>{"a", "b"}));
        EXPECT_EQ(zorvtest::tc_keys(hdb()), (std::set<std::string>{"a", "b"}));
        for (dlr_t *d : hooks.dlrs) {
            EXPECT_EQ(d->flags & (DLR_FLAG_IN_TC | DLR_FLAG_IN_LDB), DLR_FLAG_IN_TC);
            ASSERT_EQ(dlr_leveldb_save(d), 0);
            EXPECT_EQ(d->flags & (DLR_FLAG_IN_TC | DLR_FLAG_IN_LDB), DLR_FLAG_IN_LDB);
        }
        EXPECT_FALSE(exists(hdb()));
        dlr_leveldb_shutdown();
    }
    EXPECT_EQ(zorvtest::ldb_hex_keys(ldbdir()),
              (std::set<std::string>{zorvtest::hex("a"), zorvtest::hex("b")}));
    StoreHookFake hooks;
    ASSERT_EQ(dlr_leveldb_init(), 0);
    EXPECT_EQ(dlr_leveldb_loadall(0), 0);
    EXPECT_EQ(hooks.dlrs.size(), 2u);
    for (dlr_t *d : hooks.dlrs)
        EXPECT_EQ(d->flags & (DLR_FLAG_IN_TC | DLR_FLAG_IN_LDB), DLR_FLAG_IN_LDB);
}

// A LevelDB start keeps valid records and deletes refused ones, unless
// read-only.
TEST_F(DlrStoreTest, LevelDbLoadDeletesRefusedRecords)
{
    for (int readonly : {1, 0}) {
        SCOPED_TRACE(readonly);
        ASSERT_EQ(dlr_leveldb_init(), 0);
        for (auto [id, exp] : {std::pair{"a", now_ + 60}, {"b", now_ + 60}, {"c", now_ + 60},
                               {"old", now_ - 2 * 86400}}) {
            dlr_t *d = make_dlr(id, exp);
            ASSERT_EQ(dlr_leveldb_save(d), 0);
            dlr_free(d);
        }
        StoreHookFake hooks;
        EXPECT_EQ(dlr_leveldb_loadall(readonly), 0);
        EXPECT_EQ(hooks.dlr_ids(), (std::set<std::string>{"a", "b", "c"}));
        dlr_leveldb_shutdown();
        auto keys = zorvtest::ldb_hex_keys(ldbdir());
        EXPECT_EQ(keys.size(), readonly ? 4u : 3u);
        EXPECT_EQ(keys.count(zorvtest::hex("old")), readonly ? 1u : 0u);
    }
}

// The write queue's commit on the hash file: every write queued, under one
// hold of the store's lock, in one transaction of the library's rather
// than one each. A write the library refuses is reported alone (its record
// is saved again later) and the others are stored; without the file no
// save counts as stored.
TEST_F(DlrStoreTest, QueuedWritesAreOneTransaction)
{
    static std::set<std::string> failed;
    auto note_failed = [](const char *id, unsigned long long, int) { failed.insert(id); };
    std::set<std::string> all;
    for (int i = 0; i < 20; i++)
        all.insert("q" + std::to_string(i));
    const struct Row {
        const char *what;
        bool open;
        std::string refused;
        int transactions; // of the saves' commit
        std::set<std::string> failed;
    } rows[] = {
        {"twenty saves", true, "", 1, {}},
        // the one transaction, undone, then each write in its own
        {"one refused", true, "q7", 1 + 20, {"q7"}},
        {"no file", false, "", 0, all},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        tc_remove("dlr");
        dlr_db_setbackend(BACKEND_TC);
        if (row.open) {
            ASSERT_EQ(dlr_db_init(), 0);
        }
        std::vector<dlr_t *> records;
        unsigned long long version = 0;
        for (const std::string &id : all) {
            records.push_back(make_dlr(id, now_ + 60));
            ASSERT_EQ(dlr_db_queue_save(records.back(), ++version), 1);
        }
        failed.clear();
        refused_id = row.refused;
        tc_transactions = 0;
        EXPECT_EQ(dlr_db_commit(note_failed), row.failed.empty() ? 0 : -1);
        EXPECT_EQ(tc_transactions.load(), row.transactions);
        EXPECT_EQ(failed, row.failed);
        refused_id.clear();
        EXPECT_EQ(dlr_tc_count(), (long long)(all.size() - row.failed.size()));
        if (row.open && row.failed.empty()) {
            // half of them go, the others are written again: one more
            for (size_t i = 0; i < records.size(); i++) {
                if (i % 2) {
                    ASSERT_EQ(dlr_db_queue_remove(records[i], ++version), 1);
                } else {
                    ASSERT_EQ(dlr_db_queue_save(records[i], ++version), 1);
                }
            }
            tc_transactions = 0;
            EXPECT_EQ(dlr_db_commit(note_failed), 0);
            EXPECT_EQ(tc_transactions.load(), 1);
            EXPECT_EQ(dlr_tc_count(), 10);
            EXPECT_TRUE(failed.empty());
        }
        for (dlr_t *d : records)
            dlr_free(d);
        dlr_tc_shutdown();
    }
}

// Saves and removals from several threads against one hash file.
TEST_F(DlrStoreTest, ConcurrentSavesAndRemovals)
{
    ASSERT_EQ(dlr_tc_init(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, this] {
            for (int i = 0; i < 50; i++) {
                dlr_t *d = make_dlr("t" + std::to_string(t) + "-" + std::to_string(i), now_ + 60);
                EXPECT_EQ(dlr_tc_save(d), 0);
                if (i % 2) {
                    EXPECT_EQ(dlr_tc_remove(d), 0);
                }
                dlr_free(d);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(dlr_tc_count(), 100);
    dlr_tc_shutdown();
}

} // namespace
