// Stand-in of the flood filter (see flood.h): nothing makes one yet.
#include "flood.h"

#include "memory.h"

extern "C" {

void flood_free(flood_t *flood)
{
    zorv_free(flood);
}

} // extern "C"
