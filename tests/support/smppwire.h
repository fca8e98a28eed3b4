// SMPP octets as a test's peer writes and reads them on a socket: big-endian
// words, C-octet strings, whole PDUs, and bounded reads of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zorvtest {

std::string u8(int v);
std::string u16(unsigned v);
std::string u32(uint32_t v);
// the big-endian word at offset at of s (s holds at least at + 4 octets)
uint32_t get32(const std::string &s, size_t at);
// a C-octet string: s and its terminating NUL
std::string cs(const std::string &s);
// the listed octets, each taken modulo 256
std::string B(std::initializer_list<int> octets);
// a whole PDU: the header's words with the real length, then body
std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body);

// appends to *out until it holds n octets; false at the end of the stream or
// when limit passes first
bool read_exactly(int fd, std::string *out, size_t n, std::chrono::milliseconds limit);

struct WirePdu {
    uint32_t length = 0, id = 0, status = 0, seq = 0;
    std::string body;
};

// the next PDU from fd; false at the end of the stream, when a read takes
// longer than limit, or for a command_length under 16 or over max_length
bool read_pdu(int fd, WirePdu *p, std::chrono::milliseconds limit, uint32_t max_length = 200000);

} // namespace zorvtest
