// The serve loops of the worker threads, the per-pass checks, taking and
// sending the next entry, keep-alive and polls, the ROUTE worker and HOLD.
// See connectorserve.h.
#include "connectorserve.h"

#include <cstring>
#include <map>
#include <string_view>
#include <mutex>
#include <pthread.h>
#include <string>

#include "cond.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "csm.h"
#include "deadline.h"
#include "dllout.h"
#include "gsm.h"
#include "http.h"
#include "httpserver.h"
#include "log.h"
#include "mmsclient.h"
#include "mutex.h"
#include "pbuf.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "qapserver.h"
#include "qstats.h"
#include "queue.h"
#include "routelog.h"
#include "smtp.h"
#include "smtpserver.h"
#include "tcp.h"
#include "util.h"
#include "vbuf.h"
#include "yxe.h"
#include "connectorlog-internal.h"

namespace {

bool up(thread_state_t s)
{
    return s == ZORVTHREADSTATE_CONNECTED || s == ZORVTHREADSTATE_BOUND;
}

connectorthread_hooks_t thread_hooks()
{
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    return h;
}

void proxy_clearflags(connectorchild_t *cc, int bits)
{
    if (!cc || !cc->proxyinfo)
        return;
    mutex_lock(cc->proxyinfo->flaglock);
    cc->proxyinfo->flags &= ~bits;
    mutex_unlock(cc->proxyinfo->flaglock);
}

// the pairing the instance is in (0 for none)
unsigned long long session_pairing(connectorchild_t *cc)
{
    return cc->proxyinfo ? __atomic_load_n(&cc->proxyinfo->pairing, __ATOMIC_ACQUIRE) : 0;
}

void set_proxy_state(connectorchild_t *cc, int state)
{
    mutex_lock(cc->threadlock);
    cc->proxy_state = state;
    mutex_unlock(cc->threadlock);
}

// the loop of an OUTGOING connector whose protocol has one of its own;
// nullptr for the session loop of the message-centre protocols
typedef int (*serve_t)(connectorthread_t *ct);
serve_t own_loop(protocol_t p)
{
    switch (p) {
    case PROTOCOL_HTTP:
        return http_serve;
    case PROTOCOL_SMTP:
        return smtp_serve;
    case PROTOCOL_GSM:
        return gsm_serve;
    case PROTOCOL_YXE:
        return yxe_serve;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        return mms_serve;
    case PROTOCOL_DLL:
        return dll_serve;
    case PROTOCOL_ROUTE:
        return [](connectorthread_t *ct) { return router_serve(ct->cc); };
    default:
        return nullptr;
    }
}

// the loop of an INCOMING connector's sessions; nullptr for the others
serve_t incoming_loop(protocol_t p)
{
    if (connector_http_served(p))
        return http_server;
    return p == PROTOCOL_SMTP ? smtp_server : nullptr;
}

long usecs_until(const struct timeval *until, const struct timeval *now)
{
    return (long)(until->tv_sec - now->tv_sec) * 1000000L + (until->tv_usec - now->tv_usec);
}

// The wait of an instance whose window is full, made only while it is
// still full. The window was counted when the pass began; a response read
// since then may have made room and woken the condition before anyone
// waited on it, and the worker would then sit out the whole second with
// room in its window. The wake-up count read before counting again tells
// whether such a signal came between the count and the wait.
void wait_while_window_full(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    // (from the pass's beginning when the serve loop noted it: an answer
    // handed over since counts too)
    unsigned seen = ct->wakeups_noted ? ct->wakeups_seen
                                      : __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
    mutex_lock(cc->opssent_lock);
    int sent = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    mutex_lock(cc->pending_messages_lock);
    pbuf_compress(cc->pending_messages);
    int pending = pbuf_size(cc->pending_messages);
    mutex_unlock(cc->pending_messages_lock);
    zorvcond_lock(cc->cond);
    bool wait = pending + sent >= ct->opsmaxpending &&
                __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST) == seen;
    // taking nothing, as when waiting
    ct_getqeorwait(ct, QE_MATCH_NOTHING | QE_MATCH_LOCKED | (wait ? QE_MATCH_WAIT : 0), nullptr);
    zorvcond_unlock(cc->cond);
}

// seconds between two warnings that a connector's sessions are all busy
constexpr int kBusyWarningInterval = 60;
// milliseconds between two looks at a full connector's listening sockets
constexpr long long kBusyLookMs = 1000;

// Entries taken in one pass after the first, when they are waiting
// already: they go out in the pass's one write. The window bounds them
// first: a sender takes everything queued for it that its window has room
// for.
constexpr int kMoreEntriesPerPass = QE_AHEAD_MAX - 1;

int queue_message(connectorthread_t *ct, int *docontinue, bool may_wait,
                  qe_ahead_t *ahead = nullptr);

// Gives back, at the end of the pass (or of the thread, cancelled), what
// the pass took ahead and did not send.
class AheadGuard {
public:
    AheadGuard(connectorchild_t *cc, qe_ahead_t *ahead) : cc_(cc), ahead_(ahead) {}
    ~AheadGuard() { connector_return_ahead(cc_, ahead_); }
    AheadGuard(const AheadGuard &) = delete;
    AheadGuard &operator=(const AheadGuard &) = delete;

private:
    connectorchild_t *cc_;
    qe_ahead_t *ahead_;
};

} // namespace

extern "C" {

int connector_sms_protocol(protocol_t p)
{
    return p == PROTOCOL_UCP || p == PROTOCOL_CIMD2 || p == PROTOCOL_SMPP || p == PROTOCOL_OIS;
}

int connector_http_served(protocol_t p)
{
    switch (p) {
    case PROTOCOL_HTTP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        return 1;
    default:
        return 0;
    }
}

// ---- which loop serves which session -----------------------------------------------------

int protocol_server(connectorchild_t *cc)
{
    static const char *fn = "protocol_server";
    if (!cc || !cc->connector)
        return 0;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, cc_name(cc));
    connectorthread_t *ct = connectorthread_create(cc, 0);
    cc->lastop = ct->now.tv_sec;
    if (c->protocol == PROTOCOL_QAP) {
        qap_server(ct);
        connector_disconnect(cc);
        cc_linger_over(cc);
    } else if (serve_t loop = incoming_loop(c->protocol)) {
        loop(ct);
        connector_disconnect(cc);
        cc_linger_over(cc);
    } else if (connector_sms_protocol(c->protocol)) {
        // the worker writes the replies of the session itself
        ct->flags = 0x2;
        connector_sms_serve(ct);
    } else {
        connector_disconnect(cc);
    }
    ct_update(ct);
    connector_reader_has_failed(ct);
    connectorthread_free(ct);
    return 1;
}

int connector_protocol_served(const connector_t *c)
{
    if (!c)
        return 0;
    protocol_t p = c->protocol;
    // the session loop of the message-centre protocols needs the module's
    // reader of operations
    if (connector_sms_protocol(p))
        return c->func_readoperation ? 1 : 0;
    // every other protocol has a loop of its own
    return 1;
}

int connector_sms_serve(connectorthread_t *ct)
{
    static const char *fn = "connector_sms_serve";
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    int delay = conf ? conf->delayfirstmessage : 0;
    if (delay > 0) {
        // the first message of the session waits; the other instances
        // see the hold too
        mutex_lock(c->reroutelock);
        c->holduntil.tv_sec = cc->lastop + delay;
        c->holduntil.tv_usec = 0;
        mutex_unlock(c->reroutelock);
    }
    if (c->type == CONNECTOR_TYPE_OUTGOING) {
        // an MMS instance may switch its connector's protocol while
        // another starts its session
        const int protocol = __atomic_load_n(reinterpret_cast<int *>(&c->protocol), __ATOMIC_ACQUIRE);
        if (serve_t loop = own_loop((protocol_t)protocol))
            return loop(ct);
    }
    bool serve = true;
    if (c->type == CONNECTOR_TYPE_INCOMING && conf && conf->proxies) {
        // without a partner the client's log-in is refused and its
        // session ends
        if (connector_getproxyinstance(cc) > 0) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s successfully connected to proxy instance\n", fn,
                  cc_name(cc));
        } else {
            serve = false;
            if (c->func_refuse_login)
                c->func_refuse_login(ct);
        }
    }
    if (cc->proxyinfo)
        cc->proxyinfo->served = session_pairing(cc);
    time_t stats_at = 0;
    while (serve) {
        ct_update(ct);
        if ((ct->cc_flags & CC_F_LINGER) && up(ct->state) && !(ct->cc_flags & CC_F_ABORT)) {
            connector_linger_close(ct);
            break;
        }
        if (ct_is_terminating(ct) || (ct->cc_flags & CC_F_ABORT))
            break;
        if (cc->proxyinfo && up(ct->state))
            if (unsigned long long p = session_pairing(cc))
                cc->proxyinfo->served = p;
        mutex_lock(cc->threadlock);
        time_t alive = cc->reader_alive_at;
        mutex_unlock(cc->threadlock);
        if (alive > 0)
            CCLOG(cc, XLOG_DEBUG2, "%s: %s reader alive %ld seconds ago, abortrequested=%d\n", fn,
                  cc_name(cc), (long)(ct->now.tv_sec - alive),
                  (ct->cc_flags & CC_F_ABORT) ? 1 : 0);
        if (connector_reader_has_failed(ct))
            continue;
        if (ct->now.tv_sec != stats_at) {
            stats_at = ct->now.tv_sec;
            qstats_check(c->qstats, stats_at);
            qstats_check(cc->qstats, stats_at);
        }
        ct_checkrefresh(ct, 0);
        connector_warn_if_connections_wait(cc);
        connector_start_reader(ct);
        bool idle = !up(ct->state);
        // a wake-up for the shared queue is for a sender whose session is up
        if (idle)
            connector_pass_on_owed_wakeup(cc);
        if (ct_early_exit(ct, idle ? 1 : 0) ||
            (idle && ct->reader_state != ZORVTHREADSTATE_DEAD))
            break;
        connector_dobreak_t db{0};
        if (connector_disconnect_if_needed(ct, &db)) {
            if (db.dobreak)
                break;
            continue;
        }
        if (connector_handle_expired(ct) || connector_maxfailsleep(ct))
            continue;
        db.dobreak = 0;
        if (connector_connect_if_needed(ct, idle ? 1 : 0, &db)) {
            if (db.dobreak)
                break;
            continue;
        }
        // The replies, the entries taken and the pending messages of this
        // pass go out in one write, in that order (before any wait); an
        // answer handed over after the replies were looked at cuts the
        // pass's wait short.
        ct->wakeups_seen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
        ct->wakeups_noted = 1;
        ct_batch_begin(ct);
        connector_send_replies(ct);
        int docontinue = 0;
        int took = connector_queue_message(ct, &docontinue);
        // what this pass had no room for goes to the next idle instance
        // once the pass has taken its fill, not when that one's wait runs
        // out
        auto hand_on = [cc] {
            cc->pass_on_due = 0;
            connector_pass_on_wakeup(cc);
        };
        // entries waiting already join the same write, each taken with
        // the checks of a pass of its own; they are selected together
        if (took && !docontinue) {
            qe_ahead_t ahead{};
            AheadGuard give_back(cc, &ahead);
            for (int more = 0;
                 took && !docontinue && more < kMoreEntriesPerPass && ct_batch_open(ct); more++)
                took = queue_message(ct, &docontinue, false, &ahead);
            hand_on();
        } else if (cc->pass_on_due) {
            hand_on();
        }
        int dobreak = 0;
        if (!docontinue)
            connector_send_all_messages(ct, &dobreak);
        if (ct_batch_end(ct) != 0)
            dobreak = 1;
        if (docontinue && !dobreak)
            continue;
        if (dobreak)
            break;
        if (ct->state == ZORVTHREADSTATE_DEAD) {
            CCLOG(cc, XLOG_ERROR, "%s: %s thread died\n", fn, cc_name(cc));
            break;
        }
        check_pollreceive(ct, 0, nullptr);
        ct_keepalive(ct);
        CCLOG(cc, XLOG_DEBUG2,
              "%s: %s after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n",
              fn, cc_name(cc), ct->reader_state, ct->cc_flags, ct->proxy_state, cc_getproxyflags(cc));
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n", fn,
          cc_name(cc), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc), ct->proxy_state);
    cc_closereader(cc);
    connectorthread_hooks_t h = thread_hooks();
    // read again: the loop's safe points moved this thread's pin to the
    // block of the last refresh, and the block read at the start may be gone
    conf = connector_conf(c);
    const bool keep_line =
        c->type == CONNECTOR_TYPE_INCOMING && conf && conf->conntype == CONNECTOR_CONNTYPE_MODEM;
    // The pairing is undone and the proxy state reset while no master can
    // claim the instance (it is aborting until connector_disconnect has
    // made it idle): a claim made once it is idle is never overwritten.
    if (!keep_line)
        cc_setflags(cc, CC_F_ABORT);
    // A claim made while the session was closing (its partners' side
    // ended, the connection closed, the instance idle and free for a
    // moment before this) is for a pairing the session never took up:
    // it is left to the next session, which connects for it.
    const unsigned long long now = session_pairing(cc);
    const unsigned long long served = cc->proxyinfo ? cc->proxyinfo->served : 0;
    if (now != 0 && now != served && !proxy_pairing_over(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s claimed for another pairing while closing, kept\n", fn,
              cc_name(cc));
    } else {
        if (h.proxy_disconnect_me)
            h.proxy_disconnect_me(cc);
        proxy_clearflags(cc, PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING);
        set_proxy_state(cc, PROXY_FREE);
    }
    if (cc->proxyinfo)
        cc->proxyinfo->served = 0;
    if (keep_line) {
        // the line stays open for the next call
        if (h.modem_disconnect)
            h.modem_disconnect(cc, 1);
        cc_clearflags(cc, CC_F_ABORT);
    } else {
        connector_disconnect(cc);
    }
    cc_clearflags(cc, CC_F_CLOSING);
    connector_clearcurrent(cc, nullptr);
    cc_linger_over(cc);
    return 1;
}

// ---- per-pass checks ------------------------------------------------------------------------

int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue)
{
    if (dobreak)
        *dobreak = 0;
    if (docontinue)
        *docontinue = 0;
    if (!ct || !ct->cc)
        return 1;
    ct_update(ct);
    int rc = ct_early_exit(ct, 1);
    if (rc) {
        if (dobreak)
            *dobreak = 1;
        return rc;
    }
    if (connector_checktimeout(ct))
        ct_update(ct);
    rc = connector_blocked(ct->cc, &ct->now);
    if (rc && docontinue)
        *docontinue = 1;
    return rc;
}

int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue)
{
    if (dobreak)
        *dobreak = 0;
    if (docontinue)
        *docontinue = 0;
    if (!ct || !ct->cc)
        return 1;
    ct_update(ct);
    int rc = ct_is_terminating(ct) || connector_timedout(ct) ||
             (ct->cc_flags & CC_F_CLOSE_AFTER_REPLIES);
    if (rc) {
        if (dobreak)
            *dobreak = 1;
        return 1;
    }
    connector_warn_if_connections_wait(ct->cc);
    rc = connector_blocked(ct->cc, &ct->now);
    if (rc && docontinue)
        *docontinue = 1;
    return rc;
}

int connector_blocked(connectorchild_t *cc, const struct timeval *now)
{
    static const char *fn = "connector_blocked";
    if (!cc || !cc->connector)
        return 0;
    connector_checkrefresh(cc, 0);
    struct timeval t;
    if (now)
        t = *now;
    else
        gettimeofday(&t, nullptr);
    connector_t *c = cc->connector;
    mutex_lock(c->reroutelock);
    long left = usecs_until(&c->holduntil, &t);
    mutex_unlock(c->reroutelock);
    if (left <= 0) {
        if (cc_getstate(cc) == ZORVTHREADSTATE_ERROR) {
            cc_setstate(cc, ZORVTHREADSTATE_IDLE);
            cc_clear_error(cc);
        }
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Holding for %ld.%06ld more seconds.\n", fn, cc_name(cc),
          left / 1000000L, left % 1000000L);
    if (left >= 1000000L)
        xpause(1000);
    else
        xpause((unsigned)(left / 1000 > 0 ? left / 1000 : 1));
    return 1;
}

// Nobody leading on the listening sockets is seen by their lock being
// free; an instance that leads or waits to lead holds it or soon will, and
// then nothing waits.
void connector_warn_if_connections_wait(connectorchild_t *cc)
{
    static std::mutex lock;
    // by connector name, so that a refresh's new connector blocks take the
    // old ones' places
    struct Busy {
        long long warned = 0; // the last warning (s)
        long long looked = 0; // the last look at the sockets (ms)
    };
    static std::map<std::string, Busy, std::less<>> busy;
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    if (c->type != CONNECTOR_TYPE_INCOMING || !c->lock || !conf || conf->instances <= 0)
        return;
    int inuse = 0;
    connector_instances_inuse(c, &inuse, nullptr);
    if (inuse < conf->instances)
        return;
    // within the minute after a warning nothing is looked at, and between
    // warnings the listening sockets once a second: this runs at every
    // pass of a full connector's sessions, which is every command they
    // read, and a poll for each would cost them more than the command
    const long long now_ms = deadline_now_ms();
    const long long now = now_ms / 1000;
    {
        std::lock_guard<std::mutex> g(lock);
        const std::string_view name = c->name ? c->name : "";
        auto it = busy.find(name);
        if (it == busy.end())
            it = busy.emplace(std::string(name), Busy{}).first;
        Busy &b = it->second;
        if (b.looked != 0 && now_ms - b.looked < kBusyLookMs)
            return;
        if (b.warned != 0 && now - b.warned < kBusyWarningInterval)
            return;
        b.looked = now_ms;
    }
    if (pthread_mutex_trylock(&c->lock->mutex) != 0)
        return;
    const bool waiting = connector_connections_wait(c) != 0;
    mutex_unlock(c->lock);
    if (!waiting)
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        long long &last = busy[c->name ? c->name : ""].warned;
        if (last != 0 && now - last < kBusyWarningInterval)
            return;
        last = now;
    }
    CCLOG(cc, XLOG_WARNING,
          "%s: %s every one of the %d instances of connector %s serves a session, "
          "connections wait\n",
          "connector_warn_if_connections_wait", cc_name(cc), conf->instances,
          c->name ? c->name : "");
}

// ---- taking and sending the next entry -----------------------------------------------------

int connector_queue_message(connectorthread_t *ct, int *docontinue)
{
    return queue_message(ct, docontinue, true);
}

} // extern "C"

namespace {

int queue_message(connectorthread_t *ct, int *docontinue, bool may_wait, qe_ahead_t *ahead)
{
    static const char *fn = "connector_queue_message";
    if (docontinue)
        *docontinue = 0;
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    bool maysend = true;
    // the pending limit alone keeps this pass from sending
    bool full = false;
    if (ct->cc_flags & CC_F_BOUNCE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is bouncing.\n", fn,
              cc_name(cc));
        maysend = false;
    } else if (ct->connector_flags[1] & CONN_F2_BLOCKED) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is forced closed.\n", fn,
              cc_name(cc));
        maysend = false;
    }
    int pflags = cc_getproxyflags(cc);
    if (maysend && !(pflags & PROXYINFO_RAW) &&
        ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n", fn,
              cc_name(cc), ct->pending_messages, ct->opssent, ct->opsmaxpending);
        maysend = false;
        full = true;
    }
    mutex_lock(cc->threadlock);
    ct->state = cc->threadstate;
    ct->bindtype = cc->bindtype;
    ct->proxy_state = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d flags 0x%02x bound? %s bind type %d\n", fn,
          cc_name(cc), ct->proxy_state, pflags,
          ct->state == ZORVTHREADSTATE_BOUND ? "yes" : "no", ct->bindtype);
    if (ct->proxy_state < PROXY_CONNECTED && ct->state != ZORVTHREADSTATE_BOUND) {
        maysend = false;
        full = false;
    }
    if (ct->proxy_state == PROXY_CONNECTED && (pflags & PROXYINFO_OWN_LOGIN)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for login reply, not sending anything more now\n",
              fn, cc_name(cc));
        maysend = false;
        full = false;
    }
    if (ct->proxy_state < PROXY_CONNECTED) {
        bool hold = (ct->connector_flags[0] & CONN_F_HOLD) != 0;
        if ((c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX) ||
            (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX) || hold) {
            maysend = false;
            full = false;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d at %d bindtype %d hold %d\n", fn, cc_name(cc),
                  0, __LINE__, ct->bindtype, hold ? 1 : 0);
        }
    }
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    if (maysend) {
        mutex_lock(cc->queuelock);
        qe = cc->qe;
        cc->qe = nullptr;
        mutex_unlock(cc->queuelock);
    }
    if (!qe) {
        mutex_lock(c->reroutelock);
        long left = usecs_until(&c->holduntil, &ct->now);
        mutex_unlock(c->reroutelock);
        if (left > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", fn,
                  cc_name(cc), left / 1000000L, left % 1000000L);
            maysend = false;
            full = false;
        }
        if (!may_wait && (!maysend || full))
            return 0;
        // nothing written is held back while this thread waits
        if (may_wait)
            ct_batch_flush(ct);
        if (full) {
            // a wake-up for the shared queue is for a sender with room
            connector_pass_on_owed_wakeup(cc);
            wait_while_window_full(ct);
            return 0;
        }
        if (ahead && maysend) {
            // as many as the window and this pass have room for
            if (!ahead->filled) {
                int room = ct->opsmaxpending - (ct->pending_messages + ct->opssent);
                ct_take_ahead(ct, ahead, room < kMoreEntriesPerPass ? room : kMoreEntriesPerPass);
            }
            if (ahead->next < ahead->n)
                qe = ahead->qes[ahead->next++];
        }
        if (!qe) {
            // the session's pass hands the news of what it leaves in the
            // queue on once it has taken its fill (a sibling woken at its
            // first entry would mostly find the rest taken)
            int match = (maysend ? 0 : QE_MATCH_NOTHING) | QE_MATCH_PASS_ON_LATER;
            if (may_wait)
                match |= QE_MATCH_WAIT;
            qe = ct_getqeorwait(ct, match, &domain);
            if (!qe)
                return 0;
        }
    }
    // The mail domain is settled on the instance's current entry: an entry
    // that cannot go now stays there (another domain's session is to be
    // opened for it) or went to the retry rules (no domain at all), and is
    // never lost or sent on a session that was closed for it.
    mutex_lock(cc->queuelock);
    QE *current = cc->qe;
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
    if (current)
        connector_retryqe(cc, current);
    char id[40];
    snprintf(id, sizeof id, "%s", qe_id_s(qe));
    if (connector_usedomain(ct, domain) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' not sent on this session\n", fn, cc_name(cc), id);
        if (docontinue)
            *docontinue = 1;
        return 0;
    }
    mutex_lock(cc->queuelock);
    qe = cc->qe;
    cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    if (!qe)
        return 0;
    ct_send_qe(ct, qe);
    return 1;
}

} // namespace

extern "C" {

// ---- keep-alive and polls ------------------------------------------------------------------

void ct_keepalive(connectorthread_t *ct)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (ct->state != ZORVTHREADSTATE_BOUND || (ct->cc_flags & CC_F_ABORT) || ct_is_terminating(ct) ||
        !c->func_keepalive)
        return;
    const connconf_t *conf = connector_conf(c);
    if (!conf || conf->keepalive <= 0 || ct->now.tv_sec - cc->lastop < conf->keepalive ||
        cc->instance >= conf->persistent_instances)
        return;
    // The pass's copy of the state can be older than the session: a logout
    // answered since then has left it unbound, and a keep-alive must not
    // follow the unbind on the wire. Looked at only when one is due, so
    // that a pass takes no lock for it.
    if (cc_getstate(cc) != ZORVTHREADSTATE_BOUND)
        return;
    c->func_keepalive(ct);
    cc->lastop = ct->now.tv_sec;
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg)
{
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    if (!c->func_pollreceive || !conf || conf->pollreceive == 0 ||
        ct->now.tv_sec - cc->lastpollreceive < conf->pollreceive)
        return 0;
    if (checkonly)
        return 1;
    if (ct->state != ZORVTHREADSTATE_BOUND || cc_getstate(cc) != ZORVTHREADSTATE_BOUND)
        return 0;
    c->func_pollreceive(ct, arg);
    cc->lastpollreceive = ct->now.tv_sec;
    return 1;
}

// ---- the ROUTE worker ------------------------------------------------------------------------

int router_serve(connectorchild_t *cc)
{
    static const char *fn = "router_serve";
    if (!cc || !cc->connector)
        return 0;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    connectorthread_t *ct = connectorthread_create(cc, 0);
    bool inuse = false;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        if (!qe) {
            if (inuse) {
                cc_setstate(cc, ZORVTHREADSTATE_IDLE);
                cc_unregister_instance(cc);
                inuse = false;
            }
            continue;
        }
        if (!inuse) {
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            cc_register_instance(cc);
            inuse = true;
        }
        qe_option_delete(qe, QAP_OPTION_ROUTE);
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        connector_queue_delete(ct, qe);
        char id[40];
        snprintf(id, sizeof id, "%s", qe_id_s(qe));
        if (connector_handle_received(cc, qe, nullptr) != 0)
            routelog_updatestatus_values(id, QAP_STATUS_ORPHANED, -1, 0);
        const connconf_t *conf = connector_conf(c);
        if (conf && conf->msgdelay > 0) {
            ct_drop_pins(ct);
            xpause((unsigned)conf->msgdelay); // milliseconds already
        }
    }
    connectorthread_free(ct);
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    cc_unregister_instance(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    return 1;
}

// ---- HOLD and the before-send plugins ------------------------------------------------------

void connector_hold(connectorchild_t *cc, connector_t *connector, int hold)
{
    static const char *fn = "connector_hold";
    if (!connector)
        connector = cc ? cc->connector : nullptr;
    if (!connector)
        return;
    bool changed = false;
    mutex_lock(connector->flaglock);
    int flags = __atomic_load_n(&connector->flags, __ATOMIC_ACQUIRE);
    if (hold && !(flags & CONN_F_HOLD)) {
        __atomic_store_n(&connector->flags, flags | CONN_F_HOLD, __ATOMIC_RELEASE);
        changed = true;
    } else if (!hold && (flags & CONN_F_HOLD)) {
        __atomic_store_n(&connector->flags, flags & ~CONN_F_HOLD, __ATOMIC_RELEASE);
        changed = true;
    }
    mutex_unlock(connector->flaglock);
    if (!changed)
        return;
    CONNLOG(connector, XLOG_DEBUG2, hold ? "%s: %s now on hold: %s\n" : "%s: %s no longer on hold: %s\n",
            fn, cc ? cc_name(cc) : conn_name(connector), conn_name(connector));
    bool woke = !hold;
    if (woke)
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
}

int connector_plugin_before_send2(connectorchild_t *cc, QE *qe)
{
    if (!cc || !qe)
        return 0;
    vbuf_t text;
    vbuf_init0(&text);
    int rc = connector_plugin_before_send(cc, qe, &text);
    if (rc != 0)
        connector_retry_or_terminate(cc, qe, QAP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, rc,
                                     text.len > 0 ? vbuf_notnull(&text) : nullptr);
    vbuf_freeptr(&text);
    return rc;
}

void connectorserve_install_hooks(void)
{
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    h.sms_serve = connector_sms_serve;
    h.closereader = cc_closereader;
    connectorthread_set_hooks(&h);
}

} // extern "C"
