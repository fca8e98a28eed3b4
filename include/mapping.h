/* Character mapping tables.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/mapping.cpp for the
 * calls the framework makes. */
#ifndef ZORV_MAPPING_H
#define ZORV_MAPPING_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef struct mapping_t mapping_t;

#define MAPPINGTYPE_IN 0
#define MAPPINGTYPE_OUT 1

mapping_t *mapping_load(const char *file);
void mapping_free(mapping_t *set);
/* the length written, -1 without a table for the direction */
int mapping_apply(const mapping_t *mapping, int type, const vbuf_t *src, vbuf_t *dest);

ZORV_END_DECLS

#endif
