/* The sending loop of MM1, EAIF, MM7, PAP and CMGPAP connectors.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_MMSCLIENT_H
#define ZORV_MMSCLIENT_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorthread_t;

int mms_serve(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
