/* Types of session proxying: a connector's proxy configuration, the pairing
 * record of an instance and its entries. */
#ifndef ZORV_PROXYTYPE_H
#define ZORV_PROXYTYPE_H

#include <tcutil.h>

#include "mutex.h"
#include "pbuf.h"
#include "queuetypedefs.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

struct connector_t;
struct connectorchild_t;

typedef enum proxy_state_value_t {
    PROXY_FREE = 0,
    PROXY_CONNECTING = 1,
    PROXY_CONNECTED = 2,
    PROXY_SLAVE = 3,
} proxy_state_value_t;

/* proxyconfig_t.flags */
#define PROXYCONFIG_LB 0x2
#define PROXYCONFIG_ROUNDROBIN 0x4
#define PROXYCONFIG_RAW 0x8
#define PROXYCONFIG_MULTI 0x10

/* proxyinfo_t.flags */
#define PROXYINFO_RAW 0x8
#define PROXYINFO_MULTI 0x10
#define PROXYINFO_LOGIN_ANSWERED 0x20
#define PROXYINFO_OWN_LOGIN 0x40
#define PROXYINFO_LOGGED_OUT 0x80
#define PROXYINFO_DISCONNECTING 0x100
#define PROXYINFO_IDLE_AFTER_LOGOUT 0x200

typedef struct proxyentry_t {
    char *name;                    /* target connector's name, owned */
    struct connector_t *connector; /* looked up on first use */
} proxyentry_t;

/* One per connector with PROXY or PROXYRAW; freed with its configuration. */
typedef struct proxyconfig_t {
    int next;
    int flags;
    mutex_t *lock;
    pbuf_t *entries; /* proxyentry_t, owned */
    /* the last "can't find free proxy instance" line (monotonic ms) and
     * the lines left out since; atomic */
    long long warned_ms;
    int warn_left_out;
} proxyconfig_t;

/* A session to reach: an instance, the pairing it was in and its session
 * (cc_session_no) when the record was made. An instance serves one
 * session after another; what is meant for one of its sessions must not
 * reach a later one: an answer is handed over for that session only. */
typedef struct proxyentryinfo_t {
    struct connector_t *connector;
    int instance;
    unsigned long long pairing; /* 0: none */
    unsigned long long session_no;
} proxyentryinfo_t;

typedef struct proxytrninfo_t {
    int trn;
    proxyentryinfo_t *entryinfo; /* owned */
} proxytrninfo_t;

/* The answer to a client's relayed log-in or logout: trn is its request's
 * sequence number, session_no the session of cc it was read on
 * (cc_session_no), the only one the answer may be written on. */
typedef void (*proxy_post_response_t)(struct connectorchild_t *cc, QE *qe, int trn,
                                      unsigned long long session_no);

/* One per instance. */
typedef struct proxyinfo_t {
    int flags;       /* under flaglock */
    int current;     /* partner used last; -1 none */
    int login_trn, logout_trn;
    /* the client's sessions the log-in and the logout were read on (under
     * lock): their answers are for those sessions only */
    unsigned long long login_session_no, logout_session_no;
    mutex_t *flaglock;
    mutex_t *lock;   /* entries, trnmap and the fields below */
    pbuf_t *entries; /* proxyentryinfo_t, owned */
    TCMAP *trnmap;   /* 4-byte trn -> proxytrninfo_t * */
    QE *login_qe;    /* owned */
    long long logout_at_ms; /* monotonic clock, when the client's logout was relayed */
    proxy_post_response_t post_login_response, post_logout_response;
    int answering; /* the last partner's logout answer is being handed to the client */
    int acting;    /* partners ending this side of the pairing, whose wake-ups and
                      operations given back are still under way; with answering, the
                      instance starts no new pairing until they are done (both atomic) */
    int login_refused; /* under lock: the client's login was answered with a refusal */
    /* The pairing the instance is in, shared by a master and its slaves; 0
     * when in none. A new one for every pairing, so that a partner acting
     * late on an ended pairing (its teardown, its login answer) can tell
     * that the instance has moved on. Written under lock, read also
     * without it (atomically). */
    unsigned long long pairing;
    /* The pairing the instance's current session took up (connected for,
     * or served while up): its end ends that pairing and no later one.
     * Read and written only by the instance's worker. */
    unsigned long long served;
    /* The last pairing the partners ended on this side (proxy_end_side):
     * when it is the pairing the instance is in, that pairing is over,
     * whatever a close has since cleared of its marks. Atomic. */
    unsigned long long ended;
} proxyinfo_t;

/* How long a client's relayed logout waits for its partners' answer: as
 * long as a session's own logout is waited for. */
#define PROXY_LOGOUT_WAIT_MS 5000

ZORV_END_DECLS

#endif
