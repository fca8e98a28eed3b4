/*
 * Checks hmac_md5 against published vectors, against the rule that a key over 64 bytes is replaced
 * by its MD5 digest, and against the openssl command line. The tests go through hmac, which turns
 * the 16 raw bytes into 32 lowercase hex digits, so results compare as text with literals and with
 * openssl's output.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hmac-md5.h"
#include "md5.h"
#include "testutil.h"

namespace {

std::string hexof(const std::string &s)
{
    static const char x[] = "0123456789abcdef";
    std::string r;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xaf gives x[10]
    // and x[15], "af".
    for (unsigned char c : s) {
        r += x[c >> 4];
        r += x[c & 15];
    }
    return r;
}

std::string hmac(const std::string &text, const std::string &key)
{
    unsigned char out[16];
    hmac_md5(text.data(), (int)text.size(), key.data(), (int)key.size(), out);
    // The length is explicit because a MAC may contain zero bytes.
    return hexof(std::string((char *)out, 16));
}

// RFC 2104 and the HMAC-MD5 cases of RFC 2202.
TEST(HmacMd5, RfcTestVectors)
{
    std::string k25;
    for (int i = 1; i <= 25; i++)
        k25.push_back((char)i);
    struct {
        std::string key, text;
        const char *mac;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {k25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hmac(c.text, c.key), c.mac) << c.text;
}

TEST(HmacMd5, KeyLongerThanABlockIsItsDigest)
{
    // 65 is the shortest length that gets hashed.
    for (size_t len : {65u, 100u, 1000u}) {
        std::string key(len, '\0');
        for (size_t i = 0; i < len; i++)
            key[i] = (char)(i * 7 + 1);
        MD5_CTX ctx;
        unsigned char d[16];
        MD5Init(&ctx);
        MD5Update(&ctx, key.data(), (unsigned)key.size());
        MD5Final(d, &ctx);
        EXPECT_EQ(hmac("text", key), hmac("text", std::string((char *)d, 16))) << len;
    }
    // A 63-byte key is padded with a zero, so the two MACs would match only if the 64th byte were
    // ignored.
    std::string key64(64, 'k');
    EXPECT_NE(hmac("text", key64), hmac("text", key64.substr(0, 63))) << "64 bytes are used as is";
}

TEST(HmacMd5, GoldenAgainstOpenssl)
{
    zorvtest::TempDir dir;
    // The fixed seed repeats the same data on every run; key lengths of 1 to 130 fall on both
    // sides of the 64-byte block, and texts may be empty.
    std::mt19937 rng(9);
    std::string script, expected;
    for (int i = 0; i < 30; i++) {
        std::string key(1 + rng() % 130, '\0'), text(rng() % 300, '\0');
        for (auto &c : key)
            c = (char)rng();
        for (auto &c : text)
            c = (char)rng();
        std::string name = dir.file("t" + std::to_string(i));
        ASSERT_TRUE(zorvtest::write_file(name, text));
        // Random key bytes can be zeros, quotes or newlines, which a shell line can't carry, hence
        // hex. With -r each output line is the digest, " *" and the file name.
        script += "openssl dgst -md5 -mac HMAC -macopt hexkey:" + hexof(key) + " -r " + name + "\n";
        expected += hmac(text, key) + " *" + name + "\n";
    }
    // the plain text-key form as well
    std::string name = dir.file("cram");
    ASSERT_TRUE(zorvtest::write_file(name, "<1896.697170952@postoffice.example.net>"));
    script += "openssl dgst -md5 -hmac tanstaaftanstaaf -r " + name + "\n";
    expected += hmac("<1896.697170952@postoffice.example.net>", "tanstaaftanstaaf") + " *" + name + "\n";
    ASSERT_TRUE(zorvtest::write_file(dir.file("run.sh"), script));
    int st = -1;
    std::string theirs = zorvtest::run_command("sh " + dir.file("run.sh"), &st);
    // The shell returns only its last command's status; an earlier openssl failure shows up as a
    // missing line in the comparison below.
    ASSERT_EQ(st, 0);
    EXPECT_EQ(theirs, expected);
    // the CRAM-MD5 example of RFC 2195
    EXPECT_EQ(hmac("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf"),
              "b913a602c7eda7a495b4e6e7334d3890");
}

} // namespace
