// LevelDB stores (see ldb.h).
#include "ldb.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "groupcommit.h"
#include "log.h"
#include "memory.h"
#include "readbatch.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"

namespace {

// One write waiting to be made: a put, a delete (value NULL) or a whole
// batch. It lives on its writer's stack until its result is set.
struct WriteOp {
    const char *key = nullptr;
    size_t klen = 0;
    const char *value = nullptr;
    size_t vlen = 0;
    const leveldb_writebatch_t *batch = nullptr;
    int rc = 0;
    std::string err; // LevelDB's text when rc is -1
};

} // namespace

// Writers to one database combine their writes (groupcommit.h): the
// database sees one LevelDB write a group, in the writes' order of arrival.
struct ldb_t {
    leveldb_t *db = nullptr;
    char *name = nullptr;
    leveldb_filterpolicy_t *filter = nullptr; // NULL without; destroyed after the close
    zorv::GroupCommit<WriteOp> commits;
    leveldb_writebatch_t *group = nullptr; // the writing writer's only
};

struct ldb_batch_t {
    leveldb_writebatch_t *batch;
    int count;
};

namespace {

// The options shared by every open database: made by the first open,
// destroyed by the last close. Readers load the pointers without the lock;
// they exist for as long as the reader's database is open.
std::mutex options_lock;
int open_count = 0; // under options_lock
std::atomic<leveldb_readoptions_t *> read_options{nullptr};
std::atomic<leveldb_writeoptions_t *> write_options{nullptr};

void shared_options_ref()
{
    std::lock_guard<std::mutex> g(options_lock);
    if (open_count++ == 0) {
        read_options.store(leveldb_readoptions_create());
        write_options.store(leveldb_writeoptions_create());
    }
}

void shared_options_unref()
{
    std::lock_guard<std::mutex> g(options_lock);
    if (open_count <= 0)
        return;
    if (--open_count == 0) {
        leveldb_readoptions_destroy(read_options.exchange(nullptr));
        leveldb_writeoptions_destroy(write_options.exchange(nullptr));
    }
}

size_t key_length(const char *key, int keylen)
{
    return keylen < 0 ? strlen(key) : (size_t)keylen;
}

} // namespace

extern "C" {

const char *ldb_build_path(vbuf_t *buf, const char *name)
{
    if (!buf)
        return nullptr;
    vbuf_init(buf);
    if (spooldir && *spooldir) {
        vbuf_append(buf, spooldir);
        vbuf_append(buf, "/leveldb");
        if (mkdir(buf->ptr, 0770) != 0 && errno != EEXIST)
            xlog(XLOG_DEBUG, "%s: could not create `%s', errno %d\n", "ldb_build_path", buf->ptr,
                 errno);
        vbuf_appendbyte(buf, '/');
    }
    vbuf_append(buf, name ? name : "");
    return vbuf_tostring(buf);
}

} // extern "C"

namespace {

ldb_t *open_store(const char *name, leveldb_comparator_t *comparator, int create,
                  int bits_per_key)
{
    if (!name)
        return nullptr;
    vbuf_t path;
    vbuf_init3(&path, 512, 0);
    ldb_build_path(&path, name);
    struct stat st;
    if (!create && stat(path.ptr, &st) != 0) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    leveldb_options_t *options = leveldb_options_create();
    leveldb_options_set_create_if_missing(options, create ? 1 : 0);
    if (comparator)
        leveldb_options_set_comparator(options, comparator);
    leveldb_filterpolicy_t *filter =
        bits_per_key > 0 ? leveldb_filterpolicy_create_bloom(bits_per_key) : nullptr;
    if (filter)
        leveldb_options_set_filter_policy(options, filter);
    char *err = nullptr;
    leveldb_t *db = leveldb_open(options, path.ptr, &err);
    leveldb_options_destroy(options);
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", "ldb_open2", name,
         (void *)db, path.ptr);
    if (err || !db) {
        if (create)
            xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", "ldb_open2",
                 err ? err : "", path.ptr);
        leveldb_free(err);
        if (db)
            leveldb_close(db);
        if (filter)
            leveldb_filterpolicy_destroy(filter);
        vbuf_freeptr(&path);
        return nullptr;
    }
    vbuf_freeptr(&path);
    shared_options_ref();
    ldb_t *store = new ldb_t;
    store->db = db;
    store->name = xstrdup(name);
    store->filter = filter;
    store->group = leveldb_writebatch_create();
    return store;
}

// the most bytes of keys and values whose room the store's batch keeps
constexpr size_t kKeptGroupBytes = 1 << 20;

void add_to_group(leveldb_writebatch_t *group, const WriteOp *op)
{
    if (op->batch)
        leveldb_writebatch_append(group, op->batch);
    else if (op->value)
        leveldb_writebatch_put(group, op->key, op->klen, op->value, op->vlen);
    else
        leveldb_writebatch_delete(group, op->key, op->klen);
}

// Writes the group of ops in one LevelDB write; a batch alone goes as it
// is, anything else through the store's batch, which keeps its room from
// group to group (a put or delete of its own would make a batch each
// time). 0, or -1 with LevelDB's text in *err.
int write_group(ldb_t *store, const std::vector<WriteOp *> &ops, std::string *err)
{
    char *e = nullptr;
    const WriteOp *one = ops.size() == 1 ? ops[0] : nullptr;
    if (one && one->batch)
        leveldb_write(store->db, write_options.load(), (leveldb_writebatch_t *)one->batch, &e);
    else {
        leveldb_writebatch_clear(store->group);
        size_t bytes = 0;
        for (const WriteOp *op : ops) {
            add_to_group(store->group, op);
            bytes += op->klen + op->vlen;
        }
        leveldb_write(store->db, write_options.load(), store->group, &e);
        leveldb_writebatch_clear(store->group);
        // the room of an uncommonly large group is given back
        if (bytes > kKeptGroupBytes) {
            leveldb_writebatch_destroy(store->group);
            store->group = leveldb_writebatch_create();
        }
    }
    if (!e)
        return 0;
    err->assign(e);
    leveldb_free(e);
    return -1;
}

int write_combined(ldb_t *store, WriteOp *op)
{
    store->commits.run(op, [store](const std::vector<WriteOp *> &ops) {
        std::string err;
        int rc = write_group(store, ops, &err);
        for (WriteOp *o : ops) {
            o->rc = rc;
            if (rc != 0)
                o->err = err;
        }
    });
    return op->rc;
}

} // namespace

extern "C" {

ldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator, int create)
{
    return open_store(name, comparator, create, 0);
}

ldb_t *ldb_open_filtered(const char *name, int bits_per_key)
{
    return open_store(name, nullptr, 1, bits_per_key);
}

ldb_t *ldb_open(const char *name)
{
    return ldb_open2(name, nullptr, 1);
}

void ldb_close(ldb_t *store)
{
    if (!store)
        return;
    leveldb_close(store->db);
    if (store->filter)
        leveldb_filterpolicy_destroy(store->filter);
    leveldb_writebatch_destroy(store->group);
    zorv_free(store->name);
    delete store;
    shared_options_unref();
}

int ldb_read_vbuf2(ldb_t *store, const char *key, int keylen, vbuf_t *value)
{
    if (!store || !key || !value)
        return 0;
    vbuf_init(value);
    size_t klen = key_length(key, keylen);
    size_t len = 0;
    char *err = nullptr;
    char *v = leveldb_get(store->db, read_options.load(), key, klen, &len, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", "ldb_read_vbuf2",
             (int)klen, key, err);
        leveldb_free(err);
        leveldb_free(v);
        return -1;
    }
    if (v) {
        vbuf_append2(value, v, (int)len);
        leveldb_free(v);
    }
    return 0;
}

int ldb_read_vbuf(ldb_t *store, const vbuf_t *key, vbuf_t *value)
{
    if (!key)
        return 0;
    return ldb_read_vbuf2(store, key->ptr ? key->ptr : "", (int)key->len, value);
}

int ldb_update_record2(ldb_t *store, const char *key, int keylen, const vbuf_t *value)
{
    if (!store || !key)
        return 0;
    WriteOp op;
    op.key = key;
    op.klen = key_length(key, keylen);
    bool remove = !value || value->len == 0;
    if (!remove) {
        op.value = value->ptr;
        op.vlen = value->len;
    }
    if (write_combined(store, &op) != 0) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", "ldb_update_record2",
             remove ? "delete" : "save", op.err.c_str());
        return -1;
    }
    return 0;
}

} // extern "C"

namespace {

// The writes a reader thread gathered for each store during its read; one
// batch a store, kept for the thread's next reads. A store's batch keeps
// its address (the read's commit is handed it).
struct ThreadBatches {
    struct One {
        ldb_t *store;
        ldb_batch_t *batch;
        One(ldb_t *s) : store(s), batch(ldb_batch_create()) {}
        ~One() { ldb_batch_free(batch); }
        One(const One &) = delete;
        One &operator=(const One &) = delete;
    };
    std::deque<One> all;
    One *of(ldb_t *store)
    {
        for (One &o : all)
            if (o.store == store)
                return &o;
        return &all.emplace_back(store);
    }
};

thread_local ThreadBatches thread_batches;

int commit_thread_batch(void *arg)
{
    auto *one = (ThreadBatches::One *)arg;
    int rc = ldb_batch_write(one->store, one->batch);
    ldb_batch_clear(one->batch);
    return rc;
}

// the read's writes not made (an earlier store of the read failed): they
// must not go with the next read
void drop_thread_batch(void *arg)
{
    ldb_batch_clear(((ThreadBatches::One *)arg)->batch);
}

} // namespace

extern "C" {

int ldb_update_record_batched(ldb_t *store, const char *key, int keylen, const vbuf_t *value)
{
    readbatch_t *rb = readbatch_current();
    if (!rb || !store || !key)
        return ldb_update_record2(store, key, keylen, value);
    ThreadBatches::One *one = thread_batches.of(store);
    if (!readbatch_joined(rb, commit_thread_batch, one)) {
        readbatch_join(rb, commit_thread_batch, one);
        readbatch_on_drop(rb, commit_thread_batch, one, drop_thread_batch);
    }
    if (!value || value->len == 0)
        ldb_batch_delete(one->batch, key, keylen);
    else
        ldb_batch_put(one->batch, key, keylen, value->ptr, (int)value->len);
    return 0;
}

int ldb_update_record(ldb_t *store, const vbuf_t *key, const vbuf_t *value)
{
    if (!key)
        return 0;
    return ldb_update_record2(store, key->ptr ? key->ptr : "", (int)key->len, value);
}

int ldb_foreach(ldb_t *store, ldb_foreach_func_t func, void *arg)
{
    if (!store)
        return 0;
    time_t now = xgetsecs2("ldb_foreach");
    // an iterator reads from the snapshot taken when it is made
    leveldb_iterator_t *it = leveldb_create_iterator(store->db, read_options.load());
    int n = 0;
    for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
        size_t klen = 0, vlen = 0;
        const char *k = leveldb_iter_key(it, &klen);
        const char *v = leveldb_iter_value(it, &vlen);
        n++;
        if (func)
            func(k, klen, v, vlen, now, arg);
    }
    char *err = nullptr;
    leveldb_iter_get_error(it, &err);
    if (err) {
        xlog(XLOG_ERROR, "%s: walk over `%s' ended with error `%s'\n", "ldb_foreach",
             store->name, err);
        leveldb_free(err);
    }
    leveldb_iter_destroy(it);
    return n;
}

ldb_batch_t *ldb_batch_create(void)
{
    ldb_batch_t *b = (ldb_batch_t *)zorv_malloc(sizeof(ldb_batch_t));
    b->batch = leveldb_writebatch_create();
    b->count = 0;
    return b;
}

void ldb_batch_put(ldb_batch_t *b, const char *key, int keylen, const char *value, int valuelen)
{
    if (!b || !key)
        return;
    size_t vlen = value ? key_length(value, valuelen) : 0;
    if (vlen == 0) {
        ldb_batch_delete(b, key, keylen);
        return;
    }
    leveldb_writebatch_put(b->batch, key, key_length(key, keylen), value, vlen);
    b->count++;
}

void ldb_batch_delete(ldb_batch_t *b, const char *key, int keylen)
{
    if (!b || !key)
        return;
    leveldb_writebatch_delete(b->batch, key, key_length(key, keylen));
    b->count++;
}

int ldb_batch_count(const ldb_batch_t *b)
{
    return b ? b->count : 0;
}

int ldb_batch_write(ldb_t *store, ldb_batch_t *b)
{
    if (!store || !b)
        return 0;
    WriteOp op;
    op.batch = b->batch;
    if (write_combined(store, &op) != 0) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", "ldb_batch_write", "save",
             op.err.c_str());
        return -1;
    }
    return 0;
}

void ldb_batch_clear(ldb_batch_t *b)
{
    if (!b)
        return;
    leveldb_writebatch_clear(b->batch);
    b->count = 0;
}

void ldb_batch_free(ldb_batch_t *b)
{
    if (!b)
        return;
    leveldb_writebatch_destroy(b->batch);
    zorv_free(b);
}

} // extern "C"
