#include "dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include "dynconf3.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Answers are read into 64 KiB, the largest DNS message, so that long MX
// and AAAA answers are parsed instead of being lost.
constexpr int ANSWER_SIZE = 65536;
// Alias targets followed from one host name.
constexpr int MAX_ALIAS_DEPTH = 8;
// Time a domain without mail-exchanger records is its own mail host.
constexpr int OWN_HOST_TTL = 3600;

struct Defaults {
    int sessions = 1;
    int mailspersession = 0;
    int mailsperminute = 0;
    int retrytime = 300;
    int port = 25;
};

// The table and the "*" defaults. The defaults are written only while
// the table is built and read under the table's permanent lock.
list_t *g_table;
Defaults g_defaults;

// The name server that replaces the system's, and a generation number
// that tells each thread's resolver state to take the change.
mutex_t g_ns_lock = {PTHREAD_MUTEX_INITIALIZER};
bool g_ns_set;
sockaddr_in g_ns_addr;
std::atomic<unsigned> g_ns_generation{1};

struct Resolver {
    struct __res_state st;
    bool open = false;
    unsigned generation = 0;

    ~Resolver() { close(); }
    void close()
    {
        if (open)
            res_nclose(&st);
        open = false;
    }
};

thread_local Resolver t_resolver;

// The calling thread's resolver state, opened on first use and again
// after the name server setting changed; NULL when it cannot be opened.
res_state thread_resolver()
{
    Resolver &r = t_resolver;
    unsigned gen = g_ns_generation.load(std::memory_order_acquire);
    if (r.open && r.generation == gen)
        return &r.st;
    r.close();
    memset(&r.st, 0, sizeof r.st);
    if (res_ninit(&r.st) != 0) {
        res_nclose(&r.st);
        return nullptr;
    }
    mutex_lock(&g_ns_lock);
    if (g_ns_set) {
        r.st.nsaddr_list[0] = g_ns_addr;
        r.st.nscount = 1;
    }
    mutex_unlock(&g_ns_lock);
    r.open = true;
    r.generation = gen;
    return &r.st;
}

bool same_name(const char *a, const char *b)
{
    return a && b && strcasecmp(a, b) == 0;
}

// A numeric IPv4 or IPv6 address text into ss; false otherwise.
bool numeric_address(const char *text, sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    auto *in4 = (sockaddr_in *)ss;
    if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        return true;
    }
    auto *in6 = (sockaddr_in6 *)ss;
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

socklen_t address_length(const sockaddr_storage *ss)
{
    return ss->ss_family == AF_INET6 ? (socklen_t)sizeof(sockaddr_in6)
                                     : (socklen_t)sizeof(sockaddr_in);
}

// Same family and the same 4 or 16 address bytes.
bool same_address(const sockaddr_storage *a, const sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family)
        return false;
    if (a->ss_family == AF_INET)
        return memcmp(&((const sockaddr_in *)a)->sin_addr, &((const sockaddr_in *)b)->sin_addr,
                      4) == 0;
    if (a->ss_family == AF_INET6)
        return memcmp(&((const sockaddr_in6 *)a)->sin6_addr,
                      &((const sockaddr_in6 *)b)->sin6_addr, 16) == 0;
    return false;
}

void ip_record_free(void *p)
{
    zorv_free(p);
}

void mx_record_free(void *p)
{
    mx_record_t *mx = (mx_record_t *)p;
    if (!mx)
        return;
    zorv_free(mx->name);
    zorv_free(mx->cname_value);
    pbuf_free(mx->a_records);
    zorv_free(mx);
}

int mx_compare(const void *a, const void *b)
{
    const mx_record_t *x = (const mx_record_t *)a, *y = (const mx_record_t *)b;
    if (x->prio != y->prio)
        return x->prio < y->prio ? -1 : 1;
    if (x->rnd != y->rnd)
        return x->rnd < y->rnd ? -1 : 1;
    return strcasecmp(x->name, y->name);
}

mx_record_t *mx_record_create(const char *name, int prio, time_t valid_until)
{
    mx_record_t *mx = (mx_record_t *)zorv_calloc(1, sizeof *mx);
    mx->prio = prio;
    mx->rnd = arc4random();
    mx->valid_until = valid_until;
    mx->name = xstrdup(name);
    mx->a_records = pbuf_create(4, 0, ip_record_free);
    return mx;
}

// Stores a host in preference order; a duplicate is dropped.
void add_mx(domaininfo_t *d, mx_record_t *mx)
{
    xlog(XLOG_DEBUG2, "%s: adding mx_record for %s at %p to list at %p\n", "add_mx", mx->name,
         (void *)mx, (void *)d->records);
    if (!pbuf_append(d->records, mx))
        mx_record_free(mx);
}

void add_address(mx_record_t *mx, const sockaddr_storage *ss)
{
    ip_record_t *ip = (ip_record_t *)zorv_calloc(1, sizeof *ip);
    ip->addr = *ss;
    ip->mx_record = mx;
    pbuf_append(mx->a_records, ip);
}

void drop_host(domaininfo_t *d, mx_record_t *mx)
{
    pbuf_remove(d->records, mx); // releases it
}

// One query of the thread's resolver into buf (ANSWER_SIZE bytes); the
// answer's length or a negative result.
int query(const char *name, int type, unsigned char *buf)
{
    res_state st = thread_resolver();
    if (!st)
        return -1;
    return res_nquery(st, name, ns_c_in, type, buf, ANSWER_SIZE);
}

// The MX records of the domain become its hosts.
void query_mx(domaininfo_t *d)
{
    static const char fn[] = "query_mx";
    unsigned char *buf = (unsigned char *)zorv_malloc(ANSWER_SIZE);
    int len = query(d->domainname, ns_t_mx, buf);
    if (len < 0) {
        xlog(XLOG_DEBUG2, "%s: query with response size %d returned %d\n", fn, ANSWER_SIZE, len);
        zorv_free(buf);
        return;
    }
    ns_msg msg;
    int rc = ns_initparse(buf, len, &msg);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", fn, rc);
        zorv_free(buf);
        return;
    }
    time_t now = time(nullptr);
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", fn, i, rc);
            continue;
        }
        // an alias of the domain may come first in the answer
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3)
            continue;
        char host[NS_MAXDNAME];
        const unsigned char *rdata = ns_rr_rdata(rr);
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 2, host, sizeof host) < 0)
            continue;
        add_mx(d, mx_record_create(host, ns_get16(rdata), now + (time_t)ns_rr_ttl(rr)));
    }
    zorv_free(buf);
}

// Asks for one record type of name and adds what the answer holds: the
// addresses to the host, an alias target as its CNAME. Returns the number
// of answer records.
int ask(mx_record_t *mx, const char *name, int type, unsigned char *buf)
{
    static const char fn[] = "resolve_host";
    int len = query(name, type, buf);
    if (len < 0) {
        xlog(XLOG_DEBUG2, "%s: res_nquery returned %d\n", fn, len);
        return 0;
    }
    ns_msg msg;
    int rc = ns_initparse(buf, len, &msg);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", fn, rc);
        return 0;
    }
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", fn, i, rc);
            continue;
        }
        const unsigned char *rdata = ns_rr_rdata(rr);
        char text[NS_MAXDNAME];
        sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        switch (ns_rr_type(rr)) {
        case ns_t_aaaa:
            if (ns_rr_rdlen(rr) != 16)
                break;
            ss.ss_family = AF_INET6;
            memcpy(&((sockaddr_in6 *)&ss)->sin6_addr, rdata, 16);
            inet_ntop(AF_INET6, rdata, text, sizeof text);
            xlog(XLOG_DEBUG2, "%s: found AAAA record %s\n", fn, text);
            add_address(mx, &ss);
            break;
        case ns_t_a:
            if (ns_rr_rdlen(rr) != 4)
                break;
            ss.ss_family = AF_INET;
            memcpy(&((sockaddr_in *)&ss)->sin_addr, rdata, 4);
            inet_ntop(AF_INET, rdata, text, sizeof text);
            xlog(XLOG_DEBUG2, "%s: found A record %s\n", fn, text);
            add_address(mx, &ss);
            break;
        case ns_t_cname:
            if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata, text, sizeof text) < 0)
                break;
            xlog(XLOG_DEBUG2, "%s: found CNAME `%s'\n", fn, text);
            zorv_free(mx->cname_value);
            mx->cname_value = xstrdup(text);
            break;
        default:
            break;
        }
    }
    return count;
}

// The addresses of name for the host: AAAA first, then A; when the A
// query gives nothing at all, the name's alias target is resolved the
// same way, up to a few aliases deep and never back to a name of the
// chain.
void resolve_name(mx_record_t *mx, const char *name, unsigned char *buf, int depth)
{
    ask(mx, name, ns_t_aaaa, buf);
    if (ask(mx, name, ns_t_a, buf) > 0)
        return;
    if (depth >= MAX_ALIAS_DEPTH)
        return;
    // the alias target found for this name, or else the one found before
    char *before = mx->cname_value;
    mx->cname_value = nullptr;
    ask(mx, name, ns_t_cname, buf);
    if (!mx->cname_value) {
        mx->cname_value = before;
        return;
    }
    zorv_free(before);
    char *target = xstrdup(mx->cname_value);
    if (!same_name(target, mx->name) && !same_name(target, name))
        resolve_name(mx, target, buf, depth + 1);
    zorv_free(target);
}

void resolve_host(mx_record_t *mx)
{
    unsigned char *buf = (unsigned char *)zorv_malloc(ANSWER_SIZE);
    resolve_name(mx, mx->name, buf, 0);
    zorv_free(buf);
}

void fill_result(zorv_ipaddr_t *result, const ip_record_t *ip)
{
    ipaddr_set(result, (const sockaddr *)&ip->addr, address_length(&ip->addr));
    vbuf_init(&result->name);
    vbuf_append(&result->name, ip->mx_record->name);
    result->prio = (uint16_t)ip->mx_record->prio;
}

// The first address of the first host that has or gets one; hosts that
// yield none are dropped. Entry lock held.
int choose_first(domaininfo_t *d, zorv_ipaddr_t *result)
{
    while (pbuf_size(d->records) > 0) {
        mx_record_t *mx = (mx_record_t *)pbuf_getat(d->records, 0);
        if (pbuf_size(mx->a_records) == 0) {
            sockaddr_storage ss;
            if (numeric_address(mx->name, &ss))
                add_address(mx, &ss);
            else
                resolve_host(mx);
        }
        if (pbuf_size(mx->a_records) > 0) {
            fill_result(result, (const ip_record_t *)pbuf_getat(mx->a_records, 0));
            return 1;
        }
        drop_host(d, mx);
    }
    return 0;
}

struct remove_arg_t {
    const sockaddr_storage *addr;
};

int ip_matches(void *element, void *arg)
{
    const ip_record_t *ip = (const ip_record_t *)element;
    return same_address(&ip->addr, ((remove_arg_t *)arg)->addr) ? 1 : 0;
}

// Drops the address of result from its host, and the host when that was
// its last. Entry lock held.
void remove_result(domaininfo_t *d, const zorv_ipaddr_t *result)
{
    const char *name = vbuf_tostring(&result->name);
    for (int i = 0; i < pbuf_size(d->records); i++) {
        mx_record_t *mx = (mx_record_t *)pbuf_getat(d->records, i);
        if (!mx || !same_name(mx->name, name))
            continue;
        remove_arg_t arg{&result->addr};
        pbuf_removebyfunc(mx->a_records, ip_matches, &arg);
        if (pbuf_size(mx->a_records) == 0)
            drop_host(d, mx);
        return;
    }
}

void domain_free(void *p)
{
    domaininfo_t *d = (domaininfo_t *)p;
    if (!d)
        return;
    zorv_free(d->domainname);
    mutex_destroy(d->lock);
    pbuf_free(d->records);
    error_filter_free(d->minute_filter);
    vbuf_freeptr(&d->port);
    zorv_free(d);
}

// The table's order: last request, then sessions, then unconfigured
// before configured; the changing keys are copies fixed while the entry is
// in the table, the address only makes distinct entries distinct.
int domain_compare(const void *a, const void *b)
{
    const domaininfo_t *x = (const domaininfo_t *)a, *y = (const domaininfo_t *)b;
    if (x->order_lookup != y->order_lookup)
        return x->order_lookup < y->order_lookup ? -1 : 1;
    if (x->order_sessions != y->order_sessions)
        return x->order_sessions < y->order_sessions ? -1 : 1;
    int fx = x->flags & DOMAININFO_FLAG_CONFIGURED;
    int fy = y->flags & DOMAININFO_FLAG_CONFIGURED;
    if (fx != fy)
        return fx < fy ? -1 : 1;
    if (x == y)
        return 0;
    return (uintptr_t)x < (uintptr_t)y ? -1 : 1;
}

// The last session count seen under the entry's lock, for the order.
void note_sessions(domaininfo_t *d)
{
    __atomic_store_n(&d->order_sessions_seen, d->sessions, __ATOMIC_RELAXED);
}

// Table lock held.
void insert_ordered(domaininfo_t *d, time_t now)
{
    d->order_lookup = now;
    d->order_sessions = __atomic_load_n(&d->order_sessions_seen, __ATOMIC_RELAXED);
    list_insert(g_table, d);
}

domaininfo_t *domain_create(const char *name, const Defaults &def, const vbuf_t *port)
{
    domaininfo_t *d = (domaininfo_t *)zorv_calloc(1, sizeof *d);
    d->domainname = xstrdup(name);
    d->lock = mutex_create2("domain_create");
    d->records = pbuf_create(4, 0, mx_record_free);
    d->records->func_sort = mx_compare;
    d->maxsessions = def.sessions;
    d->mailspersession = def.mailspersession;
    d->mailsperminute = def.mailsperminute;
    d->retrytime = def.retrytime;
    if (d->mailsperminute > 0)
        d->minute_filter = error_filter_create(60, d->mailsperminute);
    vbuf_init0(&d->port);
    if (vbuf_length(port) > 0)
        vbuf_appendbuf(&d->port, port);
    else
        vbuf_appendint(&d->port, def.port);
    return d;
}

struct find_arg_t {
    const char *name;
    const vbuf_t *port;
};

int domain_matches(void *item, const void *arg)
{
    const domaininfo_t *d = (const domaininfo_t *)item;
    const find_arg_t *a = (const find_arg_t *)arg;
    if (!same_name(d->domainname, a->name))
        return 0;
    if (vbuf_length(a->port) > 0 && vbuf_compare(&d->port, a->port) != 0)
        return 0;
    return 1;
}

Defaults read_defaults(conf_section_t *s, const Defaults &base)
{
    Defaults v;
    v.sessions = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_SESSIONS, base.sessions);
    v.mailspersession =
        (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_MAILSPERSESSION, base.mailspersession);
    v.mailsperminute =
        (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_MAILSPERMINUTE, base.mailsperminute);
    v.retrytime = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_RETRYTIME, base.retrytime);
    v.port = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_PORT, base.port);
    return v;
}

// Section walk callback: runs with the configuration lock held, so it
// reads through the section getters only.
void add_configured(const char *name, conf_section_t *section, void *arg)
{
    ZORV_UNUSED(arg);
    if (!name || !*name || strcmp(name, "*") == 0)
        return;
    Defaults v = read_defaults(section, g_defaults);
    domaininfo_t *d = domain_create(name, v, nullptr);
    d->flags |= DOMAININFO_FLAG_CONFIGURED;
    insert_ordered(d, 0);
}

} // namespace

extern "C" {

void dns_init(dynconf3_t *dc3)
{
    if (g_table)
        return;
    list_t *table = list_create2(LISTTYPE_AVL_PELLAN, domain_compare, domain_free, "dns_init");
    if (!table)
        return;
    list_lock(table);
    g_table = table;
    g_defaults = Defaults();
    if (dc3)
        g_defaults =
            read_defaults(dynconf3_find_section(dc3, CONF_SECTION_DOMAIN, "*"), Defaults());
    xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n",
         "dns_init", g_defaults.sessions, g_defaults.mailspersession, g_defaults.mailsperminute,
         g_defaults.retrytime, g_defaults.port);
    if (dc3)
        dynconf3_foreach_section(dc3, CONF_SECTION_DOMAIN, add_configured, nullptr);
    list_unlock(table);
}

void dns_destroy(void)
{
    list_t *table = g_table;
    if (!table)
        return;
    xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", "dns_destroy", list_size(table));
    g_table = nullptr;
    list_destroy(table);
    xlog(XLOG_DEBUG, "%s: done\n", "dns_destroy");
}

domaininfo_t *dns_getlockeddomain(const char *domainname, const vbuf_t *port)
{
    static const char fn[] = "dns_getlockeddomain";
    if (!g_table || !domainname || !*domainname)
        return nullptr;
    const char *porttext = port ? vbuf_tostring(port) : "";
    xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", fn, domainname, porttext);
    list_lock(g_table);
    find_arg_t arg{domainname, port};
    domaininfo_t *d = (domaininfo_t *)list_extractbyfunc(g_table, domain_matches, &arg);
    if (d) {
        xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", fn, domainname,
             vbuf_tostring(&d->port));
    } else {
        d = domain_create(domainname, g_defaults, port);
        xlog(XLOG_DEBUG, "%s: Created entry for domain %s\n", fn, domainname);
    }
    time_t now = xgetsecs2(fn);
    insert_ordered(d, now);
    list_unlock(g_table);
    // entries stay until dns_destroy, so the entry can be locked after
    // the table is let go: a long look-up of one domain holds up only
    // the users of that domain
    mutex_lock(d->lock);
    d->lookup = now;
    note_sessions(d);
    xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", fn, domainname);
    return d;
}

void dns_domainlock(domaininfo_t *d)
{
    if (d)
        mutex_lock(d->lock);
}

void dns_domainunlock(domaininfo_t *d)
{
    if (d)
        mutex_unlock(d->lock);
}

void dns_usedomain(domaininfo_t *d)
{
    if (d)
        d->entries++;
}

void dns_releasedomain(domaininfo_t *d)
{
    if (!d)
        return;
    mutex_lock(d->lock);
    if (--d->entries == 0)
        xlog(XLOG_DEBUG, "%s: No more entries for domain %s\n", "dns_releasedomain",
             d->domainname);
    mutex_unlock(d->lock);
}

void dns_domainrelease(domaininfo_t *d)
{
    if (!d)
        return;
    mutex_lock(d->lock);
    if (d->sessions > 0) {
        d->sessions--;
        if (d->sessions == 0)
            d->mailsthissession = 0;
    }
    note_sessions(d);
    mutex_unlock(d->lock);
}

void dns_mailsent(domaininfo_t *d, time_t now)
{
    if (!d)
        return;
    mutex_lock(d->lock);
    d->mailsthissession++;
    error_filter_mark(d->minute_filter, now);
    mutex_unlock(d->lock);
}

void dns_pause(domaininfo_t *d)
{
    if (!d)
        return;
    mutex_lock(d->lock);
    d->holduntil = xgetsecs2("dns_pause") + d->retrytime;
    mutex_unlock(d->lock);
}

int dns_throttleok(domaininfo_t *d, int lock)
{
    static const char fn[] = "dns_throttleok";
    if (!d)
        return 0;
    if (lock)
        mutex_lock(d->lock);
    int ok = 1;
    time_t now = xgetsecs2(fn);
    if (now < d->holduntil) {
        xlog(XLOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", fn, d->domainname,
             (int)(d->holduntil - now));
        ok = 0;
    } else if (d->mailspersession > 0 && d->mailsthissession >= d->mailspersession) {
        xlog(XLOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", fn,
             d->domainname, d->mailspersession, d->mailspersession == 1 ? "" : "s");
        ok = 0;
    } else if (d->mailsperminute > 0) {
        if (error_filter_above_limit(d->minute_filter, now)) {
            xlog(XLOG_INFO,
                 "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
                 fn, d->domainname, d->mailsperminute);
            ok = 0;
        } else {
            xlog(XLOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n",
                 fn, d->domainname);
        }
    }
    if (lock)
        mutex_unlock(d->lock);
    return ok;
}

int domain_get_first(domaininfo_t *d, zorv_ipaddr_t *result)
{
    if (!d || !result)
        return 0;
    mutex_lock(d->lock);
    time_t now = time(nullptr);
    for (int i = pbuf_size(d->records) - 1; i >= 0; i--) {
        mx_record_t *mx = (mx_record_t *)pbuf_getat(d->records, i);
        if (mx && mx->valid_until <= now)
            drop_host(d, mx);
    }
    if (pbuf_size(d->records) == 0) {
        sockaddr_storage ss;
        if (numeric_address(d->domainname, &ss)) {
            mx_record_t *mx = mx_record_create(d->domainname, 0, now);
            add_address(mx, &ss);
            add_mx(d, mx);
        }
    }
    if (pbuf_size(d->records) == 0)
        query_mx(d);
    if (pbuf_size(d->records) == 0)
        add_mx(d, mx_record_create(d->domainname, 0, now + OWN_HOST_TTL));
    int rc = choose_first(d, result);
    mutex_unlock(d->lock);
    return rc;
}

int domain_get_next(domaininfo_t *d, zorv_ipaddr_t *result)
{
    if (!d || !result)
        return 0;
    mutex_lock(d->lock);
    remove_result(d, result);
    int rc = choose_first(d, result);
    mutex_unlock(d->lock);
    return rc;
}

void domain_remove_result(domaininfo_t *d, zorv_ipaddr_t *result)
{
    if (!d || !result)
        return;
    mutex_lock(d->lock);
    remove_result(d, result);
    mutex_unlock(d->lock);
}

void dns_cleanup_thread(void)
{
    t_resolver.close();
}

int dns_set_nameserver(const char *ip, int port)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    if (ip) {
        if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1)
            return -1;
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t)(port > 0 ? port : NS_DEFAULTPORT));
    }
    mutex_lock(&g_ns_lock);
    g_ns_set = ip != nullptr;
    g_ns_addr = addr;
    mutex_unlock(&g_ns_lock);
    g_ns_generation.fetch_add(1, std::memory_order_release);
    return 0;
}

} // extern "C"
