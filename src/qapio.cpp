// Management-protocol frame codec and the client calls over an open
// connection.
#include "qapio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "io.h"
#include "log.h"
#include "ssl.h"
#include "tcp.h"
#include "util.h"
#include "vbuf.h"

namespace {

// how much of a refused line a log line shows
constexpr int kShownBytes = 32;

// values that travel as hex so that any byte survives the line framing
inline bool hex_encoded(int key)
{
    return key == QAP_OPTION_UDH || key == QAP_OPTION_MESSAGE || key == QAP_OPTION_ORIGINAL_UDH;
}

// bytes that would end a line (LF, and NUL, after which the reader starts a
// new line) or start or end a frame
inline bool breaks_frame(unsigned char c)
{
    return c == '\n' || c == '\0' || c == QAP_FRAME_START || c == QAP_FRAME_END;
}

// A stored MMS header field (a field code, then its value) whose value is a
// text string goes without the string's terminator: the reader takes the
// value to the line's end, and the terminator would end the line early.
bool text_valued_field(const char *p, int len)
{
    if (len < 2 || p[len - 1] != '\0')
        return false;
    unsigned char first = (unsigned char)p[1];
    // a text string, quoted or not, or an empty one; value lengths are
    // below 0x20 and tokens from 0x80
    return first == 0 || (first >= 0x20 && first < 0x80);
}

// the length of an option's value as the frame carries it
int written_length(const qap_option_t *o)
{
    int len = (int)o->vbuf.len;
    if (o->key == QAP_OPTION_HEADER && text_valued_field(o->vbuf.ptr, len))
        len--;
    return len;
}

// the first byte of an option's value that the frame cannot carry, -1 when
// none
int unwritable_byte(const qap_option_t *o)
{
    if (hex_encoded(o->key))
        return -1;
    const char *p = o->vbuf.ptr;
    int len = written_length(o);
    for (int k = 0; k < len; k++)
        if (breaks_frame((unsigned char)p[k]))
            return (unsigned char)p[k];
    return -1;
}

bool written(const qap_option_t *o)
{
    return o && o->key > 0 && !qap_option_isdeleted(o);
}

void truncate_to(vbuf_t *v, uint32_t len)
{
    if (v->ptr && v->len > len) {
        v->len = len;
        v->ptr[len] = '\0';
    }
}

// Long lines grow their buffer by doubling, not by fixed chunks, so that a
// line of a megabyte is not copied a thousand times.
void append_piece(vbuf_t *v, const char *p, int n)
{
    if (v->size - v->len - 1 < (uint32_t)n)
        vbuf_ensure(v, (unsigned)n > v->len ? (unsigned)n : v->len);
    vbuf_append2(v, p, n);
}

// A connection handle as the frame code sees it: reads and writes of the
// handle itself, and its read buffer shown for the byte-wise line scan.
int buff_read(void *handle, char *ptr, int size, const deadline_t *deadline)
{
    return xbreadt((BUFF *)handle, ptr, size, deadline);
}

int buff_write(void *handle, const char *ptr, int size)
{
    return xbwrite((BUFF *)handle, ptr, size);
}

int buff_peek(void *handle, const char **ptr)
{
    BUFF *fb = (BUFF *)handle;
    if (!fb || fb->rinx >= fb->n)
        return 0;
    *ptr = fb->rbuf + fb->rinx;
    return fb->n - fb->rinx;
}

void buff_consume(void *handle, int n)
{
    BUFF *fb = (BUFF *)handle;
    fb->rinx += n;
    if (fb->rinx >= fb->n)
        fb->rinx = fb->n = 0;
}

qap_conn_t buff_conn(BUFF *fb)
{
    qap_conn_t c;
    c.read = buff_read;
    c.write = buff_write;
    c.handle = fb;
    c.fd = fb ? fb->fd : -1;
    c.peek = buff_peek;
    c.consume = buff_consume;
    return c;
}

inline int conn_read(qap_conn_t *c, char *ptr, int size, const deadline_t *deadline)
{
    return c->read(c->handle, ptr, size, deadline);
}

bool earlier(const deadline_t &a, const deadline_t &b)
{
    return a.ts.tv_sec < b.ts.tv_sec || (a.ts.tv_sec == b.ts.tv_sec && a.ts.tv_nsec < b.ts.tv_nsec);
}

// The time a frame may take. Either one deadline for the whole frame, or,
// for a server that must not lose a frame arriving in pieces, a wait
// between two pieces that starts again whenever bytes arrive (so a frame
// of any size gets time in proportion to it), never past a hard limit.
class FrameClock {
public:
    explicit FrameClock(const deadline_t *fixed) : fixed_(fixed) {}
    FrameClock(int piece_tenths, const deadline_t *limit) : piece_(piece_tenths), limit_(limit)
    {
        progress();
    }
    const deadline_t *get() const
    {
        if (piece_ <= 0)
            return fixed_;
        if (limit_ && earlier(*limit_, current_))
            return limit_;
        return &current_;
    }
    void progress()
    {
        if (piece_ > 0)
            deadline_init(piece_, &current_);
    }

private:
    const deadline_t *fixed_ = nullptr;
    int piece_ = 0;
    const deadline_t *limit_ = nullptr;
    deadline_t current_{};
};

// Byte-wise reading that takes bytes straight from the connection's buffer
// when it shows one, and hands back what it took before it is left.
class ByteReader {
public:
    ByteReader(qap_conn_t *c, FrameClock *clock)
        : c_(c), clock_(clock), buffered_(c->peek && c->consume)
    {
    }
    ~ByteReader() { release(); }
    ByteReader(const ByteReader &) = delete;
    ByteReader &operator=(const ByteReader &) = delete;

    // 1 with a byte, else the connection's read result
    int get(char *x)
    {
        if (used_ < avail_) {
            *x = p_[used_++];
            return 1;
        }
        if (buffered_) {
            release();
            avail_ = c_->peek(c_->handle, &p_);
            if (avail_ > 0) {
                *x = p_[used_++];
                return 1;
            }
            avail_ = 0;
        }
        int r = conn_read(c_, x, 1, clock_->get());
        if (r > 0)
            clock_->progress();
        return r;
    }

private:
    void release()
    {
        if (used_ > 0)
            c_->consume(c_->handle, used_);
        used_ = avail_ = 0;
    }
    qap_conn_t *c_;
    FrameClock *clock_;
    bool buffered_;
    const char *p_ = nullptr;
    int avail_ = 0, used_ = 0;
};

int read_data_with(qap_conn_t *c, qap_oh_t *oh, FrameClock *clock, int max_options);

// A line the reader refused, as a log line may show it: at most the first
// kShownBytes bytes, cut after the first ':' or '=' (a client that writes
// a keyword in place of the key number puts its password behind it), and
// every byte outside printable ASCII, the backslash too, as \xNN. A line
// that followed a zero byte is the rest of a value cut there (a password
// holding a zero byte): none of it is shown.
std::string shown_line(const char *p, int len, bool after_nul)
{
    std::string out;
    if (after_nul) {
        out = "(";
        out += std::to_string(len);
        out += " bytes after a zero byte)";
        return out;
    }
    for (int i = 0; i < len && i < kShownBytes; i++) {
        unsigned char ch = (unsigned char)p[i];
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += (char)ch;
        } else {
            char b[5];
            snprintf(b, sizeof b, "\\x%02X", ch);
            out += b;
        }
        if (ch == ':' || ch == '=')
            break;
    }
    return out;
}

int parse_line(const vbuf_t *vbuf, qap_oh_t *oh, bool after_nul)
{
    static const char *const kFn = "qap_parse_line";
    if (!vbuf || !vbuf->ptr)
        return -1;
    const char *p = vbuf->ptr;
    int len = (int)vbuf->len;
    char *end = nullptr;
    errno = 0;
    long key = strtol(p, &end, 10);
    bool number = end != p && errno != ERANGE && key <= INT_MAX && key >= INT_MIN;
    const char *colon = (const char *)memchr(p, ':', (size_t)len);

    if (!number || key < 0) {
        std::string shown = shown_line(p, len, after_nul);
        xlog(XLOG_DEBUG2, "%s: read `%s'\n", kFn, shown.c_str());
        xlog(XLOG_WARNING, "%s: read unparsable data: %s\n", kFn, shown.c_str());
        return -1;
    }
    if (colon && qap_is_secret_key((int)key))
        xlog(XLOG_DEBUG2, "%s: read `%.*s%s'\n", kFn, (int)(colon + 1 - p), p,
             zorv_mask_secret(colon + 1));
    else
        xlog(XLOG_DEBUG2, "%s: read `%s'\n", kFn, p);
    if (colon) {
        const char *value = colon + 1;
        qap_option_add2(oh, (int)key, value, (int)(p + len - value));
    }
    return 0;
}

} // namespace

extern "C" {

void qap_fdconn_init(qap_fdconn_t *c, int fd)
{
    c->fb.fd = fd;
    c->fb.n = 0;
    c->fb.rinx = 0;
    c->fb.ssl = nullptr;
    c->fb.refcount = 0;
    c->fb.flags = 0;
    c->conn = buff_conn(&c->fb);
}

int qap_encode(int operation, const qap_oh_t *options, vbuf_t *vbuf)
{
    if (!vbuf)
        return -1;
    if (operation < 0 || operation > 999) {
        xlog(XLOG_WARNING, "%s: operation %d does not fit in a frame\n", __func__, operation);
        return -1;
    }
    const uint32_t start = vbuf->len;
    unsigned need = 6;
    int n = options ? options->noptions : 0;
    for (int i = 0; i < n; i++) {
        const qap_option_t *o = options->options[i];
        if (o)
            need += 16 + o->vbuf.len * (hex_encoded(o->key) ? 2 : 1);
    }
    vbuf_ensure(vbuf, need);

    vbuf_appendbyte(vbuf, QAP_FRAME_START);
    vbuf_appendint0(vbuf, operation, 3);
    vbuf_appendbyte(vbuf, '\n');
    for (int i = 0; i < n; i++) {
        const qap_option_t *o = options->options[i];
        if (!written(o))
            continue;
        const char *p = o->vbuf.ptr;
        int len = written_length(o);
        vbuf_appendint0(vbuf, o->key, 3);
        vbuf_appendbyte(vbuf, ':');
        if (hex_encoded(o->key)) {
            vbuf_appendhex2(vbuf, p, len);
        } else {
            int bad = unwritable_byte(o);
            if (bad >= 0) {
                const char *kw = qap_getkeyword(o->key);
                xlog(XLOG_WARNING,
                     "%s: option %d (%s) holds the byte 0x%02x, which would break the frame; "
                     "operation %d not encoded\n",
                     __func__, o->key, kw ? kw : "?", bad, operation);
                truncate_to(vbuf, start);
                return -1;
            }
            vbuf_append2(vbuf, p, len);
        }
        vbuf_appendbyte(vbuf, '\n');
    }
    vbuf_appendbyte(vbuf, QAP_FRAME_END);
    return 0;
}

int qap_unwritable_option(const qap_oh_t *options)
{
    for (int i = 0; options && i < options->noptions; i++) {
        const qap_option_t *o = options->options[i];
        if (written(o) && unwritable_byte(o) >= 0)
            return o->key;
    }
    return 0;
}

int qap_parse_line(const vbuf_t *vbuf, qap_oh_t *oh)
{
    return parse_line(vbuf, oh, false);
}

int qap_process_chunk(const vbuf_t *chunk, qap_oh_t *oh)
{
    if (!chunk || !chunk->ptr || chunk->len < 4)
        return -1;
    const char *q = chunk->ptr + 4; // three operation digits and the line feed
    const char *end = chunk->ptr + chunk->len;
    vbuf_t line;
    char store[256];
    vbuf_initbuf(&line, store, sizeof store);
    int rc = 0;
    while (q < end) {
        const char *s = q;
        while (q < end && *q != '\n' && *q != QAP_FRAME_END)
            q++;
        if (q == end || *q == QAP_FRAME_END)
            break; // the end of the frame; an unfinished line is ignored
        vbuf_init(&line);
        vbuf_append2(&line, s, (int)(q - s));
        if (qap_parse_line(&line, oh) < 0) {
            rc = -2;
            break;
        }
        q++;
    }
    vbuf_freeptr(&line);
    return rc;
}

// The frame functions log under the names of the calls over a connection
// handle, the names operators and their tools know from the log.
int qap_conn_read_header(qap_conn_t *c, int *operation, const deadline_t *deadline)
{
    static const char *const kFn = "qap_read_header";
    if (!c || !c->read)
        return -2;
    xlog(XLOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", kFn, c->handle, c->fd);
    char b = 0;
    int r = conn_read(c, &b, 1, deadline);
    if (r < 0) {
        xlog(XLOG_DEBUG, "%s: xbreadt returned %d, returning that\n", kFn, r);
        return r;
    }
    if (r == 0)
        return -1;
    if ((unsigned char)b != QAP_FRAME_START) {
        xlog(XLOG_DEBUG, "%s: first byte is 0x%02x, expected 0x%02x\n", kFn, (unsigned char)b,
             QAP_FRAME_START);
        return -2;
    }
    char h[4];
    if (conn_read(c, h, 4, deadline) != 4)
        return -1;
    int op = 0;
    for (int i = 0; i < 3 && h[i] >= '0' && h[i] <= '9'; i++)
        op = op * 10 + (h[i] - '0');
    xlog(XLOG_DEBUG, "%s: got operation %d (%s)\n", kFn, op, qap_opname(op));
    if (operation)
        *operation = op;
    return 0;
}

int qap_conn_read_data(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline)
{
    return qap_conn_read_data_capped(c, oh, deadline, QAP_NO_OPTION_CAP);
}

} // extern "C"

namespace {

int read_data_with(qap_conn_t *c, qap_oh_t *oh, FrameClock *clock, int max_options)
{
    static const char *const kFn = "qap_read_data";
    if (!c || !c->read)
        return -1;
    int lines = 0;
    // the header (0x02, three digits, line feed) is already counted
    const long limit = QAP_MAX_FRAME - 5;
    long consumed = 0;
    vbuf_t line;
    char store[256];
    vbuf_initbuf(&line, store, sizeof store);
    ByteReader in(c, clock);
    int rc = 0;
    bool ended_by_nul = false; // the line before ended at a zero byte
    // the frame's next byte; false (rc set) when there is none or the frame
    // has gone beyond its bound
    auto next = [&](char *x) {
        if (in.get(x) != 1) {
            rc = -1;
            return false;
        }
        if (++consumed > limit) {
            xlog(XLOG_WARNING, "%s: frame longer than %d bytes, refused\n", kFn, QAP_MAX_FRAME);
            rc = -2;
            return false;
        }
        return true;
    };
    for (;;) {
        char b;
        if (!next(&b))
            break;
        if (b == QAP_FRAME_END)
            break;
        // every line counts, with or without an option in it: the cap
        // bounds the work a frame costs as well as the set it fills
        if (max_options > 0 && ++lines > max_options) {
            xlog(XLOG_WARNING, "%s: frame with more than %d options, refused\n", kFn,
                 max_options);
            rc = -2;
            break;
        }
        // the rest of the line, behind the byte already read
        const bool after_nul = ended_by_nul;
        ended_by_nul = false;
        vbuf_init(&line);
        char piece[1024];
        int np = 0;
        piece[np++] = b;
        for (;;) {
            char x;
            if (!next(&x))
                break;
            if (x == '\n' || x == '\0') {
                ended_by_nul = x == '\0';
                break;
            }
            if (x == '\r')
                continue;
            if ((long)line.len + np >= QAP_MAX_LINE) {
                xlog(XLOG_WARNING, "%s: option line longer than %d bytes, refused\n", kFn,
                     QAP_MAX_LINE);
                rc = -2;
                break;
            }
            if (np == (int)sizeof piece) {
                append_piece(&line, piece, np);
                np = 0;
            }
            piece[np++] = x;
        }
        if (rc < 0)
            break;
        append_piece(&line, piece, np);
        if (parse_line(&line, oh, after_nul) < 0) {
            rc = -2;
            break;
        }
    }
    vbuf_freeptr(&line);
    return rc;
}

} // namespace

extern "C" {

int qap_conn_read_data_capped(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline,
                              int max_options)
{
    FrameClock clock(deadline);
    return read_data_with(c, oh, &clock, max_options);
}

int qap_conn_read_operation_with_deadline(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline)
{
    return qap_conn_read_operation_capped(c, oh, deadline, QAP_NO_OPTION_CAP);
}

int qap_conn_read_operation_capped(qap_conn_t *c, qap_oh_t *oh, const deadline_t *deadline,
                                   int max_options)
{
    int operation = 0;
    int r = qap_conn_read_header(c, &operation, deadline);
    if (r < 0)
        return r;
    r = qap_conn_read_data_capped(c, oh, deadline, max_options);
    if (r < 0)
        return r;
    return operation;
}

int qap_conn_read_request(qap_conn_t *c, qap_oh_t *oh, const deadline_t *first_byte,
                          int piece_tenths, const deadline_t *limit, int max_options)
{
    static const char *const kFn = "qap_read_header";
    if (!c || !c->read)
        return -2;
    const deadline_t *wait = limit && (!first_byte || earlier(*limit, *first_byte)) ? limit
                                                                                 : first_byte;
    xlog(XLOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", kFn, c->handle, c->fd);
    char b = 0;
    int r = conn_read(c, &b, 1, wait);
    if (r < 0) {
        xlog(XLOG_DEBUG, "%s: xbreadt returned %d, returning that\n", kFn, r);
        return r;
    }
    if (r == 0)
        return -1;
    if ((unsigned char)b != QAP_FRAME_START) {
        xlog(XLOG_DEBUG, "%s: first byte is 0x%02x, expected 0x%02x\n", kFn, (unsigned char)b,
             QAP_FRAME_START);
        return -2;
    }
    // From here on the frame is being read: whatever goes wrong, the
    // session cannot find the start of the next frame again.
    FrameClock clock(piece_tenths, limit);
    int op = 0;
    {
        ByteReader in(c, &clock);
        char h[4];
        for (int i = 0; i < 4; i++) {
            if (in.get(&h[i]) != 1) {
                xlog(XLOG_INFO,
                     "%s: frame header cut short or not complete in time, session ends\n", kFn);
                return -2;
            }
        }
        for (int i = 0; i < 3 && h[i] >= '0' && h[i] <= '9'; i++)
            op = op * 10 + (h[i] - '0');
    }
    xlog(XLOG_DEBUG, "%s: got operation %d (%s)\n", kFn, op, qap_opname(op));
    r = read_data_with(c, oh, &clock, max_options);
    if (r == -1) {
        xlog(XLOG_INFO, "%s: frame %d (%s) cut short or not complete in time, session ends\n",
             "qap_read_data", op, qap_opname(op));
        return -2;
    }
    return r < 0 ? r : op;
}

int qap_conn_read_operation(qap_conn_t *c, qap_oh_t *oh)
{
    deadline_t deadline;
    deadline_init(QAP_READ_TIMEOUT, &deadline);
    return qap_conn_read_operation_with_deadline(c, oh, &deadline);
}

int qap_conn_send_operation(qap_conn_t *c, int operation, const qap_oh_t *oh)
{
    static const char *const kFn = "qap_send_operation";
    if (!c || !c->write)
        return -1;
    char store[4096];
    vbuf_t frame;
    vbuf_initbuf(&frame, store, sizeof store);
    int rc = -1;
    if (qap_encode(operation, oh, &frame) == 0) {
        int w = c->write(c->handle, frame.ptr, (int)frame.len);
        if (w == (int)frame.len)
            rc = 0;
        else
            xlog(XLOG_DEBUG2, "%s: xbwrite returned %d expected %d\n", kFn, w,
                 (int)frame.len);
    }
    vbuf_freeptr(&frame);
    return rc;
}

int qap_conn_logon(qap_conn_t *c, const char *username, const char *password)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 2);
    qap_option_add(&oh, QAP_OPTION_USERNAME, username);
    qap_option_add(&oh, QAP_OPTION_PASSWORD, password);
    int rc = qap_conn_send_operation(c, QAP_OP_LOGON, &oh);
    qap_oh_destroy(&oh);
    return rc;
}

int qap_conn_logoff(qap_conn_t *c)
{
    return qap_conn_send_operation(c, QAP_OP_LOGOFF, nullptr);
}

int qap_conn_read_response(qap_conn_t *c)
{
    qap_oh_t oh;
    qap_oh_init(&oh, 0);
    int rc = -1;
    if (qap_conn_read_operation(c, &oh) >= 0)
        rc = qap_oh_getint(&oh, QAP_OPTION_RETCODE, -1);
    qap_oh_destroy(&oh);
    return rc;
}

BUFF *qap_connect(const char *host, int port)
{
    // the resolver takes a port beyond 65535 modulo 65536 and so would
    // connect somewhere else
    if (port <= 0 || port > 65535) {
        xlog(XLOG_WARNING, "%s: port %d out of range, no connection to %s\n", __func__, port,
             host ? host : "(null)");
        return nullptr;
    }
    vbuf_t porttext;
    char store[16];
    vbuf_initbuf(&porttext, store, sizeof store);
    vbuf_appendint(&porttext, port);
    int fd = tcp_make_connection(host, &porttext);
    vbuf_freeptr(&porttext);
    return fd < 0 ? nullptr : fb_create(fd);
}

void qap_close(BUFF *fb)
{
    if (!fb)
        return;
    ssl_destroy(fb->ssl);
    fb->ssl = nullptr;
    xbclose(fb);
    fb_destroy(fb);
}

int qap_send_operation(BUFF *fb, int operation, const qap_oh_t *oh)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_send_operation(&c, operation, oh);
}

int qap_read_header(BUFF *fb, int *operation, const deadline_t *deadline)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_header(&c, operation, deadline);
}

int qap_read_data(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_data(&c, oh, deadline);
}

int qap_read_data_capped(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline, int max_options)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_data_capped(&c, oh, deadline, max_options);
}

int qap_read_operation_with_deadline(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_operation_with_deadline(&c, oh, deadline);
}

int qap_read_operation_capped(BUFF *fb, qap_oh_t *oh, const deadline_t *deadline,
                              int max_options)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_operation_capped(&c, oh, deadline, max_options);
}

int qap_read_request(BUFF *fb, qap_oh_t *oh, const deadline_t *first_byte, int piece_tenths,
                     const deadline_t *limit, int max_options)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_request(&c, oh, first_byte, piece_tenths, limit, max_options);
}

int qap_read_operation(BUFF *fb, qap_oh_t *oh)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_operation(&c, oh);
}

int qap_logon(BUFF *fb, const char *username, const char *password)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_logon(&c, username, password);
}

int qap_logoff(BUFF *fb)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_logoff(&c);
}

int qap_read_response(BUFF *fb)
{
    qap_conn_t c = buff_conn(fb);
    return qap_conn_read_response(&c);
}

} // extern "C"
