/* Merging of received parts.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/merge.cpp for the
 * calls the framework makes. */
#ifndef ZORV_MERGE_H
#define ZORV_MERGE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

void merge_in_info_free(void *record);

ZORV_END_DECLS

#endif
