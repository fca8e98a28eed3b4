// The UCP frame and operation codec: byte-exact frames of every writer
// (the alert and login examples among them), the decoding of operations
// and results with their edge cases, the reader of one frame over loopback
// TCP with a table of bad headers and bodies, the window of transaction
// numbers (also under two threads), the names, codes and result helpers,
// the PDU-log lines (read back by zorvpdu, a login's password masked in
// file and table), and Kannel as the peer: its decode_emimsg reads our
// frames, and its EMI client (bearerbox with smsbox) logs on, submits and
// answers our operations through our reader and encoder.
// zorv-real: ucp
// ctest-labels: tsan
#include <gtest/gtest.h>

// pcre2.h needs the code unit width set before it is included. With 8 the generic names such as
// pcre2_match stand for the functions that work on bytes, which is what the std::string lines and
// the casts to PCRE2_SPTR below pass in.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <pcre2.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childproc.h"
#include "connector.h"
#include "connectorserve.h"
#include "connectorutil.h"
#include "db.h"
#include "deadline.h"
#include "io.h"
#include "log.h"
#include "logcapture.h"
#include "logtest.h"
#include "mariadb.h"
#include "memory.h"
#include "mutex.h"
#include "pdulines.h"
#include "qap.h"
#include "sqldb.h"
#include "tcppair.h"
#include "testutil.h"
#include "thread.h"
#include "ucp-op.h"
#include "vbuf.h"

namespace {

using zorvtest::TcpPair;

// ---- frames, written independently of the codec ----------------------------------------------

std::string checksum(const std::string &s)
{
    // Adds up the octets and keeps the lowest eight bits as two upper-case hex digits. For the
    // alert "05/00023/O/31/0/0539/" the sum is 1064, and 1064 mod 256 is 40, so the result is
    // "28". Two digits and the NUL fill the three octets of b exactly.
    unsigned sum = 0;
    // The loop variable is unsigned because a plain char may be signed. Octets above 127 would
    // then be subtracted from the sum instead of added to it.
    for (unsigned char c : s)
        sum += c;
    char b[3];
    snprintf(b, sizeof b, "%02X", sum % 256);
    return b;
}

// what lies between STX and ETX: header, data, checksum
std::string inner(int trn, char o_r, int ot, const std::string &data)
{
    // The header takes 14 octets up to and including the slash after the operation, and the
    // checksum takes 2, hence the 16 added to the data length. STX and ETX are not counted. Seven
    // data octets, as in the alert, give "00023".
    char h[32];
    snprintf(h, sizeof h, "%02d/%05zu/%c/%02d/", trn, data.size() + 16, o_r, ot);
    std::string s = h + data;
    // The checksum covers the header and the data with their last slash, so it can be appended
    // only once both are complete.
    return s + checksum(s);
}

std::string frame(int trn, char o_r, int ot, const std::string &data)
{
    // The frame is two octets longer than inner(), or 18 longer than its data: STX, 14 of header,
    // 2 of checksum and ETX. The login test works out its datalen from the frame size with that
    // number.
    return "\x02" + inner(trn, o_r, ot, data) + "\x03";
}

// each field followed by "/"
std::string fields(const std::vector<std::string> &f)
{
    // The slash ends a field instead of separating two, so the last field has one as well and an
    // empty list gives an empty string. {"a", ""} becomes "a//".
    std::string s;
    for (const auto &x : f)
        s += x + "/";
    return s;
}

// Copies by length, so a NUL inside the value survives. A buffer that holds no memory yet may have
// a null ptr, which std::string must not be given, so it reads as an empty string.
std::string str(const vbuf_t &v)
{
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// Replaces whatever the buffer held: it is reset first and then filled by length. Tests rely on
// this to put "old" back into the same buffer before each round.
void set(vbuf_t *v, const std::string &s)
{
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

// Looks a field up in the operation's option list, where the decoder puts those that have no
// member of their own in use. An absent option and an empty one both come back as an empty string,
// so a check for "" does not tell them apart.
std::string option(const ucp_op_t *op, int field)
{
    int len = 0;
    const char *v = qap_oh_get2(&op->oh, field, &len);
    return v ? std::string(v, (size_t)len) : std::string();
}

// Ties an operation to the work buffer it is initialised with, and clears it when the scope ends,
// also when an ASSERT leaves the test early. Copying is deleted because a copy would hold an op
// set up on the other object's buffer, and both destructors would clear the same contents.
struct Op {
    char buf[UCP_DATABUF_SIZE];
    ucp_op_t op;
    Op() { ucp_op_init(&op, buf, sizeof buf); }
    ~Op() { ucp_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    ucp_op_t *operator->() { return &op; }
    ucp_op_t *get() { return &op; }
};

// Returns the whole frame as a string. As a side effect the encoder leaves the data part in
// op->data and its length in op->header.datalen; the PDU log tests call this for that effect
// alone, since the log line prints datalen.
std::string encode(ucp_op_t *op, int is_response)
{
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(op, &out, is_response);
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

// decodes the text between STX and ETX as the reader would, with the ETX
// when etx is set
int decode(ucp_op_t *op, const std::string &in, bool etx = true)
{
    // Input too short for a header is turned away before the parser reads a fixed number of octets
    // from it. The -9 lies apart from the 0, -1 and -2 that the tests expect of the codec, so a
    // badly written table row can't pass for a decoding result.
    if (in.size() < UCP_HEADER_LEN)
        return -9;
    int rc = ucp_parse_header(nullptr, in.data(), op);
    if (rc != 0)
        return rc;
    // The body starts right after the 14 header octets and still holds the checksum. It is a local
    // copy that is gone when decode returns, so the checks made afterwards depend on the operation
    // having its own copy of what it read.
    std::string body = in.substr(UCP_HEADER_LEN) + (etx ? "\x03" : "");
    return ucp_parse_data(nullptr, op, body.data(), (int)body.size());
}

// ---- encoding --------------------------------------------------------------------------------

// the 33 fields of an operation of the 50s
std::string data5x(const std::map<int, std::string> &set_fields)
{
    // Positions count from 1, as in the field list of the 50s, and the positions not named stay
    // empty. {{1, "46"}} therefore gives "46" followed by 33 slashes.
    std::vector<std::string> f(33);
    for (const auto &[pos, v] : set_fields)
        f[(size_t)pos - 1] = v;
    return fields(f);
}

// Each row fills an operation, encodes it and compares it with a frame put together by frame(),
// which shares no code with the encoder. To cover another writer, add a row with the expected data
// part; LEN and checksum follow from it.
TEST(UcpEncode, FramesOfEveryWriterAndResult)
{
    // fill sets just the fields the row is about, so whatever else appears in data comes from the
    // defaults of ucp_op_init or from the writer itself.
    const struct {
        const char *name;
        int trn, ot, is_response;
        std::function<void(ucp_op_t *)> fill;
        std::string data;
    } cases[] = {
        // the alert: TRN 05, LEN 00023 (7 data characters + 16)
        {"alert_31", 5, 31, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "0");
             set(&op->field_npid, "0539");
         },
         "0/0539/"},
        // a login without OPID ends with VERS and six "/", STYP 1 as "1"
        {"login_60_without_opid", 0, 60, 0,
         [](ucp_op_t *op) {
             set(&op->field_oadc, "kuser");
             set(&op->field_oton, "6");
             set(&op->field_onpi, "5");
             op->field_styp = 1;
             set(&op->field_pwd, "73332F6340723A652574");
             set(&op->field_vers, "0100");
         },
         "kuser/6/5/1/73332F6340723A652574//0100//////"},
        // STYP 0 is written too; OPID in two digits
        {"login_60_styp_0_with_opid", 1, 60, 0,
         [](ucp_op_t *op) {
             set(&op->field_oadc, "kuser");
             op->field_opid = 3;
         },
         "kuser///0///////03//"},
        {"submit_51_every_field", 2, 51, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             set(&op->field_ac, "1234");
             op->field_nrq = 1;
             set(&op->field_nadc, "4670999");
             op->field_nt = 3;
             set(&op->field_npid, "0539");
             op->field_lrq = 1;
             set(&op->field_lrad, "4670888");
             set(&op->field_lpid, "0539");
             op->field_dd = 1;
             set(&op->field_ddt, "0101251200");
             set(&op->field_vp, "0201251300");
             set(&op->field_rpid, "0127");
             op->field_mt = 4;
             // NB goes out in four digits, so 40 is expected as "0040", whereas NT, MT and the
             // flags are written without padding.
             op->field_nb = 40;
             set(&op->field_msg, "C8329BFD06");
             op->field_pr = 1;
             op->field_mcls = 1;
             set(&op->field_rpi, "1");
             set(&op->field_otoa, "5039");
             set(&op->field_xser, "020108");
         },
         data5x({{1, "4670123"}, {2, "4670999"}, {3, "1234"}, {4, "1"}, {5, "4670999"},
                 {6, "3"}, {7, "0539"}, {8, "1"}, {9, "4670888"}, {10, "0539"}, {11, "1"},
                 {12, "0101251200"}, {13, "0201251300"}, {14, "0127"}, {19, "4"},
                 {20, "0040"}, {21, "C8329BFD06"}, {23, "1"}, {25, "1"}, {26, "1"},
                 {29, "5039"}, {31, "020108"}})},
        // MT 0 is written as "0"; NRQ, NT, LRQ, DD and PR of 0 and absent
        // DST, MCLS and NB leave their fields empty
        {"submit_51_mt_0_and_empty_integers", 3, 51, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             op->field_mt = 0;
             set(&op->field_msg, "41");
         },
         data5x({{1, "4670123"}, {19, "0"}, {21, "41"}})},
        {"notification_53", 4, 53, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670999");
             set(&op->field_oadc, "4670123");
             set(&op->field_scts, "010125110000");
             // DST 0 must appear as "0" here, while the submission above leaves DST empty because
             // nothing set it. The encoder therefore has to tell a zero from an absent value; the
             // same holds for MCLS 0 further down in this row.
             op->field_dst = 0;
             set(&op->field_rsn, "000");
             set(&op->field_dscts, "010125110500");
             op->field_mt = 3;
             set(&op->field_msg, "4D657373616765");
             op->field_mcls = 0;
         },
         data5x({{1, "4670999"}, {2, "4670123"}, {15, "010125110000"}, {16, "0"},
                 {17, "000"}, {18, "010125110500"}, {19, "3"}, {21, "4D657373616765"},
                 {25, "0"}})},
        {"call_input_01", 6, 1, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             set(&op->field_ac, "ac");
             op->field_mt = 3;
             op->field_nb = 8; // no NB in 01
             set(&op->field_msg, "48656C6C6F");
         },
         "4670123/4670999/ac/3/48656C6C6F/"},
        {"call_input_01_without_mt", 7, 1, 0,
         [](ucp_op_t *op) { set(&op->field_adc, "4670123"); }, "4670123/////"},
        {"call_input_supp_03", 8, 3, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             // The data of 03 has 16 fields. DD is the 13th, after eight empty ones, and the "0"
             // in the fourth field is expected although this row sets nothing for it.
             op->field_dd = 1;
             set(&op->field_ddt, "0101251200");
             op->field_mt = 2;
             set(&op->field_msg, "3132");
         },
         "4670123/4670999//0/////////1/0101251200/2/3132/"},
        // no MT in 30
        {"msg_transfer_30", 9, 30, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             set(&op->field_ac, "ac");
             op->field_nrq = 1;
             set(&op->field_nadc, "4670999");
             set(&op->field_npid, "0539");
             op->field_dd = 1;
             set(&op->field_ddt, "0101251200");
             set(&op->field_vp, "0201251300");
             op->field_mt = 3;
             set(&op->field_msg, "48");
         },
         "4670123/4670999/ac/1/4670999/0539/1/0101251200/0201251300/48/"},
        // no writer: an empty data part
        {"subscriber_info_95", 10, 95, 0, [](ucp_op_t *op) { set(&op->field_adc, "1"); }, ""},
        {"no_writer_for_50", 11, 50, 0,
         [](ucp_op_t *op) { set(&op->field_adc, "1"); }, ""},
        // results
        {"ack_51", 12, 51, 1,
         [](ucp_op_t *op) {
             // An ACK of 51 is "A", an empty MVP and then an SM made of ADC, a colon and SCTS.
             // Here that is 24 octets: 3 for "A//", 7 for the address, 1 for the colon, 12 for the
             // time stamp and 1 for the last slash.
             op->a_or_n = 'A';
             set(&op->field_adc, "4670123");
             set(&op->field_scts, "010125110000");
         },
         "A//4670123:010125110000/"},
        {"ack_52", 13, 52, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "4670123");
             set(&op->field_scts, "010125110000");
         },
         "A//4670123:010125110000/"},
        {"ack_30", 14, 30, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "46");
             set(&op->field_scts, "010125110000");
         },
         "A//46:010125110000/"},
        {"ack_01_has_no_mvp", 15, 1, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "46");
             set(&op->field_scts, "010125110000");
         },
         "A/46:010125110000/"},
        {"ack_03", 16, 3, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "46");
             set(&op->field_scts, "010125110000");
         },
         "A/46:010125110000/"},
        {"ack_31", 17, 31, 1, [](ucp_op_t *op) { op->a_or_n = 'A'; }, "A//"},
        {"ack_60", 18, 60, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "not written");
         },
         "A//"},
        {"ack_53", 19, 53, 1, [](ucp_op_t *op) { op->a_or_n = 'A'; }, "A///"},
        {"ack_58", 20, 58, 1, [](ucp_op_t *op) { op->a_or_n = 'A'; }, "A///"},
        {"nack_ec_0_leaves_ec_empty", 21, 51, 1,
         [](ucp_op_t *op) { ucp_set_response_error(op, 0, "x"); }, "N//x/"},
        {"nack_02", 22, 51, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 2, "syntax error"); },
         "N/02/syntax error/"},
        {"nack_247", 23, 51, 1, [](ucp_op_t *op) { ucp_set_response_error_int(op, 247, 88); },
         "N/247/88/"},
        // a result still undecided goes out as a refusal, not as a NUL
        {"undecided_result", 24, 52, 1, [](ucp_op_t *op) { op->field_ec = 3; }, "N/03//"},
    };
    // The rows share no state: each gets a new operation, which also means a new option list and
    // new defaults.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Op op;
        op->header.trn = k.trn;
        // The direction in the header and the is_response argument of the encoder are set from the
        // same flag. They are two separate inputs, and a caller that sets one of them must set the
        // other to match.
        op->header.o_r = k.is_response ? 'R' : 'O';
        op->header.operation = k.ot;
        k.fill(op.get());
        EXPECT_EQ(encode(op.get(), k.is_response),
                  frame(k.trn, k.is_response ? 'R' : 'O', k.ot, k.data));
        // The frame alone is not enough: the encoder must also leave the data part and its length
        // in the operation, because the PDU log takes its datalen from there.
        EXPECT_EQ(str(op->data), k.data);
        EXPECT_EQ(op->header.datalen, k.data.size());
    }
    // the examples byte for byte: the alert, and Kannel's own login
    Op alert;
    // The header members are the transaction number, the data length, the direction and the
    // operation, in that order. The length is given as 0 since the encoder fills it in.
    alert->header = {5, 0, 'O', 31};
    set(&alert->field_adc, "0");
    set(&alert->field_npid, "0539");
    // The literal is split after "\x02" because a hex escape takes in as many hex digits as follow
    // it; joined to "05" it would no longer mean STX.
    EXPECT_EQ(encode(alert.get(), 0), "\x02" "05/00023/O/31/0/0539/28" "\x03");
    Op login;
    login->header = {0, 0, 'O', 60};
    set(&login->field_oadc, "kuser");
    set(&login->field_oton, "6");
    set(&login->field_onpi, "5");
    login->field_styp = 1;
    set(&login->field_pwd, "73332F6340723A652574");
    set(&login->field_vers, "0100");
    // The data part is 44 octets: "kuser/6/5/1/" has 12, the password with its slash 21, the empty
    // new password 1, "0100/" 5 and the five last empty fields 5. With the 16 added, LEN reads
    // 00060.
    EXPECT_EQ(encode(login.get(), 0),
              "\x02" "00/00060/O/60/kuser/6/5/1/73332F6340723A652574//0100//////B1" "\x03");
}

TEST(UcpEncode, RecordWithoutDataAndTheHeader)
{
    // The length of 999 is deliberately wrong. Without a data buffer the record must be built with
    // length 0, and the header must be corrected to that, not sent with what it held.
    ucp_header_t h{7, 999, 'O', 31};
    vbuf_t out;
    vbuf_init0(&out);
    // The text already in the buffer must not turn up in the record, which shows that building a
    // record starts the output afresh.
    vbuf_append(&out, "old");
    ucp_op_build_record(&h, &out, nullptr);
    EXPECT_EQ(str(out), frame(7, 'O', 31, ""));
    EXPECT_EQ(h.datalen, 0);
    vbuf_init(&out);
    // ucp_build_header on its own does take the length from the header: 3 gives LEN 00019. Its
    // text stops at the operation number, so the slash after it has to come from whoever adds the
    // data.
    h.datalen = 3;
    ucp_build_header(&out, &h);
    EXPECT_EQ(str(out), "07/00019/O/31");
    vbuf_freeptr(&out);
}

// ---- decoding --------------------------------------------------------------------------------

TEST(UcpDecode, OperationsAndResults)
{
    // A delivery with the 33 fields of the 50s and two more behind them. The extra fields must be
    // ignored, not make the decoder refuse the frame.
    const std::string ops52_35 = data5x({{1, "4670123"}, {2, "4670999"}, {31, "0201F5"}}) + "x/y/";
    // Each row holds what lies between STX and ETX, the expected result, and a check that runs on
    // the decoded operation. Rows with a result other than 0 have no check, because nothing is
    // promised about the fields of a dropped operation.
    const struct {
        const char *name;
        std::string in; // between STX and ETX
        bool etx;
        int result;
        std::function<void(ucp_op_t *)> check;
    } cases[] = {
        // an ACK of 51 with an address and a twelve-digit time stamp
        {"ack_51_with_scts", inner(3, 'R', 51, "A//0612345678:010203040506/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(op->a_or_n, 'A');
             EXPECT_EQ(str(op->field_mvp), "");
             EXPECT_EQ(str(op->field_adc), "0612345678");
             EXPECT_EQ(str(op->field_scts), "010203040506");
         }},
        {"ack_51_with_mvp", inner(3, 'R', 51, "A/0101251200/46:010203040506/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_mvp), "0101251200");
             EXPECT_EQ(str(op->field_adc), "46");
         }},
        // an SM without ":" sets neither
        {"ack_52_sm_without_colon", inner(3, 'R', 52, "A//plain/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_adc), "");
             EXPECT_EQ(str(op->field_scts), "");
         }},
        {"ack_51_ending_after_mvp", inner(3, 'R', 51, "A//"), true, -1, nullptr},
        {"nack_syntax_error", inner(4, 'R', 51, "N/02/syntax error/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(op->a_or_n, 'N');
             EXPECT_EQ(op->field_ec, 2);
             EXPECT_EQ(str(op->field_sm), "syntax error");
         }},
        {"nack_empty_sm", inner(4, 'R', 60, "N/02//"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(op->field_ec, 2);
             EXPECT_EQ(str(op->field_sm), "");
         }},
        {"nack_ending_after_ec", inner(4, 'R', 51, "N/02/"), true, -1, nullptr},
        // an empty acknowledgement reads as a NACK
        {"empty_ack_field", inner(4, 'R', 31, "/05/x/"), true, 0,
         [](ucp_op_t *op) {
             // The acknowledgement stays 0 and is not turned into 'N', so code that handles
             // results must treat whatever is not 'A' as a refusal, not compare with 'N' alone.
             EXPECT_EQ(op->a_or_n, 0);
             EXPECT_EQ(op->field_ec, 5);
         }},
        {"ack_01_split", inner(5, 'R', 1, "A/0612:010203040506/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_adc), "0612");
             EXPECT_EQ(str(op->field_scts), "010203040506");
         }},
        {"ack_31_sm", inner(5, 'R', 31, "A/hi/"), true, 0,
         [](ucp_op_t *op) { EXPECT_EQ(str(op->field_sm), "hi"); }},
        // a result of 61 is read: its acknowledgement and SM
        {"result_61", inner(5, 'R', 61, "A/provisioned/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(op->a_or_n, 'A');
             EXPECT_EQ(str(op->field_sm), "provisioned");
         }},
        {"ack_53_stops_after_a", inner(5, 'R', 53, "A/"), true, 0,
         [](ucp_op_t *op) { EXPECT_EQ(op->a_or_n, 'A'); }},
        // 61 and 02 as operations are dropped
        {"operation_61", inner(6, 'O', 61, "a/b/"), true, -1, nullptr},
        {"operation_02", inner(6, 'O', 2, "1/4670123/4670999//3/41/"), true, -1, nullptr},
        // 35 fields: the first 33 are read; 20 are too few
        {"delivery_52_with_35_fields", inner(7, 'O', 52, ops52_35), true, 0,
         [](ucp_op_t *op) {
             // The values sit in fields 1, 2 and 31, so finding XSER right shows that the
             // positions did not shift on account of the two fields at the end.
             EXPECT_EQ(str(op->field_adc), "4670123");
             EXPECT_EQ(str(op->field_oadc), "4670999");
             EXPECT_EQ(str(op->field_xser), "0201F5");
         }},
        {"delivery_52_with_20_fields", inner(7, 'O', 52, fields(std::vector<std::string>(20, "1"))),
         true, -1, nullptr},
        // empty NT stays absent, NT 0 is 0; NB, DCS, RPI are read past
        {"submit_51_nt_empty", inner(8, 'O', 51, data5x({{1, "1"}, {20, "0008"}, {24, "8"}, {26, "1"}})),
         true, 0,
         [](ucp_op_t *op) {
             // -1 marks a number that was not given. NB had "0008" in the frame and still reads as
             // absent, and the option list is empty, so the values read past are kept nowhere.
             EXPECT_EQ(op->field_nt, -1);
             EXPECT_EQ(op->field_nb, -1);
             EXPECT_EQ(op->oh.noptions, 0);
         }},
        {"submit_51_nt_0", inner(8, 'O', 51, data5x({{1, "1"}, {6, "0"}})), true, 0,
         [](ucp_op_t *op) { EXPECT_EQ(op->field_nt, 0); }},
        {"submit_51_every_read_field", inner(9, 'O', 51,
             data5x({{1, "4670123"}, {2, "4670999"}, {3, "1234"}, {4, "1"}, {5, "4670998"},
                     {6, "7"}, {7, "0539"}, {8, "1"}, {9, "4670888"}, {10, "0538"}, {11, "1"},
                     {12, "0101251200"}, {13, "0201251300"}, {14, "0127"},
                     {15, "010125110000"}, {16, "2"}, {17, "108"}, {18, "010125110500"},
                     {19, "4"}, {21, "C832"}, {22, "1"}, {23, "2"}, {25, "3"}, {29, "5039"},
                     {30, "24001"}, {31, "020108"}})), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_ac), "1234");
             EXPECT_EQ(op->field_nrq, 1);
             EXPECT_EQ(str(op->field_nadc), "4670998");
             EXPECT_EQ(op->field_nt, 7);
             EXPECT_EQ(str(op->field_npid), "0539");
             EXPECT_EQ(op->field_lrq, 1);
             EXPECT_EQ(str(op->field_lrad), "4670888");
             EXPECT_EQ(str(op->field_lpid), "0538");
             EXPECT_EQ(op->field_dd, 1);
             EXPECT_EQ(str(op->field_ddt), "0101251200");
             EXPECT_EQ(str(op->field_vp), "0201251300");
             EXPECT_EQ(str(op->field_rpid), "0127");
             EXPECT_EQ(str(op->field_scts), "010125110000");
             EXPECT_EQ(op->field_dst, 2);
             EXPECT_EQ(str(op->field_rsn), "108");
             EXPECT_EQ(str(op->field_dscts), "010125110500");
             EXPECT_EQ(op->field_mt, 4);
             EXPECT_EQ(str(op->field_msg), "C832");
             // MMS has no member that is checked here; it is kept in the option list under its
             // field number, unlike its neighbours.
             EXPECT_EQ(option(op, UCP_FIELD_MMS), "1");
             EXPECT_EQ(op->field_pr, 2);
             EXPECT_EQ(op->field_mcls, 3);
             EXPECT_EQ(str(op->field_otoa), "5039");
             EXPECT_EQ(str(op->field_hplmn), "24001");
             EXPECT_EQ(str(op->field_xser), "020108");
         }},
        {"login_60", inner(0, 'O', 60, "kuser/6/5/1/73332F//0100/1234/1/1/03/r/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_oadc), "kuser");
             EXPECT_EQ(op->field_styp, 1);
             EXPECT_EQ(str(op->field_pwd), "73332F");
             // The numbering types, VERS, LADC, OPID and RES1 of a decoded login are found in the
             // option list, whereas the encoder takes OTON, ONPI, VERS and OPID from members. A
             // decoded login handed to the encoder would therefore lose them.
             EXPECT_EQ(option(op, UCP_FIELD_OTON), "6");
             EXPECT_EQ(option(op, UCP_FIELD_ONPI), "5");
             EXPECT_EQ(option(op, UCP_FIELD_VERS), "0100");
             EXPECT_EQ(option(op, UCP_FIELD_LADC), "1234");
             EXPECT_EQ(option(op, UCP_FIELD_OPID), "03");
             EXPECT_EQ(option(op, UCP_FIELD_RES1), "r");
             // Pins down that split: the member for OPID still says absent and VERS is empty,
             // although both came in the frame as "03" and "0100".
             EXPECT_EQ(op->field_opid, -1);
             EXPECT_EQ(str(op->field_vers), "");
         }},
        {"call_input_01", inner(1, 'O', 1, "4670123/4670999/ac/3/48/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_ac), "ac");
             EXPECT_EQ(op->field_mt, 3);
             EXPECT_EQ(str(op->field_msg), "48");
         }},
        {"call_input_supp_03", inner(1, 'O', 3, "46/47//0/////////1/0101251200/2/3132/"), true, 0,
         [](ucp_op_t *op) {
             // The "0" in the fourth field and the eight empty fields before DD have to be stepped
             // over. One field too many or too few would put the date into DD.
             EXPECT_EQ(op->field_dd, 1);
             EXPECT_EQ(str(op->field_ddt), "0101251200");
             EXPECT_EQ(op->field_mt, 2);
             EXPECT_EQ(str(op->field_msg), "3132");
         }},
        {"msg_transfer_30", inner(1, 'O', 30, "46/47/ac/1/x/0539/1/0101251200/0201251300/48/"),
         true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(op->field_nrq, 1);
             // The frame carries "x" in the NADC position, and it is read past. The encoder does
             // write NADC in a 30, so this field does not survive a round trip.
             EXPECT_EQ(str(op->field_nadc), "");
             EXPECT_EQ(str(op->field_npid), "0539");
             EXPECT_EQ(str(op->field_vp), "0201251300");
             // There is no MT among the ten fields of a 30, so the member keeps the -1 for absent.
             EXPECT_EQ(op->field_mt, -1);
         }},
        {"alert_31", inner(5, 'O', 31, "0/0539/"), true, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_adc), "0");
             EXPECT_EQ(str(op->field_npid), "0539");
         }},
        // the checksum is not verified, the ETX not required
        {"wrong_checksum", "05/00023/O/31/0/0539/99", true, 0,
         [](ucp_op_t *op) { EXPECT_EQ(str(op->field_npid), "0539"); }},
        {"without_etx", inner(5, 'O', 31, "0/0539/"), false, 0,
         [](ucp_op_t *op) {
             EXPECT_EQ(str(op->field_npid), "0539");
             // The length comes from LEN, 00023 less 16, and stays 7 whether or not the ETX was
             // passed along with the body.
             EXPECT_EQ(op->header.datalen, 7);
         }},
        // numbers read up to the first non-digit, held within an int
        {"numbers", inner(1, 'O', 51, data5x({{4, "12ab"}, {6, "-3"}, {16, "99999999999"}})),
         true, 0,
         [](ucp_op_t *op) {
             // "12ab" gives 12, "-3" keeps its sign, and 99999999999, which is beyond an int,
             // stops at 2147483647 instead of wrapping round to some other number.
             EXPECT_EQ(op->field_nrq, 12);
             EXPECT_EQ(op->field_nt, -3);
             EXPECT_EQ(op->field_dst, 2147483647);
         }},
        // a NUL ends a field as "/" does
        {"nul_in_a_field", inner(5, 'O', 31, std::string("0\0x/0539/", 9)), true, 0,
         [](ucp_op_t *op) { EXPECT_EQ(str(op->field_adc), "0"); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Op op;
        EXPECT_EQ(decode(op.get(), k.in, k.etx), k.result);
        // An empty std::function throws when called, so rows without a check must not get here.
        // Testing the expected result too keeps a check from running on a row that is meant to
        // fail.
        if (k.check && k.result == 0)
            k.check(op.get());
    }
}

// Goes through "a//b" one field at a time to show how the reader moves its pointer, and then
// checks how an SM is split at its colon.
TEST(UcpDecode, FieldReaderAndSplit)
{
    Op op;
    const std::string d = "a//b";
    const char *p = d.data(), *end = d.data() + d.size();
    EXPECT_EQ(ucp_getfield(&p, end, op.get(), UCP_FIELD_ADC), 0);
    // The pointer ends up behind the slash, not on it. That lets the next call begin directly at
    // the next field, which here is an empty one.
    EXPECT_EQ(p, d.data() + 2);
    EXPECT_EQ(ucp_getfield(&p, end, op.get(), UCP_FIELD_OADC), 0); // empty
    // The last field has no slash behind it and is ended by the end of the data. It is still a
    // field, so the call succeeds; SKIP makes it move on without storing anything.
    EXPECT_EQ(ucp_getfield(&p, end, op.get(), UCP_FIELD_SKIP), 0); // "b", dropped
    EXPECT_EQ(p, end);
    // With the pointer at the end there is no field left, which is -1 and not an empty field. This
    // difference is what lets a body that is shorter than its field list be noticed.
    EXPECT_EQ(ucp_getfield(&p, end, op.get(), UCP_FIELD_AC), -1);
    EXPECT_EQ(str(op->field_adc), "a");
    EXPECT_EQ(str(op->field_oadc), "");
    EXPECT_EQ(str(op->field_ac), "");

    vbuf_t r, s;
    vbuf_init0(&r);
    vbuf_init0(&s);
    // The cut is made at the first colon, so a second one stays in the right-hand part. Without a
    // colon both parts come out empty; the text is not put into either of them.
    const struct {
        std::string in, r, s;
    } splits[] = {{"4670:0102", "4670", "0102"},
                  {"4670:01:02", "4670", "01:02"},
                  {":0102", "", "0102"},
                  {"4670", "", ""},
                  {"", "", ""}};
    // Both outputs start as "old", which makes a split that leaves its outputs alone fail the rows
    // that expect empty strings.
    for (const auto &k : splits) {
        set(&r, "old");
        set(&s, "old");
        ucp_parse_sm(k.in.data(), (int)k.in.size(), &r, &s);
        EXPECT_EQ(str(r), k.r) << k.in;
        EXPECT_EQ(str(s), k.s) << k.in;
    }
    vbuf_freeptr(&r);
    vbuf_freeptr(&s);
}

// ---- the reader over loopback TCP ------------------------------------------------------------

class ReaderTest : public ::testing::Test {
protected:
    // Runs once for the suite, before the first connector is made, since the lists and options it
    // registers serve all the tests.
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    // Makes an outgoing UCP connector with one child, whose FD the tests later tie to a socket.
    // The child is number 0, which is why the expected log lines begin with "(ucp-reader,0)".
    void SetUp() override
    {
        connector_init();
        c_ = connector_create("ucp-reader");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_UCP;
        connector_add(c_);
        // Begins a configuration and publishes it unchanged, so that the connector has a published
        // one before a child is made and code that reads it runs.
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        // Both levels are at DEBUG2 so that every line the reader writes about a frame reaches the
        // log capture; at a higher threshold the search for an expected line could fail for that
        // reason alone.
        connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
        cc_ = connector_createchild(c_);
    }

    // Gives up the connection before the connectors are released. It also runs for tests that
    // never connected, such as those of the window, and after a loop that has already closed its
    // last connection, so the calls have to cope with there being no buffer.
    void TearDown() override
    {
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
        zorvtest::release_connectors();
    }

    // The returned pair keeps the peer's end for the test, while our end is handed to the child's
    // FD. The caller has to hold on to the pair for as long as it reads, and has to check ours,
    // since a pair that failed is returned as well.
    std::unique_ptr<TcpPair> connect()
    {
        auto p = std::make_unique<TcpPair>();
        if (p->ours >= 0)
            fd_fb_create(cc_->FD, p->ours);
        return p;
    }

    // The time is in tenths of a second: 30 is three seconds. It limits the wait for the start of
    // a frame; how long a frame that has begun may take is a setting of its own, tried out further
    // down.
    int read(ucp_op_t *op, int tenths)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return ucp_read_operation(cc_, op, &d);
    }

    // exactly n octets that follow in the stream
    std::string next(int n)
    {
        vbuf_t v;
        vbuf_init0(&v);
        deadline_t d;
        deadline_init(30, &d);
        // Reads by count, with no end character (-1), so it takes exactly what is asked for and
        // leaves the rest. On failure the return code is put in angle brackets, so that a mismatch
        // in the comparison shows "<-1>" or the like instead of an empty string.
        int rc = fd_read_until(cc_->FD, &v, -1, n, &d);
        std::string s = rc == n ? str(v) : "<" + std::to_string(rc) + ">";
        vbuf_freeptr(&v);
        return s;
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// One connection through a table of good, bad and cut frames: each read
// gives its result and its log line, reads nothing beyond its frame (the
// octets after it are all still there), and the good frames around the
// bad ones decode.
TEST_F(ReaderTest, BadHeadersAndBodiesOneByOne)
{
    // TRN 9 is kept for the good frame, and the loop checks for it. A success on one of the other
    // rows, which use other numbers, would show up there.
    const std::string good = frame(9, 'O', 31, "0/0539/");
    const std::string hdr = "\x02" "01/00023/O/31/";
    // The results fall into two kinds. -2 means the header can't be trusted, so the start of the
    // next frame is unknown and the body is still in the stream; -1 means a whole frame was read
    // and its contents dropped, so the stream stands at the next one and rest is empty.
    const struct {
        const char *name;
        std::string bytes; // written, then "TAIL"
        int result;
        std::string log;  // the line's text, "" for none of WARNING
        std::string rest; // what the stream still holds (then "TAIL")
    } cases[] = {
        {"good_frame", good, 0, "", ""},
        {"noise_before_stx", "junk\r\n\x03" + good, 0, "", ""},
        {"trn_not_digits", "\x02" "1x/00023/O/31/0/0539/28\x03", -2,
         "non-digit TRN in UCP header at pos 1: 1x/00023/O/31/", "0/0539/28\x03"},
        {"trn_minus", "\x02" "-1/00023/O/31/0/0539/28\x03", -2,
         "non-digit TRN in UCP header at pos 0: -1/00023/O/31/", "0/0539/28\x03"},
        {"ot_not_digits", "\x02" "01/00023/O/3A/0/0539/28\x03", -2,
         "non-digit OT in UCP header at pos 12: 01/00023/O/3A/", "0/0539/28\x03"},
        {"len_00010", "\x02" "01/00010/O/31/0/0539/28\x03", -2,
         "invalid LEN 10 (16 to 65535) in UCP header at pos 3: 01/00010/O/31/", "0/0539/28\x03"},
        {"len_70000", "\x02" "01/70000/O/31/0/0539/28\x03", -2,
         "invalid LEN in UCP header at pos 3: 01/70000/O/31/", "0/0539/28\x03"},
        {"len_65536", "\x02" "01/65536/O/31/0/0539/28\x03", -2,
         "invalid LEN 65536 (16 to 65535) in UCP header at pos 3: 01/65536/O/31/",
         "0/0539/28\x03"},
        {"len_not_digits", "\x02" "01/0002x/O/31/0/0539/28\x03", -2,
         "invalid LEN in UCP header at pos 7: 01/0002x/O/31/", "0/0539/28\x03"},
        {"non_printable_byte", "\x02" "01/00\x01" "23/O/31/0/0539/28\x03", -2,
         "corrupted UCP header at pos 5: 30 31 2F 30 30 01 32 33 2F 4F 2F 33 31 2F",
         "0/0539/28\x03"},
        {"missing_slash_at_8", "\x02" "01/00023O/31/x0/0539/28\x03", -2,
         "missing slash at pos 8: 01/00023O/31/x", "0/0539/28\x03"},
        {"body_shorter_than_its_list", frame(2, 'O', 51, "4670123/4670999//1/"), -1,
         "dropping operation 51 (SUBMIT_SHORT_MESSAGE) trn 2: its data holds fewer fields than "
         "it needs",
         ""},
        {"operation_not_read", frame(3, 'O', 2, "1/2/"), -1,
         "dropping operation 2 (CALL_INPUT_MULTI) trn 3: not one the gateway reads", ""},
        {"result_cut_short", frame(4, 'R', 51, "N/02/"), -1,
         "dropping result 51 (SUBMIT_SHORT_MESSAGE) trn 4: its data holds fewer fields than it "
         "needs",
         ""},
        {"good_frame_again", good, 0, "", ""},
    };
    // All rows use this one connection, so a read that takes an octet too many or leaves one
    // behind also upsets the rows after it.
    auto pair = connect();
    ASSERT_GE(pair->ours, 0);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // "TAIL" holds no STX, so it can't be taken for a frame, and it follows directly on the
        // last octet. A reader that took in more than its own frame would have eaten part of it.
        std::string out = k.bytes + "TAIL";
        ASSERT_EQ(write(pair->peer, out.data(), out.size()), (ssize_t)out.size());
        Op op;
        log.begin();
        int rc = read(op.get(), 30);
        std::string lines = log.end();
        EXPECT_EQ(rc, k.result);
        if (!k.log.empty()) {
            // The text looked for includes the connector and child, so that a line written without
            // them, or for another connector, does not count.
            EXPECT_NE(lines.find(": (ucp-reader,0) " + k.log), std::string::npos) << lines;
        } else {
            // Noise before an STX is an everyday event on a line and must not raise a warning, nor
            // may a good frame.
            EXPECT_EQ(lines.find("WARNING"), std::string::npos) << lines;
        }
        if (rc == 0) {
            EXPECT_EQ(op->header.trn, 9);
            EXPECT_EQ(str(op->field_npid), "0539");
        }
        // Takes what should remain and leaves the stream empty for the next row. After a bad
        // header that is the ten octets "0/0539/28" and ETX plus "TAIL", so 14 are read, because
        // the reader had taken STX and the 14 octets of header.
        EXPECT_EQ(next((int)(k.rest.size() + 4)), k.rest + "TAIL");
    }
}

// Megabytes of noise without an STX are read and dropped as they come,
// until the peer goes: the result says the connection is gone.
TEST_F(ReaderTest, MegabytesWithoutStx)
{
    auto pair = connect();
    ASSERT_GE(pair->ours, 0);
    // The writer needs a thread of its own: four megabytes do not fit into the socket buffers, so
    // writing them from the test would block before the reader has begun to empty them.
    std::thread writer([&] {
        std::string junk(64 * 1024, 'A');
        // Fills the block with all octet values in turn, except that 2, which is STX, becomes 'x'.
        // The noise thus includes ETX, NUL and slashes, none of which may be taken for the start
        // of a frame.
        for (size_t i = 0; i < junk.size(); i++)
            junk[i] = (char)(i % 256 == 2 ? 'x' : i % 256);
        // 64 blocks of 64 KiB make 4 MiB. A short write ends the loop, so a reader that gave up
        // early does not leave the thread writing on.
        for (int i = 0; i < 64; i++)
            if (write(pair->peer, junk.data(), junk.size()) != (ssize_t)junk.size())
                break;
        // Closes just the sending direction. The reader sees the end of the stream after the last
        // octet of noise, so the whole amount is read before the connection counts as gone.
        shutdown(pair->peer, SHUT_WR);
    });
    Op op;
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    // The 30 seconds are far more than the noise needs, so what ends the read is the peer going,
    // not the deadline.
    int rc = read(op.get(), 300);
    std::string lines = log.end();
    writer.join();
    EXPECT_EQ(rc, -2);
    EXPECT_NE(lines.find("ucp_read_header: (ucp-reader,0) Read failed (-2)"), std::string::npos)
        << lines.substr(0, 2000);
    // None of the noise was stored in the operation, which is what keeps the memory used from
    // growing with the amount received.
    EXPECT_EQ(op->data.len, 0u);
}

// Frames in pieces, silence and a peer that goes. Once its STX has come a
// frame has time of its own, renewed by each piece (2 s here): pieces
// further apart than the wait for the STX still make the frame, and a
// frame that stops part way ends the session (never read on from inside).
TEST_F(ReaderTest, PiecesSilenceAndClose)
{
    // The setting names no connector, so it applies beyond this test and has to be put back at the
    // end. 20 tenths lie between the 1.5 seconds that divide the pieces of the second row and the
    // silences that must end a frame.
    connector_set_frame_piece_tenths(20);
    // The frame has 42 octets: STX, 14 of header, 24 of data, 2 of checksum and ETX. A cut at 6 or
    // 9 therefore falls inside the header, and a cut at 20 falls five octets into the data.
    const std::string f = frame(12, 'R', 51, "A//4670123:010125110000/");
    // Silence before an STX gives -1, since nothing was lost and the caller may read again. The
    // same silence after part of a frame gives -2, as does a peer that goes, because reading on
    // would start in the middle of a frame.
    const struct {
        const char *name;
        std::vector<std::pair<int, std::string>> pieces; // after ms, bytes
        bool close;
        int tenths, result;
    } cases[] = {
        {"in_three_pieces", {{0, f.substr(0, 6)}, {100, f.substr(6, 20)}, {200, f.substr(26)}},
         false, 30, 0},
        {"pieces_1500_ms_apart",
         {{0, f.substr(0, 6)}, {1500, f.substr(6, 20)}, {3000, f.substr(26)}}, false, 10, 0},
        {"nothing", {}, false, 3, -1},
        {"header_cut_then_silence", {{0, f.substr(0, 9)}}, false, 3, -2},
        {"body_cut_then_silence", {{0, f.substr(0, 20)}}, false, 3, -2},
        {"closed_before_a_frame", {}, true, 30, -2},
        {"closed_inside_the_body", {{0, f.substr(0, 20)}}, true, 30, -2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto pair = connect();
        ASSERT_GE(pair->ours, 0);
        std::thread writer([&] {
            // The times in the table count from this moment, not from the piece before. Pieces at
            // 0, 1500 and 3000 ms are thus 1.5 seconds apart, and time spent in write does not add
            // up.
            auto start = std::chrono::steady_clock::now();
            for (const auto &[ms, bytes] : k.pieces) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
                // An ASSERT in the lambda leaves the lambda alone, so the thread still ends and
                // can be joined; the failure is recorded all the same.
                ASSERT_EQ(write(pair->peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
            }
            if (k.close)
                shutdown(pair->peer, SHUT_WR);
        });
        Op op;
        // In the second row the wait is one second, shorter than the gap between pieces. Reading
        // succeeds there because the first piece comes at once and each later one gets the two
        // seconds of the piece setting.
        int rc = read(op.get(), k.tenths);
        // Joined before anything is checked, since the thread uses the row and the pair, both of
        // which end with this round of the loop.
        writer.join();
        EXPECT_EQ(rc, k.result);
        if (rc == 0) {
            EXPECT_EQ(op->a_or_n, 'A');
            EXPECT_EQ(str(op->field_scts), "010125110000");
        }
        // The connection is given up before the next row ties a new socket to the same FD;
        // otherwise that row would start on top of the old buffer and whatever was left unread in
        // it.
        BUFF *fb = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, fb);
        fd_fb_release(cc_->FD, fb);
    }
    // Puts the setting back to 0 for the tests that run after this one in the same process.
    connector_set_frame_piece_tenths(0);
}

// ---- window of transaction numbers -------------------------------------------------------

class WindowTest : public ReaderTest {};

// Counts the numbers marked busy by looking straight into the window. There must be a window:
// trndata is used without a check for null, and without the lock, so call it while no other thread
// is at work on it.
int busy_count(connectorchild_t *cc)
{
    int n = 0;
    for (char b : ((ucp_trninfo_t *)cc->trndata)->busy)
        n += b != 0;
    return n;
}

// Searches under trnlock, which ucp_find_free_trn leaves to its caller: the search, the marking
// and the step of cc->trn have to be one action. ucp_clear_trn is called without the lock
// throughout these tests.
int take(connectorchild_t *cc)
{
    mutex_lock(cc->trnlock);
    int t = ucp_find_free_trn(cc);
    mutex_unlock(cc->trnlock);
    return t;
}

TEST_F(WindowTest, NumbersGoRoundFromOneTo99)
{
    // Before ucp_trninfo_init there is no window to search. The answer is the same -1 as for a
    // full window, so a sender simply gets no number and does not crash.
    EXPECT_EQ(take(cc_), -1) << "no window yet";
    ucp_trninfo_init(cc_);
    ASSERT_NE(cc_->trndata, nullptr);
    // 99 with 99 free: 99, and the next search starts at 1
    cc_->trn = 99;
    // cc_->trn says where the search starts, and afterwards it stands one past the number handed
    // out. After 99 it goes back to 1 and not to 0 or 100.
    EXPECT_EQ(take(cc_), 99);
    EXPECT_EQ(cc_->trn, 1);
    std::vector<int> got;
    // Takes numbers until none is left. With 99 already in use, 98 remain, and since the start was
    // at 1 they must come out as 1 to 98 in order.
    for (int t; (t = take(cc_)) != -1;)
        got.push_back(t);
    ASSERT_EQ(got.size(), 98u);
    for (int i = 0; i < 98; i++)
        EXPECT_EQ(got[(size_t)i], i + 1);
    EXPECT_EQ(busy_count(cc_), 99);
    // every number busy: -1, trn unchanged
    cc_->trn = 42;
    // A search that fails must leave the starting point where it was. Otherwise a sender that
    // tries again and again on a full window would move it each time.
    EXPECT_EQ(take(cc_), -1);
    EXPECT_EQ(cc_->trn, 42);
    // a freed number is found from wherever the search starts
    ucp_clear_trn(cc_, 17);
    // The start is still 42, so the search passes 99, goes on at 1 and finds 17 there. That proves
    // it covers the numbers below its start as well.
    EXPECT_EQ(take(cc_), 17);
    EXPECT_EQ(cc_->trn, 18);
    // a start outside 1 to 99 begins at 1; 0 is never handed out
    ucp_trninfo_init(cc_);
    // A second init gives a window with nothing in use, although one number after another had been
    // handed out before it.
    EXPECT_EQ(busy_count(cc_), 0);
    for (int start : {0, 100, -5}) {
        cc_->trn = start;
        EXPECT_EQ(take(cc_), 1) << start;
        // Frees the 1 again so that the next start value meets the same empty window. Without this
        // the second round would get 2.
        ucp_clear_trn(cc_, 1);
    }
    ucp_trninfo_free(cc_);
    EXPECT_EQ(cc_->trndata, nullptr);
}

TEST_F(WindowTest, ClearingFreeOrForeignNumbersLogs)
{
    ucp_trninfo_init(cc_);
    cc_->trn = 5;
    ASSERT_EQ(take(cc_), 5);
    zorvtest::LogCapture log(XLOG_DEBUG2);
    log.begin();
    // The first call frees a number that is in use and must stay silent; the second finds it free
    // already. That gives one line for 5, and the count below would show two if the proper release
    // were logged as well.
    ucp_clear_trn(cc_, 5);
    ucp_clear_trn(cc_, 5);
    ucp_clear_trn(cc_, 100);
    ucp_clear_trn(cc_, -1);
    std::string lines = log.end();
    // Counts the places where the text occurs, stepping over each hit by its full length. It
    // refers to lines, so it works on whatever was captured last.
    auto count = [&](const std::string &s) {
        int n = 0;
        for (size_t p = 0; (p = lines.find(s, p)) != std::string::npos; p += s.size())
            n++;
        return n;
    };
    EXPECT_EQ(count("ucp_clear_trn: (ucp-reader,0) Tried to clear trn 5, which was already free."),
              1)
        << lines;
    EXPECT_EQ(count("Tried to clear trn 100, which is outside 0 to 99."), 1) << lines;
    EXPECT_EQ(count("Tried to clear trn -1, which is outside 0 to 99."), 1) << lines;
    // The calls with 100 and -1 lie outside the table of busy marks and must not have changed a
    // mark while being refused.
    EXPECT_EQ(busy_count(cc_), 0);
    // written at WARNING
    connector_set_loglevels(c_, XLOG_WARNING, XLOG_WARNING);
    log.begin();
    // 6 was not handed out and 100 is out of range, so each gives its line. Both must come through
    // with the level raised to WARNING.
    ucp_clear_trn(cc_, 6);
    ucp_clear_trn(cc_, 100);
    lines = log.end();
    EXPECT_EQ(count("Tried to clear trn"), 2) << lines;
    // without a window nothing happens and nothing is logged
    ucp_trninfo_free(cc_);
    log.begin();
    ucp_clear_trn(cc_, 5);
    EXPECT_EQ(log.end().find("Tried"), std::string::npos);
    // Freeing a window that has been freed already is harmless and returns 0, so the code that
    // closes a connection need not keep track of it.
    EXPECT_EQ(ucp_trninfo_free(cc_), 0);
}

// The sender takes numbers while the reader frees them: every number is
// handed to one operation at a time, and none is freed twice.
TEST_F(WindowTest, SenderAndReaderShareTheWindow)
{
    ucp_trninfo_init(cc_);
    cc_->trn = 1;
    // The queue between the two threads: numbers the sender got and the reader has yet to free. It
    // is guarded by hl, apart from the one look in the loop condition, which is explained there.
    std::vector<int> handed;
    std::mutex hl;
    std::atomic<bool> done{false};
    zorvtest::LogCapture log(XLOG_WARNING);
    log.begin();
    std::thread reader([&] {
        // handed is looked at without its lock here, but that look comes after done has been seen
        // as true, and done is set after the last push. Up to then the first half of the condition
        // decides alone, so no push can run at the same time.
        while (!done.load() || !handed.empty()) {
            int t = -1;
            {
                // The lock is held just to take one number out and is let go before ucp_clear_trn,
                // so freeing a number really does run alongside the search in take().
                std::lock_guard<std::mutex> g(hl);
                if (!handed.empty()) {
                    t = handed.front();
                    handed.erase(handed.begin());
                }
            }
            if (t >= 0)
                ucp_clear_trn(cc_, t);
            else
                std::this_thread::yield();
        }
    });
    int got = 0;
    // 5000 numbers out of a window of 99 make it go round some fifty times, so the sender is bound
    // to wait for numbers the reader has yet to free.
    while (got < 5000) {
        int t = take(cc_);
        // A full window is normal here and not a failure. The sender yields to let the reader free
        // something and tries again without counting the round.
        if (t < 0) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GE(t, 1);
        ASSERT_LE(t, 99);
        // Locked after take() has returned, so hl is not held together with trnlock and the two
        // locks can't block each other.
        std::lock_guard<std::mutex> g(hl);
        handed.push_back(t);
        got++;
    }
    // Set after the last push. The reader then empties the queue and ends; setting it earlier
    // would allow the reader to stop with numbers still marked busy.
    done = true;
    reader.join();
    // A number handed out twice at the same time would be queued twice, and the second release
    // would log this line. Its absence is therefore the proof that no number had two owners.
    EXPECT_EQ(log.end().find("Tried to clear"), std::string::npos);
    EXPECT_EQ(busy_count(cc_), 0);
    ucp_trninfo_free(cc_);
}

// ---- names, codes, results --------------------------------------------------------------------

TEST(UcpNames, FieldsAndOperations)
{
    // The names stand in the order of the field numbers, which count from 1, so field i is at
    // index i - 1. A new field has to be added at the place its number gives, not simply anywhere
    // in the list.
    const char *fieldnames[] = {
        "ADC",  "OADC", "AC",  "NRQ",  "NADC",  "NT",   "NPID", "LRQ",  "LRAD", "LPID",
        "DD",   "DDT",  "VP",  "RPID", "SCTS",  "DST",  "RSN",  "DSCTS", "MT",  "NB",
        "MSG",  "MMS",  "PR",  "DCS",  "MCLS",  "RPI",  "CPG",  "RPLY", "OTOA", "HPLMN",
        "XSER", "MVP",  "EC",  "SM",   "OTON",  "ONPI", "STYP", "PWD",  "NPWD", "VERS",
        "LADC", "LTON", "LNPI", "OPID", "RES1", "RES2"};
    for (int i = 1; i <= 46; i++)
        EXPECT_STREQ(ucp_fieldname(i), fieldnames[i - 1]) << i;
    // 47 is the first number past the names, and 0 and negative ones lie before them. They give
    // null, so code that prints a name must be ready for that; the PDU log writes "?" and the
    // number.
    for (int f : {0, -1, 47, 98, 99})
        EXPECT_EQ(ucp_fieldname(f), nullptr) << f;
    const std::pair<int, const char *> ops[] = {
        {1, "CALL_INPUT"},         {2, "CALL_INPUT_MULTI"},
        {3, "CALL_INPUT_SUPP"},    {30, "SMS_MSG_TRANSFER"},
        {31, "MT_ALERT"},          {51, "SUBMIT_SHORT_MESSAGE"},
        {52, "DELIVERY_SHORT_MESSAGE"}, {53, "DELIVERY_NOTIFICATION"},
        {54, "MODIFY_SHORT_MESSAGE"}, {55, "INQUIRY_MESSAGE"},
        {56, "DELETE_MESSAGE"},    {57, "RESPONSE_INQUIRY_MESSAGE"},
        {58, "RESPONSE_DELETE_MESSAGE"}, {60, "SESSION_MANAGEMENT"},
        {61, "PROVISIONING_ACTIONS"}, {95, "SUBSCRIBER_INFO"},
        {96, "CHARGING_INFORMATION"}, {99, "PROTOCOL_VERSION"},
        {0, "UNKNOWN"},            {50, "UNKNOWN"},
        {59, "UNKNOWN"},           {-1, "UNKNOWN"}};
    for (const auto &[n, name] : ops)
        EXPECT_STREQ(ucp_opname(n), name) << n;
    // the lists: 33 positions for the 50s, 12 for the login
    auto length = [](const int *l) {
        // Counts the entries before UCP_FIELD_END. A list without that end mark would be read past
        // its last entry, here as in the codec.
        int n = 0;
        while (l[n] != UCP_FIELD_END)
            n++;
        return n;
    };
    EXPECT_EQ(length(op5x_params), 33);
    EXPECT_EQ(length(op60_params), 12);
    // This is the same 16 that the data of a 03 has in the encoding and decoding tables, including
    // the positions that are stepped over.
    EXPECT_EQ(length(call_input_supp_params), 16);
    for (int ot : {50, 51, 59})
        EXPECT_EQ(ucp_fieldlist(ot), op5x_params);
    // 2 and 61 have no list, which agrees with the decoder dropping them as operations. 49 and 61
    // also mark the outer edges of the range.
    for (int ot : {0, 2, 49, 60 + 1, 95})
        EXPECT_EQ(ucp_fieldlist(ot), nullptr) << ot;
}

TEST(UcpCodes, StatusesAndAddressTypes)
{
    // Several statuses share one DST, so the way back does not restore the original: 8 becomes 1,
    // and 1 becomes 2. Whatever is not listed as delivered or pending, 0 included, counts as the
    // final failure 2.
    const std::pair<int, int> from[] = {{1, 0},  {2, 1}, {8, 1}, {10, 1}, {3, 2}, {4, 2},
                                        {5, 2},  {6, 2}, {7, 2}, {9, 2},  {11, 2}, {0, 2}};
    for (const auto &[status, dst] : from)
        EXPECT_EQ(ucp_statusfromqap(status), dst) << status;
    // Each DST has one status, and a value outside 0 to 2, whether too large or -1 for absent,
    // falls to 11.
    const std::pair<int, int> to[] = {{0, 1}, {1, 2}, {2, 3}, {3, 11}, {-1, 11}};
    for (const auto &[dst, status] : to)
        EXPECT_EQ(ucp_statustoqap(dst), status) << dst;
    EXPECT_STREQ(ucp_ton2otoa(1), "1139");
    EXPECT_STREQ(ucp_ton2otoa(5), "5039");
    for (int ton : {0, 2, 3, 4, 6})
        EXPECT_EQ(ucp_ton2otoa(ton), nullptr) << ton;
    // ton and npi are the values expected after the call. A 9 means that the function left the
    // variable alone.
    const struct {
        const char *otoa;
        int ton, npi;
    } otoas[] = {{"", 9, 9}, {"5039", 5, 9}, {"1139", 1, 1}, {"1138", 0, 9}, {"3", 0, 9}};
    for (const auto &k : otoas) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, k.otoa);
        // 9 serves as a mark for "not touched". An empty OTOA changes neither variable, "5039"
        // sets ton alone, "1139" sets both, and an unknown text such as "1138" sets ton to 0 and
        // leaves npi.
        int ton = 9, npi = 9;
        ucp_otoa2ton(&v, &ton, &npi);
        EXPECT_EQ(ton, k.ton) << k.otoa;
        EXPECT_EQ(npi, k.npi) << k.otoa;
        vbuf_freeptr(&v);
    }
}

TEST_F(ReaderTest, AcceptIncomingOnlyWhenBoundAndNotTransmitOnly)
{
    // Being bound is needed as well as a mode that is not transmit only. A mode of 0, that is one
    // never configured, is accepted like TRX.
    const struct {
        const char *name;
        int state, mode, accepted;
    } cases[] = {
        {"bound_trx", ZORVTHREADSTATE_BOUND, BINDTYPE_TRX, 1},
        {"bound_default_mode", ZORVTHREADSTATE_BOUND, 0, 1},
        {"bound_tx", ZORVTHREADSTATE_BOUND, BINDTYPE_TX, 0},
        {"connected", ZORVTHREADSTATE_CONNECTED, BINDTYPE_TRX, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        connconf_t *d = connector_conf_begin(c_);
        d->mode = k.mode;
        connector_conf_publish(c_);
        // The thread may still hold on to the configuration published for the row before. Dropping
        // the pins makes the call see the mode published just above.
        connector_pins_drop();
        // Everything but the child and the state is zero, so the decision can depend on these two
        // and on the connector's configuration alone.
        connectorthread_t ct{};
        ct.cc = cc_;
        ct.state = k.state;
        Op r;
        EXPECT_EQ(ucp_accept_incoming(&ct, r.get()), k.accepted);
        // On refusal the function has filled in the answer itself: a NACK with EC 4. When it
        // accepts, the result is left undecided, so the caller still has to set 'A' or an error
        // before sending it.
        EXPECT_EQ(r->a_or_n, k.accepted ? 0 : 'N');
        EXPECT_EQ(r->field_ec, k.accepted ? 0 : 4);
    }
    connector_pins_drop();
}

TEST(UcpResults, ErrorsAndRelayRecords)
{
    Op r;
    ucp_set_response_error(r.get(), 27, "not found");
    EXPECT_EQ(r->a_or_n, 'N');
    EXPECT_EQ(r->field_ec, 27);
    EXPECT_EQ(str(r->field_sm), "not found");
    // The number becomes the text of SM and replaces the text set before it; a minus sign is kept.
    ucp_set_response_error_int(r.get(), 4, -13);
    EXPECT_EQ(r->field_ec, 4);
    EXPECT_EQ(str(r->field_sm), "-13");
    // Null stands for no text. It must also remove the "-13" left from the call before, or a NACK
    // would go out with the reason of an earlier one.
    ucp_set_response_error(r.get(), 2, nullptr);
    EXPECT_EQ(str(r->field_sm), "");

    vbuf_t scts;
    vbuf_init0(&scts);
    vbuf_append(&scts, "010125110000");
    // The record keeps the address and time stamp of a message while it is being relayed. Both are
    // handed in from outside and are read back from its own members here; the test frees its scts
    // only after the record has gone.
    ucp_pd_t *pd = ucp_pd_create(7, 51, "4670123", &scts);
    EXPECT_EQ(pd->trn, 7);
    EXPECT_EQ(pd->operation, 51);
    EXPECT_EQ(str(pd->destaddr), "4670123");
    EXPECT_EQ(str(pd->scts), "010125110000");
    EXPECT_EQ(pd->cc, nullptr);
    ucp_pd_free(pd);
    // Address and time stamp may both be missing, and the free must cope with a record made that
    // way as well as with null.
    ucp_pd_free(ucp_pd_create(1, 52, nullptr, nullptr));
    ucp_pd_free(nullptr);
    vbuf_freeptr(&scts);

    // Puts a master together by hand, with its lock and both addresses made by the allocating
    // helpers, because query_master_free takes the whole record apart. A string literal in source
    // or dest would not do here.
    query_master_t *m = (query_master_t *)zorv_calloc(1, sizeof(query_master_t));
    m->lock = mutex_create2("test");
    m->source = xstrdup("4670999");
    m->dest = xstrdup("4670123");
    query_child_t *child = query_child_create();
    child->master = m;
    vbuf_append(&child->messageid, "12345");
    // The child goes first, since it points to the master; after that the master is freed on its
    // own. The two frees are separate, so one does not take the other along.
    query_child_free(child);
    query_master_free(m);
    query_child_free(nullptr);
    query_master_free(nullptr);
    ucp_op_clear(nullptr);
}

// ---- PDU log ---------------------------------------------------------------------------------

class PduLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::register_lists_and_options(); }

    void SetUp() override
    {
        // The log service has to be there before the connector is made, so that what the connector
        // writes ends up in the directory of this test.
        log_ = std::make_unique<zorvtest::LogService>(dir_.path());
        connector_init();
        c_ = connector_create("ucp-log");
        c_->type = CONNECTOR_TYPE_INCOMING;
        c_->protocol = PROTOCOL_UCP;
        connector_add(c_);
        connector_conf_begin(c_);
        connector_conf_publish(c_);
        // Switches the PDU log on for this connector; the level set next must let INFO through as
        // well. The end of the first test shows that either one alone is not enough.
        connector_setflags(c_, 0, CONN_F_PDULOG);
        connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
        cc_ = connector_createchild(c_);
    }

    void TearDown() override
    {
        // The login test points globalprofile at a variable on its own stack, which is gone by
        // now. Resetting it here also covers the case that an ASSERT ended the test early.
        globalprofile = nullptr;
        // The connectors go before the log service, which they may still write to while they are
        // released.
        zorvtest::release_connectors();
        log_.reset();
    }

    std::vector<std::string> pdulines()
    {
        return log_->texts("pdu.ucp-log");
    }

    // Joins the contents of all files in the log directory, whatever their names, so that a search
    // for the password covers logs the test does not know by name. Names starting with a dot are
    // left out, which takes care of "." and ".." too.
    std::string all_logs()
    {
        std::string all;
        DIR *d = opendir(dir_.path().c_str());
        if (!d)
            return all;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                all += zorvtest::read_file(dir_.file(e->d_name));
        closedir(d);
        return all;
    }

    // Declared before log_, so it is destroyed after it: the directory must outlive the service
    // that writes into it.
    zorvtest::TempDir dir_;
    std::unique_ptr<zorvtest::LogService> log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// The lines of an incoming 51 with TRN 7 (Kannel's submission), its ACK,
// a NACK and an alert, as they are written; zorvpdu reads them back.
TEST_F(PduLogTest, LinesOfOperationsAndResults)
{
    // 33 fields, of which NRQ is the 4th, NT the 6th, MT the 19th and MSG the 21st. The fields
    // left empty do not show up in the log line at all.
    const std::string data51 = "4670123/4670999//1//7/////////////3//48656C6C6F/////////////";
    const std::string submit = inner(7, 'O', 51, data51);
    Op in;
    ASSERT_EQ(decode(in.get(), submit), 0);
    // The last argument gives the direction: 1 is logged as "Read", 0 as "Write".
    ucp_pdudump(cc_, in.get(), 1);

    Op ack;
    ack->header = {7, 0, 'R', 51};
    ack->a_or_n = 'A';
    set(&ack->field_adc, "4670123");
    set(&ack->field_scts, "141226120000");
    // Encoded for the length it leaves in the header and not for the frame, which is thrown away.
    // Without this call the line would say datalen:0 instead of 24.
    encode(ack.get(), 1);
    ucp_pdudump(cc_, ack.get(), 0);

    Op nack;
    nack->header = {8, 0, 'R', 52};
    ucp_set_response_error(nack.get(), 2, "syntax error");
    encode(nack.get(), 1);
    ucp_pdudump(cc_, nack.get(), 0);

    Op alert;
    ASSERT_EQ(decode(alert.get(), inner(5, 'O', 31, "0/0539/")), 0);
    // Adds an option whose number has no name. The log must still show it, as "?77" with the value
    // in hex, so "x y" becomes 782079.
    qap_option_add(&alert->oh, 77, "x y");
    ucp_pdudump(cc_, alert.get(), 1);

    // The order is fixed: numbers such as MT, NT and NRQ come before the texts, in the log's own
    // order and not that of the frame. The free text of SM is in hex, which keeps blanks and
    // colons in it from looking like further fields.
    const std::vector<std::string> want = {
        "(ucp-log,0) Read op:51 (SUBMIT_SHORT_MESSAGE) trn:7 datalen:" +
            std::to_string(data51.size()) +
            " MT:3 NT:7 NRQ:1 ADC:4670123 OADC:4670999 MSG:48656C6C6F",
        "(ucp-log,0) Write op:51 (SUBMIT_SHORT_MESSAGE_RESP) trn:7 ACK:A datalen:24 "
        "ADC:4670123 SCTS:141226120000",
        "(ucp-log,0) Write op:52 (DELIVERY_SHORT_MESSAGE_RESP) trn:8 NACK:N datalen:18 EC:2 "
        "SM:73796E746178206572726F72",
        "(ucp-log,0) Read op:31 (MT_ALERT) trn:5 datalen:7 ADC:0 NPID:0539 ?77:782079",
    };
    EXPECT_EQ(pdulines(), want);

    // the tools' pattern finds session, direction, operation and the rest
    int err = 0;
    PCRE2_SIZE off = 0;
    // Compiled from the same constant that the tools use, so a change to the line format that the
    // tools could no longer read fails here.
    pcre2_code *re = pcre2_compile((PCRE2_SPTR)PDULINES_PATTERN, PCRE2_ZERO_TERMINATED, 0, &err,
                                   &off, nullptr);
    ASSERT_NE(re, nullptr);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    // lines() gives the whole lines with whatever the log puts in front, which the pattern needs,
    // whereas pdulines() above compares just the text.
    auto lines = log_->lines("pdu.ucp-log");
    ASSERT_EQ(lines.size(), 4u);
    // The offsets of group g stand at 2g and 2g + 1 in the match data. They belong to the latest
    // match, so l must be the line that was matched last.
    auto group = [&](const std::string &l, int g) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        return l.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    };
    const struct {
        const char *dir, *code, *name, *rest;
    } parts[] = {{"Read", "51", "SUBMIT_SHORT_MESSAGE", "trn:7 datalen:"},
                 {"Write", "51", "SUBMIT_SHORT_MESSAGE_RESP", "trn:7 ACK:A"},
                 {"Write", "52", "DELIVERY_SHORT_MESSAGE_RESP", "trn:8 NACK:N"},
                 {"Read", "31", "MT_ALERT", "trn:5 datalen:7"}};
    for (size_t i = 0; i < lines.size(); i++) {
        // Zero would mean that the match data has too few places and a negative value that nothing
        // matched. Stopping here keeps group() from cutting with offsets that were not set.
        ASSERT_GT(pcre2_match(re, (PCRE2_SPTR)lines[i].c_str(), lines[i].size(), 0, 0, md,
                              nullptr),
                  0)
            << lines[i];
        // Group 2 is the connector, 10 the direction, 11 the operation's number, 12 its name and
        // 13 the rest. Changing the groups of the pattern means changing these numbers and the
        // code that uses them elsewhere.
        EXPECT_EQ(group(lines[i], 2), "ucp-log");
        EXPECT_EQ(group(lines[i], 10), parts[i].dir);
        EXPECT_EQ(group(lines[i], 11), parts[i].code);
        EXPECT_EQ(group(lines[i], 12), parts[i].name);
        // rfind with position 0 looks at the very start only, so this asks whether the rest begins
        // with the given text.
        EXPECT_EQ(group(lines[i], 13).rfind(parts[i].rest, 0), 0u) << group(lines[i], 13);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);

    // zorvpdu prints the connector's traffic as it stands
    logserver_flush();
    // Starts as -1 so that a command that was not run at all can't pass as a success.
    int status = -1;
    std::string out = zorvtest::run_command("env ZORVDIR=" + dir_.path() + " ZORVLOGDIR=" +
                                                dir_.path() + " " ZORV_BINARY_DIR "/zorvpdu ucp-log",
                                            &status);
    EXPECT_EQ(status, 0) << out;
    for (const auto &w : want)
        EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;

    // below INFO, or without PDULOG, nothing is written
    connector_set_loglevels(c_, XLOG_WARNING, XLOG_WARNING);
    // The two conditions are tried one at a time: first the flag is on and the level too high,
    // then the level is right and the flag off. Neither call may add a line to the four already
    // there.
    ucp_pdudump(cc_, alert.get(), 1);
    connector_clearflags(c_, 0, CONN_F_PDULOG);
    connector_set_loglevels(c_, XLOG_INFO, XLOG_INFO);
    ucp_pdudump(cc_, alert.get(), 1);
    EXPECT_EQ(pdulines(), want);
}

// A login read over loopback TCP with every log at DEBUG2, to the PDU log
// file and the pdulog table: the password (characters that mislead parsers
// of addresses and formats, in hex on the wire) and the new password are
// in no log and no row; the fields show them masked.
TEST_F(PduLogTest, LoginPasswordReachesNoLogAndNoRow)
{
    // The test needs a database for the rows. Without one it ends here, before anything global has
    // been changed.
    zorvtest::MariaDb *db = zorvtest::test_mariadb();
    if (!db)
        return;
    zorvtest::sql_target(db->port(), db->database());
    std::string err;
    ASSERT_TRUE(db->create_tables("", {"pdulog"}, &err)) << err; // as the shipped SQL makes it
    // Lives on the stack of this test, and globalprofile points to it until TearDown. The name is
    // cast because the member is not const; nothing here writes to it.
    dbprofile_t profile{.name = (char *)"main"};
    globalprofile = &profile;
    // The first argument picks the set of flags: CONN_F2_PDULOGDB is in set 1, CONN_F_PDULOG from
    // SetUp in set 0. Both are on now, so each PDU goes to the file and to the table.
    connector_setflags(c_, 1, CONN_F2_PDULOGDB);
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    xloglevel = XLOG_DEBUG2;

    // The characters are chosen to cause trouble: "/" divides UCP fields, "@" and ":" divide the
    // parts of an address, and "%" starts a format. On the wire they travel in hex, so the frame
    // still splits correctly.
    const std::string secret = "s3/c@r:e%t", fresh = "n3w/p@ss:%";
    // The format is a parameter so that the same helper makes the wire form and the forms searched
    // for in the logs. x has room for the longest of them, two digits, a blank and the NUL.
    auto hex = [](const std::string &s, const char *fmt) {
        std::string h;
        for (unsigned char ch : s) {
            char x[4];
            snprintf(x, sizeof x, fmt, ch);
            h += x;
        }
        return h;
    };
    const std::string login = frame(
        0, 'O', 60, fields({"kuser", "6", "5", "1", hex(secret, "%02X"), hex(fresh, "%02X"),
                            "0100", "", "", "", "", ""}));
    TcpPair pair;
    ASSERT_GE(pair.ours, 0);
    fd_fb_create(cc_->FD, pair.ours);
    ASSERT_EQ(write(pair.peer, login.data(), login.size()), (ssize_t)login.size());
    Op op;
    deadline_t d;
    deadline_init(30, &d);
    // Goes through the real reader and not through decode(), so that the debug lines of reading
    // and parsing are written too. Those are the likeliest place for the raw body to appear.
    ASSERT_EQ(ucp_read_operation(cc_, op.get(), &d), 0);
    ucp_pdudump(cc_, op.get(), 1);
    Op ack;
    ack->header = {0, 0, 'R', 60};
    ack->a_or_n = 'A';
    // The data is "A//", hence datalen:3 in the line below; the NACK that follows is "N/07//" with
    // 6.
    encode(ack.get(), 1);
    ucp_pdudump(cc_, ack.get(), 0);
    Op nack;
    nack->header = {1, 0, 'R', 60};
    ucp_set_response_error(nack.get(), 7, nullptr);
    encode(nack.get(), 1);
    ucp_pdudump(cc_, nack.get(), 0);

    // 18 is what the frame has besides its data: STX, 14 of header, 2 of checksum and ETX. The
    // passwords show as three stars each, a number that says nothing about their length.
    const std::string line = "(ucp-log,0) Read op:60 (SESSION_MANAGEMENT) trn:0 datalen:" +
                             std::to_string(login.size() - 18) +
                             " STYP:1 OADC:kuser PWD:*** OTON:6 ONPI:5 NPWD:*** VERS:0100";
    EXPECT_EQ(pdulines(),
              (std::vector<std::string>{
                  line, "(ucp-log,0) Write op:60 (SESSION_MANAGEMENT_RESP) trn:0 ACK:A datalen:3",
                  "(ucp-log,0) Write op:60 (SESSION_MANAGEMENT_RESP) trn:1 NACK:N datalen:6 EC:7"}));
    auto rows = db->query("SELECT rw, operation, trn, status, pdu FROM pdulog ORDER BY id", &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(rows.size(), 3u);
    using R = std::vector<std::optional<std::string>>;
    // Operation, direction, number and status have columns of their own, so the pdu column starts
    // at "datalen:" and leaves out what stands before it in the file.
    EXPECT_EQ(rows[0], (R{"R", "60 (SESSION_MANAGEMENT)", "0", "0",
                          line.substr(line.find("datalen:"))}));
    EXPECT_EQ(rows[1], (R{"W", "60 (SESSION_MANAGEMENT_RESP)", "0", "0", "datalen:3"}));
    // The status column holds the error code of a NACK, 7 here, and 0 for an ACK and for an
    // operation.
    EXPECT_EQ(rows[2], (R{"W", "60 (SESSION_MANAGEMENT_RESP)", "1", "7", "datalen:6 EC:7"}));

    std::string logs = all_logs();
    // Guards the search below: were the debug log empty or switched off, the password would be
    // missing from it for the wrong reason.
    EXPECT_NE(logs.find("ucp_parse_data"), std::string::npos) << "the debug log was written";
    for (const std::string &s : {secret, fresh}) {
        // Looks for each password as plain text, as hex in upper and lower case, and as hex with
        // blanks between the octets, the way a dump of the data would print it.
        for (const std::string &form : {s, hex(s, "%02X"), hex(s, "%02x"), hex(s, "%02X ")}) {
            EXPECT_EQ(logs.find(form), std::string::npos) << form;
            for (const auto &row : rows)
                EXPECT_EQ(row[4]->find(form), std::string::npos) << form;
        }
    }
    // Takes the target away again, so that later tests do not write to this database.
    zorvtest::sql_target(0, "");
}

// ---- Kannel as the peer ------------------------------------------------------------------

bool have(const char *cmd)
{
    // Asks the shell, which finds names on the path as well as full paths. The name goes into the
    // command line as it is, so it has to be a fixed word from this file.
    return system((std::string("command -v ") + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// decode_emimsg's lines, without their time stamps
std::vector<std::string> kannel_decode(const std::string &frame_inner)
{
    zorvtest::TempDir d;
    // The frame goes through a file and a quoted "$(cat ...)", so the shell does not interpret
    // anything in it and the program gets it as one argument.
    zorvtest::write_file(d.file("f"), frame_inner);
    std::string out =
        zorvtest::run_command("decode_emimsg \"$(cat " + d.file("f") + ")\" 2>&1");
    std::vector<std::string> lines;
    for (const auto &l : zorvtest::split_lines(out)) {
        // Cuts off the front of a log line by its brackets: it finds the first "] [" and then the
        // next "] ". A line like "... [12] [0] ERROR: x" becomes "ERROR: x", and one without such
        // brackets is kept whole.
        size_t p = l.find("] [");
        p = p == std::string::npos ? std::string::npos : l.find("] ", p + 3);
        lines.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return lines;
}

// the "NAME<blanks><tab>value" lines; "(null)" as empty
std::map<std::string, std::string> kannel_fields(const std::vector<std::string> &lines)
{
    std::map<std::string, std::string> f;
    for (const auto &l : lines) {
        size_t tab = l.find('\t');
        if (tab == std::string::npos)
            continue;
        // The name is padded with blanks up to the tab, so these are taken off to give "E50_ADC"
        // and not a name of varying width. Lines without a tab are no fields and were skipped
        // above.
        std::string name = l.substr(0, tab);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        std::string v = l.substr(tab + 1);
        // "(null)" and an empty value become the same, so the tables can write "" for both. When a
        // name comes twice, the later line wins.
        f[name] = v == "(null)" ? "" : v;
    }
    return f;
}

// Our frames of the operations Kannel reads, with their results, decoded
// by decode_emimsg (which refuses a wrong checksum or LEN): the same fields
// and no complaint. Kannel reads no operation 30: a 30 of ours gets only
// that refusal, which comes after the checks of checksum and LEN, while
// the same frame with a wrong checksum is refused before them.
TEST(UcpKannel, DecodeEmimsgReadsOurFrames)
{
    if (!have("decode_emimsg"))
        GTEST_SKIP() << "decode_emimsg (Debian kannel, scripts/install-deps) is not installed";
    using F = std::map<std::string, std::string>;
    // want lists the fields that are compared and not all that are printed, and complaint is part
    // of the expected error text. Kannel logs a NACK it understood as an error too, so those rows
    // have a complaint although nothing is wrong with the frame.
    const struct {
        const char *name;
        int trn, ot, is_response;
        std::function<void(ucp_op_t *)> fill;
        F want;                // fields decode_emimsg prints
        std::string complaint; // the one ERROR line expected, "" for none
    } cases[] = {
        {"call_input_01", 1, 1, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             set(&op->field_ac, "1234");
             op->field_mt = 3;
             set(&op->field_msg, "48656C6C6F");
         },
         F{{"E01_ADC", "4670123"}, {"E01_OADC", "4670999"}, {"E01_AC", "1234"},
           {"E01_MT", "3"}, {"E01_AMSG", "48656C6C6F"}},
         ""},
        {"ack_01", 1, 1, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "4670123");
             set(&op->field_scts, "010125110000");
         },
         F{}, ""},
        {"nack_01", 1, 1, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 2, "syntax error"); },
         F{}, "Got negative ack. op:1, trn:1, error:2 (Syntax error), message:syntax error"},
        {"msg_transfer_30", 2, 30, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             op->field_nrq = 1;
             set(&op->field_msg, "48");
         },
         F{}, "Unsupported EMI operation request type 30"},
        {"ack_30", 2, 30, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "4670123");
             set(&op->field_scts, "010125110000");
         },
         F{}, "Unsupported EMI operation reply type 30"},
        {"alert_31", 3, 31, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "0");
             set(&op->field_npid, "0539");
         },
         F{{"E50_ADC", "0"}, {"E50_PID", "0539"}}, ""},
        {"ack_31", 3, 31, 1, [](ucp_op_t *op) { op->a_or_n = 'A'; }, F{{"E31_ACK", "A"}}, ""},
        {"nack_31", 3, 31, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 2, nullptr); },
         F{{"E31_ACK", "N"}, {"E31_SM", "02"}},
         "Got negative ack. op:31, trn:3, error:2 (Syntax error), message:"},
        {"submit_51", 4, 51, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670123");
             set(&op->field_oadc, "4670999");
             set(&op->field_ac, "1234");
             op->field_nrq = 1;
             set(&op->field_nadc, "4670998");
             op->field_nt = 3;
             set(&op->field_npid, "0539");
             op->field_lrq = 1;
             set(&op->field_lrad, "4670888");
             set(&op->field_lpid, "0539");
             op->field_dd = 1;
             set(&op->field_ddt, "0101251200");
             set(&op->field_vp, "0201251300");
             set(&op->field_rpid, "0127");
             op->field_mt = 4;
             op->field_nb = 40;
             set(&op->field_msg, "C8329BFD06");
             op->field_pr = 1;
             op->field_mcls = 1;
             set(&op->field_rpi, "1");
             set(&op->field_otoa, "5039");
             set(&op->field_xser, "020108");
         },
         F{{"E50_ADC", "4670123"}, {"E50_OADC", "4670999"}, {"E50_AC", "1234"},
           {"E50_NRQ", "1"}, {"E50_NADC", "4670998"}, {"E50_NT", "3"}, {"E50_NPID", "0539"},
           {"E50_LRQ", "1"}, {"E50_LRAD", "4670888"}, {"E50_LPID", "0539"}, {"E50_DD", "1"},
           {"E50_DDT", "0101251200"}, {"E50_VP", "0201251300"}, {"E50_RPID", "0127"},
           {"E50_SCTS", ""}, {"E50_DST", ""}, {"E50_MT", "4"}, {"E50_NB", "0040"},
           {"E50_NMSG", "C8329BFD06"}, {"E50_MMS", ""}, {"E50_PR", "1"}, {"E50_DCS", ""},
           {"E50_MCLS", "1"}, {"E50_RPI", "1"}, {"E50_OTOA", "5039"}, {"E50_HPLMN", ""},
           {"E50_XSER", "020108"}, {"E50_RES4", ""}, {"E50_RES5", ""}},
         ""},
        {"ack_51", 4, 51, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "4670123");
             set(&op->field_scts, "010125110000");
         },
         F{{"E51_ACK", "A"}}, ""},
        {"nack_51", 4, 51, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 4, "refused"); },
         F{{"E51_ACK", "N"}, {"E51_SM", "04"}},
         "Got negative ack. op:51, trn:4, error:4 (Operation not allowed), message:refused"},
        {"delivery_52", 5, 52, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670999");
             set(&op->field_oadc, "4670123");
             set(&op->field_rpid, "0000");
             set(&op->field_scts, "010125110000");
             op->field_mt = 3;
             set(&op->field_msg, "48656C6C6F");
             set(&op->field_xser, "020100");
         },
         F{{"E50_ADC", "4670999"}, {"E50_OADC", "4670123"}, {"E50_RPID", "0000"},
           {"E50_SCTS", "010125110000"}, {"E50_MT", "3"}, {"E50_NMSG", "48656C6C6F"},
           {"E50_AMSG", "Hello"}, {"E50_XSER", "020100"}},
         ""},
        {"ack_52", 5, 52, 1,
         [](ucp_op_t *op) {
             op->a_or_n = 'A';
             set(&op->field_adc, "4670999");
             set(&op->field_scts, "010125110000");
         },
         F{{"E52_ACK", "A"}}, ""},
        {"nack_52", 5, 52, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 3, nullptr); },
         F{{"E52_ACK", "N"}, {"E52_SM", "03"}},
         "Got negative ack. op:52, trn:5, error:3 (Operation not supported by system), message:"},
        {"notification_53", 6, 53, 0,
         [](ucp_op_t *op) {
             set(&op->field_adc, "4670999");
             set(&op->field_oadc, "4670123");
             set(&op->field_scts, "010125110000");
             op->field_dst = 2;
             set(&op->field_rsn, "108");
             set(&op->field_dscts, "010125110500");
             op->field_mt = 3;
             set(&op->field_msg, "4D657373616765");
         },
         F{{"E50_ADC", "4670999"}, {"E50_OADC", "4670123"}, {"E50_SCTS", "010125110000"},
           {"E50_DST", "2"}, {"E50_RSN", "108"}, {"E50_DSCTS", "010125110500"}, {"E50_MT", "3"},
           {"E50_AMSG", "Message"}},
         ""},
        {"ack_53", 6, 53, 1, [](ucp_op_t *op) { op->a_or_n = 'A'; }, F{{"E53_ACK", "A"}}, ""},
        {"nack_53", 6, 53, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 2, nullptr); },
         F{{"E53_ACK", "N"}}, "Got negative ack. op:53, trn:6, error:2 (Syntax error), message:"},
        {"login_60", 7, 60, 0,
         [](ucp_op_t *op) {
             set(&op->field_oadc, "kuser");
             set(&op->field_oton, "6");
             set(&op->field_onpi, "5");
             op->field_styp = 1;
             set(&op->field_pwd, "73332F");
             set(&op->field_vers, "0100");
             // Zero is a value and not "absent", so the login must carry "00" in OPID, and Kannel
             // must find it there.
             op->field_opid = 0;
         },
         F{{"E60_OADC", "kuser"}, {"E60_OTON", "6"}, {"E60_ONPI", "5"}, {"E60_STYP", "1"},
           {"E60_PWD", "s3/"}, {"E60_NPWD", ""}, {"E60_VERS", "0100"}, {"E60_OPID", "00"},
           {"E60_RES1", ""}},
         ""},
        {"ack_60", 7, 60, 1, [](ucp_op_t *op) { op->a_or_n = 'A'; }, F{{"E60_ACK", "A"}}, ""},
        {"nack_60", 7, 60, 1, [](ucp_op_t *op) { ucp_set_response_error(op, 7, "bad login"); },
         F{{"E60_ACK", "N"}, {"E60_SM", "07"}},
         "Got negative ack. op:60, trn:7, error:7 (Authentication failure), message:bad login"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Op op;
        op->header = {k.trn, 0, k.is_response ? 'R' : 'O', k.ot};
        k.fill(op.get());
        std::string f = encode(op.get(), k.is_response);
        ASSERT_GE(f.size(), 2u);
        // Cuts off STX and ETX, because decode_emimsg is given what lies between them. The check
        // above makes sure that there are two octets to cut.
        auto lines = kannel_decode(f.substr(1, f.size() - 2));
        std::string all;
        std::vector<std::string> errors;
        for (const auto &l : lines) {
            all += l + "\n";
            if (l.find("ERROR:") != std::string::npos || l.find("WARNING:") != std::string::npos)
                errors.push_back(l);
        }
        if (k.complaint.empty()) {
            EXPECT_TRUE(errors.empty()) << all;
        } else {
            ASSERT_FALSE(errors.empty()) << all;
            // The expected text has to be in the first error. For a 30 more lines may follow the
            // refusal, so their number is not checked; for a NACK there must be exactly one,
            // otherwise some other complaint would go unnoticed.
            EXPECT_NE(errors[0].find(k.complaint), std::string::npos) << all;
            if (k.complaint.find("Unsupported") == std::string::npos) {
                EXPECT_EQ(errors.size(), 1u) << all;
            }
        }
        auto got = kannel_fields(lines);
        for (const auto &[name, value] : k.want) {
            // Asks for the name first, because got[name] would add a missing one with an empty
            // value and so satisfy a row that expects "".
            ASSERT_TRUE(got.count(name)) << name << "\n" << all;
            EXPECT_EQ(got[name], value) << name << "\n" << all;
        }
        // the controls: a LEN one too long is refused before the type is
        // looked at, a wrong checksum after it (so not for the 30s, which
        // Kannel does not read)
        std::string in = f.substr(1, f.size() - 2);
        std::string longer = in;
        // LEN is the five digits from position 3. They are read as a number, raised by one and
        // filled up with zeros again: "00023" becomes "00024".
        std::string len = std::to_string(atoi(in.substr(3, 5).c_str()) + 1);
        longer.replace(3, 5, std::string(5 - len.size(), '0') + len);
        // The old checksum is dropped and worked out anew over the changed header. That way LEN is
        // the one thing wrong, and the refusal can't be blamed on the checksum.
        longer = longer.substr(0, longer.size() - 2);
        longer += checksum(longer);
        std::string wrongsum = in;
        // Changes one digit and is sure to get a different one: "0" becomes "1", anything else
        // becomes "0".
        wrongsum.back() = wrongsum.back() == '0' ? '1' : '0';
        for (const std::string &bad : {longer, wrongsum}) {
            if (k.ot == 30 && bad == wrongsum)
                continue;
            std::string r;
            for (const auto &l : kannel_decode(bad))
                r += l + "\n";
            // The controls show that decode_emimsg really does check. If it accepted these two,
            // the absence of complaints about our own frames would prove nothing.
            EXPECT_NE(r.find("Invalid EMI packet"), std::string::npos) << r;
            EXPECT_EQ(r.find("Unsupported"), std::string::npos) << r;
            EXPECT_EQ(r.find("negative ack"), std::string::npos) << r;
            EXPECT_EQ(r.find("OPERATION"), std::string::npos) << r;
        }
    }
}

// A TCP listener on a loopback port of the test's choosing.
struct Listener {
    // The port in the address is left at 0, so the system picks a free one, which getsockname then
    // reports. On failure fd stays -1, and the test has to check it before use.
    int fd = -1, port = 0;
    Listener()
    {
        // Close-on-exec keeps the listening socket out of the Kannel processes started later; an
        // inherited copy would keep the port open after the test has closed it.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // the next connection within ms, -1 without one
    int accept_within(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Set anew in each round, as is the set below, because select may change both. The
            // slices of 100 ms let the loop look at the clock, so the wait can run over by about
            // one slice.
            timeval tv{0, 100000};
            fd_set r;
            FD_ZERO(&r);
            FD_SET(fd, &r);
            // When accept4 fails after all, its -1 is returned straight away and looks to the
            // caller like no connection within the time.
            if (select(fd + 1, &r, nullptr, nullptr, &tv) > 0)
                return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return -1;
    }
};

// one HTTP GET to 127.0.0.1:port, its whole answer
std::string http_get(int port, const std::string &path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    std::string answer;
    // When nothing listens on the port yet, the answer is simply empty. The caller polls, so this
    // just means another try.
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        // With HTTP/1.0 the server closes the connection after its answer, and that is what ends
        // the read loop; the length of the answer need not be parsed.
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, req.data(), req.size()) == (ssize_t)req.size()) {
            timeval tv{5, 0};
            // Limits each read to five seconds, so a server that falls silent does not hang the
            // test. What had arrived by then is returned.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                answer.append(buf, (size_t)n);
        }
    }
    close(fd);
    return answer;
}

// Kannel's EMI client (bearerbox, fed by smsbox's sendsms) against our
// reader and encoder: its login, keep-alive and submission decode with
// ours, it takes our ACKs, and our delivery and notification reach it and
// come back acknowledged with results that decode with ours.
TEST_F(ReaderTest, KannelEmiClientThroughOurCodec)
{
    if (!have("/usr/sbin/bearerbox") || !have("/usr/sbin/smsbox"))
        GTEST_SKIP() << "bearerbox and smsbox (Debian kannel, scripts/install-deps) are missing";
    zorvtest::TempDir dir;
    Listener smsc;
    ASSERT_GE(smsc.fd, 0);
    const std::string secret = "s3/c@r:e%t";
    // Waits up to 20 seconds for a frame, since Kannel may have nothing to send until its next
    // keep-alive.
    auto read_op = [&](ucp_op_t *op) {
        deadline_t d;
        deadline_init(200, &d);
        return ucp_read_operation(cc_, op, &d);
    };
    auto send_op = [&](ucp_op_t *op, int is_response) {
        std::string f = encode(op, is_response);
        return fd_write(cc_->FD, f.data(), (int)f.size());
    };
    // Answers an operation with its own transaction number and type, which is how Kannel matches
    // the result to it. The address and time stamp may be empty; for a login or a keep-alive the
    // encoder writes no more than "A//" anyway.
    auto ack = [&](ucp_op_t *in, const char *adc, const char *scts) {
        Op r;
        r->header = {in->header.trn, 0, 'R', in->header.operation};
        r->a_or_n = 'A';
        set(&r->field_adc, adc);
        set(&r->field_scts, scts);
        return send_op(r.get(), 1);
    };

    // Kannel up: bearerbox logged on (its login kept) and smsbox took a
    // submission. The ports were free a moment before Kannel binds them:
    // when another program took one meanwhile, a box ends, and the start
    // is tried again with other ports.
    std::unique_ptr<zorvtest::ChildProcess> bearerbox, smsbox;
    // Held by pointer because an Op can't be copied or assigned, and each attempt needs a fresh
    // one. It outlives the loop, as the login of the attempt that worked is checked afterwards.
    std::unique_ptr<Op> login;
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; attempt++) {
        // Both boxes and the connection of a failed attempt are dropped before new ones are made.
        // Otherwise a leftover bearerbox could connect to the listener, which is the same for all
        // attempts.
        smsbox.reset();
        bearerbox.reset();
        BUFF *old = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, old);
        fd_fb_release(cc_->FD, old);
        std::vector<int> ports;
        // Collects three different ports, none of them the listener's. free_tcp_port may name the
        // same one twice since nothing is bound yet, so up to 50 calls are allowed.
        for (int i = 0; i < 50 && ports.size() < 3; i++) {
            int p = zorvtest::free_tcp_port();
            if (p > 0 && p != smsc.port && std::find(ports.begin(), ports.end(), p) == ports.end())
                ports.push_back(p);
        }
        ASSERT_EQ(ports.size(), 3u);
        const int admin = ports[0], boxport = ports[1], sendsms = ports[2];
        // Every attempt has a directory of its own, so its spool starts out empty and its logs are
        // not mixed with those of the attempt before.
        const std::string run = dir.file("run" + std::to_string(attempt));
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((run + "/spool").c_str(), 0700), 0);
        std::string conf =
            "group = core\nadmin-port = " + std::to_string(admin) +
            "\nadmin-password = adm\nsmsbox-port = " + std::to_string(boxport) +
            "\nbox-allow-ip = 127.0.0.1\nlog-file = \"" + run + "/bearerbox.log" +
            "\"\nlog-level = 0\nstore-type = spool\nstore-location = \"" + run + "/spool" +
            "\"\n\ngroup = smsc\nsmsc = emi\nsmsc-id = zorv\nhost = 127.0.0.1\nport = " +
            std::to_string(smsc.port) + "\nsmsc-username = kuser\nsmsc-password = \"" + secret +
            "\"\nkeepalive = 1\nwindow = 10\nmy-number = 1234\n\n"
            "group = smsbox\nbearerbox-host = 127.0.0.1\nsendsms-port = " +
            std::to_string(sendsms) + "\nlog-file = \"" + run + "/smsbox.log" +
            "\"\nlog-level = 0\n\ngroup = sendsms-user\nusername = tester\npassword = foobar\n\n"
            "group = sms-service\nkeyword = default\ntext = \"ok\"\n";
        ASSERT_TRUE(zorvtest::write_file(run + "/kannel.conf", conf));
        auto logs = [&] {
            return "\n" + zorvtest::read_file(run + "/bearerbox.log").substr(0, 3000) + "\n" +
                   zorvtest::read_file(run + "/smsbox.log").substr(0, 3000);
        };
        bearerbox = std::make_unique<zorvtest::ChildProcess>();
        ASSERT_TRUE(bearerbox->start({"/usr/sbin/bearerbox", run + "/kannel.conf"},
                                     run + "/bearerbox.out"));
        // Kannel is the client here: bearerbox connects to the listener whose port is in its
        // configuration, and the connection accepted then takes the place of the TCP pair in the
        // other tests.
        int fd = smsc.accept_within(20000);
        if (fd < 0) {
            // The reason is kept with the start of both logs, and the next attempt begins. It is
            // shown only if none of the three works.
            why = "bearerbox did not connect" + logs();
            continue;
        }
        fd_fb_create(cc_->FD, fd);
        login = std::make_unique<Op>();
        if (read_op(login->get()) != 0) {
            why = "no login" + logs();
            continue;
        }
        // The login has to be answered before smsbox is started, since bearerbox is not logged on
        // until then. Failing to write the ACK is not a matter of ports, so it ends the test
        // instead of leading to another attempt.
        ASSERT_EQ(ack(login->get(), "", ""), 0);
        smsbox = std::make_unique<zorvtest::ChildProcess>();
        ASSERT_TRUE(smsbox->start({"/usr/sbin/smsbox", run + "/kannel.conf"}, run + "/smsbox.out"));
        // a submission through smsbox, until bearerbox has taken it
        std::string answer;
        bool taken = false;
        zorvtest::eventually(
            [&] {
                // A box that has ended won't come back, so the waiting stops at once. taken is
                // still false, which makes the outer loop try again with other ports.
                if (!smsbox->running() || !bearerbox->running())
                    return true;
                // dlr-mask asks for delivery reports. It is the reason why the submission read
                // further down has NRQ 1 and NT 7.
                answer = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=foobar&"
                                           "to=4670123&from=4670999&text=Hello+world&dlr-mask=31");
                // Kannel words its answer differently depending on whether the message went
                // straight on or was put in a queue; either means it has been taken and the
                // request must not be sent again.
                taken = answer.find("Accepted") != std::string::npos ||
                        answer.find("Queued") != std::string::npos;
                return taken;
            },
            std::chrono::seconds(30));
        up = taken;
        if (!up)
            why = "no submission: " + answer + smsbox->output() + logs();
    }
    ASSERT_TRUE(up) << why;

    // the login: its password in hex
    EXPECT_EQ((*login)->header.operation, 60);
    EXPECT_EQ(str((*login)->field_oadc), "kuser");
    EXPECT_EQ((*login)->field_styp, 1);
    std::string pwd_hex;
    for (unsigned char ch : secret) {
        char x[3];
        snprintf(x, sizeof x, "%02X", ch);
        pwd_hex += x;
    }
    // The password is compared in hex as it came on the wire. The decoder does not turn it into
    // text, so whoever checks a login has to do that.
    EXPECT_EQ(str((*login)->field_pwd), pwd_hex);
    EXPECT_EQ(option(login->get(), UCP_FIELD_VERS), "0100");

    // keep-alives (31) come too; each is answered
    Op submit;
    int alerts = 0;
    // Reads past keep-alives until the submission comes, and gives up after 20 frames so that a
    // Kannel that sends nothing else can't keep the test going.
    for (int i = 0; i < 20; i++) {
        Op op;
        ASSERT_EQ(read_op(op.get()), 0);
        if (op->header.operation == 31) {
            EXPECT_EQ(str(op->field_adc), "kuser");
            EXPECT_EQ(str(op->field_npid), "0539");
            alerts++;
            ASSERT_EQ(ack(op.get(), "", ""), 0);
            continue;
        }
        ASSERT_EQ(op->header.operation, 51);
        // The operation read belongs to this round of the loop, so the header and the fields
        // checked later are copied over to submit before it is cleared.
        submit->header = op->header;
        vbuf_appendbuf(&submit->field_adc, &op->field_adc);
        vbuf_appendbuf(&submit->field_oadc, &op->field_oadc);
        vbuf_appendbuf(&submit->field_msg, &op->field_msg);
        submit->field_nrq = op->field_nrq;
        submit->field_nt = op->field_nt;
        submit->field_mt = op->field_mt;
        break;
    }
    // Also fails when 20 frames went by without a submission, since submit then still has the
    // header it was made with.
    EXPECT_EQ(submit->header.operation, 51);
    EXPECT_EQ(str(submit->field_adc), "4670123");
    EXPECT_EQ(str(submit->field_oadc), "4670999");
    // This is "Hello world" in hex. The plus sign in the request stood for the blank, which
    // arrives as 20.
    EXPECT_EQ(str(submit->field_msg), "48656C6C6F20776F726C64");
    EXPECT_EQ(submit->field_mt, 3);
    EXPECT_EQ(submit->field_nrq, 1);
    EXPECT_EQ(submit->field_nt, 7);
    // The time stamp given here together with the address is what identifies the message. The
    // notification below repeats both, and that is how Kannel can find the submission it belongs
    // to.
    ASSERT_EQ(ack(submit.get(), "4670123", "141226120000"), 0);

    // our notification of that submission and a delivery to Kannel
    Op note;
    // A notification goes back to the sender: ADC is the number that submitted and OADC the one
    // the message was sent to, the reverse of the submission. 90 and 91 are numbers of our own by
    // which the two results are recognised.
    note->header = {90, 0, 'O', 53};
    set(&note->field_adc, "4670999");
    set(&note->field_oadc, "4670123");
    set(&note->field_scts, "141226120000");
    note->field_dst = 0;
    set(&note->field_rsn, "000");
    set(&note->field_dscts, "141226120500");
    note->field_mt = 3;
    set(&note->field_msg, "44656C697665726564");
    ASSERT_EQ(send_op(note.get(), 0), 0);
    Op mo;
    // A new message towards Kannel, addressed to the number its configuration gives as its own. It
    // is sent without waiting for the result of the notification, so two of our operations are
    // open at once.
    mo->header = {91, 0, 'O', 52};
    set(&mo->field_adc, "1234");
    set(&mo->field_oadc, "4670555");
    set(&mo->field_scts, "141226120600");
    mo->field_mt = 3;
    set(&mo->field_msg, "4B45594B45592068656C6C6F");
    ASSERT_EQ(send_op(mo.get(), 0), 0);
    std::map<int, char> results;
    // Collects the two results, which may come in either order and with Kannel's own operations in
    // between. The limit of 40 frames ends the loop if one of them does not come.
    for (int i = 0; i < 40 && results.size() < 2; i++) {
        Op op;
        ASSERT_EQ(read_op(op.get()), 0);
        if (op->header.o_r == 'R') {
            EXPECT_TRUE(op->header.trn == 90 || op->header.trn == 91) << op->header.trn;
            // Filed under the operation type, so the comparison does not depend on the order of
            // arrival.
            results[op->header.operation] = op->a_or_n;
            continue;
        }
        // What is not a result is an operation from Kannel and has to be answered, or it would
        // wait for us and might not go on to send the results.
        ASSERT_EQ(ack(op.get(), "", "141226120700"), 0); // keep-alives, the reply to the MO
    }
    EXPECT_EQ(results, (std::map<int, char>{{52, 'A'}, {53, 'A'}}))
        << why;
    // The boxes are stopped before their logs are read, smsbox first because it is a client of
    // bearerbox.
    smsbox.reset();
    bearerbox.reset();
    std::string blog;
    for (int attempt = 0; attempt < 3; attempt++)
        blog += zorvtest::read_file(dir.file("run" + std::to_string(attempt) + "/bearerbox.log"));
    // bearerbox must not have complained about a frame in any of the attempts. This covers the
    // ACKs as well, whose contents Kannel does not report back in any other way.
    for (const char *bad : {"Invalid EMI", "checksum"})
        EXPECT_EQ(blog.find(bad), std::string::npos) << bad;
}

} // namespace
