// Database profiles, pooled connections and SQL execution (see db.h).
#include "db.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <ctime>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "confutils.h"
#include "dbplugin.h"
#include "log.h"
#include "memory.h"
#include "service.h"
#include "tcp.h"
#include "profiling.h"
#include "url.h"
#include "vbuf.h"

namespace {

// A backend known by name. db_createone copies type into the new profile and hands that profile to
// registrar, while db_clear_registrars calls registrar with a null profile, so a registrar has to
// accept both.
struct Registrar {
    int type;
    std::string dbtype;
    db_registrar_t registrar;
};

std::mutex registrars_lock;
// Built at first use and never destroyed, so the list can be used from static constructors and
// still exists while the process exits; profiles() and tableprefix() work the same way. Hold
// registrars_lock while using the reference.
std::vector<Registrar> &registrars()
{
    static std::vector<Registrar> *r = new std::vector<Registrar>();
    return *r;
}

// The profile list: read by any thread, extended by a refresh. Profiles
// are freed only by db_destroy, so a pointer handed out stays valid until
// then.
std::mutex profiles_lock;
// Use the reference only under profiles_lock, since a push_back may move the vector's storage.
// Longer work copies the list first and drops the lock, as db_foreachprofile does.
std::vector<dbprofile_t *> &profiles()
{
    static std::vector<dbprofile_t *> *p = new std::vector<dbprofile_t *>();
    return *p;
}

// Guards the prefix, which db_createall sets and db_destroy clears, against threads that are
// appending table names.
std::mutex prefix_lock;
std::string &tableprefix()
{
    static std::string *p = new std::string();
    return *p;
}

// ---- secrets -------------------------------------------------------------

// The secret literals (their quotes included) appended on this thread,
// the newest last. They are not handed to the next statement the thread
// runs: a statement is shown with every one of them that its own text
// holds masked, whatever ran in between, and so is a statement shown again
// after it ran (in its error line). The most recent ones are kept.
constexpr size_t kSecretsKept = 64;
// Kept per thread, so a statement has to be built and shown on the same thread for its secrets to
// be masked.
thread_local std::deque<std::string> secrets;
// One value per thread, in the manner of errno, so that a failure on one thread does not overwrite
// what another is about to read.
thread_local int last_error = 0;
thread_local std::string last_error_text;

// A literal that is already known moves to the newest end instead of being stored twice, so one in
// steady use is not pushed out by others. With 64 distinct literals held, a new one drops the
// oldest.
void remember_secret(const char *bytes, size_t len)
{
    // an empty literal ('') tells nothing and would mask every '' there is
    if (len <= 2)
        return;
    std::string s(bytes, len);
    auto known = std::find(secrets.begin(), secrets.end(), s);
    if (known != secrets.end())
        secrets.erase(known);
    secrets.push_back(std::move(s));
    while (secrets.size() > kSecretsKept)
        secrets.pop_front();
}

// The remembered literals that the text holds.
std::vector<std::string> secrets_in(const char *text, size_t len)
{
    // The result holds copies, because dbh_fetch_sql calls remember_secret while walking it, and
    // that call adds to and removes from the deque.
    std::vector<std::string> found;
    for (const auto &s : secrets)
        if (s.size() <= len && memmem(text, len, s.data(), s.size()))
            found.push_back(s);
    return found;
}

char *dup_or_null(const vbuf_t *v)
{
    // Missing and empty both become null, so later code needs only a null test to see whether a
    // field is set.
    return v && v->len > 0 ? xstrndup(v->ptr, (int)v->len) : nullptr;
}

void replace_string(char **field, const vbuf_t *v)
{
    // The old string goes first, so v must not point into the field that is being replaced.
    zorv_free(*field);
    *field = dup_or_null(v);
}

// ---- result record -----------------------------------------------------------

void append_json_text(vbuf_t *out, const char *bytes, size_t len)
{
    // Only quote and backslash get a backslash in front: a"b becomes a\"b. Other bytes, line
    // breaks included, pass through as they are.
    for (size_t i = 0; i < len; i++) {
        char c = bytes[i];
        if (c == '"' || c == '\\')
            vbuf_appendbyte(out, '\\');
        vbuf_appendbyte(out, c);
    }
}

// Numbers are written as quoted strings, and the leading blank doubles as the indent in the
// multi-line layout: name nrows with value 3 gives "nrows": "3" after one space.
void append_member(vbuf_t *out, const char *name, long long value)
{
    vbuf_append(out, " \"");
    vbuf_append(out, name);
    vbuf_append(out, "\": \"");
    vbuf_appendint64(out, value);
    vbuf_append(out, "\"");
}

// The result as the database log shows it; secret columns as ***.
void build_record(vbuf_t *out, const dbresult_t *r)
{
    // A result with neither rows nor an insert id stays on a single line; otherwise each member
    // gets a line of its own.
    bool lf = r->nrows > 0 || r->lastid > 0;
    const char *sep = lf ? ",\n" : ",";
    vbuf_append(out, "result: {");
    vbuf_append(out, lf ? "\n" : " ");
    append_member(out, "returncode", r->err);
    if (r->lastid > 0) {
        vbuf_append(out, sep);
        append_member(out, "insertid", r->lastid);
    }
    if (r->nrows > 0) {
        vbuf_append(out, ",\n");
        append_member(out, "nrows", r->nrows);
        vbuf_append(out, ",\n \"rows\": [");
        // In a table of key names and values, the column name alone does not show that a value is
        // secret. The row's keyname cell decides that, so its position is looked up once before
        // the rows are walked.
        int keycol = dbresult_column(r, "keyname");
        for (int i = 0; i < r->nrows; i++) {
            vbuf_t **row = r->rows ? r->rows[i] : nullptr;
            bool secret_value = false;
            // Judged afresh for each row: when keyname names a password setting, that row's value
            // column is masked, while the next row with a harmless key is shown in full.
            if (row && keycol >= 0 && keycol < r->nfields && row[keycol])
                secret_value = db_is_secret_keyname(row[keycol]->ptr, (int)row[keycol]->len) != 0;
            vbuf_append(out, i > 0 ? ",\n  {" : "\n  {");
            for (int j = 0; j < r->nfields; j++) {
                const char *name = (const char *)pbuf_getat(r->colnames, j);
                vbuf_append(out, j > 0 ? ",\n   \"" : "\n   \"");
                append_json_text(out, name ? name : "", name ? strlen(name) : 0);
                vbuf_append(out, "\": \"");
                // A missing row, a null cell and an empty cell are all shown as an empty string.
                // An empty secret is therefore shown as empty and not as ***.
                const vbuf_t *cell = row ? row[j] : nullptr;
                bool masked = db_is_secret_column(name) ||
                              (secret_value && name && strcasecmp(name, "value") == 0);
                if (cell && cell->len > 0) {
                    if (masked)
                        vbuf_append(out, "***");
                    else
                        append_json_text(out, cell->ptr, cell->len);
                }
                vbuf_append(out, "\"");
            }
            vbuf_append(out, "\n  }");
        }
        vbuf_append(out, "\n ]");
    }
    vbuf_append(out, lf ? "\n}" : " }");
}

// ---- profiles -------------------------------------------------------------------

struct SectionRef {
    std::string name;
    // Borrowed from the configuration and not freed here, so a list of these must not outlive the
    // dynconf3_t it came from.
    conf_section_t *section;
};

void collect_section(const char *name, conf_section_t *section, void *arg)
{
    auto *v = (std::vector<SectionRef> *)arg;
    v->push_back({name ? name : "", section});
}

std::vector<SectionRef> db_sections(dynconf3_t *dc3)
{
    // Gathering the sections first turns the callback interface into a plain loop, which lets
    // callers skip a section or return from the middle.
    std::vector<SectionRef> v;
    dynconf3_foreach_section(dc3, CONF_SECTION_DB, collect_section, &v);
    return v;
}

std::string section_string(conf_section_t *section, conf_name_t name)
{
    // The value arrives in a buffer that is destroyed here once copied. An absent setting and an
    // empty one both come back as an empty string.
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, name, &v);
    std::string s = v && v->len > 0 ? std::string(v->ptr, v->len) : "";
    vbuf_destroy(v);
    return s;
}

// The connection fields of a section; the caller holds the profile lock.
void set_reloadable_fields(dbprofile_t *p, conf_section_t *section)
{
    // The old addresses and strings are freed here during a refresh. Code that reads them on a
    // live profile must hold the profile's lock for as long as it uses the pointers, or copy them.
    pbuf_free(p->addresses);
    p->addresses = pbuf_create(4, 4, url_free);
    struct {
        char **field;
        conf_name_t key;
    } texts[] = {{&p->host, CONF_DB_HOST},         {&p->dbname, CONF_DB_DBNAME},
                 {&p->username, CONF_DB_USERNAME}, {&p->password, CONF_DB_PASSWORD},
                 {&p->socket, CONF_DB_SOCKET},     {&p->credit_service_name, CONF_DB_CREDIT_SERVICE}};
    for (auto &t : texts) {
        std::string s = section_string(section, t.key);
        zorv_free(*t.field);
        *t.field = s.empty() ? nullptr : xstrdup(s.c_str());
    }
    vbuf_init(&p->port);
    vbuf_appendint(&p->port, dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306));
    // A configured host becomes the first address, ahead of those from CONF_DB_ADDRESS: host db1
    // with the default port is parsed from "db1:3306".
    if (p->host) {
        std::string a = std::string(p->host) + ":" + vbuf_tostring(&p->port);
        if (url_t *u = url_create(a.c_str()))
            pbuf_append(p->addresses, u);
    }
    dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, p->addresses);
    // Without a host setting, the first address supplies the single-value fields, so code that
    // reads host and port works with either style of configuration. If that address has
    // alternatives, the first of them is used.
    if (!p->host && pbuf_size(p->addresses) > 0) {
        url_t *u = (url_t *)pbuf_getat(p->addresses, 0);
        if (u && u->alternatives && pbuf_size(u->alternatives) > 0)
            u = (url_t *)pbuf_getat(u->alternatives, 0);
        if (u) {
            replace_string(&p->host, &u->host);
            vbuf_init(&p->port);
            vbuf_appendbuf(&p->port, &u->port);
            // Credentials in the address override the separate settings only when present;
            // otherwise the values read above stay.
            if (u->username.len > 0)
                replace_string(&p->username, &u->username);
            if (u->password.len > 0)
                replace_string(&p->password, &u->password);
            const char *path = vbuf_tostring(&u->path);
            // The path names the database: "/shop" sets dbname to "shop". An empty path or a bare
            // "/" leaves the configured dbname alone.
            if (u->path.len > 0 && strcmp(path, "/") != 0) {
                zorv_free(p->dbname);
                p->dbname = xstrdup(path[0] == '/' ? path + 1 : path);
            }
        }
    }
}

// The pool's creator: a handle without connection. It is opened by its
// first dbh_fetch, outside the pool's lock, so that a slow server does not
// hold up every other caller of the pool.
void *dbh_create(void *arg)
{
    dbprofile_t *p = (dbprofile_t *)arg;
    DBH *d = (DBH *)zorv_calloc(1, sizeof *d);
    // The handle keeps a plain pointer to its profile, so the pool has to be gone before the
    // profile is freed.
    d->profile = p;
    // the creator runs with the pool's lock held
    d->instance = p->dbhs ? pool_size_locked(p->dbhs) : 0;
    d->state = DB_STATE_CLOSED;
    d->lock = mutex_create2("dbh_create");
    // the creator runs under the pool's lock, never under the profile's
    mutex_lock(p->lock);
    // Starting at the current generation keeps note_refresh from asking a brand-new handle to
    // reconnect, unless a refresh comes in between.
    d->generation = p->generation;
    mutex_unlock(p->lock);
    return d;
}

void dbh_free(void *resource)
{
    DBH *d = (DBH *)resource;
    if (!d)
        return;
    // The backend closes its connection while the handle's lock and profile still exist; both may
    // be needed for that.
    if (d->profile && d->profile->func_close)
        d->profile->func_close(d);
    mutex_destroy(d->lock);
    zorv_free(d);
}

void dbh_init(DBH *d)
{
    dbprofile_t *p = d->profile;
    // A backend without func_init counts as ready at once. On failure the handle is marked
    // DB_STATE_ERROR and still reaches the caller; db_exec then tries func_init again before
    // running a statement.
    int rc = p->func_init ? p->func_init(d) : 0;
    if (rc != 0) {
        xlog(XLOG_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", "dbh_init", p->name,
             p->dbtype ? p->dbtype : "");
        d->state = DB_STATE_ERROR;
        return;
    }
    d->state = DB_STATE_BOUND;
    mutex_lock(p->lock);
    // Copied under the lock, so that the test and the log line below work on one value without
    // holding the lock while logging.
    int cs = p->charset;
    mutex_unlock(p->lock);
    if (cs != CHARCODE_UNKNOWN && cs != CHARCODE_LATIN1 && cs != CHARCODE_UTF8)
        xlog(XLOG_DEBUG, "%s: Database profile %s has strange charset %d\n", "dbh_init", p->name,
             cs);
}

void profile_free(dbprofile_t *p)
{
    // Does not touch the pool. db_destroy removes the pools first, because freeing a handle still
    // uses the profile's func_close.
    if (!p)
        return;
    for (char *f : {p->dbtype, p->name, p->host, p->dbname, p->username, p->password, p->socket,
                    p->pluginname, p->credit_service_name})
        zorv_free(f);
    pbuf_free(p->addresses);
    vbuf_freeptr(&p->port);
    mutex_destroy(p->lock);
    zorv_free(p);
}

// Creates one profile; nullptr when the section has none (logged) and
// *failed set when that is an error.
dbprofile_t *db_createone(const std::string &name, conf_section_t *section, bool *failed)
{
    static const char fn[] = "db_createone";
    // The default is one instance, so a section that leaves the setting out still gets a profile;
    // an explicit 0 switches the section off without counting as an error.
    long instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
    if (instances == 0) {
        xlog(XLOG_DEBUG, "%s: No instances for %s, skipping...\n", fn, name.c_str());
        return nullptr;
    }
    std::string plugin = section_string(section, CONF_DB_PLUGIN);
    std::string type = section_string(section, CONF_DB_TYPE);
    if (plugin.empty() && type.empty()) {
        xlog(XLOG_ERROR, "%s: Missing database type for profile %s\n", fn, name.c_str());
        *failed = true;
        return nullptr;
    }
    // The entry is copied so that registrars_lock is already released when the registrar runs. If
    // a type was registered twice, the earlier entry wins.
    Registrar reg{0, "", nullptr};
    bool found = false;
    {
        std::lock_guard<std::mutex> g(registrars_lock);
        for (const auto &r : registrars())
            if (!type.empty() && r.dbtype == type) {
                reg = r;
                found = true;
                break;
            }
    }
    // A section that names a plugin must also name a registered type, since the profile's type
    // number comes from that entry.
    if (!found) {
        xlog(XLOG_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", fn,
             type.c_str(), name.c_str());
        *failed = true;
        return nullptr;
    }
    dbprofile_t *p = (dbprofile_t *)zorv_calloc(1, sizeof *p);
    p->name = xstrdup(name.c_str());
    p->dbtype = xstrdup(type.c_str());
    // Limits a large setting to the biggest int before the cast, which could otherwise turn it
    // into a negative count.
    p->instances = instances > 0x7fffffff ? 0x7fffffff : (int)instances;
    p->lock = mutex_create2(fn);
    vbuf_init0(&p->port);
    mutex_lock(p->lock);
    set_reloadable_fields(p, section);
    p->pluginname = plugin.empty() ? nullptr : xstrdup(plugin.c_str());
    mutex_unlock(p->lock);
    // not yet seen by any other thread; the pool's creator takes the
    // profile's lock under the pool's, so the pool is made without it
    p->dbhs = pool_create(p->name, p->instances, dbh_create, p, dbh_free);
    p->type = (db_type_t)reg.type;
    // The profile starts zeroed and its func_ pointers are not set in this function, so they stay
    // null unless the plugin or the registrar fills them in. A named plugin takes the place of the
    // registrar's call.
    if (p->pluginname)
        db_plugin_register(p);
    else if (reg.registrar)
        reg.registrar(p);
    return p;
}

// A handle that has not seen the profile's latest refresh reconnects at
// its next use: checked when a handle is handed out and when it comes
// back, so that idle and busy handles alike are reached.
void note_refresh(DBH *d)
{
    // The profile's lock is released before the handle's is taken, so the two are never nested
    // here. Several missed refreshes cost one reconnect: a handle at generation 2 that meets a
    // profile at 4 gets the flag once and moves to 4.
    dbprofile_t *p = d->profile;
    mutex_lock(p->lock);
    int g = p->generation;
    mutex_unlock(p->lock);
    if (g == d->generation)
        return;
    mutex_lock(d->lock);
    d->flags |= DBH_FLAG_RECONNECT;
    d->generation = g;
    mutex_unlock(d->lock);
}

// the records of dbprofile_foreach_instance, kept for the busy handles
// that come back later; freed with the profiles
std::mutex walks_lock;

void log_rotation_walk(log_rotate_func_t rotate, void *ctx)
{
    // Names are copied and the lock dropped before rotate runs, so log work does not block profile
    // lookups and a callback that looks up a profile cannot deadlock on profiles_lock.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        for (dbprofile_t *p : profiles())
            names.emplace_back(p->name);
    }
    for (const auto &n : names)
        rotate(LOGFAC_DB, n.c_str(), ctx);
}

struct InstanceWalk {
    dbh_func_t func;
    void *arg;
};

std::vector<std::unique_ptr<InstanceWalk>> &walks()
{
    static auto *w = new std::vector<std::unique_ptr<InstanceWalk>>();
    return *w;
}

// Adapts the pool's untyped callback to the typed dbh_func_t, with the record carrying the
// caller's function and argument.
void instance_walk(void *resource, void *arg)
{
    InstanceWalk *w = (InstanceWalk *)arg;
    w->func((DBH *)resource, w->arg);
}

} // namespace

extern "C" {

// Not owned through this pointer: the profile belongs to the list, and db_destroy resets the
// pointer when its target is about to be freed.
dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar)
{
    std::lock_guard<std::mutex> g(registrars_lock);
    // Has to run before the profiles that need this type are created. A null dbtype is stored as
    // an empty name, which db_createone never matches.
    registrars().push_back({type, dbtype ? dbtype : "", registrar});
}

void db_clear_registrars(void)
{
    // The list is swapped out and the calls are made without the lock, so a registrar may call
    // db_add_registrar from within its own cleanup.
    std::vector<Registrar> old;
    {
        std::lock_guard<std::mutex> g(registrars_lock);
        old.swap(registrars());
    }
    for (const auto &r : old)
        if (r.registrar)
            r.registrar(nullptr);
}

int db_createall(dynconf3_t *dc3)
{
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(dc3, CONF_TABLE_PREFIX, &v);
        std::lock_guard<std::mutex> g(prefix_lock);
        tableprefix() = v && v->len > 0 ? std::string(v->ptr, v->len) : "";
        vbuf_destroy(v);
    }
    bool failed = false;
    int count = 0;
    for (const auto &s : db_sections(dc3)) {
        // A bad section sets failed but does not stop the loop. The good profiles are kept and
        // usable even when the function returns -1.
        dbprofile_t *p = db_createone(s.name, s.section, &failed);
        if (!p)
            continue;
        // The lock is taken only to publish the finished profile, so other threads never find a
        // half-built one and creation does not hold up lookups.
        std::lock_guard<std::mutex> g(profiles_lock);
        profiles().push_back(p);
        count++;
    }
    log_set_sweep_walk(LOG_WALK_DBPROFILES, log_rotation_walk);
    xlog(XLOG_DEBUG2, "%s: registered %d database profiles\n", "db_createall", count);
    return failed ? -1 : 0;
}

void db_reloadall(dynconf3_t *dc3)
{
    static const char fn[] = "db_reload_one";
    for (const auto &s : db_sections(dc3)) {
        xlog(XLOG_DEBUG, "%s: enter for profile `%s'\n", fn, s.name.c_str());
        dbprofile_t *p = db_findprofile(s.name.c_str());
        xlog(XLOG_DEBUG2, "%s: current profile `%s' at %p\n", fn, s.name.c_str(), (void *)p);
        long instances = dynconf3_section_get_long_value(s.section, CONF_DB_INSTANCES, 1);
        // A profile unknown so far is created as at startup. Going the other way, a profile whose
        // section has vanished stays in the list, because pointers to it may be in use.
        if (!p) {
            if (instances <= 0)
                continue;
            bool failed = false;
            p = db_createone(s.name, s.section, &failed);
            if (p) {
                std::lock_guard<std::mutex> g(profiles_lock);
                profiles().push_back(p);
            }
            continue;
        }
        int n = instances > 0x7fffffff ? 0x7fffffff : (int)instances;
        mutex_lock(p->lock);
        p->instances = n;
        // Only the connection fields are replaced; database type, plugin and backend functions
        // stay as they were at creation. The generation rises under the same lock, so a handle
        // that sees the new number also finds the new fields.
        set_reloadable_fields(p, s.section);
        p->generation++;
        mutex_unlock(p->lock);
        xlog(XLOG_DEBUG2, "%s: profile %s now has %d instances\n", fn, p->name, n);
        // the pool follows the new maximum: surplus handles go as they
        // come back, and new ones may be made up to it
        pool_resize(p->dbhs, n);
    }
}

void db_destroy(void)
{
    // The log sweep is detached first so that later sweeps no longer reach the profiles. Callers
    // must have dropped their profile pointers and handles by now.
    log_set_sweep_walk(LOG_WALK_DBPROFILES, nullptr);
    std::vector<dbprofile_t *> old;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        old.swap(profiles());
    }
    if (globalprofile && std::find(old.begin(), old.end(), globalprofile) != old.end())
        globalprofile = nullptr;
    // every connection is closed before any profile goes: closing a
    // plugin's connection may give back a handle of another profile
    for (dbprofile_t *p : old)
        pools_remove(p->name); // nothing when the pools were shut down already
    for (dbprofile_t *p : old)
        profile_free(p);
    {
        // Freed only after the pools, because a busy handle that comes back may still need its
        // walk record.
        std::lock_guard<std::mutex> g(walks_lock);
        walks().clear();
    }
    std::lock_guard<std::mutex> g(prefix_lock);
    tableprefix().clear();
}

char *db_server_unreachable(const char *host, const char *port)
{
    // Returns null both when the server accepts a connection and when there is no host to try.
    // Otherwise the caller owns the text, such as "db1:3306: Connection refused". Only the TCP
    // connect is tested, not a login.
    if (!host || !*host)
        return nullptr;
    vbuf_t p;
    vbuf_init0(&p);
    vbuf_append(&p, port && *port ? port : "3306");
    // a start that fails anyway: a short look tells the operator why
    int fd = tcp_make_connection_unblocked(host, &p, nullptr, 0, nullptr, nullptr, 5, nullptr,
                                           nullptr);
    // Saved at once, since close and the string building below may change errno. If it is 0
    // despite the failure, the text falls back to connection refused.
    int error = errno;
    char *why = nullptr;
    if (fd >= 0)
        close(fd);
    else
        why = xstrdup((std::string(host) + ":" + vbuf_tostring(&p) + ": " +
                       strerror(error ? error : ECONNREFUSED))
                          .c_str());
    vbuf_freeptr(&p);
    return why;
}

int db_section_check(dynconf3_t *dc3, const char *name, char **type, char **unreachable)
{
    // Both outputs are cleared before any return, so the caller can free them whatever the result.
    // The return value says only whether the section exists; an unreachable server still gives 1.
    if (type)
        *type = nullptr;
    if (unreachable)
        *unreachable = nullptr;
    if (!name)
        return 0;
    for (const auto &s : db_sections(dc3)) {
        if (s.name != name)
            continue;
        if (type)
            *type = xstrdup(section_string(s.section, CONF_DB_TYPE).c_str());
        const std::string host = section_string(s.section, CONF_DB_HOST);
        // Only the host setting is probed. A section that gives its servers through addresses
        // alone is reported as found, with unreachable left null.
        if (host.empty() || !unreachable)
            return 1;
        const std::string port =
            std::to_string(dynconf3_section_get_long_value(s.section, CONF_DB_PORT, 3306));
        *unreachable = db_server_unreachable(host.c_str(), port.c_str());
        return 1;
    }
    return 0;
}

dbprofile_t *db_findprofile(const char *name)
{
    if (!name)
        return nullptr;
    // Names are compared with case, and the first match wins. The lock covers the search only.
    std::lock_guard<std::mutex> g(profiles_lock);
    for (dbprofile_t *p : profiles())
        if (p->name && strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

void db_foreachprofile(db_profile_func_t func, void *arg)
{
    if (!func)
        return;
    // The callback runs on a copy without the lock, so it may itself call db_findprofile. Profiles
    // added meanwhile are not visited.
    std::vector<dbprofile_t *> copy;
    {
        std::lock_guard<std::mutex> g(profiles_lock);
        copy = profiles();
    }
    for (dbprofile_t *p : copy)
        func(p, arg);
}

void dbprofile_foreach_instance(dbprofile_t *profile, dbh_func_t func, void *arg)
{
    if (!profile || !func || !profile->dbhs)
        return;
    // the record must outlive the busy handles' return
    InstanceWalk *w = new InstanceWalk{func, arg};
    {
        std::lock_guard<std::mutex> g(walks_lock);
        walks().emplace_back(w);
    }
    // For a busy handle func may run only after this call has returned, so arg has to stay valid
    // until then. Each call leaves one record in walks() until db_destroy.
    pool_signal(profile->dbhs, instance_walk, w);
}

int dbprofile_idle_instances(dbprofile_t *profile, dbinstance_info_t *out, int cap)
{
    if (!profile || !profile->dbhs || !out || cap <= 0)
        return 0;
    pool_t *pool = profile->dbhs;
    int n = 0;
    // Holding the pool's lock keeps handles from being fetched while they are read. Busy handles
    // are not in the available list, so the result can be lower than the number of instances.
    mutex_lock(pool->lock);
    for (int i = 0; i < pbuf_size(pool->available) && n < cap; i++) {
        // an idle handle is changed only by a thread that fetched it
        const DBH *d = (const DBH *)pbuf_getat(pool->available, i);
        if (!d)
            continue;
        out[n].instance = d->instance;
        out[n].state = d->state;
        n++;
    }
    mutex_unlock(pool->lock);
    return n;
}

void dbprofile_lock(dbprofile_t *profile)
{
    // For callers that read fields a refresh replaces. Do not fetch or release a handle while
    // holding it: the pool takes its own lock first and the profile's second.
    if (profile)
        mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile)
{
    if (profile)
        mutex_unlock(profile->lock);
}

service_t *db_get_credit_service(dbprofile_t *profile)
{
    if (!profile)
        return nullptr;
    mutex_lock(profile->lock);
    // The lookup runs under the lock because a refresh frees and replaces credit_service_name.
    service_t *s = profile->credit_service_name ? service_find(profile->credit_service_name) : nullptr;
    mutex_unlock(profile->lock);
    return s;
}

DBH *dbh_fetch(dbprofile_t *profile)
{
    if (!profile || !profile->dbhs)
        return nullptr;
    DBH *d = (DBH *)pool_fetch(profile->dbhs);
    if (!d)
        return nullptr;
    // Runs before the first open and outside the pool's lock. The handle returned may be in
    // DB_STATE_ERROR, and whoever gets it must give it back with dbh_release.
    note_refresh(d);
    if (d->state == DB_STATE_CLOSED)
        dbh_init(d);
    return d;
}

void dbh_release(DBH *dbh)
{
    if (!dbh)
        return;
    // Only forgets the result and does not free it: it belongs to whoever took it, as in
    // db_fetch_sql2, which returns it after the release. This and note_refresh come before
    // pool_release, after which another thread may own the handle.
    dbh->dbresult = nullptr;
    note_refresh(dbh);
    pool_release(dbh->profile->dbhs, dbh);
}

int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err)
{
    static const char fn[] = "db_exec";
    int dummy = 0;
    if (!err)
        err = &dummy;
    *err = 0;
    // Cleared before the arguments are checked, so a caller that looks at dbresult after a failure
    // does not find the previous statement's result.
    if (dbh)
        dbh->dbresult = nullptr;
    if (!dbh || !sql || !dbh->profile) {
        xlog(XLOG_ERROR, "db_exec: Invalid argument\n");
        return -1;
    }
    dbprofile_t *p = dbh->profile;
    if (!p->func_exec) {
        xlog(XLOG_ERROR, "db_exec: No implementation available\n");
        return -1;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // Second chance for a handle whose open failed earlier. While it keeps failing, each statement
    // retries and returns -1 without reaching func_exec.
    if (dbh->state == DB_STATE_ERROR && p->func_init) {
        if (p->func_init(dbh) != 0) {
            xlog(XLOG_ERROR, "db_exec: Could not reopen database.\n");
            profiling_release(&prof);
            return -1;
        }
        dbh->state = DB_STATE_BOUND;
    }
    vbuf_t shown;
    vbuf_init3(&shown, (int)sql->len + 16, 256);
    // Logs and profiling get this masked copy, while the backend gets the real statement.
    db_append_shown_sql(&shown, sql->ptr, (int)sql->len);
    xlog(XLOG_DEBUG2, "%s: Running via backend: %s\n", fn, vbuf_tostring(&shown));
    xlog_cb2(nullptr, nullptr, p->name, LOGFAC_DB | XLOG_INFO, "(%s,%d) %s\n", p->name,
             dbh->instance, vbuf_tostring(&shown));
    int rc = p->func_exec(dbh, sql, charset, err);
    if (dbh->dbresult) {
        vbuf_t rec;
        vbuf_init3(&rec, 256, 1024);
        build_record(&rec, dbh->dbresult);
        xlog_cb2(nullptr, nullptr, p->name, LOGFAC_DB | XLOG_INFO, "(%s,%d) %s\n", p->name,
                 dbh->instance, vbuf_tostring(&rec));
        vbuf_freeptr(&rec);
    }
    profiling_complete(&prof, vbuf_tostring(&shown));
    profiling_release(&prof);
    vbuf_freeptr(&shown);
    return rc;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset)
{
    if (!dbh || !sql || sql->len == 0)
        return nullptr;
    vbuf_t *converted = nullptr;
    // Latin-1 input is passed on as it is. For anything else, a null from the conversion makes the
    // original statement go out instead.
    if (charset != CHARCODE_LATIN1) {
        dbprofile_t *p = dbh->profile;
        mutex_lock(p->lock);
        int to = p->charset;
        mutex_unlock(p->lock);
        converted = xstrcharset(sql->ptr, (int)sql->len, charset, to);
        // the secrets as the converted statement carries them
        for (const std::string &secret : secrets_in(sql->ptr, sql->len)) {
            // Masking compares bytes, so a secret remembered before the conversion would no longer
            // match. In UTF-8 é is C3 A9, in Latin-1 it is E9; the converted literal is therefore
            // remembered as well.
            vbuf_t *c = xstrcharset(secret.data(), (int)secret.size(), charset, to);
            if (c && c->len > 0)
                remember_secret(c->ptr, c->len);
            vbuf_destroy(c);
        }
    }
    int err = 0;
    db_exec(dbh, converted ? converted : sql, charset, &err);
    vbuf_destroy(converted);
    dbresult_t *r = dbh->dbresult;
    if (r)
        r->err = err;
    return r;
}

void dbh_run_sql(DBH *dbh, const vbuf_t *sql)
{
    dbresult_free(dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1));
}

dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset)
{
    // Tested before a handle is fetched, so an empty statement does not tie up or open a
    // connection.
    if (!sql || sql->len == 0)
        return nullptr;
    DBH *dbh = dbh_fetch(profile);
    if (!dbh)
        return nullptr;
    // The result is taken out before the release, which clears the handle's pointer to it. The
    // caller then owns it and frees it with dbresult_free.
    dbresult_t *r = dbh_fetch_sql(dbh, sql, charset);
    dbh_release(dbh);
    return r;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql)
{
    return db_fetch_sql2(profile, sql, CHARCODE_LATIN1);
}

int db_run_sql(dbprofile_t *profile, const vbuf_t *sql)
{
    dbresult_t *r = db_fetch_sql(profile, sql);
    // What counts is whether a result record came back. No free handle, an empty statement or a
    // backend that left no record gives -1.
    int rc = r ? 0 : -1;
    dbresult_free(r);
    return rc;
}

int db_last_error(void)
{
    return last_error;
}

void db_set_last_error(int errnum)
{
    last_error = errnum;
}

const char *db_last_error_text(void)
{
    // The pointer is valid until this thread sets the text again; copy it to keep it longer.
    return last_error_text.c_str();
}

void db_set_last_error_text(const char *text)
{
    last_error_text = text ? text : "";
}

void db_append_escaped(vbuf_t *sql, const char *text, int len)
{
    // Escapes with backslashes, so O'Brien becomes 'O\'Brien'. The length decides where the text
    // ends, which lets zero bytes through as \0, and a null text gives an empty literal.
    vbuf_appendbyte(sql, '\'');
    for (int i = 0; text && i < len; i++) {
        char c = text[i];
        const char *esc = nullptr;
        switch (c) {
        case '\0': esc = "\\0"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\\': esc = "\\\\"; break;
        case '\'': esc = "\\'"; break;
        case '"': esc = "\\\""; break;
        case '\032': esc = "\\Z"; break;
        default: break;
        }
        if (esc)
            vbuf_append(sql, esc);
        else
            vbuf_appendbyte(sql, c);
    }
    vbuf_appendbyte(sql, '\'');
}

void db_append_time(vbuf_t *sql, time_t t)
{
    struct tm tm;
    // The time is written in the process's local time zone, and localtime_r fills a local struct
    // so that threads do not share a buffer.
    localtime_r(&t, &tm);
    vbuf_appendbyte(sql, '\'');
    vbuf_appendtm(sql, &tm, ' ');
    vbuf_appendbyte(sql, '\'');
}

void db_appendquoted(DBH *connection, vbuf_t *sql, const qap_option_t *option, qap_type_t type)
{
    if (!sql)
        return;
    // A missing or deleted option still has to leave valid SQL behind: an unquoted NULL for
    // strings and 0 for the other types.
    if (!option || qap_option_isdeleted(option)) {
        vbuf_append(sql, type == QAP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    // An offset and not a pointer, because appending may move the buffer. If the statement has 10
    // bytes and 'abc' is added, the 5 bytes from offset 10 are remembered, in the form the backend
    // wrote them.
    uint32_t start = sql->len;
    if (connection && connection->profile && connection->profile->func_appendquoted)
        connection->profile->func_appendquoted(connection, sql, option, type);
    else
        db_appendquoted_plain(sql, option, type);
    // a password of a login or an account change
    if (type == QAP_TYPE_STRING && qap_is_secret_key(option->key) && sql->len > start)
        remember_secret(sql->ptr + start, sql->len - start);
}

void db_appendquoted_plain(vbuf_t *sql, const qap_option_t *option, qap_type_t type)
{
    // Used when the profile brings no quoting of its own. The option must not be null, which
    // db_appendquoted has checked; numbers that cannot be read fall back to 0, and an unknown type
    // appends nothing.
    switch (type) {
    case QAP_TYPE_INT:
        vbuf_appendint(sql, qap_option_getint(option, 0));
        break;
    case QAP_TYPE_INT64:
        vbuf_appendint64(sql, qap_option_getint64(option, 0));
        break;
    case QAP_TYPE_TIME:
        db_append_time(sql, qap_option_gettime(option, 0));
        break;
    case QAP_TYPE_STRING:
        db_append_escaped(sql, option->vbuf.ptr, (int)option->vbuf.len);
        break;
    default:
        break;
    }
}

void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *text, int len)
{
    if (!vbuf || !text)
        return;
    // A negative length means that the text ends at its zero byte.
    if (len < 0)
        len = (int)strlen(text);
    // Wrapping the text in a temporary option sends it through the same backend quoting as request
    // values.
    qap_option_t o;
    qap_option_init_string(&o, 0, text, len);
    db_appendquoted(dbh, vbuf, &o, QAP_TYPE_STRING);
    qap_option_clear(&o);
}

void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *text)
{
    if (text)
        db_appendstring2(dbh, vbuf, text, (int)strlen(text));
}

void db_appendsecret(DBH *dbh, vbuf_t *vbuf, const char *text, int len)
{
    if (!vbuf || !text)
        return;
    // Marks where the literal begins, so that it can be remembered whatever key the option
    // carries. Use this for secrets that do not come from a request option.
    uint32_t start = vbuf->len;
    db_appendstring2(dbh, vbuf, text, len);
    if (vbuf->len > start && len != 0)
        remember_secret(vbuf->ptr + start, vbuf->len - start);
}

void db_appendsql(DBH *dbh, vbuf_t *sql, int code)
{
    if (!sql)
        return;
    // The backend may write its own dialect and return 1. With any other return value it must have
    // appended nothing, or the default word below would follow its text.
    if (dbh && dbh->profile && dbh->profile->func_appendsql &&
        dbh->profile->func_appendsql(dbh, sql, code) == 1)
        return;
    switch (code) {
    case DB_SQL_DESCRIBE: vbuf_append(sql, "DESCRIBE"); break;
    case DB_SQL_DATETIME: vbuf_append(sql, "DATETIME"); break;
    case DB_SQL_VARCHAR: vbuf_append(sql, "VARCHAR"); break;
    default: break;
    }
}

void db_appendid(DBH *dbh, vbuf_t *sql, const char *table)
{
    // There is no default here: without a backend function nothing is appended.
    if (sql && dbh && dbh->profile && dbh->profile->func_appendid)
        dbh->profile->func_appendid(dbh, sql, table);
}

void db_appendtablename(vbuf_t *vbuf, const char *name)
{
    if (!vbuf)
        return;
    {
        // The lock is held while the prefix is copied out. With prefix x_ and name users the
        // result is x_users; a null name appends the prefix alone.
        std::lock_guard<std::mutex> g(prefix_lock);
        vbuf_append2(vbuf, tableprefix().data(), (int)tableprefix().size());
    }
    if (name)
        vbuf_append(vbuf, name);
}

int db_append_shown_sql(vbuf_t *out, const char *sql, int len)
{
    if (!out)
        return 0;
    if (!sql || len <= 0)
        return (int)out->len;
    std::vector<std::string> all = secrets_in(sql, (size_t)len);
    if (all.empty())
        return vbuf_append2(out, sql, len);
    int i = 0;
    while (i < len) {
        // The longest match at a position wins. If both 'a' and 'a''b' are remembered, taking the
        // shorter one first would leave 'b' readable; taking the longer skips all 6 bytes. The
        // fixed replacement also hides the length.
        const std::string *hit = nullptr;
        for (const std::string &s : all)
            if (s.size() <= (size_t)(len - i) && memcmp(sql + i, s.data(), s.size()) == 0 &&
                (!hit || s.size() > hit->size()))
                hit = &s;
        if (hit) {
            vbuf_append(out, "'***'");
            i += (int)hit->size();
        } else {
            vbuf_appendbyte(out, sql[i]);
            i++;
        }
    }
    return (int)out->len;
}

int db_is_secret_column(const char *name)
{
    if (!name)
        return 0;
    // Whole names are compared without regard to case, so a column that merely contains one of
    // these words is not matched.
    for (const char *c : {"password", "md5password", "crypt_password"})
        if (strcasecmp(name, c) == 0)
            return 1;
    return 0;
}

int db_is_secret_keyname(const char *keyname, int len)
{
    if (!keyname || len <= 0)
        return 0;
    std::string k(keyname, (size_t)len);
    // The key name arrives without its section, so each section's table is tried and one secret
    // match is enough.
    for (int s = 0; s < CONF_SECTION_COUNT; s++) {
        conf_name_t n = dc3_lookup_keyword((conf_section_no_t)s, k.c_str());
        if (n != CONF_NO_NAME && conf_is_secret_key(n))
            return 1;
    }
    // whatever the key table says (or before it is built): a name that
    // says password is one
    std::string upper;
    // Folds ASCII letters by hand, which does not depend on the locale. A name such as
    // db_Password2 is caught here even if no table lists it.
    for (char c : k)
        upper += (char)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper.find("PASSWORD") != std::string::npos ||
                   upper.find("USERPIN") != std::string::npos
               ? 1
               : 0;
}

} // extern "C"
