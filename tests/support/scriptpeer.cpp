/*
 * Runs one thread that polls a wake pipe, the listener and the current connection, cuts what it
 * reads into lines and treats each operation by the next rule for its verb. The constructor starts
 * the thread; the destructor wakes and joins it before closing the descriptors it polls. lock_
 * guards the rules, the record, the connection and the delayed answers. The thread holds it
 * through the work of a round but not while it polls, and changed_ wakes tests that wait for an
 * operation or a connection.
 */
#include "scriptpeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

namespace {

// Steady time, so a change of the wall clock does not move the delayed answers.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Goes on after a short write or an interrupting signal; on false, part of the bytes may have gone
// out.
bool write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

} // namespace

ScriptPeer::ScriptPeer()
{
    // When any step up to getsockname fails, port() stays 0 and no thread runs.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0 || getsockname(listen_fd_, (sockaddr *)&a, &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    thread_ = std::thread([this] { run(); });
}

ScriptPeer::~ScriptPeer()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    if (wake_[1] >= 0) {
        // The byte stays in the pipe, so the wake-up is not lost when it is written just before
        // the thread enters poll.
        char c = 0;
        (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    close_current_locked();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

// Returns once the system has queued the connection, perhaps before the peer accepts it;
// wait_connections tells when it has. The caller closes the socket.
int ScriptPeer::connect_client()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port_);
    if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void ScriptPeer::script(Verb verb, std::vector<Rule> rules)
{
    std::lock_guard<std::mutex> g(lock_);
    // Adds behind rules still unused from earlier calls.
    auto &q = scripts_[verb];
    for (auto &r : rules)
        q.push_back(std::move(r));
}

void ScriptPeer::set_default(Verb verb, Rule rule)
{
    std::lock_guard<std::mutex> g(lock_);
    defaults_[verb] = std::move(rule);
}

std::vector<TestOp> ScriptPeer::received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

bool ScriptPeer::wait_received(size_t n, int wait_ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(wait_ms),
                             [&] { return received_.size() >= n; });
}

bool ScriptPeer::send(const TestOp &op)
{
    return send(std::vector<TestOp>{op});
}

bool ScriptPeer::send(const std::vector<TestOp> &ops)
{
    // All operations are formatted before any is written, so one that cannot be formatted stops
    // the whole send.
    std::string line;
    for (const TestOp &op : ops) {
        std::string one = testproto_format(op);
        if (one.empty())
            return false;
        line += one;
    }
    std::unique_lock<std::mutex> g(lock_);
    // a connection made by connect_client may not be accepted yet
    changed_.wait_for(g, std::chrono::seconds(10), [&] { return conn_fd_ >= 0 || stop_; });
    if (conn_fd_ < 0 || line.empty())
        return false;
    // Written under the lock, so the line cannot mix with an answer from the peer's thread.
    return write_all(conn_fd_, line);
}

void ScriptPeer::drop()
{
    std::lock_guard<std::mutex> g(lock_);
    close_current_locked();
}

int ScriptPeer::connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
}

bool ScriptPeer::wait_connections(int n, int wait_ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return accepted_ >= n; });
}

// Called with lock_ held. Half a line and the delayed answers go with the connection, so neither
// reaches the next one; the received operations and the accept count stay.
void ScriptPeer::close_current_locked()
{
    if (conn_fd_ >= 0) {
        shutdown(conn_fd_, SHUT_RDWR);
        close(conn_fd_);
    }
    conn_fd_ = -1;
    partial_.clear();
    due_.clear();
}

ScriptPeer::Rule ScriptPeer::next_rule(Verb v)
{
    auto &q = scripts_[v];
    // With two rules scripted, the first two operations use them up and the third meets the
    // default, or a plain answer 0 when none was set.
    if (!q.empty()) {
        Rule r = q.front();
        q.pop_front();
        return r;
    }
    auto d = defaults_.find(v);
    return d == defaults_.end() ? Rule{} : d->second;
}

// called with lock_ held
void ScriptPeer::handle(int fd, const TestOp &op)
{
    // The waiting test gets the lock only after this read is worked off, so when wait_received
    // returns, an immediate answer has already been written.
    received_.push_back(op);
    changed_.notify_all();
    if (op.verb == Verb::RESP)
        return;
    Rule r = next_rule(op.verb);
    TestOp resp;
    // The answer carries the operation's own trn, by which the client can match answers that come
    // out of order.
    resp.trn = op.trn;
    resp.verb = Verb::RESP;
    resp.code = r.code;
    resp.id = r.id;
    switch (r.action) {
    case Action::Answer:
        write_all(fd, testproto_format(resp));
        break;
    case Action::Delay:
        // The line is formatted now and written by run() once its time has come.
        due_.push_back({now_ms() + r.delay_ms, testproto_format(resp)});
        break;
    case Action::Silent:
        break;
    case Action::Drop:
        close_current_locked();
        break;
    }
}

void ScriptPeer::run()
{
    for (;;) {
        pollfd fds[3];
        int n = 0;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return;
            // Slot 0 only ends the poll early, since stop_ decides; slot 2 exists only while there
            // is a connection.
            fds[n++] = {wake_[0], POLLIN, 0};
            fds[n++] = {listen_fd_, POLLIN, 0};
            if (conn_fd_ >= 0)
                fds[n++] = {conn_fd_, POLLIN, 0};
            long long now = now_ms();
            // Sleeps until the nearest delayed answer: with 30 ms and 250 ms left, the timeout is
            // 30, and an overdue one makes it 0.
            for (const Due &d : due_) {
                long long left = d.at_ms > now ? d.at_ms - now : 0;
                if (timeout < 0 || left < timeout)
                    timeout = (int)left;
            }
        }
        // short rounds, so that a connection closed by drop() is noticed
        if (timeout < 0 || timeout > 100)
            timeout = 100;
        int rc = poll(fds, (nfds_t)n, timeout);
        if (rc < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> g(lock_);
        if (stop_)
            return;
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The new connection replaces the old one, which is closed only after the accept,
                // so the two never share a descriptor number.
                close_current_locked();
                conn_fd_ = fd;
                accepted_++;
                changed_.notify_all();
            }
        }
        if (rc > 0 && n == 3 && fds[2].fd == conn_fd_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t got = recv(conn_fd_, buf, sizeof buf, 0);
            if (got <= 0) {
                close_current_locked();
            } else {
                int fd = conn_fd_;
                // A Drop rule closes the connection inside handle; the rest of the buffer is then
                // left unread.
                for (ssize_t i = 0; i < got && conn_fd_ == fd; i++) {
                    if (buf[i] != '\n') {
                        partial_.push_back(buf[i]);
                        continue;
                    }
                    TestOp op;
                    std::string line;
                    // Empties partial_ for the next line. A line split over two reads, "AB" and
                    // then "C\n", is parsed as "ABC".
                    line.swap(partial_);
                    if (testproto_parse(line, &op))
                        handle(fd, op);
                }
            }
        }
        long long now = now_ms();
        // Answers due in the same round go out in the order they were queued, not by their times.
        // After an erase, i already stands at the next one.
        for (size_t i = 0; i < due_.size();) {
            if (due_[i].at_ms <= now && conn_fd_ >= 0) {
                write_all(conn_fd_, due_[i].line);
                due_.erase(due_.begin() + (long)i);
            } else {
                i++;
            }
        }
    }
}

} // namespace zorvtest
