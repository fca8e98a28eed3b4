// Weak stand-ins of the UCP message handlers and operation builders until
// the module's own code provides them. The session works without them:
// log-in, keep-alive, operation 51 and every answer. A handler stand-in
// logs at ERROR and leaves its result undecided, which the session sends
// as a refusal (EC 03), so a peer never hears that a message or report
// was taken when it was not; a builder stand-in logs and fails the part.
// ucp_addmessage writes the plain form of the text (no character set
// conversion).
#include "charset.h"
#include "connector.h"
#include "log.h"
#include "queue.h"
#include "ucp-op.h"
#include "ucp.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

#define STANDIN __attribute__((weak))

namespace {

void missing(const char *fn, connectorchild_t *cc)
{
    CCLOG(cc, XLOG_ERROR, "%s: %s not available in this build\n", fn, cc_name(cc));
}

// the result code of a part that could not be built
constexpr int NOT_BUILT = 13;

} // namespace

extern "C" {

#define ZORV_UCP_BUILDER_STANDIN(name)                                                             \
    STANDIN int name(connectorthread_t *ct, qepdu_t *, ucp_op_t *)                                 \
    {                                                                                              \
        missing(#name, ct ? ct->cc : nullptr);                                                     \
        return NOT_BUILT;                                                                          \
    }

ZORV_UCP_BUILDER_STANDIN(ucp_op_call_input)
ZORV_UCP_BUILDER_STANDIN(ucp_op_call_input_supp)
ZORV_UCP_BUILDER_STANDIN(ucp_op_sms_msg_transfer)
ZORV_UCP_BUILDER_STANDIN(ucp_op_delete_message)
ZORV_UCP_BUILDER_STANDIN(ucp_op_response_inquiry_message)
ZORV_UCP_BUILDER_STANDIN(ucp_op_response_delete_message)
ZORV_UCP_BUILDER_STANDIN(ucp_op_delivery_short_message)
ZORV_UCP_BUILDER_STANDIN(ucp_op_delivery_notification)

#undef ZORV_UCP_BUILDER_STANDIN

// without VP the centre applies its own validity
STANDIN void ucp_addvp(connectorthread_t *, ucp_op_t *, QE *) {}

STANDIN void ucp_adddefdelivery(connectorthread_t *ct, ucp_op_t *, QE *qe)
{
    if (qe && qe_option_get(qe, QAP_OPTION_DELTIME))
        missing("ucp_adddefdelivery", ct ? ct->cc : nullptr);
}

STANDIN void ucp_xser_append(connectorthread_t *ct, vbuf_t *, qepdu_t *qepdu)
{
    if (qepdu && qepdu->udh)
        missing("ucp_xser_append", ct ? ct->cc : nullptr);
}

STANDIN int ucp_addmessage(ucp_op_t *op, qepdu_t *qepdu)
{
    if (!op || !qepdu)
        return 0;
    const int len = (int)qepdu->msg.len;
    if (qepdu->charcode == CHARCODE_8BIT || qepdu->charcode == CHARCODE_UCS2) {
        op->field_mt = 4;
        op->field_nb = 8 * len;
    } else if (qepdu->charcode == CHARCODE_NUMERIC) {
        op->field_mt = 2;
    } else {
        op->field_mt = 3;
    }
    vbuf_init(&op->field_msg);
    if (len > 0)
        vbuf_appendhex2(&op->field_msg, qepdu->msg.ptr, len);
    return len;
}

} // extern "C"
