// Route-list files: the input is the file, read again into the same
// registered list at every run, and then asked for the routes of a few
// messages (which applies the chosen entry's options to them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorgroup.h"
#include "fuzzutil.h"
#include "list.h"
#include "ll.h"
#include "mutex.h"
#include "qap.h"
#include "queue.h"
#include "routelist.h"

namespace {

connectorchild_t *incoming;
std::string path;
// Null until the first run. Each run passes it back to routelist_load and keeps what that returns,
// so one input's list is where the next starts.
routelist_t *routes;

connector_t *make(const char *name)
{
    connector_t *c = connector_create(name);
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_YXE;
    connector_add(c);
    connconf_t *d = connector_conf_begin(c);
    d->maxqueuesize = -1;
    d->maxqueuesize_soft = -1;
    connector_conf_publish(c);
    connector_createchild(c);
    return c;
}

// A null keyword leaves that option out of the entry, while an empty source is still added as an
// option.
struct Msg {
    const char *source, *dest, *keyword;
};

// Each message gets a fresh entry, so options applied by one route cannot carry over to the next.
// The err result is dropped because arbitrary input may route or not.
void route(const Msg &m)
{
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, m.source);
    qe_option_add(qe, QAP_OPTION_DESTADDR, m.dest);
    if (m.keyword)
        qe_option_add(qe, QAP_OPTION_KEYWORD, m.keyword);
    qe_option_add(qe, QAP_OPTION_CONNECTOR, "IN");
    int err = 0;
    routelist_route(incoming, routes, qe, &err);
    qe_free(qe);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    routelist_init(0);
    // make has already given IN one child; this second one is the instance the messages arrive on.
    incoming = connector_createchild(make("IN"));
    for (const char *n : {"A", "B", "C", "D"})
        make(n);
    // The group comes back locked, so its type and members are set before the unlock below. C and
    // D can thus be reached by name or through G1.
    connectorgroup_t *g = connectorgroup_get_new("G1");
    g->type = CONNECTORGROUP_TYPE_FAILOVER;
    connectorgroup_add(g, connector_getbyname("C"), 1);
    connectorgroup_add(g, connector_getbyname("D"), 1);
    mutex_unlock(g->lock);
    path = zorvfuzz::tempdir() + "/routes.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::write_file(path, zorvfuzz::text(data, size));
    routes = routelist_load(routes, path.c_str());
    routelist_loadit(routes);
    static const Msg msgs[] = {
        {"123", "4650123", nullptr},
        {"77", "46991", "GO"},
        {"", "1", "JOIN"},
    };
    for (const Msg &m : msgs)
        route(m);
    return 0;
}
