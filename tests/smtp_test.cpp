// The SMTP client's command layer against scripted servers on loopback TCP,
// byte for byte: the extensions read from EHLO, the log-on paths (HELO
// fallback, TLS demanded or asked for, AUTH PLAIN, LOGIN and CRAM-MD5 with
// RFC 2195's example), the envelope parameters, the final reply to the
// data, replies that come late or never end, and the retry decision.
// Secrets appear in no log.
// zorv-real: smtp
#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connector.h"
#include "connectorutil.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "smtp.h"
#include "smtppeer.h"
#include "tcp.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using zorvtest::SmtpPeer;

// A server whose replies the test sets per command verb (the first word,
// upper case); unknown commands get 250.
class Replies {
public:
    // The verb comes by value and is folded to upper case here, as operator() folds what it looks
    // up, so "dGlt" and "DGLT" are the same key. Setting a verb again replaces its reply.
    void set(std::string verb, SmtpPeer::Reply r)
    {
        for (char &ch : verb)
            ch = (char)toupper((unsigned char)ch);
        std::lock_guard<std::mutex> g(lock_);
        map_[verb] = std::move(r);
    }
    // Fills only the first text of the Reply; delay, close and endless keep their defaults.
    void set(const std::string &verb, const std::string &text) { set(verb, SmtpPeer::Reply{text}); }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        map_.clear();
    }
    SmtpPeer::Reply operator()(const std::string &line)
    {
        std::string verb = line.substr(0, line.find_first_of(" :"));
        for (char &ch : verb)
            ch = (char)toupper((unsigned char)ch);
        std::lock_guard<std::mutex> g(lock_);
        auto it = map_.find(verb);
        // A reply set by the test comes before the defaults below, which is how a test can refuse
        // DATA with 503.
        if (it != map_.end())
            return it->second;
        if (verb == "DATA")
            return {"354 go ahead\r\n"};
        return {"250 ok\r\n"};
    }

private:
    // Guards map_ in set(), clear() and operator(). The reply is returned as a copy made while the
    // lock is held, so a later set() cannot change it under the reader.
    std::mutex lock_;
    std::map<std::string, SmtpPeer::Reply> map_;
};

// The defaults mean no TLS, no log-on and both flags off. For xauth null and "" differ: null asks
// for no log-on, while "" asks for one and leaves the method to the client.
struct Config {
    // 0 is no TLS, 1 asks for it and 2 demands it. Against a server without STARTTLS, 1 lets a
    // session without AUTH go on in clear, while 2 fails with 454.
    int tls = 0;
    const char *xauth = nullptr;
    const char *user = nullptr;
    const char *pass = nullptr;
    bool dsn = false;
    bool mx = false;
};

// Gives each test a fresh connector, one child and a scripted peer. A test sets replies_ and the
// configuration, connects, calls the smtp functions on cc_, and compares what they return with the
// transcript the peer kept.
class SmtpSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("mail-out");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_SMTP;
        connector_add(c_);
        configure({});
        connector_setflags(c_, 0, CONN_F_PDULOG);
        connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
        // Installs the connector's SMTP hooks; RetryDecisionByReplyCode checks two of them.
        smtp_func_setup(c_);
        cc_ = connector_createchild(c_);
        // The peer gets a reference, so a replies_.set() made later in a test changes what a
        // running session is answered.
        peer_ = std::make_unique<SmtpPeer>(std::ref(replies_));
        ASSERT_GT(peer_->port(), 0);
    }

    // Takes things down in reverse: the connection is closed while cc_ still exists, then the peer
    // and the connectors go, and the log service goes last so that the earlier steps can still
    // log.
    void TearDown() override
    {
        disconnect();
        peer_.reset();
        zorvtest::release_connectors();
        log_.reset();
    }

    // Writes all the settings, nulls included, and sets or clears both flags, so nothing carries
    // over from the previous case of a table. The strings are duplicated, so the caller's need not
    // outlive the call.
    void configure(const Config &cfg)
    {
        connconf_t *d = connector_conf_begin(c_);
        d->tls = cfg.tls;
        d->xauth = cfg.xauth ? xstrdup(cfg.xauth) : nullptr;
        d->authusername = cfg.user ? xstrdup(cfg.user) : nullptr;
        d->authpassword = cfg.pass ? xstrdup(cfg.pass) : nullptr;
        connector_conf_publish(c_);
        // Follows each publish in these tests, before the code under test reads the settings
        // again.
        connector_pins_renew();
        (cfg.dsn ? connector_setflags : connector_clearflags)(c_, 0, CONN_F_DSN);
        (cfg.mx ? connector_setflags : connector_clearflags)(c_, 0, CONN_F_MX);
    }

    // greeting: read the greeting here (the log-on reads it itself)
    void connect(bool greeting = true)
    {
        // The child has one FD and connected_ stands for one connection, so an open one is closed
        // before the next is made.
        disconnect();
        vbuf_t port;
        vbuf_init0(&port);
        vbuf_appendint(&port, peer_->port());
        int fd = tcp_make_connection("127.0.0.1", &port);
        vbuf_freeptr(&port);
        // A failed assertion leaves this helper but not the calling test; connected_ is still
        // false then, so disconnect() does nothing.
        ASSERT_GE(fd, 0);
        fd_fb_create(cc_->FD, fd);
        // Set before the greeting is read, so that the socket is closed at tear-down even when the
        // greeting is not the expected 220.
        connected_ = true;
        // The greeting has to be consumed by someone, or it would be taken for the reply to the
        // first command. Tests of smtp_login() pass false, as that function reads it and must see
        // a 554.
        if (greeting) {
            int cmd = 0;
            smtp_readcmd(cc_, &cmd, nullptr);
            ASSERT_EQ(cmd, 220);
        }
    }

    void disconnect()
    {
        if (!connected_)
            return;
        // The first release gives back the reference taken here, the second the one held since
        // fd_fb_create() in connect().
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        connected_ = false;
    }

    // one command and its reply, as the layer reads it
    int ask(const std::string &line, int tenths = 300)
    {
        // The line is written as it stands, so the caller must end it with CRLF.
        EXPECT_EQ(smtp_write(cc_, line.c_str(), -1), 0);
        int cmd = 0;
        deadline_t d;
        // The limit is in tenths of a second, 300 being 30 seconds, and starts after the write. It
        // is one deadline for the whole reply, not one per line.
        deadline_init(tenths, &d);
        smtp_readcmdt(cc_, &cmd, nullptr, &d);
        return cmd;
    }

    // Joins the files of the log directory, skipping dot files. A directory that cannot be opened
    // gives an empty string, so a test that looks for the absence of a text must also check that
    // something was logged.
    std::string all_logs()
    {
        std::string all;
        DIR *d = opendir(dir_.path().c_str());
        if (!d)
            return all;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                all += zorvtest::read_file(dir_.file(e->d_name));
        closedir(d);
        return all;
    }

    // Declared first and so destroyed last: the log service writes into this directory.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    // Must be declared before peer_, which refers to it, so that it outlives the peer.
    Replies replies_;
    std::unique_ptr<SmtpPeer> peer_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    bool connected_ = false;
};

// Repeats EHLO in one session with a different extension line each time. Keywords match in upper
// case only, "AUTH=" counts like "AUTH ", DSN counts only when the connector has it on, and the
// SIZE value may be hexadecimal: 0x400 gives 1024.
TEST_F(SmtpSessionTest, ExtensionsOfTheEhloReply)
{
    const struct {
        const char *line; // one extension line of the reply
        bool dsn;         // the connector's DSN
        int bits;
        size_t size;
    } cases[] = {
        {"AUTH PLAIN LOGIN", false, SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN, 0},
        {"AUTH=PLAIN LOGIN", false, SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN, 0},
        {"AUTH CRAM-MD5 DIGEST-MD5", false, SMTP_AUTH_CRAM, 0},
        {"auth plain login", false, 0, 0},
        {"AUTH", false, 0, 0},
        {"STARTTLS", false, SMTP_EXT_STARTTLS, 0},
        {"starttls", false, 0, 0},
        {"SMTPUTF8", false, SMTP_EXT_SMTPUTF8, 0},
        {"DSN", false, 0, 0},
        {"DSN", true, SMTP_EXT_DSN, 0},
        {"SIZE 0x400", false, 0, 1024},
        {"SIZE 35882577", false, 0, 35882577},
        {"SIZE", false, 0, 0},
        {"SIZE ", false, 0, 0},
        {"8BITMIME", false, 0, 0},
    };
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        configure({.dsn = c.dsn});
        // The tested line stands in the middle of a three-line reply, so the client has to read
        // past the first line and up to "250 HELP" to find it.
        replies_.set("EHLO", std::string("250-peer.test greets you\r\n250-") + c.line +
                                 "\r\n250 HELP\r\n");
        // Both fields start with values no case expects, so an expected 0 proves that smtp_helo()
        // resets them instead of leaving the previous state.
        cc_->authprotocols = -1;
        cc_->max_message_size = 7;
        int cmd = 0;
        vbuf_t domain;
        vbuf_init0(&domain);
        ASSERT_EQ(smtp_helo(cc_, &cmd, &domain), 0);
        EXPECT_EQ(cmd, 250);
        EXPECT_STREQ(vbuf_notnull(&domain), "localhost.localdomain");
        vbuf_freeptr(&domain);
        EXPECT_EQ(cc_->authprotocols, c.bits);
        EXPECT_EQ(cc_->max_message_size, c.size);
    }
    // EHLO was accepted in all the cases, so the fallback to HELO must not have been used.
    EXPECT_EQ(peer_->transcript().find("HELO"), std::string::npos);
}

// RFC 2195's example
const char kCramChallenge[] = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
// Valid only for this challenge with user "tim" and password "tanstaaftanstaaf", as the CRAM-MD5
// cases configure them; changing one of the three calls for another response.
const char kCramResponse[] = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

// Runs smtp_login() on a new connection per case and compares the whole dialogue, so a command too
// many fails as well as one missing. That is how the kept-back cases prove that no AUTH line was
// sent.
TEST_F(SmtpSessionTest, LogOnPaths)
{
    const std::string noauth = "250-peer.test\r\n250 SIZE 1000\r\n";
    const std::string all = "250-peer.test\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n";
    const std::string login = "250-peer.test\r\n250 AUTH=LOGIN\r\n";
    const std::string plain = "250-peer.test\r\n250 AUTH PLAIN\r\n";
    const struct {
        const char *name;
        Config cfg;
        const char *greeting;
        std::string ehlo; // reply to EHLO
        // On failure err is the server's code (554, 500), 454 when TLS was wanted for the log-on
        // but not offered, or -1 when the client itself gives up, as for a method not offered or a
        // missing user name.
        int rc, err;
        // Without the final QUIT, which the comparison adds.
        std::string transcript;
    } cases[] = {
        {"plain session", {}, "220 hi\r\n", noauth, 0, 0, "EHLO localhost.localdomain\n"},
        {"greeting refused", {}, "554 go away\r\n", noauth, -1, 554, ""},
        {"EHLO refused: HELO", {}, "220 hi\r\n", "500 what\r\n", 0, 0,
         "EHLO localhost.localdomain\nHELO localhost.localdomain\n"},
        {"EHLO refused with XAUTH", {.xauth = "", .user = "u", .pass = "p"}, "220 hi\r\n",
         "500 what\r\n", -1, 500, "EHLO localhost.localdomain\n"},
        {"EHLO refused with TLS", {.tls = 1}, "220 hi\r\n", "500 what\r\n", -1, 500,
         "EHLO localhost.localdomain\n"},
        {"TLS 2 without STARTTLS", {.tls = 2, .xauth = "PLAIN", .user = "u", .pass = "p"},
         "220 hi\r\n", plain, -1, 454, "EHLO localhost.localdomain\n"},
        {"TLS 1 without STARTTLS, no AUTH", {.tls = 1}, "220 hi\r\n", noauth, 0, 0,
         "EHLO localhost.localdomain\n"},
        {"TLS 1 without STARTTLS, LOGIN kept back",
         {.tls = 1, .xauth = "LOGIN", .user = "tim", .pass = "s3/c@r:e%t"}, "220 hi\r\n", login, -1,
         454, "EHLO localhost.localdomain\n"},
        {"TLS 1 without STARTTLS, PLAIN chosen and kept back",
         {.tls = 1, .xauth = "", .user = "tim", .pass = "s3/c@r:e%t"}, "220 hi\r\n", plain, -1, 454,
         "EHLO localhost.localdomain\n"},
        {"AUTH PLAIN", {.xauth = "plain", .user = "tim", .pass = "s3/c@r:e%t"}, "220 hi\r\n", plain,
         0, 0, "EHLO localhost.localdomain\nAUTH PLAIN dGltAHRpbQBzMy9jQHI6ZSV0\n"},
        {"AUTH LOGIN", {.xauth = "LOGIN", .user = "tim", .pass = "s3/c@r:e%t"}, "220 hi\r\n", login,
         0, 0, "EHLO localhost.localdomain\nAUTH LOGIN\ndGlt\nczMvY0ByOmUldA==\n"},
        {"CRAM-MD5 chosen", {.xauth = "", .user = "tim", .pass = "tanstaaftanstaaf"}, "220 hi\r\n",
         all, 0, 0,
         std::string("EHLO localhost.localdomain\nAUTH CRAM-MD5\n") + kCramResponse + "\n"},
        {"CRAM-MD5 in clear with TLS 1",
         {.tls = 1, .xauth = "CRAM-MD5", .user = "tim", .pass = "tanstaaftanstaaf"}, "220 hi\r\n",
         all, 0, 0,
         std::string("EHLO localhost.localdomain\nAUTH CRAM-MD5\n") + kCramResponse + "\n"},
        {"method not offered", {.xauth = "CRAM-MD5", .user = "tim", .pass = "x"}, "220 hi\r\n",
         plain, -1, -1, "EHLO localhost.localdomain\n"},
        {"unknown method", {.xauth = "NTLM", .user = "tim", .pass = "x"}, "220 hi\r\n", all, -1, -1,
         "EHLO localhost.localdomain\n"},
        {"no user name", {.xauth = "PLAIN", .pass = "x"}, "220 hi\r\n", plain, -1, -1,
         "EHLO localhost.localdomain\n"},
    };
    replies_.set("AUTH", "235 welcome\r\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.cfg);
        peer_->set_greeting(c.greeting);
        replies_.set("EHLO", c.ehlo);
        replies_.set("HELO", "250 hello\r\n");
        // LOGIN asks twice, CRAM-MD5 once with the example's challenge
        bool cram = c.transcript.find("CRAM") != std::string::npos;
        // CRAM-MD5 is recognised by the expected transcript, LOGIN by the configured method in any
        // letter case. For LOGIN the dialogue is 334 to AUTH, 334 to the user name line "dGlt" and
        // 235 to the password line; PLAIN gets its 235 at once.
        replies_.set("AUTH", cram ? std::string("334 ") + kCramChallenge + "\r\n"
                                  : std::string(c.cfg.xauth && !strcasecmp(c.cfg.xauth, "LOGIN")
                                                    ? "334 VXNlcm5hbWU6\r\n"
                                                    : "235 welcome\r\n"));
        replies_.set("DGLT", "334 UGFzc3dvcmQ6\r\n");
        // The client's line "czMvY0ByOmUldA==" in upper case. It holds no space or colon, so the
        // whole line including "==" is the key.
        replies_.set("CZMVY0BYOMULDA==", "235 welcome\r\n");
        replies_.set(kCramResponse, "235 welcome\r\n");
        // Empties the transcript before the new session; the previous one is complete by now, as
        // its QUIT was waited for.
        peer_->clear();
        connect(false);
        // A known starting state: BOUND afterwards is the work of smtp_login(), and a failed
        // log-on must leave the state as it was.
        cc_setstate(cc_, ZORVTHREADSTATE_CONNECTED);
        // No case expects 7, so err must be written on success too.
        int err = 7;
        EXPECT_EQ(smtp_login(cc_, &err), c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(cc_getstate(cc_), c.rc == 0 ? ZORVTHREADSTATE_BOUND : ZORVTHREADSTATE_CONNECTED);
        // Works after a failed log-on as well; after the 554 greeting QUIT is the only line sent.
        EXPECT_EQ(smtp_quit(cc_), 0);
        // The peer records lines as they arrive, so the transcript is compared only once the last
        // one is in.
        ASSERT_TRUE(peer_->wait_for("QUIT\n"));
        EXPECT_EQ(peer_->transcript(), c.transcript + "QUIT\n");
        disconnect();
    }
}

// The AUTH argument and the LOGIN lines are masked in the PDU log; the
// password (characters that mislead parsers) and its Base64 form appear in
// no log at DEBUG2.
TEST_F(SmtpSessionTest, SecretsMaskedInEveryLog)
{
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    xloglevel = XLOG_DEBUG2;
    const std::string secret = "s3/c@r:e%t";
    for (const char *method : {"PLAIN", "LOGIN"}) {
        configure({.xauth = method, .user = "tim", .pass = secret.c_str()});
        replies_.set("EHLO", "250 AUTH PLAIN LOGIN\r\n");
        replies_.set("AUTH", std::string(method) == "LOGIN" ? "334 VXNlcm5hbWU6\r\n" : "235 ok\r\n");
        replies_.set("DGLT", "334 UGFzc3dvcmQ6\r\n");
        replies_.set("CZMVY0BYOMULDA==", "235 welcome\r\n");
        connect(false);
        int err = 0;
        // The log-on has to succeed, or the secrets would not have been sent and their absence
        // from the logs would prove nothing.
        ASSERT_EQ(smtp_login(cc_, &err), 0) << method;
        disconnect();
    }
    auto pdu = log_->texts("pdu.mail-out");
    std::vector<std::string> writes;
    for (const auto &l : pdu)
        if (l.find(" Write ") != std::string::npos)
            writes.push_back(l);
    // For PLAIN the secret stands on the AUTH line, so its argument is masked. For LOGIN the AUTH
    // line holds none and is logged whole, while the two answers, user name and password, are
    // masked entirely.
    EXPECT_EQ(writes, (std::vector<std::string>{
                          "(mail-out,0) Write EHLO localhost.localdomain",
                          "(mail-out,0) Write AUTH PLAIN ***",
                          "(mail-out,0) Write EHLO localhost.localdomain",
                          "(mail-out,0) Write AUTH LOGIN",
                          "(mail-out,0) Write ***",
                          "(mail-out,0) Write ***",
                      }));
    std::string logs = all_logs();
    EXPECT_NE(logs.find("Got cmd3 = 235"), std::string::npos) << "the debug log was written";
    // The password itself, its line in AUTH LOGIN and the argument of AUTH PLAIN, the latter two
    // as they stand in the transcripts of LogOnPaths.
    for (const char *form : {"s3/c@r:e%t", "czMvY0ByOmUldA==", "dGltAHRpbQBzMy9jQHI6ZSV0"})
        EXPECT_EQ(logs.find(form), std::string::npos) << form;
}

// Compares the MAIL and RCPT lines with what was configured, offered and asked for. DSN parameters
// need both the connector's DSN and the server's, and are left out for message type 5, a report.
TEST_F(SmtpSessionTest, EnvelopeParameters)
{
    const struct {
        const char *name;
        bool dsn_conf;     // the connector's DSN
        bool dsn_offered;  // the server's DSN line
        bool utf8_offered; // the server's SMTPUTF8
        bool utf8_needed;
        // With DSN in use, dlr 1 gives NOTIFY=SUCCESS,FAILURE and 0 gives NOTIFY=NEVER.
        int msgtype, dlr;
        // 0 adds no SIZE parameter.
        size_t size;
        std::map<int, std::string> options;
        const char *mail, *rcpt;
    } cases[] = {
        {"plain", false, false, false, false, 1, 0, 0, {},
         "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>"},
        {"DSN offered, not configured", false, true, false, false, 1, 1, 0, {},
         "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>"},
        {"DSN with the message id", true, true, false, false, 1, 0, 0, {},
         "MAIL FROM:<a@x.test> RET=HDRS ENVID=QE42", "RCPT TO:<b@y.test> NOTIFY=NEVER ORCPT=rfc822;b@y.test"},
        {"DSN with SCTS, RET and DLRADDRESS", true, true, false, false, 1, 1, 0,
         {{QAP_OPTION_SCTS, "env-1"}, {QAP_OPTION_SMTP_RET, "FULL"},
          {QAP_OPTION_DLRADDRESS, "rfc822;orig@y.test"}},
         "MAIL FROM:<a@x.test> RET=FULL ENVID=env-1",
         "RCPT TO:<b@y.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;orig@y.test"},
        {"DSN with MESSAGEIDIN", true, true, false, false, 1, 0, 0,
         {{QAP_OPTION_MESSAGEIDIN, "in-7"}}, "MAIL FROM:<a@x.test> RET=HDRS ENVID=in-7",
         "RCPT TO:<b@y.test> NOTIFY=NEVER ORCPT=rfc822;b@y.test"},
        {"no DSN for a report", true, true, false, false, 5, 1, 0, {}, "MAIL FROM:<a@x.test>",
         "RCPT TO:<b@y.test>"},
        {"SMTPUTF8 needed and offered", false, false, true, true, 1, 0, 0, {},
         "MAIL FROM:<a@x.test> SMTPUTF8", "RCPT TO:<b@y.test>"},
        {"SMTPUTF8 offered only", false, false, true, false, 1, 0, 0, {}, "MAIL FROM:<a@x.test>",
         "RCPT TO:<b@y.test>"},
        {"SIZE", false, false, false, false, 1, 0, 2048, {}, "MAIL FROM:<a@x.test> SIZE=2048",
         "RCPT TO:<b@y.test>"},
    };
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before smtp_helo(), which takes up the server's DSN line only if the connector
        // has DSN on at that time.
        configure({.dsn = c.dsn_conf});
        std::string ehlo = "250-peer.test\r\n";
        if (c.dsn_offered)
            ehlo += "250-DSN\r\n";
        if (c.utf8_offered)
            ehlo += "250-SMTPUTF8\r\n";
        replies_.set("EHLO", ehlo + "250 HELP\r\n");
        int cmd = 0;
        ASSERT_EQ(smtp_helo(cc_, &cmd, nullptr), 0);
        // Set after smtp_helo(), which overwrites authprotocols. The offer alone does not add
        // SMTPUTF8 to the MAIL line; the message must need it too.
        if (c.utf8_needed)
            cc_->authprotocols |= SMTP_EXT_NEED_UTF8;
        QE *qe = qe_create();
        // With neither SCTS nor MESSAGEIDIN among the options, the envelope id is made from the
        // entry's id: 42 becomes ENVID=QE42.
        qe->id_private = 42;
        snprintf(qe->id_s, sizeof qe->id_s, "42");
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, c.msgtype);
        for (const auto &[k, v] : c.options)
            qe_option_add(qe, k, v.c_str());
        vbuf_t from, to;
        vbuf_init0(&from);
        vbuf_init0(&to);
        vbuf_append(&from, "a@x.test");
        vbuf_append(&to, "b@y.test");
        // Drops the EHLO line, so that the transcript holds just MAIL and RCPT.
        peer_->clear();
        EXPECT_EQ(smtp_mail(cc_, qe, &from, &cmd, c.size), 0);
        EXPECT_EQ(smtp_rcpt(cc_, qe, &to, &cmd, c.dlr), 0);
        EXPECT_EQ(peer_->transcript(), std::string(c.mail) + "\n" + c.rcpt + "\n");
        vbuf_freeptr(&from);
        vbuf_freeptr(&to);
        qe_free0(qe);
    }
    // an empty recipient sends nothing
    QE *qe = qe_create();
    vbuf_t empty;
    vbuf_init0(&empty);
    peer_->clear();
    int cmd = 0;
    EXPECT_EQ(smtp_rcpt(cc_, qe, &empty, &cmd, 0), -1);
    EXPECT_EQ(cmd, -1);
    qe_free0(qe);
    // RSET gives the transcript a known end: as it is the only line there, the refused recipient
    // sent nothing.
    EXPECT_EQ(smtp_rset(cc_), 0);
    EXPECT_EQ(peer_->transcript(), "RSET\n");
}

// smtp_data() succeeds only when both the DATA command and the final dot are accepted, and cmd
// holds the code that decided it. The content goes out only after a 354.
TEST_F(SmtpSessionTest, DataAndItsFinalReply)
{
    const struct {
        const char *data_reply; // to DATA
        const char *dot_reply;  // to the final dot
        int rc, cmd;
        bool sent;
    } cases[] = {
        {"354 go\r\n", "250 queued\r\n", 0, 250, true},
        {"354 go\r\n", "552 too much\r\n", -1, 552, true},
        {"354 go\r\n", "451 later\r\n", -1, 451, true},
        {"503 bad sequence\r\n", "250 queued\r\n", -1, 503, false},
    };
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dot_reply);
        replies_.set("DATA", c.data_reply);
        // The final dot reaches the peer's script as a line of its own, so "." serves as its verb.
        replies_.set(".", c.dot_reply);
        peer_->clear();
        vbuf_t data;
        vbuf_init0(&data);
        // Has no line end after "body"; the client must add CRLF before the dot, as the expected
        // mail shows.
        vbuf_append(&data, "Subject: x\r\n\r\nbody");
        int cmd = 0;
        EXPECT_EQ(smtp_data(cc_, &data, &cmd), c.rc);
        EXPECT_EQ(cmd, c.cmd);
        vbuf_freeptr(&data);
        if (c.sent) {
            EXPECT_EQ(peer_->transcript(), "DATA\n.\n");
            EXPECT_EQ(peer_->mails(), std::vector<std::string>{"Subject: x\r\n\r\nbody\r\n"});
        } else {
            EXPECT_EQ(peer_->transcript(), "DATA\n");
        }
    }
}

// One deadline covers the whole reply; a reply cut off, over-long or
// without end fails without crash, and the session reads no further.
TEST_F(SmtpSessionTest, RepliesLateCutAndEndless)
{
    const struct {
        const char *name;
        // In order: text sent at once, text sent later, the delay in milliseconds, close after it,
        // and endless lines.
        SmtpPeer::Reply reply;
        // In tenths of a second: 5 is 0.5 s, well short of the 1500 ms delay, while 50 is 5 s and
        // leaves ample room for 100 ms.
        int tenths;
        // The code of the last line read in full, even if the reply was cut off after it (251,
        // 250). 0 is a line that does not start with a number, -1 no usable line.
        int cmd;
    } cases[] = {
        {"last line late", {"251-first\r\n251-second\r\n", "252 last\r\n", 1500}, 5, 251},
        {"no line in time", {"", "252 late\r\n", 1500}, 5, -1},
        {"in time", {"251-first\r\n", "252 last\r\n", 100}, 50, 252},
        {"garbage", {"garbage here\r\n"}, 50, 0},
        {"short line", {"25\r\n"}, 50, -1},
        {"close mid-reply", {"250-first\r\n", "", 0, true}, 50, 250},
        {"1 MB line", {"250 " + std::string(1024 * 1024 + 16, 'x') + "\r\n"}, 50, -1},
        {"endless 250- lines", {"", "", 0, false, true}, 300, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        replies_.set("NOOP", c.reply);
        // A new connection per case, or the late or endless rest of one reply would be read as the
        // answer to the next NOOP.
        connect();
        EXPECT_EQ(ask("NOOP\r\n", c.tenths), c.cmd);
        disconnect();
    }
}

// A 4xx code asks for a retry and raises the hold to 300 s, a 550 or 552 is final, and -1, 0 or
// 354 retries with the hold unchanged. With MX on, 454, 500 and 501 pause the domain and do not
// set CONNFAIL.
TEST_F(SmtpSessionTest, RetryDecisionByReplyCode)
{
    const struct {
        int status;
        bool mx;
        int flags;
        long hold; // seconds; RETRYTIME (60) unless a 4xx made it 300
    } cases[] = {
        {421, false, RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN, 300},
        {454, false, RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN | RETRY_FLAG_CONNFAIL, 300},
        {454, true, RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN, 300},
        {550, false, 0, 60},
        {552, false, 0, 60},
        {501, false, RETRY_FLAG_CONNFAIL, 60},
        {501, true, RETRY_FLAG_PAUSE_DOMAIN, 60},
        {500, true, RETRY_FLAG_PAUSE_DOMAIN, 60},
        {-1, false, RETRY_FLAG_RETRY, 60},
        {0, false, RETRY_FLAG_RETRY, 60},
        {354, false, RETRY_FLAG_RETRY, 60},
        {600, false, 0, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        configure({.mx = c.mx});
        // Flags and hold are reset so that each case shows the effect of its own call.
        cc_->retryflags = 0;
        cc_setholddelay(cc_, {60, 0});
        smtp_update_retries(cc_, 1, 0, c.status);
        EXPECT_EQ(cc_->retryflags, c.flags);
        EXPECT_EQ(cc_getholddelay(cc_).tv_sec, c.hold);
    }
    // installed by the set-up, with the logout
    EXPECT_EQ(c_->func_update_retries, smtp_update_retries);
    EXPECT_EQ(c_->func_logout, smtp_logout);
}

// Checks the order of the sources: authusername and authpassword win over the USERNAME and
// PASSWORD options. With neither set the user is null but the password is an empty string, so only
// the user tells whether credentials exist.
TEST_F(SmtpSessionTest, CredentialsAndDomain)
{
    const char *user, *pass;
    configure({});
    smtp_get_username_password(c_, &user, &pass);
    EXPECT_EQ(user, nullptr);
    EXPECT_STREQ(pass, "");
    EXPECT_STREQ(smtp_getmydomain(c_), "localhost.localdomain");
    connconf_t *d = connector_conf_begin(c_);
    connector_option_add(c_, QAP_OPTION_USERNAME, "opt-user");
    connector_option_add(c_, QAP_OPTION_PASSWORD, "opt-pass");
    connector_option_add(c_, QAP_OPTION_DOMAIN, "gw.example");
    connector_conf_publish(c_);
    connector_pins_renew();
    (void)d;
    smtp_get_username_password(c_, &user, &pass);
    EXPECT_STREQ(user, "opt-user");
    EXPECT_STREQ(pass, "opt-pass");
    EXPECT_STREQ(smtp_getmydomain(c_), "gw.example");
    d = connector_conf_begin(c_);
    d->authusername = xstrdup("x-user");
    d->authpassword = xstrdup("x-pass");
    // The option is present along with authusername, so "x-user" below shows which of the two
    // wins.
    connector_option_add(c_, QAP_OPTION_USERNAME, "opt-user");
    connector_conf_publish(c_);
    connector_pins_renew();
    smtp_get_username_password(c_, &user, &pass);
    EXPECT_STREQ(user, "x-user");
    EXPECT_STREQ(pass, "x-pass");
}

} // namespace
