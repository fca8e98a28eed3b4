// zorv-sql: real
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <mysql.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "childproc.h"
#include "db.h"
#include "dbresult.h"
#include "log.h"
#include "mysql.h"
#include "sqltest.h"
#include "vbuf.h"

namespace {

using zorvtest::MariaDb;
using zorvtest::write_file;

// A null buffer and a null pointer inside a buffer both give an empty string. The length decides
// where the text ends, so zero bytes within it are kept.
std::string str(const vbuf_t *v)
{
    return v ? std::string(v->ptr ? v->ptr : "", v->len) : "";
}

// Returns null when the statement fails. Otherwise the caller owns the result and must pass it to
// dbresult_free. The statement buffer is local and is freed here in both cases.
dbresult_t *run(DBH *dbh, const std::string &sql)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, sql.data(), (int)sql.size());
    dbresult_t *r = dbh_fetch_sql(dbh, &v, CHARCODE_LATIN1);
    vbuf_freeptr(&v);
    return r;
}

// the first column of the first row, "" without one; "(failed)" without
// a result
std::string value(DBH *dbh, const std::string &sql)
{
    dbresult_t *r = run(dbh, sql);
    if (!r)
        return "(failed)";
    vbuf_t **row = dbresult_fetchrow(r);
    // The text is copied into a std::string before the result is freed, so the returned value does
    // not depend on the row.
    std::string s = row && r->nfields > 0 ? str(row[0]) : "";
    dbresult_free(r);
    return s;
}

// Errors the server gives, injected: every statement that contains match
// fails with the next queued error number until the queue is empty; the
// others run.
struct Injector {
    // Guards the fields below, because the hooks run on whichever thread executes a statement.
    std::mutex lock;
    std::string match;
    std::deque<unsigned> errors;
    int pauses = 0;
    unsigned pause_ms = 0;
};
// Global because the hooks are plain functions. It outlives a single test, so inject_errors sets
// every field afresh.
Injector injector;

// Stands in for sending a statement. An injected failure returns 1 with its error number and never
// reaches the server, so the statement has no effect there and the real connection stays up.
int inject(struct st_mysql *m, const char *sql, unsigned long len, unsigned *errnum, void *)
{
    {
        std::lock_guard<std::mutex> g(injector.lock);
        // One matching attempt uses up one number. With {1213} queued, the first attempt fails and
        // the repeat goes to the server; with {1213, 1213} the repeat fails as well.
        if (!injector.errors.empty() &&
            std::string(sql, len).find(injector.match) != std::string::npos) {
            *errnum = injector.errors.front();
            injector.errors.pop_front();
            return 1;
        }
    }
    // The lock is already released here, so a slow statement on one thread does not hold up
    // another thread's hook.
    int rc = mysql_real_query(m, sql, len);
    *errnum = rc ? mysql_errno(m) : 0;
    return rc;
}

// Adds up the requested pauses without sleeping, so a minute of retries passes at once.
void count_pause(unsigned ms)
{
    std::lock_guard<std::mutex> g(injector.lock);
    injector.pauses++;
    injector.pause_ms += ms;
}

class MysqlTest : public zorvtest::SqlTest {
protected:
    // Replaces what is left of an earlier queue and sets the pause counters to zero. It does not
    // touch the log, so counts of log lines keep growing over several calls in one test.
    void inject_errors(const std::string &match, std::vector<unsigned> errors)
    {
        std::lock_guard<std::mutex> g(injector.lock);
        injector.match = match;
        injector.errors.assign(errors.begin(), errors.end());
        injector.pauses = 0;
        injector.pause_ms = 0;
        db_mysql_set_query_hook(inject, nullptr);
        db_mysql_set_pause_hook(count_pause);
    }
    int pending_errors()
    {
        std::lock_guard<std::mutex> g(injector.lock);
        return (int)injector.errors.size();
    }
    // waits until the administrator sees what the condition selects
    bool wait_for(const std::string &count_sql, int tries = 500)
    {
        // With the default of 500 tries this waits about 10 seconds plus the time of the queries.
        // A missing row or a NULL counts as not yet, the same as 0.
        for (int i = 0; i < tries; i++) {
            auto rows = db_->admin_query(count_sql);
            if (!rows.empty() && rows[0][0].value_or("0") != "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// ---- results ---------------------------------------------------------------

TEST_F(MysqlTest, ConnectsWithTheClientCharsetAndQuotesWithTheServersEscaping)
{
    load("");
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    EXPECT_NE(dbh->dbh, nullptr);
    EXPECT_GT(dbh->opened_at, 0);
    // the character-set statements run before the connection exists and
    // fail: the client character set is utf8, the profile's stays unknown
    EXPECT_EQ(globalprofile->charset, CHARCODE_UNKNOWN);
    // The two checks belong together: the statement was logged with a return code, and that code
    // was never 0.
    EXPECT_FALSE(lines_with("db_mysql4_useutf8: Exec `SET CHARACTER SET UTF8' -> return code")
                     .empty());
    EXPECT_TRUE(lines_with("db_mysql4_useutf8: Exec `SET CHARACTER SET UTF8' -> return code 0")
                    .empty());
    EXPECT_EQ(value(dbh, "SELECT @@character_set_client"), "utf8mb3");
    EXPECT_EQ(lines_with("db_mysql_init profile main ok").size(), 1u);

    vbuf_t v;
    vbuf_init0(&v);
    // The input byte e9 is an accented e in Latin-1. The output holds it as the UTF-8 bytes c3 a9,
    // with the apostrophe escaped by a backslash and quotes put around the whole.
    db_appendstring(dbh, &v, "O'Brien \xe9");
    EXPECT_EQ(str(&v), "'O\\'Brien \xc3\xa9'");
    vbuf_freeptr(&v);
    dbh_release(dbh);
}

// ---- retry rules -------------------------------------------------------------

TEST_F(MysqlTest, ADeadlockIsRunOnceMoreAndASecondOneFails)
{
    load("");
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    // The match includes the SQL quotes, so only the statement selecting this literal fails.
    inject_errors("'once'", {1213});
    EXPECT_EQ(value(dbh, "SELECT 'once'"), "once");
    EXPECT_EQ(lines_with("db_mysql_exec: Got a deadlock, retrying operation.").size(), 1u);
    inject_errors("'twice'", {1213, 1213});
    EXPECT_EQ(value(dbh, "SELECT 'twice'"), "(failed)");
    EXPECT_EQ(pending_errors(), 0);
    // One of these lines comes from the first statement and one from the second, whose failed
    // repeat is not retried again.
    EXPECT_EQ(lines_with("db_mysql_exec: Got a deadlock, retrying operation.").size(), 2u);
    EXPECT_EQ(lines_with("db_mysql_exec: err=1 errno=1213:").size(), 1u);
    EXPECT_EQ(db_last_error(), 1213);
    dbh_release(dbh);
}

TEST_F(MysqlTest, ANotReadyServerIsAskedSixtyTimesASecondApart)
{
    load("");
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    // Two failures cost two pauses, and the log counts down from 59 to 58 before the third attempt
    // succeeds.
    inject_errors("'late'", {1047, 1047});
    EXPECT_EQ(value(dbh, "SELECT 'late'"), "late");
    EXPECT_EQ(injector.pauses, 2);
    EXPECT_EQ(lines_with("got error 1047, will attempt 59 more times").size(), 1u);
    EXPECT_EQ(lines_with("got error 1047, will attempt 58 more times").size(), 1u);

    inject_errors("'never'", std::vector<unsigned>(100, 1047));
    EXPECT_EQ(value(dbh, "SELECT 'never'"), "(failed)");
    EXPECT_EQ(injector.pauses, 60);
    EXPECT_EQ(injector.pause_ms, 60000u);
    // The first attempt and 60 repeats use 61 of the 100 queued errors, so 39 remain. The 60
    // pauses of 1000 ms add up to the 60000 above.
    EXPECT_EQ(pending_errors(), 100 - 61);
    EXPECT_EQ(lines_with("got error 1047, will attempt 0 more times").size(), 1u);
    dbh_release(dbh);
}

// A lost connection is reopened; the statement runs again only when it
// reads, so that a change is never applied twice.
TEST_F(MysqlTest, ALostConnectionRunsAReadingStatementAgainOnly)
{
    load("");
    drop({"c"});
    ASSERT_TRUE(db_->exec("CREATE TABLE c (id INT PRIMARY KEY, v INT)"));
    ASSERT_TRUE(db_->exec("INSERT INTO c VALUES (1, 0)"));
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    // After 2006 and 4031 even an UPDATE is run again; after 2013 only a reading statement is.
    // Leading blanks, an opening parenthesis and lower case still count as reading, while SELECTED
    // does not, because the whole keyword must match.
    struct Case {
        unsigned error;
        const char *sql;
        bool again;
    } cases[] = {
        {2006, "UPDATE c SET v = v + 1 WHERE id = 1", true},
        {4031, "UPDATE c SET v = v + 1 WHERE id = 1", true},
        {2013, "  (SELECT v FROM c WHERE id = 1)", true},
        {2013, "show tables", true},
        {2013, "DESCRIBE c", true},
        {2013, "UPDATE c SET v = v + 1 WHERE id = 1", false},
        {2013, "INSERT INTO c VALUES (2, 0)", false},
        {2013, "SELECTED", false},
    };
    for (const Case &k : cases) {
        // Both values are read before the error is queued. The connection id shows whether the
        // session was replaced, and v shows whether the UPDATE took effect.
        long long before = std::stoll(value(dbh, "SELECT CONNECTION_ID()"));
        std::string v0 = value(dbh, "SELECT v FROM c WHERE id = 1");
        inject_errors(k.sql, {k.error});
        dbresult_t *r = run(dbh, k.sql);
        EXPECT_EQ(r != nullptr, k.again) << k.error << " " << k.sql;
        dbresult_free(r);
        long long after = std::stoll(value(dbh, "SELECT CONNECTION_ID()"));
        EXPECT_NE(after, before) << k.error << " " << k.sql;
        std::string v1 = value(dbh, "SELECT v FROM c WHERE id = 1");
        bool changes = std::string(k.sql).find("UPDATE") != std::string::npos;
        // The injected attempt never reached the server, so a repeated UPDATE raises v by exactly
        // 1. Where nothing is repeated, v stays the same.
        EXPECT_EQ(std::stoi(v1) - std::stoi(v0), changes && k.again ? 1 : 0)
            << k.error << " " << k.sql;
    }
    // Five of the eight cases are run again and log this line. The other three get a new
    // connection too, but log the refusal counted below.
    EXPECT_EQ(lines_with("db_mysql_exec: Database reopened.").size(), 5u);
    EXPECT_EQ(lines_with("it is not run again").size(), 3u);
    dbh_release(dbh);
}

// Two sessions that lock each other's rows: the server ends one of the
// transactions, its statement runs once more, and both statements succeed.
TEST_F(MysqlTest, ATwoSessionDeadlockIsRetriedOnce)
{
    load("", false);
    // The test holds two handles at the same time, so the profile is set up with INSTANCES=2. The
    // file must be written before dynconf3_new reads the configuration.
    write_file(base_.file("server.cfg"),
               "DBPROFILE=main\n" + db_section("main", "INSTANCES=2\n"));
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
    dynconf3_use(conf_);
    ASSERT_EQ(db_createall(conf_), 0);
    globalprofile = db_findprofile("main");
    drop({"d"});
    ASSERT_TRUE(db_->exec("CREATE TABLE d (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
    ASSERT_TRUE(db_->exec("INSERT INTO d VALUES (1, 0), (2, 0)"));
    DBH *one = dbh_fetch(globalprofile);
    DBH *two = dbh_fetch(globalprofile);
    ASSERT_TRUE(one && two);
    // The setting belongs to a session, so it is made on each handle.
    for (DBH *h : {one, two})
        dbresult_free(run(h, "SET SESSION innodb_lock_wait_timeout = 30"));
    // Each session first locks its own row: one takes id 1 and two takes id 2. Each then asks for
    // the other's row, which closes the circle.
    dbresult_free(run(one, "START TRANSACTION"));
    dbresult_free(run(one, "UPDATE d SET v = v + 1 WHERE id = 1"));
    dbresult_free(run(two, "START TRANSACTION"));
    dbresult_free(run(two, "UPDATE d SET v = v + 10 WHERE id = 2"));
    std::atomic<bool> one_ok{false};
    std::thread t([&] {
        dbresult_t *r = run(one, "UPDATE d SET v = v + 1 WHERE id = 2");
        one_ok = r != nullptr;
        dbresult_free(r);
        dbresult_free(run(one, "COMMIT"));
    });
    // The first session should be waiting for the second's row before the
    // second asks for the first's; on a loaded machine the thread may be
    // late, and the deadlock comes about the other way round, which the
    // checks below accept as well. Either way the thread is joined.
    // At most 1.5 s (75 looks 20 ms apart): waiting longer would let the
    // first session's lock wait time out before the deadlock is made.
    (void)wait_for("SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                   "WHERE trx_state = 'LOCK WAIT'",
                   75);
    dbresult_t *r = run(two, "UPDATE d SET v = v + 10 WHERE id = 1");
    bool two_ok = r != nullptr;
    dbresult_free(r);
    // This must come before the join. If the first session was the victim, its repeated UPDATE may
    // be waiting for the row this transaction holds, and only the end of the transaction lets the
    // thread finish.
    dbresult_free(run(two, "COMMIT"));
    t.join();
    std::string seen;
    for (const std::string &line : lines_with("db_mysql_exec: "))
        seen += line + "\n";
    EXPECT_TRUE(one_ok) << seen;
    EXPECT_TRUE(two_ok) << seen;
    // The server ends just one of the two transactions, whichever it picks, so one error and one
    // retry are expected.
    EXPECT_EQ(lines_with("db_mysql_exec: got error 1213 for query").size(), 1u);
    EXPECT_EQ(lines_with("db_mysql_exec: Got a deadlock, retrying operation.").size(), 1u);
    dbh_release(one);
    dbh_release(two);
}

// The administrator kills the connection while a statement runs: a
// SELECT runs again on a new connection, an UPDATE does not.
TEST_F(MysqlTest, KillConnectionDuringASelectRunsItAgainAndDuringAnUpdateNot)
{
    load("");
    drop({"k"});
    ASSERT_TRUE(db_->exec("CREATE TABLE k (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
    ASSERT_TRUE(db_->exec("INSERT INTO k VALUES (1, 0)"));
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    struct Case {
        const char *sql;
        bool again;
    } cases[] = {
        {"SELECT SLEEP(2), 'slept'", true},
        {"UPDATE k SET v = v + 1 WHERE id = 1 AND SLEEP(2) = 0", false},
    };
    for (const Case &k : cases) {
        std::string id = value(dbh, "SELECT CONNECTION_ID()");
        // The killer waits until the statement shows up under this connection's id, so the kill
        // hits it while it runs. The id also keeps the administrator's own query, which contains
        // the same text, from matching.
        std::thread killer([&] {
            if (wait_for("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                         " AND INFO LIKE '%SLEEP(2)%'"))
                db_->admin_exec("KILL CONNECTION " + id);
        });
        dbresult_t *r = run(dbh, k.sql);
        // Joined before the checks, because the thread refers to the local id.
        killer.join();
        EXPECT_EQ(r != nullptr, k.again) << k.sql;
        if (r && k.again) {
            vbuf_t **row = dbresult_fetchrow(r);
            // The first column is the result of SLEEP, so the literal is in the second.
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(str(row[1]), "slept");
        }
        dbresult_free(r);
        EXPECT_NE(value(dbh, "SELECT CONNECTION_ID()"), id) << k.sql;
    }
    // The kill arrives during the SLEEP in the WHERE clause, before the row is changed, and the
    // UPDATE is not repeated.
    EXPECT_EQ(value(dbh, "SELECT v FROM k WHERE id = 1"), "0");
    EXPECT_EQ(lines_with("db_mysql_exec: Database reopened.").size(), 1u);
    dbh_release(dbh);
}

// ---- opening ----------------------------------------------------------------

TEST_F(MysqlTest, SocketProfilesFailoverAndProfilesWithoutAddress)
{
    int closed = zorvtest::free_tcp_port("127.0.0.1");
    std::string port = std::to_string(db_->port());
    std::string creds = "USERNAME=" + MariaDb::user() + "\nPASSWORD=" + MariaDb::password() +
                        "\nDBNAME=" + db_->database() + "\n";
    // Four profiles: one over the socket, one with two addresses of which the first fails, one
    // without an address, and one whose port was picked as free.
    load("DB sock <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + db_->socket() + "\n" + creds +
         ">\n"
         "DB two <\nTYPE=MYSQL\n" + creds + "ADDRESS=mysql://127.0.0.2:" + port +
         "\nADDRESS=mysql://127.0.0.1:" + port + "\n>\n"
         "DB none <\nTYPE=MYSQL\n" + creds + ">\n"
         "DB dead <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(closed) + "\n" + creds +
         ">\n");
    DBH *sock = dbh_fetch(db_findprofile("sock"));
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->state, DB_STATE_BOUND);
    // over the socket the server sees a local client
    EXPECT_EQ(value(sock, "SELECT SUBSTRING_INDEX(USER(), '@', -1)"), "localhost");
    EXPECT_FALSE(lines_with("socket `" + db_->socket() + "'").empty());
    dbh_release(sock);

    dbprofile_t *two = db_findprofile("two");
    for (int i = 0; i < 3; i++) {
        DBH *d = dbh_fetch(two);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(value(d, "SELECT 1"), "1");
        d->flags |= DBH_FLAG_RECONNECT; // open again on the next use
        dbh_release(d);
    }
    // the failing address was tried once, then paused
    EXPECT_EQ(lines_with("Connecting to " + db_->database() + "@127.0.0.2").size(), 1u);
    EXPECT_STREQ(two->host, "127.0.0.1");

    // The fetch still gives a handle when opening fails, but in the error state. A statement on it
    // tries to reopen and fails, once for each of the two profiles.
    for (const char *name : {"none", "dead"}) {
        DBH *d = dbh_fetch(db_findprofile(name));
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d->state, DB_STATE_ERROR) << name;
        EXPECT_EQ(value(d, "SELECT 1"), "(failed)") << name;
        dbh_release(d);
    }
    EXPECT_EQ(lines_with("Init failed, profile=none, dbtype=MYSQL").size(), 1u);
    EXPECT_EQ(lines_with("db_exec: Could not reopen database.").size(), 2u);
}

// A server that stays away for more than 15 seconds while a quoting needs
// the connection ends the process: the CRITICAL line is in the log, the
// status is 1, and no exit handler ran on the way.
TEST_F(MysqlTest, AServerAwayForFifteenSecondsEndsTheProcessWithStatusOne)
{
    int closed = zorvtest::free_tcp_port("127.0.0.1");
    load("DB gone <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(closed) + "\n>\n");
    std::string marker = base_.file("atexit-ran");
    // Static, so that the exit handler can use it without a capture; atexit takes a plain function
    // pointer.
    static std::string marker_path;
    marker_path = marker;
    EXPECT_EXIT(
        {
            atexit([] {
                if (FILE *f = fopen(marker_path.c_str(), "w"))
                    fclose(f);
            });
            DBH *d = dbh_fetch(db_findprofile("gone"));
            std::thread worker([d] {
                vbuf_t v;
                vbuf_init0(&v);
                db_appendstring(d, &v, "x");
            });
            worker.join();
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(lines_with("db_mysql_ensured_connection: DB profile gone can't be reopened. "
                            "Panic exit.")
                     .empty());
    EXPECT_NE(zorvtest::read_file(logdir_.file("general")).find("CRITICAL"), std::string::npos);
    // A nonzero result means the marker does not exist, so the exit handler did not run.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

} // namespace
