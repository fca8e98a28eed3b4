/* LevelDB stores under the spool directory: each store's database lies in
 * <spooldir>/leveldb/<name> (the store name alone without a spool
 * directory). Keys and values are byte strings; a key given with length -1
 * is a NUL-terminated text taken without its terminator.
 *
 * All open databases share one read-options and one write-options object
 * with LevelDB's defaults, made at the first open and destroyed at the last
 * close. A handle may be used from any thread for single reads, writes,
 * batches and walks; opening and closing happen at start-up and shut-down.
 * A read-modify-write of one key needs the caller's own lock.
 *
 * Writes to one database made on several threads at once are combined:
 * the writer that finds none under way writes, in one LevelDB write, every
 * write queued until then, in the order they were queued. Every write
 * function still returns only once its own write is in the database (or
 * failed: a failure of a combined write is the failure of each of its
 * writes). */
#ifndef ZORV_LDB_H
#define ZORV_LDB_H

#include <leveldb/c.h>
#include <stddef.h>
#include <time.h>

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct ldb_t ldb_t;

/* The store's directory into buf (cleared first), making <spooldir>/leveldb
 * (mode 0770) when it is missing; returns buf's text. */
const char *ldb_build_path(vbuf_t *buf, const char *name);
/* Opens the store's database with the comparator (NULL: byte-wise order);
 * with create 0 a database that does not exist gives NULL at once, without
 * a log line and without making its directory. NULL on failure. */
ldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator, int create);
/* opens, creating it when missing, with the byte-wise order; NULL on
 * failure */
ldb_t *ldb_open(const char *name);
/* ldb_open with a Bloom filter of bits_per_key bits a key in each table
 * file the database writes: a read of a key that is absent then costs a
 * filter test per file instead of a search of each file's index. For
 * stores whose writes begin with a look-up of a key that is mostly new.
 * The records and their order are the same as without the filter. */
ldb_t *ldb_open_filtered(const char *name, int bits_per_key);
void ldb_close(ldb_t *store);

/* value cleared, then the key's value (empty when absent); 0, or -1 on a
 * read error; 0 with value untouched without a store or key */
int ldb_read_vbuf2(ldb_t *store, const char *key, int keylen, vbuf_t *value);
int ldb_read_vbuf(ldb_t *store, const vbuf_t *key, vbuf_t *value);
/* writes the record, or deletes the key for an empty or NULL value; 0, or
 * -1 on a write error; 0 without a store */
int ldb_update_record2(ldb_t *store, const char *key, int keylen, const vbuf_t *value);
int ldb_update_record(ldb_t *store, const vbuf_t *key, const vbuf_t *value);
/* As ldb_update_record2, but while the calling thread processes a read's
 * requests (readbatch.h) the write joins that read's batch: it is made
 * with the batch's other writes to this store, in their order, when the
 * batch commits, and 0 is returned now (a failed write fails the batch). */
int ldb_update_record_batched(ldb_t *store, const char *key, int keylen, const vbuf_t *value);

/* Calls func(key, keylen, value, valuelen, now, arg) for every record in
 * key order, now being the program clock in seconds taken once before the
 * walk; returns the number of records (0 without a store). The walk sees
 * the records as they were when it began: func may write and delete
 * records of the same database. */
typedef void (*ldb_foreach_func_t)(const char *key, size_t keylen, const char *value,
                                   size_t valuelen, time_t now, void *arg);
int ldb_foreach(ldb_t *store, ldb_foreach_func_t func, void *arg);

/* A batch of puts and deletes written in one step: after a crash either
 * all of them are in the database or none. */
typedef struct ldb_batch_t ldb_batch_t;
ldb_batch_t *ldb_batch_create(void);
/* an empty or NULL value deletes the key, as in ldb_update_record2 */
void ldb_batch_put(ldb_batch_t *batch, const char *key, int keylen, const char *value,
                   int valuelen);
void ldb_batch_delete(ldb_batch_t *batch, const char *key, int keylen);
/* number of puts and deletes in the batch */
int ldb_batch_count(const ldb_batch_t *batch);
/* Writes the batch (it stays filled; ldb_batch_clear empties it); 0, or -1
 * on a write error (nothing of it written). 0 without a store. */
int ldb_batch_write(ldb_t *store, ldb_batch_t *batch);
void ldb_batch_clear(ldb_batch_t *batch);
void ldb_batch_free(ldb_batch_t *batch);

ZORV_END_DECLS

#endif
