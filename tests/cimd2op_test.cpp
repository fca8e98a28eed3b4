// The CIMD2 frame and parameter codec: byte-exact frames of both dialects
// (login, alive, every parameter list with its floors, the parameter
// writers), packet numbers through the instance's counter, the decoding
// of data parts over loopback TCP in both dialects (checksums, short data
// parts, colons in values, a last value without its TAB, bad keys, hex
// letters that end the scan, MESSAGECOUNT kept as an option), malformed
// headers, cut frames and an oversized data part, the names and status
// maps, and the PDU-log lines with the password masked.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cimd2-op.h"
#include "connector.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "db.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "mariadb.h"
#include "qap.h"
#include "sqldb.h"
#include "tcppair.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using zorvtest::TcpPair;

// The values double as indexes into c_, cc_ and the pair array of the bad-header test, so they
// must stay 0 and 1.
enum Dialect { CIMD2 = 0, SMSCI = 1 };

int sub(Dialect d)
{
    // The codec and the connector know a dialect by its subprotocol constant, so encode passes the
    // test's enum through here first.
    return d == SMSCI ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT;
}

// ---- frames, written independently of the codec -----------------------------------------------

std::string checksum(const std::string &s)
{
    // Adds up the bytes and keeps the sum modulo 256 as two upper-case hex digits. For STX,
    // "40:003" and TAB the sum is 316, and 316 - 256 = 60, which prints as 3C.
    unsigned sum = 0;
    for (unsigned char c : s)
        sum += c;
    // Two digits and the terminating NUL; the modulo keeps the value at FF or below, so a third
    // digit cannot appear.
    char b[3];
    snprintf(b, sizeof b, "%02X", sum % 256);
    return b;
}

// a frame around a data part given as it travels (parameters and, for
// CIMD2, whatever checksum the case wants)
std::string raw(Dialect d, int code, int trn, const std::string &data)
{
    // Nothing is added to the data part, so a case can send a wrong checksum, none at all, or a
    // value cut short. Room is enough for two ints of full width.
    char h[32];
    if (d == SMSCI) {
        snprintf(h, sizeof h, "<%d:%d\t", code, trn);
        return h + data + "\r\n";
    }
    // The dialects differ in padding as well as in delimiters: code 3 with trn 9 starts "03:009"
    // here and "3:9" in SMSCI.
    snprintf(h, sizeof h, "\x02%02d:%03d\t", code, trn);
    return h + data + "\x03";
}

// a frame as a well-behaved peer writes it: the checksum for CIMD2
std::string frame(Dialect d, int code, int trn, const std::string &params)
{
    if (d == SMSCI)
        return raw(d, code, trn, params);
    char h[32];
    snprintf(h, sizeof h, "\x02%02d:%03d\t", code, trn);
    // The sum has to run over STX, header and parameters with their last TAB, but not over ETX, so
    // it is taken before that byte goes on.
    std::string s = h + params;
    return s + checksum(s) + "\x03";
}

std::string str(const vbuf_t &v)
{
    // A buffer that was not written to may have a null pointer, which std::string must not be
    // given; length comes from len, so NUL bytes inside a value survive.
    return std::string(v.ptr ? v.ptr : "", v.len);
}

void set(vbuf_t *v, const std::string &s)
{
    // Starts the buffer over before the append, so the field ends up holding exactly s. Meant for
    // records the test has just made.
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

std::string option(const cimd2_op_t *op, int field)
{
    int len = 0;
    const char *v = qap_oh_get2(&op->oh, field, &len);
    return v ? std::string(v, (size_t)len) : std::string("<none>");
}

// Ties a record to the storage it was initialised with and clears it at the end of the scope.
// Copying is deleted because a copied record would still refer to the buffer of the first one, and
// both destructors would clear the same contents.
struct Op {
    char buf[CIMD2_READBUF_SIZE];
    cimd2_op_t op;
    Op() { cimd2_op_init(&op, buf, sizeof buf); }
    ~Op() { cimd2_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    cimd2_op_t *operator->() { return &op; }
    cimd2_op_t *get() { return &op; }
};

std::string encode(const cimd2_op_t *op, Dialect d)
{
    // The text is copied out before the buffer is freed, so callers can compare strings and have
    // nothing to release.
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(op, &out, sub(d));
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

// ---- encoding ---------------------------------------------------------------------------------

TEST(Cimd2Encode, FramesOfBothDialects)
{
    // Every row is encoded in both dialects from one record, and the params text is the same for
    // both; what differs is the framing that frame() puts around it. The order of parameters in
    // that text is part of the expectation.
    const struct {
        const char *name;
        int code, trn;
        std::function<void(cimd2_op_t *)> fill;
        std::string params; // between the header's TAB and the checksum or CR LF
    } cases[] = {
        {"login", 1, 1,
         [](cimd2_op_t *op) {
             set(&op->field_useridentity, "u");
             set(&op->field_password, "p");
         },
         "010:u\t011:p\t"},
        {"alive", 40, 3, [](cimd2_op_t *) {}, ""},
        {"logout_ignores_members", 2, 5, [](cimd2_op_t *op) { set(&op->field_destaddr, "1"); },
         ""},
        // DCS always, the floors keep absent integers out, values unescaped
        {"submit_bare", 3, 7, [](cimd2_op_t *op) { set(&op->field_destaddr, "4670"); },
         "021:4670\t030:0\t"},
        {"submit_every_parameter", 3, 9,
         [](cimd2_op_t *op) {
             set(&op->field_destaddr, "4670123");
             set(&op->field_origaddr, "999");
             set(&op->field_origaddr_alphanum, "Shop");
             op->field_dcs = 8;
             set(&op->field_udh, "050003010201");
             set(&op->field_userdata, "a:b c");
             set(&op->field_userdata_binary, "00FF");
             // Zero is a real value for this member: its floor is -1, so 050:0 must appear. The
             // same holds for the protocol identifier and the tariff class below.
             op->field_vprel = 0;
             set(&op->field_vpabs, "261214120000");
             op->field_protocolid = 0;
             op->field_deltimerel = 10;
             set(&op->field_deltimeabs, "261214130000");
             op->field_replypath = 1;
             op->field_status_report_req = 63;
             op->field_tariff_class = 0;
             op->field_service_description = 2;
             op->field_priority = 3;
         },
         "021:4670123\t023:999\t027:Shop\t030:8\t032:050003010201\t033:a:b c\t034:00FF\t"
         "050:0\t051:261214120000\t052:0\t053:10\t054:261214130000\t055:1\t056:63\t064:0\t"
         "065:2\t067:3\t"},
        {"enquire", 4, 11,
         [](cimd2_op_t *op) {
             set(&op->field_destaddr, "1");
             set(&op->field_scts, "261214120000");
         },
         "021:1\t060:261214120000\t"},
        // DLRMODE always, absent as -1
        {"delivery_request", 5, 13, [](cimd2_op_t *) {}, "068:-1\t"},
        {"cancel", 6, 15,
         [](cimd2_op_t *op) {
             set(&op->field_scts, "261214120000");
             set(&op->field_destaddr, "1");
             // Cancel puts the timestamp before the destination address, the reverse of enquire,
             // whatever order the members were filled in.
             op->field_cancelmode = 2;
         },
         "060:261214120000\t021:1\t059:2\t"},
        {"deliver", 20, 17,
         [](cimd2_op_t *op) {
             set(&op->field_destaddr, "1");
             set(&op->field_origaddr, "2");
             set(&op->field_scts, "261214120000");
             set(&op->field_userdata, "hi");
             // The data coding is not set here and still comes out, as 030:0 at the very end,
             // while submit places it before the user data.
             op->field_protocolid = 0;
         },
         "021:1\t023:2\t060:261214120000\t033:hi\t052:0\t030:0\t"},
        {"status_report", 23, 19,
         [](cimd2_op_t *op) {
             set(&op->field_destaddr, "1");
             set(&op->field_scts, "261214120000");
             op->field_statuscode = 4;
             // Error code 0 must be sent as 062:0, since absence is marked by -1 and not by zero.
             op->field_statuserrorcode = 0;
             set(&op->field_dischargetime, "261214120500");
             set(&op->field_origaddr, "2");
         },
         "021:1\t060:261214120000\t061:4\t062:0\t063:261214120500\t023:2\t"},
        {"login_resp_error", 51, 1,
         [](cimd2_op_t *op) {
             op->field_errorcode = 100;
             set(&op->field_errortext, "Invalid login");
         },
         "900:100\t901:Invalid login\t"},
        {"submit_resp", 53, 7,
         [](cimd2_op_t *op) {
             set(&op->field_destaddr, "4670");
             set(&op->field_scts, "261214120000");
         },
         "021:4670\t060:261214120000\t"},
        {"enquire_resp", 54, 11,
         [](cimd2_op_t *op) {
             op->field_statuscode = 1;
             // As with the status report, 0 means "no error" and is written, whereas the submit
             // response above leaves its code at -1 and gets no 900.
             op->field_errorcode = 0;
         },
         "061:1\t900:0\t"},
        // MESSAGECOUNT always
        {"delivery_request_resp", 55, 13, [](cimd2_op_t *) {}, "066:0\t"},
        {"cancel_resp", 56, 15, [](cimd2_op_t *op) { op->field_errorcode = 602; }, "900:602\t"},
        {"deliver_resp", 70, 17, [](cimd2_op_t *) {}, ""},
        {"nack_writes_nothing", 99, 21, [](cimd2_op_t *op) { op->field_errorcode = 1; }, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh record for each row, so members filled by one row cannot turn up in the frame of
        // the next.
        Op op;
        op->header.operation = k.code;
        op->header.trn = k.trn;
        k.fill(op.get());
        EXPECT_EQ(encode(op.get(), CIMD2), frame(CIMD2, k.code, k.trn, k.params));
        EXPECT_EQ(encode(op.get(), SMSCI), frame(SMSCI, k.code, k.trn, k.params));
    }

    // the examples as they stand, checksums included; appending keeps what
    // the buffer held and sums only the frame
    Op login;
    // The packet number comes first in the header and the operation second, the reverse of the
    // wire: {3, CIMD2_OP_ALIVE} travels as 40:003.
    login->header = {1, CIMD2_OP_LOGIN};
    set(&login->field_useridentity, "u");
    set(&login->field_password, "p");
    // The literal is split after \x02 because a hex escape would swallow the digits that follow.
    // The bytes add up to 965, and 965 - 3 * 256 = 197, which is C5.
    EXPECT_EQ(encode(login.get(), CIMD2), "\x02" "01:001\t010:u\t011:p\tC5\x03");
    EXPECT_EQ(encode(login.get(), SMSCI), "<1:1\t010:u\t011:p\t\r\n");
    Op alive;
    alive->header = {3, CIMD2_OP_ALIVE};
    EXPECT_EQ(encode(alive.get(), CIMD2), "\x02" "40:003\t3C\x03");
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "xyz");
    // Encodes behind three bytes that are already there. Had "xyz" (363) been summed too, the
    // total would be 679 and the checksum A7 instead of 3C.
    cimd2_encode_pdu(alive.get(), &out, SUBPROTOCOL_DEFAULT);
    EXPECT_EQ(str(out), "xyz\x02" "40:003\t3C\x03");
    vbuf_freeptr(&out);
}

TEST(Cimd2Encode, ParameterWriters)
{
    // All writers append to one buffer, so the single comparison at the end also shows which calls
    // wrote nothing.
    vbuf_t v;
    vbuf_init0(&v);
    cimd2_add_field2(&v, 33, "a\tb", 3);  // unescaped
    cimd2_add_field2(&v, 21, "", 0);      // nothing for empty
    cimd2_add_field2(&v, 21, nullptr, 4); // nor for NULL
    // The length is passed because the value starts with a NUL byte; each byte becomes two
    // upper-case hex digits.
    cimd2_add_hexfield(&v, 34, "\x00\xff\x10", 3);
    cimd2_add_hexfield(&v, 34, "", 0);
    cimd2_add_fieldint(&v, 900, -7);
    // Keys are padded to three digits but not cut: 5 gives 005, and 1234 stays as it is.
    cimd2_add_fieldint(&v, 5, 0);
    cimd2_add_fieldint(&v, 1234, 12);
    // A value is written when it is greater than the floor, not when equal to it. So -1 over -1
    // and 0 over 0 vanish, while 0 over -1 gives 050:0 and 1 over 0 gives 067:1.
    cimd2_add_fieldint_floor(&v, 50, -1, -1);
    cimd2_add_fieldint_floor(&v, 55, 0, 0);
    cimd2_add_fieldint_floor(&v, 50, 0, -1);
    cimd2_add_fieldint_floor(&v, 67, 1, 0);
    EXPECT_EQ(str(v), std::string("033:a\tb\t034:00FF10\t900:-7\t005:0\t1234:12\t050:0\t067:1\t"));
    vbuf_freeptr(&v);
}

// ---- one instance of a connector per dialect ---------------------------------------------

class Cimd2Connection : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; the connectors themselves are made anew for
    // each test in SetUp.
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        // Builds one outgoing connector and one child per dialect. Type, protocol and subprotocol
        // are set before the connector is added and its configuration published, and the child is
        // created last, from the finished connector.
        connector_init();
        for (int d = 0; d < 2; d++) {
            c_[d] = connector_create(d == SMSCI ? "smsci-reader" : "cimd2-reader");
            c_[d]->type = CONNECTOR_TYPE_OUTGOING;
            c_[d]->protocol = PROTOCOL_CIMD2;
            c_[d]->subprotocol = d == SMSCI ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT;
            connector_add(c_[d]);
            connector_conf_begin(c_[d]);
            connector_conf_publish(c_[d]);
            // The tests look for texts in the log, so both levels are opened up to DEBUG2.
            connector_set_loglevels(c_[d], XLOG_DEBUG2, XLOG_DEBUG2);
            cc_[d] = connector_createchild(c_[d]);
        }
    }

    void TearDown() override
    {
        // The children's connections are closed while the connectors still exist; releasing the
        // connectors comes after.
        for (auto *cc : cc_)
            close_fd(cc);
        zorvtest::release_connectors();
    }

    static void close_fd(connectorchild_t *cc)
    {
        // One fetch for closing is followed by two releases, the same sequence as in the teardown
        // of the PDU-log fixture. It also runs on a child without a connection: connect calls it
        // before the first socket is attached, and TearDown may call it after a test has closed
        // the connection itself.
        BUFF *fb = fd_fb_get_for_close(cc->FD);
        fd_fb_release(cc->FD, fb);
        fd_fb_release(cc->FD, fb);
    }

    std::unique_ptr<TcpPair> connect(Dialect d)
    {
        // Whatever connection the child had goes first, so a test can call connect repeatedly and
        // each session starts on a new socket.
        close_fd(cc_[d]);
        auto p = std::make_unique<TcpPair>();
        // A pair that could not be made is returned as well, without being attached; callers
        // therefore check ours before they use it.
        if (p->ours >= 0)
            fd_fb_create(cc_[d]->FD, p->ours);
        return p;
    }

    int read(Dialect d, cimd2_op_t *op, int tenths)
    {
        // The time is given in tenths of a second, so 30 allows three seconds and 3 allows 0.3.
        deadline_t dl;
        deadline_init(tenths, &dl);
        return cimd2_read_operation(cc_[d], op, &dl);
    }

    // exactly n octets that follow in the stream
    std::string next(Dialect d, int n)
    {
        // Takes bytes from the same buffered stream the codec reads, which shows where the codec
        // stopped.
        vbuf_t v;
        vbuf_init0(&v);
        deadline_t dl;
        deadline_init(30, &dl);
        int rc = fd_read_until(cc_[d]->FD, &v, -1, n, &dl);
        // Any other result comes back as "<rc>", so a failed comparison prints the return code
        // instead of an empty string.
        std::string s = rc == n ? str(v) : "<" + std::to_string(rc) + ">";
        vbuf_freeptr(&v);
        return s;
    }

    // Both arrays are indexed by Dialect.
    connector_t *c_[2] = {};
    connectorchild_t *cc_[2] = {};
};

// Packet numbers come from the instance's counter: 1, 3 ... 255, 1 on
// CIMD2, past 255 on SMSCI, and each lands in the header in the dialect's
// form.
TEST_F(Cimd2Connection, PacketNumbersOfRequests)
{
    for (Dialect d : {CIMD2, SMSCI}) {
        SCOPED_TRACE(d == SMSCI ? "smsci" : "cimd2");
        connectorchild_t *cc = cc_[d];
        // cc_trninc hands out the current number and then advances, so a new child starts at 1 and
        // the first call returns 1 as well.
        EXPECT_EQ(cc->trn, 1);
        std::vector<int> seen;
        // Call i yields 2i + 1: i = 127 gives 255, and i = 128 would give 257, where CIMD2 goes
        // back to 1. The 130 calls reach one step past that point in both dialects.
        for (int i = 0; i < 130; i++)
            seen.push_back(cc_trninc(cc));
        EXPECT_EQ(seen[0], 1);
        EXPECT_EQ(seen[1], 3);
        EXPECT_EQ(seen[127], 255);
        EXPECT_EQ(seen[128], d == SMSCI ? 257 : 1);
        EXPECT_EQ(seen[129], d == SMSCI ? 259 : 3);
        Op op;
        // Encodes the number just after the turn, 257 without padding in SMSCI and 001 in CIMD2.
        op->header = {seen[128], CIMD2_OP_ALIVE};
        EXPECT_EQ(encode(op.get(), d), d == SMSCI ? std::string("<40:257\t\r\n")
                                                  : std::string("\x02" "40:001\t") +
                                                        checksum("\x02" "40:001\t") + "\x03");
    }
}

// ---- decoding over loopback TCP -------------------------------------------------------------

// Data parts through the reader in both dialects: each case is written
// with "TAIL" after it, decodes (or not) as the table says, and leaves
// nothing of its frame behind.
TEST_F(Cimd2Connection, DataParts)
{
    using Check = std::function<void(cimd2_op_t *)>;
    // For data parts that hold no parameter at all: neither the option list nor the two common
    // members may have picked anything up.
    const Check none = [](cimd2_op_t *op) {
        EXPECT_EQ(op->oh.noptions, 0);
        EXPECT_EQ(op->field_destaddr.len, 0u);
        EXPECT_EQ(op->field_userdata.len, 0u);
    };
    // Shared by rows that carry the same two parameters and differ in how the data part ends, so
    // the ending must not change what is decoded.
    const Check dest_and_text = [](cimd2_op_t *op) {
        EXPECT_EQ(str(op->field_destaddr), "4670123");
        EXPECT_EQ(str(op->field_userdata), "hi");
    };
    // A check runs when the read gave 0; rows that fail in both dialects have none.
    // "three_digits_only" splits the dialects: two digits alone pass as a checksum in CIMD2, three
    // do not. The rows ending in 3F and 12 are expected to decode although the sum of that frame
    // would be 25, so the result does not depend on the checksum's value.
    const struct {
        const char *name;
        int code;
        std::string data;
        int cimd2, smsci; // results
        Check check;
    } cases[] = {
        {"no_checksum", 3, "021:4670123\t033:hi\t", 0, 0, dest_and_text},
        {"checksum_with_hex_letter", 3, "021:4670123\t033:hi\t3F", 0, 0, dest_and_text},
        {"checksum_all_digits", 3, "021:4670123\t033:hi\t12", 0, 0, dest_and_text},
        {"bare_checksum", 3, "12", 0, 0, none},
        {"empty", 40, "", 0, 0, none},
        {"three_digits_only", 3, "123", -1, 0, none},
        {"colon_in_value", 3, "033:a:b\t", 0, 0,
         [](cimd2_op_t *op) { EXPECT_EQ(str(op->field_userdata), "a:b"); }},
        {"last_value_without_tab", 3, "021:4670123\t033:hi", 0, 0, dest_and_text},
        {"last_value_empty", 3, "021:4670123\t033:", -1, -1, nullptr},
        {"blank_as_key", 3, "021:4670123\t 33:hi\t", -1, -1, nullptr},
        {"other_byte_as_key", 3, "021:4670123\t0#3:hi\t", -1, -1, nullptr},
        {"hex_letter_ends_the_scan", 3, "021:4670123\t0A3:x\t033:hi\t", 0, 0,
         [](cimd2_op_t *op) {
             // The letter A in the key 0A3 stops the scan without making it an error: what was
             // decoded before it stays, and the 033 behind it is not reached.
             EXPECT_EQ(str(op->field_destaddr), "4670123");
             EXPECT_EQ(op->field_userdata.len, 0u);
         }},
        {"messagecount_kept_as_option", 55, "066:7\t900:0\t", 0, 0,
         [](cimd2_op_t *op) {
             EXPECT_EQ(option(op, CIMD2_FIELD_MESSAGECOUNT), "7");
             // The member keeps its initial 0 although the frame carried 7, so the count must be
             // read from the options. Error code 0 instead of the initial -1 shows that the scan
             // went on afterwards.
             EXPECT_EQ(op->field_messagecount, 0);
             EXPECT_EQ(op->field_errorcode, 0);
         }},
        {"integers", 3, "030:abc\t067:99999999999\t052:-3\t061: 4x\t", 0, 0,
         [](cimd2_op_t *op) {
             // Numbers are read leniently: no digits gives 0, too many are capped at INT_MAX, a
             // minus sign counts, and " 4x" gives 4 because the leading blank is skipped and the
             // rest ignored.
             EXPECT_EQ(op->field_dcs, 0);
             EXPECT_EQ(op->field_priority, INT_MAX);
             EXPECT_EQ(op->field_protocolid, -3);
             EXPECT_EQ(op->field_statuscode, 4);
             EXPECT_EQ(op->field_vprel, -1); // absent stays absent
         }},
        {"repeated_and_unnamed", 3,
         "021:1\t021:2\t028:m1\t028:m2\t777:x\t000:dropped\t123456789012:big\t", 0, 0,
         [](cimd2_op_t *op) {
             // A parameter with its own member keeps the last value sent, while options pile up in
             // order. Key 000 is dropped and the twelve-digit key is capped at INT_MAX, which
             // leaves four options: m1, m2, 777 and the capped one.
             EXPECT_EQ(str(op->field_destaddr), "2");
             ASSERT_EQ(op->oh.noptions, 4);
             EXPECT_EQ(str(op->oh.options[0]->vbuf), "m1");
             EXPECT_EQ(str(op->oh.options[1]->vbuf), "m2");
             EXPECT_EQ(option(op, 777), "x");
             EXPECT_EQ(option(op, INT_MAX), "big");
         }},
        {"login_fields", 1, "010:user\t011:p@ss:w/d\t", 0, 0,
         [](cimd2_op_t *op) {
             // The first colon ends the key; later colons and other punctuation belong to the
             // value.
             EXPECT_EQ(str(op->field_useridentity), "user");
             EXPECT_EQ(str(op->field_password), "p@ss:w/d");
         }},
    };
    // All rows of a dialect share one connection, so a row that left bytes behind or took too many
    // would upset the rows after it.
    for (Dialect d : {CIMD2, SMSCI}) {
        auto pair = connect(d);
        ASSERT_GE(pair->ours, 0);
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (d == SMSCI ? " smsci" : " cimd2"));
            std::string out = raw(d, k.code, 42, k.data) + "TAIL";
            ASSERT_EQ(write(pair->peer, out.data(), out.size()), (ssize_t)out.size());
            Op op;
            int rc = read(d, op.get(), 30);
            EXPECT_EQ(rc, d == SMSCI ? k.smsci : k.cimd2);
            // Checked even when the read gave -1: in these rows the header is good and it is the
            // data part that fails, so code and number are already in the record.
            EXPECT_EQ(op->header.operation, k.code);
            EXPECT_EQ(op->header.trn, 42);
            if (rc == 0 && k.check)
                k.check(op.get());
            // SMSCI leaves the LF for the next frame start to skip
            EXPECT_EQ(next(d, d == SMSCI ? 5 : 4), d == SMSCI ? "\nTAIL" : "TAIL");
        }
    }
}

// Headers that are not numbers where numbers stand, noise, cut frames and
// a data part past the limit, one after another on one connection per
// dialect: each read gives its result and its log line, the good frames
// around them decode, and the oversized one closes the session.
TEST_F(Cimd2Connection, BadHeadersCutFramesAndTheLimit)
{
    // Order matters, as the rows of a dialect share a stream. In the CIMD2 frames, replace(1, 2)
    // hits the code and replace(4, 3) the number, since STX is at 0 and the colon at 3. The hex in
    // the log includes the closing TAB (09) for CIMD2 but not for SMSCI: "<3x:9" is logged as
    // 33783A39.
    const struct {
        const char *name;
        Dialect d;
        std::string bytes;
        int result;
        std::string log; // a text of the lines, "" for none of WARNING
    } cases[] = {
        {"good", CIMD2, frame(CIMD2, 3, 9, "021:1\t"), 0, ""},
        {"noise_before_stx", CIMD2, "junk\r\n\x03" + frame(CIMD2, 3, 9, "021:1\t"), 0, ""},
        {"code_not_digits", CIMD2, frame(CIMD2, 3, 9, "021:1\t").replace(1, 2, "x3"), -1,
         "dropping a frame with a malformed header (hex 78333A3030390"},
        {"trn_not_digits", CIMD2, frame(CIMD2, 3, 9, "021:1\t").replace(4, 3, "0-9"), -1,
         "dropping a frame with a malformed header (hex 30333A302D3909)"},
        {"good_again", CIMD2, frame(CIMD2, 3, 9, "021:1\t"), 0, ""},
        {"smsci_good", SMSCI, frame(SMSCI, 3, 9, "021:1\t"), 0, ""},
        {"smsci_code_not_digits", SMSCI, "<3x:9\t021:1\t\r\n", -1,
         "dropping a frame with a malformed header (hex 33783A39)"},
        {"smsci_trn_not_digits", SMSCI, "<3:9 \t021:1\t\r\n", -1,
         "dropping a frame with a malformed header (hex 333A3920)"},
        {"smsci_one_byte", SMSCI, "<3\t021:1\t\r\n", -1,
         "dropping a frame with a malformed header (hex 33)"},
        {"smsci_header_too_long", SMSCI, "<" + std::string(40, '1') + "\t021:1\t\r\n", -1,
         "dropping a frame whose header passes 32 bytes"},
        {"smsci_good_again", SMSCI, frame(SMSCI, 3, 9, "021:1\t"), 0, ""},
    };
    auto p0 = connect(CIMD2);
    auto p1 = connect(SMSCI);
    ASSERT_GE(p0->ours, 0);
    ASSERT_GE(p1->ours, 0);
    // Indexed by Dialect, so a row can pick its connection through k.d.
    TcpPair *pair[2] = {p0.get(), p1.get()};
    zorvtest::LogCapture log(XLOG_DEBUG2);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(write(pair[k.d]->peer, k.bytes.data(), k.bytes.size()),
                  (ssize_t)k.bytes.size());
        Op op;
        // begin and end enclose a single read, so the lines examined belong to this row alone.
        log.begin();
        int rc = read(k.d, op.get(), 30);
        std::string lines = log.end();
        EXPECT_EQ(rc, k.result);
        if (!k.log.empty())
            EXPECT_NE(lines.find(k.log), std::string::npos) << lines;
        else
            EXPECT_EQ(lines.find("dropping"), std::string::npos) << lines;
        if (rc == 0) {
            EXPECT_EQ(op->header.trn, 9);
            EXPECT_EQ(str(op->field_destaddr), "1");
        }
    }

    // cut frames: silence before a frame gives -1; a frame begun has time
    // of its own (1 s here), and one that stops part way, or a peer that
    // goes, -2: reading never resumes inside a frame
    connector_set_frame_piece_tenths(10);
    for (Dialect d : {CIMD2, SMSCI}) {
        // The cuts below depend on these lengths. Four bytes stop before the header's TAB in both
        // dialects. Fourteen reach the data part: in CIMD2 they are the 8 header bytes plus
        // "021:1" and its TAB, in SMSCI the 5 header bytes, the same parameter and the key 033.
        const std::string f = frame(d, 3, 9, "021:1\t033:hello\t");
        const struct {
            const char *name;
            std::string bytes;
            bool close;
            int result;
        } cuts[] = {
            {"nothing", "", false, -1},
            {"cut_in_header", f.substr(0, 4), false, -2},
            {"cut_in_data", f.substr(0, 14), false, -2},
            {"closed_before_a_frame", "", true, -2},
            {"closed_in_header", f.substr(0, 4), true, -2},
            {"closed_in_data", f.substr(0, 14), true, -2},
        };
        for (const auto &k : cuts) {
            SCOPED_TRACE(std::string(k.name) + (d == SMSCI ? " smsci" : " cimd2"));
            // Each cut gets its own connection, because a result of -2 ends the session.
            auto pair = connect(d);
            ASSERT_GE(pair->ours, 0);
            ASSERT_EQ(write(pair->peer, k.bytes.data(), k.bytes.size()), (ssize_t)k.bytes.size());
            // Closing just the sending side lets the reader see the end of the stream after the
            // bytes already sent.
            if (k.close)
                shutdown(pair->peer, SHUT_WR);
            Op op;
            log.begin();
            // The 0.3 seconds limit the wait for a frame to begin. Once one has begun, the one
            // second set above applies, which is why the cut frames report 1 second.
            EXPECT_EQ(read(d, op.get(), 3), k.result);
            std::string lines = log.end();
            // a frame begun and not ended says where it was cut
            const char *where = k.bytes.size() == 4    ? "frame cut in its header"
                                : !k.bytes.empty() ? "frame cut in its data part"
                                                   : "Read failed";
            // The expected text follows from how much was sent: 4 bytes end in the header, 14 in
            // the data part, and with none the plain read failure is logged.
            EXPECT_NE(lines.find(where), std::string::npos) << lines;
            // The line about waiting belongs to a peer that falls silent in mid-frame; one that
            // has closed its side is noticed without waiting.
            if (!k.close && !k.bytes.empty()) {
                EXPECT_NE(lines.find("a frame begun got no further bytes for 1 seconds, session "
                                     "ends"),
                          std::string::npos)
                    << lines;
            }
        }
    }
    // The setter names no connector, so the one-second value would otherwise still hold for the
    // large reads below.
    connector_set_frame_piece_tenths(0);

    // a data part of 64 KB is read; one byte more closes the session, the
    // cause logged, without reading the data part to its end
    for (Dialect d : {CIMD2, SMSCI}) {
        auto pair = connect(d);
        ASSERT_GE(pair->ours, 0);
        const std::string prefix = "033:";
        // Key and colon count toward the limit: 4 bytes of prefix and 65532 of value make 65536.
        // raw adds neither checksum nor TAB, so the value runs to the end of the data part.
        const std::string fits = prefix + std::string(CIMD2_MAX_DATA - prefix.size(), 'x');
        const std::string big = fits + "y";
        // The second frame passes the limit with its "y" and has 100000 more bytes behind it,
        // which the reader is to leave unread.
        std::string out = raw(d, 3, 9, fits) + raw(d, 3, 11, big + std::string(100000, 'z'));
        // The two frames come to over 230000 bytes, more than the socket buffers may hold. Sending
        // them from the test's own thread could block before the first read is reached.
        std::thread writer([&] {
            size_t off = 0;
            while (off < out.size()) {
                // The reader closes while data is still on its way; without MSG_NOSIGNAL the
                // failed send would raise SIGPIPE and end the test program. A partial send just
                // moves the offset.
                ssize_t n = send(pair->peer, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
        });
        Op fitting;
        EXPECT_EQ(read(d, fitting.get(), 50), 0);
        EXPECT_EQ(fitting->field_userdata.len, (size_t)CIMD2_MAX_DATA - prefix.size());
        Op over;
        log.begin();
        EXPECT_EQ(read(d, over.get(), 50), -2);
        std::string lines = log.end();
        EXPECT_NE(lines.find("closing the session: data part of operation 3 trn 11 passes 65536 "
                             "bytes"),
                  std::string::npos)
            << lines.substr(0, 2000);
        // The refused data is not left in the record, so a caller finds an empty buffer next to
        // the -2.
        EXPECT_EQ(over->data.len, 0u);
        // Both ends are shut down before the join: a writer still blocked in send fails and leaves
        // its loop. It must be joined before out and pair, which it uses by reference, go out of
        // scope.
        close_fd(cc_[d]);
        shutdown(pair->peer, SHUT_RDWR);
        writer.join();
    }
}

// Noise from the peer: frames that do not parse are dropped one by one,
// until CIMD2_MAX_BAD_FRAMES of them come in a row, which closes the
// session (logged once); a frame that parses, or a new session, starts
// the count afresh.
TEST_F(Cimd2Connection, NoiseClosesTheSession)
{
    for (Dialect d : {CIMD2, SMSCI}) {
        SCOPED_TRACE(d == SMSCI ? "smsci" : "cimd2");
        // Both variants spoil the code in the header but keep the delimiters intact, so the reader
        // can find the end of the frame and take the next one.
        const std::string bad = d == SMSCI ? "<3x:9\t021:1\t\r\n"
                                           : frame(CIMD2, 3, 9, "021:1\t").replace(1, 2, "x3");
        const std::string good = frame(d, 3, 9, "021:1\t");
        auto pair = connect(d);
        ASSERT_GE(pair->ours, 0);
        zorvtest::LogCapture log(XLOG_DEBUG2);
        // Sends the bytes and performs one read, so one call stands for one frame and its result.
        // Empty input turns it into a read that times out.
        auto feed = [&](const std::string &bytes) {
            EXPECT_EQ(write(pair->peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
            Op op;
            return read(d, op.get(), 30);
        };
        // one short of the limit, then a good frame: the count starts again
        for (int i = 1; i < CIMD2_MAX_BAD_FRAMES; i++)
            ASSERT_EQ(feed(bad), -1) << "frame " << i;
        // 31 frames have been dropped by now, one below the limit of 32; this good one sets the
        // count back to zero. Without that, the first bad frame of the next loop would already be
        // the 32nd.
        EXPECT_EQ(feed(good), 0);
        // silence in between does not reset it
        log.begin();
        for (int i = 1; i < CIMD2_MAX_BAD_FRAMES; i++)
            ASSERT_EQ(feed(bad), -1) << "frame " << i;
        // A timeout returns -1 just like a dropped frame but is not counted; nor does it clear the
        // 31 before it, so the next bad frame is the 32nd and gives -2.
        EXPECT_EQ(feed(""), -1);
        EXPECT_EQ(feed(bad), -2);
        std::string lines = log.end();
        EXPECT_NE(lines.find("closing the session: 32 frames in a row did not parse"),
                  std::string::npos)
            << lines.substr(0, 2000);
        // the next session starts from nothing
        pair = connect(d);
        ASSERT_GE(pair->ours, 0);
        // One bad frame gives -1 again, so the count that closed the last session did not carry
        // over, although the connector child is the same.
        EXPECT_EQ(feed(bad), -1);
        EXPECT_EQ(feed(good), 0);
    }
}

// ---- names and codes ------------------------------------------------------------------------

TEST(Cimd2Names, OperationsParametersAndTheRecord)
{
    // Codes without a name, zero and negative ones among them, give the text "UNKNOWN", so the
    // result can be printed without a test.
    const struct {
        int code;
        const char *name;
    } ops[] = {{1, "LOGIN"},
               {3, "SUBMIT_MESSAGE"},
               {23, "DELIVER_STATUS_REPORT"},
               {40, "ALIVE"},
               {55, "DELIVERY_REQUEST_RESP"},
               {73, "DELIVER_STATUS_REPORT_RESPONSE"},
               {98, "GENERAL_ERROR_RESPONSE"},
               {99, "NACK"},
               {7, "UNKNOWN"},
               {0, "UNKNOWN"},
               {-1, "UNKNOWN"}};
    for (const auto &o : ops)
        EXPECT_STREQ(cimd2_opname(o.code), o.name) << o.code;
    // Unlike operations, a parameter without a name gives nullptr, which callers have to test for
    // before printing.
    const struct {
        int field;
        const char *name;
    } fields[] = {{10, "USERIDENTITY"},  {11, "PASSWORD"},    {28, "ORIGVISITEDMSCADDR"},
                  {66, "MESSAGECOUNT"}, {501, "MCTIME"},     {900, "ERRORCODE"},
                  {901, "ERRORTEXT"},   {0, nullptr},       {12, nullptr}};
    for (const auto &f : fields) {
        if (f.name)
            EXPECT_STREQ(cimd2_fieldname(f.field), f.name) << f.field;
        else
            EXPECT_EQ(cimd2_fieldname(f.field), nullptr) << f.field;
    }

    Op op;
    // These members use -1 for "not given" because 0 is a value of its own. The encoder's floors
    // rely on it: a bare submit writes no 050 or 064, but a set 0 is written.
    const int absent[] = {op->field_cancelmode,          op->field_deltimerel,
                          op->field_dlrmode,             op->field_errorcode,
                          op->field_protocolid,          op->field_service_description,
                          op->field_statuscode,          op->field_statuserrorcode,
                          op->field_tariff_class,        op->field_vprel};
    for (int v : absent)
        EXPECT_EQ(v, -1);
    // For these, 0 is the resting value. Priority, reply path and report request are then left out
    // of a submit, while data coding and message count are written even as 0.
    const int zero[] = {op->field_dcs, op->field_messagecount, op->field_priority,
                        op->field_replypath, op->field_status_report_req};
    for (int v : zero)
        EXPECT_EQ(v, 0);
    // a record whose data outgrew its storage and holds options clears
    // without leaks
    set(&op->data, std::string(10000, 'd'));
    // Key 777 has no member and goes to the options, whereas 33 fills the user data, so the
    // destructor has to release both kinds along with the grown data buffer.
    cimd2_set_field(op.get(), 777, "x", 1);
    cimd2_set_field(op.get(), 33, "text", 4);
}

TEST(Cimd2Codes, StatusMapsBothWays)
{
    // Several states share a code, and those without a counterpart give 0. INPROCESS and RELAYED
    // both become 1, so a round trip does not bring RELAYED back.
    const int from[][2] = {{QAP_STATUS_DELIVERED, 4}, {QAP_STATUS_INPROCESS, 1},
                           {QAP_STATUS_RELAYED, 1},   {QAP_STATUS_FAILED, 3},
                           {QAP_STATUS_DELETED, 8},   {QAP_STATUS_EXPIRED, 2},
                           {QAP_STATUS_CANCELED, 9},  {QAP_STATUS_NOT_SET, 0},
                           {QAP_STATUS_REJECTED, 0},  {QAP_STATUS_QUEUED, 0},
                           {QAP_STATUS_ORPHANED, 0},  {QAP_STATUS_UNKNOWN, 0}};
    for (const auto &f : from)
        EXPECT_EQ(cimd2_statusfromqap(f[0]), f[1]) << f[0];
    // Not the mirror image of the table above: CANCELED goes out as 9, but 9 comes back as DELETED
    // and it is 7 that means CANCELED. Codes outside the known ones, negative included, give
    // UNKNOWN.
    const int to[][2] = {{1, QAP_STATUS_INPROCESS}, {2, QAP_STATUS_EXPIRED},
                         {3, QAP_STATUS_FAILED},    {4, QAP_STATUS_DELIVERED},
                         {7, QAP_STATUS_CANCELED},  {8, QAP_STATUS_DELETED},
                         {9, QAP_STATUS_DELETED},   {0, QAP_STATUS_UNKNOWN},
                         {5, QAP_STATUS_UNKNOWN},   {6, QAP_STATUS_UNKNOWN},
                         {10, QAP_STATUS_UNKNOWN},  {-1, QAP_STATUS_UNKNOWN}};
    for (const auto &t : to)
        EXPECT_EQ(cimd2_statustoqap(t[0]), t[1]) << t[0];
}

// ---- PDU log --------------------------------------------------------------------------------

class Cimd2PduLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        // The log service is started on the temporary directory before any connector exists, and
        // TearDown stops it after they have been released.
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("cimd2-log");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_CIMD2;
        connector_add(c_);
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        // Turns on the PDU log for this connector; the last part of the first test clears the flag
        // again and expects silence.
        connector_setflags(c_, 0, CONN_F_PDULOG);
        connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
        cc_ = connector_createchild(c_);
    }

    void TearDown() override
    {
        // The table test points this at a profile on its own stack. Clearing it here as well
        // covers a test that a failed ASSERT left early.
        globalprofile = nullptr;
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        zorvtest::release_connectors();
        log_.reset();
    }

    std::vector<std::string> pdulines()
    {
        // The PDU log has a file per connector, named after it, so this name must match the one
        // given to connector_create.
        return log_->texts("pdu.cimd2-log");
    }

    // Declared before log_ and therefore destroyed after it, so the directory outlives the service
    // that writes into it.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// A login read over loopback with every log at DEBUG2, its error answer,
// a submit with options and an alive: the lines as they stand, the
// password (characters that mislead parsers) masked and in no log.
TEST_F(Cimd2PduLog, LinesWithThePasswordMasked)
{
    // Contains characters that serve as separators elsewhere, the colon among them, which also
    // ends a key in the frame itself.
    const std::string secret = "s3/c@r:e%t";
    const std::string login = frame(CIMD2, 1, 1, "010:kuser\t011:" + secret + "\t");
    TcpPair pair;
    ASSERT_GE(pair.ours, 0);
    fd_fb_create(cc_->FD, pair.ours);
    ASSERT_EQ(write(pair.peer, login.data(), login.size()), (ssize_t)login.size());
    Op in;
    deadline_t d;
    deadline_init(30, &d);
    ASSERT_EQ(cimd2_read_operation(cc_, in.get(), &d), 0);
    // The last argument gives the direction: 1 is logged as Read and 0 as Write, and as R and W in
    // the table.
    cimd2_pdudump(cc_, in.get(), 1);

    Op resp;
    resp->header = {1, CIMD2_OP_LOGIN_RESP};
    resp->field_errorcode = 100;
    set(&resp->field_errortext, "Invalid login");
    cimd2_pdudump(cc_, resp.get(), 0);

    Op submit;
    submit->header = {3, CIMD2_OP_SUBMIT_MESSAGE};
    set(&submit->field_destaddr, "4670");
    set(&submit->field_userdata, "Hi");
    // A data coding of 0 does not show up in the expected line, although the encoder would write
    // it; priority and validity do.
    submit->field_dcs = 0;
    submit->field_priority = 2;
    submit->field_vprel = 167;
    // Goes through the generic setter and so lands among the options, as it would from the wire;
    // the line shows it after the members.
    cimd2_set_field(submit.get(), CIMD2_FIELD_MESSAGECOUNT, "5", 1);
    cimd2_set_field(submit.get(), 777, "a b", 3);
    cimd2_pdudump(cc_, submit.get(), 1);

    Op alive;
    alive->header = {5, CIMD2_OP_ALIVE};
    cimd2_pdudump(cc_, alive.get(), 0);

    // Members appear in the log's own order, not the frame's, so PASSWORD precedes USERIDENTITY.
    // User data is printed in hex ("Hi" as 4869), and so is an option without a name, marked by a
    // question mark: "a b" becomes ?777:612062.
    EXPECT_EQ(pdulines(),
              (std::vector<std::string>{
                  "(cimd2-log,0) Read op:1 (LOGIN) trn:1 PASSWORD:*** USERIDENTITY:kuser",
                  "(cimd2-log,0) Write op:51 (LOGIN_RESP) trn:1 ERRORCODE:100 "
                  "ERRORTEXT:Invalid login",
                  "(cimd2-log,0) Read op:3 (SUBMIT_MESSAGE) trn:3 PRIORITY:2 VPREL:167 "
                  "DESTADDR:4670 USERDATA:4869 MESSAGECOUNT:5 ?777:612062",
                  "(cimd2-log,0) Write op:40 (ALIVE) trn:5",
              }));

    // Gathers every file the service wrote, not just the PDU log, because the debug log follows
    // the same bytes while they are parsed.
    std::string all;
    DIR *dir = opendir(dir_.path().c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            all += zorvtest::read_file(dir_.file(e->d_name));
    closedir(dir);
    // Proves first that the parser's debug lines were captured; otherwise the two searches below
    // would succeed on an empty text.
    EXPECT_NE(all.find("cimd2_parse_header"), std::string::npos) << "the debug log was written";
    EXPECT_EQ(all.find(secret), std::string::npos);
    // Also looks for the beginning alone, which would remain if some line had cut the password at
    // one of its separators.
    EXPECT_EQ(all.find("s3/c"), std::string::npos);

    // at INFO without PDULOG nothing is written
    connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
    connector_clearflags(c_, 0, CONN_F_PDULOG);
    cimd2_pdudump(cc_, alive.get(), 0);
    // Still the four lines from before, so the last dump added none.
    EXPECT_EQ(pdulines().size(), 4u);
}

// The same operations as rows of the pdulog table: the parameter text
// without the password, the error code as the status (none when absent).
TEST_F(Cimd2PduLog, RowsOfThePdulogTable)
{
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    // Without a database the test ends here and counts as passed.
    if (!db)
        return;
    zorvtest::sql_target(db->port(), db->database());
    std::string err;
    ASSERT_TRUE(db->create_tables("", {"pdulog"}, &err)) << err; // as the shipped SQL makes it
    // Lives on the stack of this test, so globalprofile must be cleared before the function
    // returns.
    dbprofile_t profile{.name = (char *)"main"};
    globalprofile = &profile;
    // The second argument picks the flag word: this flag belongs to word 1, while CONN_F_PDULOG,
    // set in SetUp, is in word 0.
    connector_setflags(c_, 1, CONN_F2_PDULOGDB);

    const std::string secret = "s3/c@r:e%t";
    Op login;
    login->header = {1, CIMD2_OP_LOGIN};
    set(&login->field_useridentity, "kuser");
    set(&login->field_password, secret);
    cimd2_pdudump(cc_, login.get(), 0);
    Op resp;
    resp->header = {1, CIMD2_OP_LOGIN_RESP};
    resp->field_errorcode = 100;
    set(&resp->field_errortext, "Invalid login");
    cimd2_pdudump(cc_, resp.get(), 1);

    // Sorting by id gives the order of insertion, login first. The query follows the dumps
    // directly, so the rows must be in the table by the time cimd2_pdudump returns.
    auto rows = db->query("SELECT rw, operation, trn, status, pdu FROM pdulog ORDER BY id", &err);
    ASSERT_EQ(err, "");
    using R = std::vector<std::optional<std::string>>;
    // The login has no error code (-1), so its status is NULL and not 0. The response's 100 moves
    // to the status column and is therefore not repeated in the text, unlike in the log line.
    EXPECT_EQ(rows, (std::vector<R>{
                        R{"W", "1 (LOGIN)", "1", std::nullopt, "PASSWORD:*** USERIDENTITY:kuser"},
                        R{"R", "51 (LOGIN_RESP)", "1", "100", "ERRORTEXT:Invalid login"},
                    }));
    globalprofile = nullptr;
    // Takes the database target back, so that tests running later in this process do not write to
    // it.
    zorvtest::sql_target(0, "");
}

} // namespace
