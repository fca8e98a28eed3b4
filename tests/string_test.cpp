/*
 * Checks the string, encoding and file-saving helpers through tables of inputs with expected
 * results, each table walked by one loop. Small wrappers run the vbuf-writing converters into a
 * fresh buffer and hand back a std::string, so cases compare whole values including NUL bytes. The
 * base64 and quoted-printable parts also exchange files with the coreutils and Python tools, using
 * fixed random seeds so that a failing round can be repeated. The file-saving part builds a
 * directory per test and forks children for conditions that must not leak into the test process,
 * such as a size limit or dropped root rights. There a failed save has to leave the old contents
 * in place.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "string.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

// Takes the bytes as ints so that values from 0x80 up and zeros can be listed. push_back keeps a
// zero in the middle, where building from a plain C string would stop at it.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

// Runs f on an empty vbuf and copies the result by its length, not up to a terminator, so binary
// output survives. The copy is made before the buffer is freed.
template <class F> std::string collect(F f)
{
    vbuf_t v;
    vbuf_init0(&v);
    f(&v);
    std::string r(v.ptr, v.len);
    vbuf_freeptr(&v);
    return r;
}

std::string to64(const std::string &in)
{
    return collect([&](vbuf_t *v) { xsto64(in.data(), (int)in.size(), v); });
}
// Unlike the encoder, the decoder gets no length: the text ends at its first NUL, so a case with a
// NUL inside would be cut there.
std::string from64(const std::string &in)
{
    return collect([&](vbuf_t *v) { xsfrom64(in.c_str(), v); });
}
std::string toqp(const std::string &in)
{
    return collect([&](vbuf_t *v) { xtoqp(in.data(), (int)in.size(), v); });
}
std::string fromqp(const std::string &in, int header = 0)
{
    return collect([&](vbuf_t *v) { xfromqp(in.c_str(), v, header); });
}

// A rejected carriage return is drawn again, so the result still has n bytes, though the generator
// may advance by more than n steps.
std::string random_bytes(std::mt19937 &rng, size_t n, bool allow_cr = true)
{
    std::string s;
    while (s.size() < n) {
        char c = (char)(rng() & 0xFF);
        if (c == '\r' && !allow_cr)
            continue;
        s.push_back(c);
    }
    return s;
}

// ---- hex -------------------------------------------------------------------

TEST(StringHex, EncodeWithinCapacity)
{
    std::string in = B({0x0A, 0xFF, 0x10});
    // Both writers need room for the terminator. At capacity 5, "0AFF" plus NUL just fits, but "0A
    // FF" needs 6, so the spaced form stops at "0A". At capacity 6 the spaced form gets its second
    // byte, while "0AFF10" would need 7.
    struct {
        int destsize, len;
        const char *want2, *want3;
    } cases[] = {
        {64, 3, "0AFF10", "0A FF 10"},
        {64, 2, "0AFF", "0A FF"},
        {5, 3, "0AFF", "0A"}, // whole pairs only
        {6, 3, "0AFF", "0A FF"},
        {2, 3, "", ""},
        {64, 0, "", ""},
    };
    for (const auto &c : cases) {
        char dest[64];
        memset(dest, 'z', sizeof dest);
        EXPECT_EQ(hex_encode2(dest, c.destsize, in.data(), c.len), (int)strlen(c.want2));
        EXPECT_STREQ(dest, c.want2) << c.destsize << "/" << c.len;
        // The byte right behind the stated capacity must keep its filler. With capacity 64 no such
        // byte exists in the array, so the last one is checked instead; the longest text here has
        // 8 characters and does not come near it.
        EXPECT_EQ(dest[c.destsize < 64 ? c.destsize : 63], 'z') << "nothing past the capacity";
        memset(dest, 'z', sizeof dest);
        EXPECT_EQ(hex_encode3(dest, c.destsize, in.data(), c.len), (int)strlen(c.want3));
        EXPECT_STREQ(dest, c.want3) << c.destsize << "/" << c.len;
        EXPECT_EQ(dest[c.destsize < 64 ? c.destsize : 63], 'z');
    }
    char dest[8] = "xx";
    // A null source still terminates the destination, which is why "xx" must be gone afterwards. A
    // null destination or a capacity of 0 leaves nowhere to write and gives 0.
    EXPECT_EQ(hex_encode2(dest, sizeof dest, nullptr, 3), 0);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(hex_encode2(nullptr, 8, in.data(), 3), 0);
    EXPECT_EQ(hex_encode2(dest, 0, in.data(), 3), 0);
}

TEST(StringHex, Decode)
{
    struct {
        const char *text;
        int destsize, result;
        std::string want;
    } cases[] = {
        {"0aff", 16, 2, B({0x0A, 0xFF})},
        {"0AFF", 3, 2, B({0x0A, 0xFF})},
        {"0G", 16, 1, B({0x00})},
        {"G0", 16, 1, B({0x00})},
        {"", 16, 0, ""},
        {"0aff", 2, -1, ""}, // two bytes and the NUL do not fit
        {"0a0b0c", 3, -1, ""},
    };
    for (const auto &c : cases) {
        // One byte more than the largest capacity in the table, so that dest[c.destsize] is a
        // valid guard byte even for 16.
        unsigned char dest[17];
        memset(dest, 0xEE, sizeof dest);
        EXPECT_EQ(hex_decode(c.text, dest, c.destsize), c.result) << c.text;
        // A result of -1 counts as length 0 here, so the checks below also demand that a refused
        // text leaves an empty, terminated destination.
        int n = c.result > 0 ? c.result : 0;
        EXPECT_EQ(std::string((char *)dest, (size_t)n), c.want) << c.text;
        EXPECT_EQ(dest[n], 0) << c.text;
        EXPECT_EQ(dest[c.destsize], 0xEE) << "nothing past the capacity: " << c.text;
    }
    unsigned char dest[8];
    memset(dest, 0xEE, sizeof dest);
    // An odd length is turned down before anything is written, so the filler stays. That differs
    // from the null text further down, which does store a terminator.
    EXPECT_EQ(hex_decode("ABC", dest, sizeof dest), 0) << "odd length";
    EXPECT_EQ(dest[0], 0xEE) << "odd length writes nothing";
    // The length of 10 is only an upper bound: the text ends after two characters, and decoding
    // must stop at its NUL and give one byte.
    EXPECT_EQ(hex_decode2("0a", dest, sizeof dest, 10), 1) << "never reads past the text";
    EXPECT_EQ(dest[0], 0x0A);
    EXPECT_EQ(hex_decode2(nullptr, dest, sizeof dest, 4), 0);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(hex_decode("0a", nullptr, 8), 0);

    struct {
        const char *p;
        int v;
    } one[] = {{"0a", 10}, {"Ff", 255}, {"g0", 0}, {"0g", 0}, {"", 0}, {"7", 0}};
    // One bad digit voids the whole pair: "0g" and "g0" give 0, not the value of the good half.
    // With "7" the terminator takes the place of the second digit, which also gives 0.
    for (const auto &c : one)
        EXPECT_EQ(hex_decode_one(c.p), c.v) << c.p;

    struct {
        const char *s;
        int valid;
    } v[] = {{nullptr, 1}, {"", 1}, {"0aFF", 1}, {"0aF", 0}, {"0x", 0}, {"12 4", 0}};
    // A missing or empty message is valid. "0aF" fails for its odd length, while "0x" and "12 4"
    // have an even length and fail for a character that is no hex digit.
    for (const auto &c : v)
        EXPECT_EQ(valid_hexmessage(c.s), c.valid) << (c.s ? c.s : "NULL");
}

TEST(StringHex, Xitox)
{
    // The width both pads and cuts, keeping the low digits: 0x12345 at width 4 gives "2345". Width
    // 0 takes the length of the text already in the destination, so "xxxxx" makes 0x1A come out
    // five wide as "0001A".
    struct {
        int value, digits;
        char fill;
        const char *before, *want;
    } cases[] = {
        {0x1A, 4, '0', "", "001A"},     {0x1A, 1, '0', "", "A"},
        {0x1A, 6, ' ', "", "    1A"},   {0x12345, 4, '0', "", "2345"},
        {0x12345, 8, '0', "", "00002345"}, {0, 3, '0', "", "000"},
        {0x1A, 0, '0', "xxxxx", "0001A"}, {-1, 4, '0', "", "FFFF"},
    };
    for (const auto &c : cases) {
        char dest[16];
        // The earlier contents must be a proper string before the call, since width 0 measures
        // them.
        strcpy(dest, c.before);
        EXPECT_EQ(xitox(c.value, dest, c.digits, c.fill), dest);
        EXPECT_STREQ(dest, c.want) << c.value << "/" << c.digits;
    }
    // Width -3 writes exactly three characters, "..B", and the four remaining z's stay readable
    // behind them because no NUL is put in between.
    char dest[8] = "zzzzzzz";
    xitox(0xB, dest, -3, '.');
    EXPECT_STREQ(dest, "..Bzzzz") << "negative width: no terminator";
}

// ---- base64 ----------------------------------------------------------------

TEST(StringBase64, Encode)
{
    // An 'x' in the expected text stands for any character, so long cases check length, breaks and
    // padding only. 54 bytes are 18 groups of 4 characters, a full line of 72 that gets its CR LF
    // even at the end. 52 bytes are 17 whole groups and one byte over, which padding brings to 72
    // as well. The 55th byte starts a new line, and that short line has no break.
    struct {
        std::string in, want;
    } cases[] = {
        {"abc", "YWJj"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"", ""},
        {std::string(54, 'a'), std::string(72, 'x') + "\r\n"},
        {std::string(52, 'a'), std::string(72, 'x') + "\r\n"}, // 18 groups, the last padded
        {std::string(55, 'a'), std::string(72, 'x') + "\r\n" + "YQ=="},
    };
    for (const auto &c : cases) {
        std::string got = to64(c.in);
        ASSERT_EQ(got.size(), c.want.size()) << c.in.size();
        for (size_t i = 0; i < got.size(); i++)
            if (c.want[i] != 'x') {
                EXPECT_EQ(got[i], c.want[i]) << "byte " << i << " of " << c.in.size();
            }
    }
    // The loop skips the 'x' positions, so the content of a long line is sampled here: three a's
    // encode to "YWFh".
    EXPECT_EQ(to64(std::string(54, 'a')).substr(0, 4), "YWFh");
}

TEST(StringBase64, Decode)
{
    // Each character carries 6 bits and a byte comes out once 8 are gathered. "YWJ" holds 18 bits
    // and gives two bytes; "Y" holds 6 and gives none. Characters outside the alphabet are passed
    // over without disturbing the group, but '=' ends the decoding for good.
    struct {
        std::string in, want;
        const char *what;
    } cases[] = {
        {"YWJj\r\nYQ==", "abca", "line break between groups"},
        {"YW\r\nJj", "abc", "line break inside a group"},
        {"YW*Jj", "abc", "character outside the alphabet inside a group"},
        {B({'Y', 0xC3, 'W', 'J', 'j'}), "abc", "byte from 0x80 up"},
        {"YQ==YWJj", "a", "'=' ends decoding"},
        {"YWJ", "ab", "group cut by the end"},
        {"YW=J", "a", "group cut by '='"},
        {"Y", "", "one character completes nothing"},
        {"", "", "empty"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(from64(c.in), c.want) << c.what;
    // The return value is the length of the whole buffer, not the number of bytes added. With "x"
    // already inside, a null text gives 1, and decoding one more byte gives 2.
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "x");
    EXPECT_EQ(xsfrom64(nullptr, &v), 1);
    EXPECT_EQ(xsfrom64("YQ==", &v), 2);
    vbuf_freeptr(&v);
}

// coreutils base64: the same encoding (without our line breaks, as the
// one-line writer gives it), and the same decoding of texts with garbage
// that "base64 -d -i" ignores.
TEST(StringBase64, GoldenAgainstCoreutils)
{
    zorvtest::TempDir dir;
    std::mt19937 rng(42);
    for (int round = 0; round < 40; round++) {
        // The first ten rounds use lengths 0 to 9, which covers the empty input and each padding
        // case several times. Later rounds draw lengths up to 399, enough for several lines.
        size_t n = round < 10 ? (size_t)round : rng() % 400;
        std::string data = random_bytes(rng, n);
        ASSERT_TRUE(zorvtest::write_file(dir.file("bin"), data));
        int st = -1;
        std::string theirs = zorvtest::run_command("base64 -w 0 " + dir.file("bin"), &st);
        ASSERT_EQ(st, 0);
        // lines of 72 characters, each full line ended by CR LF
        std::string ours = to64(data), joined;
        size_t i = 0;
        // A full line takes 74 bytes with its break, so more than 72 remaining means another full
        // line is there. 72 characters left without a break would end the loop and then fail the
        // check below, which wants fewer.
        for (; ours.size() - i > 72; i += 74) {
            joined += ours.substr(i, 72);
            EXPECT_EQ(ours.substr(i + 72, 2), "\r\n");
        }
        EXPECT_LT(ours.size() - i, 72u);
        joined += ours.substr(i);
        ASSERT_EQ(joined, theirs) << n << " bytes";
        // the one-line writer is the same text without the breaks
        EXPECT_EQ(collect([&](vbuf_t *v) { xsto64_oneline(data.data(), (int)data.size(), v); }),
                  theirs)
            << n << " bytes";

        // decoding with garbage between and inside groups
        std::string noisy;
        for (char c : theirs) {
            // The index stops at 9 to leave out the literal's own NUL, which would end the text
            // early for our decoder. '=' is not among the garbage either, because it ends
            // decoding.
            if (rng() % 5 == 0)
                noisy += "\r\n \t*-!\x01\xE9"[rng() % 9];
            noisy += c;
        }
        ASSERT_TRUE(zorvtest::write_file(dir.file("b64"), noisy));
        std::string decoded = zorvtest::run_command("base64 -d -i " + dir.file("b64"), &st);
        ASSERT_EQ(st, 0);
        // The tool's answer is compared first, so a failure here points at the test's noisy text
        // and a failure on the next line at our decoder.
        ASSERT_EQ(decoded, data);
        ASSERT_EQ(from64(noisy), data) << n << " bytes";
    }
}

// ---- quoted-printable ------------------------------------------------------

TEST(StringQuotedPrintable, Encode)
{
    // Text that does not end in a line break gets a closing "=", a soft break the decoder drops. A
    // space or tab before a line break is shielded by a soft break. Of 80 a's the first 73 and a
    // "=" fill one line. After 71 a's the "=3D" brings the line to 74 characters, so the soft
    // break follows at once and nothing is left to close.
    struct {
        std::string in, want;
    } cases[] = {
        {"a=b\nFrom x", "a=3Db\r\n=46rom x="},
        {".abc", "=2Eabc="},
        {"From x", "From x="}, // only after a line break
        {"a\n.b", "a\r\n=2Eb="},
        {"a \nb", "a =\r\n\r\nb="},
        {"a\t\n", "a\t=\r\n\r\n"},
        {"a\r\nb\n", "a\r\nb\r\n"},
        {"\n", "\r\n"},
        {B({0x01, 0x7F, 0xFF, '~', '\t'}), "=01=7F=FF~\t="},
        {std::string(80, 'a'), std::string(73, 'a') + "=\r\n" + std::string(7, 'a') + "="},
        {std::string(71, 'a') + "=", std::string(71, 'a') + "=3D=\r\n"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(toqp(c.in), c.want) << c.in;

    // no output line is longer than 76 characters
    std::mt19937 rng(3);
    std::string text = random_bytes(rng, 5000);
    std::string qp = toqp(text);
    size_t start = 0;
    // Measures the characters between two CR LF pairs, the "=" of a soft break included and the
    // pair itself not.
    for (size_t pos; (pos = qp.find("\r\n", start)) != std::string::npos; start = pos + 2)
        EXPECT_LE(pos - start, 76u);
}

TEST(StringQuotedPrintable, Decode)
{
    // A soft break may end in CR LF, LF or CR alone. The header flag turns underscores into
    // spaces. Bad hex digits, as in "=ZZb", yield a zero byte and decoding goes on, whereas an
    // escape cut short, as in "a=4", is dropped.
    struct {
        std::string in;
        int header;
        std::string want;
    } cases[] = {
        {"a=3Db=\r\nc", 0, "a=bc"},
        {"a_b", 1, "a b"},
        {"a_b", 0, "a_b"},
        {"a=\nb", 0, "ab"},
        {"a=\rb", 0, "ab"},
        {"a=", 0, "a"},
        {"a=4", 0, "a"}, // an escape cut by the end stops decoding
        {"=ZZb", 0, B({0, 'b'})},
        {"=41=42=3d", 0, "AB="},
        {"x\r\ny", 0, "x\r\ny"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fromqp(c.in, c.header), c.want) << c.in;
}

// Python's quopri reads our encoding back (a bare line feed having become a
// carriage return and line feed), and we read back what Python writes.
TEST(StringQuotedPrintable, GoldenAgainstPythonQuopri)
{
    zorvtest::TempDir dir;
    std::mt19937 rng(11);
    // Random sequences of these meet the special rules often: a dot or "From " after a line feed,
    // blanks before one, and bytes that need an escape. There is no carriage return, so each one
    // Python reads back was added by our encoder.
    const char *pieces[] = {"a", "Z", " ", "\t", "=", ".", "From ", "\n", "\xE9", "\x01", "~", "_"};
    const int rounds = 20;
    std::vector<std::string> texts, datas;
    for (int round = 0; round < rounds; round++) {
        std::string text;
        for (int i = 0; i < 300; i++)
            text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        texts.push_back(text);
        ASSERT_TRUE(zorvtest::write_file(dir.file("qp" + std::to_string(round)), toqp(text)));
        // Python's encoder turns CR LF into LF, so its input has no CR
        datas.push_back(random_bytes(rng, 400, false));
        ASSERT_TRUE(zorvtest::write_file(dir.file("bin" + std::to_string(round)), datas.back()));
    }
    // one interpreter for every round: decodes ours, encodes its own
    int st = -1;
    // The script takes the directory and the number of rounds as arguments. For each i it turns
    // qp<i> into dec<i> and bin<i> into enc<i>, in binary mode so that Python leaves the line ends
    // alone. It uses single quotes inside because the shell wraps it in double ones.
    zorvtest::run_command("python3 -c \"import sys, quopri\n"
                          "d, n = sys.argv[1], int(sys.argv[2])\n"
                          "for i in range(n):\n"
                          "  r = lambda f: open(d + '/' + f + str(i), 'rb').read()\n"
                          "  open(d + '/dec' + str(i), 'wb').write(quopri.decodestring(r('qp')))\n"
                          "  open(d + '/enc' + str(i), 'wb').write(quopri.encodestring(r('bin')))\n"
                          "\" " + dir.path() + " " + std::to_string(rounds),
                          &st);
    ASSERT_EQ(st, 0);
    for (int round = 0; round < rounds; round++) {
        // Builds what the round trip should give: the original text with a carriage return put
        // before each line feed.
        std::string crlf;
        for (char c : texts[(size_t)round]) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        EXPECT_EQ(zorvtest::read_file(dir.file("dec" + std::to_string(round))), crlf)
            << "Python reading our encoding, round " << round;
        std::string theirs = zorvtest::read_file(dir.file("enc" + std::to_string(round)));
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(fromqp(theirs), datas[(size_t)round]) << "reading Python's encoding, round " << round;
    }
}

// ---- string utilities ------------------------------------------------------

TEST(StringUtilities, CopiesStayWithinCapacity)
{
    // The three functions share one signature, so one table serves them. They return the length
    // written, not the length of the source: "ABCDEF" into 4 bytes gives 3. Trimming skips the
    // leading blanks before the cut, so "  abcdef " still fills its room with "abc". Upper-casing
    // leaves the byte 0xE9 alone.
    struct {
        int (*f)(const char *, char *, int);
        const char *src;
        int destsize;
        const char *want;
    } cases[] = {
        {xtolower, "AbC-1", 16, "abc-1"}, {xtolower, "ABCDEF", 4, "abc"},
        {xtoupper, "aBc\xE9", 16, "ABC\xE9"}, {xtoupper, "abcdef", 1, ""},
        {xtrim, " \t\r\nab c\v\f ", 16, "ab c"}, {xtrim, "  abcdef ", 4, "abc"},
        {xtrim, " \t ", 16, ""}, {xtolower, nullptr, 16, ""},
        {xtrim, nullptr, 16, ""},
    };
    for (const auto &c : cases) {
        char dest[32];
        memset(dest, 'z', sizeof dest);
        EXPECT_EQ(c.f(c.src, dest, c.destsize), (int)strlen(c.want));
        EXPECT_STREQ(dest, c.want) << (c.src ? c.src : "NULL");
        EXPECT_EQ(dest[c.destsize], 'z') << "nothing past the capacity";
    }
    EXPECT_EQ(xtoupper("abc", nullptr, 8), 0);
    EXPECT_EQ(xtrim("abc", nullptr, 8), 0);
}

TEST(StringUtilities, Words)
{
    // The result points behind the separator, or is null when there is none, which tells a last
    // word from one followed by more text. The search goes on after the destination is full:
    // "abcdef,g" into 4 bytes stores "abc" and still returns "g".
    struct {
        const char *s;
        char sep;
        int destsize;
        const char *word, *rest;
    } cases[] = {
        {"ab,cd", ',', 16, "ab", "cd"},
        {"abcd", ',', 16, "abcd", nullptr},
        {",x", ',', 16, "", "x"},
        {"abcdef,g", ',', 4, "abc", "g"}, // cut to the capacity, the rest still found
        {"abcdefgh", ',', 4, "abc", nullptr},
    };
    for (const auto &c : cases) {
        char dest[17];
        memset(dest, 'z', sizeof dest);
        const char *r = xsgetword(c.s, c.sep, dest, c.destsize);
        EXPECT_STREQ(dest, c.word) << c.s;
        if (c.rest) {
            EXPECT_STREQ(r, c.rest) << c.s;
        } else {
            EXPECT_EQ(r, nullptr) << c.s;
        }
        EXPECT_EQ(dest[c.destsize], 'z');
    }
    char dest[4];
    EXPECT_EQ(xsgetword(nullptr, ',', dest, 4), nullptr);
    EXPECT_EQ(xsgetword("a,b", ',', nullptr, 4), nullptr);

    // Writable arrays, since left_justify edits its argument in place. It removes spaces at both
    // ends but keeps a leading tab, while skip_space below passes over a tab as well.
    char s1[] = "  a b  ", s2[] = "\ta ", s3[] = "   ";
    left_justify(s1);
    left_justify(s2);
    left_justify(s3);
    EXPECT_STREQ(s1, "a b");
    EXPECT_STREQ(s2, "\ta");
    EXPECT_STREQ(s3, "");
    // Only the front is skipped: the result points into the same text, so the blank behind the x
    // remains.
    EXPECT_STREQ(skip_space(" \t\n\v\f\rx "), "x ");
    EXPECT_STREQ(skip_space("  "), "");
    EXPECT_EQ(skip_space(nullptr), nullptr);
    EXPECT_STREQ(xgetnotnull(nullptr), "");
    EXPECT_STREQ(xgetnotnull("a"), "a");
}

TEST(StringUtilities, PredicatesAndRanges)
{
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(xstr_iswildcardchar(c), c == '*' || c == '?' || c == '[' || c == ']') << c;
    struct {
        const char *s;
        int r;
    } wild[] = {{"abc", 0}, {"a*c", 1}, {"[x]", 1}, {"a?", 1}, {"", 0}, {nullptr, 0}};
    for (const auto &c : wild)
        EXPECT_EQ(xstr_containswildcard(c.s), c.r);

    // A single number sets both ends, and a missing lower end is 0. A missing upper end is also 0,
    // so "5-" gives high below low. Numbers may be hex or octal: 0x10 and 020 are both 16.
    struct {
        const char *text;
        int low, high;
    } ranges[] = {{"10-20", 10, 20}, {"-5", 0, 5},     {"7", 7, 7},   {"0x10-020", 16, 16},
                  {"5-", 5, 0},      {nullptr, 0, 0}, {"abc", 0, 0}};
    for (const auto &c : ranges) {
        // No case expects -9, so an output the function failed to set would show up, also for the
        // null text.
        int low = -9, high = -9;
        xparse_range(c.text, &low, &high);
        EXPECT_EQ(low, c.low) << (c.text ? c.text : "NULL");
        EXPECT_EQ(high, c.high) << (c.text ? c.text : "NULL");
    }
    int high = -9;
    xparse_range("3-4", nullptr, &high);
    EXPECT_EQ(high, 4);

    // The stop index is exclusive. In "  ab c  " the span 3 to 5 is "b " and shrinks to 3 to 4,
    // without looking outside the span. A blank span collapses to its stop, so both results are
    // equal.
    struct {
        const char *text;
        int start, stop, ns, ne;
    } clean[] = {{"  ab c  ", 0, 8, 2, 6}, {"  ab c  ", 3, 5, 3, 4}, {"    ", 0, 4, 4, 4},
                 {"x\t\n", 1, 3, 3, 3}};
    for (const auto &c : clean) {
        int ns = -1, ne = -1;
        xstrclean(c.text, c.start, c.stop, &ns, &ne);
        EXPECT_EQ(ns, c.ns) << c.text << c.start;
        EXPECT_EQ(ne, c.ne) << c.text << c.start;
    }

    // The suffix has to be shorter than the text: "abc" does not count as ending with itself,
    // while an empty suffix matches.
    struct {
        const char *s, *suffix;
        int r;
    } ends[] = {{"abc", "abc", 0}, {"xabc", "abc", 1}, {"xabd", "abc", 0},
                {"abc", "", 1},    {nullptr, "a", 0},  {"a", nullptr, 0}};
    for (const auto &c : ends)
        EXPECT_EQ(string_ends_with(c.s, c.suffix), c.r);

    // The length bounds the first text only, and the second must match in full. The first 3
    // characters of "abcdef" equal "abc" but neither "abcd" nor "ab".
    EXPECT_EQ(string_equals("abcdef", "abc", 3), 1);
    EXPECT_EQ(string_equals("abcdef", "abcd", 3), 0);
    EXPECT_EQ(string_equals("abcdef", "ab", 3), 0);
    EXPECT_EQ(string_equals("abx", "abc", 3), 0);
    EXPECT_EQ(string_equals(nullptr, "a", 1), 0);
    // Equality gives 1 here, the reverse of strcmp, where it gives 0.
    EXPECT_EQ(string_compare("a", "a"), 1);
    EXPECT_EQ(string_compare("a", "b"), 0);
    EXPECT_EQ(string_compare(nullptr, "a"), 0);
}

// ---- safe file replacement -------------------------------------------------

class Xsave : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so each starts with a directory of its own
    // holding this one file. Some tests point target elsewhere afterwards.
    void SetUp() override
    {
        target = dir.file("data");
        ASSERT_TRUE(zorvtest::write_file(target, "old contents"));
    }
    bool exists(const std::string &path)
    {
        struct stat st;
        // lstat looks at the name itself, so even a dangling symbolic link counts as something
        // left behind.
        return lstat(path.c_str(), &st) == 0;
    }
    void expect_old_intact()
    {
        EXPECT_EQ(zorvtest::read_file(target), "old contents");
        EXPECT_FALSE(exists(target + ".old"));
    }
    // Runs xsave in a child process, after prepare() ran there; returns the
    // child's verdict: xsave's result, or 100 + a reason when preparing failed.
    template <class Prepare> int save_in_child(const std::string &data, Prepare prepare)
    {
        // Limits, ignored signals and dropped rights set by prepare() end with the child and do
        // not touch later tests.
        pid_t pid = fork();
        if (pid == 0) {
            int p = prepare();
            // _exit skips the destructors and exit handlers copied from the parent; a normal exit
            // could run the parent's cleanup and output a second time.
            if (p)
                _exit(100 + p);
            _exit(xsave(target.c_str(), data.data(), (int)data.size()) == 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // A child killed by a signal gives -1, which cannot be mistaken for a failed save, which
        // gives 1.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    zorvtest::TempDir dir;
    std::string target;
};

TEST_F(Xsave, ReplacesTheFileAndLeavesNothingBeside)
{
    ASSERT_TRUE(zorvtest::write_file(target + ".old", "stale copy of an interrupted save"));
    ASSERT_TRUE(zorvtest::write_file(target + ".new", "stale new file"));
    // The NUL at index 5 shows that the contents are taken by length, and the size makes the save
    // handle more than a few bytes.
    std::string data(100000, 'n');
    data[5] = '\0';
    ASSERT_EQ(xsave(target.c_str(), data.data(), (int)data.size()), 0);
    EXPECT_EQ(zorvtest::read_file(target), data);
    EXPECT_FALSE(exists(target + ".new"));
    EXPECT_FALSE(exists(target + ".old"));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string fresh = dir.file("fresh");
    EXPECT_EQ(xsave(fresh.c_str(), "", 0), 0) << "a new, empty file";
    EXPECT_TRUE(exists(fresh));
    EXPECT_EQ(xsave(nullptr, "x", 1), -1);
    EXPECT_EQ(xsave(fresh.c_str(), nullptr, 1), -1);
    // Missing parent directories are not created; the save fails instead.
    EXPECT_EQ(xsave(dir.file("missing/dir/file").c_str(), "x", 1), -1);

    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "from a vbuf");
    EXPECT_EQ(vbuf_save(&v, target.c_str()), 0);
    EXPECT_EQ(zorvtest::read_file(target), "from a vbuf");
    vbuf_freeptr(&v);
    EXPECT_EQ(vbuf_save(nullptr, target.c_str()), -1);
}

// A directory of its own for a child that runs as an unprivileged user, who
// may be unable to enter the build tree (a checkout under a directory of
// mode 0700, as a clone in root's home is): made under the system's
// temporary directory with a mode that lets any user in. path() is empty
// when none could be made.
class SharedTempDir {
public:
    // Tries TMPDIR first and then /tmp, and keeps the first directory that passes the check. If
    // both fail, path_ stays empty and the caller has to test for that.
    SharedTempDir()
    {
        const char *env = getenv("TMPDIR");
        for (std::string base : {std::string(env && *env ? env : ""), std::string("/tmp")}) {
            if (base.empty())
                continue;
            std::string templ = base + "/zorvtest-shared.XXXXXX";
            if (!mkdtemp(templ.data()))
                continue;
            // mkdtemp creates the directory with mode 0700, so it must be opened up before another
            // user can enter. The directories above it may still bar the way, hence the separate
            // check.
            if (chmod(templ.c_str(), 0755) == 0 && reachable(templ)) {
                path_ = templ;
                return;
            }
            rmdir(templ.c_str());
        }
    }
    ~SharedTempDir()
    {
        if (path_.empty())
            return;
        chmod(path_.c_str(), 0755);
        // With an error code remove_all reports failures there and does not throw a filesystem
        // error out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would be a second owner, and the first one destroyed would delete the directory under
    // the other.
    SharedTempDir(const SharedTempDir &) = delete;
    SharedTempDir &operator=(const SharedTempDir &) = delete;
    const std::string &path() const { return path_; }

    // Gives up root in the calling (child) process; 0 when done or not root.
    static int drop_privileges()
    {
        if (geteuid() != 0)
            return 0;
        // The user id goes last: once root is given up, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return 1;
        return 0;
    }

private:
    // whether the unprivileged user can enter the directory
    static bool reachable(const std::string &dir)
    {
        // Giving up root cannot be undone, so the check runs in a child. access() judges by the
        // real user id, which setuid has changed along with the effective one.
        pid_t pid = fork();
        if (pid == 0)
            _exit(drop_privileges() == 0 && access(dir.c_str(), X_OK) == 0 ? 0 : 1);
        int st = 0;
        // pid is tested first, because waitpid with -1 after a failed fork would wait for any
        // other child.
        return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    std::string path_;
};

// The directory stops accepting new files: the save fails and the old file
// stays. chmod does not stop root, so a root test process drops to an
// unprivileged user in the child that saves; that child works in a
// directory of its own that it can reach wherever the checkout lives.
TEST_F(Xsave, UnwritableDirectoryKeepsTheOldFile)
{
    SharedTempDir shared;
    if (shared.path().empty())
        GTEST_SKIP() << "no temporary directory that an unprivileged user can enter";
    const std::string place = shared.path() + "/place";
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    // A failed ASSERT returns from the test early, but destructors still run, in reverse order of
    // declaration. This one therefore reopens the directory before shared, declared earlier,
    // deletes it.
    struct Restore { // lets the directory be removed whatever fails
        std::string path;
        ~Restore() { chmod(path.c_str(), 0755); }
    } restore{place};
    target = place + "/data";
    ASSERT_TRUE(zorvtest::write_file(target, "old contents"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    auto drop_privileges = []() { return SharedTempDir::drop_privileges(); };

    // control: the same child saves when the directory is writable
    ASSERT_EQ(chmod(place.c_str(), 0777), 0);
    // Shows that dropping root and reaching the directory work, so the later failure can be put
    // down to the directory's mode.
    ASSERT_EQ(save_in_child("control", drop_privileges), 0);
    ASSERT_EQ(zorvtest::read_file(target), "control");
    // The control run replaced the file, so the old contents and mode are set up again.
    ASSERT_TRUE(zorvtest::write_file(target, "old contents"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);

    // Without write permission on the directory no name in it can be created, renamed or removed,
    // whatever the mode of the file itself.
    ASSERT_EQ(chmod(place.c_str(), 0555), 0);
    // 1 means that xsave itself failed. If giving up root had failed, the child would have
    // returned 101.
    EXPECT_EQ(save_in_child("new contents", drop_privileges), 1);
    ASSERT_EQ(chmod(place.c_str(), 0755), 0);
    expect_old_intact();
    EXPECT_FALSE(exists(target + ".new"));
}

// The disk takes fewer bytes than the contents (a file-size limit stands in
// for a full disk): the save fails, the old file stays, no new file is left.
TEST_F(Xsave, ShortWriteKeepsTheOldFile)
{
    std::string data(256 * 1024, 'n');
    int r = save_in_child(data, []() {
        // By default this signal kills the process when it passes the limit. Ignored, it lets the
        // write fail with an error that xsave can handle; otherwise the verdict would be -1 and
        // not 1.
        signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes against contents of 256 KiB, so the limit is reached long before the data is
        // written.
        struct rlimit rl = {4096, 4096};
        return setrlimit(RLIMIT_FSIZE, &rl) == 0 ? 0 : 1;
    });
    EXPECT_EQ(r, 1);
    expect_old_intact();
    EXPECT_FALSE(exists(target + ".new"));
}

TEST_F(Xsave, BlockedTemporaryNameKeepsTheOldFile)
{
    // something that is not a file sits under the temporary name
    ASSERT_EQ(mkdir((target + ".new").c_str(), 0700), 0);
    // The file inside keeps the directory from being removed with a plain rmdir, so the temporary
    // name stays blocked.
    ASSERT_TRUE(zorvtest::write_file(target + ".new/keep", "x"));
    EXPECT_EQ(xsave(target.c_str(), "new contents", 12), -1);
    expect_old_intact();
    EXPECT_EQ(zorvtest::read_file(target + ".new/keep"), "x");
}

TEST_F(Xsave, FailedRenameRemovesTheNewFile)
{
    // a non-empty directory under the target name cannot be replaced
    std::string blocked = dir.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    ASSERT_TRUE(zorvtest::write_file(blocked + "/inside", "kept"));
    // A regular file cannot be renamed onto a directory. The save has to report that, leave the
    // directory's contents alone and take its own ".new" file away.
    EXPECT_EQ(xsave(blocked.c_str(), "new contents", 12), -1);
    EXPECT_EQ(zorvtest::read_file(blocked + "/inside"), "kept");
    EXPECT_FALSE(exists(blocked + ".new"));
}

} // namespace
