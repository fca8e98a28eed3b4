// The SMPP codec against Debian's libsmpp34 in the same run: each PDU is
// decoded from its bytes and encoded again, the way a relayed or answered
// PDU goes through a gateway. Both codecs are checked once to give back the
// input bytes before they are timed.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchsmpp.h"
#include "benchutil.h"
#include "connector.h"
#include "smpp-op.h"
#include "vbuf.h"

#ifdef ZORV_HAVE_SMPP34
extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
#include <smpp34_params.h>
}
#endif

namespace {

std::string u8(int v)
{
    return std::string(1, (char)v);
}
std::string u16(unsigned v)
{
    return std::string{(char)(v >> 8), (char)v};
}
std::string u32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}
std::string cs(const std::string &s)
{
    return s + std::string(1, '\0');
}
std::string tlv(unsigned tag, const std::string &v)
{
    return u16(tag) + u16((unsigned)v.size()) + v;
}
std::string pdu(uint32_t id, uint32_t trn, const std::string &body)
{
    return u32((uint32_t)body.size() + 16) + u32(id) + u32(0) + u32(trn) + body;
}

struct Sample {
    const char *name;
    uint32_t id;
    std::string bytes;
};

// PDUs as an SMS centre and its clients send them, in the order of the
// fields the gateway writes
std::vector<Sample> samples()
{
    const std::string text = "Your verification code is 482913. It expires in ten minutes.";
    const std::string receipt =
        "id:0A1B2C3D sub:001 dlvrd:001 submit date:2501011200 done date:2501011201 stat:DELIVRD "
        "err:000 text:Your verification";
    return {
        {"submit_sm with TLVs", SMPP_SUBMIT_SM,
         pdu(SMPP_SUBMIT_SM, 7,
             cs("") + u8(5) + u8(0) + cs("ZorvBank") + u8(1) + u8(1) + cs("46701234567") +
                 u8(0x40) + u8(0) + u8(0) + cs("") + cs("000001000000000R") + u8(1) + u8(0) +
                 u8(0) + u8(0) + u8((int)text.size() + 6) +
                 std::string("\x05\x00\x03\x2A\x02\x01", 6) + text + tlv(0x0204, u16(0x0102)) +
                 tlv(0x020A, u16(9200)) + tlv(0x020B, u16(2948)) + tlv(0x020C, u16(0x2A)) +
                 tlv(0x020E, u8(2)) + tlv(0x020F, u8(1)))},
        {"deliver_sm (receipt)", SMPP_DELIVER_SM,
         pdu(SMPP_DELIVER_SM, 8,
             cs("") + u8(1) + u8(1) + cs("46701234567") + u8(5) + u8(0) + cs("ZorvBank") +
                 u8(0x04) + u8(0) + u8(0) + cs("") + cs("") + u8(0) + u8(0) + u8(0) + u8(0) +
                 u8((int)receipt.size()) + receipt + tlv(0x0427, u8(2)) +
                 tlv(0x001E, "0A1B2C3D"))},
        {"submit_sm_resp", SMPP_SUBMIT_SM_RESP, pdu(SMPP_SUBMIT_SM_RESP, 7, cs("0A1B2C3D"))},
        {"deliver_sm_resp", SMPP_DELIVER_SM_RESP, pdu(SMPP_DELIVER_SM_RESP, 8, cs(""))},
    };
}

// ours: the body read into the PDU's buffer, parsed, encoded into the
// output buffer
using Ours = zorvbench::SmppRelay;

#ifdef ZORV_HAVE_SMPP34

union Smpp34Pdu {
    submit_sm_t submit;
    deliver_sm_t deliver;
    submit_sm_resp_t submitresp;
    deliver_sm_resp_t deliverresp;
};

tlv_t **tlvs_of(uint32_t id, Smpp34Pdu *u)
{
    if (id == SMPP_SUBMIT_SM)
        return &u->submit.tlv;
    if (id == SMPP_DELIVER_SM)
        return &u->deliver.tlv;
    return nullptr;
}

// libsmpp34: unpacked into its structure, packed again; it keeps the TLVs
// in the reverse of their wire order, so they are turned round to go out
// as they came
struct Theirs {
    Smpp34Pdu u;
    uint8_t out[SMPP_DATABUF_SIZE];

    size_t relay(uint32_t id, const std::string &bytes, std::string *copy = nullptr)
    {
        memset(&u, 0, sizeof u);
        smpp34_unpack(id, &u, (const uint8_t *)bytes.data(), (int)bytes.size());
        tlv_t **list = tlvs_of(id, &u);
        if (list) {
            tlv_t *rev = nullptr;
            for (tlv_t *t = *list; t;) {
                tlv_t *next = t->next;
                t->next = rev;
                rev = t;
                t = next;
            }
            *list = rev;
        }
        int len = 0;
        smpp34_pack(id, out, sizeof out, &len, &u);
        if (copy)
            copy->assign((const char *)out, (size_t)len);
        if (list)
            destroy_tlv(*list);
        return (size_t)len;
    }
};

#endif

} // namespace

int main()
{
#ifndef ZORV_HAVE_SMPP34
    printf("bench_smpp_codec: libsmpp34 (libsmpp34-dev, scripts/install-deps) was not found; "
           "nothing measured\n");
    return 0;
#else
    using zorvbench::best_of;
    using zorvbench::keep;
    using zorvbench::report;
    std::vector<Sample> all = samples();
    Ours ours;
    Theirs theirs;
    for (const Sample &s : all) {
        std::string a, b;
        ours.relay(s.bytes, &a);
        theirs.relay(s.id, s.bytes, &b);
        if (a != s.bytes || b != s.bytes) {
            printf("%s: %s does not give back the input bytes\n", s.name,
                   a != s.bytes ? "ours" : "libsmpp34");
            return 1;
        }
    }
    double product = 1;
    for (const Sample &s : all) {
        double o = best_of(3, [&](long n) {
            for (long i = 0; i < n; i++)
                keep(ours.relay(s.bytes));
        });
        double t = best_of(3, [&](long n) {
            for (long i = 0; i < n; i++)
                keep(theirs.relay(s.id, s.bytes));
        });
        report(std::string("decode+encode ") + s.name, o, t, "libsmpp34");
        product *= o / t;
    }
    // the four in turn, as a session carries them
    double o = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++)
            for (const Sample &s : all)
                keep(ours.relay(s.bytes));
    });
    double t = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++)
            for (const Sample &s : all)
                keep(theirs.relay(s.id, s.bytes));
    });
    report("decode+encode all four in turn", o, t, "libsmpp34");
    printf("overall ratio (all four in turn) %.2fx, geometric mean of the four %.2fx; goal 1.5x\n",
           t > 0 ? o / t : 0.0, std::pow(product, 1.0 / (double)all.size()));
    return 0;
#endif
}
