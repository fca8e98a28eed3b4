#include "wildcard.h"

#include "log.h"

namespace {

// How many pattern bytes the set at p ('[' ...) spans, 0 when it has no
// closing ']' (the '[' is then an ordinary character, as in the shell).
// *matched tells whether c belongs to it. Never reads past the pattern's
// terminating NUL.
int set(const char *p, char c, bool *matched)
{
    const char *q = p + 1;
    bool negate = false;
    if (*q == '!') {
        negate = true;
        q++;
    }
    const char *first = q;
    bool found = false;
    signed char sc = (signed char)c;
    for (;;) {
        if (*q == '\0')
            return 0;
        if (*q == ']' && q != first)
            break;
        signed char a = (signed char)q[0];
        if (q[1] == '-' && q[2] != '\0' && q[2] != ']' && a < (signed char)q[2]) {
            signed char b = (signed char)q[2];
            if (sc >= a && sc <= b)
                found = true;
            q += 3;
        } else {
            if (sc == a)
                found = true;
            q++;
        }
    }
    *matched = found != negate;
    return (int)(q + 1 - p);
}

// Pattern bytes consumed when the single pattern element at p matches the
// (non-NUL) character c; 0 when it does not.
int match_one(const char *p, char c)
{
    switch (*p) {
    case '\0':
        return 0;
    case '?':
        return 1;
    case '[': {
        bool matched = false;
        int n = set(p, c, &matched);
        if (n > 0)
            return matched ? n : 0;
        return c == '[' ? 1 : 0;
    }
    default:
        return *p == c ? 1 : 0;
    }
}

// Glob matching that backtracks only to the last '*': a later '*' can
// cover whatever an earlier one would have, so this decides the same
// language as trying every split, in time proportional to pattern length
// times string length instead of exponential in the number of stars.
bool wildcardfit(const char *p, const char *s)
{
    const char *star_p = nullptr; // pattern just after the last '*'
    const char *star_s = nullptr; // string position that '*' was last tried at
    while (*s) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (!*p)
                return true;
            star_p = p;
            star_s = s;
            continue;
        }
        int n = match_one(p, *s);
        if (n > 0) {
            p += n;
            s++;
        } else if (star_p) {
            p = star_p;
            s = ++star_s;
        } else {
            return false;
        }
    }
    while (*p == '*')
        p++;
    return *p == '\0';
}

} // namespace

extern "C" {

int xstr_wildcardmatch(const char *pattern, const char *str)
{
    if (!pattern || !str)
        return 0;
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern, str);
    int ret = wildcardfit(pattern, str) ? 1 : 0;
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
    return ret;
}

} // extern "C"
