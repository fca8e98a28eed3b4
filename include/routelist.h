/* Route lists: files of routing entries, read in file order to choose the
 * outgoing connector of a message, kept in one registry by file name.
 *
 * A list's entries are an immutable set published by pointer. Loading and
 * refreshing parse a file into a new set and swap it in under the
 * registry's lock; a routing reads the set it found when it started until
 * it ends, without any lock, and an old set is freed only once no routing
 * that may have seen it is still running (each routing thread announces
 * the epoch it started in; the writer frees what every running routing
 * started after). So lists may be refreshed while any thread routes, and
 * a routelist_t stays the same object from its registration to
 * routelist_shutdown.
 *
 * The route target (routelisttype.h) and rle_addout live in
 * src/routetarget.cpp: the record codec and the keyword-session loaders
 * read targets without the lists. */
#ifndef ZORV_ROUTELIST_H
#define ZORV_ROUTELIST_H

#include "queuetypedefs.h"
#include "routelisttype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct dynconf3_t;
typedef struct routelist_t routelist_t;

/* the list of the general key ROUTING; NULL when the key is unset */
extern routelist_t *globalroutelist;

/* Creates the registry; with init_kwsessions also the keyword sessions
 * (their result), else 0. */
int routelist_init(int init_kwsessions);
/* Marks previous (when given) to be read again; NULL for a NULL file;
 * otherwise the list registered for file, registered empty first. Does not
 * read the file. */
routelist_t *routelist_load(routelist_t *previous, const char *file);
/* Reads every registered list not loaded: 1 when every file was read. */
int routelist_loadall(void);
/* Reads that list now when it is not loaded: 1 on success. */
int routelist_loadit(routelist_t *list);
/* Configuration refresh: the global list from ROUTING of dc3, then every
 * registered list read again. */
void routelist_refresh(struct dynconf3_t *dc3);
/* Frees every list and the registry: no thread may route any more. */
void routelist_shutdown(void);
const char *routelist_filename(const routelist_t *list);
/* the list registered under name (len bytes; -1: its own length), or NULL */
routelist_t *routelists_get(const char *name, int len);
typedef void (*routelist_func_t)(routelist_t *list, void *arg);
/* func for every registered list, with no lock of this module held */
void routelists_foreach(routelist_func_t func, void *arg);
/* the number of entries a routing would see now */
int routelist_size(const routelist_t *list);
/* 1 (the default): plain destination-prefix entries are found through an
 * index; 0: every entry is tested in file order. Both choose alike; the
 * switch serves benchmarks and tests. */
void routelist_use_index(int on);

/* Appends entry (taken over) to the list's entries (published as a new
 * set). */
void routelist_add(routelist_t *list, routelistentry_t *entry);
/* Publishes an empty set and marks the list not loaded. */
void routelist_clear(routelist_t *list);
routelistentry_t *routelistentry_create(void);
void routelistentry_free(routelistentry_t *entry);
/* Adds a prefix (SOURCEADDR or DESTADDR) written as in a route list. */
void routelist_prefix_add(routelistentry_t *entry, int option, const char *text);

/* Replaces the target's connectors with the comma-separated names. */
void routelist_out_add(routetarget_t *target, const char *names, const char *filename);
/* Adds a connector, or a connector group, of that name to the target; a
 * name that names neither, a connector after a group or a group after
 * connectors or another group is logged at WARNING (naming filename when
 * given) and left out. 0 when added, -1 when left out. */
int rle_addout(routetarget_t *target, const char *name, const char *filename);

/* Routes qe by list: the connector, or NULL (err, when given, gets 17 when
 * every usable connector was full, or the code of a rejecting plugin
 * entry; it is left alone when nothing matched). */
struct connector_t *routelist_route(struct connectorchild_t *cc, routelist_t *list, QE *qe,
                                    int *err);
/* The connector chosen from one target. */
struct connector_t *rle_getnext(routetarget_t *target, QE *qe, int *err);
/* Applies the target's user name, URL, plugin argument and SET: options
 * to qe. */
void routelist_apply_target(struct connectorchild_t *cc, QE *qe, const routetarget_t *target);

ZORV_END_DECLS

#endif
