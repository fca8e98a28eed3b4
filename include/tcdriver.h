/* Tokyo Cabinet store files, the protocol code maps and the walkers over
 * in-memory maps of objects.
 *
 * Store files lie directly in the spool directory (util.h: spooldir): a
 * store's hash file is <spooldir>/<name>.hdb, its B+tree file
 * <spooldir>/<name>.bdb. Handles opened by tc_init2 and tc_init_b carry
 * the library's own mutex, so single calls are safe from any thread; a
 * store adds its own lock around sequences of calls.
 *
 * A file whose contents the library finds invalid (bad meta data or record
 * header, a file too short for its header) is moved aside with ".broken"
 * appended, and the store starts afresh. Any other failure (a refused
 * memory mapping, a permission, lock or I/O error) leaves the file where it
 * is and fails the open: a store is never thrown away for a reason that is
 * not corruption.
 *
 * Code maps are filled completely before they are shared and only read
 * afterwards; they have no lock. */
#ifndef ZORV_TCDRIVER_H
#define ZORV_TCDRIVER_H

#include <tcbdb.h>
#include <tchdb.h>
#include <tcutil.h>

#include "mutex.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* tc_init2 and tc_init_b flags: open an existing file only (a missing one
 * is no error and leaves the handle NULL); never move a broken file aside
 * (hash files only) */
#define TC_INIT_EXISTING 0x1
#define TC_INIT_KEEP_BROKEN 0x2

/* ---- store files ------------------------------------------------------ */

/* The hash file's path into buf (cleared first); returns buf's text. */
const char *tc_getdbpath(const char *name, vbuf_t *buf);
/* Opens the hash file <spooldir>/<name>.hdb, set up for use by several
 * threads (1,048,576 buckets, 64-bit offsets, extra mapped memory cachesize
 * when above 0, auto-defragmentation unit 256); 0, or -1 after logging. */
int tc_init2(const char *name, TCHDB **handle, int cachesize, int flags);
int tc_init(const char *name, TCHDB **handle, int cachesize);
/* The same for the B+tree file <spooldir>/<name>.bdb with the caller's key
 * order; TC_INIT_EXISTING as for hash files. */
int tc_init_b(const char *name, TCBDB **handle, int cachesize, TCCMP compare, int flags);
/* Opens an existing hash file for writing, without the library's mutex or
 * tuning (used only under its store's own lock); 0 or -1. */
int tc_open(const char *name, TCHDB **handle);
/* close and delete the handle; NULL is ignored */
void tc_close(TCHDB *handle);
void tc_close_b(TCBDB *handle);
/* deletes the store's hash file */
void tc_remove(const char *name);

/* When the store holds no records: closes the handle, sets *handle to NULL
 * and deletes the file, all under the store's lock *lock when one is given
 * (without one the caller holds its own lock across the call). The lock is
 * neither destroyed nor cleared: it lives as long as the store, so a thread
 * waiting for it while the file goes finds it intact, takes it and sees the
 * handle NULL. Every user of the handle reads it under that lock. */
void tc_close_and_remove_empty(TCHDB **handle, mutex_t **lock, const char *name);
void tc_close_and_remove_empty_b(TCBDB **handle, mutex_t **lock, const char *name);

/* Starts rewriting a store whose records turned out corrupt or expired:
 * closes *handle and opens in its place a new empty file under a temporary
 * name beside the store's file ("<name>.hdb.new"); the old file stays
 * untouched. The caller writes the records it keeps into *handle and then
 * calls tc_recreate_complete, which syncs the new file, renames it over
 * the old one and syncs the directory, so that a crash at any point leaves
 * either the old file or the complete new one. The caller holds the
 * store's lock from tc_recreate to tc_recreate_complete. 0, or -1 with
 * *handle NULL (the old file is then still in place). */
int tc_recreate(const char *name, TCHDB **handle);
/* 0, or -1 with the old file left in place and *handle still open on the
 * new one (the caller may try again or close it). */
int tc_recreate_complete(const char *name, TCHDB **handle);

/* Put or delete one record of a hash file opened by tc_init2 as one
 * transaction of the library's own. Either call may compact the file,
 * moving records, and a delete or a put over an existing record rewrites
 * records and their links in place: a process killed half-way through
 * would leave a file whose records no longer follow one another, so that
 * a load stops short of records stored long before. In a transaction the
 * library first logs what it overwrites (in "<file>.wal") and the next
 * open rolls an unfinished change back, so a kill at any point keeps every
 * record a call has reported stored. true when the change is committed;
 * false with the library's error code, and the file as before the call. */
bool tc_put(TCHDB *handle, const void *key, int keylen, const void *value, int len);
bool tc_out(TCHDB *handle, const void *key, int keylen);
/* appends to a record's value, as one transaction */
bool tc_putcat(TCHDB *handle, const void *key, int keylen, const void *value, int len);

/* One change of a hash file: value put under key, or (value NULL) the
 * key's record deleted. */
typedef struct tc_change_t {
    const void *key;
    int keylen;
    const void *value;
    int len;
} tc_change_t;
/* The n changes in their order as one transaction of the library's, so
 * that several records cost one commit: true when all are committed;
 * false with the library's error code when one failed, and then none is
 * (the file is as before the call). A delete that finds no record changes
 * nothing and fails nothing. Nothing to change: true. */
bool tc_change_all(TCHDB *handle, const tc_change_t *changes, size_t n);

/* Calls func(key, klen, value, vlen, arg) for every record of a hash file,
 * in the file's order, on the calling thread (which holds the store's lock
 * when other threads may use the handle); key and value are valid during
 * the call only. 1 when the walk reached the end of the file. 0 when it
 * stopped at a record the library could not read (a broken record header;
 * logged "%s: could not read past record %ld of %s, errmsg='%s'\n" with fn
 * and name): the records after it cannot be reached, and the library
 * refuses every further change on the handle, so the store rebuilds its
 * file from what it read, as for a record it found corrupt. */
typedef void (*tc_walk_func_t)(const char *key, int klen, const char *value, int vlen,
                               void *arg);
int tc_walk(TCHDB *handle, const char *fn, const char *name, tc_walk_func_t func, void *arg);

/* ---- code maps ---------------------------------------------------------- */

typedef enum maptype_t {
    MAP_INT = 0,        /* key -> one integer */
    MAP_INT_INT = 1,    /* key -> two integers */
    MAP_STRING = 2,     /* key -> a text */
    MAP_INT_STRING = 3, /* key -> an integer and a text */
} maptype_t;

typedef struct two_ints_t {
    int i1;
    int i2;
} two_ints_t;

typedef struct map_t {
    maptype_t maptype;
    TCMAP *map; /* owned; keys are 4-byte integers in host order */
} map_t;

/* type: a maptype_t */
map_t *map_create(int type);
/* NULL is ignored */
void map_free(map_t *map);
/* Fills the map from a code-map file (one entry per line, read with
 * config_read). 0, or the failure of the first bad line (entries read
 * before it stay) or of a missing file (-1). */
int map_read(map_t *map, const char *file);
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value1, int value2);
/* the integer alone for a NULL or empty text */
void map_add_int_string(map_t *map, int key, int value, const char *text);
/* the entry's first integer, or defval when map or entry is missing */
int map_get(const map_t *map, int code, int defval);
/* 1 with the two integers of the entry in the non-NULL outputs, 0 when
 * not found */
int map_get_values(const map_t *map, int code, int *value1, int *value2);
/* 1 with the entry's text appended to text, 0 when not found */
int map_get_string(const map_t *map, int code, vbuf_t *text);
/* The entry's integer, with text cleared and given the entry's text when it
 * has one; defval with text untouched when the entry is missing or shorter
 * than an integer. */
int map_get_int_string(const map_t *map, int code, int defval, vbuf_t *text);

/* ---- walkers over maps of objects ------------------------------------------ */

/* Calls func(object, arg) for every entry of a map whose keys are texts
 * and whose values are object pointers, in the map's order, on the calling
 * thread; func must not add or remove entries of the map. NULL map or
 * function: nothing. */
typedef void (*tcmap_func_t)(void *object, void *arg);
typedef void (*tcmap_func_ro_t)(void *object, const void *arg);
void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg);
void tcmap_foreach_ro(TCMAP *map, tcmap_func_ro_t func, const void *arg);

ZORV_END_DECLS

#ifdef __cplusplus
#include <type_traits>
/* tc_walk with a callable f(key, klen, value, vlen) */
template <class F> int tc_walk_with(TCHDB *handle, const char *fn, const char *name, F &&f)
{
    using Fn = std::remove_reference_t<F>;
    return tc_walk(
        handle, fn, name,
        [](const char *k, int kl, const char *v, int vl, void *a) { (*(Fn *)a)(k, kl, v, vl); },
        (void *)&f);
}
#endif

#endif
