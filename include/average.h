/* Running averages over the log1p of latencies in microseconds (zorvlfa):
 * Welford's update, the combination of two averages, and their spread
 * turned back into microseconds. */
#ifndef ZORV_AVERAGE_H
#define ZORV_AVERAGE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct average_t {
    int n;       /* values added */
    double mean; /* their mean */
    double s;    /* sum of squared deviations from the mean */
} average_t;

void average_init(average_t *avg);
/* Welford's update: n + 1; mean += (v - mean) / n; s += (v - new mean) *
 * (v - old mean). */
void average_add(average_t *avg, double v);
/* Nothing for an empty source; a copy into an empty target; else the
 * count is the sum of both and mean and s the count-weighted averages of
 * the two. */
void average_combine(average_t *target, const average_t *source);
/* sqrt(s / n); 0 when n is 0 */
double average_stddev(const average_t *avg);
/* expm1 of the mean, of the mean less and plus one standard deviation:
 * microseconds again */
double average_logmean(const average_t *avg);
double average_left(const average_t *avg);
double average_right(const average_t *avg);

ZORV_END_DECLS

#endif
