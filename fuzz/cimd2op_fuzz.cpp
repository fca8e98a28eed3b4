// CIMD2 and SMSCI frames from a peer, through the reader itself: the bytes
// arrive on a connection that then closes, and every operation read from
// it is encoded in the same dialect, read back from a second connection
// and encoded again, which must give the same bytes. Nothing is read
// beyond the input, and the reader ends when the peer goes.
//
// Input: one byte whose lowest bit picks the dialect (1 SMSCI), then the
// bytes the peer sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "cimd2-op.h"
#include "connector.h"
#include "deadline.h"
#include "fuzzutil.h"
#include "io.h"
#include "qap.h"
#include "vbuf.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
    fprintf(stderr, "%s\n first: %s\n again: %s\n", what, a.c_str(), b.c_str());
    abort();
}

// A connection whose peer writes bytes and goes: the instance reads it.
class Peer : public zorvfuzz::PeerBytes {
public:
    using PeerBytes::PeerBytes;
    int read(cimd2_op_t *op, int subprotocol)
    {
        deadline_t d;
        deadline_init(10, &d);
        return cimd2_read_operation_as(cc(), op, &d, subprotocol);
    }
};

std::string encode(const cimd2_op_t *op, int subprotocol)
{
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(op, &out, subprotocol);
    std::string s(out.ptr ? out.ptr : "", out.len);
    vbuf_freeptr(&out);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    qap_init_options();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 60000)
        return 0;
    const int subprotocol = (data[0] & 1) ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT;
    Peer peer(std::string((const char *)data + 1, size - 1));
    // each read consumes at least one byte, so the input bounds the loop
    for (size_t reads = 0; reads <= size; reads++) {
        char buf[CIMD2_READBUF_SIZE];
        cimd2_op_t op;
        cimd2_op_init(&op, buf, sizeof buf);
        int rc = peer.read(&op, subprotocol);
        if (rc == 0) {
            std::string first = encode(&op, subprotocol);
            Peer again_peer(first);
            cimd2_op_t again;
            cimd2_op_init(&again, nullptr, 0);
            if (again_peer.read(&again, subprotocol) != 0)
                fail("an encoded frame does not read back", first, "");
            std::string second = encode(&again, subprotocol);
            if (second != first)
                fail("a frame read back encodes to other bytes", first, second);
            cimd2_op_clear(&again);
        }
        cimd2_op_clear(&op);
        if (rc <= -2)
            break;
    }
    return 0;
}
