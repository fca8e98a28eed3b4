#include "qe-tc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <tchdb.h>
#include <utility>
#include <vector>

#include "connector.h"
#include "connectorqueue.h"
#include "groupcommit.h"
#include "log.h"
#include "mutex.h"
#include "orphans.h"
#include "queue.h"
#include "readbatch.h"
#include "queuetype.h"
#include "tcdriver.h"
#include "thread.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Every use of the handle is under qe_tclock, which lives from the first
// successful open to the shut-down.
TCHDB *qe_tcdb = nullptr;
mutex_t *qe_tclock = nullptr;

// Lines about a connector's entries pass its level filter.
#define QLOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

// The writes of the calling thread's current read (readbatch.h), in their
// order: made at the read's commit in one transaction of the library's, as
// the LevelDB store makes a read's writes one batch; and the reads that
// commit while one is being written wait and go together in the next
// (groupcommit.h), as LevelDB's writers do. Every put and delete of the
// file is a transaction of its own otherwise (a sync of the mapped file
// and a log of what it overwrites each), and every reader, and the settling
// thread for each report it makes, would take the lock as often. The
// entries a read stores join their queues only once it is committed
// (connectorqueue.cpp), so no other thread meets one whose write waits here.
struct ReadWrite {
    std::string key, value;
    bool put;
    // whose entry a put saves (nullptr: none named); alive while its read is
    connector_t *connector;
};
thread_local std::vector<ReadWrite> read_writes;

// One read's writes waiting for a group's transaction; on its committer's
// stack until its result is set.
struct ReadCommit {
    const std::vector<ReadWrite> *writes = nullptr;
    bool ok = false;
    int ecode = 0;
};
zorv::GroupCommit<ReadCommit> read_commits;

void add_changes(std::vector<tc_change_t> *changes, const ReadCommit *c)
{
    for (const ReadWrite &w : *c->writes)
        changes->push_back({w.key.data(), (int)w.key.size(), w.put ? w.value.data() : nullptr,
                            (int)w.value.size()});
}

// A group of reads' writes in one transaction under one hold of the lock.
// Should it fail, each read's are made in a transaction of its own, so
// that only the read whose write the library refuses fails.
void write_group(const std::vector<ReadCommit *> &group)
{
    std::vector<tc_change_t> changes;
    for (const ReadCommit *c : group)
        add_changes(&changes, c);
    zorv::NoCancel nc;
    mutex_lock(qe_tclock);
    if (!qe_tcdb) {
        for (ReadCommit *c : group)
            c->ecode = TCEINVALID;
    } else if (tc_change_all(qe_tcdb, changes.data(), changes.size())) {
        for (ReadCommit *c : group)
            c->ok = true;
    } else if (group.size() == 1) {
        group[0]->ecode = tchdbecode(qe_tcdb);
    } else {
        for (ReadCommit *c : group) {
            changes.clear();
            add_changes(&changes, c);
            c->ok = tc_change_all(qe_tcdb, changes.data(), changes.size());
            if (!c->ok)
                c->ecode = tchdbecode(qe_tcdb);
        }
    }
    mutex_unlock(qe_tclock);
}

int commit_read_writes(void *)
{
    if (read_writes.empty())
        return 0;
    ReadCommit c;
    c.writes = &read_writes;
    read_commits.run(&c, write_group);
    if (!c.ok) {
        // nothing of the read was written: each of its saves and removals
        // failed, and is told as one made at once would be
        for (const ReadWrite &w : read_writes) {
            if (!w.put)
                xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", "qe_tc_remove",
                     w.key.c_str());
            else if (w.connector)
                QLOG(w.connector, XLOG_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n",
                     "qe_tc_save", w.connector->name, w.key.c_str(), tchdberrmsg(c.ecode));
            else
                xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", "qe_tc_save",
                     w.key.c_str(), tchdberrmsg(c.ecode));
        }
    }
    read_writes.clear();
    return c.ok ? 0 : -1;
}

// an earlier store of the read failed: nothing of it is written
void drop_read_writes(void *)
{
    read_writes.clear();
}

// Queues a write for the current read's commit: false when no read is
// current (the write is then made at once).
bool join_read(connector_t *connector, const char *id, const vbuf_t *value)
{
    readbatch_t *rb = readbatch_current();
    if (!rb || !qe_tcdb)
        return false;
    if (!readbatch_joined(rb, commit_read_writes, nullptr)) {
        readbatch_join(rb, commit_read_writes, nullptr);
        readbatch_on_drop(rb, commit_read_writes, nullptr, drop_read_writes);
    }
    ReadWrite w;
    w.key = id;
    w.put = value != nullptr;
    w.connector = connector;
    if (value)
        w.value.assign(value->ptr, value->len);
    read_writes.push_back(std::move(w));
    return true;
}

int store_tc(struct connector_t *connector, QE *qe, const vbuf_t *value)
{
    const char *id = qe->id_s;
    if (join_read(connector, id, value)) {
        qe->flags |= QE_FLAG_STORED_TC;
        return 0;
    }
    int rc = -1;
    int ecode = 0;
    {
        zorv::NoCancel nc;
        mutex_lock(qe_tclock);
        if (qe_tcdb) {
            if (tc_put(qe_tcdb, id, (int)strlen(id), value->ptr, (int)value->len))
                rc = 0;
            else
                ecode = tchdbecode(qe_tcdb);
        } else {
            ecode = TCEINVALID;
        }
        mutex_unlock(qe_tclock);
    }
    if (rc == 0) {
        qe->flags |= QE_FLAG_STORED_TC;
        return 0;
    }
    if (connector)
        QLOG(connector, XLOG_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", "qe_tc_save",
             connector->name, id, tchdberrmsg(ecode));
    else
        xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", "qe_tc_save", id,
             tchdberrmsg(ecode));
    return -1;
}

struct Record {
    std::string key, value;
};

// Reads every record; the caller holds the lock. *whole (when given) is
// false when the walk through the file stopped at a record it could not
// read rather than at the end: the records after it cannot be reached.
std::vector<Record> read_all_locked(bool *whole = nullptr)
{
    std::vector<Record> out;
    bool reached_end = tc_walk_with(qe_tcdb, "qe_tc_loadall", "qe",
                                    [&](const char *k, int kl, const char *v, int vl) {
                                        out.push_back({std::string(k, (size_t)kl),
                                                       std::string(v, (size_t)vl)});
                                    }) != 0;
    if (whole)
        *whole = reached_end;
    return out;
}

// A record's value is sound when it decodes into an entry.
bool decodes(const Record &r, time_t now)
{
    QE *qe = qe_db_unpack_qe(r.value.data(), (int)r.value.size(), now, nullptr);
    if (!qe)
        return false;
    qe_free2(qe, 0);
    return true;
}

// Writes the sound records into a new file that replaces the old one in
// one rename, so that a crash during the rebuild leaves either file whole;
// the caller holds the lock.
int rebuild_locked(const std::vector<const Record *> &keep)
{
    if (tc_recreate("qe", &qe_tcdb) != 0)
        return -1;
    for (const Record *r : keep)
        tchdbput(qe_tcdb, r->key.data(), (int)r->key.size(), r->value.data(),
                 (int)r->value.size());
    if (tc_recreate_complete("qe", &qe_tcdb) != 0) {
        tc_close(qe_tcdb);
        qe_tcdb = nullptr;
        tc_init2("qe", &qe_tcdb, 0, TC_INIT_EXISTING);
        return -1;
    }
    return 0;
}

struct ExportArg {
    FILE *out;
};

int export_orphan(QE *qe, void *arg)
{
    queue_printxml(((ExportArg *)arg)->out, qe);
    return 0;
}

} // namespace

extern "C" {

int qe_tc_init2(int flags)
{
    int rc = tc_init2("qe", &qe_tcdb, 0, flags);
    if (rc == 0 && qe_tcdb && !qe_tclock)
        qe_tclock = mutex_create2("qe_tc_init");
    if (rc != 0 && (flags & TC_INIT_EXISTING))
        return 0;
    return rc;
}

int qe_tc_init(void)
{
    return qe_tc_init2(0);
}

void qe_tc_shutdown(void)
{
    if (qe_tcdb) {
        tc_close(qe_tcdb);
        qe_tcdb = nullptr;
    }
    if (qe_tclock) {
        mutex_destroy(qe_tclock);
        qe_tclock = nullptr;
    }
}

int qe_tc_save(struct connector_t *connector, QE *qe, vbuf_t *buf)
{
    return qe_db_pack_and_store(connector, qe, buf, store_tc);
}

int qe_tc_remove_in_read(QE *qe)
{
    if (!qe || !qe_tcdb)
        return 0;
    if (!join_read(nullptr, qe->id_s, nullptr))
        return qe_tc_remove(qe);
    xlog(XLOG_DEBUG2, "%s: enter id %s\n", "qe_tc_remove", qe->id_s);
    qe->flags &= ~QE_FLAG_STORED_TC;
    return 0;
}

int qe_tc_remove(QE *qe)
{
    if (!qe || !qe_tcdb)
        return 0;
    xlog(XLOG_DEBUG2, "%s: enter id %s\n", "qe_tc_remove", qe->id_s);
    bool ok = false;
    {
        zorv::NoCancel nc;
        mutex_lock(qe_tclock);
        ok = qe_tcdb && tc_out(qe_tcdb, qe->id_s, (int)strlen(qe->id_s));
        mutex_unlock(qe_tclock);
    }
    if (!ok) {
        xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", "qe_tc_remove", qe->id_s);
        return -1;
    }
    qe->flags &= ~QE_FLAG_STORED_TC;
    return 0;
}

void qe_tc_remove_if_empty(void)
{
    if (qe_tclock)
        tc_close_and_remove_empty(&qe_tcdb, &qe_tclock, "qe");
}

long qe_tc_count(void)
{
    long n = -1;
    zorv::NoCancel nc;
    mutex_lock(qe_tclock);
    if (qe_tcdb)
        n = (long)tchdbrnum(qe_tcdb);
    mutex_unlock(qe_tclock);
    return n;
}

int qe_tc_loadall_with(qe_db_load_func_t func, void *arg,
                       int (*skip)(const char *key, int keylen, void *arg))
{
    if (!qe_tcdb)
        return 0;
    time_t now = xgetsecs2("qe_tc_loadall");
    std::vector<Record> all;
    std::vector<const Record *> keep;
    int rc = 0;
    {
        zorv::NoCancel nc;
        mutex_lock(qe_tclock);
        // A record that cannot be read ends the walk and leaves the handle
        // refusing every further change: the file is rebuilt with what
        // was read, like one with a corrupt value.
        bool whole = true;
        all = read_all_locked(&whole);
        bool corrupt = !whole;
        for (const Record &r : all) {
            if (skip && skip(r.key.data(), (int)r.key.size(), arg)) {
                tc_out(qe_tcdb, r.key.data(), (int)r.key.size());
                continue;
            }
            if (decodes(r, now))
                keep.push_back(&r);
            else
                corrupt = true;
        }
        // The sound records go to the queues, and a file without the
        // corrupt ones takes the old one's place before any of them is
        // handed on: a removal at load time then finds its record.
        if (corrupt)
            rc = rebuild_locked(keep);
        mutex_unlock(qe_tclock);
    }
    for (const Record *r : keep)
        qe_db_add_from_data(r->key.data(), (int)r->key.size(), r->value.data(),
                            (int)r->value.size(), now, func, arg, QE_FLAG_STORED_TC);
    return rc;
}

int qe_tc_loadall(void)
{
    return qe_tc_loadall_with(qe_db_load_into_queue, nullptr, nullptr);
}

int qe_tc_export(FILE *out)
{
    if (!out)
        return -1;
    time_t now = xgetsecs2("qe_tc_export");
    std::vector<Record> all;
    {
        zorv::NoCancel nc;
        mutex_lock(qe_tclock);
        all = read_all_locked();
        mutex_unlock(qe_tclock);
    }
    for (const Record &r : all) {
        QE *qe = qe_db_unpack_qe(r.value.data(), (int)r.value.size(), now, nullptr);
        if (!qe)
            continue;
        qe_option_replace2(qe, QAP_OPTION_ID, r.key.data(), (int)r.key.size());
        queue_printxml(out, qe);
        qe_free2(qe, 0);
    }
    ExportArg a{out};
    orphans_foreach(export_orphan, &a, 1);
    return 0;
}

} // extern "C"
