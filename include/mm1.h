/* The MMS PDU model (declared ahead of the module: its own issue provides
 * it). */
#ifndef ZORV_MM1_H
#define ZORV_MM1_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* creates or completes the entry's MMS */
struct mms_t *mms_createfromqe(QE *qe);

ZORV_END_DECLS

#endif
