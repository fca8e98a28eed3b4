// A raw HTTP peer on the loopback address for the tests of HTTP clients
// that must see the request bytes as written and answer with bytes of the
// test's own choosing, malformed ones included: each connection is served
// on a thread of its own; a request is read up to the end of its header
// block and its Content-Length body, recorded byte for byte with the
// number of its connection, and answered with what the handler returns,
// after which the connection stays open or is closed as the handler says.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

struct RawRequest {
    int connection = 0; // counted from 1 in accept order
    std::string raw;    // head and body as read
    std::string head, body, method, target;
    // the first header of that name (case-insensitive), "" when absent
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

struct RawReply {
    std::string bytes; // written as they are; empty: nothing
    bool close = false; // close the connection after writing
};

class RawHttpPeer {
public:
    using Handler = std::function<RawReply(const RawRequest &)>;
    explicit RawHttpPeer(Handler handler = {});
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer &) = delete;
    RawHttpPeer &operator=(const RawHttpPeer &) = delete;
    // binds ip on a free port; false on failure
    bool start(const std::string &ip = "127.0.0.1");
    void stop();
    int port() const { return port_; }
    void set_handler(Handler handler);
    std::vector<RawRequest> requests() const;
    size_t request_count() const;
    int connections() const;
    // waits (bounded) until n requests arrived
    bool wait_for_requests(size_t n, int timeout_ms) const;
    void clear();

private:
    void accept_loop();
    void serve(int fd, int number);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    bool stopping_ = false;
    int connections_ = 0;
    mutable std::mutex lock_;
    std::vector<RawRequest> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace zorvtest
