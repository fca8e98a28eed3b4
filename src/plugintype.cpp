// The records of plugin requests, responses and a connector's plugin
// usages, and the function numbers' names: the connector framework, the
// plugin host and the tests' doubles of the host share them.
#include "plugintype.h"

#include <cstring>

#include "list.h"
#include "log.h"
#include "memory.h"
#include "mutex.h"
#include "pbuf.h"
#include "plugin.h"
#include "vbuf.h"

namespace {

// Gives list_create2 a destructor with the void pointer signature it takes; init hands it over for
// the response queue, whose items must therefore be responses from the heap.
void response_destroy(void *response)
{
    pluginresponse_free((pluginresponse_t *)response);
}

// The names by number; the numbers not listed are "unknown".
const char *const function_names[DLL_FUNCNO_LAST] = {
    nullptr,           "before_receive", "before_send",     "after_send",
    "after_dlr",       "route",          "before_route",    "after_reload",
    "before_dlr",      "create_config",  "destroy_config",  nullptr,
    nullptr,           nullptr,          nullptr,           nullptr,
    nullptr,           nullptr,          nullptr,           nullptr,
    "db_init",         "db_close",       "db_exec",         "db_appendquoted",
    "db_appendsql",    "db_appendid",    "driver_init",     "driver_encodelogin",
    "driver_encodemessage", "driver_encodepoll", "driver_encodelogout", nullptr,
    "driver_set_message_status", "transport_init", "transport_free", "transport_write",
    "transport_write", "transport_read", "transport_read", "url_handler",
};

// The names a library may look a number up by, in the order they are
// tried: a leading part of a name matches the first that begins with it.
struct NamedFunction {
    const char *name;
    int number;
};
// Order decides between names that share a beginning: "driver_encodelog" gives 27 because
// driver_encodelogin stands before driver_encodelogout. Numbers 35 and 37 have names above but no
// entry here, so "transport_write" looks up as 36 and "transport_read" as 38.
const NamedFunction function_numbers[] = {
    {"before_receive", 1},  {"before_send", 2},          {"after_send", 3},
    {"after_dlr", 4},       {"route", 5},                {"before_route", 6},
    {"after_reload", 7},    {"create_config", 9},        {"destroy_config", 10},
    {"driver_init", 26},    {"driver_encodelogin", 27},  {"driver_encodemessage", 28},
    {"driver_encodepoll", 29}, {"driver_encodelogout", 30}, {"driver_set_message_status", 32},
    {"transport_init", 33}, {"transport_free", 34},      {"transport_write", 36},
    {"transport_read", 38},
};

} // namespace

extern "C" {

// Overwrites the whole record without releasing anything, so it is meant for raw memory or a
// request that has been cleared. A request still holding buffers would lose them.
void pluginrequest_init(pluginrequest_t *request)
{
    if (!request)
        return;
    memset(request, 0, sizeof *request);
    request->responseq = list_create2(LISTTYPE_LL, nullptr, response_destroy, "pluginrequest_init");
    request->still_waiting_lock = mutex_create2("pluginrequest_init");
    request->still_waiting = 1;
    vbuf_init0(&request->route);
    vbuf_init0(&request->route_data);
}

pluginrequest_t *pluginrequest_create(void)
{
    pluginrequest_t *r = (pluginrequest_t *)zorv_malloc(sizeof *r);
    pluginrequest_init(r);
    xlog(XLOG_DEBUG2, "%s: created request %p\n", "pluginrequest_create", (void *)r);
    return r;
}

// Copies only part of the request. The copy gets its own queue, lock and message buffer, while cc,
// qe, result and dlrinfo are plain assignments, so any pointer among them is shared with the
// source. The route buffers, ccarg, strings and option stay as init left them, and owns stays 0. A
// null source gives a fresh request, not null.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request)
{
    pluginrequest_t *r = pluginrequest_create();
    if (!request)
        return r;
    r->function = request->function;
    r->cc = request->cc;
    r->qe = request->qe;
    r->result = request->result;
    r->dlrinfo = request->dlrinfo;
    // A missing buffer and an empty one both leave the copy's vbuf null.
    if (request->vbuf && request->vbuf->len > 0)
        r->vbuf = vbuf_createbuf2(request->vbuf->ptr, (int)request->vbuf->len);
    return r;
}

// Releases what the request holds but not the record itself, which suits one that is not on the
// heap. Queue and lock are null afterwards, so the request needs pluginrequest_init before it is
// used again.
void pluginrequest_clear(pluginrequest_t *request)
{
    if (!request)
        return;
    vbuf_destroy(request->ccarg);
    request->ccarg = nullptr;
    list_destroy(request->responseq);
    request->responseq = nullptr;
    vbuf_destroy(request->vbuf);
    request->vbuf = nullptr;
    mutex_destroy(request->still_waiting_lock);
    request->still_waiting_lock = nullptr;
    vbuf_freeptr(&request->route);
    vbuf_freeptr(&request->route_data);
    // Strings and option may be borrowed: each is freed only if its bit in owns is set. With just
    // the strings bit, option is left to its owner and merely forgotten below.
    if (request->owns & PLUGINREQUEST_OWNS_STRINGS)
        pbuf_free(request->strings);
    if (request->owns & PLUGINREQUEST_OWNS_OPTION)
        qap_option_free(request->option);
    request->strings = nullptr;
    request->option = nullptr;
    request->owns = 0;
}

void pluginrequest_free(pluginrequest_t *request)
{
    if (!request)
        return;
    xlog(XLOG_DEBUG2, "%s: freeing request %p\n", "pluginrequest_free", (void *)request);
    pluginrequest_clear(request);
    zorv_free(request);
}

void pluginresponse_init(pluginresponse_t *response)
{
    if (!response)
        return;
    memset(response, 0, sizeof *response);
    vbuf_init0(&response->route_data);
}

pluginresponse_t *pluginresponse_create(void)
{
    pluginresponse_t *r = (pluginresponse_t *)zorv_malloc(sizeof *r);
    pluginresponse_init(r);
    return r;
}

// Unlike a request, a response has no ownership bits: data, data2 and errormessage are freed
// unconditionally, so a hook must hand over buffers the response may keep.
void pluginresponse_clear(pluginresponse_t *response)
{
    if (!response)
        return;
    pbuf_free(response->data);
    response->data = nullptr;
    pbuf_free(response->data2);
    response->data2 = nullptr;
    zorv_free(response->errormessage);
    response->errormessage = nullptr;
    vbuf_freeptr(&response->route_data);
    vbuf_destroy(response->appended);
    response->appended = nullptr;
}

void pluginresponse_free(pluginresponse_t *response)
{
    if (!response)
        return;
    pluginresponse_clear(response);
    zorv_free(response);
}

pluginusage_t *pluginusage_create(void)
{
    pluginusage_t *u = (pluginusage_t *)zorv_calloc(1, sizeof *u);
    vbuf_init0(&u->arg);
    return u;
}

// Takes a void pointer so that it can serve as a destructor callback. Only arg and the record are
// released.
void pluginusage_free(void *usage)
{
    pluginusage_t *u = (pluginusage_t *)usage;
    if (!u)
        return;
    vbuf_freeptr(&u->arg);
    zorv_free(u);
}

// The range test must come before the table is read. Gaps such as 11 also give "unknown", so the
// result is never null, and it is a constant string that the caller must not free.
const char *plugin_function_name(int number)
{
    if (number < 0 || number >= DLL_FUNCNO_LAST || !function_names[number])
        return "unknown";
    return function_names[number];
}

// A negative len means the name ends at its null byte; otherwise at most len bytes count. The
// comparison covers the given name's length, so "before" gives 1, while "route2" is longer than
// any match and gives -1.
int plugin_function_no(const char *name, int len)
{
    if (!name)
        return -1;
    size_t n = len < 0 ? strlen(name) : (size_t)len;
    for (const NamedFunction &f : function_numbers)
        if (strncmp(name, f.name, n) == 0)
            return f.number;
    return -1;
}

} // extern "C"
