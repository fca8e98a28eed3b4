// Message reception and the route decision (see connectorin.h).
#include "connectorin.h"

#include <unistd.h>

// Has to stand before the include: pcre2.h uses it to map the generic names such as pcre2_match to
// the 8-bit library, which matches on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "access.h"
#include "charset.h"
#include "cmr.h"
#include "connectorgroup.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "dlr.h"
#include "dynconf3.h"
#include "flood.h"
#include "log.h"
#include "memory.h"
#include "message.h"
#include "mm1.h"
#include "throttle.h"
#include "connectoraddr.h"
#include "connectorutil.h"
#include "mime.h"
#include "mutex.h"
#include "orphans.h"
#include "parse.h"
#include "pbuf.h"
#include "plugintype.h"
#include "proxy.h"
#include "qap.h"
#include "qe-db.h"
#include "qstats.h"
#include "queue.h"
#include "routelist.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "wap.h"
#include "connectorlog-internal.h"

namespace {

// Null counts as not closing, so callers that need a target test the pointer separately.
bool closing(connector_t *c)
{
    return c && (connector_getflags(c, 1) & CONN_F2_CLOSING);
}

const char *name_or(connector_t *c, const char *none)
{
    return c ? connector_name(c) : none;
}

// ---- the total of all queues, counted at most once a second ----

std::mutex total_lock;
// The second in which total_count was taken, with -1 for no count yet. Both values are guarded by
// total_lock.
time_t total_second = -1;
int total_count = 0;

// ---- the user's routing settings, copied out of the account ----

struct UserRoute {
    bool present = false;
    // The flags are separate from the strings because an account may hold an empty value, which is
    // different from none.
    bool has_route = false, has_list = false, has_sat = false;
    std::string route, list, sat;
};

// Copies the account's values under its lock; the route list's file name
// is asked after the lock is released (lists outlive accounts).
void copy_user(accessuser_t *au, UserRoute *u)
{
    // Without an account the target keeps its defaults, so none of the user's routing rules apply.
    if (!au)
        return;
    routelist_t *list;
    mutex_lock(au->lock);
    u->present = true;
    if (au->route) {
        u->has_route = true;
        u->route = au->route;
    }
    if (au->routesat) {
        u->has_sat = true;
        u->sat = au->routesat;
    }
    // Only the pointer is taken under the lock; the call on the list follows after the unlock.
    list = au->routelist;
    mutex_unlock(au->lock);
    const char *file = list ? routelist_filename(list) : nullptr;
    if (file) {
        u->has_list = true;
        u->list = file;
    }
}

// The logged-in user of an instance, read under its userlock and the
// account's lock, and released before anything is called.
UserRoute logged_in_user(connectorchild_t *cc)
{
    UserRoute u;
    if (!cc || !cc->userlock)
        return u;
    // Lock order is the instance's userlock first, then the account's lock inside copy_user. The
    // userlock keeps cc->au from being swapped while it is copied.
    mutex_lock(cc->userlock);
    copy_user(cc->au, &u);
    mutex_unlock(cc->userlock);
    return u;
}

// Resolving clears the entry's GROUP option and its preferred targets, so each call replaces the
// result of the one before.
connector_t *resolve(const char *name, QE *qe, int *err)
{
    return connector_get_routing_target(name, qe, err);
}

// The route decision with the user given, so that a decision made for a
// connector without a session (a re-route) never writes an instance's
// user slot that concurrent decisions share.
connector_t *xroute_user(connectorchild_t *cc, QE *qe, int flag, int *err, const UserRoute &user)
{
    static const char fn[] = "connector_xroute2";
    connector_t *connector = cc ? cc->connector : nullptr;
    int dummy = 0;
    if (!err)
        err = &dummy;
    // Delivery reports are decided completely in this branch and do not reach the user, plugin or
    // route list rules. For other messages the order is: plugin, ROUTE on the entry (which a cmr
    // match also sets), the user's route, the user's list, the connector's fixed route if flag is
    // set, the connector's list, the global list.
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    if (msgtype == QAP_MSGTYPE_DLR) {
        std::string name;
        const char *reason = nullptr;
        vbuf_t global;
        vbuf_init0(&global);
        const char *v;
        // The first source found wins: ROUTE on the report, ROUTEDLR of the receiving connector,
        // the global setting, and last ROUTEDLR on the report itself.
        if ((v = qe_option_get(qe, QAP_OPTION_ROUTE))) {
            name = v;
            reason = "ROUTE on dlr";
        } else if ((v = connector_option_get(connector, QAP_OPTION_ROUTEDLR))) {
            name = v;
            reason = "ROUTEDLR on connector";
        } else if (connector_get_routedlr(&global)) {
            name = vbuf_notnull(&global);
            reason = "global ROUTEDLR";
        } else if ((v = qe_option_get(qe, QAP_OPTION_ROUTEDLR))) {
            name = v;
            reason = "ROUTEDLR on dlr";
        }
        // Can be released here because name already holds a copy of its text.
        vbuf_freeptr(&global);
        // No rule applied. err is left alone, so connector_doroute2 treats this as a missing
        // target and not as a rejection.
        if (!reason) {
            xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s unroutable dlr\n", fn, cc_name(cc));
            return nullptr;
        }
        xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr routed to %s, %s\n", fn, cc_name(cc),
             name.c_str(), reason);
        return resolve(name.c_str(), qe, err);
    }

    // The account's values are written onto the entry, and the steps below read them from there.
    // If the user has no value, one already on the entry stays in force.
    if (user.has_route)
        qe_option_replace(qe, QAP_OPTION_AUROUTE, user.route.c_str());
    if (user.has_list)
        qe_option_replace(qe, QAP_OPTION_AUROUTELIST, user.list.c_str());
    if (user.has_sat)
        qe_option_replace(qe, QAP_OPTION_ROUTESAT, user.sat.c_str());

    bool cmr_found = false;
    // A match is stored as the entry's ROUTE and takes effect at the ROUTE step further down, so a
    // plugin that names a route still overrides it.
    if (connector_t *c = cmr_route(cc, qe)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s cmr active, out=%s\n", fn, cc_name(cc), connector_name(c));
        qe_option_replace(qe, QAP_OPTION_ROUTE, connector_name(c));
        cmr_found = true;
    }

    int perr = 0;
    char *pname = connector_plugin_route(cc, qe, &perr);
    // An error code is a rejection: connector_doroute2 frees the entry and returns this code. It
    // takes precedence even if the plugin also returned a name.
    if (perr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s plugin rejected the message with error code %d\n", fn,
              cc_name(cc), perr);
        *err = perr;
        zorv_free(pname);
        return nullptr;
    }
    if (pname) {
        // The plugin's word is final. A name that cannot be resolved returns null here and does
        // not fall back to the later rules.
        connector_t *t = resolve(pname, qe, err);
        if (t)
            CCLOG(cc, XLOG_DEBUG2, "%s: %s plugin routed to %s\n", fn, cc_name(cc), pname);
        else
            CCLOG(cc, XLOG_WARNING, "%s: %s plugin routed to %s, which doesn't exist\n", fn,
                  cc_name(cc), pname);
        // Skipped when cmr_route already had a target for this message, so that the plugin's
        // choice is not recorded over it.
        if (!cmr_found)
            cmr_add(qe, connector, t);
        zorv_free(pname);
        return t;
    }

    if (const char *route = qe_option_get(qe, QAP_OPTION_ROUTE)) {
        std::string name = route; // resolving may change the entry's options
        connector_t *t = resolve(name.c_str(), qe, err);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s route on message, out=%s\n", fn, cc_name(cc),
              name_or(t, "'not found'"));
        if (!cmr_found)
            cmr_add(qe, connector, t);
        return t;
    }

    // No cmr_found test is needed in this step: a match would have set ROUTE and returned above.
    if (const char *auroute = qe_option_get(qe, QAP_OPTION_AUROUTE)) {
        std::string name = auroute;
        connector_t *t = resolve(name.c_str(), qe, err);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s route for user, out=%s\n", fn, cc_name(cc),
              name_or(t, "'not found'"));
        cmr_add(qe, connector, t);
        return t;
    }

    // The connector's own list replaces the global one, and a list named on the entry replaces
    // both. The connector's fixed route, tried in the else branch, goes before the connector's
    // list and the global one but not before the user's list.
    const connconf_t *conf = connector_conf(connector);
    routelist_t *list = globalroutelist;
    if (conf && conf->routelist) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s using connector routelist\n", fn, cc_name(cc));
        list = conf->routelist;
    }
    if (const char *file = qe_option_get(qe, QAP_OPTION_AUROUTELIST)) {
        list = routelist_load(nullptr, file);
        routelist_loadall();
    } else if (flag && conf && conf->route && conf->route->len > 0) {
        // Copied by length into a string, which gives the terminated text that resolving needs.
        std::string name(conf->route->ptr, conf->route->len);
        connector_t *t = resolve(name.c_str(), qe, err);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s route for connector, out=%s\n", fn, cc_name(cc),
              name_or(t, "'not found'"));
        cmr_add(qe, connector, t);
        return t;
    }
    return routelist_route(cc, list, qe, err);
}

} // namespace

extern "C" {

// Fits connector_route2 to the queue's hook, with the connector's fixed route allowed.
static connector_t *route_loaded(connector_t *from, QE *qe)
{
    return connector_route2(from, qe, 1);
}

// A missing address is passed as an empty string. The copies stay valid should the call change the
// entry's options.
static int dlrvalue_of(connectorchild_t *cc, QE *qe)
{
    std::string source = qe_option_get(qe, QAP_OPTION_SOURCEADDR) ? qe_option_get(qe, QAP_OPTION_SOURCEADDR) : "";
    std::string destination = qe_option_get(qe, QAP_OPTION_DESTADDR) ? qe_option_get(qe, QAP_OPTION_DESTADDR) : "";
    return connector_dlrvalue(cc, qe, source.c_str(), destination.c_str());
}

// Gives the queue modules their way into the routing code. Each hook table is read, changed and
// written back, so hooks set by other modules are kept. Concurrent installers could overwrite each
// other, as nothing locks the step from read to write.
void connectorin_install_hooks(void)
{
    qe_hooks_t h;
    qe_get_hooks(&h);
    h.createqe = connector_createqe;
    h.route = route_loaded;
    h.dlrvalue = dlrvalue_of;
    qe_set_hooks(&h);
    connectorqueue_hooks_t q;
    connectorqueue_get_hooks(&q);
    q.routeto = connector_routeto;
    q.terminateqe = connector_terminateqe;
    connectorqueue_set_hooks(&q);
}

udh_t *connector_createudh(connector_t *)
{
    return udh_create(1);
}

// Stamps the entry with the logged-in user's name. Any earlier name is deleted first, so for an
// outgoing connector, or with nobody logged in, the entry ends up without one.
void connector_get_qe_username(connectorchild_t *cc, QE *qe)
{
    if (!qe)
        return;
    qe_option_delete(qe, QAP_OPTION_USERNAME);
    if (!cc || !cc->connector || cc->connector->type != CONNECTOR_TYPE_INCOMING || !cc->userlock)
        return;
    std::string name;
    // The name is copied under the lock, because a new login or logout may replace the string at
    // any time.
    mutex_lock(cc->userlock);
    if (cc->username)
        name = cc->username;
    mutex_unlock(cc->userlock);
    if (name.empty())
        return;
    qe_option_replace(qe, QAP_OPTION_USERNAME, name.c_str());
    CCLOG(cc, XLOG_DEBUG, "%s: %s return `%s'\n", "connector_get_qe_username", cc_name(cc),
          name.c_str());
}

// Creates an entry and presets what is known about its origin: remote address, user, default
// validity, connector, priority and an empty UDH. Options the message itself carries must be set
// afterwards to win over these. Without a child only the start time is set and qe_db_getid is not
// called.
QE *connector_createqe(connectorchild_t *cc)
{
    static const char fn[] = "connector_createqe";
    time_t secs = 0;
    int usecs = 0;
    // One clock reading serves both the entry's creation time and its start options, so the two
    // agree.
    xgettime2(&secs, &usecs);
    QE *qe = qe_create_at2(secs, usecs);
    if (cc) {
        if (cc->remoteip)
            qe_option_replace(qe, QAP_OPTION_REMOTEIP, cc->remoteip);
        if (cc->remoteport)
            qe_option_replace(qe, QAP_OPTION_REMOTEPORT, cc->remoteport);
        connector_get_qe_username(cc, qe);
        connector_t *connector = cc->connector;
        const connconf_t *conf = connector_conf(connector);
        // CONN_UNSET means the connector has no default; the VP option is then left off, which is
        // not the same as a validity of 0.
        if (conf && conf->default_vp != CONN_UNSET)
            qe_option_replaceint(qe, QAP_OPTION_VP, conf->default_vp);
        if (connector) {
            qe_option_replace(qe, QAP_OPTION_CONNECTOR, connector_name(connector));
            if (conf)
                qe_option_replaceint(qe, QAP_OPTION_QPRIORITY, conf->qpriority);
            // The UDH the entry came with is released before the pointer is replaced, as nothing
            // else would free it.
            udh_free(qe->udh);
            qe->udh = connector_createudh(connector);
            qe->udh_state = QAP_STATE_NEW;
            qe->udh_flags |= 0x1;
            if (const char *origin = connector_option_get(connector, QAP_OPTION_ORIGIN))
                qe_option_replace(qe, QAP_OPTION_ORIGIN, origin);
        }
        // Comes before the log line so that the message can be traced by its id from the start.
        qe_db_getid(qe);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' created with holduntil %ld.%06ld\n", fn,
              cc_name(cc), qe_id_s(qe), (long)qe->holduntil.tv_sec, (long)qe->holduntil.tv_usec);
    } else {
        xlog(XLOG_DEBUG2, "%s: qe created at %p by %s at %ld.%06ld\n", fn, (void *)qe, "unknown",
             (long)secs, (long)usecs);
    }
    qe_option_replacetime(qe, QAP_OPTION_STARTSECS, secs);
    // Whole milliseconds within the second: 123456 microseconds become 123.
    qe_option_replaceint(qe, QAP_OPTION_STARTMSECS, usecs / 1000);
    return qe;
}

// Decides which reports to make for a requested value, where -1 means nothing was requested. A
// forced value of the connector (0 or more) overrides the request, otherwise the request counts,
// then the connector's default, then 0. The result is not negative.
int connector_should_create_dlr2(connectorchild_t *cc, int qedlr)
{
    if (cc_getproxyflags(cc) & 0x8)
        return 0;
    const connconf_t *conf = connector_conf(cc ? cc->connector : nullptr);
    int force = conf ? conf->force_dlr_in : -1;
    int value;
    if (force >= 0) {
        value = force;
        // Bit 0x4 in the forced value lets a positive request without that bit through. With force
        // 5, a request of 1 gives 1, while requests of 0 or 4 give 5; with force 3 the result is 3
        // for any request.
        if ((force & 0x4) && qedlr > 0 && !(qedlr & 0x4))
            value = qedlr;
    } else {
        value = qedlr >= 0 ? qedlr : conf ? conf->default_dlr_in : 0;
    }
    if (value < 0)
        value = 0;
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %s dlr value %d\n", "connector_should_create_dlr2",
         cc_name(cc), value);
    return value;
}

// Writes the decision back, so the entry's DLR option agrees with the returned value. A result of
// 0 removes the option.
int connector_should_create_dlr(connectorchild_t *cc, QE *qe)
{
    int value = connector_should_create_dlr2(cc, qe_option_getint(qe, QAP_OPTION_DLR, -1));
    if (value <= 0)
        qe_option_delete(qe, QAP_OPTION_DLR);
    else
        qe_option_replaceint(qe, QAP_OPTION_DLR, value);
    return value;
}

void connector_totalqueuesize_init(void)
{
    connector_totalqueuesize_reset();
}

void connector_totalqueuesize_clear(void)
{
    connector_totalqueuesize_reset();
}

// Makes the next limit check count again, even within the second that was last counted.
void connector_totalqueuesize_reset(void)
{
    std::lock_guard<std::mutex> g(total_lock);
    total_second = -1;
    total_count = 0;
}

// Returns 1 only above the hard limit. Above the soft limit it delays the caller by 0.1 second and
// still returns 0, which slows reception without refusing anything. A limit of 0 or less is off,
// and with both off no queue is counted.
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct)
{
    static const char fn[] = "connectors_totalqueuesizeexceeded";
    long hard = dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, 0);
    long soft = dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE_SOFT, 0);
    if (hard <= 0 && soft <= 0)
        return 0;
    // Taken from the thread's own copy if there is one, else from the connector. With neither, all
    // flags stay 0 and the limits apply.
    int flags[3] = {0, 0, 0};
    if (ct)
        memcpy(flags, ct->connector_flags, sizeof flags);
    else if (connector)
        connector_get_all_flags(connector, flags);
    const char *name = connector ? connector_name(connector) : "";
    xlog(XLOG_DEBUG2, "%s: %s got flags 0x%02x%02x\n", fn, name, (flags[0] >> 8) & 0xff,
         flags[0] & 0xff);
    if (flags[0] & CONN_F_IGNOREMAXTOTALQUEUESIZE) {
        xlog(XLOG_DEBUG2, "%s: %s ignored\n", fn, name);
        return 0;
    }
    time_t now = ct ? ct->now.tv_sec : xgetsecs2(fn);
    int total;
    {
        // Held during the count on purpose: of several threads arriving in a new second, one
        // counts and the others wait for its result. Within that second the total does not follow
        // new messages, so the limit can be overshot for a moment.
        std::lock_guard<std::mutex> g(total_lock);
        if (now != total_second) {
            total_count = connectors_totalqueuesize(now);
            total_second = now;
        }
        total = total_count;
    }
    xlog(XLOG_DEBUG2, "%s: %s got total %d\n", fn, name, total);
    // The total must exceed the limit: with 1000 set, a total of 1000 passes and 1001 is refused.
    // The check of a single connector refuses already at equality.
    if (hard > 0 && total > hard)
        return 1;
    if (soft > 0 && total > soft) {
        xlog(XLOG_DEBUG, "%s: %s Total size %d, sleeping 0.1 second\n", fn, name, total);
        // The total_lock is released by now, so a sleeping thread does not hold up the others.
        usleep(100 * 1000);
    }
    xlog(XLOG_DEBUG2, "%s: %s done, return NO\n", fn, name);
    return 0;
}

// The keyword parse of a normal message's text (MMS keep their bytes and
// are parsed from their subject when they have one).
static void parse_message_keywords(connectorchild_t *cc, QE *qe)
{
    static const char fn[] = "connector_parse_message";
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *conf = connector_conf(connector);
    // Without a pattern on the connector the message stays exactly as received.
    if (!conf || !conf->parsemessage)
        return;
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    vbuf_t text;
    vbuf_init0(&text);
    std::string saved;
    bool mms = msgtype == QAP_MSGTYPE_MMS;
    if (msgtype == QAP_MSGTYPE_NORMAL) {
        const char *m = nullptr;
        int len = 0;
        qe_get_message(qe, &m, &len);
        // Text without a positive character code is taken as Latin-1. The parser is run on Latin-1
        // whatever the original was.
        int from = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
        xstrcharset2(m ? m : "", m ? len : 0, from > 0 ? from : CHARCODE_LATIN1, CHARCODE_LATIN1,
                     &text);
    } else if (mms) {
        const char *m = nullptr;
        int len = 0;
        qe_get_message(qe, &m, &len);
        // Kept because a parsed MESSAGE option would overwrite the encoded MMS body; the bytes are
        // put back after the options are applied.
        saved.assign(m ? m : "", m && len > 0 ? len : 0);
        if (const char *subject = qe_option_get(qe, QAP_OPTION_SUBJECT)) {
            vbuf_append(&text, subject);
        } else {
            // the first plain-text part of the body
            mms_t *decoded = mms_createfromqe(qe);
            mimepart_t *body = decoded ? decoded->body : nullptr;
            mimepart_t *plain = nullptr;
            if (body && !body->parts && body->content_type &&
                strcmp(body->content_type, "text/plain") == 0 && body->body)
                plain = body; // a body of one part
            // Stops at the first part of type text/plain that has a body. Without one there is
            // nothing to parse and the entry is left unchanged.
            for (int i = 0; body && body->parts && i < pbuf_size(body->parts) && !plain; i++) {
                mimepart_t *p = (mimepart_t *)pbuf_getat(body->parts, i);
                if (p && p->content_type && strcmp(p->content_type, "text/plain") == 0 && p->body)
                    plain = p;
            }
            if (!plain) {
                vbuf_freeptr(&text);
                return;
            }
            // Only a part that names its character set is converted; otherwise its bytes are used
            // as they are.
            if (plain->charset > 0)
                xstrcharset2(plain->body->ptr, (int)plain->body->len, plain->charset,
                             CHARCODE_LATIN1, &text);
            else
                vbuf_append2(&text, plain->body->ptr, (int)plain->body->len);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s found text/plain part `%s', len %d\n", fn, cc_name(cc),
                  vbuf_notnull(&text), (int)text.len);
        }
    } else {
        vbuf_freeptr(&text);
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s parse %d chars in charset %d using '%s'\n", fn, cc_name(cc),
          (int)text.len, CHARCODE_LATIN1, conf->parsemessage);
    qap_oh_t found;
    qap_oh_init(&found, 4);
    parse_message(&found, conf->parsemessage, vbuf_notnull(&text), (int)text.len, 140,
                  CHARCODE_LATIN1);
    bool message_set = false;
    for (int i = 0; i < found.noptions; i++) {
        qap_option_t *o = found.options[i];
        if (!o || o->key <= 0)
            continue;
        if (o->key == QAP_OPTION_KEYWORD)
            CCLOG(cc, XLOG_DEBUG, "%s: %s keyword %s\n", fn, cc_name(cc), qap_option_get(o));
        // Tells whether the text itself was replaced, which decides below if the character code
        // has to change too.
        if (o->key == QAP_OPTION_MESSAGE)
            message_set = true;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        // Values are written by length, so they may contain zero bytes. A found option replaces
        // the entry's own, and if a key turns up twice the last one stays.
        qe_option_replace2(qe, o->key, v ? v : "", len > 0 ? len : 0);
    }
    qap_oh_destroy(&found);
    // An MMS gets its original bytes back. A normal message with a parsed text is now Latin-1 and
    // must say so, or its bytes would be read in the old character set; without a parsed text the
    // old code still fits.
    if (mms)
        qe_option_replace2(qe, QAP_OPTION_MESSAGE, saved.data(), (int)saved.size());
    else if (message_set)
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    vbuf_freeptr(&text);
}

static std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    // The cast matters: isspace is undefined for negative values, which bytes above 127 become
    // where char is signed. A text of spaces only ends as an empty string.
    while (b < e && isspace((unsigned char)s[b]))
        b++;
    while (e > b && isspace((unsigned char)s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// A text holding an http or https address becomes a Service Indication
// push of that address, described by the text around it.
static void autowap(connectorchild_t *cc, QE *qe)
{
    static const char fn[] = "connector_autowap";
    const connconf_t *conf = connector_conf(cc ? cc->connector : nullptr);
    // Both patterns are required up front, because the message's character set is only looked at
    // later and decides which of them is used.
    if (!conf || !conf->wap_regexp_in || !conf->wap_regexp_in_utf8)
        return;
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    if (msgtype != QAP_MSGTYPE_NORMAL && msgtype != QAP_MSGTYPE_EMAIL) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s will not handle msgtype %d\n", fn, cc_name(cc), msgtype);
        return;
    }
    int charcode = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
    const char *m = nullptr;
    int len = 0;
    qe_get_message(qe, &m, &len);
    std::string text(m ? m : "", m && len > 0 ? len : 0);
    if (msgtype == QAP_MSGTYPE_EMAIL) {
        const char *header = qe_option_get(qe, QAP_OPTION_HEADER);
        // The stored header and body are joined again because the MIME parser needs both; only the
        // decoded body is searched and used as text.
        std::string joined = std::string(header ? header : "") + "\n" + text;
        mimemail_t *mail = mime_parse2(joined.data(), (int)joined.size(), 30000, msgtype, 0, 0,
                                       nullptr, charcode);
        // Mail that cannot be parsed leaves the entry as it was.
        if (!mail)
            return;
        text.assign(mail->body ? mail->body->ptr : "", mail->body ? mail->body->len : 0);
        mimemail_free(mail);
    }
    // The patterns work on bytes, which does not suit two-byte characters, so UCS2 text is
    // converted first. The local charcode follows, so that the pattern and the push data below
    // both use UTF-8.
    if (charcode == CHARCODE_UCS2) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        conv_ucs2_to_utf8(text.data(), (int)text.size(), &utf8);
        text.assign(vbuf_notnull(&utf8), utf8.len);
        vbuf_freeptr(&utf8);
        charcode = CHARCODE_UTF8;
    }
    pcre2_code *pattern = charcode == CHARCODE_UTF8 ? conf->wap_regexp_in_utf8 : conf->wap_regexp_in;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(pattern, nullptr);
    int rc = pcre2_match(pattern, (PCRE2_SPTR)text.data(), text.size(), 0, 0, md, nullptr);
    // Negative covers both no match and a matching error; either way the message goes on
    // unchanged.
    if (rc < 0) {
        pcre2_match_data_free(md);
        return;
    }
    // The first pair holds the start and end offset of the whole match. The offsets are copied out
    // because the vector belongs to the match data freed next.
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    size_t start = ov[0], end = ov[1];
    pcre2_match_data_free(md);
    std::string url = trim(text.substr(start, end - start));
    std::string pre = trim(text.substr(0, start));
    std::string post = trim(text.substr(end));
    CCLOG(cc, XLOG_DEBUG, "%s: %s extracted URL: `%.*s' from message %s\n", fn, cc_name(cc),
          (int)url.size(), url.data(), qe_id_s(qe));
    CCLOG(cc, XLOG_DEBUG2, "%s: %s extracted pre of %d bytes: `%.*s'\n", fn, cc_name(cc),
          (int)pre.size(), (int)pre.size(), pre.data());
    CCLOG(cc, XLOG_DEBUG2, "%s: %s extracted post of %d bytes: `%.*s'\n", fn, cc_name(cc),
          (int)post.size(), (int)post.size(), post.data());
    std::string desc;
    // The description is the text around the address: "Look <address> now" becomes "Look now",
    // with a space only if both sides have text. A message of nothing but the address uses its
    // whole text as description.
    if (pre.empty() && post.empty())
        desc = text;
    else
        desc = pre + (!pre.empty() && !post.empty() ? " " : "") + post;
    CCLOG(cc, XLOG_DEBUG, "%s: %s cleaned body: `%s'\n", fn, cc_name(cc), desc.c_str());
    wapdata_t *w = wapdata_create2(charcode);
    w->pushtype = WAP_PUSHTYPE_SI;
    w->si_desc = xstrdup(desc.c_str());
    vbuf_append2(&w->href, url.data(), (int)url.size());
    // The push id below is derived from the entry's id, so an entry that has neither form of id
    // gets one first.
    if (qe_id_s(qe)[0] == '\0' && qe_id_i(qe) == 0)
        qe_db_getid(qe);
    // Only the low byte is kept: id 300 gives 44. Push ids therefore repeat after 256 consecutive
    // entries.
    w->id = (int)(qe_id_i(qe) & 0xff);
    vbuf_t push;
    vbuf_init0(&push);
    // Header and body are appended to the same buffer, so the header has to be built first.
    wsp_buildheader_push(&push, w->id, 46, nullptr, 0, nullptr, 0, nullptr);
    wap_builddata_push(&push, 2, WAP_PUSHTYPE_SI, w);
    wapdata_free(w);
    // Text, type and character code change together. The content is now binary, and with the old
    // type or code it would be treated as readable text.
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, vbuf_notnull(&push), (int)push.len);
    vbuf_freeptr(&push);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_WAPPUSH);
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_8BIT);
}

void connector_autowap(connectorchild_t *cc, QE *qe)
{
    autowap(cc, qe);
}

void connector_parse_message(connectorchild_t *cc, QE *qe)
{
    parse_message_keywords(cc, qe);
}

// Takes over the entry: on refusal it is freed or ended on the way, on success it is queued, so
// the caller must not touch it after the call. Report value, text changes, flood check, ports and
// validity are settled before routing. The result is 0 or the reason for refusal.
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    static const char fn[] = "connector_handle_received";
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    // Cleared first, so a caller sees a zero id for every refused message.
    if (id)
        memset(id, 0, sizeof *id);
    if (!qe)
        return 0;
    if (cc_getproxyflags(cc) & (0x80 | 0x100)) {
        qe_free(qe);
        return CONNECTOR_RC_PROXY_ENDING;
    }
    // Read once, before keyword parsing and autowap, which may change the option. The route flags
    // and the charge below go by the type as received.
    int msgtype = qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    switch (msgtype) {
    case QAP_MSGTYPE_DLR:
    case QAP_MSGTYPE_QUERY:
    case QAP_MSGTYPE_DELETE:
    case QAP_MSGTYPE_DELETE_RESP:
    case QAP_MSGTYPE_LOGIN:
        // These types get no delivery report of their own, so a requested one is dropped from the
        // entry too.
        qe_option_delete(qe, QAP_OPTION_DLR);
        qe->wants_dlr = 0;
        break;
    case QAP_MSGTYPE_MODIFY:
        // Unlike the group above, the DLR option stays on the entry; only the report for the
        // modify message itself is switched off.
        qe->wants_dlr = 0;
        break;
    default:
        qe->wants_dlr = connector_should_create_dlr(cc, qe);
        // Refused as a whole when no further report can be recorded, rather than accepted without
        // the report the sender asked for.
        if (qe->wants_dlr && !dlr_allow_new()) {
            qe_free(qe);
            return CONNECTOR_RC_LIMIT;
        }
        break;
    }
    if (qe->udh && udh_length(qe->udh) == 0) {
        const char empty = 0;
        qe_update_udh(qe, &empty, nullptr, 1, 0);
    }
    // Keywords go first because they can replace the text that autowap then searches.
    parse_message_keywords(cc, qe);
    autowap(cc, qe);

    connector_t *connector = cc ? cc->connector : nullptr;
    if (connector) {
        time_t now = xgetsecs2(fn);
        // Comes before the counters below, so refused messages are not included in the received
        // statistics.
        int rc = flood_isok(cc, qe, now);
        if (rc != 0) {
            qe_free(qe);
            return rc;
        }
        if (cc->qstats)
            qstats_inc(cc->qstats, now);
        if (connector->qstats)
            qstats_inc(connector->qstats, now);
        const connconf_t *conf = connector_conf(connector);
        // A port set on the connector overrides the one the message brought; 0 or less leaves the
        // message's own.
        if (conf && conf->destport_in > 0)
            qe_option_replaceint(qe, QAP_OPTION_DESTPORT, conf->destport_in);
        if (conf && conf->sourceport_in > 0)
            qe_option_replaceint(qe, QAP_OPTION_SOURCEPORT, conf->sourceport_in);
    }
    // Only a validity that is present and 0 or less counts as expired; an entry without the option
    // passes. The check is skipped when expiry is switched off or the proxy state is not 0.
    if (dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, 0) == 0 && cc_getproxystate(cc) == 0 &&
        qe_option_get(qe, QAP_OPTION_VP) && qe_option_getint(qe, QAP_OPTION_VP, 0) <= 0) {
        qe_free(qe);
        return CONNECTOR_RC_VP_OVER;
    }
    qeid_t newid{};
    // Routing writes to a local id, so the caller's id stays zero if it fails. On failure the
    // entry has already been dealt with there and is not freed again.
    int rc = connector_doroute(cc, qe, msgtype == QAP_MSGTYPE_DLR ? 5 : 1, &newid);
    if (rc != 0)
        return rc;
    if (id)
        *id = newid;
    // Charged only after routing succeeded, so a refused message costs nothing. HLR look-ups are
    // left out of this charge.
    if (msgtype != QAP_MSGTYPE_HLR_LOOKUP)
        access_charge(cc);
    return 0;
}

// Turns a received message into an entry that the caller then owns. Null comes with the reason in
// ret, except for a null message, where ret stays 0. The message is not const for a reason: its
// charcode may be updated here.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *m, qeid_t *id, int *ret)
{
    static const char fn[] = "connector_message_to_qe";
    int dummy = 0;
    if (!ret)
        ret = &dummy;
    *ret = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter message at %p\n", fn, cc_name(cc), (void *)m);
    if (id)
        memset(id, 0, sizeof *id);
    if (!m)
        return nullptr;
    throttle_control_cc(cc);
    // Credit and the total queue limit are checked before anything is created, so a refusal at
    // this point has nothing to clean up.
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc != 0) {
        *ret = rc;
        return nullptr;
    }
    if (connectors_totalqueuesizeexceeded(cc ? cc->connector : nullptr, nullptr)) {
        *ret = CONNECTOR_RC_LIMIT;
        return nullptr;
    }
    QE *qe = connector_createqe(cc);
    int forced = 0;
    rc = connector_setaddresses(cc, qe, vbuf_notnull(&m->sourceaddr), vbuf_notnull(&m->destaddr),
                                &forced);
    if (rc != 0) {
        qe_free0(qe); // never stored
        *ret = rc;
        return nullptr;
    }
    // When connector_setaddresses reports a forced source, the type and plan sent with the message
    // no longer belong to it and are stored as -1.
    qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, forced ? -1 : (int)m->sourceaddr_ton);
    qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRNPI, forced ? -1 : (int)m->sourceaddr_npi);
    qe_option_replaceint(qe, QAP_OPTION_DESTADDRTON, (int)m->destaddr_ton);
    qe_option_replaceint(qe, QAP_OPTION_DESTADDRNPI, (int)m->destaddr_npi);
    if (m->udh.len > 0) {
        if (qe_update_udh(qe, m->udh.ptr, nullptr, (int)m->udh.len, 0) != 0) {
            qe_free0(qe);
            *ret = CONNECTOR_RC_INVALID_UDH;
            return nullptr;
        }
    }
    // The data coding scheme has precedence: if it is not 0 the character code is derived from it
    // and written back to the message. The message's own charcode counts only without it.
    if (m->dcs != 0) {
        m->charcode = qe_parsedcs(qe, m->dcs);
    } else if (m->charcode != 0) {
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, m->charcode);
    }
    int len = connector_formatmessage_in(cc, qe, vbuf_notnull(&m->message), (int)m->message.len);
    // Judged after formatting, by the resulting length. Connectors without the flag accept empty
    // messages.
    if (len == 0 && (connector_getflags(cc ? cc->connector : nullptr, 0) & CONN_F_REJECT_EMPTY)) {
        qe_free0(qe);
        *ret = CONNECTOR_RC_INVALID_DATA;
        return nullptr;
    }
    connector_checkvp(cc, qe, m->vp);
    // A 0 is not stored, so connector_should_create_dlr later reads -1 and the connector's default
    // can apply.
    if (m->dlr != 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, m->dlr);
    // Applied last, so the port and concatenation values given as options replace any set before.
    // Deleted options and keys of 0 or less are skipped.
    for (int i = 0; i < m->oh.noptions; i++) {
        qap_option_t *o = m->oh.options[i];
        if (!o || o->key <= 0 || qap_option_isdeleted(o))
            continue;
        switch (o->key) {
        case QAP_OPTION_SOURCEPORT:
        case QAP_OPTION_DESTPORT:
        case QAP_OPTION_CONCATSMSREF:
        case QAP_OPTION_CONCATSMSSEQ:
        case QAP_OPTION_CONCATSMSMAX: {
            const char *v = qap_option_get(o);
            // Stored as numbers; a missing value or text that is no number becomes 0.
            qe_option_replaceint(qe, o->key, v ? atoi(v) : 0);
            break;
        }
        default:
            // Options the table classes as system ones are dropped, so a message cannot set them
            // this way. The others are added by length, which keeps binary values and repeated
            // keys.
            if (!qap_issystemkwh(qap_getkwhfromkey(o->key))) {
                int vlen = 0;
                const char *v = qap_option_get2(o, &vlen);
                qe_option_add2(qe, o->key, v ? v : "", vlen > 0 ? vlen : 0);
            }
            break;
        }
    }
    return qe;
}

// The full way in for a message: build the entry, let the plugin judge it, then hand it to
// connector_handle_received, which owns it from there. Until that call a refusal frees the entry
// here.
int connector_handle_message(connectorchild_t *cc, message_t *m, qeid_t *id)
{
    int rc = 0;
    QE *qe = connector_message_to_qe(cc, m, id, &rc);
    if (!qe)
        return rc;
    // Overrides the login name that connector_createqe put on the entry, and comes before the
    // plugin call so that the plugin sees the final name.
    if (m->username.len > 0)
        qe_option_replace2(qe, QAP_OPTION_USERNAME, m->username.ptr, (int)m->username.len);
    rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    return connector_handle_received(cc, qe, id);
}

// If the connector keeps an unrouted list, the entry is only queued there and 0 is returned: the
// id is not filled in and the flags are not kept. Success then means accepted, not routed.
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    if (connector && connector->unrouted) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Queueing %s for routing\n", "connector_doroute",
              cc_name(cc), qe_id_s(qe));
        list_insertx(connector->unrouted, qe);
        return 0;
    }
    return connector_doroute2(cc, qe, flags, id);
}

// Routes and queues the entry at once. The entry is used up in every case: freed on an error,
// ended on a loop, or passed to connector_routeto, also with a null target if no route was found.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
    static const char fn[] = "connector_doroute2";
    if (!qe)
        return 0;
    connector_t *connector = cc ? cc->connector : nullptr;
    connector_t *target = nullptr;
    int err = 0;
    int instance = -1;
    // A proxied connection asks for its partner first; only without one does the normal route
    // decision run.
    connector_t *partner = cc && cc->proxyinfo ? proxy_nextroutingtarget(cc, qe, &instance, nullptr)
                                               : nullptr;
    if (partner) {
        const char *routedlr = connector_option_get(connector, QAP_OPTION_ROUTEDLR);
        // A connector with its own ROUTEDLR keeps delivery reports away from the partner. The name
        // is looked up among connectors only, so a group does not work here.
        if (routedlr && qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) == QAP_MSGTYPE_DLR) {
            target = connector_getbyname(routedlr);
        } else {
            // Stores the instance picked by the proxy along with the flag, so the entry names both
            // the partner and its instance.
            qe_option_replaceint(qe, QAP_OPTION_INSTANCE, instance);
            qe->flags |= QE_FLAG_PROXIED;
            target = partner;
        }
    } else {
        target = connector_xroute2(cc, qe, 1, &err);
    }
    if (err != 0) {
        qe_free(qe);
        return err;
    }
    // Applies only to connectors of the route protocol, where coming back to the same connector
    // would start the same decision again. For other protocols the receiving connector may be the
    // target. Redirects are followed later, in connector_routeto, and are not part of this test.
    if (target && target == connector && connector->protocol == PROTOCOL_ROUTE) {
        CCLOG(cc, XLOG_ERROR,
              "%s: %s message `%s' routed back to the same connector and is therefore killed to "
              "avoid a loop\n",
              fn, cc_name(cc), qe_id_s(qe));
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_REJECT, 0, QAP_STATUS_REJECTED,
                              CONNECTOR_RC_NO_ROUTE);
        return CONNECTOR_RC_NO_ROUTE;
    }
    return connector_routeto(cc, qe, flags, target, id);
}

// Takes the user from the live session of cc. The settings are copied first, so no user lock is
// held while plugins and route lists run.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err)
{
    if (!qe)
        return nullptr;
    return xroute_user(cc, qe, flag, err, logged_in_user(cc));
}

// Finds the final connector without queueing the entry, though the decision may still change its
// options. The error code is dropped: a rejection and a missing route both give null. The target
// is tested for closing before its redirect is followed, so a closing connector's redirect is not
// used here.
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag)
{
    int err = 0;
    connector_t *t = connector_xroute2(cc, qe, flag, &err);
    if (!t || closing(t))
        return nullptr;
    return connector_follow_redirect(cc, t, qe);
}

// Decides for an entry without a live session, such as one loaded from the queue. The connector's
// dummy child stands in for an instance, and the user is found through the name stored on the
// entry.
connector_t *connector_route2(connector_t *connector, QE *qe, int flag)
{
    if (!connector || !qe)
        return nullptr;
    connectorchild_t *dummy = connector_getdummychild(connector);
    UserRoute user;
    if (const char *name = qe_option_get(qe, QAP_OPTION_USERNAME)) {
        std::string n = name;
        accessuser_t *au = accessuser_getau(dummy, n.c_str());
        // The settings are copied before the account is released, and only the copy is used
        // afterwards.
        copy_user(au, &user);
        accessuser_release(dummy, au);
    }
    int err = 0;
    connector_t *t = xroute_user(dummy, qe, flag, &err, user);
    if (!t || closing(t))
        return nullptr;
    return connector_follow_redirect(dummy, t, qe);
}

int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id)
{
    if (!qe)
        return 0;
    return connector_addqe_and_log(cc, connector_follow_redirect(cc, target, qe), qe, flags, id);
}

// Follows one step only: if A redirects to B and B to C, a message for A goes to B. That also
// rules out endless loops between connectors redirecting to each other. The named connector is
// tried first, then the redirect list, and without a result the target itself is kept.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe)
{
    if (!target)
        return nullptr;
    const connconf_t *conf = connector_conf(target);
    if (!conf)
        return target;
    if (conf->redirect) {
        connector_t *r = connector_getbyname(conf->redirect);
        // A redirect to an unknown or closing connector is ignored, and the redirect list gets its
        // chance.
        if (r && !closing(r)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s redirected qe `%s' from %s to %s\n",
                  "connector_follow_redirect", cc_name(cc), qe_id_s(qe), connector_name(target),
                  connector_name(r));
            return r;
        }
    }
    if (conf->redirect_routelist) {
        // Local on purpose: a failing redirect list must not reject the message, which still has
        // its original target.
        int err = 0;
        if (connector_t *r = routelist_route(cc, conf->redirect_routelist, qe, &err))
            return r;
    }
    return target;
}

} // extern "C"
