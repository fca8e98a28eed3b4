/* A shared-library plugin for the daemon's end-to-end tests: before_receive
 * lets a message in or refuses it by the last digit of its DESTADDR:
 *   1  passes (0)
 *   2  refuses with 42 and a message holding a line feed and a quote
 *   3  answers -1, error code 33 and a message
 *   4  refuses with 7 and no message
 * any other digit passes. It calls the daemon back (qe_option_get). */
#include <stdlib.h>
#include <string.h>

#include "plugintype.h"

const char *qe_option_get(const struct QE *qe, int key);

#define KEY_DESTADDR 8

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    const char *to = request->qe ? qe_option_get(request->qe, KEY_DESTADDR) : NULL;
    size_t n = to ? strlen(to) : 0;
    switch (n ? to[n - 1] : '1') {
    case '2':
        response->errorcode = 42;
        response->errormessage = strdup("no route\n\"here\"");
        return 42;
    case '3':
        response->errorcode = 33;
        response->errormessage = strdup("negative");
        return -1;
    case '4':
        response->errorcode = 7;
        return 7;
    default:
        return 0;
    }
}
