/* The HTTP server of INCOMING HTTP connectors (and of the MMS protocols,
 * which share its connection loop): requests read one after another on a
 * kept-alive connection, dispatched by path ("/bin/send" submissions,
 * "/admin/" administration, "/parlayx" notifications, "/hlrlookup"), and
 * the per-recipient results of a submission written as plain text, JSON or
 * XML.
 *
 * Threads: everything runs on the worker thread of the instance that owns
 * the connection; a request object belongs to it. hlrlookup_reply runs on
 * a delivery-report thread and meets the waiting request under the HLR
 * look-ups' lock. */
#ifndef ZORV_HTTPSERVER_H
#define ZORV_HTTPSERVER_H

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorthread_t;
struct connectorchild_t;
struct deadline_t;
struct http_request_t;
struct postdata_t;

/* The loop of one accepted connection; returns when it is to be closed. */
int http_server(struct connectorthread_t *ct);
/* Reads and answers one request: 0 to go on, -1 to close after it, -2
 * when the connection was lost. The deadline is not used. */
int http_read_request_and_process(struct connectorthread_t *ct, const struct deadline_t *dl);
/* Dispatches a complete request, sends its answer; 0. */
int http_action(struct http_request_t *req);
/* Dispatch by path on an HTTP connector: status, reply type and body. */
void http_process_request(struct http_request_t *req);
/* The request's parameter text (not a copy) and its length, NULL when it
 * has none; *data_type receives the content type of a POST body. */
const char *http_request_get_data(struct http_request_t *req, int *lenp, int *data_type);
/* The request's parameters, NULL when they cannot be read. */
struct postdata_t *http_request_parse_postdata(struct connectorchild_t *cc,
                                               struct http_request_t *req);
/* Records one result; its text is message, message2 and message3 joined
 * (each may be NULL). */
void http_request_set_response(struct http_request_t *req, const char *id, int status,
                               const char *message, vbuf_t *message2, const char *message3);
/* The recorded results as the XML or JSON body, unless a body was written. */
void http_request_build_response(struct http_request_t *req);

/* "/bin/send": 0 when at least one destination was taken in, -1 when the
 * connection is to be closed after the answer. */
int http_exec_send(struct http_request_t *req);
/* One destination of a submission into the receive road (on a copy of the
 * entry when dupit is set; the entry is consumed otherwise): 0 or a
 * result code. */
int http_handle_received(struct connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                         vbuf_t *destaddr, struct http_request_t *req, int dupit, int *event);
/* The before_receive plugins, then the receive road (or the report road
 * for an injected report) for one entry, which is consumed: 0 or a result
 * code. */
int http_receive_one(struct connectorchild_t *cc, QE *qe, struct http_request_t *req);
/* "/admin/...": rest is the path from the "/" after "admin". */
void http_exec_admin(struct http_request_t *req, const char *rest, int wanted_response_type);
/* "/parlayx" */
void http_exec_parlay(struct connectorchild_t *cc, struct http_request_t *req);
/* "DeliveredToTerminal" 1, "DeliveryImpossible" 3, anything else 11 */
int parlay_message_status(const char *text);
/* "/hlrlookup" */
void http_exec_hlrlookup(struct http_request_t *req);
/* appends the error document of a look-up error code */
void http_hlrlookup_set_error(struct http_request_t *req, int code);
/* Takes the report message of an HLR look-up (owned from now on) and
 * answers the waiting "/hlrlookup" request of its MESSAGEIDIN. */
void hlrlookup_reply(struct connectorchild_t *cc, QE *qe);

ZORV_END_DECLS

#endif
