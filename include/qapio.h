/* Management-protocol frames: an operation and its option set as one text
 * frame, written and read back.
 *
 *   0x02, the operation in three decimal digits, 0x0A,
 *   per option: the key in (at least) three digits, ':', the value, 0x0A,
 *   0x03.
 *
 * There is no length field and no escaping: the values of UDH, MESSAGE and
 * ORIGINAL_UDH travel as upper-case hex, and the encoder refuses a frame in
 * which any other value holds a byte that would end a line or the frame.
 *
 * The frame functions talk to a connection through qap_conn_t, a pair of
 * read and write functions over a handle, so that the same code serves any
 * kind of connection; qap_fdconn_t is one over a plain descriptor. The
 * client calls over a connection handle (BUFF) are the same functions over
 * such a pair, so the bounds and refusals below hold for them unchanged. */
#ifndef ZORV_QAPIO_H
#define ZORV_QAPIO_H

#include "deadline.h"
#include "io.h"
#include "qap.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

#define QAP_FRAME_START 0x02
#define QAP_FRAME_END 0x03

/* Frames are read before any login, so a reader refuses (result -2) an
 * option line or a whole frame, 0x02 to 0x03, longer than this: room for
 * the longest message with all its options, hex-encoded. */
#define QAP_MAX_LINE (1024 * 1024)
#define QAP_MAX_FRAME (1024 * 1024)

/* Before log-on anyone who can connect is the peer, and a frame of a
 * megabyte of empty option lines would fill a set of tens of megabytes.
 * The server therefore reads the frames of a session that has not logged
 * on with a cap on their option lines (the *_capped readers below), keeps
 * the cap with the session and lifts it (QAP_NO_OPTION_CAP) once the
 * log-on succeeded. A frame beyond the cap is refused like one beyond
 * QAP_MAX_FRAME (-2; the options before the cap stay in the set). Frames
 * read without a cap, replies to tools among them, keep the bounds above.
 * QAP_LOGON_MAX_OPTIONS is room enough for any request before log-on. */
#define QAP_LOGON_MAX_OPTIONS 1024
#define QAP_NO_OPTION_CAP 0

/* tenths of a second a client waits for a frame */
#define QAP_READ_TIMEOUT 300

/* A connection as the frame code sees it.
 * read: like a buffered connection read: size bytes before the deadline
 *   (NULL: no deadline); returns the bytes delivered (fewer only when the
 *   deadline passed or the peer closed after some arrived), -1 when the
 *   deadline passed with nothing or on error, -2 when the connection is gone.
 * write: writes size bytes; returns the count written (a short count is a
 *   failure), -1 on error.
 * peek and consume (optional, both or neither): the bytes the connection
 *   has already buffered, and taking n of them, so that lines are scanned
 *   in the buffer instead of one read call per byte. */
typedef int (*qap_read_func_t)(void *handle, char *ptr, int size, const deadline_t *deadline);
typedef int (*qap_write_func_t)(void *handle, const char *ptr, int size);
typedef int (*qap_peek_func_t)(void *handle, const char **ptr);
typedef void (*qap_consume_func_t)(void *handle, int n);

typedef struct qap_conn_t {
    qap_read_func_t read;
    qap_write_func_t write;
    void *handle;
    int fd; /* shown in log lines only */
    qap_peek_func_t peek;
    qap_consume_func_t consume;
} qap_conn_t;

/* A connection over a plain descriptor: a connection handle of its own
 * (without TLS), so that frames are read through the handle's buffer, one
 * system call per BUFF_RBUF_SIZE bytes. The descriptor stays the caller's. */
typedef struct qap_fdconn_t {
    qap_conn_t conn;
    BUFF fb;
} qap_fdconn_t;

void qap_fdconn_init(qap_fdconn_t *c, int fd);

/* Appends the frame; 0, or -1 (vbuf unchanged) when the operation does not
 * fit three digits or a value other than the hex-encoded ones holds a line
 * feed, a zero byte, 0x02 or 0x03. A stored MMS header field (HEADER)
 * whose value is a text string is written without the string's
 * terminator. options may be NULL. */
int qap_encode(int operation, const qap_oh_t *options, vbuf_t *vbuf);
/* The key of the first option that qap_encode cannot write, 0 when it can
 * write them all. */
int qap_unwritable_option(const qap_oh_t *options);

/* One option line, without its line feed: 0, or -1 when it does not begin
 * with a number of 0 or more. */
int qap_parse_line(const vbuf_t *vbuf, qap_oh_t *oh);
/* A frame already read, from the byte after its 0x02: 0; -2 when a line
 * failed (the options before it stay); -1 when there is no frame. */
int qap_process_chunk(const vbuf_t *chunk, qap_oh_t *oh);

/* Results: 0 (read_header, read_data), the operation code (read_operation),
 * -1 when the connection gave no more bytes in time, failed or closed
 * within the frame, -2 for a frame not beginning with 0x02, a line not
 * beginning with a number, or a line or frame beyond the bounds above; a
 * negative result while waiting for the first byte is returned as it is. */
int qap_conn_read_header(qap_conn_t *c, int *operation, const deadline_t *deadline);
int qap_conn_read_data(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline);
int qap_conn_read_operation_with_deadline(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline);
int qap_conn_read_operation(qap_conn_t *c, qap_oh_t *oh);
/* The same with at most max_options option lines in the frame
 * (QAP_NO_OPTION_CAP or below: no cap); results as above. */
int qap_conn_read_data_capped(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline,
                              int max_options);
int qap_conn_read_operation_capped(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline,
                                   int max_options);

/* A request as a server reads it. The wait for the first byte ends at
 * first_byte; nothing is read then and the result is -1, so the server may
 * look after other things and wait again. Once the first byte arrived the
 * frame has its own time: piece_tenths between two pieces of it (the wait
 * starts again whenever bytes arrive, so a large frame arriving in pieces
 * over a slow link or in TLS records is not cut off), never past limit
 * (NULL: none; limit also ends the wait for the first byte). A frame that
 * is not complete in that time, or is cut short by the peer, gives -2: the
 * reader never resumes in the middle of a frame. Other results as above. */
int qap_conn_read_request(qap_conn_t *c, qap_oh_t *oh, const deadline_t *first_byte,
                          int piece_tenths, const deadline_t *limit, int max_options);

/* 0 when the whole frame was written, else -1 */
int qap_conn_send_operation(qap_conn_t *c, int operation, const qap_oh_t *oh);
int qap_conn_logon(qap_conn_t *c, const char *username, const char *password);
int qap_conn_logoff(qap_conn_t *c);
/* RETCODE of the next frame, -1 when none arrived or it has no RETCODE */
int qap_conn_read_response(qap_conn_t *c);

/* The same over a connection handle; results as above. */

/* A new handle on a TCP connection to host and port, NULL when none could
 * be made. */
BUFF *qap_connect(const char *host, int port);
/* Closes the connection and frees the handle; NULL does nothing. */
void qap_close(BUFF *fb);
int qap_send_operation(BUFF *fb, int operation, const qap_oh_t *oh);
int qap_read_header(BUFF *fb, int *operation, const deadline_t *deadline);
int qap_read_data(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline);
int qap_read_operation_with_deadline(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline);
/* with at most max_options option lines, as the qap_conn_ readers */
int qap_read_data_capped(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline, int max_options);
int qap_read_operation_capped(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline,
                              int max_options);
/* as qap_conn_read_request */
int qap_read_request(BUFF *fb, qap_oh_t *oh, const deadline_t *first_byte, int piece_tenths,
                     const deadline_t *limit, int max_options);
/* with a deadline of QAP_READ_TIMEOUT from the call */
int qap_read_operation(BUFF *fb, qap_oh_t *oh);
/* LOGON with USERNAME and PASSWORD; the result of the send */
int qap_logon(BUFF *fb, const char *username, const char *password);
/* LOGOFF without options; the reply is not read */
int qap_logoff(BUFF *fb);
int qap_read_response(BUFF *fb);

ZORV_END_DECLS

#endif
