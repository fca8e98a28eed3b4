/* Connectors and their instances.
 *
 * A connector is one configured end point: one CONNECTOR section, one
 * protocol, one direction. It runs instances (one session and worker thread
 * each) plus a dummy instance numbered -1 that stands for the connector in
 * connector-wide work and never has a thread.
 *
 * Configuration runs (connector_createall) read the snapshot's CONNECTOR
 * sections on the thread of start-up or refresh while instance threads,
 * readers and the refreshing session keep running: every section is built
 * into a draft and published whole, or dropped whole when it fails, and a
 * connector is marked removed only when its section is gone from the
 * snapshot.
 *
 * Configured values and run-time state are kept apart:
 *
 * - Everything a configuration run rebuilds lives in one configuration
 *   block (connconf_t). A run fills a fresh block aside (the draft) and
 *   publishes it by swapping the connector's reference-counted holder; a
 *   published block is never changed again. A thread pins the block it
 *   reads, and the accessors of this module read the calling thread's pinned
 *   block, so the values and pointers they return stay valid until the pin
 *   is renewed or dropped. The release of a retired block's last pin frees
 *   every value it holds.
 * - Run-time state (queues, instances, locks, statistics, the session
 *   table, holduntil, the flag words) stays in connector_t.
 *
 * Pins. An instance thread keeps its pin in its session context
 * (connectorthread_t.pin) and renews it at each context update and safe
 * point; renewing a pin whose block is still current costs one atomic read.
 * Other threads (management requests, route workers, the expiry sweep) pin
 * for one request, or let the accessors pin implicitly and drop those pins
 * with connector_pins_drop at the end of the request. Pins are dropped
 * before idle waits, so that a retired block does not outlive a refresh by
 * the length of a wait. A pin belongs to the thread that took it.
 *
 * Locks and their order:
 * - the registry lock (connector_tree and connectors): a writer-preferring
 *   read-write lock whose readers do not exclude each other; nothing is
 *   called back while it is held;
 * - an instance's userlock (a plain mutex), then the account's lock, then
 *   the connector's sessions_lock;
 * - threadlock, registerlock and trnlock guard a few instructions: nothing
 *   is logged, locked or waited for while one is held;
 * - flaglock guards the three flag words; they are written only under it
 *   and with atomic stores, so that a single word may also be read with an
 *   atomic load without the lock (connector_get_all_flags takes the lock
 *   for a consistent triple). A configuration run publishes the words and
 *   swaps the block under it (flaglock, then conf_lock), so a reader that
 *   pins under flaglock sees the words and the block of one run;
 * - refreshlock (one per instance) is held by the refreshing thread from
 *   connector_lockall to connector_unlockall; a paused thread blocks on it
 *   at its safe point holding no other lock of this module;
 * - an INCOMING connector's yield_lock before its lock (the accept
 *   leadership), both held only by a registration (connectorthread.h);
 * - childlock guards children, deathrow and current_instances; walks over
 *   the instances work on a snapshot and call out with no lock held (the
 *   aggregate state counts in place under it and takes no other lock).
 */
#ifndef ZORV_CONNECTOR_H
#define ZORV_CONNECTOR_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>
#include <tcutil.h>

#include "cond.h"
#include "confutils.h"
#include "io.h"
#include "list.h"
#include "log.h"
#include "mutex.h"
#include "pbuf.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "refcount.h"
#include "tcp.h"
#include "thread.h"
#include "tree.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* ---- protocols, directions, bind types ------------------------------------ */

typedef enum protocol_t {
    PROTOCOL_NONE = 0,
    PROTOCOL_QAP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_YXE = 11,
    /* 12 has a name ("cdr") and no enumerator */
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20,
} protocol_t;
#define PROTOCOL_COUNT 21

typedef enum subprotocol_t {
    SUBPROTOCOL_DEFAULT = 0,
    SUBPROTOCOL_MOBILEWAY = 1,
    SUBPROTOCOL_SWAPCOM = 2,
    SUBPROTOCOL_TMOBILE = 3,
    SUBPROTOCOL_SMSCI = 4,
    SUBPROTOCOL_PPG = 5,
    SUBPROTOCOL_DYNAMIC = 6,
    SUBPROTOCOL_SYNIVERSE_HLR = 7,
    SUBPROTOCOL_TYNTEC_HLR = 8,
    SUBPROTOCOL_JSON = 9,
} subprotocol_t;

/* connector_t.type */
#define CONNECTOR_TYPE_INCOMING 1 /* we are the server; peers log in */
#define CONNECTOR_TYPE_OUTGOING 2 /* we connect out */

/* connconf_t.conntype */
#define CONNECTOR_CONNTYPE_TCP 1
#define CONNECTOR_CONNTYPE_MODEM 2

/* an int, so that it can hold BINDTYPE_NONE */
typedef int bindtype_t;
enum {
    BINDTYPE_INVALID = 0,
    BINDTYPE_TX = 1,
    BINDTYPE_RX = 2,
    BINDTYPE_TRX = 3,
};
/* an instance's bind type before its first bind */
#define BINDTYPE_NONE (-1)

/* Result codes of the framework; the protocol modules turn them into their
 * own reply codes. */
typedef enum connector_rc_t {
    CONNECTOR_RC_PROXY_ENDING = 10,   /* the proxied session is ending */
    CONNECTOR_RC_INVALID_DATA = 11,   /* invalid message data */
    CONNECTOR_RC_INVALID_UDH = 15,    /* invalid user-data header, or no room for text after it */
    CONNECTOR_RC_NO_CREDIT = 16,      /* not enough credits */
    CONNECTOR_RC_LIMIT = 17,          /* total queue size, report records, every group member full */
    CONNECTOR_RC_TOO_MANY_PARTS = 18, /* more parts than LONGMESSAGE with LONGMODE REJECT */
    CONNECTOR_RC_VP_OVER = 19,        /* validity period already over */
    CONNECTOR_RC_NO_ROUTE = 20,       /* no valid route */
} connector_rc_t;

/* ---- flag words ------------------------------------------------------------- */

/* the top bit of a 32-bit int word */
#define CONN_FLAG_TOPBIT (-0x7fffffff - 1)

/* flag word 0 (connector_t.flags) with the key that sets each bit */
#define CONN_F_MX 0x1                          /* ADDRESS "MX"/"#MX": mail-exchanger delivery */
#define CONN_F_IGNOREMAXTOTALQUEUESIZE 0x2     /* IGNOREMAXTOTALQUEUESIZE */
#define CONN_F_PRESERVESAR 0x4                 /* PRESERVESAR */
#define CONN_F_UDHVIAOPTIONAL 0x8              /* UDHVIAOPTIONAL; also CDMA */
#define CONN_F_CDMA 0x10                       /* CDMA (with 0x8) */
#define CONN_F_SUPPRESS_ZORVHEADERS 0x20       /* SUPPRESS_ZORVHEADERS */
#define CONN_F_MTBILLING 0x40                  /* MTBILLING */
#define CONN_F_NOUSERMESSAGEREFERENCE 0x80     /* NOUSERMESSAGEREFERENCE */
#define CONN_F_DLRIGNOREKEYWORD 0x100          /* DLRIGNOREKEYWORD */
#define CONN_F_STATIC 0x200                    /* STATIC */
#define CONN_F_NOBINARYMAPPING 0x400           /* NOBINARYMAPPING; cleared by BINARYMAPPING */
#define CONN_F_NOUCS2MAPPING 0x800             /* NOUCS2MAPPING; cleared by UCS2MAPPING */
#define CONN_F_USESENDER 0x1000                /* USESENDER */
#define CONN_F_USESUBJECT 0x2000               /* USESUBJECT */
#define CONN_F_USEPRIORITY 0x4000              /* USEPRIORITY */
#define CONN_F_USEDELTIME 0x8000               /* USEDELTIME: the connector holds entries
                                                * until their delivery time and passes
                                                * no delivery time on */
#define CONN_F_NODLR 0x10000                   /* NODLR */
#define CONN_F_CMR 0x20000                     /* CMR; also PROXY, PROXYRAW */
#define CONN_F_FORCECLOSE 0x40000              /* FORCECLOSE */
#define CONN_F_HOLD 0x80000                    /* on hold (administrative) */
#define CONN_F_GSMNOSCA 0x100000               /* GSMNOSCA */
#define CONN_F_PDULOG 0x200000                 /* PDULOG */
#define CONN_F_HEXID 0x400000                  /* HEXID; SMPP INTERFACEVERSION <= 33 */
#define CONN_F_ALLOWROUTE 0x800000             /* ALLOWROUTE; always for QAP */
#define CONN_F_AUTOMATICTONNPI 0x1000000       /* AUTOMATICTONNPI */
#define CONN_F_USESUBUNIT 0x2000000            /* USESUBUNIT */
#define CONN_F_SOURCEADDR_GSM 0x4000000        /* SOURCEADDR_GSM */
#define CONN_F_REJECT_EMPTY 0x8000000          /* REJECT_EMPTY */
#define CONN_F_REVDLR 0x10000000               /* REVDLR */
#define CONN_F_REVDLR_IN 0x20000000            /* REVDLR_IN */
#define CONN_F_DSN 0x40000000                  /* DSN */
#define CONN_F_SYSTEM_OPTIONS CONN_FLAG_TOPBIT /* SYSTEM_OPTIONS */
/* a configuration run starts the word from this, plus the kept bits */
#define CONN_F_RESET 0xC00
#define CONN_F_KEPT CONN_F_HOLD

/* flag word 1 (connector_t.flags2) */
#define CONN_F2_USE_RESPONSE 0x1               /* USE_RESPONSE */
#define CONN_F2_DLR_ERR_HEX 0x2                /* DLR_ERR_HEX */
#define CONN_F2_USE_DCS4_FOR_8BIT 0x4          /* USE_DCS4_FOR_8BIT */
#define CONN_F2_RELATIVE_VP 0x8                /* RELATIVE_VP; always first for CIMD2 */
#define CONN_F2_NOCHARGEFAILED 0x10            /* NOCHARGEFAILED */
#define CONN_F2_CHARCODE_CONVERT 0x20          /* text conversion on */
#define CONN_F2_HEXID 0x40                     /* HEXID; SMPP INTERFACEVERSION <= 33 */
#define CONN_F2_ROUTEWORKER 0x80               /* a plugin has a before-route hook */
#define CONN_F2_MERGE 0x100                    /* MERGE */
#define CONN_F2_SPLIT 0x200                    /* SPLIT */
#define CONN_F2_CLOSING 0x400                  /* removed from the configuration, or shutting down */
#define CONN_F2_SAVE_SMSCIDS_IN 0x800          /* SAVE_SMSCIDS_IN */
#define CONN_F2_ACISIONMODE 0x1000             /* ACISIONMODE */
#define CONN_F2_PRE_SPLIT 0x2000               /* PRE_SPLIT */
#define CONN_F2_CDMA_NO_PORTS 0x4000           /* CDMA_NO_PORTS */
#define CONN_F2_DLR_SUPPORT 0x8000             /* delivery reports supported; DLR_SUPPORT */
#define CONN_F2_FAILOVER_ALL_TO_SELF 0x10000   /* FAILOVER_ALL_TO_SELF */
#define CONN_F2_INTERFACEVERSION 0x40000       /* SMPP INTERFACEVERSION given */
#define CONN_F2_SET_DLR_TEXT 0x80000           /* SET_DLR_TEXT */
#define CONN_F2_SAVE_SMSCIDS_OUT 0x100000      /* SAVE_SMSCIDS_OUT, SAVE_SMSCIDS */
#define CONN_F2_SUPPRESS_FAKE_DLR 0x200000     /* SUPPRESS_FAKE_DLR */
#define CONN_F2_SOURCEADDR_IN_DLR 0x400000     /* SOURCEADDR_IN_DLR */
#define CONN_F2_ALLOW_CUSTOM_OPTIONS_IN 0x800000 /* ALLOW_CUSTOM_OPTIONS_IN; always first for SMPP */
#define CONN_F2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000 /* ALLOW_CUSTOM_OPTIONS_OUT; first for SMPP, YXE */
#define CONN_F2_BLOCKED 0x2000000              /* blocked by an operator (administrative) */
#define CONN_F2_PDULOGDB 0x4000000             /* PDULOGDB */
#define CONN_F2_WINDOWSIZE_AUTO 0x8000000      /* WINDOWSIZE "auto" */
#define CONN_F2_REROUTE_ON_FAIL 0x10000000     /* REROUTE_ON_FAIL */
#define CONN_F2_ALLOW_INJECT_DLR 0x20000000    /* ALLOW_INJECT_DLR */
#define CONN_F2_DISABLE_UCS2_DOWNGRADE 0x40000000 /* DISABLE_UCS2_DOWNGRADE */
#define CONN_F2_DLR_IGNORE_RECEIPTED_MESSAGE_ID CONN_FLAG_TOPBIT /* DLR_IGNORE_RECEIPTED_MESSAGE_ID */
#define CONN_F2_RESET 0x400000
#define CONN_F2_KEPT CONN_F2_BLOCKED

/* flag word 2 (connector_t.flags3) */
#define CONN_F3_CHARGE_SENT_PDUS 0x1           /* CHARGE_SENT_PDUS */
#define CONN_F3_CSM 0x4                        /* CSM: per-session state machine */
#define CONN_F3_DLL_IGNORE_TRANSPORT_STATUS 0x8 /* DLL_IGNORE_TRANSPORT_STATUS */
#define CONN_F3_ENABLE_MESSAGEOPTION 0x10      /* ENABLE_MESSAGEOPTION */
#define CONN_F3_GSMNOSCA_IN 0x20               /* GSMNOSCA_IN */
#define CONN_F3_ALLOW_QPRIORITY 0x40           /* ALLOW_QPRIORITY */
#define CONN_F3_NO_DISCONNECT_ON_EXPIRE 0x100  /* NO_DISCONNECT_ON_EXPIRE */
#define CONN_F3_MERGE_IN 0x200                 /* MERGE_IN */
#define CONN_F3_DLR_TO_SAME_IP 0x400           /* DLR_TO_SAME_IP */
#define CONN_F3_CACHE_USER_READS 0x800         /* CACHE_USER_READS */
#define CONN_F3_BATCH_USER_UPDATES 0x1000      /* BATCH_USER_UPDATES */
#define CONN_F3_ALLOW_MULTIPLE_RECIPIENTS 0x2000 /* ALLOW_MULTIPLE_RECIPIENTS */
#define CONN_F3_ENABLE_MESSAGEBODY 0x4000      /* ENABLE_MESSAGEBODY */
#define CONN_F3_ENABLE_UCS2_UPGRADE 0x8000     /* ENABLE_UCS2_UPGRADE */
#define CONN_F3_RELATIVE_DELTIME 0x10000       /* RELATIVE_DELTIME */
#define CONN_F3_LOG_NAMES 0x20000              /* LOG_NAMES */
#define CONN_F3_TLS_CONNECT 0x40000            /* TLS from the start (SMTP port 465) */
#define CONN_F3_STARTTLS 0x80000               /* STARTTLS (SMTP port 587) */
#define CONN_F3_RESET 0x20
#define CONN_F3_KEPT (CONN_F3_CSM | CONN_F3_TLS_CONNECT | CONN_F3_STARTTLS)

/* the instance flag word (connectorchild_t.flags) */
#define CC_F_DELIVER_ONE 0x1          /* deliver one waiting message */
#define CC_F_DELIVER_ALL 0x2          /* deliver all waiting messages */
#define CC_F_BOUNCE 0x4               /* end the session and start again */
#define CC_F_ABORT 0x8                /* abort the connection now */
#define CC_F_CLOSE_AFTER_REPLIES 0x10 /* close once the pending replies are written */
#define CC_F_PARKED 0x20              /* parked by the reconfiguration pause */
#define CC_F_UNCONFIRMED 0x40         /* new connection not yet confirmed by a read */
#define CC_F_CLOSING 0x80             /* closing: not free for a pairing until the close is done */
#define CC_F_FAILED 0x100             /* failure recorded by the reader thread */
#define CC_F_WAIT_LEADER 0x200        /* waiting for the listening leadership */
#define CC_F_TERMINATE 0x400          /* terminate */
#define CC_F_PAUSE_WORKER 0x800       /* reconfiguration pause requested for the worker */
#define CC_F_PAUSE_READER 0x1000      /* ... for the reader */
#define CC_F_PAUSED_WORKER 0x2000     /* pause acknowledged by the worker */
#define CC_F_PAUSED_READER 0x4000     /* ... by the reader */
#define CC_F_LINGER 0x8000            /* closing lingering: answers out first (connectorserver.h) */
#define CC_F_LINGER_READ 0x10000      /* ... the reader takes no more requests */
#define CC_F_LINGER_SHUT 0x20000      /* ... every answer written, the write side shut */
#define CC_F_OWN_CLOSE 0x40000        /* closed by the gateway itself: a refresh or a stop */

/* aggregate connector state additions (connector_getstate) */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_BLOCKED 0x1000

/* ---- neighbours known by name ----------------------------------------------- */

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct connectorthread_t connectorthread_t;
typedef struct connconf_t connconf_t;
typedef struct qepdu_t qepdu_t;
typedef struct proxyconfig_t proxyconfig_t;
typedef struct proxyinfo_t proxyinfo_t;
typedef struct csm_t csm_t;
typedef struct cc_windowsize_t cc_windowsize_t;
typedef struct error_filter_t error_filter_t;
typedef struct sslinfo_t sslinfo_t;
typedef struct url_t url_t;
typedef struct domaininfo_t domaininfo_t;
typedef struct accessuser_t accessuser_t;
typedef struct accessuser_holder_t accessuser_holder_t;
typedef struct acl_t acl_t;
typedef struct routelist_t routelist_t;
typedef struct filterlist_t filterlist_t;
typedef struct satpool_t satpool_t;
typedef struct notifiers_t notifiers_t;
typedef struct qstats_t qstats_t;
typedef struct mapping_t mapping_t;
typedef struct sublist_t sublist_t;
typedef struct map_t map_t;
typedef struct throttle_t throttle_t;
typedef struct flood_t flood_t;
typedef struct http_pluginconfig_t http_pluginconfig_t;
struct dll_encoder_arg_t;
struct pcre2_real_code_8;

/* connector_event_t: events of the connector event log */
typedef enum connector_event_t {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15,
} connector_event_t;

/* The driver table of a library-driven connector, filled when its library
 * is bound. The library entry points are called with these arguments. */
typedef int (*dll_encoder_t)(connectorchild_t *cc, struct dll_encoder_arg_t *arg);
#define DLL_FUNCNO_LAST 40
typedef struct protodriver_t {
    int flags; /* the library's driver_setup result; 0x1: own transport */
    unsigned char funcexists[DLL_FUNCNO_LAST];
    int (*shutdown)(connector_t *connector);
    int (*init)(connectorchild_t *cc);
    int (*func_free)(connectorchild_t *cc);
    dll_encoder_t encodelogin, encodemessage, encodepoll, encodelogout;
    int (*setmessagestatus)(connectorchild_t *cc, void *message, int status);
    dll_encoder_t setmessagestatus2;
    int (*transport_init)(connectorchild_t *cc);
    int (*transport_free)(connectorchild_t *cc);
    int (*write)(connectorchild_t *cc, vbuf_t *vbuf);
    int (*read)(connectorchild_t *cc, vbuf_t *vbuf, int *forceclose, int *error);
    dll_encoder_t write2, read2;
} protodriver_t;

/* protodriver_t.funcexists indexes; below 26 the plugin hook numbers */
#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39
/* driver_setup's flags: the library brings its own transport functions */
#define DLL_FLAG_OWN_TRANSPORT 0x1
/* the library's required entry point "driver_setup": returns the flags */
typedef int (*dll_driver_setup_t)(const char *config, connector_t *connector);

/* One prefix replacement: oldstr becomes newstr. */
typedef struct replace_t {
    vbuf_t oldstr;
    vbuf_t newstr;
} replace_t;

/* Default and forced addresses of a connector, indexed by
 * CONN_ADDR_FORCED/DEFAULT + SOURCE/DEST + IN/OUT. */
#define CONN_ADDR_DEFAULT 0
#define CONN_ADDR_FORCED 4
#define CONN_ADDR_SOURCE 0
#define CONN_ADDR_DEST 2
#define CONN_ADDR_OUT 0
#define CONN_ADDR_IN 1
#define CONN_ADDR_COUNT 8
typedef struct addressinfo_t {
    int ton; /* -1 none */
    int npi; /* -1 none */
    char *address; /* owned; NULL none */
} addressinfo_t;

/* "not set" of the integer settings that use the integer minimum */
#define CONN_UNSET CONN_FLAG_TOPBIT

/* ---- the configuration block -------------------------------------------------- */

/* Everything a configuration run sets up for a connector. Built as a draft,
 * published, and never changed afterwards; freed when the last pin of a
 * retired block goes. Owned members are released with the block. */
struct connconf_t {
    connector_t *connector; /* the connector it belongs to (not owned) */
    char *name;             /* copy of the connector's name, for the block's own logs */
    protocol_t protocol;    /* the connector's protocol */
    time_t refreshat;       /* program clock of the run that built it */
    int conntype;           /* CONNECTOR_CONNTYPE_ */
    url_t *full_url;        /* parsed ADDRESS; an INCOMING connector keeps the address of
                             * its first creation (address holds its text) */
    rotate_params_t rotate_params; /* the connector's own rotation (ROTATELOGS) */

    /* instances, sessions, timing */
    int instances, persistent_instances;
    int logmessage, logdb_mask;
    int keepalive, idletimeout, pollreceive, mode;
    int delayfirstmessage, msgdelay, waitbeforeconnect, waitdelay;
    int modem_bps, simulate, first_trn, messages_per_request;
    /* window and retries */
    int opsmaxpending, opsmaxoutstanding, opsmaxexpired, opsmaxpersession, opsentexpires;
    int retrytime, qemaxtries, maxfailedconnects, maxfailedsleep;
    int error_limit_interval, error_limit_maxcount;
    /* queues and routing */
    int maxqueuesize, maxqueuesize_soft, qpriority;
    routelist_t *routelist, *redirect_routelist; /* shared lists, not owned */
    /* protocol values */
    int interfaceversion, tls, prefixlength, smscop, replace_if_present;
    int ucp_default_nt, billing_prefix, smpp_ussd_service_op, esmclass_clearmask;
    int smpp_key_for_mnc, smpp_key_for_mcc, smpp_key_for_mncmcc, smpp_key_for_msc,
        smpp_key_for_imsi;
    /* text and data coding */
    int default_charcode_text_in, default_charcode_text_in_soft, default_charcode_text_out;
    int force_charcode, supported_output_encodings, force_dcs, force_dcs_text;
    int dcs_for_ia5, dcs_for_latin1, mms_charcode;
    /* message handling */
    int default_msgtype, destport_in, sourceport_in;
    int messagelength, longmessage, longmode, maxmessagelength;
    int default_vp, force_vp, max_vp; /* default_vp, force_vp: CONN_UNSET when not set */
    int default_dlr_in, default_dlr_out, force_dlr_in, force_dlr_out;
    int dlr_expires_status, dlrminmatchlength, dlr_idstrip, dlr_text_format;
    /* automatic TON/NPI: short code, alphanumeric, default */
    int autotonnpi_shortcode_ton, autotonnpi_shortcode_npi;
    int autotonnpi_alphanumeric_ton, autotonnpi_alphanumeric_npi;
    int autotonnpi_default_ton, autotonnpi_default_npi;

    /* strings, owned, NULL when not set */
    char *address, *addressrange, *authpassword, *authusername, *copy_to;
    char *gsmstore, *host_obsolete, *urlhost, *url, *vasid, *vaspid, *initstring;
    char *masqkey, *mimeboundary, *modem, *note, *parsemessage, *quotedsubject;
    char *redirect, *separator, *failover, *failover_all, *subaddress, *xauth;
    char *waitfor, *tz, *dynamic_dlr_route, *interfaceversion_str, *messageid_prefix;
    char *dlr_failover, *dbprofile_name, *prompt;
    /* the Host header of HTTP requests to the address (urlhost, and its
     * port when not the scheme's default) */
    char *hostheader;

    /* option keys with a member of their own; NULL when not set */
    vbuf_t *route, *default_protocolid, *force_protocolid;
    /* default and forced message options */
    qap_oh_t oh_default, oh_forced;
    addressinfo_t addressinfo[CONN_ADDR_COUNT];

    /* lists and tables, owned */
    accessuser_holder_t *users;
    acl_t *aclblack, *aclwhite;
    pbuf_t *replacements, *replacements_in, *replacements_source, *replacements_source_in;
    list_t *retryscheme;       /* retry rules */
    pbuf_t *localdomains;      /* strings */
    pbuf_t *localips, *aah;    /* IP ranges */
    pbuf_t *chargefields;      /* strings */
    filterlist_t *charges;     /* shared charge list, not owned */
    pbuf_t *plugins;           /* plugin usages */
    pbuf_t *urlhandlers;       /* URL handler configurations */
    satpool_t *satpool_create, *satpool_create_in;    /* not owned */
    pbuf_t *satpool_lookup, *satpool_lookup_in;       /* elements not owned */
    mapping_t *mapping;
    throttle_t *throttle;
    sublist_t *regexp_message, *regexp_keyword, *regexp_sourceaddr, *regexp_destaddr,
        *regexp_sourceaddr_in, *regexp_destaddr_in;
    struct pcre2_real_code_8 *wap_regexp_in, *wap_regexp_in_utf8, *valid_destaddr_in;
    proxyconfig_t *proxies;
    map_t *ucp_to_smpp_map, *smpp_to_ucp_ec_map; /* code maps of the UCP and SMPP modules */
    void *protomaps;                             /* further protocol code maps */
    map_t *smpp_nec_to_ucp_map, *merr_to_mers_map; /* the UCP module's own code maps */
    http_pluginconfig_t *perlinfo;               /* script driver's configuration */
    void *dllhandle;                             /* driver library */
    void *dllconfig;
    protodriver_t *protodriver;                  /* owned */
    map_t *errorcode_map;
    sslinfo_t *sslinfo;
    notifiers_t *notifiers;
    flood_t *flood_filter;
};

/* ---- connector -------------------------------------------------------------------- */

typedef int (*connector_func_ct_t)(connectorthread_t *ct);

struct connector_t {
    int current_instances; /* under childlock */
    int dlr_loglevel;      /* written under log_lock, read atomically */
    int flags;             /* flag word 0, under flaglock */
    int flags2;            /* flag word 1, under flaglock */
    int inuse;             /* sessions counted in use, under registerlock */
    int loglevel;          /* written under log_lock, read atomically */
    int maxinuse;          /* under registerlock */
    protocol_t protocol;   /* fixed at first creation */
    subprotocol_t subprotocol;
    int type;              /* CONNECTOR_TYPE_; fixed at first creation */
    int protocol_tls;      /* the PROTOCOL keyword asks for TLS ("UCPS"); fixed at first
                            * creation, so that every run asks again */
    char *name;            /* unique; key of the registry */
    connectorchild_t *dummychild; /* instance -1, owned */
    fdinfo_t fd;           /* listening sockets of an INCOMING connector */
    list_t *queue;         /* entries (AVL by queue order) */
    list_t *unrouted;      /* entries waiting for the route worker; NULL until used */
    mutex_t *childlock;    /* children, deathrow, current_instances; made at the first thread start */
    mutex_t *flaglock;     /* the three flag words; a configuration run's publication
                            * stores them and swaps the block under it (flaglock,
                            * then conf_lock) */
    mutex_t *lock;         /* listening leadership of an INCOMING connector */
    mutex_t *mergelock;    /* merging of outgoing parts */
    mutex_t *queuelock;    /* queues tree and queue */
    mutex_t *queuesizelock;
    mutex_t *registerlock; /* inuse, maxinuse */
    mutex_t *reroutelock;  /* holduntil, rerouting */
    pbuf_t *children;      /* live instances by number; NULL slots are holes */
    pbuf_t *deathrow;      /* ended instances, owned */
    unsigned wake_next;    /* where an enqueue's search for an idle instance starts; atomic */
    unsigned queue_news;   /* the news count of the instances' conditions (cond.h):
                            * one count for a wake-up of them all */
    qstats_t *qstats;      /* owned */
    tree_t *parts;         /* merge information of outgoing parts, values owned */
    tree_t *queues;        /* per-user queues, values not owned */

    /* protocol operations, filled by the protocol's set-up; NULL: not supported */
    int (*func_keepalive)(connectorthread_t *ct);
    int (*func_login)(connectorthread_t *ct, QE *qe);
    int (*func_logout)(connectorthread_t *ct);
    int (*func_pollreceive)(connectorthread_t *ct, void *arg);
    int (*func_readoperation)(connectorthread_t *ct, const deadline_t *deadline);
    /* a whole request the reader may take without waiting is buffered, and
     * the session takes such requests now: the reader's wake-ups wait */
    int (*func_request_buffered)(connectorthread_t *ct);
    int (*func_send)(connectorthread_t *ct, qepdu_t *qepdu);
    /* a client session that cannot be served (a relay without a free
     * partner): reads the client's log-in, within the session's log-in
     * deadline, and refuses it with the protocol's answer; on the session's
     * writer thread, before the session is closed */
    void (*func_refuse_login)(connectorthread_t *ct);
    void (*func_clear_trn)(connectorchild_t *cc, int trn);
    void (*func_trninfo_free)(connectorchild_t *cc);
    void (*func_trninfo_init)(connectorchild_t *cc);
    void (*func_update_id)(connectorchild_t *cc, connector_t *target, QE *qe);
    void (*func_update_retries)(connectorchild_t *cc, int level, int command, int error);

    int64_t retry_offset;       /* under retry_offset_lock */
    mutex_t *retry_offset_lock;
    mutex_t *expire_at_lock;
    struct timeval holduntil;   /* nothing is sent before it; under reroutelock */
    int flags3;                 /* flag word 2, under flaglock */
    mutex_t *merge_in_lock;
    pbuf_t *merge_in_entries;   /* merge records of received parts, owned */
    TCMAP *sessions;             /* user name -> zorvuser_sessions_t *, under sessions_lock */
    mutex_t *sessions_lock;
    mutex_t *log_lock;          /* serialises writes of loglevel and dlr_loglevel */

    /* queue bookkeeping */
    int queue_size;
    time_t oldest, recount_at, expire_at, expire_merge_after, last_reroute;


    /* configuration: the published block and the draft being built */
    refcounter_t *conf;         /* current connconf_t */
    refobj_t *conf_current;     /* the current version, for the pins' renewal check (atomic) */
    /* MAXQUEUESIZE and MAXQUEUESIZE_SOFT of the current version, stored
     * with it and read with atomic loads: every routing decision over a
     * group reads them for each member it considers, without a pin */
    int queue_limit, queue_limit_soft;
    connconf_t *conf_draft;     /* owned by the configuration run; NULL when none */
    mutex_t *conf_lock;         /* serialises publications */

    /* Hand-over of `lock` from the accept leaders to a registration
     * (connectorthread.h): a registration holds yield_lock while it needs
     * `lock` (yield_lock, then lock) and counts itself in leader_yield
     * meanwhile; leader_wake (an eventfd, -1 until the listening sockets are
     * opened; read atomically) is in the leader's poll set and wakes it. */
    mutex_t *yield_lock;
    int leader_yield;
    int leader_wake;
    /* 1 once the operator was warned that reports pile up in this INCOMING
     * HTTP connector's queue (atomic) */
    int reports_warned;
};

/* ---- instance --------------------------------------------------------------------- */

/* per-user session records of an INCOMING connector */
typedef struct zorvuser_ips_t {
    int count; /* open sessions of the user from this address */
} zorvuser_ips_t;
typedef struct zorvuser_sessions_t {
    TCMAP *ips; /* remote IP text -> zorvuser_ips_t * */
} zorvuser_sessions_t;

/* The identity record an instance hands to protocol and plugin code. */
typedef struct connectorinfo_t {
    int instance;
    int loglevel;    /* the connector's level when made */
    char *name;      /* owned */
    vbuf_t username; /* default USERNAME option */
    vbuf_t password; /* default PASSWORD option */
} connectorinfo_t;

typedef int proxy_state_t;

struct connectorchild_t {
    int authprotocols;
    bindtype_t bindtype; /* under threadlock */
    int failedconnects;
    connector_event_t failedevent;
    int failedflags, failedlevel, failedstatus; /* failedstatus 0: none */
    int flags;    /* CC_F_, under threadlock */
    int instance; /* index in children; -1 for the dummy */
    int interfaceversion;
    int lastcommand, lasterror, lastlevel;
    int maxfailedconnects, maxfailedsleep;
    int nexpired, nopssentsession;
    thread_state_t readerthreadstate; /* under threadlock */
    int reason;
    int retryflags, retrytime;
    int sessionid; /* 1 while counted in the connector's inuse; under its registerlock */
    int retry_reset; /* under threadlock: a refresh left the retry values to renew at the
                      * next safe point (connector_resetretry) */
    int pausing;     /* under threadlock: 0x1 the worker, 0x2 the reader acknowledged a pause
                      * and has not yet left connector_checkrefresh */
    thread_state_t threadstate; /* under threadlock, stored atomically: the aggregate
                                 * state (connector_thread_getstate) loads it alone */
    int trn;       /* under trnlock */
    /* the peer's unbind (its sequence number): the session ends once its
     * answers are written; atomic, and set from another thread only under
     * pending_replies_lock for its session (cc_note_unbind_received) */
    int unbindreceived;
    int badframes; /* the protocol reader's: frames in a row that did not parse */
    /* cc_log_peer_fault's: the second (monotonic clock) of its last line
     * and the lines left out since; atomic */
    long peerfault_second;
    int peerfault_left_out;
    time_t lastop, lastpollreceive, maxfailedtime, reader_alive_at;
    accessuser_t *au;  /* under userlock */
    char *remoteip;    /* owned */
    char *systemid;    /* owned */
    char *username;    /* owned, under userlock */
    connectorinfo_t *info; /* owned */
    connector_t *connector;
    domaininfo_t *domaininfo;
    zorv_ipaddr_t inaddr, remoteaddr;
    error_filter_t *error_limit; /* owned */
    FaxData *FD;                 /* owned */
    struct opsent_table_t *opssent; /* sent operations awaiting a response, under opssent_lock */
    mutex_t *opssent_lock;
    mutex_t *pending_messages_lock, *pending_replies_lock;
    mutex_t *queuelock;   /* qe */
    mutex_t *readerlock;  /* readerthread */
    mutex_t *refreshlock; /* reconfiguration pause */
    mutex_t *threadlock;  /* states, flags, bindtype, proxy_state, wsinfo */
    mutex_t *trnlock;     /* trn */
    mutex_t *userlock;    /* au, username; order: userlock, account lock, sessions_lock */
    zorvthread_t *readerthread;
    pbuf_t *pending_messages, *pending_replies; /* oppending_t */
    proxyinfo_t *proxyinfo; /* owned */
    proxy_state_t proxy_state; /* under threadlock */
    QE *failedqe, *qe;
    /* under queuelock: the worker is handing an entry to the protocol
     * (sender is that thread), a flush or expiry pass is running on
     * flusher (nested calls counted), and a flush asked for by another
     * thread meanwhile waits for the send to end */
    int sending, flushing, flush_deferred;
    pthread_t sender, flusher;
    /* entries of further failures recorded (connector_mark_fail) before the
     * worker settled the first one, in order; owned; under threadlock */
    pbuf_t *failedmore;
    qstats_t *qstats; /* owned */
    void *trndata;
    void *driverinfo, *plugininfo, *transportinfo;
    cc_windowsize_t *wsinfo; /* owned */
    const char *nameno;      /* "(" name "," instance ")" */
    struct timeval holddelay; /* under holdlock: a proxy master flushes its partner */
    mutex_t *holdlock;
    zorvcond_t *cond;        /* owned */
    unsigned wakeups;        /* wake-ups of cond so far; atomic, counted before the signal */
    /* 1 while waiting for the queue after a look at it that found nothing
     * it could send; an enqueue that wakes one instance takes it back to 0
     * (so the next one wakes another). Atomic. */
    int queuewait_ready;
    /* 1 when a wake-up for the shared queue took this instance's
     * queuewait_ready and the instance has not looked at the queue since:
     * it owes the news a look, or passes it on when it cannot look
     * (connector_pass_on_owed_wakeup). The instance's worker's own. */
    int queuewake_owed;
    /* 1 when a look with QE_MATCH_PASS_ON_LATER took an entry: the news of
     * what it left in the queue is handed on by the worker when its pass
     * has taken its fill. The instance's worker's own. */
    int pass_on_due;
    /* The ticket of the receipt this instance's thread is matching while
     * it waits for other instances' responses (connector_receipt_wait_begin),
     * 0 while none, and the number of the last operation it waits for;
     * atomic. */
    unsigned long long receipt_wait, receipt_mark;
    /* Monotonic milliseconds at which the session last read an operation
     * (connector_readok): a UCP notification waiting for a response its own
     * session owes waits while the session keeps reading. Atomic. */
    long long lastread_ms;
    /* How far the session's reader has come, for the receipts that wait
     * for a response it owes: the number (opsent_t.number) of the newest
     * operation whose response it handled, and the monotonic milliseconds
     * of its last step towards what it owes (a response handled, or a
     * request of the peer's other than a keep-alive:
     * connector_read_request). A receipt read when operations up to mark
     * were written counts those steps only while answered is at most mark:
     * past it, the reader is beyond what the receipt waits for. Atomic;
     * answered is written before progress_ms. */
    unsigned long long answered;
    long long progress_ms;
    csm_t *csm;              /* owned */
    char *remoteport;        /* owned */
    vbuf_t namenobuf;
    size_t max_message_size;
    /* A keyed digest of the credentials the session last logged in with
     * over HTTP (http_authorize), so that a later request of the session
     * that gives a password is trusted only with the same one; never the
     * password itself. Under userlock; cleared by connector_logout. */
    unsigned char login_digest[32];
    int login_digest_set;
    /* Monotonic milliseconds at which the current connection was made
     * (cc_new_connection; for one that waited for its address's share of
     * the instances, when it was accepted, but late enough to leave it a
     * few seconds after the wait: connectoraccept.cpp). A session that
     * must log in has to within
     * CONNECTOR_LOGIN_SECONDS of it (connector_login_overdue), and the
     * first request head of an HTTP-served session must be whole by then.
     * Written before the session's threads run, read by them; the other
     * instances of an INCOMING connector read it too (what holds an
     * address's share, connectoraccept.cpp): written with an atomic store,
     * 0 while the instance accepts. */
    long long connected_ms;
    /* An HTTP-served session's: when the head of its next request must be
     * whole; 0 until its first answer. Its worker's own. */
    long long head_by_ms;
    /* Requests written to the peer and not yet answered that no sent
     * operation records (an HTTP client's exchange in hand); atomic. The
     * gentle close of all connectors waits for them as for the sent
     * operations (cc_count_outstanding). */
    int requests_in_flight;
    /* What the general or the connector's log has said of the current
     * connection, so that it says it once: CC_SAID_ bits, cleared by
     * cc_new_connection; atomic. */
    int session_said;
    /* The number of the current session, from 1: cc_new_connection counts
     * one more, under pending_replies_lock, and drops the replies left
     * pending from the last session in the same hold. An answer given on
     * another thread carries the number read with its request
     * (connectorthread_t.session_no) and is not queued once the number
     * moved on (cc_add_pending), so that it never reaches a later session.
     * Written under pending_replies_lock with an atomic store; read with
     * an atomic load (cc_session_no). */
    unsigned long long session_no;
};

/* connectorchild_t.session_said */
#define CC_SAID_IDLE_CLOSE 0x1   /* the session was closed for its idle time */
#define CC_SAID_BIND_REFUSAL 0x2 /* a message was refused for the peer's bind */
#define CC_SAID_EXPIRY_CLOSE 0x4 /* the session was closed for an unanswered operation */
#define CC_SAID_NOT_LOGGED_IN 0x8 /* an operation was refused for want of a log-in */

/* ---- pins and the session context --------------------------------------------------- */

/* A pin on one connector's configuration block, owned by the thread that
 * took it. Zero-filled means "not pinned". */
typedef struct connector_pin_t {
    connector_t *connector;
    refobj_t *ref;
    const connconf_t *conf;
    struct connector_pin_t *next; /* the thread's other pins */
    int implicit;                 /* taken by an accessor, dropped by connector_pins_drop */
} connector_pin_t;

/* The per-thread session context; private to its thread. */
struct connectorthread_t {
    bindtype_t bindtype;
    int flags; /* 0x1 reader, 0x2 writer */
    int cc_flags;
    thread_state_t state;
    thread_state_t reader_state;
    int proxy_state;
    int opssent;
    int opsmaxoutstanding;
    int opsmaxpending;
    int pending_messages;
    int pending_replies;
    /* The instance's wake-up count (connectorchild_t.wakeups) when its
     * serve loop's pass began, before the pass wrote the pending answers
     * (wakeups_noted 1): the pass's wait for queued entries is not made
     * when the count moved since, for an answer handed to the writer in
     * between was counted as news before the wait's look and would wait
     * out the whole second. */
    unsigned wakeups_seen;
    int wakeups_noted;
    int connector_flags[3];
    time_t last_expire_check;
    struct timeval now;
    struct timeval next;
    connectorchild_t *cc;
    void *protoinfo;
    void (*protoinfo_free)(void *protoinfo);
    vbuf_t username;
    connector_pin_t pin; /* the instance's connector configuration */
    /* A temporary context that answers on another thread (an answer given
     * later): the number of the session whose request it answers
     * (cc_session_no when the request was read); the replies it hands over
     * are not written on any other session. 0: the current session. */
    unsigned long long session_no;
};

/* ---- module ----------------------------------------------------------------------- */

/* Creates the module state (registry lock, registry, refno_lock) and
 * installs the connectors' rotation walk and instance log hook, and the
 * queue's hooks through which message entries read the connectors (their
 * settings, lookup by name, the shut-down flush); call it before other
 * threads handle entries. The walk runs on the thread of the log service
 * that rotates, with no lock of this module held while it calls back; it
 * may wait for a URL handler's pool client. */
void connector_init(void);
/* the concatenation reference counter of split messages, under refno_lock */
extern int refno;
extern mutex_t *refno_lock;

/* ---- pins ------------------------------------------------------------------------ */

/* Pins the current block of connector for the calling thread (renews a pin
 * already held); the block, or NULL for a NULL connector. */
const connconf_t *connector_pin(connector_t *connector, connector_pin_t *pin);
/* Moves the pin to the current block when its block was retired. */
const connconf_t *connector_pin_renew(connector_pin_t *pin);
/* Releases the pin; its pointers must not be used any more. */
void connector_unpin(connector_pin_t *pin);
/* Renews every pin of the calling thread. */
void connector_pins_renew(void);
/* Releases the pins the accessors took for the calling thread. */
void connector_pins_drop(void);
/* The block the calling thread reads for connector: its pin, else an
 * implicit pin taken now. NULL for a NULL connector. */
const connconf_t *connector_conf(const connector_t *connector);
/* MAXQUEUESIZE and MAXQUEUESIZE_SOFT of the current block (-1: none; -1
 * for both without a connector or block), without a pin. Either pointer
 * may be NULL. */
void connector_queue_limits(const connector_t *connector, int *limit, int *soft);

/* The configuration run's side: a draft with the reset values (the same
 * draft while one is open), its publication, or its abandonment. */
connconf_t *connector_conf_begin(connector_t *connector);
connconf_t *connector_conf_draft(connector_t *connector);
void connector_conf_publish(connector_t *connector);
void connector_conf_abandon(connector_t *connector);
/* a new block with the reset values, not published */
connconf_t *connconf_create(connector_t *connector);
/* frees a block and everything it owns (what connector_clear(c, 0) releases) */
void connconf_free(void *conf);

/* ---- registry and life cycle ------------------------------------------------------- */

connector_t *connector_create(const char *name);
void connector_add(connector_t *connector);
/* trailing blanks of name are ignored; closing connectors only with find_gone */
connector_t *connector_getbyname2(const char *name, int find_gone);
connector_t *connector_getbyname(const char *name);
const char *connector_name(const connector_t *connector);
/* A snapshot of the registry in creation order (elements not owned); the
 * caller frees the array. */
pbuf_t *connector_get_all(void);
/* A count that moves whenever a connector is added or removed or a
 * configuration block is published: what was derived from the connectors'
 * settings at an earlier count is to be derived again. */
unsigned long connector_conf_generation(void);
typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);
/* func for every instance of every connector that is not closing; called
 * with no lock held, on the calling thread, over a snapshot of the registry
 * and of each connector's instances. func may look connectors up and add
 * them; connectors added during the walk are not visited. */
void connector_foreach(connector_foreach_func_t func, void *arg);
void connector_verifyall(void);
/* everything 0: publishes a block of reset values and retires the current
 * one (its values are released with its last pin); a configuration run
 * builds a draft instead, so that readers never see the reset values.
 * everything 1: also identity and run-time structures. */
void connector_clear(connector_t *connector, int everything);
/* calls the driver library's shutdown; the library is closed with the
 * block that bound it */
void connector_unload_plugins(connector_t *connector, void *arg);
/* Binding a connector to its driver during section processing, on the
 * connector's open draft (connector_conf_begin): a shared library named by
 * LIBRARY (name), or a script (a name ending in ".pl") run through the
 * external-process bridge, with config the LIBRARY_CONFIG value (may be
 * NULL). Fills the draft's driver table; the draft holds the library's use
 * (dllhandle) and gives it back when it is freed. 1 when bound, or when
 * nothing needs binding (INSTANCES 0 or less); 0 on failure (logged), with
 * no library use left behind. */
int connector_openlibrary(connector_t *connector, const char *name, const char *config);
/* Installs the HTTP transport in the draft's driver table when the driver
 * has neither transport_init nor a transport write function. */
void connector_protodriver_setdefault(connector_t *connector);
void connector_free(connector_t *connector);
/* Both first wait up to 5 seconds for the instance, route-worker and
 * reader threads to return (connector_threads_wait); while one still runs
 * they free nothing and log so. */
void connectors_clear(void);
/* The end of the process: frees the connector objects that connectors_clear
 * leaves allocated, and the registry (tests and leak checks). */
void connectors_release_all(void);
void connector_clear_replacements(pbuf_t *list);
replace_t *replace_create(const char *oldstr, int oldlen, const char *newstr, int newlen);
void replace_destroy(void *record);
const char *connector_getprotocolstr(int protocol);
const char *connector_getstatestr(int state);

/* ---- configuration runs ----------------------------------------------------------- */

struct conf_section_t;

/* The state of one run over a snapshot's CONNECTOR sections (start-up or
 * refresh), shared by its sections. */
typedef struct creation_t {
    int disable_messagebody, disable_messageoption; /* general DISABLE_MESSAGEBODY/OPTION */
    int pdulog, pdulogdb;   /* general PDULOG, PDULOGDB (> 0): forced on every connector */
    int connectorlogdb;     /* general CONNECTORLOGDB (> 0) */
    int connectorlog_names; /* general CONNECTORLOG_NAMES (> 0) */
    int default_charcode_text; /* general DEFAULT_CHARCODE_TEXT: > 0 turns conversion on */
    int update;             /* 1 for a refresh, 0 at start-up */
    int test;               /* 1 in verification mode: many warnings fail the section */
    int rc;                 /* 0, or -1 once a section or check failed */
    time_t now;             /* program clock when the run began */
    vbuf_t *smpptz, *logdb_events, *ucp_merr_to_mers_map, *ssl_keyfile, *ssl_password;
    dynconf3_t *dc3;        /* the snapshot being applied */
    connector_t *connector; /* the connector of the section being read */
    vbuf_t *vbuf;           /* scratch string of the key reads */

    /* The section being read. Everything is built aside: the draft block,
     * the flag words and log levels are published together at the end of a
     * section that succeeded, and dropped when it failed. */
    connconf_t *conf;       /* the connector's draft (connector_conf_begin) */
    int flags[3];           /* the flag words being built */
    int loglevel, dlr_loglevel;
    int first;              /* 1 when the connector is being created */
    int failed;             /* the section failed */
    pbuf_t *urlhandlers;    /* URLHANDLER records parsed, installed after the keys */
} creation_t;

/* inout of the validity checks: the key may be used only by ... */
#define CONN_KEY_OUT 0x1 /* ... OUTGOING connectors */
#define CONN_KEY_IN 0x2  /* ... INCOMING connectors */
/* protomask bit of a protocol; a protomask of 0 allows every protocol */
#define CONN_PROTO(p) (1 << (p))

/* Builds or updates the connector `name` from its section: the draft is
 * filled from the section and published with the flag words when the
 * section is whole; a failure (cr->rc -1) leaves an existing connector with
 * its previous configuration and frees a new one. Runs on the thread of
 * start-up or refresh. */
void connector_createone(const char *name, struct conf_section_t *section, creation_t *cr);
/* Builds every connector of the snapshot (update 0 at start-up, 1 for a
 * refresh; test 1 in verification mode): 0, or 1 when test is set and a
 * section or check failed. Connectors whose section is gone are marked
 * removed (flags2 0x400) and their queues re-routed; a section back in
 * the snapshot revives the same connector object. */
int connector_createall(dynconf3_t *dc3, int update, int test);
/* The users files that did not load in the last connector_createall, one
 * line each ("Warning: connector NAME: " and why: the reader's "Parse
 * failed on row ..." text, or why the file could not be read); "" when
 * every one loaded. A new string (zorv_free). The daemon prints it on the
 * terminal at start and after a refresh asked through the control
 * segment. Any thread. */
char *connector_users_failures(void);
/* the snapshot a configuration run on the calling thread applies; NULL
 * outside a run (readers then use the current snapshot) */
dynconf3_t *connector_building_snapshot(void);
/* The general ROUTEDLR of the last run into out (emptied first; NULL
 * allowed): 1 when one is set. Any thread. */
int connector_get_routedlr(vbuf_t *out);

/* Key readers: each reads one key of the section (following INHERIT) and
 * returns 1 when the section holds it (and, for the checked forms, the key
 * passed connector_valid_option and was applied). The values go into the
 * draft and the flag words of cr. */
int connector_set_flag(struct conf_section_t *section, conf_name_t key, int *word, int bit);
int connector_set_flag2(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                        int inout, int protomask, int *word, int bit);
int connector_update_if_set(struct conf_section_t *section, conf_name_t key, int *value);
int connector_set_int2(struct conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                       int protomask, int *value);
/* the value into *v (created when NULL); the checked form empties it when
 * the key is not valid */
int connector_set_vbuf(struct conf_section_t *section, conf_name_t key, vbuf_t **v);
int connector_set_vbuf2(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                        int inout, int protomask, vbuf_t **v);
/* a copy of the value into *field (the old string freed), NULL when absent;
 * the checked form replaces the string only when present and valid */
int connector_set_string(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                         char **field);
int connector_set_string2(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                          int inout, int protomask, char **field);
/* the value as a default (oh_default) or forced (oh_forced) message option */
int connector_set_option(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                         int option);
int connector_set_option2(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                          int inout, int protomask, int option);
int connector_set_foption(struct conf_section_t *section, creation_t *cr, conf_name_t key,
                          int option);
/* 1 when the key may be used by the connector (inout CONN_KEY_ bits,
 * protomask CONN_PROTO bits); otherwise logged, 0, and in verification mode
 * the run's rc becomes -1. */
int connector_valid_option(creation_t *cr, conf_name_t key, int inout, int protomask);
/* the same test for a keyword value (option) with the protocols' names */
int connector_validprotocol(creation_t *cr, connector_t *connector, const char *option,
                            int protomask, const char *protocols);
/* 1 unless the connector is INCOMING (then logged) */
int connector_outok(connector_t *connector, const char *keyword);
/* ADDRESS and SUBADDRESS into the draft; *tls_wanted set when the address
 * asks for TLS. 0, or -1 when the section fails. */
int connector_setaddress(struct conf_section_t *section, creation_t *cr, int *tls_wanted);
/* Charset keyword to charset code; an unknown keyword is logged and its
 * negative code returned. key names the setting in the message. */
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);

/* List parsers of section processing. */
/* Reads the entry of a prefix-replacement value ("old/new") that begins
 * at *pos, commas and blanks before it skipped, and moves *pos past it. A
 * backslash takes the next character literally; blanks inside the entry
 * are dropped; a comma or "/" after the new part ends the entry. 1 with
 * *entry a new record; 0 when the entry was dropped (closed by a comma
 * before its "/", or the value ended before it); -1 when the value holds
 * no further entry. */
int connector_parsereplaceentry(const char *value, size_t *pos, replace_t **entry);
/* Every entry of the values (vbuf_t texts) appended in order to *list,
 * which is created with the first entry: NULL stays NULL when the values
 * hold none. */
void connector_parsereplacelist(const pbuf_t *values, pbuf_t **list);
/* Appends every value (vbuf_t texts), unchecked, to the substitution list
 * *list (created when NULL). */
void connector_parseregexplist(const pbuf_t *values, sublist_t **list);
/* The values joined as alternatives, each in parentheses, into one
 * anchored pattern; NULL (logged) when it does not compile. */
struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector,
                                                      const pbuf_t *values);
/* Names separated by blanks and commas, as a list of strings; NULL when
 * there is none. */
pbuf_t *connector_parsedomains(const char *text);
/* Addresses of hexadecimal digits, "." and ":", each with an optional "/"
 * and width (-1 without), separated by blanks and commas, as IP ranges
 * (ipaccess_add); NULL (logged) when a character or an address does not
 * parse, or when there is no entry. */
pbuf_t *connector_parseips(const char *text);
/* The pools of the names (vbuf_t texts) in order, not owned; an unknown
 * name is logged and keeps its place as NULL. */
pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *names);
/* Renews every instance's retry state and error-rate filter from the
 * connector's current block: at once for a parked instance (worker paused
 * and reader paused or absent), at its next safe point (ct_update,
 * connector_checkrefresh) for the others. */
void connector_resetretry(connector_t *connector);
void connector_resetretry_cc(connectorchild_t *cc);

/* Marks the connector removed from the configuration: flags2 0x400 under
 * flaglock; it then runs no instances (connector_get_instances 0). */
void connector_reset_instances(connector_t *connector);
/* INSTANCES of the pinned block, 0 for a removed connector */
int connector_get_instances(const connector_t *connector);
/* A removed or blocked connector's queue is re-routed (0); else flags2. */
int connector_reroute_if_gone(connector_t *connector);
void connector_reroute_if_needed(void);
/* the references between connectors (PROXY, FAILOVER, FAILOVER_ALL,
 * DLR_FAILOVER, REDIRECT, COPY_TO); a dangling one is logged and *rc -1 */
void connectors_check_references(int *rc);
void connector_isok(connector_t *connector, int *rc);
void connector_proxy_ok(connector_t *connector, int *rc);
void connector_check_reference(connector_t *connector, const char *name, const char *key,
                               int *rc);

/* ---- reconfiguration pause and shut-down ---------------------------------------------- */

/* Parks every instance thread for a refresh, on the refreshing thread: 1
 * when every thread that had to pause paused (INCOMING workers that did not
 * and readers that did not are tolerated), else 0. *children receives
 * (created when NULL) every instance of every connector, for
 * connector_unlockall; the caller frees the list. The initiator (the
 * instance running the refresh, or NULL) is neither parked nor awaited. */
int connector_lockall(connectorchild_t *initiator, pbuf_t **children);
/* Releases what connector_lockall parked (instances of the list other than
 * the initiator). */
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
/* The safe point of an instance's worker (isreader 0) or reader (1): 1
 * when the thread paused for a refresh and resumed (its pins then renewed),
 * 0 when no pause was requested. No lock of the framework may be held. */
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* the worker acknowledged the pause or waits for the listening leadership */
int cc_testandclear(connectorchild_t *cc);
/* the reader acknowledged the pause or is DEAD */
int cc_testandclear_reader(connectorchild_t *cc);
/* The rounds connector_lockall waits (45, one second each); tests shorten
 * the wait. */
void connector_set_pause_rounds(int rounds);

/* The context of a closing walk over the instances. */
typedef struct connector_closing_t {
    int type;                     /* the direction being closed */
    int terminate;                /* the instances end their threads */
    connectorchild_t *initiator;  /* not counted by the final wait; NULL: main thread */
    int count;                    /* instances still alive */
} connector_closing_t;

void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
/* 1 from the gentle close of a shut-down on: OUTGOING instances open no new
 * session (connector_init clears it) */
int connector_stopping(void);
/* 1 from a refresh's gentle close until connector_closed_for_refresh: its
 * OUTGOING instances open no new session meanwhile either */
int connector_closing_for_refresh(void);
void connector_closed_for_refresh(void);
/* the two steps of the gentle closing of one instance (arg a connector_closing_t) */
void connectorchild_closeall0(connectorchild_t *cc, void *arg);
void connectorchild_closeall1(connectorchild_t *cc, void *arg);
/* asks the instance to end its thread (arg unused) */
void cc_signalone(connectorchild_t *cc, void *arg);
int cc_bounce(connectorchild_t *cc);
/* one shut-down wave: 1 when it signalled any connector */
int connector_shutdownbytype(int type, int isproxy);
/* ends every connector thread in three waves; the last wave's result */
int connector_shutdown(void);

/* ---- instances -------------------------------------------------------------------- */

connectorchild_t *connectorchild_create(connector_t *connector, int instance);
connectorchild_t *connector_createchild(connector_t *connector);
void connectorchild_destroy(void *cc);
connectorchild_t *connector_getdummychild(connector_t *connector);
connectorchild_t *connector_getchild(connector_t *connector, int no);
pbuf_t *connector_get_children(connector_t *connector);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
int connector_isnodeqe(void *qe, const void *wanted);

/* ---- option accessors (read the calling thread's pinned block) ------------------- */

const char *connector_option_get2(const connector_t *connector, int key, int *len);
const char *connector_option_get(const connector_t *connector, int key);
const char *connector_option_getnonnull(const connector_t *connector, int key);
int connector_option_getint(const connector_t *connector, int key, int defval);
const char *connector_foption_get2(const connector_t *connector, int key, int *len);
const char *connector_foption_get(const connector_t *connector, int key);
const char *connector_foption_getnonnull(const connector_t *connector, int key);
int connector_foption_getint(const connector_t *connector, int key, int defval);
/* writers: change the open draft of the configuration run; nothing without one */
void connector_option_add(connector_t *connector, int key, const char *text);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
void connector_foption_add(connector_t *connector, int key, const char *text);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
const char *connector_qeoption_get2(const connector_t *connector, const QE *qe, int key, int *len);
const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key);
const char *connector_fqeoption_get2(const connector_t *connector, const QE *qe, int key, int *len);
const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key);
int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int defval);
int connector_getprotocolid(const connector_t *connector, const QE *qe, int defval);
const char *connector_getprotocolid_string(const connector_t *connector, const QE *qe, int *len);
int connector_getpriovalue(const connectorchild_t *cc, const QE *qe, int lowvalue, int highvalue);

connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
int connectorinfo_logcheck(const connectorinfo_t *info, int flags);

/* ---- log levels ---------------------------------------------------------------------- */

int connector_get_loglevels(connector_t *connector, int *dlr_loglevel);
void connector_set_loglevels(connector_t *connector, int loglevel, int dlr_loglevel);
int connector_logcheck(const connector_t *connector, int flags);
int connectorchild_logcheck(const connectorchild_t *cc, int flags);
/* A peer's malformed input (a frame, a field, a response to nothing it was
 * asked): logged at WARNING on the instance's log, never at ERROR, which is
 * for the gateway's own faults. At most one such line per instance and
 * second; the lines left out meanwhile are counted in the next one. */
void cc_log_peer_fault(connectorchild_t *cc, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* ---- states, flags and sessions ------------------------------------------------------ */

thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
bindtype_t cc_getbindtype(connectorchild_t *cc);
int cc_getflags(connectorchild_t *cc);
struct timeval cc_getholddelay(connectorchild_t *cc);
void cc_setholddelay(connectorchild_t *cc, struct timeval delay);
void cc_setbindtype(connectorchild_t *cc, bindtype_t value);
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notifyp);
void cc_setstate(connectorchild_t *cc, thread_state_t state);
/* IDLE unless the instance is idle already (nothing notified then): the
 * serve loops end the session of an instance that turned idle. */
void cc_setidle(connectorchild_t *cc);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
void cc_setflags(connectorchild_t *cc, int bits);
int cc_clearflags(connectorchild_t *cc, int bits);
void cc_signalreader(connectorchild_t *cc);
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status);
int ct_isfailed(connectorthread_t *ct);
int connector_getflags(connector_t *connector, int index);
void connector_setflags(connector_t *connector, int index, int bits);
void connector_clearflags(connector_t *connector, int index, int bits);
void connector_get_all_flags(connector_t *connector, int out[3]);
int connector_shouldterminate(connectorchild_t *cc);
int connector_getstate(connector_t *connector);
typedef struct connector_statecount_t {
    int total;
    int count[ZORVTHREADSTATE_LAST];
} connector_statecount_t;
void connector_thread_getstate(connectorchild_t *cc, connector_statecount_t *counters);

int cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_registerinstance(connector_t *connector);
void connector_unregisterinstance(connector_t *connector);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);
void cc_add_session(connectorchild_t *cc);
void cc_remove_session(connectorchild_t *cc);
/* appends copies (strings freed by the list's function) to list */
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
/* the three look-ups below: the caller holds the instance's userlock and
 * then the connector's sessions_lock */
zorvuser_sessions_t *zorvuser_sessions_lookup(connectorchild_t *cc);
zorvuser_ips_t *zorvuser_ips_lookup(zorvuser_sessions_t *record, const char *ip);
zorvuser_ips_t *zorvuser_ips_lookup_or_create(connectorchild_t *cc, int create);
void zorvuser_sessions_free(zorvuser_sessions_t *record);
void connector_sessions_free(connector_t *connector);
void connector_get_username(connectorchild_t *cc, vbuf_t *out);
int connector_havepermission(connectorchild_t *cc, int bits);
/* Binds the account to the instance and makes its name the instance's
 * user name, under the user lock. */
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
/* Unbinds the account, ends its session (accessuser_release) and clears
 * the user name, under the user lock. */
void connector_logout(connectorchild_t *cc);
void cc_wakeup(connectorchild_t *cc, int event);
void connector_wakeup(connector_t *connector, int event);
/* The news of an entry that any instance of the connector may send at
 * once: one instance idle in its wait for the queue is woken (the others
 * see the news when they next look); without one, as connector_wakeup. */
void connector_wakeup_one(connector_t *connector);
/* A group of wake-ups on the calling thread: between begin and end, the
 * news of new entries (connector_wakeup with CSM_EVENT_ENTRY_IN_QUEUE,
 * connector_wakeup_one) and cc_wakeup of instances without a state
 * machine are gathered, each once, and made at flush, at end, or before
 * the thread next waits (thread_before_wait). The connector_wakeup_one
 * calls of a group wake one idle instance in all, which passes the news on
 * when it cannot take every entry (connector_pass_on_wakeup). */
void connector_wakegroup_begin(void);
void connector_wakegroup_flush(void);
void connector_wakegroup_end(void);

/* ---- session context -------------------------------------------------------------- */

connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
/* what: 0x1 instance and connector state (renews the thread's pins), 0x2
 * operation counts; times always */
void ct_update2(connectorthread_t *ct, int what);
void ct_update(connectorthread_t *ct);
/* Per-pass checks of a protocol loop: refreshes the context; *dobreak
 * when the instance is terminating, its session timed out or it must close
 * after pending replies, *docontinue when the connector is blocked (either
 * output may be NULL). Returns the value of the last check made. */
int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
/* Sets (hold non-zero) or clears the HOLD flag of connector, or of the
 * instance's connector when connector is NULL. */
void connector_hold(connectorchild_t *cc, connector_t *connector, int hold);
/* before an idle wait: the context's pin and the thread's implicit pins go;
 * the next ct_update pins again */
void ct_drop_pins(connectorthread_t *ct);
void connectorthread_free(connectorthread_t *ct);

/* ---- message parts ------------------------------------------------------------------ */

/* qepdu_t.flags: the entry's text is held in MESSAGE_NOT_PERSISTED */
#define QEPDU_FLAG_NOT_PERSISTED 0x1
#define QEPDU_MSGSIZE 256

/* One part of an entry, the text of one protocol operation. */
struct qepdu_t {
    int charcode;       /* charset of msg */
    int seqno;          /* part number, 1 for the first */
    dlrvalue_t dlr;     /* report request sent with this part */
    QE *qe;             /* the entry, not owned */
    struct udh_t *udh;  /* owned, or NULL */
    vbuf_t sourceaddr, destaddr;
    vbuf_t msg;         /* over msgspace */
    int flags;          /* QEPDU_FLAG_ */
    char msgspace[QEPDU_MSGSIZE];
};

ZORV_END_DECLS

#endif
