/* The gateway's end of one conversation with one external server process:
 * a pair socket listening on a fresh abstract address, the server program
 * started as a child that dials it, requests with a bounded wait for the
 * reply, and the kill and reap of a server that stops answering.
 *
 * A client is used by one thread at a time. Only the started child may
 * connect: the pre-add pipe notification closes every pipe whose peer
 * process is another one. Log lines go to the file vrp.<name>. */
#ifndef ZORV_VRP_CLIENT_H
#define ZORV_VRP_CLIENT_H

#include <stdint.h>
#include <sys/types.h>

#include <nng/nng.h>

#include "vbuftype.h"
#include "vrp.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct QE;

/* How long a request waits for its reply, and a started server for its
 * greeting, before the server is killed; how long EXIT waits for the
 * server to end before it is killed. */
#define VRP_REPLY_TIMEOUT_MS 20000
#define VRP_EXIT_TIMEOUT_MS 20000

typedef struct vrp_client_t {
    int loglevel; /* the highest level the client writes */
    vbuf_t name;  /* names the file vrp.<name>; "/" replaced by "-" */
    vbuf_t server;   /* the server program */
    vbuf_t url;      /* "abstract://" and a decimal number */
    nng_socket socket;
    int pid;         /* the running server, 0 for none; atomic: the pipe
                        notification reads it on the socket's thread */
    int starting;    /* atomic: a fork is under way, pid not yet known */
    uint64_t function_mask; /* from the server's greeting */
    nng_aio *read_aio;
    nng_msg *read_msg;
    vbuf_t filename; /* the file the server is to load */
    int walk;        /* LOG_WALK_PLUGINS or LOG_WALK_URLHANDLER_POOLS */
    int refused;     /* atomic: pipes closed because another process dialled */
} vrp_client_t;

/* NULL when the socket cannot be set up. Neither creation nor free start
 * or stop a server: owners send VRP_CMD_EXIT before vrp_client_free. */
vrp_client_t *vrp_client_create(const char *server, const char *name, const char *filename);
void vrp_client_free(vrp_client_t *client);
/* which rotation walk names the client's file (default LOG_WALK_PLUGINS) */
void vrp_client_set_walk(vrp_client_t *client, int walk);
/* 1 for NULL; reaps a dead server, starts one when none runs: 0 when a
 * server runs and greeted, else the start's result */
int vrp_start(vrp_client_t *client);
/* Sends one request and waits for its reply when the command expects one:
 * 0, or a failure number (1 without a reply, a reply's non-zero status, a
 * failed start's result). The reply, when response is given, is the
 * caller's (vrp_data_free). */
int vrp_cmd(vrp_client_t *client, vrp_data_t *data, vrp_data_t **response);
/* one message received within the reply time and decoded, or NULL (a
 * server that sent nothing is killed and reaped) */
vrp_data_t *vrp_client_recv(vrp_client_t *client);
/* wait: block until the server has exited (bounded by the EXIT time, then
 * SIGKILL); else only collect one that already has */
void vrp_reap_if_dead(vrp_client_t *client, int wait);
int vrp_start_server_if_not_running(vrp_client_t *client, vrp_cmd_t cmd);
/* the "qe" member built from an entry's options, added to the CBOR map
 * (a cbor_item_t *); its log text appended to logmsg. false on failure. */
int vrp_cbor_add_qe(struct QE *qe, void *map, vbuf_t *logmsg);

ZORV_END_DECLS

#endif
