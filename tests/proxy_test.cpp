// Session proxying: the PROXY value, the choice of the partner instance
// (first resolvable target, LB, MULTI, none free), the relayed login and
// its answer (once per client, a fatal answer marking the master), the
// relayed logout, the end of either side, the choice of the partner a
// message goes to (round robin, MMS, CMR, message-id prefixes) and the
// state and flag accessors. Queueing to partners is observed at its door.
// zorv-wrap: connector_addqe_and_log
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cond.h"
#include "connector.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "csm.h"
#include "deadline.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "testutil.h"
#include "util.h"

using zorvtest::neighbours;

namespace {

// what was queued to a partner
struct Queued {
    connectorchild_t *sender;
    std::string target;
    int instance;
    std::string text;
};
std::mutex g_lock;
std::vector<Queued> g_queued;

// what a protocol's answer callback got
struct Answer {
    connectorchild_t *master;
    bool has_entry;
    int instance;
    std::string text;
    int trn;
    unsigned long long session_no;
};
std::vector<Answer> g_answers;

void answer_cb(connectorchild_t *cc, QE *qe, int trn, unsigned long long session_no)
{
    int len = 0;
    const char *text = qe ? qe_option_get2(qe, QAP_OPTION_MESSAGE, &len) : nullptr;
    g_answers.push_back({cc, qe != nullptr, qe ? qe->instance : -2,
                         text ? std::string(text, (size_t)len) : "", trn, session_no});
    qe_free(qe);
}

// the client instance's next session begins, as cc_new_connection counts it
void next_session(connectorchild_t *cc)
{
    mutex_lock(cc->pending_replies_lock);
    __atomic_store_n(&cc->session_no, cc->session_no + 1, __ATOMIC_RELEASE);
    mutex_unlock(cc->pending_replies_lock);
}

} // namespace

extern "C" int __wrap_connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe,
                                              int, qeid_t *)
{
    int len = 0;
    const char *text = qe_option_get2(qe, QAP_OPTION_MESSAGE, &len);
    std::lock_guard<std::mutex> g(g_lock);
    g_queued.push_back({cc, target && target->name ? target->name : "", qe->instance,
                        text ? std::string(text, (size_t)len) : ""});
    qe_free(qe);
    return 0;
}

namespace {

QE *text_entry(const std::string &text)
{
    QE *qe = qe_create();
    qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    return qe;
}

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        neighbours().reset();
        connector_init();
        g_queued.clear();
        g_answers.clear();
    }
    void TearDown() override { zorvtest::release_connectors(); }

    // an OUTGOING target with idle instances
    connector_t *target(const char *name, int instances, const char *prefix = nullptr)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_SMPP;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        if (prefix)
            d->messageid_prefix = xstrdup(prefix);
        connector_conf_publish(c);
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        for (int i = 0; i < instances; i++)
            connector_createchild(c);
        connector_pins_drop();
        return c;
    }
    // an INCOMING connector with the PROXY value and one client session
    connectorchild_t *master(const char *proxy, const char *name = "IN")
    {
        connector_t *c = connector_getbyname(name);
        if (!c) {
            c = connector_create(name);
            c->type = CONNECTOR_TYPE_INCOMING;
            c->protocol = PROTOCOL_SMPP;
            connector_add(c);
            connconf_t *d = connector_conf_begin(c);
            d->proxies = proxy_parse(proxy);
            connector_conf_publish(c);
            connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
            connector_pins_drop();
        }
        return connector_createchild(c);
    }
    static std::vector<std::string> partners(connectorchild_t *cc)
    {
        std::vector<std::string> out;
        mutex_lock(cc->proxyinfo->lock);
        for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
            proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(cc->proxyinfo->entries, i);
            out.push_back(std::string(e->connector->name) + "," + std::to_string(e->instance));
        }
        mutex_unlock(cc->proxyinfo->lock);
        return out;
    }
    static connectorchild_t *child(const char *name, int no)
    {
        return connector_getchild(connector_getbyname(name), no);
    }
    // gives the instance a state machine in the given state
    static csm_t *machine(connectorchild_t *cc, csm_state_t state)
    {
        csm_free(cc->csm);
        cc->csm = csm_create(cc->cond);
        cc->csm->state = state;
        return cc->csm;
    }
    static int csm_flags(connectorchild_t *cc)
    {
        zorvcond_lock(cc->cond);
        int f = cc->csm->flags;
        zorvcond_unlock(cc->cond);
        return f;
    }
    // pairs a new session of IN (MULTI) with one instance of each target
    // and has every slave's login answered
    connectorchild_t *bound_multi(std::vector<connectorchild_t *> *slaves)
    {
        connectorchild_t *m = master("A,B/MULTI");
        EXPECT_EQ(connector_getproxyinstance(m), 1);
        for (const char *name : {"A", "B"}) {
            connectorchild_t *s = child(name, 0);
            proxy_login_reply(s, text_entry("ok"), 0);
            slaves->push_back(s);
        }
        return m;
    }
};

// ---- PROXY values ------------------------------------------------------------------------

TEST_F(ProxyTest, ProxyValues)
{
    struct Case {
        const char *text;
        std::vector<std::string> names;
        int flags;
    } cases[] = {
        {"A", {"A"}, 0},
        {"A,B", {"A", "B"}, PROXYCONFIG_ROUNDROBIN},
        {"A B, C", {"A", "B", "C"}, PROXYCONFIG_ROUNDROBIN},
        {"A,B/LB", {"A", "B"}, PROXYCONFIG_LB},
        {"A,B/MULTI", {"A", "B"}, PROXYCONFIG_MULTI | PROXYCONFIG_ROUNDROBIN},
        {"A/lb", {"A"}, 0},
        {"A,B/LB ", {"A", "B"}, PROXYCONFIG_ROUNDROBIN},
        {",,A,,", {"A"}, 0},
    };
    for (const Case &k : cases) {
        proxyconfig_t *p = proxy_parse(k.text);
        ASSERT_NE(p, nullptr) << k.text;
        std::vector<std::string> names;
        for (int i = 0; i < pbuf_size(p->entries); i++) {
            proxyentry_t *e = (proxyentry_t *)pbuf_getat(p->entries, i);
            names.push_back(e->name);
            EXPECT_EQ(e->connector, nullptr);
        }
        EXPECT_EQ(names, k.names) << k.text;
        EXPECT_EQ(p->flags, k.flags) << k.text;
        EXPECT_EQ(p->next, 0);
        proxyconfig_free(p);
    }
    EXPECT_EQ(proxy_parse(""), nullptr);
    EXPECT_EQ(proxy_parse(nullptr), nullptr);
}

// ---- pairing -----------------------------------------------------------------------------

// PROXY "A,B": every session pairs with a free instance of A; B only while
// A cannot be resolved, and A again as soon as it can. With LB sessions
// alternate.
TEST_F(ProxyTest, SessionsPairWithTheFirstResolvableTargetOrAlternateWithLB)
{
    struct Case {
        const char *in, *proxy;
        std::vector<const char *> make_before; // targets made before session i
        std::vector<std::string> partners;     // of each session
    } cases[] = {
        {"IN1", "A1,B1", {"A1", "B1", "", ""}, {"A1,0", "A1,1", "A1,2", "A1,3"}},
        {"IN2", "A2,B2", {"B2", "", "A2", ""}, {"B2,0", "B2,1", "A2,0", "A2,1"}},
        {"IN3", "A3,B3/LB", {"A3", "B3", "", ""}, {"A3,0", "B3,0", "A3,1", "B3,1"}},
        {"IN4", "X4,A4,B4/LB", {"A4", "B4", "", ""}, {"A4,0", "B4,0", "A4,1", "B4,1"}},
    };
    for (const Case &k : cases) {
        zorvtest::LogCapture log(XLOG_DEBUG2);
        log.begin();
        for (size_t i = 0; i < k.partners.size(); i++) {
            if (*k.make_before[i])
                target(k.make_before[i], 4);
            connectorchild_t *m = master(k.proxy, k.in);
            ASSERT_EQ(connector_getproxyinstance(m), 1) << k.in << " session " << i;
            EXPECT_EQ(partners(m), std::vector<std::string>{k.partners[i]}) << k.in << " " << i;
            EXPECT_EQ(cc_getproxystate(m), PROXY_CONNECTED);
            connectorchild_t *s =
                child(k.partners[i].substr(0, 2).c_str(), k.partners[i].back() - '0');
            EXPECT_EQ(cc_getproxystate(s), PROXY_CONNECTING) << "claimed, to connect";
            EXPECT_EQ(partners(s), std::vector<std::string>{std::string(k.in) + "," +
                                                            std::to_string(m->instance)});
        }
        std::string lines = log.end();
        if (std::string(k.in) == "IN2") {
            EXPECT_NE(lines.find("proxy_get_connector: (IN2,0) can't find proxy connector `A2'"),
                      std::string::npos)
                << lines;
        }
    }
}

// A claimed, busy or aborting instance is not free; with none free the
// client's session cannot be paired, and a raw relay is passed on.
TEST_F(ProxyTest, OnlyIdleFreeInstancesArePaired)
{
    target("A", 3);
    connectorchild_t *busy = child("A", 0), *aborting = child("A", 1), *idle = child("A", 2);
    cc_setstate(busy, ZORVTHREADSTATE_BOUND);
    cc_setflags(aborting, CC_F_ABORT);
    connectorchild_t *m = master("A");
    cc_setproxyflag(m, PROXYINFO_RAW);
    cc_setproxyflag(idle, PROXYINFO_LOGGED_OUT | PROXYINFO_IDLE_AFTER_LOGOUT);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    EXPECT_EQ(partners(m), std::vector<std::string>{"A,2"});
    EXPECT_EQ(cc_getproxyflags(idle), PROXYINFO_RAW)
        << "the claim clears the old flags; the master's raw relay is copied";

    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    connectorchild_t *second = master("A");
    EXPECT_EQ(connector_getproxyinstance(second), 0);
    std::string lines = log.end();
    EXPECT_NE(lines.find("connector_getnextproxyinstance: (IN,1) can't find free proxy instance on "
                         "connector A"),
              std::string::npos)
        << lines;
    EXPECT_TRUE(partners(second).empty());
    EXPECT_EQ(cc_getproxystate(second), PROXY_FREE);
    EXPECT_EQ(cc_getproxystate(busy), PROXY_FREE);
    EXPECT_EQ(cc_getproxystate(aborting), PROXY_FREE);
    EXPECT_EQ(proxy_cc_is_free(idle), 0) << "already claimed";
}

// A partner still ending its instance's last pairing holds it for up to a
// second: a client session that comes meanwhile waits for it and is paired
// once it is free. One that finds none free within the wait is refused,
// and the sessions refused together cost one WARNING a second, which
// counts the lines it stands for.
TEST_F(ProxyTest, AClientWaitsForAPartnerEndingItsLastPairing)
{
    target("A", 1);
    connectorchild_t *a = child("A", 0);
    __atomic_add_fetch(&a->proxyinfo->acting, 1, __ATOMIC_ACQ_REL);
    std::thread ends([a] {
        xpause(200);
        __atomic_sub_fetch(&a->proxyinfo->acting, 1, __ATOMIC_ACQ_REL);
    });
    connectorchild_t *m = master("A");
    EXPECT_EQ(connector_getproxyinstance(m), 1);
    ends.join();
    EXPECT_EQ(partners(m), std::vector<std::string>{"A,0"});

    // A stays paired with m: the next sessions find nothing free
    constexpr int kSessions = 8;
    std::vector<connectorchild_t *> refused;
    for (int i = 0; i < kSessions; i++)
        refused.push_back(master("A"));
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    const long long start = deadline_now_ms();
    for (int round = 0; round < 2; round++) {
        std::vector<std::thread> sessions;
        std::atomic<int> paired{0};
        for (connectorchild_t *cc : refused)
            sessions.emplace_back([cc, &paired] { paired += connector_getproxyinstance(cc); });
        for (std::thread &t : sessions)
            t.join();
        EXPECT_EQ(paired.load(), 0);
    }
    const long long seconds = (deadline_now_ms() - start) / 1000;
    std::string lines = log.end();
    const std::string warning = "can't find free proxy instance on connector A";
    int logged = 0, stood_for = 0;
    for (const std::string &line : zorvtest::split_lines(lines)) {
        if (line.find(warning) == std::string::npos)
            continue;
        logged++;
        stood_for++;
        size_t and_ = line.find("(and ");
        if (and_ != std::string::npos)
            stood_for += atoi(line.c_str() + and_ + 5);
    }
    const connconf_t *conf = connector_conf(connector_getbyname("IN"));
    ASSERT_NE(conf, nullptr);
    stood_for += __atomic_load_n(&conf->proxies->warn_left_out, __ATOMIC_RELAXED);
    connector_pins_drop();
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, seconds + 1) << lines;
    EXPECT_EQ(stood_for, 2 * kSessions) << lines;
    EXPECT_NE(lines.find("more like it left out)"), std::string::npos) << lines;
}

// MULTI pairs with one instance of each target; with none free anywhere
// the session is refused rather than left waiting for an answer.
TEST_F(ProxyTest, MultiPairsWithEveryTarget)
{
    target("A", 1);
    target("B", 1);
    connectorchild_t *m = master("A,B,X/MULTI");
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    EXPECT_EQ(partners(m), (std::vector<std::string>{"A,0", "B,0"}));
    EXPECT_EQ(partners(child("B", 0)), std::vector<std::string>{"IN,0"});
    connectorchild_t *second = master("A,B,X/MULTI");
    EXPECT_EQ(connector_getproxyinstance(second), 0) << "no target has a free instance";
    EXPECT_EQ(cc_getproxystate(second), PROXY_FREE);
}

// ---- login and logout --------------------------------------------------------------------

// The client's login goes to every partner with permission to log in; the
// client is answered once, with the first answer.
TEST_F(ProxyTest, LoginIsRelayedAndAnsweredOnce)
{
    target("A", 1);
    target("B", 1);
    connectorchild_t *m = master("A,B/MULTI");
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    connectorchild_t *a = child("A", 0), *b = child("B", 0);
    machine(a, CSM_STATE_PROXY_BEFORE_BIND);
    mutex_lock(m->threadlock);
    m->bindtype = BINDTYPE_TRX;
    mutex_unlock(m->threadlock);

    const unsigned long long session = m->session_no;
    EXPECT_EQ(proxy_login(m, text_entry("login"), 42, answer_cb), 2);
    ASSERT_EQ(g_queued.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(g_queued[i].sender, m);
        EXPECT_EQ(g_queued[i].target, i == 0 ? "A" : "B");
        EXPECT_EQ(g_queued[i].instance, 0);
        EXPECT_EQ(g_queued[i].text, "login");
    }
    EXPECT_EQ(a->bindtype, BINDTYPE_TRX);
    EXPECT_EQ(b->bindtype, BINDTYPE_TRX);
    EXPECT_TRUE(csm_flags(a) & CSM_FLAG_PROXY_CAN_BIND) << "the partner may log in now";

    EXPECT_EQ(proxy_login_reply(b, text_entry("b answers"), 0), 1);
    EXPECT_EQ(proxy_login_reply(a, text_entry("a answers"), 0), 0);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].master, m);
    EXPECT_EQ(g_answers[0].text, "b answers");
    EXPECT_EQ(g_answers[0].instance, m->instance);
    EXPECT_EQ(g_answers[0].trn, 42);
    EXPECT_EQ(g_answers[0].session_no, session);
    EXPECT_EQ(cc_getproxystate(a), PROXY_SLAVE);
    EXPECT_EQ(cc_getproxystate(b), PROXY_SLAVE);
    EXPECT_FALSE(cc_getproxyflags(m) & PROXYINFO_DISCONNECTING);

    // a new login of the client is answered again, for the session it came
    // on, though the next one began before the answer
    next_session(m);
    proxy_login(m, text_entry("again"), 43, answer_cb);
    next_session(m);
    proxy_login_reply(a, text_entry("a again"), 0);
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[1].trn, 43);
    EXPECT_EQ(g_answers[1].session_no, session + 1);
}

// A fatal answer reaches the client and marks the master disconnecting;
// the slave is not counted as logged in.
TEST_F(ProxyTest, FatalLoginAnswerIsPassedOnAndMarksTheMaster)
{
    target("A", 1);
    connectorchild_t *m = master("A");
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    connectorchild_t *a = child("A", 0);
    proxy_login(m, text_entry("login"), 7, answer_cb);
    EXPECT_EQ(proxy_login_reply(a, text_entry("refused"), 1), 1);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].text, "refused");
    EXPECT_EQ(g_answers[0].trn, 7);
    EXPECT_TRUE(cc_getproxyflags(m) & PROXYINFO_DISCONNECTING);
    EXPECT_EQ(cc_getproxystate(a), PROXY_CONNECTING);
}

// A fatal answer that lands after the client left and another client took
// the instance (a new pairing) cuts that one off no more than it answers
// it. (The master was marked disconnecting all the same, ending the next
// client's session.)
TEST_F(ProxyTest, AFatalLoginAnswerForAClientGoneLeavesTheNextOne)
{
    target("A", 1);
    connectorchild_t *m = master("A");
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    connectorchild_t *a = child("A", 0);
    static connectorchild_t *g_master;
    g_master = m;
    // the client goes while its answer is on its way, and the next pairs
    auto next_client = [](connectorchild_t *cc, QE *qe, int trn, unsigned long long session_no) {
        answer_cb(cc, qe, trn, session_no);
        mutex_lock(g_master->proxyinfo->lock);
        g_master->proxyinfo->pairing += 1000;
        mutex_unlock(g_master->proxyinfo->lock);
    };
    proxy_login(m, text_entry("login"), 7, next_client);
    EXPECT_EQ(proxy_login_reply(a, text_entry("refused"), 1), 1);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_FALSE(cc_getproxyflags(m) & PROXYINFO_DISCONNECTING);
}

// The client's logout is relayed with the master disconnecting; the
// partners go idle after their logout; the logout is answered once the
// last slave is gone.
TEST_F(ProxyTest, LogoutIsRelayedAndAnsweredWhenTheLastSlaveIsGone)
{
    target("A", 1);
    target("B", 1);
    std::vector<connectorchild_t *> slaves;
    connectorchild_t *m = bound_multi(&slaves);
    const unsigned long long session = m->session_no;
    EXPECT_EQ(proxy_logout(m, text_entry("logout"), 9, answer_cb), 2);
    EXPECT_TRUE(cc_getproxyflags(m) & PROXYINFO_DISCONNECTING);
    ASSERT_EQ(g_queued.size(), 2u);
    EXPECT_EQ(g_queued[1].text, "logout");
    for (connectorchild_t *s : slaves)
        EXPECT_TRUE(cc_getproxyflags(s) & PROXYINFO_IDLE_AFTER_LOGOUT);

    cc_setstate(slaves[0], ZORVTHREADSTATE_BOUND);
    EXPECT_EQ(proxy_logout_reply(slaves[0]), 1);
    EXPECT_TRUE(g_answers.empty()) << "one slave is still there";
    EXPECT_EQ(partners(m), std::vector<std::string>{"B,0"});
    EXPECT_EQ(cc_getstate(slaves[0]), ZORVTHREADSTATE_IDLE) << "goes idle after its logout";
    EXPECT_TRUE(cc_getflags(slaves[0]) & CC_F_ABORT);
    EXPECT_EQ(cc_getproxystate(slaves[0]), PROXY_FREE);

    next_session(m);
    EXPECT_EQ(proxy_disconnect_me(slaves[1]), 1);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_FALSE(g_answers[0].has_entry);
    EXPECT_EQ(g_answers[0].trn, 9);
    EXPECT_EQ(g_answers[0].session_no, session) << "for the session the logout came on";
    EXPECT_TRUE(partners(m).empty());
    EXPECT_EQ(proxy_disconnect_me(slaves[1]), 0) << "free now: nothing to end";
}

// The last partner's logout answer is handed to the client's session
// through the protocol's callback; until it is queued there, the session's
// close decision must not find it finished (it would end the session and
// the client would never get its answer).
connectorthread_t *g_master_ct = nullptr;
int g_decision_while_answering = -1;

void deciding_answer_cb(connectorchild_t *cc, QE *qe, int trn, unsigned long long session_no)
{
    g_decision_while_answering = connector_should_disconnect(g_master_ct);
    answer_cb(cc, qe, trn, session_no);
}

TEST_F(ProxyTest, TheClientSessionStaysUntilItsLogoutAnswerIsQueued)
{
    target("A", 1);
    target("B", 1);
    std::vector<connectorchild_t *> slaves;
    connectorchild_t *m = bound_multi(&slaves);
    connectorthread_t *ct = connectorthread_create(m, 2);
    ct_update(ct);
    ct->state = ZORVTHREADSTATE_BOUND;
    m->lastop = ct->now.tv_sec; // not idle
    g_master_ct = ct;
    EXPECT_EQ(proxy_logout(m, text_entry("logout"), 9, deciding_answer_cb), 2);
    EXPECT_EQ(connector_should_disconnect(ct), 0) << "the partners' answers are to come";
    EXPECT_EQ(proxy_disconnect_me(slaves[0]), 1);
    EXPECT_EQ(proxy_disconnect_me(slaves[1]), 1);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_decision_while_answering, 0);
    // our callback queued nothing: with the answer handed over, it may close
    EXPECT_EQ(connector_should_disconnect(ct), 1);
    connectorthread_free(ct);
    g_master_ct = nullptr;
}

// ---- the end of either side --------------------------------------------------------------

// Losing the only slave takes the master down; losing one of two does not.
// Losing the master takes every slave down.
TEST_F(ProxyTest, EitherSideEndingTakesTheOtherDown)
{
    target("A", 2);
    target("B", 2);
    struct Case {
        const char *what;
        const char *proxy;
        bool master_ends;        // else the first slave's session ends
        bool master_disconnects; // master gets 0x100 and ALL_PROXIES_GONE
    } cases[] = {
        {"only slave lost", "A", false, true},
        {"one of two slaves lost", "A,B/MULTI", false, false},
        {"master ends", "A,B/MULTI", true, false},
    };
    int n = 0;
    for (const Case &k : cases) {
        std::string in = "IN" + std::to_string(n++);
        connectorchild_t *m = master(k.proxy, in.c_str());
        ASSERT_EQ(connector_getproxyinstance(m), 1) << k.what;
        std::vector<connectorchild_t *> slaves;
        for (const std::string &p : partners(m))
            slaves.push_back(child(p.substr(0, 1).c_str(), p[2] - '0'));
        machine(m, CSM_STATE_ACTIVE);
        for (connectorchild_t *s : slaves) {
            machine(s, CSM_STATE_ACTIVE);
            proxy_login_reply(s, text_entry("ok"), 0);
        }
        EXPECT_EQ(proxy_disconnect_me(k.master_ends ? m : slaves[0]), 1) << k.what;
        if (k.master_ends) {
            EXPECT_TRUE(partners(m).empty()) << k.what;
            for (connectorchild_t *s : slaves) {
                EXPECT_TRUE(partners(s).empty()) << k.what;
                EXPECT_TRUE(cc_getproxyflags(s) & PROXYINFO_DISCONNECTING) << k.what;
                EXPECT_TRUE(csm_flags(s) & CSM_FLAG_ALL_PROXIES_GONE) << k.what;
            }
        } else {
            EXPECT_EQ(cc_getproxystate(slaves[0]), PROXY_FREE) << k.what;
            EXPECT_TRUE(partners(slaves[0]).empty()) << k.what;
            EXPECT_EQ((bool)(cc_getproxyflags(m) & PROXYINFO_DISCONNECTING), k.master_disconnects)
                << k.what;
            EXPECT_EQ((bool)(csm_flags(m) & CSM_FLAG_ALL_PROXIES_GONE), k.master_disconnects)
                << k.what;
            EXPECT_EQ(partners(m).size(), slaves.size() - 1) << k.what;
        }
        // the sessions end; the instances are free for the next client
        for (connectorchild_t *cc : slaves) {
            proxy_disconnect_me(cc);
            cc_clearflags(cc, CC_F_ABORT);
            cc_setproxystate(cc, PROXY_FREE);
        }
    }
}

// ---- routing -----------------------------------------------------------------------------

// Messages go round robin over the usable partners; a message marked as
// having more to follow stays with the partner used last; a wanted or CMR
// connector is looked for first.
TEST_F(ProxyTest, MessagesChooseTheirPartner)
{
    connector_t *a = target("A", 1);
    connector_t *b = target("B", 1);
    std::vector<connectorchild_t *> slaves;
    connectorchild_t *m = bound_multi(&slaves);
    struct Step {
        const char *what;
        int mms;
        connector_t *wanted, *cmr;
        connector_t *want;
    } steps[] = {
        {"first", 0, nullptr, nullptr, a},
        {"round robin", 0, nullptr, nullptr, b},
        {"more to follow stays", 1, nullptr, nullptr, b},
        {"and stays", 1, nullptr, nullptr, b},
        {"then on", 0, nullptr, nullptr, a},
        {"wanted", 0, a, nullptr, a},
        {"CMR", 0, nullptr, b, b},
        {"CMR on A", 0, nullptr, a, a},
    };
    for (const Step &s : steps) {
        neighbours().reset();
        neighbours().answer("cmr_route", (intptr_t)s.cmr);
        QE *qe = text_entry("x");
        if (s.mms)
            qe_option_addint(qe, QAP_OPTION_MMS, s.mms);
        int instance = -1;
        EXPECT_EQ(proxy_nextroutingtarget(m, qe, &instance, s.wanted), s.want) << s.what;
        EXPECT_EQ(instance, 0) << s.what;
        EXPECT_EQ(proxy_routingtarget(m), s.want) << s.what;
        EXPECT_EQ(neighbours().count("cmr_add"), 1) << s.what;
        qe_free(qe);
    }
    // a disconnecting partner is passed over; none usable: none
    cc_setproxyflag(slaves[0], PROXYINFO_DISCONNECTING);
    int instance = -1;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(proxy_nextroutingtarget(m, nullptr, &instance, nullptr), b);
    EXPECT_EQ(proxy_nextroutingtarget(m, nullptr, &instance, a), nullptr);
    cc_setproxyflag(slaves[1], PROXYINFO_DISCONNECTING);
    EXPECT_EQ(proxy_nextroutingtarget(m, nullptr, &instance, nullptr), nullptr);
    // an unpaired session routes its ordinary way
    connectorchild_t *alone = master("A,B/MULTI");
    EXPECT_EQ(proxy_nextroutingtarget(alone, nullptr, &instance, nullptr), nullptr);
}

TEST_F(ProxyTest, MessageIdPrefixesChooseThePartner)
{
    connector_t *a = target("A", 1, "A-");
    connector_t *b = target("B", 1, "BB");
    target("C", 1);
    connectorchild_t *m = master("A,B,C/MULTI");
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    struct Case {
        const char *id;
        connector_t *want;
    } cases[] = {
        {"A-1234", a}, {"BB99", b}, {"B-99", nullptr}, {"B", nullptr}, {"", nullptr},
    };
    for (const Case &k : cases)
        EXPECT_EQ(proxy_get_for_messageid(m, k.id), k.want) << k.id;
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    proxy_get_for_messageid(m, "Z");
    std::string lines = log.end();
    EXPECT_NE(lines.find("proxy_match_messageid: C no messageid prefix defined"),
              std::string::npos)
        << lines;
}

// ---- accessors ---------------------------------------------------------------------------

TEST_F(ProxyTest, StateFlagsPartnersAndTheirLine)
{
    target("A", 1);
    target("B", 1);
    std::vector<connectorchild_t *> slaves;
    connectorchild_t *m = bound_multi(&slaves);

    pbuf_t *ccs = proxy_get_proxy_ccs(m);
    ASSERT_EQ(pbuf_size(ccs), 2);
    EXPECT_EQ(pbuf_getat(ccs, 0), slaves[0]);
    EXPECT_EQ(pbuf_getat(ccs, 1), slaves[1]);
    pbuf_free(ccs);

    cc_clearproxyflag(m, PROXYINFO_LOGIN_ANSWERED);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    proxy_printslave(m, "caller", "partners:");
    // the MULTI session carries 0x10 from its connector
    EXPECT_EQ(cc_setproxyflag(m, 0x100 | 0x20), 0x130);
    cc_clearproxyflag(m, 0x20);
    cc_setproxystate(m, PROXY_FREE);
    std::string lines = log.end();
    for (const char *line : {"caller: (IN,0) partners: A,0 B,0\n",
                             "cc_setproxyflag: (IN,0) old 0x10 | 0x120 => new 0x130\n",
                             "cc_clearproxyflag: (IN,0) old 0x130 & ~0x20 => new 0x110\n",
                             "cc_setproxystate: (IN,0) old 2 new 0\n",
                             // an instance without state machine gives back its operations
                             "connector_ccops_flush: (IN,0) enter proxy state 2\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
    EXPECT_EQ(cc_getproxyflags(m), PROXYINFO_MULTI) << "PROXY_FREE clears the disconnecting flag";
    EXPECT_EQ(cc_getproxystate(nullptr), 0);
    EXPECT_EQ(cc_getproxyflags(nullptr), 0);

    connector_clearmyproxy(m);
    EXPECT_TRUE(partners(m).empty());
    EXPECT_EQ(m->proxyinfo->current, -1);
}

} // namespace
