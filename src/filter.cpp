// Stand-in until the module's own issue lands (see filter.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "filter.h"

extern "C" {

filterlist_t *filterlist_findbyname(const char *) { return nullptr; }

} // extern "C"
