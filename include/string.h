/* Small string routines shared by the whole system: hex, base64,
 * quoted-printable, copies with case or white-space changes, wildcard
 * tests, number ranges and safe replacement of a file on disk.
 *
 * Routines that write into a caller's array take the array's size in bytes
 * (the terminating NUL included) and never write past it: their input often
 * comes from a peer or a file. */
#ifndef ZORV_STRING_H
#define ZORV_STRING_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* "0123456789ABCDEF" is basis_hex (vbuf.h). */
extern const signed char index_hex[256]; /* value of a hex digit, else -1 */
extern const char basis_64[65];          /* RFC 4648 base64 alphabet */
extern const signed char index_64[128];  /* inverse of basis_64, else -1 */

/* Hex */

/* Two upper-case digits per byte, NUL-terminated; only whole pairs that fit
 * in destsize are written. Returns the number of characters written; 0 for
 * a NULL destination, NULL bytes or len <= 0 (then an empty string). */
int hex_encode2(char *dest, int destsize, const void *bytes, int len);
/* The digit pairs separated by single spaces ("0A FF 10"), NUL-terminated,
 * whole pairs only; returns the number of characters written. */
int hex_encode3(char *dest, int destsize, const void *bytes, int len);
/* The byte value of two hex digits, or 0 when either is not one. */
int hex_decode_one(const char *p);
/* Decodes len hex characters (fewer when the text ends first) into len / 2
 * bytes followed by a NUL; an invalid pair gives the byte 0. Returns the
 * byte count; 0 (nothing written) for an odd length or a NULL destination;
 * -1 (an empty string written when destsize > 0) when len / 2 + 1 bytes do
 * not fit in destsize. */
int hex_decode2(const char *text, void *dest, int destsize, int len);
int hex_decode(const char *text, void *dest, int destsize);
/* 1 when the length is even and every character is a hex digit (NULL and
 * the empty string are valid), else 0. */
int valid_hexmessage(const char *s);
/* Writes the low 16 bits of value in hex, right-aligned in a field, the
 * positions to the left filled with fill. digits > 0: a field of that width,
 * NUL-terminated; digits < 0: -digits characters, not terminated; digits 0:
 * the string already in dest. Digits that do not fit are dropped. */
char *xitox(int value, char *dest, int digits, char fill);

/* Base64 */

/* Appends the encoding, "\r\n" after every 72 characters; returns the
 * vbuf's length. */
int xsto64(const char *bytes, int len, vbuf_t *v);
/* The same on one line, without breaks (credentials in HTTP and SMTP
 * headers and commands). */
int xsto64_oneline(const char *bytes, int len, vbuf_t *v);
/* Appends the decoded bytes of a base64 text; characters outside the
 * alphabet (line breaks, blanks, anything else) are skipped, '=' or the end
 * of the text ends decoding. Returns the vbuf's length. */
int xsfrom64(const char *text, vbuf_t *v);

/* Quoted-printable */

int xtoqp(const char *bytes, int len, vbuf_t *v);
/* Decodes; with inheader set, '_' gives a space. Returns the vbuf's
 * length. */
int xfromqp(const char *text, vbuf_t *v, int inheader);

/* String utilities; the copies truncate to destsize like snprintf and
 * return the number of characters written. */
int xtolower(const char *src, char *dest, int destsize);
int xtoupper(const char *src, char *dest, int destsize);
/* Copies without leading and trailing white space. */
int xtrim(const char *src, char *dest, int destsize);
/* Removes leading and trailing spaces (the space character only) in place. */
void left_justify(char *s);
/* First character that is not white space (or the terminating NUL). */
char *skip_space(const char *s);
/* Copies the characters before the first sep into dest (truncated to
 * destsize, NUL-terminated) and returns the position after the separator;
 * NULL when the string ends first (dest then holds the rest). */
char *xsgetword(const char *s, char sep, char *dest, int destsize);
const char *xgetnotnull(const char *s);
int xstr_iswildcardchar(int c);
int xstr_containswildcard(const char *s);
/* "10-20" gives 10 and 20, "7" 7 and 7, "-5" 0 and 5; numbers as strtol
 * with base 0 reads them. Either output may be NULL. */
void xparse_range(const char *text, int *low, int *high);
/* Narrows [start, stop) of text so that it neither begins nor ends with
 * white space. */
void xstrclean(const char *text, int start, int stop, int *newstart, int *newstop);
int string_ends_with(const char *s, const char *suffix);
int string_equals(const char *text, const char *s, int length);
int string_compare(const char *one, const char *other);

/* Safe file replacement: the bytes are written to path + ".new", flushed to
 * disk and renamed over path in one step. 0 on success, -1 on failure, when
 * the previous file stays as it was. */
int xsave(const char *path, const char *bytes, int len);

ZORV_END_DECLS

#endif
