/* Route-log info records: a message's latest status, start time and user,
 * kept so that status queries can be answered without a database.
 * The store (qeinfo-db.h) keeps one record per message id. */
#ifndef ZORV_QEINFO_H
#define ZORV_QEINFO_H

#include <time.h>

#include "queuetypedefs.h"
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
/* the key order: a shorter key first, keys of one length by their bytes
 * (numeric ids thus in numeric order) */
int qeinfo_compare(const char *a, int alen, const char *b, int blen);
/* Sets the status; with a message also the start time (when still 0) and
 * the user (XUSERNAME, else USERNAME, when either is present). */
void qeinfo_update(qeinfo_t *qeinfo, int status, QE *qe);

ZORV_END_DECLS

#endif
