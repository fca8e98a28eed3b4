// Delivery-report records read back from the files of older versions: the
// legacy "dlrs.dat" of the base directory and one file of the old file
// spool. The first byte chooses the form, the rest is the file. The
// records are held without a store; each run ends by emptying them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "avl-pellan.h"
#include "connector.h"
#include "dlr-db.h"
#include "dlr.h"
#include "fuzzutil.h"
#include "list.h"
#include "ll.h"
#include "memory.h"
#include "qap.h"
#include "util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    zorvdir = xstrdup(zorvfuzz::tempdir().c_str());
    // no store: the records stay in memory
    dlr_db_setops(nullptr);
    dlr_refresh(nullptr);
    if (dlr_init() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    const std::string &dir = zorvfuzz::tempdir();
    if (in.byte() & 1) {
        std::string file = dir + "/dlr-4711.spool";
        zorvfuzz::write_file(file, in.rest_string());
        dlr_load(file.c_str(), nullptr, nullptr);
        dlr_import_files(0);
        // a file read in part stays for the next start
        unlink(file.c_str());
    } else {
        zorvfuzz::write_file(dir + "/dlrs.dat", in.rest_string());
        dlrs_load();
    }
    dlr_shutdown();
    if (dlr_init() != 0)
        abort();
    return 0;
}
