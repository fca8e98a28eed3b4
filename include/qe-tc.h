/* The message store in the hash file <spooldir>/qe.hdb (tcdriver.h): one
 * record per stored entry (qe-db.h gives the record). Puts and deletes are
 * serialised by the store's own lock; a save returns 0 once the library
 * took the write, or, made while a read's batch is current on the calling
 * thread (readbatch.h), once it is queued for the batch's commit, which
 * makes the read's writes in one transaction. Also the old-file half of
 * the LevelDB store, whose removals are made at once. */
#ifndef ZORV_QE_TC_H
#define ZORV_QE_TC_H

#include <stdio.h>

#include "qe-db.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* flags: TC_INIT_EXISTING (only an existing file; then any failure counts
 * as success) and the other tc_init2 flags. 0 or -1. */
int qe_tc_init2(int flags);
int qe_tc_init(void);
void qe_tc_shutdown(void);
int qe_tc_save(struct connector_t *connector, QE *qe, vbuf_t *buf);
/* 0 without an open file; -1 when the record could not be deleted */
int qe_tc_remove(QE *qe);
/* the same, queued for the commit of the read current on the calling
 * thread when there is one (the store's own removal) */
int qe_tc_remove_in_read(QE *qe);
/* removes the file when it holds no records */
void qe_tc_remove_if_empty(void);
/* Every record to the queues (connector_load_one). When a record cannot be
 * decoded the file is made anew and the queues are written to the store
 * again: that result, else 0. */
int qe_tc_loadall(void);
/* the same with any load function; skip(key, keylen, arg) != 0 drops a
 * record from the file unloaded (NULL: none) */
int qe_tc_loadall_with(qe_db_load_func_t func, void *arg,
                       int (*skip)(const char *key, int keylen, void *arg));
/* every record, then every orphan, as <qe> elements */
int qe_tc_export(FILE *out);
/* records in the file; -1 when it is not open */
long qe_tc_count(void);

ZORV_END_DECLS

#endif
