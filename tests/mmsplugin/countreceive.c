/* A shared-library plugin for the daemon's end-to-end tests: every
 * before_receive call writes one line naming the entry's destination and
 * message type to the general log, where the test counts them; the entry
 * always goes on. */
#include "plugintype.h"

void xlog(int flags, const char *fmt, ...);
const char *qe_option_get(const struct QE *qe, int key);

#define KEY_DESTADDR 8
#define KEY_MSGTYPE 25

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    (void)response;
    const char *to = request->qe ? qe_option_get(request->qe, KEY_DESTADDR) : 0;
    const char *type = request->qe ? qe_option_get(request->qe, KEY_MSGTYPE) : 0;
    xlog(4, "countreceive: before_receive to %s type %s\n", to ? to : "-", type ? type : "-");
    return 0;
}
