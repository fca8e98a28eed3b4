// The OIS codec in the same run as two baselines: a SUBMITSM (with the
// user-data header of a part and a relative validity, as a client sends
// it) and its SUBMITSM_RESP are decoded from their bytes and encoded
// again, the way a relayed or answered operation goes through a gateway.
// Baselines: the same fields read with memcpy into a plain structure and
// packed again with memcpy and snprintf (goal: at least 1x), and our SMPP
// codec on an equivalent submit_sm and its response (for information).
// Every codec is checked once to give back its input bytes before it is
// timed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "benchsmpp.h"
#include "benchutil.h"
#include "connector.h"
#include "ois-op.h"
#include "qap.h"
#include "smpp-op.h"
#include "vbuf.h"

namespace {

const std::string kText = "Your verification code is 482913. It expires in ten minutes.";
// The length is given because the second byte is zero; without it the string would end after one
// byte.
const std::string kUdh("\x05\x00\x03\x2A\x02\x01", 6);

// Lowest byte first: le(0x12345678, 4) gives 78 56 34 12. Sizes stay at 4 or below, since a shift
// by 32 or more is undefined for a 32-bit value.
std::string le(uint32_t v, int size)
{
    std::string s;
    for (int i = 0; i < size; i++)
        s += (char)((v >> (8 * i)) & 0xff);
    return s;
}

// length (characters + 2), type of number 1 with its marker bit, plan 1
std::string address(const std::string &a)
{
    // "46701234567" has 11 characters, so the length byte is 13 and the whole field takes 14
    // bytes.
    return le((uint32_t)a.size() + 2, 1) + "\x90\x01" + a;
}

// Ten header bytes go before the data: trn in 0 to 3, the result flag in 4, the operation in 5,
// two zero bytes, and the data length in 8 and 9. Both relay methods read these positions.
std::string frame(uint32_t trn, int result, int op, const std::string &data)
{
    return le(trn, 4) + le((uint32_t)result, 1) + le((uint32_t)op, 1) + le(0, 2) +
           le((uint32_t)data.size(), 2) + data;
}

// These constants are built at start-up in the order they are defined, so kMessage has to stay
// below kUdh and kText and above the PDUs that use it. It is 66 bytes: 6 of header and 60 of text.
const std::string kMessage = kUdh + kText;
const std::string kSubmit =
    frame(7, 0, OIS_OP_SUBMITSM,
          address("46701234567") + le(2, 1) + le(5, 4) + le(1, 1) + address("46709876543") +
              le(2, 1) + le(167, 1) + le(0, 1) + le(0, 1) + le(0, 1) + le(0x0a, 1) +
              le((uint32_t)kMessage.size(), 1) + le((uint32_t)kMessage.size(), 1) + kMessage +
              le(0, 2));
const std::string kResp =
    frame(7, 1, OIS_OP_SUBMITSM, le(0, 1) + le(0x12345678, 4) + "20250101120000");

// The inverse of le. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended and setting all the higher bits.
uint32_t get_le(const char *p, int size)
{
    uint32_t v = 0;
    for (int i = 0; i < size; i++)
        v |= (uint32_t)(unsigned char)p[i] << (8 * i);
    return v;
}

// ---- ours ----

struct Ours {
    char databuf[OIS_READBUF_SIZE];
    char outbuf[OIS_READBUF_SIZE];

    // Decodes one PDU, encodes it again and returns the encoded length. copy is passed only in the
    // round-trip check, so the timed calls don't pay for the string.
    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        ois_op_t op;
        ois_op_init(&op, databuf, sizeof databuf);
        const char *p = bytes.data();
        // ois_parse_data is given the operation with only the body in op.data, so the header
        // fields are filled in by hand first.
        op.header.trn = get_le(p, 4);
        op.header.result = (int8_t)p[4];
        op.header.operation = (int8_t)p[5];
        // A request (result 0) keeps its operation number; a response (result 1) gets
        // OIS_RESPONSE_OFFSET added. The test further down tells the two apart by this value.
        op.header.zorv_op = (int8_t)(op.header.operation + OIS_RESPONSE_OFFSET * op.header.result);
        op.header.datalen = (uint16_t)get_le(p + 8, 2);
        vbuf_append2(&op.data, p + OIS_HEADER_SIZE, op.header.datalen);
        ois_parse_data(nullptr, &op);
        if (op.header.zorv_op == OIS_OP_SUBMITSM) {
            // the fields the decoder keeps as options, where the encoder
            // takes them from
            op.dup_msg_behavior = (uint8_t)qap_oh_getint(&op.oh, OIS_DUPMSGBEHAVIOR, 0);
            // Read as 64 bits because an unsigned 32-bit reference above 2147483647 doesn't fit an
            // int.
            op.sme_ref_no = (uint32_t)qap_oh_getint64(&op.oh, OIS_SMEREFNO, 0);
            op.sub_logical_sme_number = qap_oh_getint(&op.oh, OIS_SUBLOGICALSMENUMBER, 0);
        } else {
            int len = 0;
            // The length comes back beside the pointer, so the time is appended without relying on
            // a terminator. If there is none, accept_time is left as it was.
            const char *t = qap_oh_get2(&op.oh, OIS_ACCEPTTIME, &len);
            if (t && len > 0)
                vbuf_append2(&op.accept_time, t, len);
        }
        vbuf_t out;
        vbuf_initbuf(&out, outbuf, sizeof outbuf);
        ois_encode_pdu(&op, &out);
        // The length and the copy are taken from out before vbuf_freeptr releases it.
        size_t n = out.len;
        if (copy)
            copy->assign(out.ptr, out.len);
        vbuf_freeptr(&out);
        ois_op_clear(&op);
        return n;
    }
};

// ---- memcpy and snprintf ----

// the fields a decoder keeps, texts as C strings
struct Fields {
    // One instance serves both directions and is not cleared between calls, so after a response
    // the fields of the last submit are still there.
    uint32_t trn = 0;
    int result_flag = 0, op = 0;
    char dest[32], orig[32];
    int dest_ton = 0, dest_npi = 0, orig_ton = 0, orig_npi = 0;
    int dup = 0, priority = 0, vptype = 0, vprel = 0, dcs = 0, srr = 0, pid = 0, options = 0;
    uint32_t smeref = 0, smscref = 0;
    int chars = 0, octets = 0, sublogical = 0, result = 0;
    // The octet count is a single byte, at most 255, so the message always fits. It is handled by
    // its count, not as a C string, because the user-data header contains a zero byte.
    char text[256];
    char accepttime[16];
};

struct Packed {
    Fields f;
    char out[OIS_READBUF_SIZE];

    // an address field into text, type and plan; the position after it
    static const char *get_address(const char *p, char *text, int *ton, int *npi)
    {
        // The length byte counts the type and plan bytes too: 13 means 11 characters from p + 3,
        // and the next field starts at p + 14.
        int l = (unsigned char)p[0];
        *ton = ((unsigned char)p[1] >> 4) & 0x7;
        *npi = (unsigned char)p[2] & 0x0f;
        memcpy(text, p + 3, (size_t)(l - 2));
        text[l - 2] = '\0';
        return p + 1 + l;
    }
    static char *put_address(char *w, const char *text, int ton, int npi)
    {
        // snprintf also writes a terminator at w + 3 + n; it isn't part of the field, and the next
        // field overwrites it.
        int n = snprintf(w + 3, 32, "%s", text);
        w[0] = (char)(n + 2);
        // Puts back the marker bit that get_address masks off: type 1 gives 0x80 | 0x10 = 0x90.
        w[1] = (char)(0x80 | (ton << 4));
        w[2] = (char)npi;
        return w + 3 + n;
    }
    static char *put(char *w, uint32_t v, int size)
    {
        for (int i = 0; i < size; i++)
            *w++ = (char)((v >> (8 * i)) & 0xff);
        return w;
    }

    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        const char *p = bytes.data();
        f.trn = get_le(p, 4);
        f.result_flag = (unsigned char)p[4];
        f.op = (unsigned char)p[5];
        p += OIS_HEADER_SIZE;
        char *w = out + OIS_HEADER_SIZE;
        // The flag alone chooses the layout; the operation byte is only carried through.
        if (f.result_flag == 0) {
            p = get_address(p, f.dest, &f.dest_ton, &f.dest_npi);
            f.dup = (unsigned char)*p++;
            // Copied in host byte order and written back the same way, so the bytes survive on any
            // machine, though the number itself is right only on a little-endian one.
            memcpy(&f.smeref, p, 4);
            p += 4;
            f.priority = (unsigned char)*p++;
            p = get_address(p, f.orig, &f.orig_ton, &f.orig_npi);
            f.vptype = (unsigned char)*p++;
            // The validity byte is there only for type 2. The writing side repeats this test; if
            // the two differed, every later field would shift.
            if (f.vptype == 2)
                f.vprel = (unsigned char)*p++;
            f.dcs = (unsigned char)*p++;
            f.srr = (unsigned char)*p++;
            f.pid = (unsigned char)*p++;
            f.options = (unsigned char)*p++;
            f.chars = (unsigned char)*p++;
            f.octets = (unsigned char)*p++;
            memcpy(f.text, p, (size_t)f.octets);
            p += f.octets;
            f.sublogical = (int)get_le(p, 2);

            w = put_address(w, f.dest, f.dest_ton, f.dest_npi);
            w = put(w, (uint32_t)f.dup, 1);
            memcpy(w, &f.smeref, 4);
            w += 4;
            w = put(w, (uint32_t)f.priority, 1);
            w = put_address(w, f.orig, f.orig_ton, f.orig_npi);
            w = put(w, (uint32_t)f.vptype, 1);
            if (f.vptype == 2)
                w = put(w, (uint32_t)f.vprel, 1);
            w = put(w, (uint32_t)f.dcs, 1);
            w = put(w, (uint32_t)f.srr, 1);
            w = put(w, (uint32_t)f.pid, 1);
            w = put(w, (uint32_t)f.options, 1);
            w = put(w, (uint32_t)f.chars, 1);
            w = put(w, (uint32_t)f.octets, 1);
            memcpy(w, f.text, (size_t)f.octets);
            w += f.octets;
            w = put(w, (uint32_t)f.sublogical, 2);
        } else {
            f.result = (unsigned char)*p++;
            memcpy(&f.smscref, p, 4);
            p += 4;
            memcpy(f.accepttime, p, 14);
            // The 14 digits arrive without a terminator, and the "%-14s" below needs one.
            f.accepttime[14] = '\0';

            w = put(w, (uint32_t)f.result, 1);
            memcpy(w, &f.smscref, 4);
            w += 4;
            // the fixed-width time: 14 digits and no terminator
            char t[16];
            // Formatted in t first because snprintf adds a fifteenth byte, the terminator; a
            // shorter time would be padded with spaces to 14.
            snprintf(t, sizeof t, "%-14s", f.accepttime);
            memcpy(w, t, 14);
            w += 14;
        }
        // The header is written last, since the data length is known only once the body is: 110
        // for kSubmit, 19 for kResp.
        size_t datalen = (size_t)(w - out) - OIS_HEADER_SIZE;
        put(out, f.trn, 4);
        out[4] = (char)f.result_flag;
        out[5] = (char)f.op;
        out[6] = out[7] = 0;
        put(out + 8, (uint32_t)datalen, 2);
        size_t n = (size_t)(w - out);
        if (copy)
            copy->assign(out, n);
        return n;
    }
};

// ---- the SMPP codec on an equivalent submit_sm ----

using zorvbench::cs;
using zorvbench::pdu;
using zorvbench::u8;

// the same addresses, header, text and validity (relative, one day)
const std::string kSmppSubmit =
    pdu(SMPP_SUBMIT_SM, 7,
        cs("") + u8(1) + u8(1) + cs("46709876543") + u8(1) + u8(1) + cs("46701234567") +
            u8(0x40) + u8(0) + u8(1) + cs("") + cs("000001000000000R") + u8(0) + u8(0) + u8(0) +
            u8(0) + u8((int)kMessage.size()) + kMessage);
// The message id is text here, while kResp carries 0x12345678 as a four-byte number.
const std::string kSmppResp = pdu(SMPP_SUBMIT_SM_RESP, 7, cs("12345678"));

using Smpp = zorvbench::SmppRelay;

// For the mismatch report. The loop variable is unsigned so that 0x90 prints as 90; a negative
// char would be widened to FFFFFF90 and cut to FF.
std::string hex(const std::string &s)
{
    std::string h;
    for (unsigned char c : s) {
        char x[3];
        snprintf(x, sizeof x, "%02X", c);
        h += x;
    }
    return h;
}

} // namespace

int main()
{
    using zorvbench::best_of;
    using zorvbench::keep;
    using zorvbench::report;
    // One object per codec for the whole run, so its buffers are reused by each call.
    Ours ours;
    Packed packed;
    Smpp smpp;
    for (const std::string &s : {kSubmit, kResp}) {
        std::string a, b;
        ours.relay(s, &a);
        packed.relay(s, &b);
        // If both differ, the message names ours, but it prints both results.
        if (a != s || b != s) {
            printf("%s does not give back the input bytes:\n  in     %s\n  ours   %s\n"
                   "  memcpy %s\n",
                   a != s ? "ours" : "memcpy/snprintf", hex(s).c_str(), hex(a).c_str(),
                   hex(b).c_str());
            return 1;
        }
    }
    for (const std::string &s : {kSmppSubmit, kSmppResp}) {
        std::string a;
        smpp.relay(s, &a);
        if (a != s) {
            printf("the SMPP codec does not give back the input bytes\n");
            return 1;
        }
    }
    // One step is a submit and its response together, in all three loops, so the figures compare
    // pair with pair.
    double o = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(ours.relay(kSubmit));
            keep(ours.relay(kResp));
        }
    });
    double b = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(packed.relay(kSubmit));
            keep(packed.relay(kResp));
        }
    });
    double s = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(smpp.relay(kSmppSubmit));
            keep(smpp.relay(kSmppResp));
        }
    });
    report("decode+encode SUBMITSM and its SUBMITSM_RESP", o, b, "memcpy/snprintf");
    report("decode+encode SUBMITSM and its SUBMITSM_RESP", o, s, "SMPP submit_sm+resp");
    // A baseline of zero prints 0.00 instead of dividing by it. Missing the goal doesn't change
    // the exit status; only a failed round trip returns 1.
    printf("ratio against memcpy/snprintf %.2fx (goal 1x); against the SMPP codec %.2fx "
           "(information)\n",
           b > 0 ? o / b : 0.0, s > 0 ? o / s : 0.0);
    return 0;
}
