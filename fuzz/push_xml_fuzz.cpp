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
    // A document no token table knows compiles to no WBXML at all, one
    // whose root element the table does not know to the four header bytes
    // alone (version, public id, charset, no string table): their push PDUs
    // have no body to read back.
    bool document = out.len > 4;
    vbuf_init(&out);
    wsp_compile(w, &out);
    if (document) {
        // what we send, our own reader takes
        wsp_t *back = wsp_parse(&out);
        if (!back) {
            fprintf(stderr, "a compiled push PDU does not read back\n");
            abort();
        }
        {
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
