/* Addresses of messages through their connectors: the TON and NPI an
 * address is given on reception and sent with (automatic typing included),
 * the address rules (forced and default address, prefix removal,
 * required prefix, prefix replacement, substitution lists) on reception
 * and sending, the black and white list check, masquerading, and the
 * alphanumeric originator encoding of UCP and SMPP.
 *
 * Every function runs on the calling instance's thread and reads the
 * connector's configuration block through the calling thread's pin. */
#ifndef ZORV_CONNECTORADDR_H
#define ZORV_CONNECTORADDR_H

#include "connector.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* sourcedest and inout arguments */
#define ADDR_SOURCE 0
#define ADDR_DEST 1
#define ADDR_IN 0
#define ADDR_OUT 1

/* connector_automatictype results */
#define ADDR_AUTOTYPE_OTHER 0
#define ADDR_AUTOTYPE_ALPHANUMERIC 5
#define ADDR_AUTOTYPE_SHORTCODE 6

/* result codes of the address checks */
#define ADDR_RC_INVALID_DEST 8
#define ADDR_RC_INVALID_SOURCE 9

/* ---- TON and NPI ---------------------------------------------------------------- */

/* The TON (NPI) to use for an address: the forced value, the entry's, the
 * default, or for a source with AUTOMATICTONNPI the value of its kind;
 * -1 when none applies. */
int connector_getaddrton(connector_t *connector, const QE *qe, int sourcedest, int inout,
                         const char *addr);
int connector_getaddrnpi(connector_t *connector, const QE *qe, int sourcedest, int inout,
                         const char *addr);
/* Stores the TON (NPI) of a received address: the forced value, else value,
 * else the default; -1 stores nothing. */
void connector_setaddrton(connector_t *connector, QE *qe, int sourcedest, int inout, int value);
void connector_setaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int value);
/* ADDR_AUTOTYPE_ALPHANUMERIC when a character is neither a digit nor '+',
 * else ADDR_AUTOTYPE_SHORTCODE below 6 characters, else ADDR_AUTOTYPE_OTHER */
int connector_automatictype(const char *addr, int len);

/* ---- address rules ---------------------------------------------------------------- */

/* One address through the rules, in place; removeop and requireop are
 * option keys of the connector's default options (-1 for none). */
void connector_formataddr(connector_t *connector, int msgtype, const char *force_addr,
                          const char *default_addr, vbuf_t *addr, int removeop,
                          const pbuf_t *rep_list, int requireop, const sublist_t *regexps);
/* One replacement pair (replace_t) on addr; 1 when it changed addr. */
int connector_replace_prefix(const replace_t *pair, vbuf_t *addr);
/* 0 when the black and white lists allow the address (usertype 0 source,
 * 1 destination), else -1 (a REJECT event is logged). */
int connector_check_address(connectorchild_t *cc, const char *addr, int usertype);

/* Reception: the received source and destination through the incoming
 * rules, checked and stored on the entry; 0 or a result code. *forced_source
 * (when given) is set to 1 when a forced source applied. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source);
int connector_formatsource(connectorchild_t *cc, vbuf_t *sourceaddr, int msgtype,
                           int *forced_source);
int connector_formatdest(connectorchild_t *cc, QE *qe, vbuf_t *destaddr, int msgtype);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                    vbuf_t *destaddr);
/* Sending: the entry's addresses through the outgoing rules into the two
 * vbufs (sourceaddr may be NULL when only the destination is wanted),
 * checked, the source masqueraded; 0 or a result code. */
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);

/* ---- masquerading ------------------------------------------------------------------ */

/* With MASQUERADE set: the address after the connector's prefix length is
 * transformed in place (kept, with a warning, when that fails). */
void qe_masq(connector_t *connector, vbuf_t *addr);
void qe_unmasq(connector_t *connector, vbuf_t *addr);
/* the transformations with an explicit key and prefix length: 0, or the
 * masquerading function's error (the address is then unchanged) */
int qe_domasq(const char *key, int prefixlength, vbuf_t *addr);
int qe_dounmasq(const char *key, int prefixlength, vbuf_t *addr);

/* ---- alphanumeric originator ------------------------------------------------------- */

/* Appends two hex digits of the semi-octets used, then the address's GSM
 * codes packed into septets as hex. */
void encode_alphanumeric_address(const char *addr, vbuf_t *dest);

ZORV_END_DECLS

#endif
