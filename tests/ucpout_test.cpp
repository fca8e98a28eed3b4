// The UCP operations the gateway sends other than 51, and the fields 51
// shares with them, read by a peer over a loopback connection: the
// message operations 01, 03, 30 and 52 (addresses, alphanumeric sources,
// the text's type, deferred delivery, validity, XSer), the notification
// 53 with its reason codes and texts, the delete request 56 and the
// answers 57 and 58, and the refusal of an empty text.
// zorv-real: ucp
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorthread.h"
#include "io.h"
#include "logtest.h"
#include "memory.h"
#include "mutex.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "tcppair.h"
#include "testutil.h"
#include "ucp-op.h"
#include "ucp.h"
#include "ucpwire.h"
#include "udh.h"
#include "vbuf.h"

using namespace std::chrono_literals;
using zorvtest::UcpFrame;

namespace {

// The length is passed on, so texts with NUL octets survive. The vbuf_init in front makes the call
// replace the buffer's text instead of adding to it, which the rows need because part() has
// already filled in default addresses.
void set_text(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// Turns hex digits into octets two at a time, so "6869" becomes "hi". An empty string gives an
// empty one and a single digit left at the end is ignored; a pair that does not start with a hex
// digit makes std::stoi throw, which fails the test.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

// Formats in the process's time zone, so the expected times follow the machine the test runs on
// and no zone has to be fixed. The result must fit in 64 bytes with its terminator.
std::string local(time_t t, const char *format)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// A UCP connector with one bound instance over a loopback pair; the peer
// reads what the session sends.
class UcpOutTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. What it registers is shared by all the tests
    // and is not set up again by SetUp.
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
        // the built-in texts and message-error rows (no configuration)
        ucp_init_acision_messages();
        populate_message_tree();
    }

    // Besides the framework's call before each test, the table-driven tests call this by hand
    // after TearDown, so that each row begins with fresh neighbours, log and connectors.
    void SetUp() override
    {
        zorvtest::neighbours().reset();
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
    }

    // Must be able to run when make() was never called: the tests end each row with TearDown and
    // SetUp, and the framework then calls TearDown once more on an empty fixture. The null checks
    // and the resets to nullptr are what make that second call harmless.
    void TearDown() override
    {
        if (cc_) {
            // A sent part is owned by its operation, which waits for an answer that the peer never
            // gives. Transaction numbers have two digits in UCP, so going from 0 to 99 finds them
            // all, and the inner loop empties a number that holds more than one operation.
            for (int trn = 0; trn <= 99; trn++)
                while (opsent_t *o = connector_queue_extractopsent(cc_, trn, 1))
                    opsent_free(o);
        }
        // The entries go after the sent operations, because each part made by part() points to its
        // entry through qe.
        for (QE *qe : entries_)
            qe_free(qe);
        entries_.clear();
        if (ct_)
            connectorthread_free(ct_);
        ct_ = nullptr;
        // The descriptor's buffer and the transaction data hang on the child, so they are released
        // while cc_ is still valid, before release_connectors() runs. The socket pair stays until
        // the buffer has been released.
        if (cc_) {
            BUFF *fb = fd_fb_get_for_close(cc_->FD);
            fd_fb_release(cc_->FD, fb);
            fd_fb_release(cc_->FD, fb);
            ucp_trninfo_free(cc_);
        }
        cc_ = nullptr;
        pair_.reset();
        connector_pins_drop();
        zorvtest::release_connectors();
        log_.reset();
    }

    // Builds the whole chain from configuration to a bound session, without a login exchange. A
    // failed ASSERT in here only leaves make(), not the calling test.
    void make(int type, const std::function<void(connector_t *)> &more = {})
    {
        c_ = connector_create(type == CONNECTOR_TYPE_INCOMING ? "UIN" : "UOUT");
        c_->type = type;
        c_->protocol = PROTOCOL_UCP;
        connector_add(c_);
        ucp_func_setup(c_);
        // Settings are made on the open configuration and become effective with
        // connector_conf_publish. The child is created after that, so whatever a test changes
        // through "more" is in place before the session exists.
        connconf_t *d = connector_conf_begin(c_);
        d->conntype = CONNECTOR_CONNTYPE_TCP;
        d->instances = 1;
        d->opsmaxoutstanding = d->opsmaxpending = 10;
        d->opsentexpires = 30;
        d->mode = BINDTYPE_TRX;
        d->first_trn = 1;
        // Rows that need no extra setting pass {}, an empty std::function, and calling one throws.
        if (more)
            more(c_);
        connector_conf_publish(c_);
        cc_ = connector_createchild(c_);
        pair_ = std::make_unique<zorvtest::TcpPair>();
        ASSERT_GE(pair_->ours, 0);
        // The session writes to our end of the pair and the tests read from the peer end, so the
        // frames checked have really passed through a socket.
        fd_fb_create(cc_->FD, pair_->ours);
        ucp_trninfo_init(cc_);
        cc_->trn = 1;
        // The state is set directly, as no peer is there to accept a login; the tests can then
        // send at once.
        cc_setstate(cc_, ZORVTHREADSTATE_BOUND);
        ct_ = connectorthread_create(cc_, 0x2);
        ct_update(ct_);
    }

    // an entry with a part from 111 to 222 with the text "hi"
    qepdu_t *part(const std::function<void(QE *, qepdu_t *)> &more = {})
    {
        // The entry is remembered in entries_ and freed by TearDown. The part is not: it belongs
        // to the caller until send_part() takes it.
        QE *qe = qe_create();
        entries_.push_back(qe);
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        p->seqno = 1;
        set_text(&p->sourceaddr, "111");
        set_text(&p->destaddr, "222");
        vbuf_init(&p->msg);
        vbuf_append(&p->msg, "hi");
        p->charcode = CHARCODE_GSM7;
        // Runs last, so a row can override any default above, such as the addresses, the text or
        // the character code.
        if (more)
            more(qe, p);
        return p;
    }

    // The part sent: the frame the peer reads, checked for its length and
    // checksum. The part belongs to the sent operation afterwards, or is
    // freed when nothing was sent.
    bool send_part(qepdu_t *p, UcpFrame *f, int *rc = nullptr)
    {
        // The result is stored before the early return below, so a caller also learns the code of
        // a refused part.
        int r = ucp_send(ct_, p);
        if (rc)
            *rc = r;
        // Nothing was sent, so no operation has taken over the part and it has to be freed here.
        // After a result of 0 it must not be freed, or TearDown would free it a second time with
        // its operation.
        if (r != 0) {
            qepdu_free(p);
            return false;
        }
        if (!zorvtest::read_ucp_frame(pair_->peer, f, 5s))
            return false;
        // "O" marks an operation, as opposed to the "R" of a result. EXPECT is used because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(f->o_r, 'O') << f->raw;
        EXPECT_TRUE(f->checksum_ok && f->len_ok) << f->raw;
        return true;
    }

    // Lives as long as the test object, not just for one row: TearDown leaves it alone, so a file
    // written before a loop is still there for every row. Being declared before log_, it is also
    // destroyed after it.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    std::unique_ptr<zorvtest::TcpPair> pair_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    // Owns the entries made by part() until TearDown.
    std::vector<QE *> entries_;
};

// In these tests 2 gives operation 52, 3 gives 01, 4 gives 03 and 5 gives 30. Without the option
// an outgoing connector sends a message as 51 and an incoming one as 52.
void smscop(QE *qe, int op)
{
    qe_option_replaceint(qe, QAP_OPTION_SMSCOP, op);
}

// Replaces the default text by the same "hi" in UCS-2, high octet first. The length of 4 is needed
// because the first octet is NUL. On the wire it reads 00680069.
void ucs2(qepdu_t *p)
{
    vbuf_init(&p->msg);
    vbuf_append2(&p->msg, "\0h\0i", 4);
    p->charcode = CHARCODE_UCS2;
}

// ---- message operations -------------------------------------------------------------------------

// Each message operation from a part, by the SMSCOP that chooses it: its
// addresses (alphanumeric with TON 5, where the operation carries a TON),
// the type of its text (MT 4 with NB only in 5x operations), deferred
// delivery and validity, and 52's own fields.
TEST_F(UcpOutTest, MessageOperations)
{
    // 1 January 2026, 03:25 UTC. The delivery time is written without seconds, so a whole minute
    // loses nothing; in UTC the field would read 0101260325.
    const time_t deltime = 1767225600 + 3 * 3600 + 25 * 60; // a whole minute
    // conn changes the connector before its configuration is published and set changes the entry
    // and part. The rest is expected: operation, number of fields, and the values at chosen
    // positions counted from 0. Positions not listed are not checked.
    const struct Row {
        const char *what;
        int type;
        std::function<void(connector_t *)> conn;
        std::function<void(QE *, qepdu_t *)> set;
        int ot;
        size_t nfields;
        std::vector<std::pair<int, std::string>> want;
    } rows[] = {
        {"01 plain", CONNECTOR_TYPE_OUTGOING,
         [](connector_t *c) { connector_option_add(c, QAP_OPTION_AUTHCODE, "C1"); },
         [](QE *qe, qepdu_t *) { smscop(qe, 3); }, 1, 5,
         {{0, "222"}, {1, "111"}, {2, "C1"}, {3, "3"}, {4, "6869"}}},
        {"01 UCS-2 text is MT 3", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) { smscop(qe, 3); ucs2(p); }, 1, 5,
         {{3, "3"}, {4, "00680069"}}},
        {"01 numeric text", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) { smscop(qe, 3); p->charcode = CHARCODE_NUMERIC; }, 1, 5,
         {{3, "2"}}},
        {"01 alphanumeric source", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) {
             // The source is packed into 7-bit codes behind a length in half octets: 4 characters
             // are 28 bits, which is 7 half octets, so "07". T (54) takes the low bit of e (65) as
             // its top bit and becomes D4; the other octets follow as F2, 9C and 0E.
             smscop(qe, 3);
             set_text(&p->sourceaddr, "Test");
             qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, 5);
         },
         1, 5, {{1, "07D4F29C0E"}}},
        {"01 alphanumeric source with @ (GSM code 0)", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) {
             // The @ becomes code 0, so T keeps a clear top bit (54) and the next octet holds only
             // the two low bits of s (C0). The row shows that a zero code in the middle does not
             // end the address.
             smscop(qe, 3);
             set_text(&p->sourceaddr, "T@st");
             qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, 5);
         },
         1, 5, {{1, "0754C09C0E"}}},
        {"01 alphanumeric Latin-1 source in GSM codes", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) {
             // The Latin-1 octet E9 is code 5 in the GSM alphabet. Its low bit turns 54 into D4,
             // and the remaining 2 joins the two low bits of s to give C2. Packed unconverted, E9
             // would not even fit in 7 bits.
             smscop(qe, 3);
             set_text(&p->sourceaddr, "T\xE9st");
             qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, 5);
         },
         1, 5, {{1, "07D4C29C0E"}}},
        {"01 empty source", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) { smscop(qe, 3); vbuf_init(&p->sourceaddr); }, 1, 5,
         {{1, "00"}}},
        {"03 keeps the source as it is, deferred", CONNECTOR_TYPE_OUTGOING, {},
         [&](QE *qe, qepdu_t *p) {
             // The same name and TON as in the 01 rows, but 03 is expected to write "Test"
             // readable at position 1, without packing or length.
             smscop(qe, 4);
             set_text(&p->sourceaddr, "Test");
             qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, 5);
             qe_option_replace(qe, QAP_OPTION_AUTHCODE, "E1");
             // Sets two fields of 03: the deferred flag at position 12 and the time, as day,
             // month, year, hour and minute, at position 13.
             qe_option_replacetime(qe, QAP_OPTION_DELTIME, deltime);
         },
         3, 16,
         {{0, "222"}, {1, "Test"}, {2, "E1"}, {12, "1"},
          {13, local(deltime, "%d%m%y%H%M")}, {14, "3"}, {15, "6869"}}},
        {"03 not deferred with USEDELTIME", CONNECTOR_TYPE_OUTGOING,
         [](connector_t *c) { connector_setflags(c, 0, CONN_F_USEDELTIME); },
         [&](QE *qe, qepdu_t *) {
             // The same delivery time as in the row above; only the connector's flag differs, and
             // both fields must then be empty.
             smscop(qe, 4);
             qe_option_replacetime(qe, QAP_OPTION_DELTIME, deltime);
         },
         3, 16, {{12, ""}, {13, ""}}},
        {"30 has no MT", CONNECTOR_TYPE_OUTGOING, {},
         [&](QE *qe, qepdu_t *p) { smscop(qe, 5); ucs2(p); }, 30, 10,
         {{0, "222"}, {1, "111"}, {6, ""}, {8, ""}, {9, "00680069"}}},
        {"52 UCS-2 text is MT 4 with NB", CONNECTOR_TYPE_INCOMING, {},
         [](QE *qe, qepdu_t *p) {
             // NB counts bits in decimal: 4 octets are 32 bits, so "0032". A text of type 3 leaves
             // NB empty, as the next row shows.
             ucs2(p);
             qe_option_replace(qe, QAP_OPTION_MSGCLASS, "1");
             qe_option_replace(qe, QAP_OPTION_REPLYPATH, "1");
         },
         52, 33,
         {{0, "222"}, {1, "111"}, {18, "4"}, {19, "0032"}, {20, "00680069"}, {24, "1"},
          {25, "1"}}},
        {"52 by SMSCOP on an outgoing connector", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *) { smscop(qe, 2); }, 52, 33,
         {{18, "3"}, {19, ""}, {20, "6869"}, {24, ""}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make(r.type, r.conn);
        // The clock is read on both sides of the send, because a second may begin in between;
        // either reading is accepted as the SCTS.
        const time_t before = time(nullptr);
        UcpFrame f;
        // When this fails the test ends at once, and the framework's own TearDown cleans up the
        // row.
        ASSERT_TRUE(send_part(part(r.set), &f));
        const time_t after = time(nullptr);
        EXPECT_EQ(f.ot, r.ot) << f.raw;
        EXPECT_EQ(f.fields.size(), r.nfields) << f.raw;
        for (const auto &w : r.want)
            EXPECT_EQ(f.field((size_t)w.first), w.second) << "position " << w.first << " of "
                                                          << f.raw;
        if (r.ot == 52) {
            // SCTS: now, with seconds
            const std::string scts = f.field(14);
            EXPECT_TRUE(scts == local(before, "%d%m%y%H%M%S") ||
                        scts == local(after, "%d%m%y%H%M%S"))
                << scts;
        }
        // Each row needs its own connector, since flags and options set by one row would otherwise
        // reach the next. The last SetUp is matched by the framework's TearDown.
        TearDown();
        SetUp();
    }
}

// The validity: a period is written as the local time it ends, rounded up
// to a whole minute; without one (or with none left) no VP is written.
TEST_F(UcpOutTest, Validity)
{
    // The position differs by operation: VP is field 12 in a 51 and field 8 in a 30.
    const struct {
        int op; // SMSCOP, -1 for 51
        int vp; // INT_MIN: none
        int minutes; // -1: no VP
        size_t vp_position;
    } rows[] = {
        {-1, 61, 2, 12}, {-1, 60, 1, 12}, {-1, 3600, 60, 12},
        {-1, INT_MIN, -1, 12}, {-1, 0, -1, 12}, {5, 61, 2, 8},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "SMSCOP " << r.op << " VP " << r.vp);
        make(CONNECTOR_TYPE_OUTGOING);
        const time_t before = time(nullptr);
        UcpFrame f;
        ASSERT_TRUE(send_part(part([&](QE *qe, qepdu_t *) {
                                  // With -1 no SMSCOP is set at all, which leaves the outgoing
                                  // connector at its usual 51.
                                  if (r.op >= 0)
                                      smscop(qe, r.op);
                                  if (r.vp != INT_MIN)
                                      qe_option_replaceint(qe, QAP_OPTION_VP, r.vp);
                              }),
                              &f));
        const time_t after = time(nullptr);
        const std::string vp = f.field(r.vp_position);
        if (r.minutes < 0) {
            EXPECT_EQ(vp, "") << f.raw;
        } else {
            // It is the period that is rounded up, not the clock time. At 12:00:30 a period of 61
            // seconds counts as 2 minutes and gives 12:02, while 60 seconds give 12:01, although
            // the exact end is 12:01:30. The format drops the seconds.
            EXPECT_TRUE(vp == local(before + 60 * r.minutes, "%d%m%y%H%M") ||
                        vp == local(after + 60 * r.minutes, "%d%m%y%H%M"))
                << vp << " in " << f.raw;
        }
        TearDown();
        SetUp();
    }
}

// XSer of 51 and 52: the header (01), the coding scheme (02, always), the
// billing identifier (0C; cut to 20 octets, or 16 and the part counters
// with MTBILLING), the transaction mode (0D) and the extra elements of the
// entry in their order.
TEST_F(UcpOutTest, XSer)
{
    // Elements are written as type, length and data, each octet as two hex digits: type 02, length
    // 1, value 00. Each expected string below contains it.
    const std::string dcs = "020100";
    const struct Row {
        const char *what;
        int type;
        std::function<void(connector_t *)> conn;
        std::function<void(QE *, qepdu_t *)> set;
        std::string want;
    } rows[] = {
        {"coding scheme only", CONNECTOR_TYPE_OUTGOING, {}, {}, dcs},
        {"52 as well", CONNECTOR_TYPE_INCOMING, {}, {}, dcs},
        {"header", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *, qepdu_t *p) {
             // The six octets are a header length of 5 and one concatenation element: reference 7,
             // two parts, part 1. The length octet is carried along, so the element is 01 with
             // length 06. The explicit 6 is needed because of the NUL inside.
             p->udh = udh_parse(nullptr, "\x05\x00\x03\x07\x02\x01", nullptr, 6);
         },
         "0106050003070201" + dcs},
        {"billing", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_BILLINGID, "AB"); },
         dcs + "0C024142"},
        {"billing cut to 20 octets", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *) {
             // 26 letters are offered and A to T remain, with the length 14 in hex for 20 octets.
             qe_option_replace(qe, QAP_OPTION_BILLINGID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
         },
         dcs + "0C14" + "4142434445464748494A4B4C4D4E4F5051525354"},
        {"MTBILLING: 16 octets and the part counters", CONNECTOR_TYPE_OUTGOING,
         [](connector_t *c) { connector_setflags(c, 0, CONN_F_MTBILLING); },
         [](QE *qe, qepdu_t *p) {
             // The identifier is cut to A to P so that four digits fit into the 20 octets. The
             // digits are the total and then the part: 3 and 2 give "0302", in hex 30333032.
             // Without PDUSEQMAX the next row expects "0101".
             qe_option_replace(qe, QAP_OPTION_BILLINGID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
             qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, 3);
             p->seqno = 2;
         },
         dcs + "0C14" + "4142434445464748494A4B4C4D4E4F50" + "30333032"},
        {"MTBILLING: one part without PDUSEQMAX", CONNECTOR_TYPE_OUTGOING,
         [](connector_t *c) { connector_setflags(c, 0, CONN_F_MTBILLING); },
         [](QE *qe, qepdu_t *) { qe_option_replace(qe, QAP_OPTION_BILLINGID, "AB"); },
         dcs + "0C06" + "4142" + "30313031"},
        {"MTBILLING: counters capped at 99", CONNECTOR_TYPE_OUTGOING,
         [](connector_t *c) { connector_setflags(c, 0, CONN_F_MTBILLING); },
         [](QE *qe, qepdu_t *p) {
             // Each counter has just two digits, so 150 and 120 are both written as 99 and the
             // element keeps its length of 2 + 4 octets.
             qe_option_replace(qe, QAP_OPTION_BILLINGID, "AB");
             qe_option_replaceint(qe, QAP_OPTION_PDUSEQMAX, 150);
             p->seqno = 120;
         },
         dcs + "0C06" + "4142" + "39393939"},
        {"transaction mode", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *) {
             qe_option_replaceint(qe, QAP_OPTION_MESSAGEMODE, QAP_MESSAGEMODE_TRANSACTION);
         },
         dcs + "0D0101"},
        {"datagram mode writes nothing", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *) {
             qe_option_replaceint(qe, QAP_OPTION_MESSAGEMODE, QAP_MESSAGEMODE_DATAGRAM);
         },
         dcs},
        {"extras in order", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *) {
             // The value is a complete element with its own type and length. The literal is split
             // after \x03 because the hex escape would otherwise swallow the letters ABC as
             // further digits.
             qe_option_add2(qe, QAP_OPTION_XSER_EXTRA, "\x0E\x03" "ABC", 5);
             // Added, not replaced, so that both elements stay on the entry. The length of 3 keeps
             // the final NUL.
             qe_option_add2(qe, QAP_OPTION_XSER_EXTRA, "\x05\x01\x00", 3);
         },
         dcs + "0E03414243" + "050100"},
        {"everything", CONNECTOR_TYPE_OUTGOING, {},
         [](QE *qe, qepdu_t *p) {
             // Sets all the sources at once to fix the order of the elements: 01, 02, 0C, 0D and
             // then the extras.
             p->udh = udh_parse(nullptr, "\x05\x00\x03\x07\x02\x01", nullptr, 6);
             qe_option_replace(qe, QAP_OPTION_BILLINGID, "AB");
             qe_option_replaceint(qe, QAP_OPTION_MESSAGEMODE, QAP_MESSAGEMODE_TRANSACTION);
             qe_option_add2(qe, QAP_OPTION_XSER_EXTRA, "\x0E\x01" "A", 3);
         },
         "0106050003070201" + dcs + "0C024142" + "0D0101" + "0E0141"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make(r.type, r.conn);
        UcpFrame f;
        ASSERT_TRUE(send_part(part(r.set), &f));
        EXPECT_EQ(f.ot, r.type == CONNECTOR_TYPE_OUTGOING ? 51 : 52);
        // The whole field is compared, so a surplus element or a different order fails as well as
        // a missing one.
        EXPECT_EQ(f.field(30), r.want) << f.raw;
        TearDown();
        SetUp();
    }
}

// ---- notifications ----------------------------------------------------------------------------

// A notification from a report entry: DST, RSN and the text by the
// message's status and errors (a message error wins over the rest), the
// sender written as "0" when it is alphanumeric, the connector's
// network-error map, the session's user name
// with ACISIONMODE, the time it was done (never before SCTS), and the
// texts of both modes.
TEST_F(UcpOutTest, Notifications)
{
    const std::string scts = "010126101500";
    // done two hours after SCTS
    struct tm tm {};
    // 1 January 2026, 12:15:00 local time, against an SCTS of 10:15:00 on the same day. tm_year
    // counts from 1900 and tm_mon from 0; tm_isdst of -1 lets mktime find out about summer time
    // itself.
    tm.tm_mday = 1;
    tm.tm_mon = 0;
    tm.tm_year = 126;
    tm.tm_hour = 12;
    tm.tm_min = 15;
    tm.tm_isdst = -1;
    const time_t done = mktime(&tm);
    const std::string when = local(done, "%Y-%m-%d") + " at " + local(done, "%H:%M:%S");
    const std::string dscts = local(done, "%d%m%y%H%M%S");
    // the connector's network errors: 0 and 34
    const std::string nemap = dir_.path() + "/nec.map";
    {
        // Each line holds a network error, the reason code and the code for the text: 34 gives RSN
        // 126 and code 134. Error 0 is mapped too, so the row that expects 108 and code 4 shows
        // that the map was not consulted for it.
        FILE *fp = fopen(nemap.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs("0 1 1\n34 126 134\n", fp);
        fclose(fp);
    }
    // The first members describe the session and the report, those from dst on the fields expected
    // in the frame. Errors use -1 for none because 0 is a value of its own.
    const struct Row {
        const char *what;
        bool acision;
        const char *user; // the session's user name, NULL none
        const char *source;
        int status;
        int me, ne;         // -1 none
        time_t done;        // 0: none
        std::string dst, rsn, adc, otoa, text, dscts;
    } rows[] = {
        {"delivered", false, nullptr, "111", QAP_STATUS_DELIVERED, -1, -1, done, "0", "000", "111",
         "", "Message for 222, with identification " + scts + " reached final status", dscts},
        {"in process is buffered", false, nullptr, "111", QAP_STATUS_INPROCESS, -1, -1, done, "1",
         "107", "111", "", "Message for 222, with identification " + scts + " has been buffered",
         dscts},
        {"queued is buffered", false, nullptr, "111", QAP_STATUS_QUEUED, -1, -1, done, "1", "107",
         "111", "", "Message for 222, with identification " + scts + " has been buffered", dscts},
        {"unknown status is failed", false, nullptr, "111", QAP_STATUS_UNKNOWN, -1, -1, done, "2",
         "108", "111",
         "", "Message for 222, with identification " + scts + " reached final status", dscts},
        {"alphanumeric source", false, nullptr, "Info", QAP_STATUS_DELIVERED, -1, -1, done, "0",
         "000", "0", "", "Message for 222, with identification " + scts + " reached final status",
         dscts},
        {"done before SCTS", false, nullptr, "111", QAP_STATUS_DELIVERED, -1, -1, done - 86400,
         "0", "000", "111", "",
         "Message for 222, with identification " + scts + " reached final status", scts},
        {"expired", true, nullptr, "111", QAP_STATUS_EXPIRED, -1, -1, done, "2", "108", "111", "",
         "Message for 222, with identification " + scts +
             " could not be delivered (111), because VP exceeded (code 65283).",
         dscts},
        {"rejected", true, nullptr, "111", QAP_STATUS_REJECTED, -1, -1, done, "2", "108", "111",
         "",
         "Message for 222, with identification " + scts +
             " could not be delivered (111), because  (code 65535).",
         dscts},
        {"message error 88", true, nullptr, "111", QAP_STATUS_FAILED, 88, 34, done, "2", "109",
         "111", "",
         "Message for 222, with identification " + scts +
             " could not be delivered (111), because  (code 37).",
         dscts},
        {"network error from the connector's map", true, nullptr, "111", QAP_STATUS_FAILED, -1,
         34, done, "2", "126", "111", "",
         "Message for 222, with identification " + scts +
             " could not be delivered (111), because system failure (code 134).",
         dscts},
        {"network error 0 is not looked up", true, nullptr, "111", QAP_STATUS_FAILED, -1, 0, done,
         "2", "108", "111", "",
         "Message for 222, with identification " + scts +
             " could not be delivered (111), because Operation not allowed (code 4).",
         dscts},
        {"message error on a delivered message is not looked up", false, nullptr, "111",
         QAP_STATUS_DELIVERED, 88, -1, done, "0", "000", "111", "",
         "Message for 222, with identification " + scts + " reached final status", dscts},
        {"failed", true, nullptr, "111", QAP_STATUS_FAILED, -1, -1, done, "2", "108", "111", "",
         "Message for 222, with identification " + scts +
             " could not be delivered (111), because Operation not allowed (code 4).",
         dscts},
        {"delivered text", true, nullptr, "111", QAP_STATUS_DELIVERED, -1, -1, done, "0", "000",
         "111", "",
         "Message for 222, with identification " + scts + " has been delivered on " + when +
             " (111).",
         dscts},
        {"buffered text", true, nullptr, "111", QAP_STATUS_RELAYED, -1, -1, done, "1", "107", "111",
         "", "Message for 222, with identification " + scts + " has been buffered (111).", dscts},
        {"deleted text", true, nullptr, "111", QAP_STATUS_DELETED, -1, -1, done, "2", "108", "111",
         "",
         "Message for 222, with identification " + scts +
             " could not be delivered, because it has been deleted (111).",
         dscts},
        {"user name as AdC", true, "Info1", "111", QAP_STATUS_DELIVERED, -1, -1, done, "0", "000",
         "Info1", "5039",
         "Message for 222, with identification " + scts + " has been delivered on " + when +
             " (111).",
         dscts},
        {"numeric user name", true, "4711", "111", QAP_STATUS_DELIVERED, -1, -1, done, "0", "000",
         "4711", "",
         "Message for 222, with identification " + scts + " has been delivered on " + when +
             " (111).",
         dscts},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The map is read while the configuration is still open, so it is published with the rest.
        // A failed ASSERT here leaves only the lambda.
        make(CONNECTOR_TYPE_INCOMING, [&](connector_t *c) {
            if (r.acision)
                connector_setflags(c, 1, CONN_F2_ACISIONMODE);
            ASSERT_EQ(ucp_read_smpp_nec_to_ucp_map(c, nemap.c_str()), 0);
        });
        if (r.user) {
            // The name is replaced under the session's userlock. The old string is freed and the
            // new one is a copy, so the session owns its name and does not point into the table.
            mutex_lock(cc_->userlock);
            zorv_free(cc_->username);
            cc_->username = xstrdup(r.user);
            mutex_unlock(cc_->userlock);
        }
        qepdu_t *p = part([&](QE *qe, qepdu_t *) {
            // This type is what turns the part into a 53, whatever its text is.
            qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DLR);
            // The address comes from the entry's options: the part's own source stays "111", yet
            // the row with "Info" expects "0" as AdC.
            qe_option_replace(qe, QAP_OPTION_SOURCEADDR, r.source);
            qe_option_replace(qe, QAP_OPTION_DESTADDR, "222");
            // One value serves twice: it is written as the SCTS at position 14 and named as the
            // identification in the text.
            qe_option_replace(qe, QAP_OPTION_MESSAGEIDIN, scts.c_str());
            qe_option_replaceint(qe, QAP_OPTION_STATUS, r.status);
            // The option is left out entirely for -1, as storing the number would make it an error
            // to look up. The row with 88 and 34 has both, and there RSN 109 and code 37 come from
            // the message error, not from the map.
            if (r.me >= 0)
                qe_option_replaceint(qe, QAP_OPTION_MESSAGE_ERROR, r.me);
            if (r.ne >= 0)
                qe_option_replaceint(qe, QAP_OPTION_BUFFEREDSTATUS, r.ne);
            if (r.done)
                qe_option_replacetime(qe, QAP_OPTION_DONETS, r.done);
        });
        UcpFrame f;
        ASSERT_TRUE(send_part(p, &f));
        EXPECT_EQ(f.ot, 53);
        ASSERT_EQ(f.fields.size(), 33u) << f.raw;
        // The notification travels back to the sender of the message, so AdC holds the original
        // source, or the user name in the rows that set one, and OAdC holds the original
        // recipient.
        EXPECT_EQ(f.field(0), r.adc);
        EXPECT_EQ(f.field(1), "222");
        EXPECT_EQ(f.field(14), scts);
        EXPECT_EQ(f.field(15), r.dst);
        EXPECT_EQ(f.field(16), r.rsn);
        // For the report done a day too early the expected value is the SCTS itself.
        EXPECT_EQ(f.field(17), r.dscts);
        EXPECT_EQ(f.field(18), "3");
        EXPECT_EQ(unhex(f.field(20)), r.text);
        // 5039 marks AdC as alphanumeric: "Info1" needs it, the numeric "4711" leaves the field
        // empty.
        EXPECT_EQ(f.field(28), r.otoa);
        TearDown();
        SetUp();
    }
}

// A template with a field name that ends the text, and an unknown name
// left out.
TEST_F(UcpOutTest, NotificationTemplates)
{
    const struct {
        const char *tpl;
        std::string want;
    } rows[] = {
        {"Failed: @MERS (@MERR) for @MRAD", "Failed: Operation not allowed (4) for 222"},
        {"@MOAD@XYZ!", "111!"},
        {"", ""},
    };
    make(CONNECTOR_TYPE_INCOMING,
         [](connector_t *c) { connector_setflags(c, 1, CONN_F2_ACISIONMODE); });
    for (const auto &r : rows) {
        SCOPED_TRACE(r.tpl);
        // Splits the template into parts, each with an optional literal text and a key for the
        // field that follows it. The caller frees the result.
        acision_msg_t *m = acision_parse_msg(r.tpl);
        std::string got;
        // Puts the parts together again with fixed values, the text before the key. In
        // "@MOAD@XYZ!" the unknown name adds nothing and the "!" after it is kept, so the result
        // is "111!".
        for (int i = 0; i < m->nparts; i++) {
            if (m->parts[i].text)
                got += m->parts[i].text;
            switch (m->parts[i].key) {
            case ACISION_MERS: got += "Operation not allowed"; break;
            case ACISION_MERR: got += "4"; break;
            case ACISION_MRAD: got += "222"; break;
            case ACISION_MOAD: got += "111"; break;
            default: break;
            }
        }
        EXPECT_EQ(got, r.want);
        acision_msg_free(m);
    }
    // without a template of its own the status's fields are listed
    vbuf_t out;
    vbuf_init0(&out);
    // The result is appended in hex, as it would stand in the message field, and is decoded before
    // the comparison.
    ucp_format_dlr_amsg(cc_, &out, "111", "222", "010126101500", 0, 7, 0);
    // ptr may be null when nothing was written, and a std::string must not be built from a null
    // pointer.
    std::string text = unhex(std::string(out.ptr ? out.ptr : "", out.len));
    // rfind from position 0 tests for a prefix; whatever follows MADD4 is left open.
    EXPECT_EQ(text.rfind("MOAD 111 MRAD 222 MERR 7 MSCTS 010126101500 MADD4 ", 0), 0u) << text;
    vbuf_freeptr(&out);
}

// ---- delete request and answers ---------------------------------------------------------------

// 56 carries the entry's addresses and code only; 57 and 58 add the
// part's text.
TEST_F(UcpOutTest, DeleteAndAnswers)
{
    // The default text "hi" is on the part in all three rows, so the empty values for 56 show that
    // it is not sent.
    const struct {
        int msgtype;
        int ot;
        std::string mt, msg;
    } rows[] = {
        {QAP_MSGTYPE_DELETE, 56, "", ""},
        {QAP_MSGTYPE_QUERY_RESP, 57, "3", "6869"},
        {QAP_MSGTYPE_DELETE_RESP, 58, "3", "6869"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ot);
        // The connector has a code of its own, so that "E1" at position 2 proves the entry's code
        // goes first.
        make(CONNECTOR_TYPE_INCOMING,
             [](connector_t *c) { connector_option_add(c, QAP_OPTION_AUTHCODE, "C1"); });
        UcpFrame f;
        ASSERT_TRUE(send_part(part([&](QE *qe, qepdu_t *) {
                                  qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, r.msgtype);
                                  // These addresses differ from the part's 222 and 111, so the
                                  // fields show which of the two were taken.
                                  qe_option_replace(qe, QAP_OPTION_DESTADDR, "333");
                                  qe_option_replace(qe, QAP_OPTION_SOURCEADDR, "444");
                                  qe_option_replace(qe, QAP_OPTION_AUTHCODE, "E1");
                                  // Given only to be ignored: position 12 must stay empty in all
                                  // three operations.
                                  qe_option_replaceint(qe, QAP_OPTION_VP, 600);
                              }),
                              &f));
        EXPECT_EQ(f.ot, r.ot);
        ASSERT_EQ(f.fields.size(), 33u) << f.raw;
        EXPECT_EQ(f.field(0), "333");
        EXPECT_EQ(f.field(1), "444");
        EXPECT_EQ(f.field(2), "E1");
        EXPECT_EQ(f.field(12), ""); // no validity
        EXPECT_EQ(f.field(14), ""); // no SCTS
        EXPECT_EQ(f.field(18), r.mt);
        EXPECT_EQ(f.field(20), r.msg);
        EXPECT_EQ(f.field(30), ""); // no XSer
        TearDown();
        SetUp();
    }
}

// An empty text on a connector with REJECT_EMPTY is refused by every
// operation that carries a text, and sent without it; a delete request
// has no text to refuse.
TEST_F(UcpOutTest, EmptyText)
{
    // Each row sets one of msgtype and smscop, which alone decides the operation. refusable is
    // false just for 56.
    const struct {
        int msgtype; // -1 none
        int smscop;  // -1 none
        int ot;
        bool refusable;
    } rows[] = {
        {-1, 3, 1, true},  {-1, 4, 3, true},  {-1, 5, 30, true},
        {-1, 2, 52, true}, {QAP_MSGTYPE_QUERY_RESP, -1, 57, true},
        {QAP_MSGTYPE_DELETE_RESP, -1, 58, true}, {QAP_MSGTYPE_DELETE, -1, 56, false},
    };
    for (const auto &r : rows) {
        // Both settings are tried for each operation, so a refusal can be put down to the flag and
        // not to the empty text alone.
        for (bool reject : {true, false}) {
            SCOPED_TRACE(testing::Message() << "operation " << r.ot << " reject " << reject);
            make(CONNECTOR_TYPE_OUTGOING, [&](connector_t *c) {
                if (reject)
                    connector_setflags(c, 0, CONN_F_REJECT_EMPTY);
            });
            qepdu_t *p = part([&](QE *qe, qepdu_t *q) {
                // Empties the default "hi" but leaves the character code, so only the missing text
                // can cause a refusal.
                vbuf_init(&q->msg);
                if (r.msgtype >= 0)
                    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, r.msgtype);
                if (r.smscop >= 0)
                    smscop(qe, r.smscop);
            });
            UcpFrame f;
            int rc = -1;
            // False can also mean that no frame arrived in time, so the result code is checked
            // next to it.
            bool sent = send_part(p, &f, &rc);
            if (reject && r.refusable) {
                // 11 is the result ucp_send gives for the refused text. The part was freed by
                // send_part().
                EXPECT_EQ(rc, 11);
                EXPECT_FALSE(sent);
                // The refusal has to come before anything is written, as a peer that received a
                // frame would answer it.
                EXPECT_TRUE(pair_->peer_got_nothing());
            } else {
                EXPECT_EQ(rc, 0);
                ASSERT_TRUE(sent);
                EXPECT_EQ(f.ot, r.ot);
            }
            TearDown();
            SetUp();
        }
    }
}

} // namespace
