/* Version texts of the build. */
#ifndef ZORV_VERSION_H
#define ZORV_VERSION_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* room version_get writes into, the NUL included */
#define VERSION_TEXT_SIZE 64

/* Writes the release, ".", the build identifier, "/" and the build date
 * into buf (VERSION_TEXT_SIZE bytes; longer texts are cut) and returns buf.
 * A NULL release takes the release of this build. */
char *version_get(char *buf, const char *relno);
/* The operating-system text of the build, e.g. "Linux 64-bit, x86". */
const char *version_getos(void);

ZORV_END_DECLS

#endif
