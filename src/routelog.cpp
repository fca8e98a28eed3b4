// Stand-in until the module's own issue lands (see routelog.h): the calls
// the connector framework makes, doing nothing that a later module must
// undo.
#include "routelog.h"

extern "C" {

void routelog_add(QE *, int, const char *, int, int) {}
void routelog_update(QE *, int, const char *, int, int) {}

} // extern "C"
