// Stand-in until the module's own issue lands (see httpplugin.h): the calls the
// connector framework makes, doing nothing that a later module must undo.
#include "httpplugin.h"

#include "memory.h"

extern "C" {

void http_pluginconfig_free(void *config) { zorv_free(config); }
void http_plugin_info_free(struct connectorchild_t *) {}

} // extern "C"
