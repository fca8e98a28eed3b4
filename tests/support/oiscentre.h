// A scripted OIS message centre on loopback TCP, written from the frame
// layout alone (no OIS centre is packaged): it listens on 127.0.0.1 (port
// 0), takes one connection at a time and answers what a client sends:
// LOGIN with a LOGIN_RESP of the scripted RESULT (or none at all),
// SUBMITSM and EXTSUBMITSM with RESULT 0, the scripted SMSCREFNO and a
// zero ACCEPTTIME. Responses and other requests are recorded and never
// answered. The test can push frames of its own (a DELIVERSM) and read
// back, in order, every frame received. The centre runs on a thread of its
// own; every member is safe to call from the test's threads.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

// one frame: trn, result flag, operation and the data part
struct OisFrame {
    uint32_t trn = 0;
    int result = 0;
    int op = 0;
    std::string data;
};

// little-endian integers of 1, 2 and 4 octets
std::string ois_le(uint32_t v, int size);
// the whole frame: header (trn, flag, op, 00 00, data length) and data
std::string ois_wire(const OisFrame &f);
// an address field: length (characters + 2), type byte, plan byte, text
std::string ois_address(const std::string &addr, int type_byte, int plan_byte);
// the next frame from fd; false at the end of the stream or after limit_ms
bool ois_read_frame(int fd, OisFrame *f, int limit_ms);

// A SUBMITSM data part as a client writes it: the fields a test may set,
// the rest (DUPMSGBEHAVIOR 2, DCS 0, no sub-logical SME number) fixed.
struct OisSubmit {
    std::string dest = "4930222", source = "4930111", text = "hi";
    uint32_t smerefno = 99;
    int dest_type = 0x90, source_type = 0x90, plan = 0x01;
    int priority = 1;
    std::string vp = std::string(1, '\0'); // VPTYPE 0
    int srr = 0, pid = 0, options = 0x08;
    std::string data() const;
};

class OisCentre {
public:
    OisCentre();
    ~OisCentre();
    OisCentre(const OisCentre &) = delete;
    OisCentre &operator=(const OisCentre &) = delete;

    int port() const { return port_; }
    // RESULT of the LOGIN_RESP; -1 answers with an empty data part
    void set_login_result(int result);
    void set_smscrefno(uint32_t ref);
    // writes a frame to the current connection: false without one
    bool send(const OisFrame &f);
    std::vector<OisFrame> received() const;
    // waits until at least n frames were received (true), or up to wait_ms
    bool wait_received(size_t n, int wait_ms = 10000) const;
    // waits for a connection (true), or up to wait_ms
    bool wait_connected(int wait_ms = 10000) const;

private:
    void run();
    void handle(int fd, const OisFrame &f);

    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    int conn_fd_ = -1;
    std::string partial_;
    int login_result_ = 0;
    uint32_t smscrefno_ = 1;
    std::vector<OisFrame> received_;
};

} // namespace zorvtest
