// ctest-labels: tsan
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorstate.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "qap.h"
#include "storage.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The system interpreter carries the LevelDB binding (python3-plyvel).
std::string python()
{
    return exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

class ConnectorStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        neighbours().reset();
        zorvtest::set_spooldir(spool_.path());
        connector_init();
    }
    void TearDown() override
    {
        connectorstate_shutdown();
        drop_connectors();
        zorvtest::set_spooldir("");
    }
    static void drop_connectors()
    {
        zorvtest::release_connectors();
    }
    // A daemon restart as far as the store and the connectors go.
    void restart(int backend)
    {
        connectorstate_shutdown();
        drop_connectors();
        connector_init();
        ASSERT_EQ(connectorstate_init(backend), 0);
    }
    static connector_t *make(const char *name)
    {
        connector_t *c = connector_create(name);
        connector_add(c);
        return c;
    }
    static bool blocked(connector_t *c)
    {
        return (connector_getflags(c, 1) & CONN_F2_BLOCKED) != 0;
    }
    static void block(connector_t *c, bool on)
    {
        if (on)
            connector_setflags(c, 1, CONN_F2_BLOCKED);
        else
            connector_clearflags(c, 1, CONN_F2_BLOCKED);
    }
    // The record of key in the closed LevelDB store, in hex; "none" when absent.
    static std::string leveldb_record(const std::string &key)
    {
        int status = -1;
        std::string out = zorvtest::run_command(
            python() + " -c 'import plyvel,sys; db=plyvel.DB(sys.argv[1]); "
                       "v=db.get(sys.argv[2].encode()); "
                       "print(\"none\" if v is None else v.hex())' " +
                zorvtest::ldb_path("connectorstate") + " " + key + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return out.substr(0, out.find('\n'));
    }
    std::string hdb() const { return zorvtest::tc_path("connectorstate"); }
    // A hash file made by the Tokyo Cabinet tools, holding name -> hexvalue.
    void make_hdb(const std::string &name, const std::string &hexvalue)
    {
        std::string hexkey;
        char b[3];
        for (unsigned char ch : name) {
            snprintf(b, sizeof b, "%02x", ch);
            hexkey += b;
        }
        int status = -1;
        std::string out = zorvtest::run_command("tchmgr create " + hdb() + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        if (hexvalue.empty())
            return;
        out = zorvtest::run_command(
            "tchmgr put -sx " + hdb() + " " + hexkey + " " + hexvalue + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }
    zorvtest::TempDir spool_;
};

// Block, close, reopen: the connector loads blocked; unblocking removes the
// record, since a state without the blocked bit is the empty value.
TEST_F(ConnectorStateTest, BlockSurvivesARestart)
{
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = make("SMSC1");
    make("SMSC2");
    block(c, true);
    EXPECT_EQ(connectorstate_save(c), 0);

    restart(BACKEND_LEVELDB);
    c = make("SMSC1");
    connector_t *other = make("SMSC2");
    EXPECT_FALSE(blocked(c));
    connectorstate_load(c);
    connectorstate_load(other);
    EXPECT_TRUE(blocked(c));
    EXPECT_FALSE(blocked(other));
    // loading never unblocks
    connectorstate_load(c);
    EXPECT_TRUE(blocked(c));
    // LevelDB alone: no hash file is made
    EXPECT_FALSE(exists(hdb()));

    connectorstate_shutdown();
    EXPECT_EQ(leveldb_record("SMSC1"), "0001000000");
    EXPECT_EQ(leveldb_record("SMSC2"), "none");

    restart(BACKEND_LEVELDB);
    c = make("SMSC1");
    connectorstate_load(c);
    ASSERT_TRUE(blocked(c));
    block(c, false);
    EXPECT_EQ(connectorstate_save(c), 0);
    connectorstate_shutdown();
    EXPECT_EQ(leveldb_record("SMSC1"), "none");
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *again = make("SMSC1B");
    connectorstate_load(again);
    EXPECT_FALSE(blocked(again));
}

// With LevelDB configured, a state found only in the older hash file is
// applied, and the file disappears once its last record goes.
TEST_F(ConnectorStateTest, StateOnlyInTheHashFile)
{
    make_hdb("SMSC1", "0001000000");
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    EXPECT_TRUE(exists(hdb())); // holds a record: kept
    connector_t *c = make("SMSC1");
    connector_t *other = make("SMSC2");
    connectorstate_load(c);
    connectorstate_load(other);
    EXPECT_TRUE(blocked(c));
    EXPECT_FALSE(blocked(other));

    // saving a block of another connector keeps the file
    block(other, true);
    EXPECT_EQ(connectorstate_save(other), 0);
    block(other, false);
    EXPECT_EQ(connectorstate_save(other), 0);
    EXPECT_TRUE(exists(hdb()));

    block(c, false);
    EXPECT_EQ(connectorstate_save(c), 0);
    EXPECT_FALSE(exists(hdb()));
    // the store goes on without the file
    block(c, true);
    EXPECT_EQ(connectorstate_save(c), 0);
    EXPECT_FALSE(exists(hdb()));
    restart(BACKEND_LEVELDB);
    c = make("SMSC1");
    connectorstate_load(c);
    EXPECT_TRUE(blocked(c));
}

// Saves from many threads while the hash file empties and goes: none of
// them uses the file or its lock after the removal.
TEST_F(ConnectorStateTest, SavesFromThreadsWhileTheHashFileGoes)
{
    make_hdb("SMSC0", "0001000000");
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *first = make("SMSC0");
    connectorstate_load(first);
    ASSERT_TRUE(blocked(first));
    std::vector<connector_t *> cs;
    for (int i = 1; i <= 8; i++)
        cs.push_back(make(("SMSC" + std::to_string(i)).c_str()));
    std::vector<std::thread> threads;
    for (connector_t *c : cs)
        threads.emplace_back([c] {
            for (int round = 0; round < 50; round++) {
                for (bool on : {true, false}) {
                    block(c, on);
                    EXPECT_EQ(connectorstate_save(c), 0);
                }
            }
        });
    block(first, false);
    EXPECT_EQ(connectorstate_save(first), 0);
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(exists(hdb()));
    restart(BACKEND_LEVELDB);
    for (int i = 0; i <= 8; i++) {
        connector_t *c = make(("SMSC" + std::to_string(i)).c_str());
        connectorstate_load(c);
        EXPECT_FALSE(blocked(c)) << i;
    }
}

TEST_F(ConnectorStateTest, EmptyHashFileIsRemovedAtStart)
{
    make_hdb("SMSC1", "");
    ASSERT_TRUE(exists(hdb()));
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    EXPECT_FALSE(exists(hdb()));
}

// The Tokyo Cabinet back end keeps its file, empty or not.
TEST_F(ConnectorStateTest, HashFileBackEnd)
{
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    EXPECT_TRUE(exists(hdb()));
    EXPECT_EQ(neighbours().count("ldb_open"), 0);
    connector_t *c = make("SMSC1");
    block(c, true);
    EXPECT_EQ(connectorstate_save(c), 0);
    restart(BACKEND_TC);
    c = make("SMSC1");
    connectorstate_load(c);
    EXPECT_TRUE(blocked(c));
    block(c, false);
    EXPECT_EQ(connectorstate_save(c), 0);
    EXPECT_TRUE(exists(hdb()));
    restart(BACKEND_TC);
    c = make("SMSC1");
    connectorstate_load(c);
    EXPECT_FALSE(blocked(c));
}

// A failed write is reported to the caller and logged at ERROR.
TEST_F(ConnectorStateTest, FailedWriteReturnsMinusOne)
{
    zorvtest::LogCapture logs(XLOG_ERROR);
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    connector_t *c = make("SMSC1");
    block(c, true);
    neighbours().answer("ldb_update_record", -1);
    logs.begin();
    EXPECT_EQ(connectorstate_save(c), -1);
    EXPECT_EQ(logs.end(), "connectorstate_save: SMSC1 could not save connector state in leveldb\n");
    neighbours().reset();
    restart(BACKEND_LEVELDB);
    c = make("SMSC1");
    connectorstate_load(c);
    EXPECT_FALSE(blocked(c));
}

TEST_F(ConnectorStateTest, StartFailsWithoutTheLevelDbStore)
{
    neighbours().answer("ldb_open", 0);
    EXPECT_EQ(connectorstate_init(BACKEND_LEVELDB), -1);
}

} // namespace
