// Double of address masquerading (a test that names "masq" on its
// "// zorv-real:" line links the module instead).
#include "masq.h"
#include "recorder.h"

using namespace zorvtest::recorder;

extern "C" {

int masquerade(const char *k, const char *i, int il, char *o, int *ol) { return (int)rec(__func__, 0, k, i, il, (void *)o, ol); }
int demasquerade(const char *k, const char *i, int il, char *o, int *ol) { return (int)rec(__func__, 0, k, i, il, (void *)o, ol); }

} // extern "C"
