// Delivery-report records that come back at start-up from outside the
// store: the legacy "dlrs.dat" of the base directory and the files of the
// old file spool. Both are read once, turned into records of the current
// store and deleted. Everything here runs on the main thread during
// start-up, before the connector instances begin.
#include "dlr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dirinfo.h"
#include "dlr-db.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "persist.h"
#include "util.h"
#include "vbuf.h"

namespace {

// longest line of the legacy file that is taken (longer lines are cut)
constexpr size_t LEGACY_LINE = 255;
// a spool-file line longer than this makes the file unreadable
constexpr size_t SPOOL_LINE_MAX = 65536;

std::mutex pending_lock;
std::vector<dlr_fileinfo_t *> pending;

void set_text(char **field, const char *value)
{
    zorv_free(*field);
    *field = value && *value ? xstrdup(value) : nullptr;
}

// One line without its newline. False at the end of the file or on a read
// error; *cut says the line was longer than max and was shortened.
bool read_line(FILE *f, std::string *line, size_t max, bool *cut)
{
    line->clear();
    *cut = false;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (line->size() < max)
            line->push_back((char)c);
        else
            *cut = true;
    }
    return any && !ferror(f);
}

time_t to_time(const std::string &s)
{
    return (time_t)strtoll(s.c_str(), nullptr, 10);
}

// Fields of a legacy record in file order; the value follows the '!'.
void legacy_field(dlr_t *d, int index, const std::string &v)
{
    switch (index) {
    case 0: set_text(&d->id, v.c_str()); break;
    case 1: d->created = to_time(v); break;
    case 2: d->expires = to_time(v); break;
    case 3: set_text(&d->destaddr, v.c_str()); break;
    case 4: dlr_set_keyword(d, v.c_str()); break;
    case 5: set_text(&d->keywordin, v.c_str()); break;
    case 6: set_text(&d->connectorname, v.c_str()); break;
    case 7: set_text(&d->route, v.c_str()); break;
    case 8: set_text(&d->xusername, v.c_str()); break;
    case 9: d->flags = (int)strtol(v.c_str(), nullptr, 10); break;
    default: break;
    }
}

void save_legacy(dlr_t *d, int *count)
{
    if (!d->id) {
        dlr_free(d);
        return;
    }
    dlr_save(d);
    ++*count;
}

// Reads one spool file into a record. False when it cannot be read in full.
bool read_spool(FILE *f, dlr_t *d)
{
    std::string line;
    bool cut;
    vbuf_t v;
    vbuf_init0(&v);
    bool ok = true;
    while (read_line(f, &line, SPOOL_LINE_MAX, &cut)) {
        if (cut) {
            ok = false;
            break;
        }
        const char *l = line.c_str();
        int n;
        time_t t;
        struct {
            const char *name;
            char **field;
        } texts[] = {
            {"sourceaddr", &d->sourceaddr}, {"destaddr", &d->destaddr},
            {"keywordin", &d->keywordin},   {"connector", &d->connectorname},
            {"route", &d->route},           {"username", &d->xusername},
            {"dlraddress", &d->dlraddress}, {"dlrpid", &d->dlrpid},
        };
        struct {
            const char *name;
            time_t *field;
        } times[] = {
            {"created", &d->created},     {"expires", &d->expires}, {"expired", &d->expired},
            {"submitted", &d->submitted}, {"done", &d->donets},
        };
        bool done = false;
        if (persist_parseint(l, "status", &n)) {
            d->status = (dlrvalue_t)n;
            done = true;
        } else if (persist_parseint(l, "flags", &n)) {
            d->flags = n;
            done = true;
        } else if (persist_parseint(l, "state", &n)) {
            done = true;
        }
        for (auto &x : times)
            if (!done && persist_parsetime(l, x.name, &t)) {
                *x.field = t;
                done = true;
            }
        if (!done && persist_parsestring(l, "keyword", &v)) {
            std::string k(v.ptr ? v.ptr : "", (size_t)v.len);
            dlr_set_keyword(d, k.c_str());
            done = true;
        }
        if (!done && persist_parsestring(l, "destaddrin", &v)) {
            vbuf_truncatehead(&d->destaddrin->address, (unsigned)d->destaddrin->address.len);
            vbuf_append2(&d->destaddrin->address, v.ptr, v.len);
            done = true;
        }
        for (auto &x : texts)
            if (!done && persist_parsestring(l, x.name, &v)) {
                std::string s(v.ptr ? v.ptr : "", (size_t)v.len);
                set_text(x.field, s.c_str());
                done = true;
            }
    }
    if (ferror(f))
        ok = false;
    vbuf_freeptr(&v);
    return ok;
}

// the record id of a spool file: its name without directory, "dlr-" and
// everything from the first '.'
std::string spool_id(const char *path)
{
    const char *base = strrchr(path, '/');
    std::string id = base ? base + 1 : path;
    if (id.rfind("dlr-", 0) == 0)
        id.erase(0, 4);
    size_t dot = id.find('.');
    if (dot != std::string::npos)
        id.erase(dot);
    return id;
}

} // namespace

extern "C" {

void dlr_fileinfo_free(dlr_fileinfo_t *info)
{
    if (!info)
        return;
    zorv_free(info->path);
    zorv_free(info);
}

void dlrs_load(void)
{
    static const char fn[] = "dlrs_load";
    std::string path = std::string(zorv_basedir()) + "/dlrs.dat";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return;
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: reading %s\n", fn, path.c_str());
    int count = 0;
    std::string line;
    bool cut;
    dlr_t *d = nullptr;
    int field = 0; // index of the next field line; 10 and up: past the flags
    bool old_format = false;
    while (read_line(f, &line, LEGACY_LINE, &cut)) {
        bool bang = !line.empty() && line[0] == '!';
        if (!d) {
            if (!bang) {
                xlog(LOGFAC_DLR | XLOG_ERROR, "%s: ignoring %s with old format: %s\n", fn,
                     path.c_str(), line.c_str());
                old_format = true;
                break;
            }
            d = dlr_create();
            field = 0;
        }
        if (bang) {
            legacy_field(d, field++, line.substr(1));
            continue;
        }
        // a line without '!' ends the record, complete or not
        save_legacy(d, &count);
        d = nullptr;
    }
    // a record cut short by the end of the file is dropped
    if (d)
        dlr_free(d);
    fclose(f);
    xlog(LOGFAC_DLR | XLOG_DEBUG, "%s: %d records%s\n", fn, count,
         old_format ? " before the old format" : "");
    zorv_unlink(path.c_str());
}

int dlr_load(const char *path, const char *name, struct dirinfo_t *dirinfo)
{
    if (!path)
        return 0;
    // the walk hands the directory and the name apart
    std::string full = name ? std::string(path) + "/" + name : std::string(path);
    dlr_fileinfo_t *info = (dlr_fileinfo_t *)zorv_calloc(1, sizeof *info);
    info->dir = dirinfo;
    info->path = xstrdup(full.c_str());
    {
        std::lock_guard<std::mutex> g(pending_lock);
        pending.push_back(info);
    }
    periodic_log("stored DLR file name for loading", "");
    return 0;
}

int dlr_import_files(int convert)
{
    static const char fn[] = "dlr_import";
    std::vector<dlr_fileinfo_t *> files;
    {
        std::lock_guard<std::mutex> g(pending_lock);
        files.swap(pending);
    }
    int saved = 0;
    for (dlr_fileinfo_t *info : files) {
        FILE *f = fopen(info->path, "re");
        if (!f) {
            xlog(LOGFAC_DLR | XLOG_INFO, "%s: could not open file %s\n", fn, info->path);
            dlr_fileinfo_free(info);
            continue;
        }
        dlr_t *d = dlr_create();
        d->id = xstrdup(spool_id(info->path).c_str());
        bool full = read_spool(f, d);
        fclose(f);
        d->filename = xstrdup(info->path);
        d->dirinfo = info->dir;
        int rc = dlr_save(d);
        // converting: the record goes into the store even when the records
        // are otherwise kept in memory only
        if (rc == 0 && convert && !(d->flags & DLR_FLAG_STORED))
            rc = dlr_db_save(d);
        periodic_log("loaded DLR into the database", "");
        // the file is the only copy of a record read in part or not saved
        if (full && rc == 0)
            dirinfo_unlink(info->dir, info->path);
        else
            xlog(LOGFAC_DLR | XLOG_WARNING, "%s: keeping %s: %s\n", fn, info->path,
                 full ? "record not saved" : "file not read in full");
        if (rc == 0)
            saved++;
        dlr_fileinfo_free(info);
    }
    periodic_log(nullptr, nullptr);
    return saved;
}

int dlr_import(int convert)
{
    if (dlr_db_loadall(!convert) != 0)
        return -1;
    dlr_import_files(convert);
    return 0;
}

} // extern "C"
