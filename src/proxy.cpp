// Stand-in of session proxying (see proxy.h): the records' life cycle, the
// reading of a PROXY value and the release of an instance's partners; the
// module's own issue adds the pairing and relaying.
#include "proxy.h"

#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "memory.h"
#include "queue.h"

extern "C" {

proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc)
{
    proxyentryinfo_t *e = (proxyentryinfo_t *)zorv_calloc(1, sizeof *e);
    if (cc) {
        e->connector = cc->connector;
        e->instance = cc->instance;
    }
    return e;
}

void proxyentryinfo_free(void *entryinfo)
{
    zorv_free(entryinfo);
}

proxyinfo_t *proxyinfo_create(void)
{
    proxyinfo_t *pi = (proxyinfo_t *)zorv_calloc(1, sizeof *pi);
    pi->current = -1;
    pi->flaglock = mutex_create_spinlock2("proxyinfo_create");
    pi->lock = mutex_create2("proxyinfo_create");
    pi->entries = pbuf_create(4, 8, proxyentryinfo_free);
    pi->trnmap = tcmapnew();
    return pi;
}

void proxyinfo_free(proxyinfo_t *pi)
{
    if (!pi)
        return;
    if (pi->trnmap) {
        tcmapiterinit(pi->trnmap);
        int ksz;
        const void *k;
        while ((k = tcmapiternext(pi->trnmap, &ksz))) {
            int vsz = 0;
            const void *v = tcmapget(pi->trnmap, k, ksz, &vsz);
            if (v && vsz == (int)sizeof(void *)) {
                proxytrninfo_t *t;
                memcpy(&t, v, sizeof t);
                if (t)
                    proxyentryinfo_free(t->entryinfo);
                zorv_free(t);
            }
        }
        tcmapdel(pi->trnmap);
    }
    pbuf_free(pi->entries);
    if (pi->login_qe)
        qe_free(pi->login_qe);
    mutex_destroy(pi->flaglock);
    mutex_destroy(pi->lock);
    zorv_free(pi);
}

void proxyconfig_free(proxyconfig_t *config)
{
    if (!config)
        return;
    for (int i = 0; i < pbuf_size(config->entries); i++) {
        proxyentry_t *e = (proxyentry_t *)pbuf_getat(config->entries, i);
        if (e)
            zorv_free(e->name);
    }
    pbuf_free(config->entries);
    mutex_destroy(config->lock);
    zorv_free(config);
}

proxyconfig_t *proxy_parse(const char *text)
{
    static const char *fn = "proxy_parse";
    if (!text || !*text) {
        xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", fn);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: parse `%s'\n", fn, text);
    // names up to a "/", then one option word
    const char *slash = strchr(text, '/');
    std::string names = slash ? std::string(text, (size_t)(slash - text)) : std::string(text);
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < names.size()) {
        i = names.find_first_not_of(", \t", i);
        if (i == std::string::npos)
            break;
        size_t end = names.find_first_of(", \t", i);
        if (end == std::string::npos)
            end = names.size();
        entries.push_back(names.substr(i, end - i));
        i = end;
    }
    proxyconfig_t *config = (proxyconfig_t *)zorv_calloc(1, sizeof *config);
    config->lock = mutex_create_spinlock2(fn);
    config->entries = pbuf_create(4, 4, nullptr);
    if (slash) {
        if (strcmp(slash + 1, "LB") == 0)
            config->flags |= PROXYCONFIG_LB;
        else if (strcmp(slash + 1, "MULTI") == 0)
            config->flags |= PROXYCONFIG_MULTI;
    }
    for (size_t n = 0; n < entries.size(); n++) {
        xlog(XLOG_DEBUG2, n + 1 < entries.size() ? "%s: add entry for %s\n"
                                                 : "%s: add final entry for %s\n",
             fn, entries[n].c_str());
        proxyentry_t *e = (proxyentry_t *)zorv_calloc(1, sizeof *e);
        e->name = xstrdup(entries[n].c_str());
        pbuf_append(config->entries, e);
    }
    if (entries.size() > 1 && !(config->flags & PROXYCONFIG_LB))
        config->flags |= PROXYCONFIG_ROUNDROBIN;
    return config;
}

void connector_clearmyproxy(connectorchild_t *cc)
{
    if (!cc || !cc->proxyinfo)
        return;
    proxyinfo_t *pi = cc->proxyinfo;
    mutex_lock(pi->flaglock);
    pi->flags &= ~PROXYINFO_DISCONNECTING;
    mutex_unlock(pi->flaglock);
    mutex_lock(pi->lock);
    pbuf_clear(pi->entries);
    pi->current = -1;
    mutex_unlock(pi->lock);
    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_FREE;
    mutex_unlock(cc->threadlock);
}

// No partner is paired before the pairing itself is built: routing goes
// its ordinary way.
connector_t *proxy_nextroutingtarget(connectorchild_t *, QE *, int *, connector_t *)
{
    return nullptr;
}

} // extern "C"
