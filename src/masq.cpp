// Stand-in until the module's own issue lands (see masq.h): every
// transformation fails, so an address stays as it was.
#include "masq.h"

extern "C" {

int masquerade(const char *, const char *, int, char *, int *) { return -1; }
int demasquerade(const char *, const char *, int, char *, int *) { return -1; }

} // extern "C"
