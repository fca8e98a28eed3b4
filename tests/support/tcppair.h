// A connected pair of loopback TCP sockets: one end for the code under test
// (handed over, the taker closes it), the other the test's own peer.
#pragma once

namespace zorvtest {

class TcpPair {
public:
    // ours and peer are -1 when the pair could not be made
    TcpPair();
    ~TcpPair();
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
    // true when nothing has come from our end (a read would block)
    bool peer_got_nothing() const;

    int ours = -1; // not closed here
    int peer = -1;
};

} // namespace zorvtest
