/* The SMTP server of INCOMING SMTP connectors.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_SMTPSERVER_H
#define ZORV_SMTPSERVER_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorthread_t;

int smtp_server(struct connectorthread_t *ct);

ZORV_END_DECLS

#endif
