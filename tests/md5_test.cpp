/*
 * Checks the MD5 code in three ways: against fixed digests of known strings, against itself when
 * the same bytes arrive in pieces, and against the openssl command. The helper md5() runs init,
 * update and final on a fresh context and returns lowercase hex. The other tests take that
 * one-shot result as their side of the comparison.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "md5.h"
#include "testutil.h"

namespace {

// High half of the byte first, so 0xd4 becomes "d4" and 16 bytes give 32 characters.
std::string hexdigest(const unsigned char d[16])
{
    static const char x[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

std::string md5(const std::string &data)
{
    MD5_CTX ctx;
    unsigned char out[16];
    MD5Init(&ctx);
    MD5Update(&ctx, data.data(), (unsigned)data.size());
    MD5Final(out, &ctx);
    return hexdigest(out);
}

TEST(Md5, Rfc1321TestSuite)
{
    struct {
        std::string in;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5(c.in), c.digest) << c.in;
}

// Fed in pieces of every size, across the 56- and 64-byte boundaries of the
// padding, the digest is that of the whole.
TEST(Md5, PiecesGiveTheDigestOfTheWhole)
{
    // The fixed seed gives the same bytes and cuts on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    // Padding adds at least 9 bytes (0x80 and a 64-bit length): 55 bytes still fit one 64-byte
    // block and 56 need a second. 119 and 120 are the same edge one block later.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 1000u}) {
        std::string data(len, '\0');
        for (auto &c : data)
            c = (char)rng();
        std::string whole = md5(data);
        for (int split = 0; split < 20; split++) {
            MD5_CTX ctx;
            MD5Init(&ctx);
            size_t pos = 0;
            while (pos < len) {
                // Ranges over 0 to 69: an empty update leaves pos where it is and must not change
                // the digest, and a piece above 64 covers more than a block.
                size_t n = std::min(len - pos, (size_t)(rng() % 70));
                MD5Update(&ctx, data.data() + pos, (unsigned)n);
                pos += n;
            }
            unsigned char out[16];
            MD5Final(out, &ctx);
            ASSERT_EQ(hexdigest(out), whole) << len;
            EXPECT_EQ(hexdigest(ctx.digest), whole) << "the context keeps the digest";
        }
    }
}

TEST(Md5, GoldenAgainstOpenssl)
{
    zorvtest::TempDir dir;
    std::mt19937 rng(8);
    std::string cmd = "cd " + dir.path() + " && openssl dgst -md5 -r";
    std::vector<std::string> mine;
    for (int i = 0; i < 40; i++) {
        // The first ten lengths run 0, 13, 26 up to 117, so the empty file is included; the others
        // are random, below 5000.
        std::string data(i < 10 ? (size_t)i * 13 : rng() % 5000, '\0');
        for (auto &c : data)
            c = (char)rng();
        std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(zorvtest::write_file(dir.file(name), data));
        cmd += " " + name;
        // The line format of "openssl dgst -r": digest, space, asterisk, file name. The names are
        // bare because the command changes into the directory first.
        mine.push_back(md5(data) + " *" + name + "\n");
    }
    int st = -1;
    std::string theirs = zorvtest::run_command(cmd, &st);
    ASSERT_EQ(st, 0);
    std::string ours;
    for (const auto &m : mine)
        ours += m;
    EXPECT_EQ(theirs, ours);
}

} // namespace
