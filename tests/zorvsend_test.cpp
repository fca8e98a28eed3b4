// zorvsend as a script runs it: over the management protocol to a running
// zorvd and to a scripted management server (whose frames show what was
// sent), and as an SMPP, UCP and CIMD2 client of zorvsink --dlr and of
// npm's smpp package as a centre that refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "smpppeer.h"
#include "testutil.h"
#include "tooltest.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::FakeQapServer;
using zorvtest::QapFrame;
using zorvtest::run_tool;
using zorvtest::TempDir;

namespace {

const int kRetcode = 40, kId = 1, kDestaddr = 8, kMessage = 16;

// the upper-case hex the management frames carry a MESSAGE in
std::string hex(const std::string &bytes)
{
    static const char *d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// a tool directory whose client.cfg names the port and alice's log-in
std::unique_ptr<TempDir> tool_dir(int port)
{
    auto d = std::make_unique<TempDir>();
    EXPECT_TRUE(zorvtest::write_file(d->file("client.cfg"),
                                     "HOST=127.0.0.1\nPORT=" + std::to_string(port) +
                                         "\nUSERNAME=alice\nPASSWORD=secret\n"));
    return d;
}

// the frames between LOGON and LOGOFF
std::vector<QapFrame> requests(const FakeQapServer &s)
{
    std::vector<QapFrame> got = s.received();
    std::vector<QapFrame> mid;
    for (const QapFrame &f : got)
        if (f.op != 1 && f.op != 3)
            mid.push_back(f);
    return mid;
}

const std::string kLogonOk = FakeQapServer::frame(101, {"040:0"});
const std::string kLogoffOk = FakeQapServer::frame(103, {"040:0"});

TEST(ZorvSendQap, SubmitsToTheDaemonAndPrintsTheId)
{
    int port = zorvtest::free_tcp_port();
    zorvtest::Gateway gw(0x5c300000 | ((getpid() & 0xffff) << 4),
                         "CONNECTOR Q <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                             std::to_string(port) + "\nUSERS=users\nINSTANCES=2\n>\n",
                         std::string("alice secret\n"));
    ASSERT_TRUE(gw.start()) << gw.log("general");
    auto d = tool_dir(port);
    zorvtest::ToolRun r;
    ASSERT_TRUE(zorvtest::eventually([&] {
        r = run_tool(d->path(), "zorvsend", {"4711", "hello there"});
        return r.out.find("Could not connect") == std::string::npos;
    }, 20s));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\n"))) << r.out;
    r = run_tool(d->path(), "zorvsend", {"--quiet", "4711", "hello again"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// The daemon's RETCODE is the exit status with its text; a reply without
// one is -1 (status 101); the id is printed only when the reply has one.
TEST(ZorvSendQap, ResultsAndTheirTexts)
{
    struct Case {
        std::vector<std::string> reply; // of the SENDMESSAGE; {"-"}: none at all
        int status;
        std::string out;
    } cases[] = {
        {{"040:0", "001:4242"}, 0, "4242\n"},
        {{"040:16"}, 16, "Insufficient credits\n"},
        {{"040:8"}, 8, "Invalid destination address\n"},
        {{"040:17"}, 17, "High load on server, come back later.\n"},
        {{"040:20"}, 20, "No valid route\n"},
        {{"040:13"}, 13, "Unknown error, 13.\n"},
        // a code beyond 8 bits must not come out as success (0x100 -> 0)
        {{"040:256"}, 255, "Unknown error, 256.\n"},
        {{"001:7"}, 101, "7\nUnknown error, -1.\n"},
    };
    for (const Case &c : cases) {
        FakeQapServer s({kLogonOk, FakeQapServer::frame(102, c.reply), kLogoffOk});
        auto d = tool_dir(s.port());
        zorvtest::ToolRun r = run_tool(d->path(), "zorvsend", {"4711", "hi"});
        EXPECT_EQ(r.status, c.status) << c.reply[0] << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.reply[0];
    }
}

// -o options and the positional arguments: what the SENDMESSAGE carries,
// or the refusal of the command line (status 4).
TEST(ZorvSendQap, OptionsAndPositionalArguments)
{
    TempDir files;
    ASSERT_TRUE(zorvtest::write_file(files.file("body"), "from a file\nwith two lines"));
    const std::string longrcpt(256, '4');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string dest, message; // the frame's DESTADDR and MESSAGE (hex) when sent
        int dest_count = 1;
    } cases[] = {
        {"recipient and message", {"4711", "hello there"}, 0, "", "4711", hex("hello there")},
        {"-o MESSAGE and DESTADDR, no positional", {"-o", "MESSAGE=hi", "-o", "DESTADDR=4799"}, 0,
         "", "4799", hex("hi")},
        {"-o MESSAGE and DESTADDR with a positional", {"-o", "MESSAGE=hi", "-o", "DESTADDR=4799",
         "4711"}, 4, "Wrong arguments\n", "", ""},
        {"one positional only", {"4711"}, 4, "Wrong arguments\n", "", ""},
        {"three positionals", {"4711", "a", "b"}, 4, "Wrong arguments\n", "", ""},
        {"no argument at all", {}, 4, "Wrong arguments\n", "", ""},
        {"-o without =", {"-o", "MESSAGE", "4711", "hi"}, 4,
         "Missing '=' in -o parameter\nWrong arguments\n", "", ""},
        {"-o unknown word dropped", {"-o", "NOSUCHWORD=1", "4711", "hi"}, 0, "", "4711",
         hex("hi")},
        {"-o number out of range", {"-o", "99999999999=1", "4711", "hi"}, 0,
         "Invalid message option 99999999999.\n", "4711", hex("hi")},
        {"--hex decodes the message", {"--hex", "4711", "48656C6C6F"}, 0, "", "4711",
         hex("Hello")},
        {"--hex odd length", {"--hex", "4711", "486"}, 4,
         "Not a valid hex message.\nWrong arguments\n", "", ""},
        {"--hex after -o MESSAGE: text", {"-o", "MESSAGE=41", "--hex", "4711", "4243"}, 0, "",
         "4711", hex("41")},
        {"--hex before -o MESSAGE: decoded", {"--hex", "-o", "MESSAGE=41", "4711", "42"}, 0, "",
         "4711", hex("A")},
        {"--file with the recipient", {"--file", files.file("body"), "4711"}, 0, "", "4711",
         hex("from a file\nwith two lines")},
        {"--file and a message too", {"--file", files.file("body"), "4711", "x"}, 4,
         "Wrong arguments\n", "", ""},
        {"--file and -o DESTADDR", {"-o", "DESTADDR=4799", "--file", files.file("body")}, 0, "",
         "4799", hex("from a file\nwith two lines")},
        {"--file missing", {"--file", files.file("nope"), "4711"}, 101,
         "Couldn't open `" + files.file("nope") + "': No such file or directory\n"
         "Unknown error, -1.\n", "", ""},
        {"recipient of 256 characters", {longrcpt, "hi"}, 4, "Wrong arguments\n", "", ""},
        {"recipient of 255 characters", {longrcpt.substr(1), "hi"}, 0, "", longrcpt.substr(1),
         hex("hi")},
        {"invalid protocol", {"--protocol", "smpp", "4711", "hi"}, 4,
         "Invalid protocol.\nWrong arguments\n", "", ""},
        {"batch with MM1", {"--protocol", "MM1", "--batch", files.file("body")}, 4,
         "Wrong arguments\n", "", ""},
    };
    for (const Case &c : cases) {
        FakeQapServer s({kLogonOk, FakeQapServer::frame(102, {"040:0"}), kLogoffOk});
        auto d = tool_dir(s.port());
        // the reply has no ID: nothing is printed on success
        zorvtest::ToolRun r = run_tool(d->path(), "zorvsend", c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.what;
        std::vector<QapFrame> got = requests(s);
        if (c.dest.empty()) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].op, 2) << c.what;
        EXPECT_EQ(got[0].get(kDestaddr), c.dest) << c.what;
        EXPECT_EQ(got[0].get(kMessage), c.message) << c.what;
        int dests = 0, messages = 0;
        for (const auto &o : got[0].options) {
            dests += o.first == kDestaddr;
            messages += o.first == kMessage;
        }
        EXPECT_EQ(dests, 1) << c.what;
        EXPECT_EQ(messages, 1) << c.what;
    }
}

// A batch: BEGINBATCH, one SENDMESSAGE per line (blank lines skipped,
// the message the rest of the line), no reply read for them; a line of
// one word stops it with a parse error on standard error, ENDBATCH still
// goes, and the status is 0.
TEST(ZorvSendQap, BatchStopsAtAOneWordLine)
{
    TempDir files;
    ASSERT_TRUE(zorvtest::write_file(files.file("batch"),
                                     "4711 hello there\n\n   \n4712   second  line\noneword\n"
                                     "4713 never sent\n"));
    FakeQapServer s({kLogonOk, FakeQapServer::frame(104, {"040:0"}), FakeQapServer::kNoReply,
                     FakeQapServer::kNoReply, FakeQapServer::frame(105, {"040:0"}), kLogoffOk});
    auto d = tool_dir(s.port());
    std::string cmd = "env -u ZORVLOGDIR ZORVDIR=" + zorvtest::shell_quote(d->path()) +
                      " timeout 60 " ZORV_BINARY_DIR "/zorvsend --batch " +
                      zorvtest::shell_quote(files.file("batch")) + " 2>" +
                      zorvtest::shell_quote(d->file("err")) + " </dev/null";
    int status = -1;
    std::string out = zorvtest::run_command(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(zorvtest::read_file(d->file("err")),
              "zorvsend: parse error on line 5 in file `" + files.file("batch") + "'\n");
    std::vector<QapFrame> got = requests(s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].op, 4);
    EXPECT_EQ(got[1].op, 2);
    EXPECT_EQ(got[1].get(kDestaddr), "4711");
    EXPECT_EQ(got[1].get(kMessage), hex("hello there"));
    EXPECT_EQ(got[2].op, 2);
    EXPECT_EQ(got[2].get(kDestaddr), "4712");
    EXPECT_EQ(got[2].get(kMessage), hex("second  line"));
    EXPECT_EQ(got[3].op, 5);
}

// ---- as a client of message centres ----------------------------------------------

// zorvsink on a port of its own for the protocol, stopped by pid
class SinkPeer {
public:
    explicit SinkPeer(const std::string &protocol)
    {
        for (int attempt = 0; attempt < 5 && !up_; attempt++) {
            port_ = zorvtest::free_tcp_port();
            child_ = std::make_unique<zorvtest::ChildProcess>();
            up_ = child_->start({ZORV_BINARY_DIR "/zorvsink", "--port", std::to_string(port_),
                                 "--protocol", protocol, "--dlr"},
                                dir_.file("out")) &&
                  child_->wait_for_output("Starting", 5000);
        }
    }
    bool up() const { return up_; }
    int port() const { return port_; }
    std::string output() const { return child_->output(); }

private:
    TempDir dir_;
    int port_ = 0;
    bool up_ = false;
    std::unique_ptr<zorvtest::ChildProcess> child_;
};

// Each protocol's submission is answered by zorvsink with its id (printed
// on a line of its own) and, asked for with DLR and --waitdlr, followed by
// a receipt that is printed as command and state.
TEST(ZorvSendCentres, SubmitsToZorvsinkAndWaitsForTheReceipt)
{
    struct Case {
        const char *protocol;
        std::string id_re;
        std::vector<std::string> extra;
        std::string receipt; // after the id line (a pattern)
    } cases[] = {
        {"SMPP", "[0-9A-F]+", {}, ""},
        {"SMPP", "[0-9A-F]+", {"-o", "DLR=1", "--waitdlr", "10"}, "Command 103\nState 0\n"},
        {"UCP", "0:[0-9]{12}-[0-9]+", {}, ""},
        {"CIMD2", "[0-9]{12}", {}, ""},
        {"CIMD2", "[0-9]{12}", {"-o", "DLR=1", "--waitdlr", "10"},
         "Command 23 \\(err 0\\)\nState 4\n"},
    };
    for (const Case &c : cases) {
        std::string lower = c.protocol;
        for (char &ch : lower)
            ch = (char)tolower(ch);
        SinkPeer sink(lower);
        ASSERT_TRUE(sink.up()) << sink.output();
        auto d = tool_dir(sink.port());
        std::vector<std::string> args = {"--protocol", c.protocol};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"4711", "hello"});
        zorvtest::ToolRun r = run_tool(d->path(), "zorvsend", args);
        EXPECT_EQ(r.status, 0) << c.protocol << "\n" << r.out << sink.output();
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.id_re + "\n" + c.receipt)))
            << c.protocol << "\n" << r.out;
        // a batch: each line submitted and answered in turn
        ASSERT_TRUE(zorvtest::write_file(d->file("batch"), "4711 one\n4712 two words\n"));
        r = run_tool(d->path(), "zorvsend",
                     {"--protocol", c.protocol, "--batch", d->file("batch")});
        EXPECT_EQ(r.status, 0) << c.protocol << "\n" << r.out;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("(" + c.id_re + "\n){2}")))
            << c.protocol << " batch\n" << r.out;
    }
}

// npm's smpp as a centre that refuses: a bind refused ends the log-on
// (status 5); a refused submission exits with the centre's status as the
// result, and a status beyond 8 bits with 255, never 0.
TEST(ZorvSendCentres, SmppRefusalsAreTheExitStatus)
{
    if (!zorvtest::have_npm_smpp())
        GTEST_SKIP() << "npm package smpp 0.5.1 not installed (scripts/install-deps)";
    TempDir tmp;
    zorvtest::ChildProcess centres;
    std::vector<int> ports = zorvtest::start_npm_centres(
        &centres, R"([{"statuses":[69]},{"statuses":[256]},{"refuse_first":13},{}])", 4,
        tmp.file("npm"));
    ASSERT_EQ(ports.size(), 4u) << centres.output();
    struct Case {
        int centre;
        int status;
        std::string out_re;
    } cases[] = {
        {0, 69, "Unknown error, 69\\.\n"},
        {1, 255, "Unknown error, 256\\.\n"},
        {2, 5, "Access to server denied\\.\n"},
        {3, 0, "[^\n]+\n"},
    };
    for (const Case &c : cases) {
        auto d = tool_dir(ports[(size_t)c.centre]);
        zorvtest::ToolRun r = run_tool(d->path(), "zorvsend", {"--protocol", "SMPP", "4711", "hi"});
        EXPECT_EQ(r.status, c.status) << c.centre << "\n" << r.out << centres.output();
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out_re))) << c.centre << "\n" << r.out;
    }
    // every session bound as a transceiver with alice's log-in
    std::string lines = centres.output();
    EXPECT_NE(lines.find("pdu 0 bind_transceiver "), std::string::npos) << lines;
    EXPECT_NE(lines.find("system_id=alice"), std::string::npos) << lines;
}

// A centre that answers the bind with another PDU has not bound us: a
// communication error (status 5), as when it does not answer at all.
TEST(ZorvSendCentres, SmppBindAnsweredByAnotherPduIsNoBind)
{
    int port = 0;
    int lfd = zorvtest::listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    std::thread centre([lfd] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[256];
        if (read(fd, buf, sizeof buf) > 0) {
            // an enquire_link_resp (0x80000015) with status 0
            const unsigned char pdu[16] = {0, 0, 0, 16, 0x80, 0, 0, 0x15, 0, 0, 0, 0, 0, 0, 0, 1};
            EXPECT_EQ(write(fd, pdu, sizeof pdu), 16);
        }
        // the tool's unbind, if any, then the close
        pollfd c{fd, POLLIN, 0};
        poll(&c, 1, 10000);
        close(fd);
    });
    auto d = tool_dir(port);
    zorvtest::ToolRun r = run_tool(d->path(), "zorvsend", {"--protocol", "SMPP", "4711", "hi"});
    centre.join();
    close(lfd);
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_EQ(r.out, "Communication error.\n");
}

// A centre of one connection on a loopback port: it reads the client's
// first frame (to ETX), writes what answer(first frame) gives, and closes
// once the client does (10 s at most).
class OneShotCentre {
public:
    explicit OneShotCentre(std::function<std::string(const std::string &)> answer)
    {
        lfd_ = zorvtest::listen_loopback(&port_);
        thread_ = std::thread([this, answer] {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string got;
            auto end = std::chrono::steady_clock::now() + 10s;
            while (got.find('\x03') == std::string::npos &&
                   std::chrono::steady_clock::now() < end) {
                pollfd c{fd, POLLIN, 0};
                char buf[1024];
                ssize_t n = poll(&c, 1, 100) > 0 ? read(fd, buf, sizeof buf) : 0;
                if (n < 0 || (n == 0 && c.revents))
                    break;
                got.append(buf, (size_t)(n > 0 ? n : 0));
            }
            std::string reply = answer(got.substr(0, got.find('\x03') + 1));
            EXPECT_EQ(write(fd, reply.data(), reply.size()), (ssize_t)reply.size());
            pollfd c{fd, POLLIN, 0};
            char buf[256];
            while (poll(&c, 1, 10000) > 0 && read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        });
    }
    ~OneShotCentre()
    {
        if (thread_.joinable())
            thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }

private:
    int lfd_ = -1, port_ = 0;
    std::thread thread_;
};

// a CIMD2 frame: STX, header, parameters, checksum, ETX
std::string cimd2_frame(int code, int trn, const std::vector<std::pair<int, std::string>> &params)
{
    char head[16];
    snprintf(head, sizeof head, "%02d:%03d\t", code, trn);
    std::string s = std::string(1, '\x02') + head;
    for (const auto &p : params) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", p.first);
        s += key + p.second + "\t";
    }
    unsigned sum = 0;
    for (unsigned char ch : s)
        sum += ch;
    char cs[4];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return s + cs + "\x03";
}

// UCP and CIMD2 centres' refusals are the result: a NACK's error code, a
// CIMD2 response's error code (one beyond 8 bits exits 255, never 0), a
// refusal without a code -1; an operation that is not the answer is
// passed over.
TEST(ZorvSendCentres, UcpAndCimd2RefusalsAreTheExitStatus)
{
    // the transaction number of the client's frame: UCP "TT/", CIMD2 "CC:TTT"
    auto ucp_trn = [](const std::string &f) {
        return f.size() > 3 ? atoi(f.substr(1, 2).c_str()) : 0;
    };
    auto cimd2_trn = [](const std::string &f) {
        return f.size() > 7 ? atoi(f.substr(4, 3).c_str()) : 0;
    };
    auto ucp_nack = [&](const char *code) {
        return [&, code](const std::string &f) {
            return zorvtest::ucp_frame(ucp_trn(f), 'R', 51, {"N", code, ""});
        };
    };
    struct Case {
        const char *what;
        const char *protocol;
        std::function<std::string(const std::string &)> answer;
        int status;
        std::string out;
    } cases[] = {
        {"UCP NACK 02", "UCP",
         ucp_nack("02"),
         2, "Unknown error, 2.\n"},
        {"UCP NACK 08", "UCP",
         ucp_nack("08"),
         8, "Invalid destination address\n"},
        {"UCP alert, then ACK", "UCP",
         [&](const std::string &f) {
             return zorvtest::ucp_frame(50, 'O', 31, {"4711", "0539"}) +
                    zorvtest::ucp_frame(ucp_trn(f), 'R', 51, {"A", "", "4711:151226120000"});
         },
         0, "4711:151226120000\n"},
        {"CIMD2 error 13", "CIMD2",
         [&](const std::string &f) { return cimd2_frame(53, cimd2_trn(f), {{900, "13"}}); }, 13,
         "Unknown error, 13.\n"},
        {"CIMD2 error 256", "CIMD2",
         [&](const std::string &f) { return cimd2_frame(53, cimd2_trn(f), {{900, "256"}}); }, 255,
         "Unknown error, 256.\n"},
        {"CIMD2 NACK without code", "CIMD2",
         [&](const std::string &f) { return cimd2_frame(99, cimd2_trn(f), {}); }, 101,
         "Unknown error, -1.\n"},
    };
    for (const Case &c : cases) {
        OneShotCentre centre(c.answer);
        auto d = tool_dir(centre.port());
        zorvtest::ToolRun r =
            run_tool(d->path(), "zorvsend", {"--protocol", c.protocol, "4711", "hi"});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// --query asks an SMPP centre for the state of the message id given as the
// first positional argument and prints the query_sm_resp's message_state.
TEST(ZorvSendCentres, SmppQueryPrintsTheState)
{
    int port = 0;
    int lfd = zorvtest::listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    std::string queried;
    std::thread centre([lfd, &queried] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        auto read_n = [fd](size_t n) {
            std::string b;
            auto end = std::chrono::steady_clock::now() + 10s;
            while (b.size() < n && std::chrono::steady_clock::now() < end) {
                pollfd c{fd, POLLIN, 0};
                if (poll(&c, 1, 100) <= 0)
                    continue;
                char buf[512];
                ssize_t got = read(fd, buf, std::min(sizeof buf, n - b.size()));
                if (got <= 0)
                    break;
                b.append(buf, (size_t)got);
            }
            return b;
        };
        auto be32 = [](const std::string &b, size_t at) {
            return (uint32_t)(unsigned char)b[at] << 24 | (uint32_t)(unsigned char)b[at + 1] << 16 |
                   (uint32_t)(unsigned char)b[at + 2] << 8 | (uint32_t)(unsigned char)b[at + 3];
        };
        auto pdu = [](uint32_t id, uint32_t seq, const std::string &body) {
            std::string h;
            for (uint32_t v : {(uint32_t)(16 + body.size()), id, 0u, seq})
                for (int sh = 24; sh >= 0; sh -= 8)
                    h += (char)((v >> sh) & 0xff);
            return h + body;
        };
        for (;;) {
            std::string h = read_n(16);
            if (h.size() < 16)
                break;
            std::string body = read_n(be32(h, 0) - 16);
            uint32_t id = be32(h, 4), seq = be32(h, 12);
            std::string reply;
            if (id == 0x9)
                reply = pdu(0x80000009u, seq, std::string("centre\0", 7));
            else if (id == 0x3) {
                queried = body.substr(0, body.find('\0'));
                // message_id, final_date, message_state DELIVERED (2), error_code
                reply = pdu(0x80000003u, seq, queried + std::string("\0\0\x02\0", 4));
            } else if (id == 0x6)
                reply = pdu(0x80000006u, seq, "");
            if (!reply.empty() && write(fd, reply.data(), reply.size()) != (ssize_t)reply.size())
                break;
        }
        close(fd);
    });
    auto d = tool_dir(port);
    zorvtest::ToolRun r =
        run_tool(d->path(), "zorvsend", {"--protocol", "SMPP", "--query", "abc123", "ignored"});
    centre.join();
    close(lfd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "State 2\n");
    EXPECT_EQ(queried, "abc123");
}

// MM1 and EAIF post the message as an MMS body to --url's path on the
// configured connection: a 2xx answer is success, any other status the
// result (404: status 255, never 0); without --url nothing is posted.
TEST(ZorvSendCentres, MmsPostsToAnHttpStub)
{
    int port = zorvtest::free_tcp_port();
    zorvtest::ChildProcess stub;
    TempDir tmp;
    ASSERT_TRUE(stub.start({"/usr/bin/python3", ZORV_SOURCE_DIR "/tests/fixtures/mms-stub.py",
                            std::to_string(port)},
                           tmp.file("stub")));
    ASSERT_TRUE(stub.wait_for_output("listening", 10000)) << stub.output();
    auto d = tool_dir(port);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string posted; // the stub's line, "" when nothing is posted
    } cases[] = {
        {{"--protocol", "MM1", "--url", url + "/ok", "--hex", "4711", "48656C6C6F"}, 0, "",
         "POST /ok application/vnd.wap.mms-message 48656c6c6f"},
        {{"--protocol", "EAIF", "--url", url + "/ok", "4711", "hi"}, 0, "",
         "POST /ok application/vnd.wap.mms-message 6869"},
        {{"--protocol", "MM1", "--url", url + "/missing", "4711", "hi"}, 255,
         "Unknown error, 404.\n", "POST /missing application/vnd.wap.mms-message 6869"},
        {{"--protocol", "MM1", "4711", "hi"}, 101, "Unknown error, -1.\n", ""},
    };
    for (const Case &c : cases) {
        size_t before = zorvtest::split_lines(stub.output()).size();
        zorvtest::ToolRun r = run_tool(d->path(), "zorvsend", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        std::vector<std::string> lines = zorvtest::split_lines(stub.output());
        if (c.posted.empty()) {
            EXPECT_EQ(lines.size(), before) << stub.output();
        } else {
            ASSERT_EQ(lines.size(), before + 1) << stub.output();
            EXPECT_EQ(lines.back(), c.posted);
        }
    }
}

} // namespace
