// Keyword sessions in the hash file, in LevelDB and as old spool files, on
// real files: uuid keys, rebuilding a file with bad records from memory,
// the migration out of an old hash file, and the spool file's name and
// lines.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dirinfo.h"
#include "kwsession-file.h"
#include "kwsession-leveldb.h"
#include "kwsession-tc.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "storehooks_fake.h"
#include "tcdriver.h"
#include "testutil.h"
#include "util.h"

namespace {

using zorvtest::StoreHookFake;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

kwsession_t *make_session(const char *src, const char *dst)
{
    kwsession_t *s = kwsession_create0();
    s->sourceaddr = xstrdup(src);
    s->destaddr = xstrdup(dst);
    s->lifetime = 3600;
    s->expires = 1700000000;
    s->target = routetarget_create();
    zorv_free(s->target->username);
    s->target->username = xstrdup("bob");
    qap_option_add2pbuf(&s->target->options, 30, "x\ny");
    return s;
}

std::string uuid_of(const kwsession_t *s)
{
    return s->uuid ? std::string((const char *)s->uuid, KWSESSION_UUID_SIZE) : "";
}

class KwsessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override { zorvtest::set_spooldir(spool_.path()); }
    void TearDown() override
    {
        kwsession_leveldb_shutdown();
        zorvtest::set_spooldir("");
    }
    std::string hdb() const { return spool_.file("kwsession.hdb"); }
    zorvtest::TempDir spool_;
};

// A session gets its uuid at the first save and keeps it; a second save
// replaces the same record, and a restart loads it with its values.
TEST_F(KwsessionStoreTest, HashFileKeepsOneRecordPerSession)
{
    ASSERT_EQ(kwsession_tc_init(), 0);
    kwsession_t *s = make_session("4711", "0815");
    kwsession_t *never = make_session("1", "2");
    EXPECT_EQ(kwsession_tc_remove(never), 0); // never stored: nothing to delete
    EXPECT_EQ(kwsession_tc_save(s), 0);
    std::string uuid = uuid_of(s);
    ASSERT_EQ(uuid.size(), 16u);
    s->lifetime = 60;
    EXPECT_EQ(kwsession_tc_save(s), 0);
    EXPECT_EQ(uuid_of(s), uuid);
    EXPECT_EQ(kwsession_tc_count(), 1);
    kwsession_free2(s, 0);
    kwsession_free2(never, 0);
    kwsession_tc_shutdown();

    StoreHookFake hooks;
    ASSERT_EQ(kwsession_tc_init(), 0);
    EXPECT_EQ(kwsession_tc_loadall(), 0);
    ASSERT_EQ(hooks.sessions.size(), 1u);
    kwsession_t *l = hooks.sessions[0];
    EXPECT_EQ(uuid_of(l), uuid);
    EXPECT_EQ(l->lifetime, 60);
    EXPECT_STREQ(l->sourceaddr, "4711");
    EXPECT_EQ(l->flags & KWSESSION_FLAG_TC, KWSESSION_FLAG_TC);
    EXPECT_EQ(kwsession_tc_remove(l), 0);
    EXPECT_EQ(kwsession_tc_count(), 0);
    kwsession_tc_shutdown();
}

// Records that do not decode, keys that are not 16 bytes and sessions the
// index refuses make the file be rewritten from memory.
TEST_F(KwsessionStoreTest, BadRecordsRebuildFromMemory)
{
    struct Case {
        const char *name;
        std::string key, value;
        bool refuse;
    } cases[] = {
        {"value does not decode", std::string(16, 'k'), "short", false},
        {"key not 16 bytes", "shortkey", "", false},
        {"refused by the index", "", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(hdb().c_str());
        ASSERT_EQ(kwsession_tc_init(), 0);
        kwsession_t *s = make_session("4711", "0815");
        ASSERT_EQ(kwsession_tc_save(s), 0);
        kwsession_free2(s, 0);
        kwsession_tc_shutdown();
        if (!c.key.empty()) {
            TCHDB *h = tchdbnew();
            ASSERT_TRUE(tchdbopen(h, hdb().c_str(), HDBOWRITER));
            std::string v = c.value.empty() ? std::string(40, '\0') : c.value;
            ASSERT_TRUE(tchdbput(h, c.key.data(), (int)c.key.size(), v.data(), (int)v.size()));
            tchdbclose(h);
            tchdbdel(h);
        }
        StoreHookFake hooks;
        hooks.refuse_sessions = c.refuse;
        hooks.kwsession_save = kwsession_tc_save;
        ASSERT_EQ(kwsession_tc_init(), 0);
        EXPECT_EQ(kwsession_tc_loadall(), 0);
        EXPECT_EQ(hooks.kwsession_save_alls, 1);
        EXPECT_EQ(kwsession_tc_count(), c.refuse ? 0 : 1);
        EXPECT_FALSE(exists(hdb() + ".new"));
        kwsession_tc_shutdown();
    }
}

// A record whose header cannot be read ends the walk through the file: the
// sessions before it load, the file is rewritten from memory, and it takes
// records again (the library refuses every change on a handle that met
// such a record).
TEST_F(KwsessionStoreTest, UnreadableRecordRebuildsFromMemory)
{
    ASSERT_EQ(kwsession_tc_init(), 0);
    std::vector<std::string> uuids;
    for (const char *src : {"1", "2", "3"}) {
        kwsession_t *s = make_session(src, "0815");
        ASSERT_EQ(kwsession_tc_save(s), 0);
        uuids.push_back(uuid_of(s));
        kwsession_free2(s, 0);
    }
    kwsession_tc_shutdown();
    ASSERT_TRUE(zorvtest::break_tc_record_header(hdb(), uuids[1]));

    StoreHookFake hooks;
    hooks.kwsession_save = kwsession_tc_save;
    ASSERT_EQ(kwsession_tc_init(), 0);
    EXPECT_EQ(kwsession_tc_loadall(), 0);
    ASSERT_EQ(hooks.sessions.size(), 1u);
    EXPECT_EQ(uuid_of(hooks.sessions[0]), uuids[0]);
    EXPECT_EQ(hooks.kwsession_save_alls, 1);
    EXPECT_EQ(kwsession_tc_count(), 1);
    EXPECT_FALSE(exists(hdb() + ".new"));
    kwsession_t *more = make_session("4", "0815");
    EXPECT_EQ(kwsession_tc_save(more), 0);
    kwsession_free2(more, 0);
    EXPECT_EQ(kwsession_tc_count(), 2);
    kwsession_tc_shutdown();
}

// LevelDB takes over the hash file's sessions as they are saved; the hash
// file goes with its last record and a restart loads each session once.
TEST_F(KwsessionStoreTest, LevelDbDrainsOldHashFile)
{
    ASSERT_EQ(kwsession_tc_init(), 0);
    for (const char *d : {"1", "2"}) {
        kwsession_t *s = make_session("4711", d);
        ASSERT_EQ(kwsession_tc_save(s), 0);
        kwsession_free2(s, 0);
    }
    kwsession_tc_shutdown();
    std::set<std::string> uuids;
    {
        StoreHookFake hooks;
        ASSERT_EQ(kwsession_leveldb_init(), 0);
        EXPECT_EQ(kwsession_leveldb_loadall(), 0);
        ASSERT_EQ(hooks.sessions.size(), 2u);
        for (kwsession_t *s : hooks.sessions) {
            EXPECT_EQ(s->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LDB), KWSESSION_FLAG_TC);
            ASSERT_EQ(kwsession_leveldb_save(s), 0);
            EXPECT_EQ(s->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LDB), KWSESSION_FLAG_LDB);
            uuids.insert(zorvtest::hex(uuid_of(s)));
        }
        EXPECT_FALSE(exists(hdb()));
        kwsession_leveldb_shutdown();
    }
    EXPECT_EQ(zorvtest::ldb_hex_keys(spool_.path() + "/leveldb/kwsession"), uuids);
    StoreHookFake hooks;
    ASSERT_EQ(kwsession_leveldb_init(), 0);
    EXPECT_EQ(kwsession_leveldb_loadall(), 0);
    ASSERT_EQ(hooks.sessions.size(), 2u);
    kwsession_t *never = make_session("1", "2");
    EXPECT_EQ(kwsession_leveldb_remove(never), 0);
    kwsession_free2(never, 0);
    EXPECT_EQ(kwsession_leveldb_remove(hooks.sessions[0]), 0);
    kwsession_leveldb_shutdown();
    EXPECT_EQ(zorvtest::ldb_hex_keys(spool_.path() + "/leveldb/kwsession").size(), 1u);
}

// The spool file of a session: its name from the hexadecimal addresses,
// its lines, its mode, and its deletion.
TEST_F(KwsessionStoreTest, SpoolFile)
{
    dirinfo_init();
    kwsession_t *s = make_session("1", "2");
    s->target->lb = 1;
    ASSERT_EQ(kwsession_file_save(s), 0);
    ASSERT_NE(s->filename, nullptr);
    std::string path = s->filename;
    EXPECT_EQ(path, spool_.path() + "/kwsession/000/000/000/kwsession-31-32.dat");
    EXPECT_EQ(zorvtest::read_file(path), "sourceaddr: 1\ndestaddr: 2\nexpires: 1700000000\n"
                                         "lifetime: 3600\nusername: bob\nlb: 1\nset: 30=780A79\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s->flags & KWSESSION_FLAG_FILE, KWSESSION_FLAG_FILE);
    EXPECT_EQ(dirinfo_count(s->dirinfo), 1);
    dirinfo_t *node = s->dirinfo;
    kwsession_file_remove(s);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(dirinfo_count(node), 0);
    kwsession_free2(s, 0);
    dirinfo_clear();
}

} // namespace
