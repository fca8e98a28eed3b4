/* Deadlines: absolute points in time on the monotonic clock, so that a step
 * of the wall clock neither shortens nor lengthens a timeout. A NULL
 * deadline stands for no deadline at all. */
#ifndef ZORV_DEADLINE_H
#define ZORV_DEADLINE_H

#include <sys/time.h>
#include <time.h>
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct deadline_t {
    struct timespec ts;
} deadline_t;

/* now + timeout tenths of a second */
void deadline_init(int timeout, deadline_t *deadline);
/* now + secs seconds + usecs microseconds */
void deadline_init_usecs(long secs, long usecs, deadline_t *deadline);
/* 0 while time is left, -1 once the deadline is reached or passed. tvremain
 * (optional) receives the time left, negative once passed. A NULL deadline
 * never passes and leaves 1 microsecond. */
int deadline_remains(const deadline_t *deadline, struct timeval *tvremain);
/* milliseconds on the monotonic clock (from an arbitrary start) */
long long deadline_now_ms(void);

ZORV_END_DECLS

#endif
