/* Delivery-report records and reports.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_DLR_H
#define ZORV_DLR_H

#include "dlrtype.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

void dlr_add(struct connectorchild_t *cc, QE *qe, int request);
int dlr_allow_new(void);
void dlr_setsubmitted_or_fake(struct connectorchild_t *cc, QE *qe, const char *source,
                              const char *destination);
void dlr_update(struct connectorchild_t *cc, QE *qe, const char *remoteid);
void dlr_send(struct connectorchild_t *cc, QE *qe, int status, int errorcode, vbuf_t *errbuf);
void dlr_clear_unmatched(struct connectorchild_t *cc);

ZORV_END_DECLS

#endif
