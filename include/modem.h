/* Modem control of dial-up lines and GSM modems, and the modem response
 * reader.
 *
 * A modem line is an instance's connection object (FaxData): its `line`
 * holds the device path ("/dev/" followed by the connector's MODEM, set
 * when the instance is created), `message` the result code of the last
 * result line (MODEM_RC_*, -1 for none) and `msgtxt` its text. The line is
 * locked with a lock file (lock.h) from the open until the release, so two
 * instances or two programs never share a device.
 *
 * Threads: a line belongs to one instance and is driven by its worker; the
 * buffered handle is shared by reference count, and every call here gives
 * back the references it takes. The framework's tests answer the modem
 * calls with the doubles of tests/support/doubles/modules/modem.cpp. */
#ifndef ZORV_MODEM_H
#define ZORV_MODEM_H

#include "deadline.h"
#include "io.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connectorchild_t;

/* result codes left in FaxData.message */
#define MODEM_RC_NONE (-1)
#define MODEM_RC_OK 0
#define MODEM_RC_CONNECT 1
#define MODEM_RC_RING 2
#define MODEM_RC_NOCARRIER 3
#define MODEM_RC_ERROR 4
#define MODEM_RC_NODIALTONE 6
#define MODEM_RC_BUSY 7
#define MODEM_RC_NOANSWER 8
#define MODEM_RC_XON 17
#define MODEM_RC_CED 18
#define MODEM_RC_XOFF 19

/* initialisation string of a connector without INITSTRING */
#define MODEM_DEFAULT_INITSTRING "AT&F&C1&D2Q0E0"

/* Time limits in tenths of a second; tests shorten the dial and answer
 * limits with modem_set_limits. */
#define MODEM_AT_TIMEOUT 30
#define MODEM_RETRY_TIMEOUT 10
#define MODEM_DIAL_TIMEOUT 600
#define MODEM_ANSWER_TIMEOUT 300
#define MODEM_HANGUP_TIMEOUT 20

/* Locks and opens the instance's device (FD->line) read-write, puts it in
 * raw mode with MODEM_BPS, 8 data bits, no parity and XON/XOFF, sends "AT"
 * and the INITSTRING. 0, or -1 (locked by a live process, lock or open
 * failed, the modem answered ERROR to the init string; message -1). On
 * every failure after the lock was made the descriptor is closed and the
 * lock removed: our own live pid in a lock left behind would refuse every
 * later open as "already locked". */
int modem_open(struct connectorchild_t *cc);
/* Opens the line and dials phone ("ATDT" phone) within the dial limit; the
 * outcome is the result code in FD->message (1 connected). Without a
 * number nothing is dialled (logged at ERROR) and message is -1; after a
 * failed open it is -1 too, so an earlier CONNECT never reads as success.
 * Returns message. */
int modem_connect(struct connectorchild_t *cc, const char *phone);
/* Waits for an incoming call to connect (rings skipped) within the answer
 * limit or until the instance or its connector stops: 0 on CONNECT, else
 * -1. */
int modem_answer(struct connectorchild_t *cc);
/* Hangs up by dropping DTR; with keepopen reads one reply and keeps the
 * line, without it closes the line (the instance's handle is released)
 * and removes its lock. Nothing to do without an open line. */
void modem_disconnect(struct connectorchild_t *cc, int keepopen);
/* Reads from the line until text has been seen, wherever it ends in the
 * stream (a partial match that fails is searched on from within itself,
 * so "CCONNECT" holds "CONNECT"); nothing after it is consumed. 0, or -1
 * on a timeout or read error. An empty text is found at once. */
int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline);

/* ---- the response reader ------------------------------------------------------------- */

/* One result line: sets message and msgtxt (cut at 255 characters); 0, or
 * -1 on a timeout, a read error or a DLE sequence (message -1 then). */
int mread_message(FaxData *fd, const deadline_t *deadline);
/* The same, taking the first size characters of buf before reading from
 * the line (buf may be NULL with size 0). */
int mread_message_buf(FaxData *fd, const char *buf, int size, const deadline_t *deadline);
/* Sets message (and, for "+FTI:"/"+FTSI:", remote_id, cut at 63
 * characters with blanks trimmed) from one result line. */
void msg_parse(FaxData *fd, const char *line);

/* The dial and answer limits in tenths of a second; 0 or less restores
 * the defaults (tests shorten them). */
void modem_set_limits(int dial, int answer);

ZORV_END_DECLS

#endif
