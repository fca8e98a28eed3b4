/* The MMS in MIME form: the multipart entity of an MMS for mail, and the
 * PAP (WAP Push Access Protocol) documents of the push connectors and the
 * PAP server: the push request with the MMS as its content part, the
 * result notification of a delivery report, the response documents and
 * the PAP status texts.
 *
 * Every value that comes from a peer, an entry or the configuration is
 * written into a document as XML character data (vbuf_appendcdata). */
#ifndef ZORV_MMSMIME_H
#define ZORV_MMSMIME_H

#include "mime.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct mms_t;

/* The product name of every PAP document */
#define PAP_PRODUCT_NAME "ZORV"
/* The folder of the WAP Forum's PAP DTDs */
#define PAP_DTD_FOLDER "http://www.wapforum.org/DTD/"

/* PAP reply kinds of mms_encodepap_reply; any other value gives a
 * badmessage-response */
#define PAP_PUSH_RESPONSE 145
#define PAP_CANCEL_RESPONSE 147
#define PAP_RESULTNOTIFICATION_RESPONSE 149
#define PAP_STATUSQUERY_RESPONSE 151
#define PAP_CCQ_RESPONSE 153

/* Appends the MMS content as a MIME multipart entity: its header lines,
 * an empty line and the body. multipart/related with type
 * "application/smil" and start the SMIL part's name when the message has
 * a SMIL part, else multipart/mixed. defaultBoundary may be NULL (a made
 * boundary). The message's parts stay with the message. */
void mms_encodemime(vbuf_t *vbuf, struct mms_t *mms, const char *defaultBoundary);

/* The push request for the entry of the MMS (mms->qe) from instance cc:
 * the Content-Type line into headers, the multipart/related body (the PAP
 * document, then for an MMS entry the content part) into vbuf. A delivery
 * report entry (MSGTYPE 5) gives its result notification instead.
 * defaultBoundary may be NULL; sourceaddr and destaddr are the formatted
 * addresses. */
void mms_encodepap(struct connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, struct mms_t *mms,
                   const char *defaultBoundary, vbuf_t *sourceaddr, vbuf_t *destaddr);
/* The push-message element of the entry, appended to pap. */
void mms_encodepap_pushmessage(struct connectorchild_t *cc, struct mms_t *mms, vbuf_t *pap,
                               vbuf_t *destaddr, int msgtype);
/* The resultnotification-message document of a delivery report entry:
 * its Content-Type line into headers, the document into vbuf. */
void mms_encodepap_resultnotification(struct mms_t *mms, vbuf_t *headers, vbuf_t *vbuf);
/* The XML declaration and the PAP 1.0 document type */
void pap_append_versioninfo(vbuf_t *vbuf);
/* Appends to mainpart the content part of a push: the message's parts
 * (split from its binary body when it has none yet) under MM1-style
 * header fields. The parts stay with the message: the content part's list
 * does not own them. */
void pap_buildmimeparts(struct connectorchild_t *cc, struct mms_t *mms, mimepart_t *mainpart,
                        vbuf_t *sourceaddr, int msgtype);
/* The MM1-style header fields of a push's content part, appended to
 * headers (a list of rfc822_headerfield_t). */
void mms_addrfc822headers(pbuf_t *headers, struct mms_t *mms, vbuf_t *sourceaddr);
/* Appends the type suffix an address lacks ("/TYPE=PLMN", "/TYPE=IPV4",
 * "/TYPE=IPV6"); nothing for an address that has one or an e-mail
 * address. */
void mms_ensureaddrtype(vbuf_t *vbuf, const char *address);
/* A PAP response document of the given kind and PAP version; pushid and
 * messageid may be NULL. */
void mms_encodepap_reply(struct connectorchild_t *cc, vbuf_t *vbuf, int paptype, int status,
                         int major, int minor, const char *pushid, const char *messageid);
/* The text of a PAP status code into statustext (at least 40 bytes); a code
 * without one gives "Error <code>, something". */
void pap_getstatustext(int status, char *statustext);

ZORV_END_DECLS

#endif
