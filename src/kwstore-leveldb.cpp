// The keyword store in LevelDB. A key's entries are one value, so adding
// or rewriting an entry reads, changes and writes the whole value: the
// changes of one key are serialised by a lock chosen by the key's hash.
#include "kwstore-leveldb.h"

#include <cstring>
#include <functional>
#include <string>

#include "kwstore-tc.h"
#include "ldb.h"
#include "mutex.h"
#include "storage.h"
#include "storehooks.h"
#include "thread.h"
#include "vbuf.h"

namespace {

// Keeps cross references in one LevelDB database, where the value of a key is the run of its
// packed entries. A new entry is appended here by reading the value and writing it back, while
// updates and lookups go through store_hooks.kwstore_process_record, which is handed the open
// database. kwstore_leveldb_init must come before entries are added, since it makes the mutexes
// and opens the database they share. The Tokyo Cabinet store is started, refreshed and shut down
// along with it.
const char kName[] = "kwstore";
constexpr int kStripes = 64;

ldb_t *kwstore_ldb = nullptr;
pthread_mutex_t stripes[kStripes] = {};
bool stripes_made = false;

class KeyLock {
public:
    // Two keys may share one of the 64 mutexes, which costs a wait and nothing else.
    explicit KeyLock(const char *key)
        : lock_(&stripes[std::hash<std::string>{}(key ? key : "") % kStripes])
    {
        pthread_mutex_lock(lock_);
    }
    ~KeyLock() { pthread_mutex_unlock(lock_); }
    KeyLock(const KeyLock &) = delete;
    KeyLock &operator=(const KeyLock &) = delete;

private:
    // Declared before lock_, so it is constructed before the mutex is taken and destroyed after
    // the destructor has released it.
    zorv::NoCancel nc_;
    pthread_mutex_t *lock_;
};

int process(int cmd, const char *key, const char *kw, kwentry_t *entry, pbuf_t **found)
{
    if (!store_hooks.kwstore_process_record || !kwstore_ldb)
        return 0;
    return store_hooks.kwstore_process_record(kwstore_ldb, cmd, key, kw, entry, found);
}

} // namespace

extern "C" {

int kwstore_leveldb_init(void)
{
    // The mutexes outlive a shutdown, so a second init must not initialise them again.
    if (!stripes_made) {
        for (auto &m : stripes)
            pthread_mutex_init(&m, nullptr);
        stripes_made = true;
    }
    if (kwstore_tc_init() != 0)
        return -1;
    if (!kwstore_ldb)
        kwstore_ldb = ldb_open(kName);
    return kwstore_ldb ? 0 : -1;
}

void kwstore_leveldb_shutdown(void)
{
    kwstore_tc_shutdown();
    ldb_close(kwstore_ldb);
    kwstore_ldb = nullptr;
}

void kwstore_leveldb_refresh(dynconf3_t *snapshot)
{
    kwstore_tc_refresh(snapshot);
}

int kwstore_leveldb_add(kwentry_t *entry, const char *, const char *, const char *kw, int)
{
    if (!entry || !entry->key || !kwstore_ldb)
        return -1;
    KeyLock lock(entry->key);
    if (entry->kw_out) {
        process(PROCESS_UPDATE, entry->key, kw, entry, nullptr);
        return 0;
    }
    char inline_buf[4000];
    vbuf_t v;
    vbuf_initbuf(&v, inline_buf, sizeof inline_buf);
    int rc = ldb_read_vbuf2(kwstore_ldb, entry->key, -1, &v);
    // A missing key reads as an empty value with rc 0, so its first entry is written alone. After
    // a failed read the write is skipped, or the one new entry would replace all the older ones.
    if (rc == 0) {
        storage_pack_kwentry(&v, entry);
        rc = ldb_update_record2(kwstore_ldb, entry->key, -1, &v);
    }
    vbuf_freeptr(&v);
    return rc;
}

pbuf_t *kwstore_leveldb_get(const char *source, const char *dest, const char *kw, int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_tc_build_key(&key, source, dest, use_source);
    pbuf_t *found = nullptr;
    process(PROCESS_GET, vbuf_notnull(&key), kw, nullptr, &found);
    vbuf_freeptr(&key);
    return found;
}

void kwstore_leveldb_remove(const char *, const char *, const char *, int) {}

pbuf_t *kwstore_leveldb_get_entries(void *db, const char *key)
{
    if (!db || !key)
        return nullptr;
    vbuf_t v;
    vbuf_init0(&v);
    pbuf_t *entries = nullptr;
    if (ldb_read_vbuf2((ldb_t *)db, key, -1, &v) == 0 && v.len > 0)
        entries = storage_unpack_kwstore_entries(v.ptr, v.len, key);
    vbuf_freeptr(&v);
    return entries;
}

// Takes no KeyLock: in an update kwstore_leveldb_add already holds it, and locking the same mutex
// twice would hang.
int kwstore_leveldb_update_record(void *db, const char *key, const vbuf_t *value)
{
    if (!db || !key)
        return -1;
    return ldb_update_record2((ldb_t *)db, key, -1, value);
}

} // extern "C"
