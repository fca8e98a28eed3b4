/* Shell-like wildcard patterns for names in route conditions and access
 * lists: '*' any run of characters, '?' one character, '[...]' one
 * character of a set ('!' first negates, "a-b" a range, ']' first is a
 * member). No escape character; case-sensitive. */
#ifndef ZORV_WILDCARD_H
#define ZORV_WILDCARD_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* 1 when the whole string matches the pattern, else 0 (also for NULL). */
int xstr_wildcardmatch(const char *pattern, const char *str);

ZORV_END_DECLS

#endif
