/* The keyword store in rotating Tokyo Cabinet hash files: file 1
 * ("kwstore-1" in the spool directory) is the current file, open for the
 * whole run; higher numbers are older files, opened only while searched,
 * and deleted whole when they age out or exceed the kept count.
 *
 * Lock order: the main lock (current file) before the lock of the older
 * files; rotation holds both, a search releases the main lock before it
 * takes the second. Any thread may add and search; init, refresh and
 * shut-down run on the main thread. Reached through the keyword-store
 * dispatch. */
#ifndef ZORV_KWSTORE_TC_H
#define ZORV_KWSTORE_TC_H

#include <stdint.h>
#include <time.h>

#include "dynconf3.h"
#include "kwstoretype.h"
#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* settings of the keyword store, taken at every refresh: age in seconds
 * after which an older file goes at the next rotation (default 259,200),
 * most entries per key in the current file (default -1: no limit) */
extern int kwstore_expires;
extern int kwstore_maxentries;

/* Creates the locks and opens file 1 with as much extra mapped memory as
 * the system grants; 0, or -1 when it cannot be opened at all (the file is
 * left where it is). */
int kwstore_tc_init(void);
void kwstore_tc_shutdown(void);
/* reads KWSTORE_ROTATE_SIZE of the snapshot */
void kwstore_tc_refresh(dynconf3_t *snapshot);
/* Rotation size and count from a text "<size>[unit][:<count>]" (unit K, M
 * or G in either case; NULL or empty: "500M:5"); a text that does not
 * parse keeps 512 MiB and 5. */
void kwstore_tc_set_rotate(const char *text);
int64_t kwstore_tc_rotate_size(void);
int kwstore_tc_rotate_count(void);

/* A new entry (without kw_out) is appended to its key in the current file
 * (-1 when the key holds kwstore_maxentries or more there); an entry with
 * kw_out replaces the entry of keyword kw, searching the files from the
 * newest, and is followed by a rotation check. 0 or -1. */
int kwstore_tc_add(kwentry_t *entry, const char *source, const char *dest, const char *kw,
                   int use_source);
/* the matching entries (a new list the caller frees), or NULL */
pbuf_t *kwstore_tc_get(const char *source, const char *dest, const char *kw, int use_source);
/* nothing: entries leave with their file */
void kwstore_tc_remove(const char *source, const char *dest, const char *kw, int use_source);
/* the entry list of key in the hash handle db (TCHDB), NULL when absent */
pbuf_t *kwstore_tc_get_entries(void *db, const char *key);
/* writes value under key, or deletes key for an empty value; 0 or -1 */
int kwstore_tc_update_record(void *db, const char *key, const vbuf_t *value);

/* At most once per 5 s (nothing when the last check was 4 s or less
 * before now): rotates when file 1 exceeds the rotation size. 1 when it
 * rotated, else 0. */
int kwstore_check_rotate(time_t now);
/* Moves file n to n+1 for every kept file and deletes the files that aged
 * out or reached the count, files closed; the caller holds both locks. */
void kwstore_rotate_files(time_t now);

/* the store key: source "-" dest with use_source, else dest alone */
void kwstore_tc_build_key(vbuf_t *key, const char *source, const char *dest, int use_source);

ZORV_END_DECLS

#endif
