/* IP access lists: lists of address prefixes that accept or refuse a
 * client by its IP address. The general IP_DENY and IP_ALLOW lists live in
 * this module; a connector's ACCESS list lives in its configuration block
 * and a user's addresses with the account.
 *
 * A list is a pointer array (pbuf_t) of ipaccess_t that owns its prefixes:
 * made with zorv_free (NULL) as its element release, as
 * accessaddr_parse_to_pbuf makes it. A list is built once and then only
 * read, by any thread, without a lock.
 *
 * An IPv4-mapped IPv6 client address (::ffff:a.b.c.d, as the dual-stack
 * listeners report IPv4 clients) is matched as that IPv4 address, by every
 * list and by the local-host rule; it also matches IPv6 prefixes that
 * cover its mapped form.
 *
 * The general lists are rebuilt at every refresh and published through a
 * reference-counted holder, so a check never reads a list being freed. */
#ifndef ZORV_IPACCESS_H
#define ZORV_IPACCESS_H

#include <sys/socket.h>

#include "pbuf.h"
#include "tcp.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct dynconf3_t;

/* One prefix. */
typedef struct ipaccess_t {
    zorv_ipaddr_t addr; /* the address with its length; no name */
    unsigned ipwidth;   /* prefix length in bits: 0-32 IPv4, 0-128 IPv6 */
} ipaccess_t;

/* Re-reads PERMIT_LOCALHOST, IP_DENY and IP_ALLOW from the snapshot. */
void ipaccess_refresh(struct dynconf3_t *dc3);
/* Parses every text of values (vbuf_t) into list, which must exist (see
 * accessaddr_parse_to_pbuf). 0, or -1 when a piece was refused (the other
 * pieces are in the list) or list is NULL. */
int ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list);
/* Parses one text into *list (created, owning, when NULL): pieces
 * separated by blanks, or by commas when the rest of the text holds no
 * blank; each a host name or address with an optional "/" and prefix
 * length. A refused piece is logged at ERROR with the whole text and the
 * next piece is parsed. 0, or -1 when a piece was refused. */
int accessaddr_parse_to_pbuf(const char *text, pbuf_t **list);
/* Resolves host and appends one prefix of that width per address found
 * (width -1: the full address). 0; -1 when the host does not resolve or the
 * width does not fit one of its addresses (nothing is appended then). */
int ipaccess_add(pbuf_t *list, const char *address, int width);
/* One prefix (width -1: full); NULL for a family other than IPv4 and IPv6
 * or a width beyond the family's. */
ipaccess_t *ipaccess_create_raw(const struct sockaddr *addr, socklen_t addrlen, int width);
/* 1 when the address is allowed by the list, or is the local host
 * (127.0.0.1, ::1) under PERMIT_LOCALHOST; a NULL or empty list allows only
 * the local host under PERMIT_LOCALHOST. Else 0. */
int ipaccess_isok(const pbuf_t *list, const zorv_ipaddr_t *addr);
/* 1 when the address is in IP_DENY, respectively IP_ALLOW (the local-host
 * rule does not apply to these); else 0. */
int ipaccess_globally_denied(const zorv_ipaddr_t *addr);
int ipaccess_globally_allowed(const zorv_ipaddr_t *addr);
/* Frees the general lists (shut-down). */
void ipaccess_cleanup(void);

ZORV_END_DECLS

#endif
