// A program of the file tools' link set (zorvfileset), linked with the
// program clock wrapped (--wrap=xgettime) so that the small logger's time
// stamp can be checked at a chosen time.
//   filetools secs msecs [debug]
// prints the stamp, the protocol, state and type names, a configuration
// value read with default 30, and two log lines (INFO, DEBUG); with
// "debug" the log level is raised first, as a tool's debug option does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "connector.h"
#include "connectorutil.h"
#include "dynconf3.h"
#include "log.h"

namespace {
time_t fixed_secs;
int fixed_msecs;
} // namespace

extern "C" void __wrap_xgettime(time_t *secs, int *msecs)
{
    if (secs)
        *secs = fixed_secs;
    if (msecs)
        *msecs = fixed_msecs;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    fixed_secs = (time_t)strtoll(argv[1], nullptr, 10);
    fixed_msecs = atoi(argv[2]);
    if (argc > 3 && strcmp(argv[3], "debug") == 0)
        xloglevel = XLOG_DEBUG;
    char stamp[LOG_STAMP_SIZE];
    time_t now = 0;
    int n = log_gettime(stamp, &now);
    printf("stamp %s %d %lld\n", stamp, n, (long long)now);
    for (int p = -1; p <= 21; p++)
        printf("protocol %d %s\n", p, connector_getprotocolstr(p));
    for (int s = -1; s <= 9; s++)
        printf("state %d [%s]\n", s, connector_getstatestr(s));
    for (int t = 0; t <= 3; t++)
        printf("type %d %s\n", t, connector_gettypestr(t));
    printf("long %ld\n", dynconf3_get_long_value(nullptr, (conf_name_t)0, 30));
    fflush(stdout);
    xlog(XLOG_INFO | LOGFAC_PDU, "info line\n");
    xlog(XLOG_DEBUG, "debug line\n");
    return 0;
}
