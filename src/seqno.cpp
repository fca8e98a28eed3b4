// Stand-in until the module's own issue lands (see db.h, where the call is
// declared): the node number that the database-held configuration reads.
// The rest of the message-id sequence comes with the module.
#include "db.h"

#include "log.h"

extern "C" {

int get_nodeid(dynconf3_t *dc3)
{
    long node = dynconf3_get_long_value(dc3, CONF_NODEID, 0);
    if (node > 8999) {
        xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n",
             "get_nodeid", (int)node);
        return 0;
    }
    return node < 0 ? 0 : (int)node;
}

} // extern "C"
