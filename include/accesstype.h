/* User accounts of INCOMING connectors, as far as the connector framework
 * reads them. The account module owns the records. */
#ifndef ZORV_ACCESSTYPE_H
#define ZORV_ACCESSTYPE_H

#include "mutex.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct accessuser_t {
    char *user;      /* name */
    int sessions;    /* current session count, under lock */
    int idletimeout; /* seconds; 0 or less: none */
    mutex_t *lock;
    /* the account's receive throttle, under lock; NULL: none. Kept for the
     * record's life (only its rings change at a reload), so a holder of a
     * reference to the record may wait in it without the lock. */
    struct throttle_t *throttle;
} accessuser_t;

/* a connector's user base (file or database) */
typedef struct accessuser_holder_t accessuser_holder_t;

ZORV_END_DECLS

#endif
