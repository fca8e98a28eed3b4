/* Phone books in the system database: books of named entries (company,
 * name, destination address) owned by a user, and shared books that every
 * user may read. The management operations PBCREATE (20), PBDELETE (21),
 * PBADD (22), PBUPDATE (23) and PBREMOVE (24) are served by pb_action,
 * PBLIST by pb_genlist_to.
 *
 * A user without the phone-book administration permission (bit 0x10) may
 * change only the books that user owns and their entries, and list the
 * entries of own and shared books; anything else is refused with 10. */
#ifndef ZORV_PB_H
#define ZORV_PB_H

#include "db.h"
#include "qap.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define PB_OP_CREATE 20
#define PB_OP_DELETE 21
#define PB_OP_ADD 22
#define PB_OP_UPDATE 23
#define PB_OP_REMOVE 24

/* pbtype of a shared book */
#define PB_TYPE_SHARED 1

/* query kinds of pb_gettype */
#define PB_QUERY_BOOK 1
#define PB_QUERY_ENTRY 2

/* One change: 0 (the statement's error code), 2 a required option
 * missing, 10 not allowed, 14 no database or the statement failed. */
int pb_action(const qap_oh_t *options, int operation, const char *user, int admin);
/* A listing appended to reply: RETCODE, then PBID with PBTYPE and PBNAME
 * per book, or PBID with COMPANY, NAME and DESTADDR per entry of the book
 * PBID; nothing without a database. */
void pb_genlist_to(const qap_oh_t *options, const char *user, int admin, qap_oh_t *reply);
/* The type of a book by book id (PB_QUERY_BOOK) or by entry id
 * (PB_QUERY_ENTRY); 0 when not found or for another kind. */
int pb_gettype(DBH *dbh, int id, int kind);

ZORV_END_DECLS

#endif
