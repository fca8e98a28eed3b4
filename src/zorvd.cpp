// The gateway daemon. For now it only answers for its version: the
// start-up sequence joins as the modules it drives land.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "vbuf.h"

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-help") || !strcmp(a, "-h")) {
            printf("usage: zorvd [--version] [--fg]\n");
            return 0;
        }
    }
    vbuf_init_cache();
    printf("zorvd version %s\n", ZORV_VERSION);
    vbuf_cleanup();
    return 0;
}
