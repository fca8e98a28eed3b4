// The recording helpers of the doubles: each double records its call with
// its arguments as text (neighbours().calls) and answers what the test set
// for its function, or its own default.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "neighbours.h"
#include "vbuftype.h"

namespace zorvtest::recorder {

// marks "no answer set": the double then gives its own default
constexpr intptr_t kUnset = INTPTR_MIN;

inline std::string arg(const char *s)
{
    return s ? "\"" + std::string(s) + "\"" : "NULL";
}
inline std::string arg(const vbuf_t *v)
{
    return v && v->ptr ? "\"" + std::string(v->ptr, v->len) + "\"" : "NULL";
}
inline std::string arg(long long v)
{
    return std::to_string(v);
}
inline std::string arg(int v)
{
    return std::to_string(v);
}
template <class T> std::string arg(T *p)
{
    char b[32];
    snprintf(b, sizeof b, "%p", (const void *)p);
    return b;
}
template <class R, class T> std::string arg(R (*f)(T *, void *))
{
    return f ? "func" : "NULL";
}

// Records the call; the answer set for it, or dflt.
template <class... A> intptr_t rec(const char *func, intptr_t dflt, A... a)
{
    std::string s;
    int n = 0;
    ((s += (n++ ? ", " : "") + arg(a)), ...);
    intptr_t v = neighbours().call(func, s);
    return v == kUnset ? dflt : v;
}

template <class T, class... A> T *recp(const char *func, A... a)
{
    return (T *)rec(func, 0, a...);
}

// Records the call; true with *out when the test set an answer for it.
template <class... A> bool answered(const char *func, intptr_t *out, A... a)
{
    intptr_t v = rec(func, kUnset, a...);
    if (v == kUnset)
        return false;
    *out = v;
    return true;
}

} // namespace zorvtest::recorder
