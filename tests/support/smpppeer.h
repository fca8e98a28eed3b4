// Reading what tests/fixtures/smpp-peer.js prints in client mode: the ids
// its submit_sm_resps carried and the deliver_sm it was given, as receipts.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "logtest.h"
#include "testutil.h"

namespace zorvtest {

inline std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// a field of a peer's line ("name=value"), "" when absent
inline std::string peer_field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(^| )" + name + "=([^ ]*)")))
        return "";
    return m[2].str();
}

// A deliver_sm the client got: its text, the text's id ("id:<id> ..."),
// receipted_message_id (NUL taken off, when it ended in one),
// message_state, esm_class, data_coding and addresses.
struct PeerReceipt {
    std::string text, text_id, tlv, state, esm, dcs, src, dst;
    bool nul = false;
};

// the client's deliver_sm in order of arrival, and the ids its
// submit_sm_resps carried in order
inline void parse_peer_client(const std::string &out, std::vector<std::string> *answered,
                              std::vector<PeerReceipt> *receipts)
{
    for (const std::string &l : split_lines(out)) {
        if (l.rfind("pdu submit_sm_resp status=0 ", 0) == 0)
            answered->push_back(peer_field(l, "message_id"));
        if (l.rfind("msg c deliver_sm ", 0) != 0)
            continue;
        PeerReceipt r;
        r.text = unhex(peer_field(l, "sm"));
        std::smatch m;
        if (std::regex_search(r.text, m, std::regex("^id:([^ ]*) ")))
            r.text_id = m[1].str();
        std::string tlv = unhex(peer_field(l, "receipted_message_id"));
        r.nul = !tlv.empty() && tlv.back() == '\0';
        r.tlv = r.nul ? tlv.substr(0, tlv.size() - 1) : tlv;
        r.state = peer_field(l, "message_state");
        r.esm = peer_field(l, "esm");
        r.dcs = peer_field(l, "dcs");
        r.src = peer_field(l, "src");
        r.dst = peer_field(l, "dst");
        receipts->push_back(r);
    }
}

} // namespace zorvtest
