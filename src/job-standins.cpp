// Weak stand-ins of calls the submission intake makes into modules other
// work provides: matching a submitted delivery report to its record (the
// delivery-report records) and sending a submitted MMS on (the MMS
// protocols). Until they are in, a report is not matched (dropped with
// result 0) and an MMS is not submitted (result 8). The real modules'
// definitions replace these; this file goes when they are in.
#include "job.h"
#include "mmsclient.h"

extern "C" {

__attribute__((weak)) int inject_dlr(struct connectorchild_t *cc, QE *qe, int buffered_status,
                                     qeid_t *id)
{
    (void)cc;
    (void)qe;
    (void)buffered_status;
    (void)id;
    return 0;
}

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
