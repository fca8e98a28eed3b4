/*
 * Remembers the times of the last maxcount marks in a ring and tells whether they crowd into fewer
 * than interval seconds; error_filter marks first, then tests.
 */
#include "errorfilter.h"

#include "memory.h"

extern "C" {

error_filter_t *error_filter_create(int interval, int maxcount)
{
    error_filter_t *f = (error_filter_t *)zorv_calloc(1, sizeof *f);
    f->interval = interval < 1 ? 1 : interval;
    f->maxcount = maxcount < 1 ? 1 : maxcount;
    f->errors = (time_t *)zorv_calloc((size_t)f->maxcount, sizeof(time_t));
    return f;
}

void error_filter_free(error_filter_t *filter)
{
    if (!filter)
        return;
    zorv_free(filter->errors);
    zorv_free(filter);
}

void error_filter_mark(error_filter_t *filter, time_t now)
{
    if (!filter)
        return;
    filter->errors[filter->next] = now;
    filter->next = (filter->next + 1) % filter->maxcount;
}

int error_filter(error_filter_t *filter, time_t now)
{
    if (!filter)
        return 1;
    error_filter_mark(filter, now);
    return error_filter_above_limit(filter, now);
}

int error_filter_above_limit(const error_filter_t *filter, time_t now)
{
    if (!filter)
        return 0;
    // After a mark, next points at the oldest time kept. With maxcount 3 and interval 10, marks at
    // 100, 104 and 109 give 109 - 100 = 9, so the result is 1.
    return now - filter->errors[filter->next] < filter->interval ? 1 : 0;
}

} // extern "C"
