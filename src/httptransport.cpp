// The HTTP transport of driver libraries (see httptransport.h): each block
// a driver encodes goes to the connector's address as one HTTP request on
// the instance's connection, and the reply's body comes back to the driver.
#include "httptransport.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "connector.h"
#include "cookie.h"
#include "deadline.h"
#include "dllout.h"
#include "http.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// the instance's transport data: its cookies, kept from one exchange to
// the next
struct httptransportinfo_t {
    // Made by httptransport_init and freed by httptransport_free. Write and read pass the same jar
    // on, which is how a cookie taken from one reply can go out with a later request.
    cookiejar_t *jar;
};

constexpr int kDefaultTimeout = 25; // seconds

// Gives null for a null instance and also for one whose transport data was not made yet or is
// already freed, so write and read go on with a null jar instead of failing here.
cookiejar_t *jar_of(connectorchild_t *cc)
{
    httptransportinfo_t *t = cc ? (httptransportinfo_t *)cc->transportinfo : nullptr;
    return t ? t->jar : nullptr;
}

// Lets httptransport_write send a request for an empty block: a nonzero protocol, some URL data or
// some header text is reason enough.
bool has_details(const dll_http_request_t *d)
{
    return d && (d->protocol != 0 || (d->urldata && d->urldata->len > 0) ||
                 (d->headers && d->headers->len > 0));
}

// Must run after http_request_set_url, since the URL data is added behind the address already in
// req->url, and before the block is placed, since the search for "?" there has to see a query that
// came with the URL data.
void apply_details(http_request_t *req, const dll_http_request_t *d)
{
    if (!d)
        return;
    if (d->protocol)
        req->protocol = d->protocol;
    if (d->urldata && d->urldata->len > 0)
        vbuf_append2(&req->url, d->urldata->ptr, (int)d->urldata->len);
    if (d->headers && d->headers->len > 0) {
        // Trailing line ends are cut and exactly one CRLF is put back: "A: 1\r\n\r\n" becomes "A:
        // 1\r\n". An empty line left in would end the header section early. Text made of line ends
        // alone adds nothing.
        uint32_t n = d->headers->len;
        while (n > 0 && (d->headers->ptr[n - 1] == '\r' || d->headers->ptr[n - 1] == '\n'))
            n--;
        if (n > 0) {
            vbuf_append2(req->request_headers, d->headers->ptr, (int)n);
            vbuf_append(req->request_headers, "\r\n");
        }
    }
}

} // namespace

extern "C" {

int httptransport_init(connectorchild_t *cc)
{
    static const char fn[] = "httptransport_init";
    if (!cc)
        return -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", fn, cc_name(cc));
    // Drops the data of an earlier init, so calling this twice does not leak the first jar. On a
    // fresh instance it finds nothing and returns at once.
    httptransport_free(cc);
    httptransportinfo_t *t = (httptransportinfo_t *)zorv_calloc(1, sizeof *t);
    t->jar = cookiejar_create();
    cc->transportinfo = t;
    return 0;
}

int httptransport_free(connectorchild_t *cc)
{
    if (!cc || !cc->transportinfo)
        return 0;
    httptransportinfo_t *t = (httptransportinfo_t *)cc->transportinfo;
    cookiejar_free(t->jar);
    zorv_free(t);
    // Cleared so that a second free returns early and jar_of gives null instead of a freed jar.
    cc->transportinfo = nullptr;
    return 0;
}

int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    static const char fn[] = "httptransport_write";
    if (!cc || !cc->connector || !arg)
        return 2;
    const vbuf_t *block = arg->vbuf;
    const bool empty = !block || block->len == 0;
    // With neither a block nor request details, nothing is sent and the call still reports
    // success.
    if (empty && !has_details(arg->httpdata))
        return 0;
    connector_t *c = cc->connector;
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = arg->ct;
    http_request_set_url(req, nullptr, c);
    apply_details(req, arg->httpdata);
    // Codes 2 and 3 both post the block and differ in the content type only. Every other code puts
    // the block into the URL: "/send" with block "a=1" becomes "/send?a=1", while "/send?x=1" with
    // block "&a=1" becomes "/send?x=1&a=1".
    switch (arg->smscop) {
    case 2:
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_NONE;
        if (!empty)
            vbuf_append2(req->data, block->ptr, (int)block->len);
        break;
    case 3:
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        if (!empty)
            vbuf_append2(req->data, block->ptr, (int)block->len);
        break;
    default:
        req->nmethod = HTTP_METHOD_GET;
        req->request_contenttype = HTTP_CONTENTTYPE_NONE;
        if (!empty) {
            // after an existing query the block follows directly: the
            // driver writes its own separator
            if (!memchr(req->url.ptr, '?', req->url.len))
                vbuf_appendbyte(&req->url, '?');
            vbuf_append2(&req->url, block->ptr, (int)block->len);
        }
        break;
    }
    http_request_set_auth(req, c, nullptr);
    cookiejar_t *jar = jar_of(cc);
    cookiejar_expire(jar);
    http_pdudump(cc, req, 0, 0);
    const int forceclose = (connector_getflags(c, 0) & CONN_F_FORCECLOSE) ? 1 : 0;
    int rc = http_send_request(req, cc->FD, forceclose, jar);
    // Freed before the result is looked at, so one call covers both outcomes.
    http_request_free(req);
    if (rc != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s write failed: %d\n", fn, cc_name(cc), rc);
        return 2;
    }
    return 0;
}

int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    if (!cc || !arg)
        return 2;
    deadline_t deadline;
    // The deadline counts tenths of a second: the default of 25 becomes 250. The cap of INT_MAX /
    // 10 keeps the multiplication by ten from overflowing, and a timeout of zero or less selects
    // the default.
    const int seconds = arg->timeout > 0 ? std::min(arg->timeout, INT_MAX / 10) : kDefaultTimeout;
    deadline_init(seconds * 10, &deadline);
    cookiejar_t *jar = jar_of(cc);
    http_response_t *res = http_read_reqresponse(cc, cc->FD, &deadline, jar);
    http_logpdu_response(cc, res);
    // The driver's results are copied out of the response before it is destroyed. arg->error
    // receives the HTTP status on success too, so 200 there is no failure.
    arg->forceclose = res->forceclose;
    arg->error = res->status;
    // The body is handed over whatever the status is, so a driver can also read the text of an
    // error reply.
    if (res->data && res->data->len > 0 && arg->vbuf)
        vbuf_append2(arg->vbuf, res->data->ptr, (int)res->data->len);
    // 204 passes and 302 gives 2, unless the driver asked for the status to be ignored.
    const bool ok = (arg->flags & DLL_ARG_IGNORE_STATUS) || (res->status >= 200 && res->status <= 299);
    http_response_destroy(res);
    cookiejar_expire(jar);
    return ok ? 0 : 2;
}

} // extern "C"
