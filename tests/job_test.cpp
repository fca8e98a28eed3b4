// Submission intake: what a submitted option set becomes before the
// connector framework routes it, and what is refused.
// zorv-real: job connectorin http mmsclient
// zorv-wrap: connector_handle_received inject_dlr
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "connector.h"
#include "job.h"
#include "log.h"
#include "logcapture.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "udh.h"
#include "util.h"

using zorvtest::neighbours;

namespace {

struct Received {
    std::map<int, std::string> options;
    time_t deltime = -1;
    int concatmax = -1;
};
// One element per entry handed over, in call order. SetUp runs once per test and not once per
// table row, so the loops clear it themselves; otherwise the checks for exactly one element, and
// for none after a refusal, would count earlier rows.
std::vector<Received> g_received;
int g_injected = 0;
int g_inject_answer = 0;

} // namespace

extern "C" {

// Takes the place of the routing step behind job_to_queue. It owns the entry it is given: it
// records the entry, frees it and reports success, so tests look at g_received and never at the
// entry itself.
int __wrap_connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    (void)cc;
    Received r;
    qap_oh_t oh;
    qap_oh_init(&oh, 16);
    qe_copy_to_oh(qe, &oh);
    for (int i = 0; i < oh.noptions; i++) {
        // The value is copied by length and not as a C string, so binary values survive whole. A
        // missing value is stored as an empty string, which keeps the key visible as present. If a
        // key occurs twice, the last value stays.
        int len = 0;
        const char *v = qap_option_get2(oh.options[i], &len);
        r.options[oh.options[i]->key] = v ? std::string(v, (size_t)len) : "";
    }
    qap_oh_destroy(&oh);
    r.deltime = qe->deltime;
    // The header is reached through the entry, so this and deltime must be read before qe_free.
    r.concatmax = qe->udh ? qe->udh->concatmax : -1;
    g_received.push_back(r);
    qe_free(qe);
    // The id is optional: HeaderTimeAndOptionSetOfTheCaller passes null. The fixed text 77 lets a
    // test tell an id given back here from one that was left alone or emptied.
    if (id)
        snprintf(id->s, sizeof id->s, "77");
    return 0;
}

int __wrap_inject_dlr(connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id)
{
    (void)cc;
    (void)qe;
    (void)buffered_status;
    (void)id;
    g_injected++;
    return g_inject_answer;
}

} // extern "C"

namespace {

using Options = std::vector<std::pair<int, std::string>>;

class JobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }
    void SetUp() override
    {
        neighbours().reset();
        connector_init();
        g_received.clear();
        g_injected = 0;
        g_inject_answer = 0;
    }
    void TearDown() override { zorvtest::release_connectors(); }
    // Makes a published incoming connector on the management protocol and returns a child of it to
    // submit through. ALLOWROUTE is always set; flags0 adds to the same flag word 0, flags1 goes
    // to word 1. The counter gives each connector of a test its own name (IN1, IN2 and so on),
    // since table tests add one per row and they are released only in TearDown.
    connectorchild_t *instance(int flags0 = 0, int flags1 = 0)
    {
        std::string name = "IN" + std::to_string(++made_);
        connector_t *c = connector_create(name.c_str());
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_QAP;
        connector_add(c);
        connector_conf_begin(c);
        connector_conf_publish(c);
        connector_setflags(c, 0, CONN_F_ALLOWROUTE | flags0);
        if (flags1)
            connector_setflags(c, 1, flags1);
        connector_pins_drop();
        return connector_createchild(c);
    }
    // Runs one option set through job_to_queue and returns its result code. Values go in with
    // their explicit size. The set belongs to the caller and is freed here whatever the result, so
    // a test that wants to see what is left of it has to build its own.
    static int submit(connectorchild_t *cc, const Options &options, qeid_t *id = nullptr)
    {
        qap_oh_t *oh = qap_options_alloc(8);
        for (const auto &o : options)
            qap_option_add2(oh, o.first, o.second.data(), (int)o.second.size());
        int rc = job_to_queue(cc, oh, id, 1);
        qap_options_free(oh);
        return rc;
    }
    int made_ = 0;
};

// Message values are hexadecimal: 4142 becomes AB, while 414 has half a byte and 4G a bad digit,
// both result 11. With UDHI the first byte is the header length: in 0500030A02014142 the 05 covers
// 00 03 0A 02 01 and leaves 4142, again AB. FF would need 255 header bytes where only two follow,
// hence 15. For the custom option, key 999 is written as 0x3e7, five characters, so the stored
// value is a byte 5, that text and then the value v.
TEST_F(JobTest, IntakeTable)
{
    const std::string absent = "<absent>";
    struct Case {
        const char *what;
        // The flags go to instance(), perms is the answer of the faked access_getpermission. The
        // QPRIORITY rows 0x27 and 0x827 differ in the bit 0x800 alone, so that bit decides whether
        // the submitted 1 replaces the 3.
        int flags0, flags1, perms;
        Options options;
        int rc;
        std::map<int, std::string> want; // absent: the option must not be there
    } cases[] = {
        {"plain text, id given back", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "4142"}}, 0,
         {{QAP_OPTION_MESSAGE, "AB"}, {QAP_OPTION_DESTADDR, "4917"}}},
        {"odd hex", 0, 0, 0, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "414"}}, 11, {}},
        {"not hex", 0, 0, 0, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "4G"}}, 11, {}},
        {"UDHI with a bad header", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_UDHI, "1"}, {QAP_OPTION_MESSAGE, "FF4142"}},
         15, {}},
        {"UDHI with a header", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_UDHI, "1"},
          {QAP_OPTION_MESSAGE, "0500030A02014142"}},
         0, {{QAP_OPTION_MESSAGE, "AB"}}},
        {"UDH not hex", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_UDH, "0Z"}, {QAP_OPTION_MESSAGE, "41"}}, 11, {}},
        {"XSER_EXTRA not hex", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_XSER_EXTRA, "123"}, {QAP_OPTION_MESSAGE, "41"}},
         11, {}},
        // the entry keeps the connector's queue priority
        {"QPRIORITY without 0x800 dropped", 0, 0, 0x27,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {QAP_OPTION_QPRIORITY, "1"}}, 0,
         {{QAP_OPTION_QPRIORITY, "3"}}},
        {"QPRIORITY with 0x800", 0, 0, 0x827,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {QAP_OPTION_QPRIORITY, "1"}}, 0,
         {{QAP_OPTION_QPRIORITY, "1"}}},
        {"QPRIORITY not a number", 0, 0, 0x827,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {QAP_OPTION_QPRIORITY, "x"}}, 0,
         {{QAP_OPTION_QPRIORITY, "3"}}},
        {"system keywords ignored, others copied", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {QAP_OPTION_STATE, "1"},
          {QAP_OPTION_SMSCID, "x"}, {QAP_OPTION_NOTE, "kept"}},
         0, {{QAP_OPTION_STATE, absent}, {QAP_OPTION_SMSCID, absent}, {QAP_OPTION_NOTE, "kept"}}},
        {"ROUTE taken over on the management protocol", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {QAP_OPTION_ROUTE, "OUT"}}, 0,
         {{QAP_OPTION_ROUTE, "OUT"}}},
        {"SINGLESHOT", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {QAP_OPTION_SINGLESHOT, "1"}}, 0,
         {{QAP_OPTION_MESSAGEMODE, "2"}}},
        {"unknown key dropped", 0, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {999, "v"}}, 0,
         {{QAP_OPTION_CUSTOM_OPTION, absent}}},
        {"unknown key kept as a custom option", 0, CONN_F2_ALLOW_CUSTOM_OPTIONS_IN, 0,
         {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}, {999, "v"}}, 0,
         {{QAP_OPTION_CUSTOM_OPTION, std::string("\x05") + "0x3e7v"}}},
        {"empty text refused with REJECT_EMPTY", CONN_F_REJECT_EMPTY, 0, 0,
         {{QAP_OPTION_DESTADDR, "4917"}}, 11, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_received.clear();
        neighbours().answer("access_getpermission", c.perms);
        connectorchild_t *cc = instance(c.flags0, c.flags1);
        qeid_t id{};
        // The id starts with old text so that both outcomes are visible: a refusal must empty it,
        // a success must overwrite it. With an id that was empty from the start, a refusal that
        // never touched it would pass too.
        strcpy(id.s, "stale");
        EXPECT_EQ(submit(cc, c.options, &id), c.rc);
        if (c.rc != 0) {
            EXPECT_TRUE(g_received.empty());
            EXPECT_STREQ(id.s, "");
            continue;
        }
        EXPECT_STREQ(id.s, "77");
        ASSERT_EQ(g_received.size(), 1u);
        for (const auto &w : c.want) {
            // Looks up with find, since operator[] would insert the missing key and make it look
            // like an empty value.
            auto it = g_received[0].options.find(w.first);
            std::string got = it == g_received[0].options.end() ? absent : it->second;
            EXPECT_EQ(got, w.second) << "key " << w.first;
        }
    }
}

// XUSERNAME makes a submission another user's (its queue, its reports):
// taken only from a user holding 0x400, whatever ALLOWROUTE says (always
// on for the management protocol); otherwise ignored with an INFO line,
// and the rest of the message goes on as submitted.
TEST_F(JobTest, ActingForAnotherUserNeedsItsPermission)
{
    // The level must let INFO lines through, as the ignored XUSERNAME is logged at that level.
    zorvtest::LogCapture capture(XLOG_DEBUG2);
    struct Case {
        const char *what;
        // 0x427 is 0x27 plus the bit 0x400, so the first and last rows differ in that bit alone.
        // The middle row, 0xbfbff, holds many other rights and shows that none of them stands in
        // for it.
        int perms;
        std::string xusername; // <absent>: not taken
        bool logged;
    } cases[] = {
        {"USER", 0x27, "<absent>", true},
        {"ADMIN without 0x400", 0xbffff & ~0x400, "<absent>", true},
        {"with 0x400", 0x427, "bob", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_received.clear();
        neighbours().answer("access_getpermission", c.perms);
        connectorchild_t *cc = instance();
        // Capturing starts after the connector is set up, so the lines searched come from the
        // submission alone.
        capture.begin();
        EXPECT_EQ(submit(cc, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"},
                              {QAP_OPTION_ROUTE, "QAPB"}, {QAP_OPTION_XUSERNAME, "bob"}}),
                  0);
        std::string lines = capture.end();
        ASSERT_EQ(g_received.size(), 1u);
        auto it = g_received[0].options.find(QAP_OPTION_XUSERNAME);
        EXPECT_EQ(it == g_received[0].options.end() ? "<absent>" : it->second, c.xusername);
        EXPECT_EQ(g_received[0].options[QAP_OPTION_ROUTE], "QAPB");
        EXPECT_EQ(lines.find("XUSERNAME ignored") != std::string::npos, c.logged) << lines;
    }
}

// The message header names two parts (05 00 03 0A 02 01: reference 0A, part 1 of 2), which gives
// concatmax 2. DELTIME 60 counts from the time of submission.
TEST_F(JobTest, HeaderTimeAndOptionSetOfTheCaller)
{
    connectorchild_t *cc = instance();
    // Built by hand and not through submit(), which would free the set before it can be examined.
    qap_oh_t *oh = qap_options_alloc(8);
    qap_option_add(oh, QAP_OPTION_DESTADDR, "4917");
    qap_option_add(oh, QAP_OPTION_UDHI, "1");
    qap_option_add(oh, QAP_OPTION_MESSAGE, "0500030A02014142");
    qap_option_add(oh, QAP_OPTION_DELTIME, "60");
    time_t before = 0, after = 0;
    int ms = 0;
    // The clock is read on both sides of the call, as the second may change in between. With
    // readings of 1000 and 1001, a deltime of 1060 or 1061 is right.
    xgettime(&before, &ms);
    ASSERT_EQ(job_to_queue(cc, oh, nullptr, 1), 0);
    xgettime(&after, &ms);
    // UDHI is taken out of the caller's set; the rest stays
    EXPECT_EQ(qap_oh_get(oh, QAP_OPTION_UDHI), nullptr);
    EXPECT_STREQ(qap_oh_get(oh, QAP_OPTION_DESTADDR), "4917");
    qap_options_free(oh);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].concatmax, 2);
    EXPECT_GE(g_received[0].deltime, before + 60);
    EXPECT_LE(g_received[0].deltime, after + 60);
}

// A submission with MSGTYPE 5 is a report: it is handed to inject_dlr or dropped, never queued as
// a message. The submitter gets 0 in each case, so only the number of injection calls and the log
// line tell the outcomes apart.
TEST_F(JobTest, SubmittedReportsAreMatchedOnlyWhenAllowed)
{
    zorvtest::LogCapture capture(XLOG_DEBUG2);
    struct Case {
        const char *what;
        int flags1, answer, injected;
        bool logged;
    } cases[] = {
        {"not allowed", 0, 0, 0, true},
        {"matched at once", CONN_F2_ALLOW_INJECT_DLR, 1, 1, false},
        {"matched neither time: one more try, then dropped", CONN_F2_ALLOW_INJECT_DLR, 0, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_received.clear();
        g_injected = 0;
        g_inject_answer = c.answer;
        connectorchild_t *cc = instance(0, c.flags1);
        capture.begin();
        EXPECT_EQ(submit(cc, {{QAP_OPTION_MSGTYPE, "5"}, {QAP_OPTION_SOURCEADDR, "4917"},
                              {QAP_OPTION_DESTADDR, "4711"}, {QAP_OPTION_ORIGID, "12"},
                              {QAP_OPTION_MESSAGESTATE, "DELIVERED"}}),
                  0);
        std::string lines = capture.end();
        EXPECT_EQ(g_injected, c.injected);
        EXPECT_TRUE(g_received.empty());
        EXPECT_EQ(lines.find("injecting delivery report not allowed") != std::string::npos, c.logged)
            << lines;
        // a report is not charged: no credit check
        EXPECT_EQ(neighbours().count("access_checkcredit_for_pdus"), 0);
    }
}

// The code of the credit check comes back unchanged as the result of the submission, and the entry
// never reaches the routing step. The answer set here does not carry over, as SetUp resets the
// neighbours before each test.
TEST_F(JobTest, CreditRefusalQueuesNothing)
{
    neighbours().answer("access_checkcredit_for_pdus", 16);
    connectorchild_t *cc = instance();
    EXPECT_EQ(submit(cc, {{QAP_OPTION_DESTADDR, "4917"}, {QAP_OPTION_MESSAGE, "41"}}), 16);
    EXPECT_TRUE(g_received.empty());
}

} // namespace
