/* The SMTP client: the command layer of OUTGOING SMTP connectors (replies
 * read and classified, commands written and PDU-logged, log-on with EHLO,
 * STARTTLS and AUTH, the envelope and data commands, the retry decision)
 * and the instance loop that delivers queued entries as mail.
 *
 * Threads: everything runs on the instance's worker thread; smtp_write and
 * smtp_pdudumpraw are also called by the SMTP server on its session's
 * thread. Another thread may abort the connection: writes then fail and
 * reads return at once. */
#ifndef ZORV_SMTP_H
#define ZORV_SMTP_H

#include <stddef.h>

#include "deadline.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct QE;

/* bits of connectorchild_t.authprotocols, filled from the EHLO reply */
#define SMTP_AUTH_PLAIN 0x1
#define SMTP_AUTH_LOGIN 0x2
#define SMTP_AUTH_CRAM 0x4
#define SMTP_EXT_NEED_UTF8 0x10000000 /* the message being sent needs SMTPUTF8 */
#define SMTP_EXT_SMTPUTF8 0x20000000
#define SMTP_EXT_DSN 0x40000000       /* recognised only with the connector's DSN */
#define SMTP_EXT_STARTTLS ((int)0x80000000u)

/* Lines of one reply at most: a server that sends continuation lines
 * without end has its reply refused (code -1) long before the deadline. */
#define SMTP_MAX_REPLY_LINES 1000

/* Reads one reply, all its lines before deadline: *cmd is the code of the
 * last line of four or more characters read (-1 when none, when the reply
 * broke off early, or when it had more than SMTP_MAX_REPLY_LINES lines).
 * argbuf (may be NULL) receives the text of the last line from its fifth
 * character on. 250 lines set the capability bits and max_message_size. */
void smtp_readcmdt(struct connectorchild_t *cc, int *cmd, vbuf_t *argbuf,
                   const deadline_t *deadline);
/* smtp_readcmdt with a deadline of 30 seconds */
void smtp_readcmd(struct connectorchild_t *cc, int *cmd, vbuf_t *argbuf);
/* Writes len bytes (< 0: up to the NUL) and PDU-logs the line without its
 * last two bytes; 0 when every byte was written (also for len 0), else -1. */
int smtp_write(struct connectorchild_t *cc, const char *buf, int len);
/* One line of the PDU log: "<instance> Read|Write <text>" to the file
 * and/or the database as the connector asks; nothing for an empty text. */
void smtp_pdudumpraw(struct connectorchild_t *cc, const char *buf, int len, int incoming);
/* The own domain: the connector option DOMAIN, else "localhost.localdomain" */
const char *smtp_getmydomain(const struct connector_t *connector);
/* AUTH credentials: XAUTHUSERNAME else USERNAME (may be NULL), XAUTHPASSWORD
 * else PASSWORD else "" */
void smtp_get_username_password(const struct connector_t *connector, const char **userp,
                                const char **passp);
/* SMTP_AUTH_PLAIN, _LOGIN or _CRAM to use, 0 when none fits (logged) */
int smtp_get_authtype(struct connectorchild_t *cc);
/* EHLO (HELO when refused and neither XAUTH nor TLS is set): 0 and the own
 * domain appended to domainbuf (may be NULL), or -1 */
int smtp_helo(struct connectorchild_t *cc, int *cmd, vbuf_t *domainbuf);
int smtp_auth_plain(struct connectorchild_t *cc);
int smtp_auth_login(struct connectorchild_t *cc);
int smtp_auth_cram(struct connectorchild_t *cc);
/* Greeting, EHLO, STARTTLS and AUTH: 0 logged on (state BOUND), -1 with
 * *err the last reply code, 454 for TLS failures, -1 without reply. */
int smtp_login(struct connectorchild_t *cc, int *err);
/* MAIL FROM with the DSN, SMTPUTF8 and SIZE parameters that apply
 * (data_length 0: no SIZE); 0 on 250, else -1; *cmd the reply code */
int smtp_mail(struct connectorchild_t *cc, const struct QE *qe, const vbuf_t *from, int *cmd,
              size_t data_length);
/* RCPT TO with NOTIFY and ORCPT when DSN applies; 0 on 250, else -1 */
int smtp_rcpt(struct connectorchild_t *cc, const struct QE *qe, const vbuf_t *to, int *cmd,
              int dlr);
/* DATA, then the data with "\r\n.\r\n" appended to it; 0 on 250, else -1 */
int smtp_data(struct connectorchild_t *cc, vbuf_t *data, int *cmd);
int smtp_rset(struct connectorchild_t *cc);
int smtp_quit(struct connectorchild_t *cc);
int smtp_logout(struct connectorthread_t *ct);
/* The retry decision from a reply code (retryflags and holddelay). */
void smtp_update_retries(struct connectorchild_t *cc, int level, int command, int status);
void smtp_func_setup(struct connector_t *connector);

/* Sends one entry on a logged-on session: 0, or -1 with *err the reply
 * code (or the code chosen for the failure; left as given when there was
 * none) and errbuf (72 bytes) a short text. */
int smtp_send(struct connectorchild_t *cc, struct QE *qe, int *err, char *errbuf);
/* The instance loop of an OUTGOING SMTP connector. */
int smtp_serve(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
