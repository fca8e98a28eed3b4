// The built daemon end to end through its management protocol: a message
// submitted by one user on one management connector is routed to another
// user's management connector, fetched and confirmed there, and its
// delivery report comes back to the submitter; and, under load, a daemon
// killed with SIGKILL and started again on the same spool loses no message
// it accepted nor a report of one delivered, and hands a message out again
// only when its fetch was not confirmed before the kill.
//
// The test talks to the daemon only through the client calls, over
// loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "childproc.h"
#include "io.h"
#include "qap.h"
#include "qapio.h"
#include "qapsession.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::TempDir;

namespace {

const std::string kZorvd = ZORV_BINARY_DIR "/zorvd";

// A control-segment key of this process's own (other test programs start
// daemons side by side).
int test_key(int n)
{
    return 0x5c000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        n++;
    return n;
}

using Frame = zorvtest::QapFrame;
using Options = zorvtest::QapOptions;
using Session = zorvtest::QapSession;

// MESSAGE travels as hexadecimal text
std::string hex(const std::string &s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// A session logged in as user on port; nullptr when the daemon took no
// session within a few seconds or stop was set meanwhile.
std::unique_ptr<Session> logged_in(int port, const std::string &user, const std::string &password,
                                   const std::atomic<bool> *stop = nullptr)
{
    for (int attempt = 0; attempt < 100 && !(stop && *stop); attempt++) {
        auto s = std::make_unique<Session>();
        if (s->open(port) && s->logon(user, password))
            return s;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

const char *const kUsers = "alice a-secret\n"
                           "bob b-secret\n";

// A daemon on a base directory of the test's own: management connectors A
// (clients log in as alice) and B (bob), both on the users file, and a
// route list sending destination 4917 to B for bob. Started in the
// foreground; the spool stays between runs.
class Gateway {
public:
    Gateway(int n, const std::string &extra) : key_(test_key(n))
    {
        port_a_ = zorvtest::free_tcp_port();
        port_b_ = zorvtest::free_tcp_port();
        while (port_b_ == port_a_)
            port_b_ = zorvtest::free_tcp_port();
        std::string config = "SHMKEY=" + std::to_string(key_) + "\n" + extra +
                             "ROUTING=routes\n";
        for (auto [name, port] : {std::pair{"A", port_a_}, std::pair{"B", port_b_}})
            config += std::string("CONNECTOR ") + name + " <\nPROTOCOL=QAP\nTYPE=INCOMING\n" +
                      "ADDRESS=127.0.0.1:" + std::to_string(port) +
                      "\nUSERS=users\nINSTANCES=8\n>\n";
        EXPECT_TRUE(zorvtest::write_file(dir_.file("server.cfg"), config));
        EXPECT_TRUE(zorvtest::write_file(dir_.file("users"), kUsers));
        EXPECT_TRUE(zorvtest::write_file(dir_.file("routes"), "%4917 B USERNAME=bob\n"));
    }
    ~Gateway()
    {
        if (child_.running())
            crash();
        int id = shmget((key_t)key_, 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }

    // Starts the daemon and waits until it reports itself started.
    bool start()
    {
        int before = count_of(log(), "zorvd started");
        if (!child_.start({"env", "-u", "ZORVLOGDIR", "ZORVDIR=" + dir_.path(), kZorvd, "--fg"},
                          dir_.file("out")))
            return false;
        auto up = [&] { return count_of(log(), "zorvd started") > before || !child_.running(); };
        return eventually(up, 60s) && child_.running();
    }
    // (a daemon that ended by itself has no pid left: nothing is signalled)
    void crash()
    {
        if (child_.running() && child_.pid() > 0)
            kill(child_.pid(), SIGKILL);
        child_.wait(60000);
    }
    // SIGTERM; the exit status (0 also says the sanitizers found nothing)
    int stop()
    {
        if (child_.running() && child_.pid() > 0)
            kill(child_.pid(), SIGTERM);
        return child_.wait(120000);
    }
    std::string log() const { return zorvtest::read_file(dir_.file("log/general")); }
    std::string output() const { return child_.output(); }
    int port_a() const { return port_a_; }
    int port_b() const { return port_b_; }

private:
    TempDir dir_;
    int key_;
    int port_a_ = -1, port_b_ = -1;
    zorvtest::ChildProcess child_;
};

// The next entry queued for the session's user: its options (no ID when the
// queue had none), op -1 when the session broke.
Frame fetch(Session &s)
{
    return s.call(QAP_OP_GETFIRSTMESSAGE, {});
}

Frame confirm(Session &s, const std::string &id)
{
    return s.call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, id}, {QAP_OPTION_RETCODE, "0"}});
}

class ZorvdEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
};

// alice submits on A asking for a report; the route list queues the
// message on B for bob, who fetches it, leaves without confirming, fetches
// it again and confirms it; the report of the delivery is queued for alice
// on A.
TEST_F(ZorvdEndToEnd, SubmittedFetchedConfirmedAndReported)
{
    Gateway g(1, "");
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    auto alice = logged_in(g.port_a(), "alice", "a-secret");
    auto bob = logged_in(g.port_b(), "bob", "b-secret");
    ASSERT_TRUE(alice && bob) << g.log();

    Frame sent = alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                                  {QAP_OPTION_DESTADDR, "4917"},
                                                  {QAP_OPTION_MESSAGE, "hello bob"},
                                                  {QAP_OPTION_DLR, "1"}});
    ASSERT_EQ(sent.op, QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE);
    ASSERT_EQ(sent.get(QAP_OPTION_RETCODE), "0") << g.log();
    const std::string id = sent.get(QAP_OPTION_ID);
    ASSERT_TRUE(sent.has(QAP_OPTION_ID));
    ASSERT_NE(id, "0");

    Frame got;
    ASSERT_TRUE(eventually([&] {
        got = fetch(*bob);
        return got.op != QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE || got.has(QAP_OPTION_ID);
    })) << g.log();
    ASSERT_EQ(got.get(QAP_OPTION_ID), id);
    // a session that ends without confirming gives the message back
    bob.reset();
    bob = logged_in(g.port_b(), "bob", "b-secret");
    ASSERT_TRUE(bob);
    ASSERT_TRUE(eventually([&] {
        got = fetch(*bob);
        return got.op != QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE || got.has(QAP_OPTION_ID);
    })) << g.log();
    ASSERT_EQ(got.op, QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE);
    EXPECT_EQ(got.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(got.get(QAP_OPTION_ID), id);
    EXPECT_EQ(got.get(QAP_OPTION_DESTADDR), "4917");
    EXPECT_EQ(got.get(QAP_OPTION_SOURCEADDR), "4711");
    EXPECT_EQ(got.get(QAP_OPTION_MESSAGE), hex("hello bob"));
    // nothing else is queued for bob
    EXPECT_EQ(got.get(QAP_OPTION_QUEUESIZE), "0");
    Frame done = confirm(*bob, id);
    EXPECT_EQ(done.op, QAP_OP_CONFIRMMESSAGE + QAP_OP_RESPONSE);
    EXPECT_EQ(done.get(QAP_OPTION_RETCODE), "0");

    Frame report;
    ASSERT_TRUE(eventually([&] {
        report = fetch(*alice);
        return report.op != QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE || report.has(QAP_OPTION_ID);
    })) << g.log();
    ASSERT_EQ(report.op, QAP_OP_GETFIRSTMESSAGE + QAP_OP_RESPONSE);
    EXPECT_EQ(report.get(QAP_OPTION_MSGTYPE), "5");
    EXPECT_EQ(report.get(QAP_OPTION_STATUS), "1");
    EXPECT_EQ(report.get(QAP_OPTION_ORIGID), id);
    EXPECT_NE(report.get(QAP_OPTION_ID), id);
    Frame taken = confirm(*alice, report.get(QAP_OPTION_ID));
    EXPECT_EQ(taken.get(QAP_OPTION_RETCODE), "0");
    // one report only, and bob's message is gone
    Frame none = fetch(*alice);
    EXPECT_FALSE(none.has(QAP_OPTION_ID)) << none.get(QAP_OPTION_ID);
    Frame gone = fetch(*bob);
    EXPECT_FALSE(gone.has(QAP_OPTION_ID)) << gone.get(QAP_OPTION_ID);

    alice.reset();
    bob.reset();
    EXPECT_EQ(g.stop(), 0) << g.output();
}

// Before LOGON a peer learns nothing: the information operations are
// refused like every other (RETCODE 10 alone) while another user's session
// is open; a user who logged on gets them, as the tools do. A peer that
// guesses passwords gets the answer of an unknown name for every guess,
// and after thirty of them the right password is refused too: the account
// is locked.
TEST_F(ZorvdEndToEnd, AnonymousPeersLearnNothingAndGuessNoPassword)
{
    Gateway g(2, "");
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    auto alice = logged_in(g.port_a(), "alice", "a-secret");
    ASSERT_TRUE(alice) << g.log();
    {
        Session anonymous;
        ASSERT_TRUE(anonymous.open(g.port_a()));
        for (int op : {QAP_OP_GETCONNECTORINFO, QAP_OP_GETPLUGININFO, QAP_OP_GETGROUPINFO,
                       QAP_OP_GETCORVANEINFO}) {
            SCOPED_TRACE(op);
            Frame r = anonymous.call(op, {{QAP_OPTION_CONNECTOR, "A"}});
            EXPECT_EQ(r.op, op + QAP_OP_RESPONSE);
            EXPECT_EQ(r.options, (Options{{QAP_OPTION_RETCODE, "10"}}));
        }
    }
    Frame info = alice->call(QAP_OP_GETCONNECTORINFO, {{QAP_OPTION_CONNECTOR, "A"}});
    EXPECT_EQ(info.op, QAP_OP_GETCONNECTORINFO + QAP_OP_RESPONSE);
    EXPECT_EQ(info.get(QAP_OPTION_USERNAME), "alice");
    EXPECT_EQ(info.get(QAP_OPTION_REMOTEIP), "127.0.0.1");

    // a refused LOGON ends its session: every guess on a connection of its own
    auto attempt = [&](const std::string &user, const std::string &password) {
        Session s;
        if (!s.open(g.port_b()))
            return std::string("no connection");
        Frame r = s.call(QAP_OP_LOGON,
                         {{QAP_OPTION_USERNAME, user}, {QAP_OPTION_PASSWORD, password}});
        return r.op == QAP_OP_LOGON + QAP_OP_RESPONSE ? r.get(QAP_OPTION_RETCODE)
                                                      : "operation " + std::to_string(r.op);
    };
    for (int i = 0; i < 30; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempt("bob", "guess" + std::to_string(i)), "3");
        EXPECT_EQ(attempt("nobody", "guess"), "3");
    }
    EXPECT_EQ(attempt("bob", "b-secret"), "3");
    alice.reset();
    EXPECT_EQ(g.stop(), 0) << g.output();
}

// Connections that never log on hold an instance for 10 s at most: with
// every instance of A taken by such sessions, silent ones or ones that
// send KEEPALIVE (refused before log-on, and no activity), a ninth
// client's LOGON is answered within 11 s. Meanwhile a WARNING says that
// every instance of A is busy and connections wait. (Each holder comes
// from an address of its own: one address holds at most half of the
// instances in sessions not logged on.)
TEST_F(ZorvdEndToEnd, SessionsThatNeverLogOnGiveTheirInstancesBack)
{
    Gateway g(3, "");
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    // bob, on the other connector, watches A's instances
    auto bob = logged_in(g.port_b(), "bob", "b-secret");
    ASSERT_TRUE(bob) << g.log();
    auto inuse = [&] {
        return bob->call(QAP_OP_GETCONNECTORINFO, {{QAP_OPTION_CONNECTOR, "A"}})
            .get(QAP_OPTION_INSTANCES_INUSE);
    };
    for (bool keepalive : {false, true}) {
        SCOPED_TRACE(keepalive ? "sending KEEPALIVE" : "silent");
        std::vector<std::unique_ptr<Session>> holders;
        for (int i = 0; i < 8; i++) {
            holders.push_back(std::make_unique<Session>());
            const std::string from = "127.0.0." + std::to_string(10 + i);
            ASSERT_TRUE(holders.back()->open_from(from.c_str(), g.port_a()));
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        if (keepalive)
            for (auto &h : holders)
                senders.emplace_back([&stop, s = h.get()] {
                    while (!stop) {
                        Frame r = s->call(QAP_OP_KEEPALIVE, {});
                        if (r.op != QAP_OP_KEEPALIVE + QAP_OP_RESPONSE)
                            return; // the daemon closed the session
                        for (int i = 0; i < 20 && !stop; i++)
                            std::this_thread::sleep_for(100ms);
                    }
                });
        EXPECT_TRUE(eventually([&] { return inuse() == "8"; }, 30s)) << inuse();
        Session ninth;
        ASSERT_TRUE(ninth.open(g.port_a()));
        ASSERT_TRUE(ninth.send(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, "alice"},
                                              {QAP_OPTION_PASSWORD, "a-secret"}}));
        Frame r = ninth.read_within(110);
        EXPECT_EQ(r.op, QAP_OP_LOGON + QAP_OP_RESPONSE);
        EXPECT_EQ(r.get(QAP_OPTION_RETCODE), "0");
        stop = true;
        for (auto &t : senders)
            t.join();
        holders.clear();
        ninth.call(QAP_OP_LOGOFF, {});
        EXPECT_TRUE(eventually([&] { return inuse() == "0"; }, 30s)) << inuse();
    }
    EXPECT_NE(g.log().find("every one of the 8 instances of connector A serves a session, "
                           "connections wait"),
              std::string::npos)
        << g.log();
    bob.reset();
    EXPECT_EQ(g.stop(), 0) << g.output();
}

// What the clients learnt over all rounds of the crash test.
struct Ledger {
    std::mutex lock;
    int run = 0;                         // the daemon's run now (0 the first)
    std::map<std::string, int> accepted; // id -> times answered RETCODE 0 to a submission
    std::map<std::string, int> accepted_in; // id -> the run that accepted it
    std::map<int, int> refused;          // RETCODE -> count
    int unanswered = 0;                  // submissions whose answer the kill took
    std::map<std::string, int> fetched;  // id -> times handed to bob
    int carried = 0;                     // first fetched in a later run than accepted
    std::set<std::string> confirmed;     // confirmations answered RETCODE 0
    std::map<std::string, int> open;     // id -> times its confirmation's answer was lost in a kill
    std::map<std::string, int> held;     // id -> times fetched and held unconfirmed until a kill
    std::map<std::string, int> reports;  // id -> delivery reports alice took for it
    std::map<std::string, int> confirmed_in; // id -> the run that confirmed it
    std::vector<std::string> errors;
};

constexpr int kSubmitters = 4;
constexpr int kPerSubmitterAndRound = 12;
constexpr int kWindow = 4;

// One submitting session: up to kPerSubmitterAndRound messages, in windows
// of kWindow, until the daemon is gone.
void submit(int port, int who, int round, const std::atomic<bool> &stop, Ledger &ledger)
{
    auto s = logged_in(port, "alice", "a-secret", &stop);
    if (!s)
        return;
    // windows of submissions sent before their answers are read, so that
    // the daemon's reads hold several
    for (int i = 0; i < kPerSubmitterAndRound && !stop; i += kWindow) {
        const int n = std::min(kWindow, kPerSubmitterAndRound - i);
        int sent = 0;
        for (; sent < n; sent++) {
            std::string text = "r" + std::to_string(round) + " s" + std::to_string(who) + " m" +
                               std::to_string(i + sent);
            if (!s->send(QAP_OP_SENDMESSAGE, {{QAP_OPTION_SOURCEADDR, "4711"},
                                              {QAP_OPTION_DESTADDR, "4917"},
                                              {QAP_OPTION_MESSAGE, text},
                                              {QAP_OPTION_DLR, "1"}}))
                break;
        }
        for (int k = 0; k < sent; k++) {
            Frame r = s->read();
            std::lock_guard<std::mutex> g(ledger.lock);
            if (r.op < 0) {
                ledger.unanswered += sent - k;
                return;
            }
            if (r.op != QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE) {
                ledger.errors.push_back("submission answered with operation " +
                                        std::to_string(r.op));
                return;
            }
            if (r.get(QAP_OPTION_RETCODE) != "0") {
                ledger.refused[atoi(r.get(QAP_OPTION_RETCODE).c_str())]++;
                continue;
            }
            const std::string id = r.get(QAP_OPTION_ID);
            if (ledger.accepted[id]++ == 0)
                ledger.accepted_in[id] = ledger.run;
        }
        if (sent < n) {
            std::lock_guard<std::mutex> g(ledger.lock);
            ledger.unanswered++;
            return;
        }
    }
}

// bob: fetches and confirms until the daemon is gone or stop is set (or,
// with drain, until his queue is empty: then 1). The hold_at-th entry he
// fetches he keeps unconfirmed until stop is set (0: none).
int consume(int port, const std::atomic<bool> &stop, Ledger &ledger, bool drain, int hold_at = 0)
{
    auto s = logged_in(port, "bob", "b-secret", &stop);
    for (int n = 1; s && !stop; n++) {
        Frame got = fetch(*s);
        if (got.op < 0)
            return 0;
        if (got.get(QAP_OPTION_RETCODE) != "0") {
            std::lock_guard<std::mutex> g(ledger.lock);
            ledger.errors.push_back("GETFIRSTMESSAGE answered " + got.get(QAP_OPTION_RETCODE));
            return 0;
        }
        if (!got.has(QAP_OPTION_ID)) {
            if (drain && got.get(QAP_OPTION_QUEUESIZE) == "0")
                return 1;
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const std::string id = got.get(QAP_OPTION_ID);
        {
            std::lock_guard<std::mutex> g(ledger.lock);
            auto a = ledger.accepted_in.find(id);
            bool first = ledger.fetched[id]++ == 0;
            if (first && a != ledger.accepted_in.end() && a->second < ledger.run)
                ledger.carried++;
        }
        if (n == hold_at) {
            {
                std::lock_guard<std::mutex> g(ledger.lock);
                ledger.held[id]++;
            }
            while (!stop)
                std::this_thread::sleep_for(10ms);
            return 0;
        }
        Frame done = confirm(*s, id);
        std::lock_guard<std::mutex> g(ledger.lock);
        if (done.op < 0) {
            ledger.open[id]++;
            return 0;
        }
        if (done.get(QAP_OPTION_RETCODE) != "0") {
            ledger.errors.push_back("confirmation of " + id + " answered " +
                                    done.get(QAP_OPTION_RETCODE));
            return 0;
        }
        ledger.confirmed.insert(id);
        ledger.confirmed_in[id] = ledger.run;
    }
    return 0;
}

// alice: takes the delivery reports queued for her, counting them by the
// message they report on; 1 when her queue was empty at the end.
int take_reports(int port, Ledger &ledger)
{
    auto s = logged_in(port, "alice", "a-secret");
    while (s) {
        Frame got = fetch(*s);
        if (got.op < 0 || got.get(QAP_OPTION_RETCODE) != "0")
            return 0;
        if (!got.has(QAP_OPTION_ID))
            return got.get(QAP_OPTION_QUEUESIZE) == "0" ? 1 : 0;
        {
            std::lock_guard<std::mutex> g(ledger.lock);
            if (got.get(QAP_OPTION_MSGTYPE) != "5" || got.get(QAP_OPTION_STATUS) != "1")
                ledger.errors.push_back("report " + got.get(QAP_OPTION_ID) + " of type " +
                                        got.get(QAP_OPTION_MSGTYPE) + " with status " +
                                        got.get(QAP_OPTION_STATUS));
            ledger.reports[got.get(QAP_OPTION_ORIGID)]++;
        }
        if (confirm(*s, got.get(QAP_OPTION_ID)).get(QAP_OPTION_RETCODE) != "0")
            return 0;
    }
    return 0;
}

struct CrashCase {
    const char *store;
    const char *config;
    int key;
    unsigned seed;
};

// 20 rounds on one set of stores, each ended by SIGKILL at a random moment
// (the last by an orderly stop), then bob and alice empty their queues;
// the findings are checked here.
void crash_rounds(const CrashCase &c)
{
    SCOPED_TRACE(std::string(c.store) + ", seed " + std::to_string(c.seed));
    std::mt19937 rnd(c.seed);
    Gateway g(c.key, c.config);
    Ledger ledger;
    for (int round = 0; round < 20; round++) {
        ASSERT_TRUE(g.start()) << "round " << round << "\n" << g.output() << g.log();
        {
            std::lock_guard<std::mutex> lk(ledger.lock);
            ledger.run = round;
        }
        const int kill_after = std::uniform_int_distribution<int>(20, 400)(rnd);
        // In even rounds bob joins late enough for a backlog to build up
        // now and then; in odd ones he joins at once and keeps one of the
        // first messages he fetches unconfirmed until the daemon dies.
        const bool holds = round % 2 == 1;
        const int bob_after = holds ? 0 : std::uniform_int_distribution<int>(0, kill_after)(rnd);
        const int hold_at = holds ? std::uniform_int_distribution<int>(1, 3)(rnd) : 0;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int who = 0; who < kSubmitters; who++)
            clients.emplace_back(submit, g.port_a(), who, round, std::cref(stop), std::ref(ledger));
        clients.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(bob_after));
            consume(g.port_b(), stop, ledger, false, hold_at);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after));
        if (round < 19) {
            g.crash();
        } else {
            // the last round ends with an orderly stop amid the load: the
            // same guarantees hold, and the shut-down is clean
            EXPECT_EQ(g.stop(), 0) << g.output();
        }
        stop = true;
        for (auto &t : clients)
            t.join();
    }
    ASSERT_TRUE(g.start()) << g.output() << g.log();
    {
        std::lock_guard<std::mutex> lk(ledger.lock);
        ledger.run = 20;
    }
    // bob's queue is empty once every entry of the spool is back in it
    // and taken
    std::atomic<bool> never{false};
    EXPECT_TRUE(eventually(
        [&] {
            int empty = consume(g.port_b(), never, ledger, true);
            std::lock_guard<std::mutex> lk(ledger.lock);
            for (const auto &a : ledger.accepted)
                if (!ledger.confirmed.count(a.first) && !ledger.open.count(a.first))
                    return false;
            return empty == 1;
        },
        60s));
    // and alice has the report of every message bob confirmed
    EXPECT_TRUE(eventually(
        [&] {
            int empty = take_reports(g.port_a(), ledger);
            std::lock_guard<std::mutex> lk(ledger.lock);
            for (const auto &id : ledger.confirmed)
                if (!ledger.reports.count(id))
                    return false;
            return empty == 1;
        },
        60s));
    EXPECT_EQ(g.stop(), 0) << g.output();

    std::lock_guard<std::mutex> lk(ledger.lock);
    EXPECT_TRUE(ledger.errors.empty()) << ledger.errors.front();
    EXPECT_TRUE(ledger.refused.empty()) << "first refusal code " << ledger.refused.begin()->first;
    EXPECT_GT(ledger.accepted.size(), 0u);
    // the kills left accepted messages queued for the next run, some of
    // them fetched and unconfirmed
    EXPECT_GT(ledger.carried, 0);
    EXPECT_GT(ledger.held.size(), 0u);
    int lost = 0, twice = 0, again = 0, strangers = 0;
    for (const auto &[id, times] : ledger.accepted) {
        twice += times > 1;
        if (!ledger.confirmed.count(id) && !ledger.open.count(id) && lost++ < 5)
            ADD_FAILURE() << "accepted " << id << ", never confirmed";
    }
    for (const auto &[id, times] : ledger.fetched) {
        auto o = ledger.open.find(id);
        auto h = ledger.held.find(id);
        int allowed = 1 + (o == ledger.open.end() ? 0 : o->second) +
                      (h == ledger.held.end() ? 0 : h->second);
        if (times > allowed && again++ < 5)
            ADD_FAILURE() << id << " fetched " << times << " times, unconfirmed at "
                          << allowed - 1 << " kills";
        strangers += !ledger.accepted.count(id);
    }
    EXPECT_EQ(lost, 0) << "of " << ledger.accepted.size();
    EXPECT_EQ(twice, 0) << "ids given to two submissions";
    EXPECT_EQ(again, 0);
    // a message nobody saw accepted is one whose answer a kill took
    EXPECT_LE(strangers, ledger.unanswered);
    // One report for each message bob confirmed; a confirmation whose
    // answer a kill took may have been settled, report and all, or not.
    int unreported = 0, reported_twice = 0, unknown = 0;
    for (const auto &[id, n] : ledger.reports) {
        auto o = ledger.open.find(id);
        int allowed = (ledger.confirmed.count(id) ? 1 : 0) +
                      (o == ledger.open.end() ? 0 : o->second);
        if (n > allowed && reported_twice++ < 5)
            ADD_FAILURE() << id << " reported " << n << " times";
        unknown += !ledger.fetched.count(id);
    }
    for (const auto &id : ledger.confirmed)
        if (!ledger.reports.count(id) && unreported++ < 5)
            ADD_FAILURE() << id << " confirmed, never reported; accepted in run "
                          << ledger.accepted_in[id] << ", confirmed in run "
                          << ledger.confirmed_in[id] << ", fetched " << ledger.fetched[id]
                          << " times, confirmation lost at " << ledger.open[id] << " kills";
    EXPECT_EQ(unreported, 0);
    EXPECT_EQ(reported_twice, 0);
    EXPECT_EQ(unknown, 0);
}

// Rounds of four submitting sessions (asking for reports) and bob
// consuming, each ended by SIGKILL at a random moment (the last by an
// orderly stop) and the daemon started again on its spool; then bob empties his queue and alice hers.
// Every message accepted was confirmed or was still queued; none is handed
// out twice unless its earlier fetch was not confirmed when the daemon
// died; no id is given twice; every message confirmed is reported once.
// The message stores run side by side, each with its own daemon.
TEST_F(ZorvdEndToEnd, KilledAndRestartedLosesNoAcceptedMessage)
{
    // a failure names its seed; ZORV_CRASH_SEED repeats the run's choices
    const char *given = getenv("ZORV_CRASH_SEED");
    const unsigned seed = given ? (unsigned)strtoul(given, nullptr, 10) : std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    const CrashCase cases[] = {
        {"LevelDB, the sample configuration's message store", "", 10, seed},
        {"hash files (every store)", "BACKEND=TC\n", 11, seed + 1},
    };
    std::vector<std::thread> runs;
    for (const CrashCase &c : cases)
        runs.emplace_back(crash_rounds, std::cref(c));
    for (auto &t : runs)
        t.join();
}
} // namespace
