// A small HTTP/1.1 server on the loopback address for the tests of HTTP
// clients (web services, plugins over HTTP): it binds port 0, serves each
// connection on a thread of its own with keep-alive, records every request
// and answers through a handler. Requests can be held until the test
// releases them, to see how many run at once and what a waiting client
// does.
#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorvtest {

struct HttpRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // the first header of that name (case-insensitive), "" when absent
    std::string header(const std::string &name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Without a handler every request is answered 200 with an empty body.
    explicit LoopbackHttpServer(Handler handler = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    // Binds 127.0.0.1 on a free port and starts accepting; false on failure.
    bool start();
    // Closes the listener and every connection and joins the threads; held
    // requests are let go unanswered.
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path
    std::string url(const std::string &path = "") const;
    void set_handler(Handler handler);

    // Requests received so far (complete with their bodies), in order.
    std::vector<HttpRequest> requests() const;
    size_t request_count() const;
    // Requests between their arrival and the end of their answer, now and
    // at most so far.
    int in_flight() const;
    int max_in_flight() const;
    // Waits until at least n requests have arrived; false on time-out.
    bool wait_for_requests(size_t n, int timeout_ms) const;

    // While held, each arriving request waits before its handler runs
    // until a release lets it go (one at a time, or all).
    void hold();
    void release_one();
    void release_all();
    // Requests waiting at the hold now.
    int held() const;

private:
    void accept_loop();
    void serve(int fd);
    bool wait_at_hold();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    bool stopping_ = false;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<HttpRequest> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    bool holding_ = false;
    int permits_ = 0;
    int held_ = 0;
};

} // namespace zorvtest
