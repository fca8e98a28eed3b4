// Weak stand-in of a call the submission intake makes into a module other
// work provides: sending a submitted MMS on (the MMS protocols). Until it
// is in, an MMS is not submitted (result 8). The real module's definition
// replaces it; this file goes when it is in.
#include "job.h"
#include "mmsclient.h"

extern "C" {

__attribute__((weak)) int mms_submit(struct connectorchild_t *cc, struct QE *qe,
                                     struct mms_t *mms, const char *source)
{
    (void)cc;
    (void)qe;
    (void)mms;
    (void)source;
    return -1;
}

} // extern "C"
