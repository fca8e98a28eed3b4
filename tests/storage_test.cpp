// The record codec against byte fixtures written by hand from the record
// layouts, the edge cases of each reader, and every prefix and single-byte
// change of each fixture (which the sanitizers watch for reads outside the
// record).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorstate.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "storage.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

// "0a ff 41" -> the bytes; blanks and line breaks are ignored.
std::string B(const std::string &hex)
{
    // Only hex digits are kept, so the spacing of a fixture is free, and the cast keeps isxdigit
    // defined for bytes above 0x7f. A letter from a to f inside the text would count as a digit,
    // so remarks belong outside the string literals.
    std::string out, digits;
    for (char c : hex)
        if (isxdigit((unsigned char)c))
            digits += c;
    // Two digits make one byte: "0aff" gives 0x0a and then 0xff. The bound i + 1 drops an odd
    // digit at the end instead of reading half a byte.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += (char)strtol(digits.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// Turns bytes back into the spelling B reads, so that a failed comparison prints both records as
// readable hex rather than raw bytes.
std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable matters: as a signed char, 0x80 would be negative and c >> 4
    // would index before the table.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Packs with a writer into a fresh buffer.
std::string packed(const std::function<void(vbuf_t *)> &writer)
{
    // The writer may add nothing, as with a connector state whose flags are 0. The pointer may
    // then be null, and the fallback to "" keeps the string constructor defined. The copy goes by
    // length, so 0x00 bytes survive, and it has to be made before the buffer is freed.
    vbuf_t v;
    vbuf_init0(&v);
    writer(&v);
    std::string s(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return s;
}

// The bytes in a heap block of exactly their size, so that a read past the
// end shows under the address sanitizer.
struct Exact {
    // An empty record still gets one byte, because malloc(0) may return null and memcpy must not
    // be given a null pointer. n stays 0, so the reader is told the true length.
    explicit Exact(const std::string &s) : p((char *)malloc(s.size() ? s.size() : 1)), n((int)s.size())
    {
        memcpy(p, s.data(), s.size());
    }
    ~Exact() { free(p); }
    // The destructor frees p, so a copied Exact would free the same block twice.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    char *p;
    int n;
};

// A null buffer and an empty one both come out as "". A test that has to tell an absent text from
// an empty one must compare the pointer itself, as ReplyAddressGoldenBytes does for route.
std::string str(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

// The result is a heap buffer that the caller releases with vbuf_destroy.
vbuf_t *vb(const std::string &s)
{
    return vbuf_createbuf2(s.data(), (int)s.size());
}

// The options are registered once for the suite, while the recorded neighbour calls and the
// connectors start fresh for each test. Without that reset, a count such as the two rle_addout
// calls in the keyword-session test would depend on which tests ran earlier.
class StorageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        neighbours().reset();
        connector_init();
    }
    void TearDown() override
    {
        zorvtest::release_connectors();
    }
    // Creates the connector and also adds it to the known ones, since a keyword-session record
    // stores connector names only and the reader has to find the connector by name. TearDown does
    // the release, so tests do not free the result.
    static connector_t *make(const char *name)
    {
        connector_t *c = connector_create(name);
        connector_add(c);
        return c;
    }
};

// ---- message entry ------------------------------------------------------------------------

// A message entry with texts holding 0x00 and 0x80-0xFF, an INT64 beyond
// 32 bits, a time beyond 32 bits and the keys 254, 255 and 300.
QE *golden_qe()
{
    // The fixture also holds MSGTYPE, STATUS and QPRIORITY, which are not added here, so it pins
    // those defaults too. The caller frees the entry with qe_free.
    QE *qe = qe_create_at2(0, 0);
    qe_option_add(qe, QAP_OPTION_ID, "4711");
    qe_option_add(qe, QAP_OPTION_SOURCEADDR, "+4512");
    // The length is passed because the text starts with 0x00 and would count as empty by strlen.
    // The literal is split before the A because "\xffA" would be read as one overlong hex escape.
    qe_option_add2(qe, QAP_OPTION_MESSAGE, "\x00\x80\xff" "A", 4);
    qe_option_addtime(qe, QAP_OPTION_STARTSECS, (time_t)0x0102030405LL);
    qe_option_addint64(qe, 250, 0x123456789ALL);
    // 254, 255 and 300 stand around the limit of the one-byte key. 254 still fits in one byte;
    // 0xff is the mark of the long form, so key 255 itself has to be written long, as does
    // everything above it.
    qe_option_add2(qe, 254, "\x00\x80\xff", 3);
    qe_option_addint(qe, 255, 7);
    qe_option_addint(qe, 300, -2);
    qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, "abc");
    // This text must not reach the record: the fixture has no field for it, so a writer that
    // stored it would fail the byte comparison.
    qe_option_add(qe, QAP_OPTION_MESSAGE_NOT_PERSISTED, "secret text");
    return qe;
}

// After the reserved word, each field is a key, a type byte and a value. Type 0 is a 4-byte
// integer, 1 a text behind a 4-byte length, 2 and 3 are 8-byte numbers, all little-endian. A long
// key is ff and four big-endian bytes: 300 is 0x12c, hence ff 00 00 01 2c. The keys ascend except
// MESSAGEIDIN, which comes last.
const std::string kGoldenQe = B(
    "00 00 00 00"                            // reserved word
    "02 01 05 00 00 00 2b 34 35 31 32"       // SOURCEADDR "+4512"
    "10 01 04 00 00 00 00 80 ff 41"          // MESSAGE 00 80 ff 'A'
    "19 00 01 00 00 00"                      // MSGTYPE 1
    "3d 00 08 00 00 00"                      // STATUS 8 (QUEUED)
    "5d 02 05 04 03 02 01 00 00 00"          // STARTSECS, a TIME beyond 32 bits
    "76 00 03 00 00 00"                      // QPRIORITY 3
    "fa 03 9a 78 56 34 12 00 00 00"          // key 250, INT64 0x123456789A
    "fe 01 03 00 00 00 00 80 ff"             // key 254 in one byte
    "ff 00 00 00 ff 00 07 00 00 00"          // key 255 in the long form
    "ff 00 00 01 2c 00 fe ff ff ff"          // key 300, INT -2
    "a3 01 03 00 00 00 61 62 63");           // MESSAGEIDIN "abc"; ID and 212 left out

TEST_F(StorageTest, MessageEntryGoldenBytes)
{
    QE *qe = golden_qe();
    // The same fixture is used in both directions: the built entry must pack to it, and the entry
    // read from it must pack to it again. A mistake made alike in writer and reader would pass a
    // plain round trip but not this.
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_qe(v, qe); })), hex(kGoldenQe));
    qe_free(qe);

    QE *back = qe_create_at2(0, 0);
    // qe_unpack_options takes the fields alone, so the four bytes of the reserved word are cut off
    // first.
    Exact e(kGoldenQe.substr(4));
    ASSERT_EQ(qe_unpack_options(back, e.p, e.n), 0);
    EXPECT_EQ(qe_option_getint64(back, 250, 0), 0x123456789ALL);
    EXPECT_EQ(qe_option_gettime(back, QAP_OPTION_STARTSECS, 0), (time_t)0x0102030405LL);
    EXPECT_EQ(qe_option_getint(back, 300, 0), -2);
    int len = 0;
    const char *m = qe_option_get2(back, QAP_OPTION_MESSAGE, &len);
    EXPECT_EQ(std::string(m, len), std::string("\x00\x80\xff" "A", 4));
    // The entry already had its defaults before reading. Packing to the same bytes shows that the
    // stored fields took their place and did not end up beside them as duplicates.
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_qe(v, back); })), hex(kGoldenQe));
    qe_free(back);

    // onto an entry that already has a MESSAGEIDIN: the stored one replaces it
    QE *held = qe_create_at2(0, 0);
    qe_option_add(held, QAP_OPTION_MESSAGEIDIN, "old");
    ASSERT_EQ(qe_unpack_options(held, e.p, e.n), 0);
    int ids = 0;
    // The options are counted because a lookup by key returns one value and would not reveal a
    // second MESSAGEIDIN left on the entry. The callback gets the counter through its void
    // pointer.
    qe_foreach_keyed_option(held, QAP_OPTION_MESSAGEIDIN,
                            [](qap_option_t *, void *n) { ++*(int *)n; }, &ids);
    EXPECT_EQ(ids, 1);
    EXPECT_STREQ(qe_option_get(held, QAP_OPTION_MESSAGEIDIN), "abc");
    qe_free(held);
}

TEST_F(StorageTest, MessageEntryUnreadableFields)
{
    // Each case is one damaged field with key 5, or a damaged key. The length ff ff ff ff is the
    // sharp one: taken as a signed 32-bit number it is -1, which would pass a simple check against
    // the bytes left.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"type byte 4", B("05 04 00 00 00 00")},
        {"INT cut short", B("05 00 01 00 00")},
        {"INT64 cut short", B("05 03 01 00 00 00 00 00 00")},
        {"text longer than the record", B("05 01 04 00 00 00 41 42 43")},
        {"text length beyond 2^31", B("05 01 ff ff ff ff 41")},
        {"key without a type", B("05")},
        {"long key cut short", B("ff 00 00 01")},
    };
    for (const auto &c : cases) {
        QE *qe = qe_create_at2(0, 0);
        // A sound SOURCEADDR "S" goes ahead of the damage, so the test can tell a reader that
        // stops at the bad field from one that drops what it had already read.
        Exact e(B("02 01 01 00 00 00 53") + c.bytes);
        EXPECT_EQ(qe_unpack_options(qe, e.p, e.n), -1) << c.what;
        // what was read before the bad field stays on the entry
        EXPECT_STREQ(qe_option_get(qe, QAP_OPTION_SOURCEADDR), "S") << c.what;
        qe_free(qe);
    }
}

// ---- delivery-report record ------------------------------------------------------------------

dlr_t *golden_dlr()
{
    // The header numbers differ from each other, so two swapped members would show in the bytes.
    // The caller frees the report with dlr_free.
    dlr_t *d = dlr_create();
    d->status = 1;
    d->flags = 0x202;
    d->created = 0x11;
    d->expires = 0x22;
    d->expired = 0x33;
    // 2^32 has only zeros in its lower four bytes, so a member cut to 32 bits would be stored or
    // read as 0.
    d->submitted = (time_t)0x100000000LL;
    d->donets = -1;
    d->sourceaddr = xstrdup("S");
    // The incoming address is a counted buffer and keeps its inner 0x00, unlike sourceaddr above,
    // which is a NUL-terminated string.
    vbuf_append2(&d->sourceaddrin->address, "S\0I", 3);
    d->sourceaddrin->ton = 1;
    d->sourceaddrin->npi = 1;
    d->destaddr = xstrdup("D");
    // The destination's incoming address stays empty and is left out of the record, but its TON
    // and NPI are still written, even with the values -1 and 0.
    d->destaddrin->ton = -1;
    d->destaddrin->npi = 0;
    dlr_set_keyword(d, "007");
    d->connectorname = xstrdup("C1");
    // A delay of 2.5 seconds is stored as two fields. The 500000 microseconds are 0x7a120, which
    // gives the bytes 20 a1 07 00.
    d->delay.tv_sec = 2;
    d->delay.tv_usec = 500000;
    d->parts = pbuf_create(0, 0, nullptr);
    pbuf_append(d->parts, xstrdup("p1"));
    pbuf_append(d->parts, xstrdup("p2"));
    d->remoteip = xstrdup("1.2.3.4");
    qap_option_add(&d->options, QAP_OPTION_IMSI, "12");
    qap_option_addint(&d->options, 300, 5);
    // An option that was added and then deleted must not be written. The fixture therefore has two
    // options, not three.
    qap_option_add(&d->options, QAP_OPTION_MCC, "gone");
    qap_option_delete(&d->options, QAP_OPTION_MCC);
    return d;
}

// A fixed header of 48 bytes, two 4-byte and five 8-byte numbers, is followed by keyed fields. A
// field carries no type byte: the key alone tells whether a big-endian 2-byte length and text, a
// little-endian number or a nested option follows. Key 0x11 repeats once per part, and key 0x12
// wraps an option in the message-entry encoding.
const std::string kGoldenDlr = B(
    "01 00 00 00  02 02 00 00"               // status, flags
    "11 00 00 00 00 00 00 00"                // created
    "22 00 00 00 00 00 00 00"                // expires
    "33 00 00 00 00 00 00 00"                // expired
    "00 00 00 00 01 00 00 00"                // submitted 2^32
    "ff ff ff ff ff ff ff ff"                // donets -1
    "00 00 01 53"                            // SOURCEADDR "S" (short text: big-endian length)
    "01 00 03 53 00 49"                      // SOURCEADDRIN "S\0I"
    "0b 01 00 00 00  0c 01 00 00 00"         // its TON and NPI
    "02 00 01 44"                            // DESTADDR "D"; DESTADDRIN empty: absent
    "0d ff ff ff ff  0e 00 00 00 00"         // destination TON -1, NPI 0
    "04 00 03 30 30 37"                      // KEYWORD "007"
    "06 00 02 43 31"                         // CONNECTORNAME "C1"
    "0f 02 00 00 00 00 00 00 00"             // delay seconds
    "10 20 a1 07 00"                         // delay microseconds 500000
    "11 00 02 70 31  11 00 02 70 32"         // parts
    "13 00 07 31 2e 32 2e 33 2e 34"          // REMOTEIP
    "12 8a 01 02 00 00 00 31 32"             // option IMSI "12"
    "12 ff 00 00 01 2c 00 05 00 00 00");     // option 300 = 5; the deleted one absent

TEST_F(StorageTest, DeliveryReportGoldenBytes)
{
    dlr_t *d = golden_dlr();
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_dlr(v, d); })), hex(kGoldenDlr));
    dlr_free(d);

    dlr_t *back = dlr_create();
    Exact e(kGoldenDlr);
    ASSERT_EQ(storage_unpack_dlr(back, e.p, e.n), 0);
    EXPECT_EQ(back->submitted, (time_t)0x100000000LL);
    EXPECT_EQ(back->donets, -1);
    EXPECT_STREQ(back->keyword, "007");
    // The record holds only "007". The form without leading zeros is not stored, so the reader has
    // to derive it again.
    EXPECT_STREQ(back->keyword_without_0, "7");
    EXPECT_EQ(str(&back->sourceaddrin->address), std::string("S\0I", 3));
    EXPECT_EQ(back->delay.tv_usec, 500000);
    EXPECT_EQ(pbuf_size(back->parts), 2);
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_dlr(v, back); })), hex(kGoldenDlr));
    dlr_free(back);
}

// The note of who accepted the message goes after every older field: a
// record without it reads as not noted, and a reader that knows no key
// above 19 stops at the note having read everything else.
TEST_F(StorageTest, DeliveryReportAcceptedNote)
{
    // The keys are 20, 21 and 22 in decimal. The two texts have big-endian 2-byte lengths, while
    // the last field is a plain 4-byte number.
    const std::string note = B("14 00 02 49 4e"          // ACCEPTED_CONNECTOR "IN"
                               "15 00 03 62 6f 62"       // ACCEPTED_ACCOUNT "bob"
                               "16 01 00 00 00");        // ACCEPTED_VIA 1
    dlr_t *d = golden_dlr();
    d->accepted_connector = xstrdup("IN");
    d->accepted_account = xstrdup("bob");
    d->accepted_via = DLR_VIA_CLIENT;
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_dlr(v, d); })), hex(kGoldenDlr + note));
    dlr_free(d);

    dlr_t *back = dlr_create();
    Exact e(kGoldenDlr + note);
    ASSERT_EQ(storage_unpack_dlr(back, e.p, e.n), 0);
    EXPECT_STREQ(back->accepted_connector, "IN");
    EXPECT_STREQ(back->accepted_account, "bob");
    EXPECT_EQ(back->accepted_via, DLR_VIA_CLIENT);
    // The note follows directly on the nested options. A count of 2 shows that the reader did not
    // take the note's fields for further options.
    EXPECT_EQ(back->options.noptions, 2);
    dlr_free(back);

    // The record without the note must leave accepted_via at DLR_VIA_NONE and the connector null,
    // so callers can tell "not noted" from a noted value.
    dlr_t *old = dlr_create();
    Exact o(kGoldenDlr);
    ASSERT_EQ(storage_unpack_dlr(old, o.p, o.n), 0);
    EXPECT_EQ(old->accepted_via, DLR_VIA_NONE);
    EXPECT_EQ(old->accepted_connector, nullptr);
    dlr_free(old);
}

TEST_F(StorageTest, DeliveryReportEdges)
{
    const std::string header = kGoldenDlr.substr(0, STORAGE_DLR_HEADER);
    // A cut or damaged field gives -1, yet fields read before it stay on the report. A key above
    // 22 ends the reading with 0, since the length of an unknown field cannot be known. In the key
    // 23 case (0x17), the "D" behind it is not reached. The last case stores 61 00 62 under
    // SOURCEADDR, and the string member shows just "a".
    struct Case {
        const char *what;
        std::string bytes;
        int rc;
        const char *sourceaddr; // expected afterwards
    } cases[] = {
        {"header only", header, 0, nullptr},
        {"short header", header.substr(0, 47), -1, nullptr},
        {"a one-byte key as the last byte", header + B("00 00 01 53 02"), -1, "S"},
        {"a field of key 23 ends the reading", header + B("00 00 01 53 17 00 01 58 02 00 01 44"), 0,
         "S"},
        {"a long-form key beyond 22 too", header + B("00 00 01 53 ff 00 00 01 00 00"), 0, "S"},
        {"a text longer than the record", header + B("00 00 05 53"), -1, nullptr},
        {"an integer cut short", header + B("0b 01 00"), -1, nullptr},
        {"a bad option type", header + B("00 00 01 53 12 05 07 00 00 00 00"), -1, "S"},
        {"a 0x00 ends a NUL-terminated member", header + B("00 00 03 61 00 62"), 0, "a"},
    };
    for (const auto &c : cases) {
        dlr_t *d = dlr_create();
        Exact e(c.bytes);
        EXPECT_EQ(storage_unpack_dlr(d, e.p, e.n), c.rc) << c.what;
        // A null expectation means the member must not have been set at all, which is stricter
        // than being empty.
        if (c.sourceaddr) {
            EXPECT_STREQ(d->sourceaddr, c.sourceaddr) << c.what;
        } else {
            EXPECT_EQ(d->sourceaddr, nullptr) << c.what;
        }
        dlr_free(d);
    }
}

// A short text of 65,535 bytes round-trips; a longer one is cut to 65,535
// with a warning naming its field, and the record stays readable.
TEST_F(StorageTest, ShortTextLimit)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    // 65535 is the largest length two bytes can hold. Without the cut, 65536 would be written as
    // length 0 and 100000 as 34464, and the rest of the text would be read as fields.
    for (size_t n : {(size_t)65535, (size_t)65536, (size_t)100000}) {
        dlr_t *d = dlr_create();
        // The filler byte 0x80 cannot be mistaken for the 07 ff ff searched for below, and it
        // would be negative in a signed char.
        std::string text(n, '\x80');
        d->route = xstrndup(text.data(), (int)text.size());
        // Capture starts right before packing and ends right after it, so the comparison sees the
        // writer's messages and nothing from building the report.
        logs.begin();
        std::string bytes = packed([&](vbuf_t *v) { storage_pack_dlr(v, d); });
        std::string log = logs.end();
        dlr_free(d);
        // header, the four TON/NPI fields, the delay fields, then ROUTE
        size_t at = bytes.find(B("07 ff ff"));
        // 07 is the key of ROUTE and ff ff its big-endian length. It must be found for all three
        // sizes, as the two longer texts are cut to the same 65535.
        ASSERT_NE(at, std::string::npos) << n;
        if (n > 65535)
            EXPECT_EQ(log, "storage_addfield2: text of field 7 is " + std::to_string(n) +
                               " bytes long, cut to 65535 bytes\n");
        else
            EXPECT_EQ(log, "");
        dlr_t *back = dlr_create();
        Exact e(bytes);
        ASSERT_EQ(storage_unpack_dlr(back, e.p, e.n), 0) << n;
        EXPECT_EQ(std::string(back->route), std::string(65535, '\x80')) << n;
        dlr_free(back);
    }
}

// ---- reply-address binding -------------------------------------------------------------------

const std::string kGoldenSat = B(
    "08 07 06 05 04 03 02 01"                // expire
    "6a 00 00 00"                            // origmessage_charset 106
    "00 01 00 00 00 78"                      // destination key "x"
    "02 01 00 00 00 6d"                      // MESSAGEID "m"
    "03 02 00 00 00 2b 31"                   // ORIGDESTADDR "+1"
    "04 03 00 00 00 00 80 ff"                // ORIGMESSAGE 00 80 ff
    "05 01 00 00 00 50"                      // pool name "P"
    "09 02 00 00 00 2b 39"                   // SAT_SOURCEADDR "+9"
    "0a 02 00 00 00 2b 35"                   // SOURCEADDR "+5"
    "0c 04 00 00 00 52 65 3a 20"             // SUBJECT "Re: "
    "0d 01 00 00 00 75");                    // USERNAME "u"

TEST_F(StorageTest, ReplyAddressGoldenBytes)
{
    // The record is a 12-byte header, the expiry and the charset, followed by texts with a
    // one-byte key and a little-endian 4-byte length. The destination key "x" and the pool name
    // "P" are not members of the entry: they go to the writer as arguments and come back through
    // two buffers.
    satentry_t *e = satentry_create();
    // Each of the eight bytes is different, so a wrong byte order or a half-width copy shows in
    // the record.
    e->expire = 0x0102030405060708LL;
    e->origmessage_charset = 106;
    vbuf_append(&e->messageid, "m");
    vbuf_append(&e->destaddr, "+1");
    vbuf_setvbuf(&e->origmessage, "\x00\x80\xff", 3);
    vbuf_append(&e->sat_sourceaddr, "+9");
    vbuf_append(&e->sourceaddr, "+5");
    vbuf_setvbuf(&e->subject, "Re: ", 4);
    vbuf_append(&e->username, "u");
    vbuf_setvbuf(&e->route, "", 0); // empty: not written
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_sat(v, e, "x", "P"); })), hex(kGoldenSat));
    satentry_free(e);

    // The buffers start with "old" to show that the reader replaces their content; appending would
    // give "oldP" and "oldx".
    vbuf_t *pool = vb("old"), *dest = vb("old");
    Exact x(kGoldenSat);
    satentry_t *back = storage_unpack_sat(x.p, x.n, pool, dest);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(str(pool), "P");
    EXPECT_EQ(str(dest), "x");
    EXPECT_EQ(back->expire, 0x0102030405060708LL);
    EXPECT_EQ(str(back->origmessage), std::string("\x00\x80\xff", 3));
    // empty texts were never written: optional ones stay absent
    EXPECT_EQ(back->route, nullptr);
    EXPECT_EQ(back->references, nullptr);
    EXPECT_EQ(back->destfullname, nullptr);
    // Packing needs the destination key and the pool name again, so both buffers must live until
    // after this comparison.
    EXPECT_EQ(hex(packed([&](vbuf_t *v) {
                  storage_pack_sat(v, back, vbuf_tostring(dest), vbuf_tostring(pool));
              })),
              hex(kGoldenSat));
    satentry_free(back);
    vbuf_destroy(pool);
    vbuf_destroy(dest);
}

TEST_F(StorageTest, ReplyAddressEdges)
{
    zorvtest::LogCapture logs(XLOG_WARNING);
    const std::string header = kGoldenSat.substr(0, STORAGE_SAT_HEADER);
    // How much follows the last key decides the result. With 0d 01 00 there are bytes but no
    // complete length, and the entry ends normally. With a bare 0d at the end the record counts as
    // corrupt, gives null and is logged. The same goes for a length of 9 with two bytes left. Key
    // 14 (0x0e) ends the entry with success.
    struct Case {
        const char *what;
        std::string bytes;
        bool entry;
        const char *log;
    } cases[] = {
        {"11 bytes", header.substr(0, 11), false, ""},
        {"header only", header, true, ""},
        {"fewer than 4 bytes after a key end the entry", header + B("0a 02 00 00 00 2b 35 0d 01 00"),
         true, ""},
        {"a key above 13 ends the entry", header + B("0a 02 00 00 00 2b 35 0e 01 00 00 00 41"), true,
         ""},
        {"a one-byte key as the last byte", header + B("0a 02 00 00 00 2b 35 0d"), false,
         "storage_unpack_sat: corrupt entry, ignored\n"},
        {"a text longer than the record", header + B("0a 09 00 00 00 2b 35"), false,
         "storage_unpack_sat: corrupt entry, ignored\n"},
    };
    for (const auto &c : cases) {
        Exact e(c.bytes);
        logs.begin();
        // None of these records has a destination-key or pool field, so null is passed for both
        // outputs.
        satentry_t *s = storage_unpack_sat(e.p, e.n, nullptr, nullptr);
        EXPECT_EQ(logs.end(), c.log) << c.what;
        EXPECT_EQ(s != nullptr, c.entry) << c.what;
        // A record of the header alone has no SOURCEADDR, so the text is checked only when fields
        // follow.
        if (s && c.bytes.size() > STORAGE_SAT_HEADER) {
            EXPECT_EQ(str(&s->sourceaddr), "+5") << c.what;
        }
        // s is null in the rejected cases, so this relies on satentry_free accepting null.
        satentry_free(s);
    }
}

// ---- keyword session ---------------------------------------------------------------------------

const std::string kGoldenKws = B(
    "00 e1 f5 05 00 00 00 00"                // expires 100000000
    "10 0e 00 00"                            // lifetime 3600
    "01 00 00 00"                            // load-balanced
    "00 01 00 00 00 44"                      // destaddr "D"
    "02 01 00 00 00 53"                      // sourceaddr "S"
    "04 01 00 00 00 75"                      // the target's user "u"
    "03 01 00 00 00 41  03 01 00 00 00 42"   // connectors A, B
    "01 16 01 01 00 00 00 7a"                // option USERNAME "z"
    "01 ff 00 00 01 00 00 09 00 00 00");     // option 256 = 9

TEST_F(StorageTest, KeywordSessionGoldenBytes)
{
    // Both connectors have to exist before the record is read, because it names them as "A" and
    // "B" and the reader leaves out names it cannot find.
    connector_t *a = make("A");
    connector_t *b = make("B");
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    s->expires = 100000000;
    s->lifetime = 3600;
    s->target->lb = 1;
    s->destaddr = xstrdup("D");
    s->sourceaddr = xstrdup("S");
    // The target may already own a user name, so it is released before the pointer is overwritten.
    zorv_free(s->target->username);
    s->target->username = xstrdup("u");
    pbuf_append(s->target->outs, a);
    pbuf_append(s->target->outs, b);
    // Each target option is stored under key 01 in the message-entry encoding. USERNAME (22, hex
    // 16) fits the one-byte key, while 256 needs the long form ff 00 00 01 00.
    pbuf_append(s->target->options, qap_option_create_string(QAP_OPTION_USERNAME, "z", 1));
    pbuf_append(s->target->options, qap_option_create_int(256, 9));
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_kwsession(v, s); })), hex(kGoldenKws));
    kwsession_free2(s, 0);

    Exact e(kGoldenKws);
    kwsession_t *back = storage_unpack_kwsession(e.p, e.n);
    ASSERT_NE(back, nullptr);
    // The session built above was filled with pbuf_append, so the recorded rle_addout calls come
    // from the reader. Their order has to match the order of the names in the record.
    auto calls = neighbours().calls("rle_addout");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].args.find("\"A\""), std::string::npos) << calls[0].args;
    EXPECT_NE(calls[1].args.find("\"B\""), std::string::npos) << calls[1].args;
    EXPECT_EQ(back->target->lb, 1);
    EXPECT_EQ(pbuf_size(back->target->outs), 2);
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_kwsession(v, back); })), hex(kGoldenKws));
    kwsession_free2(back, 0);
}

TEST_F(StorageTest, KeywordSessionEdges)
{
    const std::string header = kGoldenKws.substr(0, STORAGE_KWSESSION_HEADER);
    // This reader is more lenient at the end than the reply-address one: a bare last key stops it
    // with success. A text that runs past the record or an unreadable option still rejects the
    // whole session. In the last case the name "Z" is skipped and reading goes on, as the destaddr
    // "D" behind it shows.
    struct Case {
        const char *what;
        std::string bytes;
        bool session;
        const char *destaddr;
    } cases[] = {
        {"15 bytes", header.substr(0, 15), false, nullptr},
        {"header only", header, true, nullptr},
        {"a one-byte key as the last byte stops with success", header + B("00 01 00 00 00 44 02"),
         true, "D"},
        {"another key stops with success", header + B("00 01 00 00 00 44 07 01 00 00 00 41"), true,
         "D"},
        {"a text longer than the record", header + B("00 05 00 00 00 44"), false, nullptr},
        {"an unreadable option", header + B("00 01 00 00 00 44 01 16 09"), false, nullptr},
        {"an unknown name is left out", header + B("03 01 00 00 00 5a 00 01 00 00 00 44"), true,
         "D"},
    };
    for (const auto &c : cases) {
        Exact e(c.bytes);
        kwsession_t *s = storage_unpack_kwsession(e.p, e.n);
        EXPECT_EQ(s != nullptr, c.session) << c.what;
        if (s) {
            if (c.destaddr) {
                EXPECT_STREQ(s->destaddr, c.destaddr) << c.what;
            }
            // This test creates no connectors, so the list of outputs has to stay empty even where
            // a name was stored.
            EXPECT_EQ(pbuf_size(s->target->outs), 0) << c.what;
        }
        kwsession_free2(s, 0);
    }
}

// ---- route-log info, connector state -------------------------------------------------------

TEST_F(StorageTest, RouteLogInfoGoldenBytes)
{
    // There is no header and no type byte here. The key decides the form: 5d has eight bytes, 3d
    // has four, and 16 has a 4-byte length with its text.
    const std::string golden = B("5d 00 00 00 00 01 00 00 00"  // STARTSECS 2^32
                                 "3d 05 00 00 00"              // STATUS 5
                                 "16 03 00 00 00 62 6f 62");   // USERNAME "bob"
    qeinfo_t q;
    qeinfo_init(&q);
    q.startsecs = (time_t)0x100000000LL;
    q.status = 5;
    vbuf_append(&q.username, "bob");
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_qeinfo(v, &q); })), hex(golden));
    EXPECT_EQ(packed([&](vbuf_t *v) { storage_pack_qeinfo(v, nullptr); }), "");

    qeinfo_t back;
    qeinfo_init(&back);
    // The old name is longer than "bob", so a reader that appended or left a tail behind would
    // fail the comparison below.
    vbuf_append(&back.username, "previous");
    Exact e(golden);
    ASSERT_EQ(storage_unpack_qeinfo(&back, e.p, e.n), 0);
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_qeinfo(v, &back); })), hex(golden));
    EXPECT_EQ(storage_unpack_qeinfo(nullptr, e.p, e.n), -1);
    // Without its last byte the text claims three bytes and has two, which is an error. The
    // unknown key 07 in the next record merely ends the reading, with 0.
    Exact cut(golden.substr(0, golden.size() - 1));
    EXPECT_EQ(storage_unpack_qeinfo(&back, cut.p, cut.n), -1);
    Exact other(B("3d 05 00 00 00 07 00"));
    EXPECT_EQ(storage_unpack_qeinfo(&back, other.p, other.n), 0);
    qeinfo_destroy(&q);
    qeinfo_destroy(&back);
}

TEST_F(StorageTest, ConnectorState)
{
    connectorstate_t st{1};
    EXPECT_EQ(hex(packed([&](vbuf_t *v) { storage_pack_connectorstate(v, &st); })),
              "00 01 00 00 00");
    // Flags of 0 are stored as no bytes at all, and the empty record among the cases below reads
    // back as 0 with success.
    st.flags = 0;
    EXPECT_EQ(packed([&](vbuf_t *v) { storage_pack_connectorstate(v, &st); }), "");
    // A flags field is the key 00 and four bytes, so 00 01 00 00 is one byte short: it gives -1
    // and leaves the flags untouched. An unknown key such as 05 ends the reading with success, and
    // flags read before it are kept, as 0x7fffffff shows.
    struct Case {
        std::string bytes;
        int rc;
        int flags;
    } cases[] = {
        {B("00 01 00 00 00"), 0, 1},
        {B(""), 0, 0},
        {B("00 01 00 00"), -1, 0},
        {B("00"), -1, 0},
        {B("05 00"), 0, 0},
        {B("00 ff ff ff 7f 05 00"), 0, 0x7fffffff},
    };
    for (const auto &c : cases) {
        connectorstate_t s{0};
        Exact e(c.bytes);
        EXPECT_EQ(storage_unpack_connectorstate(e.p, e.n, &s), c.rc) << hex(c.bytes);
        EXPECT_EQ(s.flags, c.flags) << hex(c.bytes);
    }
}

// ---- keyword-store entries -----------------------------------------------------------------------

const std::string kGoldenKwEntries = B(
    "01 01 00 00 00 31"                      // ID "1"
    "a3 01 00 00 00 6b"                      // MESSAGEIDIN "k"
    "08 01 00 00 00 53"                      // key 8: the outgoing source "S"
    "02 01 00 00 00 44"                      // key 2: the outgoing destination "D"
    "40 01 00 00 00 6f"                      // SMSCID "o"
    "13 01 00 00 00 33"                      // DLR "3"
    "5f 0a 00 00 00 31 37 30 30 30 30 30 30 30 30" // ENDSECS "1700000000"
    "00 01 00 00 00 58"                      // end of the entry
    "01 01 00 00 00 32"                      // ID "2"; dlr -1 and sent_at 0 not written
    "00 01 00 00 00 58");

TEST_F(StorageTest, KeywordStoreGoldenBytes)
{
    // The key "S-D" is not part of the record; the reader gets it as an argument and puts it on
    // each entry. dlr and sent_at are stored as decimal text, so 1700000000 becomes ten digits
    // behind the length 0a.
    kwentry_t *one = kwentry_create_with_key("S-D");
    one->qeid_s = xstrdup("1");
    one->kw = xstrdup("k");
    one->source_out = xstrdup("S");
    one->dest_out = xstrdup("D");
    one->kw_out = xstrdup("o");
    one->dlr = 3;
    one->sent_at = 1700000000;
    kwentry_t *two = kwentry_create();
    two->qeid_s = xstrdup("2");
    // With -1 the writer leaves the DLR field out, so this entry consists of its ID and the end
    // mark.
    two->dlr = -1;
    EXPECT_EQ(hex(packed([&](vbuf_t *v) {
                  storage_pack_kwentry(v, one);
                  storage_pack_kwentry(v, two);
              })),
              hex(kGoldenKwEntries));
    kwentry_free(one);
    kwentry_free(two);

    Exact e(kGoldenKwEntries);
    pbuf_t *list = storage_unpack_kwstore_entries(e.p, e.n, "S-D");
    ASSERT_EQ(pbuf_size(list), 2);
    kwentry_t *a = (kwentry_t *)pbuf_getat(list, 0);
    kwentry_t *b = (kwentry_t *)pbuf_getat(list, 1);
    EXPECT_STREQ(a->key, "S-D");
    EXPECT_STREQ(a->qeid_s, "1");
    EXPECT_STREQ(a->source_out, "S");
    EXPECT_STREQ(a->dest_out, "D");
    EXPECT_STREQ(a->kw_out, "o");
    EXPECT_EQ(a->dlr, 3);
    EXPECT_EQ(a->sent_at, 1700000000);
    EXPECT_STREQ(b->qeid_s, "2");
    EXPECT_STREQ(b->key, "S-D");
    // a and b point at entries held by the list, so they are checked before this call and are not
    // freed separately.
    pbuf_free(list);
    // A length of 0 gives null, not an empty list. A record that has bytes but no finished entry
    // gives a list of size 0, as the edge cases show.
    EXPECT_EQ(storage_unpack_kwstore_entries(e.p, 0, "S-D"), nullptr);
}

TEST_F(StorageTest, KeywordStoreEdges)
{
    // The last 12 bytes are the second entry: six for its ID and six for its end mark. What
    // remains is one finished entry with dlr 3.
    const std::string first = kGoldenKwEntries.substr(0, kGoldenKwEntries.size() - 12);
    // An entry counts only once its end mark (key 00) has been read; damage after that ends the
    // list but keeps finished entries. Every field has a length, so the unknown key 63 can be
    // stepped over. Reading past the field would turn "7" into 79, and twelve nines, beyond an
    // int, become 2147483647. An entry without a DLR field reads as 0.
    struct Case {
        const char *what;
        std::string bytes;
        int entries;
        int dlr; // of the first entry
    } cases[] = {
        {"an unterminated last entry is left out", first + B("01 01 00 00 00 32"), 1, 3},
        {"a cut text ends the list", first + B("01 05 00 00 00 32"), 1, 3},
        {"a one-byte key at the end", first + B("01"), 1, 3},
        // the DLR text "7" is followed by a field whose key byte is '9':
        // the number ends with its field
        {"numbers are read within their field", B("13 01 00 00 00 37 39 01 00 00 00 39 00 01 00 00 00 58"),
         1, 7},
        {"a number that is the last byte of the record", B("13 01 00 00 00 37"), 0, 0},
        {"numbers saturate", B("13 0c 00 00 00 39 39 39 39 39 39 39 39 39 39 39 39 00 01 00 00 00 58"),
         1, 2147483647},
        {"a negative number", B("13 02 00 00 00 2d 31 00 01 00 00 00 58"), 1, -1},
        {"an unknown key is skipped", B("63 01 00 00 00 41 00 01 00 00 00 58"), 1, 0},
    };
    for (const auto &c : cases) {
        Exact e(c.bytes);
        pbuf_t *list = storage_unpack_kwstore_entries(e.p, e.n, "k");
        ASSERT_NE(list, nullptr) << c.what;
        EXPECT_EQ(pbuf_size(list), c.entries) << c.what;
        // With no finished entry there is nothing at index 0, and the dlr column of that case is
        // not used.
        if (c.entries > 0) {
            EXPECT_EQ(((kwentry_t *)pbuf_getat(list, 0))->dlr, c.dlr) << c.what;
        }
        pbuf_free(list);
    }
}

// ---- damaged records ---------------------------------------------------------------------------

// Every prefix and every single-byte change of every fixture decodes to a
// result or to the reader's error, within the record's bytes.
TEST_F(StorageTest, PrefixesAndByteChanges)
{
    // Damaged records make the readers log. The messages are captured for the whole run, and their
    // text is not checked.
    zorvtest::LogCapture quiet(XLOG_ERROR);
    // With both connectors known, the undamaged names in the keyword-session record are resolved,
    // so the path that adds outputs is run as well.
    make("A");
    make("B");
    // Gives the readers one common shape. Each lambda creates what its reader needs and releases
    // the result, so one call leaves nothing behind for the next.
    struct Reader {
        const char *name;
        std::string golden;
        std::function<void(const char *, int)> read;
    } readers[] = {
        {"message entry", kGoldenQe.substr(4),
         [](const char *p, int n) {
             QE *qe = qe_create_at2(0, 0);
             qe_unpack_options(qe, p, n);
             qe_free(qe);
         }},
        {"delivery report", kGoldenDlr,
         [](const char *p, int n) {
             dlr_t *d = dlr_create();
             int rc = storage_unpack_dlr(d, p, n);
             // Whatever the bytes are, a report shorter than its fixed header must be refused.
             // This is the one result checked here; for the rest the test relies on the
             // sanitizers.
             if (n < STORAGE_DLR_HEADER) {
                 EXPECT_EQ(rc, -1);
             }
             dlr_free(d);
         }},
        {"reply address", kGoldenSat,
         [](const char *p, int n) {
             vbuf_t *pool = vbuf_create(0, 0), *dest = vbuf_create(0, 0);
             satentry_free(storage_unpack_sat(p, n, pool, dest));
             vbuf_destroy(pool);
             vbuf_destroy(dest);
         }},
        {"keyword session", kGoldenKws,
         [](const char *p, int n) { kwsession_free2(storage_unpack_kwsession(p, n), 0); }},
        {"route-log info",
         B("5d 00 00 00 00 01 00 00 00 3d 05 00 00 00 16 03 00 00 00 62 6f 62"),
         [](const char *p, int n) {
             qeinfo_t q;
             qeinfo_init(&q);
             storage_unpack_qeinfo(&q, p, n);
             qeinfo_destroy(&q);
         }},
        {"connector state", B("00 01 00 00 00"),
         [](const char *p, int n) {
             connectorstate_t s{0};
             storage_unpack_connectorstate(p, n, &s);
         }},
        {"keyword-store entries", kGoldenKwEntries,
         [](const char *p, int n) { pbuf_free(storage_unpack_kwstore_entries(p, n, "k")); }},
    };
    quiet.begin();
    for (auto &r : readers) {
        SCOPED_TRACE(r.name);
        // The range includes length 0 and the full length, so the empty record and the unchanged
        // fixture are both read.
        for (size_t len = 0; len <= r.golden.size(); len++) {
            Exact e(r.golden.substr(0, len));
            r.read(e.p, e.n);
        }
        for (size_t at = 0; at < r.golden.size(); at++) {
            // Each position takes these six values in turn. They lie at the limits that matter to
            // the readers: zero lengths and end marks, the sign bit, and 0xfe and 0xff around the
            // mark of the long key. In the top byte of a length, 0x7f makes it close to 2^31 and
            // 0x80 makes it negative if read as signed.
            for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
                std::string changed = r.golden;
                // A value equal to the present byte would repeat the unchanged record, which the
                // prefix loop has already read at full length.
                if ((unsigned char)changed[at] == v)
                    continue;
                changed[at] = (char)v;
                Exact e(changed);
                r.read(e.p, e.n);
            }
        }
    }
    quiet.end();
}

} // namespace
