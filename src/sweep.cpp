#include "sweep.h"

#include "shm.h"

namespace {

// the main loop's: a whole sweep runs, and the step running gave way
thread_local bool whole = false;
thread_local bool gave_way = false;

} // namespace

extern "C" {

void (*sweep_slice_hook)(const char *step) = nullptr;

int sweep_give_way(void)
{
    if (whole)
        return 0;
    int s = zorvd_status_get(shmptr);
    if (s == ZORVD_STATUS_STOP || s == ZORVD_STATUS_REFRESH || s == ZORVD_STATUS_RELOAD) {
        gave_way = true;
        return 1;
    }
    return 0;
}

int sweep_slice(const char *step)
{
    if (sweep_slice_hook)
        sweep_slice_hook(step);
    return sweep_give_way();
}

void sweep_whole(int on)
{
    whole = on != 0;
}

void sweep_step_begin(void)
{
    gave_way = false;
}

int sweep_step_gave_way(void)
{
    return gave_way ? 1 : 0;
}

} // extern "C"
