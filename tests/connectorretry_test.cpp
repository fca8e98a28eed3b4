// Session failures and failed connections, retries of entries, failover,
// reroute, the expiry pass and the pending flush, with the test thread as
// the instance's worker.
// zorv-wrap: connector_terminateqe2 connector_doexpire
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/time.h>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "errorfilter.h"
#include "list.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

using zorvtest::take_queued;
using zorvtest::neighbours;

namespace {

struct Ended {
    std::string id;
    int event, status, code;
    std::string text;
};
std::mutex g_lock;
std::vector<Ended> g_ended;
connector_t *g_route2_answer = nullptr;

} // namespace

extern "C" {

void __wrap_connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t event, int,
                                   int status, int code, vbuf_t *errbuf)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_ended.push_back({qe_id_s(qe), (int)event, status, code,
                           errbuf && errbuf->len > 0 ? std::string(errbuf->ptr, errbuf->len) : ""});
    }
    qe_free(qe);
}

} // extern "C"

namespace {

connector_t *route2(connector_t *, QE *, int)
{
    return g_route2_answer;
}

QE *entry(int64_t id)
{
    QE *qe = qe_create();
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)id);
    return qe;
}

int queued(connector_t *c)
{
    return connector_queuesize(c, 0, 0);
}

class RetryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        neighbours().reset();
        g_ended.clear();
        g_route2_answer = nullptr;
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        xloglevel = cc_loglevel = XLOG_DEBUG2;
        connector_init();
        connectorretry_routing_t routing{route2, nullptr};
        connectorretry_install_hooks(&routing);
        connectorqueue_set_persistfiles(0);
    }

    void TearDown() override
    {
        zorvtest::set_program_clock(time(nullptr));
        connectorqueue_set_hooks(nullptr);
        zorvtest::release_connectors();
        log_.reset();
    }

    template <class F> connector_t *make(const char *name, F fill, int type = CONNECTOR_TYPE_OUTGOING)
    {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        connconf_t *d = connector_conf_begin(c);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->retrytime = 30;
        d->maxfailedconnects = 3;
        d->maxfailedsleep = 60;
        fill(d);
        connector_conf_publish(c);
        connector_add(c);
        connector_pins_drop();
        return c;
    }
    connector_t *make(const char *name)
    {
        return make(name, [](connconf_t *) {});
    }

    bool logged(const std::string &text, const std::string &file = "debug") const
    {
        logserver_flush();
        for (const auto &l : log_->lines(file))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    int count_logged(const std::string &text) const
    {
        logserver_flush();
        int n = 0;
        for (const auto &l : log_->lines("debug"))
            if (l.find(text) != std::string::npos)
                n++;
        return n;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
};

// ---- failed connections ----------------------------------------------------------------------

// Each failed connect pauses the instance RETRYTIME; the MAXFAILEDCONNECTS-th
// reroutes the queue, logs MAXFAIL with its pause and pauses that long,
// and the count starts again. 0 never reroutes.
TEST_F(RetryTest, FailedConnectsPauseThenRerouteAtTheLimit)
{
    struct Case {
        int maxfailed;
        int failures;
        std::vector<int> pauses;  // the pause after each failure
        int rerouted;             // entries moved to the failover target
    };
    const Case cases[] = {
        {3, 3, {30, 30, 60}, 2},
        {0, 5, {30, 30, 30, 30, 30}, 0},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.maxfailed);
        std::string name = "mf" + std::to_string(n), spare = "spare" + std::to_string(n);
        n++;
        connector_t *target = make(spare.c_str());
        connector_t *c = make(name.c_str(), [&](connconf_t *d) {
            d->maxfailedconnects = k.maxfailed;
            d->failover_all = xstrdup(spare.c_str());
        });
        connector_addqe(c, entry(1));
        connector_addqe(c, entry(2));
        connectorchild_t *cc = connector_createchild(c);
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
        for (int i = 0; i < k.failures; i++) {
            time_t before = time(nullptr);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
            EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_ERROR) << i;
            EXPECT_GE(cc->maxfailedtime, before + k.pauses[i]) << i;
            // time() reads the coarse clock, which may still show the
            // previous second when the program clock has passed into the next
            struct timespec after;
            clock_gettime(CLOCK_REALTIME, &after);
            EXPECT_LE(cc->maxfailedtime, after.tv_sec + k.pauses[i]) << i;
            EXPECT_GE(c->holduntil.tv_sec, before + k.pauses[i]) << "the connector is held too";
        }
        EXPECT_EQ(queued(target), k.rerouted);
        EXPECT_EQ(queued(c), 2 - k.rerouted);
        bool maxfail = false;
        logserver_flush();
        for (const auto &l : log_->lines("connector." + name))
            maxfail |= l.find("MAXFAIL") != std::string::npos &&
                       l.find("maxfailedconnects reached, sleeping for 60 seconds") != std::string::npos;
        EXPECT_EQ(maxfail, k.rerouted > 0);
        if (k.maxfailed > 0)
            EXPECT_EQ(cc->failedconnects, 0) << "the count starts again";
        else
            EXPECT_EQ(cc->failedconnects, k.failures);
        for (QE *qe : take_queued(target))
            qe_free(qe);
        for (QE *qe : take_queued(c))
            qe_free(qe);
    }
}

// Below the error-rate limit a failure leaves the session up and counts
// nothing; the failure that reaches it closes and counts.
TEST_F(RetryTest, ErrorRateFilterLetsIsolatedFailuresPass)
{
    connector_t *c = make("ef", [](connconf_t *d) {
        d->error_limit_interval = 60;
        d->error_limit_maxcount = 3;
    });
    connectorchild_t *cc = connector_createchild(c);
    ASSERT_NE(cc->error_limit, nullptr);
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    for (int i = 0; i < 2; i++) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
        EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_BOUND) << i;
        EXPECT_EQ(cc->failedconnects, 0) << i;
    }
    EXPECT_EQ(count_logged("error limit not reached"), 2);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
    EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_ERROR);
    EXPECT_EQ(cc->failedconnects, 1);
}

// A failure that says nothing about the connection (an entry with its own
// URL) does not count; a confirming read resets the count; the pause is
// waited out and the error cleared.
TEST_F(RetryTest, CountingConfirmationAndTheEndOfAPause)
{
    connector_t *c = make("cnt");
    connectorchild_t *cc = connector_createchild(c);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, CONNECTOR_FAIL_NOT_CONNECTION, 5);
    EXPECT_EQ(cc->failedconnects, 0);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 5);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 5);
    EXPECT_EQ(cc->failedconnects, 2);
    cc_setflags(cc, CC_F_UNCONFIRMED);
    connector_readok(cc);
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_EQ(cc_getflags(cc) & CC_F_UNCONFIRMED, 0);

    connectorthread_t *ct = connectorthread_create(cc, 2);
    ct_update(ct);
    ASSERT_EQ(ct->state, ZORVTHREADSTATE_ERROR);
    EXPECT_EQ(connector_maxfailsleep(ct), 1) << "the pause has not run out";
    cc->maxfailedtime = time(nullptr) - 1;
    EXPECT_EQ(connector_maxfailsleep(ct), 0);
    EXPECT_EQ(cc_getstate(cc), ZORVTHREADSTATE_IDLE);
    EXPECT_EQ(cc->lasterror, 0);
    EXPECT_EQ(cc->lastlevel, -1);
    connectorthread_free(ct);
}

// A session failure puts the entry at hand back unchanged (the session, not
// the entry, failed); a failed entry of a proxied session ends at once.
TEST_F(RetryTest, SessionFailurePutsTheEntryBackAndProxiedEntriesEnd)
{
    connector_t *c = make("sf");
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(7);
    cc->qe = qe;
    connector_update_and_fail(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, -2);
    EXPECT_EQ(cc->qe, nullptr);
    std::vector<QE *> back = take_queued(c);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->tries, 0);
    qe_free(back[0]);

    // ended as FAILED whatever the retry scheme says
    QE *proxied = entry(8);
    proxied->flags |= QE_FLAG_PROXIED;
    connector_retry_or_terminate(cc, proxied, 4, CONNECTOR_EVENT_SEND, 0, 45, "refused");
    ASSERT_EQ(g_ended.size(), 1u);
    EXPECT_EQ(g_ended[0].id, "8");
    EXPECT_EQ(g_ended[0].status, QAP_STATUS_FAILED);
    EXPECT_EQ(g_ended[0].code, 45);
    EXPECT_EQ(g_ended[0].text, "refused");
    EXPECT_EQ(queued(c), 0);
}

// A connect failure for several entries at once: each goes back unchanged
// and the session is settled once.
TEST_F(RetryTest, ConnectFailureForAListOfEntries)
{
    connector_t *c = make("lst");
    connectorchild_t *cc = connector_createchild(c);
    pbuf_t *list = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(list, entry(21));
    pbuf_append(list, entry(22));
    cc->qe = (QE *)pbuf_getat(list, 0);
    connector_connect_error_list(cc, list, CONNECTOR_EVENT_CONNECT, 0, 111);
    EXPECT_EQ(pbuf_size(list), 0);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(cc->failedconnects, 1);
    std::vector<QE *> back = take_queued(c);
    ASSERT_EQ(back.size(), 2u);
    for (QE *qe : back) {
        EXPECT_EQ(qe->tries, 0);
        qe_free(qe);
    }
    pbuf_free(list);
}

// Failures seen on the reader thread are only recorded there, entry and
// all; the worker settles them.
TEST_F(RetryTest, ReaderThreadOnlyRecordsFailures)
{
    connector_t *c = make("rd");
    connectorchild_t *cc = connector_createchild(c);
    pthread_t self = pthread_self();
    zorvthread_t me{};
    me.thread = &self;
    mutex_lock(cc->readerlock);
    cc->readerthread = &me;
    mutex_unlock(cc->readerlock);
    QE *qe = entry(9);
    connector_update_and_fail(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, -2);
    EXPECT_NE(cc_getflags(cc) & CC_F_FAILED, 0);
    EXPECT_EQ(cc->failedqe, qe);
    EXPECT_EQ(cc->failedstatus, -2);
    EXPECT_EQ(queued(c), 0) << "not put back on the reader";
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_TRUE(logged("(rd,0) oops, called from a read thread! Marking it..."));
    mutex_lock(cc->readerlock);
    cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
    qe_free(qe);
}

// The current entry: detached and retried or ended, detached only, or
// failed for a missing mail domain.
TEST_F(RetryTest, CurrentEntryIsGivenBackOrFailed)
{
    connector_t *c = make("cur");
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = entry(11);
    cc->qe = qe;
    QE *other = entry(13);
    connector_clearcurrent(cc, other);
    EXPECT_EQ(cc->qe, qe) << "another entry detaches nothing";
    qe_free(other);
    connector_clearcurrent(cc, qe);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_TRUE(g_ended.empty()) << "detached only";

    cc->qe = qe;
    connector_failcurrent(cc);
    EXPECT_EQ(cc->qe, nullptr);
    ASSERT_EQ(g_ended.size(), 1u);
    EXPECT_EQ(g_ended[0].code, 501);
    EXPECT_EQ(g_ended[0].text, "Domain Missing");
    EXPECT_EQ(g_ended[0].status, QAP_STATUS_FAILED);
}

// ---- retries ------------------------------------------------------------------------------------

TEST_F(RetryTest, RetriesUntilMaxtriesOrNeverForMessageMode2)
{
    struct Case {
        int maxtries;
        int messagemode; // -1: not set
        int msgtype;     // 0: not set
        int requeued;    // attempts queued again before the entry ends (-1: never ends in 6)
    };
    const Case cases[] = {
        {3, -1, 0, 2},
        {0, -1, 0, -1},
        {0, 2, 0, 0},
        {3, 2, 0, 0},
        {0, -1, 18, 0}, // a login entry is never retried
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(n);
        std::string name = "mt" + std::to_string(n++);
        connector_t *c = make(name.c_str(), [&](connconf_t *d) { d->qemaxtries = k.maxtries; });
        connectorchild_t *cc = connector_createchild(c);
        cc->holddelay.tv_sec = 10;
        g_ended.clear();
        QE *qe = entry(100 + n);
        if (k.messagemode >= 0)
            qe_option_addint(qe, QAP_OPTION_MESSAGEMODE, k.messagemode);
        if (k.msgtype)
            qe_option_addint(qe, QAP_OPTION_MSGTYPE, k.msgtype);
        int requeued = 0;
        for (int attempt = 0; attempt < 6 && qe; attempt++) {
            struct timeval before;
            gettimeofday(&before, nullptr);
            connector_retryqe(cc, qe);
            std::vector<QE *> back = take_queued(c);
            qe = back.empty() ? nullptr : back[0];
            if (qe) {
                requeued++;
                EXPECT_EQ(qe->tries, requeued);
                EXPECT_GE(qe->holduntil.tv_sec, before.tv_sec + 10) << "held for the delay";
            }
        }
        if (k.requeued < 0) {
            EXPECT_TRUE(g_ended.empty());
            EXPECT_EQ(requeued, 6);
            qe_free(qe);
        } else {
            EXPECT_EQ(requeued, k.requeued);
            ASSERT_EQ(g_ended.size(), 1u);
            EXPECT_EQ(g_ended[0].status, QAP_STATUS_FAILED);
            EXPECT_EQ(g_ended[0].event, CONNECTOR_EVENT_SEND);
            // no code of its own (the report gets no MESSAGE_ERROR), the
            // reason in words
            EXPECT_EQ(g_ended[0].code, 0);
            EXPECT_EQ(g_ended[0].text, "maxtries reached");
        }
    }
}

// A merged entry is not retried itself: each part goes back with its own
// count raised, and the merged entry goes (ASan sees a double free or leak).
TEST_F(RetryTest, MergedEntryRetriesItsParts)
{
    connector_t *c = make("mg", [](connconf_t *d) { d->qemaxtries = 5; });
    connectorchild_t *cc = connector_createchild(c);
    QE *merged = entry(50);
    merged->parts = pbuf_create(2, 2, PBUF_NOFREE);
    QE *p1 = entry(51), *p2 = entry(52);
    p2->tries = 2;
    pbuf_append(merged->parts, p1);
    pbuf_append(merged->parts, p2);
    connector_retryqe(cc, merged);
    std::vector<QE *> back = take_queued(c);
    ASSERT_EQ(back.size(), 2u);
    int tries[2] = {-1, -1};
    for (QE *qe : back) {
        tries[qe->id_private == 51 ? 0 : 1] = qe->tries;
        qe_free(qe);
    }
    EXPECT_EQ(tries[0], 1);
    EXPECT_EQ(tries[1], 3);
    EXPECT_TRUE(g_ended.empty());
}

// FAILOVER sends the retried entry to the failover connector after its
// REDIRECT; REROUTE_ON_FAIL on the target asks the route decision again.
TEST_F(RetryTest, FailoverFollowsRedirectAndRerouteOnFailRoutesAgain)
{
    connector_t *third = make("third");
    make("second", [](connconf_t *d) { d->redirect = xstrdup("third"); });
    connector_t *first = make("first", [](connconf_t *d) { d->failover = xstrdup("second"); });
    connectorchild_t *cc = connector_createchild(first);
    connector_retryqe(cc, entry(1));
    EXPECT_EQ(queued(first), 0);
    std::vector<QE *> back = take_queued(third);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->tries, 1);
    qe_free(back[0]);
    EXPECT_TRUE(logged("moving failed message to third"));

    connector_t *routed = make("routed");
    connector_t *again = make("again", [](connconf_t *) {});
    connector_setflags(again, 1, CONN_F2_REROUTE_ON_FAIL);
    g_route2_answer = routed;
    connector_retryqe(connector_createchild(again), entry(2));
    EXPECT_EQ(queued(again), 0);
    EXPECT_EQ(queued(routed), 1);
    // the route decision finds nothing: the entry stays with its connector
    g_route2_answer = nullptr;
    connector_retryqe(connector_getchild(again, 0), entry(3));
    EXPECT_EQ(queued(again), 1);
    for (connector_t *c : {routed, again})
        for (QE *qe : take_queued(c))
            qe_free(qe);
}

// ---- reroute ---------------------------------------------------------------------------------

TEST_F(RetryTest, RerouteMovesTheQueueOnceWithin4Seconds)
{
    connector_t *spare = make("spare");
    connector_t *c = make("busy", [](connconf_t *d) { d->failover_all = xstrdup("spare"); });
    connector_addqe(c, entry(1));
    connector_addqe(c, entry(2));
    connector_reroute_queue(c, 0);
    EXPECT_EQ(queued(c), 0);
    std::vector<QE *> moved = take_queued(spare);
    ASSERT_EQ(moved.size(), 2u);
    for (QE *qe : moved) {
        ASSERT_NE(qe->preferredroute, nullptr) << "it returns once the connector is usable";
        EXPECT_EQ(pbuf_getat(qe->preferredroute, 0), c);
        qe_free(qe);
    }
    connector_addqe(c, entry(3));
    connector_reroute_queue(c, 0);
    EXPECT_EQ(queued(c), 1) << "a second reroute within 4 s does nothing";
    EXPECT_TRUE(logged("busy leave early, we've recently rerouted"));
    // without failover and without a connector to route from: orphaned
    connector_t *lone = make("lone");
    connector_addqe(lone, entry(4));
    connector_reroute_queue(lone, 1);
    EXPECT_EQ(queued(lone), 0);
    EXPECT_EQ(neighbours().count("orphan_add"), 1);
    EXPECT_EQ(neighbours().count("qe_db_reroute"), 2);
    for (QE *qe : take_queued(c))
        qe_free(qe);
}

TEST_F(RetryTest, FailoverTargetRules)
{
    make("red");
    make("cand", [](connconf_t *d) { d->redirect = xstrdup("red"); });
    connector_t *a = make("a", [](connconf_t *d) { d->failover_all = xstrdup("cand"); });
    connector_t *b = make("b", [](connconf_t *d) { d->failover_all = xstrdup("nosuch"); });
    connector_t *self = make("self");
    connector_setflags(self, 1, CONN_F2_FAILOVER_ALL_TO_SELF);
    connector_t *none = make("none");
    EXPECT_STREQ(connector_name(connector_failover_target(a)), "red");
    EXPECT_EQ(connector_failover_target(b), nullptr);
    EXPECT_TRUE(logged("connector b has invalid failover_all connector `nosuch'"));
    EXPECT_EQ(connector_failover_target(self), self);
    EXPECT_EQ(connector_failover_target(none), nullptr);
}

// ---- expiry ----------------------------------------------------------------------------------

TEST_F(RetryTest, ExpiryPassScansOnlyWhenAnEntryMayHaveExpired)
{
    const time_t t = 1700000000;
    zorvtest::set_program_clock(t);
    connector_t *c = make("exp");
    struct {
        int64_t id;
        int vp; // 0: none
    } entries[] = {{1, 30}, {2, 60}, {3, 0}};
    for (auto &e : entries) {
        QE *qe = entry(e.id);
        qe_option_replacetime(qe, QAP_OPTION_STARTSECS, t);
        if (e.vp)
            qe_option_addint(qe, QAP_OPTION_VP, e.vp);
        connector_addqe(c, qe);
    }
    struct Pass {
        time_t at;
        int expired_total;
        time_t expire_at;
    } passes[] = {
        {t + 31, 1, t + 60},
        {t + 45, 1, t + 60}, // not scanned
        {t + 61, 2, INT32_MAX},
        {t + 100000, 2, INT32_MAX},
    };
    for (const Pass &p : passes) {
        SCOPED_TRACE(p.at - t);
        zorvtest::set_program_clock(p.at);
        connector_checkexpire();
        EXPECT_EQ(neighbours().count("connector_doexpire"), p.expired_total);
        EXPECT_EQ(c->expire_at, p.expire_at);
    }
    auto calls = neighbours().calls("connector_doexpire");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, "\"1\", \"(exp,-1)\"");
    EXPECT_EQ(calls[1].args, "\"2\", \"(exp,-1)\"");
    EXPECT_EQ(queued(c), 1) << "no validity period: never expires in the queue";
    EXPECT_EQ(neighbours().count("qe_db_expire"), 4);
    for (QE *qe : take_queued(c))
        qe_free(qe);

    // one entry at a given second: an entry due exactly now stays and
    // counts for the next scan, so that scan does come
    QE *qe = entry(9);
    qe_option_replacetime(qe, QAP_OPTION_STARTSECS, t);
    qe_option_addint(qe, QAP_OPTION_VP, 60);
    struct {
        time_t now;
        int expired;
        time_t next;
    } steps[] = {{t + 59, 0, t + 60}, {t + 60, 0, t + 60}, {t + 61, 1, INT32_MAX}};
    for (auto &st : steps) {
        time_t next = INT32_MAX;
        EXPECT_EQ(checkqeexpire(qe, st.now, &next), st.expired) << st.now - t;
        EXPECT_EQ(next, st.next) << st.now - t;
    }
    qe_free(qe);
}

// ---- pending flush -------------------------------------------------------------------------

oppending_t *pending_for(QE *qe)
{
    oppending_t *op = oppending_create();
    op->flags = OPPENDING_MESSAGE | OPPENDING_WANTS_RESPONSE;
    op->qepdu = qepdu_create();
    op->qepdu->qe = qe;
    return op;
}

// Entries whose operations were not written go back without delay; those
// with an operation on the wire are retried after RETRYTIME; an entry of a
// proxied session is dropped once however many parts it had pending.
TEST_F(RetryTest, PendingFlushGivesEveryEntryBack)
{
    connector_t *c = make("fl", [](connconf_t *d) { d->retrytime = 40; });
    connectorchild_t *cc = connector_createchild(c);
    QE *unsent = entry(1), *sent = entry(2), *both = entry(3), *proxied = entry(4);
    proxied->flags |= QE_FLAG_PROXIED;
    cc->qe = unsent;
    pbuf_append(cc->pending_messages, pending_for(unsent));
    pbuf_append(cc->pending_messages, pending_for(unsent));
    pbuf_append(cc->pending_messages, pending_for(both));
    pbuf_append(cc->pending_replies, pending_for(proxied));
    pbuf_append(cc->pending_replies, pending_for(proxied));
    for (QE *qe : {sent, both}) {
        opsent_t *rec = opsent_create();
        rec->qepdu = qepdu_create();
        rec->qepdu->qe = qe;
        opsent_table_append(cc->opssent, rec);
    }
    struct timeval before;
    gettimeofday(&before, nullptr);
    connector_ccops_flush(cc);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(pbuf_size(cc->pending_messages), 0);
    EXPECT_EQ(pbuf_size(cc->pending_replies), 0);
    EXPECT_EQ(opsent_table_size(cc->opssent), 0);
    std::vector<QE *> back = take_queued(c);
    ASSERT_EQ(back.size(), 3u);
    for (QE *qe : back) {
        SCOPED_TRACE(qe->id_private);
        if (qe->id_private == 1) {
            EXPECT_EQ(qe->tries, 0) << "put back unchanged";
        } else {
            EXPECT_EQ(qe->tries, 1) << "retried";
            EXPECT_GE(qe->holduntil.tv_sec, before.tv_sec + 40);
        }
        qe_free(qe);
    }
    EXPECT_TRUE(g_ended.empty());
}

} // namespace

namespace {

// A proxy master flushes its partner's operations from its own thread
// while the partner's worker may be choosing its retry values: the hold
// delay both write stays whole (TSan reports a plain field here).
TEST_F(RetryTest, PartnerFlushAndRetryValuesShareTheHoldDelay)
{
    connector_t *c = make("hd", [](connconf_t *d) { d->retrytime = 7; });
    connectorchild_t *cc = connector_createchild(c);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done.load())
            connector_update_retries(cc, 0, 1, 2);
    });
    for (int i = 0; i < 200; i++) {
        opsent_t *rec = opsent_create();
        rec->qepdu = qepdu_create();
        rec->qepdu->qe = entry(1000 + i);
        mutex_lock(cc->opssent_lock);
        opsent_table_append(cc->opssent, rec);
        mutex_unlock(cc->opssent_lock);
        connector_ccops_flush(cc);
        for (QE *qe : take_queued(c))
            qe_free(qe);
    }
    done = true;
    worker.join();
    EXPECT_TRUE(g_ended.empty());
}

} // namespace
