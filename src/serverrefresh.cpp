// The configuration refresh (see serverrefresh.h): the daemon's main
// module calls it at start-up and from its main loop, the management
// server from a session's thread.
#include "serverrefresh.h"

#include <mutex>
#include <openssl/crypto.h>
#include <pthread.h>
#include <string>
#include <vector>

#include "charset.h"
#include "connector.h"
#include "connectorthread.h"
#include "corvane.h"
#include "credits.h"
#include "db.h"
#include "dbconfig.h"
#include "dlr.h"
#include "failure.h"
#include "filter.h"
#include "ipaccess.h"
#include "kwstore.h"
#include "log.h"
#include "memory.h"
#include "orphans.h"
#include "pbuf.h"
#include "plugin.h"
#include "profiling.h"
#include "routelist.h"
#include "routelog.h"
#include "sat.h"
#include "security.h"
#include "vbuf.h"

extern "C" {

int loglevelfromcmd = 0;
int default_charcode_text = 0;
int connector_log_names = 0;

int maxtotalqueuesize = -1;
int maxtotalqueuesize_soft = -1;
int disable_credits = 0;
int no_expire = 0;
int refresh_sleep = 0;

} // extern "C"

namespace {

// the texts of the last refresh, read by session threads
std::mutex texts_lock;
std::string servername_text;

// serialises zorvd_refresh from the main loop and from sessions
std::mutex refresh_lock;

// What the last refresh read that only a restart puts to use, a terminal
// line each: the daemon prints it for the client that asked for the
// refresh, which says "Server refreshed." all the same.
std::mutex restart_lock;
std::string restart_notice;

void set_atomic(int *field, long value)
{
    __atomic_store_n(field, (int)value, __ATOMIC_RELAXED);
}

// The cluster's secret and clock tolerance for the node the credit module
// starts; a cluster without a secret accepts any host that reaches its port.
void corvane_settings(dynconf3_t *dc3)
{
    std::string secret = dynconf3_string_value(dc3, CONF_CORVANE_SECRET);
    cvn_set_secret(secret.c_str());
    OPENSSL_cleanse(secret.data(), secret.size());
    cvn_set_max_skew((int)dynconf3_get_long_value(dc3, CONF_CORVANE_MAX_SKEW, CVN_MAX_SKEW_DEFAULT));
    if (secret.empty() && !dynconf3_string_value(dc3, CONF_CORVANE_ME).empty())
        xlog(XLOG_WARNING,
             "zorvd: CORVANE_SECRET is not set: the Corvane cluster is unauthenticated, its port "
             "must be firewalled\n");
}

struct DbSection {
    std::string name;
    long instances;
};

void collect_db_section(const char *name, conf_section_t *section, void *arg)
{
    // (the module's lock is held: the section getters take none)
    auto *all = (std::vector<DbSection> *)arg;
    all->push_back({name ? name : "", dynconf3_section_get_long_value(section, CONF_DB_INSTANCES,
                                                                      1)});
}

// The database profiles dc3 asks for that the running daemon does not use
// and a refresh does not give the modules built in it: a DB section new
// since the start (its profile is made by the refresh, after the
// connectors that name it were built without it), and a DBPROFILE other
// than the system database chosen at the start. Said in the general log
// (a refresh of a management session has no terminal) and kept for the
// client of the control segment.
void note_restart_profiles(dynconf3_t *dc3)
{
    static const char fn[] = "server_refresh";
    std::vector<DbSection> sections;
    dynconf3_foreach_section(dc3, CONF_SECTION_DB, collect_db_section, &sections);
    std::string notice;
    for (const DbSection &s : sections) {
        // (a section without instances has no profile at a start either)
        if (s.instances <= 0 || db_findprofile(s.name.c_str()))
            continue;
        xlog(XLOG_WARNING, "%s: database profile %s is new: a restart puts it to use\n", fn,
             s.name.c_str());
        notice += "Warning: database profile " + s.name + " is new: a restart puts it to use\n";
    }
    const std::string wanted = dynconf3_string_value(dc3, CONF_DBPROFILE);
    const std::string used = globalprofile && globalprofile->name ? globalprofile->name : "";
    if (wanted != used) {
        const std::string line = "DBPROFILE changed from `" + used + "' to `" + wanted +
                                 "': a restart puts it to use";
        xlog(XLOG_WARNING, "%s: %s\n", fn, line.c_str());
        notice += "Warning: " + line + "\n";
    }
    std::lock_guard<std::mutex> g(restart_lock);
    restart_notice = notice;
}

struct UpdateArgs {
    int update, testonly, init_db;
};

int update_with(dynconf3_t *dc3, void *arg)
{
    const UpdateArgs *a = (const UpdateArgs *)arg;
    return update_connectors_and_deps(dc3, a->update, a->testonly, a->init_db);
}

} // namespace

extern "C" {

int update_connectors_and_deps(dynconf3_t *dc3, int update, int testonly, int init_db)
{
    if (plugin_createall(dc3) == -1) {
        xlog(XLOG_CRITICAL, "zorvd: Not able to load plugin libraries.\n");
        return 14;
    }
    if (plugins_start(dc3) != 0) {
        xlog(XLOG_CRITICAL, "zorvd: Not able to start plugin libraries, exiting.\n");
        return 1;
    }
    if (satpool_createall(dc3, init_db) != 0) {
        xlog(XLOG_CRITICAL, "zorvd: Not able to create satpools..\n");
        return 14;
    }
    return connector_createall(dc3, update, testonly);
}

int update_connectors(dynconf3_t *dc3, int update, int testonly, int init_db)
{
    static const char fn[] = "update_connectors";
    int code = (int)dynconf3_get_long_value(dc3, CONF_DEFAULT_CHARCODE_TEXT, 0);
    set_atomic(&default_charcode_text, code);
    const char *cs = charset_name(code);
    xlog(XLOG_DEBUG, "%s: using internal charcode %d (%s)\n", fn, code, cs ? cs : "");
    set_atomic(&connector_log_names, dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0);
    if (dynconf3_get_long_value(dc3, CONF_DBCONFIG, 0) <= 0)
        return update_connectors_and_deps(dc3, update, testonly, init_db);
    // The database-held configuration, falling back to the last set that
    // worked. That set is read into a snapshot of its own; the connectors
    // keep copies of what they read, so it goes once they are built.
    UpdateArgs args{update, testonly, init_db};
    dynconf3_t *used = nullptr;
    int rc = dynconf_update_with_dbconfig(dc3, update_with, &args, &used);
    if (used && used != dc3)
        dynconf3_discard(used);
    return rc;
}

int server_refresh(dynconf3_t *dc3, int first, int closeall, struct connectorchild_t *initiator)
{
    static const char fn[] = "server_refresh";
    int rc = 0;
    pbuf_t *children = nullptr;
    xlog(XLOG_INFO, "%s: started\n", fn);
    logserver_initvalues(dc3);
    if (!first) {
        {
            std::lock_guard<std::mutex> g(restart_lock);
            restart_notice.clear();
        }
        log_setlevels(dc3, loglevelfromcmd, 0);
        if (closeall) {
            xlog(XLOG_INFO, "%s: close all\n", fn);
            connector_gentlecloseall(0, initiator);
            xlog(XLOG_INFO, "%s: all closed\n", fn);
        }
        // connectors are rebuilt only while every instance that had to
        // pause is parked; otherwise the refresh is refused
        if (connector_lockall(initiator, &children)) {
            xlog(XLOG_INFO, "%s: re-create all\n", fn);
            rc = update_connectors(dc3, 1, 0, 1);
        } else {
            rc = 1;
        }
        connector_closed_for_refresh();
    }
    if (rc == 0) {
        log_update_rotate_values(dc3);
        {
            std::string name = dynconf3_string_value(dc3, CONF_SERVERNAME);
            std::lock_guard<std::mutex> g(texts_lock);
            servername_text = name.empty() ? "ZORV" : name;
        }
        orphans_refresh(dc3);
        dlr_refresh(dc3);
        kwstore_refresh(dc3);
        routelog_refresh(dc3);
        routelist_refresh(dc3);
        orphans_reroute();
        security_refresh(dc3);
        set_atomic(&maxtotalqueuesize, dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE, -1));
        set_atomic(&maxtotalqueuesize_soft,
                   dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE_SOFT, -1));
        filterlists_refresh();
        int credits_off = dynconf3_get_long_value(dc3, CONF_DISABLE_CREDITS, 0) > 0;
        set_atomic(&disable_credits, credits_off);
        credits_set_disabled(credits_off);
        if (credits_off)
            xlog(XLOG_DEBUG, "%s: disabling user credits\n", fn);
        std::string charge = dynconf3_string_value(dc3, CONF_DEFAULT_CHARGE);
        credits_set_default_charge(charge.empty() ? "0.0001" : charge.c_str());
        set_atomic(&no_expire, dynconf3_get_long_value(dc3, CONF_NOEXPIRE, 0) > 0);
        set_atomic(&refresh_sleep, dynconf3_get_long_value(dc3, CONF_REFRESH_SLEEP, 0));
        double threshold = dynconf3_get_float_value(
            dc3, CONF_PROFILING_THRESHOLD, xloglevel.load() < XLOG_DEBUG ? -1.0 : 0.0);
        xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", fn, threshold);
        profiling_configure((float)threshold);
        ipaccess_refresh(dc3);
        failure_init(dc3);
        corvane_settings(dc3);
        if (!first)
            user_ops_reload();
    }
    if (!first) {
        if (rc == 0) {
            note_restart_profiles(dc3);
            db_reloadall(dc3);
        }
        xlog(XLOG_INFO, "%s: unlock all\n", fn);
        connector_unlockall(initiator, children);
    }
    pbuf_free(children);
    xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", fn);
    connector_start_threads();
    xlog(XLOG_INFO, "%s: done, return %d\n", fn, rc);
    return rc;
}

void zorvd_get_servername(vbuf_t *out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> g(texts_lock);
    vbuf_init(out);
    vbuf_append2(out, servername_text.data(), (int)servername_text.size());
}

void zorvd_servername_clear(void)
{
    std::lock_guard<std::mutex> g(texts_lock);
    std::string().swap(servername_text);
}

char *server_refresh_restart_notice(void)
{
    std::lock_guard<std::mutex> g(restart_lock);
    return xstrdup(restart_notice.c_str());
}

int zorvd_refresh(int closeall, struct connectorchild_t *initiator)
{
    // a session thread may be cancelled: the lock is never left behind
    int oldstate;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    int rc;
    {
        std::lock_guard<std::mutex> g(refresh_lock);
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        dynconf3_t *fresh = dynconf3_new();
        if (!fresh) {
            rc = 1;
        } else {
            rc = server_refresh(fresh, 0, closeall, initiator);
            if (rc == 0)
                dynconf3_use(fresh);
            else
                dynconf3_discard(fresh);
        }
        if (__atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED)) {
            std::string text = closeall ? "refreshing" : "reloading";
            text += " the configuration";
            if (initiator && initiator->nameno) {
                text += " on behalf of ";
                text += initiator->nameno;
            }
            profiling_complete(&prof, text.c_str());
        }
        profiling_release(&prof);
    }
    pthread_setcancelstate(oldstate, nullptr);
    return rc;
}

} // extern "C"
