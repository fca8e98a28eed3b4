/* The flat message record that the gateway hands to plugins, HTTP encoders
 * and protocol driver libraries instead of its internal message entry.
 *
 * Its layout is an interface that those libraries compile against: a plain
 * C struct; change it only by appending, never by reordering. */
#ifndef ZORV_MESSAGE_H
#define ZORV_MESSAGE_H

#include <time.h>

#include "pbuf.h"
#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct QE;
struct mimepart_t;

typedef struct message_t {
    char *id; /* heap */
    int charcode;
    int concatsmsmax; /* -1 when not set, as the two below */
    int concatsmsref;
    int concatsmsseq;
    int dcs;
    qap_addrnpi_t destaddr_npi; /* -1 when not set */
    qap_addrton_t destaddr_ton;
    int destport; /* -1 when not set */
    int dlr;
    int flags;
    int len;
    int messagetype;
    int msgclass;
    int protocolid;
    qap_addrnpi_t sourceaddr_npi;
    qap_addrton_t sourceaddr_ton;
    int sourceport;
    qap_status_t status;
    int udhlen;
    int vp; /* INT_MIN when not set */
    time_t deltime;
    char *receipt; /* heap */
    char *itemid;  /* heap */
    struct QE *qe; /* the entry it was made from; borrowed */
    qap_oh_t oh;
    pbuf_t *pdus;                /* encoded PDUs; freed with the record */
    struct mimepart_t *mmsbody;  /* borrowed from the entry's MMS */
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t message;
    vbuf_t udh;
    vbuf_t keyword;
    vbuf_t messageid_in;
    vbuf_t username;
} message_t;

message_t *message_create(void);
/* Frees what the record owns (not qe, not mmsbody, not the record). */
void message_destroy(message_t *message);
/* untyped so that it serves as a release function; NULL is ignored */
void message_free(void *message);

ZORV_END_DECLS

#endif
