/* Serving a session: the serve loops of the worker threads (which loop
 * serves which protocol, the session loop of the message-centre protocols,
 * the per-pass checks, taking and sending the next entry, keep-alive and
 * polls, the ROUTE worker, HOLD) and the reader thread of a message-centre
 * session.
 *
 * Threads: the loops run on the instance's worker (an INCOMING session on
 * the worker that accepted it); the reader runs on a thread of its own,
 * started by the worker once the session is up and joined by the worker
 * before the session is closed. connector_hold runs on the thread of the
 * operator's request. Lock use: reroutelock, threadlock, queuelock and
 * flaglock are each taken alone; readerlock is held by the worker while it
 * starts and joins the reader (released during each wait of the join). */
#ifndef ZORV_CONNECTORSERVE_H
#define ZORV_CONNECTORSERVE_H

#include <sys/time.h>

#include "connector.h"
#include "deadline.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* serves one accepted incoming connection (called by the accept pass) */
int protocol_server(connectorchild_t *cc);
/* serves one session on the worker */
int connector_sms_serve(connectorthread_t *ct);

/* 1 when a protocol module serves the sessions of c (its protocol and
 * type, once the protocol is set up), 0 when nothing would (an SMS-centre
 * protocol whose set-up installed no reader of operations): such a
 * connector is refused at creation */
int connector_protocol_served(const connector_t *c);

/* Per-pass check of an OUTGOING protocol loop: refreshes the context;
 * *dobreak when the thread is to stop, else an idle-timed-out session is
 * closed and *docontinue set while the connector holds (either output may
 * be NULL). Returns the value of the last check made. */
int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
/* ct_update_for_incoming: see connector.h (it also warns as below) */
/* Says so at WARNING (at most once a minute per connector) when every
 * instance of the session's INCOMING connector serves a session and
 * connections wait to be accepted: until an instance is free they are not
 * served at all. Called at every pass of a session loop. */
void connector_warn_if_connections_wait(connectorchild_t *cc);

/* 1 (after a pause of up to a second) while the connector's holduntil lies
 * in the future, else 0 (an instance in ERROR becomes IDLE then) */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
/* Takes the next entry and sends it: 1 when an entry was handed to the
 * sender, else 0. *docontinue (may be NULL) is set when the entry taken
 * was not sent on this session: no mail domain can be used for it (it went
 * to the retry rules with 501 "Domain Missing"), or it belongs to another
 * mail domain, whose session it waits for as the instance's current
 * entry. */
int connector_queue_message(connectorthread_t *ct, int *docontinue);
/* a keep-alive when one is due on a bound persistent instance */
void ct_keepalive(connectorthread_t *ct);
/* the poll for received messages: 1 when one is due (checkonly) or was
 * made, else 0 */
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
/* the worker of a ROUTE connector: routes its queued entries anew */
int router_serve(connectorchild_t *cc);
/* connector_hold: see connector.h */
/* The before-send plugins; a refusal settles the entry (ownership passes
 * then) and is returned, else 0. */
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

/* ---- the reader thread ---------------------------------------------------------- */

/* starts a reader when the session is up and none runs */
void connector_start_reader(connectorthread_t *ct);
/* the reader's entry point; thread is its own table entry; returns 1 */
int connector_reader(connectorchild_t *cc, zorvthread_t *thread);
/* settles a logout request of the peer: 1 when one was pending */
int ct_handle_unbind(connectorthread_t *ct);
/* the safe point of the worker (isreader 0) or reader (1): 1 when the
 * thread paused for a refresh (the context is then refreshed) */
int ct_checkrefresh(connectorthread_t *ct, int isreader);
/* stops the reader and waits for it to end (up to 30 s, then cancels it) */
void cc_closereader(connectorchild_t *cc);
/* on the worker: settles a failure the reader marked; 1 when there was one */
int connector_reader_has_failed(connectorthread_t *ct);
/* Reads len bytes from the instance's connection, appended to vbuf: the
 * bytes still missing (0 when all came) or -2 when the connection is
 * gone. Once the first bytes came, the rest gets the whole time that was
 * left at the start (deadline is set again); NULL deadline: waits a second
 * at most for each slice and ends at the first slice with nothing. */
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int len, deadline_t *deadline);

/* Whether a session's requests may be taken several in a row as one read
 * (connector_reader, readbatch.h): a bound classic session that relays
 * nothing, has no logout under way and is not to be closed. */
int cc_may_take_in_row(const connectorthread_t *ct);
/* Whether a whole frame of a text protocol waits at the front of the
 * connection's buffer, from its start byte to its end byte, and
 * wanted(frame, len) (the bytes between them) says it is one the reader
 * takes in a row; 0 too when the session may not (cc_may_take_in_row). */
int cc_frame_buffered(const connectorthread_t *ct, unsigned char start, unsigned char end,
                      int (*wanted)(const char *frame, size_t len));
/* A read would not wait: input is buffered or readable, or the connection
 * is gone (the read then says so). */
int cc_input_waiting(connectorchild_t *cc);

/* tenths of a second a frame begun may wait for its next bytes */
#define CC_FRAME_PIECE_TENTHS 300
/* The rest of a frame of a text protocol whose start has come, read whole
 * or not at all: into vbuf (cleared) up to stopchar (consumed, not stored),
 * or exactly maxlen bytes when stopchar has its top bit set (e.g. -1).
 * Each wait for further bytes lasts CC_FRAME_PIECE_TENTHS from the call or
 * from the last bytes that came, so that a frame arriving in pieces over a
 * slow link is read whole; it is looked at once a second, so that a close
 * or stop of the instance ends it and a refresh's pause is acknowledged.
 * Before the session has logged in (when it must) no wait lasts beyond
 * its log-in deadline (connector_login_by_ms), however often bytes come.
 * Returns the length stored, -1 when maxlen bytes came without the stop
 * character (as fd_read_until), or -2: the connection is gone, the
 * instance is to stop, the frame's time ran out (logged at WARNING) or
 * the log-in deadline passed (logged at INFO by connector_login_overdue):
 * the session ends then, for what is left of the frame would be read as
 * a frame of its own. maxlen must be 0 or more. */
int cc_read_frame_until(connectorchild_t *cc, vbuf_t *vbuf, int stopchar, int maxlen);

/* The reader's limits: the wait of the join in rounds of 100 ms before the
 * reader is cancelled (default 300); tests shorten it. */
void connector_set_reader_join_rounds(int rounds);
/* the wait of cc_read_frame_until for a frame's further bytes, in tenths
 * (0 or less: CC_FRAME_PIECE_TENTHS); tests shorten it */
void connector_set_frame_piece_tenths(int tenths);

/* The message-centre protocols served by the framework's session loop,
 * whose operations the worker writes from its pending lists, a pass's in
 * one write: UCP, CIMD2, SMPP and OIS. */
int connector_sms_protocol(protocol_t p);
/* The protocols whose INCOMING sessions the HTTP server's loop serves:
 * HTTP and the MMS servers (MM1, EAIF, MM7, PAP, CMGPAP). */
int connector_http_served(protocol_t p);
/* Installs the session loop and the reader's join in the instance
 * threads' hooks; at start-up before other threads run. */
void connectorserve_install_hooks(void);
/* Commits the calling session thread's read (readbatch.h), then makes the
 * wake-ups its entries called for: 0, or -1 when a store failed it (its
 * answers were dropped, its entries released). */
int cc_read_commit(void);
/* A read whose writes failed was not answered: logs it (fn names the
 * caller) and ends the session, which the peer sends the requests again
 * on. */
void cc_read_unstored(connectorchild_t *cc, const char *fn);

ZORV_END_DECLS

#ifdef __cplusplus
#include <string>
/* the peer's address of the session, read under its user lock */
std::string cc_remote_ip(connectorchild_t *cc);

namespace zorv {
// A session loop's reads batched and its wake-ups gathered from here to
// end() or the end of the scope, also when the thread is cancelled (what
// a read holds is then stored as the loop unwinds).
//
// Before the thread waits for anything (a throttle's sleep, a poll, a
// plugin's or a database's answer) in the middle of a request, what the
// read holds is committed and its answers handed on: hand_on, when given,
// then sends the answers the session holds itself (stored 0: drops them;
// a write that fails there is the session's to end it at its next
// settlement). A commit there that fails fails the read (readbatch_fail).
class ReadGroup {
public:
    using HandOn = void (*)(void *arg, int stored);
    explicit ReadGroup(HandOn hand_on = nullptr, void *arg = nullptr);
    ~ReadGroup() { end(); }
    ReadGroup(const ReadGroup &) = delete;
    ReadGroup &operator=(const ReadGroup &) = delete;
    void end();

private:
    bool on_ = true;
};
} // namespace zorv
#endif

#endif
