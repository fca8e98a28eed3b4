// Two built daemons (NODEID 1 and 2) as several nodes are set up: one
// MariaDB made from the shipped SQL (etc/zorv.sql, with a table prefix)
// holds the accounts of their INCOMING SMPP connectors, the shared
// balances (USE_ZORVUSER_CREDIT, the Corvane cluster between the two) and
// the route, connector and PDU logs; each node's OUTGOING connector binds
// to one centre of the test's own. Both nodes log the same accounts in, a
// lock earned on both is kept by both, the balance both nodes charge is one,
// and a SIGKILL of one node under load loses no message it accepted. And a
// node's OUTGOING session that logs out for its idle time sends nothing
// more on its way out.
//
// Clients and centres are raw sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "crashcentre.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "mariadb.h"
#include "smppwire.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::cs;
using zorvtest::eventually;
using zorvtest::pdu;
using zorvtest::read_pdu;
using zorvtest::send_all;
using zorvtest::u8;
using Pdu = zorvtest::WirePdu;

namespace {

constexpr uint32_t kBindTransceiver = 0x09, kSubmitSm = 0x04, kEnquireLink = 0x15,
                   kUnbind = 0x06, kResp = 0x80000000;
const std::string kPrefix = "nd_";
const std::string kClusterSecret = "n0des/share@one:balance%";

int test_key(int n)
{
    return 0x5d000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// One node: its INCOMING connector IN takes the accounts of the database,
// its OUTGOING connector OUT hands every message to the centre.
class Node : public zorvtest::Gateway {
public:
    Node(int nodeid, int port, int cluster_port, int peer_port, int centre_port,
         const zorvtest::MariaDb &db)
        : zorvtest::Gateway(
              test_key(nodeid),
              "NODEID=" + std::to_string(nodeid) + "\nDBPROFILE=main\nTABLE_PREFIX=" + kPrefix +
                  "\nUSE_ZORVUSER_CREDIT=1\nDEFAULT_CHARGE=1\n"
                  "CORVANE_ME=127.0.0.1:" + std::to_string(cluster_port) +
                  "\nCORVANE_PEER=127.0.0.1:" + std::to_string(peer_port) +
                  "\nCORVANE_SECRET=" + kClusterSecret +
                  "\nROUTELOGDB=1\nCONNECTORLOGDB=1\nPDULOGDB=1\n"
                  "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db.port()) +
                  "\nUSERNAME=" + zorvtest::MariaDb::user() +
                  "\nPASSWORD=" + zorvtest::MariaDb::password() + "\nDBNAME=" + db.database() +
                  "\nINSTANCES=4\n>\n"
                  "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                  std::to_string(port) + "\nUSERDB=main\nINSTANCES=6\nROUTE=OUT\n>\n"
                  "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                  std::to_string(centre_port) +
                  "\nINSTANCES=1\nSTATIC=1\nKEEPALIVE=30\nIDLETIMEOUT=90\nUSERNAME=node" +
                  std::to_string(nodeid) + "\nPASSWORD=npw\nMODE=TRX\n>\n",
              std::nullopt, false),
          port_(port)
    {
    }
    int port() const { return port_; }

private:
    int port_;
};

// A session bound to port as user: its socket, or -1 with the bind's
// status in *status (-1 when no answer came).
int bind_as(int port, const std::string &user, const std::string &password, int *status)
{
    *status = -1;
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return -1;
    Pdu r;
    if (send_all(fd, pdu(kBindTransceiver, 0, 1,
                         cs(user) + cs(password) + cs("") + u8(0x34) + u8(0) + u8(0) + cs(""))) &&
        read_pdu(fd, &r, 20s) && r.id == (kBindTransceiver | kResp)) {
        *status = (int)r.status;
        if (r.status == 0)
            return fd;
    }
    close(fd);
    return -1;
}

constexpr int kNotAnswered = -1, kNotSent = -2;

// Submits the texts on fd, window at a time, and waits for their answers
// (answering what else the daemon sends); the status of each, kNotAnswered
// or kNotSent for the others. Stops at the end of the session or once stop
// is set.
std::vector<int> submit(int fd, const std::vector<std::string> &texts, size_t window,
                        const std::atomic<bool> &stop, std::vector<std::string> *ids = nullptr)
{
    std::vector<int> statuses(texts.size(), kNotSent);
    if (ids)
        ids->assign(texts.size(), "");
    uint32_t seq = 100;
    for (size_t i = 0; i < texts.size() && !stop; i += window) {
        std::map<uint32_t, size_t> waiting; // sequence -> index
        std::string bytes;
        for (size_t k = i; k < i + window && k < texts.size(); k++) {
            waiting[++seq] = k;
            statuses[k] = kNotAnswered;
            bytes += pdu(kSubmitSm, 0, seq,
                         zorvtest::smpp_message_body(0, "4711", "4910" + std::to_string(k), 0,
                                                     texts[k]));
        }
        if (!send_all(fd, bytes))
            return statuses;
        while (!waiting.empty()) {
            Pdu p;
            if (!read_pdu(fd, &p, 20s))
                return statuses;
            auto w = waiting.find(p.seq);
            if (p.id == (kSubmitSm | kResp) && w != waiting.end()) {
                statuses[w->second] = (int)p.status;
                if (ids)
                    (*ids)[w->second] = p.body.substr(0, p.body.find('\0'));
                waiting.erase(w);
            } else if (p.id == kEnquireLink) {
                send_all(fd, pdu(kEnquireLink | kResp, 0, p.seq, ""));
            } else if (p.id == kUnbind) {
                send_all(fd, pdu(kUnbind | kResp, 0, p.seq, ""));
                return statuses;
            }
        }
    }
    return statuses;
}

std::vector<std::string> texts(const std::string &tag, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(tag + "m" + std::to_string(i));
    return out;
}

class NodesEndToEnd : public ::testing::Test {
protected:
    void exec(const std::string &sql)
    {
        std::string err;
        ASSERT_TRUE(db_->exec(sql, &err)) << sql << ": " << err;
    }
    std::string value(const std::string &sql)
    {
        auto rows = db_->query(sql);
        return rows.empty() || rows[0].empty() || !rows[0][0] ? "NULL" : *rows[0][0];
    }
    zorvtest::MariaDb *db_ = nullptr;
};

TEST_F(NodesEndToEnd, AccountsLocksAndBalanceAreSharedAndAKilledNodeLosesNothing)
{
    db_ = zorvtest::test_mariadb();
    if (!db_)
        return;
    std::string err;
    ASSERT_TRUE(db_->create_tables(kPrefix, {}, &err)) << err;
    const std::string user = kPrefix + "zorvuser", access = kPrefix + "zorvuseraccess",
                      credits = kPrefix + "zorvuser_credits";
    // carol may log in from nowhere
    exec("INSERT INTO " + user + " (userid, username, password, charge_balance) VALUES "
         "(1, 'alice', 'a-pw', 6), (2, 'bob', 'b-pw', 100), (3, 'carol', 'c-pw', 100), "
         "(4, 'loader', 'l-pw', 100000)");
    exec("INSERT INTO " + access + " (userid, ipstr, ipwidth, connector) VALUES "
         "(1, '127.0.0.1', 32, '*'), (2, '127.0.0.1', 32, 'IN'), (4, '127.0.0.0', 8, 'IN')");
    // the balances carried over into counter rows as docs/configuration.md
    // says, before the shared mode starts
    exec("INSERT INTO " + credits + " (nodeid, username, colname, p, n) SELECT 1, u.username, "
         "'charge_balance', GREATEST(u.charge_balance, 0), GREATEST(-u.charge_balance, 0) FROM " +
         user + " u WHERE u.charge_balance <> 0 AND NOT EXISTS (SELECT 1 FROM " + credits +
         " c WHERE c.username = u.username AND c.colname = 'charge_balance')");
    EXPECT_EQ(value("SELECT COUNT(*) FROM " + credits), "4");

    zorvtest::CrashLedger ledger;
    zorvtest::SmppCentre::Options slow;
    slow.receipts = false;
    slow.pause = 10ms; // messages wait queued while clients submit
    zorvtest::SmppCentre centre(ledger, 0, slow);
    ASSERT_GT(centre.port(), 0);
    zorvtest::Ports ports;
    const int in1 = ports.next(), in2 = ports.next(), c1 = ports.next(), c2 = ports.next();
    Node n1(1, in1, c1, c2, centre.port(), *db_), n2(2, in2, c2, c1, centre.port(), *db_);
    ASSERT_TRUE(n1.start()) << n1.output() << n1.log("general");
    ASSERT_TRUE(n2.start()) << n2.output() << n2.log("general");
    for (Node *n : {&n1, &n2})
        EXPECT_EQ(n->log("general").find("warn_uncounted_balances"), std::string::npos);

    // the accounts of the one table, on both nodes; no address row, no log-in
    int status = -1;
    const int a1 = bind_as(in1, "alice", "a-pw", &status);
    ASSERT_GE(a1, 0) << "status " << status;
    const int a2 = bind_as(in2, "alice", "a-pw", &status);
    ASSERT_GE(a2, 0) << "status " << status;
    EXPECT_LT(bind_as(in1, "carol", "c-pw", &status), 0);
    EXPECT_GT(status, 0);

    // four wrong passwords, two on each node, lock bob on both
    for (Node *n : {&n1, &n2, &n1, &n2}) {
        EXPECT_LT(bind_as(n->port(), "bob", "guess", &status), 0);
        EXPECT_GT(status, 0);
    }
    EXPECT_EQ(value("SELECT lockeduntil > NOW() FROM " + user + " WHERE username='bob'"), "1");
    for (Node *n : {&n1, &n2}) {
        EXPECT_LT(bind_as(n->port(), "bob", "b-pw", &status), 0) << n->port();
        EXPECT_GT(status, 0);
    }

    // six charges of 1, three on each node, spend alice's 6: both nodes then
    // refuse her
    const std::atomic<bool> never{false};
    std::vector<std::string> ids1, ids2;
    EXPECT_EQ(submit(a1, texts("alice1", 3), 3, never, &ids1), std::vector<int>(3, 0));
    EXPECT_EQ(submit(a2, texts("alice2", 3), 3, never, &ids2), std::vector<int>(3, 0));
    auto at_centre = [&](const std::string &key) {
        std::lock_guard<std::mutex> g(ledger.lock);
        return ledger.centre_got.count(key) > 0;
    };
    for (const std::string &t : texts("alice1", 3))
        EXPECT_TRUE(eventually([&] { return at_centre(t); }, 30s)) << t;
    for (const std::string &t : texts("alice2", 3))
        EXPECT_TRUE(eventually([&] { return at_centre(t); }, 30s)) << t;
    const std::string balance = "SELECT charge_balance FROM " + user + " WHERE username='alice'";
    EXPECT_TRUE(eventually([&] { return value(balance) == "0.0000"; }, 30s)) << value(balance);
    const std::vector<int> refused1 = submit(a1, {"alice1spent"}, 1, never);
    const std::vector<int> refused2 = submit(a2, {"alice2spent"}, 1, never);
    ASSERT_EQ(refused1.size(), 1u);
    ASSERT_EQ(refused2.size(), 1u);
    EXPECT_GT(refused1[0], 0);
    EXPECT_GT(refused2[0], 0);
    // the route log took every message alice sent, on either node
    EXPECT_EQ(value("SELECT COUNT(*) FROM " + kPrefix + "routelog WHERE username='alice'"), "6");
    close(a1);
    close(a2);

    // load on both nodes; node 1 is killed amid it and started again
    std::atomic<bool> stop1{false}, stop2{false};
    std::atomic<int> accepted_by_1{0};
    auto load = [&](Node &n, int who, const std::atomic<bool> &stop, std::atomic<int> *count) {
        int st = -1;
        int fd = -1;
        for (int attempt = 0; attempt < 50 && fd < 0 && !stop; attempt++)
            if ((fd = bind_as(n.port(), "loader", "l-pw", &st)) < 0)
                std::this_thread::sleep_for(50ms);
        if (fd < 0)
            return;
        std::vector<std::string> mine = texts("load" + std::to_string(who), 40), got;
        std::vector<int> answers = submit(fd, mine, 4, stop, &got);
        close(fd);
        std::lock_guard<std::mutex> g(ledger.lock);
        for (size_t i = 0; i < mine.size(); i++) {
            if (answers[i] == 0) {
                ledger.accepted[mine[i]] = got[i];
                ledger.accepted_in[got[i]] = ledger.run;
                if (count)
                    (*count)++;
            } else if (answers[i] > 0) {
                ledger.refused[answers[i]]++;
            } else if (answers[i] == kNotAnswered) {
                ledger.unanswered++;
            }
        }
    };
    std::vector<std::thread> loads;
    for (int who : {10, 11})
        loads.emplace_back(load, std::ref(n1), who, std::cref(stop1), &accepted_by_1);
    for (int who : {20, 21})
        loads.emplace_back(load, std::ref(n2), who, std::cref(stop2), nullptr);
    // the answers reach the ledger only when a client is done: wait for the
    // centre to have had some of node 1's, so that the kill falls amid them
    auto node1_at_centre = [&] {
        std::lock_guard<std::mutex> g(ledger.lock);
        int n = 0;
        for (const auto &[key, runs] : ledger.centre_got)
            n += key.rfind("load1", 0) == 0;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return node1_at_centre() >= 8; }, 60s));
    n1.crash();
    stop1 = true;
    {
        std::lock_guard<std::mutex> g(ledger.lock);
        ledger.run = 1;
    }
    for (auto &t : loads)
        t.join();
    ASSERT_TRUE(n1.start()) << n1.output() << n1.log("general");
    auto settled = [&] {
        std::lock_guard<std::mutex> g(ledger.lock);
        for (const auto &[text, id] : ledger.accepted)
            if (!ledger.centre_got.count(text))
                return false;
        return true;
    };
    EXPECT_TRUE(eventually(settled, 60s));

    EXPECT_EQ(n1.stop(), 0) << n1.output();
    EXPECT_EQ(n2.stop(), 0) << n2.output();
    std::lock_guard<std::mutex> g(ledger.lock);
    EXPECT_TRUE(ledger.errors.empty()) << ledger.errors.front();
    EXPECT_TRUE(ledger.refused.empty()) << "first refusal status " << ledger.refused.begin()->first;
    // the kill came amid node 1's load, not after it
    EXPECT_GT(accepted_by_1.load(), 0);
    EXPECT_LT(accepted_by_1.load(), 80);
    EXPECT_GE(ledger.accepted.size(), 80u); // node 2's clients were never stopped
    int carried = 0;
    for (const auto &[text, runs] : ledger.centre_got)
        carried += text.rfind("load1", 0) == 0 && runs.front() == 1;
    EXPECT_EQ(zorvtest::lost_on_the_way(ledger), 0) << "of " << ledger.accepted.size();
    int named = 0;
    EXPECT_EQ(zorvtest::twice_in_a_run(ledger.centre_got, "message", &named), 0);

    // every statement of both nodes fit the shipped tables (a message
    // loaded again after the kill writes its text to the route log once
    // more, which its row refuses: no table's fault)
    for (Node *n : {&n1, &n2}) {
        for (const std::string &l : zorvtest::split_lines(n->all_logs()))
            if (l.find("db_mysql_exec: err=") != std::string::npos) {
                EXPECT_TRUE(l.find("errno=1062: `Duplicate entry '") != std::string::npos &&
                            l.find("sql=`INSERT INTO " + kPrefix + "messagebody ") !=
                                std::string::npos)
                    << l;
            }
    }
    EXPECT_NE(value("SELECT COUNT(*) FROM " + kPrefix + "connectorlog"), "0");
    EXPECT_NE(value("SELECT COUNT(*) FROM " + kPrefix + "pdulog"), "0");
    EXPECT_NE(value("SELECT COUNT(*) FROM " + kPrefix + "messagebody"), "0");
    std::cout << ledger.accepted.size() << " accepted under load, " << accepted_by_1.load()
              << " by the killed node, " << carried << " at the centre only after its restart, "
              << ledger.unanswered << " sent but not answered (the kill came first)\n";
}

// A centre that answers a logout only after a while, as a busy one may,
// and answers what it reads meanwhile; it notes each message and every
// submit_sm read on a session after that session's unbind.
class SlowLogoutCentre {
public:
    SlowLogoutCentre()
    {
        fd_ = zorvtest::listen_loopback(&port_, 8);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SlowLogoutCentre()
    {
        stop_ = true;
        acceptor_.join();
        for (auto &t : sessions_)
            t.join();
        close(fd_);
    }
    int port() const { return port_; }
    int unbinds()
    {
        std::lock_guard<std::mutex> g(lock_);
        return unbinds_;
    }
    int after_unbind()
    {
        std::lock_guard<std::mutex> g(lock_);
        return after_unbind_;
    }
    std::map<std::string, int> got()
    {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                sessions_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int fd)
    {
        bool unbound = false;
        uint32_t next_id = 1;
        while (!stop_) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 100) == 0)
                continue;
            Pdu p;
            if (!read_pdu(fd, &p, 5s))
                break;
            std::string answer;
            if (p.id == kBindTransceiver) {
                answer = pdu(p.id | kResp, 0, p.seq, cs("centre"));
            } else if (p.id == kEnquireLink) {
                answer = pdu(p.id | kResp, 0, p.seq, "");
            } else if (p.id == kUnbind) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    unbinds_++;
                }
                unbound = true;
                for (int i = 0; i < 20 && !stop_; i++)
                    std::this_thread::sleep_for(100ms);
                answer = pdu(p.id | kResp, 0, p.seq, "");
            } else if (p.id == kSubmitSm) {
                zorvtest::SmppMessage m;
                zorvtest::parse_smpp_message(p.body, &m);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    got_[m.text]++;
                    after_unbind_ += unbound;
                }
                answer = pdu(p.id | kResp, 0, p.seq, cs(std::to_string(next_id++)));
            } else {
                continue;
            }
            if (!send_all(fd, answer))
                break;
        }
        close(fd);
    }

    int fd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    std::mutex lock_;
    int unbinds_ = 0, after_unbind_ = 0;
    std::map<std::string, int> got_;
};

// A spent account with CACHE_USER_READS, sending at once from 8 SMPP binds
// and from 4 HTTP clients that open a connection per request: nothing is
// accepted. (The checks that met the second's reading of the balance
// passed unread, every second, so the balance fell without end.)
TEST_F(NodesEndToEnd, ASpentAccountSendsNothingFromManySessionsAtOnce)
{
    db_ = zorvtest::test_mariadb();
    if (!db_)
        return;
    std::string err;
    ASSERT_TRUE(db_->make_user_tables("sp_", &err)) << err;
    exec("INSERT INTO sp_zorvuser (userid, username, password, creditssend) VALUES "
         "(1, 'spent', 's-pw', 0)");
    exec("INSERT INTO sp_zorvuseraccess (userid, ipaddress, ipwidth, ipstr, connector) VALUES "
         "(1, 2130706433, 32, '127.0.0.1', '*')");
    zorvtest::Ports ports;
    const int smpp = ports.next(), web = ports.next(), nowhere = ports.next();
    zorvtest::Gateway node(
        test_key(10),
        "DBPROFILE=main\nTABLE_PREFIX=sp_\n"
        "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db_->port()) +
            "\nUSERNAME=" + zorvtest::MariaDb::user() +
            "\nPASSWORD=" + zorvtest::MariaDb::password() + "\nDBNAME=" + db_->database() +
            "\nINSTANCES=4\n>\n"
            "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(smpp) +
            "\nUSERDB=main\nCACHE_USER_READS=1\nBATCH_USER_UPDATES=1\nINSTANCES=10\n"
            "ROUTE=OUT\n>\n"
            "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(web) +
            "\nUSERDB=main\nCACHE_USER_READS=1\nBATCH_USER_UPDATES=1\nINSTANCES=8\n"
            "ROUTE=OUT\n>\n"
            // nothing listens there: what is accepted stays queued
            "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(nowhere) + "\nINSTANCES=1\nUSERNAME=o\nPASSWORD=o\n>\n",
        std::nullopt, false);
    ASSERT_TRUE(node.start()) << node.output() << node.log("general");

    const auto until = std::chrono::steady_clock::now() + 10s;
    std::atomic<int> smpp_accepted{0}, smpp_refused{0}, http_accepted{0}, http_refused{0},
        http_other{0};
    std::vector<std::thread> clients;
    for (int b = 0; b < 8; b++)
        clients.emplace_back([&, b] {
            int status = -1;
            const int fd = bind_as(smpp, "spent", "s-pw", &status);
            EXPECT_GE(fd, 0) << "status " << status;
            if (fd < 0)
                return;
            const std::atomic<bool> never{false};
            for (int round = 0; std::chrono::steady_clock::now() < until; round++)
                for (int st : submit(fd, texts("b" + std::to_string(b) + "r" +
                                                   std::to_string(round), 10),
                                     10, never))
                    (st == 0 ? smpp_accepted : smpp_refused)++;
            close(fd);
        });
    for (int h = 0; h < 4; h++)
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                const int fd = zorvtest::socket_to(web);
                if (fd < 0)
                    continue;
                const std::string request =
                    "GET /bin/send?USERNAME=spent&PASSWORD=s-pw&DESTADDR=4917601&MESSAGE=m "
                    "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
                std::string answer;
                if (send_all(fd, request)) {
                    char buf[512];
                    ssize_t n;
                    while (answer.find("\r\n") == std::string::npos &&
                           (n = read(fd, buf, sizeof buf)) > 0)
                        answer.append(buf, (size_t)n);
                }
                close(fd);
                if (answer.rfind("HTTP/1.1 200", 0) == 0)
                    http_accepted++;
                else if (answer.rfind("HTTP/1.1 402", 0) == 0)
                    http_refused++;
                else
                    http_other++;
            }
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(smpp_accepted.load(), 0) << smpp_refused.load() << " refused";
    // (a connection reset, a client beyond the instances free, is no answer)
    EXPECT_EQ(http_accepted.load(), 0)
        << http_refused.load() << " refused, " << http_other.load() << " not answered";
    EXPECT_GT(smpp_refused.load(), 0);
    EXPECT_GT(http_refused.load(), 0);
    EXPECT_EQ(node.stop(), 0) << node.output();
}

// An OUTGOING session that logs out after its idle time (a STATIC one binds
// again at once) takes nothing more while the centre has yet to answer the
// logout: a burst arriving then waits for the next session, where each
// message goes once. (Sent after the unbind, they came back to the retry
// rules 30 seconds later as failed attempts, and went twice when the centre
// had taken them.)
TEST(NodeSessions, ABurstMeetingAnIdleLogoutWaitsForTheNextSession)
{
    SlowLogoutCentre centre;
    ASSERT_GT(centre.port(), 0);
    const int port = zorvtest::free_tcp_port();
    zorvtest::Gateway node(
        test_key(9),
        "CONNECTOR IN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=OUT\n>\n"
            "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(centre.port()) +
            "\nINSTANCES=1\nSTATIC=1\nIDLETIMEOUT=2\nWINDOWSIZE=10\nUSERNAME=node\n"
            "PASSWORD=npw\nMODE=TRX\n>\n",
        std::string("alice a-pw\n"));
    ASSERT_TRUE(node.start()) << node.output() << node.log("general");
    int status = -1;
    const int fd = bind_as(port, "alice", "a-pw", &status);
    ASSERT_GE(fd, 0) << "status " << status;
    ASSERT_TRUE(eventually([&] { return centre.unbinds() >= 1; }, 60s));
    const std::atomic<bool> never{false};
    const std::vector<std::string> burst = texts("burst", 20);
    EXPECT_EQ(submit(fd, burst, burst.size(), never), std::vector<int>(burst.size(), 0));
    EXPECT_TRUE(eventually([&] { return centre.got().size() == burst.size(); }, 60s));
    EXPECT_EQ(centre.after_unbind(), 0);
    for (const auto &[text, times] : centre.got())
        EXPECT_EQ(times, 1) << text;
    close(fd);
    EXPECT_EQ(node.stop(), 0) << node.output();
}

} // namespace
