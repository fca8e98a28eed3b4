// npm's smpp package as a peer of the end-to-end tests, through
// tests/fixtures/smpp-peer.js: its centres started, and what its client
// mode prints read back (the ids its submit_sm_resps carried and the
// deliver_sm it was given, as receipts).
#pragma once

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "childproc.h"
#include "logtest.h"
#include "testutil.h"

namespace zorvtest {

inline const std::string kSmppPeer = ZORV_SOURCE_DIR "/tests/fixtures/smpp-peer.js";

// the package at the version the peer script is written for
inline bool have_npm_smpp()
{
    int status = -1;
    std::string v = run_command("node '" + kSmppPeer + "' version 2>/dev/null", &status);
    return status == 0 && v.find("0.5.1") != std::string::npos;
}

// npm's centres in one process, one listening port per entry of plan (a
// JSON array, see tests/fixtures/smpp-peer.js); the ports in plan order,
// empty when they did not all come up within 30 s
inline std::vector<int> start_npm_centres(ChildProcess *centres, const std::string &plan,
                                          size_t count, const std::string &out)
{
    std::vector<int> ports(count, -1);
    if (!centres->start({"node", kSmppPeer, "server", plan}, out))
        return {};
    if (!eventually([&] {
            return centres->output().find("listening " + std::to_string(count - 1) + " ") !=
                   std::string::npos;
        }, std::chrono::seconds(30)))
        return {};
    for (const std::string &l : split_lines(centres->output())) {
        int i = -1, p = -1;
        if (sscanf(l.c_str(), "listening %d %d", &i, &p) == 2 && i >= 0 && (size_t)i < count)
            ports[(size_t)i] = p;
    }
    return ports;
}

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
