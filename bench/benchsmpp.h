// The SMPP codec as a yardstick for the other SMS-centre codecs' benchmarks:
// the octets of a PDU, and a relay that decodes a PDU and encodes it again
// (for information beside each codec's own goal).
#pragma once

#include <cstdint>
#include <string>

#include "connector.h"
#include "smpp-op.h"
#include "vbuf.h"

namespace zorvbench {

inline std::string u8(int v)
{
    return std::string(1, (char)v);
}
inline std::string u32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}
inline std::string cs(const std::string &s)
{
    return s + std::string(1, '\0');
}
inline std::string pdu(uint32_t id, uint32_t trn, const std::string &body)
{
    return u32((uint32_t)body.size() + 16) + u32(id) + u32(0) + u32(trn) + body;
}

struct SmppRelay {
    connectorchild_t cc{};
    char databuf[SMPP_DATABUF_SIZE];
    char outbuf[SMPP_DATABUF_SIZE];
    SmppRelay() { cc.interfaceversion = 34; }

    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        smpp_op_t op;
        smpp_op_init(&op, databuf, sizeof databuf);
        smpp_parse_header(bytes.data(), &op.header);
        vbuf_append2(&op.data, bytes.data() + 16, (int)bytes.size() - 16);
        smpp_parse_data(&cc, &op);
        vbuf_t out;
        vbuf_initbuf(&out, outbuf, sizeof outbuf);
        smpp_op_encode(&op, &out, 34);
        size_t n = out.len;
        if (copy)
            copy->assign(out.ptr, out.len);
        vbuf_freeptr(&out);
        smpp_op_clear(&op);
        return n;
    }
};

} // namespace zorvbench
