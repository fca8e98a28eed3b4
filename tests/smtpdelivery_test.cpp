// Entries sent as mail to third-party servers started by the test on their
// own ports: a small server of Debian's python3-aiosmtpd (STARTTLS with an
// openssl test certificate, AUTH PLAIN and LOGIN, a SIZE limit) and
// Postfix's smtp-sink (a 552 reply to the final dot). What the servers
// received and what the sending reported: the SIZE refusal before any
// command, SIMULATE's envelope and RSET, SUBADDRESS in the envelope only,
// whole mail holding a line "." received whole, an MMS received as a MIME
// tree of its parts (read back by Python's email package) whether it is
// kept as a whole PDU or as its bare body, and the refusal of an MMS
// without content.
// zorv-real: smtp mapping
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <string>
#include <unistd.h>

#include "charset.h"
#include "childproc.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorutil.h"
#include "io.h"
#include "log.h"
#include "logtest.h"
#include "memory.h"
#include "mmsdocs.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "smtp.h"
#include "ssl.h"
#include "tcp.h"
#include "testutil.h"
#include "vbuf.h"
#include "wap.h"

namespace {

const char *const kAioServer = R"PY(
import sys, ssl, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, cert, key, limit = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
last_mail = sys.argv[5]

def out(*a):
    print(*a, flush=True)

class Handler:
    async def handle_MAIL(self, server, session, envelope, address, options):
        out("MAIL", address, *options)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        out("RCPT", address, *options)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_RSET(self, server, session, envelope):
        out("RSET")
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with open(last_mail, "wb") as f:
            f.write(envelope.original_content)
        out("DATA", "tls" if session.ssl else "clear", repr(envelope.original_content))
        return "250 OK"

def auth(server, session, envelope, mechanism, data):
    ok = (isinstance(data, LoginPassword) and data.login == b"tim"
          and data.password == b"s3/c@r:e%t")
    out("AUTH", mechanism, ok, "tls" if session.ssl else "clear")
    return AuthResult(success=ok)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
c = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx,
               authenticator=auth, auth_require_tls=False, data_size_limit=limit,
               server_hostname="peer.test")
c.start()
out("READY")
while True:
    time.sleep(3600)
)PY";

// The binary multipart body of an MMS: a text and a GIF image
std::string mms_body()
{
    zorvtest::Vbuf v;
    wap_encode_uintvar_integer(&v, 2);
    mms_append_part(&v, "Hello, world", 12, "hello", "text/plain");
    mms_append_part(&v, "GIF89a pixels", 13, "img", "image/gif");
    return v.str();
}

// An M-Send.req PDU of a multipart/mixed MMS with that body
std::string mms_pdu()
{
    return std::string("\x8C\x80\x98" "1\0\x8D\x90\x84\xA3", 9) + mms_body();
}

struct Settings {
    int tls = 0;
    const char *xauth = nullptr;
    int simulate = 0;
    const char *subaddress = nullptr;
    bool reject_empty = false;
};

class DeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        // entries release the MMS made for them, as in the daemon
        mm1_init();
    }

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
        smtp_func_setup(c_);
        cc_ = connector_createchild(c_);
    }

    void TearDown() override
    {
        disconnect();
        zorvtest::release_connectors();
        log_.reset();
    }

    void configure(const Settings &s)
    {
        connconf_t *d = connector_conf_begin(c_);
        d->tls = s.tls;
        d->supported_output_encodings = 0x28; // Latin-1 and UTF-8, as for SMTP
        d->simulate = s.simulate;
        if (s.xauth) {
            d->xauth = xstrdup(s.xauth);
            d->authusername = xstrdup("tim");
            d->authpassword = xstrdup("s3/c@r:e%t");
        }
        if (s.subaddress)
            d->subaddress = xstrdup(s.subaddress);
        if (!ca_.empty())
            d->sslinfo = ssl_init(nullptr, nullptr, ca_.c_str(), 0);
        connector_conf_publish(c_);
        connector_pins_renew();
        (s.reject_empty ? connector_setflags : connector_clearflags)(c_, 0, CONN_F_REJECT_EMPTY);
    }

    // connects to port as the host name (the name TLS checks)
    bool connect(int port, const char *host = "localhost")
    {
        disconnect();
        vbuf_t p;
        vbuf_init0(&p);
        vbuf_appendint(&p, port);
        int fd = tcp_make_connection("127.0.0.1", &p);
        vbuf_freeptr(&p);
        if (fd < 0)
            return false;
        fd_fb_create(cc_->FD, fd);
        mutex_lock(cc_->userlock);
        zorv_free(cc_->remoteip);
        cc_->remoteip = xstrdup(host);
        mutex_unlock(cc_->userlock);
        cc_setstate(cc_, ZORVTHREADSTATE_CONNECTED);
        connected_ = true;
        return true;
    }

    void disconnect()
    {
        if (!connected_)
            return;
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        cc_setstate(cc_, ZORVTHREADSTATE_IDLE);
        connected_ = false;
    }

    QE *entry(const std::string &text, int msgtype = QAP_MSGTYPE_NORMAL,
              int charcode = CHARCODE_LATIN1)
    {
        QE *qe = qe_create();
        snprintf(qe->id_s, sizeof qe->id_s, "%d", ++ids_);
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "ann@x.test");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "bob@y.test");
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, msgtype);
        qe_option_addint(qe, QAP_OPTION_CHARCODE, charcode);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
        return qe;
    }

    // the certificate for "localhost" that the client trusts
    bool make_certificate()
    {
        const std::string cmd =
            "cd '" + certs_.path() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost >gen.out 2>&1";
        int status = -1;
        zorvtest::run_command(cmd, &status);
        if (status != 0)
            return false;
        ca_ = certs_.file("cert.pem");
        return true;
    }

    bool start_aiosmtpd(int limit)
    {
        if (!make_certificate())
            return false;
        if (!zorvtest::write_file(dir_.file("aio.py"), kAioServer))
            return false;
        for (int attempt = 0; attempt < 3; attempt++) {
            aio_port_ = zorvtest::free_tcp_port();
            if (!aio_.start({"/usr/bin/python3", "-W", "ignore", dir_.file("aio.py"), std::to_string(aio_port_),
                             certs_.file("cert.pem"), certs_.file("key.pem"), std::to_string(limit),
                             dir_.file("last.eml")},
                            dir_.file("aio.out")))
                return false;
            if (aio_.wait_for_output("READY", 20000))
                return true;
            aio_.stop();
        }
        return false;
    }

    // the server's lines written since mark (not its warnings)
    std::vector<std::string> aio_since(size_t mark)
    {
        std::vector<std::string> lines;
        for (const std::string &l : zorvtest::split_lines(aio_.output().substr(mark)))
            for (const char *w : {"AUTH ", "MAIL ", "RCPT ", "DATA ", "RSET"})
                if (l.compare(0, strlen(w), w) == 0)
                    lines.push_back(l);
        return lines;
    }

    zorvtest::TempDir dir_, certs_;
    std::unique_ptr<zorvtest::LogService> log_;
    zorvtest::ChildProcess aio_;
    int aio_port_ = 0;
    std::string ca_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    bool connected_ = false;
    int ids_ = 0;
};

TEST_F(DeliveryTest, ToAiosmtpd)
{
    if (access("/usr/bin/python3", X_OK) != 0 ||
        zorvtest::run_command("/usr/bin/python3 -c 'import aiosmtpd' 2>&1") != "")
        GTEST_SKIP() << "Debian's python3-aiosmtpd not installed";
    ASSERT_TRUE(start_aiosmtpd(4000)) << aio_.output();
    const std::string whole = "Subject: whole\r\nX-A: 1\r\n\r\nfirst\r\n.\r\nlast\r\n";
    const struct {
        const char *name;
        Settings settings;
        std::string text;
        int msgtype;
        int rc, err;
        const char *errtext;
        std::vector<std::string> lines; // the server's, in order (DATA by its start)
        std::string mime; // the mail's MIME tree as Python reads it; "" unchecked
        int charcode = CHARCODE_LATIN1;
    } cases[] = {
        {"STARTTLS and AUTH PLAIN", {.tls = 1, .xauth = "PLAIN"}, "hello", 1, 0, 0, "",
         {"AUTH PLAIN True tls", "MAIL ann@x.test SIZE=", "RCPT bob@y.test", "DATA tls"}},
        {"STARTTLS demanded and AUTH LOGIN", {.tls = 2, .xauth = "LOGIN"}, "hello", 1, 0, 0, "",
         {"AUTH LOGIN True tls", "MAIL ann@x.test SIZE=", "RCPT bob@y.test", "DATA tls"}},
        {"AUTH LOGIN in clear with TLS 0", {.xauth = "LOGIN"}, "hello", 1, 0, 0, "",
         {"AUTH LOGIN True clear", "MAIL ann@x.test SIZE=", "RCPT bob@y.test", "DATA clear"}},
        {"SIZE refused before any command", {}, std::string(5000, 'x'), 1, -1, 0, "SIZE", {}},
        {"SIMULATE", {.simulate = 1}, "hello", 1, 0, 0, "",
         {"MAIL ann@x.test SIZE=", "RCPT bob@y.test", "RSET"}},
        {"SUBADDRESS", {.subaddress = "desk@z.test"}, "hello", 1, 0, 0, "",
         {"MAIL ann@x.test SIZE=", "RCPT desk@z.test", "DATA clear"}},
        {"whole mail with a line \".\"", {}, whole, QAP_MSGTYPE_EMAIL, 0, 0, "",
         {"MAIL ann", "RCPT bob", "DATA clear b'Subject: whole\\r\\nX-A: "
                                                       "1\\r\\n\\r\\nfirst\\r\\n.\\r\\nlast\\r\\n'"}},
        {"empty text with REJECT_EMPTY", {.reject_empty = true}, "", 1, -1, 552, "", {}},
        // a lone octet of UCS-2 has no letter: refused, never sent empty
        {"text without a form", {}, "\xe2", 1, -1, 552, "TEXT", {}, "", CHARCODE_UCS2},
        {"MMS", {}, mms_pdu(), QAP_MSGTYPE_MMS, 0, 0, "",
         {"MAIL ann@x.test SIZE=", "RCPT bob@y.test", "DATA clear"},
         "0|multipart/mixed|None|None|None|None|-\n"
         "1|text/plain|None|None|None|hello|Hello, world\n"
         "1|image/gif|None|None|None|img|GIF89a pixels\n"},
        // as the MMS servers and the management submission keep it
        {"MMS kept as its bare body", {}, mms_body(), QAP_MSGTYPE_MMS, 0, 0, "",
         {"MAIL ann@x.test SIZE=", "RCPT bob@y.test", "DATA clear"},
         "0|multipart/mixed|None|None|None|None|-\n"
         "1|text/plain|None|None|None|hello|Hello, world\n"
         "1|image/gif|None|None|None|img|GIF89a pixels\n"},
        {"MMS that is no PDU", {}, "not a PDU", QAP_MSGTYPE_MMS, -1, 0, "MMS", {}},
        {"MMS without content", {}, "", QAP_MSGTYPE_MMS, -1, 0, "MMS", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.settings);
        ASSERT_TRUE(connect(aio_port_));
        size_t mark = aio_.output().size();
        int err = 0;
        ASSERT_EQ(smtp_login(cc_, &err), 0) << err;
        QE *qe = entry(c.text, c.msgtype, c.charcode);
        char errbuf[72] = "";
        err = 0;
        EXPECT_EQ(smtp_send(cc_, qe, &err, errbuf), c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_STREQ(errbuf, c.errtext);
        qe_free0(qe);
        smtp_quit(cc_);
        disconnect();
        // the server's lines: each expected one is the start of the next
        std::vector<std::string> got = aio_since(mark);
        ASSERT_EQ(got.size(), c.lines.size()) << aio_.output().substr(mark);
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].compare(0, c.lines[i].size(), c.lines[i]), 0)
                << got[i] << " / " << c.lines[i];
        if (!c.mime.empty() && access(zorvtest::PYTHON, X_OK) == 0) {
            EXPECT_EQ(zorvtest::python_mime_view(zorvtest::read_file(dir_.file("last.eml"))),
                      c.mime);
        }
        if (std::string(c.name) == "SUBADDRESS") {
            EXPECT_NE(got.back().find("To: bob@y.test"), std::string::npos) << got.back();
        }
    }
}

// TLS 1 and a server that offers no STARTTLS (smtp-sink, or one that had
// it stripped): the password does not go out in clear.
TEST_F(DeliveryTest, ToSmtpSink)
{
    if (access("/usr/sbin/smtp-sink", X_OK) != 0)
        GTEST_SKIP() << "Postfix's smtp-sink not installed";
    zorvtest::ChildProcess sink;
    int port = 0;
    for (int attempt = 0; attempt < 3 && !port; attempt++) {
        int p = zorvtest::free_tcp_port();
        // as root it must be told whom to run as
        std::vector<std::string> argv = {"/usr/sbin/smtp-sink"};
        if (geteuid() == 0)
            argv.insert(argv.end(), {"-u", "nobody"});
        argv.insert(argv.end(), {"-f", ".", "-B", "552 5.3.4 Message too big",
                                 "127.0.0.1:" + std::to_string(p), "10"});
        ASSERT_TRUE(sink.start(argv, dir_.file("sink.out")));
        if (zorvtest::eventually([&] { return connect(p); }, std::chrono::seconds(5)))
            port = p;
        else
            sink.stop();
    }
    ASSERT_GT(port, 0) << sink.output();
    // a 552 to the final dot: failed with DATA, no retry; RSET answered
    int err = 0;
    ASSERT_EQ(smtp_login(cc_, &err), 0);
    QE *qe = entry("hello");
    char errbuf[72] = "";
    EXPECT_EQ(smtp_send(cc_, qe, &err, errbuf), -1);
    EXPECT_EQ(err, 552);
    EXPECT_STREQ(errbuf, "DATA");
    qe_free0(qe);
    cc_->retryflags = 0;
    smtp_update_retries(cc_, 1, 0, err);
    EXPECT_EQ(cc_->retryflags & RETRY_FLAG_RETRY, 0);
    EXPECT_EQ(smtp_rset(cc_), 0);
    smtp_quit(cc_);
    disconnect();

    configure({.tls = 1, .xauth = "LOGIN"});
    ASSERT_TRUE(connect(port));
    EXPECT_EQ(smtp_login(cc_, &err), -1);
    EXPECT_EQ(err, 454);
    disconnect();
    for (const auto &l : log_->texts("pdu.mail-out"))
        EXPECT_EQ(l.find("Write AUTH"), std::string::npos) << l;
}

} // namespace
