/* MMS content as MIME: the writer mail composition uses for MMS mail.
 *
 * Declared ahead of the module; until the module lands, a weak stand-in
 * logs an ERROR and appends nothing, so that MMS mail is refused rather
 * than sent without its content. */
#ifndef ZORV_MMSMIME_H
#define ZORV_MMSMIME_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct mms_t;

/* Appends the MMS content as a MIME multipart entity (headers, empty
 * line, body); defaultBoundary is the configured boundary (may be NULL). */
void mms_encodemime(vbuf_t *vbuf, struct mms_t *mms, const char *defaultBoundary);

ZORV_END_DECLS

#endif
