/* A shared-library plugin for the daemon's end-to-end tests.
 *
 * after_dlr takes its time over an intermediate report (status 10,
 * relayed) of a message to a destination of ten digits or more, as many
 * milliseconds as the destination's last four digits say ("4917000500":
 * 500 ms), while the report's record is held, and writes "slowreport:
 * holding <dest>" to its standard error as it begins (the general log is
 * written out only once a second); every other report passes at once. It
 * calls the daemon back (qe_option_get).
 *
 * before_dlr, which runs on the reader of each receipt before the receipt
 * is searched for, takes 10 ms over a receipt whose destination begins
 * with 49169: a reader slower than a centre that writes a few hundred
 * receipts at once. Every other receipt passes at once. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dlrtype.h"
#include "plugintype.h"
#include "qap.h"

const char *qe_option_get(const struct QE *qe, int key);

static void sleep_ms(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

int after_dlr(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    (void)response;
    if (!request || !request->qe || request->result != 10)
        return 0;
    const char *dest = qe_option_get(request->qe, QAP_OPTION_DESTADDR);
    size_t n = dest ? strlen(dest) : 0;
    if (n < 10)
        return 0;
    long ms = 0;
    for (size_t i = n - 4; i < n; i++) {
        if (dest[i] < '0' || dest[i] > '9')
            return 0;
        ms = ms * 10 + (dest[i] - '0');
    }
    fprintf(stderr, "slowreport: holding %s for %ld ms\n", dest, ms);
    sleep_ms(ms);
    return 0;
}

int before_dlr(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    (void)response;
    if (!request || !request->dlrinfo)
        return 0;
    const vbuf_t *dest = &request->dlrinfo->destaddr;
    if (!dest->ptr || dest->len < 5 || memcmp(dest->ptr, "49169", 5) != 0)
        return 0;
    sleep_ms(10);
    return 0;
}
