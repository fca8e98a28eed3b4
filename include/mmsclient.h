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

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct mimepart_t;
struct mms_t;
struct pbuf_t;
struct QE;
struct url_t;
struct vbuf_t;

int mms_serve(struct connectorthread_t *ct);
/* Sends one entry to url (NULL: the connector's own address) and reads the
 * reply: 0 when *status is a success (200, 202, 204, 1000, 1001, -128),
 * else -1. *forceclose is set when the connection is to be closed. */
int mms_dosend(struct connectorchild_t *cc, struct QE *qe, struct url_t *url, int *forceclose,
               int *status);
/* The connector's protocol as sends read it: an MM1 connector switches to
 * EAIF at run time when its peer answers the EAIF way. */
int mms_connector_protocol(struct connector_t *c);
/* A text entry into a one-part MMS ("text.txt"); MSGTYPE becomes 7. */
void mms_convertfrom_normal(struct QE *qe);
/* A mail entry's MESSAGE into an MMS body: 1, or 0 when it is no mail. */
int mms_convertfrom_email(struct connectorchild_t *cc, struct QE *qe);
/* The MIME parts as the entry's binary MMS body (MESSAGE) with its
 * Content-Type field added as a HEADER option. */
void mms_encodebody(struct pbuf_t *parts, struct QE *qe);
/* Appends one part (a multipart recursively) to a binary MMS body; *partno
 * numbers the generated names within one message. */
void appendmmspart(struct mimepart_t *part, struct vbuf_t *body, unsigned *partno);
/* An MM7 or PAP reply document: the status, and the message id (a new
 * string the caller frees, or NULL). */
int mms_decodesoapreply(const char *text, int len, int *status, char **messageid);
int mms_decodepapreply(const char *text, int len, int *status, char **messageid);
/* The PDU-log line of an entry sent. */
void mms_pdudump_out(struct connectorchild_t *cc, struct QE *qe, struct vbuf_t *sourceaddr,
                     struct vbuf_t *destaddr);
/* Sends a submitted MMS on: 0, or non-zero when it could not be submitted. */
int mms_submit(struct connectorchild_t *cc, struct QE *qe, struct mms_t *mms, const char *source);

ZORV_END_DECLS

#endif
