/* Delete messages towards the next hop for messages found by a cancel. */
#ifndef ZORV_CONNECTORDELETE_H
#define ZORV_CONNECTORDELETE_H

#include "dlrtype.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* A new message of type 14 (delete) on cc for a message reference:
 * MESSAGEID = the reference's keyword (the next hop's id), destination =
 * its destaddr; unless ton and npi are both -1 also source = its
 * sourceaddr with that TON and NPI. NULL for a reference without keyword. */
QE *connector_build_forward_delete_qe(struct connectorchild_t *cc, const dlr_messageinfo_t *ref,
                                      int ton, int npi);

ZORV_END_DECLS

#endif
