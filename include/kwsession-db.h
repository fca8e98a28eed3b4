/* The keyword-session store as the rest of the daemon sees it: one call
 * per operation, answered by the back end chosen at start-up
 * (BACKEND_KWSESSION) or by a neutral result (0, NULL, nothing) when the
 * back end leaves the operation out. The in-memory index operations (add,
 * find, update, release, expire) belong to the keyword-session module and
 * are the same for both back ends.
 *
 * kwsession_db_setbackend runs once on the main thread before
 * kwsession_db_init; the calls read the operations unlocked. */
#ifndef ZORV_KWSESSION_DB_H
#define ZORV_KWSESSION_DB_H

#include <time.h>

#include "kwsession.h"
#include "storage.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct routetarget_t;

/* kwsession_t.flags bits of the stores */
#define KWSESSION_FLAG_FILE 0x1 /* has an old spool file */
#define KWSESSION_FLAG_TC 0x2   /* has a record in the hash file */
#define KWSESSION_FLAG_LDB 0x4  /* has a record in LevelDB */

typedef struct kwsession_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(kwsession_t *session);
    int (*remove)(kwsession_t *session);
    int (*loadall)(void);
    void (*add)(const char *sourceaddr, const char *destaddr, struct routetarget_t *target,
                int lifetime);
    kwsession_t *(*find)(const char *sourceaddr, const char *destaddr);
    void (*update)(kwsession_t *session);
    void (*release)(kwsession_t *session);
    int (*expire)(time_t now);
    int (*cleanup)(void);
    int (*clear)(void);
    /* the old spool file's removal (not a back-end choice: the file
     * module's, installed with the back ends) */
    void (*file_remove)(kwsession_t *session);
} kwsession_db_ops_t;

void kwsession_db_setbackend(backend_t backend);
void kwsession_db_setops(const kwsession_db_ops_t *ops);
void kwsession_db_getops(kwsession_db_ops_t *ops);

int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_save(kwsession_t *session);
/* the old spool file first (KWSESSION_FLAG_FILE), then the back end for a
 * session with a store record (KWSESSION_FLAG_TC or _LDB); 0 otherwise */
int kwsession_db_remove(kwsession_t *session);
int kwsession_db_loadall(void);
void kwsession_db_add(const char *sourceaddr, const char *destaddr, struct routetarget_t *target,
                      int lifetime);
kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr);
void kwsession_db_update(kwsession_t *session);
void kwsession_db_release(kwsession_t *session);
int kwsession_db_expire(time_t now);
int kwsession_db_cleanup(void);
int kwsession_db_clear(void);
/* nothing: keyword sessions are exported by their own module */
void kwsession_db_export(FILE *out);

ZORV_END_DECLS

#endif
