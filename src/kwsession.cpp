// Keyword sessions: the session record and the list of live sessions.
//
// One module lock guards the list pointer, every session in it (expires,
// busy, target, retired targets) and the store writes made for a change,
// so that a session is never saved while another thread replaces its
// target. The store's own calls never call back into this module.
#include "kwsession.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "confutils.h"
#include "connector.h"
#include "dirinfo.h"
#include "dynconf3.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "pbuf.h"
#include "qap.h"
#include "routelist.h"
#include "util.h"
#include "vbuf.h"

namespace {

std::mutex lock;
// Null until list_locked creates it, and null again after kwsessions_shutdown.
list_t *sessions = nullptr;
// When set, each change is stored at once by save_locked; when 0, sessions are written only by the
// flush in kwsessions_shutdown. It is atomic because kwsessions_init sets it without the lock.
std::atomic<int> persist{1};

// a line of "kwsessions.dat" longer than this is cut
constexpr size_t kMaxLine = 4096;

// Orders by source, then by destination: 100/200 comes before 100/300, and both before 200/100.
// Both addresses must be non-null, which is why kwsessions_add_entry turns away sessions that lack
// one.
int sessioncompare(const void *pa, const void *pb)
{
    const kwsession_t *a = (const kwsession_t *)pa, *b = (const kwsession_t *)pb;
    xlog(XLOG_DEBUG, "%s: Entry source=%s, dest=%s, Target source=%s, dest=%s\n", "sessioncompare",
         a->sourceaddr, a->destaddr, b->sourceaddr, b->destaddr);
    int c = strcmp(a->sourceaddr, b->sourceaddr);
    return c ? c : strcmp(a->destaddr, b->destaddr);
}

// the list frees its sessions without touching the store
void free_kept(void *s)
{
    kwsession_free2((kwsession_t *)s, 0);
}

// with the lock held
list_t *list_locked()
{
    if (!sessions)
        sessions = list_create2(LISTTYPE_AVL_PELLAN, sessioncompare, free_kept, "kwsessions");
    return sessions;
}

// Frees the targets that were replaced while the session was in use. The buffer is made with
// PBUF_NOFREE, so each target has to be freed here by hand. Call it only when nobody holds the
// session any more.
void free_retired(kwsession_t *s)
{
    pbuf_t *r = (pbuf_t *)s->retired;
    for (int i = 0; i < pbuf_size(r); i++)
        routetarget_free((routetarget_t *)pbuf_getat(r, i));
    pbuf_free(r);
    s->retired = nullptr;
}

// A lookup key over the caller's strings.
kwsession_t key_of(const char *source, const char *dest)
{
    // The strings are borrowed, so the key must not outlive them and must never be passed to
    // kwsession_free2.
    kwsession_t k{};
    k.sourceaddr = (char *)source;
    k.destaddr = (char *)dest;
    return k;
}

// Call with the lock held. The store's result is not passed on: the change in memory stands either
// way.
void save_locked(kwsession_t *s)
{
    if (persist.load())
        kwsession_db_save(s);
}

// The comparison is strict: a session with expires 1000 is still alive at 1000 and dead at 1001.
// Held sessions are passed over and picked up by a later run after their release.
int is_dead_unheld(void *item, void *arg)
{
    const kwsession_t *s = (const kwsession_t *)item;
    return s->busy <= 0 && s->expires < *(const time_t *)arg;
}

// Null and empty values produce no element, which lets export_one pass fields without testing them
// first.
void add_element(vbuf_t *v, const char *name, const char *value)
{
    if (!value || !*value)
        return;
    vbuf_append(v, " <");
    vbuf_append(v, name);
    vbuf_append(v, ">");
    vbuf_appendcdata(v, value);
    vbuf_append(v, "</");
    vbuf_append(v, name);
    vbuf_append(v, ">\n");
}

void add_number(vbuf_t *v, const char *name, long value)
{
    if (value != 0)
        add_element(v, name, std::to_string(value).c_str());
}

// Runs with the lock held by kwsession_export, so the target cannot be replaced during the output.
// Both loops test t, and a session without a target is exported with just its own fields.
void export_one(void *item, void *arg)
{
    const kwsession_t *s = (const kwsession_t *)item;
    vbuf_t *v = (vbuf_t *)arg;
    const routetarget_t *t = s->target;
    vbuf_append(v, "<keywordsession>\n");
    add_number(v, "lifetime", s->lifetime);
    add_number(v, "expires", (long)s->expires);
    add_element(v, "sourceaddr", s->sourceaddr);
    add_element(v, "destaddr", s->destaddr);
    add_element(v, "username", t ? t->username : nullptr);
    for (int i = 0; t && i < pbuf_size(t->outs); i++) {
        const connector_t *c = (const connector_t *)pbuf_getat(t->outs, i);
        add_element(v, "out", c ? connector_name(c) : nullptr);
    }
    for (int i = 0; t && i < pbuf_size(t->options); i++) {
        const qap_option_t *o = (const qap_option_t *)pbuf_getat(t->options, i);
        if (!o)
            continue;
        vbuf_append(v, " <set>\n");
        add_number(v, "key", o->key);
        vbuf_append(v, " <value encoding='hex'>");
        qap_option_print(o, v, QAP_FLAG_HEX);
        vbuf_append(v, "</value>\n");
        vbuf_append(v, " </set>\n");
    }
    vbuf_append(v, "</keywordsession>\n");
}

// One line without its line feed; false at the end of the file.
bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int ch;
    bool any = false;
    while ((ch = fgetc(f)) != EOF) {
        any = true;
        if (ch == '\n')
            return true;
        // Bytes past the limit are still read but dropped, so the next call starts at the next
        // line and not in the middle of this one.
        if (line.size() < kMaxLine)
            line += (char)ch;
    }
    // A last line without a line feed still counts: "ab" at the end of the file gives true, and
    // only the call after it gives false.
    return any;
}

// Text that does not start with a number gives 0 and trailing text is ignored: "12x" gives 12.
long to_long(const std::string &s)
{
    return strtol(s.c_str(), nullptr, 10);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes hexadecimal text; false for odd length or a non-hex digit.
bool unhex(const char *hex, std::string &out)
{
    out.clear();
    size_t n = strlen(hex);
    if (n % 2)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // "4a" gives 4 * 16 + 10 = 74, the letter J. When a later pair is bad, out keeps the bytes
        // decoded so far, so callers must look at the result before using it.
        out += (char)(hi * 16 + lo);
    }
    return true;
}

// One "set" value of an old spool file: the key (base 0), one separator
// character, then the value in hexadecimal. A key that is no option, or a
// value that is not hexadecimal, is left out.
void add_set_line(kwsession_t *s, const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    long key = strtol(value.c_str(), &end, 0);
    std::string bytes;
    // The test of *end has to come before unhex, which reads from end + 1: without a separator
    // that would be past the end of the string. "0x10=4142" gives key 16 with the bytes "AB",
    // while "5" alone is refused. Keys run from 1 to 65535.
    if (errno || end == value.c_str() || key <= 0 || key > 0xffff || !*end || !unhex(end + 1, bytes)) {
        xlog(XLOG_WARNING, "%s: session %s -> %s has an invalid set line `%s', ignored\n",
             "kwsession_load", s->sourceaddr, s->destaddr, value.c_str());
        return;
    }
    xlog(XLOG_DEBUG2, "%s: session %s -> %s sets key %d to %.*s\n", "kwsession_load",
         s->sourceaddr, s->destaddr, (int)key, (int)bytes.size(), bytes.data());
    pbuf_append(s->target->options,
                qap_option_create_string((int)key, bytes.data(), (int)bytes.size()));
}

void replace_text(char **field, const std::string &value)
{
    zorv_free(*field);
    *field = xstrdup(value.c_str());
}

} // namespace

extern "C" {

// All fields start as zero. kwsession_add_at relies on this: a new session has no target to
// retire, no holds and no uuid.
kwsession_t *kwsession_create0(void)
{
    return (kwsession_t *)zorv_calloc(1, sizeof(kwsession_t));
}

// Null addresses become empty strings, so the compare function always has text to work on. The
// default lifetime is 3600 seconds, one hour.
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr)
{
    kwsession_t *s = kwsession_create0();
    s->sourceaddr = xstrdup(sourceaddr ? sourceaddr : "");
    s->destaddr = xstrdup(destaddr ? destaddr : "");
    s->target = routetarget_create();
    s->lifetime = 3600;
    return s;
}

// removeit says whether the stored copy goes too; callers pass 0 when it has to survive or when
// there is none to remove. The session must already be out of the list, or be on its way out
// through the list's own free function.
void kwsession_free2(kwsession_t *s, int removeit)
{
    if (!s)
        return;
    // The store has to be told first, since it finds its copy through the filename or uuid freed
    // below.
    if (removeit)
        kwsession_db_remove(s);
    free_retired(s);
    routetarget_free(s->target);
    zorv_free(s->filename);
    zorv_free(s->sourceaddr);
    zorv_free(s->destaddr);
    zorv_free(s->uuid);
    zorv_free(s);
}

void kwsession_free(kwsession_t *s)
{
    kwsession_free2(s, 1);
}

// Stores the session even when persist is off.
int kwsession_save(kwsession_t *s)
{
    return s ? kwsession_db_save(s) : -1;
}

int kwsessions_init(void)
{
    // An absent setting counts as 1; zero and negative values turn immediate saving off.
    persist = dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) > 0;
    {
        std::lock_guard<std::mutex> g(lock);
        list_locked();
    }
    return kwsession_db_init();
}

// Creates the session of this pair or gives the existing one a new target, lifetime and expiry.
// The target is duplicated before the lock is taken, so the caller keeps its own, and the copy's
// lb is cleared whatever the original had.
void kwsession_add_at(const char *source, const char *dest, const routetarget_t *target,
                      int lifetime, time_t now)
{
    if (!source || !dest)
        return;
    xlog(XLOG_DEBUG, "%s: source=%s dest=%s\n", "kwsession_add", source, dest);
    routetarget_t *copy = routetarget_dup(target);
    copy->lb = 0;
    std::lock_guard<std::mutex> g(lock);
    kwsession_t k = key_of(source, dest);
    kwsession_t *s = (kwsession_t *)list_find(list_locked(), &k);
    if (s) {
        xlog(XLOG_DEBUG, "%s: Update an existing session for %s/%s\n", "kwsession_add_internal",
             source, dest);
    } else {
        xlog(XLOG_DEBUG, "%s: Creating a new session for %s/%s\n", "kwsession_add_internal",
             source, dest);
        s = kwsession_create0();
        s->sourceaddr = xstrdup(source);
        s->destaddr = xstrdup(dest);
        // Insertion has to wait until both addresses are set, because the list sorts by them.
        list_insert(sessions, s);
    }
    s->lifetime = lifetime;
    // With now 1000 and lifetime 3600 the session expires at 4600, and lookups still find it in
    // that second.
    s->expires = now + lifetime;
    if (s->target && s->busy > 0) {
        // a routing still reads the old target: it goes with the last hold
        if (!s->retired)
            s->retired = pbuf_create(2, 4, PBUF_NOFREE);
        pbuf_append((pbuf_t *)s->retired, s->target);
    } else {
        routetarget_free(s->target);
    }
    s->target = copy;
    // Saving comes last so that the stored record holds the new target and expiry.
    save_locked(s);
}

void kwsession_add(const char *source, const char *dest, const routetarget_t *target, int lifetime)
{
    kwsession_add_at(source, dest, target, lifetime, xgetsecs2(nullptr));
}

// A session that is returned carries a hold, which the caller must give back with one
// kwsession_release. Null means no session, an expired one or a null address, and then there is
// nothing to release.
kwsession_t *kwsession_find_at(const char *source, const char *dest, time_t now)
{
    if (!source || !dest)
        return nullptr;
    kwsession_t *dead = nullptr;
    kwsession_t *found = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!sessions) {
            xlog(XLOG_DEBUG, "%s: We have no sessions at all yet!\n", "kwsession_find_internal");
            return nullptr;
        }
        xlog(XLOG_DEBUG, "%s: source=%s dest=%s %d sessions active\n", "kwsession_find_internal",
             source, dest, list_size(sessions));
        kwsession_t k = key_of(source, dest);
        kwsession_t *s = (kwsession_t *)list_find(sessions, &k);
        if (!s) {
            xlog(XLOG_DEBUG, "%s: no valid session\n", "kwsession_find_internal");
            return nullptr;
        }
        if (s->expires < now) {
            xlog(XLOG_INFO, "%s: expired source=%s\n", "kwsession_find_internal", source);
            // An expired session that is still held has to stay in the list for its holder; the
            // lookup just reports nothing. An unheld one is taken out here and freed after the
            // lock is released.
            if (s->busy <= 0)
                dead = (kwsession_t *)list_extract(sessions, s);
            else
                return nullptr;
        } else {
            // The hold keeps the expiry run from freeing the session and makes kwsession_add_at
            // retire the target instead of freeing it.
            s->busy++;
            xlog(XLOG_DEBUG, "%s: found valid session\n", "kwsession_find_internal");
            found = s;
        }
    }
    // Once extracted under the lock, the session is out of reach of other lookups, so its stored
    // copy can be removed without the lock. When nothing expired, dead is null and this does
    // nothing.
    kwsession_free2(dead, 1);
    return found;
}

kwsession_t *kwsession_find(const char *source, const char *dest)
{
    return kwsession_find_at(source, dest, xgetsecs2(nullptr));
}

// The pointer stays valid while the caller keeps its hold on s, even if the target is replaced
// meanwhile. A second call may return a different target, so keep using the first pointer for one
// routing.
const routetarget_t *kwsession_gettarget(kwsession_t *s)
{
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> g(lock);
    return s->target;
}

// Starts a full lifetime again from now and does not add to the time left: lifetime 60 at time
// 1000 gives 1060, whatever expires was before. The caller should hold the session.
void kwsession_update_at(kwsession_t *s, time_t now)
{
    if (!s)
        return;
    std::lock_guard<std::mutex> g(lock);
    s->expires = now + s->lifetime;
    save_locked(s);
}

void kwsession_update(kwsession_t *s)
{
    kwsession_update_at(s, xgetsecs2(nullptr));
}

void kwsession_release(kwsession_t *s)
{
    if (!s)
        return;
    std::lock_guard<std::mutex> g(lock);
    if (s->busy > 0)
        s->busy--;
    // The last hold is gone, so nobody reads the replaced targets any more. The session itself
    // stays in the list, even when expired, until a lookup or an expiry run takes it out.
    if (s->busy == 0)
        free_retired(s);
}

// Works in two steps: dead sessions leave the list under the lock, then they and their stored
// copies are removed without it, so lookups need not wait for the store. Returns how many were
// removed.
int kwsession_expire_internal(time_t now)
{
    pbuf_t *dead = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!sessions)
            return 0;
        dead = list_extractall(sessions, is_dead_unheld, &now);
    }
    int n = pbuf_size(dead);
    for (int i = 0; i < n; i++)
        kwsession_free2((kwsession_t *)pbuf_getat(dead, i), 1);
    pbuf_free(dead);
    return n;
}

void kwsessions_expire(void)
{
    int n = kwsession_expire_internal(xgetsecs2(nullptr));
    if (n > 0)
        xlog(XLOG_INFO, "%s: %d expired\n", "kwsessions_expire", n);
}

// Takes over the session in every case. A refused one is freed here without touching its stored
// copy, so the caller must not use s after a non-zero result.
int kwsessions_add_entry(kwsession_t *s)
{
    if (!s)
        return -1;
    if (!s->target || pbuf_size(s->target->outs) == 0 || !s->sourceaddr || !s->destaddr) {
        xlog(XLOG_WARNING, "%s: No connectors found, session %s -> %s discarded\n",
             "kwsessions_add_entry", s->sourceaddr ? s->sourceaddr : "",
             s->destaddr ? s->destaddr : "");
        kwsession_free2(s, 0);
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: storing session %s -> %s\n", "kwsessions_add_entry", s->sourceaddr,
         s->destaddr);
    kwsession_t *old = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        // one session per pair: a second record of the pair replaces the
        // first in memory (its stored copy stays until it is saved over)
        old = (kwsession_t *)list_extract(list_locked(), s);
        list_insert(sessions, s);
    }
    kwsession_free2(old, 0);
    return 0;
}

int kwsessions_load_file(const char *path, time_t now)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    int inserted = 0;
    std::string line;
    for (;;) {
        std::string fields[11];
        int got = 0;
        while (got < 11 && read_line(f, fields[got]))
            got++;
        if (got < 11)
            break; // a record cut short by the end of the file
        kwsession_t *s = kwsession_create(fields[0].c_str(), fields[1].c_str());
        s->expires = (time_t)to_long(fields[2]);
        s->target->lb = to_long(fields[4]) ? 1 : 0;
        s->target->indexlastout = (int)to_long(fields[5]);
        zorv_free(s->target->username);
        s->target->username = xstrdup(fields[9].c_str());
        s->lifetime = (int)to_long(fields[10]);
        // The connector lines must be read even for a session that turns out to be expired, or the
        // next record would start in the middle of this one.
        while (read_line(f, line) && !line.empty())
            rle_addout(s->target, line.c_str(), path);
        if (s->expires < now) {
            xlog(XLOG_DEBUG, "%s: expired %s -> %s, skipping\n", "kwsessions_load",
                 s->sourceaddr, s->destaddr);
            kwsession_free2(s, 0);
        } else if (pbuf_size(s->target->outs) == 0) {
            xlog(XLOG_WARNING,
                 "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n",
                 "kwsessions_load", s->sourceaddr, s->destaddr);
            kwsession_free2(s, 0);
        } else if (kwsessions_add_entry(s) == 0) {
            inserted++;
        }
    }
    fclose(f);
    return inserted;
}

// Reads one spool file in the form build_content writes, hands the session to the list and removes
// the file.
void kwsession_load(const char *path, dirinfo_t *dirinfo)
{
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f) {
        xlog(XLOG_DEBUG, "%s: could not open kwsession entry file %s\n", "kwsession_load",
             path ? path : "");
        return;
    }
    kwsession_t *s = kwsession_create("", "");
    // Stands only when the file has no expires line.
    s->expires = xgetsecs2(nullptr) + 3600;
    std::string line;
    while (read_line(f, line)) {
        // The first colon and space split the line, so "out: a: b" gives the value "a: b". Lines
        // without this separator and names not listed below are skipped.
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name == "sourceaddr")
            replace_text(&s->sourceaddr, value);
        else if (name == "destaddr")
            replace_text(&s->destaddr, value);
        else if (name == "expires")
            s->expires = (time_t)to_long(value);
        else if (name == "lb")
            s->target->lb = to_long(value) ? 1 : 0;
        else if (name == "username")
            replace_text(&s->target->username, value);
        else if (name == "lifetime")
            s->lifetime = (int)to_long(value);
        else if (name == "out")
            rle_addout(s->target, value.c_str(), path);
        else if (name == "set")
            add_set_line(s, value);
    }
    fclose(f);
    s->dirinfo = dirinfo;
    // From here on s belongs to the list or has been freed, so only path and dirinfo may be used
    // below.
    kwsessions_add_entry(s);
    if (dirinfo)
        dirinfo_unlink(dirinfo, path);
    else
        zorv_unlink(path);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "loaded keyword session");
    periodic_entry(nullptr, LOGFAC_GENERAL, &text);
    vbuf_freeptr(&text);
}

// The database comes first, so a session in kwsessions.dat replaces a database one of the same
// pair. If the database load fails, the function returns before the old file is touched, and it is
// still there for the next start.
int kwsessions_load(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "kwsessions_load");
    int rc = kwsession_db_loadall();
    if (rc != 0)
        return rc;
    xlog(XLOG_DEBUG, "%s: loaded %d records\n", "kwsessions_load", kwsessions_count());
    std::string path = std::string(zorv_basedir()) + "/kwsessions.dat";
    FILE *probe = fopen(path.c_str(), "re");
    if (probe) {
        fclose(probe);
        xlog(XLOG_DEBUG, "%s: Loading sessions from %s.\n", "kwsessions_load", path.c_str());
        kwsessions_load_file(path.c_str(), xgetsecs2(nullptr));
        // Removed so that the next start does not read the same sessions again.
        zorv_unlink(path.c_str());
    }
    return 0;
}

// Goes on after a failed save, so one bad session does not keep the others from being written; the
// result is the last non-zero code. It takes the lock itself and must not be called with it held.
int kwsessions_save_all(void)
{
    int rc = 0;
    std::lock_guard<std::mutex> g(lock);
    list_foreach(
        sessions,
        [](void *item, void *arg) {
            int r = kwsession_db_save((kwsession_t *)item);
            if (r != 0)
                *(int *)arg = r;
        },
        &rc);
    return rc;
}

void kwsession_export(FILE *fp)
{
    if (!fp)
        return;
    vbuf_t v;
    vbuf_init0(&v);
    {
        std::lock_guard<std::mutex> g(lock);
        list_foreach(sessions, export_one, &v);
    }
    // The text is collected under the lock but written after it, so a slow output file does not
    // hold up routing.
    if (v.len > 0)
        fwrite(v.ptr, 1, (size_t)v.len, fp);
    vbuf_freeptr(&v);
}

int kwsessions_count(void)
{
    std::lock_guard<std::mutex> g(lock);
    return list_size(sessions);
}

void kwsessions_shutdown(void)
{
    list_t *l;
    {
        std::lock_guard<std::mutex> g(lock);
        // With persist off, changes were kept in memory only, so this is where they reach the
        // store. With it on, they were saved as they were made and the list can simply be dropped.
        if (!persist.load() && sessions) {
            xlog(XLOG_DEBUG, "%s: Flushing %d sessions.\n", "kwsessions_shutdown",
                 list_size(sessions));
            pbuf_t *all = list_extractall(
                sessions, [](void *, void *) { return 1; }, nullptr);
            for (int i = 0; i < pbuf_size(all); i++) {
                kwsession_t *s = (kwsession_t *)pbuf_getat(all, i);
                kwsession_db_save(s);
                // Passing 0 keeps the copy that was just saved.
                kwsession_free2(s, 0);
            }
            pbuf_free(all);
        }
        xlog(XLOG_DEBUG, "%s: Clearing all sessions\n", "kwsessions_shutdown");
        l = sessions;
        sessions = nullptr;
    }
    // The list was detached under the lock, so other threads no longer find it. Its free function
    // leaves the stored copies alone, and the store is closed last because the flush above still
    // needs it.
    list_destroy(l);
    kwsession_db_shutdown();
}

} // extern "C"
