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
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorstate.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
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
#include "throttle.h"
#include "ucp.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "yxe.h"
#include "connectorlog-internal.h"

int refno = 0;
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
struct alignas(64) RegistrySlot {
    pthread_rwlock_t lock;
};
RegistrySlot registry_slots[kRegistrySlots];
pthread_once_t registry_once = PTHREAD_ONCE_INIT;
std::atomic<unsigned> registry_next_slot{0};
pbuf_t *connectors = nullptr;      // every connector, in creation order (not owned)
tree_t *connector_tree = nullptr;  // name -> connector

void registry_lock_init()
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (RegistrySlot &slot : registry_slots)
        pthread_rwlock_init(&slot.lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

void registry_init()
{
    pthread_once(&registry_once, registry_lock_init);
}

class RegistryRead {
public:
    RegistryRead()
    {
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

class RegistryWrite {
public:
    RegistryWrite()
    {
        registry_init();
        for (RegistrySlot &slot : registry_slots)
            pthread_rwlock_wrlock(&slot.lock);
    }
    ~RegistryWrite()
    {
        for (int i = kRegistrySlots - 1; i >= 0; i--)
            pthread_rwlock_unlock(&registry_slots[i].lock);
    }
    RegistryWrite(const RegistryWrite &) = delete;
    RegistryWrite &operator=(const RegistryWrite &) = delete;
};

// ---- flag words ------------------------------------------------------------------

int *flagword(connector_t *c, int index)
{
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

int load_flags2(const connector_t *c)
{
    return __atomic_load_n(&c->flags2, __ATOMIC_ACQUIRE);
}

bool is_closing(const connector_t *c)
{
    return (load_flags2(c) & CONN_F2_CLOSING) != 0;
}

// ---- logging ---------------------------------------------------------------------

// ---- pins --------------------------------------------------------------------------

// The pins of one thread. Implicit pins are ours and released at the
// thread's end; explicit ones belong to their callers, who unpin them.
struct ThreadPins {
    connector_pin_t *head = nullptr;
    ~ThreadPins() { connector_pins_drop(); }
};
thread_local ThreadPins tl_pins;

const connconf_t *thread_conf(const connector_t *c)
{
    for (connector_pin_t *p = tl_pins.head; p; p = p->next)
        if (p->connector == c)
            return p->conf;
    return nullptr;
}

void pin_link(connector_pin_t *pin)
{
    pin->next = tl_pins.head;
    tl_pins.head = pin;
}

void pin_unlink(connector_pin_t *pin)
{
    for (connector_pin_t **pp = &tl_pins.head; *pp; pp = &(*pp)->next)
        if (*pp == pin) {
            *pp = pin->next;
            break;
        }
    pin->next = nullptr;
}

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
    explicit ConfView(const connector_t *c)
    {
        if (!c)
            return;
        conf_ = thread_conf(c);
        if (!conf_ && c->conf)
            conf_ = connector_pin(const_cast<connector_t *>(c), &tmp_);
    }
    ~ConfView()
    {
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

// Installs block as the connector's current configuration and returns a
// reference to the retired one, which the caller releases once it holds no
// lock (the release of its last pin frees it).
refobj_t *swap_block(connector_t *c, connconf_t *block)
{
    mutex_lock(c->conf_lock);
    // held across the swap, so that the retired block is not freed (and
    // nothing is logged or released) under conf_lock
    refobj_t *old = refcounter_get(c->conf, nullptr);
    refcounter_set(c->conf, block, connconf_free);
    refobj_t *cur = refcounter_get(c->conf, nullptr);
    __atomic_store_n(&c->conf_current, cur, __ATOMIC_RELEASE);
    __atomic_store_n(&c->queue_limit, block ? block->maxqueuesize : -1, __ATOMIC_RELAXED);
    __atomic_store_n(&c->queue_limit_soft, block ? block->maxqueuesize_soft : -1,
                     __ATOMIC_RELAXED);
    mutex_unlock(c->conf_lock);
    refobj_release(cur);
    return old;
}

// Installs block as the connector's current configuration; the previous
// block is retired and released with its last pin.
void publish(connector_t *c, connconf_t *block)
{
    refobj_release(swap_block(c, block));
}

// Drops the calling thread's implicit pins on one connector.
void pins_forget(const connector_t *c)
{
    connector_pin_t **pp = &tl_pins.head;
    while (*pp) {
        connector_pin_t *p = *pp;
        if (p->connector == c && p->implicit) {
            *pp = p->next;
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
    fd_abort(FD);
    BUFF *fb = fd_fb_get_for_close(FD);
    if (fb && fb->fd >= 0)
        shutdown(fb->fd, SHUT_RDWR);
    fd_fb_release(FD, fb);
}

// ---- sessions -------------------------------------------------------------------------

zorvuser_sessions_t *sessions_get(connector_t *c, const char *user, bool create)
{
    if (!c->sessions || !user)
        return nullptr;
    int sz = 0;
    const void *v = tcmapget(c->sessions, user, (int)strlen(user), &sz);
    if (v && sz == (int)sizeof(void *)) {
        zorvuser_sessions_t *r;
        memcpy(&r, v, sizeof r);
        return r;
    }
    if (!create)
        return nullptr;
    zorvuser_sessions_t *r = (zorvuser_sessions_t *)zorv_calloc(1, sizeof *r);
    r->ips = tcmapnew();
    tcmapput(c->sessions, user, (int)strlen(user), &r, (int)sizeof r);
    return r;
}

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
    mutex_lock(cc->userlock);
    bool has_user;
    std::string user = user_of(cc, &has_user);
    int count = 0;
    bool changed = false;
    if (has_user) {
        mutex_lock(c->sessions_lock);
        zorvuser_ips_t *ir = ips_get(sessions_get(c, user.c_str(), create), cc->remoteip, create);
        if (ir) {
            ir->count += delta;
            count = ir->count;
            changed = true;
        }
        mutex_unlock(c->sessions_lock);
    }
    mutex_unlock(cc->userlock);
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
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || !c->conf)
            continue;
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
        const connconf_t *conf = connector_conf(cc->connector);
        if (conf)
            *params = &conf->rotate_params;
    }
}

const char *const protocol_names[PROTOCOL_COUNT] = {
    "NONE", "QAP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "YXE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE",
};

// ---- driver libraries -------------------------------------------------------------------

const char *loader_error()
{
    const char *e = dlerror();
    return e ? e : "unknown error";
}

template <class F> void driver_lookup(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

void use_http_transport(protodriver_t *pd)
{
    pd->transport_init = httptransport_init;
    pd->transport_free = httptransport_free;
    pd->read2 = httptransport_read;
    pd->write2 = httptransport_write;
}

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

int bind_script(connector_t *c, const char *name, const char *config)
{
    if (!have_perl_server()) {
        CONNLOG(c, XLOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n",
                "connector_openlibrary", conn_name(c));
        return 0;
    }
    if (!dll_vrp_open(c, name, config))
        return 0;
    connector_protodriver_setdefault(c);
    return 1;
}

int bind_library(connector_t *c, connconf_t *d, const char *name, const char *config)
{
    protodriver_t *pd = d->protodriver;
    void *handle = dll_open(name);
    if (!handle) {
        CONNLOG(c, XLOG_ERROR, "%s: %s Can't open library: %s\n", "connector_openlibrary",
                conn_name(c), loader_error());
        return 0;
    }
    dlerror();
    dll_driver_setup_t setup = nullptr;
    driver_lookup(handle, "driver_setup", &setup);
    if (!setup) {
        fprintf(stderr, "Can't find driver_setup: %s\n", loader_error());
        dll_close(handle);
        return 0;
    }
    d->dllhandle = handle;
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

bool holds(const pbuf_t *list, const void *element)
{
    for (int i = 0; i < pbuf_size(list); i++)
        if (pbuf_getat(list, i) == element)
            return true;
    return false;
}

} // namespace

extern "C" {

// ==== module ===========================================================================

void connector_init(void)
{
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
}

// ==== pins =============================================================================

const connconf_t *connector_pin(connector_t *connector, connector_pin_t *pin)
{
    if (!pin)
        return nullptr;
    if (pin->ref) {
        if (pin->connector == connector)
            return connector_pin_renew(pin);
        connector_unpin(pin);
    }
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
    refobj_t *old = pin->ref;
    pin_take(c, pin);
    refobj_release(old);
    return pin->conf;
}

void connector_unpin(connector_pin_t *pin)
{
    if (!pin || !pin->ref)
        return;
    pin_unlink(pin);
    refobj_t *ref = pin->ref;
    pin->ref = nullptr;
    pin->conf = nullptr;
    pin->connector = nullptr;
    refobj_release(ref);
}

void connector_pins_renew(void)
{
    for (connector_pin_t *p = tl_pins.head; p; p = p->next)
        connector_pin_renew(p);
}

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
    const connconf_t *conf = thread_conf(connector);
    if (conf || !connector->conf)
        return conf;
    connector_pin_t *pin = (connector_pin_t *)zorv_calloc(1, sizeof *pin);
    pin->implicit = 1;
    pin_take(const_cast<connector_t *>(connector), pin);
    pin_link(pin);
    return pin->conf;
}

// ==== configuration block ==============================================================

connconf_t *connconf_create(connector_t *connector)
{
    connconf_t *b = (connconf_t *)zorv_calloc(1, sizeof *b);
    b->connector = connector;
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

void connconf_free(void *p)
{
    connconf_t *b = (connconf_t *)p;
    if (!b)
        return;
    xlog(XLOG_DEBUG, "%s: %s enter\n", "connconf_free", b->name);
    accessuser_holder_free(b->users);
    acl_destroy(b->aclblack);
    acl_destroy(b->aclwhite);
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
    char **strings[] = {
        &b->address,     &b->addressrange, &b->authpassword,     &b->authusername,
        &b->copy_to,     &b->gsmstore,     &b->host_obsolete,    &b->urlhost,
        &b->url,         &b->vasid,        &b->vaspid,           &b->initstring,
        &b->masqkey,     &b->mimeboundary, &b->modem,            &b->note,
        &b->parsemessage, &b->quotedsubject, &b->redirect,       &b->separator,
        &b->failover,    &b->failover_all, &b->subaddress,       &b->xauth,
        &b->waitfor,     &b->tz,           &b->dynamic_dlr_route, &b->interfaceversion_str,
        &b->messageid_prefix, &b->dlr_failover, &b->dbprofile_name, &b->prompt,
    };
    for (char **s : strings)
        free_string(s);
    free_pbuf(&b->plugins);
    free_pbuf(&b->urlhandlers);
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
    if (b->protocol == PROTOCOL_UCP)
        ucp_cleanup_connector(b);
    else if (b->protocol == PROTOCOL_SMPP)
        smpp_cleanup_connector(b);
    if (b->perlinfo) {
        xlog(XLOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n", "connconf_free", b->name,
             (void *)b->perlinfo);
        http_pluginconfig_free(b->perlinfo);
    }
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
    zorv_free(b->name);
    zorv_free(b);
}

connconf_t *connector_conf_begin(connector_t *connector)
{
    if (!connector)
        return nullptr;
    if (!connector->conf_draft)
        connector->conf_draft = connconf_create(connector);
    return connector->conf_draft;
}

connconf_t *connector_conf_draft(connector_t *connector)
{
    return connector ? connector->conf_draft : nullptr;
}

void connector_conf_publish(connector_t *connector)
{
    if (!connector || !connector->conf_draft)
        return;
    connconf_t *draft = connector->conf_draft;
    connector->conf_draft = nullptr;
    publish(connector, draft);
}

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
    c->queuelock = mutex_create_spinlock2("connector_create");
    c->registerlock = mutex_create_spinlock2("connector_create");
    // made here rather than at the first thread start, so that instances
    // can be counted and walked before any thread runs
    c->childlock = mutex_create2("connector_create");
    c->children = pbuf_create(4, 8, PBUF_NOFREE);
    c->deathrow = pbuf_create(4, 8, connectorchild_destroy);
    c->qstats = qstats_create();
    c->parts = tree_create(qe_mergeinfo_free);
    c->queues = tree_create(TREE_NOFREE);
    c->merge_in_entries = pbuf_create(10, 8, merge_in_info_free);
    c->sessions = tcmapnew();
    c->conf = refcounter_create(connconf_create(c), connconf_free);
    c->conf_current = refcounter_get(c->conf, nullptr);
    refobj_release(c->conf_current);
    c->queue_limit = c->queue_limit_soft = -1; // the reset block's values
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
    while (len > 0 && name[len - 1] == ' ')
        len--;
    if (len == 0)
        return nullptr;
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

int connector_openlibrary(connector_t *connector, const char *name, const char *config)
{
    connconf_t *d = connector_conf_draft(connector);
    if (!d)
        return 0;
    if (d->instances <= 0)
        return 1;
    // a second binding of the same draft gives the first one's use back
    if (d->dllhandle) {
        dll_close(d->dllhandle);
        d->dllhandle = nullptr;
    }
    if (!d->protodriver)
        d->protodriver = (protodriver_t *)zorv_calloc(1, sizeof *d->protodriver);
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
    if (!pd || pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] ||
        pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE])
        return;
    CONNLOG(connector, XLOG_DEBUG,
            "%s: %s neither transport_init nor transport_write found, using http\n",
            "connector_protodriver_setdefault", conn_name(connector));
    use_http_transport(pd);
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
    connector_unload_plugins(connector, nullptr);
    if (connector->dummychild) {
        connectorchild_destroy(connector->dummychild);
        connector->dummychild = nullptr;
    }
    tree_free(connector->parts);
    connector->parts = nullptr;
    pbuf_free(connector->children);
    connector->children = nullptr;
    pbuf_free(connector->deathrow);
    connector->deathrow = nullptr;
    list_destroy(connector->unrouted);
    connector->unrouted = nullptr;
    fdinfo_clear(&connector->fd);
    connector_clear(connector, 1);
    connector_sessions_free(connector);
    mutex_destroy(connector->childlock);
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
        for (int j = 0; j < pbuf_size(c->children); j++) {
            connectorchild_t *cc = (connectorchild_t *)pbuf_getat(c->children, j);
            if (cc)
                pbuf_append(c->deathrow, cc);
        }
        pbuf_t *children = c->children;
        pbuf_t *deathrow = c->deathrow;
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
        if (c->conf)
            publish(c, connconf_create(c));
    }
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c)
            continue;
        mutex_destroy(c->childlock);
        c->childlock = nullptr;
    }
    pbuf_free(all);
    {
        RegistryWrite guard;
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
        all = connectors;
        connectors = nullptr;
        tree_free(connector_tree);
        connector_tree = nullptr;
    }
    for (int i = 0; i < pbuf_size(all); i++)
        connector_free((connector_t *)pbuf_getat(all, i));
    pbuf_free(all);
}

void connector_clear_replacements(pbuf_t *list)
{
    if (!list)
        return;
    while (pbuf_size(list) > 0) {
        replace_t *r = (replace_t *)pbuf_extractlast(list);
        replace_destroy(r);
    }
}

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
    if (protocol < 0 || protocol >= PROTOCOL_COUNT)
        return nullptr;
    return protocol_names[protocol];
}

const char *connector_getstatestr(int state)
{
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
    connectorchild_t *cc = (connectorchild_t *)zorv_calloc(1, sizeof *cc);
    cc->FD = fd_create();
    cc->opssent = opsent_table_create();
    cc->pending_messages = pbuf_create(10, 8, PBUF_NOFREE);
    cc->pending_replies = pbuf_create(10, 8, PBUF_NOFREE);
    cc->opssent_lock = mutex_create2("connectorchild_create");
    cc->pending_messages_lock = mutex_create2("connectorchild_create");
    cc->pending_replies_lock = mutex_create2("connectorchild_create");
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
    if (connector)
        zorvcond_share_news(cc->cond, &connector->queue_news);
    cc->bindtype = BINDTYPE_NONE;
    cc->instance = instance;
    cc->connector = connector;
    vbuf_init0(&cc->namenobuf);
    if (connector) {
        ConfView conf(connector);
        if (conf) {
            if (conf->proxies && cc->proxyinfo)
                cc->proxyinfo->flags |= conf->proxies->flags & (PROXYINFO_RAW | PROXYINFO_MULTI);
            mutex_lock(cc->trnlock);
            cc->trn = conf->first_trn;
            mutex_unlock(cc->trnlock);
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

void connectorchild_destroy(void *p)
{
    connectorchild_t *cc = (connectorchild_t *)p;
    if (!cc)
        return;
    pbuf_free(cc->failedmore);
    fd_free(cc->FD);
    if (cc->proxyinfo && pbuf_size(cc->proxyinfo->entries) > 0)
        connector_clearmyproxy(cc);
    http_plugin_info_free(cc);
    mutex_t **locks[] = {&cc->queuelock, &cc->readerlock, &cc->refreshlock, &cc->threadlock,
                         &cc->userlock, &cc->holdlock};
    for (mutex_t **l : locks)
        mutex_destroy(*l);
    // left-over operations are freed with their lists: nobody writes them any more
    for (pbuf_t *list : {cc->pending_messages, cc->pending_replies}) {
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
    if (len)
        *len = 0;
    const connconf_t *b = connector_conf(connector);
    if (!b)
        return nullptr;
    const vbuf_t *dedicated = nullptr;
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
    if (qe) {
        const char *v = qe_option_get2(qe, key, len);
        if (v)
            return v;
    }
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
    info->loglevel = connector_get_loglevels(c, nullptr);
    info->name = xstrdup(c && c->name ? c->name : "");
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
    if (info && info->loglevel < (flags & XLOG_LEVELMASK))
        return 0;
    return 1;
}

// ==== log levels =======================================================================

int connector_get_loglevels(connector_t *connector, int *dlr_level)
{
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
    mutex_lock(connector->log_lock);
    __atomic_store_n(&connector->loglevel, loglevel, __ATOMIC_RELAXED);
    __atomic_store_n(&connector->dlr_loglevel, dlr_level, __ATOMIC_RELAXED);
    mutex_unlock(connector->log_lock);
}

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

void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notifyp)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->threadstate;
    // stored atomically as well: the connector's aggregate state reads the
    // word without the lock (connector_thread_getstate)
    if (old == ZORVTHREADSTATE_NULL && state == ZORVTHREADSTATE_IDLE) {
        __atomic_store_n(&cc->threadstate, state, __ATOMIC_RELEASE);
    } else if (state != old) {
        if (notifyp)
            *notifyp = 1;
        __atomic_store_n(&cc->threadstate, state, __ATOMIC_RELEASE);
    }
    if (state >= ZORVTHREADSTATE_IDLE && state <= ZORVTHREADSTATE_DEAD)
        cc->flags &= ~CC_F_BOUNCE;
    mutex_unlock(cc->threadlock);
    if (state != old)
        CCLOG(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", "cc_setstate2", cc_name(cc), old,
              state);
}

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
    if (bits & CC_F_ABORT)
        abort_connection(cc->FD);
    if (bits & CC_F_TERMINATE)
        csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
    else if (bits & (CC_F_BOUNCE | CC_F_CLOSE_AFTER_REPLIES))
        csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
}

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
    cc_setflags(cc, CC_F_FAILED);
}

int ct_isfailed(connectorthread_t *ct)
{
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
    if (f[0] & CONN_F_HOLD)
        state += CONNECTOR_STATE_HOLD;
    if (f[1] & CONN_F2_BLOCKED) {
        if ((state & 0xF) == ZORVTHREADSTATE_IDLE)
            state = (state & ~0xF) | ZORVTHREADSTATE_DEAD;
        state += CONNECTOR_STATE_BLOCKED;
    }
    return state;
}

int cc_register_instance(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return 0;
    connector_t *c = cc->connector;
    mutex_lock(c->registerlock);
    bool counted = cc->sessionid == 0;
    cc->sessionid = 1;
    mutex_unlock(c->registerlock);
    if (!counted)
        return 0;
    connector_registerinstance(c);
    return 1;
}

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
                if (ip == cc->remoteip)
                    continue;
                zorvuser_ips_t *ir = ips_get(r, ip.c_str(), false);
                int count = ir ? ir->count : 0;
                seen.emplace_back(ip, count);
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
    zorvcond_signal_waiting(cc->cond);
}

} // namespace

extern "C" {

void cc_wakeup(connectorchild_t *cc, int event)
{
    wake(cc, event, nullptr);
}

void connector_wakeup(connector_t *connector, int event)
{
    if (!connector)
        return;
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s enter\n", "connector_wakeup", conn_name(connector));
    // one count of the news for every instance (each reads only its
    // waiters then), made before any of them is looked at
    const unsigned *counted = nullptr;
    if (event == CSM_EVENT_ENTRY_IN_QUEUE) {
        zorvcond_count_news(&connector->queue_news);
        counted = &connector->queue_news;
    }
    // every enqueue comes here: the snapshot of the instances stays on the
    // stack unless the connector has more of them than it holds
    connectorchild_t *few[32];
    int n = 0;
    mutex_lock(connector->childlock);
    int size = pbuf_size(connector->children);
    bool fits = size <= (int)(sizeof few / sizeof few[0]);
    for (int i = 0; fits && i < size; i++)
        if (connectorchild_t *cc = (connectorchild_t *)pbuf_getat(connector->children, i))
            few[n++] = cc;
    mutex_unlock(connector->childlock);
    if (fits) {
        for (int i = 0; i < n; i++)
            wake(few[i], event, counted);
        return;
    }
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++)
        wake((connectorchild_t *)pbuf_getat(children, i), event, counted);
    pbuf_free(children);
}

// ==== session context ==================================================================

connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags)
{
    connectorthread_t *ct = (connectorthread_t *)zorv_calloc(1, sizeof *ct);
    ct->flags = flags;
    ct->cc = cc;
    vbuf_init0(&ct->username);
    if (cc && cc->connector)
        connector_pin(cc->connector, &ct->pin);
    ct_update2(ct, 0);
    return ct;
}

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
        const connconf_t *conf = ct->pin.conf;
        mutex_lock(cc->threadlock);
        // the worker takes the retry values a refresh left for it (rare:
        // the lock is taken once per refresh otherwise)
        if (!(ct->flags & 0x1) && cc->retry_reset) {
            cc->retry_reset = 0;
            mutex_unlock(cc->threadlock);
            connector_resetretry_cc(cc);
            mutex_lock(cc->threadlock);
        }
        ct->state = cc->threadstate;
        ct->reader_state = cc->readerthreadstate;
        ct->cc_flags = cc->flags;
        ct->bindtype = cc->bindtype;
        ct->proxy_state = cc->proxy_state;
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
    ct_update2(ct, 255);
}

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
    if (ct->protoinfo_free && ct->protoinfo)
        ct->protoinfo_free(ct->protoinfo);
    connector_unpin(&ct->pin);
    zorv_free(ct);
}

} // extern "C"

// ==== section processing ================================================================

namespace {

// the snapshot a configuration run on this thread applies
thread_local dynconf3_t *tl_building = nullptr;

// the general ROUTEDLR of the last run (read by any thread)
std::mutex routedlr_lock;
std::string routedlr_name;

int lockall_rounds = 45;

constexpr int LOGDB_ALL_EVENTS = 0xFFFF;
constexpr int LOGDB_CONNECT = 0x3;
constexpr int LOGDB_LOGIN = 0xC;
constexpr int LOGDB_MESSAGE = 0x3FF0;

struct ProtocolKeyword {
    const char *keyword;
    protocol_t protocol;
    subprotocol_t sub;
    bool tls;
};

const ProtocolKeyword protocol_keywords[] = {
    {"QAP", PROTOCOL_QAP, SUBPROTOCOL_DEFAULT, false},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, false},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, true},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, false},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, false},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, false},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, false},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, false},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, false},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, false},
    {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, true},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, false},
    {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, true},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, false},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, true},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, false},
    {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, true},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, false},
    {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, true},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, false},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, false},
    {"YXE", PROTOCOL_YXE, SUBPROTOCOL_DEFAULT, false},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, false},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, false},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, false},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, false},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, false},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, false},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, false},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, false},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, false},
};

const ProtocolKeyword *find_protocol(const char *keyword)
{
    for (const auto &p : protocol_keywords)
        if (strcmp(p.keyword, keyword) == 0)
            return &p;
    return nullptr;
}

bool is_mms(protocol_t p)
{
    return p >= PROTOCOL_MM1 && p <= PROTOCOL_CMGPAP;
}

// the output encodings a protocol may send (Part's bit set), -1: unchanged
int output_encodings(protocol_t p, subprotocol_t sub)
{
    switch (p) {
    case PROTOCOL_HTTP:
        return sub == SUBPROTOCOL_JSON ? 0x140 : 0x28;
    case PROTOCOL_SMTP:
    case PROTOCOL_DLL:
        return 0x28;
    case PROTOCOL_UCP:
    case PROTOCOL_OIS:
        return 0x11;
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return 0x31;
    case PROTOCOL_GSM:
        return 0x12;
    case PROTOCOL_QAP:
    case PROTOCOL_YXE:
        return 0x138;
    case PROTOCOL_ROUTE:
        return -1;
    default:
        return is_mms(p) ? 0x30 : -1;
    }
}

// The set-up of the protocol operation slots, made once when the connector
// is created: the slots, the protocol and the type never change while the
// connector exists, so threads read them without a lock.
void protocol_setup(connector_t *c)
{
    switch (c->protocol) {
    case PROTOCOL_HTTP:
        http_func_setup(c);
        break;
    case PROTOCOL_SMTP:
        smtp_func_setup(c);
        break;
    case PROTOCOL_CIMD2:
        cimd2_func_setup(c);
        break;
    case PROTOCOL_SMPP:
        smpp_func_setup(c);
        break;
    case PROTOCOL_UCP:
        ucp_func_setup(c);
        break;
    case PROTOCOL_OIS:
        ois_func_setup(c);
        break;
    case PROTOCOL_GSM:
        gsm_func_setup(c);
        break;
    case PROTOCOL_YXE:
        yxe_func_setup(c);
        break;
    case PROTOCOL_DLL:
        dll_func_setup(c);
        break;
    default:
        break;
    }
}

std::string vtext(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

// A string key: true when present, its text in *out.
bool read_text(conf_section_t *section, conf_name_t key, std::string *out)
{
    vbuf_t *v = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, &v, &found);
    *out = vtext(v);
    vbuf_destroy(v);
    return found != 0;
}

bool read_long(conf_section_t *section, conf_name_t key, long def, long *out)
{
    int found = 0;
    *out = dynconf3_section_get_long_value_or_empty(section, key, def, &found);
    return found != 0;
}

int clamp_int(long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

std::string general_text(dynconf3_t *dc3, conf_name_t key)
{
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc3, key, &v);
    std::string s = vtext(v);
    vbuf_destroy(v);
    return s;
}

void set_owned(char **field, const char *value)
{
    zorv_free(*field);
    *field = value ? xstrdup(value) : nullptr;
}

// A check that is a warning in normal operation fails the section in
// verification mode.
bool fails_in_test(creation_t *cr)
{
    if (!cr->test)
        return false;
    cr->rc = -1;
    return true;
}

// the protocols of a protomask in the order the messages name them
std::string add_proto(int protomask)
{
    static const protocol_t order[] = {PROTOCOL_CIMD2, PROTOCOL_DLL,  PROTOCOL_YXE,
                                       PROTOCOL_GSM,   PROTOCOL_HTTP, PROTOCOL_MM7,
                                       PROTOCOL_SMPP,  PROTOCOL_SMTP, PROTOCOL_UCP};
    std::string out;
    for (protocol_t p : order) {
        if (!(protomask & CONN_PROTO(p)))
            continue;
        if (!out.empty())
            out += " and ";
        out += connector_getprotocolstr(p);
    }
    return out;
}

int logdb_events_mask(const std::string &value)
{
    int mask = 0;
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string token = value.substr(pos, comma == std::string::npos ? std::string::npos
                                                                         : comma - pos);
        size_t start = token.find_first_not_of(" \t");
        token = start == std::string::npos ? "" : token.substr(start);
        auto starts = [&](const char *word) {
            return !token.empty() && strncasecmp(token.c_str(), word, strlen(word)) == 0;
        };
        if (starts("CONNECT"))
            mask |= LOGDB_CONNECT;
        else if (starts("LOGIN"))
            mask |= LOGDB_LOGIN;
        else if (starts("MESSAGE"))
            mask |= LOGDB_MESSAGE;
        else if (starts("ALL"))
            mask |= LOGDB_ALL_EVENTS;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return mask;
}

// Steps 3 and 4: the draft's start and the logging keys.
bool read_logging(conf_section_t *section, creation_t *cr)
{
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    long v;
    read_long(section, CONF_CONNECTOR_LOGLEVEL, cc_loglevel.load(), &v);
    cr->loglevel = (int)v;
    read_long(section, CONF_CONNECTOR_DLR_LOGLEVEL, dlr_loglevel.load(), &v);
    cr->dlr_loglevel = (int)v;
    std::string text;
    if (read_text(section, CONF_CONNECTOR_ROTATELOGS, &text) &&
        !log_parse_rotate_values("ROTATELOGS", text.c_str(), &d->rotate_params)) {
        xlog(XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n",
             "connector_createone", c->name, text.c_str());
        d->rotate_params = rotate_params_t{};
        if (fails_in_test(cr))
            return false;
    }
    read_long(section, CONF_CONNECTOR_CONNECTORLOGDB, cr->connectorlogdb, &v);
    d->logdb_mask = v > 0 ? LOGDB_ALL_EVENTS : 0;
    if (cr->connectorlog_names)
        cr->flags[2] |= CONN_F3_LOG_NAMES;
    connector_set_flag(section, CONF_CONNECTOR_LOG_NAMES, &cr->flags[2], CONN_F3_LOG_NAMES);
    if (!read_text(section, CONF_CONNECTOR_LOGDB_EVENTS, &text))
        text = vtext(cr->logdb_events);
    if (!text.empty()) {
        int mask = logdb_events_mask(text);
        if (mask != 0) {
            xlog(XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n",
                 "connector_createone", c->name, (unsigned)mask);
            d->logdb_mask = mask;
        } else {
            xlog(XLOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n",
                 "connector_createone", c->name, text.c_str());
            d->logdb_mask = LOGDB_ALL_EVENTS;
            if (fails_in_test(cr))
                return false;
        }
    }
    return true;
}

// Step 6: PROTOCOL, at the first creation (a refresh only renews the
// HTTPS wish).
bool read_protocol(conf_section_t *section, creation_t *cr, int *tls_wanted)
{
    connector_t *c = cr->connector;
    std::string text;
    read_text(section, CONF_CONNECTOR_PROTOCOL, &text);
    if (!cr->first) {
        // The keyword stays as it was first read, and with it its wish for
        // TLS; only HTTP takes the HTTPS wish from the section again.
        if (c->protocol == PROTOCOL_HTTP ? text == "HTTPS" : c->protocol_tls != 0)
            *tls_wanted = 1;
        return true;
    }
    if (text.empty()) {
        xlog(XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n",
             "connector_createone", c->name);
        return false;
    }
    if (text == "HTTP-WS") {
        xlog(XLOG_ERROR,
             "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider "
             "using PROTOCOL=DLL instead.\n",
             "connector_createone", c->name);
        return false;
    }
    const ProtocolKeyword *p = find_protocol(text.c_str());
    if (!p) {
        xlog(XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n",
             "connector_createone", text.c_str(), c->name);
        return false;
    }
    c->protocol = p->protocol;
    c->subprotocol = p->sub;
    cr->conf->protocol = p->protocol;
    c->protocol_tls = p->tls ? 1 : 0;
    if (p->tls)
        *tls_wanted = 1;
    if (p->protocol == PROTOCOL_MM7)
        set_owned(&cr->conf->interfaceversion_str,
                  p->sub == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
    // HTTP sets up after TYPE
    if (p->protocol != PROTOCOL_HTTP)
        protocol_setup(c);
    return true;
}

// Step 7: TYPE, at the first creation.
bool read_type(conf_section_t *section, creation_t *cr)
{
    connector_t *c = cr->connector;
    if (!cr->first)
        return true;
    if (c->protocol == PROTOCOL_ROUTE) {
        c->type = CONNECTOR_TYPE_OUTGOING;
        return true;
    }
    std::string text;
    if (!read_text(section, CONF_CONNECTOR_TYPE, &text) || text.empty()) {
        if (cr->conf->instances <= 0) {
            c->type = 0;
            return true;
        }
        xlog(XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n",
             "connector_createone", c->name);
        return false;
    }
    if (text == "INCOMING") {
        c->type = CONNECTOR_TYPE_INCOMING;
    } else if (text == "OUTGOING") {
        c->type = CONNECTOR_TYPE_OUTGOING;
    } else {
        xlog(XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n",
             "connector_createone", text.c_str(), c->name);
        return false;
    }
    return true;
}

// Step 8a, at the first creation, once the protocol is set up (HTTP's
// after TYPE): a connector whose protocol module has not landed would run
// a worker that finds nothing to serve its sessions, over and over; it is
// refused instead, and is accepted by itself once the module is linked.
bool module_serves(conf_section_t *section, const connector_t *c)
{
    if (connector_protocol_served(c))
        return true;
    std::string keyword;
    read_text(section, CONF_CONNECTOR_PROTOCOL, &keyword);
    xlog(XLOG_ERROR, "%s: no protocol module serves PROTOCOL=%s, connectorname %s, refused\n",
         "connector_createone", keyword.c_str(), c->name);
    return false;
}

void set_ton_npi(connconf_t *d, int index, int ton, int npi)
{
    d->addressinfo[index].ton = ton;
    d->addressinfo[index].npi = npi;
}

// Step 8: the defaults of the protocol and the direction.
bool protocol_defaults(creation_t *cr)
{
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const char *protoname = connector_getprotocolstr(c->protocol);
    int enc = output_encodings(c->protocol, c->subprotocol);
    if (enc >= 0)
        d->supported_output_encodings = enc;
    if (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR || c->subprotocol == SUBPROTOCOL_TYNTEC_HLR)
        cr->flags[0] |= CONN_F_NODLR;
    if (c->type == CONNECTOR_TYPE_OUTGOING) {
        if (c->protocol == PROTOCOL_QAP) {
            xlog(XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n",
                 "connector_createone", protoname, c->name);
            return false;
        }
        if (c->protocol == PROTOCOL_HTTP)
            d->smscop = 3;
        if (c->protocol == PROTOCOL_SMTP) {
            d->default_charcode_text_out = CHARCODE_LATIN1;
            cr->flags[1] |= CONN_F2_CHARCODE_CONVERT;
        }
        if (c->subprotocol == SUBPROTOCOL_SMSCI && c->protocol == PROTOCOL_CIMD2)
            set_owned(&d->waitfor, ">");
    } else if (c->type == CONNECTOR_TYPE_INCOMING) {
        d->idletimeout = 60;
        if (c->subprotocol == SUBPROTOCOL_SMSCI && c->protocol == PROTOCOL_CIMD2)
            set_owned(&d->prompt, ">\n");
        if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_YXE ||
            c->protocol == PROTOCOL_FAX || c->protocol == PROTOCOL_DLL) {
            xlog(XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n",
                 "connector_createone", protoname, c->name);
            return false;
        }
    }
    xlog(XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", "connector_createone",
         c->name, c->type == CONNECTOR_TYPE_INCOMING ? "incoming" : "outgoing", protoname);
    d->autotonnpi_shortcode_ton = 3;
    d->autotonnpi_shortcode_npi = 0;
    d->autotonnpi_alphanumeric_ton = 5;
    d->autotonnpi_alphanumeric_npi = 0;
    const int src_out = CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_OUT;
    const int dst_out = CONN_ADDR_DEFAULT + CONN_ADDR_DEST + CONN_ADDR_OUT;
    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        d->default_charcode_text_in_soft = CHARCODE_GSM7;
        d->default_charcode_text_out = CHARCODE_GSM7;
        set_ton_npi(d, src_out, 0, 0);
        set_ton_npi(d, dst_out, 0, 0);
        break;
    case PROTOCOL_GSM:
        set_ton_npi(d, dst_out, 0, 0);
        break;
    default:
        break;
    }
    switch (c->protocol) {
    case PROTOCOL_QAP:
        cr->flags[0] |= CONN_F_ALLOWROUTE;
        break;
    case PROTOCOL_HTTP:
        if (cr->first)
            protocol_setup(c);
        if (c->subprotocol == SUBPROTOCOL_MOBILEWAY)
            set_owned(&d->xauth, "basic");
        d->idletimeout = 30;
        if (c->type == CONNECTOR_TYPE_OUTGOING)
            d->messagelength = INT_MAX;
        break;
    case PROTOCOL_UCP:
        ucp_load_maps(c, cr->ucp_merr_to_mers_map && cr->ucp_merr_to_mers_map->len > 0
                             ? vbuf_tostring(cr->ucp_merr_to_mers_map)
                             : nullptr);
        break;
    case PROTOCOL_CIMD2:
        cr->flags[1] |= CONN_F2_RELATIVE_VP;
        break;
    case PROTOCOL_SMPP:
        d->interfaceversion = 34;
        set_ton_npi(d, dst_out, 1, 1);
        cr->flags[1] |= CONN_F2_ALLOW_CUSTOM_OPTIONS_IN | CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT;
        break;
    case PROTOCOL_GSM:
        cr->flags[2] &= ~CONN_F3_GSMNOSCA_IN;
        break;
    case PROTOCOL_YXE:
        d->idletimeout = 30;
        cr->flags[1] |= CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT;
        break;
    default:
        if (is_mms(c->protocol))
            d->default_msgtype = QAP_MSGTYPE_MMS;
        break;
    }
    return true;
}

// the port of an address as a number, -1 when it has none
long url_port(const url_t *url)
{
    if (!url || url->port.len == 0)
        return -1;
    char *end = nullptr;
    long port = strtol(vbuf_tostring(&url->port), &end, 10);
    return end && *end == '\0' ? port : -1;
}

std::string masked_address(const std::string &text)
{
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, text.c_str());
    std::string out = vtext(&v);
    vbuf_freeptr(&v);
    return out;
}

// Step 9 on the address text (ADDRESS of the section, or for a connector
// that keeps its first address, that address).
int apply_address(creation_t *cr, bool has_address, const std::string &address,
                  bool has_sub, const std::string &subaddress, int *tls_wanted)
{
    static const char *fn = "connector_setaddress";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    protocol_t p = c->protocol;
    if (p == PROTOCOL_SMTP && has_sub)
        set_owned(&d->subaddress, subaddress.c_str());
    if (has_address && (address == "MX" || address == "#MX")) {
        if (!connector_outok(c, "ADDRESS=#MX"))
            return -1;
        int mask = CONN_PROTO(PROTOCOL_SMTP) | CONN_PROTO(PROTOCOL_HTTP) |
                   CONN_PROTO(PROTOCOL_CIMD2) | CONN_PROTO(PROTOCOL_UCP) |
                   CONN_PROTO(PROTOCOL_SMPP) | CONN_PROTO(PROTOCOL_OIS);
        if (!connector_validprotocol(cr, c, "ADDRESS=#MX", mask,
                                     "SMTP, HTTP, CIMD2, UCP, SMPP and OIS"))
            return -1;
        cr->flags[0] |= CONN_F_MX;
        set_owned(&d->address, address.c_str());
        d->full_url = url_create("localhost:25");
        return 0;
    }
    if (!has_address || address.empty()) {
        if (p == PROTOCOL_GSM || p == PROTOCOL_DLL || p == PROTOCOL_ROUTE)
            return 0;
        xlog(XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n", fn, c->name);
        return -1;
    }
    if (p == PROTOCOL_YXE) {
        std::string path = address;
        if (path[0] != '/')
            path = std::string(zorv_basedir()) + "/" + path;
        set_owned(&d->address, path.c_str());
        return 0;
    }
    url_t *url = url_create(address.c_str());
    if (!url) {
        xlog(XLOG_ERROR, "%s: %s invalid address format `%s'\n", fn, c->name,
             masked_address(address).c_str());
        return -1;
    }
    d->full_url = url;
    set_owned(&d->address, address.c_str());
    if (p == PROTOCOL_HTTP || p == PROTOCOL_DLL || is_mms(p)) {
        if (has_sub && p != PROTOCOL_DLL)
            xlog(XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", fn, c->name);
        if (url->ssl)
            *tls_wanted = 1;
        set_owned(&d->url, vbuf_tostring(&url->path));
        set_owned(&d->urlhost, vbuf_tostring(&url->host));
        if (url->username.len > 0)
            connector_option_add(c, QAP_OPTION_USERNAME, vbuf_tostring(&url->username));
        if (url->password.len > 0)
            connector_option_add(c, QAP_OPTION_PASSWORD, vbuf_tostring(&url->password));
        if (p != PROTOCOL_DLL && has_sub && c->type == CONNECTOR_TYPE_OUTGOING) {
            url_t *sub = url_create(subaddress.c_str());
            if (!sub) {
                xlog(XLOG_ERROR, "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n",
                     fn, c->name);
                return -1;
            }
            set_owned(&d->url, vbuf_tostring(&sub->path));
            set_owned(&d->urlhost, vbuf_tostring(&sub->host));
            xlog(XLOG_DEBUG2, "%s: %s using path `%s'\n", fn, c->name, d->url);
            url_free(sub);
        }
        return 0;
    }
    if (url->port.len == 0) {
        xlog(XLOG_ERROR, "%s: ADDRESS is missing port number, connectorname %s, exiting\n", fn,
             c->name);
        return -1;
    }
    if (p == PROTOCOL_SMTP) {
        long port = url_port(url);
        if (port == 465) {
            cr->flags[2] |= CONN_F3_TLS_CONNECT;
            *tls_wanted = 1;
            xlog(XLOG_DEBUG, "%s: connector %s uses port 465, enabling TLS\n", fn, c->name);
        } else if (port == 587) {
            d->tls = 1;
            cr->flags[2] |= CONN_F3_STARTTLS;
            *tls_wanted = 1;
            xlog(XLOG_DEBUG, "%s: connector %s uses port 587, enabling STARTTLS\n", fn, c->name);
        }
    }
    return 0;
}

// Step 10: TLS.
bool read_tls(conf_section_t *section, creation_t *cr, int tls_wanted)
{
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    std::string text;
    if (read_text(section, CONF_CONNECTOR_TLS, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_TLS, 0, CONN_PROTO(PROTOCOL_SMTP))) {
        long value = 0;
        if (strcasecmp(text.c_str(), "ALLOW") == 0) {
            value = 1;
        } else if (strcasecmp(text.c_str(), "FORCE") == 0) {
            value = 2;
        } else {
            char *end = nullptr;
            value = text.empty() ? 0 : strtol(text.c_str(), &end, 10);
            if (end && *end != '\0')
                value = 0;
        }
        if (value != 1 && value != 2) {
            xlog(XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", "connector_createone", c->name,
                 text.c_str());
            return false;
        }
        d->tls = (int)value;
        tls_wanted = 1;
    }
    long v;
    if (read_long(section, CONF_CONNECTOR_SSL, 0, &v) && v > 0)
        tls_wanted = 1;
    std::string keyfile, password, cafile;
    read_text(section, CONF_CONNECTOR_SSL_KEYFILE, &keyfile);
    if (!read_text(section, CONF_CONNECTOR_SSL_PASSWORD, &password))
        password = vtext(cr->ssl_password);
    read_text(section, CONF_CONNECTOR_SSL_CAFILE, &cafile);
    xlog(XLOG_DEBUG2, "%s: using keyfile `%s' and password `%s'\n", "connector_createone",
         keyfile.c_str(), zorv_mask_secret(password.c_str()));
    if (!tls_wanted && keyfile.empty())
        return true;
    if (keyfile.empty())
        keyfile = vtext(cr->ssl_keyfile);
    if (c->type == CONNECTOR_TYPE_INCOMING && keyfile.empty()) {
        xlog(XLOG_ERROR, "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n",
             "connector_createone", c->name);
        return false;
    }
    long min_proto;
    if (!read_long(section, CONF_CONNECTOR_SSL_MIN_PROTO, 0, &min_proto))
        min_proto = dynconf3_get_long_value(cr->dc3, CONF_SSL_MIN_PROTO, 0);
    d->sslinfo = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(),
                          password.empty() ? nullptr : password.c_str(),
                          cafile.empty() ? nullptr : cafile.c_str(), (int)min_proto);
    if (!d->sslinfo) {
        xlog(XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", "connector_createone",
             c->name);
        return false;
    }
    return true;
}

// The INCOMING address of the first creation, from the published block.
bool kept_address(connector_t *c, std::string *address, bool *has_sub, std::string *sub)
{
    connector_pin_t pin{};
    const connconf_t *old = connector_pin(c, &pin);
    bool has = old && old->address;
    if (has)
        *address = old->address;
    *has_sub = old && old->subaddress;
    if (*has_sub)
        *sub = old->subaddress;
    connector_unpin(&pin);
    return has;
}

// ---- step 12: the keys of the section ---------------------------------------------------

constexpr int P_QAP = CONN_PROTO(PROTOCOL_QAP);
constexpr int P_HTTP = CONN_PROTO(PROTOCOL_HTTP);
constexpr int P_SMTP = CONN_PROTO(PROTOCOL_SMTP);
constexpr int P_UCP = CONN_PROTO(PROTOCOL_UCP);
constexpr int P_CIMD2 = CONN_PROTO(PROTOCOL_CIMD2);
constexpr int P_SMPP = CONN_PROTO(PROTOCOL_SMPP);
constexpr int P_OIS = CONN_PROTO(PROTOCOL_OIS);
constexpr int P_GSM = CONN_PROTO(PROTOCOL_GSM);
constexpr int P_YXE = CONN_PROTO(PROTOCOL_YXE);
constexpr int P_MM1 = CONN_PROTO(PROTOCOL_MM1);
constexpr int P_MM7 = CONN_PROTO(PROTOCOL_MM7);
constexpr int P_PAP = CONN_PROTO(PROTOCOL_PAP);
constexpr int P_CMGPAP = CONN_PROTO(PROTOCOL_CMGPAP);
constexpr int P_DLL = CONN_PROTO(PROTOCOL_DLL);
// the protocols with a send window of their own
constexpr int P_WINDOW = P_UCP | P_CIMD2 | P_SMPP | P_OIS;
// every protocol but the external program's
constexpr int P_NOT_YXE = ((1 << PROTOCOL_COUNT) - 1) & ~P_YXE;

const int SRC_OUT = CONN_ADDR_DEFAULT + CONN_ADDR_SOURCE + CONN_ADDR_OUT;

// What one section's keys tell the checks made after later keys.
struct KeyState {
    bool accounts = false;     // USERS, USERDB or a force key gave accounts
    bool has_domain = false;   // DOMAIN
    bool has_xauthuser = false;
    bool has_xauthpass = false;
};

// An integer text to its end (blanks before it allowed), in the given base.
bool parse_long(const std::string &text, int base, long *out)
{
    const char *s = text.c_str();
    while (*s == ' ' || *s == '\t')
        s++;
    if (!*s)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, base);
    if (errno != 0 || !end || *end != '\0')
        return false;
    *out = v;
    return true;
}

// The leading decimal digits of text (after blanks), capped at INT_MAX;
// false when there are none.
bool leading_number(const char *s, int *out)
{
    while (*s == ' ' || *s == '\t')
        s++;
    if (!isdigit((unsigned char)*s))
        return false;
    int64_t v = 0;
    for (; isdigit((unsigned char)*s); s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = INT_MAX + (int64_t)1; // stays above the cap; no wrap however long
    }
    *out = v > INT_MAX ? INT_MAX : (int)v;
    return true;
}

// Every value of a list key (vbuf_t texts); the caller frees the array.
pbuf_t *section_values(conf_section_t *section, conf_name_t key)
{
    pbuf_t *values = pbuf_create(4, 4, (pbuf_func_free_t)vbuf_destroy);
    dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
    return values;
}

// A string field with a default of its own: replaced only when the key is
// present.
bool string_if_present(conf_section_t *section, conf_name_t key, char **field)
{
    std::string text;
    if (!read_text(section, key, &text))
        return false;
    set_owned(field, text.c_str());
    return true;
}

// A vbuf_t field that stays NULL when the key is absent.
void vbuf_if_present(conf_section_t *section, conf_name_t key, vbuf_t **field)
{
    std::string text;
    if (!read_text(section, key, &text))
        return;
    if (!*field)
        *field = vbuf_create(0, 0);
    vbuf_init(*field);
    vbuf_append2(*field, text.data(), (int)text.size());
}

// An integer key as a default or forced integer option.
void int_option(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                int protomask, int option, bool forced)
{
    long v;
    if (!read_long(section, key, 0, &v) || !connector_valid_option(cr, key, inout, protomask))
        return;
    if (forced)
        connector_foption_addint(cr->connector, option, clamp_int(v));
    else
        connector_option_addint(cr->connector, option, clamp_int(v));
}

// A text that replaces what the address or an earlier key gave (the first
// option of a key is the one that counts).
void replace_option(connector_t *c, int option, const std::string &text)
{
    connector_option_delete(c, option);
    connector_option_add(c, option, text.c_str());
}

bool option_set(const connconf_t *d, int option)
{
    return qap_oh_get(const_cast<qap_oh_t *>(&d->oh_default), option) != nullptr;
}

// The per-session state machine is a matter of the protocol module.
bool csm_possible(const connector_t *c)
{
    switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return true;
    case PROTOCOL_HTTP:
        return c->subprotocol != SUBPROTOCOL_MOBILEWAY && c->subprotocol != SUBPROTOCOL_SWAPCOM &&
               c->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR &&
               c->subprotocol != SUBPROTOCOL_TYNTEC_HLR && c->subprotocol != SUBPROTOCOL_JSON;
    default:
        return false;
    }
}

// Whether the protocol can bring reports back from its peer: the default
// of DLR_SUPPORT. The DSN bit is the one being built.
bool dlr_support_default(const connector_t *c, int flags0)
{
    switch (c->protocol) {
    case PROTOCOL_QAP:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_YXE:
    case PROTOCOL_FAX:
        return false;
    case PROTOCOL_SMTP:
        return (flags0 & CONN_F_DSN) != 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
        return c->type != CONNECTOR_TYPE_INCOMING;
    default:
        return true;
    }
}

// The route lists of the block in service: the loader may hand them on.
void previous_routelists(connector_t *c, routelist_t **routing, routelist_t **redirect)
{
    connector_pin_t pin{};
    const connconf_t *old = connector_pin(c, &pin);
    *routing = old ? old->routelist : nullptr;
    *redirect = old ? old->redirect_routelist : nullptr;
    connector_unpin(&pin);
}

// FORCECLOSE to DLRIGNOREKEYWORD.
bool keys_forced_values(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1];
    std::string text;
    long v;
    connector_set_flag2(s, cr, CONF_CONNECTOR_FORCECLOSE, 0, P_HTTP | P_DLL, f0, CONN_F_FORCECLOSE);
    int force_dlr = -1;
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DLR, &force_dlr);
    d->force_dlr_in = d->force_dlr_out = force_dlr;
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DLR_IN, &d->force_dlr_in);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DLR_OUT, &d->force_dlr_out);
    if (read_text(s, CONF_CONNECTOR_FORCE_VP, &text)) {
        // empty: received messages lose their validity period; a text that
        // is no number leaves the setting unset
        if (text.empty())
            d->force_vp = -2;
        else if (parse_long(text, 10, &v))
            d->force_vp = clamp_int(v);
    }
    connector_set_flag(s, CONF_CONNECTOR_CMR, f0, CONN_F_CMR);
    if (read_text(s, CONF_CONNECTOR_PROMPT, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_PROMPT, CONN_KEY_IN, 0))
        set_owned(&d->prompt, (text + "\n").c_str());
    connector_update_if_set(s, CONF_CONNECTOR_LOGMESSAGE, &d->logmessage);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_CHARCODE, &d->force_charcode);
    connector_set_flag2(s, cr, CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, 0, P_SMPP, f0,
                        CONN_F_NOUSERMESSAGEREFERENCE);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DCS, &d->force_dcs);

    const int FORCED = CONN_ADDR_FORCED;
    const int SRC = CONN_ADDR_SOURCE, DST = CONN_ADDR_DEST;
    const int OUT = CONN_ADDR_OUT, IN = CONN_ADDR_IN;
    addressinfo_t *a = d->addressinfo;
    string_if_present(s, CONF_CONNECTOR_FORCE_DESTADDR, &a[FORCED + DST + OUT].address);
    string_if_present(s, CONF_CONNECTOR_FORCE_DESTADDR_IN, &a[FORCED + DST + IN].address);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRTON, &a[FORCED + DST + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRTON_IN, &a[FORCED + DST + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRNPI, &a[FORCED + DST + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, &a[FORCED + DST + IN].npi);
    string_if_present(s, CONF_CONNECTOR_FORCE_SOURCEADDR, &a[FORCED + SRC + OUT].address);
    string_if_present(s, CONF_CONNECTOR_FORCE_SOURCEADDR_IN, &a[FORCED + SRC + IN].address);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRTON, &a[FORCED + SRC + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, &a[FORCED + SRC + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRNPI, &a[FORCED + SRC + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, &a[FORCED + SRC + IN].npi);
    connector_set_foption(s, cr, CONF_CONNECTOR_FORCE_MESSAGE, QAP_OPTION_MESSAGE);

    int_option(s, cr, CONF_CONNECTOR_TCPSOURCEPORT, CONN_KEY_OUT, P_NOT_YXE,
               QAP_OPTION_TCPSOURCEPORT, false);
    connector_set_option2(s, cr, CONF_CONNECTOR_TCPSOURCEIP, CONN_KEY_OUT, P_NOT_YXE,
                          QAP_OPTION_TCPSOURCEIP);
    for (conf_name_t key : {CONF_CONNECTOR_PROXY, CONF_CONNECTOR_PROXYRAW}) {
        if (!read_text(s, key, &text) ||
            !connector_valid_option(cr, key, CONN_KEY_IN, P_UCP | P_SMPP))
            continue;
        // PROXYRAW replaces a PROXY value
        proxyconfig_free(d->proxies);
        d->proxies = proxy_parse(text.c_str());
        if (d->proxies && key == CONF_CONNECTOR_PROXYRAW)
            d->proxies->flags |= PROXYCONFIG_RAW;
        *f0 |= CONN_F_CMR;
    }
    if (read_text(s, CONF_CONNECTOR_INTERFACEVERSION, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_INTERFACEVERSION, 0, P_SMPP | P_MM7)) {
        if (c->protocol == PROTOCOL_SMPP) {
            if (!parse_long(text, 0, &v)) {
                xlog(XLOG_ERROR,
                     "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the "
                     "quotes)\n",
                     fn, c->name);
                return false;
            }
            d->interfaceversion = clamp_int(v);
            *f1 |= CONN_F2_INTERFACEVERSION;
            if (v <= 33) {
                *f0 |= CONN_F_HEXID;
                *f1 |= CONN_F2_HEXID;
            }
        } else {
            set_owned(&d->interfaceversion_str, text.c_str());
        }
    }
    connector_set_string(s, cr, CONF_CONNECTOR_MESSAGEID_PREFIX, &d->messageid_prefix);
    if (connector_set_flag2(s, cr, CONF_CONNECTOR_HEXID, 0, P_SMPP, f0, CONN_F_HEXID)) {
        if (*f0 & CONN_F_HEXID)
            *f1 |= CONN_F2_HEXID;
        else
            *f1 &= ~CONN_F2_HEXID;
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_DLR_ERR_HEX, 0, P_SMPP, f1, CONN_F2_DLR_ERR_HEX);
    if (connector_set_string(s, cr, CONF_CONNECTOR_MODEM, &d->modem)) {
        // one serial line carries one session
        d->conntype = CONNECTOR_CONNTYPE_MODEM;
        if (d->instances > 1)
            d->instances = 1;
    }
    connector_update_if_set(s, CONF_CONNECTOR_MESSAGELENGTH, &d->messagelength);
    if (connector_set_string(s, cr, CONF_CONNECTOR_INITSTRING, &d->initstring) && !d->modem) {
        xlog(XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n", fn, c->name);
        if (fails_in_test(cr))
            return false;
    }
    vbuf_if_present(s, CONF_CONNECTOR_ROUTE, &d->route);
    connector_set_option(s, cr, CONF_CONNECTOR_ROUTEDLR, QAP_OPTION_ROUTEDLR);
    connector_set_string(s, cr, CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, &d->dynamic_dlr_route);
    connector_update_if_set(s, CONF_CONNECTOR_OPSENTEXPIRES, &d->opsentexpires);
    int_option(s, cr, CONF_CONNECTOR_DLREXPIRES, 0, 0, QAP_OPTION_DLREXPIRES, false);
    connector_update_if_set(s, CONF_CONNECTOR_DLRMINMATCHLENGTH, &d->dlrminmatchlength);
    connector_set_flag(s, CONF_CONNECTOR_DLRIGNOREKEYWORD, f0, CONN_F_DLRIGNOREKEYWORD);
    return true;
}

bool load_users(creation_t *cr, const std::string &file)
{
    connector_t *c = cr->connector;
    if (accessuser_load(c, file.c_str()) != 0) {
        xlog(XLOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n",
             "connector_createone", file.c_str(), c->name);
        if (fails_in_test(cr))
            return false;
    }
    return true;
}

// USERS to DOMAIN: accounts, access, sessions and the login values.
bool keys_access_and_sessions(conf_section_t *s, creation_t *cr, KeyState *st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0];
    std::string text;

    // accounts: a force key wins, USERDB_FORCE over everything
    std::string users, userdb, users_force, userdb_force;
    auto incoming = [&](conf_name_t key, std::string *out) {
        return read_text(s, key, out) && connector_valid_option(cr, key, CONN_KEY_IN, 0);
    };
    bool has_users = incoming(CONF_CONNECTOR_USERS, &users);
    bool has_userdb = incoming(CONF_CONNECTOR_USERDB, &userdb);
    bool has_users_force = incoming(CONF_CONNECTOR_USERS_FORCE, &users_force);
    bool has_userdb_force = incoming(CONF_CONNECTOR_USERDB_FORCE, &userdb_force);
    if (has_userdb_force) {
        connector_set_userdb(c, userdb_force.c_str());
        st->accounts = true;
    } else if (has_users_force) {
        if (!load_users(cr, users_force))
            return false;
        st->accounts = true;
    } else if (has_users && has_userdb) {
        xlog(XLOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n", fn, c->name);
        return false;
    } else if (has_users) {
        if (!load_users(cr, users))
            return false;
        st->accounts = true;
    } else if (has_userdb) {
        connector_set_userdb(c, userdb.c_str());
        st->accounts = true;
    }

    pbuf_t *values = section_values(s, CONF_CONNECTOR_RETRYSCHEME);
    if (pbuf_size(values) > 0)
        d->retryscheme = connector_retryscheme_loadlist(values);
    pbuf_free(values);
    values = section_values(s, CONF_CONNECTOR_ACCESS);
    if (pbuf_size(values) > 0 &&
        connector_valid_option(cr, CONF_CONNECTOR_ACCESS, CONN_KEY_IN, 0)) {
        d->aah = pbuf_create(4, 4, nullptr);
        ipaccess_parse_vbufs(values, d->aah);
    }
    pbuf_free(values);
    if (c->type == CONNECTOR_TYPE_INCOMING && !st->accounts) {
        if (d->aah)
            xlog(XLOG_INFO,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                 "authentication.\n",
                 fn, c->name);
        else
            xlog(XLOG_WARNING,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                 "authentication. Consider restricting access using the ACCESS option.\n",
                 fn, c->name);
    }

    connector_update_if_set(s, CONF_CONNECTOR_KEEPALIVE, &d->keepalive);
    if (d->keepalive > 0 && !c->func_keepalive)
        xlog(XLOG_WARNING, "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n",
             fn, connector_getprotocolstr(c->protocol), c->name);
    connector_set_flag2(s, cr, CONF_CONNECTOR_STATIC, CONN_KEY_OUT, 0, f0, CONN_F_STATIC);
    d->persistent_instances = d->instances;
    connector_update_if_set(s, CONF_CONNECTOR_PERSISTENT_INSTANCES, &d->persistent_instances);
    xlog(XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", fn, c->name,
         d->persistent_instances);
    connector_set_string2(s, cr, CONF_CONNECTOR_ADDRESSRANGE, CONN_KEY_OUT, P_SMPP,
                          &d->addressrange);
    connector_set_string(s, cr, CONF_CONNECTOR_PARSEMESSAGE, &d->parsemessage);
    connector_set_flag(s, CONF_CONNECTOR_PRESERVESAR, f0, CONN_F_PRESERVESAR);
    if (read_text(s, CONF_CONNECTOR_WHITELIST, &text))
        d->aclwhite = acl_load(text.c_str(), ACL_TYPE_WHITE);
    if (read_text(s, CONF_CONNECTOR_BLACKLIST, &text))
        d->aclblack = acl_load(text.c_str(), ACL_TYPE_BLACK);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USEPRIORITY, CONN_KEY_IN, P_SMTP, f0,
                        CONN_F_USEPRIORITY);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USESENDER, CONN_KEY_IN, P_SMTP, f0, CONN_F_USESENDER);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USESUBJECT, CONN_KEY_IN, P_SMTP, f0,
                        CONN_F_USESUBJECT);
    connector_set_flag(s, CONF_CONNECTOR_USEDELTIME, f0, CONN_F_USEDELTIME);
    if (read_text(s, CONF_CONNECTOR_SEPARATOR, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_SEPARATOR, CONN_KEY_IN, P_SMTP))
        set_owned(&d->separator, text.c_str());
    connector_set_option(s, cr, CONF_CONNECTOR_SUBJECT, QAP_OPTION_SUBJECT);
    connector_set_option(s, cr, CONF_CONNECTOR_SOURCEFULLNAME, QAP_OPTION_SOURCEFULLNAME);
    connector_set_option(s, cr, CONF_CONNECTOR_DESTFULLNAME, QAP_OPTION_DESTFULLNAME);
    if (read_text(s, CONF_CONNECTOR_QUOTEDSUBJECT, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_QUOTEDSUBJECT, CONN_KEY_OUT, P_SMTP)) {
        if (text.size() != 2) {
            xlog(XLOG_ERROR,
                 "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n", fn);
            return false;
        }
        set_owned(&d->quotedsubject, text.c_str());
    }
    connector_update_if_set(s, CONF_CONNECTOR_POLLRECEIVE, &d->pollreceive);
    string_if_present(s, CONF_CONNECTOR_WAITFOR, &d->waitfor);
    connector_update_if_set(s, CONF_CONNECTOR_WAITDELAY, &d->waitdelay);
    connector_update_if_set(s, CONF_CONNECTOR_WAITBEFORECONNECT, &d->waitbeforeconnect);
    connector_update_if_set(s, CONF_CONNECTOR_MAXFAILEDSLEEP, &d->maxfailedsleep);
    connector_update_if_set(s, CONF_CONNECTOR_RETRYTIME, &d->retrytime);
    connector_update_if_set(s, CONF_CONNECTOR_MAXTRIES, &d->qemaxtries);
    connector_update_if_set(s, CONF_CONNECTOR_MAXFAILEDCONNECTS, &d->maxfailedconnects);
    connector_set_option2(s, cr, CONF_CONNECTOR_AUTHCODE, 0, P_UCP, QAP_OPTION_AUTHCODE);
    vbuf_if_present(s, CONF_CONNECTOR_DEFAULT_PROTOCOLID, &d->default_protocolid);

    // the login: a key replaces what the address gave
    if (read_text(s, CONF_CONNECTOR_USERNAME, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_USERNAME, CONN_KEY_OUT, 0)) {
        if (c->protocol == PROTOCOL_UCP && text.find('/') != std::string::npos) {
            xlog(XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", fn, c->name);
            return false;
        }
        if (c->protocol == PROTOCOL_CIMD2 && text.find('\t') != std::string::npos) {
            xlog(XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", fn,
                 c->name);
            return false;
        }
        replace_option(c, QAP_OPTION_USERNAME, text);
    }
    if (read_text(s, CONF_CONNECTOR_PASSWORD, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_PASSWORD, CONN_KEY_OUT, 0)) {
        if (c->protocol == PROTOCOL_OIS && text.size() != 6) {
            xlog(XLOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
                 fn, c->name);
            if (text.size() < 6)
                text.append(6 - text.size(), ' ');
        }
        replace_option(c, QAP_OPTION_PASSWORD, text);
    }
    if (read_text(s, CONF_CONNECTOR_SYSTEM_ID, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_SYSTEM_ID, CONN_KEY_IN, P_SMPP))
        replace_option(c, QAP_OPTION_USERNAME, text);
    connector_set_option(s, cr, CONF_CONNECTOR_SYSTEMTYPE, QAP_OPTION_SYSTEMTYPE);
    connector_set_option2(s, cr, CONF_CONNECTOR_AUTHNPI, 0, P_UCP | P_SMPP, QAP_OPTION_AUTHNPI);
    connector_set_option2(s, cr, CONF_CONNECTOR_AUTHTON, 0, P_UCP | P_SMPP, QAP_OPTION_AUTHTON);
    st->has_domain = connector_set_option(s, cr, CONF_CONNECTOR_DOMAIN, QAP_OPTION_DOMAIN) != 0;
    if (!st->has_domain && c->protocol == PROTOCOL_SMTP && (*f0 & CONN_F_MX)) {
        xlog(XLOG_WARNING, "%s: Missing default domain for MX connector %s\n", fn, c->name);
        if (fails_in_test(cr))
            return false;
    }
    return true;
}

// DEFAULT_CHARCODE_TEXT, _IN and _OUT: the charsets assumed for received
// and used for sent text, narrowing the encodings the connector may send.
bool keys_charsets(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f1 = &cr->flags[1];
    const protocol_t p = c->protocol;
    const char *pname = connector_getprotocolstr(p);
    const bool http = p == PROTOCOL_HTTP;
    const bool dll_or_yxe = p == PROTOCOL_DLL || p == PROTOCOL_YXE;
    int in = 0, out = 0;
    bool has_in = false, has_out = false;
    if (connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, &in)) {
        out = in;
        has_in = has_out = true;
    }
    has_in = connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, &in) || has_in;
    has_out = connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, &out) || has_out;
    if (has_in) {
        if (in == CHARCODE_GSM7 || in == CHARCODE_LATIN1) {
            d->default_charcode_text_in = in;
            d->default_charcode_text_in_soft = in;
            *f1 |= CONN_F2_CHARCODE_CONVERT;
        } else if (in == CHARCODE_UTF8 && (http || dll_or_yxe)) {
            d->default_charcode_text_in = in;
            *f1 |= CONN_F2_CHARCODE_CONVERT;
        } else {
            xlog(XLOG_WARNING,
                 "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only "
                 "valid values for protocol %s are %s.\n",
                 fn, c->name, in, pname,
                 http || dll_or_yxe ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
            if (fails_in_test(cr))
                return false;
        }
    }
    if (has_out && !(http && c->subprotocol == SUBPROTOCOL_JSON)) {
        int &enc = d->supported_output_encodings;
        bool allowed = false;
        switch (out) {
        case CHARCODE_GSM7:
            enc &= ~0x20;
            allowed = true;
            break;
        case CHARCODE_LATIN1:
            enc = (enc & ~0x5) | 0x20;
            allowed = true;
            break;
        case CHARCODE_UCS2:
            enc &= ~0x2F;
            allowed = dll_or_yxe;
            break;
        case CHARCODE_UTF8:
            enc &= ~0x31;
            allowed = http || dll_or_yxe;
            break;
        default:
            break;
        }
        if (allowed) {
            d->default_charcode_text_out = out;
            *f1 |= CONN_F2_CHARCODE_CONVERT;
        } else {
            // the encodings stay narrowed
            xlog(XLOG_WARNING,
                 "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only "
                 "valid values for protocol %s are %s.\n",
                 fn, c->name, out, pname,
                 http         ? "GSM7, LATIN1 and UTF8"
                 : dll_or_yxe ? "GSM7, LATIN1, UTF8 and UCS2"
                              : "GSM7 and LATIN1");
            if (fails_in_test(cr))
                return false;
        }
    }
    if (http && c->subprotocol == SUBPROTOCOL_DYNAMIC && !has_out) {
        d->default_charcode_text_out = CHARCODE_UTF8;
        *f1 |= CONN_F2_CHARCODE_CONVERT;
    }
    if (http && c->subprotocol == SUBPROTOCOL_JSON)
        *f1 |= CONN_F2_CHARCODE_CONVERT;
    if (cr->default_charcode_text > 0)
        *f1 |= CONN_F2_CHARCODE_CONVERT;
    return true;
}

// DEFAULT_DLR to DEFAULT_VP: delivery-report requests, message type and
// the default addresses.
bool keys_defaults(conf_section_t *s, creation_t *cr, KeyState *st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    std::string text;
    int dlr = 0;
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DLR, &dlr);
    d->default_dlr_in = d->default_dlr_out = dlr;
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DLR_IN, &d->default_dlr_in);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DLR_OUT, &d->default_dlr_out);
    connector_set_option(s, cr, CONF_CONNECTOR_DEFAULT_DLRADDRESS, QAP_OPTION_DLRADDRESS);
    connector_set_option(s, cr, CONF_CONNECTOR_DEFAULT_DLRPID, QAP_OPTION_DLRPID);
    if (read_text(s, CONF_CONNECTOR_DEFAULT_MSGTYPE, &text)) {
        if (text == "NORMAL" || text == "SMS") {
            d->default_msgtype = QAP_MSGTYPE_NORMAL;
        } else if (text == "EMAIL") {
            d->default_msgtype = QAP_MSGTYPE_EMAIL;
        } else if (text == "MMS") {
            d->default_msgtype = QAP_MSGTYPE_MMS;
        } else if (text == "FAX") {
            d->default_msgtype = QAP_MSGTYPE_FAX;
        } else {
            xlog(XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", fn, c->name,
                 text.c_str());
            d->default_msgtype = QAP_MSGTYPE_NORMAL;
            if (fails_in_test(cr))
                return false;
        }
        if (d->parsemessage && d->default_msgtype != QAP_MSGTYPE_NORMAL &&
            d->default_msgtype != QAP_MSGTYPE_MMS) {
            xlog(XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", fn,
                 text.c_str());
            d->instances = 0;
        }
    }
    if (c->type == CONNECTOR_TYPE_INCOMING && c->protocol == PROTOCOL_SMTP &&
        d->default_msgtype == QAP_MSGTYPE_EMAIL && !st->has_domain)
        xlog(XLOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n", fn,
             c->name);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SUPPRESS_ZORVHEADERS, 0, P_SMTP, &cr->flags[0],
                        CONN_F_SUPPRESS_ZORVHEADERS);
    connector_set_string2(s, cr, CONF_CONNECTOR_MIMEBOUNDARY, CONN_KEY_OUT,
                          P_SMTP | P_MM7 | P_PAP | P_CMGPAP, &d->mimeboundary);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_QPRIORITY, &d->qpriority);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SMSCOP, &d->smscop);

    const int DEF = CONN_ADDR_DEFAULT;
    const int SRC = CONN_ADDR_SOURCE, DST = CONN_ADDR_DEST;
    const int OUT = CONN_ADDR_OUT, IN = CONN_ADDR_IN;
    addressinfo_t *a = d->addressinfo;
    string_if_present(s, CONF_CONNECTOR_DEFAULT_SOURCEADDR, &a[DEF + SRC + OUT].address);
    string_if_present(s, CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, &a[DEF + SRC + IN].address);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, &a[DEF + SRC + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, &a[DEF + SRC + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, &a[DEF + SRC + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, &a[DEF + SRC + IN].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRTON, &a[DEF + DST + OUT].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, &a[DEF + DST + IN].ton);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRNPI, &a[DEF + DST + OUT].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, &a[DEF + DST + IN].npi);
    connector_update_if_set(s, CONF_CONNECTOR_DEFAULT_VP, &d->default_vp);
    return true;
}

// WINDOWSIZE: a number of operations, or "auto" for a window that adapts.
bool read_windowsize(creation_t *cr, const std::string &text)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const bool windowed = (P_WINDOW & CONN_PROTO(c->protocol)) != 0;
    bool complaint = false;
    if (text == "auto") {
        if (windowed) {
            cr->flags[1] |= CONN_F2_WINDOWSIZE_AUTO;
        } else {
            xlog(XLOG_DEBUG, "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n",
                 fn, c->name);
            complaint = true;
        }
    } else {
        int n = 0;
        if (!leading_number(text.c_str(), &n)) {
            xlog(XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n", fn,
                 c->name, "WINDOWSIZE", text.c_str());
            complaint = true;
        } else {
            if (c->protocol == PROTOCOL_UCP && n > 99) {
                xlog(XLOG_WARNING,
                     "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to "
                     "99.\n",
                     fn, c->name);
                n = 99;
                complaint = true;
            }
            if (windowed) {
                d->opsmaxpending = d->opsmaxoutstanding = n;
            } else {
                xlog(XLOG_WARNING,
                     "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", fn,
                     c->name);
                complaint = true;
            }
        }
    }
    return !(complaint && fails_in_test(cr));
}

bool read_masquerade(creation_t *cr, const std::string &text)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    size_t colon = text.find(':');
    std::string key = colon == std::string::npos ? text : text.substr(0, colon);
    if (key.size() != 5) {
        xlog(XLOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n", fn,
             c->name);
        return false;
    }
    int prefixlength = 0;
    if (colon != std::string::npos) {
        const char *p = text.c_str() + colon + 1;
        if (!isdigit((unsigned char)*p) || !leading_number(p, &prefixlength)) {
            xlog(XLOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n", fn,
                 c->name);
            return false;
        }
    }
    set_owned(&d->masqkey, key.c_str());
    d->prefixlength = prefixlength;
    // the key unlocks the masqueraded addresses: it stays out of the log
    xlog(XLOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n", fn,
         c->name, zorv_mask_secret(key.c_str()), prefixlength);
    return true;
}

// OPS_MAXPENDING to the end of the keys of message texts (USE_DCS4_FOR_8BIT).
bool keys_window_and_texts(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1], *f2 = &cr->flags[2];
    std::string text;
    long v;
    static const struct {
        conf_name_t key;
        const char *text;
    } obsolete[] = {
        {CONF_CONNECTOR_OPS_MAXPENDING,
         "%s: %s OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.\n"},
        {CONF_CONNECTOR_OPS_MAXOUTSTANDING,
         "%s: %s OPS_MAXOUTSTANDING is obsolete. Please use WINDOWSIZE instead.\n"},
    };
    for (const auto &o : obsolete) {
        if (!read_long(s, o.key, 0, &v) || !connector_valid_option(cr, o.key, 0, P_WINDOW))
            continue;
        xlog(XLOG_WARNING, o.text, fn, c->name);
        d->opsmaxpending = d->opsmaxoutstanding = clamp_int(v);
    }
    if (read_text(s, CONF_CONNECTOR_WINDOWSIZE, &text) && !read_windowsize(cr, text))
        return false;
    connector_set_int2(s, cr, CONF_CONNECTOR_OPS_MAXEXPIRED, 0, P_WINDOW, &d->opsmaxexpired);
    if (read_long(s, CONF_CONNECTOR_LONGMESSAGE, 4, &v)) {
        if (v > 255) {
            xlog(XLOG_DEBUG, "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n",
                 fn, clamp_int(v), c->name);
            v = 255;
        }
        d->longmessage = v < 1 ? 1 : (int)v;
    }
    connector_set_option(s, cr, CONF_CONNECTOR_REQUIREPREFIX, QAP_OPTION_REQUIREPREFIX);
    connector_set_option(s, cr, CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR,
                         QAP_OPTION_REQUIREPREFIX_SOURCEADDR);
    connector_set_option(s, cr, CONF_CONNECTOR_REMOVEPREFIX, QAP_OPTION_REMOVEPREFIX);
    connector_set_option(s, cr, CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR,
                         QAP_OPTION_REMOVEPREFIX_SOURCEADDR);
    const struct {
        conf_name_t key;
        pbuf_t **list;
    } replacements[] = {
        {CONF_CONNECTOR_REPLACEPREFIX, &d->replacements},
        {CONF_CONNECTOR_REPLACEPREFIX_IN, &d->replacements_in},
        {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &d->replacements_source},
        {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &d->replacements_source_in},
    };
    for (const auto &r : replacements) {
        pbuf_t *values = section_values(s, r.key);
        connector_parsereplacelist(values, r.list);
        pbuf_free(values);
    }
    // an incoming mail's addresses lose their domain unless the section says otherwise
    const bool mail_in = c->type == CONNECTOR_TYPE_INCOMING && c->protocol == PROTOCOL_SMTP &&
                         d->default_msgtype == QAP_MSGTYPE_NORMAL;
    const struct {
        conf_name_t key;
        sublist_t **list;
        const char *default_text; // logged when the default is used
    } sublists[] = {
        {CONF_CONNECTOR_REGEXP_MESSAGE, &d->regexp_message, nullptr},
        {CONF_CONNECTOR_REGEXP_KEYWORD, &d->regexp_keyword, nullptr},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR, &d->regexp_sourceaddr, nullptr},
        {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &d->regexp_sourceaddr_in,
         "%s: %s using default REGEXP_SOURCEADDR_IN `s/@.*//'\n"},
        {CONF_CONNECTOR_REGEXP_DESTADDR, &d->regexp_destaddr, nullptr},
        {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &d->regexp_destaddr_in,
         "%s: %s using default REGEXP_DESTADDR_IN `s/@.*//'\n"},
    };
    for (const auto &l : sublists) {
        pbuf_t *values = section_values(s, l.key);
        if (pbuf_size(values) > 0) {
            connector_parseregexplist(values, l.list);
        } else if (l.default_text && mail_in) {
            xlog(XLOG_DEBUG, l.default_text, fn, c->name);
            *l.list = sublist_append(*l.list, "s/@.*//", -1);
        }
        pbuf_free(values);
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_GSMNOSCA, 0, P_GSM, f0, CONN_F_GSMNOSCA);
    connector_set_flag2(s, cr, CONF_CONNECTOR_GSMNOSCA_IN, 0, P_GSM, f2, CONN_F3_GSMNOSCA_IN);
    connector_set_string2(s, cr, CONF_CONNECTOR_GSMSTORE, 0, P_GSM, &d->gsmstore);
    connector_set_option2(s, cr, CONF_CONNECTOR_SERVICETYPE, 0, P_SMPP, QAP_OPTION_SERVICETYPE);
    if (read_text(s, CONF_CONNECTOR_MAPPING, &text)) {
        d->mapping = mapping_load(text.c_str());
        if (!d->mapping && fails_in_test(cr))
            return false;
    }
    connector_set_flag(s, CONF_CONNECTOR_NOUCS2MAPPING, f0, CONN_F_NOUCS2MAPPING);
    if (read_long(s, CONF_CONNECTOR_UCS2MAPPING, 0, &v) && v > 0)
        *f0 &= ~CONN_F_NOUCS2MAPPING;
    connector_set_flag(s, CONF_CONNECTOR_NOBINARYMAPPING, f0, CONN_F_NOBINARYMAPPING);
    if (read_long(s, CONF_CONNECTOR_BINARYMAPPING, 0, &v) && v > 0)
        *f0 &= ~CONN_F_NOBINARYMAPPING;
    connector_set_flag2(s, cr, CONF_CONNECTOR_UDHVIAOPTIONAL, 0, P_HTTP | P_SMPP, f0,
                        CONN_F_UDHVIAOPTIONAL);
    connector_set_flag2(s, cr, CONF_CONNECTOR_USESUBUNIT, 0, P_SMPP, f0, CONN_F_USESUBUNIT);
    connector_set_flag2(s, cr, CONF_CONNECTOR_CDMA, 0, P_SMPP, f0,
                        CONN_F_CDMA | CONN_F_UDHVIAOPTIONAL);
    connector_set_flag2(s, cr, CONF_CONNECTOR_CDMA_NO_PORTS, 0, P_SMPP, f1, CONN_F2_CDMA_NO_PORTS);
    connector_set_flag(s, CONF_CONNECTOR_USE_DCS4_FOR_8BIT, f1, CONN_F2_USE_DCS4_FOR_8BIT);
    return true;
}

// MAXMESSAGELENGTH to the throughput: long messages, bind mode, timing.
bool keys_long_messages_and_timing(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    std::string text;
    long v;
    connector_set_int2(s, cr, CONF_CONNECTOR_MAXMESSAGELENGTH, CONN_KEY_IN, P_SMTP,
                       &d->maxmessagelength);
    if (read_text(s, CONF_CONNECTOR_LONGMODE, &text)) {
        if (text == "TRUNCATE") {
            d->longmode = QAP_LONGMODE_TRUNCATE;
        } else if (text == "REJECT") {
            d->longmode = QAP_LONGMODE_REJECT;
        } else {
            xlog(XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n", fn,
                 text.c_str(), c->name);
            return false;
        }
    }
    if (read_text(s, CONF_CONNECTOR_MODE, &text)) {
        if (text == "TRX") {
            d->mode = BINDTYPE_TRX;
        } else if (text == "TX") {
            d->mode = BINDTYPE_TX;
        } else if (text == "RX") {
            d->mode = BINDTYPE_RX;
        } else {
            xlog(XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", fn,
                 text.c_str(), c->name);
            return false;
        }
    }
    connector_update_if_set(s, CONF_CONNECTOR_DELAYFIRSTMESSAGE, &d->delayfirstmessage);
    if (read_long(s, CONF_CONNECTOR_MSGDELAY, 0, &v)) {
        // tenths of a second to milliseconds, capped rather than wrapped
        d->msgdelay = v <= 0 ? 0 : v > INT_MAX / 100 ? INT_MAX : (int)(v * 100);
    }
    connector_update_if_set(s, CONF_CONNECTOR_IDLETIMEOUT, &d->idletimeout);
    if (d->keepalive > 0 && d->idletimeout > 0 && d->idletimeout <= d->keepalive) {
        int64_t raised = (int64_t)d->keepalive + 10;
        int to = raised > INT_MAX ? INT_MAX : (int)raised;
        xlog(XLOG_WARNING,
             "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), "
             "idletimeout will be changed to %d\n",
             fn, c->name, d->idletimeout, d->keepalive, to);
        d->idletimeout = to;
        if (fails_in_test(cr))
            return false;
    }
    int speed_in = -1, speed_out = -1;
    if (read_long(s, CONF_CONNECTOR_THROUGHPUT, 0, &v)) {
        speed_in = speed_out = clamp_int(v);
        xlog(XLOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", fn, c->name, speed_in);
    }
    if (read_long(s, CONF_CONNECTOR_THROUGHPUT_IN, 0, &v)) {
        speed_in = clamp_int(v);
        xlog(XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", fn, c->name, speed_in);
    }
    if (read_long(s, CONF_CONNECTOR_THROUGHPUT_OUT, 0, &v)) {
        speed_out = clamp_int(v);
        xlog(XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", fn, c->name, speed_out);
    }
    if (speed_in >= 0 || speed_out >= 0)
        d->throttle = throttle_create(speed_in, speed_out);
    if (read_long(s, CONF_CONNECTOR_SIMULATE, 0, &v))
        d->simulate = v > 0 ? 1 : 0;
    return true;
}

// XAUTHUSERNAME, XAUTHPASSWORD and XAUTH: the authentication method, as
// far as it is known before the remaining keys.
bool keys_xauth(conf_section_t *s, creation_t *cr, KeyState *st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const protocol_t p = c->protocol;
    std::string text;
    if (read_text(s, CONF_CONNECTOR_XAUTHUSERNAME, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_XAUTHUSERNAME, CONN_KEY_OUT, 0)) {
        if (text.find(':') != std::string::npos) {
            xlog(XLOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n", fn,
                 text.c_str(), c->name);
            return false;
        }
        set_owned(&d->authusername, text.c_str());
        st->has_xauthuser = true;
    }
    if (read_text(s, CONF_CONNECTOR_XAUTHPASSWORD, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_XAUTHPASSWORD, CONN_KEY_OUT, 0)) {
        set_owned(&d->authpassword, text.c_str());
        st->has_xauthpass = true;
    }
    if (read_text(s, CONF_CONNECTOR_XAUTH, &text)) {
        xlog(XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", fn, c->name, text.c_str());
        const bool basic_only = p == PROTOCOL_HTTP || p == PROTOCOL_DLL || is_mms(p);
        if (basic_only) {
            if (text.empty()) {
                text = "BASIC";
            } else if (strcasecmp(text.c_str(), "BASIC") != 0) {
                xlog(XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n", fn,
                     text.c_str(), c->name);
                text = "BASIC";
                if (fails_in_test(cr))
                    return false;
            }
        } else if (p == PROTOCOL_SMTP) {
            xlog(XLOG_DEBUG, "%s: %s Using xauth `%s'\n", fn, c->name, text.c_str());
            if (!text.empty() && strcasecmp(text.c_str(), "PLAIN") != 0 &&
                strcasecmp(text.c_str(), "LOGIN") != 0 &&
                strcasecmp(text.c_str(), "CRAM-MD5") != 0) {
                xlog(XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n", fn,
                     text.c_str(), c->name);
                text = "CRAM-MD5";
                if (fails_in_test(cr))
                    return false;
            }
        } else {
            xlog(XLOG_ERROR, "%s: %s Invalid xauth %s\n", fn, c->name, text.c_str());
            return false;
        }
        set_owned(&d->xauth, text.c_str());
    } else if (c->type == CONNECTOR_TYPE_OUTGOING && p == PROTOCOL_SMTP &&
               (option_set(d, QAP_OPTION_USERNAME) || st->has_xauthuser) &&
               (option_set(d, QAP_OPTION_PASSWORD) || st->has_xauthpass) &&
               (d->tls > 0 || d->sslinfo)) {
        set_owned(&d->xauth, "LOGIN");
        xlog(XLOG_DEBUG, "%s: No XAUTH given for connector %s, defaulting to %s as %s is set.\n",
             fn, c->name, "LOGIN", d->tls > 0 ? "TLS" : "SSL");
    }
    if ((st->has_xauthuser || st->has_xauthpass) && !d->xauth)
        set_owned(&d->xauth, "");
    return true;
}

// The authentication rules that need every key: the method against the
// login values and the accounts. A connector that cannot log in as
// configured is built without instances.
bool check_authentication(creation_t *cr, const KeyState &st)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    const protocol_t p = c->protocol;
    const bool username = option_set(d, QAP_OPTION_USERNAME);
    const bool password = option_set(d, QAP_OPTION_PASSWORD);
    bool disabled = false, complaint = false;
    if (c->type != CONNECTOR_TYPE_INCOMING) {
        if (d->xauth) {
            if (st.has_xauthuser && !st.has_xauthpass) {
                xlog(XLOG_ERROR,
                     "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector "
                     "disabled.\n",
                     fn, c->name);
                disabled = complaint = true;
            }
            if (st.has_xauthuser && password) {
                xlog(XLOG_WARNING,
                     "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n", fn,
                     c->name);
                complaint = true;
            }
            if (!st.has_xauthuser && !username && !password) {
                xlog(XLOG_ERROR,
                     "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when "
                     "XAUTH present. Connector disabled.\n",
                     fn, c->name);
                disabled = complaint = true;
            }
        } else if (p == PROTOCOL_SMTP && username) {
            set_owned(&d->xauth, "CRAM-MD5");
            xlog(XLOG_ERROR, "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n",
                 fn, c->name, d->xauth);
            complaint = true;
        } else if (p == PROTOCOL_CMGPAP) {
            xlog(XLOG_ERROR, "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n",
                 fn, c->name);
            disabled = complaint = true;
        }
    } else if (st.accounts) {
        if (p == PROTOCOL_SMTP && !d->xauth) {
            set_owned(&d->xauth, "CRAM-MD5");
            xlog(XLOG_WARNING,
                 "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n", fn,
                 c->name, d->xauth);
            complaint = true;
        }
    } else if (d->xauth) {
        xlog(XLOG_ERROR, "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n",
             fn, c->name);
        disabled = complaint = true;
    }
    if (disabled)
        d->instances = 0;
    return !(complaint && fails_in_test(cr));
}

// VASID to FORCE_PROTOCOLID.
bool keys_local_and_pools(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1];
    std::string text;
    long v;
    connector_set_string2(s, cr, CONF_CONNECTOR_VASID, CONN_KEY_OUT, P_MM7, &d->vasid);
    connector_set_string2(s, cr, CONF_CONNECTOR_VASPID, CONN_KEY_OUT, P_MM7, &d->vaspid);
    connector_set_foption(s, cr, CONF_CONNECTOR_FORCE_SERVICETYPE, QAP_OPTION_SERVICETYPE);
    connector_set_foption(s, cr, CONF_CONNECTOR_FORCE_SERVICETYPE_IN, QAP_OPTION_SERVICETYPEIN);
    connector_set_flag2(s, cr, CONF_CONNECTOR_MTBILLING, 0, P_UCP, f0, CONN_F_MTBILLING);
    std::string domains, ips;
    bool has_domains = read_text(s, CONF_CONNECTOR_LOCALDOMAINS, &domains) &&
                       connector_valid_option(cr, CONF_CONNECTOR_LOCALDOMAINS, CONN_KEY_IN, P_SMTP);
    bool has_ips = read_text(s, CONF_CONNECTOR_LOCALIPS, &ips) &&
                   connector_valid_option(cr, CONF_CONNECTOR_LOCALIPS, CONN_KEY_IN, P_SMTP);
    if (has_domains != has_ips) {
        xlog(XLOG_ERROR, "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n",
             fn, c->name);
        return false;
    }
    if (has_domains) {
        d->localdomains = connector_parsedomains(domains.c_str());
        d->localips = connector_parseips(ips.c_str());
        if (!d->localdomains || !d->localips)
            return false;
    }
    connector_set_flag(s, CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, f0,
                       CONN_F_IGNOREMAXTOTALQUEUESIZE);
    connector_update_if_set(s, CONF_CONNECTOR_FIRST_TRN, &d->first_trn);
    // a UCP window holds the numbers 1 to 99, and 0 reads as a full window
    if (c->protocol == PROTOCOL_UCP && (d->first_trn < 1 || d->first_trn > 99)) {
        xlog(XLOG_WARNING, "%s: Connector %s FIRST_TRN %d is outside 1 to 99, using 1\n", fn,
             c->name, d->first_trn);
        d->first_trn = 1;
    }
    if (read_text(s, CONF_CONNECTOR_MASQUERADE, &text) && !read_masquerade(cr, text))
        return false;

    pbuf_t *values = section_values(s, CONF_CONNECTOR_PLUGIN);
    if (pbuf_size(values) > 0) {
        int flags = 0;
        d->plugins = connector_loadplugins(c, values, &flags);
        if (!d->plugins) {
            pbuf_free(values);
            return false;
        }
        if (flags & 0x1) {
            xlog(XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", fn, c->name);
            *f1 |= CONN_F2_ROUTEWORKER;
        }
    }
    pbuf_free(values);

    const struct {
        conf_name_t key;
        satpool_t **pool;
    } creators[] = {
        {CONF_CONNECTOR_SATPOOL_CREATE, &d->satpool_create},
        {CONF_CONNECTOR_SATPOOL_CREATE_IN, &d->satpool_create_in},
    };
    for (const auto &k : creators) {
        if (!read_text(s, k.key, &text))
            continue;
        *k.pool = satpool_find(text.c_str());
        if (!*k.pool) {
            xlog(XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", fn, c->name,
                 text.c_str());
            return false;
        }
    }
    const struct {
        conf_name_t key;
        pbuf_t **pools;
    } lookups[] = {
        {CONF_CONNECTOR_SATPOOL_LOOKUP, &d->satpool_lookup},
        {CONF_CONNECTOR_SATPOOL_LOOKUP_IN, &d->satpool_lookup_in},
    };
    for (const auto &k : lookups) {
        values = section_values(s, k.key);
        if (pbuf_size(values) > 0)
            *k.pools = connector_findsatpools(c, values);
        pbuf_free(values);
    }
    if (read_long(s, CONF_CONNECTOR_FORCE_PRIORITY, 0, &v))
        connector_foption_addint(c, QAP_OPTION_PRIORITY, clamp_int(v));
    connector_update_if_set(s, CONF_CONNECTOR_DLR_EXPIRES_STATUS, &d->dlr_expires_status);
    vbuf_if_present(s, CONF_CONNECTOR_FORCE_PROTOCOLID, &d->force_protocolid);
    return true;
}

// PDULOG to SCAADDRNPI: logs, routing targets, automatic TON and NPI.
bool keys_routing_targets(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1];
    // the general keys force PDU logging on
    connector_set_flag(s, CONF_CONNECTOR_PDULOG, f0, CONN_F_PDULOG);
    if (cr->pdulog > 0)
        *f0 |= CONN_F_PDULOG;
    connector_set_flag(s, CONF_CONNECTOR_PDULOGDB, f1, CONN_F2_PDULOGDB);
    if (cr->pdulogdb > 0)
        *f1 |= CONN_F2_PDULOGDB;
    connector_set_option(s, cr, CONF_CONNECTOR_SENDERADDRESS, QAP_OPTION_SENDERADDRESS);
    connector_set_string(s, cr, CONF_CONNECTOR_REDIRECT, &d->redirect);
    connector_set_string(s, cr, CONF_CONNECTOR_FAILOVER, &d->failover);
    connector_set_string(s, cr, CONF_CONNECTOR_FAILOVER_ALL, &d->failover_all);
    connector_set_flag(s, CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, f1, CONN_F2_FAILOVER_ALL_TO_SELF);
    if ((*f1 & CONN_F2_FAILOVER_ALL_TO_SELF) && d->failover_all) {
        xlog(XLOG_ERROR,
             "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and "
             "can't both be set. FAILOVER_ALL ignored.\n",
             fn, c->name);
        set_owned(&d->failover_all, nullptr);
        if (fails_in_test(cr))
            return false;
    }
    connector_set_option(s, cr, CONF_CONNECTOR_ORIGIN, QAP_OPTION_ORIGIN);
    connector_set_option(s, cr, CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR,
                         QAP_OPTION_QUOTEDREPLY_SEPARATOR);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOWROUTE, CONN_KEY_IN, 0, f0, CONN_F_ALLOWROUTE);
    connector_set_flag(s, CONF_CONNECTOR_AUTOMATICTONNPI, f0, CONN_F_AUTOMATICTONNPI);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON,
                            &d->autotonnpi_shortcode_ton);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI,
                            &d->autotonnpi_shortcode_npi);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON,
                            &d->autotonnpi_alphanumeric_ton);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI,
                            &d->autotonnpi_alphanumeric_npi);
    d->autotonnpi_default_ton = d->addressinfo[SRC_OUT].ton;
    d->autotonnpi_default_npi = d->addressinfo[SRC_OUT].npi;
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON,
                            &d->autotonnpi_default_ton);
    connector_update_if_set(s, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI,
                            &d->autotonnpi_default_npi);
    connector_set_int2(s, cr, CONF_CONNECTOR_MESSAGES_PER_REQUEST, CONN_KEY_OUT, P_HTTP,
                       &d->messages_per_request);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SOURCEADDR_GSM, 0, P_SMPP, f0, CONN_F_SOURCEADDR_GSM);
    connector_set_option2(s, cr, CONF_CONNECTOR_ARCOR_MOD, CONN_KEY_OUT, P_HTTP,
                          QAP_OPTION_ARCOR_MOD);
    connector_set_flag(s, CONF_CONNECTOR_REJECT_EMPTY, f0, CONN_F_REJECT_EMPTY);
    connector_set_option2(s, cr, CONF_CONNECTOR_SCAADDR, 0, P_GSM, QAP_OPTION_SCAADDR);
    long v;
    if (read_long(s, CONF_CONNECTOR_SCAADDRTON, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_SCAADDRTON, 0, P_GSM) && v > 0)
        connector_option_addint(c, QAP_OPTION_SCAADDRTON, clamp_int(v));
    if (read_long(s, CONF_CONNECTOR_SCAADDRNPI, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_SCAADDRNPI, 0, P_GSM) && v > 0)
        connector_option_addint(c, QAP_OPTION_SCAADDRNPI, clamp_int(v));
    return true;
}

// REVDLR to MERGE_IN: reports, route lists, conversion, the driver.
bool keys_reports_and_driver(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f0 = &cr->flags[0], *f1 = &cr->flags[1], *f2 = &cr->flags[2];
    std::string text;
    long v;
    connector_set_flag(s, CONF_CONNECTOR_REVDLR, f0, CONN_F_REVDLR);
    connector_set_flag(s, CONF_CONNECTOR_REVDLR_IN, f0, CONN_F_REVDLR_IN);
    routelist_t *routing = nullptr, *redirect = nullptr;
    previous_routelists(c, &routing, &redirect);
    if (read_text(s, CONF_CONNECTOR_ROUTING, &text))
        d->routelist = routelist_load(routing, text.c_str());
    if (read_text(s, CONF_CONNECTOR_REDIRECT_ROUTING, &text))
        d->redirect_routelist = routelist_load(redirect, text.c_str());
    connector_update_if_set(s, CONF_CONNECTOR_MMS_TEXT_CHARSET, &d->mms_charcode);
    // the last word on text conversion
    connector_set_flag(s, CONF_CONNECTOR_CHARCODE_CONVERT, f1, CONN_F2_CHARCODE_CONVERT);
    xlog(XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n", fn,
         c->name, (*f1 & CONN_F2_CHARCODE_CONVERT) ? "yes" : "no", d->default_charcode_text_out,
         d->force_charcode, d->default_charcode_text_in_soft);
    if (read_text(s, CONF_CONNECTOR_CHARGES, &text) &&
        connector_valid_option(cr, CONF_CONNECTOR_CHARGES, CONN_KEY_OUT, 0))
        d->charges = filterlist_findbyname(text.c_str());
    connector_set_flag2(s, cr, CONF_CONNECTOR_NOCHARGEFAILED, CONN_KEY_OUT, 0, f1,
                        CONN_F2_NOCHARGEFAILED);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SYSTEM_OPTIONS, 0, P_YXE, f0, CONN_F_SYSTEM_OPTIONS);
    connector_set_flag(s, CONF_CONNECTOR_NODLR, f0, CONN_F_NODLR);
    if (dlr_support_default(c, *f0))
        *f1 |= CONN_F2_DLR_SUPPORT;
    connector_set_flag(s, CONF_CONNECTOR_DLR_SUPPORT, f1, CONN_F2_DLR_SUPPORT);
    connector_set_flag(s, CONF_CONNECTOR_USE_RESPONSE, f1, CONN_F2_USE_RESPONSE);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DESTPORT_IN, &d->destport_in);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_SOURCEPORT_IN, &d->sourceport_in);
    if (read_long(s, CONF_CONNECTOR_AUTOWAPPUSH_IN, 0, &v) && v > 0) {
        static const char pattern[] = "(\\s|^)(https?://[\\S]+)";
        for (auto [code, options] : {std::pair{&d->wap_regexp_in, (uint32_t)0},
                                     std::pair{&d->wap_regexp_in_utf8, (uint32_t)PCRE2_UTF}}) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            *code = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, options, &error,
                                  &offset, nullptr);
            if (!*code) {
                PCRE2_UCHAR message[256];
                pcre2_get_error_message(error, message, sizeof message);
                xlog(XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
                     fn, (const char *)message, (long)offset);
                return false;
            }
        }
    }
    // SMPP writes the time zone into its time fields; no other protocol has one
    if (c->protocol == PROTOCOL_SMPP) {
        if (!string_if_present(s, CONF_CONNECTOR_SMPPTZ, &d->tz) && cr->smpptz &&
            cr->smpptz->len > 0)
            set_owned(&d->tz, vtext(cr->smpptz).c_str());
    } else {
        set_owned(&d->tz, nullptr);
    }
    if (read_long(s, CONF_CONNECTOR_MODEM_BPS, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_MODEM_BPS, 0, P_GSM)) {
        int bps = clamp_int(v);
        if (bps > 0 && get_speed(bps) < 0) {
            xlog(XLOG_ERROR, "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n",
                 fn, c->name, bps, d->modem_bps);
            if (fails_in_test(cr))
                return false;
        } else if (bps > 0) {
            d->modem_bps = bps;
        }
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_RELATIVE_VP, 0, P_CIMD2 | P_SMPP, f1,
                        CONN_F2_RELATIVE_VP);
    connector_set_flag2(s, cr, CONF_CONNECTOR_RELATIVE_DELTIME, 0, P_CIMD2 | P_SMPP, f2,
                        CONN_F3_RELATIVE_DELTIME);
    std::string library, config;
    bool has_config = read_text(s, CONF_CONNECTOR_LIBRARY_CONFIG, &config) &&
                      connector_valid_option(cr, CONF_CONNECTOR_LIBRARY_CONFIG, 0, P_DLL);
    bool has_library = read_text(s, CONF_CONNECTOR_LIBRARY, &library) &&
                       connector_valid_option(cr, CONF_CONNECTOR_LIBRARY, 0, P_DLL);
    if (c->protocol == PROTOCOL_DLL) {
        if (!has_library) {
            xlog(XLOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n", fn,
                 c->name);
            return false;
        }
        if (!connector_openlibrary(c, library.c_str(), has_config ? config.c_str() : nullptr))
            return false;
    }
    connector_set_flag(s, CONF_CONNECTOR_MERGE, f1, CONN_F2_MERGE);
    connector_set_flag(s, CONF_CONNECTOR_MERGE_IN, f2, CONN_F3_MERGE_IN);
    return true;
}

// URLHANDLER: the records are installed once every key was read.
bool keys_urlhandlers(conf_section_t *s, creation_t *cr)
{
    connector_t *c = cr->connector;
    pbuf_t *values = section_values(s, CONF_CONNECTOR_URLHANDLER);
    bool ok = true;
    if (pbuf_size(values) > 0) {
        if (c->protocol == PROTOCOL_HTTP || c->type != CONNECTOR_TYPE_INCOMING) {
            cr->urlhandlers = connector_parse_urlhandlers(values);
        } else {
            xlog(XLOG_ERROR,
                 "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP "
                 "only\n",
                 "connector_createone", c->name);
            ok = !fails_in_test(cr);
        }
    }
    pbuf_free(values);
    return ok;
}

// SPLIT to COPY_TO.
bool keys_last(conf_section_t *s, creation_t *cr)
{
    static const char *fn = "connector_createone";
    connector_t *c = cr->connector;
    connconf_t *d = cr->conf;
    int *f1 = &cr->flags[1], *f2 = &cr->flags[2];
    std::string text;
    long v;
    connector_set_flag(s, CONF_CONNECTOR_SPLIT, f1, CONN_F2_SPLIT);
    connector_set_flag2(s, cr, CONF_CONNECTOR_PRE_SPLIT, CONN_KEY_IN, P_HTTP | P_SMTP, f1,
                        CONN_F2_PRE_SPLIT);
    connector_set_flag(s, CONF_CONNECTOR_SAVE_SMSCIDS_IN, f1, CONN_F2_SAVE_SMSCIDS_IN);
    connector_set_flag(s, CONF_CONNECTOR_SAVE_SMSCIDS_OUT, f1, CONN_F2_SAVE_SMSCIDS_OUT);
    connector_set_flag(s, CONF_CONNECTOR_SAVE_SMSCIDS, f1, CONN_F2_SAVE_SMSCIDS_OUT);
    connector_set_int2(s, cr, CONF_CONNECTOR_BILLING_PREFIX, 0, P_SMPP, &d->billing_prefix);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ACISIONMODE, 0, P_UCP, f1, CONN_F2_ACISIONMODE);
    const struct {
        conf_name_t key;
        int protomask;
        int (*read)(connector_t *, const char *);
    } codemaps[] = {
        {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, P_UCP, ucp_read_esme_to_ec_map},
        {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, P_UCP, ucp_read_smpp_nec_to_ucp_map},
        {CONF_CONNECTOR_UCP_TO_SMPP_MAP, P_SMPP, smpp_read_ucp_to_smpp_map},
        {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, P_UCP, ucp_read_merr_to_mers_map},
    };
    // every run's block gets the built-in rows first, so that a refresh
    // keeps them and the file's rows replace only those they name
    if (c->protocol == PROTOCOL_SMPP)
        populate_ucp_to_smpp_map(c);
    for (const auto &m : codemaps)
        if (read_text(s, m.key, &text) && connector_valid_option(cr, m.key, 0, m.protomask))
            m.read(c, text.c_str());
    if (read_text(s, CONF_CONNECTOR_ERRORCODE_MAP, &text)) {
        d->errorcode_map = map_create(MAP_INT);
        if (map_read(d->errorcode_map, text.c_str()) != 0) {
            map_free(d->errorcode_map);
            d->errorcode_map = nullptr;
            if (fails_in_test(cr))
                return false;
        }
    }
    connector_set_int2(s, cr, CONF_CONNECTOR_DEFAULT_NT, 0, P_UCP, &d->ucp_default_nt);
    if (read_text(s, CONF_CONNECTOR_ERROR_LIMIT, &text)) {
        int64_t vals[2] = {0, 0};
        int nvals = 0;
        char unit = 0;
        if (dynconf_parse_rotate_values("ERROR_LIMIT", text.c_str(), vals, &nvals, &unit) != 0) {
            xlog(XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", fn, c->name,
                 text.c_str());
            if (fails_in_test(cr))
                return false;
        } else if (nvals < 2) {
            xlog(XLOG_ERROR,
                 "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n", fn,
                 c->name, text.c_str());
            if (fails_in_test(cr))
                return false;
        } else {
            int64_t interval = 0;
            if (__builtin_mul_overflow(vals[0], (int64_t)dynconf_time_unit(unit), &interval))
                interval = INT64_MAX;
            d->error_limit_interval = clamp_int(interval);
            d->error_limit_maxcount = clamp_int(vals[1]);
        }
    }
    if (read_long(s, CONF_CONNECTOR_USSD_SERVICE_OP, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_USSD_SERVICE_OP, CONN_KEY_OUT, P_SMPP)) {
        if (v >= 0 && v <= 255) {
            d->smpp_ussd_service_op = (int)v;
        } else {
            xlog(XLOG_ERROR, "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n",
                 fn, c->name, clamp_int(v));
            if (fails_in_test(cr))
                return false;
        }
    }
    if (read_long(s, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, &v) &&
        connector_valid_option(cr, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, P_SMPP)) {
        if (v > 7) {
            xlog(XLOG_ERROR,
                 "%s: Invalid option value for DLR_TEXT_FORMAT on connector %s, only 0..6 "
                 "allowed\n",
                 fn, c->name);
            d->dlr_text_format = 0;
            if (fails_in_test(cr))
                return false;
        } else if (v > 0) {
            d->dlr_text_format = (int)v;
        }
    }
    connector_set_flag(s, CONF_CONNECTOR_SET_DLR_TEXT, f1, CONN_F2_SET_DLR_TEXT);
    connector_set_flag(s, CONF_CONNECTOR_SUPPRESS_FAKE_DLR, f1, CONN_F2_SUPPRESS_FAKE_DLR);
    connector_set_flag2(s, cr, CONF_CONNECTOR_SOURCEADDR_IN_DLR, 0, P_CIMD2, f1,
                        CONN_F2_SOURCEADDR_IN_DLR);
    connector_set_flag(s, CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, f1,
                       CONN_F2_ALLOW_CUSTOM_OPTIONS_IN);
    connector_set_flag(s, CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, f1,
                       CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT);
    connector_set_int2(s, cr, CONF_CONNECTOR_ESMCLASS_CLEARMASK, 0, P_SMPP, &d->esmclass_clearmask);
    connector_set_flag(s, CONF_CONNECTOR_REROUTE_ON_FAIL, f1, CONN_F2_REROUTE_ON_FAIL);
    connector_set_string(s, cr, CONF_CONNECTOR_DLR_FAILOVER, &d->dlr_failover);
    connector_update_if_set(s, CONF_CONNECTOR_DLR_IDSTRIP, &d->dlr_idstrip);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOW_INJECT_DLR, 0, P_QAP | P_HTTP | P_DLL, f1,
                        CONN_F2_ALLOW_INJECT_DLR);
    connector_update_if_set(s, CONF_CONNECTOR_MAXQUEUESIZE, &d->maxqueuesize);
    connector_update_if_set(s, CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &d->maxqueuesize_soft);
    connector_set_string(s, cr, CONF_CONNECTOR_NOTE, &d->note);
    connector_set_flag(s, CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, f1,
                       CONN_F2_DISABLE_UCS2_DOWNGRADE);
    connector_set_flag(s, CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, f2, CONN_F3_ENABLE_UCS2_UPGRADE);
    pbuf_t *values = section_values(s, CONF_CONNECTOR_VALID_DESTADDR_IN);
    if (pbuf_size(values) > 0) {
        d->valid_destaddr_in = connector_compile_regexplist(c, values);
        if (!d->valid_destaddr_in) {
            pbuf_free(values);
            return false;
        }
    }
    pbuf_free(values);
    connector_set_flag(s, CONF_CONNECTOR_CHARGE_SENT_PDUS, f2, CONN_F3_CHARGE_SENT_PDUS);
    connector_update_if_set(s, CONF_CONNECTOR_MAX_VP, &d->max_vp);
    connector_update_if_set(s, CONF_CONNECTOR_FORCE_DCS_TEXT, &d->force_dcs_text);
    connector_set_string(s, cr, CONF_CONNECTOR_DBPROFILE, &d->dbprofile_name);
    connector_set_int2(s, cr, CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, CONN_KEY_OUT, P_SMPP,
                       &d->replace_if_present);
    connector_set_flag(s, CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, f1,
                       CONN_F2_DLR_IGNORE_RECEIPTED_MESSAGE_ID);
    connector_set_flag(s, CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, f2,
                       CONN_F3_DLL_IGNORE_TRANSPORT_STATUS);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOW_QPRIORITY, CONN_KEY_IN, P_HTTP, f2,
                        CONN_F3_ALLOW_QPRIORITY);
    connector_set_flag(s, CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, f2,
                       CONN_F3_NO_DISCONNECT_ON_EXPIRE);
    const struct {
        conf_name_t key;
        int *field;
    } smpp_keys[] = {
        {CONF_CONNECTOR_SMPP_KEY_FOR_MNC, &d->smpp_key_for_mnc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_MCC, &d->smpp_key_for_mcc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, &d->smpp_key_for_mncmcc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_MSC, &d->smpp_key_for_msc},
        {CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, &d->smpp_key_for_imsi},
    };
    for (const auto &k : smpp_keys)
        connector_set_int2(s, cr, k.key, 0, P_SMPP, k.field);
    connector_update_if_set(s, CONF_CONNECTOR_DCS_FOR_IA5, &d->dcs_for_ia5);
    connector_update_if_set(s, CONF_CONNECTOR_DCS_FOR_LATIN1, &d->dcs_for_latin1);
    values = section_values(s, CONF_CONNECTOR_NOTIFY);
    if (pbuf_size(values) > 0)
        d->notifiers = notifier_create_from_list(values);
    pbuf_free(values);
    if (read_text(s, CONF_CONNECTOR_FLOOD, &text)) {
        d->flood_filter = flood_from_string(text.c_str());
        if (!d->flood_filter)
            return false;
    }

    // CSM is decided once: the instances' serve loops are chosen with it
    const bool csm_ok = csm_possible(c) && d->messages_per_request <= 1;
    const bool want_csm = read_long(s, CONF_CONNECTOR_CSM, 0, &v) && v > 0;
    if (!csm_ok) {
        *f2 &= ~CONN_F3_CSM;
    } else if (cr->first) {
        if (want_csm)
            *f2 |= CONN_F3_CSM;
        else
            *f2 &= ~CONN_F3_CSM;
    } else if (want_csm != ((*f2 & CONN_F3_CSM) != 0)) {
        xlog(XLOG_INFO, "%s: %s CSM cannot be changed at runtime, so it will stay %s\n", fn,
             c->name, (*f2 & CONN_F3_CSM) ? "enabled" : "disabled");
    }
    connector_set_flag(s, CONF_CONNECTOR_DLR_TO_SAME_IP, f2, CONN_F3_DLR_TO_SAME_IP);
    if ((*f2 & CONN_F3_DLR_TO_SAME_IP) && !(*f2 & CONN_F3_CSM)) {
        if (csm_possible(c))
            xlog(XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n", fn,
                 c->name);
        else
            xlog(XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported "
                 "for %s\n",
                 fn, c->name, connector_getprotocolstr(c->protocol));
        if (fails_in_test(cr))
            return false;
    }
    connector_set_flag2(s, cr, CONF_CONNECTOR_CACHE_USER_READS, CONN_KEY_IN, 0, f2,
                        CONN_F3_CACHE_USER_READS);
    connector_set_flag2(s, cr, CONF_CONNECTOR_BATCH_USER_UPDATES, CONN_KEY_IN, 0, f2,
                        CONN_F3_BATCH_USER_UPDATES);
    connector_set_flag2(s, cr, CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, CONN_KEY_IN, P_MM1, f2,
                        CONN_F3_ALLOW_MULTIPLE_RECIPIENTS);
    connector_set_flag(s, CONF_CONNECTOR_ENABLE_MESSAGEBODY, f2, CONN_F3_ENABLE_MESSAGEBODY);
    connector_set_flag(s, CONF_CONNECTOR_ENABLE_MESSAGEOPTION, f2, CONN_F3_ENABLE_MESSAGEOPTION);
    connector_set_string(s, cr, CONF_CONNECTOR_COPY_TO, &d->copy_to);
    return true;
}

// Step 12: every key of the section, in the order the tables give, then
// the authentication rules that need all of them.
bool read_keys(conf_section_t *section, creation_t *cr)
{
    KeyState st;
    return keys_forced_values(section, cr) && keys_access_and_sessions(section, cr, &st) &&
           keys_charsets(section, cr) && keys_defaults(section, cr, &st) &&
           keys_window_and_texts(section, cr) && keys_long_messages_and_timing(section, cr) &&
           keys_xauth(section, cr, &st) && keys_local_and_pools(section, cr) &&
           keys_routing_targets(section, cr) && keys_reports_and_driver(section, cr) &&
           keys_urlhandlers(section, cr) && keys_last(section, cr) &&
           check_authentication(cr, st);
}

// Publishes the section's block and flag words together: the words take
// the operator's hold and block bits as they are now (an operator may have
// changed them while the block was built), and a reader that takes
// flaglock sees the words and the block of one run.
void publish_section(creation_t *cr)
{
    connector_t *c = cr->connector;
    connconf_t *draft = c->conf_draft;
    c->conf_draft = nullptr;
    mutex_lock(c->flaglock);
    int hold = __atomic_load_n(&c->flags, __ATOMIC_ACQUIRE) & CONN_F_HOLD;
    int blocked = __atomic_load_n(&c->flags2, __ATOMIC_ACQUIRE) & CONN_F2_BLOCKED;
    __atomic_store_n(&c->flags, (cr->flags[0] & ~CONN_F_HOLD) | hold, __ATOMIC_RELEASE);
    __atomic_store_n(&c->flags2, (cr->flags[1] & ~(CONN_F2_BLOCKED | CONN_F2_CLOSING)) | blocked,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&c->flags3, cr->flags[2], __ATOMIC_RELEASE);
    refobj_t *old = swap_block(c, draft);
    mutex_unlock(c->flaglock);
    connector_set_loglevels(c, cr->loglevel, cr->dlr_loglevel);
    mutex_lock(c->reroutelock);
    c->holduntil.tv_sec = 0;
    c->holduntil.tv_usec = 0;
    mutex_unlock(c->reroutelock);
    refobj_release(old);
}

// Instances whose threads are parked (worker paused, reader paused or not
// asked to) read nothing until they are released.
bool is_parked(int flags)
{
    return (flags & CC_F_PARKED) && (flags & CC_F_PAUSED_WORKER) && !(flags & CC_F_PAUSE_READER);
}

struct SectionRef {
    std::string name;
    conf_section_t *section;
};

void collect_section(const char *name, conf_section_t *section, void *arg)
{
    ((std::vector<SectionRef> *)arg)->push_back({name ? name : "", section});
}

std::string trimmed(const char *name)
{
    std::string s = name ? name : "";
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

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

dynconf3_t *connector_building_snapshot(void)
{
    return tl_building;
}

int connector_get_routedlr(vbuf_t *out)
{
    std::lock_guard<std::mutex> g(routedlr_lock);
    if (out) {
        vbuf_init(out);
        vbuf_append(out, routedlr_name.c_str());
    }
    return routedlr_name.empty() ? 0 : 1;
}

// ---- key readers ----------------------------------------------------------------------

int connector_valid_option(creation_t *cr, conf_name_t key, int inout, int protomask)
{
    static const char *fn = "connector_valid_option";
    connector_t *c = cr ? cr->connector : nullptr;
    if (!c)
        return 0;
    const char *keyname = dynconf3_get_keyname(key);
    if (!keyname)
        keyname = "";
    bool ok = true;
    if ((inout & CONN_KEY_OUT) && c->type != CONNECTOR_TYPE_OUTGOING) {
        xlog(XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with outgoing "
             "connectors\n",
             fn, c->name, keyname);
        ok = false;
    } else if ((inout & CONN_KEY_IN) && c->type != CONNECTOR_TYPE_INCOMING) {
        xlog(XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with incoming "
             "connectors\n",
             fn, c->name, keyname);
        ok = false;
    } else if (protomask && !(protomask & CONN_PROTO(c->protocol))) {
        xlog(XLOG_ERROR,
             "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
             fn, c->name, keyname, add_proto(protomask).c_str());
        ok = false;
    }
    if (!ok && cr->test)
        cr->rc = -1;
    return ok ? 1 : 0;
}

int connector_validprotocol(creation_t *cr, connector_t *connector, const char *option,
                            int protomask, const char *protocols)
{
    if (!connector)
        return 0;
    if (!protomask || (protomask & CONN_PROTO(connector->protocol)))
        return 1;
    xlog(XLOG_ERROR, "%s: %s %s can only be used with %s\n", "connector_validprotocol",
         connector->name, option ? option : "", protocols ? protocols : "");
    if (cr && cr->test)
        cr->rc = -1;
    return 0;
}

int connector_outok(connector_t *connector, const char *keyword)
{
    if (!connector || connector->type != CONNECTOR_TYPE_INCOMING)
        return 1;
    xlog(XLOG_WARNING, "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
         "connector_outok", keyword ? keyword : "", connector->name);
    return 0;
}

int connector_set_flag(conf_section_t *section, conf_name_t key, int *word, int bit)
{
    if (!word)
        return 0;
    long v;
    if (!read_long(section, key, (*word & bit) ? 1 : 0, &v))
        return 0;
    if (v > 0)
        *word |= bit;
    else
        *word &= ~bit;
    return 1;
}

int connector_set_flag2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        int protomask, int *word, int bit)
{
    long v;
    if (!word || !read_long(section, key, 0, &v) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    if (v > 0)
        *word |= bit;
    else
        *word &= ~bit;
    return 1;
}

int connector_update_if_set(conf_section_t *section, conf_name_t key, int *value)
{
    if (!value)
        return 0;
    long v;
    bool found = read_long(section, key, *value, &v);
    *value = clamp_int(v);
    return found ? 1 : 0;
}

int connector_set_int2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                       int protomask, int *value)
{
    long v;
    if (!value || !read_long(section, key, 0, &v) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    *value = clamp_int(v);
    return 1;
}

int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t **v)
{
    if (!v)
        return 0;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, key, v, &found);
    if (!*v)
        *v = vbuf_create(0, 0);
    return found;
}

int connector_set_vbuf2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        int protomask, vbuf_t **v)
{
    if (!connector_set_vbuf(section, key, v))
        return 0;
    if (connector_valid_option(cr, key, inout, protomask))
        return 1;
    vbuf_init(*v);
    return 0;
}

int connector_set_string(conf_section_t *section, creation_t *cr, conf_name_t key, char **field)
{
    (void)cr;
    if (!field)
        return 0;
    std::string text;
    bool found = read_text(section, key, &text);
    set_owned(field, found ? text.c_str() : nullptr);
    return found ? 1 : 0;
}

int connector_set_string2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          int protomask, char **field)
{
    std::string text;
    if (!field || !read_text(section, key, &text) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    set_owned(field, text.c_str());
    return 1;
}

int connector_set_option(conf_section_t *section, creation_t *cr, conf_name_t key, int option)
{
    std::string text;
    if (!cr || !read_text(section, key, &text))
        return 0;
    connector_option_add(cr->connector, option, text.c_str());
    return 1;
}

int connector_set_option2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          int protomask, int option)
{
    std::string text;
    if (!cr || !read_text(section, key, &text) ||
        !connector_valid_option(cr, key, inout, protomask))
        return 0;
    connector_option_add(cr->connector, option, text.c_str());
    return 1;
}

int connector_set_foption(conf_section_t *section, creation_t *cr, conf_name_t key, int option)
{
    std::string text;
    if (!cr || !read_text(section, key, &text))
        return 0;
    connector_foption_add(cr->connector, option, text.c_str());
    return 1;
}

int connector_setaddress(conf_section_t *section, creation_t *cr, int *tls_wanted)
{
    std::string address, sub;
    bool has_address = read_text(section, CONF_CONNECTOR_ADDRESS, &address);
    bool has_sub = read_text(section, CONF_CONNECTOR_SUBADDRESS, &sub);
    int dummy = 0;
    return apply_address(cr, has_address, address, has_sub, sub, tls_wanted ? tls_wanted : &dummy);
}

int connector_parse_charcode(connector_t *connector, const char *key, const char *text)
{
    int code = charcode_parse(text);
    if (code < 0) {
        if (connector)
            xlog(XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n",
                 "connector_parse_charcode", connector->name, key ? key : "", text ? text : "");
        else
            xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", "connector_parse_charcode",
                 key ? key : "", text ? text : "");
    }
    return code;
}

// ---- list parsers ---------------------------------------------------------------------

int connector_parsereplaceentry(const char *value, size_t *pos, replace_t **entry)
{
    static const char *fn = "connector_parsereplaceentry";
    *entry = nullptr;
    size_t i = *pos;
    while (value[i] == ',' || value[i] == ' ' || value[i] == '\t')
        i++;
    if (!value[i]) {
        *pos = i;
        return -1;
    }
    std::string part[2];
    int which = 0;
    while (value[i]) {
        char ch = value[i++];
        if (ch == '\\') {
            // a backslash at the end of the value ends the entry: it never
            // takes the value's terminator as its character
            if (!value[i])
                break;
            part[which] += value[i++];
        } else if (ch == ' ' || ch == '\t') {
            continue;
        } else if (ch == '/') {
            if (which == 1)
                break;
            which = 1;
        } else if (ch == ',') {
            if (which == 1)
                break;
            xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", fn, part[0].c_str());
            *pos = i;
            return 0;
        } else {
            part[which] += ch;
        }
    }
    *pos = i;
    if (which == 0)
        return 0; // the value ended before its "/"
    xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", fn, part[0].c_str(), part[1].c_str());
    *entry = replace_create(part[0].data(), (int)part[0].size(), part[1].data(),
                            (int)part[1].size());
    return 1;
}

void connector_parsereplacelist(const pbuf_t *values, pbuf_t **list)
{
    for (int n = 0; n < pbuf_size(values); n++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, n);
        std::string text = vtext(v);
        size_t pos = 0;
        replace_t *entry = nullptr;
        int rc;
        while ((rc = connector_parsereplaceentry(text.c_str(), &pos, &entry)) >= 0) {
            if (rc == 0)
                continue;
            if (!*list)
                *list = pbuf_create(4, 4, replace_destroy);
            pbuf_append(*list, entry);
        }
    }
}

void connector_parseregexplist(const pbuf_t *values, sublist_t **list)
{
    for (int n = 0; n < pbuf_size(values); n++) {
        const vbuf_t *v = (const vbuf_t *)pbuf_getat(values, n);
        std::string text = vtext(v);
        *list = sublist_append(*list, text.c_str(), (int)text.size());
    }
}

struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector, const pbuf_t *values)
{
    static const char *fn = "connector_compile_regexplist";
    const char *name = connector ? connector->name : "";
    std::string pattern;
    for (int n = 0; n < pbuf_size(values); n++) {
        std::string text = vtext((const vbuf_t *)pbuf_getat(values, n));
        xlog(XLOG_DEBUG, "%s: %s valid destaddr `%s'\n", fn, name, text.c_str());
        if (!pattern.empty())
            pattern += "|";
        pattern += "(" + text + ")";
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), PCRE2_ANCHORED,
                                     &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        xlog(XLOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n", fn, name,
             pattern.c_str(), (const char *)message, (long)offset);
    }
    return code;
}

pbuf_t *connector_parsedomains(const char *text)
{
    static const char *fn = "connector_parsedomains";
    pbuf_t *list = nullptr;
    const char *p = text ? text : "";
    while (*p) {
        size_t skip = strspn(p, " \t,");
        p += skip;
        size_t len = strcspn(p, " \t,");
        if (len == 0)
            continue;
        xlog(XLOG_DEBUG, "%s: Add local domain %.*s\n", fn, (int)len, p);
        if (!list)
            list = pbuf_create(4, 4, nullptr);
        pbuf_append(list, xstrndup(p, (int)len));
        p += len;
    }
    return list;
}

pbuf_t *connector_parseips(const char *text)
{
    static const char *fn = "connector_parseips";
    const char *t = text ? text : "";
    xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", fn, t);
    pbuf_t *list = pbuf_create(4, 4, nullptr);
    int entries = 0;
    size_t i = 0;
    auto address_char = [](char ch) {
        return isxdigit((unsigned char)ch) || ch == '.' || ch == ':';
    };
    auto separator = [](char ch) { return ch == ' ' || ch == '\t' || ch == ','; };
    auto parse_error = [&](size_t at) {
        xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", fn, (int)at, t);
        pbuf_free(list);
        return (pbuf_t *)nullptr;
    };
    for (;;) {
        while (separator(t[i]))
            i++;
        if (!t[i])
            break;
        size_t start = i;
        while (address_char(t[i]))
            i++;
        if (i == start)
            return parse_error(i);
        std::string address(t + start, i - start);
        int width = -1;
        if (t[i] == '/') {
            i++;
            if (!isdigit((unsigned char)t[i]))
                return parse_error(i);
            leading_number(t + i, &width);
            while (isdigit((unsigned char)t[i]))
                i++;
        }
        if (t[i] && !separator(t[i]))
            return parse_error(i);
        if (ipaccess_add(list, address.c_str(), width) != 0) {
            xlog(XLOG_ERROR, "%s: Can't parse address %s\n", fn, address.c_str());
            pbuf_free(list);
            return nullptr;
        }
        entries++;
    }
    if (entries == 0) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *names)
{
    static const char *fn = "connector_findsatpools";
    pbuf_t *pools = pbuf_create(4, 4, PBUF_NOFREE);
    for (int n = 0; n < pbuf_size(names); n++) {
        std::string name = vtext((const vbuf_t *)pbuf_getat(names, n));
        satpool_t *pool = satpool_find(name.c_str());
        if (!pool)
            xlog(XLOG_INFO, "%s: %s can't find SAT pool %s\n", fn,
                 connector ? connector->name : "", name.c_str());
        // an unknown pool keeps its place, so that the list matches the names
        pbuf_append(pools, pool);
    }
    return pools;
}

// ---- one section ----------------------------------------------------------------------

void connector_createone(const char *name, conf_section_t *section, creation_t *cr)
{
    static const char *fn = "connector_createone";
    if (!name || !section || !cr)
        return;
    // 1: a template for INHERIT builds nothing
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >
        0) {
        if (connector_getbyname2(name, 1))
            xlog(XLOG_WARNING, "%s: added keyword VIRTUAL to existing connector %s is not supported\n",
                 fn, name);
        return;
    }
    // 2
    connector_t *c = connector_getbyname2(name, 1);
    bool first = c == nullptr;
    if (first)
        c = connector_create(name);
    cr->connector = c;
    cr->first = first ? 1 : 0;
    cr->failed = 0;
    cr->urlhandlers = nullptr;
    // 3: a draft of reset values; the published block stays in service
    // until this section is whole
    connector_conf_abandon(c);
    cr->conf = connector_conf_begin(c);
    connconf_t *d = cr->conf;
    d->protocol = c->protocol;
    d->refreshat = cr->now;
    int cur[3];
    connector_get_all_flags(c, cur);
    cr->flags[0] = CONN_F_RESET | (cur[0] & CONN_F_KEPT);
    cr->flags[1] = CONN_F2_RESET | (cur[1] & CONN_F2_KEPT);
    cr->flags[2] = CONN_F3_RESET | (cur[2] & CONN_F3_KEPT);
    if (cr->disable_messageoption <= 0)
        cr->flags[2] |= CONN_F3_ENABLE_MESSAGEOPTION;
    if (cr->disable_messagebody <= 0)
        cr->flags[2] |= CONN_F3_ENABLE_MESSAGEBODY;
    int tls_wanted = (cur[2] & (CONN_F3_TLS_CONNECT | CONN_F3_STARTTLS)) ? 1 : 0;
    if (cur[2] & CONN_F3_STARTTLS)
        d->tls = 1;
    if (cr->pdulog > 0)
        cr->flags[0] |= CONN_F_PDULOG;
    if (cr->pdulogdb > 0)
        cr->flags[1] |= CONN_F2_PDULOGDB;

    bool ok = read_logging(section, cr);
    long v = 0;
    if (ok) {
        // 5
        read_long(section, CONF_CONNECTOR_INSTANCES, 0, &v);
        d->instances = clamp_int(v);
        // 6 to 8
        ok = read_protocol(section, cr, &tls_wanted) && read_type(section, cr) &&
             protocol_defaults(cr) && (!first || module_serves(section, c));
    }
    if (ok) {
        // 9
        // delivery status notifications are asked for by the SMTP client
        connector_set_flag2(section, cr, CONF_CONNECTOR_DSN, CONN_KEY_OUT, P_SMTP, &cr->flags[0],
                            CONN_F_DSN);
        if (first || c->type == CONNECTOR_TYPE_OUTGOING) {
            ok = connector_setaddress(section, cr, &tls_wanted) == 0;
            long port = url_port(d->full_url);
            if (ok && c->type == CONNECTOR_TYPE_INCOMING && port >= 0 && port < 1024 &&
                geteuid() != 0)
                xlog(XLOG_WARNING, "%s: Only super-user can bind to ports < 1024, connector %s\n",
                     fn, c->name);
        } else {
            // the listening address of the first creation stays
            std::string address, sub;
            bool has_sub = false;
            if (kept_address(c, &address, &has_sub, &sub))
                ok = apply_address(cr, true, address, has_sub, sub, &tls_wanted) == 0;
        }
    }
    // 10 and 11
    if (ok)
        ok = read_tls(section, cr, tls_wanted);
    if (ok && c->protocol == PROTOCOL_SMTP) {
        d->maxmessagelength = 30000;
        if (cr->flags[0] & CONN_F_MX)
            d->idletimeout = 300;
    }
    // 12
    if (ok)
        ok = read_keys(section, cr);
    // 13
    if (ok && connector_set_pluginconfigs(c, &d->urlhandlers, cr->urlhandlers) != 0)
        ok = false;
    cr->urlhandlers = nullptr;
    if (!ok) {
        cr->rc = -1;
        cr->failed = 1;
        connector_conf_abandon(c);
        cr->conf = nullptr;
        if (first) {
            xlog(XLOG_WARNING, "%s: removing incorrect connector `%s'\n", fn, name);
            connector_free(c);
        }
        cr->connector = nullptr;
        return;
    }
    if (d->maxmessagelength == -1) {
        int64_t m = (int64_t)d->longmessage * (int64_t)d->messagelength;
        d->maxmessagelength = m > INT_MAX ? INT_MAX : m < 0 ? 0 : (int)m;
    }
    publish_section(cr);
    cr->conf = nullptr;
    if (first) {
        connectorstate_load(c);
        connector_add(c);
    } else {
        connector_resetretry(c);
    }
}

// ---- instances' retry state -------------------------------------------------------------

void connector_resetretry_cc(connectorchild_t *cc)
{
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d error %d\n", "connector_resetretry_cc",
          cc_name(cc), cc->lastlevel, cc->lastcommand, cc->lasterror);
    // a pin of its own: the current block, whatever the thread held before
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(c, &pin);
    int failed = cc->failedconnects;
    connector_update_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
    cc->failedconnects = failed;
    error_filter_t *filter = nullptr;
    if (conf && conf->error_limit_interval > 0 && conf->error_limit_maxcount > 0)
        filter = error_filter_create(conf->error_limit_interval, conf->error_limit_maxcount);
    error_filter_free(cc->error_limit);
    cc->error_limit = filter;
    connector_unpin(&pin);
}

void connector_resetretry(connector_t *connector)
{
    if (!connector)
        return;
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *cc = (connectorchild_t *)pbuf_getat(children, i);
        mutex_lock(cc->threadlock);
        bool parked = is_parked(cc->flags);
        if (!parked)
            cc->retry_reset = 1;
        mutex_unlock(cc->threadlock);
        // A running thread may be reading its retry values and error
        // filter: it renews them itself at its next safe point.
        if (parked)
            connector_resetretry_cc(cc);
    }
    pbuf_free(children);
}

// ---- all connectors ---------------------------------------------------------------------

void connector_reset_instances(connector_t *connector)
{
    if (!connector)
        return;
    mutex_lock(connector->flaglock);
    __atomic_fetch_or(&connector->flags2, CONN_F2_CLOSING, __ATOMIC_ACQ_REL);
    mutex_unlock(connector->flaglock);
}

int connector_get_instances(const connector_t *connector)
{
    if (!connector || is_closing(connector))
        return 0;
    const connconf_t *conf = connector_conf(connector);
    return conf ? conf->instances : 0;
}

int connector_reroute_if_gone(connector_t *connector)
{
    if (!connector)
        return 0;
    int f2 = load_flags2(connector);
    if (!(f2 & (CONN_F2_CLOSING | CONN_F2_BLOCKED)))
        return f2;
    CONNLOG(connector, XLOG_INFO, "%s: %s connector removed from config\n",
            "connector_reroute_if_gone", conn_name(connector));
    mutex_lock(connector->reroutelock);
    connector->last_reroute = 0;
    mutex_unlock(connector->reroutelock);
    connector_reroute_queue(connector, 1);
    return 0;
}

void connector_reroute_if_needed(void)
{
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++)
        connector_reroute_if_gone((connector_t *)pbuf_getat(all, i));
    pbuf_free(all);
}

void connector_check_reference(connector_t *connector, const char *name, const char *key, int *rc)
{
    if (!connector || !name || !*name)
        return;
    if (connector_getbyname2(name, 1) || connectorgroup_get(name))
        return;
    logserver_flush();
    xlog(XLOG_WARNING, "%s: %s %s target `%s' not found\n", "connector_check_reference",
         connector->name, key ? key : "", name);
    if (rc)
        *rc = -1;
}

void connector_proxy_ok(connector_t *connector, int *rc)
{
    if (!connector)
        return;
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(connector, &pin);
    std::vector<std::string> bad;
    if (conf && conf->proxies) {
        for (int i = 0; i < pbuf_size(conf->proxies->entries); i++) {
            const proxyentry_t *e = (const proxyentry_t *)pbuf_getat(conf->proxies->entries, i);
            if (!e || !e->name)
                continue;
            connector_t *target = connector_getbyname2(e->name, 1);
            if (target && target->type != CONNECTOR_TYPE_OUTGOING)
                bad.push_back(e->name);
        }
    }
    connector_unpin(&pin);
    for (const auto &name : bad) {
        logserver_flush();
        xlog(XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", "connector_proxy_ok",
             connector->name, name.c_str());
        if (rc)
            *rc = -1;
    }
}

void connector_isok(connector_t *connector, int *rc)
{
    if (!connector)
        return;
    connector_proxy_ok(connector, rc);
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(connector, &pin);
    if (conf) {
        connector_check_reference(connector, conf->failover, "FAILOVER", rc);
        connector_check_reference(connector, conf->failover_all, "FAILOVER_ALL", rc);
        connector_check_reference(connector, conf->dlr_failover, "DLR_FAILOVER", rc);
        connector_check_reference(connector, conf->redirect, "REDIRECT", rc);
        connector_check_reference(connector, conf->copy_to, "COPY_TO", rc);
    }
    connector_unpin(&pin);
}

void connectors_check_references(int *rc)
{
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (c && !is_closing(c))
            connector_isok(c, rc);
    }
    pbuf_free(all);
}

int connector_createall(dynconf3_t *dc3, int update, int test)
{
    static const char *fn = "connector_createall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    creation_t cr{};
    cr.update = update;
    cr.test = test;
    cr.now = xgetsecs2(fn);
    cr.dc3 = dc3;
    cr.vbuf = vbuf_create(0, 0);
    {
        RegistryWrite guard;
        if (!connectors)
            connectors = pbuf_create(16, 16, PBUF_NOFREE);
        if (!connector_tree)
            connector_tree = tree_create(TREE_NOFREE);
    }

    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++)
        connector_unload_plugins((connector_t *)pbuf_getat(all, i), nullptr);
    pbuf_free(all);

    // 3: the general keys
    std::string routedlr = general_text(dc3, CONF_ROUTEDLR);
    {
        std::lock_guard<std::mutex> g(routedlr_lock);
        routedlr_name = routedlr;
    }
    cr.connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0 ? 1 : 0;
    cr.connectorlog_names = dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0 ? 1 : 0;
    cr.default_charcode_text = clamp_int(dynconf3_get_long_value(dc3, CONF_DEFAULT_CHARCODE_TEXT, 0));
    dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &cr.logdb_events);
    dynconf3_get_string_value(dc3, CONF_SMPPTZ, &cr.smpptz);
    dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &cr.ucp_merr_to_mers_map);
    cr.pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0 ? 1 : 0;
    cr.pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0 ? 1 : 0;
    cr.disable_messagebody = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0);
    cr.disable_messageoption = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0);
    dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &cr.ssl_keyfile);
    dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &cr.ssl_password);
    if (cr.disable_messagebody > 0)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", fn);
    if (cr.disable_messageoption > 0)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", fn);
    xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", fn, routedlr.c_str(),
         cr.connectorlogdb ? "yes" : "no");

    // 4: the sections, in the snapshot's order (collected first: the walk
    // holds the configuration lock, which the section code may take)
    std::vector<SectionRef> sections;
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, collect_section, &sections);
    std::set<std::string> present;
    dynconf3_t *outer = tl_building;
    tl_building = dc3;
    for (auto &s : sections) {
        present.insert(trimmed(s.name.c_str()));
        connector_createone(s.name.c_str(), s.section, &cr);
    }
    tl_building = outer;

    // 5: connectors whose section is gone are removed now (not for the
    // length of the run: their threads and readers keep finding them until
    // the sections were read)
    all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (c && !present.count(trimmed(c->name)))
            connector_reset_instances(c);
    }
    for (int i = 0; i < pbuf_size(all); i++)
        connector_reroute_if_gone((connector_t *)pbuf_getat(all, i));
    pbuf_free(all);

    // 6, 7
    if (connectorgroup_create_all(dc3, test) != 0)
        cr.rc = -1;
    connectors_check_references(&cr.rc);

    vbuf_t **strings[] = {&cr.smpptz, &cr.logdb_events, &cr.ucp_merr_to_mers_map,
                          &cr.ssl_keyfile, &cr.ssl_password, &cr.vbuf};
    for (vbuf_t **v : strings) {
        vbuf_destroy(*v);
        *v = nullptr;
    }
    if (cr.rc == -1 && test) {
        xlog(XLOG_ERROR, "Could not create one or more connectors.\nServer not started.\nCheck "
                         "your configuration for errors, \"zorvd -verify\".\nCould it be that "
                         "zorvd is already running?\n");
        xlog(XLOG_CRITICAL, "zorvd: Not able to create connectors.\n");
        return 1;
    }
    orphans_reroute();
    // the global UCP maps read their files from the configuration being
    // applied, which is not yet current at the first creation
    tl_building = dc3;
    ucp_populate_network_tree();
    tl_building = outer;
    return 0;
}

// ==== reconfiguration pause and shut-down =================================================

void connector_set_pause_rounds(int rounds)
{
    lockall_rounds = rounds > 0 ? rounds : 45;
}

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
    int r = (cc->flags & CC_F_PAUSED_READER) || cc->readerthreadstate == ZORVTHREADSTATE_DEAD;
    mutex_unlock(cc->threadlock);
    return r;
}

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
            if (cc->pausing & 0x1)
                cc->flags = (cc->flags & ~CC_F_PAUSE_WORKER) | CC_F_PAUSED_WORKER | CC_F_PARKED;
            else
                cc->flags = (cc->flags & ~CC_F_PAUSED_WORKER) | CC_F_PAUSE_WORKER | CC_F_PARKED;
            mutex_unlock(cc->threadlock);
            workers.push_back(cc);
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
    cc->flags = (flags & ~requested) | acknowledged;
    cc->pausing |= isreader ? 0x2 : 0x1;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n", fn,
          cc_name(cc), flags, requested, isreader ? "reader" : "writer");
    mutex_lock(cc->refreshlock);
    // a safe point: the thread's pins move to the blocks the refresh made
    connector_pins_renew();
    const connconf_t *conf = connector_conf(cc->connector);
    time_t now = xgetsecs2(fn);
    time_t limit = now + (conf ? conf->opsentexpires : 0) + 10;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", fn, cc_name(cc),
          (void *)cc->opssent_lock);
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

int cc_bounce(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s signalling a bounce\n", "cc_bounce", cc_name(cc));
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
    cc_setflags(cc, CC_F_TERMINATE | (cc->csm ? CC_F_BOUNCE : 0));
}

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
    connector_clearflags(c, 0, CONN_F_STATIC);
    if (c->type != ctx->type)
        return;
    if (!csm_handle_event(cc->csm, ctx->terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE, nullptr))
        cc_bounce(cc);
}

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
    CCLOG(cc, XLOG_DEBUG, "%s: enter %s\n", fn, cc_name(cc));
    cc_clearflags(cc, CC_F_BOUNCE);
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

void connector_gentlecloseall(int terminate, connectorchild_t *initiator)
{
    static const char *fn = "connector_gentlecloseall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    connector_closing_t ctx{CONNECTOR_TYPE_OUTGOING, terminate, initiator, 0};
    connector_foreach(connectorchild_closeall0, &ctx);
    xpause(100);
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
    if (!initiator)
        return;
    for (int i = 0; i < 200; i++) {
        ctx.count = 0;
        connector_foreach(connectorchild_closeall2, &ctx);
        xlog(XLOG_DEBUG, "%s: count=%d\n", fn, ctx.count);
        if (ctx.count == 0)
            break;
        xpause(100);
    }
}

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
        if ((proxies != nullptr) != (isproxy != 0)) {
            CONNLOG(c, XLOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n", fn,
                    conn_name(c), isproxy, proxies);
            continue;
        }
        wave.push_back(c);
    }
    pbuf_free(all);
    int signalled = 0;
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
