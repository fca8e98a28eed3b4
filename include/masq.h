/* Address masquerading: the digits of an address (after the connector's
 * prefix, which the caller keeps) become a reversible encoding under the
 * connector's 5-character MASQUERADE key, so that a peer sees masked
 * numbers and the gateway restores them when the peer answers.
 *
 * The digits are cut into chunks of 9 from the left; each chunk is encoded
 * as 10 decimal digits, and the last one is preceded by its digit count, so
 * n digits become 10 * ceil(n / 9) + 1 characters.
 *
 * Both functions only read their arguments: any thread may call them. */
#ifndef ZORV_MASQ_H
#define ZORV_MASQ_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The characters n digits take when masqueraded (0 for none). */
#define MASQ_ENCODED_LENGTH(n) ((n) > 0 ? 10 * (((n) + 8) / 9) + 1 : 0)

/* *outlen: the room in out on entry, the length written on return (out is
 * NUL-terminated when room is left for it). 0 on success; -1 for a key
 * that is not exactly 5 characters; -2 for a chunk that does not begin
 * with a digit; -3 for too little room. */
int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
/* The same the other way. in comes from a peer and is checked whole: the
 * count character is '1' to '9', every chunk exactly 10 digits below 2^32,
 * and every restored value fits its digit count; otherwise -2, as for too
 * little room. -1 for a key that is not exactly 5 characters. */
int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen);

ZORV_END_DECLS

#endif
