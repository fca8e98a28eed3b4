// Closing sessions, the operator's forced close and the walkers of the
// closing of all connectors. See connectorserver.h.
#include "connectorserver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "accesstype.h"
#include "confutils.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorstate.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "deadline.h"
#include "csm.h"
#include "dlr.h"
#include "dlrpending.h"
#include "dns.h"
#include "dynconf3.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "profiling.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

bool live(thread_state_t s)
{
    return s != ZORVTHREADSTATE_NULL && s != ZORVTHREADSTATE_DEAD;
}

bool up(thread_state_t s)
{
    return s == ZORVTHREADSTATE_CONNECTED || s == ZORVTHREADSTATE_BOUND;
}

// a client's logout handed to partners that have not answered yet (or
// whose last answer is being handed to the client), and
// not for longer than PROXY_LOGOUT_WAIT_MS
bool logout_relayed(connectorchild_t *cc)
{
    if (!cc->proxyinfo)
        return false;
    long long now = deadline_now_ms();
    mutex_lock(cc->proxyinfo->lock);
    bool waiting = __atomic_load_n(&cc->proxyinfo->answering, __ATOMIC_ACQUIRE) > 0 ||
                   (cc->proxyinfo->post_logout_response != nullptr &&
                    pbuf_size(cc->proxyinfo->entries) > 0 &&
                    now - cc->proxyinfo->logout_at_ms < PROXY_LOGOUT_WAIT_MS);
    mutex_unlock(cc->proxyinfo->lock);
    return waiting;
}

void proxy_setflags(connectorchild_t *cc, int bits, bool on)
{
    if (!cc || !cc->proxyinfo)
        return;
    mutex_lock(cc->proxyinfo->flaglock);
    if (on)
        cc->proxyinfo->flags |= bits;
    else
        cc->proxyinfo->flags &= ~bits;
    mutex_unlock(cc->proxyinfo->flaglock);
}

connectorthread_hooks_t thread_hooks()
{
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    return h;
}

void closereader(connectorchild_t *cc)
{
    connectorthread_hooks_t h = thread_hooks();
    if (h.closereader)
        h.closereader(cc);
}

int has_flag_bits(opsent_t *op, void *bits)
{
    return (op->flags & *(int *)bits) ? 1 : 0;
}

// removes and frees the sent records with one of the flag bits; how many
int drop_sent(connectorchild_t *cc, int bits)
{
    pbuf_t *dropped = pbuf_create(8, 8, opsent_free);
    mutex_lock(cc->opssent_lock);
    int n = opsent_table_extract_if(cc->opssent, has_flag_bits, &bits, dropped);
    mutex_unlock(cc->opssent_lock);
    pbuf_free(dropped);
    return n;
}

time_t monotonic_secs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// how long a lingering close waits for the peer: its response time-out, at
// most CONNECTOR_LINGER_MAX_MS
long long linger_ms(connectorchild_t *cc)
{
    const connconf_t *conf = connector_conf(cc->connector);
    if (!conf)
        return CONNECTOR_LINGER_MAX_MS;
    return std::min<long long>(std::max(conf->opsentexpires, 0) * 1000LL, CONNECTOR_LINGER_MAX_MS);
}

// The sessions that one thread serves, reading a request and writing its
// answer before it reads the next: the HTTP-type servers, SMTP and the
// management protocol.
bool served_alone(const connector_t *c)
{
    return connector_http_served(c->protocol) || c->protocol == PROTOCOL_SMTP ||
           c->protocol == PROTOCOL_QAP;
}

// the sessions that get a lingering close: those whose reader answers
// requests in order and whose protocol drops requests while it lingers,
// and those served by one thread
bool may_linger(connectorchild_t *cc)
{
    const connector_t *c = cc->connector;
    if (!c || c->type != CONNECTOR_TYPE_INCOMING || cc->csm)
        return false;
    if (!served_alone(c) && (!c->func_readoperation ||
                             (c->protocol != PROTOCOL_SMPP && c->protocol != PROTOCOL_UCP)))
        return false;
    const connconf_t *conf = connector_conf(c);
    return conf && conf->conntype == CONNECTOR_CONNTYPE_TCP && !conf->proxies;
}

// Nothing is left to wait for on a session whose write side is shut: no
// sent operation awaits its answer, the peer's system holds every byte
// written (the end of the stream included) and no input waits. Closed now,
// the connection loses nothing; a peer that keeps its end open would hold
// the stop or the refresh for the whole time otherwise.
bool nothing_awaited(connectorchild_t *cc)
{
    mutex_lock(cc->opssent_lock);
    const int sent = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    if (sent > 0 || cc_input_waiting(cc))
        return false;
    BUFF *fb = fd_fb_get(cc->FD);
    int unacknowledged = 1;
    if (fb && fb->fd >= 0 && ioctl(fb->fd, SIOCOUTQ, &unacknowledged) != 0)
        unacknowledged = 1;
    fd_fb_release(cc->FD, fb);
    return unacknowledged == 0;
}

// The general log names an idle close's reason, once a connection: the
// connector log's DISCONNECT says only that the session ended, and a peer
// that keeps no traffic going (a centre without enquire_link) is otherwise
// dropped and back again without a word of why.
void say_idle_close(connectorchild_t *cc, int seconds, const char *account)
{
    if (__atomic_fetch_or(&cc->session_said, CC_SAID_IDLE_CLOSE, __ATOMIC_RELAXED) &
        CC_SAID_IDLE_CLOSE)
        return;
    if (account)
        CCLOG(cc, XLOG_INFO,
              "%s: %s closing the session: idle %d s (the idle time-out of account `%s')\n",
              "connector_timedout", cc_name(cc), seconds, account);
    else
        CCLOG(cc, XLOG_INFO, "%s: %s closing the session: idle %d s (IDLETIMEOUT)\n",
              "connector_timedout", cc_name(cc), seconds);
}

} // namespace

extern "C" {

// ---- close decisions -------------------------------------------------------------------

int connector_timedout(connectorthread_t *ct)
{
    static const char *fn = "connector_timedout";
    if (!ct || !ct->cc)
        return 0;
    connectorchild_t *cc = ct->cc;
    if (ct->cc_flags & CC_F_ABORT) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s abort\n", fn, cc_name(cc));
        return 1;
    }
    if (ct->cc_flags & CC_F_BOUNCE)
        return 1;
    if (ct->connector_flags[1] & CONN_F2_BLOCKED)
        return 1;
    const connconf_t *conf = connector_conf(cc->connector);
    int idletimeout = conf ? conf->idletimeout : 0;
    long idle = (long)(ct->now.tv_sec - cc->lastop);
    if (idletimeout > 0 && idle >= idletimeout) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s timed out with idletimeout %d, has been %ld seconds\n", fn,
              cc_name(cc), idletimeout, idle);
        say_idle_close(cc, idletimeout, nullptr);
        return 1;
    }
    bool user_timeout = false;
    int user_seconds = 0;
    std::string user;
    mutex_lock(cc->userlock);
    if (accessuser_t *au = cc->au) {
        mutex_lock(au->lock);
        if (au->idletimeout > 0 && idle >= au->idletimeout) {
            user_timeout = true;
            user_seconds = au->idletimeout;
            user = au->user ? au->user : "";
        }
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    if (user_timeout) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s user `%s' timed out\n", fn, cc_name(cc), user.c_str());
        say_idle_close(cc, user_seconds, user.c_str());
        return 1;
    }
    return 0;
}

int connector_login_required(connectorchild_t *cc)
{
    const connector_t *c = cc ? cc->connector : nullptr;
    if (!c || c->type != CONNECTOR_TYPE_INCOMING)
        return 0;
    const connconf_t *conf = connector_conf(cc->connector);
    if (!conf)
        return 0;
    switch (c->protocol) {
    case PROTOCOL_SMPP:
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_OIS:
        return conf->users ? 1 : 0;
    case PROTOCOL_SMTP:
        return conf->xauth ? 1 : 0;
    default:
        return 0;
    }
}

long long connector_login_by_ms(connectorchild_t *cc, int logged_in)
{
    if (!cc || logged_in || cc->connected_ms <= 0 || !connector_login_required(cc))
        return 0;
    return cc->connected_ms + CONNECTOR_LOGIN_SECONDS * 1000LL;
}

int connector_login_cap(connectorchild_t *cc, int logged_in, deadline_t *deadline)
{
    const long long by = deadline ? connector_login_by_ms(cc, logged_in) : 0;
    if (by == 0)
        return 0;
    long long left = by - deadline_now_ms();
    struct timeval own;
    if (deadline_remains(deadline, &own) == 0 &&
        (long long)own.tv_sec * 1000 + own.tv_usec / 1000 <= left)
        return 0;
    if (left < 0)
        left = 0;
    deadline_init_usecs((long)(left / 1000), (long)(left % 1000) * 1000, deadline);
    return 1;
}

int connector_login_overdue(connectorchild_t *cc, int logged_in)
{
    if (!cc || logged_in || cc->connected_ms <= 0)
        return 0;
    if (deadline_now_ms() - cc->connected_ms < CONNECTOR_LOGIN_SECONDS * 1000LL)
        return 0;
    if (!connector_login_required(cc))
        return 0;
    CCLOG(cc, XLOG_INFO, "%s: %s not logged in within %d seconds of the connection, closed\n",
          "connector_login_overdue", cc_name(cc), CONNECTOR_LOGIN_SECONDS);
    return 1;
}

int connector_checktimeout(connectorthread_t *ct)
{
    if (!ct || !ct->cc || !up(ct->state) || !connector_timedout(ct))
        return 0;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s idle timeout\n", "connector_checktimeout", cc_name(cc));
    if (cc->connector->func_logout)
        cc->connector->func_logout(ct);
    connector_disconnect(cc);
    return 1;
}

int connector_should_disconnect(connectorthread_t *ct)
{
    static const char *fn = "connector_should_disconnect";
    if (!ct || !ct->cc)
        return 0;
    connectorchild_t *cc = ct->cc;
    // a session held for a reconfiguration stays, whatever its idle time
    if (ct->cc_flags & (CC_F_PAUSED_WORKER | CC_F_PAUSED_READER | CC_F_PARKED)) {
        CCLOG(cc, XLOG_DEBUG2,
              "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n", fn,
              cc_name(cc), ct->state, ct->reader_state, ct->cc_flags);
        return 0;
    }
    if (!up(ct->state))
        return 0;
    if (ct->pending_messages > 0 || ct->opssent > 0)
        return 0;
    mutex_lock(cc->pending_replies_lock);
    int replies = pbuf_size(cc->pending_replies);
    mutex_unlock(cc->pending_replies_lock);
    if (replies > 0)
        return 0;
    int pflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n", fn,
          cc_name(cc), ct->state, ct->cc_flags, ct->proxy_state, pflags);
    if (connector_timedout(ct))
        return 1;
    // A client whose logout went on to its partners gets their answer
    // first: the session stays while the answer is still to come.
    if ((pflags & PROXYINFO_DISCONNECTING) && logout_relayed(cc))
        return 0;
    return (pflags & PROXYINFO_DISCONNECTING) ? 1 : 0;
}

int connector_logout_outgoing(connectorthread_t *ct)
{
    static const char *fn = "connector_logout_outgoing";
    if (!ct || !ct->cc)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->type != CONNECTOR_TYPE_OUTGOING || ct->state != ZORVTHREADSTATE_BOUND ||
        (cc_getproxyflags(cc) & PROXYINFO_LOGGED_OUT))
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s logout\n", fn, cc_name(cc));
    if (!c->func_logout) {
        cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
        ct->state = ZORVTHREADSTATE_CONNECTED;
        return 0;
    }
    int rc = 0;
    if (!(cc_getproxyflags(cc) & PROXYINFO_RAW))
        rc = c->func_logout(ct);
    int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n",
          fn, cc_name(cc), rc, pstate, cc_getproxyflags(cc));
    if (pstate > 0)
        proxy_setflags(cc, PROXYINFO_LOGGED_OUT, true);
    else if (rc == -2)
        cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    else
        cc_clearflags(cc, CC_F_ABORT);
    return 1;
}

int connector_disconnect_if_needed(connectorthread_t *ct, connector_dobreak_t *dobreak)
{
    static const char *fn = "connector_disconnect_if_needed";
    if (dobreak)
        dobreak->dobreak = 0;
    if (!ct || !ct->cc || !connector_should_disconnect(ct))
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->type == CONNECTOR_TYPE_OUTGOING && ct->state == ZORVTHREADSTATE_BOUND &&
        connector_logout_outgoing(ct)) {
        // The session stays bound until the peer answers the logout; an
        // entry taken meanwhile would go out after it, where the peer drops
        // it or its answer is lost with the close, and come back to the
        // retry rules as a failed attempt. The session ends as a bounce:
        // its entries wait for the next one. (A proxied partner's traffic
        // is its client's, and ends with the client's logout.)
        if (cc_getproxystate(cc) == 0)
            cc_setflags(cc, CC_F_BOUNCE);
        return 1;
    }
    const connconf_t *conf = connector_conf(c);
    CCLOG(cc, XLOG_DEBUG, "%s: %s disconnecting, idle timeout %d\n", fn, cc_name(cc),
          conf ? conf->idletimeout : 0);
    if (c->type == CONNECTOR_TYPE_INCOMING && up(ct->state)) {
        cc_setreaderstate(cc, ZORVTHREADSTATE_IDLE);
        if (dobreak)
            dobreak->dobreak = 1;
        return 1;
    }
    if (c->type == CONNECTOR_TYPE_OUTGOING || (conf && conf->conntype == CONNECTOR_CONNTYPE_TCP)) {
        int before = cc_clearflags(cc, CC_F_ABORT);
        // Read before the close, which clears the mark: a partner closed
        // because its pairing ended did not fail to connect (counted as
        // failed, it would be held from every later client for RETRYTIME),
        // and its session ends here. Going on, it would connect again for a
        // pairing that is over, while its reader is still ending it.
        bool pairing_ended = (cc_getproxyflags(cc) & PROXYINFO_DISCONNECTING) != 0;
        // Until the session's end is done (the worker's last step), the
        // instance is not free for another pairing, though the close makes
        // it idle and its reader may already have let the pairing go.
        if (pairing_ended)
            cc_setflags(cc, CC_F_CLOSING);
        connector_gentleclose(cc);
        if (!(before & CC_F_ABORT) && (before & CC_F_UNCONFIRMED) && !pairing_ended) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", fn, cc_name(cc),
                  cc->failedconnects);
            // a connection closed before any read confirmed it failed
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
        }
        if (pairing_ended || (cc_getproxyflags(cc) & PROXYINFO_DISCONNECTING)) {
            if (dobreak)
                dobreak->dobreak = 1;
            return 1;
        }
    } else {
        cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    }
    cc_clearflags(cc, CC_F_BOUNCE);
    return 1;
}

// ---- closing --------------------------------------------------------------------------------

void connector_disconnect(connectorchild_t *cc)
{
    static const char *fn = "connector_disconnect";
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n",
          fn, cc_name(cc), pstate, cc_getproxyflags(cc), cc_getstate(cc), cc_getflags(cc));
    connector_clearcurrent(cc, nullptr);
    cc_clearflags(cc, CC_F_ABORT | CC_F_CLOSE_AFTER_REPLIES);
    if (pstate > 0)
        proxy_setflags(cc, PROXYINFO_DISCONNECTING, true);
    // no new operation starts on the connection from here
    fd_abort(cc->FD);
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    connector_ccops_flush(cc);
    std::string address;
    mutex_lock(cc->userlock);
    zorv_free(cc->systemid);
    cc->systemid = nullptr;
    if (cc->remoteip)
        address = cc->remoteip;
    zorv_free(cc->remoteip);
    cc->remoteip = nullptr;
    zorv_free(cc->remoteport);
    cc->remoteport = nullptr;
    mutex_unlock(cc->userlock);
    connector_logout(cc);
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    cc->nopssentsession = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", fn, cc_name(cc), fb ? fb->fd : -1);
    const connconf_t *conf = connector_conf(c);
    int conntype = conf ? conf->conntype : 0;
    if (fb) {
        if (conntype == CONNECTOR_CONNTYPE_TCP) {
            // the owner's first: this close's own reference keeps fb alive
            fd_fb_release_owner(cc->FD, fb);
            fd_fb_release(cc->FD, fb);
        } else if (conntype == CONNECTOR_CONNTYPE_MODEM) {
            connectorthread_hooks_t h = thread_hooks();
            if (h.modem_disconnect)
                h.modem_disconnect(cc, 0);
            fd_fb_release(cc->FD, fb);
        } else {
            fd_fb_release(cc->FD, fb);
        }
    }
    dlr_clear_unmatched(cc);
    if (cc_unregister_instance(cc) && c->protocol != PROTOCOL_YXE) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT,
                                    c->type == CONNECTOR_TYPE_INCOMING, 0, address.c_str(),
                                    nullptr, nullptr, nullptr);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc, logdata_create1(LOGDATA_OK, 0));
    }
    dns_domainrelease(cc->domaininfo);
    cc->domaininfo = nullptr;
    proxy_setflags(cc, PROXYINFO_DISCONNECTING, false);
    if (c->type == CONNECTOR_TYPE_INCOMING ||
        connector_option_getint(c, QAP_OPTION_TCPSOURCEPORT, 0) > 0) {
        long sleep = dynconf3_get_long_value(nullptr, CONF_REFRESH_SLEEP, 0);
        if (sleep > 0) {
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s delaying new connections %d seconds, waiting for sockets to close\n", fn,
                  cc_name(cc), (int)sleep);
            struct timeval until;
            gettimeofday(&until, nullptr);
            until.tv_sec += sleep;
            // a longer hold (a pause after failed connections) is kept
            mutex_lock(c->reroutelock);
            if (tv_compare(&c->holduntil, &until) < 0)
                c->holduntil = until;
            mutex_unlock(c->reroutelock);
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s done\n", fn, cc_name(cc));
}

void connector_gentleclose(connectorchild_t *cc)
{
    static const char *fn = "connector_gentleclose";
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter readerstate %d\n", fn, cc_name(cc), cc_getreaderstate(cc));
    time_t start = monotonic_secs();
    if (cc_getreaderstate(cc) != ZORVTHREADSTATE_DEAD) {
        cc_setflags(cc, CC_F_ABORT);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s before pause-loop\n", fn, cc_name(cc));
        while (up(cc_getstate(cc)) && monotonic_secs() - start <= 9) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s state %d readerstate %d flags 0x%02x\n", fn,
                  cc_name(cc), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
            if (cc_getreaderstate(cc) == ZORVTHREADSTATE_DEAD)
                break;
            connector_checkrefresh(cc, 0);
            xpause(250);
        }
        closereader(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s reader joined\n", fn, cc_name(cc));
    }
    connector_disconnect(cc);
}

// ---- the lingering close --------------------------------------------------------------

int cc_linger(connectorchild_t *cc)
{
    if (!cc || !may_linger(cc))
        return 0;
    // under the lock that the session's end takes to leave its up states:
    // a session asked is one whose worker still sees the request at its end
    const bool alone = served_alone(cc->connector);
    mutex_lock(cc->threadlock);
    const bool asked = up(cc->threadstate) &&
                       (alone || cc->readerthreadstate == ZORVTHREADSTATE_CONNECTED) &&
                       cc->proxy_state == 0 && !(cc->flags & CC_F_ABORT);
    if (asked)
        cc->flags |= CC_F_LINGER;
    mutex_unlock(cc->threadlock);
    if (!asked)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s closing once its answers are out\n", "cc_linger", cc_name(cc));
    cc_wakeup(cc, CSM_EVENT_NONE);
    return 1;
}

int ct_lingering(const connectorthread_t *ct)
{
    return ct && (ct->cc_flags & CC_F_LINGER) ? 1 : 0;
}

int cc_lingering(connectorchild_t *cc)
{
    return cc && (cc_getflags(cc) & CC_F_LINGER) ? 1 : 0;
}

long long connector_linger_ms(connectorchild_t *cc)
{
    return cc ? linger_ms(cc) : CONNECTOR_LINGER_MAX_MS;
}

void connector_linger_end(connectorthread_t *ct)
{
    static const char *fn = "connector_linger_end";
    connectorchild_t *cc = ct->cc;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return;
    const long long bound = linger_ms(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s answers written, reading what the peer still sends for %lld ms\n",
          fn, cc_name(cc), bound);
    // the end of the stream behind the last answer; what the session had
    // read and not taken is dropped
    if (fb->fd >= 0)
        shutdown(fb->fd, SHUT_WR);
    fb->rinx = fb->n;
    const long long until = deadline_now_ms() + bound;
    const char *why = "the peer did not close in time";
    long long dropped = 0;
    for (;;) {
        if (fb->fd < 0 || (cc_getflags(cc) & CC_F_ABORT)) {
            why = "aborted";
            break;
        }
        int unacknowledged = 1;
        if (ioctl(fb->fd, SIOCOUTQ, &unacknowledged) != 0)
            unacknowledged = 1;
        const long long left = until - deadline_now_ms();
        const int ready = io_poll(fb->fd, 0, 0, 0);
        if (ready == 0 && unacknowledged == 0) {
            why = "nothing more awaited";
            break;
        }
        if (left <= 0)
            break;
        if (ready == 0) {
            xpause((unsigned)std::min<long long>(left, 10));
            continue;
        }
        char bytes[4096];
        const ssize_t n = read(fb->fd, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            why = "the peer closed";
            break;
        }
        dropped += n > 0 ? n : 0;
    }
    fd_fb_release(cc->FD, fb);
    CCLOG(cc, XLOG_DEBUG, "%s: %s %lld bytes dropped, %s\n", fn, cc_name(cc), dropped, why);
}

void cc_linger_over(connectorchild_t *cc)
{
    const int lingered = cc_clearflags(cc, CC_F_LINGER | CC_F_LINGER_READ | CC_F_LINGER_SHUT);
    if ((lingered & CC_F_LINGER) && connector_stopping())
        cc_signalone(cc, nullptr);
}

void connector_linger_read(connectorthread_t *ct)
{
    static const char *fn = "connector_linger_read";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const long long bound = linger_ms(cc);
    cc_setflags(cc, CC_F_LINGER_READ);
    // the worker writes the answers now, not at the end of this thread's
    // wake-up group
    cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
    connector_wakegroup_flush();
    CCLOG(cc, XLOG_DEBUG, "%s: %s taking no more requests, reading the answers for %lld ms\n", fn,
          cc_name(cc), bound);
    long long until = deadline_now_ms() + bound;
    bool open = true, settled = false;
    int answers = 0;
    for (;;) {
        ct_update(ct);
        if (ct->cc_flags & CC_F_ABORT)
            break;
        const bool shut = (ct->cc_flags & CC_F_LINGER_SHUT) != 0;
        // A peer that closed before it saw the end of the stream is not cut
        // short: the connection stays usable until the worker has written
        // every answer (this thread's end gives it up).
        if (!open && shut)
            break;
        if (open && shut && nothing_awaited(cc)) {
            settled = true;
            break;
        }
        const long long left = until - deadline_now_ms();
        if (left <= 0)
            break;
        if (!open) {
            xpause((unsigned)std::min<long long>(left, 10));
            continue;
        }
        // a pause for a refresh is no time of the peer's
        if (ct_checkrefresh(ct, 1)) {
            until = deadline_now_ms() + bound;
            continue;
        }
        // short reads: what is awaited is looked at between them
        deadline_t slice;
        deadline_init_usecs(0, (long)std::min<long long>(left, 100) * 1000, &slice);
        const int rc = c->func_readoperation(ct, &slice);
        connector_wakegroup_flush();
        if (rc == 0)
            answers++;
        else if (rc == -2)
            open = false;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s read %d operations, %s\n", fn, cc_name(cc), answers,
          !open     ? "the peer closed"
          : settled ? "nothing more awaited"
                    : "the peer did not close in time");
}

void connector_linger_close(connectorthread_t *ct)
{
    static const char *fn = "connector_linger_close";
    connectorchild_t *cc = ct->cc;
    const long long bound = linger_ms(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s closing, its answers first\n", fn, cc_name(cc));
    // the answers the reader holds come once it has taken its last request
    long long until = deadline_now_ms() + bound;
    for (;;) {
        connector_send_replies(ct);
        ct_update(ct);
        if (ct->cc_flags & CC_F_ABORT)
            return;
        if ((ct->cc_flags & CC_F_LINGER_READ) || ct->reader_state == ZORVTHREADSTATE_DEAD)
            break;
        if (deadline_now_ms() >= until) {
            CCLOG(cc, XLOG_INFO,
                  "%s: %s reader still in a request after %lld ms, closing at once\n", fn,
                  cc_name(cc), bound);
            cc_setflags(cc, CC_F_ABORT);
            return;
        }
        xpause(10);
    }
    // Receipts waiting aside for their records are settled within the
    // search's second: their answers go out before the end of the stream.
    for (const long long aside_until = deadline_now_ms() + DLR_SEARCH_WAIT_MS + 500;
         dlr_pending_count(cc) > 0 && deadline_now_ms() < aside_until;) {
        connector_send_replies(ct);
        xpause(5);
    }
    connector_send_replies(ct);
    ct_update(ct);
    if (ct->cc_flags & CC_F_ABORT)
        return;
    // the end of the stream behind the last answer: the client answers what
    // it got and closes
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb && fb->fd >= 0)
        shutdown(fb->fd, SHUT_WR);
    fd_fb_release(cc->FD, fb);
    cc_setflags(cc, CC_F_LINGER_SHUT);
    // the reader's own time ends it first
    until = deadline_now_ms() + bound + 2000;
    while (cc_getreaderstate(cc) != ZORVTHREADSTATE_DEAD && deadline_now_ms() < until) {
        connector_checkrefresh(cc, 0);
        xpause(20);
    }
}

int connector_force_close(connector_t *connector, int mode, int instance, const char *username)
{
    static const char *fn = "connector_force_close";
    if (!connector)
        return 5;
    CONNLOG(connector, XLOG_DEBUG2, "%s: enter connector `%s' mode %d instance %d userName `%s'\n",
            fn, conn_name(connector), mode, instance, username ? username : "");
    int rc = 0;
    switch (mode) {
    case 1:
        connector_setflags(connector, 1, CONN_F2_BLOCKED);
        connector_reroute_queue(connector, 0);
        connector_wakeup(connector, CSM_EVENT_UNBIND);
        break;
    case 2: {
        // the block for the command's duration must not lift an operator's
        // block that was there before
        bool was_blocked = (connector_getflags(connector, 1) & CONN_F2_BLOCKED) != 0;
        connector_setflags(connector, 1, CONN_F2_BLOCKED);
        if (instance < 0) {
            pbuf_t *kids = connector_get_children(connector);
            for (int i = 0; i < pbuf_size(kids); i++) {
                connectorchild_t *cc = (connectorchild_t *)pbuf_getat(kids, i);
                bool match = true;
                if (username) {
                    mutex_lock(cc->userlock);
                    match = cc->username && strcmp(cc->username, username) == 0;
                    mutex_unlock(cc->userlock);
                }
                if (match)
                    cc_bounce(cc);
            }
            pbuf_free(kids);
        } else if (connectorchild_t *cc = connector_getchild(connector, instance)) {
            cc_bounce(cc);
        } else {
            rc = 5;
        }
        if (!was_blocked)
            connector_clearflags(connector, 1, CONN_F2_BLOCKED);
        break;
    }
    case 0:
        connector_clearflags(connector, 1, CONN_F2_BLOCKED);
        connector_wakeup(connector, CSM_EVENT_OK_TO_CONNECT);
        break;
    default:
        return 5;
    }
    connectorstate_save(connector);
    connector_pins_drop();
    return rc;
}

// ---- walkers of the closing of all connectors ------------------------------------------------

void cc_clear_logouts(connectorchild_t *cc, void *)
{
    if (!cc)
        return;
    if (drop_sent(cc, OPSENT_LOGOUT) > 0)
        csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
}

void cc_count_outstanding(connectorchild_t *cc, void *arg)
{
    int *count = (int *)arg;
    if (!cc || !count || (cc_getflags(cc) & (CC_F_PAUSED_WORKER | CC_F_PAUSED_READER)))
        return;
    drop_sent(cc, OPSENT_LOGIN);
    mutex_lock(cc->opssent_lock);
    int n = opsent_table_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    n += __atomic_load_n(&cc->requests_in_flight, __ATOMIC_ACQUIRE);
    cc_clear_logouts(cc, nullptr);
    if (n > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s opssent %d\n", "cc_count_outstanding", cc_name(cc), n);
        *count += n;
    }
}

void connectorchild_closeall2(connectorchild_t *cc, void *arg)
{
    connector_closing_t *ctx = (connector_closing_t *)arg;
    if (!cc || !ctx || cc == ctx->initiator)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    thread_state_t rstate = cc->readerthreadstate;
    int flags = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x reader state 0x%02x flags 0x%02x\n",
          "connectorchild_closeall2", cc_name(cc), state, rstate, flags);
    cc_clear_logouts(cc, nullptr);
    bool parked = (flags & CC_F_PAUSED_WORKER) &&
                  (!(flags & CC_F_PAUSE_READER) || (flags & CC_F_PAUSED_READER));
    if (up(state) && !(flags & CC_F_WAIT_LEADER) && !parked) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not idle yet\n", "connectorchild_closeall2", cc_name(cc));
        ctx->count++;
    }
}

void cc_count_lingering(connectorchild_t *cc, void *arg)
{
    if (cc && arg && (cc_getflags(cc) & CC_F_LINGER))
        (*(int *)arg)++;
}

void cc_end_lingering(connectorchild_t *cc, void *arg)
{
    connector_closing_t *ctx = (connector_closing_t *)arg;
    if (!cc || !ctx || !(cc_getflags(cc) & CC_F_LINGER))
        return;
    CCLOG(cc, XLOG_INFO, "%s: %s did not end its lingering close in time, closed at once\n",
          "cc_end_lingering", cc_name(cc));
    cc_setflags(cc, CC_F_ABORT);
    if (ctx->terminate)
        cc_signalone(cc, nullptr);
}

void cc_countalive(connectorchild_t *cc, void *arg)
{
    int *count = (int *)arg;
    if (!cc || !count)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    thread_state_t rstate = cc->readerthreadstate;
    int flags = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d flags 0x%04x\n", "cc_countalive",
          cc_name(cc), state, rstate, flags);
    mutex_lock(cc->readerlock);
    bool reader = cc->readerthread != nullptr;
    mutex_unlock(cc->readerlock);
    if (rstate == ZORVTHREADSTATE_DEAD && reader) {
        closereader(cc);
        mutex_lock(cc->readerlock);
        reader = cc->readerthread != nullptr;
        mutex_unlock(cc->readerlock);
    }
    bool alive = true;
    if (live(state))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is in state 0x%04x -> alive\n", "cc_countalive",
              cc_name(cc), state);
    else if (live(rstate))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader is in state 0x%04x -> alive\n", "cc_countalive",
              cc_name(cc), rstate);
    else if (reader)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader thread pointer not NULL -> alive\n",
              "cc_countalive", cc_name(cc));
    else
        alive = false;
    if (alive) {
        (*count)++;
        cc_signalone(cc, nullptr);
    }
}

} // extern "C"
