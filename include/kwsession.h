/* Keyword sessions: a source and destination pair bound to the route
 * target of the keyword entry that first routed between them, alive for
 * its lifetime after its last use.
 *
 * The live sessions are kept in one list ordered by source, then
 * destination (byte-wise), behind one lock taken for add, find, renew,
 * release, expiry, flush and export; connector threads find, renew and add
 * concurrently, the main thread expires. A routing that found a session
 * holds it until kwsession_release: neither expiry nor a find that meets
 * it dead frees it meanwhile, and the target it read with
 * kwsession_gettarget stays valid even when kwsession_add gives the pair a
 * new target (the old one is freed with the last hold).
 *
 * Times are program-clock seconds. The store (kwsession_db_*) keeps a copy
 * of every session; with PERSISTFILES every change is written at once,
 * otherwise sessions reach the store at shut-down. */
#ifndef ZORV_KWSESSION_H
#define ZORV_KWSESSION_H

#include <stdio.h>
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
    void *retired;             /* targets replaced while held; freed with the last hold */
} kwsession_t;

/* an empty session without target */
kwsession_t *kwsession_create0(void);
/* a session of the pair with an empty target, lifetime 3600 */
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr);
/* frees the session with its stored records */
void kwsession_free(kwsession_t *session);
/* Frees the session and its target; with removeit its stored records are
 * removed as well. NULL is ignored. */
void kwsession_free2(kwsession_t *session, int removeit);

/* ---- the session list ---------------------------------------------------- */

/* Creates the list (reading PERSISTFILES of the current configuration) and
 * opens the store; the store's result. */
int kwsessions_init(void);
/* Opens or replaces the session of the pair with a copy of target; nothing
 * without both addresses. */
void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime);
void kwsession_add_at(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                      int lifetime, time_t now);
/* The live session of the pair, held; NULL without both addresses or when
 * none lives. A dead unheld session met here is removed with its stored
 * records. */
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr);
kwsession_t *kwsession_find_at(const char *sourceaddr, const char *destaddr, time_t now);
/* The target of a held session, valid until the hold is released. */
const routetarget_t *kwsession_gettarget(kwsession_t *session);
/* Renews a session: expires = now + lifetime; stored with PERSISTFILES. */
void kwsession_update(kwsession_t *session);
void kwsession_update_at(kwsession_t *session, time_t now);
/* Ends one hold. */
void kwsession_release(kwsession_t *session);
/* Removes the dead, unheld sessions with their stored records. */
void kwsessions_expire(void);
int kwsession_expire_internal(time_t now);
/* Inserts a loaded session: 0, or -1 when its target has no connector (it
 * is then freed, its stored records kept). */
int kwsessions_add_entry(kwsession_t *session);
/* Loads the store and then "kwsessions.dat" of the base directory (read
 * once, then deleted); 0 or the store's error. */
int kwsessions_load(void);
/* Reads "kwsessions.dat"-style records from path into the list; the number
 * of sessions inserted. The file is left in place. */
int kwsessions_load_file(const char *path, time_t now);
/* Reads one old spool file of a session (lines of a name, ": " and a
 * value) into the list and deletes the file through its directory node. */
void kwsession_load(const char *path, struct dirinfo_t *dirinfo);
/* Saves every session: the result of the last failed save, else 0. */
int kwsessions_save_all(void);
/* Writes every session as a <keywordsession> element. */
void kwsession_export(FILE *fp);
/* the number of live sessions */
int kwsessions_count(void);
/* Flushes the sessions to the store unless PERSISTFILES is set, frees the
 * list and closes the store. */
void kwsessions_shutdown(void);
int kwsession_save(kwsession_t *session);

/* The keyword-session store, answered by its dispatch module (these are
 * its declarations). */
int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_save(kwsession_t *session);
int kwsession_db_remove(kwsession_t *session);
int kwsession_db_loadall(void);

ZORV_END_DECLS

#endif
