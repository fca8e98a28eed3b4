// Instance threads: start, worker entry points, route worker, stop rules
// and deathrow. See connectorthread.h.
#include "connectorthread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

#include "cond.h"
#include "orphans.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "csm.h"
#include "io.h"
#include "list.h"
#include "listtype.h"
#include "log.h"
#include "memory.h"
#include "proxytype.h"
#include "connectorserver.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "tcp.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Read by the worker threads without a lock, so the hooks have to be in place before threads are
// started. An entry may be null: each use tests it first and has a fallback or skips the step.
connectorthread_hooks_t g_hooks{};
std::atomic<mutex_t *> g_startlock{nullptr};

bool closing(connector_t *c)
{
    return (connector_getflags(c, 1) & CONN_F2_CLOSING) != 0;
}

// A gate for new workers: while another thread holds the start lock they wait here, and once it is
// released they pass one after the other without keeping it. With no lock set they go straight on.
void pass_startlock()
{
    mutex_t *lock = g_startlock.load();
    if (lock) {
        mutex_lock(lock);
        mutex_unlock(lock);
    }
}

// Instance, route-worker and reader threads that have not yet returned
// from their function. Each of them touches its instance and connector up
// to its last line (a reader ends its proxy pairing after it was counted
// DEAD, a worker closes unused listeners after it went to deathrow), so
// the connectors are freed only once this is 0.
std::atomic<int> g_running{0};

// Carries the real thread function and its argument through the creator's single pointer. It lives
// on the heap because start_counted may have returned before the new thread reads it; run_counted
// deletes it, or start_counted when no thread was created.
struct CountedStart {
    zorvthread_func_t func;
    void *ptr;
};

// Copies the start record and frees it before calling func, so a thread that is cancelled inside
// func leaves no record behind. Such a thread does not reach the decrement below;
// connector_thread_cancelled makes up for it. The release order pairs with the acquire in
// connector_threads_running: whoever reads 0 also sees what the threads wrote.
int run_counted(void *arg, zorvthread_t *self)
{
    CountedStart start = *(CountedStart *)arg;
    delete (CountedStart *)arg;
    int rc = start.func(start.ptr, self);
    // nothing of the connector is touched from here on
    g_running.fetch_sub(1, std::memory_order_release);
    return rc;
}

int start_counted(int (*create)(zorvthread_func_t, void *), zorvthread_func_t func, void *ptr)
{
    CountedStart *start = new CountedStart{func, ptr};
    // Counted before the thread exists. Counting afterwards would let a waiter read 0 while the
    // thread is already at work, or let a short thread take the count from 0 to -1 first.
    g_running.fetch_add(1, std::memory_order_acq_rel);
    int rc = create(run_counted, start);
    if (rc != 0) { // nothing runs it
        delete start;
        g_running.fetch_sub(1, std::memory_order_release);
    }
    return rc;
}

int create_thread(zorvthread_func_t func, void *ptr)
{
    if (g_hooks.thread_create)
        return start_counted(g_hooks.thread_create, func, ptr);
    return start_counted(zorvthread_create, func, ptr);
}

int run_incoming(void *ptr, zorvthread_t *)
{
    return connector_work_incoming((connectorchild_t *)ptr);
}

int run_outgoing(void *ptr, zorvthread_t *)
{
    return connector_work_outgoing((connectorchild_t *)ptr);
}

int run_routeworker(void *ptr, zorvthread_t *)
{
    return connector_routeworker((connectorchild_t *)ptr);
}

void destroy_qe(void *qe)
{
    qe_free((QE *)qe);
}

// The listening sockets are closed, not only forgotten: a forgotten socket
// keeps its port, and a later refresh could not listen there again.
// Called with the connector's listening lock held.
void close_listeners(connector_t *c)
{
    for (int i = 0; i < c->fd.nfd; i++)
        if (c->fd.fds && c->fd.fds[i] >= 0)
            close(c->fd.fds[i]);
    fdinfo_clear(&c->fd);
    c->fd.nfd = 0;
}

int current_instances(connector_t *c)
{
    mutex_lock(c->childlock);
    int n = c->current_instances;
    mutex_unlock(c->childlock);
    return n;
}

int leader_yield(connector_t *c)
{
    return __atomic_load_n(&c->leader_yield, __ATOMIC_SEQ_CST);
}

// The connector's lock taken by a registration: the accept leaders give it
// up at once and keep off it until the registration is done. The leader is
// woken before the wait, so the wait is for the end of an accept pass, not
// of a poll.
class RegistrationLock {
public:
    // The order matters: yield_lock is taken before the counter goes up, so a leader that sees the
    // counter above 0 finds yield_lock held and sleeps on it until the registration ends. Holding
    // yield_lock also lets in one registration at a time.
    RegistrationLock(connector_t *c, const char *fn) : c_(c)
    {
        mutex_lock(c->yield_lock);
        __atomic_add_fetch(&c->leader_yield, 1, __ATOMIC_SEQ_CST);
        connector_wake_leader(c);
        CONNLOG(c, XLOG_DEBUG, "%s: %s waiting for the accept leader to give up the listening "
                               "lock\n",
                fn, conn_name(c));
        mutex_lock(c->lock);
    }
    // Undone in reverse order. If yield_lock were released before the counter drops, a leader in
    // connector_leader_lock would pass yield_lock at once, still see the counter at 1 and go round
    // its loop without sleeping.
    ~RegistrationLock()
    {
        mutex_unlock(c_->lock);
        __atomic_sub_fetch(&c_->leader_yield, 1, __ATOMIC_SEQ_CST);
        mutex_unlock(c_->yield_lock);
    }
    RegistrationLock(const RegistrationLock &) = delete;
    RegistrationLock &operator=(const RegistrationLock &) = delete;

private:
    connector_t *c_;
};

// INSTANCES 0 on an INCOMING connector: once no instance is left, nobody
// accepts on the sockets any more.
void close_listeners_if_unused(connector_t *c)
{
    static const char *fn = "connector_register_incoming";
    if (!c || c->type != CONNECTOR_TYPE_INCOMING || connector_get_instances(c) > 0)
        return;
    RegistrationLock hold(c, fn);
    // Counted again under the lock, because the test above looks at the configured number and not
    // at the running one. With INSTANCES lowered from 2 to 0, the first instance to end still
    // finds one running and leaves the sockets open; the second finds 0 and closes them.
    if (current_instances(c) == 0 && fdinfo_isopen(&c->fd)) {
        CONNLOG(c, XLOG_DEBUG, "%s: %s no instance left, closing the listening sockets\n", fn,
                conn_name(c));
        close_listeners(c);
    }
}

// the instance's thread (and, for a connector that routes in threads of its
// own, its route worker)
int start_instance(connector_t *c, bool incoming)
{
    static const char *fn_in = "connector_register_incoming";
    static const char *fn_out = "connector_register_outgoing";
    connectorchild_t *cc = connector_createchild(c);
    if (!cc)
        return -1;
    // a modem instance's serial line is named by the connector's MODEM
    const connconf_t *conf = connector_conf(c);
    // The line set at creation is replaced, for example by /dev/ttyS0 for a MODEM of ttyS0.
    if (conf && conf->conntype == CONNECTOR_CONNTYPE_MODEM && conf->modem && cc->FD) {
        zorv_free(cc->FD->line);
        cc->FD->line = xstrdup((std::string("/dev/") + conf->modem).c_str());
    }
    // Has to be set before the thread is created: the worker loops test cc->csm on entry and then
    // hand the whole session to the csm_run hook. If csm_create gives null, the instance runs the
    // plain loop.
    if (connector_getflags(c, 2) & CONN_F3_CSM) {
        cc->csm = csm_create(cc->cond);
        if (cc->csm && cc->proxyinfo)
            cc->csm->pairing = &cc->proxyinfo->pairing;
    }
    if (create_thread(incoming ? run_incoming : run_outgoing, cc) != 0) {
        if (incoming)
            CONNLOG(c, XLOG_ERROR, "%s: Could not create thread for connector %s, aborting\n",
                    fn_in, conn_name(c));
        else
            CONNLOG(c, XLOG_ERROR, "%s: %s Could not create thread, aborting\n", fn_out,
                    conn_name(c));
        // nobody runs the instance: it leaves children at once
        cc_setstate(cc, ZORVTHREADSTATE_DEAD);
        connector_child_ended(cc);
        return -1;
    }
    // Each instance gets its own route worker, and all of them draw from the connector's one
    // unrouted list.
    if (connector_getflags(c, 1) & CONN_F2_ROUTEWORKER) {
        if (create_thread(run_routeworker, cc) != 0) {
            CONNLOG(c, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n",
                    incoming ? fn_in : fn_out, conn_name(c));
            // the instance's worker runs and ends by the stop rules
            cc_setflags(cc, CC_F_TERMINATE);
            // connector_child_ended is not called here, unlike above: the instance's own thread is
            // running and calls it when it stops. A second call would put the instance on deathrow
            // twice.
            cc_wakeup(cc, CSM_EVENT_TERMINATE);
            return -1;
        }
    }
    return 0;
}

// Both numbers are read anew for each start, since instances may end or INSTANCES may change
// meanwhile. With INSTANCES 3 and one running, two are started. The loop relies on
// connector_createchild counting the new instance, as nothing here does. The first failure ends
// it, and what was started before stays.
int start_missing(connector_t *c, bool incoming)
{
    while (current_instances(c) < connector_get_instances(c)) {
        int rc = start_instance(c, incoming);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// waits on the instance's condition until ct->next at the latest
void idle_wait(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    // The pins go before the wait, so an idle instance does not hold them while it sleeps.
    ct_drop_pins(ct);
    zorvcond_lock(cc->cond);
    zorvcond_wait(cc->cond, 1000);
    zorvcond_unlock(cc->cond);
}

// the listeners that could not be opened at their connector's last try,
// by connector name: what the operator is told at start
std::mutex listen_failures_lock;
std::map<std::string, std::string> listen_failures;

// Keeps one message for each connector name: a new failure replaces the old text and a success
// removes it. A connector named a with no host and port 2775 that is in use gives "Connector a
// could not listen on *:2775: Address already in use".
void note_listen_result(connector_t *c, const char *host, const char *port, int rc, int error)
{
    const std::string name = conn_name(c);
    std::lock_guard<std::mutex> g(listen_failures_lock);
    if (rc == 0) {
        listen_failures.erase(name);
        return;
    }
    listen_failures[name] = "Connector " + name + " could not listen on " +
                            (host && *host ? host : "*") + ":" + (port ? port : "") + ": " +
                            (error ? strerror(error) : "unknown error") + "\n";
}

} // namespace

extern "C" {

// Replaces the whole set; null puts every hook back to its default.
void connectorthread_set_hooks(const connectorthread_hooks_t *hooks)
{
    g_hooks = hooks ? *hooks : connectorthread_hooks_t{};
}

void connectorthread_get_hooks(connectorthread_hooks_t *hooks)
{
    if (hooks)
        *hooks = g_hooks;
}

void connector_set_startlock(mutex_t *lock)
{
    g_startlock.store(lock);
}

// For threads started outside this code that must also be counted before connectors are freed. It
// does not go through the thread_create hook.
int connector_thread_start(zorvthread_func_t func, void *ptr)
{
    return start_counted(zorvthread_create, func, ptr);
}

// To be called once for a thread that was cancelled before run_counted could count it out. A call
// too many makes the count reach 0 while a thread still uses its connector.
void connector_thread_cancelled(void)
{
    g_running.fetch_sub(1, std::memory_order_release);
}

int connector_threads_running(void)
{
    return g_running.load(std::memory_order_acquire);
}

// Looks every 10 ms and returns how many threads are left, so 0 means all have ended and anything
// else that the time ran out. The time is rounded up to whole steps: 25 sleeps three times, about
// 30 ms.
int connector_threads_wait(int msecs)
{
    for (int waited = 0; connector_threads_running() > 0 && waited < msecs; waited += 10)
        xpause(10);
    return connector_threads_running();
}

// Returns with the connector's lock held; the caller must see to its release. The counter is
// tested twice: before the lock, to sleep on yield_lock and not compete with a registration, and
// after it, because a registration may have begun while this thread was waiting.
void connector_leader_lock(connector_t *connector)
{
    for (;;) {
        // a registration that counted itself holds yield_lock until done
        if (leader_yield(connector) > 0) {
            mutex_lock(connector->yield_lock);
            mutex_unlock(connector->yield_lock);
        }
        mutex_lock(connector->lock);
        if (leader_yield(connector) == 0)
            return;
        // it came while this instance waited for the lock
        mutex_unlock(connector->lock);
    }
}

int connector_leader_wakefd(connector_t *connector)
{
    return connector ? __atomic_load_n(&connector->leader_wake, __ATOMIC_ACQUIRE) : -1;
}

// One read empties an eventfd counter, however many wakes were written: after three wakes it
// returns 3 and the descriptor is quiet again. EAGAIN means there was nothing to read.
void connector_leader_woken(connector_t *connector)
{
    int fd = connector_leader_wakefd(connector);
    uint64_t count;
    if (fd >= 0 && read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        CONNLOG(connector, XLOG_DEBUG, "%s: %s errno=%d\n", "connector_leader_woken",
                conn_name(connector), errno);
}

void connector_wake_leader(connector_t *connector)
{
    int fd = connector_leader_wakefd(connector);
    uint64_t one = 1;
    // a full counter (EAGAIN) is awake already
    if (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        CONNLOG(connector, XLOG_DEBUG, "%s: %s errno=%d\n", "connector_wake_leader",
                conn_name(connector), errno);
}

// Last step of an instance: takes it out of children and gives it to deathrow. The connector
// pointer is fetched first, because cc is not touched again once childlock is released. The caller
// must not hold childlock or the connector's lock.
void connector_child_ended(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    mutex_lock(c->childlock);
    // The slot is set to null, not removed, so the other instances keep their numbers as indexes.
    // It is cleared only if it still holds this instance, as it may belong to another by now.
    if (cc->instance >= 0 && cc->instance < pbuf_size(c->children) &&
        pbuf_getat(c->children, cc->instance) == cc)
        pbuf_putat(c->children, cc->instance, nullptr);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s removed\n", "connector_work", cc_name(cc));
    int n = 0;
    // Recounted and not just lowered by one, so empty slots do not matter: [A, null, C] without A
    // gives 1.
    for (int i = 0; i < pbuf_size(c->children); i++)
        if (pbuf_getat(c->children, i))
            n++;
    c->current_instances = n;
    pbuf_append(c->deathrow, cc);
    mutex_unlock(c->childlock);
    // Called after childlock is released, because it takes the connector's lock and then
    // childlock. Holding childlock here would turn that order round and could deadlock.
    close_listeners_if_unused(c);
}

// Can run again after a configuration change: open listeners are kept, and just the missing
// instances are started. A connector that fails is logged and the next ones are still tried.
void connector_start_threads(void)
{
    static const char *fn = "connector_start_threads";
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c)
            continue;
        if (closing(c)) {
            // a removed connector listens no more once its instances are gone
            close_listeners_if_unused(c);
            continue;
        }
        CONNLOG(c, XLOG_DEBUG2, "%s: %s enter\n", fn, conn_name(c));
        // The list must exist before registration starts the route workers: they fetch it once,
        // and one that finds null ends at once. It is created a single time, so entries waiting
        // from earlier are kept.
        if ((connector_getflags(c, 1) & CONN_F2_ROUTEWORKER) &&
            !__atomic_load_n(&c->unrouted, __ATOMIC_ACQUIRE)) {
            list_t *l = list_create2(LISTTYPE_LL, nullptr, destroy_qe, fn);
            __atomic_store_n(&c->unrouted, l, __ATOMIC_RELEASE);
        }
        mutex_lock(c->childlock);
        int exists = pbuf_size(c->children);
        int current = c->current_instances;
        mutex_unlock(c->childlock);
        CONNLOG(c, XLOG_DEBUG2, "%s: %s Creating threads for %d children (%d exists)\n", fn,
                conn_name(c), connector_get_instances(c) - current, exists);
        int rc;
        if (c->type == CONNECTOR_TYPE_INCOMING)
            rc = connector_register_incoming(c);
        else if (c->type == CONNECTOR_TYPE_OUTGOING)
            rc = connector_register_outgoing(c);
        else {
            CONNLOG(c, XLOG_ERROR, "%s: %s Invalid type %d\n", fn, conn_name(c), c->type);
            continue;
        }
        if (rc != 0)
            CONNLOG(c, XLOG_ERROR, "%s: Connector %s could not be registered\n", fn,
                    conn_name(c));
    }
    pbuf_free(all);
    connector_pins_drop();
}

int connector_register_incoming(connector_t *connector)
{
    static const char *fn = "connector_register_incoming";
    if (!connector)
        return -1;
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", fn, conn_name(connector));
    if (connector->type != CONNECTOR_TYPE_INCOMING)
        return -1;
    // INSTANCES 0 is no error. Running instances end by the stop rules, and the last of them
    // closes the sockets if they are still in use now.
    if (connector_get_instances(connector) <= 0) {
        close_listeners_if_unused(connector);
        return 0;
    }
    const connconf_t *conf = connector_conf(connector);
    vbuf_t port, fds;
    vbuf_init0(&port);
    vbuf_init0(&fds);
    if (conf && conf->full_url)
        vbuf_append2(&port, conf->full_url->port.ptr, conf->full_url->port.len);
    int rc = 0;
    {
        // The block ends the registration before start_missing runs, so the accept leaders are not
        // kept waiting while threads are created.
        RegistrationLock hold(connector, fn);
        if (conf && conf->conntype == CONNECTOR_CONNTYPE_TCP && !fdinfo_isopen(&connector->fd)) {
            const char *host = nullptr;
            if (conf->full_url && conf->full_url->host.len > 0)
                host = vbuf_notnull(&conf->full_url->host);
            rc = tcp_make_listener(host, &port, &connector->fd);
            note_listen_result(connector, host, vbuf_notnull(&port), rc, rc != 0 ? errno : 0);
            // Made once and used again if the listener is closed and reopened later. Without it
            // connector_wake_leader does nothing, and a registration has to wait until the leader
            // gives up the lock by itself.
            if (rc == 0 && __atomic_load_n(&connector->leader_wake, __ATOMIC_ACQUIRE) < 0) {
                int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (wake < 0)
                    CONNLOG(connector, XLOG_WARNING,
                            "%s: %s no wake-up descriptor for the accept leader, errno=%d\n", fn,
                            conn_name(connector), errno);
                __atomic_store_n(&connector->leader_wake, wake, __ATOMIC_RELEASE);
            }
        }
        fdinfo_print(&connector->fd, &fds);
    }
    // Without its listener the connector gets no new instances.
    if (rc != 0)
        CONNLOG(connector, XLOG_ERROR, "%s: %s tcp_make_listener returned %d\n", fn,
                conn_name(connector), rc);
    else
        rc = start_missing(connector, true);
    if (rc == 0)
        CONNLOG(connector, XLOG_DEBUG, "%s: port=%s, fd=%s\n", fn, vbuf_notnull(&port),
                vbuf_notnull(&fds));
    vbuf_freeptr(&fds);
    vbuf_freeptr(&port);
    return rc;
}

int connector_register_outgoing(connector_t *connector)
{
    if (!connector)
        return -1;
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", "connector_register_outgoing",
            conn_name(connector));
    return start_missing(connector, false);
}

// ---- workers -------------------------------------------------------------------------

int connector_work_outgoing(connectorchild_t *cc)
{
    connectorthread_t *ct = connectorthread_create(cc, 0x2);
    pass_startlock();
    xpause(1000);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", "connector_work_outgoing", cc_name(cc));
    ct_outgoing_loop(ct);
    // Marked dead before the rest is taken apart; connector_pass_on_owed_wakeup and
    // connectorthread_free come before connector_child_ended because they still need the instance.
    cc_setstate(cc, ZORVTHREADSTATE_DEAD);
    // a wake-up for the shared queue this instance took goes to another
    connector_pass_on_owed_wakeup(cc);
    connectorthread_free(ct);
    connector_pins_drop();
    // from here the instance belongs to deathrow: not touched again
    connector_child_ended(cc);
    connector_pins_drop();
    return 1;
}

void ct_outgoing_loop(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    // A state-machine instance is driven wholly by the hook until it returns 0; the stop rules
    // below are not asked here.
    if (cc->csm) {
        while (g_hooks.csm_run && g_hooks.csm_run(ct) != 0)
            ;
        return;
    }
    for (;;) {
        ct_update(ct);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d\n", "ct_outgoing_loop",
              cc_name(cc), ct->state, ct->reader_state);
        // Set to the present before the stop rules, so the more than 5 seconds idle rule in
        // ct_early_exit does not apply here. A surplus instance ends by the rule for idle ones
        // instead.
        cc->lastop = ct->now.tv_sec;
        if (ct_early_exit(ct, 1))
            break;
        // A refresh starts the round again, so ct_update and the stop rules run before anything is
        // served.
        if (connector_checkrefresh(cc, 0))
            continue;
        if (g_hooks.sms_serve)
            g_hooks.sms_serve(ct);
        else
            idle_wait(ct);
        connector_disconnect(cc);
    }
}

int connector_work_incoming(connectorchild_t *cc)
{
    connectorthread_t *ct = connectorthread_create(cc, 0);
    pass_startlock();
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    bool modem = conf && conf->conntype == CONNECTOR_CONNTYPE_MODEM;
    if (modem) {
        ct->flags = 3;
        if (!g_hooks.modem_open || g_hooks.modem_open(cc) != 0) {
            // The flag makes connector_early_exit stop the plain loop before its first round, so a
            // failed open still goes through the normal ending below. modem_disconnect is called
            // in that case too.
            cc_setflags(cc, CC_F_TERMINATE);
            CCLOG(cc, XLOG_DEBUG, "%s: %s could not open modem, terminating\n",
                  "connector_work_incoming", cc_name(cc));
        }
    }
    ct_incoming_loop(ct);
    if (modem && g_hooks.modem_disconnect)
        g_hooks.modem_disconnect(cc, 0);
    connectorthread_free(ct);
    cc_setstate(cc, ZORVTHREADSTATE_DEAD);
    mutex_lock(cc->threadlock);
    int state = cc->threadstate, rstate = cc->readerthreadstate, flags = cc->flags;
    int pstate = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    // (the session's reader may still be ending its pairing)
    int pflags = 0;
    if (cc->proxyinfo) {
        mutex_lock(cc->proxyinfo->flaglock);
        pflags = cc->proxyinfo->flags;
        mutex_unlock(cc->proxyinfo->flaglock);
    }
    CCLOG(cc, XLOG_DEBUG,
          "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
          "connector_work_incoming", cc_name(cc), state, rstate, flags, pstate, pflags);
    connector_pins_drop();
    // from here the instance belongs to deathrow: not touched again
    connector_child_ended(cc);
    connector_pins_drop();
    return 1;
}

void ct_incoming_loop(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (cc->csm) {
        while (g_hooks.csm_run && g_hooks.csm_run(ct) != 0)
            ;
        return;
    }
    // -1 counts as idle, so a surplus instance ends between two rounds: with INSTANCES 2,
    // instances 0 and 1 stay and 2 ends.
    while (!connector_early_exit(cc, -1)) {
        if (g_hooks.lock_connector)
            g_hooks.lock_connector(cc);
        else
            connector_leader_lock(c);
        int released = 0;
        // The check hook is entered with the connector's lock held and returns non-zero if it has
        // released it, which keeps the lock from being unlocked twice. A lock_connector hook must
        // therefore leave that same lock held.
        if (g_hooks.check)
            released = g_hooks.check(cc);
        if (!released)
            mutex_unlock(c->lock);
        if (!g_hooks.check)
            idle_wait(ct);
        time_t now = time(nullptr);
        qstats_check(c->qstats, now);
        qstats_check(cc->qstats, now);
        connector_checkrefresh(cc, 0);
    }
}

int connector_routeworker(connectorchild_t *cc)
{
    static const char *fn = "connector_routeworker";
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Enter\n", fn, cc_name(cc));
    pass_startlock();
    list_t *unrouted = __atomic_load_n(&c->unrouted, __ATOMIC_ACQUIRE);
    while (unrouted && !(cc_getflags(cc) & CC_F_TERMINATE) && !closing(c)) {
        list_lock(unrouted);
        QE *qe = (QE *)list_extractfirst(unrouted);
        // Looking and waiting happen under one hold of the list lock, so an entry added in between
        // is not missed. The wait is limited so that the stop flags are seen even when nothing
        // arrives.
        if (!qe)
            list_timedwait(unrouted, 100);
        list_unlock(unrouted);
        if (!qe)
            continue;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Routing %s\n", fn, cc_name(cc), qe_id_s(qe));
        connector_plugin(cc, 6, qe, nullptr);
        // 5 stays 5; a missing option and any other value become 1.
        int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == 5 ? 5 : 1;
        // The entry is handed on either way and not touched here afterwards.
        if (g_hooks.doroute2)
            g_hooks.doroute2(cc, qe, msgtype, nullptr);
        else
            orphan_add(qe, 1);
        connector_pins_drop();
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Exit\n", fn, cc_name(cc));
    connector_pins_drop();
    return 1;
}

// ---- stop rules ----------------------------------------------------------------------

int ct_is_terminating(connectorthread_t *ct)
{
    if (!ct)
        return 1;
    if (ct->cc_flags & CC_F_TERMINATE)
        return 1;
    if (ct->connector_flags[1] & CONN_F2_CLOSING)
        return 1;
    // The reader asks the system whether its peer closed once per read:
    // while operations of the last read wait in the buffer they are used
    // first (asking per operation cost a poll each, and could end the
    // session before the operations the peer sent last).
    if ((ct->flags & 0x1) && !fb_has_unread(ct->cc->FD) && cc_socket_closed(ct->cc))
        return 1;
    return 0;
}

int connector_early_exit(connectorchild_t *cc, int isidle)
{
    if (!cc)
        return 1;
    connector_t *c = cc->connector;
    if ((cc_getflags(cc) & CC_F_TERMINATE) || closing(c)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s terminating\n", "connector_early_exit", cc_name(cc));
        return 1;
    }
    int instances = connector_get_instances(c);
    if (isidle && cc->instance >= instances) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", "connector_early_exit",
              cc_name(cc), instances);
        return 1;
    }
    return 0;
}

int ct_early_exit(connectorthread_t *ct, int isidle)
{
    static const char *fn = "ct_early_exit";
    if (ct_is_terminating(ct))
        return 1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int outstanding = ct->opssent + ct->pending_messages + ct->pending_replies;
    int instances = connector_get_instances(c);
    // Applies even when the caller does not call itself idle. With INSTANCES 2, instance 2 ends
    // when nothing is outstanding and its last operation is 6 seconds old; at 5 it stays.
    if (cc->instance >= instances && outstanding == 0 && ct->now.tv_sec - cc->lastop > 5) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down an idle instance\n", fn,
              cc_name(cc), instances);
        return 1;
    }
    if (!isidle)
        return 0;
    if (cc->instance >= instances) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", fn, cc_name(cc),
              instances);
        return 1;
    }
    // An outgoing instance within the limit stays while idle, whereas the others end once nothing
    // is outstanding. They also end with operations outstanding if the reader is dead.
    if (c->type == CONNECTOR_TYPE_OUTGOING)
        return 0;
    return outstanding == 0 || ct->reader_state == ZORVTHREADSTATE_DEAD ? 1 : 0;
}

int cc_socket_closed(connectorchild_t *cc)
{
    if (!cc)
        return 1;
    // an MMS instance may switch its connector's protocol while the others
    // run, so the field is read as it is written: atomically
    if (cc->connector &&
        __atomic_load_n(reinterpret_cast<int *>(&cc->connector->protocol), __ATOMIC_ACQUIRE) ==
            PROTOCOL_YXE)
        return 0;
    return fb_is_closed(cc->FD);
}

// For sorting an array of connector pointers, hence the extra level of indirection. Null entries
// and null names count as empty and come first.
int connector_order_by_name(const void *a, const void *b)
{
    const connector_t *ca = *(const connector_t *const *)a;
    const connector_t *cb = *(const connector_t *const *)b;
    return strcmp(ca && ca->name ? ca->name : "", cb && cb->name ? cb->name : "");
}

} // extern "C"

// Returns a new string that the caller must free, empty if no listener failed. The messages come
// in order of connector name, as the map is sorted by it.
extern "C" char *connector_listen_failures(void)
{
    std::string all;
    {
        std::lock_guard<std::mutex> g(listen_failures_lock);
        for (const auto &f : listen_failures)
            all += f.second;
    }
    return xstrdup(all.c_str());
}
