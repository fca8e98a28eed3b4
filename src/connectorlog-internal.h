// The instance and connector log helpers every connector module writes
// its lines with: the log check of the instance's or connector's own log
// level, and the names printed when the object is missing.
#ifndef ZORV_CONNECTORLOG_INTERNAL_H
#define ZORV_CONNECTORLOG_INTERNAL_H

#include "connector.h"
#include "log.h"

namespace {

inline int cc_logcb(const void *obj, int flags)
{
    return connectorchild_logcheck((const connectorchild_t *)obj, flags);
}

inline int connector_logcb(const void *obj, int flags)
{
    return connector_logcheck((const connector_t *)obj, flags);
}

inline const char *cc_name(const connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

inline const char *conn_name(const connector_t *c)
{
    return c && c->name ? c->name : "<unknown>";
}

} // namespace

#define CCLOG(cc, level, ...) xlog_cb(cc_logcb, (cc), nullptr, (level), __VA_ARGS__)
#define CONNLOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

#endif
