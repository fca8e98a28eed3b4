/* Keyword-store entries: the cross reference between the id given to a
 * client, the message and the id the next hop gave it. */
#ifndef ZORV_KWSTORETYPE_H
#define ZORV_KWSTORETYPE_H

#include <time.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* Texts are owned, NUL-terminated, NULL when absent. */
typedef struct kwentry_t {
    int dlr;        /* the message's DLR request, else 0 */
    time_t sent_at; /* program clock, seconds */
    char *key;      /* the store key */
    char *source_in, *dest_in;
    char *source_out, *dest_out;
    char *kw;       /* the message's MESSAGEIDIN */
    char *kw_out;   /* the next hop's id */
    char *qeid_s;   /* the gateway's id of the message */
} kwentry_t;

/* the one operation on a stored key's entry list */
typedef enum kwstore_process_op_t {
    PROCESS_UPDATE = 1,
    PROCESS_REMOVE = 2,
    PROCESS_GET = 3,
} kwstore_process_op_t;

kwentry_t *kwentry_create(void);
/* an empty entry carrying a copy of key (none for NULL) */
kwentry_t *kwentry_create_with_key(const char *key);
/* a copy of key, qeid_s, source_out, dest_out, kw, kw_out, sent_at and dlr */
kwentry_t *kwentry_clone(const kwentry_t *entry);
/* also the element release of entry lists; NULL is ignored */
void kwentry_free(void *entry);

ZORV_END_DECLS

#endif
