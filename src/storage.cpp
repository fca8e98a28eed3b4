// The record codec (see storage.h). Stored files depend on every byte
// written here: field keys and short-text lengths big-endian, numbers and
// long-text lengths little-endian.
#include "storage.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "connector.h"
#include "connectorstate.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"
#include "vbuf.h"

namespace {

// ---- writers ------------------------------------------------------------------------

// The bytes of a record gathered on the stack and handed to the caller's
// buffer in few appends; a long text goes straight through.
class Out {
public:
    // The caller's buffer has to outlive this object, whose destructor makes the last append.
    // Until then up to 512 bytes may be missing from it, so it must not be read or appended to
    // while an Out on it is alive.
    explicit Out(vbuf_t *v) : v_(v) {}
    // Lets the pack functions return at any point, as storage_pack_kwsession() does without a
    // target, and still deliver what was gathered.
    ~Out() { flush(); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    void flush()
    {
        if (n_)
            vbuf_append2(v_, b_, (int)n_);
        n_ = 0;
    }
    void bytes(const char *p, size_t len)
    {
        // With 400 bytes gathered, 200 more do not fit into 512: the 400 are flushed and the 200
        // start the buffer anew. A text of 300 would be appended directly after the flush, being
        // longer than half the buffer.
        if (n_ + len > sizeof b_) {
            flush();
            if (len > sizeof b_ / 2) {
                // The flush before this keeps the order of the bytes; the gathered ones must reach
                // the caller's buffer first.
                vbuf_append2(v_, p, (int)len);
                return;
            }
        }
        // Fits in either case: the sum was within the buffer, or the buffer is empty now and len
        // is at most 256.
        memcpy(b_ + n_, p, len);
        n_ += len;
    }
    void byte(unsigned v)
    {
        if (n_ == sizeof b_)
            flush();
        b_[n_++] = (char)(v & 0xff);
    }
    void be16(uint32_t v)
    {
        char b[2] = {(char)(v >> 8), (char)v};
        bytes(b, 2);
    }
    void be32(uint32_t v)
    {
        char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
        bytes(b, 4);
    }
    void le32(uint32_t v)
    {
        char b[4] = {(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
        bytes(b, 4);
    }
    void le64(uint64_t v)
    {
        le32((uint32_t)v);
        le32((uint32_t)(v >> 32));
    }
    // storage_addfieldkey
    void key(uint32_t k)
    {
        // 0xff is taken as the mark of the long form, so 255 itself needs five bytes. Key 254 is
        // written as fe, key 255 as ff 00 00 00 ff and key 300 as ff 00 00 01 2c.
        if (k <= 254) {
            byte(k);
        } else {
            byte(0xff);
            be32(k);
        }
    }

private:
    vbuf_t *v_;
    char b_[512];
    size_t n_ = 0;
};

void storage_packint(Out &out, uint32_t key, int32_t value)
{
    out.key(key);
    out.le32((uint32_t)value);
}

void storage_packtime(Out &out, uint32_t key, int64_t value)
{
    out.key(key);
    out.le64((uint64_t)value);
}

// long text: not written when absent or empty
void storage_packbuf2(Out &out, uint32_t key, const char *bytes, size_t len)
{
    // The length field has 32 bits. A longer text is left out altogether, where the short form
    // cuts it, so for a reader the field is simply absent.
    if (!bytes || len == 0 || len > UINT32_MAX)
        return;
    out.key(key);
    out.le32((uint32_t)len);
    out.bytes(bytes, len);
}

void storage_packbuf(Out &out, uint32_t key, const char *text)
{
    if (text)
        storage_packbuf2(out, key, text, strlen(text));
}

void storage_packvbuf(Out &out, uint32_t key, const vbuf_t *v)
{
    if (v)
        storage_packbuf2(out, key, v->ptr, v->len);
}

// short text: not written when absent or empty; a text beyond what the
// 16-bit length holds is cut to it, so the record stays readable
void storage_addfield2(Out &out, uint32_t key, const char *bytes, size_t len)
{
    if (!bytes || len == 0)
        return;
    // The cut comes before the length is written, so that length and bytes agree; a mismatch would
    // make a reader take text for the next key.
    if (len > STORAGE_SHORTTEXT_MAX) {
        xlog(XLOG_WARNING, "%s: text of field %u is %zu bytes long, cut to %d bytes\n",
             "storage_addfield2", (unsigned)key, len, STORAGE_SHORTTEXT_MAX);
        len = STORAGE_SHORTTEXT_MAX;
    }
    out.key(key);
    out.be16((uint32_t)len);
    out.bytes(bytes, len);
}

void storage_addfield(Out &out, uint32_t key, const char *text)
{
    if (text)
        storage_addfield2(out, key, text, strlen(text));
}

void storage_addfield_vbuf(Out &out, uint32_t key, const vbuf_t *v)
{
    if (v)
        storage_addfield2(out, key, v->ptr, v->len);
}

void storage_packoption(Out &out, const qap_option_t *o)
{
    // The order is key, type byte, value. The type has to precede the value because a reader
    // learns only from it how many bytes follow.
    out.key((uint32_t)o->key);
    out.byte((unsigned)o->valuetype);
    switch (o->valuetype) {
    case QAP_TYPE_INT:
        out.le32((uint32_t)o->u.value);
        return;
    case QAP_TYPE_TIME:
        out.le64((uint64_t)(int64_t)o->u.tm);
        return;
    case QAP_TYPE_INT64:
        out.le64((uint64_t)o->u.value64);
        return;
    default: {
        // Unlike the plain text fields, an option without text is still written, with length 0, so
        // the option itself survives the round trip.
        int len = 0;
        const char *text = qap_option_get2(o, &len);
        if (!text || len < 0)
            len = 0;
        out.le32((uint32_t)len);
        out.bytes(text, (size_t)len);
        return;
    }
    }
}

// ---- readers --------------------------------------------------------------------------

// An option field's value as it lies in the record.
struct OptionView {
    // key and type are set along with the one value that belongs to the type: i32 for INT, i64 for
    // TIME and INT64, text and len for STRING. The others stay uninitialised and must not be read.
    int key;
    qap_type_t type;
    int32_t i32;
    int64_t i64;
    // Points into the record and has no terminating NUL. It is valid only as long as the record's
    // bytes are, so whoever keeps the text must copy it.
    const char *text;
    uint32_t len;
};

// A cursor over [bytes, bytes + end): every read checks what is left
// before it looks at a byte and moves on only when it succeeds.
struct Reader {
    const unsigned char *p;
    // Never beyond end: the checks in the readers rely on end - pos not wrapping round. Code that
    // sets pos directly, as the header readers do, has to check the length first.
    size_t pos;
    size_t end;

    // Null bytes or a length of 0 or less give an empty range, on which done() is true at once and
    // each checked read fails without touching p.
    Reader(const char *bytes, int length, size_t start = 0)
        : p((const unsigned char *)bytes), pos(start),
          end(bytes && length > 0 ? (size_t)length : 0)
    {
        if (pos > end)
            pos = end;
    }

    size_t left() const { return end - pos; }
    bool done() const { return pos >= end; }

    // Does no check of its own; the caller must know that four bytes lie at this offset. The casts
    // come before the shifts, because a byte of 0x80 or more shifted by 24 would overflow a signed
    // int.
    uint32_t le32_at(size_t at) const
    {
        return (uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 |
               (uint32_t)p[at + 3] << 24;
    }
    uint64_t le64_at(size_t at) const
    {
        return (uint64_t)le32_at(at) | (uint64_t)le32_at(at + 4) << 32;
    }

    // storage_getfieldkey: the key (0 to 0xFFFFFFFF), or -1 with the
    // position unchanged. A one-byte key needs a byte after it; the long
    // form needs all five bytes.
    int64_t key()
    {
        // A lone trailing byte is therefore refused even when it would be a valid key. Every field
        // has at least one byte after its key, so this happens only in a record that was cut off.
        if (left() < 2)
            return -1;
        if (p[pos] != 0xff)
            return p[pos++];
        if (left() < 5)
            return -1;
        // Big-endian, the opposite of the numbers and of the long-text lengths read below.
        uint32_t k = (uint32_t)p[pos + 1] << 24 | (uint32_t)p[pos + 2] << 16 |
                     (uint32_t)p[pos + 3] << 8 | (uint32_t)p[pos + 4];
        pos += 5;
        // The 64-bit result keeps the key 0xFFFFFFFF apart from the failure value -1.
        return k;
    }

    bool int4(int32_t *out) // storage_unpack_int4
    {
        if (left() < 4)
            return false;
        *out = (int32_t)le32_at(pos);
        pos += 4;
        return true;
    }

    bool int8(int64_t *out) // storage_unpack_int8
    {
        if (left() < 8)
            return false;
        *out = (int64_t)le64_at(pos);
        pos += 8;
        return true;
    }

    bool longtext(const char **text, uint32_t *len)
    {
        if (left() < 4)
            return false;
        // Example: 03 00 00 00 61 62 63 gives n = 3 and the text "abc", and pos moves on by 7.
        uint32_t n = le32_at(pos);
        // Compared by subtraction, which cannot wrap since at least 4 bytes are left. With 10
        // bytes left a length of 6 is accepted and 7 refused.
        if (n > left() - 4)
            return false;
        *text = (const char *)p + pos + 4;
        *len = n;
        pos += 4 + (size_t)n;
        return true;
    }

    bool shorttext(const char **text, uint32_t *len)
    {
        if (left() < 2)
            return false;
        // High byte first, unlike the long form: 01 02 means 258 bytes.
        uint32_t n = (uint32_t)p[pos] << 8 | p[pos + 1];
        if (n > left() - 2)
            return false;
        *text = (const char *)p + pos + 2;
        *len = n;
        pos += 2 + (size_t)n;
        return true;
    }

    // storage_extractoption: a complete option field (key, type, value)
    bool option(OptionView *o)
    {
        // key() moves on by itself, so the start is remembered and restored on failure. The whole
        // option is either consumed or left in place.
        size_t start = pos;
        int64_t k = key();
        if (k < 0 || left() < 1) {
            pos = start;
            return false;
        }
        // Goes through 32 bits to undo the cast in storage_packoption(): an option key of -1 is
        // stored as 0xFFFFFFFF and comes back as -1.
        o->key = (int)(uint32_t)k;
        unsigned type = p[pos++];
        bool ok;
        switch (type) {
        case QAP_TYPE_INT:
            o->type = QAP_TYPE_INT;
            ok = int4(&o->i32);
            break;
        case QAP_TYPE_TIME:
            o->type = QAP_TYPE_TIME;
            ok = int8(&o->i64);
            break;
        case QAP_TYPE_INT64:
            o->type = QAP_TYPE_INT64;
            ok = int8(&o->i64);
            break;
        case QAP_TYPE_STRING:
            o->type = QAP_TYPE_STRING;
            ok = longtext(&o->text, &o->len);
            break;
        default:
            // The length of an unknown type's value cannot be known, so nothing after it could be
            // read either; the option fails instead of being skipped.
            xlog(XLOG_INFO, "%s: unknown value type %d\n", "storage_extractoption", (int)type);
            ok = false;
            break;
        }
        if (!ok)
            pos = start;
        return ok;
    }
};

// Makes an option of its own from a view that Reader::option() filled. Call it only after that
// returned true, since on failure the view's members may be unset.
qap_option_t *option_create(const OptionView &v)
{
    switch (v.type) {
    case QAP_TYPE_INT:
        return qap_option_create_int(v.key, v.i32);
    case QAP_TYPE_TIME:
        return qap_option_create_time(v.key, (time_t)v.i64);
    case QAP_TYPE_INT64:
        return qap_option_create_int64(v.key, v.i64);
    default:
        return qap_option_create_string(v.key, v.text, (int)v.len);
    }
}

// storage_unpack_string_64k: an owned NUL-terminated copy replacing the
// previous text (a 0x00 inside ends it there)
void replace_string(char **member, const char *text, uint32_t len)
{
    // Copied before the old text is freed, so text may even lie inside the old value.
    char *copy = xstrndup(text, (int)len);
    zorv_free(*member);
    *member = copy;
}

// storage_extractvbuf: the text replaces the contents of an embedded buffer
void replace_vbuf(vbuf_t *v, const char *text, uint32_t len)
{
    // The buffer is emptied before the append, so text must not point into v itself.
    vbuf_init(v);
    vbuf_append2(v, text, (int)len);
}

// A decimal number written into a keyword-store text, read within the
// field's own bytes: optional blanks and sign, then digits up to the first
// other byte. Saturates at the bounds instead of wrapping.
int64_t parse_decimal(const char *text, uint32_t len, int64_t lo, int64_t hi)
{
    uint32_t i = 0;
    // Each step tests i before it looks at a byte, as the text lies in the record without a NUL
    // behind it.
    while (i < len && (text[i] == ' ' || text[i] == '\t'))
        i++;
    bool neg = false;
    // Only one sign is taken. A text without digits, such as "" or "-", ends up as 0.
    if (i < len && (text[i] == '-' || text[i] == '+'))
        neg = text[i++] == '-';
    int64_t v = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        int d = text[i] - '0';
        if (!neg) {
            // The bound is tested before multiplying. For hi 2147483647, v 214748364 and digit 7
            // the limit is 214748364, so the value becomes 2147483647; digit 8 lowers the limit to
            // 214748363 and the result stays at hi, whatever digits follow.
            v = v > (hi - d) / 10 ? hi : v * 10 + d;
        } else {
            // Negative numbers are built downwards, because lo has no positive counterpart:
            // -2147483648 is reached exactly, whereas building 2147483648 first would already
            // exceed hi.
            v = v < (lo + d) / 10 ? lo : v * 10 - d;
        }
    }
    return v;
}

// ---- message entry ----------------------------------------------------------------------------

void pack_qe_option(qap_option_t *o, void *arg)
{
    // These two are left out of the record, so qe_unpack_options() cannot restore them; whoever
    // loads the entry has to supply them in another way if needed.
    if (o->key == QAP_OPTION_ID || o->key == QAP_OPTION_MESSAGE_NOT_PERSISTED)
        return;
    storage_packoption(*(Out *)arg, o);
}

// ---- keyword session ---------------------------------------------------------------------------

void add_target_connector(routetarget_t *target, const char *text, uint32_t len)
{
    char small[128];
    // A name of 127 bytes still fits the stack buffer together with its NUL; from 128 on it is
    // allocated.
    char *name = len < sizeof small ? small : (char *)zorv_malloc((size_t)len + 1);
    memcpy(name, text, len);
    name[len] = '\0';
    // The name exists only until this function returns, so it serves just for the call.
    rle_addout(target, name, nullptr);
    if (name != small)
        zorv_free(name);
}

} // namespace

extern "C" {

// ---- message entry ----------------------------------------------------------------------------

void storage_pack_qe(vbuf_t *buf, QE *qe)
{
    if (!buf || !qe)
        return;
    Out out(buf);
    // qe_unpack_options() expects the first option at the start of its input, so these four bytes
    // must be skipped before it is called.
    out.le32(0); // reserved
    qe_foreach_option(qe, pack_qe_option, &out);
}

int qe_unpack_options(QE *qe, const char *bytes, int length)
{
    if (!qe)
        return -1;
    // Empty input is a valid entry without options and gives 0. On -1 the options read before the
    // damage have already been added to qe, so the caller has to decide what to do with a partly
    // filled entry.
    Reader r(bytes, length);
    while (!r.done()) {
        OptionView o;
        if (!r.option(&o))
            return -1;
        // Removed before the new one is added, so that of several such options only the last
        // remains.
        if (o.key == QAP_OPTION_MESSAGEIDIN)
            qe_option_delete(qe, o.key);
        switch (o.type) {
        case QAP_TYPE_INT:
            qe_option_addint(qe, o.key, o.i32);
            break;
        case QAP_TYPE_TIME:
            qe_option_addtime(qe, o.key, (time_t)o.i64);
            break;
        case QAP_TYPE_INT64:
            qe_option_addint64(qe, o.key, o.i64);
            break;
        default:
            // The text is passed with its length, since it has no NUL in the record.
            qe_option_add2(qe, o.key, o.text, (int)o.len);
            break;
        }
    }
    return 0;
}

// ---- delivery-report record ---------------------------------------------------------------

void storage_pack_dlr(vbuf_t *buf, const dlr_t *d)
{
    if (!buf || !d)
        return;
    Out out(buf);
    // The fixed part takes 4 + 4 + 5 * 8 = 48 bytes without keys. storage_unpack_dlr() reads it by
    // offset, so neither the order nor the widths may change, and STORAGE_DLR_HEADER has to match.
    out.le32((uint32_t)d->status);
    out.le32((uint32_t)d->flags);
    // In the order read back at offsets 8, 16, 24, 32 and 40.
    for (time_t t : {d->created, d->expires, d->expired, d->submitted, d->donets})
        out.le64((uint64_t)(int64_t)t);
    const typed_address_t *src = d->sourceaddrin;
    const typed_address_t *dst = d->destaddrin;
    storage_addfield(out, DC_SOURCEADDR, d->sourceaddr);
    if (src)
        storage_addfield_vbuf(out, DC_SOURCEADDRIN, &src->address);
    // Written even without a typed address. The -1 is stored as ff ff ff ff and read back as -1,
    // which keeps "not known" distinct from a type of 0.
    storage_packint(out, DC_SOURCEADDRTON, src ? src->ton : -1);
    storage_packint(out, DC_SOURCEADDRNPI, src ? src->npi : -1);
    storage_addfield(out, DC_DESTADDR, d->destaddr);
    if (dst)
        storage_addfield_vbuf(out, DC_DESTADDRIN, &dst->address);
    storage_packint(out, DC_DESTADDRTON, dst ? dst->ton : -1);
    storage_packint(out, DC_DESTADDRNPI, dst ? dst->npi : -1);
    storage_addfield(out, DC_KEYWORD, d->keyword);
    storage_addfield(out, DC_KEYWORDIN, d->keywordin);
    storage_addfield(out, DC_CONNECTORNAME, d->connectorname);
    storage_addfield(out, DC_ROUTE, d->route);
    storage_addfield(out, DC_XUSERNAME, d->xusername);
    storage_addfield(out, DC_DLRADDRESS, d->dlraddress);
    storage_addfield(out, DC_DLRPID, d->dlrpid);
    storage_packtime(out, DC_DELAY_SECS, (int64_t)d->delay.tv_sec);
    storage_packint(out, DC_DELAY_USECS, (int32_t)d->delay.tv_usec);
    // One field per part, in list order. The reader appends them as they come, so the order of the
    // parts is kept; an empty part is not written and shortens the list.
    for (int i = 0; i < pbuf_size(d->parts); i++)
        storage_addfield(out, DC_PART, (const char *)pbuf_getat(d->parts, i));
    storage_addfield(out, DC_REMOTEIP, d->remoteip);
    for (int i = 0; i < d->options.noptions; i++) {
        const qap_option_t *o = d->options.options[i];
        // Gaps in the array and options marked as deleted are not stored, and neither are keys of
        // 0 or below.
        if (!o || o->key <= 0 || qap_option_isdeleted(o))
            continue;
        // The outer key announces an option; the option's own key and type follow it, so its key
        // numbers cannot clash with the DC_ ones.
        out.key(DC_OPTION);
        storage_packoption(out, o);
    }
    // last, so that a reader that knows no key above DC_REMOTEIP has read
    // everything else when it stops here
    if (d->accepted_via != DLR_VIA_NONE) {
        storage_addfield(out, DC_ACCEPTED_CONNECTOR, d->accepted_connector);
        storage_addfield(out, DC_ACCEPTED_ACCOUNT, d->accepted_account);
        storage_packint(out, DC_ACCEPTED_VIA, d->accepted_via);
    }
}

int storage_unpack_dlr(dlr_t *d, const char *bytes, int length)
{
    // Both typed addresses must exist beforehand, because the fields below are stored straight
    // into them.
    if (!d || !d->sourceaddrin || !d->destaddrin)
        return -1;
    Reader r(bytes, length);
    // Checked once for the whole header; the reads by offset that follow have no checks of their
    // own.
    if (r.left() < STORAGE_DLR_HEADER)
        return -1;
    d->status = (int32_t)r.le32_at(0);
    d->flags = (int32_t)r.le32_at(4);
    d->created = (time_t)(int64_t)r.le64_at(8);
    d->expires = (time_t)(int64_t)r.le64_at(16);
    d->expired = (time_t)(int64_t)r.le64_at(24);
    d->submitted = (time_t)(int64_t)r.le64_at(32);
    d->donets = (time_t)(int64_t)r.le64_at(40);
    r.pos = STORAGE_DLR_HEADER;
    while (!r.done()) {
        int64_t key = r.key();
        // On any -1 from here on, d already holds the header and the fields read so far. The
        // caller must not take it for a complete report.
        if (key < 0)
            return -1;
        // Works only while DC_ACCEPTED_VIA is the highest key known here. A new field needs a
        // higher key, this limit raised, and a place after the older fields when writing, or older
        // readers stop before reaching them.
        if (key > DC_ACCEPTED_VIA)
            return 0; // a later writer's field: what follows is not ours
        const char *text = nullptr;
        uint32_t len = 0;
        int32_t i32 = 0;
        int64_t i64 = 0;
        switch (key) {
        // These keys carry a four-byte number. A new numeric field must be listed here, otherwise
        // the default branch takes its bytes for a text length.
        case DC_SOURCEADDRTON:
        case DC_SOURCEADDRNPI:
        case DC_DESTADDRTON:
        case DC_DESTADDRNPI:
        case DC_DELAY_USECS:
        case DC_ACCEPTED_VIA:
            if (!r.int4(&i32))
                return -1;
            if (key == DC_ACCEPTED_VIA)
                d->accepted_via = i32;
            else if (key == DC_SOURCEADDRTON)
                d->sourceaddrin->ton = i32;
            else if (key == DC_SOURCEADDRNPI)
                d->sourceaddrin->npi = i32;
            else if (key == DC_DESTADDRTON)
                d->destaddrin->ton = i32;
            else if (key == DC_DESTADDRNPI)
                d->destaddrin->npi = i32;
            else
                d->delay.tv_usec = (suseconds_t)i32;
            break;
        case DC_DELAY_SECS:
            if (!r.int8(&i64))
                return -1;
            d->delay.tv_sec = (time_t)i64;
            break;
        case DC_OPTION: {
            OptionView o;
            if (!r.option(&o))
                return -1;
            // Options are added and not matched against existing ones here, so d should start
            // without any when a record is read into it.
            qap_oh_add0(&d->options, option_create(o));
            break;
        }
        default:
            // Every other key up to the limit is read as short text. One without a case below is
            // thereby stepped over and the fields after it can still be read.
            if (!r.shorttext(&text, &len))
                return -1;
            switch (key) {
            case DC_SOURCEADDR:
                replace_string(&d->sourceaddr, text, len);
                break;
            case DC_SOURCEADDRIN:
                replace_vbuf(&d->sourceaddrin->address, text, len);
                break;
            case DC_DESTADDR:
                replace_string(&d->destaddr, text, len);
                break;
            case DC_DESTADDRIN:
                replace_vbuf(&d->destaddrin->address, text, len);
                break;
            case DC_KEYWORD: {
                // the index view must never point into the freed text
                char *k = xstrndup(text, (int)len);
                dlr_set_keyword(d, k);
                zorv_free(k);
                break;
            }
            case DC_KEYWORDIN:
                replace_string(&d->keywordin, text, len);
                break;
            case DC_CONNECTORNAME:
                replace_string(&d->connectorname, text, len);
                break;
            case DC_ROUTE:
                replace_string(&d->route, text, len);
                break;
            case DC_XUSERNAME:
                replace_string(&d->xusername, text, len);
                break;
            case DC_DLRADDRESS:
                replace_string(&d->dlraddress, text, len);
                break;
            case DC_DLRPID:
                replace_string(&d->dlrpid, text, len);
                break;
            case DC_PART:
                // The list is made when the first part turns up, so a report without parts keeps a
                // null list.
                if (!d->parts)
                    d->parts = pbuf_create(0, 0, nullptr);
                pbuf_append(d->parts, xstrndup(text, (int)len));
                break;
            case DC_REMOTEIP:
                replace_string(&d->remoteip, text, len);
                break;
            case DC_ACCEPTED_CONNECTOR:
                replace_string(&d->accepted_connector, text, len);
                break;
            case DC_ACCEPTED_ACCOUNT:
                replace_string(&d->accepted_account, text, len);
                break;
            }
            break;
        }
    }
    return 0;
}

// ---- reply-address binding -----------------------------------------------------------------

void storage_pack_sat(vbuf_t *buf, const satentry_t *e, const char *destkey, const char *poolname)
{
    if (!buf || !e)
        return;
    Out out(buf);
    // The fixed part is 8 + 4 = 12 bytes, which storage_unpack_sat() reads at offsets 0 and 8.
    out.le64((uint64_t)e->expire);
    out.le32((uint32_t)e->origmessage_charset);
    // destkey and poolname are not members of the entry, so the caller passes them in; the reader
    // hands them back through its own two parameters.
    storage_packbuf(out, SAT_KEY_DESTADDR, destkey);
    storage_packvbuf(out, SAT_KEY_DESTFULLNAME, e->destfullname);
    storage_packvbuf(out, SAT_KEY_MESSAGEID, &e->messageid);
    storage_packvbuf(out, SAT_KEY_ORIGDESTADDR, &e->destaddr);
    storage_packvbuf(out, SAT_KEY_ORIGMESSAGE, e->origmessage);
    storage_packbuf(out, SAT_KEY_POOLNAME, poolname);
    storage_packvbuf(out, SAT_KEY_REFERENCE, &e->reference);
    storage_packvbuf(out, SAT_KEY_REFERENCES, e->references);
    storage_packvbuf(out, SAT_KEY_ROUTE, e->route);
    storage_packvbuf(out, SAT_KEY_SAT_SOURCEADDR, &e->sat_sourceaddr);
    storage_packvbuf(out, SAT_KEY_SOURCEADDR, &e->sourceaddr);
    storage_packvbuf(out, SAT_KEY_SOURCEFULLNAME, e->sourcefullname);
    storage_packvbuf(out, SAT_KEY_SUBJECT, e->subject);
    storage_packvbuf(out, SAT_KEY_USERNAME, &e->username);
}

satentry_t *storage_unpack_sat(const char *bytes, int length, vbuf_t *poolname, vbuf_t *destkey)
{
    Reader r(bytes, length);
    // The same as fewer bytes than the header. A record with the header alone is valid and gives
    // an entry without texts.
    if (r.left() <= STORAGE_SAT_HEADER - 1)
        return nullptr;
    // From here on the entry has to be freed on every failing path, which the corrupt label does.
    satentry_t *e = satentry_create();
    e->expire = (int64_t)r.le64_at(0);
    e->origmessage_charset = (int32_t)r.le32_at(8);
    r.pos = STORAGE_SAT_HEADER;
    while (!r.done()) {
        int64_t key = r.key();
        if (key < 0)
            goto corrupt;
        // A key of a later writer, or a tail too short for a length, ends the record quietly and
        // the entry is returned as read so far. A length that reaches beyond the record is treated
        // as damage below.
        if (r.left() < 4 || key > SAT_KEY_USERNAME)
            break;
        const char *text;
        uint32_t len;
        if (!r.longtext(&text, &len))
            goto corrupt;
        switch (key) {
        case SAT_KEY_DESTADDR:
            // The caller may pass null for either buffer to ignore that field. When the record
            // lacks the field the buffer is left as it was, so it should be empty before the call.
            if (destkey)
                replace_vbuf(destkey, text, len);
            break;
        case SAT_KEY_DESTFULLNAME:
            // The fields set through vbuf_setvbuf are pointers in the entry and take the pointer's
            // address, while the embedded buffers have their contents replaced.
            vbuf_setvbuf(&e->destfullname, text, (int)len);
            break;
        case SAT_KEY_MESSAGEID:
            replace_vbuf(&e->messageid, text, len);
            break;
        case SAT_KEY_ORIGDESTADDR:
            replace_vbuf(&e->destaddr, text, len);
            break;
        case SAT_KEY_ORIGMESSAGE:
            vbuf_setvbuf(&e->origmessage, text, (int)len);
            break;
        case SAT_KEY_POOLNAME:
            if (poolname)
                replace_vbuf(poolname, text, len);
            break;
        case SAT_KEY_REFERENCE:
            replace_vbuf(&e->reference, text, len);
            break;
        case SAT_KEY_REFERENCES:
            vbuf_setvbuf(&e->references, text, (int)len);
            break;
        case SAT_KEY_ROUTE:
            vbuf_setvbuf(&e->route, text, (int)len);
            break;
        case SAT_KEY_SAT_SOURCEADDR:
            replace_vbuf(&e->sat_sourceaddr, text, len);
            break;
        case SAT_KEY_SOURCEADDR:
            replace_vbuf(&e->sourceaddr, text, len);
            break;
        case SAT_KEY_SOURCEFULLNAME:
            vbuf_setvbuf(&e->sourcefullname, text, (int)len);
            break;
        case SAT_KEY_SUBJECT:
            vbuf_setvbuf(&e->subject, text, (int)len);
            break;
        case SAT_KEY_USERNAME:
            replace_vbuf(&e->username, text, len);
            break;
        }
    }
    return e;
corrupt:
    satentry_free(e);
    xlog(XLOG_WARNING, "%s: corrupt entry, ignored\n", "storage_unpack_sat");
    return nullptr;
}

// ---- keyword session ----------------------------------------------------------------------------

void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *s)
{
    if (!buf || !s)
        return;
    Out out(buf);
    const routetarget_t *t = s->target;
    // The fixed part is 8 + 4 + 4 = 16 bytes: expiry, lifetime and a word of flags, of which only
    // the lowest bit is used.
    out.le64((uint64_t)(int64_t)s->expires);
    out.le32((uint32_t)s->lifetime);
    out.le32(t && t->lb ? 1u : 0u);
    storage_packbuf(out, KWS_KEY_DESTADDR, s->destaddr);
    storage_packbuf(out, KWS_KEY_SOURCEADDR, s->sourceaddr);
    // Without a target the record ends after the two addresses. Reading it back still gives a
    // session with a target, only an empty one.
    if (!t)
        return;
    storage_packbuf(out, KWS_KEY_USERNAME, t->username);
    // Connectors are stored by name, not by any number or pointer, so add_target_connector() can
    // look for them again when the record is read.
    for (int i = 0; i < pbuf_size(t->outs); i++)
        storage_packbuf(out, KWS_KEY_TARGET,
                        connector_name((const connector_t *)pbuf_getat(t->outs, i)));
    for (int i = 0; i < pbuf_size(t->options); i++) {
        const qap_option_t *o = (const qap_option_t *)pbuf_getat(t->options, i);
        if (!o)
            continue;
        out.key(KWS_KEY_OPTION);
        storage_packoption(out, o);
    }
}

kwsession_t *storage_unpack_kwsession(const char *bytes, int length)
{
    Reader r(bytes, length);
    if (r.left() <= STORAGE_KWSESSION_HEADER - 1)
        return nullptr;
    kwsession_t *s = kwsession_create0();
    // Created before any field is read, since the fields below are written into the target without
    // a check.
    s->target = routetarget_create();
    s->expires = (time_t)(int64_t)r.le64_at(0);
    s->lifetime = (int32_t)r.le32_at(8);
    // Byte 12 is the low byte of the little-endian flag word: it was written as 01 00 00 00 when
    // lb was set.
    s->target->lb = r.p[12] & 1;
    r.pos = STORAGE_KWSESSION_HEADER;
    while (!r.done()) {
        int64_t key = r.key();
        const char *text;
        uint32_t len;
        // Tested first, because an option has its own layout and not the long text that the
        // remaining keys share. The order of the options is that of the record.
        if (key == KWS_KEY_OPTION) {
            OptionView o;
            if (!r.option(&o))
                goto unreadable;
            pbuf_append(s->target->options, option_create(o));
            continue;
        }
        // key() returns -1 for a cut-off tail, which lands here too. The session is then returned
        // with what was read, unlike a value that is cut short, which discards it.
        if (key != KWS_KEY_DESTADDR && key != KWS_KEY_SOURCEADDR && key != KWS_KEY_TARGET &&
            key != KWS_KEY_USERNAME)
            break; // another key, or none: the session ends here
        if (!r.longtext(&text, &len))
            goto unreadable;
        switch (key) {
        case KWS_KEY_DESTADDR:
            replace_string(&s->destaddr, text, len);
            break;
        case KWS_KEY_SOURCEADDR:
            replace_string(&s->sourceaddr, text, len);
            break;
        case KWS_KEY_USERNAME:
            replace_string(&s->target->username, text, len);
            break;
        case KWS_KEY_TARGET:
            // A record may hold several of these; each one adds a connector, while a repeated
            // address or user name replaces the earlier one.
            add_target_connector(s->target, text, len);
            break;
        }
    }
    return s;
unreadable:
    kwsession_free2(s, 0);
    return nullptr;
}

// ---- route-log info --------------------------------------------------------------------------

void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *q)
{
    if (!buf || !q)
        return;
    Out out(buf);
    // Has no fixed header. The fields carry QAP_OPTION_ keys but no type byte, so this is not the
    // option layout and Reader::option() cannot read it.
    storage_packtime(out, QAP_OPTION_STARTSECS, (int64_t)q->startsecs);
    storage_packint(out, QAP_OPTION_STATUS, q->status);
    storage_packvbuf(out, QAP_OPTION_USERNAME, &q->username);
}

int storage_unpack_qeinfo(qeinfo_t *q, const char *bytes, int length)
{
    if (!q)
        return -1;
    Reader r(bytes, length);
    while (!r.done()) {
        int64_t key = r.key();
        // Fields read before the damage stay in q, as no copy is made first.
        if (key < 0)
            return -1;
        if (key == QAP_OPTION_STATUS) {
            int32_t v;
            if (!r.int4(&v))
                return -1;
            q->status = v;
        } else if (key == QAP_OPTION_STARTSECS) {
            int64_t v;
            if (!r.int8(&v))
                return -1;
            q->startsecs = (time_t)v;
        } else if (key == QAP_OPTION_USERNAME) {
            const char *text;
            uint32_t len;
            if (!r.longtext(&text, &len))
                return -1;
            replace_vbuf(&q->username, text, len);
        } else {
            // The width of an unknown field is not known, so reading ends here and counts as
            // success. Fields placed after it would not be seen.
            return 0;
        }
    }
    return 0;
}

// ---- connector state ---------------------------------------------------------------------------

void storage_pack_connectorstate(vbuf_t *buf, const connectorstate_t *state)
{
    // A state without flags produces no bytes at all. The reader accepts the empty record with 0
    // but leaves the state untouched, so the caller has to start from a cleared one.
    if (!buf || !state || state->flags == 0)
        return;
    Out out(buf);
    storage_packint(out, CSKEY_FLAGS, state->flags);
}

int storage_unpack_connectorstate(const char *bytes, int length, connectorstate_t *state)
{
    Reader r(bytes, length);
    while (!r.done()) {
        int64_t key = r.key();
        if (key < 0)
            return -1;
        if (key != CSKEY_FLAGS)
            return 0;
        int32_t v;
        // The value is read even when state is null, which lets a caller merely check a record.
        if (!r.int4(&v))
            return -1;
        if (state)
            state->flags = v;
    }
    return 0;
}

// ---- keyword-store entries -------------------------------------------------------------------

void storage_pack_kwentry(vbuf_t *buf, const kwentry_t *e)
{
    if (!buf || !e)
        return;
    Out out(buf);
    // Enough for the longest 64-bit number: -9223372036854775808 has 20 characters and needs 21
    // bytes with its NUL.
    char num[24];
    storage_packbuf(out, QAP_OPTION_ID, e->qeid_s);
    storage_packbuf(out, QAP_OPTION_MESSAGEIDIN, e->kw);
    // the outgoing source under DESTADDR and the destination under
    // SOURCEADDR: stored files hold them so
    storage_packbuf(out, QAP_OPTION_DESTADDR, e->source_out);
    // Crossed in the same way in storage_unpack_kwstore_entries(); the two have to be changed
    // together or not at all.
    storage_packbuf(out, QAP_OPTION_SOURCEADDR, e->dest_out);
    storage_packbuf(out, QAP_OPTION_SMSCID, e->kw_out);
    // Numbers are stored as decimal text here, so 31 becomes the length 02 00 00 00 and the
    // characters "31". A negative dlr is left out, and the reader then keeps the value a new entry
    // starts with.
    if (e->dlr >= 0) {
        int n = snprintf(num, sizeof num, "%d", e->dlr);
        storage_packbuf2(out, QAP_OPTION_DLR, num, (size_t)n);
    }
    if (e->sent_at != 0) {
        int n = snprintf(num, sizeof num, "%ld", (long)e->sent_at);
        storage_packbuf2(out, QAP_OPTION_ENDSECS, num, (size_t)n);
    }
    // Closes the entry, so that several can stand one after another in one text. The "X" is needed
    // because storage_packbuf2() writes nothing for an empty text; the bytes are 00 01 00 00 00
    // 58.
    storage_packbuf2(out, 0, "X", 1);
}

pbuf_t *storage_unpack_kwstore_entries(const char *bytes, int length, const char *key)
{
    if (!bytes || length <= 0)
        return nullptr;
    // The list owns its entries through kwentry_free. Null means there was no input, whereas an
    // empty list means that no complete entry was found.
    pbuf_t *list = pbuf_create(0, 0, kwentry_free);
    kwentry_t *cur = nullptr;
    Reader r(bytes, length);
    while (!r.done()) {
        int64_t k = r.key();
        const char *text;
        uint32_t len;
        // Damage ends the reading without an error: entries already closed are returned and the
        // open one is dropped at the end.
        if (k < 0 || !r.longtext(&text, &len))
            break;
        if (k == 0) {
            // A terminator with no field before it still stands for an entry, one that has only
            // the key. Once appended the entry belongs to the list, so cur must be cleared or it
            // would be freed twice.
            pbuf_append(list, cur ? cur : kwentry_create_with_key(key));
            cur = nullptr;
            continue;
        }
        // Made with the first field, not after the terminator, so that the end of the text does
        // not leave an empty entry behind.
        if (!cur)
            cur = kwentry_create_with_key(key);
        switch (k) {
        case QAP_OPTION_ID:
            replace_string(&cur->qeid_s, text, len);
            break;
        case QAP_OPTION_MESSAGEIDIN:
            replace_string(&cur->kw, text, len);
            break;
        case QAP_OPTION_DESTADDR:
            replace_string(&cur->source_out, text, len);
            break;
        case QAP_OPTION_SOURCEADDR:
            replace_string(&cur->dest_out, text, len);
            break;
        case QAP_OPTION_SMSCID:
            replace_string(&cur->kw_out, text, len);
            break;
        case QAP_OPTION_DLR:
            // Limited to the range of an int, so the cast cannot change the value: "99999999999"
            // becomes 2147483647.
            cur->dlr = (int)parse_decimal(text, len, INT32_MIN, INT32_MAX);
            break;
        case QAP_OPTION_ENDSECS:
            cur->sent_at = (time_t)parse_decimal(text, len, INT64_MIN, INT64_MAX);
            break;
        default:
            // The text of an unknown key has already been read, so it is skipped and the entry
            // goes on with the next field.
            break;
        }
    }
    kwentry_free(cur); // not closed by its terminator
    return list;
}

} // extern "C"
