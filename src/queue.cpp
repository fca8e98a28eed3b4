// Message entries: creation and release, the option accessors, the option
// walk, the XML form, expiry and the entry lock; the copy of an entry, the
// data coding scheme, the key-value print, the queue file import and the
// shut-down flush.
#include "queue.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "charset.h"
#include "dirinfo.h"
#include "list.h"
#include "log.h"
#include "matcher.h"
#include "memory.h"
#include "mutex.h"
#include "orphans.h"
#include "periodiclog.h"
#include "qe-db.h"
#include "routelog.h"
#include "string.h"
#include "tree.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Installed once at start-up by the neighbouring modules, read afterwards
// without a lock (the installer runs before other threads handle entries).
qe_hooks_t g_hooks = {};

// flags argument of the after-send handling: every part acknowledged
constexpr int AFTER_SEND_ALL_ACKED = 0x1000000;

// Set at creation and again when MSGTYPE is deleted, so that reading the type of an entry finds a
// value in both cases.
constexpr int MSGTYPE_DEFAULT = QAP_MSGTYPE_NORMAL;

// ---- where each key lives --------------------------------------------------

struct member_t {
    // The key under which the member is initialised at creation and found again through
    // kMemberIndex. A key may appear once in the table, as the index keeps one position per key.
    int key;
    // Distance in bytes from the start of a QE. Because it is an offset and not a pointer, one
    // table serves every entry: creation, release, duplication and lookup by key all go through
    // it. The walk does not: it names its members by hand, so a new embedded option has to be
    // added to both.
    size_t offset;
    bool string; // a string member: the string write stores the bytes as they are
};

// The embedded options, in member order.
constexpr member_t kMembers[] = {
    {QAP_OPTION_CONNECTOR, offsetof(QE, connector), true},
    {QAP_OPTION_DESTADDR, offsetof(QE, destaddr), true},
    {QAP_OPTION_DLR, offsetof(QE, dlr), false},
    {QAP_OPTION_MESSAGE, offsetof(QE, message), true},
    {QAP_OPTION_MSGTYPE, offsetof(QE, msgtype), false},
    {QAP_OPTION_ORIGDESTADDR, offsetof(QE, origdestaddr), true},
    {QAP_OPTION_ORIGSOURCEADDR, offsetof(QE, origsourceaddr), true},
    {QAP_OPTION_QPRIORITY, offsetof(QE, qpriority), false},
    {QAP_OPTION_ROUTE, offsetof(QE, route), true},
    {QAP_OPTION_SMSCID, offsetof(QE, smscid), true},
    {QAP_OPTION_SOURCEADDR, offsetof(QE, sourceaddr), true},
    {QAP_OPTION_STARTMSECS, offsetof(QE, startmsecs), false},
    {QAP_OPTION_STARTSECS, offsetof(QE, startsecs), false},
    {QAP_OPTION_VP, offsetof(QE, vp), false},
    {QAP_OPTION_CHARCODE, offsetof(QE, charcode), false},
    {QAP_OPTION_CHARGE, offsetof(QE, charge), true},
    {QAP_OPTION_CHARGE_COST, offsetof(QE, charge_cost), true},
    {QAP_OPTION_CHARGE_RESELLER, offsetof(QE, charge_reseller), true},
    {QAP_OPTION_DCS, offsetof(QE, dcs), false},
    {QAP_OPTION_DESTADDRNPI, offsetof(QE, destaddrnpi), false},
    {QAP_OPTION_DESTADDRTON, offsetof(QE, destaddrton), false},
    {QAP_OPTION_STATUS, offsetof(QE, qapstatus), false},
    {QAP_OPTION_MSGCLASS, offsetof(QE, msgclass), false},
    {QAP_OPTION_MESSAGEMODE, offsetof(QE, msgmode), false},
    {QAP_OPTION_PDUSEQMAX, offsetof(QE, npdus), false},
    {QAP_OPTION_PRIORITY, offsetof(QE, priority), false},
    {QAP_OPTION_SMSCOP, offsetof(QE, smscop), false},
    {QAP_OPTION_SOURCEADDRNPI, offsetof(QE, sourceaddrnpi), false},
    {QAP_OPTION_SOURCEADDRTON, offsetof(QE, sourceaddrton), false},
    {QAP_OPTION_SOURCESUBADDRESS, offsetof(QE, sourcesubaddr), true},
    {QAP_OPTION_USERNAME, offsetof(QE, username), true},
};

// Valid keys run from 1 to kKeySlots - 1. member_of turns away anything outside that range before
// it indexes the array.
constexpr int kKeySlots = QAP_KEYWORD_SLOTS;

// index into kMembers by key, -1 for keys without an embedded option
constexpr std::array<signed char, kKeySlots> kMemberIndex = [] {
    // The array starts at zero, and zero is the valid position of the first kMembers row, so each
    // slot has to be set to -1 before the real positions go in.
    std::array<signed char, kKeySlots> a{};
    for (auto &v : a)
        v = -1;
    // This runs at compile time, so a key beyond the array stops the build instead of writing
    // outside it. Positions are held in a signed char, which limits the table to 128 rows.
    for (size_t i = 0; i < sizeof kMembers / sizeof kMembers[0]; i++)
        a[(size_t)kMembers[i].key] = (signed char)i;
    return a;
}();

// The offset must come from kMembers, whose rows all name qap_option_t members; the cast is not
// checked in any way.
qap_option_t *member_at(QE *qe, size_t offset)
{
    return (qap_option_t *)((char *)qe + offset);
}

// Finds the table row of a key in constant time. Null means the key has no embedded option, and
// callers then look at the plain fields, the header or the option set.
const member_t *member_of(int key)
{
    if (key <= 0 || key >= kKeySlots || kMemberIndex[(size_t)key] < 0)
        return nullptr;
    return &kMembers[(size_t)kMemberIndex[(size_t)key]];
}

// Gives the embedded option whether it is set or marked deleted; the caller has to tell the two
// apart.
qap_option_t *embedded(QE *qe, int key)
{
    const member_t *m = member_of(key);
    return m ? member_at(qe, m->offset) : nullptr;
}

const qap_option_t *embedded(const QE *qe, int key)
{
    // The const is dropped only to compute an address, and the result is const again, so a reader
    // of a const entry cannot write through it.
    return embedded(const_cast<QE *>(qe), key);
}

// These five values live inside the parsed header, not in an option. The list must stay equal to
// the cases of header_field: store_number, qe_option_getint and qe_option_delete dereference its
// result without a null check once this function has said yes.
bool is_header_key(int key)
{
    switch (key) {
    case QAP_OPTION_SOURCEPORT:
    case QAP_OPTION_DESTPORT:
    case QAP_OPTION_CONCATSMSREF:
    case QAP_OPTION_CONCATSMSSEQ:
    case QAP_OPTION_CONCATSMSMAX:
        return true;
    default:
        return false;
    }
}

// Keys whose text the string write reads as a number for a member: the
// embedded integer options, the header fields and the plain members.
bool is_int_member_key(int key)
{
    // The header keys come first because they have no row in kMembers and would otherwise be
    // answered with false.
    if (is_header_key(key))
        return true;
    switch (key) {
    case QAP_OPTION_DELTIME:
    case QAP_OPTION_INSTANCE:
    case QAP_OPTION_ENDSECS:
    case QAP_OPTION_ENDMSECS:
        return true;
    case QAP_OPTION_CHARCODE: // its text is a charset name
        return false;
    default: {
        const member_t *m = member_of(key);
        return m && !m->string;
    }
    }
}

// Keys whose text has a place of its own (string write, step 2).
bool is_string_key(int key)
{
    // Must agree with the cases of store_string. store_number turns a number into text for these
    // keys and qe_option_add0 hands them over, and both ignore the result of store_string, so a
    // key listed only here would lose its value without a word.
    switch (key) {
    case QAP_OPTION_ID:
    case QAP_OPTION_UDH:
    case QAP_OPTION_CHARCODE:
    case QAP_OPTION_REMOTEIP:
    case QAP_OPTION_XUSERNAME:
        return true;
    default: {
        const member_t *m = member_of(key);
        return m && m->string;
    }
    }
}

// Returns the address of the field, so that one mapping serves reading, writing and unsetting. The
// header must exist; only a key outside is_header_key gives null.
int *header_field(udh_t *udh, int key)
{
    switch (key) {
    case QAP_OPTION_SOURCEPORT:
        return &udh->sourceport;
    case QAP_OPTION_DESTPORT:
        return &udh->destport;
    case QAP_OPTION_CONCATSMSREF:
        return &udh->concatref;
    case QAP_OPTION_CONCATSMSSEQ:
        return &udh->concatseq;
    case QAP_OPTION_CONCATSMSMAX:
        return &udh->concatmax;
    default:
        return nullptr;
    }
}

// ---- numbers and texts ---------------------------------------------------------

// A bounded, NUL-terminated copy of the start of a value for the C number
// and name readers; longer texts are not numbers or names anyway.
struct short_text {
    // Room for 71 bytes and the terminator. A longer value is cut, which read_c_number notices by
    // comparing the given length with the length of the copy.
    char buf[72];
    short_text(const char *bytes, int len)
    {
        // A negative length counts as zero, and with zero nothing is copied, so bytes may then be
        // null.
        size_t n = len > 0 ? (size_t)len : 0;
        if (n >= sizeof buf)
            n = sizeof buf - 1;
        if (n)
            memcpy(buf, bytes, n);
        buf[n] = '\0';
    }
};

// Reads a number in C notation (decimal, 0x hexadecimal, leading-0 octal)
// from the start of the text; false when it holds none.
bool read_c_number(const char *bytes, int len, int64_t *out, bool *whole = nullptr)
{
    // The copy is needed because strtoll reads up to a NUL and the value comes with a length only.
    // A NUL inside the value ends the number there.
    short_text t(bytes, len);
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(t.buf, &end, 0);
    // No digit was consumed. Text after a number is accepted: "12abc" gives 12 and true, and only
    // the whole flag tells that something was left over.
    if (end == t.buf)
        return false;
    // Whole means that nothing but blanks or line ends follows the number, that it did not
    // overflow 64 bits, and that the copy was neither cut nor ended early by a NUL. "0x10 " is
    // whole with value 16, "12abc" is not.
    if (whole) {
        while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
            end++;
        *whole = *end == '\0' && errno != ERANGE && (size_t)len == strlen(t.buf);
    }
    *out = (int64_t)v;
    return true;
}

// Decides between the INT and INT64 forms: 2147483647 still fits, 2147483648 does not.
bool fits_int(int64_t v)
{
    return v >= INT_MIN && v <= INT_MAX;
}

// Logging is all that happens to a write of MESSAGELEN, since the length is worked out from the
// message when it is read. The value is cut to int for the log line.
void warn_messagelen(const char *func, int64_t value, const QE *qe)
{
    xlog(XLOG_WARNING, "%s: Trying to set message len to %d on message %s\n", func, (int)value,
         qe->id_s);
}

// Keeps the two forms of the id in step: the number for qe_id_i and its decimal text for qe_id_s,
// the walk and the print.
void set_id_number(QE *qe, int64_t id)
{
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)id);
}

// A text id that is a whole number in C notation is kept as that number in
// decimal. Any other text (a UUID id, for instance) is kept as it is, cut
// to the field, so that an entry read back from a store or an export keeps
// the id under which it was reported.
void set_id_text(QE *qe, const char *bytes, int len)
{
    // "0x10" becomes the number 16 with the text "16". An id such as "12-ab" reads as a number
    // too, but it is not whole, so it goes on as text and keeps all its characters.
    int64_t n;
    bool whole = false;
    if (read_c_number(bytes, len, &n, &whole) && whole) {
        set_id_number(qe, n);
        return;
    }
    // The copy stops at the first NUL, at the given length, or one short of the field, whichever
    // comes first, which leaves room for the terminator.
    size_t l = 0;
    while (l < (size_t)len && l < sizeof qe->id_s - 1 && bytes[l] != '\0')
        l++;
    memcpy(qe->id_s, bytes, l);
    qe->id_s[l] = '\0';
    // A text id has no number. Zero also replaces the number of an earlier id, so that qe_id_i
    // does not report a stale one.
    qe->id_private = 0;
}

// Creates the header on the first write of a port or concatenation field. Reading and deleting
// such a field do not create one.
udh_t *header_for_write(QE *qe)
{
    if (!qe->udh)
        qe->udh = udh_create(UDH_FLAG_ALWAYS_CONCAT);
    return qe->udh;
}

// The form in which a number is written. INT narrows the value to int, so callers choose it only
// after fits_int or for a value that was an int already; the ID is the exception, as its number is
// stored whole under each kind.
enum class kind_t { INT, INT64, TIME };

// Overwrites an option that exists already. It does not look at the key, so the caller must have
// picked the right option.
void set_option_number(qap_option_t *o, int64_t v, kind_t kind)
{
    switch (kind) {
    case kind_t::INT:
        qap_option_setint(o, (int)v);
        break;
    case kind_t::INT64:
        qap_option_setint64(o, v);
        break;
    case kind_t::TIME:
        qap_option_settime(o, (time_t)v);
        break;
    }
}

// DELTIME and INSTANCE are held in the option set as well, once: the first
// option of the key (live, else deleted and reused) takes the value.
void oh_set_single(qap_oh_t *oh, int key, int64_t v, kind_t kind)
{
    // A live option is preferred, then a deleted one is brought back, and only then is one added.
    // A second write of DELTIME therefore changes the first option and does not leave two of them
    // in the set.
    qap_option_t *o = qap_option_get0(oh, key);
    if (!o)
        o = qap_oh_get_deleted(oh, key);
    if (o) {
        set_option_number(o, v, kind);
        return;
    }
    switch (kind) {
    case kind_t::INT:
        qap_option_addint(oh, key, (int)v);
        break;
    case kind_t::INT64:
        qap_option_addint64(oh, key, v);
        break;
    case kind_t::TIME:
        qap_option_addtime(oh, key, (time_t)v);
        break;
    }
}

// Declared early because store_number passes numbers for text keys to it. The call goes one way
// only: store_string does not call back, so there is no endless recursion.
bool store_string(QE *qe, int key, const char *bytes, int len);

// Puts a number in the key's place: its member, the header, a plain field,
// or the option set. MESSAGELEN is computed and never stored.
void store_number(QE *qe, int key, int64_t v, kind_t kind, const char *func)
{
    // Keys of zero and below mark no option here, as in the walk, and are dropped.
    if (key <= 0)
        return;
    // A header field is an int, so a larger value is cut to 32 bits. Writing one field creates the
    // header when the entry has none.
    if (is_header_key(key)) {
        *header_field(header_for_write(qe), key) = (int)v;
        return;
    }
    switch (key) {
    case QAP_OPTION_MESSAGELEN:
        warn_messagelen(func, v, qe);
        return;
    case QAP_OPTION_ID:
        // The ID is handled before the text keys below, so the number is kept directly and not
        // sent through text and parsed again.
        set_id_number(qe, v);
        return;
    case QAP_OPTION_DELTIME:
        // DELTIME and INSTANCE are kept twice: the plain field answers the typed reads, while the
        // copy in the option set is what the walk and qe_print find. Both have to change together,
        // here, in qe_option_add0 and in qe_option_delete.
        qe->deltime = (time_t)v;
        oh_set_single(&qe->oh, key, v, kind);
        return;
    case QAP_OPTION_INSTANCE:
        qe->instance = (int32_t)v;
        oh_set_single(&qe->oh, key, v, kind);
        return;
    case QAP_OPTION_ENDSECS:
        qe->endsecs = (time_t)v;
        return;
    case QAP_OPTION_ENDMSECS:
        qe->endmsecs = (int32_t)v;
        return;
    case QAP_OPTION_UDH:
        break; // no number is a header: kept in the option set
    default:
        // Writing the number 42 to CONNECTOR stores the text "42". CHARCODE comes this way as
        // well, so its number is read by charcode_parse like a name. The longest 64-bit number
        // takes 20 characters with its sign, which fits the buffer.
        if (is_string_key(key)) {
            // a number for a text member is its decimal text
            char text[24];
            int n = snprintf(text, sizeof text, "%lld", (long long)v);
            store_string(qe, key, text, n);
            return;
        }
        // An embedded option exists once per entry, so the write replaces its value; setting it
        // also ends a deleted state.
        if (qap_option_t *m = embedded(qe, key)) {
            set_option_number(m, v, kind);
            return;
        }
        break;
    }
    // What arrives here has no place of its own and goes to the option set. INT first reuses a
    // deleted option of the key, the other two kinds add one. Adding does not look for a live
    // option, so a caller that wants a single value has to use a replace call.
    switch (kind) {
    case kind_t::INT: {
        qap_option_t *o = qap_oh_get_deleted(&qe->oh, key);
        if (o)
            qap_option_setint(o, (int)v);
        else
            qap_option_addint(&qe->oh, key, (int)v);
        break;
    }
    case kind_t::INT64:
        qap_option_addint64(&qe->oh, key, v);
        break;
    case kind_t::TIME:
        qap_option_addtime(&qe->oh, key, (time_t)v);
        break;
    }
}

// The string write's own places (ID, header, charset, the vbufs, the text
// members); false for every other key.
bool store_string(QE *qe, int key, const char *bytes, int len)
{
    // Each case replaces the former value. False means that nothing was stored and the caller must
    // find another place, which is how add_string moves on to the numbers and the option set.
    switch (key) {
    case QAP_OPTION_ID:
        set_id_text(qe, bytes, len);
        return true;
    case QAP_OPTION_UDH:
        // The parser is given the present header and its result takes the place of the pointer, so
        // the old pointer must not be used after the call.
        qe->udh = udh_parse(qe->udh, bytes, nullptr, len);
        return true;
    case QAP_OPTION_CHARCODE: {
        short_text t(bytes, len);
        int code = charcode_parse(t.buf);
        // A charset name that charcode_parse does not know becomes LATIN1, so the write leaves a
        // usable charset and not a negative code.
        qap_option_setint(&qe->charcode, code < 0 ? CHARCODE_LATIN1 : code);
        return true;
    }
    case QAP_OPTION_REMOTEIP:
        // The buffer is emptied first, because the append would otherwise put the new address
        // behind the old one.
        vbuf_init(&qe->remoteip);
        vbuf_append2(&qe->remoteip, bytes, len);
        return true;
    case QAP_OPTION_XUSERNAME:
        vbuf_init(&qe->xusername);
        vbuf_append2(&qe->xusername, bytes, len);
        return true;
    default: {
        const member_t *m = member_of(key);
        if (!m || !m->string)
            return false;
        qap_option_setstring(member_at(qe, m->offset), bytes, len);
        return true;
    }
    }
}

// The common path of the text writes. It tries the places in order: MESSAGELEN is only logged,
// store_string takes its own keys, the integer keys are parsed, and the rest goes to the option
// set. func is the name shown in the log.
void add_string(QE *qe, int key, const char *bytes, int len, const char *func)
{
    if (!qe || key <= 0 || len < 0)
        return;
    // Null bytes stand for an empty value, not for a removal; the replace calls treat null as a
    // removal before they get here.
    if (!bytes) {
        bytes = "";
        len = 0;
    }
    if (key == QAP_OPTION_MESSAGELEN) {
        short_text t(bytes, len);
        warn_messagelen(func, strtol(t.buf, nullptr, 10), qe);
        return;
    }
    if (store_string(qe, key, bytes, len))
        return;
    // The old value is removed before parsing. Writing "0x10" to DCS gives 16, while "abc" or an
    // empty text leaves DCS deleted and not at its earlier value.
    if (is_int_member_key(key)) {
        // a value that is no number leaves the key deleted
        qe_option_delete(qe, key);
        int64_t v;
        if (len == 0 || !read_c_number(bytes, len, &v))
            return;
        // A number beyond int is passed on as INT64, so a place that can hold 64 bits receives it
        // uncut.
        store_number(qe, key, v, fits_int(v) ? kind_t::INT : kind_t::INT64, func);
        return;
    }
    // Reusing a deleted option keeps the set from growing when a key is deleted and written again.
    // A new option belongs to the set once it has been added.
    qap_option_t *o = qap_oh_get_deleted(&qe->oh, key);
    if (o)
        qap_option_setstring(o, bytes, len);
    else
        qap_oh_add0(&qe->oh, qap_option_create_string(key, bytes, len));
}

bool option_is_number(const qap_option_t *o)
{
    return o->valuetype == QAP_TYPE_INT || o->valuetype == QAP_TYPE_INT64 ||
           o->valuetype == QAP_TYPE_TIME;
}

// A time stays a time whatever its size. Other numbers take the smallest form that holds them,
// whatever type the option had.
kind_t kind_of(const qap_option_t *o, int64_t v)
{
    if (o->valuetype == QAP_TYPE_TIME)
        return kind_t::TIME;
    return fits_int(v) ? kind_t::INT : kind_t::INT64;
}

// ---- release --------------------------------------------------------------------

// The arrays are the entry's, their elements are not.
void free_array(pbuf_t *p)
{
    if (!p)
        return;
    // Set before the release, since pbuf_free would otherwise apply the array's own release
    // function to elements that belong to someone else.
    p->func_free = PBUF_NOFREE;
    pbuf_free(p);
}

// ---- walk ------------------------------------------------------------------------

struct walk_t {
    // Not const, because a visitor may change the options it is given and because the header step
    // writes the state back to the entry.
    QE *qe;
    qe_func_option_t func;
    void *arg;
    // 0 visits what is set, 1 what is deleted or absent. The tests compare for equality with 0 or
    // 1, so walk() reduces the caller's flag first; a raw 2 would match nothing.
    int deleted;

    // an embedded option: present when set
    void member(qap_option_t *m) const
    {
        if ((qap_option_isdeleted(m) ? 1 : 0) == deleted)
            func(m, arg);
    }

    // an embedded option that is also left out while it holds its plain
    // value (PRIORITY 0, MESSAGEMODE -1, PDUSEQMAX 0)
    template <class Pred> void member_if(qap_option_t *m, Pred wanted) const
    {
        // An option that holds its plain value is reported in neither pass: it is not worth
        // writing, but it has not been removed either. PRIORITY 0 is thus skipped with deleted 0
        // and with deleted 1, while a deleted PRIORITY shows up in the second pass.
        if (qap_option_isdeleted(m)) {
            if (deleted)
                func(m, arg);
        } else if (!deleted && wanted(qap_option_getint(m, 0))) {
            func(m, arg);
        }
    }

    // a value that is not an option: made into one for the call
    void transient_string(int key, bool present, const char *p, int len) const
    {
        // A value that is present belongs to the first pass and an absent one to the second, where
        // the visitor gets an option with its key and no value.
        if ((present ? 0 : 1) != deleted)
            return;
        qap_option_t o;
        qap_option_init_with_key(&o, key);
        // an id or an address fits on the stack: a walk per stored
        // message costs no heap block for them
        char store[64];
        // The option lives only for the duration of the call. A visitor that wants to keep it must
        // duplicate it, as copy_option does, and a change it makes to the value does not reach the
        // entry.
        if (present) {
            vbuf_initbuf(&o.vbuf, store, sizeof store);
            qap_option_setstring(&o, p, len);
        }
        func(&o, arg);
        // Needed although the option is on the stack, because a text larger than the store may
        // have made it allocate.
        qap_option_clear(&o);
    }

    void transient_number(int key, bool present, int64_t v, bool time) const
    {
        // Same rule as for the texts: present goes with pass 0, absent with pass 1. The time flag
        // selects the option type, so that ENDSECS arrives as a time and ENDMSECS as an int.
        if ((present ? 0 : 1) != deleted)
            return;
        qap_option_t o;
        qap_option_init_with_key(&o, key);
        if (present) {
            if (time)
                qap_option_settime(&o, (time_t)v);
            else
                qap_option_setint(&o, (int)v);
        }
        func(&o, arg);
        qap_option_clear(&o);
    }

    void header() const
    {
        // the longest header is UDH_MAXLEN bytes: no heap block per walk
        char store[1024];
        vbuf_t bin;
        // The header is kept parsed, so its bytes are produced anew for each walk. The option
        // counts as present when bytes come out, not when the structure exists: a header whose
        // fields are all unset is reported as absent.
        vbuf_initbuf(&bin, store, sizeof store);
        if (qe->udh)
            udh_generate(qe->udh, &bin);
        bool present = bin.len > 0;
        if ((present ? 0 : 1) == deleted) {
            qap_option_t o;
            if (present)
                qap_option_init_string(&o, QAP_OPTION_UDH, bin.ptr, (int)bin.len);
            else
                qap_option_init_with_key(&o, QAP_OPTION_UDH);
            // The option made here is temporary, but its state must outlast the walk. The entry's
            // udh_state is put in before the call and read back afterwards, so a visitor that
            // marks the option as saved has that remembered, and qe_update_udh can later tell an
            // update from a new header.
            if (qe->udh_state)
                o.state = qe->udh_state;
            func(&o, arg);
            qe->udh_state = o.state;
            qap_option_clear(&o);
        }
        vbuf_freeptr(&bin);
    }

    void option_set() const
    {
        // by index: the visitor may change an option, not the set
        for (int i = 0; i < qe->oh.noptions; i++) {
            // Empty slots and keys of zero or below are passed over. The count is read again in
            // each round.
            qap_option_t *o = qe->oh.options[i];
            if (o && o->key > 0 && (qap_option_isdeleted(o) ? 1 : 0) == deleted)
                func(o, arg);
        }
    }
};

// The order is fixed: the ID first, then the embedded and plain values, then the option set. The
// XML print and qe_copy_to_oh both take their order from here. DELTIME and INSTANCE have no step
// of their own, as their copies in the option set are visited at the end.
void walk(QE *qe, qe_func_option_t func, void *arg, int deleted)
{
    const walk_t w{qe, func, arg, deleted ? 1 : 0};
    w.transient_string(QAP_OPTION_ID, qe->id_s[0] != '\0', qe->id_s, (int)strlen(qe->id_s));
    w.member(&qe->sourceaddr);
    w.member(&qe->sourceaddrton);
    w.member(&qe->sourceaddrnpi);
    w.member(&qe->sourcesubaddr);
    w.member(&qe->destaddr);
    w.member(&qe->destaddrton);
    w.member(&qe->destaddrnpi);
    w.header();
    w.member(&qe->message);
    w.member(&qe->vp);
    w.member(&qe->dlr);
    w.member(&qe->username);
    w.member(&qe->msgtype);
    w.member(&qe->msgclass);
    w.member(&qe->charcode);
    w.member_if(&qe->priority, [](int v) { return v == 1 || v == 2; });
    w.transient_string(QAP_OPTION_REMOTEIP, qe->remoteip.len > 0, qe->remoteip.ptr,
                       (int)qe->remoteip.len);
    w.member(&qe->smscop);
    w.member(&qe->route);
    w.member_if(&qe->msgmode, [](int v) { return v > 0; });
    w.member(&qe->connector);
    w.member(&qe->qapstatus);
    w.member(&qe->smscid);
    w.member(&qe->startsecs);
    w.member(&qe->startmsecs);
    // Here an end time of 0 counts as absent, just like the -1 set at creation. The milliseconds
    // need another mark for unset, INT32_MIN, because 0 is an ordinary value for them.
    w.transient_number(QAP_OPTION_ENDSECS, qe->endsecs > 0, qe->endsecs, true);
    w.transient_number(QAP_OPTION_ENDMSECS, qe->endmsecs != INT32_MIN, qe->endmsecs, false);
    w.member(&qe->dcs);
    w.member(&qe->qpriority);
    w.transient_string(QAP_OPTION_XUSERNAME, qe->xusername.len > 0, qe->xusername.ptr,
                       (int)qe->xusername.len);
    w.member_if(&qe->npdus, [](int v) { return v > 0; });
    w.member(&qe->origsourceaddr);
    w.member(&qe->origdestaddr);
    w.member(&qe->charge);
    w.member(&qe->charge_cost);
    w.member(&qe->charge_reseller);
    w.option_set();
}

// ---- XML --------------------------------------------------------------------------

bool is_binary_key(int key)
{
    // These keys are written as hexadecimal whatever they contain, so a reader can rely on the
    // encoding by key. Other keys switch to hexadecimal only when needs_hex finds a reason.
    switch (key) {
    case QAP_OPTION_SOURCESUBADDRESS:
    case QAP_OPTION_DESTSUBADDRESS:
    case QAP_OPTION_UDH:
    case QAP_OPTION_MESSAGE:
    case QAP_OPTION_HEADER:
    case QAP_OPTION_KEYWORD:
    case QAP_OPTION_QUOTEDREPLY:
    case QAP_OPTION_ITSSESSIONINFO:
    case QAP_OPTION_XSER_EXTRA:
        return true;
    default:
        return false;
    }
}

// XML 1.0 carries no control character but tab, line feed and carriage
// return, not even as a character reference.
bool needs_hex(const qap_option_t *o)
{
    // Read as unsigned so that bytes from 0x80 up are not taken for negative numbers and mistaken
    // for control characters. A byte 0x07 asks for hexadecimal; a line feed, 0x0A, does not.
    const unsigned char *p = (const unsigned char *)o->vbuf.ptr;
    for (uint32_t i = 0; i < o->vbuf.len; i++)
        if (p[i] < 0x20 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r')
            return true;
    return false;
}

// Writes one element per option, such as " <connector>abc</connector>". The output buffer comes in
// through arg, since the walk passes that pointer on untouched.
void print_xml_option(qap_option_t *o, void *arg)
{
    vbuf_t *out = (vbuf_t *)arg;
    if (o->key <= 0)
        return;
    char name[QAP_KEYWORD_MAXLEN + 8];
    const char *kw = qap_getkeyword(o->key);
    int namelen;
    // Keywords become lower-case element names by adding 32 to the letters A to Z, which does not
    // depend on the locale. A key without a keyword is written as num_ and its number, because an
    // element name must not begin with a digit.
    if (kw) {
        namelen = 0;
        for (; kw[namelen] && namelen < (int)sizeof name - 1; namelen++)
            name[namelen] = (kw[namelen] >= 'A' && kw[namelen] <= 'Z') ? (char)(kw[namelen] + 32)
                                                                       : kw[namelen];
        name[namelen] = '\0';
    } else {
        namelen = snprintf(name, sizeof name, "num_%d", o->key);
    }
    // The choice is made once, as the attribute and the printed form have to agree: a reader
    // decodes according to the attribute.
    bool hex = is_binary_key(o->key) || needs_hex(o);
    vbuf_append2(out, " <", 2);
    vbuf_append2(out, name, namelen);
    if (hex)
        vbuf_append(out, " encoding='hex'>");
    else
        vbuf_appendbyte(out, '>');
    qap_option_print(o, out, hex ? QAP_FLAG_HEX : QAP_FLAG_CDATAENCODED);
    vbuf_append2(out, "</", 2);
    vbuf_append2(out, name, namelen);
    vbuf_append2(out, ">\n", 2);
}

void copy_option(qap_option_t *o, void *arg)
{
    // The walk hands out options that belong to the entry or to its stack, so the target set gets
    // a duplicate that it owns.
    qap_oh_add0((qap_oh_t *)arg, qap_option_dup(o));
}

} // namespace

extern "C" {

// ---- neighbours -----------------------------------------------------------------

void qe_set_hooks(const qe_hooks_t *hooks)
{
    // The whole table is replaced, so an installer that wants to add to it must read it with
    // qe_get_hooks first. Null clears all the hooks, after which the code here uses its answers
    // for none.
    if (hooks)
        g_hooks = *hooks;
    else
        g_hooks = qe_hooks_t{};
}

void qe_get_hooks(qe_hooks_t *hooks)
{
    if (hooks)
        *hooks = g_hooks;
}

// ---- creation and release ---------------------------------------------------------

} // extern "C"

namespace {

// An entry and its lock in one block: one allocation fewer for every
// message, and no small block left behind for the allocator to merge
// again before the next entry's large one.
struct qe_block_t {
    // Must stay the first member. qe_free0 passes the QE pointer to zorv_free, and that is the
    // address of the block only while the entry sits at its very start.
    QE qe;
    mutex_t lock;
};

// The block starts zeroed, so a field that neither creation nor duplication sets is 0 or null, and
// the release relies on that for its null tests. The lock is part of the block: it is ended with
// pthread_mutex_destroy and must not be freed by itself.
QE *qe_alloc()
{
    qe_block_t *b = (qe_block_t *)zorv_calloc(1, sizeof(qe_block_t));
    pthread_mutex_init(&b->lock.mutex, nullptr);
    b->qe.lock = &b->lock;
    return &b->qe;
}

} // namespace

extern "C" {

// The time is the one until which the entry is held, stored in holduntil. The other create
// functions all end here, so defaults belong in this function; qe_duplicate bypasses it and copies
// the fields one by one.
QE *qe_create_at2(time_t secs, int usecs)
{
    QE *qe = qe_alloc();
    // The marks for "not set". Zero would not do, because it is a valid millisecond, instance and
    // time. qe_option_delete puts the same marks back.
    qe->endmsecs = INT32_MIN;
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    qap_oh_init(&qe->oh, 8);
    qe->holduntil.tv_sec = secs;
    qe->holduntil.tv_usec = usecs;
    // Gives each embedded option its key and no value. It must come before the defaults below,
    // which would be wiped by a later initialisation.
    for (const member_t &m : kMembers)
        qap_option_init_with_key(member_at(qe, m.offset), m.key);
    qap_option_setint(&qe->msgtype, MSGTYPE_DEFAULT);
    qap_option_setint(&qe->qapstatus, QAP_STATUS_QUEUED);
    qap_option_setint(&qe->msgmode, QAP_MESSAGEMODE_NOT_SET);
    qap_option_setint(&qe->priority, QAP_PRIORITY_NORMAL);
    qap_option_setint(&qe->qpriority, 3);
    vbuf_init0(&qe->remoteip);
    vbuf_init0(&qe->xusername);
    return qe;
}

QE *qe_create_at(time_t secs)
{
    return qe_create_at2(secs, 0);
}

QE *qe_create_at_timeval(const struct timeval *tv)
{
    // Without a time the entry is due now.
    if (!tv)
        return qe_create();
    return qe_create_at2(tv->tv_sec, (int)tv->tv_usec);
}

QE *qe_create(void)
{
    // the program clock, which the queues compare hold times against
    time_t secs;
    int usecs;
    xgettime2(&secs, &usecs);
    return qe_create_at2(secs, usecs);
}

// Releases the memory and nothing else: a record in a store stays and domaininfo is not given
// back. Those two are the work of qe_free2, which calls this last.
void qe_free0(QE *qe)
{
    if (!qe)
        return;
    // while the options are still there
    if (qe->dlr_proxydata && g_hooks.dlr_proxydata_free)
        g_hooks.dlr_proxydata_free(qe);
    qap_oh_destroy(&qe->oh);
    udh_free(qe->udh);
    zorv_free(qe->fetched_for);
    // Clears what the embedded options hold; the options themselves are part of the block and go
    // with it.
    for (const member_t &m : kMembers)
        qap_option_clear(member_at(qe, m.offset));
    vbuf_freeptr(&qe->remoteip);
    vbuf_freeptr(&qe->xusername);
    if (qe->mms && g_hooks.mms_free)
        g_hooks.mms_free(qe->mms);
    free_array(qe->preferredroute);
    free_array(qe->parts);
    free_array(qe->merged_parts);
    if (qe->url && g_hooks.url_free)
        g_hooks.url_free(qe->url);
    zorv_free(qe->dlr_proxydata);
    // The owner's function is used when there is one, since proxydata may hold pointers of its
    // own. Without it the data is taken as a single zorv block.
    if (qe->proxydata) {
        if (qe->proxydata_free)
            qe->proxydata_free(qe->proxydata);
        else
            zorv_free(qe->proxydata);
    }
    if (qe->entryinfo && g_hooks.entryinfo_free)
        g_hooks.entryinfo_free(qe->entryinfo);
    pthread_mutex_destroy(&qe->lock->mutex); // part of the entry's block
    if (qe->op && qe->op_free)
        qe->op_free(qe->op);
    // Frees the lock as well, so nothing may wait on it or still hold it by now.
    zorv_free(qe);
}

// Only an entry that carries the stored flag has a record to remove. qe_duplicate takes the flag
// out of its copies, so releasing a copy leaves the record of the original alone.
void qe_unlink(QE *qe)
{
    if (qe && (qe->flags & QE_FLAGS_STORED) && g_hooks.db_remove)
        g_hooks.db_remove(qe, nullptr);
}

// With dounlink 0 the stored record survives the entry, which the shut-down needs after saving.
// The record is removed first, while the hook can still read the id and the options.
void qe_free2(QE *qe, int dounlink)
{
    if (!qe)
        return;
    if (dounlink)
        qe_unlink(qe);
    if (qe->domaininfo) {
        if (g_hooks.domain_release)
            g_hooks.domain_release(qe->domaininfo);
        qe->domaininfo = nullptr;
    }
    qe_free0(qe);
}

void qe_free(QE *qe)
{
    qe_free2(qe, 1);
}

// ---- identity -----------------------------------------------------------------------

const char *qe_id_s(const QE *qe)
{
    return qe ? qe->id_s : "";
}

// Gives 0 for an entry whose id is text, a UUID for instance; qe_id_s is the one that identifies
// every kind of entry.
int64_t qe_id_i(const QE *qe)
{
    return qe ? qe->id_private : 0;
}

int qe_gettries(const QE *qe)
{
    return qe ? qe->tries : 0;
}

// ---- reading ---------------------------------------------------------------------------

int qe_get_message(const QE *qe, const char **text, int *len)
{
    // A text under MESSAGE_NOT_PERSISTED takes precedence over the message member, and the
    // returned flag tells the caller which of the two it got. Without an entry the text is null
    // and the length 0.
    int l = 0;
    const char *p = nullptr;
    int flags = 0;
    if (qe) {
        const qap_option_t *np = qap_option_get0(&qe->oh, QAP_OPTION_MESSAGE_NOT_PERSISTED);
        if (np) {
            p = qap_option_get2(np, &l);
            flags |= QE_MESSAGE_NOT_PERSISTED;
        } else {
            p = qap_option_get2(&qe->message, &l);
        }
    }
    if (text)
        *text = p;
    if (len)
        *len = l;
    return flags;
}

// Null means not set, and the length is then 0, as it is cleared before any lookup. The pointer
// leads into the entry and is not a copy, so it is good only while the entry and that value stay
// unchanged.
const char *qe_option_get2(const QE *qe, int key, int *len)
{
    int dummy;
    if (!len)
        len = &dummy;
    *len = 0;
    if (!qe)
        return nullptr;
    switch (key) {
    case QAP_OPTION_ID:
        *len = (int)strlen(qe->id_s);
        return qe->id_s;
    case QAP_OPTION_MESSAGE: {
        const char *p;
        qe_get_message(qe, &p, len);
        return p;
    }
    case QAP_OPTION_REMOTEIP:
    case QAP_OPTION_XUSERNAME: {
        const vbuf_t *v = key == QAP_OPTION_REMOTEIP ? &qe->remoteip : &qe->xusername;
        // An empty buffer reads as not set, which matches the walk, where these two are present
        // only with a length above 0.
        if (v->len == 0)
            return nullptr;
        *len = (int)v->len;
        return v->ptr;
    }
    default:
        // every embedded option, numbers as their decimal text
        if (const qap_option_t *m = embedded(qe, key))
            return qap_option_get2(m, len);
        return qap_oh_get2(&qe->oh, key, len);
    }
}

const char *qe_option_get(const QE *qe, int key)
{
    return qe_option_get2(qe, key, nullptr);
}

// Reads from the place where store_number would have put the value. The ports and concatenation
// fields come from the header: with a header present the field itself is returned, -1 if it was
// unset, and defval answers only for an entry without one.
int qe_option_getint(const QE *qe, int key, int defval)
{
    if (!qe)
        return defval;
    if (is_header_key(key))
        return qe->udh ? *header_field(qe->udh, key) : defval;
    switch (key) {
    case QAP_OPTION_MESSAGELEN: {
        // Computed from the message member at each call, so it cannot get out of step with the
        // text.
        int len = 0;
        qap_option_get2(&qe->message, &len);
        return len;
    }
    case QAP_OPTION_MESSAGE: {
        const qap_option_t *np = qap_option_get0(&qe->oh, QAP_OPTION_MESSAGE_NOT_PERSISTED);
        return qap_option_getint(np ? np : &qe->message, defval);
    }
    case QAP_OPTION_MESSAGEMODE:
        // An unset mode reads as -1 whatever default the caller gave.
        return qap_option_getint(&qe->msgmode, -1);
    case QAP_OPTION_DELTIME:
        // Keeps the low 32 bits in defined steps, so the unset mark -1 is still -1 as an int.
        return (int)(uint32_t)(uint64_t)(int64_t)qe->deltime;
    case QAP_OPTION_INSTANCE:
        return qe->instance;
    case QAP_OPTION_STARTSECS:
    case QAP_OPTION_ENDSECS:
        return (int)(uint32_t)(uint64_t)(int64_t)qe_option_gettime(qe, key, defval);
    case QAP_OPTION_ENDMSECS:
        // The unset mark INT32_MIN is negative and must not reach the caller as a number of
        // milliseconds.
        return qe->endmsecs >= 0 ? qe->endmsecs : defval;
    default:
        if (const qap_option_t *m = embedded(qe, key))
            return qap_option_getint(m, defval);
        return qap_oh_getint(&qe->oh, key, defval);
    }
}

// The times are read in full width, options in the set go to the 64-bit reader, and the remaining
// keys pass through qe_option_getint, as their places hold an int.
int64_t qe_option_getint64(const QE *qe, int key, int64_t defval)
{
    if (!qe)
        return defval;
    switch (key) {
    case QAP_OPTION_DELTIME:
        return (int64_t)qe->deltime;
    case QAP_OPTION_STARTSECS:
    case QAP_OPTION_ENDSECS:
        return (int64_t)qe_option_gettime(qe, key, (time_t)defval);
    default:
        break;
    }
    // a 64-bit value written to the option set reads back whole
    if (!embedded(qe, key) && !is_int_member_key(key) && !is_string_key(key) &&
        key != QAP_OPTION_MESSAGELEN)
        return qap_oh_getint64(&qe->oh, key, defval);
    // A default beyond int cannot be handed to the int reader, so the nearest limit stands in for
    // it and is changed back afterwards. With defval 5000000000 the reader gets INT_MAX, and if
    // INT_MAX comes back, 5000000000 is returned.
    int def32 = fits_int(defval) ? (int)defval : (defval < 0 ? INT_MIN : INT_MAX);
    int v = qe_option_getint(qe, key, def32);
    return v == def32 ? defval : (int64_t)v;
}

time_t qe_option_gettime(const QE *qe, int key, time_t defval)
{
    if (!qe)
        return defval;
    switch (key) {
    case QAP_OPTION_VP:
        return qap_option_gettime(&qe->vp, defval);
    case QAP_OPTION_DELTIME:
        // An unset DELTIME is -1 and is returned as such; defval is not used for it.
        return qe->deltime;
    case QAP_OPTION_STARTSECS:
        return qap_option_gettime(&qe->startsecs, defval);
    case QAP_OPTION_ENDSECS:
        // Only a negative value means unset here, so an end time of 0 is returned as 0.
        return qe->endsecs < 0 ? defval : qe->endsecs;
    default:
        return qap_oh_gettime(&qe->oh, key, defval);
    }
}

// The listed keys answer with a fixed type, even when the entry does not have the option. For
// other keys the type is that of the live option in the set, or NONE if there is none.
qap_type_t qe_option_gettype(const QE *qe, int key)
{
    if (!qe)
        return QAP_TYPE_NONE;
    switch (key) {
    case 2: case 5: case 8: case 16: case 22: case 34: case 38: case 59: case 64:
    case 119: case 134: case 135: case 191: case 192: case 201:
        return QAP_TYPE_STRING;
    case 3: case 4: case 6: case 9: case 10: case 12: case 17: case 18: case 19:
    case 20: case 25: case 27: case 28: case 32: case 36: case 42: case 61: case 73:
    case 74: case 75: case 91: case 93: case 94: case 95: case 96: case 113: case 118:
    case 133:
        return QAP_TYPE_INT;
    default: {
        const qap_option_t *o = qap_option_get0(&qe->oh, key);
        return o ? o->valuetype : QAP_TYPE_NONE;
    }
    }
}

void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vbuf)
{
    if (!vbuf)
        return;
    // Emptied first, so that a missing option leaves an empty buffer and not the value of an
    // earlier call.
    vbuf_init(vbuf);
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    if (p && len > 0)
        vbuf_append2(vbuf, p, len);
}

// ---- writing -------------------------------------------------------------------------------

void qe_option_addint(QE *qe, int key, int value)
{
    if (qe)
        store_number(qe, key, value, kind_t::INT, __func__);
}

void qe_option_addint64(QE *qe, int key, int64_t value)
{
    if (!qe)
        return;
    // A value that fits is stored as a plain int, so a small number has the same form whichever
    // call wrote it. The log then names the int call.
    if (fits_int(value))
        store_number(qe, key, value, kind_t::INT, "qe_option_addint");
    else
        store_number(qe, key, value, kind_t::INT64, __func__);
}

void qe_option_addtime(QE *qe, int key, time_t value)
{
    if (qe)
        store_number(qe, key, (int64_t)value, kind_t::TIME, __func__);
}

void qe_option_add(QE *qe, int key, const char *text)
{
    add_string(qe, key, text, text ? (int)strlen(text) : 0, "qe_option_add2");
}

void qe_option_add2(QE *qe, int key, const char *bytes, int len)
{
    add_string(qe, key, bytes, len, __func__);
}

// Takes ownership of the option in every case: it is attached to the set, or its value is copied
// to the key's place and it is freed, or it is freed unused. The caller must not touch it after
// the call, not even when qe is null.
void qe_option_add0(QE *qe, qap_option_t *option)
{
    if (!option)
        return;
    if (!qe || option->key <= 0) {
        qap_option_free(option);
        return;
    }
    int key = option->key;
    const bool number = option_is_number(option);
    int len = 0;
    const char *text = qap_option_get2(option, &len);
    if (!text)
        text = "";
    if (key == QAP_OPTION_MESSAGELEN) {
        warn_messagelen(__func__, qap_option_getint(option, 0), qe);
    } else if (key == QAP_OPTION_ID || key == QAP_OPTION_CHARCODE) {
        // A 64-bit id is not cut by the INT kind, as set_id_number receives the full value. A
        // CHARCODE number is turned into text and parsed.
        if (number)
            store_number(qe, key, qap_option_getint64(option, 0), kind_t::INT, __func__);
        else
            store_string(qe, key, text, len);
    } else if (key == QAP_OPTION_DELTIME || key == QAP_OPTION_INSTANCE) {
        int64_t v = qap_option_getint64(option, 0);
        if (key == QAP_OPTION_DELTIME)
            qe->deltime = (time_t)v;
        else
            qe->instance = (int32_t)v;
        // the option itself is the option-set copy, its state kept
        qap_oh_replace0(&qe->oh, option);
        return;
    } else if (is_int_member_key(key)) {
        int64_t v = qap_option_getint64(option, 0);
        store_number(qe, key, v, kind_of(option, v), __func__);
    } else if (const member_t *m = member_of(key); m && m->string) {
        // The member lies inside the entry and cannot be exchanged for the option, so its old
        // content is released and the new content taken over from the option, which is freed at
        // the end.
        qap_option_t *dest = member_at(qe, m->offset);
        qap_option_clear(dest);
        qap_option_init_from(dest, option);
    } else if (is_string_key(key)) {
        store_string(qe, key, text, len);
    } else {
        qap_oh_add0(&qe->oh, option);
        return;
    }
    qap_option_free(option);
}

// Packs name and value into one CUSTOM_OPTION value: a length byte, the name, then the bytes of
// the value. Name "abc" with value "xy" gives the byte 3 followed by "abcxy", 6 bytes in all. The
// value needs no length, as it runs to the end.
void qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len)
{
    if (!qe || !name || namelen < 0 || len < 0)
        return;
    if (!value)
        len = 0;
    if (namelen > 255) {
        // the length byte could not say where the name ends
        xlog(XLOG_WARNING, "%s: custom option name of %d bytes is too long on message %s\n",
             __func__, namelen, qe->id_s);
        return;
    }
    vbuf_t v;
    vbuf_init3(&v, 1 + namelen + len + 1, 0);
    vbuf_appendbyte(&v, (char)(unsigned char)namelen);
    vbuf_append2(&v, name, namelen);
    vbuf_append2(&v, value, len);
    add_string(qe, QAP_OPTION_CUSTOM_OPTION, v.ptr, (int)v.len, "qe_option_add2");
    vbuf_freeptr(&v);
}

void qe_option_add_int_custom(QE *qe, int key, const char *value, int len)
{
    if (len <= 0)
        return;
    char name[16];
    // The key becomes the name in hexadecimal, so 255 is stored as "0xff". At most 10 characters
    // come out, which fits the buffer.
    int n = snprintf(name, sizeof name, "0x%x", (unsigned)key);
    qe_option_add_custom(qe, name, n, value, len);
}

int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen)
{
    if (!qe || !hex || hexlen < 0 || hexlen % 2 != 0)
        return -1;
    // All digits are checked before anything is decoded, so a bad one leaves the former message in
    // place. The index goes through unsigned char, since a negative char would read in front of
    // the table.
    for (int i = 0; i < hexlen; i++)
        if (index_hex[(unsigned char)hex[i]] < 0)
            return -1;
    int n = hexlen / 2;
    char small[256];
    // 255 decoded bytes and one more just fill the stack buffer; from 256 bytes on the heap is
    // used. The pointer comparison below decides whether there is something to free.
    char *buf = n < (int)sizeof small ? small : (char *)zorv_malloc((size_t)n + 1);
    int got = hex_decode2(hex, buf, n + 1, hexlen);
    if (got >= 0)
        qap_option_setstring(&qe->message, buf, got);
    if (buf != small)
        zorv_free(buf);
    return got >= 0 ? got : -1;
}

// Parses a header into the entry and records how that changes a stored one: a header that had been
// saved becomes UPDATED, any other NEW. If the entry had a header and has none afterwards, the
// REMOVED flag is set. The result is 0 only when a header exists at the end.
int qe_update_udh(QE *qe, const char *buf, int *xlen, int maxlen, int cdma)
{
    if (!qe) {
        if (xlen)
            *xlen = 0;
        return -1;
    }
    // Noted before the parse, because the old header pointer is given up in that call.
    bool had = qe->udh != nullptr;
    bool was_saved = had && qe->udh_state == QAP_STATE_SAVED;
    qe->udh = cdma ? udh_parse_cdma(qe->udh, buf, xlen, maxlen)
                   : udh_parse(qe->udh, buf, xlen, maxlen);
    qe->udh_flags &= (uint8_t)~QE_UDH_FLAG_REMOVED;
    if (qe->udh)
        qe->udh_state = was_saved ? QAP_STATE_UPDATED : QAP_STATE_NEW;
    else if (had)
        qe->udh_flags |= QE_UDH_FLAG_REMOVED;
    return qe->udh ? 0 : -1;
}

void qe_option_replace(QE *qe, int key, const char *text)
{
    if (!qe)
        return;
    if (!text) {
        qe_option_delete(qe, key);
        return;
    }
    qe_option_replace2(qe, key, text, (int)strlen(text));
}

void qe_option_replace2(QE *qe, int key, const char *bytes, int len)
{
    if (!qe)
        return;
    // MESSAGELEN is caught before the deletion, as a write to it must be without effect.
    if (bytes && key == QAP_OPTION_MESSAGELEN) {
        add_string(qe, key, bytes, len, __func__);
        return;
    }
    // Deleting comes first so that a key in the option set ends up with one value. Null bytes
    // leave it at the deletion. The ID is not cleared by a deletion, but the write that follows
    // overwrites it.
    qe_option_delete(qe, key);
    if (bytes)
        add_string(qe, key, bytes, len, __func__);
}

// The option passes to qe_option_add0 even when qe is null, so it is released there and the caller
// is rid of it in each case.
void qe_option_replace0(QE *qe, qap_option_t *option)
{
    if (!option)
        return;
    if (qe && option->key != QAP_OPTION_MESSAGELEN)
        qe_option_delete(qe, option->key);
    qe_option_add0(qe, option);
}

void qe_option_replaceint(QE *qe, int key, int value)
{
    if (!qe || key <= 0)
        return;
    if (key == QAP_OPTION_MESSAGELEN) {
        warn_messagelen(__func__, value, qe);
        return;
    }
    // Keys that live in the option set have to be replaced there, as store_number might add a
    // second one. UDH is named because a number for it is kept in the set although it is a text
    // key. The remaining keys have a single place that the write overwrites.
    if (key == QAP_OPTION_UDH || (!is_int_member_key(key) && !is_string_key(key) &&
                                  !embedded(qe, key))) {
        qap_option_replaceint(&qe->oh, key, value);
        return;
    }
    store_number(qe, key, value, kind_t::INT, __func__);
}

void qe_option_replaceint64(QE *qe, int key, int64_t value)
{
    if (!qe)
        return;
    if (fits_int(value)) {
        qe_option_replaceint(qe, key, (int)value);
        return;
    }
    // a value beyond 32 bits (a message id, a 64-bit counter) is kept whole
    if (key == QAP_OPTION_MESSAGELEN) {
        warn_messagelen(__func__, value, qe);
        return;
    }
    // Needed because the 64-bit write adds to the option set without looking for a live option;
    // the old value would otherwise remain beside the new one.
    qe_option_delete(qe, key);
    store_number(qe, key, value, kind_t::INT64, __func__);
}

void qe_option_replacetime(QE *qe, int key, time_t value)
{
    if (!qe)
        return;
    if (key == QAP_OPTION_MESSAGELEN) {
        warn_messagelen(__func__, (int64_t)value, qe);
        return;
    }
    // As for large numbers, a time is added to the set without regard to a live option, so the old
    // value has to go first.
    qe_option_delete(qe, key);
    store_number(qe, key, (int64_t)value, kind_t::TIME, __func__);
}

void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf)
{
    // An empty buffer changes nothing: the present value stays. To remove an option,
    // qe_option_delete must be called.
    if (!qe || !vbuf || vbuf->len == 0)
        return;
    qe_option_replace2(qe, key, vbuf->ptr, (int)vbuf->len);
}

// Puts each kind of value back to its own mark for unset. Embedded options and those in the set
// are marked as deleted, so a walk with deleted 1 still reports them. The ID has no case here, so
// its text stays.
void qe_option_delete(QE *qe, int key)
{
    if (!qe)
        return;
    if (is_header_key(key)) {
        // unset, so that the header no longer writes the element
        if (qe->udh)
            *header_field(qe->udh, key) = -1;
        return;
    }
    switch (key) {
    case QAP_OPTION_MSGTYPE:
        // an entry always has a type
        qap_option_setint(&qe->msgtype, MSGTYPE_DEFAULT);
        return;
    case QAP_OPTION_DELTIME:
        // Both places are reset, since a copy left in the option set would still be printed and
        // walked.
        qe->deltime = -1;
        qap_option_delete(&qe->oh, key);
        return;
    case QAP_OPTION_INSTANCE:
        qe->instance = -1;
        qap_option_delete(&qe->oh, key);
        return;
    case QAP_OPTION_REMOTEIP:
        vbuf_init(&qe->remoteip);
        return;
    case QAP_OPTION_XUSERNAME:
        vbuf_init(&qe->xusername);
        return;
    case QAP_OPTION_ENDSECS:
        qe->endsecs = -1;
        return;
    case QAP_OPTION_ENDMSECS:
        qe->endmsecs = INT32_MIN;
        return;
    case QAP_OPTION_UDH:
        // The flag records that a header was there and is gone; without a header it is left as it
        // was. The set is cleaned as well, as a number written to UDH is kept there.
        if (qe->udh) {
            udh_free(qe->udh);
            qe->udh = nullptr;
            qe->udh_flags |= QE_UDH_FLAG_REMOVED;
        }
        qap_option_delete(&qe->oh, key);
        return;
    default:
        if (qap_option_t *m = embedded(qe, key)) {
            qap_option_setdeleted(m, 1);
            return;
        }
        qap_option_delete(&qe->oh, key);
        return;
    }
}

void qe_delete_nonsystem(QE *qe)
{
    if (!qe)
        return;
    // The embedded options are not looked up in the keyword table, so those to be removed are
    // listed by hand. An embedded option that is not in this list survives, as does the header.
    static const int keys[] = {QAP_OPTION_DESTADDR, QAP_OPTION_DLR,    QAP_OPTION_MESSAGE,
                               QAP_OPTION_SOURCEADDR, QAP_OPTION_VP,   QAP_OPTION_CHARGE,
                               QAP_OPTION_CHARGE_COST, QAP_OPTION_CHARGE_RESELLER};
    for (int key : keys)
        qe_option_delete(qe, key);
    // Options in the set are judged by the keyword table. They are marked and stay in the array,
    // so the index remains valid during the loop.
    for (int i = 0; i < qe->oh.noptions; i++) {
        qap_option_t *o = qe->oh.options[i];
        if (o && o->key > 0 && !qap_option_isdeleted(o) &&
            !qap_issystemkwh(qap_getkwhfromkey(o->key)))
            qap_option_setdeleted(o, 1);
    }
}

// ---- walking and copying -----------------------------------------------------------------

void qe_foreach_option2(QE *qe, qe_func_option_t func, void *arg, int deleted)
{
    if (qe && func)
        walk(qe, func, arg, deleted);
}

void qe_foreach_option(QE *qe, qe_func_option_t func, void *arg)
{
    qe_foreach_option2(qe, func, arg, 0);
}

// Leaves out everything with a place of its own: the visitor sees the live options of the set,
// which include the copies of DELTIME and INSTANCE.
void qe_foreach_oh_option(QE *qe, qe_func_option_t func, void *arg)
{
    if (!qe || !func)
        return;
    const walk_t w{qe, func, arg, 0};
    w.option_set();
}

// Calls the visitor once for each live option of the key, as the set may hold several. A key with
// an embedded option is not found here.
void qe_foreach_keyed_option(QE *qe, int key, qe_func_option_t func, void *arg)
{
    if (!qe || !func)
        return;
    for (int i = 0; i < qe->oh.noptions; i++) {
        qap_option_t *o = qe->oh.options[i];
        if (o && o->key == key && !qap_option_isdeleted(o))
            func(o, arg);
    }
}

// Appends duplicates of all set values, the ID and the header among them, behind what the target
// already holds. The target owns them and outlives the entry without harm.
void qe_copy_to_oh(QE *qe, qap_oh_t *oh)
{
    if (qe && oh)
        walk(qe, copy_option, oh, 0);
}

// The element is built in memory and written with one call, and a short write gives -1. The hold
// time and the number of tries are fields and no options, so the walk does not deliver them and
// they are added here, each only when it is not zero.
int queue_printxml(FILE *fp, QE *qe)
{
    if (!fp || !qe)
        return -1;
    vbuf_t out;
    vbuf_init3(&out, 2048, 0);
    vbuf_append(&out, "<qe>\n");
    walk(qe, print_xml_option, &out, 0);
    char line[64];
    if (qe->holduntil.tv_sec != 0) {
        int n = snprintf(line, sizeof line, " <holduntil>%ld</holduntil>\n",
                         (long)qe->holduntil.tv_sec);
        vbuf_append2(&out, line, n);
    }
    if (qe->tries != 0) {
        int n = snprintf(line, sizeof line, " <tries>%d</tries>\n", qe->tries);
        vbuf_append2(&out, line, n);
    }
    vbuf_append(&out, "</qe>\n");
    size_t written = fwrite(out.ptr, 1, out.len, fp);
    int rc = written == out.len ? 0 : -1;
    vbuf_freeptr(&out);
    return rc;
}

// ---- small helpers ------------------------------------------------------------------------

void qe_setmerging(QE *qe, int on)
{
    if (!qe)
        return;
    if (on)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE *qe)
{
    return qe && (qe->flags & QE_FLAG_MERGING) ? 1 : 0;
}

// Tells the two statuses that count as a success from all others.
int qe_statusok(int status)
{
    return status == QAP_STATUS_DELIVERED || status == QAP_STATUS_RELAYED;
}

// Start time plus validity period, both in seconds: a start of 1000 with a period of 3600 gives
// 4600. The result 0 means that the entry does not expire, because the start or a positive period
// is missing.
time_t qe_expire_at(const QE *qe)
{
    if (!qe || qap_option_isdeleted(&qe->startsecs))
        return 0;
    time_t vp = qe_option_gettime(qe, QAP_OPTION_VP, 0);
    if (vp <= 0)
        return 0;
    return qap_option_gettime(&qe->startsecs, 0) + vp;
}

void qe_addendtime(QE *qe)
{
    if (!qe)
        return;
    time_t secs;
    int msecs;
    xgettime(&secs, &msecs);
    // Seconds and milliseconds come from one reading of the clock, so the pair belongs together.
    qe->endsecs = secs;
    qe->endmsecs = msecs;
}

// ---- lock --------------------------------------------------------------------------------------

void qe_lock(QE *qe)
{
    if (qe)
        mutex_lock(qe->lock);
}

// The action left in op_after_unlock runs after the lock is released, because freeing the entry
// destroys that lock. The caller must not use the entry after this call unless it knows that no
// action was pending.
void qe_unlock(QE *qe, struct connectorthread_t *ct)
{
    if (!qe)
        return;
    // read and cleared under the lock: the action runs once, and the
    // entry may be gone (freed) or handed on once it has run
    qe_op_after_unlock_t op = qe->op_after_unlock;
    qe->op_after_unlock = QE_OP_NONE;
    mutex_unlock(qe->lock);
    switch (op) {
    case QE_OP_FREE:
        // The hook runs while the entry still exists and must not free it, as qe_free does so next
        // and removes the stored record too.
        if (g_hooks.queue_delete)
            g_hooks.queue_delete(ct, qe);
        qe_free(qe);
        break;
    case QE_OP_AFTER_SEND:
        if (g_hooks.after_send)
            g_hooks.after_send(ct, qe, 0, 0, nullptr, AFTER_SEND_ALL_ACKED);
        break;
    case QE_OP_NONE:
        break;
    }
}

} // extern "C"

// ---- copy, coding scheme, key-value print, queue files -------------------------------------

namespace {

void copy_member(qap_option_t *dest, const qap_option_t *src)
{
    qap_option_init_from(dest, src);
    // The state and the flags are set after the initialisation, so that the copy ends up with
    // exactly those of the source.
    dest->state = src->state;
    dest->flags = src->flags;
}

// The connectors sit above the entries: what the queue needs of them comes
// through the hooks they install, each with its answer for none.

connectorchild_t *ct_instance(const connectorthread_t *ct)
{
    // The first step of a chain from thread to instance to connector. Each step accepts null and
    // passes it on, so callers can ask for the last one without checking those between.
    return ct && g_hooks.thread_instance ? g_hooks.thread_instance(ct) : nullptr;
}

const char *cc_name(const connectorchild_t *cc)
{
    return cc && g_hooks.instance_name ? g_hooks.instance_name(cc) : nullptr;
}

connector_t *cc_connector(const connectorchild_t *cc)
{
    return cc && g_hooks.instance_connector ? g_hooks.instance_connector(cc) : nullptr;
}

const char *ct_name(const connectorthread_t *ct)
{
    const char *name = cc_name(ct_instance(ct));
    // The replacement text keeps the log calls from printing a null string.
    return name ? name : "(<unknown>,-1)";
}

connector_t *ct_connector(const connectorthread_t *ct)
{
    return cc_connector(ct_instance(ct));
}

int send_flags(connector_t *connector)
{
    return g_hooks.sendflags ? g_hooks.sendflags(connector) : 0;
}

int addr_ton(connector_t *connector, const QE *qe, int source, const char *addr)
{
    // Without the hook the answer is -1, the value for which qe_print writes no line.
    return g_hooks.addr_ton ? g_hooks.addr_ton(connector, qe, source, addr) : -1;
}

int addr_npi(connector_t *connector, const QE *qe, int source, const char *addr)
{
    return g_hooks.addr_npi ? g_hooks.addr_npi(connector, qe, source, addr) : -1;
}

// A text value on one line: a line feed or carriage return would start a
// line of its own in the reader's input.
void append_line_text(vbuf_t *vbuf, const char *p, int len)
{
    // Runs between line ends are appended as a piece and each line end becomes one blank, so
    // "a\r\nb" is written with two blanks between a and b. append_masked_block depends on this
    // too, since it takes the number at each line start for a key.
    int start = 0;
    for (int i = 0; i < len; i++) {
        if (p[i] == '\n' || p[i] == '\r') {
            vbuf_append2(vbuf, p + start, i - start);
            vbuf_appendbyte(vbuf, ' ');
            start = i + 1;
        }
    }
    vbuf_append2(vbuf, p + start, len - start);
}

void line_head(vbuf_t *vbuf, int key)
{
    // The line feed comes before the line and not after it. qe_print therefore starts its first
    // line without this function and closes the block with a line feed of its own.
    vbuf_appendbyte(vbuf, '\n');
    vbuf_appendint(vbuf, key);
    vbuf_appendbyte(vbuf, '\t');
}

void line_text(vbuf_t *vbuf, int key, const char *p, int len)
{
    line_head(vbuf, key);
    append_line_text(vbuf, p, len);
}

void line_hex(vbuf_t *vbuf, int key, const char *p, int len)
{
    line_head(vbuf, key);
    vbuf_appendhex2(vbuf, p, len);
}

void line_int(vbuf_t *vbuf, int key, long v)
{
    line_head(vbuf, key);
    vbuf_appendint(vbuf, v);
}

// the entry's option as text, when set
void line_option(vbuf_t *vbuf, const QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    // The test is for null, not for length, so an option that is set but empty still gets its
    // line.
    if (p)
        line_text(vbuf, key, p, len);
}

bool printed_below(int key)
{
    // qe_print skips these keys while it goes through the option set, because it writes them
    // itself from the caller's addresses, the hooks or the header. Without the skip a key could
    // appear twice with different values.
    switch (key) {
    case QAP_OPTION_SOURCEADDR:
    case QAP_OPTION_SOURCEADDRTON:
    case QAP_OPTION_SOURCEADDRNPI:
    case QAP_OPTION_DESTADDR:
    case QAP_OPTION_DESTADDRTON:
    case QAP_OPTION_DESTADDRNPI:
    case QAP_OPTION_UDH:
    case QAP_OPTION_DLR:
    case QAP_OPTION_CHARCODE:
    case QAP_OPTION_PROTOCOLID:
        return true;
    default:
        return false;
    }
}

bool printed_in_hex(int key)
{
    // These values may hold any byte, so they are not sent through append_line_text, which would
    // turn line ends into blanks.
    switch (key) {
    case QAP_OPTION_SOURCESUBADDRESS:
    case QAP_OPTION_DESTSUBADDRESS:
    case QAP_OPTION_HEADER:
    case QAP_OPTION_REFERENCES:
    case QAP_OPTION_QUOTEDREPLY:
    case QAP_OPTION_ITSSESSIONINFO:
    case QAP_OPTION_XSER_EXTRA:
    case QAP_OPTION_SMPP_DLR_TEXT:
    case QAP_OPTION_ORIGINAL_UDH:
        return true;
    default:
        return false;
    }
}

// The block as logged: the values of secret keys (a connector with
// SYSTEM_OPTIONS passes PASSWORD on) are written as "***".
void append_masked_block(vbuf_t *shown, const vbuf_t *block)
{
    const char *p = block->ptr, *end = block->ptr + block->len;
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *eol = nl ? nl : end;
        const char *tab = (const char *)memchr(p, '\t', (size_t)(eol - p));
        // The key is the number at the start of the line and atoi stops at the tab. A line without
        // a tab has no value to hide and is copied as it is.
        if (tab && qap_is_secret_key(atoi(p))) {
            vbuf_append2(shown, p, (int)(tab - p) + 1);
            vbuf_append(shown, "***");
        } else {
            vbuf_append2(shown, p, (int)(eol - p));
        }
        if (nl)
            vbuf_appendbyte(shown, '\n');
        // Moves past the line feed, or to the end of the block when the last line has none, which
        // ends the loop.
        p = nl ? nl + 1 : end;
    }
}

// ---- queues.dat ----

constexpr size_t QUEUEFILE_HEXMAX = 512;

bool hex_limited_key(int key)
{
    switch (key) {
    case QAP_OPTION_SOURCESUBADDRESS:
    case QAP_OPTION_DESTSUBADDRESS:
    case QAP_OPTION_UDH:
    case QAP_OPTION_HEADER:
    case QAP_OPTION_KEYWORD:
    case QAP_OPTION_ITSSESSIONINFO:
        return true;
    default:
        return false;
    }
}

// a whole decimal number that fits an int and is neither of its limits
bool plain_int(const char *s, int *out)
{
    // Stricter than strtoll: a leading blank or plus sign, text behind the number and an empty
    // string are refused. Refused values, 2147483647 among them, are not lost, as load_line stores
    // them by the text write.
    if (!*s)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno || *end || end == s || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9')))
        return false;
    if (v <= INT_MIN || v >= INT_MAX)
        return false;
    *out = (int)v;
    return true;
}

// Undoes the line format of a queue file for one option: hexadecimal for the binary keys and the
// message, text for the addresses and the id, a number where the value is one, and text for the
// rest.
void load_line(QE *qe, int key, const char *value, const char *path, int row)
{
    size_t vlen = strlen(value);
    if (hex_limited_key(key)) {
        char buf[QUEUEFILE_HEXMAX + 1];
        // Two digits make a byte, so up to 1024 digits are taken and decode to 512 bytes, for
        // which the buffer has one byte to spare. A longer value is dropped with a warning while
        // the rest of the entry still loads.
        if (vlen / 2 > QUEUEFILE_HEXMAX) {
            xlog(XLOG_WARNING,
                 "%s: value of key %d on line %d of %s decodes to more than %zu bytes, skipped\n",
                 "queues_loadfile", key, row, path, QUEUEFILE_HEXMAX);
            return;
        }
        int n = hex_decode2(value, buf, (int)sizeof buf, (int)vlen);
        if (n < 0)
            n = 0;
        if (key == QAP_OPTION_UDH) {
            // The header is removed first, so that the parse starts without fields left from an
            // earlier UDH line of the same entry.
            udh_free(qe->udh);
            qe->udh = nullptr;
            qe_update_udh(qe, buf, nullptr, n, 0);
        } else {
            qe_option_add2(qe, key, buf, n);
        }
        return;
    }
    switch (key) {
    case QAP_OPTION_MESSAGE:
        qe_set_message_from_hex(qe, value, (int)vlen);
        return;
    case QAP_OPTION_SOURCEADDR:
    case QAP_OPTION_DESTADDR:
    case QAP_OPTION_ID:
        // Written as text even if they look like numbers: an address such as "0041" would lose its
        // zeros as an int.
        qe_option_add(qe, key, value);
        return;
    case QAP_OPTION_MSGTYPE:
    case QAP_OPTION_STATUS:
    case QAP_OPTION_QPRIORITY:
        // Creation has given these three a value. Deleting clears STATUS and QPRIORITY and puts
        // MSGTYPE back to its default before the line's value is written.
        qe_option_delete(qe, key);
        break;
    default:
        break;
    }
    int v;
    if (plain_int(value, &v))
        qe_option_addint(qe, key, v);
    else
        qe_option_add(qe, key, value);
}

// Hands the entry over; it belongs to a connector's queue or to the orphans afterwards. The result
// is 1 only when a connector took it, so the count of a loaded file leaves the orphans out.
int insert_loaded(QE *qe, struct dirinfo_t *dirinfo)
{
    if (dirinfo)
        dirinfo_addchild(dirinfo);
    periodic_log("loaded message", nullptr);
    return queues_insert(qe);
}

} // namespace

extern "C" {

// Makes an entry of its own with its own lock. What is not assigned here stays zero from qe_alloc,
// among it the id, the domaininfo, the url and the arrays of parts, so a caller that needs an id
// must set one.
QE *qe_duplicate(const QE *qe)
{
    if (!qe)
        return nullptr;
    QE *c = qe_alloc();
    c->npdusacked = qe->npdusacked;
    c->npdusnaked = qe->npdusnaked;
    c->endmsecs = qe->endmsecs;
    // the copy has no record in any store: its end must not remove one
    c->flags = qe->flags & ~QE_FLAGS_STORED;
    c->instance = qe->instance;
    c->tries = qe->tries;
    c->wants_dlr = qe->wants_dlr;
    c->deltime = qe->deltime;
    c->endsecs = qe->endsecs;
    c->dlr_post_response = qe->dlr_post_response;
    c->post_response = qe->post_response;
    c->op_free = qe->op_free;
    c->op_dup = qe->op_dup;
    c->proxydata_free = qe->proxydata_free;
    c->proxydata_dup = qe->proxydata_dup;
    c->retry_offset = qe->retry_offset;
    c->op_after_unlock = qe->op_after_unlock;
    c->profdata = qe->profdata;
    c->holduntil = qe->holduntil;
    c->udh_state = qe->udh_state;
    c->udh_flags = qe->udh_flags;

    // Deleted members are copied together with their state and flags. The const is dropped for the
    // address only, the source is not changed.
    for (const member_t &m : kMembers)
        copy_member(member_at(c, m.offset), member_at(const_cast<QE *>(qe), m.offset));
    vbuf_init0(&c->remoteip);
    vbuf_init0(&c->xusername);
    vbuf_appendbuf(&c->remoteip, &qe->remoteip);
    vbuf_appendbuf(&c->xusername, &qe->xusername);
    c->udh = qe->udh ? udh_duplicate(qe->udh) : nullptr;
    qap_oh_init(&c->oh, 4);
    for (int i = 0; i < qe->oh.noptions; i++) {
        const qap_option_t *o = qe->oh.options[i];
        // Deleted options of the set are left behind, unlike the deleted embedded ones above.
        if (o && o->key > 0 && !qap_option_isdeleted(o))
            qap_oh_add0(&c->oh, qap_option_dup(o));
    }

    // what the copy frees it owns: duplicated, or not taken at all
    if (qe->op && qe->op_dup)
        c->op = qe->op_dup(qe->op);
    // Without a duplicating function the pointer stays null. Sharing it would make both entries
    // free the same data.
    if (qe->proxydata && qe->proxydata_dup)
        c->proxydata = qe->proxydata_dup(qe->proxydata);
    if (qe->entryinfo && g_hooks.entryinfo_dup)
        c->entryinfo = g_hooks.entryinfo_dup(qe->entryinfo);
    if (qe->dlr_proxydata && g_hooks.dlr_proxydata_dup)
        c->dlr_proxydata = g_hooks.dlr_proxydata_dup(qe->dlr_proxydata);
    return c;
}

// Picks the data coding scheme in order of precedence: the value forced by the connector, then the
// DCS option of the entry, then one computed from charset and message class. Only a missing entry
// gives -1 directly; qe_print leaves the line out for a negative result.
int qe_calculate_dcs(connectorthread_t *ct, const QE *qe, int charcode)
{
    const char *name = ct_name(ct);
    if (!qe) {
        xlog(XLOG_DEBUG2, "%s: %s no qe, return -1\n", __func__, name);
        return -1;
    }
    connector_t *connector = ct_connector(ct);
    // These values hold when no hook is installed. The hook overwrites what the connector
    // configures.
    qe_dcsconf_t b{-1, -1, 0, 0};
    if (g_hooks.dcsconf)
        g_hooks.dcsconf(connector, &b);
    if (b.force_dcs >= 0) {
        xlog(XLOG_DEBUG2, "%s: %s connector force_dcs, return %d\n", __func__, name, b.force_dcs);
        return b.force_dcs;
    }
    int dcs = qe_option_getint(qe, QAP_OPTION_DCS, -1);
    if (dcs >= 0) {
        xlog(XLOG_DEBUG2, "%s: %s qe->dcs, return %d\n", __func__, name, dcs);
        return dcs;
    }
    int f = send_flags(connector);
    int msgclass = qe_option_getint(qe, QAP_OPTION_MSGCLASS, INT_MIN);
    // Class 1 stands for "no particular class" and selects the plain codes below. A missing class
    // and a subunit connector both end up there; otherwise the low two bits count, so 5 is taken
    // as 1.
    int cls = (msgclass == INT_MIN || (f & QE_SEND_SUBUNIT)) ? 1 : (msgclass & 3);
    int base = 0;
    if (charcode == CHARCODE_GSM7)
        base = b.dcs_gsm7;
    else if (charcode == CHARCODE_LATIN1)
        base = b.dcs_latin1;
    switch (charcode) {
    case CHARCODE_8BIT:
        // The general form carries the class in its low bits: 0xF4 with class 1 gives 0xF5. The
        // connectors with one of these flags get the plain 8-bit code 4 and lose the class.
        if (f & (QE_SEND_SUBUNIT | QE_SEND_CDMA | QE_SEND_DCS4_FOR_8BIT))
            dcs = 4;
        else
            dcs = 0xF4 | cls;
        break;
    case CHARCODE_UCS2:
        // Without a class this is the plain UCS2 code 8. With one it is 0x18 plus the class, so
        // class 0 gives 0x18 and class 2 gives 0x1A.
        dcs = cls == 1 ? 8 : 0x18 | cls;
        break;
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM7:
    case CHARCODE_LATIN1:
        // Only the classless text form can be configured, with the forced text value ahead of the
        // one per charset. With a class the result is fixed: class 0 gives 0xF0, class 2 gives
        // 0xF2.
        if (cls == 1)
            dcs = b.force_dcs_text >= 0 ? b.force_dcs_text : base;
        else
            dcs = 0xF0 | cls;
        break;
    default:
        dcs = base;
        break;
    }
    xlog(XLOG_DEBUG2, "%s: %s normal return for charcode %d, return %d\n", __func__, name,
         charcode, dcs);
    return dcs;
}

// The way back from a received coding scheme to class and charset: 0xF5 reads as 8-bit with class
// 1, 0x18 as UCS2 with class 0. It stores what it finds in the entry and returns the charset, or 0
// when the value names none.
int qe_parsedcs(QE *qe, int dcs)
{
    int cls = dcs & 3;
    int charcode = 0;
    if (dcs >= 128) {
        charcode = (dcs & 0x04) ? CHARCODE_8BIT : 0;
        // The values 0xC0 to 0xDF say more than a class and a charset can hold. Kept as the DCS
        // option, they are sent on unchanged, since qe_calculate_dcs prefers that option.
        if (dcs >= 0xC0 && dcs <= 0xDF)
            qe_option_replaceint(qe, QAP_OPTION_DCS, dcs);
    } else if (dcs & 0x10) {
        // a class is present: the alphabet is in bits 2 and 3
        switch ((dcs >> 2) & 3) {
        case 0:
            // 0x11 names GSM7 together with its class, while 0x10, with both low bits zero, leaves
            // the charset open.
            charcode = (dcs & 3) ? CHARCODE_GSM7 : 0;
            break;
        case 1:
            charcode = CHARCODE_8BIT;
            break;
        case 2:
            charcode = CHARCODE_UCS2;
            break;
        default:
            charcode = 0;
            break;
        }
    } else {
        // In this range the low bits belong to the alphabet and not to a class, so the class taken
        // from them at the top is replaced by 1.
        cls = 1;
        switch (dcs & 0xF) {
        case 1:
            charcode = CHARCODE_GSM7;
            break;
        case 3:
            charcode = CHARCODE_LATIN1;
            break;
        case 2:
        case 4:
            charcode = CHARCODE_8BIT;
            break;
        case 8:
            charcode = CHARCODE_UCS2;
            break;
        default:
            charcode = 0;
            break;
        }
    }
    xlog(XLOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs, cls,
         charcode);
    // Class 1 is what qe_calculate_dcs assumes for a missing option, so it need not be stored.
    if (cls != 1)
        qe_option_replaceint(qe, QAP_OPTION_MSGCLASS, cls);
    if (charcode != 0)
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, charcode);
    // The received value is recorded even if no charset came out of it, so it can still be looked
    // up after CHARCODE or DCS have been changed.
    qe_option_replaceint(qe, QAP_OPTION_ORIGINAL_DCS, dcs);
    if (charcode != 0)
        qe_option_replaceint(qe, QAP_OPTION_ORIGINAL_CHARCODE, charcode);
    return charcode;
}

void qe_appendnotnull(vbuf_t *vbuf, int key, const char *text)
{
    if (vbuf && text && *text)
        line_text(vbuf, key, text, (int)strlen(text));
}

void qe_appendnotdefault(vbuf_t *vbuf, int key, int value, int defval)
{
    if (vbuf && value != defval)
        line_int(vbuf, key, value);
}

// Writes the entry as lines of key, tab and value for a connector. The addresses are those the
// caller passes, not those of the entry; many other values come from the connector's hooks.
// Returns 0, or 11 when the text could not be given any form to send.
int qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vbuf, const vbuf_t *sourceaddr,
             const vbuf_t *destaddr)
{
    if (!vbuf)
        return 0;
    vbuf_init(vbuf);
    if (!qe)
        return 0;
    connectorchild_t *cc = ct_instance(ct);
    connector_t *connector = cc_connector(cc);
    int f = send_flags(connector);

    // The first line carries the id and has no line feed in front; each later line brings its own.
    vbuf_append2(vbuf, "1\t", 2);
    append_line_text(vbuf, qe->id_s, (int)strlen(qe->id_s));
    line_int(vbuf, QAP_OPTION_MSGTYPE, qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0));
    int mode = qe_option_getint(qe, QAP_OPTION_MESSAGEMODE, -1);
    if (mode > 0)
        line_int(vbuf, QAP_OPTION_MESSAGEMODE, mode);
    line_option(vbuf, qe, QAP_OPTION_CONNECTOR);

    // Sorting changes the order inside the entry itself, so the caller must have the entry to
    // itself while printing.
    qap_oh_sort(&qe->oh);
    for (int i = 0; i < qe->oh.noptions; i++) {
        const qap_option_t *o = qe->oh.options[i];
        if (!o || o->key <= 0 || qap_option_isdeleted(o) || printed_below(o->key))
            continue;
        int key = o->key;
        // System options stay inside unless the connector asks for them. Custom and SMPP options
        // have a flag of their own, tested next.
        if (!(f & QE_SEND_SYSTEM_OPTIONS) && qap_issystemkwh(qap_getkwhfromkey(key)))
            continue;
        if ((key == QAP_OPTION_SMPPOPTION || key == QAP_OPTION_CUSTOM_OPTION) &&
            !(f & QE_SEND_CUSTOM_OPTIONS))
            continue;
        if (printed_in_hex(key)) {
            line_hex(vbuf, key, o->vbuf.ptr, (int)o->vbuf.len);
        } else if (key == QAP_OPTION_KEYWORD) {
            int len = 0;
            // The keyword is worked out by the connector and not taken from the option. The hook
            // returns a zorv block that is released here; without one the line is written with an
            // empty value.
            char *kw = g_hooks.keyword ? g_hooks.keyword(connector, qe, &len) : nullptr;
            line_hex(vbuf, key, kw ? kw : "", kw ? len : 0);
            zorv_free(kw);
        } else if (key == QAP_OPTION_CUSTOM_OPTION) {
            // A custom option is stored with a length byte in front of its name, so it is printed
            // into a buffer in its readable form first and then written as a single line.
            vbuf_t tmp;
            vbuf_init0(&tmp);
            qap_option_print(o, &tmp, QAP_FLAG_CUSTOM_OPTION);
            line_text(vbuf, key, tmp.ptr, (int)tmp.len);
            vbuf_freeptr(&tmp);
        } else {
            line_text(vbuf, key, o->vbuf.ptr, (int)o->vbuf.len);
        }
    }

    if (sourceaddr && sourceaddr->len > 0) {
        line_text(vbuf, QAP_OPTION_SOURCEADDR, sourceaddr->ptr, (int)sourceaddr->len);
        // The third argument is 1 for the source and 0 for the destination address. A result of -1
        // writes no line, so the reader sees no type that nobody determined.
        int ton = addr_ton(connector, qe, 1, sourceaddr->ptr);
        int npi = addr_npi(connector, qe, 1, sourceaddr->ptr);
        qe_appendnotdefault(vbuf, QAP_OPTION_SOURCEADDRTON, ton, -1);
        qe_appendnotdefault(vbuf, QAP_OPTION_SOURCEADDRNPI, npi, -1);
    }
    if (destaddr && destaddr->len > 0) {
        line_text(vbuf, QAP_OPTION_DESTADDR, destaddr->ptr, (int)destaddr->len);
        int ton = addr_ton(connector, qe, 0, destaddr->ptr);
        int npi = addr_npi(connector, qe, 0, destaddr->ptr);
        qe_appendnotdefault(vbuf, QAP_OPTION_DESTADDRTON, ton, -1);
        qe_appendnotdefault(vbuf, QAP_OPTION_DESTADDRNPI, npi, -1);
    }

    int dlr = g_hooks.dlrvalue ? g_hooks.dlrvalue(cc, qe) : 0;
    if (dlr > 0)
        line_int(vbuf, QAP_OPTION_DLR, dlr);
    int pid = g_hooks.protocolid ? g_hooks.protocolid(connector, qe, 0) : 0;
    if (pid > 0)
        line_int(vbuf, QAP_OPTION_PROTOCOLID, pid);

    if (qe->udh) {
        // The flag is set in the entry's own header and stays there after the print.
        if (f & QE_SEND_PRESERVESAR)
            qe->udh->flags |= UDH_FLAG_ALWAYS_CONCAT;
        char space[4096];
        vbuf_t bin;
        vbuf_initbuf(&bin, space, (int)sizeof space);
        udh_generate(qe->udh, &bin);
        // A header without any element to write produces no bytes and gets no line.
        if (bin.len > 0)
            line_hex(vbuf, QAP_OPTION_UDH, bin.ptr, (int)bin.len);
        vbuf_freeptr(&bin);
    }

    int len = 0;
    const char *p = qe_option_get2(qe, QAP_OPTION_SOURCESUBADDRESS, &len);
    if (p)
        line_hex(vbuf, QAP_OPTION_SOURCESUBADDRESS, p, len);
    line_option(vbuf, qe, QAP_OPTION_REMOTEIP);
    line_option(vbuf, qe, QAP_OPTION_ROUTE);
    line_option(vbuf, qe, QAP_OPTION_SMSCID);
    p = qe_option_get2(qe, QAP_OPTION_USERNAME, &len);
    if (p && len > 0)
        line_text(vbuf, QAP_OPTION_USERNAME, p, len);
    line_option(vbuf, qe, QAP_OPTION_XUSERNAME);

    int vp = g_hooks.validity ? g_hooks.validity(connector, qe) : INT_MIN;
    // INT_MIN means that there is no validity, so a period of 0 is still written.
    if (vp != INT_MIN)
        line_int(vbuf, QAP_OPTION_VP, vp);
    line_option(vbuf, qe, QAP_OPTION_SMSCOP);
    line_option(vbuf, qe, QAP_OPTION_MSGCLASS);
    int status = qe_option_getint(qe, QAP_OPTION_STATUS, 0);
    if (status > 0)
        line_int(vbuf, QAP_OPTION_STATUS, status);

    static const int kTimes[] = {QAP_OPTION_STARTSECS, QAP_OPTION_STARTMSECS, QAP_OPTION_ENDSECS,
                                 QAP_OPTION_ENDMSECS};
    for (int key : kTimes) {
        // Read with -1 as the default, so an unset time is left out while a millisecond value of 0
        // is written.
        int64_t v = qe_option_getint64(qe, key, -1);
        if (v >= 0)
            line_int(vbuf, key, (long)v);
    }
    line_option(vbuf, qe, QAP_OPTION_QPRIORITY);
    line_option(vbuf, qe, QAP_OPTION_ORIGSOURCEADDR);
    line_option(vbuf, qe, QAP_OPTION_ORIGDESTADDR);

    const char *text = nullptr;
    qe_get_message(qe, &text, &len);
    bool lost = false;
    if (text) {
        vbuf_t out;
        vbuf_init3(&out, 4096, 0);
        int source = g_hooks.charcode ? g_hooks.charcode(connector, qe) : 0;
        int charcode = 0;
        // The hook converts the text and reports the charset it chose. Without it the text goes
        // out unchanged under the charset determined before, which is 0 if that hook is missing
        // too.
        if (g_hooks.format_message) {
            g_hooks.format_message(cc, qe, source, &charcode, &out);
            // (a report's text is not what carries it)
            lost = len > 0 && charcode == 0 && out.len == 0 &&
                   qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) != QAP_MSGTYPE_DLR;
        } else {
            vbuf_append2(&out, text, len);
            charcode = source;
        }
        // The charset and the coding scheme must describe the converted text, so both lines are
        // written from the outcome of the conversion and not from the CHARCODE option of the
        // entry.
        line_int(vbuf, QAP_OPTION_CHARCODE, charcode);
        int dcs = qe_calculate_dcs(ct, qe, charcode);
        if (dcs >= 0)
            line_int(vbuf, QAP_OPTION_DCS, dcs);
        line_hex(vbuf, QAP_OPTION_MESSAGE, out.ptr, (int)out.len);
        vbuf_freeptr(&out);
    }
    vbuf_appendbyte(vbuf, '\n');
    // The masked copy costs a pass over the whole block, so it is made only when the log level
    // will show it.
    if (xloglevel >= XLOG_DEBUG) {
        vbuf_t shown;
        vbuf_init0(&shown);
        append_masked_block(&shown, vbuf);
        xlog(XLOG_DEBUG, "%s: %s QE block: `%s'\n", __func__, ct_name(ct), shown.ptr);
        vbuf_freeptr(&shown);
    }
    return lost ? 11 : 0; // invalid message data: the text has no form to send
}

// ---- queue files and the shut-down flush ---------------------------------------------------

int queues_insert(QE *qe)
{
    if (!qe)
        return 0;
    const char *cname = qe_option_get(qe, QAP_OPTION_CONNECTOR);
    xlog(XLOG_DEBUG, "%s: id=%s connector=%s\n", __func__, qe->id_s, cname ? cname : "");
    // The connector named in the entry is only where the message came from and may be unknown; the
    // route hook is then asked with null.
    connector_t *from = cname && g_hooks.find_connector ? g_hooks.find_connector(cname) : nullptr;
    connector_t *target = g_hooks.route ? g_hooks.route(from, qe) : nullptr;
    if (target && g_hooks.add_to_user) {
        g_hooks.add_to_user(target, qe, 1);
        return 1;
    }
    xlog(XLOG_WARNING, "%s: orphaned id=%s\n", __func__, qe->id_s);
    routelog_update(qe, QAP_STATUS_ORPHANED, nullptr, 1, 1);
    orphan_add(qe, 1);
    return 0;
}

// Reads entries as lines of key and value, with an empty line closing each entry. Returns the
// number taken by connectors, 0 when there is no file, and -1 when the matcher cannot be set up,
// in which case the file is left as it is.
int queues_loadfile(const char *dirname, const char *filename, struct dirinfo_t *dirinfo)
{
    if (!filename)
        return 0;
    char path[4096];
    int n = dirname ? snprintf(path, sizeof path, "%s/%s", dirname, filename)
                    : snprintf(path, sizeof path, "%s", filename);
    // A path that was cut could name a different file, which would then be read and deleted, so
    // nothing is opened.
    if (n < 0 || (size_t)n >= sizeof path) {
        xlog(XLOG_WARNING, "%s: path of %s longer than %zu bytes\n", __func__, filename,
             sizeof path - 1);
        return 0;
    }
    FILE *fp = fopen(path, "re");
    if (!fp) {
        xlog(XLOG_DEBUG, "%s: No queues to load, file %s\n", __func__, path);
        return 0;
    }
    regexp_matcher_t matcher;
    memset(&matcher, 0, sizeof matcher);
    if (matcher_init(&matcher, REGEXP_MATCHER_WORD_WORD) != 0) {
        fclose(fp);
        return -1;
    }
    xlog(XLOG_INFO, "%s: Loading queue from `%s'\n", __func__, path);
    vbuf_t line;
    vbuf_init3(&line, 256, 0);
    QE *qe = nullptr;
    int count = 0, row = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        row++;
        // A file with CR LF line ends would otherwise have no empty lines, and all its entries
        // would run together into one.
        vbuf_chop(&line, '\r');
        if (line.len == 0) {
            if (qe)
                count += insert_loaded(qe, dirinfo);
            qe = nullptr;
            continue;
        }
        // Both the key and the value are needed below. A line that does not give them is ignored,
        // and the entry being read stays open.
        if (matcher_match_quiet(&matcher, line.ptr) < 3)
            continue;
        int key = atoi(matcher_result(&matcher, 1));
        // The entry is created at its first usable line, so several empty lines in a row produce
        // no empty entries.
        if (!qe)
            qe = qe_create();
        load_line(qe, key, matcher_result(&matcher, 2), path, row);
    }
    // The last entry may end with the file and not with an empty line.
    if (qe)
        count += insert_loaded(qe, dirinfo);
    vbuf_freeptr(&line);
    matcher_destroy(&matcher);
    fclose(fp);
    // Removed only after the last entry has been handed over. A file left behind would queue the
    // same messages again at the next load.
    unlink(path);
    periodic_log(nullptr, nullptr);
    return count;
}

void queues_load(void)
{
    time_t start = time(nullptr);
    const char *base = zorv_basedir();
    int n = queues_loadfile(base, "queues.dat", nullptr);
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", base ? base : ".", "queues.dat") < (int)sizeof path)
        unlink(path);
    xlog(XLOG_INFO, "%s: Done in %ld seconds, %d entries\n", __func__,
         (long)(time(nullptr) - start), n);
}

// Empties a list and releases its entries, saving each one first when flush is set. The list
// itself remains; queue_clear_list destroys it as well.
void queue_clear(connectorchild_t *cc, list_t *list, int flush)
{
    if (!list)
        return;
    if (cc)
        xlog(XLOG_DEBUG, "%s: %s clear list at %p with %d elements\n", __func__,
             cc_name(cc) ? cc_name(cc) : "", (void *)list, list_size(list));
    else
        xlog(XLOG_DEBUG, "%s: clear list at %p with %d elements\n", __func__, (void *)list,
             list_size(list));
    // The entries are taken out of the list in one step, as the callback accepts each of them, so
    // no entry is released while the list still refers to it.
    pbuf_t *entries = list_extractall(
        list, [](void *, void *) { return 1; }, nullptr);
    for (int i = 0; i < pbuf_size(entries); i++) {
        QE *qe = (QE *)pbuf_getat(entries, i);
        if (flush)
            qe_db_save(cc_connector(cc), qe, nullptr);
        // Released without unlinking: with 1 the record that has just been saved would be removed
        // again, and the message would be missing after a restart.
        qe_free2(qe, 0);
    }
    pbuf_free(entries);
}

// The form with two untyped pointers lets it serve as a visitor over many lists. A null argument
// means no connector and no saving. The list is destroyed here, so the caller must not use it
// afterwards.
void queue_clear_list(void *list, void *arg)
{
    const queue_clear_arg_t *a = (const queue_clear_arg_t *)arg;
    queue_clear(a ? a->cc : nullptr, (list_t *)list, a ? a->flush : 0);
    list_destroy((list_t *)list);
}

// The connectors' queues go first and the orphans after them. The same flag is passed to both.
void queues_flush(int flush)
{
    if (g_hooks.flush_queues)
        g_hooks.flush_queues(flush);
    orphans_flush(flush);
}

} // extern "C"
