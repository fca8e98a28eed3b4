// Credits and charges (see credits.h).
#include "credits.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "confutils.h"
#include "connector.h"
#include "corvane.h"
#include "db.h"
#include "dbresult.h"
#include "dynconf3.h"
#include "filter.h"
#include "log.h"
#include "mutex.h"
#include "pbuf.h"
#include "qap.h"
#include "queue.h"
#include "service.h"
#include "ssl.h"
#include "thread.h"
#include "vbuf.h"

namespace {

std::mutex default_lock;
bool default_set = false;
amount_t default_amount{1, 0};
std::atomic<bool> charging_off{false};

const char *const credit_columns[] = {"creditslookup", "creditssend", "creditssenddec",
                                      "charge_balance"};

// A whole text that is a decimal number, as an amount.
bool parse_charge(const char *text, amount_t *out)
{
    if (!text || !*text)
        return false;
    const char *p = text;
    if (*p == '-' || *p == '+')
        p++;
    int digits = 0, dots = 0;
    for (; *p; p++) {
        if (*p >= '0' && *p <= '9')
            digits++;
        else if (*p == '.' && dots == 0)
            dots++;
        else
            return false;
    }
    if (digits == 0)
        return false;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, text);
    int rc = amount_parse(out, &v);
    vbuf_freeptr(&v);
    return rc == 0;
}

} // namespace

extern "C" {

void credits_set_default_charge(const char *text)
{
    amount_t a{1, 0};
    bool ok = parse_charge(text, &a);
    if (!ok)
        xlog(XLOG_ERROR, "%s: DEFAULT_CHARGE `%s' is no decimal number, using 1\n",
             "credits_set_default_charge", text ? text : "");
    std::lock_guard<std::mutex> g(default_lock);
    default_set = ok;
    default_amount = ok ? a : amount_t{1, 0};
}

int credits_get_default_charge(amount_t *out)
{
    std::lock_guard<std::mutex> g(default_lock);
    if (out)
        *out = default_amount;
    return default_set ? 1 : 0;
}

void credits_set_disabled(int disabled)
{
    charging_off.store(disabled != 0);
}

int credits_disabled(void)
{
    return charging_off.load() ? 1 : 0;
}

int credits_column_ok(const char *colname)
{
    if (!colname)
        return 0;
    for (const char *c : credit_columns)
        if (strcmp(colname, c) == 0)
            return 1;
    return 0;
}

int accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *colname,
                                     vbuf_t *sql)
{
    if (!sql)
        return -1;
    if (colname) {
        if (!credits_column_ok(colname))
            return -1;
        vbuf_init(sql);
        vbuf_append(sql, colname);
        vbuf_append(sql, " >= 1");
        return 0;
    }
    if (!au)
        return 0;
    if (au->flags & ACCESSUSER_FLAG_PREPAID) {
        vbuf_init(sql);
        vbuf_append(sql, "allowpostpaid or creditssend >= ");
        vbuf_appendint(sql, npdus);
    } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
        vbuf_init(sql);
        vbuf_append(sql, "(allowpostpaid and (charge_balance_postpaid_limit is null or "
                         "charge_balance > charge_balance_postpaid_limit)) or charge_balance >= ");
        amount_t charge;
        if (!credits_get_default_charge(&charge)) {
            vbuf_appendint(sql, npdus);
        } else {
            if (npdus != 1) {
                vbuf_appendint(sql, npdus);
                vbuf_append(sql, " * ");
            }
            vbuf_appendamount(sql, charge);
        }
        vbuf_append(sql, " AS cansend");
    }
    return 0;
}

} // extern "C"

// ---- balance changes ----------------------------------------------------------------

namespace {

const char *const column_names[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec",
                                             "charge_balance"};

// A column whose terms pass this many bytes is due to be written at once;
// no statement carries more (but for one term). As many charging threads
// as the profile has connections write the due columns, at most
// kTurnStatements each before they hand the task on, while the others go
// on queueing; a change waits only when kBacklogBytes are queued in its
// column.
constexpr size_t kEarlyWriteBytes = 1024;
constexpr int kTurnStatements = 8;
constexpr size_t kBacklogBytes = 4 * kEarlyWriteBytes;

// The queued terms of one user's column. While writing is set, one thread
// runs a statement made of terms it took from here, and nobody else takes
// any: the next statement of the column waits until that one has run, so
// the column's statements reach the database in the order their terms
// were queued. due: the column is in the list of those to write early.
struct column_ops_t {
    std::string adds, subs;
    bool writing = false;
    bool due = false;
    size_t pending() const { return adds.size() + subs.size(); }
};

// The pending changes of one user in one profile.
struct user_ops_t {
    std::string username;
    column_ops_t cols[COL_COUNT];
};

// One statement to run, made at flush time.
struct sql_update_t {
    dbprofile_t *dbprofile;
    int userid;
    std::string username, colname, adds, subs;
};

struct ops_key_t {
    dbprofile_t *profile;
    int userid;
    bool operator<(const ops_key_t &o) const
    {
        return profile != o.profile ? std::less<dbprofile_t *>()(profile, o.profile)
                                    : userid < o.userid;
    }
};

// the batch map; statements never run under its lock (entries stay, so a
// writer's column stays where it is until shut-down). column_written is
// signalled whenever a column's writer is done; writers counts them.
std::mutex user_ops_lock;
std::condition_variable column_written;
std::map<ops_key_t, user_ops_t> user_ops;
int writers = 0;

// the columns due to be written early, oldest first, and how many threads
// are writing them (no more than the profile has connections, so that no
// charging thread waits for another's statement to free one). Lock order:
// user_ops_lock, then a profile's lock.
struct due_column_t {
    ops_key_t key;
    user_ops_t *ops;
    int col;
};
std::deque<due_column_t> due_columns;
int due_writers = 0;

int due_writers_allowed(dbprofile_t *profile)
{
    dbprofile_lock(profile);
    int n = profile->instances;
    dbprofile_unlock(profile);
    return n > 1 ? n : 1;
}

// shared balances (USE_ZORVUSER_CREDIT with a node id)
std::atomic<int> nodeid{0};
std::atomic<bool> use_zorvuser_credits{false};

// The peer cluster that carries this node's counters to the others and
// theirs to us: started at start-up, gone at shut-down. Its receive thread
// calls user_counter_cb with the cluster's locks held, so nothing here
// calls into the cluster while holding user_info_lock.
std::atomic<corvane_t *> gn{nullptr};

void amount_text(vbuf_t *v, amount_t a)
{
    vbuf_appendamount(v, a);
}

std::string amount_string(amount_t a)
{
    vbuf_t v;
    vbuf_init0(&v);
    amount_text(&v, a);
    std::string s = vbuf_tostring(&v);
    vbuf_freeptr(&v);
    return s;
}

amount_t default_or_one()
{
    amount_t a{1, 0};
    credits_get_default_charge(&a);
    return a;
}

// One (user, column) pair of the shared balances.
struct user_replication_info_t {
    time_t replicate_after = 0;
    int delta = 2;
    int flags = 0; // 0x01: sum at the next summarising flush
    double p = 0, n = 0;
};

// held across the summing loop and its statements; never while waiting
// for the cluster
std::mutex user_info_lock;
std::map<std::pair<std::string, std::string>, user_replication_info_t> user_info;

void user_needs_summing_locked(const std::string &user, const std::string &col)
{
    user_replication_info_t &i = user_info[{user, col}];
    i.flags |= 0x01;
    i.delta = 2;
}

void user_needs_summing(const std::string &user, const std::string &col)
{
    std::lock_guard<std::mutex> g(user_info_lock);
    user_needs_summing_locked(user, col);
}

// The rows of a statement on a handle of the global profile.
dbresult_t *global_fetch(const std::function<void(DBH *, vbuf_t *)> &build)
{
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return nullptr;
    vbuf_t sql;
    vbuf_init3(&sql, 512, 512);
    build(dbh, &sql);
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    return r;
}

const char *field(dbresult_t *r, vbuf_t **row, int i)
{
    return row && i < r->nfields && row[i] ? vbuf_tostring(row[i]) : nullptr;
}

// Marks every pair of the counter table.
void user_info_init()
{
    dbresult_t *r = global_fetch([](DBH *, vbuf_t *sql) {
        vbuf_append(sql, "SELECT username, colname FROM ");
        db_appendtablename(sql, "zorvuser_credits");
        vbuf_append(sql, " GROUP BY 1, 2");
    });
    if (!r)
        return;
    std::lock_guard<std::mutex> g(user_info_lock);
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        const char *u = field(r, row, 0), *c = field(r, row, 1);
        if (u && c)
            user_needs_summing_locked(u, c);
    }
    dbresult_free(r);
}

// Writes the sums of every node's counters into the user's row.
void user_sum_into_zorvuser(const std::string &user)
{
    dbresult_t *r = global_fetch([&](DBH *dbh, vbuf_t *sql) {
        vbuf_append(sql, "UPDATE ");
        db_appendtablename(sql, "zorvuser");
        vbuf_append(sql, " e SET e.charge_balance = (SELECT SUM(ec.p) - SUM(ec.n) FROM ");
        db_appendtablename(sql, "zorvuser_credits");
        vbuf_append(sql, " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance')");
        if (globalprofile_schema > 44) {
            vbuf_append(sql, ", e.creditslookup = (SELECT SUM(ec2.p) - SUM(ec2.n) FROM ");
            db_appendtablename(sql, "zorvuser_credits");
            vbuf_append(sql, " ec2 WHERE ec2.username = e.username AND ec2.colname = "
                             "'creditslookup')");
        }
        vbuf_append(sql, " WHERE e.username = ");
        db_appendstring(dbh, sql, user.c_str());
    });
    dbresult_free(r);
}

// A counter of this node for the cluster.
struct own_counter_t {
    std::string name;
    double p, n;
};

// Raises the pair's p and n to this node's stored values; when either
// grew, the counter to hand to the cluster goes to raised.
void user_info_reload(const std::string &user, const std::string &col, user_replication_info_t *i,
                      std::vector<own_counter_t> *raised)
{
    dbresult_t *r = global_fetch([&](DBH *dbh, vbuf_t *sql) {
        vbuf_append(sql, "SELECT p, n FROM ");
        db_appendtablename(sql, "zorvuser_credits");
        vbuf_append(sql, " WHERE username =");
        db_appendstring(dbh, sql, user.c_str());
        vbuf_append(sql, " AND nodeid = ");
        vbuf_appendint(sql, nodeid.load());
        vbuf_append(sql, " AND colname = ");
        db_appendstring(dbh, sql, col.c_str());
    });
    vbuf_t **row = r ? dbresult_fetchrow(r) : nullptr;
    const char *ps = field(r, row, 0), *ns = field(r, row, 1);
    double p = ps ? strtod(ps, nullptr) : 0, n = ns ? strtod(ns, nullptr) : 0;
    xlog(XLOG_DEBUG2, "%s: %s/%s p %.4lf n %.4lf\n", "user_info_reload", user.c_str(),
         col.c_str(), p, n);
    // each only upwards; the cluster takes the raised values from here
    if (p > i->p || n > i->n) {
        raised->push_back({user + "/" + col, p, n});
        xlog(XLOG_DEBUG2, "%s: counter %s/%s for node %d p %.4lf n %.4lf\n", "user_info_reload",
             user.c_str(), col.c_str(), nodeid.load(), p, n);
    }
    if (p > i->p)
        i->p = p;
    if (n > i->n)
        i->n = n;
    dbresult_free(r);
}

// The statement that carries a user's value of a summed column over into
// a counter row of this node: safe to run more than once and on every
// node, as every node's WARNING gives it, since it adds a row only while
// the user has none of that column (the balance is the sum of all rows:
// a row from each node would count the value once per node). The value is
// read from the user's row when it runs; a negative one becomes n.
std::string carry_over_sql(const char *user, const char *colname)
{
    vbuf_t v;
    vbuf_init3(&v, 512, 512);
    vbuf_append(&v, "INSERT INTO ");
    db_appendtablename(&v, "zorvuser_credits");
    vbuf_append(&v, " (nodeid, username, colname, p, n) SELECT ");
    vbuf_appendint(&v, nodeid.load());
    vbuf_append(&v, ", u.username, '");
    vbuf_append(&v, colname);
    vbuf_append(&v, "', GREATEST(u.");
    vbuf_append(&v, colname);
    vbuf_append(&v, ", 0), GREATEST(-u.");
    vbuf_append(&v, colname);
    vbuf_append(&v, ", 0) FROM ");
    db_appendtablename(&v, "zorvuser");
    vbuf_append(&v, " u WHERE u.username = ");
    db_appendstring(nullptr, &v, user);
    vbuf_append(&v, " AND NOT EXISTS (SELECT 1 FROM ");
    db_appendtablename(&v, "zorvuser_credits");
    vbuf_append(&v, " c WHERE c.username = u.username AND c.colname = '");
    vbuf_append(&v, colname);
    vbuf_append(&v, "')");
    std::string sql = vbuf_notnull(&v);
    vbuf_freeptr(&v);
    return sql;
}

// Accounts whose balance the shared mode is about to replace: a non-zero
// value of a summed column without a counter row of that column becomes
// the sum of the counters (none: NULL) at the account's next change. Named
// at start-up and at every refresh, at most kMostNamed of them.
void warn_uncounted_balances()
{
    static const char *fn = "warn_uncounted_balances";
    constexpr int kMostNamed = 100;
    std::vector<const char *> cols = {"charge_balance"};
    if (globalprofile_schema > 44)
        cols.push_back("creditslookup");
    std::string table = [] {
        vbuf_t v;
        vbuf_init0(&v);
        db_appendtablename(&v, "zorvuser_credits");
        std::string t = vbuf_notnull(&v);
        vbuf_freeptr(&v);
        return t;
    }();
    for (const char *colname : cols) {
        dbresult_t *r = global_fetch([&](DBH *, vbuf_t *sql) {
            vbuf_append(sql, "SELECT u.username, u.");
            vbuf_append(sql, colname);
            vbuf_append(sql, " FROM ");
            db_appendtablename(sql, "zorvuser");
            vbuf_append(sql, " u WHERE u.");
            vbuf_append(sql, colname);
            vbuf_append(sql, " <> 0 AND NOT EXISTS (SELECT 1 FROM ");
            db_appendtablename(sql, "zorvuser_credits");
            vbuf_append(sql, " c WHERE c.username = u.username AND c.colname = '");
            vbuf_append(sql, colname);
            vbuf_append(sql, "') ORDER BY u.username LIMIT ");
            vbuf_appendint(sql, kMostNamed + 1);
        });
        int named = 0;
        while (vbuf_t **row = r ? dbresult_fetchrow(r) : nullptr) {
            const char *user = field(r, row, 0), *value = field(r, row, 1);
            if (!user || !value)
                continue;
            if (++named > kMostNamed) {
                xlog(XLOG_WARNING,
                     "%s: more accounts with a %s and no counter row in %s are not named here\n",
                     fn, colname, table.c_str());
                break;
            }
            xlog(XLOG_WARNING,
                 "%s: user `%s' has %s %s but no counter row in %s: with USE_ZORVUSER_CREDIT "
                 "its %s is the sum of every node's rows there (p less n), which replaces this "
                 "value at its next change; to carry it over, run once (again, or another "
                 "node's statement, adds nothing): %s\n",
                 fn, user, colname, value, table.c_str(), colname,
                 carry_over_sql(user, colname).c_str());
        }
        dbresult_free(r);
    }
}

void summarize_pairs()
{
    time_t now = time(nullptr);
    std::vector<own_counter_t> raised;
    std::unique_lock<std::mutex> g(user_info_lock);
    for (auto &[key, i] : user_info) {
        if (i.flags & 0x01) {
            i.flags &= ~0x01;
        } else if (i.replicate_after > now) {
            continue;
        } else {
            i.delta *= 2;
            if (i.delta > 3599)
                i.delta = 3600 - (int)(ssl_random() % 300);
        }
        i.replicate_after = now + i.delta;
        user_sum_into_zorvuser(key.first);
        user_info_reload(key.first, key.second, &i, &raised);
    }
    g.unlock();
    // the cluster's receive thread may be waiting for user_info_lock while
    // it holds the locks cvn_set_counter takes
    corvane_t *cluster = gn.load();
    for (const own_counter_t &c : raised) {
        cvn_counter_value_t v{c.name.c_str(), nodeid.load(), 0, c.p, c.n};
        cvn_set_counter(cluster, &v);
    }
}

void sql_update_flush(const sql_update_t &u)
{
    static const char *fn = "sql_update_flush";
    if (service_t *service = db_get_credit_service(u.dbprofile)) {
        std::string body = "{ \"userid\": " + std::to_string(u.userid) + ", \"column\": \"" +
                           u.colname + "\", \"adds\": \"" + u.adds + "\", \"subs\": \"" + u.subs +
                           "\" }";
        if (service_perform(service, nullptr, "/credits/update", nullptr, body.c_str(),
                            nullptr) == 0)
            return;
    }
    DBH *dbh = dbh_fetch(u.dbprofile);
    vbuf_t sql;
    vbuf_init3(&sql, 1024, 1024);
    if (u.dbprofile == globalprofile && use_zorvuser_credits.load() && nodeid.load() > 0) {
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "zorvuser_credits");
        vbuf_append(&sql, " (nodeid, username, colname, p, n) VALUES (");
        vbuf_appendint(&sql, nodeid.load());
        vbuf_append(&sql, ", ");
        db_appendstring(dbh, &sql, u.username.c_str());
        vbuf_append(&sql, ",");
        db_appendstring(dbh, &sql, u.colname.c_str());
        vbuf_append(&sql, ",");
        vbuf_append(&sql, u.adds.empty() ? " 0" : u.adds.c_str());
        vbuf_append(&sql, ",");
        vbuf_append(&sql, u.subs.empty() ? " 0" : u.subs.c_str());
        vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE ");
        if (!u.adds.empty()) {
            vbuf_append(&sql, "p = p");
            vbuf_append(&sql, u.adds.c_str());
        }
        if (!u.adds.empty() && !u.subs.empty())
            vbuf_append(&sql, ", ");
        if (!u.subs.empty()) {
            vbuf_append(&sql, "n = n");
            vbuf_append(&sql, u.subs.c_str());
        }
    } else {
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, "zorvuser");
        vbuf_append(&sql, " SET ");
        vbuf_append(&sql, u.colname.c_str());
        vbuf_append(&sql, " = ");
        vbuf_append(&sql, u.colname.c_str());
        vbuf_append(&sql, u.adds.c_str());
        if (!u.subs.empty()) {
            vbuf_append(&sql, " - (");
            vbuf_append(&sql, u.subs.c_str());
            vbuf_append(&sql, " )");
        }
        vbuf_append(&sql, " WHERE userid=");
        vbuf_appendint(&sql, u.userid);
    }
    dbresult_t *r = dbh ? dbh_fetch_sql(dbh, &sql, 3) : nullptr;
    if (!r)
        xlog(XLOG_ERROR, "%s: lost update of %s for user %d (%s): adds `%s' subs `%s'\n", fn,
             u.colname.c_str(), u.userid, u.username.c_str(), u.adds.c_str(), u.subs.c_str());
    dbresult_free(r);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
}

// The longest run of whole terms at the front of text that fits in budget
// bytes (at least one term), moved out of text. Every term starts with
// " + ", and no term holds one inside.
std::string take_terms(std::string &text, size_t budget)
{
    size_t cut = text.size();
    if (cut > budget) {
        size_t p = text.rfind(" + ", budget);
        if (p == 0 || p == std::string::npos)
            p = text.find(" + ", 1); // one term longer than the budget
        cut = p == std::string::npos ? text.size() : p;
    }
    std::string head = text.substr(0, cut);
    text.erase(0, cut);
    return head;
}

// Moves the column's oldest terms, up to the limit, into a statement and
// makes the caller its writer; user_ops_lock held. What is left over goes
// into the column's next statement: a statement of thousands of terms is
// more than the server's parser can take.
sql_update_t take_column(const ops_key_t &key, user_ops_t &ops, int col)
{
    column_ops_t &c = ops.cols[col];
    sql_update_t u{key.profile, key.userid, ops.username, column_names[col], {}, {}};
    if (c.pending() <= kEarlyWriteBytes) {
        u.adds.swap(c.adds);
        u.subs.swap(c.subs);
    } else {
        // both sides get their share, so neither waits for the other to run dry
        u.adds = take_terms(c.adds, c.subs.empty() ? kEarlyWriteBytes : kEarlyWriteBytes / 2);
        u.subs = take_terms(c.subs, kEarlyWriteBytes - std::min(u.adds.size(), kEarlyWriteBytes));
        if (u.adds.empty() && u.subs.empty())
            u.subs = take_terms(c.subs, kEarlyWriteBytes);
    }
    c.writing = true;
    writers++;
    return u;
}

// The column's writer is done; user_ops_lock held.
void column_done(column_ops_t &c)
{
    c.writing = false;
    writers--;
    column_written.notify_all();
}

void note_summing(const sql_update_t &u)
{
    if (use_zorvuser_credits.load() && u.dbprofile == globalprofile)
        user_needs_summing(u.username, u.colname);
}

void make_due(const ops_key_t &key, user_ops_t &ops, int col)
{
    column_ops_t &c = ops.cols[col];
    if (!c.due && c.pending() > kEarlyWriteBytes) {
        c.due = true;
        due_columns.push_back({key, &ops, col});
    }
}

// Takes the column's next statement and runs it without the lock; the
// lock is held on entry and on return. Returns the bytes of terms written.
size_t write_next(std::unique_lock<std::mutex> &g, const ops_key_t &key, user_ops_t &ops, int col)
{
    sql_update_t u = take_column(key, ops, col);
    size_t n = u.adds.size() + u.subs.size();
    g.unlock();
    note_summing(u);
    sql_update_flush(u);
    g.lock();
    column_done(ops.cols[col]);
    // what was queued meanwhile may be due by now
    make_due(key, ops, col);
    return n;
}

// A turn of the calling thread at writing the due columns, one statement each
// in the order they fell due (lock held on entry and on return; the
// statements are taken together and run together, so the lock the charging
// threads share is taken twice a turn, not twice a statement). A column
// still past the limit goes back on the list; what is left when the turn
// ends falls to the next thread whose change passes a limit.
void write_due(std::unique_lock<std::mutex> &g)
{
    struct taken_t {
        due_column_t due;
        sql_update_t update;
    };
    std::vector<taken_t> turn;
    while (turn.size() < (size_t)kTurnStatements && !due_columns.empty()) {
        due_column_t d = due_columns.front();
        due_columns.pop_front();
        column_ops_t &c = d.ops->cols[d.col];
        c.due = false;
        // one being written is due again when its writer is done, or when
        // the next change passes its limit
        if (c.writing || c.pending() <= kEarlyWriteBytes)
            continue;
        turn.push_back({d, take_column(d.key, *d.ops, d.col)});
    }
    if (turn.empty())
        return;
    due_writers++;
    g.unlock();
    for (const taken_t &t : turn) {
        xlog(XLOG_DEBUG2, "%s: %s of user %d passed %d bytes, written early\n", "user_add_op",
             t.update.colname.c_str(), t.update.userid, (int)kEarlyWriteBytes);
        note_summing(t.update);
        sql_update_flush(t.update);
    }
    g.lock();
    for (const taken_t &t : turn) {
        column_done(t.due.ops->cols[t.due.col]);
        // what was queued meanwhile may be due by now
        make_due(t.due.key, *t.due.ops, t.due.col);
    }
    due_writers--;
    column_written.notify_all();
}

// Writes every change queued when it was called. A column being written by
// another thread is waited for and written after it, so its order holds.
void flush_all()
{
    struct due_t {
        ops_key_t key;
        user_ops_t *ops;
        int col;
        size_t bytes;
    };
    std::vector<due_t> due;
    std::unique_lock<std::mutex> g(user_ops_lock);
    for (auto &[key, ops] : user_ops)
        for (int col = 0; col < COL_COUNT; col++)
            if (size_t n = ops.cols[col].pending())
                due.push_back({key, &ops, col, n});
    if (due.empty())
        return;
    g.unlock();
    xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", "user_ops_flush", (int)due.size(),
         due.size() == 1 ? "" : "s");
    g.lock();
    for (const due_t &d : due) {
        column_ops_t &c = d.ops->cols[d.col];
        // no more than was queued, so that changes that keep coming cannot
        // hold the flush on one column
        size_t left = d.bytes;
        while (left > 0) {
            column_written.wait(g, [&] { return !c.writing; });
            if (c.pending() == 0)
                break;
            size_t n = write_next(g, d.key, *d.ops, d.col);
            left = n >= left ? 0 : left - n;
        }
    }
}

} // namespace

extern "C" {

int access_update_user(dbprofile_t *dbprofile, const accessuser_t *au, const char *query)
{
    if (!dbprofile || !au || !query || !*query)
        return 0;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "zorvuser");
    vbuf_append(&sql, " SET ");
    vbuf_append(&sql, query);
    vbuf_append(&sql, " WHERE userid=");
    vbuf_appendint(&sql, au->userid);
    int rc = db_run_sql(dbprofile, &sql);
    vbuf_freeptr(&sql);
    return rc;
}

void user_add_op(dbprofile_t *dbprofile, const accessuser_t *au, user_column_t col,
                 const char *adds, int addlen, const char *subs, int sublen)
{
    if (!dbprofile || !au || (int)col < 0 || col >= COL_COUNT)
        return;
    const ops_key_t key{dbprofile, au->userid};
    std::unique_lock<std::mutex> g(user_ops_lock);
    user_ops_t &ops = user_ops[key];
    if (ops.username.empty() && au->user)
        ops.username = au->user;
    column_ops_t &c = ops.cols[col];
    if (adds && addlen > 0)
        c.adds.append(adds, (size_t)addlen);
    if (subs && sublen > 0)
        c.subs.append(subs, (size_t)sublen);
    if (c.pending() <= kEarlyWriteBytes)
        return;
    zorv::NoCancel no_cancel; // a column's writer mark must not outlive a cancelled thread
    make_due(key, ops, col);
    const int allowed = due_writers_allowed(dbprofile);
    for (;;) {
        if (due_writers < allowed && !due_columns.empty())
            write_due(g);
        // only when the database falls that far behind does a charge wait
        if (c.pending() <= kBacklogBytes)
            return;
        column_written.wait(g);
    }
}

void user_ops_flush(int summarize)
{
    // the writes' answers are a wait: what the thread holds back for
    // others (the answers of a read under way) goes first
    thread_before_wait();
    {
        zorv::NoCancel no_cancel;
        flush_all();
    }
    if (summarize && use_zorvuser_credits.load())
        summarize_pairs();
}

void user_counter_cb(corvane_t *, const cvn_counter_value_t *value)
{
    if (!value || !value->name)
        return;
    user_counter_store(value->name, value->nodeid, value->p, value->n);
}

void user_counter_store(const char *name, int node, double p, double n)
{
    if (!name)
        return;
    xlog(XLOG_DEBUG, "%s: Corvane update: key %s nodeid %d p %.4lf n %.4lf\n",
         "user_counter_cb", name, node, p, n);
    std::string key = name, user = key, col = "charge_balance";
    if (size_t slash = key.find('/'); slash != std::string::npos) {
        user = key.substr(0, slash);
        col = key.substr(slash + 1);
    }
    char ptext[64], ntext[64];
    snprintf(ptext, sizeof ptext, "%.4lf", p);
    snprintf(ntext, sizeof ntext, "%.4lf", n);
    dbresult_t *r = global_fetch([&](DBH *dbh, vbuf_t *sql) {
        vbuf_append(sql, "INSERT INTO ");
        db_appendtablename(sql, "zorvuser_credits");
        vbuf_append(sql, " (nodeid, username, colname, p, n) VALUES (");
        vbuf_appendint(sql, node);
        vbuf_append(sql, ", ");
        db_appendstring(dbh, sql, user.c_str());
        vbuf_append(sql, ", ");
        db_appendstring(dbh, sql, col.c_str());
        vbuf_append(sql, ",");
        vbuf_append(sql, ptext);
        vbuf_append(sql, ", ");
        vbuf_append(sql, ntext);
        vbuf_append(sql, ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), ");
        vbuf_append(sql, ptext);
        vbuf_append(sql, "), n = GREATEST(COALESCE(n, 0), ");
        vbuf_append(sql, ntext);
        vbuf_append(sql, ")");
    });
    dbresult_free(r);
    user_needs_summing(user, col);
}

int verify_zorvuser_credits(void)
{
    static const char *fn = "verify_zorvuser_credits";
    dbresult_t *r = global_fetch([](DBH *, vbuf_t *sql) {
        vbuf_append(sql, "DESCRIBE ");
        db_appendtablename(sql, "zorvuser_credits");
    });
    static const char *const wanted[] = {"id", "nodeid", "username", "colname", "p", "n"};
    bool found[6] = {};
    int rows = 0;
    if (r) {
        while (vbuf_t **row = dbresult_fetchrow(r)) {
            rows++;
            const char *name = field(r, row, 0);
            for (int i = 0; i < 6; i++)
                if (name && strcmp(name, wanted[i]) == 0)
                    found[i] = true;
        }
        dbresult_free(r);
    }
    bool ok = rows > 0;
    if (!ok)
        xlog(XLOG_WARNING,
             "%s: USE_ZORVUSER_CREDIT is set, but the zorvuser_credits table cannot be found.\n",
             fn);
    for (int i = 0; i < 6 && rows > 0; i++)
        if (!found[i]) {
            xlog(XLOG_WARNING, "%s: the zorvuser_credits table is missing the %s column\n", fn,
                 wanted[i]);
            ok = false;
        }
    if (!ok)
        use_zorvuser_credits = false;
    return ok ? 0 : -1;
}

void accessuser_subtract_default(dbprofile_t *dbprofile, const accessuser_t *au,
                                 int batched_update)
{
    if (!au)
        return;
    if (au->flags & ACCESSUSER_FLAG_PREPAID) {
        user_add_op(dbprofile, au, COL_CREDITSSEND, nullptr, 0, " + 1", 4);
    } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
        std::string t = " + " + amount_string(default_or_one());
        user_add_op(dbprofile, au, COL_CHARGE_BALANCE, nullptr, 0, t.data(), (int)t.size());
    } else {
        return;
    }
    if (!batched_update)
        user_ops_flush(0);
}

void accessuser_charge_lookup(dbprofile_t *dbprofile, const accessuser_t *au,
                              int batched_update)
{
    if (!au || globalprofile_schema <= 44)
        return;
    user_add_op(dbprofile, au, COL_CREDITSLOOKUP, nullptr, 0, " + 1", 4);
    if (!batched_update)
        user_ops_flush(0);
}

void accessuser_build_adjust_credits_sql(int npdus, const amount_t *charge, vbuf_t *sql)
{
    if (!sql)
        return;
    vbuf_init(sql);
    amount_t c = charge ? *charge : amount_t{1, 0};
    if (npdus == 1 && amount_cmp(&c, 1, 0) == 0)
        return;
    amount_t corr{0, 0};
    if (amount_multiply(&c, npdus, &corr) != 0)
        return;
    amount_t one{-1, 0};
    amount_add(&corr, &one);
    // the correction is taken from the balance: the negated amount
    amount_neg(&corr);
    if (corr.i == 0 && corr.d == 0)
        return;
    auto signed_text = [sql](long v) {
        if (v > 0)
            vbuf_append(sql, "+");
        vbuf_appendint(sql, v);
    };
    if (corr.i != 0) {
        vbuf_append(sql, "creditssend = creditssend");
        signed_text(corr.i);
    }
    if (corr.d != 0) {
        if (corr.i != 0)
            vbuf_append(sql, ", ");
        vbuf_append(sql, "creditssenddec = creditssenddec");
        signed_text(corr.d);
    }
}

void accessuser_build_adjust_charge_sql(int npdus, const amount_t *charge,
                                        const amount_t *reserved, vbuf_t *adds, vbuf_t *subs)
{
    if (npdus != 0 && subs) {
        vbuf_append(subs, " + ");
        if (npdus != 1) {
            vbuf_appendint(subs, npdus);
            vbuf_append(subs, " * ");
        }
        amount_text(subs, charge ? *charge : amount_t{1, 0});
    }
    if (adds) {
        vbuf_append(adds, " + ");
        amount_text(adds, reserved ? *reserved : amount_t{1, 0});
    }
}

void accessuser_message_charge(QE *qe, filterlist_t *charges, amount_t *charge)
{
    static const char *fn = "accessuser_message_charge";
    if (!charge)
        return;
    *charge = default_or_one();
    std::string text;
    if (const char *opt = qe ? qe_option_get(qe, QAP_OPTION_CHARGE) : nullptr; opt && *opt) {
        text = opt;
    } else if (charges && qe) {
        vbuf_t v;
        vbuf_init0(&v);
        if (filterlist_match(charges, qe, &v) > 0 && vbuf_length(&v) > 0)
            text = vbuf_tostring(&v);
        vbuf_freeptr(&v);
    }
    if (text.empty())
        return;
    amount_t a;
    if (parse_charge(text.c_str(), &a))
        *charge = a;
    else
        xlog(XLOG_ERROR, "%s: charge `%s' is no decimal number, the default charge applies\n",
             fn, text.c_str());
}

void accessuser_adjust(connectorchild_t *cc, dbprofile_t *dbprofile, QE *qe,
                       filterlist_t *charges, const accessuser_t *au, int npdus,
                       const amount_t *reserved, int batched_update)
{
    static const char *fn = "accessuser_adjust";
    if (!au)
        return;
    amount_t charge;
    accessuser_message_charge(qe, charges, &charge);
    std::string shown = amount_string(charge);
    const char *id = qe ? qe_option_get(qe, QAP_OPTION_ID) : nullptr;
    xlog(XLOG_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n", fn,
         cc && cc->connector ? connector_name(cc->connector) : "", id ? id : "", npdus,
         shown.c_str());
    if (au->flags & ACCESSUSER_FLAG_PREPAID) {
        vbuf_t sql;
        vbuf_init0(&sql);
        accessuser_build_adjust_credits_sql(npdus, &charge, &sql);
        access_update_user(dbprofile, au, vbuf_tostring(&sql));
        vbuf_freeptr(&sql);
    } else if (au->flags & ACCESSUSER_FLAG_BALANCE) {
        vbuf_t adds, subs;
        vbuf_init0(&adds);
        vbuf_init0(&subs);
        accessuser_build_adjust_charge_sql(npdus, &charge, reserved, &adds, &subs);
        user_add_op(dbprofile, au, COL_CHARGE_BALANCE, vbuf_notnull(&adds), vbuf_length(&adds),
                    vbuf_notnull(&subs), vbuf_length(&subs));
        vbuf_freeptr(&adds);
        vbuf_freeptr(&subs);
        if (!batched_update)
            user_ops_flush(0);
    }
}

void zorvuser_get_balance(connectorchild_t *cc, dbprofile_t *dbprofile, vbuf_t *balance,
                          const char *colname, const char *username)
{
    if (!dbprofile || !balance)
        return;
    if (colname && !credits_column_ok(colname))
        return;
    int userid = 0, flags = 0;
    if (!username || !*username) {
        if (!cc)
            return;
        mutex_lock(cc->userlock);
        if (cc->au) {
            userid = cc->au->userid;
            flags = cc->au->flags;
        }
        mutex_unlock(cc->userlock);
        if (userid == 0)
            return;
        if (!colname && !(flags & ACCESSUSER_FLAG_BALANCE))
            return;
    }
    // the database's answer is a wait: the read under way is committed
    // first, so that the balance shows what its messages were charged
    thread_before_wait();
    DBH *dbh = dbh_fetch(dbprofile);
    if (!dbh)
        return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT ");
    vbuf_append(&sql, colname ? colname : "charge_balance");
    vbuf_append(&sql, " from ");
    db_appendtablename(&sql, "zorvuser");
    if (username && *username) {
        vbuf_append(&sql, " WHERE username = ");
        db_appendstring(dbh, &sql, username);
    } else {
        vbuf_append(&sql, " WHERE userid = ");
        vbuf_appendint(&sql, userid);
    }
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_t **row = r ? dbresult_fetchrow(r) : nullptr;
    if (row && r->nfields > 0 && row[0])
        vbuf_appendbuf(balance, row[0]);
    dbresult_free(r);
}

void user_ops_init(dynconf3_t *dc3)
{
    int node = get_nodeid(dc3);
    nodeid = node;
    bool shared = dynconf3_get_long_value(dc3, CONF_USE_ZORVUSER_CREDIT, 0) > 0;
    if (shared && node == 0) {
        xlog(XLOG_WARNING,
             "%s: USE_ZORVUSER_CREDIT is set, but NODEID is not. USE_ZORVUSER_CREDIT is "
             "therefore disabled.\n",
             "user_ops_init");
        shared = false;
    }
    use_zorvuser_credits = shared;
    if (node <= 0)
        return;
    // without its counter table the shared mode is off, and so is the cluster
    if (shared && verify_zorvuser_credits() != 0)
        return;
    std::string me = dynconf3_string_value(dc3, CONF_CORVANE_ME);
    if (!me.empty() && !gn.load()) {
        std::string listen = dynconf3_string_value(dc3, CONF_CORVANE_LISTEN);
        corvane_t *cluster = cvn_init(me.c_str(), node, listen.empty() ? nullptr : listen.c_str());
        if (cluster) {
            cvn_set_counter_cb(cluster, user_counter_cb);
            pbuf_t *peers = pbuf_create(4, 0, (pbuf_func_free_t)vbuf_destroy);
            dynconf3_append_pbuf(dc3, CONF_CORVANE_PEER, CONF_TYPE_STRING, peers);
            xlog(XLOG_DEBUG2, "%s: found %d peers\n", "user_ops_init", pbuf_size(peers));
            for (int i = 0; i < pbuf_size(peers); i++) {
                const vbuf_t *v = (const vbuf_t *)pbuf_getat(peers, i);
                if (v)
                    cvn_contact(cluster, vbuf_tostring(v));
            }
            pbuf_free(peers);
            gn = cluster;
        } else {
            xlog(XLOG_ERROR, "%s: CORVANE_ME is set, but Corvane cannot be started\n",
                 "user_ops_init");
            // a refresh does not start it: what the shared balances lose meanwhile
            if (shared)
                xlog(XLOG_WARNING,
                     "%s: until zorvd is restarted with its cluster, this node sends its balance "
                     "counters to no other node and takes none from them: each balance is summed "
                     "from the rows of zorvuser_credits in this node's database alone (whole only "
                     "where every node writes into that one database)\n",
                     "user_ops_init");
        }
    }
    // the pairs matter only to the shared balances
    if (shared) {
        user_info_init();
        warn_uncounted_balances();
    }
}

void user_ops_reload(void)
{
    if (use_zorvuser_credits.load()) {
        user_info_init();
        warn_uncounted_balances();
    }
}

void user_ops_shutdown(void)
{
    // no counter of another node is written once the statements below run
    corvane_t *cluster = gn.exchange(nullptr);
    cvn_shutdown(&cluster);
    // what is still queued is written before the map goes
    std::unique_lock<std::mutex> g(user_ops_lock);
    for (;;) {
        // a writer still at work keeps its column until it is done
        column_written.wait(g, [] { return writers == 0; });
        bool queued = false;
        for (const auto &entry : user_ops)
            for (const column_ops_t &c : entry.second.cols)
                queued = queued || c.pending() > 0;
        if (!queued)
            break;
        g.unlock();
        user_ops_flush(0);
        g.lock();
    }
    due_columns.clear();
    user_ops.clear();
    use_zorvuser_credits = false;
    std::lock_guard<std::mutex> gi(user_info_lock);
    user_info.clear();
}

int qap_gencorvaneinfo(connectorthread_t *ct, qap_oh_t *oh)
{
    qap_gencorvaneinfo_t info{0, ct ? ct->now.tv_sec : time(nullptr), oh};
    cvn_generate_qap(gn.load(), &info);
    return info.rc;
}

} // extern "C"
