// Configuration held in the database (see dbconfig.h).
#include "dbconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "charset.h"
#include "confutils.h"
#include "db.h"
#include "dbresult.h"
#include "log.h"
#include "memory.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The tables whose newest `updated` decides whether an export is due. The order matters only for
// which name is reported when a table can't be read; the first one also stands in the message when
// no handle is to be had.
const char *const cfg_tables[] = {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins",
                                  "cfg_satpools", "cfg_general"};

std::string dbconfig_dir()
{
    return std::string(zorv_basedir()) + "/dbconfig";
}

// Gives the stamp as a string of its own, empty for a null or empty buffer. Callers test only for
// empty, so "no buffer" and "no stamp" take the same path.
std::string stamp_of(const vbuf_t *tmbuf)
{
    return tmbuf && tmbuf->len > 0 ? std::string(tmbuf->ptr, tmbuf->len) : "";
}

// A NULL column and an empty one both come out as an empty string; where the difference counts,
// is_null has to be asked as well.
std::string text(vbuf_t **row, int i)
{
    return row && row[i] ? std::string(row[i]->ptr, row[i]->len) : "";
}

bool is_null(vbuf_t **row, int i)
{
    return !row || !row[i];
}

// a numeric column: empty or not a number counts 0
long number(vbuf_t **row, int i)
{
    return row && row[i] ? strtol(vbuf_tostring(row[i]), nullptr, 10) : 0;
}

// Every statement here that returns a result goes through this call, so export and import use the
// same Latin-1 charset argument.
dbresult_t *query(DBH *dbh, const vbuf_t *sql)
{
    return dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1);
}

// ---- export -------------------------------------------------------------

// The newest `updated` of one table; -1 when it cannot be read.
long dynconfig_get_last_updated_in_table(DBH *dbh, const char *table)
{
    vbuf_t sql;
    vbuf_init3(&sql, 128, 64);
    vbuf_append(&sql, "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM ");
    db_appendtablename(&sql, table);
    dbresult_t *r = query(dbh, &sql);
    vbuf_freeptr(&sql);
    if (!r || r->err != 0) {
        // A result that carries an error still has to be released, so each failing path frees r
        // before it returns.
        dbresult_free(r);
        return -1;
    }
    vbuf_t **row = dbresult_fetchrow(r);
    // An empty table gives 0 through the COALESCE, and a missing row counts 0 too, so only a
    // failed query gives -1.
    long t = row && r->nfields > 0 ? number(row, 0) : 0;
    dbresult_free(r);
    xlog(XLOG_DEBUG2, "%s: table `%s' last updated at %ld\n", "dynconfig_get_last_updated_in_table",
         table, t);
    return t;
}

// The newest change of the five tables; -1 with *bad naming the table
// that could not be read (the tables after it are not asked).
long dynconfig_get_last_updated(DBH *dbh, const char **bad)
{
    // Starting at 0 means that five empty tables yield 0, which dynconf_load_from_db takes as
    // nothing to export and not as an error.
    long newest = 0;
    for (const char *t : cfg_tables) {
        long v = dynconfig_get_last_updated_in_table(dbh, t);
        if (v < 0) {
            *bad = t;
            return -1;
        }
        if (v > newest)
            newest = v;
    }
    return newest;
}

// Puts "# " before each line of the note and makes sure it ends in one line feed, so the text that
// follows starts on a line of its own. The note "a\nb" becomes "# a\n# b\n", and "a\n" becomes "#
// a\n". An empty note writes nothing.
void print_as_comment(std::string &out, const std::string &note)
{
    if (note.empty())
        return;
    out += "# ";
    for (size_t i = 0; i < note.size(); i++) {
        out += note[i];
        // a line feed that ends the note ends the comment: the next line
        // is the header, not a comment
        if (note[i] == '\n' && i + 1 < note.size())
            out += "# ";
    }
    if (note.back() != '\n')
        out += '\n';
}

// A NULL value writes the bare key, while an empty value that is not NULL writes the key with a
// trailing "=". That is why is_null is asked here and not text().
void print_param(std::string &out, vbuf_t **row, int key, int value)
{
    out += text(row, key);
    if (!is_null(row, value)) {
        out += '=';
        out += text(row, value);
    }
    out += '\n';
}

// write may take only part of the data, so the loop goes on from where it stopped: if 6 of 10
// bytes are taken, the next call offers the 4 bytes from offset 6. An interrupted call is
// repeated; a return of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Writes one file of the directory being built, synced; nothing for no
// rows. false after logging.
bool write_file(const std::string &dir, const char *name, const std::string &data)
{
    static const char fn[] = "open_in_subdir";
    if (data.empty())
        return true;
    std::string path = dir + "/" + name;
    xlog(XLOG_DEBUG, "%s: create config file from DB in `%s'\n", fn, path.c_str());
    // Mode 0600 keeps the file to its owner, whatever mode the directory around it gets later.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", fn, path.c_str(), errno);
        return false;
    }
    // fsync runs only after a full write. The data must be on disk before the directory is renamed
    // into place, or a crash could leave a finished name with empty files behind it.
    bool ok = write_all(fd, data) && fsync(fd) == 0;
    // Kept before close, which may set errno itself.
    int e = errno;
    // Some file systems report a write error only on close, so its result counts as well.
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", fn, path.c_str(), e);
    return ok;
}

// Each writer runs its query and gives the file's text; false when the
// query gave no result.
bool dbconfig_load_general(DBH *dbh, std::string &out)
{
    vbuf_t sql;
    vbuf_init3(&sql, 128, 64);
    vbuf_append(&sql, "SELECT keyname, value FROM ");
    db_appendtablename(&sql, "cfg_general");
    vbuf_append(&sql, " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname");
    dbresult_t *r = query(dbh, &sql);
    vbuf_freeptr(&sql);
    // The column count is checked only when there are rows. An empty table is a success with no
    // text, and write_file then creates no file for it.
    if (!r || r->err != 0 || (r->nrows > 0 && r->nfields < 2)) {
        dbresult_free(r);
        return false;
    }
    while (vbuf_t **row = dbresult_fetchrow(r))
        print_param(out, row, 0, 1);
    dbresult_free(r);
    return true;
}

// Turns the joined rows into one block per connector: a block opens when the id changes and closes
// at the next change or after the last row. Rows with ids 1, 1, 2 give a block with two keys and
// then a block with one. The join drops a connector that has no enabled option, so no empty block
// is written.
bool dbconfig_load_connectors(DBH *dbh, std::string &out)
{
    vbuf_t sql;
    vbuf_init3(&sql, 512, 128);
    vbuf_append(&sql, "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note FROM ");
    db_appendtablename(&sql, "cfg_connectors");
    vbuf_append(&sql, " AS c CROSS JOIN ");
    db_appendtablename(&sql, "cfg_connectoroptions");
    vbuf_append(&sql, " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT "
                      "NULL AND c.disabled=0 AND co.keyname IS NOT NULL AND co.disabled=0 ORDER "
                      "BY c.connector_order, c.name, co.keyorder, co.keyname");
    dbresult_t *r = query(dbh, &sql);
    vbuf_freeptr(&sql);
    if (!r || r->err != 0 || (r->nrows > 0 && r->nfields < 6)) {
        dbresult_free(r);
        return false;
    }
    // Tells whether a block still waits for its closing ">". Without it the first row would close
    // a block that was never opened, and an empty result would end in a stray ">".
    bool open = false;
    std::string current;
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        std::string id = text(row, 0);
        if (!open || id != current) {
            xlog(XLOG_DEBUG, "%s: load data for connector `%s'\n", "dbconfig_load_connectors",
                 text(row, 1).c_str());
            if (open)
                out += ">\n\n";
            // The connector's note has to come before the header line, while the note of an option
            // (column 5) goes inside the block, just above its key.
            print_as_comment(out, text(row, 2));
            out += "CONNECTOR " + text(row, 1) + " <\n";
            open = true;
            current = id;
        }
        print_as_comment(out, text(row, 5));
        print_param(out, row, 3, 4);
    }
    if (open)
        out += ">\n\n";
    dbresult_free(r);
    return true;
}

bool dbconfig_load_plugins(DBH *dbh, std::string &out)
{
    vbuf_t sql;
    vbuf_init3(&sql, 256, 128);
    // offset is a reserved word of the server: quoted as an identifier
    vbuf_append(&sql, "SELECT e.name, e.instances, e.`offset`, e.library, e.config, e.note, "
                      "e.dbprofile FROM ");
    db_appendtablename(&sql, "cfg_plugins");
    vbuf_append(&sql, " AS e WHERE e.name IS NOT NULL AND e.disabled=0");
    dbresult_t *r = query(dbh, &sql);
    vbuf_freeptr(&sql);
    if (!r || r->err != 0 || (r->nrows > 0 && r->nfields < 7)) {
        dbresult_free(r);
        return false;
    }
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        print_as_comment(out, text(row, 5));
        out += "PLUGIN " + text(row, 0) + " <\n";
        if (!text(row, 1).empty())
            out += "INSTANCES=" + text(row, 1) + "\n";
        // An offset of 0, NULL or no number writes no line. The import uses 0 when the key is
        // absent, so the value survives the round trip.
        if (long off = number(row, 2))
            out += "OFFSET=" + std::to_string((int)off) + "\n";
        if (!text(row, 3).empty())
            out += "LIBRARY=" + text(row, 3) + "\n";
        if (!text(row, 4).empty())
            out += "CONFIG=" + text(row, 4) + "\n";
        if (!text(row, 6).empty())
            out += "DBPROFILE=" + text(row, 6) + "\n";
        out += ">\n\n";
    }
    dbresult_free(r);
    return true;
}

// Writes one block per enabled pool. Columns are read by position, so a new column belongs at the
// end of the SELECT, or the indexes below must move with it.
bool dbconfig_load_satpools(DBH *dbh, std::string &out)
{
    // The softfail column is asked for only above schema 43, since naming a column the table lacks
    // would fail the whole query. The flag also sets the least number of columns (9 or 8) and
    // guards the read of column 8.
    bool softfail = globalprofile_schema > 43;
    vbuf_t sql;
    vbuf_init3(&sql, 256, 128);
    vbuf_append(&sql, "SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, e.random, "
                      "e.expire, e.addressrange, e.note");
    if (softfail)
        vbuf_append(&sql, ", e.softfail ");
    vbuf_append(&sql, " FROM ");
    db_appendtablename(&sql, "cfg_satpools");
    vbuf_append(&sql, " AS e WHERE name IS NOT NULL AND e.disabled=0");
    dbresult_t *r = query(dbh, &sql);
    vbuf_freeptr(&sql);
    if (!r || r->err != 0 || (r->nrows > 0 && r->nfields < (softfail ? 9 : 8))) {
        dbresult_free(r);
        return false;
    }
    while (vbuf_t **row = dbresult_fetchrow(r)) {
        print_as_comment(out, text(row, 7));
        out += "SATPOOL " + text(row, 0) + " <\n";
        // The order must match columns 1 to 4 of the SELECT, because flag i is taken from column 1
        // + i: RANDOM is flag 3 and comes from e.random in column 4.
        static const char *const flags[] = {"THREADED", "QUOTEDREPLY", "IGNORE_DESTADDR", "RANDOM"};
        for (int i = 0; i < 4; i++)
            if (number(row, 1 + i) > 0)
                out += std::string(flags[i]) + "\n";
        // Zero and negative values are left out, so EXPIRE appears only with a positive number.
        if (long e = number(row, 5); e > 0)
            out += "EXPIRE=" + std::to_string((int)e) + "\n";
        if (!text(row, 6).empty())
            out += "ADDRESSRANGE=" + text(row, 6) + "\n";
        if (softfail && number(row, 8) > 0)
            out += "SOFTFAIL\n";
        out += ">\n\n";
    }
    dbresult_free(r);
    return true;
}

// Works one level deep, which is enough for a directory that holds only the files write_file put
// there. Results are ignored: a directory that can't be emptied simply stays.
void remove_tree(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Syncing a file does not store its name; the directory has to be synced as well for a new or
// renamed entry to outlast a crash. This is best effort, and a failure is not reported.
void sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// stat follows symlinks, so a link to a directory counts as one too.
bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- import ------------------------------------------------------------------

struct import_info_t {
    // Sections handled of each kind, used only for the closing summary; statements that went wrong
    // are counted apart in `failed`.
    int connectors = 0, plugins = 0, satpools = 0;
    DBH *dbh = nullptr;
    // Row id of the connector whose options are being collected; it goes into every option row.
    long long id = 0;
    // Position of the last option row appended. 0 means none yet, which also tells the value
    // callback to leave out the separating comma.
    int keyorder = 0;
    // The INSERT under construction. It points to a local of dynconf_import_connector and is set
    // only while that method walks the section's values.
    vbuf_t *sql = nullptr;
    std::string prefix; // the base directory and "/"
    // Ends up as the return value of dynconf_init_dbconfig.
    int failed = 0;
};

// Runs one statement of the import; a failure is logged and counted.
dbresult_t *import_run(import_info_t *ii, const vbuf_t *sql, const char *what)
{
    dbresult_t *r = query(ii->dbh, sql);
    if (!r || r->err != 0) {
        vbuf_t shown;
        vbuf_init0(&shown);
        // The log gets the statement as this helper renders it, not the raw text, since an option
        // row may hold a secret.
        db_append_shown_sql(&shown, sql->ptr, (int)sql->len);
        xlog(XLOG_ERROR, "%s: statement for %s failed: %s\n", "dynconf_init_dbconfig", what,
             vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
        ii->failed++;
        dbresult_free(r);
        return nullptr;
    }
    return r;
}

// For fixed statements with no rows to read, such as COMMIT. Logging and counting of a failure
// happen in import_run, so the caller needs only the yes or no.
bool import_exec(import_info_t *ii, const char *sqltext, const char *what)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, sqltext);
    dbresult_t *r = import_run(ii, &sql, what);
    vbuf_freeptr(&sql);
    dbresult_free(r);
    return r != nullptr;
}

// The id of the row named so in the table, -1 when there is none.
long long dynconf_get_id(import_info_t *ii, const char *table, const char *name)
{
    vbuf_t sql;
    vbuf_init3(&sql, 128, 64);
    vbuf_append(&sql, "SELECT id FROM ");
    db_appendtablename(&sql, table);
    vbuf_append(&sql, " WHERE name=");
    db_appendstring(ii->dbh, &sql, name);
    dbresult_t *r = query(ii->dbh, &sql);
    vbuf_freeptr(&sql);
    vbuf_t **row = dbresult_fetchrow(r);
    long long id = row && row[0] ? vbuf_atoi64(row[0], -1) : -1;
    dbresult_free(r);
    return id;
}

// Places a new connector after all existing ones: with orders 1, 2 and 5 in the table it gets 6.
// An empty table gives 1, and so does a missing row.
long long dynconf_get_connector_order(import_info_t *ii)
{
    vbuf_t sql;
    vbuf_init3(&sql, 128, 64);
    vbuf_append(&sql, "SELECT COALESCE(MAX(connector_order), 0) + 1 FROM ");
    db_appendtablename(&sql, "cfg_connectors");
    dbresult_t *r = query(ii->dbh, &sql);
    vbuf_freeptr(&sql);
    vbuf_t **row = dbresult_fetchrow(r);
    long long order = row && row[0] ? vbuf_atoi64(row[0], 1) : 1;
    dbresult_free(r);
    return order;
}

// Reuses the row of that name, whose order and note then stay as they are, or inserts a new one at
// the end of the order. -1 means no id could be had, and the caller then skips the section.
long long dynconf_get_connector_id(import_info_t *ii, const char *name)
{
    long long id = dynconf_get_id(ii, "cfg_connectors", name);
    if (id >= 0)
        return id;
    long long order = dynconf_get_connector_order(ii);
    vbuf_t sql;
    vbuf_init3(&sql, 256, 64);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "cfg_connectors");
    vbuf_append(&sql, " (name, connector_order, updated) VALUES (");
    db_appendstring(ii->dbh, &sql, name);
    vbuf_append(&sql, ", ");
    vbuf_appendint64(&sql, order);
    vbuf_append(&sql, ", NOW())");
    dbresult_t *r = import_run(ii, &sql, name);
    vbuf_freeptr(&sql);
    // The new id comes from the insert's own result, so the row need not be looked up again;
    // without a positive id the insert is of no use to the caller.
    id = r && r->lastid > 0 ? r->lastid : -1;
    dbresult_free(r);
    return id;
}

// Cuts the base directory off a path inside it and leaves other paths alone. The prefix ends in
// "/", so with "/opt/z/" the path "/opt/z/lib/a.so" becomes "lib/a.so", while "/opt/zz/a.so" stays
// whole.
std::string trimmed_path(const import_info_t *ii, const char *path)
{
    std::string p = path ? path : "";
    if (!ii->prefix.empty() && p.compare(0, ii->prefix.size(), ii->prefix) == 0)
        p.erase(0, ii->prefix.size());
    return p;
}

// Null for a level without a name here; the caller then stores the plain number.
const char *level_name(long level)
{
    switch (level) {
    case XLOG_DEBUG2: return "DEBUG2";
    case XLOG_DEBUG: return "DEBUG";
    case XLOG_INFO: return "INFO";
    case XLOG_WARNING: return "WARNING";
    case XLOG_ERROR: return "ERROR";
    case XLOG_CRITICAL: return "CRITICAL";
    default: return nullptr;
    }
}

// Takes the protocol's own version numbers, so 0x303 gives TLS1_2. Null for others, which are then
// stored as integers.
const char *ssl_version_name(long version)
{
    switch (version) {
    case 0x300: return "SSL3";
    case 0x301: return "TLS1";
    case 0x302: return "TLS1_1";
    case 0x303: return "TLS1_2";
    case 0x304: return "TLS1_3";
    default: return nullptr;
    }
}

// The key decides the form: a secret goes through db_appendsecret and other text through the plain
// quoting call. Values must come this way, or a secret would land in the table like ordinary text.
void append_string(import_info_t *ii, conf_name_t key, const std::string &value)
{
    if (conf_is_secret_key(key))
        db_appendsecret(ii->dbh, ii->sql, value.data(), (int)value.size());
    else
        db_appendstring2(ii->dbh, ii->sql, value.data(), (int)value.size());
}

void append_int(import_info_t *ii, long long value)
{
    vbuf_appendint64(ii->sql, value);
}

// One value of a connector's own keys as a row of the option table.
void dynconf_import_connector_value(conf_value_t *value, conf_value_info_t *info)
{
    static const char fn[] = "dynconf_import_connector_value";
    import_info_t *ii = (import_info_t *)info->arg;
    const conf_entry_t *entry = info->entry;
    // Left before anything is appended or counted, so a skipped entry leaves neither a stray comma
    // nor a gap in keyorder.
    if (!entry || entry->name.len == 0)
        return;
    const char *keyword = vbuf_tostring(&entry->name);
    xlog(XLOG_DEBUG2, "%s: section has option %d (`%s') of type %d\n", fn, (int)info->name,
         keyword, (int)entry->type);
    vbuf_t *sql = ii->sql;
    // The comma goes before each row but the first, so the list needs no trimming at the end. This
    // must be tested before keyorder is raised below.
    if (ii->keyorder > 0)
        vbuf_append(sql, ", ");
    vbuf_append(sql, "(");
    append_int(ii, ii->id);
    vbuf_append(sql, ", ");
    // Raised first, so the rows count from 1: a connector with id 7 gets "(7, 1, ...)" and then ",
    // (7, 2, ...)". The export sorts by this number, which keeps the keys in the order of the
    // section.
    append_int(ii, ++ii->keyorder);
    vbuf_append(sql, ", ");
    db_appendstring(ii->dbh, sql, keyword);
    vbuf_append(sql, ", ");
    std::string s = value->string_value ? std::string(value->string_value->ptr,
                                                      value->string_value->len)
                                        : "";
    switch (entry->type) {
    case CONF_TYPE_ADDRESS:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
        // The same test that picks the storage form also masks the value for the log.
        xlog(XLOG_DEBUG2, "%s: store string `%s'\n", fn,
             conf_is_secret_key(info->name) ? zorv_mask_secret(s.c_str()) : s.c_str());
        append_string(ii, info->name, s);
        break;
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_EXECUTABLE_FILE:
    case CONF_TYPE_FILE_NAME:
        // Stored relative to the base directory, so the entry does not depend on where that
        // directory lies.
        s = trimmed_path(ii, s.c_str());
        xlog(XLOG_DEBUG2, "%s: store trimmed path `%s'\n", fn, s.c_str());
        append_string(ii, info->name, s);
        break;
    case CONF_TYPE_FLOAT: {
        char buf[64];
        snprintf(buf, sizeof buf, "%lf", value->float_value);
        xlog(XLOG_DEBUG2, "%s: store float %lf\n", fn, value->float_value);
        vbuf_append(sql, buf);
        break;
    }
    case CONF_TYPE_LOGLEVEL:
    case CONF_TYPE_SSL_VERSION: {
        // as the names the reader takes: it reads a number as WARNING, or
        // refuses it
        const char *name = entry->type == CONF_TYPE_LOGLEVEL
                               ? level_name((long)value->long_value)
                               : ssl_version_name((long)value->long_value);
        if (name) {
            xlog(XLOG_DEBUG2, "%s: store string `%s'\n", fn, name);
            db_appendstring(ii->dbh, sql, name);
            break;
        }
        // A level or version without a name falls back to its number.
        [[fallthrough]];
    }
    default:
        xlog(XLOG_DEBUG2, "%s: store integer %ld\n", fn, (long)value->long_value);
        append_int(ii, value->long_value);
        break;
    }
    // The fresh `updated` is what the next export sees as a change in this table.
    vbuf_append(sql, ", NOW())");
}

// Holds a copy of the name but only borrows the section, so the configuration must outlive the
// list.
struct SectionRef {
    std::string name;
    conf_section_t *section;
};

void collect_section(const char *name, conf_section_t *section, void *arg)
{
    ((std::vector<SectionRef> *)arg)->push_back({name ? name : "", section});
}

// Collects the sections first, so that the import can run its statements in a plain loop and not
// inside the callback. `arg` carries the vector to collect_section.
std::vector<SectionRef> sections_of(dynconf3_t *conf, conf_section_no_t kind)
{
    std::vector<SectionRef> v;
    dynconf3_foreach_section(conf, kind, collect_section, &v);
    return v;
}

// Replaces all options of one connector with those of the section. The INSERT is built in full
// first, and only then are the old rows deleted, so the transaction covers nothing but the
// statements themselves.
void dynconf_import_connector(import_info_t *ii, const SectionRef &s)
{
    static const char fn[] = "dynconf_import_connector";
    long long id = dynconf_get_connector_id(ii, s.name.c_str());
    if (id < 0) {
        xlog(XLOG_WARNING, "%s: can't get id for connector `%s'\n", fn, s.name.c_str());
        return;
    }
    ii->id = id;
    // Must restart for each connector: a count left from the one before would put a comma right
    // after VALUES.
    ii->keyorder = 0;
    vbuf_t sql;
    vbuf_init3(&sql, 1024, 1024);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "cfg_connectoroptions");
    vbuf_append(&sql, " (connectorid, keyorder, keyname, value, updated) VALUES ");
    // The length just after VALUES; if it has not grown after the walk, no row was appended.
    uint32_t head = sql.len;
    ii->sql = &sql;
    dynconf3_section_foreach_value(s.section, dynconf_import_connector_value, ii);
    ii->sql = nullptr;
    // a section without keys of its own has no rows to insert
    bool values = sql.len > head;

    // the old rows go and the new ones come in one transaction: a failed
    // insert leaves the connector's options as they were
    vbuf_t del;
    vbuf_init3(&del, 128, 64);
    vbuf_append(&del, "DELETE FROM ");
    db_appendtablename(&del, "cfg_connectoroptions");
    vbuf_append(&del, " WHERE connectorid=");
    vbuf_appendint64(&del, id);
    // The DELETE runs only if this worked, because without a transaction it could not be taken
    // back. All the statements must use the same handle, as the transaction belongs to its
    // connection.
    bool ok = import_exec(ii, "START TRANSACTION", s.name.c_str());
    if (ok) {
        dbresult_t *r = import_run(ii, &del, s.name.c_str());
        ok = r != nullptr;
        dbresult_free(r);
    }
    // With no rows the DELETE is committed alone, which leaves the connector without options, just
    // like the section.
    if (ok && values) {
        dbresult_t *r = import_run(ii, &sql, s.name.c_str());
        ok = r != nullptr;
        dbresult_free(r);
    }
    if (ok)
        ok = import_exec(ii, "COMMIT", s.name.c_str());
    // Reached from a failure at any step, including a failed COMMIT.
    if (!ok) {
        import_exec(ii, "ROLLBACK", s.name.c_str());
        xlog(XLOG_ERROR, "%s: the options of connector `%s' were not changed\n", fn,
             s.name.c_str());
    }
    vbuf_freeptr(&del);
    vbuf_freeptr(&sql);
    ii->connectors++;
}

// A column of an insert or update of a plugin or pool row.
struct Column {
    const char *name; // as SQL names it
    // Chooses which of the two fields below counts; the other is left at 0 or empty.
    bool is_text;
    long long number;
    std::string text;
};

// Writes one row by name: an INSERT when the name is new, otherwise an UPDATE by id. An update
// touches only the listed columns and `updated`; the others, such as the note, keep what they
// hold.
void upsert(import_info_t *ii, const char *table, const std::string &name,
            const std::vector<Column> &cols)
{
    long long id = dynconf_get_id(ii, table, name.c_str());
    vbuf_t sql;
    vbuf_init3(&sql, 512, 256);
    // Appends to `sql` at the point reached, text quoted and numbers bare, so both branches below
    // format values alike.
    auto value = [&](const Column &c) {
        if (c.is_text)
            db_appendstring2(ii->dbh, &sql, c.text.data(), (int)c.text.size());
        else
            vbuf_appendint64(&sql, c.number);
    };
    if (id < 0) {
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, table);
        vbuf_append(&sql, " (name, updated");
        for (const auto &c : cols) {
            vbuf_append(&sql, ", ");
            vbuf_append(&sql, c.name);
        }
        vbuf_append(&sql, ") VALUES (");
        db_appendstring(ii->dbh, &sql, name.c_str());
        vbuf_append(&sql, ", NOW()");
        // Must walk cols in the same order as the loop over the names above, since SQL pairs names
        // and values by position.
        for (const auto &c : cols) {
            vbuf_append(&sql, ", ");
            value(c);
        }
        vbuf_append(&sql, ")");
    } else {
        vbuf_append(&sql, "UPDATE ");
        db_appendtablename(&sql, table);
        vbuf_append(&sql, " SET name=");
        // The name is written back as the section spells it, which matters where the server
        // matched it without regard to case.
        db_appendstring(ii->dbh, &sql, name.c_str());
        vbuf_append(&sql, ", updated=NOW()");
        for (const auto &c : cols) {
            vbuf_append(&sql, ", ");
            vbuf_append(&sql, c.name);
            vbuf_append(&sql, "=");
            value(c);
        }
        vbuf_append(&sql, " WHERE id=");
        vbuf_appendint64(&sql, id);
    }
    dbresult_free(import_run(ii, &sql, name.c_str()));
    vbuf_freeptr(&sql);
}

// The getter fills in a buffer that has to be destroyed here, so the text is copied out first. A
// missing key and an empty value both give an empty string.
std::string section_text(conf_section_t *section, conf_name_t key)
{
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    std::string s = v && v->len > 0 ? std::string(v->ptr, v->len) : "";
    vbuf_destroy(v);
    return s;
}

void dynconf_import_plugin(import_info_t *ii, const SectionRef &s)
{
    std::vector<Column> cols = {
        {"instances", false, dynconf3_section_get_long_value(s.section, CONF_PLUGIN_INSTANCES, 1),
         ""},
        // a reserved word of the server: quoted as an identifier
        {"`offset`", false, dynconf3_section_get_long_value(s.section, CONF_PLUGIN_OFFSET, 0), ""},
    };
    // Only the library is a path to be trimmed; config and dbprofile are stored as they stand.
    std::string library = trimmed_path(ii, section_text(s.section, CONF_PLUGIN_LIBRARY).c_str());
    std::string config = section_text(s.section, CONF_PLUGIN_CONFIG);
    std::string dbprofile = section_text(s.section, CONF_PLUGIN_DBPROFILE);
    // An empty setting adds no column: a new row then takes the table's default, and an existing
    // row keeps its value.
    if (!library.empty())
        cols.push_back({"library", true, 0, library});
    if (!config.empty())
        cols.push_back({"config", true, 0, config});
    if (!dbprofile.empty())
        cols.push_back({"dbprofile", true, 0, dbprofile});
    upsert(ii, "cfg_plugins", s.name, cols);
    ii->plugins++;
}

void dynconf_import_satpool(import_info_t *ii, const SectionRef &s)
{
    // These numbers are always written, with 0 for an absent key, so a flag dropped from the
    // section is also cleared in an existing row.
    std::vector<Column> cols = {
        {"threaded", false, dynconf3_section_get_long_value(s.section, CONF_SAT_THREADED, 0), ""},
        {"quoted_reply", false, dynconf3_section_get_long_value(s.section, CONF_SAT_QUOTEDREPLY, 0),
         ""},
        {"ignore_destaddr", false,
         dynconf3_section_get_long_value(s.section, CONF_SAT_IGNORE_DESTADDR, 0), ""},
        {"random", false, dynconf3_section_get_long_value(s.section, CONF_SAT_RANDOM, 0), ""},
        {"expire", false, dynconf3_section_get_long_value(s.section, CONF_SAT_EXPIRE, 0), ""},
    };
    std::string range = section_text(s.section, CONF_SAT_ADDRESSRANGE);
    if (!range.empty())
        cols.push_back({"addressrange", true, 0, range});
    // the export reads SOFTFAIL back from this column where the schema has it
    if (globalprofile_schema > 43)
        cols.push_back(
            {"softfail", false, dynconf3_section_get_long_value(s.section, CONF_SAT_SOFTFAIL, 0),
             ""});
    upsert(ii, "cfg_satpools", s.name, cols);
    ii->satpools++;
}

} // namespace

extern "C" {

// Exports the tables into a directory named after their newest change and hands that name back in
// tmbuf. Returns 14 when the database can't be used, -1 when the files can't be built, and 0
// otherwise. 0 with an empty stamp means the tables hold no dated entry.
int dynconf_load_from_db(vbuf_t *tmbuf)
{
    static const char fn[] = "dynconf_load_from_db";
    if (tmbuf)
        vbuf_init(tmbuf);
    if (!globalprofile) {
        xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", fn);
        return 14;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) {
        xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", fn, cfg_tables[0]);
        return 14;
    }
    const char *bad = cfg_tables[0];
    long newest = dynconfig_get_last_updated(dbh, &bad);
    if (newest < 0) {
        xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", fn, bad);
        dbh_release(dbh);
        return 14;
    }
    // A success without a stamp: dynconf_read_dbconfig then turns to lastok.
    if (newest == 0) {
        xlog(XLOG_INFO, "%s: Found no entries with column 'updated' set\n", fn);
        dbh_release(dbh);
        return 0;
    }
    int rc = 0;
    std::string top = dbconfig_dir();
    std::string stamp;
    // The directory is there from the second export on, so EEXIST is no failure.
    if (mkdir(top.c_str(), 0777) != 0 && errno != EEXIST) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, top.c_str());
        rc = -1;
    } else {
        // The stamp is made from the change time and not from the present, so an unchanged
        // database leads to the same directory name and is not exported again.
        time_t t = (time_t)newest;
        struct tm tm;
        localtime_r(&t, &tm);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_appendtm(&v, &tm, '_');
        stamp = vbuf_tostring(&v);
        vbuf_freeptr(&v);
        std::string dir = top + "/" + stamp;
        if (is_dir(dir)) {
            xlog(XLOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n",
                 fn, dir.c_str());
        } else {
            // built aside and renamed into place once complete: a stamp
            // directory is never seen half written
            std::string tmp = top + "/." + stamp + ".XXXXXX";
            // mkdtemp writes the chosen name over the X's in the string itself, so from here on
            // tmp is the real path. It lies in the same parent as the final name, as rename can't
            // cross file systems.
            if (!mkdtemp(tmp.data())) {
                xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, dir.c_str());
                rc = -1;
            } else {
                // The mask can be read only by setting it, hence the second call that puts it
                // back. mkdtemp creates the directory with 0700; with a mask of 022 the chmod
                // opens it to 0755, as a plain mkdir would have done.
                mode_t mask = umask(0);
                umask(mask);
                chmod(tmp.c_str(), 0777 & ~mask);
                std::string data[4];
                struct {
                    const char *file;
                    bool (*load)(DBH *, std::string &);
                } writers[] = {{"connectors.cfg", dbconfig_load_connectors},
                               {"general.cfg", dbconfig_load_general},
                               {"plugins.cfg", dbconfig_load_plugins},
                               {"satpools.cfg", dbconfig_load_satpools}};
                // Stops at the first query or file that fails; the partial directory is then
                // removed and its stamp never appears.
                for (int i = 0; i < 4 && rc == 0; i++)
                    if (!writers[i].load(dbh, data[i]) ||
                        !write_file(tmp, writers[i].file, data[i]))
                        rc = -1;
                if (rc == 0) {
                    // The order matters: file contents are synced by write_file, then their names
                    // here, then the rename, and last the parent that holds the new name.
                    sync_dir(tmp);
                    if (rename(tmp.c_str(), dir.c_str()) != 0) {
                        // another export put the same stamp in place first
                        if (!is_dir(dir)) {
                            xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn,
                                 dir.c_str());
                            rc = -1;
                        }
                        // Needed in both cases: the directory built here is surplus if another one
                        // is in place, and useless if the rename failed.
                        remove_tree(tmp);
                    } else {
                        sync_dir(top);
                    }
                } else {
                    remove_tree(tmp);
                }
            }
        }
    }
    dbh_release(dbh);
    // The stamp is also handed out when the directory already existed, so the caller reads it the
    // same way as a new one.
    if (rc == 0 && tmbuf)
        vbuf_append(tmbuf, stamp.c_str());
    return rc;
}

// Parses the files of the stamp's directory or, if that can't be opened or no stamp is given,
// those of lastok. Returns -1 when a stamp was given and neither opens, 0 when there was no stamp
// and no lastok, and otherwise the parser's result.
int dynconf_read_dbconfig(dynconf3_t *dc3, const vbuf_t *tmbuf)
{
    static const char fn[] = "dynconf_read_dbconfig";
    std::string stamp = stamp_of(tmbuf);
    std::string top = dbconfig_dir();
    std::string lastok = top + "/lastok";
    std::string dir;
    DIR *d = nullptr;
    if (!stamp.empty()) {
        dir = top + "/" + stamp;
        d = opendir(dir.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", fn, dir.c_str(), (void *)d);
    }
    if (!d) {
        dir = lastok;
        d = opendir(dir.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", fn, dir.c_str(), (void *)d);
    }
    if (!d) {
        if (!stamp.empty()) {
            xlog(XLOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", fn,
                 lastok.c_str(), stamp.c_str());
            return -1;
        }
        xlog(XLOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", fn,
             lastok.c_str());
        return 0;
    }
    xlog(XLOG_INFO, "%s: Reading configuration files from `%s'\n", fn, dir.c_str());
    std::vector<std::string> files;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // The length test comes first, so the pointer never goes before the start of the name, and
        // a file called just ".cfg" is passed over: "a.cfg" has 5 characters and is taken.
        if (n > 4 && strcmp(e->d_name + n - 4, ".cfg") == 0)
            files.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto &f : files) {
        std::string path = dir + "/" + f;
        int rc = dynconf3_parsefile(dc3, path.c_str(), 1);
        // The first bad file ends the reading, and values from the files before it are already in
        // dc3. That is why the caller falls back with a new snapshot and not with this one.
        if (rc != 0) {
            xlog(XLOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", fn, rc, path.c_str());
            return rc;
        }
    }
    return 0;
}

void dynconf_update_lastok(const vbuf_t *tmbuf)
{
    static const char fn[] = "dynconf_update_lastok";
    std::string stamp = stamp_of(tmbuf);
    std::string top = dbconfig_dir();
    std::string link = top + "/lastok";
    // a new link renamed over the old one: lastok never goes missing
    std::string tmp = top + "/.lastok." + std::to_string((long)getpid());
    // symlink fails if the name exists, so a leftover from an earlier process with the same id is
    // cleared first.
    unlink(tmp.c_str());
    // The link holds the bare stamp, which is resolved from the directory the link lies in, so the
    // tree may be moved as a whole. Each step runs only if the one before it worked; on failure
    // the old lastok stays as it was.
    if (stamp.empty() || symlink(stamp.c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), link.c_str()) != 0) {
        unlink(tmp.c_str());
        xlog(XLOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", fn, stamp.c_str(),
             link.c_str());
        return;
    }
    sync_dir(top);
    xlog(XLOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", fn, stamp.c_str(), link.c_str());
}

void dynconf_remove_current(void)
{
    std::string current = dbconfig_dir() + "/current";
    xlog(XLOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n",
         "dynconf_remove_current", current.c_str());
    unlink(current.c_str());
}

// Records the accepted stamp in the database under a key for this node: node 3 writes
// "dbconfig_lastok_3", while an id of 0 or less uses the plain key. Without a handle it returns
// quietly, since the configuration is in use by then anyway.
void dynconf3_update_dbconfig(dynconf3_t *dc3, const vbuf_t *tmbuf)
{
    std::string stamp = stamp_of(tmbuf);
    std::string key = "dbconfig_lastok";
    int node = get_nodeid(dc3);
    if (node > 0)
        key += "_" + std::to_string(node);
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh)
        return;
    vbuf_t sql;
    vbuf_init3(&sql, 256, 64);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "zorvsystem");
    vbuf_append(&sql, " (keyname, value) VALUES ('");
    // Put between quotes directly, as the key is made of fixed letters, underscores and digits
    // only.
    vbuf_append(&sql, key.c_str());
    vbuf_append(&sql, "', ");
    db_appendstring(dbh, &sql, stamp.c_str());
    // Makes one statement serve the first and all later runs; it relies on keyname being a unique
    // key of the table.
    vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE value=");
    db_appendstring(dbh, &sql, stamp.c_str());
    xlog(XLOG_DEBUG, "%s: Set zorvsystem.%s to `%s'\n", "dynconf3_update_dbconfig", key.c_str(),
         stamp.c_str());
    dbh_run_sql(dbh, &sql);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
}

// Writes the connectors, plugins and pools of a parsed configuration into the tables. Returns -1
// without a database and otherwise the number of failed statements, so 0 is full success. One
// failure does not stop the sections after it.
int dynconf_init_dbconfig(dynconf3_t *conf)
{
    static const char fn[] = "dynconf_init_dbconfig";
    import_info_t ii;
    ii.dbh = dbh_fetch(globalprofile);
    if (!ii.dbh) {
        xlog(XLOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", fn);
        return -1;
    }
    ii.prefix = std::string(zorv_basedir()) + "/";
    for (const auto &s : sections_of(conf, CONF_SECTION_CONNECTOR))
        dynconf_import_connector(&ii, s);
    for (const auto &s : sections_of(conf, CONF_SECTION_PLUGIN))
        dynconf_import_plugin(&ii, s);
    for (const auto &s : sections_of(conf, CONF_SECTION_SATPOOL))
        dynconf_import_satpool(&ii, s);
    // Turned on for the summary alone and put back afterwards, so the caller's setting is
    // unchanged.
    int saved = logstdout;
    logstdout = 1;
    xlog(XLOG_INFO, "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in "
                    "database.\n",
         ii.connectors, ii.connectors == 1 ? "" : "s", ii.plugins, ii.plugins == 1 ? "" : "s",
         ii.satpools, ii.satpools == 1 ? "" : "s");
    xlog(XLOG_INFO, "Not importing general options into the database.\n");
    if (ii.failed > 0)
        xlog(XLOG_ERROR, "%s: %d statement%s failed; see the messages above.\n", fn, ii.failed,
             ii.failed == 1 ? "" : "s");
    logstdout = saved;
    dbh_release(ii.dbh);
    return ii.failed;
}

// Exports, reads and applies the database configuration in that order, and falls back to the last
// accepted set if reading or applying fails. A failed export returns at once, without the
// fallback. *usedp names the snapshot the update took, or the fallback one, and is null on an
// early return.
int dynconf_update_with_dbconfig(dynconf3_t *dc3, dynconf_update_func_t update, void *arg,
                                 dynconf3_t **usedp)
{
    static const char fn[] = "dynconf_update_with_dbconfig";
    if (usedp)
        *usedp = nullptr;
    xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", fn);
    vbuf_t stamp;
    vbuf_init0(&stamp);
    int rc = dynconf_load_from_db(&stamp);
    if (rc != 0) {
        vbuf_freeptr(&stamp);
        return rc;
    }
    rc = dynconf_read_dbconfig(dc3, &stamp);
    // Without an update function, reading alone decides.
    if (rc == 0)
        rc = update ? update(dc3, arg) : 0;
    if (rc == 0) {
        if (usedp)
            *usedp = dc3;
        // Only a set that was read and accepted becomes lastok. An empty stamp means lastok itself
        // or nothing was read, so there is nothing new to record.
        if (stamp.len > 0) {
            dynconf_update_lastok(&stamp);
            dynconf3_update_dbconfig(dc3, &stamp);
        }
        vbuf_freeptr(&stamp);
        return 0;
    }
    vbuf_freeptr(&stamp);
    dynconf_remove_current();
    // the refused values stay behind in dc3: the last set that worked goes
    // into a snapshot of its own
    dynconf3_t *fresh = dynconf3_new();
    if (!fresh)
        return 1;
    // The null stamp goes straight to lastok. If that can't be opened either, the result is 0 and
    // the update gets a snapshot with nothing read into it.
    rc = dynconf_read_dbconfig(fresh, nullptr);
    if (rc == 0)
        rc = update ? update(fresh, arg) : 0;
    // The caller takes over the snapshot through usedp, even when the update refused it and rc is
    // not 0; without usedp nobody else could free it, so it is discarded here.
    if (usedp)
        *usedp = fresh;
    else
        dynconf3_discard(fresh);
    return rc;
}

} // extern "C"
