// The connector event log and PDU log, the retry schemes, and the message
// text conversion and per-connector message values (see connectorutil.h).
#include "connectorutil.h"

#include <arpa/inet.h>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>

#include "access.h"
#include "accesstype.h"
#include "charset.h"
#include "config.h"
#include "connectorqueue.h"
#include "db.h"
#include "dns.h"
#include "dynconf3.h"
#include "log.h"
#include "mapping.h"
#include "memory.h"
#include "message.h"
#include "qap.h"
#include "qapdb.h"
#include "queue.h"
#include "subst.h"
#include "udh.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// ---- event lines ---------------------------------------------------------------------

// keys whose values are written in hexadecimal in event lines
bool is_hex_key(int key)
{
    switch (key) {
    case QAP_OPTION_UDH:
    case QAP_OPTION_KEYWORD:
    case QAP_OPTION_REFERENCES:
    case QAP_OPTION_QUOTEDREPLY:
    case QAP_OPTION_ITSSESSIONINFO:
    case QAP_OPTION_XSER_EXTRA:
    case QAP_OPTION_SMPP_PDU_HEADER:
    case QAP_OPTION_SMPP_PDU_BODY:
    case QAP_OPTION_SMPP_DLR_TEXT:
    case QAP_OPTION_ORIGINAL_UDH:
    case QAP_OPTION_HTTP_HEADERS:
        return true;
    default:
        return false;
    }
}

// Handed through qe_foreach_option to line_option. The entry is carried beside the option because
// the message option needs a second value of the same entry, its MESSAGELEN, to print its length.
// With names set, a key is written as its keyword instead of its number.
struct LineCtx {
    vbuf_t *line;
    const QE *qe;
    int logmessage;
    bool names;
};

// Appends one option to the event line as a space, the key, a colon and the value. Empty values
// leave no trace, not even the key, so the filters have to run before the first byte is appended.
void line_option(qap_option_t *o, void *arg)
{
    LineCtx *x = (LineCtx *)arg;
    vbuf_t *line = x->line;
    int key = o->key;
    if (key == QAP_OPTION_HEADER || key == QAP_OPTION_MESSAGE_NOT_PERSISTED)
        return;
    // A logmessage of zero or less keeps message text out of the line altogether; the length
    // suffix goes with it.
    if (key == QAP_OPTION_MESSAGE && x->logmessage <= 0)
        return;
    if (o->vbuf.len == 0)
        return;
    vbuf_appendbyte(line, ' ');
    // A key without a keyword falls back to its number even when names are wanted, so no option
    // loses its label. The number is written to three places.
    const char *kw = x->names ? qap_getkeyword(key) : nullptr;
    if (kw)
        vbuf_append(line, kw);
    else
        vbuf_appendint0(line, key, 3);
    vbuf_appendbyte(line, ':');
    // Tested before the hexadecimal and message cases, so a secret key is masked whatever other
    // group it belongs to.
    if (qap_is_secret_key(key)) {
        // proxied logins carry the client's credentials
        vbuf_append(line, "***");
    } else if (is_hex_key(key)) {
        qap_option_print(o, line, QAP_FLAG_HEX);
    } else if (key == QAP_OPTION_MESSAGE) {
        // The entry's own MESSAGELEN is preferred to the buffer length, since the two can differ.
        // The buffer length serves as the default when the option is absent.
        int msglen = qe_option_getint(x->qe, QAP_OPTION_MESSAGELEN, (int)o->vbuf.len);
        // The smaller of message length and logmessage, then bounded by what the buffer holds.
        // With MESSAGELEN 500, logmessage 160 and 80 bytes in the buffer, n goes from 160 to 80,
        // so the dump cannot read past the value, while the length printed is still 500.
        int n = msglen < x->logmessage ? msglen : x->logmessage;
        if (n > (int)o->vbuf.len)
            n = (int)o->vbuf.len;
        // A negative MESSAGELEN makes n negative; the dump is then skipped and only the length is
        // written.
        if (n > 0)
            vbuf_appendhex2(line, o->vbuf.ptr, n);
        // The length follows the hexadecimal text as if it were an option of its own, in numeric
        // form even when names are on. It tells a reader of the log whether the dump was cut.
        vbuf_append(line, " 017:");
        vbuf_appendint(line, msglen);
    } else if (key == QAP_OPTION_CUSTOM_OPTION) {
        qap_option_print(o, line, QAP_FLAG_CUSTOM_OPTION);
    } else {
        vbuf_append2(line, o->vbuf.ptr, (int)o->vbuf.len);
    }
    // A value may end in NUL bytes. The finished line is passed on as a plain character pointer,
    // so a NUL left here would hide every option appended after it.
    while (line->len > 0 && line->ptr[line->len - 1] == '\0')
        line->len--;
    line->ptr[line->len] = '\0';
}

// ---- connectorlog rows ---------------------------------------------------------------

struct RowCtx {
    // State of one INSERT while its columns are gathered. The handle is needed this early because
    // each value is quoted for the database as it is added.
    DBH *dbh;
    const tableinfo_t *ti;
    // Two lists that grow in step: the nth name in cols belongs to the nth value in vals. Only
    // row_add appends to them.
    vbuf_t cols, vals;
    int logmessage;
    // One bit per option key, indexed by the key itself, hence the extra place for
    // QAP_OPTION_LAST.
    std::bitset<QAP_OPTION_LAST + 1> written;
};

// One column when the table has it: a string of length 0 is left out, and
// each column is written once (an entry may carry a key more than once,
// and a column named twice fails the whole statement).
void row_add(RowCtx *x, int key, const qap_option_t *o)
{
    const qap_colinfo_t *col = tableinfo_findcol(x->ti, key);
    // The range check has to come before the bit is read, because the bitset's index operator does
    // not check its argument. A key the table has no column for is dropped silently, so the
    // table's layout decides what is stored.
    if (!col || key <= 0 || key > QAP_OPTION_LAST || x->written[(size_t)key])
        return;
    if (col->valuetype == QAP_TYPE_STRING && o->vbuf.len == 0)
        return;
    const char *kw = qap_getkeyword(key);
    if (!kw)
        return;
    // Set only once the column is certain to be written. An empty string seen first therefore does
    // not block a later, filled occurrence of the same key.
    x->written[(size_t)key] = true;
    // Both separators depend on cols alone. This holds because name and value are always added
    // together.
    if (x->cols.len > 0) {
        vbuf_append2(&x->cols, ", ", 2);
        vbuf_append2(&x->vals, ", ", 2);
    }
    vbuf_append_lower(&x->cols, kw, -1);
    // The type comes from the column and not from the option, so the quoting suits what the table
    // expects.
    db_appendquoted(x->dbh, &x->vals, o, col->valuetype);
}

// Wraps the number in a temporary option so that it passes the same column, duplicate and quoting
// rules as the options of an entry. The option can be cleared at once, as row_add has by then put
// the value into the row's text.
void row_add_int(RowCtx *x, int key, int value)
{
    qap_option_t o;
    qap_option_init_int(&o, key, value);
    row_add(x, key, &o);
    qap_option_clear(&o);
}

// Takes an explicit length, so the text needs no terminator and may be a leading part of a longer
// value, as row_option uses it for a shortened message.
void row_add_string(RowCtx *x, int key, const char *p, int len)
{
    qap_option_t o;
    qap_option_init_string(&o, key, p, len);
    row_add(x, key, &o);
    qap_option_clear(&o);
}

// Pairs the row with the entry being walked, because the port columns come from the entry's parsed
// header and not from the option at hand.
struct RowOptionCtx {
    RowCtx *row;
    const QE *qe;
};

// Decides for each option of an entry whether and how it reaches the row. Since row_add keeps the
// first value per column, whatever logdata_savedb added before the walk wins over the entry.
void row_option(qap_option_t *o, void *arg)
{
    RowOptionCtx *x = (RowOptionCtx *)arg;
    switch (o->key) {
    // These columns describe the event, not the entry. Skipping them matters most for REMOTEIP and
    // REASON, which logdata_savedb may leave unwritten: without this the entry's own value would
    // slip into the column.
    case QAP_OPTION_SCTS:
    case QAP_OPTION_REMOTEIP:
    case QAP_OPTION_SMSCOP:
    case QAP_OPTION_RETCODE:
    case QAP_OPTION_CONNECTOR:
    case QAP_OPTION_INSTANCE:
    case QAP_OPTION_REASON:
        return;
    case QAP_OPTION_UDH: {
        // The ports are taken from the parsed header when there is one; a negative port means it
        // has none. The raw header is added in either case.
        const udh_t *udh = x->qe->udh;
        if (udh && udh->sourceport >= 0)
            row_add_int(x->row, QAP_OPTION_SOURCEPORT, udh->sourceport);
        if (udh && udh->destport >= 0)
            row_add_int(x->row, QAP_OPTION_DESTPORT, udh->destport);
        row_add(x->row, o->key, o);
        return;
    }
    case QAP_OPTION_MESSAGE:
        if (x->row->logmessage > 0) {
            // The length recorded is that of the whole buffer, before the text is cut: 300 bytes
            // with logmessage 160 give a length of 300 and the first 160 bytes. Neither column is
            // written from here when logmessage is zero or less.
            row_add_int(x->row, QAP_OPTION_MESSAGELEN, (int)o->vbuf.len);
            int n = (int)o->vbuf.len < x->row->logmessage ? (int)o->vbuf.len : x->row->logmessage;
            row_add_string(x->row, QAP_OPTION_MESSAGE, o->vbuf.ptr, n);
        }
        return;
    default:
        row_add(x->row, o->key, o);
        return;
    }
}

// ---- connection lines ------------------------------------------------------------------

void append_sockaddr(vbuf_t *v, const struct sockaddr *addr)
{
    // INET6_ADDRSTRLEN also has room for the shorter IPv4 form, so one buffer serves both
    // families.
    char buf[INET6_ADDRSTRLEN];
    const char *p = nullptr;
    if (addr->sa_family == AF_INET)
        p = inet_ntop(AF_INET, &((const struct sockaddr_in *)addr)->sin_addr, buf, sizeof buf);
    else if (addr->sa_family == AF_INET6)
        p = inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)addr)->sin6_addr, buf, sizeof buf);
    // Still null for any other address family or when the conversion fails; the caller then sees
    // an empty buffer and leaves the address out.
    if (p)
        vbuf_append(v, p);
}

// ---- retry schemes ------------------------------------------------------------------------

int clamp_int(long v)
{
    // A long can be wider than an int. Clamping turns an oversized number in a scheme file into
    // the nearest limit, where a bare cast could change its sign.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// A C integer literal (decimal, 0x hexadecimal, leading-zero octal); 0 when
// unreadable.
int parse_number(const char *p, const char **end, int base)
{
    // Base 0 lets strtol pick the base from the prefix, so "010" reads as 8, while base 10 reads
    // it as 10. On overflow strtol returns the limit of long, which clamp_int brings down to the
    // limit of int.
    char *e = nullptr;
    errno = 0;
    long v = strtol(p, &e, base);
    if (end)
        *end = e;
    return clamp_int(v);
}

// Reads "low-high" or a single number, which becomes a range of one: "16-31" gives 16 and 31,
// "0x10" gives 16 and 16. A leading minus is taken by strtol as a sign, so "-5--1" is the range
// from -5 to -1.
void parse_range(const char *text, int *low, int *high)
{
    const char *end = text;
    *low = parse_number(text, &end, 0);
    *high = *end == '-' ? parse_number(end + 1, nullptr, 0) : *low;
}

// Fits connector_retryscheme_load_line to the callback config_read expects; the opaque argument is
// the list that connector_retryscheme_load passed in.
int retryscheme_linereader(void *config, vbuf_t *line)
{
    return connector_retryscheme_load_line((list_t *)config, line);
}

// Moves the connector's hold time later, never earlier. Comparison and assignment happen under one
// lock, so of two children raising it at once the later time stands, and a short pause cannot cut
// a longer one short. The result in raised tells the caller whether its time was taken.
void holduntil_raise(connector_t *c, const struct timeval *until, bool *raised)
{
    mutex_lock(c->reroutelock);
    *raised = tv_compare(&c->holduntil, until) < 0;
    if (*raised)
        c->holduntil = *until;
    mutex_unlock(c->reroutelock);
}

} // namespace

extern "C" {

int connector_held_at(connector_t *c, const struct timeval *now)
{
    mutex_lock(c->reroutelock);
    // Strictly greater: at the very moment the hold time is reached the connector is no longer
    // held.
    bool held = timercmp(&c->holduntil, now, >);
    mutex_unlock(c->reroutelock);
    return held ? 1 : 0;
}

// Indexed by the numeric event, so the order here has to follow connector_event_t. connector_log
// checks the range of 0 to 15 before it looks a name up.
const char *const connectorevents[16] = {
    "CONNECT", "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",   "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE",
};

// ==== event log ==========================================================================

logdata_t *logdata_create1(int flags, int errcode)
{
    return logdata_create2(flags, errcode, nullptr);
}

// Makes the record that the connector_log functions consume. The reason is kept as a pointer and
// not copied, so the caller's text has to stay valid until the record has been logged.
logdata_t *logdata_create2(int flags, int errcode, const char *reason)
{
    logdata_t *r = (logdata_t *)zorv_calloc(1, sizeof *r);
    r->flags = flags;
    r->errcode = errcode;
    // An empty reason is stored as null, so connector_log needs one test to know whether there is
    // text to show.
    r->reason = reason && *reason ? reason : nullptr;
    // The note starts out in space inside the record itself, which is why the buffer must be
    // released before the record and cannot outlive it.
    vbuf_initbuf(&r->notebuf, r->notebuf_space, (int)sizeof r->notebuf_space);
    return r;
}

// Releases what belongs to the record. The reason, the entry and the PDU part are only pointed to
// and stay with their owners.
void logdata_free(logdata_t *record)
{
    if (!record)
        return;
    vbuf_freeptr(&record->notebuf);
    vbuf_destroy(record->udhbuf);
    zorv_free(record);
}

// Writes one event to the connector log and, where configured, to the database. It takes over the
// record on every path, including those where nothing is logged, so a caller must not touch or
// free it afterwards.
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *record)
{
    if (!record)
        return;
    connector_t *c = cc ? cc->connector : nullptr;
    const connconf_t *conf = c ? connector_conf(c) : nullptr;
    // Three reasons to stay silent: no connector, a protocol driver that carries flag 0x4, or a
    // log level below that of the event. The record is still freed.
    if (!c || (conf && conf->protodriver && (conf->protodriver->flags & 0x4)) ||
        connector_get_loglevels(c, nullptr) < level) {
        logdata_free(record);
        return;
    }
    char space[2048];
    vbuf_t line;
    vbuf_initbuf(&line, space, (int)sizeof space);
    char stamp[LOG_STAMP_SIZE];
    time_t now = 0;
    // The same time value goes to the log writer and to the database row, so both show one moment
    // for the event. The stamp is appended without its last character.
    int n = log_gettime(stamp, &now);
    vbuf_append2(&line, stamp, n > 0 ? n - 1 : 0);
    vbuf_append2(&line, " (", 2);
    vbuf_appendint(&line, cc->instance);
    vbuf_append2(&line, ") ", 2);
    vbuf_append(&line, (int)event >= 0 && (int)event < 16 ? connectorevents[event] : "UNKNOWN");
    vbuf_append(&line, record->flags & LOGDATA_OK ? " OK" : " ERR");

    bool any = false;
    // Opens the parenthesis with the first item and puts a comma before each later one. Values are
    // appended directly after the call, which is why an item such as "pdu=" ends in its equals
    // sign.
    auto item = [&](const char *text) {
        vbuf_append(&line, any ? "," : " (");
        any = true;
        vbuf_append(&line, text);
    };
    static const struct {
        int flag;
        const char *name;
    } items[] = {
        {LOGDATA_BEGIN, "begin"},   {LOGDATA_END, "end"},       {LOGDATA_QUERY, "query"},
        {LOGDATA_DELETE, "delete"}, {LOGDATA_MODIFY, "modify"}, {LOGDATA_DLR, "dlr"},
        {LOGDATA_NOTIFICATION, "notification"}, {LOGDATA_ORPHANED, "orphaned"},
    };
    for (const auto &it : items)
        if (record->flags & it.flag)
            item(it.name);
    // Used only to find the number of parts. It falls back to the entry behind the PDU part,
    // because a record may carry the part without the entry.
    QE *qe = record->qe ? record->qe : record->qepdu ? record->qepdu->qe : nullptr;
    if (record->qepdu) {
        // Gives for example "pdu=1/3" for the first of three parts; the total is 0 when the entry
        // does not say how many there are.
        item("pdu=");
        vbuf_appendint(&line, record->qepdu->seqno);
        vbuf_appendbyte(&line, '/');
        vbuf_appendint(&line, qe_option_getint(qe, QAP_OPTION_PDUSEQMAX, 0));
    }
    // A failure shows its code even without a reason, as in info="8". A success shows this item
    // only when it has a reason.
    if (record->reason || !(record->flags & LOGDATA_OK)) {
        item("info=\"");
        vbuf_appendint(&line, record->errcode);
        if (record->reason) {
            vbuf_appendbyte(&line, ' ');
            vbuf_append(&line, record->reason);
        }
        vbuf_appendbyte(&line, '"');
    }
    if (any)
        vbuf_appendbyte(&line, ')');
    // The line so far, before any option is added, becomes the REASON column in logdata_savedb.
    // Copying it later would repeat in that column the options that have columns of their own.
    vbuf_append2(&record->notebuf, line.ptr, (int)line.len);

    int logmessage = conf ? conf->logmessage : 0;
    // Options are listed only when the record names the entry itself; the fallback taken from the
    // PDU part is not used here.
    if (record->qe) {
        LineCtx x{&line, record->qe, logmessage,
                  (connector_getflags(c, 2) & CONN_F3_LOG_NAMES) != 0};
        qe_foreach_option(record->qe, line_option, &x);
    }
    vbuf_appendbyte(&line, '\n');
    xlogconnector(LOGFAC_CONNECTOR, c->name, conf ? &conf->rotate_params : nullptr, line.ptr, now);

    const int ev = (int)event; // events come from callers; the mask has 32 bits
    // One bit per event number: SEND is 4, so it is stored when the mask has the value 16 set.
    // Without a default database profile nothing is stored.
    if (globalprofile && conf && ev >= 0 && ev < 32 && (conf->logdb_mask & (1 << ev)))
        logdata_savedb(cc, event, record, now);
    vbuf_freeptr(&line);
    // Has to come last, as both the log line and the row read from the record.
    logdata_free(record);
}

// Ties an entry to the record and derives the record's flags from the message type, so callers
// need not know how each type is shown. Like connector_log it consumes the record.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *record)
{
    if (!record)
        return;
    if (qe) {
        record->qe = qe;
        switch (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0)) {
        case QAP_MSGTYPE_DLR:
            record->flags |= LOGDATA_DLR;
            break;
        case QAP_MSGTYPE_QUERY_RESP:
            record->flags |= LOGDATA_QUERY;
            break;
        case QAP_MSGTYPE_DELETE_RESP:
            record->flags |= LOGDATA_DELETE;
            break;
        case QAP_MSGTYPE_MODIFY:
            record->flags |= LOGDATA_MODIFY;
            break;
        case QAP_MSGTYPE_TUNNEL_DLR:
            // Events for this type are not logged at all. The record is freed here because
            // connector_log, which would otherwise do it, is not reached.
            logdata_free(record);
            return;
        default:
            break;
        }
    }
    connector_log(XLOG_INFO, event, cc, record);
}

// Logs the sending of one part. Both the part and its entry are set, so the line shows the part
// number as well as the entry's options.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *part, logdata_t *record)
{
    if (!record)
        return;
    record->qepdu = part;
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, part ? part->qe : nullptr, record);
}

// Stores an event as a row of connectorlog. The values of the event go in first, then the options
// of the entry; as the first value per column wins, this order gives the event precedence. The
// record stays with the caller.
void logdata_savedb(connectorchild_t *cc, connector_event_t event, logdata_t *record, time_t now)
{
    if (!cc || !cc->connector || !record)
        return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return;
    const connconf_t *conf = connector_conf(cc->connector);
    // Value-initialised, so no column counts as written when the row is begun.
    RowCtx row{};
    row.dbh = dbh;
    row.ti = tableinfo_find("connectorlog");
    row.logmessage = conf ? conf->logmessage : 0;
    vbuf_init3(&row.cols, 256, 256);
    vbuf_init3(&row.vals, 512, 512);

    row_add_int(&row, QAP_OPTION_INSTANCE, cc->instance);
    row_add_int(&row, QAP_OPTION_RETCODE, record->errcode);
    // The event is stored as its number in the SMSCOP column, not by its name.
    row_add_int(&row, QAP_OPTION_SMSCOP, (int)event);
    qap_option_t t;
    qap_option_init_time(&t, QAP_OPTION_SCTS, now);
    row_add(&row, QAP_OPTION_SCTS, &t);
    qap_option_clear(&t);
    const char *name = cc->connector->name ? cc->connector->name : "";
    row_add_string(&row, QAP_OPTION_CONNECTOR, name, (int)strlen(name));
    if (cc->remoteip && *cc->remoteip)
        row_add_string(&row, QAP_OPTION_REMOTEIP, cc->remoteip, (int)strlen(cc->remoteip));
    // Filled by connector_log before it calls here.
    if (record->notebuf.len > 0)
        row_add_string(&row, QAP_OPTION_REASON, record->notebuf.ptr, (int)record->notebuf.len);
    if (record->qe) {
        RowOptionCtx x{&row, record->qe};
        qe_foreach_option(record->qe, row_option, &x);
    }
    // Added after the walk, so a PDUSEQ the entry carries itself takes precedence over the part's
    // number.
    if (record->qepdu)
        row_add_int(&row, QAP_OPTION_PDUSEQ, record->qepdu->seqno);

    vbuf_t sql;
    // Sized from both lists plus room for the fixed words, so the text seldom has to be moved
    // while it is put together.
    vbuf_init3(&sql, (int)(row.cols.len + row.vals.len + 64), 256);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "connectorlog");
    vbuf_append(&sql, " (");
    vbuf_appendbuf(&sql, &row.cols);
    vbuf_append(&sql, ") VALUES (");
    vbuf_appendbuf(&sql, &row.vals);
    vbuf_append(&sql, ")");
    // The result is not looked at: a failed insert does not disturb the caller. The handle is
    // given back as soon as the statement has run.
    dbh_run_sql(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&row.cols);
    vbuf_freeptr(&row.vals);
}

// ==== PDU log ============================================================================

int connector_logpdu(connectorchild_t *cc)
{
    // Works out where PDUs of this connector go, as a combination of LOGPDU_FILE and LOGPDU_DB; 0
    // means nowhere and lets callers skip formatting.
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c)
        return 0;
    int f[3];
    connector_get_all_flags(c, f);
    int out = 0;
    // Either a log level more detailed than XLOG_INFO or the connector's own flag is enough for
    // the file.
    if (connector_get_loglevels(c, nullptr) > XLOG_INFO || (f[0] & CONN_F_PDULOG))
        out |= LOGPDU_FILE;
    if (f[1] & CONN_F2_PDULOGDB) {
        if (globalprofile) {
            out |= LOGPDU_DB;
        } else {
            // whichever thread clears the bit warns, so the warning comes once
            mutex_lock(c->flaglock);
            // The decision to warn rests on the value before the change, not on the copy read
            // earlier, since several threads may have seen the bit set in their copies.
            int old = __atomic_fetch_and(&c->flags2, ~CONN_F2_PDULOGDB, __ATOMIC_ACQ_REL);
            mutex_unlock(c->flaglock);
            if (old & CONN_F2_PDULOGDB)
                CCLOG(cc, XLOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n",
                      "connector_logpdu", cc_name(cc));
        }
    }
    return out;
}

// Inserts one PDU into pdulog. A negative trn or status means the PDU has none, and its column is
// left out instead of being stored as a number.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const vbuf_t *cmdbuf, const vbuf_t *pdubuf)
{
    if (!cc || !cc->connector || !globalprofile)
        return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return;
    time_t secs = 0;
    int msecs = 0;
    xgettime(&secs, &msecs);
    vbuf_t sql;
    vbuf_init3(&sql, 512, 512);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "pdulog");
    // The values below have to follow this column order exactly. The tests for trn and status are
    // made twice, once for the names and once for the values, and must stay the same in both
    // places.
    vbuf_append(&sql, " (created, msecs, rw, connector, instance, operation");
    if (trn >= 0)
        vbuf_append(&sql, ", trn");
    if (status >= 0)
        vbuf_append(&sql, ", status");
    vbuf_append(&sql, ", pdu) VALUES ('");
    calc_prototime(&sql, secs, 0, nullptr, 0);
    vbuf_append(&sql, "', ");
    vbuf_appendint(&sql, msecs);
    vbuf_append(&sql, ", ");
    // the letter and the name are quoted by the database layer like the
    // texts: a name holding a quote can neither break nor extend the
    // statement
    db_appendstring(dbh, &sql, incoming ? "R" : "W");
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, cc->connector->name ? cc->connector->name : "");
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, cc->instance);
    vbuf_append(&sql, ", ");
    // Command and PDU are passed with their lengths, so bytes after a NUL are not lost. A missing
    // buffer is written as an empty string.
    db_appendstring2(dbh, &sql, cmdbuf && cmdbuf->ptr ? cmdbuf->ptr : "", cmdbuf ? (int)cmdbuf->len : 0);
    if (trn >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, trn);
    }
    if (status >= 0) {
        vbuf_append(&sql, ", ");
        vbuf_appendint(&sql, status);
    }
    vbuf_append(&sql, ", ");
    db_appendstring2(dbh, &sql, pdubuf && pdubuf->ptr ? pdubuf->ptr : "", pdubuf ? (int)pdubuf->len : 0);
    vbuf_append(&sql, ")");
    dbh_run_sql(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
}

// Turns a connect or disconnect into one sentence and sends it to the places connector_logpdu
// names. Other events are ignored.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remoteip, const struct sockaddr *addr,
                                 const char *remoteport, const char *ssl_version)
{
    if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT)
        return;
    int where = connector_logpdu(cc);
    if (!where)
        return;
    vbuf_t peer;
    vbuf_init3(&peer, 128, 64);
    if (remoteip && *remoteip) {
        // A colon marks an IPv6 address, which is put in brackets so that the port after it can be
        // told from the address.
        bool v6 = strchr(remoteip, ':') != nullptr;
        if (v6)
            vbuf_appendbyte(&peer, '[');
        vbuf_append(&peer, remoteip);
        if (v6)
            vbuf_appendbyte(&peer, ']');
    }
    if (remoteport && *remoteport) {
        vbuf_appendbyte(&peer, ':');
        vbuf_append(&peer, remoteport);
    }
    if (addr) {
        vbuf_t printed;
        vbuf_init3(&printed, 64, 64);
        append_sockaddr(&printed, addr);
        // The socket address is added only when it says something new, for instance when remoteip
        // holds a host name. If the two texts are equal, the line would just repeat itself.
        if (printed.len > 0 && strcmp(printed.ptr, remoteip ? remoteip : "") != 0) {
            vbuf_append(&peer, " at ");
            vbuf_appendbuf(&peer, &printed);
        }
        vbuf_freeptr(&printed);
    }

    vbuf_t text;
    vbuf_init3(&text, 256, 128);
    if (event == CONNECTOR_EVENT_CONNECT) {
        // Direction is decided first, then the outcome: a failed outgoing attempt begins with
        // "Connection", a successful one with "Connected". The later pieces complete the sentence,
        // as in "Connection to ... failed with errno 111".
        vbuf_append(&text, incoming ? "Incoming connection" : error ? "Connection" : "Connected");
        if (peer.len > 0) {
            vbuf_append(&text, incoming ? " from " : " to ");
            vbuf_appendbuf(&text, &peer);
        }
        if (error) {
            vbuf_append(&text, incoming ? " rejected with " : " failed with ");
            // The sign tells the kinds of error apart: -111 is printed as errno 111, 111 as QAP
            // error 111. Widening before the negation keeps the smallest int from overflowing.
            if (error < 0) {
                vbuf_append(&text, "errno ");
                vbuf_appendint64(&text, -(int64_t)error);
            } else {
                vbuf_append(&text, "QAP error ");
                vbuf_appendint(&text, error);
            }
        } else {
            if (incoming)
                vbuf_append(&text, " accepted");
            if (ssl_version && *ssl_version) {
                vbuf_append(&text, ", using SSL protocol `");
                vbuf_append(&text, ssl_version);
                vbuf_appendbyte(&text, '\'');
            }
            char tid[32];
            // Padded to sixteen hexadecimal digits so that thread values line up and can be
            // searched for.
            snprintf(tid, sizeof tid, "%016lX", (unsigned long)pthread_self());
            vbuf_append(&text, ", handled by thread ");
            vbuf_append(&text, tid);
        }
    } else {
        // For a disconnect the error and the SSL version are not reported, even if they are given.
        vbuf_append(&text, "Disconnected");
        if (peer.len > 0) {
            vbuf_append(&text, " from ");
            vbuf_appendbuf(&text, &peer);
        }
    }
    if (where & LOGPDU_FILE) {
        const connconf_t *conf = connector_conf(cc->connector);
        xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
                 LOGFAC_PDU | XLOG_INFO, "%s %s\n", cc_name(cc), text.ptr);
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 0, -1, -1, &text, nullptr);
    vbuf_freeptr(&text);
    vbuf_freeptr(&peer);
}

// ==== retry schemes ======================================================================

list_t *connector_retryscheme_loadlist(const pbuf_t *names)
{
    // All named schemes are read into one list, which connector_update_retries2 later searches as
    // a whole. Empty names are passed over.
    list_t *list = list_create2(LISTTYPE_LL, nullptr, nullptr, "connector_retryscheme_loadlist");
    for (int i = 0; i < pbuf_size(names); i++) {
        const vbuf_t *name = (const vbuf_t *)pbuf_getat(names, i);
        if (name && name->len > 0)
            connector_retryscheme_load(name->ptr, list);
    }
    return list;
}

void connector_retryscheme_load(const char *name, list_t *list)
{
    if (!name || !list)
        return;
    // The status is only logged. A scheme that cannot be read to its end therefore leaves the list
    // with the rules read up to then.
    int rc = config_read(name, list, retryscheme_linereader);
    xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", "connector_retryscheme_load", name,
         rc);
}

// Parses one rule: command, error, retry time, and optionally connects, maximum sleep, hold delay
// and flags. "C* 8 60 5 300" is a connection-level rule for any command with error 8: retry time
// 60, 5 connects, maximum sleep 300. Returns -1 without adding anything when fewer than three
// fields are found.
int connector_retryscheme_load_line(list_t *list, vbuf_t *line)
{
    static const size_t field_max = 1023;
    std::string fields[7];
    int nfields = 0;
    const char *p = line && line->ptr ? line->ptr : "";
    // Splits at blanks and tabs and stops after seven fields; what follows on the line is ignored.
    while (nfields < 7) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        size_t len = (size_t)(p - start);
        fields[nfields++].assign(start, len < field_max ? len : field_max);
    }
    if (nfields < 3)
        return -1;
    retryinfo_t *r = (retryinfo_t *)zorv_calloc(1, sizeof *r);
    // Without a sixth field the delay stays zero from zorv_calloc, and such a rule then sets no
    // hold on the connector.
    if (nfields >= 6)
        tv_parse(&r->holddelay, fields[5].c_str());
    // With "*" the error range stays 0 to 0; connector_match_retryinfo checks the flag first and
    // does not look at it.
    if (fields[1] == "*")
        r->flags |= RETRY_FLAG_ANY_ERROR;
    else
        parse_range(fields[1].c_str(), &r->error_low, &r->error_high);
    // Points into the first field and is moved past the level letter. A rule without a letter is
    // at message level, so "M5" and "5" mean the same.
    const char *cmd = fields[0].c_str();
    r->level = RETRY_LEVEL_MESSAGE;
    if (*cmd == 'C') {
        r->level = RETRY_LEVEL_CONNECTION;
        cmd++;
    } else if (*cmd == 'M') {
        cmd++;
    }
    if (strcmp(cmd, "*") == 0)
        r->flags |= RETRY_FLAG_ANY_COMMAND;
    else
        parse_range(cmd, &r->command_low, &r->command_high);
    // Times and counts are read as decimal, unlike the command and error fields, where a leading
    // zero means octal.
    r->retrytime = parse_number(fields[2].c_str(), nullptr, 10);
    r->connects = nfields > 3 ? parse_number(fields[3].c_str(), nullptr, 10) : 0;
    r->maxsleep = nfields > 4 ? parse_number(fields[4].c_str(), nullptr, 10) : 0;
    // Combined with the flags set above, as an assignment would wipe out the marks for any command
    // or any error.
    if (nfields > 6)
        r->flags |= parse_number(fields[6].c_str(), nullptr, 10);
    xlog(XLOG_DEBUG,
         "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, "
         "maxsleep=%d, holddelay=%ld.%06ld, flags=%d\n",
         "connector_retryscheme_load_line", nfields, r->level, r->command_low, r->command_high,
         r->error_low, r->error_high, r->retrytime, r->connects, r->maxsleep,
         (long)r->holddelay.tv_sec, (long)r->holddelay.tv_usec, r->flags);
    list_insertx(list, r);
    return 0;
}

void connector_retryscheme_destroy(list_t *list)
{
    list_destroy(list);
}

// List-search callback. The key holds the one command and the one error to look for in its low
// fields; its high fields are not read. A rule for commands 16 to 31 and error 8 accepts command
// 20 with error 8 and refuses it with error 9.
int connector_match_retryinfo(void *rule, const void *key)
{
    const retryinfo_t *r = (const retryinfo_t *)rule;
    const retryinfo_t *k = (const retryinfo_t *)key;
    // Levels have to be equal even for a rule with both wildcards, so a message error cannot pick
    // up a connection rule.
    if (!r || !k || r->level != k->level)
        return 0;
    if (!(r->flags & RETRY_FLAG_ANY_COMMAND) &&
        (k->command_low < r->command_low || k->command_low > r->command_high))
        return 0;
    if (r->flags & RETRY_FLAG_ANY_ERROR)
        return 1;
    return k->error_low >= r->error_low && k->error_low <= r->error_high ? 1 : 0;
}

void connector_update_retries(connectorchild_t *cc, int level, int command, int error)
{
    connector_update_retries2(cc, level, command, error, 1);
}

// Sets the child's retry values after a failure. A matching rule of the scheme comes first,
// otherwise the configuration's defaults apply and the protocol may adjust them. After that either
// the mail domain is paused or the whole connector is held, if hold is set.
void connector_update_retries2(connectorchild_t *cc, int level, int command, int error, int hold)
{
    if (!cc || !cc->connector)
        return;
    connector_t *c = cc->connector;
    const connconf_t *conf = connector_conf(c);
    // Values from an earlier failure are cleared first, so a message-level error does not inherit
    // the flags or the delay of a lost connection.
    cc->retryflags = 0;
    cc_setholddelay(cc, {0, 0});
    // The proxy state is copied under its lock and used only for the debug line, so the lock is
    // not kept while logging.
    mutex_lock(cc->threadlock);
    int proxy_state = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d cmd/status %d/%d with proxy state %d\n",
          "connector_update_retries", cc_name(cc), level, command, error, proxy_state);
    bool mx = (connector_getflags(c, 0) & CONN_F_MX) != 0;
    cc->lastlevel = level;
    cc->lastcommand = command;
    cc->lasterror = error;
    int retrytime = conf ? conf->retrytime : 0;
    if (level == RETRY_LEVEL_CONNECTION) {
        // On an MX connector a failed connection concerns one destination, so the domain is
        // paused; on the others it counts as a connection failure of the connector.
        cc->retryflags = mx ? RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN
                            : RETRY_FLAG_RETRY | RETRY_FLAG_CONNFAIL;
        cc_setholddelay(cc, {(time_t)retrytime, 0});
    }
    // The search key in the form connector_match_retryinfo reads: level, and the command and error
    // in the low fields.
    retryinfo_t key{};
    key.level = level;
    key.command_low = command;
    key.error_low = error;
    const retryinfo_t *rule =
        conf ? (const retryinfo_t *)list_search(conf->retryscheme, connector_match_retryinfo, &key)
             : nullptr;
    if (rule) {
        cc->retrytime = rule->retrytime;
        cc->maxfailedconnects = rule->connects;
        cc->maxfailedsleep = rule->maxsleep;
        cc_setholddelay(cc, rule->holddelay);
        // Replaces the flags set above for the connection level instead of adding to them. A rule
        // that should still retry has to say so in its flags field.
        cc->retryflags = rule->flags;
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s Using retry values for command %d..%d on level %d, error %d..%d "
              "holddelay=%ld.%06ld flags=%d\n",
              "connector_update_retries", cc_name(cc), rule->command_low, rule->command_high,
              rule->level, rule->error_low, rule->error_high, (long)rule->holddelay.tv_sec,
              (long)rule->holddelay.tv_usec, rule->flags);
    } else {
        cc->retrytime = retrytime;
        cc->maxfailedconnects = conf ? conf->maxfailedconnects : 0;
        cc->maxfailedsleep = conf ? conf->maxfailedsleep : 0;
        cc_setholddelay(cc, {(time_t)retrytime, 0});
        // Called after the defaults are in place, so a protocol needs to set only what differs. A
        // matching rule bypasses this hook.
        if (c->func_update_retries)
            c->func_update_retries(cc, level, command, error);
        else
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s Using default retry values for command %d (0x%x) on level %d, error %d "
                  "(0x%x) retryflags=%d\n",
                  "connector_update_retries", cc_name(cc), command, (unsigned)command, level,
                  error, (unsigned)error, cc->retryflags);
    }
    // Returns before the hold below, which would stop the connector for every domain because of
    // one.
    if (mx) {
        if (cc->retryflags & RETRY_FLAG_PAUSE_DOMAIN)
            dns_pause(cc->domaininfo);
        return;
    }
    // Read back from the child, since a rule or the protocol's hook may have changed it.
    struct timeval delay = cc_getholddelay(cc);
    // Only an outgoing connector whose connection failed is held, and only for a positive delay.
    // Message-level errors leave the connector running.
    if (!hold || level != RETRY_LEVEL_CONNECTION || c->type != CONNECTOR_TYPE_OUTGOING ||
        (delay.tv_sec <= 0 && delay.tv_usec <= 0))
        return;
    struct timeval until;
    gettimeofday(&until, nullptr);
    tv_add(&until, &delay);
    bool raised;
    // With a delay of 60 seconds at 12:00:00 the time asked for is 12:01:00. If the connector is
    // already held until 12:05:00, nothing changes and no line is logged.
    holduntil_raise(c, &until, &raised);
    if (raised) {
        char when[32];
        time_t secs = until.tv_sec;
        ctime_r(&secs, when);
        // The text from ctime_r ends in a newline, so the format has none.
        CCLOG(cc, XLOG_DEBUG, "%s: %s Holding until %s", "connector_update_retries", cc_name(cc),
              when);
    }
}

// Gives an entry that was not sent back for another attempt, and so passes it on: the caller
// should not use it afterwards. It relies on the retry flags last set by
// connector_update_retries2.
void retryornotbusy(QE *qe, connectorchild_t *cc)
{
    if (!qe)
        return;
    connector_t *c = cc ? cc->connector : nullptr;
    int cflags = connector_getflags(c, 0);
    int retryflags = cc ? cc->retryflags : 0;
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s enter qe `%s' at %p with flags %d connector->flags %d retryflags 0x%02x\n",
          "retryornotbusy", cc_name(cc), qe_id_s(qe), (void *)qe, qe->flags, cflags, retryflags);
    // Three kinds of entry go through connector_retryqe: one whose mail domain has been paused,
    // one that was proxied and one that has a url. The rest return to the connector's queue
    // directly.
    if (((cflags & CONN_F_MX) && (retryflags & RETRY_FLAG_PAUSE_DOMAIN)) ||
        (qe->flags & QE_FLAG_PROXIED) || qe->url)
        connector_retryqe(cc, qe);
    else
        connector_addqe(c, qe);
}

void message_retryornotbusy(struct message_t *message, connectorchild_t *cc)
{
    if (!message)
        return;
    // Saved before the pointer is cleared. A message without an entry is harmless here, because
    // retryornotbusy returns on null.
    QE *qe = message->qe;
    // the entry is handed on: the message must not reach it any more
    message->qe = nullptr;
    retryornotbusy(qe, cc);
}

// Pauses the child and its connector for length seconds from now. The connector's hold is raised
// through holduntil_raise, so a longer hold already in place stays.
void connector_pause(connectorchild_t *cc, int length)
{
    if (!cc)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    cc->maxfailedtime = now.tv_sec + length;
    if (!cc->connector)
        return;
    // Whole seconds only: a pause of 5 asked for at 100.7 ends at 105.0, so it can be up to a
    // second shorter than its length.
    struct timeval until = {cc->maxfailedtime, 0};
    bool raised;
    holduntil_raise(cc->connector, &until, &raised);
}

} // extern "C"

// ---- message text and per-connector message values ---------------------------------------

namespace {

const char *conf_name(const connconf_t *b)
{
    return b && b->name ? b->name : "<unknown>";
}

// the general DEFAULT_CHARCODE_TEXT of the current configuration
int general_charcode_text()
{
    return (int)dynconf3_get_long_value(nullptr, CONF_DEFAULT_CHARCODE_TEXT, 0);
}

// Output strings of one conversion on the stack: a message's worth of text
// costs no heap block per output.
struct recode_space_t {
    static constexpr int SIZE = 512;
    static constexpr int COUNT = 8; // the scratch string and the seven outputs
    char space[COUNT][SIZE];
    // Each buffer points into its own row of space, so the object must not be copied or moved
    // while its buffers are in use.
    vbuf_t v[COUNT];
    int used = 0;
    // Hands out the next buffer without a bound check. recode takes at most eight: scratch, GSM,
    // stripped GSM, Latin-1 and its stripped form, UTF-8, JSON and UTF-16. A further output there
    // needs a larger COUNT.
    vbuf_t *take()
    {
        vbuf_t *p = &v[used];
        vbuf_initbuf(p, space[used], SIZE);
        used++;
        return p;
    }
    // Releases only the buffers that were taken, the others having never been initialised. As this
    // runs on each return of recode, the chosen output has to be copied out before that.
    ~recode_space_t()
    {
        for (int i = 0; i < used; i++)
            vbuf_freeptr(&v[i]);
    }
};

// Appends the bytes of one character, or a single space for a run of characters that have none. An
// "a", two unknown characters and a "b" come out as "a b". The skip flag remembers that the space
// has been written.
void strip_append(vbuf_t *out, int *skip, const char *bytes, int len)
{
    if (len > 0) {
        vbuf_append2(out, bytes, len);
        *skip = 0;
    } else if (!*skip) {
        vbuf_appendbyte(out, ' ');
        *skip = 1;
    }
}

// A text in a one-byte character set holds one character per byte, so
// its GSM form is a table look-up per byte: a mail body of kilobytes takes
// no per-character append. True, with the codes appended to out, when
// every byte has a GSM code; false, with out untouched, otherwise.
bool bytes_to_gsm(const char *msg, int len, vbuf_t *out)
{
    const unsigned char *p = (const unsigned char *)msg;
    // The whole text is checked before anything is written; this is what leaves out untouched on
    // failure and lets recode start over with the same buffer.
    for (int i = 0; i < len; i++)
        if (iso88591_to_gsm[p[i]] < 0)
            return false;
    char chunk[1024];
    int n = 0;
    for (int i = 0; i < len; i++) {
        // One character can add two codes, so the chunk is flushed as soon as fewer than two
        // places are free. At 1022 both still fit.
        if (n > (int)sizeof chunk - 2) {
            vbuf_append2(out, chunk, n);
            n = 0;
        }
        chunk[n++] = (char)iso88591_to_gsm[p[i]];
        // A second code exists only for characters that GSM writes as a pair; the first table then
        // holds the first code of the pair.
        if (iso88591_to_gsm2[p[i]] >= 0)
            chunk[n++] = (char)iso88591_to_gsm2[p[i]];
    }
    if (n > 0)
        vbuf_append2(out, chunk, n);
    return true;
}

} // namespace

extern "C" {

// Chooses the character set to work in from that of the message and a configured text set.
// Unspecific text sets give way to any configured one, the two Unicode forms are exchanged only
// for each other, and the rest, such as binary, is kept. UCS-2 with GSM configured stays UCS-2.
int charcode_other(int charcode, int text_charcode)
{
    if ((charcode == CHARCODE_UNKNOWN || charcode == CHARCODE_GSM7 ||
         charcode == CHARCODE_LATIN1) &&
        text_charcode > 0) {
        xlog(XLOG_DEBUG2, "%s: text_charcode is %d (%s), returning that\n", __func__,
             text_charcode, charset_name(text_charcode));
        return text_charcode;
    }
    if (charcode == CHARCODE_UCS2 && text_charcode == CHARCODE_UTF8)
        return CHARCODE_UTF8;
    if (charcode == CHARCODE_UTF8 && text_charcode == CHARCODE_UCS2)
        return CHARCODE_UCS2;
    xlog(XLOG_DEBUG2, "%s: incoming charcode is %d (%s), returning that\n", __func__, charcode,
         charset_name(charcode));
    return charcode;
}

int connector_getcharcode(connector_t *connector, const QE *qe)
{
    ZORV_UNUSED(connector);
    // INT_MIN stands for an absent option, so a charcode of 0 that the entry does carry is
    // returned and not replaced by the general default.
    int c = qe_option_getint(qe, QAP_OPTION_CHARCODE, INT_MIN);
    return c != INT_MIN ? c : general_charcode_text();
}

// Tells whether the bytes can be passed on as they are, without recode. The order of the tests
// matters, as each one relies on the cases settled before it.
int recode_keep_it(int src, int allowed, int type)
{
    if (src == CHARCODE_8BIT && (allowed & QAP_ENCODING_HEX))
        return 1;
    // These encodings change how the bytes are written, so the text has to go through recode even
    // if its character set would suit. Binary data with hexadecimal allowed has already been kept
    // above.
    if (allowed & (QAP_ENCODING_HEX | QAP_ENCODING_UTF8_JSON))
        return 0;
    if (src == CHARCODE_8BIT)
        return 1;
    // Holds when the source's own encoding is the only one allowed, so there is nothing to choose.
    if ((src == CHARCODE_LATIN1 && allowed == QAP_ENCODING_LATIN1) ||
        (src == CHARCODE_GSM7 && allowed == QAP_ENCODING_GSM_DEFAULT))
        return 1;
    // Other outgoing text is converted even if its set is allowed, which gives recode the chance
    // to pick a preferred encoding. Latin-1 text with GSM also allowed may thus leave as GSM.
    if (type == MAPPINGTYPE_OUT)
        return 0;
    switch (src) {
    case CHARCODE_GSM7:
        return (allowed & QAP_ENCODING_GSM_DEFAULT) ? 1 : 0;
    case CHARCODE_LATIN1:
        return (allowed & QAP_ENCODING_LATIN1) ? 1 : 0;
    case CHARCODE_UCS2:
        return (allowed & QAP_ENCODING_UTF16) ? 1 : 0;
    case CHARCODE_UTF8:
        return (allowed & QAP_ENCODING_UTF8) ? 1 : 0;
    default:
        // A negative charcode is no set that recode can read, so the bytes are left alone.
        return src < 0 ? 1 : 0;
    }
}

// Gives one code point to each output still in the running. An output that cannot hold the
// character is dropped by clearing its pointer; the buffer itself stays with recode's space. After
// the last character, a pointer that is still set marks a complete text.
void recode_appender(recode_output_t *ro, int cp)
{
    if (ro->vbuf_gsm_p || ro->vbuf_stripped_gsm7_p) {
        // The GSM codes are worked out once in the scratch buffer and shared by the exact and the
        // stripped output.
        vbuf_init(ro->scratch);
        int n = cp >= 0 ? vbuf_append_gsm7(ro->scratch, (unsigned)cp) : 0;
        // The short way for recode's first pass, where GSM is the only output: the tests for the
        // others are skipped for each character.
        if (n > 0 && ro->vbuf_gsm_p && !ro->vbuf_stripped_gsm7_p && !ro->vbuf_latin1_p &&
            !ro->vbuf_utf8_p && !ro->vbuf_utf8_json_p && !ro->vbuf_utf16_p) {
            vbuf_append2(ro->vbuf_gsm_p, ro->scratch->ptr, n);
            return;
        }
        if (n <= 0)
            ro->vbuf_gsm_p = nullptr;
        else if (ro->vbuf_gsm_p)
            vbuf_append2(ro->vbuf_gsm_p, ro->scratch->ptr, n);
        if (ro->vbuf_stripped_gsm7_p)
            strip_append(ro->vbuf_stripped_gsm7_p, &ro->stripped_gsm7_skip, ro->scratch->ptr,
                         n > 0 ? n : 0);
    }
    // Latin-1 is the first 256 code points, so the byte is the code point itself. It is used only
    // where latin is true.
    bool latin = cp >= 0 && cp < 256;
    char byte = (char)cp;
    if (ro->vbuf_latin1_p) {
        if (latin)
            vbuf_appendbyte(ro->vbuf_latin1_p, byte);
        else
            ro->vbuf_latin1_p = nullptr;
    }
    if (ro->vbuf_stripped_latin1_p)
        strip_append(ro->vbuf_stripped_latin1_p, &ro->stripped_latin1_skip, &byte, latin ? 1 : 0);
    if (ro->vbuf_utf8_p)
        vbuf_append_utf8(ro->vbuf_utf8_p, cp);
    if (ro->vbuf_utf8_json_p)
        vbuf_append_json_from_ucs2_char(ro->vbuf_utf8_json_p, (uint32_t)cp);
    if (ro->vbuf_utf16_p) {
        // Beyond this range there is no UTF-16 form, so the output is given up instead of holding
        // a wrong character.
        if (cp >= 0 && cp <= 0x10FFFF)
            vbuf_append_utf16(ro->vbuf_utf16_p, (unsigned)cp);
        else
            ro->vbuf_utf16_p = nullptr;
    }
}

// Decodes the source into code points and passes them to recode_appender one by one. The outputs
// must be set up before, as the text is not kept.
void recode_read(recode_output_t *ro, const char *msg, int len, int src)
{
    xlog(XLOG_DEBUG2, "%s: parsing %d bytes with charcode %d (%s)\n", __func__, len, src,
         charset_name(src));
    if (!msg || len <= 0)
        return;
    const unsigned char *p = (const unsigned char *)msg;
    switch (src) {
    // Each byte is taken as the code point of the same value, so binary and unknown data are read
    // as Latin-1.
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
        for (int i = 0; i < len; i++)
            recode_appender(ro, p[i]);
        return;
    case CHARCODE_GSM7: {
        // Remembers an escape code until the next byte, which is then looked up in the extension
        // table. The escape itself yields no character, so one at the very end of the text
        // disappears.
        bool ext = false;
        for (int i = 0; i < len; i++) {
            unsigned b = p[i];
            // GSM codes have seven bits. A larger byte is left out and also ends a pending escape,
            // so the byte after it is read from the normal table again.
            if (b >= 0x80) {
                xlog(XLOG_DEBUG, "%s: read invalid gsm byte 0x%02x\n", __func__, b);
                ext = false;
                continue;
            }
            int32_t v;
            if (ext) {
                v = gsm_to_iso88591_2[b];
                ext = false;
            } else {
                v = gsm_to_unicode[b];
                if (v == -2) {
                    ext = true;
                    continue;
                }
            }
            // a code without a character is left out, the rest of the text is kept
            if (v < 0) {
                xlog(XLOG_DEBUG, "%s: read invalid gsm char 0x%02x\n", __func__, b);
                continue;
            }
            recode_appender(ro, v);
        }
        return;
    }
    case CHARCODE_UCS2: {
        conv_t c;
        conv_init(&c, msg, len);
        int cp;
        // Any negative result ends the text here, whereas the UTF-8 loop below stops only at -1.
        while ((cp = get_ucs2(&c)) >= 0)
            recode_appender(ro, cp);
        return;
    }
    case CHARCODE_UTF8: {
        conv_t c;
        conv_init(&c, msg, len);
        int cp;
        // An invalid sequence is reported by a value of its own, distinct from the end. It becomes
        // a replacement character and reading goes on, so one bad byte does not cost the rest of
        // the text.
        while ((cp = get_utf8(&c)) != -1)
            recode_appender(ro, cp == CONV_INVALID ? CONV_REPLACEMENT_CHARACTER : cp);
        return;
    }
    default:
        return;
    }
}

// Converts a text to the best of the allowed encodings, appends it to vbuf and returns its
// charcode. Exact forms are tried in the order GSM, Latin-1, UTF-8 or UTF-16, JSON; the stripped
// forms, which lose characters, come last. Returns 0 when no output was allowed.
int recode(const char *msg, int len, int src, vbuf_t *vbuf, int allowed)
{
    recode_space_t space;
    recode_output_t ro = {};
    ro.scratch = space.take();
    // GSM wins whenever the whole text has it: a first pass with that output
    // alone spares the others for the common short text. Packed GSM (the
    // modem's) is the same text: the TPDU encoder packs it.
    const bool bytes = src == CHARCODE_UNKNOWN || src == CHARCODE_8BIT || src == CHARCODE_LATIN1;
    const int gsm = allowed & (QAP_ENCODING_GSM_DEFAULT | QAP_ENCODING_GSM_PACKED);
    if (gsm && bytes) {
        // An empty text counts as GSM with nothing appended. If bytes_to_gsm fails it has written
        // nothing, so the full pass below can still use vbuf.
        if (!msg || len <= 0 || bytes_to_gsm(msg, len, vbuf))
            return CHARCODE_GSM7;
    } else if (gsm) {
        ro.vbuf_gsm_p = space.take();
        recode_read(&ro, msg, len, src);
        if (ro.vbuf_gsm_p) {
            vbuf_appendbuf(vbuf, ro.vbuf_gsm_p);
            return CHARCODE_GSM7;
        }
    }
    // the first pass found a character GSM does not have: only the
    // stripped GSM output is left to try, for packed GSM as for the GSM
    // default alphabet (without it a modem would get no text at all)
    if (gsm)
        ro.vbuf_stripped_gsm7_p = space.take();
    if (allowed & QAP_ENCODING_LATIN1) {
        ro.vbuf_latin1_p = space.take();
        // Filled along with the exact form, because a character outside Latin-1 may turn up late
        // in the text, when it would be too late to start it.
        ro.vbuf_stripped_latin1_p = space.take();
    }
    if (allowed & QAP_ENCODING_UTF8)
        ro.vbuf_utf8_p = space.take();
    if (allowed & QAP_ENCODING_UTF8_JSON)
        ro.vbuf_utf8_json_p = space.take();
    if (allowed & QAP_ENCODING_UTF16)
        ro.vbuf_utf16_p = space.take();
    recode_read(&ro, msg, len, src);
    const vbuf_t *out = nullptr;
    int charcode = 0;
    if (ro.vbuf_gsm_p) {
        out = ro.vbuf_gsm_p;
        charcode = CHARCODE_GSM7;
    } else if (ro.vbuf_latin1_p) {
        out = ro.vbuf_latin1_p;
        charcode = CHARCODE_LATIN1;
    } else if (ro.vbuf_utf8_p) {
        // UTF-16 is chosen only when it is really shorter. Ten Cyrillic letters take 20 bytes
        // either way and stay UTF-8; ten Chinese characters take 30 bytes in UTF-8 and 20 in
        // UTF-16, so UTF-16 wins.
        if (ro.vbuf_utf16_p && ro.vbuf_utf16_p->len < ro.vbuf_utf8_p->len) {
            out = ro.vbuf_utf16_p;
            charcode = CHARCODE_UCS2;
        } else {
            out = ro.vbuf_utf8_p;
            charcode = CHARCODE_UTF8;
        }
    } else if (ro.vbuf_utf8_json_p) {
        out = ro.vbuf_utf8_json_p;
        charcode = CHARCODE_UTF8;
    } else if (ro.vbuf_utf16_p) {
        out = ro.vbuf_utf16_p;
        charcode = CHARCODE_UCS2;
    } else if (ro.vbuf_stripped_gsm7_p) {
        // Reached only when no complete form is left. With GSM alone allowed, characters it does
        // not have come out as spaces.
        out = ro.vbuf_stripped_gsm7_p;
        charcode = CHARCODE_GSM7;
    } else if (ro.vbuf_stripped_latin1_p) {
        out = ro.vbuf_stripped_latin1_p;
        charcode = CHARCODE_LATIN1;
    }
    if (out)
        vbuf_appendbuf(vbuf, out);
    return charcode;
}

// Produces the final text of a message in either direction: forced text, unchanged bytes or a
// conversion, followed by the quoted reply, the mapping and the substitution. Returns the charcode
// of the result. vbuf is emptied first, so earlier contents are lost.
int connector_formatmessage2(connector_t *connector, QE *qe, int src, int dest, int allowed,
                             int type, const char *msg, int len, vbuf_t *vbuf)
{
    const connconf_t *b = connector_conf(connector);
    const char *name = conf_name(b);
    int f2 = connector_getflags(connector, 1);
    vbuf_init(vbuf);
    if (!msg || len < 0)
        len = 0;
    xlog(XLOG_DEBUG2, "%s: %s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s\n",
         __func__, name, src, charset_name(src), qe_option_getint(qe, QAP_OPTION_CHARCODE, 0), dest,
         (f2 & CONN_F2_CHARCODE_CONVERT) ? "yes" : "no");
    xlog(XLOG_DEBUG2, "%s: %s from charcode %d (%s) to one of 0x%02x\n", __func__, name, src,
         charset_name(src), allowed);
    // The set the message arrived in, which can differ from src if the text has been converted
    // since. The restriction below looks at this one.
    int original = qe_option_getint(qe, QAP_OPTION_ORIGINAL_CHARCODE, INT_MIN);
    if (original == INT_MIN)
        original = src;
    xlog(XLOG_DEBUG2, "%s: %s original charcode is %d (%s)\n", __func__, name, original,
         charset_name(original));
    if ((original == CHARCODE_UCS2 || original == CHARCODE_UTF8) &&
        (f2 & CONN_F2_DISABLE_UCS2_DOWNGRADE)) {
        allowed &= 0x1D8;
        if (original == CHARCODE_UCS2 && (allowed & QAP_ENCODING_UTF16))
            allowed &= 0x1D0;
        // Without UTF-16 among the choices, recode cannot prefer it for being shorter, and text
        // that began as UTF-8 can stay UTF-8.
        if (original == CHARCODE_UTF8 && (allowed & QAP_ENCODING_UTF8))
            allowed &= ~QAP_ENCODING_UTF16;
        xlog(XLOG_DEBUG2, "%s: %s restricting original unicode to to one of 0x%02x\n", __func__,
             name, allowed);
    }
    int forcedlen = 0;
    // A message text forced by configuration replaces the real one and is not converted: its bytes
    // are taken to be in dest already.
    const char *forced = connector_foption_get2(connector, QAP_OPTION_MESSAGE, &forcedlen);
    int charcode;
    if (forced) {
        vbuf_append2(vbuf, forced, forcedlen);
        charcode = dest;
    } else if (recode_keep_it(src, allowed, type)) {
        // UCS-2 has two bytes per unit, so an odd last byte is cut off: 5 bytes become 4.
        vbuf_append2(vbuf, msg, src == CHARCODE_UCS2 ? (len & ~1) : len);
        charcode = src;
    } else {
        charcode = recode(msg, len, src, vbuf, allowed);
    }
    xlog(XLOG_DEBUG2, "%s: %s encoded %d bytes into %u bytes in charset %d (%s)\n", __func__, name,
         len, vbuf->len, charcode, charset_name(charcode));
    // An empty short message would be sent and reported delivered: a text
    // that came out as nothing is for the caller to fail, not to send. (A
    // report is made from its fields; of its text one byte may be cut.)
    if (type == MAPPINGTYPE_OUT && !forced && len > 0 && (charcode == 0 || vbuf->len == 0) &&
        qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) != QAP_MSGTYPE_DLR) {
        xlog(XLOG_WARNING,
             "%s: %s message %s: its text of %d bytes in charset %d (%s) converts to nothing "
             "for charset %d (%s) in the encodings 0x%02x, not sent\n",
             __func__, name, qe_id_s(qe), len, src, charset_name(src), dest, charset_name(dest),
             allowed);
        // Anything converted so far is cleared, so the caller gets charcode 0 together with an
        // empty buffer, the pair connector_text_lost looks for.
        vbuf_init(vbuf);
        return 0;
    }
    int f0 = connector_getflags(connector, 0);
    // Returning here skips not only the mapping but also the quoted reply, the substitution and
    // the forced charcode below.
    if (((src == CHARCODE_UCS2 || src == CHARCODE_UTF8) && (f0 & CONN_F_NOUCS2MAPPING)) ||
        (src == CHARCODE_8BIT && (f0 & CONN_F_NOBINARYMAPPING)))
        return charcode;
    if (type == MAPPINGTYPE_OUT) {
        int qlen = 0;
        const char *quoted = qe_option_get2(qe, QAP_OPTION_QUOTEDREPLY, &qlen);
        if (quoted) {
            vbuf_append2(vbuf, "\n\n", 2);
            const char *sep = connector_option_get(connector, QAP_OPTION_QUOTEDREPLY_SEPARATOR);
            if (sep)
                xstrcharset2(sep, (int)strlen(sep), CHARCODE_LATIN1, dest, vbuf);
            else
                vbuf_append(vbuf, "--- Original message below ---");
            vbuf_appendbyte(vbuf, '\n');
            xstrcharset2(quoted, qlen, CHARCODE_UTF8, dest, vbuf);
        }
    }
    if (b && b->mapping) {
        vbuf_t mapped;
        vbuf_init3(&mapped, vbuf->len * 2 > 1024 ? (int)vbuf->len * 2 : 1024, 0);
        // The result goes to a separate buffer, since vbuf is the input. A negative result leaves
        // the text as it was.
        if (mapping_apply(b->mapping, type, vbuf, &mapped) >= 0) {
            vbuf_init(vbuf);
            vbuf_appendbuf(vbuf, &mapped);
        }
        vbuf_freeptr(&mapped);
    }
    if (b && b->regexp_message) {
        vbuf_t out;
        vbuf_init0(&out);
        // Runs on the mapped text, so its patterns have to match what the mapping produces.
        // connector_getkeyword uses the opposite order.
        if (sublist_exec(b->regexp_message, vbuf, &out) > 0) {
            vbuf_init(vbuf);
            vbuf_appendbuf(vbuf, &out);
        }
        vbuf_freeptr(&out);
    }
    // Changes only the charcode that is reported; the bytes are not converted again.
    if (type == MAPPINGTYPE_OUT && b && b->force_charcode > 0) {
        xlog(XLOG_DEBUG2, "%s: %s overriding with FORCE_CHARCODE %d\n", __func__, name,
             b->force_charcode);
        return b->force_charcode;
    }
    return charcode;
}

// Lets a caller tell a text that was lost in conversion from one that was empty to begin with.
// Delivery reports are exempt, as in connector_formatmessage2.
int connector_text_lost(const QE *qe, int len, int charcode, const vbuf_t *out)
{
    return len > 0 && charcode == 0 && (!out || out->len == 0) &&
           qe_option_getint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL) != QAP_MSGTYPE_DLR;
}

// Brings a received text into the internal character set and stores text and charcode back in the
// entry. Returns the length of the stored text in bytes.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *msg, int msglen)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *b = connector_conf(connector);
    int general = general_charcode_text();
    int received = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
    int in_default = b ? b->default_charcode_text_in : CONN_UNSET;
    xlog(XLOG_DEBUG2, "%s: %s qe-charcode %d connector default in %d global default %d\n",
         __func__, cc_name(cc), received, in_default, general);
    if (received == 0 && in_default > 0)
        received = in_default;
    int internal = charcode_other(received, general);
    // Reading with INT_MIN as default makes an absent option differ from any real charcode, so it
    // is then written too.
    if (internal != qe_option_getint(qe, QAP_OPTION_CHARCODE, INT_MIN))
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, internal);
    int src = received;
    int soft = b ? b->default_charcode_text_in_soft : CONN_UNSET;
    // The soft default affects only how the bytes are read. It is applied after the internal set
    // has been chosen, so it has no influence on that choice.
    if (src == 0 && soft > 0) {
        xlog(XLOG_DEBUG2, "%s: %s interpreting input as %d (%s)\n", __func__, cc_name(cc), soft,
             charset_name(soft));
        src = soft;
    }
    // on the stack, as a per-message heap buffer would sit at the top of
    // the thread's heap, given back to the system and taken again each time
    char store[4096];
    vbuf_t out;
    vbuf_initbuf(&out, store, sizeof store);
    int charcode = connector_formatmessage2(connector, qe, src, internal,
                                            QAP_ENCODING_GSM_DEFAULT | QAP_ENCODING_UTF8 |
                                                QAP_ENCODING_UTF16 | QAP_ENCODING_LATIN1,
                                            MAPPINGTYPE_IN, msg, msglen, &out);
    // The conversion may settle on another set than the one chosen above, so the option is written
    // again to match the bytes stored next.
    qe_option_replaceint(qe, QAP_OPTION_CHARCODE, charcode);
    qe_option_replace2(qe, QAP_OPTION_MESSAGE, out.ptr, (int)out.len);
    int n = (int)out.len;
    vbuf_freeptr(&out);
    return n;
}

// Converts the entry's text for sending. What recode may produce is set by the connector's
// supported encodings; the target set matters for forced text and for the quoted reply. The
// entry's own text is not replaced.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src, int *dest_charcode,
                                vbuf_t *vbuf)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const connconf_t *b = connector_conf(connector);
    int target = charcode_other(src, b ? b->default_charcode_text_out : CONN_UNSET);
    const char *text = nullptr;
    int len = 0;
    qe_get_message(qe, &text, &len);
    int charcode = connector_formatmessage2(connector, qe, src, target,
                                            b ? b->supported_output_encodings : 0,
                                            MAPPINGTYPE_OUT, text, len, vbuf);
    if (dest_charcode)
        *dest_charcode = charcode;
    return charcode;
}

// Settles the VP of an entry. A forced value comes first, then the one found in the message, where
// INT_MIN means none, then the connector's default. The user's limits apply to the last two only.
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    int forced = connector_foption_getint(connector, QAP_OPTION_VP, CONN_UNSET);
    // A forced -2 removes the option, whatever the message asked for.
    if (forced == -2) {
        xlog(XLOG_DEBUG, "%s: %s Clearing the VP\n", __func__, cc_name(cc));
        qe_option_delete(qe, QAP_OPTION_VP);
        return;
    }
    int value;
    const char *source;
    if (forced >= 0) {
        value = forced;
        source = "forced";
    } else if (foundvp != INT_MIN) {
        value = foundvp;
        source = "message";
    } else {
        value = connector_option_getint(connector, QAP_OPTION_VP, CONN_UNSET);
        source = "default";
        // A negative default means there is none; INT_MIN carries that through the limits to the
        // test that leaves the entry unchanged.
        if (value < 0)
            value = INT_MIN;
    }
    if (forced < 0 && cc && cc->userlock) {
        // The outer lock is held while the user is in use, so that cc->au is read and used under
        // it; the user's own lock is taken inside and given back first.
        mutex_lock(cc->userlock);
        accessuser_t *au = cc->au;
        if (au) {
            if (au->lock)
                mutex_lock(au->lock);
            // INT_MIN is below any minimum, so a user with a lower limit gets that limit even when
            // no VP was given. With a minimum of 60, both a VP of 5 and none at all become 60.
            if (au->min_vp > 0 && value < au->min_vp)
                value = au->min_vp;
            if (au->max_vp > 0 && value > au->max_vp)
                value = au->max_vp;
            if (au->lock)
                mutex_unlock(au->lock);
        }
        mutex_unlock(cc->userlock);
    }
    if (value == INT_MIN)
        return;
    qe_option_replaceint(qe, QAP_OPTION_VP, value);
    xlog(XLOG_DEBUG, "%s: %s Using %s vp = %d\n", __func__, cc_name(cc), source, value);
}

int connector_get_vp(connector_t *connector, const QE *qe)
{
    const connconf_t *b = connector_conf(connector);
    int vp = qe_option_getint(qe, QAP_OPTION_VP, INT_MIN);
    // A limit of 0 does count here, unlike the user limits above, where 0 means no limit. Without
    // a VP the result stays INT_MIN, as that is never above the limit.
    if (b && b->max_vp >= 0 && vp > b->max_vp)
        vp = b->max_vp;
    xlog(XLOG_DEBUG2, "%s: %s qe `%s' is sent with vp %d\n", __func__, conf_name(b), qe_id_s(qe),
         vp);
    return vp;
}

// Returns a new copy of the entry's keyword after substitution and mapping, which the caller has
// to free, or null when there is none. The length is set to 0 first, so it is defined in both
// cases.
char *connector_getkeyword(connector_t *connector, const QE *qe, int *len)
{
    if (len)
        *len = 0;
    int klen = 0;
    const char *kw = qe_option_get2(qe, QAP_OPTION_KEYWORD, &klen);
    if (!kw)
        return nullptr;
    const connconf_t *b = connector_conf(connector);
    vbuf_t v;
    vbuf_init3(&v, 256, 0);
    vbuf_append2(&v, kw, klen);
    if (b && b->regexp_keyword) {
        vbuf_t out;
        vbuf_init0(&out);
        // The substitution comes before the mapping here, so its patterns see the keyword as the
        // entry holds it.
        if (sublist_exec(b->regexp_keyword, &v, &out) > 0) {
            vbuf_init(&v);
            vbuf_appendbuf(&v, &out);
        }
        vbuf_freeptr(&out);
    }
    if (b && b->mapping) {
        vbuf_t mapped;
        vbuf_init3(&mapped, 256, 0);
        if (mapping_apply(b->mapping, MAPPINGTYPE_OUT, &v, &mapped) >= 0) {
            vbuf_init(&v);
            vbuf_appendbuf(&v, &mapped);
        }
        vbuf_freeptr(&mapped);
    }
    if (len)
        *len = (int)v.len;
    char *s = xstrndup(v.ptr, (int)v.len);
    vbuf_freeptr(&v);
    return s;
}

// Checks the credit for one PDU and returns the check's result, 0 when it is granted. A refusal is
// logged as a failed RECEIVE with the user name as its reason.
int cc_check_credits(connectorchild_t *cc)
{
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc != 0) {
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create2(0, rc, user.ptr));
        // Freed only after the event is logged, since the record keeps a pointer to this text and
        // makes no copy.
        vbuf_freeptr(&user);
    }
    return rc;
}

const char *connector_gettypestr(int type)
{
    switch (type) {
    case CONNECTOR_TYPE_INCOMING:
        return "IN";
    case CONNECTOR_TYPE_OUTGOING:
        return "OUT";
    default:
        return "UNK";
    }
}

} // extern "C"
