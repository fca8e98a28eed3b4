/* Timing of single operations.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_PROFILING_H
#define ZORV_PROFILING_H

#include "profilingtype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* set at each refresh from PROFILING_THRESHOLD */
extern int profiling_enabled;

void profiling_init(profiling_t *record);
void profiling_start(profiling_t *record);
void profiling_complete(profiling_t *record, const char *text);
void profiling_release(profiling_t *record);

ZORV_END_DECLS

#endif
