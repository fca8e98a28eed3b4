/* A shared-library plugin for the plugin host's tests. Its CONFIG text
 * picks what before_send does:
 *   "sleep=N"  sleeps N ms, then answers 0
 *   "result=N" answers N with error code N
 *   "rewrite"  rewrites DESTADDR of the message to "4799"
 * It calls the daemon back (xlog, plugin_function_no, qe_option_get,
 * qe_option_replace) and counts its calls for the test. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "plugintype.h"

int plugin_function_no(const char *name, int len);
void xlog(int flags, const char *fmt, ...);
const char *qe_option_get(const struct QE *qe, int key);
void qe_option_replace(struct QE *qe, int key, const char *text);
int vbuf_append(vbuf_t *v, const char *s);
void *pbuf_getat(const struct pbuf_t *p, int index);
int pbuf_size(const struct pbuf_t *p);
const char *qap_option_get(const struct qap_option_t *option);

#define KEY_DESTADDR 8

struct tp_config {
    char mode[64];
    int value;
};

static atomic_int reloads, starts, stops, calls, finished, configs;

int tp_reloads(void) { return atomic_load(&reloads); }
int tp_starts(void) { return atomic_load(&starts); }
int tp_stops(void) { return atomic_load(&stops); }
int tp_calls(void) { return atomic_load(&calls); }
int tp_finished(void) { return atomic_load(&finished); }
int tp_configs(void) { return atomic_load(&configs); }

static void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

void *create_config(const char *name, const char *text)
{
    struct tp_config *c = calloc(1, sizeof *c);
    const char *eq = text ? strchr(text, '=') : NULL;
    if (text)
        snprintf(c->mode, sizeof c->mode, "%.*s", eq ? (int)(eq - text) : (int)strlen(text), text);
    c->value = eq ? atoi(eq + 1) : 0;
    atomic_fetch_add(&configs, 1);
    xlog(5, "testplugin: config of %s is %s\n", name, text ? text : "(none)");
    return c;
}

void destroy_config(void *config)
{
    free(config);
    atomic_fetch_sub(&configs, 1);
}

void *plugin_thread_start(void *config, void *pluginconfig)
{
    (void)config;
    (void)pluginconfig;
    atomic_fetch_add(&starts, 1);
    return malloc(16);
}

void plugin_thread_stop(void *local)
{
    free(local);
    atomic_fetch_add(&stops, 1);
}

int after_reload(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    (void)config;
    (void)response;
    if (request->function == plugin_function_no("after_reload", -1))
        atomic_fetch_add(&reloads, 1);
    return 0;
}

int before_send(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    struct tp_config *c = config;
    atomic_fetch_add(&calls, 1);
    int rc = 0;
    if (c && strcmp(c->mode, "sleep") == 0) {
        sleep_ms(c->value);
    } else if (c && strcmp(c->mode, "result") == 0) {
        rc = c->value;
        response->errorcode = c->value;
    } else if (c && strcmp(c->mode, "rewrite") == 0 && request->qe) {
        const char *to = qe_option_get(request->qe, KEY_DESTADDR);
        xlog(5, "testplugin: rewriting %s\n", to ? to : "");
        qe_option_replace(request->qe, KEY_DESTADDR, "4799");
    }
    if (!request->threadlocal)
        rc = 99; /* the worker's state must be there */
    atomic_fetch_add(&finished, 1);
    return rc;
}

/* appends after the configured delay: a late answer must not reach the
 * caller's buffer */
/* The db_append hooks read the request (the table name, the option) after
 * their sleep, as a late answer does. */
int db_appendid(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    struct tp_config *c = config;
    const char *table;
    (void)response;
    if (c && strcmp(c->mode, "sleep") == 0)
        sleep_ms(c->value);
    /* the table name comes last (after the profile's four texts, when the
     * call has a profile) */
    table = request->strings && pbuf_size(request->strings) > 0
                ? pbuf_getat(request->strings, pbuf_size(request->strings) - 1)
                : NULL;
    if (request->vbuf) {
        vbuf_append(request->vbuf, "id_expr(");
        vbuf_append(request->vbuf, table ? table : "");
        vbuf_append(request->vbuf, ")");
    }
    atomic_fetch_add(&finished, 1);
    return 0;
}

int db_appendquoted(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    struct tp_config *c = config;
    const char *value;
    (void)response;
    if (c && strcmp(c->mode, "sleep") == 0)
        sleep_ms(c->value);
    value = request->option ? qap_option_get(request->option) : NULL;
    if (request->vbuf) {
        vbuf_append(request->vbuf, "'");
        vbuf_append(request->vbuf, value ? value : "");
        vbuf_append(request->vbuf, "'");
    }
    atomic_fetch_add(&finished, 1);
    return 0;
}

/* which build of the library this is (the tests build it twice) */
#ifndef TP_VARIANT
#define TP_VARIANT 1
#endif
int tp_variant(void) { return TP_VARIANT; }

int before_route(void *config, pluginrequest_t *request, pluginresponse_t *response)
{
    struct tp_config *c = config;
    (void)request;
    (void)response;
    if (c && strcmp(c->mode, "sleep") == 0)
        sleep_ms(c->value);
    return 1000 + TP_VARIANT;
}
