// A message from an external-process server: one CBOR item decoded into
// a message, whatever its counts, lengths, nesting, types and texts, with
// its log text; a message that decodes is written out again (as the
// gateway writes its own) and what we write, we read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzzutil.h"
#include "vbuf.h"
#include "vrp.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vrp_data_t *d = vrp_deserialize(data, size);
    if (!d)
        return 0;
    if ((int)d->cmd < VRP_CMD_NOOP || (int)d->cmd > VRP_CMD_CALL_DLL_FUNC_RESP) {
        fprintf(stderr, "a command outside the enumeration: %d\n", (int)d->cmd);
        abort();
    }
    size_t n = 0;
    unsigned char *again = vrp_serialize(d, &n, 6);
    // a value of a type we keep as nothing (a float, a tag) writes no
    // message at all; anything else we write reads back
    if (again) {
        vrp_data_t *back = vrp_deserialize(again, n);
        if (!back) {
            fprintf(stderr, "a message we wrote does not read back\n");
            abort();
        }
        vrp_data_free(back);
        free(again);
    }
    vrp_data_free(d);
    return 0;
}
