// The GSM modem connector against a scripted modem: on a socat pty pair
// (the serial modem) and on a loopback TCP port (the network modem). Its
// PDUs are read back with Debian's python3-gammu, and gammu's PDUs are
// listed by the modem.
// zorv-real: gsm modem
// zorv-wrap: connector_handle_received ct_update_for_outgoing
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "fakemodem.h"
#include "gateway.h"
#include "gsm.h"
#include "hexbytes.h"
#include "io.h"
#include "charset.h"
#include "lock.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "memory.h"
#include "modem.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "smpppeer.h"
#include "kannel.h"
#include "testutil.h"
#include "udh.h"
#include "url.h"
#include "vbuf.h"

using zorvtest::hex_upper;

namespace {

const char kPython[] = "/usr/bin/python3";

std::mutex g_lock;
int g_received_rc = 0;
std::vector<std::string> g_received; // the texts handed in
// the same entries in UTF-8 (from their charset), with their concatenation
// sequence (0 for none)
std::vector<std::pair<int, std::string>> g_received_utf8;

bool have_gammu()
{
    int status = -1;
    zorvtest::run_command(std::string(kPython) + " -c 'import gammu' 2>/dev/null", &status);
    return status == 0;
}

std::string run_python(const zorvtest::TempDir &dir, const std::string &script,
                       const std::string &arg)
{
    zorvtest::write_file(dir.file("run.py"), script);
    int status = -1;
    std::string out =
        zorvtest::run_command(std::string(kPython) + " " + dir.file("run.py") + " " + arg, &status);
    return status == 0 ? out : "FAILED: " + out;
}

// A DELIVER from gammu with its service-centre field, as a modem lists it.
std::string gammu_deliver(const zorvtest::TempDir &dir, const std::string &number,
                          const std::string &text)
{
    std::string out = run_python(dir, R"(
import gammu, sys, datetime
t = datetime.datetime(2024, 1, 2, 3, 4, 5)
sms = {'Number': sys.argv[1], 'SMSC': {'Location': 0, 'Number': '+4412'},
       'Coding': 'Default_No_Compression', 'Folder': 0, 'Location': 0, 'Class': -1,
       'State': 'UnRead', 'Type': 'Deliver', 'DateTime': t, 'SMSCDateTime': t,
       'Text': sys.argv[2]}
print(gammu.EncodePDU(sms, 'Deliver').hex().upper())
)",
                                 number + " '" + text + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The fields of an SMS-SUBMIT as the modem got it (service-centre part
// first): destination digits, coding scheme, TP-UDL and the header in hex.
struct Submitted {
    std::string dest, dcs, udl, udh, pdu;
};

Submitted parse_submit(const std::string &pdu)
{
    Submitted s;
    s.pdu = pdu;
    size_t at = 2 + 2 * (size_t)strtol(pdu.substr(0, 2).c_str(), nullptr, 16);
    int fo = (int)strtol(pdu.substr(at, 2).c_str(), nullptr, 16);
    at += 4; // first octet, message reference
    int digits = (int)strtol(pdu.substr(at, 2).c_str(), nullptr, 16);
    std::string swapped = pdu.substr(at + 4, (size_t)(digits + 1) / 2 * 2);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) {
        s.dest += swapped[i + 1];
        if (swapped[i] != 'F')
            s.dest += swapped[i];
    }
    at += 4 + swapped.size() + 2; // length, type, digits, PID
    s.dcs = pdu.substr(at, 2);
    s.udl = pdu.substr(at + 4, 2); // after the relative validity
    if (fo & 0x40) {
        int h = (int)strtol(pdu.substr(at + 6, 2).c_str(), nullptr, 16);
        s.udh = pdu.substr(at + 6, (size_t)(h + 1) * 2);
    }
    return s;
}

// the texts gammu reads from PDUs (service-centre part first), in UTF-8
std::vector<std::string> gammu_texts(const zorvtest::TempDir &dir, const std::vector<std::string> &pdus)
{
    std::string list;
    for (const std::string &p : pdus)
        list += p + "\n";
    zorvtest::write_file(dir.file("pdus"), list);
    std::string out = run_python(dir, R"(
import gammu, sys
for line in open(sys.argv[1]):
    d = gammu.DecodePDU(bytes.fromhex(line.strip()), True)
    print(d['Text'].encode('utf-8', 'surrogatepass').hex())
)",
                                 dir.file("pdus"));
    std::vector<std::string> texts;
    for (const std::string &h : zorvtest::split_lines(out)) {
        // gammu decodes a text with extension characters into as many
        // characters as septets: what follows its end is a NUL and noise
        std::string t = zorvtest::unhex(h);
        t = t.substr(0, t.find('\0'));
        texts.push_back(t);
    }
    return texts;
}

std::string ucs2_of(const std::string &utf8)
{
    return zorvtest::utf16be(utf8);
}

bool daemon_peers_missing(std::string *why)
{
    if (access(ZORV_BINARY_DIR "/zorvd", X_OK) != 0)
        *why = "zorvd is not built in this build type";
    else if (!(*why = zorvtest::FakeModem::missing()).empty())
        ;
    else if (!zorvtest::have_npm_smpp())
        *why = "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    else if (!have_gammu())
        *why = "python3-gammu is not installed for /usr/bin/python3";
    return !why->empty();
}

} // namespace

extern "C" int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
    if (id)
        memset(id, 0, sizeof *id);
    const char *p = nullptr;
    int len = 0;
    qe_get_message(qe, &p, &len);
    vbuf_t utf8;
    vbuf_init0(&utf8);
    xstrcharset2(p ? p : "", p ? len : 0, qe_option_getint(qe, QAP_OPTION_CHARCODE, 0),
                 CHARCODE_UTF8, &utf8);
    std::lock_guard<std::mutex> g(g_lock);
    g_received.push_back(p ? std::string(p, (size_t)len) : "");
    g_received_utf8.emplace_back(qe->udh && qe->udh->concatseq > 0 ? qe->udh->concatseq : 0,
                                 std::string(vbuf_notnull(&utf8), utf8.len));
    vbuf_freeptr(&utf8);
    qe_free(qe);
    return g_received_rc;
}

// Armed with n: the n-th per-pass check from then on tells the loop to
// stop, as the framework does when the instance must terminate.
std::atomic<int> g_stop_at{0};

extern "C" int __real_ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
extern "C" int __wrap_ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue)
{
    int rc = __real_ct_update_for_outgoing(ct, dobreak, docontinue);
    if (g_stop_at.load() > 0 && --g_stop_at == 0) {
        if (dobreak)
            *dobreak = 1;
        return 1;
    }
    return rc;
}

namespace {

enum class Line { PTY, TCP };

// the lock-file name of a device under /dev: "pts_3" for /dev/pts/3
std::string lock_name(const std::string &device)
{
    std::string name = device.substr(5);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

class GsmConnector : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        std::string why = zorvtest::FakeModem::missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        zorvtest::neighbours().reset();
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_received.clear();
            g_received_utf8.clear();
            g_received_rc = 0;
        }
        log_ = std::make_unique<zorvtest::LogService>(dir_.file("log"));
        lockdir_ = dir_.file("lock");
        ASSERT_EQ(mkdir(lockdir_.c_str(), 0755), 0);
        lock_set_dir(lockdir_.c_str());
    }

    void TearDown() override
    {
        release();
        lock_set_dir(nullptr);
        log_.reset();
    }

    void release()
    {
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        if (cc_) {
            if (cc_->FD->line) {
                modem_disconnect(cc_, 0);
            } else {
                connector_disconnect(cc_);
            }
        }
        cc_ = nullptr;
        connector_pins_drop();
        zorvtest::release_connectors();
        modem_.reset();
    }

    // A GSM connector with one instance on a fresh scripted modem.
    void make(Line line, const std::string &script,
              const std::function<void(connconf_t *)> &more = {}, int flags0 = CONN_F_PDULOG)
    {
        release();
        connector_init();
        modem_ = std::make_unique<zorvtest::FakeModem>();
        ASSERT_TRUE(line == Line::PTY ? modem_->start_pty(script) : modem_->start_tcp(script));
        c_ = connector_create("G");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_GSM;
        connector_add(c_);
        gsm_func_setup(c_);
        connconf_t *d = connector_conf_begin(c_);
        d->instances = 1;
        d->modem_bps = 9600;
        d->messagelength = 160;
        d->supported_output_encodings = 0x12; // GSM's: GSM 7-bit and UCS-2
        if (line == Line::PTY) {
            d->conntype = CONNECTOR_CONNTYPE_MODEM;
            d->modem = xstrdup(modem_->device().substr(5).c_str());
        } else {
            d->conntype = CONNECTOR_CONNTYPE_TCP;
            std::string address = "127.0.0.1:" + std::to_string(modem_->port());
            d->address = xstrdup(address.c_str());
            d->full_url = url_create(address.c_str());
        }
        if (more)
            more(d);
        connector_conf_publish(c_);
        connector_setflags(c_, 0, flags0);
        cc_ = connector_createchild(c_);
        if (line == Line::PTY)
            cc_->FD->line = xstrdup(modem_->device().c_str());
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // the commands after the serial line's own "AT" and init string
    std::vector<std::string> commands() const
    {
        std::vector<std::string> all = modem_->received();
        if (!all.empty() && all[0] == "AT")
            all.erase(all.begin(), all.begin() + std::min<size_t>(2, all.size()));
        return all;
    }

    // the same, read once (after something logged later was seen)
    bool logged_now(const std::string &file, const std::string &what) const
    {
        for (const std::string &l : log_->lines(file))
            if (l.find(what) != std::string::npos)
                return true;
        return false;
    }

    int count_logged(const std::string &file, const std::string &what) const
    {
        int n = 0;
        for (const std::string &l : log_->lines(file))
            n += l.find(what) != std::string::npos;
        return n;
    }

    int count(const std::string &command) const
    {
        int n = 0;
        for (const std::string &c : modem_->received())
            n += c == command;
        return n;
    }

    // the log lines (general or the connector's PDU log) holding what
    bool logged(const std::string &file, const std::string &what) const
    {
        return zorvtest::eventually(
            [&] {
                for (const std::string &l : log_->lines(file))
                    if (l.find(what) != std::string::npos)
                        return true;
                return false;
            },
            std::chrono::seconds(3));
    }

    // one entry sent with connector_send, which splits it and hands the
    // part to gsm_send
    int send(const std::string &dest, const std::string &text, int charcode = CHARCODE_LATIN1,
             int original = 0)
    {
        QE *qe = qe_create();
        qe_option_replace(qe, QAP_OPTION_DESTADDR, dest.c_str());
        qe_option_replace(qe, QAP_OPTION_MESSAGE, text.c_str());
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, charcode);
        if (original)
            qe_option_replaceint(qe, QAP_OPTION_ORIGINAL_CHARCODE, original);
        connector_event_t event = CONNECTOR_EVENT_SEND;
        vbuf_t error;
        vbuf_init0(&error);
        int rc = connector_send(ct_, qe, &event, &error);
        vbuf_freeptr(&error);
        qe_free(qe);
        return rc;
    }

    // one part handed to gsm_send as the framework's split leaves it
    int send_part(const std::string &dest, const std::string &text, int charcode,
                  const std::string &udhbin)
    {
        QE *qe = qe_create();
        qe_option_replace(qe, QAP_OPTION_DESTADDR, dest.c_str());
        qepdu_t *part = qepdu_create();
        part->qe = qe;
        part->seqno = 1;
        part->charcode = charcode;
        vbuf_append(&part->destaddr, dest.c_str());
        vbuf_append2(&part->msg, text.data(), (int)text.size());
        if (!udhbin.empty())
            part->udh = udh_parse(nullptr, udhbin.data(), nullptr, (int)udhbin.size());
        int rc = gsm_send(ct_, part);
        if (rc != 0)
            qepdu_free(part);
        qe_free(qe);
        return rc;
    }

    // the PDU the modem received last, "" when none
    std::string last_pdu() const
    {
        std::string pdu;
        for (const std::string &c : modem_->received())
            if (c.rfind("PDU ", 0) == 0)
                pdu = c.substr(4);
        return pdu;
    }

    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::string lockdir_;
    std::unique_ptr<zorvtest::FakeModem> modem_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

const char kCpms[] = R"("AT+CPMS=*": ["+CPMS: 1,30,1,30", "OK"])";

// RING before the OK to ATE0 is skipped; the store and PDU mode follow, on
// both kinds of line; the commands and replies go to the PDU log.
TEST_F(GsmConnector, Initialisation)
{
    struct Case {
        Line line;
        const char *store;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {Line::PTY, "ME", {"ATE0", "AT+CPMS=\"ME\",\"ME\"", "AT+CMGF=0"}},
        {Line::PTY, "SM", {"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0"}},
        {Line::TCP, "SM", {"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0"}},
        {Line::TCP, nullptr, {"ATE0", "AT+CMGF=0"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.line == Line::PTY ? "pty " : "tcp ") + (k.store ? k.store : "-"));
        make(k.line, std::string(R"({"replies": {"ATE0": ["RING", "OK"], )") + kCpms + "}}",
             [&](connconf_t *d) {
                 if (k.store)
                     d->gsmstore = xstrdup(k.store);
             });
        ASSERT_EQ(gsm_init(ct_), 0);
        EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
        EXPECT_EQ(commands(), k.sent);
        EXPECT_TRUE(logged("pdu.G", "Write: `ATE0'"));
        EXPECT_TRUE(logged("pdu.G", "Read: `RING' (status 2)"));
        EXPECT_TRUE(logged("pdu.G", "Read: `OK' (status 0)"));
        // the event of a successful initialisation
        EXPECT_TRUE(logged("connector.G", "CONNECT OK"));
        EXPECT_FALSE(logged_now("connector.G", "CONNECT ERR"));
        if (k.line == Line::PTY) {
            // a pty's lock sits beside the others
            EXPECT_EQ(access((lockdir_ + "/LCK.." + lock_name(modem_->device())).c_str(), F_OK), 0);
        }
    }
}

// Without an OK to ATE0 in four tries, without one to AT+CMGF=0, and on a
// serial line that cannot be opened, the initialisation fails.
TEST_F(GsmConnector, InitialisationFailures)
{
    make(Line::TCP, R"({"replies": {"ATE0": ["ERROR"]}})");
    EXPECT_EQ(gsm_init(ct_), -1);
    EXPECT_EQ(count("ATE0"), 4);
    EXPECT_EQ(count("AT+CMGF=0"), 0);
    make(Line::TCP, R"({"replies": {"AT+CMGF=0": ["ERROR"]}})");
    EXPECT_EQ(gsm_init(ct_), -1);
    EXPECT_EQ(count("AT+CMGF=0"), 1);
    // a serial line another live process holds
    make(Line::PTY, "{}");
    char pid[16];
    snprintf(pid, sizeof pid, "%10ld\n", (long)getppid());
    std::string lock = lockdir_ + "/LCK.." + lock_name(modem_->device());
    ASSERT_TRUE(zorvtest::write_file(lock, pid));
    EXPECT_EQ(gsm_init(ct_), -1);
    EXPECT_NE(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    EXPECT_TRUE(logged("general", "Could not open tty " + modem_->device()));
    EXPECT_TRUE(logged("general", "device " + modem_->device() + " already locked"));
    EXPECT_TRUE(modem_->received().empty());
    unlink(lock.c_str());
    // a device that is not there is said to be missing, not locked
    zorv_free(cc_->FD->line);
    cc_->FD->line = xstrdup((modem_->device() + "9999").c_str());
    EXPECT_EQ(gsm_init(ct_), -1);
    EXPECT_TRUE(logged("general", "device " + modem_->device() + "9999 does not exist"));
    EXPECT_FALSE(logged_now("general", "device " + modem_->device() + "9999 already locked"));
}

// A listing of an incoming message, a stored outgoing one, a status
// report and a PDU that does not decode: the first is handed in, each is
// deleted, the report is said at INFO to be of no use and the bad one is
// logged at WARNING, each with its whole hex.
TEST_F(GsmConnector, PollHandsInAndDeletes)
{
    if (!have_gammu())
        GTEST_SKIP() << "python3-gammu is not installed for /usr/bin/python3";
    std::string in = gammu_deliver(dir_, "4798765", "hello from gammu");
    ASSERT_EQ(in.rfind("FAILED", 0), std::string::npos) << in;
    const std::string bad = "0791447200001F";
    // SMS-STATUS-REPORT (first octet 0x06): reference, recipient, the
    // centre's time stamp, the discharge time and the status 0
    const std::string report =
        "07914472000010F0062A0B916407281553F82130129174808021301291749080" "00";
    std::string script = std::string(R"({"replies": {)") + kCpms + R"(, "AT+CMGL=4": [)" +
                         "\"+CMGL: 4,1,,20\", \"" + in + "\", " +
                         "\"+CMGL: 7,2,,12\", \"0011000B916407281553F80000A7\", " +
                         "\"+CMGL: 5,0,,25\", \"" + report + "\", " +
                         "\"+CMGL: 9,0,,5\", \"" + bad + "\", \"OK\"]}}";
    for (Line line : {Line::PTY, Line::TCP}) {
        SCOPED_TRACE(line == Line::PTY ? "pty" : "tcp");
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_received.clear();
        }
        // the SIM store: its final OK must not be left for the listing
        make(line, script, [](connconf_t *d) { d->gsmstore = xstrdup("SM"); });
        ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
        {
            std::lock_guard<std::mutex> g(g_lock);
            EXPECT_EQ(g_received, std::vector<std::string>{"hello from gammu"});
        }
        std::vector<std::string> sent = commands();
        std::vector<std::string> deletes(sent.end() - std::min<size_t>(4, sent.size()), sent.end());
        EXPECT_EQ(deletes, (std::vector<std::string>{"AT+CMGD=4", "AT+CMGD=7", "AT+CMGD=5",
                                                     "AT+CMGD=9"}));
        EXPECT_TRUE(logged("general", "WARNING  gsm_poll: (G,0) message 9 does not decode, deleted: " +
                                          bad));
        EXPECT_TRUE(logged("general", "INFO     gsm_poll: (G,0) message 5 is a status report, not "
                                      "used (messages are reported when the modem accepts them), "
                                      "deleted: " + report));
        EXPECT_FALSE(logged_now("general", "message 5 does not decode"));
        EXPECT_TRUE(logged("pdu.G", "Read: `+CMGL: 4,1,,20'"));
    }
}

// A hand-in refused for now stays on the modem; a refusal for good (a
// plugin's) deletes the message and is logged with its index and code.
TEST_F(GsmConnector, RefusedHandIns)
{
    if (!have_gammu())
        GTEST_SKIP() << "python3-gammu is not installed for /usr/bin/python3";
    std::string in = gammu_deliver(dir_, "4798765", "refuse me");
    struct Case {
        int rc;
        bool deleted;
        const char *log;
    };
    const Case cases[] = {
        {17, false, "message 3 not taken now (17), kept"},
        {7, false, "message 3 not taken now (7), kept"},
        {5, true, "message 3 refused with 5, deleted"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rc);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_received_rc = k.rc;
        }
        make(Line::TCP, std::string(R"({"replies": {"AT+CMGL=4": ["+CMGL: 3,0,,20", ")") + in +
                            "\", \"OK\"]}}");
        ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
        EXPECT_EQ(count("AT+CMGD=3"), k.deleted ? 1 : 0);
        EXPECT_TRUE(logged("general", k.log));
    }
}

// At most 100 listed messages are taken per poll; the rest stay; an
// overlong line is cut; a listing answered ERROR deletes nothing.
TEST_F(GsmConnector, ListingLimits)
{
    std::string listing;
    for (int i = 1; i <= 102; i++)
        listing += "\"+CMGL: " + std::to_string(i) + ",3,,12\", \"0011000B916407281553F80000A7\", ";
    make(Line::TCP, R"({"replies": {"AT+CMGL=4": [)" + listing + "\"OK\"]}}");
    ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
    EXPECT_EQ(count("AT+CMGD=100"), 1);
    EXPECT_EQ(count("AT+CMGD=101"), 0);
    EXPECT_EQ(count("AT+CMGD=102"), 0);
    int deletes = 0;
    for (const std::string &c : modem_->received())
        deletes += c.rfind("AT+CMGD=", 0) == 0;
    EXPECT_EQ(deletes, 100);
    EXPECT_TRUE(logged("general", "Max messages per session exceeded, 102!"));

    // a line longer than the reader's 2047 characters is cut, and the
    // listing goes on with the next line
    make(Line::TCP, R"({"replies": {"AT+CMGL=4": ["+CMGL: 5,3,,1500", ")" + std::string(3000, 'A') +
                        R"(", "+CMGL: 6,3,,12", "0011000B916407281553F80000A7", "OK"]}})");
    ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
    EXPECT_EQ(count("AT+CMGD=5"), 1);
    EXPECT_EQ(count("AT+CMGD=6"), 1);

    // an entry whose PDU line is the listing's end: the listing ends there,
    // at once
    make(Line::TCP, R"({"replies": {"AT+CMGL=4": ["+CMGL: 1,3,,12", "0011000B916407281553F80000A7", "+CMGL: 2,3,,12", "OK"]}})");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(count("AT+CMGD=1"), 1);
    EXPECT_EQ(count("AT+CMGD=2"), 0);

    make(Line::TCP, R"({"replies": {"AT+CMGL=4": ["+CMGL: 1,3,,12", "0011000B916407281553F80000A7", "ERROR"]}})");
    EXPECT_EQ(gsm_poll(ct_, nullptr), -1);
    EXPECT_EQ(count("AT+CMGD=1"), 0);
    EXPECT_TRUE(logged("general", "Could not poll for messages, failed"));
}

// The service-centre part of a sent PDU, the length in AT+CMGS, an
// unsolicited line between the prompt and the answer, and the PDU-log
// line of the PDU.
TEST_F(GsmConnector, SendServiceCentreAndPrompt)
{
    struct Case {
        const char *sca;
        int flags0;
        const char *prefix; // of the PDU: the service-centre part and the first octet
    };
    const Case cases[] = {
        {"46700000001", 0, "07916407000000F111"},
        {nullptr, CONN_F_GSMNOSCA, "11"},
        {nullptr, 0, "0011"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.prefix);
        make(Line::PTY, R"({"prompt": ["+CMTI: \"SM\",3"], "after_pdu": ["+CMTI: \"SM\",4", "+CMGS: 12", "OK"]})",
             [&](connconf_t *d) {
                 if (k.sca) {
                     qap_option_replace(&d->oh_default, QAP_OPTION_SCAADDR, k.sca);
                     qap_option_replace(&d->oh_default, QAP_OPTION_SCAADDRTON, "1");
                     qap_option_replace(&d->oh_default, QAP_OPTION_SCAADDRNPI, "1");
                 }
             },
             CONN_F_PDULOG | k.flags0);
        ASSERT_EQ(gsm_init(ct_), 0);
        ASSERT_EQ(send("4712345", "hello"), 0);
        std::string pdu = last_pdu();
        ASSERT_EQ(pdu.rfind(k.prefix, 0), 0u) << pdu;
        size_t sca = strlen(k.prefix) - 2;
        EXPECT_EQ(count("AT+CMGS=" + std::to_string((pdu.size() - sca) / 2)), 1) << pdu;
        EXPECT_TRUE(logged("pdu.G", "Write: `" + pdu + "' (destaddr `4712345')"));
    }
}

TEST_F(GsmConnector, SendFailures)
{
    struct Case {
        const char *script;
        const char *log;
    };
    const Case cases[] = {
        {R"({"after_pdu": ["+CMS ERROR: 500"]})", "modem error: `+CMS ERROR: 500'"},
        {R"({"after_pdu": ["ERROR"]})", "bad response"},
        {R"({"after_pdu": []})", "bad response"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        make(Line::TCP, k.script);
        ASSERT_EQ(gsm_init(ct_), 0);
        EXPECT_EQ(send("4712345", "hello"), 13);
        EXPECT_TRUE(logged("general", k.log));
    }
}

// What we send reads back with gammu: destination, text, coding and
// header, for parts handed to gsm_send and for a whole entry sent through
// the framework's split. A Latin-1 text that came in as Latin-1 and has
// no GSM form goes as GSM with a blank for the run of letters GSM lacks
// (never as an empty SMS), and as UCS-2 with ENABLE_UCS2_UPGRADE.
TEST_F(GsmConnector, GammuReadsOurPdus)
{
    if (!have_gammu())
        GTEST_SKIP() << "python3-gammu is not installed for /usr/bin/python3";
    struct Case {
        Line line;
        const char *dest;
        std::string text;
        int charcode; // -1: a whole entry in Latin-1 through connector_send
        std::string udh;
        const char *coding;
        std::string read; // the text gammu reads, UTF-8
        bool came_as_latin1 = false; // the entry's original charset
        bool upgrade = false;        // ENABLE_UCS2_UPGRADE
    };
    const std::string ucs2 = std::string("\x00h\x00\xe9", 4);
    const std::string no_gsm = "\xe2\xea\xee\xf4\xfb";
    const std::vector<Case> cases = {
        {Line::PTY, "4712345", "hello world", CHARCODE_GSM7, "", "Default_No_Compression",
         "hello world"},
        {Line::TCP, "46701234567", "part one", CHARCODE_GSM7, std::string("\x05\x00\x03\xAA\x02\x01", 6),
         "Default_No_Compression", "part one"},
        {Line::TCP, "4712345", ucs2, CHARCODE_UCS2, "", "Unicode_No_Compression", "h\xc3\xa9"},
        {Line::PTY, "4712345", "over the network", -1, "", "Default_No_Compression",
         "over the network"},
        {Line::PTY, "4712345", no_gsm, -1, "", "Default_No_Compression", " ", true},
        {Line::PTY, "4712345", no_gsm, -1, "", "Unicode_No_Compression",
         "\xc3\xa2\xc3\xaa\xc3\xae\xc3\xb4\xc3\xbb", true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.read);
        make(k.line, "{}");
        if (k.upgrade)
            connector_setflags(c_, 2, CONN_F3_ENABLE_UCS2_UPGRADE);
        ASSERT_EQ(gsm_init(ct_), 0);
        if (k.charcode < 0) {
            ASSERT_EQ(send(k.dest, k.text, CHARCODE_LATIN1, k.came_as_latin1 ? CHARCODE_LATIN1 : 0), 0);
        } else {
            ASSERT_EQ(send_part(k.dest, k.text, k.charcode, k.udh), 0);
        }
        std::string out = run_python(dir_, R"(
import gammu, sys
d = gammu.DecodePDU(bytes.fromhex(sys.argv[1]), True)
print('|'.join([d['Number'], d['Text'].encode('utf-8', 'surrogatepass').hex(), d['Coding'], d['UDH']['Text'].hex()]))
)",
                                     last_pdu());
        auto hex = [](const std::string &bytes) {
            std::string h;
            for (unsigned char c : bytes) {
                char b[3];
                snprintf(b, sizeof b, "%02x", c);
                h += b;
            }
            return h;
        };
        EXPECT_EQ(out, std::string(k.dest) + "|" + hex(k.read) + "|" + k.coding + "|" + hex(k.udh) + "\n");
    }
}

// A text that is not empty but converts into nothing (a lone octet of
// UCS-2) is not written to the modem as an empty SMS: the send fails as
// undeliverable with a WARNING naming the connector and the charsets.
TEST_F(GsmConnector, TextWithoutAFormIsNotSent)
{
    make(Line::PTY, "{}");
    ASSERT_EQ(gsm_init(ct_), 0);
    EXPECT_EQ(send("4712345", "\xe2", CHARCODE_UCS2), 11);
    EXPECT_EQ(last_pdu(), "");
    EXPECT_TRUE(logged("general", "its text of 1 bytes in charset 4 (UCS2) converts to nothing"));
}

// The interop texts through a modem on a pty, both ways: sent through the
// framework's split (UTF-8 entries) and read back with gammu, and gammu's
// DELIVERs of them (the long one in three concatenated parts) listed by
// the modem and handed in as they were written. The lock file of the pty
// is LCK..pts_<n>. What each side saw is printed for the interop table.
TEST_F(GsmConnector, InteropTextsOverAPty)
{
    if (!have_gammu())
        GTEST_SKIP() << "python3-gammu is not installed for /usr/bin/python3";
    const std::vector<zorvtest::InteropText> &texts = zorvtest::interop_texts();
    // gammu's DELIVERs of each text, in hex, one a line, "-" between texts
    std::string specs;
    for (const zorvtest::InteropText &t : texts)
        specs += std::string(t.ucs2 ? "1" : "0") + "|" + hex_upper(t.text) + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir_.file("texts"), specs));
    std::string out = run_python(dir_, R"(
import gammu, sys, datetime
t = datetime.datetime(2024, 1, 2, 3, 4, 5)
for line in open(sys.argv[1]):
    ucs2, text = line.strip().split('|')
    parts = gammu.EncodeSMS({'Class': -1, 'Unicode': ucs2 == '1',
                             'Entries': [{'ID': 'ConcatenatedTextLong',
                                          'Buffer': bytes.fromhex(text).decode('utf-8')}]})
    for p in parts:
        p.update({'Number': '4798765', 'SMSC': {'Location': 0, 'Number': '+4412'},
                  'Folder': 0, 'Location': 0, 'State': 'UnRead', 'Type': 'Deliver',
                  'DateTime': t, 'SMSCDateTime': t})
        print(gammu.EncodePDU(p, 'Deliver').hex().upper())
    print('-')
)",
                                 dir_.file("texts"));
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    std::vector<std::vector<std::string>> delivers(1);
    for (const std::string &l : zorvtest::split_lines(out)) {
        if (l == "-")
            delivers.emplace_back();
        else
            delivers.back().push_back(l);
    }
    delivers.pop_back();
    ASSERT_EQ(delivers.size(), texts.size()) << out;
    // one listing per text, then an empty one
    std::string listings = "[";
    int index = 1;
    for (const auto &pdus : delivers) {
        listings += "[";
        for (const std::string &p : pdus)
            listings += "\"+CMGL: " + std::to_string(index++) + ",0,,1\", \"" + p + "\", ";
        listings += "\"OK\"], ";
    }
    listings += "[\"OK\"]]";
    make(Line::PTY, R"({"replies": {"AT+CMGL=4": )" + listings + "}}");
    ASSERT_EQ(gsm_init(ct_), 0);
    EXPECT_EQ(access((lockdir_ + "/LCK.." + lock_name(modem_->device())).c_str(), F_OK), 0);
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE(texts[i].name);
        // zorvd to the modem
        size_t before = 0;
        for (const std::string &c : modem_->received())
            before += c.rfind("PDU ", 0) == 0;
        ASSERT_EQ(send("4712345", texts[i].text, CHARCODE_UTF8), 0);
        std::vector<std::string> pdus;
        std::string shape;
        size_t n = 0;
        for (const std::string &c : modem_->received()) {
            if (c.rfind("PDU ", 0) != 0 || n++ < before)
                continue;
            pdus.push_back(c.substr(4));
            Submitted sub = parse_submit(c.substr(4));
            shape += (shape.empty() ? "" : " + ") + std::string("DCS ") + sub.dcs + " UDL " +
                     sub.udl + (sub.udh.empty() ? "" : " UDH " + sub.udh);
        }
        std::string read;
        for (const std::string &t : gammu_texts(dir_, pdus))
            read += t;
        EXPECT_EQ(read, texts[i].text);
        zorvtest::interop_cell("pty modem zorvd->modem " + texts[i].name,
                               shape + "; gammu read " + read);
        // the modem to zorvd
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_received_utf8.clear();
        }
        ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
        std::vector<std::pair<int, std::string>> got;
        {
            std::lock_guard<std::mutex> g(g_lock);
            got = g_received_utf8;
        }
        std::sort(got.begin(), got.end());
        std::string stored;
        for (const auto &p : got)
            stored += p.second;
        EXPECT_EQ(stored, texts[i].text);
        zorvtest::interop_cell("pty modem modem->zorvd " + texts[i].name,
                               std::to_string(got.size()) + " entr" +
                                   (got.size() == 1 ? "y" : "ies") + " handed in; " + stored);
    }
}

// The instance's loop: initialises the modem, polls it, sends what is
// queued, and ends when the instance is told to terminate.
TEST_F(GsmConnector, ServeLoopSendsQueuedEntries)
{
    make(Line::TCP, R"({"replies": {"AT+CMGL=4": ["OK"]}})",
         [](connconf_t *d) { d->pollreceive = 1; });
    for (const char *text : {"first", "second"}) {
        QE *qe = qe_create();
        qe_option_replace(qe, QAP_OPTION_DESTADDR, "4712345");
        qe_option_replace(qe, QAP_OPTION_MESSAGE, text);
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
        ASSERT_EQ(connector_add_to_user(c_, qe, 0), 0);
    }
    connectorchild_t *cc = cc_;
    std::atomic<bool> ended{false};
    std::thread worker([cc, &ended] {
        connectorthread_t *ct = connectorthread_create(cc, 0x2);
        gsm_serve(ct);
        connectorthread_free(ct);
        connector_pins_drop();
        ended = true;
    });
    bool sent = zorvtest::eventually(
        [&] {
            int pdus = 0;
            for (const std::string &c : modem_->received())
                pdus += c.rfind("PDU ", 0) == 0;
            return pdus == 2;
        },
        std::chrono::seconds(20));
    cc_setflags(cc_, CC_F_TERMINATE);
    cc_wakeup(cc_, 0);
    bool stopped = zorvtest::eventually([&] { return ended.load(); }, std::chrono::seconds(10));
    if (stopped)
        worker.join();
    else
        worker.detach();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(sent);
    std::vector<std::string> got = commands();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "ATE0");
    EXPECT_GE(std::count(got.begin(), got.end(), "AT+CMGL=4"), 1);
    EXPECT_TRUE(zorvtest::take_queued(c_).empty());
}

// A line that sends or polls is not idle: after a send and after a poll
// the idle time-out finds the line active, and the line stays open.
TEST_F(GsmConnector, ModemExchangesKeepTheLineActive)
{
    for (bool poll : {false, true}) {
        SCOPED_TRACE(poll ? "poll" : "send");
        make(Line::TCP, R"({"replies": {"AT+CMGL=4": ["OK"]}})",
             [](connconf_t *d) { d->idletimeout = 2; });
        ASSERT_EQ(gsm_init(ct_), 0);
        // the last activity long ago, as after a long send or a quiet spell
        cc_->lastop = time(nullptr) - 60;
        if (poll) {
            ASSERT_EQ(gsm_poll(ct_, nullptr), 0);
        } else {
            ASSERT_EQ(send("4712345", "hello"), 0);
        }
        int dobreak = 0, docontinue = 0;
        __real_ct_update_for_outgoing(ct_, &dobreak, &docontinue);
        EXPECT_EQ(cc_getstate(cc_), ZORVTHREADSTATE_BOUND);
    }
}

// A message taken when the framework says stop goes back to the queue as
// it was: not sent, not counted as a try.
TEST_F(GsmConnector, ServeLoopGivesBackWhatItTookWhenStopped)
{
    make(Line::TCP, "{}");
    QE *qe = qe_create();
    qe_option_replace(qe, QAP_OPTION_DESTADDR, "4712345");
    qe_option_replace(qe, QAP_OPTION_MESSAGE, "kept");
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    const int tries = qe_gettries(qe);
    ASSERT_EQ(connector_add_to_user(c_, qe, 0), 0);
    // the first check lets the round run; the one after the entry was
    // taken says stop
    g_stop_at = 2;
    connectorchild_t *cc = cc_;
    std::atomic<bool> ended{false};
    std::thread worker([cc, &ended] {
        connectorthread_t *ct = connectorthread_create(cc, 0x2);
        gsm_serve(ct);
        connectorthread_free(ct);
        connector_pins_drop();
        ended = true;
    });
    bool stopped = zorvtest::eventually([&] { return ended.load(); }, std::chrono::seconds(20));
    if (stopped)
        worker.join();
    else
        worker.detach();
    g_stop_at = 0;
    ASSERT_TRUE(stopped);
    EXPECT_EQ(last_pdu(), "");
    std::vector<QE *> queued = zorvtest::take_queued(c_);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], qe) << "the same entry";
    EXPECT_EQ(qe_gettries(queued[0]), tries);
    const char *text = nullptr;
    int len = 0;
    qe_get_message(queued[0], &text, &len);
    EXPECT_EQ(std::string(text ? text : "", text ? len : 0), "kept");
    for (QE *q : queued)
        qe_free(q);
}

// The daemon runs the connector from its configuration: its worker
// initialises the network modem, polls it and deletes what it listed.
TEST(GsmDaemon, PollsTheNetworkModem)
{
    const std::string zorvd = ZORV_BINARY_DIR "/zorvd";
    if (access(zorvd.c_str(), X_OK) != 0)
        GTEST_SKIP() << "zorvd is not built in this build type";
    std::string why = zorvtest::FakeModem::missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    zorvtest::FakeModem modem;
    ASSERT_TRUE(modem.start_tcp(
        R"({"replies": {"AT+CMGL=4": [["+CMGL: 5,3,,12", "0011000B916407281553F80000A7", "OK"], ["OK"]]}})"));
    zorvtest::Gateway gw(0x5f000000 | ((getpid() & 0xffff) << 8) | 1,
                         "CONNECTOR G <\nPROTOCOL=GSM\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                             std::to_string(modem.port()) +
                             "\nINSTANCES=1\nSTATIC=1\nPOLLRECEIVE=1\nGSMSTORE=SM\n>\n");
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    bool deleted = zorvtest::eventually(
        [&] {
            for (const std::string &c : modem.received())
                if (c == "AT+CMGD=5")
                    return true;
            return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(deleted) << gw.log("general") << gw.log("connector.G");
    std::vector<std::string> got = modem.received();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "ATE0");
    EXPECT_EQ(got[1], "AT+CPMS=\"SM\",\"SM\",\"SM\"");
    EXPECT_EQ(got[2], "AT+CMGF=0");
    EXPECT_TRUE(zorvtest::eventually(
        [&] { return gw.log("pdu.G").find("Write: `AT+CMGD=5'") != std::string::npos; },
        std::chrono::seconds(5)))
        << gw.log("pdu.G");
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// ---- the daemon's modem connector against peers --------------------------------------------

// A client submits over SMPP to a daemon whose modem connector reaches a
// network modem: every TPDU carries at most 140 octets of user data. GSM
// text goes packed (DCS 00): 160 characters in one TPDU, 161 in two of
// 153 and 8 with a concatenation header, the euro sign counted as two;
// Cyrillic goes as UCS-2, Latin-1 letters that GSM lacks as a blank.
// Parts that came already split (a concatenation
// header) go whole when they fit; one that does not (100 characters with
// one outside GSM: 206 octets in UCS-2) fails with a logged reason and
// its sender's receipt says UNDELIV, not DELIVRD.
TEST(GsmDaemon, EveryTpduFitsItsUserData)
{
    std::string why;
    if (daemon_peers_missing(&why))
        GTEST_SKIP() << why;
    zorvtest::TempDir tmp;
    zorvtest::FakeModem modem;
    ASSERT_TRUE(modem.start_tcp(R"({"replies": {"AT+CMGL=4": ["OK"]}})"));
    zorvtest::Ports ports;
    int smpp_port = ports.next();
    zorvtest::Gateway gw(0x5f000000 | ((getpid() & 0xffff) << 8) | 2,
                         "DEFAULT_CHARCODE_TEXT=LATIN1\n"
                         "CONNECTOR SIN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                             std::to_string(smpp_port) +
                             "\nUSERS=users\nINSTANCES=2\nROUTING=routes\n>\n"
                             "CONNECTOR G <\nPROTOCOL=GSM\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                             std::to_string(modem.port()) + "\nINSTANCES=1\nSTATIC=1\n>\n",
                         "alice apw\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4712 G\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    std::string text160;
    for (int i = 0; text160.size() < 160; i++)
        text160 += "Line " + std::to_string(i) + " of a text. ";
    text160.resize(160);
    const std::string euro = "\xE2\x82\xAC";
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    std::string ucs2_100 = ucs2_of(std::string(99, 'x') + "\xD0\xB6");
    struct Case {
        std::string name;
        std::string options; // of the submit_sm, JSON
        std::string text;    // what the TPDUs carry together, UTF-8
        std::vector<std::string> udls;
        std::string dcs;
        std::string udh; // of the first TPDU
        std::string stat;
    };
    auto gsm = [](const std::string &octets, int esm = 0) {
        return R"("data_coding":0,"esm_class":)" + std::to_string(esm) +
               R"(,"short_message_hex":")" + hex_upper(octets) + "\"";
    };
    const std::vector<Case> cases = {
        {"160 characters", gsm(text160), text160, {"A0"}, "00", "", "DELIVRD"},
        {"161 characters", gsm(text160 + "!"), text160 + "!", {"A0", "0F"}, "00", "050003", "DELIVRD"},
        {"158 and the euro sign", gsm(text160.substr(0, 158) + "\x1B\x65"),
         text160.substr(0, 158) + euro, {"A0"}, "00", "", "DELIVRD"},
        {"159 and the euro sign", gsm(text160.substr(0, 159) + "\x1B\x65"),
         text160.substr(0, 159) + euro, {"A0", "0F"}, "00", "050003", "DELIVRD"},
        {"Cyrillic",
         R"("data_coding":8,"short_message_hex":")" + hex_upper(ucs2_of(cyrillic)) + "\"",
         cyrillic, {"0C"}, "08", "", "DELIVRD"},
        // Latin-1 letters GSM lacks: a blank, never an empty SMS
        {"Latin-1 without a GSM form", R"("data_coding":3,"short_message_hex":"E2EAEEF4FB")", " ",
         {"01"}, "00", "", "DELIVRD"},
        {"part 1 of 2 already split", gsm(std::string("\x05\x00\x03\xAB\x02\x01", 6) + text160.substr(0, 153), 64),
         text160.substr(0, 153), {"A0"}, "00", "050003AB0201", "DELIVRD"},
        {"part 2 of 2 already split", gsm(std::string("\x05\x00\x03\xAB\x02\x02", 6) + text160.substr(0, 20), 64),
         text160.substr(0, 20), {"1B"}, "00", "050003AB0202", "DELIVRD"},
        {"UCS-2 part that does not fit",
         R"("data_coding":8,"esm_class":64,"short_message_hex":")" +
             hex_upper(std::string("\x05\x00\x03\xAC\x02\x01", 6) + ucs2_100) + "\"",
         "", {}, "", "", "UNDELIV"},
    };
    std::string steps = R"([["bind_transceiver",{"system_id":"alice","password":"apw"}])";
    for (size_t i = 0; i < cases.size(); i++)
        steps += R"(,["submit_sm",{"source_addr":"4711","destination_addr":")" +
                 std::to_string(4712100 + i) + R"(","registered_delivery":1,)" + cases[i].options +
                 "}]";
    // (each wait is of 10 s at most)
    for (int i = 0; i < 4; i++)
        steps += ",[\"await_deliver\"," + std::to_string(cases.size()) + "]";
    steps += ",[\"unbind\"]]";
    zorvtest::ChildProcess client;
    ASSERT_TRUE(client.start({"node", zorvtest::kSmppPeer, "client", std::to_string(smpp_port), steps},
                             tmp.file("client")));
    ASSERT_GE(client.wait(90000), 0) << client.output();
    std::vector<std::string> answered;
    std::vector<zorvtest::PeerReceipt> receipts;
    zorvtest::parse_peer_client(client.output(), &answered, &receipts);
    EXPECT_EQ(answered.size(), cases.size()) << client.output();

    std::vector<Submitted> sent;
    for (const std::string &c : modem.received())
        if (c.rfind("PDU ", 0) == 0)
            sent.push_back(parse_submit(c.substr(4)));
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        SCOPED_TRACE(k.name);
        const std::string dest = std::to_string(4712100 + i);
        std::vector<std::string> pdus, udls;
        std::string first_udh, dcs;
        for (const Submitted &s : sent) {
            if (s.dest != dest)
                continue;
            pdus.push_back(s.pdu);
            udls.push_back(s.udl);
            if (first_udh.empty() && pdus.size() == 1)
                first_udh = s.udh;
            dcs = s.dcs;
        }
        EXPECT_EQ(udls, k.udls) << [&] {
            std::string all;
            for (const std::string &c : modem.received())
                all += c + "\n";
            return all + gw.log("pdu.G") + gw.log("connector.G") + gw.log("general");
        }();
        if (!k.udls.empty()) {
            EXPECT_EQ(dcs, k.dcs);
            EXPECT_EQ(first_udh.substr(0, k.udh.size()), k.udh);
            std::string text;
            for (const std::string &t : gammu_texts(tmp, pdus))
                text += t;
            EXPECT_EQ(text, k.text);
        }
        std::string stat = "(no receipt)";
        for (const zorvtest::PeerReceipt &r : receipts) {
            if (r.src != dest)
                continue;
            std::smatch m;
            if (std::regex_search(r.text, m, std::regex("stat:([A-Z]+)")))
                stat = m[1].str();
        }
        EXPECT_EQ(stat, k.stat) << client.output();
    }
    EXPECT_TRUE(zorvtest::eventually(
        [&] {
            return gw.log("general").find("does not fit one SMS: 206 octets of user data") !=
                   std::string::npos;
        },
        std::chrono::seconds(5)))
        << gw.log("general");
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Received GSM 7-bit text (the coding schemes 00, 03, 11 and F1 all carry
// septets) is stored as GSM 7-bit whatever DEFAULT_CHARCODE_TEXT says
// (LATIN1, unset, GSM7), and "@\u00a3$\u00a5\u00e8\u00e9\u20ac" reaches an SMPP centre with
// its GSM codes.
TEST(GsmDaemon, ReceivedSeptetsReachAnSmppCentreWhole)
{
    std::string why;
    if (daemon_peers_missing(&why))
        GTEST_SKIP() << why;
    zorvtest::TempDir tmp;
    zorvtest::ChildProcess centres;
    std::vector<int> cports = zorvtest::start_npm_centres(
        &centres, R"([{"refuse_first":0},{"refuse_first":0},{"refuse_first":0}])", 3,
        tmp.file("centres"));
    ASSERT_EQ(cports.size(), 3u) << centres.output();
    const char *const dcss[] = {"00", "03", "11", "F1"};
    std::string listing;
    for (int i = 0; i < 4; i++)
        listing += "\"+CMGL: " + std::to_string(i + 1) + ",0,,28\", \"03914421040B91" +
                   // the originator 4798765430i, swapped
                   "7489674503F" + std::to_string(i) + "00" + dcss[i] +
                   "42102030405000" + "08" + "80806040286CCA\", ";
    const std::string script = R"({"replies": {"AT+CMGL=4": [[)" + listing + R"("OK"], ["OK"]]}})";
    const char *const defaults[] = {"DEFAULT_CHARCODE_TEXT=LATIN1\n", "",
                                    "DEFAULT_CHARCODE_TEXT=GSM7\n"};
    for (int d = 0; d < 3; d++) {
        SCOPED_TRACE(defaults[d]);
        zorvtest::FakeModem modem;
        ASSERT_TRUE(modem.start_tcp(script));
        zorvtest::Gateway gw(0x5f000000 | ((getpid() & 0xffff) << 8) | (3 + d),
                             std::string(defaults[d]) +
                                 "CONNECTOR SOUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                 std::to_string(cports[(size_t)d]) +
                                 "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=pw\n"
                                 // a modem's message names no destination
                                 "FORCE_DESTADDR=4712000\n>\n"
                                 "CONNECTOR G <\nPROTOCOL=GSM\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                 std::to_string(modem.port()) +
                                 "\nINSTANCES=1\nSTATIC=1\nPOLLRECEIVE=1\nROUTE=SOUT\n>\n");
        ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
        const std::string tag = "msg " + std::to_string(d) + " submit_sm ";
        auto got = [&] {
            std::vector<std::string> lines;
            for (const std::string &l : zorvtest::split_lines(centres.output()))
                if (l.rfind(tag, 0) == 0)
                    lines.push_back(l);
            return lines;
        };
        EXPECT_TRUE(zorvtest::eventually([&] { return got().size() >= 4; },
                                         std::chrono::seconds(30)))
            << centres.output() << gw.log("general") << gw.log("pdu.G");
        for (const std::string &l : got()) {
            SCOPED_TRACE(l);
            EXPECT_EQ(zorvtest::peer_field(l, "sm"), "0001020304051b65");
            EXPECT_EQ(zorvtest::peer_field(l, "dcs"), "1");
        }
        EXPECT_EQ(gw.stop(), 0) << gw.output();
    }
}

} // namespace
