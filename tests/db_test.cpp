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
#include "service.h"
#include "sqltest.h"
#include "url.h"
#include "vbuf.h"

namespace {

using zorvtest::MariaDb;
using zorvtest::write_file;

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


// CREDIT_SERVICE names a SERVICE section: the profile hands out that
// service, and nothing when the key is unset or names no service.
TEST_F(DbTest, CreditServiceIsTheNamedService)
{
    services_init();
    load(db_section("svc", "CREDIT_SERVICE=credits\n") + db_section("plain") +
         db_section("unknown", "CREDIT_SERVICE=nowhere\n") +
         "SERVICE credits <\nURL=http://127.0.0.1:9/\n>\n");
    ASSERT_EQ(services_create_all(conf_), 0);
    service_t *credits = service_find("credits");
    ASSERT_NE(credits, nullptr);
    EXPECT_EQ(db_get_credit_service(db_findprofile("svc")), credits);
    EXPECT_EQ(db_get_credit_service(db_findprofile("plain")), nullptr);
    EXPECT_EQ(db_get_credit_service(db_findprofile("unknown")), nullptr);
    EXPECT_EQ(db_get_credit_service(nullptr), nullptr);
    services_cleanup();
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


// ---- hostile values -----------------------------------------------------------------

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

std::string latin1_to_utf8(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    xstrcharset2(s.data(), (int)s.size(), CHARCODE_LATIN1, CHARCODE_UTF8, &v);
    std::string out = str(v);
    vbuf_freeptr(&v);
    return out;
}

const std::vector<std::string> &hostile_values()
{
    static const std::vector<std::string> v = {
        "quote ' inside",
        "double \" quote",
        "back\\slash",
        std::string("nul\0byte", 8),
        "cr\rlf\ncrlf\r\n",
        "ctrl-z \032 end",
        "latin-1 \xe9\xfc\xdf",
        "utf-8 \xc3\xa9\xe2\x82\xac",
        "' OR '1'='1",
        "'); DROP TABLE h; --",
        "trailing backslash \\",
        "\\' escaped quote",
    };
    return v;
}

// Every quoting path through the MySQL driver: the values reach the table
// exactly as the driver's conversion defines (the escaped bytes taken as
// ISO-8859-1 and sent as UTF-8), and none changes the statement or another
// row.
TEST_F(DbTest, HostileValuesThroughEveryQuotingPathStayValues)
{
    load("");
    drop({"h"});
    ASSERT_TRUE(db_->exec("CREATE TABLE h (id INT PRIMARY KEY, path VARCHAR(16), "
                          "v VARBINARY(255), u VARCHAR(255) CHARACTER SET utf8mb4)"));
    ASSERT_TRUE(db_->exec("INSERT INTO h VALUES (0, 'sentinel', 'keep', 'keep')"));
    enum { STRING, QUOTED, SECRET, BUILTIN };
    const char *names[] = {"appendstring", "appendquoted", "appendsecret", "built-in"};
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    int id = 0;
    for (int path = STRING; path <= BUILTIN; path++) {
        for (const std::string &value : hostile_values()) {
            // the built-in form writes the bytes as they are: over the
            // connection's UTF-8 only texts that are UTF-8 are values
            bool is_utf8 = value.find('\xe9') == std::string::npos;
            if (path == BUILTIN && !is_utf8)
                continue;
            vbuf_t sql;
            vbuf_init0(&sql);
            vbuf_append(&sql, "INSERT INTO h (id, path, v, u) VALUES (");
            vbuf_appendint(&sql, ++id);
            vbuf_append(&sql, ", '");
            vbuf_append(&sql, names[path]);
            vbuf_append(&sql, "'");
            for (int col = 0; col < 2; col++) {
                vbuf_append(&sql, ", ");
                switch (path) {
                case STRING:
                    db_appendstring2(dbh, &sql, value.data(), (int)value.size());
                    break;
                case QUOTED: {
                    qap_option_t o;
                    qap_option_init_string(&o, 1, value.data(), (int)value.size());
                    db_appendquoted(dbh, &sql, &o, QAP_TYPE_STRING);
                    qap_option_clear(&o);
                    break;
                }
                case SECRET:
                    db_appendsecret(dbh, &sql, value.data(), (int)value.size());
                    break;
                default:
                    db_appendstring2(nullptr, &sql, value.data(), (int)value.size());
                    break;
                }
            }
            vbuf_append(&sql, ")");
            dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
            EXPECT_NE(r, nullptr) << names[path] << ": " << hex(value);
            dbresult_free(r);
            vbuf_freeptr(&sql);
            std::string want = path == BUILTIN ? value : latin1_to_utf8(value);
            auto rows = db_->query("SELECT HEX(v), HEX(u) FROM h WHERE id = " +
                                   std::to_string(id));
            ASSERT_EQ(rows.size(), 1u) << names[path] << ": " << hex(value);
            EXPECT_EQ(rows[0][0].value_or(""), hex(want)) << names[path] << ": " << hex(value);
            EXPECT_EQ(rows[0][1].value_or(""), hex(want)) << names[path] << ": " << hex(value);
        }
    }
    dbh_release(dbh);
    auto rows = db_->query("SELECT COUNT(*), SUM(id = 0 AND v = 'keep' AND u = 'keep') FROM h");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or(""), std::to_string(id + 1));
    EXPECT_EQ(rows[0][1].value_or(""), "1");
}

// ---- secrets ------------------------------------------------------------------------

// A run that handles passwords (the profile's own, a password column, a
// configuration row of a password key, a failing statement that carries
// one) leaves none in any log file.
TEST_F(DbTest, PasswordsReachNoLog)
{
    const std::string pw = MariaDb::password();
    ASSERT_NE(pw.find_first_of("/@:%"), std::string::npos);
    load("");
    drop({"users", "cfg_x"});
    ASSERT_TRUE(db_->exec("CREATE TABLE users (name VARCHAR(20), password VARCHAR(80), "
                          "md5password VARCHAR(80), crypt_password VARCHAR(80))"));
    ASSERT_TRUE(db_->exec("CREATE TABLE cfg_x (keyname VARCHAR(40), value VARCHAR(80))"));
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    auto exec = [&](const std::string &head, const std::vector<std::string> &secrets,
                    const std::string &tail) {
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, head.c_str());
        for (size_t i = 0; i < secrets.size(); i++) {
            if (i > 0)
                vbuf_append(&sql, ", ");
            db_appendsecret(dbh, &sql, secrets[i].data(), (int)secrets[i].size());
        }
        vbuf_append(&sql, tail.c_str());
        dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        vbuf_freeptr(&sql);
        bool ok = r != nullptr;
        dbresult_free(r);
        return ok;
    };
    EXPECT_TRUE(exec("INSERT INTO users VALUES ('alice', ", {pw, pw + "md5", pw + "crypt"}, ")"));
    EXPECT_TRUE(exec("INSERT INTO cfg_x VALUES ('PASSWORD', ", {pw}, ")"));
    EXPECT_TRUE(exec("INSERT INTO cfg_x VALUES ('SSL_PASSWORD', ", {pw}, ")"));
    // the statement fails: the driver's error lines show it
    EXPECT_FALSE(exec("INSERT INTO nosuchtable VALUES (", {pw}, ")"));
    // through the charset conversion of the statement
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT name FROM users WHERE password = ");
    db_appendsecret(dbh, &sql, pw.data(), (int)pw.size());
    dbresult_free(dbh_fetch_sql(dbh, &sql, CHARCODE_UTF8));
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    vbuf_t q;
    vbuf_init0(&q);
    vbuf_append(&q, "SELECT * FROM users");
    dbresult_t *r = db_fetch_sql(globalprofile, &q);
    ASSERT_NE(r, nullptr);
    vbuf_t **row = dbresult_fetchrow(r);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(str(*row[1]), pw); // the caller gets the value, the log does not
    dbresult_free(r);
    vbuf_init(&q);
    vbuf_append(&q, "SELECT keyname, value FROM cfg_x");
    dbresult_free(db_fetch_sql(globalprofile, &q));
    vbuf_freeptr(&q);

    std::string logs = all_logs();
    EXPECT_EQ(logs.find(pw), std::string::npos);
    EXPECT_NE(logs.find("'***'"), std::string::npos);
    EXPECT_NE(logs.find("\"password\": \"***\""), std::string::npos);
    EXPECT_NE(logs.find("\"crypt_password\": \"***\""), std::string::npos);
    EXPECT_NE(logs.find("\"keyname\": \"SSL_PASSWORD\",\n   \"value\": \"***\""),
              std::string::npos);
    EXPECT_FALSE(lines_with("Connecting to").empty());
    EXPECT_FALSE(lines_with("sql=`INSERT INTO nosuchtable VALUES ('***')'").empty());
}

// An option of a password key (PASSWORD, NEWPASSWORD) quoted as a value,
// through the driver or built in, is masked in every line that shows its
// statement: with other statements run between the quoting and the run,
// and in the error lines of a statement that fails. Other values stay
// readable.
TEST_F(DbTest, QuotedPasswordOptionsReachNoLog)
{
    const std::string pw = "Zq1/Wv2@Xk3:Yj4%Ut5";
    load("");
    drop({"acct"});
    ASSERT_TRUE(db_->exec("CREATE TABLE acct (name VARCHAR(20), password VARCHAR(80))"));
    ASSERT_TRUE(db_->exec("INSERT INTO acct VALUES ('alice', 'old')"));
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    auto run = [&](const char *sql) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, sql);
        dbresult_free(dbh_fetch_sql(dbh, &v, CHARCODE_LATIN1));
        vbuf_freeptr(&v);
    };
    const struct {
        int key;
        DBH *quoting; // NULL: the built-in quoting
        const char *table;
        bool ok;
    } cases[] = {
        {QAP_OPTION_PASSWORD, dbh, "acct", true},
        {QAP_OPTION_NEWPASSWORD, dbh, "acct", true},
        {QAP_OPTION_PASSWORD, nullptr, "acct", true},
        {QAP_OPTION_NEWPASSWORD, dbh, "nosuchtable", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        qap_option_t o, user;
        qap_option_init_string(&o, c.key, pw.data(), (int)pw.size());
        qap_option_init_string(&user, QAP_OPTION_USERNAME, "alice", 5);
        vbuf_t sql;
        vbuf_init0(&sql);
        vbuf_append(&sql, "UPDATE ");
        vbuf_append(&sql, c.table);
        vbuf_append(&sql, " SET password=");
        db_appendquoted(c.quoting, &sql, &o, QAP_TYPE_STRING);
        vbuf_append(&sql, " WHERE name=");
        db_appendquoted(c.quoting, &sql, &user, QAP_TYPE_STRING);
        run("START TRANSACTION");
        run("SELECT COUNT(*) FROM acct");
        dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
        EXPECT_EQ(r != nullptr, c.ok);
        dbresult_free(r);
        run("COMMIT");
        vbuf_freeptr(&sql);
        qap_option_clear(&o);
        qap_option_clear(&user);
    }
    dbh_release(dbh);
    EXPECT_EQ(db_->query("SELECT password FROM acct")[0][0].value_or(""), pw);

    // the random names of the test's own directories, which the log lines
    // show, may hold any three letters and digits
    std::string logs = all_logs();
    for (const std::string &dir : {base_.path(), logdir_.path()})
        for (size_t at; (at = logs.find(dir)) != std::string::npos;)
            logs.erase(at, dir.size());
    for (const char *piece : {"Zq1", "Wv2", "Xk3", "Yj4", "Ut5"})
        EXPECT_EQ(logs.find(piece), std::string::npos) << piece << "\n" << logs;
    EXPECT_EQ(lines_with("Running via backend: UPDATE acct SET password='***' WHERE name='alice'")
                  .size(),
              3u);
    EXPECT_FALSE(lines_with("sql=`UPDATE nosuchtable SET password='***' WHERE name='alice''")
                     .empty());
}

// ---- refresh ----------------------------------------------------------------------

long long connection_id(DBH *dbh)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT CONNECTION_ID()");
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    vbuf_t **row = dbresult_fetchrow(r);
    long long id = row && row[0] ? vbuf_atoi64(row[0], -1) : -1;
    dbresult_free(r);
    return id;
}

// A refresh: the pool follows INSTANCES, every handle reconnects at its
// next use (a busy one once it is back), a new section becomes a profile.
TEST_F(DbTest, RefreshReconnectsEveryHandleAndFollowsInstances)
{
    load("", false);
    write_file(base_.file("server.cfg"), "DBPROFILE=main\n" + db_section("main", "INSTANCES=2\n"));
    dynconf3_t *two = dynconf3_new();
    ASSERT_NE(two, nullptr);
    dynconf3_use(two);
    db_reloadall(two); // main is new here
    globalprofile = db_findprofile("main");
    ASSERT_NE(globalprofile, nullptr);
    EXPECT_EQ(globalprofile->instances, 2);

    DBH *idle = dbh_fetch(globalprofile);
    DBH *busy = dbh_fetch(globalprofile);
    ASSERT_TRUE(idle && busy && idle != busy);
    long long idle_id = connection_id(idle), busy_id = connection_id(busy);
    dbh_release(idle);

    write_file(base_.file("server.cfg"), "DBPROFILE=main\n" +
                                             db_section("main", "INSTANCES=3\n") +
                                             db_section("extra"));
    dynconf3_t *three = dynconf3_new();
    ASSERT_NE(three, nullptr);
    dynconf3_use(three);
    db_reloadall(three);
    EXPECT_EQ(globalprofile->instances, 3);
    EXPECT_EQ(globalprofile->dbhs->maxsize, 3);
    EXPECT_NE(db_findprofile("extra"), nullptr);
    EXPECT_EQ(lines_with("db_reload_one: profile main now has 3 instances").size(), 1u);

    // the busy handle still works on its old connection until it is back
    EXPECT_EQ(connection_id(busy), busy_id);
    dbh_release(busy);
    DBH *a = dbh_fetch(globalprofile);
    DBH *b = dbh_fetch(globalprofile);
    DBH *c = dbh_fetch(globalprofile); // the third, made for the new maximum
    ASSERT_TRUE(a && b && c);
    long long ids[] = {connection_id(a), connection_id(b), connection_id(c)};
    for (long long id : ids) {
        EXPECT_GT(id, 0);
        EXPECT_NE(id, idle_id);
        EXPECT_NE(id, busy_id);
    }
    dbh_release(a);
    dbh_release(b);
    dbh_release(c);
    // asked for, so not a warning
    auto reopen = lines_with("NULL database handle, trying to reopen");
    EXPECT_EQ(reopen.size(), 2u);
    std::string debug = zorvtest::read_file(logdir_.file("debug"));
    EXPECT_EQ(debug.find("WARNING  db_mysql_ensured_connection"), std::string::npos);
}

// The profile list is read by any thread while a refresh adds profiles.
TEST_F(DbTest, ProfileLookupsRunWhileARefreshAddsProfiles)
{
    load("");
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (db_findprofile("main"))
                seen++;
            int n = 0;
            db_foreachprofile([](dbprofile_t *p, void *a) {
                if (p && p->name)
                    ++*(int *)a;
            }, &n);
            db_findprofile("p7");
        }
    });
    std::string cfg = "DBPROFILE=main\n" + db_section("main");
    for (int i = 0; i < 10; i++) {
        cfg += "DB p" + std::to_string(i) + " <\nTYPE=MYSQL\nHOST=127.0.0.1\n>\n";
        write_file(base_.file("server.cfg"), cfg);
        dynconf3_t *c = dynconf3_new();
        ASSERT_NE(c, nullptr);
        dynconf3_use(c);
        db_reloadall(c);
    }
    stop = true;
    reader.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_NE(db_findprofile("p9"), nullptr);
}

} // namespace
