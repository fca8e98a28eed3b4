/* Orphans: entries that no connector took (no route, or their connector
 * went away). They are held in one global list, oldest first, kept in the
 * message store, routed again after every refresh, and ended with status
 * ORPHANED when the list overflows or expired when their validity passes.
 *
 * The list lives behind one module lock: adding, extracting, walking,
 * expiring and clearing take it, and orphans_reroute swaps the list under
 * it, so an orphan added by any thread while a reroute drains the old list
 * lands in the new one. Terminations, expiries, reroutes and store writes
 * run with the lock released. */
#ifndef ZORV_ORPHANS_H
#define ZORV_ORPHANS_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct dynconf3_t;
struct list_t;

/* the largest number of orphans kept (ORPHANSSIZE, default 10000) */
extern int orphans_maxsize;

/* Creates the list and the fallback instance "orphans,-1" (start-up). */
struct list_t *orphans_init(void);
/* ORPHANSSIZE of the snapshot (NULL: the current one). */
void orphans_refresh(struct dynconf3_t *snapshot);
/* Takes qe over as an orphan; with saveit it is written to the message
 * store first (with a reader's read batch, readbatch.h: listed once the
 * batch is committed, freed when its writes failed). The oldest orphans
 * beyond orphans_maxsize are ended with status ORPHANED. */
void orphan_add(QE *qe, int saveit);
/* Main loop's expiry sweep: a pass at the first call and then at every
 * eleventh. */
void orphans_expire(void);
/* Routes every orphan not on hold again; one that finds no target comes
 * back through orphan_add. */
void orphans_reroute(void);
/* Ends the orphans the session may see (all for an administrator, else its
 * user's own) with status ORPHANED on the session's instance; 0. */
int orphans_clear(struct connectorchild_t *cc);
/* At shut-down: empties the list, writing the orphans to the message store
 * with flush. */
void orphans_flush(int flush);
/* Runs func for every orphan, oldest first, under the module lock; with
 * do_unlock 0 the lock stays held until orphans_unlock. func must not call
 * other functions of this module. */
typedef int (*orphans_func_t)(QE *qe, void *arg);
void orphans_foreach(orphans_func_t func, void *arg, int do_unlock);
void orphans_unlock(void);
/* The first orphan for which func is non-zero, taken out of the list; NULL
 * when none. */
QE *orphans_extract(orphans_func_t func, void *arg);
/* The number of orphans held. */
int orphans_size(void);
/* Frees the list, its orphans (their stored copies kept) and the fallback
 * instance (shut-down). */
void orphans_cleanup(void);

ZORV_END_DECLS

#endif
