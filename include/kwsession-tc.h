/* Keyword sessions in the Tokyo Cabinet hash file "kwsession", and the
 * decoding of a stored session shared with the LevelDB store.
 *
 * A session is kept under its 16-byte uuid, made at its first save. Saves
 * and removals come from routing threads and the main loop's expiry (the
 * store's own lock serialises them); loads run on the main thread at
 * start-up. Reached through the keyword-session dispatch. */
#ifndef ZORV_KWSESSION_TC_H
#define ZORV_KWSESSION_TC_H

#include "kwsession.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* flags 1: only an existing file, any failure counts as success; 0 or -1 */
int kwsession_tc_init2(int flags);
int kwsession_tc_init(void);
void kwsession_tc_shutdown(void);
/* 0 (also without an open file) or -1 */
int kwsession_tc_save(kwsession_t *session);
int kwsession_tc_remove(kwsession_t *session);
void kwsession_tc_remove_if_empty(void);
/* Loads every session; a file with records that do not decode or are
 * refused is rewritten from memory. 0 or -1. */
int kwsession_tc_loadall(void);
long long kwsession_tc_count(void);

/* Decodes a stored session, sets its uuid from the key (which must be 16
 * bytes), ORs flags and hands it to the keyword-session index; 0, or -1
 * when it does not decode or is refused. */
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int length,
                               int flags);

/* gives the session a uuid when it has none */
void kwsession_ensure_uuid(kwsession_t *session);

ZORV_END_DECLS

#endif
