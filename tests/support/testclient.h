// A client speaking the tests' own protocol to an INCOMING connector over
// loopback: the session tests drive the gateway's accepting side with it.
#pragma once
#include <string>
#include <vector>

#include "testproto.h"

namespace zorvtest {

class TestClient {
public:
    // connects to 127.0.0.1:port, retrying for up to 5 s while the
    // listener comes up
    explicit TestClient(int port);
    ~TestClient();
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    void hang_up();
    // one whole line; false when it could not be written
    bool send(const TestOp &op);
    // the lines of all of them in one write, as a client that pipelines
    // its window does
    bool send(const std::vector<TestOp> &ops);
    // Waits up to poll_ms for data, reads once and appends every complete
    // operation to *out. False once the gateway closed the connection (or
    // it is hung up); true otherwise, also when nothing came.
    bool read_some(std::vector<TestOp> *out, int poll_ms);

private:
    int fd_ = -1;
    std::string partial_;
};

} // namespace zorvtest
