/*
 * Routes each message store call through one table of function pointers, so the rest of the
 * program need not know whether entries live in a hash file, LevelDB or a remote service. The
 * backend is chosen first, since init, load, save and remove act on whichever table is then in
 * place. An operation the table leaves null makes its wrapper do nothing and return 0 or a null
 * entry. Packing and unpacking of the stored record are here too, so that the bytes written by a
 * save can be turned back into queue entries by a load. The table and its flags are plain globals
 * with no lock of their own.
 */
#include "qe-db.h"

#include <cstring>
#include <ctime>

#include "connector.h"
#include "connectorqueue.h"
#include "list.h"
#include "log.h"
#include "mutex.h"
#include "pbuf.h"
#include "qap.h"
#include "qe-leveldb.h"
#include "qe-tc.h"
#include "queue.h"
#include "queuetype.h"
#include "seqno.h"
#include "service-qe.h"
#include "thread.h"
#include "tree.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Filled by position: the order must match the members of qe_db_ops_t, and a new member in the
// middle shifts every slot after it.
const qe_db_ops_t tc_ops = {
    qe_tc_init,     qe_tc_shutdown, qe_tc_save, qe_tc_remove_in_read, nullptr, qe_tc_loadall,
    qe_tc_export,   nullptr,        nullptr,    nullptr,      nullptr, nullptr,
    nullptr,        nullptr,        nullptr,    nullptr,      nullptr, nullptr,
};

const qe_db_ops_t leveldb_ops = {
    qe_leveldb_init, qe_leveldb_shutdown, qe_leveldb_save, qe_leveldb_remove, nullptr,
    qe_leveldb_loadall, qe_leveldb_export, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Starts from an all-null table and sets members by name. With init, loadall and export_xml left
// null, qe_db_init, qe_db_loadall and qe_export return 0 at once for this backend.
qe_db_ops_t service_ops()
{
    qe_db_ops_t o{};
    o.save = qe_service_save;
    o.next = qe_service_next;
    o.remove = qe_service_remove;
    o.release = qe_service_release;
    o.queuesize = qe_service_queuesize;
    return o;
}

// The hash file until the setter runs.
qe_db_ops_t ops = tc_ops;
int queue_internally = 1;
// the file stores' writes join a reader's read (ldb_update_record_batched,
// qe-tc.cpp's read writes)
int joins_reads = 1;
// entries handed to the queues by the load running (start-up only)
int loaded = 0;

// Lines about a connector's entries pass its level filter.
#define QLOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

// Carries the current connector into the list callbacks and the result back out. One instance
// serves the whole walk over all connectors.
struct SaveAll {
    connector_t *connector;
    int rc;
};

void save_queued(void *item, void *arg)
{
    SaveAll *s = (SaveAll *)arg;
    int rc = qe_db_save(s->connector, (QE *)item, nullptr);
    // A failure does not stop the walk. A later success leaves rc alone, so the caller gets the
    // last non-zero code.
    if (rc != 0)
        s->rc = rc;
}

// one queue under its own lock (list_foreach holds it for the walk)
void save_queue(void *list, void *arg)
{
    list_foreach((list_t *)list, save_queued, arg);
}

} // namespace

extern "C" {

// Counts the entry for the summary line of qe_db_loadall, whatever became of it in
// connector_load_one. The arg must point to an int or be null.
int qe_db_load_into_queue(QE *qe, const char *connectorname, void *arg)
{
    connector_load_one(qe, connectorname, (int *)arg);
    loaded++;
    return 0;
}

void qe_db_setbackend(backend_t backend)
{
    // The file tables have no next of their own, so one installed earlier is carried over the
    // switch. The service table brings its own.
    QE *(*next)(struct qe_match_t *) = ops.next;
    joins_reads = backend == BACKEND_LEVELDB || backend == BACKEND_TC;
    switch (backend) {
    case BACKEND_TC:
        ops = tc_ops;
        ops.next = next;
        queue_internally = 1;
        break;
    case BACKEND_LEVELDB:
        ops = leveldb_ops;
        ops.next = next;
        queue_internally = 1;
        break;
    case BACKEND_SERVICE:
        ops = service_ops();
        queue_internally = 0;
        break;
    // Any other backend keeps the table and queue_internally as they were, but joins_reads has
    // already become 0.
    default:
        break;
    }
}

void qe_db_install_hooks(void)
{
    qe_hooks_t h;
    // The present hooks are read first and written back with one member changed, so hooks set by
    // others survive.
    qe_get_hooks(&h);
    h.db_remove = [](QE *qe, void *arg) { qe_db_remove(qe, arg); };
    qe_set_hooks(&h);
}

void qe_db_use_service(struct service_t *service)
{
    if (!service)
        return;
    // The service is handed over before the table switches, so no call is routed to the service
    // functions ahead of it. A null service leaves the backend unchanged.
    qe_service_set(service);
    qe_db_setbackend(BACKEND_SERVICE);
}

// Installs a copy of the table, so the caller's may go away afterwards. Null empties every slot
// and thereby turns storing off. joins_reads is not touched.
void qe_db_setops(const qe_db_ops_t *o, int internally)
{
    ops = o ? *o : qe_db_ops_t{};
    queue_internally = internally;
}

void qe_db_getops(qe_db_ops_t *o)
{
    if (o)
        *o = ops;
}

int qe_db_init(void)
{
    return ops.init ? ops.init() : 0;
}

void qe_db_shutdown(void)
{
    if (ops.shutdown)
        ops.shutdown();
}

int qe_db_loadall(void)
{
    if (!ops.loadall)
        return 0;
    const time_t start = time(nullptr);
    // Reset here because qe_db_load_into_queue adds to it during the call below. The line is
    // logged even when the load returns an error, with the count reached so far.
    loaded = 0;
    int rc = ops.loadall();
    // After a restart the line an operator looks for: what came back
    // (queued again or orphaned).
    xlog(XLOG_INFO, "%s: %d entries brought back from the message store in %ld seconds\n",
         "qe_db_loadall", loaded, (long)(time(nullptr) - start));
    return rc;
}

int qe_export(FILE *out)
{
    return ops.export_xml ? ops.export_xml(out) : 0;
}

int qe_db_cleanup(void)
{
    return ops.cleanup ? ops.cleanup() : 0;
}

int qe_db_clear(void)
{
    return ops.clear ? ops.clear() : 0;
}

int qe_db_queue_internally(void)
{
    return queue_internally;
}

int qe_db_writes_join_reads(void)
{
    return joins_reads;
}

QE *qe_db_next(struct qe_match_t *match)
{
    return ops.next ? ops.next(match) : nullptr;
}

int qe_db_queuesize(struct connector_t *connector)
{
    return ops.queuesize ? ops.queuesize(connector) : 0;
}

int qe_db_queuesize_cc(struct connectorchild_t *cc, const char *username)
{
    return ops.queuesize_cc ? ops.queuesize_cc(cc, username) : 0;
}

int qe_db_collect(struct connectorchild_t *cc, qe_db_collect_func_t func, const char *connectorname,
                  const char *username, struct qe_match_t *match)
{
    return ops.collect ? ops.collect(cc, func, connectorname, username, match) : 0;
}

QE *qe_db_extractid(struct connector_t *connector, int isnode, int isadmin, int status,
                    const char *target)
{
    return ops.extractid ? ops.extractid(connector, isnode, isadmin, status, target) : nullptr;
}

QE *qe_db_find(struct qe_match_t *match)
{
    return ops.find ? ops.find(match) : nullptr;
}

int qe_db_move(struct connectorchild_t *cc, void *arg)
{
    return ops.move ? ops.move(cc, arg) : 0;
}

int qe_db_expire(void)
{
    return ops.expire ? ops.expire() : 0;
}

int qe_db_reroute(void *arg)
{
    return ops.reroute ? ops.reroute(arg) : 0;
}

void qe_db_release(QE *qe)
{
    if (ops.release)
        ops.release(qe);
}

// An entry without QE_FLAGS_STORED never reached the store, so there is nothing to delete and 0 is
// returned. The second parameter is ignored.
int qe_db_remove(QE *qe, void *)
{
    if (!qe || !(qe->flags & QE_FLAGS_STORED) || !ops.remove)
        return 0;
    return ops.remove(qe);
}

// Returns 0 both for a successful save and for an entry that is not to be persisted. A caller
// saving many entries can pass its own buf for reuse; with null a local one is used.
int qe_db_save(struct connector_t *connector, QE *qe, vbuf_t *buf)
{
    if (!qe || (qe->flags & QE_FLAG_NOT_PERSISTED) || !ops.save)
        return 0;
    if (buf)
        return ops.save(connector, qe, buf);
    // ordinary entries are packed without touching the heap
    char space[4096];
    vbuf_t local;
    vbuf_initbuf(&local, space, (int)sizeof space);
    int rc = ops.save(connector, qe, &local);
    vbuf_freeptr(&local);
    return rc;
}

// Gives an entry an id only if it has none, so a second call keeps the first id. Returns -1 when
// no number could be drawn, and the entry is then unchanged.
int qe_db_getid(QE *qe)
{
    if (!qe || qe->id_s[0] != '\0')
        return 0;
    qeid_t id;
    if (xgetseqno(&id.i, id.s) != 0)
        return -1;
    qe_option_replace2(qe, QAP_OPTION_ID, id.s, (int)strlen(id.s));
    // Set after the option, so that the drawn number is what stays in id_private.
    qe->id_private = id.i; // a UUID text keeps the number as well
    return 0;
}

// Builds the record as connector name, 0x00, packed entry, and passes it to store. The id is
// required because it is the key and the loader takes the id from there. Without a connector the
// name is empty and the record starts with the 0x00.
int qe_db_pack_and_store(struct connector_t *connector, QE *qe, vbuf_t *buf,
                         qe_db_store_func_t store)
{
    if (!qe || qe->id_s[0] == '\0' || !buf || !store)
        return -1;
    vbuf_init(buf);
    const char *name = connector && connector->name ? connector->name : "";
    vbuf_append2(buf, name, (int)strlen(name) + 1); // the name and its 0x00
    storage_pack_qe(buf, qe);
    int keylen = (int)strlen(qe->id_s);
    if (connector)
        QLOG(connector, XLOG_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n",
             "qe_db_pack_and_store", name, (int)buf->len, keylen);
    else
        xlog(XLOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", "qe_db_pack_and_store",
             (int)buf->len, keylen);
    return store(connector, qe, buf);
}

// Reverses the layout of qe_db_pack_and_store. Returns null for a record without a 0x00, one too
// short or options that don't unpack; otherwise the caller owns the entry.
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connectorname)
{
    if (!value || len <= 0)
        return nullptr;
    const char *nul = (const char *)memchr(value, '\0', (size_t)len);
    if (!nul)
        return nullptr;
    int namelen = (int)(nul - value);
    // the 0x00 and the reserved word
    if (len - namelen < 5)
        return nullptr;
    QE *qe = qe_create_at(now);
    // With the name "abc" and len 20, namelen is 3, the options start at offset 8 and 12 bytes are
    // left. A len of 7 leaves 4 after the name and was refused above.
    if (qe_unpack_options(qe, nul + 5, len - namelen - 5) != 0) {
        qe_free2(qe, 0);
        return nullptr;
    }
    if (connectorname) {
        vbuf_init(connectorname);
        vbuf_append2(connectorname, value, namelen);
    }
    return qe;
}

int qe_db_add_from_data(const char *key, int keylen, const char *value, int len, time_t now,
                        qe_db_load_func_t func, void *arg, int flags)
{
    vbuf_t name;
    vbuf_init0(&name);
    QE *qe = qe_db_unpack_qe(value, len, now, &name);
    if (!qe) {
        vbuf_freeptr(&name);
        return -1;
    }
    // The key decides the id, replacing any the packed options may hold.
    qe_option_replace2(qe, QAP_OPTION_ID, key, keylen);
    qe->flags |= flags;
    xlog(XLOG_DEBUG2, "%s: loading qe `%.*s'\n", "qe_db_add_from_data", keylen, key);
    // The callback takes over the entry, which is not freed here afterwards, and its return value
    // is ignored. The name it gets is valid only during the call, as the buffer is released below.
    if (func)
        func(qe, name.ptr ? name.ptr : "", arg);
    else
        qe_free2(qe, 0);
    vbuf_freeptr(&name);
    return 0;
}

// Writes every queued entry of each connector that is not closing. The queues are left as they
// are, and one failed save does not keep the others from being tried.
int qe_db_save_all(void)
{
    xlog(XLOG_DEBUG2, "%s: enter\n", "qe_db_save_all");
    SaveAll s{nullptr, 0};
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c || (connector_getflags(c, 1) & CONN_F2_CLOSING))
            continue;
        s.connector = c;
        // Declared ahead of the lock, so its scope covers the whole time queuelock is held and
        // ends only after the unlock.
        zorv::NoCancel nc;
        // the general queue, then every user's queue of the trie
        mutex_lock(c->queuelock);
        // The list's own lock is taken inside queuelock. Code that needs both must keep this order
        // or risk a deadlock.
        save_queue(c->queue, &s);
        if (c->queues)
            tree_foreach(c->queues, save_queue, &s);
        mutex_unlock(c->queuelock);
    }
    pbuf_free(all);
    return s.rc;
}

} // extern "C"
