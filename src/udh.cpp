// User-data header model: parsing and generating the binary and CDMA forms.
#include "udh.h"

#include <cstring>

#include "log.h"
#include "memory.h"
#include "vbuf.h"

namespace {

// value length of the elements the model understands; -1 for raw ones
int model_length(int type)
{
    // The fixed lengths also protect udh_parse: once an element has passed the comparison with
    // this value, its octets can be read by index, such as v[3] of a 16-bit port pair.
    switch (type) {
    case UDH_IEI_CONCAT8:
        return 3;
    case UDH_IEI_PORTS8:
        return 2;
    case UDH_IEI_PORTS16:
        return 4;
    case UDH_IEI_CONCAT16:
        return 4;
    case UDH_IEI_SINGLE_SHIFT:
    case UDH_IEI_LOCKING_SHIFT:
        return 1;
    default:
        return -1;
    }
}

void clear_fields(udh_t *udh)
{
    if (udh->fields)
        pbuf_clear(udh->fields);
}

// The value is copied into a new element, so the parsed buffer need not outlive the header. The
// list is created on first use, with udhfield_free to release its elements.
void add_raw(udh_t *udh, int type, const unsigned char *value, int len)
{
    if (!udh->fields)
        udh->fields = pbuf_create(0, 0, udhfield_free);
    if (!udh_repeatable(type)) {
        // a later element of a non-repeatable identifier replaces the earlier ones
        pbuf_removebyfunc(
            udh->fields,
            [](void *element, void *arg) -> int {
                return udhfield_exists((const udhfield_t *)element, (const int *)arg);
            },
            &type);
    }
    pbuf_append(udh->fields, udhfield_create(type, (const char *)value, len));
}

// The binary form, without logging; an empty header gives no bytes. The
// length octet counts at most 255 bytes, so a raw element that no longer
// fits whole is left out rather than cut, which would corrupt the header.
void build(const udh_t *udh, vbuf_t *out)
{
    vbuf_init(out);
    if (!udh)
        return;
    unsigned char body[UDH_MAXLEN - 1];
    int n = 0;

    // A negative destination means no ports at all, whatever the source holds; a missing source
    // alone is sent as 0.
    if (udh->destport >= 0) {
        int dst = udh->destport;
        int src = udh->sourceport == -1 ? 0 : udh->sourceport;
        // The 16-bit form is used if the header asks for it or if either port needs it. Ports 2948
        // and 9200 give the value octets 0B 84 23 F0, destination first, and would not fit the
        // 8-bit form even with that tag set.
        if (udh->port_tag == UDH_IEI_PORTS16 || dst > 255 || src > 255) {
            body[n++] = UDH_IEI_PORTS16;
            body[n++] = 4;
            body[n++] = (unsigned char)(dst >> 8);
            body[n++] = (unsigned char)dst;
            body[n++] = (unsigned char)(src >> 8);
            body[n++] = (unsigned char)src;
        } else {
            body[n++] = UDH_IEI_PORTS8;
            body[n++] = 2;
            body[n++] = (unsigned char)dst;
            body[n++] = (unsigned char)src;
        }
    }

    // A message of one part gets no concatenation element unless UDH_FLAG_ALWAYS_CONCAT is set.
    // The size of the reference picks the form: 7 takes one octet, 300 takes two, 01 2C.
    if (udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_ALWAYS_CONCAT))) {
        if (udh->concatref <= 255) {
            body[n++] = UDH_IEI_CONCAT8;
            body[n++] = 3;
            body[n++] = (unsigned char)udh->concatref;
        } else {
            body[n++] = UDH_IEI_CONCAT16;
            body[n++] = 4;
            body[n++] = (unsigned char)(udh->concatref >> 8);
            body[n++] = (unsigned char)udh->concatref;
        }
        body[n++] = (unsigned char)udh->concatmax;
        body[n++] = (unsigned char)udh->concatseq;
    }

    for (int i = 0; udh->fields && i < udh->fields->used; i++) {
        const udhfield_t *f = (const udhfield_t *)pbuf_getat(udh->fields, i);
        if (!f)
            continue;
        int vlen = (int)f->data.len;
        // The 2 stands for the type and length octets. The loop goes on after an element is left
        // out, so a shorter one further down the list can still get in.
        if (2 + vlen > (int)sizeof body - n) {
            xlog(XLOG_DEBUG, "%s: element %d of %d bytes does not fit, left out\n", __func__,
                 f->type, vlen);
            continue;
        }
        body[n++] = (unsigned char)f->type;
        body[n++] = (unsigned char)vlen;
        if (vlen > 0)
            memcpy(body + n, f->data.ptr, (size_t)vlen);
        n += vlen;
    }

    // Without elements not even a zero length octet is written, so callers can take an empty
    // buffer to mean no header.
    if (n == 0)
        return;
    // One octet more than the body, for the length in front. Part 1 of 3 with reference 7 has a
    // body of 5 octets and gives 05 00 03 07 03 01.
    vbuf_ensure(out, (unsigned)n + 1);
    vbuf_appendbyte(out, (char)n);
    vbuf_append2(out, (const char *)body, n);
}

// Also frees a header that the caller passed in, so after a failed parse the caller's old pointer
// is dead.
udh_t *parse_fail(udh_t *udh)
{
    udh_free(udh);
    return nullptr;
}

} // namespace

extern "C" {

// -1 marks a number or port as unset, because 0 is a valid value for them; zeroed memory alone
// would not do.
udh_t *udh_create(int flags)
{
    udh_t *u = (udh_t *)zorv_calloc(1, sizeof(udh_t));
    u->concatref = -1;
    u->concatmax = -1;
    u->concatseq = -1;
    u->port_tag = UDH_IEI_PORTS16;
    u->sourceport = -1;
    u->destport = -1;
    u->fields = nullptr;
    u->flags = flags;
    return u;
}

void udh_free(udh_t *udh)
{
    if (!udh)
        return;
    pbuf_free(udh->fields);
    zorv_free(udh);
}

udh_t *udh_duplicate(const udh_t *udh)
{
    if (!udh)
        return nullptr;
    udh_t *u = (udh_t *)zorv_malloc(sizeof(udh_t));
    *u = *udh;
    // The struct copy above has also copied the list pointer. It is cleared and the elements are
    // duplicated one by one, or both headers would free the same list.
    u->fields = nullptr;
    for (int i = 0; udh->fields && i < udh->fields->used; i++) {
        const udhfield_t *f = (const udhfield_t *)pbuf_getat(udh->fields, i);
        if (!f)
            continue;
        if (!u->fields)
            u->fields = pbuf_create(0, 0, udhfield_free);
        pbuf_append(u->fields, udhfield_duplicate(f));
    }
    return u;
}

// Fills the given header, or a new one if udh is null, and returns it; on failure the header is
// freed and NULL comes back. xlen is set to the whole header, length octet included, before the
// elements are checked, so only the return value tells whether the parse succeeded.
udh_t *udh_parse(udh_t *udh, const char *buf, int *xlen, int maxlen)
{
    if (xlen)
        *xlen = 0;
    if (!buf || maxlen <= 0)
        return parse_fail(udh);
    xlog(XLOG_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);
    const unsigned char *b = (const unsigned char *)buf;
    // The length octet does not count itself: with L = 5 the buffer must hold at least 6 bytes.
    int L = b[0];
    if (L + 1 > maxlen) {
        xlog(XLOG_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", L, maxlen);
        return parse_fail(udh);
    }
    if (xlen)
        *xlen = L + 1;
    if (udh)
        clear_fields(udh);
    else
        udh = udh_create(0);

    // p counts the bytes after the length octet
    const unsigned char *e = b + 1;
    int p = 0;
    int flen = 0;
    // Stopping at L - 1 guarantees that both the type and the length octet lie inside the header.
    // With L = 5 and one element of length 3, p goes from 0 to 2 and then to 5. A single stray
    // octet at the end stops the loop early and fails the test after it.
    while (p < L - 1 && p < maxlen) {
        int type = e[p];
        flen = e[p + 1];
        xlog(XLOG_DEBUG2, "udh_parse: type=%d len=%d\n", type, flen);
        p += 2;
        int want = model_length(type);
        if (want >= 0 && flen != want) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__,
                 flen, type, want);
            return parse_fail(udh);
        }
        // Must come before the value is read: a length octet may claim more than the header has
        // left.
        if (flen > L - p) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n",
                 __func__, flen, type, L - p);
            return parse_fail(udh);
        }
        const unsigned char *v = e + p;
        switch (type) {
        case UDH_IEI_CONCAT8:
        case UDH_IEI_CONCAT16: {
            int ref, max, seq;
            if (type == UDH_IEI_CONCAT8) {
                ref = v[0];
                max = v[1];
                seq = v[2];
            } else {
                ref = (v[0] << 8) | v[1];
                max = v[2];
                seq = v[3];
            }
            if (seq > max) {
                xlog(XLOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n",
                     __func__, seq, max);
                return parse_fail(udh);
            }
            udh->concatref = ref;
            udh->concatmax = max;
            udh->concatseq = seq;
            break;
        }
        case UDH_IEI_PORTS8:
            udh->destport = v[0];
            udh->sourceport = v[1];
            // Remembered so that build writes the ports in the same width again.
            udh->port_tag = UDH_IEI_PORTS8;
            break;
        case UDH_IEI_PORTS16:
            udh->destport = (v[0] << 8) | v[1];
            udh->sourceport = (v[2] << 8) | v[3];
            udh->port_tag = UDH_IEI_PORTS16;
            break;
        case UDH_IEI_SINGLE_SHIFT:
            udh->shift_table = v[0];
            break;
        case UDH_IEI_LOCKING_SHIFT:
            udh->locking_table = v[0];
            break;
        default:
            add_raw(udh, type, v, flen);
            break;
        }
        p += flen;
    }
    // The elements have to fill the header exactly; a remainder means that the length octet and
    // the contents disagree.
    if (p != L) {
        xlog(XLOG_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", p, L, flen);
        return parse_fail(udh);
    }
    return udh;
}

void udh_generate(const udh_t *udh, vbuf_t *vbuf)
{
    if (!vbuf)
        return;
    build(udh, vbuf);
    // udh can be read here without a test, since build writes no bytes for a null header.
    if (vbuf->len > 0)
        xlog(XLOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
             udh->destport, (int)vbuf->len);
}

// Returns the number of hex digits, not of bytes: a header of 6 bytes gives 12.
int udh_generatehex(const udh_t *udh, vbuf_t *dest)
{
    if (!dest)
        return 0;
    vbuf_t bin;
    char store[UDH_MAXLEN + 1];
    vbuf_initbuf(&bin, store, sizeof store);
    udh_generate(udh, &bin);
    vbuf_init(dest);
    vbuf_appendhex2(dest, bin.ptr, (int)bin.len);
    int n = (int)bin.len * 2;
    vbuf_freeptr(&bin);
    return n;
}

// Builds the header and measures it, so the result agrees with udh_generate even when elements are
// left out. It calls build directly to keep the length query out of the log.
int udh_length(const udh_t *udh)
{
    if (!udh)
        return 0;
    vbuf_t bin;
    char store[UDH_MAXLEN + 1];
    vbuf_initbuf(&bin, store, sizeof store);
    build(udh, &bin);
    int n = (int)bin.len;
    vbuf_freeptr(&bin);
    return n;
}

// Changes the header it is given: an unset maximum or sequence number becomes 1, so a message
// without segment data counts as a single first segment. Later segments leave vbuf empty.
void udh_generate_cdma(udh_t *udh, vbuf_t *vbuf)
{
    if (!vbuf)
        return;
    vbuf_init(vbuf);
    if (!udh || (udh->sourceport == -1 && udh->destport == -1))
        return;
    if (udh->concatmax == -1)
        udh->concatmax = 1;
    if (udh->concatseq == -1)
        udh->concatseq = 1;
    if (udh->concatseq == 1) {
        // only the first segment carries the ports: source, then destination
        char b[4] = {(char)(udh->sourceport >> 8), (char)udh->sourceport,
                     (char)(udh->destport >> 8), (char)udh->destport};
        vbuf_append2(vbuf, b, 4);
    }
    xlog(XLOG_DEBUG, "%s: len=%d\n", __func__, (int)vbuf->len);
}

// concatseq must be set before the call, because only segment 1 is read for ports. For any other
// segment the header comes back unchanged and xlen stays 0, meaning that the text starts at the
// first byte. On failure the header is freed.
udh_t *udh_parse_cdma(udh_t *udh, const char *buf, int *xlen, int maxlen)
{
    if (xlen)
        *xlen = 0;
    if (!udh || !buf || maxlen < 4)
        return parse_fail(udh);
    if (udh->concatseq == 1) {
        const unsigned char *b = (const unsigned char *)buf;
        udh->sourceport = (b[0] << 8) | b[1];
        udh->destport = (b[2] << 8) | b[3];
        if (xlen)
            *xlen = 4;
    }
    xlog(XLOG_DEBUG, "%s: sourceport %d destport %d concatseq %d concatmax %d\n", __func__,
         udh->sourceport, udh->destport, udh->concatseq, udh->concatmax);
    return udh;
}

// Null data or a length of 0 or less gives an element with an empty value, which build writes as
// type and length only.
udhfield_t *udhfield_create(int type, const char *data, int len)
{
    udhfield_t *f = (udhfield_t *)zorv_malloc(sizeof(udhfield_t));
    f->type = type;
    vbuf_init0(&f->data);
    if (data && len > 0)
        vbuf_append2(&f->data, data, len);
    return f;
}

udhfield_t *udhfield_duplicate(const udhfield_t *field)
{
    if (!field)
        return nullptr;
    return udhfield_create(field->type, field->data.ptr, (int)field->data.len);
}

// Takes a void pointer because pbuf calls it as the release function of the element list. The
// value has to go before the struct that holds it.
void udhfield_free(void *field)
{
    if (!field)
        return;
    udhfield_t *f = (udhfield_t *)field;
    vbuf_freeptr(&f->data);
    zorv_free(f);
}

// The type comes by pointer because add_raw hands it through the untyped argument of
// pbuf_removebyfunc.
int udhfield_exists(const udhfield_t *field, const int *type)
{
    return field && type && field->type == *type;
}

// Decides in add_raw whether equal elements pile up or the last one wins: two of type 10 are both
// kept, while a second of type 22 replaces the first.
int udh_repeatable(int type)
{
    return type == 1 || type == 7 || (type >= 10 && type <= 21) || (type >= 23 && type <= 25) ||
           type == 33;
}

} // extern "C"
