/* Black and white lists of message addresses.
 *
 * A list file holds one address or wildcard pattern per line, each with an
 * action (OK, LOG, REJECT) and the kind of address it applies to (sender or
 * receiver). Entries keep file order; a run of exact addresses between
 * patterns is held in one trie and searched as one entry.
 *
 * A list is built once by acl_load (or acl_create and acl_add) and never
 * changed afterwards, so any number of threads may look up in it without a
 * lock; whoever replaces a list frees the old one only when no reader can
 * still hold it (a connector's configuration block, or the general lists'
 * holder in security.h). */
#ifndef ZORV_ACL_H
#define ZORV_ACL_H

#include "pbuf.h"
#include "tree.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

typedef enum acl_type_t { ACL_TYPE_BLACK = 0, ACL_TYPE_WHITE = 1 } acl_type_t;

typedef enum acl_action_t {
    ACL_ACCESS_NONE = 0, /* no entry */
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3
} acl_action_t;

typedef enum acl_user_type_t {
    ACL_USER_SOURCEADDR = 0, /* sender */
    ACL_USER_DESTADDR = 1    /* receiver */
} acl_user_type_t;

/* aclentry_t.flags: user is a wildcard pattern */
#define ACL_ENTRY_WILDCARD 0x1

typedef struct aclentry_t {
    int flags;
    char *user;          /* the address or pattern, owned; NULL once the entry holds a tree */
    acl_action_t action; /* of user */
    tree_t *tree;        /* exact addresses to their actions, or NULL */
} aclentry_t;

typedef struct acl_t {
    int type;               /* acl_type_t */
    pbuf_t *sourceaddrlist; /* aclentry_t, owned; NULL while empty */
    pbuf_t *destaddrlist;   /* aclentry_t, owned; NULL while empty */
} acl_t;

/* Reads a list file of that kind (a name relative to the base directory
 * unless absolute). NULL for a NULL name or when the line pattern cannot be
 * prepared; a file that cannot be read, or stops at a line that does not
 * match, gives the entries read so far. */
acl_t *acl_load(const char *file, int type);
acl_t *acl_create(int type);
/* NULL does nothing */
void acl_destroy(acl_t *list);
/* Adds one entry for kind ACL_USER_SOURCEADDR or ACL_USER_DESTADDR (other
 * kinds are ignored). */
void acl_add(acl_t *list, const char *address, acl_action_t action, int kind);
/* The action of the first entry that matches the address; ACL_ACCESS_OK
 * when the list holds entries of the other kind only, ACL_ACCESS_NONE when
 * nothing matches or the list or address is NULL. */
acl_action_t xacl_get(const acl_t *list, const char *address, int kind);

ZORV_END_DECLS

#endif
