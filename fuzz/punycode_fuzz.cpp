// Punycode both ways: the input as a label from a mail address (decoded
// to code points only, which are encoded and decoded again), and as code
// points of four bytes each, any value, encoded as the SMTP client does
// for a domain: a label is written for code points only (nothing above
// U+10FFFF), and every label we write, we read back to the same code
// points.
//
// Input: one byte choosing the direction, then the label or the values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzzutil.h"
#include "punycode.h"

namespace {

// a basic letter's case follows the flags when they are given
punycode_uint folded(punycode_uint c, bool fold)
{
    return fold && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// encodes the code points; a label that is written must decode to them
void encode_and_back(const std::vector<punycode_uint> &in, const unsigned char *flags)
{
    std::vector<char> label(4096);
    punycode_uint n = (punycode_uint)label.size();
    if (punycode_encode((punycode_uint)in.size(), in.data(), flags, &n, label.data()) !=
        punycode_success)
        return;
    if (n > label.size())
        abort();
    for (punycode_uint c : in)
        if (c > 0x10FFFF) {
            fprintf(stderr, "a label written for %#x, which is no code point\n", (unsigned)c);
            abort();
        }
    std::vector<punycode_uint> back(in.size() + 1);
    std::vector<unsigned char> backflags(in.size() + 1);
    punycode_uint m = (punycode_uint)back.size();
    punycode_status st = punycode_decode(n, label.data(), &m, back.data(), backflags.data());
    bool same = st == punycode_success && m == in.size();
    for (size_t i = 0; same && i < in.size(); i++)
        same = folded(back[i], flags) == folded(in[i], flags);
    if (!same) {
        fprintf(stderr, "a label we wrote (%.*s) does not read back: status %d\n", (int)n,
                label.data(), (int)st);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned how = in.byte();
    if (in.left() > 1024)
        return 0;
    if (how & 1) {
        std::vector<punycode_uint> cps;
        for (size_t i = 0; i + 4 <= in.left(); i += 4) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(in.rest()) + i;
            cps.push_back((punycode_uint)p[0] | (punycode_uint)p[1] << 8 |
                          (punycode_uint)p[2] << 16 | (punycode_uint)p[3] << 24);
        }
        std::vector<unsigned char> flags(cps.size());
        for (size_t i = 0; i < flags.size(); i++)
            flags[i] = (unsigned char)((how >> 1) & (i + 1) & 1);
        encode_and_back(cps, (how & 2) ? flags.data() : nullptr);
        return 0;
    }
    // a label: decoded into a buffer of the size the SMTP server gives
    zorvfuzz::Copy label(in.rest(), in.left());
    std::vector<punycode_uint> out(256);
    std::vector<unsigned char> flags(256);
    punycode_uint n = (punycode_uint)out.size();
    if (punycode_decode((punycode_uint)label.size(), label.data(), &n, out.data(), flags.data()) !=
        punycode_success)
        return 0;
    if (n > out.size())
        abort();
    out.resize(n);
    flags.resize(n);
    // what a label reads as are code points only, as the encoder writes
    for (punycode_uint c : out)
        if (c > 0x10FFFF) {
            fprintf(stderr, "a label read as %#x, which is no code point\n", (unsigned)c);
            abort();
        }
    encode_and_back(out, flags.data());
    return 0;
}
