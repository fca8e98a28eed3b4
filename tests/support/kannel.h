// Kannel's bearerbox and smsbox as peers of an end-to-end test: a
// configuration of the test's own (ports, logs and the message store under
// its temporary directory), the smsc groups the test gives, a sendsms user
// "tester" and a catch-all service that calls a loopback HTTP server of the
// test with every message Kannel receives. Both boxes run as children of
// the test and are stopped by their pids.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "childproc.h"
#include "loopbackhttp.h"
#include "testutil.h"

namespace zorvtest {

// One message that reached the service URL of the default template: its
// text in UTF-8 (Kannel's charset undone), coding, addresses and header.
struct KannelMo {
    std::string text;
    int coding = -1;
    std::string from, to, udh;
};

class Kannel {
public:
    // the service URL: the sink's path and query, with Kannel's escapes
    static constexpr const char *kMoAll = "/mo?text=%b&coding=%c&charset=%C&from=%p&to=%P&udh=%u";

    Kannel(const TempDir &tmp, Ports &ports);
    ~Kannel();
    Kannel(const Kannel &) = delete;
    Kannel &operator=(const Kannel &) = delete;

    // bearerbox and smsbox of Debian's kannel package are there
    static bool installed();

    // Writes the configuration and starts bearerbox. smsc_groups: the
    // "group = smsc" sections; sendsms_extra: more lines of the sendsms
    // user's group; mo_path: the service URL's path and query on the sink.
    bool start_bearerbox(const std::string &smsc_groups, const std::string &sendsms_extra = "",
                         const std::string &mo_path = "/mo?text=%a&from=%p&to=%P");
    // Starts smsbox: true once it has reached bearerbox (30 s at most).
    bool start_smsbox();
    bool bearerbox_running() { return bearerbox_.running(); }
    bool smsbox_running() { return smsbox_.running(); }

    // A sendsms request with the query's parameters (user and password are
    // added), tried again until smsbox accepts it (30 s at most); its answer.
    std::string sendsms(const std::string &query);

    LoopbackHttpServer &sink() { return sink_; }
    // the messages that reached the service URL made from kMoAll, in order
    std::vector<KannelMo> mo() const;
    // the text of the first of them that went to the address, "(none)"
    // before one did
    std::string mo_text_to(const std::string &to) const;
    // the sink's request targets, one a line (for failure messages)
    std::string targets() const;
    std::string bearerbox_log() const;
    std::string smsbox_log() const;
    void stop();

private:
    const TempDir &tmp_;
    int admin_, box_, sendsms_;
    LoopbackHttpServer sink_;
    ChildProcess bearerbox_, smsbox_;
};

// the query's parameters, percent-decoded ('+' a blank)
std::map<std::string, std::string> parse_query(const std::string &target);

// A text of the interop tables: what a peer gives (UTF-8) and must arrive
// as it was; ucs2 when it goes as UCS-2.
struct InteropText {
    std::string name;
    std::string text;
    bool ucs2;
};
// GSM letters, extension characters, "_", national letters and Greek
// capitals, a GSM text with extension characters, UCS-2 with an emoji
// and a text of 400 characters
const std::vector<InteropText> &interop_texts();

// UTF-8 to UTF-16BE (surrogate pairs beyond the BMP) and back
std::string utf16be(const std::string &utf8);
std::string utf16be_to_utf8(const std::string &bytes);

// Prints one cell of an interop table for the run's record: where (peer,
// direction, text) and what was seen there, long runs of text shortened.
void interop_cell(const std::string &where, const std::string &what);

} // namespace zorvtest
