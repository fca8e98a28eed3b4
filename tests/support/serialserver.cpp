/*
 * Accepts loopback connections on a thread of its own and hands them to the serve callback, one
 * after another. start() opens the socket before the thread exists, and stop() joins the thread
 * before closing it. fd_ is the current connection, shared with send(), connected() and drop()
 * under lock_.
 */
#include "serialserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopbackclient.h"

namespace zorvtest {

bool SerialServer::start(Serve serve)
{
    serve_ = std::move(serve);
    listen_ = listen_loopback(&port_);
    if (listen_ < 0) {
        port_ = 0;
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void SerialServer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_ >= 0)
        close(listen_);
    listen_ = -1;
}

void SerialServer::run()
{
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        accepted_++;
        {
            std::lock_guard<std::mutex> g(lock_);
            fd_ = fd;
        }
        serve_(fd);
        // Resetting fd_ and closing under one hold of the lock keeps send() and drop() from using
        // a number the system has given out again.
        std::lock_guard<std::mutex> g(lock_);
        fd_ = -1;
        close(fd);
    }
}

bool SerialServer::send(const std::string &bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    return fd_ >= 0 &&
           ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

bool SerialServer::connected() const
{
    std::lock_guard<std::mutex> g(lock_);
    return fd_ >= 0;
}

void SerialServer::drop()
{
    // Shuts down without closing, since run() closes the descriptor once serve_ returns.
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}

} // namespace zorvtest
