#include "sweep.h"

#include "shm.h"

extern "C" {

void (*sweep_slice_hook)(const char *step) = nullptr;

int sweep_give_way(void)
{
    int s = zorvd_status_get(shmptr);
    return s == ZORVD_STATUS_STOP || s == ZORVD_STATUS_REFRESH || s == ZORVD_STATUS_RELOAD;
}

int sweep_slice(const char *step)
{
    if (sweep_slice_hook)
        sweep_slice_hook(step);
    return sweep_give_way();
}

} // extern "C"
