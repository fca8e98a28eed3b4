/* User accounts: the users file, the user tables, a connector's user
 * holder; and the login and per-user checks the connector framework calls.
 *
 * A connector takes its accounts from a users file (USERS) or a user
 * database profile (USERDB), read during section processing into the
 * holder of the connector's configuration draft. The holder is the same
 * object across refreshes: each load first moves the accounts that still
 * have sessions aside (deadusers), where they stay until their last
 * session ends, and a session keeps its holder alive even when a later
 * block has no accounts at all.
 *
 * Logging in checks a name and password against the holder's accounts
 * (or the user database), then the account: client certificate, session
 * limit, client address, lock and expiry; the fourth counted failure in a
 * row locks the account for 60 seconds. A wrong password counts as a
 * failure too (on the account's row for the user database), and while a
 * users-file account is locked its logins are answered 3, as a wrong
 * password and an unknown name are, whatever the password: the lock stops
 * a peer guessing passwords and tells it nothing. Passwords, their digests and
 * certificate fingerprints are compared in constant time and never logged.
 * The framework's tests answer the calls it makes with the doubles of
 * tests/support/doubles/access.cpp.
 *
 * Threads: loads run on the configuration thread; look-ups and session
 * ends on the instances' threads. No SQL statement runs under the holder
 * lock or an account lock. */
#ifndef ZORV_ACCESS_H
#define ZORV_ACCESS_H

#include <time.h>

#include "accesstype.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;

/* ---- accounts --------------------------------------------------------------- */

/* A new account: the name copied, the password given ("" for NULL; a
 * leading "md5:" in any case is removed and sets ACCESSUSER_FLAG_MD5),
 * the mask, a new lock, dlr_delay unset and an empty valid-source list. */
accessuser_t *accessuser_create(const char *user, const char *password, int perms);
/* Zeroes a record the caller holds (accessuser_getau_info fills one). */
void accessuser_init(accessuser_t *au);
/* Frees an account and what it owns. NULL does nothing. */
void accessuser_free(accessuser_t *au);

/* ---- holders ----------------------------------------------------------------- */

/* An empty holder with one reference (the caller's). */
accessuserholder_t *accessuserholder_create(void);
/* Prepares *holder for a new load, creating it when NULL: accounts without
 * a session are freed, those with sessions move to deadusers; the trees,
 * the AUTHIP keys and the database profile are cleared. */
void accessuserholder_clear(accessuserholder_t **holder);
/* Gives up one reference; the last frees the holder with every account
 * and the trees. (Every session holds a reference, so no account is in use
 * then.) NULL does nothing. */
void accessuserholder_free(accessuserholder_t *holder);
/* the same, as the configuration block's release calls it */
void accessuser_holder_free(accessuser_holder_t *holder);

/* Reads the users file into the holder of the connector's configuration
 * draft (made on the first call of a run, taking over the published
 * block's holder): 0, also for a NULL name; -1 without a draft or when a
 * pattern does not compile; else the line reader's failure (-1 when a
 * line or one of its extras is refused, which stops the file; the lines
 * before it stay loaded). The new accounts replace the old ones in one
 * step under the holder lock. */
int accessuser_load(struct connector_t *connector, const char *file);
/* Clears the draft's holder and makes it read accounts from the database
 * profile of that name (a profile that does not exist yet is logged by
 * every look-up). */
void connector_set_userdb(struct connector_t *connector, const char *profilename);
/* Warns about every current account whose ROUTE, ROUTEDLR or ROUTESAT
 * names no connector. */
void accessuser_verify(accessuserholder_t *holder);

/* ---- the user tables ------------------------------------------------------------ */

/* One account read from the user tables of the holder of cc's connector
 * (NULL when none matches, the row has expired, or the statement failed).
 * checkip: only rows with an address entry for this connector (or "*"),
 * unless the client is the local host under PERMIT_LOCALHOST; the rows'
 * addresses become the account's access list. check_password: the
 * password decides (au_password_is_ok); a NULL password accepts any row.
 * The account belongs to no holder yet. */
accessuser_t *accessuser_getau_db(struct connectorchild_t *cc, const char *name,
                                  const char *password, int checkip, int check_password);
/* The account of that name for routing to the user: the current one, else
 * a temporary one read from the user database (address check, no
 * password) and stored in the holder; either way one session is counted,
 * which the caller ends with accessuser_release. NULL when there is none. */
accessuser_t *accessuser_getau(struct connectorchild_t *cc, const char *name);
/* Copies the account's userid, flags, charge list and name (a new string
 * the caller frees) into out: from the holder, else read from the
 * database without password or address check. -1 without holder or
 * name, else 0 (out stays as it was when there is no such account). */
int accessuser_getau_info(struct connectorchild_t *cc, const char *name, accessuser_t *out);
/* Re-reads the account's access list from the address table when it was
 * last read before the second now (an account of a holder without
 * database keeps its list). Call without the account's lock: the list is
 * swapped under it. */
void accessuser_load_ipaccess(struct connector_t *connector, accessuser_t *au, time_t now);

/* The password forms of a user-table row (crypt_password, md5password,
 * password; NULL or empty when absent). 1 when the given password matches
 * (a NULL given password accepts every form), else 0. */
int au_password_is_ok(struct connectorchild_t *cc, const char *name, const char *given,
                      const char *password, const char *md5password,
                      const char *crypt_password);

/* ---- sessions -------------------------------------------------------------------- */

/* Counts a session of the account (and a reference to its holder). */
void accessuser_addsession(accessuser_t *au);
/* Ends one session: at the last one an account of an earlier load, or a
 * temporary one, is freed. NULL does nothing. cc may be NULL. */
void accessuser_release(struct connectorchild_t *cc, accessuser_t *au);

/* ---- login and per-user checks (see above) ------------------------------------------ */

/* Result codes: 0 accepted; 3 unknown user, wrong password or a locked
 * account among the holder's accounts; 10 access denied; 16 not enough
 * credit. */

/* accessuser_login2 without impersonation, flags or credit column. */
int accessuser_login(struct connectorchild_t *cc, const char *user, const char *password);
/* Ends the instance's earlier login, finds and checks the account, with a
 * credit column also checks one part's credit, and binds the account to
 * the instance (state BOUND, one session). impersonated: a user database
 * account with ACCESS_PERM_IMPERSONATE becomes that user. flags 0x8: no
 * LOGIN event. Every refusal is reported through periodic_entry. */
int accessuser_login2(struct connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *colname);
/* accessuser_login for a log-in by challenge and response (CRAM-MD5,
 * RFC 2195): digest must be the 32 lower-case hex digits of HMAC-MD5 of
 * the challenge keyed with the account's password, or with secret when it
 * is given (a connector's own log-on name). A wrong digest is a failed
 * log-in as a wrong password is, counted toward the lock, and a locked
 * account is refused whatever the digest. An account that keeps only a
 * crypt text or an MD5 digest has no key to check a digest with: it is
 * refused (3, 10 on the user database) and nothing is counted. */
int accessuser_login_digest(struct connectorchild_t *cc, const char *user, const char *challenge,
                            const char *digest, const char *secret);
/* 1 when name and password match the account (crypt_password, else the
 * MD5 digest with ACCESSUSER_FLAG_MD5, else the plain password). */
int accessuser_validate(struct connectorchild_t *cc, const accessuser_t *au, const char *user,
                        const char *password);
/* The account checks of a login (certificate, session limit, client
 * address, lock; failures counted) without re-reading the row; on
 * acceptance one session is counted. The caller keeps the account alive. */
int access_validate(struct connectorchild_t *cc, accessuser_t *au);
/* Records a login attempt in the user table: column "lastlogin" or
 * "lastfailedlogin", the client's address, the failure count and the lock
 * time. 0 (also without a user database), -1 when it failed. */
int smsc_updateuser_login(struct connectorchild_t *cc, accessuser_t *au, const char *column);
/* Re-reads the account's row: its reloadable columns, and with expr also
 * that credit expression (a first column of 0 or NULL gives 16). 10 for a
 * missing or expired row or an unknown profile; 0 without a user database.
 * Runs SQL: call without locks. */
int accessuser_reload(struct connectorchild_t *cc, accessuser_t *au, const char *expr);

/* Logs the instance in as the AUTHIP account of the client's address and
 * port (else of the address alone), within its session limit. */
void access_autologin(struct connectorchild_t *cc, int port);
/* 1 when the client's address and port (or the address alone) name an
 * AUTHIP account of the instance's connector, whether or not its session
 * limit lets it in now; else 0. */
int access_authip_address(struct connectorchild_t *cc, int port);
/* The up-front charge of one received message to the bound account, once
 * the message is stored: at once outside a read; inside one (readbatch.h)
 * with the read's commit, and not at all when that fails. */
void access_charge(struct connectorchild_t *cc);
/* Settles a sent message with its user (the USERNAME on its incoming
 * connector, else the sending instance's account for a message with a
 * CHARGE option). */
void access_chargemore(struct connectorchild_t *cc, QE *qe);
/* out := the balance (column colname, default charge_balance) of the named
 * user or of the instance's account; empty when there is none. */
void access_get_charge_balance(struct connectorchild_t *cc, vbuf_t *out, const char *colname,
                               const char *username);
/* Credit check of an account for npdus parts: 0, 16 (not enough credit),
 * 10 (locked, the row not read, or colname not a credit column). NULL
 * colname: the account's own kind of credit. With CACHE_USER_READS the row
 * is read at most once a second for a column and part count: a want of
 * credit refuses the second's checks of its column with at least as many
 * parts, a pass lets through those with at most as many, a check of a
 * reading still under way passes; any other check reads, and a reading
 * that failed is no verdict. */
int access_checkcredit_for_au(struct connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *colname);
/* the same for the account bound to the instance (0 without one) */
int access_checkcredit_for_pdus(struct connectorchild_t *cc, int npdus, const char *colname);
/* permission mask of the logged-in user, 0 without one (read under userlock) */
int access_getpermission(struct connectorchild_t *cc);
/* Locks the bound user database account for that many seconds (from the
 * database's clock); the lock applies at the account's next re-read. */
void access_lock_user(struct connectorchild_t *cc, int seconds);
/* A source address the account may not use becomes the first of its
 * valid sources; an empty list allows every source. */
void au_validate_source(accessuser_t *au, vbuf_t *sourceaddr);

ZORV_END_DECLS

#endif
