// Running averages of zorvlfa (see average.h).
#include "average.h"

#include <math.h>

extern "C" {

void average_init(average_t *avg)
{
    avg->n = 0;
    avg->mean = 0;
    avg->s = 0;
}

// Keeps no samples: mean moves by its share of the difference, s sums squared deviations. Adding 2
// and then 4 gives mean 3 and s = (4 - 3) * (4 - 2) = 2.
void average_add(average_t *avg, double v)
{
    double old = avg->mean;
    avg->n++;
    avg->mean += (v - old) / avg->n;
    avg->s += (v - avg->mean) * (v - old);
}

void average_combine(average_t *target, const average_t *source)
{
    if (source->n == 0)
        return;
    if (target->n == 0) {
        *target = *source;
        return;
    }
    double n = (double)target->n + (double)source->n;
    target->mean = (target->mean * target->n + source->mean * source->n) / n;
    target->s = (target->s * target->n + source->s * source->n) / n;
    target->n += source->n;
}

double average_stddev(const average_t *avg)
{
    if (avg->n == 0 || avg->s <= 0)
        return 0;
    // For the samples 2 and 4 this is sqrt(2 / 2) = 1.
    return sqrt(avg->s / avg->n);
}

double average_logmean(const average_t *avg)
{
    // expm1 undoes log1p, so the result is on the original scale only if log1p values were added.
    return expm1(avg->mean);
}

double average_left(const average_t *avg)
{
    return expm1(avg->mean - average_stddev(avg));
}

double average_right(const average_t *avg)
{
    return expm1(avg->mean + average_stddev(avg));
}

} // extern "C"
