// Message texts from peers in every character set: the conversion matrix
// between every pair of charset codes, each pairwise converter, the
// code-point readers, the UCS-2 shrinker and the charset names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset.h"
#include "fuzzutil.h"
#include "memory.h"
#include "vbuf.h"

namespace {

const int codes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_LATIN1,
                     CHARCODE_UCS2,    CHARCODE_NUMERIC, CHARCODE_UTF8, 5};

void count(void *object, int codepoint)
{
    vbuf_append_utf8(static_cast<vbuf_t *>(object), codepoint);
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

std::string str(const vbuf_t *v)
{
    return std::string(v->ptr ? v->ptr : "", v->len);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// and without byte-order marks. The reader accepts more by design.
bool well_formed_utf8(const char *s, int n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    for (int i = 0; i < n;) {
        unsigned c = p[i];
        int len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                       : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        unsigned cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF ||
            cp == 0xFFFE)
            return false;
        i += len;
    }
    return true;
}

// Conversions that lose nothing must come back to their input: ISO-8859-1
// through UCS-2 and through UTF-8, and well-formed UTF-8 through UCS-2
// (byte-order marks aside, which the UCS-2 reader takes as marks).
void round_trips(const char *p, int n)
{
    const std::string in(p, (size_t)n);
    vbuf_t a, b;
    vbuf_init0(&a);
    vbuf_init0(&b);
    conv_latin1_to_ucs2(p, n, &a);
    conv_ucs2_to_latin1(a.ptr, (int)a.len, &b);
    if (str(&b) != in)
        fail("ISO-8859-1 through UCS-2 is not the same text");
    vbuf_init(&a);
    vbuf_init(&b);
    xstrcharset2(p, n, CHARCODE_LATIN1, CHARCODE_UTF8, &a);
    xstrcharset2(a.ptr, (int)a.len, CHARCODE_UTF8, CHARCODE_LATIN1, &b);
    if (str(&b) != in)
        fail("ISO-8859-1 through UTF-8 is not the same text");

    if (!well_formed_utf8(p, n))
        goto done;
    vbuf_init(&a);
    vbuf_init(&b);
    conv_utf8_to_ucs2(p, n, &a);
    conv_ucs2_to_utf8(a.ptr, (int)a.len, &b);
    if (str(&b) != in)
        fail("UTF-8 through UCS-2 is not the same text");
done:
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned pick = in.byte();
    const char *p = in.rest();
    int n = (int)in.left();
    int replacement = (pick & 0x80) ? -1 : '?';

    vbuf_t out;
    vbuf_init0(&out);
    xstrcharset2(p, n, codes[pick & 7], codes[(pick >> 3) & 7], &out);
    vbuf_t *made = xstrcharset(p, n, codes[(pick >> 3) & 7], codes[pick & 7]);
    vbuf_destroy(made);

    vbuf_init(&out);
    conv_iso88591_to_gsm(p, n, &out, replacement);
    conv_7bit_to_gsm(p, n, &out, replacement);
    conv_gsm_to_iso88591(p, n, &out, replacement);
    conv_gsm_to_ucs2(p, n, &out);
    conv_latin1_to_ucs2(p, n, &out);
    conv_ucs2_to_latin1(p, n, &out);
    conv_ucs2_to_utf8(p, n, &out);
    conv_utf8_to_ucs2(p, n, &out);
    conv_utf8_to_latin1(p, n, &out, replacement);
    conv_utf8_to_gsm(p, n, &out, replacement);

    // the code-point readers to the end, and their points written again
    vbuf_init(&out);
    conv_t conv;
    conv_init(&conv, p, n);
    for (int cp; (cp = get_ucs2(&conv)) != -1;) {
        vbuf_append_utf8(&out, cp);
        vbuf_append_utf16(&out, (unsigned)cp);
        vbuf_append_gsm7(&out, (unsigned)cp);
    }
    conv_init(&conv, p, n);
    for (int cp; (cp = get_utf8(&conv)) != -1;) {
        if (cp == CONV_INVALID)
            continue;
        vbuf_append_utf8(&out, cp);
        vbuf_append_utf16(&out, (unsigned)cp);
        vbuf_append_gsm7(&out, (unsigned)cp);
    }
    ucs2_foreach(p, n, count, &out);
    vbuf_freeptr(&out);

    for (int desired : {CHARCODE_GSM7, CHARCODE_LATIN1}) {
        char *text = nullptr;
        int len = -1, code = -1;
        if (xstrshrink(p, n, &text, &len, desired, &code) == 0)
            zorv_free(text);
    }

    round_trips(p, n);

    zorvfuzz::Copy name(p, (size_t)n);
    charset_name(charcode_parse(name.c_str()));
    charset_name((int)(int8_t)pick);
    return 0;
}
