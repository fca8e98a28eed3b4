// The schema check and upgrade of zorvd (see zorvschema.h).
#include "zorvschema.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "charset.h"
#include "dbresult.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"

namespace {

// A null pointer means default_pipelog: zorv_set_pipelog stores here and zorv_pipelog loads it, so
// the hook can be changed while other threads report.
std::atomic<zorv_pipelog_func_t> pipelog_func{nullptr};
// Nonzero once the backup question counts as answered, through zorv_set_yes or a typed "yes";
// zorv_upgradeschema then skips the question for the rest of the process.
std::atomic<int> yes_entered{0};
// Null means the standard stream. The streams stay the property of whoever set them; nothing here
// closes them.
FILE *upgrade_in = nullptr;
FILE *upgrade_err = nullptr;

FILE *in_stream()
{
    return upgrade_in ? upgrade_in : stdin;
}

FILE *err_stream()
{
    return upgrade_err ? upgrade_err : stderr;
}

const char *profile_name()
{
    // A missing profile or name gives a fixed text, so the result can go straight to a %s. The
    // pointer belongs to the profile and must not be freed.
    return globalprofile && globalprofile->name ? globalprofile->name : "(unknown)";
}

// Why the system database gave no schema version, in words for the
// terminal: its server cannot be reached, or what the server answered,
// or the table holds no version.
std::string unknown_schema_reason()
{
    // The checks run from the most basic cause upwards: is the server reachable, did it answer
    // with an error, and if neither applies, the query worked but gave no version.
    dbprofile_t *p = globalprofile;
    if (!p)
        return "";
    // The settings are copied under the profile's lock and the lock is released before the
    // connection test below, so a slow network does not hold up others who need the profile.
    mutex_lock(p->lock);
    const std::string host = p->host ? p->host : "", socket = p->socket ? p->socket : "";
    // The port is a counted buffer that may be empty, so it is copied by length; an empty port
    // shows as 3306 in the message.
    std::string port(vbuf_notnull(&p->port), p->port.len);
    mutex_unlock(p->lock);
    const std::string name = profile_name();
    // without a host the client library takes the local socket
    const std::string where = !host.empty()    ? host + ":" + (port.empty() ? "3306" : port)
                              : socket.empty() ? std::string("the local socket")
                                               : "socket " + socket;
    // A non-null result is the address that failed, and it is ours to free once it has been copied
    // into the message.
    if (char *unreachable = db_server_unreachable(host.c_str(), port.c_str())) {
        std::string why = "zorvd: the server of database profile `" + name +
                          "' cannot be reached at " + unreachable + "\n";
        zorv_free(unreachable);
        return why;
    }
    // This text is about the version query only because zorv_versioncheck cleared the last error
    // before running it. Without that, an older error would be reported as the cause.
    const std::string answered = db_last_error_text();
    if (!answered.empty())
        return "zorvd: the server of database profile `" + name + "' at " + where +
               " answered: " + answered + "\n";
    return "zorvd: database profile `" + name + "' at " + where +
           " holds no schema version in its table zorvsystem (load etc/zorv.sql)\n";
}

// A change that failed only because it was made already (an interrupted
// run started again): the column or index is there, or the one to drop is
// gone.
bool already_done(const db_cmd_t *cmd, int errnum)
{
    // MySQL's numbers for a duplicate column, a duplicate index name and a DROP of something that
    // does not exist. Another error is a real failure.
    if (errnum != 1060 && errnum != 1061 && errnum != 1091)
        return false;
    // The 11 is the length of "ALTER TABLE". Other statements, such as the INSERT of the version
    // row, do not count as done on these errors.
    return strncmp(vbuf_tostring(&cmd->sql), "ALTER TABLE", 11) == 0;
}

// Builds the statements of the steps; V and DT are the driver's words for
// the string and date-time types.
struct Steps {
    // Neither the list nor the connection is owned here; both must outlive this object.
    pbuf_t *cmds;
    DBH *dbh;

    // Lets the driver write its keyword into a temporary buffer and copies it out by length before
    // the buffer is freed.
    std::string word(int code) const
    {
        vbuf_t v;
        vbuf_init0(&v);
        db_appendsql(dbh, &v, code);
        std::string s(vbuf_notnull(&v), v.len);
        vbuf_freeptr(&v);
        return s;
    }
    std::string V() const { return word(DB_SQL_VARCHAR); }
    std::string DT() const { return word(DB_SQL_DATETIME); }

    // Queues the driver's own form of DESCRIBE as a critical command. It changes nothing, but it
    // fails on a table that does not exist, so the run stops before the step alters anything or
    // records a new version.
    void D(const char *table) const { zorv_append_describe(cmds, dbh, table); }
    // the critical "DESCRIBE" some steps spell out
    void describe(const char *table) const
    {
        // The null argument ends the statement after the table name.
        zorv_append_cmd(cmds, dbh, 1, "DESCRIBE", table, nullptr);
    }
    // Not critical by default: if the ALTER fails, zorv_runsql goes on with the next command. That
    // lets a step be repeated after an interrupted run, when its columns are already there. Pass 1
    // where later code cannot do without the change.
    void A(const char *table, const std::string &args, int critical = 0) const
    {
        zorv_append_cmd(cmds, dbh, critical, "ALTER TABLE", table, args.c_str());
    }
    void U(const char *table, const std::string &args) const
    {
        // Data fixes are queued as non-critical, so a failing one does not stop the upgrade.
        zorv_append_cmd(cmds, dbh, 0, "UPDATE", table, args.c_str());
    }
    // Closes a step by recording version n. It has to be queued after the step's other commands,
    // since a run that stops halfway starts again from the last version recorded.
    void set(int n) const { zorv_set_version(cmds, dbh, "zorvschema", n); }
};

// A ladder of steps: case n takes the schema from n to n + 1 and falls through to the next, so one
// call queues what is left to do. With from = 44, cases 44 and 45 are queued and the last version
// recorded is 46. Steps rely on columns made by earlier ones, so their order must not change.
void queue_from(const Steps &s, int from)
{
    // Both words are fetched once here instead of once per statement.
    const std::string V = s.V(), DT = s.DT();
    switch (from) {
    case -1:
        s.D("zorvsystem");
        // Creates the row that holds the version. The later steps record their version with an
        // UPDATE on this keyname, which would match no row without it.
        zorv_append_cmd(s.cmds, s.dbh, 1, "INSERT INTO", "zorvsystem",
                        "(keyname,value) VALUES ('zorvschema','0')");
        s.set(0);
        [[fallthrough]];
    case 0:
        s.D("zorvuser");
        s.A("zorvuser", "ADD route " + V + "(80)" + ", ADD routedlr " + V + "(80)" +
                            ", ADD routing " + V + "(255)" + ", ADD clientconfig " + V + "(255)");
        s.set(1);
        [[fallthrough]];
    case 1:
        s.D("zorvuseraccess");
        s.D("connectorlog");
        s.A("zorvuseraccess", "CHANGE connector connector " + V + "(255) NOT NULL");
        s.A("connectorlog", "CHANGE reason reason " + V + "(255) NOT NULL");
        s.set(2);
        [[fallthrough]];
    case 2:
        s.D("zorvuser");
        s.A("zorvuser", "ADD satpoolcreate " + V + "(80)");
        s.set(3);
        [[fallthrough]];
    case 3:
        // The DESCRIBE comes before the ALTER in this and the similar steps, so a missing table
        // ends the run with the old version still recorded.
        s.D("connectorlog");
        s.A("connectorlog", "ADD INDEX idx_connectorlog_sourceaddr (sourceaddr), ADD INDEX "
                            "idx_connectorlog_destaddr (destaddr)");
        s.set(4);
        [[fallthrough]];
    case 4:
        s.D("connectorlog");
        s.A("connectorlog", "ADD messagelen INTEGER default 0");
        s.set(5);
        [[fallthrough]];
    case 5:
        s.D("zorvuser");
        s.A("zorvuser", "CHANGE password password " + V + "(20), ADD md5password CHAR(32)");
        s.set(6);
        [[fallthrough]];
    case 6:
        s.D("messageoption");
        s.D("connectorlog");
        s.A("messageoption", "ADD INDEX idx_messageoption_key (optionkey)");
        s.A("connectorlog", "ADD INDEX idx_connectorlog_smscop (smscop)");
        s.set(7);
        [[fallthrough]];
    case 7:
        s.D("connectorlog");
        s.A("connectorlog", "ADD msgtype INTEGER, ADD qpriority INTEGER, ADD senderts INTEGER, "
                            "ADD vlr " + V + "(32), ADD imsi " + V + "(64)");
        s.set(8);
        [[fallthrough]];
    case 8:
        s.D("zorvuser");
        s.A("zorvuser", "ADD routesat " + V + "(80)");
        s.set(9);
        [[fallthrough]];
    case 9:
        s.D("connectorlog");
        s.A("connectorlog", "ADD aclentrywhoid INTEGER, ADD aclentrywhereid INTEGER, ADD deltime "
                            "INTEGER, ADD origid INTEGER, ADD serviceid INTEGER");
        s.set(10);
        [[fallthrough]];
    case 10: {
        s.D("zorvuser");
        // The new columns are collected into one ALTER, so the table is changed in a single pass.
        // The loop adds extra1 to extra9, each with its leading comma.
        std::string a = "ADD created " + DT + ", ADD company " + V + "(64), ADD phone " + V +
                        "(80), ADD forcesourceaddr " + V + "(64)";
        for (int i = 1; i <= 9; i++)
            a += ", ADD extra" + std::to_string(i) + " " + V + "(255)";
        s.A("zorvuser", a);
        s.set(11);
    }
        [[fallthrough]];
    case 11:
        s.D("routelog");
        s.A("routelog", "CHANGE username username " + V + "(20)");
        s.set(12);
        [[fallthrough]];
    case 12:
        s.D("connectorlog");
        s.A("connectorlog", "ADD sourceaddrton INTEGER(1), ADD sourceaddrnpi INTEGER(1), ADD "
                            "destaddrton INTEGER(1), ADD destaddrnpi INTEGER(1), ADD smscid CHAR "
                            "(80)");
        s.set(13);
        [[fallthrough]];
    case 13:
        s.D("routelog");
        s.A("routelog", "ADD reasontext " + V + "(255)");
        s.set(14);
        [[fallthrough]];
    case 14:
        s.D("zorvuser");
        s.D("routelog");
        s.A("zorvuser", "CHANGE created created " + DT);
        s.A("routelog", "ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER");
        s.set(15);
        [[fallthrough]];
    case 15:
        s.D("zorvuser");
        // Case 21 queues the same ADD again. In a run that passes both, the second finds the
        // column present and fails, which is harmless because neither is critical.
        s.A("zorvuser", " ADD creditssenddec INTEGER DEFAULT 0");
        s.set(16);
        [[fallthrough]];
    case 16:
        s.D("routelog");
        s.D("pbentry");
        s.A("routelog", "ADD npdus INTEGER");
        s.A("routelog", "DROP COLUMN retcode");
        s.A("routelog", "ADD starttime DATETIME");
        s.U("routelog", "SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0");
        s.A("routelog", "ADD endtime DATETIME");
        s.U("routelog", "SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0");
        s.A("routelog", "ADD INDEX idx_routelog_starttime (starttime)");
        s.A("routelog", "ADD INDEX idx_routelog_username (username)");
        s.A("pbentry", "CHANGE destaddr destaddr CHAR (64)");
        // The version stays at 16 here because the step is not finished. If the DESCRIBE below
        // stops the run, the next one repeats the whole of case 16, and its ALTERs may then fail
        // on what is already there without ending the run.
        s.set(16);
        s.describe("routelog");
        s.A("routelog", "ADD bufferedstatus INTEGER");
        s.set(17);
        [[fallthrough]];
    case 17:
        s.describe("routelog");
        s.A("routelog", "ADD msgtype INTEGER");
        s.set(18);
        [[fallthrough]];
    case 18:
        // The new default applies to rows inserted later and leaves old NULL values as they are,
        // so the UPDATE after it fills those in.
        s.A("routelog", "CHANGE npdus npdus INTEGER DEFAULT 1");
        s.U("routelog", "SET npdus = 1 WHERE npdus IS NULL");
        s.set(19);
        [[fallthrough]];
    case 19:
        s.A("routelog", "ADD origid INTEGER DEFAULT NULL");
        s.set(20);
        [[fallthrough]];
    case 20:
        // A step without a change of its own: it makes sure the table exists before version 21 is
        // recorded.
        s.describe("monthlysummary");
        s.set(21);
        [[fallthrough]];
    case 21:
        s.D("zorvuser");
        s.A("zorvuser", " ADD creditssenddec INTEGER DEFAULT 0");
        s.set(22);
        [[fallthrough]];
    case 22:
        s.D("zorvuser");
        s.A("zorvuser", "ADD charges " + V + "(255)");
        s.set(23);
        [[fallthrough]];
    case 23:
        // The six tables are checked before the first of them is altered, so a missing one leaves
        // the others untouched.
        for (const char *t : {"connectorlog", "messagebody", "messageoption", "routelog",
                              "zorvuser", "monthlysummary"})
            s.D(t);
        for (const char *t : {"connectorlog", "messagebody", "messageoption"})
            s.A(t, "CHANGE id id BIGINT NOT NULL");
        // Critical, as is the ALTER of zorvuser below: a failure here stops the upgrade. When the
        // step is repeated after an interruption, already_done recognises the duplicate columns
        // and lets the run go on.
        s.A("routelog",
            "CHANGE msgid msgid BIGINT NOT NULL, ADD charge NUMERIC(8,4), ADD charge_cost "
            "NUMERIC(8,4), ADD charge_price_id INTEGER NULL, ADD charge_cost_price_id INTEGER NULL",
            1);
        s.A("zorvuser", " ADD charge_balance NUMERIC(13,4)", 1);
        s.A("monthlysummary", " ADD charge NUMERIC(13,4), ADD charge_cost NUMERIC(13,4)");
        // IF EXISTS makes a table that is already gone no error, and the null argument means the
        // statement has nothing after the table name.
        for (const char *t : {"billing", "contentprovider", "tariffs", "storage_dlr",
                              "storage_kwsession", "storage_qe", "storage_satentry"})
            zorv_append_cmd(s.cmds, s.dbh, 0, "DROP TABLE IF EXISTS", t, nullptr);
        s.set(24);
        [[fallthrough]];
    case 24:
        s.D("messagebody");
        s.D("messageoption");
        s.A("messagebody", "ADD PRIMARY KEY (id)");
        s.A("messagebody", "DROP INDEX idx_mbody");
        // A short-lived column for databases that pass through here: case 42 drops it again.
        s.A("messageoption", "ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY");
        s.set(25);
        [[fallthrough]];
    case 25:
        s.D("zorvuser");
        s.D("zorvuseraccess");
        s.A("zorvuser", " ADD lastipstr VARCHAR(80)");
        s.A("zorvuseraccess", " ADD ipstr VARCHAR(80)");
        s.set(26);
        [[fallthrough]];
    case 26:
        s.D("zorvuser");
        s.A("zorvuser", " ADD mode VARCHAR(64)");
        s.set(27);
        [[fallthrough]];
    case 27:
        s.D("routelog");
        s.A("routelog", "ADD INDEX idx_routelog_origid (origid)");
        s.set(28);
        [[fallthrough]];
    case 28:
        s.D("zorvuser");
        s.A("zorvuser", " ADD cert_fingerprint VARCHAR(40)");
        s.set(29);
        [[fallthrough]];
    case 29:
        s.D("routelog");
        s.A("routelog", " ADD dlrvalue INTEGER (1), ADD sourceaddrton INTEGER (1), ADD "
                        "sourceaddrnpi INTEGER (1), ADD destaddrton INTEGER (1), ADD destaddrnpi "
                        "INTEGER (1)");
        s.set(30);
        [[fallthrough]];
    case 30:
        // Nothing is altered here. The step holds the version at 30 until the table has been
        // created, since a failing DESCRIBE stops the run before 31 is recorded.
        s.D("pdulog");
        s.set(31);
        [[fallthrough]];
    case 31:
        // The same kind of check for three tables, which case 33 will alter.
        s.D("cfg_connectors");
        s.D("cfg_connectoroptions");
        s.D("cfg_general");
        s.set(32);
        [[fallthrough]];
    case 32:
        s.D("routelog");
        s.D("zorvuser");
        // AFTER names columns that case 23 added, so this statement depends on that step having
        // run.
        s.A("routelog", " ADD charge_reseller NUMERIC(8,4) AFTER charge_cost, ADD "
                        "charge_reseller_price_id INTEGER NULL AFTER charge_cost_price_id");
        s.A("zorvuser", " ADD parent_id INTEGER(11) AFTER userid");
        s.set(33);
        [[fallthrough]];
    case 33:
        for (const char *t : {"routelog", "cfg_connectors", "cfg_connectoroptions", "cfg_general"})
            s.D(t);
        // Placed after npdus, the column added in case 16.
        s.A("routelog", " ADD charcode INTEGER AFTER npdus");
        // Case 36 places its own column after this one, so the name must stay the same in both.
        for (const char *t : {"cfg_connectors", "cfg_connectoroptions", "cfg_general"})
            s.A(t, " ADD updated DATETIME NOT NULL");
        s.set(34);
        [[fallthrough]];
    case 34:
        s.D("zorvsystem");
        // The old index goes first because two indexes of a table cannot share a name, and the new
        // one has to be unique so that a key can have only one row.
        s.A("zorvsystem", "DROP INDEX idx_zorvsystem_keyname");
        s.A("zorvsystem", "ADD UNIQUE INDEX idx_zorvsystem_keyname (keyname)");
        s.set(35);
        [[fallthrough]];
    case 35:
        // Checks that both tables exist; case 36 is the first to change them.
        s.D("cfg_plugins");
        s.D("cfg_satpools");
        s.set(36);
        [[fallthrough]];
    case 36:
        for (const char *t : {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins",
                              "cfg_satpools"}) {
            s.D(t);
            // Needs an updated column in all four tables. Case 33 adds it to the two connector
            // tables; cfg_plugins and cfg_satpools must already have theirs.
            s.A(t, "ADD disabled TINYINT default 0 NOT NULL AFTER updated");
            s.A(t, "ADD note VARCHAR(20000)");
        }
        s.set(37);
        [[fallthrough]];
    case 37:
        s.D("zorvuser");
        s.A("zorvuser", " ADD min_vp INTEGER");
        s.A("zorvuser", " ADD max_vp INTEGER");
        s.A("zorvuser", " ADD dlr_delay DECIMAL (4,3)");
        s.A("zorvuser", " ADD charge_balance_postpaid_limit DECIMAL (13,4)");
        s.set(38);
        [[fallthrough]];
    case 38:
        s.D("cfg_plugins");
        // Relies on the disabled column from case 36.
        s.A("cfg_plugins", "ADD dbprofile VARCHAR(64) AFTER disabled");
        s.set(39);
        [[fallthrough]];
    case 39:
        s.D("routelog");
        s.A("routelog", "ADD mcc SMALLINT, ADD mnc SMALLINT, ADD dlr_mcc SMALLINT, ADD dlr_mnc "
                        "SMALLINT");
        s.set(40);
        [[fallthrough]];
    case 40:
        s.D("zorvuser");
        s.A("zorvuser", "ADD expires_at DATETIME");
        s.set(41);
        [[fallthrough]];
    case 41:
        s.D("zorvuser");
        s.A("zorvuser", "ADD crypt_password VARCHAR(255)");
        s.set(42);
        [[fallthrough]];
    case 42:
        s.D("messageoption");
        // Removes the column that case 24 added. A database upgraded from version 24 or older
        // gains and loses it within the same run.
        s.A("messageoption", "DROP COLUMN rowid");
        s.set(43);
        [[fallthrough]];
    case 43:
        s.D("cfg_satpools");
        s.A("cfg_satpools", "ADD softfail TINYINT default 0");
        s.set(44);
        [[fallthrough]];
    case 44:
        s.D("zorvuser");
        s.A("zorvuser", "ADD creditslookup INTEGER default 0");
        s.set(45);
        [[fallthrough]];
    case 45:
        s.D("zorvuser");
        s.A("zorvuser", "ADD valid_sources VARCHAR(255)");
        // The last step. A further one goes below as case 46, with this break turned into a
        // fallthrough and ZORV_SCHEMA_CURRENT raised, because zorv_queue_upgrade refuses to start
        // at or above that value.
        s.set(46);
        break;
    default:
        break;
    }
}

// Used when no hook is set. The text goes to the log, and also to stdout unless logstdout is set,
// so it is not shown there twice. The exit code is ignored: this function reports but does not end
// the process.
void default_pipelog(int exitcode, int level, const char *text)
{
    (void)exitcode;
    xlog(level, "%s", text);
    if (!logstdout) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

// One line of at most 79 characters, trimmed; false at the end of input.
bool read_answer(std::string *answer)
{
    // 79 characters and the terminating zero. The rest of a longer line stays in the stream for
    // the next read.
    char buf[80];
    if (!fgets(buf, sizeof buf, in_stream()))
        return false;
    // Trims by position: "  yes\n" gives b = 2 and e = 4, so substr(2, 3) is "yes". A blank line
    // has no such position and becomes an empty answer.
    std::string s(buf);
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    *answer = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    return true;
}

} // namespace

extern "C" {

// Takes a void pointer because pbuf_create wants it as the list's free function. It releases the
// statement and the record but not the connection, which the commands of a list share.
void db_cmd_free(void *cmd)
{
    db_cmd_t *c = (db_cmd_t *)cmd;
    if (!c)
        return;
    vbuf_freeptr(&c->sql);
    zorv_free(c);
}

// Passing null brings default_pipelog back.
void zorv_set_pipelog(zorv_pipelog_func_t func)
{
    pipelog_func.store(func);
}

// Formats the report into a fixed buffer, so text beyond 4095 characters is cut, and hands it to
// the hook together with the exit code and level.
void zorv_pipelog(int exitcode, int level, const char *format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Loaded once into a local, so the pointer tested is also the one called, even if another
    // thread changes the hook in between.
    zorv_pipelog_func_t f = pipelog_func.load();
    (f ? f : default_pipelog)(exitcode, level, buf);
}

// Lets a caller answer the backup question in advance; 0 makes zorv_upgradeschema ask again.
void zorv_set_yes(int yes)
{
    yes_entered.store(yes ? 1 : 0);
}

// Redirects the question, the progress and the listed statements; null for either stream means the
// standard one. These are plain pointers without a lock, so set them before an upgrade starts.
void zorv_set_upgrade_streams(FILE *in, FILE *err)
{
    upgrade_in = in;
    upgrade_err = err;
}

// Leaves -1 in *version when there is no usable answer: a failed query, no matching row or a null
// value. Both callers here check globalprofile before calling, and new callers should do the same.
void zorv_loadversions(int *version)
{
    static const char fn[] = "zorv_loadversions";
    *version = -1;
    vbuf_t sql;
    vbuf_init3(&sql, 128, 64);
    vbuf_append(&sql, "SELECT keyname,value FROM ");
    db_appendtablename(&sql, "zorvsystem");
    vbuf_append(&sql, " WHERE keyname='zorvschema'");
    dbresult_t *r = db_fetch_sql(globalprofile, &sql);
    vbuf_freeptr(&sql);
    // A failed query or a result with fewer than two columns gives a null row at once, so the loop
    // body can rely on row[0] and row[1] being there to test.
    while (vbuf_t **row = r && r->nfields >= 2 ? dbresult_fetchrow(r) : nullptr) {
        if (!row[0])
            continue;
        xlog(XLOG_DEBUG2, "%s: dbrow[0]=`%s', dbrow[1]=`%s'\n", fn, vbuf_tostring(row[0]),
             row[1] ? vbuf_tostring(row[1]) : "");
        // Compares the key again in the program, because the database's own comparison may be
        // looser, for example about case.
        if (vbuf_strcmp(row[0], "zorvschema") != 0)
            break;
        // A null value leaves the version as it was, and -1 is the fallback for a value that is no
        // number. With several rows the last one counts.
        if (row[1]) {
            *version = vbuf_atoi(row[1], -1);
            xlog(XLOG_DEBUG, "%s: got zorv schema version %d from the database\n", fn, *version);
        }
    }
    dbresult_free(r);
}

// Called when no version could be read. The reason is worked out first, since that may contact the
// server, and then sent with the fixed line as a single report, so a hook receives both together.
void zorv_unknown_schema(void)
{
    // the line scripts know, then why in words, in one report
    const std::string why = unknown_schema_reason();
    zorv_pipelog(1, XLOG_CRITICAL, "zorvd: can't open database profile %s\n%s", profile_name(),
                 why.c_str());
}

// For a version below ZORV_SCHEMA_OLDEST_USABLE. It reports only; zorv_versioncheck turns the case
// into its -1.
void zorv_schematooold(int version)
{
    zorv_pipelog(1, XLOG_CRITICAL,
                 "zorvd: database profile %s has old schema version %d, and must be upgraded to "
                 "version %d.\nPlease run the SQL script to create new tables, and then run zorvd "
                 "--upgradedb.\n",
                 profile_name(), version, ZORV_SCHEMA_CURRENT);
}

// For a version above ZORV_SCHEMA_CURRENT, where an upgrade cannot help because there are no steps
// downwards.
void zorv_schematoonew(int version)
{
    zorv_pipelog(1, XLOG_CRITICAL,
                 "zorvd: database profile %s has schema version %d, which is newer than the "
                 "current version %d.\nRunning would possibly lead to corrupted data! Aborting!\n",
                 profile_name(), version, ZORV_SCHEMA_CURRENT);
}

// Goes to the log as a warning and not through zorv_pipelog, because the caller carries on with
// this schema.
void zorv_schema_old_but_ok(int version)
{
    xlog(XLOG_WARNING,
         "zorvd: database profile %s has old schema version %d, and should be upgraded to version "
         "%d.\nThe current version is ok, but some functionality may be missing.\nPlease run the "
         "SQL script to create new tables, and then run zorvd --upgradedb.\n",
         profile_name(), version, ZORV_SCHEMA_CURRENT);
}

// Returns 0 when the schema can be used and -1 after reporting why it cannot. Without a profile
// there is nothing to check, so that counts as 0. An older schema passes with a warning as long as
// it is not below ZORV_SCHEMA_OLDEST_USABLE.
int zorv_versioncheck(void)
{
    if (!globalprofile)
        return 0;
    int version = -1;
    // Must come before the query: unknown_schema_reason takes whatever text is left afterwards as
    // the server's answer to it.
    db_set_last_error_text(nullptr);
    zorv_loadversions(&version);
    if (version < 0) {
        zorv_unknown_schema();
        return -1;
    }
    // Stored before the comparisons, so it holds the version found even when the check then fails.
    // An unreadable version leaves it unchanged.
    globalprofile_schema = version;
    if (version == ZORV_SCHEMA_CURRENT)
        return 0;
    if (version > ZORV_SCHEMA_CURRENT) {
        zorv_schematoonew(version);
        return -1;
    }
    if (version >= ZORV_SCHEMA_OLDEST_USABLE) {
        zorv_schema_old_but_ok(version);
        return 0;
    }
    zorv_schematooold(version);
    return -1;
}

// Asks the driver for its word for DESCRIBE and queues it as critical. The word is only needed
// until zorv_append_cmd has added it to the statement, so it is freed right after.
void zorv_append_describe(pbuf_t *cmds, DBH *dbh, const char *table)
{
    vbuf_t word;
    vbuf_init0(&word);
    db_appendsql(dbh, &word, DB_SQL_DESCRIBE);
    zorv_append_cmd(cmds, dbh, 1, vbuf_notnull(&word), table, nullptr);
    vbuf_freeptr(&word);
}

// Builds "cmd table args" and appends it; nothing is executed yet. The list takes over the command
// and frees it with db_cmd_free. The arguments go in unchanged, without quoting, so they must
// already be valid SQL.
void zorv_append_cmd(pbuf_t *cmds, DBH *dbh, int critical, const char *cmd, const char *table,
                     const char *args)
{
    db_cmd_t *c = (db_cmd_t *)zorv_calloc(1, sizeof *c);
    c->critical = critical;
    c->dbh = dbh;
    vbuf_init3(&c->sql, 128, 128);
    vbuf_append(&c->sql, cmd);
    vbuf_append(&c->sql, " ");
    db_appendtablename(&c->sql, table);
    if (args) {
        vbuf_append(&c->sql, " ");
        vbuf_append(&c->sql, args);
    }
    pbuf_append(cmds, c);
}

// For version 17 this gives SET value=17 WHERE keyname='zorvschema'. It is critical because going
// on without a recorded version would make a later run start from the wrong step.
void zorv_set_version(pbuf_t *cmds, DBH *dbh, const char *key, int version)
{
    std::string args = "SET value=" + std::to_string(version) + " WHERE keyname='" + key + "'";
    zorv_append_cmd(cmds, dbh, 1, "UPDATE", "zorvsystem", args.c_str());
}

void zorv_queue_upgrade(pbuf_t *cmds, DBH *dbh, int from)
{
    // Accepts -1, meaning no version row yet, up to one below the current version. For other
    // values the list stays as it was.
    if (from < -1 || from >= ZORV_SCHEMA_CURRENT)
        return;
    queue_from(Steps{cmds, dbh}, from);
}

// Runs or prints one command. After a failure state->status is nonzero and later calls return at
// once, so the caller can loop over the whole list without checking.
void zorv_runsql(db_cmd_t *cmd, zorv_runsql_t *state)
{
    if (!cmd || !state || state->status != 0)
        return;
    const char *sql = vbuf_tostring(&cmd->sql);
    xlog(XLOG_DEBUG, "%s: %s command: %s\n", "zorv_runsql",
         state->forreal ? "updating with" : "run", sql);
    FILE *err = err_stream();
    // Listing mode: the statement is printed with a semicolon, ready to be given to an SQL client,
    // and the database is not touched.
    if (!state->forreal) {
        fprintf(err, "%s;\n", sql);
        return;
    }
    fprintf(err, "Applying: %s\n", sql);
    // Flushed before the statement runs, so the operator can see which one is busy when it takes
    // hours.
    fflush(err);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    dbresult_t *r = dbh_fetch_sql(cmd->dbh, &cmd->sql, CHARCODE_LATIN1);
    // Read straight after the failure, before another database call can replace it.
    int errnum = r ? 0 : db_last_error();
    // Failures of non-critical commands are passed over here. A critical one fails either without
    // a result or with a result that carries an error.
    if (cmd->critical && (!r || r->err != 0)) {
        if (!r && already_done(cmd, errnum)) {
            xlog(XLOG_INFO, "%s: `%s' was applied before (error %d), going on\n", "zorv_runsql",
                 sql, errnum);
        } else {
            // 14 is used when there is no result to take an error code from; what matters to the
            // loop is that it is not 0. The statement is copied so that the state does not depend
            // on the command's lifetime, and the caller frees the copy.
            state->status = r ? r->err : 14;
            zorv_free(state->badcmd);
            state->badcmd = xstrdup(sql);
        }
    }
    dbresult_free(r);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Counts the change in whole clock seconds and shows at least 1: from 10.9 to 12.1 gives 2,
    // and a run within the same second gives 1.
    long secs = (long)(t1.tv_sec - t0.tv_sec);
    fprintf(err, " completed in %d secs.\n", secs < 1 ? 1 : (int)secs);
    fflush(err);
}

// Returns 0 when the schema is current or the commands went through, -1 without a profile or
// without a "yes", and otherwise the status of the command that failed. *any becomes 1 as soon as
// the version differs from the current one, even if the operator then declines. With forreal 0 the
// statements are only listed.
int zorv_upgradeschema(int forreal, int *any)
{
    int dummy = 0;
    if (!any)
        any = &dummy;
    *any = 0;
    FILE *err = err_stream();
    if (!globalprofile) {
        fprintf(err, "The DBPROFILE option is not set to a valid DB profile.\n");
        return -1;
    }
    int version = -1;
    zorv_loadversions(&version);
    if (version == ZORV_SCHEMA_CURRENT)
        return 0;
    *any = 1;
    if (forreal) {
        fprintf(err, "\n*** ZORV is about to modify your database tables! ***\n\n");
        fprintf(err, "You can display the sql statements which will be applied by running "
                     "\"zorvd --upgradesql\".\n\n");
        fprintf(err, "If you have large tables (for example routelog) this can take a long time "
                     "(hours).\n\n");
        if (!yes_entered.load()) {
            fprintf(err, "Have you made a complete backup and want to continue (yes/no)? ");
            fflush(err);
            std::string answer;
            // Only the exact word "yes" continues. "y", "YES", an empty line and the end of input
            // leave the database unchanged.
            if (!read_answer(&answer) || answer != "yes")
                return -1;
            yes_entered.store(1);
        }
    }
    // Taken after the question, so no connection is held while waiting for an answer. The commands
    // share it, and it must not be released before the loop is done.
    DBH *dbh = dbh_fetch(globalprofile);
    pbuf_t *cmds = pbuf_create(64, 64, db_cmd_free);
    zorv_queue_upgrade(cmds, dbh, version);
    zorv_runsql_t state{0, forreal ? 1 : 0, nullptr};
    for (int i = 0; i < pbuf_size(cmds); i++)
        zorv_runsql((db_cmd_t *)pbuf_getat(cmds, i), &state);
    // The report comes before the clean-up because it prints state.badcmd.
    if (state.status != 0)
        zorv_pipelog(1, XLOG_ERROR, "%s: failed SQL command: %s\n",
                     "zorv_upgradeschema", state.badcmd ? state.badcmd : "");
    dbh_release(dbh);
    pbuf_free(cmds);
    zorv_free(state.badcmd);
    return state.status;
}

} // extern "C"
