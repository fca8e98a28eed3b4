// The connector framework as the file and test tools see it: they run no
// connector, so every call finds nothing and changes nothing, but the
// names of protocols, states and connector types are there for their
// output.
#include "connector.h"
#include "connectoraddr.h"
#include "connectorconnect.h"
#include "connectorgroup.h"
#include "connectorout.h"
#include "connectorplugin.h"
#include "connectorutil.h"
#include "dlr.h"
#include "memory.h"

namespace {

// by protocol number; the daemon's own table names protocol 0 "NONE"
const char *const protocol_names[] = {
    "UNK",  "QAP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "YXE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",  "CMG", "DLL",  "ROUTE",
};
const int nprotocols = (int)(sizeof protocol_names / sizeof protocol_names[0]);

// by thread state
const char *const state_names[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
const int nstates = (int)(sizeof state_names / sizeof state_names[0]);

} // namespace

extern "C" {

// A number outside the table (no caller passes one) is "UNK" or "", never
// a read past the table.
const char *connector_getprotocolstr(int protocol)
{
    return protocol >= 0 && protocol < nprotocols ? protocol_names[protocol] : "UNK";
}
const char *connector_getstatestr(int state)
{
    return state >= 0 && state < nstates ? state_names[state] : "";
}
const char *connector_gettypestr(int type)
{
    return type == 1 ? "IN" : type == 2 ? "OUT" : "UNK";
}

const char *connector_name(const connector_t *connector)
{
    return connector ? connector->name : nullptr;
}
// A tool's connector holds nothing but its name: the URL handlers belong
// to a configuration block, which no tool builds.
void connector_clear(connector_t *connector, int)
{
    if (!connector)
        return;
    zorv_free(connector->name);
    zorv_free(connector);
}

int connector_dlrvalue(connectorchild_t *, QE *, const char *, const char *)
{
    return 0;
}
const char *connector_option_get(const connector_t *, int)
{
    return nullptr;
}
const char *connector_option_get2(const connector_t *, int, int *len)
{
    if (len)
        *len = 0;
    return nullptr;
}
int connector_option_getint(const connector_t *, int, int defval)
{
    return defval;
}
int connector_getaddrton(connector_t *, const QE *, int, int, const char *)
{
    return 0;
}
int connector_shouldterminate(connectorchild_t *)
{
    return 0;
}
void dlr_free(dlr_t *) {}
void dlr_setsubmitted_or_fake(struct connectorchild_t *, QE *, const char *, const char *) {}
connectorchild_t *connector_getmyproxycc(connectorchild_t *)
{
    return nullptr;
}
// 1: every per-object line passes its object's own check; the logger then
// applies its one level
int connector_logcheck(const connector_t *, int)
{
    return 1;
}
int connectorchild_logcheck(const connectorchild_t *, int)
{
    return 1;
}
void connector_log(int, connector_event_t, connectorchild_t *, logdata_t *) {}
logdata_t *logdata_create2(int, int, const char *)
{
    return nullptr;
}
int connector_uses_xauth(connector_t *)
{
    return 0;
}
int connector_checkrefresh(connectorchild_t *, int)
{
    return 0;
}
int connector_getflags(connector_t *, int)
{
    return 0;
}
int connector_get_vp(connector_t *, const QE *)
{
    return 0;
}
void connectorgroup_foreach(connectorgroup_func_t, void *) {}
int connector_call_single_plugin(connectorchild_t *, pluginusage_t *, int, QE *,
                                 pluginresponse_t **)
{
    return 0;
}

} // extern "C"
