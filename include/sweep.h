/* The main loop's periodic sweep gives way to the control segment.
 *
 * A stop, refresh or reload written by `zorvd --stop` and the like is
 * served by the main thread, which also runs the expiry sweep and the
 * flushes. On a busy gateway a pass of the sweep may take seconds; the
 * steps that walk every connector or every record ask sweep_give_way()
 * between units of their work and return early when it says so. The
 * next pass starts the step again, which finds the work it already did
 * done (an expired entry or record has left its list).
 *
 * Requests that keep coming (an operator's loop of refreshes) could keep
 * a step from ever ending: the main loop then runs a whole sweep, giving
 * way to a stop only (sweep_whole), after a few passes in a row that gave
 * way.
 *
 * Called on the main thread; sweep_give_way() may be called on any. What
 * the main loop sets here (sweep_whole, the step's mark) is the calling
 * thread's own. */
#ifndef ZORV_SWEEP_H
#define ZORV_SWEEP_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* 1 while a stop, refresh or reload waits in the daemon's control segment
 * (0 when no segment is attached: a tool, a maintenance mode, a test; while
 * the calling thread runs a whole sweep, 1 for a stop only); a 1 marks the
 * step running as one that gave way */
int sweep_give_way(void);

/* The main loop's side: while on is 1, what the calling thread asks gives
 * way to a stop only, not to a refresh or reload (a whole sweep). */
void sweep_whole(int on);
/* Clears the mark of the calling thread's step (before the step runs);
 * sweep_step_gave_way() tells afterwards whether it gave way before its
 * end (it is then run again by the next pass). */
void sweep_step_begin(void);
int sweep_step_gave_way(void);

/* For tests: called before each unit of a step that gives way (each
 * connector of connector_checkexpire, each batch of dlr_checkexpire) with
 * the step's name; NULL in the daemon. */
extern void (*sweep_slice_hook)(const char *step);

/* sweep_slice_hook, when set, then sweep_give_way() */
int sweep_slice(const char *step);

ZORV_END_DECLS

#endif
