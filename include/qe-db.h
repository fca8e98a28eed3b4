/* The message store behind the connector queues: one call per operation,
 * answered by the back end chosen at start-up (BACKEND_QE: the hash file
 * "qe", the LevelDB database "qe" or a named service) or, when that back
 * end leaves the operation out, by a neutral result (0, NULL, nothing);
 * and the framing every back end shares.
 *
 * A stored record: key the entry's id text; value the connector name whose
 * queue holds the entry (empty for none), 0x00, the entry's option body
 * (storage.h: storage_pack_qe).
 *
 * qe_db_setbackend runs once on the main thread before qe_db_init; the
 * calls read the operations unlocked. The framework's tests answer these
 * calls with tests/support/doubles/modules/qe-db.cpp. */
#ifndef ZORV_QE_DB_H
#define ZORV_QE_DB_H

#include <stdio.h>
#include <time.h>

#include "queuetypedefs.h"
#include "storage.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct qe_match_t;

struct service_t;

typedef int (*qe_db_collect_func_t)(QE *qe, void *arg);
/* takes an entry read from a store (ownership passes): the connector name
 * it was queued on ("" for none) */
typedef int (*qe_db_load_func_t)(QE *qe, const char *connectorname, void *arg);
/* The load function of a start-up load: the entry goes into the queue of
 * its connector (connector_load_one) without being stored again; arg, when
 * given, is the int saying whether to store it. Always 0. */
int qe_db_load_into_queue(QE *qe, const char *connectorname, void *arg);
/* writes the packed value under the entry's id; 0 or an error */
typedef int (*qe_db_store_func_t)(struct connector_t *connector, QE *qe, const vbuf_t *value);

/* A back end's operations; NULL for one it does not provide. */
typedef struct qe_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(struct connector_t *connector, QE *qe, vbuf_t *buf);
    int (*remove)(QE *qe);
    void (*release)(QE *qe);
    int (*loadall)(void);
    int (*export_xml)(FILE *out);
    QE *(*next)(struct qe_match_t *match);
    int (*queuesize)(struct connector_t *connector);
    int (*cleanup)(void);
    int (*queuesize_cc)(struct connectorchild_t *cc, const char *username);
    int (*collect)(struct connectorchild_t *cc, qe_db_collect_func_t func,
                   const char *connectorname, const char *username, struct qe_match_t *match);
    QE *(*extractid)(struct connector_t *connector, int isnode, int isadmin, int status,
                     const char *target);
    QE *(*find)(struct qe_match_t *match);
    int (*move)(struct connectorchild_t *cc, void *arg);
    int (*clear)(void);
    int (*expire)(void);
    int (*reroute)(void *arg);
} qe_db_ops_t;

/* BACKEND_TC, BACKEND_LEVELDB: that back end's operations (next stays as
 * it was), the daemon keeps the queues; BACKEND_SERVICE: the service's,
 * the service is the queue; anything else changes nothing. */
void qe_db_setbackend(backend_t backend);
/* with a service: remember it and select BACKEND_SERVICE */
void qe_db_use_service(struct service_t *service);
/* Makes the end of a stored entry (qe_free) remove its stored copy through
 * qe_db_remove; the daemon calls it once at start-up, before any entry is
 * made. */
void qe_db_install_hooks(void);
/* Installs a back end's operations as a whole (tests); queue_internally as
 * given. */
void qe_db_setops(const qe_db_ops_t *ops, int queue_internally);
void qe_db_getops(qe_db_ops_t *ops);

int qe_db_init(void);
void qe_db_shutdown(void);
int qe_db_loadall(void);
int qe_export(FILE *out);
int qe_db_cleanup(void);
int qe_db_clear(void);

/* An entry without id text gets the next id: 0, or -1 when no id could be
 * issued (the message is refused). 0 for an entry that has one. */
int qe_db_getid(QE *qe);
QE *qe_db_next(struct qe_match_t *match);
int qe_db_queue_internally(void);
/* 1 when the message store's writes made during a reader's read wait for
 * the read's commit (readbatch.h), 0 when each is made at once */
int qe_db_writes_join_reads(void);
int qe_db_queuesize(struct connector_t *connector);
int qe_db_queuesize_cc(struct connectorchild_t *cc, const char *username);
int qe_db_collect(struct connectorchild_t *cc, qe_db_collect_func_t func, const char *connectorname,
                  const char *username, struct qe_match_t *match);
QE *qe_db_extractid(struct connector_t *connector, int isnode, int isadmin, int status,
                    const char *target);
QE *qe_db_find(struct qe_match_t *match);
int qe_db_move(struct connectorchild_t *cc, void *arg);
int qe_db_expire(void);
int qe_db_reroute(void *arg);
void qe_db_release(QE *qe);
/* Only an entry with a stored copy (QE_FLAGS_STORED) reaches the back end;
 * 0 otherwise. arg is unused (the call serves as a list walker). */
int qe_db_remove(QE *qe, void *arg);
/* 0 without writing for an entry marked QE_FLAG_NOT_PERSISTED; else the
 * back end's save: 0 only once the store accepted the write. buf: scratch
 * space for the value, or NULL for a local one. */
int qe_db_save(struct connector_t *connector, QE *qe, vbuf_t *buf);

/* ---- framing shared by the back ends ---- */

/* -1 for an entry without id; else the value built in buf (cleared first)
 * and the store function's result */
int qe_db_pack_and_store(struct connector_t *connector, QE *qe, vbuf_t *buf,
                         qe_db_store_func_t store);
/* A new entry made at now with the stored options; the connector name into
 * connectorname. NULL for a value that cannot be decoded. */
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connectorname);
/* Decodes a record, takes its id from the key, ORs flags into the entry and
 * hands it to func; 0, or -1 when the value cannot be decoded. */
int qe_db_add_from_data(const char *key, int keylen, const char *value, int len, time_t now,
                        qe_db_load_func_t func, void *arg, int flags);
/* Writes every entry of every live connector's queues again; 0 or the last
 * failing save's result. */
int qe_db_save_all(void);

ZORV_END_DECLS

#endif
