// Holds the process-wide registry of connectors, the life cycle of connectors and their instances,
// and the pause, wake-up and shut-down of the threads that work for them. A connector's
// configuration is a reference-counted block: it is filled as a draft, installed by publish, and
// read through pins kept in a list per thread, so a reader stays on one version until it renews
// its pin. Look-ups copy pointers under a registry lock and work on the copy afterwards. A refresh
// brackets its changes with connector_lockall and connector_unlockall, between which the worker
// and reader threads wait in connector_checkrefresh. Shut-down goes through the gentle close and
// then connector_shutdown, and the objects are freed once the threads have ended.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connector.h"

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pcre2.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "access.h"
#include "accesstype.h"
#include "acl.h"
#include "charset.h"
#include "cimd2.h"
#include "confutils.h"
#include "connectorgroup.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorserver.h"
#include "connectorstate.h"
#include "connectorthread.h"
#include "connectoraddr.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "dllout.h"
#include "dynconf.h"
#include "dynconf3.h"
#include "errorfilter.h"
#include "filter.h"
#include "flood.h"
#include "gsm.h"
#include "http.h"
#include "httpplugin.h"
#include "httptransport.h"
#include "ipaccess.h"
#include "lock.h"
#include "mapping.h"
#include "memory.h"
#include "merge.h"
#include "notifier.h"
#include "ois.h"
#include "orphans.h"
#include "periodiclog.h"
#include "plugin.h"
#include "pool.h"
#include "proxy.h"
#include "qstats.h"
#include "queue.h"
#include "routelist.h"
#include "sat.h"
#include "smpp.h"
#include "smtp.h"
#include "ssl.h"
#include "storage.h"
#include "subst.h"
#include "tcdriver.h"
#include "thread.h"
#include "throttle.h"
#include "ucp.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "yxe.h"
#include "connector-internal.h"
#include "connectorlog-internal.h"

int refno = 0;
// Made by connector_init when it is still null and destroyed by connectors_clear, which sets it
// back to null so that a later connector_init makes a new one.
mutex_t *refno_lock = nullptr;

namespace {

// ---- registry -----------------------------------------------------------------

// Readers (look-ups from INCOMING workers, readers, route workers and the
// refreshing session itself) share the registry; a refresh adding connectors
// writes. Look-ups come at the message rate from every worker: one shared
// reader count would move its cache line between the cores on every look-up,
// so each thread reads under one of several locks of its own and a writer
// takes them all, in order. Writers are preferred so that a stream of
// look-ups cannot starve a refresh.
constexpr int kRegistrySlots = 16;
// The alignment also rounds the size of each slot up to a multiple of 64 bytes, so two neighbours
// in the array cannot share a 64-byte cache line and a reader of one does not disturb the readers
// of the next.
struct alignas(64) RegistrySlot {
    pthread_rwlock_t lock;
};
// A writer must hold every slot before it touches the list or the tree, since a reader holds just
// one of them and would not notice a writer that skipped its slot.
RegistrySlot registry_slots[kRegistrySlots];
pthread_once_t registry_once = PTHREAD_ONCE_INIT;
// Counts the threads that have taken a slot so far; its remainder by kRegistrySlots deals the
// slots out in turn.
std::atomic<unsigned> registry_next_slot{0};
pbuf_t *connectors = nullptr;      // every connector, in creation order (not owned)
tree_t *connector_tree = nullptr;  // name -> connector

// Set by the gentle close of a shut-down: an OUTGOING instance whose
// session has ended opens none again, though entries wait. One that did
// would send on until the close aborts it, and what it had in flight then
// would go a second time at the next start.
std::atomic<bool> stopping{false};
// The same for a refresh, from its gentle close until its connectors are
// built again: an instance logged out by the close and opened again at
// once was aborted by the close's next step with its operations
// unanswered, and the centre got them again from the new connectors.
std::atomic<bool> refresh_closing{false};

// Rounds of 100 ms the gentle close waits for the INCOMING sessions that
// close lingering: a reader's last request (a read slice, a second), then
// the peers' answers (CONNECTOR_LINGER_MAX_MS at most), with room to spare.
constexpr int kLingerWaitRounds = 2 * CONNECTOR_LINGER_MAX_MS / 100 + 10;

// Runs once per process through registry_init, whichever guard is made first, so the slots are
// usable even before connector_init has been called.
void registry_lock_init()
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // With this kind of lock a new reader waits behind a waiting writer, even when the same thread
    // already holds the lock for reading. A thread must therefore not make a second RegistryRead
    // inside the first: with a writer in between, both would wait for ever. The look-ups here
    // leave the guard before they call on.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (RegistrySlot &slot : registry_slots)
        pthread_rwlock_init(&slot.lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

void registry_init()
{
    pthread_once(&registry_once, registry_lock_init);
}

// Holds one slot's lock for reading as long as the object lives. It is meant for a short scope
// around a look-up or a copy of the list, never around code that could ask for the registry again.
class RegistryRead {
public:
    RegistryRead()
    {
        // Evaluated on a thread's first look-up and kept for its life. With 16 slots the first
        // thread gets slot 0, the sixteenth slot 15 and the seventeenth slot 0 again, so threads
        // start to share locks only beyond sixteen.
        thread_local const unsigned mine = registry_next_slot.fetch_add(1) % kRegistrySlots;
        registry_init();
        lock_ = &registry_slots[mine].lock;
        pthread_rwlock_rdlock(lock_);
    }
    ~RegistryRead() { pthread_rwlock_unlock(lock_); }
    RegistryRead(const RegistryRead &) = delete;
    RegistryRead &operator=(const RegistryRead &) = delete;

private:
    pthread_rwlock_t *lock_;
};

// connector_conf_generation's count
std::atomic<unsigned long> conf_generation{0};

// Excludes every reader by holding all slots at once. The constructor's loop can wait for each
// slot in turn, so work that needs no registry access belongs outside the guard's scope.
class RegistryWrite {
public:
    RegistryWrite()
    {
        registry_init();
        // Each writer takes the slots in the same ascending order: two writers meet at slot 0 and
        // the second waits there holding nothing, so they cannot block each other half-way.
        for (RegistrySlot &slot : registry_slots)
            pthread_rwlock_wrlock(&slot.lock);
    }
    ~RegistryWrite()
    {
        // Counted while the slots are still held, so a reader that gets in after this writer also
        // sees the new generation. The release order pairs with the acquire load in
        // connector_conf_generation. It moves even when the guard changed nothing, which costs a
        // cache one needless rebuild.
        conf_generation.fetch_add(1, std::memory_order_release);
        for (int i = kRegistrySlots - 1; i >= 0; i--)
            pthread_rwlock_unlock(&registry_slots[i].lock);
    }
    RegistryWrite(const RegistryWrite &) = delete;
    RegistryWrite &operator=(const RegistryWrite &) = delete;
};

// ---- flag words ------------------------------------------------------------------

int *flagword(connector_t *c, int index)
{
    // Index 0 is flags, 1 is flags2 and 2 is flags3, so callers that want a CONN_F2_ bit pass 1.
    // Another index gives null, which connector_getflags turns into 0 and the setters ignore.
    switch (index) {
    case 0:
        return &c->flags;
    case 1:
        return &c->flags2;
    case 2:
        return &c->flags3;
    default:
        return nullptr;
    }
}

// ---- logging ---------------------------------------------------------------------

} // namespace

namespace connector_internal {

// Each container is made only if it is still null, under the write guard, so repeated or
// simultaneous calls keep what is already registered. Neither container owns the connectors put
// into it; connectors_release_all frees those itself.
void registry_ensure()
{
    RegistryWrite guard;
    if (!connectors)
        connectors = pbuf_create(16, 16, PBUF_NOFREE);
    if (!connector_tree)
        connector_tree = tree_create(TREE_NOFREE);
}

refobj_t *swap_block(connector_t *c, connconf_t *block)
{
    // Serialises swaps, so that the block, conf_current and the two queue limits are stored as one
    // set and a second swap cannot leave one block's address beside another block's limits.
    mutex_lock(c->conf_lock);
    // held across the swap, so that the retired block is not freed (and
    // nothing is logged or released) under conf_lock
    refobj_t *old = refcounter_get(c->conf, nullptr);
    // Makes the counter hold the new block. From here a refcounter_get by another thread yields
    // the new version, while threads with a pin go on reading the old one until they renew it.
    refcounter_set(c->conf, block, connconf_free);
    refobj_t *cur = refcounter_get(c->conf, nullptr);
    // Only an address to compare with, not a counted reference: connector_pin_renew checks its own
    // pin against it without taking conf_lock. The block it names stays alive through the counter
    // in c->conf.
    __atomic_store_n(&c->conf_current, cur, __ATOMIC_RELEASE);
    // Copied out of the block so that connector_queue_limits can answer without a pin. A null
    // block gives -1 for both, the same value a reset block carries.
    __atomic_store_n(&c->queue_limit, block ? block->maxqueuesize : -1, __ATOMIC_RELAXED);
    __atomic_store_n(&c->queue_limit_soft, block ? block->maxqueuesize_soft : -1,
                     __ATOMIC_RELAXED);
    mutex_unlock(c->conf_lock);
    // This reference was taken only to learn the address. The counter still holds the block, so
    // giving it back here does not end the new version.
    refobj_release(cur);
    return old;
}

} // namespace connector_internal

namespace {

// ---- pins --------------------------------------------------------------------------

// The pins of one thread. Implicit pins are ours and released at the
// thread's end; explicit ones belong to their callers, who unpin them.
struct ThreadPins {
    // The newest pin comes first. The list needs no lock because only its own thread links,
    // searches and unlinks; for the same reason a pin must be given back on the thread that took
    // it.
    connector_pin_t *head = nullptr;
    ~ThreadPins() { connector_pins_drop(); }
};
thread_local ThreadPins tl_pins;

// Finds the newest pin this thread has on the connector, explicit or implicit, and null when there
// is none. The pinned version is returned as it stands, even if a newer one has been published
// since; only a renewal moves it.
const connconf_t *thread_conf(const connector_t *c)
{
    for (connector_pin_t *p = tl_pins.head; p; p = p->next)
        if (p->connector == c)
            return p->conf;
    return nullptr;
}

// The list links the caller's own object, so a pin on the stack must be unpinned before its frame
// ends, and a linked pin must not be copied or moved.
void pin_link(connector_pin_t *pin)
{
    pin->next = tl_pins.head;
    tl_pins.head = pin;
}

// Walks the links rather than the nodes, so that removing the head needs no special case. It
// searches the calling thread's list only.
void pin_unlink(connector_pin_t *pin)
{
    for (connector_pin_t **pp = &tl_pins.head; *pp; pp = &(*pp)->next)
        if (*pp == pin) {
            *pp = pin->next;
            break;
        }
    pin->next = nullptr;
}

// Takes a reference and fills the pin without touching the list, which lets connector_pin use it
// for a new pin and connector_pin_renew for one that is already linked. A reference the pin held
// before is overwritten, so the caller has to keep it aside and release it.
void pin_take(connector_t *c, connector_pin_t *pin)
{
    void *p = nullptr;
    pin->connector = c;
    pin->ref = refcounter_get(c->conf, &p);
    pin->conf = (const connconf_t *)p;
}

// The block the calling thread reads: its own pin when it has one,
// otherwise a pin for the length of the object's life.
class ConfView {
public:
    // Null for a null connector or one without a block, so test the view before reading through
    // it.
    explicit ConfView(const connector_t *c)
    {
        if (!c)
            return;
        // When the thread already has a pin, the view borrows that pin's block and takes no
        // reference of its own. The pin must then not be renewed or dropped while the view is in
        // use.
        conf_ = thread_conf(c);
        if (!conf_ && c->conf)
            conf_ = connector_pin(const_cast<connector_t *>(c), &tmp_);
    }
    ~ConfView()
    {
        // The reference is null when the view borrowed an existing pin, and that pin is then left
        // to its owner.
        if (tmp_.ref)
            connector_unpin(&tmp_);
    }
    ConfView(const ConfView &) = delete;
    ConfView &operator=(const ConfView &) = delete;
    const connconf_t *get() const { return conf_; }
    const connconf_t *operator->() const { return conf_; }
    explicit operator bool() const { return conf_ != nullptr; }

private:
    connector_pin_t tmp_{};
    const connconf_t *conf_ = nullptr;
};

// Installs block as the connector's current configuration; the previous
// block is retired and released with its last pin.
void publish(connector_t *c, connconf_t *block)
{
    // swap_block has given conf_lock back by now, so if this was the last reference, connconf_free
    // runs here without any lock of the connector held by this function.
    refobj_release(swap_block(c, block));
    // Counted after the block is in place: a thread that reads the new number will also see the
    // new block. In the other order a cache could note the new number while it was still built
    // from the old configuration.
    conf_generation.fetch_add(1, std::memory_order_release);
}

// Drops the calling thread's implicit pins on one connector.
void pins_forget(const connector_t *c)
{
    // Needed before a connector goes away, since an implicit pin would otherwise keep its address
    // and its last block in this thread's list. Explicit pins and those of other threads are not
    // touched.
    connector_pin_t **pp = &tl_pins.head;
    while (*pp) {
        connector_pin_t *p = *pp;
        if (p->connector == c && p->implicit) {
            *pp = p->next;
            // Taken out of the list first, then released: the release may free the block, and a
            // search of the list must not find it any more by then.
            refobj_release(p->ref);
            zorv_free(p);
        } else {
            pp = &p->next;
        }
    }
}

// ---- block --------------------------------------------------------------------------

void free_string(char **s)
{
    zorv_free(*s);
    *s = nullptr;
}

void free_vbuf(vbuf_t **v)
{
    vbuf_destroy(*v);
    *v = nullptr;
}

void free_pbuf(pbuf_t **p)
{
    pbuf_free(*p);
    *p = nullptr;
}

void free_pattern(struct pcre2_real_code_8 **code)
{
    if (*code)
        pcre2_code_free(*code);
    *code = nullptr;
}

// ---- instances ------------------------------------------------------------------------

void destroy_qe(void *qe)
{
    qe_free((QE *)qe);
}

// Writes the display name into the instance's own buffer: connector "gw" with instance 2 gives
// "(gw,2)", and its dummy instance "(gw,-1)". nameno points into that buffer, so it has to be set
// again after each rebuild, as the buffer may have moved.
void set_nameno(connectorchild_t *cc)
{
    vbuf_t *v = &cc->namenobuf;
    v->len = 0;
    vbuf_append(v, "(");
    vbuf_append(v, cc->connector && cc->connector->name ? cc->connector->name : "<unknown>");
    vbuf_append(v, ",");
    vbuf_appendint(v, cc->instance);
    vbuf_append(v, ")");
    cc->nameno = v->ptr;
}

// Aborts the connection: no new operation starts, and the socket is shut
// down so that a read or write blocked in another thread returns at once
// instead of at its deadline. The descriptor stays open until the last
// operation gives its reference back, so it cannot be reused under a reader.
void abort_connection(FaxData *FD)
{
    if (!FD)
        return;
    // Comes before the shutdown, so that a thread woken by it finds the connection already marked
    // and does not begin a new operation.
    fd_abort(FD);
    BUFF *fb = fd_fb_get_for_close(FD);
    if (fb && fb->fd >= 0)
        shutdown(fb->fd, SHUT_RDWR);
    fd_fb_release(FD, fb);
}

// ---- sessions -------------------------------------------------------------------------

zorvuser_sessions_t *sessions_get(connector_t *c, const char *user, bool create)
{
    // Takes no lock. The map is shared by all instances of the connector, so a caller has to hold
    // sessions_lock across the look-up and the use of the record.
    if (!c->sessions || !user)
        return nullptr;
    int sz = 0;
    const void *v = tcmapget(c->sessions, user, (int)strlen(user), &sz);
    if (v && sz == (int)sizeof(void *)) {
        zorvuser_sessions_t *r;
        // The map stores the record's address as plain bytes, with no promise of alignment, so it
        // is copied out and not read through a cast pointer.
        memcpy(&r, v, sizeof r);
        return r;
    }
    if (!create)
        return nullptr;
    zorvuser_sessions_t *r = (zorvuser_sessions_t *)zorv_calloc(1, sizeof *r);
    r->ips = tcmapnew();
    // The key is the name without its terminating zero, the value the pointer itself. The map
    // copies those bytes and knows nothing of the record behind them, which is why
    // sessions_record_free has to free the records one by one.
    tcmapput(c->sessions, user, (int)strlen(user), &r, (int)sizeof r);
    return r;
}

// The same scheme one level down, address to count. A null record gives null, so the result of
// sessions_get can be passed in directly. A new entry starts at a count of 0; the caller adds its
// own session.
zorvuser_ips_t *ips_get(zorvuser_sessions_t *r, const char *ip, bool create)
{
    if (!r || !ip)
        return nullptr;
    int sz = 0;
    const void *v = tcmapget(r->ips, ip, (int)strlen(ip), &sz);
    if (v && sz == (int)sizeof(void *)) {
        zorvuser_ips_t *ir;
        memcpy(&ir, v, sizeof ir);
        return ir;
    }
    if (!create)
        return nullptr;
    zorvuser_ips_t *ir = (zorvuser_ips_t *)zorv_calloc(1, sizeof *ir);
    tcmapput(r->ips, ip, (int)strlen(ip), &ir, (int)sizeof ir);
    return ir;
}

// The logged-in user's name, read under userlock; "" without a user.
std::string user_of(connectorchild_t *cc, bool *has_user)
{
    // A copy, so that the name can still be logged once userlock is released. has_user tells an
    // absent user from one whose name is empty.
    std::string name;
    *has_user = false;
    if (cc->au && cc->au->user) {
        name = cc->au->user;
        *has_user = true;
    }
    return name;
}

// One change of a session count, under userlock then sessions_lock.
void session_change(connectorchild_t *cc, int delta, bool create)
{
    connector_t *c = cc->connector;
    if (!c)
        return;
    // userlock comes before sessions_lock here and in cc_get_other_ips. Code that needs both must
    // keep this order, or two threads could each hold the lock the other wants.
    mutex_lock(cc->userlock);
    bool has_user;
    std::string user = user_of(cc, &has_user);
    int count = 0;
    bool changed = false;
    if (has_user) {
        mutex_lock(c->sessions_lock);
        // With create false an unknown user or address yields null and nothing changes, so
        // removing a session that was never added cannot make a negative record. Two adds followed
        // by one removal leave a count of 1; a record that falls to 0 stays in the map.
        zorvuser_ips_t *ir = ips_get(sessions_get(c, user.c_str(), create), cc->remoteip, create);
        if (ir) {
            ir->count += delta;
            count = ir->count;
            changed = true;
        }
        mutex_unlock(c->sessions_lock);
    }
    mutex_unlock(cc->userlock);
    // Logged from the copied name and count after both locks are released, so that writing the log
    // does not hold up the other sessions of the user.
    if (changed)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s user `%s' IP `%s' gets new session count %d\n",
              delta > 0 ? "cc_add_session" : "cc_remove_session", cc_name(cc), user.c_str(),
              cc->remoteip ? cc->remoteip : "", count);
}

void sessions_record_free(zorvuser_sessions_t *r)
{
    if (!r)
        return;
    if (r->ips) {
        tcmapiterinit(r->ips);
        int ksz;
        const void *k;
        // The values are addresses only, so each count record is freed by hand before tcmapdel
        // drops the map with its keys.
        while ((k = tcmapiternext(r->ips, &ksz))) {
            int vsz = 0;
            const void *v = tcmapget(r->ips, k, ksz, &vsz);
            if (v && vsz == (int)sizeof(void *)) {
                zorvuser_ips_t *ir;
                memcpy(&ir, v, sizeof ir);
                zorv_free(ir);
            }
        }
        tcmapdel(r->ips);
    }
    zorv_free(r);
}

// ---- log hooks ------------------------------------------------------------------------

// The rotation walk of the log service: every registered connector without
// a period of its own has its event, PDU and VRP files rotated with the
// global period, and each of its URL handlers with a pool of external
// clients the file of one client. Runs from the log service with no lock of
// ours held while rotate runs.
void rotation_walk(log_rotate_func_t rotate, void *ctx)
{
    // Works on a copy of the registry's list, so that the registry is not locked while files are
    // rotated.
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || !c->conf)
            continue;
        // An explicit pin for one round of the loop: the URL handlers belong to the block and must
        // stay while rotate runs, and the log service's thread should not keep old versions alive
        // afterwards.
        connector_pin_t pin{};
        const connconf_t *conf = connector_pin(c, &pin);
        if (conf && conf->rotate_params.secs == 0) {
            rotate(LOGFAC_CONNECTOR, c->name, ctx);
            rotate(LOGFAC_PDU, c->name, ctx);
            rotate(LOGFAC_VRP, c->name, ctx);
            for (int j = 0; j < pbuf_size(conf->urlhandlers); j++) {
                http_pluginconfig_t *h = (http_pluginconfig_t *)pbuf_getat(conf->urlhandlers, j);
                if (!h || !h->vrp_pool)
                    continue;
                // Borrowed only to learn its file name, and given back at once because the pool's
                // other users need it. If the pool has no client to give, this handler's file is
                // left out of the walk.
                vrp_client_t *client = (vrp_client_t *)pool_fetch(h->vrp_pool);
                if (client) {
                    rotate(LOGFAC_VRP, vbuf_notnull(&client->name), ctx);
                    pool_release(h->vrp_pool, client);
                }
            }
        }
        connector_unpin(&pin);
    }
    pbuf_free(all);
}

void instance_log(connectorchild_t *cc, xlog_callback_t *callback, const void **obj,
                  const rotate_params_t **params)
{
    *callback = cc_logcb;
    *obj = cc;
    *params = nullptr;
    if (cc && cc->connector) {
        // Uses the thread's implicit pin, so the address handed out in params stays valid only
        // until this thread renews or drops its pins. Without a connector or a block params stays
        // null.
        const connconf_t *conf = connector_conf(cc->connector);
        if (conf)
            *params = &conf->rotate_params;
    }
}

// Indexed by the protocol number, so the order has to follow the PROTOCOL_ constants. A constant
// added without a name here leaves a null entry at the end of the table.
const char *const protocol_names[PROTOCOL_COUNT] = {
    "NONE", "QAP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "YXE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE",
};

// ---- driver libraries -------------------------------------------------------------------

const char *loader_error()
{
    // dlerror hands out an error once and then forgets it, so call this once per failure. The
    // fallback text covers a failure for which the loader left no message.
    const char *e = dlerror();
    return e ? e : "unknown error";
}

// A symbol the library does not have leaves the pointer null, and that is what the funcexists
// entries are derived from. The type of the pointer decides the cast; nothing checks that the
// library's function really has that signature.
template <class F> void driver_lookup(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
}

// The length test comes first, since n - m would wrap round for a suffix longer than the text. For
// "route.pl" and ".pl" it compares the three bytes from offset 5.
bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// Fills the second form of read and write only and leaves read and write as they are. The
// funcexists entries are not set here, so each caller has to bring them into line.
void use_http_transport(protodriver_t *pd)
{
    pd->transport_init = httptransport_init;
    pd->transport_free = httptransport_free;
    pd->read2 = httptransport_read;
    pd->write2 = httptransport_write;
}

// True only for a value that is present and not empty.
bool have_perl_server()
{
    vbuf_t *v = nullptr;
    // the snapshot being applied, so that a PERL_SERVER added by this
    // refresh serves the drivers it binds
    dynconf3_get_string_value(connector_building_snapshot(), CONF_PERL_SERVER, &v);
    bool have = v && v->len > 0;
    vbuf_destroy(v);
    return have;
}

// Returns 1 when the script is bound and 0 when it is not; the missing-server case is checked
// first, so that the script is not opened at all then.
int bind_script(connector_t *c, const char *name, const char *config)
{
    if (!have_perl_server()) {
        CONNLOG(c, XLOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n",
                "connector_openlibrary", conn_name(c));
        return 0;
    }
    if (!dll_vrp_open(c, name, config))
        return 0;
    // Comes after the script is opened, because it looks at the funcexists entries of the draft to
    // decide whether the driver has a transport of its own.
    connector_protodriver_setdefault(c);
    return 1;
}

// Opens the library, runs its set-up and fills the driver table from its symbols. Only
// driver_setup is required; other entry points may be absent and are then recorded as such in
// funcexists.
int bind_library(connector_t *c, connconf_t *d, const char *name, const char *config)
{
    protodriver_t *pd = d->protodriver;
    void *handle = dll_open(name);
    if (!handle) {
        CONNLOG(c, XLOG_ERROR, "%s: %s Can't open library: %s\n", "connector_openlibrary",
                conn_name(c), loader_error());
        return 0;
    }
    // Clears an older error, so that loader_error below reports the look-up of driver_setup and
    // not something left from before.
    dlerror();
    dll_driver_setup_t setup = nullptr;
    driver_lookup(handle, "driver_setup", &setup);
    if (!setup) {
        fprintf(stderr, "Can't find driver_setup: %s\n", loader_error());
        // The block does not know the handle yet, so it has to be closed here or its use would be
        // lost.
        dll_close(handle);
        return 0;
    }
    // From here the block owns the handle: connconf_free closes it, and so does
    // connector_openlibrary when the same draft is bound again.
    d->dllhandle = handle;
    // Has to run before the transport is chosen, since the flags it returns say whether the
    // library brings its own.
    pd->flags = setup(config, c);
    driver_lookup(handle, "driver_shutdown", &pd->shutdown);
    driver_lookup(handle, "driver_init", &pd->init);
    driver_lookup(handle, "driver_free", &pd->func_free);
    driver_lookup(handle, "driver_encodelogin", &pd->encodelogin);
    driver_lookup(handle, "driver_encodemessage", &pd->encodemessage);
    driver_lookup(handle, "driver_encodepoll", &pd->encodepoll);
    driver_lookup(handle, "driver_encodelogout", &pd->encodelogout);
    driver_lookup(handle, "driver_setmessagestatus", &pd->setmessagestatus);
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGIN] = pd->encodelogin != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = pd->encodemessage != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_POLL] = pd->encodepoll != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGOUT] = pd->encodelogout != nullptr;
    // Either all six transport entries come from the library or the HTTP transport serves the
    // driver; the two are not mixed, even when the library exports only some of them.
    if (pd->flags & DLL_FLAG_OWN_TRANSPORT) {
        driver_lookup(handle, "transport_write", &pd->write);
        driver_lookup(handle, "transport_write2", &pd->write2);
        driver_lookup(handle, "transport_read", &pd->read);
        driver_lookup(handle, "transport_read2", &pd->read2);
        driver_lookup(handle, "transport_init", &pd->transport_init);
        driver_lookup(handle, "transport_free", &pd->transport_free);
    } else {
        use_http_transport(pd);
    }
    // Derived from the pointers for both branches. With the HTTP transport write and read are
    // still null from the memset in connector_openlibrary, so their entries become 0 and those of
    // write2 and read2 become 1.
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = pd->transport_init != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = pd->transport_free != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = pd->write != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = pd->write2 != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = pd->read != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = pd->read2 != nullptr;
    return 1;
}

// the entries of failures recorded for the worker (connector_mark_fail)
void free_failed_qe(void *qe)
{
    qe_free((QE *)qe);
}

// Compares addresses, not contents. It lets connector_mark_fail keep the same entry from being
// listed, and so freed, twice.
bool holds(const pbuf_t *list, const void *element)
{
    for (int i = 0; i < pbuf_size(list); i++)
        if (pbuf_getat(list, i) == element)
            return true;
    return false;
}

// ---- what the queue reads of the connectors (its hooks) ----

connectorchild_t *thread_instance(const connectorthread_t *ct)
{
    return ct ? ct->cc : nullptr;
}

const char *instance_name(const connectorchild_t *cc)
{
    return cc ? cc->nameno : nullptr;
}

connector_t *instance_connector(const connectorchild_t *cc)
{
    return cc ? cc->connector : nullptr;
}

int send_flags(connector_t *connector)
{
    // Index 1 is the word flags2, whatever the variable's name suggests. The two words are read
    // one after the other, so a change between the reads can show in one and not in the other.
    int f0 = connector_getflags(connector, 0);
    int f2 = connector_getflags(connector, 1);
    int f = 0;
    if (f0 & CONN_F_USESUBUNIT)
        f |= QE_SEND_SUBUNIT;
    if (f0 & CONN_F_CDMA)
        f |= QE_SEND_CDMA;
    if (f2 & CONN_F2_USE_DCS4_FOR_8BIT)
        f |= QE_SEND_DCS4_FOR_8BIT;
    if (f0 & CONN_F_SYSTEM_OPTIONS)
        f |= QE_SEND_SYSTEM_OPTIONS;
    if (f2 & CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT)
        f |= QE_SEND_CUSTOM_OPTIONS;
    if (f0 & CONN_F_PRESERVESAR)
        f |= QE_SEND_PRESERVESAR;
    return f;
}

// Writes only what the connector's configuration decides. Without a block conf keeps the values
// the caller put there, as do dcs_gsm7 and dcs_latin1 for the protocols not tested below.
void dcs_conf(connector_t *connector, qe_dcsconf_t *conf)
{
    const connconf_t *b = connector_conf(connector);
    if (!b || !conf)
        return;
    conf->force_dcs = b->force_dcs;
    conf->force_dcs_text = b->force_dcs_text;
    // only these protocols name a scheme for plain text
    if (b->protocol == PROTOCOL_CIMD2 || b->protocol == PROTOCOL_SMPP) {
        conf->dcs_gsm7 = b->dcs_for_ia5;
        conf->dcs_latin1 = b->dcs_for_latin1;
    }
}

// The hook's plain source number becomes the accessor's constant: non-zero asks for the sender's
// address and 0 for the destination, in either case for the outgoing direction.
int addr_ton_out(connector_t *connector, const QE *qe, int source, const char *addr)
{
    return connector_getaddrton(connector, qe, source ? ADDR_SOURCE : ADDR_DEST, ADDR_OUT, addr);
}

int addr_npi_out(connector_t *connector, const QE *qe, int source, const char *addr)
{
    return connector_getaddrnpi(connector, qe, source ? ADDR_SOURCE : ADDR_DEST, ADDR_OUT, addr);
}

// Shut-down: the entries still queued go back to the store, connector by
// connector; a closing connector's own release frees its entries.
void flush_queues(int flush)
{
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || (connector_getflags(c, 1) & CONN_F2_CLOSING))
            continue;
        xlog(XLOG_INFO, "%s: %s flushing queues\n", "queues_flush", c->name);
        // queue_clear works on behalf of an instance; the dummy one stands in, as the queues here
        // belong to the connector as a whole.
        connectorchild_t *dummy = connector_getdummychild(c);
        queue_clear(dummy, c->unrouted, flush);
        queue_clear(dummy, c->queue, flush);
        queue_clear_arg_t arg{dummy, flush};
        // The tree is exchanged for an empty one under the lock and emptied after it. The lock is
        // a spinlock, so the long work of handing entries back must not run under it; an entry
        // queued meanwhile goes into the new tree.
        if (c->queuelock)
            mutex_lock(c->queuelock);
        tree_t *queues = c->queues;
        c->queues = tree_create(TREE_NOFREE);
        if (c->queuelock)
            mutex_unlock(c->queuelock);
        if (queues) {
            tree_foreach(queues, queue_clear_list, &arg);
            tree_free(queues);
        }
    }
    pbuf_free(all);
}

void install_queue_hooks()
{
    qe_hooks_t h;
    // The current set is read first and written back whole, so hooks that are not named below keep
    // the functions they had.
    qe_get_hooks(&h);
    h.thread_instance = thread_instance;
    h.instance_name = instance_name;
    h.instance_connector = instance_connector;
    h.sendflags = send_flags;
    h.dcsconf = dcs_conf;
    h.keyword = connector_getkeyword;
    h.addr_ton = addr_ton_out;
    h.addr_npi = addr_npi_out;
    h.protocolid = connector_getprotocolid;
    h.validity = connector_get_vp;
    h.charcode = connector_getcharcode;
    h.format_message = connector_formatmessage_out;
    h.find_connector = connector_getbyname;
    h.flush_queues = flush_queues;
    qe_set_hooks(&h);
}

} // namespace

extern "C" {

// ==== module ===========================================================================

void connector_init(void)
{
    // Both marks are cleared so that a start after a shut-down or a broken-off refresh in the same
    // process opens sessions again.
    stopping = false;
    refresh_closing = false;
    {
        RegistryWrite guard;
        if (!connectors)
            connectors = pbuf_create(16, 16, PBUF_NOFREE);
        if (!connector_tree)
            connector_tree = tree_create(TREE_NOFREE);
    }
    if (!refno_lock)
        refno_lock = mutex_create2("connector_init");
    log_set_sweep_walk(LOG_WALK_CONNECTORS, rotation_walk);
    periodic_set_instance_log(instance_log);
    install_queue_hooks();
}

// ==== pins =============================================================================

const connconf_t *connector_pin(connector_t *connector, connector_pin_t *pin)
{
    // The pin must be zeroed before its first use, because a non-null ref is taken to mean that it
    // is linked and holds a reference. Used again for the same connector it is renewed in place;
    // for another one the old reference is given back first.
    if (!pin)
        return nullptr;
    if (pin->ref) {
        if (pin->connector == connector)
            return connector_pin_renew(pin);
        connector_unpin(pin);
    }
    // The pin stays empty and unlinked in this case, so a connector_unpin that follows has nothing
    // to do.
    if (!connector || !connector->conf)
        return nullptr;
    pin_take(connector, pin);
    pin_link(pin);
    return pin->conf;
}

const connconf_t *connector_pin_renew(connector_pin_t *pin)
{
    if (!pin || !pin->ref)
        return nullptr;
    connector_t *c = pin->connector;
    // A pinned version cannot be freed, so no newer version can reuse its
    // address: equal pointers mean the pin is on the current block.
    if (__atomic_load_n(&c->conf_current, __ATOMIC_ACQUIRE) == pin->ref)
        return pin->conf;
    // Kept aside because pin_take overwrites it. The pin keeps its place in the thread's list and
    // its address; only the block behind it changes.
    refobj_t *old = pin->ref;
    pin_take(c, pin);
    // Can free the old block. Pointers into it that were read before the renewal are dead from
    // here, so callers have to read them again from the result.
    refobj_release(old);
    return pin->conf;
}

// Has to run on the thread that took the pin, as it is unlinked from the calling thread's list. An
// empty pin is ignored, so giving one back twice does no harm.
void connector_unpin(connector_pin_t *pin)
{
    if (!pin || !pin->ref)
        return;
    pin_unlink(pin);
    refobj_t *ref = pin->ref;
    // Emptied before the release, so that the pin no longer names a block that the release may
    // free.
    pin->ref = nullptr;
    pin->conf = nullptr;
    pin->connector = nullptr;
    refobj_release(ref);
}

// Moves all pins of the thread, explicit ones included, to the current blocks. Call it only where
// the thread holds no pointer into a configuration, for each one it read before may be freed here.
void connector_pins_renew(void)
{
    for (connector_pin_t *p = tl_pins.head; p; p = p->next)
        connector_pin_renew(p);
}

// Run by the destructor of a thread's pin list and by ct_drop_pins. The implicit pins were
// allocated by connector_conf and are freed here; explicit ones lie in their callers' memory and
// stay linked.
void connector_pins_drop(void)
{
    connector_pin_t **pp = &tl_pins.head;
    while (*pp) {
        connector_pin_t *p = *pp;
        if (p->implicit) {
            *pp = p->next;
            refobj_release(p->ref);
            zorv_free(p);
        } else {
            pp = &p->next;
        }
    }
}

// Reads the copies that swap_block keeps, so the queue can ask for them on each enqueue without a
// pin or a lock. The two are read separately and may for a moment come from two versions of the
// configuration. A connector without a block gives -1.
void connector_queue_limits(const connector_t *connector, int *limit, int *soft)
{
    bool set = connector && connector->conf;
    if (limit)
        *limit = set ? __atomic_load_n(&connector->queue_limit, __ATOMIC_RELAXED) : -1;
    if (soft)
        *soft = set ? __atomic_load_n(&connector->queue_limit_soft, __ATOMIC_RELAXED) : -1;
}

const connconf_t *connector_conf(const connector_t *connector)
{
    if (!connector)
        return nullptr;
    // An existing pin is used as it stands, so repeated calls on one thread give the same block
    // until the thread renews its pins, even if another version is published between them.
    const connconf_t *conf = thread_conf(connector);
    if (conf || !connector->conf)
        return conf;
    // The first read of a connector on a thread leaves a pin behind that nobody has to give back:
    // it goes with connector_pins_drop, pins_forget or the thread's end. Until then, or until a
    // renewal, the result stays valid, and the version is kept in memory for just as long.
    connector_pin_t *pin = (connector_pin_t *)zorv_calloc(1, sizeof *pin);
    pin->implicit = 1;
    pin_take(const_cast<connector_t *>(connector), pin);
    pin_link(pin);
    return pin->conf;
}

// ==== configuration block ==============================================================

connconf_t *connconf_create(connector_t *connector)
{
    // All fields start at zero; the assignments below are the ones for which zero would be a wrong
    // start, or a real setting that could not be told from an absent one.
    connconf_t *b = (connconf_t *)zorv_calloc(1, sizeof *b);
    b->connector = connector;
    // A copy of its own, since a pin can keep the block alive after the connector's name has been
    // freed, and connconf_free still logs it.
    b->name = xstrdup(connector && connector->name ? connector->name : "");
    b->protocol = connector ? connector->protocol : PROTOCOL_NONE;
    b->conntype = CONNECTOR_CONNTYPE_TCP;
    // the values a configuration run starts from
    b->billing_prefix = 128;
    b->default_msgtype = QAP_MSGTYPE_NORMAL;
    b->idletimeout = 10;
    b->longmode = QAP_LONGMODE_TRUNCATE;
    b->maxmessagelength = -1;
    b->messagelength = 160;
    b->messages_per_request = 1;
    b->mode = 3;
    b->modem_bps = 9600;
    b->opsmaxoutstanding = 1;
    b->opsmaxpending = 1;
    b->opsmaxpersession = -1;
    // CONN_UNSET stands for "not configured" where other numbers, 0 and -1 among them, may be real
    // settings. connector_option_getint and connector_foption_getint test for it and fall back to
    // their caller's default.
    b->default_vp = CONN_UNSET;
    b->force_vp = CONN_UNSET;
    b->smscop = 1;
    b->smpp_ussd_service_op = -1;
    b->maxqueuesize = -1;
    b->maxqueuesize_soft = -1;
    b->default_charcode_text_in = CONN_UNSET;
    b->default_charcode_text_in_soft = CONN_UNSET;
    b->default_charcode_text_out = CONN_UNSET;
    b->replace_if_present = -1;
    b->dcs_for_latin1 = 3;
    b->dcs_for_ia5 = 1;
    // the defaults of the keys that a section may leave out
    b->first_trn = 1;
    b->opsentexpires = 30;
    b->retrytime = 30;
    b->maxfailedconnects = 3;
    b->maxfailedsleep = 60;
    b->longmessage = 4;
    b->qpriority = 3;
    b->force_dcs = -1;
    b->force_dcs_text = -1;
    b->max_vp = -1;
    b->force_dlr_in = -1;
    b->force_dlr_out = -1;
    b->autotonnpi_shortcode_ton = 3;
    b->autotonnpi_alphanumeric_ton = 5;
    b->autotonnpi_default_ton = -1;
    b->autotonnpi_default_npi = -1;
    b->separator = xstrdup(" ");
    for (auto &a : b->addressinfo) {
        a.ton = -1;
        a.npi = -1;
    }
    qap_oh_init(&b->oh_default, 8);
    qap_oh_init(&b->oh_forced, 8);
    return b;
}

// Runs wherever the last reference is released, possibly on a worker that has just renewed its
// pin, so it may rely only on the block and not on the connector's other fields. The void pointer
// fits the reference counter's callback.
void connconf_free(void *p)
{
    connconf_t *b = (connconf_t *)p;
    if (!b)
        return;
    xlog(XLOG_DEBUG, "%s: %s enter\n", "connconf_free", b->name);
    accessuser_holder_free(b->users);
    acl_destroy(b->aclblack);
    acl_destroy(b->aclwhite);
    // The records are taken out and destroyed first, then the emptied lists are freed further
    // down.
    connector_clear_replacements(b->replacements);
    connector_clear_replacements(b->replacements_in);
    connector_clear_replacements(b->replacements_source);
    connector_clear_replacements(b->replacements_source_in);
    free_pbuf(&b->replacements);
    free_pbuf(&b->replacements_in);
    free_pbuf(&b->replacements_source);
    free_pbuf(&b->replacements_source_in);
    list_destroy(b->retryscheme);
    free_pbuf(&b->localdomains);
    free_pbuf(&b->localips);
    free_pbuf(&b->aah);
    free_pbuf(&b->chargefields);
    // The strings the block owns. A string field added to the block has to be listed here too, or
    // each refresh will leak one.
    char **strings[] = {
        &b->address,     &b->addressrange, &b->authpassword,     &b->authusername,
        &b->copy_to,     &b->gsmstore,     &b->host_obsolete,    &b->urlhost,
        &b->url,         &b->vasid,        &b->vaspid,           &b->initstring,
        &b->masqkey,     &b->mimeboundary, &b->modem,            &b->note,
        &b->parsemessage, &b->quotedsubject, &b->redirect,       &b->separator,
        &b->failover,    &b->failover_all, &b->subaddress,       &b->xauth,
        &b->waitfor,     &b->tz,           &b->dynamic_dlr_route, &b->interfaceversion_str,
        &b->messageid_prefix, &b->dlr_failover, &b->dbprofile_name, &b->prompt,
        &b->hostheader,
    };
    for (char **s : strings)
        free_string(s);
    free_pbuf(&b->plugins);
    free_pbuf(&b->urlhandlers);
    // Only forgotten here, nothing is freed through these two pointers; the look-up lists below
    // are freed as lists.
    b->satpool_create = nullptr;
    b->satpool_create_in = nullptr;
    free_pbuf(&b->satpool_lookup);
    free_pbuf(&b->satpool_lookup_in);
    for (auto &a : b->addressinfo)
        free_string(&a.address);
    mapping_free(b->mapping);
    qap_oh_destroy(&b->oh_default);
    qap_oh_destroy(&b->oh_forced);
    throttle_free(b->throttle);
    sublist_t **lists[] = {&b->regexp_message,    &b->regexp_keyword,
                           &b->regexp_sourceaddr, &b->regexp_destaddr,
                           &b->regexp_sourceaddr_in, &b->regexp_destaddr_in};
    for (sublist_t **l : lists) {
        sublist_free(*l);
        *l = nullptr;
    }
    free_pattern(&b->wap_regexp_in);
    free_pattern(&b->wap_regexp_in_utf8);
    free_pattern(&b->valid_destaddr_in);
    proxyconfig_free(b->proxies);
    // Decided by the protocol stored in the block and not by the connector's, so a block is
    // cleaned up as what it was when a refresh has changed the protocol since.
    if (b->protocol == PROTOCOL_UCP)
        ucp_cleanup_connector(b);
    else if (b->protocol == PROTOCOL_SMPP)
        smpp_cleanup_connector(b);
    if (b->perlinfo) {
        xlog(XLOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n", "connconf_free", b->name,
             (void *)b->perlinfo);
        http_pluginconfig_free(b->perlinfo);
    }
    // Late in the order, since the function pointers in protodriver lead into this library. No
    // driver function is called from the block after this line.
    dll_close(b->dllhandle);
    zorv_free(b->protodriver);
    url_free(b->full_url);
    map_free(b->errorcode_map);
    sslinfo_free(b->sslinfo);
    free_vbuf(&b->default_protocolid);
    free_vbuf(&b->force_protocolid);
    free_vbuf(&b->route);
    notifier_free(b->notifiers);
    flood_free(b->flood_filter);
    // Near the end because the log lines above still print it.
    zorv_free(b->name);
    zorv_free(b);
}

// A draft that is already open is returned as it is, so a second begin continues the same draft
// instead of losing what was set. Readers do not see it before connector_conf_publish.
connconf_t *connector_conf_begin(connector_t *connector)
{
    if (!connector)
        return nullptr;
    if (!connector->conf_draft)
        connector->conf_draft = connconf_create(connector);
    return connector->conf_draft;
}

// Null when no draft is open. The functions that set options rely on that and then do nothing.
connconf_t *connector_conf_draft(connector_t *connector)
{
    return connector ? connector->conf_draft : nullptr;
}

void connector_conf_publish(connector_t *connector)
{
    if (!connector || !connector->conf_draft)
        return;
    connconf_t *draft = connector->conf_draft;
    // Forgotten before it is published: from here the reference counter owns the block, and
    // connector_conf_abandon must not find it as a draft and free it a second time.
    connector->conf_draft = nullptr;
    publish(connector, draft);
}

// For a configuration run that is given up. The current block was not touched by the draft and
// stays in force.
void connector_conf_abandon(connector_t *connector)
{
    if (!connector || !connector->conf_draft)
        return;
    connconf_free(connector->conf_draft);
    connector->conf_draft = nullptr;
}

// ==== registry and life cycle ==========================================================

connector_t *connector_create(const char *name)
{
    // Builds the connector with a reset configuration and its dummy instance, but does not
    // register it; look-ups find it after connector_add.
    connector_t *c = (connector_t *)zorv_calloc(1, sizeof *c);
    c->loglevel = cc_loglevel;
    c->dlr_loglevel = dlr_loglevel;
    c->name = xstrdup(name ? name : "");
    c->queue = list_create2(LISTTYPE_AVL_PELLAN, queuecompare, destroy_qe, "connector_create");
    c->flaglock = mutex_create2("connector_create");
    c->lock = mutex_create2("connector_create");
    c->mergelock = mutex_create2("connector_create");
    c->queuesizelock = mutex_create2("connector_create");
    c->reroutelock = mutex_create2("connector_create");
    c->retry_offset_lock = mutex_create2("connector_create");
    c->expire_at_lock = mutex_create2("connector_create");
    c->merge_in_lock = mutex_create2("connector_create");
    c->sessions_lock = mutex_create2("connector_create");
    c->log_lock = mutex_create2("connector_create");
    c->conf_lock = mutex_create2("connector_create");
    // Spinlocks guard sections of a few instructions; nothing that blocks, logs or allocates much
    // should be done while one of these two is held.
    c->queuelock = mutex_create_spinlock2("connector_create");
    c->registerlock = mutex_create_spinlock2("connector_create");
    c->yield_lock = mutex_create2("connector_create");
    // No descriptor yet. Zero would be a valid one, and connector_free closes whatever is not
    // negative.
    c->leader_wake = -1;
    // made here rather than at the first thread start, so that instances
    // can be counted and walked before any thread runs
    c->childlock = mutex_create2("connector_create");
    // This list does not own its instances, while the one below destroys what is in it. An
    // instance therefore has to be moved to deathrow to be freed with the connector.
    c->children = pbuf_create(4, 8, PBUF_NOFREE);
    c->deathrow = pbuf_create(4, 8, connectorchild_destroy);
    c->qstats = qstats_create();
    c->parts = tree_create(qe_mergeinfo_free);
    c->queues = tree_create(TREE_NOFREE);
    c->merge_in_entries = pbuf_create(10, 8, merge_in_info_free);
    c->sessions = tcmapnew();
    c->conf = refcounter_create(connconf_create(c), connconf_free);
    // Takes a reference only to learn the address and gives it back at once, as in swap_block; the
    // counter keeps the block alive.
    c->conf_current = refcounter_get(c->conf, nullptr);
    refobj_release(c->conf_current);
    c->queue_limit = c->queue_limit_soft = -1; // the reset block's values
    // Comes after the configuration, the name and the lists, because creating an instance reads
    // them. Real instances are numbered from 0, so -1 cannot collide with one.
    c->dummychild = connectorchild_create(c, -1);
    CONNLOG(c, XLOG_DEBUG2, "%s: %s queue at %p\n", "connector_create", c->name, (void *)c->queue);
    c->fd.nfd = 0;
    c->fd.fds = nullptr;
    return c;
}

void connector_add(connector_t *connector)
{
    if (!connector)
        return;
    // Built before the guard is taken, to keep the time short in which all look-ups are shut out.
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, connector->name);
    {
        RegistryWrite guard;
        if (!connectors)
            connectors = pbuf_create(16, 16, PBUF_NOFREE);
        if (!connector_tree)
            connector_tree = tree_create(TREE_NOFREE);
        pbuf_append(connectors, connector);
        tree_setvalue(connector_tree, &key, connector);
    }
    vbuf_freeptr(&key);
}

connector_t *connector_getbyname2(const char *name, int find_gone)
{
    if (!name)
        return nullptr;
    size_t len = strlen(name);
    // Blanks at the end of a name do not count: "gw  " finds "gw", and a name of blanks alone
    // finds nothing. Blanks at the front are kept.
    while (len > 0 && name[len - 1] == ' ')
        len--;
    if (len == 0)
        return nullptr;
    // Room on the stack for the usual name, so that a look-up made for each message need not
    // allocate.
    char small[128];
    vbuf_t key;
    vbuf_initbuf(&key, small, (int)sizeof small);
    vbuf_append2(&key, name, (int)len);
    connector_t *c;
    {
        RegistryRead guard;
        c = connector_tree ? (connector_t *)tree_getvalue(connector_tree, &key) : nullptr;
    }
    vbuf_freeptr(&key);
    // A connector marked as closing is still registered, but is hidden from everyone who does not
    // ask for such ones with find_gone. The flag word is read atomically, so the registry lock is
    // not needed for it.
    if (c && !find_gone && is_closing(c))
        return nullptr;
    return c;
}

connector_t *connector_getbyname(const char *name)
{
    return connector_getbyname2(name, 0);
}

const char *connector_name(const connector_t *connector)
{
    return connector ? connector->name : nullptr;
}

// Lets a caller keep something derived from connectors and rebuild it when the number differs from
// the one it noted. It moves with each published block and each write to the registry, also when
// the caller's own connector did not change.
unsigned long connector_conf_generation(void)
{
    return conf_generation.load(std::memory_order_acquire);
}

// Gives a copy of the list, which the caller frees; the connectors in it are not owned by the
// copy. An empty registry gives an empty list and not null.
pbuf_t *connector_get_all(void)
{
    pbuf_t *all = pbuf_create(16, 16, PBUF_NOFREE);
    {
        RegistryRead guard;
        if (connectors)
            pbuf_appendall(all, connectors);
    }
    return all;
}

// func is called with neither the registry lock nor childlock held, so it may block, log or look
// connectors up. It works on copies: an instance created during the walk may be missed.
void connector_foreach(connector_foreach_func_t func, void *arg)
{
    if (!func)
        return;
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || is_closing(c))
            continue;
        pbuf_t *children = connector_get_children(c);
        for (int j = 0; j < pbuf_size(children); j++)
            func((connectorchild_t *)pbuf_getat(children, j), arg);
        pbuf_free(children);
    }
    pbuf_free(all);
}

void connector_verifyall(void)
{
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || is_closing(c))
            continue;
        connector_pin_t pin{};
        const connconf_t *conf = connector_pin(c, &pin);
        if (conf && conf->users)
            accessuser_verify(conf->users);
        connector_unpin(&pin);
    }
    pbuf_free(all);
}

// With everything 0 only a block of reset values is published and queues, instances and locks
// stay. Otherwise the connector is taken apart down to its bare memory, which is possible only
// once no thread uses it; connector_free does the rest.
void connector_clear(connector_t *connector, int everything)
{
    if (!connector)
        return;
    CONNLOG(connector, XLOG_DEBUG, "%s: %s enter\n", "connector_clear", conn_name(connector));
    if (!everything) {
        if (connector->conf)
            publish(connector, connconf_create(connector));
        return;
    }
    connector_conf_abandon(connector);
    // This thread's implicit pin would otherwise hold the last block, and name a connector that is
    // about to be freed.
    pins_forget(connector);
    refcounter_free(connector->conf);
    connector->conf = nullptr;
    __atomic_store_n(&connector->conf_current, nullptr, __ATOMIC_RELEASE);
    pbuf_t *children = connector_get_children(connector);
    if (pbuf_size(children) > 0) {
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s clear plugin_info for %d children\n",
                "connector_clear", conn_name(connector), pbuf_size(children));
        for (int i = 0; i < pbuf_size(children); i++)
            http_plugin_info_free((connectorchild_t *)pbuf_getat(children, i));
    }
    pbuf_free(children);
    zorv_free(connector->name);
    connector->name = nullptr;
    qstats_free(connector->qstats);
    connector->qstats = nullptr;
    // childlock, yield_lock and sessions_lock are not in the list: connector_free destroys them
    // after this function, and the sessions are still freed under theirs.
    mutex_t **locks[] = {&connector->lock,          &connector->flaglock,
                         &connector->log_lock,      &connector->registerlock,
                         &connector->mergelock,     &connector->queuelock,
                         &connector->queuesizelock, &connector->reroutelock,
                         &connector->retry_offset_lock, &connector->expire_at_lock,
                         &connector->merge_in_lock, &connector->conf_lock};
    for (mutex_t **l : locks) {
        mutex_destroy(*l);
        *l = nullptr;
    }
    connector_queues_free(connector);
    pbuf_free(connector->merge_in_entries);
    connector->merge_in_entries = nullptr;
}

// Calls the driver's shutdown function, if the bound library or script has one, and leaves the
// binding itself in the block. The unused argument only completes the signature.
void connector_unload_plugins(connector_t *connector, void *arg)
{
    ZORV_UNUSED(arg);
    if (!connector || !connector->conf)
        return;
    // The library itself is closed with the block that bound it, once no
    // thread reads that block any more (the loader counts its users, so the
    // next block's binding keeps it loaded). Publishing an empty block here
    // would show every reader the reset values in the middle of a refresh.
    connector_pin_t pin{};
    // The pin keeps the block, and with it the library, in place while its shutdown function runs.
    const connconf_t *conf = connector_pin(connector, &pin);
    bool acted = false;
    if (conf && conf->protodriver && conf->protodriver->shutdown) {
        conf->protodriver->shutdown(connector);
        acted = true;
    }
    connector_unpin(&pin);
    if (acted)
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s done\n", "connector_unload_plugins",
                conn_name(connector));
}

// Binds the library or script to the open draft, so running threads keep the old driver until the
// draft is published. Returns 1 on success and 0 when there is no draft, no name or the binding
// failed.
int connector_openlibrary(connector_t *connector, const char *name, const char *config)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d)
        return 0;
    // A connector without instances runs no driver, so nothing is loaded and this counts as
    // success.
    if (d->instances <= 0)
        return 1;
    // a second binding of the same draft gives the first one's use back
    if (d->dllhandle) {
        dll_close(d->dllhandle);
        d->dllhandle = nullptr;
    }
    if (!d->protodriver)
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof *d->protodriver);
    // Clears what an earlier binding of this draft left, since a pointer into a library that was
    // just closed must not survive and funcexists must describe the new driver only.
    memset(d->protodriver, 0, sizeof *d->protodriver);
    // section processing reports a missing LIBRARY itself
    if (!name || !*name)
        return 0;
    if (ends_with(name, ".pl"))
        return bind_script(connector, name, config);
    return bind_library(connector, d, name, config);
}

void connector_protodriver_setdefault(connector_t *connector)
{
    connconf_t *d = connector_conf_draft(connector);
    protodriver_t *pd = d ? d->protodriver : nullptr;
    // A driver that brings transport_init or transport_write keeps its own transport, and so does
    // a draft without a driver table change nothing here.
    if (!pd || pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] ||
        pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE])
        return;
    CONNLOG(connector, XLOG_DEBUG,
            "%s: %s neither transport_init nor transport_write found, using http\n",
            "connector_protodriver_setdefault", conn_name(connector));
    use_http_transport(pd);
    // The HTTP transport offers the second form of read and write only. The entries of the first
    // form are set to 0, so that callers who go by funcexists choose read2 and write2.
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 0;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = 0;
}

void connector_free(connector_t *connector)
{
    if (!connector)
        return;
    // First of all, while the driver can still see a complete connector.
    connector_unload_plugins(connector, nullptr);
    if (connector->dummychild) {
        connectorchild_destroy(connector->dummychild);
        connector->dummychild = nullptr;
    }
    tree_free(connector->parts);
    connector->parts = nullptr;
    // Frees the list alone. Instances are destroyed through deathrow, so those to be freed must
    // have been moved there.
    pbuf_free(connector->children);
    connector->children = nullptr;
    pbuf_free(connector->deathrow);
    connector->deathrow = nullptr;
    list_destroy(connector->unrouted);
    connector->unrouted = nullptr;
    fdinfo_clear(&connector->fd);
    connector_clear(connector, 1);
    // After connector_clear, which leaves sessions_lock alone: this call needs it and destroys it.
    connector_sessions_free(connector);
    mutex_destroy(connector->childlock);
    mutex_destroy(connector->yield_lock);
    if (connector->leader_wake >= 0)
        close(connector->leader_wake);
    zorv_free(connector);
}

// Instance, route-worker and reader threads use their instances and
// connectors up to their very end: nothing of them is freed while one of
// them still runs. A thread that does not end in time leaves the objects
// in place (the end of the process takes them) rather than in use after
// being freed.
static bool connector_threads_gone(const char *fn)
{
    int left = connector_threads_wait(5000);
    if (left == 0)
        return true;
    xlog(XLOG_INFO, "%s: %d connector thread%s still running, connectors kept\n", fn, left,
         left == 1 ? "" : "s");
    return false;
}

void connectors_clear(void)
{
    if (!connector_threads_gone("connectors_clear"))
        return;
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c)
            continue;
        mutex_lock(c->childlock);
        // Each remaining instance goes onto deathrow, whose free function destroys it; the
        // children list itself would not.
        for (int j = 0; j < pbuf_size(c->children); j++) {
            connectorchild_t *cc = (connectorchild_t *)pbuf_getat(c->children, j);
            if (cc)
                pbuf_append(c->deathrow, cc);
        }
        pbuf_t *children = c->children;
        pbuf_t *deathrow = c->deathrow;
        // Both lists are detached under childlock and freed after it, so that instances are
        // destroyed without that lock held.
        c->children = nullptr;
        c->deathrow = nullptr;
        mutex_unlock(c->childlock);
        CONNLOG(c, XLOG_DEBUG2, "%s: %s at %p with children at %p and %d on deathrow at %p\n",
                "connectors_clear", conn_name(c), (void *)c, (void *)children,
                pbuf_size(deathrow), (void *)deathrow);
        pbuf_free(children);
        pbuf_free(deathrow);
        connectorchild_destroy(c->dummychild);
        c->dummychild = nullptr;
        list_destroy(c->unrouted);
        c->unrouted = nullptr;
        tree_free(c->parts);
        c->parts = nullptr;
        fdinfo_clear(&c->fd);
        connector_conf_abandon(c);
        pins_forget(c);
        // The connector object stays until connectors_release_all, so it gets a reset block in
        // place of none, and its old configuration is freed with the last pin.
        if (c->conf)
            publish(c, connconf_create(c));
    }
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c)
            continue;
        // A second pass, so that each connector keeps its childlock until the instances of all of
        // them are destroyed.
        mutex_destroy(c->childlock);
        c->childlock = nullptr;
    }
    pbuf_free(all);
    {
        RegistryWrite guard;
        // Only the tree goes, so names are no longer found. The list stays, as
        // connectors_release_all takes the objects to free from it.
        tree_free(connector_tree);
        connector_tree = nullptr;
    }
    mutex_destroy(refno_lock);
    refno_lock = nullptr;
}

void connectors_release_all(void)
{
    if (!connector_threads_gone("connectors_release_all"))
        return;
    pbuf_t *all;
    {
        RegistryWrite guard;
        // The list is taken away and the tree dropped in one guarded step, so no look-up can
        // return a connector that the loop below is freeing. The freeing itself runs outside the
        // guard.
        all = connectors;
        connectors = nullptr;
        tree_free(connector_tree);
        connector_tree = nullptr;
    }
    for (int i = 0; i < pbuf_size(all); i++)
        connector_free((connector_t *)pbuf_getat(all, i));
    pbuf_free(all);
}

// Empties the list and leaves it to the caller, who frees it or fills it anew.
void connector_clear_replacements(pbuf_t *list)
{
    if (!list)
        return;
    while (pbuf_size(list) > 0) {
        replace_t *r = (replace_t *)pbuf_extractlast(list);
        replace_destroy(r);
    }
}

// A negative length means "count it with strlen"; an explicit one allows texts with zero bytes in
// them. A null text leaves that side empty, so a null newstr with oldstr "+" stands for deleting
// the plus sign.
replace_t *replace_create(const char *oldstr, int oldlen, const char *newstr, int newlen)
{
    replace_t *r = (replace_t *)zorv_calloc(1, sizeof *r);
    vbuf_init0(&r->oldstr);
    vbuf_init0(&r->newstr);
    if (oldstr)
        vbuf_append2(&r->oldstr, oldstr, oldlen < 0 ? (int)strlen(oldstr) : oldlen);
    if (newstr)
        vbuf_append2(&r->newstr, newstr, newlen < 0 ? (int)strlen(newstr) : newlen);
    return r;
}

void replace_destroy(void *record)
{
    replace_t *r = (replace_t *)record;
    if (!r)
        return;
    vbuf_freeptr(&r->oldstr);
    vbuf_freeptr(&r->newstr);
    zorv_free(r);
}

const char *connector_getprotocolstr(int protocol)
{
    // Numbers outside the table give null and not a placeholder, so callers that print the result
    // must test it.
    if (protocol < 0 || protocol >= PROTOCOL_COUNT)
        return nullptr;
    return protocol_names[protocol];
}

const char *connector_getstatestr(int state)
{
    // Knows the bare states only. A value from connector_getstate can carry the hold and blocked
    // amounts on top, and these have to be taken off first.
    switch (state) {
    case ZORVTHREADSTATE_CONNECTED:
        return "CONN";
    case ZORVTHREADSTATE_IDLE:
        return "IDLE";
    case ZORVTHREADSTATE_ERROR:
        return "ERROR";
    case ZORVTHREADSTATE_DEAD:
        return "DEAD";
    case ZORVTHREADSTATE_BOUND:
        return "BOUND";
    default:
        return "";
    }
}

// ==== instances ========================================================================

connectorchild_t *connectorchild_create(connector_t *connector, int instance)
{
    // Makes an instance with all its locks and lists but puts it into no list.
    // connector_createchild does that, while connector_create uses the result as the dummy
    // instance.
    connectorchild_t *cc = (connectorchild_t *)zorv_calloc(1, sizeof *cc);
    cc->FD = fd_create();
    cc->opssent = opsent_table_create();
    cc->pending_messages = pbuf_create(10, 8, PBUF_NOFREE);
    cc->pending_replies = pbuf_create(10, 8, PBUF_NOFREE);
    cc->opssent_lock = mutex_create2("connectorchild_create");
    cc->pending_messages_lock = mutex_create2("connectorchild_create");
    cc->pending_replies_lock = mutex_create2("connectorchild_create");
    cc->session_no = 1;
    cc->readerlock = mutex_create2("connectorchild_create");
    cc->refreshlock = mutex_create2("connectorchild_create");
    cc->queuelock = mutex_create_spinlock2("connectorchild_create");
    cc->threadlock = mutex_create_spinlock2("connectorchild_create");
    cc->trnlock = mutex_create_spinlock2("connectorchild_create");
    cc->userlock = mutex_create2("connectorchild_create");
    cc->holdlock = mutex_create2("connectorchild_create");
    cc->proxyinfo = proxyinfo_create();
    cc->qstats = qstats_create();
    cc->cond = zorvcond_create();
    // Ties the condition to the connector's news counter, so that a new entry is counted once for
    // the connector and each instance can tell, before it waits, that it has missed something.
    if (connector)
        zorvcond_share_news(cc->cond, &connector->queue_news);
    cc->bindtype = BINDTYPE_NONE;
    cc->instance = instance;
    cc->connector = connector;
    vbuf_init0(&cc->namenobuf);
    if (connector) {
        // Only needed while the starting values are copied, hence a view that leaves no implicit
        // pin on the creating thread.
        ConfView conf(connector);
        if (conf) {
            if (conf->proxies && cc->proxyinfo)
                cc->proxyinfo->flags |= conf->proxies->flags & (PROXYINFO_RAW | PROXYINFO_MULTI);
            mutex_lock(cc->trnlock);
            cc->trn = conf->first_trn;
            mutex_unlock(cc->trnlock);
            // Both values must be positive for a limit to be in force; otherwise error_limit stays
            // null.
            if (conf->error_limit_interval > 0 && conf->error_limit_maxcount > 0) {
                xlog(XLOG_DEBUG2, "%s: %s error limit interval %d maxcount %d\n",
                     "connectorchild_create", conn_name(connector), conf->error_limit_interval,
                     conf->error_limit_maxcount);
                cc->error_limit =
                    error_filter_create(conf->error_limit_interval, conf->error_limit_maxcount);
            }
        }
    }
    set_nameno(cc);
    // No reader runs yet. A dead reader also counts as paused in cc_testandclear_reader, so a
    // refresh does not wait for one that does not exist.
    cc_setreaderstate(cc, ZORVTHREADSTATE_DEAD);
    return cc;
}

connectorchild_t *connector_createchild(connector_t *connector)
{
    if (!connector)
        return nullptr;
    // the new instance logs while childlock is held: no cancellation then
    int oldstate;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    mutex_lock(connector->childlock);
    // Takes the lowest free slot, so numbers are used again: with slots 0 and 2 taken the new
    // instance becomes 1, and with no gap it is added at the end. Search and entry happen under
    // one hold of childlock, or two callers could choose the same slot.
    int slot = 0;
    int n = pbuf_size(connector->children);
    while (slot < n && pbuf_getat(connector->children, slot))
        slot++;
    connectorchild_t *cc = connectorchild_create(connector, slot);
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    // the identity record exists before the instance can be found
    cc->info = connectorinfo_create(cc);
    pbuf_putat(connector->children, slot, cc);
    connector->current_instances++;
    mutex_unlock(connector->childlock);
    pthread_setcancelstate(oldstate, nullptr);
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s Creating child %d\n", "connector_createchild",
            conn_name(connector), slot);
    return cc;
}

// Expects that no thread uses the instance any more and that it has left the children list. The
// void pointer makes it fit as deathrow's free function.
void connectorchild_destroy(void *p)
{
    connectorchild_t *cc = (connectorchild_t *)p;
    if (!cc)
        return;
    pbuf_free(cc->failedmore);
    fd_free(cc->FD);
    // Done while proxyinfo and the instance are still whole, since the record is freed further
    // down.
    if (cc->proxyinfo && pbuf_size(cc->proxyinfo->entries) > 0)
        connector_clearmyproxy(cc);
    http_plugin_info_free(cc);
    mutex_t **locks[] = {&cc->queuelock, &cc->readerlock, &cc->refreshlock, &cc->threadlock,
                         &cc->userlock, &cc->holdlock};
    for (mutex_t **l : locks)
        mutex_destroy(*l);
    // left-over operations are freed with their lists: nobody writes them any more
    for (pbuf_t *list : {cc->pending_messages, cc->pending_replies}) {
        // The two lists were made without a free function, so the operations in them have to be
        // freed one by one.
        while (pbuf_size(list) > 0)
            oppending_free(pbuf_extractlast(list));
        pbuf_free(list);
    }
    mutex_destroy(cc->pending_messages_lock);
    mutex_destroy(cc->pending_replies_lock);
    opsent_table_free(cc->opssent);
    mutex_destroy(cc->opssent_lock);
    connectorinfo_free(cc->info);
    proxyinfo_free(cc->proxyinfo);
    error_filter_free(cc->error_limit);
    qstats_free(cc->qstats);
    // Called while the instance, its trnlock and its connector still exist, as the protocol's
    // function receives the whole instance.
    if (cc->connector && cc->connector->func_trninfo_free)
        cc->connector->func_trninfo_free(cc);
    mutex_destroy(cc->trnlock);
    zorv_free(cc->wsinfo);
    zorvcond_free(cc->cond);
    vbuf_freeptr(&cc->namenobuf);
    zorv_free(cc->remoteip);
    zorv_free(cc->remoteport);
    zorv_free(cc->systemid);
    zorv_free(cc->username);
    vbuf_freeptr(&cc->inaddr.name);
    vbuf_freeptr(&cc->remoteaddr.name);
    csm_free(cc->csm);
    zorv_free(cc);
}

connectorchild_t *connector_getdummychild(connector_t *connector)
{
    return connector ? connector->dummychild : nullptr;
}

// An empty slot and a number past the end both give null. childlock is released on return, so it
// protects the look-up and not the instance afterwards.
connectorchild_t *connector_getchild(connector_t *connector, int no)
{
    if (!connector || no < 0)
        return nullptr;
    mutex_lock(connector->childlock);
    connectorchild_t *cc = no < pbuf_size(connector->children)
                               ? (connectorchild_t *)pbuf_getat(connector->children, no)
                               : nullptr;
    mutex_unlock(connector->childlock);
    return cc;
}

// The copy leaves gaps out, so a position in it is not an instance number: with slots 0 and 2
// taken it has two elements, and the second is instance 2. It is never null and the caller frees
// it, which does not destroy the instances.
pbuf_t *connector_get_children(connector_t *connector)
{
    pbuf_t *copy = pbuf_create(8, 8, PBUF_NOFREE);
    if (!connector)
        return copy;
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        void *cc = pbuf_getat(connector->children, i);
        if (cc)
            pbuf_append(copy, cc);
    }
    mutex_unlock(connector->childlock);
    return copy;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return nullptr;
    proxyinfo_t *pi = cc->proxyinfo;
    // The first entry is copied under the record's lock, because the list can change as soon as
    // the lock is given up.
    mutex_lock(pi->lock);
    int count = pbuf_size(pi->entries);
    proxyentryinfo_t first{};
    if (count > 0) {
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(pi->entries, 0);
        if (e)
            first = *e;
    }
    mutex_unlock(pi->lock);
    // resolved after the record's lock is given up: the partner's childlock
    // is not taken inside it
    connectorchild_t *partner =
        first.connector ? connector_getchild(first.connector, first.instance) : nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s first proxy partner of %d is %p %s\n",
          "connector_getmyproxycc", cc_name(cc), count, (void *)partner,
          partner ? cc_name(partner) : "none");
    return partner;
}

int connector_isnodeqe(void *qe, const void *wanted)
{
    return qe == wanted ? 1 : 0;
}

// ==== option accessors =================================================================

const char *connector_option_get2(const connector_t *connector, int key, int *len)
{
    // Set first, so that each way out with null also reports a length of 0.
    if (len)
        *len = 0;
    const connconf_t *b = connector_conf(connector);
    if (!b)
        return nullptr;
    const vbuf_t *dedicated = nullptr;
    // The route and the protocol identifier are kept in fields of their own, the other keys in the
    // list of default options. The text belongs to the configuration block and is valid only as
    // long as this thread's pin stays on it.
    if (key == QAP_OPTION_ROUTE)
        dedicated = b->route;
    else if (key == QAP_OPTION_PROTOCOLID)
        dedicated = b->default_protocolid;
    else
        return qap_oh_get2(&b->oh_default, key, len);
    if (!dedicated)
        return nullptr;
    if (len)
        *len = (int)dedicated->len;
    return dedicated->ptr;
}

const char *connector_option_get(const connector_t *connector, int key)
{
    return connector_option_get2(connector, key, nullptr);
}

const char *connector_option_getnonnull(const connector_t *connector, int key)
{
    const char *v = connector_option_get(connector, key);
    return v ? v : "";
}

int connector_option_getint(const connector_t *connector, int key, int defval)
{
    const connconf_t *b = connector_conf(connector);
    if (!b)
        return defval;
    // The validity period has a numeric field of its own, which this integer form reads. Only
    // CONN_UNSET counts as absent, so a configured 0 is returned as 0.
    if (key == QAP_OPTION_VP)
        return b->default_vp != CONN_UNSET ? b->default_vp : defval;
    if (key == QAP_OPTION_PROTOCOLID)
        return b->default_protocolid ? vbuf_atoi(b->default_protocolid, defval) : defval;
    return qap_oh_getint(&b->oh_default, key, defval);
}

const char *connector_foption_get2(const connector_t *connector, int key, int *len)
{
    if (len)
        *len = 0;
    const connconf_t *b = connector_conf(connector);
    if (!b)
        return nullptr;
    // The forced options mirror the default ones, with the protocol identifier in its own field;
    // here the route has no separate field and is looked up in the list.
    if (key != QAP_OPTION_PROTOCOLID)
        return qap_oh_get2(&b->oh_forced, key, len);
    if (!b->force_protocolid)
        return nullptr;
    if (len)
        *len = (int)b->force_protocolid->len;
    return b->force_protocolid->ptr;
}

const char *connector_foption_get(const connector_t *connector, int key)
{
    return connector_foption_get2(connector, key, nullptr);
}

const char *connector_foption_getnonnull(const connector_t *connector, int key)
{
    const char *v = connector_foption_get(connector, key);
    return v ? v : "";
}

int connector_foption_getint(const connector_t *connector, int key, int defval)
{
    const connconf_t *b = connector_conf(connector);
    if (!b)
        return defval;
    if (key == QAP_OPTION_VP)
        return b->force_vp != CONN_UNSET ? b->force_vp : defval;
    if (key == QAP_OPTION_PROTOCOLID)
        return b->force_protocolid ? vbuf_atoi(b->force_protocolid, defval) : defval;
    return qap_oh_getint(&b->oh_forced, key, defval);
}

// Writes to the open draft and is ignored without one, so an option can only be changed between
// connector_conf_begin and connector_conf_publish, and readers see it with the publication.
void connector_option_add(connector_t *connector, int key, const char *text)
{
    connconf_t *d = connector_conf_draft(connector);
    if (d && text)
        qap_option_add(&d->oh_default, key, text);
}

void connector_option_addint(connector_t *connector, int key, int value)
{
    connconf_t *d = connector_conf_draft(connector);
    if (d)
        qap_option_addint(&d->oh_default, key, value);
}

void connector_option_delete(connector_t *connector, int key)
{
    connconf_t *d = connector_conf_draft(connector);
    if (d)
        qap_option_delete(&d->oh_default, key);
}

// The counterpart for forced options, which connector_fqeoption_get2 prefers to what the message
// itself carries. It also needs an open draft.
void connector_foption_add(connector_t *connector, int key, const char *text)
{
    connconf_t *d = connector_conf_draft(connector);
    if (d && text)
        qap_option_add(&d->oh_forced, key, text);
}

void connector_foption_addint(connector_t *connector, int key, int value)
{
    connconf_t *d = connector_conf_draft(connector);
    if (d)
        qap_option_addint(&d->oh_forced, key, value);
}

void connector_foption_delete(connector_t *connector, int key)
{
    connconf_t *d = connector_conf_draft(connector);
    if (d)
        qap_option_delete(&d->oh_forced, key);
}

const char *connector_qeoption_get2(const connector_t *connector, const QE *qe, int key, int *len)
{
    // The message's own option wins, the connector's default fills the gap. The fallback searches
    // the list of default options only; connector_fqeoption_get2 falls back to
    // connector_option_get2, which also reads the dedicated fields.
    if (qe) {
        const char *v = qe_option_get2(qe, key, len);
        if (v)
            return v;
    }
    // The look-up in the entry may have written a length although it found nothing, so it is reset
    // before the fallback.
    if (len)
        *len = 0;
    const connconf_t *b = connector_conf(connector);
    return b ? qap_oh_get2(&b->oh_default, key, len) : nullptr;
}

const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key)
{
    return connector_qeoption_get2(connector, qe, key, nullptr);
}

const char *connector_fqeoption_get2(const connector_t *connector, const QE *qe, int key, int *len)
{
    // Three steps in falling order of weight: the connector's forced option, the option in the
    // message, the connector's default.
    const char *v = connector_foption_get2(connector, key, len);
    if (v)
        return v;
    if (qe) {
        v = qe_option_get2(qe, key, len);
        if (v)
            return v;
    }
    return connector_option_get2(connector, key, len);
}

const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key)
{
    return connector_fqeoption_get2(connector, qe, key, nullptr);
}

// The same order for numbers, with CONN_UNSET as the mark for "not found" between the steps.
// Nothing forced, 7 in the message and 3 as default gives 7; without the message's value it gives
// 3, and without either defval. A 0 found on the way counts as a value.
int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int defval)
{
    int v = connector_foption_getint(connector, key, CONN_UNSET);
    if (v != CONN_UNSET)
        return v;
    if (qe) {
        v = qe_option_getint(qe, key, CONN_UNSET);
        if (v != CONN_UNSET)
            return v;
    }
    v = connector_option_getint(connector, key, CONN_UNSET);
    return v != CONN_UNSET ? v : defval;
}

int connector_getprotocolid(const connector_t *connector, const QE *qe, int defval)
{
    return connector_fqeoption_getint(connector, qe, QAP_OPTION_PROTOCOLID, defval);
}

const char *connector_getprotocolid_string(const connector_t *connector, const QE *qe, int *len)
{
    return connector_fqeoption_get2(connector, qe, QAP_OPTION_PROTOCOLID, len);
}

// A forced priority and then the message's XPRIORITY are returned as they are, without mapping.
// Only the plain PRIORITY is mapped: with a low value of 0 and a high value of 3 a priority of 1
// gives 3, and 2 or none gives 0. As -1 means absent, it cannot be forced.
int connector_getpriovalue(const connectorchild_t *cc, const QE *qe, int lowvalue, int highvalue)
{
    if (cc) {
        int forced = connector_foption_getint(cc->connector, QAP_OPTION_PRIORITY, -1);
        if (forced != -1)
            return forced;
    }
    if (!qe)
        return lowvalue;
    int xprio = qe_option_getint(qe, QAP_OPTION_XPRIORITY, -1);
    if (xprio != -1)
        return xprio;
    return qe_option_getint(qe, QAP_OPTION_PRIORITY, -1) == 1 ? highvalue : lowvalue;
}

connectorinfo_t *connectorinfo_create(connectorchild_t *cc)
{
    connectorinfo_t *info = (connectorinfo_t *)zorv_calloc(1, sizeof *info);
    vbuf_init0(&info->username);
    vbuf_init0(&info->password);
    if (!cc)
        return info;
    info->instance = cc->instance;
    connector_t *c = cc->connector;
    // A copy made when the record is created; connectorinfo_logcheck compares with this number and
    // does not ask the connector again.
    info->loglevel = connector_get_loglevels(c, nullptr);
    info->name = xstrdup(c && c->name ? c->name : "");
    // User name and password are copied out of the block, so that the record does not depend on a
    // configuration version that may be freed.
    ConfView b(c);
    if (b) {
        int len = 0;
        const char *v = qap_oh_get2(&b->oh_default, QAP_OPTION_USERNAME, &len);
        if (v)
            vbuf_append2(&info->username, v, len);
        v = qap_oh_get2(&b->oh_default, QAP_OPTION_PASSWORD, &len);
        if (v)
            vbuf_append2(&info->password, v, len);
    }
    return info;
}

void connectorinfo_free(connectorinfo_t *info)
{
    if (!info)
        return;
    zorv_free(info->name);
    vbuf_freeptr(&info->username);
    vbuf_freeptr(&info->password);
    zorv_free(info);
}

connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc)
{
    return cc ? cc->info : nullptr;
}

int connectorinfo_logcheck(const connectorinfo_t *info, int flags)
{
    // A message passes if its level is not above the record's: with level 2 a message of level 2
    // is written and one of level 3 is not. Without a record everything passes.
    if (info && info->loglevel < (flags & XLOG_LEVELMASK))
        return 0;
    return 1;
}

// ==== log levels =======================================================================

int connector_get_loglevels(connector_t *connector, int *dlr_level)
{
    // Without a connector both levels are 1.
    if (!connector) {
        if (dlr_level)
            *dlr_level = 1;
        return 1;
    }
    // read on every connector log call: atomic, without the lock
    if (dlr_level)
        *dlr_level = __atomic_load_n(&connector->dlr_loglevel, __ATOMIC_RELAXED);
    return __atomic_load_n(&connector->loglevel, __ATOMIC_RELAXED);
}

void connector_set_loglevels(connector_t *connector, int loglevel, int dlr_level)
{
    if (!connector)
        return;
    // Keeps two setters from mixing their pairs. Readers take no lock, so one of them may for a
    // moment see the new general level with the old DLR level.
    mutex_lock(connector->log_lock);
    __atomic_store_n(&connector->loglevel, loglevel, __ATOMIC_RELAXED);
    __atomic_store_n(&connector->dlr_loglevel, dlr_level, __ATOMIC_RELAXED);
    mutex_unlock(connector->log_lock);
}

// Messages of the DLR facility are measured against their own level, the others against the
// general one. A connector whose log_lock is gone, as after connector_clear, admits everything, so
// messages during the dismantling are not lost.
int connector_logcheck(const connector_t *connector, int flags)
{
    if (!connector || !connector->log_lock)
        return 1;
    int dlr_level = 0;
    int level = connector_get_loglevels(const_cast<connector_t *>(connector), &dlr_level);
    int wanted = flags & XLOG_LEVELMASK;
    if ((flags & LOGFAC_MASK) == LOGFAC_DLR)
        return wanted <= dlr_level ? 1 : 0;
    return wanted <= level ? 1 : 0;
}

int connectorchild_logcheck(const connectorchild_t *cc, int flags)
{
    return cc ? connector_logcheck(cc->connector, flags) : 1;
}

void cc_log_peer_fault(connectorchild_t *cc, const char *fmt, ...)
{
    // Asked before anything is formatted or counted, so a level that is switched off costs one
    // test.
    if (!xlog_cb_admits(cc_logcb, cc, XLOG_WARNING))
        return;
    long now = (long)(deadline_now_ms() / 1000);
    int left_out = 0;
    if (cc) {
        // a client sending garbage as fast as it can costs one line a second
        long last = __atomic_load_n(&cc->peerfault_second, __ATOMIC_RELAXED);
        // The exchange lets exactly one thread claim a second; the others, and later faults in
        // that second, only add to the count. With 500 faults within one second the first is
        // written at once and 499 are counted, and the next line in a later second ends with "(and
        // 499 more like it left out)". Without an instance there is no such limit.
        if (last == now || !__atomic_compare_exchange_n(&cc->peerfault_second, &last, now, false,
                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            __atomic_add_fetch(&cc->peerfault_left_out, 1, __ATOMIC_RELAXED);
            return;
        }
        left_out = __atomic_exchange_n(&cc->peerfault_left_out, 0, __ATOMIC_RELAXED);
    }
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string text;
    // The return value is the length the whole text needs. If it did not fit, the text is
    // formatted again into a string of that size, with one byte more for the terminating zero that
    // is then cut off.
    if (n >= (int)sizeof small) {
        text.resize((size_t)n + 1);
        // The first pass has used the argument list up, so it has to be started anew.
        va_start(ap, fmt);
        vsnprintf(&text[0], text.size(), fmt, ap);
        va_end(ap);
        text.resize((size_t)n);
    } else {
        text.assign(small, n > 0 ? (size_t)n : 0);
    }
    // The log call adds its own line end, so one in the message is removed; otherwise the note
    // about left-out lines would land on a line of its own.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (left_out > 0)
        text += " (and " + std::to_string(left_out) + " more like it left out)";
    xlog_cb(cc_logcb, cc, nullptr, XLOG_WARNING, "%s\n", text.c_str());
}

// ==== states, flags and sessions =======================================================

thread_state_t cc_getstate(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    thread_state_t s = cc->threadstate;
    mutex_unlock(cc->threadlock);
    return s;
}

thread_state_t cc_getreaderstate(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    thread_state_t s = cc->readerthreadstate;
    mutex_unlock(cc->threadlock);
    return s;
}

bindtype_t cc_getbindtype(connectorchild_t *cc)
{
    if (!cc)
        return BINDTYPE_INVALID;
    mutex_lock(cc->threadlock);
    bindtype_t b = cc->bindtype;
    mutex_unlock(cc->threadlock);
    return b;
}

struct timeval cc_getholddelay(connectorchild_t *cc)
{
    struct timeval d = {0, 0};
    if (!cc)
        return d;
    mutex_lock(cc->holdlock);
    d = cc->holddelay;
    mutex_unlock(cc->holdlock);
    return d;
}

void cc_setholddelay(connectorchild_t *cc, struct timeval delay)
{
    if (!cc)
        return;
    mutex_lock(cc->holdlock);
    cc->holddelay = delay;
    mutex_unlock(cc->holdlock);
}

int cc_getflags(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    int f = cc->flags;
    mutex_unlock(cc->threadlock);
    return f;
}

void cc_setbindtype(connectorchild_t *cc, bindtype_t value)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    cc->bindtype = value;
    mutex_unlock(cc->threadlock);
}

// Changes the state and reports through notifyp whether it was a change worth announcing, without
// announcing it. notifyp is only ever set to 1, so the caller has to start it at 0.
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notifyp)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->threadstate;
    // stored atomically as well: the connector's aggregate state reads the
    // word without the lock (connector_thread_getstate)
    if (old == ZORVTHREADSTATE_NULL && state == ZORVTHREADSTATE_IDLE) {
        // The first step from no state to idle is stored but not reported: the instance has just
        // been made and nothing has happened to a session yet.
        __atomic_store_n(&cc->threadstate, state, __ATOMIC_RELEASE);
    } else if (state != old) {
        if (notifyp)
            *notifyp = 1;
        __atomic_store_n(&cc->threadstate, state, __ATOMIC_RELEASE);
    }
    // A state from idle to dead means that the session is over and a requested bounce is
    // fulfilled, so it must not hit the next session. This relies on the numerical order of the
    // state constants.
    if (state >= ZORVTHREADSTATE_IDLE && state <= ZORVTHREADSTATE_DEAD)
        cc->flags &= ~CC_F_BOUNCE;
    mutex_unlock(cc->threadlock);
    if (state != old)
        CCLOG(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", "cc_setstate2", cc_name(cc), old,
              state);
}

// The notification goes out after cc_setstate2 has given threadlock back, so whoever is notified
// may ask for the instance's state or flags.
void cc_setstate(connectorchild_t *cc, thread_state_t state)
{
    if (!cc)
        return;
    int notify = 0;
    cc_setstate2(cc, state, &notify);
    if (notify && cc->connector)
        notify_state_change(cc, state);
}

void cc_setidle(connectorchild_t *cc)
{
    if (!cc || cc_getstate(cc) == ZORVTHREADSTATE_IDLE)
        return;
    cc_setstate(cc, ZORVTHREADSTATE_IDLE);
}

void cc_setreaderstate(connectorchild_t *cc, thread_state_t state)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->readerthreadstate;
    cc->readerthreadstate = state;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", "cc_setreaderstate",
          cc_name(cc), old, state);
}

// More than a setter: some bits act at once. This goes by the bits passed in and not by whether
// they were new, so setting the abort flag again aborts the connection again.
void cc_setflags(connectorchild_t *cc, int bits)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags |= bits;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x | 0x%02x => 0x%02x\n", "cc_setflags", cc_name(cc), old,
          bits, now);
    // After threadlock is released, since aborting the connection and stepping the state machine
    // are more than may be done under a spinlock.
    if (bits & CC_F_ABORT)
        abort_connection(cc->FD);
    // Only one event is sent: when terminate and bounce are set together, the state machine gets
    // the terminate event alone.
    if (bits & CC_F_TERMINATE)
        csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
    else if (bits & (CC_F_BOUNCE | CC_F_CLOSE_AFTER_REPLIES))
        csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
}

// Returns the word as it was before, so the caller can tell whether a bit was set and that it was
// the one to clear it.
int cc_clearflags(connectorchild_t *cc, int bits)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags &= ~bits;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x & ~0x%02x => 0x%02x\n", "cc_clearflags", cc_name(cc),
          old, bits, now);
    return old;
}

void cc_signalreader(connectorchild_t *cc)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    int state = cc->threadstate;
    int rstate = cc->readerthreadstate;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          "cc_signalreader", cc_name(cc), state, rstate);
    cc_setflags(cc, CC_F_ABORT);
}

// Leaves a failure for the worker to handle and sets CC_F_FAILED, which ct_isfailed picks up. A
// status of 0 is no failure and does nothing. Level, event and status are those of the latest
// call, while the entries of earlier ones are collected.
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status)
{
    if (!cc || status == 0)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s delaying handling event %d status %d for qe `%s'\n",
          "connector_mark_fail", cc_name(cc), (int)event, status, qe ? qe_id_s(qe) : "");
    // stored under threadlock, so that the worker that sees the flag (also
    // under threadlock) sees the failure with it
    // A failure the worker has not settled yet keeps its entry: a later
    // one (with an entry of its own or none) is added, not put in its
    // place, so that the worker hands every entry back.
    pbuf_t *more = qe ? pbuf_create(2, 8, free_failed_qe) : nullptr;
    // more was allocated before this because threadlock is a spinlock; if it turns out not to be
    // needed it is freed after the unlock.
    mutex_lock(cc->threadlock);
    cc->failedlevel = level;
    cc->failedevent = event;
    cc->failedstatus = status;
    cc->failedflags = 0;
    if (!cc->failedqe) {
        cc->failedqe = qe;
    } else if (qe && qe != cc->failedqe && !holds(cc->failedmore, qe)) {
        if (!cc->failedmore) {
            cc->failedmore = more;
            more = nullptr;
        }
        pbuf_append(cc->failedmore, qe);
    }
    mutex_unlock(cc->threadlock);
    pbuf_free(more);
    // Set after the fields are stored, so a worker that sees the flag finds a complete failure
    // behind it.
    cc_setflags(cc, CC_F_FAILED);
}

int ct_isfailed(connectorthread_t *ct)
{
    // Looks at the thread's own copy of the flags from its last ct_update, so a failure marked
    // since then shows after the next update. Both copies are cleared, and the same failure is
    // reported once.
    if (!ct || !(ct->cc_flags & CC_F_FAILED))
        return 0;
    if (ct->cc) {
        mutex_lock(ct->cc->threadlock);
        ct->cc->flags &= ~CC_F_FAILED;
        mutex_unlock(ct->cc->threadlock);
    }
    ct->cc_flags &= ~CC_F_FAILED;
    return 1;
}

// Reads one word without flaglock. Use connector_get_all_flags when bits from different words have
// to fit together.
int connector_getflags(connector_t *connector, int index)
{
    if (!connector)
        return 0;
    int *w = flagword(connector, index);
    return w ? __atomic_load_n(w, __ATOMIC_ACQUIRE) : 0;
}

void connector_setflags(connector_t *connector, int index, int bits)
{
    int *w = connector ? flagword(connector, index) : nullptr;
    if (!w)
        return;
    // The change is atomic already; the lock is for connector_get_all_flags, which holds it over
    // its three reads and so sees no change between them.
    mutex_lock(connector->flaglock);
    __atomic_fetch_or(w, bits, __ATOMIC_ACQ_REL);
    mutex_unlock(connector->flaglock);
}

void connector_clearflags(connector_t *connector, int index, int bits)
{
    int *w = connector ? flagword(connector, index) : nullptr;
    if (!w)
        return;
    mutex_lock(connector->flaglock);
    __atomic_fetch_and(w, ~bits, __ATOMIC_ACQ_REL);
    mutex_unlock(connector->flaglock);
}

void connector_get_all_flags(connector_t *connector, int out[3])
{
    if (!connector) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    mutex_lock(connector->flaglock);
    out[0] = __atomic_load_n(&connector->flags, __ATOMIC_ACQUIRE);
    out[1] = __atomic_load_n(&connector->flags2, __ATOMIC_ACQUIRE);
    out[2] = __atomic_load_n(&connector->flags3, __ATOMIC_ACQUIRE);
    mutex_unlock(connector->flaglock);
}

// True when the instance itself is told to stop or is parked for a refresh, and also when its
// whole connector is closing.
int connector_shouldterminate(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    if (cc_getflags(cc) & (CC_F_ABORT | CC_F_PARKED | CC_F_TERMINATE))
        return 1;
    return cc->connector && is_closing(cc->connector) ? 1 : 0;
}

void connector_thread_getstate(connectorchild_t *cc, connector_statecount_t *counters)
{
    if (!cc || !counters)
        return;
    // One word, written under threadlock with an atomic store: read
    // without the lock, so that the routing threads, which read the state
    // of every group member they consider, do not all take the lock of the
    // same busy instances.
    thread_state_t s = __atomic_load_n(&cc->threadstate, __ATOMIC_ACQUIRE);
    counters->total++;
    // A state outside the range counts in the total only. connector_getstate then does not find
    // all instances idle or all in error.
    if (s >= 0 && s < ZORVTHREADSTATE_LAST)
        counters->count[s]++;
}

int connector_getstate(connector_t *connector)
{
    if (!connector)
        return ZORVTHREADSTATE_DEAD;
    // counted in place under childlock: every routing decision reads the
    // state of the group members it considers, and a copy of the instance
    // list cost an allocation each time
    connector_statecount_t n{};
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++)
        if (connectorchild_t *cc = (connectorchild_t *)pbuf_getat(connector->children, i))
            connector_thread_getstate(cc, &n);
    mutex_unlock(connector->childlock);
    int state;
    // One bound instance is enough for a bound connector, and next a connected one. Idle and error
    // are reported only if all instances agree: one bound and three in error give bound, one idle
    // and one in error give dead, as does a connector without instances.
    if (n.total == 0)
        state = ZORVTHREADSTATE_DEAD;
    else if (n.count[ZORVTHREADSTATE_BOUND] > 0)
        state = ZORVTHREADSTATE_BOUND;
    else if (n.count[ZORVTHREADSTATE_CONNECTED] > 0)
        state = ZORVTHREADSTATE_CONNECTED;
    else if (n.count[ZORVTHREADSTATE_IDLE] == n.total)
        state = ZORVTHREADSTATE_IDLE;
    else if (n.count[ZORVTHREADSTATE_ERROR] == n.total)
        state = ZORVTHREADSTATE_ERROR;
    else
        state = ZORVTHREADSTATE_DEAD;
    int f[3];
    connector_get_all_flags(connector, f);
    // The low four bits hold the state, and hold and blocked are added above them. A blocked
    // connector that would be idle is shown as dead, so that nobody takes it for one that only
    // waits for work.
    if (f[0] & CONN_F_HOLD)
        state += CONNECTOR_STATE_HOLD;
    if (f[1] & CONN_F2_BLOCKED) {
        if ((state & 0xF) == ZORVTHREADSTATE_IDLE)
            state = (state & ~0xF) | ZORVTHREADSTATE_DEAD;
        state += CONNECTOR_STATE_BLOCKED;
    }
    return state;
}

// sessionid serves as a mark, 0 or 1, that the instance is counted. It is tested and set in one
// hold of the lock, so a session is counted once however often this is called. Returns 1 only for
// the call that counted it.
int cc_register_instance(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return 0;
    connector_t *c = cc->connector;
    mutex_lock(c->registerlock);
    bool counted = cc->sessionid == 0;
    cc->sessionid = 1;
    // Given up before connector_registerinstance, which takes the same lock.
    mutex_unlock(c->registerlock);
    if (!counted)
        return 0;
    connector_registerinstance(c);
    return 1;
}

// Undoes the count only if the instance's mark was set, so it can be called on each way out of a
// session without the connector's number falling too low.
int cc_unregister_instance(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return 0;
    connector_t *c = cc->connector;
    mutex_lock(c->registerlock);
    bool was = cc->sessionid != 0;
    cc->sessionid = 0;
    mutex_unlock(c->registerlock);
    if (!was)
        return 0;
    connector_unregisterinstance(c);
    return 1;
}

// Also keeps the highest number seen: going up to 3, down to 1 and up to 2 leaves inuse at 2 and
// maxinuse at 3. Instances go through cc_register_instance, which prevents a double count.
void connector_registerinstance(connector_t *connector)
{
    if (!connector)
        return;
    mutex_lock(connector->registerlock);
    int inuse = ++connector->inuse;
    if (inuse > connector->maxinuse)
        connector->maxinuse = inuse;
    int maxinuse = connector->maxinuse;
    mutex_unlock(connector->registerlock);
    CONNLOG(connector, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n",
            "connector_registerinstance", conn_name(connector), inuse, maxinuse);
}

void connector_unregisterinstance(connector_t *connector)
{
    if (!connector)
        return;
    mutex_lock(connector->registerlock);
    int inuse = --connector->inuse;
    mutex_unlock(connector->registerlock);
    CONNLOG(connector, XLOG_DEBUG, "%s: %s now %d instances in use\n",
            "connector_unregisterinstance", conn_name(connector), inuse);
}

void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse)
{
    int a = 0, b = 0;
    if (connector) {
        // Both numbers are taken under one hold of the lock, so maxinuse is never smaller than the
        // inuse returned with it.
        mutex_lock(connector->registerlock);
        a = connector->inuse;
        b = connector->maxinuse;
        mutex_unlock(connector->registerlock);
    }
    if (inuse)
        *inuse = a;
    if (maxinuse)
        *maxinuse = b;
}

void cc_add_session(connectorchild_t *cc)
{
    if (cc)
        session_change(cc, 1, true);
}

// Creates no record: a session that was not added is not subtracted either.
void cc_remove_session(connectorchild_t *cc)
{
    if (cc)
        session_change(cc, -1, false);
}

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list)
{
    if (!cc || !cc->connector || !list || !cc->remoteip)
        return;
    connector_t *c = cc->connector;
    // Collected for the log lines, which are written after both locks are released.
    std::vector<std::pair<std::string, int>> seen;
    mutex_lock(cc->userlock);
    bool has_user;
    std::string user = user_of(cc, &has_user);
    if (has_user) {
        mutex_lock(c->sessions_lock);
        zorvuser_sessions_t *r = sessions_get(c, user.c_str(), false);
        if (r) {
            tcmapiterinit(r->ips);
            int ksz;
            const char *k;
            while ((k = (const char *)tcmapiternext(r->ips, &ksz))) {
                std::string ip(k, (size_t)ksz);
                // The instance's own address is left out, so an empty result means that the user
                // has no session from elsewhere.
                if (ip == cc->remoteip)
                    continue;
                zorvuser_ips_t *ir = ips_get(r, ip.c_str(), false);
                int count = ir ? ir->count : 0;
                seen.emplace_back(ip, count);
                // Addresses whose sessions have all ended keep a record with count 0; they are
                // logged but not returned. Each string is allocated here and passes to the
                // caller's list.
                if (count != 0)
                    pbuf_append(list, xstrdup(ip.c_str()));
            }
        }
        mutex_unlock(c->sessions_lock);
    }
    mutex_unlock(cc->userlock);
    for (auto &s : seen)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s found ip `%s' with %d sessions\n", "cc_get_other_ips",
              cc_name(cc), s.first.c_str(), s.second);
}

// Takes neither userlock nor sessions_lock, so the caller has to hold them over the call and the
// use of the record, in the order session_change takes them.
zorvuser_sessions_t *zorvuser_sessions_lookup(connectorchild_t *cc)
{
    if (!cc || !cc->connector || !cc->au)
        return nullptr;
    return sessions_get(cc->connector, cc->au->user, false);
}

zorvuser_ips_t *zorvuser_ips_lookup(zorvuser_sessions_t *record, const char *ip)
{
    return ips_get(record, ip, false);
}

// Like the look-up above this takes no lock. With create set, a missing user and a missing address
// are both added, with a count of 0.
zorvuser_ips_t *zorvuser_ips_lookup_or_create(connectorchild_t *cc, int create)
{
    if (!cc || !cc->connector || !cc->au)
        return nullptr;
    return ips_get(sessions_get(cc->connector, cc->au->user, create != 0), cc->remoteip,
                   create != 0);
}

void zorvuser_sessions_free(zorvuser_sessions_t *record)
{
    sessions_record_free(record);
}

void connector_sessions_free(connector_t *connector)
{
    // The lock is destroyed and set to null at the end, so a second call returns here.
    if (!connector || !connector->sessions_lock)
        return;
    xlog(XLOG_DEBUG2, "%s: enter\n", "connector_sessions_free");
    mutex_lock(connector->sessions_lock);
    if (connector->sessions) {
        tcmapiterinit(connector->sessions);
        int ksz;
        const void *k;
        while ((k = tcmapiternext(connector->sessions, &ksz))) {
            int vsz = 0;
            const void *v = tcmapget(connector->sessions, k, ksz, &vsz);
            if (v && vsz == (int)sizeof(void *)) {
                zorvuser_sessions_t *r;
                memcpy(&r, v, sizeof r);
                sessions_record_free(r);
            }
        }
        tcmapdel(connector->sessions);
        connector->sessions = nullptr;
    }
    mutex_unlock(connector->sessions_lock);
    mutex_destroy(connector->sessions_lock);
    connector->sessions_lock = nullptr;
}

void connector_get_username(connectorchild_t *cc, vbuf_t *out)
{
    if (!out)
        return;
    // Emptied first, so a connector that is not INCOMING, or an instance without a user, gives an
    // empty text and not what the buffer held before.
    out->len = 0;
    if (out->ptr)
        out->ptr[0] = '\0';
    if (!cc || !cc->connector || cc->connector->type != CONNECTOR_TYPE_INCOMING)
        return;
    mutex_lock(cc->userlock);
    if (cc->username)
        vbuf_append(out, cc->username);
    mutex_unlock(cc->userlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", "connector_get_username", cc_name(cc),
          vbuf_notnull(out));
}

int connector_havepermission(connectorchild_t *cc, int bits)
{
    if (!cc)
        return 0;
    int mask = access_getpermission(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s got permission mask 0x%02x want bit 0x%02x\n",
          "connector_havepermission", cc_name(cc), mask, bits);
    // All wanted bits must be present, not just one of them: a mask of 0x05 grants 0x04 but not
    // 0x06. Asking for 0 is always granted.
    return (mask & bits) == bits ? 1 : 0;
}

// connector_set_au and connector_logout: connectoraccept.cpp, with the
// session's other user functions

} // extern "C"

namespace {

// counted: the news of a new entry already counted there for a wake-up
// of the whole connector (NULL: counted here)
void wake(connectorchild_t *cc, int event, const unsigned *counted)
{
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", "cc_wakeup", cc_name(cc));
    // An instance with a state machine that takes the event has been driven on by it and needs no
    // signal. One without a condition cannot be waiting on it.
    if (csm_handle_event(cc->csm, (csm_event_t)event, nullptr) || !cc->cond)
        return;
    // A new entry is in a queue, under the queue's lock, and the sender
    // selects under its condition's lock: only an instance inside its wait
    // needs the signal (and its mutex); one that selects now finds the
    // entry, or its wait after the selection returns at once.
    if (event == CSM_EVENT_ENTRY_IN_QUEUE) {
        if (counted)
            zorvcond_signal_counted(cc->cond, counted);
        else
            zorvcond_signal_waiting(cc->cond);
        return;
    }
    // Counted, so that a worker that looked at its window before this and
    // is about to wait can tell it missed the signal. Every response comes
    // here: the condition's mutex is taken only when a thread waits on it
    // (a holder about to wait sees the news counted and does not wait).
    __atomic_add_fetch(&cc->wakeups, 1u, __ATOMIC_SEQ_CST);
    // A worker waiting for its queue after a look that found nothing, with
    // room in its window, has no use for more room: woken, it would look
    // at the same queue and wait again, a switch for every response its
    // peer sends. (A full window waits apart, with no such mark.)
    if (event == CSM_EVENT_GOT_MSG_RESPONSE &&
        __atomic_load_n(&cc->queuewait_ready, __ATOMIC_SEQ_CST))
        return;
    zorvcond_signal_waiting(cc->cond);
}

// Every enqueue takes the connector's instances: the snapshot stays on the
// stack unless the connector has more of them than it holds.
constexpr int kFewInstances = 32;

// The live instances into few; -1 when there are more than it holds.
int few_instances(connector_t *connector, connectorchild_t **few)
{
    int n = 0;
    mutex_lock(connector->childlock);
    int size = pbuf_size(connector->children);
    // Judged by the list's length, with empty slots counted, so the array cannot overflow. A long
    // list with many gaps is therefore reported as too long although its live instances would fit.
    bool fits = size <= kFewInstances;
    for (int i = 0; fits && i < size; i++)
        if (connectorchild_t *cc = (connectorchild_t *)pbuf_getat(connector->children, i))
            few[n++] = cc;
    mutex_unlock(connector->childlock);
    return fits ? n : -1;
}

// Wakes the n instances of few, or every instance when n is -1.
void wake_each(connector_t *connector, connectorchild_t **few, int n, int event,
               const unsigned *counted)
{
    // Zero instances wake nobody; only -1 leads to the copied list, which costs an allocation.
    if (n >= 0) {
        for (int i = 0; i < n; i++)
            wake(few[i], event, counted);
        return;
    }
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++)
        wake((connectorchild_t *)pbuf_getat(children, i), event, counted);
    pbuf_free(children);
}

// ---- wake-ups held back over a group --------------------------------------------------
//
// A reader that takes the requests of one read in a row gathers the
// wake-ups their entries and answers call for and makes them once the
// group ends: a sender woken per entry takes one entry a wake-up, a
// writer woken per answer writes one answer, and each wake-up costs both
// threads a switch. Nothing waits on a held wake-up: the group ends before
// its thread waits for anything.

constexpr int kWakeAll = -1;

// Belongs to one thread, so it needs no lock. It holds bare pointers, so the group has to end
// before the instances and connectors in it can go away.
struct WakeGroup {
    bool active = false;
    // instances, each with the events held for it
    std::vector<std::pair<connectorchild_t *, int>> sessions;
    // connectors: how many wake-ups of one idle instance, or kWakeAll
    std::vector<std::pair<connector_t *, int>> connectors;
};

thread_local WakeGroup group;

bool held_back(connectorchild_t *cc, int event)
{
    // a state machine's events are steps of it, taken when they happen
    if (!group.active || !cc || cc->csm)
        return false;
    // The same event for the same instance is held once: ten answers queued for one writer in a
    // group make one wake-up.
    for (const auto &s : group.sessions)
        if (s.first == cc && s.second == event)
            return true;
    group.sessions.emplace_back(cc, event);
    return true;
}

bool held_back(connector_t *connector, int ones)
{
    if (!group.active)
        return false;
    for (auto &c : group.connectors) {
        if (c.first != connector)
            continue;
        // kWakeAll is -1 and must not be added like a number. One request to wake all therefore
        // replaces the count and stays, while 1 and 1 become 2.
        if (ones == kWakeAll || c.second == kWakeAll)
            c.second = kWakeAll;
        else
            c.second += ones;
        return true;
    }
    group.connectors.emplace_back(connector, ones);
    return true;
}

// The news of entries any instance may send at once: up to count instances
// idle in their wait for the queue are woken, one per entry (the others
// see the news when they next look); with fewer idle ones, every instance
// inside a wait is signalled.
void wake_idle(connector_t *connector, int count)
{
    // Each woken instance looks at the queue, one takes the entry and the
    // rest go back to sleep: with every instance waiting, every enqueue
    // woke them all. One idle one an entry is enough: busy instances look
    // at the queue before they wait again (the news is counted for them),
    // and taking the woken one's flag makes the next enqueue wake another.
    zorvcond_count_news(&connector->queue_news);
    connectorchild_t *few[kFewInstances];
    int n = few_instances(connector, few);
    if (n > 0) {
        // a hint only: producers racing here may start at the same place
        unsigned start = __atomic_load_n(&connector->wake_next, __ATOMIC_RELAXED);
        __atomic_store_n(&connector->wake_next, start + 1, __ATOMIC_RELAXED);
        // Goes once round the instances from a moving start, so that the work is spread: with
        // three instances and a start of 4 it looks at 1, 2 and 0. The loop ends early when enough
        // have been woken.
        for (int k = 0; k < n && count > 0; k++) {
            connectorchild_t *cc = few[(start + (unsigned)k) % (unsigned)n];
            if (cc->csm || !cc->cond || !__atomic_load_n(&cc->queuewait_ready, __ATOMIC_SEQ_CST))
                continue;
            // The exchange decides between producers: only the one that finds the mark still set
            // signals the instance and counts it, so two entries do not spend their wake-ups on
            // the same sleeper.
            if (__atomic_exchange_n(&cc->queuewait_ready, 0, __ATOMIC_SEQ_CST)) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", "cc_wakeup", cc_name(cc));
                zorvcond_signal_counted(cc->cond, &connector->queue_news);
                count--;
            }
        }
        if (count == 0)
            return;
    }
    // too few idle (or more instances than the snapshot holds): the news is
    // counted already, so only those inside a wait need the signal
    wake_each(connector, few, n, CSM_EVENT_ENTRY_IN_QUEUE, &connector->queue_news);
}

// Also installed as the thread's wait hook, so it can run in the middle of a group. It makes what
// is held and leaves the group open for more.
void flush_group()
{
    if (!group.active || (group.sessions.empty() && group.connectors.empty()))
        return;
    std::vector<std::pair<connectorchild_t *, int>> sessions;
    std::vector<std::pair<connector_t *, int>> connectors;
    // Moved into local lists first, so that the loops below do not walk vectors that a nested call
    // might change.
    sessions.swap(group.sessions);
    connectors.swap(group.connectors);
    // the wake-ups below are made, not held again
    group.active = false;
    // senders first: the entries are older than the answers that follow them
    for (const auto &c : connectors) {
        if (c.second == kWakeAll) {
            connector_wakeup(c.first, CSM_EVENT_ENTRY_IN_QUEUE);
            continue;
        }
        // One idle instance for the group, however many entries it queued:
        // the woken sender takes all its window has room for in one pass and
        // wakes the next idle one when it leaves entries behind
        // (connector_pass_on_wakeup). An instance woken per entry would take
        // one or two of them a wake-up and cost both threads a switch.
        wake_idle(c.first, 1);
    }
    for (const auto &s : sessions)
        wake(s.first, s.second, nullptr);
    group.active = true;
    // the vectors' room serves the next group
    sessions.clear();
    connectors.clear();
    group.sessions.swap(sessions);
    group.connectors.swap(connectors);
}

} // namespace

extern "C" {

// From here on this thread's wake-ups are held until a flush. The hook makes them before the
// thread waits for something, for otherwise it could wait on a thread it has not woken yet.
void connector_wakegroup_begin(void)
{
    group.active = true;
    thread_set_wait_hook(flush_group);
}

void connector_wakegroup_flush(void)
{
    flush_group();
}

void connector_wakegroup_end(void)
{
    flush_group();
    // After the flush and not before: flush_group does nothing without an active group, and marks
    // the group active again at its end.
    group.active = false;
    thread_set_wait_hook(nullptr);
}

void cc_wakeup(connectorchild_t *cc, int event)
{
    if (held_back(cc, event))
        return;
    wake(cc, event, nullptr);
}

void connector_wakeup(connector_t *connector, int event)
{
    if (!connector)
        return;
    // Only the news of entries is held for a whole connector; other events, such as a terminate,
    // go out at once.
    if (event == CSM_EVENT_ENTRY_IN_QUEUE && held_back(connector, kWakeAll))
        return;
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s enter\n", "connector_wakeup", conn_name(connector));
    // one count of the news for every instance (each reads only its
    // waiters then), made before any of them is looked at
    const unsigned *counted = nullptr;
    if (event == CSM_EVENT_ENTRY_IN_QUEUE) {
        zorvcond_count_news(&connector->queue_news);
        counted = &connector->queue_news;
    }
    connectorchild_t *few[kFewInstances];
    wake_each(connector, few, few_instances(connector, few), event, counted);
}

// For a single new entry: one idle instance is woken, or one is noted for the thread's group.
void connector_wakeup_one(connector_t *connector)
{
    if (!connector)
        return;
    if (!held_back(connector, 1))
        wake_idle(connector, 1);
}

// ==== session context ==================================================================

connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags)
{
    // Makes the context a thread keeps for its instance. Create, update and free it on that same
    // thread, since its pin is linked into the thread's list.
    connectorthread_t *ct = (connectorthread_t *)zorv_calloc(1, sizeof *ct);
    ct->flags = flags;
    ct->cc = cc;
    vbuf_init0(&ct->username);
    if (cc && cc->connector)
        connector_pin(cc->connector, &ct->pin);
    // Sets the times only. States, flags and counts stay zero until the first ct_update.
    ct_update2(ct, 0);
    return ct;
}

// Refreshes the thread's copies, so that its loop can decide on one consistent picture without
// taking locks at each test. Bit 0x1 renews configuration, states, flags and user name, bit 0x2
// the numbers of open operations; the times are set in any case.
void ct_update2(connectorthread_t *ct, int what)
{
    if (!ct)
        return;
    gettimeofday(&ct->now, nullptr);
    ct->next = ct->now;
    ct->next.tv_sec += 1;
    connectorchild_t *cc = ct->cc;
    if (!cc)
        return;
    if (what & 0x1) {
        // the safe point of the thread's pins
        if (!ct->pin.ref && cc->connector)
            connector_pin(cc->connector, &ct->pin);
        connector_pins_renew();
        // Read after the renewal, because the block the pin had before may have been freed by it.
        const connconf_t *conf = ct->pin.conf;
        mutex_lock(cc->threadlock);
        // the worker takes the retry values a refresh left for it (rare:
        // the lock is taken once per refresh otherwise)
        if (!(ct->flags & 0x1) && cc->retry_reset) {
            cc->retry_reset = 0;
            // threadlock is a spinlock and is given up for the reset. The mark was cleared before,
            // so the reset runs once, and the fields below are read only when the lock is held
            // again.
            mutex_unlock(cc->threadlock);
            connector_resetretry_cc(cc);
            mutex_lock(cc->threadlock);
        }
        ct->state = cc->threadstate;
        ct->reader_state = cc->readerthreadstate;
        ct->cc_flags = cc->flags;
        ct->bindtype = cc->bindtype;
        ct->proxy_state = cc->proxy_state;
        // A window kept in wsinfo takes precedence over the configured one and serves as both
        // limits.
        if (cc->wsinfo) {
            ct->opsmaxoutstanding = cc->wsinfo->ws;
            ct->opsmaxpending = cc->wsinfo->ws;
        } else if (conf) {
            ct->opsmaxoutstanding = conf->opsmaxoutstanding;
            ct->opsmaxpending = conf->opsmaxpending;
        }
        mutex_unlock(cc->threadlock);
        connector_get_all_flags(cc->connector, ct->connector_flags);
        ct->username.len = 0;
        if (ct->username.ptr)
            ct->username.ptr[0] = '\0';
        mutex_lock(cc->userlock);
        if (cc->username)
            vbuf_append(&ct->username, cc->username);
        mutex_unlock(cc->userlock);
    }
    if (what & 0x2) {
        // Each number is read under its own lock, one lock at a time. The three need not belong to
        // the same moment, but no order between these locks has to be kept.
        mutex_lock(cc->opssent_lock);
        ct->opssent = opsent_table_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
        mutex_lock(cc->pending_messages_lock);
        ct->pending_messages = pbuf_size(cc->pending_messages);
        mutex_unlock(cc->pending_messages_lock);
        mutex_lock(cc->pending_replies_lock);
        ct->pending_replies = pbuf_size(cc->pending_replies);
        mutex_unlock(cc->pending_replies_lock);
    }
}

void ct_update(connectorthread_t *ct)
{
    // 255 has both bits set, so everything is refreshed.
    ct_update2(ct, 255);
}

// For a thread that will not read its configuration for a while: nothing of an old version is kept
// alive by it then. The next full ct_update pins the connector again; until then pin.conf is null.
void ct_drop_pins(connectorthread_t *ct)
{
    if (ct)
        connector_unpin(&ct->pin);
    connector_pins_drop();
}

void connectorthread_free(connectorthread_t *ct)
{
    if (!ct)
        return;
    vbuf_freeptr(&ct->username);
    // Before the pin is given up, so that the protocol's free function still finds the
    // configuration its data was made from.
    if (ct->protoinfo_free && ct->protoinfo)
        ct->protoinfo_free(ct->protoinfo);
    connector_unpin(&ct->pin);
    zorv_free(ct);
}

} // extern "C"


namespace {

// How many one-second rounds a refresh waits for the threads to pause; connector_set_pause_rounds
// changes it.
int lockall_rounds = 45;

// Only outgoing instances are asked for a partner. Such an instance is left open by the closing
// functions below, as it is not theirs to end.
bool has_proxy_partner(connectorchild_t *cc)
{
    return cc->connector && cc->connector->type == CONNECTOR_TYPE_OUTGOING &&
           connector_getmyproxycc(cc) != nullptr;
}

// the connector's proxy configuration (only its address is used), or NULL
const void *proxies_of(connector_t *c)
{
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(c, &pin);
    const void *p = conf ? conf->proxies : nullptr;
    connector_unpin(&pin);
    return p;
}

} // namespace

extern "C" {


// ==== reconfiguration pause and shut-down =================================================

void connector_set_pause_rounds(int rounds)
{
    // Zero or a negative number brings the usual 45 back.
    lockall_rounds = rounds > 0 ? rounds : 45;
}

// Only reads, whatever the name says: the bits stay until connector_unlockall clears them. A
// worker waiting for the accept leader's role counts as paused too.
int cc_testandclear(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    int r = cc->flags & (CC_F_PAUSED_WORKER | CC_F_WAIT_LEADER);
    mutex_unlock(cc->threadlock);
    return r;
}

int cc_testandclear_reader(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    // A reader that has ended cannot acknowledge any more, so its dead state counts as an answer.
    int r = (cc->flags & CC_F_PAUSED_READER) || cc->readerthreadstate == ZORVTHREADSTATE_DEAD;
    mutex_unlock(cc->threadlock);
    return r;
}

// Asks the worker and reader threads to pause and waits for their acknowledgement; the initiator
// runs the refresh itself and is left out. Whatever the result, the instances' refreshlocks stay
// held, so connector_unlockall has to follow on the same thread with the list returned in
// children.
int connector_lockall(connectorchild_t *initiator, pbuf_t **children)
{
    static const char *fn = "connector_lockall";
    pbuf_t *all = connector_get_all();
    xlog(XLOG_DEBUG, "%s: enter, pausing %d connectors\n", fn, pbuf_size(all));
    if (children && !*children)
        *children = pbuf_create(16, 16, PBUF_NOFREE);
    std::vector<connectorchild_t *> workers, readers;
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        pbuf_t *kids = connector_get_children(c);
        CONNLOG(c, XLOG_DEBUG2, "%s: %s pausing %d children\n", fn, conn_name(c),
                pbuf_size(kids));
        if (children)
            pbuf_appendall(*children, kids);
        for (int j = 0; j < pbuf_size(kids); j++) {
            connectorchild_t *cc = (connectorchild_t *)pbuf_getat(kids, j);
            if (!cc || cc == initiator)
                continue;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s current flags 0x%02x\n", fn, cc_name(cc),
                  cc_getflags(cc));
            // held until connector_unlockall: the instance blocks on it
            // once it acknowledges
            mutex_lock(cc->refreshlock);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s set refresh bit\n", fn, cc_name(cc));
            // A thread released by the last refresh that has not yet taken
            // this lock back is still inside its pause, blocked on the lock
            // held now: it counts as paused again (it could not answer a
            // new request before this refresh ends).
            mutex_lock(cc->threadlock);
            // CC_F_PARKED is set in both cases: it records that refreshlock is held for this
            // instance, and connector_unlockall unlocks only where it finds it.
            if (cc->pausing & 0x1)
                cc->flags = (cc->flags & ~CC_F_PAUSE_WORKER) | CC_F_PAUSED_WORKER | CC_F_PARKED;
            else
                cc->flags = (cc->flags & ~CC_F_PAUSED_WORKER) | CC_F_PAUSE_WORKER | CC_F_PARKED;
            mutex_unlock(cc->threadlock);
            workers.push_back(cc);
            // a worker waiting for its queue pauses now, not when its wait ends
            if (!cc->csm)
                wake(cc, CSM_EVENT_NONE, nullptr);
            // Keeps the reader from being started or taken away while it is looked at. threadlock
            // is taken inside it, in that order.
            mutex_lock(cc->readerlock);
            bool reader = false;
            thread_state_t rstate = 0;
            if (cc->readerthread) {
                mutex_lock(cc->threadlock);
                rstate = cc->readerthreadstate;
                if (rstate != ZORVTHREADSTATE_NULL && rstate != ZORVTHREADSTATE_DEAD) {
                    cc->flags &= ~(CC_F_PAUSE_READER | CC_F_PAUSED_READER);
                    cc->flags |= (cc->pausing & 0x2) ? CC_F_PAUSED_READER : CC_F_PAUSE_READER;
                    reader = true;
                }
                mutex_unlock(cc->threadlock);
            }
            mutex_unlock(cc->readerlock);
            if (reader) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s reader has state 0x%02x, pausing it\n", fn,
                      cc_name(cc), rstate);
                readers.push_back(cc);
            }
        }
        pbuf_free(kids);
        // a polling accept leader pauses now, not when its poll ends
        if (c && c->type == CONNECTOR_TYPE_INCOMING)
            connector_wake_leader(c);
    }
    pbuf_free(all);
    auto prune = [&] {
        workers.erase(std::remove_if(workers.begin(), workers.end(),
                                     [](connectorchild_t *cc) { return cc_testandclear(cc) != 0; }),
                      workers.end());
        readers.erase(std::remove_if(readers.begin(), readers.end(),
                                     [](connectorchild_t *cc) {
                                         return cc_testandclear_reader(cc) != 0;
                                     }),
                      readers.end());
        return workers.empty() && readers.empty();
    };
    // Each round is one second; within it the lists are checked every 10 ms,
    // so that threads parked at once do not hold the refresh up a second.
    for (int round = 0; round < lockall_rounds; round++) {
        xlog(XLOG_DEBUG, "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
             fn, round, (int)(workers.size() + readers.size()), (int)workers.size(),
             (int)readers.size());
        if (round > 0) { // which ones hold the refresh up
            std::string names;
            for (connectorchild_t *cc : workers)
                names += std::string(" ") + cc_name(cc);
            for (connectorchild_t *cc : readers)
                names += std::string(" ") + cc_name(cc) + "(reader)";
            xlog(XLOG_DEBUG, "%s: still to pause:%s\n", fn, names.c_str());
        }
        bool done = prune();
        for (int step = 0; !done && step < 100 && round + 1 < lockall_rounds; step++) {
            xpause(10);
            done = prune();
        }
        if (done)
            break;
    }
    size_t nw = workers.size(), nr = readers.size();
    xlog(XLOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n", fn, (int)nw,
         nw == 1 ? "" : "s", (int)nr, nr == 1 ? "" : "s");
    // A worker of an INCOMING connector that has not paused does not stop the refresh, any other
    // one makes the result 0. Readers that are left are logged but do not count.
    bool only_incoming = true;
    for (connectorchild_t *cc : workers) {
        bool incoming = cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
        if (!incoming)
            only_incoming = false;
        CCLOG(cc, incoming ? XLOG_INFO : XLOG_WARNING, "%s: %s still locked\n", fn, cc_name(cc));
    }
    for (connectorchild_t *cc : readers)
        CCLOG(cc, XLOG_INFO, "%s: %s reader still locked\n", fn, cc_name(cc));
    int result = 1;
    if (!workers.empty()) {
        if (only_incoming)
            xlog(XLOG_DEBUG2, "%s: only incoming connectors remain, that's ok\n", fn);
        else
            result = 0;
    }
    xlog(XLOG_DEBUG, "%s: done, returning `%s'\n", fn, result ? "yes" : "no");
    return result;
}

// Takes the list that connector_lockall filled. An instance without the parked mark is not
// unlocked, as its refreshlock is not held.
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children)
{
    static const char *fn = "connector_unlockall";
    xlog(XLOG_DEBUG, "%s: enter, releasing %d connector instances\n", fn, pbuf_size(children));
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *cc = (connectorchild_t *)pbuf_getat(children, i);
        if (!cc || cc == initiator)
            continue;
        mutex_lock(cc->threadlock);
        int flags = cc->flags;
        bool parked = (flags & CC_F_PARKED) != 0;
        // The requests and acknowledgements go before the lock is opened, so that a thread coming
        // out of the pause does not find an old request and pause again.
        if (parked)
            cc->flags &= ~(CC_F_PARKED | CC_F_PAUSE_WORKER | CC_F_PAUSE_READER |
                           CC_F_PAUSED_WORKER | CC_F_PAUSED_READER);
        mutex_unlock(cc->threadlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", fn, cc_name(cc), flags);
        if (parked)
            mutex_unlock(cc->refreshlock);
    }
    xlog(XLOG_DEBUG2, "%s: done\n", fn);
}

// Called by the threads at points where they can stop. Returns 0 at once when no pause is asked
// for, and 1 after one, when the caller should read its configuration and state again.
int connector_checkrefresh(connectorchild_t *cc, int isreader)
{
    static const char *fn = "connector_checkrefresh";
    if (!cc)
        return 0;
    int requested = isreader ? CC_F_PAUSE_READER : CC_F_PAUSE_WORKER;
    int acknowledged = isreader ? CC_F_PAUSED_READER : CC_F_PAUSED_WORKER;
    mutex_lock(cc->threadlock);
    int flags = cc->flags;
    if (!(flags & requested)) {
        mutex_unlock(cc->threadlock);
        return 0;
    }
    // Request and acknowledgement change places in one step under threadlock; the waiting
    // connector_lockall counts this thread as paused from here. The pausing bit tells a following
    // refresh that the thread has not left this pause yet.
    cc->flags = (flags & ~requested) | acknowledged;
    cc->pausing |= isreader ? 0x2 : 0x1;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n", fn,
          cc_name(cc), flags, requested, isreader ? "reader" : "writer");
    // Blocks until connector_unlockall gives the lock back; this is the pause itself.
    mutex_lock(cc->refreshlock);
    // a safe point: the thread's pins move to the blocks the refresh made
    connector_pins_renew();
    const connconf_t *conf = connector_conf(cc->connector);
    time_t now = xgetsecs2(fn);
    // The peer's answers were not read during the pause, so open operations get fresh time. With
    // now at 1000 and opsentexpires at 30 the limit is 1040: one that would expire at 1010 is
    // moved to 1040, one at 1100 stays.
    time_t limit = now + (conf ? conf->opsentexpires : 0) + 10;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", fn, cc_name(cc),
          (void *)cc->opssent_lock);
    // Carries the limit into the walk and the moved operations out of it, so that they are logged
    // after opssent_lock is released.
    struct Move {
        time_t limit;
        std::vector<std::pair<int, time_t>> moved;
    } move{limit, {}};
    mutex_lock(cc->opssent_lock);
    opsent_table_foreach(
        cc->opssent,
        [](opsent_t *op, void *arg) {
            Move *m = (Move *)arg;
            if (op->expires < m->limit) {
                op->expires = m->limit;
                m->moved.emplace_back(op->trn, m->limit);
            }
        },
        &move);
    mutex_unlock(cc->opssent_lock);
    const auto &moved = move.moved;
    // out of the pause before the lock goes: a refresh that takes the lock
    // next asks this thread anew
    mutex_lock(cc->threadlock);
    cc->pausing &= isreader ? ~0x2 : ~0x1;
    mutex_unlock(cc->threadlock);
    mutex_unlock(cc->refreshlock);
    for (const auto &m : moved)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s moving trn %d to expire at %ld\n", fn, cc_name(cc),
              m.first, (long)m.second);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s running again\n", fn, cc_name(cc));
    // The retry values are the worker's. The mark is taken and cleared under the lock, so the
    // reset runs once, here or in ct_update2.
    if (!isreader) {
        mutex_lock(cc->threadlock);
        int reset = cc->retry_reset;
        cc->retry_reset = 0;
        mutex_unlock(cc->threadlock);
        if (reset)
            connector_resetretry_cc(cc);
    }
    return 1;
}

int connector_stopping(void)
{
    return stopping ? 1 : 0;
}

int connector_closing_for_refresh(void)
{
    return refresh_closing ? 1 : 0;
}

void connector_closed_for_refresh(void)
{
    refresh_closing = false;
}

int cc_bounce(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s signalling a bounce\n", "cc_bounce", cc_name(cc));
    // The flag comes before the wake-up, so that the woken worker finds it.
    cc_setflags(cc, CC_F_BOUNCE);
    // The worker acts on it now, not when its wait ends: the gentle close
    // of a shut-down lets a session a tenth of a second to log out before
    // its thread is told to end.
    cc_wakeup(cc, CSM_EVENT_NONE);
    return 1;
}

void cc_signalone(connectorchild_t *cc, void *arg)
{
    (void)arg;
    if (!cc)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          "cc_signalone", cc_name(cc), cc_getstate(cc), cc_getreaderstate(cc));
    if (has_proxy_partner(cc)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", "cc_signalone",
              cc_name(cc));
        return;
    }
    // CC_F_OWN_CLOSE marks the end as one of our own making. With a state machine the bounce flag
    // is set as well, yet cc_setflags passes it the terminate event only.
    cc_setflags(cc, CC_F_OWN_CLOSE | CC_F_TERMINATE | (cc->csm ? CC_F_BOUNCE : 0));
}

// First step of the gentle close: sessions of the wanted type are asked to log out, by an event if
// they have a state machine that takes it and by a bounce otherwise.
void connectorchild_closeall0(connectorchild_t *cc, void *arg)
{
    connector_closing_t *ctx = (connector_closing_t *)arg;
    if (!cc || !ctx || !cc->connector)
        return;
    connector_t *c = cc->connector;
    if (has_proxy_partner(cc)) {
        mutex_lock(cc->threadlock);
        int state = cc->proxy_state;
        mutex_unlock(cc->threadlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy with proxy state %d\n",
              "connectorchild_closeall0", cc_name(cc), state);
        return;
    }
    // Before the test of the type, so that it is cleared on connectors of the other type too.
    connector_clearflags(c, 0, CONN_F_STATIC);
    if (c->type != ctx->type)
        return;
    cc_setflags(cc, CC_F_OWN_CLOSE);
    if (!csm_handle_event(cc->csm, ctx->terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE, nullptr))
        cc_bounce(cc);
}

// Second step: sessions still there after the waiting time are cut off. Outgoing proxies, the
// session that runs the refresh and INCOMING sessions that linger are left out.
void connectorchild_closeall1(connectorchild_t *cc, void *arg)
{
    static const char *fn = "connectorchild_closeall1";
    connector_closing_t *ctx = (connector_closing_t *)arg;
    if (!cc || !ctx || !cc->connector || cc->connector->type != ctx->type)
        return;
    connector_t *c = cc->connector;
    if (has_proxy_partner(cc)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", fn, cc_name(cc));
        return;
    }
    // The session that asked for the refresh runs it on its own thread and
    // answers it afterwards, as no other instance pauses it: aborted here,
    // it never wrote its answer.
    if (cc == ctx->initiator) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s runs the refresh, kept\n", fn, cc_name(cc));
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: enter %s\n", fn, cc_name(cc));
    // The bounce of the first step has had its chance; left in place it would also hit the session
    // after this one.
    cc_clearflags(cc, CC_F_BOUNCE);
    // what this close cuts short is no failed try of its entries
    cc_setflags(cc, CC_F_OWN_CLOSE);
    // an INCOMING session that answers what it stored before it closes
    // ends its thread itself when the daemon stops
    if (c->type == CONNECTOR_TYPE_INCOMING && cc_linger(cc))
        return;
    if (ctx->terminate)
        cc_signalone(cc, nullptr);
    else if (!(c->type == CONNECTOR_TYPE_OUTGOING &&
               csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr)))
        cc_setflags(cc, CC_F_ABORT);
    cc_clearflags(cc, CC_F_UNCONFIRMED);
    CCLOG(cc, XLOG_DEBUG, "%s: abort %s\n", fn, cc_name(cc));
    if (ctx->terminate && cc_getstate(cc) == ZORVTHREADSTATE_ERROR)
        cc_signalone(cc, nullptr);
}

// Goes in steps: outgoing sessions are asked to log out, given time for their open operations and
// then cut off; incoming sessions follow. initiator is the instance running a refresh, or null,
// and only with one does the function wait at the end for sessions to be gone.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator)
{
    static const char *fn = "connector_gentlecloseall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    if (terminate)
        stopping = true;
    else
        refresh_closing = true;
    connector_closing_t ctx{CONNECTOR_TYPE_OUTGOING, terminate, initiator, 0};
    connector_foreach(connectorchild_closeall0, &ctx);
    xpause(100);
    // Up to 50 rounds of 100 ms, so 5 seconds, and shorter once nothing is outstanding.
    for (int i = 0; i < 50; i++) {
        int count = 0;
        connector_foreach(cc_count_outstanding, &count);
        xlog(XLOG_DEBUG2, "%s: outstanding ops: %d\n", fn, count);
        if (count == 0)
            break;
        xpause(100);
    }
    ctx.type = CONNECTOR_TYPE_OUTGOING;
    connector_foreach(connectorchild_closeall1, &ctx);
    xpause(100);
    ctx.type = CONNECTOR_TYPE_INCOMING;
    connector_foreach(connectorchild_closeall1, &ctx);
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (c && !is_closing(c))
            connector_wakeup(c, terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE);
    }
    pbuf_free(all);
    // the lingering closes of INCOMING sessions (which read their peers'
    // answers for CONNECTOR_LINGER_MAX_MS at most, once their reader has
    // taken its last request) end before the stop or the refresh goes on
    for (int i = 0; i < kLingerWaitRounds; i++) {
        int lingering = 0;
        connector_foreach(cc_count_lingering, &lingering);
        xlog(XLOG_DEBUG2, "%s: lingering sessions: %d\n", fn, lingering);
        if (lingering == 0)
            break;
        xpause(100);
    }
    connector_foreach(cc_end_lingering, &ctx);
    // Without an instance to answer for there is nothing more to wait for here.
    if (!initiator)
        return;
    for (int i = 0; i < 200; i++) {
        // Counted anew in each of at most 200 rounds of 100 ms, so about 20 seconds.
        ctx.count = 0;
        connector_foreach(connectorchild_closeall2, &ctx);
        xlog(XLOG_DEBUG, "%s: count=%d\n", fn, ctx.count);
        if (ctx.count == 0)
            break;
        xpause(100);
    }
}

// Tells the instances of one kind of connector to end and waits for their threads. The result says
// whether there was a connector of that kind, not whether all of its threads have ended.
int connector_shutdownbytype(int type, int isproxy)
{
    static const char *fn = "connector_shutdownbytype";
    xlog(XLOG_DEBUG, "%s: Closing threads of type %d\n", fn, type);
    pbuf_t *all = connector_get_all();
    std::vector<connector_t *> wave;
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || c->type != type)
            continue;
        const void *proxies = proxies_of(c);
        // Both sides are made truth values first: with isproxy set only connectors with a proxy
        // configuration pass, otherwise only those without one.
        if ((proxies != nullptr) != (isproxy != 0)) {
            CONNLOG(c, XLOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n", fn,
                    conn_name(c), isproxy, proxies);
            continue;
        }
        wave.push_back(c);
    }
    pbuf_free(all);
    int signalled = 0;
    // All are signalled before the first wait, so their threads end side by side and share one
    // waiting time.
    for (connector_t *c : wave) {
        pbuf_t *kids = connector_get_children(c);
        for (int j = 0; j < pbuf_size(kids); j++)
            cc_signalone((connectorchild_t *)pbuf_getat(kids, j), nullptr);
        pbuf_free(kids);
        signalled = 1;
    }
    xpause(250);
    xlog(XLOG_DEBUG, "%s: Check if any threads remain...\n", fn);
    int left = 0;
    // Sixty tries with 250 ms between them, about 15 seconds. Only the last one logs the remaining
    // threads at the information level.
    for (int attempt = 0; attempt < 60; attempt++) {
        bool found = false;
        for (connector_t *c : wave) {
            int count = 0;
            pbuf_t *kids = connector_get_children(c);
            for (int j = 0; j < pbuf_size(kids); j++)
                cc_countalive((connectorchild_t *)pbuf_getat(kids, j), &count);
            pbuf_free(kids);
            if (count > 0) {
                CONNLOG(c, attempt == 59 ? XLOG_INFO : XLOG_DEBUG,
                        "%s: Connector %s has %d threads still active\n", fn, conn_name(c),
                        count);
                left = count;
                found = true;
                // One connector with live threads is enough to wait on, so left holds the number
                // of that one alone; hence the "or more" in the last message.
                break;
            }
        }
        if (!found) {
            xlog(XLOG_DEBUG, "%s: exit\n", fn);
            return signalled;
        }
        xpause(250);
    }
    xlog(XLOG_INFO, "%s: Leftover threads: %d or more\n", fn, left);
    xlog(XLOG_DEBUG, "%s: exit\n", fn);
    return signalled;
}

// Closes in waves: incoming proxies first, then outgoing connectors without proxies, then the
// other incoming ones. A wave that signalled something is followed by a short pause. Returns the
// result of the last wave, or 0 without connectors.
int connector_shutdown(void)
{
    static const char *fn = "connector_shutdown";
    pbuf_t *all = connector_get_all();
    int n = pbuf_size(all);
    pbuf_free(all);
    if (n == 0) {
        xlog(XLOG_DEBUG, "%s: No connectors defined.\n", fn);
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Shutting down %d connector%s\n", fn, n, n == 1 ? "" : "s");
    if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1)) {
        xlog(XLOG_DEBUG, "%s: pausing before closing outgoing...\n", fn);
        xpause(100);
    }
    if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0)) {
        xlog(XLOG_DEBUG, "%s: pausing before closing incoming...\n", fn);
        xpause(100);
    }
    return connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
}

} // extern "C"
