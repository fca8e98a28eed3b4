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
    int s = zorvd_status_get(shmptr);
    // A whole sweep holds off refreshes and reloads only: a stop that
    // waited for it would wait as long as the sweep takes (a large backlog
    // expiring, a trim after DLRSSIZE was lowered) and could meet the
    // service manager's stop time-out. What the sweep leaves stays in the
    // stores for the next start.
    const bool refresh = s == ZORVD_STATUS_REFRESH || s == ZORVD_STATUS_RELOAD;
    if (s == ZORVD_STATUS_STOP || (refresh && !whole)) {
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
