// Running the management tools (zorvclient, zorvsend, zorvstat) as an
// operator or a script would, and a scripted management server for the
// replies a real daemon does not give on demand.
#pragma once
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qapsession.h" // QapFrame: the frames the server records

namespace zorvtest {

struct ToolRun {
    int status = -1; // exit status, -1 when killed or timed out
    std::string out; // standard output and error together
};

// The built tool run with ZORVDIR=dir and the arguments (each quoted),
// standard input from the file input (/dev/null when empty), at most 60 s.
ToolRun run_tool(const std::string &dir, const std::string &tool,
                 const std::vector<std::string> &args, const std::string &input = "");

// A word for sh: in single quotes.
std::string shell_quote(const std::string &s);

// A management server on a loopback port: every frame it reads from a
// client is recorded and met by the next reply of the script (a whole
// frame's bytes; kNoReply: none; an empty reply closes the connection;
// past the script's end: no answer). Connections are served one after the
// other.
class FakeQapServer {
public:
    // port 0: one the system chooses; port() is 0 when the port is taken
    explicit FakeQapServer(std::vector<std::string> script, int port = 0);
    ~FakeQapServer();
    FakeQapServer(const FakeQapServer &) = delete;
    FakeQapServer &operator=(const FakeQapServer &) = delete;
    int port() const { return port_; }
    std::vector<QapFrame> received() const;
    // a reply frame: the operation and "key:value" lines
    static std::string frame(int op, const std::vector<std::string> &lines);
    static inline const std::string kNoReply = "-";

private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::vector<std::string> script_;
    mutable std::mutex lock_;
    std::vector<QapFrame> received_;
    std::thread thread_;
};

} // namespace zorvtest
