/* What the UCP session makes of a peer's operations: a submission becomes a
 * message entry, a notification a delivery report, and a modify changes a
 * message still queued here (or is sent on to where it went). The
 * handlers themselves are declared in ucp.h; these are their parts. */
#ifndef ZORV_UCP_IN_H
#define ZORV_UCP_IN_H

#include <time.h>

#include "qap.h"
#include "queuetype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct ucp_op_t;

/* the value of a time field that was not given or could not be read */
#define UCP_VP_UNSET (-2147483647 - 1)

/* A UCP time (DDMMYYhhmm, local time) as seconds from now; UCP_VP_UNSET
 * unless text is exactly ten ASCII digits. */
int ucp_parsevp(struct connectorchild_t *cc, const char *text, time_t now);
/* The XSer field (hexlen hex characters) onto qe: 0, or -1 for a broken
 * user-data header or an element running past the field's end.
 * *xser_charcode (may be NULL) becomes 1 when a DCS element was read. */
int ucp_xser_parse(struct connectorchild_t *cc, QE *qe, const char *hex, int hexlen,
                   int *xser_charcode);
/* MCLs, MT, XSer and Msg of op onto qe: 0, or -1 when the message is
 * refused. */
int ucp_parse_xser_and_msg(struct connectorchild_t *cc, QE *qe, struct ucp_op_t *op);
/* One option of a modify's entry copied onto the found qe. */
void ucp_modify_qe(qap_option_t *option, void *qe);

ZORV_END_DECLS

#endif
