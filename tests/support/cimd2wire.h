// CIMD2 frames as a test's peer writes them: STX, the operation code and
// packet number, each parameter as a three-digit code, ":" and its value,
// a TAB after each, the checksum and ETX.
#pragma once
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zorvtest {

// the checksum of the bytes from STX through the last TAB, as two hex digits
inline std::string cimd2_checksum(const std::string &bytes)
{
    unsigned sum = 0;
    for (unsigned char c : bytes)
        sum += c;
    char x[3];
    snprintf(x, sizeof x, "%02X", sum & 0xff);
    return x;
}

inline std::string cimd2_frame(int code, int trn,
                               const std::vector<std::pair<int, std::string>> &fields)
{
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", code, trn);
    std::string f = head;
    for (const auto &kv : fields) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", kv.first);
        f += key + kv.second + "\t";
    }
    return f + cimd2_checksum(f) + "\x03";
}

} // namespace zorvtest
