// Destination failure back-off (see failure.h).
#include "failure.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "confutils.h"
#include "db.h"
#include "dbresult.h"
#include "dynconf.h"
#include "dynconf3.h"
#include "log.h"
#include "vbuf.h"

namespace {

const char table_name[] = "failed_addresses";
// In seconds, one day; used when no pause is configured or the configured one cannot be parsed.
const int default_pause = 86400;

// Read by every thread that records or checks an address while a refresh
// may set them again.
std::atomic<int> fail_destaddr_max{0};
std::atomic<int> max_failure_pause{default_pause};
// Cap for the stored failure count. failure_verify_db replaces it with the limit of the column's
// real type.
std::atomic<long long> max_failure_count{255};

// The statement is only logged for the administrator to run by hand; nothing here executes it. Its
// defaults matter to failure_update, whose short insert leaves failure_count at 1 and next_delay
// at 900.
void append_create_statement(vbuf_t *v)
{
    vbuf_append(v, "CREATE TABLE ");
    db_appendtablename(v, table_name);
    vbuf_append(v, " (\n"
                   "  `id` INTEGER NOT NULL AUTO_INCREMENT,\n"
                   "  `destaddr` VARCHAR(255) NOT NULL,\n"
                   "  `failure_count` TINYINT UNSIGNED NOT NULL DEFAULT 1,\n"
                   "  `next_delay` INTEGER UNSIGNED NOT NULL DEFAULT 900,\n"
                   "  `retry_after` DATETIME NOT NULL,\n"
                   "  PRIMARY KEY (`id`),\n"
                   "  UNIQUE INDEX `unique_failed_addresses_destaddr` (`destaddr`)\n"
                   ");");
}

// Finds a result column by name without regard to case. A null result or an unknown name gives
// dflt.
int column_index(const dbresult_t *r, const char *name, int dflt)
{
    for (int i = 0; r && i < pbuf_size(r->colnames); i++) {
        const char *n = (const char *)pbuf_getat(r->colnames, i);
        if (n && strcasecmp(n, name) == 0)
            return i;
    }
    return dflt;
}

// A negative index or a null cell reads as empty text, so callers can compare the result without a
// null test.
const char *cell(vbuf_t **row, int index)
{
    return index >= 0 && row[index] ? vbuf_tostring(row[index]) : "";
}

} // namespace

extern "C" {

// The text must match exactly as the database prints it, display width included. Anything else, a
// null type too, gets 127, the top of a signed TINYINT and so a cap that fits every MySQL integer
// type.
long long get_max_value_for_type(const char *type)
{
    static const struct {
        const char *type;
        long long max;
    } types[] = {
        {"tinyint(3) unsigned", 255},
        {"smallint(6)", 32767},
        {"smallint(5) unsigned", 65535},
        {"mediumint(9)", 8388607},
        {"mediumint(8) unsigned", 16777215},
        {"int(11)", 2147483647LL},
        {"int(10) unsigned", 4294967295LL},
    };
    for (const auto &t : types)
        if (type && strcmp(type, t.type) == 0)
            return t.max;
    return 127;
}

// Returns 1 when all four columns the SQL here uses are present, in whatever order. On the way it
// sets max_failure_count from the type of failure_count.
int failure_verify_db(void)
{
    vbuf_t sql;
    vbuf_init3(&sql, 64, 64);
    vbuf_append(&sql, "DESCRIBE ");
    db_appendtablename(&sql, table_name);
    dbresult_t *r = db_fetch_sql(globalprofile, &sql);
    vbuf_freeptr(&sql);
    int field = column_index(r, "Field", 0);
    int type = column_index(r, "Type", 1);
    bool exists = false, destaddr = false, count = false, delay = false, retry = false;
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        // A single row of the description proves that the table exists, which later decides
        // between the two error texts.
        exists = true;
        const char *name = cell(row, field);
        if (strcmp(name, "destaddr") == 0) {
            destaddr = true;
        } else if (strcmp(name, "failure_count") == 0) {
            count = true;
            max_failure_count = get_max_value_for_type(cell(row, type));
        } else if (strcmp(name, "next_delay") == 0) {
            delay = true;
        } else if (strcmp(name, "retry_after") == 0) {
            retry = true;
        }
    }
    dbresult_free(r);
    if (destaddr && count && delay && retry)
        return 1;
    vbuf_t name, create;
    vbuf_init3(&name, 64, 64);
    vbuf_init3(&create, 512, 256);
    db_appendtablename(&name, table_name);
    append_create_statement(&create);
    if (!exists)
        xlog(XLOG_ERROR | XLOG_OWN_TEXT,
             "The option FAIL_DESTADDR_MAX is set, but the database table %s is missing. This "
             "table can be created using the SQL below.\n%s\n",
             name.ptr, create.ptr);
    else
        xlog(XLOG_ERROR | XLOG_OWN_TEXT,
             "The database table %s used by the FAIL_DESTADDR_MAX option exists, but does not have "
             "all the necessary columns. Please recreate it using the SQL below.\n%s\n",
             name.ptr, create.ptr);
    vbuf_freeptr(&name);
    vbuf_freeptr(&create);
    return 0;
}

// An unset or empty option keeps the default silently, while a malformed or negative one keeps it
// with an error logged. Neither makes start-up fail.
void failure_init_pause(dynconf3_t *dc3)
{
    static const char fn[] = "failure_init_pause";
    int pause = default_pause;
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc3, CONF_FAIL_DESTADDR_MAX_PAUSE, &v);
    if (v && v->len > 0) {
        int64_t vals[2] = {0, 0};
        int n = 0;
        char unit = 0;
        bool ok = dynconf_parse_rotate_values("FAIL_DESTADDR_MAX_PAUSE", v->ptr, vals, &n,
                                              &unit) == 0 &&
                  n == 1 && (unit == 0 || strchr("smhdwSMHDW", unit)) && vals[0] >= 0;
        if (ok) {
            // a pause beyond what the delay column and the SQL text carry
            // is the largest one instead of a wrapped number
            long long secs = (long long)vals[0] * dynconf_time_unit(unit);
            pause = vals[0] > INT_MAX || secs > INT_MAX ? INT_MAX : (int)secs;
        } else {
            xlog(XLOG_ERROR,
                 "%s: The FAIL_DESTADDR_MAX_PAUSE value should be either a number or a number "
                 "followed by a time unit (s, m, h, d, w)\n",
                 fn);
        }
    }
    vbuf_destroy(v);
    max_failure_pause = pause;
    xlog(XLOG_DEBUG, "%s: Will pause failed addresses for a maximum of %d seconds\n", fn, pause);
}

// Returns 0 when the feature is on or simply not configured, and -1 when it is wanted but cannot
// work. Every path that gives up stores 0, which turns failure_update and failure_blocked into
// no-ops.
int failure_init(dynconf3_t *dc3)
{
    long max = dynconf3_get_long_value(dc3, CONF_FAIL_DESTADDR_MAX, 0);
    if (max <= 0) {
        fail_destaddr_max = 0;
        return 0;
    }
    if (!globalprofile) {
        xlog(XLOG_ERROR, "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set.\n");
        fail_destaddr_max = 0;
        return -1;
    }
    if (!failure_verify_db()) {
        fail_destaddr_max = 0;
        return -1;
    }
    failure_init_pause(dc3);
    // Stored last, so that on a first start no thread finds the feature on before the count cap
    // and the longest pause are in place.
    fail_destaddr_max = max > INT_MAX ? INT_MAX : (int)max;
    return 0;
}

// Records one delivery outcome. Success deletes the row, so the next failure starts again from a
// count of 1 and the first delay; failure inserts a row or raises the existing one.
void failure_update(const char *destaddr, int ok)
{
    // Read once, so that a refresh in between cannot put two different limits into one statement.
    int max = fail_destaddr_max;
    if (max <= 0 || !destaddr || !*destaddr)
        return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return;
    vbuf_t sql;
    vbuf_init3(&sql, 512, 256);
    if (ok) {
        vbuf_append(&sql, "DELETE FROM ");
        db_appendtablename(&sql, table_name);
        vbuf_append(&sql, " WHERE `destaddr` = TRIM(");
        db_appendstring(dbh, &sql, destaddr);
        vbuf_append(&sql, ")");
    } else {
        // MySQL applies the assignments in order: the tests see the raised
        // count, and the retry time uses the delay before it doubles
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, table_name);
        // With a higher limit the first failure must not block: retry_after becomes NOW(), and
        // failure_blocked asks for a time strictly later than now.
        if (max > 1) {
            vbuf_append(&sql, " (`destaddr`, `retry_after`) VALUES (TRIM(");
            db_appendstring(dbh, &sql, destaddr);
            vbuf_append(&sql, "), NOW()) ON DUPLICATE KEY UPDATE");
        } else {
            // with a maximum of 1 the first failure is the blocking one:
            // the new row is blocked for the first delay, and the next
            // delay doubles, as the update below does for later failures
            int next = max_failure_pause.load() < 1800 ? max_failure_pause.load() : 1800;
            // Here next is twice the 900 second delay just applied, or the longest pause if that
            // is shorter.
            vbuf_append(&sql, " (`destaddr`, `retry_after`, `next_delay`) VALUES (TRIM(");
            db_appendstring(dbh, &sql, destaddr);
            vbuf_append(&sql, "), DATE_ADD(NOW(), INTERVAL 900 SECOND), ");
            vbuf_appendint(&sql, next);
            vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE");
        }
        // Without the cap, a long run of failures would push the count past the range of its
        // column.
        vbuf_append(&sql, " `failure_count` = LEAST(`failure_count` + 1, ");
        vbuf_appendint64(&sql, max_failure_count.load());
        vbuf_append(&sql, ")");
        // With a limit of 3, the first two failures leave the address open, the third blocks it
        // for 900 seconds and the fourth for 1800. GREATEST keeps a retry time that is already
        // later, so a new failure never shortens a pause.
        vbuf_append(&sql, ", `retry_after` = CASE WHEN `failure_count` < ");
        vbuf_appendint(&sql, max);
        vbuf_append(&sql, "   THEN NOW()   ELSE GREATEST(`retry_after`, DATE_ADD(NOW(), INTERVAL "
                          "`next_delay` SECOND)) END");
        // The delay stays as it is below the limit and doubles from there on. Under the default
        // pause it goes 900, 1800, 3600 and so on to 57600, then stops at 86400 instead of 115200.
        vbuf_append(&sql, ", `next_delay` = CASE WHEN `failure_count` < ");
        vbuf_appendint(&sql, max);
        vbuf_append(&sql, "   THEN `next_delay`   ELSE LEAST(`next_delay` * 2, ");
        vbuf_appendint(&sql, max_failure_pause.load());
        vbuf_append(&sql, ") END");
    }
    dbh_run_sql(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
}

// Returns 1 only while the address has a retry time in the future. The database compares the
// times, using the same clock that wrote them. If no connection can be had the answer is 0, so a
// database outage does not hold up traffic.
int failure_blocked(const char *destaddr)
{
    if (fail_destaddr_max.load() <= 0 || !destaddr)
        return 0;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return 0;
    vbuf_t sql;
    vbuf_init3(&sql, 256, 128);
    vbuf_append(&sql, "SELECT `retry_after` > NOW() FROM ");
    db_appendtablename(&sql, table_name);
    vbuf_append(&sql, " WHERE `destaddr` = ");
    db_appendstring(dbh, &sql, destaddr);
    dbresult_t *r = dbh_fetch_sql(dbh, &sql, 3);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    int blocked = 0;
    vbuf_t **row = dbresult_fetchrow(r);
    // An address without a row has no failure on record and counts as not blocked.
    if (row && row[0] && vbuf_atoi(row[0], 0) > 0)
        blocked = 1;
    dbresult_free(r);
    return blocked;
}

} // extern "C"
