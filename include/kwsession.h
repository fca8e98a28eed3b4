/* Keyword sessions: a source and destination pair bound to the route
 * target of the keyword entry that first routed between them.
 *
 * So far the session record with its creation and release, which the
 * record codec and the stores need; the session list comes with the
 * module's own issue. */
#ifndef ZORV_KWSESSION_H
#define ZORV_KWSESSION_H

#include <time.h>

#include "routelisttype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct dirinfo_t;

/* kwsession_t.flags: where the session is stored */
#define KWSESSION_FLAG_FILE 0x1 /* an old spool file */
#define KWSESSION_FLAG_TC 0x2   /* a record in the hash file */
#define KWSESSION_FLAG_LDB 0x4  /* a record in LevelDB */

#define KWSESSION_UUID_SIZE 16

typedef struct kwsession_t {
    int lifetime; /* seconds a session lives after its last use */
    int flags;
    int busy;     /* routings holding it */
    time_t expires;
    routetarget_t *target;     /* owned */
    struct dirinfo_t *dirinfo; /* old spool file's directory node; not owned */
    char *filename;            /* owned, or NULL */
    char *sourceaddr;          /* owned, or NULL */
    char *destaddr;            /* owned, or NULL */
    unsigned char *uuid;       /* KWSESSION_UUID_SIZE bytes, owned; NULL until stored */
} kwsession_t;

/* an empty session without target */
kwsession_t *kwsession_create0(void);
/* Frees the session and its target. removeit asks for the removal of its
 * stored records as well, which the keyword-session store does once it is
 * in place; with 0 the stores are left alone. NULL is ignored. */
void kwsession_free2(kwsession_t *session, int removeit);

ZORV_END_DECLS

#endif
