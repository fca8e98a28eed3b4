// Bytes as hex text the way the protocols carry them (UCP's and CIMD2's
// binary fields and checksums, the management protocol's message option)
// and the way a test shows raw bytes: two upper-case digits an octet.
#pragma once
#include <string>

namespace zorvtest {

inline std::string hex_upper(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// the sum of the bytes modulo 256, as two digits: the checksum that ends a
// UCP frame and a CIMD2 frame
inline std::string byte_sum_hex(const std::string &bytes)
{
    unsigned char sum = 0;
    for (unsigned char c : bytes)
        sum = (unsigned char)(sum + c);
    return hex_upper(std::string(1, (char)sum));
}

} // namespace zorvtest
