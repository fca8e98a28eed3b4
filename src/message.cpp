/*
 * Allocates and releases the record of one message: creation puts explicit "not set" values over
 * the zeros of the allocation, and release covers the strings, buffers, options and PDU list the
 * record owns.
 */
#include "message.h"

#include <climits>

#include "memory.h"
#include "vbuf.h"

namespace {

// Returns the embedded buffers by index and null past the last one, which ends the loops in
// message_create and message_destroy. A buffer left out of this table would be neither initialised
// nor released.
vbuf_t *message_vbufs(message_t *m, int i)
{
    vbuf_t *all[] = {&m->sourceaddr, &m->destaddr,     &m->message, &m->udh,
                     &m->keyword,    &m->messageid_in, &m->username};
    return i < (int)(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

} // namespace

extern "C" {

message_t *message_create(void)
{
    message_t *m = (message_t *)zorv_calloc(1, sizeof(message_t));
    m->concatsmsmax = -1;
    m->concatsmsref = -1;
    m->concatsmsseq = -1;
    m->destaddr_npi = QAP_ADDRNPI_NOT_SET;
    m->destaddr_ton = QAP_ADDRTON_NOT_SET;
    m->destport = -1;
    m->sourceaddr_npi = QAP_ADDRNPI_NOT_SET;
    m->sourceaddr_ton = QAP_ADDRTON_NOT_SET;
    m->sourceport = -1;
    m->vp = INT_MIN;
    qap_oh_init(&m->oh, 8);
    for (int i = 0; vbuf_t *v = message_vbufs(m, i); i++)
        vbuf_init0(v);
    return m;
}

void message_destroy(message_t *m)
{
    if (!m)
        return;
    zorv_free(m->id);
    zorv_free(m->receipt);
    zorv_free(m->itemid);
    m->id = m->receipt = m->itemid = nullptr;
    for (int i = 0; vbuf_t *v = message_vbufs(m, i); i++)
        vbuf_freeptr(v);
    qap_oh_destroy(&m->oh);
    pbuf_free(m->pdus);
    m->pdus = nullptr;
    // qe and mmsbody belong to the message entry
}

void message_free(void *p)
{
    message_t *m = (message_t *)p;
    if (!m)
        return;
    message_destroy(m);
    zorv_free(m);
}

} // extern "C"
