/* URL-handler functions for the handler tests. The request's parameters
 * ("user=USER&password=PASSWORD&to=NUMBER&dlr=STATUS&kw=ID", each optional) say
 * what a function asks for; every function answers with a text of its own
 * so that the test sees which one ran. They call the daemon back for the
 * byte buffers and the option sets. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugintype.h"

vbuf_t *vbuf_createbuf(const char *s);
int vbuf_append(vbuf_t *v, const char *s);
int vbuf_append2(vbuf_t *v, const char *bytes, int len);
void qap_option_add(qap_oh_t *oh, int key, const char *value);

#define KEY_SOURCEADDR 2
#define KEY_DESTADDR 8
#define KEY_MESSAGE 16

/* the value of name in the parameters, "" when absent */
static void param(const http_plugindata_t *d, const char *name, char *out, size_t size)
{
    const char *p = d->body.ptr ? d->body.ptr : "";
    size_t n = strlen(name);
    out[0] = '\0';
    while (*p) {
        const char *end = strchr(p, '&');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > n && strncmp(p, name, n) == 0 && p[n] == '=') {
            snprintf(out, size, "%.*s", (int)(len - n - 1), p + n + 1);
            return;
        }
        if (!end)
            break;
        p = end + 1;
    }
}

static void login(http_plugindata_t *d)
{
    char u[64], pw[64];
    param(d, "user", u, sizeof u);
    param(d, "password", pw, sizeof pw);
    if (u[0]) {
        d->username = vbuf_createbuf(u);
        d->password = vbuf_createbuf(pw);
    }
}

/* submits a message to "to" (its text in hexadecimal, as the management
 * protocol carries it) and reports the id it got */
void uh_submit(void *arg)
{
    http_plugindata_t *d = arg;
    char line[160];
    if (d->operation == HTTP_OPERATION_HANDLE_DATA) {
        char to[64];
        login(d);
        param(d, "to", to, sizeof to);
        if (to[0]) {
            qap_option_add(&d->oh, KEY_DESTADDR, to);
            qap_option_add(&d->oh, KEY_SOURCEADDR, "4711");
            qap_option_add(&d->oh, KEY_MESSAGE, "48656C6C6F"); /* "Hello" */
        }
        d->status = 202;
        snprintf(line, sizeof line, "first call, document %.*s", (int)d->document.len,
                 d->document.ptr ? d->document.ptr : "");
        vbuf_append(&d->reply, line);
        return;
    }
    snprintf(line, sizeof line, "submitted id=%s result=%d reply-before=%u", d->messageid,
             d->status, d->reply.len);
    d->status = 200;
    vbuf_append(&d->reply, line);
}

/* injects a report for the remote id "kw" with status "dlr" */
void uh_report(void *arg)
{
    http_plugindata_t *d = arg;
    char kw[64], st[16];
    login(d);
    param(d, "kw", kw, sizeof kw);
    param(d, "dlr", st, sizeof st);
    vbuf_append(&d->keyword, kw);
    vbuf_append(&d->source, "4915550001");
    vbuf_append(&d->dest, "4915550002");
    vbuf_append(&d->reason, "000");
    d->dlrstatus = atoi(st);
    d->status = 200;
    vbuf_append(&d->reply, "report taken");
}

/* the library's second function, behind a prefix of its own */
void uh_other(void *arg)
{
    http_plugindata_t *d = arg;
    d->status = 203;
    d->contenttype = 9; /* JSON */
    vbuf_append(&d->reply, "{\"handler\":\"other\"}");
}
