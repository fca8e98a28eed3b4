/* The timing record of one operation (queue wait, round trip, request in
 * flight), embedded in the objects whose operations are timed. The
 * functions that start and complete it belong to the daemon's profiling
 * module. */
#ifndef ZORV_PROFILINGTYPE_H
#define ZORV_PROFILINGTYPE_H

#include <time.h>

typedef struct profiling_t {
    struct timespec start; /* monotonic clock; seconds 0: not started */
} profiling_t;

#endif
