/* User accounts of INCOMING connectors: the account record, its flags and
 * permission bits, and a connector's user holder. The account module
 * (access.h) owns the records. */
#ifndef ZORV_ACCESSTYPE_H
#define ZORV_ACCESSTYPE_H

#include <sys/time.h>
#include <time.h>

#include "amount.h"
#include "mutex.h"
#include "pbuf.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct dbprofile_t;
struct filterlist_t;
struct routelist_t;
struct satpool_t;
struct throttle_t;
struct tree_t;

/* account flags (accessuser_t.flags) */
#define ACCESSUSER_FLAG_PREPAID 0x01   /* credits counted in creditssend */
#define ACCESSUSER_FLAG_TEMPORARY 0x08 /* read from the user database; freed with its
                                        * last session */
#define ACCESSUSER_FLAG_MD5 0x10       /* password holds a hex MD5 digest */
#define ACCESSUSER_FLAG_BALANCE 0x20   /* charge-balance user */
#define ACCESSUSER_FLAG_RX 0x40        /* receive-only user */

/* permission bits; a test passes when every bit asked for is in the mask */
#define ACCESS_PERM_PHONEBOOK 0x10
#define ACCESS_PERM_QUERYANY 0x40
#define ACCESS_PERM_REFRESH 0x80
#define ACCESS_PERM_HOLD 0x100
#define ACCESS_PERM_SQL 0x200
#define ACCESS_PERM_XUSERNAME 0x400
#define ACCESS_PERM_QPRIORITY 0x800
#define ACCESS_PERM_CLOSESESSION 0x1000
#define ACCESS_PERM_MOVE 0x2000
#define ACCESS_PERM_RESCHEDULEANY 0x10000
#define ACCESS_PERM_DELETEANY 0x20000
#define ACCESS_PERM_IMPERSONATE 0x40000
#define ACCESS_PERM_ROUTE 0x80000

/* role masks */
#define ACCESS_ROLE_GUEST 0x3
#define ACCESS_ROLE_USER 0x27
#define ACCESS_ROLE_ADMIN 0xbffff /* also the administrator test: every bit of it */
#define ACCESS_ROLE_INTERNAL 0xfffff

typedef struct accessuser_holder_t accessuser_holder_t;

/* states of a credit verdict (accessuser_creditverdict_t.state) */
#define ACCESSUSER_CREDIT_FREE 0    /* no reading in the entry */
#define ACCESSUSER_CREDIT_READING 1 /* the reading is under way */
#define ACCESSUSER_CREDIT_PASS 2    /* credit for that many parts */
#define ACCESSUSER_CREDIT_REFUSED 3 /* no credit for that many parts (16) */
#define ACCESSUSER_CREDIT_DENIED 4  /* the row expired or gone (10): every check */

/* readings an account keeps for its current second; a check that finds
 * no verdict and no free entry reads without keeping one */
#define ACCESSUSER_CREDIT_VERDICTS 16

/* A reading under way, which the checks that meet it wait for (opaque). */
struct accessuser_creditreading_t;

/* One reading of an account's row for a credit check, kept for its second. */
typedef struct accessuser_creditverdict_t {
    int state;       /* ACCESSUSER_CREDIT_ */
    int npdus;       /* the part count it was read for */
    char column[16]; /* the credit column; "" for the account's own condition */
    /* while the state is ACCESSUSER_CREDIT_READING: the reading, whose
     * verdict the checks of its column and part count wait for */
    struct accessuser_creditreading_t *reading;
} accessuser_creditverdict_t;

/* One account. Strings are owned; the route list, the pool and the charge
 * list are shared and outlive it. */
typedef struct accessuser_t {
    char *user;          /* name */
    char *password;      /* plain, or the hex MD5 digest with ACCESSUSER_FLAG_MD5; "" for none */
    int flags;           /* ACCESSUSER_FLAG_ */
    int perms;           /* permission mask */
    amount_t creditssend;
    int creditsreceive;
    int userid;          /* row id in the user table; 0 for file users */
    int failedlogins;    /* under lock */
    int idletimeout;     /* seconds; 0 or less: none */
    int sessions;        /* open sessions, under lock */
    int pins;            /* login attempts in progress that hold the account (and a
                          * reference to its holder) without a session; under lock */
    int maxsessions;     /* 0: no limit */
    time_t lockeduntil;  /* program clock; 0 none; under lock */
    pbuf_t *access;      /* ipaccess_t prefixes the user may connect from; NULL: anywhere.
                          * Replaced under lock. */
    char *clientconfig;
    char *route, *routedlr, *routesat, *forcesourceaddr;
    struct routelist_t *routelist;
    /* the account's throttle; NULL: none. Kept for the record's life (a
     * reload changes only its rings), so a holder of a reference to the
     * record may wait in it without the lock. */
    struct throttle_t *throttle;
    struct satpool_t *satpool_create;
    mutex_t *lock; /* spin lock: sessions, failedlogins, lockeduntil, the checks */
    struct filterlist_t *charges;
    char *cert_fp;
    int min_vp, max_vp;      /* INT_MIN: NULL in the table */
    struct timeval dlr_delay; /* tv_sec -1: unset */
    /* Credit checks with CACHE_USER_READS, under lock: the program-clock
     * second the verdicts are of (another second's are void), the readings
     * of that second, one per credit column and part count, and the
     * table's generation, moved whenever the table is emptied for a new
     * second, so that a reading files its verdict only in the table it was
     * begun in, even when the wall clock steps back to that second. */
    time_t credit_check_at;
    accessuser_creditverdict_t credit_verdicts[ACCESSUSER_CREDIT_VERDICTS];
    unsigned credit_generation;
    time_t access_loaded_at;
    char *crypt_password;
    pbuf_t *valid_source_addresses; /* strings; empty: any */
    /* the holder the account lives in (not owned), so that the end of a
     * session finds it after a refresh has given the connector another
     * block; NULL for a record of the caller's */
    accessuser_holder_t *auh;
} accessuser_t;

/* A connector's accounts, shared by the connector's successive
 * configuration blocks (each block holds a reference) and kept alive by
 * every open session of its accounts, so that a refresh never frees an
 * account in use. Lock order: an instance's userlock, then the holder's
 * lock, then an account's lock. */
struct accessuser_holder_t {
    struct tree_t *accessusers; /* name -> current account; freed by the holder */
    struct tree_t *deadusers;   /* name -> pbuf_t of accounts of earlier loads that still
                                 * have sessions, oldest first; owned */
    char *dbname;               /* USERDB profile name, or NULL */
    struct dbprofile_t *dbprofile; /* that profile; NULL when no profile has the name */
    mutex_t *lock;              /* spin lock: the trees and fields; never held across I/O */
    struct tree_t *authip;      /* AUTHIP key -> account, or ACCESSUSER_AUTHIP_AMBIGUOUS;
                                 * NULL until the first entry */
    int refs;                   /* atomic: blocks and sessions holding the holder */
};

/* the holder's type by its own name; accessuser_holder_t stays for the
 * callers that know it so */
typedef struct accessuser_holder_t accessuserholder_t;

/* value of an AUTHIP key claimed by two accounts: no automatic login */
#define ACCESSUSER_AUTHIP_AMBIGUOUS ((accessuser_t *)-1)

ZORV_END_DECLS

#endif
