// Option sets, the option keyword table, and the printers and names built
// on them.
#include "qap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <tcutil.h>

#include "log.h"
#include "memory.h"
#include "util.h"
#include "vbuf.h"

namespace {

// ---- keyword table --------------------------------------------------------

// Built once by the main program before any thread reads it; afterwards
// read without locking.
pbuf_t *kw_bykey = nullptr;
TCMAP *kw_byname = nullptr;

// Handed to pbuf_create as the release function of kw_bykey. The name is the copy made by
// qap_addkeyword, so it goes first, while the entry that points to it still exists.
void kwh_free(void *element)
{
    qap_kwh_t *kwh = (qap_kwh_t *)element;
    zorv_free(kwh->keyword);
    zorv_free(kwh);
}

// Creates whichever table is not there yet, so repeated calls change nothing. kw_bykey gets the
// release function for the entries; kw_byname holds just the bytes of pointers to the same entries
// and must not free them.
void kw_tables_create()
{
    if (!kw_bykey)
        kw_bykey = pbuf_create(QAP_KEYWORD_SLOTS, 0, kwh_free);
    if (!kw_byname)
        kw_byname = tcmapnew2(QAP_KEYWORD_SLOTS * 2);
}

// Reads a number as strtol with the given base does; false when the text
// holds no digit or the value does not fit an int (range set to true then).
bool read_int(const char *text, int base, int *out, bool *range, const char **end)
{
    char *e = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // reject a good number.
    errno = 0;
    long v = strtol(text, &e, base);
    if (end)
        *end = e;
    *range = false;
    // Trailing text is no failure here: "12abc" yields 12 with end at "abc". A caller that wants
    // the whole text to be a number has to check end itself. On a false return, out is left
    // untouched.
    if (e == text)
        return false;
    // Where long is 64 bits wide, 3000000000 raises no ERANGE but still does not fit an int, hence
    // the explicit bounds beside errno.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        *range = true;
        return false;
    }
    *out = (int)v;
    return true;
}

// ---- option values ----------------------------------------------------------

inline bool option_deleted(const qap_option_t *o)
{
    return (o->flags & QAP_OPTION_FLAG_DELETED) != 0;
}

// Keeps the text in step with the number, so that the text getters and the printers can use vbuf
// for every value type.
void text_set_decimal(qap_option_t *o, int64_t value)
{
    vbuf_init(&o->vbuf);
    vbuf_appendint64(&o->vbuf, value);
}

void mark_changed(qap_option_t *o)
{
    qap_option_setstate(o, QAP_STATE_UPDATED);
}

// The numeric setters: the deleted flag goes; the same type and value
// change nothing else, anything new rewrites the text and marks the change.
// slot is the union member of the type.
template <typename T> void set_number(qap_option_t *o, qap_type_t type, T &slot, T value)
{
    // Clearing the flag comes before the early return: setting a deleted option to the value it
    // already had must bring it back, though its state stays as it was.
    o->flags &= (unsigned char)~QAP_OPTION_FLAG_DELETED;
    // The type is compared first, so a union member that is not the current one is never read. A
    // new option has type QAP_TYPE_NONE, so even a first value of 0 passes this test and gets its
    // text. Int 5 replaced by int64 5 also counts as a change.
    if (o->valuetype == type && slot == value)
        return;
    o->valuetype = type;
    slot = value;
    text_set_decimal(o, (int64_t)value);
    mark_changed(o);
}

// Makes room for toadd more options; the array is never left full.
void oh_grow(qap_oh_t *oh, int toadd)
{
    // The comparison is strict to keep one slot spare: with 7 options in 8 slots, adding one
    // already grows the array. The test of the pointer lets a set be filled again after
    // qap_oh_destroy.
    if (oh->noptions + toadd < oh->maxoptions && oh->options)
        return;
    // Grows by half plus 2, or by toadd if that is more, so that adding options one at a time does
    // not reallocate on each call. From 8 slots, room for one more gives max(1, 8 / 2 + 2) = 6,
    // hence 14.
    int more = std::max(toadd, oh->maxoptions / 2 + 2);
    int newmax = oh->maxoptions + more;
    oh->options = (qap_option_t **)zorv_realloc(oh->options, (size_t)newmax * sizeof(qap_option_t *));
    // The reallocated tail has undefined contents; it is cleared so that unused slots hold null.
    memset(oh->options + oh->maxoptions, 0, (size_t)more * sizeof(qap_option_t *));
    oh->maxoptions = newmax;
}

// First option with the key, deleted or not.
qap_option_t *find_any(const qap_oh_t *oh, int key)
{
    // Deleted options count as matches because the replace functions reuse them: setting a value
    // revives the old option instead of putting a second one with the same key behind it.
    for (int i = 0; i < oh->noptions; i++)
        if (oh->options[i] && oh->options[i]->key == key)
            return oh->options[i];
    return nullptr;
}

// Releases the options but keeps the array and its capacity, so the set can be filled again at
// once. Pointers to its options obtained earlier are dead afterwards.
void free_all(qap_oh_t *oh)
{
    for (int i = 0; i < oh->noptions; i++) {
        qap_option_free(oh->options[i]);
        oh->options[i] = nullptr;
    }
    oh->noptions = 0;
}

// ---- operation names ----------------------------------------------------------

struct opname_t {
    int code;
    const char *name;
    const char *resp;
};

// Adjacent string literals are joined at compile time, so "LOGON" also yields "LOGON_RESP" and
// qap_opname can return a constant without building a string.
#define QAP_OPNAME(code, name) {code, name, name "_RESP"}
// The codes have a gap between 14 and 20, so an entry's position is not its code; qap_opname
// searches by code.
const opname_t opnames[] = {
    QAP_OPNAME(1, "LOGON"),
    QAP_OPNAME(2, "SENDMESSAGE"),
    QAP_OPNAME(3, "LOGOFF"),
    QAP_OPNAME(4, "BEGINBATCH"),
    QAP_OPNAME(5, "ENDBATCH"),
    QAP_OPNAME(6, "GETCONNECTORINFO"),
    QAP_OPNAME(7, "REFRESH"),
    QAP_OPNAME(8, "GETCONNECTORQUEUE"),
    QAP_OPNAME(9, "GETORPHANS"),
    QAP_OPNAME(10, "QUERYMESSAGE"),
    QAP_OPNAME(11, "DELETEMESSAGE"),
    QAP_OPNAME(12, "MODIFYMESSAGE"),
    QAP_OPNAME(13, "KEEPALIVE"),
    QAP_OPNAME(14, "GETROUTELOG"),
    QAP_OPNAME(20, "PBCREATE"),
    QAP_OPNAME(21, "PBDELETE"),
    QAP_OPNAME(22, "PBADD"),
    QAP_OPNAME(23, "PBUPDATE"),
    QAP_OPNAME(24, "PBREMOVE"),
    QAP_OPNAME(25, "PBLIST"),
    QAP_OPNAME(26, "REQUESTMESSAGE"),
    QAP_OPNAME(27, "CONNECTORHOLD"),
    QAP_OPNAME(28, "DBREQUEST"),
    QAP_OPNAME(29, "GETFIRSTMESSAGE"),
    QAP_OPNAME(30, "CONFIRMMESSAGE"),
    QAP_OPNAME(31, "GETDBINFO"),
    QAP_OPNAME(32, "RELOAD"),
    QAP_OPNAME(33, "MOVEMESSAGE"),
    QAP_OPNAME(34, "FORCECLOSE"),
    QAP_OPNAME(35, "RESCHEDULEMESSAGE"),
    QAP_OPNAME(36, "GETPLUGININFO"),
    QAP_OPNAME(37, "GETGROUPINFO"),
    QAP_OPNAME(38, "GETCORVANEINFO"),
};
#undef QAP_OPNAME

// The typed replace operations: the first option of the key (deleted ones
// included) takes the value, or a new option is added.
template <class T, class Set, class Add>
void replace_typed(qap_oh_t *oh, int key, T value, Set set, Add add)
{
    if (!oh)
        return;
    // Only the first option with the key changes; later ones with the same key stay as they are.
    // The add functions passed in refuse keys of 0 or less, so such a key is never newly added
    // here.
    qap_option_t *o = find_any(oh, key);
    if (o)
        set(o, value);
    else
        add(oh, key, value);
}

} // namespace

extern "C" {

// ---- keyword table --------------------------------------------------------

void qap_addkeyword(int key, const char *keyword, int flags)
{
    if (key < 0 || !keyword)
        return;
    kw_tables_create();
    // A key that is registered again must lose its old name first, or the name table would go on
    // pointing to the replaced entry.
    qap_kwh_t *old = (qap_kwh_t *)pbuf_getat(kw_bykey, key);
    if (old) {
        // The old name may have been taken over by another key since. It is removed only if it
        // still leads to this entry; otherwise the other key would lose its name.
        const qap_kwh_t *mapped = qap_getkwh(old->keyword);
        if (mapped == old)
            tcmapout2(kw_byname, old->keyword);
    }
    qap_kwh_t *kwh = (qap_kwh_t *)zorv_malloc(sizeof(qap_kwh_t));
    kwh->key = key;
    kwh->keyword = xstrdup(keyword);
    kwh->system = flags;
    pbuf_putat(kw_bykey, key, kwh);
    // The map stores its own copy of the name and, as the value, the bytes of the pointer kwh
    // rather than the entry itself. A name that is already present is overwritten, so the latest
    // key registered under a name wins.
    tcmapput(kw_byname, kwh->keyword, (int)strlen(kwh->keyword), &kwh, (int)sizeof kwh);
}

void qap_init_options(void)
{
    // An existing table is taken as already filled. Since qap_addkeyword creates the tables too,
    // this function has to run before any keyword is added separately, or the built-in ones are
    // not loaded.
    if (kw_bykey)
        return;
    kw_tables_create();
#define QAP_KEYWORD_ADD(key, name, flags) qap_addkeyword(key, #name, flags);
    QAP_KEYWORDS(QAP_KEYWORD_ADD)
#undef QAP_KEYWORD_ADD
}

void qap_options_shutdown(void)
{
    // The name table goes first, as its values point to the entries handed to kw_bykey. Both
    // pointers are reset, so a second call does nothing and qap_init_options can build the tables
    // anew.
    if (kw_byname) {
        tcmapdel(kw_byname);
        kw_byname = nullptr;
    }
    if (kw_bykey) {
        pbuf_free(kw_bykey);
        kw_bykey = nullptr;
    }
}

qap_kwh_t *qap_getkwhfromkey(int key)
{
    return (qap_kwh_t *)pbuf_getat(kw_bykey, key);
}

const char *qap_getkeyword(int key)
{
    const qap_kwh_t *kwh = qap_getkwhfromkey(key);
    return kwh ? kwh->keyword : nullptr;
}

// With a buffer, which must have room for QAP_KEYWORD_MAXLEN bytes, the result is always the
// buffer: the name, cut if too long, or the key in hex, such as "0x1234" for an unnamed key 4660.
// Without one, the result is the table's own string, or null for an unnamed key.
const char *qap_getkeyword2(int key, char *kwname)
{
    const char *kw = qap_getkeyword(key);
    if (kw) {
        if (kwname) {
            snprintf(kwname, QAP_KEYWORD_MAXLEN, "%s", kw);
            return kwname;
        }
        return kw;
    }
    if (!kwname)
        return nullptr;
    snprintf(kwname, QAP_KEYWORD_MAXLEN, "0x%x", (unsigned)key);
    return kwname;
}

// Looks the text up as a name first and only then as a number, so a keyword made of digits beats
// the key of that number. The match on names is exact, including case.
qap_kwh_t *qap_getkwh(const char *keyword)
{
    if (!keyword)
        return nullptr;
    if (kw_byname) {
        int sz = 0;
        const void *p = tcmapget(kw_byname, keyword, (int)strlen(keyword), &sz);
        if (p && sz == (int)sizeof(qap_kwh_t *)) {
            qap_kwh_t *kwh;
            // The map's value is a run of bytes holding a pointer; copying it out avoids relying
            // on the alignment of the map's storage.
            memcpy(&kwh, p, sizeof kwh);
            return kwh;
        }
    }
    int key;
    bool range;
    // Base 0 accepts decimal, hex with 0x and octal with a leading 0, so "010" means key 8. Text
    // without a number falls back to the entry of key 0, if there is one, while a number too large
    // for an int finds nothing.
    if (!read_int(keyword, 0, &key, &range, nullptr))
        return range ? nullptr : qap_getkwhfromkey(0);
    return qap_getkwhfromkey(key);
}

// Unlike qap_getkwh, also gives a key for numbers that have no table entry: "0x1401" returns 5121
// even if nothing is registered there. Text that is neither a keyword nor a number gives 0, a
// number outside the int range gives -1.
int qap_getkey(const char *keyword)
{
    const qap_kwh_t *kwh = qap_getkwh(keyword);
    if (kwh)
        return kwh->key;
    int key;
    bool range;
    if (read_int(keyword, 0, &key, &range, nullptr))
        return key;
    return range ? -1 : 0;
}

int qap_option_key_get(const char *keyword)
{
    return qap_getkey(keyword);
}

int qap_issystemkwh(const qap_kwh_t *kwh)
{
    // Returns the flag bit itself, so test for nonzero rather than for 1; qap_isdbcolumnkwh does
    // reduce its answer to 0 or 1.
    return kwh ? (kwh->system & QAP_KWH_SYSTEM) : 0;
}

int qap_isdbcolumnkwh(const qap_kwh_t *kwh)
{
    return kwh ? ((kwh->system & QAP_KWH_COLUMN) ? 1 : 0) : 0;
}

// Keys without a table entry and keys not marked as system may be set. Of the system keys only
// those listed in the switch may, so a new system keyword is refused until it is added there.
int qap_is_user_settable(const qap_kwh_t *kwh)
{
    if (!kwh || !(kwh->system & QAP_KWH_SYSTEM))
        return 1;
    switch (kwh->key) {
    case QAP_OPTION_ROUTE:
    case QAP_OPTION_XUSERNAME:
    case QAP_OPTION_CHARGE:
    case QAP_OPTION_CHARGE_COST:
    case QAP_OPTION_CHARGE_RESELLER:
        return 1;
    default:
        return 0;
    }
}

int qap_is_secret_key(int key)
{
    return key == QAP_OPTION_PASSWORD || key == QAP_OPTION_NEWPASSWORD;
}

// ---- options: creation, copy, release ------------------------------------------

void qap_option_init_with_key(qap_option_t *option, int key)
{
    if (!option)
        return;
    option->valuetype = QAP_TYPE_NONE;
    option->state = QAP_STATE_NEW;
    // An option starts out deleted because it has no value yet: the getters treat it as absent
    // until a setter clears the flag. The state stays QAP_STATE_NEW through that first set, since
    // qap_option_setstate does not turn new into updated.
    option->flags = QAP_OPTION_FLAG_DELETED;
    option->key = key;
    option->u.value64 = 0;
    vbuf_init0(&option->vbuf);
}

void qap_option_init_int(qap_option_t *option, int key, int value)
{
    qap_option_init_with_key(option, key);
    qap_option_setint(option, value);
}

void qap_option_init_time(qap_option_t *option, int key, time_t value)
{
    qap_option_init_with_key(option, key);
    qap_option_settime(option, value);
}

void qap_option_init_string(qap_option_t *option, int key, const char *buf, int len)
{
    qap_option_init_with_key(option, key);
    qap_option_setstring(option, buf, len);
}

// Copies the key and value but not the history: dest ends up in state QAP_STATE_NEW, and the
// setter clears its deleted flag even if source was deleted. A source without a value leaves dest
// deleted. Use qap_option_dup to keep state and flags. Any earlier contents of dest are not
// released here.
void qap_option_init_from(qap_option_t *dest, const qap_option_t *source)
{
    qap_option_init_with_key(dest, source->key);
    switch (source->valuetype) {
    case QAP_TYPE_INT:
        qap_option_setint(dest, source->u.value);
        break;
    case QAP_TYPE_INT64:
        qap_option_setint64(dest, source->u.value64);
        break;
    case QAP_TYPE_TIME:
        qap_option_settime(dest, source->u.tm);
        break;
    case QAP_TYPE_STRING:
        qap_option_setstring(dest, source->vbuf.ptr, (int)source->vbuf.len);
        break;
    default:
        break;
    }
}

qap_option_t *qap_option_create(int key)
{
    qap_option_t *o = (qap_option_t *)zorv_malloc(sizeof(qap_option_t));
    qap_option_init_with_key(o, key);
    return o;
}

qap_option_t *qap_option_create_int(int key, int value)
{
    qap_option_t *o = qap_option_create(key);
    qap_option_setint(o, value);
    return o;
}

qap_option_t *qap_option_create_int64(int key, int64_t value)
{
    qap_option_t *o = qap_option_create(key);
    qap_option_setint64(o, value);
    return o;
}

qap_option_t *qap_option_create_time(int key, time_t value)
{
    qap_option_t *o = qap_option_create(key);
    qap_option_settime(o, value);
    return o;
}

qap_option_t *qap_option_create_string(int key, const char *buf, int len)
{
    qap_option_t *o = qap_option_create(key);
    qap_option_setstring(o, buf, len);
    return o;
}

// Makes an exact copy, including state and deleted flag, with text of its own; the caller owns the
// result. The union is copied whole, so the type need not be looked at.
qap_option_t *qap_option_dup(const qap_option_t *option)
{
    if (!option)
        return nullptr;
    qap_option_t *o = (qap_option_t *)zorv_malloc(sizeof(qap_option_t));
    o->valuetype = option->valuetype;
    o->state = option->state;
    o->flags = option->flags;
    o->key = option->key;
    o->u = option->u;
    vbuf_init3(&o->vbuf, (int)option->vbuf.len + 1, 0);
    vbuf_append2(&o->vbuf, option->vbuf.ptr, (int)option->vbuf.len);
    return o;
}

// Releases only the text. Type, number, state and flags stay, so qap_option_getint on an int
// option still returns its number afterwards.
void qap_option_clear(qap_option_t *option)
{
    if (!option)
        return;
    vbuf_freeptr(&option->vbuf);
    vbuf_init0(&option->vbuf);
}

// Takes a void pointer so that it can serve as the release function of a pbuf, as in
// qap_option_add2pbuf2. Frees the option object too, so it is only for options that came from the
// heap.
void qap_option_free(void *option)
{
    if (!option)
        return;
    qap_option_t *o = (qap_option_t *)option;
    vbuf_freeptr(&o->vbuf);
    zorv_free(o);
}

// ---- options: values ----------------------------------------------------------

void qap_option_setint(qap_option_t *option, int value)
{
    if (option)
        set_number(option, QAP_TYPE_INT, option->u.value, value);
}

void qap_option_setint64(qap_option_t *option, int64_t value)
{
    if (option)
        set_number(option, QAP_TYPE_INT64, option->u.value64, value);
}

void qap_option_settime(qap_option_t *option, time_t value)
{
    if (option)
        set_number(option, QAP_TYPE_TIME, option->u.tm, value);
}

// A negative len means that buf is a terminated string. A null buf stores an empty string, not a
// missing value; to remove an option use qap_option_delete.
void qap_option_setstring(qap_option_t *option, const char *buf, int len)
{
    if (!option)
        return;
    option->flags &= (unsigned char)~QAP_OPTION_FLAG_DELETED;
    if (len < 0)
        len = buf ? (int)strlen(buf) : 0;
    // The type is part of the test: int 42 also has the text "42", but setting it to the string
    // "42" must still change the type and count as an update.
    bool same_length = option->valuetype == QAP_TYPE_STRING && option->vbuf.len == (uint32_t)len;
    if (!buf) {
        option->valuetype = QAP_TYPE_STRING;
        vbuf_init(&option->vbuf);
        if (!same_length)
            mark_changed(option);
        return;
    }
    // Setting the same text again leaves the state alone, so an unchanged saved option is not
    // marked as updated. The length check keeps memcmp away from the text when there is nothing to
    // compare.
    if (same_length && (len == 0 || memcmp(option->vbuf.ptr, buf, (size_t)len) == 0))
        return;
    option->valuetype = QAP_TYPE_STRING;
    // The new value may lie inside the option's own text (a prefix cut
    // off in place): emptying the text first would overwrite it, and
    // copying onto itself overlaps.
    uintptr_t own = (uintptr_t)option->vbuf.ptr;
    uintptr_t at = (uintptr_t)buf;
    // Addresses are compared as integers because ordering pointers into unrelated objects is not
    // defined. With the text "abcdef", buf at its "c" and len 3, the bytes "cde" move to the front
    // and the terminator lands at index 3. The len bytes must lie within the option's text, as
    // nothing is enlarged on this path.
    if (own && at >= own && at < own + option->vbuf.size) {
        memmove(option->vbuf.ptr, buf, (size_t)len);
        option->vbuf.len = (uint32_t)len;
        option->vbuf.ptr[len] = '\0';
    } else {
        vbuf_init(&option->vbuf);
        vbuf_append2(&option->vbuf, buf, len);
    }
    mark_changed(option);
}

void qap_option_setstate(qap_option_t *option, qap_state_t state)
{
    if (!option)
        return;
    // A new option stays new however often its value changes. qap_option_delete depends on this:
    // it frees new options outright but keeps all others, flagged as deleted.
    if (state == QAP_STATE_UPDATED && option->state == QAP_STATE_NEW)
        return;
    option->state = state;
}

// Touches only the flag; value and state survive, so clearing the flag makes the former value
// visible again.
void qap_option_setdeleted(qap_option_t *option, int flag)
{
    if (!option)
        return;
    if (flag)
        option->flags |= QAP_OPTION_FLAG_DELETED;
    else
        option->flags &= (unsigned char)~QAP_OPTION_FLAG_DELETED;
}

int qap_option_isdeleted(const qap_option_t *option)
{
    return option ? (option->flags & QAP_OPTION_FLAG_DELETED) : 0;
}

const char *qap_option_get(const qap_option_t *option)
{
    return qap_option_get2(option, nullptr);
}

// Null means absent or deleted, while an empty value gives "", so callers can tell the two apart.
// The pointer leads into the option's own text and must not be used after the option is changed or
// freed.
const char *qap_option_get2(const qap_option_t *option, int *len)
{
    if (!option || option_deleted(option)) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = (int)option->vbuf.len;
    return option->vbuf.ptr ? option->vbuf.ptr : "";
}

int qap_option_getint(const qap_option_t *option, int defval)
{
    if (!option || option_deleted(option))
        return defval;
    switch (option->valuetype) {
    case QAP_TYPE_INT:
        return option->u.value;
    case QAP_TYPE_STRING:
        return vbuf_atoi(&option->vbuf, defval);
    case QAP_TYPE_TIME:
        // Times keep their low 32 bits, whereas 64-bit integers below are clamped: a time of
        // 4294967301 comes back as 5, an int64 of 3000000000 as 2147483647. Use qap_option_gettime
        // or qap_option_getint64 for the full value.
        return (int)(uint32_t)(uint64_t)(int64_t)option->u.tm;
    case QAP_TYPE_INT64:
        if (option->u.value64 > INT_MAX)
            return INT_MAX;
        if (option->u.value64 < INT_MIN)
            return INT_MIN;
        return (int)option->u.value64;
    default:
        return defval;
    }
}

int64_t qap_option_getint64(const qap_option_t *option, int64_t defval)
{
    if (!option || option_deleted(option))
        return defval;
    switch (option->valuetype) {
    case QAP_TYPE_INT:
        return option->u.value;
    case QAP_TYPE_STRING:
        return vbuf_atoi64(&option->vbuf, defval);
    case QAP_TYPE_TIME:
        return (int64_t)option->u.tm;
    case QAP_TYPE_INT64:
        return option->u.value64;
    default:
        return defval;
    }
}

time_t qap_option_gettime(const qap_option_t *option, time_t defval)
{
    // Going through the 64-bit getter means that times stored as text or as plain integers are
    // read as well.
    return (time_t)qap_option_getint64(option, (int64_t)defval);
}

// ---- sets: look-up --------------------------------------------------------------

qap_option_t *qap_option_get0(const qap_oh_t *oh, int key)
{
    if (!oh)
        return nullptr;
    // A key may occur several times in a set; the first option that is not deleted wins. The keyed
    // getters below build on this, and qap_option_getpbuf collects all of them.
    for (int i = 0; i < oh->noptions; i++) {
        qap_option_t *o = oh->options[i];
        if (o && o->key == key && !option_deleted(o))
            return o;
    }
    return nullptr;
}

const char *qap_oh_get(const qap_oh_t *oh, int key)
{
    return qap_option_get(qap_option_get0(oh, key));
}

const char *qap_oh_get2(const qap_oh_t *oh, int key, int *len)
{
    return qap_option_get2(qap_option_get0(oh, key), len);
}

int qap_oh_getint(const qap_oh_t *oh, int key, int defval)
{
    return qap_option_getint(qap_option_get0(oh, key), defval);
}

int64_t qap_oh_getint64(const qap_oh_t *oh, int key, int64_t defval)
{
    return qap_option_getint64(qap_option_get0(oh, key), defval);
}

time_t qap_oh_gettime(const qap_oh_t *oh, int key, time_t defval)
{
    return qap_option_gettime(qap_option_get0(oh, key), defval);
}

int qap_option_getpbuf(const qap_oh_t *oh, int wanted_key, pbuf_t *pbuf)
{
    if (!oh || !pbuf)
        return 0;
    int n = 0;
    for (int i = 0; i < oh->noptions; i++) {
        qap_option_t *o = oh->options[i];
        if (o && o->key == wanted_key && !option_deleted(o)) {
            // Passes the pointer to the option's own text without duplicating it here, so do not
            // change or free the options while the list may still refer to it. The return value
            // counts what this call added, not the size of the list.
            pbuf_append(pbuf, o->vbuf.ptr);
            n++;
        }
    }
    return n;
}

qap_option_t *qap_oh_get_deleted(const qap_oh_t *oh, int key)
{
    if (!oh)
        return nullptr;
    for (int i = 0; i < oh->noptions; i++) {
        qap_option_t *o = oh->options[i];
        if (o && o->key == key && option_deleted(o))
            return o;
    }
    return nullptr;
}

// ---- sets: adding ------------------------------------------------------------------

void qap_oh_add0(qap_oh_t *oh, qap_option_t *option)
{
    if (!option)
        return;
    if (!oh) {
        qap_option_free(option);
        return;
    }
    oh_grow(oh, 1);
    oh->options[oh->noptions++] = option;
}

void qap_option_add2(qap_oh_t *oh, int key, const char *value, int len)
{
    // Keys of 0 or less are refused before anything is allocated. Printing, copying and marking as
    // saved also skip such keys.
    if (!oh || key <= 0)
        return;
    qap_oh_add0(oh, qap_option_create_string(key, value ? value : "", value ? len : 0));
}

void qap_option_add(qap_oh_t *oh, int key, const char *value)
{
    qap_option_add2(oh, key, value, value ? (int)strlen(value) : 0);
}

void qap_option_addbuf(qap_oh_t *oh, int key, const vbuf_t *value)
{
    if (!value || !value->ptr)
        qap_option_add2(oh, key, "", 0);
    else
        qap_option_add2(oh, key, value->ptr, (int)value->len);
}

void qap_option_addint(qap_oh_t *oh, int key, int value)
{
    if (!oh || key <= 0)
        return;
    qap_oh_add0(oh, qap_option_create_int(key, value));
}

void qap_option_addint64(qap_oh_t *oh, int key, int64_t value)
{
    if (!oh || key <= 0)
        return;
    qap_oh_add0(oh, qap_option_create_int64(key, value));
}

void qap_option_addtime(qap_oh_t *oh, int key, time_t value)
{
    if (!oh || key <= 0)
        return;
    qap_oh_add0(oh, qap_option_create_time(key, value));
}

void qap_option_addtm(qap_oh_t *oh, int key, struct tm *tm)
{
    if (!oh || key <= 0 || !tm)
        return;
    // mktime normalises the structure it is given, so it works on a copy and the caller's fields
    // stay as they were. The fields are read as local time.
    struct tm copy = *tm;
    qap_option_addtime(oh, key, mktime(&copy));
}

void qap_option_add2pbuf2(pbuf_t **pbufp, int key, const char *value, int len)
{
    if (!pbufp)
        return;
    // The list is created on first use, with qap_option_free as its release function, because the
    // options in it belong to no set. A null value is stored as an empty string here, while
    // qap_option_add2pbuf skips it.
    if (!*pbufp)
        *pbufp = pbuf_create(0, 0, qap_option_free);
    pbuf_append(*pbufp, qap_option_create_string(key, value ? value : "", value ? len : 0));
}

void qap_option_add2pbuf(pbuf_t **pbufp, int key, const char *value)
{
    if (!value)
        return;
    qap_option_add2pbuf2(pbufp, key, value, (int)strlen(value));
}

// ---- sets: replacing and deleting --------------------------------------------

void qap_option_replace2(qap_oh_t *oh, int key, const char *value, int len)
{
    if (!oh)
        return;
    qap_option_t *o = find_any(oh, key);
    if (o)
        qap_option_setstring(o, value, len);
    else
        qap_option_add2(oh, key, value, len);
}

// Null removes the option and an empty string keeps it with an empty value. The value may point
// into the option's current text, since qap_option_setstring handles that overlap.
void qap_option_replace(qap_oh_t *oh, int key, const char *value)
{
    if (!value)
        qap_option_delete(oh, key);
    else
        qap_option_replace2(oh, key, value, (int)strlen(value));
}

void qap_option_replaceint(qap_oh_t *oh, int key, int value)
{
    replace_typed(oh, key, value, qap_option_setint, qap_option_addint);
}

void qap_option_replaceint64(qap_oh_t *oh, int key, int64_t value)
{
    replace_typed(oh, key, value, qap_option_setint64, qap_option_addint64);
}

void qap_option_replacetime(qap_oh_t *oh, int key, time_t value)
{
    replace_typed(oh, key, value, qap_option_settime, qap_option_addtime);
}

// Takes over the option like qap_oh_add0: after the call it is either in the set or freed. Callers
// must go on with the set's option, not with the pointer they passed.
void qap_oh_replace0(qap_oh_t *oh, qap_option_t *option)
{
    if (!option)
        return;
    if (!oh) {
        qap_option_free(option);
        return;
    }
    qap_option_t *slot = find_any(oh, option->key);
    // Replacing an option with itself has to stop here, or its text would be emptied while being
    // copied and the option then freed while still in the set.
    if (slot == option)
        return;
    if (!slot) {
        qap_oh_add0(oh, option);
        return;
    }
    // The slot object stays (others may point at it); it takes over the
    // new option's contents and the new shell goes.
    slot->valuetype = option->valuetype;
    slot->state = option->state;
    slot->flags = option->flags;
    slot->u = option->u;
    vbuf_init(&slot->vbuf);
    // The text is copied rather than moved, so that freeing the shell below, which releases its
    // own text, does not take the slot's text with it.
    vbuf_append2(&slot->vbuf, option->vbuf.ptr, (int)option->vbuf.len);
    qap_option_free(option);
}

int qap_option_delete(qap_oh_t *oh, int key)
{
    if (!oh)
        return 0;
    // Key 0 deletes nothing and just asks for the count. The count returned covers every option
    // left in the set, including those only flagged as deleted.
    if (key == 0)
        return oh->noptions;
    int i = 0;
    while (i < oh->noptions) {
        qap_option_t *o = oh->options[i];
        if (!o || o->key != key) {
            i++;
            continue;
        }
        // A new option can vanish without trace; one in any other state stays in the set, flagged,
        // where qap_oh_get_deleted can still find it.
        if (o->state == QAP_STATE_NEW) {
            // the last option fills the hole and is looked at next
            qap_option_free(o);
            // With new options of keys 5, 7, 5 and key 5 deleted, the last 5 moves to the front,
            // is removed in turn, and 7 takes its place. So i must not advance here, and the order
            // of the options is not kept.
            oh->options[i] = oh->options[oh->noptions - 1];
            oh->options[oh->noptions - 1] = nullptr;
            oh->noptions--;
        } else {
            o->flags |= QAP_OPTION_FLAG_DELETED;
            i++;
        }
    }
    return oh->noptions;
}

// ---- sets: whole ----------------------------------------------------------------

void qap_oh_init(qap_oh_t *oh, int size)
{
    if (!oh)
        return;
    if (size < 8)
        size = 8;
    // Overwrites the array pointer without releasing it, so call this on a fresh or destroyed set,
    // not on one in use. Sizes below 8 are raised to 8.
    oh->options = (qap_option_t **)zorv_calloc((size_t)size, sizeof(qap_option_t *));
    oh->noptions = 0;
    oh->maxoptions = size;
    oh->flags = 0;
}

qap_oh_t *qap_options_alloc(int size)
{
    if (size < 0)
        return nullptr;
    qap_oh_t *oh = (qap_oh_t *)zorv_malloc(sizeof(qap_oh_t));
    qap_oh_init(oh, size);
    return oh;
}

void qap_oh_clear(qap_oh_t *oh)
{
    if (!oh)
        return;
    free_all(oh);
}

// Releases what the set holds but not the set structure, which suits sets embedded in other
// objects or on the stack. Sets from qap_options_alloc go to qap_options_free.
void qap_oh_destroy(qap_oh_t *oh)
{
    if (!oh)
        return;
    free_all(oh);
    zorv_free(oh->options);
    oh->options = nullptr;
    oh->maxoptions = 0;
}

void qap_options_free(qap_oh_t *oh)
{
    if (!oh)
        return;
    qap_oh_destroy(oh);
    zorv_free(oh);
}

// Options keep their state and deleted flag in the copy, but the flags of the set itself are not
// carried over: the copy starts with 0, so it does not count as persisted.
qap_oh_t *qap_oh_duplicate(const qap_oh_t *oh)
{
    if (!oh || !oh->options)
        return nullptr;
    qap_oh_t *copy = qap_options_alloc(oh->maxoptions);
    for (int i = 0; i < oh->noptions; i++)
        if (oh->options[i])
            qap_oh_add0(copy, qap_option_dup(oh->options[i]));
    return copy;
}

void qap_oh_copy(const char *id, const qap_oh_t *qeoh, qap_oh_t *oh)
{
    // The id goes in ahead of the copied options. In a set that was empty, it is therefore the one
    // found by look-ups, even if qeoh brings an id option of its own. The copies keep the state
    // they had in qeoh.
    qap_option_add(oh, QAP_OPTION_ID, id);
    if (!qeoh)
        return;
    for (int i = 0; i < qeoh->noptions; i++) {
        const qap_option_t *o = qeoh->options[i];
        if (o && o->key > 0 && !option_deleted(o))
            qap_oh_add0(oh, qap_option_dup(o));
    }
}

void qap_oh_sort(qap_oh_t *oh)
{
    if (!oh || oh->noptions < 2)
        return;
    // std::sort is not stable: options sharing a key may swap places, which can change the one
    // that look-ups find first. The comparison reads every entry, so none of the first noptions
    // slots may be null.
    std::sort(oh->options, oh->options + oh->noptions,
              [](const qap_option_t *a, const qap_option_t *b) { return a->key < b->key; });
}

// From here on qap_option_delete flags these options instead of freeing them, and a changed value
// marks them as updated. Deleted options keep their old state.
void qap_oh_saved(qap_oh_t *oh)
{
    if (!oh)
        return;
    for (int i = 0; i < oh->noptions; i++) {
        qap_option_t *o = oh->options[i];
        if (o && o->key > 0 && !option_deleted(o))
            o->state = QAP_STATE_SAVED;
    }
}

int qap_oh_persisted(const qap_oh_t *oh)
{
    return oh ? (oh->flags & QAP_FLAG_PERSISTED) : 0;
}

// ---- printing ----------------------------------------------------------------------

void qap_option_print(const qap_option_t *option, vbuf_t *vbuf, int flags)
{
    if (!option || !vbuf)
        return;
    const char *p = option->vbuf.ptr;
    int len = (int)option->vbuf.len;
    // The flags are tested in this order and the first match decides; hex wins over all the
    // others.
    if (flags & QAP_FLAG_HEX) {
        vbuf_appendhex2(vbuf, p, len);
    } else if (flags & QAP_FLAG_URLENCODED) {
        vbuf_appendurldata2(vbuf, p, len);
    } else if (flags & QAP_FLAG_CDATAENCODED) {
        vbuf_appendcdata2(vbuf, p, len);
    } else if (flags & QAP_FLAG_CUSTOM_OPTION) {
        // first byte: length of the name, then the name, then the value;
        // a length beyond the text is cut to what is there
        int namelen = len > 0 ? (unsigned char)p[0] : 0;
        // With a first byte of 9 but only 4 bytes in all, the name is cut to 3 bytes and the value
        // becomes empty. Intact data such as a 3 followed by "foobar" gives the name "foo" and the
        // value "bar", printed as "foo=bar", or as "foo: bar" for MIME.
        if (namelen > len - 1)
            namelen = len > 0 ? len - 1 : 0;
        const char *name = len > 0 ? p + 1 : p;
        const char *value = name + namelen;
        int valuelen = len > 0 ? len - 1 - namelen : 0;
        xlog(XLOG_DEBUG2, "%s: custom option has keylen %d, total vbuf len %d, value is `%.*s'\n",
             __func__, namelen, len, valuelen, value);
        vbuf_append2(vbuf, name, namelen);
        if (flags & QAP_FLAG_CUSTOM_OPTION_FOR_MIME) {
            vbuf_append2(vbuf, ": ", 2);
            vbuf_append2(vbuf, value, valuelen);
        } else {
            vbuf_appendbyte(vbuf, '=');
            vbuf_appendurldata2(vbuf, value, valuelen);
        }
    } else {
        vbuf_append2(vbuf, p, len);
    }
}

// Returns 1 for a key without a name, printed like "?123:". qap_print and qap_print_vbuf then
// write the value in hex, since nothing is known about its contents.
int qap_print_fieldname(vbuf_t *vbuf, int key, qap_func_fieldname_t get_string)
{
    const char *name = get_string ? get_string(key) : nullptr;
    int unknown = 0;
    if (name) {
        vbuf_append(vbuf, name);
    } else {
        vbuf_appendbyte(vbuf, '?');
        vbuf_appendint(vbuf, key);
        unknown = 1;
    }
    vbuf_appendbyte(vbuf, ':');
    return unknown;
}

void qap_print(const qap_oh_t *oh, vbuf_t *vbuf, qap_func_fieldname_t get_string,
               const int *binaryfields)
{
    if (!oh || !vbuf)
        return;
    // A rough guess of 40 bytes per option, to save repeated growth while appending; it does not
    // limit the output.
    vbuf_ensure(vbuf, (unsigned)oh->noptions * 40);
    // the keys are option keys unless a protocol's own names are given
    bool keywords = !get_string || get_string == qap_getkeyword;
    for (int i = 0; i < oh->noptions; i++) {
        const qap_option_t *o = oh->options[i];
        if (!o || o->key <= 0 || option_deleted(o))
            continue;
        if (vbuf->len > 0)
            vbuf_appendbyte(vbuf, ' ');
        bool hex = qap_print_fieldname(vbuf, o->key, get_string) != 0;
        // Comes before the hex handling, so passwords are masked even when get_string is null or
        // the key is listed in binaryfields. With a protocol's own names the numbers mean other
        // fields, and the test does not apply.
        if (keywords && qap_is_secret_key(o->key)) {
            vbuf_append(vbuf, zorv_mask_secret(vbuf_tostring(&o->vbuf)));
            continue;
        }
        // binaryfields is a list of keys ended by -1, or null for none. The loop stops as soon as
        // hex is settled, so fields without a name do not search it.
        for (const int *b = binaryfields; !hex && b && *b != -1; b++)
            if (*b == o->key)
                hex = true;
        if (hex)
            vbuf_appendhex2(vbuf, o->vbuf.ptr, (int)o->vbuf.len);
        else
            vbuf_append2(vbuf, o->vbuf.ptr, (int)o->vbuf.len);
    }
}

void qap_print_int(vbuf_t *vbuf, int value, int key, qap_func_fieldname_t get_string)
{
    if (!vbuf)
        return;
    vbuf_appendbyte(vbuf, ' ');
    qap_print_fieldname(vbuf, key, get_string);
    vbuf_appendint(vbuf, value);
}

void qap_print_vbuf(vbuf_t *vbuf, const vbuf_t *value, int key, qap_func_fieldname_t get_string,
                    int flag)
{
    // An empty value prints nothing at all, not even its field name, while qap_print_int prints
    // zeros too.
    if (!vbuf || !value || value->len == 0)
        return;
    vbuf_appendbyte(vbuf, ' ');
    bool unknown = qap_print_fieldname(vbuf, key, get_string) != 0;
    if (unknown || (flag & QAP_FLAG_HEX))
        vbuf_appendhex2(vbuf, value->ptr, (int)value->len);
    else
        vbuf_append2(vbuf, value->ptr, (int)value->len);
}

// ---- status and operation names -------------------------------------------------

const char *const qapstatusstrings[12] = {
    "UNKNOWN",  "DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED",
    "REJECTED", "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN",
};

const char *qap_getstatusstr(int status)
{
    // The bounds check guards the array index: qap_getstatus passes numbers on unchecked, so
    // values outside the range do arrive here.
    if (status < QAP_STATUS_FIRST || status > QAP_STATUS_LAST)
        return "UNKNOWN";
    return qapstatusstrings[status];
}

int qap_getstatus(const char *statusstr)
{
    if (!statusstr)
        return QAP_STATUS_UNKNOWN;
    if (*statusstr) {
        int v;
        bool range;
        const char *end = nullptr;
        // Only text that is a decimal number to its end counts as one, and it is returned without
        // a range check: "42" gives 42. Something like "12abc" goes on to the comparison of names,
        // which ignores case, and ends as QAP_STATUS_NOT_SET.
        if (read_int(statusstr, 10, &v, &range, &end) && *end == '\0')
            return v;
    }
    for (int s = QAP_STATUS_FIRST; s <= QAP_STATUS_LAST; s++)
        if (strcasecmp(statusstr, qapstatusstrings[s]) == 0)
            return s;
    return QAP_STATUS_NOT_SET;
}

const char *qap_opname(int op)
{
    // Responses are numbered as the request code plus QAP_OP_RESPONSE: QAP_OP_RESPONSE + 4 is
    // reduced to 4 and gives "BEGINBATCH_RESP", plain 4 gives "BEGINBATCH".
    bool resp = op > QAP_OP_RESPONSE;
    int code = resp ? op - QAP_OP_RESPONSE : op;
    for (const auto &o : opnames)
        if (o.code == code)
            return resp ? o.resp : o.name;
    return "UNKNOWN";
}

} // extern "C"
