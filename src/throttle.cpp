// Stand-in of the throttles (see throttle.h): nothing makes one yet.
#include "throttle.h"

#include "memory.h"

extern "C" {

void throttle_free(throttle_t *throttle)
{
    zorv_free(throttle);
}

} // extern "C"
