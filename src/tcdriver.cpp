// Stand-in until the module's own issue lands (see tcdriver.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
// No hash file opens in this build: every store starts without one.
#include "tcdriver.h"

extern "C" {

int tc_init2(const char *, TCHDB **handle, int, int)
{
    if (handle)
        *handle = nullptr;
    return -1;
}
void tc_close(TCHDB *) {}
void tc_close_and_remove_empty(TCHDB **, mutex_t **, const char *) {}

} // extern "C"
