// Lock files of serial lines, written by other programs: the process id
// read from one decides whether the line is taken or the lock is stale;
// and the number reader with its comments over the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzutil.h"
#include "lock.h"

namespace {

std::string device;

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    const std::string &dir = zorvfuzz::tempdir();
    lock_set_dir(dir.c_str());
    // the "device" only has to exist
    device = dir + "/ttyFUZZ";
    write_file(device, nullptr, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string lock = zorvfuzz::tempdir() + "/LCK..ttyFUZZ";
    write_file(lock, data, size);
    is_locked(device.c_str());

    write_file(lock, data, size);
    FILE *f = fopen(lock.c_str(), "r");
    if (!f)
        abort();
    int value = 0;
    for (int i = 0; i < 64 && fget_int(f, &value) != EOF; i++)
        getc(f);
    fclose(f);
    remove(lock.c_str());
    return 0;
}
