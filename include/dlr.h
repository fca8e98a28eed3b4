/* Delivery-report records and reports.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_DLR_H
#define ZORV_DLR_H

#include "dlrtype.h"
#include "kwstoretype.h"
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
/* a reference for a keyword-store entry: its sent time, id = the entry's
 * kw (the client's id), keyword = its kw_out (the next hop's id) and its
 * message id; no record */
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(kwentry_t *entry);
/* also the element release of reference lists */
void dlr_messageinfo_free(void *obj);

ZORV_END_DECLS

#endif
