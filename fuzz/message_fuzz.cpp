// The text of an incoming message walked by a connector's message model
// (PARSEMESSAGE), in each character set a message arrives in. The input
// is two bytes of settings, then "model\ntext".
#include <cstdint>
#include <cstring>

#include "charset.h"
#include "fuzzutil.h"
#include "parse.h"
#include "qap.h"
#include "vbuf.h"

namespace {

const int charcodes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_LATIN1,
                         CHARCODE_UCS2,    CHARCODE_NUMERIC, CHARCODE_UTF8, 99};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    qap_init_options();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    int kwmaxlen = (int)(signed char)in.byte();
    int charcode = charcodes[in.byte() % 8];
    const char *rest = in.rest();
    const char *end = rest + in.left();
    const char *nl = static_cast<const char *>(memchr(rest, '\n', in.left()));
    zorvfuzz::Copy model(rest, (size_t)((nl ? nl : end) - rest));
    // the text up to the end of the input's own block
    const char *text = nl ? nl + 1 : end;

    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    parse_message(&oh, model.c_str(), text, (int)(end - text), kwmaxlen, charcode);
    vbuf_t v;
    vbuf_init0(&v);
    qap_print(&oh, &v, qap_getkeyword, nullptr);
    vbuf_freeptr(&v);
    qap_oh_destroy(&oh);
    return 0;
}
