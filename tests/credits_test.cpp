// zorv-sql: real
// zorv-access: real
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <mysql.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>
#include <sys/time.h>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "corvane.h"
#include "credits.h"
#include "db.h"
#include "loopbackclient.h"
#include "loopbackhttp.h"
#include "memory.h"
#include "mysql.h"
#include "neighbours.h"
#include "nngclose.h"
#include "qap.h"
#include "queue.h"
#include "service.h"
#include "sqltest.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

std::string text(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

amount_t amount(const char *s)
{
    amount_t a{0, 0};
    EXPECT_EQ(amount_parseptr(&a, s), 0) << s;
    return a;
}

template <class P> bool wait_until(P cond)
{
    return zorvtest::eventually(cond, std::chrono::seconds(30));
}

// The terms of a balance statement of the database log: what follows
// "col = col" up to " WHERE", without the parentheses around the
// subtractions.
std::string terms_of(const std::string &line)
{
    size_t set = line.find(" SET ");
    size_t eq = set == std::string::npos ? set : line.find(" = ", set);
    size_t col = eq == std::string::npos ? eq : line.find(' ', eq + 3);
    size_t where = line.find(" WHERE ");
    if (col == std::string::npos || where == std::string::npos || where < col)
        return "";
    std::string t = line.substr(col, where - col);
    if (size_t open = t.find(" - ("); open != std::string::npos) {
        t.erase(open, 4);
        if (t.size() >= 2 && t.compare(t.size() - 2, 2, " )") == 0)
            t.erase(t.size() - 2);
    }
    return t;
}

// ---- the statement texts -------------------------------------------------------------

TEST(CreditTexts, CorrectionsOfPrepaidMessages)
{
    struct Case {
        int npdus;
        const char *charge, *sql;
    } cases[] = {
        {1, "2.5", "creditssend = creditssend-1, creditssenddec = creditssenddec-500000000"},
        {1, "1", ""},
        {4, "0.25", ""}, // the one credit taken up front was right
        {2, "1", "creditssend = creditssend-1"},
        {1, "0.5", "creditssenddec = creditssenddec+500000000"},
        {3, "0.0001", "creditssenddec = creditssenddec+999700000"},
        {0, "1", "creditssend = creditssend+1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.npdus) + " x " + c.charge);
        vbuf_t sql;
        vbuf_init0(&sql);
        amount_t a = amount(c.charge);
        accessuser_build_adjust_credits_sql(c.npdus, &a, &sql);
        EXPECT_EQ(text(&sql), c.sql);
        vbuf_freeptr(&sql);
    }
}

TEST(CreditTexts, BalanceTermsAndCheckConditions)
{
    struct Case {
        int npdus;
        const char *charge, *reserved, *adds, *subs;
    } cases[] = {
        {2, "0.25", "0.0001", " + 0.0001", " + 2 * 0.25"},
        {1, "0.25", nullptr, " + 1", " + 0.25"},
        {0, "0.25", "0.5", " + 0.5", ""},
    };
    for (const Case &c : cases) {
        vbuf_t adds, subs;
        vbuf_init0(&adds);
        vbuf_init0(&subs);
        amount_t charge = amount(c.charge), reserved{0, 0};
        if (c.reserved)
            reserved = amount(c.reserved);
        accessuser_build_adjust_charge_sql(c.npdus, &charge, c.reserved ? &reserved : nullptr,
                                           &adds, &subs);
        EXPECT_EQ(text(&adds), c.adds);
        EXPECT_EQ(text(&subs), c.subs);
        vbuf_freeptr(&adds);
        vbuf_freeptr(&subs);
    }

    accessuser_t *prepaid = accessuser_create("p", "", ACCESS_ROLE_USER);
    prepaid->flags = ACCESSUSER_FLAG_PREPAID;
    accessuser_t *balance = accessuser_create("b", "", ACCESS_ROLE_USER);
    balance->flags = ACCESSUSER_FLAG_BALANCE;
    accessuser_t *neither = accessuser_create("n", "", ACCESS_ROLE_USER);
    const std::string bal = "(allowpostpaid and (charge_balance_postpaid_limit is null or "
                            "charge_balance > charge_balance_postpaid_limit)) or charge_balance >= ";
    struct Check {
        const char *default_charge; // NULL: none set yet
        accessuser_t *au;
        int npdus;
        const char *colname;
        int rc;
        std::string sql;
    } checks[] = {
        {nullptr, prepaid, 3, nullptr, 0, "allowpostpaid or creditssend >= 3"},
        {nullptr, balance, 2, nullptr, 0, bal + "2 AS cansend"},
        {"0.0001", balance, 1, nullptr, 0, bal + "0.0001 AS cansend"},
        {"0.0001", balance, 3, nullptr, 0, bal + "3 * 0.0001 AS cansend"},
        // a default that is no number is refused: 1 applies
        {"1 or 1=1", balance, 3, nullptr, 0, bal + "3 AS cansend"},
        {"0.0001", neither, 1, nullptr, 0, "unchanged"},
        {"0.0001", prepaid, 1, "creditslookup", 0, "creditslookup >= 1"},
        {"0.0001", prepaid, 1, "password", -1, "unchanged"},
        {"0.0001", prepaid, 1, "1) or (1", -1, "unchanged"},
    };
    for (const Check &c : checks) {
        SCOPED_TRACE(c.sql);
        if (c.default_charge)
            credits_set_default_charge(c.default_charge);
        vbuf_t *sql = vbuf_createbuf("unchanged");
        EXPECT_EQ(accessuser_build_creditcheck_sql(c.au, c.npdus, c.colname, sql), c.rc);
        EXPECT_EQ(text(sql), c.sql);
        vbuf_destroy(sql);
    }
    accessuser_free(prepaid);
    accessuser_free(balance);
    accessuser_free(neither);
}

// ---- against the database ----------------------------------------------------------------

class CreditsTest : public zorvtest::SqlTest {
protected:
    static void SetUpTestSuite() { qap_init_options(); }
    void SetUp() override
    {
        SqlTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        services_init();
        ready_ = true;
    }
    // the configuration (a profile "main" by default) and the user table
    void begin(const std::string &cfg = "")
    {
        ASSERT_EQ(cfg.empty() ? load("") : load("DBPROFILE=main\n" + cfg, false), 0);
        globalprofile = db_findprofile("main");
        globalprofile_schema = 46;
        tables({"zorvuser"});
        credits_set_default_charge("0.0001");
    }
    void TearDown() override
    {
        if (ready_) {
            user_ops_shutdown();
            for (accessuser_t *au : users_)
                accessuser_free(au);
            services_stop_all();
            services_cleanup();
        }
        SqlTest::TearDown();
    }
    // the tables named as the shipped SQL makes them, empty
    void tables(const std::vector<std::string> &names)
    {
        std::string err;
        ASSERT_TRUE(db_->create_tables("", names, &err)) << err;
    }
    void exec(const std::string &sql)
    {
        std::string err;
        ASSERT_TRUE(db_->exec(sql, &err)) << sql << ": " << err;
    }
    std::string value(const std::string &sql)
    {
        auto rows = db_->query(sql);
        return rows.empty() || !rows[0][0] ? "NULL" : *rows[0][0];
    }
    accessuser_t *user(int id, int flags)
    {
        std::string name = "u" + std::to_string(id);
        accessuser_t *au = accessuser_create(name.c_str(), "", ACCESS_ROLE_USER);
        au->userid = id;
        au->flags = flags;
        users_.push_back(au);
        exec("INSERT INTO zorvuser (userid, username, creditssend, charge_balance) VALUES (" +
             std::to_string(id) + ", '" + name + "', 100000, 10)");
        return au;
    }
    // the statements of the database log that change zorvuser
    std::vector<std::string> updates()
    {
        std::vector<std::string> out;
        for (const std::string &l : log_lines("db.main"))
            if (l.find("UPDATE zorvuser") != std::string::npos)
                out.push_back(l);
        return out;
    }
    QE *message(const char *charge)
    {
        QE *qe = qe_create();
        if (charge)
            qe_option_add(qe, QAP_OPTION_CHARGE, charge);
        return qe;
    }
    dbprofile_t *main() { return db_findprofile("main"); }
    bool ready_ = false;
    std::vector<accessuser_t *> users_;
};

TEST_F(CreditsTest, BatchedChargesBecomeOneStatement)
{
    begin();
    accessuser_t *b = user(1, ACCESSUSER_FLAG_BALANCE);
    amount_t reserved = amount("0.0001");
    QE *qe = message("0.25");
    for (int i = 0; i < 3; i++)
        accessuser_adjust(nullptr, main(), qe, nullptr, b, 2, &reserved, 1);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=1"), "10.0000");
    size_t before = updates().size();
    user_ops_flush(0);
    auto after = updates();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_NE(after.back().find("charge_balance = charge_balance + 0.0001 + 0.0001 + 0.0001 - "
                                "( + 2 * 0.25 + 2 * 0.25 + 2 * 0.25 ) WHERE userid=1"),
              std::string::npos)
        << after.back();
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=1"), "8.5003");
    // nothing is left to write
    user_ops_flush(0);
    EXPECT_EQ(updates().size(), before + 1);
    qe_free(qe);
}

TEST_F(CreditsTest, PrepaidCorrectionsAndChargeTexts)
{
    begin();
    accessuser_t *p = user(2, ACCESSUSER_FLAG_PREPAID);
    user(3, ACCESSUSER_FLAG_PREPAID); // a bystander whose row must stay
    struct Case {
        const char *charge; // the message's CHARGE option
        int npdus;
        const char *creditssend, *creditssenddec;
    } cases[] = {
        {"2.5", 1, "99999", "-500000000"},
        {"1", 1, "99999", "-500000000"}, // no correction statement
        // a text that is no number: the default charge 0.0001 applies
        {"1' WHERE 1=1; UPDATE zorvuser SET creditssend=0; --", 1, "99999", "-500000000"},
        {"3", 2, "99994", "-500000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charge);
        size_t before = updates().size();
        QE *qe = message(c.charge);
        accessuser_adjust(nullptr, main(), qe, nullptr, p, c.npdus, nullptr, 1);
        qe_free(qe);
        if (std::string(c.charge) == "1") {
            EXPECT_EQ(updates().size(), before);
        }
        EXPECT_EQ(value("SELECT creditssend FROM zorvuser WHERE userid=2"), c.creditssend);
    }
    // the quoted text reached no statement: the default charge was used
    EXPECT_EQ(value("SELECT creditssend FROM zorvuser WHERE userid=3"), "100000");
    EXPECT_FALSE(lines_with("is no decimal number, the default charge applies").empty());
    for (const std::string &l : log_lines("db.main"))
        EXPECT_EQ(l.find("1=1"), std::string::npos) << l;
}

TEST_F(CreditsTest, UpFrontChargesAndBalances)
{
    begin();
    accessuser_t *p = user(4, ACCESSUSER_FLAG_PREPAID);
    accessuser_t *b = user(5, ACCESSUSER_FLAG_BALANCE);
    accessuser_subtract_default(main(), p, 0);
    accessuser_subtract_default(main(), b, 0);
    accessuser_charge_lookup(main(), p, 0);
    EXPECT_EQ(value("SELECT creditssend FROM zorvuser WHERE userid=4"), "99999");
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=5"), "9.9999");
    EXPECT_EQ(value("SELECT creditslookup FROM zorvuser WHERE userid=4"), "-1");
    vbuf_t out;
    vbuf_init0(&out);
    zorvuser_get_balance(nullptr, main(), &out, nullptr, "u5");
    EXPECT_EQ(text(&out), "9.9999");
    vbuf_init(&out);
    zorvuser_get_balance(nullptr, main(), &out, "creditssend", "u4");
    EXPECT_EQ(text(&out), "99999");
    vbuf_init(&out);
    zorvuser_get_balance(nullptr, main(), &out, "username", "u4"); // not a credit column
    EXPECT_EQ(text(&out), "");
    vbuf_init(&out);
    zorvuser_get_balance(nullptr, main(), &out, nullptr, "x' OR '1'='1");
    EXPECT_EQ(text(&out), "");
    vbuf_freeptr(&out);
}

TEST_F(CreditsTest, CreditServiceTakesTheChangeOrTheDatabaseDoes)
{
    int status = 200;
    std::mutex m;
    zorvtest::LoopbackHttpServer http([&](const zorvtest::HttpRequest &) {
        std::lock_guard<std::mutex> g(m);
        zorvtest::HttpResponse r;
        r.status = status;
        return r;
    });
    ASSERT_TRUE(http.start());
    begin(db_section("main", "CREDIT_SERVICE=credits\n") + "SERVICE credits <\nURL=" +
          http.url("/") + "\n>\n");
    ASSERT_EQ(services_create_all(conf_), 0);
    accessuser_t *b = user(6, ACCESSUSER_FLAG_BALANCE);
    amount_t reserved = amount("0.0001");
    QE *qe = message("0.25");
    accessuser_adjust(nullptr, main(), qe, nullptr, b, 2, &reserved, 0);
    ASSERT_EQ(http.request_count(), 1u);
    auto req = http.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/credits/update");
    EXPECT_EQ(req.body, "{ \"userid\": 6, \"column\": \"charge_balance\", \"adds\": \" + "
                        "0.0001\", \"subs\": \" + 2 * 0.25\" }");
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=6"), "10.0000");
    {
        std::lock_guard<std::mutex> g(m);
        status = 500;
    }
    accessuser_adjust(nullptr, main(), qe, nullptr, b, 2, &reserved, 0);
    EXPECT_GE(http.request_count(), 2u);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=6"), "9.5001");
    qe_free(qe);
    http.stop();
}

// A change still queued at the shut-down is written through the database
// profile's credit service while the services run; once they are stopped
// it goes past the service, to the database. The daemon's shut-down thus
// writes the queue before it stops the services.
TEST_F(CreditsTest, QueuedChangeAtShutDownNeedsTheCreditServiceRunning)
{
    zorvtest::LoopbackHttpServer http([](const zorvtest::HttpRequest &) {
        zorvtest::HttpResponse r;
        r.status = 200;
        return r;
    });
    ASSERT_TRUE(http.start());
    begin(db_section("main", "CREDIT_SERVICE=credits\n") + "SERVICE credits <\nURL=" +
          http.url("/") + "\n>\n");
    ASSERT_EQ(services_create_all(conf_), 0);
    accessuser_t *b = user(9, ACCESSUSER_FLAG_BALANCE);
    accessuser_subtract_default(main(), b, 1);
    EXPECT_EQ(http.request_count(), 0u) << "queued";
    user_ops_shutdown();
    ASSERT_EQ(http.request_count(), 1u);
    EXPECT_EQ(http.requests()[0].target, "/credits/update");
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=9"), "10.0000")
        << "the service took it";
    // the same change after the services stopped
    services_stop_all();
    accessuser_subtract_default(main(), b, 1);
    user_ops_shutdown();
    EXPECT_EQ(http.request_count(), 1u);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=9"), "9.9999");
    http.stop();
}

// 8 threads charge 20 accounts while a flusher writes the batches: with a
// flusher that runs flat out, and with one that pauses so that columns pass
// their limit between its passes and are written by the charging threads
// at the same time as the flusher writes others; and once more with every
// message on a balance settled as well (2 parts at 0.25, the reserved
// 0.0001 given back), so that both sides of a column pass the limit.
TEST_F(CreditsTest, ChargesFromManyThreadsAddUpExactly)
{
    begin();
    constexpr int kUsers = 20, kThreads = 8, kPerThread = 10000;
    std::vector<accessuser_t *> accounts;
    for (int i = 0; i < kUsers; i++)
        accounts.push_back(user(100 + i, i % 2 ? ACCESSUSER_FLAG_PREPAID : ACCESSUSER_FLAG_BALANCE));
    const amount_t reserved = amount("0.0001");
    QE *quarter = message("0.25");
    struct Case {
        int flusher_pause_ms;
        bool written_early; // some columns must have passed the limit
        bool settle;        // messages on a balance are settled too
    } cases[] = {{0, false, false}, {100, true, false}, {100, true, true}};
    const int each = kThreads * kPerThread / kUsers; // messages per account and round
    long prepaid_spent = 0, balance_spent = 0;      // credits; ten-thousandths
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.flusher_pause_ms) + (c.settle ? " settled" : ""));
        size_t early_before = lines_with("passed 1024 bytes, written early").size();
        std::atomic<bool> done{false};
        std::thread flusher([&] {
            while (!done.load()) {
                user_ops_flush(1);
                if (c.flusher_pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.flusher_pause_ms));
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; i++) {
                    accessuser_t *au = accounts[(t + i) % kUsers];
                    accessuser_subtract_default(main(), au, 1);
                    if (c.settle && (au->flags & ACCESSUSER_FLAG_BALANCE))
                        accessuser_adjust(nullptr, main(), quarter, nullptr, au, 2, &reserved, 1);
                }
            });
        for (auto &th : threads)
            th.join();
        done = true;
        flusher.join();
        user_ops_flush(0);
        if (c.written_early) {
            EXPECT_GT(lines_with("passed 1024 bytes, written early").size(), early_before);
        }
        // however far the writing fell behind, no statement carries more
        // terms than the limit and one more
        for (const std::string &l : updates())
            EXPECT_LE(terms_of(l).size(), 1024u + 11) << l.substr(0, 200);
        prepaid_spent += each;
        balance_spent += c.settle ? each * 5000L : each; // 0.5 or 0.0001 a message
        for (int i = 0; i < kUsers; i++) {
            SCOPED_TRACE(i);
            std::string where = " FROM zorvuser WHERE userid=" + std::to_string(100 + i);
            if (i % 2) {
                EXPECT_EQ(value("SELECT creditssend" + where), std::to_string(100000 - prepaid_spent));
            } else {
                EXPECT_EQ(value("SELECT CAST(charge_balance * 10000 AS SIGNED)" + where),
                          std::to_string(100000 - balance_spent));
            }
        }
    }
    qe_free(quarter);
}

// A statement of the column that is being written waits for the one
// before it, however the next one comes: from a change that passes the
// limit again on another thread (which goes on without waiting, unless
// over 4096 bytes queue up behind), or from a flush. Statements of the
// user's row run through a hook that holds the first until the next one
// had its chance to overtake it.
struct HeldStatements {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, held = false;
    std::vector<std::string> ran; // the statements' terms, in the order run
};
HeldStatements held_statements;

int hold_first_charge(struct st_mysql *m, const char *sql, unsigned long len, unsigned *errnum,
                      void *)
{
    std::string text(sql, len);
    if (text.find("UPDATE zorvuser SET charge_balance") != std::string::npos) {
        std::unique_lock<std::mutex> g(held_statements.lock);
        if (held_statements.ran.empty() && !held_statements.held) {
            held_statements.held = true;
            held_statements.holding = true;
            held_statements.changed.notify_all();
            held_statements.changed.wait(g, [] { return !held_statements.holding; });
        }
        held_statements.ran.push_back(text);
    }
    int rc = mysql_real_query(m, sql, len);
    if (rc != 0)
        *errnum = mysql_errno(m);
    return rc;
}

TEST_F(CreditsTest, StatementsOfAColumnRunInTheOrderOfTheirTerms)
{
    // connections enough for every statement at once
    begin(db_section("main", "INSTANCES=4\n"));
    struct Case {
        const char *what;
        int second_terms; // " + 0.002" terms queued while the first statement is held
        bool flush;       // then a flush on another thread
        bool held_back;   // the queueing thread waits: too much is queued behind
    } cases[] = {
        {"the next batch passes the limit on another thread", 200, false, false},
        {"the next batch is flushed by another thread", 5, true, false},
        {"more than 4096 bytes queue up behind the held statement", 600, false, true},
    };
    const std::string first_term = " + 0.001", second_term = " + 0.002";
    const int first_terms = 1024 / 8 + 1; // the first change past the limit
    int id = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        accessuser_t *b = user(++id, ACCESSUSER_FLAG_BALANCE);
        {
            std::lock_guard<std::mutex> g(held_statements.lock);
            held_statements.held = held_statements.holding = false;
            held_statements.ran.clear();
        }
        db_mysql_set_query_hook(hold_first_charge, nullptr);
        std::thread first([&] {
            for (int i = 0; i < first_terms; i++)
                user_add_op(main(), b, COL_CHARGE_BALANCE, nullptr, 0, first_term.data(),
                            (int)first_term.size());
        });
        {
            std::unique_lock<std::mutex> g(held_statements.lock);
            EXPECT_TRUE(held_statements.changed.wait_for(g, std::chrono::seconds(30),
                                                          [] { return held_statements.holding; }));
        }
        // queued while the first statement is held; a charging thread does not
        // wait for it
        std::atomic<bool> queued{false};
        std::thread second([&] {
            for (int i = 0; i < c.second_terms; i++)
                user_add_op(main(), b, COL_CHARGE_BALANCE, nullptr, 0, second_term.data(),
                            (int)second_term.size());
            queued = true;
            if (c.flush)
                user_ops_flush(0);
        });
        if (c.held_back) {
            // the backlog a held statement lets grow is bounded
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(queued.load());
        } else {
            EXPECT_TRUE(wait_until([&] { return queued.load(); }));
        }
        if (c.flush) // give the flush its chance to overtake
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard<std::mutex> g(held_statements.lock);
            held_statements.holding = false;
            held_statements.changed.notify_all();
        }
        EXPECT_TRUE(wait_until([&] { return queued.load(); }));
        first.join();
        second.join();
        user_ops_flush(0);
        db_mysql_set_query_hook(nullptr, nullptr);
        std::vector<std::string> ran;
        {
            std::lock_guard<std::mutex> g(held_statements.lock);
            ran = held_statements.ran;
        }
        // the terms of the statements as they ran: every first one before
        // every second one
        std::string run_terms, expected;
        for (const std::string &sql : ran)
            run_terms += terms_of(sql);
        for (int i = 0; i < first_terms; i++)
            expected += first_term;
        for (int i = 0; i < c.second_terms; i++)
            expected += second_term;
        EXPECT_EQ(run_terms, expected);
        EXPECT_GE(ran.size(), 2u);
        const int thousandths = first_terms + 2 * c.second_terms;
        EXPECT_EQ(value("SELECT CAST((10 - charge_balance) * 1000 AS SIGNED) FROM zorvuser WHERE "
                        "userid=" +
                        std::to_string(id)),
                  std::to_string(thousandths));
    }
}

TEST_F(CreditsTest, ShutDownWritesWhatIsQueuedAndLostTermsAreLogged)
{
    begin();
    accessuser_t *b = user(7, ACCESSUSER_FLAG_BALANCE);
    accessuser_subtract_default(main(), b, 1);
    user_ops_shutdown();
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=7"), "9.9999");
    // a statement that fails is not retried, and what it held is said
    exec("ALTER TABLE zorvuser DROP COLUMN charge_balance");
    accessuser_subtract_default(main(), b, 0);
    EXPECT_FALSE(lines_with("lost update of charge_balance for user 7 (u7): adds `' subs ` + "
                            "0.0001'")
                     .empty());
    user_ops_flush(0);
    EXPECT_EQ(lines_with("lost update of charge_balance").size(), 1u);
}

TEST_F(CreditsTest, SharedBalancesGoThroughTheNodeCounters)
{
    begin("USE_ZORVUSER_CREDIT=1\n" + db_section("main"));
    drop({"zorvuser_credits"});
    zorvtest::neighbours().answer("get_nodeid", 3);
    // without the counter table the shared mode stays off
    user_ops_init(conf_);
    EXPECT_FALSE(lines_with("USE_ZORVUSER_CREDIT is set, but the zorvuser_credits table cannot "
                            "be found.")
                     .empty());
    tables({"zorvuser_credits"});
    user_ops_init(conf_);
    accessuser_t *b = user(8, ACCESSUSER_FLAG_BALANCE);
    const std::string own = "FROM zorvuser_credits WHERE username='u8' AND "
                            "colname='charge_balance' AND nodeid=";
    for (int i = 0; i < 2; i++) {
        accessuser_subtract_default(main(), b, 1);
        user_ops_flush(0);
    }
    // only this node's row changes; the balance follows at the summing
    EXPECT_EQ(value("SELECT n " + own + "3"), "0.0002");
    EXPECT_EQ(value("SELECT p " + own + "3"), "0.0000");
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=8"), "10.0000");
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=8"), "-0.0002");

    // counters of other nodes are only ever raised
    user_counter_store("u8/charge_balance", 5, 7.0, 1.0);
    user_counter_store("u8/charge_balance", 5, 6.0, 0.5);
    EXPECT_EQ(value("SELECT CONCAT(p, '/', n) " + own + "5"), "7.0000/1.0000");
    user_counter_store("u8", 6, 2.0, 0.0); // no column: the charge balance
    EXPECT_EQ(value("SELECT p " + own + "6"), "2.0000");
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=8"), "7.9998");
    user_ops_shutdown();
    zorvtest::neighbours().reset();
}

// The fenced SQL block of the section "Shared balances" of
// docs/configuration.md, as an operator copies it.
std::string documented_carry_over()
{
    const std::string doc = zorvtest::read_file(ZORV_SOURCE_DIR "/docs/configuration.md");
    size_t at = doc.find("\n### Shared balances\n");
    size_t open = at == std::string::npos ? at : doc.find("\n```sql\n", at);
    size_t close = open == std::string::npos ? open : doc.find("\n```\n", open + 8);
    return close == std::string::npos ? "" : doc.substr(open + 8, close - open - 7);
}

// Turning the shared balances on names, at start-up and at every refresh,
// each account whose balance the sum of its counters would replace: a
// non-zero value without a counter row of its column, with the statement
// that carries it over. The balance is the sum of every node's rows, so
// the operators of two nodes who each carry it over (each twice, with his
// node's statement: the WARNING's of his node, or the documented one with
// his node's id) must add one row, not one each: the balance is named no
// more, and one charge later it is the value less the charge. A negative
// balance is carried over as n.
TEST_F(CreditsTest, SharedModeNamesTheBalancesItWouldReplace)
{
    struct Case {
        const char *what;
        bool documented; // the statement of docs/configuration.md, else the WARNING's
    } cases[] = {{"each node's WARNING", false}, {"the documented statement", true}};
    const std::string documented = documented_carry_over();
    ASSERT_NE(documented.find("SET @nodeid = 1;\n"), std::string::npos) << documented;
    begin("USE_ZORVUSER_CREDIT=1\n" + db_section("main"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables({"zorvuser", "zorvuser_credits"});
        exec("INSERT INTO zorvuser (userid, username, charge_balance, creditslookup) VALUES "
             "(20, 'uncounted', 100000, 0), (21, 'counted', 50, 0), (22, 'spent', 0, 0), "
             "(23, 'prepaid', NULL, 0), (24, 'lookups', NULL, 7), (25, 'o''wing', -5, 0)");
        exec("INSERT INTO zorvuser_credits (nodeid, username, colname, p, n) VALUES "
             "(5, 'counted', 'charge_balance', 50, 0)");
        auto warnings = [&](const std::string &needle) {
            size_t n = 0;
            for (const std::string &l : log_lines("general"))
                n += l.find(needle) != std::string::npos;
            return n;
        };
        // what each node's operator is told to run
        auto statements = [&](int node) {
            std::set<std::string> out;
            const std::string marker = "adds nothing): ";
            for (const std::string &l : lines_with("warn_uncounted_balances: user `"))
                if (size_t at = l.find(marker); at != std::string::npos &&
                    l.find("SELECT " + std::to_string(node) + ", ", at) != std::string::npos)
                    out.insert(l.substr(at + marker.size()));
            return out;
        };
        const size_t before = warnings("warn_uncounted_balances: user `");
        zorvtest::neighbours().answer("get_nodeid", 3);
        user_ops_init(conf_);
        const std::string named =
            "WARNING  warn_uncounted_balances: user `uncounted' has charge_balance 100000.0000 "
            "but no counter row in zorvuser_credits: with USE_ZORVUSER_CREDIT its "
            "charge_balance is the sum of every node's rows there (p less n), which replaces "
            "this value at its next change; to carry it over, run once (again, or another "
            "node's statement, adds nothing): INSERT INTO zorvuser_credits (nodeid, username, "
            "colname, p, n) SELECT 3, u.username, 'charge_balance', GREATEST(u.charge_balance, "
            "0), GREATEST(-u.charge_balance, 0) FROM zorvuser u WHERE u.username = 'uncounted' "
            "AND NOT EXISTS (SELECT 1 FROM zorvuser_credits c WHERE c.username = u.username AND "
            "c.colname = 'charge_balance')";
        const std::string lookups = "WARNING  warn_uncounted_balances: user `lookups' has "
                                    "creditslookup 7 but no counter row in zorvuser_credits";
        EXPECT_EQ(warnings("warn_uncounted_balances: user `") - before, 3u) << all_logs();
        const size_t named_before = warnings(named), lookups_before = warnings(lookups);
        EXPECT_GE(named_before, 1u);
        EXPECT_GE(lookups_before, 1u);
        user_ops_reload();
        EXPECT_EQ(warnings(named) - named_before, 1u);
        EXPECT_EQ(warnings(lookups) - lookups_before, 1u);
        auto node3 = statements(3);
        user_ops_shutdown();
        // the other node, started before anyone carried anything over
        zorvtest::neighbours().answer("get_nodeid", 5);
        user_ops_init(conf_);
        auto node5 = statements(5);
        for (auto *each : {&node3, &node5})
            EXPECT_EQ(each->size(), 3u);

        // both operators carry the balances over, each twice
        for (int node : {3, 5, 3, 5}) {
            if (c.documented) {
                std::string script = documented;
                script.replace(script.find("SET @nodeid = 1;"), 16,
                               "SET @nodeid = " + std::to_string(node) + ";");
                std::string out;
                EXPECT_EQ(db_->client(script, &out), 0) << out;
            } else {
                for (const std::string &sql : node == 3 ? node3 : node5)
                    exec(sql);
            }
        }
        const std::string rows = "SELECT CONCAT(nodeid, ' ', p, ' ', n) FROM zorvuser_credits "
                                 "WHERE colname = 'charge_balance' AND username = ";
        EXPECT_EQ(value(rows + "'uncounted'"), "3 100000.0000 0.0000");
        EXPECT_EQ(value(rows + "'o''wing'"), "3 0.0000 5.0000");
        EXPECT_EQ(value("SELECT COUNT(*) FROM zorvuser_credits WHERE username IN ('uncounted', "
                        "'o''wing', 'spent', 'prepaid')"),
                  "2");
        if (!c.documented) {
            EXPECT_EQ(value("SELECT CONCAT(nodeid, ' ', p, ' ', n) FROM zorvuser_credits WHERE "
                            "colname = 'creditslookup' AND username = 'lookups'"),
                      "3 7.0000 0.0000");
        }
        const size_t after = warnings("warn_uncounted_balances: user `uncounted'");
        user_ops_reload();
        EXPECT_EQ(warnings("warn_uncounted_balances: user `uncounted'"), after);

        // one message later, on the second node
        accessuser_t *au = accessuser_create("uncounted", "", ACCESS_ROLE_USER);
        au->userid = 20;
        au->flags = ACCESSUSER_FLAG_BALANCE;
        users_.push_back(au);
        accessuser_subtract_default(main(), au, 0);
        user_ops_flush(1);
        EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=20"), "99999.9999");
        user_ops_shutdown();
        zorvtest::neighbours().reset();
    }
}

// ---- the peer cluster ----------------------------------------------------------------------

// The cluster's report as the management operation gives it.
struct Report {
    std::string address, id, instances;
    std::vector<std::string> peer_states; // "address state"
};

Report report()
{
    qap_oh_t oh;
    qap_oh_init(&oh, 8);
    EXPECT_EQ(qap_gencorvaneinfo(nullptr, &oh), 0);
    Report r;
    for (int i = 0; i < oh.noptions; i++) {
        const char *v = qap_option_get(oh.options[i]);
        std::string text = v ? v : "";
        int key = oh.options[i]->key;
        if (i == 0 && key == QAP_OPTION_ADDRESS)
            r.address = text;
        else if (i == 1 && key == QAP_OPTION_ID)
            r.id = text;
        else if (i == 2 && key == QAP_OPTION_INSTANCES)
            r.instances = text;
        else if (i > 2 && key == QAP_OPTION_STATE)
            r.peer_states.push_back(std::string(qap_option_get(oh.options[i - 1])) + " " + text);
    }
    qap_oh_destroy(&oh);
    return r;
}

std::mutex peer_lock;
std::vector<cvn_counter_value_t> peer_values; // names not kept
std::vector<std::string> peer_names;

void peer_cb(corvane_t *, const cvn_counter_value_t *v)
{
    std::lock_guard<std::mutex> g(peer_lock);
    peer_values.push_back(*v);
    peer_names.push_back(v->name);
}

const auto *nng_env = ::testing::AddGlobalTestEnvironment(new zorvtest::NngEnvironment);

// The cluster starts with the credits when the node has an id and an
// address, unless the shared balances were asked for without their table;
// an address it cannot listen on is reported in the general log with the
// address (in use: in the words of the connectors' listeners), and with
// shared balances what the node goes without meanwhile; shut-down stops it.
TEST_F(CreditsTest, ClusterStartsWithTheCredits)
{
    int taken_port = 0;
    const int taken = zorvtest::listen_loopback(&taken_port);
    ASSERT_GE(taken, 0);
    const std::string taken_at = std::to_string(taken_port);
    const std::string alone = "until zorvd is restarted with its cluster, this node sends its "
                              "balance counters to no other node and takes none from them";
    struct Case {
        const char *what;
        int nodeid;
        std::string cfg;
        bool table, started, error;
        std::vector<std::string> said; // in the general log
    } cases[] = {
        {"node id and address", 3, "CORVANE_ME=127.0.0.1:0\n", false, true, false, {}},
        {"no node id", 0, "CORVANE_ME=127.0.0.1:0\n", true, false, false, {}},
        {"no address", 3, "", true, false, false, {}},
        {"shared balances with their table", 3, "USE_ZORVUSER_CREDIT=1\nCORVANE_ME=127.0.0.1:0\n",
         true, true, false, {}},
        {"shared balances without their table", 3,
         "USE_ZORVUSER_CREDIT=1\nCORVANE_ME=127.0.0.1:0\n", false, false, false, {}},
        {"address not on this host", 3, "CORVANE_ME=192.0.2.1:0\n", true, false, true,
         {"cvn_init: cannot listen on [192.0.2.1]:0: "}},
        {"port in use", 3, "CORVANE_ME=127.0.0.1:" + taken_at + "\n", true, false, true,
         {"cvn_init: bind failed for [127.0.0.1]:" + taken_at +
          " errno=98 (Address already in use)"}},
        {"port in use, shared balances", 3,
         "USE_ZORVUSER_CREDIT=1\nCORVANE_LISTEN=127.0.0.1:" + taken_at +
             "\nCORVANE_ME=127.0.0.1:7\n",
         true, false, true,
         {"cvn_init: bind failed for [127.0.0.1]:" + taken_at +
              " errno=98 (Address already in use)",
          alone}},
    };
    const std::string error = "CORVANE_ME is set, but Corvane cannot be started";
    begin();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // the case's settings in a snapshot of their own; the profiles stay
        ASSERT_TRUE(zorvtest::write_file(base_.file("server.cfg"),
                                         "DBPROFILE=main\n" + c.cfg + db_section("main")));
        dynconf3_t *dc3 = dynconf3_new();
        ASSERT_NE(dc3, nullptr);
        drop({"zorvuser_credits"});
        if (c.table)
            tables({"zorvuser_credits"});
        zorvtest::neighbours().answer("get_nodeid", c.nodeid);
        size_t errors = lines_with(error).size(), alones = lines_with(alone).size();
        std::vector<size_t> said;
        for (const std::string &text : c.said)
            said.push_back(lines_with(text).size());
        user_ops_init(dc3);
        Report r = report();
        EXPECT_EQ(!r.address.empty(), c.started);
        if (c.started) {
            EXPECT_EQ(r.address.rfind("tcp://127.0.0.1:", 0), 0u) << r.address;
            EXPECT_NE(r.address, "tcp://127.0.0.1:0"); // the port it got
            EXPECT_EQ(r.id, "3");
            EXPECT_EQ(r.instances, "0");
        }
        EXPECT_EQ(lines_with(error).size() - errors, c.error ? 1u : 0u);
        for (size_t i = 0; i < c.said.size(); i++)
            EXPECT_EQ(lines_with(c.said[i]).size() - said[i], 1u) << c.said[i] << all_logs();
        // only where the balances are shared is there anything to go without
        if (std::find(c.said.begin(), c.said.end(), alone) == c.said.end()) {
            EXPECT_EQ(lines_with(alone).size(), alones);
        }
        user_ops_shutdown();
        EXPECT_TRUE(report().address.empty());
        dynconf3_discard(dc3);
        zorvtest::neighbours().reset();
    }
    close(taken);
}

// Two nodes sharing balances: the cluster brings the other node's counter
// into this node's table and from there into the user's balance, and
// carries this node's own counter, raised by a charge, to the other node.
TEST_F(CreditsTest, ClusterCarriesCountersBothWays)
{
    corvane_t *peer = cvn_init("127.0.0.1:0", 5, nullptr);
    ASSERT_NE(peer, nullptr);
    cvn_set_counter_cb(peer, peer_cb);
    const std::string peer_url = cvn_own_url(peer);
    {
        std::lock_guard<std::mutex> g(peer_lock);
        peer_values.clear();
        peer_names.clear();
    }
    begin("USE_ZORVUSER_CREDIT=1\nCORVANE_ME=127.0.0.1:0\nCORVANE_PEER=" + peer_url.substr(6) +
          "\n" + db_section("main"));
    tables({"zorvuser_credits"});
    zorvtest::neighbours().answer("get_nodeid", 3);
    user_ops_init(conf_);
    Report r = report();
    ASSERT_FALSE(r.address.empty());
    EXPECT_EQ(r.instances, "1");
    // the other node learns this one from its greeting
    ASSERT_TRUE(wait_until([&] {
        Report now = report();
        return now.peer_states == std::vector<std::string>{peer_url + " ACTIVE"};
    }));

    accessuser_t *b = user(9, ACCESSUSER_FLAG_BALANCE);
    const std::string rows = "FROM zorvuser_credits WHERE username='u9' AND "
                             "colname='charge_balance' AND nodeid=";
    cvn_counter_value_t theirs{"u9/charge_balance", 5, 0, 4.5, 0.5};
    cvn_set_counter(peer, &theirs);
    ASSERT_TRUE(wait_until([&] { return value("SELECT CONCAT(p, '/', n) " + rows + "5") ==
                                        "4.5000/0.5000"; }));

    // a charge here: this node's row, the sum of both nodes in the balance,
    // and this node's counter at the other node
    accessuser_subtract_default(main(), b, 1);
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT n " + rows + "3"), "0.0001");
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=9"), "3.9999");
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(peer_lock);
        for (size_t i = 0; i < peer_values.size(); i++)
            if (peer_names[i] == "u9/charge_balance" && peer_values[i].nodeid == 3 &&
                peer_values[i].p == 0 && peer_values[i].n == 0.0001)
                return true;
        return false;
    }));
    double p = -1, n = -1;
    EXPECT_EQ(cvn_get_counter(peer, "u9/charge_balance", 3, &p, &n), 0);
    EXPECT_DOUBLE_EQ(n, 0.0001);

    user_ops_shutdown();
    cvn_shutdown(&peer);
    zorvtest::neighbours().reset();
}


// With a cluster secret, a counter sent by a host that does not hold it
// never reaches the node table or a balance, while a member's counter does.
TEST_F(CreditsTest, ForgedCountersLeaveBalancesAlone)
{
    const std::string secret = "s3cr3t/of@the:cluster%";
    cvn_set_secret(secret.c_str());
    begin("USE_ZORVUSER_CREDIT=1\nCORVANE_ME=127.0.0.1:0\n" + db_section("main"));
    tables({"zorvuser_credits"});
    zorvtest::neighbours().answer("get_nodeid", 3);
    user_ops_init(conf_);
    Report r = report();
    ASSERT_FALSE(r.address.empty());
    user(11, ACCESSUSER_FLAG_BALANCE);

    auto i32 = [](int32_t v) {
        std::string s;
        corvane::append_i32(s, v);
        return s;
    };
    auto fieldof = [](int32_t number, const std::string &payload) {
        std::string s;
        corvane::append_field(s, number, payload.data(), payload.size());
        return s;
    };
    // a message of a node at url with one CREDIT entry of its own
    auto message = [&](const std::string &url, int32_t node, const std::string &name, double p) {
        std::string entry = i32(node) + i32(0);
        corvane::append_f64(entry, p);
        corvane::append_f64(entry, 0);
        return std::string(1, '\0') +
               fieldof(CVN_FIELD_ME, url + std::string(1, '\0') + i32(node)) +
               fieldof(CVN_FIELD_CREDIT, name + std::string(1, '\0') + entry);
    };
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t now_us = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
    std::string forged = message("tcp://127.0.0.1:37000", 6, "u11/charge_balance", 1000);
    std::string wrong = forged;
    corvane::append_auth(wrong, "another-secret-of-16-bytes", now_us);
    std::string valid = message("tcp://127.0.0.1:37001", 7, "u11/charge_balance", 2);
    corvane::append_auth(valid, secret, now_us);

    nng_socket s = NNG_SOCKET_INITIALIZER;
    ASSERT_EQ(nng_push0_open(&s), 0);
    ASSERT_EQ(nng_dial(s, r.address.c_str(), nullptr, 0), 0);
    // one connection keeps the order: the forged ones are read first
    for (std::string *m : {&forged, &wrong, &valid})
        ASSERT_EQ(nng_send(s, m->data(), m->size(), 0), 0);
    const std::string rows = "FROM zorvuser_credits WHERE username='u11' AND nodeid=";
    EXPECT_TRUE(wait_until([&] { return value("SELECT p " + rows + "7") == "2.0000"; }));
    EXPECT_EQ(value("SELECT COUNT(*) " + rows + "6"), "0");
    // the row is stored before the pair is marked for summing: sum until the mark is seen
    const std::string balance = "SELECT charge_balance FROM zorvuser WHERE userid=11";
    EXPECT_TRUE(wait_until([&] {
        user_ops_flush(1);
        return value(balance) == "2.0000";
    }));
    EXPECT_EQ(value(balance), "2.0000");
    EXPECT_EQ(report().instances, "1"); // only the member became a peer
    zorvtest::nng_close_bounded(s);
    user_ops_shutdown();
    cvn_set_secret(nullptr);
    zorvtest::neighbours().reset();
}

} // namespace
