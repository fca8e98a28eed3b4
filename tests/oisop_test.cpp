// The OIS frame and field codec: byte-exact frames of the operations the
// gateway sends (LOGIN, the submit forms, DELIVERSM and the responses, the
// address bytes), the text escapes and septet packing, the decoding tables
// over loopback TCP (every operation the gateway reads, 4-byte values with
// the top bit set kept as data, short addresses), fields that run short
// with their ERROR lines, cut headers and data parts with the session kept,
// and the names.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector.h"
#include "connectorutil.h"
#include "db.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "ois-op.h"
#include "qap.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using zorvtest::TcpPair;
using namespace std::string_literals;

// An empty buffer may have a null pointer, which std::string must not be given, so the empty
// literal stands in. The length comes from the buffer, so zero bytes inside the value are kept.
std::string str(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// The size is passed along with the bytes, so a value with zero bytes in it, like the "46\0\0" of
// the log test, arrives whole.
void set(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// The n low bytes of v, least significant first, the order of every number in a frame: le(0xbeef,
// 2) gives ef be. Higher bytes are dropped without notice.
std::string le(uint32_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (char)((v >> (8 * i)) & 0xff);
    return s;
}

// a frame as the peer writes it, independently of the codec
std::string frame(uint32_t trn, int isresult, int operation, const std::string &data,
                  int datalen = -1)
{
    // Ten bytes of header: number (4), result flag, operation, two zero bytes, data length (2). A
    // datalen of -1 takes the real size; any other value is written as given, so a test can
    // announce more than it sends, as data_part_short does with 10 for 3 bytes.
    return le(trn, 4) + (char)isresult + (char)operation + std::string(2, '\0') +
           le(datalen < 0 ? (uint32_t)data.size() : (uint32_t)datalen, 2) + data;
}

// The length byte counts the type and plan bytes as well as the characters: 9 for the seven digits
// of 4670123, 2 for an empty address. It is not derived from chars, so that a test can also write
// one that doesn't match.
std::string addr(int l, int ton, int npi, const std::string &chars)
{
    return std::string(1, (char)l) + (char)ton + (char)npi + chars;
}

// An operation together with the buffer it works on, cleared when it leaves scope. Copying is
// deleted because the record holds pointers into itself: a copy's short text would still point at
// the sm_text_store of the original.
struct Op {
    char buf[OIS_READBUF_SIZE];
    ois_op_t op;
    Op() { ois_op_init(&op, buf, sizeof buf); }
    ~Op() { ois_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    ois_op_t *operator->() { return &op; }
    ois_op_t *get() { return &op; }
};

// Besides returning the frame, encoding fills header.datalen and the data member of op. The PDU
// log tests call it for that alone, so that the dumped line shows the real length.
std::string encode(ois_op_t *op)
{
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(op, &out);
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

std::string option(const ois_op_t *op, int key)
{
    int len = 0;
    const char *v = qap_oh_get2(&op->oh, key, &len);
    return v ? std::string(v, (size_t)len) : std::string("<none>");
}

// What a 14-character time field holds on the wire when no time was set: zero bytes, not the digit
// '0'.
const std::string kZeros14(14, '\0');

// ---- encoding ---------------------------------------------------------------------------------

TEST(OisEncode, FramesOfTheOperationsSent)
{
    // The expected data parts are spelled out byte by byte, not built with the codec, so a mistake
    // made alike in encoding and decoding still shows.
    const struct {
        const char *name;
        int zorv_op;
        std::function<void(ois_op_t *)> fill;
        std::string data; // the data part the frame must carry
    } cases[] = {
        {"login", OIS_OP_LOGIN,
         [](ois_op_t *op) {
             set(&op->username, "abc");
             set(&op->password, "xy    ");
         },
         "\x03" "abcxy    "},
        {"login_user_cut_to_16", OIS_OP_LOGIN,
         [](ois_op_t *op) {
             set(&op->username, std::string(20, 'u'));
             set(&op->password, "secret");
         },
         "\x10" + std::string(16, 'u') + "secret"},
        {"submit_resp_accepted", OIS_OP_SUBMITSM_RESP,
         [](ois_op_t *op) {
             // Only RESULT 0 is followed by the reference number and the time. The refused case
             // below, with result 3, is a single byte long.
             op->result = 0;
             op->smsc_ref_no = 0x01020304;
         },
         std::string(1, '\0') + "\x04\x03\x02\x01" + kZeros14},
        {"submit_resp_accept_time_cut", OIS_OP_EXTSUBMITSM_RESP,
         [](ois_op_t *op) {
             // The time set here has 16 digits and the field 14, so the last two are cut off:
             // 2026121422000099 leaves as 20261214220000.
             op->result = 0;
             op->smsc_ref_no = 0xfffffffe;
             set(&op->accept_time, "2026121422000099");
         },
         std::string(1, '\0') + "\xfe\xff\xff\xff" + "20261214220000"},
        {"submit_resp_refused", OIS_OP_SUBMITSM_RESP, [](ois_op_t *op) { op->result = 3; },
         "\x03"},
        {"deliver_resp", OIS_OP_DELIVERSM_RESP, [](ois_op_t *op) { op->result = 0; },
         std::string(1, '\0')},
        {"login_resp", OIS_OP_LOGIN_RESP, [](ois_op_t *op) { op->result = 1; }, "\x01"},
        {"login_resp_no_result", OIS_OP_LOGIN_RESP, [](ois_op_t *) {}, ""},
        {"retrieverequest_resp", OIS_OP_RETRIEVEREQUEST_RESP, [](ois_op_t *) {}, ""},
        {"submit", OIS_OP_SUBMITSM,
         [](ois_op_t *op) {
             set(&op->msisdn, "4670123");
             // The type goes out in the upper half of its byte with the top bit set: international
             // (1) becomes 0x90, national (2) becomes 0xa0. An unset type is written as 0.
             op->dest_addr_ton = QAP_ADDRTON_INTERNATIONAL;
             op->dest_addr_npi = 1;
             op->sme_ref_no = 5;
             op->priority = 1;
             set(&op->orig_addr, "123");
             // The validity type decides what follows it: 2 brings one byte of relative validity,
             // here 167 = 0xa7, 1 brings a 14-character absolute time, and 0 brings nothing, as in
             // the next case.
             op->vp_type = 2;
             op->vp_relative = 167;
             op->dcs = 4;
             op->status_report_request = 0;
             op->protocol_id = 0;
             op->submission_options = 0x02;
             ois_set_message(op, nullptr, 0, "hi", 2, 0);
             op->sub_logical_sme_number = 0x0102;
         },
         addr(9, '\x90', 1, "4670123") + std::string(1, '\0') + "\x05\0\0\0"s.substr(0, 4) +
             "\x01" + addr(5, 0, 0, "123") + "\x02\xa7\x04" + std::string(2, '\0') + "\x02" +
             "\x02\x02hi" + "\x02\x01"},
        {"submit_unset_numbers_vp_none", OIS_OP_SUBMITSM,
         [](ois_op_t *op) {
             set(&op->msisdn, "4670123");
             // All but the address and the text is left unset here. Members whose unset value is
             // -1, such as priority and protocol_id, go out as ff, or ff ff for the two-byte one,
             // while the dcs byte goes out as 0. Both size bytes are 2, as the one-byte header
             // counts with the text.
             ois_set_message(op, "\x05", 1, "a", 1, 0);
         },
         addr(9, 0, 0, "4670123") + std::string(5, '\0') + "\xff" + addr(2, 0, 0, "") +
             std::string(1, '\0') /*vptype*/ + std::string(1, '\0') /*dcs*/ +
             "\xff\xff\xff" /*srr pid options*/ + "\x02\x02\x05" "a" + "\xff\xff"},
        {"extsubmit", OIS_OP_EXTSUBMITSM,
         [](ois_op_t *op) {
             set(&op->msisdn, "1");
             op->priority = 0;
             op->status_report_request = 1;
             op->protocol_id = 0;
             op->submission_options = 0;
             // This form ends in a four-byte field where the plain submit has the two-byte
             // sub-logical number; 0x11223344 leaves as 44 33 22 11.
             op->optional_field_ind = 0x11223344;
         },
         addr(3, 0, 0, "1") + std::string(6, '\0') + addr(2, 0, 0, "") +
             std::string(2, '\0') + "\x01" + std::string(2, '\0') + "\xff" + std::string(1, '\0') +
             "\x44\x33\x22\x11"},
        {"deliver", OIS_OP_DELIVERSM,
         [](ois_op_t *op) {
             set(&op->msisdn, "4670123");
             op->dest_addr_ton = QAP_ADDRTON_INTERNATIONAL;
             op->dest_addr_npi = 1;
             op->smsc_ref_no = 7;
             set(&op->orig_addr, "99");
             op->orig_addr_ton = QAP_ADDRTON_NATIONAL;
             op->orig_addr_npi = 9;
             op->protocol_id = 0;
             op->additional_info = 1;
             ois_set_message(op, nullptr, 0, "a~b", 3, 1);
             set(&op->accept_time, "00000000000000");
             set(&op->invoke_time, "00000000000000");
         },
         addr(9, '\x90', 1, "4670123") + "\x07\0\0\0"s.substr(0, 4) + addr(4, '\xa0', 9, "99") +
             std::string(2, '\0') + "\x01" + "\x04" /*SMTEXTSIZEC*/ + "\x04" /*octets*/ +
             "\x61\xae\x5f\x0c" + "00000000000000" + "00000000000000"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Op op;
        op->header.trn = 0x01020304;
        op->header.zorv_op = (int8_t)k.zorv_op;
        k.fill(op.get());
        const std::string got = encode(op.get());
        // The internal number is the wire operation plus 100 for a response: 115 is written as
        // flag 1 and operation 15.
        const std::string want = frame(0x01020304, k.zorv_op >= 100 ? 1 : 0, k.zorv_op % 100,
                                       k.data);
        EXPECT_EQ(got, want);
        // The encoder must leave the length and the data part in the record too, since the PDU log
        // prints its datalen from there.
        EXPECT_EQ(op->header.datalen, k.data.size());
        EXPECT_EQ(str(op->data), k.data);
    }
}

// ---- message text -----------------------------------------------------------------------------

std::string escaped(const std::string &s)
{
    vbuf_t v;
    vbuf_init0(&v);
    ois_encode_message(&v, s.data(), (int)s.size());
    std::string r = str(v);
    vbuf_freeptr(&v);
    return r;
}

// The decoder writes its result over its input and returns the new length, which is never more
// than the old one. The string is therefore taken by value and cut to that length afterwards.
std::string decoded(std::string s)
{
    int n = ois_decode_message(s.data(), (int)s.size());
    return s.substr(0, (size_t)n);
}

// Control characters become ^ and the character 0x40 above (0x1f gives ^_), 0x80 to 0x9f become ~
// and the one 0x40 below, and 0xa0 to 0xfe become ` and the one 0x80 below. The four escape
// characters take a backslash. 0x7f and 0xff fall outside these sums and have the forms ^~ and ~~.
TEST(OisMessage, EscapesBothWays)
{
    const struct {
        std::string plain, esc;
    } classes[] = {
        {"a~b", "a\\~b"},     {std::string(1, '\0'), "^@"}, {"\x1f", "^_"},
        {"\\^`~", "\\\\\\^\\`\\~"}, {"\x7f", "^~"},      {"\x80", "~@"},
        {"\x9f", "~_"},       {"\xa0", "` "},             {"\xfe", "`~"},
        {"\xff", "~~"},       {"Az 09", "Az 09"},
    };
    for (const auto &k : classes) {
        SCOPED_TRACE(k.esc);
        EXPECT_EQ(escaped(k.plain), k.esc);
        EXPECT_EQ(decoded(k.esc), k.plain);
    }
    // every byte value comes back as itself
    std::string all;
    for (int c = 0; c < 256; c++)
        all += (char)c;
    EXPECT_EQ(decoded(escaped(all)), all);

    // an escape character that ends the text stands for itself, and
    // nothing past the text is read
    for (const char *tail : {"\\", "^", "`", "~"}) {
        SCOPED_TRACE(tail);
        const std::string s = std::string("ab") + tail;
        // The string's own storage ends in a zero byte, so reading one byte too far there would go
        // unnoticed. This copy has exactly the size of the text.
        auto heap = std::make_unique<char[]>(s.size()); // ASan sees a read past it
        memcpy(heap.get(), s.data(), s.size());
        int n = ois_decode_message(heap.get(), (int)s.size());
        EXPECT_EQ(std::string(heap.get(), (size_t)n), s);
    }
    // A null text decodes to nothing, whatever length is passed with it.
    EXPECT_EQ(ois_decode_message(nullptr, 3), 0);
}

TEST(OisMessage, RawAndPackedForms)
{
    Op raw;
    // Without packing, header and text are joined as they are and the character count is simply
    // their octets: 2 + 3 = 5.
    ois_set_message(raw.get(), "\x05\x00", 2, "hey", 3, 0);
    EXPECT_EQ(str(raw->sm_text), std::string("\x05\x00hey", 5));
    EXPECT_EQ(raw->sm_text_size_c, 5);

    // The count is taken after escaping and includes the header. In udh_escaped_too the six header
    // bytes are all control characters and take two characters each, so 12 + 2 for "hi" makes 14.
    const struct {
        const char *name;
        std::string udh, text;
        int chars;
    } cases[] = {
        {"tilde", "", "a~b", 4},
        {"udh_escaped_too", std::string("\x05\x00\x03\x01\x02\x01", 6), "hi", 14},
        {"every_class", "", std::string("\x01\\\x7f\x85\xb0\xff", 6), 12},
        {"long", "", std::string(600, 'x') + "\xe9", 602},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Op op;
        ois_set_message(op.get(), k.udh.data(), (int)k.udh.size(), k.text.data(),
                        (int)k.text.size(), 1);
        EXPECT_EQ(op->sm_text_size_c, k.chars);
        // Seven bits a character, rounded up to whole octets: 14 characters are 98 bits and need
        // 13 octets, since (98 + 7) / 8 = 13.
        EXPECT_EQ(op->sm_text.len, (size_t)(7 * k.chars + 7) / 8);
        vbuf_t out;
        vbuf_init0(&out);
        // Unpacking also undoes the escapes, so the result is the length of the original header
        // and text, not the character count.
        EXPECT_EQ(ois_unpack_message(op.get(), &out), (int)(k.udh.size() + k.text.size()));
        EXPECT_EQ(str(out), k.udh + k.text);
        vbuf_freeptr(&out);
    }

    // a character count beyond the octets: 8 characters per 7 octets at most
    Op op;
    ois_set_message(op.get(), nullptr, 0, "abcdefgh", 8, 1);
    ASSERT_EQ(op->sm_text.len, 7u);
    // The count is one byte set by the peer and need not fit the octets. Seven octets hold 56
    // bits, so 8 characters are all that may be read, whatever the count says.
    op->sm_text_size_c = 255;
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(ois_unpack_message(op.get(), &out), 8);
    EXPECT_EQ(str(out), "abcdefgh");
    set(&op->sm_text, "abc");
    // Three octets are 24 bits, room for three whole septets; the count of 255 from above still
    // stands in the record.
    EXPECT_LE(ois_unpack_message(op.get(), &out), 3);
    vbuf_freeptr(&out);
}

// ---- one instance over loopback ---------------------------------------------------------------

class OisConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    // Brings up one connector with one instance and puts our end of a TCP pair in place of the
    // instance's connection. Without a pair the slot is left alone, and each test stops at its
    // first check of the peer socket.
    void SetUp() override
    {
        connector_init();
        c_ = connector_create("ois-reader");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_OIS;
        connector_add(c_);
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
        cc_ = connector_createchild(c_);
        pair_ = std::make_unique<TcpPair>();
        if (pair_->ours >= 0) {
            close_fd();
            fd_fb_create(cc_->FD, pair_->ours);
        }
    }

    // The connection goes before the connectors are released, because it is reached through cc_,
    // which goes with them.
    void TearDown() override
    {
        close_fd();
        zorvtest::release_connectors();
    }

    void close_fd()
    {
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
    }

    // Nothing reads while this writes, as the test has one thread, so the bytes have to fit the
    // socket's buffers. A failed ASSERT here leaves only this helper: the test is marked as failed
    // but runs on.
    void send_bytes(const std::string &s)
    {
        ASSERT_EQ(write(pair_->peer, s.data(), s.size()), (ssize_t)s.size());
    }

    // Each call gets a deadline of its own, in tenths of a second: 30 for a frame that is there, 3
    // where the read is expected to run out of time.
    int read(ois_op_t *op, int tenths)
    {
        deadline_t dl;
        deadline_init(tenths, &dl);
        return ois_read_operation(cc_, op, &dl);
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::unique_ptr<TcpPair> pair_;
};

// Data parts of every table, each followed on the wire by a DELIVERSM_RESP
// that must decode next: a decoded operation leaves nothing of its frame
// behind.
TEST_F(OisConnection, DecodingTables)
{
    ASSERT_GE(pair_->peer, 0);
    using Check = std::function<void(ois_op_t *)>;
    const struct {
        const char *name;
        int isresult, operation;
        std::string data;
        Check check;
    } cases[] = {
        {"login", 0, 13, "\x03" "abcsecret",
         [](ois_op_t *op) {
             EXPECT_EQ(str(op->username), "abc");
             EXPECT_EQ(str(op->password), "secret");
         }},
        {"login_length_zero", 0, 13, std::string("\0user\0", 6) + "secret",
         [](ois_op_t *op) {
             // A length byte of 0 means the user name runs up to the next zero byte, here four
             // characters. The password then takes its six characters.
             EXPECT_EQ(str(op->username), "user");
             EXPECT_EQ(str(op->password), "secret");
         }},
        {"login_resp", 1, 13, "\x01", [](ois_op_t *op) { EXPECT_EQ(op->result, 1); }},
        {"login_resp_without_result", 1, 13, "", [](ois_op_t *op) { EXPECT_EQ(op->result, -1); }},
        {"extsubmit_not_decoded", 0, 15, addr(3, '\x90', 1, "1") + "junk",
         [](ois_op_t *op) {
             // An extended submit is accepted, but its fields are not taken apart: the record
             // keeps the raw data part, 4 bytes of address and 4 of "junk".
             EXPECT_EQ(op->msisdn.len, 0u);
             EXPECT_EQ(op->oh.noptions, 0);
             EXPECT_EQ(op->data.len, 8u);
         }},
        {"statusreport_ignored", 0, 4, "xyz", [](ois_op_t *op) { EXPECT_EQ(op->oh.noptions, 0); }},
        {"submit", 0, 0,
         addr(9, '\x90', 1, "4670123") + "\x01" + le(0xfffffffe, 4) + "\x02" +
             addr(4, '\xa0', 9, "99") + "\x01" + "26121422000000" + "\x04\x01\x7f\x02" + "\x02" +
             "\x02hi" + le(0xbeef, 2),
         [](ois_op_t *op) {
             EXPECT_EQ(str(op->msisdn), "4670123");
             EXPECT_EQ(op->dest_addr_ton, 1);
             EXPECT_EQ(op->dest_addr_npi, 1);
             EXPECT_EQ(str(op->orig_addr), "99");
             EXPECT_EQ(op->orig_addr_ton, 2);
             EXPECT_EQ(op->orig_addr_npi, 9);
             EXPECT_EQ(op->priority, 2);
             EXPECT_EQ(op->vp_type, 1);
             // A decoded absolute time is found among the options, while the type that announced
             // it is in vp_type.
             EXPECT_EQ(option(op, OIS_VPABS), "26121422000000");
             EXPECT_EQ(op->dcs, 4);
             EXPECT_EQ(op->status_report_request, 1);
             EXPECT_EQ(op->protocol_id, 0x7f);
             EXPECT_EQ(op->submission_options, 2);
             EXPECT_EQ(op->sm_text_size_c, 2);
             EXPECT_EQ(str(op->sm_text), "hi");
             // sent-only members stay as they were; the values are options
             EXPECT_EQ(op->sme_ref_no, 0u);
             // Read as a 64-bit number, because 0xfffffffe does not fit an int and would come back
             // as -2.
             EXPECT_EQ(qap_oh_getint64(&op->oh, OIS_SMEREFNO, -1), 0xfffffffeLL);
             EXPECT_EQ(qap_oh_getint(&op->oh, OIS_DUPMSGBEHAVIOR, -1), 1);
             EXPECT_EQ(qap_oh_getint(&op->oh, OIS_SUBLOGICALSMENUMBER, -1), 0xbeef);
         }},
        {"submit_vprel_and_short_addresses", 0, 0,
         addr(0, 0, 0, "").substr(0, 1) + "\x00"s + le(1, 4) + "\x00"s +
             std::string("\x01" "X", 2) + "\x02\xa7" + std::string(4, '\0') + "\x00\x00\x00"s + le(0, 2),
         [](ois_op_t *op) {
             // An address shorter than its type and plan bytes is consumed and counts as not
             // given: the first has length 0, the second length 1 with the single byte X. Type and
             // plan keep their unset values, and the fields after it are still read from the right
             // place.
             EXPECT_EQ(op->msisdn.len, 0u);
             EXPECT_EQ(op->dest_addr_ton, QAP_ADDRTON_NOT_SET);
             EXPECT_EQ(op->dest_addr_npi, -1);
             EXPECT_EQ(op->orig_addr.len, 0u);
             EXPECT_EQ(op->orig_addr_ton, QAP_ADDRTON_NOT_SET);
             EXPECT_EQ(op->vp_type, 2);
             // The byte 0xa7 has to come back as 167 and not as a negative number.
             EXPECT_EQ(op->vp_relative, 0xa7);
             EXPECT_EQ(op->sm_text.len, 0u);
         }},
        {"deliver", 0, 9,
         addr(9, '\x90', 1, "4670123") + le(0x80000005, 4) + addr(4, 0, 0, "99") +
             "\x00\x00\x01\x04\x04\x61\xae\x5f\x0c"s + "20261214220000" + "20261214220001",
         [](ois_op_t *op) {
             EXPECT_EQ(op->smsc_ref_no, 0x80000005u);
             EXPECT_EQ(op->additional_info, 1);
             // Type and plan bytes that are present but zero decode to 0, which differs from the
             // unset values an address without these bytes leaves.
             EXPECT_EQ(op->orig_addr_ton, 0);
             EXPECT_EQ(op->orig_addr_npi, 0);
             EXPECT_EQ(op->sm_text_size_c, 4);
             EXPECT_EQ(option(op, OIS_ACCEPTTIME), "20261214220000");
             EXPECT_EQ(option(op, OIS_INVOKETIME), "20261214220001");
             vbuf_t out;
             vbuf_init0(&out);
             ois_unpack_message(op, &out);
             EXPECT_EQ(str(out), "a~b");
             vbuf_freeptr(&out);
         }},
        {"deliver_text_size_beyond_octets", 0, 9,
         addr(2, 0, 0, "") + le(1, 4) + addr(2, 0, 0, "") + "\x00\x00\x00\xff\x03" "abc"s +
             kZeros14 + kZeros14,
         [](ois_op_t *op) {
             // The announced count is kept as it came, even though only three octets follow. The
             // limit is applied when the text is unpacked.
             EXPECT_EQ(op->sm_text_size_c, 255);
             vbuf_t out;
             vbuf_init0(&out);
             EXPECT_LE(ois_unpack_message(op, &out), 3);
             vbuf_freeptr(&out);
         }},
        {"submit_resp_accepted", 1, 0, std::string(1, '\0') + le(0xfffffffe, 4) + "20261214220000",
         [](ois_op_t *op) {
             EXPECT_EQ(op->result, 0);
             EXPECT_EQ(op->smsc_ref_no, 0xfffffffeu);
             EXPECT_EQ(option(op, OIS_ACCEPTTIME), "20261214220000");
         }},
        {"submit_resp_refused", 1, 0, "\x03", [](ois_op_t *op) { EXPECT_EQ(op->result, 3); }},
        {"extsubmit_resp_empty", 1, 15, "", [](ois_op_t *op) { EXPECT_EQ(op->result, -1); }},
        {"deliver_resp", 1, 9, std::string(1, '\0'), [](ois_op_t *op) { EXPECT_EQ(op->result, 0); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Both frames are written at once, so bytes left over from the first, or too many taken by
        // it, would spoil the second. The result 7 marks the second one.
        send_bytes(frame(0x80000001u, k.isresult, k.operation, k.data) +
                   frame(2, 1, 9, std::string(1, '\x07')));
        Op op;
        ASSERT_EQ(read(op.get(), 30), 0);
        EXPECT_EQ(op->header.trn, 0x80000001u);
        EXPECT_EQ(op->header.zorv_op, k.operation + 100 * k.isresult);
        EXPECT_EQ(op->header.datalen, k.data.size());
        k.check(op.get());
        Op next;
        ASSERT_EQ(read(next.get(), 30), 0);
        EXPECT_EQ(next->header.trn, 2u);
        EXPECT_EQ(next->result, 7);
    }
}

// Data parts that run short: each read fails with -1 (never -2, which
// means a lost peer) and its ERROR line, the operation is dropped, and the
// next frame on the same session decodes.
TEST_F(OisConnection, FieldsThatRunShort)
{
    ASSERT_GE(pair_->peer, 0);
    // A complete destination address, so that the cases built on it get past the first field of a
    // submit and run short at a later one.
    const std::string a9 = addr(9, '\x90', 1, "4670123");
    const struct {
        const char *name;
        int isresult, operation;
        std::string data;
        // An empty text here means that no particular line is looked for; the read must still
        // return -1.
        std::string log; // "" for none
    } cases[] = {
        {"int1_in_submit", 0, 0, a9,
         "Int field 11 (DUPMSGBEHAVIOR) only finds 0 bytes left."},
        {"int2", 0, 0,
         a9 + "\x00"s + le(1, 4) + "\x00"s + addr(2, 0, 0, "") + std::string(6, '\0') + "\x01" "x" "\x01",
         "Short field 51 (SUBLOGICALSMENUMBER) only finds 1 bytes left."},
        {"int4_in_submit_resp", 1, 0, std::string(1, '\0') + "\x01\x02",
         "Int4 field 45 (SMSCREFNO) only finds 2 bytes left."},
        {"int4_in_submit", 0, 0, a9 + "\x00\x01\x02\x03"s,
         "Int4 field 43 (SMEREFNO) only finds 3 bytes left."},
        {"text_beyond_data", 0, 0, a9 + "\x00"s + le(1, 4) + "\x00"s + addr(2, 0, 0, "") +
                                       std::string(6, '\0') + "\x09" "abc",
         "String field 40 (SMTEXT) wants 9 bytes, only 3 bytes left."},
        {"password_short", 0, 13, "\x01" "usecr",
         "String field 58 (PASSWORD) wants 6 bytes, only 4 bytes left."},
        {"vpabs_short", 0, 0, a9 + "\x00"s + le(1, 4) + "\x00"s + addr(2, 0, 0, "") + "\x01" "2612",
         "String field 54 (VPABS) wants 14 bytes, only 4 bytes left."},
        {"no_zero_byte", 0, 13, std::string("\0user", 5),
         "String field 57 (USERNAME) can't find 0 byte when 4 bytes left."},
        {"address_length_beyond_data", 0, 0, addr(20, 0, 0, "12"), ""},
        {"deliver_accepttime_short", 0, 9,
         addr(2, 0, 0, "") + le(1, 4) + addr(2, 0, 0, "") + std::string(4, '\0') + "\x01" "x2026",
         "String field 1 (ACCEPTTIME) wants 14 bytes, only 4 bytes left."},
    };
    zorvtest::LogCapture log(XLOG_DEBUG2);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        send_bytes(frame(9, k.isresult, k.operation, k.data) + frame(2, 1, 9, std::string(1, '\x07')));
        Op op;
        // (each case with its own allowance of a peer's faults a second)
        cc_->peerfault_second = 0;
        // The capture spans this one read, so a line logged for an earlier case can't satisfy the
        // check.
        log.begin();
        const int rc = read(op.get(), 30);
        const std::string lines = log.end();
        EXPECT_EQ(rc, -1);
        if (!k.log.empty()) {
            EXPECT_NE(lines.find(k.log), std::string::npos) << lines;
        }
        Op next;
        // The whole frame had arrived, only its fields didn't add up. The reader has consumed it
        // by its datalen and stands at the start of the next one.
        ASSERT_EQ(read(next.get(), 30), 0);
        EXPECT_EQ(next->result, 7);
    }

    // an address under a key that holds none ends the walk silently
    const ois_param_t bad[] = {{OIS_DESTADDR, OIS_TYPE_ADDRESS, 0}, {-1, 0, 0}};
    const std::string d = addr(3, 0, 0, "1");
    Op op;
    log.begin();
    EXPECT_EQ(ois_parse_params(cc_, bad, op.get(), d.data(), (int)d.size()), -1);
    EXPECT_EQ(log.end().find("ERROR"), std::string::npos);
}

// Headers and data parts cut short: -1 after the deadline, the bytes read
// dropped, and a frame sent afterwards decodes on the same session; a peer
// that goes gives -2.
TEST_F(OisConnection, CutFramesKeepTheSession)
{
    ASSERT_GE(pair_->peer, 0);
    const std::string good = frame(3, 1, 9, std::string(1, '\x07'));
    // A complete header is ten bytes, so header_of_9 stops one short of it. The last two cases
    // have a full header that announces more data than is sent.
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"header_of_4", good.substr(0, 4)},
        {"header_of_9", good.substr(0, 9)},
        {"data_part_short", frame(3, 0, 0, "abc", 10)},
        {"datalen_65535", frame(3, 0, 0, std::string(300, 'x'), 65535)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        send_bytes(k.bytes);
        Op op;
        // The missing bytes never come, so each case waits its 0.3 seconds out.
        EXPECT_EQ(read(op.get(), 3), -1);
        // If the cut bytes were still buffered, this frame would be taken for their continuation
        // and its number and result would come out wrong.
        send_bytes(good);
        Op next;
        ASSERT_EQ(read(next.get(), 30), 0);
        EXPECT_EQ(next->header.trn, 3u);
        EXPECT_EQ(next->result, 7);
    }
    send_bytes(good.substr(0, 5));
    // Half-closing the peer's side ends the stream in the middle of a header. The reader must
    // report the lost peer instead of a timeout, which would be -1.
    shutdown(pair_->peer, SHUT_WR);
    Op op;
    EXPECT_EQ(read(op.get(), 30), -2);
}

// ---- PDU log ----------------------------------------------------------------------------------

class OisPduLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    // The log service is started before the connector exists and taken down after it is released,
    // so it covers the connector's whole life. Both PDU logging and the debug levels are on; the
    // end of the test turns them off again.
    void SetUp() override
    {
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("ois-log");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_OIS;
        connector_add(c_);
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        connector_setflags(c_, 0, CONN_F_PDULOG);
        connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
        cc_ = connector_createchild(c_);
    }

    void TearDown() override
    {
        globalprofile = nullptr;
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        zorvtest::release_connectors();
        log_.reset();
    }

    std::vector<std::string> pdulines()
    {
        return log_->texts("pdu.ois-log");
    }

    // Declared before log_, so it is destroyed after it: the directory outlives the service that
    // writes there.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// A login read over loopback with every log at DEBUG2, the answer, a
// submit and a response with its time: the lines as they stand, the
// password masked and in no log, the text in hex, the zero bytes of a
// fixed-width field left out.
TEST_F(OisPduLog, LinesWithThePasswordMasked)
{
    const std::string secret = "s3/c%t";
    const std::string login = frame(1, 0, 13, "\x04" "kusr" + secret);
    TcpPair pair;
    ASSERT_GE(pair.ours, 0);
    fd_fb_create(cc_->FD, pair.ours);
    ASSERT_EQ(write(pair.peer, login.data(), login.size()), (ssize_t)login.size());
    Op in;
    deadline_t d;
    deadline_init(30, &d);
    ASSERT_EQ(ois_read_operation(cc_, in.get(), &d), 0);
    // The last argument picks the word in the line, 1 for Read and 0 for Write.
    ois_pdudump(cc_, in.get(), 1);

    Op resp;
    resp->header.trn = 1;
    resp->header.zorv_op = OIS_OP_LOGIN_RESP;
    resp->result = 0;
    // The frame itself isn't needed here. Encoding sets the length that the dump prints.
    std::string bytes = encode(resp.get());
    ois_pdudump(cc_, resp.get(), 0);

    Op submit;
    // This number and the reference number below have the top bit set and must be printed
    // unsigned: 0x80000002 as 2147483650.
    submit->header.trn = 0x80000002u;
    submit->header.zorv_op = OIS_OP_SUBMITSM;
    set(&submit->msisdn, "4670");
    submit->dest_addr_ton = QAP_ADDRTON_INTERNATIONAL;
    submit->dest_addr_npi = 1;
    submit->sme_ref_no = 0x80000005u;
    submit->priority = 0;
    ois_set_message(submit.get(), nullptr, 0, "Hi", 2, 0);
    bytes = encode(submit.get());
    ois_pdudump(cc_, submit.get(), 0);

    Op accepted;
    // This one is not encoded before it is dumped, so its line shows datalen:0 although fields are
    // set.
    accepted->header.zorv_op = OIS_OP_SUBMITSM_RESP;
    accepted->header.trn = 2;
    accepted->result = 0;
    accepted->smsc_ref_no = 9;
    set(&accepted->msisdn, std::string("46\0\0", 4));
    ois_set_string(accepted.get(), OIS_ACCEPTTIME, "20261214220000", 14);
    ois_pdudump(cc_, accepted.get(), 1);

    // Members still at their unset value are left out of a line. PRIORITY:0 is printed because
    // unset is -1 there, while a vp_type of 0 is unset and does not appear.
    EXPECT_EQ(pdulines(),
              (std::vector<std::string>{
                  "(ois-log,0) Read op:13 (LOGIN) trn:1 datalen:11 USERNAME:kusr PASSWORD:***",
                  "(ois-log,0) Write op:113 (LOGIN_RESP) trn:1 datalen:1 RESULT:0",
                  "(ois-log,0) Write op:0 (SUBMITSM) trn:2147483650 datalen:27 DESTADDRTON:1 "
                  "DESTADDRNPI:1 MSISDN:4670 PRIORITY:0 SMEREFNO:2147483653 SMTEXTSIZEC:2 "
                  "SMTEXT:4869",
                  "(ois-log,0) Read op:100 (SUBMITSM_RESP) trn:2 datalen:0 RESULT:0 MSISDN:46 "
                  "SMSCREFNO:9 ACCEPTTIME:20261214220000",
              }));

    // The password is searched for in every log file of the directory, since at DEBUG2 other logs
    // than the PDU log are written too.
    std::string all;
    DIR *dir = opendir(dir_.path().c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            all += zorvtest::read_file(dir_.file(e->d_name));
    closedir(dir);
    // Without this, the search for the password would also pass if the debug log had stayed empty.
    EXPECT_NE(all.find("ois_read_operation"), std::string::npos) << "the debug log was written";
    EXPECT_EQ(all.find(secret), std::string::npos);

    // at INFO without PDULOG nothing is written
    connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
    connector_clearflags(c_, 0, CONN_F_PDULOG);
    ois_pdudump(cc_, accepted.get(), 0);
    EXPECT_EQ(pdulines().size(), 4u);
}

// The record keeps SMTEXT in its own store up to OIS_TEXT_INLINE bytes: the
// longest text a length byte announces decodes and encodes there, and a
// longer one moves to the heap intact, also when it outgrows the store in
// the middle of being built.
TEST(OisRecord, TextAtTheInlineStoreAndBeyond)
{
    // The sizes are relative to the store. In spills_while_built the six header bytes fit and the
    // text takes the total to fits + 1, so the move to the heap comes while there are already
    // bytes to carry over.
    const int fits = OIS_TEXT_INLINE;
    const struct {
        const char *name;
        int udh, text;
    } cases[] = {
        {"store_full", 0, fits},
        {"one_over", 0, fits + 1},
        {"spills_while_built", 6, fits - 5},
        {"far_over", 6, 600},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string udh(k.udh, '\x05'), text((size_t)k.text, 'q');
        const std::string all = udh + text;
        Op op;
        ois_set_message(op.get(), udh.data(), k.udh, text.data(), k.text, 0);
        EXPECT_EQ(str(op->sm_text), all);
        // Where the text pointer points tells which storage is in use: the record's own store
        // exactly when the whole text fits.
        EXPECT_EQ(op->sm_text.ptr == op->sm_text_store, (int)all.size() <= fits);
        // the frame holds 255 octets of it at most, after its length byte
        op->header.zorv_op = OIS_OP_SUBMITSM;
        op->dest_addr_ton = op->orig_addr_ton = (qap_addrton_t)1;
        op->dest_addr_npi = op->orig_addr_npi = 1;
        const std::string sent = encode(op.get());
        const size_t cut = std::min(all.size(), (size_t)255);
        // The frame ends with the length byte, the text and the two-byte sub-logical number.
        // Counted from the end, the text therefore starts at cut + 2 and its length byte is at cut
        // + 3.
        ASSERT_GE(sent.size(), OIS_HEADER_SIZE + cut + 3);
        EXPECT_EQ((unsigned char)sent[sent.size() - cut - 3], cut);
        EXPECT_EQ(sent.substr(sent.size() - cut - 2, cut), all.substr(0, cut));

        // read back: the longest text a frame carries stays in the store
        Op back;
        set(&back->data, sent.substr(OIS_HEADER_SIZE));
        // The parser chooses its field table by this number, so it has to be set before the call;
        // no header is read here that would do it.
        back->header.zorv_op = OIS_OP_SUBMITSM;
        ASSERT_EQ(ois_parse_data(nullptr, back.get()), 0);
        EXPECT_EQ(str(back->sm_text), all.substr(0, cut));
        EXPECT_EQ(back->sm_text.ptr, back->sm_text_store);
        // Encoding what was decoded must give the same bytes again, so no field of the frame may
        // be lost or altered on the way in.
        EXPECT_EQ(encode(back.get()), sent);

        // a shorter text after a long one replaces it whole
        ois_set_string(op.get(), OIS_SMTEXT, "ok", 2);
        EXPECT_EQ(str(op->sm_text), "ok");
    }
}

// ---- names and the record ---------------------------------------------------------------------

TEST(OisNames, OperationsParametersAndTheRecord)
{
    // The unknown ones are gaps in the numbering (12 and 112) and the numbers just outside the
    // known ranges (-1, 17 and 117).
    const struct {
        int op;
        const char *name;
    } ops[] = {{0, "SUBMITSM"},        {9, "DELIVERSM"},         {11, "RETRIEVEREQUEST"},
               {12, "UNKNOWN"},        {13, "LOGIN"},            {16, "EXTSTATUSREPORT"},
               {17, "UNKNOWN"},        {100, "SUBMITSM_RESP"},   {112, "UNKNOWN"},
               {113, "LOGIN_RESP"},    {116, "EXTSTATUSREPORT_RESP"}, {-1, "UNKNOWN"},
               {117, "UNKNOWN"}};
    for (const auto &k : ops)
        EXPECT_STREQ(ois_opname(k.op), k.name) << k.op;
    // Unlike an operation, an unknown field has no name at all: the result is null, so a caller
    // must check it before printing.
    const struct {
        int key;
        const char *name;
    } fields[] = {{1, "ACCEPTTIME"}, {19, "MSISDN"},     {40, "SMTEXT"},
                  {58, "PASSWORD"},  {68, "DESTADDRNPI"}, {0, nullptr},
                  {69, nullptr}};
    for (const auto &k : fields)
        EXPECT_STREQ(ois_fieldname(k.key), k.name) << k.key;
    EXPECT_EQ(ois_binaryfields[0], OIS_SMTEXT);
    // The list has no count and ends with -1, as the parameter tables do.
    EXPECT_EQ(ois_binaryfields[1], -1);

    Op op;
    // A fresh record marks most numbers as unset with -1, because 0 is a real value for them, such
    // as result 0 for accepted. The reference number starts at 0, as its full 32 bits are in use,
    // and vp_type at 0, which stands for no validity.
    EXPECT_EQ(op->header.zorv_op, -1);
    EXPECT_EQ(op->additional_info, -1);
    EXPECT_EQ(op->dest_addr_ton, QAP_ADDRTON_NOT_SET);
    EXPECT_EQ(op->orig_addr_npi, -1);
    EXPECT_EQ(op->optional_field_ind, -1);
    EXPECT_EQ(op->priority, -1);
    EXPECT_EQ(op->result, -1);
    EXPECT_EQ(op->sm_text_size_c, -1);
    EXPECT_EQ(op->sub_logical_sme_number, -1);
    EXPECT_EQ(op->submission_options, -1);
    EXPECT_EQ(op->smsc_ref_no, 0u);
    EXPECT_EQ(op->vp_type, 0);
}

} // namespace
