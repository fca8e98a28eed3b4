// The gateway daemon. The start-up sequence grows as the modules it drives
// land: today it reads and checks the configuration, opens the log files
// and the spool directory, and ends, since no connector can run yet.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "confutils.h"
#include "db.h"
#include "dynconf3.h"
#include "avl-pellan.h"
#include "list.h"
#include "ll.h"
#include "memory.h"
#include "log.h"
#include "mm1.h"
#include "mysql.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"
#include "version.h"
#include "wsp.h"

namespace {

void usage(void)
{
    printf("usage: zorvd [--help] [--version] [--fg] [--debug] [--debug2]\n");
}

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

} // namespace

int main(int argc, char **argv, char **envp)
{
    signal(SIGPIPE, SIG_IGN);
    vbuf_init_cache();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    // the one database driver, known before the configuration is read
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    zorv_envp = envp;

    int debug = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] == '-' && a[1] == '-')
            a++;
        if (!strcmp(a, "-help") || !strcmp(a, "-h")) {
            usage();
            return 0;
        }
        if (!strcmp(a, "-version") || !strcmp(a, "-v")) {
            char v[VERSION_TEXT_SIZE];
            printf("zorvd %s (%s)\n", version_get(v, nullptr), version_getos());
            return 0;
        }
        if (!strcmp(a, "-debug"))
            debug = XLOG_DEBUG;
        else if (!strcmp(a, "-debug2"))
            debug = XLOG_DEBUG2;
        else if (strcmp(a, "-fg") != 0 && strcmp(a, "-nostdout") != 0) {
            fprintf(stderr, "zorvd: unknown option `%s'\n", argv[i]);
            usage();
            return 1;
        }
    }

    logserver_alloc();
    zorvdir = zorvdir_init();
    qap_init_options();
    // message entries release their MMS through the MMS module
    mm1_init();
    dynconf3_init();
    if (debug) {
        xloglevel = cc_loglevel = dlr_loglevel = debug;
        logstdout = 1;
    }
    dynconf3_t *conf = dynconf3_new();
    if (!conf) {
        fprintf(stderr, "zorvd: the configuration under %s did not load\n", zorv_basedir());
        return 3;
    }
    // The clock offset first: the log takes its rotation mark from the
    // first line written once the rotation values are known, and that mark
    // must lie on the shifted clock.
    set_time_offset(time_offset_secs(dynconf3_get_long_value(conf, CONF_TIME_OFFSET, 0)));
    logserver_initvalues(conf);
    log_update_rotate_values(conf);
    log_setlevels(conf, debug != 0, 1);
    char *spool = spooldir_init(conf);
    if (!spool) {
        fprintf(stderr, "zorvd: the spool directory is not usable\n");
        dynconf3_discard(conf);
        return 1;
    }
    spooldir = spool; // every store opens its files below it
    vbuf_t *pin = nullptr;
    dynconf3_get_string_value(conf, CONF_WAP_PROV_USERPIN, &pin);
    wsp_set_userpin(vbuf_tostring(pin));
    vbuf_destroy(pin);
    dynconf3_use(conf);

    char v[VERSION_TEXT_SIZE];
    xlog(XLOG_INFO, "zorvd running (version %s, %s)\n", version_get(v, nullptr), version_getos());
    printf("zorvd %s: configuration of %s loaded, logs in place, spool %s\n", v, zorv_basedir(),
           spool);
    printf("zorvd: no connector can run in this build yet; stopping\n");
    xlog(XLOG_INFO, "%s: stopping, no connector can run in this build yet\n", "main");

    spooldir = nullptr;
    zorv_free(spool);
    dynconf3_destroy();
    qap_options_shutdown();
    logserver_free();
    zorv_free(zorvdir);
    zorvdir = nullptr;
    list_clear_registrars();
    db_clear_registrars();
    vbuf_cleanup();
    return 0;
}
