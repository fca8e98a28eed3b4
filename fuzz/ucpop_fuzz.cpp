// UCP frames from a peer: the 14 header characters parsed as the reader
// parses them, then the rest as the body of that header's operation or
// result. Nothing is read beyond the header or the body, and whatever the
// codec accepts and can write encodes to a frame that decodes again and
// encodes to the same bytes.
//
// Input: the header characters, then the body (data, checksum, ETX).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "fuzzutil.h"
#include "qap.h"
#include "ucp-op.h"
#include "vbuf.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
    fprintf(stderr, "%s\n first: %s\n again: %s\n", what, a.c_str(), b.c_str());
    abort();
}

// operations with a writer (results all have one)
bool writable(const ucp_op_t *op)
{
    if (op->header.o_r == 'R')
        return true;
    int ot = op->header.operation;
    return ot == 1 || ot == 3 || ot == 30 || ot == 31 || ot == 60 || (ot >= 51 && ot <= 58);
}

std::string encode(ucp_op_t *op)
{
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(op, &out, op->header.o_r == 'R');
    std::string s(out.ptr ? out.ptr : "", out.len);
    vbuf_freeptr(&out);
    return s;
}

// a frame as the reader takes it apart: header after the STX, then the rest
int decode(connectorchild_t *cc, ucp_op_t *op, const std::string &f)
{
    if (f.size() < 1 + UCP_HEADER_LEN)
        return -9;
    int rc = ucp_parse_header(cc, f.data() + 1, op);
    if (rc != 0)
        return rc;
    return ucp_parse_data(cc, op, f.data() + 1 + UCP_HEADER_LEN,
                          (int)(f.size() - 1 - UCP_HEADER_LEN));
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
    if (size < UCP_HEADER_LEN)
        return 0;
    // each part in a block of its own size, so that a read beyond it shows
    zorvfuzz::Copy header((const char *)data, UCP_HEADER_LEN);
    zorvfuzz::Copy body((const char *)data + UCP_HEADER_LEN, size - UCP_HEADER_LEN);
    connectorchild_t cc{};
    ucp_op_t op;
    ucp_op_init(&op, nullptr, 0);
    int rc = ucp_parse_header(&cc, header.data(), &op);
    if (rc == 0)
        rc = ucp_parse_data(&cc, &op, body.data(), (int)body.size());
    if (rc == 0 && writable(&op)) {
        std::string first = encode(&op);
        ucp_op_t again;
        ucp_op_init(&again, nullptr, 0);
        if (decode(&cc, &again, first) != 0)
            fail("an encoded frame does not decode", first, "");
        std::string second = encode(&again);
        if (second != first)
            fail("a decoded frame encodes to other bytes", first, second);
        ucp_op_clear(&again);
    }
    ucp_op_clear(&op);
    return 0;
}
