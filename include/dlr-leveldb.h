/* Delivery-report records in the LevelDB database "dlr", taking over the
 * records of an old hash file "dlr" as they are saved again (the hash file
 * goes with its last record). Any thread may save and remove; the load
 * runs on the main thread at start-up. Reached through the delivery-report
 * dispatch. */
#ifndef ZORV_DLR_LEVELDB_H
#define ZORV_DLR_LEVELDB_H

#include "dlr-db.h"
#include "dlrtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* opens an existing hash file, then the database; 0, or -1 when the
 * database does not open */
int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
/* writes the record; on success sets DLR_FLAG_IN_LDB and moves it out of
 * the hash file. 0 or -1 (-1 also without a database or id). */
int dlr_leveldb_save(dlr_t *dlr);
/* deletes the record's copies; 0 or -1 */
int dlr_leveldb_remove(dlr_t *dlr);
/* Makes the queue's writes in one LevelDB write, in their order; each gets
 * its result. A removal deletes only a record marked as lying in LevelDB;
 * a record with a hash-file copy loses it once its save or removal is
 * made. */
void dlr_leveldb_write(dlr_db_write_t *writes, int n);
/* loads the hash file's records, then the database's; a normal load
 * deletes the records that may not stay. 0. */
int dlr_leveldb_loadall(int readonly);

ZORV_END_DECLS

#endif
