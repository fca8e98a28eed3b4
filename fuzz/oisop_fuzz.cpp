// OIS frames from a peer, through the reader itself: the bytes arrive on a
// connection that then closes, and every operation read from it is
// encoded again; a received DELIVERSM has its text unpacked. Responses,
// whose encoded form holds all that is decoded, are read back from a
// second connection and must encode to the same bytes. Nothing is read
// beyond the input, and the reader ends when the peer goes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connector.h"
#include "deadline.h"
#include "fuzzutil.h"
#include "io.h"
#include "ois-op.h"
#include "qap.h"
#include "vbuf.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
    fprintf(stderr, "%s\n first: %zu bytes\n again: %zu bytes\n", what, a.size(), b.size());
    abort();
}

// A connection whose peer writes bytes and goes: the instance reads it.
class Peer : public zorvfuzz::PeerBytes {
public:
    using PeerBytes::PeerBytes;
    int read(ois_op_t *op)
    {
        deadline_t d;
        deadline_init(10, &d);
        return ois_read_operation(cc(), op, &d);
    }
};

std::string encode(ois_op_t *op)
{
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(op, &out);
    std::string s(out.ptr ? out.ptr : "", out.len);
    vbuf_freeptr(&out);
    return s;
}

bool round_trips(int zorv_op)
{
    return zorv_op == OIS_OP_SUBMITSM_RESP || zorv_op == OIS_OP_EXTSUBMITSM_RESP ||
           zorv_op == OIS_OP_DELIVERSM_RESP || zorv_op == OIS_OP_LOGIN_RESP;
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
    if (size > 60000)
        return 0;
    Peer peer(std::string((const char *)data, size));
    // each read consumes at least one byte or ends the loop, so the input
    // bounds it
    for (size_t reads = 0; reads <= size; reads++) {
        char buf[OIS_READBUF_SIZE];
        ois_op_t op;
        ois_op_init(&op, buf, sizeof buf);
        int rc = peer.read(&op);
        if (rc == 0) {
            if (op.header.zorv_op == OIS_OP_DELIVERSM) {
                vbuf_t text;
                vbuf_init0(&text);
                int n = ois_unpack_message(&op, &text);
                if (n < 0 || n > op.sm_text_size_c || (int)text.len != n)
                    abort();
                vbuf_freeptr(&text);
            }
            const int zop = op.header.zorv_op;
            std::string first = encode(&op);
            if (first.size() != 10u + op.header.datalen)
                fail("a frame's length field disagrees with its data part", first, "");
            if (round_trips(zop)) {
                Peer again_peer(first);
                ois_op_t again;
                ois_op_init(&again, nullptr, 0);
                if (again_peer.read(&again) != 0)
                    fail("an encoded response does not read back", first, "");
                std::string second = encode(&again);
                if (second != first)
                    fail("a response read back encodes to other bytes", first, second);
                ois_op_clear(&again);
            }
        }
        ois_op_clear(&op);
        if (rc <= -2)
            break;
    }
    return 0;
}
