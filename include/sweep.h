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
 * Called on the main thread; sweep_give_way() may be called on any. */
#ifndef ZORV_SWEEP_H
#define ZORV_SWEEP_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* 1 while a stop, refresh or reload waits in the daemon's control segment
 * (0 when no segment is attached: a tool, a maintenance mode, a test) */
int sweep_give_way(void);

/* For tests: called before each unit of a step that gives way (each
 * connector of connector_checkexpire, each batch of dlr_checkexpire) with
 * the step's name; NULL in the daemon. */
extern void (*sweep_slice_hook)(const char *step);

/* sweep_slice_hook, when set, then sweep_give_way() */
int sweep_slice(const char *step);

ZORV_END_DECLS

#endif
