// Null route lists for the management tools: a tool routes nothing (the
// daemon it talks to does), so no list is loaded and no route matches.
// Stands for the route lists and their targets (routelist, routetarget).
#include "routelist.h"
#include "routelisttype.h"

extern "C" {

routelist_t *globalroutelist = nullptr;

struct connector_t *routelist_route(struct connectorchild_t *, routelist_t *, QE *, int *)
{
    return nullptr;
}
routetarget_t *routetarget_create(void)
{
    return nullptr;
}
routelist_t *routelist_load(routelist_t *, const char *)
{
    return nullptr;
}
int routelist_loadall(void)
{
    return 0;
}
routetarget_t *routetarget_dup(const routetarget_t *)
{
    return nullptr;
}
void routetarget_free(routetarget_t *) {}
void routelist_apply_target(struct connectorchild_t *, QE *, const routetarget_t *) {}
const char *routelist_filename(const routelist_t *)
{
    return nullptr;
}

} // extern "C"
