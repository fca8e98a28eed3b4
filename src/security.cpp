/*
 * Decides whether a sender or receiver address may use a connector, by taking it through up to
 * four access lists: the connector's own black and white lists, and the general pair. The general
 * pair is built by security_refresh and published as one unit through a reference-counted holder,
 * so a check works on one consistent pair while a refresh replaces it. security_check picks the
 * address out of a message and security_docheck does the work; both return 1 for pass and 3 for
 * rejected. Logged and rejected addresses are reported through the periodic log.
 */
#include "security.h"

#include <cstring>
#include <string>

#include "acl.h"
#include "connector.h"
#include "connectorutil.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "message.h"
#include "periodiclog.h"
#include "refcount.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// The general lists of one refresh, published together.
struct general_lists {
    acl_t *black; /* BLACKLIST, or NULL */
    acl_t *white; /* WHITELIST, or NULL */
};

// Destructor handed to the holder together with the lists; either member may be NULL when its
// option was empty.
void general_free(void *p)
{
    general_lists *g = (general_lists *)p;
    if (!g)
        return;
    acl_destroy(g->black);
    acl_destroy(g->white);
    zorv_free(g);
}

// Lives for the whole process: a check may come before the first refresh
// or after the shut-down's clean-up, and then finds no general lists.
refcounter_t *holder()
{
    // C++ initialises a function-local static once, even when several threads make the first call
    // together.
    static refcounter_t *h = refcounter_create(nullptr, nullptr);
    return h;
}

const char *cc_label(const connectorchild_t *cc)
{
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// Both members point to string literals, so they stay valid after the lists are released. Both can
// be set by one check.
struct verdict {
    const char *loggedby = nullptr;
    const char *rejectedby = nullptr;
};

// The lists in their order; a missing list is skipped. Fills v and tells
// whether the address passes.
bool findaddress(connectorchild_t *cc, const acl_t *cblack, const acl_t *cwhite,
                 const general_lists *g, const char *address, int kind, verdict &v)
{
    struct step {
        const acl_t *list;
        bool white;
        const char *what; // as the debug line names it
        const char *name; // as the report names it
    } steps[] = {
        {cblack, false, "connector->black", "Connector Blacklist"},
        {g ? g->black : nullptr, false, "global->black", "General Blacklist"},
        {cwhite, true, "connector->white", "Connector Whitelist"},
        {g ? g->white : nullptr, true, "global->white", "General Whitelist"},
    };
    // Order matters, as the first rejection ends the walk. Example: an address that the
    // connector's blacklist marks for logging and the general whitelist lacks ends with loggedby
    // "Connector Blacklist", rejectedby "General Whitelist" and a false result.
    for (const step &s : steps) {
        if (!s.list)
            continue;
        acl_action_t a = xacl_get(s.list, address, kind);
        xlog_cb(cc_logcb, cc, nullptr, XLOG_DEBUG, "%s: %s returned %d\n", "security_findaddress",
                s.what, (int)a);
        // Logging does not stop the walk; a later list that also logs replaces the name.
        if (a == ACL_ACCESS_LOG)
            v.loggedby = s.name;
        // a whitelist lets through only what it lists
        if (a == ACL_ACCESS_REJECT || (s.white && a == ACL_ACCESS_NONE)) {
            v.rejectedby = s.name;
            return false;
        }
    }
    return true;
}

void report(connectorchild_t *cc, const char *kindname, const char *address, const char *verb,
            const char *listname)
{
    std::string text = std::string(kindname) + " " + address;
    if (cc && cc->remoteip && *cc->remoteip)
        text += std::string(" from IP ") + cc->remoteip;
    // the report's wording, misspelling included, is what operators grep for
    text += " acccessing connector ";
    text += cc && cc->connector ? connector_name(cc->connector) : "<unknown>";
    text += std::string(" ") + verb + " by the " + listname;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, text.data(), (int)text.size());
    periodic_entry(cc, 0, &v);
    vbuf_freeptr(&v);
}

} // namespace

extern "C" {

// A missing or empty address, or another usertype, passes without any list being consulted.
int security_docheck(connectorchild_t *cc, const char *address, int usertype)
{
    if (!address || !*address)
        return 1;
    if (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR)
        return 1;
    const char *kindname = usertype == ACL_USER_SOURCEADDR ? "Sender" : "Receiver";
    xlog_cb(cc_logcb, cc, nullptr, XLOG_DEBUG, "%s: %s %s address `%s'\n", "security_docheck",
            cc_label(cc), kindname, address);
    // Without a connector only the general lists apply.
    const connconf_t *conf = cc && cc->connector ? connector_conf(cc->connector) : nullptr;
    general_lists *g = nullptr;
    refobj_t *ref = refcounter_get(holder(), (void **)&g);
    verdict v;
    bool pass = findaddress(cc, conf ? conf->aclblack : nullptr, conf ? conf->aclwhite : nullptr,
                            g, address, usertype, v);
    // The reference must be held until findaddress is done, since g's lists are read there without
    // a lock.
    refobj_release(ref);
    if (v.loggedby)
        report(cc, kindname, address, "logged", v.loggedby);
    if (v.rejectedby)
        report(cc, kindname, address, "rejected", v.rejectedby);
    return pass ? 1 : 3;
}

int security_check(connectorchild_t *cc, message_t *msg, int usertype)
{
    if (!msg)
        return 1;
    const vbuf_t *address;
    if (usertype == ACL_USER_SOURCEADDR)
        address = &msg->sourceaddr;
    else if (usertype == ACL_USER_DESTADDR)
        address = &msg->destaddr;
    else
        return 1;
    int rc = security_docheck(cc, vbuf_tostring(address), usertype);
    // A rejection is logged with the message's queue entry only when there is a connector child;
    // the caller gets the result either way.
    if (rc != 1 && cc)
        connector_log_qe(cc, CONNECTOR_EVENT_REJECT, msg->qe, logdata_create2(0, rc, "acl"));
    return rc;
}

void security_refresh(struct dynconf3_t *dc3)
{
    // Zeroed memory leaves a list NULL when its option is empty, and findaddress then skips it.
    general_lists *g = (general_lists *)zorv_calloc(1, sizeof *g);
    struct {
        conf_name_t key;
        int type;
        acl_t **list;
    } keys[] = {{CONF_BLACKLIST, ACL_TYPE_BLACK, &g->black},
                {CONF_WHITELIST, ACL_TYPE_WHITE, &g->white}};
    vbuf_t *name = nullptr;
    for (auto &k : keys) {
        dynconf3_get_string_value(dc3, k.key, &name);
        if (vbuf_length(name) > 0)
            *k.list = acl_load(vbuf_tostring(name), k.type);
    }
    vbuf_destroy(name);
    // Published only once both lists are loaded; from here the holder owns g.
    refcounter_set(holder(), g, general_free);
}

void security_cleanup(void)
{
    // Later checks see just the connector's own lists.
    refcounter_set(holder(), nullptr, nullptr);
}

} // extern "C"
