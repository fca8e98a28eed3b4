// ctest-labels: tsan
// LevelDB stores: where their databases lie, opening with and without the
// create flag, reads and writes with binary keys, walks that change the
// database they walk, batches, and our databases read by another LevelDB
// client (python3-plyvel).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ldb.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "readbatch.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

class LdbTest : public ::testing::Test {
protected:
    void SetUp() override { zorvtest::set_spooldir(spool_.path()); }
    void TearDown() override { zorvtest::set_spooldir(""); }
    std::string dir(const std::string &name) const { return spool_.path() + "/leveldb/" + name; }
    static int put(ldb_t *db, const std::string &k, const std::string &v)
    {
        vbuf_t *value = vbuf_createbuf2(v.data(), (int)v.size());
        int rc = ldb_update_record2(db, k.data(), (int)k.size(), value);
        vbuf_destroy(value);
        return rc;
    }
    static std::string get(ldb_t *db, const std::string &k)
    {
        vbuf_t *v = vbuf_createbuf("previous");
        EXPECT_EQ(ldb_read_vbuf2(db, k.data(), (int)k.size(), v), 0);
        std::string s(v->ptr, v->len);
        vbuf_destroy(v);
        return s;
    }
    // every record of a closed database as "hexkey=hexvalue " in key order,
    // read by plyvel
    std::string plyvel_dump(const std::string &name) const
    {
        int status = -1;
        std::string out = zorvtest::run_command(
            python() + " -c 'import plyvel,sys; db=plyvel.DB(sys.argv[1]); "
                       "print(\"\".join(k.hex()+\"=\"+v.hex()+\" \" for k,v in db))' " +
                dir(name) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return out.substr(0, out.find('\n'));
    }
    zorvtest::TempDir spool_;
};

TEST_F(LdbTest, Paths)
{
    vbuf_t path;
    vbuf_init0(&path);
    EXPECT_EQ(std::string(ldb_build_path(&path, "qe")), dir("qe"));
    EXPECT_TRUE(is_dir(spool_.path() + "/leveldb"));
    EXPECT_FALSE(is_dir(dir("qe")));
    zorvtest::set_spooldir("");
    EXPECT_EQ(std::string(ldb_build_path(&path, "qe")), "qe");
    vbuf_freeptr(&path);
}

TEST_F(LdbTest, OpeningWithAndWithoutCreate)
{
    // missing without the create flag: nothing made, no log line
    zorvtest::LogCapture logs(XLOG_DEBUG);
    logs.begin();
    EXPECT_EQ(ldb_open2("seqno", nullptr, 0), nullptr);
    EXPECT_EQ(logs.end(), "");
    EXPECT_FALSE(is_dir(dir("seqno")));

    ldb_t *db = ldb_open("seqno");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(put(db, "n", "1"), 0);
    ldb_close(db);
    db = ldb_open2("seqno", nullptr, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(get(db, "n"), "1");
    ldb_close(db);

    // a file where the database should be: the open fails with the error
    ASSERT_TRUE(zorvtest::write_file(dir("qe"), "not a database"));
    logs.begin();
    EXPECT_EQ(ldb_open("qe"), nullptr);
    std::string log = logs.end();
    EXPECT_NE(log.find("ldb_open2: leveldb_open returned error `"), std::string::npos) << log;
    EXPECT_NE(log.find("' for `" + dir("qe") + "'\n"), std::string::npos) << log;
}

TEST_F(LdbTest, ReadsAndWrites)
{
    ldb_t *db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    std::string key("\x00\xff k", 4), value("\x80\x00\x7f", 3);
    EXPECT_EQ(put(db, key, value), 0);
    EXPECT_EQ(get(db, key), value);
    // a key given as text (length -1)
    EXPECT_EQ(put(db, "text", "t"), 0);
    vbuf_t *v = vbuf_create(0, 0);
    EXPECT_EQ(ldb_read_vbuf2(db, "text", -1, v), 0);
    EXPECT_STREQ(vbuf_tostring(v), "t");
    // an absent key reads as empty, the old contents cleared
    EXPECT_EQ(get(db, "absent"), "");
    // an empty value deletes
    vbuf_t *empty = vbuf_create(0, 0);
    EXPECT_EQ(ldb_update_record2(db, key.data(), (int)key.size(), empty), 0);
    EXPECT_EQ(get(db, key), "");
    EXPECT_EQ(ldb_update_record2(db, "text", -1, nullptr), 0);
    EXPECT_EQ(get(db, "text"), "");
    // the vbuf forms
    vbuf_t *k = vbuf_createbuf("vk");
    vbuf_t *val = vbuf_createbuf("vv");
    EXPECT_EQ(ldb_update_record(db, k, val), 0);
    EXPECT_EQ(ldb_read_vbuf(db, k, v), 0);
    EXPECT_STREQ(vbuf_tostring(v), "vv");
    // without a store: nothing, target untouched
    EXPECT_EQ(ldb_read_vbuf(nullptr, k, v), 0);
    EXPECT_STREQ(vbuf_tostring(v), "vv");
    EXPECT_EQ(ldb_update_record(nullptr, k, val), 0);
    // single writes go through one batch of the store, cleared between
    // them: a value longer than the batch keeps room for, then shorter ones
    // after it, each read back as written
    const std::string big(3 << 19, 'B');
    EXPECT_EQ(put(db, "big", big), 0);
    EXPECT_EQ(get(db, "big"), big);
    EXPECT_EQ(put(db, "big", "b"), 0);
    EXPECT_EQ(get(db, "big"), "b");
    EXPECT_EQ(put(db, "after", "a"), 0);
    EXPECT_EQ(ldb_update_record2(db, "big", -1, nullptr), 0);
    EXPECT_EQ(get(db, "big"), "");
    EXPECT_EQ(get(db, "after"), "a");
    EXPECT_EQ(ldb_update_record2(db, "after", -1, nullptr), 0);
    for (vbuf_t *b : {v, empty, k, val})
        vbuf_destroy(b);
    ldb_close(db);
    EXPECT_EQ(plyvel_dump("dlr"), "766b=7676 ");
}

// While a read is processed, the batched writes of a store wait for the
// read's commit, in their order; outside a read they are made at once.
TEST_F(LdbTest, BatchedWritesWaitForTheirReadsCommit)
{
    ldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    auto batched = [db](const char *k, const char *v) {
        vbuf_t *value = v ? vbuf_createbuf(v) : nullptr;
        int rc = ldb_update_record_batched(db, k, -1, value);
        vbuf_destroy(value);
        return rc;
    };
    EXPECT_EQ(batched("now", "1"), 0);
    EXPECT_EQ(get(db, "now"), "1") << "no read under way";
    EXPECT_EQ(put(db, "old", "x"), 0);
    readbatch_open();
    readbatch_resume();
    EXPECT_EQ(batched("a", "1"), 0);
    EXPECT_EQ(batched("b", "2"), 0);
    EXPECT_EQ(batched("a", "3"), 0);
    EXPECT_EQ(batched("b", nullptr), 0);
    EXPECT_EQ(batched("old", nullptr), 0);
    readbatch_pause();
    EXPECT_EQ(get(db, "a"), "");
    EXPECT_EQ(get(db, "old"), "x");
    EXPECT_EQ(readbatch_commit(), 0);
    EXPECT_EQ(get(db, "a"), "3");
    EXPECT_EQ(get(db, "b"), "");
    EXPECT_EQ(get(db, "old"), "");
    // the next read starts empty
    readbatch_resume();
    EXPECT_EQ(batched("c", "4"), 0);
    readbatch_pause();
    EXPECT_EQ(readbatch_close(), 0);
    EXPECT_EQ(get(db, "c"), "4");
    ldb_close(db);
    EXPECT_EQ(plyvel_dump("qe"), "61=33 63=34 6e6f77=31 ");
}

// Closing every database and opening one again makes the shared options
// afresh.
TEST_F(LdbTest, CloseAllAndReopen)
{
    for (int round = 0; round < 3; round++) {
        ldb_t *a = ldb_open("a");
        ldb_t *b = ldb_open("b");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(put(a, "r", std::to_string(round)), 0);
        ldb_close(a);
        EXPECT_EQ(put(b, "r", std::to_string(round)), 0);
        EXPECT_EQ(get(b, "r"), std::to_string(round));
        ldb_close(b);
    }
}

// A database with a filter answers present and absent keys alike from its
// table files (enough records to leave the write buffer), and opens again
// without the filter with the same records.
TEST_F(LdbTest, FilteredDatabaseReadsAsAPlainOne)
{
    const std::string pad(300, 'x');
    for (bool filtered : {true, false}) {
        ldb_t *db = filtered ? ldb_open_filtered("f", 10) : ldb_open("f");
        ASSERT_NE(db, nullptr);
        for (int i = 0; filtered && i < 40000; i += 2) {
            ASSERT_EQ(put(db, std::to_string(i), pad + std::to_string(i)), 0);
        }
        for (int i : {0, 1, 998, 999, 39998, 39999, 40000}) {
            std::string want = i % 2 == 0 && i < 40000 ? pad + std::to_string(i) : "";
            EXPECT_EQ(get(db, std::to_string(i)), want) << i << (filtered ? " filtered" : "");
        }
        ldb_close(db);
    }
    EXPECT_EQ(ldb_open_filtered(nullptr, 10), nullptr);
}

struct Walk {
    ldb_t *db;
    std::vector<std::pair<std::string, std::string>> seen;
    time_t now = 0;
};

TEST_F(LdbTest, WalkSeesTheRecordsAsTheyWere)
{
    ldb_t *db = ldb_open("kwsession");
    ASSERT_NE(db, nullptr);
    Walk w{db, {}};
    EXPECT_EQ(ldb_foreach(db, [](const char *, size_t, const char *, size_t, time_t, void *arg) {
                  ((Walk *)arg)->seen.push_back({"called", ""});
              }, &w),
              0);
    EXPECT_TRUE(w.seen.empty());
    for (const char *k : {"b", "a", "\x80", "c"})
        put(db, k, std::string("v") + k);
    time_t before = xgetsecs2("test");
    // the callback deletes each record and writes a new one
    int n = ldb_foreach(
        db,
        [](const char *k, size_t kl, const char *v, size_t vl, time_t now, void *arg) {
            Walk *w = (Walk *)arg;
            w->seen.push_back({std::string(k, kl), std::string(v, vl)});
            w->now = now;
            ldb_update_record2(w->db, k, (int)kl, nullptr);
            std::string added = "z" + std::string(k, kl);
            vbuf_t *val = vbuf_createbuf("new");
            ldb_update_record2(w->db, added.data(), (int)added.size(), val);
            vbuf_destroy(val);
        },
        &w);
    EXPECT_EQ(n, 4);
    ASSERT_EQ(w.seen.size(), 4u);
    // byte-wise key order
    EXPECT_EQ(w.seen[0], std::make_pair(std::string("a"), std::string("va")));
    EXPECT_EQ(w.seen[1].first, "b");
    EXPECT_EQ(w.seen[2].first, "c");
    EXPECT_EQ(w.seen[3].first, "\x80");
    EXPECT_GE(w.now, before);
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 4); // the new records only
    EXPECT_EQ(get(db, "a"), "");
    EXPECT_EQ(get(db, "za"), "new");
    EXPECT_EQ(ldb_foreach(nullptr, nullptr, nullptr), 0);
    ldb_close(db);
}

TEST_F(LdbTest, Batches)
{
    ldb_t *db = ldb_open("merge");
    ASSERT_NE(db, nullptr);
    put(db, "old1", "x");
    put(db, "old2", "x");
    ldb_batch_t *b = ldb_batch_create();
    ldb_batch_put(b, "new1", -1, "1", -1);
    ldb_batch_put(b, std::string("\x00n2", 3).data(), 3, "\xff", 1);
    ldb_batch_delete(b, "old1", -1);
    ldb_batch_put(b, "old2", -1, "", 0); // an empty value deletes
    EXPECT_EQ(ldb_batch_count(b), 4);
    // nothing is written before the batch is
    EXPECT_EQ(get(db, "new1"), "");
    EXPECT_EQ(get(db, "old1"), "x");
    EXPECT_EQ(ldb_batch_write(db, b), 0);
    EXPECT_EQ(get(db, "new1"), "1");
    EXPECT_EQ(get(db, "old1"), "");
    EXPECT_EQ(get(db, "old2"), "");
    ldb_batch_clear(b);
    EXPECT_EQ(ldb_batch_count(b), 0);
    EXPECT_EQ(ldb_batch_write(db, b), 0);
    EXPECT_EQ(ldb_batch_write(nullptr, b), 0);
    ldb_batch_free(b);
    ldb_close(db);
    EXPECT_EQ(plyvel_dump("merge"), "006e32=ff 6e657731=31 ");
}

// Writers on many threads at once, whose writes the store combines into
// shared LevelDB writes: every write lands, each thread's writes of one key
// keep their order (a put followed by a delete leaves nothing), and a batch
// stays whole.
TEST_F(LdbTest, ConcurrentWritersKeepEveryWriteAndItsOrder)
{
    ldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    const int threads = 16, per = 300;
    std::vector<std::thread> ts;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            ldb_batch_t *b = ldb_batch_create();
            for (int i = 0; i < per; i++) {
                std::string k = "k" + std::to_string(t) + "-" + std::to_string(i);
                failures[t] += put(db, k, "v" + std::to_string(i)) != 0;
                // every third key is written again and every fifth deleted
                if (i % 3 == 0)
                    failures[t] += put(db, k, "w" + std::to_string(i)) != 0;
                if (i % 5 == 0)
                    failures[t] += ldb_update_record2(db, k.data(), (int)k.size(), nullptr) != 0;
                if (i % 50 == 0) {
                    std::string b1 = "b" + std::to_string(t) + "-" + std::to_string(i);
                    ldb_batch_clear(b);
                    ldb_batch_put(b, (b1 + "a").c_str(), -1, "1", -1);
                    ldb_batch_put(b, (b1 + "b").c_str(), -1, "2", -1);
                    failures[t] += ldb_batch_write(db, b) != 0;
                }
            }
            ldb_batch_free(b);
        });
    for (auto &th : ts)
        th.join();
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        for (int i = 0; i < per; i++) {
            std::string k = "k" + std::to_string(t) + "-" + std::to_string(i);
            std::string want = i % 5 == 0   ? ""
                               : i % 3 == 0 ? "w" + std::to_string(i)
                                            : "v" + std::to_string(i);
            ASSERT_EQ(get(db, k), want) << k;
            if (i % 50 == 0) {
                std::string b1 = "b" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(get(db, b1 + "a"), "1");
                EXPECT_EQ(get(db, b1 + "b"), "2");
            }
        }
    }
    ldb_close(db);
}

} // namespace
