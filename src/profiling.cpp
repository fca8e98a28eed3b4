// Timing of single operations (see profiling.h).
#include "profiling.h"

#include <ctime>

#include "log.h"

extern "C" {

int profiling_enabled = 0;
float profiling_threshold = -1;

void profiling_configure(float threshold)
{
    __atomic_store(&profiling_threshold, &threshold, __ATOMIC_RELAXED);
    // A threshold of 0 reports every completed measurement, a negative one none.
    __atomic_store_n(&profiling_enabled, threshold >= 0 ? 1 : 0, __ATOMIC_RELAXED);
}

void profiling_init(profiling_t *) {}

void profiling_release(profiling_t *) {}

void profiling_start(profiling_t *record)
{
    // The start is taken even while profiling is off, so an operation already running when it is
    // switched on can still be reported.
    if (record)
        clock_gettime(CLOCK_MONOTONIC, &record->start);
}

void profiling_complete(profiling_t *record, const char *text)
{
    // Zero seconds mark a record that was zeroed but never started.
    if (!record || !__atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED) ||
        record->start.tv_sec == 0)
        return;
    float threshold;
    __atomic_load(&profiling_threshold, &threshold, __ATOMIC_RELAXED);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long secs = (long)(now.tv_sec - record->start.tv_sec);
    long nsecs = now.tv_nsec - record->start.tv_nsec;
    // Borrows a second: from 5.9 s to 7.1 s gives 2 s and -800000000 ns, which becomes 1 s and
    // 200000000 ns.
    if (nsecs < 0) {
        secs--;
        nsecs += 1000000000L;
    }
    long usecs = nsecs / 1000;
    if ((double)secs + (double)usecs / 1e6 < (double)threshold)
        return;
    xlog(LOGFAC_PROFILING | XLOG_DEBUG, "spent %ld.%06lds on: %s\n", secs, usecs,
         text ? text : "");
}

} // extern "C"
