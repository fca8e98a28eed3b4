/* zorvdig's table, callable in-process (the tests point the resolver at
 * their own name server with dns_set_nameserver first). */
#ifndef ZORV_ZORVDIG_H
#define ZORV_ZORVDIG_H

#include <stdio.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Resolves the domain through the mail-domain cache (started and ended
 * here) and writes the table, or "no hits of any kind", to out; 0. */
int zorvdig_print(const char *domain, FILE *out);

ZORV_END_DECLS

#endif
