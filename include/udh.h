/* User-data headers of short messages: concatenation, application ports,
 * national-language shift tables and any other element kept raw; parsed
 * from and written to the binary form (with its length octet) and the
 * CDMA form. Element numbers and layouts are those of 3GPP TS 23.040. */
#ifndef ZORV_UDH_H
#define ZORV_UDH_H

#include <stdint.h>
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* element identifiers the model understands */
#define UDH_IEI_CONCAT8 0
#define UDH_IEI_PORTS8 4
#define UDH_IEI_PORTS16 5
#define UDH_IEI_CONCAT16 8
#define UDH_IEI_SINGLE_SHIFT 36
#define UDH_IEI_LOCKING_SHIFT 37

/* udh_t.flags: write the concatenation element whenever a reference is
 * set, also for a message of one part */
#define UDH_FLAG_ALWAYS_CONCAT 0x1

/* a binary header, length octet included, never exceeds this */
#define UDH_MAXLEN 256

typedef struct udhfield_t {
    int type;    /* element identifier */
    vbuf_t data; /* value bytes, without identifier and length */
} udhfield_t;

typedef struct udh_t {
    int concatref; /* 0 to 65535; -1 unset */
    int concatmax; /* number of parts; -1 unset */
    int concatseq; /* this part, from 1; -1 unset */
    int port_tag;  /* UDH_IEI_PORTS8 or UDH_IEI_PORTS16 */
    int sourceport, destport; /* -1 unset */
    pbuf_t *fields; /* raw elements (udhfield_t), owned; NULL when none */
    int flags;      /* UDH_FLAG_ */
    uint8_t locking_table, shift_table; /* 0 when absent */
} udh_t;

udh_t *udh_create(int flags);
void udh_free(udh_t *udh);
udh_t *udh_duplicate(const udh_t *udh);

/* Parses a binary header starting at its length octet. Every failure frees
 * udh (given or made) and returns NULL. */
udh_t *udh_parse(udh_t *udh, const char *buf, int *xlen, int maxlen);
void udh_generate(const udh_t *udh, vbuf_t *vbuf);
int udh_generatehex(const udh_t *udh, vbuf_t *dest);
int udh_length(const udh_t *udh);
void udh_generate_cdma(udh_t *udh, vbuf_t *vbuf);
udh_t *udh_parse_cdma(udh_t *udh, const char *buf, int *xlen, int maxlen);

udhfield_t *udhfield_create(int type, const char *data, int len);
udhfield_t *udhfield_duplicate(const udhfield_t *field);
void udhfield_free(void *field);
int udhfield_exists(const udhfield_t *field, const int *type);
int udh_repeatable(int type);

ZORV_END_DECLS

#endif
