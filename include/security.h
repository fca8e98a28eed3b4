/* Checks of received addresses against the black and white lists: the
 * connector's own BLACKLIST and WHITELIST (in its configuration block) and
 * the general ones.
 *
 * The general lists are loaded at every refresh and published through a
 * reference-counted holder: a check takes a reference for its duration, so
 * a refresh never frees a list a check is reading. Checks run on any
 * connector thread; security_refresh and security_cleanup on the thread of
 * the refresh or shut-down. */
#ifndef ZORV_SECURITY_H
#define ZORV_SECURITY_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct message_t;
struct dynconf3_t;

/* 1 the address passes, 3 it is rejected. usertype 0 sender, 1 receiver;
 * a NULL or empty address, and other kinds, pass. Logged and rejected
 * addresses are reported through the repeated-message summaries. */
int security_docheck(struct connectorchild_t *cc, const char *address, int usertype);
/* security_docheck on the message's source (usertype 0) or destination (1)
 * address; a rejection is written to the connector's event log as a REJECT
 * event with reason "acl". The check's result; other kinds pass (1). */
int security_check(struct connectorchild_t *cc, struct message_t *msg, int usertype);

/* Loads the general BLACKLIST and WHITELIST of the snapshot (an unset key
 * leaves no list) and publishes them in place of the previous ones. */
void security_refresh(struct dynconf3_t *dc3);
/* Drops the general lists (shut-down). */
void security_cleanup(void);

ZORV_END_DECLS

#endif
