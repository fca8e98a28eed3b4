/*
 * Runs a built tool through the shell and plays the management server that such a tool talks to.
 * The server's thread takes one connection at a time, cuts the byte stream into frames, records
 * each and meets it with the next script entry. The recorded frames and the stop flag are shared
 * with the test's thread under one lock. The destructor stops and joins the thread before the
 * listening socket is closed.
 */
#include "tooltest.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "loopbackclient.h"
#include "testutil.h"

namespace zorvtest {

// Inside single quotes the shell leaves all else alone, so only the quote itself needs care: the
// quoting is closed, an escaped quote added and the quoting reopened. it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

ToolRun run_tool(const std::string &dir, const std::string &tool,
                 const std::vector<std::string> &args, const std::string &input)
{
    // ZORVLOGDIR is removed so that a value from the test's own environment does not reach the
    // tool.
    std::string cmd = "env -u ZORVLOGDIR ZORVDIR=" + shell_quote(dir) + " timeout 60 " +
                      shell_quote(std::string(ZORV_BINARY_DIR) + "/" + tool);
    for (const std::string &a : args)
        cmd += " " + shell_quote(a);
    cmd += " <" + (input.empty() ? std::string("/dev/null") : shell_quote(input)) + " 2>&1";
    ToolRun r;
    r.out = run_command(cmd, &r.status);
    // timeout exits with 124 when the time ran out, which is folded into the -1 that run_command
    // gives for a command that did not exit normally.
    if (r.status == 124)
        r.status = -1;
    return r;
}

FakeQapServer::FakeQapServer(std::vector<std::string> script, int port)
    : script_(std::move(script))
{
    if (port == 0) {
        listen_fd_ = listen_loopback(&port_);
    } else {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_fd_ >= 0 && bind(listen_fd_, (sockaddr *)&a, sizeof a) == 0 &&
            listen(listen_fd_, 4) == 0) {
            port_ = port;
        } else if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
    }
    // The thread starts only once the socket listens. If that failed, port_ stays 0 and there is
    // no thread to join.
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

FakeQapServer::~FakeQapServer()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    // The thread looks at stop_ between polls of at most 100 ms, so the join is short. Closing the
    // socket first would leave it polling a descriptor that is no longer its own.
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::vector<QapFrame> FakeQapServer::received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

// With op 7 and the line "1:a" the result is 0x02, "007", a line feed, "1:a", a line feed and
// 0x03.
std::string FakeQapServer::frame(int op, const std::vector<std::string> &lines)
{
    char head[8];
    snprintf(head, sizeof head, "%03d", op);
    std::string f = "\x02" + std::string(head) + "\n";
    for (const std::string &l : lines)
        f += l + "\n";
    return f + "\x03";
}

namespace {

// Expects the bytes from 0x02 up to but not including 0x03. "012" followed by "5:a:b" gives op 12
// and option 5 with the value "a:b", as only the first colon splits. Lines without a colon are
// skipped, and input too short for a header gives a default QapFrame.
QapFrame parse_frame(const std::string &bytes)
{
    QapFrame f;
    // 0x02, three digits, line end, "key:value" lines
    size_t nl = bytes.find('\n');
    if (bytes.size() < 4 || nl == std::string::npos)
        return f;
    f.op = atoi(bytes.substr(1, nl - 1).c_str());
    size_t pos = nl + 1;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            break;
        std::string line = bytes.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            f.options.emplace_back(atoi(line.substr(0, colon).c_str()), line.substr(colon + 1));
        pos = end + 1;
    }
    return f;
}

} // namespace

void FakeQapServer::run()
{
    // Lives outside the connection loop, so a client that reconnects carries on in the script
    // where the last connection left it.
    size_t next = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string buf;
        bool open = true;
        while (open) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (stop_)
                    break;
            }
            pollfd c{fd, POLLIN, 0};
            if (poll(&c, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, (size_t)n);
            size_t end;
            // One read may bring part of a frame or several. Complete ones are handled here in
            // turn, and an unfinished tail waits in buf for the next read.
            while (open && (end = buf.find('\x03')) != std::string::npos) {
                size_t start = buf.find('\x02');
                // When no 0x02 precedes the 0x03, find gives npos or a later position; the empty
                // string then yields a default frame, which is still recorded and still uses up a
                // script entry.
                QapFrame f = parse_frame(start < end ? buf.substr(start, end - start) : "");
                buf.erase(0, end + 1);
                {
                    // Recorded before the reply is written, so a client that has its answer can
                    // count on received() showing the request.
                    std::lock_guard<std::mutex> g(lock_);
                    received_.push_back(f);
                }
                if (next >= script_.size())
                    continue;
                const std::string &reply = script_[next++];
                if (reply == kNoReply)
                    continue;
                if (reply.empty()) {
                    // Ends both loops, and frames still waiting in buf are dropped with the
                    // connection.
                    open = false;
                    break;
                }
                if (write(fd, reply.data(), reply.size()) != (ssize_t)reply.size())
                    open = false;
            }
        }
        close(fd);
    }
}

} // namespace zorvtest
