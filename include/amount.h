/* Decimal amounts of money or credit, exact to nine places. */
#ifndef ZORV_AMOUNT_H
#define ZORV_AMOUNT_H

#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* i + d / 1,000,000,000; a negative amount has both parts zero or negative
 * (minus one and a half: i -1, d -500000000). */
typedef struct amount_t {
    int i; /* integer part */
    int d; /* billionths, -999999999 to 999999999 */
} amount_t;

/* Every function accepts NULL pointers. */

/* Parses a decimal text ("12", "-1.5", ".5"; leading white space and a sign
 * allowed, anything after the number ignored) into amount. 0, or -1 when
 * the integer part does not fit 32 bits or the fraction has more than nine
 * digits. Only digits count as the fraction: a sign or a blank after the
 * point ends the number there. A NULL text gives 0 with amount 0; a NULL
 * amount gives -1. */
int amount_parseptr(amount_t *amount, const char *text);
/* amount_parseptr on the buffer's text. */
int amount_parse(amount_t *amount, const vbuf_t *text);
/* Negates both parts. -1, amount unchanged, for an integer part of
 * INT_MIN (its negation does not fit); 0 otherwise. */
int amount_neg(amount_t *amount);
/* sum := sum + amount. 0, or -1 with sum unchanged when the integer part of
 * the result would leave 32 bits or an argument is NULL. */
int amount_add(amount_t *sum, const amount_t *amount);
/* result := amount x factor. 0, or -1 with result unchanged when the
 * integer part of the product would leave 32 bits; a NULL amount clears the
 * result and gives -1. */
int amount_multiply(const amount_t *amount, int factor, amount_t *result);
/* -1, 0 or 1 as amount is smaller than, equal to or larger than (i, d);
 * 0 for a NULL amount. */
int amount_cmp(const amount_t *amount, int i, int d);

ZORV_END_DECLS

#endif
