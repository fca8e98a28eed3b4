// Session proxying (see proxy.h): a PROXY value, the pairing of client
// sessions with instances of the target connectors, and the relaying of
// logins, logouts, messages and the end of either side.
#include "proxy.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cmr.h"
#include "deadline.h"
#include "connectorconnect.h"
#include "connectorlog-internal.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorthread.h"
#include "csm.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "util.h"

namespace {

// a partner as the lists hold it, copied out so that it can be used after
// the list's lock is given up
struct Partner {
    connector_t *connector;
    int instance;
};

// What a call must do once its locks are given up: wake instances and give
// back sent operations.
struct After {
    std::vector<std::pair<connectorchild_t *, int>> wakes;
    std::vector<connectorchild_t *> flushes;
    void run()
    {
        for (auto &w : wakes)
            cc_wakeup(w.first, w.second);
        for (connectorchild_t *cc : flushes)
            connector_ccops_flush(cc);
        wakes.clear();
        flushes.clear();
    }
};

// Pairing ids: a new one for every pairing a master makes, so that none
// is ever met twice.
std::atomic<unsigned long long> g_last_pairing{0};

unsigned long long fresh_pairing()
{
    return ++g_last_pairing;
}

unsigned long long pairing_of(connectorchild_t *cc)
{
    return cc && cc->proxyinfo ? __atomic_load_n(&cc->proxyinfo->pairing, __ATOMIC_ACQUIRE) : 0;
}

// under the record's lock
void set_pairing_locked(proxyinfo_t *pi, unsigned long long id)
{
    __atomic_store_n(&pi->pairing, id, __ATOMIC_RELEASE);
}

// A partner acting on the instance's pairing (under the record's lock,
// once it has seen the pairing is the one it acts on) holds it until its
// after-actions (operations given back, the client's logout answer) are
// done: the instance starts no new pairing before, which those actions
// would otherwise hit. counter: acting, or answering for the logout answer
// (which also keeps the client's session, see logout_relayed).
void hold_pairing_locked(int *counter)
{
    __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

void release_pairing(int *counter)
{
    __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

bool pairing_held(proxyinfo_t *pi)
{
    return __atomic_load_n(&pi->acting, __ATOMIC_ACQUIRE) > 0 ||
           __atomic_load_n(&pi->answering, __ATOMIC_ACQUIRE) > 0;
}

// An event of pairing id for a partner. A state machine checks the id
// when the event arrives: the instance may have ended that pairing and
// begun another since.
void wake_partner(connectorchild_t *cc, int event, unsigned long long id)
{
    if (!cc)
        return;
    if (cc->csm)
        csm_handle_event(cc->csm, (csm_event_t)event, &id);
    else
        cc_wakeup(cc, event);
}

void wake_all_gone(connectorchild_t *cc, unsigned long long id)
{
    wake_partner(cc, CSM_EVENT_ALL_PROXIES_GONE, id);
}

const char *name_of(const connector_t *c)
{
    return c && c->name ? c->name : "<unknown>";
}

int flags_of(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return 0;
    mutex_lock(cc->proxyinfo->flaglock);
    int f = cc->proxyinfo->flags;
    mutex_unlock(cc->proxyinfo->flaglock);
    return f;
}

int state_of(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->threadlock);
    int s = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    return s;
}

// ORs bits in; an instance without state machine that becomes
// disconnecting has its sent operations given back afterwards
int set_flags(connectorchild_t *cc, int bits, After &after)
{
    if (!cc || !cc->proxyinfo)
        return 0;
    proxyinfo_t *pi = cc->proxyinfo;
    mutex_lock(pi->flaglock);
    int old = pi->flags;
    pi->flags |= bits;
    int now = pi->flags;
    mutex_unlock(pi->flaglock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x | 0x%02x => new 0x%02x\n", "cc_setproxyflag",
          cc_name(cc), old, bits, now);
    if (!(old & PROXYINFO_DISCONNECTING) && (now & PROXYINFO_DISCONNECTING) && !cc->csm)
        after.flushes.push_back(cc);
    return now;
}

void clear_flags(connectorchild_t *cc, int bits)
{
    if (!cc || !cc->proxyinfo)
        return;
    proxyinfo_t *pi = cc->proxyinfo;
    mutex_lock(pi->flaglock);
    int old = pi->flags;
    pi->flags &= ~bits;
    int now = pi->flags;
    mutex_unlock(pi->flaglock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x & ~0x%02x => new 0x%02x\n", "cc_clearproxyflag",
          cc_name(cc), old, bits, now);
}

void log_state_change(connectorchild_t *cc, int old, int state)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old %d new %d\n", "cc_setproxystate", cc_name(cc), old, state);
}

void after_state_change(connectorchild_t *cc, int state, After &after)
{
    if (state == PROXY_FREE)
        clear_flags(cc, PROXYINFO_DISCONNECTING);
    // a state machine is told by whoever paired it, once the pairing is done
    if ((state == PROXY_CONNECTING || state == PROXY_CONNECTED) && !cc->csm)
        after.wakes.emplace_back(cc, CSM_EVENT_OK_TO_CONNECT);
}

void set_state(connectorchild_t *cc, int state, After &after)
{
    if (!cc)
        return;
    mutex_lock(cc->threadlock);
    int old = cc->proxy_state;
    cc->proxy_state = state;
    mutex_unlock(cc->threadlock);
    log_state_change(cc, old, state);
    after_state_change(cc, state, after);
}

// Claims a free instance: idle, PROXY_FREE and not aborting. The test and
// the claim are one step under threadlock, so two masters never share it.
bool claim(connectorchild_t *cc, After &after)
{
    if (!cc || !cc->proxyinfo)
        return false;
    mutex_lock(cc->threadlock);
    int state = cc->threadstate, rstate = cc->readerthreadstate, pstate = cc->proxy_state;
    int flags = cc->flags;
    bool free = state == ZORVTHREADSTATE_IDLE && pstate == PROXY_FREE &&
                !(flags & (CC_F_ABORT | CC_F_CLOSING)) && !pairing_held(cc->proxyinfo);
    if (free)
        cc->proxy_state = PROXY_CONNECTING;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s cc has state %d readerstate %d proxy state %d flags 0x%02x\n",
          "proxy_cc_is_free", cc_name(cc), state, rstate, pstate, flags);
    if (!free)
        return false;
    clear_flags(cc, ~0);
    log_state_change(cc, pstate, PROXY_CONNECTING);
    after_state_change(cc, PROXY_CONNECTING, after);
    return true;
}

connectorchild_t *find_free_child(connectorchild_t *master, connector_t *connector, After &after)
{
    if (!connector)
        return nullptr;
    int oldstate;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    mutex_lock(connector->childlock);
    int n = pbuf_size(connector->children);
    CCLOG(master, XLOG_DEBUG, "%s: %s checking amongst %d children for %s\n",
          "proxy_find_free_child", cc_name(master), n, name_of(connector));
    connectorchild_t *found = nullptr;
    for (int i = 0; i < n && !found; i++) {
        connectorchild_t *cc = (connectorchild_t *)pbuf_getat(connector->children, i);
        if (cc && claim(cc, after))
            found = cc;
    }
    mutex_unlock(connector->childlock);
    pthread_setcancelstate(oldstate, nullptr);
    return found;
}

proxyentryinfo_t *entry_at(proxyinfo_t *pi, int i)
{
    return (proxyentryinfo_t *)pbuf_getat(pi->entries, i);
}

std::vector<Partner> partners_locked(proxyinfo_t *pi)
{
    std::vector<Partner> out;
    for (int i = 0; i < pbuf_size(pi->entries); i++)
        if (proxyentryinfo_t *e = entry_at(pi, i))
            out.push_back({e->connector, e->instance});
    return out;
}

std::vector<Partner> partners_of(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return {};
    mutex_lock(cc->proxyinfo->lock);
    std::vector<Partner> out = partners_locked(cc->proxyinfo);
    mutex_unlock(cc->proxyinfo->lock);
    return out;
}

connectorchild_t *resolve(const Partner &p)
{
    return connector_getchild(p.connector, p.instance);
}

// pins the connector's configuration; its proxy configuration or NULL
proxyconfig_t *config_of(connectorchild_t *cc, connector_pin_t *pin)
{
    const connconf_t *conf = cc ? connector_pin(cc->connector, pin) : nullptr;
    return conf ? conf->proxies : nullptr;
}

// links slave into master's list and master into slave's; both locks held
void link_locked(connectorchild_t *master, connectorchild_t *slave)
{
    if (master->proxyinfo->pairing == 0)
        set_pairing_locked(master->proxyinfo, fresh_pairing());
    set_pairing_locked(slave->proxyinfo, master->proxyinfo->pairing);
    pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(slave));
    pbuf_clear(slave->proxyinfo->entries);
    pbuf_append(slave->proxyinfo->entries, proxyentryinfo_create(master));
    proxyinfo_t *spi = slave->proxyinfo;
    int raw = flags_of(master) & PROXYINFO_RAW;
    mutex_lock(spi->flaglock);
    spi->flags = (spi->flags & ~PROXYINFO_RAW) | raw;
    mutex_unlock(spi->flaglock);
}

void entryinfo_free_hook(proxyentryinfo_t *info)
{
    proxyentryinfo_free(info);
}

proxyentryinfo_t *entryinfo_dup_hook(const proxyentryinfo_t *info)
{
    proxyentryinfo_t *copy = (proxyentryinfo_t *)zorv_calloc(1, sizeof *copy);
    *copy = *info;
    return copy;
}

bool alive_state(int s)
{
    return s == PROXY_CONNECTED || s == PROXY_SLAVE;
}

// Pairs master with a free instance of the first resolvable target; 1
// paired. *busy names the target when it had no free instance (the caller
// may wait for one, and says so), else stays NULL.
int next_instance(connectorchild_t *master, connector_t **busy)
{
    static const char *fn = "connector_getnextproxyinstance";
    connector_pin_t pin{};
    proxyconfig_t *config = config_of(master, &pin);
    if (!config || !master->proxyinfo) {
        connector_unpin(&pin);
        return 0;
    }
    mutex_lock(config->lock);
    int n = pbuf_size(config->entries);
    connector_t *chosen = nullptr;
    if (n > 0) {
        int idx = config->next >= 0 && config->next < n ? config->next : 0;
        for (int tries = 0; tries < n && !chosen; tries++) {
            proxyentry_t *e = (proxyentry_t *)pbuf_getat(config->entries, idx);
            CCLOG(master, XLOG_DEBUG2, "%s: %s proxies at %p index %d gives entry at %p\n", fn,
                  cc_name(master), (void *)config, idx, (void *)e);
            // Only load balancing moves the shared start: without it every
            // session starts at the first entry again, so a later entry
            // serves only while the ones before it cannot be resolved.
            if (config->flags & PROXYCONFIG_LB)
                config->next = (idx + 1) % n;
            chosen = proxy_get_connector(master, e);
            idx = (idx + 1) % n;
        }
    }
    int rc = 0;
    if (chosen) {
        CCLOG(master, XLOG_DEBUG2, "%s: %s no proxy found, looking for a new instance\n", fn,
              cc_name(master));
        After after;
        connectorchild_t *slave = find_free_child(master, chosen, after);
        if (slave) {
            proxy_connect(master, slave, 1);
            rc = 1;
        } else {
            *busy = chosen;
        }
        mutex_unlock(config->lock);
        after.run();
    } else {
        mutex_unlock(config->lock);
    }
    connector_unpin(&pin);
    return rc;
}

// proxy_connect_multi; *busy (when given) is set when no instance was
// paired although a target could be resolved.
int connect_multi(connectorchild_t *master, bool *busy)
{
    static const char *fn = "proxy_connect_multi";
    connector_pin_t pin{};
    proxyconfig_t *config = config_of(master, &pin);
    if (!config || !master->proxyinfo) {
        connector_unpin(&pin);
        return 0;
    }
    After after;
    mutex_lock(config->lock);
    mutex_lock(master->proxyinfo->lock);
    CCLOG(master, XLOG_DEBUG, "%s: %s enter with %d proxy slaves\n", fn, cc_name(master),
          pbuf_size(master->proxyinfo->entries));
    pbuf_clear(master->proxyinfo->entries);
    set_pairing_locked(master->proxyinfo, fresh_pairing());
    set_state(master, PROXY_CONNECTED, after);
    int paired = 0, resolved = 0;
    for (int i = 0; i < pbuf_size(config->entries); i++) {
        connector_t *target = proxy_get_connector(master, (proxyentry_t *)pbuf_getat(config->entries, i));
        if (!target)
            continue;
        resolved++;
        connectorchild_t *slave = find_free_child(master, target, after);
        if (!slave) {
            CCLOG(master, XLOG_DEBUG2, "%s: %s no free child for connector %s\n", fn,
                  cc_name(master), name_of(target));
            continue;
        }
        mutex_lock(slave->proxyinfo->lock);
        link_locked(master, slave);
        mutex_unlock(slave->proxyinfo->lock);
        paired++;
    }
    // A session without any partner would wait for a login answer that
    // never comes: it is refused like one whose single target is busy.
    if (paired == 0) {
        set_state(master, PROXY_FREE, after);
        set_pairing_locked(master->proxyinfo, 0);
        if (busy)
            *busy = resolved > 0;
    }
    mutex_unlock(master->proxyinfo->lock);
    mutex_unlock(config->lock);
    connector_unpin(&pin);
    after.run();
    return paired > 0 ? 1 : 0;
}

// "can't find free proxy instance": a client reconnecting as fast as it
// can would write it many times a second, so one line a second per
// connector at most, with the number of lines left out since the last.
void warn_no_free_instance(connectorchild_t *master, connector_t *target)
{
    connector_pin_t pin{};
    proxyconfig_t *config = config_of(master, &pin);
    int left_out = 0;
    if (config) {
        const long long now = deadline_now_ms();
        long long last = __atomic_load_n(&config->warned_ms, __ATOMIC_RELAXED);
        if ((last != 0 && now - last < 1000) ||
            !__atomic_compare_exchange_n(&config->warned_ms, &last, now, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED)) {
            __atomic_add_fetch(&config->warn_left_out, 1, __ATOMIC_RELAXED);
            connector_unpin(&pin);
            return;
        }
        left_out = __atomic_exchange_n(&config->warn_left_out, 0, __ATOMIC_RELAXED);
    }
    connector_unpin(&pin);
    if (left_out > 0)
        CCLOG(master, XLOG_WARNING,
              "%s: %s can't find free proxy instance on connector %s (and %d more like it left "
              "out)\n",
              "connector_getnextproxyinstance", cc_name(master), name_of(target), left_out);
    else
        CCLOG(master, XLOG_WARNING, "%s: %s can't find free proxy instance on connector %s\n",
              "connector_getnextproxyinstance", cc_name(master), name_of(target));
}

} // namespace

extern "C" {

// ==== records ============================================================================

proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc)
{
    proxyentryinfo_t *e = (proxyentryinfo_t *)zorv_calloc(1, sizeof *e);
    if (cc) {
        e->connector = cc->connector;
        e->instance = cc->instance;
        e->pairing = pairing_of(cc);
        e->session_no = cc_session_no(cc);
    }
    xlog(XLOG_DEBUG2, "%s: %p\n", "proxyentryinfo_create", (void *)e);
    return e;
}

void proxyentryinfo_free(void *entryinfo)
{
    if (!entryinfo)
        return;
    xlog(XLOG_DEBUG2, "%s: %p\n", "proxyentryinfo_free", entryinfo);
    zorv_free(entryinfo);
}

proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo)
{
    proxytrninfo_t *t = (proxytrninfo_t *)zorv_calloc(1, sizeof *t);
    t->trn = trn;
    t->entryinfo = entryinfo;
    xlog(XLOG_DEBUG2, "%s: %p\n", "proxytrninfo_create", (void *)t);
    return t;
}

void proxytrninfo_free(void *trninfo)
{
    proxytrninfo_t *t = (proxytrninfo_t *)trninfo;
    if (!t)
        return;
    xlog(XLOG_DEBUG2, "%s: %p\n", "proxytrninfo_free", trninfo);
    proxyentryinfo_free(t->entryinfo);
    zorv_free(t);
}

proxyinfo_t *proxyinfo_create(void)
{
    proxyinfo_t *pi = (proxyinfo_t *)zorv_calloc(1, sizeof *pi);
    pi->current = -1;
    pi->flaglock = mutex_create_spinlock2("proxyinfo_create");
    pi->lock = mutex_create2("proxyinfo_create");
    pi->entries = pbuf_create(4, 8, proxyentryinfo_free);
    pi->trnmap = tcmapnew();
    xlog(XLOG_DEBUG2, "%s: %p\n", "proxyinfo_create", (void *)pi);
    return pi;
}

void proxyinfo_free(proxyinfo_t *pi)
{
    if (!pi)
        return;
    xlog(XLOG_DEBUG2, "%s: %p\n", "proxyinfo_free", (void *)pi);
    if (pi->trnmap) {
        proxy_clear_trnmap_locked(pi);
        tcmapdel(pi->trnmap);
    }
    pbuf_free(pi->entries);
    if (pi->login_qe)
        qe_free(pi->login_qe);
    mutex_destroy(pi->flaglock);
    mutex_destroy(pi->lock);
    zorv_free(pi);
}

int proxy_clear_trnmap_locked(proxyinfo_t *pi)
{
    if (!pi || !pi->trnmap)
        return 0;
    int n = 0;
    tcmapiterinit(pi->trnmap);
    int ksz;
    const void *k;
    while ((k = tcmapiternext(pi->trnmap, &ksz))) {
        int vsz = 0;
        const void *v = tcmapget(pi->trnmap, k, ksz, &vsz);
        if (v && vsz == (int)sizeof(void *)) {
            proxytrninfo_t *t;
            memcpy(&t, v, sizeof t);
            proxytrninfo_free(t);
            n++;
        }
    }
    tcmapclear(pi->trnmap);
    return n;
}

void proxyentry_free(void *entry)
{
    proxyentry_t *e = (proxyentry_t *)entry;
    if (!e)
        return;
    zorv_free(e->name);
    zorv_free(e);
}

void proxyconfig_free(proxyconfig_t *config)
{
    if (!config)
        return;
    for (int i = 0; i < pbuf_size(config->entries); i++) {
        proxyentry_t *e = (proxyentry_t *)pbuf_getat(config->entries, i);
        if (e)
            zorv_free(e->name);
    }
    pbuf_free(config->entries);
    mutex_destroy(config->lock);
    zorv_free(config);
}

proxyconfig_t *proxy_parse(const char *text)
{
    static const char *fn = "proxy_parse";
    if (!text || !*text) {
        xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", fn);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: parse `%s'\n", fn, text);
    // names up to a "/", then one option word
    const char *slash = strchr(text, '/');
    std::string names = slash ? std::string(text, (size_t)(slash - text)) : std::string(text);
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < names.size()) {
        i = names.find_first_not_of(", \t", i);
        if (i == std::string::npos)
            break;
        size_t end = names.find_first_of(", \t", i);
        if (end == std::string::npos)
            end = names.size();
        entries.push_back(names.substr(i, end - i));
        i = end;
    }
    proxyconfig_t *config = (proxyconfig_t *)zorv_calloc(1, sizeof *config);
    config->lock = mutex_create_spinlock2(fn);
    // the names are freed by proxyconfig_free, the entries by the array
    config->entries = pbuf_create(4, 4, nullptr);
    if (slash) {
        if (strcmp(slash + 1, "LB") == 0)
            config->flags |= PROXYCONFIG_LB;
        else if (strcmp(slash + 1, "MULTI") == 0)
            config->flags |= PROXYCONFIG_MULTI;
    }
    for (size_t n = 0; n < entries.size(); n++) {
        xlog(XLOG_DEBUG2, n + 1 < entries.size() ? "%s: add entry for %s\n"
                                                 : "%s: add final entry for %s\n",
             fn, entries[n].c_str());
        proxyentry_t *e = (proxyentry_t *)zorv_calloc(1, sizeof *e);
        e->name = xstrdup(entries[n].c_str());
        pbuf_append(config->entries, e);
    }
    if (entries.size() > 1 && !(config->flags & PROXYCONFIG_LB))
        config->flags |= PROXYCONFIG_ROUNDROBIN;
    return config;
}

// ==== state and flags ====================================================================

void connector_clearmyproxy(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return;
    proxyinfo_t *pi = cc->proxyinfo;
    // A partner still finishing its part of the instance's last pairing
    // (its wake-ups, the operations it gives back) would hit the new one:
    // it is given the moment it needs, and never more than a second.
    for (int i = 0; i < 1000 && pairing_held(pi); i++)
        xpause(1);
    clear_flags(cc, PROXYINFO_DISCONNECTING);
    mutex_lock(pi->lock);
    pbuf_clear(pi->entries);
    set_pairing_locked(pi, 0);
    pi->current = -1;
    // a callback of an earlier session would answer a client that is gone
    pi->post_login_response = pi->post_logout_response = nullptr;
    mutex_unlock(pi->lock);
    After after;
    set_state(cc, PROXY_FREE, after);
    after.run();
}

int cc_getproxystate(connectorchild_t *cc)
{
    return state_of(cc);
}

void cc_setproxystate(connectorchild_t *cc, int state)
{
    After after;
    set_state(cc, state, after);
    after.run();
}

int cc_getproxyflags(connectorchild_t *cc)
{
    return flags_of(cc);
}

int cc_setproxyflag(connectorchild_t *cc, int bits)
{
    After after;
    int now = set_flags(cc, bits, after);
    after.run();
    return now;
}

void cc_clearproxyflag(connectorchild_t *cc, int bits)
{
    clear_flags(cc, bits);
}

// ==== pairing ============================================================================

int proxy_cc_is_free(connectorchild_t *cc)
{
    After after;
    bool free = claim(cc, after);
    after.run();
    return free ? 1 : 0;
}

connectorchild_t *proxy_find_free_child(connectorchild_t *master, connector_t *connector)
{
    After after;
    connectorchild_t *cc = find_free_child(master, connector, after);
    after.run();
    return cc;
}

connector_t *proxy_get_connector(connectorchild_t *master, proxyentry_t *entry)
{
    if (!entry)
        return nullptr;
    if (!entry->connector) {
        entry->connector = entry->name ? connector_getbyname(entry->name) : nullptr;
        if (!entry->connector)
            CCLOG(master, XLOG_WARNING, "%s: %s can't find proxy connector `%s'\n",
                  "proxy_get_connector", cc_name(master), entry->name ? entry->name : "");
    }
    return entry->connector;
}

void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int clearmaster)
{
    if (!master || !slave || !master->proxyinfo || !slave->proxyinfo || master == slave)
        return;
    CCLOG(master, XLOG_DEBUG, "%s: %s connecting with %s proxymaster flags 0x%02x\n",
          "proxy_connect", cc_name(master), cc_name(slave), flags_of(master));
    After after;
    mutex_lock(master->proxyinfo->lock);
    mutex_lock(slave->proxyinfo->lock);
    if (clearmaster) {
        pbuf_clear(master->proxyinfo->entries);
        set_pairing_locked(master->proxyinfo, fresh_pairing());
    }
    set_state(master, PROXY_CONNECTED, after);
    link_locked(master, slave);
    mutex_unlock(slave->proxyinfo->lock);
    mutex_unlock(master->proxyinfo->lock);
    after.run();
}

int connector_getnextproxyinstance(connectorchild_t *master)
{
    connector_t *busy = nullptr;
    int rc = next_instance(master, &busy);
    if (busy)
        warn_no_free_instance(master, busy);
    return rc;
}

int proxy_connect_multi(connectorchild_t *master)
{
    return connect_multi(master, nullptr);
}

int connector_getproxyinstance(connectorchild_t *master)
{
    if (!master || !master->proxyinfo)
        return 0;
    connector_clearmyproxy(master);
    connector_pin_t pin{};
    proxyconfig_t *config = config_of(master, &pin);
    bool multi = config && (config->flags & PROXYCONFIG_MULTI);
    connector_unpin(&pin);
    // A partner still ending its instance's last pairing is not free, for
    // up to a second (connector_clearmyproxy): a client that comes back at
    // once waits for it rather than being turned away.
    const long long until = deadline_now_ms() + PROXY_PARTNER_WAIT_MS;
    for (;;) {
        connector_t *busy = nullptr;
        bool multi_busy = false;
        int rc = multi ? connect_multi(master, &multi_busy) : next_instance(master, &busy);
        if (rc || (!busy && !multi_busy))
            return rc;
        if (deadline_now_ms() >= until || connector_shouldterminate(master)) {
            if (busy)
                warn_no_free_instance(master, busy);
            return 0;
        }
        xpause(10);
    }
}

// ==== relaying ===========================================================================

int proxy_send_to(connectorchild_t *cc, QE *qe, connector_t *connector, int number)
{
    if (!qe)
        return 0;
    int flags = flags_of(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s routing new qe to %s,%d (disconnect flag is 0x%02x)\n",
          "proxy_send_to", cc_name(cc), name_of(connector), number,
          flags & PROXYINFO_DISCONNECTING);
    qe_option_replaceint(qe, QAP_OPTION_INSTANCE, number);
    if (flags & PROXYINFO_DISCONNECTING)
        cc_setproxyflag(connector_getchild(connector, number), PROXYINFO_IDLE_AFTER_LOGOUT);
    return connector_addqe_and_log(cc, connector, qe, 0, nullptr);
}

void proxy_send_to_all(connectorchild_t *cc, QE *qe)
{
    if (!qe)
        return;
    for (const Partner &p : partners_of(cc))
        proxy_send_to(cc, qe_duplicate(qe), p.connector, p.instance);
}

void proxy_wakeup_all(connectorchild_t *cc, int event)
{
    const unsigned long long id = pairing_of(cc);
    for (const Partner &p : partners_of(cc))
        wake_partner(resolve(p), event, id);
}

int proxy_login(connectorchild_t *master, QE *qe, int trn, proxy_post_response_t callback)
{
    if (!master || !master->proxyinfo) {
        qe_free(qe);
        return 0;
    }
    proxyinfo_t *pi = master->proxyinfo;
    mutex_lock(master->threadlock);
    bindtype_t bindtype = master->bindtype;
    mutex_unlock(master->threadlock);
    mutex_lock(pi->lock);
    std::vector<Partner> partners = partners_locked(pi);
    const unsigned long long id = pi->pairing;
    CCLOG(master, XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", "proxy_login",
          cc_name(master), trn, (int)partners.size());
    clear_flags(master, PROXYINFO_LOGIN_ANSWERED);
    pi->login_refused = 0;
    pi->login_trn = trn;
    // read on the client's session: the answer is for that one only
    pi->login_session_no = cc_session_no(master);
    pi->post_login_response = callback;
    if (pi->login_qe)
        qe_free(pi->login_qe);
    pi->login_qe = qe;
    std::vector<QE *> copies;
    for (size_t i = 0; i < partners.size(); i++)
        copies.push_back(qe ? qe_duplicate(qe) : nullptr);
    mutex_unlock(pi->lock);
    // The copies are queued with the master's lock given up: queueing
    // looks at the sender's partner list under that same lock.
    for (size_t i = 0; i < partners.size(); i++) {
        if (connectorchild_t *p = resolve(partners[i])) {
            mutex_lock(p->threadlock);
            p->bindtype = bindtype;
            mutex_unlock(p->threadlock);
        }
        if (copies[i])
            proxy_send_to(master, copies[i], partners[i].connector, partners[i].instance);
    }
    for (const Partner &p : partners)
        wake_partner(resolve(p), CSM_EVENT_BIND, id);
    return (int)partners.size();
}

int proxy_login_reply(connectorchild_t *slave, QE *qe, int fatal)
{
    static const char *fn = "proxy_login_reply";
    if (!slave || !slave->proxyinfo) {
        qe_free(qe);
        return 0;
    }
    // the masters are taken from the slave's list under its own lock,
    // which is given up before any master's lock is taken
    std::vector<Partner> masters = partners_of(slave);
    const unsigned long long pairing = pairing_of(slave);
    CCLOG(slave, XLOG_DEBUG, "%s: %s enter with %d proxy partners, fatal: %s\n", fn,
          cc_name(slave), (int)masters.size(), fatal ? "yes" : "no");
    After after;
    if (!fatal)
        set_state(slave, PROXY_SLAVE, after);
    int answered = 0;
    for (size_t i = 0; i < masters.size(); i++) {
        connectorchild_t *master = resolve(masters[i]);
        if (!master || !master->proxyinfo)
            continue;
        proxyinfo_t *pi = master->proxyinfo;
        mutex_lock(pi->lock);
        if (pairing != 0 && pi->pairing != pairing) {
            // an answer for a client that is gone: the instance serves
            // another one now, which did not ask
            mutex_unlock(pi->lock);
            CCLOG(slave, XLOG_DEBUG, "%s: %s master %s has left the pairing, answer dropped\n",
                  fn, cc_name(slave), cc_name(master));
            continue;
        }
        int flags = flags_of(master);
        CCLOG(slave, XLOG_DEBUG2,
              "%s: %s proxy cc %d is %s in state %d, would send login reply with trn %d master "
              "proxy flags 0x%02x\n",
              fn, cc_name(slave), (int)i, cc_name(master), state_of(master), pi->login_trn, flags);
        proxy_post_response_t callback = nullptr;
        int trn = pi->login_trn;
        const unsigned long long session_no = pi->login_session_no;
        if (!(flags & PROXYINFO_LOGIN_ANSWERED)) {
            set_flags(master, PROXYINFO_LOGIN_ANSWERED, after);
            callback = pi->post_login_response;
            if (fatal)
                pi->login_refused = 1;
        }
        bool refused = pi->login_refused != 0;
        mutex_unlock(pi->lock);
        if (callback) {
            QE *copy = qe ? qe_duplicate(qe) : nullptr;
            if (copy)
                qe_option_replaceint(copy, QAP_OPTION_INSTANCE, master->instance);
            callback(master, copy, trn, session_no);
            answered++;
        }
        // Marked disconnecting only once the answer is on its way: a
        // master that saw the mark first could end the session before the
        // client has its answer. A client refused (just now, or by another
        // partner whose refusal came first and may still be posting its
        // answer) was not logged in, so its session has nothing to give
        // back, and giving back the session's operations would drop that
        // very answer.
        // The pairing is looked at again: the client may have gone while
        // its answer was on its way, and the next one is not to be cut off.
        if (fatal) {
            After mark;
            mutex_lock(pi->lock);
            const bool still = pairing == 0 || pi->pairing == pairing;
            if (still)
                set_flags(master, PROXYINFO_DISCONNECTING, mark);
            mutex_unlock(pi->lock);
            if (refused)
                mark.flushes.clear();
            mark.run();
        }
    }
    qe_free(qe);
    after.run();
    return answered;
}

int proxy_logout(connectorchild_t *master, QE *qe, int trn, proxy_post_response_t callback)
{
    if (!master || !master->proxyinfo) {
        qe_free(qe);
        return 0;
    }
    proxyinfo_t *pi = master->proxyinfo;
    After after;
    mutex_lock(pi->lock);
    std::vector<Partner> partners = partners_locked(pi);
    CCLOG(master, XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", "proxy_logout",
          cc_name(master), trn, (int)partners.size());
    set_flags(master, PROXYINFO_DISCONNECTING, after);
    pi->logout_trn = trn;
    pi->logout_session_no = cc_session_no(master);
    pi->post_logout_response = callback;
    pi->logout_at_ms = deadline_now_ms();
    mutex_unlock(pi->lock);
    after.run();
    if (qe)
        for (const Partner &p : partners)
            proxy_send_to(master, qe_duplicate(qe), p.connector, p.instance);
    qe_free(qe);
    return (int)partners.size();
}

void proxy_disconnect(connectorchild_t *cc)
{
    proxy_end_side(cc, 0);
}

int proxy_end_side(connectorchild_t *cc, unsigned long long pairing)
{
    static const char *fn = "proxy_disconnect";
    if (!cc || !cc->proxyinfo)
        return 0;
    proxyinfo_t *pi = cc->proxyinfo;
    After after;
    mutex_lock(pi->lock);
    if (pairing != 0 && pi->pairing != pairing) {
        mutex_unlock(pi->lock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s has left that pairing, nothing to end\n", fn, cc_name(cc));
        return 0;
    }
    const unsigned long long id = pi->pairing;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s shutting down, clearing proxy list with %d entries\n", fn,
          cc_name(cc), pbuf_size(pi->entries));
    set_flags(cc, PROXYINFO_DISCONNECTING, after);
    pbuf_clear(pi->entries);
    __atomic_store_n(&pi->ended, id, __ATOMIC_RELEASE);
    hold_pairing_locked(&pi->acting);
    mutex_unlock(pi->lock);
    after.run();
    release_pairing(&pi->acting);
    wake_all_gone(cc, id);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", fn, cc_name(cc));
    return 1;
}

int proxy_pairing_over(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return 0;
    unsigned long long now = pairing_of(cc);
    return now != 0 && __atomic_load_n(&cc->proxyinfo->ended, __ATOMIC_ACQUIRE) == now ? 1 : 0;
}

namespace {

// proxy_disconnect_slave for the slave's side of pairing id (any pairing
// for 0): the master is touched only while it is still in that pairing.
// How many of the master's partners are alive after it; -1 when the
// master has moved on.
int detach_slave(connectorchild_t *master, connectorchild_t *slave, unsigned long long id)
{
    static const char *fn = "proxy_disconnect_slave";
    cc_setflags(slave, CC_F_ABORT);
    proxyinfo_t *pi = master->proxyinfo;
    After after;
    // a worker asleep in its wait would let go of the instance only when
    // it next looks, up to a second later
    if (!slave->csm)
        after.wakes.emplace_back(slave, CSM_EVENT_READ_FATAL);
    mutex_lock(pi->lock);
    if (id != 0 && pi->pairing != id) {
        mutex_unlock(pi->lock);
        CCLOG(master, XLOG_DEBUG2, "%s: %s has left the pairing of slave %s\n", fn,
              cc_name(master), cc_name(slave));
        set_state(slave, PROXY_FREE, after);
        after.run();
        return -1;
    }
    for (int i = pbuf_size(pi->entries) - 1; i >= 0; i--) {
        proxyentryinfo_t *e = entry_at(pi, i);
        if (e && e->connector == slave->connector && e->instance == slave->instance)
            pbuf_remove(pi->entries, e);
    }
    set_state(slave, PROXY_FREE, after);
    std::vector<Partner> left = partners_locked(pi);
    CCLOG(master, XLOG_DEBUG2, "%s: %s %d proxies remain\n", fn, cc_name(master),
          (int)left.size());
    if (!left.empty()) {
        int alive = 0;
        for (const Partner &p : left) {
            connectorchild_t *other = resolve(p);
            if (!other)
                continue;
            int s = state_of(other), f = flags_of(other);
            CCLOG(master, XLOG_DEBUG2, "%s: %s slave %s has proxy state %d and flags 0x%02x\n", fn,
                  cc_name(master), cc_name(other), s, f);
            if (alive_state(s))
                alive++;
        }
        mutex_unlock(pi->lock);
        after.run();
        return alive;
    }
    proxy_post_response_t callback = pi->post_logout_response;
    int trn = pi->logout_trn;
    const unsigned long long session_no = pi->logout_session_no;
    pi->post_logout_response = nullptr;
    // until the answer is queued, the client's session must not look
    // finished to its worker (see logout_relayed), nor start another
    if (callback)
        hold_pairing_locked(&pi->answering);
    mutex_unlock(pi->lock);
    after.run();
    if (callback) {
        CCLOG(master, XLOG_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d\n", fn,
              cc_name(master), trn);
        callback(master, nullptr, trn, session_no);
        release_pairing(&pi->answering);
    } else {
        CCLOG(master, XLOG_DEBUG, "%s: %s all slaves seems to have died\n", fn, cc_name(master));
    }
    return 0;
}

// After slave cc of pairing id has let go of master: a master left with no
// slave of that pairing is disconnected.
void after_slave_left(connectorchild_t *cc, connectorchild_t *master, unsigned long long id)
{
    static const char *fn = "proxy_logout_reply";
    if (state_of(master) != PROXY_CONNECTED || (id != 0 && pairing_of(master) != id))
        return;
    std::vector<Partner> slaves = partners_of(master);
    int alive = 0;
    for (const Partner &s : slaves)
        if (connectorchild_t *other = resolve(s))
            alive += alive_state(state_of(other)) ? 1 : 0;
    int mflags = flags_of(master);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s has %d slaves, %d are alive, proxy flags 0x%02x\n", fn,
          cc_name(master), (int)slaves.size(), alive, mflags);
    if (slaves.empty()) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no more slaves, disconnecting\n", fn, cc_name(master));
        // (checked again under the master's lock: it may end the pairing
        // itself meanwhile)
        proxy_end_side(master, id);
    } else if (mflags & PROXYINFO_DISCONNECTING) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is disconnecting, no further action\n", fn,
              cc_name(master));
    } else if (alive == 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s slaves remain, but probably dying, so no further action\n",
              fn, cc_name(master));
    }
}

} // namespace

int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave)
{
    if (!master || !master->proxyinfo || !slave)
        return 0;
    int alive = detach_slave(master, slave, pairing_of(slave));
    return alive < 0 ? 0 : alive;
}

int proxy_logout_reply(connectorchild_t *cc)
{
    static const char *fn = "proxy_logout_reply";
    if (!cc || !cc->proxyinfo)
        return 0;
    proxyinfo_t *pi = cc->proxyinfo;
    const int state = state_of(cc);
    After after;
    set_flags(cc, PROXYINFO_DISCONNECTING, after);
    // The partners are taken out under the instance's own lock, which is
    // given up before any partner is touched: a master's lock is never
    // taken while a slave's is held. The pairing ends here for this side:
    // what its partners do late finds the instance gone from it, and the
    // numbers of requests still unanswered lead nowhere now.
    mutex_lock(pi->lock);
    int n = pbuf_size(pi->entries);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter with proxy state %d flags 0x%02x and %d proxy partners\n",
          fn, cc_name(cc), state, flags_of(cc), n);
    std::vector<Partner> partners = partners_locked(pi);
    pbuf_clear(pi->entries);
    const unsigned long long id = pi->pairing;
    set_pairing_locked(pi, 0);
    int unanswered = proxy_clear_trnmap_locked(pi);
    mutex_unlock(pi->lock);
    if (unanswered > 0)
        CCLOG(cc, XLOG_DEBUG, "%s: %s %d relayed requests were left unanswered\n", fn,
              cc_name(cc), unanswered);
    if (partners.empty()) {
        set_state(cc, PROXY_FREE, after);
        after.run();
        return 1;
    }
    after.run();
    CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d, handling %d masters/slaves\n", fn, cc_name(cc),
          state, (int)partners.size());
    if (state == PROXY_CONNECTING || state == PROXY_SLAVE) {
        std::vector<connectorchild_t *> masters;
        for (const Partner &p : partners) {
            connectorchild_t *master = resolve(p);
            if (!master || !master->proxyinfo)
                continue;
            int left = detach_slave(master, cc, id);
            CCLOG(cc, XLOG_DEBUG2,
                  "%s: disconnected slave %s master %s has proxy state %d, %d slaves left\n", fn,
                  cc_name(cc), cc_name(master), state_of(master), left);
            if (left >= 0)
                masters.push_back(master);
        }
        connector_ccops_flush(cc);
        for (connectorchild_t *master : masters)
            after_slave_left(cc, master, id);
        if (flags_of(cc) & PROXYINFO_IDLE_AFTER_LOGOUT)
            cc_setstate(cc, ZORVTHREADSTATE_IDLE);
    } else if (state == PROXY_CONNECTED) {
        for (const Partner &p : partners) {
            connectorchild_t *slave = resolve(p);
            if (!slave)
                continue;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s disconnecting and freeing slave %s\n", fn, cc_name(cc),
                  cc_name(slave));
            proxy_end_side(slave, id);
        }
        connector_ccops_flush(cc);
    }
    return 1;
}

int proxy_disconnect_me(connectorchild_t *cc)
{
    int state = state_of(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter with proxy state %d and flags 0x%02x\n",
          "proxy_disconnect_me", cc_name(cc), state, flags_of(cc));
    if (state >= PROXY_CONNECTING && state <= PROXY_SLAVE)
        return proxy_logout_reply(cc);
    return 0;
}

// ==== routing ============================================================================

int proxy_entry_of_a_pairing(const QE *qe)
{
    if (!qe)
        return 0;
    int type = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0);
    return (qe->flags & QE_FLAG_PROXIED) || type == QAP_MSGTYPE_LOGIN ||
           type == QAP_MSGTYPE_RAW;
}

proxyentryinfo_t *proxy_find_entry(connectorchild_t *cc, connector_t *wanted)
{
    static const char *fn = "proxy_find_entry";
    if (!cc || !cc->proxyinfo)
        return nullptr;
    proxyinfo_t *pi = cc->proxyinfo;
    int n = pbuf_size(pi->entries);
    for (int i = 0; i < n; i++) {
        pi->current = pi->current + 1 >= n || pi->current < 0 ? 0 : pi->current + 1;
        proxyentryinfo_t *e = entry_at(pi, pi->current);
        if (!e || (wanted && e->connector != wanted))
            continue;
        connectorchild_t *partner = connector_getchild(e->connector, e->instance);
        if (!partner) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s entry %d is %s,%d which is null\n", fn, cc_name(cc),
                  pi->current, name_of(e->connector), e->instance);
            continue;
        }
        int s = state_of(partner), f = flags_of(partner);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s proxycc %s has proxy state %d and flags 0x%02x\n", fn,
              cc_name(cc), cc_name(partner), s, f);
        if (!(f & PROXYINFO_DISCONNECTING) && s >= PROXY_CONNECTING && s <= PROXY_SLAVE)
            return e;
    }
    return nullptr;
}

connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted)
{
    static const char *fn = "proxy_nextroutingtarget";
    if (!cc || !cc->proxyinfo)
        return nullptr;
    proxyinfo_t *pi = cc->proxyinfo;
    mutex_lock(pi->lock);
    bool none = pbuf_size(pi->entries) == 0;
    mutex_unlock(pi->lock);
    if (none)
        return nullptr;
    mutex_lock(pi->lock);
    int n = pbuf_size(pi->entries);
    if (n == 0) {
        mutex_unlock(pi->lock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no more target entries\n", fn, cc_name(cc));
        return nullptr;
    }
    const int previous = pi->current;
    proxyentryinfo_t *e = nullptr;
    if (qe && qe_option_getint(qe, QAP_OPTION_MMS, 0) > 0) {
        // more messages follow: they stay with the partner used last
        if (pi->current < 0 || pi->current >= n)
            pi->current = 0;
        e = entry_at(pi, pi->current);
    } else {
        if (pi->current >= n)
            pi->current = 0;
        else if (pi->current < 0)
            pi->current = n - 1;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s checking among %d entries, starting at %d\n", fn,
              cc_name(cc), n, pi->current);
        if (wanted) {
            e = proxy_find_entry(cc, wanted);
        } else {
            connector_t *cmr = qe ? cmr_route(cc, qe) : nullptr;
            if (cmr) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s CMR wants connector %s\n", fn, cc_name(cc),
                      name_of(cmr));
                e = proxy_find_entry(cc, cmr);
            }
            if (!e)
                e = proxy_find_entry(cc, nullptr);
        }
    }
    connector_t *target = e ? e->connector : nullptr;
    if (e) {
        if (qe)
            cmr_add(qe, cc->connector, target);
        if (instance)
            *instance = e->instance;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s previous entry was %d, now using %d, returning %p\n", fn,
          cc_name(cc), previous, pi->current, (void *)target);
    mutex_unlock(pi->lock);
    return target;
}

connector_t *proxy_routingtarget(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return nullptr;
    proxyinfo_t *pi = cc->proxyinfo;
    mutex_lock(pi->lock);
    proxyentryinfo_t *e = pi->current >= 0 && pi->current < pbuf_size(pi->entries)
                              ? entry_at(pi, pi->current)
                              : nullptr;
    connector_t *c = e ? e->connector : nullptr;
    mutex_unlock(pi->lock);
    return c;
}

int proxy_match_messageid(connectorchild_t *cc, connector_t *connector, const char *id)
{
    if (!connector || !id)
        return 0;
    connector_pin_t pin{};
    const connconf_t *conf = connector_pin(connector, &pin);
    std::string prefix = conf && conf->messageid_prefix ? conf->messageid_prefix : "";
    connector_unpin(&pin);
    if (prefix.empty()) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s no messageid prefix defined\n", "proxy_match_messageid",
              name_of(connector));
        return 0;
    }
    return strncmp(id, prefix.c_str(), prefix.size()) == 0 ? 1 : 0;
}

connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *id)
{
    if (!id)
        return nullptr;
    for (const Partner &p : partners_of(cc))
        if (proxy_match_messageid(cc, p.connector, id))
            return p.connector;
    return nullptr;
}

connectorchild_t *proxyentry_getcc(const proxyentryinfo_t *entry)
{
    if (!entry)
        return nullptr;
    connectorchild_t *cc = connector_getchild(entry->connector, entry->instance);
    if (!cc)
        xlog(XLOG_DEBUG, "%s: %s connector s has no instance %d ???\n", "proxyentry_getcc",
             name_of(entry->connector), entry->instance);
    return cc;
}

pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc)
{
    pbuf_t *out = pbuf_create(4, 8, PBUF_NOFREE);
    for (const Partner &p : partners_of(cc)) {
        proxyentryinfo_t e{p.connector, p.instance};
        if (connectorchild_t *partner = proxyentry_getcc(&e))
            pbuf_append(out, partner);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s found %d proxies\n", "proxy_get_proxy_ccs", cc_name(cc),
          pbuf_size(out));
    return out;
}

void proxy_printslave(connectorchild_t *cc, const char *function, const char *text)
{
    std::string line;
    for (const Partner &p : partners_of(cc))
        line += std::string(" ") + name_of(p.connector) + "," + std::to_string(p.instance);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s %s%s\n", function ? function : "proxy_printslave", cc_name(cc),
          text ? text : "", line.c_str());
}

void proxy_install_hooks(void)
{
    connectorthread_hooks_t h;
    connectorthread_get_hooks(&h);
    h.proxy_disconnect_me = proxy_disconnect_me;
    connectorthread_set_hooks(&h);
    // an entry relayed for a session owns the record of where its answer
    // goes: freed with the entry, copied with it
    qe_hooks_t q;
    qe_get_hooks(&q);
    q.entryinfo_free = entryinfo_free_hook;
    q.entryinfo_dup = entryinfo_dup_hook;
    qe_set_hooks(&q);
}

} // extern "C"
