// The per-session state machine's step on real instance threads over
// loopback TCP with the test protocol: an OUTGOING instance logs in to a
// scripted centre and sends within its window (WINDOW_FULL back to
// SEND_PDUS on a response), an expired operation closes the session,
// termination while ACTIVE logs out first (answered, cut after 5 s, or
// closed in one step without a logout), hold, block and a failure pause
// keep the instance IDLE, a centre whose certificate cannot be trusted
// never sees a login and the entry goes back once (as after a refused
// connect), termination before a connect gives the entry back, a close
// before a connect ends the attempt without a logout, an INCOMING client
// logs in, submits and logs out, an entry queued for a client while its
// session reads the client's window is written before the next message is
// read (the rest read from the connection's buffer in the next loop), and
// a peer that never completes the bind leaves the worker asleep, not
// spinning.
// zorv-wrap: connector_terminateqe2 ct_getqeorwait connector_handle_received
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "childproc.h"
#include "charset.h"
#include "cond.h"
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
#include "ssl.h"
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

std::mutex g_lock;
std::map<std::string, std::vector<int>> g_ends; // entry id -> statuses

// steps the workers made
std::atomic<long> g_passes{0};

// set: the IDLE step that takes an entry for a connect also finds the
// machine told to terminate (as if the event came right then)
std::atomic<bool> g_terminate_on_take{false};
// the same with a close (UNBIND)
std::atomic<bool> g_unbind_on_take{false};

int counting_run(connectorthread_t *ct)
{
    g_passes.fetch_add(1, std::memory_order_relaxed);
    return csm_run(ct);
}

// above 0: each message a client's session takes has an entry queued to
// that connector for the client (as a report routed back to it would be),
// numbered from this on, and its reception then takes 20 ms
std::atomic<int> g_delivery_on_submit{0};

// a short message numbered id, from source to dest
QE *message(int id, const char *source, const char *dest, const std::string &text)
{
    QE *qe = qe_create();
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%d", id);
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, source);
    qe_option_add(qe, QAP_OPTION_DESTADDR, dest);
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, 1);
    qe_option_addint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
    qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    return qe;
}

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

int __real_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);

int __wrap_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    int rc = __real_connector_handle_received(cc, qe, id);
    int n = g_delivery_on_submit.load();
    while (n > 0 && !g_delivery_on_submit.compare_exchange_weak(n, n + 1)) {
    }
    if (n > 0) {
        EXPECT_EQ(connector_addqe(cc->connector, message(n, "4799", "4711", "report")), 0);
        // the message's reception takes a while, as its wait at a
        // throttle would
        std::this_thread::sleep_for(20ms);
    }
    return rc;
}

QE *__real_ct_getqeorwait(connectorthread_t *ct, int flags, struct domaininfo_t **domaininfo);

// The IDLE action searches with the condition's mutex held
// (QE_MATCH_LOCKED), so the flag is set directly, as the event would.
QE *__wrap_ct_getqeorwait(connectorthread_t *ct, int flags, struct domaininfo_t **domaininfo)
{
    QE *qe = __real_ct_getqeorwait(ct, flags, domaininfo);
    if (qe && (flags & QE_MATCH_LOCKED) && g_terminate_on_take.exchange(false))
        ct->cc->csm->flags |= CSM_FLAG_TERMINATE;
    if (qe && (flags & QE_MATCH_LOCKED) && g_unbind_on_take.exchange(false))
        ct->cc->csm->flags |= CSM_FLAG_UNBIND;
    return qe;
}

} // extern "C"

namespace {

std::map<std::string, std::vector<int>> ends()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ends;
}

csm_state_t machine_state(connectorchild_t *cc)
{
    zorvcond_lock(cc->cond);
    csm_state_t s = cc->csm->state;
    zorvcond_unlock(cc->cond);
    return s;
}

int current(connector_t *c)
{
    mutex_lock(c->childlock);
    int n = c->current_instances;
    mutex_unlock(c->childlock);
    return n;
}

int count_verb(const std::vector<TestOp> &ops, Verb v)
{
    int n = 0;
    for (const TestOp &op : ops)
        n += op.verb == v ? 1 : 0;
    return n;
}

// A client of an INCOMING connector speaking the test protocol.
class Client : public zorvtest::TestClient {
public:
    using TestClient::TestClient;
    using TestClient::send;
    bool send(int trn, Verb v, const std::string &a = "", const std::string &b = "")
    {
        TestOp op;
        op.trn = trn;
        op.verb = v;
        if (v == Verb::LOGIN) {
            op.user = a;
            op.password = b;
        } else if (v == Verb::SUBMIT) {
            op.dest = a;
            op.source = "4711";
            op.text = b;
        }
        return send(op);
    }
    // the next operation, waiting up to 20 s; false when the connection
    // closed (closed_ set) or nothing came
    bool next(TestOp *op)
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (pending_.empty()) {
            if (closed_ || std::chrono::steady_clock::now() > end)
                return false;
            if (!read_some(&pending_, 100))
                closed_ = true;
        }
        *op = pending_.front();
        pending_.erase(pending_.begin());
        return true;
    }
    // true once the peer closed the connection (within 20 s)
    bool closed_by_peer()
    {
        TestOp op;
        while (!closed_ && next(&op)) {
        }
        return closed_;
    }

private:
    bool closed_ = false;
    std::vector<TestOp> pending_;
};

// takes every entry queued to the connector and counts those with the id
int queued_copies(connector_t *c, const char *id)
{
    int copies = 0;
    for (QE *qe : zorvtest::take_queued(c)) {
        copies += std::string(qe_id_s(qe)) == id ? 1 : 0;
        qe_free(qe);
    }
    return copies;
}

class CsmStepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        zorvthread_init();
    }
    static void TearDownTestSuite() { zorvthread_shutdown(); }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_ends.clear();
        }
        g_terminate_on_take = false;
        g_unbind_on_take = false;
        g_delivery_on_submit = 0;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorthread_set_hooks(nullptr);
        connectorout_install_hooks();
        connectorretry_install_hooks(nullptr);
        connectorqueue_set_persistfiles(0);
        connectorserve_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
        connectorthread_hooks_t h;
        connectorthread_get_hooks(&h);
        EXPECT_EQ(h.csm_run, &csm_run);
        h.csm_run = counting_run;
        connectorthread_set_hooks(&h);
    }

    void TearDown() override
    {
        stop_all();
        if (HasFailure())
            for (const auto &l : lines("debug"))
                if (l.find("(") != std::string::npos)
                    printf("%s\n", l.c_str());
        connectorthread_set_hooks(nullptr);
        connectorqueue_set_hooks(nullptr);
        qe_set_hooks(nullptr);
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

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
            EXPECT_TRUE(eventually([&] { return !c->childlock || current(c) == 0; }, 60000ms));
        }
        pbuf_free(all);
        EXPECT_TRUE(eventually([] { return connector_threads_running() == 0; }, 60000ms));
    }

    std::vector<std::string> lines(const std::string &file) const
    {
        logserver_flush();
        return log_->lines(file);
    }

    bool in_file(const std::string &file, const std::string &text) const
    {
        for (const auto &l : lines(file))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // the states the instance's steps began in, in order, repeats folded
    std::vector<int> step_states(const std::string &name) const
    {
        std::vector<int> out;
        const std::string mark = "csm_run: (" + name + ",0) enter with csm at ";
        for (const auto &l : lines("debug")) {
            size_t at = l.find(mark);
            if (at == std::string::npos)
                continue;
            size_t s = l.find(" in state ", at);
            if (s == std::string::npos)
                continue;
            int state = atoi(l.c_str() + s + 10);
            if (out.empty() || out.back() != state)
                out.push_back(state);
        }
        return out;
    }

    // an event line of the instance's machine: got event ev while in state st
    bool event_in_state(connectorchild_t *cc, int st, int ev) const
    {
        char at[64];
        snprintf(at, sizeof at, "csm at %p in state %d (", (void *)cc->csm, st);
        const std::string a = at;
        const std::string b = " got event " + std::to_string(ev) + " (";
        for (const auto &l : lines("debug"))
            if (l.find("csm_handle_event") != std::string::npos &&
                l.find(a) != std::string::npos && l.find(b) != std::string::npos)
                return true;
        return false;
    }

    // An OUTGOING state-machine connector of the test protocol with one
    // instance; its thread starts with start().
    connector_t *outgoing(const std::string &name, const std::string &address,
                          const std::function<void(connconf_t *)> &more = {})
    {
        connector_t *c = zorvtest::testproto_connector(name.c_str(), CONNECTOR_TYPE_OUTGOING);
        connconf_t *d = connector_conf_begin(c);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->opsmaxexpired = 0;
        d->messagelength = 160;
        d->longmessage = 4;
        d->retrytime = 1;
        d->qemaxtries = 3;
        d->maxfailedconnects = 1000;
        d->maxfailedsleep = 1;
        d->first_trn = 1;
        d->mode = 3;
        d->idletimeout = 0;
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        if (more)
            more(d);
        connector_conf_publish(c);
        connector_setflags(c, 2, CONN_F3_CSM);
        connector_setflags(c, 0, CONN_F_PDULOG);
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        connector_pins_drop();
        return c;
    }

    connector_t *incoming(const std::string &name, int port)
    {
        connector_t *c = zorvtest::testproto_connector(name.c_str(), CONNECTOR_TYPE_INCOMING);
        connconf_t *d = connector_conf_begin(c);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->idletimeout = 0;
        std::string address = "127.0.0.1:" + std::to_string(port);
        d->address = xstrdup(address.c_str());
        d->full_url = url_create(address.c_str());
        connector_conf_publish(c);
        connector_setflags(c, 2, CONN_F3_CSM);
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        connector_pins_drop();
        return c;
    }

    connectorchild_t *start(connector_t *c)
    {
        // this connector's instance only: those of earlier cases stay ended
        EXPECT_EQ(c->type == CONNECTOR_TYPE_INCOMING ? connector_register_incoming(c)
                                                     : connector_register_outgoing(c),
                  0);
        connectorchild_t *cc = connector_getchild(c, 0);
        EXPECT_NE(cc, nullptr);
        if (cc) {
            EXPECT_NE(cc->csm, nullptr);
        }
        return cc;
    }

    QE *entry(int id, const std::string &text = "hello")
    {
        return message(id, "4711", "4799", text);
    }

    static std::string address_of(const ScriptPeer &p)
    {
        return "127.0.0.1:" + std::to_string(p.port());
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// ---- outgoing sessions ---------------------------------------------------------------------

// Entries queued before the instance runs: it connects, logs in first and
// sends them all, never more unanswered than the window; with the window
// full it waits in WINDOW_FULL until a response takes it back to
// SEND_PDUS.
TEST_F(CsmStepTest, SendsWithinTheWindowAndResumesOnAResponse)
{
    ScriptPeer centre;
    centre.set_default(Verb::SUBMIT, ScriptPeer::delay(150));
    const int window = 2, n = 6;
    connector_t *c = outgoing("OUT", address_of(centre), [&](connconf_t *d) {
        d->opsmaxoutstanding = d->opsmaxpending = window;
    });
    for (int i = 0; i < n; i++)
        ASSERT_EQ(connector_addqe(c, entry(100 + i)), 0);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    // the unanswered operations, sampled while the entries go out
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (!done.load()) {
            mutex_lock(cc->opssent_lock);
            int k = opsent_table_size(cc->opssent);
            mutex_unlock(cc->opssent_lock);
            if (k > most.load())
                most.store(k);
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(eventually([&] { return ends().size() == (size_t)n; }));
    done = true;
    sampler.join();
    for (const auto &e : ends())
        EXPECT_EQ(e.second, std::vector<int>{QAP_STATUS_DELIVERED}) << e.first;
    EXPECT_LE(most.load(), window);
    std::vector<TestOp> got = centre.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].verb, Verb::LOGIN);
    EXPECT_EQ(count_verb(got, Verb::SUBMIT), n);
    EXPECT_EQ(centre.connections(), 1);
    EXPECT_TRUE(event_in_state(cc, CSM_STATE_WINDOW_FULL, CSM_EVENT_GOT_MSG_RESPONSE));
    bool resumed = false;
    std::vector<int> states = step_states("OUT");
    for (size_t i = 1; i < states.size(); i++)
        resumed |= states[i - 1] == CSM_STATE_WINDOW_FULL && states[i] == CSM_STATE_SEND_PDUS;
    EXPECT_TRUE(resumed);
}

// An operation the centre never answers expires: the session is closed
// (READ_FATAL, DISCONNECTED), the general log says why, and the entry goes
// out again on a new one.
TEST_F(CsmStepTest, AnExpiredResponseClosesTheSession)
{
    ScriptPeer centre;
    centre.script(Verb::SUBMIT, {ScriptPeer::silent()});
    connector_t *c = outgoing("OUT", address_of(centre), [](connconf_t *d) {
        d->opsentexpires = 1;
    });
    ASSERT_EQ(connector_addqe(c, entry(7)), 0);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return ends().size() == 1; }, 30000ms));
    EXPECT_EQ(ends()["7"], std::vector<int>{QAP_STATUS_DELIVERED});
    EXPECT_GE(centre.connections(), 2);
    EXPECT_EQ(count_verb(centre.received(), Verb::SUBMIT), 2);
    bool closed = false;
    for (int s : {CSM_STATE_ACTIVE, CSM_STATE_SEND_PDUS, CSM_STATE_WINDOW_FULL})
        closed |= event_in_state(cc, s, CSM_EVENT_READ_FATAL);
    EXPECT_TRUE(closed);
    std::vector<int> states = step_states("OUT");
    EXPECT_NE(std::find(states.begin(), states.end(), (int)CSM_STATE_DISCONNECTED), states.end());
    int said = 0;
    for (const std::string &l : lines("general"))
        said += l.find("INFO     connector_handle_expired: (OUT,0) closing the session: no "
                       "response to ") != std::string::npos &&
                l.find(") within 1 s (OPSENTEXPIRES)") != std::string::npos;
    EXPECT_EQ(said, 1);
}

// Termination of a bound session: the logout goes out first and its answer
// closes the session; a logout never answered is cut after 5 s; a
// protocol without logout closes from CLOSING_OUT in one step.
TEST_F(CsmStepTest, TerminateInActiveLogsOutFirst)
{
    struct Case {
        const char *name;
        bool answer_logout;
        bool has_logout;
        std::vector<int> closing; // the states of the steps from CLOSING_OUT on (the
                                  // step in IDLE ends the machine)
    };
    const Case cases[] = {
        {"answered", true, true,
         {CSM_STATE_CLOSING_OUT, CSM_STATE_UNBIND_SENT, CSM_STATE_DISCONNECTED, CSM_STATE_IDLE}},
        {"never answered", false, true,
         {CSM_STATE_CLOSING_OUT, CSM_STATE_UNBIND_SENT, CSM_STATE_DISCONNECTED, CSM_STATE_IDLE}},
        {"no logout", true, false,
         {CSM_STATE_CLOSING_OUT, CSM_STATE_DISCONNECTED, CSM_STATE_IDLE}},
    };
    int k = 0;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        ScriptPeer centre;
        if (!t.answer_logout)
            centre.set_default(Verb::LOGOUT, ScriptPeer::silent());
        std::string name = "T" + std::to_string(k++);
        connector_t *c = outgoing(name, address_of(centre), [](connconf_t *d) {
            d->persistent_instances = 1;
        });
        // a static persistent instance connects without an entry
        connector_setflags(c, 0, CONN_F_STATIC);
        if (!t.has_logout)
            c->func_logout = nullptr;
        connectorchild_t *cc = start(c);
        ASSERT_NE(cc, nullptr);
        ASSERT_TRUE(eventually([&] { return machine_state(cc) == CSM_STATE_ACTIVE; }));
        EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_BOUND);
        cc_signalone(cc, nullptr);
        ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
        std::vector<TestOp> got = centre.received();
        EXPECT_EQ(count_verb(got, Verb::LOGOUT), t.has_logout ? 1 : 0);
        if (t.has_logout) {
            EXPECT_EQ(got.back().verb, Verb::LOGOUT);
        }
        std::vector<int> states = step_states(name);
        auto from = std::find(states.begin(), states.end(), (int)CSM_STATE_CLOSING_OUT);
        ASSERT_NE(from, states.end());
        EXPECT_EQ(std::vector<int>(from, states.end()), t.closing);
        // the answer, when it came, closed the session; else the 5 s cap
        EXPECT_EQ(event_in_state(cc, CSM_STATE_UNBIND_SENT, CSM_EVENT_GOT_UNBIND_RESPONSE),
                  t.has_logout && t.answer_logout);
        EXPECT_EQ(event_in_state(cc, CSM_STATE_CLOSING_OUT, CSM_EVENT_GOT_UNBIND_RESPONSE),
                  !t.has_logout);
    }
}

// Hold, block and a failure pause keep the instance IDLE with its entry
// queued, pass after pass; once lifted, the entry goes out.
TEST_F(CsmStepTest, HoldAndBlockKeepTheInstanceIdle)
{
    struct Case {
        const char *name;
        std::function<void(connector_t *)> set, lift;
    };
    auto holduntil = [](connector_t *c, time_t at) {
        mutex_lock(c->reroutelock);
        c->holduntil = {at, 0};
        mutex_unlock(c->reroutelock);
    };
    const Case cases[] = {
        {"hold", [](connector_t *c) { connector_hold(nullptr, c, 1); },
         [](connector_t *c) { connector_hold(nullptr, c, 0); }},
        {"blocked", [](connector_t *c) { connector_setflags(c, 1, CONN_F2_BLOCKED); },
         [](connector_t *c) {
             connector_clearflags(c, 1, CONN_F2_BLOCKED);
             connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
         }},
        {"paused", [&](connector_t *c) { holduntil(c, time(nullptr) + 3600); },
         [&](connector_t *c) {
             holduntil(c, 0);
             connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
         }},
    };
    int k = 0;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        ScriptPeer centre;
        std::string name = "H" + std::to_string(k);
        connector_t *c = outgoing(name, address_of(centre));
        t.set(c);
        ASSERT_EQ(connector_addqe(c, entry(200 + k)), 0);
        g_passes = 0;
        connectorchild_t *cc = start(c);
        ASSERT_NE(cc, nullptr);
        ASSERT_TRUE(eventually([] { return g_passes.load() >= 4; }));
        EXPECT_EQ(machine_state(cc), CSM_STATE_IDLE);
        EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_IDLE);
        EXPECT_EQ(centre.connections(), 0);
        EXPECT_EQ(ends().count(std::to_string(200 + k)), 0u);
        t.lift(c);
        EXPECT_TRUE(eventually([&] { return ends().count(std::to_string(200 + k)) == 1; }));
        EXPECT_EQ(count_verb(centre.received(), Verb::SUBMIT), 1);
        cc_signalone(cc, nullptr);
        ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
        k++;
    }
}

// A centre whose certificate the instance cannot trust: the connect fails
// with status 13 in the PDU log, no LOGIN ever reaches the server, and the
// entry that caused the connect is back in its queue once.
TEST_F(CsmStepTest, UntrustedCertificateEndsTheConnect)
{
    int status = -1;
    zorvtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-keyout " + dir_.file("k.pem") + " -out " + dir_.file("c.pem") + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0);
    int port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                              dir_.file("c.pem"), "-key", dir_.file("k.pem"), "-quiet"},
                             dir_.file("s_server.out")));
    ASSERT_TRUE(eventually([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
        close(fd);
        return ok;
    }));
    sslinfo_t *client_tls = ssl_init(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(client_tls, nullptr);
    connector_t *c = outgoing("tls", "localhost:" + std::to_string(port), [&](connconf_t *d) {
        d->sslinfo = client_tls;
        d->retrytime = 3600; // one attempt: the failure pauses the instance
    });
    ASSERT_EQ(connector_addqe(c, entry(300)), 0);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return in_file("pdu.tls", "failed with QAP error 13"); }));
    cc_signalone(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
    std::vector<QE *> queued = zorvtest::take_queued(c);
    int copies = 0;
    for (QE *qe : queued) {
        copies += std::string(qe_id_s(qe)) == "300" ? 1 : 0;
        qe_free(qe);
    }
    EXPECT_EQ(copies, 1);
    EXPECT_TRUE(ends().empty());
    EXPECT_EQ(server.output().find("LOGIN"), std::string::npos) << server.output();
    // the machine never came near a login
    std::vector<int> states = step_states("tls");
    EXPECT_NE(std::find(states.begin(), states.end(), (int)CSM_STATE_FAILED), states.end());
    for (int s : {CSM_STATE_CONNECTED_OUT, CSM_STATE_BIND_OUT, CSM_STATE_BIND_SENT})
        EXPECT_EQ(std::find(states.begin(), states.end(), s), states.end()) << s;
}

// A connect the centre refuses: the entry goes back to its queue once, and
// the instance waits out the pause IDLE.
TEST_F(CsmStepTest, ARefusedConnectHandsTheEntryBackOnce)
{
    int port = zorvtest::free_tcp_port(); // nobody listens there
    connector_t *c = outgoing("refused", "127.0.0.1:" + std::to_string(port),
                              [](connconf_t *d) { d->retrytime = 3600; });
    ASSERT_EQ(connector_addqe(c, entry(400)), 0);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::vector<int> states = step_states("refused");
        return std::find(states.begin(), states.end(), (int)CSM_STATE_FAILED) != states.end() &&
               states.back() == CSM_STATE_IDLE;
    }));
    cc_signalone(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
    EXPECT_EQ(queued_copies(c, "400"), 1);
    EXPECT_TRUE(ends().empty());
}

// Termination that finds an entry taken for a connect not yet made: the
// entry goes back to its queue once instead of leaving with the instance.
TEST_F(CsmStepTest, TerminateBeforeTheConnectGivesTheEntryBack)
{
    ScriptPeer centre;
    connector_t *c = outgoing("early", address_of(centre), [](connconf_t *d) {
        d->retrytime = 3600;
    });
    ASSERT_EQ(connector_addqe(c, entry(500)), 0);
    g_terminate_on_take = true;
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
    EXPECT_FALSE(g_terminate_on_take.load());
    std::vector<int> states = step_states("early");
    EXPECT_EQ(states, (std::vector<int>{CSM_STATE_IDLE, CSM_STATE_CONNECTING}));
    EXPECT_EQ(queued_copies(c, "500"), 1);
    EXPECT_TRUE(ends().empty());
    EXPECT_EQ(centre.connections(), 0);
}

// A close asked for when the entry for a connect has been taken, the
// connect not yet made: there is nothing to log out of, so the attempt
// ends without a connection and without a logout, and the entry goes back
// to its queue once.
TEST_F(CsmStepTest, ACloseBeforeTheConnectEndsTheAttemptWithoutALogout)
{
    ScriptPeer centre;
    connector_t *c = outgoing("unbound", address_of(centre), [](connconf_t *d) {
        d->retrytime = 3600;
    });
    ASSERT_EQ(connector_addqe(c, entry(600)), 0);
    g_unbind_on_take = true;
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::vector<int> states = step_states("unbound");
        return states.size() >= 4;
    }));
    EXPECT_FALSE(g_unbind_on_take.load());
    std::vector<int> states = step_states("unbound");
    states.resize(4);
    EXPECT_EQ(states, (std::vector<int>{CSM_STATE_IDLE, CSM_STATE_CONNECTING,
                                        CSM_STATE_DISCONNECTED, CSM_STATE_IDLE}));
    cc_signalone(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
    EXPECT_EQ(queued_copies(c, "600"), 1);
    EXPECT_TRUE(ends().empty());
    EXPECT_EQ(centre.connections(), 0);
    EXPECT_EQ(count_verb(centre.received(), Verb::LOGOUT), 0);
}

// ---- incoming sessions ---------------------------------------------------------------------

// Logs the client in (answered 0, transaction 1) and waits for the
// instance's machine to be ACTIVE.
void log_in(Client &client, connectorchild_t *cc)
{
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(1, Verb::LOGIN, "client", "pw"));
    TestOp a;
    ASSERT_TRUE(client.next(&a));
    EXPECT_EQ(a.trn, 1);
    ASSERT_EQ(a.code, 0);
    ASSERT_TRUE(eventually([&] { return machine_state(cc) == CSM_STATE_ACTIVE; }));
}

// A client connects, logs in (answered, the session bound), submits
// (answered with reception's code) and logs out: the instance closes the
// connection and listens again.
TEST_F(CsmStepTest, IncomingClientLogsInSubmitsAndLogsOut)
{
    int port = zorvtest::free_tcp_port();
    connector_t *c = incoming("IN", port);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    Client client(port);
    ASSERT_NO_FATAL_FAILURE(log_in(client, cc));
    EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_BOUND);
    ASSERT_TRUE(client.send(2, Verb::SUBMIT, "4799", "hi"));
    TestOp a;
    ASSERT_TRUE(client.next(&a));
    EXPECT_EQ(a.trn, 2);
    EXPECT_EQ(a.verb, Verb::RESP);
    ASSERT_TRUE(client.send(3, Verb::LOGOUT));
    ASSERT_TRUE(client.next(&a));
    EXPECT_EQ(a.trn, 3);
    EXPECT_EQ(a.code, 0);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return machine_state(cc) == CSM_STATE_LISTENING; }));
    EXPECT_TRUE(event_in_state(cc, CSM_STATE_ACTIVE, CSM_EVENT_GOT_UNBIND_REQUEST));
    std::vector<int> states = step_states("IN");
    const std::vector<int> way = {CSM_STATE_IDLE,    CSM_STATE_LISTENING, CSM_STATE_CONNECTED_IN,
                                  CSM_STATE_BOUND,   CSM_STATE_SET_BOUND, CSM_STATE_ACTIVE,
                                  CSM_STATE_DISCONNECTED};
    ASSERT_GE(states.size(), way.size());
    EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + (long)way.size()), way);
}

// An instance that listens with the abort of its last session still set
// (a session ended by its reader) polls its listener: it takes the next
// client, and meanwhile makes a pass a second, not a busy loop.
TEST_F(CsmStepTest, ListeningWithAnAbortLeftOverTakesTheNextClient)
{
    int port = zorvtest::free_tcp_port();
    connector_t *c = incoming("IN", port);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(eventually([&] { return machine_state(cc) == CSM_STATE_LISTENING; }));
    cc_setflags(cc, CC_F_ABORT);
    g_passes = 0;
    std::this_thread::sleep_for(2s);
    long passes = g_passes.load();
    EXPECT_LE(passes, 12) << passes;
    Client client(port);
    ASSERT_NO_FATAL_FAILURE(log_in(client, cc));
}

// A client writes its window of messages in one write, and each message
// the session takes has an entry queued for the client (as its report
// would be) while its reception takes 20 ms (as at a throttle): the
// session writes that entry right behind the message's answer, before it
// reads the next message, and what the client wrote
// and the session has not read yet waits in the connection's buffer, for
// which the socket polls readable no more: the next loop reads it without
// the client writing again. Every entry written ends once, on the client's
// answer. (A session that read on while input had come wrote the entries
// only after the last answer; one that left the rest in the buffer to the
// socket's polling answered the first message only.)
TEST_F(CsmStepTest, AnEntryQueuedDuringAReadIsWrittenBeforeTheNextMessageIsRead)
{
    constexpr int kWindow = 8, kFirst = 500;
    int port = zorvtest::free_tcp_port();
    connector_t *c = incoming("IN", port);
    connectorchild_t *cc = start(c);
    ASSERT_NE(cc, nullptr);
    Client client(port);
    ASSERT_NO_FATAL_FAILURE(log_in(client, cc));
    g_delivery_on_submit = kFirst;
    std::vector<TestOp> window;
    for (int i = 0; i < kWindow; i++) {
        TestOp op;
        op.trn = 10 + i;
        op.verb = Verb::SUBMIT;
        op.dest = "4799";
        op.source = "4711";
        op.text = "m" + std::to_string(i);
        window.push_back(op);
    }
    ASSERT_TRUE(client.send(window));
    // what the session wrote, in order, until every message is answered;
    // the client writes nothing meanwhile
    std::vector<TestOp> got;
    int answers = 0;
    TestOp a;
    while (answers < kWindow && client.next(&a)) {
        got.push_back(a);
        answers += a.verb == Verb::RESP ? 1 : 0;
    }
    g_delivery_on_submit = 0;
    ASSERT_EQ(answers, kWindow) << "the messages after the first waited unread in the buffer";
    int second_answer = -1, first_entry = -1;
    for (int i = 0, seen = 0; i < (int)got.size(); i++) {
        if (got[i].verb == Verb::RESP && ++seen == 2)
            second_answer = i;
        if (got[i].verb == Verb::SUBMIT && first_entry < 0)
            first_entry = i;
    }
    EXPECT_GE(first_entry, 0);
    EXPECT_LT(first_entry, second_answer)
        << "the first message's entry was written after the next message was read";
    // the entries the session wrote, and those still to come, answered
    std::set<int> answered;
    auto answer = [&](const TestOp &op) {
        if (op.verb != Verb::SUBMIT)
            return;
        TestOp r;
        r.trn = op.trn;
        r.verb = Verb::RESP;
        EXPECT_TRUE(client.send(r));
        answered.insert(op.trn);
    };
    for (const TestOp &op : got)
        answer(op);
    while (answered.size() < (size_t)kWindow && client.next(&a))
        answer(a);
    EXPECT_EQ(answered.size(), (size_t)kWindow);
    EXPECT_TRUE(eventually([&] { return ends().size() == (size_t)kWindow; }));
    for (const auto &e : ends())
        EXPECT_EQ(e.second, std::vector<int>{QAP_STATUS_DELIVERED}) << e.first;
}

// ---- a bind that never completes -----------------------------------------------------------

// A server-side login whose answer is written without telling the
// machine: the machine stays BOUND, as it would while a protocol module
// has not written the answer yet.
int read_without_bind_answer_event(connectorthread_t *ct, const deadline_t *deadline)
{
    static thread_local zorvtest::TestReader reader;
    TestOp op;
    int rc = zorvtest::testproto_read(ct->cc->FD, &reader, &op, deadline);
    if (rc != 0)
        return rc;
    if (op.verb == Verb::LOGIN) {
        cc_setstate(ct->cc, ZORVTHREADSTATE_BOUND);
        csm_handle_event(ct->cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    }
    TestOp resp;
    resp.trn = op.trn;
    resp.verb = Verb::RESP;
    zorvtest::testproto_write(ct->cc->FD, resp);
    return 0;
}

// An OUTGOING instance whose login the centre never answers waits in
// BIND_SENT, and an INCOMING one whose login answer is never reported
// waits in BOUND: either way the worker makes a handful of passes over
// two seconds (each waits up to a second), never a busy loop.
TEST_F(CsmStepTest, ABindThatNeverCompletesDoesNotSpin)
{
    struct Case {
        const char *name;
        bool outgoing;
        csm_state_t waits_in;
    };
    const Case cases[] = {{"centre never answers", true, CSM_STATE_BIND_SENT},
                          {"answer never reported", false, CSM_STATE_BOUND}};
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        ScriptPeer centre;
        centre.set_default(Verb::LOGIN, ScriptPeer::silent());
        int port = zorvtest::free_tcp_port();
        connector_t *c;
        if (t.outgoing) {
            c = outgoing("B1", address_of(centre), [](connconf_t *d) {
                d->persistent_instances = 1;
            });
            connector_setflags(c, 0, CONN_F_STATIC);
        } else {
            c = incoming("B2", port);
            c->func_readoperation = read_without_bind_answer_event;
        }
        connectorchild_t *cc = start(c);
        ASSERT_NE(cc, nullptr);
        std::unique_ptr<Client> client;
        if (!t.outgoing) {
            client = std::make_unique<Client>(port);
            ASSERT_TRUE(client->ok());
            ASSERT_TRUE(client->send(1, Verb::LOGIN, "client", "pw"));
        }
        ASSERT_TRUE(eventually([&] { return machine_state(cc) == t.waits_in; }));
        g_passes = 0;
        std::this_thread::sleep_for(2s);
        long passes = g_passes.load();
        EXPECT_EQ(machine_state(cc), t.waits_in);
        // a second per pass at most; a spinning worker makes thousands
        EXPECT_LE(passes, 12) << passes;
        cc_signalone(cc, nullptr);
        ASSERT_TRUE(eventually([&] { return current(c) == 0; }, 30000ms));
    }
}

} // namespace
