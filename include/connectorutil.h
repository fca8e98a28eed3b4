/* The connector event log and PDU log, the retry schemes, and the message
 * text conversion with the per-connector message values (validity,
 * charset, keyword, credit check, display names).
 *
 * Event log: one line per event of a message or a session in the
 * connector's own file (facility LOGFAC_CONNECTOR, file named after the
 * connector), and for the events selected by CONNECTORLOGDB/LOGDB_EVENTS a
 * row in the table connectorlog of the global database profile. The line
 * is: the log time stamp, " (" instance ") ", the event name, " OK" or
 * " ERR", an optional " (" item list ")", then the entry's options and a
 * line feed. Operators and the PDU-log tools parse these lines and rows:
 * their layout is a contract.
 *
 * PDU log: where an instance's PDUs go (file, database or both), the pdulog
 * row and the connection line of a connect, accept or disconnect.
 *
 * Retry schemes: rules read from RETRYSCHEME files that map a failure (its
 * level, the operation and the error code) to the retry decision an
 * instance acts on. The rules belong to the connector's configuration
 * block (connconf_t.retryscheme) and are never changed once published.
 *
 * Any thread may log. Secrets (PASSWORD, NEWPASSWORD) are written as "***"
 * in event lines. */
#ifndef ZORV_CONNECTORUTIL_H
#define ZORV_CONNECTORUTIL_H

#include <sys/socket.h>
#include <sys/time.h>

#include "connector.h"
#include "list.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct message_t;

/* ---- event log ------------------------------------------------------------------- */

/* logdata_t.flags */
#define LOGDATA_OK 0x1            /* "OK", else "ERR" */
#define LOGDATA_ORPHANED 0x2      /* "orphaned" */
#define LOGDATA_DLR 0x4           /* "dlr" */
#define LOGDATA_NOTIFICATION 0x8  /* "notification" */
#define LOGDATA_BEGIN 0x10        /* "begin" */
#define LOGDATA_END 0x20          /* "end" */
#define LOGDATA_QUERY 0x40        /* "query" */
#define LOGDATA_DELETE 0x80       /* "delete" */
#define LOGDATA_MODIFY 0x200      /* "modify" */

#define LOGDATA_NOTESIZE 1024

/* One event record: made by the caller, consumed by connector_log. */
typedef struct logdata_t {
    int errcode;        /* result code of the event */
    int flags;          /* LOGDATA_ */
    const char *reason; /* free text, not owned; NULL: none */
    QE *qe;             /* the entry, not owned, or NULL */
    qepdu_t *qepdu;     /* the part, not owned, or NULL */
    vbuf_t *udhbuf;     /* owned, or NULL */
    vbuf_t notebuf;     /* the head of the written line: the row's reason */
    char notebuf_space[LOGDATA_NOTESIZE];
} logdata_t;

/* names of the events in the log, by connector_event_t */
extern const char *const connectorevents[16];

logdata_t *logdata_create1(int flags, int errcode);
/* an empty reason counts as none */
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
void logdata_free(logdata_t *record);

/* Writes one event at level to the instance's connector file (and the
 * database row when asked for) and frees the record on every path. */
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *record);
/* Attaches the entry and marks the record by the entry's MSGTYPE (5 "dlr",
 * 15 "query", 16 "delete", 17 "modify"); an entry of type 20 is not
 * logged. Logs at INFO; the record is consumed. */
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *record);
/* Event SEND for one part of an entry; the record is consumed. */
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *part, logdata_t *record);
/* The connectorlog row of an event (connector_log calls it); now is the
 * second of the line's time stamp. */
void logdata_savedb(connectorchild_t *cc, connector_event_t event, logdata_t *record, time_t now);

/* ---- PDU log --------------------------------------------------------------------- */

#define LOGPDU_FILE 0x1 /* the connector's PDU log file */
#define LOGPDU_DB 0x2   /* the pdulog table */

/* Where the instance's PDUs go (LOGPDU_ bits). PDULOGDB without a global
 * database profile is warned about once and switched off. */
int connector_logpdu(connectorchild_t *cc);
/* One pdulog row: incoming non-zero "R", else "W"; trn and status are left
 * out when negative; cmdbuf the operation text, pdubuf the PDU text (NULL:
 * an empty PDU). Nothing without a connection of the global profile. */
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const vbuf_t *cmdbuf, const vbuf_t *pdubuf);
/* The line of a connect (event 0) or disconnect (event 1): error negative
 * an errno (as its absolute value), positive a management-protocol error;
 * addr, remoteport and ssl_version may be NULL. Written only when
 * connector_logpdu gives a destination. */
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remoteip, const struct sockaddr *addr,
                                 const char *remoteport, const char *ssl_version);

/* ---- retry schemes --------------------------------------------------------------- */

/* retryinfo_t.flags and connectorchild_t.retryflags */
#define RETRY_FLAG_RETRY 0x1         /* retry the message (else it fails) */
#define RETRY_FLAG_PAUSE_DOMAIN 0x2  /* pause the mail domain (MX connectors) */
#define RETRY_FLAG_CONNFAIL 0x4      /* the failure counts against the connection */
#define RETRY_FLAG_ANY_ERROR 0x4000  /* the rule matches every error */
#define RETRY_FLAG_ANY_COMMAND 0x8000 /* the rule matches every command */

#define RETRY_LEVEL_CONNECTION 0
#define RETRY_LEVEL_MESSAGE 1

typedef struct retryinfo_t {
    int level;
    int command_low, command_high;
    int error_low, error_high;
    int retrytime;
    int connects;
    int maxsleep;
    int maxconnects; /* not used */
    int flags;
    struct timeval holddelay;
} retryinfo_t;

/* A new linked list with the rules of every file named in names (vbuf_t
 * file names), in order. */
list_t *connector_retryscheme_loadlist(const pbuf_t *names);
void connector_retryscheme_load(const char *name, list_t *list);
/* 0, or -1 for a line of fewer than three fields (its file is then read no
 * further) */
int connector_retryscheme_load_line(list_t *list, vbuf_t *line);
void connector_retryscheme_destroy(list_t *list);
/* The predicate of the search: rule against a key holding the failure's
 * level, command and error (command_low and error_low). */
int connector_match_retryinfo(void *rule, const void *key);
/* Decides the retry values of one failure on the instance's own thread:
 * retryflags, retrytime, maxfailedconnects, maxfailedsleep, holddelay, and
 * for an OUTGOING connector's connection-level failure the connector's
 * holduntil (never earlier than it was). */
void connector_update_retries(connectorchild_t *cc, int level, int command, int error);
/* The same with hold 0: the retry values are decided but the connector is
 * not held (a refresh renewing the values of a failure that is over). */
void connector_update_retries2(connectorchild_t *cc, int level, int command, int error,
                               int hold);
/* Puts back an entry the instance could not send: retried when the mail
 * domain failed, the entry is bound to a proxy partner or has its own URL,
 * else queued again unchanged. Ownership passes. */
void retryornotbusy(QE *qe, connectorchild_t *cc);
void message_retryornotbusy(struct message_t *message, connectorchild_t *cc);
/* 1 while the connector is held past now (its holduntil, read under
 * reroutelock) */
int connector_held_at(connector_t *c, const struct timeval *now);
/* maxfailedtime = now + length; the connector's holduntil is raised to it
 * when earlier */
void connector_pause(connectorchild_t *cc, int length);

/* ---- message text and per-connector message values ------------------------------------ */

/* The state of one conversion (recode): the outputs that may still hold the
 * text (NULL when not wanted, set back to NULL when the text cannot be
 * represented in it) and a scratch string for one GSM character. The
 * stripped outputs never close: a run of characters they cannot hold
 * becomes one blank. */
typedef struct recode_output_t {
    vbuf_t *scratch;
    vbuf_t *vbuf_gsm_p, *vbuf_stripped_gsm7_p;
    vbuf_t *vbuf_latin1_p, *vbuf_stripped_latin1_p;
    vbuf_t *vbuf_utf8_p, *vbuf_utf8_json_p, *vbuf_utf16_p;
    int stripped_gsm7_skip, stripped_latin1_skip; /* the previous character was replaced */
} recode_output_t;

/* Sets the received text of an entry (msglen bytes in the entry's CHARCODE)
 * converted for keeping; returns its byte length. */
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *msg, int msglen);
/* The entry's text converted for sending on the instance's connector into
 * vbuf; returns the charset of the result, which *dest_charcode (when
 * given) receives as well. */
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode,
                                int *dest_charcode, vbuf_t *vbuf);
/* The common conversion (type MAPPINGTYPE_IN or MAPPINGTYPE_OUT of
 * mapping.h); returns the charset of vbuf, which is emptied first. A text
 * for sending that is not empty and converts into nothing (no allowed
 * encoding holds it, or no character of it can be read) gives charset 0
 * and no byte, with a WARNING: connector_text_lost tells the caller. */
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed_output_encodings, int type, const char *msg, int len,
                             vbuf_t *vbuf);
/* 1 when the entry's text of len bytes, converted for sending into out
 * with the result charcode (connector_formatmessage2 or _out), came out as
 * nothing: it must not be sent, and the message fails as undeliverable
 * (11). A report's text is never lost: its protocol makes it of its fields. */
int connector_text_lost(const QE *qe, int len, int charcode, const vbuf_t *out);
/* Appends the text in the best of the allowed encodings (QAP_ENCODING_
 * bits); its charset, 0 (nothing appended) when none fits. */
int recode(const char *msg, int len, int src_charcode, vbuf_t *vbuf, int allowed_output_encodings);
/* 1 when the text is kept as it is rather than converted */
int recode_keep_it(int src_charcode, int allowed_output_encodings, int type);
/* Feeds every character of the text to recode_appender. */
void recode_read(recode_output_t *ro, const char *msg, int len, int src_charcode);
void recode_appender(recode_output_t *ro, int codepoint);
/* the internal charset for a text of charcode */
int charcode_other(int charcode, int text_charcode);
/* the entry's CHARCODE, or the general DEFAULT_CHARCODE_TEXT when unset */
int connector_getcharcode(connector_t *connector, const QE *qe);

/* The validity period of a received entry (foundvp: the decoded seconds,
 * INT_MIN for none). */
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp);
/* The validity period to send, INT_MIN for none. */
int connector_get_vp(connector_t *connector, const QE *qe);
/* The keyword to send as a new string (zorv_free), *len its length; NULL
 * when the entry has none. */
char *connector_getkeyword(connector_t *connector, const QE *qe, int *len);
/* 0, or the credit module's result code for one part (logged) */
int cc_check_credits(connectorchild_t *cc);
/* "IN", "OUT" or "UNK" */
const char *connector_gettypestr(int type);

ZORV_END_DECLS

#endif
