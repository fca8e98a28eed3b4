/*
 * Tests the blocking of destination addresses that keep failing, against a real database server.
 * The fixture writes a configuration, runs failure_init on it and captures the log; failure_update
 * then records results and failure_blocked asks whether an address must wait. Tests that need the
 * table first run failure_init without it, execute the CREATE TABLE statement it logs, and
 * initialise again. The configuration, the directory and the database profile are globals, so the
 * fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "dynconf3.h"
#include "failure.h"
#include "log.h"
#include "logcapture.h"
#include "mariadb.h"
#include "memory.h"
#include "sqldb.h"
#include "testutil.h"
#include "util.h"

namespace {

class FailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_ = std::make_unique<zorvtest::LogCapture>(XLOG_DEBUG);
        // The old pointer is kept because zorvdir is replaced by a heap copy, which TearDown frees
        // before restoring the original.
        saved_dir_ = zorvdir;
        zorvdir = xstrdup(dir_.path().c_str());
        dynconf3_init();
    }

    void TearDown() override
    {
        // back to off for the next test
        globalprofile = nullptr;
        // This needs the temporary directory and dynconf3 still in place, so it comes before both
        // are undone. The profile is cleared first because it points into this fixture object,
        // which is about to go away.
        init("");
        dynconf3_destroy();
        zorv_free(zorvdir);
        zorvdir = saved_dir_;
        if (db_) {
            // Each test must have given back the SQL handles it took; one left busy would carry
            // over into the next test.
            EXPECT_EQ(zorvtest::sql_busy_handles(), 0);
        }
        zorvtest::sql_target(0, "");
        logs_.reset();
    }

    // The program's server with an empty test database in db_; without
    // one the test is skipped (no server programs) or fails.
    void need_db()
    {
        // db_ stays null when there is no server, so callers have to test it. They also check
        // HasFatalFailure, because a failed ASSERT in here returns only from this helper and not
        // from the test.
        db_ = zorvtest::test_mariadb();
        if (!db_)
            return;
        zorvtest::sql_target(db_->port(), db_->database());
        // A table left by an earlier test would hide the missing-table case and bring old rows
        // along.
        ASSERT_TRUE(db_->exec("DROP TABLE IF EXISTS failed_addresses"));
        globalprofile = &profile_;
    }

    // failure_init over a snapshot of these general keys; the log text
    // written meanwhile goes to *log
    int init(const std::string &cfg, std::string *log = nullptr)
    {
        zorvtest::write_file(dir_.file("server.cfg"), cfg);
        logs_->begin();
        dynconf3_t *conf = dynconf3_new();
        int rc = failure_init(conf);
        // The capture ends before the snapshot is discarded, so *log holds only what was written
        // while loading and initialising.
        std::string text = logs_->end();
        dynconf3_discard(conf);
        if (log)
            *log = text;
        return rc;
    }

    void create_table()
    {
        // Needs need_db first, so that a profile is set and the table is absent. This init is
        // expected to fail and its result is ignored; only the logged statement matters. Callers
        // must run init again afterwards to switch the feature on.
        std::string log;
        init("FAIL_DESTADDR_MAX=3\n", &log);
        size_t a = log.find("CREATE TABLE");
        size_t b = log.find(");", a);
        ASSERT_NE(a, std::string::npos) << log;
        ASSERT_NE(b, std::string::npos) << log;
        std::string out;
        // The length b + 2 - a keeps the closing ");" in the statement. Running the logged text
        // itself proves that an administrator could paste it.
        ASSERT_EQ(db_->client(log.substr(a, b + 2 - a) + "\n", &out), 0) << out;
    }

    // failure_count, next_delay and the seconds until retry_after of the row
    std::vector<long> row(const std::string &addr)
    {
        // The remaining time is computed by the server, so its clock is the only one involved. The
        // result is empty unless exactly one row matches, and a NULL column becomes -1.
        auto rows = db_->query("SELECT failure_count, next_delay, "
                               "TIMESTAMPDIFF(SECOND, NOW(), retry_after) FROM failed_addresses "
                               "WHERE destaddr = '" + addr + "'");
        std::vector<long> out;
        if (rows.size() == 1)
            for (const auto &v : rows[0])
                out.push_back(v ? std::stol(*v) : -1);
        return out;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogCapture> logs_;
    char *saved_dir_ = nullptr;
    zorvtest::MariaDb *db_ = nullptr;
    dbprofile_t profile_{.name = (char *)"main"};
};

TEST_F(FailureTest, OffWithoutTheKeyAndFailingWithoutAProfile)
{
    EXPECT_EQ(init(""), 0);
    EXPECT_EQ(init("FAIL_DESTADDR_MAX=0\n"), 0);
    // While the feature is off, updates are ignored and nothing is blocked, even though no
    // database is configured.
    failure_update("4711", 0);
    EXPECT_EQ(failure_blocked("4711"), 0);
    std::string log;
    // No need_db here, so globalprofile is null and init must refuse. The calls after it show that
    // a failed init leaves the feature off.
    EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n", &log), -1);
    EXPECT_NE(log.find("The FAIL_DESTADDR_MAX option requires DBPROFILE to be set."),
              std::string::npos)
        << log;
    failure_update("4711", 0);
    EXPECT_EQ(failure_blocked("4711"), 0);
}

TEST_F(FailureTest, MissingTableIsReportedWithAStatementThatCreatesIt)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    std::string log;
    EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n", &log), -1);
    EXPECT_NE(log.find("The option FAIL_DESTADDR_MAX is set, but the database table "
                       "failed_addresses is missing. This table can be created using the SQL "
                       "below."),
              std::string::npos)
        << log;
    create_table();
    EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n"), 0);
    EXPECT_EQ(failure_verify_db(), 1);
    // Sorting by position makes the indexes below reliable: cols[2] is the third column of the
    // table.
    auto cols = db_->query("SELECT COLUMN_NAME, COLUMN_TYPE, COLUMN_DEFAULT FROM "
                           "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                           "TABLE_NAME = 'failed_addresses' ORDER BY ORDINAL_POSITION");
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_EQ(cols[2][0], "failure_count");
    EXPECT_EQ(cols[2][2], "1");
    EXPECT_EQ(cols[3][0], "next_delay");
    EXPECT_EQ(cols[3][2], "900");
    auto idx = db_->query("SELECT INDEX_NAME, NON_UNIQUE FROM information_schema.STATISTICS "
                          "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'failed_addresses' "
                          "AND COLUMN_NAME = 'destaddr'");
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(idx[0][0], "unique_failed_addresses_destaddr");
    // NON_UNIQUE 0 means the index is unique, so an address can have only one row.
    EXPECT_EQ(idx[0][1], "0");
}

TEST_F(FailureTest, IncompleteTableIsReported)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    // The table exists but lacks next_delay and retry_after, which must lead to a different
    // message than a missing table.
    ASSERT_TRUE(db_->exec("CREATE TABLE failed_addresses (destaddr VARCHAR(255) NOT NULL, "
                          "failure_count TINYINT UNSIGNED NOT NULL DEFAULT 1)"));
    std::string log;
    EXPECT_EQ(init("FAIL_DESTADDR_MAX=3\n", &log), -1);
    EXPECT_NE(log.find("The database table failed_addresses used by the FAIL_DESTADDR_MAX option "
                       "exists, but does not have all the necessary columns. Please recreate it "
                       "using the SQL below."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CREATE TABLE failed_addresses"), std::string::npos);
}

TEST_F(FailureTest, BlocksFromTheThirdFailureForADoublingTimeCappedByThePause)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    create_table();
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=3\nFAIL_DESTADDR_MAX_PAUSE=1h\n"), 0);
    // The wait uses the delay stored before the update, and the stored delay is then doubled up to
    // the pause. The third failure waits 900 and stores 1800, the fourth waits 1800 and stores
    // 3600, and from the fifth on both stay at 3600. The first two failures only count.
    struct {
        int failures; // total after this step
        long count, delay, retry_in; // retry_in < 0: not blocked
    } steps[] = {
        {1, 1, 900, -1},
        {2, 2, 900, -1},
        {3, 3, 1800, 900},
        {4, 4, 3600, 1800},
        {5, 5, 3600, 3600},
        {6, 6, 3600, 3600},
    };
    for (const auto &s : steps) {
        failure_update("4711", 0);
        std::vector<long> r = row("4711");
        ASSERT_EQ(r.size(), 3u) << s.failures;
        EXPECT_EQ(r[0], s.count) << s.failures;
        EXPECT_EQ(r[1], s.delay) << s.failures;
        if (s.retry_in < 0) {
            EXPECT_LE(r[2], 0) << s.failures;
            EXPECT_EQ(failure_blocked("4711"), 0) << s.failures;
        } else {
            // Up to three seconds may pass between the update and the query, so the remaining time
            // is checked as a range.
            EXPECT_GE(r[2], s.retry_in - 3) << s.failures;
            EXPECT_LE(r[2], s.retry_in) << s.failures;
            EXPECT_EQ(failure_blocked("4711"), 1) << s.failures;
        }
    }
    // other addresses are not touched
    EXPECT_EQ(failure_blocked("4712"), 0);
    // one success clears the address
    failure_update("4711", 1);
    EXPECT_TRUE(row("4711").empty());
    EXPECT_EQ(failure_blocked("4711"), 0);
    // Success deletes the row rather than resetting its counter, so the next failure would start
    // from 1 again.
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM failed_addresses")[0][0], "0");
}

TEST_F(FailureTest, AMaximumOfOneBlocksAtTheFirstFailure)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    create_table();
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=1\nFAIL_DESTADDR_MAX_PAUSE=20m\n"), 0);
    // The first failure already waits the initial 900, while doubling to 1800 is cut to the 20
    // minute pause, 1200. Later failures therefore wait 1200.
    struct {
        long count, delay, retry_in;
    } steps[] = {{1, 1200, 900}, {2, 1200, 1200}, {3, 1200, 1200}};
    for (const auto &s : steps) {
        failure_update("4711", 0);
        std::vector<long> r = row("4711");
        ASSERT_EQ(r.size(), 3u) << s.count;
        EXPECT_EQ(r[0], s.count);
        EXPECT_EQ(r[1], s.delay);
        EXPECT_GE(r[2], s.retry_in - 3) << s.count;
        EXPECT_LE(r[2], s.retry_in) << s.count;
        EXPECT_EQ(failure_blocked("4711"), 1) << s.count;
    }
}

TEST_F(FailureTest, AddressesAreQuotedAndStoredWithoutSurroundingBlanks)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    create_table();
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=1\n"), 0);
    failure_update(" 4711 ", 0);
    EXPECT_EQ(row("4711").size(), 3u);
    // failure_update trims the address but failure_blocked looks it up as given, so the leading
    // blank finds no row.
    EXPECT_EQ(failure_blocked(" 4711 "), 0);
    EXPECT_EQ(failure_blocked("4711"), 1);
    // Unquoted, this text would turn a WHERE clause into one that matches each row. The counts
    // below show it is stored as one more address and that its removal leaves 4711 alone.
    const char *odd = "x' OR '1'='1";
    failure_update(odd, 0);
    EXPECT_EQ(failure_blocked(odd), 1);
    EXPECT_EQ(failure_blocked("y"), 0);
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM failed_addresses")[0][0], "2");
    failure_update(odd, 1);
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM failed_addresses")[0][0], "1");
}

TEST_F(FailureTest, PauseValues)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    create_table();
    // A missing key gives one day without a complaint. A second number, an unknown unit or plain
    // text gives the same day but is reported. 99999999w is far beyond an int of seconds and is
    // held at 2147483647 silently.
    struct {
        const char *value;
        int seconds;
        bool complaint;
    } cases[] = {
        {"", 86400, false},    {"45", 45, false},      {"30m", 1800, false},
        {"1h", 3600, false},   {"2d", 172800, false},  {"1w", 604800, false},
        {"1h:2", 86400, true}, {"2x", 86400, true},    {"abc", 86400, true},
        {"99999999w", 2147483647, false},
    };
    for (const auto &k : cases) {
        std::string cfg = "FAIL_DESTADDR_MAX=2\n";
        if (*k.value)
            cfg += std::string("FAIL_DESTADDR_MAX_PAUSE=") + k.value + "\n";
        std::string log;
        ASSERT_EQ(init(cfg, &log), 0) << k.value;
        // The limit is logged on each successful init, so the log reveals the value in use without
        // waiting for a block.
        EXPECT_NE(log.find("failure_init_pause: Will pause failed addresses for a maximum of " +
                           std::to_string(k.seconds) + " seconds"),
                  std::string::npos)
            << k.value << ": " << log;
        EXPECT_EQ(log.find("failure_init_pause: The FAIL_DESTADDR_MAX_PAUSE value should be "
                           "either a number or a number followed by a time unit (s, m, h, d, w)") !=
                      std::string::npos,
                  k.complaint)
            << k.value << ": " << log;
    }
}

TEST_F(FailureTest, ColumnMaximaOfRealColumnTypes)
{
    need_db();
    if (!db_ || HasFatalFailure())
        return;
    // Real columns are used so that the type strings come from the server's own DESCRIBE, in the
    // form get_max_value_for_type has to read.
    ASSERT_TRUE(db_->exec("CREATE TABLE failed_addresses (a TINYINT UNSIGNED, b SMALLINT, "
                          "c SMALLINT UNSIGNED, d MEDIUMINT, e MEDIUMINT UNSIGNED, f INT, "
                          "g INT UNSIGNED, h TINYINT, i BIGINT)"));
    auto rows = db_->query("DESCRIBE failed_addresses");
    ASSERT_EQ(rows.size(), 9u);
    // BIGINT is not recognised and falls back to 127, the same number as a signed TINYINT.
    const long long want[] = {255, 32767, 65535, 8388607, 16777215, 2147483647LL,
                              4294967295LL, 127, 127};
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_TRUE(rows[i][1]);
        EXPECT_EQ(get_max_value_for_type(rows[i][1]->c_str()), want[i]) << *rows[i][1];
        // the value fits the column, one more does not
        if (want[i] != 127 || *rows[i][1] == "tinyint(4)") {
            std::string col = *rows[i][0];
            EXPECT_TRUE(db_->exec("INSERT INTO failed_addresses (" + col + ") VALUES (" +
                                  std::to_string(want[i]) + ")"));
            // Refusing the larger number relies on strict SQL mode; otherwise the server would
            // clip it and accept the row.
            EXPECT_FALSE(db_->exec("INSERT INTO failed_addresses (" + col + ") VALUES (" +
                                   std::to_string(want[i] + 1) + ")"));
        }
    }
    EXPECT_EQ(get_max_value_for_type(nullptr), 127);
}

} // namespace
