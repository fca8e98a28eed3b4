// Peer programs started by the tests (socat, openssl s_server, ...) and
// loopback ports for them.
#pragma once
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zorvtest {

// One child process with standard input from /dev/null and standard output
// and error into a file. Stopped (SIGTERM, then SIGKILL) when destroyed.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // argv[0] is looked up on PATH. false when the process cannot start.
    bool start(const std::vector<std::string> &argv, const std::string &outfile);
    // Waits until the output file contains text; false when the process
    // ended first or the time ran out.
    bool wait_for_output(const std::string &text, int timeout_ms);
    // The output so far.
    std::string output() const;
    // Waits for the end of the process: its exit status, or -1 when it
    // was still running after timeout_ms or ended by a signal.
    int wait(int timeout_ms);
    bool running();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outfile_;
};

// A TCP port on the loopback address that was free a moment ago, below the
// kernel's range for outgoing connections and reserved for this process
// against other test programs (never handed out twice); -1 when none is
// left.
int free_tcp_port(const char *ip = "127.0.0.1");

// loopback ports free a moment ago, none handed out twice
class Ports {
public:
    int next()
    {
        int p = free_tcp_port();
        while (p <= 0 || used_.count(p))
            p = free_tcp_port();
        used_.insert(p);
        return p;
    }

private:
    std::set<int> used_;
};

} // namespace zorvtest
