/*
 * Runs a loopback HTTP server whose timing a test can steer. An acceptor thread gives each
 * connection to a serve() thread, which reads a request, records it, passes wait_at_hold(), calls
 * the handler without the lock, sends the answer and loops for the next request on that
 * connection. One mutex, lock_, guards the recorded requests, the counters, the connection list
 * and the hold state; changed_ wakes those who wait on them. stopping_ is never cleared, so an
 * object serves for one run from start() to stop().
 */
#include "loopbackhttp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

namespace {

// the most a request may bring: header block, then body
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

bool send_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. send() may take only part of the data, so done
        // moves on by what it took.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

const char *reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

std::string HttpRequest::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return "";
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {}

LoopbackHttpServer::~LoopbackHttpServer()
{
    stop();
}

bool LoopbackHttpServer::start()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname() below writes the choice back into a,
    // from where port_ is taken.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, (sockaddr *)&a, &len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// Waits for running handlers to return, and must not be called from one, as it would join its own
// thread. A second call returns at once.
void LoopbackHttpServer::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_ || listen_fd_ < 0)
            return;
        stopping_ = true;
        // shutdown() wakes threads blocked in recv() but leaves the descriptors open, since each
        // serve() closes its own.
        for (int fd : connections_)
            shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    // Joined outside the lock, which the acceptor needs in order to see stopping_. Once it has
    // ended, no thread is added to threads_ and nothing polls listen_fd_, so both can be taken
    // down.
    acceptor_.join();
    close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(lock_);
        threads.swap(threads_);
    }
    for (auto &t : threads)
        t.join();
}

std::string LoopbackHttpServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

size_t LoopbackHttpServer::request_count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_.size();
}

int LoopbackHttpServer::in_flight() const
{
    std::lock_guard<std::mutex> g(lock_);
    return in_flight_;
}

int LoopbackHttpServer::max_in_flight() const
{
    std::lock_guard<std::mutex> g(lock_);
    return max_in_flight_;
}

bool LoopbackHttpServer::wait_for_requests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [&] { return requests_.size() >= n; });
}

void LoopbackHttpServer::hold()
{
    std::lock_guard<std::mutex> g(lock_);
    holding_ = true;
}

void LoopbackHttpServer::release_one()
{
    std::lock_guard<std::mutex> g(lock_);
    // Permits are counted, so one given before a request arrives is kept for it: after hold() and
    // two calls, two requests pass and a third waits.
    permits_++;
    changed_.notify_all();
}

void LoopbackHttpServer::release_all()
{
    std::lock_guard<std::mutex> g(lock_);
    holding_ = false;
    changed_.notify_all();
}

int LoopbackHttpServer::held() const
{
    std::lock_guard<std::mutex> g(lock_);
    return held_;
}

bool LoopbackHttpServer::wait_at_hold()
{
    std::unique_lock<std::mutex> g(lock_);
    held_++;
    changed_.notify_all();
    // Without a hold the condition is true at once and the lock is not given up, so held() does
    // not see the brief rise of held_.
    changed_.wait(g, [&] { return stopping_ || !holding_ || permits_ > 0; });
    held_--;
    if (stopping_)
        return false;
    if (holding_)
        permits_--;
    return true;
}

void LoopbackHttpServer::accept_loop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_)
                return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The time-out of 100 ms bounds how long stop() waits for this loop to look at stopping_
        // again.
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(lock_);
        // Checked again under the lock that adds the connection: one added after stop() had gone
        // through connections_ would miss its shutdown(), and stop() could then wait for its
        // thread without end.
        if (stopping_) {
            close(fd);
            return;
        }
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpServer::serve(int fd)
{
    // Bytes read beyond the current request stay in buf and begin the next one.
    std::string buf;
    char chunk[16384];
    bool open = true;
    while (open) {
        // the header block
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > kMaxHeader)
                goto done;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                goto done;
            buf.append(chunk, (size_t)n);
        }
        HttpRequest req;
        {
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from 4, "/a?b=1". With fewer than two spaces the connection is closed
            // unanswered.
            size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            if (sp1 == std::string::npos || sp2 == sp1)
                goto done;
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos)
                    e = head.size();
                std::string line = head.substr(pos, e - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos)
                    req.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
                pos = e + 2;
            }
        }
        std::string cl = req.header("Content-Length");
        size_t want = cl.empty() ? 0 : (size_t)strtoull(cl.c_str(), nullptr, 10);
        // Chunked bodies are not decoded; without a known length the next request could not be
        // found in buf, so the connection is closed.
        if (want > kMaxBody || !req.header("Transfer-Encoding").empty())
            goto done;
        while (buf.size() < want) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                goto done;
            buf.append(chunk, (size_t)n);
        }
        req.body = buf.substr(0, want);
        buf.erase(0, want);
        open = strcasecmp(req.header("Connection").c_str(), "close") != 0;

        Handler handler;
        {
            // Recorded before the hold, so wait_for_requests() returns for a held request too. The
            // handler is copied to run without the lock, which lets requests overlap and lets a
            // handler call set_handler() or requests().
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(req);
            in_flight_++;
            max_in_flight_ = std::max(max_in_flight_, in_flight_);
            handler = handler_;
            changed_.notify_all();
        }
        bool go = wait_at_hold();
        HttpResponse resp;
        if (go && handler)
            resp = handler(req);
        bool sent = false;
        if (go) {
            // Content-Length and Connection are written here; a handler that adds either would
            // send it twice.
            std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) +
                              "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\n";
            for (const auto &h : resp.headers)
                out += h.first + ": " + h.second + "\r\n";
            out += open ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
            out += resp.body;
            sent = send_all(fd, out);
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            in_flight_--;
            changed_.notify_all();
        }
        if (!sent)
            break;
    }
done:
    // The descriptor leaves connections_ before it is closed, under the lock; otherwise stop()
    // could shut down an unrelated descriptor that had been given the same number.
    std::lock_guard<std::mutex> g(lock_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd),
                       connections_.end());
    close(fd);
}

} // namespace zorvtest
