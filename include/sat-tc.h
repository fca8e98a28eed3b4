/* Reply-address bindings in the Tokyo Cabinet hash file "sat", and the
 * per-pool index shared with the LevelDB store. Reached through the
 * reply-address dispatch (sat-db.h). */
#ifndef ZORV_SAT_TC_H
#define ZORV_SAT_TC_H

#include "sat-db.h"

ZORV_BEGIN_DECLS

/* flags 1: only an existing file, any failure ignored (0) */
int sat_tc_init2(int flags);
int sat_tc_init(void);
int sat_tc_shutdown(void);
void sat_tc_pool_init(satpool_t *pool);
void sat_tc_pool_clear(satpool_t *pool);
/* gives the entry a UUID, encodes it and stores it with the current
 * save_data operation; 0 or -1 */
int sat_tc_save(satentry_t *entry);
int sat_tc_save_data(satentry_t *entry, const vbuf_t *data);
int sat_tc_remove(satentry_t *entry, int fromexpire);
void sat_tc_remove_entry(satentry_t *entry);
/* Every record to the pools. A file with refused records (corrupt,
 * expired, duplicate, outside its pool's range) is rebuilt from what was
 * accepted plus the records of unknown pools; 0 or -1. */
int sat_tc_loadall(void);
void sat_tc_remove_if_empty(void);
long long sat_tc_count(void);
int sat_tc_expire(time_t now);
int sat_tc_create(struct connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destaddr, const char *destkey);
void sat_tc_restore(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const char *destkey);
void sat_tc_persist(satarg_t *arg);
int sat_tc_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry);

ZORV_END_DECLS

#ifdef __cplusplus
#include <string>
/* sat_tc_loadall handing the records of unknown pools to keep: the hash
 * file puts them back into a rebuilt file; draining (LevelDB) hands every
 * one over and deletes it from the file */
int sat_tc_loadall_keeping(void (*keep)(const std::string &key, const std::string &value),
                           bool drain);
void sat_tc_put_raw(const std::string &key, const std::string &value);
#endif

#endif
