/* Message-id numbers: node * 10^15 + a counter that only grows, unique
 * across restarts and the nodes of one installation.
 *
 * The counter survives restarts through the file <spooldir>/seqno2, which
 * holds an upper bound of every id issued so far; a window of IDWINDOW
 * numbers is reserved per write. Older installations kept the counter in a
 * LevelDB or Tokyo Cabinet store "seqno" or a text file "seqno": those are
 * read once when the file holds no number.
 *
 * Any thread may ask for ids once qe_seqno_init returned. An id is handed
 * out only once a bound above it is written and flushed; callers that need
 * a new bound at the same time share one write and flush, made by one of
 * them without the module's lock held (one per IDWINDOW ids at most). */
#ifndef ZORV_SEQNO_H
#define ZORV_SEQNO_H

#include <stdint.h>

#include "storage.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct dynconf3_t dynconf3_t;

#define SEQNO_NODE_FACTOR 1000000000000000LL /* 10^15 */

/* Reads the counter (sequence file, else the older stores, else 0); the
 * command-line restart number (zorvd.h: seqno_start) wins when given.
 * backend: BACKEND_SEQNO; only BACKEND_LEVELDB makes a difference.
 * 0, or -1 when an existing Tokyo Cabinet "seqno" file cannot be opened. */
int qe_seqno_init(dynconf3_t *dc3, backend_t backend);

/* Decides the text form once the system database's schema version is
 * known (-1: none): a set UUID takes effect only with 46 or later, else it
 * is logged and ignored. Ids are decimal texts until this runs. */
void qe_seqno_schema_checked(int schema);

/* The next id into *idp and its text (decimal, or a UUID text) into idsp
 * (QEID_SIZE bytes). 0, or -1 when the bound of a new window could not be
 * written and flushed: then no id is issued. */
int xgetseqno(int64_t *idp, char *idsp);

/* The next number; -1 when its window could not be made durable. */
int64_t getseqno2(void);

/* NODEID checked: 0 to 8999, anything higher logged and taken as 0. */
int qe_seqno_get_nodeid(dynconf3_t *dc3);

/* Writes the counter to the older stores still open and closes all. */
void qe_seqno_shutdown(void);

int seqno_nodeno(int64_t number);
int64_t seqno_nodemask(int node);
/* The successor of current on its node; *update_last = 1 when the counter
 * restarted at 1 (it would have passed 10^15 - 1). */
int64_t seqno_get_next(int64_t current, int *update_last);

ZORV_END_DECLS

#endif
