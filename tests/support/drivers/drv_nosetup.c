/* A library that is no driver: it lacks driver_setup. */
struct connectorchild_t;
struct dll_encoder_arg_t;

int driver_encodelogin(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 27;
}
