// zorv-sql: real
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db.h"
#include "log.h"
#include "sqltest.h"
#include "zorvschema.h"

namespace {

// The tables as the SQL script of version 0 made them, before any step of
// the upgrade; every table a step describes is there.
const char *const fixture[] = {
    "CREATE TABLE zs_zorvsystem (keyname VARCHAR(32) NOT NULL, value VARCHAR(255), "
    "INDEX idx_zorvsystem_keyname (keyname))",
    "CREATE TABLE zs_zorvuser (userid INTEGER AUTO_INCREMENT PRIMARY KEY, username VARCHAR(16), "
    "password VARCHAR(16))",
    "CREATE TABLE zs_zorvuseraccess (userid INTEGER, connector VARCHAR(80))",
    "CREATE TABLE zs_connectorlog (logid INTEGER AUTO_INCREMENT PRIMARY KEY, id INTEGER, "
    "connector VARCHAR(64), reason VARCHAR(80), sourceaddr VARCHAR(64), destaddr VARCHAR(64), "
    "smscop INTEGER)",
    "CREATE TABLE zs_messageoption (id INTEGER, optionkey INTEGER, optionvalue TEXT)",
    "CREATE TABLE zs_messagebody (id INTEGER, body TEXT, INDEX idx_mbody (id))",
    "CREATE TABLE zs_routelog (msgid INTEGER, username VARCHAR(16), retcode INTEGER, "
    "startsecs INTEGER, endsecs INTEGER)",
    "CREATE TABLE zs_pbentry (id INTEGER AUTO_INCREMENT PRIMARY KEY, pbid INTEGER, "
    "destaddr VARCHAR(20))",
    "CREATE TABLE zs_monthlysummary (month INTEGER, username VARCHAR(16), messages INTEGER)",
    "CREATE TABLE zs_pdulog (id INTEGER AUTO_INCREMENT PRIMARY KEY, pdu TEXT)",
    "CREATE TABLE zs_cfg_connectors (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), "
    "connector_order INTEGER)",
    "CREATE TABLE zs_cfg_connectoroptions (connectorid INTEGER, keyorder INTEGER, "
    "keyname VARCHAR(64), value VARCHAR(255))",
    "CREATE TABLE zs_cfg_general (keyname VARCHAR(64), value VARCHAR(255), keyorder INTEGER)",
    "CREATE TABLE zs_cfg_plugins (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), "
    "instances INTEGER, `offset` INTEGER, library VARCHAR(255), config VARCHAR(255), "
    "updated DATETIME NOT NULL)",
    "CREATE TABLE zs_cfg_satpools (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), "
    "threaded TINYINT, quoted_reply TINYINT, ignore_destaddr TINYINT, random TINYINT, "
    "expire INTEGER, addressrange VARCHAR(255), updated DATETIME NOT NULL)",
};

// The same fifteen names that fixture creates. Its CREATE TABLE statements have no IF NOT EXISTS,
// so a table made there but left out here would make the next make_fixture fail if it is still in
// the database.
const std::vector<std::string> tables = {
    "zs_zorvsystem", "zs_zorvuser", "zs_zorvuseraccess", "zs_connectorlog", "zs_messageoption",
    "zs_messagebody", "zs_routelog", "zs_pbentry", "zs_monthlysummary", "zs_pdulog",
    "zs_cfg_connectors", "zs_cfg_connectoroptions", "zs_cfg_general", "zs_cfg_plugins",
    "zs_cfg_satpools"};

// One message handed to capture, kept with its exit code and level so that a test can compare all
// three.
struct Report {
    int exitcode;
    int level;
    std::string text;
};
// Global because the hook is a plain function without a context argument. It outlives a single
// test, so SetUp empties it, and a test that counts the reports of one call empties it again
// first.
std::vector<Report> reports;

// Stands in for the normal handling of a report: the exit code is only recorded, so a test goes on
// after a report that asks for exit code 1. The text is copied into a std::string and does not
// depend on the caller's buffer afterwards.
void capture(int exitcode, int level, const char *text)
{
    reports.push_back({exitcode, level, text});
}

class SchemaTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        // A skip or fatal failure in the base class returns only from its own SetUp, so it has to
        // be asked for here before the database is used.
        SqlTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        reports.clear();
        zorv_set_pipelog(capture);
        // With 0 the upgrade asks for confirmation; a test that wants to go without the question
        // sets 1 itself.
        zorv_set_yes(0);
        // The prefix has to be zs_, since the fixture's SQL and the expected statements spell the
        // table names out with it.
        ASSERT_EQ(load("TABLE_PREFIX=zs_\n"), 0);
        drop(tables);
        // These two are not made by make_fixture and so are not in tables; copies left in the
        // database are dropped separately.
        for (const char *t : {"zs_billing", "zs_tariffs"})
            drop({t});
    }
    // googletest calls this after a failed or skipped SetUp too. The hook, the streams and the yes
    // flag are process-wide, so they are put back here for whatever test runs next.
    void TearDown() override
    {
        zorv_set_pipelog(nullptr);
        zorv_set_upgrade_streams(nullptr, nullptr);
        zorv_set_yes(0);
        SqlTest::TearDown();
    }
    // The ASSERT leaves only this helper at the first statement that fails; the calling test
    // carries on and is marked as failed.
    void make_fixture()
    {
        for (const char *sql : fixture) {
            std::string err;
            ASSERT_TRUE(db_->exec(sql, &err)) << sql << ": " << err;
        }
    }
    // Deletes before it inserts, so that at most one version row exists, which stored_version
    // relies on. A negative v leaves no row at all: after set_version(-1) the table is there but
    // names no version.
    void set_version(int v)
    {
        db_->exec("DELETE FROM zs_zorvsystem WHERE keyname = 'zorvschema'");
        if (v >= 0) {
            ASSERT_TRUE(db_->exec("INSERT INTO zs_zorvsystem VALUES ('zorvschema', '" +
                                  std::to_string(v) + "')"));
        }
    }
    // Gives -1 unless there is exactly one version row, and -9 when that row holds NULL, so the
    // two cases can be told apart in a failure message.
    int stored_version()
    {
        auto rows = db_->query("SELECT value FROM zs_zorvsystem WHERE keyname = 'zorvschema'");
        return rows.size() == 1 ? std::stoi(rows[0][0].value_or("-9")) : -1;
    }
    // zorv_upgradeschema with the answer on its input; what it wrote in
    // *out, its result, *any in any
    int upgrade(int forreal, const std::string &answer, std::string *out, int *any)
    {
        // The stream reads straight from the answer's memory, opened for reading only, so the cast
        // does not lead to a write into the const string.
        FILE *in = fmemopen((void *)answer.data(), answer.size(), "r");
        char *buf = nullptr;
        size_t len = 0;
        // buf and len are filled in by the stream and are only dependable after a flush or close.
        FILE *err = open_memstream(&buf, &len);
        // An empty answer stands for end of input at the first read, which /dev/null gives.
        if (answer.empty()) {
            fclose(in);
            in = fopen("/dev/null", "r");
        }
        zorv_set_upgrade_streams(in, err);
        int rc = zorv_upgradeschema(forreal, any);
        // The streams are taken back before they are closed, so the upgrade code keeps no pointer
        // to a closed FILE.
        zorv_set_upgrade_streams(nullptr, nullptr);
        fclose(in);
        // Has to come before *out is made: closing flushes the rest and settles buf and len. The
        // buffer then belongs to the caller, hence the free below.
        fclose(err);
        *out = std::string(buf, len);
        free(buf);
        return rc;
    }
    // A text picture of the schema, one line per column with a blank after each value, as in
    // "zs_routelog msgid 1 bigint(20) NO ...". The fixed order makes two pictures comparable as
    // strings, and a search for "table column " finds a column.
    std::string columns()
    {
        std::string s;
        // The doubled backslash reaches SQL as \_, a literal underscore; a bare _ in LIKE would
        // match any character.
        for (const auto &r :
             db_->query("SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, "
                        "IS_NULLABLE, COALESCE(COLUMN_DEFAULT, '-'), EXTRA FROM "
                        "information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                        db_->database() + "' AND TABLE_NAME LIKE 'zs\\_%' "
                        "ORDER BY TABLE_NAME, ORDINAL_POSITION")) {
            for (const auto &c : r)
                s += c.value_or("NULL") + " ";
            s += "\n";
        }
        return s;
    }
    // Relies on each statement being printed on a line of its own; blank lines are dropped, so the
    // indexes count statements.
    std::vector<std::string> statements(const std::string &printed)
    {
        std::vector<std::string> v;
        for (const auto &l : zorvtest::split_lines(printed))
            if (!l.empty())
                v.push_back(l);
        return v;
    }
};

TEST_F(SchemaTest, FixtureTablesAreMigratedFromNoVersionToTheCurrentOne)
{
    // No set_version follows: zs_zorvsystem exists but is empty, which is the "no version" start.
    make_fixture();
    int any = 0;
    std::string out;
    EXPECT_EQ(upgrade(1, "yes\n", &out, &any), 0) << out;
    EXPECT_EQ(any, 1);
    EXPECT_EQ(stored_version(), 46);
    EXPECT_NE(out.find("*** ZORV is about to modify your database tables! ***"),
              std::string::npos);
    EXPECT_NE(out.find("Applying: INSERT INTO zs_zorvsystem (keyname,value) VALUES "
                       "('zorvschema','0')\n completed in 1 secs.\n"),
              std::string::npos);
    EXPECT_TRUE(reports.empty());
    // Kept to compare with the tables after the second pass from version 23.
    std::string cols = columns();
    for (const char *want : {"zs_zorvuser valid_sources ", "zs_zorvuser crypt_password ",
                             "zs_zorvuser charge_balance ", "zs_routelog charge ",
                             "zs_routelog msgid 1 bigint(20) NO", "zs_cfg_satpools softfail ",
                             "zs_cfg_plugins dbprofile ", "zs_cfg_connectors disabled "})
        EXPECT_NE(cols.find(want), std::string::npos) << want;
    EXPECT_EQ(cols.find("zs_messageoption rowid"), std::string::npos);
    // retcode is in the fixture's zs_routelog, so its absence shows that a step removed it.
    EXPECT_EQ(cols.find("zs_routelog retcode"), std::string::npos);

    // once more: up to date, nothing asked, nothing run
    EXPECT_EQ(upgrade(1, "", &out, &any), 0);
    // The empty answer would have refused the upgrade with -1 had the question been asked.
    EXPECT_EQ(any, 0);
    EXPECT_EQ(out, "");

    // back to 23: every step from there runs again, the changes that are
    // made already count as done, and the tables come out the same
    set_version(23);
    EXPECT_EQ(upgrade(1, "yes\n", &out, &any), 0) << out;
    EXPECT_EQ(stored_version(), 46);
    EXPECT_EQ(columns(), cols);
    // 1060 is the server's code for a duplicate column name, here from an ADD of a column that the
    // first pass made.
    EXPECT_FALSE(lines_with("was applied before (error 1060), going on").empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(zorv_versioncheck(), 0);
    EXPECT_EQ(globalprofile_schema, 46);
}

TEST_F(SchemaTest, PrintedStatementsAndTheConfirmation)
{
    make_fixture();
    int any = 0;
    std::string out;
    set_version(46);
    EXPECT_EQ(upgrade(0, "", &out, &any), 0);
    EXPECT_EQ(any, 0);
    EXPECT_EQ(out, "");

    // One version behind gives a single step: look at the table, change it, then store the new
    // number.
    set_version(45);
    EXPECT_EQ(upgrade(0, "", &out, &any), 0);
    EXPECT_EQ(any, 1);
    EXPECT_EQ(statements(out),
              (std::vector<std::string>{
                  "DESCRIBE zs_zorvuser;", "ALTER TABLE zs_zorvuser ADD valid_sources VARCHAR(255);",
                  "UPDATE zs_zorvsystem SET value=46 WHERE keyname='zorvschema';"}));
    EXPECT_EQ(stored_version(), 45); // printed, not run

    set_version(-1);
    EXPECT_EQ(upgrade(0, "", &out, &any), 0);
    auto all = statements(out);
    ASSERT_GT(all.size(), 200u);
    EXPECT_EQ(all[0], "DESCRIBE zs_zorvsystem;");
    EXPECT_EQ(all[1], "INSERT INTO zs_zorvsystem (keyname,value) VALUES ('zorvschema','0');");
    // Version 0 ends with its own UPDATE like the later ones, although the INSERT has just stored
    // 0.
    EXPECT_EQ(all[2], "UPDATE zs_zorvsystem SET value=0 WHERE keyname='zorvschema';");
    EXPECT_EQ(all.back(), "UPDATE zs_zorvsystem SET value=46 WHERE keyname='zorvschema';");
    // the two blanks of an ALTER text that begins with one
    EXPECT_NE(out.find("ALTER TABLE zs_zorvuser  ADD creditssenddec INTEGER DEFAULT 0;"),
              std::string::npos);
    EXPECT_NE(out.find("ALTER TABLE zs_zorvuser ADD created DATETIME, ADD company VARCHAR(64), "
                       "ADD phone VARCHAR(80), ADD forcesourceaddr VARCHAR(64), ADD extra1 "
                       "VARCHAR(255), "),
              std::string::npos);

    // only "yes" goes on
    set_version(45);
    // A different word, end of input, a longer word that begins with yes, and capitals: each is
    // refused with -1 and leaves version 45 in place.
    for (const char *answer : {"no\n", "", "yess\n", "YES\n"}) {
        EXPECT_EQ(upgrade(1, answer, &out, &any), -1) << answer;
        EXPECT_NE(out.find("Have you made a complete backup and want to continue (yes/no)? "),
                  std::string::npos);
        EXPECT_EQ(stored_version(), 45) << answer;
    }
    // Blanks around the word do not matter.
    EXPECT_EQ(upgrade(1, "  yes \n", &out, &any), 0);
    EXPECT_EQ(stored_version(), 46);
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_NAME = "
                         "'zs_zorvuser' AND COLUMN_NAME = 'valid_sources'")[0][0]
                  .value_or(""),
              "1");
}

TEST_F(SchemaTest, AFailingCriticalStatementStopsTheRun)
{
    make_fixture();
    drop({"zs_monthlysummary"}); // step 20 describes it
    // The run gets from 19 to 20, stores 20, then fails on the way to 21. The number is written
    // only after a step's statements, so a later run can resume there.
    set_version(19);
    int any = 0;
    std::string out;
    // Needed with the empty input, which would otherwise count as a refusal.
    zorv_set_yes(1);
    EXPECT_NE(upgrade(1, "", &out, &any), 0);
    EXPECT_EQ(stored_version(), 20); // the last step completed
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, XLOG_ERROR);
    EXPECT_EQ(reports[0].text,
              "zorv_upgradeschema: failed SQL command: DESCRIBE zs_monthlysummary\n");
    EXPECT_EQ(out.find("Have you made"), std::string::npos); // --yes asks nothing
}

TEST_F(SchemaTest, TheCheckAtStartUp)
{
    make_fixture();
    // The cases sit on the limits: 46 is current, 47 too new, 39 the oldest version accepted and
    // 38 the first one refused; -1 means no version row.
    struct Case {
        int version;
        int want;
        const char *text; // the start-up report, "" for none
    } cases[] = {
        {46, 0, ""},
        {47, -1,
         "zorvd: database profile main has schema version 47, which is newer than the current "
         "version 46.\nRunning would possibly lead to corrupted data! Aborting!\n"},
        {40, 0, ""},
        {39, 0, ""},
        {38, -1,
         "zorvd: database profile main has old schema version 38, and must be upgraded to "
         "version 46.\nPlease run the SQL script to create new tables, and then run zorvd "
         "--upgradedb.\n"},
        {-1, -1, "zorvd: can't open database profile main\n"},
    };
    // the line of a missing version names where it looked
    const std::string no_version = "zorvd: database profile `main' at 127.0.0.1:" +
                                   std::to_string(db_->port()) +
                                   " holds no schema version in its table zorvsystem (load "
                                   "etc/zorv.sql)\n";
    for (const Case &c : cases) {
        set_version(c.version);
        reports.clear();
        // Reset so that the value compared below can only come from this call.
        globalprofile_schema = -1;
        EXPECT_EQ(zorv_versioncheck(), c.want) << c.version;
        if (*c.text) {
            ASSERT_EQ(reports.size(), 1u) << c.version;
            // Only the missing version has a second line, so no_version is appended for that case
            // alone.
            EXPECT_EQ(reports[0].text, c.text + (c.version < 0 ? no_version : ""));
            EXPECT_EQ(reports[0].exitcode, 1);
            EXPECT_EQ(reports[0].level, XLOG_CRITICAL);
        } else {
            EXPECT_TRUE(reports.empty()) << c.version;
        }
        if (c.want == 0) {
            EXPECT_EQ(globalprofile_schema, c.version);
        }
    }
    // Version 40 is accepted, so its advice to upgrade is not among the reports but in the lines
    // that lines_with searches, once.
    EXPECT_EQ(lines_with("zorvd: database profile main has old schema version 40, and should be "
                         "upgraded to version 46.")
                  .size(),
              1u);

    // Without a profile the check passes and leaves the schema number alone, whereas the upgrade
    // refuses, even with "yes" waiting on its input.
    globalprofile = nullptr;
    globalprofile_schema = -1;
    EXPECT_EQ(zorv_versioncheck(), 0);
    EXPECT_EQ(globalprofile_schema, -1);
    int any = 0;
    std::string out;
    EXPECT_EQ(upgrade(1, "yes\n", &out, &any), -1);
    EXPECT_EQ(out, "The DBPROFILE option is not set to a valid DB profile.\n");
}

// A system database that gives no schema version is named on the terminal
// with where it is and why, in words, below the line that scripts know:
// the server's own answer (a table missing, a log-in refused), or that it
// cannot be reached.
TEST_F(SchemaTest, AnUnknownSchemaIsExplainedInWords)
{
    make_fixture();
    // The version is current, so a failed check can only come from the table, the log-in or the
    // connection.
    set_version(46);
    const std::string port = std::to_string(db_->port());
    // the fixture's profiles go first: these are made under the same names
    globalprofile = nullptr;
    db_destroy();
    // Three profiles: main works, denied reaches the same server with a wrong password, and down
    // points to port 1, where the connection is expected to be refused.
    ASSERT_EQ(load("TABLE_PREFIX=zs_\nDBPROFILE=main\n" + db_section("main") +
                       "DB denied <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + port + "\nUSERNAME=" +
                       zorvtest::MariaDb::user() + "\nPASSWORD=not-" +
                       zorvtest::MariaDb::password() + "\nDBNAME=" + db_->database() +
                       "\n>\nDB down <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n",
                   false),
              0);
    struct Case {
        const char *name;
        const char *profile;
        bool drop_table;
        std::string why; // the second line, up to its end or to "..."
    } cases[] = {
        {"the version's table missing", "main", true,
         "zorvd: the server of database profile `main' at 127.0.0.1:" + port +
             " answered: Table '" + db_->database() + ".zs_zorvsystem' doesn't exist\n"},
        {"the log-in refused", "denied", false,
         "zorvd: the server of database profile `denied' at 127.0.0.1:" + port +
             " answered: Access denied for user '" + zorvtest::MariaDb::user() + "'..."},
        {"no server", "down", false,
         "zorvd: the server of database profile `down' cannot be reached at 127.0.0.1:1: "
         "Connection refused\n"},
    };
    // The table dropped in the first case is not made again; the other two fail before any table
    // is read.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drop_table)
            drop({"zs_zorvsystem"});
        globalprofile = db_findprofile(c.profile);
        ASSERT_NE(globalprofile, nullptr);
        reports.clear();
        EXPECT_EQ(zorv_versioncheck(), -1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].exitcode, 1);
        const std::string first = "zorvd: can't open database profile " + std::string(c.profile) + "\n";
        // Fatal, because the substr below would throw on a text shorter than the first line.
        ASSERT_EQ(reports[0].text.substr(0, first.size()), first);
        const std::string why = reports[0].text.substr(first.size());
        // The server's refusal goes on after the user name with details that vary, so that case is
        // compared only up to the dots; the others must match in full.
        const size_t dots = c.why.find("...");
        if (dots == std::string::npos)
            EXPECT_EQ(why, c.why);
        else
            EXPECT_EQ(why.substr(0, dots), c.why.substr(0, dots)) << why;
        // secrets stay out of it
        EXPECT_EQ(why.find(zorvtest::MariaDb::password()), std::string::npos);
    }
}

} // namespace
