/*
 * Tests the building, parsing, measuring and copying of the user data header that precedes a text
 * message, first against hand-written bytes and then against gammu's Python module. Test data is
 * kept as hex: make turns a row of numbers into a header and generate turns that into hex, while
 * parse_hex goes the opposite way. A header returned by make or by a successful parse belongs to
 * the test and must be freed. A failed parse has already released the header passed in, so the
 * failure tests contain no matching free. The gammu tests run a small Python script as a separate
 * process and compare its output line by line.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "udh.h"
#include "vbuf.h"

namespace {

// Takes two digits at a time, so "0B84" becomes the bytes 0x0B and 0x84. An odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a negative char, 0xBE would index before the digit table. Here
    // it gives d[11] and d[14], "BE".
    for (unsigned char c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Returns the header as hex, or "" when nothing is written. The buffer starts out holding "stale",
// so a udh_generate that appended instead of replacing would fail each comparison with extra
// leading digits.
std::string generate(const udh_t *u)
{
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "stale");
    udh_generate(u, &v);
    // Copied by length, since headers contain zero octets that would end a C string early, and
    // copied before the buffer is released.
    std::string s(v.ptr, v.len);
    vbuf_freeptr(&v);
    return hex(s);
}

// With no header given, udh_parse makes a new one. With one given, it fills and returns that one,
// or returns null after freeing it, so into must not be used after a failure.
udh_t *parse_hex(const std::string &h, int *xlen = nullptr, udh_t *into = nullptr)
{
    std::string b = unhex(h);
    return udh_parse(into, b.data(), xlen, (int)b.size());
}

// The test tables list their numbers in this order. A value of -1 means unset, except for tag,
// which is 5 for 16-bit ports (the state of a new header) or 4 for 8-bit ports.
struct Values {
    int ref, max, seq, tag, src, dst;
};

udh_t *make(const Values &v, int flags = 0)
{
    udh_t *u = udh_create(flags);
    u->concatref = v.ref;
    u->concatmax = v.max;
    u->concatseq = v.seq;
    u->port_tag = v.tag;
    u->sourceport = v.src;
    u->destport = v.dst;
    return u;
}

TEST(Udh, CreatedUnset)
{
    udh_t *u = udh_create(UDH_FLAG_ALWAYS_CONCAT);
    EXPECT_EQ(u->concatref, -1);
    EXPECT_EQ(u->concatmax, -1);
    EXPECT_EQ(u->concatseq, -1);
    EXPECT_EQ(u->port_tag, 5);
    EXPECT_EQ(u->sourceport, -1);
    EXPECT_EQ(u->destport, -1);
    EXPECT_EQ(u->fields, nullptr);
    EXPECT_EQ(u->flags, UDH_FLAG_ALWAYS_CONCAT);
    EXPECT_EQ(generate(u), ""); // empty: no lone length octet
    EXPECT_EQ(udh_length(u), 0);
    udh_free(u);
    EXPECT_EQ(udh_length(nullptr), 0);
    EXPECT_EQ(generate(nullptr), "");
    udh_free(nullptr);
}

// Expected bytes written out from the element layouts of TS 23.040 9.2.3.24.
TEST(Udh, GeneratedBytes)
{
    struct Case {
        // Worked row: reference 12, part 1 of 2, ports 9200 and 2948. The ports element is 05 04
        // 0B84 23F0, destination first, and takes 6 octets; the concatenation element 00 03 0C 02
        // 01 takes 5. The leading octet is therefore 0B, 11, and does not count itself.
        Values v;
        int flags;
        const char *want;
    } cases[] = {
        {{255, 3, 2, 5, -1, -1}, 0, "050003FF0302"},          // 8-bit reference
        {{256, 3, 2, 5, -1, -1}, 0, "0608040100" "0302"},      // 16-bit reference
        {{65535, 255, 255, 5, -1, -1}, 0, "060804FFFFFFFF"},
        {{0, 2, 1, 5, -1, -1}, 0, "05000300" "0201"},
        {{7, 1, 1, 5, -1, -1}, 0, ""},                         // one part: no element
        {{7, 1, 1, 5, -1, -1}, UDH_FLAG_ALWAYS_CONCAT, "050003070101"},
        {{-1, 3, 1, 5, -1, -1}, UDH_FLAG_ALWAYS_CONCAT, ""},   // no reference
        {{-1, -1, -1, 5, 9200, 2948}, 0, "0605040B8423F0"},    // 16-bit ports
        {{-1, -1, -1, 5, -1, 2948}, 0, "0605040B840000"},      // unset source is 0
        {{-1, -1, -1, 4, -1, 2948}, 0, "0605040B840000"},      // too big for 8 bits
        {{-1, -1, -1, 4, 300, 5}, 0, "060504" "0005012C"},
        {{-1, -1, -1, 4, 6, 5}, 0, "0404020506"},              // 8-bit ports
        {{-1, -1, -1, 5, 6, 5}, 0, "06050400050006"},
        {{-1, -1, -1, 5, 6, -1}, 0, ""},                       // no destination: no ports
        {{12, 2, 1, 5, 9200, 2948}, 0, "0B05040B8423F0" "00030C0201"}, // ports first
        {{300, 2, 2, 4, 1, 2}, 0, "0A0402" "0201" "0804012C0202"},
    };
    for (const auto &c : cases) {
        udh_t *u = make(c.v, c.flags);
        EXPECT_EQ(generate(u), c.want) << c.v.ref << "/" << c.v.dst;
        // udh_length does count the length octet, so a header starting with 0B measures 12, while
        // an empty one measures 0 rather than 1.
        EXPECT_EQ(udh_length(u), (int)strlen(c.want) / 2);
        vbuf_t h;
        vbuf_init0(&h);
        // The return value counts hex digits, twice the octets.
        EXPECT_EQ(udh_generatehex(u, &h), (int)strlen(c.want));
        // EXPECT_STREQ tells a null pointer from "", so even the rows that produce nothing need a
        // real empty string in the buffer.
        EXPECT_STREQ(h.ptr, c.want);
        vbuf_freeptr(&h);
        udh_free(u);
    }
}

TEST(Udh, ParseAndGenerateAgain)
{
    struct Case {
        const char *in;
        Values v;
        const char *out; // NULL: same as in
    } cases[] = {
        {"050003FF0302", {255, 3, 2, 5, -1, -1}, nullptr},
        {"06080401000302", {256, 3, 2, 5, -1, -1}, nullptr},
        {"0605040B8423F0", {-1, -1, -1, 5, 9200, 2948}, nullptr},
        {"0404020506", {-1, -1, -1, 4, 6, 5}, nullptr},
        {"0B05040B8423F000030C0201", {12, 2, 1, 5, 9200, 2948}, nullptr},
        // concatenation before ports on the wire: written back in our order
        {"09" "0003070201" "04020506", {7, 2, 1, 4, 6, 5}, "09" "04020506" "0003070201"},
        {"00", {-1, -1, -1, 5, -1, -1}, ""},
        // part number and parts of 0 are accepted
        {"050003090000", {9, 0, 0, 5, -1, -1}, ""},
        // a parsed one-part header carries no concatenation element
        {"050003070101", {7, 1, 1, 5, -1, -1}, ""},
        // shift tables are read, never written
        {"06240103250102", {-1, -1, -1, 5, -1, -1}, ""},
    };
    for (const auto &c : cases) {
        // An impossible starting value, so that a parse which forgot to set xlen would show.
        int xlen = -5;
        udh_t *u = parse_hex(c.in, &xlen);
        ASSERT_NE(u, nullptr) << c.in;
        // The length octet is included: the lone "00" header consumes 1 octet, and "050003FF0302"
        // consumes 6.
        EXPECT_EQ(xlen, (int)strlen(c.in) / 2);
        EXPECT_EQ(u->concatref, c.v.ref) << c.in;
        EXPECT_EQ(u->concatmax, c.v.max) << c.in;
        EXPECT_EQ(u->concatseq, c.v.seq) << c.in;
        EXPECT_EQ(u->port_tag, c.v.tag) << c.in;
        EXPECT_EQ(u->sourceport, c.v.src) << c.in;
        EXPECT_EQ(u->destport, c.v.dst) << c.in;
        EXPECT_EQ(u->flags, 0);
        EXPECT_EQ(generate(u), c.out ? c.out : c.in) << c.in;
        udh_free(u);
    }
    // The table has no columns for shift tables, so the same header is parsed again here. Element
    // 24 holds 3 for shift_table and element 25 holds 2 for locking_table.
    udh_t *u = parse_hex("06240103250102");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->shift_table, 3);
    EXPECT_EQ(u->locking_table, 2);
    udh_free(u);
}

TEST(Udh, HeaderIsMeasuredFromItsLengthOctet)
{
    // text after the header is not part of it
    std::string b = unhex("050003FF0302") + "hello";
    // The buffer has 11 bytes, but the first octet is 05, so the header ends after 5 + 1 = 6 and
    // the text starts there.
    int xlen = 0;
    udh_t *u = udh_parse(nullptr, b.data(), &xlen, (int)b.size());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(xlen, 6);
    udh_free(u);
    u = udh_parse(nullptr, b.data(), nullptr, (int)b.size()); // no xlen wanted
    ASSERT_NE(u, nullptr);
    udh_free(u);
}

TEST(Udh, RepeatedAndReplacingElements)
{
    // identifier 10 is repeatable: both kept; 6 is not: the second replaces
    udh_t *u = parse_hex("0E" "0A0201" "02" "0601" "AA" "0A0203" "04" "0601" "BB");
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->fields, nullptr);
    // Stops the test here if the count is off, because the lookups below dereference entries 0 to
    // 2 without checking.
    ASSERT_EQ(pbuf_size(u->fields), 3);
    auto field = [&](int i) { return (const udhfield_t *)pbuf_getat(u->fields, i); };
    EXPECT_EQ(field(0)->type, 10);
    EXPECT_EQ(hex(std::string(field(0)->data.ptr, field(0)->data.len)), "0102");
    EXPECT_EQ(field(1)->type, 10);
    EXPECT_EQ(hex(std::string(field(1)->data.ptr, field(1)->data.len)), "0304");
    EXPECT_EQ(field(2)->type, 6);
    EXPECT_EQ(hex(std::string(field(2)->data.ptr, field(2)->data.len)), "BB");
    EXPECT_EQ(generate(u), "0B" "0A020102" "0A020304" "0601BB");

    udh_t *d = udh_duplicate(u);
    // The original goes first, so a copy that still pointed into its elements would be caught when
    // d is generated.
    udh_free(u);
    EXPECT_EQ(generate(d), "0B0A0201020A0203040601BB");
    udh_free(d);
    EXPECT_EQ(udh_duplicate(nullptr), nullptr);

    struct R {
        int type;
        int repeatable;
    } rs[] = {{0, 0},  {1, 1},  {2, 0},  {6, 0},  {7, 1},  {9, 0},  {10, 1},
              {21, 1}, {22, 0}, {23, 1}, {25, 1}, {26, 0}, {33, 1}, {34, 0}};
    for (const auto &r : rs)
        EXPECT_EQ(udh_repeatable(r.type), r.repeatable) << r.type;
}

TEST(Udh, ParsingIntoAHeaderKeepsWhatTheNewOneDoesNotSet)
{
    // Every value differs from what the parsed header brings, apart from the part number, so the
    // checks can tell replaced values from kept ones.
    udh_t *u = make({5, 3, 1, 5, 100, 200}, UDH_FLAG_ALWAYS_CONCAT);
    u->fields = pbuf_create(0, 0, udhfield_free); // a raw element to lose
    pbuf_append(u->fields, udhfield_create(10, "\x01\x02", 2));
    ASSERT_EQ(pbuf_size(u->fields), 1);

    int xlen = 0;
    udh_t *p = parse_hex("050003090201", &xlen, u);
    // Both names refer to one header, so it is freed once, through u.
    ASSERT_EQ(p, u);
    EXPECT_EQ(pbuf_size(u->fields), 0); // raw elements cleared first
    EXPECT_EQ(u->concatref, 9);
    EXPECT_EQ(u->concatseq, 1);
    EXPECT_EQ(u->destport, 200); // ports stay
    EXPECT_EQ(u->flags, UDH_FLAG_ALWAYS_CONCAT);
    udh_free(u);
}

// Every failure frees the header, given or made; ASan checks that.
TEST(Udh, ParseFailures)
{
    struct Case {
        const char *name;
        std::string bytes;
        int maxlen; // -1: the byte count
        // There are two outcomes. If the length octet claims more than is available, xlen is 0:
        // 050003FF03 needs 6 bytes and has 5. If the header fits but its elements are bad, xlen is
        // still the full header size, so 0107 gives 2.
        int xlen;   // what *xlen holds afterwards
    } cases[] = {
        {"length beyond the bytes", unhex("050003FF03"), -1, 0},
        {"length beyond maxlen", unhex("050003FF0302"), 5, 0},
        {"part after last", unhex("050003010203"), -1, 6},
        {"wrong concat length", unhex("05000401020100"), -1, 6},
        {"wrong 16-bit concat length", unhex("050803010201"), -1, 6},
        {"wrong 8-bit ports length", unhex("050403010203"), -1, 6},
        {"wrong 16-bit ports length", unhex("050503010203"), -1, 6},
        {"wrong shift length", unhex("0424020102"), -1, 5},
        {"elements end before the length", unhex("060003010201") + "x", -1, 7},
        {"value beyond the header", unhex("050A05010203"), -1, 6},
        {"stray byte", unhex("0107"), -1, 2},
        {"16-bit part after last", unhex("06080401000203"), -1, 7},
    };
    for (const auto &c : cases) {
        // The row with an explicit 5 supplies all 6 bytes of a good header, showing that the limit
        // decides and not the data behind it.
        int maxlen = c.maxlen < 0 ? (int)c.bytes.size() : c.maxlen;
        int xlen = -7;
        EXPECT_EQ(udh_parse(nullptr, c.bytes.data(), &xlen, maxlen), nullptr) << c.name;
        EXPECT_EQ(xlen, c.xlen) << c.name;
        // The second pass hands over a filled header with a raw element and asks for no xlen. Do
        // not add a udh_free for given: the failed parse has released it, and a second free would
        // corrupt the heap.
        udh_t *given = make({1, 2, 1, 5, 3, 4});
        given->fields = pbuf_create(0, 0, udhfield_free);
        pbuf_append(given->fields, udhfield_create(6, "x", 1));
        EXPECT_EQ(udh_parse(given, c.bytes.data(), nullptr, maxlen), nullptr) << c.name;
    }
    int xlen = -7;
    EXPECT_EQ(udh_parse(nullptr, nullptr, &xlen, 10), nullptr);
    EXPECT_EQ(xlen, 0);
    // With a limit of 0 there is not even a length octet to read, unlike the valid "00" header,
    // which needs a limit of 1.
    EXPECT_EQ(udh_parse(udh_create(0), "\x00", &xlen, 0), nullptr);
    EXPECT_EQ(udh_parse(udh_create(0), nullptr, nullptr, 5), nullptr);
}

TEST(Udh, OverlongRawElementsStayWellFormed)
{
    // Ports and concatenation take 6 + 5 = 11 octets. The 200-byte element with its type and
    // length octets adds 202, making 213. Another 62 would give 275, more than one length octet
    // can express, but the last element's 3 bring it to 216.
    udh_t *u = make({1, 2, 1, 5, -1, 2948});
    u->fields = pbuf_create(0, 0, udhfield_free);
    std::string big(200, 'a');
    pbuf_append(u->fields, udhfield_create(6, big.data(), (int)big.size()));
    pbuf_append(u->fields, udhfield_create(7, big.data(), 60)); // no room left
    pbuf_append(u->fields, udhfield_create(7, "b", 1));          // fits
    std::string h = unhex(generate(u));
    ASSERT_LE(h.size(), 256u);
    // The cast keeps a length octet above 127 from turning negative where char is signed.
    EXPECT_EQ((unsigned char)h[0] + 1, (int)h.size());
    int xlen = 0;
    udh_t *back = udh_parse(nullptr, h.data(), &xlen, (int)h.size());
    ASSERT_NE(back, nullptr); // still a valid header
    EXPECT_EQ(xlen, (int)h.size());
    // The element without room is left out and the one after it is still written. Ports and
    // concatenation are parsed into their own members and do not count here.
    EXPECT_EQ(pbuf_size(back->fields), 2);
    udh_free(back);
    udh_free(u);
}

TEST(Udh, CdmaForm)
{
    vbuf_t v;
    vbuf_init0(&v);
    // This form is bare: no length octet, no element types, and the source port comes before the
    // destination, the reverse of the ports element.
    udh_t *u = make({-1, -1, -1, 5, 1, 2});
    udh_generate_cdma(u, &v);
    EXPECT_EQ(hex(std::string(v.ptr, v.len)), "00010002");
    EXPECT_EQ(u->concatmax, 1); // unset segment values become 1
    EXPECT_EQ(u->concatseq, 1);
    u->concatseq = 2;
    // The buffer still holds the 4 bytes from the first segment, so a length of 0 also shows that
    // it gets cleared.
    udh_generate_cdma(u, &v);
    EXPECT_EQ(v.len, 0u); // later segments carry nothing
    udh_t *noports = make({1, 2, 1, 5, -1, -1});
    udh_generate_cdma(noports, &v);
    EXPECT_EQ(v.len, 0u);
    udh_generate_cdma(nullptr, &v);
    EXPECT_EQ(v.len, 0u);
    vbuf_freeptr(&v);

    // reading: only the first segment carries ports
    std::string b = unhex("0B8423F0") + "text";
    int xlen = -1;
    // The part number must be in the header before the call, because it decides whether the
    // leading bytes are ports or already text. The same bytes are read both ways below.
    udh_t *first = make({-1, 3, 1, 5, -1, -1});
    ASSERT_EQ(udh_parse_cdma(first, b.data(), &xlen, (int)b.size()), first);
    EXPECT_EQ(xlen, 4);
    EXPECT_EQ(first->sourceport, 2948);
    EXPECT_EQ(first->destport, 9200);
    udh_t *later = make({-1, 3, 2, 5, -1, -1});
    ASSERT_EQ(udh_parse_cdma(later, b.data(), &xlen, (int)b.size()), later);
    // Part 2 consumes nothing, so its text begins at the first byte and the ports stay unset.
    EXPECT_EQ(xlen, 0);
    EXPECT_EQ(later->sourceport, -1);

    // failures free the header
    EXPECT_EQ(udh_parse_cdma(first, b.data(), &xlen, 3), nullptr);
    EXPECT_EQ(udh_parse_cdma(later, nullptr, &xlen, 8), nullptr);
    // Unlike udh_parse, a null header is an error here and no new one is made.
    EXPECT_EQ(udh_parse_cdma(nullptr, b.data(), &xlen, 8), nullptr);
    udh_free(u);
    udh_free(noports);
}

// ---- cross-check against an independent decoder -------------------------------------

const char *kGammuScript = R"PY(
import sys
import gammu

def decode(udh):
    ud = udh + b"hi"
    pdu = (bytes([0x00, 0x44, 0x0B, 0x91]) + bytes.fromhex("4467214365F7")
           + bytes([0x00, 0x04]) + bytes.fromhex("42103021000000") + bytes([len(ud)]) + ud)
    d = gammu.DecodePDU(pdu)
    u = d["UDH"]
    print(u["Text"].hex().upper(), u["ID8bit"], u["ID16bit"], u["AllParts"], u["PartNumber"],
          d["Text"].decode("latin-1"))

if sys.argv[1] == "decode":
    for h in sys.argv[2:]:
        decode(bytes.fromhex(h))
else:
    kind = "ConcatenatedTextLong16bit" if sys.argv[1] == "gen16" else "ConcatenatedTextLong"
    info = {"Class": -1, "Unicode": False, "Entries": [{"ID": kind, "Buffer": "x" * 400}]}
    for m in gammu.EncodeSMS(info):
        print(m["UDH"]["Text"].hex().upper())
)PY";

// Writes the Python script to a temporary directory before each test, since GoogleTest builds a
// new fixture object every time. The script either decodes the headers given as arguments, one
// output line each, or prints the headers gammu makes for a 400-character text.
class UdhGammu : public ::testing::Test {
protected:
    void SetUp() override
    {
        script_ = dir_.file("udh.py");
        ASSERT_TRUE(zorvtest::write_file(script_, kGammuScript));
        int st = -1;
        // Probes the import itself, so a machine lacking Python or the module skips these tests
        // instead of failing them.
        zorvtest::run_command("/usr/bin/python3 -c 'import gammu' 2>/dev/null", &st);
        if (st != 0)
            GTEST_SKIP() << "python3-gammu is not installed";
    }
    // Returns the script's output split into lines. A non-zero exit is recorded as a failure but
    // the lines are still returned, so callers check the count before indexing.
    std::vector<std::string> run(const std::string &args)
    {
        int st = -1;
        std::string out = zorvtest::run_command("/usr/bin/python3 " + script_ + " " + args, &st);
        EXPECT_EQ(st, 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    zorvtest::TempDir dir_;
    std::string script_;
};

TEST_F(UdhGammu, DecodesWhatWeGenerate)
{
    struct Case {
        Values v;
        // Has to match the script's print call exactly, spaces included. The reference appears in
        // the column for its width and the other column shows -1.
        const char *want; // gammu: header, 8-bit ref, 16-bit ref, parts, part, text
    } cases[] = {
        {{255, 3, 2, 5, -1, -1}, "050003FF0302 255 -1 3 2 hi"},
        {{7, 5, 5, 5, -1, -1}, "050003070505 7 -1 5 5 hi"},
        {{256, 3, 2, 5, -1, -1}, "06080401000302 -1 256 3 2 hi"},
        {{0xBEEF, 9, 1, 5, -1, -1}, "060804BEEF0901 -1 48879 9 1 hi"},
        // ports with concatenation: gammu knows this layout for WAP push
        {{255, 3, 2, 5, 9200, 2948}, "0B05040B8423F00003FF0302 255 -1 3 2 hi"},
        // ports alone: gammu does not name them, but the framing must hold
        {{-1, -1, -1, 5, 9200, 2948}, "0605040B8423F0 -1 -1 -1 -1 hi"},
        {{-1, -1, -1, 4, 6, 5}, "0404020506 -1 -1 -1 -1 hi"},
    };
    std::string args = "decode";
    for (const auto &c : cases) {
        udh_t *u = make(c.v);
        // Each row must produce a non-empty header: an empty one would vanish among the spaces and
        // shift the later results against their rows.
        args += " " + generate(u);
        udh_free(u);
    }
    auto lines = run(args);
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i], cases[i].want);
}

TEST_F(UdhGammu, ParsesWhatGammuGenerates)
{
    for (const char *kind : {"gen8", "gen16"}) {
        auto lines = run(kind);
        // Fewer than two lines would mean the text was not split, leaving no concatenation to
        // check.
        ASSERT_GE(lines.size(), 2u) << kind;
        // Gammu picks the reference, so its value cannot be written down in advance. The first
        // part supplies it and the following parts must agree.
        int ref = -1;
        for (size_t i = 0; i < lines.size(); i++) {
            int xlen = 0;
            udh_t *u = parse_hex(lines[i], &xlen);
            ASSERT_NE(u, nullptr) << lines[i];
            EXPECT_EQ(xlen, (int)lines[i].size() / 2);
            EXPECT_EQ(u->concatmax, (int)lines.size());
            EXPECT_EQ(u->concatseq, (int)i + 1);
            if (i == 0)
                ref = u->concatref;
            EXPECT_EQ(u->concatref, ref);
            // same bytes back (a 16-bit reference below 256 is written in 8 bits)
            if (std::string(kind) == "gen8" || ref > 255) {
                EXPECT_EQ(generate(u), lines[i]) << kind;
            }
            udh_free(u);
        }
    }
}

} // namespace
