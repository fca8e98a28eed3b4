// Decimal amounts held as an integer part and billionths, so that sums and
// products of charges stay exact.
#include "amount.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "vbuf.h"

namespace {

constexpr int64_t BILLION = 1000000000;

bool fits_int(int64_t v)
{
    return v >= INT_MIN && v <= INT_MAX;
}

} // namespace

extern "C" {

int amount_parseptr(amount_t *amount, const char *text)
{
    if (!amount)
        return -1;
    amount->i = 0;
    amount->d = 0;
    if (!text)
        return 0;
    char *end = nullptr;
    errno = 0;
    long whole = strtol(text, &end, 10);
    // A credit of more than 2^31 units cut to 32 bits would be a different
    // credit: refused rather than wrapped.
    if (errno == ERANGE || !fits_int(whole))
        return -1;
    amount->i = (int)whole;
    if (*end != '.')
        return 0;
    const char *p = text;
    while (isspace((unsigned char)*p))
        p++;
    bool negative = *p == '-';
    // Digits only: strtol would also take a sign or blanks here, and
    // "1.-5" would become an amount whose parts disagree in sign.
    const char *frac = end + 1;
    int64_t value = 0;
    int count = 0;
    while (isdigit((unsigned char)frac[count])) {
        if (count == 9)
            return -1; // amount keeps its integer part and fraction 0
        value = value * 10 + (frac[count] - '0');
        count++;
    }
    for (int c = count; c < 9; c++)
        value *= 10;
    amount->d = (int)(negative ? -value : value);
    return 0;
}

int amount_parse(amount_t *amount, const vbuf_t *text)
{
    if (!amount)
        return -1;
    return amount_parseptr(amount, text ? vbuf_notnull(text) : nullptr);
}

int amount_neg(amount_t *amount)
{
    if (!amount || amount->i == INT_MIN)
        return -1;
    amount->i = -amount->i;
    amount->d = -amount->d;
    return 0;
}

int amount_add(amount_t *sum, const amount_t *amount)
{
    if (!sum || !amount)
        return -1;
    int64_t t = ((int64_t)sum->i * BILLION + sum->d) + ((int64_t)amount->i * BILLION + amount->d);
    if (!fits_int(t / BILLION))
        return -1;
    sum->i = (int)(t / BILLION);
    sum->d = (int)(t % BILLION);
    return 0;
}

int amount_multiply(const amount_t *amount, int factor, amount_t *result)
{
    if (!amount) {
        if (result)
            result->i = result->d = 0;
        return -1;
    }
    if (!result)
        return -1;
    if (factor == 0) {
        result->i = result->d = 0;
        return 0;
    }
    int64_t p = (int64_t)amount->d * factor;
    int64_t whole = (int64_t)amount->i * factor + p / BILLION;
    if (!fits_int(whole))
        return -1;
    result->i = (int)whole;
    result->d = (int)(p % BILLION);
    return 0;
}

int amount_cmp(const amount_t *amount, int i, int d)
{
    if (!amount)
        return 0;
    if (amount->i != i)
        return amount->i < i ? -1 : 1;
    if (amount->d != d)
        return amount->d < d ? -1 : 1;
    return 0;
}

} // extern "C"
