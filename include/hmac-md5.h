/* HMAC-MD5 (RFC 2104), used by the CRAM-MD5 mechanism of SMTP
 * authentication. */
#ifndef ZORV_HMAC_MD5_H
#define ZORV_HMAC_MD5_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The 16-byte HMAC-MD5 of text under key; negative lengths count as 0. */
void hmac_md5(const void *text, int text_len, const void *key, int key_len, unsigned char out[16]);

ZORV_END_DECLS

#endif
