// What the tests can set on the doubles of reception
// (modules/connectorin.cpp).
#pragma once
#include <functional>

#include "connector.h"

namespace zorvtest {

// connector_doroute2 records (instance name, entry id, flags) and, unless a
// route is set here, frees the entry and answers what the test set (0).
// A route set here takes the entry instead and gives the result; an empty
// function restores the default.
using Doroute2 = std::function<int(connectorchild_t *cc, QE *qe, int flags)>;
void set_doroute2(Doroute2 route);

} // namespace zorvtest
