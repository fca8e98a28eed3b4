/* The sending loop of MM1, EAIF, MM7, PAP and CMGPAP connectors.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_MMSCLIENT_H
#define ZORV_MMSCLIENT_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connectorthread_t;
struct mms_t;
struct QE;
struct pbuf_t;

int mms_serve(struct connectorthread_t *ct);
/* Sends a submitted MMS on: 0, or non-zero when it could not be submitted. */
int mms_submit(struct connectorchild_t *cc, struct QE *qe, struct mms_t *mms, const char *source);

/* Writes the MIME parts as the entry's binary MMS body (MESSAGE) and adds
 * the matching Content-Type header field (HEADER). Until the MMS client
 * module provides it, a weak stand-in logs an ERROR and sets nothing. */
void mms_encodebody(struct pbuf_t *parts, struct QE *qe);

ZORV_END_DECLS

#endif
