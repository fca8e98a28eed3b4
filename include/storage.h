/* Record codec of the connector state and code-map files.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/.cpp for the calls
 * the framework makes. */
#ifndef ZORV_STORAGE_H
#define ZORV_STORAGE_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct map_t map_t;
struct connectorstate_t;

#define MAP_INT 1

/* the back end of a kind of stored data (BACKEND_ keys) */
typedef enum backend_t {
    BACKEND_NONE = 0,
    BACKEND_MYSQL = 1,
    BACKEND_FILE = 2,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5,
} backend_t;

map_t *map_create(int type);
int map_read(map_t *map, const char *file);
int map_get(const map_t *map, int code, int defval);
int map_get_int_string(const map_t *map, int code, int defval, vbuf_t *text);
void map_free(map_t *map);

/* appends the packed state: nothing when its flags are 0, else one integer
 * field with field key 0 */
void storage_pack_connectorstate(vbuf_t *text, const struct connectorstate_t *state);
/* reads that field into the flags; 0, or -1 for a malformed record */
int storage_unpack_connectorstate(const char *text, int length, struct connectorstate_t *state);

ZORV_END_DECLS

#endif
