/* Merging of received parts.
 *
 * A connector with MERGE_IN joins the parts of each concatenated message
 * it receives into one message before routing it. merge_in_add takes a
 * part (1 <= sequence number <= number of parts, more than one part),
 * gives the caller an identifier to answer with, keeps the part in memory
 * (the connector's merge_in_entries under merge_in_lock) and in the
 * LevelDB store "merge", and routes it only as part of the merged message,
 * or alone when its set stays incomplete for MERGE_EXPIRES seconds. A
 * worker thread runs the merge pass of every connector once a second;
 * merge_in_init reloads the stored parts, each set with a new full
 * MERGE_EXPIRES. Every finished set leaves no record in "merge".
 *
 * Threads: receiving instances add parts and run their connector's pass;
 * the worker runs every connector's pass. merge_in_lock is held only while
 * sets are checked and finished; routing and queueing happen outside it. */
#ifndef ZORV_MERGE_H
#define ZORV_MERGE_H

#include <time.h>

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;

/* 1 when qe was taken as a part (the caller answers with idbuf, which
 * receives a UUID text: 37 bytes), 0 when the caller handles it as a
 * normal message (not a part, no MERGE_IN, no id). */
int merge_in_add(struct connectorthread_t *ct, QE *qe, char *idbuf);
/* Puts a part (owned from now on) into its set and runs the connector's
 * merge pass; a part outside its set's numbering is dropped. */
void merge_add_part(struct connectorchild_t *cc, QE *qe, time_t now);
/* The merge pass of one connector at now (program clock). */
void merge_connector(struct connector_t *connector, time_t now);
/* Opens the store and reloads its parts (no worker): 0, or -1 when the
 * store cannot be opened. */
int merge_in_open(void);
/* Start-up: merge_in_open, then the worker. */
int merge_in_init(void);
/* Stops the worker (nothing when it is not running). */
void merge_in_shutdown(void);
/* Frees the worker's lock and list and closes the store. */
void merge_in_cleanup(void);
/* Frees a set of parts (the element release of merge_in_entries): every
 * part's record is deleted, the parts still held are freed. */
void merge_in_info_free(void *record);
/* Sends the originator a REJECTED report for one part of a merged message
 * that could not be routed (code: the refusal). Provided by the
 * delivery-report module; without it nothing is sent. */
void merge_report_rejected(struct connectorchild_t *cc, const char *part_id, int code);

ZORV_END_DECLS

#endif
