/* The steps of the MMS server (src/mmsserver.cpp) under its entry point
 * mms_process_request of mmsserver.h: the request decoders by protocol,
 * the push content readers and the submission of the recipients. */
#ifndef ZORV_MMSDECODE_H
#define ZORV_MMSDECODE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct http_request_t;
struct mimemail_t;
struct mimepart_t;
struct mms_t;
struct rfc822_headerfield_t;
struct vbuf_t;
struct QE;

/* One request: 0 when a message was decoded and handled (the reply may
 * still report a failure), -1 when it was refused before. */
int mms_process(struct http_request_t *req);
/* An MM7 request: the message, or NULL with *mm7status set; *mm7version
 * receives the request's MM7Version (the caller frees it). */
struct mms_t *mm7_decode(struct connectorchild_t *cc, struct http_request_t *req, struct QE *qe,
                         int *mm7status, char **mm7version);
struct mms_t *mms_decodesoap(struct connectorchild_t *cc, struct QE *qe, struct mimemail_t *mail,
                             int *mm7status, char **mm7version);
/* A PAP request: the message, or NULL with *papstatus set; the document's
 * PAP version and push id (a new string or NULL) are returned either way. */
struct mms_t *pap_decode(struct connectorchild_t *cc, struct http_request_t *req, struct QE *qe,
                         int *papstatus, int *major, int *minor, char **pushid);
struct mms_t *mms_decodepap(struct connectorchild_t *cc, struct QE *qe,
                            struct rfc822_headerfield_t *contenttype, const char *body, int len,
                            int *papstatus, int *major, int *minor, char **pushid);
/* The kind of a push content part: 128, a binary MMS type, 160 SL, 161 SI,
 * 162 provisioning, or -1. */
int mms_bodytype(struct mimepart_t *part, struct mms_t *mms);
/* One MIME header of an MMS part applied to the message and its entry. */
void mms_decodeheader(struct rfc822_headerfield_t *field, struct mms_t *mms);
/* An SI, SL or provisioning part into a WAP push entry: 0, or -1 when the
 * XML does not parse. */
int mms_parse_wap(struct connectorchild_t *cc, struct QE *qe, struct mimepart_t *part);
/* The PDU-log line of a received message. */
void mms_pdudump(struct connectorchild_t *cc, struct mms_t *mms);
void mms_appendattrib(struct vbuf_t *vbuf, const char *name, const char *value);
void mms_appendattrib_int(struct vbuf_t *vbuf, const char *name, int value);

ZORV_END_DECLS

#endif
