// Null connector state store for the management tools: no operator's
// block is kept across runs of a tool.
#include "connectorstate.h"

extern "C" {

int connectorstate_init(int)
{
    return 0;
}
void connectorstate_shutdown(void) {}
int connectorstate_save(struct connector_t *)
{
    return 0;
}
void connectorstate_load(struct connector_t *) {}

} // extern "C"
