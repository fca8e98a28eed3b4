// The MM7 writer: request envelopes and responses against golden files,
// checked by xmllint against a small schema of the four documents, the
// request's MIME framing read back by Python's email package, the status
// texts, the namespace, the boundary, the message-class words and the RFC
// 822 date reader under a zone off UTC.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

#include "connector.h"
#include "logtest.h"
#include "mm1.h"
#include "mm7.h"
#include "mmsdocs.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::between;
using zorvtest::Golden;
using zorvtest::MmsConnector;
using zorvtest::MmsEntry;
using zorvtest::Vbuf;

const time_t SENT = zorvtest::utc_time(2026, 12, 15, 8, 0, 0);
const std::string SCHEMA = "--schema '" + zorvtest::data_path("mm7/soap-envelope.xsd") + "'";
const char BOUNDARY[] = "mm7-test-boundary";

class Mm7 : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        connector_init();
    }
    void TearDown() override
    {
        set_time_offset(0);
        zorvtest::release_connectors();
    }
};

struct Request {
    std::string headers, body;
    std::string envelope() const
    {
        return between(body, "Content-Id: <mm7-submit>\r\n\r\n", "\r\n--");
    }
};

Request encode(connectorchild_t *cc, MmsEntry &e, const char *subject, const char *from,
               const char *to)
{
    Vbuf headers, body, src(from), dst(to);
    mms_encodesoap(cc, &headers, &body, e.mms, subject, &src, &dst);
    return {headers.str(), body.str()};
}

// Every edge of the envelope, one section of the golden file each; every
// envelope is valid against the schema of the four documents.
TEST_F(Mm7, RequestEnvelopes)
{
    struct Case {
        const char *what;
        MmsConnector conn;
        int vp;        // VP; -1 none
        int priority;
        const char *subject, *from, *to;
        const char *relay;  // MMS_RELAY_SERVER_ID
        time_t deltime;     // -1 none
        int sourceton;      // SOURCEADDRTON; -1 none
    };
    const MmsConnector plain{"MM7PLAIN", PROTOCOL_MM7};
    MmsConnector vasp = plain;
    vasp.vaspid = "VASP&Co";
    vasp.vasid = "svc";
    MmsConnector tmobile = vasp;
    tmobile.subprotocol = SUBPROTOCOL_TMOBILE;
    tmobile.interfaceversion = "REL-5-MM7-1-3";
    MmsConnector deliver = plain;
    deliver.smscop = 2;
    MmsConnector shortcode = plain, email = plain, number = plain;
    shortcode.senderaddress = "12345/TYPE=PLMN";
    email.senderaddress = "vas@sp.example";
    number.senderaddress = "+491701234567";
    MmsConnector holding = plain;
    holding.usedeltime = true;
    MmsConnector limited = plain;
    limited.max_vp = 3600;
    const Case cases[] = {
        {"VASPID with ampersand, phone recipient, one day", vasp, 86400, 130, "Hi", "4711",
         "+4912345", "relay-1", -1, -1},
        {"T-Mobile", tmobile, 86400, 130, "Hi", "4711", "+4912345", "relay-1", -1, -1},
        {"e-mail recipient, no validity, normal priority", plain, -1, 129, nullptr, "",
         "user@example.com", nullptr, -1, -1},
        {"90061 seconds, low priority", plain, 90061, 128, nullptr, "", "+4912345", nullptr, -1,
         -1},
        {"one hour", plain, 3600, 129, nullptr, "", "+4912345", nullptr, -1, -1},
        {"one second below 20 days", plain, 1727999, 129, nullptr, "", "+4912345", nullptr, -1, -1},
        {"exactly 20 days", plain, 1728000, 129, nullptr, "", "+4912345", nullptr, -1, -1},
        {"validity limited by the connector", limited, 86400, 129, nullptr, "", "+4912345",
         nullptr, -1, -1},
        {"DeliverReq", deliver, -1, 129, "Hi", "4711", "+4912345", nullptr, -1, -1},
        {"SENDERADDRESS short code", shortcode, -1, 129, nullptr, "4711", "+4912345", nullptr, -1,
         -1},
        {"SENDERADDRESS e-mail", email, -1, 129, nullptr, "", "+4912345", nullptr, -1, -1},
        {"SENDERADDRESS number", number, -1, 129, nullptr, "", "+4912345", nullptr, -1, -1},
        {"sender of type of number 6", plain, -1, 129, nullptr, "1234", "+4912345", nullptr, -1, 6},
        {"earliest delivery time", plain, -1, 129, nullptr, "", "+4912345", nullptr,
         SENT + 600, -1},
        {"USEDELTIME keeps the delivery time", holding, -1, 129, nullptr, "", "+4912345", nullptr,
         SENT + 600, -1},
        {"priority outside the table", plain, -1, 131, nullptr, "", "+4912345", nullptr, -1, -1},
        {"peer values as entities", vasp, -1, 129, "a&b<c>d\"e'f\ng\x01h", "47&11<x/>",
         "a&b<c>@example.com", "r<1>&\"'", -1, -1},
    };
    Golden golden("mm7/requests.golden");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmsConnector conn = c.conn;
        std::string name = "MM7REQ" + std::to_string(n++);
        conn.name = name.c_str();
        connectorchild_t *cc = zorvtest::make_mms_connector(conn);
        MmsEntry e("20261215080000-42");
        qe_option_addtime(e.qe, QAP_OPTION_SENDERTS, SENT);
        if (c.vp >= 0)
            qe_option_addint(e.qe, QAP_OPTION_VP, c.vp);
        if (c.relay)
            qe_option_add(e.qe, QAP_OPTION_MMS_RELAY_SERVER_ID, c.relay);
        if (c.deltime >= 0)
            qe_option_addtime(e.qe, QAP_OPTION_DELTIME, c.deltime);
        if (c.sourceton >= 0)
            qe_option_addint(e.qe, QAP_OPTION_SOURCEADDRTON, c.sourceton);
        e.mms->priority = c.priority;
        e.add_body(true);
        Request r = encode(cc, e, c.subject, c.from, c.to);
        std::string env = r.envelope();
        ASSERT_FALSE(env.empty()) << r.body;
        golden.check(c.what, env);
        EXPECT_EQ(zorvtest::xmllint(env, SCHEMA), "") << env;
    }
}

// Without SENDERTS the time stamp is the program clock's now.
TEST_F(Mm7, TimeStampIsNowWithoutSenderTime)
{
    connectorchild_t *cc = zorvtest::make_mms_connector({"MM7NOW", PROTOCOL_MM7});
    std::string stamp;
    for (int attempt = 0; attempt < 3; attempt++) {
        // the clock is set again when a second passed between setting and use
        zorvtest::set_program_clock(SENT);
        MmsEntry e("1");
        stamp = between(encode(cc, e, nullptr, "", "+49").envelope(), "<TimeStamp>", "</TimeStamp>");
        if (stamp == "2026-12-15T08:00:00.000Z")
            break;
    }
    EXPECT_EQ(stamp, "2026-12-15T08:00:00.000Z");
}

// The request as the HTTP body carries it: the header lines byte for byte,
// and the body as Python's email package reads it, with and without a
// SMIL part: the SOAP part first, then the content part with cid mmsbody
// and the message's parts, which stay with the message.
TEST_F(Mm7, RequestMimeFraming)
{
    MmsConnector conn{"MM7MIME", PROTOCOL_MM7};
    conn.mimeboundary = BOUNDARY;
    connectorchild_t *cc = zorvtest::make_mms_connector(conn);
    Golden golden("mm7/request-mime.golden");
    for (bool smil : {true, false}) {
        SCOPED_TRACE(smil ? "with SMIL" : "without SMIL");
        MmsEntry e("20261215080000-42");
        qe_option_addtime(e.qe, QAP_OPTION_SENDERTS, SENT);
        e.add_body(smil);
        int before = pbuf_size(e.mms->body->parts);
        Request r = encode(cc, e, "Hi", "4711", "+4912345");
        EXPECT_EQ(pbuf_size(e.mms->body->parts), before);
        golden.check(smil ? "headers with SMIL" : "headers without SMIL", r.headers);
        golden.check(smil ? "body with SMIL" : "body without SMIL", r.body);
        if (access(zorvtest::PYTHON, X_OK) != 0)
            continue;
        std::string view = zorvtest::python_mime_view(r.headers + "\r\n" + r.body);
        std::string content =
            smil ? "1|multipart/related|application/smil|pres.smil|<mmsbody>|None|-\n"
                   "2|application/smil|None|None|<pres.smil>|pres.smil|" +
                       std::string("<smil><body><par><img src=\"img.gif\"/><text src=\"hello.txt\"/>"
                                   "</par></body></smil>\n")
                 : "1|multipart/mixed|None|None|<mmsbody>|None|-\n";
        std::string want = "0|multipart/related|text/xml|<mm7-submit>|None|None|-\n"
                           "1|text/xml|None|None|<mm7-submit>|None|" +
                           r.envelope() + "\n" + content +
                           "2|text/plain|None|None|<hello.txt>|hello.txt|Hello, world\n"
                           "2|image/gif|None|None|<img.gif>|img.gif|GIF89a pixels\n";
        EXPECT_EQ(view, want);
    }
}

// The responses, one section each; all valid against the schema, a
// peer's control byte included.
TEST_F(Mm7, Responses)
{
    struct Case {
        const char *what;
        int mtype;
        const char *transaction, *messageid;
        int status;
        const char *version;
    } cases[] = {
        {"SubmitRsp with a message id", 128, "tx-1", "msg-1", 1000, "5.3.0"},
        {"DeliverRsp drops the message id", 135, "tx-2", "msg-2", 1000, "5.3.0"},
        {"no MM7Version in the request", 128, "tx-3", nullptr, 2002, nullptr},
        {"no transaction id", 128, nullptr, nullptr, 4004, "5.3.0"},
        {"status without a text", 128, "tx-5", nullptr, 1234, "5.3.0"},
        {"peer values as entities", 128, "t&x<1>\"'\n\x02", "m&<>", 1000, "5.&3"},
    };
    Golden golden("mm7/responses.golden");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Vbuf v;
        mms_encodesoap_submitresp(nullptr, &v, c.mtype, c.transaction, c.messageid, c.status,
                                  c.version);
        golden.check(c.what, v.str());
        EXPECT_EQ(zorvtest::xmllint(v.str(), SCHEMA), "") << v.str();
    }
    // a connector's interface version names the namespace
    MmsConnector conn{"MM7RSP", PROTOCOL_MM7};
    conn.interfaceversion = "REL-5-MM7-1-3";
    Vbuf v;
    mms_encodesoap_submitresp(zorvtest::make_mms_connector(conn), &v, 128, "t", nullptr, 1000,
                              nullptr);
    EXPECT_NE(v.str().find("xmlns:mm7=\"" MM7_SCHEMA_FOLDER "REL-5-MM7-1-3\""), std::string::npos)
        << v.str();
}

// Without an instance or an entry the writers still give a valid
// document: the default namespace, no sender identification, an empty
// transaction id, and no MM7 rules in the MIME framing.
TEST_F(Mm7, WithoutInstanceOrEntry)
{
    mms_t *mms = mms_create();
    Vbuf headers, body;
    zorvtest::set_program_clock(SENT);
    mms_encodesoap(nullptr, &headers, &body, mms, nullptr, nullptr, nullptr);
    Request r{headers.str(), body.str()};
    // without MM7 rules the SOAP part is quoted-printable
    std::string env = access(zorvtest::PYTHON, X_OK) == 0
                          ? zorvtest::python_part_payload(r.headers + "\r\n" + r.body, "text/xml")
                          : r.envelope();
    EXPECT_EQ(zorvtest::xmllint(env, SCHEMA), "") << r.body;
    EXPECT_NE(env.find("xmlns:ns1=\"" MM7_SCHEMA_FOLDER "REL-5-MM7-1-2\"></ns1:TransactionID>"),
              std::string::npos)
        << env;
    EXPECT_EQ(env.find("SenderIdentification"), std::string::npos) << env;
    EXPECT_NE(r.body.find("Content-Type: text/xml\r\nContent-Transfer-Encoding: quoted-printable"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.headers.rfind("Content-Type: multipart/related; boundary=\"Mark.", 0), 0u)
        << r.headers;
    mms_destroy(mms);
    // NULL buffers or message: nothing happens
    mms_encodesoap(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    mms_encodesoap_submitresp(nullptr, nullptr, 128, nullptr, nullptr, 1000, nullptr);
    mm7_getstatustext(1000, nullptr);
}

TEST_F(Mm7, StatusTexts)
{
    const std::pair<int, const char *> table[] = {
        {1000, "Success"},
        {1100, "Partial Success"},
        {2000, "Client Error"},
        {2001, "Operation Restricted"},
        {2002, "Address Error"},
        {2003, "Address Not Found"},
        {2004, "Multimedia Content Refused"},
        {2005, "Messageid Not Found"},
        {2006, "Linkedid Not Found"},
        {2007, "Message Format Corrupt"},
        {3000, "Server Error"},
        {3001, "Not Possible"},
        {3002, "Message Rejected"},
        {3003, "Multiple Addresses Not Supported"},
        {4000, "General Service Error"},
        {4001, "Improper Identification"},
        {4002, "Unsupported Version"},
        {4003, "Unsupported Operation"},
        {4004, "Validation Error"},
        {4005, "Service Error"},
        {4006, "Service Unavailable"},
        {4007, "Service Denied"},
        {1234, "Unknown"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto &[code, text] : table) {
        char buf[40];
        mm7_getstatustext(code, buf);
        EXPECT_STREQ(buf, text) << code;
    }
}

// Character data of the documents: markup and line feeds as entities,
// control bytes XML cannot carry as '?', a UTF-8 character as one
// reference to its code point (read back as the same text), and any byte
// that is no well-formed UTF-8 character as a reference of its own; each
// form is well-formed XML.
TEST_F(Mm7, CharacterData)
{
    const std::pair<const char *, const char *> table[] = {
        {"a&b<c>d\"e'f\ng", "a&amp;b&lt;c&gt;d&quot;e&apos;f&#xA;g"},
        {"x\x01y\x1f", "x?y?"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "Gr&#xFC;&#xDF;e"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "&#x20AC; &#x1F600;"},
        {"\xC2\x80\xF4\x8F\xBF\xBD", "&#x80;&#x10FFFD;"},
        // no UTF-8 character: each byte its own reference
        {"Gr\xFCn", "Gr&#xFC;n"},
        {"\xC0\xAF", "&#xC0;&#xAF;"},             // overlong
        {"\xED\xA0\x80", "&#xED;&#xA0;&#x80;"},     // surrogate
        {"\xEF\xBF\xBE", "&#xEF;&#xBF;&#xBE;"},     // U+FFFE
        {"\xF4\x90\x80\x80", "&#xF4;&#x90;&#x80;&#x80;"}, // beyond U+10FFFF
        {"a\xC3", "a&#xC3;"},                      // cut at the end
        {"\xC3<", "&#xC3;&lt;"},                   // cut by another character
    };
    std::string doc = "<r>";
    for (const auto &[text, want] : table) {
        Vbuf v;
        mm7_appendcdata(&v, text);
        EXPECT_EQ(v.str(), want) << text;
        doc += "<v>" + v.str() + "</v>";
    }
    EXPECT_EQ(zorvtest::xmllint(doc + "</r>"), "") << doc;
    // len bounds the text: a sequence cut by it is no character
    Vbuf cut;
    mm7_appendcdata2(&cut, "\xC3\xBC", 1);
    EXPECT_EQ(cut.str(), "&#xC3;");
}

// The namespace without a connector, and a made boundary: "Mark." pid "_"
// and a random number, different at each call; a configured one as given.
TEST_F(Mm7, NamespaceAndBoundary)
{
    Vbuf ns;
    connector_append_mm7ns(nullptr, &ns);
    EXPECT_EQ(ns.str(), MM7_SCHEMA_FOLDER "REL-5-MM7-1-2");
    Vbuf a, b, c;
    mms_set_boundary(&a, nullptr);
    mms_set_boundary(&b, "");
    std::regex made("Mark\\." + std::to_string(getpid()) + "_[0-9]+");
    EXPECT_TRUE(std::regex_match(a.str(), made)) << a.str();
    EXPECT_TRUE(std::regex_match(b.str(), made)) << b.str();
    EXPECT_NE(a.str(), b.str());
    vbuf_append(&c, "old");
    mms_set_boundary(&c, "given");
    EXPECT_EQ(c.str(), "given");
}

// The class words set the member and the entry's stored field.
TEST_F(Mm7, MessageClassWords)
{
    const std::pair<const char *, int> table[] = {
        {"auto", 131},     {"AUTO", 131},     {"advertisement", 129}, {"Informational", 130},
        {"personal", 128}, {"anything", 128}, {"", 128},
    };
    for (const auto &[word, value] : table) {
        MmsEntry e("1");
        mms_setmessageclass_value(e.mms, word);
        EXPECT_EQ(e.mms->messageclass, value) << word;
        int len = 0;
        const char *raw = qe_option_get2(e.qe, QAP_OPTION_HEADER, &len);
        ASSERT_EQ(len, 2) << word;
        EXPECT_EQ((unsigned char)raw[1], value) << word;
    }
}

// One instant written in several zones reads as the same UTC instant,
// whatever the host's zone; a text missing an item reads as 0.
TEST_F(Mm7, ParseDateAppliesTheZone)
{
    zorvtest::ZoneGuard zone("XST-3");
    const time_t t = zorvtest::utc_time(2026, 12, 15, 8, 0, 0);
    const std::pair<const char *, time_t> table[] = {
        {"Tue, 15 Dec 2026 08:00:00 GMT", t},
        {"Tue, 15 Dec 2026 10:00:00 +0200", t},
        {"Tue, 15 Dec 2026 03:00:00 -0500", t},
        {"Tue, 15 Dec 2026 03:00:00 EST", t},
        {"Tue, 15 Dec 2026 00:00:00 PST", t},
        {"Tue, 15 Dec 2026 01:00:00 PDT", t},
        {"Tue, 15 Dec 2026 08:00:00 UT", t},
        {"Tue, 15 Dec 2026 08:00:00 UTC", t},
        {"Tue, 15 Dec 2026 08:00:00 Z", t},
        {"Tue, 15 dec 2026 08:00:00 GMT", t},
        {"Tue, 15 Dec 2026 08:00:00 XYZ", t}, // an unknown word reads as UTC
        {"Thu, 15 Foo 2026 08:00:00 GMT", zorvtest::utc_time(2026, 1, 15, 8, 0, 0)},
        {"Tue, 15 Dec 2026 08:00:00", 0},
        {"15 Dec 2026 08:00:00 GMT", 0},
        {"Tue, 15 Dec 2026 08:00 GMT", 0},
        {"", 0},
        {"Tue, 15 Dec -2147483648 08:00:00 GMT", 0},
    };
    for (const auto &[text, want] : table)
        EXPECT_EQ(mm7_parsedate(text), want) << text;
    EXPECT_EQ(mm7_parsedate(nullptr), 0);
}

} // namespace
