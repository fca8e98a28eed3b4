/*
 * Counts threads through the linker's __wrap_/__real_ names: the wrapper passes counted() to the
 * real function, which runs the caller's function and then lowers the count.
 */
#include "livethreads.h"

#include <atomic>

#include "thread.h"

namespace {

std::atomic<int> g_live{0};

struct Started {
    zorvthread_func_t func;
    void *ptr;
};

int counted(void *arg, zorvthread_t *self)
{
    Started run = *(Started *)arg;
    delete (Started *)arg;
    int rc = run.func(run.ptr, self);
    // Pairs with the acquire in live_threads(): whoever reads zero also sees what the threads
    // wrote.
    g_live.fetch_sub(1, std::memory_order_release);
    return rc;
}

} // namespace

extern "C" {

int __real_zorvthread_create(zorvthread_func_t func, void *ptr);

int __wrap_zorvthread_create(zorvthread_func_t func, void *ptr)
{
    // Raised before creation, since a quick thread could otherwise finish before it was counted.
    g_live.fetch_add(1, std::memory_order_relaxed);
    Started *run = new Started{func, ptr};
    int rc = __real_zorvthread_create(counted, run);
    if (rc != 0) { // not started: nothing runs it
        delete run;
        g_live.fetch_sub(1, std::memory_order_relaxed);
    }
    return rc;
}

} // extern "C"

namespace zorvtest {

int live_threads()
{
    return g_live.load(std::memory_order_acquire);
}

} // namespace zorvtest
