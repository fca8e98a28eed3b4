/*
 * Checks the conversions between GSM-7, ISO-8859-1, UCS-2 and UTF-8 at several levels: name
 * parsing, code-point readers and writers, lookup tables, the pairwise converters and
 * xstrcharset2, which picks one by charset code. The helpers run a function on an empty vbuf and
 * return the bytes as a string, mostly compared in hex. Expected bytes come from hand-written
 * tables or from independent implementations: iconv in process, Python and an npm package through
 * the shell. The tables give charsets as numbers: 0 unknown, 1 GSM-7, 2 8-bit, 3 ISO-8859-1, 4
 * UCS-2, 16 numeric and 32 UTF-8.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

#include "charset.h"
#include "log.h"
#include "logcapture.h"
#include "memory.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

using Bytes = std::vector<int>;

// Builds a string from byte values. Zero bytes survive, which a plain literal converted to a
// string would end at, and values from 0x80 need no cast at the call.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because a negative char would index before the digit table.
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string convert(const std::string &in, int from, int to)
{
    // The length travels separately in and out, so zero bytes inside UCS-2 or GSM text are kept.
    // The result is copied before the buffer's storage is released.
    vbuf_t v;
    vbuf_init0(&v);
    xstrcharset2(in.data(), (int)in.size(), from, to, &v);
    std::string r(v.ptr, v.len);
    vbuf_freeptr(&v);
    return r;
}

template <class F> std::string collect(F f)
{
    vbuf_t v;
    vbuf_init0(&v);
    f(&v);
    std::string r(v.ptr, v.len);
    vbuf_freeptr(&v);
    return r;
}

// glibc's iconv, in process: the independent implementation for UTF-8,
// UTF-16 and ISO-8859-1.
std::string iconv_convert(const std::string &in, const char *to, const char *from)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        ADD_FAILURE() << "iconv_open " << from << " -> " << to;
        return "";
    }
    // The widest conversion used here turns one ASCII byte into four bytes of UTF-32, so four
    // times the input is enough room. The target names with an explicit byte order make iconv
    // write no byte-order mark.
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    EXPECT_NE(r, (size_t)-1) << "iconv " << from << " -> " << to << " rejected the input";
    // iconv counts ol down to the room left, so the difference is the number of bytes written.
    out.resize(out.size() - ol);
    iconv_close(cd);
    return out;
}

// Lays out each code point lowest byte first, whatever the host's byte order: U+1F600 becomes 00
// F6 01 00.
std::string utf32le(const std::vector<uint32_t> &cps)
{
    std::string s;
    for (uint32_t c : cps)
        for (int k = 0; k < 4; k++)
            s.push_back((char)(c >> (8 * k)));
    return s;
}

std::vector<int> read_all(int (*reader)(conv_t *), const std::string &in)
{
    conv_t c;
    conv_init(&c, in.data(), (int)in.size());
    std::vector<int> out;
    // A reader signals the end with -1, while CONV_INVALID is collected like a character. The
    // limit of 100 keeps a reader that does not advance from looping forever; such a run fails on
    // the comparison instead.
    for (int n = 0; n < 100; n++) {
        int cp = reader(&c);
        if (cp == -1)
            break;
        out.push_back(cp);
    }
    return out;
}

// ---------------------------------------------------------------------------

TEST(Charset, NamesAndCodes)
{
    // Code 0 has the name "UNKNOWN" of its own; codes outside the set print as "Unknown", which
    // differs in case.
    struct {
        int code;
        const char *name;
    } names[] = {{0, "UNKNOWN"}, {1, "GSM-7"},    {2, "8BIT"},     {3, "ISO-8859-1"},
                 {4, "UCS2"},    {16, "NUMERIC"}, {32, "UTF8"},    {5, "Unknown"},
                 {-1, "Unknown"}};
    for (const auto &c : names)
        EXPECT_STREQ(charset_name(c.code), c.name) << c.code;

    // A number may be written in decimal, hexadecimal or octal, so "0x20" and "040" both mean 32.
    // Unrecognised text gives -1, but empty or null text gives 0. Names do not all parse back:
    // "NUMERIC" is refused although charset_name prints it.
    struct {
        const char *text;
        int code;
    } parse[] = {
        {"utf-8", 32}, {"0x20", 32},   {"16", 16},      {"NUMERIC", -1}, {"", 0},
        {"040", 32},   {"UCS2", 4},    {"ucs-2", 4},    {"IA5", 1},      {"gsm7", 1},
        {"GSM-7", 1},  {"8bit", 2},    {"latin1", 3},   {"Latin-1", 3},  {"iso-8859-1", 3},
        {"UTF8", 32},  {"utf-16", -1}, {"12abc", -1},   {"0x", -1},      {"99999999999", -1},
    };
    for (const auto &c : parse)
        EXPECT_EQ(charcode_parse(c.text), c.code) << c.text;
    EXPECT_EQ(charcode_parse(nullptr), 0);
}

TEST(Charset, Ucs2Reader)
{
    // The pair D83D DE00 combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Units are
    // big-endian until a swapped mark turns the order, which can happen anywhere in the text, and
    // surrogates without a partner disappear instead of being reported.
    struct {
        std::string in;
        std::vector<int> want;
        const char *what;
    } cases[] = {
        {B({0x00, 0x41}), {0x41}, "big-endian without a mark"},
        {B({0xFF, 0xFE, 0x41, 0x00}), {0x41}, "little-endian byte-order mark"},
        {B({0xFE, 0xFF, 0x00, 0x41}), {0x41}, "big-endian byte-order mark"},
        {B({0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}, "surrogate pair"},
        {B({0xDE, 0x00, 0xD8, 0x3D}), {0x1F600}, "pair in reverse order"},
        {B({0xD8, 0x3D, 0x00, 0x41}), {0x41}, "high surrogate without partner dropped"},
        {B({0x00, 0x41, 0xDC, 0x00}), {0x41}, "low surrogate at the end dropped"},
        {B({0x00, 0x41, 0xFF, 0xFE, 0x42, 0x00}), {0x41, 0x42}, "0xFFFE flips the order"},
        {B({0x00, 0x41, 0xFE, 0xFF, 0x00, 0x42}), {0x41, 0x42}, "0xFEFF skipped later on"},
        {B({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), {0x1F600}, "little-endian pair"},
        {B({0x00, 0x41, 0x00}), {0x41}, "last odd byte ends the input"},
        {"", {}, "empty"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_all(get_ucs2, c.in), c.want) << c.what;

    std::vector<int> seen;
    std::string in = B({0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00});
    ucs2_foreach(in.data(), (int)in.size(),
                 [](void *obj, int cp) { ((std::vector<int> *)obj)->push_back(cp); }, &seen);
    EXPECT_EQ(seen, (std::vector<int>{0x41, 0x1F600}));
    // The callback fails the test if it is reached, so null input must produce no call at all. The
    // next line passes no callback, which must also be accepted.
    ucs2_foreach(nullptr, 2, [](void *, int) { FAIL(); }, nullptr);
    ucs2_foreach(in.data(), (int)in.size(), nullptr, nullptr);
}

TEST(Charset, Utf8Reader)
{
    // One X stands for one malformed sequence: a lead byte with the valid continuations after it.
    // The byte that breaks the sequence is read again as a character, so F0 9F 98 'x' gives X and
    // then 'x'. The reader does accept overlong and surrogate forms. The seven-byte form carries
    // 36 bits, more than an int holds, and comes out as INT_MAX.
    const int X = CONV_INVALID;
    struct {
        std::string in;
        std::vector<int> want;
        const char *what;
    } cases[] = {
        {"a", {0x61}, "ASCII"},
        {B({0xC3, 0xA9}), {0xE9}, "two bytes"},
        {B({0xE2, 0x82, 0xAC}), {0x20AC}, "three bytes"},
        {B({0xF0, 0x9F, 0x98, 0x80}), {0x1F600}, "four bytes"},
        {B({0xEF, 0xBB, 0xBF, 'a'}), {0x61}, "byte-order mark skipped"},
        {B({'a', 0xEF, 0xBB, 0xBF, 'b'}), {0x61, 0x62}, "mark skipped at every call"},
        {B({0xEF, 0xBB, 0xBF}), {0xFEFF}, "mark as the last three bytes is read"},
        {B({'a', 'b', 0xC3, 'c'}), {0x61, 0x62, X, 0x63}, "invalid continuation"},
        {B({0x80, 0xBF, 'a'}), {X, X, 0x61}, "stray continuation bytes, one each"},
        {B({'a', 0xE2, 0x82}), {0x61, X}, "form cut by the end is one sequence"},
        {B({0xF0, 0x9F, 0x98, 'x'}), {X, 'x'}, "lead and its valid continuations"},
        {B({0xC0, 0x80}), {0}, "overlong form accepted as decoded"},
        {B({0xED, 0xA0, 0x80}), {0xD800}, "surrogate value accepted as decoded"},
        {B({0xF8, 0x88, 0x80, 0x80, 0x80}), {0x200000}, "five-byte form above U+10FFFF"},
        {B({0xFE, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), {INT_MAX}, "seven-byte form"},
        {B({0xFF, 'a'}), {X, 0x61}, "seven-byte lead without continuation"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_all(get_utf8, c.in), c.want) << c.what;
}

// The strict length check takes only what RFC 3629 calls UTF-8: each
// lead byte's bounds on the second byte, every continuation byte, and
// nothing cut by the end of the input.
TEST(Charset, WellFormedSequenceLengths)
{
    // 0 means that no well-formed sequence starts here. This check is stricter than get_utf8: ED
    // A0 80 gives 0 here, while the reader decodes it as 0xD800.
    struct {
        std::string in;
        size_t want;
        const char *what;
    } cases[] = {
        {B({0x00}), 1, "NUL (any ASCII byte)"},
        {B({0x7F}), 1, "DEL"},
        {B({0xC3, 0xA9}), 2, "two bytes"},
        {B({0xC1, 0xBF}), 0, "overlong two-byte form"},
        {B({0xC3, 0x41}), 0, "continuation byte missing"},
        {B({0xE0, 0xA0, 0x80}), 3, "smallest three-byte form"},
        {B({0xE0, 0x9F, 0xBF}), 0, "overlong three-byte form"},
        {B({0xED, 0x9F, 0xBF}), 3, "last before the surrogates"},
        {B({0xED, 0xA0, 0x80}), 0, "surrogate"},
        {B({0xE2, 0x82}), 0, "three-byte form cut by the end"},
        {B({0xE2, 0x82, 0xC0}), 0, "third byte no continuation"},
        {B({0xF0, 0x90, 0x80, 0x80}), 4, "smallest four-byte form"},
        {B({0xF0, 0x8F, 0xBF, 0xBF}), 0, "overlong four-byte form"},
        {B({0xF4, 0x8F, 0xBF, 0xBF}), 4, "U+10FFFF"},
        {B({0xF4, 0x90, 0x80, 0x80}), 0, "above U+10FFFF"},
        {B({0xF5, 0x80, 0x80, 0x80}), 0, "lead byte above F4"},
        {B({0x80}), 0, "stray continuation byte"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8_sequence_length((const unsigned char *)c.in.data(), c.in.size()), c.want)
            << c.what;
}

TEST(Charset, CodePointWriters)
{
    // An empty string means that the writer must append nothing. Above U+FFFF the UTF-16 form is a
    // pair: 0x20001 - 0x10000 = 0x10001, whose upper ten bits 0x40 give D840 and whose lower ten
    // bits 1 give DC01. GSM extension characters take two bytes, the first being the escape 0x1B.
    struct {
        unsigned cp;
        std::string utf8, utf16, gsm;
    } cases[] = {
        {0x41, "A", B({0x00, 0x41}), "A"},
        {0x40, "@", B({0x00, 0x40}), B({0x00})},
        {0xE9, B({0xC3, 0xA9}), B({0x00, 0xE9}), B({0x05})},
        {'[', "[", B({0x00, '['}), B({0x1B, 0x3C})},
        {0xA0, B({0xC2, 0xA0}), B({0x00, 0xA0}), " "},
        {0x394, B({0xCE, 0x94}), B({0x03, 0x94}), B({0x10})},
        {0x20AC, B({0xE2, 0x82, 0xAC}), B({0x20, 0xAC}), B({0x1B, 0x65})},
        {0xD800, B({0xED, 0xA0, 0x80}), B({0xD8, 0x00}), ""},
        {0x1F600, B({0xF0, 0x9F, 0x98, 0x80}), B({0xD8, 0x3D, 0xDE, 0x00}), ""},
        {0x20001, B({0xF0, 0xA0, 0x80, 0x81}), B({0xD8, 0x40, 0xDC, 0x01}), ""},
        {0x10FFFF, B({0xF4, 0x8F, 0xBF, 0xBF}), B({0xDB, 0xFF, 0xDF, 0xFF}), ""},
        // as a UCS-2 unit U+FFFE would read as a swapped byte-order mark
        {0xFFFE, B({0xEF, 0xBF, 0xBE}), B({0xFF, 0xFD}), ""},
        {0x110000, "", "", ""},
        {'`', "`", B({0x00, '`'}), ""},
        {0xE7, B({0xC3, 0xA7}), B({0x00, 0xE7}), ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(collect([&](vbuf_t *v) { vbuf_append_utf8(v, (int)c.cp); }), c.utf8) << c.cp;
        EXPECT_EQ(collect([&](vbuf_t *v) { vbuf_append_utf16(v, c.cp); }), c.utf16) << c.cp;
        vbuf_t v;
        vbuf_init0(&v);
        // Called without collect because the return value matters too: it is the number of bytes
        // appended, 0 for a character without a GSM code and 2 for one behind the escape.
        EXPECT_EQ(vbuf_append_gsm7(&v, c.cp), (int)c.gsm.size()) << c.cp;
        EXPECT_EQ(std::string(v.ptr, v.len), c.gsm) << c.cp;
        vbuf_freeptr(&v);
    }
    EXPECT_EQ(collect([](vbuf_t *v) { vbuf_append_utf8(v, -5); }), "");
    EXPECT_EQ(vbuf_append_utf8(nullptr, 'a'), 0);
}

// The default alphabet as 3GPP TS 23.038 prints it, decoded by iconv: an
// independent check of every entry of our table.
TEST(Charset, GsmDefaultAlphabetMatchesTheStandard)
{
    // The position in this string is the GSM code, so the characters must stay in this order. A
    // raw 0x1B holds the place of the escape, which is no character.
    const std::string alphabet_utf8 =
        "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1B"
        "ÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
    std::string ucs4 = iconv_convert(alphabet_utf8, "UTF-32LE", "UTF-8");
    ASSERT_EQ(ucs4.size(), 128u * 4);
    for (int code = 0; code < 128; code++) {
        uint32_t u;
        // Copying avoids a misaligned read. The four bytes are the code point as a native integer
        // on a little-endian host.
        memcpy(&u, ucs4.data() + 4 * code, 4);
        if (code == 0x1B)
            EXPECT_EQ(gsm_to_unicode[code], -2);
        else
            EXPECT_EQ(gsm_to_unicode[code], (int32_t)u) << "code " << code;
    }
    // The extension table holds Unicode values: the euro appears as 0x20AC, which has no place in
    // ISO-8859-1. A second escape reads as a space.
    struct {
        int code, value;
    } ext[] = {{0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'}, {0x3C, '['},
               {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC}, {0x1B, ' '}};
    int defined = 0;
    for (const auto &e : ext)
        EXPECT_EQ(gsm_to_iso88591_2[e.code], e.value) << e.code;
    // Counting the defined entries catches an extra one that the list above does not name: nine
    // characters plus the double escape make 10.
    for (int code = 0; code < 128; code++)
        defined += gsm_to_iso88591_2[code] != -1;
    EXPECT_EQ(defined, 10) << "every other extension code has no character (0x0A included)";
    EXPECT_EQ(gsm_to_iso88591_2[0x0A], -1);
}

TEST(Charset, Latin1ToGsmTables)
{
    // every ISO-8859-1 character of the default alphabet maps back to its code
    for (int code = 0; code < 128; code++) {
        int32_t u = gsm_to_unicode[code];
        // Leaves out the escape marker -2 and the Greek capitals, which lie beyond one byte.
        if (u >= 0 && u < 256) {
            EXPECT_EQ(iso88591_to_gsm[u], code) << "U+" << std::hex << u;
        }
    }
    // The two tables are read together. The first gives the code itself or 0x1B, and the second
    // gives the code after the escape, or -1 when there is none: '[' is 1B and 3C, '@' is 00
    // alone. A first value of -1 means that the byte has no GSM form.
    struct {
        int byte, gsm, gsm2;
    } cases[] = {
        {'[', 0x1B, 0x3C}, {'\\', 0x1B, 0x2F}, {']', 0x1B, 0x3E}, {'^', 0x1B, 0x14},
        {'{', 0x1B, 0x28}, {'|', 0x1B, 0x40},  {'}', 0x1B, 0x29}, {'~', 0x1B, 0x3D},
        {0x0A, 0x0A, -1},  {0x0D, 0x0D, -1},   {0xA0, 0x20, -1},  {'`', -1, -1},
        {0x7F, -1, -1},    {0x80, -1, -1},     {0x9F, -1, -1},    {0xA2, -1, -1},
        {0xC0, -1, -1},    {0xC8, -1, -1},     {0xE7, -1, -1},    {0x09, -1, -1},
        {'@', 0x00, -1},   {'$', 0x02, -1},    {0xA4, 0x24, -1},  {'_', 0x11, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(iso88591_to_gsm[c.byte], c.gsm) << c.byte;
        EXPECT_EQ(iso88591_to_gsm2[c.byte], c.gsm2) << c.byte;
    }
    for (int b = 0; b < 256; b++) {
        // Below 0x80 the 7-bit table repeats the ISO-8859-1 one except for '|', which it marks -1.
        // conv_7bit_to_gsm still has to write 1B 40 for that character, as PairwiseConverters
        // checks.
        int want = b >= 0x80 || b == '|' ? -1 : iso88591_to_gsm[b];
        EXPECT_EQ(sevenbit_to_gsm[b], want) << b;
    }
}

// The npm package gsm7 is a third-party GSM 03.38 codec: it must read our
// GSM codes as the same characters, and produce our codes for them.
TEST(Charset, GsmAgainstNpmGsm7)
{
    // The trailing newline has to go because the path is put between quotes in NODE_PATH.
    std::string root = zorvtest::run_command("npm root -g 2>/dev/null");
    while (!root.empty() && root.back() == '\n')
        root.pop_back();
    int st = -1;
    std::string env = "NODE_PATH='" + root + "' ";
    // Loads the package once just for the exit status, so that a machine without it skips the test
    // instead of failing.
    zorvtest::run_command(env + "node -e \"require('gsm7')\" >/dev/null 2>&1", &st);
    if (root.empty() || st != 0)
        GTEST_SKIP() << "node or the npm package gsm7 is missing (scripts/install-deps installs it)";

    // every character of both tables except the escape and the page break
    std::string codes;
    for (int c = 0; c < 128; c++)
        if (c != 0x1B)
            codes.push_back((char)c);
    for (int c : {0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40, 0x65}) {
        codes.push_back(0x1B);
        codes.push_back((char)c);
    }
    // Plain letters keep the last escape pair away from the end of the packed data, where fill
    // bits can appear.
    codes += "end";
    // Our decoder makes the text and the package encodes it. If our table gave a code the wrong
    // character, the package would answer with a different code.
    std::string utf8 = convert(codes, CHARCODE_GSM7, CHARCODE_UTF8);

    zorvtest::TempDir dir;
    std::string in = dir.file("in"), js = dir.file("t.js");
    ASSERT_TRUE(zorvtest::write_file(in, utf8));
    // unpacks the package's septets so that codes compare one to one
    ASSERT_TRUE(zorvtest::write_file(js, R"(
const g = require('gsm7'), fs = require('fs');
const packed = g.encode(fs.readFileSync(process.argv[2], 'utf8'));
const out = []; let acc = 0, bits = 0;
for (const b of packed) { acc |= b << bits; bits += 8;
  while (bits >= 7) { out.push(acc & 0x7f); acc >>= 7; bits -= 7; } }
process.stdout.write(Buffer.from(out).toString('hex'));
)"));
    std::string theirs_hex = zorvtest::run_command(env + "node " + js + " " + in, &st);
    ASSERT_EQ(st, 0);
    std::string ours = convert(utf8, CHARCODE_UTF8, CHARCODE_GSM7);
    // Every character in the list has a single GSM spelling, so coding the text again must return
    // the very same bytes.
    ASSERT_EQ(ours, codes);
    std::string ours_hex;
    for (unsigned char c : ours) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        ours_hex += b;
    }
    // the packing may add a fill septet at the end
    EXPECT_EQ(theirs_hex.substr(0, ours_hex.size()), ours_hex);
}

TEST(Charset, ConversionMatrixEdgeCases)
{
    // What happens to a character the target lacks depends on the pair. Towards Latin-1 a run of
    // them from UCS-2 shrinks to one space, and a run at the very start vanishes; towards GSM each
    // one becomes a space. Malformed UTF-8 gives '?' in both, and U+FFFD in UCS-2. Source code 0
    // is read as Latin-1 on the way to UTF-8 but copied unchanged to GSM.
    struct {
        std::string in;
        int from, to;
        std::string want;
        const char *what;
    } cases[] = {
        {"a[b", 3, 1, B({0x61, 0x1B, 0x3C, 0x62}), "Latin-1 bracket to GSM"},
        {"a[b", 32, 1, B({0x61, 0x1B, 0x3C, 0x62}), "UTF-8 bracket to GSM"},
        {B({0x1B, 0x65}), 1, 4, B({0x20, 0xAC}), "GSM euro to UCS-2"},
        {B({0x1B, 0x65}), 1, 3, " ", "GSM euro to Latin-1"},
        {B({0x1B, 0x65}), 1, 32, B({0xE2, 0x82, 0xAC}), "GSM euro to UTF-8"},
        {B({0x1B, 0x41, 0x42}), 1, 3, "B", "unknown extension character vanishes"},
        {B({0x1B, 0x1B}), 1, 3, " ", "double escape is a space"},
        {B({0x1B, 0x0A, 'x'}), 1, 3, "x", "page break has no character"},
        {B({'a', 0x1B}), 1, 3, "a", "escape at the end"},
        {B({0x10}), 1, 3, " ", "Delta to Latin-1"},
        {B({0x10}), 1, 32, B({0xCE, 0x94}), "Delta to UTF-8"},
        {B({0x00, 0x80, 0x41}), 1, 32, "@A", "GSM bytes from 0x80 are skipped"},
        {B({0x00, 0x41, 0x04, 0x10, 0x04, 0x11, 0x00, 0x42}), 4, 3, "A B", "UCS-2 run to one space"},
        {B({0x04, 0x10, 0x00, 0x41}), 4, 3, "A", "leading run vanishes"},
        {B({0x00, 0x41, 0x04, 0x10}), 4, 3, "A ", "trailing run"},
        {B({0xFF, 0xFE, 0x41, 0x00}), 4, 32, "A", "little-endian mark"},
        {B({0xD8, 0x3D, 0xDE, 0x00}), 4, 32, B({0xF0, 0x9F, 0x98, 0x80}), "pair to UTF-8"},
        {B({0, 'A', 0xD8, 0x3D, 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0xDE, 0x00}), 4, 32, "ABCDE",
         "a surrogate cut off by a run of ASCII is dropped, and so is its late partner"},
        {B({0xFF, 0xFE, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0}), 4, 32, "ABCDE",
         "little-endian run"},
        {B({0, 'A', 0, 'B', 0, 'C', 0, 'D', 0xFF, 0xFE, 'E', 0, 'F', 0, 'G', 0, 'H', 0}), 4, 32,
         "ABCDEFGH", "order flipped between runs"},
        {B({'a', 'b', 0xC3, 'c'}), 32, 4, B({0, 'a', 0, 'b', 0xFF, 0xFD, 0, 'c'}),
         "invalid UTF-8 becomes U+FFFD and the text goes on"},
        {B({'a', 0x80, 'c'}), 32, 3, "a?c", "invalid UTF-8 to Latin-1"},
        {B({'a', 0x80, 'c'}), 32, 1, "a?c", "invalid UTF-8 to GSM"},
        {B({'a', 0xC3, 0xA9, 'b'}), 32, 3, B({'a', 0xE9, 'b'}), "UTF-8 to Latin-1"},
        {B({'a', 0xE4, 0xB8, 0xAD, 'b'}), 32, 3, "a b", "UTF-8 outside Latin-1 as a run"},
        {B({0xF0, 0x9F, 0x98, 0x80}), 32, 4, B({0xD8, 0x3D, 0xDE, 0x00}),
         "UTF-8 above U+FFFF to a surrogate pair"},
        {B({'a', 0xEF, 0xBB, 0xBF, 'b'}), 32, 4, B({0, 'a', 0, 'b'}), "U+FEFF dropped"},
        {B({0xF8, 0x88, 0x80, 0x80, 0x80}), 32, 4, B({0xFF, 0xFD}), "no UTF-16 form"},
        {B({0xE2, 0x82, 0xAC, 0xCE, 0x94}), 32, 1, B({0x1B, 0x65, 0x10}), "euro and Delta to GSM"},
        {B({0x20, 0xAC, 0x03, 0xA3, 0x4E, 0x2D}), 4, 1, B({0x1B, 0x65, 0x18, ' '}),
         "UCS-2 to GSM"},
        {B({'a', '`', 0x7F}), 3, 1, "a  ", "Latin-1 without GSM code to a space"},
        {B({'a', '\r', '\n'}), 3, 1, "a\n", "carriage return dropped"},
        {B({'a', 0xE9}), 3, 4, B({0, 'a', 0, 0xE9}), "Latin-1 to UCS-2"},
        {B({'a', 0xE9}), 0, 32, B({'a', 0xC3, 0xA9}), "unknown read as Latin-1"},
        {B({'a', 0xE9}), 0, 1, B({'a', 0xE9}), "unknown copied to GSM"},
        {B({0x00, 0xFF}), 2, 32, B({0x00, 0xFF}), "8-bit never converted"},
        {B({0x00, 0xFF}), 4, 2, B({0x00, 0xFF}), "to 8-bit copies"},
        {"123", 3, 16, "123", "to NUMERIC copies"},
        {"123", 16, 1, "", "NUMERIC to GSM: nothing"},
        {"123", 16, 4, "", "NUMERIC to UCS-2: nothing"},
        {"123", 7, 7, "123", "equal codes copy"},
        {"123", 7, 99, "123", "unknown destination copies"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(convert(c.in, c.from, c.to)), hex(c.want)) << c.what;
}

// U+FFFE in UTF-8 text through every conversion that reads it. Written to
// UCS-2 as the unit FF FE it would be taken for a swapped byte-order mark
// by every reader of the result, and the rest of the text would be read in
// the wrong byte order; it is written as U+FFFD instead, and the text after
// it survives every further conversion.
TEST(Charset, NoncharacterFffeNeverFlipsTheByteOrder)
{
    const std::string fffe = B({0xEF, 0xBF, 0xBE});
    // Widens ASCII to big-endian UCS-2 by putting a zero byte before each character.
    auto ucs2 = [](const std::string &ascii) {
        std::string u;
        for (char c : ascii)
            u += std::string(1, '\0') + c;
        return u;
    };
    const std::string long_a(20, 'a'), long_b(20, 'b'); // the eight-byte paths on both sides
    // The text is kept in three parts so that the expected result of each pair can be put together
    // from them. The overlong form F0 8F BF BE carries the bits F000 + FC0 + 3E, which is U+FFFE
    // again.
    struct {
        std::string pre, form, post;
        const char *what;
    } texts[] = {
        {"a", fffe, "b", "between two letters"},
        {"", fffe, "ab", "at the start, where a mark would set the order"},
        {long_a, fffe, long_b, "between runs of ASCII"},
        {"a", B({0xF0, 0x8F, 0xBF, 0xBE}), "b", "as an overlong four-byte form"},
    };
    for (const auto &t : texts) {
        const std::string in = t.pre + t.form + t.post;
        const std::string around_space = t.pre + " " + t.post;
        // Rows from 32 convert the UTF-8 text; rows from 4 read on the UCS-2 that the first row
        // produces. Equal codes and the 8-bit target copy the bytes, so even the overlong form
        // survives there. With nothing before the character, Latin-1 drops it as a leading run,
        // whereas GSM keeps a space.
        struct {
            int from, to;
            std::string in, want;
        } pairs[] = {
            {32, 4, in, ucs2(t.pre) + B({0xFF, 0xFD}) + ucs2(t.post)},
            // through UCS-2, where U+FFFD stands for what Latin-1 lacks
            {32, 3, in, t.pre + "?" + t.post},
            {32, 0, in, t.pre + "?" + t.post},
            {32, 1, in, around_space},
            {32, 32, in, in},
            {32, 2, in, in},
            // the UCS-2 result read on: the text after the character is there
            {4, 32, convert(in, 32, 4), t.pre + B({0xEF, 0xBF, 0xBD}) + t.post},
            {4, 3, convert(in, 32, 4), t.pre.empty() ? t.post : around_space},
            {4, 1, convert(in, 32, 4), around_space},
            {4, 4, convert(in, 32, 4), ucs2(t.pre) + B({0xFF, 0xFD}) + ucs2(t.post)},
        };
        for (const auto &p : pairs)
            EXPECT_EQ(hex(convert(p.in, p.from, p.to)), hex(p.want))
                << t.what << ": " << p.from << " -> " << p.to;

        // The '*' replacement can be told from the '?' and the space that xstrcharset2 produces,
        // so the result shows that the caller's choice is used.
        auto run = [&](int (*f)(const char *, int, vbuf_t *, int)) {
            return collect([&](vbuf_t *v) { f(in.data(), (int)in.size(), v, '*'); });
        };
        EXPECT_EQ(hex(collect([&](vbuf_t *v) { conv_utf8_to_ucs2(in.data(), (int)in.size(), v); })),
                  hex(ucs2(t.pre) + B({0xFF, 0xFD}) + ucs2(t.post)))
            << t.what;
        EXPECT_EQ(run(conv_utf8_to_latin1), t.pre + "*" + t.post) << t.what;
        EXPECT_EQ(run(conv_utf8_to_gsm), t.pre + "*" + t.post) << t.what;
        // The CDATA and JSON writers read UCS-2 on their own. Both must show the character as an
        // escape for FFFD and then go on with the following text in the right byte order.
        const std::string u = convert(in, 32, 4);
        EXPECT_EQ(collect([&](vbuf_t *v) { vbuf_append_ucs2_cdata2(v, u.data(), (int)u.size()); }),
                  t.pre + "&#xFFFD;" + t.post)
            << t.what;
        EXPECT_EQ(collect([&](vbuf_t *v) { vbuf_append_json_from_ucs2(v, u.data(), (int)u.size()); }),
                  t.pre + "\\uFFFD" + t.post)
            << t.what;
    }

    // UCS-2 input keeps its byte-order-mark rules: FF FE there is a mark
    EXPECT_EQ(convert(B({0x00, 'a', 0xFF, 0xFE, 'b', 0x00}), 4, 32), "ab");
}

TEST(Charset, UnsupportedPairsLogAtDebug)
{
    zorvtest::LogCapture logs(XLOG_DEBUG);
    // Not every pair without a conversion is logged: numeric to GSM-7 or UCS-2 gives nothing
    // silently, and Latin-1 to numeric is a plain copy.
    struct {
        int from, to;
        bool logs;
    } cases[] = {{16, 3, true}, {16, 0, true}, {16, 32, true}, {5, 32, true},
                 {16, 1, false}, {16, 4, false}, {3, 16, false}};
    for (const auto &c : cases) {
        logs.begin();
        std::string out = convert("123", c.from, c.to);
        std::string log = logs.end();
        std::string line = "xstrcharset2: Can't convert from charset " + std::to_string(c.from) +
                           " to " + std::to_string(c.to) + "\n";
        // Compares the whole captured text, so an additional line fails as well as a missing one.
        EXPECT_EQ(log, c.logs ? line : "") << c.from << "->" << c.to;
        if (c.logs) {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(Charset, PairwiseConverters)
{
    auto run = [](int (*f)(const char *, int, vbuf_t *, int), const std::string &in, int repl) {
        return collect([&](vbuf_t *v) { f(in.data(), (int)in.size(), v, repl); });
    };
    // The carriage return disappears without a replacement, '|' becomes an escape pair, and the
    // backtick, which has no GSM code, becomes the '?' passed in.
    EXPECT_EQ(hex(run(conv_iso88591_to_gsm, "a|\r`", '?')), hex(B({'a', 0x1B, 0x40, '?'})));
    // 7-bit input: '|' as for ISO-8859-1, not the replacement and a stray 0x40
    EXPECT_EQ(hex(run(conv_7bit_to_gsm, "a|[", '?')), hex(B({'a', 0x1B, 0x40, 0x1B, 0x3C})));
    EXPECT_EQ(hex(run(conv_7bit_to_gsm, B({'a', 0xE9}), '?')), hex("a?"));
    // Delta and the euro have no Latin-1 form. The euro's escape pair counts as one character and
    // so gives one '*', not two.
    EXPECT_EQ(hex(run(conv_gsm_to_iso88591, B({0x10, 0x1B, 0x65, 'a'}), '*')), hex("**a"));
    // Two kinds of failure stay apart: the valid euro sign gets the caller's '*', while the lead
    // byte cut off by the end is malformed and gets a fixed '?'.
    EXPECT_EQ(hex(run(conv_utf8_to_latin1, B({'a', 0xE2, 0x82, 0xAC, 0xC3, 0xA9, 0xC3}), '*')),
              hex(B({'a', '*', 0xE9, '?'})));
    EXPECT_EQ(hex(run(conv_utf8_to_gsm, B({'a', 0xE4, 0xB8, 0xAD, 0x60}), '*')), hex("a**"));

    // NULL input and NULL output
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "x");
    // The converters return the length of the output buffer, not the number of bytes added. Null
    // or empty input therefore gives 1 here for the "x" already present, and a null output gives
    // 0.
    EXPECT_EQ(conv_utf8_to_ucs2(nullptr, 5, &v), 1);
    EXPECT_EQ(conv_gsm_to_ucs2("a", 0, &v), 1);
    EXPECT_EQ(xstrcharset2(nullptr, 3, 3, 4, &v), 1);
    EXPECT_EQ(conv_ucs2_to_utf8("ab", 2, nullptr), 0);
    vbuf_freeptr(&v);

    // xstrcharset returns a new buffer that the caller must destroy. The temporary input string
    // lives until the end of this statement, which is long enough for the call.
    vbuf_t *h = xstrcharset(B({0x00, 0x41}).data(), 2, CHARCODE_UCS2, CHARCODE_UTF8);
    EXPECT_EQ(std::string(h->ptr, h->len), "A");
    vbuf_destroy(h);
}

// Output lands exactly as if every byte had been appended on its own: the
// maximum length cuts it, and a caller's buffer is used while it suffices.
TEST(Charset, ConvertersHonourMaxlenAndCallerBuffer)
{
    std::string in = "hello, world";
    char area[64];
    vbuf_t v;
    vbuf_initbuf(&v, area, sizeof area);
    // With "ab" in place five bytes remain. They take 00 68, 00 65 and the first half of the next
    // unit, so the limit may cut a UCS-2 character in two.
    vbuf_setmaxlen(&v, 7);
    vbuf_append(&v, "ab");
    EXPECT_EQ(xstrcharset2(in.data(), (int)in.size(), 3, 4, &v), 7);
    EXPECT_EQ(hex(std::string(v.ptr, v.len)), hex(B({'a', 'b', 0, 'h', 0, 'e', 0})));
    EXPECT_EQ(v.ptr, area);
    EXPECT_EQ(xstrcharset2(in.data(), (int)in.size(), 3, 4, &v), 7) << "full: nothing more";
    vbuf_freeptr(&v);

    // a caller's buffer stays in use while the output fits, however much
    // room the worst case would need
    vbuf_initbuf(&v, area, sizeof area);
    std::string ascii(40, 'a');
    EXPECT_EQ(xstrcharset2(ascii.data(), (int)ascii.size(), 32, 1, &v), 40);
    EXPECT_EQ(v.ptr, area);
    // The second run brings the total to 80 bytes, more than the 64 of area, so the buffer must
    // move to storage of its own and take the first 40 bytes along.
    EXPECT_EQ(xstrcharset2(ascii.data(), (int)ascii.size(), 32, 1, &v), 80) << "outgrown";
    EXPECT_NE(v.ptr, area);
    EXPECT_EQ(std::string(v.ptr, v.len), ascii + ascii);
    vbuf_freeptr(&v);

    // straight into the storage, growing it across the fast paths
    std::string big(5000, 'x');
    big += "\xC3\xA9";
    // 5000 letters and one two-byte character make 5001 units, or 10002 bytes. Looking at the last
    // two units shows that nothing shifted while the storage grew.
    std::string u = convert(big, 32, 4);
    ASSERT_EQ(u.size(), 5001u * 2);
    EXPECT_EQ(hex(u.substr(u.size() - 4)), "00 78 00 E9");
    EXPECT_EQ(convert(u, 4, 3), std::string(5000, 'x') + "\xE9");
}

// Random texts over the whole code space, checked against iconv.
TEST(Charset, GoldenAgainstIconv)
{
    // A fixed seed repeats the same texts on every run, so a reported round number can be
    // reproduced.
    std::mt19937 rng(20240305);
    // Three draws in eight are printable ASCII, which gives the fast paths stretches to work on.
    // The ranges leave out the surrogates D800 to DFFF, which iconv would reject as input.
    auto pick = [&]() -> uint32_t {
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: return 0x20 + rng() % 0x5F;
        case 3: return 0x80 + rng() % 0x80;
        case 4: return 0x100 + rng() % 0x700; // Latin extended, Greek, Cyrillic
        case 5: return 0x3000 + rng() % 0x6000; // CJK
        case 6: return 0x10000 + rng() % 0x100000; // above the BMP
        default: {
            uint32_t c = 0xE000 + rng() % 0x2000; // up to U+FFFF, minus the marks
            // The two marks are replaced by 'A' because our converters drop U+FEFF and rewrite
            // U+FFFE, while iconv treats them as ordinary characters in these encodings.
            return c == 0xFEFF || c == 0xFFFE ? 0x41 : c;
        }
        }
    };
    for (int round = 0; round < 300; round++) {
        std::vector<uint32_t> cps(rng() % 200);
        for (auto &c : cps)
            c = pick();
        // iconv derives all three reference texts from this one UTF-32 string, so no expected
        // value passes through our own code.
        std::string u32 = utf32le(cps);
        std::string utf8 = iconv_convert(u32, "UTF-8", "UTF-32LE");
        std::string utf16 = iconv_convert(u32, "UTF-16BE", "UTF-32LE");
        std::string utf16le = iconv_convert(u32, "UTF-16LE", "UTF-32LE");
        ASSERT_EQ(hex(convert(utf8, 32, 4)), hex(utf16)) << "UTF-8 -> UCS-2, round " << round;
        ASSERT_EQ(hex(convert(utf16, 4, 32)), hex(utf8)) << "UCS-2 -> UTF-8, round " << round;
        // iconv writes UTF-16LE without a mark, and our reader assumes big-endian until it sees
        // one, so FF FE is put in front.
        ASSERT_EQ(convert(B({0xFF, 0xFE}) + utf16le, 4, 32), utf8) << "little-endian, round " << round;
        // Joining the output of the single-character writers must give the same bytes as
        // converting the whole text at once.
        std::string w8, w16;
        for (uint32_t c : cps) {
            w8 += collect([&](vbuf_t *v) { vbuf_append_utf8(v, (int)c); });
            w16 += collect([&](vbuf_t *v) { vbuf_append_utf16(v, c); });
        }
        ASSERT_EQ(w8, utf8);
        ASSERT_EQ(w16, utf16);
    }

    // ISO-8859-1: every byte, in and out
    std::string all;
    for (int b = 1; b < 256; b++)
        all.push_back((char)b);
    std::string utf8 = iconv_convert(all, "UTF-8", "ISO-8859-1");
    EXPECT_EQ(convert(all, 3, 32), utf8);
    EXPECT_EQ(convert(all, 3, 4), iconv_convert(all, "UTF-16BE", "ISO-8859-1"));
    EXPECT_EQ(convert(utf8, 32, 3), iconv_convert(utf8, "ISO-8859-1", "UTF-8"));
    // Each of these bytes has a UCS-2 form that fits Latin-1 again, so the way there and back must
    // lose nothing.
    EXPECT_EQ(convert(convert(all, 3, 4), 4, 3), all);
}

// The word-at-a-time paths of UTF-8 to GSM give what the code-point writer
// gives character by character.
TEST(Charset, Utf8ToGsmMatchesTheCodePointWriter)
{
    std::mt19937 rng(99);
    // '@', '$' and '_' have GSM codes that differ from their ASCII values (00, 02 and 11), so a
    // fast path that merely copied ASCII would be caught.
    const std::vector<uint32_t> chars = {'a', 'Z', ' ', '0', '@', '$', '_', '[', ']', '{', '}',
                                         '~', '|', '^', '\\', '`', 0x7F, '\n', '\r', 0xE9, 0xFC,
                                         0xE7, 0xA0, 0xA3, 0x394, 0x3A9, 0x20AC, 0x4E2D, 0x1F600};
    for (int round = 0; round < 50; round++) {
        std::vector<uint32_t> cps(rng() % 300);
        // Two draws in three come from the first eight entries, all of them ASCII. This builds
        // stretches for the word-at-a-time code and breaks them at random places with the other
        // characters.
        for (auto &c : cps)
            c = rng() % 3 ? chars[rng() % 8] : chars[rng() % chars.size()];
        std::string utf8, want;
        for (uint32_t c : cps) {
            utf8 += collect([&](vbuf_t *v) { vbuf_append_utf8(v, (int)c); });
            std::string g = collect([&](vbuf_t *v) { vbuf_append_gsm7(v, c); });
            // The writer appends nothing for a character without a GSM code, while the text
            // conversion puts a space there.
            want += g.empty() ? " " : g;
        }
        ASSERT_EQ(hex(convert(utf8, CHARCODE_UTF8, CHARCODE_GSM7)), hex(want)) << round;
        // The same text taken through UCS-2 must reach the same GSM bytes, which ties the two GSM
        // converters to one expectation.
        std::string ucs2 = convert(utf8, CHARCODE_UTF8, CHARCODE_UCS2);
        ASSERT_EQ(hex(convert(ucs2, CHARCODE_UCS2, CHARCODE_GSM7)), hex(want)) << round;
    }
}

// One U+FFFD per maximal invalid subpart, as Python's decoder does, for
// input without the overlong and surrogate forms that we accept as decoded.
TEST(Charset, InvalidUtf8AgainstPython)
{
    std::mt19937 rng(7);
    const std::vector<std::string> valid = {"a", "Z", " ", "\xC3\xA9", "\xCE\x94", "\xE2\x82\xAC",
                                            "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    std::string in;
    for (int i = 0; i < 4000; i++) {
        const std::string &v = valid[rng() % valid.size()];
        switch (rng() % 5) {
        case 0: // a form cut short, followed by something that is no continuation
            // Keeps the lead byte and drops at least one byte: a three-byte form is cut to one or
            // two. For a one-byte entry there is nothing to cut and just the "x" is added.
            if (v.size() > 1)
                in += v.substr(0, 1 + rng() % (v.size() - 1));
            in += "x";
            break;
        case 1: in.push_back((char)(0x80 + rng() % 0x40)); break; // stray continuation
        // The letter after the lead byte matters. With continuation bytes behind it our reader
        // would decode a five-byte or longer form, which Python rejects, and the two would no
        // longer be comparable.
        case 2: in.push_back((char)(0xF8 + rng() % 8)); in += "y"; break;
        default: in += v;
        }
    }
    zorvtest::TempDir dir;
    ASSERT_TRUE(zorvtest::write_file(dir.file("in"), in));
    int st = -1;
    // The input goes through a file because its arbitrary bytes could not stand on a command line.
    // The utf-16-be codec writes no byte-order mark, which matches our UCS-2 output.
    std::string python = zorvtest::run_command(
        "python3 -c \"import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
        ".decode('utf-8', 'replace').encode('utf-16-be'))\" < " + dir.file("in"), &st);
    ASSERT_EQ(st, 0);
    std::string ours = convert(in, 32, 4);
    // Has to stop the test on a difference, since std::mismatch below reads as many bytes from
    // python as ours has.
    ASSERT_EQ(ours.size(), python.size());
    EXPECT_TRUE(ours == python) << "first difference at byte "
                                << std::mismatch(ours.begin(), ours.end(), python.begin()).first -
                                       ours.begin();
}

TEST(Charset, Shrink)
{
    // xstrshrink either converts the whole text or refuses it, where xstrcharset2 would put in
    // replacements. It also writes the euro as A4 for Latin-1, which is its place in ISO-8859-15,
    // whereas the ordinary conversion gives a space.
    struct {
        std::string ucs2;
        int desired;
        bool ok;
        std::string want;
        const char *what;
    } cases[] = {
        {B({0, 'H', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, ' ', 0x20, 0xAC}), 1, true,
         B({'H', 'e', 'l', 'l', 'o', ' ', 0x1B, 0x65}), "euro to GSM"},
        {B({0, 'H', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, ' ', 0x20, 0xAC}), 3, true,
         B({'H', 'e', 'l', 'l', 'o', ' ', 0xA4}), "euro to Latin-1"},
        {B({0, 'a', 0x4E, 0x2D}), 1, false, "", "U+4E2D has no GSM form"},
        {B({0, 'a', 0x4E, 0x2D}), 3, false, "", "U+4E2D has no Latin-1 form"},
        {B({0x03, 0x94, 0x03, 0xA9, 0, '[', 0, '\r'}), 1, true, B({0x10, 0x15, 0x1B, 0x3C, 0x0D}),
         "Greek, bracket, carriage return"},
        {B({0x03, 0x94}), 3, false, "", "Greek has no Latin-1 form"},
        {B({0, 0xE7}), 1, false, "", "c-cedilla has no GSM code"},
        {B({0, 0xE7}), 3, true, B({0xE7}), "c-cedilla in Latin-1"},
        {B({0xFE, 0xFF, 0, 'a'}), 1, true, "a", "byte-order mark"},
        {B({0, 'a', 0}), 1, false, "", "odd length"},
        {B({0, 'a'}), 4, false, "", "desired charset other than GSM and Latin-1"},
    };
    for (const auto &c : cases) {
        // The bogus start values reveal what a failing call writes: text must become null, while
        // len and code must keep their -7.
        char *text = (char *)1;
        int len = -7, code = -7;
        int r = xstrshrink(c.ucs2.data(), (int)c.ucs2.size(), &text, &len, c.desired, &code);
        if (c.ok) {
            ASSERT_EQ(r, 0) << c.what;
            ASSERT_NE(text, nullptr) << c.what;
            EXPECT_EQ(hex(std::string(text, (size_t)len)), hex(c.want)) << c.what;
            // The result ends with a zero byte that len does not count.
            EXPECT_EQ(text[len], '\0');
            EXPECT_EQ(code, c.desired);
            // On success the text belongs to the caller, who releases it with zorv_free.
            zorv_free(text);
        } else {
            EXPECT_EQ(r, -1) << c.what;
            EXPECT_EQ(text, nullptr) << c.what;
            EXPECT_EQ(len, -7) << c.what;
            EXPECT_EQ(code, -7) << c.what;
        }
    }
    char *text = (char *)1;
    // The pointers for the length and the charset are optional and may be null.
    EXPECT_EQ(xstrshrink(nullptr, 2, &text, nullptr, 1, nullptr), -1);
    EXPECT_EQ(text, nullptr);

    zorvtest::LogCapture logs(XLOG_DEBUG2);
    logs.begin();
    std::string in = B({0, 'a', 0, 0xE7});
    xstrshrink(in.data(), 4, &text, nullptr, 1, nullptr);
    // The position in the message counts the bytes read including the refused character: two units
    // of two bytes make 4. The value 231 is 0xE7.
    EXPECT_EQ(logs.end(), "xstrshrink: IA5 doesn't contain the character at 4: 231\n");
}

} // namespace
