/* Value syntax shared by several configuration keys: a number, an optional
 * unit letter, optionally a colon and a second number (ROTATELOGS,
 * ERROR_LIMIT, KWSTORE_ROTATE_SIZE, FAIL_DESTADDR_MAX_PAUSE, FLOOD), and
 * the time and size unit letters. */
#ifndef ZORV_DYNCONF_H
#define ZORV_DYNCONF_H

#include <stdint.h>
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Parses ptr into vals[0] and vals[1] (both start at 0); *nvalsp receives
 * the count of numbers given (1 or 2), *unitp the unit letter (0: none).
 * 0 on success; -1 on a syntax error, logged at WARNING with kw, leaving
 * *nvalsp and *unitp untouched. */
int dynconf_parse_rotate_values(const char *kw, const char *ptr, int64_t vals[2], int *nvalsp,
                                char *unitp);
/* seconds of a time unit letter, bytes of a size unit letter (case-insensitive;
 * 0 means none and gives 1; an unknown letter is logged and gives 1) */
int dynconf_time_unit(int unit);
int dynconf_size_unit(int unit);

ZORV_END_DECLS

#endif
