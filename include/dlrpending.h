/* Receipts set aside: a report whose record is out of reach for a moment
 * (held by another thread, or its remote id not yet filed by a response
 * its connector still owes) waits here instead of holding its reader up,
 * when its protocol can answer it later (dlrinfo_t's later: SMPP, UCP).
 * The reader reads on; the receipts' own thread settles each one when its
 * record is released or filed, when nothing that could file it is owed any
 * more, or when its time is up: the search's second, moved on while the
 * session that owes the response is on its way to it (for a notification
 * owed on another session, at most the longest OPSENTEXPIRES of the
 * connectors that owe it and 10 s from its read). A receipt set aside
 * looks once more in the settling thread's next pass, whatever it waits
 * for: a record filed after the reader's look and before the receipt was
 * set aside is found then. It makes the
 * report, which is stored at once, and then has the protocol write the
 * answer (DLR_LATER_ outcomes). Receipts of one remote id from one
 * connector are settled in the order they were read, and a connector holds
 * a bounded number aside (its window on each instance at least): past it,
 * a new one is not set aside (dlr_pending_search).
 *
 * Threads: the search runs on the reader that read the receipt; the
 * settling on the module's own thread, started with the first receipt set
 * aside and ended by dlr_pending_shutdown. The notes below are called by
 * the records module under a record's busy lock and by the response
 * handling; they take this module's lock only (lock order: busy lock, then
 * this module's lock), and cost one atomic load while nothing is aside. */
#ifndef ZORV_DLRPENDING_H
#define ZORV_DLRPENDING_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* How long a receipt's search may wait for its record, aside or on its
 * reader: after it the record is taken to stay out of reach. */
#define DLR_SEARCH_WAIT_MS 1000

/* A record was filed under the remote id key (past its leading '0's), or
 * a record filed so was released or removed: the receipts aside for key
 * look again. */
void dlr_pending_note_key(const char *key);
/* An operation whose response could file a record left its instance's
 * sent table (answered, expired, withdrawn, given back): number is its
 * place in the order of writing (connector_ops_written). Only one written
 * before a receipt aside was read can move what that receipt waits for;
 * then the receipts waiting for responses count again what is owed, at
 * most once every 10 ms, whatever the responses. Costs one atomic load
 * for any other, and no lock while such a count is already due. */
void dlr_pending_owed_left(unsigned long long number);
/* The instance's session ended: its receipts still aside go, unanswered
 * (their peer sends them again on its next session). Waits for one being
 * settled meanwhile. */
void dlr_pending_session_end(struct connectorchild_t *cc);
/* the receipts of the instance's session still aside */
int dlr_pending_count(struct connectorchild_t *cc);
/* every receipt aside, over all instances (tests) */
int dlr_pending_total(void);
/* the least number of receipts a connector may hold aside, whatever its
 * windows (tests; 0 or less: the built-in 4096) */
void dlr_pending_set_floor(int n);
/* Ends the settling thread; receipts still aside go unanswered. */
void dlr_pending_shutdown(void);

ZORV_END_DECLS

#endif
