/* Plugin and URL-handler configurations.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/httpplugin.cpp for
 * the calls the framework makes. */
#ifndef ZORV_HTTPPLUGIN_H
#define ZORV_HTTPPLUGIN_H

#include "plugintype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

http_pluginconfig_t *http_pluginconfig_create(void);
/* 1 ok, 0 failure */
int http_pluginconfig_open(http_pluginconfig_t *config);
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
void http_pluginconfig_free(void *config);
void http_plugin_info_free(struct connectorchild_t *cc);

ZORV_END_DECLS

#endif
