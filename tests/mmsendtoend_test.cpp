// The MMS server and client of the built daemon over loopback TCP: curl
// posts MM1 PDUs, MM7 SOAP requests and PAP push documents to INCOMING
// MM1, EAIF, MM7 and PAP connectors of one zorvd shared by the suite, and
// Debian's kannel-extras test_ppg pushes SI and SL documents as a push
// initiator would. Every entry a connector routes shows in its event log
// as a RECEIVE line with its options, which the test reads back; entries
// that must be delivered are fetched from management connectors.
// End to end, an MMS submitted over the management protocol leaves
// through an OUTGOING MM7 connector to a python3 stub, and a PAP push that
// asks for a result notification gets one posted to its notify address
// once the push is delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "deadline.h"
#include "gateway.h"
#include "io.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "mm1.h"
#include "mmsdocs.h"
#include "qap.h"
#include "qapio.h"
#include "qapsession.h"
#include "testutil.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::Gateway;
using zorvtest::TempDir;

namespace {

const std::string kPpgTools = "/usr/lib/kannel/test";

int test_key()
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | 0x66;
}

// ---- the management side -----------------------------------------------------------------------------------

using Frame = zorvtest::QapFrame;
using Options = zorvtest::QapOptions;
using zorvtest::qap_logged_in;

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// ---- requests ----------------------------------------------------------------------------------------------

struct Reply {
    int status = -1;
    std::string headers, body;
};

// curl with the arguments (URL included), waiting seconds at most: the
// status, the header block, the body
Reply curl(const std::string &args, int seconds = 60)
{
    TempDir d;
    std::string cmd = "curl -s --max-time " + std::to_string(seconds) + " -D '" + d.file("h") +
                      "' -o '" + d.file("b") + "' -w '%{http_code}' " + args;
    Reply r;
    r.status = atoi(zorvtest::run_command(cmd).c_str());
    r.headers = zorvtest::read_file(d.file("h"));
    r.body = zorvtest::read_file(d.file("b"));
    return r;
}

using zorvtest::send_req;

const char kMm7Ns[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";

// an MM7 SubmitReq (or DeliverReq) from 4670000099 to the numbers, its
// content named by href ("" for none)
std::string mm7_soap(const std::vector<std::string> &to, const std::string &href,
                     const std::string &kind = "SubmitReq")
{
    std::string d = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                                 "<env:Header><mm7:TransactionID xmlns:mm7=\"") +
                    kMm7Ns + "\" env:mustUnderstand=\"1\">vasp-tx-7</mm7:TransactionID></env:Header>\n"
                    "<env:Body><" + kind + " xmlns=\"" + kMm7Ns + "\">\n<MM7Version>5.3.0</MM7Version>\n";
    if (kind == "SubmitReq") {
        d += "<SenderIdentification><VASPID>vasp</VASPID><SenderAddress><Number>4670000099</Number>"
             "</SenderAddress></SenderIdentification>\n<Recipients><To>\n";
        for (const std::string &t : to)
            d += "<Number>" + t + "</Number>\n";
        d += "</To></Recipients>\n";
    } else {
        d += "<Sender><Number>4670000099</Number></Sender>\n<Recipients><To>\n";
        for (const std::string &t : to)
            d += "<Number>" + t + "</Number>\n";
        d += "</To></Recipients>\n";
    }
    d += "<Subject>news</Subject>\n";
    if (!href.empty())
        d += "<Content href=\"" + href + "\"/>\n";
    return d + "</" + kind + "></env:Body></env:Envelope>\n";
}

std::string mm7_body(const std::string &soap)
{
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
           "\r\n--b1\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\nContent-ID: <mmsbody>\r\n\r\n"
           "--b2\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello\r\n--b2--\r\n"
           "\r\n--b1--\r\n";
}
// the content a single text/plain part, not a nested multipart
std::string mm7_text_part_body(const std::string &soap)
{
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
           "\r\n--b1\r\nContent-Type: text/plain\r\nContent-ID: <mmsbody>\r\n\r\nhello\r\n--b1--\r\n";
}
// the SOAP part alone
std::string mm7_soap_only_body(const std::string &soap)
{
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap + "\r\n--b1--\r\n";
}
const char kMm7Type[] = "multipart/related; boundary=\"b1\"; type=\"text/xml\"; start=\"<soap>\"";

std::string pap_doc(const std::string &version, const std::vector<std::string> &addresses,
                    const std::string &pushid, const std::string &extra = "")
{
    std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
                    "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap>\n"
                    "<push-message push-id=\"" + pushid + "\"" + extra + ">\n";
    for (const std::string &a : addresses)
        d += "<address address-value=\"" + a + "\"/>\n";
    return d + "</push-message>\n</pap>\n";
}

std::string pap_body(const std::string &doc, const std::string &ctype, const std::string &content)
{
    return "--pb\r\nContent-Type: application/xml\r\n\r\n" + doc + "\r\n--pb\r\nContent-Type: " +
           ctype + "\r\n\r\n" + content + "\r\n--pb--\r\n";
}
const char kPapType[] = "multipart/related; boundary=\"pb\"; type=\"application/xml\"";

const std::string kNotification = {(char)0x8C, (char)0x82, (char)0x98, 'n', '1', '\0'};

// ---- the daemon ---------------------------------------------------------------------------------------------

struct Ports {
    int mm1, mm1m, eaif, mm7, mm7b, pap, papv, papr, a, hold, holdr, stub, fetch;
};

// MM1 takes destinations beginning 467 only, MM1M puts every recipient in
// one entry; PAPV takes destinations beginning 4671 only. The MMS
// connectors ask for Basic authentication (user vasp): PAPV by its XAUTH,
// the others because they have accounts; their clients at 127.0.0.1 are
// logged in by AUTHIP (user loop). The MMS connectors log each
// entry they route with its options by name and its body. What they route
// is held for bob on HOLD (PAPR's for dave on HOLDR, whose reports go out
// through PAPOUT); alice submits on A, whose plugin counts the
// before-receive calls, and 4799 goes out through MM7OUT to the stub.
std::string config(const Ports &p)
{
    auto in = [](const std::string &name, const std::string &protocol, int port,
                 const std::string &extra, const std::string &users = "users") {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\nINSTANCES=4\nUSERS=" + users + "\n" + extra + ">\n";
    };
    auto mms = [&](const std::string &name, const std::string &protocol, int port,
                   const std::string &extra) {
        return in(name, protocol, port, "LOG_NAMES=1\nLOGMESSAGE=4096\n" + extra, "mmsusers");
    };
    auto out = [&](const std::string &name, const std::string &protocol, const std::string &path) {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
               "\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:" + std::to_string(p.stub) + path +
               "\nINSTANCES=1\n>\n";
    };
    return "ROUTING=routes\n"
           "PLUGIN COUNT <\nLIBRARY=" ZORV_COUNTRECEIVE "\n>\n" +
           mms("MM1", "MM1", p.mm1, "VALID_DESTADDR_IN=^467\n") +
           mms("MM1M", "MM1", p.mm1m, "ALLOW_MULTIPLE_RECIPIENTS=1\n") +
           mms("EAIF", "EAIF", p.eaif, "") + mms("MM7", "MM7", p.mm7, "") +
           mms("MM7B", "MM7", p.mm7b, "") + mms("PAP", "PAP", p.pap, "") +
           mms("PAPV", "PAP", p.papv, "XAUTH=basic\nVALID_DESTADDR_IN=^4671\n") +
           mms("PAPR", "PAP", p.papr, "") + in("A", "QAP", p.a, "PLUGIN=COUNT\n") +
           in("HOLD", "QAP", p.hold, "") + in("HOLDR", "QAP", p.holdr, "ROUTEDLR=PAPOUT\n") +
           in("FETCH", "QAP", p.fetch, "") +
           out("MM7OUT", "MM7", "/mm7/ok") + out("PAPOUT", "PAP", "/pap/ok");
}

const char kRoutes[] = "%4679 FETCH USERNAME=erin\n"
                       "%4799 MM7OUT\n"
                       "MM1 HOLD USERNAME=bob\nMM1M HOLD USERNAME=bob\nEAIF HOLD USERNAME=bob\n"
                       "MM7 HOLD USERNAME=bob\nMM7B HOLD USERNAME=bob\nPAP HOLD USERNAME=bob\n"
                       "PAPV HOLD USERNAME=bob\nPAPR HOLDR USERNAME=dave\n";

const char kUsers[] = "alice a-secret\nbob b-secret\ndave d-secret\nvasp v-secret\nerin e-secret\n";
const char kMmsUsers[] = "vasp v-secret\nloop l-secret AUTHIP=127.0.0.1\n";

// a routed entry as its connector logged it
struct Entry {
    std::multimap<std::string, std::string> options;
    std::string get(const std::string &key) const
    {
        auto it = options.find(key);
        return it == options.end() ? "" : it->second;
    }
    std::vector<std::string> all(const std::string &key) const
    {
        std::vector<std::string> out;
        for (auto [it, end] = options.equal_range(key); it != end; ++it)
            out.push_back(it->second);
        return out;
    }
};

class MmsEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mm1_init();
        zorvtest::Ports ports;
        for (int *port : {&ports_.mm1, &ports_.mm1m, &ports_.eaif, &ports_.mm7, &ports_.mm7b,
                          &ports_.pap, &ports_.papv, &ports_.papr, &ports_.a, &ports_.hold,
                          &ports_.holdr, &ports_.stub, &ports_.fetch})
            *port = ports.next();
        stub_ = new zorvtest::ChildProcess();
        stub_ok_ = stub_->start({"/usr/bin/python3", ZORV_SOURCE_DIR "/tests/fixtures/mms-peer.py",
                                 std::to_string(ports_.stub), ZORV_SOURCE_DIR "/tests/fixtures/mmsxml"},
                                stubdir_.file("out")) &&
                   stub_->wait_for_output("listening", 20000);
        gw_ = new Gateway(test_key(), config(ports_), std::string(kUsers));
        zorvtest::write_file(gw_->dir().file("routes"), kRoutes);
        zorvtest::write_file(gw_->dir().file("mmsusers"), kMmsUsers);
        started_ = gw_->start();
        for (int p : {ports_.mm1, ports_.eaif, ports_.mm7, ports_.pap, ports_.papr, ports_.hold,
                      ports_.fetch})
            zorvtest::eventually([&] {
                int fd = zorvtest::socket_to(p);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 30s);
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            // the Basic credentials stay out of every log
            EXPECT_EQ(gw_->all_logs().find("v-secret"), std::string::npos);
            EXPECT_EQ(gw_->all_logs().find("l-secret"), std::string::npos);
            delete gw_;
            gw_ = nullptr;
        }
        if (stub_) {
            stub_->stop();
            delete stub_;
            stub_ = nullptr;
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_) << (gw_ ? gw_->output() + gw_->log("general") : "");
        ASSERT_TRUE(stub_ok_);
    }

    static std::string url(int port, const std::string &path = "/")
    {
        return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
    }

    // POSTs the body with the content type (nullptr: no Content-Type)
    static Reply post(int port, const char *ctype, const std::string &body, const std::string &args = "",
                      int seconds = 60)
    {
        TempDir d;
        zorvtest::write_file(d.file("body"), body);
        std::string ct = ctype ? std::string("-H 'Content-Type: ") + ctype + "' " : "-H 'Content-Type:' ";
        return curl(ct + args + " --data-binary @'" + d.file("body") + "' " + url(port), seconds);
    }

    // Fetches and confirms every entry queued for the user on the port
    // into held_, until pred holds (or 60 s passed), then 1 s more, so
    // that an entry that should not come has had its chance.
    static void collect(int port, const std::string &user, const std::string &password,
                        const std::function<bool()> &pred)
    {
        auto s = qap_logged_in(port, user, password);
        ASSERT_TRUE(s) << user;
        auto drain = [&] {
            for (;;) {
                Frame f = s->call(QAP_OP_GETFIRSTMESSAGE, {});
                if (!f.has(QAP_OPTION_ID))
                    return;
                Frame c = s->call(QAP_OP_CONFIRMMESSAGE,
                                  {{QAP_OPTION_ID, f.get(QAP_OPTION_ID)}, {QAP_OPTION_RETCODE, "0"}});
                EXPECT_EQ(c.get(QAP_OPTION_RETCODE), "0");
                held_.push_back(f);
            }
        };
        zorvtest::eventually([&] {
            drain();
            return pred();
        }, 60s);
        std::this_thread::sleep_for(1s);
        drain();
    }

    // the held entries whose DESTADDR begins with the prefix
    static size_t held_count(const std::string &prefix)
    {
        size_t n = 0;
        for (const Frame &f : held_)
            n += f.get(QAP_OPTION_DESTADDR).compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    // Every entry the MMS connectors routed whose DESTADDR begins with
    // the prefix: its options by name, from the RECEIVE lines of their
    // event logs.
    static std::vector<Entry> routed(const std::string &prefix)
    {
        std::vector<Entry> out;
        for (const char *c : {"MM1", "MM1M", "EAIF", "MM7", "MM7B", "PAP", "PAPV", "PAPR"}) {
            for (const std::string &l : zorvtest::split_lines(gw_->log(std::string("connector.") + c))) {
                size_t at = l.find(" RECEIVE OK ");
                if (at == std::string::npos)
                    continue;
                Entry e;
                size_t pos = at + 12;
                while (pos < l.size()) {
                    size_t sp = l.find(' ', pos);
                    std::string token = l.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
                    size_t colon = token.find(':');
                    if (colon != std::string::npos)
                        e.options.emplace(token.substr(0, colon), token.substr(colon + 1));
                    pos = sp == std::string::npos ? l.size() : sp + 1;
                }
                if (e.get("DESTADDR").compare(0, prefix.size(), prefix) == 0)
                    out.push_back(e);
            }
        }
        return out;
    }
    // Waits (60 s at most) until the prefixes have at least their counts
    // of routed entries, then 1 s more, so that an entry that should not
    // come has had its chance.
    static void wait_routed(const std::vector<std::pair<std::string, size_t>> &want,
                            std::chrono::seconds limit = 60s)
    {
        zorvtest::eventually([&] {
            for (const auto &w : want)
                if (routed(w.first).size() < w.second)
                    return false;
            return true;
        }, limit);
        std::this_thread::sleep_for(1s);
    }

    static Gateway *gw_;
    static bool started_;
    static zorvtest::ChildProcess *stub_;
    static bool stub_ok_;
    static TempDir stubdir_;
    static Ports ports_;
    static std::vector<Frame> held_;
};

Gateway *MmsEndToEnd::gw_ = nullptr;
bool MmsEndToEnd::started_ = false;
zorvtest::ChildProcess *MmsEndToEnd::stub_ = nullptr;
bool MmsEndToEnd::stub_ok_ = false;
TempDir MmsEndToEnd::stubdir_;
Ports MmsEndToEnd::ports_;
std::vector<Frame> MmsEndToEnd::held_;

// the status line's reason text
std::string reason(const Reply &r)
{
    size_t sp = r.headers.find(' ');
    sp = sp == std::string::npos ? sp : r.headers.find(' ', sp + 1);
    size_t eol = r.headers.find("\r\n");
    return sp == std::string::npos || eol == std::string::npos || eol < sp
               ? ""
               : r.headers.substr(sp + 1, eol - sp - 1);
}

// Each protocol's requests through the daemon: the reply table and the
// edge cases, each request with recipients of its own ("4671" and the
// case's number), whose routed entries are then read back: how many, of
// which type, with which options.
TEST_F(MmsEndToEnd, RequestsOfEachProtocol)
{
    const std::string si = zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/si.xml");
    struct Case {
        const char *what;
        int port;
        const char *ctype;
        std::string body;
        std::string args;  // further curl arguments
        int status;
        std::string want;  // in the reply body ("" for an empty body)
        std::string dest;  // recipients' prefix
        size_t entries;    // entries routed with it
        std::string type;  // their MSGTYPE ("" not checked)
    };
    auto d = [](int n, int k) {
        char b[16];
        snprintf(b, sizeof b, "4671%02d%03d", n, k);
        return std::string(b);
    };
    auto pre = [](int n) {
        char b[16];
        snprintf(b, sizeof b, "4671%02d", n);
        return std::string(b);
    };
    auto many = [&](int n, int count) {
        std::vector<std::string> v;
        for (int k = 1; k <= count; k++)
            v.push_back(d(n, k));
        return v;
    };
    const std::string vasp = "-u vasp:v-secret ";
    const char *mm1type = "application/vnd.wap.mms-message";
    const char *sitype = "text/vnd.wap.si";
    const std::string noaddress =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap>\n<push-message push-id=\"p22\">\n"
        "<address/>\n</push-message>\n</pap>\n";
    const std::vector<Case> cases = {
        {"mm1 accepted", ports_.mm1, mm1type, send_req({d(1, 1) + "/TYPE=PLMN"}), "", 200, "\x8C\x81",
         pre(1), 1, "7"},
        {"mm1 recipient refused", ports_.mm1, mm1type, send_req({d(2, 1), "4980000001"}), "", 400,
         "\x8C\x81", pre(2), 0, ""},
        {"mm1 notify-response", ports_.mm1, mm1type, send_req({d(3, 1)}, 0x83), "", 200, "", pre(3), 0,
         ""},
        {"mm1 GET", ports_.mm1, nullptr, "", "-G", 400, "", pre(4), 0, ""},
        {"mm1 three recipients in one entry", ports_.mm1m, mm1type, send_req(many(5, 3)), "", 200,
         "\x8C\x81", pre(5), 1, "7"},
        {"eaif accepted", ports_.eaif, mm1type, send_req({d(6, 1)}), vasp, 204, "", pre(6), 1, "7"},
        {"eaif wrong password", ports_.eaif, mm1type, send_req({d(7, 1)}), "-u vasp:nope ", 401, "",
         pre(7), 0, ""},
        {"mm7 submit", ports_.mm7, kMm7Type, mm7_body(mm7_soap(many(8, 2), "cid:mmsbody")),
         "-H 'SOAPAction: \"\"' ", 200, "<StatusCode>1000</StatusCode>", pre(8), 2, "7"},
        {"mm7 without SOAPAction", ports_.mm7, kMm7Type, mm7_body(mm7_soap({d(9, 1)}, "cid:mmsbody")),
         "", 200, "<StatusCode>1000</StatusCode>", pre(9), 1, "7"},
        {"mm7 without Content-Type", ports_.mm7, nullptr, mm7_body(mm7_soap({d(10, 1)}, "cid:mmsbody")),
         "", 400, "<StatusCode>2004</StatusCode>", pre(10), 0, ""},
        {"mm7 href to no part", ports_.mm7, kMm7Type, mm7_body(mm7_soap({d(11, 1)}, "cid:none")), "",
         400, "<StatusCode>2007</StatusCode>", pre(11), 0, ""},
        {"mm7 deliver", ports_.mm7, kMm7Type,
         mm7_body(mm7_soap({d(12, 1)}, "cid:mmsbody", "DeliverReq")), "", 200, "DeliverRsp", pre(12),
         1, "7"},
        {"mm7 without its boundary", ports_.mm7, kMm7Type, mm7_soap({d(13, 1)}, "cid:mmsbody"), "", 400,
         "<StatusCode>2004</StatusCode>", pre(13), 0, ""},
        {"mm7 empty", ports_.mm7, kMm7Type, "", "", 400, "<StatusCode>2004</StatusCode>", pre(14), 0,
         ""},
        {"pap si", ports_.pap, kPapType,
         pap_body(pap_doc("2.0", {"wappush=" + d(15, 1) + "/TYPE=PLMN"}, "p15"), sitype, si), "", 202,
         "code=\"1001\"", pre(15), 1, "9"},
        {"pap mm1 notification", ports_.pap, kPapType,
         pap_body(pap_doc("2.0", {d(16, 1)}, "p16"), mm1type, kNotification), "", 202, "code=\"1001\"",
         pre(16), 1, ""},
        {"pap version 2.1", ports_.pap, kPapType, pap_body(pap_doc("2.1", {d(17, 1)}, "p17"), sitype, si),
         "", 202, "code=\"3002\"", pre(17), 0, ""},
        {"pap three recipients", ports_.pap, kPapType,
         pap_body(pap_doc("2.0", many(18, 3), "p18"), sitype, si), "", 202, "code=\"1001\"", pre(18), 3,
         "9"},
        {"pap one of three refused", ports_.papv, kPapType,
         pap_body(pap_doc("2.0", {d(19, 1), "4980000001", d(19, 2)}, "p19"), sitype, si), vasp, 202,
         "code=\"2001\"", pre(19), 0, ""},
        {"pap wrong password", ports_.papv, kPapType, pap_body(pap_doc("2.0", {d(20, 1)}, "p20"), sitype, si),
         "-u vasp:nope ", 401, "code=\"2001\"", pre(20), 0, ""},
        {"pap empty", ports_.pap, kPapType, "", "", 202, "code=\"2000\"", pre(21), 0, ""},
        {"pap without address-value", ports_.pap, kPapType, pap_body(noaddress, sitype, si), "", 202,
         "badmessage-response", pre(22), 0, ""},
        {"pap without its boundary", ports_.pap, kPapType, pap_doc("2.0", {d(23, 1)}, "p23"), "", 202,
         "code=\"2000\"", pre(23), 0, ""},
        {"pap result notification", ports_.pap, "application/xml",
         zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/pap-resultnotification.xml"), "",
         202, "resultnotification-response", "+4670000001", 0, ""},
        {"pap GET", ports_.pap, nullptr, "", "-G", 400, "", pre(25), 0, ""},
        {"mm7 one text/plain part", ports_.mm7, kMm7Type,
         mm7_text_part_body(mm7_soap({d(26, 1)}, "cid:mmsbody")), "", 200,
         "<StatusCode>1000</StatusCode>", pre(26), 1, "7"},
        {"mm7 no content named or held", ports_.mm7, kMm7Type, mm7_soap_only_body(mm7_soap({d(27, 1)}, "")),
         "", 200, "<StatusCode>1000</StatusCode>", pre(27), 1, "7"},
        {"mm7 deliver href to no part", ports_.mm7, kMm7Type,
         mm7_body(mm7_soap({d(28, 1)}, "cid:none", "DeliverReq")), "", 400,
         "<StatusCode>2007</StatusCode>", pre(28), 0, ""},
    };
    std::map<std::string, Reply> replies;
    std::vector<std::pair<std::string, size_t>> want;
    for (const Case &c : cases) {
        Reply r = post(c.port, c.ctype, c.body, c.args);
        replies[c.what] = r;
        want.emplace_back(c.dest, c.entries);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers << r.body;
        if (c.want.empty()) {
            EXPECT_EQ(r.body, "") << c.what;
        } else {
            EXPECT_NE(r.body.find(c.want), std::string::npos) << c.what << "\n" << r.body;
        }
    }
    wait_routed(want);
    for (const Case &c : cases) {
        std::vector<Entry> got = routed(c.dest);
        EXPECT_EQ(got.size(), c.entries) << c.what;
        for (const Entry &e : got) {
            if (!c.type.empty()) {
                EXPECT_EQ(e.get("MSGTYPE"), c.type) << c.what;
            }
        }
    }

    // MM1: the m-send-conf names the transaction and the new id, or 130
    // and no id
    for (const char *what : {"mm1 accepted", "mm1 recipient refused"}) {
        const std::string &b = replies[what].body;
        int st = 0;
        mms_t *conf = mms_decode(nullptr, b.data(), (int)b.size(), &st, nullptr);
        ASSERT_NE(conf, nullptr) << what;
        EXPECT_EQ(conf->messagetype, MMS_M_SEND_CONF) << what;
        EXPECT_STREQ(conf->transactionid, "tx-9") << what;
        bool ok = std::string(what) == "mm1 accepted";
        EXPECT_EQ(conf->respstatus, ok ? 128 : 130) << what;
        EXPECT_EQ(conf->messageid && *conf->messageid, ok) << what;
        mms_destroy(conf);
    }
    EXPECT_NE(replies["eaif accepted"].headers.find("X-Nokia-Mmsc-message-id: "), std::string::npos)
        << replies["eaif accepted"].headers;
    EXPECT_NE(replies["eaif wrong password"].headers.find("WWW-Authenticate: Basic"), std::string::npos);
    EXPECT_NE(replies["mm7 submit"].body.find("SubmitRsp"), std::string::npos);
    EXPECT_NE(replies["mm7 submit"].body.find("<MessageID>"), std::string::npos);
    EXPECT_EQ(replies["mm7 deliver"].body.find("MessageID"), std::string::npos);
    // refused whole: no id for the sender to hold; delivered: its id
    EXPECT_EQ(replies["mm7 href to no part"].body.find("MessageID"), std::string::npos);
    EXPECT_NE(replies["mm7 deliver href to no part"].body.find("DeliverRsp"), std::string::npos);
    for (const char *what : {"mm7 one text/plain part", "mm7 no content named or held"})
        EXPECT_NE(replies[what].body.find("<MessageID>"), std::string::npos) << what;
    EXPECT_NE(replies["pap version 2.1"].body.find("PAP 2.0"), std::string::npos);
    EXPECT_NE(replies["pap result notification"].body.find("code=\"1001\""), std::string::npos);
    EXPECT_NE(replies["pap wrong password"].headers.find("WWW-Authenticate: Basic"), std::string::npos);

    std::vector<Entry> one = routed(pre(5));
    if (one.size() == 1) {
        EXPECT_EQ(one[0].get("DESTADDR"), d(5, 1));
        EXPECT_EQ(one[0].all("EXTRA_DESTADDR"), (std::vector<std::string>{d(5, 2), d(5, 3)}));
    }
    one = routed(pre(15));
    if (one.size() == 1) {
        EXPECT_EQ(one[0].get("DESTADDR"), d(15, 1));
        EXPECT_EQ(one[0].get("MMSDESTADDR"), "wappush=" + d(15, 1) + "/TYPE=PLMN");
        std::string pdu = unhex(one[0].get("MESSAGE"));
        ASSERT_GT(pdu.size(), 2u);
        EXPECT_EQ(pdu[1], 0x06) << "a WSP push PDU";
    }
    one = routed(pre(16));
    if (one.size() == 1) {
        EXPECT_EQ(unhex(one[0].get("MESSAGE")), kNotification);
    }
}

// Connectors with accounts and no XAUTH take Basic, each saying so at
// start-up: a request without credentials from an address no AUTHIP account
// names (127.0.0.3) is answered 401 (MM7 and PAP with status 2001) and
// routes nothing; the same request with Basic credentials, or from the
// AUTHIP account's address with none, is accepted and routed.
TEST_F(MmsEndToEnd, AnonymousRequestsNeedAnAccount)
{
    const std::string si = zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/si.xml");
    for (const char *name : {"MM1", "EAIF", "MM7", "PAP"})
        EXPECT_NE(gw_->log("general").find(std::string("Must use XAUTH for ") + name +
                                           " when USERS/USERDB present. Using default BASIC."),
                  std::string::npos)
            << name;
    struct Protocol {
        const char *name;
        int port;
        const char *ctype;
        std::function<std::string(const std::string &dest)> body;
        int status;       // when accepted
        const char *want; // in the body of an accepted reply, or of the 401 ("" none)
        const char *refused;
    };
    const Protocol protocols[] = {
        {"mm7", ports_.mm7, kMm7Type,
         [](const std::string &d) { return mm7_body(mm7_soap({d}, "cid:mmsbody")); }, 200,
         "<StatusCode>1000</StatusCode>", "<StatusCode>2001</StatusCode>"},
        {"pap", ports_.pap, kPapType,
         [&](const std::string &d) { return pap_body(pap_doc("2.0", {d}, "p" + d), "text/vnd.wap.si", si); },
         202, "code=\"1001\"", "code=\"2001\""},
        {"mm1", ports_.mm1, "application/vnd.wap.mms-message",
         [](const std::string &d) { return send_req({d}); }, 200, "", ""},
        {"eaif", ports_.eaif, "application/vnd.wap.mms-message",
         [](const std::string &d) { return send_req({d}); }, 204, "", ""},
    };
    struct Caller {
        const char *who;
        std::string args;
        bool accepted;
    };
    const Caller callers[] = {
        {"anonymous", "--interface 127.0.0.3 ", false},
        {"wrong password", "--interface 127.0.0.3 -u vasp:nope ", false},
        {"Basic", "--interface 127.0.0.3 -u vasp:v-secret ", true},
        {"AUTHIP", "", true},
    };
    std::vector<std::pair<std::string, size_t>> want;
    int n = 40;
    for (const Protocol &p : protocols) {
        for (const Caller &c : callers) {
            SCOPED_TRACE(std::string(p.name) + " " + c.who);
            const std::string dest = "4671" + std::to_string(n++) + "001";
            Reply r = post(p.port, p.ctype, p.body(dest), c.args);
            EXPECT_EQ(r.status, c.accepted ? p.status : 401) << r.body;
            const std::string text = c.accepted ? p.want : p.refused;
            if (!text.empty()) {
                EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
            }
            if (!c.accepted) {
                EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos);
            }
            want.emplace_back(dest, c.accepted ? 1 : 0);
        }
    }
    wait_routed(want);
    for (const auto &w : want)
        EXPECT_EQ(routed(w.first).size(), w.second) << w.first;
}

// Truncated MM1 PDUs are refused with 400 and the decoder's text as the
// reason phrase; nothing of them is routed.
TEST_F(MmsEndToEnd, TruncatedMm1Pdus)
{
    const std::string whole = send_req({"4672000001"});
    for (size_t cut : {(size_t)1, (size_t)2, (size_t)5, (size_t)12, (size_t)20, whole.size() - 3}) {
        Reply r = post(ports_.mm1, "application/vnd.wap.mms-message", whole.substr(0, cut));
        EXPECT_EQ(r.status, 400) << cut;
        EXPECT_EQ(r.body, "") << cut;
        EXPECT_FALSE(reason(r).empty()) << cut;
        EXPECT_NE(reason(r), "Bad Request") << cut << ": the decoder's text";
    }
    wait_routed({});
    EXPECT_EQ(routed("4672").size(), 0u);
}

// A SOAP request with 10,000 recipients gives 10,000 entries, none lost;
// the same number of PAP addresses with the last one refused routes
// nothing and is answered 2001.
TEST_F(MmsEndToEnd, TenThousandRecipients)
{
    std::vector<std::string> to;
    for (int k = 0; k < 10000; k++) {
        char b[16];
        snprintf(b, sizeof b, "4673%05d", k);
        to.push_back(b);
    }
    // (under the sanitizers on a loaded machine the SOAP request took
    // 112 s, the PAP one 16 s: each has 300)
    Reply r = post(ports_.mm7b, kMm7Type, mm7_body(mm7_soap(to, "cid:mmsbody")), "", 300);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<StatusCode>1000</StatusCode>"), std::string::npos) << r.body;

    std::vector<std::string> addrs(to.begin(), to.end() - 1);
    for (std::string &a : addrs)
        a.replace(0, 4, "4671"); // "46719" and four digits: none of the other cases'
    for (std::string &a : addrs)
        a[4] = '9';
    addrs.push_back("4980000001");
    const std::string si = zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/si.xml");
    r = post(ports_.papv, kPapType, pap_body(pap_doc("2.0", addrs, "p-big"), "text/vnd.wap.si", si),
             "-u vasp:v-secret ", 300);
    EXPECT_EQ(r.status, 202);
    EXPECT_NE(r.body.find("code=\"2001\""), std::string::npos) << r.body;

    wait_routed({{"4673", 10000}}, 300s);
    std::vector<Entry> got = routed("4673");
    ASSERT_EQ(got.size(), 10000u);
    std::set<std::string> dests;
    for (const Entry &e : got)
        dests.insert(e.get("DESTADDR"));
    EXPECT_EQ(dests, std::set<std::string>(to.begin(), to.end()));
    EXPECT_EQ(routed("46719").size(), 0u);
}

// kannel-extras' push initiator pushes an SI and an SL with its sample
// control document: each is accepted (202, code 1001, whatever PAP version
// the reply names) and routed as a WAP push.
TEST_F(MmsEndToEnd, TestPpgPushesSiAndSl)
{
    if (access((kPpgTools + "/test_ppg").c_str(), X_OK) != 0)
        GTEST_SKIP() << "kannel-extras is not installed";
    for (const char *kind : {"si", "sl"}) {
        TempDir d;
        std::string out = zorvtest::run_command(
            "cd '" + d.path() + "' && timeout 60 " + kPpgTools + "/test_ppg -c " + kind + " " +
            url(ports_.pap, "/") + " " + kPpgTools + "/" + kind + ".txt " + kPpgTools +
            "/smstestppg.txt 2>&1");
        EXPECT_NE(out.find("202"), std::string::npos) << kind << "\n" << out;
        EXPECT_NE(out.find("code=\"1001\""), std::string::npos) << kind << "\n" << out;
    }
    wait_routed({{"+358408201681", 2}});
    std::vector<Entry> got = routed("+358408201681");
    ASSERT_EQ(got.size(), 2u);
    for (const Entry &e : got) {
        EXPECT_EQ(e.get("MSGTYPE"), "9");
        std::string pdu = unhex(e.get("MESSAGE"));
        ASSERT_GT(pdu.size(), 2u);
        EXPECT_EQ(pdu[1], 0x06) << "a WSP push PDU";
    }
}

// An MMS submitted over the management protocol (MSGTYPE 7) leaves through
// the OUTGOING MM7 connector to the stub, over HTTP/1.0, and the
// connector's before-receive plugin saw it exactly once.
TEST_F(MmsEndToEnd, ManagementSubmissionLeavesThroughMm7)
{
    auto alice = qap_logged_in(ports_.a, "alice", "a-secret");
    ASSERT_TRUE(alice);
    Frame sent = alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_MSGTYPE, "7"},
                                                  {QAP_OPTION_DESTADDR, "4799001"},
                                                  {QAP_OPTION_MESSAGE, send_req({"4799001"})}});
    ASSERT_EQ(sent.get(QAP_OPTION_RETCODE), "0") << gw_->log("general");
    std::string posted;
    ASSERT_TRUE(zorvtest::eventually([&] {
        for (const std::string &l : zorvtest::split_lines(stub_->output()))
            if (l.find(" /mm7/ok ") != std::string::npos)
                posted = l;
        return !posted.empty();
    }, 60s)) << stub_->output();
    EXPECT_NE(posted.find(" HTTP/1.0 "), std::string::npos) << posted;
    std::string body = unhex(posted.substr(posted.rfind(' ') + 1));
    EXPECT_NE(body.find("SubmitReq"), std::string::npos) << body;
    EXPECT_NE(body.find("4799001"), std::string::npos) << body;
    EXPECT_NE(body.find("hello"), std::string::npos) << body;
    // the plugins ran before the submission was answered; the log line
    // may still be on its way to the file
    ASSERT_TRUE(zorvtest::eventually([&] {
        return gw_->log("general").find("countreceive: before_receive to 4799001") != std::string::npos;
    }, 20s));
    std::string log = gw_->log("general");
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find("countreceive: before_receive to 4799001", pos)) != std::string::npos;
         pos++)
        n++;
    EXPECT_EQ(n, 1u) << "one before-receive call per message";
}

// A PAP push asking for a result notification: once the push is
// delivered (fetched and confirmed), the report goes out through the
// OUTGOING PAP connector as a resultnotification-message, posted to the
// push's notify address.
TEST_F(MmsEndToEnd, PushReportPostedToTheNotifyAddress)
{
    const std::string notify = "http://127.0.0.1:" + std::to_string(ports_.stub) + "/notify/r1";
    Reply r = post(ports_.papr, kPapType,
                   pap_body(pap_doc("2.0", {"4674000001"}, "push-r1",
                                    " ppg-notify-requested-to=\"" + notify + "\""),
                            "application/vnd.wap.mms-message", kNotification));
    EXPECT_EQ(r.status, 202);
    EXPECT_NE(r.body.find("code=\"1001\""), std::string::npos) << r.body;
    collect(ports_.holdr, "dave", "d-secret", [] { return held_count("4674000001") >= 1; });
    ASSERT_EQ(held_count("4674000001"), 1u);
    std::string posted;
    ASSERT_TRUE(zorvtest::eventually([&] {
        for (const std::string &l : zorvtest::split_lines(stub_->output()))
            if (l.find(" /notify/r1 ") != std::string::npos)
                posted = l;
        return !posted.empty();
    }, 60s)) << stub_->output() << gw_->log("general");
    std::string body = unhex(posted.substr(posted.rfind(' ') + 1));
    EXPECT_NE(body.find("resultnotification-message"), std::string::npos) << body;
    EXPECT_NE(body.find("push-r1"), std::string::npos) << body;
    EXPECT_NE(body.find("message-state=\"delivered\""), std::string::npos) << body;
    EXPECT_NE(body.find("4674000001"), std::string::npos) << body;
    // the connector's own path got nothing of it
    EXPECT_EQ(stub_->output().find(" /pap/ok "), std::string::npos);
}

// An MM1 m-send-req with a text transaction id is fetched whole over the
// management protocol, its transaction id intact (the header field goes
// without its string terminator). An entry the protocol cannot carry (a
// transaction id holding 0x02) does not hold up the queue: the fetch is
// answered 11, the entry ended as undeliverable with the report its sender
// asked for, and the next fetch gets the entry queued behind it.
TEST_F(MmsEndToEnd, EntriesTheProtocolCannotCarryDoNotStallTheQueue)
{
    auto erin = qap_logged_in(ports_.fetch, "erin", "e-secret");
    auto alice = qap_logged_in(ports_.a, "alice", "a-secret");
    ASSERT_TRUE(erin && alice);
    // the size of erin's queue, nothing taken
    auto queued = [&] {
        Frame f = erin->call(QAP_OP_REQUESTMESSAGE, {{QAP_OPTION_QUEUESIZE, "0"}});
        return atoi(f.get(QAP_OPTION_QUEUESIZE).c_str());
    };

    // the first entry queued for the session's user, once one came
    auto first_entry = [](zorvtest::QapSession &s, Frame *f) {
        return zorvtest::eventually([&] {
            *f = s.call(QAP_OP_GETFIRSTMESSAGE, {});
            return f->op < 0 || f->has(QAP_OPTION_ID);
        }, 30s);
    };

    Reply r = post(ports_.mm1, "application/vnd.wap.mms-message", send_req({"4679001"}));
    ASSERT_EQ(r.status, 200) << r.body;
    Frame whole;
    ASSERT_TRUE(first_entry(*erin, &whole));
    ASSERT_EQ(whole.get(QAP_OPTION_RETCODE), "0");
    EXPECT_EQ(whole.get(QAP_OPTION_DESTADDR), "4679001");
    const std::vector<std::string> fields = whole.all(QAP_OPTION_HEADER);
    EXPECT_NE(std::find(fields.begin(), fields.end(), "\x98tx-9"), fields.end())
        << "the transaction id, without its terminator";
    EXPECT_EQ(erin->call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, whole.get(QAP_OPTION_ID)},
                                                 {QAP_OPTION_RETCODE, "0"}})
                  .get(QAP_OPTION_RETCODE),
              "0");

    const std::string warned = "option 115 (HEADER) holds a byte the management protocol cannot "
                               "carry, ended as undeliverable";
    const int fetches[] = {QAP_OP_GETFIRSTMESSAGE, QAP_OP_REQUESTMESSAGE};
    int round = 0;
    for (int fetch : fetches) {
        SCOPED_TRACE(fetch == QAP_OP_GETFIRSTMESSAGE ? "GETFIRSTMESSAGE" : "REQUESTMESSAGE");
        round++;
        const std::string bad = "467910" + std::to_string(round), plain = "467920" + std::to_string(round);
        // alice submits an m-send-req whose transaction id holds 0x02 and
        // asks for a report; then a plain message
        std::string pdu = send_req({bad});
        pdu.replace(pdu.find("tx-9"), 4, "t\x02x9");
        Frame sent = alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_MSGTYPE, "7"},
                                                      {QAP_OPTION_DESTADDR, bad},
                                                      {QAP_OPTION_DLR, "1"},
                                                      {QAP_OPTION_MESSAGE, pdu}});
        ASSERT_EQ(sent.get(QAP_OPTION_RETCODE), "0");
        ASSERT_TRUE(zorvtest::eventually([&] { return queued() == 1; }, 30s));
        Frame then = alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_DESTADDR, plain},
                                                      {QAP_OPTION_MESSAGE, "plain"}});
        ASSERT_EQ(then.get(QAP_OPTION_RETCODE), "0");
        ASSERT_TRUE(zorvtest::eventually([&] { return queued() == 2; }, 30s));

        Options ask;
        if (fetch == QAP_OP_REQUESTMESSAGE)
            ask = {{QAP_OPTION_QUEUESIZE, "1"}};
        Frame refused = erin->call(fetch, ask);
        EXPECT_EQ(refused.op, fetch + QAP_OP_RESPONSE);
        EXPECT_EQ(refused.get(QAP_OPTION_RETCODE), "11");
        EXPECT_FALSE(refused.has(QAP_OPTION_ID));
        Frame next = erin->call(fetch, ask);
        EXPECT_EQ(next.get(QAP_OPTION_RETCODE), "0");
        if (fetch == QAP_OP_REQUESTMESSAGE) { // the entry is pushed, then settled
            next = erin->read();
            EXPECT_EQ(next.op, QAP_OP_SENDMESSAGE);
            ASSERT_TRUE(erin->send(QAP_OP_SENDMESSAGE + QAP_OP_RESPONSE, {{QAP_OPTION_RETCODE, "0"}}));
        } else {
            EXPECT_EQ(erin->call(QAP_OP_CONFIRMMESSAGE, {{QAP_OPTION_ID, next.get(QAP_OPTION_ID)},
                                                         {QAP_OPTION_RETCODE, "0"}})
                          .get(QAP_OPTION_RETCODE),
                      "0");
        }
        EXPECT_EQ(next.get(QAP_OPTION_DESTADDR), plain);
        EXPECT_EQ(unhex(next.get(QAP_OPTION_MESSAGE)), "plain");
        EXPECT_TRUE(zorvtest::eventually([&] { return queued() == 0; }, 30s));
        // a WARNING names the entry and the option
        EXPECT_TRUE(zorvtest::eventually([&] {
            std::string log = gw_->log("general");
            int n = 0;
            for (size_t at = 0; (at = log.find(warned, at)) != std::string::npos; at++)
                n++;
            return n == round;
        }, 20s)) << gw_->log("general");
        // alice's report: undelivered (UNDELIV is status 3 here)
        Frame report;
        ASSERT_TRUE(first_entry(*alice, &report));
        EXPECT_EQ(report.get(QAP_OPTION_MSGTYPE), "5");
        EXPECT_EQ(report.get(QAP_OPTION_DESTADDR), bad);
        EXPECT_EQ(report.get(QAP_OPTION_STATUS), "3");
        EXPECT_NE(gw_->log("general").find("(FETCH,"), std::string::npos);
        EXPECT_NE(gw_->log("general").find("entry " + report.get(QAP_OPTION_ORIGID) + ": " + warned),
                  std::string::npos);
        alice->call(QAP_OP_CONFIRMMESSAGE,
                    {{QAP_OPTION_ID, report.get(QAP_OPTION_ID)}, {QAP_OPTION_RETCODE, "0"}});
    }
}

} // namespace
