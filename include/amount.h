/* Decimal amounts of money or credit, exact to nine places. */
#ifndef ZORV_AMOUNT_H
#define ZORV_AMOUNT_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* i + d / 1,000,000,000; a negative amount has both parts zero or negative
 * (minus one and a half: i -1, d -500000000). */
typedef struct amount_t {
    int i; /* integer part */
    int d; /* billionths, -999999999 to 999999999 */
} amount_t;

ZORV_END_DECLS

#endif
