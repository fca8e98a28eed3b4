// User-data headers from a peer, in the binary and the CDMA form. A header
// that parses is written again: the written header must stay within
// UDH_MAXLEN, carry its own length octet and parse again into the same
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzutil.h"
#include "udh.h"
#include "vbuf.h"

namespace {

std::string generate(const udh_t *u)
{
    vbuf_t v;
    vbuf_init0(&v);
    udh_generate(u, &v);
    std::string s(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return s;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "written user-data header: %s\n", what);
    abort();
}

void check_written(const udh_t *u)
{
    std::string h = generate(u);
    if (h.size() > UDH_MAXLEN)
        fail("longer than UDH_MAXLEN");
    if ((int)h.size() != udh_length(u))
        fail("udh_length differs from the bytes written");
    vbuf_t hex;
    vbuf_init0(&hex);
    if (udh_generatehex(u, &hex) != 2 * (int)h.size())
        fail("hex form of another length");
    vbuf_freeptr(&hex);
    if (h.empty())
        return;
    if ((unsigned char)h[0] + 1 != (int)h.size())
        fail("length octet does not match");
    int xlen = 0;
    udh_t *back = udh_parse(udh_create(u->flags), h.data(), &xlen, (int)h.size());
    if (!back)
        fail("does not parse again");
    if (xlen != (int)h.size())
        fail("parses to another length");
    if (generate(back) != h)
        fail("parses to another header");
    udh_free(back);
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
    unsigned mode = in.byte();
    const char *buf = in.rest();
    int maxlen = (int)in.left();
    int xlen = 0;

    if (mode & 1) {
        // a later segment (no ports) or the first, into a header of the entry
        udh_t *u = udh_create(0);
        u->concatseq = (mode & 2) ? 2 : 1;
        u = udh_parse_cdma(u, buf, &xlen, maxlen);
        if (u) {
            vbuf_t v;
            vbuf_init0(&v);
            udh_generate_cdma(u, &v);
            vbuf_freeptr(&v);
            udh_free(u);
        }
    } else {
        udh_t *into = (mode & 2) ? udh_create(UDH_FLAG_ALWAYS_CONCAT) : nullptr;
        udh_t *u = udh_parse(into, buf, &xlen, maxlen);
        if (u) {
            if (xlen < 1 || xlen > maxlen)
                fail("parsed length outside the bytes");
            check_written(u);
            udh_t *d = udh_duplicate(u);
            if (generate(d) != generate(u))
                fail("copy writes other bytes");
            udh_free(d);
            udh_free(u);
        }
    }
    return 0;
}
