/* The HTTP transport of driver libraries.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_HTTPTRANSPORT_H
#define ZORV_HTTPTRANSPORT_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct dll_encoder_arg_t;

int httptransport_init(struct connectorchild_t *cc);
int httptransport_free(struct connectorchild_t *cc);
/* 0 for a 2xx answer, else 2 */
int httptransport_read(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg);
int httptransport_write(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg);

ZORV_END_DECLS

#endif
