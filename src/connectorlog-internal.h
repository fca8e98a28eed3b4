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

// The level is tested before the arguments are worked out: many lines on
// the per-entry paths take a lock or build a text for their arguments, and
// they are almost always below the level written.
#define ZORV_LOG_IF_ADMITTED(cb, obj, level, ...)                                                \
    do {                                                                                       \
        const void *zorv_log_obj_ = (obj);                                                     \
        const int zorv_log_flags_ = (level);                                                   \
        if (xlog_cb_admits(cb, zorv_log_obj_, zorv_log_flags_))                                \
            (xlog_cb)(cb, zorv_log_obj_, nullptr, zorv_log_flags_, __VA_ARGS__);               \
    } while (0)
#define CCLOG(cc, level, ...) ZORV_LOG_IF_ADMITTED(cc_logcb, (cc), (level), __VA_ARGS__)
#define CONNLOG(c, level, ...) ZORV_LOG_IF_ADMITTED(connector_logcb, (c), (level), __VA_ARGS__)

#endif
