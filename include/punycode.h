/* Punycode (RFC 3492): strings of Unicode code points to and from the
 * ASCII form of internationalised domain name labels. The "xn--" prefix is
 * the caller's: neither direction writes or expects it.
 *
 * Both functions are pure and may be called from any thread. */
#ifndef ZORV_PUNYCODE_H
#define ZORV_PUNYCODE_H

#include <stdint.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef uint32_t punycode_uint;

enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,  /* not a valid encoding */
    punycode_big_output = 2, /* the output does not fit its capacity */
    punycode_overflow = 3,   /* a value beyond 32 bits */
};

/* Encodes input_length code points. case_flags (NULL: none) holds one flag
 * per code point; non-zero asks for upper case of a basic code point and
 * of the last digit of its encoded delta (the mixed-case annotation).
 * *output_length is the capacity of output in characters on entry and the
 * count written on success (no NUL is written). On failure output may be
 * partly written and *output_length is unchanged. */
enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint *input,
                                     const unsigned char *case_flags, punycode_uint *output_length,
                                     char *output);
/* Decodes input_length ASCII characters. *output_length is the capacity of
 * output in code points on entry and the count on success; case_flags (NULL:
 * not wanted; else room for the capacity) receives whether each code point
 * was annotated upper case. On failure *output_length is unchanged. */
enum punycode_status punycode_decode(punycode_uint input_length, const char *input,
                                     punycode_uint *output_length, punycode_uint *output,
                                     unsigned char *case_flags);

ZORV_END_DECLS

#endif
