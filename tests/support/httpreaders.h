// A loopback HTTP server made of the HTTP layer's own readers, for the tests
// of that layer: each accepted connection becomes the connection of one
// instance, and requests are read from it one after another with
// http_read_requestline, http_read_headers (30 s) and http_readbody (5 s),
// handed to a handler and answered with http_send_response, until a reader
// refuses, the request or the reply closes, or the client goes. A
// connection that ends is closed the lingering way (our side shut for
// writing, the client's rest read and dropped), so that a reply written
// before unread request bytes is not cut off by a reset.
//
// Header only: the tests that use it compile it, and no other test links
// the HTTP module through the support library.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "deadline.h"
#include "http.h"
#include "io.h"
#include "loopbackclient.h"
#include "vbuf.h"

namespace zorvtest {

// What the readers made of one request.
struct ReadRequest {
    int connection = 0;   // the connection it came on, counted from 1
    std::string method;   // "GET", "POST", "HEAD" or the unknown word
    std::string url, host, body, authuser, authpass;
    int protocol = 0, contentlength = 0, charset = 0, request_contenttype = 0;
    int forceclose = 0;
    int headers_rc = 0;   // http_read_headers
    int body_rc = -99;    // http_readbody; -99 when it was not called
};

class HttpReaderServer {
public:
    // Sets the reply: status, reply type, body (statustext) and whatever
    // else of the request it likes. Without one: 200, text, the method, a
    // blank, the url, a line feed and the body.
    using Handler = std::function<void(http_request_t *)>;
    // cc: an instance of an INCOMING connector (its configuration read as
    // it stands); the server uses its connection object.
    explicit HttpReaderServer(connectorchild_t *cc, Handler handler = {});
    ~HttpReaderServer();
    HttpReaderServer(const HttpReaderServer &) = delete;
    HttpReaderServer &operator=(const HttpReaderServer &) = delete;

    bool start();
    void stop();
    int port() const { return port_; }
    void set_handler(Handler handler);
    std::vector<ReadRequest> requests() const;
    // Waits until n connections have ended; false on time-out.
    bool wait_closed(int n, int timeout_ms) const;
    int closed() const;

private:
    void run();
    void serve(int fd, int number);

    connectorchild_t *cc_;
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> current_fd_{-1};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ReadRequest> requests_;
    // a reply is on its way and its request not yet recorded
    bool answering_ = false;
    int closed_ = 0;
    std::thread thread_;
};

// Sends bytes on a new connection to the port, shuts our side for writing
// and returns everything that comes back until the server closes (or
// timeout_ms passes).
std::string http_exchange(int port, const std::string &bytes, int timeout_ms = 20000);
// The same with the bytes sent in pieces, pause_ms apart.
std::string http_exchange_slowly(int port, const std::vector<std::string> &pieces, int pause_ms,
                                 int timeout_ms = 20000);
// A reply with its Date header's value replaced by "*".
std::string without_date(const std::string &reply);

} // namespace zorvtest

// ==== implementation ====

namespace zorvtest {

namespace httpreaders_detail {

inline std::string text(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

inline void default_handler(http_request_t *req)
{
    req->status = 200;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, req->method ? req->method : req->nmethod == HTTP_METHOD_POST
                                                                  ? "POST"
                                                                  : "GET");
    vbuf_appendbyte(&req->statustext, ' ');
    vbuf_appendbuf(&req->statustext, &req->url);
    vbuf_appendbyte(&req->statustext, '\n');
    vbuf_appendbuf(&req->statustext, req->data);
}

inline int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

inline std::string read_to_close(int fd, int timeout_ms)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

} // namespace httpreaders_detail

using namespace httpreaders_detail;

inline HttpReaderServer::HttpReaderServer(connectorchild_t *cc, Handler handler)
    : cc_(cc), handler_(handler ? std::move(handler) : Handler(default_handler))
{
}

inline HttpReaderServer::~HttpReaderServer()
{
    stop();
}

inline bool HttpReaderServer::start()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, (sockaddr *)&a, &n) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

inline void HttpReaderServer::stop()
{
    stopping_ = true;
    int fd = current_fd_.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RD);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

inline void HttpReaderServer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> g(lock_);
    handler_ = handler ? std::move(handler) : Handler(default_handler);
}

// A client that has its reply may ask at once: the request it answered is
// waited for (a few seconds at most) rather than missed.
inline std::vector<ReadRequest> HttpReaderServer::requests() const
{
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::seconds(5), [&] { return !answering_; });
    return requests_;
}

inline bool HttpReaderServer::wait_closed(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [&] { return closed_ >= n; });
}

inline int HttpReaderServer::closed() const
{
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

inline void HttpReaderServer::run()
{
    int number = 0;
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd, ++number);
    }
    connector_pins_drop();
}

inline void HttpReaderServer::serve(int fd, int number)
{
    fd_fb_create(cc_->FD, fd);
    current_fd_ = fd;
    for (;;) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(cc_, &timeout);
        if (!req) {
            if (timeout && !stopping_)
                continue;
            break;
        }
        // the server loop's presets
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        ReadRequest r;
        r.connection = number;
        deadline_t d;
        deadline_init(300, &d);
        r.headers_rc = http_read_headers(req, &d);
        if (r.headers_rc == 0) {
            deadline_init(50, &d);
            r.body_rc = http_readbody(req, &d, cc_->FD);
            if (r.body_rc == 0) {
                Handler h;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    h = handler_;
                    answering_ = true;
                }
                h(req);
                http_send_response(req);
            }
        }
        r.method = req->method ? req->method
                   : req->nmethod == HTTP_METHOD_GET  ? "GET"
                   : req->nmethod == HTTP_METHOD_POST ? "POST"
                                                      : "HEAD";
        r.url = text(&req->url);
        r.host = text(&req->host);
        r.body = text(req->data);
        r.authuser = req->authusername ? req->authusername : "";
        r.authpass = req->authpassword ? req->authpassword : "";
        r.protocol = req->protocol;
        r.contentlength = req->contentlength;
        r.charset = req->charset;
        r.request_contenttype = req->request_contenttype;
        r.forceclose = req->forceclose;
        bool end = r.headers_rc != 0 || r.body_rc != 0 || req->forceclose || req->protocol == 10;
        http_request_free(req);
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(r);
            answering_ = false;
        }
        changed_.notify_all();
        if (end)
            break;
    }
    // the lingering close: the reply is out, the client's rest is read and
    // dropped, then the descriptor goes
    shutdown(fd, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    current_fd_ = -1;
    BUFF *fb = fd_fb_get_for_close(cc_->FD);
    fd_fb_release(cc_->FD, fb);
    fd_fb_release(cc_->FD, fb);
    {
        std::lock_guard<std::mutex> g(lock_);
        closed_++;
    }
    changed_.notify_all();
}

inline std::string http_exchange(int port, const std::string &bytes, int timeout_ms)
{
    return http_exchange_slowly(port, {bytes}, 0, timeout_ms);
}

inline std::string http_exchange_slowly(int port, const std::vector<std::string> &pieces, int pause_ms,
                                 int timeout_ms)
{
    int fd = connect_to(port);
    if (fd < 0)
        return "(no connection)";
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0 && pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (!send_all(fd, pieces[i]))
            break;
    }
    shutdown(fd, SHUT_WR);
    std::string out = read_to_close(fd, timeout_ms);
    close(fd);
    return out;
}

inline std::string without_date(const std::string &reply)
{
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(reply, date, "Date: *\r\n");
}

} // namespace zorvtest
