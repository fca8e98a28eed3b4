/* Reply-address pools.
 *
 * The pool calls are declared ahead of the module: the connector framework
 * calls them, the tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. The binding record (satentry_t) with its creation and release is
 * here already: the record codec packs it. */
#ifndef ZORV_SAT_H
#define ZORV_SAT_H

#include <stdint.h>

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct dirinfo_t;
struct satlist_t;
typedef struct satpool_t satpool_t;

/* satentry_t.flags */
#define SATENTRY_FLAG_FILE 0x01 /* read from an old spool file */
#define SATENTRY_FLAG_TC 0x02   /* held in the Tokyo Cabinet file */
#define SATENTRY_FLAG_LDB 0x04  /* held in the LevelDB store */

#define SATENTRY_UUID_SIZE 16

/* One binding of a pool address to an original source. The optional texts
 * (pointers) are NULL when absent, and an absent text counts as empty. */
typedef struct satentry_t {
    int id;
    int flags;
    int origmessage_charset;
    int64_t expire;           /* program clock, seconds */
    struct satlist_t *list;   /* the per-destination list holding it; not owned */
    vbuf_t sourceaddr;
    vbuf_t sat_sourceaddr;
    vbuf_t reference;
    vbuf_t username;
    vbuf_t *route;
    vbuf_t messageid;
    vbuf_t *references;
    vbuf_t *origmessage;
    vbuf_t *sourcefullname;
    vbuf_t *destfullname;
    vbuf_t *subject;
    vbuf_t destaddr;
    struct dirinfo_t *dirinfo; /* not owned */
    vbuf_t filename;
    unsigned char *uuid;       /* SATENTRY_UUID_SIZE bytes, owned; NULL until stored */
} satentry_t;

/* an entry with every embedded text empty and no optional text */
satentry_t *satentry_create(void);
/* releases every text and the UUID; NULL is ignored */
void satentry_free(satentry_t *entry);

satpool_t *satpool_find(const char *name);
int sat_create(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
               vbuf_t *destaddr);
int sat_restore(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);

ZORV_END_DECLS

#endif
