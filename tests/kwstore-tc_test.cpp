// ctest-labels: tsan
// The keyword store's rotating hash files and its LevelDB database on real
// files: the entry limit, updates found in older files, rotation and its
// 5-s spacing, the rotation setting, a current file that cannot be opened,
// and concurrent adds to one LevelDB key.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kwstore-leveldb.h"
#include "kwstore-tc.h"
#include "memory.h"
#include "neighbours.h"
#include "storehooks_fake.h"
#include "tcdriver.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::StoreHookFake;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

kwentry_t *entry(const std::string &key, const std::string &kw, const char *kw_out = nullptr)
{
    kwentry_t *e = kwentry_create_with_key(key.c_str());
    e->kw = xstrdup(kw.c_str());
    e->qeid_s = xstrdup(("q" + kw).c_str());
    e->sent_at = 1700000000;
    if (kw_out)
        e->kw_out = xstrdup(kw_out);
    return e;
}

int add(int (*fn)(kwentry_t *, const char *, const char *, const char *, int), const std::string &key,
        const std::string &kw, const char *kw_out = nullptr)
{
    kwentry_t *e = entry(key, kw, kw_out);
    int rc = fn(e, "A", "B", kw.c_str(), 1);
    kwentry_free(e);
    return rc;
}

// "kw" or "kw>kw_out" of each entry of key in file n, read with the store's reader
std::vector<std::string> entries_in(const std::string &path, const std::string &key)
{
    std::vector<std::string> out;
    TCHDB *h = tchdbnew();
    if (!tchdbopen(h, path.c_str(), HDBOREADER | HDBONOLCK)) {
        tchdbdel(h);
        return {"<no file>"};
    }
    pbuf_t *list = kwstore_tc_get_entries(h, key.c_str());
    for (int i = 0; i < pbuf_size(list); i++) {
        kwentry_t *e = (kwentry_t *)pbuf_getat(list, i);
        out.push_back(std::string(e->kw ? e->kw : "") + (e->kw_out ? ">" + std::string(e->kw_out) : ""));
    }
    pbuf_free(list);
    tchdbclose(h);
    tchdbdel(h);
    return out;
}

class KwstoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvtest::set_spooldir(spool_.path());
        hooks_.kw_get_entries = kwstore_tc_get_entries;
        hooks_.kw_update_record = kwstore_tc_update_record;
        kwstore_maxentries = -1;
        kwstore_expires = 259200;
        // ahead of the program clock, so that the adds' own checks wait
        clock_ = xgetsecs2("test") + 100;
    }
    void TearDown() override
    {
        kwstore_leveldb_shutdown();
        kwstore_maxentries = -1;
        zorvtest::neighbours().reset();
        zorvtest::set_spooldir("");
    }
    std::string file(int n) const { return spool_.file("kwstore-" + std::to_string(n) + ".hdb"); }
    // rotates now, whatever the size of file 1
    void rotate()
    {
        kwstore_tc_set_rotate("1:5");
        clock_ += 5;
        ASSERT_EQ(kwstore_check_rotate(clock_), 1);
    }
    zorvtest::TempDir spool_;
    StoreHookFake hooks_;
    time_t clock_ = 0;
};

TEST_F(KwstoreTest, RotateSetting)
{
    struct Case {
        const char *text;
        long long size;
        int count;
    } cases[] = {
        {"", 524288000, 5},       {"500M:5", 524288000, 5}, {"500m:3", 524288000, 3},
        {"1g", 1073741824, 5},    {"2K:0", 2048, 1},        {"100", 100, 5},
        {"junk", 536870912, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kwstore_tc_set_rotate(c.text);
        EXPECT_EQ(kwstore_tc_rotate_size(), c.size);
        EXPECT_EQ(kwstore_tc_rotate_count(), c.count);
    }
}

// With a limit of 2 a third new entry under one key is refused; entries in
// older files do not count.
TEST_F(KwstoreTest, EntryLimitCountsCurrentFileOnly)
{
    ASSERT_EQ(kwstore_tc_init(), 0);
    kwstore_maxentries = 2;
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "1"), 0);
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "2"), 0);
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "3"), -1);
    EXPECT_EQ(add(kwstore_tc_add, "A-C", "4"), 0); // another key
    rotate();
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "5"), 0);
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "6"), 0);
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "7"), -1);
    kwstore_tc_shutdown();
    EXPECT_EQ(entries_in(file(1), "A-B"), (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(entries_in(file(2), "A-B"), (std::vector<std::string>{"1", "2"}));
}

// An update whose keyword is only in file 3 rewrites file 3's list and
// leaves the newer files alone; gets find entries in every file.
TEST_F(KwstoreTest, UpdateFoundInOldestFile)
{
    ASSERT_EQ(kwstore_tc_init(), 0);
    ASSERT_EQ(add(kwstore_tc_add, "A-B", "old"), 0);
    rotate();
    ASSERT_EQ(add(kwstore_tc_add, "A-B", "mid"), 0);
    rotate();
    ASSERT_EQ(add(kwstore_tc_add, "A-B", "new"), 0);
    std::string f1 = zorvtest::read_file(file(1)), f2 = zorvtest::read_file(file(2));
    EXPECT_EQ(add(kwstore_tc_add, "A-B", "old", "smsc-9"), 0);
    EXPECT_EQ(zorvtest::read_file(file(1)), f1);
    EXPECT_EQ(zorvtest::read_file(file(2)), f2);

    pbuf_t *one = kwstore_tc_get("A", "B", "old", 1);
    ASSERT_EQ(pbuf_size(one), 1);
    EXPECT_STREQ(((kwentry_t *)pbuf_getat(one, 0))->kw_out, "smsc-9");
    pbuf_free(one);
    pbuf_t *all = kwstore_tc_get("A", "B", nullptr, 1);
    EXPECT_EQ(pbuf_size(all), 3);
    pbuf_free(all);
    EXPECT_EQ(kwstore_tc_get("A", "X", nullptr, 1), nullptr);
    kwstore_tc_shutdown();
    EXPECT_EQ(entries_in(file(3), "A-B"), (std::vector<std::string>{"old>smsc-9"}));
}

// A rotation with count 3 and files 1 to 3 deletes 3, moves 2 to 3 and 1
// to 2 with their companions and opens a new file 1; a file older than the
// store's age goes too. A check within 4 s of the last does nothing.
TEST_F(KwstoreTest, Rotation)
{
    ASSERT_EQ(kwstore_tc_init(), 0);
    for (const char *kw : {"f3", "f2", "f1"}) {
        ASSERT_EQ(add(kwstore_tc_add, "K", kw), 0);
        if (std::string(kw) != "f1")
            rotate();
    }
    for (int n = 1; n <= 3; n++)
        ASSERT_TRUE(zorvtest::write_file(file(n) + ".idx.sourcedest.lex", std::to_string(n)));
    kwstore_tc_set_rotate("1:3");
    clock_ += 5;
    EXPECT_EQ(kwstore_check_rotate(clock_), 1);
    EXPECT_EQ(kwstore_check_rotate(clock_ + 4), 0);
    EXPECT_TRUE(exists(file(1)));
    EXPECT_EQ(entries_in(file(2), "K"), std::vector<std::string>{"f1"});
    EXPECT_EQ(entries_in(file(3), "K"), std::vector<std::string>{"f2"});
    EXPECT_FALSE(exists(file(4)));
    EXPECT_EQ(zorvtest::read_file(file(2) + ".idx.sourcedest.lex"), "1");
    EXPECT_EQ(zorvtest::read_file(file(3) + ".idx.sourcedest.lex"), "2");
    EXPECT_FALSE(exists(file(1) + ".idx.sourcedest.lex"));

    // file 3 aged out: gone at the next rotation although the count allows it
    kwstore_tc_set_rotate("1:5");
    struct timeval old[2] = {{clock_ - 400000, 0}, {clock_ - 400000, 0}};
    ASSERT_EQ(utimes(file(3).c_str(), old), 0);
    ASSERT_EQ(add(kwstore_tc_add, "K", "f0"), 0);
    EXPECT_EQ(kwstore_check_rotate(clock_ + 5), 1);
    EXPECT_EQ(entries_in(file(2), "K"), std::vector<std::string>{"f0"});
    EXPECT_EQ(entries_in(file(3), "K"), std::vector<std::string>{"f1"});
    EXPECT_FALSE(exists(file(4)));
    kwstore_tc_shutdown();
    EXPECT_EQ(entries_in(file(1), "K"), std::vector<std::string>{});
}

// A current file that cannot be opened with any mapping size fails the
// init and stays where it is.
TEST_F(KwstoreTest, UnopenableCurrentFileFailsInit)
{
    ASSERT_EQ(kwstore_tc_init(), 0);
    ASSERT_EQ(add(kwstore_tc_add, "K", "1"), 0);
    kwstore_tc_shutdown();
    zorvtest::neighbours().reset();
    zorvtest::neighbours().answer("tc_init2", -1);
    EXPECT_EQ(kwstore_tc_init(), -1);
    EXPECT_EQ(zorvtest::neighbours().count("tc_init2"), 11);
    zorvtest::neighbours().reset();
    kwstore_tc_shutdown();
    EXPECT_EQ(entries_in(file(1), "K"), std::vector<std::string>{"1"});
}

// Eight threads adding to one LevelDB key lose no entry, with updates of
// the same key running between them.
TEST_F(KwstoreTest, LevelDbConcurrentAddsToOneKey)
{
    hooks_.kw_get_entries = kwstore_leveldb_get_entries;
    hooks_.kw_update_record = kwstore_leveldb_update_record;
    ASSERT_EQ(kwstore_leveldb_init(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 40; i++) {
                std::string kw = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(add(kwstore_leveldb_add, "A-B", kw), 0);
                if (i % 4 == 0) {
                    EXPECT_EQ(add(kwstore_leveldb_add, "A-B", kw, "out"), 0);
                }
            }
        });
    for (auto &th : threads)
        th.join();
    pbuf_t *all = kwstore_leveldb_get("A", "B", nullptr, 1);
    ASSERT_EQ(pbuf_size(all), 320);
    int updated = 0;
    for (int i = 0; i < pbuf_size(all); i++)
        updated += ((kwentry_t *)pbuf_getat(all, i))->kw_out != nullptr;
    EXPECT_EQ(updated, 80);
    pbuf_free(all);
    kwstore_leveldb_shutdown();
}

} // namespace
