/* The message store behind the connector queues.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_QE_DB_H
#define ZORV_QE_DB_H

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct qe_match_t;

int qe_db_getid(QE *qe);
QE *qe_db_next(struct qe_match_t *match);
int qe_db_queue_internally(void);
int qe_db_queuesize(struct connector_t *connector);
int qe_db_queuesize_cc(struct connectorchild_t *cc, const char *username);
typedef int (*qe_db_collect_func_t)(QE *qe, void *arg);
int qe_db_collect(struct connectorchild_t *cc, qe_db_collect_func_t func, const char *connectorname,
                  const char *username, struct qe_match_t *match);
QE *qe_db_extractid(struct connector_t *connector, int isnode, int isadmin, int status,
                    const char *target);
QE *qe_db_find(struct qe_match_t *match);
int qe_db_move(struct connectorchild_t *cc, void *arg);
int qe_db_expire(void);
int qe_db_reroute(void *arg);
void qe_db_release(QE *qe);
void qe_db_remove(QE *qe, void *arg);
int qe_db_save(struct connector_t *connector, QE *qe, vbuf_t *buf);

ZORV_END_DECLS

#endif
