/* External-process clients, as far as the logging reads them. The client
 * module owns them. */
#ifndef ZORV_VRP_CLIENT_H
#define ZORV_VRP_CLIENT_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct vrp_client_t {
    int loglevel; /* the highest level the client writes */
    vbuf_t name;  /* names the file vrp.<name> */
} vrp_client_t;

ZORV_END_DECLS

#endif
