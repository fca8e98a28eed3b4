// Base64, quoted-printable and hex from peers (mail bodies, header words,
// management values, protocol fields), and the string routines that copy
// outside text into caller arrays. Each encoder's output must decode back
// to its input: base64 and hex exactly, quoted-printable with its line
// ends written as CR LF.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzutil.h"
#include "string.h"
#include "vbuf.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

std::string str(const vbuf_t *v)
{
    return std::string(v->ptr ? v->ptr : "", v->len);
}

// what the quoted-printable writer makes of line ends
std::string crlf(const char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r'))
            s += '\r';
        s += p[i];
    }
    return s;
}

void round_trips(const char *p, int n)
{
    vbuf_t enc, dec;
    vbuf_init0(&enc);
    vbuf_init0(&dec);

    xsto64(p, n, &enc);
    xsfrom64(enc.ptr, &dec);
    if (str(&dec) != std::string(p, (size_t)n))
        fail("base64 does not decode to what was encoded");

    vbuf_init(&enc);
    vbuf_init(&dec);
    xtoqp(p, n, &enc);
    xfromqp(enc.ptr, &dec, 0);
    if (str(&dec) != crlf(p, (size_t)n))
        fail("quoted-printable does not decode to what was encoded");
    vbuf_freeptr(&enc);
    vbuf_freeptr(&dec);

    // exactly the room the text needs, on the heap, so that one byte more is seen
    int hexsize = 2 * n + 1;
    char *hex = static_cast<char *>(malloc((size_t)hexsize));
    if (hex_encode2(hex, hexsize, p, n) != 2 * n)
        fail("hex_encode2 wrote another count");
    char *back = static_cast<char *>(malloc((size_t)n + 1));
    if (hex_decode2(hex, back, n + 1, 2 * n) != n || memcmp(back, p, (size_t)n) != 0)
        fail("hex does not decode to what was encoded");
    if (!valid_hexmessage(hex))
        fail("encoded hex is not valid hex");
    free(back);
    free(hex);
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
    int destsize = (int)(in.byte() % 64);
    char sep = (char)in.byte();
    const char *p = in.rest();
    int n = (int)in.left();
    zorvfuzz::Copy text(p, (size_t)n);

    // the decoders over outside text
    vbuf_t v;
    vbuf_init0(&v);
    xsfrom64(text.c_str(), &v);
    vbuf_init(&v);
    xfromqp(text.c_str(), &v, 1);
    vbuf_freeptr(&v);
    int room = n / 2 + 1;
    char *bytes = static_cast<char *>(malloc((size_t)room));
    hex_decode2(p, bytes, room, n);
    hex_decode(text.c_str(), bytes, room);
    hex_decode2(p, bytes, destsize < room ? destsize : room, n);
    free(bytes);
    valid_hexmessage(text.c_str());

    round_trips(p, n);

    // copies into caller arrays of the given size
    char *dest = static_cast<char *>(malloc(destsize > 0 ? (size_t)destsize : 1));
    xtolower(text.c_str(), dest, destsize);
    xtoupper(text.c_str(), dest, destsize);
    xtrim(text.c_str(), dest, destsize);
    const char *at = text.c_str();
    for (int words = 0; at && words < 16; words++)
        at = xsgetword(at, sep, dest, destsize);
    free(dest);
    int low = 0, high = 0;
    xparse_range(text.c_str(), &low, &high);
    int s0 = 0, s1 = 0;
    xstrclean(text.c_str(), 0, (int)strlen(text.c_str()), &s0, &s1);
    skip_space(text.c_str());
    string_equals(p, text.c_str(), n);
    zorvfuzz::Copy justified(p, (size_t)n);
    left_justify(justified.data());
    return 0;
}
