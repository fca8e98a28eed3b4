// User accounts (see access.h): the users file, the user tables, the
// connector's user holder and the end of a session.
#include "access.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <strings.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "amount.h"
#include "charset.h"
#include "cond.h"
#include "config.h"
#include "connector.h"
#include "connectorgroup.h"
#include "connectorutil.h"
#include "credits.h"
#include "db.h"
#include "dbresult.h"
#include "filter.h"
#include "hmac-md5.h"
#include "io.h"
#include "ipaccess.h"
#include "log.h"
#include "matcher.h"
#include "md5.h"
#include "memory.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "readbatch.h"
#include "periodiclog.h"
#include "routelist.h"
#include "sat.h"
#include "ssl.h"
#include "thread.h"
#include "throttle.h"
#include "tree.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

#define CLOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

const char *cname(const connector_t *c)
{
    return c && c->name ? c->name : "<unknown>";
}

const char *nz(const char *s)
{
    return s ? s : "(null)";
}

// The patterns of the extras and of VALID_SOURCES; the user line, the
// extras list and the host-and-port pattern are the shared fixed ones.
const char *const extra_entry_pattern = "\\s*([^=\\s]+)\\s*(=\\s*(.*\\S)\\s*)?";
const char *const valid_source_pattern = "\\s*([^|\\s]+)(\\s*\\|\\s*(.*))?";

// A trie key of the exact bytes given.
struct Key {
    vbuf_t v;
    explicit Key(const char *text, size_t len)
    {
        vbuf_init0(&v);
        vbuf_append2(&v, text, (int)len);
    }
    explicit Key(const std::string &s) : Key(s.data(), s.size()) {}
    ~Key() { vbuf_freeptr(&v); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

// AUTHIP key: the host text, then the port as two bytes, most significant
// first.
std::string authip_key(const std::string &host, int port)
{
    std::string k = host;
    k += (char)((port >> 8) & 0xff);
    k += (char)(port & 0xff);
    return k;
}

void set_string(char **dst, const char *value)
{
    zorv_free(*dst);
    *dst = value ? xstrdup(value) : nullptr;
}

// NULL for a NULL or empty text.
void set_nonempty(char **dst, const char *value)
{
    set_string(dst, value && *value ? value : nullptr);
}

// A decimal number as strtol reads it (text that is no number gives 0),
// kept within int.
int number(const char *text)
{
    if (!text)
        return 0;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

bool secret_keyword(const std::string &key)
{
    return key.find("PASSWORD") != std::string::npos;
}

// The extras as a debug line may show them: the value of every item whose
// keyword holds PASSWORD masked.
std::string shown_extras(const std::string &extra)
{
    std::string out;
    size_t i = 0;
    while (i < extra.size()) {
        size_t end = extra.find_first_of(", \t", i);
        if (end == std::string::npos)
            end = extra.size();
        std::string item = extra.substr(i, end - i);
        size_t eq = item.find('=');
        if (eq != std::string::npos && secret_keyword(item.substr(0, eq)))
            item = item.substr(0, eq + 1) + zorv_mask_secret(item.c_str() + eq + 1);
        out += item;
        if (end < extra.size())
            out += extra[end];
        i = end + 1;
    }
    return out;
}

// ---- holders ------------------------------------------------------------------------

void holder_ref(accessuserholder_t *h)
{
    __atomic_add_fetch(&h->refs, 1, __ATOMIC_RELAXED);
}

void collect_value(void *value, void *arg)
{
    ((std::vector<accessuser_t *> *)arg)->push_back((accessuser_t *)value);
}

std::vector<accessuser_t *> current_accounts(accessuserholder_t *h)
{
    std::vector<accessuser_t *> out;
    if (h->accessusers)
        tree_foreach(h->accessusers, collect_value, &out);
    return out;
}

void collect_list(void *value, void *arg)
{
    ((std::vector<pbuf_t *> *)arg)->push_back((pbuf_t *)value);
}

// The last reference is gone: no session holds an account any more.
void holder_destroy(accessuserholder_t *h)
{
    for (accessuser_t *au : current_accounts(h))
        accessuser_free(au);
    tree_free(h->accessusers);
    std::vector<pbuf_t *> lists;
    if (h->deadusers)
        tree_foreach(h->deadusers, collect_list, &lists);
    for (pbuf_t *l : lists)
        pbuf_free(l);
    tree_free(h->deadusers);
    tree_free(h->authip);
    zorv_free(h->dbname);
    mutex_destroy(h->lock);
    zorv_free(h);
}

void holder_unref(accessuserholder_t *h)
{
    if (h && __atomic_sub_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) == 0)
        holder_destroy(h);
}

void free_account(void *au)
{
    accessuser_free((accessuser_t *)au);
}

// Under the holder lock: accounts without a session are freed, the others
// join the dead accounts of their name (a list, so that an earlier dead
// account of that name keeps living until its own last session ends).
// Sessions and pins are only ever taken under the holder lock (or turn
// one into the other), so a count of 0 seen here stays 0.
void retire_current_locked(accessuserholder_t *h)
{
    for (accessuser_t *au : current_accounts(h)) {
        mutex_lock(au->lock);
        int uses = au->sessions + au->pins;
        mutex_unlock(au->lock);
        if (uses <= 0) {
            accessuser_free(au);
            continue;
        }
        Key k(au->user, strlen(au->user));
        pbuf_t *list = (pbuf_t *)tree_getvalue(h->deadusers, &k.v);
        if (!list) {
            list = pbuf_create(2, 8, free_account);
            tree_setvalue(h->deadusers, &k.v, list);
        }
        pbuf_append(list, au);
    }
    tree_clear(h->accessusers);
    tree_free(h->authip);
    h->authip = nullptr;
    zorv_free(h->dbname);
    h->dbname = nullptr;
    h->dbprofile = nullptr;
}

// Takes the account out of the dead accounts of its name; true when it
// was one of them. Under the holder lock.
bool remove_dead_locked(accessuserholder_t *h, accessuser_t *au)
{
    Key k(au->user, strlen(au->user));
    pbuf_t *list = (pbuf_t *)tree_getvalue(h->deadusers, &k.v);
    if (!list)
        return false;
    if (pbuf_remove2(list, au, PBUF_NOFREE) == 0)
        return false;
    if (pbuf_size(list) == 0) {
        tree_setvalue(h->deadusers, &k.v, nullptr);
        pbuf_free(list);
    }
    return true;
}

template <class F> void with_lock(accessuserholder_t *h, const char *fn, F body)
{
    xlog(XLOG_DEBUG2, "%s: waiting for auh->lock at %p\n", fn, (void *)h->lock);
    mutex_lock(h->lock);
    body();
    mutex_unlock(h->lock);
    xlog(XLOG_DEBUG2, "%s: auh->lock at %p released\n", fn, (void *)h->lock);
}

// The holder of the connector's configuration draft, made on the first
// call of a run: the published block's holder (which the draft then
// shares), or a new one.
accessuserholder_t *draft_holder(connector_t *c)
{
    connconf_t *d = connector_conf_draft(c);
    if (!d)
        return nullptr;
    if (!d->users) {
        connector_pin_t pin{};
        const connconf_t *cur = connector_pin(c, &pin);
        accessuserholder_t *h = cur ? cur->users : nullptr;
        if (h)
            holder_ref(h);
        else
            h = accessuserholder_create();
        connector_unpin(&pin);
        d->users = h;
    }
    return d->users;
}

// The holder of the block the calling thread reads for c.
accessuserholder_t *holder_of(connector_t *c)
{
    const connconf_t *conf = c ? connector_conf(c) : nullptr;
    return conf ? conf->users : nullptr;
}

// The holder's profile and its name, read under its lock.
dbprofile_t *holder_profile(accessuserholder_t *h, std::string *dbname)
{
    mutex_lock(h->lock);
    dbprofile_t *p = h->dbprofile;
    if (dbname)
        *dbname = h->dbname ? h->dbname : "";
    mutex_unlock(h->lock);
    return p;
}

// ---- the users file ---------------------------------------------------------------

struct accessuser_parseinfo_t {
    connector_t *connector;
    accessuserholder_t *holder; // the load being built, not yet shared
    regexp_matcher_t matcher_user_line;
    regexp_matcher_t matcher_extra_list;
    regexp_matcher_t matcher_extra_entry;
    regexp_matcher_t matcher_host_port;
    regexp_matcher_t matcher_valid_source;
};

bool parseinfo_init(accessuser_parseinfo_t *pi)
{
    return matcher_init(&pi->matcher_user_line, REGEXP_MATCHER_USERLIST) == 0 &&
           matcher_init(&pi->matcher_extra_list, REGEXP_MATCHER_LIST_HEAD) == 0 &&
           matcher_init_regexp(&pi->matcher_extra_entry, extra_entry_pattern) == 0 &&
           matcher_init(&pi->matcher_host_port, REGEXP_MATCHER_HOST_PORT) == 0 &&
           matcher_init_regexp(&pi->matcher_valid_source, valid_source_pattern) == 0;
}

void parseinfo_destroy(accessuser_parseinfo_t *pi)
{
    matcher_destroy(&pi->matcher_user_line);
    matcher_destroy(&pi->matcher_extra_list);
    matcher_destroy(&pi->matcher_extra_entry);
    matcher_destroy(&pi->matcher_host_port);
    matcher_destroy(&pi->matcher_valid_source);
}

// Appends the addresses of a VALID_SOURCES text ("a|b|c") to list: true
// when the last address had no "|" after it, false when the text after a
// "|" holds no address.
bool parse_valid_sources(regexp_matcher_t *m, connector_t *c, const char *value, pbuf_t *list)
{
    static const char *fn = "au_parse_valid_sources";
    CLOG(c, XLOG_DEBUG2, "%s: %s parsing `%s'\n", fn, cname(c), value);
    std::string text = value;
    for (;;) {
        int n = matcher_match_quiet(m, text.c_str());
        if (n < 2)
            return false;
        const char *addr = matcher_result(m, 1);
        CLOG(c, XLOG_DEBUG2, "%s: %s found source `%s'\n", fn, cname(c), addr);
        pbuf_append(list, xstrdup(addr));
        if (n < 3)
            return true;
        text = matcher_result(m, 3);
    }
}

// A port is the decimal number after the colon; an entry whose port is
// not one (a name, a sign, more than 16 bits) would otherwise stand for
// "any port" or for another port.
bool parse_port(const char *text, int *port)
{
    *port = 0;
    if (!text)
        return true;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > 65535)
            return false;
    }
    *port = (int)v;
    return true;
}

bool authip_parse(accessuser_parseinfo_t *pi, accessuser_t *au, const char *value)
{
    static const char *fn = "authip_parse";
    connector_t *c = pi->connector;
    accessuserholder_t *h = pi->holder;
    std::string all = value;
    size_t start = 0;
    for (;;) {
        size_t semi = all.find(';', start);
        std::string entry =
            all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        size_t b = entry.find_first_not_of(" \t");
        entry = b == std::string::npos ? "" : entry.substr(b);
        regexp_matcher_t *m = &pi->matcher_host_port;
        int n = matcher_match_quiet(m, entry.c_str());
        int port = 0;
        if (n < 4 || !parse_port(matcher_result_port(m), &port)) {
            CLOG(c, XLOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", fn, cname(c),
                 entry.c_str());
        } else {
            std::string host = matcher_result_host(m);
            CLOG(c, XLOG_DEBUG2, "%s: %s parsed `%s' gave n=%d, host=%s, port=%d\n", fn,
                 cname(c), entry.c_str(), n, host.c_str(), port);
            if (!h->authip)
                h->authip = tree_create(TREE_NOFREE);
            Key k(authip_key(host, port));
            accessuser_t *first = (accessuser_t *)tree_getvalue(h->authip, &k.v);
            if (first) {
                CLOG(c, XLOG_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", fn,
                     cname(c), entry.c_str(), au->user);
                if (first != ACCESSUSER_AUTHIP_AMBIGUOUS && first != au)
                    CLOG(c, XLOG_ERROR, "%s: %s the first user with IP:port %s is %s\n", fn,
                         cname(c), entry.c_str(), first->user);
                if (first != au)
                    tree_setvalue(h->authip, &k.v, ACCESSUSER_AUTHIP_AMBIGUOUS);
                return false;
            }
            tree_setvalue(h->authip, &k.v, au);
        }
        if (semi == std::string::npos)
            return true;
        start = semi + 1;
    }
}

bool role_mask(const std::string &word, bool any_case, int *mask)
{
    static const struct {
        const char *word;
        int mask;
    } roles[] = {{"GUEST", ACCESS_ROLE_GUEST},
                 {"USER", ACCESS_ROLE_USER},
                 {"ADMIN", ACCESS_ROLE_ADMIN},
                 {"INTERNAL", ACCESS_ROLE_INTERNAL}};
    for (const auto &r : roles) {
        if (any_case ? strcasecmp(word.c_str(), r.word) == 0 : word == r.word) {
            *mask = r.mask;
            return true;
        }
    }
    return false;
}

bool accessuser_parseextra(accessuser_parseinfo_t *pi, accessuser_t *au, const char *item)
{
    static const char *fn = "accessuser_parseextra";
    connector_t *c = pi->connector;
    regexp_matcher_t *m = &pi->matcher_extra_entry;
    int n = matcher_match_quiet(m, item);
    if (n < 2) {
        CLOG(c, XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", fn, cname(c), item,
             au->user);
        return false;
    }
    std::string key = matcher_result(m, 1);
    bool has_value = n >= 4;
    std::string value = has_value ? matcher_result(m, 3) : "";
    if (!has_value)
        CLOG(c, XLOG_DEBUG2, "%s: %s user `%s' var `%s' no value\n", fn, cname(c), au->user,
             key.c_str());
    else
        CLOG(c, XLOG_DEBUG2, "%s: %s user `%s' var `%s' value `%s'\n", fn, cname(c), au->user,
             key.c_str(), secret_keyword(key) ? zorv_mask_secret(value.c_str()) : value.c_str());

    int mask = 0;
    if (role_mask(key, false, &mask)) {
        au->perms = mask;
        return true;
    }
    if (!has_value) {
        CLOG(c, XLOG_WARNING, "%s: %s missing value for parameter `%s', for user `%s'\n", fn,
             cname(c), key.c_str(), au->user);
        return false;
    }
    const char *v = value.c_str();
    if (key == "MODE") {
        if (value != "RX") {
            CLOG(c, XLOG_WARNING, "%s: %s invalid MODE `%s' for user `%s'\n", fn, cname(c), v,
                 au->user);
            return false;
        }
        au->flags |= ACCESSUSER_FLAG_RX;
    } else if (key == "ROUTE") {
        set_string(&au->route, v);
    } else if (key == "ROUTEDLR") {
        set_string(&au->routedlr, v);
    } else if (key == "ROUTESAT") {
        set_string(&au->routesat, v);
    } else if (key == "ROUTING") {
        au->routelist = routelist_load(nullptr, v);
    } else if (key == "CLIENTCONFIG") {
        set_string(&au->clientconfig, v);
    } else if (key == "THROUGHPUT") {
        // nobody waits in an account's throttle while its file is read
        throttle_free(au->throttle);
        au->throttle = throttle_create(number(v), number(v));
    } else if (key == "THROUGHPUT_IN") {
        au->throttle = throttle_setspeed(au->throttle, THROTTLETYPE_RECEIVE, number(v));
    } else if (key == "THROUGHPUT_OUT") {
        au->throttle = throttle_setspeed(au->throttle, THROTTLETYPE_SEND, number(v));
    } else if (key == "MAXSESSIONS") {
        au->maxsessions = number(v);
    } else if (key == "SATPOOL_CREATE") {
        au->satpool_create = satpool_find(v);
    } else if (key == "FORCE_SOURCEADDR_IN") {
        set_string(&au->forcesourceaddr, v);
    } else if (key == "AUTHIP") {
        return authip_parse(pi, au, v);
    } else if (key == "CERT_FINGERPRINT") {
        set_string(&au->cert_fp, v);
    } else if (key == "MIN_VP") {
        au->min_vp = number(v);
    } else if (key == "MAX_VP") {
        au->max_vp = number(v);
    } else if (key == "DLR_DELAY") {
        tv_parse(&au->dlr_delay, v);
    } else if (key == "CRYPT_PASSWORD") {
        set_string(&au->crypt_password, v);
    } else if (key == "VALID_SOURCES") {
        return parse_valid_sources(&pi->matcher_valid_source, c, v,
                                   au->valid_source_addresses);
    } else {
        CLOG(c, XLOG_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", fn, cname(c),
             key.c_str(), au->user);
        return false;
    }
    return true;
}

int remove_if_account(void *value, void *arg)
{
    return value == arg ? 1 : 0;
}

// The AUTHIP keys that lead to the account go with it (a key two accounts
// claimed keeps its marker).
void drop_authip(accessuserholder_t *h, accessuser_t *au)
{
    if (h->authip)
        tree_removebyfunc(h->authip, remove_if_account, au);
}

int users_line(void *config, vbuf_t *line)
{
    static const char *fn = "accessuser_load";
    accessuser_parseinfo_t *pi = (accessuser_parseinfo_t *)config;
    connector_t *c = pi->connector;
    regexp_matcher_t *m = &pi->matcher_user_line;
    int n = matcher_match_quiet(m, vbuf_tostring(line));
    if (n < 3 || !*matcher_result(m, 1) || !*matcher_result(m, 2))
        return -1;
    std::string user = matcher_result(m, 1);
    std::string password = matcher_result(m, 2);
    std::string extra = matcher_result(m, 3);
    CLOG(c, XLOG_DEBUG, "%s: %s user=%s, password=%s, extra=%s\n", fn, cname(c), user.c_str(),
         zorv_mask_secret(password.c_str()), shown_extras(extra).c_str());

    accessuser_t *au = accessuser_create(user.c_str(), password.c_str(), ACCESS_ROLE_USER);
    bool ok = true;
    regexp_matcher_t *list = &pi->matcher_extra_list;
    size_t pos = 0;
    while (ok && pos < extra.size()) {
        if (matcher_match_quiet(list, extra.c_str() + pos) < 2)
            break;
        size_t taken = strlen(matcher_result(list, 0));
        if (taken == 0)
            break;
        std::string item = matcher_result(list, 1);
        pos += taken;
        ok = accessuser_parseextra(pi, au, item.c_str());
    }
    accessuserholder_t *h = pi->holder;
    if (!ok) {
        // an account whose line failed would log in without the rest of
        // its line (its mode, its limits, its source list): it is left out
        drop_authip(h, au);
        accessuser_free(au);
        return -1;
    }
    Key k(user);
    accessuser_t *earlier = (accessuser_t *)tree_getvalue(h->accessusers, &k.v);
    if (earlier) {
        drop_authip(h, earlier);
        accessuser_free(earlier);
    }
    tree_setvalue(h->accessusers, &k.v, au);
    return 0;
}

// Replaces what h holds by the accounts of the load built in next, in one
// step under h's lock.
void install_load(accessuserholder_t *h, accessuserholder_t *next, const char *fn)
{
    with_lock(h, fn, [&] {
        retire_current_locked(h);
        tree_t *t = h->accessusers;
        h->accessusers = next->accessusers;
        next->accessusers = t;
        h->authip = next->authip;
        next->authip = nullptr;
        for (accessuser_t *au : current_accounts(h))
            au->auh = h;
    });
}

// ---- the user tables --------------------------------------------------------------

const char *col(dbresult_t *r, vbuf_t **row, int i)
{
    return row && i >= 0 && i < r->nfields && row[i] ? vbuf_tostring(row[i]) : nullptr;
}

// A user-table address: ipstr when not empty, else ipaddress, an IPv4
// address as an unsigned number (decimal, or hex with "0x").
std::string row_address(const char *ipaddress, const char *ipstr)
{
    if (ipstr && *ipstr)
        return ipstr;
    unsigned long a = ipaddress ? strtoul(ipaddress, nullptr, 0) : 0;
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", (int)((a >> 24) & 0xff), (int)((a >> 16) & 0xff),
             (int)((a >> 8) & 0xff), (int)(a & 0xff));
    return buf;
}

// A new access list from every row of the result, the address columns
// beginning at first (ipaddress, ipwidth, ipstr).
pbuf_t *access_from_result(dbresult_t *r, int first)
{
    pbuf_t *list = pbuf_create(4, 8, nullptr);
    r->currow = 0;
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        const char *w = col(r, row, first + 1);
        std::string addr = row_address(col(r, row, first), col(r, row, first + 2));
        ipaccess_add(list, addr.c_str(), w ? number(w) : -1);
    }
    return list;
}

// The columns a reload refreshes, from the first of them on.
void au_update_reloadable_fields(connector_t *c, accessuser_t *au, dbresult_t *r, vbuf_t **row,
                                 int first)
{
    const char *pool = col(r, row, first);
    au->satpool_create = pool && *pool ? satpool_find(pool) : nullptr;
    set_nonempty(&au->route, col(r, row, first + 1));
    set_nonempty(&au->routedlr, col(r, row, first + 2));
    set_nonempty(&au->routesat, col(r, row, first + 3));
    set_nonempty(&au->forcesourceaddr, col(r, row, first + 4));
    if (const char *tp = col(r, row, first + 5))
        au->throttle = throttle_update(au->throttle, number(tp), number(tp));
    au->maxsessions = number(col(r, row, first + 6));
    au->idletimeout = number(col(r, row, first + 7));
    const char *locked = col(r, row, first + 8);
    au->lockeduntil = locked && strlen(locked) > 17 ? calc_parsetime(locked, 0) : 0;
    au->failedlogins = number(col(r, row, first + 9));
    const char *sources = col(r, row, first + 10);
    if (sources && *sources) {
        regexp_matcher_t m{};
        pbuf_t *list = pbuf_create(4, 8, nullptr);
        if (matcher_init_regexp(&m, valid_source_pattern) == 0)
            parse_valid_sources(&m, c, sources, list);
        matcher_destroy(&m);
        pbuf_free(au->valid_source_addresses);
        au->valid_source_addresses = list;
    }
}

// Result columns of the account statement.
enum {
    COL_USERID = 0,
    COL_USERNAME = 1,
    COL_PASSWORD = 2,
    COL_CREDITSSEND = 3,
    COL_USERGROUP = 4,
    COL_ROUTING = 5,
    COL_CLIENTCONFIG = 6,
    COL_MD5PASSWORD = 7,
    COL_CREDITSSENDDEC = 8,
    COL_CHARGES = 9,
    COL_BALANCE = 10,
    COL_MODE = 11,
    COL_CERT = 12,
    COL_MIN_VP = 13,
    COL_MAX_VP = 14,
    COL_DLR_DELAY = 15,
    COL_EXPIRED = 16,
    COL_CRYPT = 17,
    COL_RELOADABLE = 18,
    COL_ACCESS = 29
};

accessuser_t *au_from_row(connectorchild_t *cc, dbresult_t *r, const char *name,
                          const char *password, int checkip, int check_password)
{
    static const char *fn = "au_from_row";
    connector_t *c = cc->connector;
    vbuf_t **row = dbresult_fetchrow(r);
    if (!row)
        return nullptr;
    auto at = [&](int i) { return col(r, row, i); };
    const char *username = at(COL_USERNAME);
    if (!username || strcmp(username, name) != 0)
        return nullptr;
    if (const char *expired = at(COL_EXPIRED); expired && number(expired) > 0)
        return nullptr;
    const char *md5 = at(COL_MD5PASSWORD), *crypt = at(COL_CRYPT);
    const char *stored = "";
    int flags = 0;
    if (check_password) {
        if (!au_password_is_ok(cc, name, password, at(COL_PASSWORD), md5, crypt))
            return nullptr;
        if (crypt && *crypt) {
            stored = "";
        } else if (md5 && *md5) {
            stored = md5;
            flags |= ACCESSUSER_FLAG_MD5;
        } else if (const char *p = at(COL_PASSWORD)) {
            stored = p;
        }
    }
    if (const char *balance = at(COL_BALANCE)) {
        flags |= ACCESSUSER_FLAG_BALANCE;
        CLOG(c, XLOG_DEBUG2, "%s: %s user %s has positive charge_balance? `%s'\n", fn, cname(c),
             username, balance);
    } else {
        flags |= ACCESSUSER_FLAG_PREPAID;
    }

    accessuser_t *au = accessuser_create(username, stored, ACCESS_ROLE_USER);
    au->flags |= flags;
    au->userid = number(at(COL_USERID));
    au_update_reloadable_fields(c, au, r, row, COL_RELOADABLE);
    set_string(&au->crypt_password, at(COL_CRYPT));
    if (flags & ACCESSUSER_FLAG_PREPAID) {
        amount_parseptr(&au->creditssend, at(COL_CREDITSSEND));
        if (const char *dec = at(COL_CREDITSSENDDEC)) {
            int d = number(dec);
            if (d > -1000000000 && d < 1000000000)
                au->creditssend.d = d;
        }
    }
    int mask = 0;
    const char *group = at(COL_USERGROUP);
    if (group && role_mask(group, true, &mask))
        au->perms = mask;
    if (const char *routing = at(COL_ROUTING))
        au->routelist = routelist_load(nullptr, routing);
    set_string(&au->clientconfig, at(COL_CLIENTCONFIG));
    if (const char *charges = at(COL_CHARGES))
        au->charges = filterlist_findbyname(charges);
    const char *mode = at(COL_MODE);
    if (mode && strcmp(mode, "RX") == 0)
        au->flags |= ACCESSUSER_FLAG_RX;
    set_string(&au->cert_fp, at(COL_CERT));
    au->min_vp = at(COL_MIN_VP) ? number(at(COL_MIN_VP)) : INT_MIN;
    au->max_vp = at(COL_MAX_VP) ? number(at(COL_MAX_VP)) : INT_MIN;
    if (const char *delay = at(COL_DLR_DELAY))
        tv_parse(&au->dlr_delay, delay);
    CLOG(c, XLOG_DEBUG2,
         "%s: %s user %s has route `%s', routedlr `%s', routelist `%s, clientconfig `%s', "
         "routesat `%s', forcesourceaddr `%s', charges `%s', mode `%s', creditssend %d.%d, "
         "group `%s', perms=%02x, with min_vp %d max_vp %d dlr_delay %ld.%06ld\n",
         fn, cname(c), au->user, nz(au->route), nz(au->routedlr), nz(at(COL_ROUTING)),
         nz(au->clientconfig), nz(au->routesat), nz(au->forcesourceaddr), nz(at(COL_CHARGES)),
         nz(mode), au->creditssend.i, au->creditssend.d, nz(group), (unsigned)au->perms,
         au->min_vp, au->max_vp, (long)au->dlr_delay.tv_sec, (long)au->dlr_delay.tv_usec);
    if (checkip) {
        au->access = access_from_result(r, COL_ACCESS);
        au->access_loaded_at = xgetsecs2(fn);
    }
    return au;
}

// Counts a session (and a reference to the account's holder); the new count.
// Logs nothing, so that the holder lock may be held around it.
int count_session(accessuser_t *au)
{
    mutex_lock(au->lock);
    int n = ++au->sessions;
    mutex_unlock(au->lock);
    if (au->auh)
        holder_ref(au->auh);
    return n;
}

void log_session(const accessuser_t *au, int n)
{
    xlog(XLOG_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n",
         "accessuser_addsession", au->user, (const void *)au, n, (unsigned)au->flags);
}

// Ends one use of the account: a session, or the pin of a login attempt.
// Under the holder lock and then the account lock; at the last use an
// account of an earlier load, or a temporary one, is freed.
void drop_use(connectorchild_t *cc, accessuser_t *au, bool session)
{
    if (!au)
        return;
    accessuserholder_t *h = au->auh;
    bool gone = false;
    if (h)
        mutex_lock(h->lock);
    mutex_lock(au->lock);
    int n = session ? --au->sessions : au->sessions;
    if (!session)
        --au->pins;
    int uses = au->sessions + au->pins;
    int flags = au->flags;
    mutex_unlock(au->lock);
    if (h && uses <= 0) {
        if (remove_dead_locked(h, au)) {
            gone = true;
        } else if (flags & ACCESSUSER_FLAG_TEMPORARY) {
            Key k(au->user, strlen(au->user));
            if (tree_getvalue(h->accessusers, &k.v) == au) {
                tree_setvalue(h->accessusers, &k.v, nullptr);
                gone = true;
            }
        }
    }
    // once the lock is given back an account without sessions may go with
    // the next refresh: what the line shows is taken before
    std::string user = au->user;
    if (h)
        mutex_unlock(h->lock);
    if (session)
        xlog(XLOG_DEBUG, "%s: %s User %s at %p, sessions now: %d, flags 0x%02x\n",
             "accessuser_release", cc && cc->connector ? cname(cc->connector) : "",
             user.c_str(), (void *)au, n, (unsigned)flags);
    if (gone)
        accessuser_free(au);
    if (h)
        holder_unref(h);
}

// ---- password and certificate checks ---------------------------------------------------

// Two secrets compared in constant time over their SHA-256 digests, so
// that neither the length nor the first differing byte shows in the time.
bool same_secret(const char *a, const char *b)
{
    if (!a || !b)
        return false;
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)a, strlen(a), da);
    SHA256((const unsigned char *)b, strlen(b), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string upper(const char *s)
{
    std::string out = s ? s : "";
    for (char &ch : out)
        ch = (char)toupper((unsigned char)ch);
    return out;
}

// The stored crypt(3) text against the given password. An empty stored
// text accepts nothing: a blank column must not open the account.
bool crypt_check(connector_t *c, const char *given, const char *stored)
{
    static const char *fn = "accessuser_crypt_check";
    if (!given || !stored || !*stored)
        return false;
    auto data = std::make_unique<struct crypt_data>();
    memset(data.get(), 0, sizeof *data);
    errno = 0;
    const char *out = crypt_r(given, stored, data.get());
    // the library may give a failure token ("*0", "*1") in place of NULL
    if (!out || *out == '*') {
        CLOG(c, XLOG_INFO, "%s: %s key `%s' salt `%s' failed with errno %d\n", fn, cname(c),
             zorv_mask_secret(given), zorv_mask_secret(stored), errno);
        return false;
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s incoming key, encrypted => `%s'\n", fn, cname(c),
         zorv_mask_secret(out));
    return same_secret(out, stored);
}

// The MD5 digest of the given text against a stored hex digest, in any case.
bool md5_check(const char *given, const char *stored)
{
    if (!given || !stored)
        return false;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, given, (unsigned)strlen(given));
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return same_secret(hex, upper(stored).c_str());
}

// "$", then at least two more "$".
bool crypt_format_ok(const char *text)
{
    if (!text || *text != '$')
        return false;
    int n = 0;
    for (const char *p = text + 1; *p; p++)
        n += *p == '$';
    return n >= 2;
}

// The SHA-1 fingerprint of the client's certificate: 0 without TLS, 1 TLS
// without a certificate, 2 with one (in *fp).
int peer_certificate(connectorchild_t *cc, std::string *fp)
{
    if (!cc->FD)
        return 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return 0;
    int rc = 0;
    if (fb->ssl) {
        vbuf_t v;
        vbuf_init0(&v);
        rc = ssl_get_peer_cert(fb->ssl, &v) == 1 ? 2 : 1;
        if (rc == 2)
            *fp = vbuf_tostring(&v);
        vbuf_freeptr(&v);
    }
    fd_fb_release(cc->FD, fb);
    return rc;
}

// ---- login ----------------------------------------------------------------------------

// One login attempt.
struct validateinfo_t {
    std::string user, password;
    // a log-in by challenge and response: password holds the digest, which
    // the account's clear-text password keys (or secret, when given)
    const std::string *challenge = nullptr;
    const char *secret = nullptr;
    const char *impersonated = nullptr;
    connectorchild_t *cc = nullptr;
    int ret = 10;
    accessuser_t *au = nullptr;
    std::string remoteip;
};

// How an attempt's credential stands against an account: it opens it,
// it is wrong, or the account has no key it could be checked with.
enum class proof_t { match, mismatch, unusable };

// The 32 lower-case hex digits of HMAC-MD5 of the challenge under the
// key, against the digest given, in constant time.
bool digest_matches(const std::string &challenge, const char *key, const std::string &digest)
{
    unsigned char mac[16];
    hmac_md5(challenge.data(), (int)challenge.size(), key, (int)strlen(key), mac);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    bool ok = same_secret(hex, digest.c_str());
    OPENSSL_cleanse(mac, sizeof mac);
    OPENSSL_cleanse(hex, sizeof hex);
    return ok;
}

// The attempt's credential against the account: a password as
// accessuser_validate checks it, or a digest keyed with the account's
// clear-text password. An account that keeps only a crypt text or an MD5
// digest cannot be proved by a digest at all: no guess can match, so none
// is counted either.
proof_t proof_of(connectorchild_t *cc, const accessuser_t *au, const validateinfo_t *vi)
{
    if (!vi->challenge)
        return accessuser_validate(cc, au, vi->user.c_str(), vi->password.c_str()) ? proof_t::match
                                                                                    : proof_t::mismatch;
    if (strcmp(au->user, vi->user.c_str()) != 0)
        return proof_t::mismatch;
    const char *key = vi->secret;
    if (!key) {
        if ((au->crypt_password && *au->crypt_password) || (au->flags & ACCESSUSER_FLAG_MD5) ||
            !au->password || !*au->password)
            return proof_t::unusable;
        key = au->password;
    }
    if (digest_matches(*vi->challenge, key, vi->password))
        return proof_t::match;
    CLOG(cc->connector, XLOG_DEBUG, "%s: %s User %s incorrect digest\n", "accessuser_validate",
         cname(cc->connector), au->user);
    return proof_t::mismatch;
}

void report(connectorchild_t *cc, int level, const std::string &text)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, text.data(), (int)text.size());
    periodic_entry(cc, level, &v);
    vbuf_freeptr(&v);
}

std::string local_time(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The holder's profile when the connector reads a user database: 1 with
// the profile (which may be NULL: unknown name, in *dbname), 0 without a
// user database.
int user_database(connector_t *c, dbprofile_t **profile, std::string *dbname)
{
    accessuserholder_t *h = holder_of(c);
    if (!h)
        return 0;
    mutex_lock(h->lock);
    bool db = h->dbname != nullptr;
    *dbname = db ? h->dbname : "";
    *profile = h->dbprofile;
    mutex_unlock(h->lock);
    return db ? 1 : 0;
}

// Failed logins in a row after which the next one locks the account, and
// for how long.
constexpr int FAILURES_BEFORE_LOCK = 3;
constexpr int LOCK_SECONDS = 60;

// The outcome of the final step of a validation.
struct verdict_t {
    int code;
    bool locked, third;
    int sessions, failedlogins;
    time_t lockeduntil;
};

int validate_account(connectorchild_t *cc, accessuser_t *au, bool reload, bool pinned,
                     const std::string &remoteip)
{
    static const char *fn = "access_validate2";
    connector_t *c = cc->connector;
    mutex_lock(au->lock);
    int flags = au->flags;
    int sessions = au->sessions, maxsessions = au->maxsessions;
    mutex_unlock(au->lock);
    CLOG(c, XLOG_DEBUG, "%s: %s enter user %s with flags 0x%02x\n", fn, cname(c), au->user,
         (unsigned)flags);
    int code = 0;
    if (au->cert_fp && *au->cert_fp) {
        // an account bound to a certificate is not opened by a connection
        // that cannot show one
        std::string fp;
        if (peer_certificate(cc, &fp) != 2 || !same_secret(fp.c_str(), au->cert_fp)) {
            CLOG(c, XLOG_DEBUG2, "%s: %s SSL key for user %s is `%s', peer has `%s'\n", fn,
                 cname(c), au->user, zorv_mask_secret(au->cert_fp),
                 zorv_mask_secret(fp.c_str()));
            CLOG(c, XLOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", fn, cname(c),
                 au->user);
            code = 10;
        }
    }
    auto at_limit = [&](int s, int m) {
        report(cc, 4, "Already have " + std::to_string(s) + " sessions for user " + au->user);
        (void)m;
    };
    if (code == 0) {
        if (maxsessions > 0 && sessions >= maxsessions) {
            at_limit(sessions, maxsessions);
            code = 10;
        } else {
            CLOG(c, XLOG_DEBUG, "%s: Found %d sessions for `%s' at %p, max %d\n", fn, sessions,
                 au->user, (void *)au, maxsessions);
        }
    }
    time_t now = xgetsecs2(fn);
    if (code == 0) {
        accessuser_load_ipaccess(c, au, now);
        mutex_lock(au->lock);
        bool ok = !au->access || ipaccess_isok(au->access, &cc->remoteaddr);
        mutex_unlock(au->lock);
        if (!ok) {
            CLOG(c, XLOG_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n", fn,
                 cname(c), remoteip.c_str(), au->user);
            code = 10;
        }
    }
    if (code == 0 && reload)
        code = accessuser_reload(cc, au, nullptr);

    // the decision and the count are one step under the account lock, so
    // that concurrent logins of one user count sessions and failures exactly
    verdict_t v{code, false, false, 0, 0, 0};
    mutex_lock(au->lock);
    if (v.code == 0 && au->maxsessions > 0 && au->sessions >= au->maxsessions) {
        v.code = 10;
        v.sessions = au->sessions;
    }
    if (v.code == 0 && now < au->lockeduntil) {
        v.code = 10;
        v.locked = true;
    } else if (v.code != 0) {
        au->failedlogins++;
        if (au->failedlogins > FAILURES_BEFORE_LOCK && au->lockeduntil < now) {
            au->lockeduntil = now + LOCK_SECONDS;
            v.third = true;
        }
    } else {
        au->failedlogins = 0;
        au->sessions++;
        if (pinned)
            au->pins--; // the pin's holder reference is the session's now
    }
    v.failedlogins = au->failedlogins;
    v.lockeduntil = au->lockeduntil;
    mutex_unlock(au->lock);
    if (v.code == 0 && !pinned && au->auh)
        holder_ref(au->auh);
    if (code == 0 && v.code != 0 && !v.locked)
        at_limit(v.sessions, 0);
    if (v.third)
        report(cc, 4, std::string("Third failed login for ") + au->user);
    if (v.code != 0)
        CLOG(c, XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", fn,
             cname(c), (long)v.lockeduntil, (long)now, v.code);
    smsc_updateuser_login(cc, au, v.code == 0 ? "lastlogin" : "lastfailedlogin");
    return v.code;
}

// Whether the account is locked now (by failed logins, the flood filter or
// its row).
bool locked_now(connectorchild_t *cc, accessuser_t *au)
{
    time_t now = xgetsecs2("access_validate2");
    mutex_lock(au->lock);
    bool locked = now < au->lockeduntil;
    time_t until = au->lockeduntil;
    mutex_unlock(au->lock);
    if (locked)
        CLOG(cc->connector, XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n",
             "access_validate2", cname(cc->connector), (long)until, (long)now, 3);
    return locked;
}

// A wrong password is a failed login of the account like the other
// refusals: counted, so that the lock after repeated failures stops a peer
// that guesses passwords, and recorded in the user table. Nothing is
// counted while the account is locked.
void count_wrong_password(connectorchild_t *cc, accessuser_t *au, int code)
{
    static const char *fn = "access_validate2";
    connector_t *c = cc->connector;
    time_t now = xgetsecs2(fn);
    bool third = false;
    mutex_lock(au->lock);
    if (now >= au->lockeduntil) {
        au->failedlogins++;
        if (au->failedlogins > FAILURES_BEFORE_LOCK && au->lockeduntil < now) {
            au->lockeduntil = now + LOCK_SECONDS;
            third = true;
        }
    }
    time_t until = au->lockeduntil;
    mutex_unlock(au->lock);
    if (third)
        report(cc, 4, std::string("Third failed login for ") + au->user);
    CLOG(c, XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", fn, cname(c),
         (long)until, (long)now, code);
    smsc_updateuser_login(cc, au, "lastfailedlogin");
}

// Reads the account from the user database and validates it; 0 with the
// account (flagged temporary, counted one session, not yet held) in
// vi->au.
int accessuser_permitted_db(validateinfo_t *vi)
{
    static const char *fn = "accessuser_permitted_db";
    connectorchild_t *cc = vi->cc;
    connector_t *c = cc->connector;
    accessuser_t *au = nullptr;
    if (vi->challenge) {
        // the row with its stored password, which keys the digest; a wrong
        // digest counts on the row as a wrong password does
        accessuser_t *row = accessuser_getau_db(cc, vi->user.c_str(), nullptr, 1, 1);
        proof_t p = row ? proof_of(cc, row, vi) : proof_t::unusable;
        if (p == proof_t::match) {
            au = row;
        } else {
            if (p == proof_t::mismatch)
                count_wrong_password(cc, row, 10);
            accessuser_free(row);
            return 10;
        }
    } else {
        au = accessuser_getau_db(cc, vi->user.c_str(), vi->password.c_str(), 1, 1);
    }
    if (!au) {
        // found without the password check: the password was wrong, which
        // counts on the account's row (the answer stays 10, as for an
        // account that does not exist)
        if (accessuser_t *row = accessuser_getau_db(cc, vi->user.c_str(), nullptr, 1, 0)) {
            count_wrong_password(cc, row, 10);
            accessuser_free(row);
        }
        return 10;
    }
    int code = validate_account(cc, au, false, false, vi->remoteip);
    if (code != 0) {
        accessuser_free(au);
        return code;
    }
    if (vi->impersonated && (au->perms & ACCESS_PERM_IMPERSONATE)) {
        CLOG(c, XLOG_DEBUG2, "%s: %s impersonate `%s'\n", fn, cname(c), vi->impersonated);
        accessuser_free(au);
        au = accessuser_getau_db(cc, vi->impersonated, nullptr, 0, 0);
        if (!au)
            return 10;
        au->sessions = 1;
    }
    au->flags |= ACCESSUSER_FLAG_TEMPORARY;
    vi->au = au;
    return 0;
}

// Holds a validated database account under its name; another login may
// have stored one meanwhile, which makes way as a refresh would make it.
void hold_db_account(accessuserholder_t *h, accessuser_t *au)
{
    Key k(au->user, strlen(au->user));
    mutex_lock(h->lock);
    accessuser_t *earlier = (accessuser_t *)tree_getvalue(h->accessusers, &k.v);
    if (earlier && earlier != au) {
        mutex_lock(earlier->lock);
        int uses = earlier->sessions + earlier->pins;
        mutex_unlock(earlier->lock);
        if (uses <= 0) {
            accessuser_free(earlier);
        } else {
            pbuf_t *list = (pbuf_t *)tree_getvalue(h->deadusers, &k.v);
            if (!list) {
                list = pbuf_create(2, 8, free_account);
                tree_setvalue(h->deadusers, &k.v, list);
            }
            pbuf_append(list, earlier);
        }
    }
    au->auh = h;
    tree_setvalue(h->accessusers, &k.v, au);
    holder_ref(h); // the session's
    mutex_unlock(h->lock);
}

// Finds and checks the account of the attempt (see accessuser_login2).
int au_load(validateinfo_t *vi)
{
    static const char *fn = "au_load";
    connectorchild_t *cc = vi->cc;
    connector_t *c = cc->connector;
    accessuserholder_t *h = holder_of(c);
    if (!h)
        return vi->user.empty() ? 0 : 10;
    if (vi->user.empty() || vi->password.empty())
        return 10;
    CLOG(c, XLOG_DEBUG, "%s: %s Checking user '%s' to `%s' from `%s' auh %p\n", fn, cname(c),
         vi->user.c_str(), cname(c), vi->remoteip.c_str(), (void *)h);
    int code = 3;
    // only current accounts log in: one of an earlier load was replaced
    // or removed and lives only until its open sessions end
    Key k(vi->user);
    // said before the lock is taken: nothing is logged under it
    CLOG(c, XLOG_DEBUG, "%s: %s user '%s' has auh->lock at %p\n", fn, cname(c),
         vi->user.c_str(), (void *)h->lock);
    mutex_lock(h->lock);
    accessuser_t *au = (accessuser_t *)tree_getvalue(h->accessusers, &k.v);
    if (au) {
        // pinned, so that a refresh keeps it while it is checked outside the lock
        mutex_lock(au->lock);
        au->pins++;
        mutex_unlock(au->lock);
        holder_ref(h);
    }
    bool database = h->dbname != nullptr;
    mutex_unlock(h->lock);
    if (au) {
        // A locked file account answers as a wrong password does, whatever
        // the password: while the lock lasts a guess tells nothing, and an
        // existing account cannot be told from an unknown name. (An
        // account of the user database answers 10 to all of these.)
        if (!database && locked_now(cc, au)) {
            // code stays 3
        } else if (proof_t p = proof_of(cc, au, vi); p == proof_t::match) {
            code = validate_account(cc, au, true, true, vi->remoteip);
            if (code == 0)
                vi->au = au;
        } else if (!database && p == proof_t::mismatch) {
            // a held account of the user database is counted on its row below
            count_wrong_password(cc, au, code);
        }
        if (!vi->au)
            drop_use(cc, au, false);
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s au at %p dbprofile at %p\n", fn, cname(c), (void *)vi->au,
         (void *)holder_profile(h, nullptr));
    if (!vi->au && !vi->remoteip.empty() && code == 3 && database) {
        code = accessuser_permitted_db(vi);
        if (code == 0)
            hold_db_account(h, vi->au);
    }
    CLOG(c, XLOG_DEBUG, "%s: %s done checking %s, status %d au %p auh %p auh->lock %p routesat %s\n",
         fn, cname(c), vi->user.c_str(), code, (void *)vi->au, (void *)h, (void *)h->lock,
         vi->au ? nz(vi->au->routesat) : "(null)");
    return code;
}

} // namespace

extern "C" {

// ---- accounts ---------------------------------------------------------------------

accessuser_t *accessuser_create(const char *user, const char *password, int perms)
{
    accessuser_t *au = (accessuser_t *)zorv_calloc(1, sizeof *au);
    au->user = xstrdup(user ? user : "");
    const char *pw = password ? password : "";
    if (strncasecmp(pw, "md5:", 4) == 0) {
        au->flags |= ACCESSUSER_FLAG_MD5;
        pw += 4;
    }
    au->password = xstrdup(pw);
    au->perms = perms;
    au->lock = mutex_create_spinlock2("accessuser_create");
    au->dlr_delay.tv_sec = -1;
    au->valid_source_addresses = pbuf_create(4, 8, nullptr);
    return au;
}

void accessuser_init(accessuser_t *au)
{
    if (au)
        memset(au, 0, sizeof *au);
}

void accessuser_free(accessuser_t *au)
{
    if (!au)
        return;
    char **strings[] = {&au->user,    &au->password,        &au->clientconfig,
                        &au->route,   &au->routedlr,        &au->routesat,
                        &au->cert_fp, &au->forcesourceaddr, &au->crypt_password};
    for (char **s : strings)
        zorv_free(*s);
    pbuf_free(au->access);
    pbuf_free(au->valid_source_addresses);
    throttle_free(au->throttle);
    mutex_destroy(au->lock);
    zorv_free(au);
}

// ---- holders ----------------------------------------------------------------------

accessuserholder_t *accessuserholder_create(void)
{
    accessuserholder_t *h = (accessuserholder_t *)zorv_calloc(1, sizeof *h);
    h->accessusers = tree_create(TREE_NOFREE);
    h->deadusers = tree_create(TREE_NOFREE);
    h->lock = mutex_create_spinlock2("accessuserholder_create");
    h->refs = 1;
    return h;
}

void accessuserholder_clear(accessuserholder_t **holder)
{
    if (!holder)
        return;
    if (!*holder) {
        *holder = accessuserholder_create();
        return;
    }
    accessuserholder_t *h = *holder;
    with_lock(h, "accessuserholder_clear", [h] { retire_current_locked(h); });
}

void accessuserholder_free(accessuserholder_t *holder)
{
    holder_unref(holder);
}

void accessuser_holder_free(accessuser_holder_t *holder)
{
    holder_unref(holder);
}

int accessuser_load(connector_t *c, const char *file)
{
    static const char *fn = "accessuser_load";
    CLOG(c, XLOG_DEBUG, "%s: %s enter\n", fn, cname(c));
    accessuserholder_t *h = draft_holder(c);
    if (!h) {
        CLOG(c, XLOG_ERROR, "%s: %s no configuration is being built\n", fn, cname(c));
        return -1;
    }
    if (!file) {
        accessuserholder_clear(&h);
        CLOG(c, XLOG_DEBUG, "%s: %s No file\n", fn, cname(c));
        return 0;
    }
    accessuser_parseinfo_t pi{};
    pi.connector = c;
    pi.holder = accessuserholder_create();
    int rc = -1;
    if (parseinfo_init(&pi)) {
        config_reader_t reader;
        config_reader_init(&reader, users_line, CONFIG_READER_SECRET_WORD2);
        rc = config_reader_read(&reader, file, &pi);
        install_load(h, pi.holder, fn);
    }
    parseinfo_destroy(&pi);
    holder_unref(pi.holder);
    return rc;
}

void connector_set_userdb(connector_t *c, const char *profilename)
{
    static const char *fn = "connector_set_userdb";
    CLOG(c, XLOG_DEBUG2, "%s: %s enter, will use dbprofile %s\n", fn, cname(c),
         nz(profilename));
    accessuserholder_t *h = draft_holder(c);
    if (!h)
        return;
    // the profile list's lock is never taken under another lock
    dbprofile_t *profile = db_findprofile(profilename);
    with_lock(h, fn, [&] {
        retire_current_locked(h);
        h->dbname = profilename ? xstrdup(profilename) : nullptr;
        h->dbprofile = profile;
    });
    CLOG(c, XLOG_DEBUG, "%s: %s done\n", fn, cname(c));
}

void accessuser_verify(accessuserholder_t *holder)
{
    if (!holder)
        return;
    struct Routes {
        std::string user;
        std::string names[3];
        bool set[3];
    };
    std::vector<Routes> all;
    mutex_lock(holder->lock);
    for (accessuser_t *au : current_accounts(holder)) {
        Routes r{au->user, {nz(au->route), nz(au->routedlr), nz(au->routesat)},
                 {au->route != nullptr, au->routedlr != nullptr, au->routesat != nullptr}};
        all.push_back(r);
    }
    mutex_unlock(holder->lock);
    // looked up without the holder lock: the registry has its own
    static const char *const kinds[3] = {"", " DLR", " SAT replies"};
    for (const Routes &r : all)
        for (int i = 0; i < 3; i++)
            if (r.set[i] && !connector_getbyname(r.names[i].c_str()) &&
                !connectorgroup_get(r.names[i].c_str()))
                xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n",
                     "accessuser_verify", kinds[i], r.names[i].c_str(), r.user.c_str());
}

// ---- the user tables ------------------------------------------------------------------

accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *name, const char *password,
                                  int checkip, int check_password)
{
    static const char *fn = "accessuser_getau_db";
    if (!cc || !cc->connector || !name)
        return nullptr;
    connector_t *c = cc->connector;
    accessuserholder_t *h = holder_of(c);
    if (!h)
        return nullptr;
    std::string dbname;
    dbprofile_t *profile = holder_profile(h, &dbname);
    if (!profile) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", fn, cname(c), dbname.c_str());
        return nullptr;
    }
    if (checkip && ipaccess_isok(nullptr, &cc->remoteaddr))
        checkip = 0;
    DBH *dbh = dbh_fetch(profile);
    if (!dbh)
        return nullptr;
    int schema = globalprofile_schema;
    vbuf_t sql;
    vbuf_init3(&sql, 1024, 1024);
    vbuf_append(&sql, "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup");
    vbuf_append(&sql, ", u.routing, u.clientconfig");
    vbuf_append(&sql, " , u.md5password, u.creditssenddec");
    vbuf_append(&sql, ", u.charges, u.charge_balance>0, u.mode");
    vbuf_append(&sql, ", u.cert_fingerprint");
    vbuf_append(&sql, ", u.min_vp");
    vbuf_append(&sql, ", u.max_vp");
    vbuf_append(&sql, ", u.dlr_delay");
    vbuf_append(&sql, schema > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
    vbuf_append(&sql, schema > 41 ? ", u.crypt_password" : ", NULL");
    vbuf_append(&sql, ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr"
                      ",u.throughput,u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
    vbuf_append(&sql, schema > 45 ? ", u.valid_sources" : ", NULL");
    if (checkip)
        vbuf_append(&sql, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "zorvuser");
    vbuf_append(&sql, " u");
    if (checkip) {
        vbuf_append(&sql, ", ");
        db_appendtablename(&sql, "zorvuseraccess");
        vbuf_append(&sql, " ua");
    }
    vbuf_append(&sql, " WHERE u.username=");
    db_appendstring(dbh, &sql, name);
    if (checkip) {
        vbuf_append(&sql, " AND u.userid=ua.userid ");
        vbuf_append(&sql, " AND ( ua.connector=");
        db_appendstring(dbh, &sql, cname(c));
        vbuf_append(&sql, " OR ua.connector='*' )");
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    if (!r)
        return nullptr;
    accessuser_t *au = au_from_row(cc, r, name, password, checkip, check_password);
    dbresult_free(r);
    return au;
}

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name)
{
    static const char *fn = "accessuser_getau";
    connector_t *c = cc ? cc->connector : nullptr;
    accessuserholder_t *h = holder_of(c);
    if (!h || !name || !*name)
        return nullptr;
    // the lines are logged once the holder lock is given back
    Key k(name, strlen(name));
    mutex_lock(h->lock);
    accessuser_t *au = (accessuser_t *)tree_getvalue(h->accessusers, &k.v);
    int n = au ? count_session(au) : 0;
    bool database = h->dbname != nullptr;
    mutex_unlock(h->lock);
    if (au) {
        log_session(au, n);
        CLOG(c, XLOG_DEBUG2, "%s: %s got user %s at %p with flags 0x%02x\n", fn, cname(c),
             au->user, (void *)au, (unsigned)au->flags);
        return au;
    }
    if (!database)
        return nullptr;

    // the statement runs without the holder lock; another thread may have
    // stored the user meanwhile, and then its account is the one
    accessuser_t *temporary = accessuser_getau_db(cc, name, nullptr, 1, 1);
    if (!temporary)
        return nullptr;
    temporary->flags |= ACCESSUSER_FLAG_TEMPORARY;
    mutex_lock(h->lock);
    au = (accessuser_t *)tree_getvalue(h->accessusers, &k.v);
    bool stored = !au;
    if (stored) {
        au = temporary;
        temporary = nullptr;
        au->auh = h;
        tree_setvalue(h->accessusers, &k.v, au);
    }
    n = count_session(au);
    mutex_unlock(h->lock);
    accessuser_free(temporary);
    log_session(au, n);
    if (stored)
        CLOG(c, XLOG_DEBUG2, "%s: %s loaded temporary user %s at %p with flags 0x%02x\n", fn,
             cname(c), au->user, (void *)au, (unsigned)au->flags);
    CLOG(c, XLOG_DEBUG2, "%s: %s got user %s with routesat %s\n", fn, cname(c), au->user,
         nz(au->routesat));
    return au;
}

int accessuser_getau_info(connectorchild_t *cc, const char *name, accessuser_t *out)
{
    connector_t *c = cc ? cc->connector : nullptr;
    accessuserholder_t *h = holder_of(c);
    if (!h || !name || !*name || !out)
        return -1;
    auto copy = [out](const accessuser_t *au) {
        out->userid = au->userid;
        out->flags = au->flags;
        out->charges = au->charges;
        set_string(&out->user, au->user);
    };
    Key k(name, strlen(name));
    mutex_lock(h->lock);
    accessuser_t *au = (accessuser_t *)tree_getvalue(h->accessusers, &k.v);
    if (au)
        copy(au);
    bool database = h->dbname != nullptr;
    mutex_unlock(h->lock);
    if (au || !database)
        return 0;
    accessuser_t *temporary = accessuser_getau_db(cc, name, nullptr, 0, 0);
    if (temporary)
        copy(temporary);
    accessuser_free(temporary);
    return 0;
}

void accessuser_load_ipaccess(connector_t *c, accessuser_t *au, time_t now)
{
    if (!c || !au)
        return;
    accessuserholder_t *h = holder_of(c);
    dbprofile_t *profile = h ? holder_profile(h, nullptr) : nullptr;
    if (!profile)
        return;
    mutex_lock(au->lock);
    bool due = au->access_loaded_at < now;
    if (due)
        au->access_loaded_at = now;
    int userid = au->userid;
    mutex_unlock(au->lock);
    if (!due)
        return;
    DBH *dbh = dbh_fetch(profile);
    if (!dbh)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ipaddress, ipwidth, ipstr FROM ");
    db_appendtablename(&sql, "zorvuseraccess");
    vbuf_append(&sql, " WHERE userid=");
    vbuf_appendint(&sql, userid);
    vbuf_append(&sql, " AND ( connector=");
    db_appendstring(dbh, &sql, cname(c));
    vbuf_append(&sql, " OR connector='*' )");
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    if (!r)
        return;
    pbuf_t *list = access_from_result(r, 0);
    dbresult_free(r);
    mutex_lock(au->lock);
    pbuf_t *old = au->access;
    au->access = list;
    mutex_unlock(au->lock);
    pbuf_free(old);
}

// ---- sessions ---------------------------------------------------------------------------

void accessuser_addsession(accessuser_t *au)
{
    if (au)
        log_session(au, count_session(au));
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au)
{
    drop_use(cc, au, true);
}

// ---- password checks --------------------------------------------------------------------

int au_password_is_ok(connectorchild_t *cc, const char *name, const char *given,
                      const char *password, const char *md5password, const char *crypt_password)
{
    static const char *fn = "au_password_is_ok";
    if (!given)
        return 1;
    connector_t *c = cc ? cc->connector : nullptr;
    if (crypt_password && *crypt_password) {
        if (!crypt_format_ok(crypt_password)) {
            CLOG(c, XLOG_WARNING,
                 "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 "
                 "crypt' for details.\n",
                 fn, cname(c), nz(name));
            return 0;
        }
        if (!crypt_check(c, given, crypt_password)) {
            CLOG(c, XLOG_DEBUG2,
                 "%s: %s given password does not match the contents in the crypt_password "
                 "column\n",
                 fn, cname(c));
            return 0;
        }
        return 1;
    }
    if (md5password && *md5password) {
        CLOG(c, XLOG_DEBUG2, "%s: %s md5password in database %s\n", fn, cname(c),
             zorv_mask_secret(md5password));
        return md5_check(given, md5password) ? 1 : 0;
    }
    const char *stored = password ? password : "";
    CLOG(c, XLOG_DEBUG2, "%s: %s provided password `%s', database has `%s'\n", fn, cname(c),
         zorv_mask_secret(given), zorv_mask_secret(stored));
    return same_secret(given, stored) ? 1 : 0;
}

int accessuser_validate(connectorchild_t *cc, const accessuser_t *au, const char *user,
                        const char *password)
{
    static const char *fn = "accessuser_validate";
    connector_t *c = cc ? cc->connector : nullptr;
    if (!au || !user || !password)
        return 0;
    CLOG(c, XLOG_DEBUG2, "%s: %s Comparing with user %s, password `%s' / `%s'\n", fn, cname(c),
         au->user, zorv_mask_secret(password), zorv_mask_secret(au->password));
    if (strcmp(au->user, user) != 0)
        return 0;
    if (au->crypt_password && *au->crypt_password) {
        if (crypt_check(c, password, au->crypt_password))
            return 1;
        CLOG(c, XLOG_DEBUG, "%s: %s User %s incorrect crypt_password\n", fn, cname(c), au->user);
        return 0;
    }
    if (au->flags & ACCESSUSER_FLAG_MD5) {
        if (md5_check(password, au->password))
            return 1;
        CLOG(c, XLOG_DEBUG, "%s: %s User %s incorrect md5password\n", fn, cname(c), au->user);
        return 0;
    }
    if (same_secret(password, au->password))
        return 1;
    CLOG(c, XLOG_DEBUG, "%s: %s User %s incorrect password\n", fn, cname(c), au->user);
    return 0;
}

// ---- login -------------------------------------------------------------------------------

int accessuser_login(connectorchild_t *cc, const char *user, const char *password)
{
    return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

} // extern "C"

namespace {

// The log-in of accessuser_login2 with the attempt's credential filled in.
int login(validateinfo_t &vi, int flags, const char *colname)
{
    static const char *fn = "accessuser_login2";
    connectorchild_t *cc = vi.cc;
    connector_t *c = cc->connector;
    mutex_lock(cc->userlock);
    vi.remoteip = cc->remoteip ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    CLOG(c, XLOG_DEBUG, "%s: %s username `%s' password `%s' remoteip `%s'\n", fn, cname(c),
         vi.user.c_str(), zorv_mask_secret(vi.password.c_str()), vi.remoteip.c_str());
    connector_logout(cc);
    int code = au_load(&vi);
    if (code == 0 && vi.au && colname) {
        code = access_checkcredit_for_au(cc, vi.au, 1, colname);
        if (code != 0) {
            accessuser_release(cc, vi.au);
            vi.au = nullptr;
        }
    }
    if (code != 0) {
        std::string text = std::string(fn) + ": " +
                           (code == 3    ? "Invalid login/password"
                            : code == 16 ? "Invalid credits"
                                         : "Access denied") +
                           " on connector " + cname(c) + " from IP " + vi.remoteip;
        if (!vi.user.empty())
            text += " by username " + vi.user;
        report(cc, 0, text);
    } else {
        connector_set_au(cc, vi.au);
        cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    }
    if (!(flags & 0x8))
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(code == 0 ? LOGDATA_OK : 0, code, vi.user.c_str()));
    return code;
}

} // namespace

extern "C" {

int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *colname)
{
    if (!cc || !cc->connector)
        return 10;
    validateinfo_t vi;
    vi.user = user ? user : "";
    vi.password = password ? password : "";
    vi.impersonated = impersonated && *impersonated ? impersonated : nullptr;
    vi.cc = cc;
    return login(vi, flags, colname);
}

int accessuser_login_digest(connectorchild_t *cc, const char *user, const char *challenge,
                            const char *digest, const char *secret)
{
    if (!cc || !cc->connector || !challenge)
        return 10;
    const std::string text = challenge;
    validateinfo_t vi;
    vi.user = user ? user : "";
    vi.password = digest ? digest : "";
    vi.challenge = &text;
    vi.secret = secret;
    vi.cc = cc;
    return login(vi, 0, nullptr);
}

int access_validate(connectorchild_t *cc, accessuser_t *au)
{
    if (!cc || !cc->connector || !au)
        return 10;
    std::string remoteip;
    mutex_lock(cc->userlock);
    remoteip = cc->remoteip ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    return validate_account(cc, au, false, false, remoteip);
}

int smsc_updateuser_login(connectorchild_t *cc, accessuser_t *au, const char *column)
{
    static const char *fn = "smsc_updateuser_login";
    if (!cc || !cc->connector || !au || !column)
        return 0;
    connector_t *c = cc->connector;
    dbprofile_t *profile = nullptr;
    std::string dbname;
    if (!user_database(c, &profile, &dbname))
        return 0;
    if (!profile) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", fn, cname(c), dbname.c_str());
        return -1;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s enter user %s\n", fn, cname(c), au->user);
    mutex_lock(au->lock);
    int failed = au->failedlogins, userid = au->userid;
    time_t locked = au->lockeduntil;
    mutex_unlock(au->lock);
    std::string remoteip;
    mutex_lock(cc->userlock);
    remoteip = cc->remoteip ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    DBH *dbh = dbh_fetch(profile);
    if (!dbh)
        return -1;
    vbuf_t sql;
    vbuf_init3(&sql, 256, 256);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zorvuser");
    vbuf_append(&sql, " SET ");
    vbuf_append(&sql, column);
    vbuf_append(&sql, "='");
    vbuf_append(&sql, local_time(xgetsecs2(fn)).c_str());
    vbuf_append(&sql, "', lastipstr=");
    // the client's address text arrives from outside: quoted like any value
    db_appendstring(dbh, &sql, remoteip.c_str());
    vbuf_append(&sql, ", failedlogins=");
    vbuf_appendint(&sql, failed);
    if (locked > 0) {
        vbuf_append(&sql, ", lockeduntil='");
        vbuf_append(&sql, local_time(locked).c_str());
        vbuf_append(&sql, "'");
    }
    vbuf_append(&sql, " WHERE userid=");
    vbuf_appendint(&sql, userid);
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    int rc = r ? 0 : -1;
    dbresult_free(r);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    CLOG(c, XLOG_DEBUG, "%s: %s exit, ret=%d\n", fn, cname(c), rc);
    return rc;
}

} // extern "C"

namespace {

// accessuser_reload; *failed (when given) tells a statement that brought
// no answer (the database unreachable, the statement refused) from a
// verdict of the row
int reload_row(connectorchild_t *cc, accessuser_t *au, const char *expr, bool *failed)
{
    static const char *fn = "accessuser_reload";
    if (failed)
        *failed = false;
    if (!cc || !cc->connector || !au)
        return 0;
    connector_t *c = cc->connector;
    dbprofile_t *profile = nullptr;
    std::string dbname;
    if (!user_database(c, &profile, &dbname))
        return 0;
    CLOG(c, XLOG_DEBUG, "%s: %s enter, dbprofile `%s', user %s\n", fn, cname(c), dbname.c_str(),
         au->user);
    if (!profile) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", fn, cname(c), dbname.c_str());
        return 10;
    }
    int schema = globalprofile_schema;
    vbuf_t sql;
    vbuf_init3(&sql, 512, 512);
    vbuf_append(&sql, "SELECT ");
    vbuf_append(&sql, expr && *expr ? expr : "1");
    vbuf_append(&sql, schema > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
    vbuf_append(&sql, ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr"
                      ",u.throughput,u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
    vbuf_append(&sql, schema > 45 ? ", u.valid_sources" : ", NULL");
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "zorvuser");
    vbuf_append(&sql, " u WHERE u.userid=");
    vbuf_appendint(&sql, au->userid);
    dbresult_t *r = db_fetch_sql2(profile, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    if (!r && failed)
        *failed = true;
    vbuf_t **row = r ? dbresult_fetchrow(r) : nullptr;
    const char *expired = row ? col(r, row, 1) : nullptr;
    if (!row || (expired && number(expired) > 0)) {
        dbresult_free(r);
        return 10;
    }
    std::string value = col(r, row, 0) ? col(r, row, 0) : "";
    bool null_value = col(r, row, 0) == nullptr;
    // the columns are read into a scratch record without the account's spin
    // lock (reading them may log), then moved over under it
    accessuser_t *fresh = accessuser_create(au->user, "", 0);
    fresh->throttle = au->throttle; // updated in place: only its rings change
    au_update_reloadable_fields(c, fresh, r, row, 2);
    const char *sources = col(r, row, 12);
    bool new_sources = sources && *sources;
    mutex_lock(au->lock);
    std::swap(au->route, fresh->route);
    std::swap(au->routedlr, fresh->routedlr);
    std::swap(au->routesat, fresh->routesat);
    std::swap(au->forcesourceaddr, fresh->forcesourceaddr);
    au->satpool_create = fresh->satpool_create;
    au->throttle = fresh->throttle;
    au->maxsessions = fresh->maxsessions;
    au->idletimeout = fresh->idletimeout;
    au->lockeduntil = fresh->lockeduntil;
    au->failedlogins = fresh->failedlogins;
    if (new_sources)
        std::swap(au->valid_source_addresses, fresh->valid_source_addresses);
    int fails = au->failedlogins, timeout = au->idletimeout, maxs = au->maxsessions;
    time_t locked = au->lockeduntil;
    throttle_t *throttle = au->throttle;
    mutex_unlock(au->lock);
    fresh->throttle = nullptr; // the account's
    accessuser_free(fresh);
    dbresult_free(r);
    char when[64] = "";
    ctime_r(&locked, when);
    CLOG(c, XLOG_DEBUG, "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s",
         fn, cname(c), fails, timeout, maxs, throttle_getspeed(throttle, THROTTLETYPE_RECEIVE),
         when);
    if (!expr || !*expr)
        return 0;
    CLOG(c, XLOG_DEBUG, "%s: %s user %s returns `%s' for query `%s'\n", fn, cname(c), au->user,
         null_value ? "(null)" : value.c_str(), expr);
    if (null_value || number(value.c_str()) == 0) {
        report(cc, 0,
               "query `" + std::string(expr) + "' returns `" + value + "' instead of `1' on connector " +
                   cname(c) + " for user " + au->user + ", so the message is rejected");
        return 16;
    }
    return 0;
}

// Credit verdicts of an account's current second (CACHE_USER_READS), all
// under the account's lock. A want of credit for n parts refuses unread
// every check of its column with n parts or more, and a pass for n parts
// lets through unread every check of its column with n parts or fewer (the
// overdraw of one second the cache is for). A check of a column and part
// count whose reading is under way waits for that reading and takes its
// verdict, as the checks behind a reading made under the account's lock
// would: passing it unread let a spent balance through every second, for
// as long as the account's sessions kept meeting the second's reading.
// Anything else is unknown and reads: passing it on a guess would let a
// spent balance through for ever, a second's smaller checks behind a large
// one refused, and refusing it would refuse a customer who can pay for the
// smaller message.

} // namespace

// A reading under way, shared by the thread that reads and the checks
// waiting for it; it outlives the second's table (a new second empties the
// table while the reading runs), so each waits for its own reading and
// none is stranded. Every field under the account's lock.
struct accessuser_creditreading_t {
    pthread_cond_t done_cond; // paired with the account's lock
    int refs = 1;             // the reading thread and each waiter
    bool done = false;
    int code = 0;
    accessuser_creditreading_t() { zorv_cond_init(&done_cond); }
    ~accessuser_creditreading_t() { pthread_cond_destroy(&done_cond); }
};

namespace {

using creditreading_t = accessuser_creditreading_t;

// Drops one hold of a reading; the account's lock is held.
void credit_release(creditreading_t *r)
{
    if (--r->refs == 0)
        delete r;
}

// The code of a check that need not read, or -1 when it must read; with
// *reading set when it meets a reading of its own column and part count
// under way, whose verdict it is to wait for. A row found expired or gone
// refuses every check of its second; a refusal outweighs a pass (the
// balance fell within the second).
int credit_verdict(const accessuser_t *au, const char *column, int npdus,
                   creditreading_t **reading)
{
    int code = -1;
    *reading = nullptr;
    for (const accessuser_creditverdict_t &v : au->credit_verdicts) {
        if (v.state == ACCESSUSER_CREDIT_DENIED)
            return 10;
        if (v.state == ACCESSUSER_CREDIT_FREE || strcmp(v.column, column) != 0)
            continue;
        if (v.state == ACCESSUSER_CREDIT_REFUSED && npdus >= v.npdus)
            code = 16;
        else if (v.state == ACCESSUSER_CREDIT_PASS && npdus <= v.npdus && code != 16)
            code = 0;
        else if (v.state == ACCESSUSER_CREDIT_READING && npdus == v.npdus)
            *reading = v.reading;
    }
    if (code >= 0)
        *reading = nullptr;
    return code;
}

// An entry for the reading of a check, or -1 when all are taken: the check
// then reads and keeps no verdict, and no other check waits for it.
int credit_claim(accessuser_t *au, const char *column, int npdus, creditreading_t *reading)
{
    for (int i = 0; i < ACCESSUSER_CREDIT_VERDICTS; i++) {
        accessuser_creditverdict_t &v = au->credit_verdicts[i];
        if (v.state != ACCESSUSER_CREDIT_FREE)
            continue;
        v.state = ACCESSUSER_CREDIT_READING;
        v.npdus = npdus;
        // a credit column's name: checked before, and short
        snprintf(v.column, sizeof v.column, "%s", column);
        v.reading = reading;
        return i;
    }
    return -1;
}

// Empties the table for a new second; readings under way keep running for
// the checks that wait for them, but file no verdict here.
void credit_new_second(accessuser_t *au, time_t now)
{
    memset(au->credit_verdicts, 0, sizeof au->credit_verdicts);
    au->credit_check_at = now;
    au->credit_generation++;
}

// The reading of one check with CACHE_USER_READS: claimed with the table's
// generation, ended (code and whether it brought an answer) exactly once,
// by end() or, when the reading thread is cancelled in the statement, by
// the destructor, so that its waiters are never left waiting.
class CreditReading {
public:
    CreditReading(accessuser_t *au, const char *column, int npdus)
        : au_(au), reading_(new creditreading_t), generation_(au->credit_generation)
    {
        entry_ = credit_claim(au, column, npdus, reading_);
    }
    ~CreditReading()
    {
        if (reading_) {
            mutex_lock(au_->lock);
            end_locked(10, true);
            mutex_unlock(au_->lock);
        }
    }
    CreditReading(const CreditReading &) = delete;
    CreditReading &operator=(const CreditReading &) = delete;

    void end(int code, bool failed)
    {
        mutex_lock(au_->lock);
        end_locked(code, failed);
        mutex_unlock(au_->lock);
    }

private:
    // The waiters take the reading's code, a failed one's 10 included. Its
    // verdict joins the table it was claimed in, unless that is gone (a new
    // second) or the reading brought no answer (the next check reads
    // again). A refusal frees its column's refusals of more parts and a
    // pass its passes of fewer, which can no longer decide a check.
    void end_locked(int code, bool failed)
    {
        reading_->code = code;
        reading_->done = true;
        pthread_cond_broadcast(&reading_->done_cond);
        if (entry_ >= 0 && au_->credit_generation == generation_) {
            accessuser_creditverdict_t &mine = au_->credit_verdicts[entry_];
            mine.reading = nullptr;
            mine.state = failed       ? ACCESSUSER_CREDIT_FREE
                         : code == 0  ? ACCESSUSER_CREDIT_PASS
                         : code == 16 ? ACCESSUSER_CREDIT_REFUSED
                                      : ACCESSUSER_CREDIT_DENIED;
            for (accessuser_creditverdict_t &v : au_->credit_verdicts) {
                if (&v == &mine || failed || v.state != mine.state ||
                    strcmp(v.column, mine.column) != 0)
                    continue;
                if ((v.state == ACCESSUSER_CREDIT_REFUSED && v.npdus > mine.npdus) ||
                    (v.state == ACCESSUSER_CREDIT_PASS && v.npdus < mine.npdus))
                    v.state = ACCESSUSER_CREDIT_FREE;
            }
        }
        credit_release(reading_);
        reading_ = nullptr;
    }

    accessuser_t *au_;
    creditreading_t *reading_;
    unsigned generation_;
    int entry_;
};

// The verdict of a reading under way that the caller holds (taken under
// the account's lock): waits for it with no lock held, the account's
// released while waiting. The wait is as long as the reading's statement,
// which a cancelled reading thread still ends (CreditReading), so it is
// made with cancellation off: the account's lock is never left held.
int credit_await(accessuser_t *au, creditreading_t *r)
{
    // the database's answer is a wait, if another thread's: what the
    // thread holds back for others goes first
    thread_before_wait();
    int oldstate = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    mutex_lock(au->lock);
    while (!r->done)
        pthread_cond_wait(&r->done_cond, &au->lock->mutex);
    int code = r->code;
    credit_release(r);
    mutex_unlock(au->lock);
    pthread_setcancelstate(oldstate, nullptr);
    return code;
}

} // namespace

extern "C" {

int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *expr)
{
    return reload_row(cc, au, expr, nullptr);
}

// ---- per-user checks ----------------------------------------------------------------------

int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *colname)
{
    static const char *fn = "access_checkcredit_for_au";
    if (!cc || !cc->connector || !au)
        return 0;
    connector_t *c = cc->connector;
    mutex_lock(au->lock);
    int flags = au->flags;
    mutex_unlock(au->lock);
    CLOG(c, XLOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n", fn,
         cname(c), npdus, (unsigned)flags);
    vbuf_t expr;
    vbuf_init0(&expr);
    if (accessuser_build_creditcheck_sql(au, npdus, colname, &expr) != 0) {
        // a column name reaches the statement as it is: only credit columns
        CLOG(c, XLOG_WARNING, "%s: %s credit column `%s' refused for user %s\n", fn, cname(c),
             nz(colname), au->user);
        vbuf_freeptr(&expr);
        return 10;
    }
    dbprofile_t *profile = nullptr;
    std::string dbname;
    int code = 0;
    if (user_database(c, &profile, &dbname) && profile) {
        time_t now = xgetsecs2(fn);
        bool cache = connector_getflags(c, 2) & CONN_F3_CACHE_USER_READS;
        const char *column = colname ? colname : "";
        std::optional<CreditReading> mine;
        creditreading_t *theirs = nullptr;
        bool read = true;
        if (cache) {
            mutex_lock(au->lock);
            if (au->credit_check_at != now)
                credit_new_second(au, now);
            int known = credit_verdict(au, column, npdus, &theirs);
            if (known >= 0) {
                code = known;
                read = false;
            } else if (theirs) {
                theirs->refs++;
                read = false;
            } else {
                mine.emplace(au, column, npdus);
            }
            mutex_unlock(au->lock);
        }
        if (theirs)
            code = credit_await(au, theirs);
        if (read) {
            // the database's answer is a wait: what the thread holds back
            // for others (the answers of a read under way) goes first
            thread_before_wait();
            bool failed = false;
            code = reload_row(cc, au, vbuf_tostring(&expr), &failed);
            if (mine)
                mine->end(code, failed);
        }
        mutex_lock(au->lock);
        bool locked = code == 0 && now < au->lockeduntil;
        mutex_unlock(au->lock);
        if (locked) {
            code = 10;
            cc_setflags(cc, 0x10);
        }
        if (code != 0)
            CLOG(c, XLOG_DEBUG2, "%s: %s access_check_locked returned %d\n", fn, cname(c), code);
    }
    vbuf_freeptr(&expr);
    return code;
}

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *colname)
{
    if (!cc)
        return 0;
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    mutex_unlock(cc->userlock);
    return au ? access_checkcredit_for_au(cc, au, npdus, colname) : 0;
}

int access_authip_address(connectorchild_t *cc, int port)
{
    accessuserholder_t *h = cc ? holder_of(cc->connector) : nullptr;
    if (!h)
        return 0;
    std::string host;
    mutex_lock(cc->userlock);
    host = cc->remoteip ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    bool known = false;
    mutex_lock(h->lock);
    if (h->authip) {
        Key exact(authip_key(host, port));
        Key any(authip_key(host, 0));
        known = tree_getvalue(h->authip, &exact.v) || tree_getvalue(h->authip, &any.v);
    }
    mutex_unlock(h->lock);
    return known ? 1 : 0;
}

void access_autologin(connectorchild_t *cc, int port)
{
    static const char *fn = "access_autologin";
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    accessuserholder_t *h = holder_of(c);
    if (!h)
        return;
    std::string host;
    mutex_lock(cc->userlock);
    host = cc->remoteip ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    accessuser_t *au = nullptr;
    bool bound = false;
    mutex_lock(h->lock);
    if (h->authip) {
        Key exact(authip_key(host, port));
        au = (accessuser_t *)tree_getvalue(h->authip, &exact.v);
        if (!au) {
            Key any(authip_key(host, 0));
            au = (accessuser_t *)tree_getvalue(h->authip, &any.v);
        }
        if (au == ACCESSUSER_AUTHIP_AMBIGUOUS)
            au = nullptr;
        if (au) {
            mutex_lock(au->lock);
            bound = au->maxsessions <= 0 || au->sessions < au->maxsessions;
            if (bound)
                au->sessions++;
            mutex_unlock(au->lock);
            if (bound)
                holder_ref(h);
        }
    }
    mutex_unlock(h->lock);
    if (!au)
        return;
    CLOG(c, XLOG_DEBUG2, "%s: %s logging in %s automagically\n", fn, cname(c), au->user);
    if (!bound)
        return;
    // the session counted under the holder lock keeps the account alive
    // while it is bound without that lock
    connector_set_au(cc, au);
    cc_setstate(cc, ZORVTHREADSTATE_BOUND);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_OK, 0, au->user));
}

} // extern "C"

namespace {

// The up-front charge of a message that a read stores, made once the
// read's writes are committed: what the account's charge needs of it.
struct ReadCharge {
    connectorchild_t *cc;
    dbprofile_t *profile; // profiles live until shut-down
    int userid;
    int flags;
    std::string user;
    bool batched;
};

void charge_after_read(void *a, void *, int committed)
{
    std::unique_ptr<ReadCharge> pc((ReadCharge *)a);
    connector_t *c = pc->cc->connector;
    if (!committed) {
        CLOG(c, XLOG_DEBUG, "%s: %s message of user `%s' not stored, not charged\n",
             "access_charge", cname(c), pc->user.c_str());
        return;
    }
    accessuser_t au;
    accessuser_init(&au);
    au.userid = pc->userid;
    au.flags = pc->flags;
    au.user = pc->user.data();
    accessuser_subtract_default(pc->profile, &au, pc->batched);
}

} // namespace

extern "C" {

void access_charge(connectorchild_t *cc)
{
    static const char *fn = "access_charge";
    if (!cc || !cc->connector || credits_disabled())
        return;
    connector_t *c = cc->connector;
    dbprofile_t *profile = nullptr;
    std::string dbname;
    if (!user_database(c, &profile, &dbname))
        return;
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    int flags = 0, sessions = 0;
    if (au) {
        mutex_lock(au->lock);
        flags = au->flags;
        sessions = au->sessions;
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    if (!au || flags == 0)
        return;
    if (!profile) {
        CLOG(c, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", fn, cname(c), dbname.c_str());
        return;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s subtracting charges from user `%s' with flags 0x%02x and %d sessions\n",
         fn, cname(c), au->user, (unsigned)flags, sessions);
    const bool batched = (connector_getflags(c, 2) & CONN_F3_BATCH_USER_UPDATES) != 0;
    readbatch_t *rb = readbatch_current();
    if (!rb) {
        // the message was stored at once: the bound account holds a
        // session, so it outlives the instance's login
        accessuser_subtract_default(profile, au, batched);
        return;
    }
    // The message is stored with its read: it is charged with the read's
    // commit, never for a read that was not stored. A credit check of a
    // later message of the read commits what the read holds before it
    // reads the balance (its wait), so it sees this charge when charges
    // are written at once.
    auto *pc = new ReadCharge{cc, profile, au->userid, flags, au->user ? au->user : "", batched};
    readbatch_after(rb, charge_after_read, pc, nullptr);
}

void access_chargemore(connectorchild_t *cc, QE *qe)
{
    static const char *fn = "access_chargemore";
    if (!cc || !cc->connector || !qe || credits_disabled())
        return;
    switch (qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL)) {
    case QAP_MSGTYPE_DLR:
    case QAP_MSGTYPE_QUERY:
    case QAP_MSGTYPE_DELETE:
    case QAP_MSGTYPE_QUERY_RESP:
    case QAP_MSGTYPE_DELETE_RESP:
    case QAP_MSGTYPE_MODIFY:
    case QAP_MSGTYPE_RAW:
    case QAP_MSGTYPE_TUNNEL_DLR:
        return;
    default:
        break;
    }
    connector_t *c = cc->connector;
    const char *id = qe_option_get(qe, QAP_OPTION_ID);
    accessuser_t info;
    accessuser_init(&info);
    dbprofile_t *profile = nullptr;
    connector_t *userconn = nullptr;
    bool use_forced = false;
    const char *username = qe_option_get(qe, QAP_OPTION_USERNAME);
    const char *inname = qe_option_get(qe, QAP_OPTION_CONNECTOR);
    connector_t *in = inname && username && *username ? connector_getbyname(inname) : nullptr;
    std::string dbname;
    if (in && user_database(in, &profile, &dbname) && profile) {
        connectorchild_t probe{};
        probe.connector = in;
        accessuser_getau_info(&probe, username, &info);
        if (info.userid)
            userconn = in;
        CLOG(c, XLOG_DEBUG2, "%s: %s updating charges for user `%s' after sending MT `%s'\n", fn,
             cname(c), username, id ? id : "");
    }
    if (!userconn) {
        const char *charge = qe_option_get(qe, QAP_OPTION_CHARGE);
        mutex_lock(cc->userlock);
        accessuser_t *au = cc->au;
        if (au) {
            info.userid = au->userid;
            info.flags = au->flags;
            set_string(&info.user, au->user);
        }
        mutex_unlock(cc->userlock);
        if (au && charge && *charge && user_database(c, &profile, &dbname) && profile) {
            userconn = c;
            use_forced = true; // the charge text "0"
        }
    }
    if (!userconn) {
        CLOG(c, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", fn, cname(c),
             id ? id : "");
        zorv_free(info.user);
        return;
    }
    bool batched = (connector_getflags(userconn, 2) & CONN_F3_BATCH_USER_UPDATES) != 0;
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) == QAP_MSGTYPE_HLR_LOOKUP) {
        accessuser_charge_lookup(profile, &info, batched);
        zorv_free(info.user);
        return;
    }
    int npdus = qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, 0);
    CLOG(c, XLOG_DEBUG2, "%s: %s message `%s' has %d pdus %d acked %d nacked\n", fn, cname(c),
         id ? id : "", npdus, (int)qe->npdusacked, (int)qe->npdusnaked);
    if (connector_getflags(c, 1) & 0x10)
        npdus = qe->npdusacked;
    int merged = qe->merged_parts ? pbuf_size(qe->merged_parts) : 0;
    // what the up-front charge took: the default charge per received
    // message, nothing for a message charged to the sending instance's user
    amount_t reserved{0, 0};
    if (!use_forced)
        credits_get_default_charge(&reserved);
    filterlist_t *charges = info.charges;
    if (!charges) {
        const connconf_t *conf = connector_conf(c);
        charges = conf ? conf->charges : nullptr;
    }
    if (merged > 1) {
        amount_t each = reserved;
        amount_multiply(&each, merged, &reserved);
        if (npdus < merged)
            npdus = merged;
    }
    accessuser_adjust(cc, profile, qe, charges, &info, npdus, &reserved, batched);
    zorv_free(info.user);
}

void access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *colname,
                               const char *username)
{
    if (!out)
        return;
    vbuf_init(out);
    if (!cc || !cc->connector)
        return;
    dbprofile_t *profile = nullptr;
    std::string dbname;
    if (user_database(cc->connector, &profile, &dbname) && profile)
        zorvuser_get_balance(cc, profile, out, colname, username);
}

int access_getpermission(connectorchild_t *cc)
{
    if (!cc)
        return 0;
    mutex_lock(cc->userlock);
    int perms = cc->au ? cc->au->perms : 0;
    mutex_unlock(cc->userlock);
    return perms;
}

void au_validate_source(accessuser_t *au, vbuf_t *sourceaddr)
{
    if (!au || !sourceaddr)
        return;
    // a reload swaps the list under the account lock
    bool listed = false;
    std::string first;
    mutex_lock(au->lock);
    pbuf_t *list = au->valid_source_addresses;
    int n = list ? pbuf_size(list) : 0;
    if (n > 0)
        first = (const char *)pbuf_getat(list, 0);
    for (int i = 0; i < n && !listed; i++)
        listed = vbuf_strcmp(sourceaddr, (const char *)pbuf_getat(list, i)) == 0;
    mutex_unlock(au->lock);
    if (n == 0)
        return;
    xlog(XLOG_DEBUG2, "%s: ZORV user `%s' address `%s'\n", "au_validate_source", au->user,
         vbuf_tostring(sourceaddr));
    if (listed)
        return;
    vbuf_init(sourceaddr);
    vbuf_append2(sourceaddr, first.data(), (int)first.size());
}

void access_lock_user(connectorchild_t *cc, int seconds)
{
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    dbprofile_t *profile = nullptr;
    std::string dbname;
    if (!user_database(c, &profile, &dbname) || !profile)
        return;
    mutex_lock(cc->userlock);
    int userid = cc->au ? cc->au->userid : 0;
    mutex_unlock(cc->userlock);
    if (userid == 0)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zorvuser");
    vbuf_append(&sql, " SET lockeduntil=NOW() + INTERVAL ");
    vbuf_appendint(&sql, seconds);
    vbuf_append(&sql, " SECOND WHERE userid=");
    vbuf_appendint(&sql, userid);
    db_run_sql(profile, &sql);
    vbuf_freeptr(&sql);
}

} // extern "C"
