/* The connector event log and PDU log, and the retry schemes.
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
/* Puts back an entry the instance could not send: retried when the mail
 * domain failed, the entry is bound to a proxy partner or has its own URL,
 * else queued again unchanged. Ownership passes. */
void retryornotbusy(QE *qe, connectorchild_t *cc);
void message_retryornotbusy(struct message_t *message, connectorchild_t *cc);
/* maxfailedtime = now + length; the connector's holduntil is raised to it
 * when earlier */
void connector_pause(connectorchild_t *cc, int length);

ZORV_END_DECLS

#endif
