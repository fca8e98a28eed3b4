/* Modem control of dial-up lines.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_MODEM_H
#define ZORV_MODEM_H

#include "deadline.h"
#include "io.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

int modem_open(struct connectorchild_t *cc);
int modem_connect(struct connectorchild_t *cc, const char *phone);
int modem_answer(struct connectorchild_t *cc);
void modem_disconnect(struct connectorchild_t *cc, int keepopen);
int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline);

ZORV_END_DECLS

#endif
