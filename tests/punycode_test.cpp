// Punycode both ways: the samples of RFC 3492 section 7.1 (with their
// mixed-case annotations), the edge cases of the basic part and of the
// capacity, malformed input, and a table of labels checked against the
// "punycode" codec of Debian's python3.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "punycode.h"
#include "testutil.h"

namespace {

// Turns UTF-8 text into code points, so that the tests can write their input as readable strings.
std::vector<punycode_uint> cps(const std::string &utf8)
{
    std::vector<punycode_uint> v;
    conv_t conv;
    conv_init(&conv, utf8.data(), (int)utf8.size());
    // get_utf8 hands out one code point per call and -1 at the end of the text. c stays an int so
    // that -1 can be told from a code point, and the cast comes after the test.
    for (int c; (c = get_utf8(&conv)) != -1;)
        v.push_back((punycode_uint)c);
    return v;
}

// The inverse of cps, written out by hand so that a decoded result is not judged by the converter
// that produced the input. U+00FC takes the two-byte branch: 0xFC >> 6 is 3 and gives C3, the low
// six bits are 0x3C and give BC.
std::string utf8(const std::vector<punycode_uint> &v)
{
    std::string s;
    for (punycode_uint c : v) {
        if (c < 0x80) {
            s += (char)c;
        } else if (c < 0x800) {
            s += (char)(0xC0 | (c >> 6));
            s += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += (char)(0xE0 | (c >> 12));
            s += (char)(0x80 | ((c >> 6) & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        } else {
            // Above U+FFFF the value is spread over four bytes: U+1F600 becomes F0 9F 98 80.
            s += (char)(0xF0 | (c >> 18));
            s += (char)(0x80 | ((c >> 12) & 0x3F));
            s += (char)(0x80 | ((c >> 6) & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// What one decoding gave. flags[i] belongs to out[i], so both have the same length, and both are
// empty when the status is not success.
struct Decoded {
    punycode_status status;
    std::vector<punycode_uint> out;
    std::vector<unsigned char> flags;
};

// Runs the decoder with room for cap code points. The count goes in as the capacity and comes back
// as the number of code points written.
Decoded decode(const std::string &in, punycode_uint cap = 256)
{
    Decoded d;
    // The decoder writes through bare pointers, so both vectors must have their full size before
    // the call.
    d.out.assign(cap, 0);
    d.flags.assign(cap, 0);
    punycode_uint n = cap;
    d.status = punycode_decode((punycode_uint)in.size(), in.data(), &n, d.out.data(),
                               d.flags.data());
    // On failure n is no count of results, so the output is cut to nothing instead of to n.
    d.out.resize(d.status == punycode_success ? n : 0);
    d.flags.resize(d.out.size());
    return d;
}

// Encodes with one flag per input code point, or none with a null pointer. A failure returns an
// empty string, and so does empty input; a caller that must tell them apart passes status.
std::string encode(const std::vector<punycode_uint> &in, const unsigned char *flags = nullptr,
                   punycode_status *status = nullptr, punycode_uint cap = 256)
{
    std::string out(cap, '\0');
    punycode_uint n = cap;
    punycode_status st =
        punycode_encode((punycode_uint)in.size(), in.data(), flags, &n, out.data());
    if (status)
        *status = st;
    // On success n holds the length written, and the rest of the buffer is still zero bytes that
    // must not reach a comparison.
    return st == punycode_success ? out.substr(0, n) : std::string();
}

// RFC 3492 section 7.1, (A) to (S)
const struct {
    const char *text;
    // Upper and lower case matter here: a basic letter shows its own flag, any other code point
    // shows it in the last digit of its delta.
    const char *puny;
} kRfcSamples[] = {
    {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
     "\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8"
     "\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B"
     "\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A"
     "\u3044\u306E\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574"
     "\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E"
     "\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
     "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
    {"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"-> $1.00 <-", "-> $1.00 <--"},
};

TEST(Punycode, RfcSamplesBothWays)
{
    for (const auto &s : kRfcSamples) {
        SCOPED_TRACE(s.puny);
        Decoded d = decode(s.puny);
        // Without a decoded result there is nothing to compare. ASSERT leaves the whole test, so
        // the samples after a failing one are not tried.
        ASSERT_EQ(d.status, punycode_success);
        EXPECT_EQ(utf8(d.out), s.text);
        // the case annotations read back make the encoder give the
        // sample byte for byte, upper-case digits included
        EXPECT_EQ(encode(d.out, d.flags.data()), s.puny);
    }
}

TEST(Punycode, CaseFlagsAndBasicPart)
{
    // without flags basic code points keep their case and digits are lower
    EXPECT_EQ(encode(cps("b\u00FCcher")), "bcher-kva");
    // The delta in "kva" is 745, which is (0xFC - 0x80) * 6 + 1: six places in the finished word,
    // and place 1 for the new letter. The digits k=10, v=21, a=0 give 10 + 21 * 35 + 0.
    EXPECT_EQ(utf8(decode("bcher-kva").out), "b\u00FCcher");
    // The hyphen follows the basic part even when no delta comes after it. Empty input has no
    // basic part and so gets no hyphen.
    EXPECT_EQ(encode(cps("abc")), "abc-");
    EXPECT_EQ(encode({}), "");
    // flags force the case of basic letters either way
    const unsigned char up[] = {1, 1, 0, 0, 0, 0};
    // The second flag belongs to U+00FC and turns up as the capital A that ends its delta.
    EXPECT_EQ(encode(cps("b\u00FCcher"), up), "Bcher-kvA");
    const unsigned char down[] = {0, 0, 0};
    // A flag of 0 forces lower case; only a null pointer leaves the letters as they are.
    EXPECT_EQ(encode(cps("ABC"), down), "abc-");

    const struct {
        const char *in;
        const char *text; // nullptr: refused
        punycode_status status;
        // Expected flags, one for each decoded code point; compared only where text is given.
        std::vector<unsigned char> flags;
    } cases[] = {
        {"abc-", "abc", punycode_success, {0, 0, 0}},
        {"Bcher-kvA", "B\u00FCcher", punycode_success, {1, 1, 0, 0, 0, 0}},
        {"", "", punycode_success, {}},
        {"kv", nullptr, punycode_bad_input, {}},            // ends inside a delta
        {"ab\xC3\xA9-kva", nullptr, punycode_bad_input, {}}, // 8-bit in the basic part
        {"abc-k&a", nullptr, punycode_bad_input, {}},        // not a digit
        {"-abc", nullptr, punycode_bad_input, {}},           // the hyphen is no digit
        {"99999999999", nullptr, punycode_overflow, {}},
        {"000000ZZE0Z00Z", nullptr, punycode_bad_input, {}}, // decodes beyond U+10FFFF
    };
    // In the overflow case each 9 is a digit of value 35, above the highest threshold of 26, so
    // the delta does not end and outgrows 32 bits before the eleven digits are used up.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Decoded d = decode(c.in);
        EXPECT_EQ(d.status, c.status);
        if (c.text) {
            EXPECT_EQ(utf8(d.out), c.text);
            EXPECT_EQ(d.flags, c.flags);
        }
    }
}

TEST(Punycode, CapacityOneShortKeepsLength)
{
    for (const char *text : {"b\u00FCcher", "abc", "\u4ED6\u4EEC\u4E3A", "M\u00FCnchen-Ost"}) {
        SCOPED_TRACE(text);
        std::vector<punycode_uint> in = cps(text);
        std::string full = encode(in);
        ASSERT_FALSE(full.empty());
        std::string out(full.size(), 'x');
        // One less than needed. The buffer itself has the full size, because the second call uses
        // it too.
        punycode_uint n = (punycode_uint)full.size() - 1;
        EXPECT_EQ(punycode_encode((punycode_uint)in.size(), in.data(), nullptr, &n, out.data()),
                  punycode_big_output);
        // A refused call leaves the capacity as the caller set it, so n is not the size that would
        // have been needed.
        EXPECT_EQ(n, full.size() - 1);
        // An exact fit is enough: no room is asked for a closing zero byte.
        n = (punycode_uint)full.size();
        EXPECT_EQ(punycode_encode((punycode_uint)in.size(), in.data(), nullptr, &n, out.data()),
                  punycode_success);
        EXPECT_EQ(out, full);

        std::vector<punycode_uint> back(in.size());
        n = (punycode_uint)in.size() - 1;
        // The decoder takes a null flags pointer when the caller has no use for the case
        // annotations.
        EXPECT_EQ(punycode_decode((punycode_uint)full.size(), full.data(), &n, back.data(), nullptr),
                  punycode_big_output);
        EXPECT_EQ(n, in.size() - 1);
    }
    // deltas beyond the 32-bit range: many code points before a high one
    std::vector<punycode_uint> many(5000, 0x80);
    // After the 5000 equal code points, the step to this one costs about (0x10FFFF - 0x81) * 5001,
    // some 5.57e9, while 32 bits end near 4.29e9.
    many.push_back(0x10FFFF);
    punycode_status st;
    // The large capacity keeps the encoder from stopping with punycode_big_output before it
    // reaches the high code point.
    encode(many, nullptr, &st, 65536);
    EXPECT_EQ(st, punycode_overflow);
}

// Values beyond U+10FFFF are no code points: refused, where they would
// give labels that our decoder and others refuse (a label that decodes to
// one is refused too, CaseFlagsAndBasicPart). U+10FFFF itself is encoded
// and read back.
TEST(Punycode, ValuesBeyondUnicodeAreRefused)
{
    // The refused value stands alone, after basic letters, in the middle and after a valid code
    // point, so checking just the first or last entry would not pass.
    for (const std::vector<punycode_uint> &in :
         {std::vector<punycode_uint>{0x110000}, {'a', 'b', 0x110000}, {0x80, 0xFFFFFFF0u, 0x81},
          {0xE9, 0x7FFFFFFF}}) {
        punycode_uint n = 64;
        std::string out(64, 'x');
        EXPECT_EQ(punycode_encode((punycode_uint)in.size(), in.data(), nullptr, &n, out.data()),
                  punycode_bad_input)
            << in.back();
        EXPECT_EQ(n, 64u);
    }
    std::vector<punycode_uint> top = {'a', 0x10FFFF};
    std::string label = encode(top);
    // encode returns an empty string on failure, so this also checks that the encoder accepted the
    // highest code point.
    ASSERT_FALSE(label.empty());
    Decoded d = decode(label);
    ASSERT_EQ(d.status, punycode_success) << label;
    EXPECT_EQ(d.out, top);
}

TEST(Punycode, AgreesWithPythonsCodec)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "Debian's python3 not installed";
    const char *labels[] = {
        "b\u00FCcher",         "m\u00FCnchen",  "\u00E9t\u00E9",     "stra\u00DFe",
        "\u03B4\u03BF\u03BA\u03B9\u03BC\u03AE", "\u0442\u0435\u0441\u0442", "\u4F8B\u3048",
        "\U0001F600smile",     "a\u00F1b\u00F1c", "\u00FF\u0100\uFFFD", "mail-\u00E5\u00E4\u00F6",
        "xyz",                 "\u0915\u093F\u0924\u093E\u092C",
    };
    zorvtest::TempDir dir;
    // The script prints one result per input line, in order; the loop below pairs lines with
    // labels by position, so no label may contain a newline.
    std::string script = "import sys\nfor line in open(sys.argv[1], encoding='utf-8'):\n"
                         "    print(line.rstrip('\\n').encode('punycode').decode('ascii'))\n";
    std::string input;
    for (const char *l : labels)
        input += std::string(l) + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("p.py"), script));
    ASSERT_TRUE(zorvtest::write_file(dir.file("in.txt"), input));
    // Starts as a failure, so a status that is not filled in cannot pass for success.
    int status = -1;
    std::string out =
        zorvtest::run_command("/usr/bin/python3 " + dir.file("p.py") + " " + dir.file("in.txt"),
                              &status);
    ASSERT_EQ(status, 0) << out;
    size_t pos = 0;
    for (const char *l : labels) {
        size_t nl = out.find('\n', pos);
        // Too few output lines stop the test here, before npos is used as a length and a position.
        ASSERT_NE(nl, std::string::npos);
        std::string expected = out.substr(pos, nl - pos);
        pos = nl + 1;
        SCOPED_TRACE(expected);
        EXPECT_EQ(encode(cps(l)), expected);
        EXPECT_EQ(utf8(decode(expected).out), l);
    }
}

} // namespace
