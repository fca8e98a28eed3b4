// Credit check and charge from 8 threads over 20 charge-balance accounts of
// a user database on a private MariaDB server on loopback: each check reads
// the account's row at most once a second (CACHE_USER_READS), each charge
// queues its term and the terms are written in batches, by a flusher every
// 50 ms or by the charging thread once a column's terms grow long. After the
// run the balances must hold exactly the sum of the charges made.
// Baseline: the same check and subtraction on a std::unordered_map of
// balances under one std::mutex, same threads, same accounts.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "benchutil.h"
#include "connector.h"
#include "credits.h"
#include "db.h"
#include "dynconf3.h"
#include "log.h"
#include "mariadb.h"
#include "memory.h"
#include "mysql.h"
#include "pool.h"
#include "qap.h"
#include "testutil.h"
#include "util.h"

namespace {

constexpr int kThreads = 8;
constexpr int kUsers = 20;
constexpr double kSeconds = 2.0;
char *no_environment[] = {nullptr};

// the columns a re-read of an account asks for, and the balances
const char *const kUserTable =
    "CREATE TABLE zorvuser (userid INT PRIMARY KEY, username VARCHAR(64), password "
    "VARCHAR(64), md5password VARCHAR(64), usergroup VARCHAR(16), creditssend INT DEFAULT 0, "
    "creditssenddec INT DEFAULT 0, charge_balance DECIMAL(20,9), creditslookup INT DEFAULT 0, "
    "satpoolcreate VARCHAR(32), route VARCHAR(32), routedlr VARCHAR(32), routesat VARCHAR(32), "
    "forcesourceaddr VARCHAR(32), throughput INT, maxsessions INT, idletimeout INT, "
    "lockeduntil DATETIME, failedlogins INT, expires_at DATETIME, valid_sources VARCHAR(128), "
    "allowpostpaid INT DEFAULT 0, charge_balance_postpaid_limit DECIMAL(12,2))";

struct Run {
    long ops = 0;
    double seconds = 0;
    long refused = 0;
    double rate() const { return seconds > 0 ? (double)ops / seconds : 0; }
};

// body(thread, i) is one check and charge; runs kThreads threads for kSeconds
template <class Body> Run run_threads(Body body)
{
    std::atomic<bool> stop{false};
    std::atomic<long> total{0}, refused{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            long n = 0, bad = 0;
            for (long i = 0; !stop.load(std::memory_order_relaxed); i++, n++)
                if (!body(t, i))
                    bad++;
            total += n;
            refused += bad;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (auto &th : threads)
        th.join();
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.ops = total.load();
    r.refused = refused.load();
    return r;
}

} // namespace

int main()
{
    bool missing = false;
    std::string why;
    zorvtest::MariaDb *db = zorvtest::MariaDb::shared(&missing, &why);
    if (!db) {
        fprintf(stderr, "bench_credits: no MariaDB server: %s\n", why.c_str());
        return missing ? 0 : 1;
    }
    zorvtest::TempDir base;
    zorvdir = xstrdup(base.path().c_str());
    zorv_envp = no_environment;
    xloglevel = cc_loglevel = XLOG_ERROR;
    dynconf3_init();
    zorvtest::register_lists_and_options();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    const std::string cfg = "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
                            std::to_string(db->port()) + "\nUSERNAME=" +
                            zorvtest::MariaDb::user() + "\nPASSWORD=" +
                            zorvtest::MariaDb::password() + "\nDBNAME=" + db->database() + "\n>\n";
    if (!zorvtest::write_file(base.file("server.cfg"), cfg)) {
        fprintf(stderr, "bench_credits: cannot write the configuration\n");
        return 1;
    }
    dynconf3_t *conf = dynconf3_new();
    if (!conf) {
        fprintf(stderr, "bench_credits: the configuration does not load\n");
        return 1;
    }
    dynconf3_use(conf);
    if (db_createall(conf) != 0) {
        fprintf(stderr, "bench_credits: the database profile does not start\n");
        return 1;
    }
    globalprofile = db_findprofile("main");
    globalprofile_schema = 46;
    dbprofile_t *profile = globalprofile;
    credits_set_default_charge("0.0001");
    user_ops_init(conf);

    std::string err;
    const long start_balance = 1000000;
    db->exec("DROP TABLE IF EXISTS zorvuser", &err);
    if (!db->exec(kUserTable, &err)) {
        fprintf(stderr, "bench_credits: %s\n", err.c_str());
        return 1;
    }
    std::vector<accessuser_t *> users;
    for (int u = 1; u <= kUsers; u++) {
        std::string name = std::to_string(u);
        name.insert(0, 1, 'u');
        db->exec("INSERT INTO zorvuser (userid, username, usergroup, charge_balance) VALUES (" +
                     std::to_string(u) + ", '" + name + "', 'user', " +
                     std::to_string(start_balance) + ")",
                 &err);
        accessuser_t *au = accessuser_create(name.c_str(), "", ACCESS_ROLE_USER);
        au->userid = u;
        au->flags = ACCESSUSER_FLAG_BALANCE;
        users.push_back(au);
    }

    connector_init();
    connector_t *c = connector_create("BENCH");
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_add(c);
    connector_conf_begin(c);
    connector_set_userdb(c, "main");
    connector_conf_publish(c);
    connector_pins_drop();
    c->flags3 = CONN_F3_CACHE_USER_READS;
    std::vector<connectorchild_t> instances(kThreads);
    for (connectorchild_t &cc : instances)
        cc.connector = c;

    // the server's count of UPDATE statements: the charges ride on them
    auto updates_run = [db]() -> long {
        auto rows = db->admin_query("SHOW GLOBAL STATUS LIKE 'Com_update'");
        return rows.empty() || !rows[0][1] ? -1 : atol(rows[0][1]->c_str());
    };
    const long updates_before = updates_run();

    // ours: the accounts in the user database, charges batched
    std::atomic<bool> flushing{true};
    std::thread flusher([&] {
        while (flushing.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            user_ops_flush(0);
        }
    });
    Run ours = run_threads([&](int t, long i) {
        accessuser_t *au = users[(size_t)((t * 7 + i) % kUsers)];
        if (access_checkcredit_for_au(&instances[(size_t)t], au, 1, nullptr) != 0)
            return false;
        accessuser_subtract_default(profile, au, 1);
        return true;
    });
    flushing = false;
    flusher.join();
    user_ops_flush(0);
    const long statements = updates_run() - updates_before;
    auto rows = db->query("SELECT CAST(SUM(" + std::to_string(start_balance) +
                          " - charge_balance) * 10000 AS SIGNED) FROM zorvuser");
    long charged = rows.empty() || !rows[0][0] ? -1 : atol(rows[0][0]->c_str());
    const long made = ours.ops - ours.refused;

    // baseline: balances in ten-thousandths in a map under one mutex
    std::mutex lock;
    std::unordered_map<int, long> balances;
    for (int u = 1; u <= kUsers; u++)
        balances[u] = start_balance * 10000;
    Run base_run = run_threads([&](int t, long i) {
        int id = (int)((t * 7 + i) % kUsers) + 1;
        {
            std::lock_guard<std::mutex> g(lock);
            if (balances.find(id)->second < 1)
                return false;
        }
        std::lock_guard<std::mutex> g(lock);
        balances[id] -= 1;
        return true;
    });
    long base_sum = 0;
    for (const auto &b : balances)
        base_sum += start_balance * 10000 - b.second;
    zorvbench::keep(base_sum);

    zorvbench::report("credit check + batched charge, 8 threads", ours.rate(), base_run.rate(),
                      "mutex+unordered_map");
    printf("  %ld checks and charges in %.2f s (%ld refused), %ld charged in the balances: %s; "
           "target 500000/s: %s\n",
           ours.ops, ours.seconds, ours.refused, charged,
           charged == made ? "exact" : "MISMATCH", ours.rate() >= 500000 ? "met" : "not met");
    // one connection carries every statement: the charges go no faster than
    // the statements times the terms each holds
    if (statements > 0)
        printf("  %ld balance statements, %.0f a second, %.1f charges each\n", statements,
               (double)statements / ours.seconds, (double)made / (double)statements);

    user_ops_shutdown();
    for (accessuser_t *au : users)
        accessuser_free(au);
    zorvtest::release_connectors();
    globalprofile = nullptr;
    db_destroy();
    pools_shutdown();
    db_clear_registrars();
    dynconf3_destroy();
    qap_options_shutdown();
    zorv_free(zorvdir);
    zorvdir = nullptr;
    return charged == made ? 0 : 1;
}
