// The management tools' connection layer (see client.h): client.cfg, the
// connection to a server held in a connector of its own, and the log-on in
// the chosen protocol.
//
// The module also holds the null forms of the daemon's notifiers, flood
// filter, session state machine, concatenated-part routing and connector
// groups: a tool's connector is made by hand, never from a configuration,
// so it has none of them. Stands for notifier, flood, csm, csmstep,
// connectorgroup and cmr.
#include "client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

#include "cimd2.h"
#include "cmr.h"
#include "connector.h"
#include "connectorgroup.h"
#include "csm.h"
#include "deadline.h"
#include "flood.h"
#include "httpserver.h"
#include "list.h"
#include "log.h"
#include "memory.h"
#include "notifier.h"
#include "qap.h"
#include "qapio.h"
#include "queue.h"
#include "smpp.h"
#include "tcp.h"
#include "thread.h"
#include "ucp.h"
#include "util.h"
#include "vbuf.h"

// A tool defines get_options; the other programs of the tools' link set,
// which never call client_init, need not.
#pragma weak get_options

char *client_host = nullptr;
vbuf_t client_port = {};
char *client_username = nullptr;
char *client_password = nullptr;
int client_protocol = 0;
int quiet = 0;
connectorchild_t *client_cc = nullptr;
connectorthread_t *client_ct = nullptr;

namespace {

connector_t *client_connector = nullptr;

void say(const char *text)
{
    if (!quiet) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

// Why client.cfg could not be read ("" when it was), for the explanation a
// tool prints when the settings it needs are missing.
std::string config_path, config_problem;

// On standard error: the settings file looked for, what is wrong with it,
// and the options that give the settings instead.
void explain_settings(const char *problem)
{
    if (quiet)
        return;
    const char *tool = program_invocation_short_name;
    fprintf(stderr, "%s: %s %s.\n", tool, config_path.c_str(), problem);
    fprintf(stderr,
            "%s: the server and the account come from its HOST, PORT, USERNAME and PASSWORD lines "
            "(the file is read from ZORVDIR, default /etc/zorv), or from the options --host, "
            "--port, --username and --password.\n",
            tool);
    fflush(stderr);
}

// the settings lines the file lacks, for those still missing after the
// command line ("" when none)
std::string lacking_lines()
{
    std::string lines;
    auto lack = [&](bool missing, const char *key) {
        if (missing)
            lines += std::string(lines.empty() ? "" : ", ") + key;
    };
    lack(!client_host, "HOST");
    lack(client_port.len == 0, "PORT");
    lack(!client_username, "USERNAME");
    lack(!client_password, "PASSWORD");
    return lines;
}

// The management log-on: 0, or CLIENT_ERR_LOGON after its text.
int qap_client_logon(int *isadmin)
{
    BUFF *fb = fd_fb_get(client_cc->FD);
    if (!fb)
        return CLIENT_ERR_LOGON;
    // A LOGON that could not be written is no log-on: reporting success
    // would leave every later request to fail on a dead connection.
    if (qap_logon(fb, client_username, client_password) != 0) {
        fd_fb_release(client_cc->FD, fb);
        say("No response from server.\n");
        return CLIENT_ERR_LOGON;
    }
    qap_oh_t oh;
    qap_oh_init(&oh, 16);
    int op = qap_read_operation(fb, &oh);
    fd_fb_release(client_cc->FD, fb);
    if (op < 0) {
        qap_oh_destroy(&oh);
        say("No response from server.\n");
        return CLIENT_ERR_LOGON;
    }
    if (isadmin)
        *isadmin = qap_oh_getint(&oh, QAP_OPTION_ISADMIN, 0) & 1;
    int rc = qap_oh_getint(&oh, QAP_OPTION_RETCODE, 2);
    qap_oh_destroy(&oh);
    switch (rc) {
    case 0:
        return 0;
    case 3:
        say("Authentication failed.\n");
        break;
    case 10:
        say("No access to server.\n");
        break;
    case 16:
        say("Not enough credits.\n");
        break;
    default:
        say("Unknown error.\n");
        break;
    }
    return CLIENT_ERR_LOGON;
}

// The SMPP bind as a transceiver: 0, or CLIENT_ERR_LOGON after its text.
int smpp_client_bind()
{
    client_ct = connectorthread_create(client_cc, 0x3);
    ct_update(client_ct);
    if (smpp_op_bind(client_ct, SMPP_BIND_TRANSCEIVER, client_username, client_password) != 0) {
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    deadline_t d;
    deadline_init(50, &d);
    int rc = smpp_read_operation(client_cc, &op, &d);
    unsigned int id = op.header.command_id;
    int status = op.header.command_status;
    smpp_op_clear(&op);
    // only the answer to our bind tells whether we are bound
    if (rc != 0 || id != SMPP_BIND_TRANSCEIVER_RESP) {
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    if (status != 0) {
        say("Access to server denied.\n");
        return CLIENT_ERR_LOGON;
    }
    cc_setbindtype(client_cc, BINDTYPE_TRX);
    cc_setstate(client_cc, ZORVTHREADSTATE_BOUND);
    ct_update(client_ct);
    return 0;
}

// the settings a client connection of the protocol reads
void configure_connector(connector_t *c, int protocol)
{
    c->protocol = (protocol_t)protocol;
    c->type = CONNECTOR_TYPE_OUTGOING;
    connconf_t *d = connector_conf_begin(c);
    d->conntype = CONNECTOR_CONNTYPE_TCP;
    d->instances = 1;
    d->opsmaxoutstanding = d->opsmaxpending = 10;
    d->opsentexpires = 30;
    d->msgdelay = 0;
    if (protocol == PROTOCOL_SMPP) {
        d->interfaceversion = 34;
        d->mode = BINDTYPE_TRX;
        connector_option_add(c, QAP_OPTION_USERNAME, client_username);
        connector_option_add(c, QAP_OPTION_PASSWORD, client_password);
    }
    connector_conf_publish(c);
}

} // namespace

extern "C" {

void client_set(char **slot, const char *value)
{
    zorv_free(*slot);
    *slot = value ? xstrdup(value) : nullptr;
}

void client_set_port(const char *value)
{
    vbuf_freeptr(&client_port);
    vbuf_init0(&client_port);
    vbuf_append(&client_port, value);
}

int client_config_read(void)
{
    static const char fn[] = "client_config_read";
    char path[4096];
    snprintf(path, sizeof path, "%s/client.cfg", zorv_basedir());
    config_path = path;
    config_problem.clear();
    FILE *f = fopen(path, "re");
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (!f) {
        int e = errno;
        config_problem = e == ENOENT   ? "does not exist"
                         : e == EACCES ? "cannot be read (permission denied)"
                                       : std::string("cannot be read (") + strerror(e) + ")";
        xlog(XLOG_ERROR, "%s: could not open file `%s'\n", fn, path);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = 0;
        if (line[0] == '#' || n < 3)
            continue;
        char *eq = strchr(line, '=');
        if (!eq) {
            xlog(XLOG_WARNING, "missing '=' in file `%s' line %d\n", path, lineno);
            continue;
        }
        *eq = 0;
        const char *value = eq + 1;
        if (strcmp(line, "HOST") == 0)
            client_set(&client_host, value);
        else if (strcmp(line, "PORT") == 0)
            vbuf_append(&client_port, value);
        else if (strcmp(line, "USERNAME") == 0)
            client_set(&client_username, value);
        else if (strcmp(line, "PASSWORD") == 0)
            client_set(&client_password, value);
        else
            xlog(XLOG_WARNING, "Unknown keyword in file %s line %d: %s\n", path, lineno, line);
    }
    free(line);
    fclose(f);
    return 0;
}

int client_init(int argc, char **argv, int *isadmin)
{
    if (isadmin)
        *isadmin = 0;
    zorv_free(zorvdir);
    zorvdir = zorvdir_init();
    vbuf_freeptr(&client_port);
    vbuf_init0(&client_port);
    qap_init_options();
    // the command line goes over the file, and may do without it: --help,
    // or every setting given as an option
    bool read = client_config_read() == 0;
    int first = get_options ? get_options(argc, argv) : 1;
    if (first < 0) {
        say("Wrong arguments\n");
        return CLIENT_ERR_CONFIG;
    }
    const std::string lacking = lacking_lines();
    if (!read && !lacking.empty()) {
        explain_settings(config_problem.c_str());
        return CLIENT_ERR_CONFIG;
    }
    if (!lacking.empty())
        explain_settings(("has no " + lacking + " line" +
                          (lacking.find(',') != std::string::npos ? "s" : ""))
                             .c_str());
    if (!client_host) {
        say("Server host missing.\n");
        return CLIENT_ERR_HOST_MISSING;
    }
    if (client_port.len == 0) {
        say("Server port missing.\n");
        return CLIENT_ERR_HOST_MISSING;
    }
    if (!client_username || !client_password) {
        say("Username and password must be specified.\n");
        return CLIENT_ERR_LOGIN_MISSING;
    }
    if (client_protocol == 0)
        client_protocol = PROTOCOL_QAP;
    switch (client_protocol) {
    case PROTOCOL_QAP:
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        break;
    default:
        say("Protocol not supported.\n");
        return CLIENT_ERR_PROTOCOL;
    }
    int fd = tcp_make_connection(client_host, &client_port);
    if (fd < 0) {
        int e = errno;
        if (!quiet) {
            printf("Could not connect to server, errno=%d.\n", e);
            if (e == ECONNREFUSED)
                printf("Is it running and does it have a connector for me?\n");
            fflush(stdout);
        }
        return CLIENT_ERR_CONNECT;
    }
    client_connector = connector_create("client");
    if (client_protocol == PROTOCOL_UCP)
        ucp_func_setup(client_connector);
    else if (client_protocol == PROTOCOL_CIMD2)
        cimd2_func_setup(client_connector);
    else if (client_protocol == PROTOCOL_SMPP)
        smpp_func_setup(client_connector);
    configure_connector(client_connector, client_protocol);
    client_cc = connectorchild_create(client_connector, 0);
    if (client_protocol == PROTOCOL_SMPP)
        client_cc->interfaceversion = 34;
    if (client_connector->func_trninfo_init)
        client_connector->func_trninfo_init(client_cc);
    fd_fb_create(client_cc->FD, fd);
    if (client_protocol == PROTOCOL_QAP) {
        int rc = qap_client_logon(isadmin);
        return rc != 0 ? rc : first;
    }
    // the framework writes only on a session that is up: connected now,
    // bound once the SMPP bind is answered
    cc_setstate(client_cc, ZORVTHREADSTATE_CONNECTED);
    if (client_protocol == PROTOCOL_SMPP) {
        int rc = smpp_client_bind();
        if (rc != 0)
            return rc;
    }
    return first;
}

int client_exit(BUFF *fb)
{
    if (client_protocol == PROTOCOL_QAP && fb && fb_isvalid(fb) && qap_logoff(fb) == 0)
        qap_read_response(fb);
    if (client_protocol == PROTOCOL_SMPP && client_ct && smpp_op_unbind(client_ct) == 0) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        deadline_t d;
        deadline_init(50, &d);
        smpp_read_operation(client_cc, &op, &d);
        smpp_op_clear(&op);
    }
    if (client_ct) {
        connectorthread_free(client_ct);
        client_ct = nullptr;
    }
    if (client_cc) {
        if (fb)
            fd_fb_release(client_cc->FD, fb);
        // the owner's reference goes with one taken for the close: the
        // last release closes the socket
        BUFF *own = fd_fb_get_for_close(client_cc->FD);
        if (own) {
            fd_fb_release(client_cc->FD, own);
            fd_fb_release(client_cc->FD, own);
        }
        connectorchild_destroy(client_cc);
        client_cc = nullptr;
    }
    connector_pins_drop();
    if (client_connector) {
        connector_free(client_connector);
        client_connector = nullptr;
    }
    zorv_free(zorvdir);
    zorvdir = nullptr;
    qap_options_shutdown();
    list_clear_registrars();
    zorv_free(client_host);
    client_host = nullptr;
    zorv_free(client_username);
    client_username = nullptr;
    zorv_free(client_password);
    client_password = nullptr;
    vbuf_freeptr(&client_port);
    return 0;
}

} // extern "C"

#include "queue.h"

extern "C" {

notifiers_t *notifier_create_from_list(const pbuf_t *)
{
    return nullptr;
}
void notifier_free(notifiers_t *) {}
void notify_state_change(struct connectorchild_t *, int) {}
void notify_queue_size(struct connectorchild_t *) {}
void notify_flood(struct connectorchild_t *, const char *) {}

flood_t *flood_from_string(const char *)
{
    return nullptr;
}
void flood_free(flood_t *flood)
{
    zorv_free(flood);
}
// 0: no flooding
int flood_isok(struct connectorchild_t *, QE *, time_t)
{
    return 0;
}

csm_t *csm_create(zorvcond_t *)
{
    return nullptr;
}
void csm_free(csm_t *csm)
{
    zorv_free(csm);
}
int csm_handle_event(csm_t *, csm_event_t, void *)
{
    return 0;
}

connector_t *connector_get_routing_target(const char *, QE *, int *)
{
    return nullptr;
}
int connectorgroup_create_all(dynconf3_t *, int)
{
    return 0;
}
connectorgroup_t *connectorgroup_get(const char *)
{
    return nullptr;
}
void connectorgroup_foreach(connectorgroup_func_t, void *) {}
int qap_gengroupinfo(connectorthread_t *, qap_oh_t *)
{
    return 0;
}

struct connector_t *cmr_route(struct connectorchild_t *, QE *)
{
    return nullptr;
}
void cmr_add(QE *, struct connector_t *, struct connector_t *) {}

// the tools serve no HTTP connection
int http_server(struct connectorthread_t *)
{
    return 0;
}
int http_read_request_and_process(struct connectorthread_t *, const struct deadline_t *)
{
    return -2;
}

// The report message is owned by the call: dropped, as no look-up waits.
void hlrlookup_reply(struct connectorchild_t *, QE *qe)
{
    qe_free(qe);
}

} // extern "C"
