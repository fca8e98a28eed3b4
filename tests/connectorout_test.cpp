// zorv-wrap: xlogconnector connector_queue_extractid_anywhere
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "charset.h"
#include "connector.h"
#include "connectorout.h"
#include "list.h"
#include "ll.h"
#include "message.h"
#include "mutex.h"
#include "neighbours.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "udh.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {
// Outlives the individual tests, so a test that counts lines clears it just before the call it
// measures.
std::vector<std::string> event_lines;
}

// the connector event log's lines, from the stamp's end on
extern "C" void __wrap_xlogconnector(int, const char *, const rotate_params_t *, const char *outstr,
                                     time_t)
{
    // A null string still adds an empty line, so the number of lines equals the number of log
    // calls.
    std::string line = outstr ? outstr : "";
    // A line such as "stamp (0) SEND OK" is stored as "(0) SEND OK": the cut falls after the space
    // and keeps the bracket. A line without " (" is stored whole.
    size_t p = line.find(" (");
    event_lines.push_back(p == std::string::npos ? line : line.substr(p + 1));
}

namespace {

class OutTest : public ::testing::Test {
protected:
    // Runs once, ahead of the first test, so the registered lists and options are shared by the
    // whole suite; connectors are set up per test instead.
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        // The recorded neighbour calls are dropped here, so a test's counts do not include calls
        // made by the test before it.
        neighbours().reset();
        connector_init();
    }

    void TearDown() override
    {
        // instance() gives its connectors no owner, so their release is left to this call after
        // each test.
        zorvtest::release_connectors();
    }

    // The defaults describe an outgoing connector whose long messages go out in up to four parts,
    // with the rest of the text cut off. Being a plain value, a variant is made by copying one and
    // changing a few fields.
    struct Settings {
        protocol_t protocol = PROTOCOL_YXE;
        int type = CONNECTOR_TYPE_OUTGOING;
        int messagelength = 160, longmessage = 4, longmode = QAP_LONGMODE_TRUNCATE;
        int encodings = 0;
        // -1 leaves the entry's own report request in force, while a value such as 3 replaces it.
        int force_dlr_out = -1, default_dlr_out = 0;
        int flags[3] = {0, 0, 0};
    };

    // an instance of a new connector with those settings
    connectorchild_t *instance(const Settings &s)
    {
        // The counter gives C1, C2 and so on, so a table can make one connector per row without
        // two of them sharing a name.
        std::string name = "C" + std::to_string(++made_);
        connector_t *c = connector_create(name.c_str());
        c->type = s.type;
        c->protocol = s.protocol;
        connector_add(c);
        // Type and protocol are written straight to the connector, but these fields belong to its
        // configuration: they are filled in on d between begin and publish, and go out together
        // with the one publish call.
        connconf_t *d = connector_conf_begin(c);
        d->messagelength = s.messagelength;
        d->longmessage = s.longmessage;
        d->longmode = s.longmode;
        d->supported_output_encodings = s.encodings;
        d->force_dlr_out = s.force_dlr_out;
        d->default_dlr_out = s.default_dlr_out;
        connector_conf_publish(c);
        // The index selects the flag word. A zero word is skipped, so whatever the connector
        // already holds there stays in place.
        for (int i = 0; i < 3; i++)
            if (s.flags[i])
                connector_setflags(c, i, s.flags[i]);
        return connector_createchild(c);
    }

    // The caller owns the returned entry. In the tables below charcode 1 goes with GSM text, 2
    // with 8-bit data and 4 with UCS-2. The text is added with its length, so zero octets inside
    // it survive.
    static QE *entry(int charcode, const std::string &text, int msgtype = 1)
    {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, "4711");
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4799");
        qe_option_addint(qe, QAP_OPTION_CHARCODE, charcode);
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, msgtype);
        qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
        return qe;
    }

    // The counter is shared, so it is copied while the lock is held. The copy can be compared with
    // a later one because the test makes its splits on its own thread.
    static int current_refno()
    {
        mutex_lock(refno_lock);
        int r = refno;
        mutex_unlock(refno_lock);
        return r;
    }

    int made_ = 0;
};

std::string ucs2(int chars)
{
    std::string s;
    // The length 2 is needed: the literal begins with a zero octet, and without a length the
    // string would be empty. ucs2(71) therefore gives 142 octets.
    for (int i = 0; i < chars; i++)
        s += std::string("\0a", 2);
    return s;
}

// Each row makes a new connector and entry, splits the entry once and compares the return code,
// the part lengths, the part headers and the movement of the reference counter.
TEST_F(OutTest, SplittingTable)
{
    const std::string esc(1, '\x1B');
    // One character written as two UTF-16 units, D83D and DE00. The explicit length keeps the
    // final zero octet, which would otherwise end the string after three.
    const std::string pair("\xD8\x3D\xDE\x00", 4);
    struct Case {
        const char *what;
        Settings s;
        int charcode, msgtype;
        std::string text;
        bool concat_entry;     // the entry's header says part 2 of 3, reference 7
        // 0 means parts were made. 18 and 11 come with a reject event; for 15 the event is not
        // compared.
        int rc;
        // A failed split can still leave parts in the list: the rejected 300 octet text leaves two
        // of 134.
        std::vector<int> lengths; // octets of the parts
        int numbered; // 1: parts carry this message's new concatenation values;
                      // 2: the reference advanced, the parts' headers not checked
    };
    // The variants are copied from one another, so order matters: a change to gsm also reaches
    // cimd, ucp, huge and none, and zero through none. A change to two reaches ucs, reject and
    // one.
    Settings gsm;
    gsm.encodings = QAP_ENCODING_GSM_DEFAULT;
    gsm.longmessage = 3;
    Settings two;
    two.longmessage = 2;
    Settings ucs = two;
    ucs.encodings = QAP_ENCODING_UTF16;
    Settings reject = two;
    reject.longmode = QAP_LONGMODE_REJECT;
    Settings cimd = gsm;
    cimd.protocol = PROTOCOL_CIMD2;
    Settings ucp = gsm; // UCP's encodings
    ucp.encodings = QAP_ENCODING_GSM_DEFAULT | QAP_ENCODING_UTF16;
    Settings huge = gsm;
    // Any arithmetic that enlarges this limit would overflow an int, yet 161 characters must still
    // come out as one unnumbered part.
    huge.messagelength = INT_MAX;
    Settings none = gsm;
    none.messagelength = 0;
    Settings zero = none;
    zero.longmessage = 1;
    Settings one = ucs;
    one.longmessage = 1;
    // Three 7-bit characters are 21 bits, which hold two whole octets. The four octet surrogate
    // pair cannot fit, so the split has to cut it rather than wait for a boundary that never
    // comes.
    one.messagelength = 3; // two octets a part
    // 160 characters of 7 bits fill 140 octets. A 6 octet concatenation header leaves 134 octets
    // or 153 characters, so 161 characters become 153 and 8, and 142 UCS-2 octets become 134 and
    // 8. A cut moves back where it would separate a pair: an escape in place 153 gives 152 and 10,
    // and a surrogate pair starting at octet 133 gives 132 and 10. For CIMD2 an underscore in
    // place 152 or 153 moves to the next part.
    std::vector<Case> cases = {
        {"GSM 160", gsm, 1, 1, std::string(160, 'a'), false, 0, {160}, 0},
        {"GSM 161", gsm, 1, 1, std::string(161, 'a'), false, 0, {153, 8}, 1},
        {"escape at 153", gsm, 1, 1, std::string(152, 'a') + esc + "e" + std::string(8, 'a'),
         false, 0, {152, 10}, 1},
        {"only escapes still advance", gsm, 1, 1, std::string(200, '\x1B'), false, 0, {153, 47},
         1},
        {"UCS-2 142 octets", ucs, 4, 1, ucs2(71), false, 0, {134, 8}, 1},
        {"surrogate pair across", ucs, 4, 1, ucs2(66) + pair + ucs2(3), false, 0, {132, 10}, 1},
        {"surrogate wider than a part", one, 4, 1, pair, false, 0, {2}, 2},
        {"8-bit truncated", two, 2, 1, std::string(300, 'x'), false, 0, {134, 134}, 1},
        {"8-bit rejected", reject, 2, 1, std::string(300, 'x'), false, 18, {134, 134}, 2},
        {"already a concatenated part", two, 2, 1, std::string(200, 'x'), true, 0, {200}, 0},
        {"report sends one byte", gsm, 2, 5, "0123456789", false, 0, {1}, 0},
        {"CIMD2 special at the end", cimd, 1, 1, std::string(152, 'a') + "_" + std::string(8, 'a'),
         false, 0, {152, 9}, 1},
        {"CIMD2 special before the last", cimd, 1, 1,
         std::string(151, 'a') + "_" + std::string(9, 'a'), false, 0, {151, 10}, 1},
        {"MESSAGELENGTH at the integer maximum", huge, 1, 1, std::string(161, 'a'), false, 0,
         {161}, 0},
        {"no room at all", none, 1, 1, "a", false, 15, {}, 0},
        {"a part length of 0 with text left", zero, 2, 1, "a", false, 15, {}, 0},
        {"empty text gives one empty part", gsm, 1, 1, "", false, 0, {0}, 0},
        // a text that converts into nothing is not sent as an empty part
        {"GSM octets without a character", ucp, 1, 1, "\x80\x81", false, 11, {}, 0},
        {"a lone UCS-2 octet", ucs, 4, 1, std::string(1, 'a'), false, 11, {}, 0},
    };
    for (const auto &k : cases) {
        connectorchild_t *cc = instance(k.s);
        QE *qe = entry(k.charcode, k.text, k.msgtype);
        // The entry is already one part of a longer message, so its 200 octets must stay in one
        // piece and keep this header; new numbering would break the sender's own sequence.
        if (k.concat_entry) {
            qe->udh = udh_create(0);
            qe->udh->concatref = 7;
            qe->udh->concatseq = 2;
            qe->udh->concatmax = 3;
        }
        // Has to be read ahead of the split, since the last check of the row compares it with the
        // counter afterwards.
        int before = current_refno();
        // The list frees its parts through qepdu_free. The parts point back at the entry, so the
        // list is freed first and the entry after it.
        pbuf_t *parts = pbuf_create(4, 4, qepdu_free);
        // Starts as a send, so a reject found later must have been written by the split.
        connector_event_t event = CONNECTOR_EVENT_SEND;
        int rc = connector_split(cc, parts, qe, &event);
        EXPECT_EQ(rc, k.rc) << k.what;
        std::vector<int> lengths;
        for (int i = 0; i < pbuf_size(parts); i++) {
            qepdu_t *p = (qepdu_t *)pbuf_getat(parts, i);
            lengths.push_back((int)p->msg.len);
            EXPECT_EQ(p->seqno, i + 1) << k.what;
            EXPECT_EQ(p->qe, qe) << k.what;
            EXPECT_EQ(std::string(p->destaddr.ptr, p->destaddr.len), "4799") << k.what;
            // These rows end with fewer parts than the text needed, so neither the header values
            // nor the absence of a header is checked.
            if (k.numbered == 2) {
                continue;
            } else if (k.numbered) {
                ASSERT_NE(p->udh, nullptr) << k.what;
                // The header must hold the counter's value as it stands after the split, so the
                // counter is advanced first and then used, not the other way round.
                EXPECT_EQ(p->udh->concatref, current_refno()) << k.what;
                EXPECT_EQ(p->udh->concatseq, i + 1) << k.what;
                EXPECT_EQ(p->udh->concatmax, pbuf_size(parts)) << k.what;
            } else if (k.concat_entry) {
                ASSERT_NE(p->udh, nullptr) << k.what;
                EXPECT_EQ(p->udh->concatref, 7) << k.what;
                EXPECT_EQ(p->udh->concatseq, 2) << k.what;
                EXPECT_EQ(p->udh->concatmax, 3) << k.what;
            } else {
                EXPECT_EQ(p->udh, nullptr) << k.what;
            }
        }
        EXPECT_EQ(lengths, k.lengths) << k.what;
        if (k.rc == 18 || k.rc == 11) {
            EXPECT_EQ(event, CONNECTOR_EVENT_REJECT) << k.what;
        }
        if (k.rc == 0) {
            // The split stores the number of parts in the entry itself. Empty text counts as 1,
            // because it yields one empty part.
            EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, -1), (int)k.lengths.size())
                << k.what;
        }
        // Text that fits in one part must not use up a reference. Comparing for a difference
        // rather than for a larger value also holds when the counter wraps from 255 to 0.
        EXPECT_EQ(current_refno() != before, k.numbered != 0) << k.what << ": reference advanced";
        pbuf_free(parts);
        qe_free(qe);
    }
}

TEST_F(OutTest, ReferenceWrapsAndPartsKeepWhatTheySend)
{
    Settings s;
    s.longmessage = 2;
    connectorchild_t *cc = instance(s);
    // 256 long messages visit every reference once and wrap to the start
    std::vector<int> seen(256, 0);
    // -1 keeps the wrap check quiet on the first pass, as the starting reference depends on what
    // ran before. Starting at 6, the loop sees 6 to 255 and then 0 to 5.
    int last = -1;
    for (int i = 0; i < 256; i++) {
        QE *qe = entry(2, std::string(200, 'x'));
        pbuf_t *parts = pbuf_create(2, 2, qepdu_free);
        // The event pointer may be null when the caller has no use for the event.
        ASSERT_EQ(connector_split(cc, parts, qe, nullptr), 0);
        int ref = ((qepdu_t *)pbuf_getat(parts, 0))->udh->concatref;
        // The reference is used as an index, so it has to lie between 0 and 255.
        seen[ref]++;
        if (last == 255) {
            EXPECT_EQ(ref, 0);
        }
        last = ref;
        pbuf_free(parts);
        qe_free(qe);
    }
    for (int r = 0; r < 256; r++)
        EXPECT_EQ(seen[r], 1) << r;

    // a WAP push gets the push ports and goes as 8-bit
    QE *push = entry(3, "\x01\x06wbxml", 9);
    pbuf_t *parts = pbuf_create(2, 2, qepdu_free);
    ASSERT_EQ(connector_split(cc, parts, push, nullptr), 0);
    ASSERT_EQ(pbuf_size(parts), 1);
    qepdu_t *p = (qepdu_t *)pbuf_getat(parts, 0);
    EXPECT_EQ(p->charcode, 2);
    ASSERT_NE(p->udh, nullptr);
    EXPECT_EQ(p->udh->sourceport, 9200);
    EXPECT_EQ(p->udh->destport, 2948);
    // The split changes the entry as well as the part: it came in with charcode 3 and is 8-bit
    // from here on.
    EXPECT_EQ(qe_option_getint(push, QAP_OPTION_CHARCODE, 0), 2);
    pbuf_free(parts);
    qe_free(push);

    // a raw entry is one part carrying only the entry
    QE *raw = entry(2, "bytes", 19);
    parts = pbuf_create(2, 2, qepdu_free);
    ASSERT_EQ(connector_split(cc, parts, raw, nullptr), 0);
    ASSERT_EQ(pbuf_size(parts), 1);
    // The part holds no text of its own; the octets are reached through its entry pointer, so the
    // entry must outlive the part.
    EXPECT_EQ(((qepdu_t *)pbuf_getat(parts, 0))->msg.len, 0u);
    EXPECT_EQ(((qepdu_t *)pbuf_getat(parts, 0))->qe, raw);
    pbuf_free(parts);
    qe_free(raw);
}

TEST_F(OutTest, ReportSupportPerProtocol)
{
    const int IN = CONNECTOR_TYPE_INCOMING, OUT = CONNECTOR_TYPE_OUTGOING;
    // The protocol decides alone in many rows. UCP and CIMD2 also depend on the direction, 1 for
    // outgoing and 0 for incoming, and SMTP needs CONN_F_DSN to give 1.
    struct {
        protocol_t protocol;
        int type, flags0;
        int expected;
    } cases[] = {
        {PROTOCOL_QAP, OUT, 0, 0},   {PROTOCOL_HTTP, OUT, 0, 0}, {PROTOCOL_OIS, OUT, 0, 0},
        {PROTOCOL_GSM, OUT, 0, 0},   {PROTOCOL_YXE, OUT, 0, 0},  {PROTOCOL_FAX, OUT, 0, 0},
        {PROTOCOL_SMTP, OUT, 0, 0},  {PROTOCOL_SMTP, OUT, CONN_F_DSN, 1},
        {PROTOCOL_UCP, IN, 0, 0},    {PROTOCOL_UCP, OUT, 0, 1},  {PROTOCOL_CIMD2, IN, 0, 0},
        {PROTOCOL_CIMD2, OUT, 0, 1}, {PROTOCOL_SMPP, IN, 0, 1},  {PROTOCOL_MM7, OUT, 0, 1},
        {PROTOCOL_ROUTE, OUT, 0, 1}, {PROTOCOL_NONE, OUT, 0, 1},
    };
    for (const auto &k : cases) {
        Settings s;
        s.protocol = k.protocol;
        s.type = k.type;
        s.flags[0] = k.flags0;
        connectorchild_t *cc = instance(s);
        EXPECT_EQ(connector_dlrsupport(cc->connector), k.expected)
            << connector_getprotocolstr(k.protocol) << " type " << k.type;
    }
    EXPECT_EQ(connector_dlrsupport(nullptr), 0);
}

TEST_F(OutTest, ReportDecisions)
{
    Settings plain, support, nodlr;
    support.flags[1] = CONN_F2_DLR_SUPPORT;
    nodlr.flags[0] = CONN_F_NODLR;
    connector_t *p = instance(plain)->connector, *d = instance(support)->connector,
                *n = instance(nodlr)->connector;
    QE *qe = qe_create(), *proxied = qe_create();
    proxied->flags |= QE_FLAG_PROXIED;
    // An expected 1 means that a report has to be generated on this side. With report support,
    // delivered and relayed are left to the peer, but a failure is reported here. CONN_F_NODLR and
    // a proxied entry hold back even the report of a failure.
    struct {
        connector_t *c;
        QE *qe;
        int status, expected;
    } cases[] = {
        {nullptr, qe, QAP_STATUS_DELIVERED, 1},
        {d, qe, QAP_STATUS_DELIVERED, 0},  // the peer will report
        {d, qe, QAP_STATUS_RELAYED, 0},
        {d, qe, QAP_STATUS_FAILED, 1},
        {n, qe, QAP_STATUS_FAILED, 0},
        {p, qe, QAP_STATUS_DELIVERED, 1},
        {p, proxied, QAP_STATUS_FAILED, 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(connector_generate_dlr(k.c, k.qe, k.status), k.expected)
            << (k.c ? connector_name(k.c) : "none") << " status " << k.status;
    qe_free(qe);
    qe_free(proxied);

    // The thread structure has no connector behind it, so the results follow from its own flag
    // words and the second argument.
    connectorthread_t ct{};
    EXPECT_EQ(connector_qap_status_after_send(&ct, CONNECTOR_ALL_ACKED), QAP_STATUS_DELIVERED);
    EXPECT_EQ(connector_qap_status_after_send(&ct, 0), QAP_STATUS_FAILED);
    // With report support an accepted message counts as relayed, not delivered, because the final
    // result is still to come from the peer.
    ct.connector_flags[1] = CONN_F2_DLR_SUPPORT; // as an SMPP connector has by default
    EXPECT_EQ(connector_qap_status_after_send(&ct, CONNECTOR_ALL_ACKED), QAP_STATUS_RELAYED);
    EXPECT_EQ(connector_qap_status_after_send(&ct, 0), QAP_STATUS_FAILED);
}

TEST_F(OutTest, RequestValueSent)
{
    Settings ucp, forced, support, nodlr, suppress, dflt;
    ucp.protocol = PROTOCOL_UCP;
    forced.force_dlr_out = 3;
    support.flags[1] = CONN_F2_DLR_SUPPORT;
    nodlr.flags[0] = CONN_F_NODLR;
    suppress.flags[1] = CONN_F2_DLR_SUPPORT | CONN_F2_SUPPRESS_FAKE_DLR;
    dflt.default_dlr_out = 1;
    dflt.flags[1] = CONN_F2_DLR_SUPPORT;
    // getvalue is the request found for the entry, sent is what goes to the peer, and registered
    // counts the calls that record the submission. They can differ: UCP finds 1 and sends 0 but
    // still registers, while a report or delete finds 1, sends 0 and registers nothing.
    struct {
        const char *what;
        Settings s;
        int msgtype, dlr, original; // dlr, original: -1 absent
        int getvalue, forcedflag, sent, registered;
    } cases[] = {
        {"UCP out: registered, gateway reports", ucp, 1, 1, -1, 1, 0, 0, 1},
        {"forced", forced, 1, 1, -1, 3, 1, 3, 1},
        {"peer reports", support, 1, 1, -1, 1, 0, 1, 1},
        {"NODLR passes the request on", nodlr, 1, 1, -1, 1, 0, 1, 1},
        {"fake request suppressed", suppress, 1, 5, -1, 5, 0, 0, 0},
        {"default", dflt, 1, -1, -1, 1, 0, 1, 1},
        {"nothing asked", support, 1, 0, -1, 0, 0, 0, 0},
        {"original request kept aside", forced, 1, 1, 1, 0, 0, 0, 0},
        {"a report asks for none", support, 5, 1, -1, 1, 0, 0, 0},
        {"a delete asks for none", support, 14, 1, -1, 1, 0, 0, 0},
    };
    for (const auto &k : cases) {
        neighbours().reset();
        connectorchild_t *cc = instance(k.s);
        QE *qe = entry(3, "hi", k.msgtype);
        // -1 leaves the option out, which lets default_dlr_out supply the 1 in the default row. An
        // explicit 0 adds the option with that value.
        if (k.dlr >= 0)
            qe_option_addint(qe, QAP_OPTION_DLR, k.dlr);
        if (k.original >= 0)
            qe_option_addint(qe, QAP_OPTION_ORIGINAL_DLR, k.original);
        int forcedflag = 0;
        EXPECT_EQ(connector_getdlrvalue(cc, qe, &forcedflag), k.getvalue) << k.what;
        EXPECT_EQ(forcedflag, k.forcedflag) << k.what;
        // Runs on the same entry as the lookup above, and the count that follows covers both
        // calls, so a submission may be registered just once between them.
        EXPECT_EQ(connector_dlrvalue(cc, qe, "4711", "4799"), k.sent) << k.what;
        EXPECT_EQ(neighbours().count("dlr_setsubmitted_or_fake"), k.registered) << k.what;
        EXPECT_EQ(neighbours().count("dlr_defer_writes"), 0) << k.what << ": no batch open";
        qe_free(qe);
    }
    // Inside its sender's batch the record save of a message written from
    // the pending lists is owed to the batch's one write, made before it
    // leaves; a protocol that writes its own bytes has it made at once.
    Settings smpp = support, yxe = support;
    smpp.protocol = PROTOCOL_SMPP;
    struct {
        const char *what;
        Settings s;
        int deferred;
    } rows[] = {{"SMPP: the pass's write", smpp, 1}, {"YXE: its own write", yxe, 0}};
    for (const auto &r : rows) {
        neighbours().reset();
        connectorchild_t *cc = instance(r.s);
        connectorthread_t ct{};
        ct.cc = cc;
        QE *qe = entry(3, "hi", 1);
        qe_option_addint(qe, QAP_OPTION_DLR, 1);
        // connector_dlrvalue is not handed ct; opening the batch here is what makes it defer, as
        // the rows above, run without a batch, show no deferral.
        ct_batch_begin(&ct);
        EXPECT_EQ(connector_dlrvalue(cc, qe, "4711", "4799"), 1) << r.what;
        EXPECT_EQ(neighbours().count("dlr_setsubmitted_or_fake"), 1) << r.what;
        EXPECT_EQ(neighbours().count("dlr_defer_writes"), r.deferred) << r.what;
        // A deferral opened inside the call must also be closed by it, so the two counts match.
        EXPECT_EQ(neighbours().count("dlr_defer_end"), r.deferred) << r.what;
        EXPECT_EQ(neighbours().count("dlr_commit_owed"), 0) << r.what << ": made before the write";
        ct_batch_end(&ct);
        // Closing the batch makes the owed commit once in both rows, even where nothing was
        // deferred.
        EXPECT_EQ(neighbours().count("dlr_commit_owed"), 1) << r.what;
        qe_free(qe);
    }
}

} // namespace

namespace {

// -1 marks a value not yet seen, since 0 is a real result for the counters.
struct Seen {
    int npdus = -1, acked = -1, naked = -1;
    int calls = 0;
};
// The callback's parameters have no room for a test's own data, so its findings are left in this
// global, which is reset for each row.
Seen seen;

// Copies the numbers during the call, so the test need not look at the part after it has been
// terminated.
void note_first_part(connectorchild_t *, QE *qe, int)
{
    seen.calls++;
    seen.npdus = qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, -1);
    seen.acked = qe->npdusacked;
    seen.naked = qe->npdusnaked;
}

TEST_F(OutTest, TerminationLinesReportsAndCharges)
{
    Settings support, nodlr, plain;
    support.flags[1] = CONN_F2_DLR_SUPPORT;
    nodlr.flags[0] = CONN_F_NODLR;
    struct {
        const char *what;
        Settings s;
        int msgtype, status, code;
        const char *line; // the event and result words
        int reports;
    } cases[] = {
        {"delivered, the peer reports", support, 1, QAP_STATUS_DELIVERED, 0, "SEND OK", 0},
        {"failed", support, 1, QAP_STATUS_FAILED, 3, "SEND ERR", 1},
        {"deleted reports even with NODLR", nodlr, 1, QAP_STATUS_DELETED, 0, "DELETE OK", 1},
        {"expired", plain, 1, QAP_STATUS_EXPIRED, 0, "EXPIRE OK", 1},
        {"a delete request gets no report", plain, 14, QAP_STATUS_DELIVERED, 0, "SEND OK", 0},
        {"rejected", nodlr, 1, QAP_STATUS_REJECTED, 20, "SEND ERR", 0},
    };
    for (const auto &k : cases) {
        connectorchild_t *cc = instance(k.s);
        // Debug level lets the event lines reach the wrapped log function. The resets follow the
        // connector's creation, so calls made while setting it up are not counted.
        connector_set_loglevels(cc->connector, XLOG_DEBUG, XLOG_DEBUG);
        neighbours().reset();
        event_lines.clear();
        QE *qe = entry(3, "hi", k.msgtype);
        // The entry is handed over here: the test neither reads nor frees it afterwards and judges
        // the result by the recorded calls and log lines.
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, k.status, k.code);
        ASSERT_EQ(event_lines.size(), 1u) << k.what;
        // rfind with start position 0 is a prefix test, so details after the event and result
        // words may vary.
        EXPECT_EQ(event_lines[0].rfind(std::string("(0) ") + k.line, 0), 0u)
            << k.what << ": " << event_lines[0];
        EXPECT_EQ(neighbours().count("dlr_send"), k.reports) << k.what;
        // The log row and the charge are due once whatever the outcome, including rows where no
        // report is sent.
        EXPECT_EQ(neighbours().count("routelog_update"), 1) << k.what;
        EXPECT_EQ(neighbours().count("access_chargemore"), 1) << k.what;
    }
}

TEST_F(OutTest, ContainersAndMergedParts)
{
    Settings plain, charged;
    charged.flags[2] = CONN_F3_CHARGE_SENT_PDUS;
    struct {
        const char *what;
        Settings s;
        // Without CONN_F3_CHARGE_SENT_PDUS these are ignored and the code decides: 0 counts 3
        // parts acknowledged, 5 counts 3 refused. With the flag, the 2 and 1 gathered from the
        // peer's answers are used as they are.
        int code, acked, naked; // the container's counters
        int npdus, first_acked, first_naked;
    } cases[] = {
        {"success counts every part", plain, 0, 0, 0, 3, 3, 0},
        {"failure counts every part refused", plain, 5, 0, 0, 3, 0, 3},
        {"charged by the peer's answers", charged, 0, 2, 1, 3, 2, 1},
    };
    for (const auto &k : cases) {
        connectorchild_t *cc = instance(k.s);
        connector_set_loglevels(cc->connector, XLOG_DEBUG, XLOG_DEBUG);
        neighbours().reset();
        event_lines.clear();
        seen = Seen{};
        QE *container = entry(3, "whole");
        container->npdusacked = (uint8_t)k.acked;
        container->npdusnaked = (uint8_t)k.naked;
        // The list does not own its entries, so freeing it leaves the parts to
        // connector_terminateqe.
        container->parts = pbuf_create(3, 3, PBUF_NOFREE);
        for (int i = 0; i < 3; i++) {
            QE *part = entry(3, "part");
            // The first part carries the totals for the whole message, so the callback is set on
            // that one and is expected to run once.
            if (i == 0)
                part->dlr_post_response = note_first_part;
            pbuf_append(container->parts, part);
        }
        connector_terminateqe(cc, container, CONNECTOR_EVENT_SEND, 0,
                              k.code ? QAP_STATUS_FAILED : QAP_STATUS_DELIVERED, k.code);
        EXPECT_EQ(seen.calls, 1) << k.what;
        EXPECT_EQ(seen.npdus, k.npdus) << k.what;
        EXPECT_EQ(seen.acked, k.first_acked) << k.what;
        EXPECT_EQ(seen.naked, k.first_naked) << k.what;
        EXPECT_EQ(event_lines.size(), 3u) << k.what << ": one line per part";
        EXPECT_EQ(neighbours().count("access_chargemore"), 3) << k.what;
    }

    // a merged received message: its parts end silently, then the message
    connectorchild_t *cc = instance(plain);
    connector_set_loglevels(cc->connector, XLOG_DEBUG, XLOG_DEBUG);
    neighbours().reset();
    event_lines.clear();
    QE *merged = entry(3, "part one part two");
    // Unlike a container's parts, merged parts get no line, report or charge of their own. Their
    // log rows are still updated, which makes three updates: two parts and the message.
    merged->merged_parts = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(merged->merged_parts, entry(3, "part one"));
    pbuf_append(merged->merged_parts, entry(3, "part two"));
    connector_terminateqe(cc, merged, CONNECTOR_EVENT_SEND, 0, QAP_STATUS_DELIVERED, 0);
    EXPECT_EQ(event_lines.size(), 1u);
    EXPECT_EQ(neighbours().count("dlr_send"), 1);
    EXPECT_EQ(neighbours().count("access_chargemore"), 1);
    EXPECT_EQ(neighbours().count("routelog_update"), 3) << "every part's row is updated";
}

} // namespace

namespace {

TEST_F(OutTest, ReceivedLongMessagesSplitIntoEntries)
{
    Settings plain, presplit;
    presplit.longmessage = 3;
    presplit.flags[1] = CONN_F2_PRE_SPLIT;
    vbuf_t *source = vbuf_createbuf("4711"), *destination = vbuf_createbuf("4799");

    connectorchild_t *cc = instance(plain);
    QE *whole = entry(2, std::string(300, 'x'));
    // The list does not free its entries; the test frees each one itself, so that none is freed
    // twice.
    pbuf_t *entries = pbuf_create(4, 4, PBUF_NOFREE);
    // Without CONN_F2_PRE_SPLIT even 300 octets stay in one entry, the very one passed in, and the
    // credit check is still made once.
    ASSERT_EQ(connector_pre_split(cc, whole, source, destination, entries, nullptr), 0);
    ASSERT_EQ(pbuf_size(entries), 1);
    EXPECT_EQ(pbuf_getat(entries, 0), whole);
    EXPECT_EQ(neighbours().count("access_checkcredit_for_pdus"), 1);
    qe_free(whole);
    pbuf_clear(entries);

    cc = instance(presplit);
    QE *qe = entry(2, std::string(300, 'x'));
    // An id is set so that the later check can tell a cleared id from one that was never there. It
    // must be gone from the last part too, which is this same entry.
    snprintf(qe->id_s, sizeof qe->id_s, "original");
    ASSERT_EQ(connector_pre_split_to_pbuf(cc, qe, source, destination, entries, nullptr), 0);
    ASSERT_EQ(pbuf_size(entries), 3);
    EXPECT_EQ(pbuf_getat(entries, 2), qe) << "the last part is the entry itself";
    std::vector<int> lengths;
    for (int i = 0; i < 3; i++) {
        QE *e = (QE *)pbuf_getat(entries, i);
        int len = 0;
        qe_get_message(e, nullptr, &len);
        lengths.push_back(len);
        EXPECT_STREQ(qe_id_s(e), "") << "part " << i << " gets a new id";
        ASSERT_NE(e->udh, nullptr);
        EXPECT_EQ(e->udh->concatseq, i + 1);
        EXPECT_EQ(e->udh->concatmax, 3);
        EXPECT_EQ(qe_option_getint(e, QAP_OPTION_CHARCODE, 0), 2);
        // The third pass frees qe itself, so there is no separate qe_free for it.
        qe_free(e);
    }
    // 300 octets at 134 a part leave 32 for the third.
    EXPECT_EQ(lengths, (std::vector<int>{134, 134, 32}));
    pbuf_free(entries);
    vbuf_destroy(source);
    vbuf_destroy(destination);

    // a session that relays nothing answers the default
    vbuf_t *text = vbuf_createbuf("old");
    // The text buffer starts with "old" to show that the call empties it, so no earlier error text
    // can be sent with the default code 8.
    EXPECT_EQ(connector_proxied_error(cc, 5, 8, text), 8);
    EXPECT_EQ(text->len, 0u);
    vbuf_destroy(text);
}

} // namespace

namespace {

TEST_F(OutTest, FlatMessageForm)
{
    struct {
        const char *what;
        int f0, f1;
        std::string text;
        int rc, status;
        int pdus; // -1: no part list
        bool ports, custom;
        // Rows that leave this out use 8-bit data; the last row overrides it with a character set
        // the connector has no output encoding for.
        int charcode = 2;
    } cases[] = {
        {"plain", 0, 0, "hello", 0, 0, -1, false, false},
        {"split into parts", 0, CONN_F2_SPLIT, std::string(300, 'x'), 0, 0, 3, false, false},
        {"empty refused", CONN_F_REJECT_EMPTY, 0, "", 2, 11, -1, false, false},
        {"ports as options", CONN_F_UDHVIAOPTIONAL, 0, "hi", 0, 0, -1, true, false},
        {"custom options allowed", 0, CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT, "hi", 0, 0, -1, false,
         true},
        // no encoding to convert into: the text is not sent empty
        {"text without a form refused", 0, 0, "hi", 2, 11, -1, false, false, CHARCODE_LATIN1},
    };
    for (const auto &k : cases) {
        Settings s;
        s.flags[0] = k.f0;
        s.flags[1] = k.f1;
        connectorchild_t *cc = instance(s);
        connectorthread_t ct{};
        ct.cc = cc;
        // ct is built by hand, so the flags are put into its own words as well as on the
        // connector.
        ct.connector_flags[0] = k.f0;
        ct.connector_flags[1] = k.f1;
        QE *qe = entry(k.charcode, k.text);
        // Four options with different fates when the call succeeds: the port is copied with
        // CONN_F_UDHVIAOPTIONAL, the subaddress in every such row, the route in none, and the SMPP
        // option when custom options are allowed.
        qe_option_addint(qe, QAP_OPTION_DESTPORT, 5000);
        qe_option_add(qe, QAP_OPTION_DESTSUBADDRESS, "77");
        qe_option_add(qe, QAP_OPTION_ROUTE, "SOMEWHERE");
        qe_option_add(qe, QAP_OPTION_SMPPOPTION, "x");
        message_t *m = message_create();
        int status = 0;
        EXPECT_EQ(qe_unpack(&ct, qe, m, &status), k.rc) << k.what;
        EXPECT_EQ(status, k.status) << k.what;
        if (k.rc == 0) {
            EXPECT_EQ(std::string(m->destaddr.ptr, m->destaddr.len), "4799") << k.what;
            EXPECT_EQ(m->qe, qe) << k.what;
            EXPECT_EQ(m->pdus ? pbuf_size(m->pdus) : -1, k.pdus) << k.what;
            // With a part list the text is in the parts, so the message's own text is compared
            // just where no list was made.
            if (k.pdus < 0) {
                EXPECT_EQ(std::string(m->message.ptr ? m->message.ptr : "", m->message.len), k.text)
                    << k.what;
            }
            EXPECT_EQ(m->destport, k.ports ? 5000 : -1) << k.what;
            EXPECT_NE(qap_option_get(qap_option_get0(&m->oh, QAP_OPTION_DESTSUBADDRESS)), nullptr)
                << k.what;
            EXPECT_EQ(qap_option_get0(&m->oh, QAP_OPTION_ROUTE), nullptr) << k.what;
            EXPECT_EQ(qap_option_get0(&m->oh, QAP_OPTION_SMPPOPTION) != nullptr, k.custom)
                << k.what;
        }
        // The message points back at the entry, so it is freed first.
        message_free(m);
        qe_free(qe);
    }
    int status = 0;
    // Null arguments give 2, the same return value as a refused text, so status tells them apart:
    // 5 here and 11 there.
    EXPECT_EQ(qe_unpack(nullptr, nullptr, nullptr, &status), 2);
    EXPECT_EQ(status, 5);
}

} // namespace

namespace {

// A one-place queue: the test puts an entry in, and the wrapped lookup takes it out.
QE *waiting = nullptr;
connector_t *waiting_on = nullptr;

} // namespace

// the queues hold one entry, id "Q1"
extern "C" QE *__wrap_connector_queue_extractid_anywhere(const char *id, const char *, int,
                                                         int *, connector_t **target,
                                                         const char *)
{
    if (!waiting || strcmp(id, "Q1") != 0)
        return nullptr;
    QE *qe = waiting;
    // Emptied before the entry is returned, so a second lookup finds nothing and the entry has a
    // single holder.
    waiting = nullptr;
    *target = waiting_on;
    return qe;
}

namespace {

TEST_F(OutTest, DeletingAQueuedEntry)
{
    Settings nodlr;
    nodlr.flags[0] = CONN_F_NODLR;
    connectorchild_t *cc = instance(nodlr);
    waiting_on = cc->connector;
    waiting = entry(3, "queued");
    // The unknown id goes first, because a lookup of "Q1" empties the queue and would leave this
    // check nothing to pass over.
    connector_delete_qe(cc, "Q2");
    EXPECT_EQ(neighbours().count("dlr_send"), 0) << "an id in no queue does nothing";
    connector_delete_qe(cc, "Q1");
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(neighbours().count("dlr_send"), 1) << "deleted: reported even with NODLR";
    auto rows = neighbours().calls("routelog_update");
    ASSERT_EQ(rows.size(), 1u);
    // The commas on both sides make 4 match as a whole argument, so 14 or 40 would not pass.
    EXPECT_NE(rows[0].args.find(", 4, "), std::string::npos) << rows[0].args;
}

} // namespace
