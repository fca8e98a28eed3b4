// What the SMPP module's files share: a buffer's text as a string and a
// buffer set to a text, the command predicates, and the wait for an answer
// that must be out before a session ends.
#ifndef ZORV_SMPP_INTERNAL_H
#define ZORV_SMPP_INTERNAL_H

#include <string>

#include "smpp-op.h"
#include "vbuf.h"

struct connectorthread_t;

// The answer to a refused bind is out: the session ends, on either driver.
void smpp_end_refused_login(connectorthread_t *ct);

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

inline bool is_response(unsigned int id)
{
    return (id & SMPP_RESP) != 0;
}

inline bool is_bind_request(unsigned int id)
{
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER ||
           id == SMPP_BIND_TRANSCEIVER;
}

} // namespace

#endif
