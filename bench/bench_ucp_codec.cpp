// The UCP codec in the same run as two baselines: a submission (operation
// 51 with XSer, as a client sends it) and its ACK are decoded from their
// bytes and encoded again, the way a relayed or answered operation goes
// through a gateway. Baselines: the same fields read with sscanf and
// written with snprintf (goal: at least 1x), and our SMPP codec on an
// equivalent submit_sm and its response (for information). Every codec is
// checked once to give back its input bytes before it is timed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchsmpp.h"
#include "benchutil.h"
#include "connector.h"
#include "smpp-op.h"
#include "ucp-op.h"
#include "vbuf.h"

namespace {

const std::string kText = "Your verification code is 482913. It expires in ten minutes.";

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

std::string frame(const std::string &head, const std::string &data)
{
    char len[8];
    snprintf(len, sizeof len, "%05zu", data.size() + 16);
    std::string s = head.substr(0, 3) + len + head.substr(8) + data;
    unsigned sum = 0;
    for (unsigned char c : s)
        sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum % 256);
    return "\x02" + s + cs + "\x03";
}

// 33 fields: ADC, OADC, NRQ, NT, VP, MT, MSG and XSER (UDH of a part, DCS)
std::string submit_data()
{
    std::vector<std::string> f(33);
    f[0] = "46701234567";
    f[1] = "46709876543";
    f[3] = "1";
    f[5] = "3";
    f[12] = "0201251300";
    f[18] = "3";
    f[20] = hex(kText);
    f[30] = "01060500032A0201020100";
    std::string d;
    for (const auto &x : f)
        d += x + "/";
    return d;
}

const std::string kSubmit = frame("07/00000/O/51/", submit_data());
const std::string kAck = frame("07/00000/R/51/", "A//46701234567:010125110000/");

// ---- ours ----

struct Ours {
    char databuf[UCP_DATABUF_SIZE];
    char outbuf[UCP_DATABUF_SIZE];
    connectorchild_t cc{};

    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        ucp_op_t op;
        ucp_op_init(&op, databuf, sizeof databuf);
        ucp_parse_header(&cc, bytes.data() + 1, &op);
        ucp_parse_data(&cc, &op, bytes.data() + 1 + UCP_HEADER_LEN,
                       (int)bytes.size() - 1 - UCP_HEADER_LEN);
        vbuf_t out;
        vbuf_initbuf(&out, outbuf, sizeof outbuf);
        ucp_op_encode(&op, &out, op.header.o_r == 'R');
        size_t n = out.len;
        if (copy)
            copy->assign(out.ptr, out.len);
        vbuf_freeptr(&out);
        ucp_op_clear(&op);
        return n;
    }
};

// ---- sscanf and snprintf ----

// the fields a decoder keeps, read field by field with sscanf
struct Fields {
    int trn = 0, len = 0, ot = 0;
    char o_r = 0;
    char text[33][1024];
    int nrq = 0, nt = 0, mt = 0;
    char ack = 0;
    char mvp[64], sm[128];
};

// one field with sscanf ("" when empty); the position after its "/"
const char *field(const char *p, char *out, size_t size)
{
    int n = 0;
    char fmt[16];
    snprintf(fmt, sizeof fmt, "%%%zu[^/]%%n", size - 1);
    out[0] = '\0';
    if (*p != '/' && sscanf(p, fmt, out, &n) != 1)
        n = 0;
    p += n;
    return *p == '/' ? p + 1 : p;
}

struct Scanf {
    Fields f;
    char out[UCP_DATABUF_SIZE];

    size_t relay(const std::string &bytes, std::string *copy = nullptr)
    {
        const char *p = bytes.data() + 1;
        int n = 0;
        if (sscanf(p, "%2d/%5d/%c/%2d/%n", &f.trn, &f.len, &f.o_r, &f.ot, &n) != 4)
            return 0;
        p += n;
        int w = 0;
        if (f.o_r == 'R') {
            char a[4];
            p = field(p, a, sizeof a);
            f.ack = a[0];
            p = field(p, f.mvp, sizeof f.mvp);
            p = field(p, f.sm, sizeof f.sm);
            w = snprintf(out, sizeof out, "\x02%02d/%05zu/R/%02d/%c/%s/%s/", f.trn,
                         strlen(f.mvp) + strlen(f.sm) + 4 + 16, f.ot, f.ack, f.mvp, f.sm);
        } else {
            for (int i = 0; i < 33; i++)
                p = field(p, f.text[i], sizeof f.text[i]);
            sscanf(f.text[3], "%d", &f.nrq);
            sscanf(f.text[5], "%d", &f.nt);
            sscanf(f.text[18], "%d", &f.mt);
            size_t datalen = 0;
            for (int i = 0; i < 33; i++)
                datalen += strlen(f.text[i]) + 1;
            w = snprintf(out, sizeof out, "\x02%02d/%05zu/O/%02d/", f.trn, datalen + 16, f.ot);
            for (int i = 0; i < 33; i++) {
                if (i == 3 || i == 5 || i == 18)
                    w += snprintf(out + w, sizeof out - (size_t)w, "%d/",
                                  i == 3 ? f.nrq : i == 5 ? f.nt : f.mt);
                else
                    w += snprintf(out + w, sizeof out - (size_t)w, "%s/", f.text[i]);
            }
        }
        unsigned sum = 0;
        for (int i = 1; i < w; i++)
            sum += (unsigned char)out[i];
        w += snprintf(out + w, sizeof out - (size_t)w, "%02X\x03", sum % 256);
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
        cs("") + u8(1) + u8(1) + cs("46709876543") + u8(1) + u8(1) + cs("46701234567") +
            u8(0x40) + u8(0) + u8(0) + cs("") + cs("0201251300000+") + u8(1) + u8(0) + u8(0) +
            u8(0) + u8((int)kText.size() + 6) + std::string("\x05\x00\x03\x2A\x02\x01", 6) +
            kText);
const std::string kSmppResp = pdu(SMPP_SUBMIT_SM_RESP, 7, cs("010125110000"));

using Smpp = zorvbench::SmppRelay;

} // namespace

int main()
{
    using zorvbench::best_of;
    using zorvbench::keep;
    using zorvbench::report;
    Ours ours;
    Scanf scanf_;
    Smpp smpp;
    for (const std::string &s : {kSubmit, kAck}) {
        std::string a, b;
        ours.relay(s, &a);
        scanf_.relay(s, &b);
        if (a != s || b != s) {
            printf("%s does not give back the input bytes:\n  in   %s\n  ours %s\n  scanf %s\n",
                   a != s ? "ours" : "sscanf/snprintf", s.c_str(), a.c_str(), b.c_str());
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
            keep(ours.relay(kAck));
        }
    });
    double b = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(scanf_.relay(kSubmit));
            keep(scanf_.relay(kAck));
        }
    });
    double s = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            keep(smpp.relay(kSmppSubmit));
            keep(smpp.relay(kSmppResp));
        }
    });
    report("decode+encode 51 with XSer and its ACK", o, b, "sscanf/snprintf");
    report("decode+encode 51 with XSer and its ACK", o, s, "SMPP submit_sm+resp");
    printf("ratio against sscanf/snprintf %.2fx (goal 1x); against the SMPP codec %.2fx "
           "(information)\n",
           b > 0 ? o / b : 0.0, s > 0 ? o / s : 0.0);
    return 0;
}
