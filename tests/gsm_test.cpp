/*
 * Tests the code that writes and reads SMS TPDUs as hex text, from septet packing through
 * SMS-SUBMIT encoding to the decoding of DELIVER and SUBMIT. The packing tests call the codec
 * functions directly; the others run in a fixture that builds a new GSM connector for each test
 * and hands its child or thread to the codec. Expected values are written out as hex, and round
 * trips, damaged input and the gammu library check the same functions from other sides. The
 * decoder takes a length apart from the text, and that length includes two characters of line end
 * unless the connector has the no-service-centre flag.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "charset.h"
#include "connector.h"
#include "gsm.h"
#include "list.h"
#include "ll.h"
#include "logcapture.h"
#include "logtest.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "testutil.h"
#include "udh.h"
#include "vbuf.h"

namespace {

// The full path keeps a different python3 found earlier on PATH from being used. The gammu module
// has to be installed for this interpreter, the one the skip messages name.
std::string python()
{
    return "/usr/bin/python3";
}

// Decides whether the two gammu cross-checks run or skip: the interpreter must be executable and
// must be able to import the module.
bool have_gammu()
{
    if (access(python().c_str(), X_OK) != 0)
        return false;
    // Starting at -1 means that only a status of 0 set by the command counts as success.
    int status = -1;
    zorvtest::run_command(python() + " -c 'import gammu' 2>/dev/null", &status);
    return status == 0;
}

// Gives upper-case digits, the case used in the expected strings. The text is copied out by length
// before the buffer is freed, so the caller owns an ordinary string.
std::string hex(const std::string &bytes)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_appendhex2(&v, bytes.data(), (int)bytes.size());
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

// Reads two digits at a time, so "0500" gives the bytes 05 and 00. A lone last digit is dropped,
// because the loop needs a full pair.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// GSM 7-bit codes of plain ASCII letters, digits and blanks are their ASCII
// values; '@' is 0.
std::string gsm(const std::string &ascii)
{
    std::string out;
    // Letters, digits and blanks pass through unchanged, but other signs may not: '$' is 0x24 in
    // ASCII and 0x02 in GSM. A '@' puts a zero byte in the result, so it has to be handled by
    // length and not as a C string.
    for (char c : ascii)
        out.push_back(c == '@' ? '\0' : c);
    return out;
}

// Two octets for a character, high octet first: the UTF-8 bytes D0 BF D1 80 become 04 3F 04 40,
// which the UCS-2 cases expect in the TPDU.
std::string ucs2(const std::string &utf8)
{
    vbuf_t v;
    vbuf_init0(&v);
    conv_utf8_to_ucs2(utf8.data(), (int)utf8.size(), &v);
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

// Uses the stored length, since 8-bit, UCS-2 and even GSM text may hold zero bytes. A missing
// message and an empty one both give an empty string.
std::string text_of(const QE *qe)
{
    const char *p = nullptr;
    int len = 0;
    qe_get_message(qe, &p, &len);
    return p ? std::string(p, (size_t)len) : std::string();
}

std::string option(const QE *qe, int key)
{
    const char *p = qe_option_get(qe, key);
    return p ? p : "<none>";
}

// Writes the header back from its parsed form, length octet included, so a comparison with the
// input hex covers both parsing and generating. An entry without a header gives an empty string.
std::string udh_hex(const QE *qe)
{
    if (!qe->udh)
        return "";
    vbuf_t v;
    vbuf_init0(&v);
    udh_generatehex(qe->udh, &v);
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

// Built on getline, so a separator at the very end adds no empty item: "a\nb\n" gives two lines,
// which lets the callers compare the count with their cases. Empty items in the middle are kept,
// as in "a||b".
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        out.push_back(item);
    return out;
}

// Gives each test its own outgoing GSM connector, so a flag set in one test does not carry over to
// the next through these objects.
class GsmTest : public ::testing::Test {
protected:
    // googletest calls this once before the first test of the suite, whereas SetUp runs before
    // each one.
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }

    void SetUp() override
    {
        // The steps build on one another: type and protocol are set before the connector is added,
        // its configuration is published before the child is asked for, and the thread is made
        // from that child.
        zorvtest::neighbours().reset();
        connector_init();
        connector_ = connector_create("GSM1");
        connector_->type = CONNECTOR_TYPE_OUTGOING;
        connector_->protocol = PROTOCOL_GSM;
        connector_add(connector_);
        connconf_t *d = connector_conf_begin(connector_);
        connector_conf_publish(connector_);
        (void)d;
        cc_ = connector_getdummychild(connector_);
        ct_ = connectorthread_create(cc_, 0);
    }

    void TearDown() override
    {
        // The thread was made from the child of the connector, so it is freed before the
        // connectors are released.
        connectorthread_free(ct_);
        zorvtest::release_connectors();
    }

    // decodes as the modem connector passes a line: with its CR LF counted
    QE *decode_line(const std::string &tpdu)
    {
        std::string line = tpdu + "\r\n";
        return gsm_unpack_tpdu(cc_, line.c_str(), (int)line.size());
    }

    // Writes one SUBMIT and returns its hex digits. The header comes as raw octets, and an empty
    // string means none. It suits only messages that fit one TPDU: a refusal returns -1 with
    // nothing written, and the length check below would then fail.
    std::string encode(const std::string &dest, int charcode, const std::string &msg,
                       const std::string &udhbin)
    {
        QE *qe = qe_create();
        udh_t *udh = nullptr;
        if (!udhbin.empty())
            udh = udh_parse(nullptr, udhbin.data(), nullptr, (int)udhbin.size());
        vbuf_t m, out;
        vbuf_init0(&m);
        vbuf_init0(&out);
        vbuf_append2(&m, msg.data(), (int)msg.size());
        int n = gsm_encodepdu(&out, ct_, qe, charcode, udh, dest.c_str(), &m);
        std::string s(out.ptr, out.len);
        // The encoder's return value counts hex digits, not octets, and the output buffer started
        // out empty, so the two must agree.
        EXPECT_EQ(n, (int)s.size());
        vbuf_freeptr(&m);
        vbuf_freeptr(&out);
        udh_free(udh);
        qe_free(qe);
        return s;
    }

    // Tests use connector_ to change flags, cc_ for decoding and for gsm_encode_qe, and ct_ for
    // gsm_encodepdu.
    connector_t *connector_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// ---- septet packing ----------------------------------------------------------------------

TEST(GsmPacking, KnownTextsBothForms)
{
    // The result of gsm_encode counts the digits that carry bits, while the text is filled up to
    // whole octets. Five septets are 35 bits, so "hello" returns 9 although 10 digits are written;
    // with one fill bit it is 36 bits and still 9. For "a" after 6 fill bits there are 13 bits,
    // which take 4 digits.
    struct {
        const char *text;
        int align;
        const char *hex;
        int result;
    } cases[] = {
        {"hello", 0, "E8329BFD06", 9},
        {"hello", 1, "D06536FB0D", 9},
        {"hellohello", 0, "E8329BFD4697D9EC37", 18},
        {"a", 0, "61", 2},
        {"a", 6, "4018", 4},
    };
    for (const auto &k : cases) {
        int len = (int)strlen(k.text);
        // Two digits for each octet begun, plus the terminator: for "hello" (35 + 7) / 8 is 5
        // octets, so 11 bytes. The 'x' filling means the string comparison below can only succeed
        // if the encoder ends the text itself.
        std::vector<char> out(2 * ((7 * len + k.align + 7) / 8) + 1, 'x');
        EXPECT_EQ(gsm_encode(k.text, out.data(), len, k.align), k.result) << k.text;
        EXPECT_STREQ(out.data(), k.hex) << k.text << " align " << k.align;
        std::vector<char> raw((7 * len + k.align + 7) / 8);
        int n = gsm_encode2(k.text, raw.data(), len, k.align);
        // gsm_encode2 writes the same packing as raw octets and returns their number, so its
        // output in hex has to equal the text form.
        EXPECT_EQ(hex(std::string(raw.data(), (size_t)n)), k.hex);
    }
    // A null text gives 0 and an empty string even though the length passed is 3; the "xx" shows
    // that the terminator is really written.
    char out[4] = "xx";
    EXPECT_EQ(gsm_encode(nullptr, out, 3, 0), 0);
    EXPECT_STREQ(out, "");
}

// Covers every fill-bit count a header can leave, 0 to 6, with lengths that end at all positions
// within an octet. Both the hex pair and the raw pair of functions must give back the codes they
// were given.
TEST(GsmPacking, UnpackInvertsPackForEveryAlign)
{
    // The fixed seed makes a failure repeat with the same codes.
    std::mt19937 rng(17);
    for (int align = 0; align <= 6; align++) {
        for (int len = 1; len <= 40; len++) {
            std::string codes;
            // All 128 septet values can occur, zero included, which is why the comparisons below
            // are made by length.
            for (int i = 0; i < len; i++)
                codes.push_back((char)(rng() & 0x7F));
            std::vector<char> hexout(2 * ((7 * len + align + 7) / 8) + 1);
            gsm_encode(codes.data(), hexout.data(), len, align);
            std::vector<char> back((size_t)len + 1);
            ASSERT_EQ(gsm_decode(hexout.data(), back.data(), len, align), len);
            EXPECT_EQ(std::string(back.data(), (size_t)len), codes) << align << "/" << len;
            std::vector<char> raw((7 * len + align + 7) / 8);
            gsm_encode2(codes.data(), raw.data(), len, align);
            std::vector<char> back2((size_t)len + 1);
            ASSERT_EQ(gsm_decode2(raw.data(), back2.data(), len, align), len);
            EXPECT_EQ(std::string(back2.data(), (size_t)len), codes);
        }
    }
}

// A hex text shorter than the septets asked for is read to its end, never
// past it; msglen 0 leaves the output untouched.
TEST(GsmPacking, DecodeStopsAtTheEndOfTheText)
{
    const std::string full = "E8329BFD06"; // "hello"
    for (size_t cut = 0; cut <= full.size(); cut++) {
        std::string part = full.substr(0, cut);
        char *in = (char *)malloc(part.size() + 1); // exact size: ASan sees an overrun
        memcpy(in, part.c_str(), part.size() + 1);
        char out[8];
        int n = gsm_decode(in, out, 5, 0);
        // Only whole octets count, and each septet needs 7 bits of them. A cut at 7 leaves 3
        // octets, 24 bits, so 3 septets, and the odd digit is ignored; the full 10 digits hold 40
        // bits and give all 5.
        EXPECT_EQ(n, std::min(5, (int)(cut / 2 * 8 / 7))) << cut;
        EXPECT_EQ(std::string(out, (size_t)n), std::string("hello").substr(0, (size_t)n));
        free(in);
    }
    char untouched[4] = "abc";
    EXPECT_EQ(gsm_decode("E8", untouched, 0, 0), 0);
    EXPECT_STREQ(untouched, "abc");
}

// Numbers in a TPDU are stored with the two digits of each octet swapped, and F fills the last
// octet of an odd number. A lone "3" is therefore written as "F3", and when "F5" is read the
// filler is left out and only "5" remains. The returned pointer moves by what was consumed, so it
// stays put at the end of the text.
TEST(GsmPacking, SwappedOctets)
{
    struct {
        const char *in;
        const char *out;
        int advance;
    } cases[] = {
        {"12", "21", 2}, {"3", "F3", 1}, {"F5", "5", 2}, {"f5", "5", 2},
        {"A9", "9A", 2}, {"", "F", 0},
    };
    for (const auto &k : cases) {
        char buf[3];
        const char *end = get_octet_str_swapped(k.in, buf);
        EXPECT_STREQ(buf, k.out) << k.in;
        EXPECT_EQ(end - k.in, k.advance) << k.in;
    }
    struct {
        const char *in;
        int value;
        int advance;
    } octets[] = {{"aF", 0xAF, 2}, {"07", 7, 2}, {"", 0, 0}};
    for (const auto &k : octets) {
        // Starts at -1 so that the empty input shows that the value is set to 0, not left alone.
        int v = -1;
        EXPECT_EQ(get_octet_val(k.in, &v) - k.in, k.advance) << k.in;
        EXPECT_EQ(v, k.value) << k.in;
    }
}

// ---- SMS-SUBMIT written ----------------------------------------------------------------------

TEST_F(GsmTest, SubmitFieldsAndUserDataLengths)
{
    // In the 7-bit cases the length octet counts septets, with the header included. A 6-octet
    // header is 48 bits, which one fill bit brings to 49 or 7 septets, and 7 + 5 gives 0C. A
    // 7-octet header is 56 bits, exactly 8 septets, so the text keeps its unshifted packing and
    // the length is 0D. For 8-bit and UCS-2 the same field counts octets. The first octet changes
    // from 11 to 51 when a header is present.
    struct {
        const char *what;
        const char *dest;
        int charcode;
        std::string msg;
        std::string udh;
        const char *expected;
    } cases[] = {
        {"7-bit", "4712345", CHARCODE_GSM7, gsm("hello"), "",
         "11000780742143F50000A705E8329BFD06"},
        {"even address", "471234", CHARCODE_GSM7, gsm("hello"), "",
         "110006807421430000A705E8329BFD06"},
        {"6-octet header: 7 septets and 1 fill bit", "4712345", CHARCODE_GSM7, gsm("hello"),
         unhex("050003AA0201"), "51000780742143F50000A70C050003AA0201D06536FB0D"},
        {"7-octet header: 8 septets, no fill", "4712345", CHARCODE_GSM7, gsm("hello"),
         unhex("06080412340201"), "51000780742143F50000A70D06080412340201E8329BFD06"},
        {"8-bit", "4712345", CHARCODE_8BIT, std::string("\x01\x02\xff", 3), "",
         "11000780742143F500F5A7030102FF"},
        {"UCS-2", "4712345", CHARCODE_UCS2, ucs2("\xd0\xbf\xd1\x80"), "",
         "11000780742143F50008A704043F0440"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(encode(k.dest, k.charcode, k.msg, k.udh), k.expected) << k.what;
}

// No TPDU carries more than 140 octets of user data: a part that would is
// refused and nothing is written, never cut.
TEST_F(GsmTest, UserDataBeyondOneTpduIsRefused)
{
    // Six octets, which take 7 septets of a 7-bit text: 153 + 7 is 160, the most that fits, and
    // 154 is one too many. For the other codings they count as 6 octets, so 134 + 6 is 140 and
    // fits.
    const std::string concat = unhex("050003AA0201");
    // Pairs of cases sit on either side of the limit. The last one makes 306 + 6 = 312 octets,
    // more than a one-octet length can express; cut to its low 8 bits it would be 56 and look
    // acceptable.
    struct {
        const char *what;
        int charcode;
        std::string msg, udh;
        const char *udl; // nullptr: refused
    } cases[] = {
        {"160 septets", CHARCODE_GSM7, std::string(160, 'a'), "", "A0"},
        {"161 septets", CHARCODE_GSM7, std::string(161, 'a'), "", nullptr},
        {"153 septets after a header", CHARCODE_GSM7, std::string(153, 'a'), concat, "A0"},
        {"154 septets after a header", CHARCODE_GSM7, std::string(154, 'a'), concat, nullptr},
        {"140 octets 8-bit", CHARCODE_8BIT, std::string(140, 'a'), "", "8C"},
        {"141 octets 8-bit", CHARCODE_8BIT, std::string(141, 'a'), "", nullptr},
        {"134 octets UCS-2 after a header", CHARCODE_UCS2, std::string(134, 'a'), concat, "8C"},
        {"136 octets UCS-2 after a header", CHARCODE_UCS2, std::string(136, 'a'), concat, nullptr},
        {"306 octets UCS-2 after a header", CHARCODE_UCS2, std::string(306, 'a'), concat, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        QE *qe = qe_create();
        udh_t *udh = k.udh.empty() ? nullptr
                                    : udh_parse(nullptr, k.udh.data(), nullptr, (int)k.udh.size());
        vbuf_t m, out;
        vbuf_init0(&m);
        vbuf_init0(&out);
        vbuf_append2(&m, k.msg.data(), (int)k.msg.size());
        // Called directly and not through encode, whose length check does not allow for the -1 of
        // a refusal.
        int n = gsm_encodepdu(&out, ct_, qe, k.charcode, udh, "4712345", &m);
        if (k.udl) {
            ASSERT_EQ(n, (int)out.len);
            // first octet, MR, 7-digit address (2 + 2 + 8), PID, DCS, VP
            EXPECT_EQ(std::string(out.ptr, out.len).substr(22, 2), k.udl);
        } else {
            EXPECT_EQ(n, -1);
            // The refusal has to come before the first field is appended, or the caller would be
            // left with half a TPDU in its buffer.
            EXPECT_EQ(out.len, 0u);
        }
        vbuf_freeptr(&m);
        vbuf_freeptr(&out);
        udh_free(udh);
        qe_free(qe);
    }
}

TEST_F(GsmTest, SubmitReplyPathAndAddressTypes)
{
    // Type of number 1 and numbering plan 1 make the address type 91: the top bit, 1 in the next
    // three bits and 1 in the low four. The reply path sets the top bit of the first octet, so 11
    // becomes 91 as well.
    QE *qe = qe_create();
    qe_option_addint(qe, QAP_OPTION_REPLYPATH, 1);
    qe_option_addint(qe, QAP_OPTION_DESTADDRTON, 1);
    qe_option_addint(qe, QAP_OPTION_DESTADDRNPI, 1);
    vbuf_t m, out;
    vbuf_init0(&m);
    vbuf_init0(&out);
    vbuf_append(&m, "hi");
    gsm_encodepdu(&out, ct_, qe, CHARCODE_GSM7, nullptr, "123", &m);
    EXPECT_STREQ(out.ptr, "91000391" "21F3" "0000A702E834");
    // vbuf is appended to, not cleared
    gsm_encodepdu(&out, ct_, qe, CHARCODE_GSM7, nullptr, "123", &m);
    // Both calls wrote the same message, so the buffer must now hold exactly twice the digits.
    EXPECT_EQ(std::string(out.ptr).size(), 2 * strlen("91000391" "21F3" "0000A702E834"));
    vbuf_freeptr(&m);
    vbuf_freeptr(&out);
    qe_free(qe);

    vbuf_t tonnpi;
    vbuf_init0(&tonnpi);
    // With -1 for both values the octet is 80, only the top bit being set. Type 5 with plan 0
    // gives 80 + 50 = D0. The three results also show that this function appends.
    gsm_encode_tonnpi(&tonnpi, -1, -1);
    gsm_encode_tonnpi(&tonnpi, 5, 0);
    gsm_encode_tonnpi(&tonnpi, 1, 1);
    EXPECT_STREQ(tonnpi.ptr, "80D091");
    vbuf_freeptr(&tonnpi);
}

// A whole entry for the plugin interface: the text is cut to what one TPDU
// carries (140 octets, 160 septets), a UCS-2 text to an even length.
TEST_F(GsmTest, WholeEntryCutToTheUserDataLength)
{
    // The entry carries its own destination, charcode and text, unlike gsm_encodepdu, which takes
    // them as arguments. UCS-2 gets an odd 301 octets, so the cut must end on a whole character as
    // well as within 140.
    struct {
        int charcode;
        size_t len;
        const char *udl;
    } cases[] = {
        {CHARCODE_8BIT, 300, "8C"},
        {CHARCODE_UCS2, 301, "8C"},
        {CHARCODE_GSM7, 300, "A0"},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        qe_option_add(qe, QAP_OPTION_DESTADDR, "4712345");
        qe_option_addint(qe, QAP_OPTION_CHARCODE, k.charcode);
        std::string text(k.len, 'A');
        qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
        vbuf_t out;
        vbuf_init0(&out);
        int n = gsm_encode_qe(&out, cc_, qe);
        std::string pdu(out.ptr, out.len);
        EXPECT_EQ(n, (int)pdu.size());
        // first octet, MR, 7-digit address (2 + 2 + 8), PID, DCS, VP
        EXPECT_EQ(pdu.substr(22, 2), k.udl) << k.charcode;
        // The added "00" is an empty service-centre field, which the decoder expects in front of a
        // TPDU. The length counts those 2 digits and 2 more for a line end that is not in the
        // text.
        QE *back = gsm_unpack_tpdu(cc_, ("00" + pdu).c_str(), (int)pdu.size() + 2 + 2);
        ASSERT_NE(back, nullptr) << k.charcode;
        // Without a header the length octet is the size of the text: 8C is 140 octets and A0 is
        // 160 septets, stored one to a byte.
        EXPECT_EQ(text_of(back).size(), (size_t)strtol(k.udl, nullptr, 16));
        qe_free(back);
        vbuf_freeptr(&out);
        qe_free(qe);
    }
}

// ---- TPDUs read ---------------------------------------------------------------------------

TEST_F(GsmTest, DecodesDeliverAndSubmitFields)
{
    // Most lines start with a service-centre field, 03 octets of type and number, or 00 for none.
    // The first octet then decides the rest: 20 asks for a report and 40 announces a header. In a
    // SUBMIT the validity bits decide how much is skipped before the length, one octet for 11,
    // none for 01 and seven for 19; an error there would shift the text.
    struct {
        const char *what;
        std::string tpdu;
        const char *source, *dest, *dlr, *charcode;
        std::string text;
        const char *udh;
    } cases[] = {
        {"deliver, odd address", "03914421000781742143F500004210203040500005E8329BFD06",
         "4712345", "<none>", "<none>", "1", "hello", ""},
        {"deliver, status report bit", "03914421200781742143F500004210203040500005E8329BFD06",
         "4712345", "<none>", "1", "1", "hello", ""},
        {"deliver, no service centre", "00000781742143F500004210203040500005E8329BFD06",
         "4712345", "<none>", "<none>", "1", "hello", ""},
        {"deliver, header", "03914421400781742143F50000421020304050000C050003AA0201D06536FB0D",
         "4712345", "<none>", "<none>", "1", "hello", "050003AA0201"},
        {"deliver, 8-bit", "03914421000781742143F5000442102030405000030102FF", "4712345",
         "<none>", "<none>", "2", std::string("\x01\x02\xff", 3), ""},
        {"submit, even address", "00110006817421430000A705E8329BFD06", "<none>",
         "471234", "<none>", "1", "hello", ""},
        {"submit, 7-octet header", "0051000781742143F50000A70D06080412340201E8329BFD06",
         "<none>", "4712345", "<none>", "1", "hello", "06080412340201"},
        {"submit, UCS-2", "0011000781742143F50008A704043F0440", "<none>", "4712345",
         "<none>", "4", ucs2("\xd0\xbf\xd1\x80"), ""},
        {"submit, validity absent", "0001000781742143F5000005E8329BFD06", "<none>",
         "4712345", "<none>", "1", "hello", ""},
        {"submit, absolute validity",
         "0019000781742143F500004210203040500005E8329BFD06", "<none>", "4712345",
         "<none>", "1", "hello", ""},
    };
    for (const auto &k : cases) {
        std::string line = k.tpdu + "\r\n";
        QE *qe = gsm_unpack_tpdu(cc_, line.c_str(), (int)line.size());
        ASSERT_NE(qe, nullptr) << k.what;
        EXPECT_EQ(option(qe, QAP_OPTION_SOURCEADDR), k.source) << k.what;
        EXPECT_EQ(option(qe, QAP_OPTION_DESTADDR), k.dest) << k.what;
        EXPECT_EQ(option(qe, QAP_OPTION_DLR), k.dlr) << k.what;
        EXPECT_EQ(option(qe, QAP_OPTION_CHARCODE), k.charcode) << k.what;
        EXPECT_EQ(text_of(qe), k.text) << k.what;
        EXPECT_EQ(udh_hex(qe), k.udh) << k.what;
        qe_free(qe);
    }
}

// Received septets are GSM 7-bit text (charset 1) whatever the coding scheme
// adds: a class, or a charset code that the gateway's own schemes give
// Latin-1 (3). "@£$¥èé€" keeps its GSM codes.
TEST_F(GsmTest, SeptetsAreGsmWhateverTheCodingScheme)
{
    // Eight codes for seven characters, since the euro sign takes two, the escape 1B and 65. The
    // length is given because the first code is 0.
    const std::string gsm_codes("\x00\x01\x02\x03\x04\x05\x1B\x65", 8);
    for (const char *dcs : {"00", "03", "11", "F1"}) {
        SCOPED_TRACE(dcs);
        // Only the coding scheme octet changes from round to round; the length 08 and the seven
        // packed octets stay the same.
        QE *qe = decode_line(std::string("0391442100") + "0781742143F5" + "00" + dcs +
                             "42102030405000" + "08" + "80806040286CCA");
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(option(qe, QAP_OPTION_CHARCODE), "1");
        EXPECT_EQ(text_of(qe), gsm_codes);
        const char *original = qe_option_get(qe, QAP_OPTION_ORIGINAL_CHARCODE);
        // The option may be absent; if it is present, it must name the same GSM charset.
        if (original) {
            EXPECT_STREQ(original, "1");
        }
        qe_free(qe);
    }
}

TEST_F(GsmTest, AddressTypeGoesToTonAndNpi)
{
    QE *qe = decode_line("03914421000791742143F500004210203040500005E8329BFD06");
    ASSERT_NE(qe, nullptr);
    // The address type here is 91, whose bits split into type 1 and plan 1. The default of -1
    // makes a missing option fail the check.
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_SOURCEADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_SOURCEADDRNPI, -1), 1);
    qe_free(qe);
}

// Without the service-centre field (GSMNOSCA_IN) the TPDU starts at its
// first octet and the count is the caller's length as it stands.
TEST_F(GsmTest, NoServiceCentreField)
{
    // Set on this test's own connector, so the other tests go on expecting the service-centre
    // field.
    connector_setflags(connector_, 2, CONN_F3_GSMNOSCA_IN);
    std::string tpdu = "000781742143F500004210203040500005E8329BFD06";
    // The exact size is passed with nothing added: no line end is taken off here, so two extra
    // would claim digits that are not there.
    QE *qe = gsm_unpack_tpdu(cc_, tpdu.c_str(), (int)tpdu.size());
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(text_of(qe), "hello");
    qe_free(qe);
}

// Refusals: each gives NULL with its warning and frees the entry it made.
TEST_F(GsmTest, RefusesWhatDoesNotParse)
{
    // Lengths in the warnings are hex digits. The time stamp needs 7 octets, hence 14. A text
    // length of 09 septets is 63 bits or 8 octets, hence 16, while only 10 digits follow. The same
    // header needs 7 septets in a 7-bit text but 6 octets in an 8-bit one, so the two low-length
    // cases use 04 and 03. FF asks for 255 octets of service centre, and enough digits follow that
    // the refusal must come from the size of its area.
    struct {
        const char *what;
        std::string line;
        int datalen; // -1: the line's length
        const char *warning;
    } cases[] = {
        {"odd length", "0011", 3, "tpdu length is odd (3), hex data is invalid"},
        {"cut in the time stamp", "03914421000781742143F5000042102030\r\n", -1,
         "wanted 14 more bytes"},
        {"missing first octet", "0391442100", 10, "wanted 2 more bytes"},
        {"inconsistent header", "03914421400781742143F50000421020304050000C0F0003AA0201D06536FB0D\r\n",
         -1, nullptr},
        {"header longer than the user data",
         "03914421400781742143F50000421020304050000C0B0003AA0201D06536FB0D\r\n", -1, nullptr},
        {"user data length below the header",
         "03914421400781742143F500004210203040500004050003AA0201D06536FB0D\r\n", -1,
         "is below the header's 7"},
        {"8-bit user data length below the header",
         "03914421400781742143F500044210203040500003050003AA0201D06536FB0D\r\n", -1,
         "is below the header's 6"},
        {"service-centre digits beyond their area",
         "FF91" + std::string(600, '1') + "\r\n", -1, "does not fit"},
        {"text shorter than its length", "03914421000781742143F500004210203040500009E8329BFD06\r\n",
         -1, "wanted 16 more bytes"},
        {"caller's length beyond the text", "0391442100", 40, "wanted 2 more bytes"},
    };
    zorvtest::LogCapture cap(XLOG_DEBUG);
    for (const auto &k : cases) {
        // Capture starts anew for each case, so a warning from one cannot satisfy the check of the
        // next.
        cap.begin();
        int datalen = k.datalen >= 0 ? k.datalen : (int)k.line.size();
        QE *qe = gsm_unpack_tpdu(cc_, k.line.c_str(), datalen);
        std::string lines = cap.end();
        EXPECT_EQ(qe, nullptr) << k.what;
        // For the two header cases no particular text is required, only the NULL result.
        if (k.warning) {
            EXPECT_NE(lines.find(k.warning), std::string::npos) << k.what << "\n" << lines;
        }
        qe_free(qe);
    }
}

// Every prefix and many single-byte mutations of valid TPDUs run through
// the decoder: the address sanitizer sees any read or write out of bounds.
TEST_F(GsmTest, TruncatedAndMutatedInputRunsClean)
{
    // The seeds cover both directions, three codings, headers of 6 and 7 octets and one- and
    // seven-octet validity, so that damage reaches different branches of the decoder.
    const std::vector<std::string> seeds = {
        "03914421400781742143F50000421020304050000C050003AA0201D06536FB0D",
        "03914421000781742143F50008421020304050000C043F04400438043204350442",
        "0051000781742143F50000A70D06080412340201E8329BFD06",
        "0051000781742143F50004A70906080412340201E8329B",
        "0019000781742143F500004210203040500005E8329BFD06",
    };
    std::mt19937 rng(42);
    // The 'x' is not a hex digit and the 'f' is lower case, so the mutations also produce invalid
    // and mixed-case text.
    const char digits[] = "0123456789ABCDEFxf";
    for (const auto &seed : seeds) {
        // Running two past the end repeats the whole seed with lengths 1 and 2 too large, as a
        // wrong count of the line end would give.
        for (size_t cut = 0; cut <= seed.size() + 2; cut++) {
            std::string part = seed.substr(0, std::min(cut, seed.size()));
            // The copy has exactly the size of the text and its terminator, so that reading one
            // byte further leaves the allocation and the sanitizer reports it.
            char *buf = (char *)malloc(part.size() + 1);
            memcpy(buf, part.c_str(), part.size() + 1);
            // the length a line would give, and one that overstates the text
            for (int len : {(int)part.size(), (int)cut, (int)part.size() + 2})
                qe_free(gsm_unpack_tpdu(cc_, buf, len));
            free(buf);
        }
        for (int round = 0; round < 400; round++) {
            std::string m = seed + "\r\n";
            int edits = 1 + (int)(rng() % 3);
            // Positions are drawn from the seed's part alone, so the line end stays whole, and the
            // terminator of the digit table is left out of the draw so an edit cannot shorten the
            // text.
            for (int e = 0; e < edits; e++)
                m[rng() % seed.size()] = digits[rng() % (sizeof digits - 1)];
            char *buf = (char *)malloc(m.size() + 1);
            memcpy(buf, m.c_str(), m.size() + 1);
            // Any outcome is accepted, an entry or NULL; the test is only about memory.
            qe_free(gsm_unpack_tpdu(cc_, buf, (int)m.size()));
            free(buf);
        }
    }
}

// ---- cross-checks with gammu (python3-gammu) ------------------------------------------------

// Our SMS-SUBMITs decode in gammu to the same number, text and header.
TEST_F(GsmTest, GammuDecodesOurSubmits)
{
    if (!have_gammu())
        GTEST_SKIP() << "python3-gammu is not installed for /usr/bin/python3";
    // For 8-bit cases text_utf8 holds the expected octets already in hex, for the others the
    // readable text in UTF-8.
    struct Case {
        const char *dest;
        int charcode;
        std::string msg;
        std::string udh;
        const char *text_utf8; // what gammu should read
        const char *coding;
    };
    const std::vector<Case> cases = {
        {"4712345", CHARCODE_GSM7, gsm("hello world"), "", "hello world", "Default_No_Compression"},
        {"471234", CHARCODE_GSM7, gsm("@home 42"), "", "@home 42", "Default_No_Compression"},
        {"4712345", CHARCODE_GSM7, gsm("part one of two"), unhex("050003AA0201"),
         "part one of two", "Default_No_Compression"},
        {"46701234567", CHARCODE_GSM7, gsm("sixteen bit ref"), unhex("06080412340201"),
         "sixteen bit ref", "Default_No_Compression"},
        {"4712345", CHARCODE_8BIT, std::string("\x01\x02\xff\x00", 4), "", "0102ff00", "8bit"},
        {"12345", CHARCODE_8BIT, std::string("\x10\x20", 2), unhex("060504158A0000"), "1020",
         "8bit"},
        {"4712345", CHARCODE_UCS2, ucs2("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"), "",
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "Unicode_No_Compression"},
        {"4712345", CHARCODE_UCS2, ucs2("\xe4\xbd\xa0\xe5\xa5\xbd"), unhex("050003010201"),
         "\xe4\xbd\xa0\xe5\xa5\xbd", "Unicode_No_Compression"},
    };
    zorvtest::TempDir dir;
    std::string in;
    // One TPDU a line in the order of the cases, which is how the answers are matched to them
    // later.
    for (const auto &k : cases)
        in += encode(k.dest, k.charcode, k.msg, k.udh) + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("pdus"), in));
    // The False passed to DecodePDU says that no service-centre field stands before the TPDU, as
    // our encoder writes none. The text is printed in hex so that no character of it can be
    // mistaken for the separator or a line end.
    const char *script = R"(
import gammu, sys
for line in open(sys.argv[1]):
    d = gammu.DecodePDU(bytes.fromhex(line.strip()), False)
    t = d['Text']
    t = t.hex() if isinstance(t, bytes) else t.encode('utf-8').hex()
    print('|'.join([d['Number'], t, d['UDH']['Text'].hex().upper(), d['Coding']]))
)";
    ASSERT_TRUE(zorvtest::write_file(dir.file("decode.py"), script));
    int status = -1;
    // Error output is merged in so that a Python traceback appears in the failure message.
    std::string out = zorvtest::run_command(
        python() + " " + dir.file("decode.py") + " " + dir.file("pdus") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines = split(out, '\n');
    // Must hold before the loop below, which pairs lines and cases by index.
    ASSERT_EQ(lines.size(), cases.size()) << out;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        std::vector<std::string> f = split(lines[i], '|');
        ASSERT_GE(f.size(), 3u) << lines[i];
        if (f.size() == 3)
            f.insert(f.begin() + 2, "");
        EXPECT_EQ(f[0], k.dest) << i;
        std::string expected_text = k.charcode == CHARCODE_8BIT ? std::string(k.text_utf8)
                                                                : hex(k.text_utf8);
        // Python's hex() gives lower-case digits while our helper gives upper-case ones. The
        // header needs no such step because the script turns it into upper case.
        for (auto &c : expected_text)
            c = (char)tolower((unsigned char)c);
        EXPECT_EQ(f[1], expected_text) << i;
        EXPECT_EQ(f[2], hex(k.udh)) << i;
        EXPECT_EQ(f[3], k.coding) << i;
    }
}

// gammu's DELIVERs and SUBMITs, passed with the length a modem line gives,
// decode with ours.
TEST_F(GsmTest, WeDecodeGammuPdus)
{
    if (!have_gammu())
        GTEST_SKIP() << "python3-gammu is not installed for /usr/bin/python3";
    // Holds both what gammu is asked to build and what our decoder should store, since the same
    // text is UTF-8 on one side and GSM codes or UCS-2 on the other.
    struct Case {
        const char *layout;
        const char *smsc;
        const char *number;
        const char *coding;
        std::string text_utf8; // for 8bit: the bytes
        std::string udh;
        bool report; // the status-report bit set in gammu's first octet
        int charcode;
        std::string expected; // our stored text
    };
    const std::vector<Case> cases = {
        {"Deliver", "+4412", "4712345", "Default_No_Compression", "hello", "", false, CHARCODE_GSM7,
         gsm("hello")},
        {"Deliver", "", "4712345", "Default_No_Compression", "hello there", "", false, CHARCODE_GSM7,
         gsm("hello there")},
        {"Deliver", "+4412", "46701234567", "Default_No_Compression", "reported", "", true, CHARCODE_GSM7,
         gsm("reported")},
        {"Deliver", "+4412", "4712345", "Default_No_Compression", "part", unhex("050003AA0201"),
         false, CHARCODE_GSM7, gsm("part")},
        {"Deliver", "+4412", "4712345", "Unicode_No_Compression",
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "", false, CHARCODE_UCS2,
         ucs2("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82")},
        {"Deliver", "+4412", "4712345", "8bit", std::string("\x01\xff", 2),
         unhex("060504158A0000"), false, CHARCODE_8BIT, std::string("\x01\xff", 2)},
        {"Submit", "+4412", "4712345", "Default_No_Compression", "to the centre", "", false, CHARCODE_GSM7,
         gsm("to the centre")},
        {"Submit", "", "471234", "Default_No_Compression", "no centre", "", true, CHARCODE_GSM7,
         gsm("no centre")},
        {"Submit", "+4412", "4712345", "Default_No_Compression", "seven",
         unhex("06080412340201"), false, CHARCODE_GSM7, gsm("seven")},
        {"Submit", "+4412", "4712345", "Unicode_No_Compression", "\xe4\xbd\xa0\xe5\xa5\xbd",
         unhex("050003010201"), false, CHARCODE_UCS2, ucs2("\xe4\xbd\xa0\xe5\xa5\xbd")},
    };
    zorvtest::TempDir dir;
    std::string in;
    // Text and header travel in hex, so control bytes and the separator cannot break a line. A
    // case without a header ends in an empty field, which the script's split keeps and then treats
    // as no header.
    for (const auto &k : cases)
        in += std::string(k.layout) + "|" + k.smsc + "|" + k.number + "|" + k.coding + "|" +
              hex(k.text_utf8) + "|" + hex(k.udh) + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("specs"), in));
    const char *script = R"(
import gammu, sys, datetime
t = datetime.datetime(2024, 1, 2, 3, 4, 5)
for line in open(sys.argv[1]):
    layout, smsc, number, coding, text, udh = line.rstrip('\n').split('|')
    text = bytes.fromhex(text)
    sms = {'Number': number, 'SMSC': {'Location': 0, 'Number': smsc}, 'Coding': coding,
           'Folder': 0, 'Location': 0, 'Class': -1, 'State': 'UnRead', 'Type': layout,
           'DateTime': t, 'SMSCDateTime': t,
           'Text': text if coding == '8bit' else text.decode('utf-8')}
    if udh:
        sms['UDH'] = {'Type': 'UserUDH', 'Text': bytes.fromhex(udh)}
    print(gammu.EncodePDU(sms, layout).hex().upper())
)";
    ASSERT_TRUE(zorvtest::write_file(dir.file("encode.py"), script));
    int status = -1;
    std::string out = zorvtest::run_command(
        python() + " " + dir.file("encode.py") + " " + dir.file("specs") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines = split(out, '\n');
    ASSERT_EQ(lines.size(), cases.size()) << out;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        std::string pdu = lines[i];
        // The report bit is added to the finished TPDU here; the script is not told about it.
        if (k.report) {
            // the first octet follows the service-centre field
            size_t at = 2 + 2 * (size_t)strtol(pdu.substr(0, 2).c_str(), nullptr, 16);
            // With a service centre the field starts with 03, so the first octet is at digit 2 + 2
            // * 3 = 8; with 00 it is at 2. Setting 0x20 leaves the other bits alone: 04 becomes
            // 24.
            int fo = (int)strtol(pdu.substr(at, 2).c_str(), nullptr, 16) | 0x20;
            char b[3];
            snprintf(b, sizeof b, "%02X", fo);
            pdu.replace(at, 2, b);
        }
        // gammu's output begins with the service-centre field, so it goes to the decoder as it is,
        // with only the line end added.
        QE *qe = decode_line(pdu);
        ASSERT_NE(qe, nullptr) << i << " " << pdu;
        bool deliver = std::string(k.layout) == "Deliver";
        // The one address in the TPDU is the sender in a DELIVER and the recipient in a SUBMIT.
        EXPECT_EQ(option(qe, deliver ? QAP_OPTION_SOURCEADDR : QAP_OPTION_DESTADDR), k.number)
            << i;
        EXPECT_EQ(text_of(qe), k.expected) << i << " " << pdu;
        EXPECT_EQ(udh_hex(qe), hex(k.udh)) << i;
        // Checked in both directions: the option must also be absent when the bit was not set.
        EXPECT_EQ(option(qe, QAP_OPTION_DLR), k.report ? "1" : "<none>") << i;
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, 0), k.charcode) << i;
        qe_free(qe);
    }
}

} // namespace
