#include "rfc822.h"

#include <cstring>
#include <strings.h>

#include "io.h"
#include "log.h"
#include "memory.h"
#include "pbuf.h"
#include "util.h"
#include "vbuf.h"

namespace {

const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Appends n bytes to the line without their CR characters; false when the
// buffer would hold more than limit bytes. A run without CR, or with one
// at its end as a line has, is copied in one piece.
bool append_line_bytes(vbuf_t *line, const char *p, int n, int limit)
{
    if (n <= 0)
        return true;
    const char *cr = (const char *)memchr(p, '\r', (size_t)n);
    if (!line->maxlen && (!cr || cr == p + n - 1)) {
        int k = cr ? n - 1 : n;
        if ((long)line->len + k > limit)
            return false;
        if ((uint64_t)line->size <= (uint64_t)line->len + (unsigned)k + 1 &&
            vbuf_ensure(line, (unsigned)k) < 0)
            return false;
        memcpy(line->ptr + line->len, p, (size_t)k);
        line->len += (uint32_t)k;
        line->ptr[line->len] = '\0';
        return true;
    }
    for (;;) {
        int k = cr ? (int)(cr - p) : n;
        if ((long)line->len + k > limit)
            return false;
        vbuf_append2(line, p, k);
        if (!cr)
            break;
        p = cr + 1;
        n -= k + 1;
        if (n <= 0)
            break;
        cr = (const char *)memchr(p, '\r', (size_t)n);
    }
    return true;
}

// Appends n bytes as they are; false when the buffer would hold more than
// limit bytes.
bool append_bytes(vbuf_t *line, const char *p, int n, int limit)
{
    if (n <= 0)
        return true;
    if ((long)line->len + n > limit)
        return false;
    vbuf_append2(line, p, n);
    return true;
}

// Fields whose values are credentials (a Basic user name and password, a
// bearer token): the trace of added fields shows them masked.
bool is_credential(const char *key)
{
    return key && (strcasecmp(key, "Authorization") == 0 ||
                   strcasecmp(key, "Proxy-Authorization") == 0);
}

// Name before the first ':', value after it and the white space that
// follows; a line without ':' is a name with an empty value.
void split_and_add(pbuf_t **list, const vbuf_t *line)
{
    const char *s = vbuf_notnull(line);
    const char *colon = static_cast<const char *>(memchr(s, ':', line->len));
    if (!colon) {
        rfc822_addfield(list, s, "");
        return;
    }
    char *key = xstrndup(s, static_cast<int>(colon - s));
    const char *v = colon + 1;
    while (*v && (is_blank(*v) || *v == '\r' || *v == '\n'))
        v++;
    rfc822_addfield(list, key, v);
    zorv_free(key);
}

// A connection as a line source, over the shared line reader. Unlike the
// connection layer's line read, a NUL does not end the line: it stays in
// it, so that the block reader sees it and refuses the block rather than
// taking the text after the NUL for a field of its own.
struct BuffLines {
    BUFF *fb;
    const deadline_t *deadline;
};

int buff_readline(void *source, vbuf_t *line, int maxlen)
{
    const BuffLines *src = static_cast<const BuffLines *>(source);
    vbuf_init(line);
    return rfc822_readline_fb(src->fb, line, maxlen, src->deadline, 0);
}

} // namespace

extern "C" {

rfc822_headerfield_t *rfc822_headerfield_create(const char *key, const char *value)
{
    rfc822_headerfield_t *f =
        static_cast<rfc822_headerfield_t *>(zorv_malloc(sizeof(rfc822_headerfield_t)));
    f->key = xstrdup(key ? key : "");
    f->value = xstrdup(value ? value : "");
    return f;
}

void rfc822_headerfield_free(void *field)
{
    rfc822_headerfield_t *f = static_cast<rfc822_headerfield_t *>(field);
    if (!f)
        return;
    zorv_free(f->key);
    zorv_free(f->value);
    zorv_free(f);
}

void rfc822_addfield(pbuf_t **list, const char *key, const char *value)
{
    if (!list)
        return;
    const char *shown = is_credential(key) ? zorv_mask_secret(value) : value;
    xlog(XLOG_DEBUG, "%s: Adding key `%s' -> `%s'\n", "rfc822_addfield", key ? key : "",
         shown ? shown : "");
    if (!*list)
        *list = pbuf_create(4, 8, rfc822_headerfield_free);
    pbuf_append(*list, rfc822_headerfield_create(key, value));
}

rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name)
{
    if (!list || !name)
        return nullptr;
    for (int i = 0; i < pbuf_size(list); i++) {
        rfc822_headerfield_t *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        if (f && strcasecmp(f->key, name) == 0)
            return f;
    }
    return nullptr;
}

rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name)
{
    if (!list)
        return nullptr;
    if (!name || !*name) {
        for (int i = 0; i < pbuf_size(list); i++) {
            rfc822_headerfield_t *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
            if (f)
                return f;
        }
        return nullptr;
    }
    return rfc822_findheader(list, name);
}

} // extern "C"

namespace {

// The line readers' one loop; keep_cr: CR characters are kept as they came.
int readline_fb(BUFF *fb, vbuf_t *line, int maxlen, const deadline_t *deadline, unsigned base,
                bool keep_cr)
{
    if (!fb || !line)
        return -2;
    const int limit = (int)base + maxlen;
    for (;;) {
        int avail = fb->n - fb->rinx;
        if (avail > 0) {
            const char *start = fb->rbuf + fb->rinx;
            const char *lf = static_cast<const char *>(memchr(start, '\n', (size_t)avail));
            int take = lf ? (int)(lf - start) : avail;
            if (!(keep_cr ? append_bytes(line, start, take, limit)
                          : append_line_bytes(line, start, take, limit)))
                return RFC822_LINE_TOO_LONG;
            fb->rinx += take + (lf ? 1 : 0);
            if (fb->rinx == fb->n)
                fb->rinx = fb->n = 0;
            if (lf)
                return (int)(line->len - base);
            continue;
        }
        // an empty buffer: one byte through the connection layer, which
        // fills the buffer with whatever else has come
        char c;
        int r = xbreadt(fb, &c, 1, deadline);
        if (r < 0)
            return r;
        if (r == 0)
            return -1;
        if (c == '\n')
            return (int)(line->len - base);
        if (!(keep_cr ? append_bytes(line, &c, 1, limit) : append_line_bytes(line, &c, 1, limit)))
            return RFC822_LINE_TOO_LONG;
    }
}

} // namespace

extern "C" {

int rfc822_readline_fb(BUFF *fb, vbuf_t *line, int maxlen, const deadline_t *deadline,
                       unsigned base)
{
    return readline_fb(fb, line, maxlen, deadline, base, false);
}

int rfc822_readline_fb_cr(BUFF *fb, vbuf_t *line, int maxlen, const deadline_t *deadline,
                          unsigned base)
{
    return readline_fb(fb, line, maxlen, deadline, base, true);
}

int rfc822_readheaders_result(rfc822_readline_t readline, void *source, pbuf_t **out)
{
    if (out)
        *out = nullptr;
    if (!readline || !out)
        return -1;
    pbuf_t *list = nullptr;
    vbuf_t line, pending;
    vbuf_init0(&line);
    vbuf_init0(&pending);
    bool have_pending = false;
    int rc;
    long block = 0;
    int fields = 0;
    const char *refusal = nullptr;
    for (;;) {
        int n = readline(source, &line, RFC822_MAX_LINE);
        if (n == RFC822_LINE_TOO_LONG) {
            rc = RFC822_BLOCK_TOOLARGE;
            refusal = "line too long";
            break;
        }
        if (n < 0) {
            rc = n;
            break;
        }
        if (line.len > 0 && memchr(line.ptr, '\0', line.len)) {
            // a NUL would cut the line for every later reader of the text,
            // which would then take what follows it for another field
            rc = RFC822_BLOCK_NUL;
            refusal = "NUL byte in a line";
            break;
        }
        block += n + 1;
        if (block > RFC822_MAX_BLOCK) {
            rc = RFC822_BLOCK_TOOLARGE;
            refusal = "block too long";
            break;
        }
        if (n < 2) {
            rc = 0;
            break;
        }
        if (is_blank(line.ptr[0]) && have_pending) {
            if (pending.len + line.len > RFC822_MAX_LINE) {
                rc = RFC822_BLOCK_TOOLARGE;
                refusal = "line too long";
                break;
            }
            vbuf_appendbuf(&pending, &line);
            continue;
        }
        if (have_pending)
            split_and_add(&list, &pending);
        if (++fields > RFC822_MAX_FIELDS) {
            rc = RFC822_BLOCK_TOOLARGE;
            refusal = "too many fields";
            break;
        }
        vbuf_init(&pending);
        vbuf_appendbuf(&pending, &line);
        have_pending = true;
    }
    if (rc == 0 && have_pending)
        split_and_add(&list, &pending);
    if (refusal)
        xlog(XLOG_WARNING, "%s: header block refused: %s\n", "rfc822_readheaders", refusal);
    vbuf_freeptr(&line);
    vbuf_freeptr(&pending);
    if (rc != 0) {
        pbuf_free(list);
        return rc;
    }
    *out = list;
    return 0;
}

pbuf_t *rfc822_readheaders_from(rfc822_readline_t readline, void *source)
{
    pbuf_t *list = nullptr;
    rfc822_readheaders_result(readline, source, &list);
    return list;
}

int rfc822_readheaders_fb(BUFF *fb, const deadline_t *deadline, pbuf_t **out)
{
    if (out)
        *out = nullptr;
    if (!fb)
        return -2;
    BuffLines src{fb, deadline};
    return rfc822_readheaders_result(buff_readline, &src, out);
}

pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline)
{
    pbuf_t *list = nullptr;
    rfc822_readheaders_fb(fb, deadline, &list);
    return list;
}

void smtp_append_date_at(vbuf_t *vbuf, time_t t, int local)
{
    struct tm tm;
    if (local ? !localtime_r(&t, &tm) : !gmtime_r(&t, &tm))
        return;
    vbuf_append(vbuf, day_names[tm.tm_wday % 7]);
    vbuf_append(vbuf, ", ");
    vbuf_appendint0(vbuf, tm.tm_mday, 2);
    vbuf_appendbyte(vbuf, ' ');
    vbuf_append(vbuf, month_names[tm.tm_mon % 12]);
    vbuf_appendbyte(vbuf, ' ');
    vbuf_appendint(vbuf, tm.tm_year + 1900L);
    vbuf_appendbyte(vbuf, ' ');
    vbuf_appendint0(vbuf, tm.tm_hour, 2);
    vbuf_appendbyte(vbuf, ':');
    vbuf_appendint0(vbuf, tm.tm_min, 2);
    vbuf_appendbyte(vbuf, ':');
    vbuf_appendint0(vbuf, tm.tm_sec, 2);
    if (!local) {
        vbuf_append(vbuf, " GMT");
        return;
    }
    // local time carries its real offset: a local time labelled GMT would
    // be wrong by the zone's offset for every reader
    long off = tm.tm_gmtoff;
    vbuf_append(vbuf, off < 0 ? " -" : " +");
    if (off < 0)
        off = -off;
    vbuf_appendint0(vbuf, off / 3600, 2);
    vbuf_appendint0(vbuf, (off % 3600) / 60, 2);
}

void smtp_append_date(vbuf_t *vbuf, int local)
{
    smtp_append_date_at(vbuf, xgetsecs2("smtp_append_date"), local);
}

} // extern "C"
