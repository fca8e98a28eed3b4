// SMPP bodies from a peer, parsed under every command id the reader meets,
// on a 3.3 and a 3.4 session: the parser reads nothing beyond the body, and
// whatever it accepts encodes to a body that parses again and encodes to
// the same bytes.
//
// Input: one byte choosing the command id, one choosing the session's
// interface version, then the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "fuzzutil.h"
#include "qap.h"
#include "smpp-op.h"
#include "vbuf.h"

namespace {

const uint32_t kIds[] = {
    SMPP_BIND_RECEIVER,       SMPP_BIND_TRANSMITTER,      SMPP_BIND_TRANSCEIVER,
    SMPP_BIND_RECEIVER_RESP,  SMPP_BIND_TRANSMITTER_RESP, SMPP_BIND_TRANSCEIVER_RESP,
    SMPP_SUBMIT_SM,           SMPP_DELIVER_SM,            SMPP_DATA_SM,
    SMPP_SUBMIT_SM_RESP,      SMPP_DELIVER_SM_RESP,       SMPP_DATA_SM_RESP,
    SMPP_QUERY_SM,            SMPP_QUERY_SM_RESP,         SMPP_CANCEL_SM,
    SMPP_REPLACE_SM,          SMPP_CANCEL_SM_RESP,        SMPP_REPLACE_SM_RESP,
    SMPP_ENQUIRE_LINK,        SMPP_ENQUIRE_LINK_RESP,     SMPP_UNBIND,
    SMPP_UNBIND_RESP,         SMPP_GENERIC_NACK,          SMPP_OUTBIND,
    SMPP_SUBMIT_MULTI,        SMPP_SUBMIT_MULTI_RESP,     SMPP_ALERT_NOTIFICATION,
    0x80000102u,              0u,                         0xFFFFFFFFu};
const int kVersions[] = {33, 34, 50};

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
    fprintf(stderr, "%s\n first: %zu octets\n again: %zu octets\n", what, a.size(), b.size());
    abort();
}

std::string body_of(const vbuf_t *v)
{
    return std::string(v->ptr ? v->ptr : "", v->len);
}

// encodes op's body; the bytes after the header
std::string encode(smpp_op_t *op, int version)
{
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(op, &out, version);
    std::string s = body_of(&out);
    vbuf_freeptr(&out);
    if (s.size() < 16)
        abort();
    return s.substr(16);
}

// parses body as the reader would (an empty body is not parsed)
int parse(connectorchild_t *cc, smpp_op_t *op, uint32_t id, const std::string &body)
{
    op->header.command_id = id;
    op->header.datalen = (int)body.size();
    vbuf_init(&op->data);
    vbuf_append2(&op->data, body.data(), (int)body.size());
    return body.empty() ? 0 : smpp_parse_data(cc, op);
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
    zorvfuzz::Input in(data, size);
    uint32_t id = kIds[in.byte() % (sizeof kIds / sizeof kIds[0])];
    int version = kVersions[in.byte() % 3];
    // the body in a block of its own size, so that a read beyond it shows
    zorvfuzz::Copy body(in.rest(), in.left());
    connectorchild_t cc{};
    cc.interfaceversion = version;

    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = id;
    op.header.datalen = (int)body.size();
    op.data.ptr = body.data();
    op.data.len = (uint32_t)body.size();
    op.data.size = (uint32_t)body.size() + 1;
    op.data.flags = VBUF_FLAG_CALLERBUF;
    int rc = body.size() > 0 ? smpp_parse_data(&cc, &op) : 0;
    unsigned len = 0;
    smpp_op_message(&op, &len);
    if (rc == 0) {
        std::string first = encode(&op, version);
        smpp_op_t again;
        smpp_op_init(&again, nullptr, 0);
        if (parse(&cc, &again, id, first) != 0)
            fail("an encoded body does not parse", first, "");
        std::string second = encode(&again, version);
        if (second != first)
            fail("a parsed body encodes to other bytes", first, second);
        smpp_op_t *dup = smpp_op_dup(&again);
        smpp_op_free(dup);
        smpp_op_clear(&again);
    }
    smpp_op_clear(&op);
    return 0;
}
