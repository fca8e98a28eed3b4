// CIMD2 and SMSCI sessions of the built daemon over loopback TCP with
// peers that are not ours: Kannel's bearerbox (smsc = cimd2) as a client
// of an INCOMING connector, with its smsbox taking sendsms requests and
// calling a loopback HTTP sink as its service and report URLs; Kannel's
// test_cimd2 as the message centre of an OUTGOING connector, answering
// (activity 1) or spewing random bytes (spew 1); and a scripted centre of
// the test's own that speaks the SMSCI dialect and greets with its prompt.
// Messages are put into the daemon by a raw CIMD2 client of the test,
// which checks the checksum of every frame the daemon writes to it.
//
// The daemon runs on a base directory of the test's own; what it logged is
// read back from its log files (general, connector.<name>, pdu.<name>).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <algorithm>
#include <functional>
#include <iostream>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "cimd2wire.h"
#include "gateway.h"
#include "hexbytes.h"
#include "kannel.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "loopbackhttp.h"
#include "serialserver.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::Gateway;
using zorvtest::hex_upper;
using zorvtest::TempDir;

using zorvtest::http_get;
using zorvtest::socket_to;
using zorvtest::url_encode;

using zorvtest::count_matching;
using zorvtest::Ports;

namespace {

const std::string kZorvsink = ZORV_BINARY_DIR "/zorvsink";
const std::string kTestCimd2 = "/usr/lib/kannel/test/test_cimd2";

const std::string kSecret = "s3/c@r:e%t";

// a control-segment key of this process's own
int test_key(int n)
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}


// ---- CIMD2 frames ------------------------------------------------------------------------------

using Fields = std::vector<std::pair<int, std::string>>;

struct Frame {
    int code = -1, trn = -1;
    Fields fields;
    bool checksum_ok = false; // CIMD2: the two hex digits before ETX are right
    std::string value(int key) const
    {
        for (const auto &f : fields)
            if (f.first == key)
                return f.second;
        return "";
    }
    bool has(int key) const
    {
        for (const auto &f : fields)
            if (f.first == key)
                return true;
        return false;
    }
};

using zorvtest::cimd2_frame;
const auto checksum = zorvtest::cimd2_checksum;

std::string smsci_frame(int code, int trn, const Fields &fields)
{
    std::string f = "<" + std::to_string(code) + ":" + std::to_string(trn) + "\t";
    for (const auto &kv : fields) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", kv.first);
        f += key + kv.second + "\t";
    }
    return f + "\r\n";
}

// A frame from its bytes: STX (or '<') to ETX (or CR), both excluded.
Frame parse_frame(const std::string &body, bool smsci)
{
    Frame fr;
    std::vector<std::string> parts;
    size_t s = 0;
    for (size_t i = 0; i <= body.size(); i++) {
        if (i == body.size() || body[i] == '\t') {
            parts.push_back(body.substr(s, i - s));
            s = i + 1;
        }
    }
    if (parts.empty() || sscanf(parts[0].c_str(), "%d:%d", &fr.code, &fr.trn) != 2)
        return fr;
    // the last piece: the checksum (CIMD2) or nothing before the end
    size_t n = parts.size();
    if (!smsci) {
        std::string summed = "\x02" + body.substr(0, body.size() - parts.back().size());
        fr.checksum_ok = parts.back() == checksum(summed);
    }
    for (size_t i = 1; i + 1 < n; i++) {
        size_t c = parts[i].find(':');
        if (c != std::string::npos)
            fr.fields.emplace_back(atoi(parts[i].substr(0, c).c_str()), parts[i].substr(c + 1));
    }
    return fr;
}

// The frames in a test_cimd2 log ("<STX>01:001<TAB>...<ETX>" lines),
// decoded, in order.
std::vector<Frame> logged_frames(const std::string &log)
{
    std::vector<Frame> out;
    for (std::string l : zorvtest::split_lines(log)) {
        if (l.rfind("<STX>", 0) != 0 || l.size() < 10 || l.substr(l.size() - 5) != "<ETX>")
            continue;
        l = l.substr(5, l.size() - 10);
        std::string raw;
        for (size_t i = 0; i < l.size();) {
            if (l.compare(i, 5, "<TAB>") == 0) {
                raw += '\t';
                i += 5;
            } else {
                raw += l[i++];
            }
        }
        out.push_back(parse_frame(raw, false));
    }
    return out;
}

// A CIMD2 or SMSCI connection: frames written whole, frames read one at a
// time within a limit.
class Wire {
public:
    Wire(int fd, bool smsci) : fd_(fd), smsci_(smsci) {}
    ~Wire()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    bool send(int code, int trn, const Fields &fields)
    {
        return send(smsci_ ? smsci_frame(code, trn, fields) : cimd2_frame(code, trn, fields));
    }
    // the next frame; false at the end of the stream or after limit
    bool read(Frame *f, std::chrono::milliseconds limit = 20s)
    {
        const char start = smsci_ ? '<' : '\x02', stop = smsci_ ? '\r' : '\x03';
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t a = buf_.find(start);
            if (a != std::string::npos) {
                size_t b = buf_.find(stop, a + 1);
                if (b != std::string::npos) {
                    *f = parse_frame(buf_.substr(a + 1, b - a - 1), smsci_);
                    buf_.erase(0, b + 1);
                    return true;
                }
            }
            if (fd_ < 0 || zorvtest::recv_some(fd_, &buf_, end) <= 0)
                return false;
        }
    }
    // reads until a frame of the code comes (others are kept in seen)
    bool read_code(int code, Frame *f, std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (!read(f, left))
                return false;
            seen.push_back(*f);
            if (f->code == code)
                return true;
        }
        return false;
    }
    std::vector<Frame> seen;

private:
    int fd_;
    bool smsci_;
    std::string buf_;
};

// A client logged in to a CIMD2 connector of the daemon
std::unique_ptr<Wire> login(int port, const std::string &user, const std::string &password)
{
    auto w = std::make_unique<Wire>(socket_to(port), false);
    Frame f;
    if (!w->ok() || !w->send(1, 1, {{10, user}, {11, password}}) || !w->read_code(51, &f) ||
        f.has(900))
        return nullptr;
    return w;
}

// ---- test_cimd2 as the message centre ----------------------------------------------------------

bool have_test_cimd2()
{
    return access(kTestCimd2.c_str(), X_OK) == 0;
}

// test_cimd2 on the port, up and listening (false when it did not come up)
bool start_test_cimd2(zorvtest::ChildProcess *p, int port, const std::vector<std::string> &mode,
                      const std::string &out)
{
    std::vector<std::string> argv = {kTestCimd2, "--port", std::to_string(port), "--user",
                                     "zorv", "--password", "pw", "--logging", "1"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    if (!p->start(argv, out))
        return false;
    // it serves a single client and logs nothing before one comes: the
    // kernel's table of listening sockets tells when it is up
    char local[32];
    snprintf(local, sizeof local, ":%04X 00000000:0000 0A", port);
    return eventually([&] {
        return zorvtest::read_file("/proc/net/tcp").find(local) != std::string::npos ||
               !p->running();
    }, 10s) && p->running();
}

std::string gateway_config(int in_port, const std::string &out_connector)
{
    return "CONNECTOR IN <\nPROTOCOL=CIMD2\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(in_port) + "\nUSERS=users\nINSTANCES=3\nROUTING=routes\n>\n" +
           out_connector;
}

// Kannel's smsc group for a CIMD2 connector of ours on the port
std::string kannel_smsc(int port, const std::string &password)
{
    return "group = smsc\nsmsc = cimd2\nsmsc-id = zorv\nhost = 127.0.0.1\nport = " +
           std::to_string(port) + "\nsmsc-username = kannel\nsmsc-password = \"" + password +
           "\"\nkeepalive = 5\n";
}

// An OUTGOING connector logs in to test_cimd2 with its credentials, a
// message from a CIMD2 client of an INCOMING connector leaves as a SUBMIT
// (letters, digits and blanks as they were given) answered with the
// destination and a time stamp, and an idle session sends ALIVE, which
// the centre answers. Every frame the daemon wrote, to the centre and to
// the client, carries its right checksum.
TEST(Cimd2InteropTest, TestCimd2AsCentre)
{
    if (!have_test_cimd2())
        GTEST_SKIP() << kTestCimd2 << " (Debian kannel-extras) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int centre_port = ports.next(), in_port = ports.next();
    zorvtest::ChildProcess centre;
    ASSERT_TRUE(start_test_cimd2(&centre, centre_port, {"--activity", "1"}, tmp.file("centre")))
        << centre.output();
    Gateway gw(test_key(1),
               gateway_config(in_port, "CONNECTOR OUT <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\n"
                                       "ADDRESS=127.0.0.1:" + std::to_string(centre_port) +
                                           "\nINSTANCES=1\nSTATIC=1\nKEEPALIVE=1\n"
                                           "USERNAME=zorv\nPASSWORD=pw\n>\n"),
               "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4910 OUT\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // logged in to the centre with the connector's credentials
    ASSERT_TRUE(eventually([&] {
        for (const Frame &f : logged_frames(centre.output()))
            if (f.code == 51)
                return true;
        return false;
    }, 30s)) << centre.output() << gw.log("connector.OUT");

    auto client = login(in_port, "alice", kSecret);
    ASSERT_TRUE(client) << gw.log("pdu.IN");
    Frame answer;
    ASSERT_TRUE(client->send(3, 3, {{21, "4910123"}, {23, "4711"}, {33, "Hello 42 abc"}}));
    ASSERT_TRUE(client->read_code(53, &answer)) << gw.log("pdu.IN");
    EXPECT_FALSE(answer.has(900)) << answer.value(901);
    EXPECT_EQ(answer.value(21), "4910123");
    EXPECT_EQ(answer.value(60).size(), 12u);

    // at the centre: the submit, its answer, and a keep-alive answered
    auto centre_saw = [&](int code) {
        std::vector<Frame> out;
        for (const Frame &f : logged_frames(centre.output()))
            if (f.code == code)
                out.push_back(f);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !centre_saw(53).empty() && !centre_saw(90).empty(); },
                           30s))
        << centre.output() << gw.log("connector.OUT");
    std::vector<Frame> logins = centre_saw(1), submits = centre_saw(3);
    ASSERT_GE(logins.size(), 1u);
    EXPECT_EQ(logins[0].value(10), "zorv");
    EXPECT_EQ(logins[0].value(11), "pw");
    ASSERT_EQ(submits.size(), 1u) << centre.output();
    EXPECT_EQ(submits[0].value(21), "4910123");
    EXPECT_EQ(submits[0].value(23), "4711");
    EXPECT_EQ(submits[0].value(33), "Hello 42 abc");
    EXPECT_GE(centre_saw(40).size(), 1u);
    // the centre's answer reached the connector: the time stamp it gave
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.OUT"), "(SUBMIT_MESSAGE_RESP)") >= 1;
    }, 10s)) << gw.log("pdu.OUT");
    std::string scts = centre_saw(53)[0].value(60);
    EXPECT_EQ(scts.size(), 12u);
    EXPECT_GE(count_matching(gw.log("pdu.OUT"), scts), 1) << gw.log("pdu.OUT");

    // what we wrote carries the right checksum, to the centre and the client
    for (const Frame &f : logged_frames(centre.output())) {
        if (f.code < 50) {
            EXPECT_TRUE(f.checksum_ok) << "operation " << f.code << " trn " << f.trn;
        }
    }
    for (const Frame &f : client->seen)
        EXPECT_TRUE(f.checksum_ok) << "operation " << f.code << " trn " << f.trn;

    client.reset();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(gw.all_logs().find(kSecret), std::string::npos);
}

// A centre that spews random bytes: the connector logs what it cannot
// read, drops the session and connects again; once a sound centre
// listens on the port, it logs in there. The daemon stops cleanly (under
// the sanitizers: nothing found).
TEST(Cimd2InteropTest, SpewingCentreThenSoundOne)
{
    if (!have_test_cimd2())
        GTEST_SKIP() << kTestCimd2 << " (Debian kannel-extras) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int centre_port = ports.next(), in_port = ports.next();
    zorvtest::ChildProcess spew;
    ASSERT_TRUE(start_test_cimd2(&spew, centre_port, {"--spew", "1"}, tmp.file("spew")))
        << spew.output();
    Gateway gw(test_key(2),
               gateway_config(in_port, "CONNECTOR OUT <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\n"
                                       "ADDRESS=127.0.0.1:" + std::to_string(centre_port) +
                                           "\nINSTANCES=1\nSTATIC=1\nKEEPALIVE=1\n"
                                           "RETRYTIME=1\nMAXFAILEDCONNECTS=100\n"
                                           "USERNAME=zorv\nPASSWORD=pw\n>\n"),
               "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4910 OUT\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // the spewing session ends: the centre sees its client go (the session
    // ends at once, and the connects meanwhile find nobody listening: they
    // go on every second until the sound centre listens)
    ASSERT_TRUE(eventually([&] { return !spew.running(); }, 60s))
        << spew.output().substr(0, 2000) << gw.log("connector.OUT");
    spew.wait(5000);
    ASSERT_TRUE(gw.running());

    zorvtest::ChildProcess sound;
    ASSERT_TRUE(start_test_cimd2(&sound, centre_port, {"--activity", "1"}, tmp.file("sound")))
        << sound.output();
    EXPECT_TRUE(eventually([&] {
        for (const Frame &f : logged_frames(sound.output()))
            if (f.code == 51)
                return true;
        return false;
    }, 60s)) << sound.output() << gw.log("connector.OUT");
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.OUT"), "(LOGIN_RESP)") >= 1;
    }, 20s)) << gw.log("pdu.OUT");
    // the noise was logged, and ended the session long before the centre
    // stopped sending it
    std::string general = gw.log("general");
    EXPECT_GE(count_matching(general, "dropping a frame with a malformed header"), 1);
    EXPECT_LE(count_matching(general, "dropping a frame with a malformed header"), 32);
    EXPECT_EQ(count_matching(general, "closing the session: 32 frames in a row did not parse"), 1)
        << gw.log("connector.OUT");
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// ---- Kannel as a client of an INCOMING connector --------------------------------------------

// Kannel's bearerbox (smsc = cimd2) logs in to an INCOMING connector; a
// sendsms to its smsbox becomes a SUBMIT that we answer with destination
// and time stamp, and that goes on to zorvsink as the centre of an
// OUTGOING connector; zorvsink's report comes back to Kannel as a
// DELIVER_STATUS_REPORT and reaches its dlr-url; a message that a CIMD2
// client of ours sends to a destination routed to Kannel's user leaves as
// DELIVER_MESSAGE (numeric sender) and reaches its service URL, text and
// sender as they were given.
TEST(Cimd2InteropTest, KannelAsClient)
{
    if (!zorvtest::Kannel::installed())
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int in_port = ports.next();
    std::unique_ptr<zorvtest::ChildProcess> centre;
    int centre_port = -1;
    for (int attempt = 0; attempt < 5 && centre_port < 0; attempt++) {
        int port = ports.next();
        centre = std::make_unique<zorvtest::ChildProcess>();
        if (centre->start({kZorvsink, "--port", std::to_string(port), "--protocol", "cimd2",
                           "--dlr"},
                          tmp.file("sink.out")) &&
            centre->wait_for_output("Starting", 5000))
            centre_port = port;
    }
    ASSERT_GT(centre_port, 0) << "zorvsink did not start";
    const std::string kannel_pw = "kpw";
    Gateway gw(test_key(4),
               gateway_config(in_port, "CONNECTOR OUT <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\n"
                                       "ADDRESS=127.0.0.1:" + std::to_string(centre_port) +
                                           "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\n"
                                           "PASSWORD=pw\n>\n"),
               "alice " + kSecret + "\nkannel " + kannel_pw + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"),
                                     "%4910 OUT\n%4960 IN USERNAME=kannel\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    zorvtest::Kannel kannel(tmp, ports);
    zorvtest::LoopbackHttpServer &sink = kannel.sink();
    ASSERT_TRUE(kannel.start_bearerbox(kannel_smsc(in_port, kannel_pw)));
    // logged in with its credentials
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(LOGIN_RESP)") >= 1 ||
               !kannel.bearerbox_running();
    }, 30s) && kannel.bearerbox_running())
        << gw.log("pdu.IN") << kannel.bearerbox_log();
    EXPECT_GE(count_matching(gw.log("pdu.IN"), "USERIDENTITY:kannel"), 1) << gw.log("pdu.IN");
    EXPECT_EQ(count_matching(gw.log("pdu.IN"), "ERRORCODE"), 0) << gw.log("pdu.IN");
    ASSERT_TRUE(kannel.start_smsbox()) << kannel.smsbox_log();

    // Kannel's submit: answered with destination and time stamp, on to the
    // centre with its text; the centre's report reaches the dlr-url
    std::string answer = kannel.sendsms("from=4711&to=4910123&text=Hello%2042%20abc&dlr-mask=3&"
                                        "dlr-url=" + url_encode(sink.url("/dlr?type=%d&to=%P")));
    ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer << kannel.smsbox_log();
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(SUBMIT_MESSAGE_RESP)") >= 1;
    }, 20s)) << gw.log("pdu.IN") << kannel.bearerbox_log();
    for (const std::string &l : zorvtest::split_lines(gw.log("pdu.IN"))) {
        if (l.find("(SUBMIT_MESSAGE_RESP)") == std::string::npos)
            continue;
        EXPECT_NE(l.find("DESTADDR:4910123"), std::string::npos) << l;
        EXPECT_NE(l.find("SCTS:"), std::string::npos) << l;
        EXPECT_EQ(l.find("ERRORCODE"), std::string::npos) << l;
    }
    // (zorvsink counts what it read; our event log lists what was sent)
    EXPECT_TRUE(eventually([&] {
        return centre->output().find("Read 1 messages") != std::string::npos &&
               count_matching(gw.log("connector.OUT"), "SEND OK 001:1 002:4711 008:4910123 ") ==
                   1;
    }, 20s)) << centre->output() << gw.log("connector.OUT");
    EXPECT_TRUE(eventually([&] {
        for (const zorvtest::HttpRequest &r : sink.requests())
            if (r.target.rfind("/dlr?type=1&to=", 0) == 0)
                return true;
        return false;
    }, 30s)) << kannel.targets() << gw.log("pdu.IN") << gw.log("pdu.OUT")
             << kannel.bearerbox_log().substr(0, 20000);
    EXPECT_GE(count_matching(gw.log("pdu.IN"), "(DELIVER_STATUS_REPORT)"), 1) << gw.log("pdu.IN");

    // to Kannel: a DELIVER_MESSAGE on its session, text and sender at the
    // service URL
    auto client = login(in_port, "alice", kSecret);
    ASSERT_TRUE(client) << gw.log("pdu.IN");
    Frame sub;
    ASSERT_TRUE(client->send(3, 3, {{21, "4960555"}, {23, "4799"}, {33, "Hello back 7"}}));
    ASSERT_TRUE(client->read_code(53, &sub)) << gw.log("pdu.IN");
    EXPECT_FALSE(sub.has(900)) << sub.value(901);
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
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "Write op:20 (DELIVER_MESSAGE)") >= 1;
    }, 20s)) << gw.log("pdu.IN");
    // what we wrote to our client carries the right checksum (Kannel does
    // not check it)
    for (const Frame &f : client->seen)
        EXPECT_TRUE(f.checksum_ok) << "operation " << f.code << " trn " << f.trn;
    // Kannel found nothing wrong with what we sent
    std::string kannel_log = kannel.bearerbox_log();
    EXPECT_EQ(kannel_log.find("wrong format"), std::string::npos) << kannel_log;
    EXPECT_EQ(kannel_log.find("checksum"), std::string::npos) << kannel_log;

    client.reset();
    kannel.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// ---- text in USERDATA's 7-bit form --------------------------------------------------------------

// The characters whose form in USERDATA is not their own IRA byte (UTF-8,
// form): the special combinations, and "_XX" before the form of an
// extension character's code. '$' is written as itself.
const std::vector<std::pair<std::string, std::string>> kForms = {
    {"@", "_Oa"},        {"\u00a3", "_L-"},   {"\u00a5", "_Y-"},   {"\u00e8", "_e`"},
    {"\u00e9", "_e'"},   {"\u00f9", "_u`"},   {"\u00ec", "_i`"},   {"\u00f2", "_o`"},
    {"\u00c7", "_C,"},   {"\u00d8", "_O/"},   {"\u00f8", "_o/"},   {"\u00c5", "_A*"},
    {"\u00e5", "_a*"},   {"\u0394", "_gd"},   {"_", "_--"},        {"\u03a6", "_gf"},
    {"\u0393", "_gg"},   {"\u039b", "_gl"},   {"\u03a9", "_go"},   {"\u03a0", "_gp"},
    {"\u03a8", "_gi"},   {"\u03a3", "_gs"},   {"\u0398", "_gt"},   {"\u039e", "_gx"},
    {"\u00c6", "_AE"},   {"\u00e6", "_ae"},   {"\u00df", "_ss"},   {"\u00c9", "_E'"},
    {"\u00a4", "_ox"},   {"\u00a1", "_!!"},   {"\u00c4", "_A\""},  {"\u00d6", "_O\""},
    {"\u00d1", "_N~"},   {"\u00dc", "_U\""},  {"\u00a7", "_so"},   {"\u00bf", "_??"},
    {"\u00e4", "_a\""},  {"\u00f6", "_o\""},  {"\u00f1", "_n~"},   {"\u00fc", "_u\""},
    {"\u00e0", "_a`"},   {"\u20ac", "_XXe"},  {"[", "_XX<"},       {"]", "_XX>"},
    {"{", "_XX("},       {"}", "_XX)"},       {"\\", "_XX/"},      {"~", "_XX="},
    {"^", "_XX_gl"},     {"|", "_XX_!!"},
};

// UTF-8 text of the GSM alphabet in USERDATA's form
std::string to_userdata(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        bool found = false;
        for (const auto &f : kForms) {
            if (utf8.compare(i, f.first.size(), f.first) == 0) {
                out += f.second;
                i += f.first.size();
                found = true;
                break;
            }
        }
        if (!found)
            out += utf8[i++];
    }
    return out;
}

// USERDATA in its form back to UTF-8 (the longest form first)
std::string from_userdata(const std::string &ud)
{
    std::string out;
    for (size_t i = 0; i < ud.size();) {
        const std::pair<std::string, std::string> *best = nullptr;
        if (ud[i] == '_')
            for (const auto &f : kForms)
                if (ud.compare(i, f.second.size(), f.second) == 0 &&
                    (!best || f.second.size() > best->second.size()))
                    best = &f;
        if (best) {
            out += best->first;
            i += best->second.size();
        } else {
            out += ud[i++];
        }
    }
    return out;
}

std::string unhex(const std::string &h)
{
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return b;
}

// The text a message's parts carry, in the order of their concatenation
// header (sequence in its sixth octet): USERDATA read in its form,
// USERDATABINARY as UTF-16.
std::string text_of_parts(std::vector<Frame> parts)
{
    std::sort(parts.begin(), parts.end(), [](const Frame &a, const Frame &b) {
        return a.value(32).substr(10, 2) < b.value(32).substr(10, 2);
    });
    std::string out;
    for (const Frame &f : parts)
        out += f.has(34) ? zorvtest::utf16be_to_utf8(unhex(f.value(34))) : from_userdata(f.value(33));
    return out;
}

// The USERDATA (or USERDATABINARY, in hex) of the operations the PDU log
// shows written (or read) to the destination, in order.
std::vector<std::string> written_text(const std::string &pdulog, int op, const std::string &dest,
                                      const std::string &verb = "Write")
{
    std::vector<std::string> out;
    const std::string head = verb + " op:" + std::to_string(op) + " ";
    for (const std::string &l : zorvtest::split_lines(pdulog)) {
        if (l.find(head) == std::string::npos || l.find("DESTADDR:" + dest + " ") == std::string::npos)
            continue;
        size_t at = l.find(" USERDATA:");
        if (at != std::string::npos) {
            size_t end = l.find(' ', at + 10);
            out.push_back(unhex(l.substr(at + 10, end == std::string::npos ? end : end - at - 10)));
            continue;
        }
        at = l.find(" USERDATABINARY:");
        if (at != std::string::npos)
            out.push_back("hex " + l.substr(at + 16, l.find(' ', at + 16) - at - 16));
    }
    return out;
}

// the frames that go to dest, in order
std::vector<Frame> by_dest(const std::vector<Frame> &frames, const std::string &dest)
{
    std::vector<Frame> out;
    for (const Frame &f : frames)
        if (f.value(21) == dest)
            out.push_back(f);
    return out;
}

// the DELIVER_MESSAGE frames that come to a client within the limit, each
// answered, until want(frames) holds
std::vector<Frame> take_delivers(Wire *w, const std::function<bool(const std::vector<Frame> &)> &want,
                                 std::chrono::milliseconds limit)
{
    std::vector<Frame> got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!want(got) && std::chrono::steady_clock::now() < end) {
        Frame f;
        if (!w->read(&f, 500ms))
            continue;
        if (f.code == 20) {
            got.push_back(f);
            w->send(70, f.trn, {});
        }
    }
    return got;
}

// What a client submits to carry each interop text (USERDATA in its 7-bit
// form, UCS-2 in USERDATABINARY), then a Latin-1 byte, an unknown
// combination and 80 '|' (last), each with the text that must arrive.
struct Submit {
    std::string name;
    Fields fields;
    std::string want;
};

std::vector<Submit> interop_submits()
{
    std::vector<Submit> out;
    for (const zorvtest::InteropText &k : zorvtest::interop_texts()) {
        if (k.ucs2)
            out.push_back({k.name, {{30, "8"}, {34, hex_upper(zorvtest::utf16be(k.text))}}, k.text});
        else
            out.push_back({k.name, {{33, to_userdata(k.text)}}, k.text});
    }
    out.push_back({"Latin-1 byte", {{33, "\xA3"}}, "\u00a3"});
    out.push_back({"unknown combination", {{33, "_zz"}}, "_zz"});
    out.push_back({"80 bars", {{33, to_userdata(std::string(80, '|'))}}, std::string(80, '|')});
    return out;
}

// w submits each of submits to first + its index, from 4799, on packet
// numbers 3, 5, ...; each is answered without an error (gw's PDU log shown
// when an answer does not come)
void submit_each(Wire *w, const std::vector<Submit> &submits, size_t first,
                 const std::string &trace, const Gateway &gw)
{
    int trn = 3;
    for (size_t i = 0; i < submits.size(); i++) {
        SCOPED_TRACE(trace + submits[i].name);
        Fields f = {{21, std::to_string(first + i)}, {23, "4799"}};
        f.insert(f.end(), submits[i].fields.begin(), submits[i].fields.end());
        Frame answer;
        ASSERT_TRUE(w->send(3, trn, f));
        ASSERT_TRUE(w->read_code(53, &answer)) << gw.log("pdu.IN");
        EXPECT_FALSE(answer.has(900)) << answer.value(901);
        trn += 2;
    }
}

// Kannel's cimd2 module as a client of an INCOMING connector, both ways,
// with our raw client alice on the other side: what Kannel submits in the
// 7-bit form of USERDATA (GSM characters, extension characters, "_", the
// national letters and Greek capitals, UCS-2 with an emoji, a text of 400
// characters in three parts) reaches alice whole, and what alice submits
// reaches Kannel's service whole. A USERDATA byte 0xA3 is read as the
// pound sign, an unknown combination "_zz" stays as it is, and 80 '|' go
// to Kannel as one DELIVER_MESSAGE of 480 bytes that it reads whole.
// Latin-1 texts with letters GSM lacks (DCS 3) reach Kannel whole as
// UCS-2, with ENABLE_UCS2_UPGRADE and DEFAULT_CHARCODE_TEXT_OUT=GSM7.
TEST(Cimd2InteropTest, KannelTextBothWays)
{
    if (!zorvtest::Kannel::installed())
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int in_port = ports.next();
    std::string config = gateway_config(in_port, "");
    config.insert(config.size() - 2, "ENABLE_UCS2_UPGRADE=1\nDEFAULT_CHARCODE_TEXT_OUT=GSM7\n");
    Gateway gw(test_key(5), config, "alice " + kSecret + "\nkannel kpw\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"),
                                     "%4960 IN USERNAME=kannel\n%4950 IN USERNAME=alice\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    zorvtest::Kannel kannel(tmp, ports);
    ASSERT_TRUE(kannel.start_bearerbox(kannel_smsc(in_port, "kpw"),
                                       "max-messages = 10\nconcatenation = true\n",
                                       zorvtest::Kannel::kMoAll));
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(LOGIN_RESP)") >= 1 ||
               !kannel.bearerbox_running();
    }, 30s) && kannel.bearerbox_running())
        << gw.log("pdu.IN") << kannel.bearerbox_log();
    ASSERT_TRUE(kannel.start_smsbox()) << kannel.smsbox_log();
    auto alice = login(in_port, "alice", kSecret);
    ASSERT_TRUE(alice) << gw.log("pdu.IN");
    const std::vector<zorvtest::InteropText> &cases = zorvtest::interop_texts();

    // Kannel to alice
    for (size_t i = 0; i < cases.size(); i++) {
        std::string q = "from=4711&to=" + std::to_string(4950100 + i) + "&charset=UTF-8&coding=" +
                        (cases[i].ucs2 ? "2" : "0") + "&text=" + url_encode(cases[i].text);
        std::string answer = kannel.sendsms(q);
        ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer << kannel.smsbox_log();
    }
    std::vector<Frame> got = take_delivers(alice.get(), [&](const std::vector<Frame> &frames) {
        for (size_t i = 0; i < cases.size(); i++)
            if (text_of_parts(by_dest(frames, std::to_string(4950100 + i))) != cases[i].text)
                return false;
        return true;
    }, 60s);
    // (the PDU log is written a moment later: Kannel's six submits and
    // the three parts of the long text)
    eventually([&] { return count_matching(gw.log("pdu.IN"), "Read op:3 ") >= 9; }, 10s);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("to alice: " + cases[i].name);
        std::vector<Frame> parts = by_dest(got, std::to_string(4950100 + i));
        EXPECT_EQ(text_of_parts(parts), cases[i].text) << gw.log("pdu.IN");
        std::string seen;
        for (const Frame &f : parts)
            seen += (seen.empty() ? "" : " + ") +
                    (f.has(34) ? "USERDATABINARY " + f.value(34) : "USERDATA " + f.value(33)) +
                    (f.has(32) ? " UDH " + f.value(32) : "");
        std::string read;
        for (const std::string &r :
             written_text(gw.log("pdu.IN"), 3, std::to_string(4950100 + i), "Read"))
            read += (read.empty() ? "" : " + ") + r;
        zorvtest::interop_cell("cimd2 Kannel->zorvd " + cases[i].name,
                               "Kannel wrote " + read + "; delivered on as " + seen);
    }

    // alice to Kannel; Latin-1 letters GSM lacks (DCS 3) go as UCS-2
    std::vector<Submit> outs = interop_submits();
    const Submit latin1[] = {
        {"Latin-1 without GSM", {{30, "3"}, {33, "\xe2\xea\xee\xf4\xfb"}},
         "\u00e2\u00ea\u00ee\u00f4\u00fb"},
        {"GSM and Latin-1 without GSM", {{30, "3"}, {33, "Gr\xfc\xdf" "e \xe2\xea\xee\xf4\xfb!"}},
         "Gr\u00fc\u00dfe \u00e2\u00ea\u00ee\u00f4\u00fb!"},
    };
    // (the bars stay last)
    outs.insert(outs.end() - 1, std::begin(latin1), std::end(latin1));
    ASSERT_NO_FATAL_FAILURE(submit_each(alice.get(), outs, 4960100, "to Kannel: ", gw));
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < outs.size(); i++)
            if (kannel.mo_text_to(std::to_string(4960100 + i)) != outs[i].want)
                return false;
        return true;
    }, 60s)) << kannel.targets() << gw.log("pdu.IN");
    // (the PDU log is written a moment later; the 80 bars go last)
    const std::string bars_to = std::to_string(4960100 + outs.size() - 1);
    ASSERT_TRUE(eventually([&] {
        return !written_text(gw.log("pdu.IN"), 20, bars_to).empty();
    }, 10s)) << gw.log("pdu.IN");
    for (size_t i = 0; i < outs.size(); i++) {
        SCOPED_TRACE("to Kannel: " + outs[i].name);
        const std::string dest = std::to_string(4960100 + i);
        EXPECT_EQ(kannel.mo_text_to(dest), outs[i].want);
        std::string written;
        for (const std::string &w : written_text(gw.log("pdu.IN"), 20, dest))
            written += (written.empty() ? "" : " + ") + w;
        if (outs[i].name.find("Latin-1 without GSM") != std::string::npos) {
            EXPECT_EQ(written.rfind("hex ", 0), 0u) << written;
        }
        zorvtest::interop_cell("cimd2 zorvd->Kannel " + outs[i].name,
             "written " + written + "; Kannel's service got " + kannel.mo_text_to(dest));
    }
    // the 80 bars in one operation of 480 bytes
    std::vector<std::string> bars = written_text(gw.log("pdu.IN"), 20, bars_to);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].size(), 480u);
    // never a raw [ \ ] ^ { | } ~ ` in what we wrote, outside the
    // combinations
    for (const std::string &l : zorvtest::split_lines(gw.log("pdu.IN"))) {
        size_t at = l.find(" USERDATA:");
        if (l.find("Write op:") == std::string::npos || at == std::string::npos)
            continue;
        std::string ud = unhex(l.substr(at + 10, l.find(' ', at + 10) - at - 10)), bare;
        for (size_t i = 0; i < ud.size(); i += ud[i] == '_' ? 3 : 1)
            if (ud[i] != '_')
                bare += ud[i];
        EXPECT_EQ(bare.find_first_of("[\\]^{|}~`"), std::string::npos) << ud;
    }
    std::string kannel_log = kannel.bearerbox_log();
    EXPECT_EQ(kannel_log.find("wrong format"), std::string::npos) << kannel_log;
    EXPECT_EQ(kannel_log.find("Could not convert"), std::string::npos) << kannel_log;
    alice.reset();
    kannel.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// Two gateways with a CIMD2 hop between them: alice submits to the first,
// whose OUTGOING connector submits to the second, which delivers to bob.
// Every text of the table arrives whole at bob; the hop's SUBMIT of 80
// '|' carries 480 bytes of USERDATA.
TEST(Cimd2InteropTest, TextOverAGatewayHop)
{
    TempDir tmp;
    Ports ports;
    int front_port = ports.next(), back_port = ports.next();
    Gateway back(test_key(6), gateway_config(back_port, ""), "hop hpw\nbob bpw\n");
    ASSERT_TRUE(zorvtest::write_file(back.dir().file("routes"), "%4970 IN USERNAME=bob\n"));
    ASSERT_TRUE(back.start()) << back.output() << back.log("general");
    Gateway front(test_key(7),
                  gateway_config(front_port, "CONNECTOR OUT <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\n"
                                             "ADDRESS=127.0.0.1:" + std::to_string(back_port) +
                                                 "\nINSTANCES=1\nSTATIC=1\nUSERNAME=hop\n"
                                                 "PASSWORD=hpw\n>\n"),
                  "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(front.dir().file("routes"), "%4970 OUT\n"));
    ASSERT_TRUE(front.start()) << front.output() << front.log("general");
    auto bob = login(back_port, "bob", "bpw");
    ASSERT_TRUE(bob) << back.log("pdu.IN");
    auto alice = login(front_port, "alice", kSecret);
    ASSERT_TRUE(alice) << front.log("pdu.IN");

    const std::vector<Submit> hops = interop_submits();
    ASSERT_NO_FATAL_FAILURE(submit_each(alice.get(), hops, 4970100, "", front));
    std::vector<Frame> got = take_delivers(bob.get(), [&](const std::vector<Frame> &frames) {
        for (size_t i = 0; i < hops.size(); i++)
            if (text_of_parts(by_dest(frames, std::to_string(4970100 + i))) != hops[i].want)
                return false;
        return true;
    }, 60s);
    for (size_t i = 0; i < hops.size(); i++) {
        SCOPED_TRACE(hops[i].name);
        EXPECT_EQ(text_of_parts(by_dest(got, std::to_string(4970100 + i))), hops[i].want)
            << front.log("pdu.OUT") << back.log("pdu.IN");
    }
    const std::string bars_to = std::to_string(4970100 + hops.size() - 1);
    ASSERT_TRUE(eventually([&] {
        return !written_text(front.log("pdu.OUT"), 3, bars_to).empty();
    }, 10s)) << front.log("pdu.OUT");
    std::vector<std::string> bars = written_text(front.log("pdu.OUT"), 3, bars_to);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].size(), 480u);
    alice.reset();
    bob.reset();
    EXPECT_EQ(front.stop(), 0) << front.output();
    EXPECT_EQ(back.stop(), 0) << back.output();
}

// ---- an SMSCI centre of the test's own ---------------------------------------------------------

// Listens on a loopback port; for each connection it writes the prompt,
// then answers every operation with code + 50 (a submit with the
// destination and a time stamp), recording what it read.
class SmsciCentre {
public:
    SmsciCentre() { server_.start([this](int fd) { serve(fd); }); }
    ~SmsciCentre() { server_.stop(); }
    int port() const { return server_.port(); }
    std::vector<Frame> received() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    // connections accepted so far
    int connections() const { return server_.accepted(); }

private:
    void serve(int fd)
    {
        Wire w(fd, true);
        if (!w.send(">"))
            return;
        while (!server_.stopping()) {
            Frame f;
            if (!w.read(&f, 200ms)) {
                // quiet, or gone
                if (zorvtest::peer_gone(fd))
                    return;
                continue;
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                received_.push_back(f);
            }
            if (f.code >= 50)
                continue;
            Fields back;
            if (f.code == 3)
                back = {{21, f.value(21)}, {60, "261214120000"}};
            w.send(f.code + 50, f.trn, back);
        }
    }
    zorvtest::SerialServer server_;
    mutable std::mutex lock_;
    std::vector<Frame> received_;
};

// An OUTGOING SMSCI connector waits for the centre's prompt ">" before it
// logs in, logs in in the dialect's frames, and submits a message that
// the centre answers with destination and time stamp.
TEST(Cimd2InteropTest, SmsciCentreWithPrompt)
{
    TempDir tmp;
    Ports ports;
    int in_port = ports.next();
    SmsciCentre centre;
    ASSERT_GT(centre.port(), 0);
    Gateway gw(test_key(3),
               gateway_config(in_port, "CONNECTOR SOUT <\nPROTOCOL=SMSCI\nTYPE=OUTGOING\n"
                                       "ADDRESS=127.0.0.1:" + std::to_string(centre.port()) +
                                           "\nINSTANCES=1\nSTATIC=1\nUSERNAME=zorv\n"
                                           "PASSWORD=pw\n>\n"),
               "alice " + kSecret + "\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "%4910 SOUT\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    auto got = [&](int code) {
        std::vector<Frame> out;
        for (const Frame &f : centre.received())
            if (f.code == code)
                out.push_back(f);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !got(1).empty(); }, 30s)) << gw.log("connector.SOUT");
    EXPECT_EQ(centre.connections(), 1);
    EXPECT_EQ(got(1)[0].trn, 1);
    EXPECT_EQ(got(1)[0].value(10), "zorv");
    EXPECT_EQ(got(1)[0].value(11), "pw");
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.SOUT"), "(LOGIN_RESP)") >= 1;
    }, 20s)) << gw.log("pdu.SOUT") << gw.log("connector.SOUT");

    auto client = login(in_port, "alice", kSecret);
    ASSERT_TRUE(client) << gw.log("pdu.IN");
    Frame answer;
    ASSERT_TRUE(client->send(3, 3, {{21, "4910777"}, {23, "4712"}, {33, "Prompt 7 ok"}}));
    ASSERT_TRUE(client->read_code(53, &answer)) << gw.log("pdu.IN");
    ASSERT_TRUE(eventually([&] { return !got(3).empty(); }, 30s)) << gw.log("connector.SOUT");
    Frame s = got(3)[0];
    EXPECT_EQ(s.value(21), "4910777");
    EXPECT_EQ(s.value(23), "4712");
    EXPECT_EQ(s.value(33), "Prompt 7 ok");
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.SOUT"), "261214120000") >= 1;
    }, 10s)) << gw.log("pdu.SOUT");
    client.reset();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

} // namespace
