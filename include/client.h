/* The connection layer of the management tools (zorvclient, zorvsend,
 * zorvstat): their settings file client.cfg, one TCP connection to a
 * server held the way the daemon holds one (a connector, its instance and,
 * for SMPP, a session context), the log-on in the chosen protocol and the
 * log-off. One connection per process; the state below is the process's.
 *
 * Each tool defines get_options(argc, argv): it parses the tool's options
 * into this state and its own, and returns the index of the first argument
 * that is not an option, or -1 for a command line it rejects. */
#ifndef ZORV_CLIENT_H
#define ZORV_CLIENT_H

#include "io.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;
struct connectorthread_t;

/* client_init's results: the tool exits with the negated code */
#define CLIENT_ERR_LOGIN_MISSING -1 /* user name or password missing */
#define CLIENT_ERR_HOST_MISSING -2  /* host or port missing */
#define CLIENT_ERR_CONNECT -3       /* connection failed */
#define CLIENT_ERR_CONFIG -4        /* settings file unreadable, command line rejected */
#define CLIENT_ERR_LOGON -5         /* log-on refused or not answered */
#define CLIENT_ERR_PROTOCOL -6      /* protocol not supported (or not built) */

extern char *client_host;
extern vbuf_t client_port;
extern char *client_username;
extern char *client_password;
extern int client_protocol; /* a protocol_t; 0 becomes QAP */
/* non-zero: client_init prints nothing */
extern int quiet;
extern struct connectorchild_t *client_cc;
extern struct connectorthread_t *client_ct; /* SMPP only */

/* Everything up to a logged-on connection: the index in argv of the first
 * argument that is not an option, or a CLIENT_ERR_ code. *isadmin (when
 * given) receives bit 0 of the management log-on reply's ISADMIN. */
int client_init(int argc, char **argv, int *isadmin);
/* Logs off as the protocol requires, closes the connection and frees the
 * state; fb is the tool's reference to the connection's handle, or NULL.
 * Returns 0. */
int client_exit(BUFF *fb);
/* Reads client.cfg in the base directory: 0, or -1 when it cannot be
 * opened. */
int client_config_read(void);
/* Replaces *slot by a copy of value (the module's string setters). */
void client_set(char **slot, const char *value);
/* Replaces the port text (the command line's port over client.cfg's). */
void client_set_port(const char *value);

/* the tool's command line (see above) */
int get_options(int argc, char **argv);

ZORV_END_DECLS

#endif
