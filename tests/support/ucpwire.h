// UCP frames as a test's peer writes and reads them on a socket: a frame
// built from its fields with the real length and checksum, and a bounded
// read of the next whole frame, split into its header and fields.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zorvtest {

// STX TRN "/" LEN "/" O|R "/" OT "/" fields (each followed by "/")
// checksum ETX, LEN and checksum computed
std::string ucp_frame(int trn, char o_r, int ot, const std::vector<std::string> &fields);

// the fields of an operation 60 that logs oadc in with password (OTON 6,
// ONPI 5, STYP 1, the password in hex, VERS 0100)
std::vector<std::string> ucp_login_fields(const std::string &oadc, const std::string &password);

// the 33 fields of an operation 51 that submits text (MT 3, in hex) from
// oadc to adc, the others empty
std::vector<std::string> ucp_text_fields(const std::string &adc, const std::string &oadc,
                                         const std::string &text);

struct UcpFrame {
    int trn = -1;
    int len = -1;
    char o_r = 0;
    int ot = -1;
    std::vector<std::string> fields; // the data part's fields, without the checksum
    std::string checksum;
    std::string raw; // STX through ETX
    bool checksum_ok = false;
    bool len_ok = false;
    // a field, "" past the last one
    std::string field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};

// The next frame from fd (input before its STX skipped): false at the end
// of the stream or when limit passes before its ETX.
bool read_ucp_frame(int fd, UcpFrame *f, std::chrono::milliseconds limit);

} // namespace zorvtest
