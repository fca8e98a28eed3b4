/* Header fields in the RFC 822 form: a list of (name, value) fields in
 * order of arrival, the reader of a header block, look-up by name, and the
 * Date header text. */
#ifndef ZORV_RFC822_H
#define ZORV_RFC822_H

#include <time.h>
#include "deadline.h"
#include "io.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Bounds of a header block read from a peer; a block beyond any of them is
 * refused as a whole. */
#define RFC822_MAX_LINE 65536   /* bytes of one field, folded lines included */
#define RFC822_MAX_FIELDS 1000  /* fields of one block */
#define RFC822_MAX_BLOCK 1048576 /* bytes of the whole block */

/* line-source result: the line is longer than the length asked for */
#define RFC822_LINE_TOO_LONG -3

/* Why a header block was refused (rfc822_readheaders_result): a line, the
 * fields or the block beyond the bounds above; a NUL byte in a line. */
#define RFC822_BLOCK_TOOLARGE -3
#define RFC822_BLOCK_NUL -4

typedef struct rfc822_headerfield_t {
    char *key;   /* owned */
    char *value; /* owned */
} rfc822_headerfield_t;

rfc822_headerfield_t *rfc822_headerfield_create(const char *key, const char *value);
void rfc822_headerfield_free(void *field);

/* Appends a copy of the pair, creating the list (4 slots, owning) when
 * *list is NULL. */
void rfc822_addfield(pbuf_t **list, const char *key, const char *value);
/* First field whose name equals name without regard to case; NULL when
 * the list or the name is NULL or nothing matches. */
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name);
/* The same, except that a NULL or empty name matches the first field. */
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name);

/* A source of lines: empties line and reads the next line into it, without
 * its LF and without CR characters, reading no more than maxlen bytes of it;
 * a NUL byte stays in the line (the block reader refuses it). Returns the
 * line's length, RFC822_LINE_TOO_LONG when the line goes on beyond maxlen,
 * or the connection layer's negative read result (-1 time-out or error, -2
 * connection gone, also when it closes inside a line). */
typedef int (*rfc822_readline_t)(void *source, vbuf_t *line, int maxlen);

/* Reads a header block up to its empty line from a line source and returns
 * a new list (the caller frees it with pbuf_free); NULL when a read fails,
 * the block is empty, a line holds a NUL byte, or the block goes beyond the
 * bounds above. The connection reader (rfc822_readheaders over a BUFF) is
 * this function over such a source on the connection's reads. */
pbuf_t *rfc822_readheaders_from(rfc822_readline_t readline, void *source);
/* A header block from a connection, the whole block before the deadline
 * (NULL: no limit); results as above. */
pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline);

/* As rfc822_readheaders_from, telling why there is no list: 0 with *out
 * the list (NULL for an empty block); the line source's negative read
 * result, RFC822_BLOCK_TOOLARGE or RFC822_BLOCK_NUL with *out NULL. */
int rfc822_readheaders_result(rfc822_readline_t readline, void *source, pbuf_t **out);
/* The same from a connection, as rfc822_readheaders reads it. */
int rfc822_readheaders_fb(BUFF *fb, const deadline_t *deadline, pbuf_t **out);

/* The connection line reader of the header readers: one line appended to
 * what line holds, its text being line's bytes from base on (so a line
 * that comes in parts across several calls loses nothing, and several
 * lines can be gathered in one buffer): CR dropped, LF ends it, a NUL
 * stays in it. Returns the line's length; RFC822_LINE_TOO_LONG once it
 * goes beyond maxlen characters; the negative read result (-1 time-out,
 * -2 connection gone, also when it closes inside the line). Lines are
 * taken from the handle's buffer a run at a time. */
int rfc822_readline_fb(BUFF *fb, vbuf_t *line, int maxlen, const deadline_t *deadline,
                       unsigned base);
/* The same with CR characters kept as they came, for a reader that must
 * tell a CR before the LF from a bare one. */
int rfc822_readline_fb_cr(BUFF *fb, vbuf_t *line, int maxlen, const deadline_t *deadline,
                          unsigned base);

/* Appends the Date header text of the program clock's current time: UTC
 * followed by " GMT" when local is 0, else the local time followed by its
 * offset from UTC ("+0100"). */
void smtp_append_date(vbuf_t *vbuf, int local);
/* The same for the time t. */
void smtp_append_date_at(vbuf_t *vbuf, time_t t, int local);

ZORV_END_DECLS

#endif
