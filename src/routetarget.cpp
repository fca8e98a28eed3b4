// Route targets and the adding of a target's connectors by name: what a
// route-list entry, a keyword session or a concatenated-message entry
// keeps of where it sends a message. Apart from the lists themselves, so
// that the record codec and the session loaders can build targets.
#include "connector.h"
#include "connectorgroup.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"
#include "url.h"
#include "vbuf.h"

extern "C" {

// zorv_calloc leaves url, urltext, pluginarg, group and groupname null, which rle_addout reads as
// "no group yet". The outs list is created with PBUF_NOFREE because its connectors are only
// borrowed, while options owns its entries and frees them through qap_option_free.
routetarget_t *routetarget_create(void)
{
    routetarget_t *t = (routetarget_t *)zorv_calloc(1, sizeof(routetarget_t));
    t->indexlastout = -1;
    t->lock = mutex_create2("routetarget_create");
    t->outs = pbuf_create(0, 0, PBUF_NOFREE);
    t->username = xstrdup("");
    t->options = pbuf_create(0, 0, qap_option_free);
    return t;
}

// A null source gives the same empty target as routetarget_create. Connector pointers are shared
// with the source, but username, options and groupname are duplicated, so either target can be
// freed first. The copy has its own lock, and its indexlastout starts again at -1.
routetarget_t *routetarget_dup(const routetarget_t *src)
{
    routetarget_t *t = routetarget_create();
    if (!src)
        return t;
    pbuf_appendall(t->outs, src->outs);
    zorv_free(t->username);
    t->username = xstrdup(src->username ? src->username : "");
    for (int i = 0; i < pbuf_size(src->options); i++) {
        qap_option_t *o = (qap_option_t *)pbuf_getat(src->options, i);
        if (o)
            pbuf_append(t->options, qap_option_dup(o));
    }
    // a copy outlives the list its source came from: it follows the group
    // by name, not by the pointer of the list's day
    if (src->groupname)
        t->groupname = xstrdup(src->groupname);
    return t;
}

// Releases what the target owns; the connectors in outs and the group pointer are left alone, as
// the target merely refers to them. No thread may still hold or wait for the lock here, since it
// is destroyed first.
void routetarget_free(routetarget_t *t)
{
    if (!t)
        return;
    mutex_destroy(t->lock);
    pbuf_free(t->outs);
    zorv_free(t->username);
    url_free(t->url);
    zorv_free(t->urltext);
    zorv_free(t->pluginarg);
    zorv_free(t->groupname);
    pbuf_free(t->options);
    zorv_free(t);
}

// Resolves one name and returns 0 if it was added, -1 otherwise. A target holds either individual
// connectors or a single group: with connectors A and B in outs, a group name is refused, and once
// a group is set both kinds are refused. A refusal leaves the target as it was, and filename
// serves just to word the warning.
int rle_addout(routetarget_t *target, const char *name, const char *filename)
{
    static const char fn[] = "rle_addout";
    if (!target || !name)
        return -1;
    // The name counts as well as the pointer, because a target from routetarget_dup has groupname
    // set while group is still null.
    bool has_group = target->group || target->groupname;
    // Connectors are looked up before groups, so a connector hides a group of the same name.
    if (connector_t *c = connector_getbyname(name)) {
        if (has_group) {
            if (filename)
                xlog(XLOG_WARNING,
                     "%s: route target in file `%s' already contains a group, can't add "
                     "individual connector `%s'\n",
                     fn, filename, name);
            else
                xlog(XLOG_WARNING,
                     "%s: route target already contains a group, can't add individual "
                     "connector `%s'\n",
                     fn, name);
            return -1;
        }
        pbuf_append(target->outs, c);
        xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", fn, name,
             pbuf_size(target->outs));
        return 0;
    }
    if (connectorgroup_t *g = connectorgroup_get(name)) {
        if (pbuf_size(target->outs) > 0) {
            if (filename)
                xlog(XLOG_WARNING,
                     "%s: route target in file `%s' already contains individual connectors, "
                     "can't add connector group `%s'\n",
                     fn, filename, name);
            else
                xlog(XLOG_WARNING,
                     "%s: route target already contains individual connectors, can't add "
                     "connector group `%s'\n",
                     fn, name);
            return -1;
        }
        if (has_group) {
            if (filename)
                xlog(XLOG_WARNING,
                     "%s: route target in file `%s' already contains a group, can't add "
                     "additional group `%s'\n",
                     fn, filename, name);
            else
                xlog(XLOG_WARNING,
                     "%s: route target already contains a group, can't add additional group "
                     "`%s'\n",
                     fn, name);
            return -1;
        }
        target->group = g;
        // Nothing is overwritten here, as has_group was false and groupname therefore null. The
        // target owns this string; routetarget_free releases it.
        target->groupname = xstrdup(name);
        return 0;
    }
    if (filename)
        xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n", fn,
             name, filename);
    else
        xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", fn, name);
    return -1;
}

void routetarget_apply_options(QE *qe, const routetarget_t *t, const char *fn)
{
    if (!qe || !t)
        return;
    // All keys are deleted before any option is added, so that a key listed twice keeps both
    // values. With 5=a and 5=b, deleting and adding in one loop would drop a again when b's turn
    // came.
    for (int i = 0; i < pbuf_size(t->options); i++) {
        const qap_option_t *o = (const qap_option_t *)pbuf_getat(t->options, i);
        if (o)
            qe_option_delete(qe, o->key);
    }
    for (int i = 0; i < pbuf_size(t->options); i++) {
        const qap_option_t *o = (const qap_option_t *)pbuf_getat(t->options, i);
        if (!o)
            continue;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        xlog(XLOG_DEBUG2, "%s: add option %d = `%.*s'\n", fn, o->key, len, v ? v : "");
        qe_option_add2(qe, o->key, v ? v : "", len);
    }
}

} // extern "C"
