/* A shared-library plugin with before_receive only: a call of any other
 * hook goes on without reaching it. */
#include "plugintype.h"

int before_receive(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    (void)request;
    (void)response;
    return 5;
}
