/* Address masquerading.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_MASQ_H
#define ZORV_MASQ_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen);

ZORV_END_DECLS

#endif
