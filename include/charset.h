/* Character sets of message texts: charset codes and names, code-point
 * readers for UCS-2/UTF-16 and UTF-8, the GSM 03.38 tables, the pairwise
 * converters, the conversion matrix and the UCS-2 shrinker.
 *
 * The code-point writers vbuf_append_utf8, vbuf_append_utf16 and
 * vbuf_append_gsm7 are declared in vbuf.h beside the other appenders. */
#ifndef ZORV_CHARSET_H
#define ZORV_CHARSET_H

#include <stddef.h>
#include <stdint.h>
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Charset codes, stored as plain ints in messages, options and
 * configuration. */
#define CHARCODE_UNKNOWN 0
#define CHARCODE_GSM7 1
#define CHARCODE_8BIT 2
#define CHARCODE_LATIN1 3
#define CHARCODE_UCS2 4
#define CHARCODE_NUMERIC 16
#define CHARCODE_UTF8 32

/* State of a code-point reader over bytes that stay in place. */
typedef struct conv_t {
    int swap;                /* 2: byte order not yet known, 0 big-endian, 1 little-endian */
    const unsigned char *in; /* input bytes */
    int pos;                 /* next byte to read */
    int len;                 /* input length */
} conv_t;

/* Returned by get_utf8 for an invalid sequence that it has stepped over;
 * reading may go on. -1 is the end of the input. */
#define CONV_INVALID (-2)

/* Code point of U+FFFD, written for invalid UTF-8 where the target has it;
 * targets without it get '?'. */
#define CONV_REPLACEMENT_CHARACTER 0xFFFD

typedef void (*ucs2_foreach_func_t)(void *object, int codepoint);

const char *charset_name(int code);
int charcode_parse(const char *text);

void conv_init(conv_t *conv, const void *bytes, int len);
/* Next code point, or -1 at the end. Surrogate pairs are combined; a
 * surrogate without its partner is dropped; byte-order marks set the
 * byte order and are skipped. */
int get_ucs2(conv_t *conv);
/* Next code point, -1 at the end, or CONV_INVALID after stepping over one
 * invalid sequence (a stray continuation byte, a lead byte with the valid
 * continuation bytes that follow it, or a form cut by the end). */
int get_utf8(conv_t *conv);
/* Length (1 to 4) of the UTF-8 sequence at p (n > 0 bytes there) when it
 * is well formed as RFC 3629 has it: no overlong form, no surrogate,
 * nothing above U+10FFFF, not cut by the end; else 0. Stricter than
 * get_utf8, for checking what a peer sent rather than reading it. */
size_t utf8_sequence_length(const unsigned char *p, size_t n);
void ucs2_foreach(const void *bytes, int len, ucs2_foreach_func_t callback, void *object);

/* GSM 03.38 tables; -1 means no character. gsm_to_unicode holds -2 at the
 * escape code 0x1B. */
extern const int32_t gsm_to_unicode[128];
extern const int32_t gsm_to_iso88591_2[128];
extern const int32_t iso88591_to_gsm[256];
extern const int32_t iso88591_to_gsm2[256];
extern const int32_t sevenbit_to_gsm[256];

/* Pairwise converters: each appends to out and returns out's new length;
 * NULL input or a length <= 0 appends nothing. The UCS-2 writers never
 * write the unit FFFE (a reader would take it for a swapped byte-order
 * mark): U+FFFE in the input is written as U+FFFD. */
int conv_iso88591_to_gsm(const char *in, int len, vbuf_t *out, int replacement);
int conv_7bit_to_gsm(const char *in, int len, vbuf_t *out, int replacement);
int conv_gsm_to_iso88591(const char *in, int len, vbuf_t *out, int replacement);
int conv_gsm_to_ucs2(const char *in, int len, vbuf_t *out);
int conv_latin1_to_ucs2(const char *in, int len, vbuf_t *out);
int conv_ucs2_to_latin1(const char *in, int len, vbuf_t *out);
int conv_ucs2_to_utf8(const char *in, int len, vbuf_t *out);
int conv_utf8_to_ucs2(const char *in, int len, vbuf_t *out);
int conv_utf8_to_latin1(const char *in, int len, vbuf_t *out, int replacement);
int conv_utf8_to_gsm(const char *in, int len, vbuf_t *out, int replacement);

/* Appends the text converted from charset `from` to charset `to`; returns
 * out's new length. */
int xstrcharset2(const char *bytes, int len, int from, int to, vbuf_t *out);
/* The same into a new heap vbuf that the caller destroys. */
vbuf_t *xstrcharset(const char *bytes, int len, int from, int to);

/* When every character of the UCS-2 text has a form in the desired charset
 * (CHARCODE_GSM7 or CHARCODE_LATIN1): *newtext receives the converted text
 * as a heap string (the caller frees it), *newlen its length, *newcode the
 * desired code, and the result is 0. Otherwise *newtext is NULL, the other
 * outputs are untouched and the result is -1. */
int xstrshrink(const char *ucs2, int len, char **newtext, int *newlen, int desired, int *newcode);

ZORV_END_DECLS

#endif
