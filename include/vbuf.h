/* Growable, always NUL-terminated byte strings (vbuf_t) and decimal
 * formatting with cached digit strings. */
#ifndef ZORV_VBUF_H
#define ZORV_VBUF_H

#include <stdint.h>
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

/* Two upper-case hex digits of each byte value, in order. */
extern const char vbuf_hex[512];
extern const char basis_hex[17];

ZORV_END_DECLS

#endif
