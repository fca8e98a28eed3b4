// Stand-in until the report messages' module provides it (see dlr.h): the
// report builder that an expiring record is handed to. No report message is
// made; the record is finished as the builder would finish it after a
// report that is not passed on.
#include "dlr.h"

extern "C" {

int dlr_send2(struct connectorchild_t *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
              qeid_t *)
{
    if (!dlr)
        return 0;
    dlr_keepifneeded(dlr, info ? info->status : 0);
    return 1;
}

} // extern "C"
