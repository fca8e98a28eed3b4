// Several nodes on one database, at speed: the built zorvd between our
// SMPP load clients (4 binds x window 100 per node, a receipt asked for
// every message) and our centre (Sink: every submit_sm answered at once,
// its receipt sent at once), in one run, the rows in turns (3 rounds by
// default, medians):
// - "users file": one node whose INCOMING connector takes its accounts
//   from a users file;
// - "database, keys": one node whose accounts are in a MariaDB with the
//   server's default, durable settings (every commit flushed), a
//   charge-balance account (DEFAULT_CHARGE=1), shared balances
//   (USE_ZORVUSER_CREDIT with the Corvane cluster to a second node) and
//   CACHE_USER_READS and BATCH_USER_UPDATES on the INCOMING connector;
// - "two nodes, keys": two such nodes on one database, each with its own
//   clients;
// - "database" and "two nodes" without the two keys (the docs' table).
// Each row prints messages a second (receipts back over the time until the
// last one), the database's durable commits a message (the server's
// Innodb_data_fsyncs over the row, the settling of its charges included,
// over the messages), the processor time of every process (cores busy, and
// the busiest thread's share of a core) and the balance before and after
// the row, which must have fallen by exactly the messages accepted. With 8
// cores or more every node runs on two cores of its own (taskset), the
// database on two others and the clients and centre (this program) on two
// more; a peer whose busiest thread passes 70 % of a core is named beside
// a figure it may hold down.
//
// Then, unless --no-kill: the two nodes with the keys under the same load,
// the second killed (SIGKILL) half-way and started again on its spool:
// every message accepted reaches the centre (the numbered texts counted
// there), the receipts are given again, and the balance falls by no more
// than the messages delivered, counting those delivered twice; what the
// kill left uncharged (its queued charges) is printed against what the
// node accepted in its last second. Last, with the two nodes' row: the
// balance cut to about a second of their traffic under the same load: how
// far it is overdrawn, in seconds of that traffic (at most about two, as
// docs/configuration.md says).
//
//   bench_nodes [--seconds S] [--rounds R] [--receipt-seconds S] [--no-kill]
//               [--only ROWS]
//
// --only: a comma-separated choice of rows: users, keys, two-keys, nokeys,
// two-nokeys (the old binary's rows go with users and keys); all when not
// given. The targets whose rows did not run are not printed.
//
// Needs the MariaDB server programs (scripts/install-deps), started with
// the tests' helper on loopback and stopped at the end; without them the
// bench says so and measures nothing. ZORV_BENCH_ZORVD names another zorvd
// binary to run instead of the built one; with ZORV_BENCH_OLD_ZORVD naming
// another, the users-file and one-node database rows with the keys run on
// that one too, in the same turns, and the two are set against each other;
// ZORV_BENCH_KEEP keeps the daemons' directories.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchnet.h"
#include "benchproc.h"
#include "benchsmppload.h"
#include "benchutil.h"
#include "mariadb.h"

using namespace zorvbench;

namespace {

const char *const kSecret = "s3veral/n0des@one:database%";
const long kStartBalance = 100000000;

int shm_key(int n)
{
    return 0x5b000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// ---- processor time ---------------------------------------------------------------------

// utime + stime in seconds of every thread of a process, by thread id
std::map<int, double> thread_seconds(pid_t pid)
{
    std::map<int, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    for (pid_t tid : task_ids(pid)) {
        const double s = stat_cpu_seconds(dir + std::to_string(tid) + "/stat");
        if (s >= 0)
            out[tid] = s;
    }
    return out;
}

// A process's processor time over a run: cores busy, and the busiest
// thread's share of a core.
struct CpuWatch {
    std::string name;
    pid_t pid = -1;
    std::map<int, double> before;
    double cores = 0, busiest = 0;
    void start() { before = thread_seconds(pid); }
    void end(double seconds)
    {
        double total = 0, top = 0;
        for (const auto &[tid, s] : thread_seconds(pid)) {
            auto b = before.find(tid);
            double d = s - (b == before.end() ? 0 : b->second);
            total += d;
            top = std::max(top, d);
        }
        cores = seconds > 0 ? total / seconds : 0;
        busiest = seconds > 0 ? top / seconds : 0;
    }
};

// ---- cores -------------------------------------------------------------------------------

// Which cores each party runs on: with 8 or more, two each for the first
// node, the second node, the database and this program (clients and
// centre); with fewer, no pinning ("").
struct Cores {
    std::string node[2], database, peers;
    bool pinned() const { return !peers.empty(); }
};

Cores plan_cores()
{
    Cores c;
    if (std::thread::hardware_concurrency() >= 8)
        c = {{"0,1", "2,3"}, "4,5", "6,7"};
    return c;
}

// The calling thread (and the threads and children it makes from now on)
// on the cores of the list.
void pin_to(const std::string &list)
{
    if (list.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : parse_cores(list))
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// ---- the nodes ---------------------------------------------------------------------------

// One zorvd on a directory of its own, on its cores; it can be killed and
// started again on the same directory (spool, logs).
class Node : public DaemonChild {
public:
    Node(int key, const std::string &config, std::string cores, std::string binary)
        : DaemonChild(key), cores_(std::move(cores)), binary_(std::move(binary))
    {
        write_load_dir(dir(), key, config);
    }
    bool start()
    {
        std::vector<std::string> argv;
        if (!cores_.empty())
            argv = {"taskset", "-c", cores_};
        argv.push_back(binary_);
        argv.push_back("--fg");
        return DaemonChild::start(argv, {"ZORVDIR=" + dir().path});
    }

private:
    std::string cores_, binary_;
};

// One installation on the database: its tables (under a prefix of its
// own), the account alice with a balance carried over into a counter row,
// and its two nodes, the cluster between them.
struct Installation {
    std::string name, prefix, binary;
    bool keys = false;
    int in_port[2] = {0, 0};
    std::unique_ptr<Node> node[2];
};

std::string node_config(const Installation &inst, int n, const zorvtest::MariaDb &db,
                        int cluster_port[2], int sink_port)
{
    const std::string accounts =
        std::string("USERDB=main\n") +
        (inst.keys ? "CACHE_USER_READS=1\nBATCH_USER_UPDATES=1\n" : "");
    return "IDWINDOW=1000\nNODEID=" + std::to_string(n + 1) + "\nDBPROFILE=main\nTABLE_PREFIX=" +
           inst.prefix + "\nUSE_ZORVUSER_CREDIT=1\nDEFAULT_CHARGE=1\nCORVANE_ME=127.0.0.1:" +
           std::to_string(cluster_port[n]) + "\nCORVANE_PEER=127.0.0.1:" +
           std::to_string(cluster_port[1 - n]) + "\nCORVANE_SECRET=" + kSecret +
           "\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db.port()) +
           "\nUSERNAME=" + zorvtest::MariaDb::user() + "\nPASSWORD=" +
           zorvtest::MariaDb::password() + "\nDBNAME=" + db.database() + "\nINSTANCES=4\n>\n" +
           smpp_in(inst.in_port[n], accounts) + smpp_out(sink_port);
}

bool make_tables(const zorvtest::MariaDb &db, const Installation &inst, std::string *err)
{
    const std::string &p = inst.prefix;
    return db.create_tables(p, {}, err) &&
           db.exec("INSERT INTO " + p + "zorvuser (username, password, charge_balance) VALUES ('" +
                       kUser + "', '" + kPass + "', " + std::to_string(kStartBalance) + ")",
                   err) &&
           db.exec("INSERT INTO " + p + "zorvuseraccess (userid, ipstr, ipwidth, connector) SELECT "
                   "userid, '127.0.0.1', 32, '*' FROM " + p + "zorvuser WHERE username = '" +
                       kUser + "'",
                   err) &&
           // the balance carried over as docs/configuration.md says
           db.exec("INSERT INTO " + p + "zorvuser_credits (nodeid, username, colname, p, n) SELECT "
                   "1, u.username, 'charge_balance', GREATEST(u.charge_balance, 0), "
                   "GREATEST(-u.charge_balance, 0) FROM " + p + "zorvuser u WHERE "
                   "u.charge_balance <> 0 AND NOT EXISTS (SELECT 1 FROM " + p +
                       "zorvuser_credits c WHERE c.username = u.username AND c.colname = "
                       "'charge_balance')",
                   err);
}

// ---- the database's figures ------------------------------------------------------------------

long status_value(const zorvtest::MariaDb &db, const char *name)
{
    auto rows = db.admin_query(std::string("SHOW GLOBAL STATUS LIKE '") + name + "'");
    return rows.empty() || rows[0].size() < 2 || !rows[0][1] ? -1 : atol(rows[0][1]->c_str());
}

// alice's balance: the sum of the counter rows (exact at once) and the
// summed value in the user's row
struct Balance {
    double counters = 0, row = 0;
};

Balance balance(const zorvtest::MariaDb &db, const std::string &prefix)
{
    Balance b;
    auto c = db.query("SELECT SUM(p) - SUM(n) FROM " + prefix +
                      "zorvuser_credits WHERE username = '" + kUser +
                      "' AND colname = 'charge_balance'");
    auto r = db.query("SELECT charge_balance FROM " + prefix + "zorvuser WHERE username = '" +
                      kUser + "'");
    b.counters = c.empty() || !c[0][0] ? -1 : atof(c[0][0]->c_str());
    b.row = r.empty() || !r[0][0] ? -1 : atof(r[0][0]->c_str());
    return b;
}

// The balance once the charges queued on the nodes are written and summed:
// the counters hold still for 3 s and the user's row has their sum (at
// most 60 s).
Balance settled(const zorvtest::MariaDb &db, const std::string &prefix)
{
    Balance last = balance(db, prefix);
    auto still_since = Clock::now(), t0 = Clock::now();
    while (secs_since(t0) < 60) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Balance now = balance(db, prefix);
        if (now.counters != last.counters)
            still_since = Clock::now();
        last = now;
        if (secs_since(still_since) >= 3 && last.row == last.counters)
            break;
    }
    return last;
}

// ---- one run ---------------------------------------------------------------------------------

struct Figure {
    double rate = 0, seconds = 0, load = -1;
    long accepted = 0, receipts = 0, counted = 0, fsyncs = -1;
    int bound = 0;
    double charged = 0;
    Balance before, after;
    std::vector<CpuWatch> cpu; // the nodes, the database, this program
    double commits() const { return accepted > 0 && fsyncs >= 0 ? (double)fsyncs / accepted : -1; }
    bool exact() const { return prefix_used ? charged == (double)accepted : true; }
    bool prefix_used = false;
};

// kBinds clients on each of the ports, all counted in out, until they are
// done
void load_ports(const std::vector<int> &ports, const Load &load, Outcome *out)
{
    out->submitting = kBinds * (int)ports.size();
    std::vector<std::thread> clients;
    for (int port : ports)
        for (int i = 0; i < kBinds; i++)
            clients.emplace_back([&, port] { smpp_client(port, load, 0, out); });
    for (auto &t : clients)
        t.join();
}

// kBinds clients on each of the ports (of the nodes) until every receipt
// is back (or the time is up); the balance of prefix (when not empty)
// before and after, settled.
Figure run(const std::vector<int> &ports, const std::vector<Node *> &nodes, const Load &load,
           Sink *sink, const zorvtest::MariaDb &db, const std::string &prefix)
{
    Figure f;
    f.prefix_used = !prefix.empty();
    if (f.prefix_used)
        f.before = settled(db, prefix);
    for (size_t i = 0; i < nodes.size(); i++)
        f.cpu.push_back({"node " + std::to_string(i + 1), nodes[i]->pid()});
    f.cpu.push_back({"MariaDB", db.pid()});
    f.cpu.push_back({"clients+centre", getpid()});
    const long fsyncs0 = status_value(db, "Innodb_data_fsyncs");
    const long sink0 = sink->submits;
    Outcome out;
    for (CpuWatch &w : f.cpu)
        w.start();
    auto t0 = Clock::now();
    load_ports(ports, load, &out);
    wait_until([&] { return sink->submits - sink0 >= out.accepted; }, 10);
    f.seconds = secs_since(t0);
    for (CpuWatch &w : f.cpu)
        w.end(f.seconds);
    f.load = load_average();
    f.accepted = out.accepted;
    f.receipts = out.receipts;
    f.counted = sink->submits - sink0;
    f.bound = out.bound;
    long done = std::min({f.accepted, f.counted, f.receipts});
    f.rate = f.seconds > 0 ? (double)done / f.seconds : 0;
    if (f.prefix_used) {
        f.after = settled(db, prefix);
        f.charged = f.before.counters - f.after.counters;
    }
    const long fsyncs1 = status_value(db, "Innodb_data_fsyncs");
    f.fsyncs = fsyncs0 >= 0 && fsyncs1 >= fsyncs0 ? fsyncs1 - fsyncs0 : -1;
    return f;
}

// the peers whose busiest thread passed 70 % of a core: they may hold the
// figure down
std::string busy_peers(const Figure &f)
{
    std::string names;
    for (const CpuWatch &w : f.cpu)
        if (w.name.rfind("node", 0) != 0 && w.busiest > 0.7)
            names += (names.empty() ? "" : ", ") + w.name;
    return names;
}

void describe(const std::string &what, const Figure &f)
{
    printf("  %-28s %9.0f msg/s  (binds %d, accepted %ld, at the centre %ld, receipts %ld, "
           "%.1f s; %.4f commits a message, %ld fsyncs",
           what.c_str(), f.rate, f.bound, f.accepted, f.counted, f.receipts, f.seconds,
           f.commits(), f.fsyncs);
    printf("; CPU");
    for (const CpuWatch &w : f.cpu)
        printf(" %s %.2f cores (busiest thread %.0f%%)", w.name.c_str(), w.cores, w.busiest * 100);
    if (f.prefix_used)
        printf("; balance %.4f -> %.4f (row %.4f): charged %.4f for %ld accepted, %s",
               f.before.counters, f.after.counters, f.after.row, f.charged, f.accepted,
               f.exact() ? "exact" : "MISMATCH");
    printf("; load %.2f)\n", f.load);
    std::string busy = busy_peers(f);
    if (!busy.empty())
        printf("  %-28s peers above 70%% of a core: %s\n", "", busy.c_str());
    fflush(stdout);
}

void target(const std::string &what, double value, double goal, bool at_least,
            const std::string &note = "")
{
    bool met = at_least ? value >= goal : value < goal;
    printf("  target %-44s %s %.4g: %.4g (%s)%s\n", what.c_str(), at_least ? ">=" : "<", goal,
           value, met ? "met" : "MISSED", note.c_str());
    fflush(stdout);
}

// ---- the kill ------------------------------------------------------------------------------

// The two nodes of inst under the load, the second killed half-way and
// started again; the checks of the file's head.
void kill_row(Installation &inst, const Load &base, Sink *sink, const zorvtest::MariaDb &db)
{
    printf(" a node killed (SIGKILL) half-way through %.0f s of load on two nodes (%s)\n",
           base.seconds, inst.name.c_str());
    const Balance before = settled(db, inst.prefix);
    const long per_bind = 10000000;
    sink->track(2 * kBinds * per_bind);
    Load load = base;
    load.per_bind = per_bind;
    load.first_text = 0;
    load.note_accepted = true;
    load.receipt_limit = 10; // the killed node's clients are gone; the drain follows
    Outcome out[2];
    std::vector<std::thread> clients;
    for (int n = 0; n < 2; n++) {
        out[n].submitting = kBinds;
        for (int i = 0; i < kBinds; i++)
            clients.emplace_back([&, n, i] {
                smpp_client(inst.in_port[n], load, (long)(n * kBinds + i) * per_bind, &out[n]);
            });
    }
    auto t0 = Clock::now();
    std::this_thread::sleep_for(span(base.seconds / 2));
    // what the second node took in its last second before the kill
    const long accepted_before = out[1].accepted;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long last_second = out[1].accepted - accepted_before;
    inst.node[1]->kill9();
    const double killed_at = secs_since(t0);
    for (auto &t : clients)
        t.join();
    const int binds0 = sink->binds;
    const bool restarted = inst.node[1]->start() &&
                           wait_until([&] { return sink->binds >= binds0 + kBinds; }, 30);
    // the killed node's receipts: a bind of alice takes what is left, and
    // what is given again, for 20 s
    Outcome drain;
    drain.submitting = 1;
    drain.accepted = 1L << 40;
    Load quiet = base;
    quiet.per_bind = 0;
    quiet.receipts = true;
    quiet.seconds = 0;
    quiet.receipt_limit = 20;
    if (restarted)
        smpp_client(inst.in_port[1], quiet, 0, &drain);
    std::vector<long> accepted;
    for (Outcome &o : out)
        accepted.insert(accepted.end(), o.accepted_texts.begin(), o.accepted_texts.end());
    wait_until([&] {
        for (long t : accepted)
            if (sink->seen(t) == 0)
                return false;
        return true;
    }, 60);
    long lost = 0;
    for (long t : accepted)
        lost += sink->seen(t) == 0;
    auto [once, more] = sink->tally();
    auto [once1, more1] = sink->tally(kBinds * per_bind);
    const Balance after = settled(db, inst.prefix);
    const double charged = before.counters - after.counters;
    const long delivered = once + more;
    const long receipts1 = out[1].receipts + drain.receipts;
    printf("  killed at %.1f s, %s; accepted %ld + %ld (the killed node %ld in its last second), "
           "%ld of them lost; at the centre %ld messages, %ld of them twice or more\n",
           killed_at, restarted ? "started again" : "NOT STARTED AGAIN", out[0].accepted.load(),
           out[1].accepted.load(), last_second, lost, delivered, more);
    printf("  the killed node's messages: %ld at the centre (%ld twice or more); %ld receipts to "
           "its clients for %ld accepted (%ld after the restart): %ld given again\n",
           once1 + more1, more1, receipts1, out[1].accepted.load(), drain.receipts.load(),
           std::max(0L, receipts1 - out[1].accepted.load()));
    printf("  balance %.4f -> %.4f (row %.4f): charged %.4f for %ld delivered (%ld twice); "
           "left uncharged %.4f, charged beyond the deliveries %.4f\n",
           before.counters, after.counters, after.row, charged, delivered, more,
           std::max(0.0, (double)delivered - charged),
           std::max(0.0, charged - (double)delivered));
    target("kill -9: accepted messages lost", (double)lost, 1, false);
    // a message delivered twice may be charged twice; nothing beyond
    target("kill -9: charged beyond deliveries (twice counted)",
           std::max(0.0, charged - (double)(delivered + more)), 1, false);
    target("kill -9: left uncharged, against the killed node's last second",
           std::max(0.0, (double)delivered - charged), (double)std::max(last_second, 1L), false,
           ", the charges it had queued");
}

// ---- a balance that runs out ------------------------------------------------------------------

// The two nodes of inst under the load while alice's balance is cut to
// about a second of their traffic (rate, messages a second): the balance
// may be overdrawn by what the two nodes take in about two seconds (a
// reading a second and the charges not yet written), no more.
void overdraw_row(Installation &inst, const Load &base, const zorvtest::MariaDb &db,
                  double rate)
{
    const Balance before = settled(db, inst.prefix);
    const long cut_to = std::max(1000L, (long)rate);
    printf(" a balance that runs out: alice's cut to %ld on two nodes (%s) under %.0f s of the "
           "load, about a second of it\n",
           cut_to, inst.name.c_str(), base.seconds);
    // a counter row of a node that is none takes the rest, and the user's
    // row shows the cut at once
    const std::string &p = inst.prefix;
    std::string err;
    if (!db.exec("INSERT INTO " + p + "zorvuser_credits (nodeid, username, colname, p, n) VALUES "
                 "(9000, '" + kUser + "', 'charge_balance', 0, " +
                     std::to_string((long)before.counters - cut_to) + ")",
                 &err) ||
        !db.exec("UPDATE " + p + "zorvuser SET charge_balance = " + std::to_string(cut_to) +
                     " WHERE username = '" + kUser + "'",
                 &err)) {
        printf("  the balance could not be cut: %s\n", err.c_str());
        return;
    }
    Load load = base;
    load.receipt_limit = 20;
    Outcome out;
    load_ports({inst.in_port[0], inst.in_port[1]}, load, &out);
    const Balance after = settled(db, inst.prefix);
    const double overdrawn = std::max(0.0, -after.counters);
    printf("  accepted %ld, refused %ld; balance %ld -> %.4f (row %.4f): charged %.4f, %s; "
           "overdrawn by %.0f, %.2f s of the two nodes' traffic at %.0f msg/s\n",
           out.accepted.load(), out.refused.load(), cut_to, after.counters, after.row,
           (double)cut_to - after.counters,
           (double)cut_to - after.counters == (double)out.accepted ? "exact" : "MISMATCH",
           overdrawn, overdrawn / rate, rate);
    target("overdraw of a balance that ran out, in seconds of traffic", overdrawn / rate, 2,
           false, ", with a reading a second and charges written once a second");
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 10, receipt_limit = 60;
    int rounds = 3;
    bool with_kill = true;
    std::string only;
    read_options(argc, argv,
                 {{"--seconds", [&](const char *v) { seconds = atof(v); }},
                  {"--only", [&](const char *v) { only = "," + std::string(v) + ","; }},
                  {"--rounds", [&](const char *v) { rounds = std::max(1, atoi(v)); }},
                  {"--receipt-seconds", [&](const char *v) { receipt_limit = atof(v); }},
                  {"--no-kill", [&](const char *) { with_kill = false; }, true}});
    signal(SIGPIPE, SIG_IGN);
    const Cores cores = plan_cores();
    // the database's server inherits the cores of the thread that starts it
    pin_to(cores.database);
    bool missing = false;
    std::string why;
    zorvtest::MariaDb *db =
        zorvtest::MariaDb::shared(&missing, &why, zorvtest::MariaDbSettings{true});
    pin_to(cores.peers);
    if (!db) {
        fprintf(stderr, "bench_nodes: no MariaDB server: %s\n", why.c_str());
        return missing ? 0 : 1;
    }
    printf("several nodes on one MariaDB (default, durable settings): %d binds x window %d per "
           "node, a receipt for every message, %.0f s per run, %d rounds, medians; %s; load "
           "average %.2f\n",
           kBinds, kWindow, seconds, rounds,
           cores.pinned() ? ("node 1 on cores " + cores.node[0] + ", node 2 on " + cores.node[1] +
                             ", MariaDB on " + cores.database + ", clients and centre on " +
                             cores.peers)
                                .c_str()
                          : "fewer than 8 cores: nothing pinned",
           load_average());
    fflush(stdout);

    Sink sink;
    if (!sink.ok()) {
        printf("no loopback port for the centre\n");
        return 1;
    }
    sink.start();
    sink.receipts = true;
    const char *old_binary = old_zorvd();
    const bool with_old = old_binary != nullptr;
    int key = 1;
    // the users-file nodes (the built one, and the old binary's)
    std::vector<std::unique_ptr<Node>> users;
    std::vector<int> users_port;
    for (const std::string &binary :
         with_old ? std::vector<std::string>{zorvd_binary(), old_binary}
                  : std::vector<std::string>{zorvd_binary()}) {
        users_port.push_back(free_port());
        users.push_back(std::make_unique<Node>(
            shm_key(key++),
            "IDWINDOW=1000\n" + smpp_in(users_port.back()) + smpp_out(sink.port()),
            cores.node[0], binary));
    }
    std::vector<Installation> inst(with_old ? 3 : 2);
    inst[0].name = "keys";
    inst[0].prefix = "k_";
    inst[0].keys = true;
    inst[1].name = "no keys";
    inst[1].prefix = "p_";
    if (with_old) {
        inst[2].name = "keys, old zorvd";
        inst[2].prefix = "o_";
        inst[2].keys = true;
        inst[2].binary = old_binary;
    }
    for (Installation &in : inst) {
        if (in.binary.empty())
            in.binary = zorvd_binary();
        std::string err;
        if (!make_tables(*db, in, &err)) {
            printf("the tables of %s: %s\n", in.name.c_str(), err.c_str());
            return 1;
        }
        int cluster[2] = {free_port(), free_port()};
        for (int n = 0; n < 2; n++) {
            in.in_port[n] = free_port();
            in.node[n] = std::make_unique<Node>(shm_key(key++),
                                                node_config(in, n, *db, cluster, sink.port()),
                                                cores.node[n], in.binary);
        }
    }
    std::vector<Node *> all;
    for (auto &u : users)
        all.push_back(u.get());
    for (Installation &in : inst)
        for (auto &n : in.node)
            all.push_back(n.get());
    Load warm;
    warm.per_bind = 500;
    warm.seconds = 5;
    warm.receipts = true;
    warm.receipt_limit = 30;
    for (Node *n : all) {
        const int binds0 = sink.binds;
        if (!n->start() || !wait_until([&] { return sink.binds >= binds0 + kBinds; }, 30)) {
            printf("a node did not start or bind to the centre:\n%s\n", n->log().c_str());
            return 1;
        }
    }
    // the first messages of each: its log-ins, the account read, the files
    struct Row {
        std::string id, name;
        std::vector<int> ports;
        std::vector<Node *> nodes;
        std::string prefix;
        std::vector<Figure> runs;
    };
    std::vector<Row> rows = {
        {"users", "users file", {users_port[0]}, {users[0].get()}, "", {}},
        {"keys", "database, keys", {inst[0].in_port[0]}, {inst[0].node[0].get()}, inst[0].prefix,
         {}},
        {"two-keys", "two nodes, keys",
         {inst[0].in_port[0], inst[0].in_port[1]},
         {inst[0].node[0].get(), inst[0].node[1].get()},
         inst[0].prefix,
         {}},
        {"nokeys", "database, no keys", {inst[1].in_port[0]}, {inst[1].node[0].get()},
         inst[1].prefix, {}},
        {"two-nokeys", "two nodes, no keys",
         {inst[1].in_port[0], inst[1].in_port[1]},
         {inst[1].node[0].get(), inst[1].node[1].get()},
         inst[1].prefix,
         {}},
    };
    if (with_old) {
        rows.push_back({"users", "users file, old", {users_port[1]}, {users[1].get()}, "", {}});
        rows.push_back({"keys", "database, keys, old", {inst[2].in_port[0]},
                        {inst[2].node[0].get()}, inst[2].prefix, {}});
    }
    std::vector<std::string> ids;
    for (const Row &r : rows)
        ids.push_back(r.id);
    if (!only_known(only, ids)) {
        fprintf(stderr, "bench_nodes: --only takes users, keys, two-keys, nokeys, "
                        "two-nokeys\n");
        return 2;
    }
    std::erase_if(rows, [&](const Row &r) { return !only_takes(only, r.id); });
    for (Row &r : rows) {
        Figure w = run(r.ports, r.nodes, warm, &sink, *db, "");
        if (w.bound != kBinds * (int)r.ports.size() || w.accepted == 0) {
            printf("the clients of %s could not submit (bound %d, accepted %ld):\n%s\n",
                   r.name.c_str(), w.bound, w.accepted, r.nodes[0]->log().c_str());
            return 1;
        }
    }

    Load load;
    load.per_bind = 100000000;
    load.seconds = seconds;
    load.receipts = true;
    load.receipt_limit = receipt_limit;
    bool all_exact = true;
    for (int round = 0; round < rounds; round++) {
        printf(" round %d of %d\n", round + 1, rounds);
        fflush(stdout);
        // the rows' order turns from round to round
        for (size_t k = 0; k < rows.size(); k++) {
            Row &r = rows[(k + (size_t)round) % rows.size()];
            Figure f = run(r.ports, r.nodes, load, &sink, *db, r.prefix);
            describe(r.name, f);
            all_exact = all_exact && f.exact();
            r.runs.push_back(f);
        }
    }

    // the medians
    printf(" medians of %d rounds\n", rounds);
    std::map<std::string, double> rate, commits;
    std::map<std::string, std::string> busy;
    for (Row &r : rows) {
        std::vector<double> rs, cs;
        std::string names;
        for (const Figure &f : r.runs) {
            rs.push_back(f.rate);
            cs.push_back(f.commits());
            std::string b = busy_peers(f);
            if (!b.empty() && names.find(b) == std::string::npos)
                names += (names.empty() ? "" : ", ") + b;
        }
        rate[r.name] = median(rs);
        commits[r.name] = median(cs);
        busy[r.name] = names;
        printf("  %-28s %9.0f msg/s, %.4f commits a message (runs: %s)%s%s\n", r.name.c_str(),
               rate[r.name], commits[r.name], runs_list(rs).c_str(),
               names.empty() ? "" : "; peers above 70% of a core: ", names.c_str());
    }
    fflush(stdout);
    auto ran = [&](const std::string &name) { return rate.count(name) > 0; };
    auto ratio = [&](const std::string &a, const std::string &b) {
        return rate[b] > 0 ? rate[a] / rate[b] : 0;
    };
    // a figure a peer may have held down says so
    auto busy_note = [&](const std::string &name) {
        return busy[name].empty() ? "" : "; peers above 70% of a core: " + busy[name];
    };
    for (const std::string keys : {"keys", "no keys"}) {
        const std::string one = "database, " + keys, two = "two nodes, " + keys;
        if (ran(one) && ran("users file"))
            result_line("zorvd one node, database accounts, " + keys + " vs users file (msg/s)",
                        rate[one], "msg/s", "users file", rate["users file"]);
        if (ran(one) && ran(two))
            result_line("zorvd two nodes vs one, database accounts, " + keys + " (msg/s)",
                        rate[two], "msg/s", "one node", rate[one]);
        for (const std::string &row : {one, two})
            if (ran(row))
                result_line("zorvd database commits a message, " + row, commits[row], "commits",
                            "none", 0);
    }
    if (ran("users file, old"))
        report("zorvd users file, new vs old zorvd", rate["users file"], rate["users file, old"],
               "old zorvd");
    if (ran("database, keys, old"))
        report("zorvd one node, database, keys, new vs old zorvd", rate["database, keys"],
               rate["database, keys, old"], "old zorvd");
    for (const char *row : {"database, keys", "two nodes, keys"})
        if (ran(row))
            target(std::string("commits a message, ") + row, commits[row], 0.05, false);
    if (ran("database, keys") && ran("users file"))
        target("one node with the keys / users file", ratio("database, keys", "users file"), 0.8,
               true, busy_note("database, keys") + busy_note("users file"));
    if (ran("database, keys") && ran("two nodes, keys"))
        target("two nodes / one node, with the keys", ratio("two nodes, keys", "database, keys"),
               1.8, true, busy_note("two nodes, keys") + busy_note("database, keys"));
    for (const std::string keys : {"keys", "no keys"})
        if (ran("users file") && ran("database, " + keys) && ran("two nodes, " + keys))
            printf("  %-28s one node %.2fx the users file, two nodes %.2fx one node\n",
                   keys.c_str(), ratio("database, " + keys, "users file"),
                   ratio("two nodes, " + keys, "database, " + keys));
    printf("  balances: %s\n", all_exact ? "every run charged exactly its accepted messages"
                                         : "SOME RUN'S CHARGES DIFFER FROM ITS MESSAGES");
    fflush(stdout);

    if (with_kill)
        kill_row(inst[0], load, &sink, *db);
    if (ran("two nodes, keys"))
        overdraw_row(inst[0], load, *db, rate["two nodes, keys"]);
    return all_exact ? 0 : 1;
}
