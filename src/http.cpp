// The HTTP message layer: request and response objects, the server-side
// request readers, the client-side response reader, the request and reply
// writers, Basic credentials, the authorisation of a server's caller and
// the PDU-log lines.
#include "http.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <strings.h>

#include "access.h"
#include "charset.h"
#include "connector.h"
#include "connectorconnect.h"
#include "connectorretry.h"
#include "connectorserve.h"
#include "connectorserver.h"
#include "connectorutil.h"
#include "log.h"
#include "memory.h"
#include "periodiclog.h"
#include "qap.h"
#include "queuetype.h"
#include "rfc822.h"
#include "string.h"
#include "url.h"
#include "util.h"
#include "vbuf.h"
#include "connectorlog-internal.h"

namespace {

// ==== numbers and framing =====================================================================

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// white space of the C locale
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A request object with the readers' storage behind it. The objects are
// kept for reuse (see http_request_free), so the storage of one request's
// header fields serves the next: the field texts are read straight into
// one buffer and the fields point into it, so that a line is copied once
// and a field needs no allocation of its own.
struct RequestBox {
    http_request_t req; // first: the object handed out is this member
    vbuf_t text;        // the fields' texts, each name and value NUL-ended
    std::vector<uint32_t> starts;              // where each field's text begins
    std::vector<rfc822_headerfield_t> fields;  // pointing into text
    pbuf_t list;        // of the fields; req.headers while there are any
    // The connection handle the request line was read from, with the
    // reference taken for it: the header block and the body are read
    // through it, so that one request takes the connection's lock once to
    // borrow and once to give back instead of around each part. Given back
    // after the body, with a refusal of the header block, or with the
    // request.
    FaxData *held_fd = nullptr;
    BUFF *held_fb = nullptr;
};

// the request is the box's first member, so one's address is the other's
static_assert(std::is_standard_layout_v<RequestBox>);

RequestBox *box_of(http_request_t *req)
{
    return reinterpret_cast<RequestBox *>(req);
}

void release_held(RequestBox *box)
{
    if (!box->held_fb)
        return;
    BUFF *fb = box->held_fb;
    FaxData *FD = box->held_fd;
    box->held_fb = nullptr;
    box->held_fd = nullptr;
    fd_fb_release(FD, fb);
}

// Whether the request holds a handle of FD.
bool holds(const RequestBox *box, const FaxData *FD)
{
    return box->held_fb && box->held_fd == FD;
}

// The held handle for the next read, or NULL once a close was asked for or
// the handle replaced: such a close is seen before each read, as when
// every part borrowed the handle anew.
BUFF *held_for_read(const RequestBox *box)
{
    return fd_fb_current(box->held_fd, box->held_fb) ? box->held_fb : nullptr;
}

// Gives the held handle back when the body's read ends, also when the
// thread is cancelled inside it: the last reference closes the descriptor,
// a cancellation point that must not act inside a destructor.
struct HeldUntilBodyRead {
    RequestBox *box;
    ~HeldUntilBodyRead()
    {
        if (!box->held_fb)
            return;
        int oldstate;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
        release_held(box);
        pthread_setcancelstate(oldstate, nullptr);
    }
};

// A field line of a request head that is not "name:" with a name of
// visible characters (RFC 9112 section 5.1): a peer before us may read the
// same bytes another way (a name with white space taken for the name
// without it, a line without colon for the end of the head), so the head
// is refused rather than read on.
constexpr int FIELD_LINE_INVALID = -5;

bool field_line_valid(const char *line, int n)
{
    const char *colon = (const char *)memchr(line, ':', (size_t)n);
    if (!colon || colon == line)
        return false;
    for (const char *c = line; c < colon; c++)
        if ((unsigned char)*c <= ' ' || *c == 0x7f)
            return false;
    return true;
}

// A request's header block into its box, with the bounds, refusals and
// results of rfc822_readheaders_fb (0 with req.headers set, NULL for an
// empty block). The one reader on the path of every request: each line is
// read onto the end of the box's text, a continuation line joins the field
// before it in place, and the fields are cut into name and value once the
// block is complete and the text no longer moves, where the general reader
// allocates each field and its texts.
int read_request_fields(BUFF *fb, const deadline_t *deadline, RequestBox *box)
{
    if (!fb)
        return -2;
    vbuf_t *text = &box->text;
    text->len = 0;
    box->starts.clear();
    long block = 0;
    int rc;
    const char *refusal = nullptr;
    for (;;) {
        uint32_t base = text->len;
        // (room for the CR before the LF, which is not the line's)
        int n = rfc822_readline_fb_cr(fb, text, RFC822_MAX_LINE + 1, deadline, base);
        if (n > 0 && text->ptr[base + (uint32_t)n - 1] == '\r') {
            text->ptr[--text->len] = '\0';
            n--;
        }
        if (n == RFC822_LINE_TOO_LONG || n > RFC822_MAX_LINE) {
            rc = RFC822_BLOCK_TOOLARGE;
            refusal = "line too long";
            break;
        }
        if (n < 0) {
            rc = n;
            break;
        }
        char *line = text->ptr + base;
        if (n > 0 && memchr(line, '\0', (size_t)n)) {
            rc = RFC822_BLOCK_NUL;
            refusal = "NUL byte in a line";
            break;
        }
        // A CR not ending its line: a peer before us may end the line
        // there (RFC 9112 section 2.2) and read what follows as a field of
        // its own
        if (n > 0 && memchr(line, '\r', (size_t)n)) {
            rc = FIELD_LINE_INVALID;
            refusal = "bare CR in a line";
            break;
        }
        block += n + 1;
        if (block > RFC822_MAX_BLOCK) {
            rc = RFC822_BLOCK_TOOLARGE;
            refusal = "block too long";
            break;
        }
        if (n == 0) {
            text->len = base;
            rc = 0;
            break;
        }
        if (is_blank(line[0]) && !box->starts.empty()) {
            // joins the field before: over that field's NUL
            long pending = (long)base - 1 - box->starts.back();
            if (pending + n > RFC822_MAX_LINE) {
                rc = RFC822_BLOCK_TOOLARGE;
                refusal = "line too long";
                break;
            }
            memmove(line - 1, line, (size_t)n);
            text->len = base - 1 + (uint32_t)n;
            text->ptr[text->len++] = '\0';
            text->ptr[text->len] = '\0';
            continue;
        }
        if (!field_line_valid(line, n)) {
            rc = FIELD_LINE_INVALID;
            refusal = "invalid field line";
            break;
        }
        if ((int)box->starts.size() + 1 > RFC822_MAX_FIELDS) {
            rc = RFC822_BLOCK_TOOLARGE;
            refusal = "too many fields";
            break;
        }
        box->starts.push_back(base);
        // the NUL ending the field's text
        vbuf_appendbyte(text, '\0');
    }
    if (refusal)
        xlog(XLOG_WARNING, "%s: header block refused: %s\n", "http_read_headers", refusal);
    pbuf_clear(&box->list);
    box->req.headers = nullptr;
    if (rc != 0)
        return rc;
    size_t count = box->starts.size();
    if (count == 0)
        return 0;
    box->fields.resize(count);
    for (size_t i = 0; i < count; i++) {
        // as the RFC 822 reader cuts a field: the name before the first ":",
        // the value after it and the white space that follows (every field
        // line read has its ":")
        char *s = text->ptr + box->starts[i];
        char *end = text->ptr + (i + 1 < count ? box->starts[i + 1] : text->len) - 1;
        char *colon = (char *)memchr(s, ':', (size_t)(end - s));
        char *value = end;
        if (colon) {
            *colon = '\0';
            value = colon + 1;
            while (value < end && (is_blank(*value) || *value == '\r' || *value == '\n'))
                value++;
        }
        box->fields[i].key = s;
        box->fields[i].value = value;
        pbuf_append(&box->list, &box->fields[i]);
    }
    box->req.headers = &box->list;
    return 0;
}

// A request's values as a new object has them.
void set_defaults(http_request_t *req)
{
    req->charset = -1;
    req->protocol = 11;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    req->announced_length = -1;
}

// What a request owns that a reused object does not keep.
void release_owned(http_request_t *req)
{
    RequestBox *box = box_of(req);
    release_held(box);
    for (char **p : {&req->authpassword, &req->authusername, &req->method, &req->remote_host,
                     &req->remote_port, &req->soapaction, &req->username}) {
        zorv_free(*p);
        *p = nullptr;
    }
    req->headers = nullptr;
    pbuf_clear(&box->list);
    pbuf_clear(&req->response_parts);
    vbuf_destroy(req->auth);
    req->auth = nullptr;
    cookiejar_free(req->jar);
    req->jar = nullptr;
}

// Storage a reused object keeps: up to this much per buffer, so that one
// large body does not stay with the thread
constexpr uint32_t kKeptBytes = 64 * 1024;

void empty_kept(vbuf_t *v)
{
    if (v->size > kKeptBytes) {
        uint32_t chunk = v->chunksize;
        vbuf_freeptr(v);
        vbuf_init3(v, 0, (int)chunk);
    }
    v->maxlen = 0;
    vbuf_init(v);
}

// A released request back to the state of a new one, its storage kept.
void reset_box(RequestBox *box)
{
    http_request_t *req = &box->req;
    for (vbuf_t *v : {req->data, req->request_headers, &req->host, &req->statustext, &req->url,
                      &box->text})
        empty_kept(v);
    box->starts.clear();
    box->fields.clear();
    if (box->fields.capacity() > 256) {
        box->starts.shrink_to_fit();
        box->fields.shrink_to_fit();
    }
    // the kept members are put back where they were, so their inline
    // buffers stay theirs
    http_request_t kept = *req;
    memset(req, 0, sizeof *req);
    req->response_parts = kept.response_parts;
    req->data = kept.data;
    req->request_headers = kept.request_headers;
    req->host = kept.host;
    req->statustext = kept.statustext;
    req->url = kept.url;
    set_defaults(req);
}

void destroy_box(RequestBox *box)
{
    if (!box)
        return;
    http_request_t *req = &box->req;
    pbuf_destroy(&req->response_parts);
    vbuf_destroy(req->data);
    vbuf_destroy(req->request_headers);
    vbuf_freeptr(&req->host);
    vbuf_freeptr(&req->statustext);
    vbuf_freeptr(&req->url);
    vbuf_freeptr(&box->text);
    pbuf_destroy(&box->list);
    delete box;
}

// One released request per thread waits for the next: a connection's
// thread reads its requests one after the other.
struct SpareBox {
    RequestBox *box = nullptr;
    ~SpareBox() { destroy_box(box); }
};
thread_local SpareBox spare_box;

// The text of a header value without the blanks around it.
std::string trimmed(const char *v)
{
    const char *b = v ? v : "";
    while (is_blank(*b))
        b++;
    const char *e = b + strlen(b);
    while (e > b && is_blank(e[-1]))
        e--;
    return std::string(b, (size_t)(e - b));
}

// A Content-Length: a plain run of decimal digits; -1 when it is none.
// Values beyond HTTP_MAX_BODY come back as HTTP_MAX_BODY + 1.
int64_t parse_length(const char *value)
{
    std::string v = trimmed(value);
    if (v.empty())
        return -1;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return -1;
        if (n <= HTTP_MAX_BODY)
            n = n * 10 + (c - '0');
    }
    return n > HTTP_MAX_BODY ? (int64_t)HTTP_MAX_BODY + 1 : n;
}

enum {
    CHUNK_BAD = -3,      // a size that is no hex number, a broken chunk end, bad trailers
    CHUNK_TOOLARGE = -4, // the decoded body would pass HTTP_MAX_BODY
};

// Reads n bytes onto the end of data, in pieces of at most piece bytes.
// n, or the negative read result (also for a read cut short).
int read_bytes(BUFF *fb, vbuf_t *data, int n, int piece, const deadline_t *deadline)
{
    if (n <= 0)
        return 0;
    if (vbuf_ensure(data, (unsigned)n) < 0)
        return -1;
    int got = 0;
    while (got < n) {
        int want = n - got < piece ? n - got : piece;
        int r = xbreadt(fb, data->ptr + data->len, want, deadline);
        if (r <= 0)
            return r < 0 ? r : -1;
        data->len += (uint32_t)r;
        data->ptr[data->len] = '\0';
        got += r;
        if (r < want)
            return deadline_remains(deadline, nullptr) == 0 ? -2 : -1;
    }
    return got;
}

// A chunked body onto the end of data: 0, a negative read result,
// CHUNK_BAD or CHUNK_TOOLARGE. The size lines, the chunk ends and the
// trailers are bounded, and no room is reserved for a chunk before its size
// is known to fit.
int read_chunked(BUFF *fb, vbuf_t *data, int piece, const deadline_t *deadline)
{
    vbuf_t line;
    vbuf_init0(&line);
    int rc = 0;
    for (;;) {
        vbuf_init(&line);
        int r = rfc822_readline_fb(fb, &line, HTTP_MAX_CHUNKLINE, deadline, 0);
        if (r == RFC822_LINE_TOO_LONG) {
            rc = CHUNK_BAD;
            break;
        }
        if (r < 0) {
            rc = r;
            break;
        }
        const char *p = vbuf_notnull(&line);
        uint64_t size = 0;
        int digits = 0;
        bool overflow = false;
        for (; isxdigit((unsigned char)*p); p++, digits++) {
            unsigned d = isdigit((unsigned char)*p) ? (unsigned)(*p - '0')
                                                    : (unsigned)(tolower((unsigned char)*p) - 'a' + 10);
            if (size > (UINT64_MAX >> 4))
                overflow = true;
            size = size * 16 + d;
        }
        while (is_blank(*p))
            p++;
        // a chunk extension follows a ";"; anything else is no chunk size,
        // nor is a number beyond 63 bits
        if (digits == 0 || overflow || size > (uint64_t)INT64_MAX || (*p && *p != ';') ||
            (size_t)(p - line.ptr) > line.len) {
            rc = CHUNK_BAD;
            break;
        }
        if (size == 0) {
            pbuf_t *trailers = nullptr;
            int t = rfc822_readheaders_fb(fb, deadline, &trailers);
            pbuf_free(trailers);
            if (t == RFC822_BLOCK_TOOLARGE || t == RFC822_BLOCK_NUL)
                rc = CHUNK_BAD;
            else if (t < 0)
                rc = t;
            break;
        }
        if ((uint64_t)data->len + size > HTTP_MAX_BODY) {
            rc = CHUNK_TOOLARGE;
            break;
        }
        r = read_bytes(fb, data, (int)size, piece, deadline);
        if (r < 0) {
            rc = r;
            break;
        }
        vbuf_init(&line);
        r = rfc822_readline_fb(fb, &line, HTTP_MAX_CHUNKEND, deadline, 0);
        if (r == RFC822_LINE_TOO_LONG || r > 0) {
            rc = CHUNK_BAD; // the chunk was longer than its size said
            break;
        }
        if (r < 0) {
            rc = r;
            break;
        }
    }
    vbuf_freeptr(&line);
    return rc;
}

// ==== secrets in what is logged ================================================================

// A parameter name whose value is a secret: one that ends in PASSWORD in
// any case (so also a name that a line break or other text joins to it), or
// a name the option table takes for a secret key (a number among them).
bool secret_name(std::string name)
{
    std::string clean;
    for (char c : name)
        if (c != '\r' && c != '\n')
            clean += (char)toupper((unsigned char)c);
    if (clean.size() >= 8 && clean.compare(clean.size() - 8, 8, "PASSWORD") == 0)
        return true;
    if (clean.empty())
        return false;
    const qap_kwh_t *kwh = qap_getkwh(clean.c_str());
    return kwh && qap_is_secret_key(kwh->key);
}

std::string url_decoded(const char *p, size_t n)
{
    std::string s(p, n);
    std::string clean;
    for (char c : s)
        if (c != '\r' && c != '\n')
            clean += c;
    int len = unescape_url(clean.data(), (int)clean.size());
    clean.resize((size_t)(len < 0 ? 0 : len));
    return clean;
}

// Form pairs ("a=1&PASSWORD=x&..."), read the way the submission parser
// reads them: every "=" names the text before it, and a segment without
// "=" is one more value of the last name. A secret name's values are shown
// as "***".
void append_masked_pairs(std::string &out, const char *p, size_t n)
{
    bool secret = false;
    size_t i = 0;
    for (;;) {
        const char *amp = (const char *)memchr(p + i, '&', n - i);
        size_t j = amp ? (size_t)(amp - p) : n;
        const char *seg = p + i;
        size_t len = j - i;
        const char *eq = (const char *)memchr(seg, '=', len);
        if (!eq) {
            if (secret && len > 0)
                out += "***";
            else
                out.append(seg, len);
        } else {
            // the names are the pieces before each "="
            size_t pos = 0;
            bool masked = false;
            bool last_secret = false;
            while (true) {
                const char *e = (const char *)memchr(seg + pos, '=', len - pos);
                if (!e)
                    break;
                size_t k = (size_t)(e - seg);
                last_secret = secret_name(url_decoded(seg + pos, k - pos));
                if (last_secret && !masked) {
                    out.append(seg, k + 1);
                    out += "***";
                    masked = true;
                }
                pos = k + 1;
            }
            if (!masked)
                out.append(seg, len);
            secret = last_secret;
        }
        if (!amp)
            break;
        out += '&';
        i = j + 1;
    }
}

// The end of the JSON string token that starts at p[i] (a double quote);
// its text decoded as far as a name needs it.
size_t json_string_end(const char *p, size_t n, size_t i, std::string *text)
{
    size_t k = i + 1;
    while (k < n && p[k] != '"') {
        if (p[k] == '\\' && k + 1 < n) {
            char e = p[k + 1];
            if (e == 'u' && k + 5 < n) {
                unsigned v = 0;
                bool ok = true;
                for (int d = 2; d < 6; d++) {
                    if (!isxdigit((unsigned char)p[k + d])) {
                        ok = false;
                        break;
                    }
                    char c = p[k + d];
                    v = v * 16 + (unsigned)(isdigit((unsigned char)c) ? c - '0'
                                                                       : tolower((unsigned char)c) - 'a' + 10);
                }
                if (text)
                    *text += ok && v < 0x80 ? (char)v : '?';
                k += 6;
                continue;
            }
            if (text)
                *text += e;
            k += 2;
            continue;
        }
        if (text)
            *text += p[k];
        k++;
    }
    return k < n ? k + 1 : n;
}

// A JSON text with the scalar value of every member named like a secret
// shown as "***" (at any depth, whatever the escapes in the name).
std::string masked_json(const char *p, size_t n)
{
    std::string out;
    size_t i = 0;
    while (i < n) {
        if (p[i] != '"') {
            out += p[i++];
            continue;
        }
        std::string name;
        size_t end = json_string_end(p, n, i, &name);
        out.append(p + i, end - i);
        i = end;
        size_t k = i;
        while (k < n && isspace((unsigned char)p[k]))
            k++;
        if (k >= n || p[k] != ':' || !secret_name(name))
            continue;
        out.append(p + i, k + 1 - i);
        i = k + 1;
        while (i < n && isspace((unsigned char)p[i]))
            out += p[i++];
        if (i < n && p[i] == '"') {
            i = json_string_end(p, n, i, nullptr);
            out += "\"***\"";
        } else if (i < n && p[i] != '{' && p[i] != '[') {
            while (i < n && !strchr(",}] \t\r\n", p[i]))
                i++;
            out += "***";
        }
    }
    return out;
}

// A body as text for a log: JSON members and form pairs masked.
void append_masked_body(vbuf_t *out, const char *p, size_t n)
{
    std::string json = masked_json(p, n);
    std::string shown;
    append_masked_pairs(shown, json.data(), json.size());
    vbuf_append2(out, shown.data(), (int)shown.size());
}

bool is_credential_header(const char *name, size_t len)
{
    return (len == 13 && strncasecmp(name, "Authorization", 13) == 0) ||
           (len == 19 && strncasecmp(name, "Proxy-Authorization", 19) == 0);
}

// Header lines with the values of Authorization headers masked.
void append_masked_headers(vbuf_t *out, const char *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const char *lf = (const char *)memchr(p + i, '\n', n - i);
        size_t j = lf ? (size_t)(lf - p) + 1 : n;
        const char *line = p + i;
        size_t len = j - i;
        const char *colon = (const char *)memchr(line, ':', len);
        size_t namelen = colon ? (size_t)(colon - line) : 0;
        while (namelen > 0 && is_blank(line[namelen - 1]))
            namelen--;
        if (colon && is_credential_header(line, namelen)) {
            vbuf_append2(out, line, (int)(colon - line + 1));
            vbuf_append(out, " ***");
            if (len >= 2 && line[len - 2] == '\r')
                vbuf_append(out, "\r\n");
            else if (lf)
                vbuf_appendbyte(out, '\n');
        } else {
            vbuf_append2(out, line, (int)len);
        }
        i = j;
    }
}

// A request target with its query's secrets (and the user information of
// an absolute address) masked.
void append_masked_target(vbuf_t *out, const char *t, size_t n)
{
    const char *q = (const char *)memchr(t, '?', n);
    size_t plen = q ? (size_t)(q - t) : n;
    std::string path(t, plen);
    if (!path.empty() && path[0] != '/')
        url_append_masked(out, path.c_str());
    else
        vbuf_append2(out, path.data(), (int)path.size());
    if (q) {
        std::string shown = "?";
        append_masked_pairs(shown, q + 1, n - plen - 1);
        vbuf_append2(out, shown.data(), (int)shown.size());
    }
}

// A whole request as written (request line, header block, body), or a
// request line alone, masked.
void append_masked_message(vbuf_t *out, const char *p, size_t n)
{
    const char *lf = (const char *)memchr(p, '\n', n);
    size_t first = lf ? (size_t)(lf - p) + 1 : n;
    size_t linelen = first;
    while (linelen > 0 && (p[linelen - 1] == '\n' || p[linelen - 1] == '\r'))
        linelen--;
    // the request line: method, target, version
    const char *sp1 = (const char *)memchr(p, ' ', linelen);
    if (sp1) {
        const char *t = sp1 + 1;
        const char *sp2 = (const char *)memchr(t, ' ', linelen - (size_t)(t - p));
        const char *tend = sp2 ? sp2 : p + linelen;
        vbuf_append2(out, p, (int)(t - p));
        append_masked_target(out, t, (size_t)(tend - t));
        vbuf_append2(out, tend, (int)(p + first - tend));
    } else {
        vbuf_append2(out, p, (int)first);
    }
    if (first >= n)
        return;
    // the empty line that ends the header block
    const char *end = nullptr;
    for (size_t i = first - 1; i + 1 < n; i++)
        if (p[i] == '\n' && (p[i + 1] == '\n' || (p[i + 1] == '\r' && i + 2 < n && p[i + 2] == '\n'))) {
            end = p + i + 1;
            break;
        }
    if (!end) {
        append_masked_headers(out, p + first, n - first);
        return;
    }
    size_t hdr = (size_t)(end - p) - first;
    append_masked_headers(out, p + first, hdr);
    size_t blank = end[0] == '\r' ? 2 : 1;
    vbuf_append2(out, end, (int)blank);
    append_masked_body(out, end + blank, n - (size_t)(end - p) - blank);
}

// ==== content types, status texts, names ========================================================

struct ContentType {
    const char *line;
    bool chunkable;
};

const ContentType content_types[] = {
    {"Content-Type: text/html\r\n", true},                                      // 0 HTML
    {"Content-Type: text/plain\r\n", true},                                     // 1 TEXT
    {"Content-Type: application/vnd.wap.multipart.mixed\r\n", false},           // 2 MM1
    {"Content-Type: application/vnd.wap.mms-message\r\n", false},               // 3 MM1_DELIVERY
    {"Content-Type: application/vnd.wap.multipart.mixed\r\n", false},           // 4 EAIF
    {"Content-Type: text/xml\r\n", false},                                      // 5 MM7
    {"Content-Type: application/xml\r\n", false},                               // 6 PAP
    {"Content-Type: application/x-www-form-urlencoded\r\n", true},              // 7 FORM
    {"Content-Type: text/xml; charset=UTF-8\r\n", false},                       // 8 SOAP
    {"Content-Type: application/json; charset=UTF-8\r\n", true},                // 9 JSON
    {"Content-Type: text/xml; charset=UTF-8\r\n", false},                       // 10 XML
    {"Content-Type: application/vnd.wap.mms-message\r\n", false},               // 11 MM1_MESSAGE
};

const ContentType &content_type(int type)
{
    if (type < 0 || type >= (int)(sizeof content_types / sizeof content_types[0]))
        return content_types[HTTP_CONTENTTYPE_HTML];
    return content_types[type];
}

const char *status_text(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad request";
    case 401: return "Unauthorized";
    case 402: return "Payment required";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 408: return "Request timeout";
    case 501: return "Method not implemented";
    default: return "Unknown";
    }
}

const char *method_word(const http_request_t *req)
{
    switch (req->nmethod) {
    case HTTP_METHOD_POST: return "POST";
    case HTTP_METHOD_HEAD: return "HEAD";
    default: return "GET";
    }
}

// The Content-Type value is read as the configuration matchers' "value;
// rest" and "key = value; rest" patterns read a line, anchored at its
// start, with the same groups also for odd input (a name holding "=" or
// ";"), but by hand: a regular expression per header and the copies of its
// groups cost more than reading the rest of the request.

// "\s*(;\s*(.+)?)?": what follows the ";" and its white space, to the end
// of the line; empty without a ";".
std::string_view after_semicolon(const char *p, const char *end)
{
    while (p < end && is_space(*p))
        p++;
    if (p == end || *p != ';')
        return {};
    p++;
    while (p < end && is_space(*p))
        p++;
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    return {p, (size_t)((nl ? nl : end) - p)};
}

// "([^;\s]+)\s*(;\s*(.+)?)?": the media type and the parameters after it;
// false when the text does not begin with a type.
bool split_type(std::string_view text, std::string_view *type, std::string_view *rest)
{
    const char *p = text.data(), *end = p + text.size();
    const char *b = p;
    while (p < end && *p != ';' && !is_space(*p))
        p++;
    if (p == b)
        return false;
    *type = {b, (size_t)(p - b)};
    *rest = after_semicolon(p, end);
    return true;
}

// "\s*([^\s]+)\s*=\s*([^;\s]+)\s*(;\s*(.+)?)?": one parameter and those
// after it. The name is the longest run without white space that an "="
// and a value follow, as the greedy pattern takes it; false when there is
// none.
bool split_param(std::string_view text, std::string_view *key, std::string_view *value,
                 std::string_view *rest)
{
    const char *p = text.data(), *end = p + text.size();
    while (p < end && is_space(*p))
        p++;
    const char *kb = p, *ke = p;
    while (ke < end && !is_space(*ke))
        ke++;
    for (const char *k = ke; k > kb; k--) {
        const char *q = k;
        while (q < end && is_space(*q))
            q++;
        if (q == end || *q != '=')
            continue;
        q++;
        while (q < end && is_space(*q))
            q++;
        const char *vb = q;
        while (q < end && *q != ';' && !is_space(*q))
            q++;
        if (q == vb)
            continue;
        *key = {kb, (size_t)(k - kb)};
        *value = {vb, (size_t)(q - vb)};
        *rest = after_semicolon(q, end);
        return true;
    }
    return false;
}

bool same_word(std::string_view a, const char *b)
{
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// ==== credentials kept by a session ===============================================================

unsigned char digest_key[32];
std::once_flag digest_once;

void make_digest_key()
{
    if (RAND_bytes(digest_key, sizeof digest_key) != 1) {
        for (size_t i = 0; i < sizeof digest_key; i++)
            digest_key[i] = (unsigned char)random();
    }
}

// A keyed digest of user name and password: what a session keeps of the
// credentials it logged in with, never the password itself.
void credential_digest(const char *user, const char *password, unsigned char out[32])
{
    std::call_once(digest_once, make_digest_key);
    std::string text = std::string(user ? user : "") + '\0' + (password ? password : "");
    unsigned int len = 32;
    HMAC(EVP_sha256(), digest_key, (int)sizeof digest_key, (const unsigned char *)text.data(),
         text.size(), out, &len);
    OPENSSL_cleanse(text.data(), text.size());
}

void remember_login(connectorchild_t *cc, const char *user, const char *password, bool ok)
{
    if (!cc || !cc->userlock)
        return;
    unsigned char d[32];
    if (ok)
        credential_digest(user, password, d);
    mutex_lock(cc->userlock);
    if (ok)
        memcpy(cc->login_digest, d, sizeof d);
    else
        memset(cc->login_digest, 0, sizeof cc->login_digest);
    cc->login_digest_set = ok ? 1 : 0;
    mutex_unlock(cc->userlock);
    OPENSSL_cleanse(d, sizeof d);
}

// ==== small helpers ===============================================================================

const connconf_t *conf_of(const connectorchild_t *cc)
{
    return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

void replace_text(char **field, const char *value)
{
    zorv_free(*field);
    *field = xstrdup(value ? value : "");
}

// A 400 for a request whose framing cannot be trusted: the connection
// closes after it, so nothing of the request is read as the next one.
void refuse(http_request_t *req, const char *msg)
{
    req->forceclose = 1;
    req->transferencoding = HTTP_ENCODING_NONE;
    http_err_badrequest(req, msg);
}

// The request target's path with its query, as the URL parser gives it:
// the whole target when it begins with "/", the part from the first "/"
// after the host of an absolute address, "/" for a target that names no
// path. The query is kept apart from the parser, which logs what it parses.
bool target_path(const char *target, vbuf_t *url)
{
    if (!target)
        return false;
    if (target[0] == '/') {
        vbuf_append(url, target);
        return true;
    }
    const char *q = strchr(target, '?');
    std::string head = q ? std::string(target, (size_t)(q - target)) : std::string(target);
    // an address bracket left open is malformed (the URL parser lets it by)
    size_t open = head.find('[');
    url_t *u = open != std::string::npos && head.find(']', open) == std::string::npos
                   ? nullptr
                   : url_create(head.c_str());
    if (!u) {
        vbuf_append(url, target);
        return false;
    }
    const char *scheme = strstr(head.c_str(), "://");
    const char *rest = scheme ? scheme + 3 : head.c_str();
    if (strchr(rest, '/')) {
        vbuf_appendbuf(url, &u->path);
        if (q)
            vbuf_append(url, q);
    } else {
        vbuf_append(url, "/");
    }
    url_free(u);
    return true;
}

// The body as the PDU log shows it: as it is (secrets masked) for text
// protocols, in hexadecimal for the others.
void append_pdu_data(vbuf_t *out, const vbuf_t *body, bool as_text)
{
    vbuf_append(out, "DATA:");
    if (as_text)
        append_masked_body(out, body->ptr, body->len);
    else
        vbuf_appendhex2(out, body->ptr, (int)body->len);
}

void write_pdu_line(connectorchild_t *cc, const vbuf_t *line)
{
    const connconf_t *conf = connector_conf(cc->connector);
    xlog_cb3(cc_logcb, cc, cc->connector->name, conf ? &conf->rotate_params : nullptr,
             LOGFAC_PDU | XLOG_INFO, "%s", vbuf_notnull(line));
}

// Why a header of a message's HTTP_HEADERS may not go into the request, or
// NULL: the name is one the connection or the request's framing speaks for
// itself, or credentials and cookies beside those the connector sends.
const char *qe_header_refused(const http_request_t *req, const char *name, size_t n,
                              bool own_cookies)
{
    auto is = [&](const char *h) { return strlen(h) == n && strncasecmp(name, h, n) == 0; };
    if (is("Content-Length") || is("Transfer-Encoding"))
        return "would change the request's framing";
    for (const char *h : {"Host", "Connection", "Keep-Alive", "Proxy-Connection", "Expect",
                          "Upgrade", "TE", "Trailer"})
        if (is(h))
            return "names a header of the connection itself";
    if ((is("Authorization") || is("Proxy-Authorization")) && req->auth && req->auth->len > 0)
        return "would add credentials to the connector's own";
    if (is("Cookie") && own_cookies)
        return "would add cookies to the connector's own";
    return nullptr;
}

// HTTP_HEADERS of the message into the request; own_cookies: the request
// will carry cookies the connection kept.
void add_qe_headers(http_request_t *req, QE *qe, bool own_cookies)
{
    static const char *fn = "http_request_add_qe_headers";
    if (!req || !qe)
        return;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const qap_option_t *o = qe->oh.options[i];
        if (!o || o->key != QAP_OPTION_HTTP_HEADERS || qap_option_isdeleted(o))
            continue;
        int len = 0;
        const char *v = qap_option_get2(o, &len);
        if (!v)
            continue;
        while (len > 0 && (v[len - 1] == '\r' || v[len - 1] == '\n'))
            len--;
        const char *why = nullptr;
        const char *colon = (const char *)memchr(v, ':', (size_t)len);
        if (memchr(v, '\r', (size_t)len) || memchr(v, '\n', (size_t)len) ||
            memchr(v, '\0', (size_t)len)) {
            why = "holds a line break or NUL";
        } else if (!colon || colon == v) {
            why = "is not \"Name: value\"";
        } else {
            for (const char *c = v; c < colon && !why; c++)
                if (!isalnum((unsigned char)*c) && !strchr("!#$%&'*+-.^_`|~", *c))
                    why = "is not \"Name: value\"";
            if (!why)
                why = qe_header_refused(req, v, (size_t)(colon - v), own_cookies);
        }
        if (why) {
            xlog(XLOG_WARNING, "%s: HTTP_HEADERS value dropped: it %s\n", fn, why);
            continue;
        }
        vbuf_append2(req->request_headers, v, len);
        vbuf_append(req->request_headers, "\r\n");
    }
}

} // namespace

extern "C" {

// ==== objects =====================================================================================

http_request_t *http_request_create(void)
{
    RequestBox *box = spare_box.box;
    if (box) {
        spare_box.box = nullptr;
        return &box->req;
    }
    box = new RequestBox();
    http_request_t *req = &box->req;
    pbuf_init(&req->response_parts, 1, 8, http_response_part_free);
    // room comes with the first byte, 1024 at a time: most requests carry
    // no extra header lines and many no body
    req->data = vbuf_create(0, 1024);
    req->request_headers = vbuf_create(0, 1024);
    vbuf_init0(&req->host);
    vbuf_init0(&req->statustext);
    vbuf_init0(&req->url);
    vbuf_init3(&box->text, 0, 1024);
    pbuf_init(&box->list, 1, 16, PBUF_NOFREE);
    set_defaults(req);
    return req;
}

void http_request_free(http_request_t *req)
{
    if (!req)
        return;
    RequestBox *box = box_of(req);
    release_owned(req);
    if (!spare_box.box) {
        // kept for the next request this thread reads or sends
        reset_box(box);
        spare_box.box = box;
        return;
    }
    destroy_box(box);
}

http_response_t *http_response_create(void)
{
    http_response_t *res = (http_response_t *)zorv_calloc(1, sizeof(http_response_t));
    res->protocol = 10;
    res->status = -1;
    res->data = vbuf_create(0, 1024);
    for (vbuf_t *v : {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
        vbuf_init0(v);
    return res;
}

void http_response_destroy(http_response_t *res)
{
    if (!res)
        return;
    vbuf_destroy(res->data);
    pbuf_free(res->headers);
    for (vbuf_t *v : {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc})
        vbuf_freeptr(v);
    zorv_free(res);
}

http_response_part_t *http_response_part_create(void)
{
    http_response_part_t *p = (http_response_part_t *)zorv_calloc(1, sizeof(http_response_part_t));
    vbuf_init0(&p->id);
    vbuf_init0(&p->text);
    return p;
}

void http_response_part_free(void *part)
{
    http_response_part_t *p = (http_response_part_t *)part;
    if (!p)
        return;
    vbuf_freeptr(&p->id);
    vbuf_freeptr(&p->text);
    zorv_free(p);
}

const char *http_contenttype_line(int type)
{
    return type == HTTP_CONTENTTYPE_NONE ? "" : content_type(type).line;
}

int http_contenttype_chunkable(int type)
{
    return type == HTTP_CONTENTTYPE_NONE || content_type(type).chunkable;
}

// ==== server side: the request line ================================================================

void http_head_deadline(const connectorchild_t *cc, deadline_t *deadline)
{
    if (!deadline)
        return;
    long long by = 0;
    if (cc)
        by = cc->head_by_ms > 0 ? cc->head_by_ms
                                : cc->connected_ms > 0
                                      ? cc->connected_ms + HTTP_HEAD_SECONDS * 1000LL
                                      : 0;
    long long left = by > 0 ? by - deadline_now_ms() : HTTP_HEAD_SECONDS * 1000LL;
    if (left < 0)
        left = 0;
    deadline_init_usecs((long)(left / 1000), (long)(left % 1000) * 1000, deadline);
}

void http_head_answered(connectorchild_t *cc)
{
    if (cc)
        cc->head_by_ms = deadline_now_ms() + HTTP_HEAD_SECONDS * 1000LL;
}

http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout)
{
    static const char *fn = "http_read_requestline";
    if (timeout)
        *timeout = 0;
    if (!cc)
        return nullptr;
    BUFF *fb = fd_fb_get(cc->FD);
    char linebuf[512];
    vbuf_t line;
    vbuf_initbuf(&line, linebuf, sizeof linebuf);
    int r;
    bool head_late = false;
    if (fb && fb->n > fb->rinx &&
        memchr(fb->rbuf + fb->rinx, '\n', (size_t)(fb->n - fb->rinx))) {
        // the line is already in the buffer (a pipelined request): it is
        // taken without a wait, so without reading the clock for one
        r = rfc822_readline_fb_cr(fb, &line, HTTP_MAX_REQUESTLINE + 1, nullptr, 0);
    } else {
        const connconf_t *conf = conf_of(cc);
        int idle = conf ? conf->idletimeout : 30;
        deadline_t idle_deadline;
        deadline_init(idle > 0 ? idle * 10 : 0, &idle_deadline);
        deadline_t head_by;
        http_head_deadline(cc, &head_by);
        // attempts of one second each until the idle time or the head's
        // time has run out; a line that arrives in parts keeps what came in
        // earlier attempts
        for (;;) {
            deadline_t attempt;
            deadline_init(10, &attempt);
            struct timeval left;
            if (deadline_remains(&head_by, &left) != 0 || left.tv_sec < 1)
                attempt = head_by;
            r = fb ? rfc822_readline_fb_cr(fb, &line, HTTP_MAX_REQUESTLINE + 1, &attempt, 0) : -2;
            if (r != -1 || deadline_remains(&idle_deadline, nullptr) != 0)
                break;
            if (deadline_remains(&head_by, nullptr) != 0) {
                head_late = true;
                break;
            }
            // an instance that is to stop or close does not wait out an
            // idle client
            if (connector_shouldterminate(cc) || cc_lingering(cc))
                break;
            connector_warn_if_connections_wait(cc);
        }
    }
    // the CR before the LF is not the line's (room was left for it)
    if (r > 0 && line.ptr[r - 1] == '\r') {
        line.ptr[--line.len] = '\0';
        r--;
    }
    if (r > HTTP_MAX_REQUESTLINE)
        r = RFC822_LINE_TOO_LONG;
    if (r == -1 && head_late) {
        // A client that holds the connection without a request gives it
        // back: an idle one silently, one that began a request with 408.
        fd_fb_release(cc->FD, fb);
        if (line.len > 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s request line not whole within %d seconds, closed\n",
                  fn, cc_name(cc), HTTP_HEAD_SECONDS);
            http_request_t *req = http_request_create();
            req->cc = cc;
            http_err_requesttimeout(req);
            http_request_free(req);
        } else {
            CCLOG(cc, XLOG_DEBUG, "%s: %s no request within %d seconds, closed\n", fn,
                  cc_name(cc), HTTP_HEAD_SECONDS);
        }
        vbuf_freeptr(&line);
        return nullptr;
    }
    if (r < 0 && r != RFC822_LINE_TOO_LONG) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s read line failed with status %d\n", fn, cc_name(cc), r);
        if (timeout)
            *timeout = r == -1;
        fd_fb_release(cc->FD, fb);
        vbuf_freeptr(&line);
        return nullptr;
    }
    if (r == 0) {
        fd_fb_release(cc->FD, fb);
        CCLOG(cc, XLOG_DEBUG, "%s: %s read line timed out\n", fn, cc_name(cc));
        vbuf_freeptr(&line);
        return nullptr;
    }
    const char *refusal = nullptr;
    if (r == RFC822_LINE_TOO_LONG)
        refusal = "Request line too long.";
    else if (memchr(line.ptr, '\0', line.len) || memchr(line.ptr, '\r', line.len))
        refusal = "Invalid request line.";
    if (refusal) {
        fd_fb_release(cc->FD, fb);
        // the rest of the line would be read as headers: answered, and the
        // connection ends here
        CCLOG(cc, XLOG_WARNING, "%s: %s refused: %s\n", fn, cc_name(cc), refusal);
        http_request_t *req = http_request_create();
        req->cc = cc;
        refuse(req, refusal);
        http_request_free(req);
        vbuf_freeptr(&line);
        return nullptr;
    }
    if (xlog_cb_admits(cc_logcb, cc, XLOG_DEBUG)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        append_masked_message(&shown, line.ptr, line.len);
        CCLOG(cc, XLOG_DEBUG, "%s: %s read '%s'\n", fn, cc_name(cc), vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    // the first three words, cut out in place: method, target, version
    char *words[3] = {nullptr, nullptr, nullptr};
    int nwords = 0;
    char *p = line.ptr;
    while (*p && nwords < 3) {
        while (*p && is_space(*p))
            p++;
        char *b = p;
        while (*p && !is_space(*p))
            p++;
        if (p > b) {
            words[nwords++] = b;
            if (*p)
                *p++ = '\0';
        }
    }
    http_request_t *req = http_request_create();
    req->cc = cc;
    box_of(req)->held_fd = cc->FD;
    box_of(req)->held_fb = fb;
    req->protocol = nwords >= 3 && strncasecmp(words[2], "HTTP/1.1", 8) == 0 ? 11 : 10;
    target_path(words[1], &req->url);
    const char *m = words[0] ? words[0] : "";
    if (strcmp(m, "GET") == 0)
        req->nmethod = HTTP_METHOD_GET;
    else if (strcmp(m, "POST") == 0)
        req->nmethod = HTTP_METHOD_POST;
    else if (strcmp(m, "HEAD") == 0)
        req->nmethod = HTTP_METHOD_HEAD;
    else
        req->method = xstrdup(m);
    vbuf_freeptr(&line);
    return req;
}

// ==== server side: the headers ======================================================================

void http_parse_http_header_content_type(http_request_t *req, const char *value)
{
    static const char *fn = "http_parse_http_header_content_type";
    if (!req || !value)
        return;
    std::string_view type, rest;
    if (!split_type(value, &type, &rest))
        return;
    if (same_word(type, "application/json")) {
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        req->charset = CHARCODE_UTF8;
    } else if (same_word(type, "application/vnd.wap.mms-message")) {
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    } else {
        CCLOG(req->cc, XLOG_DEBUG, "%s: %s content type '%.*s' taken as it is\n", fn,
              cc_name(req->cc), (int)type.size(), type.data());
        return;
    }
    std::string_view key, param;
    while (!rest.empty() && split_param(rest, &key, &param, &rest)) {
        if (same_word(key, "charset")) {
            // the charset nearly every client names, without the name table
            if (same_word(param, "UTF-8")) {
                req->charset = CHARCODE_UTF8;
                continue;
            }
            std::string name(param);
            int code = charcode_parse(name.c_str());
            if (code < 0) {
                CCLOG(req->cc, XLOG_WARNING,
                      "%s: %s unknown charset '%s', using UTF-8 instead\n", fn, cc_name(req->cc),
                      name.c_str());
                code = CHARCODE_UTF8;
            }
            req->charset = code;
        }
    }
}

void http_parse_http_header_authorization(http_request_t *req, char *value)
{
    static const char *fn = "http_parse_http_header_authorization";
    if (!req || !value)
        return;
    char *blank = strchr(value, ' ');
    if (!blank) {
        // the whole value may be a credential of a scheme we do not know
        CCLOG(req->cc, XLOG_WARNING, "%s: %s Unknown authentication %s\n", fn, cc_name(req->cc),
              zorv_mask_secret(value));
        return;
    }
    *blank = '\0';
    const char *scheme = value;
    const char *creds = blank + 1;
    if (strcasecmp(scheme, "basic") != 0) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "Unknown authentication method `");
        vbuf_append(&text, scheme);
        vbuf_append(&text, "' on connector ");
        vbuf_append(&text, req->cc && req->cc->connector ? conn_name(req->cc->connector) : "");
        periodic_entry(req->cc, XLOG_WARNING, &text);
        vbuf_freeptr(&text);
        return;
    }
    vbuf_t decoded;
    vbuf_init0(&decoded);
    xsfrom64(creds, &decoded);
    const char *d = vbuf_notnull(&decoded);
    const char *colon = (const char *)memchr(d, ':', decoded.len);
    if (!colon) {
        CCLOG(req->cc, XLOG_WARNING, "%s: %s Badly formatted authentication %s / %s\n", fn,
              cc_name(req->cc), scheme, zorv_mask_secret(d));
    } else {
        zorv_free(req->authusername);
        zorv_free(req->authpassword);
        req->authusername = xstrndup(d, (int)(colon - d));
        req->authpassword = xstrndup(colon + 1, (int)(decoded.len - (size_t)(colon + 1 - d)));
    }
    OPENSSL_cleanse(decoded.ptr, decoded.len);
    vbuf_freeptr(&decoded);
}

void http_parsereqheader(rfc822_headerfield_t *field, http_request_t *req)
{
    static const char *fn = "http_parsereqheader";
    if (!field || !req)
        return;
    const char *key = field->key ? field->key : "";
    const char *value = field->value ? field->value : "";
    // names compared without regard to case, the length first
    const size_t len = strlen(key);
    auto is = [key, len](const char *name) {
        return len == strlen(name) && (key[0] | 0x20) == (name[0] | 0x20) &&
               strcasecmp(key, name) == 0;
    };
    // asked once for both lines a field may log
    const bool debug = xlog_cb_admits(cc_logcb, req->cc, XLOG_DEBUG);
    if (debug)
        xlog_cb(cc_logcb, req->cc, nullptr, XLOG_DEBUG, "%s: %s parse '%s' -> '%s'\n", fn,
                cc_name(req->cc), key, is_credential_header(key, len) ? zorv_mask_secret(value) : value);
    if (is("Host")) {
        vbuf_init(&req->host);
        vbuf_append(&req->host, value);
    } else if (is("Transfer-Encoding")) {
        // only chunked is read; anything else ("gzip, chunked" too) would
        // leave the body's end unknown
        if (strcasecmp(trimmed(value).c_str(), "chunked") == 0) {
            req->transferencoding = HTTP_ENCODING_CHUNKED;
            if (req->nmethod == HTTP_METHOD_GET)
                req->forceclose = 1;
        } else if (!req->framing_error) {
            req->framing_error = "Unsupported Transfer-Encoding.";
        }
    } else if (is("Content-Type")) {
        http_parse_http_header_content_type(req, value);
    } else if (is("Content-Length")) {
        int64_t n = parse_length(value);
        if (n < 0 || (req->announced_length >= 0 && req->announced_length != n)) {
            if (!req->framing_error)
                req->framing_error = "Invalid Content-Length.";
            return;
        }
        req->announced_length = n;
        if (req->nmethod == HTTP_METHOD_GET) {
            // no body is read for a GET: one announced would be taken for
            // the next request, so the connection ends after the answer
            if (n > 0)
                req->forceclose = 1;
        } else {
            req->contentlength = n > HTTP_MAX_BODY ? HTTP_MAX_BODY + 1 : (int)n;
        }
    } else if (is("Connection")) {
        if (strcmp(value, "close") == 0)
            req->forceclose = 1;
    } else if (is("Authorization")) {
        char *copy = xstrdup(value);
        http_parse_http_header_authorization(req, copy);
        OPENSSL_cleanse(copy, strlen(copy));
        zorv_free(copy);
    } else if (is("SOAPAction")) {
        replace_text(&req->soapaction, value);
    } else if (is("Cookie")) {
        if (!req->jar)
            req->jar = cookiejar_create();
        const connconf_t *conf = conf_of(req->cc);
        cookieparse(req->jar, value, conf ? conf->urlhost : nullptr, vbuf_notnull(&req->url));
    } else if (is("X-Forwarded-For")) {
        replace_text(&req->remote_host, value);
    } else if (is("X-Forwarded-SourcePort")) {
        replace_text(&req->remote_port, value);
    } else if (debug) {
        xlog_cb(cc_logcb, req->cc, nullptr, XLOG_DEBUG, "%s: %s ignoring key '%s'\n", fn,
                cc_name(req->cc), key);
    }
}

} // extern "C"

namespace {

int read_headers(http_request_t *req, const deadline_t *deadline)
{
    static const char *fn = "http_read_headers";
    if (req->protocol > 0) {
        connectorchild_t *cc = req->cc;
        RequestBox *box = box_of(req);
        int r;
        if (cc && holds(box, cc->FD)) {
            r = read_request_fields(held_for_read(box), deadline, box);
        } else {
            BUFF *fb = cc ? fd_fb_get(cc->FD) : nullptr;
            r = read_request_fields(fb, deadline, box);
            if (cc)
                fd_fb_release(cc->FD, fb);
        }
        if (r == RFC822_BLOCK_TOOLARGE || r == RFC822_BLOCK_NUL || r == FIELD_LINE_INVALID) {
            CCLOG(cc, XLOG_WARNING, "%s: %s header block refused\n", fn, cc_name(cc));
            refuse(req, r == RFC822_BLOCK_TOOLARGE ? "Header too large." : "Invalid header.");
            return -1;
        }
        if (r == -1) {
            // a head begun and not whole in its time: answered, then the
            // connection ends
            CCLOG(cc, XLOG_INFO, "%s: %s header block not whole in time, closed\n", fn,
                  cc_name(cc));
            http_err_requesttimeout(req);
            return -1;
        }
        if (r < 0) {
            // the rest of the block would come as the body or the next
            // request: the connection ends without an answer
            CCLOG(cc, XLOG_DEBUG, "%s: %s header read failed with status %d\n", fn, cc_name(cc), r);
            req->forceclose = 1;
            return -1;
        }
        pbuf_t *list = req->headers;
        for (int i = 0; i < pbuf_size(list); i++)
            http_parsereqheader((rfc822_headerfield_t *)pbuf_getat(list, i), req);
    }
    // every refusal here ends the connection (nothing of the request's body
    // is read), and the reply says so
    if (req->nmethod == HTTP_METHOD_UNKNOWN) {
        req->forceclose = 1;
        http_err_notimplemented(req);
        return -1;
    }
    if (req->url.len == 0 || req->url.ptr[0] != '/') {
        refuse(req, "Invalid URI.");
        return -1;
    }
    if (req->protocol == 11 && req->host.len == 0) {
        refuse(req, "HTTP/1.1 without hostname.");
        return -1;
    }
    if (req->framing_error) {
        refuse(req, req->framing_error);
        return -1;
    }
    if (req->nmethod != HTTP_METHOD_GET && req->announced_length > HTTP_MAX_BODY &&
        req->transferencoding != HTTP_ENCODING_CHUNKED) {
        refuse(req, "Content too large.");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int http_read_headers(http_request_t *req, const deadline_t *deadline)
{
    if (!req)
        return -1;
    int rc = read_headers(req, deadline);
    if (rc != 0)
        release_held(box_of(req)); // nothing more is read for this request
    return rc;
}

// ==== server side: the body ============================================================================

int http_readbody(http_request_t *req, const deadline_t *deadline, FaxData *FD)
{
    static const char *fn = "http_readbody";
    if (!req)
        return -1;
    RequestBox *box = box_of(req);
    HeldUntilBodyRead held{box};
    vbuf_init(req->data);
    connectorchild_t *cc = req->cc;
    if (req->nmethod == HTTP_METHOD_GET)
        return 0;
    if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
        // with a Content-Length too the chunks decide, and the connection
        // ends after the answer: a peer that meant the length is out of step
        if (req->announced_length >= 0)
            req->forceclose = 1;
        bool own = !holds(box, FD);
        BUFF *fb = own ? fd_fb_get(FD) : held_for_read(box);
        int r = fb ? read_chunked(fb, req->data, BUFF_SIZE, deadline) : -2;
        if (own)
            fd_fb_release(FD, fb);
        if (r == CHUNK_BAD || r == CHUNK_TOOLARGE) {
            CCLOG(cc, XLOG_WARNING, "%s: %s chunked body refused\n", fn, cc_name(cc));
            refuse(req, r == CHUNK_BAD ? "Invalid chunked body." : "Content too large.");
            return -1;
        }
        if (r < 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s chunked body cut short (%d)\n", fn, cc_name(cc), r);
            req->contentlength = r;
            req->forceclose = 1;
            return -1;
        }
        req->contentlength = (int)req->data->len;
        return 0;
    }
    if (req->contentlength <= 0)
        return 0;
    if (req->contentlength > HTTP_MAX_BODY) {
        refuse(req, "Content too large.");
        return -1;
    }
    int want = req->contentlength;
    int r = holds(box, FD) ? fb_read_until(held_for_read(box), req->data, -1, want, deadline)
                           : fd_read_until(FD, req->data, -1, want, deadline);
    if (r != want) {
        CCLOG(cc, XLOG_WARNING, "%s: %s body cut short: %d of %d bytes\n", fn, cc_name(cc),
              (int)req->data->len, want);
        req->contentlength = r < 0 ? r : -1;
        req->forceclose = 1;
        return -1;
    }
    req->contentlength = r;
    return 0;
}

// ==== error replies ========================================================================================

void http_err_notimplemented(http_request_t *req)
{
    if (!req)
        return;
    req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, "<html><body>Method ");
    // the word comes from the client and goes into a page: escaped
    vbuf_appendcdata(&req->statustext, req->method ? req->method : method_word(req));
    vbuf_append(&req->statustext, " not implemented.</body></html>\r\n");
    http_send_response(req);
}

void http_err_badrequest(http_request_t *req, const char *msg)
{
    if (!req)
        return;
    req->status = HTTP_STATUS_400_BADREQUEST;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, "<html><body>Bad request.<br>");
    vbuf_append(&req->statustext, msg ? msg : "");
    vbuf_append(&req->statustext, "</body></html>\r\n");
    http_send_response(req);
}

void http_err_requesttimeout(http_request_t *req)
{
    if (!req)
        return;
    req->forceclose = 1;
    req->transferencoding = HTTP_ENCODING_NONE;
    req->status = HTTP_STATUS_408_REQUESTTIMEOUT;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, "<html><body>Request timeout.</body></html>\r\n");
    http_send_response(req);
}

// ==== client side: status line and headers ===================================================================

int http_parse_statusline(connectorchild_t *cc, http_response_t *res, vbuf_t *line)
{
    static const char *fn = "http_parse_statusline";
    if (!res || !line)
        return -1;
    const char *s = vbuf_notnull(line);
    const char *p;
    if (strncmp(s, "HTTP/1.0", 8) == 0 || strncmp(s, "HTTP/1.1", 8) == 0) {
        res->protocol = s[7] == '1' ? 11 : 10;
        p = line->len > 9 ? s + 9 : s + line->len;
    } else {
        p = strchr(s, ' ');
        if (!p)
            return -1;
    }
    while (isspace((unsigned char)*p))
        p++;
    long status = 0;
    for (; isdigit((unsigned char)*p) && status < 100000; p++)
        status = status * 10 + (*p - '0');
    res->status = (int)status;
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d protocol=HTTP/%s status=%d\n", fn, cc_name(cc),
          (int)line->len, res->protocol == 11 ? "1.1" : "1.0", res->status);
    return 0;
}

void http_parseheader(rfc822_headerfield_t *field, httparg_t *arg)
{
    static const char *fn = "http_parseheader";
    if (!field || !arg || !arg->res)
        return;
    http_response_t *res = arg->res;
    connectorchild_t *cc = arg->cc;
    const char *key = field->key ? field->key : "";
    const char *value = field->value ? field->value : "";
    if (strcasecmp(key, "Content-Length") == 0) {
        int64_t n = parse_length(value);
        if (n < 0 || (arg->contentlength >= 0 && arg->contentlength != n &&
                      !(arg->toolarge && n > HTTP_MAX_BODY))) {
            arg->invalid = 1;
            return;
        }
        if (n > HTTP_MAX_BODY) {
            arg->toolarge = 1;
            n = HTTP_MAX_BODY + 1;
        }
        arg->contentlength = (int)n;
    } else if (strcasecmp(key, "Connection") == 0) {
        if (strcmp(value, "close") == 0)
            res->forceclose = 1;
    } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
        if (strcasecmp(value, "chunked") == 0)
            res->encoding = HTTP_ENCODING_CHUNKED;
    } else if (strcasecmp(key, "WWW-authenticate") == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s ignored authentication request: %s\n", fn, cc_name(cc),
              value);
    } else if (strcasecmp(key, "Set-Cookie") == 0 || strcasecmp(key, "Set-Cookie2") == 0) {
        const connconf_t *conf = conf_of(cc);
        if (res->jar)
            cookieparse(res->jar, value, conf ? conf->urlhost : nullptr,
                        conf ? conf->url : nullptr);
    } else {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s ignoring header '%s'\n", fn, cc_name(cc), key);
    }
}

// ==== client side: writing a request ===========================================================================

void http_request_set_url(http_request_t *req, url_t *url, connector_t *connector)
{
    if (!req)
        return;
    // the Host header names the port unless it is the scheme's default
    // (a server behind it may serve other sites on other ports)
    if (url) {
        url_append_hostheader(&req->host, url);
        vbuf_appendbuf(&req->url, &url->path);
        return;
    }
    const connconf_t *conf = connector ? connector_conf(connector) : nullptr;
    if (!conf)
        return;
    vbuf_append(&req->host, conf->hostheader ? conf->hostheader
                            : conf->urlhost  ? conf->urlhost
                                             : "");
    vbuf_append(&req->url, conf->url ? conf->url : "");
}

void http_addauth_basic(vbuf_t *buf, const char *username, const char *password)
{
    if (!buf || !username || !password)
        return;
    std::string creds = std::string(username) + ":" + password;
    vbuf_append(buf, "Authorization: Basic ");
    xsto64_oneline(creds.data(), (int)creds.size(), buf);
    vbuf_append(buf, "\r\n");
    OPENSSL_cleanse(creds.data(), creds.size());
}

void http_genauth_basic(http_request_t *req, connector_t *connector, url_t *url)
{
    if (!req)
        return;
    vbuf_destroy(req->auth);
    req->auth = vbuf_create(128, 128);
    if (url && url->username.len > 0) {
        http_addauth_basic(req->auth, vbuf_tostring(&url->username), vbuf_tostring(&url->password));
        return;
    }
    const connconf_t *conf = connector ? connector_conf(connector) : nullptr;
    if (conf && conf->authusername) {
        http_addauth_basic(req->auth, conf->authusername,
                           conf->authpassword ? conf->authpassword : "");
        return;
    }
    http_addauth_basic(req->auth, connector_option_get(connector, QAP_OPTION_USERNAME),
                       connector_option_get(connector, QAP_OPTION_PASSWORD));
}

int http_request_set_auth(http_request_t *req, connector_t *connector, url_t *url)
{
    if (connector && connector_uses_xauth(connector))
        http_genauth_basic(req, connector, url);
    return 0;
}

void http_request_add_qe_headers(http_request_t *req, QE *qe)
{
    // the caller's jar is not known here: only the request's own
    // credentials count as the connector's
    add_qe_headers(req, qe, false);
}

void http_request_append_method(http_request_t *req, vbuf_t *out)
{
    if (req && out)
        vbuf_append(out, method_word(req));
}

int http_send_request(http_request_t *req, FaxData *FD, int forceclose, cookiejar_t *jar)
{
    static const char *fn = "http_send_request";
    if (!req || !FD)
        return -1;
    vbuf_t out;
    vbuf_init3(&out, 4096, 4096);
    http_request_append_method(req, &out);
    vbuf_appendbyte(&out, ' ');
    vbuf_appendbuf(&out, &req->url);
    vbuf_append(&out, req->protocol == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    vbuf_append(&out, "Host: ");
    vbuf_appendbuf(&out, &req->host);
    vbuf_append(&out, "\r\n");
    if (req->auth)
        vbuf_appendbuf(&out, req->auth);
    vbuf_appendbuf(&out, req->request_headers);
    if (req->data->len > 0) {
        vbuf_append(&out, "Content-Length: ");
        vbuf_appendint(&out, (long)req->data->len);
        vbuf_append(&out, "\r\n");
    }
    vbuf_append(&out, http_contenttype_line(req->request_contenttype));
    if (forceclose && req->protocol != 10)
        vbuf_append(&out, "Connection: close\r\n");
    cookie_appendformatted(jar, req, &out);
    vbuf_append(&out, "\r\n");
    vbuf_appendbuf(&out, req->data);
    if (xloglevel >= XLOG_DEBUG) {
        vbuf_t shown;
        vbuf_init0(&shown);
        append_masked_message(&shown, out.ptr, out.len);
        xlog(XLOG_DEBUG, "%s: %s\n", fn, vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    int rc = fd_write_vbuf(FD, &out);
    OPENSSL_cleanse(out.ptr, out.len);
    vbuf_freeptr(&out);
    return rc;
}

// ==== client side: reading a response ===========================================================================

http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *FD,
                                       const deadline_t *deadline, cookiejar_t *jar)
{
    static const char *fn = "http_read_reqresponse";
    http_response_t *res = http_response_create();
    res->jar = jar;
    BUFF *fb = fd_fb_get(FD);
    if (!fb) {
        res->status = -2;
        return res;
    }
    vbuf_t line;
    vbuf_init3(&line, 128, 256);
    int r;
    for (;;) {
        connector_checkrefresh(cc, 0);
        vbuf_init(&line);
        r = rfc822_readline_fb(fb, &line, IO_MAX_LINE, deadline, 0);
        if (r != 0)
            break;
    }
    if (r == RFC822_LINE_TOO_LONG) {
        CCLOG(cc, XLOG_WARNING, "%s: %s status line too long\n", fn, cc_name(cc));
        r = -1;
    }
    if (r < 0) {
        res->status = r;
        goto done;
    }
    if (http_parse_statusline(cc, res, &line) != 0) {
        res->status = -1;
        goto done;
    }
    if (res->protocol == 10)
        res->forceclose = 1;
    {
        httparg_t arg{-1, res, cc, 0, 0};
        pbuf_t *list = nullptr;
        int b = rfc822_readheaders_fb(fb, deadline, &list);
        if (b != 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s response headers unreadable (%d)\n", fn, cc_name(cc), b);
            res->status = b == -2 ? -2 : -1;
            goto done;
        }
        res->headers = list;
        for (int i = 0; i < pbuf_size(list); i++)
            http_parseheader((rfc822_headerfield_t *)pbuf_getat(list, i), &arg);
        CCLOG(cc, XLOG_DEBUG, "%s: %s header done, clen=%d, chunked=%s\n", fn, cc_name(cc),
              arg.contentlength, res->encoding == HTTP_ENCODING_CHUNKED ? "yes" : "no");
        if (arg.invalid) {
            CCLOG(cc, XLOG_WARNING, "%s: %s invalid Content-Length\n", fn, cc_name(cc));
            res->status = -1;
            goto done;
        }
        if (res->status == HTTP_STATUS_200_OK)
            connector_readok(cc);
        if (res->status == HTTP_STATUS_100_CONTINUE || res->status == HTTP_STATUS_204_NOCONTENT ||
            (arg.contentlength == 0 && res->encoding != HTTP_ENCODING_CHUNKED))
            goto done;
        int last = 0;
        if (res->encoding == HTTP_ENCODING_CHUNKED) {
            last = read_chunked(fb, res->data, HTTP_READ_PIECE, deadline);
            if (last == CHUNK_BAD || last == CHUNK_TOOLARGE) {
                CCLOG(cc, XLOG_WARNING, "%s: %s chunked body refused\n", fn, cc_name(cc));
                last = -1;
            }
        } else if (arg.contentlength > 0) {
            if (arg.toolarge) {
                CCLOG(cc, XLOG_WARNING, "%s: %s body larger than %d bytes refused\n", fn,
                      cc_name(cc), HTTP_MAX_BODY);
                last = -1;
            } else {
                last = read_bytes(fb, res->data, arg.contentlength, HTTP_READ_PIECE, deadline);
            }
        } else {
            // no length and not chunked: the body ends where the peer closes
            // or the deadline passes, both normal ends of such a body
            for (;;) {
                if (res->data->len >= HTTP_MAX_BODY) {
                    char probe;
                    int p = xbreadt(fb, &probe, 1, deadline);
                    if (p > 0) {
                        CCLOG(cc, XLOG_WARNING, "%s: %s body larger than %d bytes refused\n",
                              fn, cc_name(cc), HTTP_MAX_BODY);
                        last = -1;
                    }
                    break;
                }
                int want = HTTP_READ_PIECE;
                if ((long)res->data->len + want > HTTP_MAX_BODY)
                    want = HTTP_MAX_BODY - (int)res->data->len;
                vbuf_ensure(res->data, (unsigned)want);
                int n = xbreadt(fb, res->data->ptr + res->data->len, -want, deadline);
                if (n <= 0)
                    break;
                res->data->len += (uint32_t)n;
                res->data->ptr[res->data->len] = '\0';
            }
        }
        if (res->data->len > 0 && xlog_cb_admits(cc_logcb, cc, XLOG_DEBUG)) {
            vbuf_t shown;
            vbuf_init0(&shown);
            append_masked_body(&shown, res->data->ptr, res->data->len);
            CCLOG(cc, XLOG_DEBUG, "%s: %s body '%s'\n", fn, cc_name(cc), vbuf_notnull(&shown));
            vbuf_freeptr(&shown);
        }
        if (last < 0)
            res->status = last;
    }
done:
    vbuf_freeptr(&line);
    fd_fb_release(FD, fb);
    return res;
}

http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *FD,
                                          const deadline_t *deadline, cookiejar_t *jar)
{
    return http_read_reqresponse(cc, FD, deadline, jar);
}

// ==== PDU log ===================================================================================================

void http_pdudump(connectorchild_t *cc, http_request_t *req, int incoming, int isreply)
{
    if (!cc || !cc->connector || !req)
        return;
    int where = connector_logpdu(cc);
    if (!where)
        return;
    vbuf_t cmd, statuspart, text;
    vbuf_init0(&cmd);
    vbuf_init0(&statuspart);
    vbuf_init0(&text);
    if (!isreply) {
        http_request_append_method(req, &cmd);
        vbuf_append(&text, "PATH:");
        append_masked_target(&text, vbuf_notnull(&req->url), req->url.len);
    } else {
        vbuf_append(&statuspart, "status:");
        vbuf_appendint(&statuspart, req->status);
        vbuf_appendbyte(&statuspart, ' ');
    }
    if (req->request_headers && req->request_headers->len > 0) {
        if (text.len > 0)
            vbuf_appendbyte(&text, ' ');
        vbuf_append(&text, "HEADERS:");
        append_masked_headers(&text, req->request_headers->ptr, req->request_headers->len);
    }
    const vbuf_t *body = isreply ? &req->statustext : req->data;
    if (req->status != HTTP_STATUS_204_NOCONTENT && body && body->len > 0) {
        if (text.len > 0)
            vbuf_appendbyte(&text, ' ');
        append_pdu_data(&text, body, cc->connector->protocol == PROTOCOL_HTTP);
    }
    if (where & LOGPDU_FILE) {
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, cc_name(cc));
        vbuf_append(&line, incoming ? "  Read" : " Write");
        vbuf_append(&line, isreply ? "" : " op:");
        vbuf_appendbuf(&line, &cmd);
        vbuf_appendbyte(&line, ' ');
        vbuf_appendbuf(&line, &statuspart);
        vbuf_appendbuf(&line, &text);
        vbuf_appendbyte(&line, '\n');
        write_pdu_line(cc, &line);
        vbuf_freeptr(&line);
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, -1, req->status, &cmd, &text);
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&statuspart);
    vbuf_freeptr(&text);
}

void http_logpdu_response(connectorchild_t *cc, http_response_t *res)
{
    if (!cc || !cc->connector || !res)
        return;
    int where = connector_logpdu(cc);
    if (!where)
        return;
    vbuf_t statuspart, data, cmd;
    vbuf_init0(&statuspart);
    vbuf_init0(&data);
    vbuf_init0(&cmd);
    vbuf_append(&statuspart, "status:");
    vbuf_appendint(&statuspart, res->status);
    if (res->data && res->data->len > 0) {
        const connconf_t *conf = conf_of(cc);
        bool as_text = cc->connector->protocol == PROTOCOL_HTTP ||
                       (cc->connector->protocol == PROTOCOL_DLL && conf &&
                        conf->default_charcode_text_out == CHARCODE_UTF8);
        append_pdu_data(&data, res->data, as_text);
    }
    if (where & LOGPDU_FILE) {
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, cc_name(cc));
        vbuf_append(&line, " Read ");
        vbuf_appendbuf(&line, &statuspart);
        vbuf_appendbyte(&line, ' ');
        vbuf_appendbuf(&line, &data);
        vbuf_appendbyte(&line, '\n');
        write_pdu_line(cc, &line);
        vbuf_freeptr(&line);
    }
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 1, -1, res->status, &cmd, &data);
    vbuf_freeptr(&statuspart);
    vbuf_freeptr(&data);
    vbuf_freeptr(&cmd);
}

// ==== server side: replies ======================================================================================

const char *http_servername(connector_t *connector)
{
    const char *name = connector ? connector_option_get(connector, QAP_OPTION_SYSTEMTYPE) : nullptr;
    return name && *name ? name : "Vantrel " ZORV_VERSION;
}

} // extern "C"

namespace {

// The response head, appended to out.
void build_header(http_request_t *req, vbuf_t &out)
{
    static const char *fn = "http_basic_header_fb";
    connector_t *connector = req->cc ? req->cc->connector : nullptr;
    char status[16];
    snprintf(status, sizeof status, "%03d ", req->status);
    vbuf_append(&out, "HTTP/1.1 ");
    vbuf_append(&out, status);
    vbuf_append(&out, req->statusline ? req->statusline : status_text(req->status));
    vbuf_append(&out, "\r\n");
    if (req->status == HTTP_STATUS_401_UNAUTHORIZED) {
        vbuf_append(&out, "WWW-Authenticate: ");
        if (req->wwwprompt == 1) {
            vbuf_append(&out, "Basic realm=\"");
            vbuf_append(&out, http_servername(connector));
            vbuf_append(&out, "\"\r\n");
        } else {
            vbuf_append(&out, "X-ZORV\r\n");
        }
    }
    int type = req->response_contenttype;
    if (type == HTTP_CONTENTTYPE_HTML || type == HTTP_CONTENTTYPE_TEXT) {
        vbuf_append(&out, "Date: ");
        smtp_append_date(&out, 0);
        vbuf_append(&out, "\r\nServer: ");
        vbuf_append(&out, http_servername(connector));
        vbuf_append(&out, "\r\n");
    }
    vbuf_append(&out, http_contenttype_line(type));
    bool chunked = http_contenttype_chunkable(type);
    if (req->protocol == 10 || req->forceclose) {
        vbuf_append(&out, "Connection: close\r\n");
    } else {
        req->willkeepalive = 1;
        req->transferencoding = chunked ? HTTP_ENCODING_CHUNKED : HTTP_ENCODING_NONE;
    }
    cookie_appendformattedreply(req->jar, req, &out);
    if (req->status != HTTP_STATUS_204_NOCONTENT) {
        if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
            vbuf_append(&out, "Transfer-Encoding: chunked\r\n");
        } else {
            long len = (long)req->statustext.len;
            if (type == HTTP_CONTENTTYPE_SOAP && len > 0) {
                vbuf_t *utf8 = xstrcharset(req->statustext.ptr, (int)len, CHARCODE_LATIN1,
                                           CHARCODE_UTF8);
                len = utf8 ? (long)utf8->len : 0;
                vbuf_destroy(utf8);
            }
            vbuf_append(&out, "Content-Length: ");
            vbuf_appendint(&out, len);
            vbuf_append(&out, "\r\n");
        }
    }
    if (req->request_headers && req->request_headers->len > 0) {
        CCLOG(req->cc, XLOG_DEBUG, "%s: %s appending custom header\n", fn, cc_name(req->cc));
        vbuf_appendbuf(&out, req->request_headers);
    }
    vbuf_append(&out, "\r\n");
}

// The response body (none for 204), appended to body.
void build_body(http_request_t *req, vbuf_t &body)
{
    if (req->status == HTTP_STATUS_204_NOCONTENT)
        return;
    const vbuf_t *text = &req->statustext;
    vbuf_t *utf8 = nullptr;
    if (req->response_contenttype == HTTP_CONTENTTYPE_SOAP && text->len > 0) {
        utf8 = xstrcharset(text->ptr, (int)text->len, CHARCODE_LATIN1, CHARCODE_UTF8);
        if (utf8)
            text = utf8;
    }
    if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
        if (text->len > 0) {
            char size[16];
            snprintf(size, sizeof size, "%x\r\n", (unsigned)text->len);
            vbuf_append(&body, size);
            vbuf_appendbuf(&body, text);
            vbuf_append(&body, "\r\n");
        }
        vbuf_append(&body, "0\r\n\r\n");
    } else {
        vbuf_appendbuf(&body, text);
    }
    vbuf_destroy(utf8);
}

// A whole response, head and body, logged and appended to out: it leaves
// in one write.
void compose_response(http_request_t *req, vbuf_t &out)
{
    http_pdudump(req->cc, req, 0, 1);
    build_header(req, out);
    build_body(req, out);
}

int write_all(BUFF *fb, const vbuf_t &out)
{
    if (!fb)
        return -1;
    if (out.len == 0)
        return 0;
    int rc = xbwrite(fb, out.ptr, (int)out.len);
    return rc >= 0 && rc < (int)out.len ? -1 : rc;
}

// The responses a server thread holds for one session while the requests
// of one read are served (http_hold_responses).
struct HeldResponses {
    connectorchild_t *cc = nullptr;
    std::string bytes;
};
thread_local HeldResponses t_held_responses;

} // namespace

extern "C" {

int http_basic_header_fb(http_request_t *req, BUFF *fb)
{
    if (!req || req->protocol == 0)
        return 0;
    vbuf_t out;
    vbuf_init3(&out, 4096, 4096);
    build_header(req, out);
    int rc = write_all(fb, out);
    vbuf_freeptr(&out);
    return rc;
}

int http_send_response_fb(http_request_t *req, BUFF *fb)
{
    if (!req || req->protocol == 0)
        return 0;
    vbuf_t out;
    vbuf_init3(&out, 4096, 4096);
    compose_response(req, out);
    int rc = write_all(fb, out);
    vbuf_freeptr(&out);
    return rc;
}

void http_hold_responses(connectorchild_t *cc)
{
    t_held_responses.cc = cc;
}

int http_release_responses(connectorchild_t *cc, int send)
{
    HeldResponses &h = t_held_responses;
    h.cc = nullptr;
    if (h.bytes.empty())
        return 0;
    int rc = 0;
    if (send) {
        FaxData *FD = cc ? cc->FD : nullptr;
        BUFF *fb = fd_fb_get(FD);
        if (!fb) {
            rc = -2;
        } else {
            int n = xbwrite(fb, h.bytes.data(), (int)h.bytes.size());
            if (n < (int)h.bytes.size())
                rc = -1;
            fd_fb_release(FD, fb);
        }
    }
    h.bytes.clear();
    return rc;
}

int http_send_response(http_request_t *req)
{
    if (!req)
        return -1;
    if (req->protocol == 0)
        return 0;
    if (t_held_responses.cc && t_held_responses.cc == req->cc) {
        vbuf_t out;
        vbuf_init3(&out, 4096, 4096);
        compose_response(req, out);
        t_held_responses.bytes.append(out.ptr, out.len);
        vbuf_freeptr(&out);
        return 0;
    }
    FaxData *FD = req->cc ? req->cc->FD : nullptr;
    BUFF *fb = fd_fb_get(FD);
    if (!fb)
        return -2;
    int rc = http_send_response_fb(req, fb);
    fd_fb_release(FD, fb);
    return rc;
}

// ==== authorisation ==============================================================================================

int http_already_logged_in(connectorchild_t *cc, const char *username, const char *password,
                           const char *impersonated, char **current_user)
{
    if (!cc || !cc->userlock)
        return 0;
    unsigned char given[32];
    bool check_password = password && *password;
    if (check_password)
        credential_digest(username, password, given);
    mutex_lock(cc->userlock);
    const char *user = cc->username;
    bool ok = user != nullptr;
    if (ok && impersonated)
        ok = strcmp(impersonated, user) == 0;
    else if (ok && username)
        ok = strcmp(username, user) == 0;
    // a password given must be the one this session logged in with; any
    // other makes the caller log in afresh
    if (ok && check_password)
        ok = cc->login_digest_set && CRYPTO_memcmp(given, cc->login_digest, sizeof given) == 0;
    if (ok && current_user)
        *current_user = xstrdup(user);
    mutex_unlock(cc->userlock);
    OPENSSL_cleanse(given, sizeof given);
    return ok ? 1 : 0;
}

int http_authorize(connectorchild_t *cc, http_request_t *req, const char *username,
                   const char *password, const char *impersonated, char **usernamep,
                   const char *credits_column)
{
    static const char *fn = "http_authorize";
    const connconf_t *conf = conf_of(cc);
    bool xauth = conf && conf->xauth;
    if (xauth && req) {
        username = req->authusername;
        password = req->authpassword;
        CCLOG(cc, XLOG_DEBUG, "%s: %s Trying basic auth ruser=%s rpass=%s\n", fn, cc_name(cc),
              username ? username : "", zorv_mask_secret(password));
    }
    char *current = nullptr;
    int rc;
    if (http_already_logged_in(cc, username, password, impersonated, &current)) {
        rc = access_checkcredit_for_pdus(cc, 1, credits_column);
    } else {
        rc = accessuser_login2(cc, username, password, impersonated, 8, credits_column);
        remember_login(cc, username, password, rc == 0);
    }
    if (rc != 0) {
        if (req) {
            req->status = rc == 16 ? HTTP_STATUS_402_PAYMENTREQUIRED : HTTP_STATUS_401_UNAUTHORIZED;
            if (xauth)
                req->wwwprompt = 1;
        }
        zorv_free(current);
        return rc;
    }
    if (usernamep) {
        if (current) {
            *usernamep = current;
            current = nullptr;
        } else if (impersonated) {
            *usernamep = xstrdup(impersonated);
        } else {
            mutex_lock(cc->userlock);
            *usernamep = cc->username ? xstrdup(cc->username) : nullptr;
            mutex_unlock(cc->userlock);
        }
    }
    zorv_free(current);
    return 0;
}

} // extern "C"

// ==== the HTTP client connector ===============================================================================

#include <atomic>

#include "connectoraddr.h"
#include "connectorout.h"
#include "connectorqueue.h"
#include "connectorserve.h"
#include "connectorthread.h"
#include "csm.h"
#include "dlr.h"
#include "dlrtype.h"
#include "httpserver.h"
#include "httputil.h"
#include "message.h"
#include "profiling.h"
#include "queue.h"
#include "throttle.h"
#include "udh.h"

namespace {

// The module state, made once by the first set-up: the HLR look-ups' lock
// and reply map (the HLR server's), and the keyword queues' lock.
std::once_flag g_module_once;
mutex_t *g_hlr_lock = nullptr;
TCMAP *g_hlr_map = nullptr;

// Request ids of batches: every instance of every connector counts here,
// so the count is atomic and no two batches share an id.
std::atomic<long> g_batch_counter{0};

// the longest reply line examined; the rest of a longer line is skipped
constexpr size_t kReplyLine = 255;

void module_init()
{
    std::call_once(g_module_once, [] {
        g_hlr_lock = mutex_create2("http_func_setup");
        g_hlr_map = tcmapnew();
    });
    kq_init();
}

subprotocol_t subprotocol_of(const connector_t *c)
{
    switch (c ? c->subprotocol : SUBPROTOCOL_DEFAULT) {
    case SUBPROTOCOL_MOBILEWAY:
    case SUBPROTOCOL_SWAPCOM:
    case SUBPROTOCOL_DYNAMIC:
    case SUBPROTOCOL_SYNIVERSE_HLR:
    case SUBPROTOCOL_TYNTEC_HLR:
    case SUBPROTOCOL_JSON:
        return c->subprotocol;
    default:
        return SUBPROTOCOL_DEFAULT;
    }
}

bool delivered(int status)
{
    return status == HTTP_STATUS_200_OK || status == HTTP_STATUS_202_ACCEPTED ||
           status == HTTP_STATUS_204_NOCONTENT;
}

int messages_per_request(const connconf_t *conf)
{
    return conf && conf->messages_per_request > 1 ? conf->messages_per_request : 1;
}

int idle_seconds(const connconf_t *conf)
{
    return conf && conf->idletimeout > 0 ? conf->idletimeout : 30;
}

// Basic authentication of a single message's request. A message sent to a
// URL of its own on another host or port carries only the credentials
// written in that URL: the connector's belong to its own service.
void set_auth(http_request_t *req, connector_t *c, QE *qe, bool always_basic, bool connector_only)
{
    if (!always_basic && !connector_uses_xauth(c))
        return;
    url_t *url = qe ? qe->url : nullptr;
    if (http_url_is_foreign(c, url)) {
        if (url && url->username.len > 0)
            http_genauth_basic(req, nullptr, url);
        return;
    }
    http_genauth_basic(req, c, connector_only ? nullptr : url);
}

// The body's lines (text ending in LF; what follows the last LF is not a
// line), each cut to kReplyLine bytes.
std::vector<std::string> reply_lines(const vbuf_t *body)
{
    std::vector<std::string> lines;
    const char *p = body ? body->ptr : nullptr;
    size_t n = p ? body->len : 0, start = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] != '\n')
            continue;
        size_t len = i - start;
        lines.emplace_back(p + start, len > kReplyLine ? kReplyLine : len);
        start = i + 1;
    }
    return lines;
}

// "0" means 200
int service_status(const std::string &digits)
{
    long v = strtol(digits.c_str(), nullptr, 10);
    if (v == 0)
        return HTTP_STATUS_200_OK;
    return v > INT_MAX || v < INT_MIN ? HTTP_STATUS_400_BADREQUEST : (int)v;
}

void parse_syniverse(connectorchild_t *cc, http_response_t *res)
{
    std::string body(vbuf_notnull(res->data), res->data->len);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t bar = body.find('|', start);
        f.push_back(body.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    while (f.size() < 9)
        f.emplace_back();
    // HLR status, text, id, MSISDN, prefix; an empty field ends the scan,
    // and MSC, MCC and MNC follow only an empty sixth field
    size_t upto = 1;
    while (upto < 5 && !f[upto].empty())
        upto++;
    vbuf_append2(&res->hlrstatus, f[0].data(), (int)f[0].size());
    if (upto > 2)
        vbuf_append2(&res->id, f[2].data(), (int)f[2].size());
    if (upto == 5 && f[5].empty()) {
        vbuf_t *dest[3] = {&res->msc, &res->mcc, &res->mnc};
        for (size_t k = 0; k < 3 && !f[6 + k].empty(); k++)
            vbuf_append2(dest[k], f[6 + k].data(), (int)f[6 + k].size());
    }
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s hlrstatus `%s' text `%s' id `%s' msisdn `%s' prefix `%s' msc `%s' mcc `%s' "
          "mnc `%s'\n",
          "http_read_response", cc_name(cc), f[0].c_str(), f[1].c_str(), f[2].c_str(),
          f[3].c_str(), f[4].c_str(), f[6].c_str(), f[7].c_str(), f[8].c_str());
}

// the HTTP status of an exchange: a read error becomes 500 for a closed
// connection and 400 otherwise, no reply 400
int exchange_status(const http_response_t *res, int *result)
{
    if (!res)
        return HTTP_STATUS_400_BADREQUEST;
    if (res->status < 0) {
        *result = res->status;
        return res->status == -2 ? HTTP_STATUS_500_INTERNALSERVERERROR
                                 : HTTP_STATUS_400_BADREQUEST;
    }
    return res->status;
}

// An exchange in hand, from the request's write to its reply: the gentle
// close of all connectors waits for it as for a sent operation (up to its
// bound), instead of aborting the connection under a reply on its way.
class InFlight {
public:
    explicit InFlight(connectorchild_t *cc) : cc_(cc)
    {
        __atomic_add_fetch(&cc_->requests_in_flight, 1, __ATOMIC_ACQ_REL);
    }
    ~InFlight() { __atomic_sub_fetch(&cc_->requests_in_flight, 1, __ATOMIC_ACQ_REL); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    connectorchild_t *cc_;
};

// Whether a failed exchange was cut short by the gateway's own close (a
// refresh or a stop aborted the connection under it, after the close's wait
// for it): the request could not be written (13) or its reply not read,
// which says nothing of the message or of the service.
bool cut_by_own_close(connectorchild_t *cc, int rc, const http_response_t *res)
{
    const int flags = cc_getflags(cc);
    return (flags & CC_F_OWN_CLOSE) && (flags & (CC_F_ABORT | CC_F_TERMINATE)) &&
           (rc == 13 || (rc == 0 && res && res->status < 0));
}

// The messages of an exchange that the gateway's own close cut short go
// back to the queue (connector_own_close_cut): a batch's, or the one.
void give_back_cut(connectorchild_t *cc, pbuf_t *batch, QE *qe)
{
    if (!batch) {
        connector_own_close_cut(cc, qe);
        return;
    }
    for (int i = 0; i < pbuf_size(batch); i++) {
        message_t *m = (message_t *)pbuf_getat(batch, i);
        if (m && m->qe) {
            QE *q = m->qe;
            m->qe = nullptr;
            connector_own_close_cut(cc, q);
        }
    }
}

bool connection_open(connectorchild_t *cc)
{
    BUFF *fb = fd_fb_get(cc->FD);
    if (!fb)
        return false;
    fd_fb_release(cc->FD, fb);
    return true;
}

// the entry as the instance's current entry while it connects: a failed
// connect hands it on itself, or it is given back unsent; 0 when connected
int connect_for(connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->queuelock);
    QE *before = cc->qe;
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
    int rc = connector_connectqe(ct, qe);
    mutex_lock(cc->queuelock);
    bool still = qe && cc->qe == qe;
    if (cc->qe == qe)
        cc->qe = before;
    mutex_unlock(cc->queuelock);
    if (rc != 0 && still)
        connector_retryqe(cc, qe); // the instance was pausing: not an attempt
    return rc;
}

void packet_event(connectorchild_t *cc, int flags, int n, const std::string &text)
{
    connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, cc,
                  logdata_create2(LOGDATA_OK | flags, n, text.c_str()));
}

} // namespace

extern "C" {

void http_func_setup(struct connector_t *connector)
{
    module_init();
    if (!connector)
        return;
    connector->func_update_retries = http_update_retries;
    if (connector->type == CONNECTOR_TYPE_OUTGOING) {
        connector->func_send = http_send_qepdu;
        connector->func_readoperation = http_read_data;
    } else if (connector->type == CONNECTOR_TYPE_INCOMING) {
        // the state machine reads a client's requests through it
        connector->func_readoperation = http_read_request_and_process;
    }
}

void http_cleanup(void)
{
    kq_cleanup();
    if (g_hlr_lock) {
        mutex_lock(g_hlr_lock);
        if (g_hlr_map)
            tcmapclear(g_hlr_map);
        mutex_unlock(g_hlr_lock);
    }
}

mutex_t *http_hlr_lock(void)
{
    return g_hlr_lock;
}

TCMAP *http_hlr_map(void)
{
    return g_hlr_map;
}

void http_out_ct_free(void *p)
{
    http_out_ct_t *st = (http_out_ct_t *)p;
    if (!st)
        return;
    cookiejar_free(st->jar);
    zorv_free(st);
}

void http_update_retries(connectorchild_t *cc, int level, int, int status)
{
    if (!cc || level != RETRY_LEVEL_MESSAGE)
        return;
    int flags = 0;
    if (status == 13 || status > 100)
        flags |= RETRY_FLAG_RETRY;
    if (status == 0 || status >= 400)
        flags |= RETRY_FLAG_CONNFAIL;
    if (status >= 400 && status <= 499)
        flags &= ~RETRY_FLAG_RETRY;
    if (messages_per_request(connector_conf(cc->connector)) > 1 && status != HTTP_STATUS_200_OK)
        flags &= ~RETRY_FLAG_RETRY;
    cc->retryflags = flags;
}

void http_save_response_fields(QE *qe, http_response_t *res)
{
    if (!qe || !res)
        return;
    qe_option_set_vbuf(qe, QAP_OPTION_SCTS, &res->id);
    qe_option_set_vbuf(qe, QAP_OPTION_IMSI, &res->imsi);
    qe_option_set_vbuf(qe, QAP_OPTION_MSC, &res->msc);
    qe_option_set_vbuf(qe, QAP_OPTION_MCC, &res->mcc);
    qe_option_set_vbuf(qe, QAP_OPTION_MNC, &res->mnc);
}

void http_handle_hlr_syniverse(connectorchild_t *cc, http_response_t *res)
{
    if (!cc || !res || !cc->connector || cc->connector->protocol != PROTOCOL_HTTP ||
        cc->connector->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR)
        return;
    dlrinfo_t *d = dlrinfo_create();
    int hlr = res->hlrstatus.len > 0 ? atoi(res->hlrstatus.ptr) : 0;
    const char *err = nullptr;
    switch (hlr) {
    case 0:
        d->status = QAP_STATUS_DELIVERED;
        break;
    case 3:
    case 31:
    case 241:
        d->status = QAP_STATUS_FAILED;
        err = "9";
        break;
    case 5:
        d->status = QAP_STATUS_REJECTED;
        break;
    case 9:
        d->status = QAP_STATUS_FAILED;
        err = "1";
        break;
    default:
        d->status = QAP_STATUS_UNKNOWN;
        break;
    }
    if (err)
        vbuf_append(&d->err, err);
    vbuf_appendbuf(&d->keyword, &res->id);
    vbuf_appendbuf(&d->imsi, &res->imsi);
    vbuf_appendbuf(&d->msc, &res->msc);
    vbuf_appendbuf(&d->mcc, &res->mcc);
    vbuf_appendbuf(&d->mnc, &res->mnc);
    dlr_extract_and_send(cc, nullptr, nullptr, d, nullptr);
}

int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *res)
{
    if (!res)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for response status %d data %zu bytes\n",
          "http_parse_response_tyntec", cc_name(cc), res->status, (size_t)res->data->len);
    return 0;
}

void http_profiling_complete(profiling_t *p, connectorchild_t *cc, QE *qe)
{
    if (!p || !profiling_enabled)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "outgoing request");
    if (qe && qe->url) {
        vbuf_append(&text, " to ");
        url_append_masked_text(&text, vbuf_notnull(&qe->url->url));
    }
    if (qe) {
        vbuf_append(&text, " for message ");
        vbuf_append(&text, qe_id_s(qe));
    }
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc_name(cc));
    profiling_complete(p, vbuf_notnull(&text));
    vbuf_freeptr(&text);
}

int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar)
{
    static const char fn[] = "http_send";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    subprotocol_t sub = subprotocol_of(c);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = 0;
    if (sub == SUBPROTOCOL_MOBILEWAY || sub == SUBPROTOCOL_SWAPCOM) {
        rc = connector_getaddresses(cc, qe, &source, &dest);
        if (rc != 0) {
            vbuf_freeptr(&source);
            vbuf_freeptr(&dest);
            return rc;
        }
    }
    if (sub == SUBPROTOCOL_MOBILEWAY || sub == SUBPROTOCOL_DYNAMIC) {
        rc = http_text_only_check(cc, qe);
        if (rc != 0) {
            vbuf_freeptr(&source);
            vbuf_freeptr(&dest);
            return rc;
        }
    }
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    http_request_set_url(req, qe->url, c);
    switch (sub) {
    case SUBPROTOCOL_MOBILEWAY:
        req->nmethod = HTTP_METHOD_POST;
        rc = http_gendata_mobileway(req->data, cc, qe, &dest);
        set_auth(req, c, qe, true, false);
        if (rc == 0)
            http_pdudump(cc, req, 0, 0);
        break;
    case SUBPROTOCOL_SWAPCOM:
        req->nmethod = HTTP_METHOD_GET;
        vbuf_appendbyte(&req->url, '?');
        rc = http_gendata_swapcom(&req->url, cc, qe, &source, &dest);
        if (rc == 0)
            http_pdudump(cc, req, 0, 0);
        break;
    case SUBPROTOCOL_DYNAMIC:
        req->nmethod = smscop == 2 || smscop == 3 ? HTTP_METHOD_POST : HTTP_METHOD_GET;
        rc = http_gendata_dynamic(req, ct, qe);
        set_auth(req, c, qe, false, false);
        break;
    case SUBPROTOCOL_SYNIVERSE_HLR:
        req->nmethod = HTTP_METHOD_GET;
        rc = http_gendata_dynamic(req, ct, qe);
        break;
    case SUBPROTOCOL_TYNTEC_HLR:
        req->nmethod = HTTP_METHOD_GET;
        vbuf_append(req->request_headers, "Accept: application/json\r\n");
        rc = http_gendata_dynamic(req, ct, qe);
        set_auth(req, c, qe, false, true);
        break;
    case SUBPROTOCOL_JSON:
        rc = http_gendata_json(req, ct, qe);
        break;
    default:
        rc = http_gendata_qap_all(smscop, req, ct, qe);
        set_auth(req, c, qe, false, false);
        break;
    }
    if (rc == 0) {
        // the cookies the jar will add for this host and path, if any
        vbuf_t kept;
        vbuf_init0(&kept);
        cookie_appendformatted(jar, req, &kept);
        add_qe_headers(req, qe, kept.len > 0);
        vbuf_freeptr(&kept);
        int forceclose = (connector_getflags(c, 0) & CONN_F_FORCECLOSE) ? 1 : 0;
        if (http_send_request(req, cc->FD, forceclose, jar) != 0)
            rc = 13;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s done ret %d\n", fn, cc_name(cc), rc);
    http_request_free(req);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return rc;
}

int http_read_response(connectorchild_t *cc, deadline_t *deadline, int *forceclose,
                       http_response_t **resp, cookiejar_t *jar)
{
    static const char fn[] = "http_read_response";
    connector_t *c = cc->connector;
    http_response_t *res = nullptr;
    for (;;) {
        res = http_read_reqresponse(cc, cc->FD, deadline, jar);
        if (res->status != HTTP_STATUS_100_CONTINUE)
            break;
        http_response_destroy(res);
    }
    if (res->forceclose && forceclose)
        *forceclose = 1;
    *resp = res;
    if (res->status < 0)
        return -1;
    http_logpdu_response(cc, res);
    subprotocol_t sub = subprotocol_of(c);
    const char *body = vbuf_notnull(res->data);
    switch (sub) {
    case SUBPROTOCOL_SWAPCOM:
        for (const std::string &line : reply_lines(res->data))
            if (line.compare(0, 7, "Status=") == 0)
                res->status = service_status(line.substr(7));
        break;
    case SUBPROTOCOL_MOBILEWAY: {
        std::vector<std::string> lines = reply_lines(res->data);
        for (size_t i = 0; i < lines.size(); i++) {
            if (lines[i].size() >= 6 && strncasecmp(lines[i].c_str(), "<body>", 6) == 0) {
                if (i + 1 < lines.size())
                    res->status = service_status(lines[i + 1]);
                break;
            }
        }
        break;
    }
    case SUBPROTOCOL_SYNIVERSE_HLR:
        if (res->status != HTTP_STATUS_200_OK)
            return -1;
        parse_syniverse(cc, res);
        break;
    case SUBPROTOCOL_TYNTEC_HLR:
        http_parse_response_tyntec(cc, res);
        break;
    default:
        if (messages_per_request(connector_conf(c)) <= 1) {
            if (strncmp(body, "-1", 2) == 0) {
                res->status = HTTP_STATUS_400_BADREQUEST;
                return -1;
            }
        } else if (strncasecmp(body, "ok", 2) != 0 && res->data->len > 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s got reply %.*s\n", fn, cc_name(cc),
                  (int)(res->data->len > kReplyLine ? kReplyLine : res->data->len), body);
            res->status = HTTP_STATUS_400_BADREQUEST;
        }
        break;
    }
    return 0;
}

void message_after_send(connectorthread_t *ct, message_t *m, int smscop, int status, vbuf_t *text,
                        int flags)
{
    if (!m || !m->qe)
        return;
    QE *qe = m->qe;
    m->qe = nullptr;
    if (connector_getflags(ct->cc->connector, 0) & CONN_F_NODLR)
        dlr_update(ct->cc, qe, qe_id_s(qe));
    connector_after_send(ct, qe, smscop, status, text, flags);
}

void kq_after_send(connectorthread_t *ct, pbuf_t *list, int smscop, int status, vbuf_t *text,
                   int flags)
{
    for (int i = 0; list && i < pbuf_size(list); i++)
        message_after_send(ct, (message_t *)pbuf_getat(list, i), smscop, status, text, flags);
}

int http_serve(connectorthread_t *ct)
{
    static const char fn[] = "http_serve";
    if (!ct || !ct->cc || !ct->cc->connector)
        return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    cookiejar_t *jar = cookiejar_create();
    pbuf_t *batch = pbuf_create(8, 8, message_free);
    ct->flags |= 0x3;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc_name(cc));
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        // Once a refresh or a stop closes the connectors, no new exchange
        // begins: the close would cut it short. The instance waits for
        // the pause or the end the close brings.
        if (connector_stopping() || connector_closing_for_refresh()) {
            if (connection_open(cc))
                connector_disconnect(cc);
            ct_drop_pins(ct);
            xpause(100);
            continue;
        }
        const connconf_t *conf = connector_conf(c);
        const int mpr = messages_per_request(conf);
        keywordqueue_t *kq = nullptr;
        QE *qe = nullptr;
        bool ownurl = false;
        if (mpr > 1) {
            kq = kq_extractold(c, ct->now.tv_sec);
            if (kq)
                CCLOG(cc, XLOG_DEBUG, "%s: %s sending %ld seconds old queue for keyword `%s'\n",
                      fn, cc_name(cc), (long)(ct->now.tv_sec - kq->first), kq->keyword);
        }
        if (!kq) {
            qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
            if (!qe)
                continue;
            if (!qe->url) {
                int len = 0;
                const char *to = qe_option_get2(qe, QAP_OPTION_DLRADDRESS, &len);
                if (to && len > 0) {
                    std::string address(to, (size_t)len);
                    qe->url = url_create(address.c_str());
                    if (!qe->url) {
                        // never to the connector's own service instead
                        CCLOG(cc, XLOG_WARNING, "%s: %s message %s has an unusable DLRADDRESS\n",
                              fn, cc_name(cc), qe_id_s(qe));
                        connector_after_send(ct, qe, conf ? conf->smscop : 3,
                                             CONNECTOR_RC_INVALID_DATA, nullptr,
                                             CONNECTOR_FAIL_NOT_CONNECTION);
                        continue;
                    }
                }
            }
            if (qe->url && mpr <= 1) {
                // its own connection, closed after the exchange
                ownurl = true;
                if (connection_open(cc))
                    connector_disconnect(cc);
            }
            if (connector_plugin_before_send2(cc, qe) != 0)
                continue;
            if (mpr > 1) {
                message_t *m = message_create();
                int status = 0;
                if (qe_unpack(ct, qe, m, &status) != 0) {
                    message_free(m);
                    connector_after_send(ct, qe, conf ? conf->smscop : 3, status, nullptr, 0);
                    continue;
                }
                m->qe = qe;
                qe = nullptr;
                kq = kq_add(m, c, mpr, ct->now.tv_sec);
                if (!kq)
                    continue;
            }
        }
        const int failflags = ownurl ? CONNECTOR_FAIL_NOT_CONNECTION : 0;
        if (!connector_isconnected(cc) && connect_for(ct, qe) != 0) {
            if (kq)
                kq_release(kq);
            continue;
        }
        conf = connector_conf(c);
        if (conf && conf->throttle)
            throttle_control(conf->throttle, THROTTLETYPE_SEND, connector_name(c));
        cookiejar_expire(jar);
        int smscop = conf ? conf->smscop : 3;
        if (qe)
            smscop = qe_option_getint(qe, QAP_OPTION_SMSCOP, smscop);
        std::string keyword;
        int n = 0;
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        std::optional<InFlight> in_flight(std::in_place, cc);
        int rc;
        if (kq) {
            n = kq_extractfirst(kq, batch, mpr);
            if (n == 0) {
                kq_release(kq);
                profiling_release(&prof);
                continue;
            }
            keyword = kq->keyword;
            long seq = g_batch_counter.fetch_add(1) + 1;
            char id[96];
            snprintf(id, sizeof id, "-%ld-%03ld-%d-%ld", (long)ct->now.tv_sec,
                     (long)(ct->now.tv_usec / 1000), cc->instance, seq);
            vbuf_t requestid;
            vbuf_init0(&requestid);
            vbuf_append(&requestid, id);
            packet_event(cc, LOGDATA_BEGIN, n,
                         "keyword=" + keyword + " requestid=" + std::string(id));
            rc = http_send_arcor(ct, batch, jar, &requestid);
            vbuf_freeptr(&requestid);
        } else {
            rc = http_send(ct, qe, smscop, jar);
        }
        bool close = ownurl || (connector_getflags(c, 0) & CONN_F_FORCECLOSE);
        int httpstatus = rc, result = rc;
        http_response_t *res = nullptr;
        // A failed exchange: its messages go back as cut short by the
        // gateway's own close, or by the retry rules.
        auto failed = [&](bool cut, int status, vbuf_t *text) {
            if (cut)
                give_back_cut(cc, kq ? batch : nullptr, qe);
            else if (kq)
                kq_after_send(ct, batch, smscop, status, text, failflags);
            else
                connector_after_send(ct, qe, smscop, status, nullptr, failflags);
            close = true;
        };
        if (rc != 0) {
            in_flight.reset();
            failed(cut_by_own_close(cc, rc, nullptr), rc, nullptr);
        } else {
            deadline_t deadline;
            deadline_init(idle_seconds(conf) * 10, &deadline);
            int forceclose = 0;
            result = http_read_response(cc, &deadline, &forceclose, &res, jar);
            in_flight.reset();
            httpstatus = exchange_status(res, &result);
            if (forceclose)
                close = true;
            cookiejar_expire(jar);
            http_profiling_complete(&prof, cc, qe);
            if (result == 0 && delivered(httpstatus)) {
                connector_readok(cc);
                bool use = (connector_getflags(c, 1) & CONN_F2_USE_RESPONSE) != 0;
                if (kq) {
                    kq_after_send(ct, batch, smscop, 0, res->data, CONNECTOR_ALL_ACKED);
                } else {
                    http_save_response_fields(qe, res);
                    connector_after_send(ct, qe, smscop, 0, use ? res->data : nullptr,
                                         CONNECTOR_ALL_ACKED);
                }
            } else {
                failed(cut_by_own_close(cc, 0, res), httpstatus, res ? res->data : nullptr);
            }
        }
        qe = nullptr; // handed to the framework
        if (kq)
            packet_event(cc, LOGDATA_END, n, "keyword=" + keyword);
        if (res && res->status > 0)
            http_handle_hlr_syniverse(cc, res);
        http_response_destroy(res);
        CCLOG(cc, XLOG_DEBUG, "%s: %s job got status %d QAP status %d\n", fn, cc_name(cc),
              httpstatus, result);
        pbuf_clear(batch);
        cc->lastop = time(nullptr);
        if (cc_getflags(cc) & CC_F_BOUNCE) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s bouncing\n", fn, cc_name(cc));
            cc_clearflags(cc, CC_F_BOUNCE);
            close = true;
        }
        if (close && connection_open(cc))
            connector_disconnect(cc);
        if (kq)
            kq_release(kq);
        profiling_release(&prof);
        if (conf && conf->msgdelay > 0) {
            int pause = conf->msgdelay; // milliseconds
            ct_drop_pins(ct);
            xpause((unsigned)pause);
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc_name(cc));
    cookiejar_free(jar);
    pbuf_free(batch);
    return 1;
}

int http_send_qepdu(connectorthread_t *ct, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    http_out_ct_t *st = (http_out_ct_t *)ct->protoinfo;
    if (!st) {
        st = (http_out_ct_t *)zorv_calloc(1, sizeof(http_out_ct_t));
        st->jar = cookiejar_create();
        profiling_init(&st->profdata);
        ct->protoinfo = st;
        ct->protoinfo_free = http_out_ct_free;
    }
    cookiejar_expire(st->jar);
    QE *qe = qepdu ? qepdu->qe : nullptr;
    const connconf_t *conf = connector_conf(cc->connector);
    int smscop = qe_option_getint(qe, QAP_OPTION_SMSCOP, conf ? conf->smscop : 3);
    int rc = qe ? http_send(ct, qe, smscop, st->jar) : CONNECTOR_RC_INVALID_DATA;
    if (rc == 0) {
        st->qe = qe;
        st->smscop = smscop;
        profiling_start(&st->profdata);
        if (cc->csm)
            csm_handle_event(cc->csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
    }
    qepdu_free(qepdu);
    return rc;
}

int http_read_data(connectorthread_t *ct, const deadline_t *given)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    http_out_ct_t *st = (http_out_ct_t *)ct->protoinfo;
    QE *qe = st ? st->qe : nullptr;
    if (!qe && !given)
        return -1;
    deadline_t deadline;
    deadline_init(idle_seconds(connector_conf(c)) * 10, &deadline);
    int forceclose = 0;
    http_response_t *res = nullptr;
    int rc = http_read_response(cc, &deadline, &forceclose, &res, st ? st->jar : nullptr);
    int result = rc;
    int httpstatus = exchange_status(res, &result);
    bool failed = !(result == 0 && delivered(httpstatus));
    if (qe) {
        st->qe = nullptr;
        http_profiling_complete(&st->profdata, cc, qe);
        if (!failed) {
            connector_readok(cc);
            http_save_response_fields(qe, res);
            bool use = (connector_getflags(c, 1) & CONN_F2_USE_RESPONSE) != 0;
            connector_after_send(ct, qe, st->smscop, 0, use ? res->data : nullptr,
                                 CONNECTOR_ALL_ACKED);
        } else {
            connector_after_send(ct, qe, st->smscop, httpstatus, nullptr,
                                 qe->url ? CONNECTOR_FAIL_NOT_CONNECTION : 0);
        }
    }
    http_response_destroy(res);
    // a failed exchange may have left part of a reply unread: the
    // connection is not reused after it
    bool close = forceclose || failed || (connector_getflags(c, 0) & CONN_F_FORCECLOSE);
    if (cc->csm)
        csm_handle_event(cc->csm, close ? CSM_EVENT_UNBIND : CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
    return rc;
}

} // extern "C"
