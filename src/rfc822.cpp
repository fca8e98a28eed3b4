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

// A connection as a line source. Unlike the connection layer's line read,
// a NUL does not end the line: it stays in it, so that the block reader
// sees it and refuses the block rather than taking the text after the NUL
// for a field of its own. No more than one byte past the bound is taken
// before an over-long line is refused.
struct BuffLines {
    BUFF *fb;
    const deadline_t *deadline;
};

int buff_readline(void *source, vbuf_t *line, int maxlen)
{
    const BuffLines *src = static_cast<const BuffLines *>(source);
    vbuf_init(line);
    char piece[1024];
    int np = 0;
    for (;;) {
        char c;
        int r = xbreadt(src->fb, &c, 1, src->deadline);
        if (r < 0)
            return r;
        if (r == 0 || c == '\n')
            break;
        if (c == '\r')
            continue;
        if (static_cast<int>(line->len) + np >= maxlen)
            return RFC822_LINE_TOO_LONG;
        if (np == static_cast<int>(sizeof piece)) {
            vbuf_append2(line, piece, np);
            np = 0;
        }
        piece[np++] = c;
    }
    vbuf_append2(line, piece, np);
    return static_cast<int>(line->len);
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

pbuf_t *rfc822_readheaders_from(rfc822_readline_t readline, void *source)
{
    if (!readline)
        return nullptr;
    pbuf_t *list = nullptr;
    vbuf_t line, pending;
    vbuf_init0(&line);
    vbuf_init0(&pending);
    bool have_pending = false;
    bool ok = false;
    long block = 0;
    int fields = 0;
    const char *refusal = nullptr;
    for (;;) {
        int n = readline(source, &line, RFC822_MAX_LINE);
        if (n == RFC822_LINE_TOO_LONG) {
            refusal = "line too long";
            break;
        }
        if (n < 0)
            break;
        if (line.len > 0 && memchr(line.ptr, '\0', line.len)) {
            // a NUL would cut the line for every later reader of the text,
            // which would then take what follows it for another field
            refusal = "NUL byte in a line";
            break;
        }
        block += n + 1;
        if (block > RFC822_MAX_BLOCK) {
            refusal = "block too long";
            break;
        }
        if (n < 2) {
            ok = true;
            break;
        }
        if (is_blank(line.ptr[0]) && have_pending) {
            if (pending.len + line.len > RFC822_MAX_LINE) {
                refusal = "line too long";
                break;
            }
            vbuf_appendbuf(&pending, &line);
            continue;
        }
        if (have_pending)
            split_and_add(&list, &pending);
        if (++fields > RFC822_MAX_FIELDS) {
            refusal = "too many fields";
            break;
        }
        vbuf_init(&pending);
        vbuf_appendbuf(&pending, &line);
        have_pending = true;
    }
    if (ok && have_pending)
        split_and_add(&list, &pending);
    if (refusal)
        xlog(XLOG_WARNING, "%s: header block refused: %s\n", "rfc822_readheaders", refusal);
    vbuf_freeptr(&line);
    vbuf_freeptr(&pending);
    if (!ok) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline)
{
    if (!fb)
        return nullptr;
    BuffLines src{fb, deadline};
    return rfc822_readheaders_from(buff_readline, &src);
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
