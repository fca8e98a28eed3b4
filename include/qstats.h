/* Throughput statistics of instances and connectors; NULL statistics are
 * ignored.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/qstats.cpp for the
 * calls the framework makes. */
#ifndef ZORV_QSTATS_H
#define ZORV_QSTATS_H

#include <time.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct qstats_t qstats_t;

qstats_t *qstats_create(void);
void qstats_free(qstats_t *stats);
void qstats_inc(qstats_t *stats, time_t now);
void qstats_inc2(qstats_t *stats, int count, time_t now);
void qstats_check(qstats_t *stats, time_t now);

ZORV_END_DECLS

#endif
