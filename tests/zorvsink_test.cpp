// zorvsink with real clients over loopback: the npm smpp client (0.5.1),
// UCP frames read back by Kannel's decode_emimsg, CIMD2 and SMTP (swaks);
// the options that delay, drop, multiply and skip, "exit", and frames
// beyond the bounds, which end only their own connection.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::TempDir;

namespace {

// Starts the zorvsink binary as a child process and judges it from outside: by the bytes on
// loopback sockets, its captured output and its exit status. Sink picks a port and waits until the
// child accepts connections, then hands out plain sockets. The tests write hand-built frames
// through send_all and gather the answers with read_for, which returns at a deadline or at the
// peer's close. Where an answer must come, reads are mostly repeated under eventually; where none
// may come, a fixed window has to pass in silence.
const std::string kTool = ZORV_BINARY_DIR "/zorvsink";

// A zorvsink on a port of its own, stopped by pid when the test ends.
class Sink {
public:
    // A port found free may be taken again before the child binds it, so up to five attempts each
    // use a new port and a new child. Failure is not reported from here: a test must check
    // started() before it uses the sink.
    explicit Sink(const std::vector<std::string> &options)
    {
        for (int attempt = 0; attempt < 5 && !started_; attempt++) {
            port_ = zorvtest::free_tcp_port();
            std::vector<std::string> argv = {kTool, "--port", std::to_string(port_)};
            argv.insert(argv.end(), options.begin(), options.end());
            child_ = std::make_unique<zorvtest::ChildProcess>();
            // The steps run from left to right and stop at the first failure. The "Starting" line
            // alone does not show that the port accepts clients, hence the trial connection at the
            // end.
            started_ = child_->start(argv, dir_.file("out")) &&
                       child_->wait_for_output("Starting", 5000) && connectable();
        }
    }
    bool started() const { return started_; }
    int port() const { return port_; }
    std::string output() const { return child_->output(); }
    int wait(int ms) { return child_->wait(ms); }

    // The caller owns the returned socket and closes it. On a refused connection the socket is
    // closed here and -1 returned, so repeated attempts leave no descriptors behind.
    int connect_fd() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    // The probe is a real connection, closed at once, so the sink has already had a client before
    // a test opens its first.
    bool connectable() const
    {
        return zorvtest::eventually([&] {
            int fd = connect_fd();
            if (fd < 0)
                return false;
            close(fd);
            return true;
        }, 5s);
    }
    // Members are destroyed in reverse order, so the child goes before the directory that holds
    // its output file. Keep dir_ declared above child_.
    TempDir dir_;
    int port_ = 0;
    bool started_ = false;
    std::unique_ptr<zorvtest::ChildProcess> child_;
};

// One write with no loop: a short count gives false just as an error does.
bool send_all(int fd, const std::string &d)
{
    return write(fd, d.data(), d.size()) == (ssize_t)d.size();
}

// Everything the peer sends within ms (or until it closes).
std::string read_for(int fd, int ms, bool *closed = nullptr)
{
    std::string out;
    // The deadline is fixed once, so a peer that sends in small pieces cannot stretch the wait
    // beyond ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Whole milliseconds, rounded down: with less than 1 ms to go this is 0 and the loop ends.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout leaves *closed untouched, which is how callers tell a silent peer from one
        // that hung up.
        if (poll(&p, 1, left) <= 0)
            break;
        char b[4096];
        ssize_t n = read(fd, b, sizeof b);
        // End of file and a read error such as a reset both count as closed. The flag is only ever
        // set to true, so a caller that reuses it must clear it first.
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(b, (size_t)n);
    }
    return out;
}

std::string ucp(const std::string &trn, const std::string &ot, const std::string &data)
{
    char head[32];
    // LEN counts everything between STX and ETX: 14 for a header such as "01/00027/O/53/", the
    // data, then 3 for the closing slash and two checksum digits. Ten characters of data give 14 +
    // 10 + 3 = 27, written 00027. This holds only while trn and ot have two characters each.
    snprintf(head, sizeof head, "%s/%05zu/O/%s/", trn.c_str(), 14 + data.size() + 3, ot.c_str());
    std::string body = std::string(head) + data + "/";
    // The checksum covers the body with its closing slash but not STX; the low eight bits are
    // written as two hex digits.
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum % 256);
    return "\x02" + body + cs + "\x03";
}

// the frames of a UCP byte stream
std::vector<std::string> frames(const std::string &s)
{
    std::vector<std::string> f;
    size_t p = 0;
    // Bytes outside an STX and ETX pair are dropped, and so is a last frame whose ETX has not
    // arrived. A caller that keeps the whole stream can therefore split it again after each read.
    while ((p = s.find('\x02', p)) != std::string::npos) {
        size_t e = s.find('\x03', p);
        if (e == std::string::npos)
            break;
        // Both delimiters are stripped, so offset 0 of a frame is the first digit of its
        // transaction number.
        f.push_back(s.substr(p + 1, e - p - 1));
        p = e + 1;
    }
    return f;
}

std::string decode_emimsg(const std::string &frame)
{
    // The frame travels through a file because the shell does not expand the result of a quoted
    // $(cat ...) again; characters special to the shell reach the decoder as they are. Standard
    // error is merged in, since the tests search the output for complaints.
    TempDir d;
    zorvtest::write_file(d.file("f"), frame);
    return zorvtest::run_command("decode_emimsg \"$(cat " + d.file("f") + ")\" 2>&1");
}

// The name goes into the shell command unquoted, so pass only a plain command name.
bool have(const char *cmd)
{
    return system((std::string("command -v ") + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ZorvsinkUcp, ResultsReportsAndKannelsReading)
{
    // One submission has to yield five frames: 1 result, 3 reports from --dlrmultiply 3 and 1
    // reply from --satreply.
    Sink sink({"--protocol", "ucp", "--dlr", "--dlrmultiply", "3", "--satreply"});
    ASSERT_TRUE(sink.started()) << sink.output();
    int fd = sink.connect_fd();
    ASSERT_GE(fd, 0);
    // 51 with NRq 1: result, three reports, a switched reply
    ASSERT_TRUE(send_all(fd, ucp("01", "51", "4917/4711//1/////////////////3//48454C4C4F////////////")));
    std::vector<std::string> got;
    ASSERT_TRUE(zorvtest::eventually([&] {
        auto f = frames(got.empty() ? "" : "");
        std::string more = read_for(fd, 200);
        for (auto &x : frames(more))
            got.push_back(x);
        return got.size() >= 5;
    }, 10s)) << got.size();
    EXPECT_EQ(got[0].substr(0, 3), "01/") << got[0];
    // Offset 8 is the slash after the two-digit number, a slash and the five-digit LEN, so the
    // comparison does not depend on the length.
    EXPECT_EQ(got[0].substr(8, 10), "/R/51/A//0") << got[0];
    EXPECT_NE(got[0].find("-1/"), std::string::npos);
    int reports = 0, replies = 0;
    // The reply is recognised by its addresses: 4917 and 4711 were sent as recipient and
    // originator and come back the other way round.
    for (auto &f : got) {
        if (f.find("/O/53/0/0/") != std::string::npos)
            reports++;
        if (f.find("/O/51/4711/4917/") != std::string::npos)
            replies++;
    }
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(replies, 1);
    if (have("decode_emimsg")) {
        for (auto &f : got) {
            std::string d = decode_emimsg(f);
            EXPECT_EQ(d.find("checksum"), std::string::npos) << f << "\n" << d;
            // "rror" matches both "Error" and "error".
            EXPECT_EQ(d.find("rror"), std::string::npos) << f << "\n" << d;
        }
        std::string reply;
        for (auto &f : got)
            if (f.find("/O/51/") != std::string::npos)
                reply = decode_emimsg(f);
        EXPECT_NE(reply.find("4711"), std::string::npos) << reply;
        EXPECT_NE(reply.find("SAT-reply"), std::string::npos) << reply;
    }
    close(fd);
}

// With --dlrskip 2 two reports go unanswered and the next is answered, so of six only numbers 03
// and 06 get a result.
TEST(ZorvsinkUcp, DlrSkipAndSilentClient)
{
    Sink sink({"--protocol", "ucp", "--dlrskip", "2"});
    ASSERT_TRUE(sink.started());
    int fd = sink.connect_fd();
    std::string stream;
    // The "0" prefix makes a two-digit number only up to 9, which the LEN worked out in ucp()
    // relies on.
    for (int i = 1; i <= 6; i++)
        stream += ucp("0" + std::to_string(i), "53", "4711/4917/////////////////////////////////");
    // All six frames leave in one write, so the sink also has to separate frames that arrive back
    // to back.
    ASSERT_TRUE(send_all(fd, stream));
    // The window must stay below the 5 s of silence that end the connection, or the check that
    // follows would have nothing left to observe.
    std::vector<std::string> got = frames(read_for(fd, 1500));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 2), "03");
    EXPECT_EQ(got[1].substr(0, 2), "06");
    // silent for 5 s: disconnected
    bool closed = false;
    read_for(fd, 8000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    // a LEN below the header's own 14 ends its connection at once
    int bad = sink.connect_fd();
    // The literal is split because a hex escape takes in every hex digit after it: "\x0201" would
    // not be STX followed by "01". No ETX is sent, so the close has to come from the LEN of 5
    // alone.
    ASSERT_TRUE(send_all(bad, "\x02" "01/00005/O/51/"));
    closed = false;
    EXPECT_EQ(read_for(bad, 3000, &closed), "");
    EXPECT_TRUE(closed);
    close(bad);
}

TEST(ZorvsinkSmpp, NpmClientBindsSubmitsAndGetsItsReceipt)
{
    std::string root = zorvtest::run_command("npm root -g 2>/dev/null");
    while (!root.empty() && root.back() == '\n')
        root.pop_back();
    if (!have("node") || root.empty() || access((root + "/smpp").c_str(), F_OK) != 0)
        GTEST_SKIP() << "npm smpp missing";
    Sink sink({"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.started());
    TempDir d;
    // The script submits twice, with an empty service type and with "hlr", and records each event.
    // It exits with 0 on the second data_sm; after 8 s without it, it prints what it has and exits
    // with 2, so the status shows whether both receipts came.
    std::string js =
        "const smpp = require('" + root + "/smpp');\n"
        "const s = smpp.connect('smpp://127.0.0.1:" + std::to_string(sink.port()) + "');\n"
        "const out = [];\n"
        "const t = setTimeout(() => { console.log(JSON.stringify(out)); process.exit(2); }, 8000);\n"
        "s.on('pdu', (pdu) => {\n"
        "  if (pdu.command == 'data_sm') {\n"
        "    out.push({cmd: pdu.command, esm: pdu.esm_class, payload: JSON.stringify(pdu.message_payload),\n"
        "              hlr: ('5120' in pdu) && ('5123' in pdu)});\n"
        "    s.send(pdu.response());\n"
        "    if (out.filter(x => x.cmd == 'data_sm').length == 2) {\n"
        "      clearTimeout(t); console.log(JSON.stringify(out)); process.exit(0); }\n"
        "  }\n"
        "});\n"
        "s.bind_transceiver({system_id: 'alice', password: 'pw'}, (pdu) => {\n"
        "  out.push({cmd: 'bind', status: pdu.command_status});\n"
        "  for (const st of ['', 'hlr'])\n"
        "  s.submit_sm({service_type: st, source_addr: '4711', destination_addr: '4917',\n"
        "               registered_delivery: 1, short_message: 'hi'}, (r) => {\n"
        "    out.push({cmd: 'resp', status: r.command_status, id: r.message_id});\n"
        "  });\n"
        "});\n";
    ASSERT_TRUE(zorvtest::write_file(d.file("c.js"), js));
    int status = -1;
    std::string out = zorvtest::run_command("node " + d.file("c.js") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("{\"cmd\":\"bind\",\"status\":0}"), std::string::npos) << out;
    // our id form: thread number 1 and 32 upper-case hex digits
    EXPECT_NE(out.find("\"id\":\"1"), std::string::npos) << out;
    size_t id = out.find("\"id\":\"1");
    ASSERT_NE(id, std::string::npos);
    // The text before the id, "id":" with its quotes, is 6 characters long, so the copy starts at
    // the leading 1 and takes 1 + 32 characters.
    std::string msgid = out.substr(id + 6, 33);
    for (char c : msgid.substr(1))
        EXPECT_TRUE(isxdigit((unsigned char)c) && !islower((unsigned char)c)) << msgid;
    // The script prints decimals: 28 is the esm_class 0x1C.
    EXPECT_NE(out.find("\"esm\":28"), std::string::npos) << out;
    // the second receipt answers the "hlr" service type
    EXPECT_NE(out.find("\"hlr\":false"), std::string::npos) << out;
    // The script sets hlr when the PDU has the options 5120 and 5123, which are the tags 0x1400
    // and 0x1403 that the raw test looks for as bytes.
    EXPECT_NE(out.find("\"hlr\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("sub:001 dlvrd:001 submit date:"), std::string::npos) << out;
    EXPECT_NE(out.find("stat:DELIVRD err:000 text:"), std::string::npos) << out;
}

// raw SMPP: a submit before the bind, the hlr options, oversized lengths
std::string pdu(uint32_t id, uint32_t seq, const std::string &body, uint32_t length = 0)
{
    std::string p;
    // Four big-endian words: length, command id, status 0, sequence number. A length of 0 means
    // the true size, so a 9-byte body gives 25; another value is sent as given, which lets a test
    // claim a size the PDU does not have.
    for (uint32_t v : {length ? length : (uint32_t)(16 + body.size()), id, 0u, seq}) {
        uint32_t n = htonl(v);
        p.append((const char *)&n, 4);
    }
    return p + body;
}

// The explicit sizes keep the embedded NULs, at which a plain literal would end: 6 + 7 + 5 = 18
// bytes up to the destination address, then 10 + 2 = 12 with registered_delivery 1, length 2 and
// "hi". The literals are split before "4711" and "4917" so that their digits do not become part of
// the \0 escape.
const std::string kSubmitBody = std::string("hlr\0\0\0" "4711\0\0\0" "4917\0", 18) +
                                std::string("\0\0\0\0\0\x01\0\0\0\x02" "hi", 12);

TEST(ZorvsinkSmpp, RawPdusBeforeBindHlrAndBounds)
{
    Sink sink({"--protocol", "smpp", "--dlr", "--threads", "2"});
    ASSERT_TRUE(sink.started());
    int fd = sink.connect_fd();
    ASSERT_TRUE(send_all(fd, pdu(4, 7, kSubmitBody)));
    // The whole window is read, since a receipt arriving after the response would have to show up
    // here to fail the size check.
    std::string r = read_for(fd, 1500);
    // a response with an empty body and no receipt
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r, pdu(0x80000004, 7, ""));
    // The bind body is system_id "a", password "b", an empty system_type, version 0x34 and three
    // zero bytes: 9 in all, again sized explicitly because of the NULs.
    ASSERT_TRUE(send_all(fd, pdu(9, 8, std::string("a\0b\0\0\x34\0\0\0", 9))));
    ASSERT_TRUE(send_all(fd, pdu(4, 9, kSubmitBody)));
    std::string got;
    ASSERT_TRUE(zorvtest::eventually([&] {
        got += read_for(fd, 200);
        // This is the option tag 0x1403 followed by its length 5. Waiting for it means that the
        // receipt has arrived at least that far.
        return got.find(std::string("\x14\x03\0\x05", 4)) != std::string::npos;
    }, 10s));
    EXPECT_EQ(got.substr(0, 16), pdu(0x80000009, 8, ""));
    // 0x0424 is the message_payload tag.
    EXPECT_NE(got.find(std::string("\x04\x24", 2)), std::string::npos);
    EXPECT_NE(got.find(std::string("\x14\x00\0", 3)), std::string::npos);
    close(fd);
    // oversized and undersized lengths end only that connection (one
    // thread serves the other connection meanwhile)
    int other = sink.connect_fd();
    // 15 is one less than the 16-byte header, 65553 is 65536 + 16 + 1, and the last is the largest
    // value the field can hold. Only a header is sent each time, so the sink has to act on the
    // length itself.
    for (uint32_t bad : {15u, 65553u, 0xFFFFFFFFu}) {
        int f = sink.connect_fd();
        ASSERT_TRUE(send_all(f, pdu(4, 1, "", bad)));
        bool closed = false;
        read_for(f, 3000, &closed);
        EXPECT_TRUE(closed) << bad;
        close(f);
    }
    // This connection was opened before the bad ones and never bound; its enquire_link must still
    // be answered.
    ASSERT_TRUE(send_all(other, pdu(0x15, 3, "")));
    EXPECT_EQ(read_for(other, 1500), pdu(0x80000015, 3, ""));
    close(other);
}

// A data_sm carries esm_class and then registered_delivery after its
// addresses (no protocol_id, priority or times between): a receipt follows
// for registered_delivery 1 whatever the esm_class, none for 0.
TEST(ZorvsinkSmpp, DataSmReceiptByItsRegisteredDelivery)
{
    Sink sink({"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.started());
    int fd = sink.connect_fd();
    ASSERT_TRUE(send_all(fd, pdu(9, 1, std::string("a\0b\0\0\x34\0\0\0", 9))));
    EXPECT_EQ(read_for(fd, 1500), pdu(0x80000009, 1, ""));
    // The first two cases have one of the two bytes set each, so taking esm_class for
    // registered_delivery would turn both results round.
    const struct {
        char esm_class, registered_delivery;
        bool receipt;
    } cases[] = {{0x00, 0x01, true}, {0x40, 0x00, false}, {0x40, 0x01, true}, {0x00, 0x00, false}};
    uint32_t seq = 10;
    for (const auto &c : cases) {
        // Three NULs, source and destination make 3 + 7 + 5 = 15 bytes. After the two bytes under
        // test come data_coding 0 and the option 0x0424 with length 2 and "hi", 7 bytes.
        std::string body = std::string("\0\0\0" "4711\0\0\0" "4917\0", 15) + c.esm_class +
                           c.registered_delivery + std::string("\0\x04\x24\0\x02" "hi", 7);
        ASSERT_TRUE(send_all(fd, pdu(0x103, ++seq, body)));
        // Reading for the full window keeps the cases apart: a receipt is taken up in the round
        // that caused it, and its absence is only shown once the time has passed.
        std::string got = read_for(fd, 1500);
        ASSERT_GE(got.size(), 16u);
        EXPECT_EQ(got.substr(0, 16).substr(4, 4), std::string("\x80\0\x01\x03", 4));
        // the receipt is a data_sm of the sink's own with esm_class 0x1C
        bool receipt = got.find(std::string("\0\0\x01\x03", 4), 16) != std::string::npos &&
                       got.find("stat:DELIVRD") != std::string::npos;
        EXPECT_EQ(receipt, c.receipt) << "esm_class " << (int)c.esm_class
                                      << " registered_delivery " << (int)c.registered_delivery;
    }
    close(fd);
}

TEST(ZorvsinkCimd2, LoginSubmitReportAndOperation40Closes)
{
    Sink sink({"--protocol", "cimd2", "--dlr"});
    ASSERT_TRUE(sink.started());
    int fd = sink.connect_fd();
    // The two digits before ETX are a fixed 00, not the frame's sum (965, or C5 in its low eight
    // bits); the sink is expected to answer all the same.
    ASSERT_TRUE(send_all(fd, "\x02" "01:001\t010:u\t011:p\t" "00\x03"));
    ASSERT_TRUE(send_all(fd, "\x02" "03:003\t021:4917\t023:4711\t033:hi\t056:1\t" "00\x03"));
    std::string got;
    ASSERT_TRUE(zorvtest::eventually([&] {
        got += read_for(fd, 200);
        return got.find("23:") != std::string::npos;
    }, 10s)) << got;
    // rfind with position 0 is a test for a prefix: the log-in's answer must come before anything
    // else.
    EXPECT_EQ(got.rfind("\x02" "51:001\t", 0), 0u) << got;
    EXPECT_NE(got.find("\x02" "53:003\t060:"), std::string::npos) << got;
    EXPECT_NE(got.find("\t021:0\t060:"), std::string::npos);
    EXPECT_NE(got.find("\t061:4\t"), std::string::npos);
    ASSERT_TRUE(send_all(fd, "\x02" "40:004\t" "00\x03"));
    bool closed = false;
    // Operation 40 gets no answer: the connection closes without another byte.
    EXPECT_EQ(read_for(fd, 3000, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
    // a frame of 65,536 bytes without ETX ends its connection
    int big = sink.connect_fd();
    ASSERT_TRUE(send_all(big, "\x02" "03:005\t" + std::string(70000, 'x')));
    closed = false;
    read_for(big, 3000, &closed);
    EXPECT_TRUE(closed);
    close(big);
}

TEST(ZorvsinkSmtp, SwaksThroughTheStates)
{
    if (!have("swaks"))
        GTEST_SKIP() << "swaks missing";
    Sink sink({"--protocol", "smtp"});
    ASSERT_TRUE(sink.started());
    int status = -1;
    std::string out = zorvtest::run_command(
        "swaks --server 127.0.0.1 --port " + std::to_string(sink.port()) +
            " --from a@example.test --to b@example.test --body hi --timeout 10 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // Each line may be found anywhere in the transcript; their order is not checked here.
    for (const char *l : {"<-  220 Hi", "-> EHLO", "-> MAIL FROM:<a@example.test>",
                          "-> RCPT TO:<b@example.test>", "<-  354 Ok", "-> QUIT", "<-  250 Ok"})
        EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    // The sink writes its count independently of swaks ending, so the output is polled.
    EXPECT_TRUE(zorvtest::eventually(
        [&] { return sink.output().find("Read 1 messages in") != std::string::npos; }, 5s));
    // a line beyond 64 KiB ends its connection
    int fd = sink.connect_fd();
    ASSERT_TRUE(send_all(fd, std::string(70000, 'x')));
    bool closed = false;
    read_for(fd, 3000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
}

TEST(ZorvsinkOptions, DropResponsesButNotBinds)
{
    // An average of one in 1 leaves nothing to chance: every response that can be dropped is
    // dropped.
    Sink sink({"--protocol", "smpp", "--random_drop_response", "1"});
    ASSERT_TRUE(sink.started());
    EXPECT_TRUE(zorvtest::eventually([&] {
        return sink.output().find("get_options: Will throw away every 1th response") !=
               std::string::npos;
    }, 2s));
    int fd = sink.connect_fd();
    ASSERT_TRUE(send_all(fd, pdu(2, 1, std::string("a\0b\0\0\x34\0\0\0", 9))));
    ASSERT_TRUE(send_all(fd, pdu(4, 2, kSubmitBody)));
    // An exact comparison: the bind's response is there and nothing follows it for the submission.
    EXPECT_EQ(read_for(fd, 1500), pdu(0x80000002, 1, ""));
    close(fd);
}

TEST(ZorvsinkOptions, CommandLine)
{
    struct Case {
        std::string args;
        int status;
        std::string text;
    } cases[] = {
        {"--help", 0, "--random_drop_response  Drop every nth response (on average)\n"},
        {"", 1, "Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\""},
        {"--protocol x25", 1, "Missing protocol."},
        {"--bogus", 1, "Invalid option --bogus"},
        {"--protocol", 1, "Option --protocol requires an argument.\n"},
        {"--protocol smpp --port 99999", 1, "Could not open listener on port 99999"},
    };
    for (const auto &c : cases) {
        int status = -1;
        // The arguments go in unquoted so that the shell splits them into words, and the empty
        // case runs the tool without options. Standard error is merged in, as the text may appear
        // on either stream.
        std::string out = zorvtest::run_command(kTool + " " + c.args + " 2>&1", &status);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.args << "\n" << out;
    }
}

// Three connections at once on three listener threads, each with its own
// writer: every message answered on its own connection, and each
// thread's count (the result's id) running 1 to 20 on its connection, so
// that the counts kept under the shared lock stay apart.
TEST(ZorvsinkThreads, ConnectionsServedAtOnceCountApart)
{
    const int kConns = 3, kMessages = 20;
    Sink sink({"--protocol", "ucp", "--threads", std::to_string(kConns), "--dlr"});
    ASSERT_TRUE(sink.started());
    std::vector<int> fds;
    for (int i = 0; i < kConns; i++) {
        fds.push_back(sink.connect_fd());
        ASSERT_GE(fds.back(), 0);
    }
    std::vector<std::thread> clients;
    // Sized before the threads start. Each thread assigns only its own element, so no lock is
    // needed, and the join comes before the main thread reads them.
    std::vector<std::vector<std::string>> got(kConns);
    for (int c = 0; c < kConns; c++)
        clients.emplace_back([&, c] {
            for (int m = 1; m <= kMessages; m++) {
                char trn[3];
                // The buffer holds two digits and the NUL, so kMessages has to stay below 100.
                snprintf(trn, sizeof trn, "%02d", m);
                // NRq 1: a report after each result
                if (!send_all(fds[c], ucp(trn, "51", "4917/4711//1/////////////////3//48454C4C4F"
                                                     "////////////")))
                    return;
            }
            std::string stream;
            zorvtest::eventually([&] {
                stream += read_for(fds[c], 200);
                // Each message brings a result and a report: 2 * 20 = 40 frames per connection. If
                // sending failed or frames are lacking, the counts checked after the join show it.
                return frames(stream).size() >= 2 * kMessages;
            }, 20s);
            got[c] = frames(stream);
        });
    for (auto &t : clients)
        t.join();
    for (int c = 0; c < kConns; c++) {
        std::vector<std::string> ids;
        int reports = 0;
        for (const auto &f : got[c]) {
            // The count stands between the last '-' and the last '/', which precedes the checksum:
            // a frame ending in "-12/7F" gives "12".
            if (f.find("/R/51/A//0:") != std::string::npos)
                ids.push_back(f.substr(f.rfind('-') + 1, f.rfind('/') - f.rfind('-') - 1));
            if (f.find("/O/53/") != std::string::npos)
                reports++;
        }
        ASSERT_EQ(ids.size(), (size_t)kMessages) << "connection " << c;
        // The ids are compared in order of arrival, so results in a changed order fail as well as
        // missing ones.
        for (int m = 1; m <= kMessages; m++)
            EXPECT_EQ(ids[m - 1], std::to_string(m)) << "connection " << c;
        EXPECT_EQ(reports, kMessages) << "connection " << c;
    }
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(zorvtest::eventually([&] {
        std::string out = sink.output();
        int n = 0;
        // Moving p one past each hit finds the next line; one is expected for each connection.
        for (size_t p = 0; (p = out.find("Read 20 messages in", p)) != std::string::npos; p++)
            n++;
        return n == kConns;
    }, 10s)) << sink.output();
}

// The answer to a dialog's last request (unbind, CIMD2 log-out, SMTP
// quit) is queued just before the dialog ends and its writer is told to
// stop: it still goes out, each time, before the connection closes.
TEST(ZorvsinkExit, LastAnswerGoesOutBeforeTheClose)
{
    const struct {
        const char *proto;
        // want is only the beginning of the answer: the CIMD2 one stops before the checksum.
        std::string send, want;
    } cases[] = {
        {"smpp", pdu(9, 1, std::string("a\0b\0\0\x34\0\0\0", 9)) + pdu(6, 2, ""),
         pdu(0x80000009, 1, "") + pdu(0x80000006, 2, "")},
        {"cimd2", "\x02" "02:007\t" "00\x03", "\x02" "52:007\t"},
        // quit ends the dialog once a mail has been taken
        {"smtp",
         "HELO x\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n",
         "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Ok\r\n250 Ok\r\n250 Ok\r\n"},
    };
    for (const auto &c : cases) {
        Sink sink({"--protocol", c.proto});
        ASSERT_TRUE(sink.started()) << c.proto;
        // Whether the last answer beats the close is a matter of timing, so one good round would
        // prove little.
        for (int round = 0; round < 10; round++) {
            int fd = sink.connect_fd();
            ASSERT_GE(fd, 0);
            // The whole dialog goes out in one write without waiting for answers, so the closing
            // request is already there when the earlier ones are handled.
            ASSERT_TRUE(send_all(fd, c.send));
            bool closed = false;
            std::string got;
            zorvtest::eventually([&] {
                got += read_for(fd, 200, &closed);
                return closed;
            }, 10s);
            EXPECT_TRUE(closed) << c.proto;
            EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.proto << " round " << round;
            close(fd);
        }
    }
}

TEST(ZorvsinkExit, ExitOnAnyConnectionEndsTheProgram)
{
    for (const char *proto : {"ucp", "smpp", "smtp"}) {
        Sink sink({"--protocol", proto, "--threads", "2"});
        ASSERT_TRUE(sink.started());
        // The idle client may occupy one of the two threads; the program has to end although this
        // client never sends anything or hangs up.
        int idle = sink.connect_fd();
        int fd = sink.connect_fd();
        // For UCP and SMPP the bare word is sent with no frame around it; SMTP gets it as a
        // command line.
        ASSERT_TRUE(send_all(fd, std::string(proto) == "smtp" ? "EXIT\r\n" : "exit"));
        // about 2 s by the main loop's pace; more under ThreadSanitizer,
        // which pauses a second at exit, and on a busy machine
        EXPECT_EQ(sink.wait(15000), 0) << proto;
        EXPECT_NE(sink.output().find("Got a signal to exit everything."), std::string::npos);
        // Both sockets stay open until the program has ended, so the exit cannot be owed to the
        // clients leaving.
        close(fd);
        close(idle);
    }
}

} // namespace
