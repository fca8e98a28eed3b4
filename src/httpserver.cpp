// The HTTP server of INCOMING HTTP connectors (see httpserver.h): the
// connection loop, the dispatch by path and the result bodies, the
// submission interface "/bin/send", the administration interface
// "/admin/", Parlay X notifications and the HLR look-up endpoint.
#include "httpserver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "access.h"
#include "charset.h"
#include "connector.h"
#include "connectoraddr.h"
#include "connectorin.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorqueue.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorthread.h"
#include "connectorutil.h"
#include "csm.h"
#include "deadline.h"
#include "dllout.h"
#include "dlr.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "http.h"
#include "httpplugin.h"
#include "httputil.h"
#include "list.h"
#include "log.h"
#include "minutegate.h"
#include "memory.h"
#include "message.h"
#include "mmsserver.h"
#include "pbuf.h"
#include "readbatch.h"
#include "plugin.h"
#include "plugintype.h"
#include "profiling.h"
#include "qap.h"
#include "qstats.h"
#include "queue.h"
#include "sat.h"
#include "serverrefresh.h"
#include "string.h"
#include "throttle.h"
#include "util.h"
#include "vbuf.h"
#include "version.h"
#include "connectorlog-internal.h"
#include "xmlerrors-internal.h"

namespace {

// ==== small helpers ===============================================================================

const connconf_t *conf_of(const connectorchild_t *cc)
{
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

// The index picks one of the connector's flag words: CONN_F_ bits are read from word 0, CONN_F2_
// bits from word 1 and CONN_F3_ bits from word 2. Without a connector no bit is set, so whatever a
// flag would allow stays forbidden.
int flags_of(connectorchild_t *cc, int index)
{
    return cc && cc->connector ? connector_getflags(cc->connector, index) : 0;
}

// A client that repeats one mistake would fill the log: one line a minute
// per connector at WARNING, the others at DEBUG.
bool gate_open(zorv::MinuteGate &gate, connectorchild_t *cc)
{
    return gate.open(conn_name(cc ? cc->connector : nullptr));
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

const char *or_null(const vbuf_t *v)
{
    // An empty buffer becomes null, so that http_authorize sees a credential that was sent empty
    // as one not given.
    return v && v->len > 0 ? v->ptr : nullptr;
}

// The request target as a log line may show it: a GET carries the
// caller's password in its query.
std::string shown_target(const http_request_t *req)
{
    std::string t(req->url.ptr ? req->url.ptr : "", req->url.len);
    size_t q = t.find('?');
    if (q == std::string::npos)
        return t;
    // Each name and value pair of the query is copied on its own.
    // "/bin/send?USERNAME=a&PASSWORD=b&X" is shown as "/bin/send?USERNAME=a&PASSWORD=***&X".
    std::string out = t.substr(0, q + 1);
    size_t pos = q + 1;
    // Reaching t.size() is still a valid round: a query ending in "&" has one last, empty pair
    // there, and substr accepts that position.
    while (pos <= t.size()) {
        size_t amp = t.find('&', pos);
        std::string pair = t.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        std::string name = eq == std::string::npos ? pair : pair.substr(0, eq);
        std::string upper;
        for (char c : name)
            upper += (char)toupper((unsigned char)c);
        // The match is on any part of the upper-cased name, so "myPasswd2=x" is hidden as well. A
        // pair without "=" has no value to hide and is shown whole.
        if (eq != std::string::npos &&
            (upper.find("PASSWORD") != std::string::npos || upper.find("PASSWD") != std::string::npos))
            out += name + "=***";
        else
            out += pair;
        if (amp == std::string::npos)
            break;
        out += '&';
        pos = amp + 1;
    }
    return out;
}

// The results recorded for the request being answered on this thread: a
// failure recorded by a deeper step is not recorded again by its caller.
thread_local int t_results = 0;

// ==== the reply bodies ================================================================================

// Room for extra more bytes, at least doubling: a body of thousands of
// results would otherwise be copied once for each small step of growth.
void reserve(vbuf_t *v, size_t extra)
{
    // The one extra byte leaves space beyond the text itself.
    if (v->size > v->len + extra + 1)
        return;
    // Asks for the larger of the wanted space and the present length: with 1000 bytes held and 96
    // wanted it asks for 1000 more, with 10 held it asks for 96.
    vbuf_ensure(v, (unsigned)(extra > v->len ? extra : v->len));
}

void append_json_text(vbuf_t *out, const char *p, size_t n)
{
    // control bytes escaped as well: a status text carries peer addresses
    // and plugin messages
    vbuf_append_json(out, p, (int)n);
}

// Writes the results collected in response_parts as one JSON object. The status is written as a
// string, the id and text members are left out when empty, and a request without results gives an
// empty array.
void build_json(http_request_t *req, const vbuf_t *balance)
{
    vbuf_t *out = &req->statustext;
    vbuf_append(out, "{\n\t\"results\": [");
    int n = pbuf_size(&req->response_parts);
    for (int i = 0; i < n; i++) {
        const http_response_part_t *p = (const http_response_part_t *)pbuf_getat(&req->response_parts, i);
        reserve(out, 6 * (p->id.len + p->text.len) + 96);
        vbuf_append(out, i ? ",\n\t{" : "\n\t{");
        vbuf_append(out, "\n\t\t\"status\": \"");
        vbuf_appendint(out, p->status);
        vbuf_append(out, "\"");
        if (p->id.len > 0) {
            vbuf_append(out, ",\n\t\t\"msgid\": \"");
            append_json_text(out, p->id.ptr, p->id.len);
            vbuf_append(out, "\"");
        }
        if (p->text.len > 0) {
            vbuf_append(out, ",\n\t\t\"statustext\": \"");
            append_json_text(out, p->text.ptr, p->text.len);
            vbuf_append(out, "\"");
        }
        vbuf_append(out, "\n\t}");
    }
    vbuf_append(out, n ? "\n\t]" : "]");
    // The member is missing, rather than empty, when no balance is known.
    if (balance && balance->len > 0) {
        vbuf_append(out, ",\n\t\"balance\": \"");
        append_json_text(out, balance->ptr, balance->len);
        vbuf_append(out, "\"");
    }
    vbuf_append(out, "\n}\r\n");
}

// The XML counterpart of build_json, with the same members left out when empty. Ids and texts go
// in as CDATA, so markup characters in them do not break the document.
void build_xml(http_request_t *req, const vbuf_t *balance)
{
    vbuf_t *out = &req->statustext;
    vbuf_append(out, "<response>\n  <results>\n");
    int n = pbuf_size(&req->response_parts);
    for (int i = 0; i < n; i++) {
        const http_response_part_t *p = (const http_response_part_t *)pbuf_getat(&req->response_parts, i);
        reserve(out, 6 * (p->id.len + p->text.len) + 128);
        vbuf_append(out, "    <result>\n      <status>");
        vbuf_appendint(out, p->status);
        vbuf_append(out, "</status>\n");
        if (p->id.len > 0) {
            vbuf_append(out, "      <msgid>");
            vbuf_appendcdata2(out, p->id.ptr, (int)p->id.len);
            vbuf_append(out, "</msgid>\n");
        }
        if (p->text.len > 0) {
            vbuf_append(out, "      <statustext>");
            vbuf_appendcdata2(out, p->text.ptr, (int)p->text.len);
            vbuf_append(out, "</statustext>\n");
        }
        vbuf_append(out, "    </result>\n");
    }
    vbuf_append(out, "  </results>\n");
    if (balance && balance->len > 0) {
        vbuf_append(out, "  <balance>");
        vbuf_appendcdata2(out, balance->ptr, (int)balance->len);
        vbuf_append(out, "</balance>\n");
    }
    vbuf_append(out, "</response>\r\n");
}

// ==== the target ===============================================================================

// The path, the extension and whether the target has the form the
// dispatch knows: "/" and a path without "." or "?", optionally "." and an
// extension, optionally "?" and a query.
struct Target {
    // The path keeps its leading "/", and the extension is held without its dot.
    std::string path, ext;
};

bool split_target(const char *url, size_t len, Target *t)
{
    // The length is tested before the first byte, so an empty target is refused without reading
    // url.
    if (len == 0 || url[0] != '/')
        return false;
    size_t i = 0;
    while (i < len && url[i] != '.' && url[i] != '?')
        i++;
    t->path.assign(url, i);
    // The scan stops at whichever comes first: "/bin/send.json?X=1" gives "/bin/send" and "json",
    // while in "/bin/send?X=1.5" the dot belongs to the query and the extension stays empty. A
    // second dot stays in the extension, so "/a.b.c" gives "b.c".
    if (i < len && url[i] == '.') {
        size_t b = ++i;
        while (i < len && url[i] != '?')
            i++;
        t->ext.assign(url + b, i - b);
    }
    return true;
}

} // namespace

extern "C" {

// ==== results ==================================================================================================

void http_request_set_response(http_request_t *req, const char *id, int status, const char *message,
                               vbuf_t *message2, const char *message3)
{
    static const char *fn = "http_request_set_response";
    if (!req)
        return;
    // http_exec_send compares this count before and after each destination to learn whether a
    // deeper step has already recorded a result for it.
    t_results++;
    vbuf_t text;
    vbuf_init0(&text);
    if (message)
        vbuf_append(&text, message);
    if (message2 && message2->len > 0)
        vbuf_append2(&text, message2->ptr, (int)message2->len);
    if (message3)
        vbuf_append(&text, message3);
    CCLOG(req->cc, XLOG_DEBUG2, "%s: %s type %d id %s status %d text '%s'\n", fn, cc_name(req->cc),
          (int)req->response_contenttype, id && *id ? id : "-1", status, vbuf_notnull(&text));
    // The content type must be settled before the first result is recorded. Text results are
    // written out at once as id, status and message, with "-1" for a missing id: a refused
    // receiver starts with the lines "-1" and "8". JSON and XML results are only collected here,
    // and other types write nothing.
    switch (req->response_contenttype) {
    case HTTP_CONTENTTYPE_TEXT:
        reserve(&req->statustext, text.len + (id ? strlen(id) : 0) + 32);
        vbuf_append(&req->statustext, id && *id ? id : "-1");
        vbuf_append(&req->statustext, "\n");
        vbuf_appendint(&req->statustext, status);
        vbuf_append(&req->statustext, "\n");
        vbuf_appendbuf(&req->statustext, &text);
        vbuf_append(&req->statustext, "\r\n");
        break;
    case HTTP_CONTENTTYPE_JSON:
    case HTTP_CONTENTTYPE_XML: {
        http_response_part_t *p = http_response_part_create();
        p->status = status;
        if (id)
            vbuf_append(&p->id, id);
        vbuf_appendbuf(&p->text, &text);
        pbuf_append(&req->response_parts, p);
        break;
    }
    default:
        break;
    }
    vbuf_freeptr(&text);
}

// Turns the collected results into the body, once per request, when http_action has finished the
// dispatch. A body that is already there is kept, which is how text results, plugin replies and
// the administration answers pass through unchanged.
void http_request_build_response(http_request_t *req)
{
    if (!req || req->statustext.len > 0)
        return;
    int type = req->response_contenttype;
    if (type != HTTP_CONTENTTYPE_JSON && type != HTTP_CONTENTTYPE_XML)
        return;
    vbuf_t balance;
    vbuf_init0(&balance);
    // Without a username there was no login whose balance could be shown, and the builders then
    // leave it out.
    if (req->cc && req->username)
        access_get_charge_balance(req->cc, &balance, nullptr, req->username);
    if (type == HTTP_CONTENTTYPE_JSON)
        build_json(req, &balance);
    else
        build_xml(req, &balance);
    vbuf_freeptr(&balance);
}

// ==== parameters =================================================================================================

const char *http_request_get_data(http_request_t *req, int *lenp, int *data_type)
{
    // The pointer returned lies inside the request's own target or body, so it is valid only as
    // long as the request, must not be freed, and has to be read with this length. data_type is
    // written only for a POST body; for a query the caller's preset value remains.
    if (lenp)
        *lenp = 0;
    if (!req)
        return nullptr;
    const char *url = req->url.ptr;
    const char *q = url ? (const char *)memchr(url, '?', req->url.len) : nullptr;
    auto query = [&]() -> const char * {
        if (!q)
            return nullptr;
        // For the target "/a?x=1", six bytes long with "?" at index 2, the length is 6 - 3 = 3,
        // the bytes of "x=1".
        if (lenp)
            *lenp = (int)(req->url.len - (size_t)(q + 1 - url));
        return q + 1;
    };
    if (req->nmethod == HTTP_METHOD_GET)
        return query();
    // A POST without a body falls back to its query, so parameters may be sent either way. When
    // there is a body the query is not looked at.
    if (req->nmethod == HTTP_METHOD_POST) {
        if (req->data && req->data->len > 0) {
            if (lenp)
                *lenp = (int)req->data->len;
            if (data_type)
                *data_type = req->request_contenttype;
            return req->data->ptr;
        }
        return query();
    }
    return nullptr;
}

// The caller owns the result and frees it with postdata_free. Null means that there was neither
// body nor query, or that the text could not be converted or parsed.
postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *req)
{
    static const char *fn = "http_request_parse_postdata";
    int type = HTTP_CONTENTTYPE_TEXT;
    int len = 0;
    const char *data = http_request_get_data(req, &len, &type);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s parsing content with type %d and length %d\n", fn, cc_name(cc),
          type, len);
    if (!data)
        return nullptr;
    if (type != HTTP_CONTENTTYPE_JSON) {
        // The data is a stretch of a larger buffer, so it is copied to get the terminator that
        // postdata_parse needs.
        std::string text(data, (size_t)len);
        return postdata_parse(text.c_str());
    }
    // The JSON parser is given UTF-8. After a conversion the request's charset is changed as well,
    // because http_exec_send takes the message's character code from it and the old value would no
    // longer describe the text.
    if (req->charset >= 0 && req->charset != CHARCODE_UTF8) {
        vbuf_t *utf8 = xstrcharset(data, len, req->charset, CHARCODE_UTF8);
        if (!utf8)
            return nullptr;
        req->charset = CHARCODE_UTF8;
        postdata_t *pd = postdata_parse_json(utf8->ptr, (int)utf8->len);
        vbuf_destroy(utf8);
        return pd;
    }
    return postdata_parse_json(data, len);
}

} // extern "C"

// ==== the connection ===========================================================================================

namespace {

// An unsupported method: its header block is read and dropped so that the
// next request starts where it should, and the answer is a 501 (without a
// body for HEAD). A body announced with it is not read: the connection
// closes after the answer.
int answer_unsupported(http_request_t *req)
{
    // Any negative return ends the session, and 0 lets the next request be read. The deadline
    // covers only the header block.
    deadline_t headers_by;
    http_head_deadline(req->cc, &headers_by);
    if (http_read_headers(req, &headers_by) != 0)
        return -1; // answered (400, 408 or 501) or unreadable: the connection ends
    if (req->announced_length > 0 || req->transferencoding == HTTP_ENCODING_CHUNKED)
        req->forceclose = 1;
    if (req->nmethod != HTTP_METHOD_HEAD) {
        http_err_notimplemented(req);
        return req->forceclose ? -1 : 0;
    }
    // HEAD: the status line and the headers a GET would have had, and no
    // body
    req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, "<html><body>Method HEAD not implemented.</body></html>\r\n");
    FaxData *FD = req->cc ? req->cc->FD : nullptr;
    // The stream buffer is held until fd_fb_release, so the result of the write is kept in rc and
    // judged after the release.
    BUFF *fb = fd_fb_get(FD);
    if (!fb)
        return -2;
    http_pdudump(req->cc, req, 0, 1);
    int rc = http_basic_header_fb(req, fb);
    fd_fb_release(FD, fb);
    if (rc < 0)
        return -2;
    return req->forceclose ? -1 : 0;
}

// A classic session's /bin/send requests that wait whole in its buffer are
// served as one read (readbatch.h): their stores' writes are committed
// once, then their responses, held meanwhile, leave in one write. Any
// other request first settles what the read holds, so that it sees what
// the submissions before it stored and its answer keeps its place.
thread_local bool t_batching = false;

// Decides from the request line alone, since it is asked before the headers are read.
bool send_request(const http_request_t *req)
{
    static const char kSend[] = "/bin/send";
    const size_t n = sizeof kSend - 1;
    if (!req->cc || !req->cc->connector || req->cc->connector->protocol != PROTOCOL_HTTP ||
        (req->nmethod != HTTP_METHOD_GET && req->nmethod != HTTP_METHOD_POST) ||
        req->url.len < (int)n || memcmp(req->url.ptr, kSend, n) != 0)
        return false;
    // The byte after the path must end it: "/bin/send.json" and "/bin/send?X=1" count,
    // "/bin/sender" does not. The length is tested first, so ptr[n] is read only when it exists.
    return req->url.len == (int)n || req->url.ptr[n] == '?' || req->url.ptr[n] == '.';
}

// Whether a whole request (its head, and the body its Content-Length
// announces) waits unread in the session's buffer.
bool whole_request_buffered(connectorchild_t *cc)
{
    // Only looks and consumes nothing. With three submissions waiting, the first two find a whole
    // request behind them and keep the read open; the third finds none, and
    // http_read_request_and_process then settles all three together.
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return false;
    bool whole = false;
    std::string_view unread(fb->rbuf + fb->rinx, (size_t)(fb->n - fb->rinx));
    const size_t end = unread.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        // The head keeps the line end of its last header, and each search starts with a line end,
        // so a name is matched only at the start of a header line. Lower case makes the match
        // independent of how the client wrote it.
        std::string head(unread.substr(0, end + 2));
        for (char &ch : head)
            ch = (char)tolower((unsigned char)ch);
        // A transfer encoding means that the body's end cannot be told from a length, so such a
        // request does not count as whole.
        whole = head.find("\r\ntransfer-encoding:") == std::string::npos;
        const size_t at = head.find("\r\ncontent-length:");
        if (whole && at != std::string::npos) {
            // 17 is the length of the searched text including its line end. With 120 unread bytes
            // and the blank line found at 96, the body starts at 100: a length of 20 is complete,
            // 21 is not. Without a length header the request has no body and is whole.
            const long length = strtol(head.c_str() + at + 17, nullptr, 10);
            whole = length >= 0 && (size_t)length <= unread.size() - (end + 4);
        }
    }
    fd_fb_release(cc->FD, fb);
    return whole;
}

// responses of the read under way that could not be written before a wait
thread_local bool t_unsent = false;

// Commits what the read holds and sends its held responses; -1 when the
// stores failed (nothing held is sent: the client sends again what it has
// no answer for) or the responses could not be written.
int settle_read(connectorchild_t *cc)
{
    if (!t_batching)
        return 0;
    // The commit comes before the release, so no client is told that a message was accepted before
    // it is stored.
    const int stored = cc_read_commit();
    if (stored != 0)
        CCLOG(cc, XLOG_WARNING, "%s: %s the messages of a read could not be stored, "
              "session ended unanswered\n", "http_server", cc_name(cc));
    const int sent = http_release_responses(cc, stored == 0);
    // The mark covers one read only; left standing it would end the session again at the next one.
    const bool unsent = t_unsent;
    t_unsent = false;
    return stored != 0 || sent < 0 || unsent ? -1 : 0;
}

// The responses of the read's requests stored so far leave before the
// thread waits in the middle of the next one (a throttle, a plugin): the
// read group has committed them (stored 0: they were not stored, and are
// dropped). The rest of the read's responses are held again.
void hand_on_responses(void *arg, int stored)
{
    auto *cc = (connectorchild_t *)arg;
    // This runs in the middle of another request and cannot end the session from here, so the
    // failure is remembered and settle_read returns it.
    if (http_release_responses(cc, stored) < 0)
        t_unsent = true;
    http_hold_responses(cc);
}

} // namespace

extern "C" {

// Serves one request from its first line to its answer. It returns 0 when the session may go on
// and a negative value when it must end; -2 means that there was no session or no request could be
// read. The deadline argument is not used, as each stage sets its own.
int http_read_request_and_process(connectorthread_t *ct, const deadline_t *)
{
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    if (!cc)
        return -2;
    int timeout = 0;
    http_request_t *req = http_read_requestline(cc, &timeout);
    if (!req) {
        if (!timeout)
            return -2;
        // The state machine reads again for as long as it hears 0: an idle
        // client would hold its thread, and with it every stop and bounce
        // of the instance, until it went away. Nothing read gives it its
        // loop back; the session stays.
        return cc->csm ? -1 : 0;
    }
    int result;
    req->ct = ct;
    // t_batching is set only while http_server runs its loop, so a request read by any other
    // caller is answered at once.
    const bool batched = t_batching && send_request(req);
    if (!batched && settle_read(cc) != 0) {
        result = -1;
    } else if (req->nmethod != HTTP_METHOD_GET && req->nmethod != HTTP_METHOD_POST) {
        result = answer_unsupported(req);
    } else {
        // Holding starts before the headers are read, so an error answered while reading them also
        // keeps its place behind the earlier responses.
        if (batched)
            http_hold_responses(cc);
        // Both types start as text; the headers can change the first, and the dispatch by path the
        // second.
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        deadline_t headers_by;
        http_head_deadline(cc, &headers_by);
        if (http_read_headers(req, &headers_by) != 0) {
            result = -1;
        } else {
            deadline_t body_by;
            // The body gets a time limit of its own, counted from the end of the headers.
            deadline_init(50, &body_by);
            if (http_readbody(req, &body_by, cc->FD) != 0) {
                result = -1;
            } else {
                ct_update2(ct, 0);
                __atomic_store_n(&cc->lastop, ct->now.tv_sec, __ATOMIC_RELAXED);
                // The batch is active only around the action itself and not while bytes are read
                // from the client.
                if (batched)
                    readbatch_resume();
                http_action(req);
                if (batched)
                    readbatch_pause();
                result = 0;
            }
        }
    }
    // the next request's head has its time from the end of this answer
    http_head_answered(cc);
    // Protocol 10 is HTTP/1.0, whose connections are closed after one answer here; 11 is HTTP/1.1,
    // which stays open unless something has set forceclose.
    if (result == 0 && (req->protocol == 10 || req->forceclose))
        result = -1;
    // the read's last request, or the session's: what it holds goes now
    if (batched && (result < 0 || !whole_request_buffered(cc)) && settle_read(cc) != 0)
        result = -1;
    if (result < 0) {
        cc_wakeup(cc, CSM_EVENT_UNBIND);
        // A state machine's session that has not logged in (as no HTTP
        // client does) ignores the unbind: the client's leaving ends it.
        if (cc->csm)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
    }
    http_request_free(req);
    return result;
}

// Runs one session on its thread until the client leaves, the connector closes or a request ends
// it. The thread's batching state is set up before the loop and taken down by the destructors,
// whichever way the function is left.
int http_server(connectorthread_t *ct)
{
    static const char *fn = "http_server";
    if (!ct || !ct->cc)
        return 0;
    connectorchild_t *cc = ct->cc;
    ct->flags = 0x3;
    // Must stay declared before read_end: locals are destroyed in reverse order, so the held read
    // is settled while the group still exists.
    zorv::ReadGroup read_group(hand_on_responses, cc);
    t_batching = true;
    // a session ended or cancelled with a read held sends what it holds
    // before the group stores the rest
    struct ReadEnd {
        connectorchild_t *cc;
        ~ReadEnd()
        {
            settle_read(cc);
            t_batching = false;
        }
    } read_end{cc};
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        // closing lingering: the request in hand has been answered, and no
        // new one is taken
        if (dobreak || ct_lingering(ct))
            break;
        if (docontinue)
            continue; // blocked: the check has waited already
        int rc = http_read_request_and_process(ct, nullptr);
        // The flag is read again after each request, so a forced close asked for during a request
        // takes effect right after its answer.
        if (rc < 0 || (flags_of(cc, 0) & CONN_F_FORCECLOSE))
            break;
    }
    if (cc_lingering(cc)) {
        // the answers the read holds go before the end of the stream
        settle_read(cc);
        connector_linger_end(ct);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s closed\n", fn, cc_name(cc));
    return 0;
}

// Answers a request that has been read completely. The status starts as 404, so a path or handler
// that does nothing is answered as not found. The return value is always 0: a failure to send is
// passed on through forceclose, which http_read_request_and_process turns into the session's end.
int http_action(http_request_t *req)
{
    if (!req)
        return 0;
    connectorchild_t *cc = req->cc;
    req->status = HTTP_STATUS_404_NOTFOUND;
    profiling_t prof;
    profiling_init(&prof);
    if (profiling_enabled)
        profiling_start(&prof);
    // The counter belongs to the thread, which serves many requests, so it starts again for each
    // one.
    t_results = 0;
    // HTTP/1.1 requires a Host header, HTTP/1.0 does not. A missing host or any other protocol
    // number gets a 400 without dispatch.
    if (!(req->protocol == 10 || (req->protocol == 11 && req->host.len > 0))) {
        req->status = HTTP_STATUS_400_BADREQUEST;
    } else if (cc && cc->connector && cc->connector->protocol == PROTOCOL_HTTP) {
        http_process_request(req);
    } else {
        mms_process_request(req);
    }
    // a session that is closing says so in the answer to its last request
    if (cc && cc_lingering(cc))
        req->forceclose = 1;
    // Comes after the dispatch, since only then are all results recorded, and before the send,
    // which needs the finished body.
    http_request_build_response(req);
    if (http_send_response(req) < 0)
        req->forceclose = 1;
    if (profiling_enabled) {
        std::string text = "incoming request to " + shown_target(req) + " returning " +
                           std::to_string(req->status) + " on " + cc_name(cc);
        profiling_complete(&prof, text.c_str());
    }
    profiling_release(&prof);
    return 0;
}

// Chooses what serves the request on an HTTP connector: first the configured URL handlers, then
// the built-in paths. A path that matches none of them leaves the 404 from http_action in place.
void http_process_request(http_request_t *req)
{
    static const char *fn = "http_process_request";
    if (!req)
        return;
    connectorchild_t *cc = req->cc;
    if (http_call_plugin(req))
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s request %s\n", fn, cc_name(cc), shown_target(req).c_str());
    Target t;
    if (!split_target(req->url.ptr, req->url.len, &t))
        return;
    // An extension other than "json" or "xml" counts as none, so "/bin/send.txt" gets the default
    // text form instead of an error.
    int wanted = HTTP_CONTENTTYPE_NONE;
    if (t.ext == "json")
        wanted = HTTP_CONTENTTYPE_JSON;
    else if (t.ext == "xml")
        wanted = HTTP_CONTENTTYPE_XML;
    http_pdudump(cc, req, 1, 0);
    if (t.path == "/bin/send") {
        req->response_contenttype =
            (http_contenttype_t)(wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_TEXT : wanted);
        req->status = HTTP_STATUS_200_OK;
        // A nonzero return means that the submission was refused before any destination was
        // processed, and the connection is closed after the answer.
        if (http_exec_send(req) != 0)
            req->forceclose = 1;
    } else if (t.path.rfind("/admin/", 0) == 0) {
        // Only "/admin" is skipped, so the slash stays: "/admin/queue/gw1" is passed on as
        // "/queue/gw1".
        http_exec_admin(req, t.path.c_str() + strlen("/admin"), wanted);
    } else if (t.path == "/parlayx") {
        // The exchange is XML only: with the extension "json" nothing runs and the request stays a
        // 404.
        if (wanted == HTTP_CONTENTTYPE_NONE || wanted == HTTP_CONTENTTYPE_XML) {
            req->response_contenttype = HTTP_CONTENTTYPE_XML;
            http_exec_parlay(cc, req);
        }
    } else if (t.path == "/hlrlookup") {
        // Unlike "/bin/send", the look-up answers in XML when no form is asked for.
        req->response_contenttype =
            (http_contenttype_t)(wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_XML : wanted);
        req->status = HTTP_STATUS_200_OK;
        http_exec_hlrlookup(req);
    }
}

} // extern "C"

// ==== /bin/send ================================================================================================

namespace {

// the bound of a user-data header given as a parameter
constexpr int kUdhMax = 2048;

// The option key a parameter names: its keyword's, or a number written as
// the name (decimal, or hexadecimal after "0x"); 0 for neither.
int parameter_key(const pdentry_t *e)
{
    if (e->key)
        return e->key->key;
    const char *n = e->keyname;
    if (!n || !*n)
        return 0;
    // Lets an option be given by its number: "31" and "0x1F" both name key 31, while "12ab" names
    // none.
    int base = 10;
    if (n[0] == '0' && (n[1] == 'x' || n[1] == 'X')) {
        base = 16;
        n += 2;
    }
    if (!*n)
        return 0;
    char *end = nullptr;
    // strtol reports an overflow only through errno and never clears it, so an old value would
    // make a good number look bad.
    errno = 0;
    long v = strtol(n, &end, base);
    // strtol itself would accept a sign or a leading blank; the tests on the first character
    // refuse names such as "+5" or "0x-5", which are not plain numbers.
    if (*end || errno || v <= 0 || v > INT_MAX || *n == '-' || *n == '+' || *n == ' ')
        return 0;
    return (int)v;
}

std::string value_of(const pdentry_t *e)
{
    // Copies by length, so zero bytes in the value are kept and the copy can also be given to
    // functions that need a terminator.
    return std::string(e->value.ptr ? e->value.ptr : "", e->value.len);
}

// A decimal value as the submission takes it: the leading number, 0 for
// none.
int int_of(const pdentry_t *e)
{
    return atoi(value_of(e).c_str());
}

// A route is accepted when the connector allows it for everybody or when the logged-in user has
// the permission. Both "/bin/send" and the look-up ask here.
bool allow_route(connectorchild_t *cc)
{
    return (flags_of(cc, 0) & CONN_F_ALLOWROUTE) || connector_havepermission(cc, ACCESS_PERM_ROUTE);
}

// Decodes a hexadecimal text; false for an odd length or a character that
// is no hexadecimal digit.
bool decode_hex(const char *p, size_t n, std::string *out)
{
    // Emptied first, so nothing from an earlier use remains. After a false return it may hold the
    // bytes decoded before the bad digit, and callers must not use them.
    out->clear();
    if (n % 2)
        return false;
    out->reserve(n / 2);
    for (size_t i = 0; i < n; i += 2) {
        int hi = index_hex[(unsigned char)p[i]], lo = index_hex[(unsigned char)p[i + 1]];
        if (hi < 0 || lo < 0)
            return false;
        // Two digits make one byte, high digit first: "4F" is 4 * 16 + 15 = 79. Both letter cases
        // go through the same table.
        out->push_back((char)(hi * 16 + lo));
    }
    return true;
}

// The UDH parameter into the entry: the header with its length byte (one
// is put in front when the value lacks it). False when the value is no
// header: longer than the bound, not hexadecimal, or refused by the parser.
bool apply_udh_parameter(QE *qe, const pdentry_t *e)
{
    std::string bytes;
    // Two digits per byte, so at most 4096 digits are accepted. The size is tested before
    // decoding, and an empty value is refused because bytes[0] is read next.
    if (e->value.len > (size_t)kUdhMax * 2 || !decode_hex(e->value.ptr, e->value.len, &bytes) ||
        bytes.empty())
        return false;
    // The first byte of a complete header counts the bytes after it. "050003010201" has 6 bytes
    // and begins with 5, so it is kept; "0003010201" has 5 bytes and begins with 0, so a 5 is put
    // in front.
    if ((unsigned char)bytes[0] != bytes.size() - 1) {
        // The length has to fit in one byte, so a header without its length byte cannot be longer
        // than 255.
        if (bytes.size() > 255 || bytes.size() + 1 > (size_t)kUdhMax)
            return false;
        bytes.insert(bytes.begin(), (char)bytes.size());
    }
    return qe_update_udh(qe, bytes.data(), nullptr, (int)bytes.size(), 0) == 0;
}

// Parameter names a client wrote in lower or mixed case that are keywords
// in upper case: each was taken for no parameter, which the reply does not
// say. "" when there are none (the names are keyword characters only).
std::string names_not_upper_case(const postdata_t *pd)
{
    std::vector<std::string> names;
    for (int i = 0; pd && pd->entries && i < pbuf_size(pd->entries); i++) {
        const pdentry_t *e = (const pdentry_t *)pbuf_getat(pd->entries, i);
        if (!e || !e->keyname)
            continue;
        std::string upper = e->keyname;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        // A name is listed when it is not in upper case, its upper-case form is a keyword and it
        // is not listed yet. "destaddr" and "Message" give "destaddr, Message"; an unknown name
        // such as "foo" is not reported here.
        if (upper != e->keyname && qap_getkwh(upper.c_str()) &&
            std::find(names.begin(), names.end(), e->keyname) == names.end())
            names.push_back(e->keyname);
    }
    std::string given;
    for (const std::string &n : names)
        given += (given.empty() ? "" : ", ") + n;
    return given;
}

// A request (or one entry of it) refused before it reached the receive
// road, which would have logged it: the connector's event log has its
// REJECT line with the reply's code, where the operator looks for a
// refusal. The reason holds no text of the request: the event log writes
// its lines as given.
void log_refusal(connectorchild_t *cc, int code, const std::string &reason)
{
    connector_log(XLOG_INFO, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, code, reason.c_str()));
}

// A request refused for a mandatory parameter it lacks: the connector's
// event log says which (the reply's code does not), and names parameters
// written in lower case.
void log_missing_parameter(connectorchild_t *cc, int code, const postdata_t *pd)
{
    // A null pd means that nothing could be parsed at all, which the reason states separately,
    // since the client then probably sent the wrong body rather than the wrong names.
    std::string reason = "mandatory parameter missing: DESTADDR";
    if (!pd)
        reason += " (the request carries no parameters that can be read)";
    const std::string lower = names_not_upper_case(pd);
    if (!lower.empty())
        reason += "; parameter names are upper case, taken for none: " + lower;
    log_refusal(cc, code, reason);
}

// parameters of /bin/send named by no keyword
zorv::MinuteGate dropped_names;

// The submission's values kept for the later steps.
struct SendValues {
    int charcode = 0;
    // -1 stands for a value that was not given, since 0 is a valid choice for each of these and
    // has to be told apart from silence.
    int dlr = -1;
    int ston = -1, snpi = -1, dton = -1, dnpi = -1;
    int dcs = -1;
    // INT_MIN marks that no VP was given, leaving 0 and ordinary negative numbers to be passed on
    // to connector_checkvp as the client's own.
    int vp = INT_MIN;
    int udhi = 0;
};

} // namespace

extern "C" {

// Takes over qe on every path, so the caller must not use or free it afterwards. It records a
// result for a refusal it makes itself and for success; an error from connector_handle_received is
// only returned, and http_exec_send then records it.
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req)
{
    static const char *fn = "http_receive_one";
    pluginresponse_t *resp = nullptr;
    int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &resp);
    if (rc != 0) {
        // A negative return has no meaning for the client, so the plugin's own error code is used
        // instead, or 1 when it gave no response. A positive return is passed on as the code.
        if (rc < 0)
            rc = resp ? resp->errorcode : 1;
        if (resp && resp->errormessage && *resp->errormessage)
            http_request_set_response(req, nullptr, rc, "Plugin failed: ", nullptr,
                                      resp->errormessage);
        else
            http_request_set_response(req, nullptr, rc, "Plugin failed", nullptr, nullptr);
    }
    if (resp) {
        zorv_free(resp->route);
        resp->route = nullptr;
        pluginresponse_free(resp);
    }
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    // A delivery report is not queued as a message: its options are copied into a dlrinfo and
    // injected. An entry without a type counts as type 1.
    if (qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1) == QAP_MSGTYPE_DLR) {
        if (!(flags_of(cc, 1) & CONN_F2_ALLOW_INJECT_DLR)) {
            CCLOG(cc, XLOG_INFO,
                  "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
                  fn, cc_name(cc));
            log_refusal(cc, 10, "injecting delivery report not allowed (ALLOW_INJECT_DLR is not set)");
            http_request_set_response(req, nullptr, 10, "Injecting delivery report not allowed",
                                      nullptr, nullptr);
            // The refusal is already recorded, so 0 is returned and the caller neither records a
            // second result nor drops the remaining parts.
            qe_free0(qe);
            return 0;
        }
        dlrinfo_t *info = dlrinfo_create();
        if (const char *v = qe_option_get(qe, QAP_OPTION_NETWORK_ERROR))
            info->network_error = atoi(v);
        if (const char *v = qe_option_get(qe, QAP_OPTION_BUFFEREDSTATUS))
            info->bufferedstatus = atoi(v);
        const char *state = qe_option_get(qe, QAP_OPTION_MESSAGESTATE);
        info->status = qap_getstatus(state ? state : "");
        // The id tells which message the report belongs to; DLRID is only tried when ORIGID is
        // absent or empty.
        const char *origid = qe_option_get(qe, QAP_OPTION_ORIGID);
        if (!origid || !*origid)
            origid = qe_option_get(qe, QAP_OPTION_DLRID);
        if (origid)
            vbuf_append(&info->keyword, origid);
        if (const char *v = qe_option_get(qe, QAP_OPTION_PDUSEQMAX))
            info->npdus = atoi(v);
        // The addresses are copied because the option pointers lie in the entry, which is freed
        // before the report is injected.
        std::string source = or_empty(qe_option_get(qe, QAP_OPTION_SOURCEADDR));
        std::string dest = or_empty(qe_option_get(qe, QAP_OPTION_DESTADDR));
        qe_free0(qe);
        dlr_inject_and_send(cc, source.empty() ? nullptr : source.c_str(),
                            dest.empty() ? nullptr : dest.c_str(), info, nullptr);
        return 0;
    }
    qeid_t id;
    memset(&id, 0, sizeof id);
    rc = connector_handle_received(cc, qe, &id);
    // The id assigned while the entry was received is what the client gets back for this message
    // or part.
    if (rc == 0)
        http_request_set_response(req, id.s, 0, "OK", nullptr, nullptr);
    return rc;
}

// Takes one message to one destination: wait for the throttle, set the addresses, split it if
// needed and pass on each part. With dupit set it works on a copy and leaves qe to the caller;
// with dupit 0 it uses up qe itself. The entry it worked on is gone after every return.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int *event)
{
    throttle_control_cc(cc);
    QE *e = dupit ? qe_duplicate(qe) : qe;
    int rc = connector_setformattedaddresses(cc, e, sourceaddr, destaddr);
    if (rc != 0) {
        qe_free0(e);
        return rc;
    }
    // The buffer does not own its entries: pbuf_free drops only the array, and each entry is
    // either freed by hand or handed to http_receive_one.
    pbuf_t *entries = pbuf_create(4, 4, PBUF_NOFREE);
    connector_event_t ev = CONNECTOR_EVENT_RECEIVE;
    rc = connector_pre_split(cc, e, sourceaddr, destaddr, entries, &ev);
    if (event)
        *event = (int)ev;
    if (rc != 0) {
        // the parts made are freed; the entry itself is among them, or
        // stayed with us when the split itself failed
        bool had_entry = false;
        for (int i = 0; i < pbuf_size(entries); i++) {
            QE *p = (QE *)pbuf_getat(entries, i);
            had_entry = had_entry || p == e;
            qe_free0(p);
        }
        if (!had_entry)
            qe_free0(e);
        pbuf_free(entries);
        return rc;
    }
    // Stops at the first part that fails. If the second of three parts is refused, i has reached 2
    // when the loop ends, so the next loop frees just the third; the first part has been accepted
    // and stays so.
    int n = pbuf_size(entries), i = 0;
    for (; i < n && rc == 0; i++)
        rc = http_receive_one(cc, (QE *)pbuf_getat(entries, i), req);
    for (; i < n; i++)
        qe_free0((QE *)pbuf_getat(entries, i));
    pbuf_free(entries);
    return rc;
}

// Handles one submission for any number of destinations. Load, login, sender, parameters and
// message are checked once, and -1 refuses the request as a whole. Then each accepted destination
// goes through http_handle_received with its own result, and the return is 0 even if some of them
// fail.
int http_exec_send(http_request_t *req)
{
    static const char *fn = "http_exec_send";
    connectorchild_t *cc = req->cc;
    connector_t *connector = cc ? cc->connector : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s request %s content type %d\n", fn, cc_name(cc),
          shown_target(req).c_str(), (int)req->request_contenttype);
    // Checked before parsing and login, so that a request which cannot be queued anyway costs as
    // little as possible under load.
    if (connectors_totalqueuesizeexceeded(connector, req->ct)) {
        req->status = HTTP_STATUS_503_SERVERBUSY;
        http_request_set_response(req, nullptr, 17, "Server busy", nullptr, nullptr);
        CCLOG(cc, XLOG_DEBUG, "%s: %s total queue size exceeded\n", fn, cc_name(cc));
        return -1;
    }
    postdata_t *pd = http_request_parse_postdata(cc, req);
    if (!pd) {
        log_missing_parameter(cc, 2, nullptr);
        http_request_set_response(req, nullptr, 2, "Mandatory parameters are missing", nullptr,
                                  nullptr);
        return -1;
    }
    // Frees the parsed parameters on each of the many returns below; everything taken from pd must
    // therefore be used or copied before the function ends.
    struct Freed {
        postdata_t *pd;
        ~Freed() { postdata_free(pd); }
    } freed{pd};
    // http_authorize fills in the name that the login is valid for, so a name left on the request
    // is dropped first.
    zorv_free(req->username);
    req->username = nullptr;
    int rc = http_authorize(cc, req, or_null(&pd->username), or_null(&pd->password),
                            or_null(&pd->impersonated), &req->username, nullptr);
    if (rc != 0) {
        // credentials given under lower-case names are no credentials: the
        // event log says so, as it does for the other parameters
        const std::string lower = rc == 16 ? "" : names_not_upper_case(pd);
        if (!lower.empty()) {
            const std::string reason =
                "login failed; parameter names are upper case, taken for none: " + lower;
            connector_log(XLOG_INFO, CONNECTOR_EVENT_REJECT, cc,
                          logdata_create2(0, rc, reason.c_str()));
        }
        http_request_set_response(req, nullptr, rc, rc == 16 ? "Out of credits" : "Login failed",
                                  nullptr, nullptr);
        return -1;
    }
    const connconf_t *conf = conf_of(cc);
    // The type comes from the request, else from the connector's default, else it is a normal
    // message.
    int msgtype = pd->msgtype > 0 ? (int)pd->msgtype : (conf ? conf->default_msgtype : 0);
    if (msgtype <= 0)
        msgtype = QAP_MSGTYPE_NORMAL;
    // Works on a copy because formatting may change the address, while a refusal quotes the sender
    // as the client wrote it.
    vbuf_t source;
    vbuf_init0(&source);
    vbuf_appendbuf(&source, &pd->sourceaddr);
    struct FreedBuf {
        vbuf_t *v;
        ~FreedBuf() { vbuf_freeptr(v); }
    } freed_source{&source};
    int forced_source = 0;
    if (connector_formatsource(cc, &source, msgtype, &forced_source) != 0) {
        http_request_set_response(req, nullptr, 9, "Sender (SOURCEADDR) ", &pd->sourceaddr,
                                  " not allowed, rejected");
        return -1;
    }
    int ndest = pd->dests ? pbuf_size(pd->dests) : 0;
    if (ndest == 0) {
        log_missing_parameter(cc, 8, pd);
        http_request_set_response(req, nullptr, 8, "Recipient (DESTADDR) is missing", nullptr,
                                  nullptr);
        return -1;
    }
    QE *qe = connector_createqe(cc);
    std::vector<vbuf_t> dests((size_t)ndest);
    std::vector<int> verdicts((size_t)ndest);
    struct FreedDests {
        std::vector<vbuf_t> *d;
        ~FreedDests()
        {
            for (vbuf_t &v : *d)
                vbuf_freeptr(&v);
        }
    } freed_dests{&dests};
    // Verdicts are kept per destination: with 0, 8 and 0 one is refused and the other two still go
    // out. Only when all are refused does the request end before a message is built.
    int refused = 0;
    for (int i = 0; i < ndest; i++) {
        vbuf_init0(&dests[(size_t)i]);
        vbuf_appendbuf(&dests[(size_t)i], (vbuf_t *)pbuf_getat(pd->dests, i));
        verdicts[(size_t)i] = connector_formatdest(cc, qe, &dests[(size_t)i], msgtype);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s destaddr #%d (%s) gets status %d\n", fn, cc_name(cc), i,
              vbuf_notnull(&dests[(size_t)i]), verdicts[(size_t)i]);
        if (verdicts[(size_t)i] != 0)
            refused++;
    }
    // Quotes the destination from pd->dests, as the client gave it, and not the formatted copy.
    auto receiver_refused = [&](int i) {
        http_request_set_response(req, nullptr, 8, "Receiver (DESTADDR) ",
                                  (vbuf_t *)pbuf_getat(pd->dests, i), " not allowed, rejected");
    };
    if (refused == ndest) {
        for (int i = 0; i < ndest; i++)
            receiver_refused(i);
        qe_free0(qe);
        return -1;
    }
    // The host noted on the request goes before the address of the connection, which is used only
    // when the request has none.
    if (req->remote_host && *req->remote_host) {
        qe_option_replace(qe, QAP_OPTION_REMOTEIP, req->remote_host);
    } else if (cc->remoteip) {
        qe_option_replace(qe, QAP_OPTION_REMOTEIP, cc->remoteip);
    }
    if (req->remote_port && *req->remote_port)
        qe_option_replace(qe, QAP_OPTION_REMOTEPORT, req->remote_port);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, msgtype);
    if (req->username && *req->username)
        qe_option_replace(qe, QAP_OPTION_USERNAME, req->username);

    SendValues v;
    // The starting value is the request's charset, if one is known. A CHARCODE parameter replaces
    // it in the loop, and a DCS may replace both afterwards.
    v.charcode = req->charset > 0 ? req->charset : 0;
    const int flags0 = flags_of(cc, 0), flags1 = flags_of(cc, 1), flags2 = flags_of(cc, 2);
    for (int i = 0; pd->entries && i < pbuf_size(pd->entries); i++) {
        const pdentry_t *e = (const pdentry_t *)pbuf_getat(pd->entries, i);
        int key = parameter_key(e);
        // Key 0 is a name that is neither keyword nor number. Such names, and numbers outside 1 to
        // 228, can be kept only as custom options, and only if the connector allows those.
        if (key < 1 || key > 228) {
            const char *name = e->key ? e->key->keyword : e->keyname;
            if ((flags1 & CONN_F2_ALLOW_CUSTOM_OPTIONS_IN) && name && *name) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s custom option %s\n", fn, cc_name(cc), name);
                qe_option_add_custom(qe, name, (int)strlen(name), e->value.ptr, (int)e->value.len);
            } else {
                // Mostly a value's unencoded "=" (every "=" starts a name):
                // the reply cannot say it, so the log does.
                CCLOG(cc, gate_open(dropped_names, cc) ? XLOG_WARNING : XLOG_DEBUG,
                      "%s: %s invalid key %s dropped\n", fn, cc_name(cc), or_empty(name));
            }
            continue;
        }
        // Settings that affect one another are only noted in v here and applied after the loop, so
        // the result does not depend on the order in which the client wrote its parameters.
        switch (key) {
        // Nothing to do for these: addresses, login, type and text are taken from the fields of
        // pd, and an ORIGIN or ID sent by the client has no effect.
        case QAP_OPTION_SOURCEADDR:
        case QAP_OPTION_DESTADDR:
        case QAP_OPTION_ORIGIN:
        case QAP_OPTION_ID:
        case QAP_OPTION_MESSAGE:
        case QAP_OPTION_USERNAME:
        case QAP_OPTION_PASSWORD:
        case QAP_OPTION_MSGTYPE:
        case QAP_OPTION_IMPERSONATED:
            break;
        case QAP_OPTION_SOURCEADDRTON:
            v.ston = int_of(e);
            break;
        case QAP_OPTION_SOURCEADDRNPI:
            v.snpi = int_of(e);
            break;
        case QAP_OPTION_DESTADDRTON:
            v.dton = int_of(e);
            break;
        case QAP_OPTION_DESTADDRNPI:
            v.dnpi = int_of(e);
            break;
        case QAP_OPTION_UDH:
            // A bad header refuses the whole request, as the parts of a longer message could not
            // be put together again without it. No destination has been processed at this point,
            // so freeing the entry is enough.
            if (!apply_udh_parameter(qe, e)) {
                log_refusal(cc, 15, "inconsistent UDH values: the UDH parameter is no valid "
                                    "user-data header");
                http_request_set_response(req, nullptr, 15, "Inconsistent UDH values:", nullptr,
                                          value_of(e).c_str());
                qe_free0(qe);
                return -1;
            }
            break;
        case QAP_OPTION_VP:
            v.vp = int_of(e);
            break;
        case QAP_OPTION_DLR:
            v.dlr = int_of(e);
            break;
        case QAP_OPTION_DELTIME: {
            // The client gives a delay, but the entry stores a point in time: 60 becomes now plus
            // 60 seconds. Zero, a negative number or text without a number leaves the option out.
            int secs = int_of(e);
            if (secs > 0)
                qe_option_replacetime(qe, QAP_OPTION_DELTIME, xgetsecs2(fn) + secs);
            break;
        }
        case QAP_OPTION_CHARCODE: {
            // A name that cannot be parsed is ignored and the value known so far remains.
            int c = charcode_parse(value_of(e).c_str());
            if (c >= 0)
                v.charcode = c;
            break;
        }
        case QAP_OPTION_ROUTE:
        case QAP_OPTION_ROUTEDLR:
            // Without the permission the parameter is dropped without an error, and the message
            // takes its normal way.
            if (allow_route(cc))
                qe_option_replace2(qe, key, e->value.ptr, (int)e->value.len);
            break;
        case QAP_OPTION_STATUS:
            if (msgtype == QAP_MSGTYPE_DLR)
                qe_option_replace2(qe, key, e->value.ptr, (int)e->value.len);
            break;
        case QAP_OPTION_DLRADDRESS:
            qe_option_replace2(qe, key, e->value.ptr, (int)e->value.len);
            // Giving an address for reports implies asking for them. An explicit DLR wins in
            // either order: DLR=0 sent earlier is not below 0, and one sent later overwrites this
            // 1.
            if (v.dlr < 0)
                v.dlr = 1;
            break;
        case QAP_OPTION_UDHI:
            // Only the value 1 switches it on; any other number counts as not set.
            v.udhi = int_of(e) == 1;
            break;
        case QAP_OPTION_DCS:
            v.dcs = int_of(e);
            break;
        case QAP_OPTION_QPRIORITY:
            if (flags2 & CONN_F3_ALLOW_QPRIORITY)
                qe_option_replace2(qe, key, e->value.ptr, (int)e->value.len);
            break;
        case QAP_OPTION_XUSERNAME:
            if ((flags0 & CONN_F_ALLOWROUTE) || connector_havepermission(cc, ACCESS_PERM_XUSERNAME))
                qe_option_replace2(qe, key, e->value.ptr, (int)e->value.len);
            break;
        case QAP_OPTION_XSER_EXTRA: {
            std::string bytes;
            // The value is sent in hexadecimal and stored as bytes. It is added and does not
            // replace an earlier one, so several can be given; a value that does not decode is
            // left out.
            if (decode_hex(e->value.ptr, e->value.len, &bytes))
                qe_option_add2(qe, key, bytes.data(), (int)bytes.size());
            break;
        }
        default: {
            // The keyword is looked up by number too, so an option marked as belonging to the
            // system cannot be set by writing its key instead of its name.
            const qap_kwh_t *kwh = e->key ? e->key : qap_getkwhfromkey(key);
            if (kwh && (kwh->system & QAP_KWH_SYSTEM))
                break;
            qe_option_add2(qe, key, e->value.ptr, (int)e->value.len);
            break;
        }
        }
    }
    if (v.charcode > 0)
        qe_option_replaceint(qe, QAP_OPTION_CHARCODE, v.charcode);
    if (v.dlr >= 0)
        qe_option_replaceint(qe, QAP_OPTION_DLR, v.dlr);
    // Looks at the message as it was sent. Text that is present but cannot be decoded is refused
    // further down under the same code.
    if (pd->message.len == 0 && (flags0 & CONN_F_REJECT_EMPTY)) {
        log_refusal(cc, 11, "empty message body not allowed (REJECT_EMPTY)");
        http_request_set_response(req, nullptr, 11, "Empty message body not allowed.", nullptr,
                                  nullptr);
        qe_free0(qe);
        return -1;
    }
    // When the connector has put in its own sender, the number type and plan the client gave
    // describe a different address and must not be attached to this one.
    if (forced_source)
        v.ston = v.snpi = -1;
    connector_setaddrton(connector, qe, CONN_ADDR_SOURCE, CONN_ADDR_IN, v.ston);
    connector_setaddrnpi(connector, qe, CONN_ADDR_SOURCE, CONN_ADDR_IN, v.snpi);
    connector_setaddrton(connector, qe, CONN_ADDR_DEST, CONN_ADDR_IN, v.dton);
    connector_setaddrnpi(connector, qe, CONN_ADDR_DEST, CONN_ADDR_IN, v.dnpi);
    connector_checkvp(cc, qe, v.vp);
    // Runs after the CHARCODE option has been set and reads it back, so that the decoding of the
    // message below follows what the DCS says rather than the earlier value.
    if (v.dcs >= 0) {
        qe_parsedcs(qe, v.dcs);
        v.charcode = qe_option_getint(qe, QAP_OPTION_CHARCODE, 0);
    }
    if (pd->message.len > 0) {
        std::string bytes(pd->message.ptr, pd->message.len);
        // For these two codes MESSAGE holds hexadecimal digits: with UCS-2, "00480069" becomes the
        // four bytes of "Hi". Other codes take the text as it is. A failed decoding leaves bytes
        // empty, which the next test refuses.
        if (v.charcode == CHARCODE_8BIT || v.charcode == CHARCODE_UCS2) {
            std::string decoded;
            if (!decode_hex(pd->message.ptr, pd->message.len, &decoded))
                decoded.clear();
            bytes = decoded;
        }
        if (bytes.empty()) {
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting invalid message data on the way in\n", fn,
                  cc_name(cc));
            log_refusal(cc, 11, std::string("invalid message data: MESSAGE is no even number of "
                                            "hexadecimal digits (character code ") +
                                    charset_name(v.charcode) + ")");
            http_request_set_response(req, nullptr, 11, "Invalid message data.", nullptr, nullptr);
            qe_free0(qe);
            return -1;
        }
        int taken = 0;
        // With UDHI the message starts with its header. taken receives the number of bytes the
        // header used, and only the rest is formatted as text: 6 header bytes before "Hi" leave 2.
        // A count of zero or beyond the data is refused, as it would give a wrong start.
        if (v.udhi) {
            if (qe_update_udh(qe, bytes.data(), &taken, (int)bytes.size(), 0) != 0 || taken <= 0 ||
                taken > (int)bytes.size()) {
                log_refusal(cc, 15, "inconsistent UDH values: UDHI=1, but MESSAGE begins with "
                                    "no valid user-data header");
                http_request_set_response(req, nullptr, 15, "Inconsistent UDH values.", nullptr,
                                          nullptr);
                qe_free0(qe);
                return -1;
            }
        }
        connector_formatmessage_in(cc, qe, bytes.data() + taken, (int)bytes.size() - taken);
    }
    // Finds the last accepted destination, which uses up qe itself. For verdicts 0, 8, 0, 8 it is
    // index 2. The search cannot run below 0, because a request with all destinations refused has
    // returned above.
    int last_taken = ndest - 1;
    while (verdicts[(size_t)last_taken] != 0)
        last_taken--;
    for (int i = 0; i < ndest; i++) {
        if (verdicts[(size_t)i] != 0) {
            // Refused destinations are reported here, at their turn, so the results keep the order
            // of the destinations in the request.
            req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            receiver_refused(i);
            continue;
        }
        int before = t_results;
        int event = 0;
        // the last accepted destination takes the entry itself, the others a copy
        int r = http_handle_received(cc, qe, &source, &dests[(size_t)i], req, i == last_taken ? 0 : 1,
                                     &event);
        bool recorded = t_results != before;
        // A failure sets the status of the whole answer, and a later success does not set it back
        // to 200. The client has to read the single results to learn which destinations were
        // accepted.
        switch (r) {
        case 0:
            break;
        case 8:
            req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            if (!recorded)
                receiver_refused(i);
            break;
        case 9:
            req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            if (!recorded)
                http_request_set_response(req, nullptr, 9, "Sender (SOURCEADDR) ", &source,
                                          " not allowed, rejected");
            break;
        case 16: {
            req->status = HTTP_STATUS_402_PAYMENTREQUIRED;
            std::string ip = req->remote_host ? req->remote_host : or_empty(cc->remoteip);
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid credits for %s, IP %s.\n", fn, cc_name(cc),
                  or_empty(req->username), ip.c_str());
            // one result for every destination, so that the results line
            // up with the destinations given
            if (!recorded)
                http_request_set_response(req, nullptr, 16, "Out of credits", nullptr, nullptr);
            break;
        }
        default:
            req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            if (!recorded)
                http_request_set_response(req, nullptr, r, "Message rejected", nullptr, nullptr);
            break;
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    // 0 even when destinations were refused, so the connection stays open for the next request.
    return 0;
}

} // extern "C"

// ==== /admin/ ==================================================================================================

namespace {

// Writes the quotes as well, and null becomes an empty string. The length -1 means that the text
// runs to its terminator.
void append_json_string(vbuf_t *out, const char *s)
{
    vbuf_append(out, "\"");
    if (s)
        vbuf_append_json(out, s, -1);
    vbuf_append(out, "\"");
}

void admin_denied(http_request_t *req)
{
    req->status = HTTP_STATUS_401_UNAUTHORIZED;
    vbuf_init(&req->statustext);
}

// ---- info --------------------------------------------------------------------------------------------------

void admin_info(http_request_t *req, const std::string &tail)
{
    connectorchild_t *cc = req->cc;
    vbuf_t *out = &req->statustext;
    // Only the tail "/reload" changes anything and needs the refresh permission. Any other tail,
    // including none, gets the version.
    if (tail == "/reload") {
        if (!connector_havepermission(cc, ACCESS_PERM_REFRESH)) {
            admin_denied(req);
            return;
        }
        log_capture();
        int rc = zorvd_refresh(0, cc);
        // Lines captured from the log during the refresh are freed without being shown: the answer
        // holds only the return code.
        pbuf_free(log_get_captured());
        vbuf_append(out, "{ \"status\": ");
        vbuf_appendint(out, rc);
        vbuf_append(out, " }");
        return;
    }
    char version[VERSION_TEXT_SIZE];
    version_get(version, nullptr);
    vbuf_append(out, "{ \"info\": { \"version\": ");
    append_json_string(out, version);
    vbuf_append(out, " } }");
}

// ---- config ------------------------------------------------------------------------------------------------

struct ConfigDump {
    http_request_t *req;
    // The type of the section written last, -1 before the first; a change tells config_section to
    // open a new JSON group.
    int prev_type;
    int wanted;
    // Whether a group object is open, so that it gets closed before the next group and at the end.
    bool any_typed;
};

// Indexed by the section number, as is kGroupNames. A new section type needs its entry at the same
// position in both tables.
const char *const kSectionWords[CONF_SECTION_COUNT] = {
    "", "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE"};
const char *const kGroupNames[CONF_SECTION_COUNT] = {
    "general", "connectors", "connectorgroups", "databases", "domains", "plugins", "satpools",
    "services"};
// Indexed by the numeric level, 0 for FATAL to 6 for DEBUG2; shown_value checks this range before
// it reads the table.
const char *const kLevelNames[] = {"FATAL", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG",
                                   "DEBUG2"};

void trim_commas(vbuf_t *out)
{
    // Each member is written with a comma after it, since the writer does not know whether another
    // follows. This takes the last comma off before the closing brace, where JSON does not allow
    // one.
    while (out->len > 0 && out->ptr[out->len - 1] == ',')
        vbuf_truncateat(out, out->ptr + out->len - 1);
}

// The value as the configuration file would hold it; *is_bool set for a
// boolean, whose text form differs.
std::string shown_value(const conf_value_t *v, const conf_value_info_t *info, bool *is_bool)
{
    *is_bool = false;
    // A key without an entry is treated as a string, so its text is shown as it stands.
    conf_type_t type = info->entry ? info->entry->type : CONF_TYPE_STRING;
    auto text = [&]() {
        return v->string_value ? std::string(v->string_value->ptr ? v->string_value->ptr : "",
                                             v->string_value->len)
                               : std::string();
    };
    switch (type) {
    case CONF_TYPE_ADDRESS:
    case CONF_TYPE_STRING:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_CONNECTOR_NAME:
    case CONF_TYPE_FLOAT:
    case CONF_TYPE_EXECUTABLE_FILE:
        return text();
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_FILE_NAME: {
        std::string t = text();
        std::string base = or_empty(zorv_basedir());
        // A file under the base directory is shown relative to it: with base "/srv/z",
        // "/srv/z/etc/a" becomes "etc/a". The "/" after the base is required, so "/srv/zz/a" is
        // left alone, and the size test makes sure that this character exists.
        if (!base.empty() && t.size() > base.size() && t.compare(0, base.size(), base) == 0 &&
            t[base.size()] == '/')
            t = t.substr(base.size() + 1);
        return t;
    }
    case CONF_TYPE_BOOLEAN:
        *is_bool = true;
        // Given as "1" or "0"; how this looks in the end is up to config_value, which treats
        // booleans apart in each form.
        return v->long_value ? "1" : "0";
    case CONF_TYPE_CHARCODE:
        return or_empty(charset_name((int)v->long_value));
    case CONF_TYPE_LOGLEVEL:
        if (v->long_value >= 0 && v->long_value <= 6)
            return kLevelNames[v->long_value];
        return std::to_string(v->long_value);
    default:
        return std::to_string(v->long_value);
    }
}

// Called by dynconf3_section_foreach_value for each value of a section, with the ConfigDump in
// info->arg. It starts a new line itself and, in JSON, leaves a comma behind for trim_commas to
// remove.
void config_value(conf_value_t *v, conf_value_info_t *info)
{
    ConfigDump *d = (ConfigDump *)info->arg;
    vbuf_t *out = &d->req->statustext;
    const char *key = info->entry && info->entry->name.ptr ? info->entry->name.ptr
                                                          : or_empty(dynconf3_get_keyname(info->name));
    vbuf_append(out, "\n");
    // A value from the environment is announced but not shown, and this is decided before the
    // value is even formatted.
    if (v->flags & CONF_VALUE_FROM_ENV) {
        if (d->wanted == HTTP_CONTENTTYPE_JSON) {
            // a JSON member holding the notice, so that the document stays
            // valid
            vbuf_append(out, "   ");
            append_json_string(out, key);
            vbuf_append(out, ": ");
            std::string notice = std::string("# ") + key + " set from the environment, value is hidden.";
            append_json_string(out, notice.c_str());
            vbuf_append(out, ",");
        } else {
            vbuf_append(out, "# ");
            vbuf_append(out, key);
            vbuf_append(out, " set from the environment, value is hidden.");
        }
        return;
    }
    bool is_bool = false;
    std::string value = shown_value(v, info, &is_bool);
    vbuf_t shown;
    vbuf_init0(&shown);
    // Secret keys are replaced here, before the text and JSON branches, so both forms print only
    // the masked buffer.
    if (conf_is_secret_key(info->name))
        vbuf_append(&shown, "***");
    else if (is_bool)
        vbuf_append(&shown, value.c_str());
    else
        conf_append_shown_value(&shown, info->name, value.c_str());
    if (d->wanted == HTTP_CONTENTTYPE_TEXT) {
        vbuf_append(out, key);
        // In the configuration's own form a true boolean is the bare key and a false one has "=0".
        // A string that is empty is also shown as the bare key.
        if (is_bool) {
            if (value == "0")
                vbuf_append(out, "=0");
        } else if (shown.len > 0) {
            vbuf_append(out, "=");
            vbuf_appendbuf(out, &shown);
        }
    } else if (d->wanted == HTTP_CONTENTTYPE_JSON) {
        vbuf_append(out, "   ");
        append_json_string(out, key);
        vbuf_append(out, ": ");
        // A boolean goes in as a bare 1 or 0; all other values, numbers included, are JSON
        // strings.
        if (is_bool)
            vbuf_append(out, value.c_str());
        else
            append_json_string(out, vbuf_notnull(&shown));
        vbuf_append(out, ",");
    }
    vbuf_freeptr(&shown);
}

// Called for each section of the configuration. In JSON the general section is an object of its
// own, while others are grouped by type: connectors "a" and "b" become two members of one
// "connectors" object. This needs sections of one type to arrive one after another.
void config_section(const char *name, conf_section_t *section, void *arg)
{
    dynconf3_foreach_section_type_t *t = (dynconf3_foreach_section_type_t *)arg;
    ConfigDump *d = (ConfigDump *)t->arg;
    vbuf_t *out = &d->req->statustext;
    int type = (int)t->section_no;
    if (type < 0 || type >= CONF_SECTION_COUNT)
        return;
    if (d->wanted == HTTP_CONTENTTYPE_JSON) {
        if (type == CONF_SECTION_GENERAL) {
            vbuf_append(out, "\n \"general\": {");
        } else {
            // A new type closes the group before it, if there is one, and opens its own. After the
            // general section nothing is open, as that object has been closed already.
            if (type != d->prev_type) {
                if (d->any_typed) {
                    trim_commas(out);
                    vbuf_append(out, "\n },");
                }
                vbuf_append(out, "\n ");
                append_json_string(out, kGroupNames[type]);
                vbuf_append(out, ": {");
                d->any_typed = true;
            }
            vbuf_append(out, "\n  ");
            append_json_string(out, or_empty(name));
            vbuf_append(out, ": {");
        }
    } else if (d->wanted == HTTP_CONTENTTYPE_TEXT && type != CONF_SECTION_GENERAL) {
        vbuf_append(out, "\n\n");
        vbuf_append(out, kSectionWords[type]);
        vbuf_append(out, " ");
        vbuf_append(out, or_empty(name));
        vbuf_append(out, " <");
    }
    // Set before the values are written, so the next call compares with this section even when it
    // turns out to have no values.
    d->prev_type = type;
    dynconf3_section_foreach_value(section, config_value, d);
    if (d->wanted == HTTP_CONTENTTYPE_JSON) {
        trim_commas(out);
        vbuf_append(out, "\n  },");
    } else if (d->wanted == HTTP_CONTENTTYPE_TEXT && type != CONF_SECTION_GENERAL) {
        vbuf_append(out, "\n>");
    }
}

void admin_config(http_request_t *req, int wanted)
{
    if (wanted == HTTP_CONTENTTYPE_NONE)
        wanted = HTTP_CONTENTTYPE_TEXT;
    req->status = HTTP_STATUS_200_OK;
    // The dump is sent as plain text even when its content is JSON; wanted only decides how it is
    // written.
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    vbuf_t *out = &req->statustext;
    ConfigDump d{req, -1, wanted, false};
    if (wanted == HTTP_CONTENTTYPE_JSON)
        vbuf_append(out, "{ \"config\": {");
    dynconf3_foreach_section_type(config_section, &d);
    if (wanted == HTTP_CONTENTTYPE_JSON) {
        // Removes the comma after the last section, then closes the last group if one was opened,
        // then the two outer objects.
        trim_commas(out);
        if (d.any_typed) {
            vbuf_append(out, "\n }");
        }
        vbuf_append(out, "\n} }\n");
    }
}

// ---- connectors ----------------------------------------------------------------------------------------------

void append_rate(vbuf_t *out, qstats_t *stats, int minutes, time_t now)
{
    char buf[32];
    // The average is taken over the given minutes in seconds, so 5 asks for 300. Without
    // statistics it is "0.00", and the number is written as a string with two decimals.
    snprintf(buf, sizeof buf, "%.2f", stats ? qstats_calc_average(stats, minutes * 60, now) : 0.0);
    append_json_string(out, buf);
}

void admin_connectors(http_request_t *req)
{
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_t *out = &req->statustext;
    pbuf_t *all = connector_get_all();
    // The array is this function's own to sort and free; the connectors in it are not.
    pbuf_sort(all, connector_order_by_name);
    time_t now = xgetsecs2("http_exec_admin_connectors");
    vbuf_append(out, "{ \"list\": [");
    bool first = true;
    for (int i = 0; i < pbuf_size(all); i++) {
        connector_t *c = (connector_t *)pbuf_getat(all, i);
        // Connectors that are being closed are not listed. The commas depend on first and not on
        // i, since a skipped entry at the start would otherwise leave a comma behind the bracket.
        if (!c || (connector_getflags(c, 1) & CONN_F2_CLOSING))
            continue;
        const connconf_t *conf = connector_conf(c);
        vbuf_append(out, first ? " " : ", ");
        first = false;
        int inuse = 0, used = 0;
        connector_instances_inuse(c, &inuse, &used);
        vbuf_append(out, "{ \"name\": ");
        append_json_string(out, c->name);
        vbuf_append(out, ", \"type\": ");
        append_json_string(out, c->type == CONNECTOR_TYPE_INCOMING ? "INCOMING" : "OUTGOING");
        vbuf_append(out, ", \"protocol\": ");
        append_json_string(out, connector_getprotocolstr(c->protocol));
        vbuf_append(out, ", \"instances\": ");
        vbuf_appendint(out, conf ? conf->instances : 0);
        vbuf_append(out, ", \"inuse\": ");
        vbuf_appendint(out, inuse);
        vbuf_append(out, ", \"used\": ");
        vbuf_appendint(out, used);
        vbuf_append(out, ", \"state\": ");
        vbuf_appendint(out, connector_getstate(c));
        vbuf_append(out, ", \"queuesize\": ");
        vbuf_appendint(out, connector_queuesize(c, now, 1));
        // A negative limit means that none is set, and the member is then left out instead of
        // being shown as a number.
        if (conf && conf->maxqueuesize >= 0) {
            vbuf_append(out, ", \"max_queuesize\": ");
            vbuf_appendint(out, conf->maxqueuesize);
        }
        if (conf && conf->maxqueuesize_soft >= 0) {
            vbuf_append(out, ", \"max_queuesize_soft\": ");
            vbuf_appendint(out, conf->maxqueuesize_soft);
        }
        vbuf_append(out, ", \"qstats1\": ");
        append_rate(out, c->qstats, 1, now);
        vbuf_append(out, ", \"qstats5\": ");
        append_rate(out, c->qstats, 5, now);
        vbuf_append(out, ", \"qstats15\": ");
        append_rate(out, c->qstats, 15, now);
        vbuf_append(out, ", \"children\": [");
        pbuf_t *kids = connector_get_children(c);
        bool firstkid = true;
        for (int k = 0; k < pbuf_size(kids); k++) {
            connectorchild_t *kid = (connectorchild_t *)pbuf_getat(kids, k);
            int state = (int)cc_getstate(kid);
            // Instances at rest are left out, so the list can be shorter than the number of
            // instances and its instance numbers can have gaps.
            if (state == ZORVTHREADSTATE_IDLE)
                continue;
            vbuf_append(out, firstkid ? " " : ", ");
            firstkid = false;
            int bind = (int)cc_getbindtype(kid);
            vbuf_append(out, "{ \"instance\": ");
            vbuf_appendint(out, kid->instance);
            vbuf_append(out, ", \"state\": ");
            vbuf_appendint(out, state);
            vbuf_append(out, ", \"mode\": ");
            // Bind types 1, 2 and 3 are sending, receiving and both; anything else gives an empty
            // mode.
            append_json_string(out, bind == 1 ? "TX" : bind == 2 ? "RX" : bind == 3 ? "TRX" : "");
            // The address and the user name are read under the lock and copied into the answer
            // before it is released, as a login or the end of a session on another thread may
            // replace them.
            mutex_lock(kid->userlock);
            if (kid->remoteip) {
                vbuf_append(out, ", \"remoteip\": ");
                append_json_string(out, kid->remoteip);
                vbuf_append(out, ", \"username\": ");
                append_json_string(out, or_empty(kid->username));
            }
            mutex_unlock(kid->userlock);
            vbuf_append(out, " }");
        }
        pbuf_free(kids);
        vbuf_append(out, firstkid ? " ]" : " ]");
        vbuf_append(out, " }");
    }
    vbuf_append(out, " ]");
    vbuf_append(out, " }");
    pbuf_free(all);
}

// ---- queue -------------------------------------------------------------------------------------------------------

struct QueueDump {
    vbuf_t *out;
    bool first;
};

// Writes one queued message as a JSON object, as the callback of connectorqueue_collect. The
// array's brackets are written by admin_queue, and arg carries only the output and whether a comma
// is due.
int queue_entry(QE *qe, void *arg)
{
    QueueDump *d = (QueueDump *)arg;
    vbuf_t *out = d->out;
    vbuf_append(out, d->first ? " " : ", ");
    d->first = false;
    vbuf_append(out, "{ \"id\": ");
    append_json_string(out, qe_id_s(qe));
    vbuf_append(out, ", \"msgtype\": ");
    vbuf_appendint(out, qe_option_getint(qe, QAP_OPTION_MSGTYPE, 1));
    // An entry without a start time has no such member, so 0 is not shown as a date.
    time_t start = qe_option_gettime(qe, QAP_OPTION_STARTSECS, 0);
    if (start > 0) {
        vbuf_t t;
        vbuf_init0(&t);
        calc_prototime(&t, start, 0, nullptr, 0);
        vbuf_append(out, ", \"starttime\": ");
        append_json_string(out, vbuf_notnull(&t));
        vbuf_freeptr(&t);
    }
    static const struct {
        int key;
        const char *name;
    } kShown[] = {{QAP_OPTION_USERNAME, "username"},
                  {QAP_OPTION_XUSERNAME, "xusername"},
                  {QAP_OPTION_SOURCEADDR, "sourceaddr"},
                  {QAP_OPTION_DESTADDR, "destaddr"}};
    // Only options that the entry has are written. They are copied by length and escaped, as they
    // can hold what a client sent.
    for (const auto &s : kShown) {
        int len = 0;
        const char *v = qe_option_get2(qe, s.key, &len);
        if (!v)
            continue;
        vbuf_append(out, ", \"");
        vbuf_append(out, s.name);
        vbuf_append(out, "\": \"");
        vbuf_append_json(out, v, len);
        vbuf_append(out, "\"");
    }
    vbuf_append(out, " }");
    return 0;
}

void admin_queue(http_request_t *req, const std::string &tail)
{
    // The tail has to be "/" and at least one more character; a missing name is answered like an
    // unknown connector, with 404.
    if (tail.size() < 2 || tail[0] != '/') {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    std::string name = tail.substr(1);
    connector_t *c = connector_getbyname(name.c_str());
    if (!c) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    vbuf_t *out = &req->statustext;
    vbuf_append(out, "{ \"state\": ");
    vbuf_appendint(out, connector_getstate(c));
    vbuf_append(out, ", \"queue\": [");
    QueueDump d{out, true};
    // every user's entries for an administrator, the caller's own for others
    int n = connectorqueue_collect(req->ct, name.c_str(), nullptr, 10, queue_entry, &d);
    // This is the number that connectorqueue_collect returned, not a count of the entries printed
    // above, which queue_entry does not keep.
    vbuf_append(out, " ], \"queuesize\": ");
    vbuf_appendint(out, n);
    vbuf_append(out, " }");
}

// ---- connector -----------------------------------------------------------------------------------------------

void admin_connector(http_request_t *req, const std::string &tail)
{
    connectorchild_t *cc = req->cc;
    // "/NAME/OPERATION" or "/NAME/OPERATION/TARGET"
    std::vector<std::string> parts;
    // Splits at each slash: "/gw1/hold" gives "gw1" and "hold". A doubled or trailing slash makes
    // an empty part and the whole path is refused.
    size_t pos = 0;
    bool ok = !tail.empty() && tail[0] == '/';
    while (ok && pos < tail.size()) {
        size_t b = pos + 1, e = tail.find('/', b);
        std::string part = tail.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (part.empty())
            ok = false;
        parts.push_back(part);
        pos = e == std::string::npos ? tail.size() : e;
    }
    if (!ok || parts.size() < 2 || parts.size() > 3) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    connector_t *c = connector_getbyname(parts[0].c_str());
    connector_t *target = parts.size() == 3 ? connector_getbyname(parts[2].c_str()) : nullptr;
    // A target that is named but unknown is refused before anything is done, even for an operation
    // that does not use one.
    if (!c || (parts.size() == 3 && !target)) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    const std::string &op = parts[1];
    // Ties each operation to the permission it needs. A new operation needs a row here as well as
    // a branch below, since names not in the table are reported as unknown.
    struct Op {
        const char *name;
        int perm;
    } static const kOps[] = {{"hold", ACCESS_PERM_HOLD},
                             {"unhold", ACCESS_PERM_HOLD},
                             {"release", ACCESS_PERM_CLOSESESSION},
                             {"forceclose", ACCESS_PERM_CLOSESESSION},
                             {"bounce", ACCESS_PERM_CLOSESESSION},
                             {"clear", ACCESS_PERM_DELETEANY},
                             {"moveall", ACCESS_PERM_MOVE}};
    const Op *found = nullptr;
    for (const Op &o : kOps)
        if (op == o.name)
            found = &o;
    vbuf_t *out = &req->statustext;
    if (!found) {
        vbuf_append(out, "{ \"error\": ");
        std::string text = "Unknown operation " + op;
        append_json_string(out, text.c_str());
        vbuf_append(out, " }");
        return;
    }
    // Checked only once the operation is known, because the permission depends on it, and before
    // any branch acts on the connector.
    if (!connector_havepermission(cc, found->perm)) {
        admin_denied(req);
        return;
    }
    if (op == "hold" || op == "unhold") {
        connector_hold(cc, c, op == "hold" ? 1 : 0);
    } else if (op == "release" || op == "forceclose" || op == "bounce") {
        // One call serves three operations through its mode: 0 for release, 1 for forceclose and 2
        // for bounce.
        connector_force_close(c, op == "release" ? 0 : op == "forceclose" ? 1 : 2, -1, nullptr);
    } else if (op == "clear") {
        connector_deletemessages(c, nullptr, 1);
    } else if (op == "moveall") {
        // Moving is the one operation that needs the third part of the path; without it there is
        // nowhere to move the messages.
        if (!target) {
            req->status = HTTP_STATUS_404_NOTFOUND;
            return;
        }
        connector_movemessages(cc, c, target, nullptr);
    }
    vbuf_append(out, "{}");
}

// ---- satpools ----------------------------------------------------------------------------------------------------

struct PoolDump {
    vbuf_t *out;
    bool first;
};

// Writes one pool's name, as the callback of sat_for_all_pools. The name is copied by its length,
// and first decides whether a comma comes before it.
void pool_entry(satpool_t *pool, void *arg)
{
    PoolDump *d = (PoolDump *)arg;
    vbuf_append(d->out, d->first ? " " : ", ");
    d->first = false;
    vbuf_append(d->out, "{ \"name\": \"");
    vbuf_append_json(d->out, pool->name.ptr ? pool->name.ptr : "", (int)pool->name.len);
    vbuf_append(d->out, "\" }");
}

void admin_satpools(http_request_t *req)
{
    vbuf_t *out = &req->statustext;
    vbuf_append(out, "{ \"list\": [");
    PoolDump d{out, true};
    sat_for_all_pools(pool_entry, &d);
    vbuf_append(out, " ] }");
}

} // namespace

extern "C" {

// Logs the caller in, splits the path into an operation and its tail, and lets one function per
// operation write the body. The operations that change something check their own permission after
// this login.
void http_exec_admin(http_request_t *req, const char *rest, int wanted_response_type)
{
    static const char *fn = "http_exec_admin";
    connectorchild_t *cc = req->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s path %s\n", fn, cc_name(cc), or_empty(rest));
    zorv_free(req->username);
    req->username = nullptr;
    // No credentials from parameters are passed, so the login rests on what the request and the
    // session themselves carry.
    int rc = http_authorize(cc, req, nullptr, nullptr, nullptr, &req->username, nullptr);
    if (rc != 0) {
        // The form has to be set before the result is recorded, as http_request_set_response
        // writes according to it. Without an extension the text form preset for the request is
        // used.
        if (wanted_response_type != HTTP_CONTENTTYPE_NONE)
            req->response_contenttype = (http_contenttype_t)wanted_response_type;
        http_request_set_response(req, nullptr, rc, "Login failed", nullptr, nullptr);
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    // "/" OPERATION TAIL, the query ignored
    std::string r = or_empty(rest);
    size_t q = r.find('?');
    if (q != std::string::npos)
        r.resize(q);
    std::string op, tail;
    // "/connector/gw1/hold" gives the operation "connector" and the tail "/gw1/hold"; "/info" has
    // an empty tail. A lone "/" leaves the operation empty and ends as a 404.
    if (r.size() > 1 && r[0] == '/') {
        size_t e = r.find('/', 1);
        op = r.substr(1, e == std::string::npos ? std::string::npos : e - 1);
        tail = e == std::string::npos ? "" : r.substr(e);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s operation '%s' tail '%s'\n", fn, cc_name(cc), op.c_str(),
          tail.c_str());
    // Success is assumed before the operation runs, so each function only sets a status when
    // something is wrong.
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = (http_contenttype_t)wanted_response_type;
    if (op == "info")
        admin_info(req, tail);
    else if (op == "config")
        admin_config(req, wanted_response_type);
    else if (op == "connectors")
        admin_connectors(req);
    else if (op == "queue")
        admin_queue(req, tail);
    else if (op == "connector")
        admin_connector(req, tail);
    else if (op == "satpools")
        admin_satpools(req);
    else
        req->status = HTTP_STATUS_404_NOTFOUND;
}

} // extern "C"

// ==== /parlayx =================================================================================================

namespace {

struct parlay_data_t {
    // Stays 0 when the document held no known notification; http_exec_parlay then sends no SOAP
    // answer.
    int msgtype = 0;
    int status = QAP_STATUS_UNKNOWN;
    std::string messageid;
    std::string destaddr;
    // Owned by this record once it is set: http_exec_parlay frees it at the end, and a second
    // message frees the one before it.
    message_t *message = nullptr;
};

// Compares the local name only. libxml2 keeps the namespace prefix apart from it, so an element
// matches whatever prefix the sender has chosen.
bool named(xmlNodePtr n, const char *name)
{
    return n && n->type == XML_ELEMENT_NODE && n->name && strcmp((const char *)n->name, name) == 0;
}

std::string content_of(xmlNodePtr n)
{
    // libxml2 returns an allocated copy, which has to be given back with xmlFree after the text
    // has been copied.
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c ? (const char *)c : "";
    if (c)
        xmlFree(c);
    return s;
}

std::string without_tel(const std::string &s)
{
    // Numbers arrive as URIs: "tel:12345" becomes "12345", and a value without this prefix is kept
    // as it is.
    return s.rfind("tel:", 0) == 0 ? s.substr(4) : s;
}

// Builds a message from one notification: the sender's address becomes the source, and the service
// number that was written to becomes the destination. Elements it does not know are skipped, and
// missing ones leave their fields as message_create made them.
int parlay_parse_message(connectorchild_t *, xmlNodePtr node, parlay_data_t *d)
{
    message_t *m = message_create();
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (named(c, "message")) {
            std::string text = content_of(c);
            vbuf_init(&m->message);
            vbuf_append2(&m->message, text.data(), (int)text.size());
            // libxml2 hands out text in UTF-8 whatever encoding the document was written in.
            m->charcode = CHARCODE_UTF8;
            m->len = (int)text.size();
        } else if (named(c, "senderAddress")) {
            std::string a = without_tel(content_of(c));
            vbuf_init(&m->sourceaddr);
            vbuf_append2(&m->sourceaddr, a.data(), (int)a.size());
        } else if (named(c, "smsServiceActivationNumber")) {
            std::string a = without_tel(content_of(c));
            vbuf_init(&m->destaddr);
            vbuf_append2(&m->destaddr, a.data(), (int)a.size());
        }
    }
    // If a document holds several messages, the last one replaces those before it and is the one
    // that is handled.
    if (d->message)
        message_free(d->message);
    d->message = m;
    d->msgtype = QAP_MSGTYPE_NORMAL;
    return 0;
}

int parlay_parse_notifySmsReception(connectorchild_t *cc, xmlNodePtr node, parlay_data_t *d)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (named(c, "correlator"))
            CCLOG(cc, XLOG_DEBUG2, "%s: %s correlator %s\n", "parlay_parse_notifySmsReception",
                  cc_name(cc), content_of(c).c_str());
        else if (named(c, "message") && parlay_parse_message(cc, c, d) != 0)
            return 2;
    }
    return 0;
}

int parlay_parse_deliveryStatus(connectorchild_t *, xmlNodePtr node, parlay_data_t *d)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (named(c, "address"))
            d->destaddr = without_tel(content_of(c));
        else if (named(c, "deliveryStatus"))
            d->status = parlay_message_status(content_of(c).c_str());
    }
    return 0;
}

int parlay_parse_notifySmsDeliveryReceipt(connectorchild_t *cc, xmlNodePtr node, parlay_data_t *d)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        // In a receipt the correlator is the id of the message reported on and is kept to find it;
        // in a reception it is only logged.
        if (named(c, "correlator"))
            d->messageid = content_of(c);
        else if (named(c, "deliveryStatus") && parlay_parse_deliveryStatus(cc, c, d) != 0)
            return 2;
    }
    // Set even if no status was found, in which case the report goes on with QAP_STATUS_UNKNOWN.
    d->msgtype = QAP_MSGTYPE_DLR;
    return 0;
}

// Goes through the body in document order. Unknown elements are skipped without an error, and if
// both kinds of notification are present the later one decides the type.
int parlay_parse_body(connectorchild_t *cc, xmlNodePtr node, parlay_data_t *d)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        int rc = 0;
        if (named(c, "notifySmsDeliveryReceipt"))
            rc = parlay_parse_notifySmsDeliveryReceipt(cc, c, d);
        else if (named(c, "notifySmsReception"))
            rc = parlay_parse_notifySmsReception(cc, c, d);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int parlay_parse_envelope(connectorchild_t *cc, xmlNodePtr node, parlay_data_t *d)
{
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (named(c, "Body") && parlay_parse_body(cc, c, d) != 0)
            return 2;
    return 0;
}

int parlay_parse(connectorchild_t *cc, http_request_t *req, parlay_data_t *d)
{
    // The length is later passed as an int, so a larger body is refused before the cast.
    if (!req->data || req->data->len == 0 || req->data->len > INT_MAX)
        return 2;
    // The document comes from a peer: no entity substitution, no DTD
    // loading, no network, so an external entity reads no file or URL and
    // nested entities expand to nothing.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc;
    {
        zorv::XmlErrorsTo xml_errors(cc);
        doc = xmlReadMemory(req->data->ptr, (int)req->data->len, nullptr, nullptr, options);
    }
    if (!doc)
        return 2;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // A document with another root is not an error: it returns 0 and leaves d as it was, which the
    // caller recognises by its msgtype of 0. All strings were copied while parsing, so the
    // document can be freed right after.
    int rc = named(root, "Envelope") ? parlay_parse_envelope(cc, root, d) : 0;
    xmlFreeDoc(doc);
    return rc;
}

// Opens the envelope and the body, which kSoapTail closes. The prefix ns1 declared here is the one
// soap_answer uses for its element.
const char *const kSoapHead =
    "<?xml version=\"1.0\"?>\r\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
    "<soapenv:Body>\r\n";
const char *const kSoapTail = "</soapenv:Body>\r\n</soapenv:Envelope>";

// The answer is a single empty element inside the envelope, whose name tells the platform which
// notification was taken.
void soap_answer(http_request_t *req, const char *element)
{
    req->status = HTTP_STATUS_200_OK;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, kSoapHead);
    vbuf_append(&req->statustext, "<ns1:");
    vbuf_append(&req->statustext, element);
    vbuf_append(&req->statustext, "></ns1:");
    vbuf_append(&req->statustext, element);
    vbuf_append(&req->statustext, ">\r\n");
    vbuf_append(&req->statustext, kSoapTail);
}

} // namespace

extern "C" {

// Only the two final states are recognised, by exact spelling. Any other text, and null, is
// unknown, so a state in between is not reported as a final result.
int parlay_message_status(const char *text)
{
    if (text && strcmp(text, "DeliveredToTerminal") == 0)
        return QAP_STATUS_DELIVERED;
    if (text && strcmp(text, "DeliveryImpossible") == 0)
        return QAP_STATUS_FAILED;
    return QAP_STATUS_UNKNOWN;
}

} // extern "C"

namespace {

// a platform that keeps sending receipts to a connector not opened to them
zorv::MinuteGate receipt_refusals;

} // namespace

extern "C" {

// Takes a notification from a platform: check the login if the connector has accounts, parse the
// document, then hand on a message or inject a report. The status is 404 on entry, and soap_answer
// sets it to 200 only for a notification that was recognised and handled.
void http_exec_parlay(connectorchild_t *cc, http_request_t *req)
{
    static const char *fn = "http_exec_parlay";
    // only the SOAP answers have a body: a refusal is answered without one
    struct BodyOrNone {
        http_request_t *req;
        ~BodyOrNone()
        {
            // Runs on every return, when it is certain whether a body was written. Without this a
            // refusal would keep the XML type, and http_request_build_response would add an empty
            // result document.
            if (req->statustext.len == 0)
                req->response_contenttype = HTTP_CONTENTTYPE_NONE;
        }
    } body_or_none{req};
    const connconf_t *conf = conf_of(cc);
    if (conf && conf->users) {
        // On a connector with accounts whoever reaches the port would
        // otherwise inject messages and reports: the platform logs in first,
        // as a look-up's client does (Basic credentials with XAUTH, else
        // those of the query, since the body is the document; a session
        // logged in by AUTHIP passes).
        const char *target = req->url.ptr ? req->url.ptr : "";
        const char *query = (const char *)memchr(target, '?', req->url.len);
        postdata_t *pd =
            query ? postdata_parse(std::string(query + 1, target + req->url.len).c_str()) : nullptr;
        char *user = nullptr;
        int rc = http_authorize(cc, req, pd ? or_null(&pd->username) : nullptr,
                                pd ? or_null(&pd->password) : nullptr, nullptr, &user, nullptr);
        postdata_free(pd);
        // The name is needed only to make the call; what counts here is whether the login worked.
        zorv_free(user);
        if (rc != 0) {
            req->status = HTTP_STATUS_401_UNAUTHORIZED;
            return;
        }
    }
    if (!req->data || req->data->len == 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s post data missing\n", fn, cc_name(cc));
        req->status = HTTP_STATUS_400_BADREQUEST;
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s SOAPAction %s body %.*s\n", fn, cc_name(cc),
          or_empty(req->soapaction), (int)req->data->len, req->data->ptr);
    parlay_data_t d;
    // The return value is not needed: a document that could not be read leaves msgtype at 0, and
    // neither branch below runs.
    parlay_parse(cc, req, &d);
    if (d.msgtype == QAP_MSGTYPE_NORMAL && d.message) {
        // If the message could not be handled, no SOAP answer is written and the 404 stands, so
        // the platform does not take it for accepted.
        if (dll_dohandle_message(d.message, cc) == 0)
            soap_answer(req, "notifySmsReceptionResponse");
    } else if (d.msgtype == QAP_MSGTYPE_DLR) {
        // A receipt names any record by its id: taken only from a platform
        // the connector is opened to, as /bin/send takes a report; from
        // anyone else it is answered as a receipt that matches nothing.
        if (flags_of(cc, 1) & CONN_F2_ALLOW_INJECT_DLR) {
            dlrinfo_t *info = dlrinfo_create();
            info->sdate = xgetsecs2(fn);
            info->status = d.status;
            vbuf_append(&info->keyword, d.messageid.c_str());
            dlr_inject_and_send(cc, nullptr, d.destaddr.empty() ? nullptr : d.destaddr.c_str(),
                                info, nullptr);
        } else if (gate_open(receipt_refusals, cc)) {
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
                  fn, cc_name(cc));
        }
        soap_answer(req, "notifySmsDeliveryReceiptResponse");
    }
    if (d.message)
        message_free(d.message);
}

} // extern "C"

// ==== /hlrlookup ===============================================================================================

namespace {

// The texts for the look-up's own error codes; http_exec_hlrlookup translates the reasons from the
// network into these before calling http_hlrlookup_set_error.
const char *hlr_error_text(int code)
{
    switch (code) {
    case 1:
        return "Unknown subscriber";
    case 2:
        return "Invalid user credentials";
    case 3:
        return "Lookup failed";
    case 4:
        return "Out of credits";
    case 5:
        return "Absent subscriber";
    case 6:
        return "Invalid MSISDN";
    case 7:
        return "Lookup timed out";
    case 8:
        return "Call barred";
    default:
        return "Unknown error";
    }
}

// Has the untyped signature that list_create2 expects, so an answer still in the list when it is
// destroyed is freed too. Both the options and the structure around them belong to the answer.
void free_answer(void *p)
{
    qap_oh_t *oh = (qap_oh_t *)p;
    if (!oh)
        return;
    qap_oh_destroy(oh);
    zorv_free(oh);
}

// Writes the answer to a successful look-up in the requested form. Parts the network did not
// supply are left out together with the element around them, and the balance is shown in the XML
// form only.
void hlr_success(http_request_t *req, const std::string &msisdn, const qap_oh_t *answer,
                 const vbuf_t *balance)
{
    // These pointers lie inside the answer, so it must not be freed before this function has
    // returned.
    const char *mcc = qap_oh_get(answer, QAP_OPTION_MCC);
    const char *mnc = qap_oh_get(answer, QAP_OPTION_MNC);
    const char *msc = qap_oh_get(answer, QAP_OPTION_MSC);
    vbuf_t *out = &req->statustext;
    vbuf_init(out);
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON) {
        vbuf_append(out, "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": ");
        append_json_string(out, msisdn.c_str());
        vbuf_append(out, "\n\t\t}");
        if (mcc || mnc) {
            vbuf_append(out, ",\n\t\t\"hlr\": {");
            if (mcc) {
                vbuf_append(out, "\n\t\t\t\"mcc\": ");
                append_json_string(out, mcc);
            }
            if (mnc) {
                // The comma depends on whether the country code was written before it, since
                // either of the two can be missing.
                vbuf_append(out, mcc ? ",\n\t\t\t\"mnc\": " : "\n\t\t\t\"mnc\": ");
                append_json_string(out, mnc);
            }
            vbuf_append(out, "\n\t\t}");
        }
        if (msc) {
            vbuf_append(out, ",\n\t\t\"location\": {\n\t\t\t\"msc\": ");
            append_json_string(out, msc);
            vbuf_append(out, "\n\t\t}");
        }
        vbuf_append(out, "\n\t}\n}");
        return;
    }
    vbuf_append(out, "<lookupResponse>\n <subscriber>\n  <msisdn>");
    vbuf_appendcdata2(out, msisdn.data(), (int)msisdn.size());
    vbuf_append(out, "</msisdn>\n </subscriber>\n");
    if (mcc || mnc) {
        vbuf_append(out, " <hlr>\n");
        if (mcc) {
            vbuf_append(out, "  <mcc>");
            vbuf_appendcdata(out, mcc);
            vbuf_append(out, "</mcc>\n");
        }
        if (mnc) {
            vbuf_append(out, "  <mnc>");
            vbuf_appendcdata(out, mnc);
            vbuf_append(out, "</mnc>\n");
        }
        vbuf_append(out, " </hlr>\n");
    }
    if (msc) {
        vbuf_append(out, " <location>\n  <msc>");
        vbuf_appendcdata(out, msc);
        vbuf_append(out, "</msc>\n </location>\n");
    }
    if (balance && balance->len > 0) {
        vbuf_append(out, " <credits>");
        vbuf_appendcdata2(out, balance->ptr, (int)balance->len);
        vbuf_append(out, "</credits>\n");
    }
    vbuf_append(out, "</lookupResponse>\n");
}

} // namespace

extern "C" {

// Writes the body directly instead of recording a result. http_request_build_response finds it
// there and adds nothing.
void http_hlrlookup_set_error(http_request_t *req, int code)
{
    if (!req)
        return;
    vbuf_t *out = &req->statustext;
    vbuf_append(out, "<lookupResponse>\n <error>\n  <errorcode>");
    vbuf_appendint(out, code);
    vbuf_append(out, "</errorcode>\n  <errtext>");
    vbuf_append(out, hlr_error_text(code));
    vbuf_append(out, "</errtext>\n </error>\n</lookupResponse>\n");
}

// Sends a look-up as a message of its own type and waits for the answer on this thread. The
// meeting point is a list stored in a shared map under the message id: hlrlookup_reply finds it
// there, removes it from the map and puts the answer in.
void http_exec_hlrlookup(http_request_t *req)
{
    static const char *fn = "http_exec_hlrlookup";
    connectorchild_t *cc = req->cc;
    postdata_t *pd = http_request_parse_postdata(cc, req);
    std::string msisdn, route;
    bool have_msisdn = false, have_route = false;
    // If a parameter is repeated, its last value counts.
    for (int i = 0; pd && pd->entries && i < pbuf_size(pd->entries); i++) {
        const pdentry_t *e = (const pdentry_t *)pbuf_getat(pd->entries, i);
        if (!e->key)
            continue;
        if (e->key->key == QAP_OPTION_MSISDN) {
            msisdn = value_of(e);
            have_msisdn = true;
        } else if (e->key->key == QAP_OPTION_ROUTE) {
            route = value_of(e);
            have_route = true;
        }
    }
    // A request without any data has a null pd and ends here. Past this point pd cannot be null,
    // since the number was found in it.
    if (!have_msisdn) {
        postdata_free(pd);
        http_hlrlookup_set_error(req, 1);
        return;
    }
    zorv_free(req->username);
    req->username = nullptr;
    // "creditslookup" is passed here and again when the balance is read, so the check and the
    // balance shown concern the same credits.
    int rc = http_authorize(cc, req, or_null(&pd->username), or_null(&pd->password),
                            or_null(&pd->impersonated), &req->username, "creditslookup");
    postdata_free(pd);
    if (rc != 0) {
        // Code 16 means out of credits and becomes the look-up's own code 4; every other failure
        // is reported as invalid credentials.
        http_hlrlookup_set_error(req, rc == 16 ? 4 : 2);
        return;
    }
    mutex_t *lock = http_hlr_lock();
    TCMAP *map = http_hlr_map();
    if (!lock || !map) {
        http_hlrlookup_set_error(req, 3);
        return;
    }
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QAP_OPTION_MSGTYPE, QAP_MSGTYPE_HLR_LOOKUP);
    qe_option_replaceint(qe, QAP_OPTION_DLR, 1);
    qe_option_replaceint(qe, QAP_OPTION_VP, 15);
    // As with "/bin/send", a route from someone who may not choose one is ignored and the look-up
    // takes its normal way.
    if (have_route && allow_route(cc))
        qe_option_replace(qe, QAP_OPTION_ROUTE, route.c_str());
    connector_setaddresses(cc, qe, nullptr, msisdn.c_str(), nullptr);
    if (req->username) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s user %s\n", fn, cc_name(cc), req->username);
        qe_option_replace(qe, QAP_OPTION_USERNAME, req->username);
    }
    // Belongs to this call. The map stores only its address, so the entry must be gone from the
    // map before the list is destroyed.
    list_t *answers = list_create2(LISTTYPE_LL, nullptr, free_answer, fn);
    qeid_t id;
    memset(&id, 0, sizeof id);
    std::string key;
    // registered before an answer can be looked for: the receive road may
    // hand the look-up on at once
    mutex_lock(lock);
    // The id that serves as the key is known only after this call. An answer arriving meanwhile
    // has to wait for the lock in hlrlookup_reply, and finds the list once it is registered.
    connector_handle_received(cc, qe, &id);
    key = id.s;
    if (!key.empty())
        tcmapput(map, key.data(), (int)key.size(), &answers, (int)sizeof answers);
    mutex_unlock(lock);
    qap_oh_t *answer = nullptr;
    // Waits in up to 30 short steps instead of a single long one, so that a closing connector can
    // end the wait between two of them. Without an id there is nothing to wait for, and the
    // look-up ends as timed out.
    for (int i = 0; i < 30 && !key.empty(); i++) {
        answer = (qap_oh_t *)list_timed_extractfirst(answers, 1000);
        if (answer)
            break;
        int dobreak = 0;
        ct_update_for_incoming(req->ct, &dobreak, nullptr);
        if (dobreak)
            break;
    }
    if (!answer) {
        // One more look under the lock catches an answer put in after the last wait. Removing the
        // entry in the same step means that no later answer can find the list that is destroyed
        // next.
        mutex_lock(lock);
        answer = (qap_oh_t *)list_extractfirst(answers);
        if (!key.empty())
            tcmapout(map, key.data(), (int)key.size());
        mutex_unlock(lock);
    }
    list_destroy(answers);
    if (!answer) {
        http_hlrlookup_set_error(req, 7);
        return;
    }
    int status = qap_oh_getint(answer, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN);
    int reason = qap_oh_getint(answer, QAP_OPTION_REASON, 0);
    // Translates the outcome into the look-up's own codes. Anything not listed, such as an unknown
    // status, is reported as a failed look-up.
    switch (status) {
    case QAP_STATUS_DELIVERED: {
        vbuf_t balance;
        vbuf_init0(&balance);
        access_get_charge_balance(cc, &balance, "creditslookup", req->username);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s balance '%s'\n", fn, cc_name(cc), vbuf_notnull(&balance));
        hlr_success(req, msisdn, answer, &balance);
        vbuf_freeptr(&balance);
        break;
    }
    case QAP_STATUS_FAILED:
        // Reason 1 becomes absent subscriber, 61 becomes call barred, and every other reason,
        // including a missing one read as 0, becomes invalid number.
        http_hlrlookup_set_error(req, reason == 1 ? 5 : reason == 61 ? 8 : 6);
        break;
    case QAP_STATUS_EXPIRED:
        http_hlrlookup_set_error(req, 7);
        break;
    case QAP_STATUS_REJECTED:
        http_hlrlookup_set_error(req, 8);
        break;
    default:
        http_hlrlookup_set_error(req, 3);
        break;
    }
    // Freed only now, because hlr_success has been reading strings from it.
    free_answer(answer);
}

// Hands the result of a look-up to the thread that waits for it in http_exec_hlrlookup. It takes
// over qe and frees it whether or not anybody is waiting; an answer that comes after the wait has
// ended finds no entry and is dropped.
void hlrlookup_reply(connectorchild_t *cc, QE *qe)
{
    static const char *fn = "hlrlookup_reply";
    if (!qe)
        return;
    std::string key = or_empty(qe_option_get(qe, QAP_OPTION_MESSAGEIDIN));
    CCLOG(cc, XLOG_DEBUG2, "%s: %s answer for %s\n", fn, cc_name(cc), key.c_str());
    mutex_t *lock = http_hlr_lock();
    TCMAP *map = http_hlr_map();
    if (lock && map && !key.empty()) {
        mutex_lock(lock);
        int size = 0;
        const void *v = tcmapget(map, key.data(), (int)key.size(), &size);
        // The map holds plain bytes, so the size is checked and the address copied out with memcpy
        // instead of being read in place, where it might not be aligned.
        if (v && size == (int)sizeof(list_t *)) {
            list_t *answers = nullptr;
            memcpy(&answers, v, sizeof answers);
            // Removed as soon as it is found, so a look-up gets one answer and a repeated one for
            // the same id finds nothing.
            tcmapout(map, key.data(), (int)key.size());
            // The waiting thread gets its own copy of the options, since qe is freed at the end of
            // this function. Whoever takes the copy from the list frees it with free_answer.
            qap_oh_t *oh = (qap_oh_t *)zorv_calloc(1, sizeof *oh);
            qap_oh_init(oh, 8);
            qap_option_addint(oh, QAP_OPTION_STATUS,
                              qe_option_getint(qe, QAP_OPTION_STATUS, QAP_STATUS_UNKNOWN));
            const char *reason = qe_option_get(qe, QAP_OPTION_REASONTEXT);
            qap_option_addint(oh, QAP_OPTION_REASON, reason ? atoi(reason) : 0);
            for (int k : {QAP_OPTION_MCC, QAP_OPTION_MNC, QAP_OPTION_MSC, QAP_OPTION_IMSI})
                if (const char *t = qe_option_get(qe, k))
                    qap_option_add(oh, k, t);
            // Put in while the lock is still held: a waiter that gives up needs the same lock to
            // remove its entry, so it cannot destroy the list between the look-up in the map and
            // this step.
            list_insertx(answers, oh);
        }
        mutex_unlock(lock);
    }
    qe_free(qe);
}

} // extern "C"
