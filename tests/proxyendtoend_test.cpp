// Proxied sessions over loopback TCP: clients of the test protocol log in
// to an INCOMING connector whose PROXY names OUTGOING connectors; each
// client session is paired with instances of those connectors, which
// connect to scripted centres of their own. The client's LOGIN and LOGOUT
// go to the centres and their answers come back to the client; its
// submissions go to its partners; when either side ends, the other is
// taken down and the instances are free for the next client.
//
// Every scenario runs on both session engines: the classic worker with a
// reader thread and the per-session state machine (CSM on for the client
// and the centre connectors).
//
// Submissions whose destination begins with "mms" carry the option that
// more messages follow (MMS), as a protocol module sets it.
// zorv-real: connectorin
// zorv-wrap: qe_db_getid connector_handle_received connector_disconnect
// zorv-wrap: cc_getproxyflags cc_getproxystate
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "csm.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "scriptpeer.h"
#include "seqno.h"
#include "testclient.h"
#include "testproto.h"
#include "testutil.h"
#include "thread.h"
#include "url.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::ScriptPeer;
using zorvtest::TestOp;
using zorvtest::Verb;

namespace {

// An instance to be claimed for a master the moment its session has been
// closed (once), and whether that claim was made.
std::atomic<connectorchild_t *> g_claim_after_close{nullptr};
std::atomic<bool> g_claimed{false};

// An instance to be claimed and paired with a master the moment its own
// worker has read its proxy flags (once), and that master.
std::atomic<connectorchild_t *> g_pair_after_flags_read{nullptr};
std::atomic<connectorchild_t *> g_pair_master{nullptr};
std::atomic<bool> g_paired{false};

// An instance to be claimed for a master the moment its worker asks for
// its proxy state while its session is closed but it already counts as
// idle (once); whether that claim was made; and when the instance's close
// began and ended.
std::atomic<connectorchild_t *> g_claim_while_closing{nullptr};
std::atomic<bool> g_claim_tried{false};
std::atomic<bool> g_claimed_while_closing{false};
std::atomic<bool> g_close_begun{false};
std::atomic<bool> g_close_done{false};

} // namespace

extern "C" {

int __real_cc_getproxyflags(connectorchild_t *cc);

int __real_cc_getproxystate(connectorchild_t *cc);

int __wrap_cc_getproxystate(connectorchild_t *cc)
{
    if (cc && cc == g_claim_while_closing.load() && !g_close_begun.load() &&
        cc_getstate(cc) == ZORVTHREADSTATE_IDLE && !g_claim_tried.exchange(true))
        g_claimed_while_closing = proxy_find_free_child(g_pair_master.load(), cc->connector) == cc;
    return __real_cc_getproxystate(cc);
}

int __wrap_cc_getproxyflags(connectorchild_t *cc)
{
    int flags = __real_cc_getproxyflags(cc);
    connectorchild_t *want = cc;
    if (cc && g_pair_after_flags_read.compare_exchange_strong(want, nullptr)) {
        connectorchild_t *master = g_pair_master.load();
        if (proxy_find_free_child(master, cc->connector) == cc) {
            proxy_connect(master, cc, 1);
            g_paired = true;
        }
    }
    return flags;
}

int __wrap_qe_db_getid(QE *qe)
{
    if (!qe || qe->id_s[0] != '\0')
        return 0;
    qeid_t id;
    if (xgetseqno(&id.i, id.s) != 0)
        return -1;
    qe_option_replace2(qe, QAP_OPTION_ID, id.s, (int)strlen(id.s));
    qe->id_private = id.i;
    return 0;
}

int __real_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);

int __wrap_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    const char *dest = qe ? qe_option_get(qe, QAP_OPTION_DESTADDR) : nullptr;
    if (dest && strncmp(dest, "mms", 3) == 0)
        qe_option_replaceint(qe, QAP_OPTION_MMS, 1);
    return __real_connector_handle_received(cc, qe, id);
}

void __real_connector_disconnect(connectorchild_t *cc);

void __wrap_connector_disconnect(connectorchild_t *cc)
{
    bool watched = cc && cc == g_claim_while_closing.load();
    if (watched)
        g_close_begun = true;
    __real_connector_disconnect(cc);
    if (watched)
        g_close_done = true;
    connectorchild_t *want = cc;
    if (g_claim_after_close.compare_exchange_strong(want, nullptr))
        g_claimed = proxy_cc_is_free(cc) == 1;
}

} // extern "C"

namespace {

// A client of the INCOMING connector speaking the test protocol.
class Client : public zorvtest::TestClient {
public:
    using TestClient::TestClient;
    bool login(int trn, const std::string &user = "alice", const std::string &pw = "secret")
    {
        TestOp op;
        op.trn = trn;
        op.verb = Verb::LOGIN;
        op.user = user;
        op.password = pw;
        return send(op);
    }
    bool logout(int trn)
    {
        TestOp op;
        op.trn = trn;
        op.verb = Verb::LOGOUT;
        return send(op);
    }
    bool submit(int trn, const std::string &dest)
    {
        TestOp op;
        op.trn = trn;
        op.verb = Verb::SUBMIT;
        op.dest = dest;
        op.source = "4711";
        op.text = "text for " + dest;
        return send(op);
    }
    // Everything read until the answer to trn arrived, the gateway closed
    // the connection or limit passed.
    std::vector<TestOp> until_answer(int trn, std::chrono::milliseconds limit = 30s)
    {
        read_until([&] { return answers_to(trn) > 0; }, limit);
        return ops_;
    }
    // the answer to trn: its code, or -1 when none came
    int answer(int trn, std::chrono::milliseconds limit = 30s)
    {
        for (const TestOp &op : until_answer(trn, limit))
            if (op.verb == Verb::RESP && op.trn == trn)
                return op.code;
        return -1;
    }
    // true once the gateway has closed the connection (within limit)
    bool closed_by_gateway(std::chrono::milliseconds limit = 30s)
    {
        read_until([] { return false; }, limit);
        return eof_;
    }
    int answers_to(int trn) const
    {
        int n = 0;
        for (const TestOp &op : ops_)
            n += op.verb == Verb::RESP && op.trn == trn ? 1 : 0;
        return n;
    }

private:
    template <class P> void read_until(P done, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (ok() && !eof_ && !done() && std::chrono::steady_clock::now() < end)
            if (!read_some(&ops_, 50))
                eof_ = true;
    }

    bool eof_ = false;
    std::vector<TestOp> ops_;
};

// an OUTGOING connector named in PROXY, with the centre its instances use
struct Target {
    std::string name;
    int instances = 1;
    std::string messageid_prefix;
    bool persistent = false; // STATIC: its instances keep a session of their own
    int opsentexpires = 5;   // seconds an operation of its sessions waits for its answer
};

int count_verb(const ScriptPeer &centre, Verb verb)
{
    int n = 0;
    for (const TestOp &op : centre.received())
        n += op.verb == verb ? 1 : 0;
    return n;
}

// idle, unpaired, not aborting and not closing: a master may claim it
bool claimable(connectorchild_t *cc)
{
    return cc && cc_getstate(cc) == ZORVTHREADSTATE_IDLE && cc_getproxystate(cc) == PROXY_FREE &&
           !(cc_getflags(cc) & (CC_F_ABORT | CC_F_CLOSING));
}

// the engine every connector runs its sessions with
enum class Engine { Classic, Csm };

class ProxyEndToEndTest : public ::testing::TestWithParam<Engine> {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
        spool_ = new zorvtest::TempDir;
        zorvtest::set_spooldir(spool_->path());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_FILE), 0);
    }
    static void TearDownTestSuite()
    {
        qe_seqno_shutdown();
        zorvtest::set_spooldir("");
        delete spool_;
        spool_ = nullptr;
        zorvthread_shutdown();
    }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        g_claim_after_close = nullptr;
        g_claimed = false;
        g_pair_after_flags_read = nullptr;
        g_pair_master = nullptr;
        g_paired = false;
        g_claim_while_closing = nullptr;
        g_claim_tried = false;
        g_claimed_while_closing = false;
        g_close_begun = false;
        g_close_done = false;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        proxy_install_hooks();
        csm_install_hooks();
    }

    void TearDown() override
    {
        stop_all();
        if (HasFailure())
            for (const auto &l : log_->lines("debug"))
                if (l.find(",0)") != std::string::npos || l.find(",1)") != std::string::npos)
                    printf("%s\n", l.c_str());
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        centres_.clear();
        log_.reset();
    }

    // Ends every instance thread and waits for them. An OUTGOING instance
    // is not told to end while it still has a partner (that partner takes
    // it down): the request is repeated until every instance has ended.
    static void stop_all()
    {
        pbuf_t *all = connector_get_all();
        auto signal_all = [&] {
            for (int i = 0; i < pbuf_size(all); i++) {
                pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
                for (int j = 0; j < pbuf_size(kids); j++)
                    cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
                pbuf_free(kids);
            }
        };
        EXPECT_TRUE(eventually([&] {
            signal_all();
            for (int i = 0; i < pbuf_size(all); i++) {
                connector_t *c = (connector_t *)pbuf_getat(all, i);
                if (!c->childlock)
                    continue;
                mutex_lock(c->childlock);
                int n = c->current_instances;
                mutex_unlock(c->childlock);
                if (n != 0)
                    return false;
            }
            return true;
        }, 60000ms));
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
    }

    // The INCOMING connector with the PROXY value and masters instances,
    // and each target with a scripted centre of its own (which serves one
    // connection at a time: a target has one instance unless a test wants
    // more with a centre that is not used); the threads started.
    void start(const std::string &proxy, const std::vector<Target> &targets, int masters = 2)
    {
        port_ = zorvtest::free_tcp_port();
        in_ = zorvtest::testproto_connector("IN", CONNECTOR_TYPE_INCOMING);
        connconf_t *d = connector_conf_begin(in_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = masters;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->idletimeout = 0;
        d->proxies = proxy_parse(proxy.c_str());
        std::string address = "127.0.0.1:" + std::to_string(port_);
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        connector_conf_publish(in_);
        if (GetParam() == Engine::Csm)
            connector_setflags(in_, 2, CONN_F3_CSM);

        for (const Target &t : targets) {
            auto centre = std::make_unique<ScriptPeer>();
            connector_t *out = zorvtest::testproto_connector(t.name.c_str(), CONNECTOR_TYPE_OUTGOING);
            d = connector_conf_begin(out);
            d->conntype = CONNECTOR_CONNTYPE_TCP;
            d->instances = t.instances;
            d->opsmaxoutstanding = d->opsmaxpending = 10;
            d->opsentexpires = t.opsentexpires;
            d->opsmaxexpired = 0;
            d->messagelength = 160;
            d->longmessage = 4;
            d->retrytime = 1;
            d->qemaxtries = 1;
            d->maxfailedconnects = 1000;
            d->maxfailedsleep = 1;
            d->first_trn = 1;
            d->mode = 3;
            d->idletimeout = 0;
            if (!t.messageid_prefix.empty())
                d->messageid_prefix = xstrdup(t.messageid_prefix.c_str());
            if (t.persistent)
                d->persistent_instances = t.instances;
            address = "127.0.0.1:" + std::to_string(centre->port());
            d->address = xstrdup(address.c_str());
            d->full_url = url_create(address.c_str());
            connector_conf_publish(out);
            if (GetParam() == Engine::Csm)
                connector_setflags(out, 2, CONN_F3_CSM);
            if (t.persistent)
                connector_setflags(out, 0, CONN_F_STATIC);
            centres_[t.name] = std::move(centre);
        }
        connector_pins_drop();
        connector_start_threads();
    }

    ScriptPeer &centre(const std::string &name) { return *centres_.at(name); }

    static connectorchild_t *instance(const char *connector, int number)
    {
        return connector_getchild(connector_getbyname(connector), number);
    }

    // the master instance that is paired (PROXY_CONNECTED), or NULL
    connectorchild_t *paired_master()
    {
        for (int i = 0; i < 8; i++) {
            connectorchild_t *cc = connector_getchild(in_, i);
            if (cc && cc_getproxystate(cc) == PROXY_CONNECTED)
                return cc;
        }
        return nullptr;
    }

    // every instance of every connector is idle and unpaired again
    bool all_free()
    {
        bool free = true;
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all) && free; i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids) && free; j++) {
                connectorchild_t *cc = (connectorchild_t *)pbuf_getat(kids, j);
                mutex_lock(cc->proxyinfo->lock);
                int partners = pbuf_size(cc->proxyinfo->entries);
                mutex_unlock(cc->proxyinfo->lock);
                free = partners == 0 && cc_getproxystate(cc) == PROXY_FREE &&
                       (cc->connector->type == CONNECTOR_TYPE_INCOMING || claimable(cc));
            }
            pbuf_free(kids);
        }
        pbuf_free(all);
        return free;
    }

    // a client that logged in through the proxy and got the answer 0
    std::unique_ptr<Client> logged_in_client()
    {
        auto client = std::make_unique<Client>(port_);
        EXPECT_TRUE(client->ok());
        EXPECT_TRUE(client->login(1));
        EXPECT_EQ(client->answer(1), 0);
        return client;
    }

    static zorvtest::TempDir *spool_;
    std::map<std::string, std::unique_ptr<ScriptPeer>> centres_;
    connector_t *in_ = nullptr;
    int port_ = 0;
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

zorvtest::TempDir *ProxyEndToEndTest::spool_ = nullptr;

// A whole relayed session: the client's login reaches the centre with the
// client's user and password and the centre's answer comes back under the
// client's number; submissions go to the centre; the client's logout is
// answered with the centre's answer, even one that comes after a worker
// pass, and the session ends; the centre's instance is free again.
TEST_P(ProxyEndToEndTest, LoginSubmitAndLogoutAreRelayed)
{
    struct Case {
        const char *name;
        ScriptPeer::Rule logout_answer;
    };
    const Case cases[] = {
        {"answered at once", ScriptPeer::answer()},
        {"answered after more than a pass of the worker", ScriptPeer::delay(1500)},
    };
    start("A", {{"A"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        centre("A").script(Verb::LOGOUT, {c.logout_answer});
        size_t before = centre("A").received().size();
        auto client = logged_in_client();
        std::vector<TestOp> got = centre("A").received();
        ASSERT_GT(got.size(), before);
        EXPECT_EQ(got[before].verb, Verb::LOGIN);
        EXPECT_EQ(got[before].user, "alice");
        EXPECT_EQ(got[before].password, "secret");

        ASSERT_TRUE(client->submit(2, "4790001"));
        EXPECT_EQ(client->answer(2), 0);
        ASSERT_TRUE(eventually([&] { return centre("A").received().size() >= before + 2; }));
        got = centre("A").received();
        EXPECT_EQ(got[before + 1].verb, Verb::SUBMIT);
        EXPECT_EQ(got[before + 1].dest, "4790001");

        ASSERT_TRUE(client->logout(3));
        EXPECT_EQ(client->answer(3), 0);
        EXPECT_TRUE(client->closed_by_gateway());
        got = centre("A").received();
        ASSERT_GE(got.size(), before + 3);
        EXPECT_EQ(got[before + 2].verb, Verb::LOGOUT);
        EXPECT_TRUE(eventually([&] { return all_free(); }));
    }
}

// A centre that never answers the relayed logout does not keep the
// client's session forever: it ends without an answer. (The centre's
// session waits longer for the answer than the client's does, so that it
// is the client's wait that ends the session, not the end of its partner.)
TEST_P(ProxyEndToEndTest, AnUnansweredRelayedLogoutStillEndsTheClientSession)
{
    start("A", {{"A", 1, "", false, 30}});
    centre("A").script(Verb::LOGOUT, {ScriptPeer::silent()});
    auto client = logged_in_client();
    ASSERT_TRUE(client->logout(2));
    ASSERT_TRUE(centre("A").wait_received(2));
    EXPECT_TRUE(client->closed_by_gateway());
    EXPECT_EQ(client->answers_to(2), 0);
}

// Consecutive client sessions (each after the one before ended) and the
// targets they pair with: without "LB" always the first target that can
// be resolved, with it the targets in turn.
TEST_P(ProxyEndToEndTest, EachSessionPairsWithTheTargetTheProxyValueChooses)
{
    struct Case {
        const char *proxy;
        std::vector<std::string> paired; // the target of each session
    };
    const Case cases[] = {
        {"A B", {"A", "A", "A"}},
        {"NOSUCH, B", {"B", "B"}},
        {"A B/LB", {"A", "B", "A"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy);
        start(c.proxy, {{"A"}, {"B"}});
        for (size_t i = 0; i < c.paired.size(); i++) {
            std::map<std::string, int> logins{{"A", count_verb(centre("A"), Verb::LOGIN)},
                                              {"B", count_verb(centre("B"), Verb::LOGIN)}};
            auto client = logged_in_client();
            for (const char *t : {"A", "B"})
                EXPECT_EQ(count_verb(centre(t), Verb::LOGIN) - logins[t], c.paired[i] == t ? 1 : 0)
                    << "session " << i << " target " << t;
            ASSERT_TRUE(client->logout(2));
            EXPECT_EQ(client->answer(2), 0);
            ASSERT_TRUE(client->closed_by_gateway());
            ASSERT_TRUE(eventually([&] { return all_free(); })) << "session " << i;
        }
        TearDown();
        SetUp();
    }
}

// With "MULTI" the login goes to an instance of every target and the
// client gets the first answer only, whichever centre gives it.
TEST_P(ProxyEndToEndTest, MultiAnswersTheClientOnceWithTheFirstAnswer)
{
    start("A B/MULTI", {{"A"}, {"B"}});
    // B answers at once, A later
    centre("A").script(Verb::LOGIN, {ScriptPeer::delay(300)});
    auto client = logged_in_client();
    EXPECT_EQ(count_verb(centre("B"), Verb::LOGIN), 1);
    ASSERT_TRUE(centre("A").wait_received(1));
    EXPECT_EQ(centre("A").received()[0].verb, Verb::LOGIN);
    // both answers have been handled once both partners count as logged in
    ASSERT_TRUE(eventually([] {
        return cc_getproxystate(instance("A", 0)) == PROXY_SLAVE &&
               cc_getproxystate(instance("B", 0)) == PROXY_SLAVE;
    }));
    // anything the second answer caused is written before the logout's answer
    ASSERT_TRUE(client->logout(2));
    EXPECT_EQ(client->answer(2), 0);
    EXPECT_EQ(client->answers_to(1), 1);
    EXPECT_EQ(count_verb(centre("A"), Verb::LOGOUT), 1);
    EXPECT_EQ(count_verb(centre("B"), Verb::LOGOUT), 1);
    EXPECT_TRUE(client->closed_by_gateway());
    EXPECT_TRUE(eventually([&] { return all_free(); }));
}

// A client session for which the target has no free instance is ended at
// once; the session that holds the instance goes on.
TEST_P(ProxyEndToEndTest, NoFreeInstanceEndsTheClientSession)
{
    start("A", {{"A"}}, 2);
    auto first = logged_in_client();
    Client second(port_);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.closed_by_gateway());
    EXPECT_EQ(second.answers_to(1), 0);
    ASSERT_TRUE(first->submit(2, "4790002"));
    EXPECT_EQ(first->answer(2), 0);
    EXPECT_TRUE(eventually([&] { return count_verb(centre("A"), Verb::SUBMIT) == 1; }));
    EXPECT_EQ(count_verb(centre("A"), Verb::LOGIN), 1);
}

// A refusal of the centre reaches the client and ends its session; the
// centre's instance is free again.
TEST_P(ProxyEndToEndTest, AFatalLoginAnswerIsPassedOnAndEndsTheClientSession)
{
    start("A", {{"A"}});
    centre("A").script(Verb::LOGIN, {ScriptPeer::answer(5)});
    Client client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.login(1));
    EXPECT_EQ(client.answer(1), 5);
    EXPECT_TRUE(client.closed_by_gateway());
    EXPECT_EQ(client.answers_to(1), 1);
    EXPECT_TRUE(eventually([&] { return all_free(); }));
}

// The centre of the only partner drops the connection: the client's
// session is ended and every instance is free again.
TEST_P(ProxyEndToEndTest, LosingTheOnlyPartnerEndsTheClientSession)
{
    start("A", {{"A"}});
    auto client = logged_in_client();
    centre("A").drop();
    EXPECT_TRUE(client->closed_by_gateway());
    EXPECT_TRUE(eventually([&] { return all_free(); }));
}

// With two partners, messages marked as having more to follow stay on the
// partner used last; the others go to the partners in turn.
TEST_P(ProxyEndToEndTest, MoreMessagesStayWithThePartnerUsedLast)
{
    start("A B/MULTI", {{"A"}, {"B"}});
    auto client = logged_in_client();
    ASSERT_TRUE(eventually([] {
        return cc_getproxystate(instance("A", 0)) == PROXY_SLAVE &&
               cc_getproxystate(instance("B", 0)) == PROXY_SLAVE;
    }));
    const std::vector<std::string> dests = {"plain1", "mms1", "mms2", "mms3", "plain2", "plain3"};
    int trn = 2;
    for (const std::string &d : dests) {
        ASSERT_TRUE(client->submit(trn, d));
        EXPECT_EQ(client->answer(trn), 0) << d;
        trn++;
    }
    auto submitted = [&](const char *t) {
        std::vector<std::string> out;
        for (const TestOp &op : centre(t).received())
            if (op.verb == Verb::SUBMIT)
                out.push_back(op.dest);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return submitted("A").size() + submitted("B").size() == 6; }));
    std::map<std::string, std::string> where;
    for (const char *t : {"A", "B"})
        for (const std::string &d : submitted(t))
            where[d] = t;
    // the marked ones with the one before them
    EXPECT_EQ(where["mms1"], where["plain1"]);
    EXPECT_EQ(where["mms2"], where["plain1"]);
    EXPECT_EQ(where["mms3"], where["plain1"]);
    // then round robin again
    EXPECT_NE(where["plain2"], where["mms3"]);
    EXPECT_NE(where["plain3"], where["plain2"]);
}

// The partner for an operation naming a message id is the one whose
// MESSAGEID_PREFIX begins the id.
TEST_P(ProxyEndToEndTest, MessageIdPrefixesChooseThePartner)
{
    start("A B C/MULTI", {{"A", 1, "AX"}, {"B", 1, "B"}, {"C"}});
    auto client = logged_in_client();
    connectorchild_t *master = paired_master();
    ASSERT_NE(master, nullptr);
    struct Case {
        const char *id;
        const char *partner; // nullptr: none
    };
    const Case cases[] = {
        {"AX0001", "A"}, {"B17", "B"}, {"BX17", "B"}, {"A0001", nullptr}, {"C5", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        connector_t *got = proxy_get_for_messageid(master, c.id);
        EXPECT_EQ(got, c.partner ? connector_getbyname(c.partner) : nullptr) << c.id;
    }
}

// A master's claim of an instance made right after that instance's
// session was closed is kept: the instance connects for its new master.
TEST_P(ProxyEndToEndTest, AClaimMadeAfterASessionEndedIsKept)
{
    start("A", {{"A"}});
    auto client = logged_in_client();
    connectorchild_t *slave = instance("A", 0);
    g_claim_after_close = slave;
    centre("A").drop();
    EXPECT_TRUE(client->closed_by_gateway());
    ASSERT_TRUE(eventually([] { return g_claimed.load(); }));
    // a state machine connects once its claimer tells it to, as a master
    // does after pairing
    if (GetParam() == Engine::Csm)
        cc_wakeup(slave, CSM_EVENT_OK_TO_CONNECT);
    // claimed, the instance connects to its centre again
    EXPECT_TRUE(centre("A").wait_connections(2));
    EXPECT_TRUE(eventually([&] { return cc_getproxystate(slave) == PROXY_CONNECTED; }));
    proxy_disconnect(slave);
}

// An instance that counts as idle while it still ends its last pairing
// must keep any pairing a master makes meanwhile consistent: the instance
// and the master stay paired, or the pairing is undone on both sides,
// never the instance free while the master still counts it as its
// partner.
//
// The classic worker finds the ending flags of an idle instance on its
// next pass; a master claims and pairs it just after it read them. The
// worker ends its session but keeps the pairing made after it read them,
// which its next session connects for.
//
// A state machine ends a session's pairing when it closes the session;
// a master claims the instance when the worker, closing, asks for its
// proxy state, and pairs it once the close is over. The instance counts
// as idle only once its pairing is over, so the claim is refused; had it
// been taken, the worker would end the claim half way (no partner yet)
// and the pairing made after would leave the instance free.
TEST_P(ProxyEndToEndTest, AClaimMadeWhileAnIdleInstanceEndsItsPairingStaysConsistent)
{
    connectorchild_t *master = nullptr;
    auto partners = [&] {
        mutex_lock(master->proxyinfo->lock);
        int n = pbuf_size(master->proxyinfo->entries);
        mutex_unlock(master->proxyinfo->lock);
        return n;
    };
    if (GetParam() == Engine::Csm) {
        // a plain session of its own, closed by its centre
        start("A", {{"A", 1, "", true}});
        master = instance("IN", 0);
        connectorchild_t *slave = instance("A", 0);
        ASSERT_TRUE(eventually([&] { return cc_getstate(slave) == ZORVTHREADSTATE_BOUND; }));
        g_pair_master = master;
        g_claim_while_closing = slave;
        centre("A").drop();
        ASSERT_TRUE(eventually([] { return g_close_done.load(); }));
        g_claim_while_closing = nullptr;
        // the master pairs what it claimed
        if (g_claimed_while_closing)
            proxy_connect(master, slave, 1);
        EXPECT_FALSE(g_claimed_while_closing) << "claimed while its session was still closing";
        EXPECT_FALSE(partners() > 0 && cc_getproxystate(slave) == PROXY_FREE)
            << "the instance is free while its master counts it as partner";
        connector_clearmyproxy(master);
        proxy_disconnect(slave);
        return;
    }
    start("A", {{"A"}});
    connectorchild_t *slave = instance("A", 0);
    master = instance("IN", 0);
    ASSERT_TRUE(eventually([&] { return claimable(slave); }));
    cc_setproxyflag(slave, PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING);
    g_pair_master = master;
    g_pair_after_flags_read = slave;
    cc_wakeup(slave, CSM_EVENT_OK_TO_CONNECT);
    ASSERT_TRUE(eventually([] { return g_paired.load(); }));
    ASSERT_TRUE(eventually([&] { return cc_getproxystate(slave) == PROXY_CONNECTED; }));
    EXPECT_EQ(partners(), 1) << "the master lost the partner that connected for it";
    // the master has no session of its own to end its pairing
    connector_clearmyproxy(master);
    proxy_disconnect(slave);
}

// Clients pair, log in, submit, log out or hang up at random while centres
// drop connections: every session ends, every instance is free again, and
// the run is clean under the thread sanitizer.
TEST_P(ProxyEndToEndTest, ConcurrentSessionsOfBothSidesEndClean)
{
    start("A B C/LB", {{"A"}, {"B"}, {"C"}}, 4);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++)
        clients.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            // until this client was logged in a few times (refusals and
            // drops are frequent), within a bounded number of rounds
            int mine = 0;
            for (int round = 0; round < 60 && mine < 4; round++) {
                Client c(port_);
                if (!c.ok())
                    continue;
                if (!c.login(1))
                    continue;
                int r = (int)(rng() % 4);
                if (r == 0) { // hangs up before the answer
                    c.hang_up();
                    continue;
                }
                if (c.answer(1, 5s) != 0) {
                    // refused (all centre instances taken, or not yet
                    // started): a little later, as a client would, rather
                    // than using up the rounds while they are busy
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                answered++;
                mine++;
                c.submit(2, "4790" + std::to_string(t));
                c.answer(2, 5s);
                if (r == 1)
                    c.hang_up();
                else if (c.logout(3))
                    c.answer(3, 5s);
            }
        });
    std::thread dropper([&] {
        std::mt19937 rng(7);
        const char *names[] = {"A", "B", "C"};
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
            centre(names[rng() % 3]).drop();
        }
    });
    for (auto &c : clients)
        c.join();
    stop = true;
    dropper.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(eventually([&] { return all_free(); }, 60000ms));
}

INSTANTIATE_TEST_SUITE_P(Engines, ProxyEndToEndTest, ::testing::Values(Engine::Classic, Engine::Csm),
                         [](const ::testing::TestParamInfo<Engine> &i) {
                             return i.param == Engine::Csm ? std::string("Csm")
                                                           : std::string("Classic");
                         });

} // namespace
