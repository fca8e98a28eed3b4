/* Destination failure back-off: after FAIL_DESTADDR_MAX failed deliveries
 * in a row to one destination address, messages to it are refused until a
 * retry time that doubles with every further failure, up to
 * FAIL_DESTADDR_MAX_PAUSE. The state lives in the table failed_addresses of
 * the global database profile, so every node sharing the database sees it.
 *
 * failure_init runs at start-up and at every refresh; failure_update and
 * failure_blocked may be called from any thread (each takes a pooled
 * connection of its own; the database serialises the updates of a row). A
 * failed query counts as not blocked. */
#ifndef ZORV_FAILURE_H
#define ZORV_FAILURE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;

/* 0 (also when the back-off is off), or -1 when it is asked for but
 * cannot work (no DBPROFILE, table missing or incomplete); it is then off. */
int failure_init(dynconf3_t *dc3);
/* 1 when the table exists with the columns destaddr, failure_count,
 * next_delay and retry_after; otherwise logs the CREATE TABLE statement
 * that makes it. */
int failure_verify_db(void);
void failure_init_pause(dynconf3_t *dc3);
/* Records one delivery result for the address (nothing when off). */
void failure_update(const char *destaddr, int ok);
/* 1 while the address is blocked, else 0. */
int failure_blocked(const char *destaddr);
/* The largest value a column of the type the database reports can hold
 * ("tinyint(3) unsigned" 255, ...; 127 for any other type). */
long long get_max_value_for_type(const char *type);

ZORV_END_DECLS

#endif
