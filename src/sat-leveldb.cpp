// Reply-address bindings in LevelDB, draining an old hash file of the same
// store.
#include "sat-leveldb.h"

#include "ldb.h"
#include "log.h"
#include "sat-tc.h"
#include "vbuf.h"
#include "sat-internal.h"

namespace {

using zorvsat::txt;

const char kName[] = "sat";
ldb_t *sat_ldb = nullptr;

void load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *)
{
    sat_refusal_t why = sat_add_loaded2(key, (int)keylen, value, (int)valuelen,
                                        SATENTRY_FLAG_LDB, now);
    // an expired binding will never be wanted again; other refused records
    // (an unknown pool, a duplicate) stay for a later configuration
    if (why == SAT_REFUSED_EXPIRED)
        ldb_update_record2(sat_ldb, key, (int)keylen, nullptr);
}

// a binding of an unknown pool in the old hash file moves over as it is
void take_over(const std::string &key, const std::string &value)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, value.data(), (int)value.size());
    ldb_update_record2(sat_ldb, key.data(), (int)key.size(), &v);
    vbuf_freeptr(&v);
}

} // namespace

extern "C" {

int sat_leveldb_init(void)
{
    xlog(XLOG_DEBUG | LOGFAC_SAT, "%s: enter\n", "sat_leveldb_init");
    sat_tc_init2(1);
    if (!sat_ldb)
        sat_ldb = ldb_open(kName);
    return sat_ldb ? 0 : -1;
}

int sat_leveldb_shutdown(void)
{
    sat_tc_shutdown();
    ldb_close(sat_ldb);
    sat_ldb = nullptr;
    return 0;
}

int sat_leveldb_save_data(satentry_t *e, const vbuf_t *data)
{
    xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: save from %s to %s, %u bytes\n", "sat_leveldb_save_data",
         txt(&e->sourceaddr), e->list ? txt(&e->list->destaddr) : "", data->len);
    if (!sat_ldb || !e->uuid)
        return -1;
    if (ldb_update_record2(sat_ldb, (const char *)e->uuid, SATENTRY_UUID_SIZE, data) != 0)
        return -1;
    e->flags |= SATENTRY_FLAG_LDB;
    // the binding has moved: its copy in an old hash file goes
    if (e->flags & SATENTRY_FLAG_TC)
        sat_tc_remove_entry(e);
    return 0;
}

void sat_leveldb_remove_entry(satentry_t *e)
{
    if (!e)
        return;
    if (e->flags & SATENTRY_FLAG_TC) {
        sat_tc_remove_entry(e);
        sat_tc_remove_if_empty();
    }
    if ((e->flags & SATENTRY_FLAG_LDB) && e->uuid) {
        xlog(XLOG_DEBUG2 | LOGFAC_SAT, "%s: removing %s\n", "sat_leveldb_remove_entry",
             txt(&e->sat_sourceaddr));
        if (ldb_update_record2(sat_ldb, (const char *)e->uuid, SATENTRY_UUID_SIZE, nullptr) == 0)
            e->flags &= ~SATENTRY_FLAG_LDB;
    }
}

int sat_leveldb_loadall(void)
{
    if (sat_leveldb_init() != 0)
        return -1;
    sat_tc_loadall_keeping(take_over, true);
    sat_tc_remove_if_empty();
    ldb_foreach(sat_ldb, load_one, nullptr);
    return 0;
}

} // extern "C"
