// Weak stand-in of the MIME-to-MMS body writer until the MMS client module
// provides it: it logs that no MMS body can be built and sets nothing, so
// that a caller that finds no MESSAGE afterwards refuses the mail.
#include "log.h"
#include "mmsclient.h"

extern "C" __attribute__((weak)) void mms_encodebody(struct pbuf_t *, struct QE *)
{
    xlog(XLOG_ERROR, "mms_encodebody: no MMS client module builds MMS bodies\n");
}
