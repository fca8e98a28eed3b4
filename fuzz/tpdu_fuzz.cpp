// SMS transfer-layer units from a modem, and the septet unpackers they go
// through: the first byte chooses the reader.
//  - a TPDU as the modem connector passes a line (hex text, its length as
//    given, two more for a CR LF the text lacks, or two less)
//  - septets from hex text, count and fill bits from the input
//  - septets from raw octets; what unpacks must pack again to octets that
//    unpack to the same codes
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "fuzzutil.h"
#include "gsm.h"
#include "list.h"
#include "ll.h"
#include "qap.h"
#include "queue.h"

namespace {

connectorchild_t *child;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "septets: %s\n", what);
    abort();
}

void tpdu(unsigned mode, const zorvfuzz::Input &in)
{
    zorvfuzz::Copy line(in.rest_string());
    // the modem connector counts the line end, which the text need not
    // hold; a length short of the text leaves its tail unread
    int len = (int)line.size();
    if (mode & 0x10)
        len += 2;
    else if (mode & 0x20)
        len -= 2;
    qe_free(gsm_unpack_tpdu(child, line.data(), len));
}

void septets_from_hex(zorvfuzz::Input &in)
{
    int msglen = (int)in.byte();
    int align = (int)(in.byte() % 7);
    zorvfuzz::Copy hex(in.rest_string());
    std::vector<char> out((size_t)msglen + 1, '\x7f');
    int n = gsm_decode(hex.c_str(), out.data(), msglen, align);
    if (n < 0 || n > msglen)
        fail("hex unpacker counts outside the asked length");
    if (msglen > 0 && out[(size_t)n] != '\0')
        fail("hex unpacker leaves no NUL after the septets");
}

void septets_from_octets(zorvfuzz::Input &in)
{
    int want = (int)in.byte();
    int align = (int)(in.byte() % 7);
    size_t octets = in.left();
    // no more septets than the octets hold after the fill bits
    int room = octets * 8 > (size_t)align ? (int)((octets * 8 - (size_t)align) / 7) : 0;
    int msglen = want < room ? want : room;
    zorvfuzz::Copy raw(in.rest(), octets);
    std::vector<char> codes((size_t)msglen + 1);
    int n = gsm_decode2(raw.c_str(), codes.data(), msglen, align);
    if (msglen <= 0)
        return;
    if (n != msglen)
        fail("raw unpacker counts other than asked");
    for (int i = 0; i < n; i++)
        if (codes[(size_t)i] & 0x80)
            fail("raw unpacker gives a code above 7 bits");
    std::vector<char> packed((size_t)((7 * n + align + 7) / 8) + 1);
    int m = gsm_encode2(codes.data(), packed.data(), n, align);
    if (m != (7 * n + align + 7) / 8)
        fail("packer writes another number of octets");
    zorvfuzz::Copy again(packed.data(), (size_t)m);
    std::vector<char> back((size_t)n + 1);
    if (gsm_decode2(again.c_str(), back.data(), n, align) != n ||
        memcmp(back.data(), codes.data(), (size_t)n) != 0)
        fail("packed septets unpack to other codes");
    // and the hex form of the same octets reads alike
    std::vector<char> hex((size_t)(2 * m + 1));
    if (gsm_encode(codes.data(), hex.data(), n, align) < 0)
        fail("hex packer fails");
    std::vector<char> fromhex((size_t)n + 1);
    if (gsm_decode(hex.data(), fromhex.data(), n, align) != n ||
        memcmp(fromhex.data(), codes.data(), (size_t)n) != 0)
        fail("hex form unpacks to other codes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    connector_t *c = connector_create("GSM1");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_GSM;
    connector_add(c);
    connector_conf_begin(c);
    connector_conf_publish(c);
    child = connector_getdummychild(c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned mode = in.byte();
    switch (mode % 3) {
    case 0:
        tpdu(mode, in);
        break;
    case 1:
        septets_from_hex(in);
        break;
    default:
        septets_from_octets(in);
        break;
    }
    return 0;
}
