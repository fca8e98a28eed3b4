/*
 * Builds SMPP octets in strings and reads whole PDUs back from a socket. pdu() joins four u32()
 * words and the body; read_pdu() takes the same layout apart with read_exactly() and get32().
 */
#include "smppwire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace zorvtest {

std::string u8(int v)
{
    return std::string(1, (char)(v & 0xFF));
}

std::string u16(unsigned v)
{
    return std::string{(char)(v >> 8), (char)v};
}

std::string u32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

uint32_t get32(const std::string &s, size_t at)
{
    // Read as unsigned char, an octet such as 0xFF counts as 255 and not as a negative number that
    // would spoil the OR.
    const unsigned char *u = (const unsigned char *)s.data() + at;
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

std::string cs(const std::string &s)
{
    return s + std::string(1, '\0');
}

std::string B(std::initializer_list<int> octets)
{
    std::string s;
    for (int o : octets)
        s += (char)o;
    return s;
}

std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body)
{
    // The length counts the header too: a body of 5 octets gives 21.
    return u32((uint32_t)body.size() + 16) + u32(id) + u32(status) + u32(seq) + body;
}

bool read_exactly(int fd, std::string *out, size_t n, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (out->size() < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[8192];
        // Asks only for what is still missing, so octets of a following PDU stay in the socket.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
        if (got <= 0)
            return false;
        out->append(buf, (size_t)got);
    }
    return true;
}

bool read_pdu(int fd, WirePdu *p, std::chrono::milliseconds limit, uint32_t max_length)
{
    std::string head;
    if (!read_exactly(fd, &head, 16, limit))
        return false;
    p->length = get32(head, 0);
    p->id = get32(head, 4);
    p->status = get32(head, 8);
    p->seq = get32(head, 12);
    p->body.clear();
    // Checked before the subtraction below, which would wrap for a length under 16; exactly 16
    // asks for an empty body and succeeds at once.
    if (p->length < 16 || p->length > max_length)
        return false;
    return read_exactly(fd, &p->body, p->length - 16, limit);
}

} // namespace zorvtest
