/* Timing of single operations: an operation that took at least the
 * configured threshold (PROFILING_THRESHOLD, applied at every refresh) is
 * written to the profiling log at DEBUG.
 *
 * A timing record belongs to the thread that times with it. The settings
 * are replaced at a refresh while other threads time: they are read and
 * written atomically, so a completion sees the old or the new threshold. */
#ifndef ZORV_PROFILING_H
#define ZORV_PROFILING_H

#include "profilingtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* 1 while the threshold is 0 or more; the logging admits every
 * LOGFAC_PROFILING message while it is set */
extern int profiling_enabled;
/* seconds; negative: profiling off */
extern float profiling_threshold;

/* Sets the threshold and, from it, profiling_enabled (threshold >= 0). */
void profiling_configure(float threshold);
/* bracket a record's use; they do nothing */
void profiling_init(profiling_t *record);
void profiling_release(profiling_t *record);
/* stores the monotonic time as the record's start */
void profiling_start(profiling_t *record);
/* Logs "spent S.UUUUUUs on: text" when profiling is enabled, the record
 * was started and the time since its start is at least the threshold.
 * NULL record: nothing; NULL text: an empty text. */
void profiling_complete(profiling_t *record, const char *text);

ZORV_END_DECLS

#endif
