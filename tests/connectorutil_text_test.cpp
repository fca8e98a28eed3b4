// Message text conversion and the per-connector message values.
// ctest-labels: tsan
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "accesstype.h"
#include "avl-pellan.h"
#include "charset.h"
#include "connector.h"
#include "connectorutil.h"
#include "list.h"
#include "ll.h"
#include "mapping.h"
#include "mutex.h"
#include "neighbours.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"
#include "testutil.h"

using zorvtest::neighbours;

namespace {

// The string is built with the buffer's length because UCS-2 text holds NUL bytes: "ab" becomes
// the four bytes 00 61 00 62, high byte first. The copy is taken before vbuf_freeptr releases the
// bytes it is read from.
std::string ucs2(const std::string &utf8)
{
    vbuf_t v;
    vbuf_init0(&v);
    conv_utf8_to_ucs2(utf8.data(), (int)utf8.size(), &v);
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return s;
}

// Copies the message by pointer and length, so a text with NUL bytes such as 00 01 comes back
// whole. A null pointer gives an empty string, so a caller cannot tell a missing message from an
// empty one here.
std::string text_of(const QE *qe)
{
    const char *p = nullptr;
    int len = 0;
    qe_get_message(qe, &p, &len);
    return p ? std::string(p, (size_t)len) : std::string();
}

// These are flags, joined with | into the mask of encodings a conversion may choose from, unlike
// the CHARCODE_ values, which name one character set.
constexpr int GSM = QAP_ENCODING_GSM_DEFAULT;
constexpr int LATIN1 = QAP_ENCODING_LATIN1;
constexpr int UTF8 = QAP_ENCODING_UTF8;
constexpr int UTF16 = QAP_ENCODING_UTF16;

// Nine letters of two bytes each, a comma, a blank and an exclamation mark: 21 bytes in UTF-8
// against 12 * 2 = 24 in UTF-16, so UTF-8 wins on length.
const std::string kCyrillic = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, "
                              "\xd0\xbc\xd0\xb8\xd1\x80!";
// Four characters of three bytes each: 12 bytes in UTF-8 against 8 in UTF-16, the opposite
// outcome.
const std::string kChinese = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c";

TEST(Recode, ChoosesTheBestAllowedEncoding)
{
    // charcode is the return value wanted from recode, out the bytes it adds. For kCyrillic
    // limited to GSM and Latin-1, the run of six letters becomes one blank, the comma and blank
    // stay, the run of three becomes one blank and the exclamation mark stays. One input is
    // written as two literals, "a\x80" and "b", because \x80b would be read as a single hex
    // escape.
    struct {
        const char *what;
        int src;
        std::string in;
        int allowed;
        int charcode;
        std::string out;
    } cases[] = {
        {"euro to the escape pair", CHARCODE_UCS2, ucs2("\xe2\x82\xac"), GSM | LATIN1,
         CHARCODE_GSM7, "\x1b\x65"},
        {"Cyrillic: stripped GSM, one blank per run", CHARCODE_UTF8, kCyrillic, GSM | LATIN1,
         CHARCODE_GSM7, " ,  !"},
        {"Cyrillic: UTF-8 no longer than UTF-16", CHARCODE_UTF8, kCyrillic, UTF8 | UTF16,
         CHARCODE_UTF8, kCyrillic},
        {"Chinese: UTF-16 shorter", CHARCODE_UTF8, kChinese, UTF8 | UTF16, CHARCODE_UCS2,
         ucs2(kChinese)},
        {"Latin: UTF-8 shorter", CHARCODE_UCS2, ucs2("plain text"), UTF8 | UTF16,
         CHARCODE_UTF8, "plain text"},
        {"UTF-16 alone", CHARCODE_UTF8, "ab", UTF16, CHARCODE_UCS2, std::string("\0a\0b", 4)},
        {"GSM escape to the euro", CHARCODE_GSM7, "1\x1b\x65", UTF8, CHARCODE_UTF8,
         "1\xe2\x82\xac"},
        {"GSM byte from 0x80 lost alone", CHARCODE_GSM7, "a\x80" "b", UTF8, CHARCODE_UTF8, "ab"},
        {"Latin-1 kept in Latin-1 when GSM cannot", CHARCODE_LATIN1, "\xff", GSM | LATIN1,
         CHARCODE_LATIN1, "\xff"},
        {"Latin-1 beyond: stripped Latin-1", CHARCODE_UTF8, "a\xe2\x82\xac\xe2\x82\xac" "b",
         LATIN1, CHARCODE_LATIN1, "a b"},
        {"nothing allowed", CHARCODE_UTF8, "a", 0, 0, ""},
        // a modem's GSM: a run of characters GSM lacks is a blank, as with
        // the GSM default alphabet, and UTF-16 wins when allowed
        {"packed GSM alone: stripped GSM", CHARCODE_LATIN1, "\xe2\xea\xee\xf4\xfb",
         QAP_ENCODING_GSM_PACKED, CHARCODE_GSM7, " "},
        {"packed GSM with UTF-16: UTF-16", CHARCODE_LATIN1, "\xe2\xea\xee\xf4\xfb",
         QAP_ENCODING_GSM_PACKED | UTF16, CHARCODE_UCS2, ucs2("\xc3\xa2\xc3\xaa\xc3\xae\xc3\xb4\xc3\xbb")},
    };
    for (const auto &k : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        // The buffer starts with a byte of its own to show that recode appends. With nothing
        // allowed it must still hold just "<", while the return value is 0.
        vbuf_append(&out, "<");
        EXPECT_EQ(recode(k.in.data(), (int)k.in.size(), k.src, &out, k.allowed), k.charcode)
            << k.what;
        EXPECT_EQ(std::string(out.ptr, out.len), "<" + k.out) << k.what;
        vbuf_freeptr(&out);
    }
}

std::string latin1_to_utf8(const std::string &latin1)
{
    std::string u;
    // The loop variable is unsigned: as a signed char, a byte from 0x80 up would be negative and
    // pass for plain ASCII.
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            u += (char)c;
        } else {
            // The top two bits go into the lead byte and the other six into the next: 0xE9 gives
            // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            u += (char)(0xC0 | (c >> 6));
            u += (char)(0x80 | (c & 0x3F));
        }
    }
    return u;
}

// A text in a one-byte set takes its own road to GSM: every byte, alone
// and in long texts with and without a byte GSM lacks, comes out as the
// same text given as UTF-8 does, under each byte-coded source charset.
TEST(Recode, ByteCodedTextsConvertAsTheirUtf8Form)
{
    std::vector<std::string> texts;
    for (int b = 0; b < 256; b++)
        texts.push_back(std::string(1, (char)b));
    std::string all;
    for (int b = 0; b < 256; b++)
        all += (char)b;
    // extension characters across the chunk boundaries, carriage returns and NUL
    const std::string piece("a[{\\^~|}]\xe9\r\n\0", 13);
    std::string gsm_only;
    // 700 bytes are 53 whole pieces of 13 and 11 bytes more, so the text ends in the carriage
    // return. No power of two is a multiple of 13, so blocks of such a size cut the piece at
    // shifting places.
    for (int i = 0; i < 700; i++)
        gsm_only += piece[(size_t)i % piece.size()];
    texts.push_back(all);
    texts.push_back(gsm_only);
    texts.push_back(gsm_only + "\xff" + gsm_only);
    texts.push_back(std::string(3000, 'x'));
    texts.push_back("");
    // The sets give a byte GSM lacks, such as 0xFF, different ways out: a blank under GSM alone,
    // Latin-1 in the second set, and the Unicode encodings as well in the third.
    const int allowed_sets[] = {GSM, GSM | LATIN1, GSM | LATIN1 | UTF8 | UTF16};
    for (int src : {CHARCODE_UNKNOWN, CHARCODE_8BIT, CHARCODE_LATIN1}) {
        for (int allowed : allowed_sets) {
            for (const std::string &t : texts) {
                // The expected result is computed, not written down: the same characters go
                // through recode as UTF-8, and both the chosen charset and the bytes must agree. A
                // change to either road that the other does not follow shows up here, while the
                // table in ChoosesTheBestAllowedEncoding pins down fixed results.
                const std::string u = latin1_to_utf8(t);
                vbuf_t got, want;
                vbuf_init0(&got);
                vbuf_init0(&want);
                vbuf_append(&got, "<");
                vbuf_append(&want, "<");
                int gc = recode(t.data(), (int)t.size(), src, &got, allowed);
                int wc = recode(u.data(), (int)u.size(), CHARCODE_UTF8, &want, allowed);
                // A single byte is reported by its number and a longer text by its size, which
                // keeps NUL and control bytes out of the failure message.
                const std::string shown = t.size() == 1 ? std::to_string((unsigned char)t[0])
                                                        : std::to_string(t.size()) + " bytes";
                EXPECT_EQ(gc, wc) << "src " << src << " allowed " << allowed << " " << shown;
                EXPECT_EQ(std::string(got.ptr, got.len), std::string(want.ptr, want.len))
                    << "src " << src << " allowed " << allowed << " " << shown;
                vbuf_freeptr(&got);
                vbuf_freeptr(&want);
            }
        }
    }
}

TEST(Recode, KeepOrConvert)
{
    // keep is 1 where the bytes may pass unchanged and 0 where they have to be converted. Latin-1
    // is kept when it is the only encoding allowed, but not once GSM is allowed beside it. The
    // negative charcode -3 is kept under the same mask that converts CHARCODE_UNKNOWN.
    struct {
        int src, allowed, type, keep;
    } cases[] = {
        {CHARCODE_8BIT, QAP_ENCODING_HEX, MAPPINGTYPE_OUT, 1},
        {CHARCODE_GSM7, QAP_ENCODING_HEX | GSM, MAPPINGTYPE_IN, 0},
        {CHARCODE_8BIT, GSM, MAPPINGTYPE_OUT, 1},
        {CHARCODE_LATIN1, LATIN1, MAPPINGTYPE_OUT, 1},
        {CHARCODE_LATIN1, LATIN1 | GSM, MAPPINGTYPE_OUT, 0},
        {CHARCODE_GSM7, GSM, MAPPINGTYPE_OUT, 1},
        {CHARCODE_UCS2, UTF16, MAPPINGTYPE_OUT, 0},
        {CHARCODE_UCS2, UTF16 | GSM, MAPPINGTYPE_IN, 1},
        {CHARCODE_UTF8, UTF8 | GSM, MAPPINGTYPE_IN, 1},
        {CHARCODE_UNKNOWN, 0x39, MAPPINGTYPE_IN, 0},
        {-3, 0x39, MAPPINGTYPE_IN, 1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(recode_keep_it(k.src, k.allowed, k.type), k.keep)
            << k.src << " " << k.allowed << " " << k.type;
    // The order of the arguments counts: 4 with 32 gives 32, and 32 with 4 gives 4. Against 3,
    // however, 4 stays, so the second value does not win by position alone.
    struct {
        int charcode, text, expected;
    } other[] = {{0, 3, 3}, {1, 32, 32}, {3, 0, 3}, {4, 32, 32}, {32, 4, 4}, {4, 3, 4}, {2, 1, 2}};
    for (const auto &k : other)
        EXPECT_EQ(charcode_other(k.charcode, k.text), k.expected);
}

// Tests get their connectors from make() and work on the child it returns. The lists and options
// are registered once for the suite, before the first connector exists; the connectors themselves
// last for one test.
class TextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvtest::register_lists_and_options();
    }
    void SetUp() override
    {
        // KeywordCreditsAndNames sets an answer on neighbours() and does not take it back, so the
        // reset comes at the start of each test.
        neighbours().reset();
        connector_init();
    }
    void TearDown() override
    {
        // The tests keep plain pointers to their connectors and children and free neither, so the
        // release happens here, also after an ASSERT has ended a test early.
        zorvtest::release_connectors();
    }
    // Builds an outgoing connector and returns its dummy child. fill sets the configuration
    // between connector_conf_begin and connector_conf_publish, so its values are in place before
    // they are published; an empty fill leaves the defaults. Flags are set afterwards, and only
    // when f1 is not 0.
    template <class F> connectorchild_t *make(const char *name, F fill, int f1 = 0)
    {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_YXE;
        connector_add(c);
        connconf_t *d = connector_conf_begin(c);
        fill(d);
        connector_conf_publish(c);
        if (f1)
            connector_setflags(c, 1, f1);
        return connector_getdummychild(c);
    }
};

// A UCS-2 or UTF-8 original stays Unicode on a connector that does not
// allow the downgrade.
TEST_F(TextTest, SendingWithAndWithoutDowngrade)
{
    auto both = [](connconf_t *d) { d->supported_output_encodings = GSM | LATIN1 | UTF8 | UTF16; };
    // Both connectors share one configuration and differ only in the flag, so a difference in the
    // results below comes from the flag.
    connectorchild_t *plain = make("PLAIN", both);
    connectorchild_t *keep = make("KEEP", both, CONN_F2_DISABLE_UCS2_DOWNGRADE);
    // "hello" in UCS-2 is ten bytes and fits GSM, so plain sends five bytes and keep sends the ten
    // unchanged. The last case shows the limit of the flag: a Latin-1 original still goes to GSM
    // on keep.
    struct {
        connectorchild_t *cc;
        int src;
        std::string text;
        int charcode;
        std::string out;
    } cases[] = {
        {plain, CHARCODE_UCS2, ucs2("hello"), CHARCODE_GSM7, "hello"},
        {keep, CHARCODE_UCS2, ucs2("hello"), CHARCODE_UCS2, ucs2("hello")},
        {keep, CHARCODE_UTF8, "hello", CHARCODE_UTF8, "hello"},
        {keep, CHARCODE_LATIN1, "hello", CHARCODE_GSM7, "hello"},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        qe_option_add2(qe, QAP_OPTION_MESSAGE, k.text.data(), (int)k.text.size());
        vbuf_t out;
        vbuf_init0(&out);
        // The charset is reported twice, as the return value and through this pointer. Starting at
        // -1 shows that the call really writes it; other tests pass nullptr instead.
        int got = -1;
        EXPECT_EQ(connector_formatmessage_out(k.cc, qe, k.src, &got, &out), k.charcode);
        EXPECT_EQ(got, k.charcode);
        EXPECT_EQ(std::string(out.ptr, out.len), k.out) << k.src;
        vbuf_freeptr(&out);
        qe_free(qe);
    }
}

TEST_F(TextTest, LongTextConvertedWhole)
{
    connectorchild_t *cc = make("GSM", [](connconf_t *d) { d->supported_output_encodings = GSM; });
    std::string text;
    // A piece is 24 bytes, the euro taking three. 427 pieces make 10248 bytes, and the cut to
    // 10240 leaves "The quick brown " at the end, so it does not split a euro sign.
    while (text.size() < 10240)
        text += "The quick brown fox \xe2\x82\xac ";
    text.resize(10240);
    QE *qe = qe_create();
    qe_option_add2(qe, QAP_OPTION_MESSAGE, text.data(), (int)text.size());
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(connector_formatmessage_out(cc, qe, CHARCODE_UTF8, nullptr, &out), CHARCODE_GSM7);
    vbuf_t expected;
    vbuf_init0(&expected);
    // GSM has all the characters of this text, the euro as a two-byte pair, so the '?' passed here
    // does not show up in the expected bytes.
    conv_utf8_to_gsm(text.data(), (int)text.size(), &expected, '?');
    EXPECT_EQ(out.len, expected.len);
    EXPECT_EQ(memcmp(out.ptr, expected.ptr, out.len), 0);
    vbuf_freeptr(&expected);
    vbuf_freeptr(&out);
    qe_free(qe);
}

TEST_F(TextTest, Reception)
{
    connectorchild_t *plain = make("IN", [](connconf_t *) {});
    connectorchild_t *latin = make("LATIN", [](connconf_t *d) { d->default_charcode_text_in = 3; });
    // With no charcode given, plain settles it from the text: "hello" is stored as GSM, while the
    // byte 0xFF makes the second text Latin-1. The binary case is built with a length of 2, since
    // its first byte is NUL.
    struct {
        connectorchild_t *cc;
        int charcode; // -1: unset
        std::string in;
        int stored;
        std::string text;
    } cases[] = {
        {plain, -1, "hello", CHARCODE_GSM7, "hello"},
        {plain, -1, "h\xffllo", CHARCODE_LATIN1, "h\xffllo"},
        {plain, CHARCODE_LATIN1, "gr\xfc\xdf", CHARCODE_LATIN1, "gr\xfc\xdf"},
        {latin, -1, "gr\xfc\xdf", CHARCODE_LATIN1, "gr\xfc\xdf"},
        {plain, CHARCODE_8BIT, std::string("\x00\x01", 2), CHARCODE_8BIT,
         std::string("\x00\x01", 2)},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        if (k.charcode >= 0)
            qe_option_addint(qe, QAP_OPTION_CHARCODE, k.charcode);
        EXPECT_EQ(connector_formatmessage_in(k.cc, qe, k.in.data(), (int)k.in.size()),
                  (int)k.text.size());
        // The default of -1 tells a missing option from a stored charcode, so this also shows that
        // reception adds the option when the sender gave none.
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_CHARCODE, -1), k.stored) << k.in;
        EXPECT_EQ(text_of(qe), k.text);
        qe_free(qe);
    }
}

TEST_F(TextTest, ForcedCharsetKeepsTheBytes)
{
    // GSM is the only encoding allowed, yet the forced charset decides: the result is labelled
    // Latin-1 and the text goes out as it came.
    connectorchild_t *cc = make("FORCE", [](connconf_t *d) {
        d->supported_output_encodings = GSM;
        d->force_charcode = CHARCODE_LATIN1;
    });
    QE *qe = qe_create();
    qe_option_add(qe, QAP_OPTION_MESSAGE, "abc");
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(connector_formatmessage_out(cc, qe, CHARCODE_UTF8, nullptr, &out), CHARCODE_LATIN1);
    EXPECT_STREQ(out.ptr, "abc");
    vbuf_freeptr(&out);
    qe_free(qe);
}

TEST_F(TextTest, Validity)
{
    connectorchild_t *clear = make("CLEAR", [](connconf_t *d) { d->force_vp = -2; });
    connectorchild_t *forced = make("FORCED", [](connconf_t *d) { d->force_vp = 300; });
    connectorchild_t *dflt = make("DEFAULT", [](connconf_t *d) {
        d->default_vp = 900;
        d->max_vp = 600;
    });
    connectorchild_t *plain = make("PLAIN", [](connconf_t *) {});
    // INT_MIN stands for no validity. before is on the QE already, found is handed to
    // connector_checkvp, after is what the QE then holds and sent what connector_get_vp returns.
    // The default of 900 is stored as 900 but sent as 600: max_vp caps the value when it is read,
    // not when it is stored. A validity found in the message, 120, goes before the default.
    struct {
        connectorchild_t *cc;
        int before, found, after, sent;
    } cases[] = {
        {clear, 60, 120, INT_MIN, INT_MIN}, {forced, INT_MIN, 120, 300, 300},
        {dflt, INT_MIN, 120, 120, 120},     {dflt, INT_MIN, INT_MIN, 900, 600},
        {plain, INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {plain, 60, INT_MIN, 60, 60},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        if (k.before != INT_MIN)
            qe_option_addint(qe, QAP_OPTION_VP, k.before);
        connector_checkvp(k.cc, qe, k.found);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_VP, INT_MIN), k.after)
            << connector_name(k.cc->connector) << " " << k.found;
        EXPECT_EQ(connector_get_vp(k.cc->connector, qe), k.sent);
        qe_free(qe);
    }
}

// The logged-in user's limits narrow a validity the connector does not
// force: min_vp raises, max_vp lowers, a limit of 0 or less (or none) does
// nothing.
TEST_F(TextTest, ValidityWithinTheUsersLimits)
{
    connectorchild_t *plain = make("PLAIN", [](connconf_t *) {});
    connectorchild_t *forced = make("FORCED", [](connconf_t *d) { d->force_vp = 300; });
    accessuser_t limited{};
    limited.min_vp = 600;
    limited.max_vp = 3600;
    limited.lock = mutex_create_spinlock2("ValidityWithinTheUsersLimits");
    accessuser_t unlimited{};
    unlimited.min_vp = INT_MIN;
    unlimited.max_vp = 0;
    // With limits of 600 and 3600, 120 rises to 600, 1800 stays and 7200 falls to 3600. A missing
    // validity also becomes 600. The forced 300 stays, although it lies below the minimum.
    struct {
        connectorchild_t *cc;
        accessuser_t *au;
        int found, after;
    } cases[] = {
        {plain, &limited, 120, 600},        {plain, &limited, 1800, 1800},
        {plain, &limited, 7200, 3600},      {plain, &limited, INT_MIN, 600},
        {forced, &limited, 120, 300},       {plain, &unlimited, 120, 120},
        {plain, &unlimited, INT_MIN, INT_MIN},
    };
    for (const auto &k : cases) {
        k.cc->au = k.au;
        QE *qe = qe_create();
        connector_checkvp(k.cc, qe, k.found);
        EXPECT_EQ(qe_option_getint(qe, QAP_OPTION_VP, INT_MIN), k.after)
            << connector_name(k.cc->connector) << " " << k.found;
        qe_free(qe);
        // The users are locals of this test, and the connectors are released later, in TearDown.
        // The pointer is taken back so that no child still refers to a user that is gone.
        k.cc->au = nullptr;
    }
    mutex_destroy(limited.lock);
}

TEST_F(TextTest, KeywordCreditsAndNames)
{
    connectorchild_t *cc = make("C", [](connconf_t *) {});
    QE *qe = qe_create();
    int len = -1;
    EXPECT_EQ(connector_getkeyword(cc->connector, qe, &len), nullptr);
    qe_option_add(qe, QAP_OPTION_KEYWORD, "STOP");
    // The keyword comes back as an allocated string that the caller has to free; its length goes
    // through len. Without a keyword the result is nullptr and there is nothing to free.
    char *kw = connector_getkeyword(cc->connector, qe, &len);
    ASSERT_NE(kw, nullptr);
    EXPECT_STREQ(kw, "STOP");
    EXPECT_EQ(len, 4);
    free(kw);
    qe_free(qe);

    EXPECT_EQ(cc_check_credits(cc), 0);
    neighbours().answer("access_checkcredit_for_pdus", 16);
    EXPECT_EQ(cc_check_credits(cc), 16);

    EXPECT_STREQ(connector_gettypestr(1), "IN");
    EXPECT_STREQ(connector_gettypestr(2), "OUT");
    EXPECT_STREQ(connector_gettypestr(0), "UNK");
}

} // namespace
