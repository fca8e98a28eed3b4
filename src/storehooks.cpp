// The store hook table: empty until the routing and delivery-report
// modules fill it at start-up.
#include "storehooks.h"

extern "C" {
store_hooks_t store_hooks = {};
}
