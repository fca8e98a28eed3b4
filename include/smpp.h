/* The SMPP protocol module.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/smpp.cpp for the
 * calls the framework makes. */
#ifndef ZORV_SMPP_H
#define ZORV_SMPP_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connconf_t;

void smpp_func_setup(struct connector_t *connector);
int smpp_read_ucp_to_smpp_map(struct connector_t *connector, const char *file);
/* frees the code maps the module loaded into a configuration block; called
 * when the block is released */
void smpp_cleanup_connector(struct connconf_t *conf);

ZORV_END_DECLS

#endif
