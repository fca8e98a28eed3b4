/* Checks of addresses against a connector's black and white lists.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_SECURITY_H
#define ZORV_SECURITY_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* 1 allowed; another value when logged or refused. usertype 0 source, 1 destination */
int security_docheck(struct connectorchild_t *cc, const char *address, int usertype);

ZORV_END_DECLS

#endif
