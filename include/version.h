/* Version texts of the build, shared by the daemon and the tools. */
#ifndef ZORV_VERSION_H
#define ZORV_VERSION_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* room version_get writes into, the NUL included */
#define VERSION_TEXT_SIZE 64
/* the product name of the daemon's banner */
#define VERSION_PRODUCT "VANTREL"

/* Writes the release, ".", the build identifier, "/" and the build date
 * into buf (VERSION_TEXT_SIZE bytes; longer texts are cut) and returns buf.
 * A NULL release takes the release of this build. */
char *version_get(char *buf, const char *relno);
/* The operating-system text of the build, e.g. "Linux 64-bit, x86". */
const char *version_getos(void);
/* Prints the banner on standard output: "<productname> <version_get(relno)>
 * (<operating system>)" between two lines of as many '-' (the text is cut
 * at 255 characters). */
void version_info2(const char *productname, const char *relno);
/* The daemon's banner: VERSION_PRODUCT and the release of this build. */
void version_info(void);

ZORV_END_DECLS

#endif
