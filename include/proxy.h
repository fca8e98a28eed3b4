/* Session proxying: the pairing of a client session on an INCOMING
 * connector with sessions of OUTGOING connectors.
 *
 * Stand-in: of the module only the records' life cycle (proxyinfo_create,
 * proxyinfo_free, proxyentryinfo_create, proxyentryinfo_free,
 * proxyconfig_free), proxy_parse, connector_clearmyproxy and a
 * proxy_nextroutingtarget that pairs nothing are provided here, by
 * src/proxy.cpp; the pairing and relaying calls are declared for their
 * callers and come with the module's own issue. */
#ifndef ZORV_PROXY_H
#define ZORV_PROXY_H

#include "connector.h"
#include "proxytype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

proxyinfo_t *proxyinfo_create(void);
void proxyinfo_free(proxyinfo_t *info);
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
void proxyentryinfo_free(void *entryinfo);
/* frees a connector's proxy configuration with its entries */
void proxyconfig_free(proxyconfig_t *config);
/* A PROXY value: connector names separated by commas or blanks, and after
 * a "/" an option word ("LB" or "MULTI"); NULL for an empty text. Several
 * names without "LB" are taken in turn (PROXYCONFIG_ROUNDROBIN). */
proxyconfig_t *proxy_parse(const char *text);

/* empties the partner list: state PROXY_FREE, current -1, flag 0x100 clear */
void connector_clearmyproxy(connectorchild_t *cc);
int cc_getproxystate(connectorchild_t *cc);
void cc_setproxystate(connectorchild_t *cc, int state);
int cc_getproxyflags(connectorchild_t *cc);
int cc_setproxyflag(connectorchild_t *cc, int bits);
void cc_clearproxyflag(connectorchild_t *cc, int bits);

int connector_getproxyinstance(connectorchild_t *master);
int proxy_login(connectorchild_t *master, QE *qe, int trn, proxy_post_response_t callback);
int proxy_login_reply(connectorchild_t *slave, QE *qe, int fatal);
int proxy_logout(connectorchild_t *master, QE *qe, int trn, proxy_post_response_t callback);
int proxy_logout_reply(connectorchild_t *cc);
int proxy_disconnect_me(connectorchild_t *cc);
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *id);
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted);

ZORV_END_DECLS

#endif
