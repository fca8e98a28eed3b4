/*
 * Runs a small SMTP server whose replies come from the test's handler. The constructor opens the
 * socket and starts run(), which accepts a client, lets serve() talk to it until either side ends,
 * and then accepts the next. serve() splits the input into lines, records them and sends the
 * handler's reply through send_all(). Test threads and the server thread share the transcript, the
 * mails, the greeting and stop_ under lock_, and changed_ wakes wait_for() when a line is
 * recorded.
 */
#include "smtppeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

namespace {

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

SmtpPeer::SmtpPeer(Handler handler, std::string greeting)
    : handler_(std::move(handler)), greeting_(std::move(greeting))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left 0, so the system picks one and getsockname() reads it back. On failure
    // port() stays 0 and no thread is started.
    if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0 || getsockname(listen_fd_, (sockaddr *)&a, &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

SmtpPeer::~SmtpPeer()
{
    {
        // The thread looks at stop_ between polls of 50 ms, so the join below needs no client to
        // connect or hang up.
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string SmtpPeer::transcript() const
{
    std::lock_guard<std::mutex> g(lock_);
    return transcript_;
}

std::vector<std::string> SmtpPeer::mails() const
{
    std::lock_guard<std::mutex> g(lock_);
    return mails_;
}

int SmtpPeer::connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

bool SmtpPeer::wait_for(const std::string &text, int wait_ms) const
{
    // The search covers everything since the last clear(), so text that came before the call
    // counts and returns at once; false means the time ran out.
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(wait_ms),
                             [&] { return transcript_.find(text) != std::string::npos; });
}

void SmtpPeer::set_greeting(std::string greeting)
{
    std::lock_guard<std::mutex> g(lock_);
    greeting_ = std::move(greeting);
}

void SmtpPeer::clear()
{
    // The connection count is kept, and so is a mail that serve() is still collecting.
    std::lock_guard<std::mutex> g(lock_);
    transcript_.clear();
    mails_.clear();
}

bool SmtpPeer::send_all(int fd, const std::string &bytes)
{
    // a client that stops reading never holds the peer past its stop
    size_t off = 0;
    while (off < bytes.size()) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        // MSG_DONTWAIT sends what fits and leaves the rest to the next round; MSG_NOSIGNAL turns a
        // client that has gone into an error instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

void SmtpPeer::run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> g(lock_);
            connections_++;
        }
        serve(fd);
        close(fd);
        changed_.notify_all();
    }
}

void SmtpPeer::serve(int fd)
{
    // Copied so that the lock is free again before send_all(), which takes the same non-recursive
    // mutex.
    std::string greeting;
    {
        std::lock_guard<std::mutex> g(lock_);
        greeting = greeting_;
    }
    if (!send_all(fd, greeting))
        return;
    std::string buf;
    bool in_data = false;
    std::string mail;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return;
        }
        // Looks in the buffer before reading more: if one recv() brings two commands, both are
        // answered in turn, and a line cut in half waits for its remainder.
        size_t eol = buf.find("\r\n");
        if (eol == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char tmp[65536];
            ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                return;
            buf.append(tmp, (size_t)n);
            continue;
        }
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        if (in_data) {
            if (line != ".") {
                mail += line + "\r\n";
                continue;
            }
            in_data = false;
            // The mail is stored before its "." reaches the transcript, so a test that has seen
            // that line also finds the mail.
            std::lock_guard<std::mutex> g(lock_);
            mails_.push_back(mail);
            mail.clear();
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            transcript_ += line + "\n";
        }
        changed_.notify_all();
        // Called without lock_ held, so the handler may itself use members such as transcript() or
        // set_greeting().
        Reply r = handler_(line);
        if (!send_all(fd, r.now))
            return;
        if (r.later_ms > 0 || !r.later.empty()) {
            long long until = now_ms() + r.later_ms;
            while (now_ms() < until) {
                std::lock_guard<std::mutex> g(lock_);
                if (stop_)
                    return;
                usleep(10000);
            }
            if (!send_all(fd, r.later))
                return;
        }
        if (r.endless) {
            for (;;) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    if (stop_)
                        return;
                }
                if (!send_all(fd, "250-more\r\n250-more\r\n250-more\r\n250-more\r\n"))
                    return;
            }
        }
        if (r.close)
            return;
        // Only the part sent at once is looked at: a 354 given in later does not start a mail.
        if (r.now.compare(0, 3, "354") == 0)
            in_data = true;
    }
}

} // namespace zorvtest
