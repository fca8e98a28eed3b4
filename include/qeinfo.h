/* Route-log info records: a message's latest status, start time and user,
 * kept so that status queries can be answered without a database.
 *
 * So far the record and its operations, which the record codec needs; the
 * store comes with the module's own issue. */
#ifndef ZORV_QEINFO_H
#define ZORV_QEINFO_H

#include <time.h>

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct qeinfo_t {
    int status;       /* qap_status_t */
    time_t startsecs; /* the message's STARTSECS */
    vbuf_t username;  /* XUSERNAME, else USERNAME */
} qeinfo_t;

/* zero status and time, empty user, in place */
void qeinfo_init(qeinfo_t *qeinfo);
qeinfo_t *qeinfo_create(void);
/* frees the user buffer, not the record */
void qeinfo_destroy(qeinfo_t *qeinfo);
/* destroy and free; NULL is ignored */
void qeinfo_free(qeinfo_t *qeinfo);

ZORV_END_DECLS

#endif
