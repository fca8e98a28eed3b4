/* The message exchanged with external server processes (plugins, URL
 * handlers and drivers run outside the daemon): the record, the named
 * values that carry its nested data, its CBOR form in both directions, the
 * JSON-style text logged beside every message, and sending one message on
 * a pair socket.
 *
 * The codec keeps no shared state: a message belongs to the thread that
 * builds or receives it. */
#ifndef ZORV_VRP_H
#define ZORV_VRP_H

#include <stddef.h>
#include <stdint.h>

#include <nng/nng.h>

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct QE;

/* The command of a message (the wire member "cmd"). Replies are the next
 * message received after a request; their numbers are a convention for
 * servers and never checked. */
typedef enum vrp_cmd_t {
    VRP_CMD_NOOP = 0,
    VRP_CMD_ALIVE = 1,
    VRP_CMD_EXIT = 2,
    VRP_CMD_HELLO_WORLD = 3,
    VRP_CMD_CALL = 4,
    VRP_CMD_CALL_RESP = 5,
    VRP_CMD_CALL_URL_HANDLER = 6,
    VRP_CMD_CALL_URL_HANDLER_RESP = 7,
    VRP_CMD_CALL_CREATE_CONFIG = 8,
    VRP_CMD_CALL_CREATE_CONFIG_RESP = 9,
    VRP_CMD_CALL_DRIVER_INIT = 10,
    VRP_CMD_CALL_DRIVER_INIT_RESP = 11,
    VRP_CMD_CALL_DLL_FUNC = 12,
    VRP_CMD_CALL_DLL_FUNC_RESP = 13,
    /* a peer may send any number: the type holds every int */
    VRP_CMD_INT_RANGE = 0x7fffffff
} vrp_cmd_t;

typedef enum vrp_type_t {
    VRP_TYPE_NONE = 0,
    VRP_TYPE_STRING = 1,
    VRP_TYPE_INT64 = 2,
    VRP_TYPE_ARRAY = 3,
    VRP_TYPE_MAP = 4
} vrp_type_t;

/* One value with a name. values holds the elements of an ARRAY or the
 * members of a MAP and owns them. */
typedef struct vrp_named_value_t {
    vrp_type_t valuetype;
    vbuf_t key;      /* empty for array elements */
    int64_t int64value;
    vbuf_t strvalue; /* any bytes, with their length */
    pbuf_t values;
} vrp_named_value_t;

/* One message. Every list (pbuf_t of vrp_named_value_t) owns its values
 * and is NULL until its first value. */
typedef struct vrp_data_t {
    vrp_cmd_t cmd;
    int status; /* of a reply: 0 success */
    vbuf_t filename, function_name;
    uint64_t function_mask; /* bit n: plugin function n is offered */
    int32_t result;
    int error_code;
    vbuf_t error_message;
    pbuf_t *connectors;
    vbuf_t plugin_arg, route, route_data, tpdu;
    vrp_named_value_t *dbprofile; /* a MAP, or NULL */
    pbuf_t *connector;
    struct QE *qe_client; /* outgoing only, borrowed */
    pbuf_t *qe_server;    /* the decoded "qe" */
    pbuf_t *dlrinfo, *groups, *args;
    vbuf_t *logmsg; /* filled while the message is encoded or decoded */
} vrp_data_t;

/* messages */
vrp_data_t *vrp_data_create(vrp_cmd_t cmd);
void vrp_data_free(vrp_data_t *data); /* NULL ignored; qe_client stays */
/* The CBOR encoding in a new buffer (free with free()) and its size, or
 * NULL when a part cannot be encoded; fills data->logmsg either way. The
 * client's loglevel decides whether "connectors" is logged (6 and up). */
unsigned char *vrp_serialize(vrp_data_t *data, size_t *size, int loglevel);
/* a new message, or NULL when the bytes are not one CBOR map */
vrp_data_t *vrp_deserialize(const unsigned char *bytes, size_t length);
/* serialises and sends one message with a blocking send; a message that
 * cannot be encoded is not sent */
void vrp_send(nng_socket socket, vrp_data_t *data, int loglevel);

/* named values */
vrp_named_value_t *vrp_named_value_create(void);
/* NULL when text is NULL or starts with a zero byte; length < 0: up to the
 * NUL */
vrp_named_value_t *vrp_named_value_create_string(const char *key, const char *text, int length);
vrp_named_value_t *vrp_named_value_create_int(const char *key, int64_t value);
/* a STRING of the value printed with two decimals */
vrp_named_value_t *vrp_named_value_create_decimal(const char *key, double value);
vrp_named_value_t *vrp_named_value_create_array(const char *key, int keylength);
vrp_named_value_t *vrp_named_value_create_map(const char *key, int keylength);
void vrp_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t value);
int vrp_named_value_match_key(const vrp_named_value_t *value, const char *key);
void vrp_named_value_free(void *value); /* NULL ignored */
int64_t vrp_named_value_get_int(const vrp_named_value_t *value, int64_t defval);
/* the member of a list (or MAP value's members) with the key, or NULL */
vrp_named_value_t *vrp_named_value_find(const pbuf_t *list, const char *key);
/* the list is created on first use; a NULL value is ignored */
void vrp_append_pair(pbuf_t **list, vrp_named_value_t *value);
/* appends an ARRAY or MAP only when it holds something, else frees it */
void vrp_append_list(pbuf_t **list, vrp_named_value_t *value);
void vrp_append_int(pbuf_t **list, const char *key, int keylength, int64_t value);
void vrp_append_string(pbuf_t **list, const char *key, int keylength, const char *text,
                       int length);
/* a new list in the codec's form (room for 4, owning its values) */
pbuf_t *vrp_list_create(void);
vbuf_t *vrp_create_logmsg(void);

ZORV_END_DECLS

#endif
