/* Pending operations, sent-operation records and the adaptive send window
 * of an instance's session.
 *
 * Stand-in: the records and their creation and release are provided here
 * (src/connectorout.cpp); the send window, the writing of pending operations
 * and the adaptive window's measurements come with the module's own issue
 * and are declared for their callers. */
#ifndef ZORV_CONNECTOROUT_H
#define ZORV_CONNECTOROUT_H

#include <time.h>

#include "connector.h"
#include "profilingtype.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* oppending_t.flags */
#define OPPENDING_MESSAGE 0x1       /* a message operation: throttle and MSGDELAY */
#define OPPENDING_WANTS_RESPONSE 0x2 /* counts against the window */
#define OPPENDING_ACTIVITY 0x4      /* writing it sets the instance's lastop */
#define OPPENDING_FINISHES_ENTRY 0x8
#define OPPENDING_LOGIN 0x10
#define OPPENDING_LOGOUT 0x20

#define OPPENDING_BUFSIZE 4096

typedef struct oppending_t {
    int flags;
    int trn;
    time_t timestamp;
    unsigned long operation;
    qepdu_t *qepdu;               /* not owned */
    vbuf_t vbuf;                  /* over databuf */
    char databuf[OPPENDING_BUFSIZE];
} oppending_t;

/* opsent_t.flags */
#define OPSENT_LOGIN 0x1
#define OPSENT_LOGOUT 0x2

typedef struct opsent_t {
    int flags;
    int trn;
    time_t created;
    time_t expires;
    unsigned long operation;
    qepdu_t *qepdu; /* owned */
    profiling_t profdata;
} opsent_t;

#define CC_WINDOWSIZE_MAX 100

struct cc_windowsize_t {
    int ws;    /* 1 to 99 */
    int wsmax;
    int delta; /* +1 or -1 */
    int nops;
    int start_msecs;
    time_t start; /* 0: no period running */
    int mps[CC_WINDOWSIZE_MAX];
    int usage[CC_WINDOWSIZE_MAX];
};

/* ---- splitting an entry into parts ------------------------------------------ */

/* an empty part (empty address and text buffers); qepdu_free releases it
 * with its header (NULL does nothing) */
qepdu_t *qepdu_create(void);
void qepdu_free(void *qepdu);
/* Appends the entry's parts to parts (qepdu_t, freed by the caller's
 * list): 0, or a gateway result code with *event (when given) the event to
 * log. Parts appended before a failure stay in the list. */
int connector_split(connectorchild_t *cc, pbuf_t *parts, QE *qe, connector_event_t *event);
/* The text to send for the entry, converted, into out; its charset in
 * *charcode and the entry's text flags (QE_MESSAGE_) in *message_flags. 0,
 * or 11 when a mail text does not parse. */
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode, int *message_flags);
int connector_disabled_downgrade(connector_t *connector, int charcode, const struct udh_t *udh);
int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed);

/* Received long messages: the entry itself (without PRE_SPLIT), or one
 * entry per part appended to entries (the last part is the entry itself;
 * the others are copies with new ids). 0, or the split's code (the entry
 * then stays with the caller). connector_pre_split also checks the user's
 * credit for that many parts. */
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                vbuf_t *destination, pbuf_t *entries, connector_event_t *event);
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                        pbuf_t *entries, connector_event_t *event);
/* The code to answer on a relayed session whose partner answered rc,
 * translated between UCP and SMPP through the connector's code maps;
 * errmess (emptied first) may receive the map's text. */
int connector_proxied_error(connectorchild_t *cc, int rc, int defvalue, vbuf_t *errmess);

struct message_t;
/* The flat-message form of the entry for the protocols that send one,
 * with the flag words of the session context: 0, or 2 with a result code
 * in *status (5 for a missing entry or message). */
int qe_unpack(connectorthread_t *ct, QE *qe, struct message_t *message, int *status);

/* ---- delivery-report decisions on the way out ------------------------------------ */

/* 1 when the gateway must make the entry's report itself */
int connector_generate_dlr(connector_t *connector, QE *qe, int status);
/* 1 when the connector's protocol delivers reports from its peer */
int connector_dlrsupport(connector_t *connector);
/* the final status of a finished send: flags bit 0x1000000 every part
 * acknowledged */
#define CONNECTOR_ALL_ACKED 0x1000000
int connector_qap_status_after_send(connectorthread_t *ct, int flags);
/* the request value to send; *forced (when given) set when forced */
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
/* the request value the protocol puts into the submission; may register
 * it with the report store */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *source, const char *destination);

/* ---- termination ------------------------------------------------------------------------ */

/* event_flags: LOGDATA_ bits of the event line, and this bit for the
 * silent termination of a merged message's received parts */
#define CONNECTOR_TERMINATE_SILENT 0x4000000
/* Ends the entry (its merged parts first, silently; a container part by
 * part): event line, route log, delivery report, charge, queue removal,
 * release. The entry is gone afterwards. errbuf may be NULL. */
void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                            int status, int errorcode, vbuf_t *errbuf);
void connector_terminateqe(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                           int status, int errorcode);
/* ends the queued entry with this id, wherever it waits, as DELETED on its
 * connector; an id in no queue does nothing */
void connector_delete_qe(connectorchild_t *cc, const char *id);
/* ends one entry that is not a container */
void connector_terminateqepart(connectorchild_t *cc, QE *qe, connector_event_t event,
                               int event_flags, int status, int errorcode, vbuf_t *errbuf);

oppending_t *oppending_create(void);
/* frees the operation and its bytes, not its part */
void oppending_free(void *op);
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
/* Removes from pending_messages and then from pending_replies (each under
 * its lock) every operation for which func(op, arg) returns non-zero; func
 * frees what it removes. */
void cc_foreach_pending(connectorchild_t *cc, int (*func)(oppending_t *op, void *arg), void *arg);
/* Removes and frees, with their parts, the pending operations whose part
 * belongs to an entry with the id of qe. */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);

ZORV_END_DECLS

#endif
