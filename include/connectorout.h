/* Pending operations, sent-operation records and the send window of an
 * instance's session; splitting entries into parts; the termination of
 * entries.
 *
 * Locks: pending_messages_lock and pending_replies_lock are never held
 * together; opssent_lock is taken briefly inside either of them (never the
 * reverse); an entry's lock (qe_lock) is taken before the pending and
 * sent-operation list locks; threadlock guards the adaptive window record
 * and is never held across a call of this module. */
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
    /* a reply for that session only (connectorthread_t.session_no); 0:
     * the current one */
    unsigned long long session_no;
    vbuf_t vbuf;                  /* over databuf */
    char databuf[OPPENDING_BUFSIZE];
} oppending_t;

/* opsent_t.flags */
#define OPSENT_LOGIN 0x1
#define OPSENT_LOGOUT 0x2

typedef struct opsent_t {
    int flags;
    int trn;
    /* the order it was written in over every instance (set by
     * opsent_table_append, from 1; see connector_responses_owed) */
    unsigned long long number;
    time_t created;
    time_t expires;
    unsigned long operation;
    qepdu_t *qepdu; /* owned */
    profiling_t profdata;
    /* links of the sent-operation table; NULL outside one */
    struct opsent_t *order_prev, *order_next; /* write order */
    struct opsent_t *trn_next;                /* next record with the same trn */
    /* an operation whose response may file a report record, by the last
     * characters of its message's destination (connector_dest_key): its
     * key and its links among the table's records of that key, in write
     * order; keyed 0 when it has none */
    unsigned dest_key;
    int keyed;
    struct opsent_t *key_prev, *key_next;
} opsent_t;

/* ---- the sent-operation table ------------------------------------------------ */

/* An instance's sent operations (connectorchild_t.opssent), in write order
 * and indexed by transaction number: appending, matching a number and
 * taking records out cost the same whatever the window. Several records
 * may share a number (protocols whose numbers wrap). The caller holds the
 * instance's opssent_lock; the table does not own its records between
 * calls, except that opsent_table_free releases what is left with
 * opsent_free. */
typedef struct opsent_table_t opsent_table_t;
opsent_table_t *opsent_table_create(void);
void opsent_table_free(opsent_table_t *table);
int opsent_table_size(const opsent_table_t *table);
void opsent_table_append(opsent_table_t *table, opsent_t *op);
/* Takes every record with this number out and returns the first written
 * (NULL when none); the later ones are appended to others in write order,
 * or freed with opsent_free when others is NULL. */
opsent_t *opsent_table_extract_trn(opsent_table_t *table, int trn, pbuf_t *others);
/* the first written record with this number, left in place; NULL when none */
opsent_t *opsent_table_first_trn(opsent_table_t *table, int trn);
/* Walks the records in write order; those for which pred returns non-zero
 * are taken out and appended to out (in write order). Returns how many. */
typedef int (*opsent_pred_t)(opsent_t *op, void *arg);
int opsent_table_extract_if(opsent_table_t *table, opsent_pred_t pred, void *arg, pbuf_t *out);
/* every record in write order, left in place (func must not take any out) */
void opsent_table_foreach(opsent_table_t *table, void (*func)(opsent_t *op, void *arg), void *arg);
/* Entries whose response is being handled with opssent_lock released
 * (opssent_lock held for each call): claim marks one more response in
 * hand, that of the record op just taken out (its part's entry); release
 * returns 1 when, meanwhile, the entry was to be given back (the caller
 * then gives it back); defer_requeue returns 1 when a response is in hand
 * (that handler will give the entry back). */
void opsent_table_claim(opsent_table_t *table, const opsent_t *op);
int opsent_table_release(opsent_table_t *table, QE *qe);
int opsent_table_defer_requeue(opsent_table_t *table, QE *qe);
/* The lowest number of the operations still awaiting their response or
 * whose response is in hand (from the record's claim to the entry's
 * release) that may file a report record: the first part of a message
 * that asked for a receipt. 0 when none. */
unsigned long long opsent_table_oldest_receipt(const opsent_table_t *table);
/* The same among the operations whose message's destination has the key
 * (connector_dest_key). */
unsigned long long opsent_table_oldest_receipt_to(const opsent_table_t *table, unsigned key);
/* Both at once, for many keys (sorted, each once): the per-key oldest
 * into to[i] (0: none), the overall oldest returned. */
unsigned long long opsent_table_oldest_receipts(const opsent_table_t *table, const unsigned *keys,
                                                size_t nkeys, unsigned long long *to);
/* a record with its part, its measurement released */
opsent_t *opsent_create(void);
void opsent_free(void *op);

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

/* ---- pending operations and the send window -------------------------------------- */

/* Hands an encoded operation over: on the session's writer (context flag
 * 0x2) the pending replies and then the operation are written (the result
 * of connector_send_pending); on any other thread it is queued and the
 * instance woken (0). A reply without a part from a context that names
 * its session (connectorthread_t.session_no) is marked for that session. */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
/* Queues the operation on its list and wakes the instance; a reply marked
 * for a session that is no longer the instance's current one is freed
 * instead (under the replies' lock, which the session's number moves
 * under). */
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Writes one operation: 0 written (or deferred behind the window), -1 not
 * written (session not up, or a short write), -2 no connection or the
 * connection broke (EPIPE, EBADF). The operation is consumed when written
 * or deferred. When it is not written it is freed too (its part stays
 * with the caller), except with keep_unwritten set, where an operation
 * that never reached the wire stays with the caller (*unwritten set). A
 * short write leaves the record of an operation that wants a response in
 * the sent-operation table, so that closing the session settles its entry. */
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize);
int connector_send_pending2(connectorthread_t *ct, oppending_t *op, int check_windowsize,
                            int keep_unwritten, int *unwritten);
/* Writes operations from the head of list (its lock held by the caller):
 * maxcount < 0 all of them, else at most maxcount (one when 0). An
 * operation that could not be written goes back to the head of the list.
 * Returns the number left in the list. The entry of a written operation
 * with OPPENDING_FINISHES_ENTRY is settled (locked, then freed through
 * qe_unlock) by connector_send_replies or connector_send_all_messages once
 * they have released the list's lock. */
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int maxcount);
/* Batched writing on the calling thread for one instance. Between
 * ct_batch_begin and ct_batch_end the operations that connector_send_pending2
 * would write are appended, in their order, to one buffer that goes out in
 * one write at ct_batch_flush or ct_batch_end (or earlier, once it holds
 * CT_BATCH_MAX_BYTES). Each operation's sent record is made before its bytes
 * join the buffer, as for a direct write. The buffer is never held across a
 * wait: callers flush before they wait. A failed or short write of the
 * buffer aborts the connection (CC_F_ABORT) and leaves the records of every
 * operation it carried in the sent-operation table, so that closing the
 * session gives back each of their entries once; the flush and the end then
 * return -2 (0 when everything was written). Replies written from their
 * pending list go out before the list's lock is released, with whatever
 * the batch held before them, since an empty list means written to a
 * thread that waits for them. Operations that must pace the
 * wire themselves (a send throttle, MSGDELAY) are written at once, behind
 * whatever the buffer held. Other threads, and the same thread outside a
 * batch, write as before. */
#define CT_BATCH_MAX_BYTES 65536
void ct_batch_begin(connectorthread_t *ct);
int ct_batch_flush(connectorthread_t *ct);
int ct_batch_end(connectorthread_t *ct);
/* 1 while a batch of this thread is open for the instance and its last
 * write did not fail */
int ct_batch_open(connectorthread_t *ct);
/* every pending reply; 1 when something was written */
int connector_send_replies(connectorthread_t *ct);
/* an answer that must be out before the session ends: on the session's
 * writer (ct->flags 0x2) it was written when it was pushed; any other thread
 * first commits the read under way (cc_read_commit: one that could not be
 * stored ends the session unanswered), then waits, at most timeout_ms,
 * until the writer has emptied the pending replies (the writer holds the
 * list's lock while it writes, so an empty list means written), or the
 * instance terminates or its connection closes */
void connector_wait_replies_written(connectorthread_t *ct, int timeout_ms);
/* pending message operations within the window: -1 the window is full,
 * else 1 when something was written, 0 otherwise; a connection failure
 * sets *dobreak when given */
int connector_send_all_messages(connectorthread_t *ct, int *dobreak);
/* appends a record under opssent_lock and starts its round-trip
 * measurement; the new count */
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
/* the current transaction number, then advanced (by protocol) */
int cc_trninc(connectorchild_t *cc);
/* flags 0x2: (re)create the adaptive record; without it the record goes.
 * 0x1: return with threadlock still held. */
#define CC_WINDOWSIZE_CREATE 0x2
#define CC_WINDOWSIZE_KEEPLOCK 0x1
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
/* counts one response for the adaptive window; measures at most one step
 * per measuring period */
void ct_update_windowsize(connectorthread_t *ct, opsent_t *op);
/* the seconds after which a measuring period ends (more than this many) */
#define CC_WINDOWSIZE_PERIOD 9
/* sends one entry on the session; a failure to start is settled */
void ct_send_qe(connectorthread_t *ct, QE *qe);
/* splits the entry and hands each part to func_send: 0 or a failure code */
int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errormessage);
/* removes (func non-zero) pending operations, messages first, then replies;
 * func frees what it removes */
typedef int (*cc_pending_pred_t)(oppending_t *op, void *arg);
void cc_foreach_pending(connectorchild_t *cc, cc_pending_pred_t func, void *arg);
/* removes and frees, with their parts, the pending operations of the
 * entries with the id of qe */
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
int cc_oppending_for_pdu(oppending_t *op, void *qe);
/* the entry itself taken out of a queue list, or NULL */
QE *connector_queue_extractqe(list_t *list, QE *qe);
/* Installs this module's work in the entry and queue hooks (after-send,
 * queue delete, window reset, pending removal). At start-up, before other
 * threads run. */
void connectorout_install_hooks(void);

/* ---- responses, after-send and expired operations ---------------------------------- */

/* connector_handle_response flags */
#define CONNECTOR_RESPONSE_MAY_BE_GONE 0x1 /* no sent operation of its number is no surprise */
#define CONNECTOR_RESPONSE_ANY_REQUEST 0x2 /* a refusal that answers whatever request has its
                                            * number (SMPP generic_nack, CIMD2 98 and 99) */

/* A response read on the session: status 0 acknowledged, else the peer's
 * code; smscid and errbuf may be NULL. operation is the request operation
 * it answers, as the protocol numbers its sent operations: it settles the
 * sent operation of trn only when that is of the same operation (or with
 * CONNECTOR_RESPONSE_ANY_REQUEST). Another operation's response is logged
 * at WARNING and dropped; the sent operation stays in flight until its
 * own answer or its expiry. */
void connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation, int status,
                               const char *smscid, int response_status, const char *errbuf,
                               int flags);
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
int connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status, vbuf_t *errbuf,
                         int flags);
/* Takes every pending operation and sent record of qe off the instance
 * (their parts are freed; the entry stays), so that nothing reaches an
 * entry that is given back or ended. 1 when a response of it is in hand
 * on another thread: that handler gives the entry back once it is done
 * (connector_retryqe), the caller must not use it again; else 0. */
int cc_withdraw_entry(connectorchild_t *cc, QE *qe);
int connector_ccops_expired(connectorthread_t *ct);
/* As connector_ccops_expired, for a caller that closes the session whenever
 * something expired (the state machine): the general log says why, once a
 * connection. */
int connector_ccops_expired_closing(connectorthread_t *ct);
int connector_handle_expired(connectorthread_t *ct);

/* ---- receipts that come before their message's response ----------------------------- */

/* A centre with several binds may send a message's receipt on one bind
 * before another instance has handled the response that named the
 * message's remote id: the receipt's record is then not yet filed under
 * that id. A receipt's search that finds nothing asks these whether a
 * response that could still file it is owed, and waits for it.
 *
 * The number of the latest operation written so far on any instance: an
 * operation numbered above it was written after the receipt was read, and
 * cannot be what the receipt reports on. */
unsigned long long connector_ops_written(void);
/* Marks cc's thread as waiting for the responses owed to operations
 * numbered up to mark, until connector_receipt_wait_end: the ticket, in
 * the order such waits began (never 0). */
unsigned long long connector_receipt_wait_begin(connectorchild_t *cc, unsigned long long mark);
void connector_receipt_wait_end(connectorchild_t *cc);

/* connector_responses_owed */
#define CONNECTOR_OWED_NONE 0  /* no response that could file the record is owed */
#define CONNECTOR_OWED 1       /* one is: worth waiting for */
#define CONNECTOR_OWED_STUCK 2 /* owed only by instances that wait, in a ring, for each other */

/* Whether an instance of cc's connector other than cc still owes the
 * response to an operation numbered at most mark that may file a report
 * record (the first part of a message that asked for a receipt), or
 * handles one now (cc's own responses come before the receipt on its own
 * connection).
 * cc waits (connector_receipt_wait_begin) with ticket. The instances
 * that owe it may themselves wait for others' responses: when every
 * instance it depends on that way waits, none can move until a wait's
 * time is up. CONNECTOR_OWED_STUCK then goes to the latest of those
 * waits, with the ring's mark in *ring: if the same ring is still there a
 * moment later (a wait just answered takes a moment to move on), it is
 * the one to give way. */
int connector_responses_owed(connectorchild_t *cc, unsigned long long mark,
                             unsigned long long ticket, unsigned long long *ring);
/* The lowest number of the operations that may still file a report
 * record over every instance of the connector (sent and unanswered, or
 * answered and in hand); 0 when none. A receipt read when operations up to
 * mark had been written may yet find its record while this is at most
 * mark. */
unsigned long long connector_receipts_owed_from(connector_t *connector);
/* The key under which a destination's owed operations are counted: its
 * last four characters, which a receipt's destination shares with its
 * message's however either was written (+49..., 0049..., 49...). 0 for a
 * destination too short to tell (then no key is given). */
int connector_dest_key(const char *destination, unsigned *key);
/* The lowest number of the operations still owed (as for
 * connector_receipts_owed_from) that may file a report record, over every
 * instance of every OUTGOING connector but except, for messages whose
 * destination has the key; 0 when none. A next hop's final receipt that
 * finds no record on its own connector may be a receipt for such a
 * message, which another connector to its centre sent (a receive-only
 * twin, a centre that connects in). */
unsigned long long connector_receipts_owed_to(unsigned key, connectorchild_t *except);
/* the same as connector_receipts_owed_from for the one instance */
unsigned long long connector_receipts_owed_by(connectorchild_t *cc);
/* What one instance owes the receipts that wait, and how far its reader
 * has come (connector_owed_walk). */
typedef struct connector_owed_t {
    connectorchild_t *cc;
    connector_t *connector;
    int outgoing;
    /* as connector_receipts_owed_by */
    unsigned long long oldest;
    /* as connector_receipts_owed_to for each of the walk's keys, in their
     * order (0: none owed to it) */
    const unsigned long long *to;
    /* connectorchild_t's answered and progress_ms */
    unsigned long long answered;
    long long progress_ms;
} connector_owed_t;
/* One look at what the instances owe, for many receipts at once: func is
 * called with what each instance of the connectors in only (nonly of
 * them) owes and, when keys are given (nkeys of them, sorted, each once),
 * each instance of every OUTGOING connector; each instance once, its sent
 * table read in one hold of its lock, func called with no lock held. */
void connector_owed_walk(connector_t *const *only, size_t nonly, const unsigned *keys,
                         size_t nkeys, void (*func)(const connector_owed_t *owed, void *arg),
                         void *arg);
/* Waits until a response is handled on any instance after *seen (the
 * count of handled responses, updated), at most ms milliseconds; 1 when
 * one was, 0 when the time passed first. connector_responses_handled
 * gives the count to start from. */
unsigned long long connector_responses_handled(void);
int connector_wait_for_response(unsigned long long *seen, long ms);
/* predicate of opsent_table_extract_if: 1 when the record's part belongs
 * to the entry ctx (QE *); whoever takes the records out calls
 * func_clear_trn and frees them */
int clear_same_qe(opsent_t *op, void *ctx);

ZORV_END_DECLS

#endif
