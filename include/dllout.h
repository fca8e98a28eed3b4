/* Shared-library loading (counted, under one lock) and the
 * library-driven connector: a connector whose protocol is encoded and
 * decoded by a driver library, while the gateway keeps the queue, the
 * retries, throttling, reports and logging.
 *
 * This header is read by driver libraries written in C: the types below
 * are plain C, and the functions are the gateway's C interface (the daemon
 * exports its symbols, so a driver may call them back).
 *
 * Threads: each instance runs dll_serve on its own worker and owns its
 * argument block and its driver and transport data; the driver table and
 * the library handle are shared and only read after binding. The
 * framework's tests answer the connector framework's calls with the doubles
 * of tests/support/doubles/neighbours.cpp. */
#ifndef ZORV_DLLOUT_H
#define ZORV_DLLOUT_H

#include "pbuf.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorthread_t;
struct connectorchild_t;
struct message_t;
struct QE;

/* Status of a driver function or transport call: done; the request in
 * vbuf is to be written and the answer read, then the function is called
 * again; failure, the connection is to be closed. Any other value ends
 * the dialog with that value. */
#define DLL_STATUS_DONE 0
#define DLL_STATUS_EXCHANGE 1
#define DLL_STATUS_FAILED 2

/* the flags of driver_setup's result (bit 0, own transport, is
 * DLL_FLAG_OWN_TRANSPORT of connector.h) */
#define DLL_DRIVER_OWN_TRANSPORT 0x1
#define DLL_DRIVER_COUNT_ONLY 0x2   /* a sent entry is only counted */
#define DLL_DRIVER_NO_EVENT_LOG 0x4 /* no connector event log lines */
#define DLL_DRIVER_NO_UNPACK 0x8    /* the driver reads the entry itself */

/* dll_encoder_arg_t.flags */
#define DLL_ARG_STOP_ON_TERMINATE 0x1 /* the dialog ends when the instance terminates */
#define DLL_ARG_HOLD 0x2              /* the connector is (to be) held */
#define DLL_ARG_IGNORE_STATUS 0x4     /* any transport status counts as success */

/* HTTP details a driver may pass with a block to write. */
typedef struct dll_http_request_t {
    int protocol;    /* 0 the default; 10 or 11 forces HTTP/1.0 or 1.1 */
    int contenttype; /* an http_contenttype_t; -1 none */
    vbuf_t *urldata; /* appended to the connector's URL */
    vbuf_t *headers; /* extra request header lines */
} dll_http_request_t;

/* The argument of every driver function. Buffers marked "may be NULL"
 * are made by whoever fills them (vbuf_create); the others always exist. */
typedef struct dll_encoder_arg_t {
    int first;                   /* 1 on the first call of a dialog, 0 when decoding */
    int smscop;                  /* operation; for HTTP 2 POST, 3 POST form, else GET */
    vbuf_t *vbuf;                /* the request written; the answer read */
    struct message_t *message;   /* the message being sent; NULL when none */
    struct QE *qe;               /* the entry being sent; NULL when none */
    struct connectorthread_t *ct;
    int flags;                   /* DLL_ARG_ */
    char *username, *password;   /* owned; from a URL handler; NULL when none */
    int error;                   /* error of the last exchange (HTTP: its status) */
    int forceclose;              /* the connection is to be closed after the exchange */
    int timeout;                 /* read time-out in seconds; 0 the transport's default */
    vbuf_t *receipt;             /* the message-centre id of the message just sent */
    pbuf_t *dlrs;                /* message_t reports, owned */
    pbuf_t *vrp_dlrs;            /* dlrinfo_t reports, not owned */
    pbuf_t *messages;            /* received message_t, owned */
    pbuf_t *qes;                 /* entries decoded by a URL handler, not owned */
    vbuf_t *errortext;           /* text of a failed send; may be NULL */
    dll_http_request_t *httpdata;
    vbuf_t *outbuf;              /* for the driver's own use */
} dll_encoder_arg_t;

dll_encoder_arg_t *dll_encoder_arg_create(void);
void dll_encoder_arg_free(dll_encoder_arg_t *arg);
/* before each dialog and each transport read: empties vbuf, outbuf and
 * receipt and resets the HTTP details */
void dll_encoder_arg_init(dll_encoder_arg_t *arg);
dll_http_request_t *dll_http_request_create(void);
void dll_http_request_free(dll_http_request_t *data);

/* Opens a shared library, shared between its users and counted: every
 * open of one file gives the same loader handle (for dlsym). NULL on
 * failure, with dlerror() giving the loader's error text. */
void *dll_open(const char *file);
/* dll_open with the library's symbols made visible to later libraries
 * (global 1) or kept to it (0) */
void *dll_open2(const char *file, int global);
/* Drops one use; the last unloads the library, once no call counted by
 * dll_call_begin runs in it any more (it waits for them). NULL allowed. */
void dll_close(void *handle);
/* A call into the library starts (1), or the handle is not open (0, and
 * no dll_call_end follows); a caller calls no close between the two. */
int dll_call_begin(void *handle);
void dll_call_end(void *handle);
/* the uses of an open handle, 0 when it is not open */
int dll_uses_of(void *handle);
int dll_vrp_open(struct connector_t *connector, const char *script, const char *configuration);
/* One function of an external-process driver: its status, -1 without a
 * reply. */
int dll_vrp_call(struct connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);
/* the connector operations of a library-driven connector */
void dll_func_setup(struct connector_t *connector);
/* the worker of one instance; returns when the instance ends */
int dll_serve(struct connectorthread_t *ct);
/* Calls one driver function (nothing, 0, when the driver lacks it). */
int dll_call_func(struct connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first);
/* One driver function with its transport cycles: its last status;
 * *forceclose and *error (either may be NULL) what the exchanges asked. */
int dll_dialog(struct connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose,
               int *error);
/* logs out when connected and disconnects; 0 */
int dll_logout(struct connectorthread_t *ct);
/* the poll for received messages and reports (arg: the worker's argument) */
int dll_poll(struct connectorthread_t *ct, void *arg);
/* the start and end of an instance's driver session */
void dll_protodriver_init(dll_encoder_arg_t *arg);
void dll_protodriver_free(dll_encoder_arg_t *arg);
/* Takes what a driver returned: the receipt of the entry sent, reports,
 * received messages (each reported back through function 32). */
void dll_handle_incoming(struct connectorchild_t *cc, dll_encoder_arg_t *arg);
/* Hands one received message to the instance's connector: 0, or 2 when it
 * was not taken (the message stays the caller's). The message's status is
 * the result, and its id the new entry's id when taken. */
int dll_dohandle_message(struct message_t *message, struct connectorchild_t *cc);

ZORV_END_DECLS

#endif
