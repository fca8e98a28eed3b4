/* The pieces every codec's PDU-log line is made of: " NAME:value" items
 * named from the codec's own table, secrets shown masked, and the finished
 * line handed to the instance's PDU log (file and/or database). */
#ifndef ZORV_PDUDUMP_H
#define ZORV_PDUDUMP_H

#include "vbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct qap_oh_t;

/* What tells one codec's fields apart: the name of a key (NULL for a key
 * without a name) and whether its value is a secret. */
typedef struct pdudump_codec_t {
    const char *(*fieldname)(int key);
    int (*is_secret)(int key);
} pdudump_codec_t;

/* " NAME:" or " ?key:" (the key in decimal); 1 when the key has no name */
int pdudump_name(vbuf_t *out, const pdudump_codec_t *codec, int key);
/* a value as it stands, in hexadecimal with hex, or masked for a secret
 * key */
void pdudump_value(vbuf_t *out, const pdudump_codec_t *codec, int key, const char *p, int len,
                   int hex);
/* " NAME:value" when value is above minimum */
void pdudump_int(vbuf_t *out, const pdudump_codec_t *codec, int value, int key, int minimum);
/* " NAME:text" for a non-empty text, in hexadecimal with hex or for a key
 * without a name; 1 when something was appended */
int pdudump_text(vbuf_t *out, const pdudump_codec_t *codec, const vbuf_t *value, int key,
                 int hex);
/* " NAME:value" for every option of oh that is neither deleted nor keyed 0
 * or below, even one without a value; in hexadecimal for a key of
 * binaryfields (ended by -1) or one without a name. With drop_nul each
 * value's trailing zero bytes are left off. */
void pdudump_options(vbuf_t *out, const pdudump_codec_t *codec, const struct qap_oh_t *oh,
                     const int *binaryfields, int drop_nul);
/* The operation line "<instance> Read|Write op:<op> <head> <fields>" to
 * the places of where (LOGPDU_ bits), the blank before fields only when
 * there are any; the database row gets trn, status, op and fields. */
void pdudump_write(struct connectorchild_t *cc, int where, int incoming, int trn, int status,
                   const vbuf_t *op, const vbuf_t *head, const vbuf_t *fields);

ZORV_END_DECLS

#endif
