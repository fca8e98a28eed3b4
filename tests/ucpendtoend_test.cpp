// UCP sessions of the built daemon over loopback TCP with peers that are
// not ours: Kannel's bearerbox (smsc = emi) as a client of an INCOMING
// connector, with its smsbox taking sendsms requests and calling a
// loopback HTTP sink as its service and report URLs; zorvsink as the
// message centre of an OUTGOING connector, answering every submission and
// sending a delivery notification for it; a UCP centre of the test's own
// whose notifications carry each DST; npm smpp as the client of an
// INCOMING SMPP connector and as the centre that relayed UCP sessions
// reach; raw sockets of the test that write broken frames at an
// INCOMING connector; and submissions of the test (raw 51s, /bin/send
// requests) whose text leaves in the form its intake asks for.
//
// The daemon runs on a base directory of the test's own; what it logged is
// read back from its log files (general, connector.<name>, pdu.<name>).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "hexbytes.h"
#include "kannel.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "loopbackhttp.h"
#include "serialserver.h"
#include "smpppeer.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::Gateway;
using zorvtest::hex_upper;
using zorvtest::TempDir;
using zorvtest::ucp_login_fields;
using zorvtest::UcpFrame;

using zorvtest::http_get;
using zorvtest::socket_to;
using zorvtest::url_encode;

using zorvtest::count_matching;
using zorvtest::Ports;

namespace {

const std::string kZorvsink = ZORV_BINARY_DIR "/zorvsink";
const std::string &kPeer = zorvtest::kSmppPeer;
using zorvtest::have_npm_smpp;
using zorvtest::start_npm_centres;

const std::string kSecret = "s3/c@r:e%t";

// a control-segment key of this process's own
int test_key(int n)
{
    return 0x5c000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

// the 33 positions of an operation 51 to 53, some of them set
std::vector<std::string> op5x(std::vector<std::pair<int, std::string>> set)
{
    std::vector<std::string> f(33);
    for (auto &p : set)
        f[(size_t)p.first] = p.second;
    return f;
}

// A raw UCP connection of the test: bytes written as they stand, frames
// read one at a time within a limit.
class RawUcp {
public:
    explicit RawUcp(int port) : fd_(socket_to(port)) {}
    ~RawUcp()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    bool read(UcpFrame *f, std::chrono::milliseconds limit = 10s)
    {
        return fd_ >= 0 && zorvtest::read_ucp_frame(fd_, f, limit);
    }
    // the answer to an operation: the next result of its TRN and OT
    bool call(int trn, int ot, const std::vector<std::string> &fields, UcpFrame *answer,
              std::chrono::milliseconds limit = 10s)
    {
        if (!send(zorvtest::ucp_frame(trn, 'O', ot, fields)))
            return false;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (!read(answer, left))
                return false;
            if (answer->o_r == 'R' && answer->trn == trn && answer->ot == ot)
                return true;
        }
        return false;
    }
    // true when the daemon closed the connection within limit
    bool closed_within(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char b[512];
            if (recv(fd_, b, sizeof b, 0) <= 0)
                return true;
        }
        return false;
    }

private:
    int fd_;
};

// a raw client logged in as user (nullptr when the log-in was not accepted)
std::unique_ptr<RawUcp> login(int port, const std::string &user, const std::string &password)
{
    auto c = std::make_unique<RawUcp>(port);
    UcpFrame a;
    if (!c->ok() || !c->call(1, 60, ucp_login_fields(user, password), &a) || a.field(0) != "A")
        return nullptr;
    return c;
}

// zorvsink as a UCP centre on a port of its own, up and listening
std::unique_ptr<zorvtest::ChildProcess> start_sink(Ports *ports, const std::string &out,
                                                   int *port,
                                                   const std::vector<std::string> &extra = {})
{
    for (int attempt = 0; attempt < 5; attempt++) {
        int p = ports->next();
        auto sink = std::make_unique<zorvtest::ChildProcess>();
        std::vector<std::string> argv = {kZorvsink, "--port", std::to_string(p), "--protocol",
                                         "ucp", "--dlr"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (sink->start(argv, out) &&
            sink->wait_for_output("Starting", 5000)) {
            *port = p;
            return sink;
        }
    }
    return nullptr;
}

std::string out_connector(int centre_port, const std::string &extra)
{
    return "CONNECTOR OUT <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(centre_port) + "\nINSTANCES=1\nSTATIC=1\n" + extra + ">\n";
}

std::string in_connector(int port)
{
    return "CONNECTOR IN <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nINSTANCES=4\nROUTING=routes\n>\n";
}

std::string targets(const zorvtest::LoopbackHttpServer &sink)
{
    std::string t;
    for (const zorvtest::HttpRequest &r : sink.requests())
        t += r.target + "\n";
    return t;
}

// A UCP centre of the test's own on a loopback port: it answers a 60 and
// 31 with "A", a 51 with "A" and AdC:SCTS (a time stamp of its own for
// each), then sends a 53 for it whose DST is the destination's last digit.
class ScriptedCentre {
public:
    ScriptedCentre()
    {
        server_.start([this](int fd) { serve(fd); });
    }
    ~ScriptedCentre() { server_.stop(); }
    int port() const { return server_.port(); }
    // destination -> the SCTS its ACK gave
    std::map<std::string, std::string> stamps() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return stamps_;
    }

private:
    void serve(int fd)
    {
        int otrn = 0;
        while (!server_.stopping()) {
            // a frame is waited for a moment at a time (the stop is looked
            // at between), and once begun read whole: a limit on the whole
            // read cut a frame that a loaded machine brought in late in
            // the moment, and lost it
            if (!zorvtest::readable(fd, 200ms))
                continue;
            UcpFrame f;
            if (!zorvtest::read_ucp_frame(fd, &f, 10s)) {
                if (zorvtest::peer_gone(fd))
                    return;
                continue;
            }
            if (f.o_r != 'O')
                continue;
            std::string out;
            if (f.ot == 51) {
                const std::string adc = f.field(0);
                char scts[16];
                snprintf(scts, sizeof scts, "1512261200%02d", ++count_ % 60);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    stamps_[adc] = scts;
                }
                out = zorvtest::ucp_frame(f.trn, 'R', 51, {"A", "", adc + ":" + scts});
                const std::string dst(1, adc.empty() ? '0' : adc.back());
                out += zorvtest::ucp_frame(otrn = otrn % 99 + 1, 'O', 53,
                                           op5x({{0, adc}, {1, f.field(1)}, {14, scts},
                                                 {15, dst}, {16, "000"}, {17, scts},
                                                 {18, "3"}, {20, hex_upper("report")}}));
            } else {
                out = zorvtest::ucp_frame(f.trn, 'R', f.ot, {"A", ""});
            }
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size())
                return;
        }
    }
    int count_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, std::string> stamps_;
    zorvtest::SerialServer server_;
};

// Kannel's smsc group for a UCP connector of ours on the port
std::string kannel_smsc(const std::string &id, int port, const std::string &password)
{
    return "group = smsc\nsmsc = emi\nsmsc-id = " + id + "\nhost = 127.0.0.1\nport = " +
           std::to_string(port) + "\nsmsc-username = kannel\nsmsc-password = \"" + password +
           "\"\nkeepalive = 2\nreconnect-delay = 30\n\n";
}

// ---- Kannel as a client of an INCOMING connector --------------------------------------------

// Kannel's bearerbox (smsc = emi) logs in with operation 60; a second smsc
// group of it with a wrong password is refused with "N" EC 07 (Kannel
// then closes at once; the raw test below times our own close). A sendsms to its smsbox becomes a
// 51 answered "A" with AdC:SCTS, which goes on to zorvsink as the centre of
// an OUTGOING connector; zorvsink's 53 comes back to Kannel as a 53 that
// Kannel matches and calls its dlr-url with; a centre of the test's own
// sends 53s with DST 0, 1 and 2, which Kannel matches (OAdC the original
// recipient, SCTS the one our ACK gave it) and reports as delivered,
// buffered and failed. Its 31 keep-alives are
// answered "A". A message that a raw client of ours sends to a destination
// routed to Kannel's user leaves as a 52 and reaches its service URL, text
// and sender as they were given.
TEST(UcpInteropTest, KannelAsClient)
{
    if (!zorvtest::Kannel::installed())
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int in_port = ports.next(), centre_port = -1;
    auto centre = start_sink(&ports, tmp.file("sink.out"), &centre_port);
    ASSERT_TRUE(centre) << "zorvsink did not start";
    const std::string kannel_pw = "kpw";
    ScriptedCentre scripted;
    ASSERT_GT(scripted.port(), 0);
    Gateway gw(test_key(1),
               in_connector(in_port) +
                   out_connector(centre_port, "USERNAME=zorv\nPASSWORD=pw\n") +
                   "CONNECTOR OUTS <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(scripted.port()) + "\nINSTANCES=1\nSTATIC=1\n>\n",
               "alice " + kSecret + "\nkannel " + kannel_pw + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"),
                                     "%4910 OUT\n%4930 OUTS\n%4960 IN USERNAME=kannel\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    zorvtest::Kannel kannel(tmp, ports);
    zorvtest::LoopbackHttpServer &sink = kannel.sink();
    ASSERT_TRUE(kannel.start_bearerbox(kannel_smsc("zorv", in_port, kannel_pw) +
                                           kannel_smsc("wrong", in_port, "nope"),
                                       "forced-smsc = zorv\n"));
    auto kannel_log = [&] { return kannel.bearerbox_log(); };
    // what Kannel parsed of our answers, group by group
    auto kannel_frames = [&](const std::string &group, const std::string &verb) {
        std::vector<std::string> out;
        const std::string head = "EMI2[" + group + "]: emi2 " + verb + " packet: <\x02";
        for (const std::string &l : zorvtest::split_lines(kannel_log())) {
            size_t at = l.find(head);
            if (at != std::string::npos)
                out.push_back(l.substr(at + head.size()));
        }
        return out;
    };
    // frames Kannel read that hold what, from the TRN on
    auto kannel_read = [&](const std::string &group, const std::string &what) {
        int n = 0;
        for (const std::string &f : kannel_frames(group, "parsing"))
            n += f.find(what) != std::string::npos ? 1 : 0;
        return n;
    };
    // one group logged in, the other refused with EC 07
    ASSERT_TRUE(eventually([&] {
        return (kannel_read("zorv", "00/00019/R/60/A//") >= 1 &&
                kannel_read("wrong", "00/00022/R/60/N/07//") >= 1) ||
               !kannel.bearerbox_running();
    }, 30s) && kannel.bearerbox_running())
        << gw.log("pdu.IN") << kannel_log();
    EXPECT_EQ(kannel_read("zorv", "00/00022/R/60/N/"), 0);
    EXPECT_EQ(kannel_read("wrong", "00/00019/R/60/A/"), 0);
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(SESSION_MANAGEMENT_RESP) trn:0 NACK:N datalen:6 "
                                                "EC:7") >= 1;
    }, 10s)) << gw.log("pdu.IN");
    ASSERT_TRUE(kannel.start_smsbox()) << kannel.smsbox_log();

    std::string answer = kannel.sendsms("from=4711&to=4910123&text=Hello%2042%20abc&dlr-mask=3&"
                                        "dlr-url=" + url_encode(sink.url("/dlr?type=%d&to=%P")));
    ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer << kannel.smsbox_log();
    // the 51 answered with AdC:SCTS; the centre's notification comes to
    // Kannel as a 53 of the original recipient and that time stamp, which
    // it matches and reports to its dlr-url as delivered
    std::string scts;
    ASSERT_TRUE(eventually([&] {
        for (const std::string &f : kannel_frames("zorv", "parsing")) {
            size_t at = f.find("/00040/R/51/A//4910123:");
            if (at != std::string::npos)
                scts = f.substr(at + 23, 12);
        }
        return !scts.empty();
    }, 20s)) << kannel_log();
    EXPECT_EQ(scts.find_first_not_of("0123456789"), std::string::npos) << scts;
    EXPECT_TRUE(eventually([&] {
        return kannel_read("zorv", "/O/53/4711/4910123/////////////" + scts + "/0/") == 1;
    }, 20s)) << kannel_log();
    EXPECT_TRUE(eventually([&] {
        for (const zorvtest::HttpRequest &r : sink.requests())
            if (r.target.rfind("/dlr?type=1&to=", 0) == 0)
                return true;
        return false;
    }, 30s)) << targets(sink) << gw.log("pdu.IN") << gw.log("pdu.OUT") << kannel_log();

    // a centre's 53 with DST 0, 1 and 2: Kannel matches each and reports
    // it as delivered (1), buffered (4) and failed (2)
    const struct {
        const char *to;
        const char *type;
    } dsts[] = {{"4930000", "1"}, {"4930001", "4"}, {"4930002", "2"}};
    for (const auto &d : dsts) {
        answer = kannel.sendsms(std::string("from=4712&to=") + d.to +
                                "&text=dst&dlr-mask=7&dlr-url=" +
                                url_encode(sink.url(std::string("/dlr?type=%d&n=") + d.to)));
        EXPECT_NE(answer.find(" 202 "), std::string::npos) << answer;
    }
    for (const auto &d : dsts) {
        SCOPED_TRACE(d.to);
        const std::string want = std::string("/dlr?type=") + d.type + "&n=" + d.to;
        EXPECT_TRUE(eventually([&] {
            for (const zorvtest::HttpRequest &r : sink.requests())
                if (r.target == want)
                    return true;
            return false;
        }, 20s)) << targets(sink) << gw.log("pdu.IN") << gw.log("pdu.OUTS");
        // the 53 Kannel got: OAdC the original recipient, SCTS the one our
        // ACK gave it
        std::string ours;
        for (const std::string &f : kannel_frames("zorv", "parsing")) {
            size_t at = f.find(std::string("/R/51/A//") + d.to + ":");
            if (at != std::string::npos)
                ours = f.substr(at + 10 + strlen(d.to), 12);
        }
        EXPECT_EQ(ours.size(), 12u) << kannel_log();
        const std::string dst(1, std::string(d.to).back());
        EXPECT_EQ(kannel_read("zorv", std::string("/O/53/4712/") + d.to + "/////////////" + ours +
                                          "/" + dst + "/"),
                  1)
            << kannel_log();
    }
    EXPECT_EQ(scripted.stamps().size(), 3u);

    // to Kannel: a 52 on its session, text and sender at the service URL
    auto client = login(in_port, "alice", kSecret);
    ASSERT_TRUE(client) << gw.log("pdu.IN");
    UcpFrame a;
    ASSERT_TRUE(client->call(2, 51, op5x({{0, "4960555"}, {1, "4799"}, {18, "3"},
                                          {20, hex_upper("Hello back 7")}}),
                             &a))
        << gw.log("pdu.IN");
    EXPECT_EQ(a.field(0), "A") << a.raw;
    EXPECT_TRUE(eventually([&] {
        for (const zorvtest::HttpRequest &r : sink.requests())
            if (r.target.rfind("/mo?", 0) == 0)
                return true;
        return false;
    }, 30s)) << gw.log("pdu.IN") << kannel.smsbox_log();
    for (const zorvtest::HttpRequest &r : sink.requests()) {
        if (r.target.rfind("/mo?", 0) == 0) {
            EXPECT_EQ(r.target, "/mo?text=Hello+back+7&from=4799&to=4960555");
        }
    }
    // its keep-alives answered
    EXPECT_EQ(kannel_read("zorv", "/O/52/4960555/4799/"), 1) << kannel_log();
    EXPECT_TRUE(eventually([&] { return kannel_read("zorv", "/00019/R/31/A//") >= 2; }, 20s))
        << kannel_log();
    EXPECT_EQ(kannel_read("zorv", "/R/31/N/"), 0);
    EXPECT_EQ(kannel_read("zorv", "/R/51/N/"), 0);
    client.reset();
    kannel.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(gw.all_logs().find(kSecret), std::string::npos);
}

// Kannel's emi module both ways in one loop: what Kannel submits (51) to a
// destination routed back to its own user is read, stored and delivered to
// it (52), and its service gets the text as it was given: GSM letters,
// extension characters, "_", national letters and Greek capitals, UCS-2
// with an emoji, a text of 400 characters in three parts. Latin-1 texts
// with letters GSM lacks, submitted by a raw client under DCS 3, reach
// Kannel whole as UCS-2 (ENABLE_UCS2_UPGRADE). The operations each way
// are printed for the interop table.
TEST(UcpInteropTest, KannelTextRoundTrip)
{
    if (!zorvtest::Kannel::installed())
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int in_port = ports.next();
    std::string config = in_connector(in_port);
    config.insert(config.size() - 2, "ENABLE_UCS2_UPGRADE=1\n");
    Gateway gw(test_key(5), config, "kannel kpw\nalice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4960 IN USERNAME=kannel\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    zorvtest::Kannel kannel(tmp, ports);
    ASSERT_TRUE(kannel.start_bearerbox(kannel_smsc("zorv", in_port, "kpw"),
                                       "max-messages = 10\nconcatenation = true\n",
                                       zorvtest::Kannel::kMoAll));
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "Write op:60") >= 1 ||
               !kannel.bearerbox_running();
    }, 30s) && kannel.bearerbox_running())
        << gw.log("pdu.IN") << kannel.bearerbox_log();
    ASSERT_TRUE(kannel.start_smsbox()) << kannel.smsbox_log();
    const std::vector<zorvtest::InteropText> &texts = zorvtest::interop_texts();
    for (size_t i = 0; i < texts.size(); i++) {
        std::string answer = kannel.sendsms(
            "from=4711&to=" + std::to_string(4960100 + i) + "&charset=UTF-8&coding=" +
            (texts[i].ucs2 ? "2" : "0") + "&text=" + url_encode(texts[i].text));
        ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer << kannel.smsbox_log();
    }
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < texts.size(); i++)
            if (kannel.mo_text_to(std::to_string(4960100 + i)) != texts[i].text)
                return false;
        return true;
    }, 60s)) << kannel.targets() << gw.log("pdu.IN");
    // (the PDU log is written a moment later)
    eventually([&] {
        return count_matching(gw.log("pdu.IN"), "Write op:52") >= (int)texts.size() + 2;
    }, 10s);
    // the operations each way, from the message field on
    auto ops = [&](const std::string &verb, const std::string &dest) {
        std::string out;
        for (const std::string &l : zorvtest::split_lines(gw.log("pdu.IN"))) {
            if (l.find(verb) == std::string::npos || l.find(dest) == std::string::npos)
                continue;
            size_t at = l.find(" MT:");
            out += (out.empty() ? "" : " + ") + l.substr(at == std::string::npos ? 0 : at + 1);
        }
        return out;
    };
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE(texts[i].name);
        const std::string dest = std::to_string(4960100 + i);
        EXPECT_EQ(kannel.mo_text_to(dest), texts[i].text);
        zorvtest::interop_cell("emi Kannel->zorvd " + texts[i].name, "read " + ops("Read op:51", dest));
        zorvtest::interop_cell("emi zorvd->Kannel " + texts[i].name,
                               "written " + ops("Write op:52", dest) + "; Kannel's service got " +
                                   kannel.mo_text_to(dest));
    }

    // Latin-1 without a GSM form, from a raw client, to Kannel
    const struct {
        const char *name, *latin1, *utf8;
    } latin1[] = {
        {"Latin-1 without GSM", "\xe2\xea\xee\xf4\xfb", "\u00e2\u00ea\u00ee\u00f4\u00fb"},
        {"GSM and Latin-1 without GSM", "Gr\xfc\xdf" "e \xe2\xea\xee\xf4\xfb!",
         "Gr\u00fc\u00dfe \u00e2\u00ea\u00ee\u00f4\u00fb!"},
    };
    RawUcp alice(in_port);
    ASSERT_TRUE(alice.ok());
    UcpFrame a;
    ASSERT_TRUE(alice.call(1, 60, ucp_login_fields("alice", kSecret), &a)) << gw.log("pdu.IN");
    ASSERT_EQ(a.field(0), "A") << a.raw;
    for (size_t i = 0; i < std::size(latin1); i++) {
        SCOPED_TRACE(latin1[i].name);
        ASSERT_TRUE(alice.call((int)i + 2, 51,
                               op5x({{0, std::to_string(4960200 + i)}, {1, "4711"}, {18, "3"},
                                     {20, hex_upper(latin1[i].latin1)}, {30, "020103"}}),
                               &a))
            << gw.log("pdu.IN");
        EXPECT_EQ(a.field(0), "A") << a.raw;
    }
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < std::size(latin1); i++)
            if (kannel.mo_text_to(std::to_string(4960200 + i)) != latin1[i].utf8)
                return false;
        return true;
    }, 60s)) << kannel.targets() << gw.log("pdu.IN");
    eventually([&] {
        return count_matching(gw.log("pdu.IN"), "Write op:52") >= (int)texts.size() + 4;
    }, 10s);
    for (size_t i = 0; i < std::size(latin1); i++) {
        SCOPED_TRACE(latin1[i].name);
        const std::string dest = std::to_string(4960200 + i);
        EXPECT_EQ(kannel.mo_text_to(dest), latin1[i].utf8);
        const std::string written = ops("Write op:52", dest);
        EXPECT_NE(written.find("MT:4"), std::string::npos) << written;
        zorvtest::interop_cell("emi zorvd->Kannel " + std::string(latin1[i].name) +
                                   " (ENABLE_UCS2_UPGRADE)",
                               "written " + written + "; Kannel's service got " +
                                   kannel.mo_text_to(dest));
    }
    kannel.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Latin-1 text with letters GSM lacks leaves a UCP connector without
// ENABLE_UCS2_UPGRADE (OUT) narrow, as GSM with a blank for each run of
// them, when its intake named the coding as the message's own (a 51's
// XSER data coding, /bin/send's DCS), and as UCS-2 when the intake named
// only how to read the text (/bin/send's CHARCODE, or nothing); with the
// upgrade (WIDE) it leaves as UCS-2 whatever its intake.
TEST(UcpTextTest, LatinTextLeavesNarrowOrWideByItsIntake)
{
    TempDir tmp;
    Ports ports;
    int in_port = ports.next(), web_port = ports.next(), out_port = -1, wide_port = -1;
    auto out_sink = start_sink(&ports, tmp.file("out.out"), &out_port);
    auto wide_sink = start_sink(&ports, tmp.file("wide.out"), &wide_port);
    ASSERT_TRUE(out_sink && wide_sink) << "zorvsink did not start";
    Gateway gw(test_key(9),
               in_connector(in_port) + "CONNECTOR WEB <\nPROTOCOL=HTTP\nTYPE=INCOMING\n"
                                       "ADDRESS=127.0.0.1:" + std::to_string(web_port) +
                   "\nUSERS=users\nINSTANCES=2\nROUTING=routes\n>\n" + out_connector(out_port, "") +
                   "CONNECTOR WIDE <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(wide_port) + "\nINSTANCES=1\nSTATIC=1\nENABLE_UCS2_UPGRADE=1\n>\n",
               "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4941 OUT\n%4942 WIDE\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    RawUcp alice(in_port);
    UcpFrame a;
    ASSERT_TRUE(alice.ok() && alice.call(1, 60, ucp_login_fields("alice", kSecret), &a) &&
                a.field(0) == "A")
        << a.raw;
    const std::string latin1 = "Gr\xfc\xdf" "e \xe2\xea\xee\xf4\xfb!";
    // "Grüße  !" in GSM: the text's blank and one for the run
    const std::string narrow = "MT:3 ADC:%s OADC:4711 XSER:020100 MSG:47727E1E65202021";
    const std::string wide = "MT:4 ADC:%s OADC:4711 XSER:020108 MSG:0047007200FC00DF0065002000E2"
                             "00EA00EE00F400FB0021";
    const std::string login = "USERNAME=alice&PASSWORD=" + url_encode(kSecret) +
                              "&SOURCEADDR=4711&MESSAGE=" + url_encode(latin1);
    struct Case {
        const char *name;
        std::string dest, query; // a /bin/send query; "" for a 51 of the raw client
        const std::string &leaves;
    } cases[] = {
        {"/bin/send CHARCODE=LATIN1", "4941001", login + "&CHARCODE=LATIN1", wide},
        {"/bin/send, no character set", "4941002", login, wide},
        {"/bin/send DCS=3", "4941003", login + "&DCS=3", narrow},
        {"51 with the data coding 3", "4941004", "", narrow},
        {"/bin/send DCS=3, upgraded", "4942003", login + "&DCS=3", wide},
        {"51 with the data coding 3, upgraded", "4942004", "", wide},
    };
    int trn = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.query.empty()) {
            ASSERT_TRUE(alice.call(trn++, 51,
                                   op5x({{0, c.dest}, {1, "4711"}, {18, "3"},
                                         {20, hex_upper(latin1)}, {30, "020103"}}),
                                   &a));
            EXPECT_EQ(a.field(0), "A") << a.raw;
        } else {
            const std::string r = http_get(web_port, "/bin/send?DESTADDR=" + c.dest + "&" + c.query);
            EXPECT_NE(r.find("\n0\nOK\r\n"), std::string::npos) << r;
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char want[256];
        snprintf(want, sizeof want, c.leaves.c_str(), c.dest.c_str());
        const std::string pdu = std::string("pdu.") + (c.dest.rfind("4942", 0) == 0 ? "WIDE" : "OUT");
        EXPECT_TRUE(eventually([&] { return count_matching(gw.log(pdu), want) == 1; }, 30s))
            << want << "\n" << gw.log(pdu);
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// ---- broken frames from raw sockets -----------------------------------------------------------

// A logged-in client writes a broken frame, then a sound 51: the table says
// whether the session survives the broken one (the 51 answered on it) or
// ends (the 51 answered on a new session) and what the daemon logged about
// it. Every 51 answered "A" reaches the centre, once; a refused log-in
// gets "N" EC 07 and the session ends about a second later; the daemon
// stops cleanly (under the sanitizers: nothing found).
TEST(UcpRawFramesTest, BrokenFramesThenSoundOnes)
{
    TempDir tmp;
    Ports ports;
    int in_port = ports.next(), centre_port = -1;
    auto centre = start_sink(&ports, tmp.file("sink.out"), &centre_port);
    ASSERT_TRUE(centre) << "zorvsink did not start";
    Gateway gw(test_key(2), in_connector(in_port) + out_connector(centre_port, ""),
               "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4910 OUT\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // a sound frame whose two checksum digits before ETX are made wrong
    auto wrong_checksum = [](std::string f) {
        f[f.size() - 3] = f[f.size() - 3] == '0' ? '1' : '0';
        return f;
    };
    const struct {
        const char *name;
        std::string bytes;
        bool closes;       // the client closes its end after the bytes
        bool survives;     // the next 51 is answered on the same session
        const char *logged; // in the general log
    } cases[] = {
        {"truncated frame, then close", "\x02" "05/00060/O/51/4910/47", true, false, nullptr},
        {"truncated header, then close", "\x02" "05/000", true, false, nullptr},
        // LEN announces more than came: the next frame's octets are read as
        // the rest of this one, and that 51 is never answered
        {"truncated frame, then another", "\x02" "05/00060/O/51/4910/47", false, false, nullptr},
        {"LEN beyond the limit", "\x02" "05/70000/O/51/4910///5B\x03", false, false,
         "invalid LEN in UCP header at pos 3"},
        {"LEN 99999", "\x02" "05/99999/O/51/4910///5B\x03", false, false,
         "invalid LEN in UCP header at pos 3"},
        {"LEN below a header", "\x02" "05/00010/O/51/4910///5B\x03", false, false,
         "invalid LEN 10"},
        // the checksum is not verified: the frame is read and passed on
        {"bad checksum",
         wrong_checksum(zorvtest::ucp_frame(5, 'O', 51, op5x({{0, "4910900"}, {1, "4711"},
                                                             {18, "3"}, {20, hex_upper("cs")}}))),
         false, true, nullptr},
        // (logged at a level below the one the daemon keeps)
        {"garbage between STX and ETX", "\x02garbage, no header at all\x03", false, false,
         nullptr},
        {"control octets in the header", "\x02" "05/00\x01" "60/O/51/\x03", false, false,
         "corrupted UCP header"},
        {"letters in TRN", "\x02" "AB/00030/O/51/4910/4711/00\x03", false, false,
         "non-digit TRN"},
        {"too few fields", zorvtest::ucp_frame(5, 'O', 51, {"4910901", "4711"}), false, true,
         "its data holds fewer fields than it needs"},
        {"noise before a frame", std::string(3000, 'x'), false, true, nullptr},
    };
    int good = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = login(in_port, "alice", kSecret);
        ASSERT_TRUE(client) << gw.log("pdu.IN");
        ASSERT_TRUE(client->send(c.bytes));
        if (c.closes)
            client.reset();
        const std::string dest = "4910" + std::to_string(100 + good);
        const auto submit = op5x({{0, dest}, {1, "4711"}, {18, "3"}, {20, hex_upper("ok")}});
        UcpFrame a;
        bool answered = client && client->call(7, 51, submit, &a, 3s) && a.field(0) == "A";
        EXPECT_EQ(answered, c.survives) << a.raw << gw.log("pdu.IN");
        if (!answered) {
            auto again = login(in_port, "alice", kSecret);
            ASSERT_TRUE(again) << gw.log("pdu.IN");
            ASSERT_TRUE(again->call(8, 51, submit, &a)) << gw.log("pdu.IN");
            EXPECT_EQ(a.field(0), "A") << a.raw;
        }
        EXPECT_EQ(a.field(1), "") << a.raw;
        EXPECT_EQ(a.field(2).rfind(dest + ":", 0), 0u) << a.raw;
        good++;
        if (c.logged) {
            EXPECT_TRUE(eventually([&] {
                return count_matching(gw.log("general") + gw.log("connector.IN"), c.logged) >= 1;
            }, 5s)) << gw.log("general");
        }
        ASSERT_TRUE(gw.running());
    }
    // the frame with a wrong checksum was read and passed on, as the ones
    // that followed every broken frame
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.OUT"), "(SUBMIT_SHORT_MESSAGE_RESP) trn:") ==
               good + 1;
    }, 20s)) << gw.log("pdu.OUT");
    EXPECT_EQ(count_matching(gw.log("pdu.OUT"), "Write op:51 (SUBMIT_SHORT_MESSAGE) "), good + 1);
    for (int i = 0; i < good; i++) {
        EXPECT_EQ(count_matching(gw.log("pdu.OUT"), " ADC:4910" + std::to_string(100 + i) + " "),
                  1)
            << gw.log("pdu.OUT");
    }
    EXPECT_EQ(count_matching(gw.log("pdu.OUT"), " ADC:4910900 "), 1) << gw.log("pdu.OUT");

    // a wrong password: "N" EC 07, and the session ends about a second later
    RawUcp wrong(in_port);
    ASSERT_TRUE(wrong.ok());
    UcpFrame n;
    ASSERT_TRUE(wrong.call(1, 60, ucp_login_fields("alice", "not it"), &n)) << gw.log("pdu.IN");
    auto refused_at = std::chrono::steady_clock::now();
    EXPECT_EQ(n.field(0), "N");
    EXPECT_EQ(n.field(1), "07");
    EXPECT_TRUE(wrong.closed_within(5s));
    auto took = std::chrono::steady_clock::now() - refused_at;
    EXPECT_GE(took, 800ms);
    EXPECT_LE(took, 3s);

    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(gw.all_logs().find(kSecret), std::string::npos);
}

// ---- zorvsink as the centre of OUTGOING connectors -------------------------------------------

// the most 51s a connector's PDU log shows sent and not yet answered
int most_outstanding(const std::string &pdulog)
{
    int now = 0, most = 0;
    for (const std::string &l : zorvtest::split_lines(pdulog)) {
        if (l.find("Write op:51 (SUBMIT_SHORT_MESSAGE) ") != std::string::npos)
            most = std::max(most, ++now);
        else if (l.find("Read op:51 (SUBMIT_SHORT_MESSAGE_RESP) ") != std::string::npos)
            now--;
    }
    return most;
}

// An SMPP client (npm smpp) submits with registered_delivery to an
// INCOMING SMPP connector; the messages leave over OUTGOING UCP
// connectors to zorvsink, which answers late (up to a second) and sends a
// 53 for each. A connector with PASSWORD logs in with operation 60 (its
// password as hex: our own INCOMING UCP connector, a third centre, takes
// the log-in), one without sends none and submits at once. The 51s go
// out windowed, never more than WINDOWSIZE unanswered; the ACKs give the
// centre's ids, its 53s are matched and reach the SMPP client as receipts
// (deliver_sm with esm_class 0x04).
TEST(UcpCentreTest, ZorvsinkWindowAndReceiptsToSmpp)
{
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int smpp_port = ports.next(), ucp_port = ports.next(), pw_port = -1, nopw_port = -1;
    auto pw_sink = start_sink(&ports, tmp.file("sink.pw"), &pw_port, {"--responsedelay", "2"});
    ASSERT_TRUE(pw_sink) << "zorvsink did not start";
    auto nopw_sink = start_sink(&ports, tmp.file("sink.nopw"), &nopw_port);
    ASSERT_TRUE(nopw_sink) << "zorvsink did not start";
    Gateway gw(test_key(3),
               "CONNECTOR SIN <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(smpp_port) + "\nUSERS=users\nINSTANCES=2\nROUTING=routes\n>\n" +
                   "CONNECTOR UIN <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(ucp_port) + "\nUSERS=users\nINSTANCES=2\n>\n" +
                   "CONNECTOR OUT <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(pw_port) +
                   "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\nPASSWORD=pw\nWINDOWSIZE=3\n>\n" +
                   "CONNECTOR OUTNP <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(nopw_port) + "\nINSTANCES=1\nSTATIC=1\n>\n" +
                   "CONNECTOR LOOP <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(ucp_port) + "\nINSTANCES=1\nSTATIC=1\nUSERNAME=bob\nPASSWORD=" +
                   kSecret + "\n>\n",
               "alice " + kSecret + "\nbob " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4910 OUT\n%4920 OUTNP\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // the log-ins: with the password where one is set, none where not
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.OUT"), "Read op:60 (SESSION_MANAGEMENT_RESP) ") >= 1 &&
               count_matching(gw.log("pdu.LOOP"), "Read op:60 (SESSION_MANAGEMENT_RESP) ") >= 1;
    }, 30s)) << gw.log("pdu.OUT") << gw.log("pdu.LOOP") << gw.log("connector.LOOP");
    EXPECT_GE(count_matching(gw.log("pdu.OUT"), "Write op:60 (SESSION_MANAGEMENT) trn:"), 1);
    EXPECT_GE(count_matching(gw.log("pdu.LOOP"), "(SESSION_MANAGEMENT_RESP) trn:1 ACK:A "), 1)
        << gw.log("pdu.LOOP") << gw.log("pdu.UIN");
    EXPECT_EQ(count_matching(gw.log("pdu.UIN"), "EC:7"), 0) << gw.log("pdu.UIN");
    EXPECT_GE(count_matching(gw.log("pdu.UIN"), "(SESSION_MANAGEMENT) trn:1 "), 1);
    EXPECT_GE(count_matching(gw.log("pdu.UIN"), " OADC:bob "), 1) << gw.log("pdu.UIN");

    const int n_pw = 5;
    std::string steps = R"([["bind_transceiver",{"system_id":"alice","password":")" + kSecret +
                        R"(","interface_version":52}])";
    auto submit = [](const std::string &dst) {
        return R"(,["quiet","submit_sm",{"source_addr":"4711","destination_addr":")" + dst +
               R"(","data_coding":0,"short_message":"Hi )" + dst +
               R"(","registered_delivery":1}])";
    };
    for (int i = 0; i < n_pw; i++)
        steps += submit("49101" + std::to_string(i));
    steps += submit("4920555");
    steps += R"(,["sleep",9000],["unbind"]])";
    zorvtest::ChildProcess client;
    ASSERT_TRUE(client.start({"node", kPeer, "client", std::to_string(smpp_port), steps},
                             tmp.file("client")));
    ASSERT_GE(client.wait(60000), 0) << client.output();
    const std::string out = client.output();
    EXPECT_EQ(count_matching(out, "pdu submit_sm_resp status=0 "), n_pw + 1) << out;

    // every message answered by its centre with the centre's id
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.OUT"), "Read op:51 (SUBMIT_SHORT_MESSAGE_RESP) ") ==
               n_pw;
    }, 20s)) << gw.log("pdu.OUT");
    // the ids the centre gave in its ACKs (zorvsink: time stamp "-" count),
    // and those its 53s carry: the same ones
    auto ids_of = [&](const std::string &what) {
        std::set<std::string> ids;
        const std::regex re(what + " .* SCTS:([0-9]{12}-[0-9]+)$");
        for (const std::string &l : zorvtest::split_lines(gw.log("pdu.OUT"))) {
            std::smatch m;
            if (std::regex_search(l, m, re))
                ids.insert(m[1]);
        }
        return ids;
    };
    std::set<std::string> acked = ids_of("Read op:51 \\(SUBMIT_SHORT_MESSAGE_RESP\\)");
    EXPECT_EQ(acked.size(), (size_t)n_pw) << gw.log("pdu.OUT");
    EXPECT_TRUE(eventually([&] { return ids_of("Read op:53 \\(DELIVERY_NOTIFICATION\\)") == acked; },
                           10s))
        << gw.log("pdu.OUT");
    int most = most_outstanding(gw.log("pdu.OUT"));
    EXPECT_GE(most, 2) << gw.log("pdu.OUT");
    EXPECT_LE(most, 3) << gw.log("pdu.OUT");
    EXPECT_EQ(count_matching(gw.log("pdu.OUTNP"), "Write op:60"), 0) << gw.log("pdu.OUTNP");
    EXPECT_EQ(count_matching(gw.log("pdu.OUTNP"), "Read op:51 (SUBMIT_SHORT_MESSAGE_RESP) "), 1)
        << gw.log("pdu.OUTNP");
    // the centres' 53s, each matched and sent on as a receipt
    EXPECT_EQ(count_matching(gw.log("pdu.OUT"), "Read op:53 (DELIVERY_NOTIFICATION) "), n_pw);
    // each receipt from the destination, of the message id the client got
    // for it (the submissions answered in the order they were sent)
    std::vector<std::string> message_ids;
    std::vector<zorvtest::PeerReceipt> receipts;
    zorvtest::parse_peer_client(out, &message_ids, &receipts);
    ASSERT_EQ(message_ids.size(), (size_t)n_pw + 1) << out;
    ASSERT_EQ(receipts.size(), (size_t)n_pw + 1) << out << gw.log("general");
    for (int i = 0; i <= n_pw; i++) {
        const std::string dst = i < n_pw ? "49101" + std::to_string(i) : "4920555";
        const std::string &id = message_ids[(size_t)i];
        int found = 0;
        for (const zorvtest::PeerReceipt &r : receipts)
            if (r.src == dst && r.dst == "4711" && r.tlv == id && r.text_id == id) {
                found++;
                EXPECT_EQ(r.esm, "4") << r.text;
                EXPECT_NE(r.text.find(" stat:DELIVRD "), std::string::npos) << r.text;
            }
        EXPECT_EQ(found, 1) << dst << "\n" << out;
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(gw.all_logs().find(kSecret), std::string::npos);
}

// ---- a UCP client relayed to an SMPP centre ---------------------------------------------------

// Raw UCP clients of INCOMING connectors whose PROXY names an OUTGOING SMPP
// connector, each bound to an npm centre: the client's log-in is relayed
// as a bind; a submission the centre refuses with 0x45 reaches the client
// as "N" with EC 104, one it takes as "A"; a log-in the centre refuses
// gets "N", and the client stays unbound: nothing it sends reaches the
// centre and the session ends.
TEST(UcpRelayTest, SmppCentreAnswersReachTheUcpClient)
{
    if (!have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    TempDir tmp;
    zorvtest::ChildProcess centres;
    std::vector<int> cports = start_npm_centres(
        &centres, R"([{"id_base":"c","statuses":[69,0]},{"refuse_first":14}])", 2,
        tmp.file("npm"));
    ASSERT_EQ(cports.size(), 2u) << centres.output();
    Ports ports;
    int in1 = ports.next(), in2 = ports.next();
    auto pair = [&](const std::string &name, int in_port, int centre_port) {
        return "CONNECTOR " + name + " <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(in_port) + "\nUSERS=users\nINSTANCES=2\nCSM=1\nPROXY=S" + name +
               "\n>\nCONNECTOR S" + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(centre_port) + "\nINSTANCES=2\nUSERNAME=zorv\nPASSWORD=" + kSecret +
               "\nMODE=TRX\nINTERFACEVERSION=34\nCSM=1\n>\n";
    };
    Gateway gw(test_key(4), pair("U1", in1, cports[0]) + pair("U2", in2, cports[1]),
               "alice " + kSecret + "\n");
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // 0x45, then a message the centre takes
    {
        auto client = login(in1, "alice", kSecret);
        ASSERT_TRUE(client) << gw.log("pdu.U1") << gw.log("pdu.SU1") << gw.log("connector.SU1")
                            << gw.log("connector.U1") << centres.output();
        const struct {
            const char *dst;
            const char *ack; // A or N
            const char *ec;  // the second field of the answer
        } cases[] = {
            {"4910201", "N", "104"},
            {"4910202", "A", ""},
        };
        int trn = 2;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.dst);
            UcpFrame a;
            ASSERT_TRUE(client->call(trn++, 51, op5x({{0, c.dst}, {1, "4711"}, {18, "3"},
                                                      {20, hex_upper("relay")}}),
                                     &a, 15s))
                << gw.log("pdu.U1") << centres.output();
            EXPECT_EQ(a.field(0), c.ack) << a.raw;
            if (std::string(c.ack) == "N") {
                EXPECT_EQ(a.field(1), c.ec) << a.raw;
            }
            EXPECT_TRUE(a.checksum_ok && a.len_ok) << a.raw;
        }
        EXPECT_EQ(count_matching(centres.output(), "msg 0 submit_sm "), 2) << centres.output();
    }

    // a refused relayed log-in
    {
        RawUcp client(in2);
        ASSERT_TRUE(client.ok());
        UcpFrame a;
        ASSERT_TRUE(client.call(1, 60, ucp_login_fields("alice", kSecret), &a, 15s))
            << gw.log("pdu.U2") << centres.output();
        EXPECT_EQ(a.field(0), "N") << a.raw;
        EXPECT_EQ(a.field(1), "07") << a.raw;
        // unbound: a submission is not taken, and the session ends
        client.send(zorvtest::ucp_frame(2, 'O', 51, op5x({{0, "4910203"}, {1, "4711"},
                                                          {18, "3"}, {20, hex_upper("no")}})));
        UcpFrame b;
        while (client.read(&b, 3s)) {
            EXPECT_EQ(b.field(0), "N") << b.raw;
            EXPECT_EQ(b.field(1), "04") << b.raw;
        }
        EXPECT_TRUE(client.closed_within(5s));
        EXPECT_EQ(count_matching(centres.output(), "msg 1 submit_sm "), 0) << centres.output();
        // the line may reach the log a moment after the session closed
        EXPECT_TRUE(zorvtest::eventually(
            [&] {
                return count_matching(gw.log("general") + gw.log("connector.U2"),
                                      "relayed log-in refused with status 14") >= 1;
            },
            10s))
            << gw.log("connector.U2");
    }
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(gw.all_logs().find(kSecret), std::string::npos);
}

} // namespace
