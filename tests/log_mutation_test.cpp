// The built daemon under a mutation run: sound sessions of every INCOMING
// protocol a client speaks (SMPP, UCP, CIMD2, HTTP /bin/send, SMTP, MM7 and
// PAP), each sent many times with bytes flipped, inserted, cut or replaced
// by control bytes and bytes that are no UTF-8, on loopback TCP. A peer's
// malformed input is the peer's fault, not the gateway's: the general log
// holds no ERROR line, it and the connector logs stay valid UTF-8 without
// control bytes, and the daemon's standard error stays empty (libxml2's
// reports included).
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cimd2wire.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "smppwire.h"
#include "testutil.h"
#include "ucpwire.h"

using namespace std::chrono_literals;
using zorvtest::cimd2_packet;
using zorvtest::cs;
using zorvtest::Gateway;

namespace {

int test_key(int n)
{
    return 0x58000000 | ((getpid() & 0xffff) << 8) | (n & 0xff);
}

std::string http_post(const std::string &path, const std::string &type, const std::string &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// A sound session of one protocol; mutations touch only [from, to) of it
// (the MMS bodies keep their MIME skeleton, so that what is mutated is the
// document a peer sends, not the framing of the test's own request).
struct Seed {
    const char *connector;
    std::string bytes;
    size_t from = 0, to = std::string::npos;
};

std::vector<Seed> seeds()
{
    std::vector<Seed> s;
    const std::string text = "h\xc3\xa9llo";
    s.push_back({"IN",
                 zorvtest::pdu(0x9, 0, 1, cs("alice") + cs("a-secret") + cs("") +
                                              zorvtest::B({0x34, 1, 1}) + cs("")) +
                     zorvtest::pdu(0x4, 0, 2,
                                   cs("") + zorvtest::B({1, 1}) + cs("4711") +
                                       zorvtest::B({1, 1}) + cs("4917") +
                                       zorvtest::B({0, 0, 0}) + cs("") + cs("") +
                                       zorvtest::B({1, 0, 0, 0, (int)text.size()}) + text) +
                     zorvtest::pdu(0x15, 0, 3, "") + zorvtest::pdu(0x6, 0, 4, "")});
    s.push_back({"UIN",
                 zorvtest::ucp_frame(1, 'O', 60, zorvtest::ucp_login_fields("alice", "a-secret")) +
                     zorvtest::ucp_frame(2, 'O', 51,
                                         zorvtest::ucp_text_fields("4917", "4711", text)) +
                     zorvtest::ucp_frame(3, 'O', 31, {"0", "0539"})});
    s.push_back({"CIN", cimd2_packet(1, 1, "010:alice\t011:a-secret\t") +
                            cimd2_packet(3, 3, "021:4917\t023:4711\t033:" + text + "\t") +
                            cimd2_packet(40, 5, "") + cimd2_packet(2, 7, "")});
    s.push_back({"WEB", "GET /bin/send?USERNAME=alice&PASSWORD=a-secret&DESTADDR=4917&MESSAGE=h%C3%A9"
                        "llo HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n\r\n"});
    s.push_back({"SIN", "EHLO client.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<4917@x.test>\r\n"
                        "DATA\r\nSubject: " + text + "\r\nContent-Type: text/plain; charset=utf-8"
                        "\r\n\r\n" + text + "\r\n.\r\nQUIT\r\n"});
    const std::string soap =
        zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/mm7-submitreq.xml");
    const std::string mm7head = "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n";
    const std::string mm7tail =
        "\r\n--b1\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\nContent-ID: <mmsbody>\r\n\r\n"
        "--b2\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello\r\n--b2--\r\n\r\n--b1--\r\n";
    const char *mm7type = "multipart/related; boundary=\"b1\"; type=\"text/xml\"; start=\"<soap>\"";
    for (const std::string &doc : std::vector<std::string>{
             soap, "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\xff\xfe\xfd</a>"}) {
        std::string req = http_post("/mm7", mm7type, mm7head + doc + mm7tail);
        size_t at = req.find(mm7head) + mm7head.size();
        s.push_back({"MM7", req, at, at + doc.size()});
    }
    const std::string pap =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap>\n<push-message push-id=\"p1\">\n"
        "<address address-value=\"wappush=4670000001/TYPE=PLMN@ppg\"/>\n</push-message>\n</pap>\n";
    const std::string si = "<?xml version=\"1.0\"?><si><indication href=\"http://x.test/\">" +
                           text + "</indication></si>";
    std::string body = "--pb\r\nContent-Type: application/xml\r\n\r\n" + pap +
                       "\r\n--pb\r\nContent-Type: text/vnd.wap.si\r\n\r\n" + si + "\r\n--pb--\r\n";
    std::string req =
        http_post("/pap", "multipart/related; boundary=\"pb\"; type=\"application/xml\"", body);
    size_t at = req.find(pap);
    s.push_back({"PAP", req, at, req.find("\r\n--pb--")});
    return s;
}

// A mutation of the seed's region: flips, insertions of what peers get
// wrong (control bytes, bytes that are no UTF-8, NULs), cuts.
std::string mutate(const Seed &s, std::mt19937 &rng)
{
    std::string b = s.bytes;
    size_t from = s.from, to = std::min(s.to, b.size());
    static const char nasty[] = {'\0', '\x01', '\x02', '\x03', '\x08', '\t', '\n', '\r', '\x1b',
                                 '\x7f', '\x80', '\xbf', '\xc0', '\xc3', '\xe2', '\xed', '\xf4',
                                 '\xf8', '\xfe', '\xff'};
    int n = 1 + (int)(rng() % 6);
    for (int k = 0; k < n && to > from; k++) {
        size_t at = from + rng() % (to - from);
        switch (rng() % 5) {
        case 0:
            b[at] = (char)(rng() & 0xff);
            break;
        case 1:
            b[at] = nasty[rng() % sizeof nasty];
            break;
        case 2: {
            std::string junk(1 + rng() % 4, '\0');
            for (char &c : junk)
                c = nasty[rng() % sizeof nasty];
            b.insert(at, junk);
            to += junk.size();
            break;
        }
        case 3: {
            size_t len = std::min<size_t>(1 + rng() % 8, to - at);
            b.erase(at, len);
            to -= len;
            break;
        }
        default:
            if (rng() % 4 == 0) { // now and then the stream ends early
                b.resize(at);
                to = at;
            }
            break;
        }
    }
    return b;
}

// sends the bytes and reads what comes until the peer closes or is quiet
void play(int port, const std::string &bytes)
{
    int fd = zorvtest::socket_to(port);
    if (fd < 0)
        return;
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 150) <= 0)
            break;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    close(fd);
}

// the first offence against "valid UTF-8 without control bytes" in text
// (line feeds end lines), or "" when there is none
std::string first_offence(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t n = 0;
        if (c == '\n' || (c >= 0x20 && c < 0x7f))
            n = 1;
        else if (c >= 0xc2 && c <= 0xdf)
            n = 2;
        else if (c >= 0xe0 && c <= 0xef)
            n = 3;
        else if (c >= 0xf0 && c <= 0xf4)
            n = 4;
        bool ok = n > 0 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; k++)
            ok = ((unsigned char)text[i + k] & 0xc0) == 0x80;
        if (ok && n == 3)
            ok = !(c == 0xe0 && (unsigned char)text[i + 1] < 0xa0) &&
                 !(c == 0xed && (unsigned char)text[i + 1] > 0x9f);
        if (ok && n == 4)
            ok = !(c == 0xf0 && (unsigned char)text[i + 1] < 0x90) &&
                 !(c == 0xf4 && (unsigned char)text[i + 1] > 0x8f);
        if (!ok) {
            size_t start = text.rfind('\n', i);
            start = start == std::string::npos ? 0 : start + 1;
            return text.substr(start, text.find('\n', i) - start);
        }
        i += n;
    }
    return "";
}

TEST(LogMutationTest, MalformedInputLeavesNoErrorAndCleanLogs)
{
    zorvtest::Ports ports;
    std::map<std::string, int> port;
    for (const char *name : {"IN", "UIN", "CIN", "WEB", "SIN", "MM7", "PAP", "HOLD"})
        port[name] = ports.next();
    auto in = [&](const std::string &name, const std::string &protocol, const std::string &extra) {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
               "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port[name]) +
               "\nINSTANCES=4\nUSERS=users\nIDLETIMEOUT=5\n" + extra + ">\n";
    };
    Gateway gw(test_key(1),
               "ROUTING=routes\n" + in("IN", "SMPP", "") + in("UIN", "UCP", "") +
                   in("CIN", "CIMD2", "") + in("WEB", "HTTP", "") + in("SIN", "SMTP", "") +
                   in("MM7", "MM7", "") + in("PAP", "PAP", "") + in("HOLD", "QAP", ""),
               "alice a-secret\nbob b-secret\n");
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"),
                                     "IN HOLD USERNAME=bob\nUIN HOLD USERNAME=bob\n"
                                     "CIN HOLD USERNAME=bob\nWEB HOLD USERNAME=bob\n"
                                     "SIN HOLD USERNAME=bob\nMM7 HOLD USERNAME=bob\n"
                                     "PAP HOLD USERNAME=bob\n"));
    // the daemon's standard error on a file of its own
    const std::string wrapper = gw.dir().file("zorvd-stderr");
    ASSERT_TRUE(zorvtest::write_file(wrapper, "#!/bin/sh\nexec '" ZORV_BINARY_DIR
                                              "/zorvd' \"$@\" 2>\"$ZORVDIR/stderr\"\n"));
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    gw.use_program(wrapper);
    ASSERT_TRUE(gw.start()) << gw.output();

    const std::vector<Seed> all = seeds();
    std::vector<std::thread> players;
    for (size_t i = 0; i < all.size(); i++) {
        players.emplace_back([&, i] {
            const Seed &s = all[i];
            std::mt19937 rng(1000 + (unsigned)i);
            play(port[s.connector], s.bytes); // the sound session too
            for (int k = 0; k < 25; k++)
                play(port[s.connector], mutate(s, rng));
        });
    }
    for (std::thread &t : players)
        t.join();
    EXPECT_EQ(gw.stop(), 0) << gw.output();

    const std::string general = gw.log("general");
    EXPECT_FALSE(general.empty());
    for (const std::string &l : zorvtest::split_lines(general))
        EXPECT_EQ(l.find(" ERROR    "), std::string::npos) << l;
    EXPECT_EQ(first_offence(general), "");
    for (const char *name : {"IN", "UIN", "CIN", "WEB", "SIN", "MM7", "PAP"})
        EXPECT_EQ(first_offence(gw.log(std::string("connector.") + name)), "") << name;
    EXPECT_EQ(zorvtest::read_file(gw.dir().file("stderr")), "");
}

} // namespace
