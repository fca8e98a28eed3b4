// The route log: a row per message in the system database, or a compact
// record per message in the route-log info store.
#include "routelog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confutils.h"
#include "db.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "qeinfo-db.h"
#include "qeinfo.h"
#include "queue.h"
#include "queuetype.h"
#include "util.h"
#include "vbuf.h"

namespace {

// Holds the number of messages the info store may keep, 100000 until routelog_refresh reads the
// configuration. Both settings are atomics because a refresh can change them while other threads
// log. Relaxed order is enough, as neither value guards other data.
std::atomic<int> logsize{100000};
std::atomic<int> usedb{0};

// The log is off only when the database is unused and the size is 0. In database mode the size has
// no say here. The public functions that write or look up entries ask this first and return
// without work.
bool route_log_off()
{
    return usedb.load(std::memory_order_relaxed) == 0 &&
           logsize.load(std::memory_order_relaxed) == 0;
}

// An SQL text that frees itself.
struct Sql {
    vbuf_t v;
    Sql() { vbuf_init0(&v); }
    ~Sql() { vbuf_freeptr(&v); }
    Sql(const Sql &) = delete;
    Sql &operator=(const Sql &) = delete;
    // Takes over the buffer and gives the source a fresh empty one, so that the two destructors do
    // not free the same memory. The vectors of statements in Writer need this move, since copying
    // is forbidden.
    Sql(Sql &&o) noexcept : v(o.v) { vbuf_init0(&o.v); }
    Sql &operator+=(const char *s)
    {
        vbuf_append(&v, s);
        return *this;
    }
    Sql &operator+=(const std::string &s)
    {
        vbuf_append2(&v, s.data(), (int)s.size());
        return *this;
    }
    bool empty() const { return v.len == 0; }
};

// A handle of the system database's pool for one call.
struct Handle {
    DBH *dbh;
    // The handle is null when no global profile is set or when the fetch gives none, so each user
    // tests dbh before building SQL. The destructor gives the handle back on every return path.
    Handle() : dbh(globalprofile ? dbh_fetch(globalprofile) : nullptr) {}
    ~Handle() { dbh_release(dbh); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// Lets the database layer write the table name and copies the result into a std::string, so the
// temporary buffer can be freed at once.
std::string table(const char *name)
{
    vbuf_t v;
    vbuf_init0(&v);
    db_appendtablename(&v, name);
    std::string s(vbuf_notnull(&v));
    vbuf_freeptr(&v);
    return s;
}

// A message id as the decimal number of the BIGINT msgid column, or false.
// Any other text (a UUID) would be turned into the number of its leading
// digits by the server's comparison and hit another message's row.
bool decimal_id(const char *id, std::string *out)
{
    if (!id)
        return false;
    size_t n = strlen(id);
    // 19 digits is the length of the largest signed 64-bit value, 9223372036854775807. The strspn
    // test also refuses signs, blanks and trailing text, which strtoll alone would let through.
    if (n == 0 || n > 19 || strspn(id, "0123456789") != n)
        return false;
    // strtoll sets errno only on failure, so an older ERANGE must be cleared first. The text
    // 9999999999999999999 has 19 digits and passes the length test, but overflows and is refused
    // here. Printing the parsed value drops leading zeros: "007" becomes "7".
    errno = 0;
    long long v = strtoll(id, nullptr, 10);
    if (errno == ERANGE || v < 0)
        return false;
    *out = std::to_string(v);
    return true;
}

// The number that addresses a message's rows: its numeric id, also when
// its text is a UUID.
bool row_number(QE *qe, std::string *out)
{
    // A positive numeric id wins over the text. Without one the text itself must be a decimal
    // number, otherwise the message has no row number and the database writers skip it.
    int64_t n = qe_id_i(qe);
    if (n > 0) {
        *out = std::to_string(n);
        return true;
    }
    return decimal_id(qe_id_s(qe), out);
}

// ORPHANED, RELAYED and UNKNOWN never overwrite a status below QUEUED (a
// final status or INPROCESS).
std::string status_value(int status)
{
    // The range test relies on the status constants from ORPHANED to UNKNOWN being adjacent. The
    // CASE is evaluated by the server against the stored row, so no earlier read is needed. With a
    // stored status of 2 the row keeps 2; with 8 it takes the new value. It makes sense only in an
    // UPDATE, so db_insert writes the plain number.
    if (status >= QAP_STATUS_ORPHANED && status <= QAP_STATUS_UNKNOWN)
        return "CASE WHEN status<8 THEN status ELSE " + std::to_string(status) + " END";
    return std::to_string(status);
}

// Maps one option key to its column in the routelog table and to the type its value is quoted as.
struct Column {
    int key;
    const char *name;
    qap_type_t type;
    const char *second; // a second column of the same value, or NULL
    qap_type_t second_type;
    bool from_schema_40; // a column only from schema version 40
};

// Options listed here go into the message's routelog row. A key that is missing here and has no
// special handling in Writer becomes a messageoption row instead, so adding an entry moves that
// option's storage and needs the column to exist.
const Column kColumns[] = {
    {QAP_OPTION_SOURCEADDR, "sourceaddr", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_SOURCEADDRTON, "sourceaddrton", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_SOURCEADDRNPI, "sourceaddrnpi", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_DESTADDR, "destaddr", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_DESTADDRTON, "destaddrton", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_DESTADDRNPI, "destaddrnpi", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_DLR, "dlrvalue", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_MSGTYPE, "msgtype", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_CHARCODE, "charcode", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_CONNECTOR, "inconnector", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_OUTCONNECTOR, "outconnector", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_SMSCID, "smscid", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_STARTSECS, "starttime", QAP_TYPE_TIME, "startsecs", QAP_TYPE_INT64, false},
    {QAP_OPTION_STARTMSECS, "startmsecs", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_ENDSECS, "endtime", QAP_TYPE_TIME, "endsecs", QAP_TYPE_INT, false},
    {QAP_OPTION_ENDMSECS, "endmsecs", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_NOTE, "note", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_REASON, "reason", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_PDUSEQMAX, "npdus", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_ORIGID, "origid", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_REASONTEXT, "reasontext", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_BUFFEREDSTATUS, "bufferedstatus", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_CHARGE, "charge", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_CHARGE_COST, "charge_cost", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_CHARGE_RESELLER, "charge_reseller", QAP_TYPE_STRING, nullptr, QAP_TYPE_NONE,
     false},
    {QAP_OPTION_CHARGE_PRICE_ID, "charge_price_id", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, false},
    {QAP_OPTION_CHARGE_COST_PRICE_ID, "charge_cost_price_id", QAP_TYPE_INT, nullptr,
     QAP_TYPE_NONE, false},
    {QAP_OPTION_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", QAP_TYPE_INT, nullptr,
     QAP_TYPE_NONE, false},
    {QAP_OPTION_MCC, "mcc", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, true},
    {QAP_OPTION_MNC, "mnc", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, true},
    {QAP_OPTION_DLR_MCC, "dlr_mcc", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, true},
    {QAP_OPTION_DLR_MNC, "dlr_mnc", QAP_TYPE_INT, nullptr, QAP_TYPE_NONE, true},
};

// A column newer than the database's schema counts as no column. With schema 39, QAP_OPTION_MCC
// gives null and live() then treats it as a messageoption value; from 40 on it goes to the mcc
// column.
const Column *column_of(int key)
{
    for (const Column &c : kColumns)
        if (c.key == key)
            return c.from_schema_40 && globalprofile_schema < 40 ? nullptr : &c;
    return nullptr;
}

// These keys are left out of both option walks and their state is left unchanged. The id and the
// status reach the row through the row number and the status argument instead.
bool ignored_key(int key)
{
    return key == QAP_OPTION_ID || key == QAP_OPTION_REMOTEIP || key == QAP_OPTION_STATUS ||
           key == QAP_OPTION_MESSAGE_NOT_PERSISTED;
}

// Values of these keys are binary, so they are stored as hex text in messageoption. The message
// body is also stored as hex, but takes its own path through body_statement().
bool hex_key(int key)
{
    return key == QAP_OPTION_UDH || key == QAP_OPTION_HEADER || key == QAP_OPTION_SMPP_PDU_HEADER ||
           key == QAP_OPTION_SMPP_PDU_BODY || key == QAP_OPTION_ORIGINAL_UDH;
}

// One write of a message's options: the statements it collects as the
// option walks visit the options.
struct Writer {
    DBH *dbh = nullptr;
    bool insert = true;
    bool body = false, options = false;
    bool outconnector_named = false;
    std::string rowid; // quoted by the layer wherever it is used
    Sql cols, vals;    // insert: column list and values; update: SET list
    Sql option_rows;   // messageoption rows to insert
    std::vector<Sql> option_updates; // "SET data=... WHERE optionkey=k"
    std::vector<Sql> body_sql;
    std::vector<int> deleted_keys;
    bool seen_destaddr = false, seen_charcode = false;
    // Set once a non-empty QAP_OPTION_XUSERNAME has been seen. From then on QAP_OPTION_USERNAME
    // cannot replace the name, so the result does not depend on the order of the options.
    bool user_from_x = false;
    std::string user;

    void setup(DBH *h, bool is_insert, const std::string &id, const char *outconname, int mb,
               int mo)
    {
        dbh = h;
        insert = is_insert;
        body = mb != 0;
        options = mo != 0;
        // A null or empty name counts as not given, and then the message's own
        // QAP_OPTION_OUTCONNECTOR is written if it has one.
        outconnector_named = outconname && *outconname;
        rowid = id;
    }

    void quoted(Sql &s, const qap_option_t *o, qap_type_t type)
    {
        db_appendquoted(dbh, &s.v, o, type);
    }
    void id_literal(Sql &s) { db_appendstring2(dbh, &s.v, rowid.data(), (int)rowid.size()); }

    // Quotes the value as hex digits, two for each byte, so the bytes 05 00 become the text 0500.
    // The length is taken from the buffer, so zero bytes inside the value are kept.
    void hex_literal(Sql &s, const qap_option_t *o)
    {
        vbuf_t hex;
        vbuf_init0(&hex);
        vbuf_appendhex2(&hex, o->vbuf.ptr, (int)o->vbuf.len);
        db_appendstring2(dbh, &s.v, vbuf_notnull(&hex), (int)hex.len);
        vbuf_freeptr(&hex);
    }

    void option_value(Sql &s, const qap_option_t *o)
    {
        if (hex_key(o->key))
            hex_literal(s, o);
        else
            quoted(s, o, QAP_TYPE_STRING);
    }

    void add_option_row(const qap_option_t *o)
    {
        // The comma goes before each row but the first, giving " (id, k1, v1), (id, k2, v2)". The
        // callers put this list behind one INSERT, so all new options take a single statement.
        if (!option_rows.empty())
            option_rows += ",";
        option_rows += " (";
        id_literal(option_rows);
        option_rows += ", " + std::to_string(o->key) + ", ";
        option_value(option_rows, o);
        option_rows += ")";
    }

    // new_row chooses between an INSERT and an UPDATE of the messagebody row. The statement is
    // only queued; the callers run body_sql after the routelog and messageoption statements.
    void body_statement(const qap_option_t *o, bool new_row)
    {
        Sql s;
        if (new_row) {
            s += "INSERT INTO " + table("messagebody") + " (id, data) VALUES (";
            id_literal(s);
            s += ", ";
            hex_literal(s, o);
            s += ")";
        } else {
            s += "UPDATE " + table("messagebody") + " SET data=";
            hex_literal(s, o);
            s += " WHERE id=";
            id_literal(s);
        }
        body_sql.push_back(std::move(s));
    }

    void column(const Column &c, const qap_option_t *o)
    {
        // For an insert the names and values grow in step in two lists, and both must get the same
        // number of entries. For an update the pairs go into cols alone. The leading comma is
        // right in both cases because the callers have already put the status in front. An insert
        // of QAP_OPTION_STARTSECS adds ", starttime, startsecs" to cols and the same moment in two
        // types to vals.
        if (insert) {
            cols += std::string(", ") + c.name;
            vals += ", ";
            quoted(vals, o, c.type);
            if (c.second) {
                cols += std::string(", ") + c.second;
                vals += ", ";
                quoted(vals, o, c.second_type);
            }
        } else {
            cols += std::string(", ") + c.name + "=";
            quoted(cols, o, c.type);
            if (c.second) {
                cols += std::string(", ") + c.second + "=";
                quoted(cols, o, c.second_type);
            }
        }
    }

    // a live option that is new or updated
    void live(qap_option_t *o)
    {
        // An option already saved needs no new SQL, which keeps an update down to what changed
        // since the last write.
        if (o->state == QAP_STATE_SAVED || ignored_key(o->key))
            return;
        const int key = o->key;
        // The two seen flags tell db_insert which columns it must still fill with a default.
        if (key == QAP_OPTION_DESTADDR)
            seen_destaddr = true;
        if (key == QAP_OPTION_CHARCODE)
            seen_charcode = true;
        if (key == QAP_OPTION_MESSAGE) {
            // An empty body queues nothing. In an update, an option that is still new has no
            // messagebody row yet, so it is inserted rather than updated.
            if (body && o->vbuf.len > 0)
                body_statement(o, insert || o->state == QAP_STATE_NEW);
        } else if (key == QAP_OPTION_USERNAME) {
            if (!user_from_x)
                user.assign(o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len);
        } else if (key == QAP_OPTION_XUSERNAME) {
            // An empty value is passed over, so it does not hide a name given by
            // QAP_OPTION_USERNAME.
            if (o->vbuf.len > 0) {
                user.assign(o->vbuf.ptr, o->vbuf.len);
                user_from_x = true;
            }
        } else if (const Column *c = column_of(key)) {
            // the connector named by the caller is the one written
            if (!(key == QAP_OPTION_OUTCONNECTOR && outconnector_named))
                column(*c, o);
        } else if (options) {
            // On an update, a new option gets a row of its own while a changed one alters the row
            // it already has.
            if (insert || o->state == QAP_STATE_NEW) {
                add_option_row(o);
            } else {
                Sql s;
                s += "SET data=";
                option_value(s, o);
                s += " WHERE optionkey=" + std::to_string(key);
                option_updates.push_back(std::move(s));
            }
        }
        // The option is marked when its SQL is collected, not when it has run. This also covers
        // options that the body and options switches kept out, so later walks skip them while
        // their state stays saved.
        qap_option_setstate(o, QAP_STATE_SAVED);
    }

    // a deleted option (update only): what had been written goes
    void deleted(qap_option_t *o)
    {
        // An option deleted while still new was never written, so there is nothing to remove.
        // Deleting a user name option leaves the username column as it is.
        if (o->state == QAP_STATE_NEW || ignored_key(o->key) || o->key == QAP_OPTION_USERNAME ||
            o->key == QAP_OPTION_XUSERNAME)
            return;
        if (o->key == QAP_OPTION_MESSAGE) {
            Sql s;
            s += "DELETE FROM " + table("messagebody") + " WHERE id=";
            id_literal(s);
            body_sql.push_back(std::move(s));
        } else if (const Column *c = column_of(o->key)) {
            if (!(o->key == QAP_OPTION_OUTCONNECTOR && outconnector_named))
                column(*c, o);
        } else {
            // Only the key is kept here; db_update removes all collected keys with one DELETE.
            deleted_keys.push_back(o->key);
        }
    }

    // The option walk takes a plain function and a void pointer, so these static functions turn
    // the pointer back into the Writer.
    static void live_cb(qap_option_t *o, void *arg) { ((Writer *)arg)->live(o); }
    static void deleted_cb(qap_option_t *o, void *arg) { ((Writer *)arg)->deleted(o); }
};

void run(DBH *dbh, const Sql &s)
{
    if (!s.empty())
        dbh_run_sql(dbh, &s.v);
}

// the row's number, or false (logged: no row is written) without one
bool numbered(QE *qe, const char *caller, std::string *rowid)
{
    if (row_number(qe, rowid))
        return true;
    xlog(XLOG_DEBUG, "%s: message `%s' has no number, no row\n", caller, qe_id_s(qe));
    return false;
}

void db_insert(QE *qe, int status, const char *outconname, int mb, int mo)
{
    std::string rowid;
    // The number is checked before a handle is taken, so a message that cannot have a row does not
    // occupy a database connection.
    if (!numbered(qe, "routelog_add", &rowid))
        return;
    Handle h;
    if (!h.dbh)
        return;
    Writer w;
    w.setup(h.dbh, true, rowid, outconname, mb, mo);
    // cols starts with the whole head of the statement, and vals with the id and status that match
    // its first two columns. The pieces are joined below as cols, ") VALUES (", vals and ")".
    w.cols += "INSERT INTO " + table("routelog") + " (msgid, status";
    w.id_literal(w.vals);
    w.vals += ", " + std::to_string(status);
    qe_foreach_option2(qe, Writer::live_cb, &w, 0);
    // Messages without a character code or destination still get a value in those columns: 0 here
    // and an empty string further down.
    if (!w.seen_charcode) {
        w.cols += ", charcode";
        w.vals += ", 0";
    }
    // The user name can be added only after the walk, because a later option may still replace it.
    if (!w.user.empty()) {
        w.cols += ", username";
        w.vals += ", ";
        db_appendstring2(h.dbh, &w.vals.v, w.user.data(), (int)w.user.size());
    }
    if (!w.seen_destaddr) {
        w.cols += ", destaddr";
        w.vals += ", ''";
    }
    // The walk has left out the message's own outgoing connector in this case, so the column is
    // named only once in the INSERT.
    if (w.outconnector_named) {
        w.cols += ", outconnector";
        w.vals += ", ";
        db_appendstring(h.dbh, &w.vals.v, outconname);
    }
    Sql row;
    vbuf_appendbuf(&row.v, &w.cols.v);
    row += ") VALUES (";
    vbuf_appendbuf(&row.v, &w.vals.v);
    row += ")";
    run(h.dbh, row);
    if (!w.option_rows.empty()) {
        Sql s;
        s += "INSERT INTO " + table("messageoption") + " (id, optionkey, data) VALUES";
        vbuf_appendbuf(&s.v, &w.option_rows.v);
        run(h.dbh, s);
    }
    for (const Sql &s : w.body_sql)
        run(h.dbh, s);
}

void db_update(QE *qe, int status, const char *outconname, int mb, int mo)
{
    std::string rowid;
    if (!numbered(qe, "routelog_update", &rowid))
        return;
    Handle h;
    if (!h.dbh)
        return;
    Writer w;
    w.setup(h.dbh, false, rowid, outconname, mb, mo);
    // The status comes first and without a comma; everything added to the SET list later begins
    // with one. It also means the list is never empty, even if no option changed.
    w.cols += "status=" + status_value(status);
    if (w.outconnector_named) {
        w.cols += ", outconnector=";
        db_appendstring(h.dbh, &w.cols.v, outconname);
    }
    qe_foreach_option2(qe, Writer::live_cb, &w, 0);
    // The second walk visits the deleted options. They go to deleted_keys or body_sql, or into the
    // same SET list, so it must finish before the UPDATE is put together.
    qe_foreach_option2(qe, Writer::deleted_cb, &w, 1);
    if (!w.user.empty()) {
        w.cols += ", username=";
        db_appendstring2(h.dbh, &w.cols.v, w.user.data(), (int)w.user.size());
    }
    Sql s;
    s += "UPDATE " + table("routelog") + " SET ";
    vbuf_appendbuf(&s.v, &w.cols.v);
    s += " WHERE msgid=";
    w.id_literal(s);
    run(h.dbh, s);
    // Deletes run before the inserts below. If an option was deleted and then set again under the
    // same key, the other order would remove the new row as well.
    if (!w.deleted_keys.empty()) {
        Sql d;
        d += "DELETE FROM " + table("messageoption") + " WHERE id=";
        w.id_literal(d);
        d += " AND optionkey IN (";
        for (size_t i = 0; i < w.deleted_keys.size(); i++)
            d += (i ? ", " : "") + std::to_string(w.deleted_keys[i]);
        d += ")";
        run(h.dbh, d);
    }
    if (!w.option_rows.empty()) {
        Sql r;
        r += "INSERT INTO " + table("messageoption") + " (id, optionkey, data) VALUES";
        vbuf_appendbuf(&r.v, &w.option_rows.v);
        run(h.dbh, r);
    }
    for (const Sql &u : w.option_updates) {
        Sql r;
        // Each collected piece already ends in its WHERE clause, so only the id is added: UPDATE,
        // table, "SET data=... WHERE optionkey=k", then " AND id=" and the number.
        r += "UPDATE " + table("messageoption") + " ";
        vbuf_appendbuf(&r.v, &u.v);
        r += " AND id=";
        w.id_literal(r);
        run(h.dbh, r);
    }
    for (const Sql &b : w.body_sql)
        run(h.dbh, b);
}

// true when some option of the message was written before
struct AnyOld {
    bool old = false;
    static void cb(qap_option_t *o, void *arg)
    {
        // Any state but new means that the option has been through a write or a load. A message
        // without options counts as not written before.
        if (o->state != QAP_STATE_NEW)
            ((AnyOld *)arg)->old = true;
    }
};

// Keeps an SQL NULL apart from an empty text: NULL gives a null pointer, so the caller can leave
// the option out, while an empty cell gives "".
const char *cell(vbuf_t **row, int i)
{
    return row[i] ? vbuf_notnull(row[i]) : nullptr;
}

// The entry owns its copy of the id and its options; routelogentry_free releases them.
routelogentry_t *entry_create(const char *id)
{
    routelogentry_t *e = (routelogentry_t *)zorv_calloc(1, sizeof(routelogentry_t));
    e->id = xstrdup(id);
    qap_oh_init(&e->oh, 16);
    return e;
}

routelogentry_t *db_find(const char *id)
{
    std::string number;
    if (!decimal_id(id, &number)) {
        xlog(XLOG_DEBUG, "%s: id `%s' is not a message number\n", "routelog_find", id);
        return nullptr;
    }
    Handle h;
    if (!h.dbh)
        return nullptr;
    Sql s;
    // The cells are read below by position, counted from 0: msgid is 0, status 5,
    // unix_timestamp(starttime) 18 and charcode 21. A new column belongs at the end, or all later
    // numbers must change with it.
    s += "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, sourceaddr, "
         "destaddr, reason, note, smscid, inconnector, outconnector, reasontext, npdus, msgtype, "
         "origid, unix_timestamp(starttime), unix_timestamp(endtime), lastdlrsecs, charcode FROM " +
         table("routelog") + " WHERE msgid=";
    db_appendstring2(h.dbh, &s.v, number.data(), (int)number.size());
    dbresult_t *res = dbh_fetch_sql(h.dbh, &s.v, 3);
    // Fewer than 22 fields would let the highest index, 21, run past the row, so such a result is
    // treated as not found.
    vbuf_t **row = res && res->nfields >= 22 ? dbresult_fetchrow(res) : nullptr;
    if (!row) {
        dbresult_free(res);
        return nullptr;
    }
    // The entry keeps the id as the caller wrote it, not the cleaned number: asking for "007"
    // reads row 7 but returns an entry with the id "007".
    routelogentry_t *e = entry_create(id);
    qap_oh_t *oh = &e->oh;
    auto text = [&](int key, int col) {
        if (const char *v = cell(row, col))
            qap_option_add(oh, key, v);
    };
    // Prefers the time computed from the time column. If that is NULL, the seconds column is used
    // instead, for example column 1 when column 18 is empty.
    auto time_or_text = [&](int key, int timecol, int textcol) {
        if (const char *v = cell(row, timecol))
            qap_option_addtime(oh, key, (time_t)strtoll(v, nullptr, 10));
        else
            text(key, textcol);
    };
    time_or_text(QAP_OPTION_STARTSECS, 18, 1);
    text(QAP_OPTION_STARTMSECS, 2);
    time_or_text(QAP_OPTION_ENDSECS, 19, 3);
    static const struct {
        int key, col;
    } texts[] = {
        {QAP_OPTION_ENDMSECS, 4},     {QAP_OPTION_STATUS, 5},      {QAP_OPTION_USERNAME, 6},
        {QAP_OPTION_SOURCEADDR, 7},   {QAP_OPTION_DESTADDR, 8},    {QAP_OPTION_REASON, 9},
        {QAP_OPTION_NOTE, 10},        {QAP_OPTION_SMSCID, 11},     {QAP_OPTION_CONNECTOR, 12},
        {QAP_OPTION_OUTCONNECTOR, 13}, {QAP_OPTION_REASONTEXT, 14}, {QAP_OPTION_PDUSEQMAX, 15},
        {QAP_OPTION_MSGTYPE, 16},     {QAP_OPTION_ORIGID, 17},
    };
    for (const auto &t : texts)
        text(t.key, t.col);
    if (const char *v = cell(row, 20))
        qap_option_addtime(oh, QAP_OPTION_LASTDLRSECS, (time_t)strtoll(v, nullptr, 10));
    if (const char *v = cell(row, 21))
        qap_option_addint(oh, QAP_OPTION_CHARCODE, atoi(v));
    qap_oh_saved(oh);
    xlog(XLOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %s\n", "routelog_find", id,
         cell(row, 6) ? cell(row, 6) : "", cell(row, 5) ? cell(row, 5) : "");
    // The cells point into the result, so it can be freed only after the options are filled and
    // the log line is written.
    dbresult_free(res);
    return e;
}

} // namespace

extern "C" {

int routelog_size(void)
{
    return logsize.load(std::memory_order_relaxed);
}

int routelog_usedb(void)
{
    return usedb.load(std::memory_order_relaxed);
}

void routelog_refresh(dynconf3_t *snapshot)
{
    int db = dynconf3_get_long_value(snapshot, CONF_ROUTELOGDB, 0) > 0 ? 1 : 0;
    long size = dynconf3_get_long_value(snapshot, CONF_ROUTELOGSIZE, 100000);
    // Database mode replaces the configured size with 100. The configured value matters only for
    // the info store.
    if (db)
        size = 100;
    // A negative size or one too large for an int falls back to 100000. Zero is kept and switches
    // the log off when the database is not used.
    if (size < 0 || size > INT32_MAX)
        size = 100000;
    logsize.store((int)size, std::memory_order_relaxed);
    usedb.store(db, std::memory_order_relaxed);
    xlog(XLOG_DEBUG, "%s: routelog size=%d\n", "routelog_refresh", (int)size);
}

int routelog_init(dynconf3_t *snapshot)
{
    // The refresh must come first, since it decides the mode tested next. Only the info store is
    // opened here; in database mode the function returns 0 without touching it.
    routelog_refresh(snapshot);
    if (usedb.load(std::memory_order_relaxed))
        return 0;
    return qeinfo_db_init();
}

void routelog_load(void)
{
    static const char fn[] = "routelog_load";
    // Works on the mode that routelog_refresh has set, so it has to run after it.
    if (!usedb.load(std::memory_order_relaxed))
        return;
    if (!globalprofile) {
        xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", fn);
        usedb.store(0, std::memory_order_relaxed);
        return;
    }
    // The handle is fetched only to see whether the profile has a usable pool, and is given back
    // at once. If there is none, the log leaves database mode instead of failing on each message.
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) {
        xlog(XLOG_ERROR, "%s: Can't find handler for the global database queue, ROUTELOGDB "
                         "ignored!\n",
             fn);
        usedb.store(0, std::memory_order_relaxed);
        return;
    }
    dbh_release(dbh);
}

void routelog_destroy(void)
{
    qeinfo_db_shutdown();
}

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption)
{
    if (!qe || route_log_off())
        return;
    AnyOld any;
    qe_foreach_option2(qe, AnyOld::cb, &any, 0);
    // A message with an option that is no longer new is taken as already logged and is passed to
    // routelog_update, so that adding it again does not insert a second row.
    if (any.old) {
        routelog_update(qe, status, outconname, enable_messagebody, enable_messageoption);
        return;
    }
    int type = qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0);
    // Query responses and tunnelled delivery reports get no entry of their own. The test comes
    // after the hand-over above, so it applies only to messages that were not written before.
    if (type == QAP_MSGTYPE_QUERY_RESP || type == QAP_MSGTYPE_TUNNEL_DLR)
        return;
    xlog(XLOG_DEBUG, "%s: id=%s status=%d\n", "routelog_add", qe_id_s(qe), status);
    if (usedb.load(std::memory_order_relaxed)) {
        db_insert(qe, status, outconname, enable_messagebody, enable_messageoption);
        return;
    }
    qeinfo_db_update(qe, status);
    // The info store is cut back to the configured size after each new message. The database
    // tables are not trimmed here.
    qeinfo_db_trim(logsize.load(std::memory_order_relaxed),
                   qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0));
}

void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption)
{
    if (!qe || route_log_off())
        return;
    xlog(XLOG_DEBUG, "%s: id=`%s' status=%d flags=0x%02x\n", "routelog_update", qe_id_s(qe),
         status, (unsigned)qe->flags);
    // A message flagged as a merged part is not updated, in either mode.
    if (qe->flags & QE_FLAG_MERGED_PART)
        return;
    if (usedb.load(std::memory_order_relaxed))
        db_update(qe, status, outconname, enable_messagebody, enable_messageoption);
    else
        qeinfo_db_update(qe, status);
}

void routelog_updatestatus_values(const char *id, int status, int bufferedstatus, int npdus)
{
    if (!id || route_log_off())
        return;
    // The info store is given only the status, under the id as it stands; bufferedstatus and npdus
    // are not used. The decimal check below applies to database mode alone.
    if (!usedb.load(std::memory_order_relaxed)) {
        qeinfo_db_set_status(id, status);
        return;
    }
    std::string number;
    if (!decimal_id(id, &number)) {
        xlog(XLOG_DEBUG, "%s: id `%s' is not a message number, no update\n",
             "routelog_updatestatus", id);
        return;
    }
    Handle h;
    if (!h.dbh)
        return;
    time_t secs = 0;
    int msecs = 0;
    // The clock is read once, so the last report time and, for an orphaned message, the end time
    // are the same moment.
    xgettime(&secs, &msecs);
    Sql s;
    s += "UPDATE " + table("routelog") + " SET status=" + status_value(status);
    // Wraps a number in a temporary option so that the database layer can quote it by type, then
    // clears the option. The key 0 is only a placeholder and does not reach the SQL.
    auto number_column = [&](const char *name, int64_t v, qap_type_t type) {
        qap_option_t o;
        qap_option_init_with_key(&o, 0);
        if (type == QAP_TYPE_TIME)
            qap_option_settime(&o, (time_t)v);
        else
            qap_option_setint64(&o, v);
        s += std::string(", ") + name + "=";
        db_appendquoted(h.dbh, &s.v, &o, type);
        qap_option_clear(&o);
    };
    number_column("lastdlrsecs", secs, QAP_TYPE_INT64);
    number_column("lastdlrmsecs", msecs, QAP_TYPE_INT);
    // A negative bufferedstatus leaves the column alone, while 0 is a real value and is written.
    // For npdus, 0 also means no change.
    if (bufferedstatus >= 0)
        number_column("bufferedstatus", bufferedstatus, QAP_TYPE_INT);
    if (npdus > 0)
        number_column("npdus", npdus, QAP_TYPE_INT);
    // For an orphaned message this also sets the end time, as a time value, as seconds and as
    // milliseconds.
    if (status == QAP_STATUS_ORPHANED) {
        number_column("endtime", secs, QAP_TYPE_TIME);
        number_column("endsecs", secs, QAP_TYPE_INT64);
        number_column("endmsecs", msecs, QAP_TYPE_INT);
    }
    s += " WHERE msgid=";
    db_appendstring2(h.dbh, &s.v, number.data(), (int)number.size());
    run(h.dbh, s);
}

void routelog_updatestatus(const char *id, struct dlrinfo_t *info, int, int)
{
    if (!info)
        return;
    // Passes on three fields of the report; the last two parameters have no effect.
    routelog_updatestatus_values(id, (int)info->status, info->bufferedstatus, info->npdus);
}

// Returns an entry the caller must free with routelogentry_free, or null if the log is off or
// nothing is found. From the info store the entry holds only the status and, if not empty, the
// user name; from the database it holds the columns that are not NULL.
routelogentry_t *routelog_find(const char *id)
{
    if (!id || route_log_off())
        return nullptr;
    if (usedb.load(std::memory_order_relaxed))
        return db_find(id);
    qeinfo_t rec;
    qeinfo_init(&rec);
    routelogentry_t *e = nullptr;
    if (qeinfo_db_find(id, &rec)) {
        e = entry_create(id);
        qap_option_addint(&e->oh, QAP_OPTION_STATUS, rec.status);
        if (rec.username.len > 0)
            qap_option_add2(&e->oh, QAP_OPTION_USERNAME, rec.username.ptr, (int)rec.username.len);
    }
    // The record is destroyed whether or not the lookup succeeded, and only after the user name
    // has been added from it.
    qeinfo_destroy(&rec);
    return e;
}

void routelogentry_free(routelogentry_t *entry)
{
    // A null entry is accepted, so the result of routelog_find can be passed on unchecked. The id
    // and options must go before the struct that holds them.
    if (!entry)
        return;
    zorv_free(entry->id);
    qap_oh_destroy(&entry->oh);
    zorv_free(entry);
}

} // extern "C"
