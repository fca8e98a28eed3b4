// Punycode, following the sample implementation of RFC 3492 closely: all
// arithmetic is unsigned 32-bit, and every step that could wrap is checked
// before it is taken.
#include "punycode.h"

#include <cstring>

namespace {

constexpr punycode_uint base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
constexpr punycode_uint initial_bias = 72, initial_n = 0x80;
constexpr char delimiter = '-';
constexpr punycode_uint maxint = 0xffffffffu;

bool basic(punycode_uint cp)
{
    return cp < 0x80;
}

// 26-35 for "0"-"9", 0-25 for letters of either case, base for anything
// else
punycode_uint decode_digit(punycode_uint cp)
{
    if (cp - 48 < 10)
        return cp - 22;
    if (cp - 65 < 26)
        return cp - 65;
    if (cp - 97 < 26)
        return cp - 97;
    return base;
}

// 0-25 to "a"-"z" ("A"-"Z" with flag), 26-35 to "0"-"9"
char encode_digit(punycode_uint d, bool flag)
{
    if (d < 26)
        return (char)((flag ? 'A' : 'a') + d);
    return (char)('0' + (d - 26));
}

// a basic letter forced to upper case with flag, else to lower case; other
// basic code points unchanged
char encode_basic(punycode_uint bcp, bool flag)
{
    if (bcp - 97 < 26)
        bcp -= 32;
    if (!flag && bcp - 65 < 26)
        bcp += 32;
    return (char)bcp;
}

bool flagged(punycode_uint bcp)
{
    return bcp - 65 < 26;
}

punycode_uint threshold(punycode_uint k, punycode_uint bias)
{
    return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
}

// bias adaptation (RFC 3492 section 6.1)
punycode_uint adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime)
{
    delta = firsttime ? delta / damp : delta >> 1;
    delta += delta / numpoints;
    punycode_uint k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base)
        delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
}

} // namespace

extern "C" {

enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint *input,
                                     const unsigned char *case_flags, punycode_uint *output_length,
                                     char *output)
{
    const punycode_uint max_out = *output_length;
    punycode_uint out = 0;
    // a value beyond Unicode is no code point: its label would not read back
    for (punycode_uint j = 0; j < input_length; ++j)
        if (input[j] > 0x10FFFF)
            return punycode_bad_input;
    for (punycode_uint j = 0; j < input_length; ++j) {
        if (!basic(input[j]))
            continue;
        // room for this one and the delimiter after the basic part
        if (max_out - out < 2)
            return punycode_big_output;
        output[out++] = case_flags ? encode_basic(input[j], case_flags[j] != 0) : (char)input[j];
    }
    punycode_uint h = out;
    const punycode_uint b = out;
    if (b > 0)
        output[out++] = delimiter;
    punycode_uint n = initial_n, delta = 0, bias = initial_bias;
    while (h < input_length) {
        punycode_uint m = maxint;
        for (punycode_uint j = 0; j < input_length; ++j)
            if (input[j] >= n && input[j] < m)
                m = input[j];
        if (m - n > (maxint - delta) / (h + 1))
            return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (punycode_uint j = 0; j < input_length; ++j) {
            if (input[j] < n && ++delta == 0)
                return punycode_overflow;
            if (input[j] != n)
                continue;
            punycode_uint q = delta;
            for (punycode_uint k = base;; k += base) {
                if (out >= max_out)
                    return punycode_big_output;
                punycode_uint t = threshold(k, bias);
                if (q < t)
                    break;
                output[out++] = encode_digit(t + (q - t) % (base - t), false);
                q = (q - t) / (base - t);
            }
            output[out++] = encode_digit(q, case_flags && case_flags[j]);
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        if (++delta == 0)
            return punycode_overflow;
        ++n;
    }
    *output_length = out;
    return punycode_success;
}

enum punycode_status punycode_decode(punycode_uint input_length, const char *input,
                                     punycode_uint *output_length, punycode_uint *output,
                                     unsigned char *case_flags)
{
    const punycode_uint max_out = *output_length;
    // the basic part: everything before the last delimiter
    punycode_uint b = 0;
    for (punycode_uint j = 0; j < input_length; ++j)
        if (input[j] == delimiter)
            b = j;
    if (b > max_out)
        return punycode_big_output;
    punycode_uint out = 0;
    for (punycode_uint j = 0; j < b; ++j) {
        const punycode_uint c = (unsigned char)input[j];
        if (!basic(c))
            return punycode_bad_input;
        if (case_flags)
            case_flags[out] = flagged(c);
        output[out++] = c;
    }
    punycode_uint n = initial_n, i = 0, bias = initial_bias;
    for (punycode_uint in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
        const punycode_uint oldi = i;
        punycode_uint w = 1;
        for (punycode_uint k = base;; k += base) {
            if (in >= input_length)
                return punycode_bad_input;
            const punycode_uint digit = decode_digit((unsigned char)input[in++]);
            if (digit >= base)
                return punycode_bad_input;
            if (digit > (maxint - i) / w)
                return punycode_overflow;
            i += digit * w;
            const punycode_uint t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > maxint / (base - t))
                return punycode_overflow;
            w *= base - t;
        }
        bias = adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > maxint - n)
            return punycode_overflow;
        n += i / (out + 1);
        i %= out + 1;
        // beyond Unicode is no code point: the encoder writes no label for
        // one, and readers of domain names refuse it
        if (n > 0x10FFFF)
            return punycode_bad_input;
        if (out >= max_out)
            return punycode_big_output;
        if (case_flags) {
            memmove(case_flags + i + 1, case_flags + i, out - i);
            case_flags[i] = flagged((unsigned char)input[in - 1]);
        }
        memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}

} // extern "C"
