/* The HTTP transport of driver libraries: installed in the driver table
 * of a library that brings no transport of its own; each block the driver
 * encodes goes to the connector's address as one HTTP request on the
 * instance's connection, with the instance's cookies (its transport data,
 * from init to free). Called on the instance's worker only. The
 * framework's tests answer these with the doubles of
 * tests/support/doubles/neighbours.cpp. */
#ifndef ZORV_HTTPTRANSPORT_H
#define ZORV_HTTPTRANSPORT_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct dll_encoder_arg_t;

/* 0; -1 without an instance */
int httptransport_init(struct connectorchild_t *cc);
int httptransport_free(struct connectorchild_t *cc);
/* 0 for a 2xx answer (any answer with flag 0x4 of the argument), else 2;
 * the status (negative after a read error) in the argument's error */
int httptransport_read(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg);
/* 0 when written or when there was nothing to send, 2 when it failed */
int httptransport_write(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg);

ZORV_END_DECLS

#endif
