// Character sets of message texts. Every converter is a table look-up per
// character writing straight into the output's storage; the readers work in
// place over their input.
#include "charset.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "memory.h"
#include "vbuf.h"
#include "vbufsink.h"

using zorv_internal::VbufSink;

namespace {

// Converts message text between the GSM 7-bit alphabet, ISO-8859-1, UCS-2 and UTF-8 and collects
// the result in a vbuf. Two hand-written GSM tables are the source; constexpr functions derive the
// reverse and packed tables from them at compile time, while the Greek letters and the euro sign
// are coded by hand. Shared readers turn input into code points and shared writers turn code
// points into output; several converters add fast paths that have to agree with those shared
// steps. xstrcharset2 picks the converter for a pair of charset codes. A conv_t carries the read
// position and the detected byte order from one reader call to the next, so conv_init has to run
// before the first read.
constexpr int32_t ESC = -2; // escape to the extension table

// GSM 03.38 default alphabet (3GPP TS 23.038) as Unicode code points.
constexpr std::array<int32_t, 128> gsm_default = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, // 0x00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, // 0x08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, // 0x10
    0x03A3, 0x0398, 0x039E, ESC,    0x00C6, 0x00E6, 0x00DF, 0x00C9, // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 0x38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 0x50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, // 0x58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 0x70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, // 0x78
};

// The extension table behind the escape. A second escape gives a space;
// the page break (0x0A) has no character here.
constexpr std::array<int32_t, 128> make_gsm_extension()
{
    // Entries start as -1, meaning no character, because 0 could not be told apart from a real
    // value. gsm_walk drops negative values, so an undefined extension code vanishes together with
    // its escape.
    std::array<int32_t, 128> t{};
    for (auto &e : t)
        e = -1;
    t[0x14] = '^';
    t[0x28] = '{';
    t[0x29] = '}';
    t[0x2F] = '\\';
    t[0x3C] = '[';
    t[0x3D] = '~';
    t[0x3E] = ']';
    t[0x40] = '|';
    t[0x65] = 0x20AC;
    // The index is the escape code itself, so the pair 1B 1B reads as one space. The reverse table
    // has to leave this entry out.
    t[0x1B] = ' ';
    return t;
}
constexpr auto gsm_extension = make_gsm_extension();

// The second GSM byte of the eight ISO-8859-1 characters of the extension
// table.
constexpr std::array<int32_t, 256> make_latin1_to_gsm2()
{
    std::array<int32_t, 256> t{};
    for (auto &e : t)
        e = -1;
    // Inverts the extension table: code 0x3C holds '[' (0x5B), so t[0x5B] becomes 0x3C. The euro
    // sign (0x20AC) fails the range test and is handled in gsm_form instead.
    for (int code = 0; code < 128; code++) {
        int32_t u = gsm_extension[(size_t)code];
        // Code 0x1B is skipped because it maps to a space. Without the test, t[' '] would be set
        // and ordinary spaces would be written as an escape pair.
        if (u >= 0 && u < 256 && code != 0x1B)
            t[(size_t)u] = code;
    }
    return t;
}
constexpr auto latin1_to_gsm2 = make_latin1_to_gsm2();

// ISO-8859-1 byte to GSM code: the inverse of the default alphabet, plus
// line ends to themselves, the no-break space to a space and the eight
// extension characters to the escape.
constexpr std::array<int32_t, 256> make_latin1_to_gsm()
{
    std::array<int32_t, 256> t{};
    for (auto &e : t)
        e = -1;
    // The escape marker is negative and the Greek capitals lie above 255, so both fail the range
    // test. '@' has GSM code 0, which is why absence is marked by -1 and not by 0.
    for (int code = 0; code < 128; code++) {
        int32_t u = gsm_default[(size_t)code];
        if (u >= 0 && u < 256)
            t[(size_t)u] = code;
    }
    t[0xA0] = 0x20;
    // Extension characters get the escape as their first code; the second byte comes from
    // latin1_to_gsm2 at the same index. The two tables have to be read together, as
    // make_gsm_encode does.
    for (size_t i = 0; i < 256; i++)
        if (latin1_to_gsm2[i] >= 0)
            t[i] = 0x1B;
    return t;
}
constexpr auto latin1_to_gsm = make_latin1_to_gsm();

// Limits the ISO-8859-1 table to ASCII input: bytes from 128 up have no code. conv_7bit_to_gsm
// pairs this table with latin1_to_gsm2 and makes up for the entry cleared for '|'.
constexpr std::array<int32_t, 256> make_sevenbit_to_gsm()
{
    std::array<int32_t, 256> t{};
    for (size_t i = 0; i < 256; i++)
        t[i] = i < 128 ? latin1_to_gsm[i] : -1;
    t['|'] = -1;
    return t;
}
constexpr auto sevenbit_gsm = make_sevenbit_to_gsm();

// One entry per ISO-8859-1 byte for the hot loops: bits 0-7 the GSM code,
// bit 8 set when a second (extension) byte follows in bits 9-15, or NONE.
constexpr uint16_t NONE = 0xFFFF;
// Packs both lookups into one 16-bit value. For '[' the first code is 0x1B and the second 0x3C,
// giving 0x1B | 0x100 | 0x3C << 9 = 0x791B. GSM codes stay below 0x80, so the second byte fits
// into seven bits and no packed value can equal NONE.
constexpr std::array<uint16_t, 256> make_gsm_encode()
{
    std::array<uint16_t, 256> t{};
    for (size_t i = 0; i < 256; i++) {
        if (latin1_to_gsm[i] < 0) {
            t[i] = NONE;
            continue;
        }
        uint16_t e = (uint16_t)latin1_to_gsm[i];
        if (latin1_to_gsm2[i] >= 0)
            e |= (uint16_t)(0x100 | (latin1_to_gsm2[i] << 9));
        t[i] = e;
    }
    return t;
}
constexpr auto gsm_encode = make_gsm_encode();

// ASCII byte to its GSM code when that is a single byte, else 0xFF.
constexpr std::array<unsigned char, 128> make_gsm_single()
{
    std::array<unsigned char, 128> t{};
    for (size_t i = 0; i < 128; i++)
        t[i] = gsm_encode[i] == NONE || (gsm_encode[i] & 0x100) ? 0xFF : (unsigned char)gsm_encode[i];
    return t;
}
constexpr auto gsm_single = make_gsm_single();

// The ten Greek capitals of the default alphabet that ISO-8859-1 lacks.
inline int greek_to_gsm(int cp)
{
    switch (cp) {
    case 0x0393: return 0x13;
    case 0x0394: return 0x10;
    case 0x0398: return 0x19;
    case 0x039B: return 0x14;
    case 0x039E: return 0x1A;
    case 0x03A0: return 0x16;
    case 0x03A3: return 0x18;
    case 0x03A6: return 0x12;
    case 0x03A8: return 0x17;
    case 0x03A9: return 0x15;
    default: return -1;
    }
}

// GSM form of one code point: number of bytes (0 when there is none).
inline int gsm_form(int cp, unsigned char out[2])
{
    if (cp >= 0 && cp < 256) {
        uint16_t e = gsm_encode[(size_t)cp];
        if (e == NONE)
            return 0;
        out[0] = (unsigned char)e;
        if (e & 0x100) {
            out[1] = (unsigned char)(e >> 9);
            return 2;
        }
        return 1;
    }
    if (cp == 0x20AC) {
        out[0] = 0x1B;
        out[1] = 0x65;
        return 2;
    }
    int g = greek_to_gsm(cp);
    if (g < 0)
        return 0;
    out[0] = (unsigned char)g;
    return 1;
}

// The word-at-a-time paths read bytes in memory order from the low end.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian loads assumed");

// memcpy allows a load from any address without breaking alignment or aliasing rules. Eight bytes
// must be readable at p, so callers compare the remaining length first.
inline uint64_t load64(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// ---- readers ---------------------------------------------------------

// One step of the UTF-8 reader at *pos.
inline int utf8_next(const unsigned char *in, int len, int *pos)
{
    int i = *pos;
    // A byte-order mark is skipped at any position, but only when at least one byte follows it.
    // Three bytes at the very end are decoded normally and come out as U+FEFF, so callers that
    // want no marks have to drop that value themselves.
    if (len - i > 3 && in[i] == 0xEF && in[i + 1] == 0xBB && in[i + 2] == 0xBF)
        i += 3;
    if (i >= len) {
        *pos = i;
        return -1;
    }
    unsigned b = in[i];
    if (b < 0x80) {
        *pos = i + 1;
        return (int)b;
    }
    // n is the number of continuation bytes still to come, and v starts with the payload bits of
    // the lead byte. 0xFE and 0xFF have no payload bits and take six continuation bytes, which is
    // why v needs 64 bits.
    int n;
    uint64_t v;
    if (b < 0xC0) {
        *pos = i + 1; // a stray continuation byte
        return CONV_INVALID;
    } else if (b < 0xE0) {
        n = 1, v = b & 0x1F;
    } else if (b < 0xF0) {
        n = 2, v = b & 0x0F;
    } else if (b < 0xF8) {
        n = 3, v = b & 0x07;
    } else if (b < 0xFC) {
        n = 4, v = b & 0x03;
    } else if (b < 0xFE) {
        n = 5, v = b & 0x01;
    } else {
        n = 6, v = 0;
    }
    i++;
    for (int k = 0; k < n; k++, i++) {
        if (i >= len) {
            *pos = len; // a form cut by the end of the input
            return CONV_INVALID;
        }
        unsigned c = in[i];
        // The unexpected byte is not consumed, so a damaged sequence does not swallow the
        // character after it: E2 41 gives CONV_INVALID and then 'A'.
        if ((c & 0xC0) != 0x80) {
            *pos = i; // the offending byte starts the next sequence
            return CONV_INVALID;
        }
        v = (v << 6) | (c & 0x3F);
    }
    *pos = i;
    // seven-byte forms carry up to 36 bits; all that matters to the writers
    // is that they lie above U+10FFFF
    return v > INT_MAX ? INT_MAX : (int)v;
}

// Only swap 1 means low byte first. The undecided state 2 reads high byte first like 0, so a mark
// stored as FF FE shows up as 0xFFFE and reveals the other order.
inline unsigned ucs2_unit(const unsigned char *p, int swap)
{
    return swap == 1 ? (unsigned)p[0] | (unsigned)p[1] << 8 : (unsigned)p[0] << 8 | (unsigned)p[1];
}

// Returns the next character or -1 at the end; U+0000 is a valid result, so loops have to test for
// >= 0. swap starts at 2 (undecided) and settles at 0 or 1 with the first mark or ordinary
// character. A single byte left over at the end is ignored.
inline int ucs2_next(conv_t *c)
{
    // Halves of a surrogate pair are accepted in either order. D83D DE00 gives 0x10000 + 0x3D *
    // 1024 + 0x200 = 0x1F600. A half without its partner is forgotten when an ordinary character
    // is returned, and of several equal halves the latest counts.
    int high = -1, low = -1;
    while (c->pos + 1 < c->len) {
        unsigned u = ucs2_unit(c->in + c->pos, c->swap);
        c->pos += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            high = (int)u;
            if (low >= 0)
                return 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00);
            continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
            low = (int)u;
            if (high >= 0)
                return 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00);
            continue;
        }
        // Until the order is known, a mark sets it outright. An ordinary first character settles
        // it as high byte first and is returned itself, so text without a mark is read as
        // big-endian.
        if (c->swap == 2) {
            if (u == 0xFEFF) {
                c->swap = 0;
                continue;
            }
            if (u == 0xFFFE) {
                c->swap = 1;
                continue;
            }
            c->swap = 0;
            return (int)u;
        }
        if (u == 0xFEFF)
            continue;
        // Once the order is known, a swapped mark flips it for the units that follow, which allows
        // for joined texts of different byte order.
        if (u == 0xFFFE) {
            c->swap = !c->swap;
            continue;
        }
        return (int)u;
    }
    return -1;
}

// ---- writers ---------------------------------------------------------

inline void put_utf8(VbufSink &s, unsigned cp)
{
    if (cp < 0x80) {
        s.put((unsigned char)cp);
    } else if (cp < 0x800) {
        s.put2((unsigned char)(0xC0 | cp >> 6), (unsigned char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.p[0] = (char)(0xE0 | cp >> 12);
        s.p[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        s.p[2] = (char)(0x80 | (cp & 0x3F));
        s.p += 3;
    } else if (cp <= 0x10FFFF) {
        s.p[0] = (char)(0xF0 | cp >> 18);
        s.p[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        s.p[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        s.p[3] = (char)(0x80 | (cp & 0x3F));
        s.p += 4;
    }
}

// U+FFFE is a noncharacter, and as a UCS-2 unit it is the swapped
// byte-order mark: every reader of the output would flip the byte order
// there and garble the rest of the text. It is written as U+FFFD instead.
inline unsigned utf16_safe(unsigned cp)
{
    return cp == 0xFFFE ? CONV_REPLACEMENT_CHARACTER : cp;
}

// A code point as UTF-16 big-endian: surrogate pair above U+FFFF, the
// replacement character where UTF-16 has no form.
inline void put_utf16(VbufSink &s, unsigned cp)
{
    if (cp <= 0xFFFF) {
        cp = utf16_safe(cp);
        s.put2((unsigned char)(cp >> 8), (unsigned char)cp);
    } else if (cp <= 0x10FFFF) {
        // For U+1F600, v is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, giving
        // the pair D83D DE00. This is the inverse of the sum in ucs2_next.
        unsigned v = cp - 0x10000;
        unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
        s.p[0] = (char)(hi >> 8);
        s.p[1] = (char)hi;
        s.p[2] = (char)(lo >> 8);
        s.p[3] = (char)lo;
        s.p += 4;
    } else {
        s.put2(0xFF, 0xFD);
    }
}

// Needs room for two bytes. An invalid input sequence becomes '?', while a valid character without
// a GSM form becomes the caller's replacement, which is written as a raw GSM code.
inline void put_gsm(VbufSink &s, int cp, int replacement)
{
    unsigned char b[2];
    int n = gsm_form(cp, b);
    if (n == 0)
        s.put((unsigned char)(cp == CONV_INVALID ? '?' : replacement));
    else if (n == 1)
        s.put(b[0]);
    else
        s.put2(b[0], b[1]);
}

bool empty_input(const char *in, int len)
{
    return !in || len <= 0;
}

// The walk over GSM codes shared by the GSM readers: calls emit with every
// character's table value that is not -1.
template <class Emit> void gsm_walk(const unsigned char *in, int len, Emit emit)
{
    bool ext = false;
    for (int i = 0; i < len; i++) {
        unsigned b = in[i];
        if (b >= 0x80) {
            ext = false; // the byte after an escape was this one
            continue;
        }
        int32_t v;
        // The pending escape is tested before the byte is compared with 0x1B. In the reverse order
        // a second escape would never reach the extension table, and 1B 1B would not give its
        // space.
        if (ext) {
            v = gsm_extension[b];
            ext = false;
        } else if (b == 0x1B) {
            ext = true;
            continue;
        } else {
            v = gsm_default[b];
        }
        if (v >= 0)
            emit(v);
    }
}

int gsm_to_utf8(const char *in, int len, vbuf_t *out)
{
    // Two output bytes per input byte are enough: the default alphabet needs at most two, and the
    // three-byte euro sign comes from two codes.
    VbufSink s(out, (size_t)len * 2 + 8, in);
    gsm_walk((const unsigned char *)in, len, [&](int32_t v) {
        s.reserve(4);
        put_utf8(s, (unsigned)v);
    });
    return s.finish();
}

int latin1_to_utf8(const char *in, int len, vbuf_t *out)
{
    VbufSink s(out, (size_t)len + len / 4 + 8, in);
    const unsigned char *p = (const unsigned char *)in, *e = p + len;
    while (p < e) {
        // Eight ASCII bytes are the same in UTF-8, so they are copied as a block when no top bit
        // is set. Otherwise one character is converted and the test is made again from the next
        // byte.
        if (e - p >= 8 && !(load64(p) & 0x8080808080808080ULL)) {
            s.reserve(8);
            memcpy(s.p, p, 8);
            s.p += 8, p += 8;
            continue;
        }
        // The initial size allows only a quarter more than the input, and text made up mostly of
        // accented letters exceeds that. Each character therefore asks for its own two bytes.
        s.reserve(2);
        put_utf8(s, *p++);
    }
    return s.finish();
}

// UCS-2 to ISO-8859-1. With invalid_as_question set (UTF-8 input that went
// through UCS-2 first), U+FFFD stands for an invalid sequence and becomes
// '?', the nearest ISO-8859-1 has to a replacement character.
int ucs2_to_latin1(const char *in, int len, vbuf_t *out, bool invalid_as_question)
{
    VbufSink s(out, (size_t)len / 2 + 8, in);
    conv_t c;
    conv_init(&c, in, len);
    // A run of characters outside ISO-8859-1 shrinks to a single space, and a run before the first
    // written character leaves nothing. 'A', U+0416, U+0416, 'B' becomes "A B", while U+0416, 'A'
    // becomes "A".
    bool written = false, inrun = false;
    int cp;
    while ((cp = ucs2_next(&c)) >= 0) {
        s.reserve(1);
        if (cp == CONV_REPLACEMENT_CHARACTER && invalid_as_question)
            cp = '?';
        if (cp < 256) {
            s.put((unsigned char)cp);
            written = true;
            inrun = false;
        } else if (!inrun) {
            inrun = true;
            if (written)
                s.put(' ');
        }
    }
    return s.finish();
}

int ucs2_to_gsm(const char *in, int len, vbuf_t *out, int replacement)
{
    // The starting size counts one byte per unit, but extension characters take two, hence the
    // reserve for each character in the loop.
    VbufSink s(out, (size_t)len / 2 + 8, in);
    conv_t c;
    conv_init(&c, in, len);
    int cp;
    while ((cp = ucs2_next(&c)) >= 0) {
        s.reserve(2);
        put_gsm(s, cp, replacement);
    }
    return s.finish();
}

int copy_bytes(const char *in, int len, vbuf_t *out)
{
    return vbuf_append2(out, in, len);
}

// Leaves the output untouched and returns its present length, so a caller sees a refused pair only
// as a length that did not grow.
int cannot_convert(int from, int to, vbuf_t *out)
{
    xlog(XLOG_DEBUG, "%s: Can't convert from charset %d to %d\n", "xstrcharset2", from, to);
    return (int)out->len;
}

} // namespace

extern "C" {

// These macros spell out the elements of a std::array as an initialiser list, because a plain C
// array cannot be initialised from one directly. The exported tables thus hold the same values as
// the constexpr ones and need no upkeep of their own.
#define T4(t, i) t[(i)], t[(i) + 1], t[(i) + 2], t[(i) + 3]
#define T16(t, i) T4(t, i), T4(t, (i) + 4), T4(t, (i) + 8), T4(t, (i) + 12)
#define T64(t, i) T16(t, i), T16(t, (i) + 16), T16(t, (i) + 32), T16(t, (i) + 48)
#define T128(t) T64(t, 0), T64(t, 64)
#define T256(t) T64(t, 0), T64(t, 64), T64(t, 128), T64(t, 192)

const int32_t gsm_to_unicode[128] = {T128(gsm_default)};
const int32_t gsm_to_iso88591_2[128] = {T128(gsm_extension)};
const int32_t iso88591_to_gsm[256] = {T256(latin1_to_gsm)};
const int32_t iso88591_to_gsm2[256] = {T256(latin1_to_gsm2)};
const int32_t sevenbit_to_gsm[256] = {T256(sevenbit_gsm)};

#undef T256
#undef T128
#undef T64
#undef T16
#undef T4

// Gives a constant string for any code and never null, so the result can go straight into a log
// format and must not be freed.
const char *charset_name(int code)
{
    switch (code) {
    case CHARCODE_UNKNOWN: return "UNKNOWN";
    case CHARCODE_GSM7: return "GSM-7";
    case CHARCODE_8BIT: return "8BIT";
    case CHARCODE_LATIN1: return "ISO-8859-1";
    case CHARCODE_UCS2: return "UCS2";
    case CHARCODE_NUMERIC: return "NUMERIC";
    case CHARCODE_UTF8: return "UTF8";
    default: return "Unknown";
    }
}

// Accepts a number or a charset name in any letter case. Null or empty text means
// CHARCODE_UNKNOWN, and text that is neither gives -1. A number is returned as it is, without a
// check that it names a known charset.
int charcode_parse(const char *text)
{
    if (!text || !*text)
        return CHARCODE_UNKNOWN;
    char *end;
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // would otherwise reject a good number. Base 0 also accepts hexadecimal and octal: "010" is 8.
    errno = 0;
    long n = strtol(text, &end, 0);
    // The number has to take up the whole text. In "8BIT" the parse stops at 'B', so the text goes
    // on to the name table instead of being read as 8.
    if (end != text && *end == '\0') {
        // a number that does not fit an int names no charset
        if (errno == ERANGE || n < INT_MIN || n > INT_MAX)
            return -1;
        return (int)n;
    }
    static const struct {
        const char *name;
        int code;
    } names[] = {
        {"UCS2", CHARCODE_UCS2},         {"UCS-2", CHARCODE_UCS2},
        {"IA5", CHARCODE_GSM7},          {"GSM7", CHARCODE_GSM7},
        {"GSM-7", CHARCODE_GSM7},        {"8BIT", CHARCODE_8BIT},
        {"LATIN1", CHARCODE_LATIN1},     {"LATIN-1", CHARCODE_LATIN1},
        {"ISO-8859-1", CHARCODE_LATIN1}, {"UTF8", CHARCODE_UTF8},
        {"UTF-8", CHARCODE_UTF8},
    };
    for (const auto &n2 : names)
        if (strcasecmp(text, n2.name) == 0)
            return n2.code;
    return -1;
}

// Keeps only a pointer to the bytes, which therefore have to outlive the reads. Null input or a
// negative length becomes length 0. Calling it again on the same conv_t restarts the text from the
// beginning with the byte order undecided, as xstrshrink does between its passes.
void conv_init(conv_t *conv, const void *bytes, int len)
{
    if (!conv)
        return;
    conv->swap = 2;
    conv->in = (const unsigned char *)bytes;
    conv->pos = 0;
    conv->len = bytes && len > 0 ? len : 0;
}

int get_ucs2(conv_t *conv)
{
    if (!conv || !conv->in)
        return -1;
    return ucs2_next(conv);
}

// Shares the position field with get_ucs2 but ignores the byte order. Only -1 ends the text; after
// CONV_INVALID the caller can go on reading.
int get_utf8(conv_t *conv)
{
    if (!conv || !conv->in)
        return -1;
    return utf8_next(conv->in, conv->len, &conv->pos);
}

// Returns the length of the well-formed sequence at p, or 0 if it is broken, cut short or not
// allowed. n has to be at least 1, because the first byte is read before n is looked at. Lead
// bytes C0, C1 and those above F4 match no range and give 0.
size_t utf8_sequence_length(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong form
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90; // no overlong form
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first so that no byte beyond n is read. The narrowed bounds do the
    // rest: E0 80 80 fails because 0x80 is below 0xA0, and ED A0 80 because 0xA0 is above 0x9F.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

// The callback gets whole characters: surrogate pairs arrive combined, and byte-order marks are
// used up by the reader without a call.
void ucs2_foreach(const void *bytes, int len, ucs2_foreach_func_t callback, void *object)
{
    if (!bytes || !callback)
        return;
    conv_t c;
    conv_init(&c, bytes, len);
    int cp;
    while ((cp = ucs2_next(&c)) >= 0)
        callback(object, cp);
}

int vbuf_append_utf8(vbuf_t *v, int codepoint)
{
    if (!v)
        return 0;
    // A value outside the Unicode range appends nothing, and the unchanged length is returned. The
    // four bytes requested below cover the longest form.
    if (codepoint < 0 || codepoint > 0x10FFFF)
        return (int)v->len;
    VbufSink s(v, 4);
    put_utf8(s, (unsigned)codepoint);
    return s.finish();
}

int vbuf_append_utf16(vbuf_t *v, unsigned codepoint)
{
    if (!v)
        return 0;
    if (codepoint > 0x10FFFF)
        return (int)v->len;
    VbufSink s(v, 4);
    put_utf16(s, codepoint);
    return s.finish();
}

// A character without a GSM form appends nothing, unlike in the converters, which write a
// replacement. The caller can notice this by comparing lengths. The range is checked before the
// cast, so large unsigned values cannot turn into negative code points.
int vbuf_append_gsm7(vbuf_t *v, unsigned codepoint)
{
    if (!v)
        return 0;
    unsigned char b[2];
    int n = codepoint <= 0x10FFFF ? gsm_form((int)codepoint, b) : 0;
    return n ? vbuf_append2(v, (const char *)b, n) : (int)v->len;
}

int conv_iso88591_to_gsm(const char *in, int len, vbuf_t *out, int replacement)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    VbufSink s(out, (size_t)len + 8, in);
    const unsigned char *p = (const unsigned char *)in, *e = p + len;
    for (; p < e; p++) {
        unsigned b = *p;
        // Carriage returns are dropped, so a CR LF line end leaves only the line feed.
        // conv_7bit_to_gsm does the same, but conv_utf8_to_gsm keeps them.
        if (b == '\r')
            continue;
        s.reserve(2);
        uint16_t x = gsm_encode[b];
        if (x == NONE) {
            s.put((unsigned char)replacement);
        } else {
            s.put((unsigned char)x);
            if (x & 0x100)
                s.put((unsigned char)(x >> 9));
        }
    }
    return s.finish();
}

// The first table has no code for '|' although the second holds its
// extension byte: the character is written as the escape and 0x40, as for
// ISO-8859-1 input, instead of a replacement followed by a stray 0x40.
int conv_7bit_to_gsm(const char *in, int len, vbuf_t *out, int replacement)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    VbufSink s(out, (size_t)len + 8, in);
    const unsigned char *p = (const unsigned char *)in, *e = p + len;
    for (; p < e; p++) {
        unsigned b = *p;
        if (b == '\r')
            continue;
        s.reserve(2);
        int32_t first = sevenbit_gsm[b], second = latin1_to_gsm2[b];
        // Only '|' has a second byte without a first. A byte from 128 up is missing in both
        // tables, so it becomes the single replacement byte.
        if (first < 0 && second >= 0)
            first = 0x1B;
        s.put((unsigned char)(first < 0 ? replacement : first));
        if (second >= 0)
            s.put((unsigned char)second);
    }
    return s.finish();
}

int conv_gsm_to_iso88591(const char *in, int len, vbuf_t *out, int replacement)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    VbufSink s(out, (size_t)len + 8, in);
    gsm_walk((const unsigned char *)in, len, [&](int32_t v) {
        s.reserve(1);
        // The euro sign and the Greek capitals are the values above 255 and become the
        // replacement. Codes that gsm_walk drops leave no replacement behind.
        s.put((unsigned char)(v > 255 ? replacement : v));
    });
    return s.finish();
}

int conv_gsm_to_ucs2(const char *in, int len, vbuf_t *out)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    VbufSink s(out, (size_t)len * 2 + 8, in);
    gsm_walk((const unsigned char *)in, len, [&](int32_t v) {
        s.reserve(2);
        // The tables hold no value above U+FFFF, so each character is exactly one big-endian unit:
        // 1B 65 gives 20 AC.
        s.put2((unsigned char)(v >> 8), (unsigned char)v);
    });
    return s.finish();
}

int conv_latin1_to_ucs2(const char *in, int len, vbuf_t *out)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    // The output is exactly two bytes per input byte and is reserved here at once, so the loop can
    // store by index without further checks. No byte-order mark is written.
    VbufSink s(out, (size_t)len * 2 + 8, in);
    const unsigned char *p = (const unsigned char *)in;
    char *o = s.p;
    for (size_t i = 0; i < (size_t)len; i++) {
        o[2 * i] = 0;
        o[2 * i + 1] = (char)p[i];
    }
    s.p += (size_t)len * 2;
    return s.finish();
}

int conv_ucs2_to_latin1(const char *in, int len, vbuf_t *out)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    return ucs2_to_latin1(in, len, out, false);
}

int conv_ucs2_to_utf8(const char *in, int len, vbuf_t *out)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    // a unit gives at most three bytes, a surrogate pair four: one
    // reservation of one and a half times the input covers all
    VbufSink s(out, (size_t)len + (size_t)len / 2 + 8, in);
    conv_t c;
    conv_init(&c, in, len);
    const unsigned char *base = c.in;
    // This loop repeats the rules of ucs2_next inline, so a change to one has to be made in the
    // other. Both halves are cleared wherever a character is written, just as the reader loses
    // them when it returns.
    int high = -1, low = -1; // surrogates read since the last character
    char *o = s.p;
    while (c.pos + 1 < c.len) {
        // While the order is undecided the shortcuts are left out, so the first mark or character
        // reaches the code below that settles swap.
        if (c.swap != 2) {
            // the byte order is known: ASCII four units at a time, and
            // other characters of the BMP without the reader's state
            if (c.len - c.pos >= 8) {
                uint64_t w = load64(base + c.pos);
                // A unit is ASCII when its high byte is 0 and the top bit of its low byte is
                // clear, so the mask has FF over high bytes and 80 over low ones. With swap 1 the
                // low byte comes first in memory, which is the lowest byte of w, hence the 80 at
                // that end.
                uint64_t mask = c.swap ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL;
                if (!(w & mask)) {
                    const unsigned char *q = base + c.pos + (c.swap ? 0 : 1);
                    o[0] = (char)q[0];
                    o[1] = (char)q[2];
                    o[2] = (char)q[4];
                    o[3] = (char)q[6];
                    o += 4;
                    c.pos += 8;
                    high = low = -1;
                    continue;
                }
            }
            unsigned u = ucs2_unit(base + c.pos, c.swap);
            if (u < 0x80) {
                *o++ = (char)u;
                c.pos += 2;
                high = low = -1;
                continue;
            }
            if (u < 0x800) {
                o[0] = (char)(0xC0 | u >> 6);
                o[1] = (char)(0x80 | (u & 0x3F));
                o += 2;
                c.pos += 2;
                high = low = -1;
                continue;
            }
            // Surrogates and both forms of the byte-order mark change state, so they are left to
            // the general code below.
            if ((u < 0xD800 || u > 0xDFFF) && u != 0xFEFF && u != 0xFFFE) {
                o[0] = (char)(0xE0 | u >> 12);
                o[1] = (char)(0x80 | ((u >> 6) & 0x3F));
                o[2] = (char)(0x80 | (u & 0x3F));
                o += 3;
                c.pos += 2;
                high = low = -1;
                continue;
            }
        }
        unsigned u = ucs2_unit(base + c.pos, c.swap);
        c.pos += 2;
        int cp;
        if (u >= 0xD800 && u <= 0xDBFF) {
            high = (int)u;
            if (low < 0)
                continue;
            cp = 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            low = (int)u;
            if (high < 0)
                continue;
            cp = 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00);
        } else if (c.swap == 2) {
            if (u == 0xFEFF) {
                c.swap = 0;
                continue;
            }
            if (u == 0xFFFE) {
                c.swap = 1;
                continue;
            }
            c.swap = 0;
            cp = (int)u;
        } else if (u == 0xFEFF) {
            continue;
        } else if (u == 0xFFFE) {
            c.swap = !c.swap;
            continue;
        } else {
            cp = (int)u;
        }
        high = low = -1;
        // o is the working copy of the write position. It has to go back into the sink before
        // put_utf8 and be fetched again afterwards, or the character would land in the wrong place
        // and be overwritten.
        s.p = o;
        put_utf8(s, (unsigned)cp);
        o = s.p;
    }
    s.p = o;
    return s.finish();
}

int conv_utf8_to_ucs2(const char *in, int len, vbuf_t *out)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    // every input byte gives at most two output bytes (a four-byte form a
    // surrogate pair, an invalid byte U+FFFD), so one reservation covers all
    VbufSink s(out, (size_t)len * 2 + 8, in);
    const unsigned char *p = (const unsigned char *)in;
    char *o = s.p;
    int pos = 0;
    while (pos < len) {
        if (len - pos >= 8 && !(load64(p + pos) & 0x8080808080808080ULL)) {
            for (int k = 0; k < 8; k++) {
                o[2 * k] = 0;
                o[2 * k + 1] = (char)p[pos + k];
            }
            o += 16;
            pos += 8;
            continue;
        }
        unsigned b = p[pos];
        if (b < 0x80) {
            o[0] = 0;
            o[1] = (char)b;
            o += 2;
            pos++;
            continue;
        }
        // complete two- and three-byte forms decode as the reader would; a
        // byte-order mark read here is U+FEFF, which is dropped either way
        if (b >= 0xC0 && b < 0xE0 && len - pos >= 2 && (p[pos + 1] & 0xC0) == 0x80) {
            // The largest value here is 0x7FF, so neither the byte-order mark nor U+FFFE can
            // occur, and the checks of the three-byte case are not needed.
            unsigned cp = (b & 0x1F) << 6 | (p[pos + 1] & 0x3F);
            o[0] = (char)(cp >> 8);
            o[1] = (char)cp;
            o += 2;
            pos += 2;
            continue;
        }
        if (b >= 0xE0 && b < 0xF0 && len - pos >= 3 && (p[pos + 1] & 0xC0) == 0x80 &&
            (p[pos + 2] & 0xC0) == 0x80) {
            unsigned cp = (b & 0x0F) << 12 | (p[pos + 1] & 0x3F) << 6 | (p[pos + 2] & 0x3F);
            pos += 3;
            // Marks are dropped wherever they stand, not only at the start. The shortcut bypasses
            // put_utf16, so it has to apply utf16_safe itself.
            if (cp == 0xFEFF)
                continue;
            cp = utf16_safe(cp);
            o[0] = (char)(cp >> 8);
            o[1] = (char)cp;
            o += 2;
            continue;
        }
        // Longer forms, cut sequences and stray bytes end up here. F0 9F 98 80 reads as U+1F600
        // and is written as D8 3D DE 00.
        int cp = utf8_next(p, len, &pos);
        if (cp == -1)
            break;
        if (cp == 0xFEFF)
            continue;
        s.p = o;
        put_utf16(s, cp == CONV_INVALID ? CONV_REPLACEMENT_CHARACTER : (unsigned)cp);
        o = s.p;
    }
    s.p = o;
    return s.finish();
}

int conv_utf8_to_latin1(const char *in, int len, vbuf_t *out, int replacement)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    VbufSink s(out, (size_t)len + 8, in);
    const unsigned char *p = (const unsigned char *)in;
    int pos = 0, cp;
    // The loop stops only at -1, so a broken sequence does not end the text. It gives '?' whatever
    // the replacement is, which keeps it distinct from a valid character that ISO-8859-1 lacks.
    while ((cp = utf8_next(p, len, &pos)) != -1) {
        s.reserve(1);
        if (cp == CONV_INVALID)
            s.put('?');
        else
            s.put((unsigned char)(cp >= 0 && cp < 256 ? cp : replacement));
    }
    return s.finish();
}

int conv_utf8_to_gsm(const char *in, int len, vbuf_t *out, int replacement)
{
    if (!out)
        return 0;
    if (empty_input(in, len))
        return (int)out->len;
    // a byte gives at most two codes, a longer form never more than two:
    // one reservation of twice the input covers all
    VbufSink s(out, (size_t)len * 2 + 8, in);
    const unsigned char *p = (const unsigned char *)in;
    char *o = s.p;
    int pos = 0;
    while (pos < len) {
        // eight ASCII bytes are looked up together; the codes up to the
        // first character without a single code are kept
        if (len - pos >= 8 && !(load64(p + pos) & 0x8080808080808080ULL)) {
            unsigned char g[8];
            for (int k = 0; k < 8; k++)
                g[k] = gsm_single[p[pos + k]];
            // Eight bytes are stored even if fewer are kept; the rest are overwritten by later
            // output. They fit because at least eight input bytes remain, and twice that was
            // reserved.
            memcpy(o, g, 8);
            uint64_t special = load64(g) & 0x8080808080808080ULL;
            // The lowest marked byte is the first special character. For "ab[cdefg" g[2] is 0xFF,
            // the lowest set bit is 23 and 23 / 8 = 2, so two codes are kept and '[' is handled
            // below. Zero is tested first because __builtin_ctzll is undefined for it.
            int n = special ? __builtin_ctzll(special) / 8 : 8;
            o += n;
            pos += n;
            if (n == 8)
                continue;
        }
        unsigned b = p[pos];
        if (b < 0x80) {
            pos++;
            uint16_t x = gsm_encode[b];
            if (x == NONE) {
                *o++ = (char)replacement;
            } else {
                *o++ = (char)x;
                if (x & 0x100)
                    *o++ = (char)(x >> 9);
            }
            continue;
        }
        int cp;
        if (b >= 0xC0 && b < 0xE0 && len - pos >= 2 && (p[pos + 1] & 0xC0) == 0x80) {
            cp = (int)((b & 0x1F) << 6 | (p[pos + 1] & 0x3F)); // accents, Greek
            pos += 2;
        } else {
            cp = utf8_next(p, len, &pos);
            if (cp == -1)
                break;
        }
        s.p = o;
        put_gsm(s, cp, replacement);
        o = s.p;
    }
    s.p = o;
    return s.finish();
}

// Appends to out and returns its resulting length. CHARCODE_UNKNOWN as the target is treated as
// ISO-8859-1. A target without a case of its own gets the bytes unchanged.
int xstrcharset2(const char *bytes, int len, int from, int to, vbuf_t *out)
{
    if (!out)
        return 0;
    if (empty_input(bytes, len))
        return (int)out->len;
    if (from == to)
        return copy_bytes(bytes, len, out);
    switch (to) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_LATIN1:
        switch (from) {
        case CHARCODE_UNKNOWN:
        case CHARCODE_8BIT:
        case CHARCODE_LATIN1: return copy_bytes(bytes, len, out);
        case CHARCODE_GSM7: return conv_gsm_to_iso88591(bytes, len, out, ' ');
        case CHARCODE_UCS2: return conv_ucs2_to_latin1(bytes, len, out);
        // Going through UCS-2 gives the run handling of ucs2_to_latin1: unsupported characters
        // collapse into one space instead of each getting a replacement, as conv_utf8_to_latin1
        // would do.
        case CHARCODE_UTF8: {
            char area[4096];
            vbuf_t scratch;
            vbuf_initbuf(&scratch, area, sizeof area);
            conv_utf8_to_ucs2(bytes, len, &scratch);
            ucs2_to_latin1(scratch.ptr, (int)scratch.len, out, true);
            vbuf_freeptr(&scratch);
            return (int)out->len;
        }
        default: return cannot_convert(from, to, out);
        }
    case CHARCODE_GSM7:
        switch (from) {
        case CHARCODE_UNKNOWN:
        case CHARCODE_8BIT: return copy_bytes(bytes, len, out);
        case CHARCODE_LATIN1: return conv_iso88591_to_gsm(bytes, len, out, ' ');
        // the same characters as going through UTF-8, without the detour
        case CHARCODE_UCS2: return ucs2_to_gsm(bytes, len, out, ' ');
        case CHARCODE_UTF8: return conv_utf8_to_gsm(bytes, len, out, ' ');
        // Pairs without a conversion return the unchanged length without a log line here and for
        // UCS-2, while the ISO-8859-1 and UTF-8 targets log them.
        default: return (int)out->len;
        }
    case CHARCODE_UCS2:
        switch (from) {
        case CHARCODE_UNKNOWN:
        case CHARCODE_LATIN1: return conv_latin1_to_ucs2(bytes, len, out);
        case CHARCODE_GSM7: return conv_gsm_to_ucs2(bytes, len, out);
        case CHARCODE_8BIT: return copy_bytes(bytes, len, out);
        case CHARCODE_UTF8: return conv_utf8_to_ucs2(bytes, len, out);
        default: return (int)out->len;
        }
    case CHARCODE_UTF8:
        switch (from) {
        case CHARCODE_UNKNOWN:
        case CHARCODE_LATIN1: return latin1_to_utf8(bytes, len, out);
        case CHARCODE_GSM7: return gsm_to_utf8(bytes, len, out);
        case CHARCODE_8BIT: return copy_bytes(bytes, len, out);
        case CHARCODE_UCS2: return conv_ucs2_to_utf8(bytes, len, out);
        default: return cannot_convert(from, to, out);
        }
    default: return copy_bytes(bytes, len, out);
    }
}

// Returns a new vbuf that the caller has to release. An unsupported pair and empty input both
// leave it empty, so the two cannot be told apart from the result.
vbuf_t *xstrcharset(const char *bytes, int len, int from, int to)
{
    vbuf_t *v = vbuf_create(len > 0 ? len : 0, 0);
    xstrcharset2(bytes, len, from, to, v);
    return v;
}

// Converts only if nothing is lost: one character outside the desired charset makes it return -1,
// with no replacement written. The first pass checks the text and the second writes it, so a
// refusal comes before any output is built. *newtext is null after a failure, while newlen and
// newcode are set only on success.
int xstrshrink(const char *ucs2, int len, char **newtext, int *newlen, int desired, int *newcode)
{
    if (newtext)
        *newtext = nullptr;
    if (!ucs2 || len < 0 || (len & 1) || !newtext)
        return -1;
    if (desired != CHARCODE_GSM7 && desired != CHARCODE_LATIN1)
        return -1;
    bool gsm = desired == CHARCODE_GSM7;
    conv_t c;
    conv_init(&c, ucs2, len);
    int cp;
    while ((cp = ucs2_next(&c)) >= 0) {
        if (cp <= 255) {
            if (gsm && latin1_to_gsm[(size_t)cp] == -1) {
                xlog(XLOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n", "xstrshrink",
                     c.pos, cp);
                return -1;
            }
        } else if (cp != 0x20AC && !(gsm && greek_to_gsm(cp) >= 0)) {
            // Above 255, the euro sign is accepted for both charsets and the Greek capitals only
            // for GSM.
            return -1;
        }
    }
    vbuf_t v;
    vbuf_init3(&v, len / 2, 0);
    conv_init(&c, ucs2, len);
    while ((cp = ucs2_next(&c)) >= 0) {
        if (gsm) {
            unsigned char b[2];
            // n cannot be 0 here, because the first pass has already refused characters without a
            // GSM form.
            int n = gsm_form(cp, b);
            vbuf_append2(&v, (const char *)b, n);
        } else {
            // The euro sign is the only value above 255 that reaches this branch, and it is
            // written as 0xA4. The plain cast would have cut 0x20AC down to 0xAC, which is another
            // character.
            vbuf_appendbyte(&v, (char)(cp == 0x20AC ? 0xA4 : cp));
        }
    }
    // The length is read before vbuf_steal takes the text out of v. From then on the text belongs
    // to the caller.
    int n = (int)v.len;
    *newtext = vbuf_steal(&v);
    vbuf_freeptr(&v);
    if (newlen)
        *newlen = n;
    if (newcode)
        *newcode = desired;
    return 0;
}

} // extern "C"
