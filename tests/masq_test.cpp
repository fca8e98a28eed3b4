// zorv-real: masq
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "masq.h"

namespace {

struct Result {
    int rc;
    std::string text;
};

Result masq(const std::string &key, const std::string &in, int room = 64)
{
    std::string out(room > 0 ? (size_t)room : 0, '\0');
    int len = room;
    int rc = masquerade(key.c_str(), in.data(), (int)in.size(), out.data(), &len);
    return {rc, rc == 0 ? out.substr(0, (size_t)len) : ""};
}

Result unmasq(const std::string &key, const std::string &in, int room = 64)
{
    std::string out(room > 0 ? (size_t)room : 0, '\0');
    int len = room;
    int rc = demasquerade(key.c_str(), in.data(), (int)in.size(), out.data(), &len);
    return {rc, rc == 0 ? out.substr(0, (size_t)len) : ""};
}

// The encoded forms are what peers already hold and hand back: fixed
// vectors, worked out by hand from the key's rotation and mask.
TEST(Masq, EncodingsAreStableAndRestore)
{
    struct Case {
        const char *key, *digits, *masked;
    } cases[] = {
        // '@' has its low five bits 0: XOR alone (mask "AAAA" = 0x41414141)
        {"@AAAA", "123456789", "91176144980"},
        // 13 digits: a full chunk of 9, then '4' and the last 4 digits
        {"@AAAA", "4915112345678", "154419929941094801263"},
        // 11 digits become 21 characters: 10, the count '2', 10; leading
        // zeros of each chunk survive. A key character of 0x80 or above
        // sets every bit above its own byte (mask 0xFFFFE978), rotation 11.
        {"Kx\xe9yz", "00491511234", "281874674624294900088"},
        // 9 digits become 11 characters: the count '9', then 10 digits
        {"Kx\xe9yz", "000000001", "94294959480"},
        {"aBCDE", "5", "11162101576"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.digits);
        Result m = masq(c.key, c.digits);
        EXPECT_EQ(m.rc, 0);
        EXPECT_EQ(m.text, c.masked);
        EXPECT_EQ((int)m.text.size(), MASQ_ENCODED_LENGTH((int)strlen(c.digits)));
        Result u = unmasq(c.key, c.masked);
        EXPECT_EQ(u.rc, 0);
        EXPECT_EQ(u.text, c.digits);
    }
}

TEST(Masq, EveryLengthRoundTrips)
{
    const std::string digits = "0012345678901234567890987654321000";
    for (size_t n = 1; n <= digits.size(); n++) {
        SCOPED_TRACE(n);
        std::string in = digits.substr(0, n);
        Result m = masq("zK3#q", in);
        ASSERT_EQ(m.rc, 0);
        EXPECT_EQ(m.text.size(), 10 * ((n + 8) / 9) + 1);
        EXPECT_EQ(unmasq("zK3#q", m.text).text, in);
    }
}

TEST(Masq, RoomIsCheckedAndTheOutputTerminated)
{
    // the caller's room: prefix + (n - 1) / 9 * 10 + 12 holds the text and a NUL
    Result exact = masq("@AAAA", "123456789", 11);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.text, "91176144980");
    EXPECT_EQ(masq("@AAAA", "123456789", 10).rc, -3);
    EXPECT_EQ(masq("@AAAA", "1234567890", 20).rc, -3);

    char out[16];
    memset(out, 'X', sizeof out);
    int len = sizeof out;
    ASSERT_EQ(masquerade("@AAAA", "123456789", 9, out, &len), 0);
    EXPECT_EQ(len, 11);
    EXPECT_STREQ(out, "91176144980");

    EXPECT_EQ(unmasq("@AAAA", "91176144980", 9).rc, 0);
    EXPECT_EQ(unmasq("@AAAA", "91176144980", 8).rc, -2);
    EXPECT_EQ(unmasq("@AAAA", "154419929941094801263", 12).rc, -2);
}

TEST(Masq, BadKeysAndInputAreRefused)
{
    struct Case {
        const char *what, *key, *in;
        int masq_rc, unmasq_rc;
    } cases[] = {
        {"key of 6", "ABCDEF", "123", -1, -1},
        // a short key would read past its end
        {"key of 4", "ABCD", "123", -1, -1},
        {"empty key", "", "123", -1, -1},
        // a chunk must begin with a digit
        {"letters", "@AAAA", "abc", -2, -2},
        {"second chunk", "@AAAA", "123456789+49", -2, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(masq(c.key, c.in).rc, c.masq_rc);
        EXPECT_EQ(unmasq(c.key, c.in).rc, c.unmasq_rc);
    }
    EXPECT_EQ(masquerade(nullptr, "1", 1, nullptr, nullptr), -1);
}

// A masqueraded address comes back from a peer, which may send anything.
TEST(Masq, TamperedRepliesAreRefused)
{
    const std::string good = "154419929941094801263"; // "4915112345678" under @AAAA
    ASSERT_EQ(unmasq("@AAAA", good).text, "4915112345678");
    auto with = [&](size_t pos, const std::string &s) {
        std::string t = good;
        return t.replace(pos, s.size(), s);
    };
    struct Case {
        const char *what;
        std::string reply;
    } cases[] = {
        {"count 0", with(10, "0")},
        {"count not a digit", with(10, ":")},
        {"letter in a chunk", with(3, "x")},
        {"blank in the last chunk", with(20, " ")},
        {"chunk of 2^32", with(0, "4294967296")},
        {"chunk above 2^32", with(0, "9999999999")},
        // the count of "10" lowered to 1: the restored value no longer fits
        {"value wider than its count", [] {
             std::string t = masq("@AAAA", "10").text;
             t[0] = '1';
             return t;
         }()},
        // a full chunk restores to 9 digits at most
        {"full chunk too wide", with(0, "0000000000")},
        {"one character short", good.substr(0, 20)},
        {"one character more", good + "1"},
        {"last chunk short", "5123"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unmasq("@AAAA", c.reply).rc, -2) << c.reply;
    }
    EXPECT_EQ(unmasq("@AAAA", "").rc, 0);
}

} // namespace
