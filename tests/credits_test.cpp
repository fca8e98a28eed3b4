// zorv-sql: real
// zorv-access: real
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "credits.h"
#include "db.h"
#include "loopbackhttp.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "service.h"
#include "sqltest.h"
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
        drop({"zorvuser"});
        exec("CREATE TABLE zorvuser (userid INT PRIMARY KEY, username VARCHAR(64), "
             "creditssend INT DEFAULT 0, creditssenddec INT DEFAULT 0, charge_balance "
             "DECIMAL(20,9), creditslookup INT DEFAULT 0)");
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
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=1"), "10.000000000");
    size_t before = updates().size();
    user_ops_flush(0);
    auto after = updates();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_NE(after.back().find("charge_balance = charge_balance + 0.0001 + 0.0001 + 0.0001 - "
                                "( + 2 * 0.25 + 2 * 0.25 + 2 * 0.25 ) WHERE userid=1"),
              std::string::npos)
        << after.back();
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=1"), "8.500300000");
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
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=5"), "9.999900000");
    EXPECT_EQ(value("SELECT creditslookup FROM zorvuser WHERE userid=4"), "-1");
    vbuf_t out;
    vbuf_init0(&out);
    zorvuser_get_balance(nullptr, main(), &out, nullptr, "u5");
    EXPECT_EQ(text(&out), "9.999900000");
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
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=6"), "10.000000000");
    {
        std::lock_guard<std::mutex> g(m);
        status = 500;
    }
    accessuser_adjust(nullptr, main(), qe, nullptr, b, 2, &reserved, 0);
    EXPECT_GE(http.request_count(), 2u);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=6"), "9.500100000");
    qe_free(qe);
    http.stop();
}

TEST_F(CreditsTest, ChargesFromManyThreadsAddUpExactly)
{
    begin();
    constexpr int kUsers = 20, kThreads = 8, kPerThread = 10000;
    std::vector<accessuser_t *> accounts;
    for (int i = 0; i < kUsers; i++)
        accounts.push_back(user(100 + i, i % 2 ? ACCESSUSER_FLAG_PREPAID : ACCESSUSER_FLAG_BALANCE));
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load())
            user_ops_flush(1);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++)
                accessuser_subtract_default(main(), accounts[(t + i) % kUsers], 1);
        });
    for (auto &th : threads)
        th.join();
    done = true;
    flusher.join();
    user_ops_flush(0);
    const int each = kThreads * kPerThread / kUsers;
    for (int i = 0; i < kUsers; i++) {
        SCOPED_TRACE(i);
        std::string where = " FROM zorvuser WHERE userid=" + std::to_string(100 + i);
        if (i % 2)
            EXPECT_EQ(value("SELECT creditssend" + where), std::to_string(100000 - each));
        else
            EXPECT_EQ(value("SELECT charge_balance" + where), "9.600000000"); // 10 - 4000 * 0.0001
    }
}

TEST_F(CreditsTest, ShutDownWritesWhatIsQueuedAndLostTermsAreLogged)
{
    begin();
    accessuser_t *b = user(7, ACCESSUSER_FLAG_BALANCE);
    accessuser_subtract_default(main(), b, 1);
    user_ops_shutdown();
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=7"), "9.999900000");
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
    exec("CREATE TABLE zorvuser_credits (id INT AUTO_INCREMENT PRIMARY KEY, nodeid INT, "
         "username VARCHAR(64), colname VARCHAR(32), p DECIMAL(20,4), n DECIMAL(20,4), "
         "UNIQUE KEY (nodeid, username, colname))");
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
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=8"), "10.000000000");
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=8"), "-0.000200000");

    // counters of other nodes are only ever raised
    user_counter_store("u8/charge_balance", 5, 7.0, 1.0);
    user_counter_store("u8/charge_balance", 5, 6.0, 0.5);
    EXPECT_EQ(value("SELECT CONCAT(p, '/', n) " + own + "5"), "7.0000/1.0000");
    user_counter_store("u8", 6, 2.0, 0.0); // no column: the charge balance
    EXPECT_EQ(value("SELECT p " + own + "6"), "2.0000");
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM zorvuser WHERE userid=8"), "7.999800000");
    user_ops_shutdown();
    zorvtest::neighbours().reset();
}

} // namespace
