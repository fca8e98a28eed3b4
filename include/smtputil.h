/* Mail composition of the SMTP client: the header block with the
 * gateway's option headers ("X-ZORV-Option-" lines that another gateway
 * reads back), the MIME headers, the delivery-report bodies, header values
 * as RFC 2047 encoded words and addresses in IDNA (Punycode) or UTF-8 form.
 *
 * No header value can add a line of its own: carriage returns and line
 * feeds are left out of every value written into a header.
 *
 * Threads: the instance's worker thread (the functions keep no state). */
#ifndef ZORV_SMTPUTIL_H
#define ZORV_SMTPUTIL_H

#include "punycode.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct QE;

/* the boundary of RFC 3464 delivery reports */
#define SMTP_DSN_BOUNDARY "abc"

/* Appends the common header lines (From or To first, no line end at the
 * end of the block). */
void smtp_genbasicheader(vbuf_t *vbuf, const struct connectorchild_t *cc, struct QE *qe,
                         const vbuf_t *from, const vbuf_t *to, const vbuf_t *subject,
                         dlrvalue_t dlr);
/* The common lines, the MIME headers for charcode and the empty line. */
void smtp_genheader(vbuf_t *vbuf, const struct connectorchild_t *cc, struct QE *qe,
                    const vbuf_t *from, const vbuf_t *to, const vbuf_t *subject, int charcode,
                    dlrvalue_t dlr);
/* The common lines and the entry's MMS as MIME: MESSAGE decoded as an
 * encapsulation PDU when it is one, else the entry's own MMS completed from
 * its options (mms_createfromqe; it stays the entry's). Without any part
 * no MIME is written. */
void smtp_mmstomime(vbuf_t *vbuf, const struct connectorchild_t *cc, struct QE *qe,
                    const vbuf_t *from, const vbuf_t *to, const vbuf_t *subject, dlrvalue_t dlr);
/* Appends the body of a delivery report to msg; may replace subject. */
void smtp_builddlr(const struct connectorchild_t *cc, const struct QE *qe, vbuf_t *msg,
                   vbuf_t *subject);
/* CRLF "X-ZORV-Option-" keyword ": " value, unless value is defvalue or
 * the unset value (the integer minimum) */
void smtp_appendnondefault(vbuf_t *vbuf, const char *keyword, int value, int defvalue);
/* A header value: ASCII unchanged, else Q-encoded words of at most 75
 * characters, ISO-8859-1 when every character fits it (also for bytes that
 * are not valid UTF-8), else UTF-8. CR and LF are left out. */
void smtp_append_value(vbuf_t *vbuf, const char *ptr, int len);
/* Appends a header text as it stands, without its CR and LF bytes. */
void smtp_append_headertext(vbuf_t *vbuf, const char *ptr, int len);
/* Replaces addr by its form for this server (SMTPUTF8 or IDNA); 1 on
 * success, 0 when the server cannot take it (addr unchanged). */
int smtp_encode_addr(struct connectorchild_t *cc, vbuf_t *addr);
/* The data of a text entry: with QUOTEDSUBJECT a subject between the marks
 * at the start of the text replaces subject and is cut from the text; then
 * the header block for charcode and the text in quoted-printable form. */
void smtp_composetext(vbuf_t *data, const struct connectorchild_t *cc, struct QE *qe,
                      const vbuf_t *from, const vbuf_t *to, vbuf_t *subject, int charcode,
                      const char *text, int len, dlrvalue_t dlr);
/* The data of a whole mail as stored, made safe for DATA: every line ends
 * in CRLF (the last one's is left to smtp_data) and a line "." goes out as
 * "..", so that no text ends the mail early. */
void smtp_composewhole(vbuf_t *data, const char *text, int len);
/* Appends one domain label: as it is, or "xn--" and its Punycode form when
 * any_high; 0 when Punycode fails. */
int encode_or_copy(vbuf_t *result, punycode_uint *input_array, int n_chars, int any_high);

ZORV_END_DECLS

#endif
