/* Growable, always NUL-terminated byte strings (vbuf_t) and decimal
 * formatting with cached digit strings.
 *
 * The 32-bit fields (shared with plugin libraries) bound a vbuf to 4 GiB
 * of storage, the NUL included. An append, insert or conversion that would
 * take the contents past it changes nothing and returns -1; a length past
 * INT_MAX reads as a negative int through the int results, so code that
 * may come near the limit reads the len field. */
#ifndef ZORV_VBUF_H
#define ZORV_VBUF_H

#include <stdint.h>
#include <stdio.h>
#include "amount.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* creation and release */
void vbuf_init3(vbuf_t *v, int size, int chunksize);
void vbuf_init0(vbuf_t *v);
void vbuf_initbuf(vbuf_t *v, char *buffer, int size);
vbuf_t *vbuf_create(int size, int chunksize);
vbuf_t *vbuf_createbuf2(const char *bytes, int len);
vbuf_t *vbuf_createbuf(const char *s);
void vbuf_freeptr(vbuf_t *v);
void vbuf_destroy(vbuf_t *v);
int vbuf_init(vbuf_t *v);
void vbuf_setmaxlen(vbuf_t *v, int maxlen);
int vbuf_replaceptr(vbuf_t *v, char *buffer, int len);
char *vbuf_steal(vbuf_t *v);
/* Room for n more bytes and the NUL; the length, or -1 (nothing changed)
 * when that room would pass the 4 GiB limit. */
int vbuf_ensure(vbuf_t *v, unsigned n);
int vbuf_ensurelen(vbuf_t *v, int total);
char *vbuf_ensuredptr(vbuf_t *v, int len);
int vbuf_setvbuf(vbuf_t **pv, const char *bytes, int len);

/* reading */
int vbuf_length(const vbuf_t *v);
char *vbuf_tostring(const vbuf_t *v);
char *vbuf_notnull(const vbuf_t *v);
char *vbuf_nonempty_string(const vbuf_t *v);
int vbuf_strcmp(const vbuf_t *v, const char *s2);
int vbuf_compare(const vbuf_t *one, const vbuf_t *other);
int vbuf_atoi(const vbuf_t *v, int defval);
int64_t vbuf_atoi64(const vbuf_t *v, int64_t defval);

/* appending */
int vbuf_append2(vbuf_t *v, const char *bytes, int len);
int vbuf_append(vbuf_t *v, const char *s);
int vbuf_appendbuf(vbuf_t *v, const vbuf_t *other);
int vbuf_appendbyte(vbuf_t *v, char c);
int vbuf_appendint0(vbuf_t *v, int64_t value, int width);
int vbuf_appendint(vbuf_t *v, long value);
int vbuf_appendint64(vbuf_t *v, int64_t value);

/* number caches */
void vbuf_init_cache(void);
void vbuf_cleanup(void);

/* Code points (defined with the character tables in charset.cpp); each
 * returns the new length. */
/* 1 to 4 UTF-8 bytes for 0 to 0x10FFFF; nothing otherwise. */
int vbuf_append_utf8(vbuf_t *v, int codepoint);
/* Two bytes big-endian up to 0xFFFF, a surrogate pair up to 0x10FFFF.
 * U+FFFE, which a UCS-2 reader takes for a swapped byte-order mark, is
 * written as U+FFFD. */
int vbuf_append_utf16(vbuf_t *v, unsigned codepoint);
/* The GSM 03.38 code(s) of the character; nothing when it has none, so a
 * caller that empties a scratch vbuf first learns that from a 0. */
int vbuf_append_gsm7(vbuf_t *v, unsigned codepoint);

/* Text appenders: each appends at the end, keeps the NUL and returns the
 * new length; a NULL vbuf gives 0, a NULL source leaves the vbuf as it is.
 * The maximum length cuts their output wherever it falls, except in the
 * hex appenders. */

/* XML character data: the five special characters as entities, bytes
 * below 0x20 and from 0x80 up as "&#x%X;" (bytes taken as ISO-8859-1). */
int vbuf_appendcdata2(vbuf_t *v, const char *bytes, int len);
int vbuf_appendcdata(vbuf_t *v, const char *s);
int vbuf_appendcdatabuf(vbuf_t *v, const vbuf_t *other);
/* The same over the code points of UCS-2/UTF-16 input. */
int vbuf_append_ucs2_cdata2(vbuf_t *v, const char *ucs2, int len);

/* JSON string contents (without the quotes). */
int vbuf_append_json_from_ucs2_char(vbuf_t *v, uint32_t codepoint);
/* Bytes taken as ISO-8859-1; a negative len means the string's length. */
int vbuf_append_json(vbuf_t *v, const char *bytes, int len);
int vbuf_append_json_from_ucs2(vbuf_t *v, const char *ucs2, int len);

/* Form-URL encoding: space as '+', letters, digits and '_' unchanged,
 * everything else as '%' and two upper-case hex digits. */
int vbuf_appendurldata2(vbuf_t *v, const char *bytes, int len);
int vbuf_appendurldata(vbuf_t *v, const char *s);

/* Two upper-case hex digits per byte; not cut by the maximum length.
 * vbuf_appendhex returns 0 for a NULL string. */
int vbuf_appendhex2(vbuf_t *v, const char *bytes, int len);
int vbuf_appendhex(vbuf_t *v, const char *s);

/* Each byte, preceded by the escape character when it is the escape
 * character, one of the bad characters, or a NUL. */
int vbuf_appendescaped2(vbuf_t *v, const char *bytes, int len, char escape, const char *bad);
int vbuf_appendescaped(vbuf_t *v, const char *s, char escape, const char *bad);
/* The source with every non-overlapping occurrence of needle (left to
 * right) replaced; a NULL or empty needle appends the source unchanged, a
 * NULL replacement deletes. A negative len means the string's length. */
int vbuf_append_replacing(vbuf_t *v, const char *src, int len, const char *needle,
                          const char *replacement);
int vbuf_appendbuf_replacing(vbuf_t *v, const vbuf_t *src, const char *needle,
                             const char *replacement);
/* The bytes without carriage returns. */
int vbuf_appendstripcr2(vbuf_t *v, const char *bytes, int len);
/* The bytes with ASCII capitals lower-cased; negative len: string length. */
int vbuf_append_lower(vbuf_t *v, const char *bytes, int len);

/* Edits in place */
int vbuf_insert2(vbuf_t *v, const char *bytes, int len);
int vbuf_insert(vbuf_t *v, const char *s);
int vbuf_insertbuf(vbuf_t *v, const vbuf_t *other);
/* Appends count copies of the byte. */
int vbuf_memset(vbuf_t *v, int byte, int count);
/* Replaces the first oldlen bytes (at most the length) with newhead's. */
int vbuf_replacehead(vbuf_t *v, int oldlen, const vbuf_t *newhead);
int vbuf_truncatehead(vbuf_t *v, unsigned count);
int vbuf_truncate_prefix(vbuf_t *v, const char *prefix);
/* Cuts the contents at a position inside them. */
int vbuf_truncateat(vbuf_t *v, const char *position);
/* Removes every trailing occurrence of c. */
int vbuf_chop(vbuf_t *v, char c);
/* Removes trailing bytes while they belong to set. */
int vbuf_chop_all(vbuf_t *v, const char *set);
/* Cuts the contents at the first c. */
int vbuf_cuton(vbuf_t *v, char c);
/* Upper-cases ASCII letters in place; returns the contents. */
char *vbuf_toupper(vbuf_t *v);

/* Formats */
struct tm;
/* "YYYY-MM-DD" sep "hh:mm:ss". */
int vbuf_appendtm(vbuf_t *v, const struct tm *tm, char sep);
/* "12", "12.5", "-0.05": the billionths with trailing zeros removed. */
int vbuf_appendamount(vbuf_t *v, amount_t amount);

/* Reading files */

/* Replaces the contents with the next line; the newline is kept only with
 * keepnewline. Returns the length, or -1 at end of file when nothing was
 * read. */
int vbuf_gets2(vbuf_t *v, FILE *f, int keepnewline);
int vbuf_gets(vbuf_t *v, FILE *f);
/* Replaces the contents with everything read from the descriptor; -1
 * (emptied) when it cannot be read or holds more than the 4 GiB limit. */
int vbuf_readfd(vbuf_t *v, int fd);
/* -1 when the file cannot be opened; a NULL path empties and gives 0. */
int vbuf_readfile(vbuf_t *v, const char *path);
/* Writes the contents by the safe replacement of xsave (string.h). */
int vbuf_save(const vbuf_t *v, const char *path);

/* Two upper-case hex digits of each byte value, in order. */
extern const char vbuf_hex[512];
extern const char basis_hex[17];

ZORV_END_DECLS

#endif
