// Option sets and management-protocol frames against plain standard-library
// equivalents measured in the same run.
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "benchutil.h"
#include "qap.h"
#include "qapio.h"
#include "vbuf.h"

namespace {

using zorvbench::best_of;
using zorvbench::keep;
using zorvbench::report;

// A buffered connection over bytes in memory, so that decoding is measured
// without the system calls of a socket.
struct MemConn {
    // The bytes are borrowed from the frame buffer, not owned. pos is the offset of the next
    // unread byte and stays between 0 and n, so n - pos is what is left to read.
    const char *p;
    int n, pos;
};

// Copies at most size bytes and moves pos past them. With 10 bytes left and a size of 4 it returns
// 4, and two calls later the last 2. The deadline is ignored, since memory never blocks.
int mem_read(void *handle, char *ptr, int size, const deadline_t *)
{
    MemConn *m = (MemConn *)handle;
    int left = m->n - m->pos;
    // A used-up buffer answers with a negative value rather than 0, so a read past the frame's end
    // is not taken for an empty success.
    if (left <= 0)
        return -2;
    int take = size < left ? size : left;
    memcpy(ptr, m->p + m->pos, (size_t)take);
    m->pos += take;
    return take;
}

// Lends a pointer into the frame instead of copying. pos does not move here, so a second peek
// shows the same bytes until mem_consume is called.
int mem_peek(void *handle, const char **ptr)
{
    MemConn *m = (MemConn *)handle;
    *ptr = m->p + m->pos;
    return m->n - m->pos;
}

// There is no bounds check: n must not exceed what mem_peek last returned, or pos runs past the
// end of the frame.
void mem_consume(void *handle, int n)
{
    ((MemConn *)handle)->pos += n;
}

const char *kText = "Your verification code is 482913. It expires in ten minutes. "
                    "Do not share it with anyone.";

// Both codecs work on this one set, because bench_frames copies the baseline's pairs out of it. An
// option added here therefore reaches both sides.
void fill_sendmessage(qap_oh_t *oh)
{
    qap_option_add(oh, QAP_OPTION_SOURCEADDR, "ZorvBank");
    qap_option_addint(oh, QAP_OPTION_SOURCEADDRTON, 5);
    qap_option_add(oh, QAP_OPTION_DESTADDR, "46701234567");
    qap_option_addint(oh, QAP_OPTION_DESTADDRTON, 1);
    qap_option_add(oh, QAP_OPTION_MESSAGE, kText);
    qap_option_addint(oh, QAP_OPTION_DLR, 1);
    qap_option_addint(oh, QAP_OPTION_CHARCODE, 1);
    qap_option_addint(oh, QAP_OPTION_VP, 1440);
    qap_option_add(oh, QAP_OPTION_CONNECTOR, "smpp-out");
}

// the same frame with std::string and a vector of pairs
std::string std_encode(int op, const std::vector<std::pair<int, std::string>> &opts)
{
    static const char *hx = "0123456789ABCDEF";
    std::string f;
    // Enough for the whole test frame without growing: the 89-byte text takes 178 hex digits and
    // the other lines are short.
    f.reserve(512);
    f += '\x02';
    char num[16];
    // With the start byte this makes a header of five bytes, which is where std_decode starts
    // reading options. An op of 7 would be written as "007" and a newline.
    snprintf(num, sizeof num, "%03d\n", op);
    f += num;
    for (const auto &o : opts) {
        snprintf(num, sizeof num, "%03d:", o.first);
        f += num;
        // The text goes out as two hex digits a byte ('Y', 0x59, becomes "59"), so a newline or
        // \x03 inside it cannot be mistaken for a delimiter. Other values are written as they are
        // and must not contain either.
        if (o.first == 16) {
            // Unsigned, because a byte from 0x80 up in a signed char would give a negative index
            // into hx.
            for (unsigned char c : o.second) {
                f += hx[c >> 4];
                f += hx[c & 15];
            }
        } else {
            f += o.second;
        }
        f += '\n';
    }
    f += '\x03';
    return f;
}

// Appends the options to out and returns the operation number, or -2 for a bad start and -1 for an
// option line without a newline. Hex values are not turned back into text.
int std_decode(const std::string &f, std::vector<std::pair<int, std::string>> &out)
{
    // Six bytes is the shortest frame: start byte, three digits, newline and end byte.
    if (f.size() < 6 || f[0] != '\x02')
        return -2;
    int op = atoi(f.substr(1, 3).c_str());
    size_t pos = 5;
    while (pos < f.size() && f[pos] != '\x03') {
        size_t lf = f.find('\n', pos);
        if (lf == std::string::npos)
            return -1;
        // The first colon splits the line, so later ones stay in the value, and a line without one
        // is passed over. For "002:ZorvBank", atoi stops at the colon and gives key 2.
        size_t colon = f.find(':', pos);
        if (colon != std::string::npos && colon < lf)
            out.emplace_back(atoi(f.c_str() + pos), f.substr(colon + 1, lf - colon - 1));
        pos = lf + 1;
    }
    return op;
}

void bench_frames()
{
    qap_oh_t msg;
    qap_oh_init(&msg, 0);
    fill_sendmessage(&msg);
    vbuf_t frame;
    vbuf_init3(&frame, 1024, 0);

    double ours = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            vbuf_init(&frame);
            qap_encode(QAP_OP_SENDMESSAGE, &msg, &frame);
            // m points into frame, so the frame must not be rewritten until the read below is
            // done.
            MemConn m = {frame.ptr, (int)frame.len, 0};
            qap_conn_t c = {mem_read, nullptr, &m, -1, mem_peek, mem_consume};
            qap_oh_t in;
            qap_oh_init(&in, 16);
            keep(qap_conn_read_operation_with_deadline(&c, &in, nullptr));
            qap_oh_destroy(&in);
        }
    });

    // Taken from msg with explicit lengths, so the baseline encodes the same keys and values in
    // the same order. The copying is done outside the timed loop.
    std::vector<std::pair<int, std::string>> opts;
    for (int i = 0; i < msg.noptions; i++)
        opts.emplace_back(msg.options[i]->key, std::string(msg.options[i]->vbuf.ptr,
                                                           msg.options[i]->vbuf.len));
    double base = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            std::string f = std_encode(QAP_OP_SENDMESSAGE, opts);
            std::vector<std::pair<int, std::string>> in;
            in.reserve(16);
            keep(std_decode(f, in));
            keep(in.size());
        }
    });
    report("SENDMESSAGE frame encode+decode", ours, base, "std::string codec");

    // Encoding is timed again alone, so that a change in the combined figure can be traced to one
    // half.
    double enc = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            vbuf_init(&frame);
            keep(qap_encode(QAP_OP_SENDMESSAGE, &msg, &frame));
        }
    });
    double std_enc = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++)
            keep(std_encode(QAP_OP_SENDMESSAGE, opts).size());
    });
    report("SENDMESSAGE frame encode only", enc, std_enc, "std::string encode");
    vbuf_freeptr(&frame);
    qap_oh_destroy(&msg);
}

constexpr int kOptions = 20;
// Matched by index with kValues: key 2 goes with "ZorvBank", key 3 with "5". The keys are
// distinct, and both arrays need kOptions entries, since a missing value would be a null pointer.
const int kKeys[kOptions] = {2, 3, 4, 8, 9, 10, 16, 18, 19, 22, 25, 28, 32, 36, 41, 43, 59, 61, 73, 116};
const char *kValues[kOptions] = {"ZorvBank", "5", "0", "46701234567", "1", "1", "hello there",
                                 "1440", "1", "alice", "1", "1", "0", "1", "CMT", "0",
                                 "smpp-in", "8", "17", "PIN"};

void bench_option_set()
{
    // a fresh set: 20 options added, then each read back
    double ours = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            qap_oh_t oh;
            qap_oh_init(&oh, kOptions + 1);
            for (int k = 0; k < kOptions; k++)
                qap_option_add(&oh, kKeys[k], kValues[k]);
            for (int k = 0; k < kOptions; k++)
                keep(qap_oh_get(&oh, kKeys[k]));
            qap_oh_destroy(&oh);
        }
    });
    double base = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            std::unordered_map<int, std::string> m;
            m.reserve(kOptions);
            for (int k = 0; k < kOptions; k++)
                m[kKeys[k]] = kValues[k];
            // The result of find is used without a check for end(), which holds because the loop
            // above has just stored every key.
            for (int k = 0; k < kOptions; k++)
                keep(m.find(kKeys[k])->second.data());
        }
    });
    report("option set: add 20 + get 20 (new set)", ours, base, "unordered_map<int,string>");

    // a long-lived set: each of 20 options replaced, then read back
    qap_oh_t oh;
    // Filled once outside the timing, so the loops below measure replacement in existing sets and
    // not their construction.
    qap_oh_init(&oh, kOptions + 1);
    for (int k = 0; k < kOptions; k++)
        qap_option_add(&oh, kKeys[k], kValues[k]);
    std::unordered_map<int, std::string> m;
    for (int k = 0; k < kOptions; k++)
        m[kKeys[k]] = kValues[k];
    const char *alt[2] = {"46709876543", "46701234567"};
    double ours2 = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            // The index flips with each pass: option 0 gets alt[0] when i is 0 and alt[1] when i
            // is 1, so successive passes in a run store a different value. Both texts have 11
            // characters.
            for (int k = 0; k < kOptions; k++)
                qap_option_replace(&oh, kKeys[k], alt[(i + k) & 1]);
            for (int k = 0; k < kOptions; k++)
                keep(qap_oh_get(&oh, kKeys[k]));
        }
    });
    double base2 = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            for (int k = 0; k < kOptions; k++)
                m[kKeys[k]] = alt[(i + k) & 1];
            for (int k = 0; k < kOptions; k++)
                keep(m.find(kKeys[k])->second.data());
        }
    });
    report("option set: replace 20 + get 20 (kept set)", ours2, base2, "unordered_map<int,string>");
    qap_oh_destroy(&oh);
}

} // namespace

int main()
{
    vbuf_init_cache();
    qap_init_options();
    bench_frames();
    bench_option_set();
    qap_options_shutdown();
    vbuf_cleanup();
    return 0;
}
