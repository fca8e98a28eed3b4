// Reply-address pools: configuration, address ranges, the two entry points
// of the connectors, filling bindings from messages and replies from
// bindings, expiry, persistence, export and loading.
#include "sat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "accesstype.h"
#include "charset.h"
#include "confutils.h"
#include "connector.h"
#include "dirinfo.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "persist.h"
#include "qe-db.h"
#include "queue.h"
#include "sat-db.h"
#include "storage.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "sat-internal.h"

// Gives senders temporary addresses from configured pools and leads replies back to them.
// satpool_createall reads the pool sections and fills a shared pool list; this has to happen
// before bindings are loaded, since records of unknown pools are refused. sat_create picks a pool
// and asks the store for a binding, which satentry_populate_from_qe fills from the message;
// sat_restore picks a pool by address, and satentry_copy_to_qe writes the binding back into the
// reply. Loaded bindings pass through sat_add_entry, which takes them over or frees them. Flags
// and lifetimes are atomic because a reconfiguration may change them during traffic.
int64_t satpool_maxexpire = 0;

namespace {

using zorvsat::txt;
using zorvsat::ccname;
using zorvsat::pool_flags;
using zorvsat::pool_expire;

// The pool list. Pools are appended during (re)configuration and never
// removed while the daemon runs, so a pointer once found stays valid; the
// lock guards the list itself and is never held across a callback.
pbuf_t *satpools = nullptr;
std::mutex satpools_lock;
// With 1, bindings are saved as they are made or used; with 0, they are written together at
// shut-down. Atomic, since connectors read it while a reconfiguration may set it.
std::atomic<int> persist{1};

// "@file" ranges: how deep files may name further files
constexpr int kMaxRangeDepth = 8;

// Copies the pointers so that callers can work without the lock. A pool appended after the copy is
// missed until the next walk.
std::vector<satpool_t *> pools_snapshot()
{
    std::lock_guard<std::mutex> g(satpools_lock);
    std::vector<satpool_t *> v;
    for (int i = 0; satpools && i < pbuf_size(satpools); i++)
        v.push_back((satpool_t *)pbuf_getat(satpools, i));
    return v;
}

// Empties the field before anything else, so missing input leaves an empty text and not the old
// one.
void set_text(vbuf_t *v, const char *s, int len)
{
    vbuf_init(v);
    if (s && len > 0)
        vbuf_append2(v, s, len);
}

// an optional text: absent when empty
void set_opt(vbuf_t **v, const char *s, int len)
{
    if (!s || len <= 0) {
        vbuf_destroy(*v);
        *v = nullptr;
        return;
    }
    vbuf_setvbuf(v, s, len);
}

void option_to(const QE *qe, int key, vbuf_t *v)
{
    int len = 0;
    const char *s = qe_option_get2(qe, key, &len);
    set_text(v, s, len);
}

// A message without the option sets the field to NULL, so a reused binding does not keep the value
// of an earlier message.
void option_to_opt(const QE *qe, int key, vbuf_t **v)
{
    int len = 0;
    const char *s = qe_option_get2(qe, key, &len);
    set_opt(v, s, len);
}

// ---- address ranges --------------------------------------------------------

// addresses parsed so far; they join the pool's list in one step (a range
// may give a million)
struct Parsed {
    std::vector<std::string> files; // "@" files being read, outermost first
    std::vector<std::string> addresses;
};

void add_address(satpool_t *pool, const std::string &addr, Parsed &out)
{
    out.addresses.push_back(addr);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "satpool_setaddresses");
    vbuf_append(&text, ": added address to satpool ");
    vbuf_appendbuf(&text, &pool->name);
    periodic_entry(nullptr, XLOG_DEBUG | LOGFAC_SAT, &text);
    vbuf_freeptr(&text);
}

// Stops at the first character that is no digit: "12a" gives 12, while "a1" and "" give 0.
long long leading_number(const std::string &s)
{
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
    }
    return n;
}

void add_range(satpool_t *pool, const std::string &lo, const std::string &hi, Parsed &out)
{
    static const char fn[] = "satpool_setaddresses";
    // Numbers in a range are padded to the width of its limits, so limits of unequal length have
    // no common format.
    if (lo.size() != hi.size()) {
        xlog(XLOG_ERROR | LOGFAC_SAT, "%s: Range limits %s and %s has different lengths, ignored!\n",
             fn, lo.c_str(), hi.c_str());
        return;
    }
    if (lo == hi) {
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: satpool %s has a singleton range (%s)\n", fn,
             txt(&pool->name), lo.c_str());
        add_address(pool, lo, out);
        return;
    }
    // Only the part after the common prefix is counted. From 46700 to 46712 the prefix is "467"
    // and the width w is 2, so n runs from 0 to 12 and gives 13 addresses.
    size_t p = 0;
    while (p < lo.size() && lo[p] == hi[p])
        p++;
    std::string prefix = lo.substr(0, p);
    int w = (int)(lo.size() - p);
    long long low = leading_number(lo.substr(p)), high = leading_number(hi.substr(p));
    if (w >= 7) {
        high = low + 999999;
        xlog(XLOG_WARNING | LOGFAC_SAT,
             "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n", fn,
             txt(&pool->name), lo.c_str(), hi.c_str(), (int)p, prefix.c_str(), w, high);
    }
    char num[64];
    for (long long n = low; n <= high; n++) {
        // Zero padding keeps the addresses equally long: n = 5 at width 2 becomes "05", making
        // 46705 and not 4675.
        snprintf(num, sizeof num, "%0*lld", w, n);
        add_address(pool, prefix + num, out);
    }
}

bool is_sep(char c)
{
    return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
}

// Declared early because ranges and range files call each other.
void parse_range(satpool_t *pool, const std::string &text, Parsed &out);

void parse_range_file(satpool_t *pool, const std::string &name, Parsed &out)
{
    static const char fn[] = "satpool_setaddresses";
    std::string path = name;
    // Relative names are taken from the base directory, not from the directory of the file that
    // names them.
    if (path.empty() || path[0] != '/')
        path = std::string(zorv_basedir()) + "/" + path;
    // A file may name further files, but never one being read (it would
    // recurse without end) and not deeper than a few levels.
    char *real = realpath(path.c_str(), nullptr);
    // The resolved path makes two spellings of one file, or a symbolic link to it, compare equal
    // in the check for files including themselves. When it can't be resolved, the path as written
    // serves instead.
    std::string id = real ? real : path;
    free(real);
    // Looks at the files being read at this moment, not at all files ever read, so one file may be
    // named twice in a row but not from within itself.
    if (out.files.size() >= (size_t)kMaxRangeDepth ||
        std::find(out.files.begin(), out.files.end(), id) != out.files.end()) {
        xlog(XLOG_ERROR | LOGFAC_SAT, "%s: satpool %s: address file %s nests too deep or includes "
                                      "itself, ignored\n",
             fn, txt(&pool->name), path.c_str());
        return;
    }
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: could not open %s, errno %d\n", fn, path.c_str(), errno);
        return;
    }
    // Stays on the stack while the lines are parsed, and is popped again after the loop.
    out.files.push_back(id);
    vbuf_t line;
    vbuf_init0(&line);
    // An empty line in the middle of the file goes on to the next; an empty read at the end stops
    // the loop. A last line without a line end is still parsed.
    while (vbuf_gets(&line, f) >= 0 && (line.len > 0 || !feof(f))) {
        std::string l(txt(&line), line.len);
        // A "#" starts a remark that runs to the end of the line: "46700-46712 # test" is read as
        // the range alone.
        size_t hash = l.find('#');
        if (hash != std::string::npos)
            l.erase(hash);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r' ||
                              l.back() == '\n'))
            l.pop_back();
        if (!l.empty())
            parse_range(pool, l, out);
        if (feof(f))
            break;
    }
    vbuf_freeptr(&line);
    fclose(f);
    out.files.pop_back();
}

void parse_range(satpool_t *pool, const std::string &text, Parsed &out)
{
    // The "@" must be the very first character, and all the text after it is one file name, commas
    // and spaces included.
    if (!text.empty() && text[0] == '@') {
        parse_range_file(pool, text.substr(1), out);
        return;
    }
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && is_sep(text[i]))
            i++;
        if (i >= n)
            break;
        size_t start = i;
        // A dash ends the lower limit unless it is the first character, so "-5" is read as an
        // address. "100-102,200" gives the range 100 to 102 and then the single address 200.
        while (i < n && !is_sep(text[i]) && (text[i] != '-' || i == start))
            i++;
        std::string lo = text.substr(start, i - start);
        if (i < n && text[i] == '-') {
            i++;
            // Separators may follow the dash but not precede it: "100- 102" is a range, while "100
            // -102" is read as the two addresses "100" and "-102".
            while (i < n && is_sep(text[i]))
                i++;
            size_t hs = i;
            while (i < n && !is_sep(text[i]))
                i++;
            if (i == hs) // no upper limit at the end of the text
                break;
            add_range(pool, lo, text.substr(hs, i - hs), out);
            continue;
        }
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: satpool %s uses address %s\n", "satpool_setaddresses",
             txt(&pool->name), lo.c_str());
        add_address(pool, lo, out);
    }
}

// Gets pointers to the array's elements, hence the extra level. The order is that of strcmp, the
// same satpool_contains uses for its bounds.
int compare_text(const void *a, const void *b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

void create_section(const char *name, conf_section_t *section, void *arg)
{
    satpool_createone(name, section, (int *)arg);
}

// Format 0 saves the bindings to the store; other formats write them as XML to fp. The argument
// starts zeroed, so failed is set only by this walk.
void persistall_walk(int format, FILE *fp, int *failed)
{
    satarg_t arg{};
    arg.now = xgetsecs2("satpools_persistall");
    arg.format = format;
    arg.fp = fp;
    sat_db_persist(&arg);
    if (failed)
        *failed = arg.failed;
}

void hex_decode(const char *s, vbuf_t **out)
{
    size_t n = strlen(s);
    // Two digits make one byte, so text of odd length can't be whole and leaves the field absent.
    // "4869" gives the two bytes of "Hi".
    if (n % 2 != 0) {
        set_opt(out, nullptr, 0);
        return;
    }
    std::string bytes;
    for (size_t i = 0; i + 1 < n; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        bytes += (char)strtol(b, nullptr, 16);
    }
    set_opt(out, bytes.data(), (int)bytes.size());
}

} // namespace

extern "C" {

// ---- entries -----------------------------------------------------------------

void satentry_remove(satentry_t *e, int fromexpire)
{
    // Takes the entry out of its file and the store but does not free it. fromexpire tells which
    // expiry list the caller has already taken it from, as in sat_tc_remove.
    if (!e)
        return;
    if (e->flags & SATENTRY_FLAG_FILE)
        sat_file_remove(e);
    sat_db_remove(e, fromexpire);
}

// For an entry already taken from the pool's expiry list, as expire_pool does. The entry is gone
// afterwards.
void satentry_expire(satentry_t *e)
{
    satentry_remove(e, 0);
    satentry_free(e);
}

int satentry_isexpired(satentry_t *e, time_t now)
{
    xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: %s as %s, %lld s left\n", "satentry_isexpired",
         txt(&e->sourceaddr), txt(&e->sat_sourceaddr), (long long)(e->expire - (int64_t)now));
    // The last second already counts as expired: with expire 1000, now 999 gives 0 and now 1000
    // gives 1. sat_entry_can_be_added draws the line at the same point.
    return (int64_t)now >= e->expire ? 1 : 0;
}

void satentry_persist(satentry_t *e, satarg_t *arg)
{
    if (arg->format == 0) {
        sat_db_save(e);
        return;
    }
    // An entry outside any list has no destination of its own, so the one in the argument is used.
    const char *key = e->list ? txt(&e->list->destaddr) : arg->destaddr;
    sat_persist_xml(arg->fp, arg->poolname, key, e, &arg->failed);
}

int sat_file_remove(satentry_t *e)
{
    if (persist.load() && e->filename.len > 0) {
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: removing %s\n", "sat_file_remove", txt(&e->filename));
        dirinfo_unlink(e->dirinfo, txt(&e->filename));
    }
    return 0;
}

// Changes e->expire, so the entry must be outside the expiry lists during the call. sat_tc_create
// sees to that and holds the pool's and the list's lock.
void satentry_populate_from_qe(struct connectorchild_t *cc, QE *qe, satpool_t *pool,
                               satentry_t *e, const vbuf_t *destaddr)
{
    static const char fn[] = "satentry_populate_from_qe";
    // Read once, so a reconfiguration halfway through can't mix old and new settings in one
    // binding.
    int flags = pool_flags(pool);
    if (flags & SATPOOL_THREADED) {
        // Comes before id_s is read, so that the message's id is there to copy.
        qe_db_getid(qe);
        set_text(&e->reference, qe->id_s, (int)strlen(qe->id_s));
        option_to(qe, QAP_OPTION_MESSAGEID, &e->messageid);
        option_to_opt(qe, QAP_OPTION_REFERENCES, &e->references);
        if (flags & SATPOOL_QUOTEDREPLY) {
            // Keeps the charset the message came in, although the text itself is stored as UTF-8
            // below.
            e->origmessage_charset = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
            const char *text = nullptr;
            int len = 0;
            qe_get_message(qe, &text, &len);
            vbuf_t utf8;
            vbuf_init0(&utf8);
            if (text && len > 0)
                xstrcharset2(text, len, e->origmessage_charset, CHARCODE_UTF8, &utf8);
            set_opt(&e->origmessage, utf8.ptr, (int)utf8.len);
            vbuf_freeptr(&utf8);
        }
        // Such a pool uses "x" as its destination key, so the true destination is nowhere else in
        // the binding. satentry_copy_to_qe puts it back as the source of the reply.
        if (flags & SATPOOL_IGNORE_DESTADDR)
            set_text(&e->destaddr, destaddr ? destaddr->ptr : nullptr,
                     destaddr ? (int)destaddr->len : 0);
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: reference %s, messageid %s, references %s\n", fn,
             txt(&e->reference), txt(&e->messageid), txt(e->references));
    }
    option_to_opt(qe, QAP_OPTION_SOURCEFULLNAME, &e->sourcefullname);
    option_to_opt(qe, QAP_OPTION_DESTFULLNAME, &e->destfullname);
    {
        int len = 0;
        const char *s = qe_option_get2(qe, QAP_OPTION_SUBJECT, &len);
        if (s && len > 0) {
            // Stored ready for the reply: "Hello" becomes "Re: Hello". Without a subject the field
            // is absent and the reply keeps its own.
            std::string re = "Re: " + std::string(s, (size_t)len);
            set_opt(&e->subject, re.data(), (int)re.size());
        } else {
            set_opt(&e->subject, nullptr, 0);
        }
    }
    // On incoming connectors the user's routesat comes first, and a ROUTESAT option in the message
    // replaces it. With neither, the binding has no route.
    std::string route;
    if (cc && cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING && cc->userlock) {
        // The user record may change while the connection runs, so its text is copied before the
        // lock is released.
        mutex_lock(cc->userlock);
        if (cc->au && cc->au->routesat)
            route = cc->au->routesat;
        mutex_unlock(cc->userlock);
    }
    {
        int len = 0;
        const char *s = qe_option_get2(qe, QAP_OPTION_ROUTESAT, &len);
        if (s && len > 0)
            route.assign(s, (size_t)len);
    }
    set_opt(&e->route, route.data(), (int)route.size());
    if (!route.empty())
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: %s reply route %s\n", fn, ccname(cc), route.c_str());
    option_to(qe, QAP_OPTION_USERNAME, &e->username);
    // Counts from now and not from the binding's creation, so each further message through it
    // extends its life.
    e->expire = (int64_t)xgetsecs2(fn) + pool_expire(pool);
    xlog(XLOG_DEBUG2 | LOGFAC_SAT,
         "%s: sourcefullname %s, destfullname %s, subject %s, username %s, expire %lld\n", fn,
         txt(e->sourcefullname), txt(e->destfullname), txt(e->subject), txt(&e->username),
         (long long)e->expire);
}

void satentry_copy_to_qe(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                         satentry_t *e)
{
    static const char fn[] = "satentry_copy_to_qe";
    QE *qe = info->qe;
    xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: %s replacing destaddr with %s\n", fn, ccname(cc),
         txt(&e->sourceaddr));
    // The reply was sent to the pool address; from here on it goes to the original sender.
    vbuf_init(info->destaddr);
    vbuf_appendbuf(info->destaddr, &e->sourceaddr);
    if ((pool_flags(pool) & SATPOOL_IGNORE_DESTADDR) && e->destaddr.len > 0) {
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: %s replacing sourceaddr with %s\n", fn, ccname(cc),
             txt(&e->destaddr));
        vbuf_init(info->sourceaddr);
        vbuf_appendbuf(info->sourceaddr, &e->destaddr);
    }
    // Without a message only the addresses are restored.
    if (!qe)
        return;
    if (e->username.len > 0)
        qe_option_replace2(qe, QAP_OPTION_XUSERNAME, e->username.ptr, (int)e->username.len);
    bool isdlr = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) == QAP_MSGTYPE_DLR;
    // The two full names change sides, since the original sender is now the receiver. A delivery
    // report does not take the stored reference as its ORIGID, and a route the message already has
    // is kept.
    struct {
        const vbuf_t *value;
        int key;
        bool apply;
    } fields[] = {
        {&e->reference, QAP_OPTION_ORIGID, !isdlr},
        {&e->messageid, QAP_OPTION_INREPLYTO, true},
        {e->references, QAP_OPTION_REFERENCES, true},
        {e->route, QAP_OPTION_ROUTE, qe_option_get(qe, QAP_OPTION_ROUTE) == nullptr},
        {e->origmessage, QAP_OPTION_QUOTEDREPLY, true},
        {e->sourcefullname, QAP_OPTION_DESTFULLNAME, true},
        {e->destfullname, QAP_OPTION_SOURCEFULLNAME, true},
        {e->subject, QAP_OPTION_SUBJECT, true},
    };
    for (auto &f : fields) {
        // An empty field leaves the message's own option in place instead of blanking it.
        if (!f.apply || !f.value || f.value->len == 0)
            continue;
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: %s option %d := %s\n", fn, ccname(cc), f.key,
             txt(f.value));
        qe_option_replace2(qe, f.key, f.value->ptr, (int)f.value->len);
    }
}

// ---- pools -----------------------------------------------------------------------

void sat_set_persistfiles(int on)
{
    persist = on ? 1 : 0;
}

int sat_get_persistfiles(void)
{
    return persist.load();
}

// Makes a pool without addresses, flags or lifetime; satpool_createone adds these and puts the
// pool in the shared list.
satpool_t *satpool_create(const char *name)
{
    satpool_t *p = (satpool_t *)zorv_calloc(1, sizeof(satpool_t));
    vbuf_init0(&p->name);
    vbuf_append(&p->name, name ? name : "");
    p->lock = mutex_create2("satpool_create");
    // Elements are released with zorv_free, so each address put in must be a separately allocated
    // copy.
    p->addresses = pbuf_create(0, 0, (pbuf_func_free_t)zorv_free);
    sat_db_pool_init(p);
    return p;
}

void satpool_free(satpool_t *p)
{
    if (!p)
        return;
    // Goes first: the index holds the lists and entries that refer back to this pool.
    sat_db_pool_clear(p);
    pbuf_free(p->addresses);
    vbuf_freeptr(&p->name);
    mutex_destroy(p->lock);
    zorv_free(p->first_address);
    zorv_free(p->last_address);
    zorv_free(p);
}

// Adds to the addresses the pool already has rather than replacing them. If the text gives none,
// the pool is left alone. No lock is taken, so no other thread may be searching the pool yet.
void satpool_setaddresses(satpool_t *pool, const char *text)
{
    Parsed out;
    parse_range(pool, text ? text : "", out);
    if (out.addresses.empty())
        return;
    int have = pbuf_size(pool->addresses);
    pbuf_t *all = pbuf_create(have + (int)out.addresses.size(), 0, (pbuf_func_free_t)zorv_free);
    // The old array frees its strings when it is released below, so the new one needs copies of
    // its own.
    for (int i = 0; i < have; i++)
        pbuf_append(all, xstrdup((const char *)pbuf_getat(pool->addresses, i)));
    for (const std::string &a : out.addresses)
        pbuf_append(all, xstrdup(a.c_str()));
    pbuf_free(pool->addresses);
    pool->addresses = all;
}

void satpool_createone(const char *name, conf_section_t *section, int *rc)
{
    static const char fn[] = "satpool_createone";
    xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: creating SAT pool %s\n", fn, name);
    // A known pool keeps its addresses and bindings on a reconfiguration; its flags and lifetime
    // are set anew below, and its address range is not read again.
    satpool_t *pool = satpool_find_silently(name);
    if (!pool) {
        vbuf_t *range = nullptr;
        dynconf3_section_get_string_value(section, CONF_SAT_ADDRESSRANGE, &range);
        pool = satpool_create(name);
        satpool_setaddresses(pool, txt(range));
        // Without a single address a pool could serve nobody, so it is freed and reported through
        // rc. The other sections are still handled.
        if (pbuf_size(pool->addresses) == 0) {
            xlog(XLOG_ERROR | LOGFAC_SAT, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", fn,
                 name, txt(range));
            vbuf_destroy(range);
            satpool_free(pool);
            if (rc)
                *rc = -1;
            return;
        }
        vbuf_destroy(range);
        // Puts the smallest and the largest address at the two ends, where the bounds are taken
        // from. This must happen before RANDOM shuffles the list.
        pbuf_sort(pool->addresses, compare_text);
        // The bounds are copies with a life of their own, so a shuffle of the list does not touch
        // them.
        pool->first_address = xstrdup((const char *)pbuf_getat(pool->addresses, 0));
        pool->last_address =
            xstrdup((const char *)pbuf_getat(pool->addresses, pbuf_size(pool->addresses) - 1));
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: pool %s from %s to %s\n", fn, name,
             pool->first_address, pool->last_address);
        // The pool joins the list after its addresses and bounds are set, so nobody finds it
        // without them.
        std::lock_guard<std::mutex> g(satpools_lock);
        pbuf_append(satpools, pool);
    }
    auto on = [section](conf_name_t key) {
        return dynconf3_section_get_long_value(section, key, 0) > 0;
    };
    // Collected in a local variable and stored in one step at the end, so a reader never sees a
    // half-built set of flags.
    int flags = 0;
    if (on(CONF_SAT_THREADED))
        flags |= SATPOOL_THREADED;
    if (on(CONF_SAT_QUOTEDREPLY))
        flags |= SATPOOL_QUOTEDREPLY;
    if (on(CONF_SAT_IGNORE_DESTADDR))
        flags |= SATPOOL_IGNORE_DESTADDR;
    // Configured in minutes and kept in seconds: the default of 4320 becomes 259200, three days.
    int expire = (int)dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, 4320) * 60;
    __atomic_store_n(&pool->expire, expire, __ATOMIC_RELAXED);
    // Ends up as the longest lifetime among the configured pools; satpool_createall resets it to 0
    // before the sections are read.
    if (expire > __atomic_load_n(&satpool_maxexpire, __ATOMIC_RELAXED))
        __atomic_store_n(&satpool_maxexpire, (int64_t)expire, __ATOMIC_RELAXED);
    if (on(CONF_SAT_RANDOM)) {
        flags |= SATPOOL_RANDOM;
        // the searches read the list under the pool's lock
        zorv::NoCancel nc;
        mutex_lock(pool->lock);
        pbuf_randomize(pool->addresses);
        mutex_unlock(pool->lock);
    }
    if (on(CONF_SAT_SOFTFAIL))
        flags |= SATPOOL_SOFTFAIL;
    __atomic_store_n(&pool->flags, flags, __ATOMIC_RELAXED);
}

// Serves the first configuration and later ones alike. The store is opened on the first call only,
// and only when init_db is set. One refused section makes the result -1, yet the remaining
// sections are still set up.
int satpool_createall(dynconf3_t *dc3, int init_db)
{
    static const char fn[] = "satpool_createall";
    bool first = false;
    {
        std::lock_guard<std::mutex> g(satpools_lock);
        if (!satpools) {
            xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: creating SAT pool list\n", fn);
            satpools = pbuf_create(4, 0, (pbuf_func_free_t)satpool_free);
            first = true;
        }
    }
    if (first && init_db) {
        int rc = sat_db_init();
        if (rc != 0)
            return rc;
    }
    persist = dynconf3_get_long_value(dc3, CONF_PERSISTFILES, 1) > 0 ? 1 : 0;
    // Starts from 0 so that a lifetime lowered in the new configuration can bring the maximum
    // down.
    __atomic_store_n(&satpool_maxexpire, (int64_t)0, __ATOMIC_RELAXED);
    int rc = 0;
    dynconf3_foreach_section(dc3, CONF_SECTION_SATPOOL, create_section, &rc);
    xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: returning %d\n", fn, rc);
    return rc;
}

// For callers to whom an unknown name is no surprise, such as satpool_createone; satpool_find logs
// the miss.
satpool_t *satpool_find_silently(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> g(satpools_lock);
    for (int i = 0; satpools && i < pbuf_size(satpools); i++) {
        satpool_t *p = (satpool_t *)pbuf_getat(satpools, i);
        if (p && vbuf_strcmp(&p->name, name) == 0)
            return p;
    }
    return nullptr;
}

satpool_t *satpool_find(const char *name)
{
    if (!name)
        return nullptr;
    satpool_t *p = satpool_find_silently(name);
    if (!p)
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: no SAT pool %s\n", "satpool_find", name);
    return p;
}

int satpool_size(satpool_t *pool)
{
    return pool ? pbuf_size(pool->addresses) : 0;
}

// Compares with the two bounds as text and does not search the list. Between 46700 and 46799 even
// "4675" is accepted, since strcmp stops at the fourth character. A yes therefore means the pool
// is worth asking; the binding look-up decides. A pool without bounds contains nothing.
int satpool_contains(satpool_t *pool, const char *addr)
{
    if (!pool || !addr || !pool->first_address || !pool->last_address)
        return 0;
    return strcmp(pool->first_address, addr) <= 0 && strcmp(addr, pool->last_address) <= 0;
}

void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg)
{
    if (!func)
        return;
    // Runs on a copy of the list, so func may itself look up pools. Holding the lock here would
    // make such a call hang, as std::mutex can't be taken twice by one thread.
    for (satpool_t *p : pools_snapshot())
        func(p, arg);
}

// ---- entry points ---------------------------------------------------------------

void sat_set_destaddr(satpool_t *pool, const vbuf_t *destaddr, vbuf_t *key)
{
    vbuf_init(key);
    // With the fixed key "x" all destinations share one list, so a reply finds its binding
    // whatever address it comes from. Otherwise a reply must come from the address the message
    // went to.
    if (pool_flags(pool) & SATPOOL_IGNORE_DESTADDR)
        vbuf_append(key, "x");
    else if (destaddr)
        vbuf_appendbuf(key, destaddr);
}

const char *sat_find_free_number(struct connectorchild_t *, satpool_t *pool, int startix,
                                 int *nextp, int (*func)(const char *address, void *arg),
                                 void *arg)
{
    // Tries each address once, going round from startix: with 5 addresses and a start at 3 the
    // order is 3, 4, 0, 1, 2. A hit at 4 sets the next start to 0. Without a hit nextp is not
    // written. The text returned still belongs to the pool.
    int n = satpool_size(pool);
    if (n <= 0)
        return nullptr;
    // A start outside the list begins at 0 instead of failing.
    if (startix < 0 || startix >= n)
        startix = 0;
    for (int i = 0; i < n; i++) {
        int ix = (startix + i) % n;
        const char *a = (const char *)pbuf_getat(pool->addresses, ix);
        if (a && (!func || func(a, arg))) {
            if (nextp)
                *nextp = (ix + 1) % n;
            return a;
        }
    }
    return nullptr;
}

// Returns 0 with the address unchanged when no pool applies, so messages outside any pool pass
// through. Otherwise sourceaddr is handed to the store to be replaced with the pool address.
int sat_create(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
               vbuf_t *destaddr)
{
    static const char fn[] = "sat_create";
    if (!sourceaddr || sourceaddr->len == 0 || !cc || !cc->connector)
        return 0;
    satpool_t *pool = nullptr;
    const connconf_t *b = connector_conf(cc->connector);
    // For incoming messages the user's own pool comes before the connector's; outgoing ones use
    // the connector's.
    if (incoming) {
        if (cc->userlock) {
            zorv::NoCancel nc;
            mutex_lock(cc->userlock);
            if (cc->au)
                pool = cc->au->satpool_create;
            mutex_unlock(cc->userlock);
        }
        // Using the pool after the user's lock is released is possible because pools stay in place
        // while the daemon runs.
        if (!pool && b)
            pool = b->satpool_create_in;
    } else if (b) {
        pool = b->satpool_create;
    }
    if (!pool)
        return 0;
    if (satpool_size(pool) == 0) {
        xlog(XLOG_ERROR | LOGFAC_SAT, "%s: %s pool %s has no usable address range\n", fn,
             ccname(cc), txt(&pool->name));
        return 0;
    }
    vbuf_t key;
    vbuf_init0(&key);
    sat_set_destaddr(pool, destaddr, &key);
    xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: %s destination key %s\n", fn, ccname(cc), txt(&key));
    int rc = sat_db_create(cc, qe, pool, sourceaddr, destaddr, txt(&key));
    // The store was given a pointer into this buffer, so it is freed after the call.
    vbuf_freeptr(&key);
    return rc;
}

// Turns a pool address back into the original sender's. The result is 0 when no pool covers the
// address, and the message then keeps its addresses.
int sat_restore(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr)
{
    static const char fn[] = "sat_restore";
    if (!cc || !cc->connector || !sourceaddr || !destaddr)
        return 0;
    const connconf_t *b = connector_conf(cc->connector);
    const pbuf_t *pools = b ? (incoming ? b->satpool_lookup_in : b->satpool_lookup) : nullptr;
    if (!pools || pbuf_size(pools) == 0)
        return 0;
    bool isdlr = qe && qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) == QAP_MSGTYPE_DLR;
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    satinfo_t info{cc, qe, sourceaddr, destaddr, 0};
    // Copies are worked on so that the message's own addresses stay intact until a pool has
    // matched. For a report from 7200 to 4680, src becomes 4680 and dst 7200, just as in a reply;
    // if the binding names 4670, the report ends up going from 4680 to 4670.
    if (isdlr) {
        // a report runs backwards: its source is the pool address
        vbuf_appendbuf(&src, destaddr);
        vbuf_appendbuf(&dst, sourceaddr);
        info.sourceaddr = &src;
        info.destaddr = &dst;
    }
    bool matched = false;
    for (int i = 0; i < pbuf_size(pools); i++) {
        satpool_t *pool = (satpool_t *)pbuf_getat(pools, i);
        if (!pool)
            continue;
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: %s trying pool %s for %s\n", fn, ccname(cc),
             txt(&pool->name), txt(info.destaddr));
        // The first pool whose bounds cover the address is the only one asked, even if it has no
        // such binding. Where pools overlap, their order in the configuration decides.
        if (!satpool_contains(pool, txt(info.destaddr)))
            continue;
        info.rc = 0;
        vbuf_t key;
        vbuf_init0(&key);
        sat_set_destaddr(pool, info.sourceaddr, &key);
        sat_db_restore(cc, pool, &info, txt(&key));
        vbuf_freeptr(&key);
        matched = true;
        break;
    }
    if (isdlr && matched) {
        vbuf_init(sourceaddr);
        vbuf_appendbuf(sourceaddr, &src);
        vbuf_init(destaddr);
        vbuf_appendbuf(destaddr, &dst);
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return info.rc;
}

// ---- expiry, persistence, export, loading ----------------------------------------

void satpools_expire(void)
{
    // Without pools there is nothing to expire, and the store is not called.
    if (pools_snapshot().empty())
        return;
    sat_db_expire(xgetsecs2("satpools_expire"));
}

void satpools_persistall(void)
{
    persistall_walk(0, nullptr, nullptr);
}

void satpools_shutdown(void)
{
    xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: saving %d SAT pools\n", "satpools_shutdown",
         (int)pools_snapshot().size());
    // With persistence on, the bindings were saved as they were made or used. With it off this is
    // where they are written, and it has to happen before the store is closed.
    if (!persist.load())
        satpools_persistall();
    sat_db_shutdown();
}

void satpools_free(void)
{
    pbuf_t *p;
    {
        // The list is detached under the lock and freed outside it. Look-ups from then on find no
        // pools. No thread may still hold a pool pointer, because the pools go with the list.
        std::lock_guard<std::mutex> g(satpools_lock);
        p = satpools;
        satpools = nullptr;
    }
    pbuf_free(p);
}

int sat_export(FILE *fp)
{
    int failed = 0;
    persistall_walk(1, fp, &failed);
    // A short write of any one record or an error on the stream makes the whole export fail.
    return failed || (fp && ferror(fp)) ? -1 : 0;
}

void sat_persist_xml(FILE *fp, const char *poolname, const char *destkey, satentry_t *e,
                     int *failed)
{
    if (!fp || !e)
        return;
    // Builds the record in memory and writes it with a single call, so one comparison of lengths
    // detects a short write.
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "<sat>\n");
    persist_appendxml_string(&b, "pool", poolname);
    persist_appendxml_string(&b, "destaddr", destkey);
    persist_appendxml_int(&b, "id", e->id);
    persist_appendxml_int(&b, "origmessage_charset", e->origmessage_charset);
    // 64 bits: the same text as a 32-bit number until 2038
    persist_appendxml_time(&b, "expire", (time_t)e->expire);
    persist_appendxml_vbuf(&b, "sourceaddr", &e->sourceaddr);
    persist_appendxml_vbuf(&b, "sat_sourceaddr", &e->sat_sourceaddr);
    persist_appendxml_vbuf(&b, "reference", &e->reference);
    persist_appendxml_vbuf(&b, "username", &e->username);
    persist_appendxml_vbuf(&b, "route", e->route);
    persist_appendxml_vbuf(&b, "messageid", &e->messageid);
    persist_appendxml_vbuf(&b, "references", e->references);
    // Written as hex so that line breaks and unusual bytes in the message can't upset the XML.
    persist_appendxml_vbuf_hex(&b, "origmessage", e->origmessage);
    persist_appendxml_vbuf(&b, "sourcefullname", e->sourcefullname);
    persist_appendxml_vbuf(&b, "destfullname", e->destfullname);
    persist_appendxml_vbuf(&b, "subject", e->subject);
    persist_appendxml_vbuf(&b, "origdestaddr", &e->destaddr);
    vbuf_append(&b, "</sat>\n");
    // Set on failure and never reset here, so one failed record marks the whole walk.
    if (fwrite(b.ptr, 1, b.len, fp) != b.len && failed)
        *failed = 1;
    vbuf_freeptr(&b);
}

int sat_entry_can_be_added(satpool_t *pool, const char *destkey, satentry_t *e, time_t now)
{
    if (!destkey || !*destkey || e->sourceaddr.len == 0 || e->sat_sourceaddr.len == 0)
        return 0;
    if (e->expire == -1 || e->expire <= (int64_t)now)
        return 0;
    // The address range may have been changed since the binding was stored. An address outside the
    // present bounds would not be found by sat_restore anyway, as it checks the same bounds.
    if (!satpool_contains(pool, txt(&e->sat_sourceaddr))) {
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: ignoring old SAT record with address %s\n",
             "sat_entry_can_be_added", txt(&e->sat_sourceaddr));
        return 0;
    }
    return 1;
}

// Takes over the entry in either case: on success the index owns it, on failure it is freed. The
// caller must not touch it after the call.
int sat_add_entry(satpool_t *pool, const char *destkey, satentry_t *e, time_t now)
{
    if (!e)
        return -1;
    if (!pool || !sat_entry_can_be_added(pool, destkey, e, now) ||
        sat_db_add_if_new(pool, destkey, e) != 0) {
        satentry_free(e);
        return -1;
    }
    return 0;
}

int sat_add_for_pool(const char *poolname, const char *destkey, satentry_t *e, time_t now)
{
    satpool_t *pool = satpool_find(poolname);
    // Frees the entry here too, so the rule is the same as for sat_add_entry.
    if (!pool) {
        satentry_free(e);
        return -1;
    }
    return sat_add_entry(pool, destkey, e, now);
}

sat_refusal_t sat_add_loaded2(const char *key, int keylen, const char *value, int valuelen,
                              int flags, time_t now)
{
    // keys written by this system are always the 16-byte uuid
    if (!key || keylen != SATENTRY_UUID_SIZE)
        return SAT_REFUSED_CORRUPT;
    vbuf_t poolname, destkey;
    vbuf_init0(&poolname);
    vbuf_init0(&destkey);
    satentry_t *e = storage_unpack_sat(value, valuelen, &poolname, &destkey);
    if (!e) {
        vbuf_freeptr(&poolname);
        vbuf_freeptr(&destkey);
        return SAT_REFUSED_CORRUPT;
    }
    // The record's key becomes the entry's uuid, so a later save or removal reaches the same
    // record.
    e->uuid = (unsigned char *)zorv_malloc(SATENTRY_UUID_SIZE);
    memcpy(e->uuid, key, SATENTRY_UUID_SIZE);
    // Notes which store the record came from, so that a removal knows where to delete it.
    e->flags |= flags;
    periodic_log("loaded SAT entry from the database", "");
    // The reasons are kept apart because the callers act on them: the LevelDB load deletes expired
    // records, and the hash file load keeps those of unknown pools. Expiry is tested here although
    // sat_entry_can_be_added tests it too, because sat_add_entry reports just a plain failure.
    sat_refusal_t why = SAT_LOADED;
    satpool_t *pool = satpool_find(txt(&poolname));
    if (!pool) {
        why = SAT_REFUSED_UNKNOWN_POOL;
        satentry_free(e);
    } else if (e->expire == -1 || e->expire <= (int64_t)now) {
        why = SAT_REFUSED_EXPIRED;
        satentry_free(e);
    } else if (sat_add_entry(pool, txt(&destkey), e, now) != 0) {
        why = SAT_REFUSED_OTHER;
    }
    vbuf_freeptr(&poolname);
    vbuf_freeptr(&destkey);
    return why;
}

int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now)
{
    return sat_add_loaded2(key, keylen, value, valuelen, flags, now) == SAT_LOADED ? 0 : -1;
}

// Reads one binding from a text file of "key: value" lines and adds it to its pool. Once the file
// could be opened it is deleted at the end, whether or not the binding was accepted.
int satentry_load(satpool_t *pool, const char *filename, time_t now)
{
    static const char fn[] = "satentry_load";
    FILE *f = fopen(filename, "re");
    if (!f) {
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: could not open %s, errno %d\n", fn, filename, errno);
        return -1;
    }
    satentry_t *e = satentry_create();
    std::string poolname, destkey;
    vbuf_t line;
    vbuf_init0(&line);
    while (vbuf_gets(&line, f) >= 0 && (line.len > 0 || !feof(f))) {
        std::string l(txt(&line), line.len);
        // Only line ends are cut off; spaces at the end belong to the value.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        // The key includes its colon, which keeps "reference:" and "references:" apart. One
        // character after it is skipped: for "sat: 7200" n is 4 and the value starts at position
        // 5, giving "7200". A line with the bare key gives an empty value.
        auto value = [&l](const char *k, std::string *out) {
            size_t n = strlen(k);
            if (l.compare(0, n, k) != 0)
                return false;
            *out = l.size() > n + 1 ? l.substr(n + 1) : std::string();
            return true;
        };
        std::string v;
        struct {
            const char *key;
            vbuf_t *field;
        } texts[] = {{"sourceaddr:", &e->sourceaddr}, {"sat:", &e->sat_sourceaddr},
                     {"username:", &e->username},     {"reference:", &e->reference}};
        struct {
            const char *key;
            vbuf_t **field;
        } opts[] = {{"references:", &e->references},
                    {"route:", &e->route}};
        // Set by the first key that fits, so the remaining comparisons are skipped for this line.
        bool done = false;
        if (value("poolname:", &v)) {
            poolname = v;
            done = true;
        } else if (value("destaddr:", &v)) {
            destkey = v;
            done = true;
        }
        for (auto &t : texts)
            if (!done && value(t.key, &v)) {
                set_text(t.field, v.data(), (int)v.size());
                done = true;
            }
        for (auto &t : opts)
            if (!done && value(t.key, &v)) {
                set_opt(t.field, v.data(), (int)v.size());
                done = true;
            }
        if (!done && value("messageid:", &v)) {
            set_text(&e->messageid, v.data(), (int)v.size());
            done = true;
        }
        struct {
            const char *key;
            vbuf_t **field;
        } more[] = {{"sourcefullname:", &e->sourcefullname},
                    {"destfullname:", &e->destfullname},
                    {"subject:", &e->subject}};
        for (auto &t : more)
            if (!done && value(t.key, &v)) {
                set_opt(t.field, v.data(), (int)v.size());
                done = true;
            }
        if (!done && value("origdestaddr:", &v)) {
            set_text(&e->destaddr, v.data(), (int)v.size());
            done = true;
        }
        if (!done && value("origmessage:", &v)) {
            // The quoted message is stored as hex, since its own line breaks would otherwise split
            // it over several lines.
            hex_decode(v.c_str(), &e->origmessage);
            done = true;
        }
        int64_t n64 = 0;
        if (!done && persist_parseint(l.c_str(), "origmessage_charset", &e->origmessage_charset))
            done = true;
        if (!done && persist_parseint64(l.c_str(), "expire", &n64))
            e->expire = n64;
        if (feof(f))
            break;
    }
    vbuf_freeptr(&line);
    fclose(f);
    // A pool named in the file wins over the one passed in. If that name is unknown the entry is
    // refused, not put in the caller's pool. Without a name the caller's pool is used.
    if (!poolname.empty() && (!pool || vbuf_strcmp(&pool->name, poolname.c_str()) != 0))
        pool = satpool_find(poolname.c_str());
    int rc = -1;
    if (pool) {
        // The flag and the file name are set before the entry is added, because sat_add_entry may
        // free it.
        e->flags |= SATENTRY_FLAG_FILE;
        set_text(&e->filename, filename, (int)strlen(filename));
        periodic_log("loaded SAT entry", "");
        rc = sat_add_entry(pool, destkey.c_str(), e, now);
    } else {
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: can't find SAT pool %s wanted in file %s\n", fn,
             poolname.c_str(), filename);
        satentry_free(e);
    }
    zorv_unlink(filename);
    return rc;
}

} // extern "C"
