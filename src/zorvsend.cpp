// zorvsend: submits one short message, or every line of a batch file, to
// a zorvd over the management protocol, or to any message centre as an
// ordinary UCP, CIMD2 or SMPP client through the daemon's own protocol
// modules, and exits with the submission's result.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "avl-pellan.h"
#include "charset.h"
#include "cimd2-op.h"
#include "client.h"
#include "connector.h"
#include "connectorout.h"
#include "deadline.h"
#include "http.h"
#include "list.h"
#include "ll.h"
#include "log.h"
#include "qap.h"
#include "qapio.h"
#include "queue.h"
#include "queuetype.h"
#include "smpp-op.h"
#include "smpp-out.h"
#include "string.h"
#include "ucp-op.h"
#include "udh.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "version.h"

namespace {

// Longer message text from -o or the command line is cut to this length without an error.
const size_t kMaxMessage = 65536;
// A longer recipient is refused, not cut, since a shortened number would be a different one.
const size_t kMaxRecipient = 255;
const int kOperationSubmit = 1;
// Selects do_query in main; this value is not passed to do_send.
const int kOperationQuery = 8;

// The options of the message being built. They are filled from the command line, completed by
// sms_send and, with QAP, cleared and reused for the server's answer. main allocates and frees the
// set.
qap_oh_t *smsoh = nullptr;
// The text given on the command line or read by loadfile; sms_send turns it into the message
// option if -o did not supply one.
std::string message;
bool have_message = false;
std::string recipient;
bool hexencoded = false;
std::string batchfile, fromfile, uri;
int operation = kOperationSubmit;
// Seconds to wait for a receipt after an accepted submission; 0 means no wait.
int waitdlr = 0;
// How many positional arguments must follow the options: 2 for recipient and message, 1 when
// --file supplies the message, 0 when a batch file or -o options supply both.
int xargs = 2;
// Set when -o supplied the message or the destination, so these are no longer expected as
// positional arguments.
bool foundmessage = false, founddestaddr = false;

void help()
{
    version_info();
    printf("Syntax:\nzorvsend [options] recipient \"message\"\n\n");
    printf("Options:\n");
    printf("--help                    Display this help information\n");
    printf("--host <host>             Server hostname/IP\n");
    printf("--port <port>             Server port\n");
    printf("--username <username>     Username for authentication\n");
    printf("--password <password>     Password for authentication\n");
    printf("--hex                     Message is hex encoded\n");
    printf("--quiet | -q              Do not output message id\n");
    printf("--batch | -b <filename>   Batch send\n");
    printf("--option | -o <key=value> Message option\n");
    printf("--protocol <protocol>     Use a different protocol than QAP\n");
    printf("--file <filename>         Read the message body from a file\n");
    printf("--url <url>               URL to use for the HTTP based protocols\n");
    printf("--debug                   Print debug info\n");
}

// the bytes of a hexadecimal text (valid_hexmessage checked by the caller)
std::string unhex(const std::string &hex)
{
    // Two hex digits make one byte, with one byte to spare: "414243" gets a buffer of 4 and is cut
    // to the 3 bytes decoded. A result of 0 or less gives an empty string.
    std::string out(hex.size() / 2 + 1, '\0');
    int n = hex_decode2(hex.c_str(), out.data(), (int)out.size(), (int)hex.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

int protocol_number(const std::string &name)
{
    // Names are compared exactly, so "SMPP" is found and "smpp" is not. 0 means unknown.
    static const struct {
        const char *name;
        int protocol;
    } table[] = {{"CIMD2", PROTOCOL_CIMD2}, {"SMPP", PROTOCOL_SMPP}, {"UCP", PROTOCOL_UCP},
                 {"OIS", PROTOCOL_OIS},     {"QAP", PROTOCOL_QAP},   {"MM1", PROTOCOL_MM1},
                 {"EAIF", PROTOCOL_EAIF}};
    for (const auto &t : table)
        if (name == t.name)
            return t.protocol;
    return 0;
}

// one -o key=value; false rejects the command line
bool message_option(const char *text)
{
    // Splits at the first '=', so the value may contain more of them: k=a=b gives the key k and
    // the value a=b.
    const char *eq = strchr(text, '=');
    if (!eq) {
        printf("Missing '=' in -o parameter\n");
        return false;
    }
    std::string keytext(text, (size_t)(eq - text));
    std::string value = eq + 1;
    int key = qap_option_key_get(keytext.c_str());
    // A key of 0 is skipped silently and a negative one with a message. In both cases the command
    // line stays valid.
    if (key == 0)
        return true;
    if (key < 0) {
        printf("Invalid message option %s.\n", keytext.c_str());
        return true;
    }
    if (key == QAP_OPTION_MESSAGE) {
        message = value.substr(0, kMaxMessage);
        have_message = true;
        foundmessage = true;
    }
    if (key == QAP_OPTION_DESTADDR)
        founddestaddr = true;
    // A UDH is binary and is always given in hex; a message is decoded only if --hex came earlier
    // on the command line, because the flag is read at this moment. The decoded bytes are passed
    // with their length, so they may include zeros.
    if (key == QAP_OPTION_UDH || (key == QAP_OPTION_MESSAGE && hexencoded)) {
        std::string bytes = unhex(value);
        qap_option_replace2(smsoh, key, bytes.data(), (int)bytes.size());
    } else {
        qap_option_add(smsoh, key, value.c_str());
    }
    if (key == QAP_OPTION_SMSCOP && value == "8")
        xargs = 0;
    // Repeated for each -o because the options can come in any order; --file makes the matching
    // check when it comes last.
    if ((foundmessage || !fromfile.empty()) && founddestaddr)
        xargs = 0;
    return true;
}

// ---- results -------------------------------------------------------------------------

// A result as the exit status: the code itself, 100 - r for a negative
// one; anything above 255 would be cut to its low 8 bits (0x100 to 0), so
// it becomes 255.
int exit_status(int r)
{
    // For example 20 stays 20, -1 becomes 101, and -200 would be 300 and ends as 255.
    int s = r > 0 ? r : r < 0 ? 100 - r : 0;
    return s > 255 ? 255 : s;
}

// Success prints nothing, so the output of a good run is just the message id. Negative results
// have no text of their own and fall to the default, as in "Unknown error, -1."
void print_result(int r)
{
    switch (r) {
    case 0:
        return;
    case 8:
        printf("Invalid destination address\n");
        break;
    case 9:
        printf("Invalid source address\n");
        break;
    case 11:
        printf("Invalid message\n");
        break;
    case 15:
        printf("Failed, invalid UDH.\n");
        break;
    case 16:
        printf("Insufficient credits\n");
        break;
    case 17:
        printf("High load on server, come back later.\n");
        break;
    case 20:
        printf("No valid route\n");
        break;
    default:
        printf("Unknown error, %d.\n", r);
        break;
    }
}

// ---- the protocol send ---------------------------------------------------------------

// The response to a submission we wrote, read within the deadline: 0 when
// the peer accepted it, its error code when it refused it, the reader's
// negative result when none came. Other operations arriving meanwhile (a
// receipt, a keep-alive) are not the answer and are passed over.
int read_submit_response(connectorchild_t *cc, deadline_t *d, std::string *id_out)
{
    // Each round reads one operation and clears it again, so what is needed from it, the result
    // and the id, is copied out before the clear.
    for (;;) {
        int rc, result = 0;
        bool answer = false;
        switch (client_protocol) {
        case PROTOCOL_SMPP: {
            smpp_op_t op;
            smpp_op_init(&op, nullptr, 0);
            rc = smpp_read_operation(cc, &op, d);
            unsigned id = op.header.command_id;
            // A generic nack counts as an answer too, since a peer that could not make sense of
            // the submission may send that in place of the normal response.
            if (rc == 0 && (id == SMPP_SUBMIT_SM_RESP || id == SMPP_DATA_SM_RESP ||
                            id == SMPP_QUERY_SM_RESP || id == SMPP_GENERIC_NACK)) {
                answer = true;
                result = op.header.command_status;
                id_out->assign(vbuf_notnull(&op.messageid), op.messageid.len);
                // a refusal that names no status is still a refusal
                if (id == SMPP_GENERIC_NACK && result == 0)
                    result = -1;
            }
            smpp_op_clear(&op);
            break;
        }
        case PROTOCOL_UCP: {
            ucp_op_t op;
            ucp_op_init(&op, nullptr, 0);
            rc = ucp_read_operation(cc, &op, d);
            // Both tests are needed: 'R' marks a response, and the operation number tells it from
            // responses to other requests.
            if (rc == 0 && op.header.o_r == 'R' &&
                op.header.operation == UCP_OP_SUBMIT_SHORT_MESSAGE) {
                // Anything but 'A' is a refusal. Its error code is used if there is one and -1 if
                // not, so a refusal cannot come out as 0.
                answer = true;
                if (op.a_or_n != 'A')
                    result = op.field_ec > 0 ? op.field_ec : -1;
                // the centre's id of the message: "recipient:timestamp"
                if (op.field_scts.len > 0)
                    *id_out = std::string(vbuf_notnull(&op.field_adc), op.field_adc.len) + ":" +
                              std::string(vbuf_notnull(&op.field_scts), op.field_scts.len);
            }
            ucp_op_clear(&op);
            break;
        }
        case PROTOCOL_CIMD2: {
            cimd2_op_t op;
            cimd2_op_init(&op, nullptr, 0);
            rc = cimd2_read_operation(cc, &op, d);
            int code = op.header.operation;
            if (rc == 0 && (code == CIMD2_OP_SUBMIT_MESSAGE_RESP || code == CIMD2_OP_NACK ||
                            code == CIMD2_OP_GENERAL_ERROR_RESPONSE)) {
                answer = true;
                // the centre's id of the message: its time stamp
                id_out->assign(vbuf_notnull(&op.field_scts), op.field_scts.len);
                // A positive error code decides even in a normal submit response. A nack or
                // general error without a code still becomes -1.
                if (op.field_errorcode > 0)
                    result = op.field_errorcode;
                else if (code != CIMD2_OP_SUBMIT_MESSAGE_RESP)
                    result = -1;
            }
            cimd2_op_clear(&op);
            break;
        }
        default:
            // The other protocols have no response reader here.
            return -1;
        }
        if (answer)
            return result;
        // a broken connection ends the wait; an operation that was not the
        // answer, or one that did not parse, is passed over while time is left
        if (rc == -2 || deadline_remains(d, nullptr) != 0)
            return rc < 0 ? rc : -1;
    }
}

// The receipt wait: the next operation within waitdlr seconds, printed.
void wait_receipt(connectorchild_t *cc)
{
    deadline_t d;
    // Deadlines are counted in tenths of a second, so --waitdlr 30 becomes 300.
    deadline_init(waitdlr * 10, &d);
    if (client_protocol == PROTOCOL_SMPP) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        if (smpp_read_operation(cc, &op, &d) == 0) {
            printf("Command %x", op.header.command_id);
            // In SMPP a deliver_sm carries receipts as well as incoming messages; bit 0x04 of
            // esm_class marks the receipt. A negative value means the field was not set, and its
            // bits must not be tested.
            if (op.header.command_id == SMPP_DELIVER_SM && op.esm_class >= 0 &&
                (op.esm_class & 0x04))
                printf(" (DLR)");
            printf("\n");
            printf("State %d\n", op.message_state2 > 0 ? op.message_state2 : 0);
        }
        smpp_op_clear(&op);
    } else if (client_protocol == PROTOCOL_CIMD2) {
        cimd2_op_t op;
        cimd2_op_init(&op, nullptr, 0);
        if (cimd2_read_operation(cc, &op, &d) == 0) {
            printf("Command %d (err %d)\n", op.header.operation,
                   op.field_errorcode > 0 ? op.field_errorcode : 0);
            printf("State %d\n", op.field_statuscode > 0 ? op.field_statuscode : 0);
        }
        cimd2_op_clear(&op);
    }
}

// the sent-operation records the session kept for our parts, released
void drop_sent(connectorchild_t *cc)
{
    // The list frees its records through opsent_free. They are moved into it under the lock and
    // freed after the unlock, which keeps the locked section short.
    pbuf_t *out = pbuf_create(4, 4, opsent_free);
    mutex_lock(cc->opssent_lock);
    // The callback returns 1 for each record, so the table is emptied.
    opsent_table_extract_if(
        cc->opssent, [](opsent_t *, void *) { return 1; }, nullptr, out);
    mutex_unlock(cc->opssent_lock);
    pbuf_free(out);
}

// the entry's part as the protocol's send function takes it
qepdu_t *make_part(QE *qe)
{
    // The part points to the entry without owning it, so the entry has to outlive the part.
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    part->seqno = 1;
    part->charcode = qe_option_getint(qe, QAP_OPTION_CHARCODE, CHARCODE_LATIN1);
    // the report request of the entry's DLR option (-o DLR=...)
    part->dlr = (dlrvalue_t)connector_getdlrvalue(client_cc, qe, nullptr);
    int len = 0;
    const char *udh = qe_option_get2(qe, QAP_OPTION_UDH, &len);
    // Parsed only when there are header bytes; without them part->udh keeps what qepdu_create gave
    // it.
    if (udh && len > 0) {
        int used = 0;
        part->udh = udh_parse(nullptr, udh, &used, len);
    }
    const char *text = qe_option_get2(qe, QAP_OPTION_MESSAGE, &len);
    // Appended by length, because a decoded hex message may contain zero bytes.
    if (text && len > 0)
        vbuf_append2(&part->msg, text, len);
    const char *src = qe_option_get(qe, QAP_OPTION_SOURCEADDR);
    if (src)
        vbuf_append(&part->sourceaddr, src);
    const char *dst = qe_option_get(qe, QAP_OPTION_DESTADDR);
    if (dst)
        vbuf_append(&part->destaddr, dst);
    return part;
}

// sends the part (the session keeps it when it went out): the send result
int send_part(connectorthread_t *ct, qepdu_t *part, bool query)
{
    // The entry is locked for the whole send call and unlocked with the same thread object.
    QE *qe = part->qe;
    qe_lock(qe);
    int rc = query ? smpp_op_query_sm(ct, part) : client_cc->connector->func_send(ct, part);
    // the entry stays ours whatever the send function left to do with it
    qe->op_after_unlock = QE_OP_NONE;
    qe_unlock(qe, ct);
    // Ownership depends on the result: after a failure the part is freed here, after a success the
    // session's record holds it until drop_sent. Callers must not free it in either case.
    if (rc != 0)
        qepdu_free(part);
    return rc;
}

// One submission through the connector's protocol module: 0, the peer's
// refusal code, or a negative result.
int do_send()
{
    connector_t *c = client_cc->connector;
    // A protocol module without a send function cannot submit.
    if (!c->func_send)
        return -1;
    // Replaced and not added, because a batch calls this function once per line with the same
    // option set.
    qap_option_replaceint(smsoh, QAP_OPTION_SMSCOP, operation);
    QE *qe = qe_create();
    // The entry gets its own set of options, without the deleted ones. A null value is passed as
    // an empty string.
    for (int i = 0; i < smsoh->noptions; i++) {
        const qap_option_t *o = smsoh->options[i];
        if (o->key > 0 && !qap_option_isdeleted(o))
            qe_option_add2(qe, o->key, o->vbuf.ptr ? o->vbuf.ptr : "", (int)o->vbuf.len);
    }
    // A message type given with -o is kept; otherwise the message is a normal one.
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 0) == 0)
        qe_option_addint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    connectorthread_t *ct = client_ct;
    bool own_ct = false;
    // Uses the client's thread object if there is one. If not, a temporary one is made for this
    // send and freed below.
    if (!ct) {
        ct = connectorthread_create(client_cc, 0x3);
        ct_update(ct);
        own_ct = true;
    }
    int rc = send_part(ct, make_part(qe), false);
    int result = rc;
    if (rc == 0) {
        deadline_t d;
        // 50 tenths of a second, so the peer has 5 seconds to answer.
        deadline_init(50, &d);
        std::string id;
        result = read_submit_response(client_cc, &d, &id);
        if (result == 0 && !quiet && !id.empty())
            printf("%s\n", id.c_str());
        // The receipt arrives on the same connection, so it is waited for before the session's
        // records are dropped, and only after the peer accepted the message.
        if (result == 0 && waitdlr > 0)
            wait_receipt(client_cc);
    } else if (rc > 0) {
        // refused before anything was written
        result = rc;
    }
    // The order matters: the records hold parts that point to the entry, so they go first and the
    // entry is freed last.
    drop_sent(client_cc);
    if (own_ct)
        connectorthread_free(ct);
    qe_free(qe);
    return result;
}

// The SMPP query of the message id given as the first positional
// argument: its state printed from the query_sm_resp.
void do_query()
{
    // With another protocol, or without a thread object, the query ends without output.
    if (client_protocol != PROTOCOL_SMPP || !client_ct)
        return;
    QE *qe = qe_create();
    // For a query the first positional argument is a message id, although it is stored in
    // recipient.
    qe_option_add(qe, QAP_OPTION_MESSAGEIDIN, recipient.c_str());
    qe_option_addint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_NORMAL);
    qepdu_t *part = qepdu_create();
    part->qe = qe;
    part->seqno = 1;
    if (send_part(client_ct, part, true) == 0) {
        deadline_t d;
        deadline_init(50, &d);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        // Looks at one operation only: if something other than a successful query response arrives
        // first, no state is printed. A negative state prints as 0.
        if (smpp_read_operation(client_cc, &op, &d) == 0 &&
            op.header.command_id == SMPP_QUERY_SM_RESP && op.header.command_status == 0)
            printf("State %d\n", op.message_state < 0 ? 0 : op.message_state);
        smpp_op_clear(&op);
    }
    drop_sent(client_cc);
    qe_free(qe);
}

// ---- MM1 and EAIF ------------------------------------------------------------------

// The message posted as an MMS body to --url's path on the connection
// already open to the configured host and port: 0 for a 2xx answer, else
// the HTTP status; -1 without --url, for a URL that does not parse, or
// without an answer within 25 s.
int http_post(const std::string &body)
{
    static const char fn[] = "sms_send";
    if (uri.empty())
        return -1;
    // The URL supplies the host and path for the request; the connection itself was opened from
    // the client's own host and port settings.
    url_t *url = url_create(uri.c_str());
    if (!url) {
        xlog(XLOG_ERROR, "%s: Illegal URI format\n", fn);
        return -1;
    }
    http_request_t *req = http_request_create();
    req->nmethod = HTTP_METHOD_POST;
    vbuf_appendbuf(&req->host, &url->host);
    vbuf_appendbuf(&req->url, &url->path);
    vbuf_append(req->request_headers, "Content-Type: application/vnd.wap.mms-message\r\n");
    vbuf_append2(req->data, body.data(), (int)body.size());
    url_free(url);
    // Stays -1 if the request could not be sent or no positive status came back.
    int result = -1;
    if (http_send_request(req, client_cc->FD, 1, nullptr) == 0) {
        deadline_t d;
        // 250 tenths of a second is the 25 s limit.
        deadline_init(250, &d);
        http_response_t *res = http_read_reqresponse(client_cc, client_cc->FD, &d, nullptr);
        xlog(XLOG_INFO, "%s: Got response status %d\n", fn, res->status);
        // 204 gives 0, while 404 is returned as it is; exit_status then turns it into 255, because
        // an exit status has only 8 bits.
        if (res->status >= 200 && res->status <= 299)
            result = 0;
        else if (res->status > 0)
            result = res->status;
        http_response_destroy(res);
    }
    http_request_free(req);
    return result;
}

// ---- the management protocol -------------------------------------------------------

int qap_submit(BUFF *fb)
{
    if (qap_send_operation(fb, QAP_OP_SENDMESSAGE, smsoh) != 0)
        return -1;
    // The set is emptied and reused for the answer, so the message's own options are gone after
    // this call.
    qap_oh_clear(smsoh);
    if (qap_read_operation(fb, smsoh) < 0)
        return -1;
    const char *id = qap_oh_get(smsoh, QAP_OPTION_ID);
    if (id && !quiet)
        printf("%s\n", id);
    // An answer without a return code counts as a failure, not as 0.
    return qap_oh_getint(smsoh, QAP_OPTION_RETCODE, -1);
}

// the message bytes of a text (decoded with --hex)
std::string message_bytes(const std::string &text)
{
    return hexencoded ? unhex(text) : text;
}

void batch_send(BUFF *fb)
{
    FILE *f = fopen(batchfile.c_str(), "re");
    if (!f) {
        printf("Could not open batch file %s.\n", batchfile.c_str());
        return;
    }
    // With QAP the lines are framed by a begin and an end operation, and a response is read after
    // each of these two. The other protocols send each line through do_send, which waits for its
    // own answer.
    bool qap = client_protocol == PROTOCOL_QAP;
    if (qap && qap_send_operation(fb, QAP_OP_BEGINBATCH, nullptr) == 0)
        qap_read_response(fb);
    // Static, so the pattern is compiled once. "4712345 Hello there" gives the recipient 4712345
    // and the text "Hello there". A blank line matches the second half with no groups. A number
    // without text, or a line that starts with a space before its text, does not match.
    static const std::regex line_re(R"(^(?:(\S+)\s+(.+)|\s*$))");
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        // Removes the newline if there is one; the last line of a file may lack it.
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = 0;
        std::string text(line, (size_t)n);
        std::smatch m;
        if (!std::regex_search(text, m, line_re, std::regex_constants::match_continuous)) {
            // Lines before the bad one have already been sent; the rest are not. The end of the
            // batch is still sent below.
            fprintf(stderr, "zorvsend: parse error on line %d in file `%s'\n", lineno,
                    batchfile.c_str());
            break;
        }
        if (!m[1].matched)
            continue;
        // Recipient and message are replaced for each line, so other options given with -o apply
        // to the whole batch.
        qap_option_replace(smsoh, QAP_OPTION_DESTADDR, m[1].str().c_str());
        std::string bytes = message_bytes(m[2].str());
        qap_option_replace2(smsoh, QAP_OPTION_MESSAGE, bytes.data(), (int)bytes.size());
        if (qap)
            qap_send_operation(fb, QAP_OP_SENDMESSAGE, smsoh);
        else
            do_send();
    }
    // getline allocates this buffer and enlarges it as needed, so one free after the loop is
    // enough.
    free(line);
    fclose(f);
    if (qap && qap_send_operation(fb, QAP_OP_ENDBATCH, nullptr) == 0)
        qap_read_response(fb);
}

// the file's whole contents into message; false after its text
bool loadfile(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        printf("Couldn't open `%s': %s\n", name.c_str(), strerror(errno));
        return false;
    }
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Couldn't open `%s'\n", name.c_str());
        return false;
    }
    // Sized from stat, and the read below must deliver exactly that many bytes; an error (-1) or a
    // shorter read is refused, so half a file is not sent.
    std::string data((size_t)st.st_size, '\0');
    ssize_t got = read(fd, data.data(), data.size());
    close(fd);
    if (got != (ssize_t)data.size()) {
        printf("Couldn't load all data from `%s' (got %d, wanted %d)\n", name.c_str(), (int)got,
               (int)data.size());
        return false;
    }
    message = data;
    have_message = true;
    return true;
}

// Completes the option set and hands it to the function for the protocol in use. The result is 0
// for success, a positive refusal code or a negative failure, which main prints and turns into the
// exit status.
int sms_send(BUFF *fb)
{
    // A batch returns 0 here; the results of its single lines do not reach the exit status.
    if (!batchfile.empty()) {
        batch_send(fb);
        return 0;
    }
    if (!founddestaddr)
        qap_option_add(smsoh, QAP_OPTION_DESTADDR, recipient.c_str());
    if (!fromfile.empty() && !loadfile(fromfile))
        return -1;
    // A message given with -o is already in the set and takes precedence over the positional text
    // or the file.
    if (!qap_option_get0(smsoh, QAP_OPTION_MESSAGE)) {
        // a file's contents are the body as they stand
        std::string bytes = fromfile.empty() ? message_bytes(message) : message;
        qap_option_add2(smsoh, QAP_OPTION_MESSAGE, bytes.data(), (int)bytes.size());
    }
    if (client_protocol == PROTOCOL_QAP)
        return qap_submit(fb);
    if (client_protocol == PROTOCOL_MM1 || client_protocol == PROTOCOL_EAIF) {
        int len = 0;
        const char *body = qap_oh_get2(smsoh, QAP_OPTION_MESSAGE, &len);
        return http_post(std::string(body ? body : "", body ? (size_t)len : 0));
    }
    return do_send();
}

} // namespace

// Returns the index of the first positional argument, or -1 to reject the command line. Options
// end at the first argument that does not start with '-', so recipient and message come last.
int get_options(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        // Fetches the argument after the current option and moves i onto it, so the loop continues
        // behind it. A missing value ends the program with status 1.
        auto value = [&]() -> const char * {
            if (checkarg(argv[i], i, argc))
                exit(1);
            return argv[++i];
        };
        if (a == "--help" || a == "-help") {
            help();
            exit(0);
        } else if (a == "--debug" || a == "-debug" || a == "--debug2" || a == "-debug2") {
            xloglevel = XLOG_DEBUG2;
            logstdout = 1;
        } else if (a == "--username" || a == "-username") {
            client_set(&client_username, value());
        } else if (a == "--password" || a == "-password") {
            client_set(&client_password, value());
        } else if (a == "--quiet" || a == "-q") {
            quiet = 1;
        } else if (a == "--host" || a == "-host") {
            client_set(&client_host, value());
        } else if (a == "--port" || a == "-port") {
            client_set_port(value());
        } else if (a == "--protocol" || a == "-protocol") {
            int p = protocol_number(value());
            // An unknown name is an error only while no protocol is set; otherwise the one already
            // set stays in use.
            if (p != 0) {
                client_protocol = p;
            } else if (client_protocol == 0) {
                printf("Invalid protocol.\n");
                return -1;
            }
        } else if (a == "--batch" || a == "-b") {
            batchfile = value();
            xargs = 0;
        } else if (a == "--file" || a == "-file") {
            fromfile = value();
            // The file replaces the message, so only the recipient is left, and not even that if
            // -o has already given it.
            xargs = founddestaddr ? 0 : 1;
        } else if (a == "--hex" || a == "-hex") {
            hexencoded = true;
        } else if (a == "--query" || a == "-query") {
            operation = kOperationQuery;
        } else if (a == "--waitdlr" || a == "-waitdlr") {
            waitdlr = atoi(value());
        } else if (a == "--option" || a == "-o") {
            if (!message_option(value()))
                return -1;
        } else if (a == "--url" || a == "-url") {
            uri = value();
        } else {
            fail_invalidoption("zorvsend", argv[i]);
            return -1;
        }
    }
    // batch lines are not HTTP bodies: refused rather than posted as frames
    if (!batchfile.empty() && (client_protocol == PROTOCOL_MM1 || client_protocol == PROTOCOL_EAIF))
        return -1;
    // Checked after the loop, when the options have settled how many arguments are needed. For
    // zorvsend 4712345 "hi", argc is 3 and i is 1, which gives the default of 2.
    if (argc - i != xargs)
        return -1;
    if (xargs >= 1) {
        recipient = argv[i];
        if (recipient.size() > kMaxRecipient)
            return -1;
    }
    // A query uses the first argument only, so no message text is stored or checked for it.
    if (xargs >= 2 && operation == kOperationSubmit) {
        // The cut comes before the hex check. The limit is even, so a long hex text keeps whole
        // pairs: 65536 digits make 32768 bytes.
        message = std::string(argv[i + 1]).substr(0, kMaxMessage);
        have_message = true;
        if (hexencoded && !valid_hexmessage(message.c_str())) {
            printf("Not a valid hex message.\n");
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv)
{
    // Without this, writing to a connection the peer has closed would kill the process; now the
    // write returns an error that becomes a result.
    signal(SIGPIPE, SIG_IGN);
    // The list types are registered before the client is set up, so that lists of either kind can
    // be created from then on.
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    logserver_alloc();
    // Has to exist before the command line is parsed, because message_option adds to it.
    smsoh = qap_options_alloc(100);
    int rc = client_init(argc, argv, nullptr);
    // A negative result is returned with its sign turned, so -1 exits with 1. What was allocated
    // so far is released first.
    if (rc < 0) {
        qap_options_free(smsoh);
        client_exit(nullptr);
        logserver_free();
        return -rc;
    }
    BUFF *fb = fd_fb_get(client_cc->FD);
    // Stays 0 for a query, which reports only through its printed state.
    int result = 0;
    if (operation == kOperationQuery) {
        do_query();
    } else {
        result = sms_send(fb);
        print_result(result);
    }
    // Written out before the teardown, so the id or error text is not left in the buffer while the
    // connection is being closed.
    fflush(stdout);
    qap_options_free(smsoh);
    client_exit(fb);
    logserver_free();
    return exit_status(result);
}
