/* The UCP/EMI protocol module.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/ucp.cpp for the
 * calls the framework makes. */
#ifndef ZORV_UCP_H
#define ZORV_UCP_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connconf_t;

void ucp_func_setup(struct connector_t *connector);
void ucp_populate_network_tree(void);
void ucp_load_maps(struct connector_t *connector, const char *file);
int ucp_read_esme_to_ec_map(struct connector_t *connector, const char *file);
int ucp_read_smpp_nec_to_ucp_map(struct connector_t *connector, const char *file);
int ucp_read_merr_to_mers_map(struct connector_t *connector, const char *file);
/* frees the code maps the module loaded into a configuration block; called
 * when the block is released */
void ucp_cleanup_connector(struct connconf_t *conf);

ZORV_END_DECLS

#endif
