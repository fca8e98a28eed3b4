/*
 * Makes both ends of a loopback connection in one thread, through a listener that is closed once
 * they are joined.
 */
#include "tcppair.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

TcpPair::TcpPair()
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Port 0 lets the kernel pick a free one, which getsockname reads back for connect.
    if (bind(l, (sockaddr *)&a, sizeof a) == 0 && listen(l, 1) == 0 &&
        getsockname(l, (sockaddr *)&a, &n) == 0) {
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peer >= 0 && connect(peer, (sockaddr *)&a, sizeof a) == 0)
            ours = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(l);
}

TcpPair::~TcpPair()
{
    if (peer >= 0)
        close(peer);
}

bool TcpPair::peer_got_nothing() const
{
    char b;
    // End of stream makes recv return 0, so a closed connection gives false too.
    return recv(peer, &b, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace zorvtest
