// Delete messages for the next hop, made for the cancel searches.
#include "connectordelete.h"

#include "connector.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "qap.h"
#include "queue.h"
#include "vbuf.h"

extern "C" {

// Builds the entry from connector_createqe and fills it from the stored reference; the caller owns
// the result. A null result means either a reference without a keyword or a failed creation.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, const dlr_messageinfo_t *ref, int ton,
                                      int npi)
{
    if (!ref || !ref->keyword || !*ref->keyword)
        return nullptr;
    QE *qe = connector_createqe(cc);
    if (!qe)
        return nullptr;
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_DELETE);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    if (ref->destaddr)
        vbuf_append(&dst, ref->destaddr);
    // Both values at -1 mean no source is given: src stays empty and neither source option is set
    // here. One -1 alone still takes this branch.
    if (!(ton == -1 && npi == -1)) {
        if (ref->sourceaddr)
            vbuf_append(&src, ref->sourceaddr);
        qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRTON, ton);
        qe_option_replaceint(qe, QAP_OPTION_SOURCEADDRNPI, npi);
    }
    // The buffers are only inputs here, so they are released right after.
    connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_option_replace(qe, QAP_OPTION_MESSAGEID, ref->keyword);
    return qe;
}

} // extern "C"
