// Doubles of reception's entry construction and direct hand-over (a test
// that names "connectorin" on its "// zorv-real:" line links the module
// instead). The route decision's hand-over and the termination of entries
// (__wrap_connector_doroute2, __wrap_connector_terminateqe,
// __wrap_connector_doexpire) answer a test that wraps them on its
// "// zorv-wrap:" line.
//
// connector_routeto records the entry it is handed: the arguments, then
// the target's name and every option of the entry as KEY=value in the
// entry's order. Like the real enqueue it first tells the target's
// notifiers that its queue grows (notify_queue_size on the target's dummy
// instance), at most 8 levels deep on one thread, so that a hand-over that
// would recurse without end shows as 8 nested calls instead of a crash.
// The entry is freed, as the enqueue takes it.
//
// The calls the orphan list makes: connector_doroute2 (see reception.h
// in the doubles), connector_terminateqe and connector_doexpire record
// the instance's name, the entry's id and their numbers and free the
// entry; connector_isnodeid matches an entry by id and by USERNAME or
// XUSERNAME, any user's for an administrator.
#include "connectorin.h"

#include <cstring>
#include <mutex>

#include "connectorqueue.h"
#include "reception.h"
#include "notifier.h"
#include "qap.h"
#include "queue.h"
#include "recorder.h"
#include "vbuf.h"

using namespace zorvtest::recorder;

namespace {

thread_local int routeto_depth = 0;

std::mutex doroute2_lock;
zorvtest::Doroute2 doroute2_route;

std::string ccname(connectorchild_t *cc)
{
    return arg((const char *)(cc ? cc->nameno : nullptr));
}

void add_option(qap_option_t *option, void *arg)
{
    std::string *s = (std::string *)arg;
    const char *kw = qap_getkeyword(option->key);
    int len = 0;
    const char *value = qap_option_get2(option, &len);
    *s += ", " + std::string(kw ? kw : "?") + "=" + std::string(value ? value : "", len > 0 ? len : 0);
}

} // namespace

extern "C" {

QE *connector_createqe(connectorchild_t *cc)
{
    intptr_t a;
    if (answered(__func__, &a, cc))
        return (QE *)a;
    return qe_create();
}

// Reception of an entry a session received (the ROUTE worker's hand-over,
// an incoming client's submission): recorded with the instance's name and
// the entry's id; the entry is freed; answers what the test set (0).
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    if (id)
        *id = qeid_t{};
    intptr_t v = zorvtest::neighbours().call("connector_handle_received",
                                             ccname(cc) + ", " + arg(qe ? qe_id_s(qe) : nullptr));
    qe_free(qe);
    return v == kUnset ? 0 : (int)v;
}

// The total queue limit a message handler checks first: recorded, not
// reached unless the test answers 1.
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct)
{
    return (int)rec(__func__, 0, connector, ct);
}

// The report request a received message may keep: recorded; the
// message's own request (none for a negative one) unless the test answers.
int connector_should_create_dlr2(connectorchild_t *cc, int qedlr)
{
    return (int)rec(__func__, qedlr > 0 ? qedlr : 0, cc, qedlr);
}

int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id)
{
    std::string s = arg(cc) + ", " + arg(flags) + ", " + arg((const char *)(target ? target->name : nullptr)) +
                    ", " + arg(id);
    if (qe)
        qe_foreach_option(qe, add_option, &s);
    if (target && routeto_depth < 8) {
        routeto_depth++;
        notify_queue_size(connector_getdummychild(target));
        routeto_depth--;
    }
    intptr_t v = zorvtest::neighbours().call(__func__, s);
    qe_free(qe);
    return v == kUnset ? 0 : (int)v;
}

} // extern "C"

namespace zorvtest {

void set_doroute2(Doroute2 route)
{
    std::lock_guard<std::mutex> g(doroute2_lock);
    doroute2_route = std::move(route);
}

} // namespace zorvtest

extern "C" {

int __wrap_connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *)
{
    intptr_t v = zorvtest::neighbours().call("connector_doroute2", ccname(cc) + ", " + arg(qe_id_s(qe)) + ", " + arg(flags));
    zorvtest::Doroute2 route;
    {
        std::lock_guard<std::mutex> g(doroute2_lock);
        route = doroute2_route;
    }
    if (route)
        return route(cc, qe, flags);
    qe_free(qe);
    return v == kUnset ? 0 : (int)v;
}

void __wrap_connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                                  int code)
{
    zorvtest::neighbours().call("connector_terminateqe", ccname(cc) + ", " + arg(qe_id_s(qe)) + ", " + arg(event) + ", " +
                                              arg(flags) + ", " + arg(status) + ", " + arg(code));
    qe_free(qe);
}

void __wrap_connector_doexpire(QE *qe, connectorchild_t *cc)
{
    zorvtest::neighbours().call("connector_doexpire", arg(qe_id_s(qe)) + ", " + ccname(cc));
    qe_free(qe);
}

} // extern "C"
