/* Credits and charges of user-database accounts: the condition of a
 * credit check, the queued balance changes per user and column with their
 * batched writing, the settlement of a sent message's charge and the
 * reading of a balance.
 *
 * Charges are amounts (amount.h): a charge text that is not a decimal
 * number is refused and the default charge applies, so no text reaches a
 * statement as it was given. */
#ifndef ZORV_CREDITS_H
#define ZORV_CREDITS_H

#include "accesstype.h"
#include "queuetypedefs.h"
#include "amount.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The DEFAULT_CHARGE of the last refresh ("0.0001" when empty); a text
 * that is no decimal number is logged at ERROR and leaves the default at
 * 1. Before the first call the default is 1. Any thread. */
void credits_set_default_charge(const char *text);
/* The current default charge; 0 when none was set (the amount 1 applies). */
int credits_get_default_charge(amount_t *out);

/* DISABLE_CREDITS of the last refresh: no charging at all. Any thread. */
void credits_set_disabled(int disabled);
int credits_disabled(void);

/* 1 when the name is one of the credit columns (creditssend,
 * creditssenddec, charge_balance, creditslookup), else 0. */
int credits_column_ok(const char *colname);

/* Replaces sql by the condition of a credit check of npdus parts: with a
 * column "colname >= 1"; else by the account's flags (prepaid or charge
 * balance); otherwise sql stays as it was. 0, or -1 for a column that is
 * not a credit column (sql untouched). */
int accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *colname,
                                     vbuf_t *sql);

/* ---- balance changes -------------------------------------------------------------- */

struct connectorchild_t;
struct dbprofile_t;
struct dynconf3_t;
struct corvane_t;
struct cvn_counter_value_t;
struct connectorthread_t;
struct qap_oh_t;

typedef enum user_column_t {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4
} user_column_t;

/* Runs "UPDATE zorvuser SET query WHERE userid=id" at once; an empty
 * query runs nothing. 0, or -1 when the statement failed. */
int access_update_user(struct dbprofile_t *dbprofile, const accessuser_t *au, const char *query);
/* Queues terms (" + amount" or " + n * amount") that raise (adds) and
 * lower (subs) the column of the account's row; a column whose terms pass
 * 1024 bytes is written at once: by the calling thread when fewer threads
 * than the profile has connections (INSTANCES) are writing such columns (a
 * few statements, then the next thread whose change passes a limit takes
 * over), else by those threads while the caller goes on. A caller waits
 * only when 4096 bytes are queued in its column.
 * A column's statements run one at a time, in the order their terms were
 * queued, and carry at most 1024 bytes of terms (one term more when a
 * single term is longer): more is split over several statements. Any
 * thread. */
void user_add_op(struct dbprofile_t *dbprofile, const accessuser_t *au, user_column_t col,
                 const char *adds, int addlen, const char *subs, int sublen);
/* Writes every queued change: one statement per user and column, to the
 * profile's credit service when it has one (the database when that
 * fails), else to the row. A column that another thread is writing is
 * waited for and written after it. A statement that fails is not retried;
 * its lost terms are logged at ERROR. Statements run without the batch
 * lock. */
void user_ops_flush(int summarize);
/* The up-front charge of one message: one credit, or the default charge
 * on the balance; flushed at once unless batched. */
void accessuser_subtract_default(struct dbprofile_t *dbprofile, const accessuser_t *au,
                                 int batched_update);
/* Counts one look-up (schema versions above 44). */
void accessuser_charge_lookup(struct dbprofile_t *dbprofile, const accessuser_t *au,
                              int batched_update);
/* The correction of a prepaid message charged one credit up front:
 * charge * npdus - 1 as "creditssend = creditssend-1, creditssenddec =
 * creditssenddec-500000000"; sql is left empty when nothing is to be
 * corrected. */
void accessuser_build_adjust_credits_sql(int npdus, const amount_t *charge, vbuf_t *sql);
/* The settlement terms of a charge-balance message: subs " + [npdus * ]charge"
 * (none for 0 parts), adds " + reserved" (1 when reserved is NULL). */
void accessuser_build_adjust_charge_sql(int npdus, const amount_t *charge,
                                        const amount_t *reserved, vbuf_t *adds, vbuf_t *subs);
/* The charge per part of a message: its CHARGE option, else the first
 * match of the charge list, else the default; a text that is no decimal
 * number is logged at ERROR and the default applies. */
void accessuser_message_charge(QE *qe, struct filterlist_t *charges, amount_t *charge);
/* Settles a sent message of npdus parts (see the builders). */
void accessuser_adjust(struct connectorchild_t *cc, struct dbprofile_t *dbprofile, QE *qe,
                       struct filterlist_t *charges, const accessuser_t *au, int npdus,
                       const amount_t *reserved, int batched_update);
/* Appends the value of the column (charge_balance when NULL) of the named
 * user, or of the instance's logged-in user; nothing without a user, or
 * without a column for a user that has no charge balance. Only credit
 * columns are read. */
void zorvuser_get_balance(struct connectorchild_t *cc, struct dbprofile_t *dbprofile,
                          vbuf_t *balance, const char *colname, const char *username);

/* Shared balances (USE_ZORVUSER_CREDIT with a NODEID): every change
 * goes to this node's rows of zorvuser_credits, and a summarising flush
 * writes the sums of all nodes into zorvuser. */
/* A counter of another node: name "user/column" (no '/': the user's
 * charge_balance); stored values are only ever raised. The cluster's
 * counter callback hands its values here. */
void user_counter_store(const char *name, int nodeid, double p, double n);
/* The cluster's counter callback (on its receive thread): the value goes
 * to user_counter_store. */
void user_counter_cb(struct corvane_t *gn, const struct cvn_counter_value_t *value);
/* 0 when zorvuser_credits has every column; else warns and turns the
 * shared mode off (-1). */
int verify_zorvuser_credits(void);

/* Module life: start-up after the database profiles exist, each refresh
 * but the first, and shut-down, which writes what is still queued (call it
 * before the pools and profiles go).
 * With NODEID above 0 and CORVANE_ME set, start-up also starts the peer
 * cluster (listening on CORVANE_LISTEN when set, contacting every
 * CORVANE_PEER) whose counters reach user_counter_cb, unless the shared
 * mode was asked for and its table is missing; this node's counters go to
 * the cluster when the shared balances are summed. Shut-down stops it. */
void user_ops_init(struct dynconf3_t *dc3);
void user_ops_reload(void);
void user_ops_shutdown(void);


ZORV_END_DECLS

#endif
