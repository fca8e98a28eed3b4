// OIS sessions of the built daemon over loopback TCP with a third-party
// client: Kannel's bearerbox (smsc = oisd) connects to an INCOMING OIS
// connector without users, and its smsbox takes sendsms requests and calls
// its service URL, a small handler of Debian's python3 http.server that
// prints every request line it gets. What Kannel submits is routed to an
// OUTGOING SMPP connector whose centre is zorvsink.
//
// An instance of an INCOMING connector sends only to a session with a
// logged-in user, and Kannel's OIS client never logs in: what reaches
// Kannel goes over a second session of its to a connector with a users
// file whose account takes sessions from 127.0.0.1 by address (AUTHIP).
// The test submits it itself on a third OIS connector.
//
// Kannel's client writes SUBMITSM addresses without their type and plan
// bytes, so destinations are checked on DELIVERSM only; with the default
// coding it packs septets, which this side takes as they come, so then
// only the answer and the entry are checked.
//
// The daemon runs on a base directory of the test's own; what it wrote is
// read back from its log files (general, connector.<name>, pdu.<name>).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "oiscentre.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::eventually;
using zorvtest::OisFrame;
using zorvtest::OisSubmit;
using zorvtest::Gateway;
using zorvtest::TempDir;

using zorvtest::count_matching;

namespace {

const std::string kSink = ZORV_BINARY_DIR "/zorvsink";
const std::string kPython = "/usr/bin/python3";
const std::string kBearerbox = "/usr/sbin/bearerbox";
const std::string kSmsbox = "/usr/sbin/smsbox";

// the SMPP centre's password: it must reach no log
const std::string kSecret = "o1/s@c:r%t";

// a control-segment key of this process's own
int test_key(int n)
{
    return 0x5e000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

int count_regex(const std::string &text, const std::string &pattern)
{
    std::regex re(pattern);
    int n = 0;
    for (const std::string &l : zorvtest::split_lines(text))
        n += std::regex_search(l, re) ? 1 : 0;
    return n;
}

// The service URL: every GET's path and query on a line of its own
// ("GET <target>"), answered 200 with an empty body; the port first
// ("listening <port>").
const char kServicePy[] = R"(import http.server, sys

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        sys.stdout.write("GET " + self.path + "\n")
        sys.stdout.flush()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
sys.stdout.write("listening %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
)";

// every byte as %XX
std::string url_bytes(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char x[4];
        snprintf(x, sizeof x, "%%%02X", c);
        out += x;
    }
    return out;
}

std::string hex(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char x[3];
        snprintf(x, sizeof x, "%02X", c);
        out += x;
    }
    return out;
}

// Kannel's bearerbox as the client of an INCOMING connector without users
// (with its keep-alive on) and of one whose account it is by address, the
// smsbox on it and a service URL:
//  - a message submitted on a third connector leaves as DELIVERSM on
//    Kannel's session of the second and reaches the service URL with its
//    text, sender and destination;
//  - Kannel's RETRIEVE_REQUEST keep-alives get a RETRIEVEREQUEST_RESP
//    header with an empty data part, which Kannel takes as success: its
//    one session stays up, and it goes on submitting over it;
//  - a sendsms with coding 1 (8-bit) leaves Kannel as SUBMITSM, is
//    answered RESULT 0, counted as sent by Kannel, and its bytes reach
//    zorvsink unchanged; one with the default coding is answered RESULT 0
//    and makes one entry.
TEST(OisKannelTest, KannelAsClientOfAnIncomingConnector)
{
    for (const std::string &bin : {kBearerbox, kSmsbox})
        if (access(bin.c_str(), X_OK) != 0)
            GTEST_SKIP() << bin << " (Debian kannel) not installed (scripts/install-deps)";
    if (access(kPython.c_str(), X_OK) != 0)
        GTEST_SKIP() << "Debian's python3 not installed";
    if (access(kSink.c_str(), X_OK) != 0)
        GTEST_SKIP() << "zorvsink not built";
    TempDir tmp;
    std::set<int> used;
    auto port = [&] {
        int p = zorvtest::free_tcp_port();
        while (p <= 0 || used.count(p))
            p = zorvtest::free_tcp_port();
        used.insert(p);
        return p;
    };

    // the SMPP centre behind the OUTGOING connector
    zorvtest::ChildProcess sink;
    int sink_port = 0;
    for (int attempt = 0; attempt < 5 && sink_port == 0; attempt++) {
        int p = port();
        sink.stop();
        if (sink.start({kSink, "--port", std::to_string(p), "--protocol", "smpp"},
                       tmp.file("sink")) &&
            sink.wait_for_output("Starting", 5000) && eventually([&] {
                int fd = zorvtest::socket_to(p);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 5s))
            sink_port = p;
    }
    ASSERT_NE(sink_port, 0) << sink.output();

    int kin = port(), kau = port(), src = port(), admin = port(), box = port(),
        sendsms = port();
    Gateway gw(test_key(1), "CONNECTOR KIN <\nPROTOCOL=OIS\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(kin) + "\nINSTANCES=2\nROUTING=routes\n>\n" +
                      "CONNECTOR KAU <\nPROTOCOL=OIS\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(kau) + "\nINSTANCES=2\nUSERS=users\n>\n" +
                      "CONNECTOR SRC <\nPROTOCOL=OIS\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                      std::to_string(src) + "\nINSTANCES=1\nROUTING=routes\n>\n" +
                      "CONNECTOR OUT <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                      std::to_string(sink_port) + "\nINSTANCES=1\nUSERNAME=zorv\nPASSWORD=" +
                      kSecret + "\nMODE=TRX\nINTERFACEVERSION=34\n>\n");
    // Kannel's client never logs in: its session on KAU is the account's
    // by its address
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("users"), "kannel k3nn3l AUTHIP=127.0.0.1\n"));
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"),
                                     "KIN OUT\nSRC KAU USERNAME=kannel\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");

    // the service URL
    ASSERT_TRUE(zorvtest::write_file(tmp.file("service.py"), kServicePy));
    zorvtest::ChildProcess service;
    ASSERT_TRUE(service.start({kPython, tmp.file("service.py")}, tmp.file("service")));
    ASSERT_TRUE(service.wait_for_output("listening ", 10000)) << service.output();
    int service_port = 0;
    ASSERT_EQ(sscanf(service.output().c_str(), "listening %d", &service_port), 1);

    // Kannel: keep-alive every 2 s, so that several pass while the test runs
    std::string conf =
        "group = core\nadmin-port = " + std::to_string(admin) +
        "\nadmin-password = adm\nsmsbox-port = " + std::to_string(box) + "\nlog-file = \"" +
        tmp.file("bearerbox.log") + "\"\nlog-level = 0\nstore-type = spool\nstore-location = \"" +
        tmp.file("store") + "\"\n\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nsendsms-port = " +
        std::to_string(sendsms) + "\nlog-file = \"" + tmp.file("smsbox.log") +
        "\"\nlog-level = 0\n\ngroup = sendsms-user\nusername = tester\npassword = tpw\n\n" +
        "group = sms-service\nkeyword = default\ncatch-all = yes\nmax-messages = 0\nget-url = \"" +
        "http://127.0.0.1:" + std::to_string(service_port) + "/mo?text=%a&from=%p&to=%P\"\n\n" +
        "group = smsc\nsmsc = oisd\nsmsc-id = zorv\nhost = 127.0.0.1\nport = " +
        std::to_string(kin) + "\nkeepalive = 2\nmy-number = 4712\n\n" +
        "group = smsc\nsmsc = oisd\nsmsc-id = zorvau\nallowed-smsc-id = zorvau\n" +
        "host = 127.0.0.1\nport = " + std::to_string(kau) + "\n";
    ASSERT_EQ(mkdir(tmp.file("store").c_str(), 0700), 0);
    ASSERT_TRUE(zorvtest::write_file(tmp.file("kannel.conf"), conf));
    auto status = [&] { return zorvtest::http_get(admin, "/status.txt?password=adm",
                                                     std::chrono::seconds(10)); };
    auto kannel_logs = [&] {
        return zorvtest::read_file(tmp.file("bearerbox.log")) +
               zorvtest::read_file(tmp.file("smsbox.log"));
    };
    zorvtest::ChildProcess bearerbox, smsbox;
    ASSERT_TRUE(bearerbox.start({kBearerbox, tmp.file("kannel.conf")}, tmp.file("bb")));
    // Kannel's OIS client is up without a login as soon as it connects
    ASSERT_TRUE(eventually([&] {
        std::string s = status();
        return (s.find("OISD:127.0.0.1:" + std::to_string(kin) + " (online") != std::string::npos &&
                s.find("OISD:127.0.0.1:" + std::to_string(kau) + " (online") != std::string::npos) ||
               !bearerbox.running();
    }, 30s) && bearerbox.running())
        << status() << kannel_logs();
    // the smsbox takes a sendsms only once it is connected to the bearerbox
    ASSERT_TRUE(smsbox.start({kSmsbox, tmp.file("kannel.conf")}, tmp.file("sb")));
    ASSERT_TRUE(eventually([&] {
        return std::regex_search(status(), std::regex("smsbox:.*on-line")) || !smsbox.running();
    }, 30s) && smsbox.running())
        << status() << kannel_logs();

    // ---- to Kannel: DELIVERSM -----------------------------------------------------------------
    {
        int fd = zorvtest::socket_to(src);
        ASSERT_GE(fd, 0);
        const std::string text = "Hello Kannel 42 from OIS";
        OisFrame submit;
        submit.trn = 1;
        submit.op = 0;
        submit.data =
            OisSubmit{.dest = "4960123", .source = "4799", .text = text, .smerefno = 7}.data();
        std::string wire = zorvtest::ois_wire(submit);
        ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), (ssize_t)wire.size());
        OisFrame answer;
        bool got = zorvtest::ois_read_frame(fd, &answer, 20000);
        close(fd);
        ASSERT_TRUE(got) << gw.log("pdu.SRC");
        EXPECT_EQ(answer.result, 1);
        EXPECT_EQ(answer.op, 0);
        ASSERT_FALSE(answer.data.empty());
        EXPECT_EQ(answer.data[0], '\0') << gw.log("connector.SRC");

        ASSERT_TRUE(service.wait_for_output("GET /mo?", 30000))
            << gw.log("pdu.KAU") << kannel_logs();
        EXPECT_NE(service.output().find("GET /mo?text=Hello+Kannel+42+from+OIS&from=4799&to=4960123\n"),
                  std::string::npos)
            << service.output() << gw.log("pdu.KIN");
        // one DELIVERSM, and Kannel's answer with RESULT 0 (the log files
        // are written out a moment later)
        EXPECT_TRUE(eventually([&] {
            std::string pdu = gw.log("pdu.KAU");
            return count_matching(pdu, "Write op:9 (DELIVERSM)") == 1 &&
                   count_regex(pdu, "Read op:109 \\(DELIVERSM_RESP\\).* RESULT:0") == 1;
        }, 20s)) << gw.log("pdu.KAU");
    }

    // ---- Kannel's keep-alive ------------------------------------------------------------------
    // each RETRIEVE_REQUEST is answered with the header alone (result flag
    // 1, operation 11, data length 0)
    EXPECT_TRUE(eventually([&] {
        return count_matching(gw.log("pdu.KIN"), "Write op:111 (RETRIEVEREQUEST_RESP)") >= 2;
    }, 30s)) << gw.log("pdu.KIN") << kannel_logs();
    for (const std::string &l : zorvtest::split_lines(gw.log("pdu.KIN"))) {
        if (l.find("Write op:111 (RETRIEVEREQUEST_RESP)") != std::string::npos) {
            EXPECT_NE(l.find(" datalen:0"), std::string::npos) << l;
        }
    }
    EXPECT_GE(count_matching(gw.log("pdu.KIN"), "Read op:11 (RETRIEVEREQUEST)"), 2);

    // ---- from Kannel: SUBMITSM ----------------------------------------------------------------
    auto sent = [&](const std::string &query) {
        return zorvtest::http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=tpw&" + query,
                                  std::chrono::seconds(10));
    };
    auto submit_answers = [&] {
        return count_regex(gw.log("pdu.KIN"), "Write op:100 \\(SUBMITSM_RESP\\).* RESULT:0");
    };
    auto sink_submits = [&] {
        return count_matching(gw.log("pdu.OUT"), "Write op:0x00000004 (SUBMIT_SM)");
    };
    // 8-bit: the bytes as they are, OIS's escape characters among them
    const std::string bytes("\x01\x7f\x80\xfe\xff~\\^`AZ", 11);
    std::string answer = sent("smsc=zorv&from=4711&to=4910555&coding=1&text=" + url_bytes(bytes));
    ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer << kannel_logs();
    EXPECT_TRUE(eventually([&] { return submit_answers() == 1 && sink_submits() == 1; }, 30s))
        << gw.log("pdu.KIN") << gw.log("pdu.OUT") << kannel_logs();
    EXPECT_EQ(count_regex(gw.log("pdu.OUT"), "Write op:0x00000004 \\(SUBMIT_SM\\).* SHORTMESSAGE:" +
                                                  hex(bytes) + "( |$)"),
              1)
        << gw.log("pdu.OUT");
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(status(), std::regex("OISD:127.0.0.1:" + std::to_string(kin) + " [^\\n]*sent: sms 1 "));
    }, 20s)) << status();

    // the default coding: Kannel packs septets, taken as they come
    answer = sent("smsc=zorv&from=4711&to=4910666&text=Hello%20World");
    ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer << kannel_logs();
    EXPECT_TRUE(eventually([&] { return submit_answers() == 2 && sink_submits() == 2; }, 30s))
        << gw.log("pdu.KIN") << gw.log("pdu.OUT") << kannel_logs();
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(status(), std::regex("OISD:127.0.0.1:" + std::to_string(kin) + " [^\\n]*sent: sms 2 "));
    }, 20s)) << status();

    // one session all along: connected once, never given up
    std::string bb = zorvtest::read_file(tmp.file("bearerbox.log"));
    EXPECT_EQ(count_matching(bb, "OISD[zorv] logged in."), 1) << bb;
    EXPECT_EQ(count_matching(bb, "OISD[zorvau] logged in."), 1) << bb;
    EXPECT_EQ(count_matching(bb, "SMSC is not responding"), 0) << bb;
    EXPECT_EQ(count_matching(bb, "Sending delivery request failed"), 0) << bb;
    EXPECT_EQ(count_matching(bb, "wrong packet"), 0) << bb;

    smsbox.stop();
    bearerbox.stop();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    std::string all = gw.all_logs();
    EXPECT_EQ(all.find(kSecret), std::string::npos);
}

} // namespace
