/* IP access lists.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. Until then the daemon links the stand-ins of src/ipaccess.cpp for
 * the calls the framework makes. */
#ifndef ZORV_IPACCESS_H
#define ZORV_IPACCESS_H

#include "pbuf.h"
#include "tcp.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* A list is a pointer array of ranges made by the caller with zorv_free as
 * its element release. */
int ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t *list);
int ipaccess_add(pbuf_t *list, const char *address, int width);
int ipaccess_isok(const pbuf_t *list, const zorv_ipaddr_t *addr);
int ipaccess_globally_denied(const zorv_ipaddr_t *addr);
int ipaccess_globally_allowed(const zorv_ipaddr_t *addr);

ZORV_END_DECLS

#endif
