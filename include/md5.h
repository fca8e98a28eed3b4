/* MD5 message digests (RFC 1321).
 *
 * The context type shares its name with OpenSSL's <openssl/md5.h>: a source
 * file includes one or the other, never both. */
#ifndef ZORV_MD5_H
#define ZORV_MD5_H

#include <stdint.h>
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct MD5_CTX {
    uint32_t i[2];            /* number of input bits so far, low word first */
    uint32_t buf[4];          /* chaining state A, B, C, D */
    unsigned char in[64];     /* partial input block */
    unsigned char digest[16]; /* the final digest, filled by MD5Final */
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *bytes, unsigned len);
/* Pads, stores the digest in ctx->digest and copies it to out. */
void MD5Final(unsigned char out[16], MD5_CTX *ctx);

ZORV_END_DECLS

#endif
