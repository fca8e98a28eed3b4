// ctest-labels: tsan
// Session proxying from many threads at once: client sessions pair,
// relay their logins, route messages, log out and end while their partner
// sessions answer, route back and end on their own threads. Every pairing
// call takes the master's lock before a slave's and touches no partner
// while holding its own, so the run is clean under the thread sanitizer
// (no lock-order inversion) and leaves every instance unpaired.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cond.h"
#include "connector.h"
#include "csm.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "proxy.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_login_answers{0};
std::atomic<int> g_logout_answers{0};

void login_answer(connectorchild_t *, QE *qe, int, unsigned long long)
{
    g_login_answers++;
    qe_free(qe);
}

void logout_answer(connectorchild_t *, QE *qe, int, unsigned long long)
{
    g_logout_answers++;
    qe_free(qe);
}

QE *entry(const char *text)
{
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_MESSAGE, text);
    return qe;
}

connector_t *make(const char *name, int type, const char *proxy, int instances, bool csm)
{
    connector_t *c = connector_create(name);
    c->type = type;
    c->protocol = PROTOCOL_SMPP;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->proxies = proxy ? proxy_parse(proxy) : nullptr;
    connector_conf_publish(c);
    for (int i = 0; i < instances; i++) {
        connectorchild_t *cc = connector_createchild(c);
        // half of the instances run state machines, so that wake-ups go
        // through events as well as through the condition
        if (csm && i % 2 == 0) {
            cc->csm = csm_create(cc->cond);
            cc->csm->state = CSM_STATE_ACTIVE;
        }
    }
    connector_pins_drop();
    return c;
}

int partner_count(connectorchild_t *cc)
{
    mutex_lock(cc->proxyinfo->lock);
    int n = pbuf_size(cc->proxyinfo->entries);
    mutex_unlock(cc->proxyinfo->lock);
    return n;
}

TEST(ProxyThreads, PairingLogoutAndDisconnectFromBothSides)
{
    zorvtest::register_lists_and_options();
    zorvtest::neighbours().reset();
    connector_init();
    constexpr int kMasters = 6, kSlaves = 4, kRounds = 300;
    connector_t *in = make("IN", CONNECTOR_TYPE_INCOMING, "A,B/LB", kMasters, true);
    connector_t *a = make("A", CONNECTOR_TYPE_OUTGOING, nullptr, kSlaves, true);
    connector_t *b = make("B", CONNECTOR_TYPE_OUTGOING, nullptr, kSlaves, false);
    connector_t *multi = make("INM", CONNECTOR_TYPE_INCOMING, "A,B/MULTI", 2, false);

    std::atomic<bool> stop{false};
    std::atomic<int> paired{0};
    std::vector<std::thread> threads;
    for (connector_t *c : {in, multi})
        for (int i = 0; i < pbuf_size(c->children); i++) {
            connectorchild_t *m = connector_getchild(c, i);
            threads.emplace_back([m, &paired, i] {
                for (int r = 0; r < kRounds; r++) {
                    if (!connector_getproxyinstance(m))
                        continue;
                    paired++;
                    proxy_login(m, entry("login"), r, login_answer);
                    // the client waits a little for its answer (a partner
                    // may end first)
                    auto until = std::chrono::steady_clock::now() + 2s;
                    while (!(cc_getproxyflags(m) & PROXYINFO_LOGIN_ANSWERED) &&
                           partner_count(m) > 0 && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                    int instance = -1;
                    QE *qe = entry("msg");
                    if (r % 3 == 0)
                        qe_option_addint(qe, QAP_OPTION_MMS, 1);
                    proxy_nextroutingtarget(m, qe, &instance, nullptr);
                    qe_free(qe);
                    pbuf_free(proxy_get_proxy_ccs(m));
                    proxy_printslave(m, "master", "round");
                    if ((r + i) % 2 == 0)
                        proxy_logout(m, entry("logout"), r, logout_answer);
                    // the client's session ends, as its worker ends it
                    proxy_disconnect_me(m);
                    cc_clearproxyflag(m, PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING);
                    cc_setproxystate(m, PROXY_FREE);
                }
            });
        }
    const size_t masters = threads.size();
    for (connector_t *c : {a, b})
        for (int i = 0; i < kSlaves; i++) {
            connectorchild_t *s = connector_getchild(c, i);
            threads.emplace_back([s, &stop, i] {
                int n = 0;
                while (!stop) {
                    n++;
                    int state = cc_getproxystate(s);
                    if (state == PROXY_CONNECTING)
                        proxy_login_reply(s, entry("answer"), (n + i) % 5 == 0);
                    if (state != PROXY_FREE) {
                        int instance = -1;
                        proxy_nextroutingtarget(s, nullptr, &instance, nullptr);
                        proxy_get_for_messageid(s, "X1");
                    }
                    if (state != PROXY_FREE && n % 3 == 0) {
                        // the partner's session ends, as its worker ends it;
                        // the abort flag goes last: from then on a master may
                        // claim the instance
                        proxy_disconnect_me(s);
                        cc_clearproxyflag(s, PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING);
                        cc_setproxystate(s, PROXY_FREE);
                        cc_setstate(s, ZORVTHREADSTATE_IDLE);
                        cc_clearflags(s, CC_F_ABORT);
                    }
                    std::this_thread::yield();
                }
            });
        }
    for (size_t t = 0; t < masters; t++)
        threads[t].join();
    stop = true;
    for (size_t t = masters; t < threads.size(); t++)
        threads[t].join();

    EXPECT_GT(paired.load(), 0);
    EXPECT_GT(g_login_answers.load(), 0);
    // whatever was left paired ends now; nothing is left over
    for (connector_t *c : {in, multi, a, b})
        for (int i = 0; i < pbuf_size(c->children); i++)
            proxy_disconnect_me(connector_getchild(c, i));
    for (connector_t *c : {in, multi, a, b})
        for (int i = 0; i < pbuf_size(c->children); i++) {
            connectorchild_t *cc = connector_getchild(c, i);
            EXPECT_EQ(partner_count(cc), 0) << cc->nameno;
            EXPECT_NE(cc_getproxystate(cc), PROXY_CONNECTED) << cc->nameno;
        }
    zorvtest::release_connectors();
}

} // namespace
