// Session failures, retries, the pending flush, failover, reroute and the
// expiry pass. See connectorretry.h.
#include "connectorretry.h"

#include "deadline.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <vector>

#include "connectorin.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "dlrpending.h"
#include "dns.h"
#include "errorfilter.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "orphans.h"
#include "profiling.h"
#include "proxy.h"
#include "qap.h"
#include "qe-db.h"
#include "queue.h"
#include "routelog.h"
#include "sweep.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

time_t program_secs()
{
    time_t secs;
    int usecs;
    xgettime2(&secs, &usecs);
    return secs;
}

// The lock covers only the read, so the value may be out of date once it is returned.
// flush_all_ops therefore reads it once and bases its whole run on that one value.
int proxy_state_of(connectorchild_t *cc)
{
    mutex_lock(cc->threadlock);
    int s = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    return s;
}

// Gives 0 for a null instance or one without proxyinfo. The relaxed load is enough because the
// value only goes into a log line of connector_handle_failed.
int proxy_flags_of(connectorchild_t *cc)
{
    return cc && cc->proxyinfo ? __atomic_load_n(&cc->proxyinfo->flags, __ATOMIC_RELAXED) : 0;
}

bool outgoing(connectorchild_t *cc)
{
    return cc->connector && cc->connector->type == CONNECTOR_TYPE_OUTGOING;
}

// takes the entry off the instance when it is its current entry
void detach_current(connectorchild_t *cc, QE *qe)
{
    // Compare and clear share one hold of queuelock. Otherwise another entry could become current
    // between the two and be cleared in its place.
    mutex_lock(cc->queuelock);
    if (qe && cc->qe == qe)
        cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
}

const char *domain_name(connectorchild_t *cc)
{
    return cc->domaininfo ? cc->domaininfo->domainname : nullptr;
}

// An entry turns up once for each of its parts, so an entry with three parts in flight arrives
// here three times and is given back once. The first place is kept, so entries go back in the
// order they were met.
void add_once(std::vector<QE *> &list, QE *qe)
{
    if (std::find(list.begin(), list.end(), qe) == list.end())
        list.push_back(qe);
}

void remove_from(std::vector<QE *> &list, QE *qe)
{
    list.erase(std::remove(list.begin(), list.end(), qe), list.end());
}

// The pending flush's bookkeeping: entries to retry, entries to queue again
// unchanged, and entries already freed (a proxied entry with several parts
// pending is freed once, and never looked at again).
struct flush_t {
    // The instance being flushed; the callback needs it to detach entries and to write its log
    // lines.
    connectorchild_t *cc;
    // Set once from the proxy state before the walk. When true, the entry of each pending part is
    // freed instead of being queued again.
    bool proxied_session;
    // restore collects entries during the walk, and restore_entries then sorts them into failed (a
    // try is counted) or busy (queued again). freed is only compared by address, since its
    // pointers no longer lead to live entries.
    std::vector<QE *> busy, failed, freed, restore;
};

// Entries with pending operations go back unchanged, or are retried when a
// part was refused. A response of another part may be counted meanwhile on
// the reader, under the entry's lock; that lock is never taken while a
// pending list is held (sending holds it while queueing operations).
void restore_entries(flush_t *f)
{
    static const char *fn = "connector_ccops_flush";
    connectorchild_t *cc = f->cc;
    for (QE *qe : f->restore) {
        // Freeing an entry takes it out of busy and failed but not out of restore, so this test
        // must come before its lock is touched.
        if (std::find(f->freed.begin(), f->freed.end(), qe) != f->freed.end())
            continue;
        mutex_lock(qe->lock);
        int acked = qe->npdusacked, naked = qe->npdusnaked;
        mutex_unlock(qe->lock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s restore qe %s npdus %d acked %d nacked %d\n", fn,
              cc_name(cc), qe_id_s(qe), qap_option_getint(&qe->npdus, 0), acked, naked);
        // With three parts, one acked, one refused and one pending, naked is 1 and the entry goes
        // to failed. With two acked and none refused it goes to busy.
        if (naked)
            add_once(f->failed, qe);
        else
            add_once(f->busy, qe);
    }
}

// Callback of cc_foreach_pending. It frees the operation and its part and returns 1 each time, so
// the walk must not touch op afterwards. The entry itself is either freed here or noted in restore
// for later.
int flush_pending_op(oppending_t *op, void *arg)
{
    static const char *fn = "connector_ccops_flush";
    flush_t *f = (flush_t *)arg;
    connectorchild_t *cc = f->cc;
    qepdu_t *part = op->qepdu;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n", fn,
          cc_name(cc), (long)op->operation, op->trn, (void *)part);
    if (part) {
        QE *qe = part->qe;
        // The address is looked up before the entry is read: a later part of a freed entry still
        // points to it, and only the part may then be freed.
        if (qe && std::find(f->freed.begin(), f->freed.end(), qe) == f->freed.end()) {
            if (f->proxied_session || (qe->flags & QE_FLAG_PROXIED)) {
                // The instance must let go of the entry before it is freed, or cc->qe would point
                // to freed memory. The two removals below do the same for the lists that
                // flush_all_ops walks at its end.
                detach_current(cc, qe);
                connector_unmerge(cc, qe);
                remove_from(f->busy, qe);
                remove_from(f->failed, qe);
                f->freed.push_back(qe);
                qe_free2(qe, 1);
            } else {
                // its part counters are read under the entry's lock once the
                // pending lists are released (see restore_entries)
                detach_current(cc, qe);
                add_once(f->restore, qe);
            }
        }
        qepdu_free(part);
        // Cleared so that oppending_free does not meet a part that is already freed.
        op->qepdu = nullptr;
    }
    oppending_free(op);
    return 1;
}

// Tells whether the try that just failed was the last. tries does not include that try yet, hence
// the + 1: with qemaxtries 3, tries 1 gives 2 and another try follows, while tries 2 gives 3 and
// the entry ends. A limit of 0 means none. Transaction mode, message type 18 and proxied entries
// get no further try whatever the count.
bool maxtries_reached(connector_t *c, QE *qe)
{
    const connconf_t *conf = connector_conf(c);
    int maxtries = conf ? conf->qemaxtries : 0;
    return (maxtries > 0 && qe->tries + 1 >= maxtries) ||
           qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, 0) == QAP_MESSAGEMODE_TRANSACTION ||
           qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == 18 || (qe->flags & QE_FLAG_PROXIED);
}

// Ends the entry as QAP_STATUS_FAILED. Null and empty text both reach connector_terminateqe2 as a
// null pointer. The buffer lives only until that call returns.
void terminate_failed(connectorchild_t *cc, QE *qe, connector_event_t event, int status,
                      const char *text)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    if (text && *text)
        vbuf_append(&buf, text);
    connector_terminateqe2(cc, qe, event, 0, QAP_STATUS_FAILED, status,
                           text && *text ? &buf : nullptr);
    vbuf_freeptr(&buf);
}

// What the expiry scan passes through list_extractall. next points to the caller's variable, so
// one value gathers the earliest later expiry over the lists of a connector.
struct expire_walk_t {
    time_t now;
    time_t *next;
};

// Returning 1 takes the entry out of the list. For an entry that stays, the call has a side
// effect: it may lower the time of the next scan.
int expired_pred(void *item, void *arg)
{
    expire_walk_t *w = (expire_walk_t *)arg;
    return checkqeexpire((QE *)item, w->now, w->next);
}

int take_all(void *, void *)
{
    return 1;
}

// Both hooks are null until connectorretry_install_hooks sets them. route_again then finds no
// route, and follow_redirect falls back to the configured redirect.
connectorretry_routing_t g_routing{};

// Null means no new route, and the callers differ in what they do with it: connectorretry_retryqe
// keeps the target it had, while connector_reroute_qe reports failure so that the entry becomes an
// orphan.
connector_t *route_again(connector_t *from, QE *qe)
{
    return g_routing.route2 && from ? g_routing.route2(from, qe, 1) : nullptr;
}

// the connector an entry for target really goes to
connector_t *follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe)
{
    if (g_routing.follow_redirect)
        return g_routing.follow_redirect(cc, target, qe);
    // Without a hook a single redirect step is followed: a redirect set on the connector reached
    // is not looked at. A redirect to an unknown or closing connector is ignored and the target
    // stays.
    const connconf_t *conf = connector_conf(target);
    if (conf && conf->redirect && *conf->redirect) {
        connector_t *r = connector_getbyname(conf->redirect);
        if (r && !(connector_getflags(r, 1) & CONN_F2_CLOSING))
            return r;
    }
    return target;
}

void flush_all_ops(connectorchild_t *cc);

// An entry that the session's end sends back to the queue with a hold: the
// connector's log says why it waits and until when, since nothing else
// tells a client that binds again meanwhile why it does not get it.
void log_session_end_hold(connectorchild_t *cc, QE *qe, const char *why)
{
    // This must run before the entry is retried, because the test reads tries as it stands before
    // connectorretry_retryqe adds to it.
    if (maxtries_reached(cc->connector, qe))
        return; // it ends, with a line of its own
    struct timeval delay = cc_getholddelay(cc);
    // Without a delay the entry is due at once, so there is no hold to explain.
    if (delay.tv_sec <= 0 && delay.tv_usec <= 0)
        return;
    struct timeval until;
    gettimeofday(&until, nullptr);
    // The same sum as connectorretry_retryqe makes for holduntil a moment later, so the two may
    // differ slightly. A delay of 60 seconds at 12:00:00 is logged as 12:01:00, in local time.
    tv_add(&until, &delay);
    time_t secs = until.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char text[200];
    snprintf(text, sizeof text, "%s; held for its next try until %s", why, stamp);
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create2(0, 0, text));
}

} // namespace

extern "C" {

// Null routing puts both routing hooks back to null. The queue's hooks are read, changed in one
// field and written back, so that the others stay as they were. g_routing is read without a lock,
// so this belongs before the threads that retry entries are started.
void connectorretry_install_hooks(const connectorretry_routing_t *routing)
{
    g_routing = routing ? *routing : connectorretry_routing_t{};
    connectorqueue_hooks_t q;
    connectorqueue_get_hooks(&q);
    q.retryqe = connectorretry_retryqe;
    connectorqueue_set_hooks(&q);
}

// The failure handlers ask this before they close or pause anything: on the session's reader they
// only mark the failure with connector_mark_fail and leave the work to the worker. An instance
// without a reader thread gives 0.
int cc_on_reader_thread(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->readerlock);
    zorvthread_t *t = cc->readerthread;
    int mine = t && t->thread && pthread_equal(*t->thread, pthread_self()) ? 1 : 0;
    mutex_unlock(cc->readerlock);
    return mine;
}

// ---- failures ----------------------------------------------------------------------------

void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation,
                                  connector_event_t event, int event_flags, int status,
                                  const char *errbuf)
{
    // Settles one failed send: first the retry state, then the entry, then the session. A null qe
    // leaves just the session part. The entry is ended or handed to connector_retryqe here, so the
    // caller must not use it afterwards.
    static const char *fn = "connector_retry_or_terminate";
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d enter\n", fn, cc_name(cc),
          operation, (int)event, status);
    // Must come before the flags are read, which are to be those for this operation and status.
    // The local copy then keeps the decisions on entry and session in step, even if retrying the
    // entry changes cc->retryflags.
    connector_update_retries(cc, RETRY_LEVEL_MESSAGE, operation, status);
    int retryflags = cc->retryflags;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation %d event %d status %d -> flags %02x\n", fn,
          cc_name(cc), operation, (int)event, status, retryflags);
    if (qe) {
        // A status of 0, as connector_clearcurrent passes, leaves a reason the entry already
        // carries in place. The same goes for an empty text.
        if (status > 0)
            qe_option_replaceint(qe, QAP_OPTION_REASON, status);
        if (errbuf && *errbuf)
            qe_option_replace(qe, QAP_OPTION_REASONTEXT, errbuf);
        // A proxied entry is ended even when the flags allow a retry. An entry that passes here
        // can still end in connectorretry_retryqe, which checks the number of tries.
        if (!(retryflags & RETRY_FLAG_RETRY) || (qe->flags & QE_FLAG_PROXIED)) {
            terminate_failed(cc, qe, event, status, errbuf);
        } else {
            // Logged before the retry, since by the time connector_retryqe returns the entry may
            // be queued, sent by another thread or freed.
            connector_log_qe(cc, event, qe, logdata_create2(0, status, errbuf));
            connector_retryqe(cc, qe);
        }
    }
    // A connection failure takes precedence: the domain is paused here only when the flags do not
    // name one.
    if (retryflags & RETRY_FLAG_CONNFAIL)
        connector_handle_failed(cc, event, event_flags, status);
    else if (retryflags & RETRY_FLAG_PAUSE_DOMAIN)
        dns_pause(cc->domaininfo);
}

// Settles a failure that hits the session along with the entry it was working on; qe may be null.
// On the reader thread nothing is changed apart from the mark left for the worker.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                               int flags, int status)
{
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe '%s' level %d event 0x%02x flags %d status %d\n",
          "connector_update_and_fail", cc_name(cc), qe ? qe_id_s(qe) : "", level, (int)event,
          flags, status);
    if (cc_on_reader_thread(cc)) {
        // the worker settles it, entry and all, at its next pass
        connector_mark_fail(cc, qe, level, event, status);
        return;
    }
    connector_update_retries(cc, level, event, status);
    // The entry leaves the instance before it is given back, so that cc->qe does not name an entry
    // that is already queued again. The session comes last because handling its failure may close
    // it.
    detach_current(cc, qe);
    if (qe)
        retryornotbusy(qe, cc);
    connector_handle_failed(cc, event, flags, status);
}

void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event, int flags,
                             int status)
{
    if (!cc)
        return;
    // connector_update_and_fail makes the same check; it is made here first so that the log shows
    // a connect error raised on a reader.
    if (cc_on_reader_thread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
              "connector_connect_error", cc_name(cc));
        connector_mark_fail(cc, qe, RETRY_LEVEL_CONNECTION, event, status);
        return;
    }
    connector_update_and_fail(cc, qe, RETRY_LEVEL_CONNECTION, event, flags, status);
}

void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, connector_event_t event,
                                  int flags, int status)
{
    connector_update_and_fail_list(cc, list, RETRY_LEVEL_CONNECTION, event, flags, status);
}

// The retry state is updated once for the whole list, so three entries lost with one connection
// count as one failure. The list is emptied, but the pbuf itself stays with the caller.
void connector_update_and_fail_list(connectorchild_t *cc, pbuf_t *list, int level,
                                    connector_event_t event, int flags, int status)
{
    if (!cc)
        return;
    connector_update_retries(cc, level, event, status);
    while (list && pbuf_size(list) > 0) {
        QE *qe = (QE *)pbuf_extractfirst(list);
        if (!qe)
            continue;
        detach_current(cc, qe);
        retryornotbusy(qe, cc);
    }
    connector_handle_failed(cc, event, flags, status);
}

// Decides what a failure does to the session. It passes through gates in order: the reader only
// marks it, the error limit may let it pass, a proxied session is left to the proxy hook, and an
// incoming session is just closed. An outgoing one may also be counted as a failed connect and
// paused.
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int rc)
{
    static const char *fn = "connector_handle_failed";
    if (!cc)
        return;
    int pstate = proxy_state_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n",
          fn, cc_name(cc), (int)event, event_flags, rc, pstate, proxy_flags_of(cc));
    if (cc_on_reader_thread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", fn,
              cc_name(cc));
        // No entry and level 0 are passed, since this function deals with the session alone.
        connector_mark_fail(cc, nullptr, 0, event, rc);
        return;
    }
    // Failures while sending or receiving get no line from here; other events, such as a failed
    // connect, do.
    if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE)
        connector_log(XLOG_INFO, event, cc, logdata_create2(0, rc, domain_name(cc)));
    // Below the limit the session stays open, and the failure is neither counted in failedconnects
    // nor followed by a pause.
    if (!error_filter(cc->error_limit, time(nullptr))) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", fn, cc_name(cc));
        return;
    }
    if (pstate > 0) {
        connectorthread_hooks_t h;
        connectorthread_get_hooks(&h);
        if (h.proxy_disconnect_me)
            h.proxy_disconnect_me(cc);
        return;
    }
    connector_gentleclose(cc);
    // What follows is about connecting again, which only the outgoing side does.
    if (!outgoing(cc))
        return;
    if (cc->retryflags & RETRY_FLAG_PAUSE_DOMAIN) {
        const char *domain = domain_name(cc);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s failing domain %s address %s\n", fn, cc_name(cc),
              domain ? domain : "none", cc->inaddr.name.len > 0 ? vbuf_notnull(&cc->inaddr.name)
                                                                : "none");
        domain_remove_result(cc->domaininfo, &cc->inaddr);
    }
    // CONNECTOR_FAIL_NOT_CONNECTION lets a caller have the session closed without the failure
    // counting against the connection.
    if ((cc->retryflags & RETRY_FLAG_CONNFAIL) && !(event_flags & CONNECTOR_FAIL_NOT_CONNECTION)) {
        cc->failedconnects++;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s failedconnects %d currmaxfailedconnects %d\n", fn,
              cc_name(cc), cc->failedconnects, cc->maxfailedconnects);
        cc_setstate(cc, ZORVTHREADSTATE_ERROR);
        // With maxfailedconnects 3, the first and second failure pause for retrytime, and the
        // third goes to connector_handle_maxfailed. A value below 1 means the long sleep is not
        // reached from here.
        if (cc->maxfailedconnects < 1 || cc->failedconnects < cc->maxfailedconnects)
            connector_pause(cc, cc->retrytime);
        else
            connector_handle_maxfailed(cc);
    }
}

void connector_handle_maxfailed(connectorchild_t *cc)
{
    if (!cc)
        return;
    // Starting from 0 gives the connection its full number of attempts again after the sleep,
    // instead of going back to sleep at the next failure.
    cc->failedconnects = 0;
    connector_disconnect(cc);
    cc_setstate(cc, ZORVTHREADSTATE_ERROR);
    char text[96];
    snprintf(text, sizeof text, "maxfailedconnects reached, sleeping for %d seconds",
             cc->maxfailedsleep);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, text));
    // The queued entries are moved before the pause, so that they need not wait out the sleep if
    // they have somewhere else to go.
    connector_reroute_queue(cc->connector, 0);
    connector_pause(cc, cc->maxfailedsleep);
}

// Returns 1 while the worker has to stay in its error pause, and 0 once it may go on or was not in
// error. Each call waits only a short while, so the worker's loop keeps running during a long
// pause.
int connector_maxfailsleep(connectorthread_t *ct)
{
    if (!ct || !ct->cc || ct->state != ZORVTHREADSTATE_ERROR)
        return 0;
    connectorchild_t *cc = ct->cc;
    time_t now = time(nullptr);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n",
          "connector_maxfailsleep", cc_name(cc), (long)cc->maxfailedtime, (long)now,
          (long)(cc->maxfailedtime - now));
    if (now < cc->maxfailedtime) {
        xpause(1000);
        return 1;
    }
    // At maxfailedtime itself the pause is over. The state is set on the instance and on the
    // worker's own ct->state; the latter is what the test at the top reads at the next call.
    cc_clear_error(cc);
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    ct->state = ZORVTHREADSTATE_IDLE;
    return 0;
}

void connector_read_request(connectorchild_t *cc)
{
    // A request from the peer counts as progress just like an answer does in note_answered, which
    // stores the same field. connector_owed_walk passes the time on to its callback.
    if (cc)
        __atomic_store_n(&cc->progress_ms, deadline_now_ms(), __ATOMIC_RELEASE);
}

// Called when a read succeeded. Each call stores the time, but failedconnects goes back to 0 only
// when the session was still unconfirmed, so it takes a read, not just a connect, to end a run of
// failures.
void connector_readok(connectorchild_t *cc)
{
    if (!cc)
        return;
    __atomic_store_n(&cc->lastread_ms, deadline_now_ms(), __ATOMIC_RELEASE);
    mutex_lock(cc->threadlock);
    // Test and clear share one hold of threadlock, so that just one caller sees the session as
    // unconfirmed.
    bool unconfirmed = (cc->flags & CC_F_UNCONFIRMED) != 0;
    cc->flags &= ~CC_F_UNCONFIRMED;
    mutex_unlock(cc->threadlock);
    if (!unconfirmed)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s\n", "connector_readok", cc_name(cc));
    cc->failedconnects = 0;
}

void cc_clear_error(connectorchild_t *cc)
{
    if (!cc)
        return;
    // The level is reset to -1 because 0 is passed as a level elsewhere. failedconnects is not
    // touched here.
    cc->lastlevel = -1;
    cc->lastcommand = QAP_SMSCOP_NONE;
    cc->lasterror = 0;
}

// ---- retry, current entry, flush ---------------------------------------------------------

void connectorretry_retryqe(connectorchild_t *cc, QE *qe)
{
    // Takes the entry over: on return it has been ended, queued at some connector or made an
    // orphan, and the caller must not use it. The order matters: split a merged entry, check the
    // limit, count the try, set the hold, choose the target, and queue as the very last step.
    static const char *fn = "connector_retryqe";
    if (!qe)
        return;
    connector_t *c = cc ? cc->connector : nullptr;
    const connconf_t *conf = connector_conf(c);
    const struct timeval delay = cc_getholddelay(cc);
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n", fn,
          cc_name(cc), qe_id_s(qe), (void *)qe, qe->parts ? pbuf_size(qe->parts) : 0,
          qe->tries + 1, conf ? conf->qemaxtries : 0, (long)delay.tv_sec, (long)delay.tv_usec);
    if (qe->parts && pbuf_size(qe->parts) > 0) {
        // the merged entry only carried its parts: each part goes on alone
        pbuf_t *parts = qe->parts;
        // The list is taken off the carrier first, so that freeing the carrier below cannot reach
        // parts that have been handed on. In the recursion each part is judged by its own tries
        // and finds its own target.
        qe->parts = nullptr;
        for (int i = 0; i < pbuf_size(parts); i++)
            if (QE *part = (QE *)pbuf_getat(parts, i))
                connectorretry_retryqe(cc, part);
        // The parts have gone their own ways by now, so only the array may be freed.
        parts->func_free = PBUF_NOFREE;
        pbuf_free(parts);
        qe_free2(qe, 0);
        return;
    }
    if (maxtries_reached(c, qe)) {
        // Cleared before the entry is ended, so that the callback cannot be run for it from here
        // on.
        qe->post_response = nullptr;
        // the failed try's own line named its code; this one says why no
        // try follows (also the report's REASONTEXT)
        terminate_failed(cc, qe, CONNECTOR_EVENT_SEND, 0, "maxtries reached");
        return;
    }
    connector_unmerge(cc, qe);
    // The try is counted after the limit was tested, which is why maxtries_reached looks at tries
    // + 1.
    qe->tries++;
    connector_plugin_result(cc, 3, qe, QAP_STATUS_EXPIRED, nullptr);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The hold is the present time plus the delay read on entry. flush_all_ops and
    // connector_own_close_cut set that delay with cc_setholddelay before they come here, so a
    // retrytime of 60 holds the entry for a minute.
    qe->holduntil = now;
    tv_add(&qe->holduntil, &delay);
    connector_t *target = c;
    if (conf && conf->failover && *conf->failover) {
        // A failover name that matches no connector leaves the entry with its own connector.
        if (connector_t *f = connector_getbyname(conf->failover)) {
            target = follow_redirect(cc, f, qe);
            CCLOG(cc, XLOG_DEBUG, "%s: %s moving failed message to %s\n", fn, cc_name(cc),
                  conn_name(target));
        }
    }
    // The flag is read from the target chosen so far, which may be the failover connector. Routing
    // starts at the connector named in the entry's QAP_OPTION_CONNECTOR, or at the target when
    // that is not set or not known.
    if (target && (connector_getflags(target, 1) & CONN_F2_REROUTE_ON_FAIL)) {
        const char *in = qe_option_get(qe, QAP_OPTION_CONNECTOR);
        connector_t *from = in ? connector_getbyname(in) : nullptr;
        if (connector_t *t = route_again(from ? from : target, qe))
            target = t;
    }
    // Happens when cc is null or has no connector. The entry is kept as an orphan instead of being
    // lost.
    if (!target) {
        orphan_add(qe, connectorqueue_get_persistfiles());
        return;
    }
    // Taken from the final target, so it must follow both the failover and the new routing.
    qe->retry_offset = connector_get_retry_offset(target);
    int f3 = connector_getflags(target, 2);
    // Written before the entry is queued: once it is in a queue another thread may send it, and a
    // late update would overwrite the newer status.
    routelog_update(qe, QAP_STATUS_QUEUED, conn_name(target),
                    (f3 & CONN_F3_ENABLE_MESSAGEBODY) ? 1 : 0,
                    (f3 & CONN_F3_ENABLE_MESSAGEOPTION) ? 1 : 0);
    connector_add_to_user(target, qe, connectorqueue_get_persistfiles());
}

// Works in two ways. With qe it only lets go of that entry, and only if it is the current one; the
// caller keeps it. With null it takes whatever entry is current and settles it as a failed send
// with status 0.
void connector_clearcurrent(connectorchild_t *cc, QE *qe)
{
    if (!cc)
        return;
    mutex_lock(cc->queuelock);
    QE *current = cc->qe;
    if (current && (!qe || qe == current))
        cc->qe = nullptr;
    else
        current = nullptr;
    mutex_unlock(cc->queuelock);
    // Done after queuelock is released, because retrying an entry may queue it or close the
    // session, and detach_current takes the same lock.
    if (current && !qe)
        connector_retry_or_terminate(cc, current, 0, CONNECTOR_EVENT_SEND, 0, 0, nullptr);
}

// Takes the current entry off the instance and settles it with status 501. Without a current entry
// nothing happens, so the session is not failed either.
void connector_failcurrent(connectorchild_t *cc)
{
    if (!cc)
        return;
    mutex_lock(cc->queuelock);
    QE *current = cc->qe;
    cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    if (current)
        connector_retry_or_terminate(cc, current, 0, CONNECTOR_EVENT_SEND, 0, 501,
                                     "Domain Missing");
}

// Makes the calling thread the instance's only flusher, waiting for another one to finish. Returns
// 1 when the flush is held, and then cc_flush_end must follow; 0 means a null cc or, with
// may_defer, a flush left to the worker.
int cc_flush_begin(connectorchild_t *cc, int may_defer)
{
    if (!cc)
        return 0;
    const pthread_t self = pthread_self();
    mutex_lock(cc->queuelock);
    for (;;) {
        // An entry the worker is handing to the protocol is still its own:
        // the worker flushes once that send is over (see ct_send_qe).
        if (may_defer && cc->sending && !pthread_equal(cc->sender, self)) {
            // Set in the same hold of queuelock that saw the send in progress, so that the request
            // cannot slip in unnoticed after the send has ended.
            cc->flush_deferred = 1;
            mutex_unlock(cc->queuelock);
            return 0;
        }
        // The same thread may enter again: giving an entry back during the expiry pass can close
        // the session and so flush it, and waiting here would then be waiting for itself.
        if (!cc->flushing || pthread_equal(cc->flusher, self))
            break;
        // The lock is let go while waiting, since cc_flush_end needs it to finish the other flush.
        mutex_unlock(cc->queuelock);
        xpause(1);
        mutex_lock(cc->queuelock);
    }
    // A depth, not a flag: after two nested begins the first cc_flush_end leaves 1, and other
    // threads go on waiting until the second.
    cc->flushing++;
    cc->flusher = self;
    mutex_unlock(cc->queuelock);
    return 1;
}

void cc_flush_end(connectorchild_t *cc)
{
    if (!cc)
        return;
    mutex_lock(cc->queuelock);
    // flusher keeps its old value, which is harmless because it is looked at only while flushing
    // is not 0.
    cc->flushing--;
    mutex_unlock(cc->queuelock);
}

void connector_ccops_flush(connectorchild_t *cc)
{
    // May return with the operations still in place: if the worker is in the middle of a send, the
    // flush has just been noted for it.
    static const char *fn = "connector_ccops_flush";
    if (!cc)
        return;
    // A cancelled flush would hold the instance's flush for good.
    zorv::NoCancel nocancel;
    if (!cc_flush_begin(cc, 1)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s left to the worker sending an entry\n", fn, cc_name(cc));
        return;
    }
    flush_all_ops(cc);
    cc_flush_end(cc);
}

} // extern "C"

namespace {

// Empties the instance of pending and sent operations and gives each entry back once. The caller
// must hold the flush. Entries are first gathered in lists and given back only at the end, when no
// record points to them any more.
void flush_all_ops(connectorchild_t *cc)
{
    static const char *fn = "connector_ccops_flush";
    int pstate = proxy_state_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter proxy state %d\n", fn, cc_name(cc), pstate);
    flush_t f;
    f.cc = cc;
    f.proxied_session = pstate > 0;
    // A send that the gateway's own close (a refresh, a stop) cut short says
    // nothing of the entry or its peer: it is no try, and the entry is due
    // at once, so at the next session, instead of after the retry time.
    const bool own_close = (cc_getflags(cc) & CC_F_OWN_CLOSE) != 0;
    // Entries with a sent, unanswered part when the gateway closed the session itself. They also
    // stand in busy, and this list tells them from entries that were never written.
    std::vector<QE *> cut;
    // Pending operations come before the sent records: one that is being written meanwhile has
    // become a sent record by the time those are taken. restore_entries follows directly, as the
    // loop over the records may still move its entries from busy to failed.
    cc_foreach_pending(cc, flush_pending_op, &f);
    restore_entries(&f);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", fn, cc_name(cc),
          (void *)cc->opssent_lock);
    const connconf_t *conf = connector_conf(cc->connector);
    pbuf_t *sent = pbuf_create(8, 8, PBUF_NOFREE);
    mutex_lock(cc->opssent_lock);
    // The table is emptied in one hold, and the records are then worked through without the lock,
    // since the steps below take other locks.
    opsent_table_extract_if(
        cc->opssent, [](opsent_t *, void *) { return 1; }, nullptr, sent);
    mutex_unlock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(sent); i++) {
        opsent_t *op = (opsent_t *)pbuf_getat(sent, i);
        if (op->qepdu) {
            // a receipt aside waiting for its response counts again
            dlr_pending_owed_left(op->number);
            QE *qe = op->qepdu->qe;
            // Applies only if something was sent and unanswered. The delay is kept on the
            // instance, where connectorretry_retryqe reads it; without a configuration it is 0.
            if (!own_close)
                cc_setholddelay(cc, {conf ? (time_t)conf->retrytime : 0, 0});
            if (qe && std::find(f.freed.begin(), f.freed.end(), qe) == f.freed.end()) {
                detach_current(cc, qe);
                if (own_close) {
                    add_once(cut, qe);
                    // An entry that had a part refused stays in failed, and its retry is counted
                    // even though the gateway closed the session.
                    if (std::find(f.failed.begin(), f.failed.end(), qe) == f.failed.end())
                        add_once(f.busy, qe);
                } else {
                    // Sent without an answer counts as a try. With one part pending and one sent,
                    // restore_entries has put the entry in busy, and here it moves to failed.
                    remove_from(f.busy, qe);
                    add_once(f.failed, qe);
                }
            }
            qepdu_free(op->qepdu);
            op->qepdu = nullptr;
        }
        // Done for records without a message too, as the protocol holds a number for those as
        // well.
        if (cc->connector && cc->connector->func_clear_trn)
            cc->connector->func_clear_trn(cc, op->trn);
        profiling_release(&op->profdata);
        zorv_free(op);
    }
    pbuf_free(sent);
    // An entry whose response the reader is handling right now is the
    // handler's to give back once it is done with it: giving it back here
    // would hand it on (or free it) under the handler's feet.
    mutex_lock(cc->opssent_lock);
    // For an entry in hand the table notes the request, and opsent_table_release in
    // connector_handle_response then tells the handler to give the entry back. Both lists are
    // checked, since a part may be in hand whichever list the entry is in.
    for (std::vector<QE *> *list : {&f.failed, &f.busy})
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [cc](QE *qe) {
                                       return opsent_table_defer_requeue(cc->opssent, qe) != 0;
                                   }),
                    list->end());
    mutex_unlock(cc->opssent_lock);
    for (QE *qe : f.failed) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s retry qe %s at %p\n", fn, cc_name(cc), qe_id_s(qe),
              (void *)qe);
        // Comes before the retry, which adds to tries and may free the entry.
        log_session_end_hold(cc, qe,
                             own_close ? "a part was refused before the gateway's own close"
                                       : "no answer before the session ended");
        connector_retryqe(cc, qe);
    }
    for (QE *qe : f.busy) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s mark qe %s at %p as not busy\n", fn, cc_name(cc),
              qe_id_s(qe), (void *)qe);
        if (std::find(cut.begin(), cut.end(), qe) != cut.end())
            connector_own_close_cut(cc, qe);
        else
            connector_addqe(cc->connector, qe);
    }
    // A proxied session leaves nothing behind: what is still queued for it is freed, held entries
    // included. This comes after the loops above, which may queue entries.
    if (pstate > 0)
        connector_clear_queue(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s done\n", fn, cc_name(cc));
}

} // namespace

extern "C" {

// Gives back an entry whose send the gateway's own close interrupted. The first time is free of
// charge: no try, no hold. The flag remembers it, and from the second time on the entry takes the
// normal way of a failed try.
void connector_own_close_cut(connectorchild_t *cc, QE *qe)
{
    if (!cc || !qe)
        return;
    if (!(qe->flags & QE_FLAG_CUT_BY_OWN_CLOSE)) {
        // Flag and log line come before connector_addqe, after which another thread may already
        // have the entry.
        qe->flags |= QE_FLAG_CUT_BY_OWN_CLOSE;
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe,
                         logdata_create2(0, 0,
                                         "send cut short by the gateway's own close (refresh "
                                         "or stop): no try counted, due again at once"));
        connector_addqe(cc->connector, qe);
        return;
    }
    // Cut again: its peer answers slower than the close waits, and every
    // later refresh would send it again with nothing counted.
    const connconf_t *conf = connector_conf(cc->connector);
    const int retrytime = conf ? conf->retrytime : 0;
    // Set before the log line and the retry, which both read the delay from the instance.
    cc_setholddelay(cc, {(time_t)retrytime, 0});
    // (a hold is named with its end; the last try ends the entry, with a
    // line of its own as well)
    const char *how = maxtries_reached(cc->connector, qe) ? "its last try"
                      : retrytime > 0                      ? nullptr
                                                           : "try counted, due again at once";
    const std::string text =
        std::string("send cut short by the gateway's own close (refresh or stop) once more: ") +
        (how ? how : "try counted");
    // how is null only when a hold follows. With tries left and retrytime 60, log_session_end_hold
    // writes the line with its end time; with retrytime 0 the line says the entry is due again at
    // once; with no tries left it names the last try.
    if (how)
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create2(0, 0, text.c_str()));
    else
        log_session_end_hold(cc, qe, text.c_str());
    connector_retryqe(cc, qe);
}

void connector_clear_queue(connectorchild_t *cc)
{
    static const char *fn = "connector_clear_queue";
    if (!cc || !cc->connector)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter queue size %d\n", fn, cc_name(cc),
          connectorchild_queuesize(cc));
    // Ignoring the hold matters here: entries waiting for a later try would otherwise stay in the
    // queue.
    connector_drop_queued(cc, QE_MATCH_IGNORE_HOLD, fn);
}

// Frees the queued entries that match, one after the other, until none is found. The connector's
// flags are read once for the whole run, but the time anew for each entry.
void connector_drop_queued(connectorchild_t *cc, int match, const char *fn)
{
    if (!cc || !cc->connector)
        return;
    int cflags[3];
    connector_get_all_flags(cc->connector, cflags);
    for (;;) {
        struct timeval now, next;
        gettimeofday(&now, nullptr);
        next = now;
        QE *qe = connector_getqeorwait(cc, match, nullptr, &now, cflags, &next);
        if (!qe)
            break;
        connector_drop_entry(cc, qe, fn);
    }
}

// Frees an entry for good, without a retry. It must already be out of its queue; it is unmerged
// first, while it is still valid.
void connector_drop_entry(connectorchild_t *cc, QE *qe, const char *fn)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s kill qe %s at %p\n", fn, cc_name(cc), qe_id_s(qe),
          (void *)qe);
    connector_unmerge(cc, qe);
    qe_free2(qe, 1);
}

// ---- failover, reroute, expiry ---------------------------------------------------------

connector_t *connector_failover_target(connector_t *connector)
{
    // Finds where a failed connector's whole queue should go, or null for no failover.
    // CONN_F2_FAILOVER_ALL_TO_SELF wins over failover_all. One redirect of the candidate is
    // followed: if failover_all names B and B redirects to C, the result is C, and null if C is
    // not known.
    if (!connector)
        return nullptr;
    const connconf_t *conf = connector_conf(connector);
    connector_t *candidate = nullptr;
    if (connector_getflags(connector, 1) & CONN_F2_FAILOVER_ALL_TO_SELF) {
        candidate = connector;
    } else if (conf && conf->failover_all && *conf->failover_all) {
        candidate = connector_getbyname(conf->failover_all);
        if (!candidate) {
            CONNLOG(connector, XLOG_ERROR,
                    "%s: connector %s has invalid failover_all connector `%s'\n",
                    "connector_failover_target", conn_name(connector), conf->failover_all);
            return nullptr;
        }
    }
    if (!candidate)
        return nullptr;
    const connconf_t *cconf = connector_conf(candidate);
    if (cconf && cconf->redirect && *cconf->redirect)
        return connector_getbyname(cconf->redirect);
    return candidate;
}

// Returns 1 when the entry was queued again. With 0 it still belongs to the caller, who has to
// place it elsewhere.
int connector_reroute_qe(QE *qe, reroute_arg_t *arg)
{
    if (!qe || !arg)
        return 0;
    connector_t *orig = arg->origConnector;
    connector_t *failover = arg->failoverConnector;
    connectorchild_t *dummy = connector_getdummychild(orig);
    CCLOG(dummy, XLOG_DEBUG, "%s: reroute qe %s at %p with failover connector `%s'\n",
          "connector_reroute_qe", qe_id_s(qe), (void *)qe, failover ? conn_name(failover) : "none");
    connector_t *target;
    if (failover) {
        if (failover != orig) {
            CCLOG(dummy, XLOG_DEBUG, "%s: moving message on failed connector %s to %s\n",
                  "connector_reroute_qe", conn_name(orig), conn_name(failover));
            // Notes the connector the entry was moved away from. The list holds connectors it does
            // not own, hence PBUF_NOFREE.
            if (!qe->preferredroute)
                qe->preferredroute = pbuf_create(2, 4, PBUF_NOFREE);
            pbuf_append(qe->preferredroute, orig);
        }
        target = failover;
    } else {
        // Without a failover the entry is routed anew from the connector it came in on. If that is
        // not named or not known there is no route.
        const char *in = qe_option_get(qe, QAP_OPTION_CONNECTOR);
        connector_t *from = in ? connector_getbyname(in) : nullptr;
        target = route_again(from, qe);
    }
    if (!target)
        return 0;
    connector_add_to_user(target, qe, connectorqueue_get_persistfiles());
    return 1;
}

void connector_reroute_queue(connector_t *connector, int orphan_unknown)
{
    static const char *fn = "connector_reroute_queue";
    if (!connector)
        return;
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", fn, conn_name(connector));
    time_t now = program_secs();
    mutex_lock(connector->reroutelock);
    // Rerouting again within 4 seconds is skipped: after a run at 100 a call at 104 leaves early
    // and one at 105 goes ahead. The new time is stored in the same hold of the lock, so two
    // instances failing together do not both run.
    bool recent = now - connector->last_reroute <= 4;
    if (!recent)
        connector->last_reroute = now;
    mutex_unlock(connector->reroutelock);
    if (recent) {
        CONNLOG(connector, XLOG_DEBUG, "%s: %s leave early, we've recently rerouted\n", fn,
                conn_name(connector));
        return;
    }
    reroute_arg_t arg{};
    arg.orphan_unknown = orphan_unknown;
    arg.origConnector = connector;
    arg.failoverConnector = connector_failover_target(connector);
    arg.to_reroute = pbuf_create(16, 16, PBUF_NOFREE);
    pbuf_t *lists = connector_queues_lists(connector);
    for (int i = 0; i < pbuf_size(lists); i++) {
        list_t *list = (list_t *)pbuf_getat(lists, i);
        list_lock(list);
        CONNLOG(connector, XLOG_DEBUG2, "%s: enter list at %p, size %d\n", fn, (void *)list,
                list_size(list));
        // The list is emptied under its lock but rerouted only after all lists are done. Rerouting
        // may queue an entry at this same connector, which would otherwise need the lock held here
        // or be met again by the walk.
        pbuf_t *taken = list_extractall(list, take_all, nullptr);
        CONNLOG(connector, XLOG_DEBUG2,
                "%s: unlock queue at %p, extracting messages to reroute at %p (size %d)\n", fn,
                (void *)list, (void *)arg.to_reroute, taken ? pbuf_size(taken) : 0);
        list_unlock(list);
        for (int j = 0; taken && j < pbuf_size(taken); j++)
            pbuf_append(arg.to_reroute, pbuf_getat(taken, j));
        pbuf_free(taken);
    }
    pbuf_free(lists);
    for (int i = 0; i < pbuf_size(arg.to_reroute); i++) {
        QE *qe = (QE *)pbuf_getat(arg.to_reroute, i);
        if (!connector_reroute_qe(qe, &arg))
            orphan_add(qe, 1);
    }
    // Emptied before qe_db_reroute gets the same arg, so that entries already queued or orphaned
    // above are not handled a second time.
    pbuf_clear(arg.to_reroute);
    qe_db_reroute(&arg);
    pbuf_free(arg.to_reroute);
    CONNLOG(connector, XLOG_DEBUG, "%s: %s leave\n", fn, conn_name(connector));
}

// Returns 1 for an expired entry. With now 100, an expiry of 99 is expired, while 100 stays and
// lowers next to 100. An expiry of 0 or below means the entry does not expire. next may be null.
int checkqeexpire(QE *qe, time_t now, time_t *next)
{
    time_t e = qe_expire_at(qe);
    if (e <= 0)
        return 0;
    if (e < now)
        return 1;
    // An entry due exactly now stays for the next pass, which must then
    // come: it counts for the next scan like every later one.
    if (next && e < *next)
        *next = e;
    return 0;
}

// Moves the expired entries of one list to out and lowers next for those that stay. Only the
// search runs under the list's lock; ending the entries is left to the caller.
void queue_checkexpire(list_t *list, time_t now, time_t *next, pbuf_t *out)
{
    if (!list || !out)
        return;
    expire_walk_t w{now, next};
    list_lock(list);
    pbuf_t *taken = list_extractall(list, expired_pred, &w);
    list_unlock(list);
    for (int i = 0; taken && i < pbuf_size(taken); i++)
        pbuf_append(out, pbuf_getat(taken, i));
    pbuf_free(taken);
}

void connector_checkexpire(void)
{
    static const char *fn = "connector_checkexpire";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    time_t now = program_secs();
    int total = 0;
    pbuf_t *all = connector_get_all();
    // A control request waiting stops the walk between two connectors; the
    // next pass begins where this one stopped, so that a connector late in
    // the list is not left behind by requests that keep coming.
    static int resume_at = 0;
    const int count = pbuf_size(all);
    // With five connectors and a stop at index 3, the next pass goes 3, 4, 0, 1, 2. The remainder
    // keeps the start in range when connectors have gone since.
    const int first = count > 0 ? resume_at % count : 0;
    bool gave_way = false;
    for (int k = 0; k < count; k++) {
        const int i = (first + k) % count;
        // Asked before connector i is touched, so resuming at i neither skips it nor scans it
        // twice.
        if (sweep_slice(fn)) {
            resume_at = i;
            gave_way = true;
            break;
        }
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || (connector_getflags(c, 1) & CONN_F2_CLOSING))
            continue;
        mutex_lock(c->expire_at_lock);
        // Copied for the comparison after the scan, which shows whether the time was changed
        // meanwhile.
        time_t expire_at = c->expire_at;
        mutex_unlock(c->expire_at_lock);
        if (expire_at < INT_MAX)
            CONNLOG(c, XLOG_DEBUG, "%s: %s now is %ld next expire at %ld\n", fn, conn_name(c),
                    (long)now, (long)expire_at);
        // Nothing in this connector is due yet, so its lists are not searched. INT_MAX stands for
        // a connector with nothing to wait for.
        if (now < expire_at)
            continue;
        time_t next = INT_MAX;
        pbuf_t *expired = pbuf_create(8, 8, PBUF_NOFREE);
        pbuf_t *lists = connector_queues_lists(c);
        for (int j = 0; j < pbuf_size(lists); j++)
            queue_checkexpire((list_t *)pbuf_getat(lists, j), now, &next, expired);
        pbuf_free(lists);
        mutex_lock(c->expire_at_lock);
        time_t before = c->expire_at;
        // an entry queued during the scan may have lowered the time: kept
        time_t after = before != expire_at ? std::min(before, next) : next;
        // If expire_at was 100 and the scan finds 200 as the next expiry, it becomes 200. If an
        // entry queued meanwhile changed it to 90, the smaller of 90 and 200 is kept, or that
        // entry would be looked at too late.
        c->expire_at = after;
        mutex_unlock(c->expire_at_lock);
        if (before != after)
            CONNLOG(c, XLOG_DEBUG, "%s: %s next expire changed from %ld to %ld\n", fn,
                    conn_name(c), (long)before, (long)after);
        int n = pbuf_size(expired);
        if (n > 0) {
            CONNLOG(c, XLOG_DEBUG, "%s: %s found %d expired messages\n", fn, conn_name(c), n);
            // The entries were taken from queues, not from a session, so the connector's dummy
            // instance stands in for one.
            connectorchild_t *dummy = connector_getdummychild(c);
            for (int j = 0; j < n; j++)
                connector_doexpire((QE *)pbuf_getat(expired, j), dummy);
        }
        total += n;
        pbuf_free(expired);
    }
    pbuf_free(all);
    // Only a pass that went round all connectors starts the next one from the front and goes on to
    // the stored entries, and even then a waiting request is let through first.
    if (!gave_way) {
        resume_at = 0;
        if (!sweep_give_way())
            qe_db_expire();
    }
    if (total > 0) {
        char text[64];
        snprintf(text, sizeof text, "expiring %d message%s", total, total == 1 ? "" : "s");
        profiling_complete(&prof, text);
    }
    profiling_release(&prof);
    // Left until here because the connectors from connector_get_all are used throughout the walk.
    connector_pins_drop();
    xlog(XLOG_DEBUG, "%s: done\n", fn);
}

} // extern "C"
