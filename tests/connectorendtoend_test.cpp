// Entries along the whole way over loopback TCP: a client logs in to an
// INCOMING connector of the test protocol and submits; reception routes
// each entry (by the connector's ROUTE) to an OUTGOING connector, whose instances connect and log in
// to a scripted centre, send within the window, read the answers and end
// the entries; once with the classic session loops and once with both
// connectors running the per-session state machine (CSM). Every entry ends exactly once: delivered with a centre that
// answers, and delivered, failed at MAXTRIES or still queued with a
// centre that drops connections and delays answers at random.
//
// The message store is a double here; the ids of received entries come
// from the real id sequence, kept in a spool directory of the test's own.
// zorv-real: connectorin
// zorv-wrap: connector_terminateqe2 qe_db_getid
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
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
using zorvtest::take_queued;
using zorvtest::ScriptPeer;
using zorvtest::TestOp;
using zorvtest::Verb;

namespace {

std::mutex g_lock;
// the ends of the entries: id -> statuses, in order
std::map<std::string, std::vector<int>> g_ends;

} // namespace

extern "C" {

void __wrap_connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int, int status,
                                   int, vbuf_t *)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ends[qe_id_s(qe)].push_back(status);
    }
    qe_free(qe);
}

// as the store's: a new entry gets the next id of the sequence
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

} // extern "C"

namespace {

// The tail of a reader (after it counted as ended, where it still ends its
// proxy pairing) held until the test lets it go.
std::atomic<bool> g_hold_readers{false};
std::atomic<int> g_readers{0}; // reader threads that read
std::atomic<int> g_held{0};
std::atomic<int> g_passed{0};
std::mutex g_hold_lock;
std::condition_variable g_hold_cv;
bool g_let_go = false; // under g_hold_lock
thread_local bool t_reader = false;
int (*g_readop)(connectorthread_t *, const deadline_t *) = nullptr;

int marking_readoperation(connectorthread_t *ct, const deadline_t *deadline)
{
    if (!t_reader) {
        t_reader = true;
        g_readers++;
    }
    return g_readop(ct, deadline);
}

// looks at the instance, as the proxy module does
int holding_disconnect(connectorchild_t *cc)
{
    if (t_reader && g_hold_readers.load()) {
        g_held++;
        std::unique_lock<std::mutex> l(g_hold_lock);
        g_hold_cv.wait(l, [] { return g_let_go; });
    }
    (void)cc_getflags(cc);
    if (t_reader)
        g_passed++;
    return 0;
}

void let_readers_go()
{
    std::lock_guard<std::mutex> l(g_hold_lock);
    g_let_go = true;
    g_hold_cv.notify_all();
}

std::map<std::string, std::vector<int>> ends()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ends;
}

// A client of the INCOMING connector speaking the test protocol.
class Client : public zorvtest::TestClient {
public:
    using TestClient::TestClient;
    // the answers read until n arrived or 30 s passed
    std::vector<TestOp> answers(size_t n)
    {
        std::vector<TestOp> out;
        auto end = std::chrono::steady_clock::now() + 30s;
        while (out.size() < n && std::chrono::steady_clock::now() < end)
            if (!read_some(&out, 200))
                break;
        return out;
    }
};

// the engine both connectors run their sessions with
enum class Engine { Classic, Csm };

class EndToEndTest : public ::testing::TestWithParam<Engine> {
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
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_ends.clear();
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
    }

    void TearDown() override
    {
        stop_all();
        if (HasFailure()) // what the instances logged, to see why
            for (const auto &l : log_->lines("debug"))
                if (l.find("(OUT,") != std::string::npos || l.find("(IN,") != std::string::npos)
                    printf("%s\n", l.c_str());
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    // ends every instance thread and waits for them
    static void stop_all()
    {
        pbuf_t *all = connector_get_all();
        for (int i = 0; i < pbuf_size(all); i++) {
            pbuf_t *kids = connector_get_children((connector_t *)pbuf_getat(all, i));
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
            pbuf_free(kids);
        }
        for (int i = 0; i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            EXPECT_TRUE(eventually([&] {
                if (!c->childlock)
                    return true;
                mutex_lock(c->childlock);
                int n = c->current_instances;
                mutex_unlock(c->childlock);
                return n == 0;
            }, 60000ms));
        }
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
    }

    // the INCOMING connector on a free port and the OUTGOING one to the
    // centre, their threads started
    void start(int maxtries)
    {
        port_ = zorvtest::free_tcp_port();
        connector_t *in = zorvtest::testproto_connector("IN", CONNECTOR_TYPE_INCOMING);
        connconf_t *d = connector_conf_begin(in);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->idletimeout = 0;
        // every received entry goes to the OUTGOING connector
        d->route = vbuf_createbuf("OUT");
        std::string address = "127.0.0.1:" + std::to_string(port_);
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        connector_conf_publish(in);

        connector_t *out = zorvtest::testproto_connector("OUT", CONNECTOR_TYPE_OUTGOING);
        d = connector_conf_begin(out);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        // the scripted centre serves one connection at a time
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = out_window_;
        d->opsentexpires = 2;
        d->opsmaxexpired = 0;
        d->messagelength = 160;
        d->longmessage = 4;
        d->retrytime = 1;
        d->qemaxtries = maxtries;
        d->maxfailedconnects = 1000;
        d->maxfailedsleep = 1;
        d->first_trn = 1;
        d->mode = 3;
        d->idletimeout = 0;
        address = "127.0.0.1:" + std::to_string(centre.port());
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        connector_conf_publish(out);
        if (GetParam() == Engine::Csm) {
            connector_setflags(in, 2, CONN_F3_CSM);
            connector_setflags(out, 2, CONN_F3_CSM);
        }
        out_ = out;
        if (hold_reader_tails_) {
            g_readop = in->func_readoperation;
            in->func_readoperation = out->func_readoperation = marking_readoperation;
        }
        connector_pins_drop();
        connector_start_threads();
    }

    // the readers' tails are held (once g_hold_readers is set) until
    // let_readers_go; before start
    void hold_reader_tails()
    {
        g_hold_readers = false;
        g_readers = g_held = g_passed = 0;
        {
            std::lock_guard<std::mutex> l(g_hold_lock);
            g_let_go = false;
        }
        connectorthread_hooks_t h;
        connectorthread_get_hooks(&h);
        h.proxy_disconnect_me = holding_disconnect;
        connectorthread_set_hooks(&h);
        hold_reader_tails_ = true;
    }

    bool logged(const std::string &text) const
    {
        for (const auto &l : log_->lines("debug"))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // logs in and submits n entries; the ids reception gave them
    std::vector<std::string> submit(Client &client, int n)
    {
        TestOp login;
        login.trn = 1;
        login.verb = Verb::LOGIN;
        login.user = "client";
        login.password = "pw";
        EXPECT_TRUE(client.send(login));
        for (int i = 0; i < n; i++) {
            TestOp op;
            op.trn = 2 + i;
            op.verb = Verb::SUBMIT;
            op.dest = "4799" + std::to_string(i);
            op.source = "4711";
            op.text = "entry " + std::to_string(i);
            EXPECT_TRUE(client.send(op));
        }
        std::vector<std::string> ids;
        for (const TestOp &a : client.answers((size_t)n + 1)) {
            EXPECT_EQ(a.verb, Verb::RESP);
            EXPECT_EQ(a.code, 0) << a.trn;
            if (a.trn >= 2)
                ids.push_back(a.id);
        }
        EXPECT_EQ(ids.size(), (size_t)n);
        // each accepted entry carries an id of its own, by which it ends
        std::set<std::string> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size());
        EXPECT_EQ(distinct.count(""), 0u);
        return ids;
    }

    static zorvtest::TempDir *spool_;
    bool hold_reader_tails_ = false;
    int out_window_ = 10; // the OUTGOING connector's window
    ScriptPeer centre;
    connector_t *out_ = nullptr;
    int port_ = 0;
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

zorvtest::TempDir *EndToEndTest::spool_ = nullptr;

TEST_P(EndToEndTest, EveryEntryIsDeliveredOnce)
{
    start(3);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    const int n = 40;
    std::vector<std::string> ids = submit(client, n);
    ASSERT_EQ(ids.size(), (size_t)n);
    ASSERT_TRUE(eventually([&] { return ends().size() == (size_t)n; }));
    // nothing more ends once every instance has stopped
    stop_all();
    auto e = ends();
    for (const std::string &id : ids) {
        ASSERT_EQ(e.count(id), 1u) << id;
        EXPECT_EQ(e[id], std::vector<int>{QAP_STATUS_DELIVERED}) << id;
    }
    int submits = 0;
    for (const TestOp &op : centre.received())
        submits += op.verb == Verb::SUBMIT ? 1 : 0;
    EXPECT_EQ(submits, n);
}

// The sender takes everything queued for it in one pass (a window larger
// than the queue); the centre answers part of that pass and hangs up in
// the middle of it. The part before the drop went out in queue order, and
// every entry ends once, delivered, when the session is back.
TEST_P(EndToEndTest, AWholeQueueTakenAtOnceEndsOnceAcrossADrop)
{
    const int n = 150, drop_at = 70;
    std::vector<ScriptPeer::Rule> rules((size_t)drop_at, ScriptPeer::answer());
    rules.push_back(ScriptPeer::hang_up());
    centre.script(Verb::SUBMIT, rules);
    out_window_ = 200;
    start(1000);
    // queued while the connector is on hold, taken together once it is not
    connector_hold(nullptr, out_, 1);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    std::vector<std::string> ids = submit(client, n);
    ASSERT_EQ(ids.size(), (size_t)n);
    ASSERT_TRUE(eventually([&] { return connector_queuesize(out_, 0, 0) == n; }));
    connector_hold(nullptr, out_, 0);
    eventually([&] { return ends().size() == (size_t)n; }, 60000ms);
    stop_all();
    auto e = ends();
    for (const std::string &id : ids) {
        ASSERT_EQ(e.count(id), 1u) << id;
        EXPECT_EQ(e[id], std::vector<int>{QAP_STATUS_DELIVERED}) << id;
    }
    EXPECT_GT(centre.connections(), 1) << "the centre never dropped the connection";
    std::vector<std::string> sent;
    for (const TestOp &op : centre.received())
        if (op.verb == Verb::SUBMIT)
            sent.push_back(op.text);
    ASSERT_GT(sent.size(), (size_t)drop_at);
    for (int i = 0; i <= drop_at; i++)
        EXPECT_EQ(sent[(size_t)i], "entry " + std::to_string(i));
}

TEST_P(EndToEndTest, EveryEntryEndsOnceWhileTheCentreMisbehaves)
{
    std::mt19937 rng(20);
    std::vector<ScriptPeer::Rule> rules;
    for (int i = 0; i < 400; i++) {
        int r = (int)(rng() % 10);
        if (r < 5)
            rules.push_back(ScriptPeer::answer());
        else if (r < 8)
            rules.push_back(ScriptPeer::delay(50 + (int)(rng() % 400)));
        else if (r < 9)
            rules.push_back(ScriptPeer::hang_up());
        else
            rules.push_back(ScriptPeer::answer(1)); // refused: retried
    }
    centre.script(Verb::SUBMIT, rules);
    start(3);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    const int n = 60;
    std::vector<std::string> ids = submit(client, n);
    ASSERT_EQ(ids.size(), (size_t)n);
    // as long as entries keep ending, up to a minute
    eventually([&] { return ends().size() == (size_t)n; }, 60000ms);
    stop_all();
    auto e = ends();
    std::map<std::string, int> queued;
    for (QE *qe : take_queued(out_)) {
        queued[qe_id_s(qe)]++;
        qe_free(qe);
    }
    int delivered = 0, failed = 0;
    for (const std::string &id : ids) {
        auto q = queued.find(id); // not [], which would add the id as queued
        size_t times = (e.count(id) ? e[id].size() : 0) + (q != queued.end() ? (size_t)q->second : 0);
        EXPECT_EQ(times, 1u) << id;
        if (e.count(id) && e[id].size() == 1) {
            int s = e[id][0];
            EXPECT_TRUE(s == QAP_STATUS_DELIVERED || s == QAP_STATUS_FAILED) << id << " " << s;
            delivered += s == QAP_STATUS_DELIVERED ? 1 : 0;
            failed += s == QAP_STATUS_FAILED ? 1 : 0;
        }
    }
    EXPECT_EQ(e.size() + queued.size(), (size_t)n);
    EXPECT_GT(delivered, 0);
    EXPECT_GT(centre.connections(), 1) << "the centre never dropped a connection";
    printf("delivered %d, failed %d, still queued %zu\n", delivered, failed, queued.size());
}

INSTANTIATE_TEST_SUITE_P(Engines, EndToEndTest, ::testing::Values(Engine::Classic, Engine::Csm),
                         [](const ::testing::TestParamInfo<Engine> &i) {
                             return i.param == Engine::Csm ? std::string("Csm")
                                                           : std::string("Classic");
                         });

// The daemon's shut-down with sessions up: a reader that counts as ended
// but still runs its last lines keeps the instances and connectors from
// being freed under it; once it has ended they are freed. Only the
// classic engine runs reader threads.
class ShutDownTest : public EndToEndTest {};

TEST_P(ShutDownTest, FreesNoInstanceAReaderStillUses)
{
    hold_reader_tails();
    start(3);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    std::vector<std::string> ids = submit(client, 5);
    ASSERT_EQ(ids.size(), 5u);
    ASSERT_TRUE(eventually([&] { return ends().size() == 5; }));
    ASSERT_GT(g_readers.load(), 0);
    g_hold_readers = true;
    // as the daemon's cleanup: sessions closed, threads ended in waves
    connector_gentlecloseall(1, nullptr);
    connector_shutdown();
    // every reader has counted as ended and is held in its last lines
    ASSERT_TRUE(eventually([] { return g_held.load() == g_readers.load(); }));
    connectors_clear();
    EXPECT_TRUE(logged("connectors_clear: " + std::to_string(g_held.load()) +
                       " connector thread" + (g_held.load() == 1 ? "" : "s") +
                       " still running, connectors kept"));
    let_readers_go();
    EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }));
    EXPECT_EQ(g_passed.load(), g_held.load());
    connectors_clear();
    connectors_release_all();
    pbuf_t *all = connector_get_all();
    EXPECT_EQ(pbuf_size(all), 0);
    pbuf_free(all);
    out_ = nullptr;
    connector_init();
}

INSTANTIATE_TEST_SUITE_P(Classic, ShutDownTest, ::testing::Values(Engine::Classic));

} // namespace
