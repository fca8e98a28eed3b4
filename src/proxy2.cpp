// Session proxying as the file and test tools see it: they pair no
// sessions.
#include "proxy.h"

extern "C" {

void proxyentryinfo_free(void *) {}

} // extern "C"
