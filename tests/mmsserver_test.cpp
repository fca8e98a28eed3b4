// The MMS server's request processing, called directly on request objects
// as the HTTP server hands them over: the reply table by protocol, the
// decoders' edge cases, and what each request routes (recorded, one line
// of options per entry).
// zorv-real: http mmsclient
// zorv-wrap: connector_handle_received dlr_extract_and_send accessuser_login qe_db_getid
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connector.h"
#include "connectorutil.h"
#include "dlrtype.h"
#include "http.h"
#include "logtest.h"
#include "memory.h"
#include "mm1.h"
#include "mmsclient.h"
#include "mmsdecode.h"
#include "mmsdocs.h"
#include "mmsserver.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "mm7.h"
#include "charset.h"
#include "rfc822.h"
#include "testutil.h"
#include "vbuf.h"
#include "wsp.h"

namespace {

struct Routed {
    std::string type, dest, mmsdest, extra, message, dlraddress, destport, sourceport;
};
struct Report {
    int status;
    std::string keyword;
};

std::mutex g_lock;
std::vector<Routed> g_routed;
QE *g_last = nullptr; // a copy of the entry routed last (owned here)
std::vector<Report> g_reports;
int g_nextid = 1000;

std::string opt(QE *qe, int key)
{
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v ? std::string(v, (size_t)len) : "";
}

// a port of the entry's header fields, "" when it has none
std::string port(QE *qe, int key)
{
    int p = qe_option_getint(qe, key, -1);
    return p < 0 ? "" : std::to_string(p);
}

} // namespace

extern "C" {

int __wrap_connector_handle_received(connectorchild_t *, QE *qe, qeid_t *)
{
    Routed r{opt(qe, QAP_OPTION_MSGTYPE), opt(qe, QAP_OPTION_DESTADDR), opt(qe, QAP_OPTION_MMSDESTADDR),
             "", opt(qe, QAP_OPTION_MESSAGE), opt(qe, QAP_OPTION_DLRADDRESS),
             port(qe, QAP_OPTION_DESTPORT), port(qe, QAP_OPTION_SOURCEPORT)};
    for (int i = 0; i < qe->oh.noptions; i++) {
        const qap_option_t *o = qe->oh.options[i];
        if (o && o->key == QAP_OPTION_EXTRA_DESTADDR && !qap_option_isdeleted(o)) {
            int len = 0;
            const char *v = qap_option_get2(o, &len);
            r.extra += std::string(v, (size_t)len) + ";";
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_routed.push_back(r);
        if (g_last)
            qe_free(g_last);
        g_last = qe_duplicate(qe);
    }
    qe_free(qe);
    return 0;
}

int __wrap_dlr_extract_and_send(connectorchild_t *, const char *, const char *, dlrinfo_t *info,
                                qeid_t *)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_reports.push_back({info->status, std::string(vbuf_notnull(&info->keyword), info->keyword.len)});
    }
    dlrinfo_free(info);
    return 1;
}

int __wrap_accessuser_login(connectorchild_t *, const char *user, const char *password)
{
    return user && password && strcmp(user, "vasp") == 0 && strcmp(password, "pw") == 0 ? 0 : 3;
}

int __wrap_qe_db_getid(QE *qe)
{
    std::lock_guard<std::mutex> g(g_lock);
    qe->id_private = ++g_nextid;
    snprintf(qe->id_s, sizeof qe->id_s, "%d", g_nextid);
    return 0;
}

} // extern "C"

namespace {

struct Reply {
    int status;
    std::string body, headers, statusline;
    int contenttype;
};

class MmsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        mm1_init();
        wsp_init();
    }

    void SetUp() override
    {
        zorvtest::neighbours().reset();
        std::lock_guard<std::mutex> g(g_lock);
        g_routed.clear();
        g_reports.clear();
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> g(g_lock);
            if (g_last)
                qe_free(g_last);
            g_last = nullptr;
        }
        connector_pins_drop();
        zorvtest::release_connectors();
    }

    // an INCOMING connector of the protocol, its dummy instance
    static connectorchild_t *incoming(const char *name, int protocol, bool basic = false,
                                      bool multiple = false)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = (protocol_t)protocol;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->protocol = (protocol_t)protocol;
        if (basic)
            d->xauth = xstrdup("basic");
        connector_conf_publish(c);
        connector_pins_drop();
        if (multiple)
            connector_setflags(c, 2, CONN_F3_ALLOW_MULTIPLE_RECIPIENTS);
        return connector_getdummychild(c);
    }

    static Reply post(connectorchild_t *cc, const std::vector<std::pair<std::string, std::string>> &headers,
                      const std::string &body, http_method_t method = HTTP_METHOD_POST,
                      const char *user = nullptr, const char *password = nullptr)
    {
        http_request_t *req = http_request_create();
        req->cc = cc;
        req->nmethod = method;
        pbuf_t *list = nullptr;
        for (const auto &h : headers)
            rfc822_addfield(&list, h.first.c_str(), h.second.c_str());
        req->headers = list;
        vbuf_append2(req->data, body.data(), (int)body.size());
        req->contentlength = (int)body.size();
        if (user)
            req->authusername = xstrdup(user);
        if (password)
            req->authpassword = xstrdup(password);
        mms_process_request(req);
        Reply r{req->status, std::string(vbuf_notnull(&req->statustext), req->statustext.len),
                std::string(vbuf_notnull(req->request_headers), req->request_headers->len),
                req->statusline ? req->statusline : "", (int)req->response_contenttype};
        pbuf_free(list);
        req->headers = nullptr;
        http_request_free(req);
        return r;
    }

    static std::vector<Routed> routed()
    {
        std::lock_guard<std::mutex> g(g_lock);
        return g_routed;
    }
};

using zorvtest::send_req;

// MM1: an accepted m-send-req answered with an m-send-conf 128 carrying
// the transaction and the new id; a notify-response answered 200 empty
// with nothing routed; a PDU the decoder rejects answered 400 with the
// decoder's text as the reason; a GET 400 without body.
TEST_F(MmsServerTest, Mm1Requests)
{
    connectorchild_t *cc = incoming("mm1", PROTOCOL_MM1);
    Reply r = post(cc, {{"Content-Type", "application/vnd.wap.mms-message"}},
                   send_req({"4670000001/TYPE=PLMN"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contenttype, HTTP_CONTENTTYPE_MM1);
    int st = 0;
    mms_t *conf = mms_decode(nullptr, r.body.data(), (int)r.body.size(), &st, nullptr);
    ASSERT_NE(conf, nullptr) << st;
    EXPECT_EQ(conf->messagetype, MMS_M_SEND_CONF);
    EXPECT_EQ(conf->respstatus, 128);
    EXPECT_STREQ(conf->transactionid, "tx-9");
    ASSERT_NE(conf->messageid, nullptr);
    mms_destroy(conf);
    std::vector<Routed> got = routed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dest, "4670000001");
    EXPECT_EQ(got[0].mmsdest, "4670000001/TYPE=PLMN");

    r = post(cc, {}, send_req({}, 0x83));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(routed().size(), 1u);

    std::string truncated = send_req({"4670000001"}).substr(0, 4);
    r = post(cc, {}, truncated);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.statusline.empty());
    EXPECT_EQ(r.statusline.find('\n'), std::string::npos);

    r = post(cc, {}, "", HTTP_METHOD_GET);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(routed().size(), 1u);
}

// EAIF: 204, no body, the id in X-Nokia-Mmsc-message-id; a failed Basic
// login 401 and nothing routed.
TEST_F(MmsServerTest, EaifAndBasicAuth)
{
    connectorchild_t *cc = incoming("eaif", PROTOCOL_EAIF, true);
    Reply r = post(cc, {}, send_req({"4670000001"}), HTTP_METHOD_POST, "vasp", "pw");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.compare(0, 25, "X-Nokia-Mmsc-message-id: "), 0) << r.headers;
    r = post(cc, {}, send_req({"4670000001"}), HTTP_METHOD_POST, "vasp", "wrong");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(routed().size(), 1u);
}

std::string mm7_request(const std::string &soap)
{
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
           "\r\n--b1\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\nContent-ID: <mmsbody>\r\n\r\n"
           "--b2\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello\r\n--b2--\r\n"
           "\r\n--b1--\r\n";
}
// the content a single text/plain part, not a nested multipart
std::string mm7_request_text_part(const std::string &soap)
{
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap +
           "\r\n--b1\r\nContent-Type: text/plain\r\nContent-ID: <mmsbody>\r\n\r\nhello\r\n"
           "--b1--\r\n";
}
// the SOAP part alone
std::string mm7_request_soap_only(const std::string &soap)
{
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soap + "\r\n--b1--\r\n";
}
const char *kMm7Type = "multipart/related; boundary=\"b1\"; type=\"text/xml\"; start=\"<soap>\"";

std::string with_href(const std::string &doc, const std::string &href)
{
    size_t at = doc.find("href=\"");
    size_t end = doc.find('"', at + 6);
    return doc.substr(0, at + 6) + href + doc.substr(end);
}

std::string without_content(const std::string &doc)
{
    size_t at = doc.find("<Content ");
    size_t end = doc.find("/>", at);
    return doc.substr(0, at) + doc.substr(end + 2);
}

// MM7: a SubmitReq with its content answered by a SubmitRsp 1000 with its
// MessageID and one entry per recipient, its content a nested multipart or
// a single part; without SOAPAction still processed; without Content-Type
// 400 with a SubmitRsp 2004; a reference to a part the request does not
// hold (or no reference among several parts) refused whole: 2007, no
// MessageID, nothing routed; no reference and no content: routed and
// answered 1000; a DeliverReq gets a DeliverRsp without MessageID.
TEST_F(MmsServerTest, Mm7Requests)
{
    connectorchild_t *cc = incoming("mm7", PROTOCOL_MM7);
    const std::string submit =
        zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/mm7-submitreq.xml");
    const std::string deliver = with_href(
        zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/mm7-deliverreq.xml"),
        "cid:mmsbody");
    const std::string several =
        "--b1\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + without_content(submit) +
        "\r\n--b1\r\nContent-Type: text/plain\r\n\r\none\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
        "two\r\n--b1--\r\n";
    const std::vector<std::pair<std::string, std::string>> typed = {{"Content-Type", kMm7Type}};
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        const char *code;
        size_t routed;
        const char *tag;
        bool messageid;
    } cases[] = {
        {"submit", {{"Content-Type", kMm7Type}, {"SOAPAction", "\"\""}}, mm7_request(submit), 200,
         "<StatusCode>1000</StatusCode>", 4, "SubmitRsp", true},
        {"one text/plain part", typed, mm7_request_text_part(submit), 200,
         "<StatusCode>1000</StatusCode>", 4, "SubmitRsp", true},
        {"no SOAPAction", typed, mm7_request(submit), 200, "<StatusCode>1000</StatusCode>", 4,
         "SubmitRsp", true},
        {"no Content-Type", {}, mm7_request(submit), 400, "<StatusCode>2004</StatusCode>", 0,
         "SubmitRsp", false},
        {"href to nothing", typed, mm7_request(with_href(submit, "cid:none")), 400,
         "<StatusCode>2007</StatusCode>", 0, "SubmitRsp", false},
        {"href to nothing, the SOAP part alone", typed,
         mm7_request_soap_only(with_href(submit, "cid:none")), 400, "<StatusCode>2007</StatusCode>",
         0, "SubmitRsp", false},
        {"no href, no content", typed, mm7_request_soap_only(without_content(submit)), 200,
         "<StatusCode>1000</StatusCode>", 4, "SubmitRsp", true},
        {"no href, two parts besides the SOAP one", typed, several, 400,
         "<StatusCode>2007</StatusCode>", 0, "SubmitRsp", false},
        {"empty", typed, "", 400, "<StatusCode>2004</StatusCode>", 0, "SubmitRsp", false},
        {"no boundary", typed, submit, 400, "<StatusCode>2004</StatusCode>", 0, "SubmitRsp", false},
        {"deliver", typed, mm7_request(deliver), 200, "<StatusCode>1000</StatusCode>", 1,
         "DeliverRsp", false},
        {"deliver, href to nothing", typed, mm7_request(with_href(deliver, "cid:none")), 400,
         "<StatusCode>2007</StatusCode>", 0, "DeliverRsp", false},
    };
    for (const Case &c : cases) {
        size_t before = routed().size();
        Reply r = post(cc, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.body.find(c.code), std::string::npos) << c.what << "\n" << r.body;
        EXPECT_NE(r.body.find(c.tag), std::string::npos) << c.what;
        EXPECT_EQ(r.body.find("<MessageID>") != std::string::npos, c.messageid) << c.what << "\n" << r.body;
        EXPECT_EQ(routed().size() - before, c.routed) << c.what;
    }
}

// The text part of an MM7 request as Python's email package reads it: its
// bytes decoded by the charset its label names (US-ASCII without one), in
// UTF-8; "FAILED" when it does not decode.
std::string text_at_receiver(const std::string &headers, const std::string &body)
{
    zorvtest::TempDir dir;
    zorvtest::write_file(dir.file("mail.eml"), headers + "\r\n" + body);
    zorvtest::write_file(dir.file("read.py"), R"(
import email, sys
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.compat32)
for part in msg.walk():
    if part.get_content_type() == "text/plain":
        data = part.get_payload(decode=True)
        try:
            print(data.decode(part.get_content_charset() or "us-ascii").encode("utf-8").hex())
        except Exception as e:
            print("FAILED " + str(e))
)");
    int status = -1;
    std::string out = zorvtest::run_command(
        "/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("mail.eml") + "' 2>&1", &status);
    if (status != 0 || out.rfind("FAILED", 0) == 0)
        return "FAILED " + out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    std::string text;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        text += (char)strtol(out.substr(i, 2).c_str(), nullptr, 16);
    return text;
}

// An MM7 SubmitReq whose text part is labelled charset=utf-8 and holds "ü",
// taken in and relayed to MM7 out, reads as "ü" at the receiver whether
// the outgoing connector has MMS_TEXT_CHARSET unset or UTF-8; so does an
// MMS made from a Latin-1 text of an SMS.
TEST_F(MmsServerTest, Mm7TextKeepsItsCharsetOnTheWayThrough)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "Debian's python3 not installed";
    connectorchild_t *in = incoming("mm7", PROTOCOL_MM7);
    std::string soap =
        zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/mm7-submitreq.xml");
    std::string request = mm7_request(soap);
    request.replace(request.find("Content-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello"),
                    strlen("Content-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello"),
                    "Content-Type: text/plain; charset=utf-8\r\nContent-ID: <t1>\r\n\r\n\xC3\xBC");
    Reply r = post(in, {{"Content-Type", kMm7Type}}, request);
    ASSERT_EQ(r.status, 200) << r.body;
    QE *relayed = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ASSERT_NE(g_last, nullptr);
        relayed = qe_duplicate(g_last);
    }
    // an SMS text in Latin-1 made into an MMS
    QE *from_sms = qe_create();
    qe_option_replace(from_sms, QAP_OPTION_DESTADDR, "4670000001");
    qe_option_replace(from_sms, QAP_OPTION_MESSAGE, "\xFC");
    qe_option_replaceint(from_sms, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    mms_convertfrom_normal(from_sms);

    for (int charset : {0, CHARCODE_UTF8}) {
        connector_t *c = connector_create(charset ? "mm7u" : "mm7o");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_MM7;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->protocol = PROTOCOL_MM7;
        d->mms_charcode = charset;
        connector_conf_publish(c);
        connector_pins_drop();
        connectorchild_t *out = connector_getdummychild(c);
        for (QE *qe : {relayed, from_sms}) {
            SCOPED_TRACE(std::string(charset ? "MMS_TEXT_CHARSET=UTF-8" : "no MMS_TEXT_CHARSET") +
                         (qe == relayed ? ", relayed" : ", from an SMS"));
            mms_t *mms = mms_createfromqe(qe); // the entry's, freed with it
            ASSERT_NE(mms, nullptr);
            vbuf_t headers, body;
            vbuf_init0(&headers);
            vbuf_init0(&body);
            mms_encodesoap(out, &headers, &body, mms, nullptr, nullptr, nullptr);
            std::string h(vbuf_notnull(&headers), headers.len), b(vbuf_notnull(&body), body.len);
            EXPECT_EQ(text_at_receiver(h, b), "\xC3\xBC") << h << b;
            vbuf_freeptr(&headers);
            vbuf_freeptr(&body);
        }
    }
    qe_free(relayed);
    qe_free(from_sms);
}

std::string pap_doc(const std::string &version, const std::vector<std::string> &addresses,
                    const std::string &extra = "")
{
    std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
                    "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap>\n"
                    "<push-message push-id=\"push-9\"" + extra + ">\n";
    for (const std::string &a : addresses)
        d += "<address address-value=\"" + a + "\"/>\n";
    return d + "</push-message>\n</pap>\n";
}

std::string pap_body(const std::string &doc, const std::string &ctype, const std::string &content)
{
    return "--pb\r\nContent-Type: application/xml\r\n\r\n" + doc + "\r\n--pb\r\nContent-Type: " +
           ctype + "\r\n\r\n" + content + "\r\n--pb--\r\n";
}
const char *kPapType = "multipart/related; boundary=\"pb\"; type=\"application/xml\"";

// PAP: an SI push becomes WAP push entries with the compiled SI document;
// version 2.1 is refused with 3002 and routes nothing; three recipients
// route three entries, or one with two EXTRA_DESTADDR when the connector
// allows multiple recipients; a push with an MM1 notification (0x8C 0x82)
// keeps its bytes.
TEST_F(MmsServerTest, PapPushes)
{
    connectorchild_t *single = incoming("pap", PROTOCOL_PAP);
    connectorchild_t *multi = incoming("papm", PROTOCOL_PAP, false, true);
    const std::string si = zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/si.xml");
    const std::vector<std::string> three = {"WAPPUSH=4670000001/TYPE=PLMN@ppg", "4670000002",
                                            "4670000003"};
    std::string notification = {(char)0x8C, (char)0x82, (char)0x98, 'n', '1', '\0'};
    struct Case {
        const char *what;
        connectorchild_t *cc;
        std::string body;
        const char *code;
        size_t routed;
        const char *type;
    } cases[] = {
        {"si", single, pap_body(pap_doc("2.0", {"wappush=4670000001/TYPE=PLMN"}), "text/vnd.wap.si", si),
         "code=\"1001\"", 1, "9"},
        {"2.1", single, pap_body(pap_doc("2.1", {"4670000001"}), "text/vnd.wap.si", si),
         "code=\"3002\"", 0, ""},
        {"three", single, pap_body(pap_doc("2.0", three), "text/vnd.wap.si", si), "code=\"1001\"", 3,
         "9"},
        {"three multi", multi, pap_body(pap_doc("2.0", three), "text/vnd.wap.si", si),
         "code=\"1001\"", 1, "9"},
        {"notification", single,
         pap_body(pap_doc("2.0", {"4670000001"}, " ppg-notify-requested-to=\"http://pi/n\""),
                  "application/vnd.wap.mms-message", notification),
         "code=\"1001\"", 1, ""},
        {"empty", single, "", "code=\"2000\"", 0, ""},
        {"no address-value", single, pap_body(pap_doc("2.0", {}), "text/vnd.wap.si", si),
         "code=\"2", 0, ""},
        {"no boundary", single, pap_doc("2.0", {"4670000001"}), "code=\"2000\"", 0, ""},
    };
    for (const Case &c : cases) {
        size_t before = routed().size();
        Reply r = post(c.cc, {{"Content-Type", kPapType}}, c.body);
        EXPECT_EQ(r.status, 202) << c.what;
        EXPECT_NE(r.body.find(c.code), std::string::npos) << c.what << "\n" << r.body;
        std::vector<Routed> got = routed();
        ASSERT_EQ(got.size() - before, c.routed) << c.what << "\n" << r.body;
        if (c.routed == 0)
            continue;
        const Routed &first = got[before];
        if (*c.type) {
            EXPECT_EQ(first.type, c.type) << c.what;
        }
        if (std::string(c.what) == "si") {
            EXPECT_EQ(first.dest, "4670000001");
            EXPECT_EQ(first.mmsdest, "wappush=4670000001/TYPE=PLMN");
            ASSERT_GT(first.message.size(), 2u);
            EXPECT_EQ(first.message[1], 0x06) << "a WSP push PDU";
        }
        if (std::string(c.what) == "three multi") {
            EXPECT_EQ(std::count(first.extra.begin(), first.extra.end(), ';'), 2) << first.extra;
        }
        if (std::string(c.what) == "notification") {
            EXPECT_EQ(first.message, notification);
            EXPECT_EQ(first.dlraddress, "http://pi/n");
        }
    }
}

// What libxml2 reports of a peer's document (here bytes its declared
// encoding cannot convert, which the parser writes to standard error
// whatever the options say) goes to the instance's log, never to the
// daemon's standard error; the push and its SI content are refused as
// before.
TEST_F(MmsServerTest, ParserReportsStayOffStandardError)
{
    connectorchild_t *cc = incoming("pap", PROTOCOL_PAP);
    const std::string broken = "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\xff\xfe\xfd</a>";
    const struct {
        const char *what;
        std::string body;
    } cases[] = {
        {"the PAP document", pap_body(broken, "text/vnd.wap.si", "<si/>")},
        {"the SI content", pap_body(pap_doc("2.0", {"4670000001"}), "text/vnd.wap.si", broken)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zorvtest::TempDir dir;
        fflush(stderr);
        int saved = dup(2);
        int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        dup2(err, 2);
        close(err);
        Reply r = post(cc, {{"Content-Type", kPapType}}, c.body);
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(r.status, 202);
        EXPECT_EQ(zorvtest::read_file(dir.file("stderr")), "");
    }
}

// A PAP result notification: a report of status 1 for the push id,
// answered with a resultnotification-response 1001, nothing routed; its
// "WAPPUSH=" recipient leaves it a report, not a push.
TEST_F(MmsServerTest, PapResultNotification)
{
    connectorchild_t *cc = incoming("pap", PROTOCOL_PAP);
    const std::string doc =
        zorvtest::read_file(ZORV_SOURCE_DIR "/tests/fixtures/mmsxml/pap-resultnotification.xml");
    Reply r = post(cc, {{"Content-Type", "application/xml"}}, doc);
    EXPECT_EQ(r.status, 202);
    EXPECT_NE(r.body.find("resultnotification-response"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("code=\"1001\""), std::string::npos) << r.body;
    EXPECT_EQ(routed().size(), 0u);
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].status, 1);
    EXPECT_EQ(g_reports[0].keyword, "pi-20260101-0001");
}

// The submission intake's path: the caller keeps its message and
// destroys it right after; no routed entry points at it.
TEST_F(MmsServerTest, SubmitKeepsTheCallersMessage)
{
    connectorchild_t *cc = incoming("mm1", PROTOCOL_MM1);
    QE *qe = qe_create();
    std::string pdu = send_req({"4670000001", "4670000002"});
    int st = 0;
    mms_t *mms = mms_decode(qe, pdu.data(), (int)pdu.size(), &st, nullptr);
    ASSERT_NE(mms, nullptr);
    qe->mms = mms;
    EXPECT_EQ(mms_submit(cc, qe, mms, "4670000099"), 0);
    mms_destroy(mms);
    EXPECT_EQ(routed().size(), 2u);
}

// Provisioning pushes: a browser-settings part goes out as a WSP push of
// that content type with the browser-settings public id on port 49999,
// also when its document names another document type (here the
// connectivity one, which alone would make it a connectivity document);
// a connectivity part comes from port 2948 as a connectivity document.
TEST_F(MmsServerTest, PapProvisioningPushes)
{
    connectorchild_t *cc = incoming("pap", PROTOCOL_PAP);
    const std::string settings =
        "<characteristics-list><characteristic type=\"ADDRESS\"><parm name=\"BEARER\" "
        "value=\"GSM/CSD\"/><parm name=\"PROXY\" value=\"10.1.2.3\"/></characteristic>"
        "</characteristics-list>";
    const std::string prov_doctype =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
        "\"http://www.wapforum.org/DTD/prov.dtd\">\n";
    const std::string prov = prov_doctype +
                             "<wap-provisioningdoc><characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" "
                             "value=\"Op\"/></characteristic></wap-provisioningdoc>";
    // the type as text, with the UTF-8 charset parameter
    const std::string settings_ct = std::string("\x1F\x2A") +
                                    "application/x-wap-prov.browser-settings" +
                                    std::string("\0\x81\xEA", 3);
    std::string plain_settings;
    struct Case {
        const char *what, *ctype;
        std::string doc;
        const char *destport, *sourceport;
        std::string ctheader; // the PDU's Content-Type header ("": not compared)
        int version, publicid; // WBXML version and public id bytes
    } cases[] = {
        {"browser settings", "application/x-wap-prov.browser-settings", settings, "49999", "",
         settings_ct, 1, 1},
        {"browser settings under another document type", "application/x-wap-prov.browser-settings",
         prov_doctype + settings, "49999", "", settings_ct, 1, 1},
        {"connectivity", "application/vnc.wap.connectivity-wbxml", prov, "", "2948", "", 3, 0x0B},
    };
    for (const Case &c : cases) {
        size_t before = routed().size();
        Reply r = post(cc, {{"Content-Type", kPapType}},
                       pap_body(pap_doc("2.0", {"4670000001"}), c.ctype, c.doc));
        EXPECT_NE(r.body.find("code=\"1001\""), std::string::npos) << c.what << "\n" << r.body;
        std::vector<Routed> got = routed();
        ASSERT_EQ(got.size() - before, 1u) << c.what;
        const Routed &e = got[before];
        EXPECT_EQ(e.type, "9") << c.what;
        EXPECT_EQ(e.destport, c.destport) << c.what;
        EXPECT_EQ(e.sourceport, c.sourceport) << c.what;
        // transaction id, PDU type, the headers' length (one byte here),
        // the headers; then the WBXML version and public id
        ASSERT_GT(e.message.size(), 3u) << c.what;
        ASSERT_EQ(e.message[1], 0x06) << c.what;
        size_t at = 3 + (unsigned char)e.message[2];
        ASSERT_GT(e.message.size(), at + 1) << c.what;
        EXPECT_EQ((unsigned char)e.message[at], c.version) << c.what;
        EXPECT_EQ((unsigned char)e.message[at + 1], c.publicid) << c.what;
        if (!c.ctheader.empty()) {
            EXPECT_EQ(e.message.substr(3, at - 3), c.ctheader) << c.what;
            // the same document, whatever document type it named
            if (plain_settings.empty()) {
                plain_settings = e.message.substr(at);
            } else {
                EXPECT_EQ(e.message.substr(at), plain_settings) << c.what;
            }
        }
    }
}

// An m-send-req cut short inside its parts decodes (its body is kept as
// bytes) but is refused like any damaged PDU: 400 with a reason, nothing
// routed; whole, the same PDU is accepted.
TEST_F(MmsServerTest, Mm1BodyCutShortIsRefused)
{
    connectorchild_t *cc = incoming("mm1", PROTOCOL_MM1);
    const std::string whole = send_req({"4670000001"});
    for (size_t drop : {(size_t)1, (size_t)3, (size_t)6}) {
        Reply r = post(cc, {}, whole.substr(0, whole.size() - drop));
        EXPECT_EQ(r.status, 400) << drop;
        EXPECT_EQ(r.statusline, "Message body truncated") << drop;
    }
    EXPECT_EQ(routed().size(), 0u);
    EXPECT_EQ(post(cc, {}, whole).status, 200);
    EXPECT_EQ(routed().size(), 1u);
}

} // namespace
