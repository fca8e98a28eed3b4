/* The external-program connector: each queued message is handed to the
 * program named by the connector's ADDRESS on its standard input, and the
 * program's exit status settles it.
 *
 * The daemon runs many threads, so it never forks per message: at
 * start-up, while it is still single-threaded, yxehelper_init forks a
 * small helper that listens on an abstract Unix-domain socket with a
 * random name. Each instance asks the helper for a worker process of its
 * own (YXE_CMD_FORK); the worker is told the program's path (YXE_CMD_PATH)
 * and runs it once per message (YXE_CMD_RUN), answering the child's pid,
 * its wait status and its output. Integers on the socket are 4 bytes in
 * the machine's order. The helper serves only connections made by the
 * daemon's own process. */
#ifndef ZORV_YXE_H
#define ZORV_YXE_H

#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;

#define YXE_CMD_EXIT 0
#define YXE_CMD_FORK 1
#define YXE_CMD_PATH 2
#define YXE_CMD_RUN 3

/* the most program output an instance takes for one message; the worker
 * reads and drops whatever comes beyond it */
#define YXE_MAX_OUTPUT (1 << 20)

/* Server mode, before plugins and threads: makes the socket name and
 * forks the helper. 0 in the daemon, -1 when the helper could not be
 * started. The helper itself never returns. */
int yxehelper_init(void);
/* Stops the helper and reaps it (killed when it does not end within about
 * 15 s); nothing when no helper was started. */
void yxehelper_shutdown(void);

/* installs yxe_update_retries; no login, read or send slots */
void yxe_func_setup(struct connector_t *connector);
/* the send loop of one OUTGOING instance */
int yxe_serve(struct connectorthread_t *ct);
/* func_update_retries: a message-level failure is retried except for the
 * codes 1, 8 and 9; 127 (no program, or one ended by a signal) also counts
 * against the instance. A connection failure of command 0 holds 5 s. */
void yxe_update_retries(struct connectorchild_t *cc, int level, int command, int status);
/* the PDU-log line of a message handed to the program (text: the encoded
 * message, "key<TAB>value" lines) */
void yxe_pdudump(struct connectorchild_t *cc, const char *text);

ZORV_END_DECLS

#endif
