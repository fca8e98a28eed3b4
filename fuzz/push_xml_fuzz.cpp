// An SI, SL, provisioning or browser-settings document from a push
// client: read, compiled to WBXML and to a WSP push PDU, and the PDU read
// back by our own reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzzutil.h"
#include "vbuf.h"
#include "wsp.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    wsp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vbuf_t *xml = vbuf_createbuf2(reinterpret_cast<const char *>(data), (int)size);
    wsp_t *w = wsp_parsexml(xml);
    vbuf_destroy(xml);
    if (!w)
        return 0;
    vbuf_t out;
    vbuf_init0(&out);
    wbxml_compile(w, &out);
    vbuf_init(&out);
    wsp_compile(w, &out);
    if (out.len > 0) {
        wsp_t *back = wsp_parse(&out);
        if (back) {
            vbuf_t dump;
            vbuf_init0(&dump);
            wsp_dump(back, &dump);
            vbuf_freeptr(&dump);
            wsp_free(back);
        }
    }
    vbuf_freeptr(&out);
    wsp_free(w);
    return 0;
}
