/* A shared-library plugin for the daemon's end-to-end tests: before_receive
 * takes 300 ms over each message (a slow check that does not pass through
 * the daemon's waits), then writes the monotonic clock's milliseconds at
 * its end to the general log as "slowreceive: done at <ms> ms", and lets
 * the message in. It calls the daemon back (xlog). */
#include <time.h>

#include "plugintype.h"

void xlog(int flags, const char *fmt, ...);

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    (void)request;
    (void)response;
    struct timespec left = {0, 300 * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    xlog(4, "slowreceive: done at %lld ms\n",
         (long long)now.tv_sec * 1000 + (long long)now.tv_nsec / 1000000);
    return 0;
}
