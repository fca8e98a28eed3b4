// The SMTP server of the built daemon over loopback TCP: Debian's swaks
// (with Net::SSLeay for STARTTLS) and a raw socket talk to INCOMING SMTP
// connectors of one zorvd shared by the suite, and the replies are
// compared line by line. What the connectors accept is routed to an
// OUTGOING SMTP connector whose server is an in-process SmtpPeer, so that
// the mails it receives show the entries the daemon made (text, addresses
// and the options the SMTP client writes as "X-ZORV-Option-" headers).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <algorithm>
#include <thread>
#include <cstring>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "gateway.h"
#include "logtest.h"
#include "loopbackclient.h"
#include "mariadb.h"
#include "smppwire.h"
#include "smtppeer.h"
#include "testutil.h"

using namespace std::chrono_literals;
using zorvtest::Gateway;
using zorvtest::SmtpPeer;

namespace {

// Both swaks helpers paste this path into a shell command behind "timeout 60", so it has to stay
// free of blanks and quotes.
const std::string kSwaks = "/usr/bin/swaks";

// The name the daemon is expected to put into its greeting and its EHLO reply. The buffer starts
// zeroed and gethostname gets one byte less than its size, so the string is terminated even if the
// name fills it.
std::string host_name()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // The expected name is cut to 63 characters; a longer host name would otherwise not match the
    // greeting.
    host[63] = '\0';
    return host;
}

// A key per test process for the Gateway: bits 8 to 23 take the low 16 bits of the process id, the
// last byte is fixed. Process 0x1234 gets 0x5f123464. Two test processes collide only when those
// 16 bits agree.
int test_key()
{
    return 0x5f000000 | ((getpid() & 0xffff) << 8) | 0x64;
}

// the ports of the suite's connectors
struct Ports {
    // All stay 0 until SetUpTestSuite picks the ports, which has to happen before the
    // configuration text is put together.
    int plain = 0, xauth = 0, xplain = 0, tls = 0, local = 0, foreign = 0, small = 0, email = 0,
        options = 0, refusing = 0, dsn = 0, big = 0;
};

// A raw client: bytes written as given, replies read with a bound.
class Raw {
public:
    // Connects at once; a failure shows as a negative descriptor, which callers ask for with ok()
    // or notice as an empty greeting.
    explicit Raw(int port) : fd_(zorvtest::socket_to(port)) {}
    // The object owns the descriptor, so it is passed by reference or held in a unique_ptr. A copy
    // would close the same descriptor a second time.
    ~Raw()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Returns true once all bytes were handed to the socket. One ::send may take just a part of a
    // large text, hence the offset and the loop.
    bool send(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; without it SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    // one reply line with its CRLF ("" when none came in time or the
    // connection closed)
    std::string line(int wait_ms = 10000)
    {
        // The deadline is fixed once, so a server that sends a byte now and then cannot stretch
        // the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // The buffer is searched before the closed flag is looked at, so lines that arrived
            // ahead of the close are still handed out one by one.
            size_t eol = buf_.find("\r\n");
            if (eol != std::string::npos) {
                // With "250 ok\r\n250" buffered, eol is 6: the caller gets the first 8 bytes and
                // "250" stays for the next call.
                std::string l = buf_.substr(0, eol + 2);
                buf_.erase(0, eol + 2);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // An unfinished line stays in the buffer here; the caller just sees "".
            if (left.count() <= 0 || closed_)
                return "";
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides
            // whether to go on.
            if (poll(&p, 1, (int)left.count()) <= 0)
                continue;
            char tmp[4096];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                // An end of stream and a receive error count alike. The next turn of the loop
                // finds no full line and returns "".
                closed_ = true;
                continue;
            }
            buf_.append(tmp, (size_t)n);
        }
    }
    // the command's reply lines (continuations included)
    std::string cmd(const std::string &command, int wait_ms = 10000)
    {
        // Sends the bytes as they are, so the caller supplies the CRLF. When one string holds
        // several commands, this returns the reply to the first and the others are fetched with
        // line().
        if (!send(command))
            return "";
        std::string all;
        for (;;) {
            std::string l = line(wait_ms);
            all += l;
            // A hyphen in the fourth place means that more lines follow: "250-8BITMIME" goes on,
            // "250 ok" ends the reply. The "" of a timeout or close is shorter than four
            // characters and ends it too, so the loop cannot hang. The wait applies to each line,
            // not to the whole reply.
            if (l.size() < 4 || l[3] != '-')
                return all;
        }
    }
    // true when the server closes within wait_ms, whatever it sends first
    bool closes(int wait_ms = 10000, std::string *rest = nullptr)
    {
        // Reads from the socket directly: what line() has buffered already is neither returned in
        // rest nor removed. Bytes read here are lost to later line() calls.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char tmp[4096];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            // A reset of the connection counts as closed just as an orderly end does.
            if (n <= 0)
                return true;
            if (rest)
                rest->append(tmp, (size_t)n);
        }
        return false;
    }

private:
    int fd_;
    // Bytes received but not yet returned by line(), possibly several replies or a part of one.
    std::string buf_;
    // Set by line() when the stream ended, so that later calls return what is buffered without
    // polling a dead socket.
    bool closed_ = false;
};

// One daemon, one peer and one certificate directory serve all tests of the suite. The peer's list
// of mails therefore keeps growing: a test notes its length first and looks at what came after.
// Tests also share the accounts, so one that locks an account must use a name that no other test
// logs in with.
class SmtpServerTest : public ::testing::Test {
protected:
    // The order matters: the certificate and the peer come first because the configuration names
    // their path and port, the Gateway next because its directory takes the routing files, and the
    // start last. A failed ASSERT leaves this function early, which TearDownTestSuite has to cope
    // with.
    static void SetUpTestSuite()
    {
        certs_ = new zorvtest::TempDir;
        int status = -1;
        // Makes a self-signed certificate with an unencrypted key and joins both in server.pem,
        // the one file that SSL_KEYFILE names. The steps are chained with &&, so the status is
        // nonzero when one of them fails.
        zorvtest::run_command(
            "cd '" + certs_->path() +
                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-keyout server.key -out server.crt -days 2 -subj /CN=localhost 2>/dev/null && "
                "cat server.crt server.key > server.pem",
            &status);
        ASSERT_EQ(status, 0);
        // The peer accepts whatever it is sent. rfind with position 0 tests for a prefix, since
        // EHLO carries a host name. For QUIT the two assignments are joined by a comma to form one
        // statement, as the branch has no braces.
        peer_ = new SmtpPeer([](const std::string &line) {
            SmtpPeer::Reply r;
            if (line.rfind("EHLO", 0) == 0)
                r.now = "250-peer.test\r\n250 8BITMIME\r\n";
            else if (line == "DATA")
                r.now = "354 go on\r\n";
            else if (line == "QUIT")
                r.now = "221 bye\r\n", r.close = true;
            else
                r.now = "250 ok\r\n";
            return r;
        });
        auto port = [] { return zorvtest::free_tcp_port(); };
        ports_.plain = port();
        ports_.xauth = port();
        ports_.xplain = port();
        ports_.tls = port();
        ports_.local = port();
        ports_.foreign = port();
        ports_.small = port();
        ports_.email = port();
        ports_.options = port();
        ports_.refusing = port();
        ports_.dsn = port();
        ports_.big = port();
        // Builds the section of one INCOMING connector. The extra text goes directly before the
        // closing ">", so it must consist of whole lines that end in a line feed, as in
        // "MAXMESSAGELENGTH=300\n".
        auto in = [](const std::string &name, int p, const std::string &extra) {
            return "CONNECTOR " + name + " <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(p) + "\nINSTANCES=4\nROUTING=routes\n" + extra + ">\n";
        };
        std::string conf =
            in("P", ports_.plain, "MAXMESSAGELENGTH=2000\nREGEXP_DESTADDR_IN=s/@x\\.test//\n") +
            in("X", ports_.xauth, "XAUTH=\nUSERS=users\n") +
            in("XP", ports_.xplain, "XAUTH=PLAIN\nUSERS=users\n") +
            in("T", ports_.tls, "TLS=2\nSSL_KEYFILE=" + certs_->file("server.pem") + "\n") +
            in("L", ports_.local, "LOCALDOMAINS=local.test\nLOCALIPS=127.0.0.1\n") +
            in("LF", ports_.foreign, "LOCALDOMAINS=local.test\nLOCALIPS=10.1.2.3\n") +
            in("S", ports_.small, "MAXMESSAGELENGTH=300\n") +
            in("E", ports_.email, "DEFAULT_MSGTYPE=EMAIL\nDOMAIN=gw.test\n") +
            in("O", ports_.options,
               "USESENDER=1\nUSESUBJECT=1\nSEPARATOR=|\nALLOWROUTE=1\n") +
            in("B", ports_.big, "MAXMESSAGELENGTH=200000000\nDEFAULT_MSGTYPE=EMAIL\n") +
            "CONNECTOR OUT <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(peer_->port()) + "\nINSTANCES=1\nDOMAIN=gw.test\nDSN=1\n>\n" +
            in("D", ports_.dsn,
               "DSN=1\nTLS=1\nSSL_KEYFILE=" + certs_->file("server.pem") +
                   "\nXAUTHUSERNAME=gw\nXAUTHPASSWORD=Gw-secret-5\nUSERS=users\n") +
            "CONNECTOR R <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(ports_.refusing) + "\nINSTANCES=2\nROUTING=routes2\n>\n" +
            "CONNECTOR FULL <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(peer_->port()) + "\nINSTANCES=1\nMAXQUEUESIZE=0\n>\n" +
            "CONNECTOR HELD <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(zorvtest::free_tcp_port()) + "\nINSTANCES=1\n>\n";
        // The account gw has a password of its own besides the XAUTHPASSWORD of connector D, so a
        // test can tell which of the two is taken. erin and md5er are kept for the lock test.
        gw_ = new Gateway(test_key(), conf,
                          std::string("alice Alice-pw-7\nbob Bob-pw-8\ncarol Carol-pw-9\n"
                                      "gw Gw-account-pw-2\nerin Erin-pw-3\n"
                                      "md5er md5:8a144dd65c18a63c8116522c7723a9d1\n"));
        // One line per connector, such as "P OUT". R is left out because its routes are in the
        // second file.
        std::string routes;
        for (const char *c : {"P", "X", "XP", "T", "L", "LF", "S", "E", "O", "D", "B"})
            routes += std::string(c) + " OUT\n";
        ASSERT_TRUE(zorvtest::write_file(gw_->dir().file("routes"), routes));
        // the destination 222 goes to a connector whose queue is always full
        ASSERT_TRUE(zorvtest::write_file(gw_->dir().file("routes2"), "%222 FULL\nR OUT\n"));
        // Both routing files are in place by now; the configuration refers to them by bare name
        // and they lie in the Gateway's directory.
        ASSERT_TRUE(gw_->start()) << gw_->output() << gw_->log("general");
        // A started process need not listen yet, so each port is tried until it accepts a
        // connection. The trial connection is closed at once without a command.
        for (int p : {ports_.plain, ports_.xauth, ports_.xplain, ports_.tls, ports_.local,
                      ports_.foreign, ports_.small, ports_.email, ports_.options,
                      ports_.refusing, ports_.dsn, ports_.big}) {
            ASSERT_TRUE(zorvtest::eventually([&] {
                int fd = zorvtest::socket_to(p);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 30s)) << p;
        }
    }
    static void TearDownTestSuite()
    {
        // Null when the setup gave up before it made the Gateway, for instance because openssl
        // failed.
        if (gw_) {
            // The daemon is stopped before the logs are read, so that lines it writes while it
            // shuts down are searched as well.
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            // no password, nor the Base64 forms the clients sent, in any log
            std::string logs = gw_->all_logs();
            // The Base64 strings stand in the list because a log of the raw AUTH lines would hold
            // these and not the plain passwords.
            for (const char *secret : {"Alice-pw-7", "Bob-pw-8", "Carol-pw-9",
                                       "QWmyP0VaiBhmLs==", "AGUnuIQjCJNcfQKhJFR8THa=", "Gw-secret-5",
                                       "Gw-account-pw-2", "Erin-pw-3", "Md5er-pw-4"})
                EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
            // The masked line must be present: without it, empty logs would pass the search above.
            // It takes a test that sent AUTH PLAIN, so a run limited to other tests does not meet
            // this check.
            EXPECT_NE(logs.find("AUTH PLAIN ***"), std::string::npos);
        }
        // The Gateway goes before the peer, since its OUT connector is a client of the peer.
        delete gw_;
        delete peer_;
        delete certs_;
        // The pointers are cleared so that a repeated run of the suite starts from the same state
        // as the first.
        gw_ = nullptr;
        peer_ = nullptr;
        certs_ = nullptr;
    }

    // swaks against a port: the server's lines as swaks shows them
    static std::vector<std::string> swaks(int port, const std::string &args,
                                          std::string *all = nullptr)
    {
        // The arguments go through a shell unquoted, so values with blanks or quotes need their
        // own quoting. There are two limits: --timeout bounds the waits inside swaks, the outer
        // timeout ends a swaks that hangs altogether.
        std::string out = zorvtest::run_command(
            "timeout 60 " + kSwaks + " --server 127.0.0.1:" + std::to_string(port) +
            " --helo client.test --timeout 20 " + args + " 2>&1");
        if (all)
            *all = out;
        std::vector<std::string> replies;
        for (const std::string &l : zorvtest::split_lines(out)) {
            // swaks marks server lines with "<-" or, for an unexpected reply, "<**", and inside
            // TLS with "<~" or "<~*". The mark takes four characters, so "<-  250 ok" becomes "250
            // ok". Client lines and the notes of swaks itself are dropped.
            if (l.size() >= 4 && l[0] == '<' &&
                (l.compare(0, 4, "<-  ") == 0 || l.compare(0, 4, "<** ") == 0 ||
                 l.compare(0, 4, "<~  ") == 0 || l.compare(0, 4, "<~* ") == 0))
                replies.push_back(l.substr(4));
        }
        return replies;
    }

    // expected lines: "*" at the end matches any rest
    static void expect_lines(const std::vector<std::string> &got,
                             const std::vector<std::string> &want, const std::string &what)
    {
        // Both lists are joined to text up front so that a mismatch prints the whole dialogue and
        // not just the first differing line.
        std::string g, w;
        for (const auto &l : got)
            g += l + "\n";
        for (const auto &l : want)
            w += l + "\n";
        // Unequal lengths fail without entering the loop, which therefore does not index past the
        // end of got.
        bool same = got.size() == want.size();
        for (size_t i = 0; same && i < want.size(); i++) {
            const std::string &x = want[i];
            // "334 *" compares the first four characters, so "334 " with some challenge behind it
            // matches. A received line shorter than the pattern does not match.
            if (!x.empty() && x.back() == '*')
                same = got[i].compare(0, x.size() - 1, x, 0, x.size() - 1) == 0;
            else
                same = got[i] == x;
        }
        EXPECT_TRUE(same) << what << "\n--- got\n" << g << "--- want\n" << w;
    }

    // the mails the peer received, waiting until there are n of them
    static std::vector<std::string> mails_after(size_t before, size_t n)
    {
        // A timeout is not reported here. The result may hold fewer than n mails, or more, so
        // callers check its size before they index it.
        zorvtest::eventually([&] { return peer_->mails().size() >= before + n; }, 30s);
        std::vector<std::string> m = peer_->mails();
        // Without this the range below would begin past the end of the list.
        if (m.size() < before)
            return {};
        return std::vector<std::string>(m.begin() + (long)before, m.end());
    }

    // Static because gtest makes a new fixture object for each test, while the daemon and the peer
    // have to outlive them.
    static Gateway *gw_;
    static SmtpPeer *peer_;
    static zorvtest::TempDir *certs_;
    static Ports ports_;
};

Gateway *SmtpServerTest::gw_ = nullptr;
SmtpPeer *SmtpServerTest::peer_ = nullptr;
zorvtest::TempDir *SmtpServerTest::certs_ = nullptr;
Ports SmtpServerTest::ports_;

// The greeting, the EHLO and HELO replies with their variants, the three
// AUTH methods and a refused password, STARTTLS and the relay rules, as
// swaks sees them.
TEST_F(SmtpServerTest, SwaksSessions)
{
    const std::string h = host_name();
    const std::string greet = "220 " + h + " ESMTP";
    const std::string hello = "250-" + h + " Hello client.test";
    // X sets no MAXMESSAGELENGTH and is expected to announce 30000, where P announces its 2000.
    // The last line of a reply has a blank in place of the hyphen: with AUTH offered the AUTH line
    // is the last, without it a plain "250 ok" closes the list.
    const std::vector<std::string> ehlo_x = {hello, "250-8BITMIME", "250-SMTPUTF8",
                                             "250-SIZE 30000", "250 AUTH CRAM-MD5 LOGIN PLAIN"};
    // The first list is taken by value because it is extended and returned. with(with({greet},
    // ehlo_x), {"235 Go Ahead", bye}) gives 1 + 5 + 2 = 8 lines.
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *name;
        int port;
        std::string args;
        std::vector<std::string> want;
    };
    const std::string bye = "221 Closing connection";
    // Each list is the complete dialogue from the greeting to the 221, so an extra or missing line
    // fails the case too. The CRAM-MD5 challenge differs from session to session and is matched by
    // "334 *". After STARTTLS the client says EHLO again, and the second list must no longer offer
    // STARTTLS. The relay cases send the same kind of addresses to L and LF; what changes is
    // whether the client's address counts as local.
    const std::vector<Case> cases = {
        {"EHLO, SIZE from MAXMESSAGELENGTH", ports_.plain, "--quit-after EHLO",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-SIZE 2000", "250 ok", bye}},
        {"HELO without XAUTH", ports_.plain, "--protocol SMTP --quit-after HELO",
         {greet, "250 " + h + " Hello client.test", bye}},
        {"EHLO with XAUTH offers all methods", ports_.xauth, "--quit-after EHLO",
         with(with({greet}, ehlo_x), {bye})},
        {"HELO with XAUTH", ports_.xauth, "--protocol SMTP --quit-after HELO",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250 AUTH CRAM-MD5 LOGIN PLAIN", bye}},
        {"EHLO with XAUTH=PLAIN", ports_.xplain, "--quit-after EHLO",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-SIZE 30000", "250 AUTH PLAIN",
          bye}},
        {"AUTH PLAIN with its initial response", ports_.xauth,
         "--auth PLAIN --auth-user alice --auth-password Alice-pw-7 --quit-after AUTH",
         with(with({greet}, ehlo_x), {"235 Go Ahead", bye})},
        {"AUTH LOGIN with its prompts", ports_.xauth,
         "--auth LOGIN --auth-user alice --auth-password Alice-pw-7 --quit-after AUTH",
         with(with({greet}, ehlo_x),
              {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 Go Ahead", bye})},
        {"AUTH CRAM-MD5", ports_.xauth,
         "--auth CRAM-MD5 --auth-user carol --auth-password Carol-pw-9 --quit-after AUTH",
         with(with({greet}, ehlo_x), {"334 *", "235 Go Ahead", bye})},
        {"AUTH CRAM-MD5 with a wrong secret", ports_.xauth,
         "--auth CRAM-MD5 --auth-user carol --auth-password wrong --quit-after AUTH",
         with(with({greet}, ehlo_x), {"334 *", "535 auth failure", bye})},
        {"AUTH PLAIN with a wrong password", ports_.xauth,
         "--auth PLAIN --auth-user bob --auth-password wrong --quit-after AUTH",
         with(with({greet}, ehlo_x), {"535 auth failure", bye})},
        {"STARTTLS, then EHLO without it", ports_.tls, "--tls --quit-after EHLO",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-STARTTLS", "250-SIZE 30000",
          "250 ok", "220 Ready to start TLS", hello, "250-8BITMIME", "250-SMTPUTF8",
          "250-SIZE 30000", "250 ok", bye}},
        {"relay: foreign to foreign refused", ports_.local,
         "--from a@foreign.test --to b@other.test --quit-after RCPT",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-SIZE 30000", "250 ok", "250 ok",
          "591 access denied", bye}},
        {"relay: foreign to local accepted", ports_.local,
         "--from a@foreign.test --to b@local.test --quit-after RCPT",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-SIZE 30000", "250 ok", "250 ok",
          "250 ok", bye}},
        {"relay: local from a local client to foreign accepted", ports_.local,
         "--from a@local.test --to b@other.test --quit-after RCPT",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-SIZE 30000", "250 ok", "250 ok",
          "250 ok", bye}},
        {"relay: local sender from a foreign client refused", ports_.foreign,
         "--from a@local.test --to b@local.test --quit-after MAIL",
         {greet, hello, "250-8BITMIME", "250-SMTPUTF8", "250-SIZE 30000", "250 ok",
          "591 access denied", bye}},
    };
    for (const Case &c : cases) {
        std::string all;
        // Each case is a swaks process and a session of its own, so no state passes from one to
        // the next except what the daemon keeps about the accounts.
        std::vector<std::string> got = swaks(c.port, c.args, &all);
        expect_lines(got, c.want, std::string(c.name) + "\n" + all);
    }
}

// An INCOMING connector with DSN, STARTTLS offered and the connector's own
// log-on (XAUTHUSERNAME and XAUTHPASSWORD, which ask for AUTH by
// themselves): the EHLO lines in their order, byte for byte, and CRAM-MD5
// as that name taking the connector's secret, bound to the account of the
// name; LOGIN takes that name only.
TEST_F(SmtpServerTest, DsnAndConnectorLogOn)
{
    const std::string h = host_name();
    const std::string greet = "220 " + h + " ESMTP";
    const std::vector<std::string> ehlo = {
        "250-" + h + " Hello client.test", "250-8BITMIME", "250-SMTPUTF8", "250-DSN",
        "250-STARTTLS", "250-SIZE 30000", "250 AUTH CRAM-MD5 LOGIN PLAIN"};
    {
        // swaks output is split into lines before it is compared, so the exact line ends are
        // checked on a raw socket.
        Raw r(ports_.dsn);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.line(), greet + "\r\n");
        std::string want;
        for (const std::string &l : ehlo)
            want += l + "\r\n";
        EXPECT_EQ(r.cmd("EHLO client.test\r\n"), want);
        // The section of D has no XAUTH line; its XAUTHUSERNAME and XAUTHPASSWORD alone must bring
        // about this refusal.
        EXPECT_EQ(r.cmd("MAIL FROM:<a@b.test>\r\n"), "530 Authentication required\r\n");
        EXPECT_EQ(r.cmd("QUIT\r\n"), "221 Closing connection\r\n");
    }
    // Puts the greeting and the seven EHLO lines in front of the tail, so each case lists just
    // what comes after EHLO.
    auto with = [&](const std::vector<std::string> &tail) {
        std::vector<std::string> a = {greet};
        a.insert(a.end(), ehlo.begin(), ehlo.end());
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    struct Case {
        const char *name;
        std::string args;
        std::vector<std::string> want;
    };
    // gw must succeed with the connector's secret and fail with the password from the users file.
    // carol, who is not the connector's name, still logs in by CRAM-MD5 with her own password,
    // while LOGIN refuses alice although her password is right.
    const std::vector<Case> cases = {
        {"EHLO", "--quit-after EHLO", with({"221 Closing connection"})},
        {"CRAM-MD5 as XAUTHUSERNAME with XAUTHPASSWORD, then a mail",
         "--auth CRAM-MD5 --auth-user gw --auth-password Gw-secret-5 --from s@b.test "
         "--to 5@x.test --body hi",
         with({"334 *", "235 Go Ahead", "250 ok", "250 ok", "354 Enter mail \".\" ends",
               "250 Message accepted (id=*", "221 Closing connection"})},
        {"CRAM-MD5 as XAUTHUSERNAME with the account's own password",
         "--auth CRAM-MD5 --auth-user gw --auth-password Gw-account-pw-2 --quit-after AUTH",
         with({"334 *", "535 auth failure", "221 Closing connection"})},
        {"CRAM-MD5 as another account", "--auth CRAM-MD5 --auth-user carol "
                                        "--auth-password Carol-pw-9 --quit-after AUTH",
         with({"334 *", "235 Go Ahead", "221 Closing connection"})},
        {"LOGIN as another name than XAUTHUSERNAME",
         "--auth LOGIN --auth-user alice --auth-password Alice-pw-7 --quit-after AUTH",
         with({"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 auth failure",
               "221 Closing connection"})},
    };
    for (const Case &c : cases) {
        std::string all;
        std::vector<std::string> got = swaks(ports_.dsn, c.args, &all);
        expect_lines(got, c.want, std::string(c.name) + "\n" + all);
    }
}

// the reply swaks got to its AUTH: the line before the closing 221
std::string auth_reply(const std::vector<std::string> &replies)
{
    // Relies on --quit-after AUTH: the last reply answers QUIT and the one before it answers AUTH.
    // Fewer than two replies, as when nothing could be reached, give "", which equals none of the
    // expected replies.
    return replies.size() >= 2 ? replies[replies.size() - 2] : "";
}

// CRAM-MD5 guesses count as wrong passwords do: the fourth wrong digest
// locks erin, whose right password (PLAIN) and right digest are refused
// alike while the lock lasts. An account stored as an MD5 digest has no
// key for a digest: every CRAM-MD5 attempt is refused and none counts, so
// that PLAIN still logs it in after five.
TEST_F(SmtpServerTest, CramMd5GuessesCountTowardTheLock)
{
    struct Case {
        const char *name;
        std::string args;
        int times;
        const char *want;
    };
    auto auth = [](const std::string &method, const std::string &user, const std::string &pw) {
        return "--auth " + method + " --auth-user " + user + " --auth-password " + pw +
               " --quit-after AUTH";
    };
    // The order of the rows is part of the test, since the daemon's count goes on from row to row:
    // the two "locked" rows need the four guesses before them. md5er gets five attempts, one more
    // than locked erin; if they counted, the PLAIN log-on in the last row would be refused.
    const Case cases[] = {
        {"wrong digests", auth("CRAM-MD5", "erin", "guess"), 4, "535 auth failure"},
        {"the right password, locked", auth("PLAIN", "erin", "Erin-pw-3"), 1, "535 auth failure"},
        {"the right digest, locked", auth("CRAM-MD5", "erin", "Erin-pw-3"), 1, "535 auth failure"},
        {"an MD5-stored account's digests", auth("CRAM-MD5", "md5er", "Md5er-pw-4"), 5,
         "535 auth failure"},
        {"its password", auth("PLAIN", "md5er", "Md5er-pw-4"), 1, "235 Go Ahead"},
    };
    for (const Case &c : cases) {
        // Each attempt is a new session, so the count must be kept with the account and not with
        // the connection.
        for (int i = 0; i < c.times; i++) {
            std::string all;
            EXPECT_EQ(auth_reply(swaks(ports_.xauth, c.args, &all)), c.want) << c.name << "\n" << all;
        }
    }
}

// Accounts of a user database are shared by every connector that reads
// it: the fourth wrong CRAM-MD5 digest on an SMTP connector locks alice's
// row, so that her right password is refused there (PLAIN) and by an SMPP
// connector (bind), and her right digest too; once the lock is over both
// log her in again.
TEST(SmtpServerUserDb, CramMd5GuessesLockTheAccountOnEveryConnector)
{
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return;
    std::string err;
    // The prefix has to be the same as TABLE_PREFIX in the configuration below.
    ASSERT_TRUE(db->make_user_tables("sc_", &err)) << err;
    ASSERT_TRUE(db->exec("INSERT INTO sc_zorvuser (userid, username, password) VALUES "
                         "(1, 'alice', 'Alice-pw-7')", &err)) << err;
    // 2130706433 is the loopback address written as a number: 127 * 2^24 + 1.
    ASSERT_TRUE(db->exec("INSERT INTO sc_zorvuseraccess VALUES (1, 2130706433, 32, '127.0.0.1', '*')",
                         &err)) << err;
    // The first column of the first row. No row, an empty row and an SQL NULL all come back as the
    // text "NULL", which cannot be mistaken for a count.
    auto value = [&](const std::string &sql) {
        auto rows = db->query(sql);
        return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string("NULL") : *rows[0][0];
    };
    const int smtp = zorvtest::free_tcp_port(), smpp = zorvtest::free_tcp_port();
    // A Gateway of its own, apart from the suite's. The key is one higher so that it differs from
    // the key of that one. No users file is given: both connectors take their accounts from the
    // database.
    Gateway gw(test_key() + 1,
               "DBPROFILE=main\nTABLE_PREFIX=sc_\n"
               "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(db->port()) +
                   "\nUSERNAME=" + zorvtest::MariaDb::user() +
                   "\nPASSWORD=" + zorvtest::MariaDb::password() + "\nDBNAME=" + db->database() +
                   "\n>\n"
                   "CONNECTOR MAIL <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(smtp) + "\nINSTANCES=2\nXAUTH=\nUSERDB=main\n>\n"
                   "CONNECTOR ESME <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(smpp) + "\nINSTANCES=2\nUSERDB=main\n>\n");
    ASSERT_TRUE(gw.start()) << gw.output();
    // Does the work of the fixture's helper, which a plain TEST cannot reach. No TLS is used here,
    // so the two marks of unencrypted server lines are enough.
    auto swaks = [&](const std::string &method, const std::string &pw) {
        std::string out = zorvtest::run_command(
            "timeout 60 " + kSwaks + " --server 127.0.0.1:" + std::to_string(smtp) +
            " --helo client.test --timeout 20 --auth " + method +
            " --auth-user alice --auth-password " + pw + " --quit-after AUTH 2>&1");
        std::vector<std::string> replies;
        for (const std::string &l : zorvtest::split_lines(out))
            if (l.compare(0, 4, "<-  ") == 0 || l.compare(0, 4, "<** ") == 0)
                replies.push_back(l.substr(4));
        return auth_reply(replies);
    };
    // the bind's command status (-1 when no answer came)
    auto bind = [&] {
        // A new connection per bind, closed again on each path, so no bound session is left to
        // influence the next check.
        int fd = zorvtest::socket_to(smpp);
        if (fd < 0)
            return -1L;
        // Command 9 is bind_transceiver. Its body is, in order: system id, password, system type,
        // interface version 0x34, type of number, numbering plan and address range, with the texts
        // ended by a NUL.
        std::string b = zorvtest::pdu(9, 0, 1,
                                      zorvtest::cs("alice") + zorvtest::cs("Alice-pw-7") +
                                          zorvtest::cs("") + zorvtest::u8(0x34) +
                                          zorvtest::u8(0) + zorvtest::u8(0) + zorvtest::cs(""));
        zorvtest::WirePdu r;
        // The answer must be the bind's own response, whose id is the request's with the top bit
        // set: 9 becomes 0x80000009. Another PDU or none within 10 s counts as no answer.
        bool ok = write(fd, b.data(), b.size()) == (ssize_t)b.size() &&
                  zorvtest::read_pdu(fd, &r, 10s) && r.id == 0x80000009u;
        close(fd);
        // The status is unsigned, so it is widened to long to keep -1 apart from the status values
        // where long has 64 bits.
        return ok ? (long)r.status : -1L;
    };
    // Serves as the wait for the daemon: while nothing listens the reply is "" and the log-on is
    // tried again. It uses the right password, so that waiting adds no failed log-ons to the count
    // checked next.
    ASSERT_TRUE(zorvtest::eventually([&] { return swaks("PLAIN", "Alice-pw-7") == "235 Go Ahead"; },
                                     30s));
    for (int i = 1; i <= 4; i++) {
        EXPECT_EQ(swaks("CRAM-MD5", "guess"), "535 auth failure") << i;
        // Read from the table itself after each guess: the expected values 1, 2, 3 and 4 show that
        // each wrong digest is counted exactly once and is written before the client's session is
        // over.
        EXPECT_EQ(value("SELECT failedlogins FROM sc_zorvuser WHERE userid=1"), std::to_string(i));
    }
    EXPECT_EQ(swaks("PLAIN", "Alice-pw-7"), "535 auth failure");
    EXPECT_NE(bind(), 0L);
    EXPECT_EQ(swaks("CRAM-MD5", "Alice-pw-7"), "535 auth failure");
    // Moves the end of the lock into the past instead of waiting for it. The failure count is left
    // as it is, so the log-ons below depend on the time alone.
    ASSERT_TRUE(db->exec("UPDATE sc_zorvuser SET lockeduntil=NOW() - INTERVAL 1 MINUTE", &err)) << err;
    EXPECT_EQ(swaks("CRAM-MD5", "Alice-pw-7"), "235 Go Ahead");
    EXPECT_EQ(bind(), 0L);
    // Stopped first, so that the search for the password covers the complete logs.
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_EQ(gw.all_logs().find("Alice-pw-7"), std::string::npos);
    db->exec("DROP TABLE IF EXISTS sc_zorvsystem, sc_zorvuser, sc_zorvuseraccess");
}

// Raw sessions, byte for byte: the commands answered before AUTH and
// before STARTTLS, a second MAIL, a command pipelined behind STARTTLS.
TEST_F(SmtpServerTest, RawSessions)
{
    const std::string greet = "220 " + host_name() + " ESMTP\r\n";
    // One write and the exact reply to it; "*" accepts any reply.
    struct Step {
        std::string send;
        std::string want;
    };
    struct Case {
        const char *name;
        int port;
        std::vector<Step> steps;
    };
    // The steps of a case share one session and build on each other. In the third case the DATA
    // refused for want of a RCPT leaves the MAIL in force, so a RSET is needed before "Need MAIL
    // first" can be seen. No EHLO is sent there: P takes MAIL without one. In the first case the
    // session must survive several refused AUTH commands and still answer QUIT.
    const std::vector<Case> cases = {
        {"XAUTH: MAIL refused, NOOP RSET HELP QUIT answered",
         ports_.xauth,
         {{"MAIL FROM:<a@b.test>\r\n", "530 Authentication required\r\n"},
          {"NOOP\r\n", "250 ok\r\n"},
          {"RSET\r\n", "250 Reset state\r\n"},
          {"HELP\r\n", "214 No help available\r\n"},
          {"AUTH LOGIN dXNlcg==\r\n", "504 Unsupported protocol\r\n"},
          {"AUTH PLAIN\r\n", "535 auth failure\r\n"},
          {"AUTH PLAIN !!!not base64!!!\r\n", "535 auth failure\r\n"},
          {"AUTH DIGEST-MD5\r\n", "504 Unsupported protocol\r\n"},
          {"QUIT\r\n", "221 Closing connection\r\n"}}},
        {"TLS 2: MAIL before STARTTLS",
         ports_.tls,
         {{"EHLO c\r\n", "*"},
          {"MAIL FROM:<a@b.test>\r\n", "530 Must issue a STARTTLS command first\r\n"},
          {"NOOP\r\n", "250 ok\r\n"},
          {"QUIT\r\n", "221 Closing connection\r\n"}}},
        {"second MAIL, then RSET",
         ports_.plain,
         {{"MAIL FROM:<a@b.test>\r\n", "250 ok\r\n"},
          {"MAIL FROM:<c@b.test>\r\n", "503 MAIL already received\r\n"},
          {"RSET\r\n", "250 Reset state\r\n"},
          {"MAIL FROM:<c@b.test>\r\n", "250 ok\r\n"},
          {"DATA\r\n", "503 Need RCPT first\r\n"},
          {"RSET\r\n", "250 Reset state\r\n"},
          {"RCPT TO:<1@x.test>\r\n", "503 Need MAIL first\r\n"},
          {"DATA\r\n", "503 Need MAIL first\r\n"},
          {"MAIL FROM:a@b.test\r\n", "555 syntax error\r\n"},
          {"VRFY x\r\n", "252 We will probably sort it out...\r\n"},
          {"STARTTLS\r\n", "502 Command unrecognized\r\n"},
          {"AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", "502 Command unrecognized\r\n"},
          {"FOO\r\n", "502 Command unrecognized\r\n"},
          {"QUIT\r\n", "221 Closing connection\r\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Raw r(c.port);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.line(), greet);
        for (const Step &s : c.steps) {
            std::string got = r.cmd(s.send);
            if (s.want != "*") {
                EXPECT_EQ(got, s.want) << s.send;
            }
        }
        // QUIT is the last step of each case, so the server has to close by itself; the client's
        // end is still open.
        EXPECT_TRUE(r.closes());
    }

    // a command behind STARTTLS in the same write is never run: the
    // handshake is refused and the connection closed
    Raw r(ports_.tls);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.line(), greet);
    r.cmd("EHLO c\r\n");
    // A single send places the MAIL right behind STARTTLS, as a client does that does not wait for
    // the 220. The server then finds plain text where the handshake should begin.
    ASSERT_TRUE(r.send("STARTTLS\r\nMAIL FROM:<a@b.test>\r\n"));
    EXPECT_EQ(r.line(), "220 Ready to start TLS\r\n");
    std::string rest;
    EXPECT_TRUE(r.closes(10000, &rest));
    EXPECT_EQ(rest, "");
}

// One raw transaction: the replies to MAIL, each RCPT, DATA and the
// final dot, each with its CRLF, concatenated.
std::string transaction(int port, const std::string &from, const std::vector<std::string> &rcpts,
                        const std::string &data, int reply_wait_ms = 10000)
{
    // Runs one complete session. The replies to EHLO and QUIT and the greeting are left out of the
    // result, so a mail for two recipients gives three "250 ok", the 354 and the final reply.
    // Without a connection the text returned matches none of the expected replies.
    Raw r(port);
    if (!r.ok())
        return "no connection";
    std::string out;
    // The greeting has to be taken off first, or each later cmd() would return the reply to the
    // command before it.
    r.line();
    r.cmd("EHLO client.test\r\n");
    out += r.cmd("MAIL FROM:<" + from + ">\r\n");
    // Unlike from, each recipient is given with its angle brackets, so that parameters such as
    // NOTIFY can follow them.
    for (const std::string &to : rcpts)
        out += r.cmd("RCPT TO:" + to + "\r\n");
    out += r.cmd("DATA\r\n");
    // The line end and the final dot are added here. The caller leaves off the last CRLF and
    // doubles leading dots itself. The longer wait applies to this reply, because the server
    // answers after it has dealt with the whole mail.
    out += r.cmd(data + "\r\n.\r\n", reply_wait_ms);
    r.cmd("QUIT\r\n");
    return out;
}

// the lines of a mail that begin with prefix, in order
std::vector<std::string> lines_with(const std::string &mail, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : zorvtest::split_lines(mail)) {
        // The CR that may be left at the end of a line is removed, so callers compare with plain
        // text.
        std::string t = l;
        if (!t.empty() && t.back() == '\r')
            t.pop_back();
        if (t.compare(0, prefix.size(), prefix) == 0)
            out.push_back(t);
    }
    return out;
}

// the mail whose DESTADDR option is dest, "" when none
std::string mail_to(const std::vector<std::string> &mails, const std::string &dest)
{
    // The CRLF belongs to the search text: it keeps 111 from matching a mail for 1110. If several
    // mails fit, the first one received is returned.
    for (const std::string &m : mails)
        if (m.find("X-ZORV-Option-DESTADDR: " + dest + "\r\n") != std::string::npos)
            return m;
    return "";
}

// The envelope's parameters, the options of the mail's headers and the
// dot-unstuffing of a text mail: NOTIFY and ORCPT per recipient, a UDH
// given without its length byte, Punycode decoded; one entry per
// recipient.
TEST_F(SmtpServerTest, DataEnvelopeAndOptions)
{
    size_t before = peer_->mails().size();
    // A leading dot has to be sent doubled, so "..dot" stands for a line ".dot".
    std::string got = transaction(
        ports_.plain, "s@b.test",
        {"<111@x.test> NOTIFY=NEVER", "<222@x.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;o@x.test",
         "<333@x.test>", "<444@xn--bcher-kva.test>"},
        "Subject: hi\r\nX-ZORV-Option-UDH: 0003ab0201\r\n\r\nbody\r\n..dot");
    // Five "250 ok" are the replies to MAIL and the four RCPT; the last reply names one id per
    // recipient.
    EXPECT_TRUE(std::regex_match(
        got, std::regex("(250 ok\r\n){5}354 Enter mail \".\" ends\r\n"
                        "250 Message accepted \\(id=\\d+,\\d+,\\d+,\\d+\\)\r\n")))
        << got;
    std::vector<std::string> mails = mails_after(before, 4);
    ASSERT_EQ(mails.size(), 4u);
    struct Want {
        std::string dest;
        std::vector<std::string> dlr;
    };
    // NOTIFY=NEVER must give the same result as no NOTIFY at all. The first three addresses lose
    // "@x.test" through the connector's REGEXP_DESTADDR_IN; the fourth has another domain and
    // keeps it, in Punycode as the peer sees it.
    const std::vector<Want> wants = {
        {"111", {}},
        {"222", {"X-ZORV-Option-DLR: 1", "X-ZORV-Option-DLRADDRESS: rfc822;o@x.test"}},
        {"333", {}},
        {"444@xn--bcher-kva.test", {}},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.dest);
        std::string m = mail_to(mails, w.dest);
        ASSERT_NE(m, "");
        // The header gave the five octets 00 03 AB 02 01; the entry must carry them with the
        // length 05 in front and in capital digits.
        EXPECT_EQ(lines_with(m, "X-ZORV-Option-UDH: "),
                  std::vector<std::string>{"X-ZORV-Option-UDH: 050003AB0201"});
        EXPECT_EQ(lines_with(m, "Subject: "), std::vector<std::string>{"Subject: hi"});
        // This prefix also fits DLRADDRESS, so an empty list shows that neither option was set.
        std::vector<std::string> dlr = lines_with(m, "X-ZORV-Option-DLR");
        EXPECT_EQ(dlr, w.dlr);
        // The doubled dot has become a single one, which the outgoing side writes as "=2E", the
        // quoted-printable form of a dot.
        EXPECT_NE(m.find("\r\n\r\nbody\r\n=2Edot"), std::string::npos) << m;
    }
    // the entry's destination holds the decoded domain (the daemon writes
    // its logs out once a second)
    EXPECT_TRUE(zorvtest::eventually([&] {
        // The literal is split after \xbc because the following "c" is a hexadecimal digit and
        // would be read as a part of the escape.
        return gw_->log("debug").find("destaddr=444@b\xc3\xbc" "cher.test for qe") !=
               std::string::npos;
    }, std::chrono::seconds(5)));
}

// The size limit, the mail without an empty line, the sender and subject
// put in front of the text, ROUTE with and without ALLOWROUTE, and the
// refusal of every recipient.
TEST_F(SmtpServerTest, DataCases)
{
    const std::string accepted = "250 Message accepted \\(id=\\d+\\)\r\n";
    // Two "250 ok": one for MAIL and one for the single recipient.
    const std::string head = "(250 ok\r\n){2}354 Enter mail \".\" ends\r\n";
    struct Case {
        const char *name;
        int port;
        std::string data;
        std::string reply; // a regular expression after the 354
        std::string body;  // "" when no mail may come out
    };
    // Two such lines exceed the 300 bytes that connector S allows.
    const std::string big(400, 'x');
    // The table goes from the reply to what the peer must receive. The same ROUTE header is sent
    // twice: on P it has no effect and the mail comes out by the normal route, on O the entry goes
    // to HELD, so it is accepted but the peer gets nothing.
    const std::vector<Case> cases = {
        {"too large: 552 after the dot", ports_.small, "Subject: big\r\n\r\n" + big + "\r\n" + big,
         "552 Invalid message size\r\n", ""},
        {"no empty line: all body", ports_.plain, "Subject: not a header", accepted,
         "\r\n\r\nSubject: not a header"},
        {"sender and subject in front", ports_.options, "Subject: Subj\r\n\r\ntext", accepted,
         "\r\n\r\ns|Subj|text"},
        {"ROUTE ignored without ALLOWROUTE", ports_.plain,
         "X-ZORV-Option-ROUTE: HELD\r\n\r\nrouted", accepted, "\r\n\r\nrouted"},
        {"ROUTE taken with ALLOWROUTE: to the held connector", ports_.options,
         "X-ZORV-Option-ROUTE: HELD\r\n\r\nrouted", accepted, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = peer_->mails().size();
        std::string got = transaction(c.port, "s@b.test", {"<5@x.test>"}, c.data);
        EXPECT_TRUE(std::regex_match(got, std::regex(head + c.reply))) << got;
        if (c.body.empty()) {
            // There is no event to wait for when nothing should arrive, so the test gives a stray
            // mail a fixed time to show up.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(peer_->mails().size(), before);
            continue;
        }
        std::vector<std::string> mails = mails_after(before, 1);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_NE(mails[0].find(c.body), std::string::npos) << mails[0];
    }
}

// A mail's buffer grows with the mail. Four sessions in DATA at once on a
// connector whose limit is 200 MB (two announcing that size) cost the
// daemon what their mails hold, not the limit each; a mail of 10 MB whose
// lines are longer than the reader's pieces arrives whole.
TEST_F(SmtpServerTest, DataMemoryFollowsTheMail)
{
    // The daemon's resident memory in kB, or -1 when the line is missing. The 6 skips "VmRSS:" and
    // atol skips the blanks, so "VmRSS:   51200 kB" gives 51200.
    auto rss_kb = [] {
        std::string status = zorvtest::read_file("/proc/" + std::to_string(gw_->pid()) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1L : atol(status.c_str() + at + 6);
    };
    const size_t mails = peer_->mails().size();
    const long before = rss_kb();
    ASSERT_GT(before, 0);
    const std::string accepted = "250 Message accepted \\(id=\\d+\\)\r\n";
    // Held outside the loop so that the sessions stay connected while the memory is measured.
    std::vector<std::unique_ptr<Raw>> sessions;
    for (int i = 0; i < 4; i++) {
        sessions.push_back(std::make_unique<Raw>(ports_.big));
        Raw &r = *sessions.back();
        ASSERT_TRUE(r.ok());
        r.line();
        r.cmd("EHLO client.test\r\n");
        // The second and fourth session announce the full limit, which must not make the daemon
        // take that much memory in advance.
        EXPECT_EQ(r.cmd(i % 2 ? "MAIL FROM:<s@b.test> SIZE=200000000\r\n" : "MAIL FROM:<s@b.test>\r\n"),
                  "250 ok\r\n");
        EXPECT_EQ(r.cmd("RCPT TO:<5@x.test>\r\n"), "250 ok\r\n");
        EXPECT_EQ(r.cmd("DATA\r\n"), "354 Enter mail \".\" ends\r\n");
        std::string got = r.cmd("\r\nhello\r\n.\r\n");
        EXPECT_TRUE(std::regex_match(got, std::regex(accepted))) << got;
    }
    // the sessions are still open: what they hold is resident now
    const long grown = rss_kb() - before;
    // The bound is 102400 kB. A single resident buffer of the full 200,000,000 bytes would be
    // about 195,000 kB and already exceed it.
    EXPECT_LT(grown, 100 * 1024) << "kB";
    for (auto &r : sessions)
        r->cmd("QUIT\r\n");

    std::string body;
    // Each line is one byte longer than the one before and has another letter than its neighbours,
    // so a lost, repeated or swapped piece changes the text. The lines run from 100000 to 100099
    // characters: 100 lines, 10,005,150 bytes with their CRLFs. The CRLF in front of the first one
    // makes the empty line that ends the header.
    for (int i = 0; body.size() < 10 * 1000 * 1000; i++)
        body += "\r\n" + std::string(100000 + i, (char)('a' + i % 26));
    // (a loaded machine took more than 10 s to store it)
    std::string got =
        transaction(ports_.big, "s@b.test", {"<5@x.test>"}, "Subject: big\r\n" + body, 120000);
    EXPECT_TRUE(std::regex_match(got, std::regex("(250 ok\r\n){2}354 Enter mail \".\" ends\r\n" +
                                                 accepted)))
        << got.substr(0, 200);
    // Five: the four short mails of the open sessions and the big one.
    std::vector<std::string> m = mails_after(mails, 5);
    ASSERT_EQ(m.size(), 5u);
    // Searched for inside the received mail, since the daemon puts a Received line in front of it.
    const std::string whole = "Subject: big\r\n" + body + "\r\n";
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [&](const std::string &x) { return x.find(whole) != std::string::npos; }),
              1);
}

// A whole mail (type 6): dot lines kept as transmitted, the Received line
// in front with the client, the own DOMAIN and the recipient, and the
// result readable by Python's email package.
TEST_F(SmtpServerTest, DataWholeMail)
{
    size_t before = peer_->mails().size();
    std::string got = transaction(ports_.email, "s@b.test", {"<5@x.test>"},
                                  "From: s@b.test\r\nSubject: whole\r\n\r\nline\r\n..dot");
    EXPECT_TRUE(std::regex_match(
        got, std::regex("(250 ok\r\n){2}354 Enter mail \".\" ends\r\n250 Message accepted "
                        "\\(id=\\d+\\)\r\n")))
        << got;
    std::vector<std::string> mails = mails_after(before, 1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string &m = mails[0];
    // The id, the date and the text in parentheses vary and are matched by pattern. The field is
    // folded: its second line begins with a tab.
    EXPECT_TRUE(std::regex_search(
        m, std::regex("^Received: from 127\\.0\\.0\\.1 by gw\\.test \\(ZORV [^)]*\\) id \\d+\r\n"
                      "\tfor 5@x\\.test; \\d{1,2} [A-Z][a-z]{2} \\d{4} "
                      "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
        << m;
    EXPECT_NE(m.find("\r\n\r\nline\r\n..dot"), std::string::npos) << m;
    zorvtest::TempDir tmp;
    ASSERT_TRUE(zorvtest::write_file(tmp.file("mail"), m));
    // Prints the subject, the last word before the semicolon of the Received field, which is the
    // recipient, and the body's lines as a list. The script stands in double quotes for the shell,
    // so it uses single quotes inside.
    std::string py = zorvtest::run_command(
        "/usr/bin/python3 -c \"import email,sys; m=email.message_from_bytes(open(sys.argv[1],'rb')"
        ".read()); print(m['Subject']); print(m['Received'].split(';')[0].split()[-1]); "
        "print(m.get_payload().splitlines())\" '" + tmp.file("mail") + "'");
    EXPECT_EQ(py, "whole\n5@x.test\n['line', '..dot']\n");
}

// A mail the SMTP client composed (from an entry of the first pass) sent
// in again gives an entry whose mail carries the same options.
TEST_F(SmtpServerTest, DataRoundTrip)
{
    size_t before = peer_->mails().size();
    std::string got =
        transaction(ports_.plain, "s@b.test",
                    {"<77@x.test> NOTIFY=SUCCESS ORCPT=rfc822;back@x.test"},
                    "Subject: round\r\nX-ZORV-Option-UDH: 0003cd0301\r\nX-ZORV-Option-PID: 65\r\n"
                    "X-Priority: 1\r\n\r\nthere and back");
    ASSERT_NE(got.find("250 Message accepted"), std::string::npos) << got;
    std::vector<std::string> first = mails_after(before, 1);
    ASSERT_EQ(first.size(), 1u);
    // as DATA: dot-stuffed, without the trailing line end
    std::string data;
    // Turns the received mail back into what a client would send: the line ends become CRLF again,
    // without one after the last line because transaction() adds it, and a line ".x" goes out as
    // "..x".
    for (const std::string &l : zorvtest::split_lines(first[0])) {
        std::string t = l;
        if (!t.empty() && t.back() == '\r')
            t.pop_back();
        data += (data.empty() ? "" : "\r\n") + (t.rfind(".", 0) == 0 ? "." + t : t);
    }
    // This envelope has no NOTIFY or ORCPT, so the delivery report options of the second mail can
    // come from the X-ZORV-Option- headers alone.
    got = transaction(ports_.plain, "s@b.test", {"<77@x.test>"}, data);
    ASSERT_NE(got.find("250 Message accepted"), std::string::npos) << got;
    std::vector<std::string> second = mails_after(before + 1, 1);
    ASSERT_EQ(second.size(), 1u);
    std::vector<std::string> a = lines_with(first[0], "X-ZORV-Option-"),
                             b = lines_with(second[0], "X-ZORV-Option-");
    // Compares the values and also the order of the options.
    EXPECT_EQ(a, b) << first[0] << "\n----\n" << second[0];
    EXPECT_NE(std::find(a.begin(), a.end(), "X-ZORV-Option-UDH: 050003CD0301"), a.end());
    EXPECT_EQ(lines_with(second[0], "Subject: "), std::vector<std::string>{"Subject: round"});
    EXPECT_NE(second[0].find("there and back"), std::string::npos);
}

// Clients that break the rules: each gets a clear reply or a close,
// nothing is queued from what was refused, and the daemon goes on serving
// (its exit status at the end of the suite shows the sanitizers found
// nothing).
TEST_F(SmtpServerTest, BadClients)
{
    const std::string greet = "220 " + host_name() + " ESMTP\r\n";
    size_t before = peer_->mails().size();
    {
        SCOPED_TRACE("a 1 MB command line: 500 and close");
        Raw r(ports_.plain);
        ASSERT_EQ(r.line(), greet);
        // The result of the send is ignored, because the server may refuse and stop reading before
        // the whole line is out.
        r.send(std::string(1 << 20, 'A') + "\r\n");
        EXPECT_EQ(r.line(), "500 Line too long\r\n");
        EXPECT_TRUE(r.closes());
    }
    {
        SCOPED_TRACE("a line of 2048 bytes is still a command");
        Raw r(ports_.plain);
        ASSERT_EQ(r.line(), greet);
        // NOOP and 2044 blanks make 2048 bytes without the CRLF, the longest line taken. The next
        // command has one blank more, 2049 bytes, and ends the session.
        EXPECT_EQ(r.cmd("NOOP" + std::string(2044, ' ') + "\r\n"), "250 ok\r\n");
        EXPECT_EQ(r.cmd("NOOP" + std::string(2045, ' ') + "\r\n"), "500 Line too long\r\n");
        EXPECT_TRUE(r.closes());
    }
    {
        SCOPED_TRACE("SIZE=99999999999 announces, the limit still holds");
        Raw r(ports_.small);
        ASSERT_EQ(r.line(), greet);
        // A size above the connector's 300 is not refused at MAIL; the limit is applied to the
        // mail itself, after the final dot, and the session goes on to QUIT.
        EXPECT_EQ(r.cmd("MAIL FROM:<s@b.test> SIZE=99999999999\r\n"), "250 ok\r\n");
        EXPECT_EQ(r.cmd("RCPT TO:<5@x.test>\r\n"), "250 ok\r\n");
        EXPECT_EQ(r.cmd("DATA\r\n"), "354 Enter mail \".\" ends\r\n");
        EXPECT_EQ(r.cmd("\r\n" + std::string(100000, 'y') + "\r\n.\r\n"),
                  "552 Invalid message size\r\n");
        EXPECT_EQ(r.cmd("QUIT\r\n"), "221 Closing connection\r\n");
    }
    {
        SCOPED_TRACE("a connection closed inside DATA");
        Raw r(ports_.plain);
        ASSERT_EQ(r.line(), greet);
        r.cmd("MAIL FROM:<s@b.test>\r\n");
        r.cmd("RCPT TO:<6@x.test>\r\n");
        EXPECT_EQ(r.cmd("DATA\r\n"), "354 Enter mail \".\" ends\r\n");
        // The end of this block destroys the client and closes the socket without a final dot, so
        // the half mail must be dropped.
        r.send("Subject: cut\r\n\r\nhalf a mail\r\n");
    }
    {
        SCOPED_TRACE("5,000 recipients: 1,000 taken, then 452");
        Raw r(ports_.plain);
        ASSERT_EQ(r.line(), greet);
        EXPECT_EQ(r.cmd("MAIL FROM:<s@b.test>\r\n"), "250 ok\r\n");
        std::string all;
        // All commands go out in one write before a single reply is read, so the server also has
        // to work through a long pipeline.
        for (int i = 0; i < 5000; i++)
            all += "RCPT TO:<" + std::to_string(10000 + i) + "@x.test>\r\n";
        ASSERT_TRUE(r.send(all));
        int ok = 0, full = 0, other = 0;
        // One reply is read per command; a missing one comes back as "" and is counted under
        // other.
        for (int i = 0; i < 5000; i++) {
            std::string l = r.line();
            if (l == "250 ok\r\n")
                ok++;
            else if (l == "452 Too many recipients\r\n")
                full++;
            else
                other++;
        }
        EXPECT_EQ(ok, 1000);
        EXPECT_EQ(full, 4000);
        EXPECT_EQ(other, 0);
        // Discards the 1000 recipients taken, so that none of them adds a mail to the count at the
        // end of the test.
        EXPECT_EQ(r.cmd("RSET\r\n"), "250 Reset state\r\n");
        EXPECT_EQ(r.cmd("QUIT\r\n"), "221 Closing connection\r\n");
    }
    {
        SCOPED_TRACE("NUL bytes end a line like a line feed");
        Raw r(ports_.plain);
        ASSERT_EQ(r.line(), greet);
        // The length 27 is given because a string made from the bare literal would stop at the
        // NUL. The NUL divides it into NOOP and MAIL, so two replies come: cmd() returns the
        // first, line() the second.
        EXPECT_EQ(r.cmd(std::string("NOOP\0MAIL FROM:<s@b.test>\r\n", 27)), "250 ok\r\n");
        EXPECT_EQ(r.line(), "250 ok\r\n");
        // The three NULs and the CRLF make empty lines, which get no reply. The NUL inside the
        // address cuts the command in two: "RCPT TO:<1" is a syntax error and "@x.test>" is an
        // unknown command.
        EXPECT_EQ(r.cmd(std::string("\0\0\0\r\nRCPT TO:<1\0@x.test>\r\n", 26)),
                  "555 syntax error\r\n");
        EXPECT_EQ(r.line(), "502 Command unrecognized\r\n");
        EXPECT_EQ(r.cmd("QUIT\r\n"), "221 Closing connection\r\n");
    }
    {
        SCOPED_TRACE("broken Base64 in AUTH LOGIN");
        Raw r(ports_.xauth);
        ASSERT_EQ(r.line(), greet);
        EXPECT_EQ(r.cmd("AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
        // The unreadable user name is not refused at once; the server asks for the password and
        // refuses after the second answer.
        EXPECT_EQ(r.cmd("%%%%====\r\n"), "334 UGFzc3dvcmQ6\r\n");
        EXPECT_EQ(r.cmd("\xff\x80=\r\n"), "535 auth failure\r\n");
        // The challenge behind the code differs each time, so just the code is compared.
        EXPECT_EQ(r.cmd("AUTH CRAM-MD5\r\n").substr(0, 4), "334 ");
        EXPECT_EQ(r.cmd("bm9ibGFuaw==\r\n"), "535 auth failure\r\n");
        EXPECT_EQ(r.cmd("MAIL FROM:<s@b.test>\r\n"), "530 Authentication required\r\n");
        EXPECT_EQ(r.cmd("QUIT\r\n"), "221 Closing connection\r\n");
    }
    {
        SCOPED_TRACE("a garbage TLS handshake: closed");
        Raw r(ports_.tls);
        ASSERT_EQ(r.line(), greet);
        EXPECT_EQ(r.cmd("STARTTLS\r\n"), "220 Ready to start TLS\r\n");
        r.send(std::string("\x16\x03\x01\x00\x05garbage and more garbage\r\n"));
        EXPECT_TRUE(r.closes(20000));
    }
    // none of it was queued; a good mail still goes through
    std::string got = transaction(ports_.plain, "s@b.test", {"<7@x.test>"}, "\r\nafter");
    EXPECT_NE(got.find("250 Message accepted"), std::string::npos) << got;
    std::vector<std::string> mails = mails_after(before, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("after"), std::string::npos);
    std::this_thread::sleep_for(1s);
    // Exactly one mail more than at the start: a mail queued by one of the refused sessions would
    // raise the count.
    EXPECT_EQ(peer_->mails().size(), before + 1);
}

// A delivery status report
std::string dsn_mail(const std::string &envid, const std::string &recipients)
{
    // The recipients text is one or more results of dsn_rcpt(). Each begins with a CRLF, which
    // makes the empty line between the fields of the message and each recipient's group. The last
    // boundary has no line end, since transaction() adds it.
    return "From: mailer@x.test\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain\r\n\r\nnotice\r\n"
           "--b1\r\nContent-Type: message/delivery-status\r\n\r\n"
           "Reporting-MTA: dns; mx.x.test\r\nOriginal-Envelope-ID: " +
           envid + "\r\n" + recipients + "\r\n--b1--";
}

// The fields of one recipient in a delivery status part. An empty action leaves the Action field
// out. Status is 2.0.0 whatever the action, so a report of failure can come from the Action alone.
std::string dsn_rcpt(const std::string &addr, const std::string &action)
{
    std::string b =
        "\r\nOriginal-Recipient: rfc822;" + addr + "\r\nFinal-Recipient: rfc822;" + addr;
    if (!action.empty())
        b += "\r\nAction: " + action;
    return b + "\r\nStatus: 2.0.0\r\n";
}

// Delivery status reports become reports, judged by each recipient's
// Action, and are answered "250 ok" without an entry.
TEST_F(SmtpServerTest, DeliveryStatusReports)
{
    struct Case {
        const char *name;
        std::string mail;
        std::vector<std::string> reports; // "<id> to <addr>: status <n>"
    };
    // The number expected in the log follows the Action: 1 for delivered, 3 for failed, also with
    // "(3)" behind it, 10 for relayed in whatever case it is written, and -1 for delayed. A
    // recipient without an Action counts as delivered. The fourth mail has two recipients and must
    // give a line for each.
    const std::vector<Case> cases = {
        {"delivered", dsn_mail("QE2001", dsn_rcpt("r1@x.test", "delivered")),
         {"`QE2001' to `r1@x.test': status 1"}},
        {"failed", dsn_mail("QE2002", dsn_rcpt("r2@x.test", "failed")),
         {"`QE2002' to `r2@x.test': status 3"}},
        {"failed (3) as the SMTP client writes it",
         dsn_mail("QE2003", dsn_rcpt("r3@x.test", "failed (3)")),
         {"`QE2003' to `r3@x.test': status 3"}},
        {"relayed, and no Action", dsn_mail("QE2004", dsn_rcpt("r4@x.test", "Relayed") +
                                                          dsn_rcpt("r5@x.test", "")),
         {"`QE2004' to `r4@x.test': status 10", "`QE2004' to `r5@x.test': status 1"}},
        {"delayed: no report", dsn_mail("QE2005", dsn_rcpt("r6@x.test", "delayed")),
         {"`QE2005' to `r6@x.test': status -1"}},
        {"an id without QE: none", dsn_mail("2006", dsn_rcpt("r7@x.test", "delivered")), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = peer_->mails().size();
        std::string got = transaction(ports_.plain, "mailer@x.test", {"<9@x.test>"}, c.mail);
        EXPECT_EQ(got, "250 ok\r\n250 ok\r\n354 Enter mail \".\" ends\r\n250 ok\r\n");
        std::string id = c.reports.empty() ? "2006" : "";
        // Waits for the line about the last recipient of the mail, so that the lines for those
        // before it are expected in the same log text. The mail with an id that is not accepted is
        // awaited by the message that says so.
        const std::string awaited = c.reports.empty()
                                        ? "message id doesn't start with QE: 2006"
                                        : "report for " + c.reports.back();
        std::string log;
        // Each try reads the log anew, and the last text read is the one examined below, also
        // after a timeout.
        zorvtest::eventually([&] {
            log = gw_->log("debug");
            return log.find(awaited) != std::string::npos;
        }, 10s);
        for (const std::string &r : c.reports)
            EXPECT_NE(log.find("report for " + r), std::string::npos) << r;
        if (!id.empty()) {
            EXPECT_NE(log.find("message id doesn't start with QE: 2006"), std::string::npos);
            EXPECT_EQ(log.find("report for `2006'"), std::string::npos);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(peer_->mails().size(), before);
    }
}

// Recipients the framework refuses are listed with their code in the
// reply, in recipient order; when all are refused the reply is 554.
TEST_F(SmtpServerTest, RefusedRecipients)
{
    size_t before = peer_->mails().size();
    // The 222 is routed to the connector with a queue size of 0. RCPT still answers "250 ok" for
    // it: the refusal comes with the final reply, where -17 stands in the place of its id, between
    // those of 111 and 333.
    std::string got = transaction(ports_.refusing, "s@b.test",
                                  {"<111@x.test>", "<222@x.test>", "<333@x.test>"}, "\r\nthree");
    EXPECT_TRUE(std::regex_match(
        got, std::regex("(250 ok\r\n){4}354 Enter mail \".\" ends\r\n"
                        "250 Message accepted \\(id=\\d+,-17,\\d+\\)\r\n")))
        << got;
    std::vector<std::string> mails = mails_after(before, 2);
    EXPECT_EQ(mails.size(), 2u);
    EXPECT_NE(mail_to(mails, "111"), "");
    EXPECT_NE(mail_to(mails, "333"), "");
    // Both addresses must be refused, so the route "%222" is expected to take 2222 as well as 222.
    got = transaction(ports_.refusing, "s@b.test", {"<222@x.test>", "<2222@x.test>"}, "\r\nnone");
    EXPECT_EQ(got, "250 ok\r\n250 ok\r\n250 ok\r\n354 Enter mail \".\" ends\r\n"
                   "554 no valid recipients\r\n");
    // Leaves time for a stray mail; the count must still be that of the two accepted recipients
    // above.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(peer_->mails().size(), before + 2);
}

} // namespace

// ---- an MMS mail on a connector of its own ---------------------------------------------------

#include "mm1.h"
#include "qap.h"
#include "qapio.h"
#include "qapsession.h"
#include "vbuf.h"

namespace {

// A mail with a text and an image part on a connector whose messages are
// MMS: the entry gets its Content-Type header field and its binary body
// of the two parts, and is routed (held for bob on a management
// connector, where the test fetches it) instead of refused with 11.
TEST(SmtpServerMms, MailWithTextAndImageBecomesAnMms)
{
    // A Gateway with two connectors: M makes MMS entries from mails, and HOLD is where bob fetches
    // them with a QAP session.
    const int smtp = zorvtest::free_tcp_port(), hold = zorvtest::free_tcp_port();
    const std::string conf =
        "CONNECTOR M <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(smtp) +
        "\nINSTANCES=2\nROUTING=routes\nDEFAULT_MSGTYPE=MMS\nREGEXP_DESTADDR_IN=s/@x\\.test//\n>\n"
        "CONNECTOR HOLD <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(hold) +
        "\nINSTANCES=2\nUSERS=users\n>\n";
    // The last byte 0x65 keeps the key apart from the suite's. It equals test_key() + 1 of the
    // user database test, which does no harm as long as both Gateways do not live at the same
    // time; each is local to its test.
    Gateway gw(0x5f000000 | ((getpid() & 0xffff) << 8) | 0x65, conf, std::string("bob b-secret\n"));
    ASSERT_TRUE(zorvtest::write_file(gw.dir().file("routes"), "M HOLD USERNAME=bob\n"));
    ASSERT_TRUE(gw.start()) << gw.output() << gw.log("general");
    ASSERT_TRUE(zorvtest::eventually([&] {
        int fd = zorvtest::socket_to(smtp);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }, 30s));
    // a 1x1 GIF
    const std::string gif64 = "R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=";
    std::string got = transaction(
        smtp, "s@b.test", {"<4670000001@x.test>"},
        "From: s@b.test\r\nSubject: pic\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"mb\"\r\n\r\n"
        "--mb\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nhello there\r\n"
        "--mb\r\nContent-Type: image/gif; name=\"dot.gif\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"dot.gif\"\r\n\r\n" + gif64 + "\r\n--mb--");
    EXPECT_NE(got.find("250 Message accepted"), std::string::npos) << got;

    std::unique_ptr<zorvtest::QapSession> bob;
    // Each try uses a new session, and one that cannot connect or log on is thrown away. bob is
    // set on success alone, so it is not null behind the ASSERT. This also covers the wait for the
    // second port, which was not tried above.
    ASSERT_TRUE(zorvtest::eventually([&] {
        auto s = std::make_unique<zorvtest::QapSession>();
        if (!s->open(hold) || !s->logon("bob", "b-secret"))
            return false;
        bob = std::move(s);
        return true;
    }, 30s));
    zorvtest::QapFrame entry;
    // The entry reaches HOLD some time after the mail was accepted. Until then the answer has no
    // id and the question is repeated; the last answer is kept for the checks below.
    EXPECT_TRUE(zorvtest::eventually([&] {
        entry = bob->call(QAP_OP_GETFIRSTMESSAGE, {});
        return !entry.get(QAP_OPTION_ID).empty();
    }, 30s)) << gw.log("general");
    EXPECT_EQ(entry.get(QAP_OPTION_MSGTYPE), "7");
    EXPECT_EQ(entry.get(QAP_OPTION_DESTADDR), "4670000001");
    // Content-Type application/vnd.wap.multipart.mixed: no SMIL part
    EXPECT_EQ(entry.get(QAP_OPTION_HEADER), "\x84\xA3");
    // MESSAGE comes as hexadecimal text: the binary body, two parts
    std::string hexbody = entry.get(QAP_OPTION_MESSAGE), body;
    // Two digits make one byte, so "4749" becomes "GI". The condition leaves out a single digit at
    // the end instead of reading past it.
    for (size_t i = 0; i + 1 < hexbody.size(); i += 2)
        body += (char)strtol(hexbody.substr(i, 2).c_str(), nullptr, 16);
    ASSERT_FALSE(body.empty());
    mms_t *mms = mms_create();
    // Appended with its length, as the binary body may contain NUL bytes.
    vbuf_append2(mms->body->body, body.data(), (int)body.size());
    // The parser returns the number of parts. This has to be an ASSERT, because the lines below
    // fetch the parts 0 and 1 and use them without a null check.
    ASSERT_EQ(mms_parse_binarybody(mms), 2) << hexbody;
    auto *text = (mimepart_t *)pbuf_getat(mms->body->parts, 0);
    auto *image = (mimepart_t *)pbuf_getat(mms->body->parts, 1);
    EXPECT_STREQ(text->content_type, "text/plain");
    // Position 0 means that the part begins with the text; a line end behind it is allowed.
    EXPECT_EQ(std::string(vbuf_notnull(text->body), text->body->len).find("hello there"), 0u);
    EXPECT_STREQ(image->content_type, "image/gif");
    EXPECT_STREQ(image->name, "dot.gif");
    // The mail carried the image in Base64, so the plain signature at the start shows that the
    // part was decoded.
    EXPECT_EQ(std::string(vbuf_notnull(image->body), 6), "GIF89a");
    mms_destroy(mms);
    // Confirms the message under its id with return code 0. Then the session is closed, before the
    // Gateway is stopped.
    bob->call(QAP_OP_CONFIRMMESSAGE,
              {{QAP_OPTION_ID, entry.get(QAP_OPTION_ID)}, {QAP_OPTION_RETCODE, "0"}});
    bob.reset();
    EXPECT_EQ(gw.stop(), 0) << gw.output();
}

} // namespace
