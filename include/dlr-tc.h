/* Delivery-report records in the Tokyo Cabinet hash file "dlr".
 *
 * Each record is kept under its id text (without terminator) in the
 * record codec's delivery-report form. Saves and removals may come from
 * any thread (the store has its own lock, taken inside the delivery-report
 * busy lock); the load runs on the main thread before the connectors
 * start. Reached through the delivery-report dispatch. */
#ifndef ZORV_DLR_TC_H
#define ZORV_DLR_TC_H

#include "dlr-db.h"
#include "dlrtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* the transient file of a start-up rebuild, beside "dlr" */
#define DLR_TC_REBUILD_NAME "dlr-rebuild"

/* Opens the hash file; flags 1: only an existing file, and any failure
 * counts as success. 0 or -1. */
int dlr_tc_init2(int flags);
int dlr_tc_init(void);
void dlr_tc_shutdown(void);
/* Writes the record and sets DLR_FLAG_IN_TC; 0. -1 when the write failed:
 * the record then carries no new flag and stays marked for saving. 0
 * without an open file (nothing written). */
int dlr_tc_save(dlr_t *dlr);
/* deletes the record when it has a hash-file copy; 0 or -1 */
int dlr_tc_remove(dlr_t *dlr);
/* Makes the n writes of the store's write queue (dlr-db.h) under one hold
 * of the store's lock, as one transaction, setting each one's rc as the
 * save or removal of the record alone would (a removal of a record
 * without a hash-file copy: nothing, 0). When one fails, each is made on
 * its own instead, so that only the failed ones are reported. */
void dlr_tc_write(dlr_db_write_t *writes, int n);
/* deletes the hash file when it holds no records */
void dlr_tc_remove_if_empty(void);
/* Loads every record that may stay into the delivery-report index. A
 * normal load (readonly 0) rewrites the file with only those records; a
 * read-only load leaves it unchanged unless records were corrupt, when the
 * file is rebuilt from memory. 0, or -1 when the file could not be opened
 * again after the rebuild. */
int dlr_tc_loadall(int readonly);
/* records in the open file (0 when closed) */
long long dlr_tc_count(void);

ZORV_END_DECLS

#endif
