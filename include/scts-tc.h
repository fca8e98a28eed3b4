/* Service-centre time stamps: per destination address a time in seconds
 * never below the current time and always above the last one given to
 * that destination; a destination is forgotten once its last stamp is 2 s
 * old. Kept in memory only. Connector threads ask for stamps while the
 * main loop trims; one lock guards the map and the list, held only for
 * their few operations in one call. */
#ifndef ZORV_SCTS_TC_H
#define ZORV_SCTS_TC_H

#include <time.h>

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* creates the map, list and lock once; 0 */
int scts_tc_init(void);
/* frees everything (no other thread may use the store) */
void scts_tc_shutdown(void);
/* the stamp for this destination, now being the program clock in seconds */
time_t scts_tc_for(const vbuf_t *destaddr, time_t now);
/* forgets destinations whose stamp is 2 s or more before now */
void scts_tc_trim2(time_t now);
/* the same with the program clock */
void scts_tc_trim(void);
/* destinations remembered */
int scts_tc_size(void);

ZORV_END_DECLS

#endif
