// Time texts of the SMS-centre protocols and the other time values read
// from peers and configuration: parsed for every protocol, and written
// back from times and validity periods taken from the input.
#include <cstdint>
#include <cstring>
#include <sys/time.h>

#include "fuzzutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

// the protocol numbers of util.h and one that is none of them
const int protocols[] = {2, 4, 6, 8, 10, 77};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned flags = in.byte();
    int64_t secs = 0;
    for (int i = 0; i < 8; i++)
        secs = (int64_t)((uint64_t)secs << 8 | in.byte());
    zorvfuzz::Copy text(in.rest(), in.left());

    for (int p : protocols)
        calc_parsetime(text.c_str(), p);
    struct timeval tv;
    tv_parse(&tv, text.c_str());

    gsm340_parsevp((int)(flags & 0xFF));
    gsm340_calcvp((int)secs);

    vbuf_t v;
    vbuf_init0(&v);
    const char *tz = (flags & 0x10) ? text.c_str() : nullptr;
    calc_prototime(&v, (time_t)secs, protocols[flags % 6], tz, (int)(flags >> 5) & 3);
    calc_parsetime(v.ptr, protocols[flags % 6]);
    gettimestamp(&v, (time_t)secs);
    vbuf_freeptr(&v);
    return 0;
}
