/* The reader of every XML document the MMS connectors receive: MM7 SOAP
 * requests and replies (SubmitReq, DeliverReq, SubmitRsp, DeliverRsp, SOAP
 * Fault), PAP documents and SI and SL documents. A document becomes a
 * result record, the decoded message of a request (mms_t) and options of
 * the caller's message entry.
 *
 * Documents come from any peer: they are parsed without network access
 * and without loading a DTD or an external entity (a document naming a
 * file or a URL reads nothing from it), with libxml2's limits on nesting,
 * text size and entity expansion kept, and at most MMSXML_MAX_BYTES long.
 * Element and attribute names are compared exactly, on their local names
 * (any namespace prefix is accepted). */
#ifndef ZORV_MMSXMLPARSER_H
#define ZORV_MMSXMLPARSER_H

#include <time.h>

#include "mm1.h"
#include "pbuf.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The longest document read; a longer one is refused as not XML. */
#define MMSXML_MAX_BYTES (1024 * 1024)

/* Document kinds (parseinfo_t.messagetype) */
#define MMSXML_MM7_SUBMITREQ 128
#define MMSXML_MM7_SUBMITRSP 129 /* also a DeliverRsp and a SOAP Fault */
#define MMSXML_MM7_DELIVERREQ 135
#define MMSXML_PAP_PUSHMESSAGE 144
#define MMSXML_PAP_PUSHRESPONSE 145
#define MMSXML_PAP_CANCELMESSAGE 146
#define MMSXML_PAP_RESULTNOTIFICATION 148
#define MMSXML_PAP_RESULTNOTIFICATIONRESPONSE 149
#define MMSXML_PAP_STATUSQUERY 150
#define MMSXML_PAP_CCQ 152
#define MMSXML_PAP_BADMESSAGERESPONSE 154

/* The status codes the readers set */
#define MMSXML_MM7_CLIENT_ERROR 2000
#define MMSXML_MM7_ADDRESS_ERROR 2002
#define MMSXML_MM7_FORMAT_CORRUPT 2007
#define MMSXML_MM7_UNSUPPORTED_OPERATION 4003
#define MMSXML_PAP_BAD_REQUEST 2000
#define MMSXML_PAP_NOT_POSSIBLE 3001
#define MMSXML_PAP_REPLACE_NOT_SUPPORTED 3011

/* The result record, zeroed by the caller before reading. The strings and
 * the message are the caller's to free afterwards, after a failed read as
 * well (what was made until the failure stays here). */
typedef struct parseinfo_t {
    int messagetype; /* the document kind; -1 when a root that needs one found none */
    int papstatus;   /* PAP status; callers may preset it */
    int mm7status;   /* MM7 status; callers may preset it */
    int papmajor, papminor; /* PAP version of the document type; 0.0 without */
    time_t now;      /* the program clock when the root was found */
    mms_t *mms;      /* the message made by the readers */
    QE *qe;          /* the entry whose options are set; may be NULL */
    pbuf_t *recipients; /* the list being filled (the message's to, cc or bcc) */
    char *dlrurl, *href, *transactionid, *messageid, *contentid, *contentname, *statustext,
        *pushid, *mm7version;
    char *supportedversions; /* the PAP versions a document lists (logged) */
} parseinfo_t;

/* libxml2's document and element types, without its headers */
struct _xmlDoc;
struct _xmlNode;

/* 0 when the document was read, -1 with mm7status and/or papstatus set
 * when it was not. The first failing element reader stops the walk. */
int mms_parse_xml(const char *buf, int len, parseinfo_t *info);

/* Frees the record's strings and sets them to NULL; the message and the
 * recipient list stay the caller's. */
void mms_parseinfo_free_texts(parseinfo_t *info);

/* The element readers: 0, or -1 (the walk stops) */
int mms_parse_envelope(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_header(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_body(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_submit_and_deliver_req(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_submitrsp(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_status(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_fault(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_recipients(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_to(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_senderidentification(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_senderaddress(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_content(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_qos(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_pap(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_pushmessage(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_pushresponse(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_result(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_resultnotification(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_address(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_si(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_indication(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
int mms_parse_sl(struct _xmlDoc *doc, struct _xmlNode *node, parseinfo_t *info);
/* A priority word ("high", "medium", "normal", "low", any case) onto the
 * message; another word is logged and changes nothing. */
int mms_parse_priovalue(parseinfo_t *info, const char *value);

ZORV_END_DECLS

#endif
