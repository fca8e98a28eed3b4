// The small text helpers the SMPP message files (smpp-in.cpp, smpp-out.cpp,
// smpp-dlr.cpp) share: a buffer's text as a string and a buffer set to a
// text.
#ifndef ZORV_SMPP_INTERNAL_H
#define ZORV_SMPP_INTERNAL_H

#include <string>

#include "vbuf.h"

namespace {

// the buffer's text, embedded NULs included; empty for none
inline std::string text_of(const vbuf_t *v)
{
    return v && v->ptr ? std::string(v->ptr, v->len) : std::string();
}

// the buffer holds exactly the text; empty for none or len <= 0
inline void set_text(vbuf_t *v, const char *text, int len)
{
    vbuf_init(v);
    if (text && len > 0)
        vbuf_append2(v, text, len);
}

} // namespace

#endif
