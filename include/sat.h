/* Reply-address pools: named sets of addresses put in place of a message's
 * source address, with one binding (satentry_t) per replacement so that a
 * reply sent to a pool address reaches the original sender.
 *
 * Threads: connector instances call sat_create and sat_restore
 * concurrently; the main loop calls satpools_expire; start-up, import,
 * configuration and shut-down run alone on the main (or refreshing)
 * thread. Lock order: the pool registry's lock alone (never held across a
 * callback); a pool's lock, then a per-destination list's lock, then an
 * instance's user lock or the Tokyo Cabinet store's mutex. */
#ifndef ZORV_SAT_H
#define ZORV_SAT_H

#include <stdint.h>
#include <stdio.h>
#include <tcutil.h>
#include <time.h>

#include "list.h"
#include "mutex.h"
#include "pbuf.h"
#include "queuetypedefs.h"
#include "tree.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct dirinfo_t;
struct satlist_t;
typedef struct dynconf3_t dynconf3_t;
typedef struct conf_section_t conf_section_t;

/* satentry_t.flags */
#define SATENTRY_FLAG_FILE 0x01 /* read from an old spool file */
#define SATENTRY_FLAG_TC 0x02   /* held in the Tokyo Cabinet file */
#define SATENTRY_FLAG_LDB 0x04  /* held in the LevelDB store */

#define SATENTRY_UUID_SIZE 16

/* satpool_t.flags */
#define SATPOOL_THREADED 0x01
#define SATPOOL_QUOTEDREPLY 0x02
#define SATPOOL_IGNORE_DESTADDR 0x04
#define SATPOOL_RANDOM 0x08
#define SATPOOL_SOFTFAIL 0x10

/* results of the entry points */
#define SAT_RC_BADDEST 8    /* no binding for the pool address */
#define SAT_RC_BADSOURCE 9  /* no binding for the reply's source */
#define SAT_RC_NOADDRESS 17 /* no pool address free */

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

/* One pool (one SATPOOL section); never freed while the daemon runs.
 * flags and expire change at a refresh while instances read them: they are
 * read and written atomically. The index members (entries, list_expires,
 * source_map, sat_map) are used under lock only. */
typedef struct satpool_t {
    int flags;                 /* SATPOOL_ bits */
    int expire;                /* binding lifetime, seconds */
    tree_t *entries;           /* destination key -> satlist_t, owned */
    char *first_address;       /* the smallest address, byte-wise; owned */
    char *last_address;        /* the largest address; owned */
    pbuf_t *addresses;         /* owned texts */
    vbuf_t name;
    mutex_t *lock;             /* order: this, a list's lock, a user lock / the store mutex */
    list_t *list_expires;      /* every binding, earliest expiry first; not owning */
    TCMAP *source_map;         /* "source/destkey" -> entry pointer */
    TCMAP *sat_map;            /* "pool address/destkey" -> entry pointer */
} satpool_t;

/* argument of a restore */
typedef struct satinfo_t {
    struct connectorchild_t *cc;
    QE *qe;
    vbuf_t *sourceaddr; /* rewritten by the restore */
    vbuf_t *destaddr;
    int rc;             /* 0, 8 or 9 */
} satinfo_t;

/* argument of the persist walk */
typedef struct satarg_t {
    void *list;
    time_t now;
    int format;           /* 0 save every entry to the store, 1 write it as XML */
    FILE *fp;             /* output of format 1 */
    const char *destaddr; /* destination key of an entry without a list */
    const char *poolname; /* set to each pool's name during the walk */
    int failed;           /* format 1: a write failed */
} satarg_t;

/* the longest pool lifetime in seconds (spool clean-up) */
extern int64_t satpool_maxexpire;

/* ---- entries ----------------------------------------------------------- */

/* an entry with every embedded text empty and no optional text */
satentry_t *satentry_create(void);
/* releases every text and the UUID; NULL is ignored */
void satentry_free(satentry_t *entry);
/* the old spool file (flag 0x01), then the index and the store */
void satentry_remove(satentry_t *entry, int fromexpire);
/* satentry_remove(entry, 0), then satentry_free */
void satentry_expire(satentry_t *entry);
int satentry_isexpired(satentry_t *entry, time_t now);
void satentry_persist(satentry_t *entry, satarg_t *arg);
void satentry_populate_from_qe(struct connectorchild_t *cc, QE *qe, satpool_t *pool,
                               satentry_t *entry, const vbuf_t *destaddr);
void satentry_copy_to_qe(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                         satentry_t *entry);
/* one old spool file; the file is deleted once read. 0 or -1. */
int satentry_load(satpool_t *pool, const char *filename, time_t now);

/* ---- pools --------------------------------------------------------------- */

/* Creates the pool list at the first call (and, with init_db, opens the
 * store: its failure is returned), then creates or updates one pool per
 * SATPOOL section. 0, or -1 when a section had an unusable ADDRESSRANGE. */
int satpool_createall(dynconf3_t *dc3, int init_db);
void satpool_createone(const char *name, conf_section_t *section, int *rc);
satpool_t *satpool_create(const char *name);
void satpool_free(satpool_t *pool);
/* Parses an address range into the pool's address list (unsorted). */
void satpool_setaddresses(satpool_t *pool, const char *text);
satpool_t *satpool_find(const char *name);
satpool_t *satpool_find_silently(const char *name);
int satpool_size(satpool_t *pool);
int satpool_contains(satpool_t *pool, const char *addr);
/* calls func(pool, arg) for each pool in list order, no lock held */
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
/* the PERSISTFILES setting the pools follow (read by satpool_createall) */
void sat_set_persistfiles(int on);
int sat_get_persistfiles(void);

/* ---- entry points ------------------------------------------------------- */

int sat_create(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
               vbuf_t *destaddr);
int sat_restore(struct connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr,
                vbuf_t *destaddr);
/* The destination key: "x" in an IGNORE_DESTADDR pool, else the address. */
void sat_set_destaddr(satpool_t *pool, const vbuf_t *destaddr, vbuf_t *key);
/* The first address from startix on (wrapping once round the list) that
 * func(address, arg) accepts; *nextp gets the index after it. NULL when
 * none is accepted. */
const char *sat_find_free_number(struct connectorchild_t *cc, satpool_t *pool, int startix,
                                 int *nextp, int (*func)(const char *address, void *arg),
                                 void *arg);

/* ---- expiry, persistence, export, loading ------------------------------- */

void satpools_expire(void);
void satpools_persistall(void);
void satpools_shutdown(void);
void satpools_free(void);
/* the <sat> elements of every entry; 0, or -1 on a write failure */
int sat_export(FILE *fp);
void sat_persist_xml(FILE *fp, const char *poolname, const char *destkey, satentry_t *entry,
                     int *failed);
/* 1 when a loaded or imported entry may join its pool (complete, not
 * expired, inside the pool's range) */
int sat_entry_can_be_added(satpool_t *pool, const char *destkey, satentry_t *entry, time_t now);
/* 0, or -1 after freeing the entry */
int sat_add_entry(satpool_t *pool, const char *destkey, satentry_t *entry, time_t now);
int sat_add_for_pool(const char *poolname, const char *destkey, satentry_t *entry, time_t now);
/* one stored record: 0, or -1 when refused */
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now);

/* why sat_add_loaded2 refused a record */
typedef enum sat_refusal_t {
    SAT_LOADED = 0,
    SAT_REFUSED_CORRUPT = 1,  /* a key not of 16 bytes, a value that does not decode */
    SAT_REFUSED_EXPIRED = 2,
    SAT_REFUSED_UNKNOWN_POOL = 3,
    SAT_REFUSED_OTHER = 4,    /* incomplete, outside the range, a duplicate */
} sat_refusal_t;
/* sat_add_loaded telling why a record was refused */
sat_refusal_t sat_add_loaded2(const char *key, int keylen, const char *value, int valuelen,
                              int flags, time_t now);

ZORV_END_DECLS

#endif
