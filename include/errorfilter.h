/* Error-rate filter: tells whether maxcount events happened within the last
 * interval seconds. It has no lock of its own; its owner's lock guards it. */
#ifndef ZORV_ERRORFILTER_H
#define ZORV_ERRORFILTER_H

#include <time.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct error_filter_t {
    int interval; /* window in seconds (at least 1) */
    int maxcount; /* events that make the limit (at least 1) */
    int next;     /* ring slot written next, which is also the oldest */
    time_t *errors; /* times of the last maxcount events; 0 never written */
} error_filter_t;

/* interval below 1 is taken as 1, maxcount below 1 as 1 */
error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *filter);
/* Records an event at now; 1 when maxcount events, this one included, fall
 * within the last interval seconds. A NULL filter gives 1. */
int error_filter(error_filter_t *filter, time_t now);
void error_filter_mark(error_filter_t *filter, time_t now);
/* 1 when the last maxcount recorded events lie within interval seconds
 * before now, without recording; NULL gives 0. */
int error_filter_above_limit(const error_filter_t *filter, time_t now);

ZORV_END_DECLS

#endif
