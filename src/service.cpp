// Named web services (see service.h).
#include "service.h"

#include <cstring>
#include <curl/curl.h>
#include <string>
#include <sys/socket.h>

#include "confutils.h"
#include "connector.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "profiling.h"
#include "url.h"
#include "vbuf.h"

namespace {

// Built on the main thread at start-up, read afterwards.
pbuf_t *services = nullptr;

const char *service_name(const service_t *s)
{
    return vbuf_tostring(&s->name);
}

// The service's own log file, whatever the configured level.
void service_log(const service_t *s, const connectorchild_t *cc, const std::string &text)
{
    if (cc)
        xlog_cb3(nullptr, nullptr, service_name(s), nullptr, LOGFAC_SERVICE | XLOG_FATAL,
                 "%s %s\n", cc->nameno ? cc->nameno : "", text.c_str());
    else
        xlog_cb3(nullptr, nullptr, service_name(s), nullptr, LOGFAC_SERVICE | XLOG_FATAL, "%s\n",
                 text.c_str());
}

// For log and profiling text only; the transfer itself uses the unmasked address.
std::string masked(const std::string &address)
{
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, address.c_str());
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

// Libcurl takes a return value other than the byte count as an error and ends the transfer.
// Without a target the data is reported as taken and discarded. The size limit is checked by
// subtraction, after bytes alone is known to fit, so the sum cannot wrap around.
size_t write_cb(char *data, size_t size, size_t n, void *arg)
{
    service_instance_t *si = (service_instance_t *)arg;
    size_t bytes = size * n;
    vbuf_t *target = si->target;
    if (!target)
        return bytes;
    // a service that never stops talking must not take the memory with it
    if (bytes > SERVICE_RESPONSE_MAX || target->len > SERVICE_RESPONSE_MAX - bytes)
        return 0;
    vbuf_append2(target, data, (int)bytes);
    return bytes;
}

// Called by libcurl at least once a second while a transfer runs: a
// request made for an instance that is ending, or for a connector that a
// refresh removed, is given up.
int progress_cb(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    service_instance_t *si = (service_instance_t *)arg;
    connectorchild_t *cc = si->cc;
    // Calls made without a child, such as store and remove requests, are not cancelled here and
    // end by completion, error or timeout.
    if (!cc)
        return 0;
    bool ending = (cc_getflags(cc) & CC_F_TERMINATE) != 0;
    if (!ending && cc->connector)
        ending = (connector_getflags(cc->connector, 1) & CONN_F2_CLOSING) != 0;
    if (!ending)
        return 0;
    // The non-zero return makes curl fail with its abort code; this flag lets
    // service_perform_with_url tell that apart from a fault of the address.
    si->aborted = 1;
    return 1;
}

// Setting close-on-exec in the socket call itself leaves no gap in which another thread could fork
// and exec a program that inherits the socket. A failure returns -1, which is also curl's value
// for a bad socket.
curl_socket_t opensocket_cb(void *, curlsocktype, struct curl_sockaddr *a)
{
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Returns 0 for success, a positive curl code when the transfer failed, or the negated HTTP status
// from 400 upwards.
int service_instance_perform(service_instance_t *si, connectorchild_t *cc, const std::string &url,
                             const char *postdata, vbuf_t *respbuf)
{
    service_t *s = si->service;
    CURL *h = (CURL *)si->handle;
    std::string shown = masked(url);
    std::string text, prof;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The handle is reused and keeps its options between requests, so each branch sets the method
    // anew. Curl does not copy the POST fields: postdata must stay valid until curl_easy_perform
    // returns.
    if (postdata) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postdata);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(postdata));
        text = "POST " + shown + " POSTDATA:" + postdata;
        prof = "service " + std::string(service_name(s)) + " POST " + shown;
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        text = "GET " + shown;
        prof = "service " + std::string(service_name(s)) + " GET " + shown;
    }
    service_log(s, cc, text);

    vbuf_t *target = respbuf ? respbuf : &si->respbuf;
    // Emptied before each attempt, so a reply from one alternative is not appended to what an
    // earlier one left behind.
    vbuf_init(target);
    // The callbacks see the request only through these fields, so they must be set before the
    // transfer starts.
    si->target = target;
    si->cc = cc;
    si->aborted = 0;
    profiling_t timer;
    profiling_init(&timer);
    profiling_start(&timer);
    CURLcode rc = curl_easy_perform(h);
    int res;
    if (rc != CURLE_OK) {
        int n = (int)rc;
        text = "CURL_CODE:" + std::to_string(n);
        prof += " failing with code " + std::to_string(n);
        if (n == CURLE_OPERATION_TIMEDOUT)
            prof += " (timed out)";
        else if (n == CURLE_ABORTED_BY_CALLBACK)
            prof += " (aborted)";
        else if (n == CURLE_COULDNT_CONNECT)
            prof += " (could not connect)";
        res = n;
    } else {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        text = "HTTP_STATUS:" + std::to_string(status);
        prof += " returning HTTP status " + std::to_string(status);
        // A 404 becomes -404, while 200 and also 302 give 0, since curl does not follow redirects
        // unless told to.
        res = status >= 400 ? -(int)status : 0;
    }
    if (target->len > 0)
        text += " RESPONSE:" + std::string(target->ptr, target->len);
    service_log(s, cc, text);
    profiling_complete(&timer, prof.c_str());
    profiling_release(&timer);
    // The instance goes back to the pool and outlives this call, so it must not keep pointers to
    // the caller's buffer or child.
    si->cc = nullptr;
    si->target = nullptr;
    return res;
}

// One attempt on one alternative of the service's URL.
int service_perform_with_url(url_t *url, void *arg)
{
    service_perform_data_t *d = (service_perform_data_t *)arg;
    std::string base(url->ssl ? "https://" : "http://");
    base.append(url->url.ptr ? url->url.ptr : "", url->url.len);
    // Actions bring their own leading slash: "host/api//" with "/qe/next" becomes
    // "host/api/qe/next".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string full = base + (d->action ? d->action : "") + (d->url_args ? d->url_args : "");
    xlog(XLOG_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n",
         "service_perform_with_url", service_name(d->si->service), masked(full).c_str(),
         (void *)d->si, (void *)d->cc);
    // Stored before the abort check, so service_perform still hands curl's abort code to its
    // caller although this callback then returns 0.
    d->res = service_instance_perform(d->si, d->cc, full, d->postdata, d->respbuf);
    // Given up for the caller's own sake (its instance is ending): the
    // address did nothing wrong, and no other alternative should be asked.
    if (d->si->aborted)
        return 0;
    return d->res;
}

void create_from_section(const char *name, conf_section_t *section, void *)
{
    service_create_one(name, section);
}

} // namespace

extern "C" {

// Has to run before services_create_all, which does nothing without the list. A repeated call
// returns early, so curl's global set-up stays paired with the one clean-up. The list gets
// service_free as its destructor and so owns the services.
void services_init(void)
{
    if (services)
        return;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    services = pbuf_create(0, 0, (pbuf_func_free_t)service_free);
}

// May run again with a new configuration: service_create_one updates a service that already
// exists. Services whose section has gone are left in the list.
int services_create_all(dynconf3_t *dc3)
{
    if (!services || !dc3)
        return 0;
    dynconf3_foreach_section(dc3, CONF_SECTION_SERVICE, create_from_section, nullptr);
    return 0;
}

// The result still belongs to the list; callers must not free it.
service_t *service_find(const char *name)
{
    if (!services || !name)
        return nullptr;
    for (int i = 0; i < pbuf_size(services); i++) {
        service_t *s = (service_t *)pbuf_getat(services, i);
        if (s && vbuf_strcmp(&s->name, name) == 0)
            return s;
    }
    return nullptr;
}

int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *url_args, const char *postdata, vbuf_t *respbuf)
{
    // A missing service or instance is reported as a timeout, so callers handle it like any other
    // failed request.
    if (!service)
        return CURLE_OPERATION_TIMEDOUT;
    service_instance_t *si = (service_instance_t *)pool_fetch(service->instances);
    if (!si)
        return CURLE_OPERATION_TIMEDOUT;
    // The result starts as a timeout, so a service without a URL, for which the callback never
    // runs, does not look successful.
    service_perform_data_t d{CURLE_OPERATION_TIMEDOUT, si, cc, action, url_args, postdata,
                             respbuf};
    url_t *url = nullptr;
    // The reference keeps this URL alive for the whole request, even if service_create_one puts a
    // new one in its place meanwhile.
    refobj_t *ref = refcounter_get(service->url, (void **)&url);
    if (url)
        url_perform(url, service_perform_with_url, &d);
    refobj_release(ref);
    pool_release(service->instances, si);
    return d.res;
}

// The services stay in the list with their memory; services_cleanup frees them later.
void services_stop_all(void)
{
    if (!services || pbuf_size(services) == 0)
        return;
    for (int i = 0; i < pbuf_size(services); i++) {
        service_t *s = (service_t *)pbuf_getat(services, i);
        if (!s)
            continue;
        xlog(XLOG_DEBUG, "%s: stop service `%s'\n", "services_stop_all", service_name(s));
        // size 0, and the idle instances go now: none can be taken any more
        // (those in use are destroyed when they come back)
        pool_clear(s->instances);
        mutex_lock(s->lock);
        s->state |= SERVICE_STATE_STOPPED;
        mutex_unlock(s->lock);
    }
    xlog(XLOG_DEBUG, "%s: all services are now stopped\n", "services_stop_all");
}

void services_cleanup(void)
{
    if (!services)
        return;
    // Services go first, because their instances hold curl handles and those have to be gone
    // before the global clean-up. Clearing the pointer makes later lookups return null.
    pbuf_free(services);
    services = nullptr;
    curl_global_cleanup();
}

service_t *service_create(const char *name, const char *address, int instances)
{
    service_t *s = (service_t *)zorv_calloc(1, sizeof(service_t));
    s->lock = mutex_create2("service_create");
    vbuf_init0(&s->name);
    vbuf_append(&s->name, name ? name : "");
    // Without an address the counter holds null, and service_perform then fails without sending
    // anything.
    s->url = refcounter_create(address ? url_create(address) : nullptr, url_free);
    // its own corner of the pool registry, apart from other pools of the
    // same name
    std::string poolname = "service." + std::string(service_name(s));
    // Passes the service itself as the argument for service_instance_create. Each instance keeps
    // that pointer, so the service must outlive its pool.
    s->instances = pool_create(poolname.c_str(), instances, service_instance_create, s,
                               service_instance_free);
    return s;
}

void service_free(service_t *s)
{
    if (!s)
        return;
    // Built while the name still exists, and it must match the one made in service_create or the
    // pool is not found. The pool is removed before the rest because its instances point back to
    // the service.
    std::string poolname = "service." + std::string(service_name(s));
    pools_remove(poolname.c_str());
    refcounter_free(s->url);
    vbuf_freeptr(&s->name);
    mutex_destroy(s->lock);
    zorv_free(s);
}

void *service_instance_create(void *arg)
{
    service_t *s = (service_t *)arg;
    CURL *h = curl_easy_init();
    if (!h)
        return nullptr;
    service_instance_t *si = (service_instance_t *)zorv_calloc(1, sizeof(service_instance_t));
    si->service = s;
    si->handle = h;
    // Curl keeps a pointer to this list rather than a copy, so the instance holds it until its
    // handle is gone.
    si->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    vbuf_init0(&si->respbuf);
    // Keeps curl from using signals for timeouts, which would not work reliably with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, (long)SERVICE_CONNECT_TIMEOUT);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, (long)SERVICE_TIMEOUT);
    // Progress reporting is off by default in curl; without this line progress_cb would not run
    // and a request could not be given up early.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, si);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, si);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, (struct curl_slist *)si->headers);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, opensocket_cb);
    return si;
}

void service_instance_free(void *p)
{
    service_instance_t *si = (service_instance_t *)p;
    if (!si)
        return;
    // The handle goes before the header list it still refers to.
    curl_easy_cleanup((CURL *)si->handle);
    curl_slist_free_all((struct curl_slist *)si->headers);
    vbuf_freeptr(&si->respbuf);
    zorv_free(si);
}

service_t *service_create_one(const char *name, conf_section_t *section)
{
    if (!name || !section)
        return nullptr;
    vbuf_t *address = nullptr;
    dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &address);
    const char *text = vbuf_tostring(address);
    int instances = (int)dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1);
    xlog(XLOG_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n",
         "service_create_one", name, masked(text ? text : "").c_str(), instances,
         instances == 1 ? "" : "s");
    // A known service is changed in place, so pointers held elsewhere, such as qe_service, stay
    // valid; only its URL and pool size change.
    service_t *s = service_find(name);
    if (s) {
        refcounter_set(s->url, text ? url_create(text) : nullptr, url_free);
        pool_resize(s->instances, instances);
    } else {
        s = service_create(name, text, instances);
        pbuf_append(services, s);
    }
    // The text was taken from this buffer, so it is released only after the URL has been built
    // from it.
    vbuf_destroy(address);
    return s;
}

} // extern "C"
