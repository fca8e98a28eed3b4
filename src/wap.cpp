/*
 * Builds WAP push messages byte by byte: WSP integers, lengths and strings, packed dates, and
 * whole SI and SL documents in WBXML. wap_composepush picks content type, version and public id
 * from the push type, has wsp_buildheader_push write the header, then wap_builddata_push the
 * document right behind it in the same buffer. The encoders keep no state between calls. A
 * wapdata_t carries the fields of one push; wapdata_create must make it, because it sets defaults
 * that zeroed memory would not give.
 */
#include "wap.h"

#include <cstring>

#include "log.h"
#include "memory.h"
#include "vbuf.h"

namespace {

void append_bytes(vbuf_t *vbuf, const unsigned char *p, int n)
{
    vbuf_append2(vbuf, reinterpret_cast<const char *>(p), n);
}

void append_byte(vbuf_t *vbuf, unsigned int b)
{
    vbuf_appendbyte(vbuf, static_cast<char>(b & 0xFF));
}

void encode_string(vbuf_t *vbuf, const char *s, int len, int quote)
{
    // A negative len means that s ends in a NUL and is measured here.
    if (s && len < 0)
        len = static_cast<int>(strlen(s));
    // Null or empty text becomes a lone NUL, without the quote even when one was asked for.
    if (!s || len <= 0) {
        append_byte(vbuf, 0);
        return;
    }
    // A first byte of 0x80 or more would read as a short integer, so 0x7F goes before it;
    // read_text in src/wsp.cpp drops it again.
    if (quote)
        append_byte(vbuf, static_cast<unsigned int>(quote));
    else if (static_cast<unsigned char>(s[0]) >= 0x80)
        append_byte(vbuf, 0x7F);
    vbuf_append2(vbuf, s, len);
    append_byte(vbuf, 0);
}

} // namespace

extern "C" {

wapdata_t *wapdata_create(void)
{
    wapdata_t *w = static_cast<wapdata_t *>(zorv_calloc(1, sizeof(wapdata_t)));
    // -1 means no action attribute. The 0 left by calloc would be written out as an action token.
    w->action = -1;
    w->charset = 4;
    vbuf_init0(&w->href);
    return w;
}

wapdata_t *wapdata_create2(int charcode)
{
    wapdata_t *w = wapdata_create();
    // 106 is the registered charset number of UTF-8; other charcodes keep the default 4,
    // ISO-8859-1.
    if (charcode == 32)
        w->charset = 106;
    return w;
}

void wapdata_free(wapdata_t *wapdata)
{
    if (!wapdata)
        return;
    // The wapdata owns these strings, so they must come from the zorv allocator.
    zorv_free(wapdata->si_desc);
    zorv_free(wapdata->si_created);
    zorv_free(wapdata->si_expires);
    zorv_free(wapdata->si_id);
    vbuf_freeptr(&wapdata->href);
    zorv_free(wapdata);
}

void wap_encode_short_integer(vbuf_t *vbuf, unsigned int v)
{
    // Holds 0 to 127 in one byte: 46 becomes 0xAE. Higher bits are cut off, so larger values need
    // the long form.
    append_byte(vbuf, (v & 0x7F) | 0x80);
}

void wap_encode_short_length(vbuf_t *vbuf, unsigned int v)
{
    append_byte(vbuf, v & 0x7F);
}

// Writes v big-endian in as few bytes as it needs, at least one, and returns their count. buf must
// have room for 8.
int wap_encode_multibyte(uint64_t v, unsigned char *buf)
{
    int n = 1;
    for (uint64_t t = v >> 8; t; t >>= 8)
        n++;
    for (int i = n - 1; i >= 0; i--) {
        buf[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    return n;
}

void wap_encode_long_integer(vbuf_t *vbuf, uint64_t v)
{
    // A count byte, then the value: 1000 gives 02 03 E8.
    unsigned char buf[8];
    int n = wap_encode_multibyte(v, buf);
    append_byte(vbuf, static_cast<unsigned int>(n));
    append_bytes(vbuf, buf, n);
}

void wap_encode_uintvar_integer(vbuf_t *vbuf, uint32_t v)
{
    unsigned char buf[5];
    int n = 0;
    // Collects 7-bit groups lowest first, then writes them in reverse with the top bit set on all
    // but the last: 300 gives 82 2C. 32 bits need at most five groups.
    do {
        buf[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v);
    for (int i = n - 1; i >= 0; i--)
        append_byte(vbuf, buf[i] | (i ? 0x80 : 0));
}

void wap_encode_value_length(vbuf_t *vbuf, uint32_t v)
{
    // Up to 30 the length is a single byte; 31 announces a uintvar, so 300 becomes 1F 82 2C.
    if (v <= 30) {
        wap_encode_short_length(vbuf, v);
    } else {
        append_byte(vbuf, 31);
        wap_encode_uintvar_integer(vbuf, v);
    }
}

void wap_encode_text_string(vbuf_t *vbuf, const char *s, int len)
{
    encode_string(vbuf, s, len, 0);
}

void wap_encode_quoted_string(vbuf_t *vbuf, const char *s, int len)
{
    encode_string(vbuf, s, len, 0x22);
}

void wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *s, int len)
{
    wap_encode_quoted_string(vbuf, s, len);
}

void wap_encode_parameter_value_integer_value(vbuf_t *vbuf, uint64_t v)
{
    if (v < 128)
        wap_encode_short_integer(vbuf, static_cast<unsigned int>(v));
    else
        wap_encode_long_integer(vbuf, v);
}

void wap_encode_parameter_value_empty(vbuf_t *vbuf)
{
    append_byte(vbuf, 0);
}

uint32_t wap_decode_varint(const unsigned char **ptr)
{
    // Stops after the first byte with a clear top bit, or after five. The caller must make sure
    // those bytes are readable; *ptr ends up just behind them.
    uint32_t v = 0;
    const unsigned char *p = *ptr;
    for (int i = 0; i < 5; i++) {
        unsigned char b = *p++;
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    *ptr = p;
    return v;
}

void wap_append_inlinestr(vbuf_t *vbuf, const char *s)
{
    append_byte(vbuf, WBXML_STR_I);
    vbuf_append(vbuf, s);
    append_byte(vbuf, 0);
}

void wap_addopaque2(vbuf_t *vbuf, const char *data, int len)
{
    // WAP-167 dates: the digits packed two to a byte, trailing zero bytes
    // left out (a date at midnight is shorter)
    unsigned char packed[64];
    int n = 0;
    // First digit of an unfinished pair, or -1. Non-digits are skipped, so dashes and colons do
    // not split a pair.
    int half = -1;
    for (int i = 0; data && i < len && n < static_cast<int>(sizeof packed); i++) {
        char c = data[i];
        if (c < '0' || c > '9')
            continue;
        if (half < 0) {
            half = c - '0';
        } else {
            packed[n++] = static_cast<unsigned char>((half << 4) | (c - '0'));
            half = -1;
        }
    }
    // "2024-05-01T00:00:00Z" packs to 20 24 05 01 00 00 00 and is cut to 20 24 05 01, written with
    // length 4.
    while (n > 0 && packed[n - 1] == 0)
        n--;
    append_byte(vbuf, WBXML_OPAQUE);
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(n));
    append_bytes(vbuf, packed, n);
}

void wap_addopaque(vbuf_t *vbuf, const char *text)
{
    wap_addopaque2(vbuf, text, text ? static_cast<int>(strlen(text)) : 0);
}

void wap_appendhref(vbuf_t *vbuf, const char *href, int base)
{
    static const struct {
        const char *prefix;
        int offset;
    } prefixes[] = {
        {"https://www.", 4},
        {"https://", 3},
        {"http://www.", 2},
        {"http://", 1},
    };
    if (!href)
        href = "";
    int token = base;
    for (const auto &p : prefixes) {
        size_t n = strlen(p.prefix);
        if (strncmp(href, p.prefix, n) == 0) {
            token = base + p.offset;
            href += n;
            break;
        }
    }
    append_byte(vbuf, static_cast<unsigned int>(token));
    wap_append_inlinestr(vbuf, href);
}

void wsp_buildheader_push(vbuf_t *vbuf, int id, int contentType, const char *contentName,
                          int ctparamno, const unsigned char *ctparams, int headerno,
                          const unsigned char *headers)
{
    xlog(XLOG_DEBUG, "%s: id %d, contentType %d/%s, %d content params, %d headers\n",
         "wsp_buildheader_push", id, contentType, contentName ? contentName : "(null)",
         ctparamno, headerno);
    if (ctparamno < 0 || !ctparams)
        ctparamno = 0;
    if (headerno < 0 || !headers)
        headerno = 0;

    // The header part is built aside so that HeadersLen counts exactly the
    // bytes written, whatever length forms the values need.
    vbuf_t hdr;
    vbuf_init0(&hdr);
    int namelen = contentName ? static_cast<int>(strlen(contentName)) : 0;
    // The length covers the type and its parameters but not the other headers: a numeric type with
    // two parameter bytes gives 3.
    if (ctparamno > 0) {
        int ctlen = ctparamno + (contentName ? namelen + 1 : 1);
        wap_encode_value_length(&hdr, static_cast<uint32_t>(ctlen));
    }
    if (contentName) {
        vbuf_append2(&hdr, contentName, namelen);
        append_byte(&hdr, 0);
    } else {
        append_byte(&hdr, static_cast<unsigned int>(contentType) | 0x80);
    }
    append_bytes(&hdr, ctparams, ctparamno);
    append_bytes(&hdr, headers, headerno);

    append_byte(vbuf, static_cast<unsigned int>(id));
    append_byte(vbuf, WSP_PDU_PUSH);
    wap_encode_uintvar_integer(vbuf, hdr.len);
    vbuf_appendbuf(vbuf, &hdr);
    vbuf_freeptr(&hdr);
}

void wap_builddata_push(vbuf_t *vbuf, int wapversion, int publicid, const wapdata_t *wapdata)
{
    if (!vbuf || !wapdata)
        return;
    xlog(XLOG_DEBUG, "%s: at %d, wapversion %d publicid %d charset %d href %s\n",
         "wap_builddata_push", vbuf_length(vbuf), wapversion, publicid, wapdata->charset,
         vbuf_notnull(&wapdata->href));
    append_byte(vbuf, static_cast<unsigned int>(wapversion));
    append_byte(vbuf, static_cast<unsigned int>(publicid));
    wap_encode_uintvar_integer(vbuf, static_cast<uint32_t>(wapdata->charset));
    append_byte(vbuf, 0); // string table length
    const char *href = vbuf_notnull(&wapdata->href);
    // The tokens below must agree with build_si and build_sl in src/wsp.cpp, which are used to
    // read them back.
    if (publicid == 5) {
        append_byte(vbuf, 0x45); // si, with content
        append_byte(vbuf, 0xC6); // indication, with attributes and content
        wap_appendhref(vbuf, href, 0x0B);
        if (wapdata->si_id) {
            append_byte(vbuf, 0x11);
            wap_append_inlinestr(vbuf, wapdata->si_id);
        }
        if (wapdata->action != -1)
            append_byte(vbuf, static_cast<unsigned int>(wapdata->action));
        if (wapdata->si_created) {
            append_byte(vbuf, 0x0A);
            wap_addopaque(vbuf, wapdata->si_created);
        }
        if (wapdata->si_expires) {
            append_byte(vbuf, 0x10);
            wap_addopaque(vbuf, wapdata->si_expires);
        }
        // Closes the attribute list; the description that follows is the element's content.
        append_byte(vbuf, WBXML_END);
        if (wapdata->si_desc)
            wap_append_inlinestr(vbuf, wapdata->si_desc);
        append_byte(vbuf, WBXML_END); // indication
    } else if (publicid == 6) {
        append_byte(vbuf, 0x85); // sl, with attributes
        if (wapdata->action != -1)
            append_byte(vbuf, static_cast<unsigned int>(wapdata->action));
        wap_appendhref(vbuf, href, 0x08);
    }
    // For SI this closes the si element. For SL, which has no content, it closes the attribute
    // list.
    append_byte(vbuf, WBXML_END);
}

void wap_composepush(vbuf_t *vbuf, const wapdata_t *wapdata)
{
    if (!vbuf || !wapdata)
        return;
    // Charset parameter (0x01) with value 106, UTF-8, both as short integers.
    static const unsigned char utf8param[] = {0x81, 0xEA};
    int ct, version, publicid;
    switch (wapdata->pushtype) {
    case WAP_PUSHTYPE_SI:
        ct = 46;
        version = 2;
        publicid = 5;
        break;
    case WAP_PUSHTYPE_SL:
        ct = 48;
        version = 2;
        publicid = 6;
        break;
    case WAP_PUSHTYPE_MMS:
        ct = 62;
        version = 4;
        publicid = 5;
        break;
    default:
        ct = 0x7F;
        version = 1;
        publicid = wapdata->pushtype;
        break;
    }
    wsp_buildheader_push(vbuf, wapdata->id, ct, nullptr, 2, utf8param, 0, nullptr);
    wap_builddata_push(vbuf, version, publicid, wapdata);
}

} // extern "C"
