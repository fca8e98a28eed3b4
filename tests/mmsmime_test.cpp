// The MMS in MIME form and the PAP writer: the mail entity with and
// without SMIL, push requests, result notifications and responses against
// golden files, every PAP document valid against a small PAP DTD, Kannel's
// PAP compiler taking our push-message, the status texts and the address
// type suffixes.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "connector.h"
#include "logtest.h"
#include "mm1.h"
#include "mm7.h"
#include "mmsdocs.h"
#include "mmsmime.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"

namespace {

using zorvtest::Golden;
using zorvtest::MmsConnector;
using zorvtest::MmsEntry;
using zorvtest::Vbuf;

// A fixed instant, 2026-12-15 08:00:00 UTC, keeps the golden texts the same on each run. Other
// times derive from it: NOW + 600 is 08:10:00 and NOW - 60 is 07:59:00.
const time_t NOW = zorvtest::utc_time(2026, 12, 15, 8, 0, 0);
// Options handed to the xmllint helper with each document; the tests take an empty result as
// valid.
const std::string DTD = "--dtdvalid '" + zorvtest::data_path("pap/pap.dtd") + "'";
// A given boundary keeps the golden texts stable. With a null one the writer makes up its own,
// which starts with "Mark.".
const char BOUNDARY[] = "pap-test-boundary";
// Kannel's PAP compiler, run from its package directory
const char TEST_PAP_DIR[] = "/usr/lib/kannel/test";

// Tells only that the interpreter can be executed. Most callers drop just their Python checks when
// it is missing and still compare with the golden file.
bool have_python()
{
    return access(zorvtest::PYTHON, X_OK) == 0;
}

// The registrations are made once and shared by the tests, while connectors and the clock offset
// are put back after each one.
class MmsMime : public testing::Test {
protected:
    // The lists, options and connector code have to be set up before a test makes its first
    // connector or entry.
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        connector_init();
    }
    void TearDown() override
    {
        // push() shifts the program's clock to NOW; without this reset the shift would carry over
        // into the next test.
        set_time_offset(0);
        zorvtest::release_connectors();
    }
};

// The mail entity is multipart/related with the SMIL part as its start
// when there is one, else multipart/mixed; the message keeps its parts.
TEST_F(MmsMime, EncodeMimeWithAndWithoutSmil)
{
    Golden golden("mms/encodemime.golden");
    for (bool smil : {true, false}) {
        SCOPED_TRACE(smil ? "with SMIL" : "without SMIL");
        MmsEntry e("1");
        e.add_body(smil);
        // Encoding must not use up the message's parts, so their number is taken before the call
        // and compared after it.
        int before = pbuf_size(e.mms->body->parts);
        Vbuf v;
        mms_encodemime(&v, e.mms, "mail-boundary");
        EXPECT_EQ(pbuf_size(e.mms->body->parts), before);
        // The golden file pins the exact bytes; the Python view below then checks that an
        // independent MIME parser finds the same structure in them.
        golden.check(smil ? "with SMIL" : "without SMIL", v.str());
        if (!have_python())
            continue;
        // One line per entity, starting with its depth: 0 for the container, 1 for a part in it.
        // With SMIL the container names pres.smil as its start and the SMIL part comes first,
        // which makes four lines in all; without it there are three.
        std::string top = smil ? "0|multipart/related|application/smil|pres.smil|None|None|-\n"
                                 "1|application/smil|None|None|None|pres.smil|<smil><body><par>"
                                 "<img src=\"img.gif\"/><text src=\"hello.txt\"/></par></body>"
                                 "</smil>\n"
                               : "0|multipart/mixed|None|None|None|None|-\n";
        EXPECT_EQ(zorvtest::python_mime_view(v.str()),
                  top + "1|text/plain|None|None|None|hello.txt|Hello, world\n"
                        "1|image/gif|None|None|None|img.gif|GIF89a pixels\n");
    }
    // no message: an empty multipart/mixed, and a boundary of its own
    Vbuf v;
    // The check covers only the beginning of the header (rfind from position 0 is a prefix test),
    // because the rest of a generated boundary can't be known here.
    mms_encodemime(&v, nullptr, nullptr);
    EXPECT_EQ(v.str().rfind("Content-Type: multipart/mixed; boundary=\"Mark.", 0), 0u) << v.str();
}

struct Push {
    std::string mail; // header lines, the empty line and the body
};

// The push request; the clock reads NOW while it is written (set again
// when a second passed between setting it and the writer's reading).
Push push(connectorchild_t *cc, MmsEntry &e, const char *from, const char *to,
          const char *boundary = BOUNDARY)
{
    // At most three attempts. The third result is returned even if the clock has moved on, so a
    // slow machine gets a golden mismatch and not an endless loop.
    for (int attempt = 0;; attempt++) {
        zorvtest::set_program_clock(NOW);
        // Made anew for each attempt, so that output of a discarded one can't end up in front of
        // the next.
        Vbuf headers, body, src(from), dst(to);
        mms_encodepap(cc, &headers, &body, e.mms, boundary, &src, &dst);
        // The clock is read after the writer has finished: if it still shows NOW, the writer can't
        // have seen a later second. If writing began at 08:00:00 and this reads 08:00:01, the
        // result is thrown away and written again.
        if (xgetsecs2("test") == NOW || attempt == 2)
            return {headers.str() + "\r\n" + body.str()};
    }
}

// The PAP document of a push request
std::string pap_document(const std::string &mail)
{
    // The XML can't simply be cut out of the mail, since it is in a transfer encoding there ("="
    // appears as "=3D"). Python's reader returns the decoded payload.
    return zorvtest::python_part_payload(mail, "application/xml");
}

// Every edge of the push request, one golden section each (header lines,
// empty line, body); each PAP document is valid against the DTD.
TEST_F(MmsMime, PushRequests)
{
    // The rows below are filled in by position, so a member added or moved here needs the same
    // change in each row.
    struct Case {
        // Names the golden section as well as the failure trace; renaming a case means renaming
        // its section.
        const char *what;
        MmsConnector conn;
        int vp;       // VP; -1 none
        time_t deltime; // -1 none
        int priority; // PRIORITY; -1 none
        // Stored in the message as it is, -1 included; unlike the options above it has no "leave
        // out" value in the loop.
        int messageclass;
        const char *dlraddress; // the entry's DLRADDRESS
        const char *from, *to;
        int msgtype;
        // Has no effect when binary is set, because add_body() is not called then.
        bool smil;
        bool binary; // the body only as the binary multipart, not yet split
    };
    // The base for the variants, each of which changes as little as possible, so a difference
    // between two golden sections can be traced to one setting.
    const MmsConnector pap{"PAP", PROTOCOL_PAP};
    MmsConnector holding = pap;
    holding.usedeltime = true;
    MmsConnector reporting = pap;
    reporting.force_dlr_out = 1;
    // Copied from reporting, so it wants reports too and adds a default address. The three report
    // cases thus cover an address in the entry, one in the connector only, and none at all.
    MmsConnector defaultdlr = reporting;
    defaultdlr.dlraddress = "http://pi.example/default";
    MmsConnector cmgpap{"CMGPAP", PROTOCOL_CMGPAP};
    // The protocol stays PROTOCOL_PAP; only the subprotocol differs.
    MmsConnector ppg = pap;
    ppg.subprotocol = SUBPROTOCOL_PPG;
    // The first row reads: VP 3600, no delivery time, no PRIORITY, class 128, no DLRADDRESS, from
    // 4711 to +4912345, message type 7, with SMIL, not binary. The delivery time row and the
    // USEDELTIME row both use NOW + 600, so they show what the connector setting changes.
    const Case cases[] = {
        {"one hour, phone recipient without suffix, personal", pap, 3600, -1, -1, 128, nullptr,
         "4711", "+4912345", 7, true, false},
        {"no validity, e-mail recipient, PRIORITY 1, advertisment", pap, -1, -1, 1, 129, nullptr,
         "", "user@example.com", 7, false, false},
        {"delivery time, PRIORITY 2, informational", pap, -1, NOW + 600, 2, 130, nullptr,
         "sp@example.com", "+4912345", 7, true, false},
        {"USEDELTIME writes no delivery time", holding, -1, NOW + 600, 0, 131, nullptr, "4711",
         "+4912345", 7, true, false},
        {"PRIORITY 5 has no word", pap, -1, -1, 5, -1, nullptr, "4711", "+4912345", 7, true, false},
        {"class outside the table", pap, -1, -1, -1, 132, nullptr, "4711", "+4912345", 7, true,
         false},
        {"report to the entry's address", reporting, -1, -1, -1, -1,
         "http://pi.example/dlr?a=1&b=<2>", "4711", "+4912345", 7, true, false},
        {"report to the connector's address", defaultdlr, -1, -1, -1, -1, nullptr, "4711",
         "+4912345", 7, true, false},
        {"report wanted without an address", reporting, -1, -1, -1, -1, nullptr, "4711",
         "+4912345", 7, true, false},
        {"CMGPAP without SMIL", cmgpap, -1, -1, -1, -1, nullptr, "4711", "+4912345", 7, false,
         false},
        {"PAP-PPG", ppg, -1, -1, -1, -1, nullptr, "4711", "+4912345", 7, true, false},
        {"not an MMS", pap, 3600, -1, -1, -1, nullptr, "4711", "+4912345", 1, true, false},
        {"recipient with its suffix", pap, -1, -1, -1, -1, nullptr, "4711/TYPE=PLMN",
         "WAPPUSH=+4912345/TYPE=PLMN@ppg.example", 7, true, false},
        {"IPv4 recipient", pap, -1, -1, -1, -1, nullptr, "", "10.0.0.1/TYPE=IPV4", 7, true, false},
        {"recipient as entities", pap, -1, -1, -1, -1, nullptr, "", "+49&1<2>\"'\n\x01", 7, true,
         false},
        {"binary body split", pap, -1, -1, -1, -1, nullptr, "4711", "+4912345", 7, false, true},
    };
    Golden golden("pap/push.golden");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmsConnector conn = c.conn;
        // The running number gives each case a connector name of its own, such as PAP0 for the
        // first and CMGPAP9 for the tenth, as several cases share a base name.
        std::string name = std::string(conn.name) + std::to_string(n++);
        conn.name = name.c_str();
        connectorchild_t *cc = zorvtest::make_mms_connector(conn);
        MmsEntry e("20261215080000-42");
        qe_option_addint(e.qe, QAP_OPTION_MSGTYPE, c.msgtype);
        qe_option_add(e.qe, QAP_OPTION_SUBJECT, "Hi");
        // A negative value leaves the option out altogether. Zero counts as a value: the
        // USEDELTIME case really adds PRIORITY 0.
        if (c.vp >= 0)
            qe_option_addint(e.qe, QAP_OPTION_VP, c.vp);
        if (c.deltime >= 0)
            qe_option_addtime(e.qe, QAP_OPTION_DELTIME, c.deltime);
        if (c.priority >= 0)
            qe_option_addint(e.qe, QAP_OPTION_PRIORITY, c.priority);
        if (c.dlraddress)
            qe_option_add(e.qe, QAP_OPTION_DLRADDRESS, c.dlraddress);
        e.mms->messageclass = c.messageclass;
        e.mms->mmsversion = 0x92;
        // Set from NOW and not from the real clock, so that it can't vary between runs.
        e.mms->date = NOW - 60;
        // Nine bytes: four of framing, then the five of "hello". The length is passed explicitly,
        // and the parts list is left empty, so the writer has to split the body itself.
        if (c.binary)
            vbuf_append2(e.mms->body->body, "\x01\x01\x05\x83hello", 9);
        else
            e.add_body(c.smil);
        Push p = push(cc, e, c.from, c.to);
        // Compares the whole mail, headers included, and comes before the Python check so that it
        // runs on machines without Python too.
        golden.check(c.what, p.mail);
        if (!have_python())
            continue;
        std::string doc = pap_document(p.mail);
        EXPECT_EQ(zorvtest::xmllint(doc, DTD), "") << doc;
    }
}

// A delivery report entry is written as its result notification: every
// row of the status table, the earlier push's id (else the entry's own),
// and a destination written as entities.
TEST_F(MmsMime, ResultNotifications)
{
    struct Case {
        const char *what;
        int status; // -1 none
        // When null, no MESSAGEIDIN is added and the notification has to fall back to the entry's
        // own id, 20261215080000-43.
        const char *pushid;
        const char *dest;
    } cases[] = {
        {"1 delivered", 1, "push-P", "+4912345/TYPE=PLMN"},
        {"2 in process", 2, "push-P", "+4912345/TYPE=PLMN"},
        {"3 failed", 3, "push-P", "+4912345/TYPE=PLMN"},
        {"4 deleted", 4, "push-P", "+4912345/TYPE=PLMN"},
        {"5 expired", 5, "push-P", "+4912345/TYPE=PLMN"},
        {"6 rejected", 6, "push-P", "+4912345/TYPE=PLMN"},
        {"7 canceled", 7, "push-P", "+4912345/TYPE=PLMN"},
        {"8 queued", 8, "push-P", "+4912345/TYPE=PLMN"},
        {"9 orphaned", 9, "push-P", "+4912345/TYPE=PLMN"},
        {"10 relayed", 10, "push-P", "+4912345/TYPE=PLMN"},
        {"11 without a row", 11, "push-P", "+4912345/TYPE=PLMN"},
        {"no status, no earlier push id", -1, nullptr, "+4912345/TYPE=PLMN"},
        {"peer values as entities", 1, "p&<1>\"'", "a&b<c>\n\x1f"},
    };
    // One connector serves all the cases, since they differ only in the entry.
    connectorchild_t *cc = zorvtest::make_mms_connector({"PAPDLR", PROTOCOL_PAP});
    Golden golden("pap/resultnotification.golden");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmsEntry e("20261215080000-43");
        // This type makes mms_encodepap() write a result notification where it would otherwise
        // write a push request.
        qe_option_addint(e.qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DLR);
        if (c.status >= 0)
            qe_option_addint(e.qe, QAP_OPTION_STATUS, c.status);
        if (c.pushid)
            qe_option_add(e.qe, QAP_OPTION_MESSAGEIDIN, c.pushid);
        qe_option_add(e.qe, QAP_OPTION_DESTADDR, c.dest);
        // The addresses passed in are empty on purpose: the destination must come from the entry's
        // DESTADDR.
        Vbuf headers, body, src(""), dst("");
        mms_encodepap(cc, &headers, &body, e.mms, BOUNDARY, &src, &dst);
        golden.check(c.what, headers.str() + "\r\n" + body.str());
        // The body is the bare XML document here, not a multipart as for a push, so it is
        // validated directly and needs no Python.
        EXPECT_EQ(zorvtest::xmllint(body.str(), DTD), "") << body.str();
    }
}

// Every reply kind: matching opening and closing tags, the request's
// version in both identifiers, the push id only where it belongs, the
// message id only on CMGPAP with a success code.
TEST_F(MmsMime, Replies)
{
    // Two connectors, because the protocol decides whether a message id is written. The first row
    // offers "msg-1" on PAP and the third offers it on CMGPAP with the same status; the fourth
    // repeats that with failure code 2002.
    connectorchild_t *pap = zorvtest::make_mms_connector({"PAPSRV", PROTOCOL_PAP});
    connectorchild_t *cmg = zorvtest::make_mms_connector({"CMGSRV", PROTOCOL_CMGPAP});
    struct Case {
        const char *what;
        connectorchild_t *cc;
        // The kind picks the reply element: 145 is push-response and 147 cancel-response, up to
        // 153 for ccq-response, while 0 gives badmessage-response. Major and minor form the
        // version, so 2 and 0 make 2.0.
        int kind, status, major, minor;
        const char *pushid, *messageid;
    } cases[] = {
        {"push-response 2.0", pap, 145, 1001, 2, 0, "push-1", "msg-1"},
        {"push-response 1.0", pap, 145, 1000, 1, 0, "push-1", nullptr},
        {"push-response on CMGPAP", cmg, 145, 1001, 2, 0, "push-1", "msg-1"},
        {"push-response on CMGPAP, failure", cmg, 145, 2002, 2, 0, "push-1", "msg-1"},
        {"push-response without push id", pap, 145, 1001, 2, 0, nullptr, nullptr},
        {"cancel-response", pap, 147, 2008, 2, 0, "push-1", nullptr},
        {"resultnotification-response", pap, 149, 1000, 2, 0, "push-1", nullptr},
        {"statusquery-response", pap, 151, 1000, 2, 0, "push-1", nullptr},
        {"ccq-response", pap, 153, 1000, 2, 0, "push-1", nullptr},
        {"badmessage-response", pap, 0, 3001, 2, 0, "push-1", nullptr},
        {"status without a text", pap, 145, 1234, 2, 0, "push-1", nullptr},
        {"peer values as entities", cmg, 145, 1000, 2, 0, "p&<1>\"'\n\x03", "m&<>"},
    };
    Golden golden("pap/replies.golden");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Vbuf v;
        mms_encodepap_reply(c.cc, &v, c.kind, c.status, c.major, c.minor, c.pushid, c.messageid);
        golden.check(c.what, v.str());
        EXPECT_EQ(zorvtest::xmllint(v.str(), DTD), "") << v.str();
    }
}

// Without an instance or an entry: a PAP document without push-message
// (the entry is of no type), a valid reply, and no crash on NULL buffers.
TEST_F(MmsMime, WithoutInstanceOrEntry)
{
    // A bare message without a queue entry, so it has no message type option. It belongs to the
    // test and is destroyed below, after its last use.
    mms_t *mms = mms_create();
    Vbuf headers, body;
    mms_encodepap(nullptr, &headers, &body, mms, nullptr, nullptr, nullptr);
    EXPECT_EQ(headers.str().rfind("Content-Type: multipart/related; boundary=\"Mark.", 0), 0u)
        << headers.str();
    // Looks at the encoded body, hence "=3D" and the CRLF line ends. The closing tag right after
    // the opening one proves that nothing was written between them.
    EXPECT_NE(body.str().find("<pap product-name=3D\"ZORV\">\r\n</pap>"), std::string::npos)
        << body.str();
    Vbuf part, reply;
    // Called directly, this writes plain XML without the mail's transfer encoding. The type is an
    // argument here, so a push-message appears although the entry itself has none.
    mms_encodepap_pushmessage(nullptr, mms, &part, nullptr, QAP_MSGTYPE_MMS);
    // an empty address is of phone-number type
    EXPECT_NE(part.str().find(" <push-message push-id=\"\">\n  <address address-value=\"/TYPE=PLMN\"/>"),
              std::string::npos)
        << part.str();
    mms_encodepap_reply(nullptr, &reply, 145, 1000, 1, 0, nullptr, nullptr);
    EXPECT_EQ(zorvtest::xmllint(reply.str(), DTD), "") << reply.str();
    mms_destroy(mms);
    // These calls have no expectations; returning without a crash is the whole test.
    mms_encodepap(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    mms_encodemime(nullptr, nullptr, nullptr);
    mms_addrfc822headers(nullptr, nullptr, nullptr);
    pap_getstatustext(1000, nullptr);
}

// The texts are compared letter by letter, spelling included. A code without a row must still give
// a text, with its number in it.
TEST_F(MmsMime, PapStatusTexts)
{
    const std::pair<int, const char *> table[] = {
        {1000, "Ok"},
        {1001, "Accepted"},
        {2000, "Bad Request"},
        {2001, "Forbidden"},
        {2002, "Address Error"},
        {2003, "Address Not Found"},
        {2004, "Pushid Not Found"},
        {2005, "Capabilities Mismatch"},
        {2006, "Required Capabilites Not Supported"},
        {2007, "Duplicate Pushid"},
        {2008, "Cancellation Not Possible"},
        {3000, "Internal Server Error"},
        {3001, "Not Implemented"},
        {3002, "Version Not Supported"},
        {3003, "Not Possible"},
        {3004, "Capabilites Matching Not Supported"},
        {3005, "Multiple Addresses Not Supported"},
        {3006, "Transformation Failure"},
        {3007, "Delivery Method Not Possible"},
        {3008, "Capabilities Not Available"},
        {3009, "Network Not Available"},
        {3010, "Bearer Not Available"},
        {3011, "Replacement Not Supported"},
        {4000, "Service Failure"},
        {4001, "Service Unavailable"},
        {5000, "Mobile Client Aborted"},
        {1234, "Error 1234, something"},
        {-2147483647 - 1, "Error -2147483648, something"},
    };
    for (const auto &[code, text] : table) {
        // The function is given no buffer size, so the caller must provide the room. The longest
        // texts here have 34 characters and need 35 bytes with the final NUL.
        char buf[40];
        pap_getstatustext(code, buf);
        EXPECT_STREQ(buf, text) << code;
    }
}

// The function writes only the suffix that is missing, never the address: "+4912345" yields
// "/TYPE=PLMN", while an address that already has a type, in either letter case, yields nothing.
TEST_F(MmsMime, EnsureAddrType)
{
    const std::pair<const char *, const char *> table[] = {
        {"+4912345", "/TYPE=PLMN"},
        {"+4912345/TYPE=PLMN", ""},
        {"+4912345/TYPE=plmn", ""},
        {"10.0.0.1/TYPE=IPV4", ""},
        {"user@example.com", ""},
        {"abc/def", "/TYPE=PLMN"},  // unknown type without '@'
        {"a@b/def", ""},            // unknown type with '@'
        {"x@y.example/TYPEX", ""},  // "/TYPE" anywhere: nothing
    };
    for (const auto &[address, suffix] : table) {
        Vbuf v;
        mms_ensureaddrtype(&v, address);
        EXPECT_EQ(v.str(), suffix) << address;
    }
}

// Kannel's PAP compiler accepts our push-message for a recipient in the
// WAPPUSH form a push proxy gateway takes.
TEST_F(MmsMime, KannelCompilesPushMessage)
{
    std::string tool = std::string(TEST_PAP_DIR) + "/test_pap";
    if (access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs kannel-extras)";
    // Python is needed to decode the document from the mail before the compiler can read it, so
    // without it the whole test is skipped.
    if (!have_python())
        GTEST_SKIP() << zorvtest::PYTHON << " is not installed";
    MmsConnector conn{"PAPKANNEL", PROTOCOL_PAP};
    conn.force_dlr_out = 1;
    // The "&" makes the compiler read an escaped attribute value.
    conn.dlraddress = "http://pi.example/dlr?a=1&b=2";
    connectorchild_t *cc = zorvtest::make_mms_connector(conn);
    MmsEntry e("20261215080000-44");
    qe_option_addint(e.qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_MMS);
    qe_option_addint(e.qe, QAP_OPTION_VP, 3600);
    qe_option_addtime(e.qe, QAP_OPTION_DELTIME, NOW + 60);
    e.add_body(true);
    Push p = push(cc, e, "4711", "WAPPUSH=+4912345/TYPE=PLMN@ppg.example");
    std::string doc = pap_document(p.mail);
    // Stops here if no push-message could be taken from the mail, since the compiler's complaint
    // would then only mislead.
    ASSERT_NE(doc.find("<push-message"), std::string::npos) << p.mail;
    zorvtest::TempDir dir;
    zorvtest::write_file(dir.file("push.xml"), doc);
    // Starts as a failure value, so the check for 0 can't pass by default.
    int status = -1;
    // The time limit turns a hanging compiler into a non-zero exit status, and 2>&1 collects its
    // messages from both streams in the output searched below.
    std::string out = zorvtest::run_command("cd '" + std::string(TEST_PAP_DIR) +
                                                "' && timeout 60 ./test_pap -v 0 '" +
                                                dir.file("push.xml") + "' 2>&1",
                                            &status);
    EXPECT_EQ(status, 0) << out << "\n" << doc;
    // Exit status 0 alone would not show that the recipient was understood, so its number must
    // appear in the output too.
    EXPECT_NE(out.find("+4912345"), std::string::npos) << out;
}

} // namespace
