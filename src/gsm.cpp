// GSM 03.38 septet packing and the SMS transfer-layer codec (TPDUs as hex
// text). The modem connector that uses them is in gsm-connector.cpp.
#include "gsm.h"

#include <cstring>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorutil.h"
#include "log.h"
#include "queue.h"
#include "string.h"
#include "udh.h"
#include "vbuf.h"

namespace {

// The decoder's areas: address digits (service centre and addresses), the
// binary user data with its header.
constexpr size_t DIGITS_MAX = 255;
// The length octet of the user data can say 255 at most, so this holds any user data with room to
// spare.
constexpr size_t USERDATA_MAX = 256;

// A character that is no hex digit counts as 0, so bad input gives wrong values rather than an
// error. The cast keeps characters above 127 from becoming negative indexes.
int hexval(char c)
{
    int v = index_hex[(unsigned char)c];
    return v < 0 ? 0 : v;
}

// Packs into octets; returns the number of bits written.
size_t pack(const char *in, int len, int align, std::vector<unsigned char> &octets)
{
    // Septets are laid down lowest bit first, after align zero bits. For "he" (0x68, 0x65) the low
    // bit of the second septet becomes the top bit of the first octet, which gives E8 32 and 14
    // bits.
    size_t bits = (size_t)align + 7 * (size_t)len;
    octets.assign((bits + 7) / 8, 0);
    size_t bit = (size_t)align;
    for (int i = 0; i < len; i++) {
        unsigned v = (unsigned char)in[i] & 0x7F;
        size_t o = bit / 8, s = bit % 8;
        octets[o] |= (unsigned char)(v << s);
        // At a shift of 0 or 1 the seven bits fit in this octet. Only a larger shift spills into
        // the next one, so the vector is never written past its end.
        if (s > 1)
            octets[o + 1] |= (unsigned char)(v >> (8 - s));
        bit += 7;
    }
    return bits;
}

// Unpacks msglen septets from octets after align bits.
void unpack(const unsigned char *octets, char *out, int msglen, int align)
{
    // The mirror of pack. The caller provides octets for align + 7 * msglen bits, and room in out
    // for msglen characters and the terminator.
    size_t bit = (size_t)align;
    for (int i = 0; i < msglen; i++) {
        size_t o = bit / 8, s = bit % 8;
        unsigned v = octets[o] >> s;
        if (s > 1)
            v |= (unsigned)octets[o + 1] << (8 - s);
        out[i] = (char)(v & 0x7F);
        bit += 7;
    }
    out[msglen] = '\0';
}

const char *name_of(const connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// septets a header of h octets (length octet included) takes, and the fill
// bits that put the text on a septet boundary after it
int header_septets(int h)
{
    // Rounds 8 * h bits up to whole septets. A header of 6 octets is 48 bits and takes 7 septets,
    // leaving 1 fill bit; one of 7 octets is 56 bits, exactly 8 septets with no fill.
    return (8 * h + 6) / 7;
}

int header_fill(int h)
{
    return 7 * header_septets(h) - 8 * h;
}

// The decoder's reading position over the TPDU text: the count of
// characters the fields may still take (which the service-centre step
// sets), and the characters that are really there.
struct reader_t {
    const char *func;
    connectorchild_t *cc;
    const char *text;
    int datalen;
    int real;  // characters present: at most datalen, up to the text's NUL
    int pos;   // characters consumed
    int count; // characters still available to the fields

    // Only checks and logs; nothing is consumed. Both limits must hold: count is what the stated
    // length allows, real is what the text has. A negative n is refused.
    bool need(int n) const
    {
        if (n >= 0 && count >= n && real - pos >= n)
            return true;
        xlog(XLOG_WARNING, "%s: %s parse error at offset %d in `%.*s', wanted %d more byte%s\n",
             func, name_of(cc), pos, real, text, n, n == 1 ? "" : "s");
        return false;
    }

    // Does no check of its own, so callers establish the room first, normally with need.
    void skip(int n)
    {
        pos += n;
        count -= n;
    }

    bool octet(int *v)
    {
        if (!need(2))
            return false;
        get_octet_val(text + pos, v);
        skip(2);
        return true;
    }

    // n octets of swapped digits into digits (the area of DIGITS_MAX)
    bool digits(int octets, vbuf_t *digits)
    {
        // One buffer serves the service centre first and the address after it, so it is set up
        // anew for each.
        vbuf_init(digits);
        if (!need(2 * octets))
            return false;
        // 128 octets may pass here although they hold 256 digits, because an address of 255 digits
        // fills its last octet with an F that is dropped. The length check after the loop settles
        // it.
        if ((size_t)octets * 2 > DIGITS_MAX + 1) {
            xlog(XLOG_WARNING, "%s: %s address of %d octets does not fit %zu digits\n", func,
                 name_of(cc), octets, DIGITS_MAX);
            return false;
        }
        char buf[3];
        for (int i = 0; i < octets; i++) {
            get_octet_str_swapped(text + pos + 2 * i, buf);
            vbuf_append(digits, buf);
        }
        if (digits->len > DIGITS_MAX) {
            xlog(XLOG_WARNING, "%s: %s address of %u digits does not fit %zu\n", func, name_of(cc),
                 digits->len, DIGITS_MAX);
            return false;
        }
        skip(2 * octets);
        return true;
    }
};

// An address field: digit count, type octet, digits. The type goes to the
// TON and NPI of the address through the connector's incoming rules.
bool read_address(reader_t &r, QE *qe, int sourcedest, vbuf_t *digits)
{
    // The length counts digits, not octets, so an odd count is rounded up: 11 digits take 6
    // octets. A type of 0x91 gives ton 1 and npi 1, its top bit being left out.
    int n, type;
    if (!r.octet(&n))
        return false;
    xlog(XLOG_DEBUG2, "%s: %s address length %d\n", r.func, name_of(r.cc), n);
    if (!r.octet(&type))
        return false;
    int ton = (type >> 4) & 7, npi = type & 0xF;
    xlog(XLOG_DEBUG, "%s: %s address type 0x%02X ton %d npi %d\n", r.func, name_of(r.cc), type,
         ton, npi);
    connector_t *connector = r.cc ? r.cc->connector : nullptr;
    connector_setaddrton(connector, qe, sourcedest, ADDR_IN, ton);
    connector_setaddrnpi(connector, qe, sourcedest, ADDR_IN, npi);
    if (!r.digits((n + 1) / 2, digits))
        return false;
    xlog(XLOG_DEBUG, "%s: %s address `%s'\n", r.func, name_of(r.cc), digits->ptr);
    return true;
}

// Takes over qe: a field that fails breaks out to the common end, where qe is freed and null
// returned. The fields must be read in this order, since each one starts where the one before it
// stopped.
QE *unpack_tpdu(reader_t &r, QE *qe)
{
    char digitspace[DIGITS_MAX + 8];
    vbuf_t digits;
    vbuf_initbuf(&digits, digitspace, (int)sizeof digitspace);
    bool ok = false;
    do {
        connector_t *connector = r.cc ? r.cc->connector : nullptr;
        if (!(connector_getflags(connector, 2) & CONN_F3_GSMNOSCA_IN)) {
            int L, type;
            if (!r.octet(&L))
                break;
            if (L > 0) {
                if (!r.octet(&type) || !r.digits(L - 1, &digits))
                    break;
                xlog(XLOG_DEBUG, "%s: %s service centre type 0x%02X `%s'\n", r.func,
                     name_of(r.cc), type, digits.ptr);
            }
            // the caller's length carries the line's CR LF
            r.count = r.datalen - 4 - 2 * L;
        }
        int fo;
        if (!r.octet(&fo))
            break;
        // The low two bits tell a submitted message (1), which has a reference octet and a
        // destination, from a delivered one (0), which has a sender. The 0x40 bit announces a
        // header in front of the text.
        int mti = fo & 0x3, vpf = fo & 0x18;
        bool udhi = (fo & 0x40) != 0;
        xlog(XLOG_DEBUG, "%s: %s first octet 0x%02X type %d vpf 0x%02X udhi %d\n", r.func,
             name_of(r.cc), fo, mti, vpf, udhi ? 1 : 0);
        if (fo & 0x20)
            qe_option_replaceint(qe, QAP_OPTION_DLR, 1);
        if (mti == 1) {
            int mr;
            if (!r.octet(&mr) || !read_address(r, qe, ADDR_DEST, &digits))
                break;
            connector_setaddresses(r.cc, qe, "", digits.ptr, nullptr);
        } else if (mti == 0) {
            if (!read_address(r, qe, ADDR_SOURCE, &digits))
                break;
            qe_option_replace2(qe, QAP_OPTION_SOURCEADDR, digits.ptr, (int)digits.len);
        }
        int pid, dcs;
        if (!r.octet(&pid))
            break;
        xlog(XLOG_DEBUG, "%s: %s protocol id 0x%02X\n", r.func, name_of(r.cc), pid);
        if (!r.octet(&dcs))
            break;
        int charcode = qe_parsedcs(qe, dcs);
        xlog(XLOG_DEBUG, "%s: %s dcs 0x%02X charcode %d\n", r.func, name_of(r.cc), dcs, charcode);
        // In characters, two per octet. A submitted message has no validity period, a one-octet
        // one or a seven-octet one, depending on vpf; a delivered one has a seven-octet timestamp.
        // Skipping the wrong amount would misread the length that follows.
        int skip = 0;
        if (mti == 1)
            skip = vpf == 0x10 ? 2 : (vpf == 0x08 || vpf == 0x18) ? 14 : 0;
        else if (mti == 0)
            skip = 14;
        if (skip) {
            if (!r.need(skip))
                break;
            r.skip(skip);
        }
        int udl;
        if (!r.octet(&udl))
            break;
        xlog(XLOG_DEBUG, "%s: %s user data length %d\n", r.func, name_of(r.cc), udl);
        // This decides the unit of udl: octets for 8-bit and UCS2 text, septets for the rest.
        bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
        int fill = 0;
        if (udhi) {
            // The header's length isn't known yet, so all that remains is decoded and
            // qe_update_udh finds the header in it. The bound protects the local buffer.
            int avail = r.count < r.real - r.pos ? r.count : r.real - r.pos;
            if (avail <= 0 || (size_t)avail / 2 > USERDATA_MAX) {
                xlog(XLOG_WARNING, "%s: %s user data of %d characters does not fit %zu octets\n",
                     r.func, name_of(r.cc), avail, USERDATA_MAX);
                break;
            }
            char ud[USERDATA_MAX + 1];
            int n = hex_decode2(r.text + r.pos, ud, (int)sizeof ud, avail & ~1);
            int h = 0;
            if (n <= 0 || qe_update_udh(qe, ud, &h, n, 0) != 0)
                break;
            // The header is taken off in udl's own unit. For septets with a 6-octet header and a
            // udl of 160, 7 go to the header, 153 are left for the text, and fill becomes 1.
            int hs = octets ? h : header_septets(h);
            if (udl < hs) {
                xlog(XLOG_WARNING, "%s: %s user data length %d is below the header's %d\n",
                     r.func, name_of(r.cc), udl, hs);
                break;
            }
            r.skip(2 * h);
            udl -= hs;
            if (!octets)
                fill = header_fill(h);
        }
        if (octets) {
            if (!r.need(2 * udl))
                break;
            char text[USERDATA_MAX + 1];
            int n = hex_decode2(r.text + r.pos, text, (int)sizeof text, 2 * udl);
            qe_option_replace2(qe, QAP_OPTION_MESSAGE, text, n > 0 ? n : 0);
            r.skip(2 * udl);
        } else {
            // Characters that hold the septets and their fill bits. 153 septets with 1 fill bit
            // are 1072 bits, so 134 octets or 268 characters. Even a udl of 255 stays within
            // packed.
            int want = ((7 * udl + fill + 7) / 8) * 2;
            if (!r.need(want))
                break;
            unsigned char packed[USERDATA_MAX];
            for (int i = 0; i < want / 2; i++) {
                int v;
                get_octet_val(r.text + r.pos + 2 * i, &v);
                packed[i] = (unsigned char)v;
            }
            char text[USERDATA_MAX + 1];
            unpack(packed, text, udl, fill);
            qe_option_replace2(qe, QAP_OPTION_MESSAGE, text, udl);
            // septets are GSM 7-bit codes, whatever else the coding scheme
            // said (a class, or a charset code of ours such as 3)
            qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_GSM7);
            // Changed only if it is already there; a message without this option doesn't gain one.
            if (qe_option_get(qe, QAP_OPTION_ORIGINAL_CHARCODE))
                qe_option_replaceint(qe, QAP_OPTION_ORIGINAL_CHARCODE, CHARCODE_GSM7);
            r.skip(want);
        }
        ok = true;
    } while (false);
    vbuf_freeptr(&digits);
    if (!ok) {
        qe_free(qe);
        return nullptr;
    }
    return qe;
}

} // namespace

extern "C" {

// ---- septet packing ------------------------------------------------------------------

int gsm_encode(const char *in, char *out, int len, int align)
{
    if (!out)
        return 0;
    // Set before the checks on in and len, so that a call with nothing to encode still leaves an
    // empty string. Otherwise out needs two characters for each packed octet and one for the
    // terminator.
    out[0] = '\0';
    if (!in || len < 1)
        return 0;
    // Fill up to a septet boundary is 6 bits at most, so any other value is taken as no fill.
    if (align < 0 || align > 6)
        align = 0;
    std::vector<unsigned char> octets;
    size_t bits = pack(in, len, align, octets);
    char *p = out;
    for (unsigned char o : octets) {
        *p++ = basis_hex[o >> 4];
        *p++ = basis_hex[o & 0xF];
    }
    *p = '\0';
    // Counts the hex digits the bits need, which can be one below the length of out: 5 septets are
    // 35 bits, so 9 is returned while 10 digits are written.
    return (int)((bits + 3) / 4);
}

// Like gsm_encode, but writes raw octets without a terminator and returns their number. When it
// returns 0, out is left untouched.
int gsm_encode2(const char *in, char *out, int len, int align)
{
    if (!in || !out || len < 1)
        return 0;
    if (align < 0 || align > 6)
        align = 0;
    std::vector<unsigned char> octets;
    pack(in, len, align, octets);
    memcpy(out, octets.data(), octets.size());
    return (int)octets.size();
}

int gsm_decode(const char *in, char *out, int msglen, int align)
{
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", __func__, msglen, align);
    if (msglen <= 0 || !out)
        return 0;
    if (!in) {
        out[0] = '\0';
        return 0;
    }
    if (align < 0 || align > 6)
        align = 0;
    size_t want = ((size_t)7 * (size_t)msglen + (size_t)align + 7) / 8;
    std::vector<unsigned char> octets;
    octets.reserve(want + 1);
    const char *p = in;
    // Stops at the end of the text or before a lone last digit, so a short input gives fewer
    // septets instead of reading on. "E832" with a msglen of 8 yields 2.
    while (octets.size() < want && p[0] && p[1]) {
        int v;
        p = get_octet_val(p, &v);
        octets.push_back((unsigned char)v);
    }
    // only the septets whose bits are all there
    int have = (int)(((octets.size() * 8) - (size_t)align) / 7);
    // The sizes are unsigned, so fewer bits than align would have wrapped round in the division
    // above; this replaces that result.
    if (octets.size() * 8 < (size_t)align)
        have = 0;
    if (have > msglen)
        have = msglen;
    octets.push_back(0);
    unpack(octets.data(), out, have, align);
    return have;
}

// The input has no terminator to stop at, so the caller must supply all the octets msglen needs:
// 140 for 160 septets without fill. Septet 0 is a valid character, so the returned length counts,
// not the first NUL in out.
int gsm_decode2(const char *in, char *out, int msglen, int align)
{
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", __func__, msglen, align);
    if (msglen <= 0 || !out)
        return 0;
    if (!in) {
        out[0] = '\0';
        return 0;
    }
    if (align < 0 || align > 6)
        align = 0;
    size_t want = ((size_t)7 * (size_t)msglen + (size_t)align + 7) / 8;
    // one spare octet: the last septet may look at the octet after it
    std::vector<unsigned char> octets(want + 1, 0);
    memcpy(octets.data(), in, want);
    unpack(octets.data(), out, msglen, align);
    return msglen;
}

const char *get_octet_val(const char *ptr, int *value)
{
    int v = hexval(ptr[0]) << 4;
    if (ptr[0])
        v |= hexval(ptr[1]);
    if (value)
        *value = v;
    // At the end of the text the pointer stays put. A lone last digit still moves it by two, past
    // the terminator, so a loop must test both characters first, as gsm_decode does.
    return ptr[0] ? ptr + 2 : ptr;
}

const char *get_octet_str_swapped(const char *ptr, char *buf)
{
    // Serves both directions. When encoding, "12" becomes "21" and a single "5" becomes "F5"; when
    // decoding, "F5" becomes "5" again, as an F in second place is dropped. At the end of the text
    // buf gets a bare "F", so callers stop before that.
    char second = ptr[0] ? ptr[1] : '\0';
    buf[0] = second ? second : 'F';
    buf[1] = ptr[0];
    buf[2] = '\0';
    if (buf[1] == 'F' || buf[1] == 'f')
        buf[1] = '\0';
    if (!ptr[0])
        return ptr;
    return second ? ptr + 2 : ptr + 1;
}

// ---- TPDUs ------------------------------------------------------------------------------

QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *text, int datalen)
{
    // With no text the length becomes 0, the first field can't be read, and the result is null.
    if (!text)
        datalen = 0;
    if (datalen & 1) {
        xlog(XLOG_WARNING, "%s: %s tpdu length is odd (%d), hex data is invalid\n", __func__,
             name_of(cc), datalen);
        return nullptr;
    }
    if (datalen < 0)
        datalen = 0;
    qe_hooks_t hooks;
    qe_get_hooks(&hooks);
    // The hook, if one is set, makes the message in place of qe_create. From here unpack_tpdu owns
    // it and either returns it to the caller or frees it.
    QE *qe = hooks.createqe ? hooks.createqe(cc) : qe_create();
    if (!qe)
        return nullptr;
    reader_t r{__func__, cc, text ? text : "", datalen, 0, 0, datalen};
    // datalen may be larger than the text, as it counts the CR LF that the text has lost, so
    // reading is bounded by the characters actually there.
    r.real = (int)strnlen(r.text, (size_t)datalen);
    xlog(XLOG_DEBUG, "%s: %s message=%.*s\n", __func__, name_of(cc), r.real, r.text);
    return unpack_tpdu(r, qe);
}

void gsm_encode_tonnpi(vbuf_t *vbuf, int ton, int npi)
{
    if (ton < 0)
        ton = 0;
    if (npi < 0)
        npi = 0;
    // The top bit is always set, so ton 1 and npi 1 give 0x91. vbuf_hex holds two characters per
    // value, hence the doubled index.
    int v = 0x80 | ((ton & 7) << 4) | (npi & 0xF);
    vbuf_append2(vbuf, &vbuf_hex[2 * v], 2);
}

void gsm_encode_address(vbuf_t *vbuf, const char *addr, int ton, int npi)
{
    if (!addr)
        addr = "";
    // The length octet counts digits, so "12345" with ton 1 and npi 1 becomes 05 91 2143F5. It
    // can't say more than 255, and a longer address is cut there.
    size_t n = strlen(addr);
    if (n > 255)
        n = 255;
    vbuf_append2(vbuf, &vbuf_hex[2 * n], 2);
    gsm_encode_tonnpi(vbuf, ton, npi);
    char buf[3];
    for (size_t i = 0; i < n; i += 2) {
        // Copying the pair hides any digit beyond n, so a cut address still ends in the F filler.
        char pair[3] = {addr[i], i + 1 < n ? addr[i + 1] : '\0', '\0'};
        get_octet_str_swapped(pair, buf);
        vbuf_append(vbuf, buf);
    }
}

void gsm_format_addr(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, const char *destaddr)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    int ton = connector_getaddrton(connector, qe, ADDR_DEST, ADDR_OUT, destaddr);
    int npi = connector_getaddrnpi(connector, qe, ADDR_DEST, ADDR_OUT, destaddr);
    gsm_encode_address(vbuf, destaddr, ton, npi);
}

int gsm_userdata_octets(int charcode, int msglen, int udhlen)
{
    if (msglen < 0)
        msglen = 0;
    if (udhlen < 0)
        udhlen = 0;
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2)
        return udhlen + msglen;
    int hs = udhlen ? header_septets(udhlen) : 0;
    // A header counts as whole septets, fill included. 160 septets take 140 octets and 161 take
    // 141; a 6-octet header with 153 septets also comes to 140. The wide type keeps a huge msglen
    // from overflowing.
    return (int)(((long long)7 * (hs + (long long)msglen) + 7) / 8);
}

int gsm_encode_message(vbuf_t *vbuf, int charcode, const char *msg, int msglen, const char *udh,
                       int udhlen)
{
    if (!msg || msglen < 0)
        msglen = 0;
    if (!udh || udhlen < 0)
        udhlen = 0;
    // a TPDU carries no more: a longer one is refused, never cut
    if (gsm_userdata_octets(charcode, msglen, udhlen) > GSM_USERDATA_MAX)
        return -1;
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
        int udl = udhlen + msglen;
        vbuf_append2(vbuf, &vbuf_hex[2 * udl], 2);
        vbuf_appendhex2(vbuf, udh, udhlen);
        vbuf_appendhex2(vbuf, msg, msglen);
        return 0;
    }
    int hs = udhlen ? header_septets(udhlen) : 0;
    // The length is in septets although the header is written as whole octets. The fill bits then
    // go in front of the text inside its first octet, so that the text starts on a septet
    // boundary.
    int udl = hs + msglen;
    vbuf_append2(vbuf, &vbuf_hex[2 * udl], 2);
    if (udhlen)
        vbuf_appendhex2(vbuf, udh, udhlen);
    if (msglen > 0) {
        int fill = udhlen ? header_fill(udhlen) : 0;
        // Allows for 7 fill bits, one more than can occur, and for the terminator gsm_encode
        // writes.
        std::vector<char> out(2 * (((size_t)7 * (size_t)msglen + 7 + 7) / 8) + 1);
        gsm_encode(msg, out.data(), msglen, fill);
        vbuf_append(vbuf, out.data());
    }
    return 0;
}

int gsm_encodepdu(vbuf_t *vbuf, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const char *destaddr, const vbuf_t *msg)
{
    if (!vbuf)
        return 0;
    int start = (int)vbuf->len;
    char udhspace[UDH_MAXLEN + 8];
    vbuf_t bin;
    vbuf_initbuf(&bin, udhspace, (int)sizeof udhspace);
    if (udh)
        udh_generate(udh, &bin);
    // Checked before anything is appended, so a refusal leaves vbuf as it was. The result of
    // gsm_encode_message below isn't looked at, so this test has to come first.
    if (gsm_userdata_octets(charcode, msg ? (int)msg->len : 0, (int)bin.len) > GSM_USERDATA_MAX) {
        vbuf_freeptr(&bin);
        return -1;
    }
    // 0x01 marks a submitted message and 0x10 a one-octet validity period, the A7 further down;
    // the two must change together. The service centre isn't written here: gsm_send puts it in
    // front and leaves it out of the length it announces.
    int fo = 0x11;
    if (qe_option_getint(qe, QAP_OPTION_REPLYPATH, 0) > 0)
        fo |= 0x80;
    if (bin.len > 0)
        fo |= 0x40;
    vbuf_append2(vbuf, &vbuf_hex[2 * fo], 2);
    vbuf_append2(vbuf, "00", 2);
    gsm_format_addr(vbuf, ct ? ct->cc : nullptr, qe, destaddr);
    vbuf_append2(vbuf, "00", 2);
    int dcs = qe_calculate_dcs(ct, qe, charcode);
    if (dcs < 0)
        dcs = 0;
    vbuf_append2(vbuf, &vbuf_hex[2 * (dcs & 0xFF)], 2);
    vbuf_append2(vbuf, "A7", 2);
    gsm_encode_message(vbuf, charcode, msg ? msg->ptr : nullptr, msg ? (int)msg->len : 0, bin.ptr,
                       (int)bin.len);
    vbuf_freeptr(&bin);
    // The number of characters added, not octets; what vbuf held before isn't counted.
    return (int)vbuf->len - start;
}

int gsm_encode_qepdu(vbuf_t *vbuf, connectorthread_t *ct, const qepdu_t *qepdu)
{
    if (!qepdu)
        return 0;
    return gsm_encodepdu(vbuf, ct, qepdu->qe, qepdu->charcode, qepdu->udh, qepdu->destaddr.ptr,
                         &qepdu->msg);
}

int gsm_encode_qe(vbuf_t *vbuf, connectorchild_t *cc, QE *qe)
{
    // Unlike gsm_encodepdu, which refuses a message that is too long, this cuts the text to what
    // fits beside the header. The header is generated here only to measure it.
    if (!vbuf || !qe)
        return 0;
    connector_t *connector = cc ? cc->connector : nullptr;
    int charcode = connector_getcharcode(connector, qe);
    const char *text = nullptr;
    int len = 0;
    qe_get_message(qe, &text, &len);
    // what one TPDU carries after the header
    char udhspace[UDH_MAXLEN + 8];
    vbuf_t bin;
    vbuf_initbuf(&bin, udhspace, (int)sizeof udhspace);
    if (qe->udh)
        udh_generate(qe->udh, &bin);
    int udhlen = (int)bin.len;
    vbuf_freeptr(&bin);
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
        int room = GSM_USERDATA_MAX - udhlen;
        if (len > room)
            len = room;
        // A UCS2 unit is two octets, so an odd length is rounded down: 133 becomes 132.
        if (charcode == CHARCODE_UCS2)
            len &= ~1;
    } else {
        // With a limit of 140 octets this is 160 septets, or 153 beside a 6-octet header.
        int room = GSM_USERDATA_MAX * 8 / 7 - (udhlen ? header_septets(udhlen) : 0);
        if (len > room) {
            len = room;
            // an escape stays with the character it introduces
            while (len > 0 && text[len - 1] == 0x1B)
                len--;
        }
    }
    // A header larger than the limit makes room negative; the text is then empty and gsm_encodepdu
    // refuses the message.
    if (len < 0)
        len = 0;
    vbuf_t msg;
    char msgspace[256];
    vbuf_initbuf(&msg, msgspace, (int)sizeof msgspace);
    if (text)
        vbuf_append2(&msg, text, len);
    // gsm_encodepdu reaches the connector through a thread context, so one is made for this call
    // and freed right after it.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    int n = gsm_encodepdu(vbuf, ct, qe, charcode, qe->udh, qe_option_get(qe, QAP_OPTION_DESTADDR),
                          &msg);
    connectorthread_free(ct);
    vbuf_freeptr(&msg);
    return n;
}

} // extern "C"
