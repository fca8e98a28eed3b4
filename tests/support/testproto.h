// The test protocol: a line protocol that connectors use in tests in place
// of the SMS-centre and web protocols, so that sessions can be driven end
// to end over loopback TCP with bytes a test can read and write by hand.
//
// One operation per line:
//
//   <trn> <VERB> <fields>\n
//
//   LOGIN user password       log in (client to server)
//   LOGOUT                    log out
//   ALIVE                     keep-alive
//   SUBMIT dest source hex dlr   a message to send (client to server)
//   DELIVER dest source hex dlr  a message from the peer (server to client)
//   RESP code [id]            the answer to the operation with the same trn
//
// trn is a decimal number 0..99999999; fields are separated by one blank
// and hold printable characters other than blanks; "-" stands for an empty
// user, password, address or text; hex is the text's bytes as upper- or
// lower-case hexadecimal (written upper-case); dlr is 0..255; code is
// 0..9999 (0 accepted); id is a message id. A line holds at most
// TESTPROTO_MAX_LINE bytes before its line feed; a carriage return before
// the line feed is ignored.
//
// testproto_func_setup fills a connector's eleven protocol slots; the
// set-up doubles of the protocol modules install it, so that a connector
// of any protocol in a test speaks this protocol. The session slots work
// as an SMS-centre protocol's do: login, logout, keep-alive and each
// message part are encoded with the instance's next transaction number
// (cc_trninc) and handed to the send window (ct_add_pending); reading an
// operation hands a RESP to the response handling and answers every
// request of the peer under its number; the answer 0 to our own LOGIN
// binds the session as a transceiver. On an INCOMING connector the peer
// is a client: its LOGIN must match AUTHUSERNAME and AUTHPASSWORD when
// the connector has them (else "RESP 1"), binds the session and makes the
// user the session's; its SUBMIT before a login is answered "RESP 3", and
// after it becomes a received entry handed to connector_handle_received,
// answered with that result code (0 with the new entry's id). Elsewhere
// every request is answered "RESP 0". A request read while the session
// closes lingering (ct_lingering) is dropped unanswered.
//
// On an instance with a state machine the reads raise its events: a
// client's accepted LOGIN gives CAN_RECEIVE and GOT_BIND_REQUEST, then
// BIND_RESPONSE_SENT once its answer was handed over; the answer to our
// LOGIN gives GOT_BIND_RESPONSE with its code; a peer's LOGOUT gives
// GOT_UNBIND_REQUEST after its answer, the answer to ours
// GOT_UNBIND_RESPONSE.
//
// Session proxying: on a client session paired with centre sessions
// (PROXY) the client's LOGIN and LOGOUT are not answered at once: they go
// to the paired centre sessions (proxy_login, proxy_logout) as entries of
// MSGTYPE 18 with NOTE "LOGIN" (USERNAME, PASSWORD) or "LOGOUT"; a
// centre session sends such an entry as its own LOGIN or LOGOUT, and the
// centre's answer comes back (proxy_login_reply with RETCODE the centre's
// code, fatal when not 0; proxy_logout_reply) as the client's answer. The
// client session is bound once its LOGIN was accepted and ends once its
// LOGOUT was answered.
#pragma once
#include <string>

#include "connector.h"
#include "deadline.h"
#include "io.h"

namespace zorvtest {

constexpr int TESTPROTO_MAX_LINE = 1024;
constexpr int TESTPROTO_MAX_TRN = 99999999;
constexpr size_t TESTPROTO_MAX_FIELD = 160; // user, password, address, id
constexpr size_t TESTPROTO_MAX_TEXT = 320;  // bytes of a message text

enum class Verb { LOGIN, LOGOUT, ALIVE, SUBMIT, DELIVER, RESP };

struct TestOp {
    int trn = 0;
    Verb verb = Verb::ALIVE;
    std::string user, password;       // LOGIN
    std::string dest, source, text;   // SUBMIT, DELIVER (text: raw bytes)
    int dlr = 0;                      // SUBMIT, DELIVER
    int code = 0;                     // RESP
    std::string id;                   // RESP, optional
    bool operator==(const TestOp &o) const;
};

// The line of an operation, with its line feed; "" when a field cannot be
// written (a blank or control character in it, a value out of range).
std::string testproto_format(const TestOp &op);
// Parses one line (without its line feed); false with the reason in *error.
bool testproto_parse(const std::string &line, TestOp *op, std::string *error = nullptr);

// The part of a line read so far on a connection, kept between reads.
struct TestReader {
    std::string partial;
};

// Reads one operation: 0 read, -1 nothing complete before the deadline
// (NULL: only what has arrived; the part of a line read is kept in reader),
// -2 connection gone or line too long, -3 a malformed line (consumed).
int testproto_read(FaxData *FD, TestReader *reader, TestOp *op, const deadline_t *deadline,
                   std::string *error = nullptr);
// Writes one operation whole: 0, or -1.
int testproto_write(FaxData *FD, const TestOp &op);

// A new connector of the test protocol with the type, added to the
// registry; its configuration is the caller's to begin and publish.
connector_t *testproto_connector(const char *name, int type);

} // namespace zorvtest

extern "C" {
// Fills the eleven protocol slots of the connector.
void testproto_func_setup(connector_t *connector);
}
