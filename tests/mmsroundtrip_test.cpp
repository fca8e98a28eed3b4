// Writer → reader round trips of the MMS documents: each MM7 and PAP
// document the writers make is taken out of what goes over the wire (the
// SOAP part of the MM7 body, the PAP part of a push), read back by the MMS
// XML reader, and the fields read are compared with those that went in.
// The host's zone is off UTC for the whole run, so that every time that
// comes back is compared as an instant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "connector.h"
#include "logtest.h"
#include "memory.h"
#include "mime.h"
#include "mm1.h"
#include "mm7.h"
#include "mmsdocs.h"
#include "mmsmime.h"
#include "mmsxmlparser.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::between;
using zorvtest::MmsConnector;
using zorvtest::MmsEntry;
using zorvtest::Vbuf;

struct OffUtc : testing::Environment {
    void SetUp() override
    {
        setenv("TZ", "XST-2:30", 1);
        tzset();
    }
};
const auto *const off_utc = testing::AddGlobalTestEnvironment(new OffUtc);

const time_t SENT = zorvtest::utc_time(2026, 12, 15, 8, 0, 0);
const char ID[] = "20261215080000-42";
const long long NONE = -999; // num() of an option the entry does not have

class MmsRoundTrip : public testing::Test {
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

// One read with its record and its own entry, freed together.
struct Parsed {
    parseinfo_t info;
    QE *qe = nullptr;
    int rc = 0;
    Parsed() { memset(&info, 0, sizeof info); }
    ~Parsed()
    {
        for (char *s : {info.dlrurl, info.href, info.transactionid, info.messageid, info.contentid,
                        info.contentname, info.statustext, info.pushid, info.mm7version,
                        info.supportedversions})
            zorv_free(s);
        mms_destroy(info.mms);
        if (qe)
            qe_free(qe);
    }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};

// Reads from an exact-size heap copy, so that AddressSanitizer reports a
// read past the document's end.
std::unique_ptr<Parsed> read_back(const std::string &doc)
{
    auto p = std::make_unique<Parsed>();
    p->qe = qe_create_at(1000);
    p->info.qe = p->qe;
    std::unique_ptr<char[]> buf(new char[doc.size() ? doc.size() : 1]);
    memcpy(buf.get(), doc.data(), doc.size());
    p->rc = mms_parse_xml(buf.get(), (int)doc.size(), &p->info);
    return p;
}

std::string str(const char *s)
{
    return s ? s : "<null>";
}

std::string opt(QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

long long num(QE *qe, int key)
{
    return qe_option_get(qe, key) ? (long long)qe_option_getint64(qe, key, -1) : NONE;
}

std::vector<std::string> list_of(const pbuf_t &list)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&list); i++)
        out.emplace_back(static_cast<const char *>(pbuf_getat(&list, i)));
    return out;
}

// The body of the first leaf of the content type in a MIME entity (header
// lines, empty line, body), as the gateway's MIME reader decodes it.
std::string mime_leaf(const std::string &mail, const char *type)
{
    mimemail_t *m = mime_parse(mail.data(), (int)mail.size(), 0, MIMEFLAG_NOCONVERT, nullptr);
    EXPECT_NE(m, nullptr) << mail;
    if (!m)
        return "";
    std::string out;
    std::vector<pbuf_t *> lists{m->parts};
    while (!lists.empty() && out.empty()) {
        pbuf_t *list = lists.back();
        lists.pop_back();
        for (int i = 0; list && i < pbuf_size(list); i++) {
            auto *part = static_cast<mimepart_t *>(pbuf_getat(list, i));
            if (part->parts)
                lists.push_back(part->parts);
            else if (part->content_type && strcmp(part->content_type, type) == 0 && part->body)
                out.assign(part->body->ptr ? part->body->ptr : "", part->body->len);
        }
    }
    mimemail_free(m);
    EXPECT_FALSE(out.empty()) << "no " << type << " part in\n" << mail;
    return out;
}

// ---- MM7 ----------------------------------------------------------------------------------

// What a request reads back as, where it differs between the cases.
struct RequestWant {
    const char *from;          // nullptr: none
    long long sourceton, sourcetype;
    std::vector<std::string> to;
    const char *expirydate;    // the ExpiryDate text; nullptr: none
    long long vp;              // NONE, or the validity from the time stamp
    long long deltime;         // NONE or the instant
    int priority;
    const char *subject;       // "<none>" when absent
};

// Every request the writer makes for a case (each sender-identification
// case, the expiry forms, the priorities, subject and delivery time, peer
// values, the SubmitReq and DeliverReq kinds, the T-Mobile dialect) reads
// back with its fields.
TEST_F(MmsRoundTrip, Mm7Requests)
{
    struct Case {
        const char *what;
        MmsConnector conn;
        const char *id;
        int vp;         // VP; -1 none
        time_t deltime; // -1 none
        int priority;
        const char *subject, *from, *to;
        const char *relay; // MMS_RELAY_SERVER_ID; nullptr none
        int sourceton;     // SOURCEADDRTON; -1 none
        int kind;
        RequestWant want;
    };
    const MmsConnector plain{"MM7PLAIN", PROTOCOL_MM7};
    MmsConnector vasp = plain;
    vasp.vaspid = "VASP&Co";
    vasp.vasid = "svc";
    MmsConnector tmobile = vasp;
    tmobile.subprotocol = SUBPROTOCOL_TMOBILE;
    tmobile.interfaceversion = "REL-5-MM7-1-3";
    MmsConnector deliver = vasp;
    deliver.smscop = 2;
    MmsConnector shortcode = plain, email = plain, number = plain;
    shortcode.senderaddress = "12345/TYPE=PLMN";
    email.senderaddress = "vas@sp.example";
    number.senderaddress = "+491701234567";
    MmsConnector holding = plain;
    holding.usedeltime = true;
    MmsConnector limited = plain;
    limited.max_vp = 3600;
    const std::vector<std::string> phone{"+4912345/TYPE=PLMN"};
    // characters of two, three and four bytes
    const char *const utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    const Case cases[] = {
        // VASPID and VASID are not read back: the reader passes them over
        {"SubmitReq, formatted sender, one day, high", vasp, ID, 86400, -1, 130, "Hi", "4711",
         "+4912345", "relay-1", -1, 128,
         {"4711", NONE, NONE, phone, "P1D", 86400, NONE, 130, "Hi"}},
        {"DeliverReq", deliver, ID, 86400, -1, 128, "Hi", "4711", "+4912345", "relay-1", -1, 135,
         {"4711", NONE, NONE, phone, "P1D", 86400, NONE, 128, "Hi"}},
        {"T-Mobile dialect", tmobile, ID, 3600, -1, 130, "Hi", "4711", "+4912345", nullptr, -1,
         128, {"4711", NONE, NONE, phone, "PT1H", 3600, NONE, 130, "Hi"}},
        {"sender of type of number 6", plain, ID, -1, -1, 129, nullptr, "1234", "+4912345",
         nullptr, 6, 128, {"1234", 6, NONE, phone, nullptr, NONE, NONE, 129, "<none>"}},
        // the connector's SENDERADDRESS wins over the formatted sender
        {"SENDERADDRESS short code", shortcode, ID, -1, -1, 129, nullptr, "4711", "+4912345",
         nullptr, -1, 128, {"12345", 6, NONE, phone, nullptr, NONE, NONE, 129, "<none>"}},
        {"SENDERADDRESS e-mail", email, ID, -1, -1, 129, nullptr, "", "+4912345", nullptr, -1,
         128,
         {"vas@sp.example", QAP_ADDRTON_ALPHANUMERIC, QAP_ADDRTYPE_EMAIL, phone, nullptr, NONE,
          NONE, 129, "<none>"}},
        {"SENDERADDRESS number", number, ID, -1, -1, 129, nullptr, "", "+4912345", nullptr, -1,
         128, {"+491701234567", NONE, NONE, phone, nullptr, NONE, NONE, 129, "<none>"}},
        {"VASPID and VASID without a sender", vasp, ID, -1, -1, 129, nullptr, "", "+4912345",
         nullptr, -1, 128, {nullptr, NONE, NONE, phone, nullptr, NONE, NONE, 129, "<none>"}},
        {"no sender at all", plain, ID, -1, -1, 129, nullptr, "", "user@example.com", nullptr, -1,
         128, {nullptr, NONE, NONE, {"user@example.com"}, nullptr, NONE, NONE, 129, "<none>"}},
        {"90061 seconds, low", plain, ID, 90061, -1, 128, nullptr, "", "+4912345", nullptr, -1,
         128, {nullptr, NONE, NONE, phone, "P1DT1H1M1S", 90061, NONE, 128, "<none>"}},
        {"one second below 20 days", plain, ID, 1727999, -1, 129, nullptr, "", "+4912345",
         nullptr, -1, 128,
         {nullptr, NONE, NONE, phone, "P19DT23H59M59S", 1727999, NONE, 129, "<none>"}},
        // from 20 days on the expiry is written as the absolute instant
        {"exactly 20 days", plain, ID, 1728000, -1, 129, nullptr, "", "+4912345", nullptr, -1,
         128, {nullptr, NONE, NONE, phone, "2027-01-04T08:00:00Z", 1728000, NONE, 129, "<none>"}},
        {"validity limited by the connector", limited, ID, 86400, -1, 129, nullptr, "",
         "+4912345", nullptr, -1, 128,
         {nullptr, NONE, NONE, phone, "PT1H", 3600, NONE, 129, "<none>"}},
        {"earliest delivery time", plain, ID, -1, SENT + 600, 129, nullptr, "", "+4912345",
         nullptr, -1, 128, {nullptr, NONE, NONE, phone, nullptr, NONE, SENT + 600, 129, "<none>"}},
        // with USEDELTIME the gateway holds the entry itself: no delivery
        // time goes out
        {"USEDELTIME keeps the delivery time", holding, ID, -1, SENT + 600, 129, nullptr, "",
         "+4912345", nullptr, -1, 128,
         {nullptr, NONE, NONE, phone, nullptr, NONE, NONE, 129, "<none>"}},
        // a priority without a word writes no Priority element: normal
        {"priority outside the table", plain, ID, -1, -1, 131, nullptr, "", "+4912345", nullptr,
         -1, 128, {nullptr, NONE, NONE, phone, nullptr, NONE, NONE, 129, "<none>"}},
        // a control byte XML cannot carry is written as '?'; a line feed
        // and the markup characters come back as they were
        {"peer values", vasp, "tx&<1>\"'", -1, -1, 129, "a&b<c>d\"e'f\ng\x01h", "47&11<x/>'\"",
         "a&b<c>@example.com", "r<1>&\"'", -1, 128,
         {"47&11<x/>'\"", NONE, NONE, {"a&b<c>@example.com"}, nullptr, NONE, NONE, 129,
          "a&b<c>d\"e'f\ng?h"}},
        {"UTF-8 subject and sender", plain, ID, -1, -1, 129, utf8, "J\xC3\xB6rg", "+4912345",
         nullptr, -1, 128, {"J\xC3\xB6rg", NONE, NONE, phone, nullptr, NONE, NONE, 129, utf8}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmsConnector conn = c.conn;
        std::string name = "MM7RT" + std::to_string(n++);
        conn.name = name.c_str();
        connectorchild_t *cc = zorvtest::make_mms_connector(conn);
        MmsEntry e(c.id);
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
        // the envelope has no MessageClass element: the class does not
        // travel in an MM7 request
        e.mms->messageclass = 130;
        e.add_body(true);
        Vbuf headers, body, src(c.from), dst(c.to);
        mms_encodesoap(cc, &headers, &body, e.mms, c.subject, &src, &dst);
        std::string env = between(body.str(), "Content-Id: <mm7-submit>\r\n\r\n", "\r\n--");
        ASSERT_FALSE(env.empty()) << body.str();

        // the validity is counted from the time stamp: read at that instant
        zorvtest::set_program_clock(SENT);
        auto p = read_back(env);
        ASSERT_EQ(p->rc, 0) << env;
        EXPECT_EQ(p->info.mm7status, 0);
        EXPECT_EQ(p->info.messagetype, c.kind);
        mms_t *m = p->info.mms;
        ASSERT_NE(m, nullptr) << env;
        EXPECT_EQ(m->messagetype, c.kind);
        EXPECT_EQ(num(p->qe, QAP_OPTION_MSGTYPE), QAP_MSGTYPE_MMS);
        EXPECT_EQ(num(p->qe, QAP_OPTION_MSGSUBTYPE), c.kind);
        EXPECT_EQ(str(m->transactionid), c.id);
        EXPECT_EQ(str(p->info.mm7version), "5.3.0");
        EXPECT_EQ(opt(p->qe, QAP_OPTION_MMS_RELAY_SERVER_ID), c.relay ? c.relay : "<none>");
        EXPECT_EQ(num(p->qe, QAP_OPTION_SENDERTS), (long long)SENT);
        EXPECT_EQ(str(p->info.contentid), "mmsbody");
        EXPECT_EQ(p->info.contentname, nullptr);
        EXPECT_EQ(num(p->qe, QAP_OPTION_DLR), NONE); // DeliveryReport is always false
        EXPECT_EQ(m->messageclass, 0);
        const RequestWant &w = c.want;
        EXPECT_EQ(str(m->from), str(w.from));
        EXPECT_EQ(num(p->qe, QAP_OPTION_SOURCEADDRTON), w.sourceton);
        EXPECT_EQ(num(p->qe, QAP_OPTION_SOURCEADDRTYPE), w.sourcetype);
        EXPECT_EQ(list_of(m->to), w.to);
        // the writer takes one recipient, in To; Cc and Bcc are empty
        EXPECT_TRUE(list_of(m->cc).empty());
        EXPECT_TRUE(list_of(m->bcc).empty());
        EXPECT_EQ(num(p->qe, QAP_OPTION_DESTADDRTON), NONE);
        EXPECT_EQ(str(m->expirydate), str(w.expirydate));
        long long vp = num(p->qe, QAP_OPTION_VP);
        if (w.vp == NONE)
            EXPECT_EQ(vp, NONE);
        else // the instant of expiry is the time stamp plus the validity
            EXPECT_EQ(vp, (long long)(SENT + w.vp - p->info.now));
        EXPECT_EQ(num(p->qe, QAP_OPTION_DELTIME), w.deltime);
        EXPECT_EQ(m->priority, w.priority);
        EXPECT_EQ(opt(p->qe, QAP_OPTION_SUBJECT), w.subject);
    }
}

// The answers: status code and text, message id and transaction id.
TEST_F(MmsRoundTrip, Mm7Responses)
{
    struct Case {
        const char *what;
        int mtype;
        const char *transaction, *messageid;
        int status;
        const char *version;
        // read back
        int messagetype, mm7status;
        const char *transactionid, *statustext, *readid;
    } cases[] = {
        // the reader takes Status and MessageID of an answer, not its
        // MM7Version
        {"SubmitRsp with a message id", 128, "tx-1", "msg-1", 1000, "5.3.0", 129, 1000, "tx-1",
         "Success", "msg-1"},
        {"SubmitRsp, failure without a message id", 128, "tx-3", nullptr, 2002, nullptr, 129,
         2002, "tx-3", "Address Error", nullptr},
        {"no transaction id gives 0", 128, nullptr, "msg-4", 4004, "5.3.0", 129, 4004, "0",
         "Validation Error", "msg-4"},
        {"status without a text", 128, "tx-5", nullptr, 1234, "5.3.0", 129, 1234, "tx-5",
         "Unknown", nullptr},
        {"peer values", 128, "t&x<1>\"'", "m&<>\"'", 1000, "5.3.0", 129, 1000, "t&x<1>\"'",
         "Success", "m&<>\"'"},
        // a DeliverRsp carries no MessageID even when one is given
        {"DeliverRsp", 135, "tx-2", "msg-2", 1000, "5.3.0", 129, 1000, "tx-2", "Success",
         nullptr},
        {"DeliverRsp, failure", 135, "tx-6", nullptr, 3001, "5.3.0", 129, 3001, "tx-6",
         "Not Possible", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Vbuf v;
        mms_encodesoap_submitresp(nullptr, &v, c.mtype, c.transaction, c.messageid, c.status,
                                  c.version);
        auto p = read_back(v.str());
        EXPECT_EQ(p->rc, 0) << v.str();
        EXPECT_EQ(p->info.messagetype, c.messagetype);
        EXPECT_EQ(p->info.mm7status, c.mm7status);
        EXPECT_EQ(p->info.papstatus, 0);
        EXPECT_EQ(str(p->info.transactionid), str(c.transactionid));
        EXPECT_EQ(str(p->info.statustext), str(c.statustext));
        EXPECT_EQ(str(p->info.messageid), str(c.readid));
        EXPECT_EQ(p->info.mm7version, nullptr);
        EXPECT_EQ(p->info.mms, nullptr);
    }
}

// ---- PAP ----------------------------------------------------------------------------------

// The push request; the clock reads SENT while it is written (set again
// when a second passed between setting it and the writer's reading).
std::string push(connectorchild_t *cc, MmsEntry &e, const char *from, const char *to)
{
    for (int attempt = 0;; attempt++) {
        zorvtest::set_program_clock(SENT);
        Vbuf headers, body, src(from), dst(to);
        mms_encodepap(cc, &headers, &body, e.mms, "pap-rt-boundary", &src, &dst);
        if (xgetsecs2("test") == SENT || attempt == 2)
            return headers.str() + "\r\n" + body.str();
    }
}

// The push-message of every case reads back with its push id, times,
// priority, notification address and recipient.
TEST_F(MmsRoundTrip, PapPushMessages)
{
    struct Case {
        const char *what;
        MmsConnector conn;
        int vp;         // VP; -1 none
        time_t deltime; // -1 none
        int priority;   // PRIORITY; -1 none
        const char *dlraddress; // the entry's DLRADDRESS
        const char *to;
        // read back
        long long vp_read, deltime_read;
        int priority_read;
        const char *dlrurl;
        const char *to_read;
    };
    const MmsConnector pap{"PAP", PROTOCOL_PAP};
    MmsConnector holding = pap;
    holding.usedeltime = true;
    MmsConnector reporting = pap;
    reporting.force_dlr_out = 1;
    MmsConnector defaultdlr = reporting;
    defaultdlr.dlraddress = "http://pi.example/default";
    const MmsConnector cmgpap{"CMGPAP", PROTOCOL_CMGPAP};
    const Case cases[] = {
        {"one hour, no PRIORITY", pap, 3600, -1, -1, nullptr, "+4912345", 3600, NONE, 129,
         nullptr, "+4912345/TYPE=PLMN"},
        // with a validity of 0 the deadline is now: nothing left
        {"validity 0, PRIORITY 1", pap, 0, -1, 1, nullptr, "+4912345", 0, NONE, 130, nullptr,
         "+4912345/TYPE=PLMN"},
        {"delivery time, PRIORITY 2", pap, -1, SENT + 600, 2, nullptr, "user@example.com", NONE,
         SENT + 600, 128, nullptr, "user@example.com"},
        {"PRIORITY 0 is medium", pap, -1, -1, 0, nullptr, "+4912345", NONE, NONE, 129, nullptr,
         "+4912345/TYPE=PLMN"},
        // an empty priority attribute is no word the reader knows: normal
        {"PRIORITY 5 has no word", pap, -1, -1, 5, nullptr, "+4912345", NONE, NONE, 129, nullptr,
         "+4912345/TYPE=PLMN"},
        {"USEDELTIME writes no delivery time", holding, -1, SENT + 600, -1, nullptr, "+4912345",
         NONE, NONE, 129, nullptr, "+4912345/TYPE=PLMN"},
        {"report to the entry's address", reporting, -1, -1, -1, "http://pi.example/dlr?a=1&b=<2>",
         "+4912345", NONE, NONE, 129, "http://pi.example/dlr?a=1&b=<2>", "+4912345/TYPE=PLMN"},
        {"report to the connector's address", defaultdlr, -1, -1, -1, nullptr, "+4912345", NONE,
         NONE, 129, "http://pi.example/default", "+4912345/TYPE=PLMN"},
        {"CMGPAP", cmgpap, 86400, -1, 1, nullptr, "+4912345", 86400, NONE, 130, nullptr,
         "+4912345/TYPE=PLMN"},
        {"recipient in the WAPPUSH form", pap, -1, -1, -1, nullptr,
         "WAPPUSH=+4912345/TYPE=PLMN@ppg.example", NONE, NONE, 129, nullptr,
         "WAPPUSH=+4912345/TYPE=PLMN@ppg.example"},
        {"IPv4 recipient", pap, -1, -1, -1, nullptr, "10.0.0.1/TYPE=IPV4", NONE, NONE, 129,
         nullptr, "10.0.0.1/TYPE=IPV4"},
        {"recipient with markup", pap, -1, -1, -1, nullptr, "+49&1<2>\"'", NONE, NONE, 129,
         nullptr, "+49&1<2>\"'/TYPE=PLMN"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmsConnector conn = c.conn;
        std::string name = std::string(conn.name) + "RT" + std::to_string(n++);
        conn.name = name.c_str();
        connectorchild_t *cc = zorvtest::make_mms_connector(conn);
        MmsEntry e(ID);
        qe_option_addint(e.qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MMS);
        // subject and class go into the content part's header fields, not
        // into the PAP document: the reader does not see them
        qe_option_add(e.qe, QAP_OPTION_SUBJECT, "Hi");
        e.mms->messageclass = 130;
        if (c.vp >= 0)
            qe_option_addint(e.qe, QAP_OPTION_VP, c.vp);
        if (c.deltime >= 0)
            qe_option_addtime(e.qe, QAP_OPTION_DELTIME, c.deltime);
        if (c.priority >= 0)
            qe_option_addint(e.qe, QAP_OPTION_PRIORITY, c.priority);
        if (c.dlraddress)
            qe_option_add(e.qe, QAP_OPTION_DLRADDRESS, c.dlraddress);
        e.add_body(true);
        std::string doc = mime_leaf(push(cc, e, "4711", c.to), "application/xml");
        ASSERT_FALSE(doc.empty());

        // the deadline is read back at the instant it was written
        zorvtest::set_program_clock(SENT);
        auto p = read_back(doc);
        ASSERT_EQ(p->rc, 0) << doc;
        EXPECT_EQ(p->info.papstatus, 0);
        EXPECT_EQ(p->info.messagetype, MMSXML_PAP_PUSHMESSAGE);
        EXPECT_EQ(p->info.papmajor, 1);
        EXPECT_EQ(p->info.papminor, 0);
        mms_t *m = p->info.mms;
        ASSERT_NE(m, nullptr) << doc;
        EXPECT_EQ(m->messagetype, MMSXML_PAP_PUSHMESSAGE);
        EXPECT_EQ(num(p->qe, QAP_OPTION_MSGTYPE), QAP_MSGTYPE_MMS);
        EXPECT_EQ(num(p->qe, QAP_OPTION_MSGSUBTYPE), MMS_M_SEND_REQ);
        EXPECT_EQ(str(m->pushid), ID);
        long long vp = num(p->qe, QAP_OPTION_VP);
        if (c.vp_read == NONE)
            EXPECT_EQ(vp, NONE);
        else // the deadline is the writing instant plus the validity
            EXPECT_EQ(vp, (long long)(SENT + c.vp_read - p->info.now));
        EXPECT_EQ(num(p->qe, QAP_OPTION_DELTIME), c.deltime_read);
        EXPECT_EQ(m->priority, c.priority_read);
        EXPECT_EQ(str(p->info.dlrurl), str(c.dlrurl));
        EXPECT_EQ(list_of(m->to), std::vector<std::string>{c.to_read});
        EXPECT_EQ(opt(p->qe, QAP_OPTION_SUBJECT), "<none>");
        EXPECT_EQ(m->messageclass, 0);
    }
}

// A delivery report's result notification: the earlier push's id, the
// code, the recipient, and the state word read as a message status.
TEST_F(MmsRoundTrip, PapResultNotifications)
{
    struct Case {
        int status; // STATUS; -1 as the entry was made
        const char *pushid, *dest;
        // read back
        int code, status_read;
        const char *pushid_read, *to_read;
    } cases[] = {
        {1, "push-P", "+4912345/TYPE=PLMN", 1000, 1, "push-P", "+4912345/TYPE=PLMN"},
        // one word stands for several statuses: they come back as the
        // status the reader gives that word
        {2, "push-P", "+4912345/TYPE=PLMN", 1001, 8, "push-P", "+4912345/TYPE=PLMN"},
        {3, "push-P", "+4912345/TYPE=PLMN", 2000, 6, "push-P", "+4912345/TYPE=PLMN"},
        {4, "push-P", "+4912345/TYPE=PLMN", 2001, 7, "push-P", "+4912345/TYPE=PLMN"},
        {5, "push-P", "+4912345/TYPE=PLMN", 2001, 5, "push-P", "+4912345/TYPE=PLMN"},
        {6, "push-P", "+4912345/TYPE=PLMN", 2001, 6, "push-P", "+4912345/TYPE=PLMN"},
        {7, "push-P", "+4912345/TYPE=PLMN", 2001, 7, "push-P", "+4912345/TYPE=PLMN"},
        {8, "push-P", "+4912345/TYPE=PLMN", 1001, 8, "push-P", "+4912345/TYPE=PLMN"},
        {9, "push-P", "+4912345/TYPE=PLMN", 2000, 9, "push-P", "+4912345/TYPE=PLMN"},
        {10, "push-P", "+4912345/TYPE=PLMN", 1001, 8, "push-P", "+4912345/TYPE=PLMN"},
        {11, "push-P", "+4912345/TYPE=PLMN", 2001, 9, "push-P", "+4912345/TYPE=PLMN"},
        // a new entry is queued; without an earlier push id the entry's
        // own id is sent; the reader gives a recipient without a type its
        // PLMN suffix
        {-1, nullptr, "+4912345", 1001, 8, "20261215080000-43", "+4912345/TYPE=PLMN"},
        {1, "p&<1>\"'", "a&b<c>@example.com", 1000, 1, "p&<1>\"'", "a&b<c>@example.com"},
    };
    connectorchild_t *cc = zorvtest::make_mms_connector({"PAPDLRRT", PROTOCOL_PAP});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        MmsEntry e("20261215080000-43");
        qe_option_addint(e.qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DLR);
        if (c.status >= 0)
            qe_option_addint(e.qe, QAP_OPTION_STATUS, c.status);
        if (c.pushid)
            qe_option_add(e.qe, QAP_OPTION_MESSAGEIDIN, c.pushid);
        qe_option_add(e.qe, QAP_OPTION_DESTADDR, c.dest);
        Vbuf headers, body, src(""), dst("");
        mms_encodepap(cc, &headers, &body, e.mms, nullptr, &src, &dst);
        EXPECT_EQ(headers.str(), "Content-Type: application/xml\r\n");
        auto p = read_back(body.str());
        ASSERT_EQ(p->rc, 0) << body.str();
        EXPECT_EQ(p->info.messagetype, MMSXML_PAP_RESULTNOTIFICATION);
        EXPECT_EQ(p->info.papstatus, c.code);
        EXPECT_EQ(p->info.papmajor, 1);
        EXPECT_EQ(p->info.papminor, 0);
        EXPECT_EQ(p->info.statustext, nullptr); // no desc is written
        mms_t *m = p->info.mms;
        ASSERT_NE(m, nullptr) << body.str();
        EXPECT_EQ(num(p->qe, QAP_OPTION_MSGTYPE), QAP_MSGTYPE_DLR);
        EXPECT_EQ(m->status, c.status_read);
        EXPECT_EQ(str(m->pushid), c.pushid_read);
        EXPECT_EQ(list_of(m->to), std::vector<std::string>{c.to_read});
    }
}

// Every reply kind: the version of the request, the push id, code and
// text, the message id on CMGPAP.
TEST_F(MmsRoundTrip, PapReplies)
{
    connectorchild_t *pap = zorvtest::make_mms_connector({"PAPSRVRT", PROTOCOL_PAP});
    connectorchild_t *cmg = zorvtest::make_mms_connector({"CMGSRVRT", PROTOCOL_CMGPAP});
    struct Case {
        const char *what;
        connectorchild_t *cc;
        int kind, status, major, minor;
        const char *pushid, *messageid;
        // read back
        int rc, messagetype, papstatus;
        const char *pushid_read, *statustext, *messageid_read;
    } cases[] = {
        {"push-response 2.0", pap, 145, 1001, 2, 0, "push-1", "msg-1", 0, 145, 1001, "push-1",
         "Accepted", nullptr},
        {"push-response 1.0", pap, 145, 1000, 1, 0, "push-1", nullptr, 0, 145, 1000, "push-1",
         "Ok", nullptr},
        {"push-response on CMGPAP", cmg, 145, 1001, 2, 0, "push-1", "msg-1", 0, 145, 1001,
         "push-1", "Accepted", "msg-1"},
        {"push-response on CMGPAP, failure", cmg, 145, 2002, 2, 0, "push-1", "msg-1", 0, 145,
         2002, "push-1", "Address Error", nullptr},
        {"resultnotification-response", pap, 149, 1000, 2, 0, "push-1", nullptr, 0, 149, 1000,
         nullptr, "Ok", nullptr},
        {"badmessage-response", pap, 0, 3001, 2, 0, "push-1", nullptr, 0, 154, 3001, nullptr,
         "Not Implemented", nullptr},
        {"status without a text", pap, 145, 1234, 2, 0, "push-1", nullptr, 0, 145, 1234, "push-1",
         "Error 1234, something", nullptr},
        {"peer values", cmg, 145, 1000, 2, 0, "p&<1>\"'", "m&<>\"'", 0, 145, 1000, "p&<1>\"'",
         "Ok", "m&<>\"'"},
        // a request's push id as the reader gave it (UTF-8) is answered
        // with the same text
        {"UTF-8 push id", pap, 145, 1001, 2, 0, "p\xC3\xBC-\xE2\x82\xAC", nullptr, 0, 145, 1001,
         "p\xC3\xBC-\xE2\x82\xAC", "Accepted", nullptr},
        // the reader has no entry for these three replies (its PAP table
        // names the requests cancel-message, statusquery-message and
        // ccq-message): the document reads as one without a known
        // element, 2000
        {"cancel-response", pap, 147, 2008, 2, 0, "push-1", nullptr, -1, -1, 2000, nullptr,
         nullptr, nullptr},
        {"statusquery-response", pap, 151, 1000, 2, 0, "push-1", nullptr, -1, -1, 2000, nullptr,
         nullptr, nullptr},
        {"ccq-response", pap, 153, 1000, 2, 0, "push-1", nullptr, -1, -1, 2000, nullptr, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Vbuf v;
        mms_encodepap_reply(c.cc, &v, c.kind, c.status, c.major, c.minor, c.pushid, c.messageid);
        auto p = read_back(v.str());
        EXPECT_EQ(p->rc, c.rc) << v.str();
        EXPECT_EQ(p->info.messagetype, c.messagetype);
        EXPECT_EQ(p->info.papstatus, c.papstatus);
        EXPECT_EQ(p->info.mm7status, 0);
        EXPECT_EQ(p->info.papmajor, c.major);
        EXPECT_EQ(p->info.papminor, c.minor);
        // a resultnotification-response's push id is on the element the
        // reader takes code, desc and message id from, not the push id
        EXPECT_EQ(str(p->info.pushid), str(c.pushid_read));
        EXPECT_EQ(str(p->info.statustext), str(c.statustext));
        EXPECT_EQ(str(p->info.messageid), str(c.messageid_read));
        EXPECT_EQ(p->info.mms, nullptr);
    }
}

} // namespace
