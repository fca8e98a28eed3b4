/* A driver library with its own transport: driver_setup returns flag 0x1
 * and every entry point is there. Each function returns its driver
 * function number, so that a test can tell which one the table holds. */
#include <string.h>

struct connector_t;
struct connectorchild_t;
struct dll_encoder_arg_t;
struct vbuf_t;

/* Zeroed at load, and the copy in driver_setup stops one byte short of the end, so the text here
   stays terminated however long the configuration is. */
static char last_config[64];

/* Hands out the static buffer itself, not a copy: the caller must not free it, and a later
   driver_setup changes the text behind a pointer already held. */
const char *drv_config(void)
{
    return last_config;
}

int driver_setup(const char *config, struct connector_t *connector)
{
    (void)connector;
    /* Copies at most 63 bytes, so a text of 70 characters keeps its first 63. strncpy fills the
       rest with zeros, which leaves no tail of a longer earlier text. A null config is stored as
       "(none)" to tell it from an empty one. */
    strncpy(last_config, config ? config : "(none)", sizeof last_config - 1);
    return 0x1;
}

int driver_shutdown(struct connector_t *connector)
{
    (void)connector;
    return 1;
}

int driver_init(struct connectorchild_t *cc)
{
    (void)cc;
    return 26;
}

int driver_free(struct connectorchild_t *cc)
{
    (void)cc;
    return 2;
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

int driver_encodepoll(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 29;
}

int driver_encodelogout(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 30;
}

int driver_setmessagestatus(struct connectorchild_t *cc, void *message, int status)
{
    (void)cc;
    (void)message;
    (void)status;
    return 31;
}

int transport_init(struct connectorchild_t *cc)
{
    (void)cc;
    return 33;
}

int transport_free(struct connectorchild_t *cc)
{
    (void)cc;
    return 34;
}

int transport_write(struct connectorchild_t *cc, struct vbuf_t *v)
{
    (void)cc;
    (void)v;
    return 35;
}

int transport_write2(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 36;
}

/* Leaves forceclose and error as the caller set them. */
int transport_read(struct connectorchild_t *cc, struct vbuf_t *v, int *forceclose, int *error)
{
    (void)cc;
    (void)v;
    (void)forceclose;
    (void)error;
    return 37;
}

int transport_read2(struct connectorchild_t *cc, struct dll_encoder_arg_t *arg)
{
    (void)cc;
    (void)arg;
    return 38;
}
