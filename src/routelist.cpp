// Route targets and the adding of a target's connectors by name. The route
// lists themselves (routelist.h) arrive with their issue.
#include "routelist.h"

#include "connector.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "url.h"

extern "C" {

routelist_t *globalroutelist = nullptr;

routetarget_t *routetarget_create(void)
{
    routetarget_t *t = (routetarget_t *)zorv_calloc(1, sizeof(routetarget_t));
    t->indexlastout = -1;
    t->lock = mutex_create_spinlock2("routetarget_create");
    t->outs = pbuf_create(0, 0, PBUF_NOFREE);
    t->username = xstrdup("");
    t->options = pbuf_create(0, 0, qap_option_free);
    return t;
}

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
    return t;
}

void routetarget_free(routetarget_t *t)
{
    if (!t)
        return;
    mutex_destroy(t->lock);
    pbuf_free(t->outs);
    zorv_free(t->username);
    url_free(t->url);
    zorv_free(t->pluginarg);
    pbuf_free(t->options);
    zorv_free(t);
}

int rle_addout(routetarget_t *target, const char *name, const char *filename)
{
    if (!target || !name)
        return -1;
    connector_t *c = connector_getbyname(name);
    if (c && target->group) {
        if (filename)
            xlog(XLOG_WARNING,
                 "%s: route target in file `%s' already contains a group, can't add individual "
                 "connector `%s'\n",
                 "rle_addout", filename, name);
        else
            xlog(XLOG_WARNING,
                 "%s: route target already contains a group, can't add individual connector "
                 "`%s'\n",
                 "rle_addout", name);
        return -1;
    }
    if (!c) {
        if (filename)
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n",
                 "rle_addout", name, filename);
        else
            xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n",
                 "rle_addout", name);
        return -1;
    }
    pbuf_append(target->outs, c);
    xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", "rle_addout", name,
         pbuf_size(target->outs));
    return 0;
}

// Stand-in until the route lists arrive: weak, so that the lists' own
// definition here and the tests' doubles take its place. No list is read yet.
__attribute__((weak)) routelist_t *routelist_load(routelist_t *, const char *) { return nullptr; }

} // extern "C"
