/* Delivery-report records, as far as the connector framework reads them. */
#ifndef ZORV_DLRTYPE_H
#define ZORV_DLRTYPE_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dlr_messageinfo_t {
    vbuf_t keyword;  /* remote id */
    vbuf_t id;
    vbuf_t destaddr;
    vbuf_t sourceaddr;
} dlr_messageinfo_t;

ZORV_END_DECLS

#endif
