/* MM7: the SOAP documents exchanged with MMS relays and value-added service
 * providers (the SubmitReq or DeliverReq request with its MIME framing, and
 * the SubmitRsp or DeliverRsp answer), the MM7 status texts, and small
 * routines shared by the MMS code: the namespace, the MIME boundary, the
 * message-class words and the RFC 822 date reader.
 *
 * Every value that comes from a peer, an entry or the configuration is
 * written as XML character data (vbuf_appendcdata): a peer's text can
 * neither break the document nor add elements to it. */
#ifndef ZORV_MM7_H
#define ZORV_MM7_H

#include <time.h>

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct mms_t;

/* The namespace URI of the 3GPP MM7 schemas, without the interface version */
#define MM7_SCHEMA_FOLDER "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
/* The interface version written when there is no connector or it names none */
#define MM7_DEFAULT_INTERFACEVERSION "REL-5-MM7-1-2"
/* Validity periods above this many seconds are written as an absolute
 * expiry date, shorter ones as a duration */
#define MM7_MAX_RELATIVE_EXPIRY 1727999

/* The request for the entry of the MMS (mms->qe) from instance cc: the
 * MIME header lines into headers (the main part's Content-Type line and
 * the Accept, UserAgent, Cache-Control, Pragma and SOAPAction lines), the
 * multipart/related body into vbuf. subject (may be NULL) is the entry's
 * subject, sourceaddr and destaddr the formatted addresses. The message's
 * body parts stay with the message. */
void mms_encodesoap(struct connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, struct mms_t *mms,
                    const char *subject, vbuf_t *sourceaddr, vbuf_t *destaddr);
/* A DeliverRsp (mtype 135) or SubmitRsp document. transaction, messageid
 * and mm7version may be NULL. */
void mms_encodesoap_submitresp(struct connectorchild_t *cc, vbuf_t *vbuf, int mtype,
                               const char *transaction, const char *messageid, int status,
                               const char *mm7version);
/* The text of an MM7 status code into statustext (at least 40 bytes);
 * "Unknown" for a code without one. */
void mm7_getstatustext(int status, char *statustext);
/* Appends text as XML character data (vbuf_appendcdata), with each control
 * byte that XML 1.0 cannot carry even as a reference (below 0x20 except
 * tab, line feed and carriage return) written as '?': a peer's value can
 * then never make the document malformed. A well-formed UTF-8 sequence is
 * written as one reference to its character ("\xC3\xBC" as "&#xFC;"), so
 * that a reader gets the same text back; any other byte above 127 as a
 * reference of its own. A NULL text appends nothing; len below 0 means up
 * to the NUL. */
void mm7_appendcdata2(vbuf_t *vbuf, const char *text, int len);
void mm7_appendcdata(vbuf_t *vbuf, const char *text);
/* The MM7 namespace of the connector (may be NULL) */
void connector_append_mm7ns(struct connector_t *connector, vbuf_t *vbuf);
/* Fills boundary (emptied first) with defaultBoundary when given and not
 * empty, else with "Mark." pid "_" and a random number. */
void mms_set_boundary(vbuf_t *boundary, const char *defaultBoundary);
/* The message class from its word, without regard to case: "auto",
 * "advertisement", "informational", anything else personal. */
void mms_setmessageclass_value(struct mms_t *mms, const char *value);
/* An RFC 822 date ("Tue, 15 Dec 2026 08:00:00 GMT") as seconds since the
 * epoch, its zone applied; 0 when it does not read. */
time_t mm7_parsedate(const char *value);

ZORV_END_DECLS

#endif
