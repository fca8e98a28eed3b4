// Opening outgoing sessions: the connect step of the session loop and its
// decision, the mail domain of connectors that deliver by mail domain, the
// connects (TCP with source address and port, URL alternatives, mail
// exchangers, modem dialling, TLS, a greeting to wait for, the login) and
// the installation of a new connection. See connectorconnect.h.
#include "connectorconnect.h"
#include "connectorserve.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorutil.h"
#include "deadline.h"
#include "dns.h"
#include "log.h"
#include "minutegate.h"
#include "memory.h"
#include "modem.h"
#include "proxy.h"
#include "proxytype.h"
#include "qap.h"
#include "qe-db.h"
#include "queue.h"
#include "queuetype.h"
#include "tcp.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// seconds of one connect to a mail exchanger, and to a URL alternative
constexpr int MX_CONNECT_SECS = 15;
constexpr int URL_CONNECT_SECS = 60;
// tenths of a second the greeting of WAITFOR may take
constexpr int WAITFOR_TENTHS = 300;

bool up(thread_state_t s)
{
    return s == ZORVTHREADSTATE_CONNECTED || s == ZORVTHREADSTATE_BOUND;
}

QE *current_entry(connectorchild_t *cc)
{
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    mutex_unlock(cc->queuelock);
    return qe;
}

QE *detach_current(connectorchild_t *cc)
{
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    return qe;
}

void set_current(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
}

bool delivers_by_domain(connector_t *c)
{
    return (connector_getflags(c, 0) & CONN_F_MX) != 0;
}

// The state of one connect over a URL's alternatives.
struct url_connect_t {
    connectorthread_t *ct;
    const char *sourceip;
    int sourceport;
    int fd = -1;
    int error = 0;
    std::string host, port;
    zorv_ipaddr_t actual{};
};

// An entry kept as the current entry across the close of a session for a
// mail-domain switch: it is for the domain the instance has adopted.
bool kept_for_domain(connectorchild_t *cc)
{
    if (!delivers_by_domain(cc->connector) || !cc->domaininfo)
        return false;
    QE *qe = current_entry(cc);
    return qe && qe->domaininfo == cc->domaininfo;
}

// the refusals of a connector's log-in written, by name: a connector
// rebuilt by a refresh is still the same centre's
zorv::MinuteGate refusals_logged;

// A new session's number, counted under the replies' lock: the answers
// still pending for the last session (handed over on another thread after
// its close had dropped the pending writes) are dropped in the same hold,
// and any handed over later for it are refused (cc_add_pending), so none
// is written here with the last session's sequence number. Replies that
// carry a part are relayed requests, not answers: their entries' rules
// settle them.
void new_session(connectorchild_t *cc)
{
    std::vector<oppending_t *> stale;
    mutex_lock(cc->pending_replies_lock);
    __atomic_store_n(&cc->session_no, __atomic_load_n(&cc->session_no, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELEASE);
    for (int i = 0; i < pbuf_size(cc->pending_replies); i++) {
        oppending_t *op = (oppending_t *)pbuf_getat(cc->pending_replies, i);
        if (op && !op->qepdu) {
            stale.push_back(op);
            pbuf_putat(cc->pending_replies, i, nullptr);
        }
    }
    pbuf_compress(cc->pending_replies);
    mutex_unlock(cc->pending_replies_lock);
    if (!stale.empty())
        CCLOG(cc, XLOG_DEBUG, "%s: %s dropping %d answers left from the last session\n",
              "cc_new_connection", cc_name(cc), (int)stale.size());
    for (oppending_t *op : stale)
        oppending_free(op);
}

} // namespace

extern "C" {

void connector_log_login_refused(connectorchild_t *cc, const char *words)
{
    if (!cc || !cc->connector)
        return;
    const char *name = cc->connector->name ? cc->connector->name : "";
    // a centre that refuses every try would fill the log at the retry rate
    if (!refusals_logged.open(name))
        return;
    std::string address;
    mutex_lock(cc->userlock);
    if (cc->remoteip)
        address = cc->remoteip;
    if (cc->remoteport)
        address += std::string(":") + cc->remoteport;
    mutex_unlock(cc->userlock);
    xlog(XLOG_WARNING, "%s: connector %s: the centre at %s refused the log-in: %s\n",
         "connector_log_login_refused", name, address.empty() ? "(unknown)" : address.c_str(),
         words ? words : "");
}

int connector_isconnected(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    thread_state_t s = cc_getstate(cc);
    return s == ZORVTHREADSTATE_CONNECTED || s == ZORVTHREADSTATE_BOUND;
}

int ct_should_connect(connectorthread_t *ct)
{
    return ct && (ct->state == ZORVTHREADSTATE_IDLE || ct->state == ZORVTHREADSTATE_ERROR) ? 1
                                                                                          : 0;
}

int connector_uses_xauth(connector_t *connector)
{
    const connconf_t *conf = connector_conf(connector);
    if (!conf || !conf->xauth)
        return 0;
    return conf->xauth[0] == '\0' || strcasecmp(conf->xauth, "basic") == 0 ? 1 : 0;
}

unsigned long long cc_session_no(connectorchild_t *cc)
{
    return cc ? __atomic_load_n(&cc->session_no, __ATOMIC_ACQUIRE) : 0;
}

int cc_note_unbind_received(connectorchild_t *cc, int trn, unsigned long long session_no)
{
    if (!cc)
        return 0;
    // Under the lock the number moves on under: a mark made before the
    // next session began is cleared by its start (cc_new_connection clears
    // it after counting), and none is made after.
    mutex_lock(cc->pending_replies_lock);
    const bool current =
        session_no == 0 || session_no == __atomic_load_n(&cc->session_no, __ATOMIC_RELAXED);
    if (current)
        __atomic_store_n(&cc->unbindreceived, trn != 0 ? trn : 1, __ATOMIC_RELEASE);
    mutex_unlock(cc->pending_replies_lock);
    if (!current)
        CCLOG(cc, XLOG_DEBUG, "%s: %s session %llu has ended, its unbind is not recorded\n",
              "cc_note_unbind_received", cc_name(cc), session_no);
    return current ? 1 : 0;
}

void cc_new_connection(connectorchild_t *cc, int fd)
{
    FaxData *FD = cc->FD;
    mutex_lock(&FD->lock);
    BUFF *old = FD->fb;
    int oldfd = old ? old->fd : -1;
    bool aborted = (FD->flags & FAXDATA_FLAG_ABORTED) != 0;
    if (old && oldfd == fd && fd >= 0)
        __atomic_fetch_and(&FD->flags, ~FAXDATA_FLAG_ABORTED, __ATOMIC_RELEASE); // a modem line stays the same handle
    mutex_unlock(&FD->lock);
    if (!old || oldfd != fd || fd < 0) {
        if (old && !aborted) {
            // a connection still owned: the owner's reference goes first
            fd_abort(FD);
            BUFF *held = fd_fb_get_for_close(FD);
            fd_fb_release_owner(FD, held);
            fd_fb_release(FD, held);
        }
        fd_fb_create(FD, fd);
    }
    new_session(cc);
    const connconf_t *conf = connector_conf(cc->connector);
    mutex_lock(cc->trnlock);
    cc->trn = conf ? conf->first_trn : 1;
    mutex_unlock(cc->trnlock);
    // (after the number moved on: a mark for the last session made up to
    // then goes, and none comes later, see cc_note_unbind_received)
    __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELEASE);
    // a close the gateway asked of the last session is not this one's
    cc_clearflags(cc, CC_F_OWN_CLOSE);
    __atomic_store_n(&cc->connected_ms, deadline_now_ms(), __ATOMIC_RELAXED);
    cc->head_by_ms = 0;
    __atomic_store_n(&cc->session_said, 0, __ATOMIC_RELAXED);
    if (cc->connector->func_trninfo_init)
        cc->connector->func_trninfo_init(cc);
}

void connector_clear_connect_qe(connectorchild_t *cc)
{
    if (!cc || !qe_db_queue_internally())
        return;
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    int msgtype = qe ? qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) : 0;
    bool used = qe && (msgtype == 18 || msgtype == 19);
    if (used)
        cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    if (qe)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s clear qe %s with msgtype %d\n", "connector_clear_connect_qe",
              cc_name(cc), qe_id_s(qe), msgtype);
    // Taken off the instance, the entry is nobody's: it is ended here. (A
    // partner's relayed login or logout queued just as their pairing ended
    // makes a free instance connect for it; it must not outlive that.)
    if (used)
        connector_drop_entry(cc, qe, "connector_clear_connect_qe");
}

int ct_make_connection_url(url_t *url, void *arg)
{
    url_connect_t *x = (url_connect_t *)arg;
    connectorchild_t *cc = x->ct->cc;
    std::string host = vbuf_notnull(&url->host);
    std::string port = vbuf_notnull(&url->port);
    zorv_ipaddr_t actual{};
    int fd = tcp_make_connection_unblocked(host.c_str(), &url->port, x->sourceip, x->sourceport,
                                           nullptr, &actual, URL_CONNECT_SECS, cc_stop_requested,
                                           cc);
    if (fd < 0) {
        x->error = errno ? errno : ECONNREFUSED;
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -x->error, host.c_str(),
                                    nullptr, port.c_str(), nullptr);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc,
                      logdata_create2(0, -x->error, host.c_str()));
        vbuf_freeptr(&actual.name);
        return -1;
    }
    x->fd = fd;
    x->host = host;
    x->port = port;
    ipaddr_set(&x->actual, (const struct sockaddr *)&actual.addr, actual.addrlen);
    vbuf_freeptr(&actual.name);
    return 0;
}

int ct_make_connection(connectorthread_t *ct, url_t *url, char **hostp, vbuf_t *portbuf)
{
    static const char *fn = "ct_make_connection";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    if (hostp)
        *hostp = nullptr;
    int fd = -1;
    std::string host, port;
    bool mx = delivers_by_domain(c);
    if (!conf || conf->conntype != CONNECTOR_CONNTYPE_MODEM) {
        const char *sourceip = connector_option_get(c, QAP_OPTION_TCPSOURCEIP);
        if (sourceip && !*sourceip)
            sourceip = nullptr;
        int sourceport = connector_option_getint(c, QAP_OPTION_TCPSOURCEPORT, 0);
        sourceport = sourceport > 0 ? sourceport + cc->instance : 0;
        if (mx) {
            domaininfo_t *d = cc->domaininfo;
            if (!d) {
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
                return -1;
            }
            zorv_ipaddr_t a{};
            bool found = domain_get_first(d, &a) != 0;
            port = vbuf_notnull(&d->port);
            while (found) {
                zorv_ipaddr_t actual{};
                fd = tcp_make_connection_unblocked(nullptr, &d->port, sourceip, sourceport, &a,
                                                   &actual, MX_CONNECT_SECS, cc_stop_requested,
                                                   cc);
                if (fd >= 0) {
                    host = vbuf_notnull(&a.name);
                    ipaddr_set(&cc->inaddr, (const struct sockaddr *)&actual.addr,
                               actual.addrlen);
                    vbuf_freeptr(&actual.name);
                    break;
                }
                vbuf_freeptr(&actual.name);
                connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13,
                                            vbuf_notnull(&a.name),
                                            (const struct sockaddr *)&a.addr, port.c_str(),
                                            nullptr);
                if (connector_shouldterminate(cc)) {
                    vbuf_freeptr(&a.name);
                    return -1;
                }
                found = domain_get_next(d, &a) != 0;
            }
            vbuf_freeptr(&a.name);
            if (fd < 0) {
                // no exchanger at all counts as every exchanger dead
                CCLOG(cc, XLOG_DEBUG, "%s: %s Domain %s is dead, disabling for %d seconds\n", fn,
                      cc_name(cc), d->domainname ? d->domainname : "", d->retrytime);
                // the entry goes with the failure, to be retried: left
                // current, the close would end it as a failed send
                connector_connect_error(cc, current_entry(cc), CONNECTOR_EVENT_CONNECT, 0, 1);
                return -1;
            }
        } else {
            url_connect_t x;
            x.ct = ct;
            x.sourceip = sourceip;
            x.sourceport = sourceport;
            url_t *target = url ? url : (conf ? conf->full_url : nullptr);
            if (target)
                url_perform(target, ct_make_connection_url, &x);
            else
                x.error = EDESTADDRREQ;
            if (x.fd < 0) {
                int e = x.error ? x.error : ECONNREFUSED;
                connector_clear_connect_qe(cc);
                connector_connect_error(cc, current_entry(cc), CONNECTOR_EVENT_CONNECT, 0, e);
                vbuf_freeptr(&x.actual.name);
                errno = e;
                return -1;
            }
            fd = x.fd;
            host = x.host;
            port = x.port;
            ipaddr_set(&cc->inaddr, (const struct sockaddr *)&x.actual.addr, x.actual.addrlen);
            vbuf_freeptr(&x.actual.name);
        }
        mutex_lock(cc->userlock);
        zorv_free(cc->remoteip);
        cc->remoteip = xstrdup(host.c_str());
        zorv_free(cc->remoteport);
        cc->remoteport = xstrdup(port.c_str());
        mutex_unlock(cc->userlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Connected with fd %d to %s:%s\n", fn, cc_name(cc), fd,
              host.c_str(), port.c_str());
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s before connect\n", fn, cc_name(cc));
        modem_connect(cc, nullptr);
        int e = errno;
        int result = cc->FD->message;
        CCLOG(cc, XLOG_ERROR, "%s: %s modem %d\n", fn, cc_name(cc), result);
        if (result != 1) {
            if (!e)
                e = EIO;
            connector_clear_connect_qe(cc);
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -e, nullptr, nullptr,
                                        nullptr, nullptr);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, e);
            return -1;
        }
        BUFF *fb = fd_fb_get(cc->FD);
        fd = fb ? fb->fd : -1;
        fd_fb_release(cc->FD, fb);
    }
    if (hostp)
        *hostp = xstrdup(host.c_str());
    if (portbuf) {
        portbuf->len = 0;
        vbuf_append(portbuf, port.c_str());
    }
    cc_setflags(cc, CC_F_UNCONFIRMED);
    const char *domain =
        mx && cc->domaininfo && cc->domaininfo->domainname ? cc->domaininfo->domainname : nullptr;
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_OK, 0, domain));
    cc_windowsize_init(cc, (connector_getflags(c, 1) & CONN_F2_WINDOWSIZE_AUTO)
                               ? CC_WINDOWSIZE_CREATE
                               : 0);
    return fd;
}

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe)
{
    static const char *fn = "connector_connect2";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    url_t *target = url ? url : (conf ? conf->full_url : nullptr);
    std::string host;
    if (target && target->host.len > 0)
        host = vbuf_notnull(&target->host);
    else if (cc->domaininfo && cc->domaininfo->domainname)
        host = cc->domaininfo->domainname;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x\n", fn, cc_name(cc), cc_getstate(cc));
    if (cc_getstate(cc) == ZORVTHREADSTATE_ERROR) {
        if (time(nullptr) < cc->maxfailedtime) {
            xpause(1000);
            return -1;
        }
        cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    }
    // A connection still open goes first, keeping the current entry and
    // the mail domain the connect is for.
    BUFF *open = fd_fb_get(cc->FD);
    if (open) {
        fd_fb_release(cc->FD, open);
        QE *keep = detach_current(cc);
        domaininfo_t *d = cc->domaininfo;
        cc->domaininfo = nullptr;
        connector_disconnect(cc);
        cc->domaininfo = d;
        set_current(cc, keep);
    }
    cc_clearflags(cc, CC_F_ABORT);
    cc->lastop = time(nullptr);
    cc->nopssentsession = 0;
    if (conf && conf->simulate == 2) {
        cc_register_instance(cc);
        cc->failedconnects = 0;
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
        ct->state = ZORVTHREADSTATE_BOUND;
        return 0;
    }
    int fd = -1;
    vbuf_t port;
    vbuf_init0(&port);
    if (host.empty()) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no host defined, returning ok anyway\n", fn, cc_name(cc));
    } else {
        if (conf && conf->waitbeforeconnect > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s pausing before connect %d ms\n", fn, cc_name(cc),
                  conf->waitbeforeconnect * 100);
            xpause((unsigned)conf->waitbeforeconnect * 100);
        }
        char *connected = nullptr;
        fd = ct_make_connection(ct, target, &connected, &port);
        if (fd < 0) {
            vbuf_freeptr(&port);
            return -1;
        }
        if (connected && *connected)
            host = connected;
        zorv_free(connected);
    }
    // Counted as in use once the transport is open: a failed open closes
    // the instance in its failure handling, and a session that never was
    // must not be logged as disconnected.
    cc_register_instance(cc);
    cc_new_connection(cc, fd);
    vbuf_t version;
    vbuf_init0(&version);
    if (fd >= 0 && conf && conf->sslinfo && conf->tls != 1 && conf->tls != 2) {
        if (!fd_ssl_new(cc->FD, conf->sslinfo, 1, host.c_str(), &version, cc_stop_requested,
                        cc)) {
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, host.c_str(),
                                        nullptr, vbuf_notnull(&port), nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 13);
            cc_unregister_instance(cc);
            cc_drop_connection(cc);
            vbuf_freeptr(&version);
            vbuf_freeptr(&port);
            return -1;
        }
    }
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host.c_str(),
                                cc->inaddr.addrlen ? (const struct sockaddr *)&cc->inaddr.addr
                                                   : nullptr,
                                vbuf_notnull(&port), version.len ? version.ptr : nullptr);
    vbuf_freeptr(&version);
    if (conf && conf->waitdelay > 0)
        xpause((unsigned)conf->waitdelay * 100);
    if (conf && conf->waitfor && *conf->waitfor) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Waiting for `%s'\n", fn, cc_name(cc), conf->waitfor);
        deadline_t deadline;
        deadline_init(WAITFOR_TENTHS, &deadline);
        errno = 0;
        if (mwait_for_message(cc->FD, conf->waitfor, &deadline) != 0) {
            // a greeting that never came has no errno of its own
            int e = errno ? errno : ETIMEDOUT;
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -e, host.c_str(),
                                        nullptr, vbuf_notnull(&port), nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
            CCLOG(cc, XLOG_ERROR, "%s: %s waitfor failed, `%s'\n", fn, cc_name(cc),
                  conf->waitfor);
            vbuf_freeptr(&port);
            return -1;
        }
    }
    vbuf_freeptr(&port);
    int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n", fn,
          cc_name(cc), pstate, cc_getproxyflags(cc));
    ct->state = ZORVTHREADSTATE_CONNECTED;
    cc_setstate(cc, ZORVTHREADSTATE_CONNECTED);
    mutex_lock(cc->threadlock);
    if (cc->proxy_state == PROXY_CONNECTING)
        cc->proxy_state = PROXY_CONNECTED;
    pstate = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    ct->proxy_state = pstate;
    if (c->func_login && pstate == PROXY_FREE) {
        int rc = c->func_login(ct, qe);
        connector_clear_connect_qe(cc);
        if (rc != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
            return -1;
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", fn, cc_name(cc));
    return 0;
}

int connector_connect_ct(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    int rc = connector_connect2(ct, nullptr, current_entry(cc));
    if (rc != 0) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    return rc;
}

int connector_connectqe(connectorthread_t *ct, QE *qe)
{
    return connector_connect2(ct, qe && qe->url ? qe->url : nullptr, qe);
}

int connector_connecturl(connectorthread_t *ct, url_t *url)
{
    return connector_connect2(ct, url, nullptr);
}

int connector_connect(connectorchild_t *cc)
{
    connectorthread_t *ct = connectorthread_create(cc, 0x2);
    ct_update(ct);
    int rc = connector_connect_ct(ct);
    connectorthread_free(ct);
    return rc;
}

int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo)
{
    static const char *fn = "connector_usedomain";
    connectorchild_t *cc = ct->cc;
    if (!delivers_by_domain(cc->connector))
        return 0;
    if (domaininfo && domaininfo != cc->domaininfo) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", fn, cc_name(cc),
              domaininfo->domainname ? domaininfo->domainname : "");
        if (up(cc_getstate(cc))) {
            // The entry goes with the new domain: neither on the session
            // being closed nor back to the retry rules, which would count
            // an attempt.
            QE *keep = detach_current(cc);
            ct_update2(ct, 0x1);
            connector_logout_outgoing(ct);
            connector_gentleclose(cc);
            ct_update2(ct, 0x1);
            dns_domainrelease(cc->domaininfo);
            cc->domaininfo = domaininfo;
            set_current(cc, keep);
            return -1;
        }
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = domaininfo;
        return 0;
    }
    if (cc->domaininfo)
        return 0;
    connector_failcurrent(cc);
    return -1;
}

namespace {

// A receive-only connector connects for pending operations and polls,
// never for queued entries.
bool connects_for_entries(const connconf_t *conf)
{
    return !conf || conf->mode != 2;
}

// whether a queued entry is a reason to connect now: not while the
// connector is held
bool queue_may_start_session(connectorthread_t *ct)
{
    connector_t *c = ct->cc->connector;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return !connector_held_at(c, &now) && connects_for_entries(connector_conf(c));
}

} // namespace

int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domaininfop)
{
    static const char *fn = "connector_should_connect_now";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    *qep = nullptr;
    *domaininfop = nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, cc_name(cc));
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (connector_held_at(c, &now))
        return 0;
    if (conf && cc->instance < conf->persistent_instances &&
        (connector_getflags(c, 0) & CONN_F_STATIC))
        return 1;
    if (connects_for_entries(conf)) {
        QE *qe = ct_getqeorwait(ct, 0, domaininfop);
        if (qe) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", fn, cc_name(cc), qe_id_s(qe),
                  (void *)qe);
            *qep = qe;
            return 1;
        }
    }
    ct_update2(ct, 0x2);
    if (ct->pending_messages > 0 || ct->pending_replies > 0)
        return 1;
    return check_pollreceive(ct, 1, nullptr) ? 1 : 0;
}

int connector_connect_if_needed(connectorthread_t *ct, int isidle, connector_dobreak_t *dobreak)
{
    static const char *fn = "connector_connect_if_needed";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->type != CONNECTOR_TYPE_OUTGOING || !isidle ||
        (connector_getflags(c, 1) & CONN_F2_BLOCKED) || connector_stopping() ||
        connector_closing_for_refresh())
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    dobreak->dobreak = 0;
    int pflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s at line %d with proxy state %d and proxy flags 0x%02x ct flags 0x%02x\n", fn,
          cc_name(cc), __LINE__, ct->proxy_state, pflags, ct->cc_flags);
    // an entry kept across a mail-domain switch is the one to connect for
    bool kept = kept_for_domain(cc);
    if (!kept)
        connector_clearcurrent(cc, nullptr);
    // (a pairing its partners ended while the last session was closing:
    // that close cleared the mark the flags would show)
    if ((pflags & (PROXYINFO_LOGGED_OUT | PROXYINFO_DISCONNECTING)) ||
        (cc_getflags(cc) & CC_F_ABORT) || proxy_pairing_over(cc)) {
        // The proxy state is reset where the session loop ends, while the
        // instance cannot be claimed: reset here, on an idle instance, it
        // could overwrite a master's claim made since the flags were read.
        dobreak->dobreak = 1;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s we should disconnect\n", fn, cc_name(cc));
        return 1;
    }
    QE *qe = nullptr;
    domaininfo_t *domaininfo = nullptr;
    // Read now, not from the pass's copy: the instance's last pairing may
    // have been ended (the instance set free) since that copy was taken,
    // and a connect for it would open a session that nobody uses.
    const int pstate = cc_getproxystate(cc);
    if (pstate == PROXY_FREE && !kept) {
        if (!connector_should_connect_now(ct, &qe, &domaininfo)) {
            // An entry queued after the decision looked found nobody on the
            // condition to wake (the enqueue skips instances outside it):
            // the queue is looked at again under the condition's lock, and
            // only an empty one is waited on.
            bool look = queue_may_start_session(ct);
            ct_drop_pins(ct);
            zorvcond_lock(cc->cond);
            if (look)
                qe = ct_getqeorwait(ct, QE_MATCH_LOCKED, &domaininfo);
            if (!qe) {
                connector_pins_drop(); // those the second look took
                connector_waitfornext(cc, &ct->now, &ct->next);
            }
            zorvcond_unlock(cc->cond);
            if (!qe)
                return 1;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", "connector_should_connect_now",
                  cc_name(cc), qe_id_s(qe), (void *)qe);
        }
    }
    // A master may have claimed the instance while the queue was looked at
    // (a relayed login queued right after the claim is the entry found):
    // the state of now decides, not the one read before.
    const int claimed = qe ? cc_getproxystate(cc) : pstate;
    // Queued by a partner that had not yet seen its pairing end: connected
    // for, it would make a plain session that no client ends.
    if (qe && claimed == PROXY_FREE && !domaininfo && proxy_entry_of_a_pairing(qe)) {
        connector_drop_entry(cc, qe, fn);
        return 1;
    }
    if (qe) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s set cc->qe to %p with id `%s' and flags %d\n", fn,
              cc_name(cc), (void *)qe, qe_id_s(qe), qe->flags);
        set_current(cc, qe);
    }
    QE *cur = current_entry(cc);
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s about to connect proxy state %d proxy flags 0x%02x qe `%s' at %p with "
          "qe->flags 0x%02x msgtype %d pending messages %d pending replies %d\n",
          fn, cc_name(cc), ct->proxy_state, pflags, cur ? qe_id_s(cur) : "", (void *)cur,
          cur ? cur->flags : 0, cur ? qe_option_getint(cur, QAP_OPTION_MSGTYPE, 0) : 0,
          ct->pending_messages, ct->pending_replies);
    if (cc->proxyinfo && claimed != PROXY_FREE)
        cc->proxyinfo->served = __atomic_load_n(&cc->proxyinfo->pairing, __ATOMIC_ACQUIRE);
    if (connector_usedomain(ct, domaininfo) == 0)
        connector_connect_ct(ct);
    return 1;
}

void cc_drop_connection(connectorchild_t *cc)
{
    fd_abort(cc->FD);
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    if (fb) {
        fd_fb_release_owner(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
    }
}

} // extern "C"
