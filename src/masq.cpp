#include "masq.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int key_length = 5;
constexpr int chunk_digits = 9;  // digits of the address per chunk
constexpr int encoded_digits = 10; // characters of one encoded chunk

struct Key {
    unsigned shift; // 0 to 31
    uint32_t x;
};

// The first character gives the rotation, the other four the XOR mask,
// character 2 in the lowest byte. Each character is widened as a signed
// byte, so one of 0x80 or above also sets every bit above its own byte:
// masqueraded numbers already handed out depend on exactly this.
bool read_key(const char *key, Key *k)
{
    if (!key || strnlen(key, key_length + 1) != key_length)
        return false;
    k->shift = (unsigned char)key[0] & 0x1f;
    k->x = 0;
    for (int i = 1; i < key_length; i++)
        k->x |= (uint32_t)(int32_t)(signed char)key[i] << (8 * (i - 1));
    return true;
}

uint32_t rotl(uint32_t v, unsigned s)
{
    return s ? (v << s) | (v >> (32 - s)) : v;
}

uint32_t rotr(uint32_t v, unsigned s)
{
    return s ? (v >> s) | (v << (32 - s)) : v;
}

// Writes value as exactly width decimal digits (leading zeros).
void put_digits(char *out, uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

extern "C" {

int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen)
{
    Key k;
    if (!read_key(key, &k))
        return -1;
    int room = outlen && out ? *outlen : 0;
    if (outlen)
        *outlen = 0;
    if (!in || inlen < 0)
        inlen = 0;
    if (MASQ_ENCODED_LENGTH(inlen) > room)
        return -3;
    int pos = 0, written = 0;
    while (pos < inlen) {
        int chunk = inlen - pos < chunk_digits ? inlen - pos : chunk_digits;
        bool last = pos + chunk >= inlen;
        // the chunk's leading digits; a chunk that begins otherwise cannot be encoded
        if (!is_digit(in[pos]))
            return -2;
        uint32_t v = 0;
        for (int i = 0; i < chunk && is_digit(in[pos + i]); i++)
            v = v * 10 + (uint32_t)(in[pos + i] - '0');
        uint32_t e = rotl(v, k.shift) ^ k.x;
        if (last)
            out[written++] = (char)('0' + chunk);
        put_digits(out + written, e, encoded_digits);
        written += encoded_digits;
        pos += chunk;
    }
    if (written < room)
        out[written] = 0;
    if (outlen)
        *outlen = written;
    return 0;
}

int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen)
{
    Key k;
    if (!read_key(key, &k))
        return -1;
    int room = outlen && out ? *outlen : 0;
    if (outlen)
        *outlen = 0;
    if (!in || inlen < 0)
        inlen = 0;
    int pos = 0, written = 0;
    while (pos < inlen) {
        int remaining = inlen - pos;
        int count = chunk_digits;
        if (remaining <= encoded_digits + 1) {
            // the last chunk: its digit count, then exactly one encoded chunk
            if (remaining != encoded_digits + 1 || in[pos] < '1' || in[pos] > '9')
                return -2;
            count = in[pos] - '0';
            pos++;
        }
        uint64_t e = 0;
        for (int i = 0; i < encoded_digits; i++) {
            if (!is_digit(in[pos + i]))
                return -2;
            e = e * 10 + (uint64_t)(in[pos + i] - '0');
        }
        if (e > UINT32_MAX)
            return -2;
        uint32_t v = rotr((uint32_t)e ^ k.x, k.shift);
        uint32_t limit = 1;
        for (int i = 0; i < count; i++)
            limit *= 10;
        // a value wider than its digit count was never masqueraded here
        if (v >= limit)
            return -2;
        if (written + count > room)
            return -2;
        put_digits(out + written, v, count);
        written += count;
        pos += encoded_digits;
    }
    if (written < room)
        out[written] = 0;
    if (outlen)
        *outlen = written;
    return 0;
}

} // extern "C"
