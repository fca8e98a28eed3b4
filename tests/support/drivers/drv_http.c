/* A driver library without transport functions: its flags come from the
 * configuration text (a number; none gives 0), and it encodes logins and
 * messages only. */
#include <stdlib.h>

struct connector_t;
struct connectorchild_t;
struct dll_encoder_arg_t;

int driver_setup(const char *config, struct connector_t *connector)
{
    (void)connector;
    return config ? atoi(config) : 0;
}

int driver_encodelogin(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 27;
}

int driver_encodemessage(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 28;
}
