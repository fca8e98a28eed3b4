// Null message-id numbering for the management tools: a tool issues no
// message ids, so it has no node number.
#include "db.h"

extern "C" {

int get_nodeid(dynconf3_t *)
{
    return 0;
}

} // extern "C"
