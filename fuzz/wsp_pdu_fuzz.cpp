// A WSP push PDU with a WBXML body from a peer, read back into a tree and
// written out as XML; and the WSP primitive readers over the same bytes.
#include <cstdint>

#include "fuzzutil.h"
#include "vbuf.h"
#include "wap.h"
#include "wsp.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    wsp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vbuf_t *pdu = vbuf_createbuf2(reinterpret_cast<const char *>(data), (int)size);
    wsp_t *w = wsp_parse(pdu);
    if (w) {
        vbuf_t xml;
        vbuf_init0(&xml);
        wsp_dump(w, &xml);
        vbuf_freeptr(&xml);
        wsp_free(w);
    }
    vbuf_destroy(pdu);

    // uintvars back to back, as a PDU's lengths are read; the reader needs
    // five bytes under its pointer, so the walk stops that far from the end
    const unsigned char *p = data;
    while (size >= 5 && p <= data + size - 5)
        wap_decode_varint(&p);
    return 0;
}
