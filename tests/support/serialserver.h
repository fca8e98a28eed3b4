// A peer of the test's own that the code under test connects to (an SMS
// centre, a service): a socket listening on a loopback port of the
// system's choice and a thread that accepts connections and serves them
// one at a time. The test may write on the current connection, or cut it,
// from its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zorvtest {

class SerialServer {
public:
    // serve runs on the server's thread for each connection in turn; it
    // returns when the connection is done with (or stopping() holds), and
    // the server closes the connection then
    using Serve = std::function<void(int fd)>;

    SerialServer() = default;
    ~SerialServer() { stop(); }
    SerialServer(const SerialServer &) = delete;
    SerialServer &operator=(const SerialServer &) = delete;

    // listens and starts the thread; false when no socket could be had
    // (port() is then 0)
    bool start(Serve serve);
    // ends the thread, after the connection it serves, and closes the
    // socket; an owner whose serve uses its own members calls it first in
    // its destructor
    void stop();
    int port() const { return port_; }
    bool stopping() const { return stop_; }

    // writes every byte on the current connection; false without one
    bool send(const std::string &bytes);
    bool connected() const;
    // ends the current connection (a peer that goes away)
    void drop();
    // connections accepted so far
    int accepted() const { return accepted_; }

private:
    void run();

    Serve serve_;
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex lock_; // guards fd_
    int fd_ = -1;
    std::thread thread_;
};

} // namespace zorvtest
