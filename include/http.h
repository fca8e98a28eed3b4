/* The HTTP message layer: the request and response objects, the server-side
 * readers of a request (request line, header block, body), the client-side
 * readers of a status line and response headers, the writer of a request
 * and the reader of a complete response, the reply writer, Basic
 * credentials, the authorisation of a server's caller, and the PDU-log
 * lines of both directions.
 *
 * Everything read from a peer is bounded: a request line by
 * HTTP_MAX_REQUESTLINE, a header block by RFC822_MAX_FIELDS, _LINE and
 * _BLOCK, a body (announced or chunked, either direction) by HTTP_MAX_BODY,
 * checked before room is reserved, and every read by its deadline. A request
 * whose framing cannot be trusted (a bad or doubled Content-Length, a
 * transfer coding other than chunked, a broken chunk) is answered 400 and
 * its connection closed, so that no byte of it is ever read as the next
 * request.
 *
 * Nothing this module logs or writes to a PDU log shows a credential: the
 * value of an Authorization header and every PASSWORD value of a query,
 * form or JSON body are written as "***".
 *
 * Threads: each request and response object belongs to the one thread that
 * serves its connection (an instance's worker); the module keeps no shared
 * state besides the key of its credential digests, made once.
 *
 * The HTTP client connector: http_func_setup installs the operations of an
 * HTTP connector; http_serve is the instance loop of an OUTGOING one (one
 * request in flight per instance, the reply read on the same connection
 * and turned into the message's result); http_send_qepdu and http_read_data
 * are the same exchange for the state-machine mode. The framework's tests
 * answer http_func_setup and http_serve with the doubles of
 * tests/support/doubles/modules/http.cpp. */
#ifndef ZORV_HTTP_H
#define ZORV_HTTP_H

#include <stdint.h>
#include <tcutil.h>

#include "cookie.h"
#include "deadline.h"
#include "io.h"
#include "mutex.h"
#include "pbuf.h"
#include "profilingtype.h"
#include "queuetypedefs.h"
#include "rfc822.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct url_t;

struct qepdu_t;

/* Installs the operations of an HTTP connector and creates the module
 * state (the keyword queues' lock) the first time. */
void http_func_setup(struct connector_t *connector);
/* The instance loop of an OUTGOING HTTP connector; returns when the
 * instance is to end. */
int http_serve(struct connectorthread_t *ct);
/* frees the module state at shut-down */
void http_cleanup(void);
/* The HLR look-ups' lock and reply map, made by the first http_func_setup
 * (NULL before): the map is read and written only under the lock. */
struct mutex_t *http_hlr_lock(void);
TCMAP *http_hlr_map(void);

/* ---- bounds ------------------------------------------------------------------ */

/* bytes of a body, either direction, announced or chunked */
#define HTTP_MAX_BODY (16 * 1024 * 1024)
/* characters of a request line */
#define HTTP_MAX_REQUESTLINE 4094
/* characters of a chunk-size line, and of the line that ends a chunk */
#define HTTP_MAX_CHUNKLINE 2048
#define HTTP_MAX_CHUNKEND 64
/* the pieces a response body is read in */
#define HTTP_READ_PIECE 2049

/* ---- types --------------------------------------------------------------------- */

typedef enum http_method_t {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3
} http_method_t;

typedef enum http_encoding_t {
    HTTP_ENCODING_NONE = 0,
    HTTP_ENCODING_CHUNKED = 1
} http_encoding_t;

/* the statuses the system itself uses; a status field is a plain int and
 * keeps any other number a peer sends */
typedef enum http_status_t {
    HTTP_STATUS_100_CONTINUE = 100,
    HTTP_STATUS_200_OK = 200,
    HTTP_STATUS_202_ACCEPTED = 202,
    HTTP_STATUS_204_NOCONTENT = 204,
    HTTP_STATUS_400_BADREQUEST = 400,
    HTTP_STATUS_401_UNAUTHORIZED = 401,
    HTTP_STATUS_402_PAYMENTREQUIRED = 402,
    HTTP_STATUS_403_FORBIDDEN = 403,
    HTTP_STATUS_404_NOTFOUND = 404,
    HTTP_STATUS_406_NOTACCEPTABLE = 406,
    HTTP_STATUS_408_REQUESTTIMEOUT = 408,
    HTTP_STATUS_500_INTERNALSERVERERROR = 500,
    HTTP_STATUS_501_NOTIMPLEMENTED = 501,
    HTTP_STATUS_503_SERVERBUSY = 503
} http_status_t;

/* body types; http_contenttype_line gives the header line of each */
typedef enum http_contenttype_t {
    HTTP_CONTENTTYPE_NONE = -1,
    HTTP_CONTENTTYPE_HTML = 0,
    HTTP_CONTENTTYPE_TEXT = 1,
    HTTP_CONTENTTYPE_MM1 = 2,
    HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
    HTTP_CONTENTTYPE_EAIF = 4,
    HTTP_CONTENTTYPE_MM7 = 5,
    HTTP_CONTENTTYPE_PAP = 6,
    HTTP_CONTENTTYPE_FORMURLENCODED = 7,
    HTTP_CONTENTTYPE_SOAP = 8,
    HTTP_CONTENTTYPE_JSON = 9,
    HTTP_CONTENTTYPE_XML = 10,
    HTTP_CONTENTTYPE_MM1_MESSAGE = 11
} http_contenttype_t;

/* one per-recipient result of a submission */
typedef struct http_response_part_t {
    int status;
    vbuf_t id;
    vbuf_t text;
} http_response_part_t;

/* One HTTP request: server side, the request being read with the reply
 * being prepared for it; client side, the request being built. */
typedef struct http_request_t {
    int charset;       /* charset code of the body; -1 until known */
    int contentlength; /* server: announced, then the bytes read (negative after a
                        * read error) */
    int forceclose;    /* 1: the connection closes after this exchange */
    http_method_t nmethod;
    int protocol;      /* 10, 11; 0: no HTTP framing (the reply writer writes nothing) */
    http_contenttype_t request_contenttype;
    http_contenttype_t response_contenttype;
    int status;        /* of the reply to write (http_status_t) */
    http_encoding_t transferencoding; /* as announced, then as chosen for the reply */
    int willkeepalive; /* the reply was written for a connection that stays open */
    int wwwprompt;     /* a 401 reply asks for Basic credentials */
    char *authpassword, *authusername; /* owned: from a Basic Authorization header */
    char *method;      /* owned: the method word when none of GET, POST, HEAD */
    char *remote_host, *remote_port; /* owned: X-Forwarded-For, X-Forwarded-SourcePort */
    char *soapaction;  /* owned */
    const char *statusline; /* reason phrase instead of the built-in one; not owned */
    pbuf_t *headers;   /* rfc822_headerfield_t as read, in order; NULL when none.
                          Read-only: the fields and their texts are the
                          request's own storage */
    pbuf_t response_parts; /* http_response_part_t, owned */
    vbuf_t *auth;      /* owned: ready Authorization line(s) to send; NULL when none */
    vbuf_t *data;      /* owned: the body read or to send */
    vbuf_t *request_headers; /* owned: extra header lines, each ending in CR LF */
    vbuf_t host;
    vbuf_t statustext; /* the reply body */
    vbuf_t url;        /* server: the target's path with its query; client: path and
                        * query to request */
    struct connectorchild_t *cc;   /* not owned */
    struct connectorthread_t *ct;  /* not owned */
    cookiejar_t *jar;  /* owned: server side, the request's cookies */
    char *username;    /* owned: the user the request was authorised as */
    /* the readers' own state: the 400 text of a framing fault the header
     * parser found (static), and the Content-Length announced (-1: none) */
    const char *framing_error;
    int64_t announced_length;
} http_request_t;

/* One response read by a client. */
typedef struct http_response_t {
    int forceclose; /* the peer will close: HTTP/1.0 or "Connection: close" */
    int protocol;   /* 10 or 11; starts at 10 */
    int status;     /* starts at -1; the status read, or a negative read error */
    http_encoding_t encoding;
    vbuf_t *data;   /* owned: the body */
    pbuf_t *headers; /* owned rfc822_headerfield_t; NULL when none */
    cookiejar_t *jar; /* the caller's, not owned: receives Set-Cookie values */
    vbuf_t id, hlrstatus, imsi, mcc, mnc, msc; /* filled by the web-service readers */
} http_response_t;

/* The context of the response-header parser. */
typedef struct httparg_t {
    int contentlength; /* -1 until a Content-Length is seen */
    http_response_t *res;
    struct connectorchild_t *cc; /* for logging and the cookie host */
    int invalid;       /* a Content-Length that is no plain number, or two that differ */
    int toolarge;      /* a Content-Length above HTTP_MAX_BODY */
} httparg_t;

/* ---- objects --------------------------------------------------------------------- */

/* charset -1, protocol 11, request_contenttype -1, everything else empty */
http_request_t *http_request_create(void);
/* Frees what the request owns; the object and some of its storage (up to
 * 64 KiB a buffer) are kept for the thread's next http_request_create. */
void http_request_free(http_request_t *req);
http_response_t *http_response_create(void);
void http_response_destroy(http_response_t *res);
http_response_part_t *http_response_part_create(void);
void http_response_part_free(void *part);

/* The header line (with CR LF) of a body type; "" for
 * HTTP_CONTENTTYPE_NONE; the HTML line for a value outside the table. */
const char *http_contenttype_line(int type);
/* 1 when a reply of that type may be sent chunked */
int http_contenttype_chunkable(int type);

/* ---- server side: reading a request ---------------------------------------------- */

/* Seconds within which a request's head (request line and header block)
 * must be whole: from the connection for the first request, from the end
 * of the answer before on a kept connection. */
#define HTTP_HEAD_SECONDS 10
/* The session's deadline for the head of its next request (see above). */
void http_head_deadline(const struct connectorchild_t *cc, deadline_t *deadline);
/* Notes that the session's answer is written: the next head's time starts. */
void http_head_answered(struct connectorchild_t *cc);

/* The request line of the next request on the instance's connection,
 * waiting in attempts of one second up to the connector's IDLETIMEOUT
 * (then NULL with *timeout 1: the connection stays) or the head deadline
 * (then NULL with *timeout 0: the connection is to be closed, after a 408
 * when part of a line had come). A request line longer than
 * HTTP_MAX_REQUESTLINE or holding a NUL is answered 400 here and gives
 * NULL (the connection is to be closed). */
http_request_t *http_read_requestline(struct connectorchild_t *cc, int *timeout);
/* Reads and applies the header block and validates the request: 0 to go
 * on; -1 when the connection is to be closed: an error reply was sent (408
 * when the block did not come before the deadline), or the block could
 * not be read. */
int http_read_headers(http_request_t *req, const deadline_t *deadline);
/* Reads the body (Content-Length or chunked) into data: 0 when read;
 * -1 when the connection is to be closed: the body was cut short
 * (contentlength the negative read result, no reply) or its framing was
 * refused (400 sent). A GET has no body read. */
int http_readbody(http_request_t *req, const deadline_t *deadline, FaxData *FD);
/* Applies one request header (the per-field step of http_read_headers). */
void http_parsereqheader(rfc822_headerfield_t *field, http_request_t *req);
void http_parse_http_header_content_type(http_request_t *req, const char *value);
/* value is modified in place */
void http_parse_http_header_authorization(http_request_t *req, char *value);
/* 501 and 400 replies, sent at once */
void http_err_notimplemented(http_request_t *req);
void http_err_badrequest(http_request_t *req, const char *msg);
/* 408: the request did not come whole in time; the connection ends */
void http_err_requesttimeout(http_request_t *req);

/* ---- client side ------------------------------------------------------------------- */

/* 0 when a status was taken, -1 when the line is no status line */
int http_parse_statusline(struct connectorchild_t *cc, http_response_t *res, vbuf_t *line);
/* Applies one response header (Set-Cookie values go into the response's
 * jar with the connector's configured host and path). */
void http_parseheader(rfc822_headerfield_t *field, httparg_t *arg);

/* host and url := those of url, or of the connector's configured address
 * when url is NULL (appended) */
void http_request_set_url(http_request_t *req, struct url_t *url, struct connector_t *connector);
/* "Authorization: Basic " and the one-line Base64 of user ":" password,
 * CR LF; nothing unless both are given */
void http_addauth_basic(vbuf_t *buf, const char *username, const char *password);
/* A new auth buffer with the Basic credentials of url (when it has a user),
 * else the connector's XAUTHUSERNAME/XAUTHPASSWORD, else its USERNAME and
 * PASSWORD options. */
void http_genauth_basic(http_request_t *req, struct connector_t *connector, struct url_t *url);
/* http_genauth_basic when the connector uses Basic authentication; 0 */
int http_request_set_auth(http_request_t *req, struct connector_t *connector, struct url_t *url);
/* Appends each live HTTP_HEADERS option of the entry as one header line.
 * A value holding CR, LF or NUL (after its trailing CR and LF characters),
 * one that is not "Name: value", or one naming Content-Length or
 * Transfer-Encoding is dropped with a WARNING: it would add a header of
 * its own or change the request's framing. */
void http_request_add_qe_headers(http_request_t *req, QE *qe);
/* Writes the request in one write: 0; -1 for a short write or a NULL FD;
 * -2 without connection. */
int http_send_request(http_request_t *req, FaxData *FD, int forceclose, cookiejar_t *jar);
/* Reads one complete response; never NULL; a negative status is a read
 * error (-1 also: no status line, a bound passed, refused framing). The
 * caller destroys it. */
http_response_t *http_read_reqresponse(struct connectorchild_t *cc, FaxData *FD,
                                       const deadline_t *deadline, cookiejar_t *jar);
http_response_t *http_read_reqresponse_cc(struct connectorchild_t *cc, FaxData *FD,
                                          const deadline_t *deadline, cookiejar_t *jar);
void http_logpdu_response(struct connectorchild_t *cc, http_response_t *res);

/* ---- server side: replies and callers ------------------------------------------------ */

/* The reply on the request's connection: the result of the last write
 * (bytes written, negative on failure); 0 for protocol 0. */
int http_send_response(http_request_t *req);
/* From now on this thread's responses to cc's requests are held, not
 * written, until http_release_responses, which writes them in one go when
 * send is set (0, or below 0 when the write failed) or drops them. */
void http_hold_responses(struct connectorchild_t *cc);
int http_release_responses(struct connectorchild_t *cc, int send);
int http_send_response_fb(http_request_t *req, BUFF *fb);
/* the status line and header block only */
int http_basic_header_fb(http_request_t *req, BUFF *fb);
/* PDU log of a request (isreply 0) or reply (1), read (incoming 1) or
 * written */
void http_pdudump(struct connectorchild_t *cc, http_request_t *req, int incoming, int isreply);
/* The server name of replies: the connector's SYSTEMTYPE, else "Vantrel"
 * and the release. */
const char *http_servername(struct connector_t *connector);
/* Authorises the caller: 0, else the access result code with status 401
 * (402 for 16, not enough credits). *usernamep (when given) receives a
 * copy of the authorised user's name. */
int http_authorize(struct connectorchild_t *cc, http_request_t *req, const char *username,
                   const char *password, const char *impersonated, char **usernamep,
                   const char *credits_column);
/* 1 when the session already carries a suitable user: the impersonated
 * user or the user name given equals the session's user, or neither is
 * given. A password given is trusted only when it is the one the session
 * logged in with (http_authorize keeps a keyed digest of it), so a wrong
 * one makes the caller log in afresh. *current_user receives a copy of the
 * name. */
int http_already_logged_in(struct connectorchild_t *cc, const char *username,
                           const char *password, const char *impersonated, char **current_user);
/* "POST", "HEAD", or "GET" (also for an unknown method) */
void http_request_append_method(http_request_t *req, vbuf_t *out);

/* ---- the HTTP client connector ------------------------------------------------------- */

/* the state-machine mode's session state (the session's protoinfo) */
typedef struct http_out_ct_t {
    int smscop;        /* the SMSCOP of the request in flight */
    profiling_t profdata;
    QE *qe;            /* the message whose reply is awaited; NULL when none */
    cookiejar_t *jar;  /* owned */
} http_out_ct_t;
void http_out_ct_free(void *p);

/* Builds and writes the request of one message: 0 when written, 13 when
 * the write failed, another result code when the message could not be
 * encoded. */
int http_send(struct connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar);
/* Reads the reply (interim 100 replies skipped) and interprets it by
 * sub-protocol; *resp always receives the reply (the caller destroys it);
 * *forceclose is set when the peer closes. 0 or -1. */
int http_read_response(struct connectorchild_t *cc, deadline_t *deadline, int *forceclose,
                       http_response_t **resp, cookiejar_t *jar);
/* the protocol's retry decision for a failed operation (level 1) */
void http_update_retries(struct connectorchild_t *cc, int level, int command, int status);
/* SCTS, IMSI, MSC, MCC and MNC of the reply as the entry's options */
void http_save_response_fields(QE *qe, http_response_t *res);
/* a Syniverse HLR reply as a delivery report */
void http_handle_hlr_syniverse(struct connectorchild_t *cc, http_response_t *res);
int http_parse_response_tyntec(struct connectorchild_t *cc, http_response_t *res);
void http_profiling_complete(profiling_t *p, struct connectorchild_t *cc, QE *qe);
/* the state-machine mode's send and read */
int http_send_qepdu(struct connectorthread_t *ct, struct qepdu_t *qepdu);
int http_read_data(struct connectorthread_t *ct, const deadline_t *deadline);
/* The results of a batch: every flat message of list (message_t) handed
 * to the framework with the status and text; the messages' entries pass,
 * the flat records stay in the list. */
void kq_after_send(struct connectorthread_t *ct, pbuf_t *list, int smscop, int status,
                   vbuf_t *text, int flags);
void message_after_send(struct connectorthread_t *ct, struct message_t *m, int smscop, int status,
                        vbuf_t *text, int flags);

ZORV_END_DECLS

#endif
