// The HTTP layer's request readers against Debian's libhttp-parser in the
// same run: pipelined requests as submission clients send them (a GET of
// /bin/send with six headers, a form POST, a JSON POST) arrive on a socket
// pair from a writer thread and are read, one request after the other, by
// our three readers (request line, header block, body) and by http-parser
// fed from reads of 4096 bytes, whose callbacks copy the target, the header
// fields and values and the body, as a server must keep them. Both are
// checked once to read the same targets and bodies before they are timed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "connector.h"
#include "http.h"
#include "io.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"

#ifdef ZORV_HAVE_HTTP_PARSER
#include <http_parser.h>
#endif

namespace {

const std::string kForm = "USERNAME=bank&PASSWORD=secret&SOURCEADDR=ZorvBank&DESTADDR=46701234567"
                          "&MESSAGE=Your+code+is+482913&DLR=1";
const std::string kJson = R"({"username":"bank","password":"secret","sourceaddr":"ZorvBank",)"
                          R"("destaddr":"46701234567","message":"Your code is 482913","dlr":1})";

// the three requests, one after the other, as one client pipelines them
std::string requests()
{
    return "GET /bin/send?USERNAME=bank&PASSWORD=secret&DESTADDR=46701234567&MESSAGE=hi HTTP/1.1\r\n"
           "Host: sms.example.com\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n"
           "Accept-Encoding: identity\r\nX-Forwarded-For: 192.0.2.7\r\nConnection: keep-alive\r\n"
           "\r\n"
           "POST /bin/send HTTP/1.1\r\nHost: sms.example.com\r\nUser-Agent: bench/1.0\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(kForm.size()) + "\r\n\r\n" + kForm +
           "POST /bin/send.json HTTP/1.1\r\nHost: sms.example.com\r\nUser-Agent: bench/1.0\r\n"
           "Content-Type: application/json; charset=UTF-8\r\nContent-Length: " +
           std::to_string(kJson.size()) + "\r\n\r\n" + kJson;
}

struct Seen {
    std::vector<std::string> targets, bodies;
};

// Writes n copies of the requests into fd from a thread of its own.
std::thread writer(int fd, const std::string &bytes, long n)
{
    return std::thread([fd, &bytes, n] {
        std::string batch;
        for (int i = 0; i < 16; i++)
            batch += bytes;
        long left = n;
        while (left > 0) {
            long k = left < 16 ? left : 16;
            size_t len = bytes.size() * (size_t)k;
            size_t done = 0;
            while (done < len) {
                ssize_t w = send(fd, batch.data() + done, len - done, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += (size_t)w;
            }
            left -= k;
        }
        shutdown(fd, SHUT_WR);
    });
}

// ours: an instance of an INCOMING HTTP connector reading its connection
struct Ours {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    Ours()
    {
        connector_init();
        c = connector_create("bench-http");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_HTTP;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->idletimeout = 30;
        d->urlhost = xstrdup("sms.example.com");
        connector_conf_publish(c);
        cc = connector_createchild(c);
    }

    // reads until the writer's end closes; the seconds the reading took
    double run(const std::string &bytes, long n, Seen *seen = nullptr)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return 0;
        fd_fb_create(cc->FD, sv[0]);
        auto t0 = std::chrono::steady_clock::now();
        std::thread w = writer(sv[1], bytes, n);
        long got = 0;
        for (;;) {
            int timeout = 0;
            http_request_t *req = http_read_requestline(cc, &timeout);
            if (!req)
                break;
            deadline_t d;
            deadline_init(300, &d);
            if (http_read_headers(req, &d) == 0) {
                deadline_init(50, &d);
                if (http_readbody(req, &d, cc->FD) == 0)
                    got++;
            }
            if (seen && seen->targets.size() < 3) {
                seen->targets.emplace_back(req->url.ptr, req->url.len);
                seen->bodies.emplace_back(req->data->ptr, req->data->len);
            }
            http_request_free(req);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        w.join();
        BUFF *fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
        close(sv[1]);
        if (got != 3 * n)
            fprintf(stderr, "ours read %ld requests of %ld\n", got, 3 * n);
        return s;
    }
};

#ifdef ZORV_HAVE_HTTP_PARSER

// theirs: http-parser over reads of 4096 bytes, keeping what a server keeps
struct Theirs {
    struct Request {
        std::string url, field, body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool in_value = false;
    };
    Request cur;
    long complete = 0;
    Seen *seen = nullptr;

    static Theirs *self(http_parser *p) { return (Theirs *)p->data; }

    static int on_begin(http_parser *p)
    {
        Request &r = self(p)->cur;
        r.url.clear();
        r.body.clear();
        r.headers.clear();
        r.in_value = false;
        return 0;
    }
    static int on_url(http_parser *p, const char *at, size_t len)
    {
        self(p)->cur.url.append(at, len);
        return 0;
    }
    static int on_field(http_parser *p, const char *at, size_t len)
    {
        Request &r = self(p)->cur;
        if (r.in_value || r.headers.empty()) {
            r.headers.emplace_back();
            r.in_value = false;
        }
        r.headers.back().first.append(at, len);
        return 0;
    }
    static int on_value(http_parser *p, const char *at, size_t len)
    {
        Request &r = self(p)->cur;
        r.in_value = true;
        r.headers.back().second.append(at, len);
        return 0;
    }
    static int on_body(http_parser *p, const char *at, size_t len)
    {
        self(p)->cur.body.append(at, len);
        return 0;
    }
    static int on_complete(http_parser *p)
    {
        Theirs *t = self(p);
        t->complete++;
        if (t->seen && t->seen->targets.size() < 3) {
            t->seen->targets.push_back(t->cur.url);
            t->seen->bodies.push_back(t->cur.body);
        }
        return 0;
    }

    double run(const std::string &bytes, long n, Seen *s = nullptr)
    {
        seen = s;
        complete = 0;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return 0;
        http_parser_settings settings;
        http_parser_settings_init(&settings);
        settings.on_message_begin = on_begin;
        settings.on_url = on_url;
        settings.on_header_field = on_field;
        settings.on_header_value = on_value;
        settings.on_body = on_body;
        settings.on_message_complete = on_complete;
        http_parser parser;
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = this;
        auto t0 = std::chrono::steady_clock::now();
        std::thread w = writer(sv[1], bytes, n);
        char buf[4096];
        for (;;) {
            ssize_t r = read(sv[0], buf, sizeof buf);
            if (r <= 0)
                break;
            size_t used = http_parser_execute(&parser, &settings, buf, (size_t)r);
            if (used != (size_t)r || HTTP_PARSER_ERRNO(&parser) != HPE_OK)
                break;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        w.join();
        close(sv[0]);
        close(sv[1]);
        if (complete != 3 * n)
            fprintf(stderr, "http-parser read %ld requests of %ld\n", complete, 3 * n);
        return secs;
    }
};

#endif

} // namespace

int main()
{
#ifndef ZORV_HAVE_HTTP_PARSER
    printf("bench_httpparse: http-parser (libhttp-parser-dev, scripts/install-deps) was not "
           "found; nothing measured\n");
    return 0;
#else
    using zorvbench::best_of_timed;
    using zorvbench::report;
    xloglevel = XLOG_WARNING;
    std::string bytes = requests();
    Ours ours;
    Theirs theirs;
    Seen a, b;
    ours.run(bytes, 1, &a);
    theirs.run(bytes, 1, &b);
    if (a.targets != b.targets || a.bodies != b.bodies || a.targets.size() != 3) {
        printf("the two readers do not read the same requests\n");
        return 1;
    }
    // requests per second: each run carries three per repetition
    double o = 3 * best_of_timed(3, [&](long n) { return ours.run(bytes, n); });
    double t = 3 * best_of_timed(3, [&](long n) { return theirs.run(bytes, n); });
    report("pipelined requests read (GET, form, JSON)", o, t, "http-parser 2.9.4");
    printf("ratio %.2fx; goal 1x\n", t > 0 ? o / t : 0.0);
    return 0;
#endif
}
