// A program of the management tools' link set (zorvmgmtset): it holds the
// connection the way the tools do, in an instance of a connector made by
// the framework, logs on to a daemon over the management protocol and off
// again, and prints what it got.
//   mgmtlogon host port user password
// prints "logon <RETCODE>" (or "logon none") and "logoff <result>";
// exits 0 when the daemon accepted the log-on.
//   mgmtlogon nullforms
// calls the null forms whose callers read 0 as success, and the URL-handler
// parser that fills in the configuration the null back end creates, and
// prints what they return.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "avl-pellan.h"
#include "connector.h"
#include "connectorplugin.h"
#include "io.h"
#include "list.h"
#include "ll.h"
#include "pb.h"
#include "pbuf.h"
#include "plugintype.h"
#include "qap.h"
#include "qapio.h"
#include "storage.h"
#include "tcp.h"
#include "vbuf.h"
#include "zorvd.h"

static int null_forms(void)
{
    pbuf_t *values = pbuf_create(1, 1, (pbuf_func_free_t)vbuf_destroy);
    pbuf_append(values, vbuf_createbuf("/handler:handler.so:serve"));
    pbuf_t *handlers = connector_parse_urlhandlers(values);
    const http_pluginconfig_t *h =
        handlers && pbuf_size(handlers) == 1 ? (const http_pluginconfig_t *)pbuf_getat(handlers, 0)
                                             : nullptr;
    printf("urlhandlers %d prefix %s failed %d\n", handlers ? pbuf_size(handlers) : -1,
           h && h->prefix.ptr ? h->prefix.ptr : "-",
           h ? (h->flags & HTTP_PLUGIN_FLAG_FAILED) != 0 : -1);
    pbuf_free(handlers);
    pbuf_free(values);
    const char record[] = "x";
    printf("qe_unpack_options %d\n", qe_unpack_options(nullptr, record, 1));
    printf("storage_unpack_dlr %d\n", storage_unpack_dlr(nullptr, record, 1));
    printf("storage_unpack_qeinfo %d\n", storage_unpack_qeinfo(nullptr, record, 1));
    printf("storage_unpack_connectorstate %d\n", storage_unpack_connectorstate(record, 1, nullptr));
    printf("pb_action %d\n", pb_action(nullptr, 0, "alice", 1));
    printf("zorvd_refresh %d\n", zorvd_refresh(0, nullptr));
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    if (argc == 2 && strcmp(argv[1], "nullforms") == 0) {
        int rc = null_forms();
        list_clear_registrars();
        return rc;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: %s host port user password\n   or: %s nullforms\n", argv[0],
                argv[0]);
        return 2;
    }
    qap_init_options();

    vbuf_t port;
    vbuf_init0(&port);
    vbuf_append(&port, argv[2]);
    int fd = tcp_make_connection(argv[1], &port);
    vbuf_freeptr(&port);
    if (fd < 0) {
        printf("connect failed\n");
        return 3;
    }
    connector_t *connector = connector_create("mgmtlogon");
    connectorchild_t *cc = connectorchild_create(connector, 0);
    fd_fb_create(cc->FD, fd);
    BUFF *fb = fd_fb_get(cc->FD);
    int ok = 0;
    if (fb && qap_logon(fb, argv[3], argv[4]) == 0) {
        qap_oh_t oh;
        qap_oh_init(&oh, 8);
        int op = qap_read_operation(fb, &oh);
        const char *rc = op == QAP_OP_LOGON + QAP_OP_RESPONSE ? qap_oh_get(&oh, QAP_OPTION_RETCODE)
                                                              : nullptr;
        printf("logon %s\n", rc ? rc : "none");
        ok = rc && atoi(rc) == 0;
        qap_oh_destroy(&oh);
        int sent = qap_logoff(fb);
        printf("logoff %d %d\n", sent, sent == 0 ? qap_read_response(fb) : -1);
    } else {
        printf("logon not sent\n");
    }
    if (fb) {
        xbclose(fb);
        fd_fb_release(cc->FD, fb);
    }
    connectorchild_destroy(cc);
    connector_free(connector);
    qap_options_shutdown();
    list_clear_registrars();
    fflush(stdout);
    return ok ? 0 : 1;
}
