/* A driver library that talks to the tests' HTTP stub through the built-in
 * HTTP transport. Its behaviour comes from the configuration text, words
 * separated by blanks:
 *   flags=N  driver_setup's result
 *   zero     the message encoder completes at once, without an exchange
 *   again    the message encoder asks for a second exchange once per entry
 *   empty    the message encoder asks for an exchange with nothing to write
 *   timeout=N  the transport's read time-out in seconds
 *   details  a message goes with HTTP details: HTTP/1.0, "?extra=1"
 *            after the address and the header "X-Test: yes"
 *   login    the login sends "login=1" (without it the login needs no
 *            exchange)
 *   badlogin the login is refused at once with 3, without an exchange
 *   settle=N with driver flag 2 the driver settles a sent entry itself: its
 *            decoding reports the send to the daemon with status N (and
 *            gives no receipt, as the entry is no longer its to touch)
 *   parts    a message also carries what its entry says of its parts:
 *            "&pduseqmax=N&acked=A&naked=B"
 * Without a message (driver flag 8: the entry is not unpacked) the
 * destination is read from the entry and "&unpacked=0" follows it.
 * A message goes as "to=<destination>&text=<text>"; an answer "id=X"
 * gives the receipt X and one holding "close" asks to close. A poll goes
 * as "poll=1"; each answer line "dlr <id> <status>" returns a report and
 * "mo <from> <to> <text>" a received message. Each connector loads its own
 * copy of the library, so these statics are the connector's. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dllout.h"
#include "memory.h"
#include "message.h"
#include "qap.h"
#include "queuetype.h"
#include "vbuf.h"

/* the daemon's entry options (queue.h is not for C) */
const char *qe_option_get(const QE *qe, int key);
int qe_option_getint(const QE *qe, int key, int defval);
struct connectorthread_t;
int connector_after_send(struct connectorthread_t *ct, QE *qe, int operation, int status,
                         vbuf_t *errbuf, int flags);

struct connector_t;
struct connectorchild_t;

static char config[256];
static int exchanges;

static int has_word(const char *w)
{
    size_t n = strlen(w);
    for (const char *p = config; (p = strstr(p, w)) != NULL; p += n)
        if ((p == config || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ' || p[n] == '='))
            return 1;
    return 0;
}

int driver_setup(const char *configstr, struct connector_t *connector)
{
    (void)connector;
    strncpy(config, configstr ? configstr : "", sizeof config - 1);
    const char *f = strstr(config, "flags=");
    return f ? atoi(f + 6) : 0;
}

int driver_encodelogin(struct connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    (void)cc;
    if (has_word("badlogin"))
        return 3;
    if (!has_word("login") || !arg->first)
        return 0;
    vbuf_append(arg->vbuf, "login=1");
    return 1;
}

int driver_encodemessage(struct connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    (void)cc;
    if (has_word("zero"))
        return 0;
    if (arg->first) {
        const char *t = strstr(config, "timeout=");
        exchanges = 0;
        if (t)
            arg->timeout = atoi(t + 8);
        if (has_word("empty"))
            return 1;
        if (has_word("details") && arg->httpdata) {
            arg->httpdata->protocol = 10;
            vbuf_append(arg->httpdata->urldata, "?extra=1");
            vbuf_append(arg->httpdata->headers, "X-Test: yes\r\n\r\n");
        }
        vbuf_append(arg->vbuf, "to=");
        if (arg->message) {
            vbuf_append(arg->vbuf, vbuf_notnull(&arg->message->destaddr));
            vbuf_append(arg->vbuf, "&text=");
            vbuf_append(arg->vbuf, vbuf_notnull(&arg->message->message));
        } else if (arg->qe) {
            const char *to = qe_option_get(arg->qe, QAP_OPTION_DESTADDR);
            vbuf_append(arg->vbuf, to ? to : "");
            vbuf_append(arg->vbuf, "&unpacked=0");
        }
        if (has_word("parts") && arg->qe) {
            char parts[96];
            snprintf(parts, sizeof parts, "&pduseqmax=%d&acked=%d&naked=%d",
                     qe_option_getint(arg->qe, QAP_OPTION_PDUSEQMAX, -1),
                     (int)arg->qe->npdusacked, (int)arg->qe->npdusnaked);
            vbuf_append(arg->vbuf, parts);
        }
        return 1;
    }
    exchanges++;
    const char *body = vbuf_notnull(arg->vbuf);
    if (strstr(body, "close"))
        arg->forceclose = 1;
    const char *settle = strstr(config, "settle=");
    if (settle && arg->qe && arg->ct) {
        connector_after_send(arg->ct, arg->qe, 1, atoi(settle + 7), NULL, 0);
        return 0;
    }
    const char *id = strstr(body, "id=");
    if (id) {
        size_t n = strcspn(id + 3, " \r\n");
        vbuf_append2(arg->receipt, id + 3, (int)n);
    }
    if (has_word("again") && exchanges == 1) {
        vbuf_init(arg->vbuf);
        vbuf_append(arg->vbuf, "again=1");
        return 1;
    }
    return 0;
}

static message_t *message_of(const char *from, const char *to, const char *text)
{
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, from);
    vbuf_append(&m->destaddr, to);
    if (text)
        vbuf_append(&m->message, text);
    return m;
}

int driver_encodepoll(struct connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    (void)cc;
    if (arg->first) {
        vbuf_append(arg->vbuf, "poll=1");
        return 1;
    }
    char *body = xstrdup(vbuf_notnull(arg->vbuf));
    char *save = NULL;
    for (char *line = strtok_r(body, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char a[64], b[64], c[128];
        int status = 0;
        if (sscanf(line, "dlr %63s %d", a, &status) == 2) {
            message_t *m = message_of("", "", NULL);
            m->receipt = xstrdup(a);
            m->status = status;
            pbuf_append(arg->dlrs, m);
        } else if (sscanf(line, "mo %63s %63s %127s", a, b, c) == 3) {
            pbuf_append(arg->messages, message_of(a, b, c));
        }
    }
    zorv_free(body);
    return 0;
}
