/* Delivery-report records: every message that left with a report request
 * has one, in memory (id index, remote-id index, and lists ordered by
 * creation, expiry and expiry-report time) with a copy in the store of
 * dlr-db.h.
 *
 * Threads: records are made and updated on the threads that route and
 * send, matched on reader and worker threads, swept on the main thread and
 * searched by cancel and modify requests on session threads. The records
 * are kept in stripes by id; a record meets the others of its stripe at
 * the stripe's lock, its busy lock, which guards the stripe's indexes and
 * lists and its records' busy and flags; the remote-id index has stripes
 * of its own by key, each with a lock taken inside a busy lock, never the
 * other way round. The other fields of a record are written only by the
 * holder of the record. A record's store writes are decided under its busy
 * lock and made after it is given up (the write queue of dlr-db.h keeps
 * each record's writes in order); every call below that writes returns
 * once its writes are in the store, unless the thread defers them
 * (dlr_defer_writes). Lock order: one busy lock (every busy lock in
 * ascending order, the size trim only), then one index lock, then the
 * store's write queue; the store's commit runs with no busy lock held. An
 * instance's user lock is never taken with a busy lock held.
 *
 * Holding: each look-up that hands a record out takes a hold (busy + 1),
 * and each holder calls dlr_release once. A held record is not handed to a
 * second look-up, trimmed, expired or removed; a removal asked for while it
 * is held happens at the last release. */
#ifndef ZORV_DLR_H
#define ZORV_DLR_H

#include <stdio.h>
#include <sys/time.h>

#include "dlrtype.h"
#include "kwstoretype.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connectorthread_t;
struct dynconf3_t;

/* ---- settings and life cycle --------------------------------------------------------- */

/* Creates the indexes and the lock and opens the store (dlr_db_init); the
 * store's result. */
int dlr_init(void);
/* Reads DLRSSIZE, DLRSSIZE_REJECT, DLRVP, DLR_DELAY, DLR_EXPIRES_STATUS,
 * DLR_EXPIRES_ERROR and PERSISTDLRS (default: the message store's
 * PERSISTFILES). */
void dlr_refresh(struct dynconf3_t *dc3);
/* Writes every record to the store when forced or PERSISTDLRS is off; the
 * records stay in memory. 0, or -1 when a write failed. */
int dlr_flush(int forced);
/* DLRVP: the validity period of report messages */
int dlr_getvp(void);
/* DLR_DELAY: how long report messages wait before they are routed */
struct timeval dlr_getdelay(void);
/* Flushes (unforced), closes the store and frees every record. */
void dlr_shutdown(void);
/* From now on the store writes of records made on this thread wait for
 * dlr_commit_deferred instead of being made before each call returns: a
 * reader that answers a whole read at once commits its records' writes
 * in one go, before it answers. Calls nest. */
void dlr_defer_writes(void);
/* Ends one dlr_defer_writes; the outermost makes every write deferred on
 * this thread (with whatever else is queued then) and returns once they
 * are in the store: 0, or -1 when one failed. */
int dlr_commit_deferred(void);
/* Ends one dlr_defer_writes without making what it deferred: the writes
 * stay queued, owed, until this thread's dlr_commit_owed (or any commit of
 * its records' writes before it). A sender uses it for the saves of the
 * messages whose bytes join its pass's one write. */
void dlr_defer_end(void);
/* Makes the writes this thread owes (dlr_defer_end), unless a
 * dlr_defer_writes is still open: called before bytes leave that the
 * owed saves must precede. 0, or -1 when one failed (the record is saved
 * again at its next release). */
int dlr_commit_owed(void);
/* the main loop's sweep: ancient records, due expiries, then the trim */
void dlr_checkexpire(void);
/* the same at a given program-clock time (the tests' clock) */
void dlr_checkexpire_at(time_t now);
/* number of live records (those waiting for expiry) */
int dlr_count(void);

/* ---- admission and loading ------------------------------------------------------------ */

/* 1 when a new request may be taken (live count below DLRSSIZE_REJECT) */
int dlr_allow_new(void);
/* 0 for a record expired more than a day before now; else 1 while the live
 * count is below DLRSSIZE */
int dlr_allow_load(dlr_t *dlr, time_t now);
/* takes over a loaded record (freed when one of its id is live) */
void dlr_cache_from_load(dlr_t *dlr);

/* ---- loading and export --------------------------------------------------------------- */

struct dirinfo_t;
/* An old-spool file waiting to be read by dlr_import. */
typedef struct dlr_fileinfo_t {
    struct dirinfo_t *dir; /* its spool directory node (not owned) */
    char *path;            /* owned */
} dlr_fileinfo_t;
void dlr_fileinfo_free(dlr_fileinfo_t *info);

/* Reads and deletes the legacy file "dlrs.dat" of the base directory (a
 * missing file is no error); called by dlr_init once the store is open. */
void dlrs_load(void);
/* Remembers one old-spool file, name in the directory path (the spool
 * walk's reader; a NULL name: path is the file), for dlr_import_files; 0. */
int dlr_load(const char *path, const char *name, struct dirinfo_t *dirinfo);
/* Loads every stored record (dlr_db_loadall(!convert)), then reads the
 * remembered spool files (dlr_import_files); 0, or -1 when the store could
 * not be read. */
int dlr_import(int convert);
/* Reads every remembered spool file into a record and saves it (with
 * convert also into the store when PERSISTDLRS is off). A file is deleted
 * only once its record was read in full and saved; one that cannot be
 * opened or read stays on disk. The walk that runs after dlr_import calls
 * this again so that files it found are read in the same start-up.
 * Returns the number of records saved. Main thread, start-up only. */
int dlr_import_files(int convert);
/* Writes every record as a "<dlr>" element of the XML export; 0, or -1 on
 * a write failure. */
int dlr_export(FILE *fp);

/* ---- records of messages --------------------------------------------------------------- */

/* registers the record of a message being queued (request: its value) */
void dlr_add(struct connectorchild_t *cc, QE *qe, int request);
/* The message of id, whose record the last dlr_add on this thread made,
 * was refused after all: that record leaves memory and store. A record
 * dlr_add only updated, or another id, is left alone. (Within a read that
 * stores its messages with its batch, dlr_add itself has the records it
 * made removed should the read's stores fail.) */
void dlr_forget_unaccepted(const char *id);
/* the message is about to be sent by cc with a request value */
void dlr_setsubmitted_or_fake(struct connectorchild_t *cc, QE *qe, const char *source,
                              const char *destination);
/* The next hop accepted the message under remoteid; the record notes cc's
 * connector and account (see dlr_t.accepted_via). */
void dlr_update(struct connectorchild_t *cc, QE *qe, const char *remoteid);
/* the same without touching the note: the id read back from elsewhere,
 * not a new acceptance */
void dlr_update_keyword(struct connectorchild_t *cc, QE *qe, const char *remoteid);
/* caches the record and, with PERSISTDLRS, writes it; the store's result
 * (0 while the thread defers its writes) */
int dlr_save(dlr_t *dlr);
/* gives up one hold */
void dlr_release(dlr_t *dlr);
/* A permanent status finishes the record: it goes (0). Otherwise it is
 * saved and stays (1). The hold is given up either way; NULL gives 1. */
int dlr_keepifneeded(dlr_t *dlr, int status);
/* the record of id, held; NULL when none or held by another */
dlr_t *dlr_extractbyid(const char *id);
/* the same for a message's id; NULL for reports, query responses and
 * modifies and for an empty id */
dlr_t *dlr_extractbyqe(QE *qe);
/* removes the record of a message (dlr_modify_status) */
void dlr_removeforqe(QE *qe);
/* the id under which a message is reported back: PART_ID, else
 * MESSAGEIDIN, else its id text */
const char *dlr_get_zorv_id(QE *qe);
/* The gateway's own report for a message it ends (not a report itself):
 * the record's charge is updated, plugin function 8 sees the report and
 * dlr_send2 builds it; nothing without a record. errorcode becomes the
 * report's MESSAGE_ERROR and errbuf its REASONTEXT. */
void dlr_send(struct connectorchild_t *cc, QE *qe, int status, int errorcode, vbuf_t *errbuf);
/* The instance's session ended: the receipts it read that wait aside for
 * their records go unanswered (dlr_pending_session_end). */
void dlr_clear_unmatched(struct connectorchild_t *cc);

/* ---- report messages ------------------------------------------------------------------- */

/* A report message relayed to a proxy partner carries its record (still
 * held) and the report's status until the partner's side has dealt with
 * it (dlr_post_response); kept in the message's dlr_proxydata. */
typedef struct dlr_response_t {
    dlr_t *dlr;
    int status;
} dlr_response_t;

struct connector_t;

/* Builds the report message of a record (NULL: none) from report info,
 * offers it to the instance's plugins, decides from the record's request
 * value whether the originator gets it, hands it to reception (or to the
 * HLR look-up service) and updates the route log. A record with part ids
 * reports once per part, through each part's own record. The record's hold
 * is given up on every path: finished, kept, or left to the proxy
 * partner's answer. 1 when it ran to the send decision with a record (the
 * OR of the parts' results for parts), 0 without a record or when the
 * message could not be made. id, when given, receives the id reception
 * gave the report message. Runs on the thread that handles the report. */
int dlr_send2(struct connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr,
              const char *destaddr, dlrinfo_t *info, qeid_t *id);
/* The report message with its own options (CONNECTOR when a connector is
 * given, MSGTYPE 5, STATUS, STARTSECS, STARTMSECS), the record's options
 * (none without a record), VP and the route options; due after the
 * record's delay (DLR_DELAY without a record). NULL when the clock cannot
 * be read. */
QE *dlr_createqe(struct connector_t *connector, dlr_t *dlr, int status);
/* dlr_keepifneeded; when the record is finished (0) the keyword-store
 * entry of the reported message goes too (from the report message's
 * SOURCEADDR, DESTADDR and MESSAGEIDIN, on the record's connector). */
int dlr_keep_or_remove(QE *qedlr, dlr_t *dlr, int status);
/* A report message read back from the message store at start-up: when
 * its permanent status finished its record (of the same user), that
 * record goes now. Its removal is written after the report is stored; a
 * kill in between left both, and the receipt the peer sends again for the
 * answer the kill took would match the record and report a second time. */
void dlr_report_loaded(QE *qe);
/* The hook of a report message relayed to a proxy partner: finishes the
 * record it carries, clears the hook, then calls the protocol module's own
 * post_response of the message with status 0. */
void dlr_post_response(struct connectorchild_t *cc1, QE *q, int dlrstatus);
/* The record part of dlr_post_response alone: the record a relayed report
 * message carries is finished or given back (dlr_keep_or_remove with the
 * report's status) and the message's hook cleared. Installed by dlr_init
 * as the entries' free hook (removed by dlr_shutdown), so that a report
 * message freed without an answer (queue deleted, expired, shut down)
 * does not keep its record held. */
void dlr_proxydata_release(QE *q);
/* The report message q was not stored (its read's stores failed): the
 * record it carries is given back as still to be reported, filed for the
 * receipt the peer sends again, and the message's hook cleared. */
void dlr_proxydata_unreported(QE *q);

/* ---- matching incoming reports -------------------------------------------------------- */

/* The state of one search for the record of an incoming report. */
typedef struct dlrfindarg_t {
    const char *keyword;    /* remote id past its leading '0's; NULL: by addresses */
    const char *destaddr;   /* the report's destination */
    const char *sourceaddr; /* the report's source */
    long long keywordint;   /* the remote id as a number 1 .. 2^63 - 2; else 0 */
    dlr_t *perfect;         /* an exact match: ends the search */
    dlr_t *best;            /* the best partial match so far */
    dlr_t *id0;             /* the first record without id met (never chosen) */
    /* A record that would match but another holds (a report being made for
     * it, a send or a cancel at work on it): the search tells it from none
     * and waits for its release. Never chosen, read only under its lock;
     * held_stripe is where the in-memory search met it. */
    dlr_t *held;
    unsigned held_stripe;
    int held_perfect; /* held would be an exact match */
    /* records of the remote id that lie on another road than the report's
     * (their number, and the road the first was taken on) */
    int foreign;
    int foreign_via;
    int minmatchlengthdest;
    int minmatchlengthsource;
    /* tests one candidate; 1 once a perfect record is known */
    int (*func)(struct dlrfindarg_t *arg, dlr_t *dlr);
    dlrinfo_t *info;
    struct connectorchild_t *cc;
    /* The road the report came by: DLR_VIA_NONE takes any record,
     * DLR_ROAD_NEXT_HOP every record but those a client took, another value
     * only records noted with it, and DLR_VIA_CLIENT only those taken over
     * this connector by this account. */
    int via;
    const char *connector;
    const char *account;
    /* With DLRMINMATCHLENGTH 0, the connector the report came over: a
     * record whose remote id that connector's own response filed is taken
     * before any other; the first other one met is noted in other (with
     * other_stripe) and taken only when take_other is set (NULL own: the
     * first record is taken, whoever filed it). */
    const char *own;
    dlr_t *other;
    unsigned other_stripe;
    int take_other;
    /* With own: the connectors that reach own's centre under the same
     * login (one id space: none of their ids can be another centre's);
     * the first record of theirs met is noted in peer (with peer_stripe)
     * and taken, when own has none, before any other one. */
    const char *const *peers;
    int npeers;
    dlr_t *peer;
    unsigned peer_stripe;
    /* With own and alike_first (a centre that connects in, which has no
     * records of its own): the first other record met whose destination
     * ends in the same four characters as the report's is noted in alike
     * (with alike_stripe) and taken at once, before any other one. */
    int alike_first;
    dlr_t *alike;
    unsigned alike_stripe;
} dlrfindarg_t;

/* dlrfindarg_t.via of a next hop's own report (one on an OUTGOING
 * connector); a search's road only, never noted on a record */
#define DLR_ROAD_NEXT_HOP 5

/* Takes over the report (and its qe): finds the record by part id or
 * remote id, and hands record and report to the report builder, or tunnels
 * an unmatched report to DLR_FAILOVER. 1 when something was passed on.
 * The report came over cc's connector and finds what that road may report
 * on (see dlr_extract). */
int dlr_extract_and_send(struct connectorchild_t *cc, const char *sourceaddr,
                         const char *destaddr, dlrinfo_t *info, qeid_t *id);
/* The same for a report injected on a road the operator opened to it
 * (with ALLOW_INJECT_DLR the management protocol's and /bin/send's
 * messages of type 5, Parlay X receipts and driver libraries' reports; the
 * reports of URL-handler plugins): it may name any record. */
int dlr_inject_and_send(struct connectorchild_t *cc, const char *sourceaddr,
                        const char *destaddr, dlrinfo_t *info, qeid_t *id);
/* The record of a remote id (or, with DLRIGNOREKEYWORD, of the report's
 * addresses), held; NULL when none. An injected report finds any record.
 * Otherwise the road follows from cc's connector: a report on an OUTGOING
 * one (a next hop's) finds every record but those a client took; one on
 * an INCOMING PAP or CMGPAP connector only pushes over an OUTGOING one; a
 * delivery status mail on an INCOMING SMTP connector only mails sent with
 * DSN; on every other INCOMING connector, whatever its protocol, the
 * client's receipt finds only records of messages delivered over that
 * connector to that session's account, as does a report without a
 * connector. A next hop's report, with DLRMINMATCHLENGTH 0, takes a record
 * its own connector's response filed first, then one of a connector with
 * the same peer (the same ADDRESS host and USERNAME, OUTGOING), then any.
 * A next hop's final report that finds nothing of those two waits (1 s at
 * most, with a held record's wait) while a response that could still file
 * its record is owed to an operation written before it: by another
 * instance of its connector (connector_responses_owed), or, for a message
 * to the report's destination, by any OUTGOING connector
 * (connector_receipts_owed_to); it looks again after each response. So
 * does an intermediate one that finds only another connector's records
 * while its own connector owes. Runs on a connector's reader or worker
 * thread, no lock held; a report whose protocol answers later (dlrinfo_t's
 * later) is set aside instead of waiting (dlrpending.h). */
dlr_t *dlr_extract(struct connectorchild_t *cc, const char *keyword, dlrinfo_t *info,
                   int injected);
/* the in-memory search over the remote-id index, each candidate weighed
 * under its own busy lock (no lock of the records' held when called); the
 * result is taken out of its list and held */
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keylen);
int dlr_isnode(dlrfindarg_t *arg, dlr_t *dlr);
int dlr_isnode_nokeyword(dlrfindarg_t *arg, dlr_t *dlr);
/* number of equal trailing characters of the two texts */
int dlr_matchend(const char *dlraddr, const char *argaddr);

/* ---- cancelling and modifying ---------------------------------------------------------- */

/* Permission that lets a session cancel and modify every user's messages. */
#define DLR_PERM_ANY_USER 0x20000

/* Cancel search: the local references (messages still queued here; freeing
 * them deletes those messages), and in *forwarded (created) the references
 * of messages already handed to the next hop. Only records of the
 * session's user are searched, every record with DLR_PERM_ANY_USER. The
 * caller frees both lists. */
pbuf_t *dlr_delete_qe(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded);
/* a delete message towards the next hop for each forwarded reference */
void dlr_forward_cancel(struct connectorchild_t *cc, pbuf_t *forwarded, int addrton, int addrnpi);
/* cancels at the next hop every message of the session's user that was sent on */
void dlr_delete_for_user(struct connectorthread_t *ct);
/* a new request value for the matching records of the session's user */
void dlr_modify(struct connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                const char *keyword, int value);
/* a new request value for one queued message */
void dlr_modify_status(struct connectorchild_t *cc, QE *qe, int wantdlr);

ZORV_END_DECLS

#endif
