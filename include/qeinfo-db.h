/* The route-log info store as the route log sees it: one call per
 * operation, answered by the back end chosen at start-up (BACKEND_QEINFO:
 * a B+tree file "qeinfo" in id order, or a LevelDB database "qeinfo" that
 * keeps its records in arrival order through link keys) or by a neutral
 * result when the back end leaves it out.
 *
 * qeinfo_db_setbackend runs once on the main thread before qeinfo_db_init;
 * any thread may then update, find and trim. */
#ifndef ZORV_QEINFO_DB_H
#define ZORV_QEINFO_DB_H

#include <time.h>

#include "qeinfo.h"
#include "queuetypedefs.h"
#include "storage.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct qeinfo_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    void (*update)(QE *qe, int status);
    void (*set_status)(const char *id, int status);
    int (*find)(const char *id, qeinfo_t *record);
    void (*trim)(int maxsize, time_t now);
    void (*clear)(void);
} qeinfo_db_ops_t;

void qeinfo_db_setbackend(backend_t backend);
void qeinfo_db_setops(const qeinfo_db_ops_t *ops);
void qeinfo_db_getops(qeinfo_db_ops_t *ops);

int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
/* writes the message's record with status (made, or status, time and user
 * updated) */
void qeinfo_db_update(QE *qe, int status);
/* changes the status of an existing record only */
void qeinfo_db_set_status(const char *id, int status);
/* 1 and the record filled when found, else 0 */
int qeinfo_db_find(const char *id, qeinfo_t *record);
/* removes the oldest records beyond maxsize, at most once per second of
 * now */
void qeinfo_db_trim(int maxsize, time_t now);
void qeinfo_db_clear(void);

/* ---- the B+tree file ---- */
/* flags 1: an existing file only (a missing one is no error) */
int qeinfo_tc_init2(int flags);
int qeinfo_tc_init(void);
void qeinfo_tc_shutdown(void);
int qeinfo_tc_find(const char *id, qeinfo_t *record);
void qeinfo_tc_update(QE *qe, int status);
void qeinfo_tc_set_status(const char *id, int status);
void qeinfo_tc_trim(int maxsize, time_t now);
void qeinfo_tc_remove_if_empty(void);
/* records in the file; -1 when it is not open */
long qeinfo_tc_count(void);

/* ---- LevelDB ---- */
int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
int qeinfo_leveldb_find(const char *id, qeinfo_t *record);
void qeinfo_leveldb_update(QE *qe, int status);
void qeinfo_leveldb_set_status(const char *id, int status);
/* Writes the record; with increase (a new record) it joins the chain: the
 * record, its link and "last" in one atomic batch. 0 or -1. */
int qeinfo_leveldb_save(const char *id, const qeinfo_t *record, int increase);
/* Trims at once, except on a reader thread processing a read: its trim is
 * handed to the store's trimmer thread once the read's records are
 * written, so that the read's answers do not wait for the walk. */
void qeinfo_leveldb_trim(int maxsize, time_t now);
/* Returns once every trim handed to the trimmer so far is made. */
void qeinfo_leveldb_settle(void);
/* Tests: called as a trim begins, on the thread that makes it. */
extern void (*qeinfo_trim_hook)(void);
/* Tests: called before the records' batch of a save is written; non-zero
 * fails that write as an error of the database would. */
extern int (*qeinfo_save_fault)(void);
/* the message records counted */
int qeinfo_leveldb_count(void);

ZORV_END_DECLS

#endif
