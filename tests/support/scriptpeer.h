// A scripted peer of the test protocol on loopback TCP: it listens on
// 127.0.0.1 (port 0), accepts one connection at a time and answers every
// operation it reads as the test told it: at once, after a delay, with a
// refusal code, not at all, or by dropping the connection. The test can
// also push operations of its own (a DELIVER) and read back, in order,
// everything the peer received. The peer runs on a thread of its own;
// every member is safe to call from the test's threads.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testproto.h"

namespace zorvtest {

class ScriptPeer {
public:
    enum class Action {
        Answer, // RESP code [id] at once
        Delay,  // RESP code [id] after delay_ms; later operations are read meanwhile
        Silent, // no answer
        Drop,   // close the connection without answering
    };
    struct Rule {
        Action action = Action::Answer;
        int code = 0;     // 0 accepted; anything else refuses
        std::string id;   // the message id given back ("" none)
        int delay_ms = 0; // Delay only
    };
    static Rule answer(int code = 0, std::string id = "") { return {Action::Answer, code, std::move(id), 0}; }
    static Rule delay(int ms, int code = 0, std::string id = "") { return {Action::Delay, code, std::move(id), ms}; }
    static Rule silent() { return {Action::Silent, 0, "", 0}; }
    static Rule hang_up() { return {Action::Drop, 0, "", 0}; }

    ScriptPeer();
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer &) = delete;
    ScriptPeer &operator=(const ScriptPeer &) = delete;

    int port() const { return port_; }
    // A connected socket to the peer (close-on-exec), or -1; the peer
    // takes it as its current connection.
    int connect_client();

    // The next operations of a verb meet these rules in order; once they
    // are used up, the verb's default rule (at first: answer 0) applies.
    // RESP lines from the client are recorded and never answered.
    void script(Verb verb, std::vector<Rule> rules);
    void set_default(Verb verb, Rule rule);

    // Everything received so far, in order (malformed lines are skipped).
    std::vector<TestOp> received() const;
    // Waits until at least n operations were received (true), or up to
    // wait_ms for them (false).
    bool wait_received(size_t n, int wait_ms = 10000) const;
    // Writes an operation to the current connection: false without one.
    bool send(const TestOp &op);
    // Writes the operations in one write (one read of the other side).
    bool send(const std::vector<TestOp> &ops);
    // Closes the current connection.
    void drop();
    // Connections accepted so far.
    int connections() const;
    // Waits until at least n connections were accepted (true), or up to
    // wait_ms for them (false).
    bool wait_connections(int n, int wait_ms = 10000) const;

private:
    void run();
    void handle(int fd, const TestOp &op);
    void close_current_locked();
    Rule next_rule(Verb v);

    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    int conn_fd_ = -1;
    int accepted_ = 0;
    std::string partial_;
    std::vector<TestOp> received_;
    std::map<Verb, std::deque<Rule>> scripts_;
    std::map<Verb, Rule> defaults_;
    struct Due {
        long long at_ms;
        std::string line;
    };
    std::vector<Due> due_; // delayed answers of the current connection
};

} // namespace zorvtest
