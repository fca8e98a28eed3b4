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

/* Turns one submitted option set into an entry of the instance and hands
 * it to the connector framework: 0, or a result code (the credit check's,
 * 11 invalid hexadecimal, MMS or empty text, 15 invalid user-data header,
 * 8 MMS not submitted, 10 a plugin refusal, the address and routing codes
 * of the framework). id (may be NULL) is cleared first and receives the
 * new message's id; hexmess 1: MESSAGE is hexadecimal text. oh stays the
 * caller's (UDHI is removed from it). */
int job_to_queue(struct connectorchild_t *cc, qap_oh_t *oh, qeid_t *id, int hexmess);
/* Matches a submitted delivery report (an entry of type 5) to its stored
 * record, whoever's (an injection, dlr_inject_and_send: the caller checks
 * that the road allows it): non-zero when it was matched and handled,
 * else 0. The entry stays the caller's. */
int inject_dlr(struct connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id);

ZORV_END_DECLS

#endif
