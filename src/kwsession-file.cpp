// Keyword sessions as files of the old file spool.
#include "kwsession-file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "connector.h"
#include "log.h"
#include "memory.h"
#include "qap.h"
#include "util.h"
#include "vbuf.h"

namespace {

// The name, colon, space, value form is what kwsession_load splits again when it reads the file
// back.
void line(vbuf_t *v, const char *name, const char *value)
{
    vbuf_append(v, name);
    vbuf_append(v, ": ");
    vbuf_append(v, value);
    vbuf_appendbyte(v, '\n');
}

void line_int(vbuf_t *v, const char *name, long long value)
{
    vbuf_append(v, name);
    vbuf_append(v, ": ");
    vbuf_appendint64(v, value);
    vbuf_appendbyte(v, '\n');
}

// Empty or null strings get no line, so the reader keeps what its fresh session had. The out and
// set lines repeat, one per connector or option, in list order.
void build_content(vbuf_t *v, const kwsession_t *s)
{
    if (s->sourceaddr && *s->sourceaddr)
        line(v, "sourceaddr", s->sourceaddr);
    if (s->destaddr && *s->destaddr)
        line(v, "destaddr", s->destaddr);
    line_int(v, "expires", (int32_t)s->expires);
    line_int(v, "lifetime", s->lifetime);
    const routetarget_t *t = s->target;
    if (t && t->username && *t->username)
        line(v, "username", t->username);
    line_int(v, "lb", t && t->lb ? 1 : 0);
    if (!t)
        return;
    for (int i = 0; i < pbuf_size(t->outs); i++) {
        const char *name = connector_name((const connector_t *)pbuf_getat(t->outs, i));
        if (name)
            line(v, "out", name);
    }
    for (int i = 0; i < pbuf_size(t->options); i++) {
        const qap_option_t *o = (const qap_option_t *)pbuf_getat(t->options, i);
        if (!o || o->key <= 0)
            continue;
        // Key 5 holding the two bytes "Hi" becomes "set: 5=4869"; add_set_line parses this form.
        // Hexadecimal keeps line feeds inside a value from ending the line early.
        vbuf_append(v, "set: ");
        vbuf_appendint(v, o->key);
        vbuf_appendbyte(v, '=');
        vbuf_appendhex2(v, o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len);
        vbuf_appendbyte(v, '\n');
    }
}

// write may accept fewer bytes than asked: with 100 to write and 60 taken, the next round starts
// at offset 60 with 40 left. An interrupted call is repeated, any other error or a zero result
// gives up.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

extern "C" {

// A session that already has a file keeps its path, so a second save overwrites that file instead
// of adding another. Otherwise the spool makes a path from the two addresses and returns its
// directory node.
dirinfo_t *kwsession_buildfilename(kwsession_t *s, vbuf_t *name)
{
    if (!s || !name)
        return nullptr;
    if (s->filename) {
        vbuf_init(name);
        vbuf_append(name, s->filename);
        return s->dirinfo;
    }
    vbuf_t id;
    vbuf_init0(&id);
    // Hexadecimal keeps slashes and other special characters of an address out of the file name:
    // source "12" and dest "3" give the id "3132-33".
    vbuf_appendhex(&id, s->sourceaddr ? s->sourceaddr : "");
    vbuf_appendbyte(&id, '-');
    vbuf_appendhex(&id, s->destaddr ? s->destaddr : "");
    dirinfo_t *node = dirinfo_getfilename2(spooldir ? spooldir : ".", DIRINFO_BASE_KWSESSION,
                                           "kwsession", 0, vbuf_notnull(&id), name, 1);
    vbuf_freeptr(&id);
    return node;
}

int kwsession_file_save(kwsession_t *s)
{
    if (!s)
        return -1;
    char inline_buf[4096];
    vbuf_t name;
    vbuf_initbuf(&name, inline_buf, sizeof inline_buf);
    dirinfo_t *node = kwsession_buildfilename(s, &name);
    if (!node && !s->filename) {
        vbuf_freeptr(&name);
        return -1;
    }
    const char *path = vbuf_notnull(&name);
    xlog(XLOG_DEBUG2, "%s: using filename %s\n", "kwsession_file_save", path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        xlog(XLOG_WARNING, "%s: could not create file: %s\n", "kwsession_file_save", path);
        vbuf_freeptr(&name);
        return -1;
    }
    vbuf_t content;
    vbuf_init0(&content);
    build_content(&content, s);
    bool ok = write_all(fd, content.ptr ? content.ptr : "", (size_t)content.len);
    close(fd);
    vbuf_freeptr(&content);
    int rc = 0;
    if (ok) {
        // path points into the name buffer, so it has to be copied before that buffer is freed
        // below.
        if (!s->filename)
            s->filename = xstrdup(path);
        s->dirinfo = node;
        s->flags |= KWSESSION_FLAG_FILE;
    } else {
        // A partly written file must not stay behind, or a later load would read half a session.
        dirinfo_unlink(node, path);
        rc = -1;
    }
    vbuf_freeptr(&name);
    return rc;
}

// A set filename is the sign that a file exists. Clearing it makes a second call do nothing and
// lets a later save build a new name.
void kwsession_file_remove(kwsession_t *s)
{
    if (!s || !s->filename)
        return;
    dirinfo_unlink(s->dirinfo, s->filename);
    zorv_free(s->filename);
    s->filename = nullptr;
    s->dirinfo = nullptr;
    s->flags &= ~KWSESSION_FLAG_FILE;
}

} // extern "C"
