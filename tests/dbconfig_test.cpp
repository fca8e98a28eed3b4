// zorv-sql: real
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mysql.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "confutils.h"
#include "db.h"
#include "dbconfig.h"
#include "log.h"
#include "mysql.h"
#include "neighbours.h"
#include "sqltest.h"
#include "vbuf.h"

namespace {

using zorvtest::MariaDb;
using zorvtest::read_file;
using zorvtest::write_file;

// Every value of the sections of these kinds, as "KIND name KEY=value".
std::set<std::string> dump(dynconf3_t *conf)
{
    // The section and value callbacks are lambdas without captures, as a plain function pointer
    // needs, so the output set and the section's prefix travel through the callback's void pointer
    // in this struct.
    struct Walk {
        std::set<std::string> *out;
        std::string prefix;
    };
    std::set<std::string> out;
    for (conf_section_no_t kind :
         {CONF_SECTION_CONNECTOR, CONF_SECTION_PLUGIN, CONF_SECTION_SATPOOL}) {
        // The section names and pointers are gathered first and walked afterwards, so that each
        // section's values can be read with a prefix built from its name.
        std::vector<std::pair<std::string, conf_section_t *>> sections;
        dynconf3_foreach_section(conf, kind, [](const char *name, conf_section_t *s, void *a) {
            ((std::vector<std::pair<std::string, conf_section_t *>> *)a)->push_back({name, s});
        }, &sections);
        for (auto &s : sections) {
            // The prefix keeps the same key in two sections apart: the option TYPE of connector a
            // and that of connector b give two different entries.
            Walk w{&out, std::to_string((int)kind) + " " + s.first + " "};
            dynconf3_section_foreach_value(s.second, [](conf_value_t *v, conf_value_info_t *i) {
                Walk *w = (Walk *)i->arg;
                // Text is copied by pointer and length; a value without text is written as its
                // decimal number, so two snapshots compare by content and not by pointer.
                std::string value = v->string_value
                                        ? std::string(v->string_value->ptr, v->string_value->len)
                                        : std::to_string((long long)v->long_value);
                // A set drops order and exact repeats: two ADDRESS values that differ stay as two
                // entries, while the same key and value twice in one section would count once.
                w->out->insert(w->prefix + dynconf3_get_keyname(i->name) + "=" + value);
            }, &w);
        }
    }
    return out;
}

// Gives the names in a directory, hidden ones included, since only "." and ".." are skipped. They
// are sorted because readdir promises no order. A directory that cannot be opened gives the same
// empty list as an empty one.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                v.push_back(e->d_name);
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Query hook that fails each statement containing the text in arg. Such a statement is never sent,
// so the server's tables stay as the statements before it left them; the others run as usual and
// report their real error number.
int fail_statements(struct st_mysql *m, const char *sql, unsigned long len, unsigned *errnum,
                    void *arg)
{
    if (std::string(sql, len).find((const char *)arg) != std::string::npos) {
        *errnum = 1406;
        return 1;
    }
    int rc = mysql_real_query(m, sql, len);
    *errnum = rc ? mysql_errno(m) : 0;
    return rc;
}

// Query hook that kills its own process just before a matching statement would be sent. SIGKILL
// cannot be caught, so no destructor, exit handler or cleanup code gets to tidy up the files
// written so far.
int die_at(struct st_mysql *m, const char *sql, unsigned long len, unsigned *errnum, void *arg)
{
    if (std::string(sql, len).find((const char *)arg) != std::string::npos)
        raise(SIGKILL);
    int rc = mysql_real_query(m, sql, len);
    *errnum = rc ? mysql_errno(m) : 0;
    return rc;
}

// Fixture for moving configuration between the tables, the dbconfig directory and snapshots. A
// test fills the tables, calls export_ to get files and a stamp, and hands that stamp to read_into
// to load the files into a snapshot.
class DbConfigTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        SqlTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked here before the database is used.
        if (IsSkipped() || HasFailure())
            return;
        // the tables as the shipped SQL makes them
        std::string err;
        ASSERT_TRUE(db_->create_tables("", {"cfg_general", "cfg_connectors",
                                            "cfg_connectoroptions", "cfg_plugins",
                                            "cfg_satpools", "zorvsystem"},
                                       &err))
            << err;
        globalprofile_schema = 46;
        zorvtest::neighbours().reset();
    }
    std::string dbconfig() const { return base_.file("dbconfig"); }
    // the stamp of a time as the server keeps it, in local time
    std::string stamp_of(const std::string &datetime)
    {
        // The server turns the text into seconds in its own session zone and localtime_r turns
        // them into this process's zone. The two may differ, so a test must not build the
        // directory name straight from the text. With both in UTC, "2024-03-01 12:00:05" becomes
        // "2024-03-01_12:00:05".
        auto rows = db_->query("SELECT UNIX_TIMESTAMP('" + datetime + "')");
        time_t t = (time_t)std::stoll(rows.at(0).at(0).value_or("0"));
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
        return buf;
    }
    // Runs the export and hands back its return code. The stamp is overwritten on failure too, and
    // is copied out before the buffer is freed; a buffer that was never filled has a null pointer
    // and gives an empty string.
    int export_(std::string *stamp)
    {
        vbuf_t v;
        vbuf_init0(&v);
        int rc = dynconf_load_from_db(&v);
        *stamp = std::string(v.ptr ? v.ptr : "", v.len);
        vbuf_freeptr(&v);
        return rc;
    }
    // Reads the files of one stamp into conf. An empty stamp is passed on as a null pointer, not
    // as an empty buffer, which is how the tests ask for a read without a stamp.
    int read_into(dynconf3_t *conf, const std::string &stamp)
    {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, stamp.c_str());
        int rc = dynconf_read_dbconfig(conf, stamp.empty() ? nullptr : &v);
        vbuf_freeptr(&v);
        return rc;
    }
    // a fresh snapshot of the base directory's files
    dynconf3_t *fresh()
    {
        // The caller owns the snapshot and has to discard it. The check is an EXPECT because
        // gtest's ASSERT macros work only in functions returning void, so a null pointer can still
        // be returned.
        dynconf3_t *c = dynconf3_new();
        EXPECT_NE(c, nullptr);
        return c;
    }
};

TEST_F(DbConfigTest, EmptyTablesExportNothingAndReadNothing)
{
    load("");
    // The stamp starts out non-empty so that the check below shows the call cleared it.
    std::string stamp = "x";
    EXPECT_EQ(export_(&stamp), 0);
    EXPECT_EQ(stamp, "");
    EXPECT_EQ(lines_with("dynconf_load_from_db: Found no entries with column 'updated' set")
                  .size(),
              1u);
    dynconf3_t *c = fresh();
    EXPECT_EQ(read_into(c, ""), 0);
    EXPECT_FALSE(lines_with("but that is ok since the DB seems empty").empty());
    dynconf3_discard(c);
    // a stamp without its directory and without lastok
    EXPECT_EQ(read_into(conf_, "2001-01-01_00:00:00"), -1);

    // Without a profile the export returns 14 and the import -1, each with its own log line. This
    // comes after the steps that need the profile, as the test does not set it again.
    globalprofile = nullptr;
    EXPECT_EQ(export_(&stamp), 14);
    EXPECT_EQ(lines_with("DBCONFIG requires a DB section and DBPROFILE").size(), 1u);
    EXPECT_EQ(dynconf_init_dbconfig(conf_), -1);
    EXPECT_EQ(lines_with("dynconf_init_dbconfig: this operation requires a DB section and "
                         "DBPROFILE")
                  .size(),
              1u);
}

TEST_F(DbConfigTest, TheFilesOfAnExport)
{
    zorvtest::ZoneGuard zone("UTC");
    load("");
    // The rows are inserted out of order on purpose: connector 7 comes before 3 and option 2
    // before 1, so that files sorted by id or by insertion would not match the expected text.
    // NULL, empty, zero and disabled values are mixed in to show what is left out.
    for (const char *sql : {
             "INSERT INTO cfg_general VALUES ('PDULOG', NULL, 2, '2024-03-01 11:00:00'), "
             "('TABLE_PREFIX', 'x_', 1, '2024-03-01 11:00:00')",
             "INSERT INTO cfg_connectors (id, name, note, connector_order, updated) VALUES "
             "(7, 'second', NULL, 2, '2024-03-01 10:00:00'), "
             "(3, 'first', 'line1\nline2', 1, '2024-03-01 10:00:00'), "
             "(4, 'ended', 'ends in a line feed\n', 3, '2024-03-01 10:00:00'), "
             "(5, 'nooptions', NULL, 4, '2024-03-01 10:00:00'), "
             "(6, 'off', NULL, 5, '2024-03-01 10:00:00')",
             "UPDATE cfg_connectors SET disabled = 1 WHERE name = 'off'",
             "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, note, "
             "updated, disabled) VALUES "
             "(3, 2, 'PROTOCOL', 'UCP', NULL, '2024-03-01 10:00:00', 0), "
             "(3, 1, 'TYPE', 'OUTGOING', 'why\nso', '2024-03-01 10:00:00', 0), "
             "(3, 3, 'ALLOWROUTE', NULL, NULL, '2024-03-01 10:00:00', 0), "
             "(3, 4, 'PASSWORD', 'gone', NULL, '2024-03-01 10:00:00', 1), "
             "(7, 1, 'TYPE', 'INCOMING', NULL, '2024-03-01 12:00:05', 0), "
             "(4, 1, 'TYPE', 'INCOMING', NULL, '2024-03-01 10:00:00', 0), "
             "(6, 1, 'TYPE', 'INCOMING', NULL, '2024-03-01 10:00:00', 0)",
             "INSERT INTO cfg_plugins (name, instances, `offset`, library, config, note, updated, "
             "dbprofile) VALUES ('p0', 2, 0, 'lib/p.so', '', NULL, '2024-03-01 09:00:00', ''), "
             "('p1', NULL, 3, '', 'a=b', 'plugin note', '2024-03-01 09:00:00', 'main')",
             "INSERT INTO cfg_satpools (name, threaded, quoted_reply, ignore_destaddr, random, "
             "expire, addressrange, updated, softfail) VALUES "
             "('s0', 1, 0, 1, 0, 0, '100-199', '2024-03-01 09:00:00', 1), "
             "('s1', 0, 1, 0, 1, 30, '', '2024-03-01 09:00:00', 0)",
         }) {
        // Each statement runs by itself, so a failure names the one that broke.
        std::string err;
        ASSERT_TRUE(db_->exec(sql, &err)) << sql << ": " << err;
    }
    std::string stamp;
    ASSERT_EQ(export_(&stamp), 0);
    // The stamp is the newest time found across the tables: one option of connector "second" has
    // 12:00:05, later than the 11:00:00 of the general rows and the 10:00:00 of the other
    // connector rows.
    EXPECT_EQ(stamp, stamp_of("2024-03-01 12:00:05"));
    std::string dir = dbconfig() + "/" + stamp;
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"connectors.cfg", "general.cfg",
                                                      "plugins.cfg", "satpools.cfg"}));
    // The order number decides, so TABLE_PREFIX with 1 comes before PDULOG with 2. A NULL value
    // gives the bare keyword without an equals sign.
    EXPECT_EQ(read_file(dir + "/general.cfg"), "TABLE_PREFIX=x_\nPDULOG\n");
    // Each line of a note becomes its own comment line, and a line feed at its end adds no empty
    // one. The disabled PASSWORD option, the disabled connector "off" and "nooptions", which has
    // no options, do not appear.
    EXPECT_EQ(read_file(dir + "/connectors.cfg"),
              "# line1\n# line2\nCONNECTOR first <\n# why\n# so\nTYPE=OUTGOING\nPROTOCOL=UCP\n"
              "ALLOWROUTE\n>\n\n"
              "CONNECTOR second <\nTYPE=INCOMING\n>\n\n"
              "# ends in a line feed\nCONNECTOR ended <\nTYPE=INCOMING\n>\n\n");
    // Unset values are not written: p0 loses its zero offset, empty config and empty profile, p1
    // its NULL instances and empty library. The value "a=b" keeps its own equals sign.
    EXPECT_EQ(read_file(dir + "/plugins.cfg"),
              "PLUGIN p0 <\nINSTANCES=2\nLIBRARY=lib/p.so\n>\n\n"
              "# plugin note\nPLUGIN p1 <\nOFFSET=3\nCONFIG=a=b\nDBPROFILE=main\n>\n\n");
    // Flags appear as bare keywords when 1 and are missing when 0. An expiry of 0 and an empty
    // address range are left out as well.
    EXPECT_EQ(read_file(dir + "/satpools.cfg"),
              "SATPOOL s0 <\nTHREADED\nIGNORE_DESTADDR\nADDRESSRANGE=100-199\nSOFTFAIL\n>\n\n"
              "SATPOOL s1 <\nQUOTEDREPLY\nRANDOM\nEXPIRE=30\n>\n\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/general.cfg").c_str(), &st), 0);
    // Owner access only, which matters because the exported connector options can hold passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // hidden work directories do not stay
    for (const auto &e : entries(dbconfig()))
        EXPECT_NE(e[0], '.') << e;

    // without a change the same stamp: the directory is there, nothing is
    // written again
    write_file(dir + "/general.cfg", "TABLE_PREFIX=kept_\n");
    std::string again;
    EXPECT_EQ(export_(&again), 0);
    EXPECT_EQ(again, stamp);
    EXPECT_EQ(read_file(dir + "/general.cfg"), "TABLE_PREFIX=kept_\n");
    EXPECT_EQ(lines_with("already exists, no need to import anything.").size(), 1u);

    // read into a snapshot: a bare keyword sets a boolean
    write_file(dir + "/general.cfg", "PDULOG\n");
    mkdir(base_.file("lib").c_str(), 0700);
    write_file(base_.file("lib/p.so"), "");
    dynconf3_t *c = fresh();
    EXPECT_EQ(read_into(c, stamp), 0);
    // The default asked for is 0, so the 1 can only come from the bare keyword in the rewritten
    // file.
    EXPECT_EQ(dynconf3_get_long_value(c, CONF_PDULOG, 0), 1);
    EXPECT_NE(dynconf3_find_section(c, CONF_SECTION_CONNECTOR, "first"), nullptr);
    EXPECT_EQ(dynconf3_find_section(c, CONF_SECTION_CONNECTOR, "nooptions"), nullptr);
    EXPECT_EQ(dynconf3_find_section(c, CONF_SECTION_CONNECTOR, "off"), nullptr);
    dynconf3_discard(c);

    // a table that cannot be read
    ASSERT_TRUE(db_->exec("DROP TABLE cfg_satpools"));
    EXPECT_EQ(export_(&again), 14);
    // The variable still held the earlier stamp, so this also shows that a failed export returns
    // none, even though the other tables could be read.
    EXPECT_EQ(again, "");
    EXPECT_EQ(lines_with("dynconf_load_from_db: Can't access database table `cfg_satpools'")
                  .size(),
              1u);
}

// An export killed while it writes leaves no stamp directory; the next one
// writes it whole.
TEST_F(DbConfigTest, AnExportKilledMidwayLeavesNoStampDirectory)
{
    load("");
    ASSERT_TRUE(db_->exec("INSERT INTO cfg_general VALUES ('PDULOG', '1', 1, "
                          "'2024-05-05 05:05:05')"));
    ASSERT_TRUE(db_->exec("INSERT INTO cfg_plugins (name, instances, updated) VALUES "
                          "('p', 1, '2024-05-05 05:05:05')"));
    // no handle of the profile exists yet: the child makes its own
    ASSERT_EQ(pool_size(globalprofile->dbhs), 0);
    // The statement runs in a child process, so the hook is set there and the parent's later
    // export runs without it. The child reaches exit(0) only if no query matched, and that would
    // fail the check for the signal.
    EXPECT_EXIT(
        {
            db_mysql_set_query_hook(die_at, (void *)"FROM cfg_plugins AS e");
            std::string s;
            export_(&s);
            exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    auto left = entries(dbconfig());
    ASSERT_EQ(left.size(), 1u); // only the unfinished work directory
    EXPECT_EQ(left[0][0], '.') << left[0];
    // The general table is written before the plugins are queried, so the child dies with that one
    // file finished.
    EXPECT_EQ(entries(dbconfig() + "/" + left[0]), (std::vector<std::string>{"general.cfg"}));
    std::string stamp;
    ASSERT_EQ(export_(&stamp), 0);
    // The leftover work directory does not hinder the second export. The connector and satpool
    // tables are empty here and get no file.
    EXPECT_EQ(entries(dbconfig() + "/" + stamp),
              (std::vector<std::string>{"general.cfg", "plugins.cfg"}));
}

// Covers the kinds of value that could change on the way: a repeated key, numbers, flags, named
// levels, paths, a section inheriting from another, and a password with a quote that has to
// survive being put into SQL.
const char *const round_trip_cfg =
    "DBCONFIG=1\n"
    "CONNECTOR a <\n"
    "TYPE=OUTGOING\nPROTOCOL=UCP\nADDRESS=10.0.0.1:3000\nADDRESS=10.0.0.2:3000\n"
    "PASSWORD=p/w@:%x'y\nLOGLEVEL=DEBUG\nSSL_MIN_PROTO=TLS1_2\nINSTANCES=2\nALLOWROUTE\n"
    "DEFAULT_CHARCODE_TEXT=UTF8\nDLR_EXPIRES_STATUS=FAILED\nDEFAULT_SOURCEADDRTON=5\n"
    "LIBRARY=lib/drv.so\n"
    ">\n"
    "CONNECTOR b <\nINHERIT=a\nNOTE=second one\n>\n"
    "PLUGIN p <\nINSTANCES=3\nOFFSET=5\nLIBRARY=lib/plug.so\nCONFIG=some config\n"
    "DBPROFILE=main\n>\n"
    "SATPOOL s <\nTHREADED\nQUOTEDREPLY\nIGNORE_DESTADDR\nRANDOM\nEXPIRE=60\n"
    "ADDRESSRANGE=1000-1999\nSOFTFAIL\n>\n";

// server.cfg sections into the tables, out again as files, and into a
// snapshot: the same keys and values.
TEST_F(DbConfigTest, SectionsComeBackFromTheTablesAsTheyWere)
{
    mkdir(base_.file("lib").c_str(), 0700);
    write_file(base_.file("lib/drv.so"), "");
    write_file(base_.file("lib/plug.so"), "");
    ASSERT_EQ(load(round_trip_cfg), 0);
    std::set<std::string> original = dump(conf_);
    // Without a lower bound, two empty sets would compare equal at the end and the test would
    // prove nothing.
    ASSERT_GT(original.size(), 20u);

    EXPECT_EQ(dynconf_init_dbconfig(conf_), 0);
    EXPECT_EQ(lines_with("Added 2 connectors, 1 plugin, 1 sat pool to configuration in database.")
                  .size(),
              1u);
    // DBCONFIG=1 stands outside any section; general options like it stay in server.cfg and are
    // not copied to the tables.
    EXPECT_EQ(lines_with("Not importing general options into the database.").size(), 1u);
    // Fetches the first row with this key, whichever connector it belongs to. "(none)" means no
    // such row and "NULL" a row without a value, so a failure shows which of the two happened.
    auto option = [&](const char *key) {
        auto rows = db_->query("SELECT value FROM cfg_connectoroptions WHERE keyname = '" +
                               std::string(key) + "'");
        return rows.empty() ? "(none)" : rows[0][0].value_or("NULL");
    };
    // The tables hold the text as written in server.cfg, such as the name of a log level and not
    // its number.
    EXPECT_EQ(option("LOGLEVEL"), "DEBUG");
    EXPECT_EQ(option("SSL_MIN_PROTO"), "TLS1_2");
    EXPECT_EQ(option("LIBRARY"), "lib/drv.so");
    EXPECT_EQ(option("PASSWORD"), "p/w@:%x'y");
    // The connector ids and order numbers are part of the comparison, so a second import that gave
    // a connector a new id or reordered its options would be noticed.
    auto before = db_->query("SELECT connectorid, keyorder, keyname, value FROM "
                             "cfg_connectoroptions ORDER BY connectorid, keyorder");

    // a second import: the same rows, plugins and pools updated in place
    EXPECT_EQ(dynconf_init_dbconfig(conf_), 0);
    EXPECT_EQ(db_->query("SELECT connectorid, keyorder, keyname, value FROM "
                         "cfg_connectoroptions ORDER BY connectorid, keyorder"),
              before);
    // The counts show that importing again added no second row for a connector, plugin or pool.
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM cfg_connectors")[0][0].value_or(""), "2");
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM cfg_plugins")[0][0].value_or(""), "1");
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM cfg_satpools")[0][0].value_or(""), "1");

    std::string stamp;
    ASSERT_EQ(export_(&stamp), 0);
    ASSERT_FALSE(stamp.empty());
    // server.cfg is cut down to the profile and its database section, so any connector, plugin or
    // pool in the new snapshot must have come from the exported files. It has to be rewritten
    // before fresh() is called.
    write_file(base_.file("server.cfg"), "DBPROFILE=main\n" + db_section("main"));
    dynconf3_t *c = fresh();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(read_into(c, stamp), 0);
    EXPECT_EQ(dump(c), original);
    dynconf3_discard(c);
    EXPECT_EQ(all_logs().find("p/w@:%x'y"), std::string::npos);
}

// The old options of a connector stay when its new ones cannot be written;
// the failure is reported.
TEST_F(DbConfigTest, AFailedImportOfAConnectorKeepsItsOptions)
{
    ASSERT_EQ(load("CONNECTOR a <\nTYPE=OUTGOING\nPROTOCOL=UCP\n>\n"), 0);
    ASSERT_EQ(dynconf_init_dbconfig(conf_), 0);
    auto before = db_->query("SELECT keyname, value FROM cfg_connectoroptions ORDER BY keyorder");
    // One row each for TYPE and PROTOCOL; this makes sure there is something to lose when the next
    // import fails.
    ASSERT_EQ(before.size(), 2u);
    // Only the insert is made to fail. The statements before it in the transaction, the delete of
    // the old options among them, do run, so the old rows can survive only if the transaction is
    // undone.
    db_mysql_set_query_hook(fail_statements, (void *)"INSERT INTO cfg_connectoroptions");
    // The return value counts failed statements: one connector, one failed insert.
    EXPECT_EQ(dynconf_init_dbconfig(conf_), 1);
    db_mysql_set_query_hook(nullptr, nullptr);
    EXPECT_EQ(db_->query("SELECT keyname, value FROM cfg_connectoroptions ORDER BY keyorder"),
              before);
    EXPECT_EQ(lines_with("dynconf_import_connector: the options of connector `a' were not "
                         "changed")
                  .size(),
              1u);
    EXPECT_EQ(lines_with("dynconf_init_dbconfig: 1 statement failed; see the messages above.")
                  .size(),
              1u);
}

// A connector's password holding "/", "@", ":" and "%" reaches the table
// as it is but no line of any log (database, debug, general): not the
// INSERT of the options, which the transaction's START and DELETE run
// before, not the trace of its value, not the line of a failed INSERT.
TEST_F(DbConfigTest, ImportedPasswordsReachNoLogLine)
{
    // The password consists of five distinct pieces parted by "/", "@", ":" and "%". A mask that
    // stopped at the first such character would leave a later piece in the log.
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    ASSERT_EQ(load("CONNECTOR a <\nTYPE=OUTGOING\nPROTOCOL=UCP\nPASSWORD=" + pw +
                   "\nUSERNAME=alice\n>\nCONNECTOR b <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                   "SSL_PASSWORD=" + pw + "\n>\n"),
              0);
    ASSERT_EQ(dynconf_init_dbconfig(conf_), 0);
    // The pattern matches both PASSWORD and SSL_PASSWORD, and the sort puts PASSWORD first, so row
    // 0 belongs to connector a and row 1 to b.
    auto rows = db_->query("SELECT value FROM cfg_connectoroptions WHERE keyname LIKE "
                           "'%PASSWORD' ORDER BY keyname");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].value_or(""), pw);
    EXPECT_EQ(rows[1][0].value_or(""), pw);
    db_mysql_set_query_hook(fail_statements, (void *)"INSERT INTO cfg_connectoroptions");
    // One failure for each connector, which also shows that the failed insert for a does not stop
    // the import of b.
    EXPECT_EQ(dynconf_init_dbconfig(conf_), 2) << "both connectors' inserts fail";
    db_mysql_set_query_hook(nullptr, nullptr);

    std::string logs = all_logs();
    for (const char *piece : {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"})
        EXPECT_EQ(logs.find(piece), std::string::npos) << piece << "\n" << logs;
    // Finding the masked value proves that the statements were logged at all; without it, the
    // missing pieces above could just mean an empty log.
    EXPECT_NE(logs.find("'PASSWORD', '***'"), std::string::npos) << logs;
    EXPECT_NE(logs.find("'SSL_PASSWORD', '***'"), std::string::npos) << logs;
    // Both ways to the log must have been taken, the trace of a statement being run and the report
    // of one that failed.
    EXPECT_FALSE(lines_with("Running via backend: INSERT INTO cfg_connectoroptions").empty());
    EXPECT_FALSE(lines_with("dynconf_init_dbconfig: statement for a failed: INSERT INTO "
                            "cfg_connectoroptions")
                     .empty());
}

// Check callback for dynconf_update_with_dbconfig: it notes each snapshot it is shown and refuses,
// by returning 1, one whose connector "a" has INSTANCES=99. A snapshot without connector "a" is
// accepted.
int refuse_instances_99(dynconf3_t *conf, void *arg)
{
    ((std::vector<dynconf3_t *> *)arg)->push_back(conf);
    conf_section_t *a = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a");
    return a && dynconf3_section_get_long_value(a, CONF_CONNECTOR_INSTANCES, 0) == 99 ? 1 : 0;
}

// A refused configuration falls back to lastok: its values, in a snapshot
// of its own that holds none of the refused ones.
TEST_F(DbConfigTest, ARefusedConfigurationFallsBackToTheLastGoodOne)
{
    // The node id answered here ends up in the name of the zorvsystem row checked below,
    // dbconfig_lastok_7.
    zorvtest::neighbours().answer("get_nodeid", 7);
    load("");
    ASSERT_TRUE(db_->exec("INSERT INTO cfg_connectors (id, name, connector_order, updated) "
                          "VALUES (1, 'a', 1, '2024-01-01 00:00:00')"));
    ASSERT_TRUE(db_->exec("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, "
                          "value, updated) VALUES (1, 1, 'INSTANCES', '2', "
                          "'2024-01-01 00:00:00')"));
    std::vector<dynconf3_t *> seen;
    dynconf3_t *used = nullptr;
    EXPECT_EQ(dynconf_update_with_dbconfig(conf_, refuse_instances_99, &seen, &used), 0);
    // An accepted configuration is used in the very snapshot that was passed in, with no second
    // one made.
    EXPECT_EQ(used, conf_);
    std::string first = stamp_of("2024-01-01 00:00:00");
    // readlink adds no terminating zero, so the buffer is cleared and one byte is held back. It is
    // reused further down, which works because every stamp has the same 19 characters.
    char target[64] = {0};
    ASSERT_GT(readlink((dbconfig() + "/lastok").c_str(), target, sizeof target - 1), 0);
    // The link holds the bare stamp, relative to the dbconfig directory, and not a full path.
    EXPECT_EQ(std::string(target), first);
    EXPECT_EQ(db_->query("SELECT value FROM zorvsystem WHERE keyname = 'dbconfig_lastok_7'")
                  .at(0)
                  .at(0)
                  .value_or(""),
              first);

    // the tables change for the worse: a refused value and a new connector
    ASSERT_TRUE(db_->exec("UPDATE cfg_connectoroptions SET value = '99', "
                          "updated = '2024-02-02 00:00:00'"));
    // The later date on the changed rows gives this export a new stamp, so it gets a directory of
    // its own beside the first one.
    ASSERT_TRUE(db_->exec("INSERT INTO cfg_connectors (id, name, connector_order, updated) "
                          "VALUES (2, 'b', 2, '2024-02-02 00:00:00')"));
    ASSERT_TRUE(db_->exec("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, "
                          "value, updated) VALUES (2, 1, 'INSTANCES', '1', "
                          "'2024-02-02 00:00:00')"));
    // A leftover file to be cleared: after the fallback it must be gone.
    write_file(dbconfig() + "/current", "");
    dynconf3_t *next = fresh();
    seen.clear();
    // The result is still 0, since the fallback was accepted; that a different configuration is in
    // use shows only in the pointer handed back.
    EXPECT_EQ(dynconf_update_with_dbconfig(next, refuse_instances_99, &seen, &used), 0);
    // The callback is asked twice: first about the new values, where 99 is refused, then about the
    // fallback, where 2 passes. The list was cleared before, so the first update's call is not
    // counted.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], next);
    ASSERT_NE(used, nullptr);
    EXPECT_NE(used, next);
    EXPECT_EQ(used, seen[1]);
    conf_section_t *a = dynconf3_find_section(used, CONF_SECTION_CONNECTOR, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_INSTANCES, 0), 2);
    pbuf_t *values = (pbuf_t *)pbuf_getat(a->values, CONF_CONNECTOR_INSTANCES);
    // Looks at the stored list itself, because reading the value alone would not show a second
    // entry left behind by the refused load.
    EXPECT_EQ(pbuf_size(values), 1); // not the refused 99 behind it
    // Connector b exists only in the refused set, so finding it would mean the two sets had been
    // mixed.
    EXPECT_EQ(dynconf3_find_section(used, CONF_SECTION_CONNECTOR, "b"), nullptr);
    EXPECT_NE(access((dbconfig() + "/current").c_str(), F_OK), 0);
    ASSERT_GT(readlink((dbconfig() + "/lastok").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), first);
    // the refused set was written, and is not the last good one
    EXPECT_EQ(entries(dbconfig() + "/" + stamp_of("2024-02-02 00:00:00")),
              (std::vector<std::string>{"connectors.cfg"}));
    // The fallback and the refused snapshot are separate objects, and the test has to discard
    // both.
    dynconf3_discard(used);
    dynconf3_discard(next);
}

} // namespace
