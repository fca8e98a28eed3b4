// Weak stand-in of the MMS MIME writer until its module provides it: MMS
// mail then gets no content, and the SMTP client refuses it instead of
// sending an empty mail.
#include "log.h"
#include "mmsmime.h"

extern "C" {

__attribute__((weak)) void mms_encodemime(vbuf_t *, struct mms_t *, const char *)
{
    xlog(XLOG_ERROR, "%s: no module writes MMS content as MIME\n", "mms_encodemime");
}

} // extern "C"
