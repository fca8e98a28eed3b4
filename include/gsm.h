/* GSM 03.38 septet packing and the SMS transfer-layer codec, and the
 * GSM-modem connector.
 *
 * Septet packing: input to the packers is one GSM 7-bit code per byte
 * (only the low 7 bits are used); output of the unpackers is the same form,
 * NUL-terminated. Bits are packed least significant first after `align`
 * zero fill bits (0 to 6). The hex forms write and read upper-case
 * hexadecimal text, the raw forms the octets themselves. No character-set
 * conversion happens here (charset.h converts).
 *
 * TPDUs cross module borders as upper-case hexadecimal text: the decoder
 * turns an SMS-DELIVER or SMS-SUBMIT into a new entry, the encoder writes
 * one message part as an SMS-SUBMIT. Everything here is a pure
 * transformation on the calling instance's thread.
 *
 * The modem connector (PROTOCOL GSM) drives a GSM modem with AT commands
 * in PDU mode, over the serial line of MODEM (modem.h) or a network
 * connection to ADDRESS. Everything of it runs on the instance's worker:
 * the serve loop initialises the modem, polls its store for received
 * messages (each listed one handed in and deleted from the modem, except
 * one the gateway could not take now, which stays for the next poll) and
 * sends queued messages one by one. The framework's tests answer its
 * set-up and loop with the doubles of
 * tests/support/doubles/modules/gsm.cpp. */
#ifndef ZORV_GSM_H
#define ZORV_GSM_H

#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;
struct udh_t;

/* ---- septet packing ---------------------------------------------------------- */

/* Packs len codes (len at least 1) after align fill bits and writes the
 * octets as upper-case hex into out, NUL-terminated; out must hold
 * 2 * ((7 * len + align + 7) / 8) + 1 bytes. Returns (bits + 3) / 4, bits
 * counting the fill and septet bits: the semi-octets that carry bits. A NULL
 * in (or len below 1) writes an empty text and returns 0. */
int gsm_encode(const char *in, char *out, int len, int align);
/* The same with the raw octets written to out; returns their number. */
int gsm_encode2(const char *in, char *out, int len, int align);
/* Reads hex text from in, skips align bits and unpacks msglen septets into
 * out (room for msglen + 1 bytes), NUL-terminated. Unpacking stops where
 * the hex text ends (its NUL): the result is the number of septets
 * unpacked, msglen when the text holds them all. msglen 0 or less returns 0
 * and leaves out untouched. */
int gsm_decode(const char *in, char *out, int msglen, int align);
/* The same from raw octets; in must hold (7 * msglen + align + 7) / 8. */
int gsm_decode2(const char *in, char *out, int msglen, int align);

/* Two hexadecimal characters (either case) into *value; the pointer past
 * them. A character that is not a hex digit counts as 0. */
const char *get_octet_val(const char *ptr, int *value);
/* Two characters written swapped into buf (3 bytes) as a text: a NUL
 * second character becomes "F", and an "F" (either case) that lands in
 * second place ends the text after one character. Returns the pointer past
 * the two characters (past the first only, when the second is the NUL). */
const char *get_octet_str_swapped(const char *ptr, char *buf);

/* ---- TPDUs --------------------------------------------------------------------- */

/* Decodes an SMS-DELIVER or SMS-SUBMIT TPDU of datalen hex characters (the
 * modem connector passes the line length with its CR LF) into a new entry
 * for the instance, which the caller owns; NULL when the text does not
 * parse (logged). */
QE *gsm_unpack_tpdu(struct connectorchild_t *cc, const char *text, int datalen);

/* the type-of-address octet; a negative TON or NPI is written as 0 */
void gsm_encode_tonnpi(vbuf_t *vbuf, int ton, int npi);
/* a whole address field: digit count, type octet, swapped digits */
void gsm_encode_address(vbuf_t *vbuf, const char *addr, int ton, int npi);
/* the destination address field with the TON and NPI that the connector's
 * address rules give an outgoing destination */
void gsm_format_addr(vbuf_t *vbuf, struct connectorchild_t *cc, QE *qe, const char *destaddr);
/* the most user data (header and text) one TPDU carries: 140 octets, 160
 * septets */
#define GSM_USERDATA_MAX 140
/* The octets of TP-UD for msglen octets (8-bit, UCS-2) or septets (any
 * other charset) of text after a header of udhlen octets. */
int gsm_userdata_octets(int charcode, int msglen, int udhlen);
/* TP-UDL and TP-UD: udh is the binary header with its length octet (udhlen
 * 0 for none). 0, or -1 with nothing appended when header and text take
 * more than GSM_USERDATA_MAX octets. */
int gsm_encode_message(vbuf_t *vbuf, int charcode, const char *msg, int msglen, const char *udh,
                       int udhlen);
/* Appends an SMS-SUBMIT TPDU (vbuf is not cleared) and returns the number of
 * characters appended; -1 with nothing appended when the part does not fit
 * one TPDU. udh may be NULL; an empty header counts as none. */
int gsm_encodepdu(vbuf_t *vbuf, struct connectorthread_t *ct, QE *qe, int charcode,
                  const struct udh_t *udh, const char *destaddr, const vbuf_t *msg);
/* gsm_encodepdu for one part of a split message */
int gsm_encode_qepdu(vbuf_t *vbuf, struct connectorthread_t *ct, const struct qepdu_t *qepdu);
/* gsm_encodepdu for a whole entry (the plugin interface): its DESTADDR, its
 * MESSAGE cut to what one TPDU carries after its header (UCS-2 to an even
 * length, GSM text not after a lone escape), its header and the
 * connector's charset for it. */
int gsm_encode_qe(vbuf_t *vbuf, struct connectorchild_t *cc, QE *qe);

/* ---- the modem connector ------------------------------------------------------------ */

/* func_send gsm_send, func_pollreceive gsm_poll; no login, read or
 * keep-alive */
void gsm_func_setup(struct connector_t *connector);
/* the instance's loop; returns when the framework says stop */
int gsm_serve(struct connectorthread_t *ct);
/* Opens the line when the instance is not connected (MODEM: the tty,
 * else ADDRESS) and runs the initialisation (ATE0, the GSMSTORE store,
 * AT+CMGF=0); 0, or -1 after a connect error was reported (1 the tty, 2
 * no OK to ATE0, 3 no OK to AT+CMGF). */
int gsm_init(struct connectorthread_t *ct);
/* The poll of the modem's store (func_pollreceive): at most 100 listed
 * messages per poll. 0, or -1 when the modem could not be initialised or
 * refused the listing. */
int gsm_poll(struct connectorthread_t *ct, void *arg);
/* Sends one part (func_send): 0 (the part freed), or 13 on failure. */
int gsm_send(struct connectorthread_t *ct, struct qepdu_t *qepdu);
/* 1 for a reply line the modem sends on its own (RING, CONNECTED,
 * "+CMTI:", "^..."): skipped by the readers below. */
int gsm_should_be_ignored(const char *line);
/* Writes one command line (send_line) after its PDU-log line. */
int gsm_send_logged(struct connectorchild_t *cc, struct BUFF *fb, const char *text);
/* Reads replies (mread_message) until one that is not unsolicited; the
 * read's result, the code and text in the instance's FaxData. */
int gsm_read_logged(struct connectorchild_t *cc, const struct deadline_t *deadline);
/* Reads raw lines (get_line, 5 s) into buffer (size bytes, longer lines
 * cut) until one that is not unsolicited: the bytes consumed, or -1. */
int gsm_read_logged_line(struct connectorchild_t *cc, struct BUFF *fb, char *buffer, int size);

ZORV_END_DECLS

#endif
