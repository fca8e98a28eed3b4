// An MMS that leaves the built daemon as mail: entries taken in by an
// INCOMING MM7 connector and by an INCOMING SMTP connector whose mail is
// MMS (both keep the bare multipart body and the header fields as
// options) and an MMS submitted over the management protocol as a whole
// encapsulation PDU are routed to an OUTGOING SMTP connector, whose server is a small python3-aiosmtpd on loopback that
// stores every mail it receives. Python's email package reads the mails
// back: each part must arrive with its content type and its bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "deadline.h"
#include "gateway.h"
#include "loopbackclient.h"
#include "mm1.h"
#include "qap.h"
#include "qapio.h"
#include "qapsession.h"
#include "testutil.h"
#include "vbuf.h"
#include "wap.h"

using namespace std::chrono_literals;
using zorvtest::Gateway;
using zorvtest::TempDir;

namespace {

const char kPython[] = "/usr/bin/python3";

int test_key()
{
    return 0x5f000000 | ((getpid() & 0xffff) << 8) | 0x67;
}

// Each mail goes to mail-<first recipient>.eml in the directory given.
const char *const kMailServer = R"PY(
import os, sys, time
from aiosmtpd.controller import Controller

port, outdir = int(sys.argv[1]), sys.argv[2]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        name = os.path.join(outdir, "mail-" + envelope.rcpt_tos[0] + ".eml")
        with open(name + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(name + ".tmp", name)
        print("DATA", envelope.mail_from, envelope.rcpt_tos[0], flush=True)
        return "250 OK"

c = Controller(Handler(), hostname="127.0.0.1", port=port)
c.start()
print("READY", flush=True)
while True:
    time.sleep(3600)
)PY";

// Sends a mail of a text and a GIF (given in hex), each a part of its
// own, to the recipient on the port.
const char *const kMailSender = R"PY(
import smtplib, sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
port, rcpt, text, gif = int(sys.argv[1]), sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
m = MIMEMultipart("mixed")
m["Subject"] = "news"
m.attach(MIMEText(text, "plain"))
m.attach(MIMEImage(gif, "gif"))
with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
    s.sendmail("4670000099@x.test", [rcpt], m.as_bytes())
print("SENT")
)PY";

// The leaf parts of the mail as the email package reads them, one line
// each: content type, then the decoded payload in hex.
const char *const kMailReader = R"PY(
import email, sys
m = email.message_from_bytes(open(sys.argv[1], "rb").read())
print(m.get_content_type())
for p in m.walk():
    if not p.is_multipart():
        print(p.get_content_type(), (p.get_payload(decode=True) or b"").hex())
)PY";

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// a 1x1 GIF: binary, with NUL bytes and bytes above 0x7f
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00"
                       "\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                       42);
const std::string kText = "Hello from the MMS";

// what the reader prints for a mail of the text and the GIF
std::string want_view()
{
    return "multipart/mixed\ntext/plain " + hex(kText) + "\nimage/gif " + hex(kGif) + "\n";
}

// ---- the management side -----------------------------------------------------------------------------------

using zorvtest::qap_logged_in;

// ---- requests ----------------------------------------------------------------------------------------------

// an M-Send.req from 4670000099 to the recipient: multipart/mixed, the
// text and the GIF
std::string send_req(const std::string &to)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, "\x8C\x80\x98tx-1\0\x8D\x90", 8);
    std::string from = std::string(1, (char)0x80) + "4670000099/TYPE=PLMN" + std::string(1, '\0');
    vbuf_appendbyte(&v, (char)0x89);
    vbuf_appendbyte(&v, (char)from.size());
    vbuf_append2(&v, from.data(), (int)from.size());
    vbuf_appendbyte(&v, (char)0x97);
    vbuf_append2(&v, to.c_str(), (int)to.size() + 1);
    vbuf_append2(&v, "\x84\xA3", 2);
    wap_encode_uintvar_integer(&v, 2);
    mms_append_part(&v, kText.data(), (int)kText.size(), "text.txt", "text/plain");
    mms_append_part(&v, kGif.data(), (int)kGif.size(), "pixel.gif", "image/gif");
    std::string p(v.ptr, v.len);
    vbuf_freeptr(&v);
    return p;
}

const char kMm7Ns[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";

// an MM7 SubmitReq to the number whose content is a multipart/mixed of
// the text and the GIF
std::string mm7_submit(const std::string &to)
{
    std::string soap = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                                   "<env:Header><mm7:TransactionID xmlns:mm7=\"") +
                       kMm7Ns + "\" env:mustUnderstand=\"1\">vasp-tx-1</mm7:TransactionID></env:Header>\n"
                       "<env:Body><SubmitReq xmlns=\"" + kMm7Ns + "\">\n<MM7Version>5.3.0</MM7Version>\n"
                       "<SenderIdentification><VASPID>vasp</VASPID><SenderAddress><Number>4670000099"
                       "</Number></SenderAddress></SenderIdentification>\n"
                       "<Recipients><To><Number>" + to + "</Number></To></Recipients>\n"
                       "<Subject>news</Subject>\n<Content href=\"cid:mmsbody\"/>\n"
                       "</SubmitReq></env:Body></env:Envelope>\n";
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
           "\r\n--b1\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\nContent-ID: <mmsbody>\r\n\r\n"
           "--b2\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\n" + kText +
           "\r\n--b2\r\nContent-Type: image/gif\r\nContent-ID: <g1>\r\nContent-Transfer-Encoding: binary"
           "\r\n\r\n" + kGif + "\r\n--b2--\r\n\r\n--b1--\r\n";
}
const char kMm7Type[] = "multipart/related; boundary=\"b1\"; type=\"text/xml\"; start=\"<soap>\"";

// ---- the daemon and the mail server ------------------------------------------------------------------------

class MmsMail : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (access(kPython, X_OK) != 0 ||
            zorvtest::run_command(std::string(kPython) + " -c 'import aiosmtpd' 2>&1") != "") {
            skip_ = true;
            return;
        }
        zorvtest::Ports ports;
        mm7_ = ports.next();
        qap_ = ports.next();
        smtpin_ = ports.next();
        zorvtest::write_file(maildir_.file("server.py"), kMailServer);
        zorvtest::write_file(maildir_.file("reader.py"), kMailReader);
        zorvtest::write_file(maildir_.file("sender.py"), kMailSender);
        server_ = new zorvtest::ChildProcess();
        for (int attempt = 0; attempt < 3 && !server_ok_; attempt++) {
            smtp_ = ports.next();
            server_ok_ = server_->start({kPython, "-W", "ignore", maildir_.file("server.py"),
                                         std::to_string(smtp_), maildir_.path()},
                                        maildir_.file("server.out")) &&
                         server_->wait_for_output("READY", 20000);
            if (!server_ok_)
                server_->stop();
        }
        const std::string config =
            "ROUTING=routes\n"
            "CONNECTOR MM7 <\nPROTOCOL=MM7\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(mm7_) +
            "\nINSTANCES=2\nUSERS=users\n>\n"
            "CONNECTOR A <\nPROTOCOL=QAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(qap_) +
            "\nINSTANCES=2\nUSERS=users\n>\n"
            "CONNECTOR MAILIN <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(smtpin_) + "\nINSTANCES=2\nDEFAULT_MSGTYPE=MMS\n"
            "REGEXP_DESTADDR_IN=s/@x\\.test//\n>\n"
            "CONNECTOR MAILOUT <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(smtp_) + "\nINSTANCES=1\n>\n";
        gw_ = new Gateway(test_key(), config, std::string("alice a-secret\n"));
        zorvtest::write_file(gw_->dir().file("routes"), "%4798 MAILOUT\n");
        started_ = gw_->start();
        for (int p : {mm7_, smtpin_})
            zorvtest::eventually([&] {
                int fd = zorvtest::socket_to(p);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 30s);
    }
    static void TearDownTestSuite()
    {
        if (gw_) {
            EXPECT_EQ(gw_->stop(), 0) << gw_->output();
            delete gw_;
            gw_ = nullptr;
        }
        if (server_) {
            server_->stop();
            delete server_;
            server_ = nullptr;
        }
    }
    void SetUp() override
    {
        if (skip_)
            GTEST_SKIP() << "Debian's python3-aiosmtpd not installed";
        ASSERT_TRUE(server_ok_) << server_->output();
        ASSERT_TRUE(started_) << (gw_ ? gw_->output() + gw_->log("general") : "");
    }

    // the mail received for the recipient, read by the email package
    // ("" when none came within 60 s)
    static std::string mail_view(const std::string &rcpt)
    {
        const std::string mail = maildir_.file("mail-" + rcpt + ".eml");
        if (!zorvtest::eventually([&] { return access(mail.c_str(), R_OK) == 0; }, 60s))
            return "";
        return zorvtest::run_command(std::string(kPython) + " " + maildir_.file("reader.py") + " '" +
                                     mail + "' 2>&1");
    }

    static Gateway *gw_;
    static bool started_, skip_, server_ok_;
    static zorvtest::ChildProcess *server_;
    static TempDir maildir_;
    static int mm7_, qap_, smtpin_, smtp_;
};

Gateway *MmsMail::gw_ = nullptr;
bool MmsMail::started_ = false;
bool MmsMail::skip_ = false;
bool MmsMail::server_ok_ = false;
zorvtest::ChildProcess *MmsMail::server_ = nullptr;
TempDir MmsMail::maildir_;
int MmsMail::mm7_ = 0;
int MmsMail::qap_ = 0;
int MmsMail::smtpin_ = 0;
int MmsMail::smtp_ = 0;

// An MM7 submission routed to the mail connector: the mail carries the
// text and the GIF, byte for byte.
TEST_F(MmsMail, Mm7SubmissionGoesOutWithItsParts)
{
    TempDir d;
    ASSERT_TRUE(zorvtest::write_file(d.file("body"), mm7_submit("4798001")));
    const std::string cmd = "curl -s --max-time 60 -o '" + d.file("reply") +
                            "' -w '%{http_code}' -u alice:a-secret -H 'Content-Type: " + kMm7Type +
                            "' --data-binary @'" + d.file("body") + "' 'http://127.0.0.1:" +
                            std::to_string(mm7_) + "/'";
    ASSERT_EQ(zorvtest::run_command(cmd), "200");
    EXPECT_NE(zorvtest::read_file(d.file("reply")).find("<StatusCode>1000</StatusCode>"),
              std::string::npos);
    EXPECT_EQ(mail_view("4798001"), want_view()) << server_->output() << gw_->log("connector.MAILOUT");
}

// A mail taken in as MMS by the SMTP server and routed to the mail
// connector goes out again with the text and the GIF.
TEST_F(MmsMail, MailTakenInAsMmsGoesOutWithItsParts)
{
    EXPECT_EQ(zorvtest::run_command(std::string(kPython) + " " + maildir_.file("sender.py") + " " +
                                    std::to_string(smtpin_) + " 4798003@x.test '" + kText + "' " +
                                    hex(kGif) + " 2>&1"),
              "SENT\n");
    EXPECT_EQ(mail_view("4798003"), want_view()) << server_->output() << gw_->log("connector.MAILOUT");
}

// An MMS submitted over the management protocol as a whole encapsulation
// PDU goes out with its parts as well.
TEST_F(MmsMail, ManagementPduGoesOutWithItsParts)
{
    auto alice = qap_logged_in(qap_, "alice", "a-secret");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->call(QAP_OP_SENDMESSAGE, {{QAP_OPTION_MSGTYPE, "7"},
                                               {QAP_OPTION_DESTADDR, "4798002"},
                                               {QAP_OPTION_MESSAGE, send_req("4798002")}})
                  .get(QAP_OPTION_RETCODE),
              "0");
    EXPECT_EQ(mail_view("4798002"), want_view()) << server_->output() << gw_->log("connector.MAILOUT");
}

} // namespace
