/* Intake of messages submitted over the management protocol.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_JOB_H
#define ZORV_JOB_H

#include "qap.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* 0, or a gateway result code (11 invalid hexadecimal, 15 a header that does not parse) */
int job_to_queue(struct connectorchild_t *cc, qap_oh_t *oh, qeid_t *id, int hexmess);

ZORV_END_DECLS

#endif
