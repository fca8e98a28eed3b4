// Service-centre time stamps in memory: a map from destination to its
// entry for the look-up and a list ordered by stamp for the trim.
#include "scts-tc.h"

#include <cstdint>
#include <cstring>
#include <tcutil.h>

#include "list.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The map stores only a pointer to the entry and the trim list holds the same one, so an entry
// must leave both before its memory is reused.
struct sctsentry_t {
    int64_t scts;
    int len;
    char destaddr[1]; // NUL-terminated, allocated to its length
};

TCMAP *scts_map = nullptr;
list_t *scts_trimlist = nullptr;
mutex_t *scts_tree_lock = nullptr;

// Orders by stamp, then by destination, so that equal stamps for different destinations stay
// distinct in the list. With equal stamps, "12" sorts before "123": the two shared bytes match and
// 2 - 3 is negative.
int sctsentry_compare(const void *a, const void *b)
{
    const sctsentry_t *x = (const sctsentry_t *)a, *y = (const sctsentry_t *)b;
    if (x->scts != y->scts)
        return x->scts < y->scts ? -1 : 1;
    int c = memcmp(x->destaddr, y->destaddr, (size_t)(x->len < y->len ? x->len : y->len));
    return c ? c : x->len - y->len;
}

sctsentry_t *sctsentry_create(int64_t scts, const char *dest, int len)
{
    // The one-byte array in the struct already has room for the terminator, so adding len is
    // enough.
    sctsentry_t *e = (sctsentry_t *)zorv_malloc(sizeof(sctsentry_t) + (size_t)len);
    e->scts = scts;
    e->len = len;
    memcpy(e->destaddr, dest, (size_t)len);
    e->destaddr[len] = '\0';
    return e;
}

// The map's value is the pointer itself, copied out byte by byte. Callers hold the lock.
sctsentry_t *map_get(const char *key, int len)
{
    int size = 0;
    const void *v = tcmapget(scts_map, key, len, &size);
    if (!v || size != (int)sizeof(sctsentry_t *))
        return nullptr;
    sctsentry_t *e;
    memcpy(&e, v, sizeof e);
    return e;
}

} // namespace

extern "C" {

int scts_tc_init(void)
{
    // The lock doubles as the "initialised" mark, which is why it is created last.
    if (scts_tree_lock)
        return 0;
    scts_map = tcmapnew();
    scts_trimlist = list_create2(LISTTYPE_AVL_PELLAN, sctsentry_compare, zorv_free, "scts_tc_init");
    scts_tree_lock = mutex_create_spinlock2("scts_tc_init");
    return 0;
}

void scts_tc_shutdown(void)
{
    if (!scts_tree_lock)
        return;
    // Waits for a thread that already holds the lock to finish before it is destroyed.
    mutex_lock(scts_tree_lock);
    mutex_unlock(scts_tree_lock);
    mutex_destroy(scts_tree_lock);
    scts_tree_lock = nullptr;
    list_destroy(scts_trimlist);
    scts_trimlist = nullptr;
    tcmapdel(scts_map);
    scts_map = nullptr;
}

time_t scts_tc_for(const vbuf_t *destaddr, time_t now)
{
    if (!scts_tree_lock)
        return now;
    const char *key = destaddr && destaddr->ptr ? destaddr->ptr : "";
    int len = destaddr ? destaddr->len : 0;
    int64_t t = now;
    mutex_lock(scts_tree_lock);
    if (sctsentry_t *old = map_get(key, len)) {
        int64_t p = old->scts;
        // An entry's stamp is its sort key, so it is replaced rather than changed in place. Until
        // tcmapput below overwrites it, the map still points to the freed entry; the lock hides
        // this.
        zorv_free(list_extract(scts_trimlist, old));
        // Stamps for one destination strictly increase, even ahead of the clock: after 100, a call
        // at 100 gives 101 and another gives 102, while one at 105 gives 105.
        if (p >= now) {
            t = p + 1;
            xlog(XLOG_DEBUG2, "%s: moving to scts %ld for %.*s\n", "scts_tc_for", (long)t, len,
                 key);
        }
    }
    xlog(XLOG_DEBUG, "%s: destaddr %.*s gets scts %ld\n", "scts_tc_for", len, key, (long)t);
    sctsentry_t *e = sctsentry_create(t, key, len);
    tcmapput(scts_map, key, len, &e, (int)sizeof e);
    list_insert(scts_trimlist, e);
    mutex_unlock(scts_tree_lock);
    return (time_t)t;
}

void scts_tc_trim2(time_t now)
{
    if (!scts_tree_lock || list_size(scts_trimlist) == 0)
        return;
    xlog(XLOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", "scts_tc_trim",
         list_size(scts_trimlist), (long)now);
    mutex_lock(scts_tree_lock);
    sctsentry_t *e;
    while ((e = (sctsentry_t *)list_extractfirst(scts_trimlist)) != nullptr) {
        // The list is in ascending order, so the first recent entry ends the trim and goes back.
        // At now = 100, stamp 98 is dropped and 99 stays.
        if (e->scts > (int64_t)now - 2) {
            list_insert(scts_trimlist, e);
            break;
        }
        // The key is read from the entry, so this must precede the free.
        tcmapout(scts_map, e->destaddr, e->len);
        zorv_free(e);
    }
    mutex_unlock(scts_tree_lock);
}

void scts_tc_trim(void)
{
    scts_tc_trim2(xgetsecs2("scts_tc_trim"));
}

int scts_tc_size(void)
{
    if (!scts_tree_lock)
        return 0;
    mutex_lock(scts_tree_lock);
    int n = (int)tcmaprnum(scts_map);
    mutex_unlock(scts_tree_lock);
    return n;
}

} // extern "C"
