/*
 * Moves queue entries to and from a web service as JSON, with one service_perform round trip per
 * operation: store, next, remove or queue size. Request bodies are built member by member in a
 * vbuf, and a reply to "next" is parsed into a fresh QE. An entry fetched this way is stamped with
 * a flag and its connector's name, and the remove request sends that name back. The requests all
 * go through qe_service, so qe_service_set has to run first; while it is null, a save fails, a
 * fetch yields no entry and the queue size is 0.
 */
#include "service-qe.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <json-parser/json.h>
#include <string>

#include "connector.h"
#include "connectorqueue.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "queue.h"
#include "queuetype.h"
#include "service.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// Set once at start-up, read afterwards.
service_t *qe_service = nullptr;

#define QLOG(c, level, ...) xlog_cb(connector_logcb, (c), nullptr, (level), __VA_ARGS__)

// The flag belongs to one JSON object: the caller starts it as true and passes the same variable
// for each member, so only later ones get a comma. Values are quoted even when they are numbers,
// so a retry offset of 5 is written as "retry_offset": "5". A length of -1 goes with
// NUL-terminated text.
void member(vbuf_t *b, bool &first, const char *name, const char *value, int len)
{
    vbuf_append(b, first ? "\"" : ", \"");
    first = false;
    vbuf_append_json(b, name, -1);
    vbuf_append(b, "\": \"");
    vbuf_append_json(b, value, len);
    vbuf_append(b, "\"");
}

struct OptionArg {
    vbuf_t *body;
    bool *first;
};

void add_option(qap_option_t *option, void *arg)
{
    OptionArg *a = (OptionArg *)arg;
    int len = 0;
    // An option without a value is skipped before anything is written, so the comma flag stays
    // correct for the next one.
    const char *value = qap_option_get2(option, &len);
    if (!value)
        return;
    const char *kw = qap_getkeyword(option->key);
    char num[16];
    // A key without a keyword goes out under its decimal number, so 1234 becomes "1234". The
    // buffer lives outside this block because kw still points into it when member() runs.
    if (!kw) {
        snprintf(num, sizeof num, "%d", option->key);
        kw = num;
    }
    member(a->body, *a->first, kw, value, len);
}

// A JSON string's UTF-8 back into the bytes the store request wrote: a
// character up to U+00FF was one byte of the value; anything above stays
// as its UTF-8.
std::string latin1_bytes(const char *s, unsigned len)
{
    std::string out;
    out.reserve(len);
    for (unsigned i = 0; i < len;) {
        unsigned char c = (unsigned char)s[i];
        // C2 and C3 are the lead bytes of U+0080 to U+00FF. For C3 A9 the low two bits of C3 give
        // C0 and the low six of A9 give 29, together the single byte E9. A lead byte at the very
        // end, or without a continuation byte after it, is copied unchanged.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < len && ((unsigned char)s[i + 1] & 0xC0) == 0x80) {
            out += (char)(((c & 0x03) << 6) | ((unsigned char)s[i + 1] & 0x3F));
            i += 2;
        } else {
            out += (char)c;
            i++;
        }
    }
    return out;
}

// A member that carries a number, as a string or as a JSON number.
bool number_of(const json_value *v, int64_t *out)
{
    if (v->type == json_integer) {
        *out = (int64_t)v->u.integer;
        return true;
    }
    // Text with no leading digits reads as 0 and still counts as a number. Types other than these
    // two leave the output untouched.
    if (v->type == json_string) {
        *out = strtoll(v->u.string.ptr, nullptr, 10);
        return true;
    }
    return false;
}

void urlencode(std::string &out, const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    for (; *s; s++) {
        // The unsigned copy keeps c >> 4 within 0 to 15 for bytes above 7F, so it can index the
        // hex table. A space becomes %20, and the bytes C3 A9 become %C3%A9.
        unsigned char c = (unsigned char)*s;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

} // namespace

extern "C" {

void qe_service_set(struct service_t *service)
{
    qe_service = service;
}

// Appends without clearing, so the caller passes an empty buffer. Only the whole seconds of the
// hold time are sent, which is why qe_service_parse_next sets the microseconds to 0.
void qe_service_store_body(vbuf_t *body, const char *connectorname, QE *qe)
{
    vbuf_append(body, "{ \"qe\": { ");
    bool first = true;
    char num[32];
    snprintf(num, sizeof num, "%lld", (long long)qe->retry_offset);
    member(body, first, "retry_offset", num, -1);
    snprintf(num, sizeof num, "%lld", (long long)qe->holduntil.tv_sec);
    member(body, first, "hold_until", num, -1);
    OptionArg a{body, &first};
    qe_foreach_option(qe, add_option, &a);
    vbuf_append(body, " }, \"connector\": \"");
    vbuf_append_json(body, connectorname ? connectorname : "", -1);
    vbuf_append(body, "\" }");
}

int qe_service_save(struct connector_t *connector, QE *qe, vbuf_t *qebuf)
{
    vbuf_t local;
    vbuf_init0(&local);
    // A caller that passes a buffer can read the body there afterwards. The local one is
    // initialised in both cases, so the release at the end works even when it was not used.
    vbuf_t *body = qebuf ? qebuf : &local;
    vbuf_init(body);
    const char *name = connector && connector->name ? connector->name : "";
    qe_service_store_body(body, name, qe);
    if (connector)
        QLOG(connector, XLOG_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n",
             "qe_service_save", name, (int)body->len, body->ptr);
    int rc = service_perform(qe_service, nullptr, "/qe/store", nullptr, body->ptr, nullptr);
    vbuf_freeptr(&local);
    // Curl codes are positive and HTTP errors negative; both are reduced to the one failure code
    // 14.
    return rc != 0 ? 14 : 0;
}

QE *qe_service_parse_next(const char *reply, int len)
{
    if (!reply || len <= 0)
        return nullptr;
    json_value *top = json_parse(reply, (size_t)len);
    if (!top)
        return nullptr;
    QE *qe = nullptr;
    if (top->type == json_object) {
        for (unsigned i = 0; i < top->u.object.length; i++) {
            const json_object_entry &m = top->u.object.values[i];
            // The entry is created at the first member, so {} gives null, like an empty reply,
            // invalid JSON or a top level that is not an object. An object holding only unknown
            // names still gives an entry. The caller owns the result.
            if (!qe)
                qe = qe_create();
            int64_t n = 0;
            if (strcmp(m.name, "retry_offset") == 0) {
                if (number_of(m.value, &n))
                    qe->retry_offset = n;
                continue;
            }
            if (strcmp(m.name, "hold_until") == 0) {
                if (number_of(m.value, &n)) {
                    qe->holduntil.tv_sec = (time_t)n;
                    qe->holduntil.tv_usec = 0;
                }
                continue;
            }
            int key = qap_getkey(m.name);
            if (key <= 0) {
                xlog(XLOG_DEBUG2, "%s: attribute `%s' not recognized, ignored\n",
                     "qe_service_next", m.name);
                continue;
            }
            if (m.value->type == json_integer) {
                int64_t v = (int64_t)m.value->u.integer;
                // A value such as 3000000000 lies above INT_MAX (2147483647) and would be cut by
                // the cast, so it takes the 64-bit setter.
                if (v >= INT_MIN && v <= INT_MAX)
                    qe_option_replaceint(qe, key, (int)v);
                else
                    qe_option_replaceint64(qe, key, v);
            } else if (m.value->type == json_string) {
                // The length is passed along because a decoded value may contain NUL bytes and may
                // be shorter than its UTF-8 form. Values that are neither integers nor strings are
                // dropped.
                std::string bytes = latin1_bytes(m.value->u.string.ptr, m.value->u.string.length);
                qe_option_replace2(qe, key, bytes.data(), (int)bytes.size());
            }
        }
    }
    json_value_free(top);
    return qe;
}

QE *qe_service_next_for(struct connectorchild_t *cc, const char *username)
{
    connector_t *connector = cc ? cc->connector : nullptr;
    const char *name = connector && connector->name ? connector->name : "";
    const char *user = username ? username : "";
    xlog(XLOG_DEBUG2, "%s: %s enter (user `%s')\n", "qe_service_next", name, user);
    vbuf_t body, response;
    vbuf_init0(&body);
    vbuf_init0(&response);
    vbuf_append(&body, "{ ");
    bool first = true;
    member(&body, first, "connector", name, -1);
    if (*user)
        member(&body, first, "username", user, -1);
    vbuf_append(&body, " }");
    QE *qe = nullptr;
    // The child is passed along so that progress_cb can give up the transfer when it is ending. A
    // failed request and a reply without an entry both come back as null.
    if (service_perform(qe_service, cc, "/qe/next", nullptr, body.ptr, &response) == 0)
        qe = qe_service_parse_next(response.ptr, (int)response.len);
    if (qe) {
        qe->flags |= QE_FLAG_FROM_SERVICE;
        // The name is kept as the entry's own copy, replacing any earlier one, because
        // qe_service_remove needs it after this call's buffers are gone.
        zorv_free(qe->fetched_for);
        qe->fetched_for = xstrdup(name);
    }
    vbuf_freeptr(&body);
    vbuf_freeptr(&response);
    return qe;
}

QE *qe_service_next(struct qe_match_t *match)
{
    if (!match)
        return nullptr;
    return qe_service_next_for(match->cc, vbuf_notnull(&match->username));
}

// Names the entry by its id together with the connector it was fetched for. The return value is 0
// whatever the service answers.
int qe_service_remove(QE *qe)
{
    if (!qe)
        return 0;
    const char *fetched = qe->fetched_for ? qe->fetched_for : "";
    const char *user = qe_option_get(qe, QAP_OPTION_XUSERNAME);
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n",
         "qe_service_remove", qe->id_s, fetched, user ? user : "");
    vbuf_t body, response;
    vbuf_init0(&body);
    vbuf_init0(&response);
    vbuf_append(&body, "{ ");
    bool first = true;
    member(&body, first, "qeid", qe->id_s, -1);
    member(&body, first, "connector", fetched, -1);
    if (user)
        member(&body, first, "username", user, -1);
    vbuf_append(&body, " }");
    service_perform(qe_service, nullptr, "/qe/remove", nullptr, body.ptr, &response);
    vbuf_freeptr(&body);
    vbuf_freeptr(&response);
    return 0;
}

void qe_service_release(QE *qe)
{
    if (!qe)
        return;
    xlog(XLOG_DEBUG, "%s: enter for qe %s with flags %02x\n", "qe_service_release", qe->id_s,
         (unsigned)qe->flags);
    // Frees the local entry only; no request goes to the service.
    qe_free2(qe, 0);
}

int qe_service_queuesize(struct connector_t *connector)
{
    const char *name = connector && connector->name ? connector->name : "";
    if (connector)
        QLOG(connector, XLOG_DEBUG2, "%s: %s enter\n", "qe_service_queuesize", name);
    std::string args = "?connector=";
    urlencode(args, name);
    vbuf_t response;
    vbuf_init0(&response);
    // Stays 0 when the request fails, so a caller cannot tell that from an empty queue.
    int n = 0;
    if (service_perform(qe_service, nullptr, "/qe/queuesize", args.c_str(), nullptr, &response) ==
        0) {
        const char *text = response.ptr ? response.ptr : "";
        if (connector)
            QLOG(connector, XLOG_DEBUG2, "%s: parse `%s'\n", "qe_service_queuesize", text);
        n = atoi(text);
    }
    vbuf_freeptr(&response);
    return n;
}

} // extern "C"
