/* The MMS server: requests of the MMS protocols (MM1, EAIF, MM7, PAP,
 * CMGPAP) read by the HTTP server's connection loop, which calls it for
 * every request on a connector of those protocols. */
#ifndef ZORV_MMSSERVER_H
#define ZORV_MMSSERVER_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct http_request_t;

/* Decodes the request by the connector's protocol and leaves the reply
 * in it (status, reply type and body). */
void mms_process_request(struct http_request_t *req);

ZORV_END_DECLS

#endif
