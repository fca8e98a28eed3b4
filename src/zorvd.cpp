// The gateway daemon: command line, start-up in the order the modules
// depend on each other, the main loop that serves the control segment,
// the configuration refresh and the shut-down (see zorvd.h).
//
// Modules that have not landed yet are named by a comment at the place of
// their call; the sequence calls them there once they exist.
#include "zorvd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <curl/curl.h>
#include <event2/event.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <mysql.h>
#include <nng/nng.h>
#include <openssl/opensslv.h>
#include <pthread.h>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "avl-pellan.h"
#include "cmr.h"
#include "confutils.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorgroup.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorserve.h"
#include "connectorqueue.h"
#include "connectorretry.h"
#include "connectorstate.h"
#include "corvane.h"
#include "connectorthread.h"
#include "csm.h"
#include "credits.h"
#include "dbconfig.h"
#include "dirinfo.h"
#include "dns.h"
#include "failure.h"
#include "http.h"
#include "filter.h"
#include "ipaccess.h"
#include "kwsession.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "memory.h"
#include "merge.h"
#include "mm1.h"
#include "mysql.h"
#include "orphans.h"
#include "periodiclog.h"
#include "plugin.h"
#include "pool.h"
#include "dlr-db.h"
#include "dlr.h"
#include "kwsession-db.h"
#include "kwstore-db.h"
#include "kwstore.h"
#include "process.h"
#include "qap.h"
#include "qe-db.h"
#include "qeinfo-db.h"
#include "routelist.h"
#include "routelog.h"
#include "sat-db.h"
#include "sat.h"
#include "scts-db.h"
#include "security.h"
#include "seqno.h"
#include "service.h"
#include "shm.h"
#include "smpp.h"
#include "proxy.h"
#include "storehooks.h"
#include "sweep.h"
#include "tcyield.h"
#include "thread.h"
#include "ucp.h"
#include "util.h"
#include "vbuf.h"
#include "persist.h"
#include "queue.h"
#include "version.h"
#include "wsp.h"
#include "yxe.h"
#include "zorvschema.h"

extern "C" {

int zorvdrunmode = ZORVD_MODE_SERVER;
int keeptty = 0;
int yes_entered = 0;
int for_testing = 0;

int zorv_argc = 0;
char **zorv_argv = nullptr;
int persistfiles = 1;
int persistdlrs = 1;
int shmkey = 0;
mutex_t *startlock = nullptr;
int use_zorvuser_credits = 0;

void (*zorvd_served_refresh_hook)(int status) = nullptr;

} // extern "C"

namespace {

// the start pipe: the write end in the detached child until start-up has
// reported its outcome
int pipefd[2] = {-1, -1};

int expire_counter = 0;

// The expiry sweep, in order. A pass runs its steps one after another and
// stops before a step when a control request waits (a stop, a refresh, a
// reload): the request is served within a tenth of a second of the step
// that was running, and the next pass goes on from the step that gave way.
struct SweepStep {
    const char *name;
    void (*run)(void);
    bool unless_no_expire; // skipped while NOEXPIRE is set
};
const SweepStep kSweepSteps[] = {
    {"connector_checkexpire", [] { connector_checkexpire(); }, true},
    {"orphans_expire", [] { orphans_expire(); }, true},
    {"cmr_expire", [] { cmr_expire(); }, false},
    {"dlr_checkexpire", [] { dlr_checkexpire(); }, false},
    {"kwsessions_expire", [] { kwsessions_expire(); }, false},
    {"satpools_expire", [] { satpools_expire(); }, false},
    {"kwstore_db_expire", [] { kwstore_db_expire(); }, false},
    {"persist_cleanup", [] { persist_cleanup(); }, false},
    {"qe_db_cleanup", [] { qe_db_cleanup(); }, false},
    {"dlr_db_cleanup", [] { dlr_db_cleanup(); }, false},
    {"kwsession_db_cleanup", [] { kwsession_db_cleanup(); }, false},
};
// the next step of a sweep in progress; -1 when none is
int sweep_at = -1;
// Passes in a row whose sweep gave way to a control request before its
// end. Requests that keep coming (two operators, automation refreshing in
// a loop) would otherwise keep a step from ever ending: expiry, the report
// trim and the stores' cleanups would stop, and at DLRSSIZE_REJECT the
// messages that ask a report would be refused. After this many, a pass
// runs the rest of the sweep whole before it serves the next refresh or
// reload; a stop is still served at once.
constexpr int kGiveWaysBeforeWholeSweep = 4;
int give_ways_in_a_row = 0;

// A step or a pass slower than this is named in the log, so that the next
// slow step is found there rather than guessed.
constexpr std::chrono::seconds kSlowStep{2};

void note_if_slow(const char *what, std::chrono::steady_clock::duration took)
{
    if (took > kSlowStep)
        xlog(XLOG_WARNING, "do_things: %s took %.1f s\n", what,
             std::chrono::duration<double>(took).count());
}

// Runs one step of the main loop's work unless a control request waits;
// false when the step was not run or gave way inside.
void timed_step(const char *name, void (*fn)(void))
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    note_if_slow(name, std::chrono::steady_clock::now() - start);
}

bool run_step(const char *name, void (*fn)(void))
{
    if (sweep_give_way())
        return false;
    timed_step(name, fn);
    return !sweep_give_way();
}

const char *plural(int n)
{
    return n == 1 ? "" : "s";
}

// Writes every byte or gives up on an error other than EINTR.
void write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= (size_t)n;
    }
}

// The schema check reports its start-up failures through the start pipe.
void schema_pipelog(int exitcode, int level, const char *text)
{
    pipelog(exitcode, level, "%s", text);
}

// A start-up failure of run: the text to the parent, dc3 discarded, the
// start lock released when it is held.
int fail(dynconf3_t *dc3, bool locked, const char *text)
{
    pipelog(1, XLOG_CRITICAL, "%s", text);
    if (locked)
        mutex_unlock(startlock);
    dynconf3_discard(dc3);
    return 1;
}

int give_up(dynconf3_t *dc3, bool locked)
{
    if (locked)
        mutex_unlock(startlock);
    dynconf3_discard(dc3);
    return 1;
}

// The start-up succeeded: the waiting parent may end with 0. What the
// operator must know although the start succeeded (connectors that could
// not listen, users files that did not load) follows the '0' in the same
// write, which the parent prints; in the foreground it goes to standard
// output.
void report_started(void)
{
    char *failures = connector_listen_failures();
    std::string notice = failures ? failures : "";
    zorv_free(failures);
    failures = connector_users_failures();
    notice += failures ? failures : "";
    zorv_free(failures);
    if (pipefd[1] < 0) {
        if (!notice.empty()) {
            fputs(notice.c_str(), stdout);
            fflush(stdout);
        }
        return;
    }
    // one write up to PIPE_BUF arrives whole: the parent reads it without
    // waiting for more
    std::string all(1, '0');
    all.append(notice, 0, PIPE_BUF - 1);
    write_all(pipefd[1], all.data(), all.size());
    close(pipefd[1]);
    pipefd[1] = -1;
}

struct ThreadProbe {
    pthread_t thread;
    pthread_mutex_t lock;
};

void *probe_body(void *arg)
{
    ThreadProbe *p = (ThreadProbe *)arg;
    pthread_mutex_lock(&p->lock);
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

bool is_one_of(const char *a, std::initializer_list<const char *> forms)
{
    for (const char *f : forms)
        if (strcmp(a, f) == 0)
            return true;
    return false;
}

} // namespace

extern "C" {

// ==== command line ===========================================================================

void print_program_help(void)
{
    version_info();
    printf("Syntax:\nzorvd [options]\n\n");
    printf("Options:\n");
    printf("--help         Display this help information\n");
    printf("--refresh      Refresh running server\n");
    printf("--reload       Refresh running server, keeping all connectors open\n");
    printf("--stop         Stop running server\n");
    printf("--verify       Check the configuration and say what is wrong with it\n");
    printf("--version      Display version information\n");
    printf("--debug        Set debug level to DEBUG\n");
    printf("--fg           Run in foreground\n");
    printf("--upgradedb    Upgrade the database schema\n");
    printf("--upgradesql   Print the SQL commands to upgrade the database schema\n");
    printf("--nostdout     Don't send log output to stdout\n");
    printf("--threadcount  Count the number of threads that can be created\n");
    printf("--exportxml    Export the databases to the file 'zorv.xml'\n");
    printf("--importxml    Import the messages from the file 'zorv.xml'.\n");
    printf("--initdbconfig Copy settings from server.cfg to the database.\n");
}

void print_program_info(void)
{
    version_info();
    printf("SSL support enabled, using OpenSSL version %s.\n", OPENSSL_VERSION_TEXT);
    printf("--\n");
}

void zorv_countthreads(void)
{
    std::vector<ThreadProbe *> probes;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 524288);
    for (;;) {
        ThreadProbe *p = new ThreadProbe;
        pthread_mutex_init(&p->lock, nullptr);
        pthread_mutex_lock(&p->lock);
        if (pthread_create(&p->thread, &attr, probe_body, p) != 0) {
            pthread_mutex_unlock(&p->lock);
            pthread_mutex_destroy(&p->lock);
            delete p;
            break;
        }
        probes.push_back(p);
    }
    pthread_attr_destroy(&attr);
    fprintf(stderr, "%s: Successfully created %d threads.\n", "zorv_countthreads",
            (int)probes.size());
    for (ThreadProbe *p : probes) {
        pthread_mutex_unlock(&p->lock);
        pthread_join(p->thread, nullptr);
        pthread_mutex_destroy(&p->lock);
        delete p;
    }
}

int get_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-')
            break;
        if (is_one_of(a, {"--debug2", "-debug2", "--debug", "-debug"})) {
            xloglevel = XLOG_DEBUG2;
            cc_loglevel = XLOG_DEBUG2;
            dlr_loglevel = XLOG_DEBUG2;
            loglevelfromcmd = 1;
            logstdout = 1;
        } else if (is_one_of(a, {"--nostdout", "-nostdout"})) {
            logstdout = 0;
        } else if (is_one_of(a, {"--fg", "-fg"})) {
            keeptty = 1;
        } else if (is_one_of(a, {"--version", "-v"})) {
            zorvdrunmode = ZORVD_MODE_VERSION;
        } else if (is_one_of(a, {"--help", "-help", "-h"})) {
            print_program_help();
            exit(0);
        } else if (is_one_of(a, {"--refresh", "-refresh"})) {
            zorvdrunmode = ZORVD_MODE_REFRESH;
        } else if (is_one_of(a, {"--reload", "-reload"})) {
            zorvdrunmode = ZORVD_MODE_RELOAD;
        } else if (is_one_of(a, {"--stop", "-stop"})) {
            zorvdrunmode = ZORVD_MODE_STOP;
        } else if (is_one_of(a, {"--upgradedb", "-upgradedb"})) {
            zorvdrunmode = ZORVD_MODE_UPGRADEDB;
            keeptty = 1;
        } else if (is_one_of(a, {"--upgradesql", "-upgradesql"})) {
            zorvdrunmode = ZORVD_MODE_UPGRADESQL;
            keeptty = 1;
        } else if (is_one_of(a, {"--threadcount", "-threadcount"})) {
            zorv_countthreads();
            exit(0);
        } else if (is_one_of(a, {"--verify", "-verify"})) {
            zorvdrunmode = ZORVD_MODE_VERIFY;
            logstdout = 1;
        } else if (is_one_of(a, {"--importxml", "-importxml"})) {
            zorvdrunmode = ZORVD_MODE_IMPORTXML;
            logstdout = 1;
        } else if (is_one_of(a, {"--exportxml", "-exportxml"})) {
            zorvdrunmode = ZORVD_MODE_EXPORTXML;
            logstdout = 1;
        } else if (is_one_of(a, {"--initdbconfig", "-initdbconfig"})) {
            zorvdrunmode = ZORVD_MODE_INITDBCONFIG;
        } else if (is_one_of(a, {"--testing", "-testing"})) {
            for_testing = 1;
        } else if (strcmp(a, "--yes") == 0) {
            yes_entered = 1;
        } else if (is_one_of(a, {"--seqno", "-seqno"})) {
            if (i + 1 >= argc) {
                fprintf(stderr, "Missing value for --seqno\n");
                exit(1);
            }
            // the whole 64-bit number, and nothing but a number
            const char *text = argv[++i];
            char *end = nullptr;
            errno = 0;
            long long v = strtoll(text, &end, 10);
            if (errno != 0 || end == text || *end != '\0') {
                fprintf(stderr, "Invalid value for --seqno\n");
                exit(1);
            }
            seqno_start = (int64_t)v;
            printf("Seqno will restart at %lld\n", v);
        } else {
            fail_invalidoption("zorvd", a);
            exit(1);
        }
    }
    return i;
}

// ==== store back ends ========================================================================

namespace {

// The key a store's back end is read from: its own, or BACKEND when its
// own is empty. Empty value: neither is set.
struct StoreKey {
    conf_name_t key;
    std::string value;
};

StoreKey store_key(dynconf3_t *dc3, conf_name_t name)
{
    StoreKey k{name, dynconf3_string_value(dc3, name)};
    if (k.value.empty())
        k = {CONF_BACKEND, dynconf3_string_value(dc3, CONF_BACKEND)};
    return k;
}

// What follows the words of a refused store: the key and the section it
// names, and what that key may name instead (the message store may also
// be a web service, the others are files under the spool only).
std::string refused_store(const StoreKey &k, const char *names, bool service_allowed)
{
    const char *key = dynconf3_get_keyname(k.key);
    if (!key)
        key = "BACKEND";
    return std::string(" (") + key + "=" + k.value + " " + names + "): " + key + " may name " +
           (service_allowed ? "LEVELDB, TC, FILE or a SERVICE section" : "LEVELDB, TC or FILE") +
           "\n";
}

} // namespace

backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           dbprofile_t **dbprofilep, struct service_t **servicep)
{
    if (dbprofilep)
        *dbprofilep = nullptr;
    if (servicep)
        *servicep = nullptr;
    const StoreKey k = store_key(dc3, name);
    const std::string &value = k.value;
    if (value.empty())
        return default_backend;
    if (value == "FILE" || value == "TC")
        return BACKEND_TC;
    if (value == "LEVELDB")
        return BACKEND_LEVELDB;
    const bool service_allowed = name == CONF_BACKEND_QE && k.key == CONF_BACKEND_QE;
    const std::string in_database =
        refused_store(k, "names a DB section, and no store lives in a database", service_allowed);
    if (dbprofilep) {
        dbprofile_t *profile = db_findprofile(value.c_str());
        if (profile) {
            *dbprofilep = profile;
            if ((int)profile->type == 1)
                pipelog(1, XLOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
            else
                pipelog(1, XLOG_CRITICAL, "zorvd: DB type %s as storage backend is not supported%s",
                        profile->dbtype ? profile->dbtype : "", in_database.c_str());
            return BACKEND_NONE;
        }
    }
    if (servicep) {
        service_t *service = service_find(value.c_str());
        if (service) {
            *servicep = service;
            return BACKEND_SERVICE;
        }
    }
    // A database profile's section, which this key cannot take (its profile
    // may not exist yet): why it cannot serve says more than "can't find".
    char *type = nullptr, *unreachable = nullptr;
    if (db_section_check(dc3, value.c_str(), &type, &unreachable)) {
        if (unreachable)
            pipelog(1, XLOG_CRITICAL,
                    "zorvd: the server of database profile `%s' cannot be reached at %s%s",
                    value.c_str(), unreachable, in_database.c_str());
        else
            pipelog(1, XLOG_CRITICAL, "zorvd: DB type %s as storage backend is not supported%s",
                    type ? type : "", in_database.c_str());
        zorv_free(type);
        zorv_free(unreachable);
        return BACKEND_NONE;
    }
    pipelog(1, XLOG_CRITICAL, "zorvd: Can't find storage profile `%s'%s", value.c_str(),
            refused_store(k, "names no section", service_allowed).c_str());
    return BACKEND_NONE;
}

int zorv_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                     zorv_use_service_t use_service, zorv_set_backend_t set_backend)
{
    dbprofile_t *profile = nullptr;
    service_t *service = nullptr;
    backend_t backend = backend_from_key(dc3, name, default_backend, &profile, &service);
    if (backend == BACKEND_NONE)
        return -1;
    if (!service) {
        if (set_backend)
            set_backend(backend);
        return 0;
    }
    if (use_service) {
        use_service(service);
        return 0;
    }
    pipelog(1, XLOG_CRITICAL, "zorvd: BACKEND %d does not support services%s", (int)name,
            refused_store(store_key(dc3, name), "names a SERVICE section", false).c_str());
    return -1;
}

// ==== stored state ==========================================================================
// (the refresh and the rebuilding of the connectors are in serverrefresh)

int load_sat_and_kwsession(void)
{
    if (int rc = sat_db_loadall(); rc != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
        return rc;
    }
    int rc = kwsessions_load();
    if (rc != 0)
        pipelog(1, XLOG_CRITICAL, "Can't load the kwsession database.\n");
    return rc;
}

void count_threads(void)
{
    static const char fn[] = "count_threads";
    xlog(XLOG_DEBUG, "%s: found 1 main ZORV thread\n", fn);
    int plugins = 0;
    plugin_foreach(
        [](http_pluginconfig_t *c, void *arg) {
            if (c->lang == HTTP_PLUGIN_LANG_C && c->queue)
                *(int *)arg += c->queue->instances;
        },
        &plugins);
    xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", fn, plugins, plural(plugins));
    int instances = 0, readers = 0;
    pbuf_t *all = connector_get_all();
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        if (!c)
            continue;
        int p = (int)c->protocol;
        if (p == PROTOCOL_NONE || p == 12 || p > PROTOCOL_ROUTE)
            continue;
        int n = connector_get_instances(c);
        instances += n;
        bool reads = p == PROTOCOL_UCP || p == PROTOCOL_CIMD || p == PROTOCOL_CIMD2 ||
                     p == PROTOCOL_SMPP || p == PROTOCOL_OIS;
        if (reads && !(connector_getflags(c, 2) & 0x4))
            readers += n;
    }
    pbuf_free(all);
    connector_pins_drop();
    xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", fn, instances, plural(instances));
    xlog(XLOG_DEBUG, "%s: found 1 YXE watcher thread\n", fn);
    int total = 1 + plugins + instances + 1;
    if (readers == 0)
        xlog(XLOG_INFO, "%s: zorvd will need %d thread%s\n", fn, total, plural(total));
    else
        xlog(XLOG_INFO, "%s: zorvd will need between %d and %d thread%s\n", fn, total,
             total + readers, plural(total + readers));
}

// ==== start-up ===============================================================================

// The modules the stores and the spool hand their records to and take
// their export elements from; those still to come stay unset (their
// records are left alone and their elements not written).
static int kwsession_export_checked(FILE *file)
{
    kwsession_export(file);
    return ferror(file) ? -1 : 0;
}

static void install_store_hooks(void)
{
    store_hooks.kwsessions_add_entry = kwsessions_add_entry;
    store_hooks.kwsessions_save_all = kwsessions_save_all;
    store_hooks.dlr_allow_load = dlr_allow_load;
    store_hooks.dlr_cache_from_load = dlr_cache_from_load;
    store_hooks.dlr_flush = dlr_flush;
    persist_hooks.dlr_save = dlr_save;
    persist_hooks.dlr_load = dlr_load;
    persist_hooks.dlr_export = dlr_export;
    store_hooks.kwstore_process_record = kwstore_process_record;
    persist_hooks.qe_db_init = qe_db_init;
    persist_hooks.qe_export = qe_export;
    persist_hooks.kwsession_export = kwsession_export_checked;
    persist_hooks.satentry_load = satentry_load;
    persist_hooks.sat_export = sat_export;
    persist_hooks.sat_add_entry = sat_add_entry;
    persist_hooks.kwsession_save = kwsession_save;
    persist_hooks.satpools_persistall = satpools_persistall;
    persist_hooks.satpool_maxexpire = [] {
        return __atomic_load_n(&satpool_maxexpire, __ATOMIC_RELAXED);
    };
}

int run(dynconf3_t *dc3)
{
    static const char fn[] = "run";
    const int mode = zorvdrunmode;
    const bool verify = mode == ZORVD_MODE_VERIFY;

    // 1
    periodic_init();
    periodic_log(nullptr, nullptr);
    zorv_set_pipelog(schema_pipelog);
    install_store_hooks();
    // 2: the external-program helper is forked while the daemon is still
    // single-threaded
    if (mode == ZORVD_MODE_SERVER && yxehelper_init() != 0)
        return fail(dc3, false, "Can't start the YXE helper\n");
    // 3
    if (plugin_createall(dc3) == -1)
        return fail(dc3, false, "zorvd: Not able to load plugin libraries, exiting.\n");

    // 4
    backend_t seqno_backend = backend_from_key(dc3, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr,
                                               nullptr);
    if (seqno_backend == BACKEND_NONE)
        return give_up(dc3, false);
    // 5
    if (db_createall(dc3) == -1)
        return fail(dc3, false, "zorvd: Not able to create database threads, exiting.\n");
    // 6
    if (mode != ZORVD_MODE_UPGRADESQL && mode != ZORVD_MODE_VERIFY &&
        qe_seqno_init(dc3, seqno_backend) != 0)
        return fail(dc3, false, "Can't open the seqno database.\n");
    if (plugins_start(dc3) != 0)
        return fail(dc3, false, "zorvd: Not able to start plugin libraries, exiting.\n");
    // 7
    {
        std::string profile = dynconf3_string_value(dc3, CONF_DBPROFILE);
        globalprofile = profile.empty() ? nullptr : db_findprofile(profile.c_str());
    }
    // 8
    if (mode == ZORVD_MODE_UPGRADEDB || mode == ZORVD_MODE_UPGRADESQL) {
        std::string profile = dynconf3_string_value(dc3, CONF_DBPROFILE);
        if (profile.empty())
            fprintf(stderr, "zorvd: The parameter DBPROFILE must be set in the server.cfg file.\n");
        else if (!globalprofile)
            fprintf(stderr, "zorvd: Can't find DB profile `%s'\n", profile.c_str());
        else {
            int forreal = mode == ZORVD_MODE_UPGRADEDB;
            int any = 0;
            zorv_set_yes(yes_entered);
            if (zorv_upgradeschema(forreal, &any) != 0)
                fprintf(stderr, "zorvd: Schema upgrade aborted or failed. Please check the log for "
                                "details.\nHave you run the SQL script to create new tables?\n");
            else if (any && forreal)
                fprintf(stderr,
                        "zorvd: Schema upgraded successfully. Now you can restart zorvd.\n");
            else if (any)
                fprintf(stderr,
                        "zorvd: After running the SQL commands above, you can restart zorvd.\n");
            else
                fprintf(stderr, "zorvd: The database schema is already up-to-date.\n");
        }
        return give_up(dc3, false);
    }
    // 9
    if (zorv_versioncheck() == -1)
        return give_up(dc3, false);
    qe_seqno_schema_checked(globalprofile_schema);
    // 10
    if (mode == ZORVD_MODE_INITDBCONFIG) {
        dynconf_init_dbconfig(dc3);
        return give_up(dc3, false);
    }
    // 11
    use_zorvuser_credits = dynconf3_get_long_value(dc3, CONF_USE_ZORVUSER_CREDIT, 0) > 0;
    if (use_zorvuser_credits && get_nodeid(dc3) == 0) {
        use_zorvuser_credits = 0;
        return fail(dc3, false, "zorvd: USE_ZORVUSER_CREDIT requires NODEID to be non-zero.\n");
    }
    // 12: verification sets no back end but refuses what the start refuses
    if (zorv_backend_set(dc3, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr,
                         verify ? nullptr : kwsession_db_setbackend) != 0)
        return give_up(dc3, false);
    if (routelist_init(mode != ZORVD_MODE_VERIFY) != 0)
        return fail(dc3, false, "Can't open the kwsession database.\n");
    // 13
    if (zorv_backend_set(dc3, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr,
                         verify ? nullptr : sat_db_setbackend) != 0)
        return give_up(dc3, false);
    if (!verify && satpool_createall(dc3, 1) != 0)
        return fail(dc3, false, "zorvd: Not able to create satpools, exiting.\n");
    // 14
    if (zorv_backend_set(dc3, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, dlr_db_setbackend) != 0)
        return give_up(dc3, false);
    if (mode != ZORVD_MODE_VERIFY && dlr_init() != 0)
        return fail(dc3, false, "Can't open the DLR database.\n");
    // 15
    if (zorv_backend_set(dc3, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, scts_db_setbackend) != 0)
        return give_up(dc3, false);
    if (mode != ZORVD_MODE_VERIFY && scts_db_init() != 0)
        return fail(dc3, false, "Can't open the scts database.\n");
    // 16
    if (failure_init(dc3) != 0)
        return fail(dc3, false, "zorvd: Not able to set up the destination failure back-off, "
                                "exiting.\n");
    // 17
    startlock = mutex_create2(fn);
    mutex_lock(startlock);
    connector_set_startlock(startlock);
    orphans_init();

    // 18
    bool import = mode == ZORVD_MODE_SERVER || mode == ZORVD_MODE_EXPORTXML;
    bool reload_routes = verify || mode == ZORVD_MODE_IMPORTXML;
    bool fatal = mode == ZORVD_MODE_SERVER;
    // 19: the stored and old-spool delivery-report records
    if (import && dlr_import(1) != 0)
        return fail(dc3, true, "Could not load DLR records\n");
    // 20
    {
        backend_t cs = backend_from_key(dc3, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr,
                                        nullptr);
        if (cs == BACKEND_NONE)
            return give_up(dc3, true);
        if (!verify && connectorstate_init(cs) != 0)
            return fail(dc3, true, "Selected backend not supported for ConnectorState\n");
    }
    // 21
    if (update_connectors(dc3, 0, verify ? 1 : 0, verify ? 0 : 1) != 0) {
        if (fatal)
            return fail(dc3, true,
                        "Could not create one or more connectors.\nServer not started.\nCheck "
                        "your configuration for errors, \"zorvd --verify\".\nCould it be that "
                        "zorvd is already running?\n");
        return give_up(dc3, true);
    }
    // 22
    if (reload_routes)
        routelist_refresh(dc3);
    // the message store's choice as the start makes it, a web service
    // included, without opening it
    if (verify) {
        if (services_create_all(dc3) != 0 ||
            zorv_backend_set(dc3, CONF_BACKEND_QE, BACKEND_LEVELDB, [](service_t *) {}, nullptr) !=
                0)
            return give_up(dc3, true);
    }
    // 23
    if (import) {
        if (services_create_all(dc3) != 0)
            return give_up(dc3, true);
        if (zorv_backend_set(dc3, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                             qe_db_setbackend) != 0)
            return give_up(dc3, true);
        int rc = qe_db_init();
        if (rc != 0) {
            char text[80];
            snprintf(text, sizeof text, "Could not initialize message store, qe_db_init returned %d\n",
                     rc);
            return fail(dc3, true, text);
        }
    }
    // 24
    if (zorv_backend_set(dc3, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr, qeinfo_db_setbackend) !=
        0)
        return give_up(dc3, true);
    if (!verify && routelog_init(dc3) != 0)
        return fail(dc3, true, "Can't open the qeinfo database.\n");
    // 25: a keyword store that cannot be opened at all ends the start (the
    // store has logged why)
    if (zorv_backend_set(dc3, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, kwstore_db_setbackend) !=
        0)
        return give_up(dc3, true);
    if (!verify && kwstore_init() != 0)
        return give_up(dc3, true);

    // 26
    if (mode == ZORVD_MODE_IMPORTXML) {
        // what the import found is in the log; an import that stopped
        // (no file, a file that does not parse, an object that could not
        // be stored) says so with its exit code: objects behind the one
        // that failed were not imported
        int rc = persist_importxml();
        give_up(dc3, true);
        return rc == 0 ? 0 : 1;
    }
    if (mode == ZORVD_MODE_EXPORTXML) {
        int rc = load_sat_and_kwsession();
        if (rc == 0)
            rc = export_spool();
        give_up(dc3, true);
        return rc == 0 ? 0 : 1;
    }
    if (verify) {
        connector_verifyall();
        give_up(dc3, true);
        return 0;
    }

    // 27: server mode. A stop or refresh requested during the start-up
    // stays in the byte for the main loop.
    user_ops_init(dc3);
    zorvd_status_cas(shmptr, ZORVD_STATUS_NEW, ZORVD_STATUS_RUNNING);
    char v[VERSION_TEXT_SIZE];
    xlog(XLOG_CRITICAL, "zorvd will start (version %s, %s)\n", version_get(v, nullptr),
         version_getos());
    setup_signals();
    xmlInitParser();
    wsp_init();
    {
        std::string pin = dynconf3_string_value(dc3, CONF_WAP_PROV_USERPIN);
        wsp_set_userpin(pin.c_str());
    }
    // 28
    server_refresh(dc3, 1, 0, nullptr);
    dynconf3_use(dc3); // from here the configuration module owns the snapshot
    // 29
    routelog_load();
    dirinfo_init();
    // The stored messages before the old queue file: its entries are
    // stored as they are queued, and a load after the import would queue
    // each of them a second time.
    if (int rc = qe_db_loadall(); rc != 0) {
        pipelog(1, XLOG_WARNING, "%s: qe_db_loadall returned %d\n", "run", rc);
        mutex_unlock(startlock);
        return 1;
    }
    queues_load();
    // 30
    if (load_sat_and_kwsession() != 0) {
        mutex_unlock(startlock);
        return 1;
    }
    // 31
    persist_load();
    // the walk comes after the import: the old-spool files it found are read
    // now rather than left on disk until the next start
    dlr_import_files(1);
    dns_init(dc3);
    connector_totalqueuesize_init();
    count_threads();
    // 32
    report_started();
    // 33
    log_enable_flushlogs();
    merge_in_init();
    mutex_unlock(startlock);
    xlog(XLOG_CRITICAL, "zorvd started\n");
    connector_reroute_if_needed();
    // 34
    while (do_things() == 0) {
        // left for the next pass when a control request waits
        run_step("periodic_flush", periodic_flush);
        run_step("user_ops_flush", [] { user_ops_flush(1); });
    }
    xlog(XLOG_CRITICAL, "zorvd will shut down\n");
    return 0;
}

// ==== control segment clients, start pipe, signals ===========================================

void zorvd_control_hint(FILE *out)
{
    if (getenv("ZORVDIR"))
        return;
    fprintf(out,
            "Looked for the configuration in %s/server.cfg; ZORVDIR chooses the base "
            "directory of the server to control.\n",
            zorv_basedir());
    fflush(out);
}

int zorvd_signal_stop(void)
{
    printf("About to stop zorvd server...");
    fflush(stdout);
    char *p = shm_create(shmkey, SHM_SIZE, 0);
    if (!p) {
        printf(" failed!\nIs server really running?\n");
        zorvd_control_hint(stdout);
        return 0;
    }
    for (;;) {
        int s = zorvd_status_get(p);
        if (s == ZORVD_STATUS_STOP) {
            printf(" failed!\nServer is already being stopped!\n");
            shm_detach(p);
            return 0;
        }
        if (s == ZORVD_STATUS_REFRESH || s == ZORVD_STATUS_RELOAD) {
            // the stop was not made: no success for the caller
            printf(" failed!\nServer is being refreshed!\n");
            shm_detach(p);
            return 1;
        }
        if (zorvd_status_cas(p, s, ZORVD_STATUS_STOP))
            break;
    }
    shm_detach(p);
    // The log files are the daemon's: once it has gone they belong to the
    // next one, so this process closes them now and writes nothing more.
    // (Each look below that finds no segment would log a failed shmget.)
    logserver_free();
    bool gone = false;
    for (int i = 0; i < 60; i++) {
        p = shm_create(shmkey, SHM_SIZE, 0);
        if (!p) {
            gone = true;
            break;
        }
        shm_detach(p);
        sleep(1);
        printf(".");
        fflush(stdout);
    }
    if (gone) {
        printf(" ok!\nServer stopped.\n");
        return 0;
    }
    printf(" failed!\nServer could not be stopped.\n");
    return 1;
}

int zorvd_signal_refresh(int closeall)
{
    printf("Sending refresh signal to server...");
    fflush(stdout);
    char *p = shm_create(shmkey, SHM_SIZE, 0);
    if (!p) {
        printf(" failed!\nIs server really running?\n");
        zorvd_control_hint(stdout);
        return -1;
    }
    const int want = closeall ? ZORVD_STATUS_REFRESH : ZORVD_STATUS_RELOAD;
    for (;;) {
        int s = zorvd_status_get(p);
        if (s == ZORVD_STATUS_STOP) {
            printf(" failed!\nServer is being stopped!\n");
            shm_detach(p);
            return -1;
        }
        // the result byte is made unknown first, so that only the answer
        // to this request can read as applied (and only its notice shown)
        zorvd_refresh_notice_set(p, nullptr);
        zorvd_refresh_result_set(p, ZORVD_REFRESH_PENDING);
        if (zorvd_status_cas(p, s, want))
            break;
    }
    printf(" ok!\nWaiting for refresh to complete...");
    fflush(stdout);
    for (int i = 0; i < 60 && zorvd_status_get(p) == want; i++) {
        printf(".");
        fflush(stdout);
        sleep(1);
    }
    bool served = zorvd_status_get(p) != want;
    int result = zorvd_refresh_result_get(p);
    // what the daemon tells of the refresh it served (users files that did
    // not load): a warning below the verdict, which it leaves as it is
    char notice[SHM_SIZE];
    zorvd_refresh_notice_get(served ? p : nullptr, notice, sizeof notice);
    shm_detach(p);
    if (served && result == ZORVD_REFRESH_APPLIED) {
        printf(" ok!\nServer refreshed.\n%s", notice);
        return 0;
    }
    printf(" failed!\nServer could not be refreshed.\n%s", notice);
    return -1;
}

void disconnect_tty(void)
{
    fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_t pid = fork();
    if (pid < 0) {
        printf("Could not disconnect from tty, terminating.\n");
        fflush(stdout);
        close(fds[0]);
        close(fds[1]);
        shm_destroy();
        exit(1);
    }
    if (pid > 0) {
        // the parent: the child's report decides the exit code; the child
        // owns everything else, so nothing is torn down here
        close(fds[1]);
        char c = 0;
        ssize_t n;
        do
            n = read(fds[0], &c, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) {
            // the child ended without a report: it did not start
            printf("Server not started.\n");
            fflush(stdout);
            _exit(1);
        }
        if (c == '0') {
            // what followed the '0' in its write is already in the pipe;
            // helpers forked by the child may hold the pipe open, so the
            // parent does not wait for its end
            fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
            char notice[PIPE_BUF];
            ssize_t m;
            do
                m = read(fds[0], notice, sizeof notice);
            while (m < 0 && errno == EINTR);
            if (m > 0)
                fwrite(notice, 1, (size_t)m, stdout);
            fflush(stdout);
            _exit(0);
        }
        // the child's report is one write of up to PIPE_BUF bytes
        char text[PIPE_BUF];
        ssize_t m;
        do
            m = read(fds[0], text, sizeof text);
        while (m < 0 && errno == EINTR);
        if (m > 0)
            fwrite(text, 1, (size_t)m, stdout);
        fflush(stdout);
        _exit(c >= '1' && c <= '9' ? c - '0' : 1);
    }
    close(fds[0]);
    pipefd[0] = -1;
    pipefd[1] = fds[1];
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0)
        _exit(1);
    if (in != STDIN_FILENO)
        close(in);
    if (loglevelfromcmd)
        return;
    int out = open("/dev/null", O_WRONLY);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (out > STDERR_FILENO)
            close(out);
    }
    setsid();
}

void pipelog(int exitcode, int level, const char *format, ...)
{
    std::string code = std::to_string(exitcode);
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // a report of several lines is as many lines of the log (the logger
    // would show a line feed inside one as \x0A)
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        int n = end ? (int)(end - line) : (int)strlen(line);
        xlog(level, "%.*s\n", n, line);
        line += n + (end ? 1 : 0);
    }
    if (logstdout) {
        if (pipefd[1] >= 0)
            write_all(pipefd[1], code.data(), code.size());
        return;
    }
    if (pipefd[1] >= 0) {
        // code and text in one write, so that the parent reads them together
        std::string all = code + text;
        write_all(pipefd[1], all.data(), all.size());
    } else {
        fputs(text, stdout);
        fflush(stdout);
    }
}

void caught_signal(int sig)
{
    if (sig == SIGTERM)
        zorvd_status_set(shmptr, ZORVD_STATUS_STOP);
}

void setup_signals(void)
{
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    sigdelset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
}

// ==== main loop and shut-down ================================================================

int do_things(void)
{
    xlog(XLOG_DEBUG, "do_things: Enter\n");
    // A pass lasts a second, but a request written meanwhile is served at
    // once: the control client looks once a second and reports within two
    // only when the refresh starts at once.
    int s = ZORVD_STATUS_RUNNING;
    for (int tenth = 0; tenth < 10; tenth++) {
        xpause(100);
        s = zorvd_status_get(shmptr);
        if (s == ZORVD_STATUS_REFRESH || s == ZORVD_STATUS_RELOAD || s == ZORVD_STATUS_STOP)
            break;
    }
    if (s == ZORVD_STATUS_REFRESH || s == ZORVD_STATUS_RELOAD) {
        int rc = zorvd_refresh(s == ZORVD_STATUS_REFRESH, nullptr);
        if (zorvd_served_refresh_hook)
            zorvd_served_refresh_hook(s);
        // the client prints it: the operator who reloaded learns there
        // what the applied configuration left out (users files that did not
        // load, database profiles that wait for a restart)
        std::string notice;
        if (rc == 0) {
            for (char *part : {connector_users_failures(), server_refresh_restart_notice()}) {
                notice += part ? part : "";
                zorv_free(part);
            }
        }
        zorvd_refresh_notice_set(shmptr, notice.c_str());
        zorvd_refresh_result_set(shmptr, rc == 0 ? ZORVD_REFRESH_APPLIED : ZORVD_REFRESH_REFUSED);
        // only the request served goes back to running: a stop or another
        // refresh written meanwhile is seen at the next pass
        zorvd_status_cas(shmptr, s, ZORVD_STATUS_RUNNING);
    } else if (s == ZORVD_STATUS_STOP) {
        return -1;
    }
    long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
    const auto pass_start = std::chrono::steady_clock::now();
    // a sweep that gave way to a control request goes on where it stopped,
    // whatever the interval says
    if (sweep_at < 0 && ++expire_counter >= interval) {
        expire_counter = 0;
        sweep_at = 0;
    }
    if (sweep_at >= 0) {
        const bool whole = give_ways_in_a_row >= kGiveWaysBeforeWholeSweep;
        if (whole)
            xlog(XLOG_WARNING,
                 "do_things: the expiry sweep gave way to control requests %d passes in a "
                 "row; this pass runs it to its end first\n",
                 give_ways_in_a_row);
        sweep_whole(whole ? 1 : 0);
        bool skip = __atomic_load_n(&no_expire, __ATOMIC_RELAXED);
        bool gave_way = false;
        while (sweep_at < (int)std::size(kSweepSteps)) {
            const SweepStep &step = kSweepSteps[sweep_at];
            if (step.unless_no_expire && skip) {
                sweep_at++;
                continue;
            }
            if (sweep_give_way()) {
                gave_way = true;
                break;
            }
            sweep_step_begin();
            timed_step(step.name, step.run);
            // A step that gave way before its end is run again by the next
            // pass; one that ran to its end is not, whatever came meanwhile.
            if (sweep_step_gave_way()) {
                gave_way = true;
                break;
            }
            sweep_at++;
        }
        sweep_whole(0);
        if (gave_way) {
            give_ways_in_a_row++;
        } else {
            give_ways_in_a_row = 0;
            sweep_at = -1;
        }
    }
    if (sweep_at < 0 || !sweep_give_way()) {
        run_step("scts_db_trim", scts_db_trim);
        run_step("logserver_flush", logserver_flush);
    }
    note_if_slow("the pass", std::chrono::steady_clock::now() - pass_start);
    return 0;
}

void cleanup2(void)
{
    dynconf3_destroy();
    qap_options_shutdown();
    db_clear_registrars();
    list_clear_registrars();
    satpools_free();
    periodic_clear();
    zorv_free(zorvdir);
    zorvdir = nullptr;
    logserver_free();
    zorv_free(spooldir);
    spooldir = nullptr;
    xmlCleanupParser();
    wsp_shutdown();
    set_proc_cleanup();
}

void cleanup(void)
{
    // with PERSISTFILES 0 the queued entries are written to the message
    // store at the end, unless NOFLUSH; an import always writes them
    int flush = zorvdrunmode == ZORVD_MODE_IMPORTXML ||
                (persistfiles == 0 && dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0) == 0);
    connector_gentlecloseall(1, nullptr);
    kwstore_shutdown();
    merge_in_shutdown();
    connector_shutdown();
    connectorstate_shutdown();
    dlr_shutdown();
    plugin_stop_all();
    queues_flush(flush);
    satpools_shutdown();
    kwsessions_shutdown();
    // the queued balance changes are written while the pools still exist
    // and before the services stop: a database profile's credit service
    // takes them, and once stopped it would be passed over
    user_ops_shutdown();
    services_stop_all();
    qe_db_shutdown();
    orphans_cleanup();
    routelog_destroy();
    connectors_clear();
    plugin_shutdown();
    dns_destroy();
    pools_shutdown();
    db_destroy();
    connectors_release_all();
    zorvthread_shutdown();
    yxehelper_shutdown();
    zorvd_servername_clear();
    qe_seqno_shutdown();
    cmr_destroy();
    security_cleanup();
    routelist_shutdown();
    http_cleanup();
    filterlists_cleanup();
    dirinfo_clear();
    // a SIGTERM from now on finds no segment to write to
    signal(SIGTERM, SIG_IGN);
    // the closing line: an operator (or a watcher) tells a finished stop
    // from a crash by it
    if (zorvdrunmode == ZORVD_MODE_SERVER)
        xlog(XLOG_CRITICAL, "zorvd stopped\n");
    // "zorvd --stop" reports the server stopped once the segment is gone:
    // by then every line written so far must be in the log files
    logserver_flush();
    shm_destroy();
    smpp_cleanup();
    ucp_cleanup();
    merge_in_cleanup();
    connectorgroups_cleanup();
    ipaccess_cleanup();
    cleanup2();
    libevent_global_shutdown();
}

} // extern "C"

// ==== main ===================================================================================

#ifndef ZORVD_NO_MAIN

namespace {

// TIME_OFFSET counts minutes; the clock offset is in seconds. A value
// beyond what the offset can hold is cut to the largest one rather than
// wrapped into some other offset.
int time_offset_secs(long minutes)
{
    constexpr long most = INT_MAX / 60;
    if (minutes > most)
        minutes = most;
    if (minutes < -most)
        minutes = -most;
    return (int)(minutes * 60);
}

// One daemon per base directory: two on one directory would share its
// stores and spool and fight over the control segment (the one that fails
// would remove the other's segment, and --stop could no longer reach the
// survivor). The lock is taken before anything touches the directory's
// data or the segment (only the configuration is read before it, so that
// a directory without one still ends with 3), held by the open descriptor
// for the life of the process (the detached child inherits it; the
// parent's copy goes with the parent) and released by the system whatever
// way the process ends. Exec'd children do not inherit it.
bool lock_base_directory(void)
{
    std::string path = std::string(zorv_basedir()) + "/zorvd.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        printf("Server could not be started: cannot open the lock file %s (%s).\n",
               path.c_str(), strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK)
            printf("Server could not be started: another zorvd is running on the base "
                   "directory %s.\n",
                   zorv_basedir());
        else
            printf("Server could not be started: cannot lock %s (%s).\n", path.c_str(),
                   strerror(e));
        return false;
    }
    return true; // the descriptor stays open until the process ends
}

// The lines a failed connector creation adds to its problems: they
// conclude, they are no problems of their own.
bool concludes(const char *text)
{
    static const char *const prefixes[] = {"Could not create one or more connectors.",
                                           "zorvd: Not able to create connectors.",
                                           "connector_createone: removing incorrect connector"};
    for (const char *p : prefixes)
        if (strncmp(text, p, strlen(p)) == 0)
            return true;
    return false;
}

// The problems --verify reported: the WARNING and worse lines (its capture
// ends here).
int verify_problems(void)
{
    pbuf_t *lines = log_get_captured();
    int problems = 0;
    for (int i = 0; i < pbuf_size(lines); i++) {
        const char *text = (const char *)pbuf_getat(lines, i);
        if (text && !concludes(text))
            problems++;
    }
    pbuf_free(lines);
    return problems;
}

// The last line of --verify: its verdict and the count of its problems.
void print_verify_verdict(int rc, int problems)
{
    fflush(stdout);
    if (rc == 0 && problems == 0)
        printf("Configuration valid.\n");
    else if (problems == 0)
        printf("Configuration not valid, see the lines above.\n");
    else
        printf("Configuration %s, %d problem%s reported above.\n", rc == 0 ? "valid" : "not valid",
               problems, problems == 1 ? "" : "s");
    fflush(stdout);
}

// What main has set up before run, released again by end_early.
struct Early {
    bool options = false;
    bool conf = false;
    bool mysql = false;
};

int end_early(const Early &e, int code)
{
    fflush(stdout);
    if (e.mysql)
        mysql_server_end();
    if (e.conf)
        dynconf3_destroy();
    if (e.options)
        qap_options_shutdown();
    db_clear_registrars();
    zorv_free(spooldir);
    spooldir = nullptr;
    logserver_free();
    zorv_free(zorvdir);
    zorvdir = nullptr;
    list_clear_registrars();
    vbuf_cleanup();
    return code;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    signal(SIGPIPE, SIG_IGN);
    zorv_malloc_tune();
    tc_quiet_test_yields();
    // 1
    vbuf_init_cache();
    zorv_argc = argc;
    zorv_argv = argv;
    init_set_proc_title(argv, envp);
    // the copy: the title may overwrite the strings envp points at
    zorv_envp = environ;
    // 2
    {
        int level = xloglevel;
        xloglevel = -999;
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
        srandom((unsigned)time(nullptr));
        logserver_alloc();
        zorvdir = zorvdir_init();
        xloglevel = level;
    }
    Early early;
    // 3
    int first = get_options(argc, argv);
    if (first < argc) {
        fail_invalidoption("zorvd", argv[first]);
        printf("Server not started.\n");
        return end_early(early, 1);
    }
    // --verify checks a configuration that a daemon may be running on: its
    // lines go to standard output only, never into that daemon's log
    // files, and it counts the problems it reports
    const bool verify = zorvdrunmode == ZORVD_MODE_VERIFY;
    if (verify) {
        lognofiles = 1;
        log_capture();
    }
    // 4
    qap_init_options();
    early.options = true;
    // 5
    if (zorvdrunmode == ZORVD_MODE_VERSION) {
        print_program_info();
        return end_early(early, 0);
    }
    // 6
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dynconf3_init();
    early.conf = true;
    // message entries release their MMS through the MMS module
    mm1_init();
    dynconf3_t *dc3 = dynconf3_new();
    if (!dc3) {
        fprintf(stderr, "zorvd: the configuration under %s did not load\n", zorv_basedir());
        if (zorvdrunmode == ZORVD_MODE_STOP || zorvdrunmode == ZORVD_MODE_REFRESH ||
            zorvdrunmode == ZORVD_MODE_RELOAD)
            zorvd_control_hint(stderr);
        if (verify)
            print_verify_verdict(3, verify_problems());
        return end_early(early, 3);
    }
    if (zorvdrunmode == ZORVD_MODE_SERVER && !lock_base_directory()) {
        dynconf3_discard(dc3);
        return end_early(early, 1);
    }
    // 7
    persistfiles = dynconf3_get_long_value(dc3, CONF_PERSISTFILES, 1) > 0;
    connectorqueue_set_persistfiles(persistfiles);
    persistdlrs = dynconf3_get_long_value(dc3, CONF_PERSISTDLRS, persistfiles) > 0;
    if (!loglevelfromcmd)
        log_setlevels(dc3, 0, 1);
    set_time_offset(time_offset_secs(dynconf3_get_long_value(dc3, CONF_TIME_OFFSET, 0)));
    mysql_server_init(0, nullptr, nullptr);
    early.mysql = true;
    // 8
    spooldir = spooldir_init(dc3);
    if (!spooldir) {
        printf("Invalid spool directory: (missing, bad permissions, etc)\n");
        if (verify)
            print_verify_verdict(1, verify_problems());
        dynconf3_discard(dc3);
        return end_early(early, 1);
    }
    // 9
    shmkey = (int)dynconf3_get_long_value(dc3, CONF_SHMKEY, 0);
    switch (zorvdrunmode) {
    case ZORVD_MODE_STOP: {
        int rc = zorvd_signal_stop();
        dynconf3_discard(dc3);
        return end_early(early, rc);
    }
    case ZORVD_MODE_REFRESH:
    case ZORVD_MODE_RELOAD: {
        int rc = zorvd_signal_refresh(zorvdrunmode == ZORVD_MODE_REFRESH) != 0 ? 1 : 0;
        dynconf3_discard(dc3);
        return end_early(early, rc);
    }
    case ZORVD_MODE_SERVER:
        shmptr = shm_create(shmkey, SHM_SIZE, 1);
        if (!shmptr) {
            printf("Server could not be started. Is it already running?\n");
            printf("Permission denied to shared memory segment with key=0x%08x.\n",
                   (unsigned)(shmkey ? shmkey : SHM_DEFAULT_KEY));
            printf("Display existing segments with \"ipcs -m\".\n");
            dynconf3_discard(dc3);
            return end_early(early, 1);
        }
        // a segment left behind by an earlier daemon may hold anything
        zorvd_status_set(shmptr, ZORVD_STATUS_NEW);
        zorvd_refresh_result_set(shmptr, ZORVD_REFRESH_APPLIED);
        break;
    default:
        keeptty = 1;
        break;
    }
    // 10
    connector_init();
    connectorin_install_hooks();
    qe_db_install_hooks();
    connectorout_install_hooks();
    connectorserve_install_hooks();
    {
        connectorretry_routing_t routing{connector_route2, connector_follow_redirect};
        connectorretry_install_hooks(&routing);
        connectorthread_hooks_t h;
        connectorthread_get_hooks(&h);
        h.doroute2 = connector_doroute2;
        connectorthread_set_hooks(&h);
        proxy_install_hooks();
        connectoraccept_install_hooks();
        csm_install_hooks();
    }
    zorvthread_init();
    // 11
    if (!keeptty)
        disconnect_tty();
    // 12
    curl_global_init(CURL_GLOBAL_ALL);
    services_init();
    // 13
    int rc = run(dc3);
    const int problems = verify ? verify_problems() : 0;
    cleanup();
    if (startlock) {
        connector_set_startlock(nullptr);
        mutex_destroy(startlock);
        startlock = nullptr;
    }
    connector_totalqueuesize_clear();
    services_cleanup();
    curl_global_cleanup();
    for (;;) {
        pid_t pid = waitpid(0, nullptr, 0);
        if (pid > 0 || (pid < 0 && errno == EINTR))
            continue;
        break;
    }
    vbuf_cleanup();
    mysql_server_end();
    // the library's finalisation waits for every close, also one the
    // cluster's shut-down had to leave blocked: the daemon must still end
    if (cvn_closes_left_open() == 0)
        nng_fini();
    else
        xlog(XLOG_WARNING, "%s: %d socket close(s) still blocked, socket library not finalised\n",
             "zorvd", cvn_closes_left_open());
    if (verify)
        print_verify_verdict(rc, problems);
    fflush(stdout);
    return rc;
}

#endif
