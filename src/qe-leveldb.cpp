#include "qe-leveldb.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "connectorqueue.h"
#include "ldb.h"
#include "log.h"
#include "qap.h"
#include "qe-tc.h"
#include "queue.h"
#include "queuetype.h"
#include "tcdriver.h"
#include "util.h"
#include "vbuf.h"

namespace {

ldb_t *qe_ldb = nullptr;

int store_ldb(struct connector_t *, QE *qe, const vbuf_t *value)
{
    // An entry that moves out of the old file is written at once: its old
    // copy goes below, and must not go before the new one is stored.
    int rc = (qe->flags & QE_FLAG_STORED_TC)
                 ? ldb_update_record2(qe_ldb, qe->id_s, (int)strlen(qe->id_s), value)
                 : ldb_update_record_batched(qe_ldb, qe->id_s, (int)strlen(qe->id_s), value);
    if (rc != 0)
        return rc;
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    // The copy in the old hash file would come back beside this one after
    // a restart: it goes now, and the file with its last record.
    if (qe->flags & QE_FLAG_STORED_TC) {
        qe_tc_remove(qe);
        qe_tc_remove_if_empty();
    }
    return 0;
}

struct Record {
    std::string key, value;
};

void collect(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
             void *arg)
{
    ((std::vector<Record> *)arg)->push_back({std::string(key, keylen), std::string(value, valuelen)});
}

std::vector<Record> read_all()
{
    std::vector<Record> out;
    if (qe_ldb)
        ldb_foreach(qe_ldb, collect, &out);
    return out;
}

struct LoadArg {
    const std::unordered_set<std::string> *keys;
    qe_db_load_func_t func;
    void *arg;
};

int in_leveldb(const char *key, int keylen, void *arg)
{
    return ((LoadArg *)arg)->keys->count(std::string(key, (size_t)keylen)) ? 1 : 0;
}

int forward(QE *qe, const char *name, void *arg)
{
    LoadArg *a = (LoadArg *)arg;
    return a->func(qe, name, a->arg);
}

} // namespace

extern "C" {

int qe_leveldb_init(void)
{
    // an old file that does not open is moved aside and the start goes on
    qe_tc_init2(TC_INIT_EXISTING);
    if (!qe_ldb)
        qe_ldb = ldb_open("qe");
    if (!qe_ldb)
        return -1;
    qe_tc_remove_if_empty();
    return 0;
}

void qe_leveldb_shutdown(void)
{
    qe_tc_shutdown();
    if (qe_ldb) {
        ldb_close(qe_ldb);
        qe_ldb = nullptr;
    }
}

int qe_leveldb_save(struct connector_t *connector, QE *qe, vbuf_t *buf)
{
    if (!qe_ldb)
        return -1;
    return qe_db_pack_and_store(connector, qe, buf, store_ldb);
}

int qe_leveldb_remove(QE *qe)
{
    if (!qe_ldb || !qe || qe->id_s[0] == '\0')
        return -1;
    xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", "qe_leveldb_remove", qe->id_s);
    if (qe->flags & QE_FLAG_STORED_TC) {
        qe_tc_remove(qe);
        qe_tc_remove_if_empty();
    }
    int rc = ldb_update_record_batched(qe_ldb, qe->id_s, (int)strlen(qe->id_s), nullptr);
    if (rc == 0)
        qe->flags &= ~QE_FLAG_STORED_LEVELDB;
    return rc;
}

int qe_leveldb_loadall_with(qe_db_load_func_t func, void *arg)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "qe_leveldb_loadall_with");
    std::vector<Record> all = read_all();
    std::unordered_set<std::string> keys;
    for (const Record &r : all)
        keys.insert(r.key);
    // An id in both stores is the LevelDB copy: the old file's record is
    // older and is dropped unloaded.
    LoadArg la{&keys, func, arg};
    // Entries of the old file that could not be kept in it stay marked as
    // stored there, where their removals would never arrive and delivered
    // messages would come back at the next start: the load fails, as it
    // does on the hash file alone.
    int rc = qe_tc_loadall_with(forward, &la, in_leveldb) == 0 ? 0 : -1;
    qe_tc_remove_if_empty();
    time_t now = xgetsecs2("qe_leveldb_loadall_with");
    for (const Record &r : all)
        qe_db_add_from_data(r.key.data(), (int)r.key.size(), r.value.data(), (int)r.value.size(),
                            now, func, arg, QE_FLAG_STORED_LEVELDB);
    return rc;
}

int qe_leveldb_loadall(void)
{
    return qe_leveldb_loadall_with(qe_db_load_into_queue, nullptr);
}

int qe_leveldb_export(FILE *out)
{
    if (!out)
        return -1;
    time_t now = xgetsecs2("qe_leveldb_export");
    for (const Record &r : read_all()) {
        QE *qe = qe_db_unpack_qe(r.value.data(), (int)r.value.size(), now, nullptr);
        if (!qe)
            continue;
        qe_option_replace2(qe, QAP_OPTION_ID, r.key.data(), (int)r.key.size());
        queue_printxml(out, qe);
        qe_free2(qe, 0);
    }
    return qe_tc_export(out);
}

} // extern "C"
