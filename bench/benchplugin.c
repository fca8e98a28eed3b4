/* The plugin the host's bench calls: before_send goes on at once. */
struct pluginrequest_t;
struct pluginresponse_t;

int before_send(void *config, struct pluginrequest_t *request, struct pluginresponse_t *response)
{
    (void)config;
    (void)request;
    (void)response;
    return 0;
}
