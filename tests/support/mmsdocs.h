// Helpers of the MMS document tests: connectors of the MMS protocols,
// entries with their MMS, golden files of sections, and the external
// readers (xmllint, Python's email package) the documents are checked by.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "connector.h"
#include "mime.h"
#include "mm1.h"
#include "queue.h"
#include "vbuf.h"

namespace zorvtest {

struct Vbuf {
    vbuf_t v;
    Vbuf() { vbuf_init0(&v); }
    explicit Vbuf(const std::string &s)
    {
        vbuf_init0(&v);
        vbuf_append2(&v, s.data(), (int)s.size());
    }
    ~Vbuf() { vbuf_freeptr(&v); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
    vbuf_t *operator&() { return &v; }
    std::string str() const { return v.ptr ? std::string(v.ptr, v.len) : std::string(); }
};

// An entry with the given id text and its MMS (bound to it). The MMS body,
// when made, holds named parts, so that every written Content-Id is fixed.
struct MmsEntry {
    QE *qe = nullptr;
    mms_t *mms = nullptr;
    explicit MmsEntry(const char *id);
    ~MmsEntry();
    MmsEntry(const MmsEntry &) = delete;
    MmsEntry &operator=(const MmsEntry &) = delete;
    // a SMIL presentation, a text and an image; without the SMIL part
    // when smil is false
    void add_body(bool smil);
};

// Settings of a test connector of an MMS protocol; pointers may be NULL.
struct MmsConnector {
    const char *name;
    int protocol;
    int subprotocol = SUBPROTOCOL_DEFAULT;
    const char *interfaceversion = nullptr;
    const char *vaspid = nullptr;
    const char *vasid = nullptr;
    const char *senderaddress = nullptr;  // SENDERADDRESS option
    const char *dlraddress = nullptr;     // DEFAULT_DLRADDRESS option
    const char *mimeboundary = nullptr;
    int smscop = 1;
    int max_vp = -1;
    int force_dlr_out = -1;
    bool usedeltime = false;
};
// Creates, publishes and registers the connector; its dummy instance.
connectorchild_t *make_mms_connector(const MmsConnector &c);

// Sections of a golden file: "=== name ===\n" lines, each followed by the
// section's bytes and one line feed. With ZORV_UPDATE_GOLDEN set in the
// environment the file is written from the sections given instead of
// compared; the test then fails, so that no run passes by writing.
class Golden {
public:
    explicit Golden(const std::string &relpath); // under tests/data
    ~Golden();
    Golden(const Golden &) = delete;
    Golden &operator=(const Golden &) = delete;
    // compares (or records) one section
    void check(const std::string &name, const std::string &actual);

private:
    std::string path_;
    bool update_;
    std::map<std::string, std::string> want_;
    std::vector<std::pair<std::string, std::string>> got_;
};

std::string data_path(const std::string &relpath); // under tests/data

// xmllint over the document: --noout --nonet, plus the given options (a
// schema or DTD check); "" when it passes, else its output.
std::string xmllint(const std::string &doc, const std::string &options = "");

// Debian's python3 (its email package); empty when it is not installed.
extern const char PYTHON[];
// The MIME tree the email package reads from the mail, one line per part,
// depth first: depth|type|type param|start param|Content-Id|name|payload
// (decoded, as text) or "-" for a multipart; defects on lines of their own.
std::string python_mime_view(const std::string &mail);
// The decoded payload of the first part of the content type in the mail.
std::string python_part_payload(const std::string &mail, const std::string &type);

// The text between the first `from' and the following `to' ("" when absent).
std::string between(const std::string &s, const std::string &from, const std::string &to);

// An m-send-req from 4670000099 to the recipients, transaction tx-9, with
// one text part; other message types carry only the header fields.
std::string send_req(const std::vector<std::string> &to, int type = 0x80);

} // namespace zorvtest
