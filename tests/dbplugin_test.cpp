// zorv-sql: real
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "charset.h"
#include "db.h"
#include "dbplugin.h"
#include "dbresult.h"
#include "fakedbplugin.h"
#include "qap.h"
#include "sqltest.h"
#include "vbuf.h"

namespace {

using zorvtest::MariaDb;

// A null pointer and an empty buffer both give "", so a test that must tell SQL NULL from an empty
// text compares the pointer itself. The length comes from len, which keeps NUL bytes inside a
// value.
std::string str(const vbuf_t *v)
{
    return v ? std::string(v->ptr ? v->ptr : "", v->len) : "";
}

// Gives two upper-case digits per byte, the form of the server's HEX(), so the two compare as
// strings. The loop variable is unsigned because a signed 0xE9 would index before the table; here
// it gives "E9".
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Runs one statement given as text; charset is the one the caller wants to work in. The result
// belongs to the caller, who frees it with dbresult_free; a failing statement gives null. The
// statement's buffer is freed here, before the result is read.
dbresult_t *run(DBH *dbh, const std::string &sql, int charset = CHARCODE_LATIN1)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, sql.data(), (int)sql.size());
    dbresult_t *r = dbh_fetch_sql(dbh, &v, charset);
    vbuf_freeptr(&v);
    return r;
}

// A profile "main" served by the plugin "fakedb", whose connections are
// handles of the MySQL profile "inner".
class DbPluginTest : public zorvtest::SqlTest {
protected:
    void SetUp() override
    {
        SqlTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it is
        // asked for here. plugin_ then stays null, which the reset in TearDown accepts.
        if (IsSkipped() || HasFailure())
            return;
        plugin_ = std::make_unique<zorvtest::FakeDbPlugin>("fakedb", "inner");
    }
    void TearDown() override
    {
        SqlTest::TearDown(); // closes the handles through the plugin first
        plugin_.reset();
    }
    // Text in extra lands inside the section of "main", while general goes before all sections and
    // may hold whole profiles of its own. A failed ASSERT here leaves only this method; the test
    // body goes on.
    void start(const std::string &extra = "", const std::string &general = "")
    {
        ASSERT_EQ(load(general + db_section("inner") + "DB main <\nTYPE=MYSQL\nPLUGIN=fakedb\n" +
                           "HOST=plugin.example\nPORT=4000\nDBNAME=pdb\nUSERNAME=pu\n" +
                           "PASSWORD=" + MariaDb::password() + "\n" + extra + ">\n",
                       false),
                  0);
        globalprofile = db_findprofile("main");
        ASSERT_NE(globalprofile, nullptr);
    }
    std::unique_ptr<zorvtest::FakeDbPlugin> plugin_;
};

TEST_F(DbPluginTest, StatementsRunThroughThePluginsFunctions)
{
    start();
    drop({"p"});
    ASSERT_TRUE(db_->exec("CREATE TABLE p (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20), "
                          "b VARCHAR(20))"));
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    EXPECT_EQ(plugin_->opens.load(), 1);
    // db_init said 0: ISO-8859-1
    EXPECT_EQ(globalprofile->charset, CHARCODE_LATIN1);
    // the request carried the profile's connection fields
    EXPECT_FALSE(lines_with("db_plugin_init: Connecting to pdb@plugin.example:4000, pu/***").empty());

    dbresult_t *r = run(dbh, "INSERT INTO p (a, b) VALUES ('one', NULL)");
    ASSERT_NE(r, nullptr);
    // The table was just created, so its first AUTO_INCREMENT value is 1.
    EXPECT_EQ(r->lastid, 1);
    EXPECT_EQ(r->nrows, 0);
    dbresult_free(r);
    r = run(dbh, "SELECT id, a, b FROM p");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->nrows, 1);
    ASSERT_EQ(r->nfields, 3);
    // Column numbers count from 0: id is 0, a is 1, b is 2.
    EXPECT_EQ(dbresult_column(r, "a"), 1);
    vbuf_t **row = dbresult_fetchrow(r);
    EXPECT_EQ(str(row[0]), "1");
    EXPECT_EQ(str(row[1]), "one");
    // SQL NULL arrives as a null pointer in the row; str() would hide the difference from an empty
    // text.
    EXPECT_EQ(row[2], nullptr);
    dbresult_free(r);
    // no rows: a result all the same
    r = run(dbh, "SELECT a FROM p WHERE id = 42");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nrows, 0);
    dbresult_free(r);
    // a failing statement: the plugin's error code comes up
    EXPECT_EQ(run(dbh, "SELECT nosuch FROM p"), nullptr);
    // 1054 is the MySQL server's code for an unknown column, raised on the inner connection and
    // passed up unchanged.
    EXPECT_EQ(db_last_error(), 1054);

    vbuf_t v;
    vbuf_init0(&v);
    // Only VARCHAR is given a word of its own here, so the DATETIME appended next shows that an
    // unset type still gets a usable word.
    plugin_->words[DB_SQL_VARCHAR] = "NVARCHAR2";
    db_appendsql(dbh, &v, DB_SQL_VARCHAR);
    vbuf_append(&v, " ");
    db_appendsql(dbh, &v, DB_SQL_DATETIME);
    EXPECT_EQ(str(&v), "NVARCHAR2 DATETIME");
    vbuf_freeptr(&v);
    dbh_release(dbh);
}

// The plugin's database charset: texts pass between it and the callers
// converted from and to it.
TEST_F(DbPluginTest, TheProfileTakesThePluginsCharset)
{
    plugin_->charset = CHARCODE_UTF8;
    start();
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(globalprofile->charset, CHARCODE_UTF8);
    // the server sends UTF-8; a caller that asks for ISO-8859-1 gets it
    dbresult_t *r = run(dbh, "SELECT CONVERT(X'C3A9' USING utf8mb4)");
    ASSERT_NE(r, nullptr);
    vbuf_t **row = dbresult_fetchrow(r);
    ASSERT_NE(row, nullptr);
    // The character is two bytes, C3 A9, on the server's side and the single byte E9 in
    // ISO-8859-1, the default charset of run().
    EXPECT_EQ(str(row[0]), "\xe9");
    dbresult_free(r);
    dbh_release(dbh);
}

TEST_F(DbPluginTest, ALostConnectionIsOpenedAgainOnce)
{
    start();
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    // Counts the losses still to come: with 1, the first try fails and the repeat succeeds. The
    // handle's first open plus the reopening make 2 opens, against 1 close of the lost connection.
    plugin_->lose_connection = 1;
    dbresult_t *r = run(dbh, "SELECT 1");
    EXPECT_NE(r, nullptr);
    dbresult_free(r);
    EXPECT_EQ(plugin_->opens.load(), 2);
    EXPECT_EQ(plugin_->closes.load(), 1);

    // Now the repeat is lost as well. One more open makes 3, and a counter at exactly 0 shows two
    // tries and no third. db_exec is called directly to see the error code, which run() would
    // reduce to null.
    plugin_->lose_connection = 2;
    int err = 0;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "SELECT 2");
    EXPECT_EQ(db_exec(dbh, &v, CHARCODE_LATIN1, &err), DB_PLUGIN_CONNECTION_LOST);
    vbuf_freeptr(&v);
    EXPECT_EQ(dbh->dbresult, nullptr);
    EXPECT_EQ(plugin_->opens.load(), 3);
    EXPECT_EQ(plugin_->lose_connection.load(), 0);
    dbh_release(dbh);
}

TEST_F(DbPluginTest, APluginThatCannotOpenOrIsMissingLeavesTheHandleInError)
{
    plugin_->refuse_open = true;
    // The second profile names a plugin that is not registered, for the last part of the test.
    start("", "DB nosuch <\nTYPE=MYSQL\nPLUGIN=nosuch\n>\n");
    DBH *dbh = dbh_fetch(globalprofile);
    // A failed open still yields a handle; its state, not a null pointer, tells of the failure,
    // and it must be released like any other.
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    EXPECT_EQ(lines_with("db_plugin_init: DB profile main could not be opened, rc=1, errno=2003, "
                         "error=cannot reach the server")
                  .size(),
              1u);
    // the next statement opens again first
    plugin_->refuse_open = false;
    dbresult_t *r = run(dbh, "SELECT 1");
    EXPECT_NE(r, nullptr);
    dbresult_free(r);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    dbh_release(dbh);

    DBH *missing = dbh_fetch(db_findprofile("nosuch"));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->state, DB_STATE_ERROR);
    EXPECT_EQ(lines_with("db_plugin_init: DB nosuch can't find plugin nosuch").size(), 1u);
    dbh_release(missing);
}

// The id expression of a new row: the table prefix, then what the plugin
// appends; a plugin that appends nothing appends no lone prefix either,
// which the caller would take for an id.
TEST_F(DbPluginTest, IdExpressionsComeAfterTheTablePrefix)
{
    start("", "TABLE_PREFIX=zp_\n");
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    // Only "pb" has an expression, giving "zp_" + "pb_next()"; "pbentry" below is the case without
    // one.
    plugin_->ids["pb"] = "pb_next()";
    vbuf_t v;
    vbuf_init0(&v);
    db_appendid(dbh, &v, "pb");
    EXPECT_EQ(str(&v), "zp_pb_next()");
    // Empties the buffer for the second case; otherwise the first expression would still stand in
    // it.
    vbuf_init(&v);
    db_appendid(dbh, &v, "pbentry");
    EXPECT_EQ(str(&v), "");
    vbuf_freeptr(&v);
    dbh_release(dbh);
}

// Quoting through the plugin reaches the server's escaping on the inner
// connection: hostile values stay values, and a secret stays out of the
// logs of both profiles.
TEST_F(DbPluginTest, HostileValuesAndSecretsThroughThePluginsQuoting)
{
    start();
    drop({"hp"});
    ASSERT_TRUE(db_->exec("CREATE TABLE hp (id INT PRIMARY KEY, u VARCHAR(255) CHARACTER SET "
                          "utf8mb4)"));
    ASSERT_TRUE(db_->exec("INSERT INTO hp VALUES (0, 'keep')"));
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    // The value with a NUL needs its length of 3 spelled out, as a plain literal would end at "e".
    // \032 is octal for byte 0x1A, which MySQL's escaping also covers. The last value would end
    // the literal and delete the rows if its quote got through.
    std::vector<std::string> values = {"a'b",          "c\\d",      std::string("e\0f", 3),
                                       "g\r\nh\032",  "\"i\"",     "\xe9\xfc",
                                       "\xc3\xa9",    "'); DELETE FROM hp; --"};
    int id = 0;
    for (const auto &value : values) {
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "INSERT INTO hp VALUES (");
        vbuf_appendint(&sql, ++id);
        vbuf_append(&sql, ", ");
        qap_option_t o;
        qap_option_init_string(&o, 1, value.data(), (int)value.size());
        // Appends the surrounding quotes too, which is why the text around it has none.
        db_appendquoted(dbh, &sql, &o, QAP_TYPE_STRING);
        qap_option_clear(&o);
        vbuf_append(&sql, ")");
        dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        EXPECT_NE(r, nullptr) << hex(value);
        dbresult_free(r);
        vbuf_freeptr(&sql);
        vbuf_t want;
        vbuf_init0(&want);
        // The statement is handed over as ISO-8859-1 and the column holds UTF-8, so E9 FC must be
        // stored as C3A9C3BC. The bytes C3 A9 count as two characters and become C383C2A9.
        xstrcharset2(value.data(), (int)value.size(), CHARCODE_LATIN1, CHARCODE_UTF8, &want);
        // Read back over the test's own connection, not the plugin, and as HEX, so no conversion
        // on the way can mask a wrong byte.
        auto rows = db_->query("SELECT HEX(u) FROM hp WHERE id = " + std::to_string(id));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].value_or(""), hex(str(&want))) << hex(value);
        vbuf_freeptr(&want);
    }
    // The eight values plus the 'keep' row make 9; a DELETE that ran would lower the count.
    EXPECT_EQ(db_->query("SELECT COUNT(*) FROM hp")[0][0].value_or(""), std::to_string(id + 1));

    std::string pw = MariaDb::password();
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT COUNT(*) FROM hp WHERE u = ");
    db_appendsecret(dbh, &sql, pw.data(), (int)pw.size());
    dbresult_free(dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1));
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    // The same password is in the profile's PASSWORD key, so this search covers the lines about
    // connecting as well as the statement.
    EXPECT_EQ(all_logs().find(pw), std::string::npos);
    EXPECT_FALSE(lines_with("db_plugin_exec: main run SELECT COUNT(*) FROM hp WHERE u = '***'")
                     .empty());
    EXPECT_NE(zorvtest::read_file(logdir_.file("db.inner")).find("WHERE u = '***'"),
              std::string::npos);
}

} // namespace
