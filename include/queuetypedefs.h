/* Names of the message-entry types and of the callbacks an entry carries,
 * for headers that only pass entries around. */
#ifndef ZORV_QUEUETYPEDEFS_H
#define ZORV_QUEUETYPEDEFS_H

#include <stdint.h>

typedef struct QE QE;

/* The identity handed back to a submitter: the numeric id and its text
 * form (a 40-byte field, so at most 39 characters). */
#define QEID_SIZE 40
typedef struct qeid_t {
    int64_t i;
    char s[QEID_SIZE];
} qeid_t;

/* The delivery-report request value of a message (its DLR option). */
typedef int dlrvalue_t;

/* Neighbours of an entry, known here by name only. */
struct connectorchild_t;
struct connectorthread_t;
struct domaininfo_t;
struct url_t;
struct mms_t;
struct proxyentryinfo_t;

/* Answer the party that submitted an entry once its outcome is known. */
typedef void (*post_response_t)(struct connectorchild_t *cc, QE *qe, int status);
typedef void (*dlr_post_response_t)(struct connectorchild_t *cc, QE *qe, int status);
/* Release and copy the protocol object (op) and the proxy data. */
typedef void (*qe_func_free_t)(void *p);
typedef void *(*qe_func_dup_t)(void *p);

#endif
