// Reply-address bindings: the per-pool index shared by both back ends and
// the Tokyo Cabinet hash file "sat".
#include "sat-tc.h"

#include <atomic>
#include <cstring>
#include <string>
#include <uuid/uuid.h>
#include <vector>

#include "connector.h"
#include "log.h"
#include "memory.h"
#include "queue.h"
#include "sat-db.h"
#include "storage.h"
#include "tcdriver.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "sat-internal.h"

namespace {

using zorvsat::txt;
using zorvsat::ccname;
using zorvsat::pool_flags;
using zorvsat::pool_expire;

// Keeps reply-address bindings in memory and mirrors them to a hash file. A pool's trie holds one
// list per destination, and these lists own the entries; two maps find an entry by its source or
// by its pool address, each joined with the destination, and expiry-ordered lists show what runs
// out first. Creating and restoring take the pool's lock, then the list's, and lift an entry out
// of the expiry lists while its lifetime changes. Records are stored under a uuid, with
// sat_db_lock around reads and writes of the file. A load copies the records out first, then
// offers each to sat_add_loaded2 and may rebuild the file.
const char kName[] = "sat";
// Null while no file is open, which is an ordinary state: sat_tc_count then gives 0, and a load
// that finds no file ends with success.
TCHDB *sat_db = nullptr;
// lives from the first successful open to shut-down
mutex_t *sat_db_lock = nullptr;
// saves that failed, so a rebuild knows whether every binding was written
std::atomic<long> save_failures{0};

// ---- the look-up maps ----------------------------------------------------

satentry_t *map_get(TCMAP *map, const char *addr, const char *destkey)
{
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, addr, destkey);
    int size = 0;
    const void *v = tcmapget(map, key.ptr, (int)key.len, &size);
    vbuf_freeptr(&key);
    satentry_t *e = nullptr;
    // The stored value is the entry's address itself, so exactly one pointer's worth of bytes is
    // copied out. The region tcmapget returns belongs to the map and is not freed here.
    if (v && size == (int)sizeof e)
        memcpy(&e, v, sizeof e);
    return e;
}

// Stores the pointer, not the entry, and replaces what the key named before. In a THREADED pool
// the source key therefore names the newest binding. The map owns nothing, so an entry has to be
// unmapped before it is freed.
void map_put(TCMAP *map, const char *addr, const char *destkey, satentry_t *e)
{
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, addr, destkey);
    tcmapput(map, key.ptr, (int)key.len, &e, sizeof e);
    vbuf_freeptr(&key);
}

// Deletes the key only while it names this entry: in a THREADED pool
// several bindings share one source key, and removing an older one must
// not unmap the newest.
void map_out(TCMAP *map, const char *addr, const char *destkey, satentry_t *e)
{
    // A missing key gives NULL, which differs from e too, so removing an entry that was never
    // mapped does nothing.
    if (map_get(map, addr, destkey) != e)
        return;
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, addr, destkey);
    tcmapout(map, key.ptr, (int)key.len);
    vbuf_freeptr(&key);
}

// Needs e->list and both addresses filled in, since the keys are built from them. Source 4670
// behind pool address 7200 for destination 4680 gives "4670/4680" in source_map and "7200/4680" in
// sat_map. The addresses must not change afterwards, because sat_tc_remove builds the same keys
// again to unmap the entry.
void maps_put(satpool_t *pool, satentry_t *e)
{
    const char *dk = txt(&e->list->destaddr);
    map_put(pool->source_map, txt(&e->sourceaddr), dk, e);
    map_put(pool->sat_map, txt(&e->sat_sourceaddr), dk, e);
}

// Both lists are ordered by e->expire, so the lifetime must be final before this call. Changing it
// while the entry is listed would leave the entry at the wrong place in the order.
void expiry_insert(satentry_t *e)
{
    list_insert(e->list->list_expires, e);
    list_insert(e->list->pool->list_expires, e);
}

// Has to come before any change to e->expire, while the entry's sort value is still the one it was
// inserted with.
void expiry_extract(satentry_t *e)
{
    list_extract(e->list->list_expires, e);
    list_extract(e->list->pool->list_expires, e);
}

// The pool's expiry list holds the same entries as the per-destination lists, which free them with
// satentry_free; a real destructor here would free them twice.
void noop_destroy(void *)
{
}

struct FreeCheck {
    satpool_t *pool;
    const char *destkey;
};

// An address is taken per destination key, not for the whole pool: 7200 can serve destination 4680
// and destination 4690 at once, because the keys "7200/4680" and "7200/4690" differ.
int address_is_free(const char *address, void *arg)
{
    const FreeCheck *f = (const FreeCheck *)arg;
    return map_get(f->pool->sat_map, address, f->destkey) == nullptr;
}

// A new binding for source in the list, or NULL when no pool address can
// be had. The caller holds the pool's and the list's lock.
satentry_t *satlist_next(connectorchild_t *cc, satlist_t *list, const vbuf_t *source,
                         time_t now)
{
    static const char fn[] = "sat_tc_create";
    satpool_t *pool = list->pool;
    const char *destkey = txt(&list->destaddr);
    satentry_t *e = nullptr;
    // One destination can have as many bindings as the pool has addresses. With 3 addresses and 2
    // bindings a free one is searched for; with 3 bindings the test 3 < 3 fails and the binding
    // nearest its expiry gives up its address.
    if (list_size(list->list_expires) < satpool_size(pool)) {
        FreeCheck f{pool, destkey};
        int next = 0;
        const char *addr =
            sat_find_free_number(cc, pool, list->current, &next, address_is_free, &f);
        if (!addr)
            return nullptr;
        // Moved on only after a hit, so addresses are handed out in rotation. With 3 addresses and
        // a hit at position 2, the next search for this destination starts at 0.
        list->current = next;
        e = satentry_create();
        vbuf_append(&e->sat_sourceaddr, addr);
    } else {
        satentry_t *old = (satentry_t *)list_extractfirst(list->list_expires);
        if (!old) {
            xlog(XLOG_ERROR | LOGFAC_SAT, "%s: %s internal error, zorvd must be restarted", fn,
                 ccname(cc));
            return nullptr;
        }
        e = satentry_create();
        // The address is copied before the old binding is freed below.
        vbuf_appendbuf(&e->sat_sourceaddr, &old->sat_sourceaddr);
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: %s using temporary address %s\n", fn, ccname(cc),
             txt(&old->sat_sourceaddr));
        // already out of the list's expiry list: out of the pool's
        satentry_remove(old, 1);
        satentry_free(old);
    }
    vbuf_appendbuf(&e->sourceaddr, source);
    // Gives the entry a valid lifetime at once; sat_tc_create sets it anew through
    // satentry_populate_from_qe.
    e->expire = (int64_t)now + pool_expire(pool);
    e->list = list;
    // The entry is mapped but not yet in the expiry lists. The caller inserts it there after
    // filling it, when its lifetime is final.
    maps_put(pool, e);
    return e;
}

// Returning 1 picks the list out of the trie, 0 leaves it; arg counts the lists picked.
int count_empty(void *value, void *arg)
{
    satlist_t *l = (satlist_t *)value;
    if (list_size(l->list_expires) != 0)
        return 0;
    xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: list for %s is empty\n", "sat_tc_expire_pool",
         txt(&l->destaddr));
    ++*(int *)arg;
    return 1;
}

// Works from the front of the pool's expiry order and stops at the first entry that is not due, so
// the cost follows the number of expired entries. With lifetimes ending at 100, 200 and 300 and
// now at 200, the first two go and the third is put back. Lists are swept afterwards, since
// expiring entries is what empties them.
void expire_pool(satpool_t *pool, void *arg)
{
    time_t now = *(const time_t *)arg;
    zorv::NoCancel nc;
    mutex_lock(pool->lock);
    int n = list_size(pool->list_expires);
    if (n)
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: pool %s has %d entries\n", "sat_tc_expire_pool",
             txt(&pool->name), n);
    for (;;) {
        satentry_t *e = (satentry_t *)list_extractfirst(pool->list_expires);
        if (!e)
            break;
        if (!satentry_isexpired(e, now)) {
            list_insert(pool->list_expires, e);
            break;
        }
        // The entry has already left the pool's list, so satentry_expire passes 0 for fromexpire,
        // which stands for taking it out of the per-destination list.
        satentry_expire(e);
    }
    int empty = 0;
    pbuf_t *gone = tree_extractbyfunc(pool->entries, count_empty, &empty);
    // Nobody can be holding one of these lists' locks here: satpool_getlist hands them out under
    // the pool's lock, and its callers release the list before the pool.
    for (int i = 0; gone && i < pbuf_size(gone); i++)
        satlist_free(pbuf_getat(gone, i));
    pbuf_free(gone);
    if (empty)
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: removed %d empty lists\n", "sat_tc_expire_pool",
             empty);
    mutex_unlock(pool->lock);
}

void persist_one(void *entry, void *arg)
{
    satentry_persist((satentry_t *)entry, (satarg_t *)arg);
}

void persist_pool(satpool_t *pool, void *arg)
{
    satarg_t *a = (satarg_t *)arg;
    zorv::NoCancel nc;
    mutex_lock(pool->lock);
    // Borrowed from the pool for the length of the walk and cleared again, so the argument keeps
    // no pointer into the pool after the unlock.
    a->poolname = txt(&pool->name);
    list_foreach(pool->list_expires, persist_one, a);
    a->poolname = nullptr;
    mutex_unlock(pool->lock);
}

// The uuid is the record's key in the store. Made once and then kept, it lets a later save replace
// the same record instead of adding a second one.
void ensure_uuid(satentry_t *e)
{
    if (e->uuid)
        return;
    e->uuid = (unsigned char *)zorv_malloc(SATENTRY_UUID_SIZE);
    uuid_generate(e->uuid);
}

// A copy of one stored record. Keys and packed values are raw bytes that may hold zeros, so they
// are built with explicit lengths.
struct Record {
    std::string key, value;
};

} // namespace

extern "C" {

// ---- index ---------------------------------------------------------------

void sat_buildkey(vbuf_t *key, const char *first, const char *destkey)
{
    // Empties the buffer first, so the caller must have initialised it and frees it later. NULL
    // counts as empty text: "4670" and "x" give "4670/x", "4670" and NULL give "4670/".
    vbuf_init(key);
    vbuf_append(key, first ? first : "");
    vbuf_appendbyte(key, '/');
    vbuf_append(key, destkey ? destkey : "");
}

// Entries that expire in the same second are told apart by their memory address. Without that, two
// bindings made in one second would compare equal and the ordered lists could not tell which one
// to extract.
int satentry_compare_expire(const void *a, const void *b)
{
    const satentry_t *x = (const satentry_t *)a, *y = (const satentry_t *)b;
    if (x->expire != y->expire)
        return x->expire < y->expire ? -1 : 1;
    uintptr_t px = (uintptr_t)x, py = (uintptr_t)y;
    return px < py ? -1 : px > py ? 1 : 0;
}

// Frees the entries along with the list, so none of them may still be reachable through the pool's
// maps or expiry list if the pool lives on.
void satlist_free(void *p)
{
    satlist_t *l = (satlist_t *)p;
    if (!l)
        return;
    list_destroy(l->list_expires); // frees the entries
    vbuf_freeptr(&l->destaddr);
    mutex_destroy(l->lock);
    zorv_free(l);
}

// Call with the pool's lock held. A list comes back with its own lock taken, which the caller must
// release before the pool's. With createit 0 an unknown destination gives NULL and nothing is
// locked.
satlist_t *satpool_getlist(satpool_t *pool, const char *destkey, int createit)
{
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, destkey ? destkey : "");
    satlist_t *l = (satlist_t *)tree_getvalue(pool->entries, &key);
    if (!l && createit) {
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: new list for %s in pool %s\n", "satpool_getlist",
             txt(&key), txt(&pool->name));
        l = (satlist_t *)zorv_calloc(1, sizeof(satlist_t));
        vbuf_init0(&l->destaddr);
        vbuf_appendbuf(&l->destaddr, &key);
        l->pool = pool;
        l->list_expires = list_create2(LISTTYPE_AVL_PELLAN, satentry_compare_expire,
                                       (list_destroy_func_t)satentry_free, "satpool_getlist");
        l->lock = mutex_create2("satpool_getlist");
        // In a RANDOM pool each destination starts its rotation at a random position: 17 from
        // random() with 5 addresses starts at 2. The test for n > 0 keeps the modulo from dividing
        // by zero.
        int n = satpool_size(pool);
        if ((pool_flags(pool) & SATPOOL_RANDOM) && n > 0)
            l->current = (int)(random() % n);
        tree_setvalue(pool->entries, &key, l);
    }
    vbuf_freeptr(&key);
    if (l)
        mutex_lock(l->lock);
    return l;
}

void sat_tc_pool_init(satpool_t *pool)
{
    pool->list_expires =
        list_create2(LISTTYPE_AVL_PELLAN, satentry_compare_expire, noop_destroy, "sat_tc_pool_init");
    pool->entries = tree_create(satlist_free);
    // The figure sets the number of hash buckets, not a limit on bindings.
    pool->source_map = tcmapnew2(102400);
    pool->sat_map = tcmapnew2(102400);
}

void sat_tc_pool_clear(satpool_t *pool)
{
    // the pool's list does not own its entries; the lists in the trie do
    list_destroy(pool->list_expires);
    pool->list_expires = nullptr;
    tree_free(pool->entries);
    pool->entries = nullptr;
    if (pool->source_map)
        tcmapdel(pool->source_map);
    if (pool->sat_map)
        tcmapdel(pool->sat_map);
    pool->source_map = pool->sat_map = nullptr;
}

// Replaces sourceaddr with the pool address and keeps the original in the message's ORIGSOURCEADDR
// option. On SAT_RC_NOADDRESS sourceaddr is left as it was.
int sat_tc_create(struct connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const vbuf_t *destaddr, const char *destkey)
{
    static const char fn[] = "sat_tc_create";
    time_t now = xgetsecs2(fn);
    int rc = 0;
    zorv::NoCancel nc;
    mutex_lock(pool->lock);
    satlist_t *list = satpool_getlist(pool, destkey, 1);
    satentry_t *e = nullptr;
    // A THREADED pool gets a new binding for each message, so a reply can be tied to that very
    // message. Other pools reuse the binding of the same source and destination.
    if (!(pool_flags(pool) & SATPOOL_THREADED)) {
        e = map_get(pool->source_map, txt(sourceaddr), destkey);
        if (e) {
            expiry_extract(e);
            xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: %s using existing session as %s\n", fn, ccname(cc),
                 txt(&e->sat_sourceaddr));
        }
    }
    if (!e)
        e = satlist_next(cc, list, sourceaddr, now);
    if (e) {
        // Also renews the lifetime, so a reused binding lives on from its latest message. The
        // entry is outside the expiry lists at this point.
        satentry_populate_from_qe(cc, qe, pool, e, destaddr);
        if (sat_get_persistfiles())
            sat_db_save(e);
        // Must come before sourceaddr is emptied and refilled, or the original address would be
        // lost.
        qe_option_replace2(qe, QAP_OPTION_ORIGSOURCEADDR, txt(sourceaddr), (int)sourceaddr->len);
        vbuf_init(sourceaddr);
        vbuf_appendbuf(sourceaddr, &e->sat_sourceaddr);
        expiry_insert(e);
        mutex_unlock(list->lock);
    } else {
        mutex_unlock(list->lock);
        xlog(XLOG_ERROR | LOGFAC_SAT,
             "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n", fn,
             ccname(cc), txt(&pool->name), txt(sourceaddr), destkey);
        rc = SAT_RC_NOADDRESS;
    }
    mutex_unlock(pool->lock);
    return rc;
}

// Undoes a binding for a reply. destkey comes from the reply's sender: a reply from 4680 to 7200
// looks up "7200/4680" and finds the original source 4670. With SOFTFAIL a miss leaves info->rc
// alone, so it is not reported as an error.
void sat_tc_restore(struct connectorchild_t *cc, satpool_t *pool, satinfo_t *info,
                    const char *destkey)
{
    static const char fn[] = "sat_tc_restore";
    time_t now = xgetsecs2(fn);
    int soft = pool_flags(pool) & SATPOOL_SOFTFAIL;
    zorv::NoCancel nc;
    mutex_lock(pool->lock);
    // Looks without creating, so messages that match nothing leave no empty lists behind.
    satlist_t *list = satpool_getlist(pool, destkey, 0);
    if (!list) {
        xlog(XLOG_INFO | LOGFAC_SAT, "%s: %s session with source `%s' not found in pool `%s'\n",
             fn, ccname(cc), destkey, txt(&pool->name));
        if (!soft)
            info->rc = SAT_RC_BADSOURCE;
    } else {
        satentry_t *e = map_get(pool->sat_map, txt(info->destaddr), destkey);
        if (e) {
            xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: %s found session of %s as %s\n", fn, ccname(cc),
                 txt(&e->sourceaddr), txt(&e->sat_sourceaddr));
            expiry_extract(e);
            e->expire = (int64_t)now + pool_expire(pool);
            if (sat_get_persistfiles())
                sat_db_save(e);
            satentry_copy_to_qe(cc, pool, info, e);
            expiry_insert(e);
        } else {
            xlog(XLOG_INFO | LOGFAC_SAT, "%s: %s session with destination `%s' not found\n", fn,
                 ccname(cc), txt(info->destaddr));
            if (!soft)
                info->rc = SAT_RC_BADDEST;
        }
        mutex_unlock(list->lock);
    }
    mutex_unlock(pool->lock);
}

// The caller has already taken the entry out of one expiry list, and fromexpire tells which: 1
// means the destination's list, so the pool's is left to do; 0 means the reverse. The entry is
// unmapped but not freed. One without a list was never indexed and is passed over.
int sat_tc_remove(satentry_t *e, int fromexpire)
{
    if (!e || !e->list)
        return 0;
    satlist_t *l = e->list;
    satpool_t *pool = l->pool;
    const char *dk = txt(&l->destaddr);
    map_out(pool->source_map, txt(&e->sourceaddr), dk, e);
    map_out(pool->sat_map, txt(&e->sat_sourceaddr), dk, e);
    list_extract(fromexpire == 1 ? pool->list_expires : l->list_expires, e);
    sat_db_remove_entry(e);
    return 0;
}

int sat_tc_expire(time_t now)
{
    sat_for_all_pools(expire_pool, &now);
    return 0;
}

void sat_tc_persist(satarg_t *arg)
{
    sat_for_all_pools(persist_pool, arg);
}

// On a duplicate the entry stays the caller's; sat_add_entry frees it then. Only the pool address
// is checked, since several bindings may share one source.
int sat_tc_add_if_new(satpool_t *pool, const char *destkey, satentry_t *e)
{
    // loads and imports run alone; the pool lock keeps the maps safe all
    // the same should a refresh walk the pools meanwhile
    zorv::NoCancel nc;
    mutex_lock(pool->lock);
    satlist_t *list = satpool_getlist(pool, destkey, 1);
    if (map_get(pool->sat_map, txt(&e->sat_sourceaddr), destkey)) {
        xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: read duplicate mapping from %s to %s\n",
             "sat_tc_add_if_new", txt(&e->sourceaddr), txt(&e->sat_sourceaddr));
        mutex_unlock(list->lock);
        mutex_unlock(pool->lock);
        return -1;
    }
    e->list = list;
    maps_put(pool, e);
    if (e->id == 0)
        sat_db_save(e);
    expiry_insert(e);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// ---- the hash file -------------------------------------------------------

int sat_tc_init2(int flags)
{
    // Bit 0 of flags asks for an existing file only and makes the result 0 even when none was
    // opened. A file already open is kept, so repeated calls do no harm.
    int rc = 0;
    if (!sat_db)
        rc = tc_init2(kName, &sat_db, 0, (flags & 1) ? TC_INIT_EXISTING : 0);
    if (sat_db && !sat_db_lock)
        sat_db_lock = mutex_create2("sat_tc_init2");
    return (flags & 1) ? 0 : rc;
}

int sat_tc_init(void)
{
    return sat_tc_init2(0);
}

// The lock goes before the file is closed, so no other thread may be using the store by now.
int sat_tc_shutdown(void)
{
    mutex_destroy(sat_db_lock);
    sat_db_lock = nullptr;
    tc_close(sat_db);
    sat_db = nullptr;
    return 0;
}

int sat_tc_save(satentry_t *e)
{
    if (!e)
        return 0;
    // sat_tc_save_data refuses an entry without a uuid.
    ensure_uuid(e);
    char inline_buf[4096];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    satlist_t *l = e->list;
    storage_pack_sat(&v, e, l ? txt(&l->destaddr) : "", l ? txt(&l->pool->name) : "");
    int rc = sat_db_save_data(e, &v);
    // Needed even though packing starts in a stack buffer, as the text may have outgrown it.
    vbuf_freeptr(&v);
    return rc;
}

int sat_tc_save_data(satentry_t *e, const vbuf_t *data)
{
    bool ok;
    {
        zorv::NoCancel nc;
        mutex_lock(sat_db_lock);
        ok = sat_db && e->uuid && tc_put(sat_db, e->uuid, SATENTRY_UUID_SIZE, data->ptr, (int)data->len);
        mutex_unlock(sat_db_lock);
    }
    if (!ok) {
        // Lets a rebuild in sat_tc_loadall_keeping notice that its new file lacks a binding.
        save_failures++;
        xlog(XLOG_ERROR | LOGFAC_SAT, "%s: could not save sat from `%s' to `%s'\n",
             "sat_tc_save_data", txt(&e->sourceaddr), e->list ? txt(&e->list->destaddr) : "");
        return -1;
    }
    // Marks that the file holds a copy; sat_tc_remove_entry does nothing without this flag.
    e->flags |= SATENTRY_FLAG_TC;
    return 0;
}

void sat_tc_remove_entry(satentry_t *e)
{
    if (!e || !(e->flags & SATENTRY_FLAG_TC) || !e->uuid)
        return;
    bool ok;
    {
        zorv::NoCancel nc;
        mutex_lock(sat_db_lock);
        // No open file or no such record counts as removed. The error code is read under the same
        // lock, before another thread's call can change it.
        ok = !sat_db || tc_out(sat_db, e->uuid, SATENTRY_UUID_SIZE) ||
             tchdbecode(sat_db) == TCENOREC;
        mutex_unlock(sat_db_lock);
    }
    if (!ok)
        xlog(XLOG_ERROR | LOGFAC_SAT, "%s: could not remove sat\n", "sat_tc_remove_entry");
    e->flags &= ~SATENTRY_FLAG_TC;
}

void sat_tc_remove_if_empty(void)
{
    if (sat_db_lock)
        tc_close_and_remove_empty(&sat_db, &sat_db_lock, kName);
}

long long sat_tc_count(void)
{
    if (!sat_db_lock)
        return 0;
    zorv::NoCancel nc;
    mutex_lock(sat_db_lock);
    long long n = sat_db ? (long long)tchdbrnum(sat_db) : 0;
    mutex_unlock(sat_db_lock);
    return n;
}

} // extern "C"

// The records of the hash file to the pools; records of unknown pools are
// handed to keep (they stay). With refused records the file is rebuilt
// from what was accepted; the old file stays until the new one is
// complete.
int sat_tc_loadall_keeping(void (*keep)(const std::string &key, const std::string &value),
                           bool drain)
{
    static const char fn[] = "sat_tc_loadall";
    if (!sat_db) {
        int rc = tc_init2(kName, &sat_db, 0, TC_INIT_EXISTING);
        if (rc != 0)
            return rc;
        if (!sat_db)
            return 0;
        if (!sat_db_lock)
            sat_db_lock = mutex_create2(fn);
    }
    // read first: a binding handed over may be written back (or, draining
    // into LevelDB, deleted here) while it is added
    std::vector<Record> recs;
    bool whole;
    {
        zorv::NoCancel nc;
        mutex_lock(sat_db_lock);
        // The walk merely copies. Adding the bindings waits until the lock is released, because a
        // save on the way would take the same lock.
        whole = tc_walk_with(sat_db, fn, kName, [&](const char *key, int klen, const char *value,
                                                    int vlen) {
            recs.push_back({std::string(key, (size_t)klen), std::string(value, (size_t)vlen)});
        }) != 0;
        mutex_unlock(sat_db_lock);
    }
    time_t now = xgetsecs2(fn);
    // a walk that stopped at an unreadable record is rebuilt like a refusal
    bool refused = !whole;
    // Points into recs, which no longer grows, so the pointers hold.
    std::vector<const Record *> kept;
    for (const Record &r : recs) {
        sat_refusal_t why = sat_add_loaded2(r.key.data(), (int)r.key.size(), r.value.data(),
                                            (int)r.value.size(), SATENTRY_FLAG_TC, now);
        if (why == SAT_REFUSED_UNKNOWN_POOL && drain) {
            // Handed over before it is deleted below, so the record does not vanish from both
            // stores in between.
            keep(r.key, r.value);
            zorv::NoCancel nc;
            mutex_lock(sat_db_lock);
            if (sat_db)
                tc_out(sat_db, r.key.data(), (int)r.key.size());
            mutex_unlock(sat_db_lock);
        } else if (why == SAT_REFUSED_UNKNOWN_POOL)
            kept.push_back(&r);
        else if (why != SAT_LOADED)
            refused = true;
    }
    // Records of unknown pools alone cause no rebuild.
    if (!refused)
        return 0;
    xlog(XLOG_INFO | LOGFAC_SAT, "%s: rebuilding the sat database\n", fn);
    zorv::NoCancel nc;
    mutex_lock(sat_db_lock);
    int rc = tc_recreate(kName, &sat_db);
    mutex_unlock(sat_db_lock);
    if (rc == 0) {
        // Compared after the rewrite: if the count has moved, some binding is missing from the new
        // file and it is not put in place.
        long before = save_failures.load();
        for (const Record *r : kept)
            keep(r->key, r->value);
        satpools_persistall();
        mutex_lock(sat_db_lock);
        if (save_failures.load() != before || tc_recreate_complete(kName, &sat_db) != 0) {
            tc_close(sat_db);
            sat_db = nullptr;
            rc = -1;
        }
        mutex_unlock(sat_db_lock);
    }
    if (!sat_db) {
        // the old file is still in place
        tc_init2(kName, &sat_db, 0, 0);
        rc = -1;
    }
    return rc;
}

// Writes a record unchanged, without a live entry. A failure is counted like a failed save, so the
// rebuild that called it is given up.
void sat_tc_put_raw(const std::string &key, const std::string &value)
{
    zorv::NoCancel nc;
    mutex_lock(sat_db_lock);
    if (!sat_db || !tc_put(sat_db, key.data(), (int)key.size(), value.data(), (int)value.size()))
        save_failures++;
    mutex_unlock(sat_db_lock);
}

extern "C" {

int sat_tc_loadall(void)
{
    return sat_tc_loadall_keeping(sat_tc_put_raw, false);
}

} // extern "C"
