/* The management-protocol server: the session loop the connector framework
 * runs on an INCOMING connector of protocol QAP, one call per accepted
 * session on the instance's thread, and the handlers of its operations.
 *
 * Before a successful LOGON frames are read with at most
 * QAP_LOGON_MAX_OPTIONS option lines, and every operation that submits,
 * reads, changes or lists messages, changes the gateway or tells about it
 * (SENDMESSAGE, BEGINBATCH, GETCONNECTORINFO to DELETEMESSAGE, PBCREATE to
 * GETCORVANEINFO) is answered with RETCODE 10 and does nothing; those
 * frames are no activity of the session, which is closed when it has not
 * logged on within 10 s of its accept. After LOGON each handler checks the
 * session user's permission bits. PASSWORD and NEWPASSWORD are printed as
 * "***" in the PDU log file and rows.
 *
 * A request's first byte is awaited for 1 s at a time (the session looks
 * at its instance's flags in between); from its first byte on a frame may
 * pause up to QAP_READ_TIMEOUT between two pieces, and one that does not
 * complete ends the session: reading never resumes inside a frame. While
 * every instance serves a session and connections wait, a WARNING names
 * the connector (at most once a minute). */
#ifndef ZORV_QAPSERVER_H
#define ZORV_QAPSERVER_H

#include <time.h>

#include "profilingtype.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct dbprofile_t;
struct qstats_t;

/* The session loop; returns when the session ends. */
int qap_server(struct connectorthread_t *ct);
/* The jobs of a batch after the BEGINBATCH reply, then the ENDBATCH reply
 * (RETCODE the first non-zero job result; 11 and -2 returned when a frame
 * passed QAP_MAX_FRAME or a line QAP_MAX_LINE: the session must end).
 * 0 otherwise. */
int qap_process_batch(struct connectorthread_t *ct);

/* One request frame: the operation code, -1 when no frame began within
 * 1 s, -2 when the session must end (a frame not completed in its time
 * among the reasons). */
int qap_read_operation2(struct connectorchild_t *cc, qap_oh_t *oh);
/* A reply: without oh only RETCODE = ret, else exactly oh. 0 or -1. */
int qap_post_operation(struct connectorchild_t *cc, int operation, const qap_oh_t *oh, int ret);
void qap_pdudump(struct connectorchild_t *cc, int op, const qap_oh_t *oh, int incoming);
/* 1 when the login was refused (the session ends), else 0 */
int qap_handle_login(struct connectorchild_t *cc, const char *username, profiling_t *prof,
                     qap_oh_t *oh);

/* handlers: each sends one reply; the result of its write */
int qap_handle_send_message(struct connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh);
int qap_handle_get_connector_info(struct connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh);
int qap_do_reload(struct connectorchild_t *cc, int closeall, int op_resp);
int qap_handle_get_connector_queue(struct connectorthread_t *ct, const char *username,
                                   profiling_t *prof, qap_oh_t *oh);
int qap_handle_get_orphans(struct connectorthread_t *ct, const char *username, qap_oh_t *oh);
int qap_handle_query_message(struct connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh);
int connector_query_message(struct connectorchild_t *cc, const char *id, qap_oh_t *oh,
                            const char *username, int isadmin);
int qap_handle_delete_message(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_handle_pb_list(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_handle_request_message(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_handle_connector_hold(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_handle_db_request(struct connectorthread_t *ct, qap_oh_t *oh);
int do_dbrequest(const char *name, const char *sql, qap_oh_t *oh);
int qap_handle_get_first_message(struct connectorthread_t *ct);
int qap_handle_confirm_message(struct connectorthread_t *ct, profiling_t *prof, qap_oh_t *oh);
int qap_handle_get_db_info(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_handle_move_message(struct connectorthread_t *ct, qap_oh_t *oh);
/* 0 with the number moved in *moved, or 5 for a missing or unknown connector */
int qapserver_movemessage(struct connectorchild_t *cc, qap_oh_t *oh, int *moved);
int qap_handle_force_close(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_handle_reschedule_message(struct connectorthread_t *ct, qap_oh_t *oh);
int qap_genplugininfo(struct connectorthread_t *ct, qap_oh_t *oh);

/* reply builders */
void qap_genconnectorinfo(struct connector_t *connector, qap_oh_t *oh, time_t now);
void qap_add_qstats(qap_oh_t *oh, struct qstats_t *qstats, time_t now);
/* a plugin with a request queue: NAME, INSTANCES, QUEUESIZE, the three
 * averages, then its workers (arg: the qap_oh_t) */
void qap_genplugininfo_one(struct http_pluginconfig_t *config, void *arg);
void qap_genplugininfo_thread(struct pluginthread_t *thread, qap_oh_t *oh);
/* 0, or 5 for an unknown profile */
int qap_gendbinfo(const char *dbname, qap_oh_t *oh);
void qap_gendbinfo_one(struct dbprofile_t *profile, qap_oh_t *oh);

/* pull interface */
void qapserver_append_option(qap_option_t *option, void *arg);
void qapserver_appendqe(struct connectorchild_t *cc, QE *qe, qap_oh_t *oh);
void qapserver_appendqe_to(struct connectorchild_t *cc, QE *qe, qap_oh_t *oh);
/* pushes the entry as a SENDMESSAGE request and settles it by the reply */
int qapserver_sendmessage(struct connectorchild_t *cc, QE *qe);
/* the same with the request built already (qapserver_appendqe) */
int qapserver_push(struct connectorchild_t *cc, QE *qe, const qap_oh_t *req);
/* settles a fetched entry: RETCODE 0 delivered, else (absent: 2) the
 * connector's retry rules */
void qapserver_confirmqe(struct connectorchild_t *cc, const qap_oh_t *oh, QE *qe);
void qapserver_add_current_credit(struct connectorchild_t *cc, qap_oh_t *oh);

ZORV_END_DECLS

#endif
