/* One recipient or sender address in its received and its formatted form,
 * with its kind; mail and MMS servers turn these into message
 * destinations. */
#ifndef ZORV_ADDRESS_H
#define ZORV_ADDRESS_H

#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct address_t {
    int msgtype;             /* message type the address leads to; -1 when not set */
    qap_addrtype_t addrtype; /* QAP_ADDRTYPE_ */
    int dlr;                 /* delivery-report request; -1 when not set */
    vbuf_t orig;             /* as received */
    vbuf_t formatted;        /* as the gateway will use it */
} address_t;

address_t *address_create(void);
/* untyped so that it serves as a release function; NULL is ignored */
void address_free(void *address);

ZORV_END_DECLS

#endif
