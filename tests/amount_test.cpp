/*
 * Runs the amount functions over tables of inputs and compares both the return code and the pair
 * they leave behind: an integer part and a count of billionths. Both parts carry the sign, so -1.5
 * is {-1, -500000000}, and -0.5 has its sign in the billionths alone. The show helpers turn actual
 * and expected pairs into the same text, so a mismatch prints both numbers. The last test chains
 * parsing, multiplying, adding and printing.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "amount.h"
#include "vbuf.h"

namespace {

struct Amt {
    int i, d;
};

std::string show(const amount_t &a)
{
    return "(" + std::to_string(a.i) + ", " + std::to_string(a.d) + ")";
}

std::string show(Amt a)
{
    return show(amount_t{a.i, a.d});
}

TEST(AmountParse, Texts)
{
    struct {
        const char *text;
        int rc;
        Amt want; // what the amount holds afterwards, success or not
    } cases[] = {
        {"12", 0, {12, 0}},
        {"0.0001", 0, {0, 100000}},
        {"-0.5", 0, {0, -500000000}},
        {"-1.5", 0, {-1, -500000000}},
        {"1.5", 0, {1, 500000000}},
        {"1.05", 0, {1, 50000000}},
        {"1.", 0, {1, 0}},
        {"7abc", 0, {7, 0}},
        {".5", 0, {0, 500000000}},
        {"  +3.25 EUR", 0, {3, 250000000}},
        {"abc", 0, {0, 0}},
        {"", 0, {0, 0}},
        {"1.123456789", 0, {1, 123456789}},
        {"2147483647.999999999", 0, {INT_MAX, 999999999}},
        {"-2147483648", 0, {INT_MIN, 0}},
        // ten decimals: the integer part stays, the fraction does not
        {"1.1234567891", -1, {1, 0}},
        // beyond 32 bits: refused, not cut to 705032704
        {"5000000000", -1, {0, 0}},
        {"2147483648", -1, {0, 0}},
        {"-2147483649", -1, {0, 0}},
        {"99999999999999999999", -1, {0, 0}},
        // the fraction is digits only: no sign of its own
        {"1.-5", 0, {1, 0}},
        {"-1. 5", 0, {-1, 0}},
    };
    for (const auto &c : cases) {
        // No row expects 77, so a parse that left the amount untouched would show. Refused texts
        // write too: "5000000000" leaves (0, 0).
        amount_t a = {77, 77};
        EXPECT_EQ(amount_parseptr(&a, c.text), c.rc) << c.text;
        EXPECT_EQ(show(a), show(c.want)) << c.text;
    }

    amount_t a = {5, 5};
    // Null text counts as empty text: the amount is reset and the call succeeds. Only a null
    // amount is an error, and amount_parse below follows the same rule for a null buffer.
    EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
    EXPECT_EQ(show(a), "(0, 0)");
    EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);

    vbuf_t *v = vbuf_createbuf("-2.25");
    EXPECT_EQ(amount_parse(&a, v), 0);
    EXPECT_EQ(show(a), "(-2, -250000000)");
    vbuf_destroy(v);
    EXPECT_EQ(amount_parse(&a, nullptr), 0);
    EXPECT_EQ(show(a), "(0, 0)");
    EXPECT_EQ(amount_parse(nullptr, nullptr), -1);
}

TEST(AmountArithmetic, AddMultiplyNegate)
{
    struct {
        Amt sum, add;
        int rc;
        Amt want;
    } adds[] = {
        {{1, 700000000}, {0, 500000000}, 0, {2, 200000000}},
        {{0, 500000000}, {-1, 0}, 0, {0, -500000000}},
        {{-1, -500000000}, {1, 500000000}, 0, {0, 0}},
        {{INT_MAX, 0}, {0, 999999999}, 0, {INT_MAX, 999999999}},
        {{INT_MIN, 0}, {0, -999999999}, 0, {INT_MIN, -999999999}},
        // the result would leave 32 bits: the sum stays as it was
        {{INT_MAX, 500000000}, {0, 500000000}, -1, {INT_MAX, 500000000}},
        {{2000000000, 0}, {2000000000, 0}, -1, {2000000000, 0}},
        {{INT_MIN, -500000000}, {0, -500000000}, -1, {INT_MIN, -500000000}},
    };
    for (const auto &c : adds) {
        // amount_add writes the result into its first argument, hence the copies. A carry moves
        // between the parts: 1.7 + 0.5 gives 1200000000 billionths, stored as {2, 200000000}.
        amount_t s = {c.sum.i, c.sum.d}, a = {c.add.i, c.add.d};
        EXPECT_EQ(amount_add(&s, &a), c.rc) << show(c.sum) << " + " << show(c.add);
        EXPECT_EQ(show(s), show(c.want)) << show(c.sum) << " + " << show(c.add);
    }

    struct {
        Amt a;
        int factor, rc;
        Amt want;
    } products[] = {
        {{0, 100000}, 3, 0, {0, 300000}},
        {{1, 500000000}, 3, 0, {4, 500000000}},
        {{-1, -500000000}, 3, 0, {-4, -500000000}},
        {{1, 500000000}, -3, 0, {-4, -500000000}},
        {{0, 999999999}, 2147483647, 0, {2147483644, 852516353}},
        {{5, 5}, 0, 0, {0, 0}},
        // 100000 x 30000 = 3e9 does not fit: the result stays
        {{100000, 0}, 30000, -1, {9, 9}},
        {{1, 0}, INT_MIN, 0, {INT_MIN, 0}},
        {{-1, 0}, INT_MIN, -1, {9, 9}},
        {{1, 999999999}, INT_MIN, -1, {9, 9}},
    };
    for (const auto &c : products) {
        // The {9, 9} start tells a refused product, which must leave the result alone, from a
        // written one. The largest fitting row is 0.999999999 x 2147483647 = 2147483647 -
        // 2.147483647 = 2147483644.852516353.
        amount_t a = {c.a.i, c.a.d}, r = {9, 9};
        EXPECT_EQ(amount_multiply(&a, c.factor, &r), c.rc) << show(c.a) << " x " << c.factor;
        EXPECT_EQ(show(r), show(c.want)) << show(c.a) << " x " << c.factor;
    }
    amount_t r = {9, 9};
    // A null amount clears the result to zero, unlike an overflow, which keeps it.
    EXPECT_EQ(amount_multiply(nullptr, 3, &r), -1);
    EXPECT_EQ(show(r), "(0, 0)");

    amount_t n = {-1, -500000000};
    EXPECT_EQ(amount_neg(&n), 0);
    EXPECT_EQ(show(n), "(1, 500000000)");
    // INT_MIN has no positive counterpart in 32 bits, so the negation is refused and n keeps its
    // value.
    n = {INT_MIN, 0};
    EXPECT_EQ(amount_neg(&n), -1);
    EXPECT_EQ(show(n), show(Amt{INT_MIN, 0}));

    // NULL arguments do nothing
    amount_t s = {1, 1};
    EXPECT_EQ(amount_add(&s, nullptr), -1);
    EXPECT_EQ(amount_add(nullptr, &s), -1);
    EXPECT_EQ(amount_neg(nullptr), -1);
    EXPECT_EQ(show(s), "(1, 1)");
}

TEST(AmountCompare, Order)
{
    struct {
        Amt a;
        int i, d, want;
    } cases[] = {
        {{1, 5}, 1, 6, -1},
        {{1, 5}, 0, 999999999, 1},
        {{1, 5}, 1, 5, 0},
        {{0, -500000000}, 0, 0, -1},
        {{-1, 0}, 0, -500000000, -1},
    };
    // The integer parts decide first and the billionths break a tie: -1 sorts below -0.5 because
    // -1 < 0.
    for (const auto &c : cases) {
        amount_t a = {c.a.i, c.a.d};
        EXPECT_EQ(amount_cmp(&a, c.i, c.d), c.want) << show(c.a);
    }
    // A null amount yields 0, the same answer as equality.
    EXPECT_EQ(amount_cmp(nullptr, 1, 0), 0);
}

// A charge parsed, multiplied by a part count, summed and printed comes
// out exact.
TEST(AmountArithmetic, ChargeRoundTrip)
{
    // 0.07 x 3 = 0.21, added twice gives 0.42. The steps use ASSERT because each one reads what
    // the step before it wrote.
    amount_t charge, total = {0, 0}, parts;
    ASSERT_EQ(amount_parseptr(&charge, "0.07"), 0);
    ASSERT_EQ(amount_multiply(&charge, 3, &parts), 0);
    ASSERT_EQ(amount_add(&total, &parts), 0);
    ASSERT_EQ(amount_add(&total, &parts), 0);
    vbuf_t *v = vbuf_create(0, 0);
    vbuf_appendamount(v, total);
    EXPECT_STREQ(vbuf_notnull(v), "0.42");
    vbuf_destroy(v);
}

} // namespace
