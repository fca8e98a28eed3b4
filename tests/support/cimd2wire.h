// CIMD2 frames as a test's peer writes them: STX, the operation code and
// packet number, each parameter as a three-digit code, ":" and its value,
// a TAB after each, the checksum and ETX.
#pragma once
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hexbytes.h"

namespace zorvtest {

// the checksum of the bytes from STX through the last TAB, as two hex digits
inline std::string cimd2_checksum(const std::string &bytes)
{
    return byte_sum_hex(bytes);
}

// a frame around parameters already written out ("021:4917\t033:hi\t"),
// taken as they stand
inline std::string cimd2_packet(int code, int trn, const std::string &params)
{
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", code, trn);
    std::string f = head + params;
    return f + cimd2_checksum(f) + "\x03";
}

inline std::string cimd2_frame(int code, int trn,
                               const std::vector<std::pair<int, std::string>> &fields)
{
    std::string params;
    for (const auto &kv : fields) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", kv.first);
        params += key + kv.second + "\t";
    }
    return cimd2_packet(code, trn, params);
}

} // namespace zorvtest
