/*
 * Exercises the MMS PDU code: decoding bytes into an mms_t and a queue entry, splitting multipart
 * bodies, completing an entry's MMS from stored fields, and encoding entries into PDUs. Input is
 * spelled byte by byte with H, txt and longint; decode() runs the decoder, and the tests then read
 * both the mms_t and the entry's options, because results are spread over the two. Encoder tests
 * compare with literal bytes or decode the output again, and the last group has tshark read the
 * same PDUs. The program clock is shared state that clock-dependent tests set first and the
 * fixture resets afterwards. Unless a test installs the entry's release hook, the helper structs
 * destroy the MMS themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connector.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "memory.h"
#include "mime.h"
#include "mm1.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "util.h"
#include "vbuf.h"
#include "wap.h"

namespace {

// Bytes are kept in std::string: binary-safe and easy to join.
using Bytes = std::string;

// Takes ints so that values such as 0x8C need no cast at the call; each is narrowed to one char.
// Zero bytes are kept, as the string's length counts them, and H({}) gives the empty string.
Bytes H(std::initializer_list<int> bytes)
{
    Bytes b;
    for (int x : bytes)
        b.push_back((char)x);
    return b;
}

// a text string: the text and its NUL
Bytes txt(const std::string &s)
{
    // The char '\0' is appended, not the literal "\0", which as a C string is empty and would add
    // nothing. txt("ab") is therefore three bytes long, and value lengths in the PDUs below count
    // that NUL.
    return s + '\0';
}

// Two upper-case digits per byte with spaces between, e.g. 8C 80. Many encoder checks compare
// hex() of both sides, so that a failure prints readable bytes instead of binary text.
std::string hex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: with a signed char, 0x8C would be negative and c >> 4 would
    // index before the digit table.
    for (unsigned char c : b) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Seven bits per byte, highest group first, with the high bit set on every byte but the last. For
// 130 the last byte is 130 & 0x7F = 0x02, then v becomes 1 and 0x81 goes in front, giving 81 02.
// Zero gives the single byte 00.
Bytes uintvar(uint32_t v)
{
    Bytes out(1, (char)(v & 0x7F));
    for (v >>= 7; v; v >>= 7)
        out.insert(out.begin(), (char)((v & 0x7F) | 0x80));
    return out;
}

// A null buffer and one without storage both come back as an empty string, so a comparison with
// this result cannot tell a missing body from an empty one.
Bytes vbytes(const vbuf_t *v)
{
    return v && v->ptr ? Bytes(v->ptr, v->len) : Bytes();
}

// the long integer the encoder writes for v
Bytes longint(uint64_t v)
{
    Bytes digits;
    // The loop body runs once before the test, so zero still gets one digit: 01 00. Digits go in
    // front as they are split off, lowest first, so 1234567 (0x12D687) comes out as 03 12 D6 87. A
    // 64-bit value has at most eight digits, so the length fits its one byte.
    do {
        digits.insert(digits.begin(), (char)(v & 0xFF));
        v >>= 8;
    } while (v);
    return Bytes(1, (char)digits.size()) + digits;
}

// Ties a vbuf_t to a scope, so that a failed ASSERT, which returns from the test early, still
// releases the buffer.
struct Vbuf {
    vbuf_t v;
    Vbuf() { vbuf_init0(&v); }
    ~Vbuf() { vbuf_freeptr(&v); }
    // Taking the address of a Vbuf gives the inner vbuf_t, so &v can be passed straight to the C
    // functions. It also means that & does not yield a Vbuf pointer.
    vbuf_t *operator&() { return &v; }
    Bytes bytes() const { return vbytes(&v); }
};

// The outcome of a decode, with its entry.
struct Decoded {
    QE *qe = nullptr;
    mms_t *mms = nullptr;
    int status = 0;
    std::string text;
    // The MMS goes before the entry because its qe member points at the entry. Either may be null
    // here: mms after a failed decode, qe when decode() was called with with_entry false.
    ~Decoded()
    {
        mms_destroy(mms);
        qe_free(qe);
    }
};

// Decodes from an exact-size heap copy, so that AddressSanitizer reports
// any read past the PDU's end.
std::unique_ptr<Decoded> decode(const Bytes &pdu, bool with_entry = true)
{
    // The entry is made before decoding, as the decoder stores options such as the subject and
    // validity in it. With with_entry false the decoder gets a null entry and can fill nothing but
    // the mms_t.
    auto d = std::make_unique<Decoded>();
    if (with_entry)
        d->qe = qe_create_at(1000);
    // An empty PDU still gets one byte of storage, but the decoder is told length 0 below, so the
    // byte's uninitialised content must not matter.
    std::unique_ptr<char[]> buf(new char[pdu.size() ? pdu.size() : 1]);
    memcpy(buf.get(), pdu.data(), pdu.size());
    Vbuf text;
    d->mms = mms_decode(d->qe, buf.get(), (int)pdu.size(), &d->status, &text);
    // The error text is copied out here because the Vbuf holding it ends with this function. A
    // decode that wrote no text compares equal to "".
    d->text = vbuf_notnull(&text.v);
    return d;
}

// Returns the raw header fields kept in the entry, in the order the options are visited. Each
// value starts with the field's code byte, so tests can compare whole fields or pick one by its
// first byte.
std::vector<Bytes> headers(QE *qe)
{
    std::vector<Bytes> out;
    // The lambda captures nothing so that it converts to a plain C callback; the result vector
    // travels through the void pointer instead. The length is asked for with the value because
    // fields contain NUL bytes, e.g. 98 31 00.
    qe_foreach_keyed_option(
        qe, QAP_OPTION_HEADER,
        [](qap_option_t *o, void *arg) {
            int len = 0;
            const char *p = qap_option_get2(o, &len);
            static_cast<std::vector<Bytes> *>(arg)->emplace_back(p, (size_t)len);
        },
        &out);
    return out;
}

std::string opt(QE *qe, int key)
{
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// Copies the list into strings so that address lists can be compared as a whole, order included.
// The elements must be NUL-terminated strings, so this does not suit the list of body parts.
std::vector<std::string> list_of(const pbuf_t *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
        out.emplace_back(static_cast<const char *>(pbuf_getat(list, i)));
    return out;
}

// A binary multipart body of parts made by mms_append_part.
struct BodyPart {
    Bytes body;
    const char *id;
    const char *type;
};

// Writes the part count and then each part with the encoder's own part writer. Callers that join
// several bodies drop the count with substr(1), which is right while there are fewer than 128
// parts, as the count then takes one byte.
Bytes multipart(const std::vector<BodyPart> &parts)
{
    Vbuf v;
    wap_encode_uintvar_integer(&v, (uint32_t)parts.size());
    for (const BodyPart &p : parts)
        mms_append_part(&v, p.body.data(), (int)p.body.size(), p.id, p.type);
    return v.bytes();
}

// The smallest M-Send.req that decodes: message type 0x80, transaction id "1" and version 0x90. It
// is 7 bytes long, so a field appended to it starts at offset 7, a number one of the log checks
// relies on.
const Bytes SEND_HEAD = H({0x8C, 0x80, 0x98, '1', 0, 0x8D, 0x90});
// In hex this is 6553F100, the four bytes spelled out in several Date, Expiry and Delivery-Time
// fields below.
const time_t CLOCK = 1700000000; // the program clock in tests that need one

// Registers the option definitions once per suite; Mm1Tshark inherits this, so it runs again for
// that suite. The time offset goes back to 0 after each test, so that a clock set by one test does
// not shift the times seen by the next.
class Mm1 : public testing::Test {
protected:
    static void SetUpTestSuite() { qap_init_options(); }
    void TearDown() override { set_time_offset(0); }
};

// ---- decoder ---------------------------------------------------------------------

TEST_F(Mm1, SendReqVector)
{
    Bytes body = multipart({{"hi", nullptr, "text/plain"}});
    // The Content-Type field 84 A3 ends the header: whatever follows it is the body. 0xA3 is a
    // media type number with the high bit set, which the decoder turns into the multipart.mixed
    // name checked below.
    auto d = decode(H({0x8C, 0x80, 0x98, 0x31, 0x00, 0x8D, 0x90, 0x84, 0xA3}) + body);
    ASSERT_NE(d->mms, nullptr) << d->text;
    EXPECT_EQ(d->status, MMS_STATUS_OK);
    EXPECT_EQ(d->text, "");
    EXPECT_EQ(d->mms->qe, d->qe);
    EXPECT_EQ(d->mms->messagetype, MMS_M_SEND_REQ);
    EXPECT_STREQ(d->mms->transactionid, "1");
    EXPECT_EQ(d->mms->mmsversion, 0x90);
    EXPECT_STREQ(d->mms->body->content_type, "application/vnd.wap.multipart.mixed");
    // The body is held twice, as the MMS's body buffer and as the entry's MESSAGE option, and both
    // must equal the bytes sent.
    EXPECT_EQ(vbytes(d->mms->body->body), body);
    EXPECT_EQ(opt(d->qe, QAP_OPTION_MESSAGE), body);
    EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_MSGTYPE, 0), QAP_MSGTYPE_MMS);
    EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_MSGSUBTYPE, 0), MMS_M_SEND_REQ);
    // The transaction id and content type stay in the entry as raw fields. Message type and
    // version do not appear here although the PDU has them.
    std::vector<Bytes> want = {H({0x98, 0x31, 0x00}), H({0x84, 0xA3})};
    EXPECT_EQ(headers(d->qe), want);

    // The return value is the number of parts read, and the parts list then holds that many
    // mimepart_t elements.
    ASSERT_EQ(mms_parse_binarybody(d->mms), 1);
    auto *part = static_cast<mimepart_t *>(pbuf_getat(d->mms->body->parts, 0));
    EXPECT_STREQ(part->content_type, "text/plain");
    EXPECT_EQ(vbytes(part->body), "hi");
}

// The subject and expiry used here normally end up as entry options. Without an entry there is
// nowhere to put them, yet the decode must still succeed and leave the MMS's qe pointer null.
TEST_F(Mm1, DecodesWithoutEntry)
{
    auto d = decode(SEND_HEAD + H({0x96}) + txt("s") + H({0x88, 0x02, 0x81, 0x8A}), false);
    ASSERT_NE(d->mms, nullptr);
    EXPECT_EQ(d->mms->qe, nullptr);
    EXPECT_EQ(d->status, MMS_STATUS_OK);
}

// Values of single fields: each PDU is an M-Send.req head plus the field.
TEST_F(Mm1, FieldValues)
{
    // An absolute expiry is stored as the time left and a relative delivery time as a point in
    // time, so both results depend on the clock and it has to be fixed before decoding.
    zorvtest::set_program_clock(CLOCK);
    // In 88 05 81 03 01 51 80 the value length is 5, 0x81 marks a relative time, and three integer
    // bytes follow: 0x015180 is 86400 seconds. The short form 8A is 0x80 plus the value 10. For an
    // absolute expiry, CLOCK + 3600 has to come out as about 3600. Slack is nonzero where the
    // result was worked out from the running clock.
    struct Case {
        const char *what;
        Bytes field;
        int key;          // entry option to look at
        int64_t want;     // its value
        int64_t slack;    // tolerance for values relative to the clock
    } cases[] = {
        {"relative expiry, long", H({0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80}), QAP_OPTION_VP, 86400, 0},
        {"relative expiry, short", H({0x88, 0x02, 0x81, 0x8A}), QAP_OPTION_VP, 10, 0},
        {"relative expiry, one byte", H({0x88, 0x03, 0x81, 0x01, 0x64}), QAP_OPTION_VP, 100, 0},
        {"absolute expiry", H({0x88, 0x06, 0x80}) + longint(CLOCK + 3600), QAP_OPTION_VP, 3600, 3},
        {"absolute delivery time", H({0x87, 0x06, 0x80}) + longint(CLOCK + 500),
         QAP_OPTION_DELTIME, CLOCK + 500, 0},
        {"relative delivery time", H({0x87, 0x03, 0x81, 0x01, 0x3C}), QAP_OPTION_DELTIME, CLOCK + 60, 3},
        {"date", H({0x85}) + longint(1234567), QAP_OPTION_SENDERTS, 1234567, 0},
        {"no date: now", H({}), QAP_OPTION_SENDERTS, CLOCK, 3},
        {"priority low", H({0x8F, 0x80}), QAP_OPTION_PRIORITY, QAP_PRIORITY_LOW, 0},
        {"priority high", H({0x8F, 0x82}), QAP_OPTION_PRIORITY, QAP_PRIORITY_HIGH, 0},
        {"delivery report", H({0x86, 0x80}), QAP_OPTION_DLR, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto d = decode(SEND_HEAD + c.field);
        ASSERT_NE(d->mms, nullptr) << d->text;
        // Delivery time is read through the time getter, the others as 64-bit integers. A missing
        // option reads as -1, so a lost delivery report, for example, differs from its wanted 1 by
        // 2 and exceeds the slack of 0.
        int64_t got = c.key == QAP_OPTION_DELTIME ? (int64_t)qe_option_gettime(d->qe, c.key, -1)
                                                  : qe_option_getint64(d->qe, c.key, -1);
        EXPECT_LE(std::llabs(got - c.want), c.slack) << got;
    }
}

TEST_F(Mm1, TextForms)
{
    // In the charset form a length comes first and counts all that follows: 96 04 EA 'a' 'b' 00
    // has one charset byte and three text bytes. The charset may itself be a long integer, as in
    // 02 03 E8 for 1000. A 0x7F before a high text byte is a quote and is dropped, while double
    // quotes around the text are stripped. In the last row the 0x55 after the NUL lies inside the
    // value length and must be skipped.
    struct Case {
        const char *what;
        Bytes subject;
        std::string want;
    } cases[] = {
        {"plain text", H({0x96}) + txt("Hello"), "Hello"},
        {"quoted text", H({0x96, 0x22}) + txt("Hi\"\""), "Hi"},
        {"charset form", H({0x96, 0x04, 0xEA}) + txt("ab"), "ab"},
        {"charset form, 0x7F first", H({0x96, 0x05, 0x7F, 0xEA}) + txt("ab"), "ab"},
        {"charset form, long charset", H({0x96, 0x06, 0x02, 0x03, 0xE8}) + txt("ab"), "ab"},
        {"quoted high text", H({0x96, 0x06, 0xEA, 0x7F, 0xC3, 0xA9}) + txt("t"), "\xC3\xA9t"},
        {"value runs on after the text", H({0x96, 0x05, 0xEA}) + txt("ab") + H({0x55}), "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A Priority field follows the subject as a marker. If the subject's end were misjudged by
        // a byte, this field would be lost or misread and the priority check would fail.
        auto d = decode(SEND_HEAD + c.subject + H({0x8F, 0x82}));
        ASSERT_NE(d->mms, nullptr) << d->text;
        EXPECT_EQ(opt(d->qe, QAP_OPTION_SUBJECT), c.want);
        // the field after it is read from the right place
        EXPECT_EQ(d->mms->priority, 0x82);
    }
}

// Class 0x83 (auto) must win over a delivery report and a read reply that the same PDU asks for.
TEST_F(Mm1, MessageClassAutoForcesReportsOff)
{
    // In the auto row both requests come after the class field, so the override cannot depend on
    // the class being read last. A wanted dlr_option of -1 means that no DLR option is stored at
    // all. In the last row readreply stays -1, its value when the PDU has no such field, as
    // opposed to 0 for a reply turned off.
    struct Case {
        const char *what;
        Bytes fields;
        int dlr, dlr_option, readreply;
    } cases[] = {
        {"auto", H({0x8A, 0x83, 0x86, 0x80, 0x90, 0x80}), 0, -1, 0},
        {"personal", H({0x8A, 0x80, 0x86, 0x80, 0x90, 0x80}), 1, 1, 1},
        {"no report asked", H({0x86, 0x81}), 0, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto d = decode(SEND_HEAD + c.fields);
        ASSERT_NE(d->mms, nullptr) << d->text;
        EXPECT_EQ(d->mms->dlr, c.dlr);
        EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_DLR, -1), c.dlr_option);
        EXPECT_EQ(d->mms->readreply, c.readreply);
    }
}

TEST_F(Mm1, StatusOfDeliveryInd)
{
    // Indexed by status byte minus 128: byte 129 takes element 1, QAP_STATUS_DELIVERED. The loop
    // runs one past the table to 133, where the comparison below takes its other branch and the
    // table is not read.
    const int want[] = {QAP_STATUS_EXPIRED, QAP_STATUS_DELIVERED, QAP_STATUS_REJECTED,
                        QAP_STATUS_QUEUED, QAP_STATUS_FAILED};
    for (int b = 128; b <= 133; b++) {
        SCOPED_TRACE(b);
        auto d = decode(H({0x8C, 0x86, 0x8D, 0x90, 0x95, b}));
        ASSERT_NE(d->mms, nullptr) << d->text;
        EXPECT_EQ(d->mms->status, b);
        // an unknown status byte leaves the entry's status as it was
        EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_STATUS, 0),
                  b <= 132 ? want[b - 128] : QAP_STATUS_QUEUED);
    }
}

TEST_F(Mm1, NotificationInd)
{
    // The lengths nest. The address has 18 characters and a NUL, with the charset byte 0xEA that
    // makes 20 = 0x14. Adding that length byte and the 0x80 address-present token gives 22 = 0x16
    // for the outer value.
    Bytes from = H({0x89, 0x16, 0x80, 0x14, 0xEA}) + txt("+4912345/TYPE=PLMN");
    Bytes pdu = H({0x8C, 0x82, 0x98}) + txt("tx-9") + H({0x8D, 0x90}) + from + H({0x96}) +
                txt("Hello") + H({0x8A, 0x80, 0x8E, 0x02, 0x1F, 0x40}) +
                H({0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80, 0x83}) + txt("http://mmsc.example/m/1");
    auto d = decode(pdu);
    ASSERT_NE(d->mms, nullptr) << d->text;
    mms_t *m = d->mms;
    EXPECT_EQ(m->messagetype, MMS_M_NOTIFICATION_IND);
    EXPECT_STREQ(m->transactionid, "tx-9");
    EXPECT_STREQ(m->from, "+4912345/TYPE=PLMN");
    EXPECT_EQ(opt(d->qe, QAP_OPTION_SUBJECT), "Hello");
    EXPECT_EQ(m->messageclass, 0x80);
    // The field 8E 02 1F 40 is a two-byte long integer, 0x1F40 = 8000.
    EXPECT_EQ(m->messagesize, 8000);
    EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_VP, 0), 86400);
    EXPECT_STREQ(m->contentlocation, "http://mmsc.example/m/1");
    // a notification carries no date of its own
    EXPECT_EQ(opt(d->qe, QAP_OPTION_SENDERTS), "<none>");
    // From, subject and expiry are missing from the raw list because their values are found in the
    // mms_t or in options of their own.
    std::vector<Bytes> want = {H({0x98}) + txt("tx-9"), H({0x8A, 0x80}), H({0x8E, 0x02, 0x1F, 0x40}),
                               H({0x83}) + txt("http://mmsc.example/m/1")};
    EXPECT_EQ(headers(d->qe), want);
}

TEST_F(Mm1, DeliveryInd)
{
    // This PDU has no transaction id and must decode all the same; the check for null at the end
    // shows that the member stays unset. For message types 128 and 129 a missing id is a failure
    // instead.
    Bytes pdu = H({0x8C, 0x86, 0x8D, 0x90, 0x8B}) + txt("msg-77") + H({0x97}) +
                txt("+4900/TYPE=PLMN") + H({0x85, 0x04, 0x65, 0x53, 0xF1, 0x00, 0x95, 0x81});
    auto d = decode(pdu);
    ASSERT_NE(d->mms, nullptr) << d->text;
    EXPECT_EQ(d->mms->messagetype, MMS_M_DELIVERY_IND);
    EXPECT_STREQ(d->mms->messageid, "msg-77");
    // The address list keeps the address as sent, with its type suffix; the decoder does not strip
    // it here.
    EXPECT_EQ(list_of(&d->mms->to), std::vector<std::string>{"+4900/TYPE=PLMN"});
    EXPECT_EQ(d->mms->date, 0x6553F100);
    EXPECT_EQ(qe_option_getint64(d->qe, QAP_OPTION_SENDERTS, 0), 0x6553F100);
    EXPECT_EQ(d->mms->status, 0x81);
    EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_STATUS, 0), QAP_STATUS_DELIVERED);
    EXPECT_EQ(d->mms->transactionid, nullptr);
}

TEST_F(Mm1, ResponsesAndAcknowledgements)
{
    // An M-Send.conf. The response status and message id are read into the MMS, while the
    // transaction id and response text are also kept as raw fields.
    auto conf = decode(H({0x8C, 0x81, 0x98}) + txt("t") + H({0x8D, 0x90, 0x92, 0x80, 0x93}) + txt("Ok") +
                       H({0x8B}) + txt("id1"));
    ASSERT_NE(conf->mms, nullptr) << conf->text;
    EXPECT_EQ(conf->mms->respstatus, 0x80);
    EXPECT_STREQ(conf->mms->resptext, "Ok");
    EXPECT_STREQ(conf->mms->messageid, "id1");
    std::vector<Bytes> want = {H({0x98}) + txt("t"), H({0x93}) + txt("Ok")};
    EXPECT_EQ(headers(conf->qe), want);

    // An M-NotifyResp.ind. Report-allowed 0x80 is stored as 1 in the MMS and stays raw in the
    // entry, whereas the status byte 0x95 0x81 does not show up among the raw fields.
    auto resp = decode(H({0x8C, 0x83, 0x98}) + txt("t") + H({0x8D, 0x90, 0x95, 0x81, 0x91, 0x80}));
    ASSERT_NE(resp->mms, nullptr) << resp->text;
    EXPECT_EQ(resp->mms->reportallowed, 1);
    EXPECT_EQ(resp->mms->status, 0x81);
    want = {H({0x98}) + txt("t"), H({0x91, 0x80})};
    EXPECT_EQ(headers(resp->qe), want);

    // Bcc (0x81) and Cc (0x82) go to separate lists, so swapping the two codes in the decoder
    // would show here. The PDU is an M-Retrieve.conf without a transaction id, which is accepted.
    auto retrieve = decode(H({0x8C, 0x84, 0x8D, 0x90, 0x81}) + txt("bcc@example.com") + H({0x82}) +
                           txt("cc/TYPE=PLMN"));
    ASSERT_NE(retrieve->mms, nullptr) << retrieve->text;
    EXPECT_EQ(list_of(&retrieve->mms->bcc), std::vector<std::string>{"bcc@example.com"});
    EXPECT_EQ(list_of(&retrieve->mms->cc), std::vector<std::string>{"cc/TYPE=PLMN"});
}

// Every field the decoder keeps raw, in PDU order, for an M-Send.req.
TEST_F(Mm1, RawFieldsStoredAsHeaderOptions)
{
    // The content type's length 0x1C = 28 is made up of B3 and 8A, the 8 bytes of "<start>" with
    // its NUL, 0x89, and the 17 bytes of "application/smil" with its NUL. The byte 0x89 occurs
    // twice with different meanings: as a field code it is From, inside the content type it
    // introduces the type parameter. The two bytes after the value are the body.
    Bytes pdu = SEND_HEAD + H({0x87, 0x03, 0x81, 0x01, 0x3C, 0x94, 0x81, 0x8A, 0x82, 0x90, 0x80,
                               0x89, 0x01, 0x81, 0x84, 0x1C, 0xB3, 0x8A}) +
                txt("<start>") + H({0x89}) + txt("application/smil") + H({0x01, 0x00});
    auto d = decode(pdu);
    ASSERT_NE(d->mms, nullptr) << d->text;
    // The read reply comes before the content type in the PDU but last in this list. From is not
    // kept raw, even in its insert-address form.
    std::vector<Bytes> want = {
        H({0x98, '1', 0}),
        H({0x87, 0x03, 0x81, 0x01, 0x3C}),
        H({0x94, 0x81}),
        H({0x8A, 0x82}),
        H({0x84, 0x1C, 0xB3, 0x8A}) + txt("<start>") + H({0x89}) + txt("application/smil"),
        H({0x90, 0x80}), // read reply, applied after the header
    };
    EXPECT_EQ(headers(d->qe), want);
    EXPECT_EQ(d->mms->from, nullptr); // insert-address
    EXPECT_EQ(d->mms->sendervisibility, 0x81);
    EXPECT_STREQ(d->mms->body->content_type, "application/vnd.wap.multipart.related");
    EXPECT_STREQ(d->mms->body->related_start, "<start>");
    EXPECT_STREQ(d->mms->body->related_type, "application/smil");
    EXPECT_EQ(opt(d->qe, QAP_OPTION_MESSAGE), H({0x01, 0x00}));
}

TEST_F(Mm1, IllegalAndUnknownFieldsAreSkipped)
{
    // Capturing runs from begin() to end(), so the decode has to happen between the two. The level
    // must be low enough for the dump of the whole PDU, which one of the checks looks for.
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    // Content-Location is not for an M-Send.req; 0xB0 is no field of ours;
    // a second From is ignored
    Bytes pdu = SEND_HEAD + H({0x83}) + txt("http://x") + H({0xB0, 0x96}) + txt("S") +
                H({0x89, 0x04, 0x80}) + txt("ab") + H({0x89, 0x04, 0x80}) + txt("cd");
    // The 0xB0 carries no value: the next byte, 0x96, already starts the Subject, so skipping the
    // unknown code must not swallow it. The illegal Content-Location is different, as its text has
    // to be passed over to reach the 0xB0.
    auto d = decode(pdu);
    std::string lines = log.end();
    ASSERT_NE(d->mms, nullptr) << d->text;
    EXPECT_EQ(d->mms->contentlocation, nullptr);
    EXPECT_EQ(opt(d->qe, QAP_OPTION_SUBJECT), "S");
    EXPECT_STREQ(d->mms->from, "ab");
    // Just the transaction id is left: the Content-Location that the type does not permit is
    // dropped from the raw fields as well as from the MMS.
    EXPECT_EQ(headers(d->qe), std::vector<Bytes>{H({0x98, '1', 0})});
    EXPECT_NE(lines.find("mm1_decodeto: Found illegal Content-Location: header at 7 for message type 128\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("mm1_decodeto: Duplicate From: header for message type 128\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("mm1_decodeto: PDU of " + std::to_string(pdu.size()) + " bytes: 8C80"),
              std::string::npos);
}

TEST_F(Mm1, Failures)
{
    // Two messages divide most rows. "Runs past the end of the message" is for a length or text
    // that needs more bytes than the PDU has, as in 85 04 01 02, where four are announced and two
    // remain. "Invalid value" is for a field at odds with itself although the bytes exist: in 88
    // 02 81 03 01 02 03 the value is two bytes long, but the integer in it claims three more.
    struct Case {
        const char *what;
        Bytes pdu;
        int status;
        const char *text;
    } cases[] = {
        {"empty", H({}), 131, "Message too short"},
        {"one byte", H({0x8C}), 131, "Message too short"},
        {"no leading type", H({0x8D, 0x90, 0x8C, 0x80}), 131, "Missing initial Message-Type header"},
        {"type again", SEND_HEAD + H({0x8C, 0x80}), 131,
         "Header Message-Type: must be the first field in the message"},
        {"no transaction id", H({0x8C, 0x80, 0x8D, 0x90}), 131,
         "Header Transaction-ID: missing for message type 128"},
        {"no transaction id in M-Send.conf", H({0x8C, 0x81, 0x92, 0x80}), 131,
         "Header Transaction-ID: missing for message type 129"},
        {"unknown From token", SEND_HEAD + H({0x89, 0x01, 0x85}), 129, ""},
        {"text without its NUL", H({0x8C, 0x80, 0x98, '1'}), 131,
         "Header Transaction-ID: value runs past the end of the message"},
        {"long integer of 9 bytes", SEND_HEAD + H({0x85, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 131,
         "Header Date: invalid value"},
        {"long integer cut short", SEND_HEAD + H({0x85, 0x04, 0x01, 0x02}), 131,
         "Header Date: value runs past the end of the message"},
        {"time value cut short", SEND_HEAD + H({0x88, 0x05, 0x81, 0x03}), 131,
         "Header Expiry: value runs past the end of the message"},
        {"time integer beyond its value", SEND_HEAD + H({0x88, 0x02, 0x81, 0x03, 0x01, 0x02, 0x03}), 131,
         "Header Expiry: invalid value"},
        {"unknown media number", SEND_HEAD + H({0x84, 0xFF}), 131, "Header Content-Type: invalid value"},
        {"media value length cut short", SEND_HEAD + H({0x84, 0x1F}), 131,
         "Header Content-Type: value runs past the end of the message"},
        {"parameter beyond its value", SEND_HEAD + H({0x84, 0x03, 0xB3, 0x8A, 'a'}), 131,
         "Header Content-Type: invalid value"},
        {"charset of 5 bytes", SEND_HEAD + H({0x84, 0x08, 0x83, 0x81, 0x05, 1, 2, 3, 4, 5}), 131,
         "Header Content-Type: invalid value"},
        {"encoded string past the end", SEND_HEAD + H({0x97, 0x05, 0x84, 'a', 'b', 0}), 131,
         "Header To: value runs past the end of the message"},
        {"uintvar length past the end", SEND_HEAD + H({0x96, 0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), 131,
         "Header Subject: value runs past the end of the message"},
        {"uintvar of six bytes", SEND_HEAD + H({0x96, 0x1F, 0x81, 0x80, 0x80, 0x80, 0x80, 0x01}), 131,
         "Header Subject: invalid value"},
        {"uintvar cut short", SEND_HEAD + H({0x96, 0x1F, 0x81}), 131,
         "Header Subject: value runs past the end of the message"},
        {"From text without NUL in its value", SEND_HEAD + H({0x89, 0x02, 0x80, 'a', 0}), 131,
         "Header From: invalid value"},
        {"From value length missing", SEND_HEAD + H({0x89}), 131,
         "Header From: value runs past the end of the message"},
        {"message class byte missing", SEND_HEAD + H({0x8A}), 131,
         "Header Message-Class: value runs past the end of the message"},
        {"content type missing", H({0x8C, 0x84, 0x84}), 131,
         "Header Content-Type: value runs past the end of the message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The edge rows are chosen so that a looser check would let them through. In 89 02 80 'a'
        // 00 a NUL does exist, but one byte after the value's end. The uintvar 8F FF FF FF 7F is
        // 0xFFFFFFFF, which would wrap if a 32-bit position were simply added to it, and the one
        // of six bytes is refused for its size.
        auto d = decode(c.pdu);
        EXPECT_EQ(d->mms, nullptr);
        EXPECT_EQ(d->status, c.status);
        EXPECT_EQ(d->text, c.text);
        // the entry keeps what was set before the failure
        EXPECT_EQ(qe_option_getint(d->qe, QAP_OPTION_MSGTYPE, 0), QAP_MSGTYPE_MMS);
    }
}

// ---- binary multipart body -------------------------------------------------------

mms_t *with_body(const Bytes &body)
{
    mms_t *m = mms_create();
    vbuf_append2(m->body->body, body.data(), (int)body.size());
    return m;
}

// The index must be below the number returned by mms_parse_binarybody, since the result is used
// without a null check.
mimepart_t *part_at(mms_t *m, int i)
{
    return static_cast<mimepart_t *>(pbuf_getat(m->body->parts, i));
}

TEST_F(Mm1, BinaryBodyParts)
{
    // Six signature bytes and 94 fillers make 100 bytes of data, so the part's data length is a
    // plain 0x64.
    Bytes gif = "GIF89a" + std::string(94, 'x');
    // A part starts with its header length and data length. Here the header has 11 bytes (0x0B):
    // one length byte 0x0A and the 10 bytes it covers, namely 83 81 EA 85 and "a.txt" with its
    // NUL. The file name thus sits in the content type, not in a header of its own.
    Bytes typed = H({0x0B, 0x02, 0x0A, 0x83, 0x81, 0xEA, 0x85}) + txt("a.txt") + "hi";
    // This part has a content id (0xC0) and no content location, so its name has to come from the
    // id, angle brackets included. The header length 7 is 9E, C0, the quote 0x22 and the four
    // bytes of "<x>" with its NUL.
    Bytes cidonly = H({0x07, 0x01, 0x9E, 0xC0, 0x22}) + txt("<x>") + "j";
    // The count byte 5 is written by hand, and each multipart() result loses its own count of 1
    // before the pieces are joined.
    Bytes body = H({0x05}) + multipart({{gif, "img1", "image/gif"}}).substr(1) +
                 multipart({{"text", nullptr, "text/plain"}}).substr(1) + typed + cidonly +
                 multipart({{"<x/>", "s", "application/x-own"}}).substr(1);
    mms_t *m = with_body(body);
    ASSERT_EQ(mms_parse_binarybody(m), 5);
    // The image part written with id "img1" has to come back under the plain name, without the
    // angle brackets its content id has. A null name means that the part must have none at all.
    struct Want {
        const char *type, *name;
        int charset;
        Bytes body;
    } want[] = {
        {"image/gif", "img1", 0, gif},
        {"text/plain", nullptr, 3, "text"}, // us-ascii
        {"text/plain", "a.txt", 32, "hi"},
        {"image/jpeg", "<x>", 0, "j"},
        {"application/x-own", "s", 0, "<x/>"},
    };
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        mimepart_t *p = part_at(m, i);
        EXPECT_STREQ(p->content_type, want[i].type);
        if (want[i].name)
            EXPECT_STREQ(p->name, want[i].name);
        else
            EXPECT_EQ(p->name, nullptr);
        EXPECT_EQ(p->charset, want[i].charset);
        EXPECT_EQ(vbytes(p->body), want[i].body);
    }
    // a second split makes a new list
    ASSERT_EQ(mms_parse_binarybody(m), 5);
    EXPECT_EQ(pbuf_size(m->body->parts), 5);
    mms_destroy(m);
}

// The part count is a uintvar, as the encoder writes it: 130 parts are
// counted 81 02, which a one-octet count would take for 129.
TEST_F(Mm1, PartCountIsUintvar)
{
    std::vector<BodyPart> parts(130, BodyPart{"x", nullptr, "text/plain"});
    Bytes body = multipart(parts);
    // The first check ties the encoder's count to the helper; the next ties the helper to literal
    // bytes, so that an error shared by both would still be noticed.
    ASSERT_EQ(body.substr(0, 2), uintvar(130));
    ASSERT_EQ(uintvar(130), H({0x81, 0x02}));
    mms_t *m = with_body(body);
    EXPECT_EQ(mms_parse_binarybody(m), 130);
    mms_destroy(m);
}

TEST_F(Mm1, CorruptBodyKeepsPartsReadSoFar)
{
    // A well-formed part without its count. Each body below claims two parts and puts this one
    // first, so the result must be 1 with the data "ab" whatever is wrong with the second.
    Bytes first = multipart({{"ab", nullptr, "text/plain"}}).substr(1);
    // In the first row the header has 1 byte and the data claims 0x32 = 50, but "short" supplies
    // 5. In the second the header claims 32 bytes and one follows. For 01 00 1F the fault is
    // within the header: 0x1F announces a length that would have to lie beyond the header's single
    // byte. The warnings end before the total length because it varies with the body.
    struct Case {
        const char *what;
        Bytes rest;
        int parts;
        const char *warning;
    } cases[] = {
        {"data beyond the end", H({0x01, 0x32, 0x9E}) + "short", 1,
         "mms_parse_binarybody: Message corrupt. Invalid headerlen 1 bodylen 50 in message with len "},
        {"header beyond the end", H({0x20, 0x01, 0x9E}), 1,
         "mms_parse_binarybody: Message corrupt. Invalid headerlen 32 bodylen 1 in message with len "},
        {"lengths cut short", H({0x81}), 1, "Message corrupt"},
        {"missing part", H({}), 1, "Message corrupt"},
        {"content type beyond its header", H({0x01, 0x00, 0x1F}), 1, "Message corrupt"},
        {"part name without NUL", H({0x03, 0x00, 0x9E, 0x8E, 'a'}), 1, "Message corrupt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zorvtest::LogCapture log(XLOG_DEBUG2);
        log.begin();
        mms_t *m = with_body(H({0x02}) + first + c.rest);
        EXPECT_EQ(mms_parse_binarybody(m), c.parts);
        std::string lines = log.end();
        EXPECT_EQ(pbuf_size(m->body->parts), c.parts);
        EXPECT_EQ(vbytes(part_at(m, 0)->body), "ab");
        // Just part of the log line is searched for, so the rows with the short text accept
        // whatever detail follows it.
        EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
        mms_destroy(m);
    }
}

TEST_F(Mm1, UnknownPartHeaderEndsTheHeaders)
{
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    // a Content-Location, then a header 0x81 the reader does not know
    mms_t *m = with_body(H({0x01, 0x06, 0x01, 0x9E, 0x8E}) + txt("n") + H({0x81, 0x00}) + "z");
    // The header length 6 covers 9E, 8E, 'n', NUL, 81 and 00. Since the data begins where that
    // length says, "z" is found even though reading the headers stopped at 0x81. The log shows
    // that code without its high bit, hence 1.
    EXPECT_EQ(mms_parse_binarybody(m), 1);
    std::string lines = log.end();
    EXPECT_STREQ(part_at(m, 0)->name, "n");
    EXPECT_EQ(vbytes(part_at(m, 0)->body), "z");
    EXPECT_NE(lines.find("Unknown part header 1\n"), std::string::npos) << lines;
    mms_destroy(m);
}

// ---- hostile input ---------------------------------------------------------------------

std::vector<Bytes> sample_pdus()
{
    Bytes body = multipart({{"GIF89a", "img1", "image/gif"}, {"hello", "t", "text/plain"}});
    return {
        SEND_HEAD + H({0x85, 0x04, 0x65, 0x53, 0xF1, 0x00, 0x89, 0x05, 0x80}) + txt("abc") +
            H({0x97, 0x05, 0xEA}) + txt("456") + H({0x96}) + txt("subject") +
            H({0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80, 0x87, 0x03, 0x81, 0x01, 0x3C, 0x8A, 0x80,
               0x86, 0x80, 0x90, 0x80, 0x8F, 0x81, 0x94, 0x81, 0x84, 0x1C, 0xB3, 0x8A}) +
            txt("<start>") + H({0x89}) + txt("application/smil") + body,
        H({0x8C, 0x82, 0x98}) + txt("tx") + H({0x8D, 0x90, 0x8E, 0x02, 0x1F, 0x40, 0x83}) +
            txt("http://m/1") + H({0x88, 0x06, 0x80, 0x04, 0x65, 0x53, 0xF1, 0x00}),
        H({0x8C, 0x86, 0x8D, 0x90, 0x8B}) + txt("m") + H({0x97}) + txt("1/TYPE=PLMN") +
            H({0x95, 0x81}),
        H({0x8C, 0x84, 0x8D, 0x90, 0x84, 0x0C, 0x83, 0x81, 0x02, 0x03, 0xE8, 0x85}) + txt("a.txt") + "x",
    };
}

// The check that applies to arbitrary bytes: an MMS comes back exactly when the status is OK.
// Beyond that the decode and the split just have to finish; reads outside the buffer are left to
// AddressSanitizer, for which decode() makes its exact-size copy.
void decode_and_split(const Bytes &pdu)
{
    auto d = decode(pdu);
    if (d->mms) {
        EXPECT_EQ(d->status, MMS_STATUS_OK);
        mms_parse_binarybody(d->mms);
    } else {
        EXPECT_NE(d->status, MMS_STATUS_OK);
    }
}

// The lengths run from 0 to the full size inclusive, so each sample is cut at every byte and is
// also decoded whole.
TEST_F(Mm1, TruncatedPdusDecodeCleanly)
{
    for (const Bytes &pdu : sample_pdus())
        for (size_t n = 0; n <= pdu.size(); n++)
            decode_and_split(pdu.substr(0, n));
}

TEST_F(Mm1, MutatedPdusDecodeCleanly)
{
    // Bytes at the borders between the value forms: 0x1E is the largest short length, 0x1F
    // announces a uintvar length, 0x20 begins the text range and 0x80 the short integers. 0x22 and
    // 0x7F are the two quote bytes, and 0x8C is the message type field, which may not occur twice.
    const int values[] = {0x00, 0x01, 0x1E, 0x1F, 0x20, 0x22, 0x7F, 0x80, 0x81, 0x8C, 0xFF};
    for (const Bytes &pdu : sample_pdus()) {
        for (size_t i = 0; i < pdu.size(); i++)
            for (int v : values) {
                Bytes m = pdu;
                m[i] = (char)v;
                decode_and_split(m);
            }
    }
    // and random mutations of several bytes at once, repeatable
    std::mt19937 rng(2024);
    for (int round = 0; round < 20000; round++) {
        const std::vector<Bytes> pdus = sample_pdus();
        Bytes m = pdus[(size_t)round % pdus.size()];
        // One to four bytes are changed; two edits may hit the same position. This comes before
        // the cut below, so the size used in the modulo is not zero.
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++)
            m[rng() % m.size()] = (char)(rng() & 0xFF);
        // About a third of the rounds also cut the PDU to a length from 0 to its full size, which
        // combines wrong lengths with missing data.
        if (rng() % 3 == 0)
            m.resize(rng() % (m.size() + 1));
        decode_and_split(m);
    }
}

TEST_F(Mm1, MutatedBodiesSplitCleanly)
{
    // Three parts give the splitter two more part boundaries to get wrong after a damaged length
    // in the first.
    Bytes body = multipart({{"GIF89a", "img1", "image/gif"},
                            {"hello", "t", "text/plain"},
                            {"<smil/>", "s", "application/smil"}});
    std::mt19937 rng(7);
    // First the undamaged body cut at each length, then random edits at full length; the results
    // are not compared, because here the split just has to end without a bad access.
    for (size_t n = 0; n <= body.size(); n++) {
        mms_t *m = with_body(body.substr(0, n));
        mms_parse_binarybody(m);
        mms_destroy(m);
    }
    for (int round = 0; round < 20000; round++) {
        Bytes b = body;
        for (int e = 0; e < 3; e++)
            b[rng() % b.size()] = (char)(rng() & 0xFF);
        // the split reads from an exact-size buffer
        mms_t *m = mms_create();
        // The buffer made by mms_create is released before its pointer is overwritten, or it would
        // leak. The replacement is then released with the MMS.
        vbuf_destroy(m->body->body);
        m->body->body = vbuf_createbuf2(b.data(), (int)b.size());
        mms_parse_binarybody(m);
        mms_destroy(m);
    }
}

// ---- setters, addresses, printers -------------------------------------------------

TEST_F(Mm1, Setters)
{
    QE *qe = qe_create_at(1000);
    mms_t *m = mms_create();
    // The setters store their options through this pointer, so it has to be set before they are
    // called. It also lets the test see both effects, the member in the MMS and the option in the
    // entry.
    m->qe = qe;
    struct {
        int b, option;
    } prios[] = {{128, QAP_PRIORITY_LOW}, {129, QAP_PRIORITY_NORMAL}, {130, QAP_PRIORITY_HIGH}};
    // The priority byte is kept as it is in the MMS, while the entry gets the matching QAP value,
    // e.g. 130 becomes QAP_PRIORITY_HIGH.
    for (auto p : prios) {
        mms_setpriority(m, p.b);
        EXPECT_EQ(m->priority, p.b);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_PRIORITY, -9), p.option);
    }
    mms_setpriority(m, 140); // no option change for other bytes
    EXPECT_EQ(m->priority, 140);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_PRIORITY, -9), QAP_PRIORITY_HIGH);

    // Byte 128 means yes and is stored as 1, byte 129 means no and is stored as 0; the raw byte
    // survives in the header option.
    mms_setreadreply(m, 128);
    EXPECT_EQ(m->readreply, 1);
    mms_setreadreply(m, 129);
    EXPECT_EQ(m->readreply, 0);
    mms_setmessageclass(m, 0x82);
    EXPECT_EQ(m->messageclass, 0x82);
    // The two read-reply calls leave two fields here: setting a value again adds another header
    // option and does not replace the earlier one.
    std::vector<Bytes> want = {H({0x90, 0x80}), H({0x90, 0x81}), H({0x8A, 0x82})};
    EXPECT_EQ(headers(qe), want);
    mms_destroy(m);
    qe_free(qe);
}

TEST_F(Mm1, AddressTypes)
{
    // len is the length of the address without its suffix: 8 for "+4912345/TYPE=PLMN" and 3 for
    // "::1/TYPE=IPv6". The suffix matches in any letter case. With no suffix an @ makes it an
    // e-mail address, otherwise it counts as PLMN, even when empty. An unknown TYPE= keeps the
    // whole length, 12 for "abc/TYPE=FAX", while "abc/other" ends at the slash.
    struct Case {
        const char *address;
        int type, len;
    } cases[] = {
        {"+4912345/TYPE=PLMN", MMS_ADDRTYPE_PLMN, 8},
        {"+4912345/type=plmn", MMS_ADDRTYPE_PLMN, 8},
        {"10.1.2.3/TYPE=IPV4", MMS_ADDRTYPE_IPV4, 8},
        {"::1/TYPE=IPv6", MMS_ADDRTYPE_IPV6, 3},
        {"user@example.com", MMS_ADDRTYPE_EMAIL, 16},
        {"+4912345", MMS_ADDRTYPE_PLMN, 8},
        {"abc/other", MMS_ADDRTYPE_NONE, 3},
        {"abc/TYPE=FAX", MMS_ADDRTYPE_NONE, 12},
        {"", MMS_ADDRTYPE_PLMN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        int type = 0, len = 0;
        // The type is both returned and written through the pointer, and the two must agree.
        EXPECT_EQ(mms_getaddrtype(c.address, &type, &len), c.type);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(len, c.len);
    }
    zorvtest::LogCapture log(XLOG_WARNING);
    log.begin();
    // Both output pointers may be null when the caller wants nothing but the returned type.
    mms_getaddrtype("abc/TYPE=FAX", nullptr, nullptr);
    EXPECT_EQ(log.end(), "mms_getaddrtype: Unrecognized address format: `abc/TYPE=FAX'\n");
}

TEST_F(Mm1, FixAddressTypes)
{
    // A known suffix is cut from the stored address and becomes an address type option. "x/y" has
    // no type that could be recognised, so its text stays unchanged and no type option is added;
    // -7 is the default that shows its absence.
    struct Case {
        const char *source, *dest;
        const char *want_source, *want_dest;
        int source_type, dest_type;
    } cases[] = {
        {"123/TYPE=PLMN", "a@b.c", "123", "a@b.c", MMS_ADDRTYPE_PLMN, MMS_ADDRTYPE_EMAIL},
        {"1.2.3.4/TYPE=IPV4", "x/y", "1.2.3.4", "x/y", MMS_ADDRTYPE_IPV4, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, QAP_OPTION_SOURCEADDR, c.source);
        qe_option_add(qe, QAP_OPTION_DESTADDR, c.dest);
        mms_fixaddresstypes(nullptr, qe);
        EXPECT_EQ(opt(qe, QAP_OPTION_SOURCEADDR), c.want_source);
        EXPECT_EQ(opt(qe, QAP_OPTION_DESTADDR), c.want_dest);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_SOURCEADDRTYPE, -7), c.source_type);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_DESTADDRTYPE, -7), c.dest_type);
        qe_free(qe);
    }
}

TEST_F(Mm1, FieldNames)
{
    // The argument is the field code without its high bit: 0x98 - 0x80 = 24 is the transaction id
    // and 0x8A - 0x80 = 10 the message class. 0 and 25 are the first numbers outside the table at
    // either end.
    EXPECT_STREQ(mms_getfield(1), "BCC");
    EXPECT_STREQ(mms_getfield(10), "MESSAGE_CLASS");
    EXPECT_STREQ(mms_getfield(24), "TRANSACTION_ID");
    EXPECT_STREQ(mms_getfield(0), "UNKNOWN");
    EXPECT_STREQ(mms_getfield(25), "UNKNOWN");
}

TEST_F(Mm1, PduDump)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 8);
    // The literal is split after \x98 because a hex escape takes in all hex digits that follow,
    // and 'a' and 'b' are hex digits. The length 4 counts the code byte, the two letters and the
    // NUL, which strlen would leave out.
    qap_option_add2(&oh, QAP_OPTION_HEADER, "\x98" "ab\0", 4);
    qap_option_add2(&oh, QAP_OPTION_HEADER, "\x8A\x0A", 2);
    qap_option_add(&oh, QAP_OPTION_SUBJECT, "hi");
    qap_option_add(&oh, QAP_OPTION_HTTP_HEADERS, "X: 1");
    qap_option_add(&oh, QAP_OPTION_PASSWORD, "s/e@c:r%et");
    // Key 7 has no name, so it must be reported in the log and left out of the dump line. The NOTE
    // option further down is deleted again to show that deleted options are not printed.
    qap_option_add(&oh, 7, "nokey");
    qap_option_add(&oh, QAP_OPTION_NOTE, "gone");
    qap_option_delete(&oh, QAP_OPTION_NOTE);
    // the instance names itself in the log line; the named form and no
    // instance write the same attributes
    connectorchild_t cc{};
    // The instance is zeroed and gets nothing but its name, so the dump may not rely on any other
    // member of it.
    cc.nameno = "(mm1,0)";
    struct Case {
        connectorchild_t *cc;
        const char *name, *logged;
    } cases[] = {
        {&cc, nullptr, "mms_pdudump_oh: (mm1,0) unknown key 7: nokey\n"},
        {nullptr, "(mm1,1)", "mms_pdudump_oh: (mm1,1) unknown key 7: nokey\n"},
        {nullptr, nullptr, "mms_pdudump_oh:  unknown key 7: nokey\n"},
    };
    for (const Case &c : cases) {
        zorvtest::LogCapture log(XLOG_DEBUG);
        log.begin();
        Vbuf line;
        // The named form is called when there is a name and no instance. The last row, with
        // neither, goes through the first call, so the log line there has an empty name and two
        // spaces.
        if (c.cc || !c.name)
            mms_pdudump_oh(c.cc, &oh, &line);
        else
            mms_pdudump_oh_named(c.name, &oh, &line);
        std::string lines = log.end();
        // Header options are printed by field name with the rest of the value in hex, so 98 'a'
        // 'b' 00 shows as 616200. The subject appears as text, the HTTP headers in hex, and the
        // password as *** whatever its content.
        EXPECT_EQ(vbytes(&line.v),
                  " TRANSACTION_ID:616200 MESSAGE_CLASS:0A SUBJECT:hi HTTP_HEADERS:583A2031 PASSWORD:***");
        EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
    }
    qap_oh_destroy(&oh);
}

TEST_F(Mm1, Dump)
{
    auto d = decode(H({0x8C, 0x86, 0x8D, 0x90, 0x8B}) + txt("m7") + H({0x97}) + txt("1/TYPE=PLMN") +
                    H({0x95, 0x81}));
    ASSERT_NE(d->mms, nullptr);
    // Output already buffered by earlier code is flushed first, so that it does not land in the
    // captured text; the flush after the dump makes sure its own output does.
    fflush(stdout);
    testing::internal::CaptureStdout();
    // The second argument is the indentation, two spaces before each line.
    mms_dump(d->mms, 2);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Priority is printed as normal although the PDU has no such field, whereas a field such as
    // Subject that is missing gets no line.
    EXPECT_EQ(out, "  X-Mms-Message-Type: M-Delivery.ind\n"
                   "  X-Mms-MMS-Version: 1.0\n"
                   "  To: 1/TYPE=PLMN\n"
                   "  Message-ID: m7\n"
                   "  X-Mms-Priority: normal\n"
                   "  X-Mms-Status: Retrieved\n");
}

// The entries release their MMS through the hook; LeakSanitizer would
// report the MMS otherwise.
TEST_F(Mm1, EntryReleasesItsMms)
{
    // Installs the release hook. It is process-wide, so it must be taken out again at the end:
    // other tests destroy the MMS themselves and would then do so a second time.
    mm1_init();
    qe_hooks_t h;
    qe_get_hooks(&h);
    EXPECT_EQ(h.mms_free, &mms_destroy);
    auto d = std::make_unique<Decoded>();
    d->qe = qe_create_at(1000);
    // The MMS is hung on the entry and not stored in d->mms. The Decoded destructor thus has no
    // MMS of its own to destroy, and the release must come from qe_free through the hook.
    d->qe->mms = mms_decode(d->qe, "\x8C\x84\x8D\x90", 4, &d->status, nullptr);
    ASSERT_NE(d->qe->mms, nullptr);
    d.reset();
    qe_set_hooks(nullptr);
}


// ---- completing an entry's MMS -------------------------------------------------

// An entry whose MMS the test releases (no release hook installed).
struct MmsEntry {
    QE *qe = qe_create_at(1000);
    // The entry's pointer is cleared after the MMS is destroyed, so that qe_free does not see a
    // pointer to freed memory.
    ~MmsEntry()
    {
        mms_destroy(qe->mms);
        qe->mms = nullptr;
        qe_free(qe);
    }
};

// Each stored field read back on its own, from an exact-size option; a
// field whose value does not read within its option leaves the MMS as
// mms_create made it.
TEST_F(Mm1, CreateFromEntryReadsStoredFields)
{
    zorvtest::set_program_clock(CLOCK);
    // The check gets both the MMS and the entry because the results land in different places: a
    // Delivery-Time becomes the entry's DELTIME option, the others become MMS members. The failing
    // rows expect what an untouched MMS has, such as -1 for the message size and null for the
    // message id.
    struct Case {
        const char *what;
        Bytes field;
        std::function<void(const mms_t *, QE *)> check;
    } cases[] = {
        {"Date", H({0x85, 0x04, 0x65, 0x53, 0xF1, 0x00}),
         [](const mms_t *m, QE *) { EXPECT_EQ(m->date, (time_t)0x6553F100); }},
        {"absolute Delivery-Time", H({0x87, 0x06, 0x80, 0x04, 0x65, 0x53, 0xF1, 0x00}),
         [](const mms_t *, QE *qe) {
             EXPECT_EQ(qe_option_gettime(qe, QAP_OPTION_DELTIME, 0), 0x6553F100);
         }},
        {"relative Delivery-Time", H({0x87, 0x03, 0x81, 0x01, 0x64}),
         [](const mms_t *, QE *qe) {
             // A relative time counts from the moment it is read, so 0x64 = 100 must give CLOCK +
             // 100, with two seconds allowed for the clock running on.
             long long deltime = (long long)qe_option_gettime(qe, QAP_OPTION_DELTIME, 0);
             EXPECT_LE(std::llabs(deltime - (CLOCK + 100)), 2);
         }},
        {"Message-Class", H({0x8A, 0x82}), [](const mms_t *m, QE *) { EXPECT_EQ(m->messageclass, 130); }},
        {"Read-Reply yes", H({0x90, 0x80}), [](const mms_t *m, QE *) { EXPECT_EQ(m->readreply, 1); }},
        {"Read-Reply no", H({0x90, 0x81}), [](const mms_t *m, QE *) { EXPECT_EQ(m->readreply, 0); }},
        {"Report-Allowed", H({0x91, 0x80}), [](const mms_t *m, QE *) { EXPECT_EQ(m->reportallowed, 1); }},
        {"Sender-Visibility", H({0x94, 0x81}),
         [](const mms_t *m, QE *) { EXPECT_EQ(m->sendervisibility, 129); }},
        {"Message-ID", H({0x8B}) + txt("mid-1"),
         [](const mms_t *m, QE *) { EXPECT_STREQ(m->messageid, "mid-1"); }},
        {"Response-Text as encoded string", H({0x93, 0x04, 0xEA}) + txt("ok"),
         [](const mms_t *m, QE *) { EXPECT_STREQ(m->resptext, "ok"); }},
        {"Message-Size", H({0x8E, 0x02, 0x01, 0x00}),
         [](const mms_t *m, QE *) { EXPECT_EQ(m->messagesize, 256); }},
        {"Response-Status", H({0x92, 0x80}), [](const mms_t *m, QE *) { EXPECT_EQ(m->respstatus, 128); }},
        {"Message-ID without NUL", H({0x8B, 'x', 'y'}),
         [](const mms_t *m, QE *) { EXPECT_EQ(m->messageid, nullptr); }},
        {"Message-Size cut", H({0x8E, 0x04, 0x01}),
         [](const mms_t *m, QE *) { EXPECT_EQ(m->messagesize, -1); }},
        {"Date of nine bytes", H({0x85, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         [](const mms_t *m, QE *) { EXPECT_EQ(m->date, (time_t)5000); }},
        {"Delivery-Time cut", H({0x87, 0x06, 0x80, 0x04, 0x65}),
         [](const mms_t *, QE *qe) { EXPECT_EQ(qe_option_get(qe, QAP_OPTION_DELTIME), nullptr); }},
        {"code byte alone", H({0x92}), [](const mms_t *m, QE *) { EXPECT_EQ(m->respstatus, -1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MmsEntry e;
        // Gives the date a known fallback. The row with a readable Date must override it, and the
        // one with a nine-byte integer must end at 5000.
        qe_option_addint64(e.qe, QAP_OPTION_SENDERTS, 5000);
        qe_option_add2(e.qe, QAP_OPTION_HEADER, c.field.data(), (int)c.field.size());
        mms_t *mms = mms_createfromqe(e.qe);
        ASSERT_NE(mms, nullptr);
        // The MMS is bound in both directions: the entry points to it and it points back to the
        // entry.
        EXPECT_EQ(e.qe->mms, mms);
        EXPECT_EQ(mms->qe, e.qe);
        c.check(mms, e.qe);
    }
}

TEST_F(Mm1, CreateFromEntryBodyAndDate)
{
    Bytes body = multipart({{"hi", "a.txt", "text/plain"}, {"GIF8", "b.gif", "image/gif"}});
    {
        SCOPED_TRACE("stored entry: split MESSAGE, date from SENDERTS in hex");
        MmsEntry e;
        qe_option_add2(e.qe, QAP_OPTION_MESSAGE, body.data(), (int)body.size());
        // The text form with 0x must be read as hex, so the date is 16. The start time added next
        // must be ignored, because SENDERTS is present.
        qe_option_add(e.qe, QAP_OPTION_SENDERTS, "0x10");
        qe_option_addtime(e.qe, QAP_OPTION_STARTSECS, 2000);
        mms_t *mms = mms_createfromqe(e.qe);
        ASSERT_EQ(pbuf_size(mms->body->parts), 2);
        auto *gif = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, 1));
        EXPECT_STREQ(gif->name, "b.gif");
        EXPECT_EQ(vbytes(gif->body), "GIF8");
        EXPECT_EQ(mms->date, 16);
        // a second call finds it complete
        pbuf_t *parts = mms->body->parts;
        // The same MMS and the same parts pointer show that nothing was created or split again.
        // Callers may therefore call this repeatedly and keep pointers to the parts.
        EXPECT_EQ(mms_createfromqe(e.qe), mms);
        EXPECT_EQ(mms->body->parts, parts);
    }
    {
        SCOPED_TRACE("no SENDERTS: the start time; no MESSAGE: no parts");
        MmsEntry e;
        qe_option_addtime(e.qe, QAP_OPTION_STARTSECS, 2000);
        mms_t *mms = mms_createfromqe(e.qe);
        EXPECT_EQ(mms->date, 2000);
        EXPECT_EQ(pbuf_size(mms->body->parts), 0);
    }
    {
        SCOPED_TRACE("decoded with the entry: bound already, the stored fields are not read again");
        auto d = decode(SEND_HEAD + H({0x84, 0xA3}) + body);
        ASSERT_NE(d->mms, nullptr) << d->text;
        // The MMS moves from the Decoded to the entry, as it would be for an entry in use, and is
        // handed back at the end of the block. With no hook installed, the Decoded destructor is
        // what releases it.
        d->qe->mms = d->mms;
        d->mms = nullptr;
        // Added after the decode as a probe: if the stored fields were read again, respstatus
        // would become 0x80 instead of staying at -1. The body is still split, since two parts are
        // found.
        qe_option_add2(d->qe, QAP_OPTION_HEADER, "\x92\x80", 2);
        mms_t *mms = mms_createfromqe(d->qe);
        EXPECT_EQ(mms, d->qe->mms);
        EXPECT_EQ(mms->respstatus, -1);
        EXPECT_EQ(pbuf_size(mms->body->parts), 2);
        d->mms = d->qe->mms;
        d->qe->mms = nullptr;
    }
    EXPECT_EQ(mms_createfromqe(nullptr), nullptr);
}

// ---- encoder ---------------------------------------------------------------------------

struct Entry {
    QE *qe = qe_create_at(1000);
    ~Entry() { qe_free(qe); }
    operator QE *() const { return qe; }
};

// Runs the encoder on an empty buffer and checks in passing that the returned count equals the
// bytes written. info and tag may be left out; tag receives the stored transaction id option, if
// one was used.
Bytes encode(QE *qe, const char *src, const char *dst, const mms_encodeinfo_t *info = nullptr,
             const qap_option_t **tag = nullptr)
{
    Vbuf v;
    int n = mms_encode_with(&v, info, qe, tag, src, dst);
    Bytes out = v.bytes();
    EXPECT_EQ((size_t)n, out.size());
    return out;
}

// True when got equals want(t) for a program-clock time t near CLOCK: the
// clock may tick between setting it and the encoder reading it.
bool with_date(const Bytes &got, const std::function<Bytes(time_t)> &want)
{
    // The window begins one second before CLOCK and ends three after it. The expected bytes are
    // built anew for each candidate time, because the Date field sits in the middle of the PDU. On
    // failure the version for CLOCK is shown.
    for (time_t t = CLOCK - 1; t <= CLOCK + 3; t++)
        if (got == want(t))
            return true;
    ADD_FAILURE() << "got " << hex(got) << "\nwant " << hex(want(CLOCK));
    return false;
}

Bytes date_field(time_t t)
{
    return H({0x85}) + longint((uint64_t)t);
}

// From nests two lengths: 0x0F = 15 covers the charset byte 0x84 and the 14 bytes of text with
// NUL, and 0x11 = 17 adds the inner length byte and the 0x80 token.
const Bytes FROM_123 = H({0x89, 0x11, 0x80, 0x0F, 0x84}) + txt("123/TYPE=PLMN");
// To has no token and so just the one length, 15. The encoder adds /TYPE=PLMN to the bare number.
const Bytes TO_456 = H({0x97, 0x0F, 0x84}) + txt("456/TYPE=PLMN");

TEST_F(Mm1, EncodeSendReq)
{
    zorvtest::set_program_clock(CLOCK);
    Entry e;
    qe_option_add(e, QAP_OPTION_ID, "42");
    // Without a MSGSUBTYPE option the encoder writes an M-Send.req, and the entry's ID becomes the
    // transaction id. With no MESSAGE there is no content type field either.
    with_date(encode(e, "123", "456"), [](time_t t) {
        return H({0x8C, 0x80, 0x98, '4', '2', 0, 0x8D, 0x90}) + date_field(t) + FROM_123 + TO_456;
    });
    Bytes body = multipart({{"hello", "t", "text/plain"}});
    qe_option_add2(e, QAP_OPTION_MESSAGE, body.data(), (int)body.size());
    // Once there is a message, its content type comes last and the body follows directly, because
    // a reader takes everything after that field as the body.
    with_date(encode(e, "123", "456"), [&](time_t t) {
        return H({0x8C, 0x80, 0x98, '4', '2', 0, 0x8D, 0x90}) + date_field(t) + FROM_123 + TO_456 +
               H({0x84, 0xA3}) + body;
    });
}

TEST_F(Mm1, EncodeNotificationInd)
{
    Entry e;
    qe_option_add(e, QAP_OPTION_ID, "n1");
    qe_option_addint(e, QAP_OPTION_MSGSUBTYPE, MMS_M_NOTIFICATION_IND);
    // A notification gets neither a Date nor a To, although a destination is passed in the first
    // call, so no clock is needed here.
    Bytes head = H({0x8C, 0x82, 0x98, 'n', '1', 0, 0x8D, 0x90}) + FROM_123;
    // without VP: seven days; without a message: 255 bytes; class personal
    EXPECT_EQ(hex(encode(e, "123", "456")),
              hex(head + H({0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80, 0x8E, 0x01, 0xFF, 0x8A, 0x80})));
    // A validity of 3600 is 0x0E10 and so takes two integer bytes instead of the three of seven
    // days, 604800 = 0x093A80. Both enclosing lengths shrink with it. The size is now the real 300
    // = 0x012C.
    qe_option_addint(e, QAP_OPTION_VP, 3600);
    qe_option_add2(e, QAP_OPTION_MESSAGE, std::string(300, 'x').data(), 300);
    EXPECT_EQ(hex(encode(e, "123", nullptr)),
              hex(head + H({0x88, 0x04, 0x81, 0x02, 0x0E, 0x10, 0x8E, 0x02, 0x01, 0x2C, 0x8A, 0x80})));
}

TEST_F(Mm1, EncodeDeliveryAndNotifyResp)
{
    zorvtest::set_program_clock(CLOCK);
    Entry d;
    qe_option_add(d, QAP_OPTION_ID, "d1");
    qe_option_addint(d, QAP_OPTION_MSGSUBTYPE, MMS_M_DELIVERY_IND);
    // Replaced rather than added, since a new entry already has a status, namely queued. Delivered
    // is written as 0x81.
    qe_option_replaceint(d, QAP_OPTION_STATUS, QAP_STATUS_DELIVERED);
    with_date(encode(d, nullptr, "456"), [](time_t t) {
        return H({0x8C, 0x86, 0x98, 'd', '1', 0, 0x8D, 0x90, 0x95, 0x81}) + date_field(t) + TO_456 +
               H({0x8B}) + txt("d1");
    });

    Entry r;
    qe_option_add(r, QAP_OPTION_ID, "r1");
    qe_option_addint(r, QAP_OPTION_MSGSUBTYPE, MMS_M_NOTIFYRESP_IND);
    // The report-allowed field is taken from the stored raw field and written as it is.
    qe_option_add2(r, QAP_OPTION_HEADER, "\x91\x80", 2);
    // the entry's status (queued) becomes Deferred; no date, no To
    EXPECT_EQ(hex(encode(r, nullptr, "456")),
              hex(H({0x8C, 0x83, 0x98, 'r', '1', 0, 0x8D, 0x90, 0x95, 0x83, 0x91, 0x80})));
}

TEST_F(Mm1, EncodeFieldsFromEntry)
{
    zorvtest::set_program_clock(CLOCK);
    // Records what the delivery report rule was called with and supplies its answer, so the test
    // can check the calls as well as the output.
    struct Seen {
        int calls = 0;
        std::string src, dst;
        int value = 0;
    } seen;
    // The rule is a plain C callback with a user pointer, so the lambda captures nothing and
    // reaches its state through arg. The second member is the setting that keeps a Delivery-Time
    // from being written, off here.
    mms_encodeinfo_t info = {"(mm1,0)", 0,
                             [](void *arg, QE *, const char *s, const char *d) {
                                 Seen *x = static_cast<Seen *>(arg);
                                 x->calls++;
                                 x->src = s;
                                 x->dst = d;
                                 return x->value;
                             },
                             &seen};
    Entry e;
    qe_option_add(e, QAP_OPTION_ID, "7");
    qe_option_addint(e, QAP_OPTION_PRIORITY, QAP_PRIORITY_HIGH);
    qe_option_add(e, QAP_OPTION_SENDERTS, "0x10");
    qe_option_add2(e, QAP_OPTION_HEADER, "\x90\x80", 2);
    qe_option_add(e, QAP_OPTION_EXTRA_DESTADDR, "789");
    qe_option_add(e, QAP_OPTION_EXTRA_DESTADDR, "a@b.c");
    seen.value = 1;
    Bytes out = encode(e, "123", "456", &info);
    // The rule's answer 1 becomes 86 80, SENDERTS "0x10" becomes the one-byte date 85 01 10, and
    // each extra destination gets a To field of its own after the main one. The e-mail address
    // goes out without a type suffix.
    EXPECT_EQ(hex(out), hex(H({0x8C, 0x80, 0x98, '7', 0, 0x8D, 0x90, 0x8F, 0x82, 0x86, 0x80, 0x90, 0x80,
                               0x85, 0x01, 0x10}) +
                            FROM_123 + TO_456 + H({0x97, 0x0F, 0x84}) + txt("789/TYPE=PLMN") +
                            H({0x97, 0x07, 0x84}) + txt("a@b.c")));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.src, "123");
    EXPECT_EQ(seen.dst, "456");
    // a rule value of 0 asks for no report; other types do not ask the rule
    seen.value = 0;
    // Searching for the single byte 0x86 is enough, because no other byte of this PDU has that
    // value.
    EXPECT_EQ(encode(e, "123", "456", &info).find(H({0x86})), std::string::npos);
    qe_option_replaceint(e, QAP_OPTION_MSGSUBTYPE, MMS_M_NOTIFICATION_IND);
    encode(e, "123", "456", &info);
    // Three PDUs have been encoded but the count is 2: the notification did not ask the rule.
    EXPECT_EQ(seen.calls, 2);
}

// The sender time comes from a stored Date field too.
TEST_F(Mm1, EncodeStoredDate)
{
    Entry e;
    qe_option_add(e, QAP_OPTION_ID, "7");
    // The length is given because the value ends in a zero byte. With this field stored the
    // encoder must not write the current time, so the test can compare exact bytes without setting
    // the clock.
    qe_option_add2(e, QAP_OPTION_HEADER, "\x85\x02\x01\x00", 4);
    EXPECT_EQ(hex(encode(e, nullptr, nullptr)),
              hex(H({0x8C, 0x80, 0x98, '7', 0, 0x8D, 0x90, 0x85, 0x02, 0x01, 0x00})));
}

TEST_F(Mm1, EncodeDeliveryTime)
{
    zorvtest::set_program_clock(CLOCK);
    // A Delivery-Time is written when the PDU is an M-Send.req, the time lies in the future and
    // the connector does not hold the entry itself. Each of the false rows breaks one of these
    // conditions.
    struct Case {
        const char *what;
        int type;
        time_t deltime; // -1: none
        int usedeltime;
        bool written;
    } cases[] = {
        {"ten minutes ahead", MMS_M_SEND_REQ, CLOCK + 600, 0, true},
        {"held by the connector", MMS_M_SEND_REQ, CLOCK + 600, 1, false},
        {"already reached", MMS_M_SEND_REQ, CLOCK - 5, 0, false},
        {"none", MMS_M_SEND_REQ, -1, 0, false},
        {"not an M-Send.req", MMS_M_RETRIEVE_CONF, CLOCK + 600, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Entry e;
        qe_option_add(e, QAP_OPTION_ID, "7");
        qe_option_addint(e, QAP_OPTION_MSGSUBTYPE, c.type);
        if (c.deltime >= 0)
            qe_option_addtime(e, QAP_OPTION_DELTIME, c.deltime);
        mms_encodeinfo_t info = {nullptr, c.usedeltime, nullptr, nullptr};
        Bytes out = encode(e, nullptr, "456", &info);
        // read back: the decoder keeps a Delivery-Time raw
        auto d = decode(out);
        ASSERT_NE(d->mms, nullptr) << d->text << " " << hex(out);
        bool found = false;
        for (const Bytes &h : headers(d->qe))
            if ((unsigned char)h[0] == 0x87) {
                found = true;
                // Compared with two seconds of slack because the clock may move on between
                // encoding and reading back.
                EXPECT_LE(std::llabs((long long)qe_option_gettime(d->qe, QAP_OPTION_DELTIME, 0) -
                                     (long long)c.deltime),
                          2);
            }
        EXPECT_EQ(found, c.written);
    }
}

// The encoder bound to a sending instance takes the connector's
// USEDELTIME setting: a connector holding entries until their delivery
// time writes no Delivery-Time; without an instance or the setting it is
// written. The MIME writer's values come from the same instance.
TEST_F(Mm1, EncodeForASendingInstance)
{
    zorvtest::register_lists_and_options();
    connector_init();
    // Builds a connector ready for sending and returns an instance of it. The configuration is
    // changed between begin and publish, and the flags are set after the connector has been added.
    auto make = [](const char *name, int flags) {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_MM1;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        d->mms_charcode = 106;
        connector_conf_publish(c);
        if (flags)
            connector_setflags(c, 0, flags);
        return connector_getdummychild(c);
    };
    connectorchild_t *holding = make("HOLDING", CONN_F_USEDELTIME);
    connectorchild_t *plain = make("PLAIN", 0);
    zorvtest::set_program_clock(CLOCK);
    struct {
        const char *what;
        connectorchild_t *cc;
        bool written;
    } cases[] = {{"no instance", nullptr, true},
                 {"connector without USEDELTIME", plain, true},
                 {"connector holding until the delivery time", holding, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Entry e;
        qe_option_add(e, QAP_OPTION_ID, "7");
        qe_option_addint(e, QAP_OPTION_MSGSUBTYPE, MMS_M_SEND_REQ);
        qe_option_addtime(e, QAP_OPTION_DELTIME, CLOCK + 600);
        Vbuf v;
        // This entry point takes the instance itself where mms_encode_with takes a filled
        // mms_encodeinfo_t, so the test covers how the setting gets from the connector to the
        // encoder.
        int n = mms_encode(&v, c.cc, e, nullptr, nullptr, "456");
        Bytes out = v.bytes();
        EXPECT_EQ((size_t)n, out.size());
        auto d = decode(out);
        ASSERT_NE(d->mms, nullptr) << d->text;
        bool found = false;
        for (const Bytes &h : headers(d->qe))
            found = found || (unsigned char)h[0] == 0x87;
        EXPECT_EQ(found, c.written);
    }
    mime_conninfo_t info{};
    // Without an instance the function reports false, and the caller has to do without these
    // values.
    EXPECT_FALSE(mime_conninfo_from_instance(nullptr, &info));
    ASSERT_TRUE(mime_conninfo_from_instance(holding, &info));
    EXPECT_STREQ(info.name, holding->nameno);
    EXPECT_EQ(info.protocol, PROTOCOL_MM1);
    // 106 is the mms_charcode published for the connector above.
    EXPECT_EQ(info.textcharset, 106);
    // Comes last, because the instances and the name compared above belong to the connectors.
    zorvtest::release_connectors();
}

// Texts go out up to their first NUL: the rest cannot become fields.
TEST_F(Mm1, EncodedTextsEndAtNul)
{
    Entry e;
    qe_option_add(e, QAP_OPTION_ID, "7");
    // The six bytes are 'a', 'b', 00, 97, '1', 00. Copied whole, the last three would read as a To
    // field with the address "1", which is why the decoded To list must be empty. The literal is
    // split so that the '1' does not join the hex escape.
    qe_option_add2(e, QAP_OPTION_SUBJECT, "ab\0\x97" "1\0", 6);
    Bytes out = encode(e, nullptr, nullptr);
    auto d = decode(out);
    ASSERT_NE(d->mms, nullptr) << d->text;
    EXPECT_EQ(opt(d->qe, QAP_OPTION_SUBJECT), "ab");
    EXPECT_EQ(pbuf_size(&d->mms->to), 0);
}

// None of these PDUs has a From, so the round trip passes a null source address. They cover five
// message types, with a body in the first and the last.
std::vector<Bytes> roundtrip_pdus()
{
    Bytes body = multipart({{"GIF89a", "img1", "image/gif"}, {"hello", "t", "text/plain"}});
    return {
        SEND_HEAD + H({0x8A, 0x82, 0x94, 0x81, 0x90, 0x80, 0x85, 0x04, 0x65, 0x53, 0xF1, 0x00, 0x84,
                       0x1C, 0xB3, 0x8A}) +
            txt("<start>") + H({0x89}) + txt("application/smil") + body,
        H({0x8C, 0x82, 0x98}) + txt("tx-9") + H({0x8D, 0x90, 0x8A, 0x81, 0x8E, 0x02, 0x1F, 0x40, 0x83}) +
            txt("http://mmsc.example/m/1"),
        H({0x8C, 0x81, 0x98}) + txt("t") + H({0x8D, 0x90, 0x93}) + txt("Ok"),
        H({0x8C, 0x83, 0x98}) + txt("t") + H({0x8D, 0x90, 0x95, 0x81, 0x91, 0x80}),
        H({0x8C, 0x84, 0x98}) + txt("r") + H({0x8D, 0x90, 0x8A, 0x83, 0x84, 0xA3}) + body,
    };
}

// The encoder writes fields in its own order, so the raw fields before and after a round trip are
// compared as sorted lists. The argument is a copy and the caller's list stays as it was.
std::vector<Bytes> sorted(std::vector<Bytes> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// A decoded PDU encoded again gives back its stored fields byte for byte,
// each once, and they decode to the same stored fields.
TEST_F(Mm1, DecodedPduEncodesItsStoredFields)
{
    for (const Bytes &pdu : roundtrip_pdus()) {
        SCOPED_TRACE(hex(pdu));
        auto first = decode(pdu);
        ASSERT_NE(first->mms, nullptr) << first->text;
        const qap_option_t *tag = nullptr;
        Bytes out = encode(first->qe, first->mms->from, nullptr, nullptr, &tag);
        std::vector<Bytes> stored = headers(first->qe);
        ASSERT_FALSE(stored.empty());
        for (const Bytes &h : stored) {
            size_t at = out.find(h);
            EXPECT_NE(at, std::string::npos) << hex(h) << " in " << hex(out);
            // The second search starts one byte after the first hit, so a field written from both
            // the stored option and the encoder's own logic would be found here.
            EXPECT_EQ(out.find(h, at + 1), std::string::npos) << hex(h) << " twice in " << hex(out);
        }
        // the stored transaction id follows the type and is handed back
        ASSERT_NE(tag, nullptr);
        int len = 0;
        const char *t = qap_option_get2(tag, &len);
        // The first two bytes of the PDU are the message type field. The stored option includes
        // its code byte 0x98, so it can be compared directly with what starts at offset 2.
        EXPECT_EQ(out.substr(2, (size_t)len), Bytes(t, (size_t)len));
        auto second = decode(out);
        ASSERT_NE(second->mms, nullptr) << second->text;
        EXPECT_EQ(sorted(headers(second->qe)), sorted(stored));
        EXPECT_EQ(opt(second->qe, QAP_OPTION_MESSAGE), opt(first->qe, QAP_OPTION_MESSAGE));
    }
}

TEST_F(Mm1, FieldWriters)
{
    // The tag is the field code without its high bit, so 3 writes 0x83. Yes/no fields take any
    // nonzero value as yes, as tag 16 with 5 shows. From with no text becomes the insert-address
    // form. A priority of 3 or a status of 2 has no byte in the PDU, and then nothing is written,
    // not even the field code.
    struct Case {
        int tag;
        const char *text;
        int64_t value;
        Bytes want;
    } cases[] = {
        {3, "http://x", 0, H({0x83}) + txt("http://x")},
        {5, nullptr, 0x6553F100, H({0x85, 0x04, 0x65, 0x53, 0xF1, 0x00})},
        {6, nullptr, 1, H({0x86, 0x80})},
        {6, nullptr, 0, H({0x86, 0x81})},
        {16, nullptr, 5, H({0x90, 0x80})},
        {7, nullptr, 60, H({0x87, 0x03, 0x81, 0x01, 0x3C})},
        {8, nullptr, 604800, H({0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80})},
        {9, "a", 0, H({0x89, 0x05, 0x80, 0x03, 0x84, 'a', 0})},
        {9, nullptr, 0, H({0x89, 0x01, 0x81})},
        {10, nullptr, 0x82, H({0x8A, 0x82})},
        {11, "m", 0, H({0x8B, 'm', 0})},
        {13, nullptr, 0, H({0x8D, 0x90})},
        {14, nullptr, 8000, H({0x8E, 0x02, 0x1F, 0x40})},
        {15, nullptr, 1, H({0x8F, 0x82})},
        {15, nullptr, 2, H({0x8F, 0x80})},
        {15, nullptr, 0, H({0x8F, 0x81})},
        {15, nullptr, 3, H({})},
        {18, nullptr, 0x80, H({0x92, 0x80})},
        {21, nullptr, 1, H({0x95, 0x81})},
        {21, nullptr, 3, H({0x95, 0x84})},
        {21, nullptr, 5, H({0x95, 0x80})},
        {21, nullptr, 6, H({0x95, 0x82})},
        {21, nullptr, 8, H({0x95, 0x83})},
        {21, nullptr, 2, H({})},
        {22, "S", 0, H({0x96, 0x03, 0x84, 'S', 0})},
        {22, "\xC3\xA9", 0, H({0x96, 0x05, 0x84, 0x7F, 0xC3, 0xA9, 0})},
        {23, "456", 0, H({0x97, 0x05, 0x84}) + txt("456")},
        {24, "t", 0, H({0x98, 't', 0})},
        {30, "x", 0, H({0x9E})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        Vbuf v;
        // Text and value are both passed and the writer uses the one that fits the tag. Text
        // starting with a high byte gets the quote 0x7F in front, which the value length counts:
        // 84 7F C3 A9 00 is five bytes.
        mms_encode_tag(&v, c.tag, c.text, c.value);
        EXPECT_EQ(hex(v.bytes()), hex(c.want));
    }
    zorvtest::LogCapture log(XLOG_DEBUG);
    log.begin();
    Vbuf v;
    // An unknown tag still writes its code byte, as the table's last row shows, and is also
    // reported in the log.
    mms_encode_tag(&v, 30, nullptr, 0);
    EXPECT_EQ(log.end(), "mms_encode_tag: Unknown tag 30!\n");
}

TEST_F(Mm1, ValueWriters)
{
    // A length of -1 means up to the NUL, and a given length still stops at a NUL inside it.
    // Suffixes are rewritten: "/type=ipv4" comes out in upper case, and "/other" becomes
    // /TYPE=PLMN, or is dropped when the whole text has an @. For the GIF part the header length
    // 0x10 is 9D C0 22, seven bytes of "<img1>" with NUL, 8E and five bytes of "img1" with NUL.
    struct Case {
        const char *what;
        std::function<void(vbuf_t *)> f;
        Bytes want;
    } cases[] = {
        {"encoded string NULL", [](vbuf_t *v) { mms_encode_encoded_string_value(v, nullptr, -1, 4); },
         H({0x01, 0x81})},
        {"encoded string utf-8", [](vbuf_t *v) { mms_encode_encoded_string_value(v, "ab", -1, 106); },
         H({0x04, 0xEA, 'a', 'b', 0})},
        {"encoded string with length", [](vbuf_t *v) { mms_encode_encoded_string_value(v, "abc", 2, 4); },
         H({0x04, 0x84, 'a', 'b', 0})},
        {"encoded string up to its NUL",
         [](vbuf_t *v) { mms_encode_encoded_string_value(v, "ab\0\x97x", 5, 4); },
         H({0x04, 0x84, 'a', 'b', 0})},
        {"relative time", [](vbuf_t *v) { mms_encode_relativetime(v, 10); }, H({0x03, 0x81, 0x01, 0x0A})},
        {"time", [](vbuf_t *v) { mms_encode_time(v, 0x6553F100); }, H({0x04, 0x65, 0x53, 0xF1, 0x00})},
        {"address with type", [](vbuf_t *v) { mms_encode_address(v, 23, "1.2.3.4/type=ipv4"); },
         H({0x97, 0x13, 0x84}) + txt("1.2.3.4/TYPE=IPV4")},
        {"address e-mail", [](vbuf_t *v) { mms_encode_address(v, 23, "a@b.c"); },
         H({0x97, 0x07, 0x84}) + txt("a@b.c")},
        {"address other suffix", [](vbuf_t *v) { mms_encode_address(v, 23, "x/other"); },
         H({0x97, 0x0D, 0x84}) + txt("x/TYPE=PLMN")},
        {"address other suffix, e-mail", [](vbuf_t *v) { mms_encode_address(v, 23, "x/o@y"); },
         H({0x97, 0x03, 0x84}) + txt("x")},
        {"append address", [](vbuf_t *v) { mms_append_address(v, 23, "10.0.0.1xx", 8, 2); },
         H({0x97, 0x14, 0x84}) + txt("10.0.0.1/TYPE=IPV4")},
        {"source e-mail", [](vbuf_t *v) { mms_append_sourceaddr(v, "a@b", 3, 4); },
         H({0x89, 0x07, 0x80, 0x05, 0x84}) + txt("a@b")},
        {"destination none", [](vbuf_t *v) { mms_append_destaddr(v, "123", 3, -1); },
         H({0x97, 0x0F, 0x84}) + txt("123/TYPE=PLMN")},
        {"content type mixed",
         [](vbuf_t *v) { mms_append_contenttype(v, "application/vnd.wap.multipart.mixed", nullptr, nullptr); },
         H({0x84, 0xA3})},
        {"content type related",
         [](vbuf_t *v) {
             // The arguments are type, then start, but the start parameter is written first, in
             // angle brackets. The length 0x18 = 24 is B3, 8A, four bytes of "<s>" with NUL, 89
             // and 17 bytes of type.
             mms_append_contenttype(v, "application/vnd.wap.multipart.related", "application/smil", "s");
         },
         H({0x84, 0x18, 0xB3, 0x8A}) + txt("<s>") + H({0x89}) + txt("application/smil")},
        {"content type related, type only",
         [](vbuf_t *v) {
             mms_append_contenttype(v, "application/vnd.wap.multipart.related", "application/smil", nullptr);
         },
         H({0x84, 0x13, 0xB3, 0x89}) + txt("application/smil")},
        {"content type outside the table",
         [](vbuf_t *v) { mms_append_contenttype(v, "application/x-foo", nullptr, nullptr); },
         H({0x84}) + txt("application/x-foo")},
        {"part image/gif",
         [](vbuf_t *v) { mms_append_part(v, std::string(100, 'g').data(), 100, "img1", "image/gif"); },
         H({0x10, 0x64, 0x9D, 0xC0, 0x22}) + txt("<img1>") + H({0x8E}) + txt("img1") + std::string(100, 'g')},
        {"part text/plain", [](vbuf_t *v) { mms_append_part(v, "hi", 2, "t", "Text/Plain"); },
         H({0x0D, 0x02, 0x03, 0x83, 0x81, 0x83, 0xC0, 0x22}) + txt("<t>") + H({0x8E}) + txt("t") + "hi"},
        {"part outside the table", [](vbuf_t *v) { mms_append_part(v, "x", 1, nullptr, "application/x-own"); },
         H({0x12, 0x01}) + txt("application/x-own") + "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Vbuf v;
        c.f(&v);
        EXPECT_EQ(hex(v.bytes()), hex(c.want));
    }
}

TEST_F(Mm1, InitStartsAPdu)
{
    zorvtest::set_program_clock(CLOCK);
    Vbuf v;
    // Content that mms_init must discard; the buffer is also reused by the calls below without
    // being emptied by the test.
    vbuf_append(&v, "junk");
    // Type -1 stands for an M-Send.req, and with no transaction id given a fixed one is written.
    // For the M-Retrieve.conf below no id is written at all.
    mms_init(&v, -1, nullptr, 0, nullptr, 0);
    with_date(v.bytes(), [](time_t t) {
        return H({0x8C, 0x80, 0x98}) + txt("0123456789") + H({0x8D, 0x90}) + date_field(t);
    });
    mms_init(&v, MMS_M_RETRIEVE_CONF, nullptr, 0, nullptr, 0);
    with_date(v.bytes(), [](time_t t) { return H({0x8C, 0x84, 0x8D, 0x90}) + date_field(t); });
    // The caller can hand in ready-made fields, code byte included, that replace the id and the
    // version. The 3 counts the literal's own terminating NUL, which the text needs.
    mms_init(&v, MMS_M_NOTIFICATION_IND, "\x98x", 3, "\x8D\x92", 2);
    with_date(v.bytes(), [](time_t t) { return H({0x8C, 0x82, 0x98, 'x', 0, 0x8D, 0x92}) + date_field(t); });
}


// ---- cross-check with tshark ---------------------------------------------------------------

const char *const TSHARK_FIELDS[] = {
    "mmse.message_type", "mmse.transaction_id", "mmse.from",          "mmse.to",
    "mmse.cc",           "mmse.subject",        "mmse.expiry.rel",    "mmse.message_size",
    "mmse.message_class.id", "mmse.status",     "mmse.message_id",    "mmse.content_location",
    "mmse.report_allowed", "mmse.response_status", "wsp.multipart",   "wsp.header.content_type",
    "wsp.header.content_location",
};

// What tshark says about one packet: its part of the full tree, and the values of TSHARK_FIELDS by
// field name. A field the packet lacks is present with an empty value.
struct Dissection {
    std::string verbose;
    std::map<std::string, std::string> fields;
};

// Both programs are needed, and && makes the command fail if either is missing.
bool have_tshark()
{
    int status = -1;
    zorvtest::run_command("command -v tshark && command -v text2pcap", &status);
    return status == 0;
}

// Each PDU as the body of an HTTP POST of type application/vnd.wap.mms-message,
// one packet each, wrapped into one capture file by text2pcap and dissected
// by tshark in two runs (the full tree and the fields).
std::vector<Dissection> dissect(const std::vector<Bytes> &pdus)
{
    zorvtest::TempDir dir;
    std::string dump;
    char line[32];
    for (const Bytes &pdu : pdus) {
        Bytes http = "POST /mms HTTP/1.1\r\nHost: mmsc.example\r\n"
                     "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
                     std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
        // Writes the hex dump form text2pcap reads: a six-digit hex offset and up to 16 bytes per
        // line. The offset starts at 0 for each PDU, and that is what makes text2pcap begin a new
        // packet.
        for (size_t i = 0; i < http.size(); i++) {
            if (i % 16 == 0) {
                snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                dump += line;
            }
            snprintf(line, sizeof line, " %02x", (unsigned char)http[i]);
            dump += line;
        }
        dump += "\n";
    }
    EXPECT_TRUE(zorvtest::write_file(dir.file("pdu.txt"), dump));
    int status = -1;
    // A home directory of its own keeps the user's tshark settings out of the result, and UTC
    // makes printed times independent of the machine.
    std::string env = "HOME='" + dir.path() + "' TZ=UTC ";
    std::string pcap = "'" + dir.file("pdu.pcap") + "'";
    // The option adds dummy TCP headers with destination port 80, so that tshark treats the
    // payload as HTTP and goes by its content type to the MMS dissector.
    zorvtest::run_command("text2pcap -q -T 40000,80 '" + dir.file("pdu.txt") + "' " + pcap + " 2>&1",
                          &status);
    EXPECT_EQ(status, 0);
    std::vector<Dissection> out(pdus.size());
    std::string verbose = zorvtest::run_command(env + "tshark -n -r " + pcap + " -V 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    // the tree of frame n + 1 begins with "Frame n + 1: "
    for (size_t n = 0; n < pdus.size(); n++) {
        // Frames are numbered from 1, so PDU n is frame n + 1 and its text ends where the next
        // frame begins. For the last frame there is no next one, and the text runs to the end of
        // the output.
        size_t from = verbose.find("Frame " + std::to_string(n + 1) + ": ");
        size_t to = verbose.find("Frame " + std::to_string(n + 2) + ": ");
        if (from != std::string::npos)
            out[n].verbose = verbose.substr(from, to == std::string::npos ? to : to - from);
    }
    // One line per packet, columns separated by tabs. A field that occurs several times, such as
    // To, has its values joined with '|', which joined() imitates for our own lists.
    std::string cmd = env + "tshark -n -r " + pcap + " -T fields -E separator=/t -E aggregator='|'";
    for (const char *f : TSHARK_FIELDS)
        cmd += std::string(" -e ") + f;
    std::vector<std::string> lines = zorvtest::split_lines(zorvtest::run_command(cmd + " 2>/dev/null", &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines.size(), pdus.size());
    // Both bounds are checked, so a tshark run that gives too few lines leaves fields unset and
    // does not read past the list.
    for (size_t n = 0; n < pdus.size() && n < lines.size(); n++) {
        size_t pos = 0;
        for (const char *f : TSHARK_FIELDS) {
            size_t tab = lines[n].find('\t', pos);
            out[n].fields[f] = lines[n].substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
            // Columns come in the order of TSHARK_FIELDS. When a line runs out of tabs, pos stays
            // at its end and the remaining fields become empty strings.
            pos = tab == std::string::npos ? lines[n].size() : tab + 1;
        }
    }
    return out;
}

// The MMS tree has to be there at all, since a packet tshark did not recognise as MMS would have
// none of the error marks either.
void expect_clean(const Dissection &d)
{
    EXPECT_NE(d.verbose.find("MMS Message Encapsulation"), std::string::npos) << d.verbose;
    for (const char *mark : {"Malformed", "Expert Info (Error", "Expert Info (Warning", "[Unknown"})
        EXPECT_EQ(d.verbose.find(mark), std::string::npos) << mark << "\n" << d.verbose;
}

// Gives the form in which tshark prints byte fields, e.g. 0x80. The mask keeps a negative int to
// two digits.
std::string hexbyte(int b)
{
    char s[8];
    snprintf(s, sizeof s, "0x%02x", b & 0xFF);
    return s;
}

std::string joined(const pbuf_t *list)
{
    std::string out;
    for (const std::string &a : list_of(list))
        out += (out.empty() ? "" : "|") + a;
    return out;
}

class Mm1Tshark : public Mm1 {
protected:
    void SetUp() override
    {
        // A machine without the tools skips these tests and does not fail them; the rest of the
        // Mm1 tests run regardless.
        if (!have_tshark())
            GTEST_SKIP() << "tshark or text2pcap is not installed (scripts/install-deps installs them)";
    }
};

// What we encode, tshark reads back field for field.
TEST_F(Mm1Tshark, EncodedPdusDissectCleanly)
{
    Entry send, notification, delivery, notifyresp;
    Bytes body = multipart({{"hello", "t1", "text/plain"}, {"GIF89a", "img1", "image/gif"}});
    qe_option_add(send, QAP_OPTION_ID, "1042");
    qe_option_add2(send, QAP_OPTION_MESSAGE, body.data(), (int)body.size());
    qe_option_add(send, QAP_OPTION_EXTRA_DESTADDR, "a@b.example");
    qe_option_add(send, QAP_OPTION_SUBJECT, "Holiday");
    qe_option_add2(send, QAP_OPTION_HEADER, "\x8A\x81", 2);
    qe_option_addint(send, QAP_OPTION_VP, 3600);

    qe_option_add(notification, QAP_OPTION_ID, "2042");
    qe_option_addint(notification, QAP_OPTION_MSGSUBTYPE, MMS_M_NOTIFICATION_IND);
    qe_option_add2(notification, QAP_OPTION_MESSAGE, std::string(5000, 'm').data(), 5000);
    std::string location = "\x83http://mmsc.example/m/2042";
    // The length is size() + 1 so that the string's terminating NUL is stored too; the location is
    // a text value and needs it.
    qe_option_add2(notification, QAP_OPTION_HEADER, location.c_str(), (int)location.size() + 1);

    qe_option_add(delivery, QAP_OPTION_ID, "3042");
    qe_option_addint(delivery, QAP_OPTION_MSGSUBTYPE, MMS_M_DELIVERY_IND);
    qe_option_replaceint(delivery, QAP_OPTION_STATUS, QAP_STATUS_DELIVERED);

    qe_option_add(notifyresp, QAP_OPTION_ID, "4042");
    qe_option_addint(notifyresp, QAP_OPTION_MSGSUBTYPE, MMS_M_NOTIFYRESP_IND);
    // Nine bytes: the code, the seven characters and the NUL. This stored transaction id must take
    // precedence over the entry's ID 4042, as the wanted "tx-2042" shows.
    qe_option_add2(notifyresp, QAP_OPTION_HEADER, "\x98tx-2042", 9);
    qe_option_add2(notifyresp, QAP_OPTION_HEADER, "\x91\x80", 2);
    qe_option_replaceint(notifyresp, QAP_OPTION_STATUS, QAP_STATUS_DELIVERED);

    // Fields not listed in want are not compared, while one listed with an empty value must be
    // absent, such as To in the notification.
    struct Case {
        const char *what;
        QE *qe;
        const char *src, *dst;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"M-Send.req", send, "+4912345", "+4967890",
         {{"mmse.message_type", "0x80"},
          {"mmse.transaction_id", "1042"},
          {"mmse.from", "+4912345/TYPE=PLMN"},
          {"mmse.to", "+4967890/TYPE=PLMN|a@b.example"},
          {"mmse.subject", "Holiday"},
          {"mmse.expiry.rel", "3600.000000000"},
          {"mmse.message_class.id", "0x81"},
          {"wsp.multipart", "1|2"},
          {"wsp.header.content_type", "application/vnd.wap.multipart.mixed|text/plain|image/gif"},
          {"wsp.header.content_location", "t1|img1"}}},
        {"M-Notification.ind", notification, "+4912345", nullptr,
         {{"mmse.message_type", "0x82"},
          {"mmse.transaction_id", "2042"},
          {"mmse.from", "+4912345/TYPE=PLMN"},
          {"mmse.to", ""},
          {"mmse.expiry.rel", "604800.000000000"},
          {"mmse.message_size", "5000"},
          {"mmse.message_class.id", "0x80"},
          {"mmse.content_location", "http://mmsc.example/m/2042"},
          {"wsp.multipart", ""}}},
        {"M-Delivery.ind", delivery, nullptr, "+4967890",
         {{"mmse.message_type", "0x86"},
          {"mmse.to", "+4967890/TYPE=PLMN"},
          {"mmse.status", "0x81"},
          {"mmse.message_id", "3042"}}},
        {"M-NotifyResp.ind", notifyresp, nullptr, nullptr,
         {{"mmse.message_type", "0x83"},
          {"mmse.transaction_id", "tx-2042"},
          {"mmse.status", "0x81"},
          {"mmse.report_allowed", "0x80"}}},
    };
    std::vector<Bytes> pdus;
    // The PDUs are in the order of the cases, so dissected[i] belongs to cases[i]; the
    // hand-assembled one is appended last and fetched with back().
    for (const Case &c : cases)
        pdus.push_back(encode(c.qe, c.src, c.dst));
    // and a notification put together from the field writers
    Vbuf v;
    // Writes the type, id, version and date; the field writers after it append to the same buffer.
    mms_init(&v, MMS_M_NOTIFICATION_IND, nullptr, 0, nullptr, 0);
    mms_encode_address(&v, MMS_FIELD_FROM, "a@b.example");
    mms_encode_tag(&v, MMS_FIELD_MESSAGE_CLASS, nullptr, 0x82);
    mms_encode_tag(&v, MMS_FIELD_MESSAGE_SIZE, nullptr, 70000);
    mms_encode_tag(&v, MMS_FIELD_EXPIRY, nullptr, 100);
    mms_encode_tag(&v, MMS_FIELD_CONTENT_LOCATION, "http://mmsc.example/m/5", 0);
    pdus.push_back(v.bytes());
    std::vector<Dissection> dissected = dissect(pdus);
    Dissection &built = dissected.back();
    expect_clean(built);
    std::map<std::string, std::string> want = {
        {"mmse.message_type", "0x82"},     {"mmse.transaction_id", "0123456789"},
        {"mmse.from", "a@b.example"},      {"mmse.message_class.id", "0x82"},
        {"mmse.message_size", "70000"},    {"mmse.expiry.rel", "100.000000000"},
        {"mmse.content_location", "http://mmsc.example/m/5"}};
    for (const auto &[field, value] : want)
        EXPECT_EQ(built.fields[field], value) << field << "\n" << built.verbose;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        Dissection &d = dissected[i];
        expect_clean(d);
        for (const auto &[field, value] : c.want)
            EXPECT_EQ(d.fields[field], value) << field << "\n" << d.verbose;
    }
}

// PDUs built by hand that tshark dissects cleanly decode with ours to the
// same values.
TEST_F(Mm1Tshark, HandBuiltPdusDecodeAsTsharkReadsThem)
{
    Bytes smil = "<smil/>";
    // Named parts, since both the types and the names of the parts are compared with what tshark
    // lists further down.
    Bytes body = multipart({{smil, "s", "application/smil"}, {"hello", "t", "text/plain"}});
    std::vector<Bytes> pdus = {
        H({0x8C, 0x80, 0x98}) + txt("hb-1") + H({0x8D, 0x90, 0x85, 0x04, 0x65, 0x53, 0xF1, 0x00}) +
            H({0x89, 0x16, 0x80, 0x14, 0xEA}) + txt("+4912345/TYPE=PLMN") + H({0x97}) +
            txt("+4967890/TYPE=PLMN") + H({0x97}) + txt("x@example.com") + H({0x82}) +
            txt("cc@example.com") + H({0x96, 0x07, 0xEA}) + txt("Hello") +
            H({0x8A, 0x82, 0x8F, 0x82, 0x86, 0x80, 0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80}) +
            H({0x84, 0x1C, 0xB3, 0x8A}) + txt("<start>") + H({0x89}) + txt("application/smil") + body,
        H({0x8C, 0x82, 0x98}) + txt("hb-2") + H({0x8D, 0x90, 0x89, 0x06, 0x80}) + txt("1234") +
            H({0x8A, 0x80, 0x8E, 0x03, 0x01, 0x86, 0xA0, 0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80, 0x83}) +
            txt("http://mmsc.example/x") + H({0x96}) + txt("Plain subject"),
        H({0x8C, 0x86, 0x8D, 0x90, 0x8B}) + txt("msg-1") + H({0x97}) + txt("+4967890/TYPE=PLMN") +
            H({0x85, 0x04, 0x65, 0x53, 0xF1, 0x00, 0x95, 0x82}),
        H({0x8C, 0x81, 0x98}) + txt("hb-4") + H({0x8D, 0x90, 0x92, 0x80, 0x8B}) + txt("id-4"),
        H({0x8C, 0x83, 0x98}) + txt("hb-5") + H({0x8D, 0x90, 0x95, 0x83, 0x91, 0x81}),
    };
    std::vector<Dissection> dissected = dissect(pdus);
    for (size_t i = 0; i < pdus.size(); i++) {
        const Bytes &pdu = pdus[i];
        SCOPED_TRACE(hex(pdu));
        Dissection &d = dissected[i];
        expect_clean(d);
        auto ours = decode(pdu);
        ASSERT_NE(ours->mms, nullptr) << ours->text;
        const mms_t *m = ours->mms;
        // Puts our values into tshark's notation, with an empty string for a field that is absent.
        // Absence shows as null for texts, as a negative number for size and status, and as 0 for
        // the class. Report-allowed has no such test here, so it is compared by message type.
        std::map<std::string, std::string> got = {
            {"mmse.message_type", hexbyte(m->messagetype)},
            {"mmse.transaction_id", m->transactionid ? m->transactionid : ""},
            {"mmse.from", m->from ? m->from : ""},
            {"mmse.to", joined(&m->to)},
            {"mmse.cc", joined(&m->cc)},
            {"mmse.subject", opt(ours->qe, QAP_OPTION_SUBJECT) == "<none>" ? ""
                                                                           : opt(ours->qe, QAP_OPTION_SUBJECT)},
            {"mmse.message_size", m->messagesize >= 0 ? std::to_string(m->messagesize) : ""},
            {"mmse.message_class.id", m->messageclass ? hexbyte(m->messageclass) : ""},
            {"mmse.status", m->status >= 0 ? hexbyte(m->status) : ""},
            {"mmse.message_id", m->messageid ? m->messageid : ""},
            {"mmse.content_location", m->contentlocation ? m->contentlocation : ""},
            {"mmse.response_status", m->respstatus >= 0 ? hexbyte(m->respstatus) : ""},
            {"mmse.report_allowed", m->messagetype == MMS_M_NOTIFYRESP_IND
                                        ? hexbyte(m->reportallowed ? 0x80 : 0x81)
                                        : ""},
        };
        for (const auto &[field, value] : got)
            EXPECT_EQ(value, d.fields[field]) << field;
        // the relative expiry becomes the validity
        if (!d.fields["mmse.expiry.rel"].empty()) {
            // The validity is in whole seconds, and tshark prints the interval with nine decimals,
            // so the zeros are added as text.
            EXPECT_EQ(std::to_string(qe_option_getint(ours->qe, QAP_OPTION_VP, 0)) + ".000000000",
                      d.fields["mmse.expiry.rel"]);
        }
        // and the parts tshark sees are the parts we split
        if (!d.fields["wsp.multipart"].empty()) {
            // This has to stop the test on failure, because the loop below reads two parts without
            // checking that they exist.
            ASSERT_EQ(mms_parse_binarybody(ours->mms), 2);
            std::string types = m->body->content_type;
            std::string names;
            for (int i = 0; i < 2; i++) {
                // tshark lists the message's own content type first and then those of the parts,
                // so the string starts with the body's type. The names have no such leading entry
                // and need the separator just before the second.
                types += std::string("|") + part_at(ours->mms, i)->content_type;
                names += std::string(i ? "|" : "") + part_at(ours->mms, i)->name;
            }
            EXPECT_EQ(types, d.fields["wsp.header.content_type"]);
            EXPECT_EQ(names, d.fields["wsp.header.content_location"]);
        }
    }
}

} // namespace
