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

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "loopbackhttp.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::Gateway;
using zorvtest::TempDir;

using zorvtest::http_get;
using zorvtest::socket_to;
using zorvtest::url_encode;

using zorvtest::count_matching;
using zorvtest::Ports;

namespace {

const std::string kZorvsink = ZORV_BINARY_DIR "/zorvsink";
const std::string kTestCimd2 = "/usr/lib/kannel/test/test_cimd2";
const std::string kBearerbox = "/usr/sbin/bearerbox";
const std::string kSmsbox = "/usr/sbin/smsbox";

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

// the checksum of the bytes from STX through the last TAB, as two hex digits
std::string checksum(const std::string &bytes)
{
    unsigned sum = 0;
    for (unsigned char c : bytes)
        sum += c;
    char x[3];
    snprintf(x, sizeof x, "%02X", sum & 0xff);
    return x;
}

std::string cimd2_frame(int code, int trn, const Fields &fields)
{
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", code, trn);
    std::string f = head;
    for (const auto &kv : fields) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", kv.first);
        f += key + kv.second + "\t";
    }
    return f + checksum(f) + "\x03";
}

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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, (int)std::min<long long>(left.count(), 200)) <= 0)
                continue;
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0)
                return false;
            buf_.append(b, (size_t)n);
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
    if (access(kBearerbox.c_str(), X_OK) != 0 || access(kSmsbox.c_str(), X_OK) != 0)
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel) not installed (scripts/install-deps)";
    TempDir tmp;
    Ports ports;
    int in_port = ports.next(), admin = ports.next(), box = ports.next(),
        sendsms = ports.next();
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

    zorvtest::LoopbackHttpServer sink;
    ASSERT_TRUE(sink.start());
    std::string conf =
        "group = core\nadmin-port = " + std::to_string(admin) +
        "\nadmin-password = adm\nsmsbox-port = " + std::to_string(box) + "\nlog-file = \"" +
        tmp.file("bearerbox.log") + "\"\nlog-level = 0\nstore-type = spool\nstore-location = \"" +
        tmp.file("store") + "\"\n\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nsendsms-port = " +
        std::to_string(sendsms) + "\nlog-file = \"" + tmp.file("smsbox.log") +
        "\"\nlog-level = 0\n\ngroup = sendsms-user\nusername = tester\npassword = tpw\n\n" +
        "group = sms-service\nkeyword = default\ncatch-all = yes\nmax-messages = 0\nget-url = \"" +
        sink.url("/mo?text=%a&from=%p&to=%P") + "\"\n\n" +
        "group = smsc\nsmsc = cimd2\nsmsc-id = zorv\nhost = 127.0.0.1\nport = " +
        std::to_string(in_port) + "\nsmsc-username = kannel\nsmsc-password = \"" + kannel_pw +
        "\"\nkeepalive = 5\n";
    ASSERT_EQ(mkdir(tmp.file("store").c_str(), 0700), 0);
    ASSERT_TRUE(zorvtest::write_file(tmp.file("kannel.conf"), conf));
    zorvtest::ChildProcess bearerbox, smsbox;
    ASSERT_TRUE(bearerbox.start({kBearerbox, tmp.file("kannel.conf")}, tmp.file("bb")));
    // logged in with its credentials
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(LOGIN_RESP)") >= 1 || !bearerbox.running();
    }, 30s) && bearerbox.running())
        << gw.log("pdu.IN") << zorvtest::read_file(tmp.file("bearerbox.log"));
    EXPECT_GE(count_matching(gw.log("pdu.IN"), "USERIDENTITY:kannel"), 1) << gw.log("pdu.IN");
    EXPECT_EQ(count_matching(gw.log("pdu.IN"), "ERRORCODE"), 0) << gw.log("pdu.IN");
    ASSERT_TRUE(smsbox.start({kSmsbox, tmp.file("kannel.conf")}, tmp.file("sb")));
    // smsbox serves sendsms before it has reached bearerbox, and a request
    // taken then makes it abort
    ASSERT_TRUE(eventually([&] {
        return zorvtest::read_file(tmp.file("smsbox.log")).find("Connected to bearerbox") !=
                   std::string::npos ||
               !smsbox.running();
    }, 30s) && smsbox.running())
        << zorvtest::read_file(tmp.file("smsbox.log"));

    // Kannel's submit: answered with destination and time stamp, on to the
    // centre with its text; the centre's report reaches the dlr-url
    std::string answer;
    eventually([&] {
        answer = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=tpw&from=4711&"
                                   "to=4910123&text=Hello%2042%20abc&dlr-mask=3&dlr-url=" +
                                       url_encode(sink.url("/dlr?type=%d&to=%P")));
        return answer.find(" 202 ") != std::string::npos || !smsbox.running();
    }, 30s);
    ASSERT_NE(answer.find(" 202 "), std::string::npos)
        << answer << zorvtest::read_file(tmp.file("smsbox.log"));
    ASSERT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.IN"), "(SUBMIT_MESSAGE_RESP)") >= 1;
    }, 20s)) << gw.log("pdu.IN") << zorvtest::read_file(tmp.file("bearerbox.log"));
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
    }, 30s)) << [&] {
        std::string t;
        for (const zorvtest::HttpRequest &r : sink.requests())
            t += r.target + "\n";
        return t;
    }() << gw.log("pdu.IN") << gw.log("pdu.OUT")
             << zorvtest::read_file(tmp.file("bearerbox.log")).substr(0, 20000);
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
    }, 30s)) << gw.log("pdu.IN") << zorvtest::read_file(tmp.file("smsbox.log"));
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
    std::string kannel_log = zorvtest::read_file(tmp.file("bearerbox.log"));
    EXPECT_EQ(kannel_log.find("wrong format"), std::string::npos) << kannel_log;
    EXPECT_EQ(kannel_log.find("checksum"), std::string::npos) << kannel_log;

    client.reset();
    smsbox.stop();
    bearerbox.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// ---- an SMSCI centre of the test's own ---------------------------------------------------------

// Listens on a loopback port; for each connection it writes the prompt,
// then answers every operation with code + 50 (a submit with the
// destination and a time stamp), recording what it read.
class SmsciCentre {
public:
    SmsciCentre()
    {
        listen_ = zorvtest::listen_loopback(&port_);
        if (listen_ < 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~SmsciCentre()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    int port() const { return port_; }
    std::vector<Frame> received() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    // connections accepted so far
    int connections() const { return connections_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            connections_++;
            serve(fd);
        }
    }
    void serve(int fd)
    {
        Wire w(fd, true);
        if (!w.send(">"))
            return;
        while (!stop_) {
            Frame f;
            if (!w.read(&f, 200ms)) {
                // quiet, or gone: a closed socket polls readable at once
                pollfd p{fd, POLLIN, 0};
                char c;
                if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK) <= 0)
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
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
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
