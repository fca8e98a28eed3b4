// MD5 (RFC 1321): a 64-byte block transform over the chaining state, fed
// through a partial-block buffer.
#include "md5.h"

#include <cstring>

namespace {

// s must be 1 to 31, since shifting by 32 is undefined; the shift table stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// Building the word from single bytes gives the same value on any host byte order and needs no
// alignment of p.
inline uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Per-step shift amounts and the constants floor(abs(sin(i + 1)) * 2^32).
constexpr int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int k = 0; k < 16; k++)
        x[k] = le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int k = 0; k < 64; k++) {
        uint32_t f;
        int g;
        if (k < 16) {
            f = (b & c) | (~b & d);
            g = k;
        } else if (k < 32) {
            f = (d & b) | (~d & c);
            // Each round reads all 16 words once in its own order: here k = 16, 17, 18 take words
            // 1, 6, 11.
            g = (5 * k + 1) & 15;
        } else if (k < 48) {
            f = b ^ c ^ d;
            g = (3 * k + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * k) & 15;
        }
        // d is overwritten first but becomes the new a, so it is kept in t; a itself must stay
        // unchanged until the sum for b has used it.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + sines[k] + x[g], shifts[k]);
        a = t;
    }
    // The block's result is added to the old state, not stored over it, so every earlier block
    // still counts.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" {

void MD5Init(MD5_CTX *ctx)
{
    if (!ctx)
        return;
    memset(ctx, 0, sizeof *ctx);
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
}

void MD5Update(MD5_CTX *ctx, const void *bytes, unsigned len)
{
    if (!ctx || !bytes || len == 0)
        return;
    const unsigned char *p = (const unsigned char *)bytes;
    // Bytes waiting in the partial block, taken from the bit count before it grows: after 70 bytes
    // the count is 560 bits, and 70 mod 64 leaves 6.
    unsigned used = (ctx->i[0] >> 3) & 63;
    uint32_t bits = (uint32_t)len << 3;
    ctx->i[0] += bits;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word.
    if (ctx->i[0] < bits)
        ctx->i[1]++;
    // Adds the three top bits that the shift by 3 dropped from len.
    ctx->i[1] += len >> 29;
    if (used) {
        unsigned room = 64 - used;
        if (len < room) {
            memcpy(ctx->in + used, p, len);
            return;
        }
        memcpy(ctx->in + used, p, room);
        transform(ctx->buf, ctx->in);
        p += room;
        len -= room;
    }
    for (; len >= 64; p += 64, len -= 64)
        transform(ctx->buf, p);
    // Keeps the 0 to 63 bytes left over for the next call.
    memcpy(ctx->in, p, len);
}

void MD5Final(unsigned char out[16], MD5_CTX *ctx)
{
    if (!ctx)
        return;
    unsigned char count[8];
    // The length is saved before padding, because the MD5Update calls below also advance the bit
    // count.
    put_le32(count, ctx->i[0]);
    put_le32(count + 4, ctx->i[1]);
    unsigned used = (ctx->i[0] >> 3) & 63;
    static const unsigned char pad[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 55 bytes used it adds
    // 1, with 56 it adds 64, so the 0x80 marker always goes in and pad is never overrun.
    MD5Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    MD5Update(ctx, count, 8);
    // The digest also stays in the context, so out may be null. The state is not reset; another
    // message needs MD5Init first.
    for (int k = 0; k < 4; k++)
        put_le32(ctx->digest + 4 * k, ctx->buf[k]);
    if (out)
        memcpy(out, ctx->digest, 16);
}

} // extern "C"
