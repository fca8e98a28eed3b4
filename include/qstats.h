/* Throughput statistics of instances, connectors and plugins: transactions
 * counted per minute, from which decaying averages over 1, 5 and 15
 * minutes are computed in transactions per second. NULL statistics are
 * ignored. Times are program-clock seconds given by the caller.
 *
 * Every operation takes the counter's own spin lock briefly; a counter may
 * be shared by any number of threads. */
#ifndef ZORV_QSTATS_H
#define ZORV_QSTATS_H

#include <time.h>

#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define QSTATS_MINUTES 15

typedef enum qstats_duration_t {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15,
} qstats_duration_t;

typedef struct qstats_t {
    int cur_ntrans;               /* counted since starttime */
    int ntrans[QSTATS_MINUTES];   /* earlier minutes, [0] the most recent */
    time_t starttime;             /* start of the current minute; 0 before first use */
    mutex_t *lock;                /* spin lock */
} qstats_t;

/* a zeroed counter */
qstats_t *qstats_create(void);
void qstats_free(qstats_t *stats);
/* roll the minutes, then count one (or count) transactions */
void qstats_inc(qstats_t *stats, time_t now);
void qstats_inc2(qstats_t *stats, int count, time_t now);
/* roll the minutes only, so that an idle counter ages */
void qstats_check(qstats_t *stats, time_t now);
/* Transactions per second over duration minutes (1, 5 or 15; any other
 * value above 1 is taken as its own number of minutes, at most 15); does
 * not roll the minutes. 0 for NULL statistics. */
double qstats_calc_average(qstats_t *stats, int duration, time_t now);

ZORV_END_DECLS

#endif
