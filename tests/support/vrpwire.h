// Bytes of the external-server tests: hex text both ways, as the stand-in
// server's case files and records hold them, and a message in the form the
// codec puts on the wire.
#pragma once
#include <cstdlib>
#include <string>

#include "vrp.h"

namespace zorvtest {

inline std::string hex(const std::string &b)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

inline std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// d serialized at log level 5; d is freed
inline std::string vrp_encoded(vrp_data_t *d)
{
    size_t n = 0;
    unsigned char *buf = vrp_serialize(d, &n, 5);
    std::string b((const char *)buf, n);
    free(buf);
    vrp_data_free(d);
    return b;
}

} // namespace zorvtest
