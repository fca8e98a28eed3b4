// HTTP input from a peer: requests read by the server-side readers (request
// line, header block, body) and answered, one after the other, from a
// connection that ends with the input; a response read by the client; a
// cookie header parsed into a jar and written back both ways; form and
// JSON submission parameters. Every read stays within the input and its
// bounds, and nothing read is taken for more than it is.
//
// Input: one byte choosing the reader, then the bytes it reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connector.h"
#include "cookie.h"
#include "fuzzutil.h"
#include "http.h"
#include "httputil.h"
#include "io.h"
#include "list.h"
#include "ll.h"
#include "avl-pellan.h"
#include "memory.h"
#include "qap.h"
#include "vbuf.h"

namespace {

connector_t *connector = nullptr;
connectorchild_t *cc = nullptr;

// The bytes come from the other end of a socket pair that is shut for
// writing behind them, so every read ends at the input's end at once.
// Returns our end, or -1.
int feed(const std::string &bytes)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(sv[1], bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    // our replies land in the peer's end, which is dropped unread
    int peer = sv[1];
    fd_fb_create(cc->FD, sv[0]);
    return peer;
}

void hang_up(int peer)
{
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
    close(peer);
}

void drain(int peer)
{
    char buf[65536];
    while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void serve(const std::string &bytes)
{
    int peer = feed(bytes);
    if (peer < 0)
        return;
    for (int n = 0; n < 1000; n++) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(cc, &timeout);
        if (!req)
            break;
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        deadline_t d;
        deadline_init(10, &d);
        int rc = http_read_headers(req, &d);
        if (rc == 0)
            rc = http_readbody(req, &d, cc->FD);
        if (rc == 0) {
            if (req->contentlength != (int)req->data->len)
                abort(); // the count read is the count kept
            req->status = 200;
            vbuf_appendbuf(&req->statustext, req->data);
            postdata_free(postdata_parse(vbuf_tostring(req->data)));
            http_send_response(req);
        }
        bool end = rc != 0 || req->forceclose || req->protocol == 10;
        http_request_free(req);
        drain(peer);
        if (end)
            break;
    }
    hang_up(peer);
}

void respond(const std::string &bytes)
{
    int peer = feed(bytes);
    if (peer < 0)
        return;
    cookiejar_t *jar = cookiejar_create();
    for (int n = 0; n < 100; n++) {
        deadline_t d;
        deadline_init(10, &d);
        http_response_t *res = http_read_reqresponse(cc, cc->FD, &d, jar);
        int status = res->status;
        if (res->data->len > HTTP_MAX_BODY)
            abort();
        http_logpdu_response(cc, res);
        http_response_destroy(res);
        if (status < 0)
            break;
    }
    cookiejar_free(jar);
    hang_up(peer);
}

void cookies(const std::string &text)
{
    zorvfuzz::Copy copy(text);
    cookiejar_t *jar = cookiejar_create();
    cookieparse(jar, copy.c_str(), "www.example.com", "/app/page");
    cookieparse(jar, copy.c_str(), "example.com", "/");
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "www.example.com:80");
    vbuf_append(&req->url, "/app/x");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(jar, req, &out);
    cookie_appendformattedreply(jar, req, &out);
    for (int i = 0; i < pbuf_size(jar->cookies); i++) {
        const cookie_t *c = (const cookie_t *)pbuf_getat(jar->cookies, i);
        if (!c->name || !c->value || !c->domain || !c->path)
            abort(); // only whole cookies join a jar
    }
    cookiejar_expire(jar);
    vbuf_freeptr(&out);
    http_request_free(req);
    cookiejar_free(jar);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::init_modules(true);
    connector = connector_create("fuzz");
    connector->type = CONNECTOR_TYPE_INCOMING;
    connector->protocol = PROTOCOL_HTTP;
    connector_add(connector);
    connconf_t *d = connector_conf_begin(connector);
    d->idletimeout = 1;
    d->urlhost = xstrdup("www.example.com");
    d->url = xstrdup("/app/");
    connector_conf_publish(connector);
    connector_setflags(connector, 0, CONN_F_PDULOG);
    cc = connector_createchild(connector);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    unsigned which = in.byte() % 5;
    std::string rest = in.rest_string();
    if (rest.size() > 256 * 1024)
        return 0;
    switch (which) {
    case 0:
        serve(rest);
        break;
    case 1:
        respond(rest);
        break;
    case 2:
        cookies(rest);
        break;
    case 3: {
        zorvfuzz::Copy copy(rest);
        postdata_free(postdata_parse(copy.c_str()));
        break;
    }
    default: {
        zorvfuzz::Copy copy(rest);
        postdata_free(postdata_parse_json(copy.c_str(), (int)copy.size()));
        break;
    }
    }
    return 0;
}
