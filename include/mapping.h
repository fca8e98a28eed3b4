/* Mapping files: byte-sequence replacement tables of a connector (key
 * MAPPING), an IN table for the texts it receives and an OUT table for the
 * texts it sends.
 *
 * The file holds sections "IN <" ... ">" and "OUT <" ... ">" of lines with
 * two words, what to find and what to put instead. A word is a comma
 * separated list of two-digit hexadecimal bytes, or a double-quoted text
 * taken as written (its closing quote ends the word): E4 "ae" turns every
 * byte 0xE4 into the letters a and e. The second word may give no bytes
 * (the match is deleted). '#' starts a comment.
 *
 * A loaded mapping is read only: any number of threads may apply it. */
#ifndef ZORV_MAPPING_H
#define ZORV_MAPPING_H

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef enum mappingtype_t {
    MAPPINGTYPE_NONE = 0,
    MAPPINGTYPE_IN = 1,  /* texts received */
    MAPPINGTYPE_OUT = 2, /* texts sent */
} mappingtype_t;

typedef struct mappingentry_t {
    vbuf_t in;  /* the bytes to find, at least one */
    vbuf_t out; /* their replacement, possibly empty */
} mappingentry_t;

typedef struct mapping_t {
    pbuf_t *in;  /* mappingentry_t, owned, in file order; NULL: no IN section */
    pbuf_t *out; /* the same for OUT */
    void *index; /* per table, the entries by first byte (private) */
} mapping_t;

/* NULL for no file name, a file that cannot be read, a syntax error or a
 * section that is not closed. */
mapping_t *mapping_load(const char *file);
void mapping_free(mapping_t *mapping);
/* Appends src with the table of type applied to dest and returns dest's
 * length; -1 (dest untouched) without a mapping, for another type, or when
 * that table is missing or empty. At each position of src the first entry
 * in file order that matches there wins. */
int mapping_apply(const mapping_t *mapping, int type, const vbuf_t *src, vbuf_t *dest);

ZORV_END_DECLS

#endif
