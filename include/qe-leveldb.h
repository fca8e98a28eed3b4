/* The message store in the LevelDB database "qe" (ldb.h). Records of an old
 * hash file "qe" are loaded too and move to LevelDB as their entries are
 * saved again; the file goes with its last record. A save returns 0 once
 * the library took the write. */
#ifndef ZORV_QE_LEVELDB_H
#define ZORV_QE_LEVELDB_H

#include <stdio.h>

#include "qe-db.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* 0, or -1 when the database does not open */
int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
/* A saved entry that still had a record in the old hash file loses that
 * record, so that no entry is stored twice. */
int qe_leveldb_save(struct connector_t *connector, QE *qe, vbuf_t *buf);
/* -1 without a database or id; else the LevelDB delete's result */
int qe_leveldb_remove(QE *qe);
/* The old file's records, then LevelDB's; a record of an id that LevelDB
 * holds as well is dropped from the old file unloaded. 0. */
int qe_leveldb_loadall(void);
int qe_leveldb_loadall_with(qe_db_load_func_t func, void *arg);
/* LevelDB's records, then the old file's and the orphans */
int qe_leveldb_export(FILE *out);

ZORV_END_DECLS

#endif
