// Condition lists and the registry of filter lists (charge lists).
//
// A filter list's lines are an immutable set published by pointer: a load
// parses the file into a new set and swaps it in, a match works on the set
// it took at its start, and the last match to let go of an old set frees it.
// So matches run in parallel, and a refresh or reload never frees lines
// under a matching thread.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "filter.h"

#include <pcre2.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "periodiclog.h"
#include "queue.h"
#include "rwlock.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

namespace {

// ---- bounded regular-expression search ---------------------------------------

// PCRE2's defaults (10,000,000 steps and backtracking frames, 20 GB of
// heap) let one crafted text keep a routing thread busy for seconds.
// Expressions in route lists and conditions test addresses, keywords and
// message texts: a sane expression needs a tiny fraction of these.
constexpr uint32_t REGEXP_MATCH_LIMIT = 1000000;
constexpr uint32_t REGEXP_DEPTH_LIMIT = 100000;
constexpr uint32_t REGEXP_HEAP_LIMIT_KIB = 16384;

pcre2_match_context *regexp_limits()
{
    static pcre2_match_context *ctx = [] {
        pcre2_match_context *c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, REGEXP_MATCH_LIMIT);
        pcre2_set_depth_limit(c, REGEXP_DEPTH_LIMIT);
        pcre2_set_heap_limit(c, REGEXP_HEAP_LIMIT_KIB);
        return c;
    }();
    return ctx;
}

// One match-data block per thread: a routing thread matches many
// expressions per message and should not allocate for each. Only the yes
// or no of a match is used, so one pair of offsets is enough.
struct MatchData {
    pcre2_match_data *md = nullptr;
    ~MatchData() { pcre2_match_data_free(md); }
};

MatchData &thread_match_data()
{
    thread_local MatchData data;
    if (!data.md)
        data.md = pcre2_match_data_create(1, nullptr);
    return data;
}

// ---- condition lines --------------------------------------------------------------

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int operator_of(char c)
{
    switch (c) {
    case '=':
        return CONDITION_OP_EQUAL;
    case '<':
        return CONDITION_OP_LESS;
    case '>':
        return CONDITION_OP_GREATER;
    case '^':
        return CONDITION_OP_BEGINS;
    case '$':
        return CONDITION_OP_ENDS;
    case '~':
        return CONDITION_OP_REGEXP;
    default:
        return -1;
    }
}

// The line as logs may show it: the values of secret keys (PASSWORD) are
// masked. Values end at a comma, so each comma-separated piece is one
// condition.
std::string shown_line(const char *line)
{
    std::string out;
    const char *p = line;
    for (;;) {
        const char *comma = strchr(p, ',');
        const char *end = comma ? comma : p + strlen(p);
        const char *k = p;
        while (k < end && is_space(*k))
            k++;
        const char *ke = k;
        while (ke < end && is_alnum(*ke))
            ke++;
        const char *o = ke;
        while (o < end && is_space(*o))
            o++;
        if (ke > k && o < end && operator_of(*o) >= 0 &&
            qap_is_secret_key(qap_getkey(std::string(k, ke).c_str()))) {
            out.append(p, o + 1);
            out += zorv_mask_secret(o + 1);
        } else {
            out.append(p, end);
        }
        if (!comma)
            return out;
        out += ',';
        p = comma + 1;
    }
}

condition_t *condition_create(int key, int op)
{
    condition_t *c = (condition_t *)zorv_calloc(1, sizeof(condition_t));
    c->key = key;
    c->op = op;
    return c;
}

// The condition of key, op and the value text; NULL (logged) when a '~'
// value does not compile.
condition_t *condition_of(int key, int op, const char *value, size_t len)
{
    static const char F[] = "parse_condition_line";
    condition_t *c = condition_create(key, op);
    if (op == CONDITION_OP_REGEXP) {
        int errorcode = 0;
        PCRE2_SIZE erroroffset = 0;
        c->re = pcre2_compile((PCRE2_SPTR)value, len, 0, &errorcode, &erroroffset, nullptr);
        if (!c->re) {
            PCRE2_UCHAR msg[256];
            if (pcre2_get_error_message(errorcode, msg, sizeof msg) < 0)
                msg[0] = 0;
            std::string v = qap_is_secret_key(key) ? "***" : std::string(value, len);
            xlog(XLOG_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", F, v.c_str(),
                 (long)erroroffset, (const char *)msg);
            condition_free(c);
            return nullptr;
        }
    } else {
        c->value = qap_option_create_string(key, value, (int)len);
    }
    return c;
}

// One pass over the characters of the line and its end, in five states:
// key, operator, start of the value, value, after a comma.
pbuf_t *parse_condition_line(const char *line)
{
    static const char F[] = "parse_condition_line";
    pbuf_t *list = pbuf_create(0, 0, condition_free);
    size_t n = strlen(line);
    int state = 1;
    std::string key;
    int keyval = -1;
    int op = -1;
    size_t vstart = 0;
    for (size_t i = 0; i <= n; i++) {
        bool end = i == n;
        char c = end ? '\0' : line[i];
        switch (state) {
        case 1:
            if (!end && is_alnum(c)) {
                key += c;
                break;
            }
            if (key.empty()) {
                xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", F, (int)i, shown_line(line).c_str());
                pbuf_free(list);
                return nullptr;
            }
            keyval = qap_getkey(key.c_str());
            if (keyval < 0) {
                xlog(XLOG_ERROR, "%s: unknown key at pos %d: %s\n", F, (int)i, shown_line(line).c_str());
                pbuf_free(list);
                return nullptr;
            }
            // Keywords are case-sensitive: "destaddr" is no keyword and
            // reads as key 0, so its condition tests an option no message
            // has. Kept as it always worked, but said aloud.
            if (keyval == 0)
                xlog(XLOG_WARNING,
                     "%s: key `%s' at pos %d names no option, compared as key 0, which no "
                     "message carries: %s\n",
                     F, key.c_str(), (int)i, shown_line(line).c_str());
            xlog(XLOG_DEBUG2, "%s: using key %d\n", F, keyval);
            state = 2;
            [[fallthrough]];
        case 2:
            if (!end && is_space(c))
                break;
            op = end ? -1 : operator_of(c);
            if (op < 0) {
                xlog(XLOG_ERROR, "%s: unknown operator at pos %d: %s\n", F, (int)i, shown_line(line).c_str());
                pbuf_free(list);
                return nullptr;
            }
            xlog(XLOG_DEBUG2, "%s: using op %d\n", F, op);
            state = 3;
            break;
        case 3:
            // an operator with nothing after it adds no condition
            if (end || is_space(c))
                break;
            vstart = i;
            state = 4;
            break;
        case 4: {
            if (!end && c != ',')
                break;
            size_t len = i - vstart;
            if (qap_is_secret_key(keyval))
                xlog(XLOG_DEBUG2, "%s: using value (len=%d) ***\n", F, (int)len);
            else
                xlog(XLOG_DEBUG2, "%s: using value (len=%d) %.*s\n", F, (int)len, (int)len,
                     line + vstart);
            condition_t *cond = condition_of(keyval, op, line + vstart, len);
            if (!cond) {
                pbuf_free(list);
                return nullptr;
            }
            pbuf_append(list, cond);
            state = 5;
            break;
        }
        case 5:
            if (end || is_space(c))
                break;
            // the first character after a comma starts the key, whatever it is
            key.assign(1, c);
            state = 1;
            break;
        }
    }
    xlog(XLOG_DEBUG2, "%s: final state %d\n", F, state);
    return list;
}

// ---- evaluation --------------------------------------------------------------------

const char *op_text(int op)
{
    switch (op) {
    case CONDITION_OP_EQUAL:
        return "equal to";
    case CONDITION_OP_LESS:
        return "less than";
    case CONDITION_OP_GREATER:
        return "greater than";
    case CONDITION_OP_BEGINS:
        return "beginning with";
    case CONDITION_OP_ENDS:
        return "ending with";
    case CONDITION_OP_REGEXP:
        return "matching";
    default:
        return "compared with";
    }
}

// Byte-wise order of two texts: <0, 0, >0.
int bytes_order(const char *a, size_t alen, const char *b, size_t blen)
{
    int r = memcmp(a, b, alen < blen ? alen : blen);
    if (r != 0)
        return r;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// The message's text against the condition's text (ctext; the compiled
// expression for '~').
bool condition_compare(const condition_t *c, const char *text, size_t len, const char *ctext,
                       size_t clen)
{
    static const char F[] = "condition_compare";
    if (!text)
        text = "";
    if (!ctext)
        ctext = "";
    if (qap_is_secret_key(c->key))
        xlog(XLOG_DEBUG2, "%s: Is `***' %s `***'?\n", F, op_text(c->op));
    else if (c->op == CONDITION_OP_REGEXP)
        xlog(XLOG_DEBUG2, "%s: Is `%.*s' matching the regexp?\n", F, (int)len, text);
    else
        xlog(XLOG_DEBUG2, "%s: Is `%.*s' %s `%.*s'?\n", F, (int)len, text, op_text(c->op),
             (int)clen, ctext);
    switch (c->op) {
    case CONDITION_OP_EQUAL:
        return len == clen && memcmp(text, ctext, len) == 0;
    case CONDITION_OP_LESS:
        return bytes_order(text, len, ctext, clen) < 0;
    case CONDITION_OP_GREATER:
        return bytes_order(text, len, ctext, clen) > 0;
    case CONDITION_OP_BEGINS:
        return len >= clen && memcmp(text, ctext, clen) == 0;
    case CONDITION_OP_ENDS:
        return len >= clen && memcmp(text + len - clen, ctext, clen) == 0;
    case CONDITION_OP_REGEXP:
        return filter_regexp_search(nullptr, c->re, text, len, 0,
                                    "condition_match: regexp of a condition on key %d", c->key) ==
               1;
    case CONDITION_OP_NEW:
        return true;
    default:
        return false;
    }
}

struct CustomScan {
    const condition_t *cond;
    bool holds = false;
};

void custom_field(qap_option_t *o, void *arg)
{
    CustomScan *scan = (CustomScan *)arg;
    if (scan->holds)
        return;
    int len = 0;
    const char *text = qap_option_get2(o, &len);
    if (!text)
        return;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 0);
    if (number == 0 || *end != ':' || number != scan->cond->key)
        return;
    const char *field = end + 1;
    int flen = len - (int)(field - text);
    const condition_t *c = scan->cond;
    int clen = 0;
    const char *ctext = qap_option_get2(c->value, &clen);
    xlog(XLOG_DEBUG2, "%s: Compare with custom field 0x%x: `%s' (length %d) with given `%.*s'\n",
         "condition_match", (unsigned)c->key, field, flen, clen, ctext ? ctext : "");
    scan->holds = condition_compare(c, field, (size_t)flen, ctext, (size_t)clen);
}

bool condition_match(const condition_t *c, QE *qe)
{
    static const char F[] = "condition_match";
    if (c->op == CONDITION_OP_NEW)
        return true;
    if (c->key >= CONDITION_CUSTOM_FIRST && c->key <= CONDITION_CUSTOM_LAST) {
        CustomScan scan{c};
        qe_foreach_keyed_option(qe, QAP_OPTION_SMPPOPTION, custom_field, &scan);
        return scan.holds;
    }
    qap_type_t type = qe_option_gettype(qe, c->key);
    int clen = 0;
    const char *ctext = qap_option_get2(c->value, &clen);
    switch (type) {
    case QAP_TYPE_INT:
    case QAP_TYPE_TIME: {
        xlog(XLOG_DEBUG2, "%s: comparing key %d with op %d\n", F, c->key, c->op);
        if (c->op == CONDITION_OP_REGEXP) {
            xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", F,
                 c->key);
            return false;
        }
        if (c->op == CONDITION_OP_BEGINS || c->op == CONDITION_OP_ENDS) {
            int len = 0;
            const char *text = qe_option_get2(qe, c->key, &len);
            return condition_compare(c, text, (size_t)len, ctext, (size_t)clen);
        }
        int mine = type == QAP_TYPE_INT
                       ? qe_option_getint(qe, c->key, 0)
                       : (int)(uint32_t)(uint64_t)(int64_t)qe_option_gettime(qe, c->key, 0);
        int given = qap_option_getint(c->value, 0);
        xlog(XLOG_DEBUG2, "%s: Is %d %s %d?\n", "condition_compare", mine, op_text(c->op), given);
        switch (c->op) {
        case CONDITION_OP_EQUAL:
            return mine == given;
        case CONDITION_OP_LESS:
            return mine < given;
        case CONDITION_OP_GREATER:
            return mine > given;
        default:
            return false;
        }
    }
    case QAP_TYPE_STRING: {
        xlog(XLOG_DEBUG2, "%s: comparing key %d with op %d\n", F, c->key, c->op);
        int len = 0;
        const char *text = qe_option_get2(qe, c->key, &len);
        return condition_compare(c, text, (size_t)len, ctext, (size_t)clen);
    }
    case QAP_TYPE_NONE:
        // an absent option is the empty text, compared with the empty text
        xlog(XLOG_DEBUG2, "%s: comparing key %d with op %d\n", F, c->key, c->op);
        return condition_compare(c, "", 0, "", 0);
    default:
        xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", F, c->key);
        return false;
    }
}

// ---- filter lists --------------------------------------------------------------------

struct conditional_result_t {
    pbuf_t *conditions = nullptr; // owned
    std::string result;
    conditional_result_t() = default;
    conditional_result_t(const conditional_result_t &) = delete;
    conditional_result_t &operator=(const conditional_result_t &) = delete;
    conditional_result_t(conditional_result_t &&o) noexcept
        : conditions(o.conditions), result(std::move(o.result))
    {
        o.conditions = nullptr;
    }
    ~conditional_result_t() { pbuf_free(conditions); }
};

// The lines of one load of a file, never changed once published.
using result_set = std::vector<conditional_result_t>;

} // namespace

// Lock order: lock (held by a load and by the refresh) before pub.
struct filterlist_t {
    int flags = 0; // bit 0: loaded; under pub
    std::shared_ptr<const result_set> condlist; // the published lines; under pub
    std::string filename; // the registry key, as configured
    rwlock_t *lock = nullptr; // write lock: one load or refresh at a time
    mutex_t *pub = nullptr;   // held only to read or swap flags and condlist
};

#define FILTERLIST_LOADED 0x1

namespace {

// The registry. Lists are never removed before shut-down, so a pointer
// taken from it stays valid without the lock.
mutex_t registry_lock = {PTHREAD_MUTEX_INITIALIZER};
std::map<std::string, filterlist_t *> *filterlists = nullptr; // under registry_lock

// The lines of the list's file, or NULL (logged) when it cannot be read or
// a line is wrong. Runs with the list's write lock held.
std::shared_ptr<const result_set> filterlist_load(const filterlist_t *list)
{
    static const char F[] = "filterlist_load";
    const std::string &name = list->filename;
    const char *base = zorv_basedir();
    if (!base)
        base = "";
    std::string path = !name.empty() && name[0] == '/' ? name : std::string(base) + "/" + name;
    if (path.size() > 4095) {
        xlog(XLOG_ERROR, "%s: filename %s/%s too long\n", F, base, name.c_str());
        return nullptr;
    }
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        xlog(XLOG_ERROR, "%s: can't open %s\n", F, path.c_str());
        return nullptr;
    }
    auto set = std::make_shared<result_set>();
    std::string buf;
    int row = 0;
    bool failed = false;
    for (;;) {
        config_line_t got = config_read_line(f, buf);
        if (got == config_line_t::end)
            break;
        row++;
        if (got == config_line_t::too_long) {
            xlog(XLOG_ERROR, "%s: line %d too long in %s: more than %d bytes\n", F, row,
                 path.c_str(), CONFIG_LINE_MAX);
            failed = true;
            break;
        }
        // a NUL byte ends the line's text, and so does a '#'
        size_t len = strnlen(buf.data(), buf.size());
        const char *hash = (const char *)memchr(buf.data(), '#', len);
        if (hash)
            len = (size_t)(hash - buf.data());
        if (len == 0)
            continue;
        buf.resize(len);
        size_t tab = buf.find('\t');
        if (tab == std::string::npos) {
            xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", F, row, path.c_str());
            failed = true;
            break;
        }
        const char *conds = buf.c_str() + tab + 1;
        xlog(XLOG_DEBUG2, "%s: value %.*s for condition %s\n", F, (int)tab, buf.c_str(),
             shown_line(conds).c_str());
        pbuf_t *parsed = conditions_parse(conds);
        if (!parsed) {
            failed = true;
            break;
        }
        conditional_result_t r;
        r.conditions = parsed;
        r.result.assign(buf, 0, tab);
        set->push_back(std::move(r));
    }
    if (ferror(f)) {
        xlog(XLOG_ERROR, "%s: can't read %s\n", F, path.c_str());
        failed = true;
    }
    fclose(f);
    if (failed)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: found %d conditional results in %s\n", F, (int)set->size(),
         path.c_str());
    return set;
}

// The lines a match works on: the published set when the list is loaded,
// else those of a fresh load, NULL when the load failed.
std::shared_ptr<const result_set> filterlist_acquire(filterlist_t *list)
{
    mutex_lock(list->pub);
    if (list->flags & FILTERLIST_LOADED) {
        std::shared_ptr<const result_set> set = list->condlist;
        mutex_unlock(list->pub);
        return set;
    }
    mutex_unlock(list->pub);

    zorv::NoCancel nc; // the load opens and reads a file with the lock held
    rwlock_writelock(list->lock);
    std::shared_ptr<const result_set> set;
    mutex_lock(list->pub);
    bool loaded = (list->flags & FILTERLIST_LOADED) != 0;
    if (loaded)
        set = list->condlist; // loaded by another thread meanwhile
    mutex_unlock(list->pub);
    if (!loaded) {
        set = filterlist_load(list);
        std::shared_ptr<const result_set> old;
        mutex_lock(list->pub);
        // a failed load leaves the list empty and not loaded: every match
        // tries again, and none uses the lines read before the failure
        old = std::move(list->condlist);
        list->condlist = set;
        if (set)
            list->flags |= FILTERLIST_LOADED;
        mutex_unlock(list->pub);
        // old goes here, outside pub; a match still holding it keeps it
    }
    rwlock_unlock_writer(list->lock);
    return set;
}

void filterlist_free(filterlist_t *list)
{
    rwlock_free(list->lock);
    mutex_destroy(list->pub);
    delete list;
}

} // namespace

extern "C" {

void condition_free(void *p)
{
    condition_t *c = (condition_t *)p;
    if (!c)
        return;
    qap_option_free(c->value);
    pcre2_code_free((pcre2_code *)c->re);
    zorv_free(c);
}

pbuf_t *conditions_parse(const char *line)
{
    if (!line)
        return nullptr;
    return parse_condition_line(line);
}

int conditions_match(const pbuf_t *conditions, QE *qe, void *arg)
{
    ZORV_UNUSED(arg);
    int n = pbuf_size(conditions);
    for (int i = 0; i < n; i++) {
        const condition_t *c = (const condition_t *)pbuf_getat(conditions, i);
        if (!c)
            continue;
        if (!condition_match(c, qe)) {
            xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", "conditions_match",
                 c->key);
            return 0;
        }
    }
    return 1;
}

struct pcre2_real_match_context_8 *filter_regexp_limits(void)
{
    return regexp_limits();
}

int filter_regexp_limit_hit(int rc)
{
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT;
}

int filter_regexp_search(struct connectorchild_t *cc, const struct pcre2_real_code_8 *re,
                         const char *text, size_t len, uint32_t options, const char *fmt, ...)
{
    if (!re)
        return 0;
    if (!text) {
        text = "";
        len = 0;
    }
    MatchData &data = thread_match_data();
    int rc = pcre2_match((const pcre2_code *)re, (PCRE2_SPTR)text, len, 0, options, data.md,
                         regexp_limits());
    if (rc >= 0)
        return 1; // 0: a match with more groups than the one pair kept
    if (rc == PCRE2_ERROR_NOMATCH)
        return 0;
    // the block keeps the backtracking memory of its last match: a search
    // stopped at the heap limit leaves it at its largest
    pcre2_match_data_free(data.md);
    data.md = nullptr;
    char what[512] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(what, sizeof what, fmt, ap);
        va_end(ap);
    }
    PCRE2_UCHAR reason[256];
    if (pcre2_get_error_message(rc, reason, sizeof reason) < 0)
        snprintf((char *)reason, sizeof reason, "error %d", rc);
    vbuf_t *v = vbuf_create(0, 0);
    vbuf_append(v, what);
    vbuf_append(v, ": match stopped (");
    vbuf_append(v, (const char *)reason);
    vbuf_append(v, "), taken as no match");
    periodic_entry(cc, XLOG_WARNING, v);
    vbuf_destroy(v);
    return 0;
}

filterlist_t *filterlist_findbyname(const char *file)
{
    if (!file)
        return nullptr;
    xlog(XLOG_DEBUG, "%s: Finding/adding filterlist %s\n", "filterlist_findbyname", file);
    mutex_lock(&registry_lock);
    if (!filterlists)
        filterlists = new std::map<std::string, filterlist_t *>();
    filterlist_t *&slot = (*filterlists)[file];
    if (!slot) {
        slot = new filterlist_t();
        slot->filename = file;
        slot->lock = rwlock_create();
        slot->pub = mutex_create_spinlock2("filterlist_findbyname");
    }
    filterlist_t *list = slot;
    mutex_unlock(&registry_lock);
    return list;
}

int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *charge)
{
    static const char F[] = "filterlist_match";
    if (!list || !qe)
        return 0;
    std::shared_ptr<const result_set> set = filterlist_acquire(list);
    if (!set)
        return 0;
    xlog(XLOG_DEBUG, "%s: search %d conditional results\n", F, (int)set->size());
    for (const conditional_result_t &r : *set) {
        xlog(XLOG_DEBUG2, "%s: comparing qe with %d conditions\n", F, pbuf_size(r.conditions));
        if (conditions_match(r.conditions, qe, nullptr)) {
            if (charge) {
                vbuf_init(charge);
                vbuf_append2(charge, r.result.data(), (int)r.result.size());
            }
            xlog(XLOG_DEBUG, "%s: return %s\n", F, r.result.c_str());
            return 1;
        }
    }
    return 0;
}

void filterlists_refresh(void)
{
    std::vector<filterlist_t *> lists;
    mutex_lock(&registry_lock);
    if (filterlists)
        for (auto &e : *filterlists)
            lists.push_back(e.second);
    mutex_unlock(&registry_lock);
    for (filterlist_t *list : lists) {
        // after a load under way, so that it cannot mark loaded what the
        // refresh means to have read again
        rwlock_writelock(list->lock);
        mutex_lock(list->pub);
        list->flags &= ~FILTERLIST_LOADED;
        mutex_unlock(list->pub);
        rwlock_unlock_writer(list->lock);
    }
}

void filterlists_cleanup(void)
{
    mutex_lock(&registry_lock);
    std::map<std::string, filterlist_t *> *all = filterlists;
    filterlists = nullptr;
    mutex_unlock(&registry_lock);
    if (!all)
        return;
    for (auto &e : *all)
        filterlist_free(e.second);
    delete all;
}

} // extern "C"
