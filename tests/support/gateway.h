// The built daemon run by an end-to-end test: a base directory of its own,
// its configuration file (SHMKEY and DEBUG logs first, then the test's
// connectors), started in the foreground and stopped with SIGTERM, or
// killed with SIGKILL and started again on the same stores.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "childproc.h"
#include "testutil.h"

namespace zorvtest {

class Gateway {
public:
    // key: the control segment's, one of the test program's own; users: the
    // users file's text, when the connectors name one; debug_logs false
    // leaves the logs at the daemon's levels and the PDU logs off (a load
    // test, whose every PDU would cost a line)
    Gateway(int key, const std::string &connectors,
            const std::optional<std::string> &users = std::nullopt, bool debug_logs = true);
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // the daemon program to run instead of the built zorvd (a test build
    // of it); set before start
    void use_program(const std::string &path) { program_ = path; }
    // true once the general log says this run of the daemon started (60 s
    // at most)
    bool start();
    // SIGTERM; the exit status (0 also says the sanitizers found nothing)
    int stop();
    // `zorvd --refresh` against the running daemon: the client's exit
    // status, 0 once the daemon has applied the refresh
    int refresh();
    // A reload (the connectors stay open), asked through the control
    // segment as `zorvd --reload` asks, without a client program to start:
    // the daemon serves it within about a tenth of a second. 0 once it has
    // applied it.
    int reload();
    // SIGKILL, and the process reaped
    void crash();
    bool running() { return child_.running(); }
    // the daemon's process id (-1 before start)
    pid_t pid() const { return child_.pid(); }
    std::string log(const std::string &name) const;
    // every log file, whole
    std::string all_logs() const;
    // the PDU log's lines of a connector, from the instance name on
    std::vector<std::string> pdulines(const std::string &connector) const;
    std::string output() const { return child_.output(); }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    int key_;
    std::string program_;
    ChildProcess child_;
};

} // namespace zorvtest
