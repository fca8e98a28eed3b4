// What the report messages (dlrsend.cpp) take from the records module
// (dlr.cpp): the flag bits, which only a record's busy lock guards, and the charge
// kept for the report.
#ifndef ZORV_DLR_INTERNAL_H
#define ZORV_DLR_INTERNAL_H

#include "dlrtype.h"
#include "queuetypedefs.h"

// sets bits of the record's flags under its busy lock
void dlr_set_flags(dlr_t *dlr, int bits);
// clears bits of the record's flags under its busy lock
void dlr_clear_flags(dlr_t *dlr, int bits);
// the record's flags, read under its busy lock
int dlr_get_flags(dlr_t *dlr);
// ORIGINAL_CHARGE of the record from the message's CHARGE and part count
// (removed when the message has none); the holder's write
void dlr_update_charge(dlr_t *dlr, QE *qe);
// a status after which the message changes no more
bool dlr_status_is_final(int status);
// the stripe the records of the id live in (tests choose ids that meet)
unsigned dlr_stripe_of_id(const char *id);

#endif
