// The CIMD2 codec in the same run as two baselines: a SUBMIT_MESSAGE (as a
// client sends it: addresses, DCS, text, relative validity, a report
// request) and its answer (destination and time stamp) are decoded from
// their bytes and encoded again, the way a relayed or answered operation
// goes through a gateway. Baselines: the same fields read with sscanf and
// written with snprintf (goal: at least 1x), and our SMPP codec on an
// equivalent submit_sm and its response (for information). Every codec is
// checked once to give back its input bytes before it is timed.
#include <cstdio>
#include <cstring>
#include <string>

#include "../tests/support/cimd2wire.h"
#include "benchsmpp.h"
#include "benchutil.h"
#include "cimd2-op.h"
#include "connector.h"
#include "smpp-op.h"
#include "vbuf.h"

namespace {

using zorvtest::cimd2_packet;

const std::string kText = "Your verification code is 482913. It expires in ten minutes.";

const std::string kSubmit = cimd2_packet(3, 7,
                                         "021:46701234567\t023:46709876543\t030:0\t033:" + kText +
                                             "\t050:167\t056:1\t");
const std::string kAnswer = cimd2_packet(53, 7, "021:46701234567\t060:250101120000\t");

// ---- ours ----

struct Ours {
    char databuf[CIMD2_READBUF_SIZE];
    char outbuf[CIMD2_READBUF_SIZE];
    connectorchild_t cc{};

    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        cimd2_op_t op;
        cimd2_op_init(&op, databuf, sizeof databuf);
        // the reader has taken STX off, and hands over the header's six
        // bytes and the data part up to ETX
        cimd2_parse_header(&cc, &op, bytes.data() + 1, 6, 0);
        cimd2_parse_data(&cc, &op, bytes.data() + 8, (int)bytes.size() - 9, 0);
        vbuf_t out;
        vbuf_initbuf(&out, outbuf, sizeof outbuf);
        cimd2_encode_pdu(&op, &out, 0);
        size_t n = out.len;
        if (copy)
            copy->assign(out.ptr, out.len);
        vbuf_freeptr(&out);
        cimd2_op_clear(&op);
        return n;
    }
};

// ---- sscanf and snprintf ----

// the parameters a decoder keeps, by number; numbers read as such
struct Scanf {
    char text[100][512];
    bool present[100];
    int dcs = 0, vprel = 0, srr = 0;
    char out[CIMD2_READBUF_SIZE];

    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        const char *p = bytes.data() + 1;
        int code = 0, trn = 0, n = 0;
        if (sscanf(p, "%2d:%3d\t%n", &code, &trn, &n) != 2)
            return 0;
        p += n;
        memset(present, 0, sizeof present);
        for (;;) {
            int key = 0;
            n = 0;
            if (sscanf(p, "%3d:%511[^\t]\t%n", &key, text[key < 100 ? key : 0], &n) != 2 ||
                n == 0)
                break;
            // the scan wrote into slot 0 before the key was known: move it
            if (key > 0 && key < 100) {
                memmove(text[key], text[0], strlen(text[0]) + 1);
                present[key] = true;
            }
            p += n;
        }
        if (present[30])
            sscanf(text[30], "%d", &dcs);
        if (present[50])
            sscanf(text[50], "%d", &vprel);
        if (present[56])
            sscanf(text[56], "%d", &srr);
        int w = snprintf(out, sizeof out, "\x02%02d:%03d\t", code, trn);
        for (int k = 1; k < 100; k++) {
            if (!present[k])
                continue;
            if (k == 30 || k == 50 || k == 56)
                w += snprintf(out + w, sizeof out - (size_t)w, "%03d:%d\t", k,
                              k == 30 ? dcs : k == 50 ? vprel : srr);
            else
                w += snprintf(out + w, sizeof out - (size_t)w, "%03d:%s\t", k, text[k]);
        }
        unsigned sum = 0;
        for (int i = 0; i < w; i++)
            sum += (unsigned char)out[i];
        w += snprintf(out + w, sizeof out - (size_t)w, "%02X\x03", sum & 0xff);
        if (copy)
            copy->assign(out, (size_t)w);
        return (size_t)w;
    }
};

// ---- the SMPP codec on an equivalent submit_sm ----

using zorvbench::cs;
using zorvbench::pdu;
using zorvbench::u8;

const std::string kSmppSubmit =
    pdu(SMPP_SUBMIT_SM, 7,
        cs("") + u8(1) + u8(1) + cs("46709876543") + u8(1) + u8(1) + cs("46701234567") + u8(0) +
            u8(0) + u8(0) + cs("") + cs("000000012700000R") + u8(1) + u8(0) + u8(0) + u8(0) +
            u8((int)kText.size()) + kText);
const std::string kSmppResp = pdu(SMPP_SUBMIT_SM_RESP, 7, cs("250101120000"));

using Smpp = zorvbench::SmppRelay;

std::string printable(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c == 2)
            o += "<STX>";
        else if (c == 3)
            o += "<ETX>";
        else if (c == 9)
            o += "<TAB>";
        else if (c < 0x20 || c >= 0x7f) {
            char x[8];
            snprintf(x, sizeof x, "\\x%02X", c);
            o += x;
        } else
            o += (char)c;
    }
    return o;
}

} // namespace

int main()
{
    using zorvbench::best_of;
    using zorvbench::keep;
    using zorvbench::report;
    Ours ours;
    static Scanf scanf_;
    Smpp smpp;
    for (const std::string &s : {kSubmit, kAnswer}) {
        std::string a, b;
        ours.relay(s, &a);
        scanf_.relay(s, &b);
        if (a != s || b != s) {
            printf("%s does not give back the input bytes:\n  in    %s\n  ours  %s\n  scanf %s\n",
                   a != s ? "ours" : "sscanf/snprintf", printable(s).c_str(),
                   printable(a).c_str(), printable(b).c_str());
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
    double o = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(ours.relay(kSubmit));
            keep(ours.relay(kAnswer));
        }
    });
    double b = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(scanf_.relay(kSubmit));
            keep(scanf_.relay(kAnswer));
        }
    });
    double s = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(smpp.relay(kSmppSubmit));
            keep(smpp.relay(kSmppResp));
        }
    });
    report("decode+encode SUBMIT_MESSAGE and its answer", o, b, "sscanf/snprintf");
    report("decode+encode SUBMIT_MESSAGE and its answer", o, s, "SMPP submit_sm+resp");
    printf("ratio against sscanf/snprintf %.2fx (goal 1x); against the SMPP codec %.2fx "
           "(information)\n",
           b > 0 ? o / b : 0.0, s > 0 ? o / s : 0.0);
    return 0;
}
