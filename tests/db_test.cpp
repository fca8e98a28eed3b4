// zorv-sql: real
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "charset.h"
#include "db.h"
#include "dbresult.h"
#include "log.h"
#include "memory.h"
#include "pool.h"
#include "qap.h"
#include "sqltest.h"
#include "url.h"
#include "vbuf.h"

namespace {

using zorvtest::MariaDb;

std::string str(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

class DbTest : public zorvtest::SqlTest {
protected:
    // one statement through the layer on a fresh handle of main
    dbresult_t *run(const std::string &sql, int charset = CHARCODE_LATIN1)
    {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, sql.data(), (int)sql.size());
        dbresult_t *r = db_fetch_sql2(globalprofile, &v, charset);
        vbuf_freeptr(&v);
        return r;
    }
};

// ---- profiles -----------------------------------------------------------

TEST_F(DbTest, SectionsMakeProfilesOrAreRefusedWithTheirMessages)
{
    int rc = load(db_section("none", "INSTANCES=0\n") + db_section("lower", "") +
                  "DB wrong <\nTYPE=mysql\nHOST=127.0.0.1\n>\n" +
                  "DB plug <\nTYPE=ORACLE\nPLUGIN=x\n>\n");
    EXPECT_EQ(rc, -1);
    EXPECT_NE(db_findprofile("main"), nullptr);
    EXPECT_NE(db_findprofile("lower"), nullptr);
    EXPECT_EQ(db_findprofile("none"), nullptr);
    EXPECT_EQ(db_findprofile("wrong"), nullptr);
    EXPECT_EQ(db_findprofile("plug"), nullptr);
    EXPECT_EQ(db_findprofile(nullptr), nullptr);
    EXPECT_EQ(lines_with("db_createone: No instances for none, skipping...").size(), 1u);
    EXPECT_EQ(lines_with("db_createone: Unrecognized database type `mysql' for profile `wrong'")
                  .size(),
              1u);
    EXPECT_EQ(lines_with("db_createone: Unrecognized database type `ORACLE' for profile `plug'")
                  .size(),
              1u);
    std::vector<std::string> names;
    db_foreachprofile([](dbprofile_t *p, void *a) {
        ((std::vector<std::string> *)a)->push_back(p->name);
    }, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"lower", "main"}));
    EXPECT_EQ(dbh_fetch(nullptr), nullptr);
}

TEST_F(DbTest, AddressesFromHostAndAddressKeys)
{
    load("DB both <\nTYPE=MYSQL\nHOST=db1.example\nPORT=3310\n"
         "ADDRESS=mysql://db2.example\nADDRESS=mysql://db3.example:3320\n>\n"
         "DB addr <\nTYPE=MYSQL\nDBNAME=fromkey\n"
         "ADDRESS=mysql://alice:s3cret@db4.example:3307/sales\n>\n"
         "DB slash <\nTYPE=MYSQL\nDBNAME=fromkey\nADDRESS=mysql://db5.example/\n>\n");
    dbprofile_t *both = db_findprofile("both");
    ASSERT_NE(both, nullptr);
    ASSERT_EQ(pbuf_size(both->addresses), 3);
    EXPECT_EQ(str(((url_t *)pbuf_getat(both->addresses, 0))->host), "db1.example");
    EXPECT_EQ(str(((url_t *)pbuf_getat(both->addresses, 0))->port), "3310");
    EXPECT_EQ(str(((url_t *)pbuf_getat(both->addresses, 1))->host), "db2.example");
    EXPECT_EQ(str(((url_t *)pbuf_getat(both->addresses, 2))->host), "db3.example");

    dbprofile_t *addr = db_findprofile("addr");
    ASSERT_NE(addr, nullptr);
    EXPECT_STREQ(addr->host, "db4.example");
    EXPECT_EQ(str(addr->port), "3307");
    EXPECT_STREQ(addr->username, "alice");
    EXPECT_STREQ(addr->password, "s3cret");
    EXPECT_STREQ(addr->dbname, "sales");

    dbprofile_t *slash = db_findprofile("slash");
    ASSERT_NE(slash, nullptr);
    EXPECT_STREQ(slash->host, "db5.example");
    EXPECT_EQ(str(slash->port), "3306");
    EXPECT_STREQ(slash->dbname, "fromkey");
}


// ---- statements and results ---------------------------------------------------

// The lines of the database log from the one that contains start on.
std::vector<std::string> from_line(const std::vector<std::string> &lines, const std::string &start)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(start) != std::string::npos)
            return std::vector<std::string>(lines.begin() + (long)i, lines.end());
    return {};
}

TEST_F(DbTest, StatementsGiveResultsAndTheDatabaseLogRecordsThem)
{
    load("");
    drop({"t"});
    ASSERT_TRUE(db_->exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20), "
                          "b VARCHAR(20))"));

    // an empty statement takes no handle and writes nothing
    vbuf_t empty;
    vbuf_init0(&empty);
    EXPECT_EQ(db_fetch_sql(globalprofile, &empty), nullptr);
    EXPECT_EQ(pool_size(globalprofile->dbhs), 0);
    EXPECT_TRUE(log_lines("db.main").empty());

    dbresult_t *r = run("INSERT INTO t (a, b) VALUES ('x\"y', '')");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->err, 0);
    EXPECT_EQ(r->nfields, 0);
    EXPECT_EQ(r->nrows, 0);
    EXPECT_EQ(r->lastid, 1);
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    dbresult_free(r);
    auto lines = log_lines("db.main");
    auto ins = from_line(lines, "(main,0) INSERT INTO t");
    ASSERT_GE(ins.size(), 5u);
    EXPECT_NE(ins[1].find("(main,0) result: {"), std::string::npos) << ins[1];
    EXPECT_EQ(ins[2], " \"returncode\": \"0\",");
    EXPECT_EQ(ins[3], " \"insertid\": \"1\"");
    EXPECT_EQ(ins[4], "}");

    r = run("SELECT a, b FROM t WHERE id = 1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nrows, 1);
    EXPECT_EQ(r->nfields, 2);
    vbuf_t **row = dbresult_fetchrow(r);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row[0], nullptr);
    EXPECT_EQ(str(*row[0]), "x\"y");
    EXPECT_EQ(row[1], nullptr); // an empty text comes back as no text
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    r->currow = 0;
    EXPECT_NE(dbresult_fetchrow(r), nullptr);
    EXPECT_EQ(dbresult_column(r, "B"), 1);
    dbresult_free(r);
    auto sel = from_line(log_lines("db.main"), "(main,0) SELECT a, b FROM t");
    std::vector<std::string> want = {
        " \"returncode\": \"0\",", " \"nrows\": \"1\",", " \"rows\": [", "  {",
        "   \"a\": \"x\\\"y\",",   "   \"b\": \"\"",      "  }",          " ]",
        "}"};
    ASSERT_GE(sel.size(), want.size() + 2);
    EXPECT_NE(sel[1].find("result: {"), std::string::npos);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(sel[i + 2], want[i]);

    // no row: a result, not NULL; a plain record on one line
    r = run("SELECT a FROM t WHERE id = 99");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nrows, 0);
    dbresult_free(r);
    auto none = from_line(log_lines("db.main"), "SELECT a FROM t WHERE id = 99");
    ASSERT_GE(none.size(), 2u);
    EXPECT_NE(none[1].find("(main,0) result: {  \"returncode\": \"0\" }"), std::string::npos)
        << none[1] << "\n" << (none.size() > 2 ? none[2] : "");

    // a failing statement: no result, -1 from db_run_sql, no handle kept
    EXPECT_EQ(run("SELECT nosuchcolumn FROM t"), nullptr);
    vbuf_t bad;
    vbuf_init0(&bad);
    vbuf_append(&bad, "INSERT INTO nosuchtable VALUES (1)");
    EXPECT_EQ(db_run_sql(globalprofile, &bad), -1);
    vbuf_init(&bad);
    vbuf_append(&bad, "UPDATE t SET a = 'z'");
    EXPECT_EQ(db_run_sql(globalprofile, &bad), 0);
    vbuf_freeptr(&bad);
    EXPECT_EQ(pool_size(globalprofile->dbhs), 1);
    EXPECT_EQ(db_run_sql(nullptr, &bad), -1);
    int err = 7;
    EXPECT_EQ(db_exec(nullptr, &bad, CHARCODE_LATIN1, &err), -1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(lines_with("db_exec: Invalid argument").size(), 1u);
}

// ---- SQL text -----------------------------------------------------------------------

TEST_F(DbTest, BuiltInLiteralsWithoutConnection)
{
    load("TABLE_PREFIX=zp_\n");
    struct Case {
        const char *what;
        qap_option_t *option;
        qap_type_t type;
        std::string want;
    };
    time_t t = 1700000000; // 2023-11-14 22:13:20 UTC
    zorvtest::ZoneGuard zone("UTC");
    qap_option_t *deleted = qap_option_create_string(1, "x", 1);
    qap_option_setdeleted(deleted, 1);
    std::string hostile("a'b\"c\\d\0e\nf\rg\032h", 15);
    Case cases[] = {
        {"NULL string", nullptr, QAP_TYPE_STRING, "NULL"},
        {"NULL int", nullptr, QAP_TYPE_INT, "0"},
        {"NULL time", nullptr, QAP_TYPE_TIME, "0"},
        {"deleted string", deleted, QAP_TYPE_STRING, "NULL"},
        {"deleted int64", deleted, QAP_TYPE_INT64, "0"},
        {"int", qap_option_create_int(1, -42), QAP_TYPE_INT, "-42"},
        {"int64", qap_option_create_int64(1, 1234567890123LL), QAP_TYPE_INT64, "1234567890123"},
        {"time", qap_option_create_time(1, t), QAP_TYPE_TIME, "'2023-11-14 22:13:20'"},
        {"string", qap_option_create_string(1, hostile.data(), (int)hostile.size()),
         QAP_TYPE_STRING, "'a\\'b\\\"c\\\\d\\0e\\nf\\rg\\Zh'"},
        {"no type", qap_option_create_int(1, 5), QAP_TYPE_NONE, ""},
    };
    for (const Case &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        db_appendquoted(nullptr, &v, c.option, c.type);
        EXPECT_EQ(str(v), c.want) << c.what;
        vbuf_freeptr(&v);
        if (c.option != deleted)
            qap_option_free(c.option);
    }
    qap_option_free(deleted);

    vbuf_t v;
    vbuf_init0(&v);
    db_appendstring(nullptr, &v, nullptr);
    db_appendstring2(nullptr, &v, "it's", 4);
    db_appendtablename(&v, "routelog");
    for (int code : {DB_SQL_DESCRIBE, DB_SQL_DATETIME, DB_SQL_VARCHAR, 99})
        db_appendsql(nullptr, &v, code);
    db_appendid(nullptr, &v, "pb");
    EXPECT_EQ(str(v), "'it\\'s'zp_routelogDESCRIBEDATETIMEVARCHAR");
    vbuf_freeptr(&v);
}

} // namespace
