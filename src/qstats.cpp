// Throughput statistics: a count for the current minute and fifteen earlier
// minutes, averaged on demand with weights that decay by a factor per
// minute.
#include "qstats.h"

#include <cmath>

#include "memory.h"

namespace {

// Moves the current minute into the history once more than a minute has
// passed; every whole minute since starttime shifts the history by one.
void check_locked(qstats_t *s, time_t now)
{
    if (s->starttime == 0)
        s->starttime = now;
    if (s->starttime + 60 >= now)
        return;
    long long d = (long long)(now - s->starttime - 60) / 60 + 1;
    if (d > QSTATS_MINUTES)
        d = QSTATS_MINUTES;
    for (int i = QSTATS_MINUTES - 1; i >= d; i--)
        s->ntrans[i] = s->ntrans[i - d];
    for (int i = (int)d - 1; i >= 1; i--)
        s->ntrans[i] = 0;
    s->ntrans[0] = s->cur_ntrans;
    s->cur_ntrans = 0;
    s->starttime = now;
}

double calc_locked(const qstats_t *s, int duration, time_t now)
{
    double t = (double)(now - s->starttime);
    if (t <= 0)
        t = 1;
    double c = s->cur_ntrans / t;
    if (duration <= 1)
        return c;
    if (duration > QSTATS_MINUTES)
        duration = QSTATS_MINUTES;
    double x = std::pow(10.0, -1.0 / duration);
    auto m = [s](int k) { return s->ntrans[k] / 60.0; };
    double r = m(duration - 2);
    for (int j = duration - 2; j >= 1; j--)
        r = r * x + m(j - 1) * (1 - x);
    return r * x + c * (1 - x);
}

} // namespace

extern "C" {

qstats_t *qstats_create(void)
{
    qstats_t *s = (qstats_t *)zorv_calloc(1, sizeof(qstats_t));
    s->lock = mutex_create_spinlock2(__func__);
    return s;
}

void qstats_free(qstats_t *s)
{
    if (!s)
        return;
    mutex_destroy(s->lock);
    zorv_free(s);
}

void qstats_inc2(qstats_t *s, int count, time_t now)
{
    if (!s)
        return;
    mutex_lock(s->lock);
    check_locked(s, now);
    s->cur_ntrans += count;
    mutex_unlock(s->lock);
}

void qstats_inc(qstats_t *s, time_t now)
{
    qstats_inc2(s, 1, now);
}

void qstats_check(qstats_t *s, time_t now)
{
    if (!s)
        return;
    mutex_lock(s->lock);
    check_locked(s, now);
    mutex_unlock(s->lock);
}

double qstats_calc_average(qstats_t *s, int duration, time_t now)
{
    if (!s)
        return 0;
    mutex_lock(s->lock);
    double avg = calc_locked(s, duration, now);
    mutex_unlock(s->lock);
    return avg;
}

} // extern "C"
