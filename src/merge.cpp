// Merging of received parts: the parts of a concatenated message received
// on a connector with MERGE_IN are answered at once, kept in memory and in
// the LevelDB store "merge", and routed as one merged message once the set
// is complete, or one by one when it stays incomplete for MERGE_EXPIRES
// seconds. A worker runs the merge pass of every connector once a second.
//
// Only a part with 1 <= sequence number <= number of parts is taken: any
// other would sit in a slot beyond its set, never merged nor routed.
#include "merge.h"

#include <cstring>
#include <string>
#include <uuid/uuid.h>
#include <vector>

#include "access.h"
#include "connector.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "dlr.h"
#include "dynconf3.h"
#include "ldb.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "qap.h"
#include "qe-db.h"
#include "queue.h"
#include "thread.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

// One stored part: the entry (owned while held) and its id, the key of its
// record in "merge".
struct merge_in_qe_and_id_t {
    QE *qe;
    char id[QEID_SIZE];
};

// One set of parts being collected, in its connector's merge_in_entries
// under merge_in_lock.
struct merge_in_info_t {
    time_t expires;
    int concatmax;
    std::string key;
    std::vector<merge_in_qe_and_id_t *> parts; // index: sequence number - 1
};

namespace {

constexpr char STORE[] = "merge";

// the store, opened by merge_in_init; the worker's state under state_lock
ldb_t *g_store = nullptr;
mutex_t *g_state_lock = nullptr;
thread_state_t g_state = ZORVTHREADSTATE_DEAD;
list_t *g_wait_list = nullptr;

void delete_record(const char *id)
{
    if (g_store && id && *id)
        ldb_update_record2(g_store, id, (int)strlen(id), nullptr);
}

// Frees a holder: its record goes, and the entry when it still holds one.
void holder_free(merge_in_qe_and_id_t *h)
{
    if (!h)
        return;
    delete_record(h->id);
    if (h->qe)
        qe_free(h->qe);
    delete h;
}

// 0 once the part is in "merge"; without the store nothing is kept
int store_part(connector_t *connector, QE *qe, const vbuf_t *value)
{
    (void)connector;
    if (!g_store)
        return -1;
    const char *id = qe_id_s(qe);
    return ldb_update_record2(g_store, id, (int)strlen(id), value);
}

time_t now_secs()
{
    time_t s = 0;
    int ms = 0;
    xgettime(&s, &ms);
    return s;
}

// The options of part 1 a merged message takes over.
struct CopyArg {
    QE *to;
};

void copy_from_part(qap_option_t *o, void *arg)
{
    switch (o->key) {
    case QAP_OPTION_ID:
    case QAP_OPTION_MESSAGE:
    case QAP_OPTION_CONCATSMSREF:
    case QAP_OPTION_CONCATSMSSEQ:
    case QAP_OPTION_CONCATSMSMAX:
        return;
    default:
        break;
    }
    qe_option_replace0(((CopyArg *)arg)->to, qap_option_dup(o));
}

// A complete set becomes one message of the connector's base instance.
QE *merge_set(connector_t *connector, merge_in_info_t *set)
{
    connectorchild_t *base = connector->dummychild;
    QE *first = set->parts[0]->qe;
    QE *m = connector_createqe(base);
    if (!m)
        return nullptr;
    CopyArg a{m};
    qe_foreach_option(first, copy_from_part, &a);
    qe_option_delete(m, QAP_OPTION_MESSAGEIDIN);
    qe_option_delete(m, QAP_OPTION_ORIGINAL_UDH);
    std::string text;
    for (int i = 0; i < set->concatmax; i++) {
        merge_in_qe_and_id_t *h = set->parts[(size_t)i];
        QE *part = h->qe;
        h->qe = nullptr; // the merged message holds it from now on
        part->flags |= QE_FLAG_MERGED_PART;
        if (!m->merged_parts)
            m->merged_parts = pbuf_create(set->concatmax, 4, PBUF_NOFREE);
        pbuf_append(m->merged_parts, part);
        const char *t = nullptr;
        int len = 0;
        qe_get_message(part, &t, &len);
        if (t && len > 0)
            text.append(t, (size_t)len);
        qe_option_add(m, QAP_OPTION_PART_ID, qe_id_s(part));
        CCLOG(base, XLOG_DEBUG2, "%s: %s qe `%s' gets qe `%s' as part %d\n", "merge_check_parts",
              cc_name(base), qe_id_s(m), qe_id_s(part), i + 1);
        if (part->wants_dlr > 0) {
            m->wants_dlr |= part->wants_dlr;
            dlr_add(base, part, part->wants_dlr);
        }
    }
    qe_option_replace2(m, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    if (m->udh) {
        m->udh->concatref = -1;
        m->udh->concatmax = -1;
        m->udh->concatseq = -1;
    }
    return m;
}

bool complete(const merge_in_info_t *set)
{
    if ((int)set->parts.size() < set->concatmax)
        return false;
    for (int i = 0; i < set->concatmax; i++)
        if (!set->parts[(size_t)i] || !set->parts[(size_t)i]->qe)
            return false;
    return true;
}

// Checks every set under merge_in_lock; the messages to route go to out,
// the finished sets to done (freed by the caller, outside the lock).
void merge_check_parts(connector_t *connector, time_t now, std::vector<QE *> *out,
                       std::vector<merge_in_info_t *> *done)
{
    mutex_lock(connector->merge_in_lock);
    pbuf_t *sets = connector->merge_in_entries;
    for (int i = sets ? pbuf_size(sets) - 1 : -1; i >= 0; i--) {
        merge_in_info_t *set = (merge_in_info_t *)pbuf_getat(sets, i);
        if (!set)
            continue;
        if (complete(set)) {
            QE *m = merge_set(connector, set);
            if (m)
                out->push_back(m);
        } else if (set->expires < now) {
            for (merge_in_qe_and_id_t *h : set->parts) {
                if (h && h->qe) {
                    out->push_back(h->qe);
                    h->qe = nullptr;
                }
            }
        } else {
            continue;
        }
        pbuf_remove2(sets, set, PBUF_NOFREE);
        done->push_back(set);
    }
    mutex_unlock(connector->merge_in_lock);
}

void route_one(connector_t *connector, QE *qe)
{
    connectorchild_t *base = connector->dummychild;
    int err = 0;
    int rc;
    std::vector<std::string> part_ids;
    std::vector<QE *> parts;
    for (int i = 0; qe->merged_parts && i < pbuf_size(qe->merged_parts); i++) {
        parts.push_back((QE *)pbuf_getat(qe->merged_parts, i));
        part_ids.push_back(qe_id_s(parts.back()));
    }
    bool wants = qe->wants_dlr > 0;
    connector_t *target = connector_xroute2(base, qe, 1, &err);
    qeid_t id{};
    const void *at = qe;
    if (target) {
        // The queue takes the entry whatever its answer: refused (a failed
        // store write included), it is gone already, but not the received
        // parts it held, which end with it as its rejection would end them.
        rc = connector_addqe_and_log(base, target, qe, 0, &id);
        if (rc)
            for (QE *part : parts)
                connector_terminateqe2(base, part, CONNECTOR_EVENT_RECEIVE,
                                       CONNECTOR_TERMINATE_SILENT, QAP_STATUS_REJECTED, rc,
                                       nullptr);
    } else {
        rc = err ? err : 20;
        connector_terminateqe(base, qe, CONNECTOR_EVENT_RECEIVE, 0, QAP_STATUS_REJECTED, rc);
    }
    CCLOG(base, XLOG_DEBUG2, "%s: %s inserted merged message at %p which got rc %d and id `%s'\n",
          "merge_connector", cc_name(base), at, rc, id.s);
    if (rc && wants)
        for (const std::string &p : part_ids)
            merge_report_rejected(base, p.c_str(), rc);
}

int merge_worker(void *ptr, zorvthread_t *entry)
{
    (void)ptr;
    (void)entry;
    xlog(XLOG_DEBUG, "%s: started\n", "merge_worker");
    mutex_lock(g_state_lock);
    g_state = 2;
    mutex_unlock(g_state_lock);
    for (;;) {
        time_t now = now_secs();
        mutex_lock(g_state_lock);
        bool stop = g_state & ZORVTHREADSTATE_STOP;
        mutex_unlock(g_state_lock);
        if (stop)
            break;
        pbuf_t *all = connector_get_all();
        for (int i = 0; all && i < pbuf_size(all); i++) {
            connector_t *c = (connector_t *)pbuf_getat(all, i);
            if (c && !(connector_getflags(c, 1) & CONN_F2_CLOSING))
                merge_connector(c, now);
        }
        if (all)
            pbuf_free(all);
        list_timedwait(g_wait_list, 1000);
    }
    mutex_lock(g_state_lock);
    g_state = ZORVTHREADSTATE_DEAD;
    mutex_unlock(g_state_lock);
    return 0;
}

int reload_one(QE *qe, const char *connectorname, void *arg)
{
    (void)arg;
    connector_t *c = connectorname ? connector_getbyname(connectorname) : nullptr;
    if (!c) {
        xlog(XLOG_DEBUG, "%s: can't find connector `%s'\n", "merge_in_init",
             connectorname ? connectorname : "");
        delete_record(qe_id_s(qe));
        qe_free(qe);
        return 0;
    }
    merge_add_part(c->dummychild, qe, now_secs());
    return 0;
}

void load_record(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
                 void *arg)
{
    (void)arg;
    xlog(XLOG_DEBUG2, "%s: loaded entry `%.*s'\n", "merge_in_init", (int)keylen, key);
    if (qe_db_add_from_data(key, (int)keylen, value, (int)valuelen, now, reload_one, nullptr, 0) != 0)
        ldb_update_record2(g_store, key, (int)keylen, nullptr);
}

} // namespace

extern "C" {

void merge_in_info_free(void *record)
{
    merge_in_info_t *set = (merge_in_info_t *)record;
    if (!set)
        return;
    for (merge_in_qe_and_id_t *h : set->parts)
        holder_free(h);
    delete set;
}

void merge_add_part(connectorchild_t *cc, QE *qe, time_t now)
{
    udh_t *u = qe ? qe->udh : nullptr;
    if (!u || u->concatmax <= 0 || u->concatseq < 1 || u->concatseq > u->concatmax) {
        if (qe) {
            // not a part of a set: nothing may keep it
            delete_record(qe_id_s(qe));
            qe_free(qe);
        }
        return;
    }
    connector_t *connector = cc->connector;
    vbuf_t key;
    vbuf_init3(&key, 128, 64);
    if (connector_build_mergekey(cc, qe, &key) != 0) {
        vbuf_freeptr(&key);
        delete_record(qe_id_s(qe));
        qe_free(qe);
        return;
    }
    std::string k(vbuf_notnull(&key), key.len);
    vbuf_freeptr(&key);
    merge_in_qe_and_id_t *h = new merge_in_qe_and_id_t{};
    h->qe = qe;
    snprintf(h->id, sizeof h->id, "%s", qe_id_s(qe));
    mutex_lock(connector->merge_in_lock);
    pbuf_t *sets = connector->merge_in_entries;
    merge_in_info_t *set = nullptr;
    for (int i = 0; i < pbuf_size(sets); i++) {
        merge_in_info_t *s = (merge_in_info_t *)pbuf_getat(sets, i);
        if (s && s->key == k) {
            set = s;
            break;
        }
    }
    if (!set) {
        set = new merge_in_info_t{};
        set->expires = now + dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
        set->concatmax = u->concatmax;
        set->key = k;
        set->parts.assign((size_t)u->concatmax, nullptr);
        pbuf_append(sets, set);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s create new entry for key `%s'\n", "merge_add_part",
              cc_name(cc), k.c_str());
    }
    size_t slot = (size_t)u->concatseq - 1;
    if (slot >= set->parts.size())
        set->parts.resize(slot + 1, nullptr);
    merge_in_qe_and_id_t *old = set->parts[slot];
    set->parts[slot] = h;
    if (old && strcmp(old->id, h->id) == 0)
        old->id[0] = '\0'; // the same record: the new copy keeps it
    mutex_unlock(connector->merge_in_lock);
    holder_free(old);
    merge_connector(connector, now);
}

void merge_connector(connector_t *connector, time_t now)
{
    if (!connector || !connector->merge_in_lock)
        return;
    std::vector<QE *> out;
    std::vector<merge_in_info_t *> done;
    merge_check_parts(connector, now, &out, &done);
    for (QE *qe : out)
        route_one(connector, qe);
    // The parts' records go only once what they became is queued (and
    // stored with it) or settled as rejected: a kill before this point
    // merges them again at the next start, a duplicate rather than a loss.
    for (merge_in_info_t *set : done)
        merge_in_info_free(set);
}

int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf)
{
    if (!ct || !qe || !idbuf)
        return 0;
    udh_t *u = qe->udh;
    if (!u || u->concatmax <= 1 || u->concatseq < 1 || u->concatseq > u->concatmax)
        return 0;
    if (!(ct->connector_flags[2] & CONN_F3_MERGE_IN))
        return 0;
    connectorchild_t *cc = ct->cc;
    if (qe_db_getid(qe) != 0)
        return 0;
    uuid_t uu;
    uuid_generate(uu);
    uuid_unparse(uu, idbuf);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' gets idin `%s'\n", "merge_in_add", cc_name(cc),
          qe_id_s(qe), idbuf);
    // what the part carried before, for the caller when it is not taken
    const char *had = qe_option_get(qe, QAP_OPTION_MESSAGEIDIN);
    const bool had_idin = had != nullptr;
    const std::string before = had ? had : "";
    const int had_dlr = qe->wants_dlr;
    qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, idbuf);
    qe->wants_dlr = connector_should_create_dlr(cc, qe);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s store message `%s' idin `%s' smscid `%s'\n", "merge_in_add",
          cc_name(cc), qe_id_s(qe), idbuf,
          qe_option_get(qe, QAP_OPTION_SMSCID) ? qe_option_get(qe, QAP_OPTION_SMSCID) : "");
    vbuf_t buf;
    vbuf_init3(&buf, 256, 256);
    int rc = qe_db_pack_and_store(cc->connector, qe, &buf, store_part);
    vbuf_freeptr(&buf);
    if (rc != 0) {
        // Not answered as taken unless it is kept: the caller handles the
        // part as a normal message, as it was received (and charges it).
        CCLOG(cc, XLOG_ERROR, "%s: %s could not store part `%s', passing it on unmerged\n",
              "merge_in_add", cc_name(cc), qe_id_s(qe));
        if (had_idin)
            qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, before.c_str());
        else
            qe_option_delete(qe, QAP_OPTION_MESSAGEIDIN);
        qe->wants_dlr = had_dlr;
        idbuf[0] = '\0';
        return 0;
    }
    access_charge(cc);
    merge_add_part(cc, qe, now_secs());
    return 1;
}

int merge_in_open(void)
{
    if (!g_store)
        g_store = ldb_open(STORE);
    if (!g_store)
        return -1;
    ldb_foreach(g_store, load_record, nullptr);
    return 0;
}

int merge_in_init(void)
{
    int rc = merge_in_open();
    if (!g_state_lock)
        g_state_lock = mutex_create2("merge_in_init");
    if (!g_wait_list)
        g_wait_list = list_create2(LISTTYPE_LL, nullptr, nullptr, "merge_in_init");
    mutex_lock(g_state_lock);
    g_state = 1;
    mutex_unlock(g_state_lock);
    if (zorvthread_create(merge_worker, nullptr) != 0) {
        mutex_lock(g_state_lock);
        g_state = ZORVTHREADSTATE_DEAD;
        mutex_unlock(g_state_lock);
        return -1;
    }
    return rc;
}

void merge_in_shutdown(void)
{
    if (!g_state_lock)
        return;
    mutex_lock(g_state_lock);
    int s = g_state;
    mutex_unlock(g_state_lock);
    if ((s & ~ZORVTHREADSTATE_STOP) == ZORVTHREADSTATE_DEAD)
        return;
    thread_stopone(g_state_lock, &g_state, g_wait_list);
}

void merge_in_cleanup(void)
{
    if (g_wait_list) {
        list_destroy(g_wait_list);
        g_wait_list = nullptr;
    }
    if (g_state_lock) {
        mutex_destroy(g_state_lock);
        g_state_lock = nullptr;
    }
    g_state = ZORVTHREADSTATE_DEAD;
    if (g_store) {
        ldb_close(g_store);
        g_store = nullptr;
    }
}

} // extern "C"
