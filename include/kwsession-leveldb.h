/* Keyword sessions in the LevelDB database "kwsession", taking over the
 * sessions of an old hash file as they are saved again. Threads as for
 * the hash file. Reached through the keyword-session dispatch. */
#ifndef ZORV_KWSESSION_LEVELDB_H
#define ZORV_KWSESSION_LEVELDB_H

#include "kwsession.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* opens an existing hash file, then the database (once); 0 or -1 */
int kwsession_leveldb_init(void);
void kwsession_leveldb_shutdown(void);
/* 0 or -1 (-1 without a database) */
int kwsession_leveldb_save(kwsession_t *session);
int kwsession_leveldb_remove(kwsession_t *session);
/* the hash file's sessions, then the database's; 0 */
int kwsession_leveldb_loadall(void);

ZORV_END_DECLS

#endif
