/*
 * Parses a setting made of a number, an optional unit letter and an optional second number after a
 * colon, and maps unit letters to multipliers. The parser is a one-pass state machine that hands
 * back the unit letter without applying it. The caller passes that letter to the time or the size
 * function and does the multiplication itself.
 */
#include "dynconf.h"

#include <cstddef>

#include "log.h"

namespace {

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

} // namespace

extern "C" {

// For "10k:5" this gives vals 10 and 5, a count of 2 and unit 'k'. The outputs are written only on
// success, and each may be null.
int dynconf_parse_rotate_values(const char *kw, const char *ptr, int64_t vals[2], int *nvalsp,
                                char *unitp)
{
    if (!ptr)
        ptr = "";
    // unsigned: the first number has no overflow check and must wrap, not
    // be undefined
    uint64_t first = 0, second = 0;
    int count = 1;
    char unit = 0;
    int state = 0;
    size_t i = 0;
    bool error = false;
    for (; ptr[i] && !error; i++) {
        unsigned char c = (unsigned char)ptr[i];
        switch (state) {
        case 0: // before the first number
            if (is_digit(c)) {
                first = c - '0';
                state = 1;
            } else if (!is_space(c)) {
                error = true;
            }
            break;
        case 1: // first number
            if (is_digit(c)) {
                first = first * 10 + (c - '0');
            } else if (c == ':') {
                count = 2;
                state = 3;
            } else if (is_letter(c) || is_space(c)) {
                // A zero may stand alone or before a colon, but not before a unit or a space.
                if (first == 0) {
                    error = true;
                    break;
                }
                if (is_letter(c))
                    unit = (char)c;
                // A space also ends the unit's place, so "10k" parses but "10 k" fails at the 'k'.
                state = 2;
            } else {
                error = true;
            }
            break;
        case 2: // after the unit
            if (c == ':') {
                count = 2;
                state = 3;
            } else if (!is_space(c)) {
                error = true;
            }
            break;
        case 3: // before the second number
            if (is_digit(c)) {
                second = c - '0';
                state = 4;
            } else if (!is_space(c)) {
                error = true;
            }
            break;
        default: // second number
            // The test comes before the multiplication, so the largest value is 2147483649, beyond
            // a signed 32-bit int. Trailing spaces are errors here.
            if (is_digit(c) && second < 214748365)
                second = second * 10 + (c - '0');
            else
                error = true;
            break;
        }
        // Leaves before i advances, so i still indexes the rejected character: "10x5" is logged as
        // "10x***5".
        if (error)
            break;
    }
    if (error) {
        xlog(XLOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", "dynconf_parse_rotate_values",
             kw ? kw : "", (int)i, ptr, ptr + i);
        return -1;
    }
    // Input may end in any state: empty text yields 0 with a count of 1, and "10:" a second value
    // of 0 with a count of 2.
    if (vals) {
        vals[0] = (int64_t)first;
        vals[1] = (int64_t)second;
    }
    if (nvalsp)
        *nvalsp = count;
    if (unitp)
        *unitp = unit;
    return 0;
}

int dynconf_time_unit(int unit)
{
    switch (lower(unit)) {
    case 0:
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    case 'd':
        return 86400;
    case 'w':
        return 604800;
    default:
        xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", "dynconf_time_unit", unit);
        return 1;
    }
}

int dynconf_size_unit(int unit)
{
    switch (lower(unit)) {
    case 0:
        return 1;
    case 'k':
        return 1024;
    case 'm':
        return 1048576;
    case 'g':
        // Two gigabytes already overflow a 32-bit int, so widen before multiplying.
        return 1073741824;
    default:
        xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", "dynconf_size_unit", unit);
        return 1;
    }
}

} // extern "C"
