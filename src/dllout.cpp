// Shared-library loading and the library-driven connector (see dllout.h).
#include "dllout.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstring>
#include <string>
#include <map>
#include <mutex>

#include "connector.h"
#include "connectorconnect.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorutil.h"
#include "dlr.h"
#include "dlrtype.h"
#include "log.h"
#include "memory.h"
#include "message.h"
#include "pbuf.h"
#include "profiling.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "throttle.h"
#include "ucp-op.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// One loaded library: its users (opens not yet closed) and the calls
// running in it. The loader's own count of a handle is kept at one, so the
// library goes with our last close, and that close waits for the calls.
struct Usage {
    int uses = 0;
    // Does not keep the library loaded by itself: it only delays the close that brings uses to 0.
    int calls = 0;
};

std::mutex used_lock; // guards used_dlls; held across no call into a library
// Shared by all libraries, so a waiting dll_close tests the calls of its own entry each time it
// wakes.
std::condition_variable calls_done;
// Keyed by the loader's handle, which is the same for repeated opens of one library. The map
// exists only while it has entries, so a null pointer means that nothing is loaded.
std::map<void *, Usage> *used_dlls;

} // namespace

extern "C" {

// Three opens of one library leave uses at 3 but the loader's count at 1, so it takes three
// dll_close calls to reach the one dlclose that unloads it.
void *dll_open2(const char *file, int global)
{
    static const char fn[] = "dll_open";
    if (!file)
        return nullptr;
    // This runs before used_lock is taken, because dlopen runs the library's initialisers, which
    // may be slow or call back into these functions. RTLD_NOW makes an unresolved function fail
    // here instead of at its first call.
    void *handle = dlopen(file, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle) {
        xlog(XLOG_ERROR, "%s: Can't open library: %s\n", fn, dlerror());
        return nullptr;
    }
    std::lock_guard<std::mutex> g(used_lock);
    if (!used_dlls)
        used_dlls = new std::map<void *, Usage>;
    // The index operator adds a zeroed entry for a new handle, so uses above 0 can only mean a
    // library that was open before.
    Usage &u = (*used_dlls)[handle];
    if (u.uses > 0) {
        // the loader counted this open too: keep one of its counts per library
        dlclose(handle);
        u.uses++;
        xlog(XLOG_DEBUG2,
             "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n",
             fn, file, (void *)&u, handle, u.uses);
        return handle;
    }
    u.uses = 1;
    xlog(XLOG_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", fn, file,
         (void *)&u, handle);
    return handle;
}

void *dll_open(const char *file)
{
    return dll_open2(file, 1);
}

// Drops one use, and unloads the library with the last. That last close must not come from inside
// a call counted by dll_call_begin on the same thread, since it would wait for itself.
void dll_close(void *handle)
{
    static const char fn[] = "dll_close";
    if (!handle)
        return;
    std::unique_lock<std::mutex> g(used_lock);
    if (!used_dlls)
        return;
    auto it = used_dlls->find(handle);
    if (it == used_dlls->end())
        return;
    if (it->second.uses == 1) {
        // the last user: no call may still run in the code about to go
        calls_done.wait(g, [&] { return it->second.calls == 0; });
    }
    // The count goes down only after the wait. The wait releases used_lock, so another thread may
    // open the library meanwhile; uses is then 2, drops to 1 here, and the library stays loaded.
    if (--it->second.uses > 0)
        return;
    used_dlls->erase(it);
    dlclose(handle);
    xlog(XLOG_DEBUG, "%s: %d entries remain after removing %p\n", fn, (int)used_dlls->size(),
         handle);
    if (used_dlls->empty()) {
        delete used_dlls;
        used_dlls = nullptr;
    }
}

// A return of 1 keeps the library loaded until the matching dll_call_end. A return of 0 means that
// the handle is not in the map, so the code behind it must not be entered and no end call is due.
int dll_call_begin(void *handle)
{
    std::lock_guard<std::mutex> g(used_lock);
    if (!handle || !used_dlls)
        return 0;
    auto it = used_dlls->find(handle);
    if (it == used_dlls->end())
        return 0;
    it->second.calls++;
    return 1;
}

void dll_call_end(void *handle)
{
    std::lock_guard<std::mutex> g(used_lock);
    if (!handle || !used_dlls)
        return;
    auto it = used_dlls->find(handle);
    if (it == used_dlls->end())
        return;
    // Closes of different libraries may wait on the same condition, so all are woken; waking just
    // one could pick a thread whose library is still busy.
    if (--it->second.calls == 0)
        calls_done.notify_all();
}

int dll_uses_of(void *handle)
{
    std::lock_guard<std::mutex> g(used_lock);
    if (!handle || !used_dlls)
        return 0;
    auto it = used_dlls->find(handle);
    return it == used_dlls->end() ? 0 : it->second.uses;
}

} // extern "C"

// ==== the library-driven connector ============================================================

namespace {

// Gives null for a missing child or connector, so callers have a single pointer to test.
const connconf_t *conf_of(connectorchild_t *cc)
{
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

// a connector bound to an external-process driver keeps its client's
// configuration; a library driver has none
bool external_driver(const connconf_t *conf)
{
    return conf && conf->perlinfo && !conf->dllhandle;
}

// A call into the driver library, counted so that no close unloads the
// code under it; a library that has gone fails the call.
template <class F> int in_library(const connconf_t *conf, F call)
{
    // Read once, so that the begin and the end name the same library even if the configuration
    // changes during the call. A null handle means there is no loaded library to hold, and the
    // call runs uncounted.
    void *h = conf ? conf->dllhandle : nullptr;
    if (h && !dll_call_begin(h))
        return DLL_STATUS_FAILED;
    int rc = call();
    if (h)
        dll_call_end(h);
    return rc;
}

// The table is indexed by the distance from DLL_FUNCNO_DRIVER_INIT, so its order must follow the
// constants up to DLL_FUNCNO_URLHANDLER. It serves log text only.
const char *funcname(int funcno)
{
    static const char *const names[] = {
        "driver_init",       "encodelogin",      "encodemessage",    "encodepoll",
        "encodelogout",      "setmessagestatus", "setmessagestatus2", "transport_init",
        "transport_free",    "transport_write",  "transport_write2", "transport_read",
        "transport_read2",   "urlhandler",
    };
    if (funcno >= DLL_FUNCNO_DRIVER_INIT && funcno <= DLL_FUNCNO_URLHANDLER)
        return names[funcno - DLL_FUNCNO_DRIVER_INIT];
    return "plugin function";
}

// The second argument of connector_getflags picks the flag word: 0 goes with the CONN_F_ names, 1
// with CONN_F2_ and 2 with CONN_F3_. A flag tested against another word would give a wrong answer.
bool connector_held(connector_t *c)
{
    return (connector_getflags(c, 0) & CONN_F_HOLD) != 0;
}

bool ignore_transport_status(connector_t *c)
{
    return (connector_getflags(c, 2) & CONN_F3_DLL_IGNORE_TRANSPORT_STATUS) != 0;
}

void clear_list(pbuf_t *list)
{
    if (list)
        pbuf_clear(list);
}

vbuf_t *new_buffer()
{
    return vbuf_create(0, 1024);
}

void empty(vbuf_t *v)
{
    if (v)
        vbuf_init(v);
}

// one report returned as a message, passed on only when the connector
// takes reports from its driver
void handle_dlr(connectorchild_t *cc, message_t *m)
{
    static const char fn[] = "dll_handle_dlr";
    connector_t *c = cc->connector;
    // The message is left alone here in either case; it belongs to the dlrs list, which
    // dll_handle_incoming clears afterwards.
    if (!(connector_getflags(c, 1) & CONN_F2_ALLOW_INJECT_DLR))
        return;
    CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG2, "%s: %s sourceaddr=%s, destaddr=%s, keyword=%s\n", fn,
          cc_name(cc), vbuf_notnull(&m->sourceaddr), vbuf_notnull(&m->destaddr),
          m->receipt ? m->receipt : "");
    dlrinfo_t *info = dlrinfo_create();
    info->sdate = qap_oh_gettime(&m->oh, QAP_OPTION_SUBMITTS, 0);
    info->ddate = qap_oh_gettime(&m->oh, QAP_OPTION_DONETS, 0);
    info->status = m->status;
    if (m->receipt)
        vbuf_append(&info->keyword, m->receipt);
    // Empty addresses are passed on as null. The report goes along with the call and is not
    // touched here again.
    std::string source(vbuf_notnull(&m->sourceaddr)), dest(vbuf_notnull(&m->destaddr));
    dlr_inject_and_send(cc, source.empty() ? nullptr : source.c_str(),
                        dest.empty() ? nullptr : dest.c_str(), info, nullptr);
}

// Empties the reports but leaves their pointers in the list, whether they were freed or passed on.
// The caller has to clear the list straight after, or dll_encoder_arg_free would free the same
// reports again.
void handle_dlrinfos(connectorchild_t *cc, pbuf_t *list)
{
    static const char fn[] = "dll_handle_incoming_dlrinfos";
    int n = pbuf_size(list);
    if (n == 0)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s %d dlrs\n", fn, cc_name(cc), n);
    bool inject = (connector_getflags(cc->connector, 1) & CONN_F2_ALLOW_INJECT_DLR) != 0;
    for (int i = 0; i < n; i++) {
        dlrinfo_t *info = (dlrinfo_t *)pbuf_getat(list, i);
        if (!info)
            continue;
        if (!inject) {
            dlrinfo_free(info);
            continue;
        }
        // The addresses lie inside the report that is handed over in the same call, so they are
        // copied out first and stay valid whatever becomes of it.
        std::string source(vbuf_notnull(&info->sourceaddr)), dest(vbuf_notnull(&info->destaddr));
        dlr_inject_and_send(cc, source.empty() ? nullptr : source.c_str(),
                            dest.empty() ? nullptr : dest.c_str(), info, nullptr);
    }
}

// Offers messages from the driver to the framework one at a time and tells the driver the outcome
// of each before the next, with arg->message and arg->error as the carriers.
void handle_messages(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    pbuf_t *list = arg->messages;
    int n = pbuf_size(list);
    for (int i = 0; i < n; i++) {
        message_t *m = (message_t *)pbuf_getat(list, i);
        if (!m)
            continue;
        // the list gives the message up to the argument
        list->ptr[i] = nullptr;
        int rc = dll_dohandle_message(m, cc);
        // The argument owns one message at a time, so one it still holds is freed before its
        // pointer is replaced.
        if (arg->message)
            message_free(arg->message);
        arg->message = m;
        arg->error = rc;
        dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg, 1);
        // the driver has had its status: the message goes
        message_free(m);
        arg->message = nullptr;
    }
    clear_list(list);
}

} // namespace

extern "C" {

dll_http_request_t *dll_http_request_create(void)
{
    dll_http_request_t *d = (dll_http_request_t *)zorv_calloc(1, sizeof *d);
    d->contenttype = -1;
    d->urldata = new_buffer();
    d->headers = new_buffer();
    return d;
}

void dll_http_request_free(dll_http_request_t *data)
{
    if (!data)
        return;
    vbuf_destroy(data->urldata);
    vbuf_destroy(data->headers);
    zorv_free(data);
}

// Ownership differs between the lists: dlrs and messages free their elements through message_free,
// while vrp_dlrs and qes merely point at theirs. The buffers belong to the argument and are reused
// from one exchange to the next.
dll_encoder_arg_t *dll_encoder_arg_create(void)
{
    dll_encoder_arg_t *a = (dll_encoder_arg_t *)zorv_calloc(1, sizeof *a);
    a->vbuf = new_buffer();
    a->outbuf = new_buffer();
    a->receipt = new_buffer();
    a->httpdata = dll_http_request_create();
    a->dlrs = pbuf_create(4, 8, message_free);
    a->messages = pbuf_create(4, 8, message_free);
    a->vrp_dlrs = pbuf_create(4, 8, PBUF_NOFREE);
    a->qes = pbuf_create(4, 8, PBUF_NOFREE);
    return a;
}

// Does not release arg->message or arg->qe. serve_pass and send_entry settle both before a pass
// ends.
void dll_encoder_arg_free(dll_encoder_arg_t *arg)
{
    if (!arg)
        return;
    vbuf_destroy(arg->vbuf);
    vbuf_destroy(arg->outbuf);
    vbuf_destroy(arg->receipt);
    vbuf_destroy(arg->errortext);
    dll_http_request_free(arg->httpdata);
    pbuf_free(arg->dlrs);
    pbuf_free(arg->messages);
    // the reports decoded from an external driver's replies are not the
    // list's, but nobody else holds the ones left in it
    for (int i = 0; i < pbuf_size(arg->vrp_dlrs); i++)
        dlrinfo_free((dlrinfo_t *)pbuf_getat(arg->vrp_dlrs, i));
    pbuf_free(arg->vrp_dlrs);
    pbuf_free(arg->qes);
    zorv_free(arg->username);
    zorv_free(arg->password);
    zorv_free(arg);
}

// Empties the buffers between a write and the following read. The message, the entry, the lists
// and the flags stay, because a dialog needs them over several exchanges.
void dll_encoder_arg_init(dll_encoder_arg_t *arg)
{
    if (!arg)
        return;
    empty(arg->vbuf);
    empty(arg->outbuf);
    empty(arg->receipt);
    if (arg->httpdata) {
        arg->httpdata->protocol = 0;
        arg->httpdata->contenttype = -1;
        empty(arg->httpdata->urldata);
        empty(arg->httpdata->headers);
    }
}

// Runs one driver function and returns its status. A missing function gives 0, the same as one
// that has finished, so a caller that must tell them apart looks at funcexists first, as
// dll_dialog does.
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first)
{
    const connconf_t *conf = conf_of(cc);
    const protodriver_t *pd = conf ? conf->protodriver : nullptr;
    if (!pd || !arg || funcno < 0 || funcno >= DLL_FUNCNO_LAST || !pd->funcexists[funcno])
        return 0;
    // Set to 1 for the opening call of a dialog and 0 for the follow-ups, so a driver can tell a
    // new request from a reply to look at.
    arg->first = first;
    // the transport's own entries never go to an external driver
    switch (funcno) {
    case DLL_FUNCNO_TRANSPORT_INIT:
        if (pd->transport_init)
            in_library(conf, [&] { return pd->transport_init(cc); });
        return 0;
    case DLL_FUNCNO_TRANSPORT_FREE:
        if (pd->transport_free)
            in_library(conf, [&] { return pd->transport_free(cc); });
        return 0;
    case DLL_FUNCNO_TRANSPORT_WRITE2:
        return pd->write2 ? in_library(conf, [&] { return pd->write2(cc, arg); }) : 0;
    case DLL_FUNCNO_TRANSPORT_READ2:
        return pd->read2 ? in_library(conf, [&] { return pd->read2(cc, arg); }) : 0;
    default:
        break;
    }
    if (external_driver(conf))
        return dll_vrp_call(cc, funcno, arg);
    // Functions with the common encoder signature are only selected here and run at the end
    // through in_library. Those with another signature make their own call and return from the
    // switch.
    dll_encoder_t encoder = nullptr;
    switch (funcno) {
    case DLL_FUNCNO_ENCODE_LOGIN:
        encoder = pd->encodelogin;
        break;
    case DLL_FUNCNO_ENCODE_MESSAGE:
        encoder = pd->encodemessage;
        break;
    case DLL_FUNCNO_ENCODE_POLL:
        encoder = pd->encodepoll;
        break;
    case DLL_FUNCNO_ENCODE_LOGOUT:
        encoder = pd->encodelogout;
        break;
    case DLL_FUNCNO_SET_MESSAGE_STATUS2:
        encoder = pd->setmessagestatus2;
        break;
    case DLL_FUNCNO_SET_MESSAGE_STATUS:
        if (pd->setmessagestatus)
            in_library(conf, [&] { return pd->setmessagestatus(cc, arg->message, arg->error); });
        // The older status function's result is not used, so a dialog never goes on because of it.
        return 0;
    case DLL_FUNCNO_TRANSPORT_WRITE:
        return pd->write ? in_library(conf, [&] { return pd->write(cc, arg->vbuf); }) : 0;
    case DLL_FUNCNO_TRANSPORT_READ:
        return pd->read ? in_library(conf,
                                     [&] {
                                         return pd->read(cc, arg->vbuf, &arg->forceclose,
                                                         &arg->error);
                                     })
                        : 0;
    default:
        return 0;
    }
    return encoder ? in_library(conf, [&] { return encoder(cc, arg); }) : 0;
}

// Takes in what the driver left in the argument: first the receipt, then reports, then messages.
// Each part is emptied once handled, so dll_dialog can call this several times per exchange
// without handling anything twice.
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    static const char fn[] = "dll_handle_incoming";
    if (!cc || !arg)
        return;
    if (arg->receipt && arg->receipt->len > 0) {
        // A receipt belongs to the entry being sent. Without one, as in a poll, it is dropped by
        // the reset below.
        if (arg->qe) {
            std::string receipt(arg->receipt->ptr, arg->receipt->len);
            CCLOG(cc, LOGFAC_DLR | XLOG_DEBUG, "%s: %s update qe %s with receipt %s\n", fn,
                  cc_name(cc), qe_id_s(arg->qe), receipt.c_str());
            qe_option_replace2(arg->qe, QAP_OPTION_SCTS, receipt.data(), (int)receipt.size());
            dlr_update(cc, arg->qe, receipt.c_str());
        }
        vbuf_init(arg->receipt);
    }
    for (int i = 0; i < pbuf_size(arg->dlrs); i++)
        if (message_t *m = (message_t *)pbuf_getat(arg->dlrs, i))
            handle_dlr(cc, m);
    clear_list(arg->dlrs);
    handle_dlrinfos(cc, arg->vrp_dlrs);
    if (arg->vrp_dlrs)
        pbuf_clear(arg->vrp_dlrs);
    handle_messages(cc, arg);
}

// Returns 0 when the framework takes the message and 2 for anything else, which handle_messages
// passes to the driver as arg->error. The framework's own code is kept in message->status.
int dll_dohandle_message(message_t *message, connectorchild_t *cc)
{
    if (!message || !cc)
        return 2;
    qeid_t id;
    memset(&id, 0, sizeof id);
    int rc = connector_handle_message(cc, message, &id);
    message->status = (qap_status_t)rc;
    if (rc != 0)
        return 2;
    // The driver should report the id the framework assigned, so that one replaces the id the
    // message came with.
    zorv_free(message->id);
    message->id = xstrdup(id.s);
    return 0;
}

// Runs one request as a conversation. The driver function fills the argument; as long as it
// answers DLL_STATUS_EXCHANGE the data is written, a reply is read, and the same function is
// called again with first 0. A login with one reply goes: call with first 1, exchange, write,
// read, call with first 0, status 0, return 0. Any other status ends the loop and is returned.
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose,
               int *error)
{
    static const char fn[] = "dll_dialog";
    int fc_local = 0, err_local = 0;
    if (!forceclose)
        forceclose = &fc_local;
    if (!error)
        error = &err_local;
    *forceclose = 0;
    *error = 0;
    if (!ct || !ct->cc || !ct->cc->connector || !arg)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    dll_encoder_arg_init(arg);
    const connconf_t *conf = conf_of(cc);
    const protodriver_t *pd = conf ? conf->protodriver : nullptr;
    // A driver without this function returns 0 here, so an unsupported poll or logout passes as
    // done and needs no connection.
    if (funcno < 1 || funcno > DLL_FUNCNO_URLHANDLER || !pd || !pd->funcexists[funcno]) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s function %d (%s) does not exist\n", fn, cc_name(cc),
              funcno, funcname(funcno));
        return 0;
    }
    const bool ignore = ignore_transport_status(c);
    // The driver sees the present hold state in the flags and may change it; the end of each
    // exchange compares the two.
    arg->flags = (connector_held(c) ? DLL_ARG_HOLD : 0) | (ignore ? DLL_ARG_IGNORE_STATUS : 0);
    arg->forceclose = 0;
    int status = dll_call_func(cc, funcno, arg, 1);
    while (status == DLL_STATUS_EXCHANGE) {
        dll_handle_incoming(cc, arg);
        if (cc_getflags(cc) & CC_F_CLOSE_AFTER_REPLIES)
            *forceclose = 1;
        // The link is opened only when there is something to send, and again if it was lost
        // between two exchanges.
        if (!connector_isconnected(cc)) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Connecting...\n", fn, cc_name(cc));
            if (connector_connect_ct(ct) != 0) {
                status = DLL_STATUS_FAILED;
                break;
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s Connected!\n", fn, cc_name(cc));
        }
        int ws = 0;
        // The newer write function is preferred. With neither present ws stays 0 and the dialog
        // goes straight on to the read.
        if (pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2])
            ws = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE2, arg, arg->first);
        else if (pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE])
            ws = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE, arg, arg->first);
        if (ws == DLL_STATUS_FAILED) {
            status = DLL_STATUS_FAILED;
            break;
        }
        // The request has gone out, so its buffers are emptied before the read; otherwise the
        // reply could be added behind the request's bytes.
        dll_encoder_arg_init(arg);
        if (ignore)
            arg->flags |= DLL_ARG_IGNORE_STATUS;
        arg->forceclose = 0;
        int rs = 0;
        if (pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2])
            rs = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ2, arg, arg->first);
        else if (pd->funcexists[DLL_FUNCNO_TRANSPORT_READ])
            rs = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg, arg->first);
        CCLOG(cc, XLOG_DEBUG, "%s: %s transport.read returned %d, error=%d flags=0x%02x\n", fn,
              cc_name(cc), rs, arg->error, arg->flags);
        if (arg->forceclose)
            *forceclose = arg->forceclose;
        if (arg->error)
            *error = arg->error;
        // After a failed read the state of the conversation is unknown, so the caller is told to
        // close the link as well.
        if (rs == DLL_STATUS_FAILED) {
            *forceclose = 1;
            status = DLL_STATUS_FAILED;
            break;
        }
        dll_handle_incoming(cc, arg);
        // Here the driver reads the reply, and decides with its status whether a further exchange
        // follows.
        status = dll_call_func(cc, funcno, arg, 0);
        CCLOG(cc, XLOG_DEBUG, "%s: %s got status %d, %d dlrs, %d messages, flags 0x%02x\n", fn,
              cc_name(cc), status, pbuf_size(arg->dlrs), pbuf_size(arg->messages), arg->flags);
        if (status == DLL_STATUS_FAILED || arg->forceclose)
            *forceclose = arg->forceclose;
        dll_handle_incoming(cc, arg);
        // Only a driver that sets this flag has its dialog cut short at shutdown; the others
        // finish the conversation first.
        if ((arg->flags & DLL_ARG_STOP_ON_TERMINATE) && connector_shouldterminate(cc)) {
            status = DLL_STATUS_FAILED;
            break;
        }
        if (status == DLL_STATUS_FAILED)
            break;
        const bool hold = (arg->flags & DLL_ARG_HOLD) != 0;
        // connector_hold is called on a change only, so a driver that leaves the flag as it was
        // causes no repeated hold or release.
        if (hold != connector_held(c))
            connector_hold(cc, c, hold ? 1 : 0);
    }
    // The loop can be left by a break, or never entered when the first call needs no exchange, so
    // what the driver left in the argument is picked up here.
    dll_handle_incoming(cc, arg);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return for funcno=%d status=%d\n", fn, cc_name(cc), funcno,
          status);
    return status;
}

// Says goodbye to the peer and closes the link. The dialog's status is ignored because the link is
// closed either way. Without a connection it does nothing, so callers need not check before
// calling it.
int dll_logout(connectorthread_t *ct)
{
    static const char fn[] = "dll_logout";
    if (!ct || !ct->cc)
        return 0;
    connectorchild_t *cc = ct->cc;
    if (!connector_isconnected(cc))
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s logging out\n", fn, cc_name(cc));
    // A separate argument keeps the logout from overwriting the buffers, message and entry of the
    // pass that is under way.
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, nullptr, nullptr);
    dll_encoder_arg_free(arg);
    connector_disconnect(cc);
    return 0;
}

// Installed by dll_func_setup as the connector's poll function. The untyped pointer is the encoder
// argument that the serving thread gives to check_pollreceive.
int dll_poll(connectorthread_t *ct, void *varg)
{
    static const char fn[] = "dll_poll";
    dll_encoder_arg_t *arg = (dll_encoder_arg_t *)varg;
    if (!ct || !ct->cc || !arg)
        return 0;
    const connconf_t *conf = conf_of(ct->cc);
    arg->smscop = conf ? conf->smscop : 1;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s polling\n", fn, cc_name(ct->cc));
    return dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, nullptr, nullptr);
}

// The driver is set up before its transport, and dll_protodriver_free goes the other way round, so
// transport functions can count on driver data at both ends.
void dll_protodriver_init(dll_encoder_arg_t *arg)
{
    if (!arg || !arg->ct || !arg->ct->cc)
        return;
    connectorchild_t *cc = arg->ct->cc;
    const connconf_t *conf = conf_of(cc);
    const protodriver_t *pd = conf ? conf->protodriver : nullptr;
    if (pd && pd->init)
        in_library(conf, [&] { return pd->init(cc); });
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_INIT, arg, 1);
}

void dll_protodriver_free(dll_encoder_arg_t *arg)
{
    if (!arg || !arg->ct || !arg->ct->cc)
        return;
    connectorchild_t *cc = arg->ct->cc;
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_FREE, arg, 0);
    const connconf_t *conf = conf_of(cc);
    const protodriver_t *pd = conf ? conf->protodriver : nullptr;
    if (pd && pd->func_free)
        in_library(conf, [&] { return pd->func_free(cc); });
    // Cleared after the driver has had its chance to release it, so that a restart in dll_serve
    // does not begin with a pointer from the old session.
    cc->driverinfo = nullptr;
}

// Links this connector type to the framework: polls and logouts asked for from outside dll_serve
// come back into dll_poll and dll_logout.
void dll_func_setup(connector_t *connector)
{
    if (!connector)
        return;
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_pollreceive = dll_poll;
    connector->func_logout = dll_logout;
}

} // extern "C"

namespace {

// step 9 of a pass: the entry through the message dialog, settled with the
// framework
void send_entry(connectorthread_t *ct, dll_encoder_arg_t *arg, QE *qe, int *forceclose)
{
    static const char fn[] = "dll_serve";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = conf_of(cc);
    const protodriver_t *pd = conf ? conf->protodriver : nullptr;
    // An option on the entry itself wins over the configured value; with no configuration the
    // value is 1.
    arg->smscop = qe_option_getint(qe, QAP_OPTION_SMSCOP, conf ? conf->smscop : 1);
    // The entry counts as a single part, and the counts of an earlier attempt are cleared so that
    // they do not mix with this one.
    qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    arg->error = 0;
    // a count-only driver may settle the entry during the dialog: after it
    // the entry may be gone, so its id is taken now
    const std::string id = qe_id_s(qe);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int fc = 0, err = 0;
    int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &fc, &err);
    if (fc)
        *forceclose = 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s job done, status %d error %d\n", fn, cc_name(cc), status,
          arg->error);
    if (profiling_enabled) {
        std::string text = "sending message " + id + " on " + cc_name(cc);
        profiling_complete(&prof, text.c_str());
    }
    profiling_release(&prof);
    // Any status other than 0 counts as a failed attempt. The entry is handed to the framework
    // with the driver's error, and the link is closed so that the next pass starts with a new
    // login.
    if (status != 0) {
        connector_after_send(ct, qe, 1, arg->error, arg->errortext, 0);
        *forceclose = 1;
    } else if (pd && (pd->flags & DLL_DRIVER_COUNT_ONLY)) {
        // the driver settles the entry itself through the status functions
        int usecs = 0;
        xgettime2(&ct->now.tv_sec, &usecs);
        ct->now.tv_usec = usecs;
        qstats_inc(c->qstats, ct->now.tv_sec);
        qstats_inc(cc->qstats, ct->now.tv_sec);
    } else {
        // For an ordinary driver a status of 0 is the final answer, so the entry is settled as
        // fully acknowledged.
        connector_after_send(ct, qe, 1, 0, nullptr, CONNECTOR_ALL_ACKED);
    }
    if (arg->message)
        message_free(arg->message);
    arg->message = nullptr;
    // The entry is settled by now. Leaving the pointer would let a receipt from the following poll
    // be written to an entry that may be gone.
    arg->qe = nullptr;
    vbuf_destroy(arg->errortext);
    arg->errortext = nullptr;
}

// steps 5 to 10 of a pass with the entry taken (or none for a poll)
void serve_pass(connectorthread_t *ct, dll_encoder_arg_t *arg, QE *qe)
{
    static const char fn[] = "dll_serve";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connconf_t *conf = conf_of(cc);
    const protodriver_t *pd = conf ? conf->protodriver : nullptr;
    thread_state_t state = cc_getstate(cc);
    if (state == ZORVTHREADSTATE_IDLE || state == ZORVTHREADSTATE_ERROR) {
        if (connector_connect_ct(ct) != 0) {
            // With no link the pass ends here, and the entry, or null for a poll, goes along to
            // the error handling. The argument has not taken it yet, so there is nothing to undo.
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 1);
            return;
        }
    }
    arg->message = nullptr;
    if (conf && conf->throttle)
        throttle_control(conf->throttle, THROTTLETYPE_SEND, connector_name(c));
    int forceclose = 0;
    arg->forceclose = 0;
    if (qe) {
        // A driver with DLL_DRIVER_NO_UNPACK works from the entry alone; for others the message is
        // unpacked first and then owned by the argument.
        if (!(pd && (pd->flags & DLL_DRIVER_NO_UNPACK))) {
            message_t *m = message_create();
            int status = 0;
            if (qe_unpack(ct, qe, m, &status) != 0) {
                CCLOG(cc, XLOG_INFO, "%s: %s could not unpack message id=%s status=%d\n", fn,
                      cc_name(cc), qe_id_s(qe), status);
                // The argument does not hold the message yet, so it has to be freed here before
                // the entry is handed on.
                message_free(m);
                connector_retry_or_terminate(cc, qe, 11, CONNECTOR_EVENT_SEND, 0, status,
                                             nullptr);
                return;
            }
            arg->message = m;
        }
        arg->qe = qe;
    }
    // The state lasts from pass to pass, so the login runs once per session and not for each
    // entry.
    if (cc_getstate(cc) != ZORVTHREADSTATE_BOUND) {
        // an external driver has no table entry for its login, only the
        // function its server offers: it logs in through that
        const bool login = pd && (pd->encodelogin || (external_driver(conf) &&
                                                      pd->funcexists[DLL_FUNCNO_ENCODE_LOGIN]));
        if (login) {
            int err = 0;
            int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, nullptr, &err);
            CCLOG(cc, XLOG_DEBUG, "%s: %s login %s status %d\n", fn, cc_name(cc),
                  conf && conf->authusername ? conf->authusername : "", status);
            if (status != 0) {
                // The pass ends without send_entry, which would otherwise release the message and
                // forget the entry, so both are done here.
                if (arg->message)
                    message_free(arg->message);
                arg->message = nullptr;
                arg->qe = nullptr;
                // a refusal without an exchange error still counts as a
                // failure: a status of 0 would read as none
                connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, err ? err : status);
                dll_logout(ct);
                return;
            }
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                          logdata_create2(LOGDATA_OK, 0, vbuf_notnull(&ct->username)));
        } else {
            cc_setstate(cc, ZORVTHREADSTATE_BOUND);
        }
        ct->state = ZORVTHREADSTATE_BOUND;
    }
    if (qe)
        send_entry(ct, arg, qe, &forceclose);
    cc->lastop = xgetsecs2(fn);
    if (forceclose) {
        // This comes before the poll: once the link is closed the test below fails, and no poll is
        // sent on a session that has just gone wrong.
        dll_logout(ct);
        forceclose = 0;
    }
    if (connector_isconnected(cc)) {
        ct->state = cc_getstate(cc);
        // The poll uses the same argument, whose entry is null by now. It can ask for a close of
        // its own through arg->forceclose.
        check_pollreceive(ct, 0, arg);
        if (arg->forceclose)
            forceclose = 1;
        if (forceclose)
            dll_logout(ct);
    }
}

} // namespace

// The main loop of a connector thread. Each round waits for an entry or a due poll, runs
// serve_pass on it, then restarts an old driver session or pauses. It ends when
// ct_update_for_outgoing asks for a break, and then logs out and releases the driver.
extern "C" int dll_serve(connectorthread_t *ct)
{
    static const char fn[] = "dll_serve";
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    arg->ct = ct;
    ct->flags |= 0x3;
    dll_protodriver_init(arg);
    time_t started = xgetsecs2(fn);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (!docontinue) {
            QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
            // An entry goes first; only without one is a poll considered, and serve_pass then runs
            // with a null entry.
            if (qe || check_pollreceive(ct, 1, arg)) {
                // The wait may have been long, so the orders to stop or skip are asked for again.
                // An entry already taken must go back through connector_retryqe, or it would be
                // lost to the queue.
                ct_update_for_outgoing(ct, &dobreak, &docontinue);
                if (dobreak) {
                    if (qe)
                        connector_retryqe(cc, qe);
                    break;
                }
                if (docontinue) {
                    if (qe)
                        connector_retryqe(cc, qe);
                } else {
                    cc_register_instance(cc);
                    // The plugin sees the entry before the driver does, and any answer but 0 keeps
                    // it from being sent in this pass.
                    if (!qe || connector_plugin_before_send2(cc, qe) == 0)
                        serve_pass(ct, arg, qe);
                }
            }
        }
        // the pause: a driver session older than its span is started anew
        // instead
        const connconf_t *conf = conf_of(cc);
        time_t now = xgetsecs2(fn);
        // The instance number is added to the 300 seconds, so instance 5 restarts once more than
        // 305 have passed and instances started together do not restart at the same moment.
        if (now - started > 300 + cc->instance) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s restarting the driver\n", fn, cc_name(cc));
            // The logout needs the driver's session data, so it has to come before the driver is
            // freed.
            dll_logout(ct);
            dll_protodriver_free(arg);
            dll_protodriver_init(arg);
            started = now;
        } else if (conf && conf->msgdelay > 0) {
            // Copied first, so that conf is not read after ct_drop_pins. The pins are dropped so
            // that none is kept through the sleep.
            int pause = conf->msgdelay;
            ct_drop_pins(ct);
            xpause((unsigned)pause);
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit, state=%d\n", fn, cc_name(cc), (int)cc_getstate(cc));
    cc_unregister_instance(cc);
    dll_logout(ct);
    dll_protodriver_free(arg);
    // Freed last of the two, because dll_protodriver_free still finds the thread through arg->ct.
    dll_encoder_arg_free(arg);
    ucp_trninfo_free(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit done\n", fn, cc_name(cc));
    return 1;
}
