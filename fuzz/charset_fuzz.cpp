// Message texts from peers in every character set: the conversion matrix
// between every pair of charset codes, each pairwise converter, the
// code-point readers, the UCS-2 shrinker and the charset names.
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

    zorvfuzz::Copy name(p, (size_t)n);
    charset_name(charcode_parse(name.c_str()));
    charset_name((int)(int8_t)pick);
    return 0;
}
