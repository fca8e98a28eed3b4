// HMAC-MD5 (RFC 2104) with a block size of 64 bytes.
#include "hmac-md5.h"

#include <cstring>

#include "md5.h"

namespace {

// MD5 of one buffer followed by a second one when its length is positive;
// serves both passes of the HMAC.
void md5_two(const void *a, int alen, const void *b, int blen, unsigned char out[16])
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    if (alen > 0)
        MD5Update(&ctx, a, (unsigned)alen);
    if (b && blen > 0)
        MD5Update(&ctx, b, (unsigned)blen);
    MD5Final(out, &ctx);
}

} // namespace

extern "C" {

void hmac_md5(const void *text, int text_len, const void *key, int key_len, unsigned char out[16])
{
    if (!out)
        return;
    if (!text)
        text_len = 0;
    if (!key || key_len < 0)
        key_len = 0;
    unsigned char k[64] = {0};
    if (key_len > 64) {
        md5_two(key, key_len, nullptr, 0, k);
    } else if (key_len > 0) {
        memcpy(k, key, (size_t)key_len);
    }
    unsigned char pad[64], inner[16];
    for (int n = 0; n < 64; n++)
        pad[n] = k[n] ^ 0x36;
    md5_two(pad, 64, text, text_len, inner);
    for (int n = 0; n < 64; n++)
        pad[n] = k[n] ^ 0x5c;
    md5_two(pad, 64, inner, 16, out);
    // the key material is wiped; a plain memset of buffers that are never
    // read again may be left out by the compiler
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
}

} // extern "C"
