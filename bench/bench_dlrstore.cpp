// Delivery-report records saved and removed per second through each store
// back end, against the raw library putting and deleting the same bytes
// under the same key in a file or database of its own, in the same run.
// Target: at most 30% slower than the raw library (ratio 0.77 or more).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <leveldb/c.h>
#include <string>
#include <unistd.h>

#include "benchutil.h"
#include "dlr-leveldb.h"
#include "dlr-tc.h"
#include "dlrtype.h"
#include "memory.h"
#include "storage.h"
#include "tcdriver.h"
#include "util.h"
#include "vbuf.h"

using namespace zorvbench;

namespace {

dlr_t *typical_record()
{
    dlr_t *d = dlr_create();
    d->id = xstrdup("1000000000000042");
    d->created = 1700000000;
    d->expires = 1700086400;
    d->sourceaddr = xstrdup("Zorv");
    d->destaddr = xstrdup("+41791234567");
    d->connectorname = xstrdup("smsc-1");
    dlr_set_keyword(d, "0A1B2C3D");
    return d;
}

} // namespace

int main()
{
    char dir[] = "/tmp/zorvbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    spooldir = dir;
    dlr_t *d = typical_record();
    vbuf_t packed;
    vbuf_init0(&packed);
    storage_pack_dlr(&packed, d);
    const int klen = (int)strlen(d->id);

    // hash file
    TCHDB *raw = nullptr;
    tc_init2("rawdlr", &raw, 0, 0);
    double base = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            tchdbput(raw, d->id, klen, packed.ptr, packed.len);
            tchdbout(raw, d->id, klen);
        }
    });
    dlr_tc_init();
    double ours = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            dlr_tc_save(d);
            dlr_tc_remove(d);
        }
    });
    report("dlr hash file save+remove", ours, base, "tchdbput+tchdbout");
    dlr_tc_shutdown();
    tc_close(raw);

    // LevelDB
    std::string rawpath = std::string(dir) + "/rawleveldb";
    leveldb_options_t *opt = leveldb_options_create();
    leveldb_options_set_create_if_missing(opt, 1);
    char *err = nullptr;
    leveldb_t *db = leveldb_open(opt, rawpath.c_str(), &err);
    leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
    base = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            char *e = nullptr;
            leveldb_put(db, wo, d->id, klen, packed.ptr, packed.len, &e);
            leveldb_delete(db, wo, d->id, klen, &e);
        }
    });
    dlr_leveldb_init();
    ours = best_of(3, [&](long n) {
        for (long i = 0; i < n; i++) {
            dlr_leveldb_save(d);
            dlr_leveldb_remove(d);
        }
    });
    report("dlr LevelDB save+remove", ours, base, "leveldb_put+delete");
    dlr_leveldb_shutdown();
    leveldb_close(db);
    leveldb_writeoptions_destroy(wo);
    leveldb_options_destroy(opt);
    free(err);

    vbuf_freeptr(&packed);
    dlr_free(d);
    std::string cmd = std::string("rm -rf ") + dir;
    if (system(cmd.c_str()) != 0)
        return 1;
    spooldir = nullptr;
    return 0;
}
