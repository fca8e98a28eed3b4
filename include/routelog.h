/* The route log.
 *
 * Declared ahead of the module: the connector framework calls these, the
 * tests answer them with the doubles of
 * tests/support/doubles/neighbours.cpp, and the module's own issue provides
 * them. */
#ifndef ZORV_ROUTELOG_H
#define ZORV_ROUTELOG_H

#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct dlr_messageinfo_t;

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption);
void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);
void routelog_updatestatus(const char *id, struct dlr_messageinfo_t *info, int a, int b);

ZORV_END_DECLS

#endif
