// A scripted modem for the modem tests: tests/support/fakemodem.py run by
// Debian's python3 on the far end of a pty pair made by socat, or on a
// loopback TCP port. The script (JSON, see the Python file) says what the
// modem answers; every command and PDU it received can be read back.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "childproc.h"
#include "testutil.h"

namespace zorvtest {

class FakeModem {
public:
    FakeModem() = default;
    ~FakeModem();
    FakeModem(const FakeModem &) = delete;
    FakeModem &operator=(const FakeModem &) = delete;

    // "" when socat, Debian's python3 and its serial module are all there,
    // else what is missing (the test skips)
    static std::string missing();
    // A pty pair with the modem on its far end; false when it could not be
    // set up. device() is then our end's real path (/dev/pts/N).
    bool start_pty(const std::string &script_json);
    // The modem on a loopback TCP port (port()); false on failure.
    bool start_tcp(const std::string &script_json);
    const std::string &device() const { return device_; }
    int port() const { return port_; }
    // the commands (and "PDU <hex>" lines) received so far
    std::vector<std::string> received() const;
    // waits until the modem has received at least n lines (5 s at most)
    bool wait_received(size_t n) const;
    const TempDir &dir() const { return dir_; }

private:
    bool start_script(const std::vector<std::string> &extra);

    TempDir dir_;
    ChildProcess socat_, modem_;
    std::string device_;
    int port_ = -1;
};

} // namespace zorvtest
