/* The message entry: one message in flight through the gateway, from the
 * module that decoded it to its delivery, expiry, rejection or deletion.
 *
 * Frequent values live in fixed members (typed options embedded by value,
 * or plain fields); every other value lives in the open option set `oh`.
 * Code outside the queue module reads and writes values through the
 * qe_option_ accessors (queue.h), which route each key to its place. The
 * layout is shared with the stores, the protocol modules and plugins. */
#ifndef ZORV_QUEUETYPE_H
#define ZORV_QUEUETYPE_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "mutex.h"
#include "pbuf.h"
#include "profilingtype.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "udh.h"
#include "vbuftype.h"

/* flags */
#define QE_FLAG_STORED_TC 0x2       /* stored in the hash-file message store */
#define QE_FLAG_MERGING 0x4         /* in a part list awaiting the other parts */
#define QE_FLAG_NOT_PERSISTED 0x8   /* never written to the message store */
#define QE_FLAG_PROXIED 0x10        /* relayed to a proxy partner: no retry, no generated report */
#define QE_FLAG_KWSTORED 0x20       /* a keyword-store record has been made for it */
#define QE_FLAG_INTERNAL 0x40       /* kept in our own queue also with a store service */
#define QE_FLAG_STORED_LEVELDB 0x100 /* stored in the LevelDB message store */
#define QE_FLAG_MERGED_PART 0x200   /* a received part taken into a merged message */
#define QE_FLAG_FROM_SERVICE 0x400  /* fetched from a message-store service */
#define QE_FLAG_CUT_BY_OWN_CLOSE 0x800 /* a send of it was cut short by the gateway's own close
                                        * (kept in memory only) */
/* the flags under which a stored copy exists for the store to remove */
#define QE_FLAGS_STORED (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_FROM_SERVICE)

/* udh_flags bit 0: the header was removed after the entry was stored */
#define QE_UDH_FLAG_REMOVED 0x1

/* What qe_unlock does once the entry's lock is released. */
typedef enum qe_op_after_unlock_t {
    QE_OP_NONE = 0,
    QE_OP_FREE = 1,      /* out of the queue bookkeeping, then freed with its stored copy */
    QE_OP_AFTER_SEND = 2 /* finished as a send with every part acknowledged */
} qe_op_after_unlock_t;

struct QE {
    uint8_t npdusacked, npdusnaked; /* parts of the current send (n)acknowledged */
    int32_t endmsecs;               /* ENDMSECS; INT32_MIN when unset */
    int32_t flags;                  /* QE_FLAG_ */
    int32_t instance;               /* INSTANCE bound to; -1 none */
    int32_t tries;                  /* send attempts so far */
    dlrvalue_t wants_dlr;           /* report request decided at reception */
    int64_t id_private;             /* numeric id (ID) */
    time_t deltime;                 /* DELTIME; -1 none */
    time_t endsecs;                 /* ENDSECS; -1 unset */
    struct domaininfo_t *domaininfo; /* destination mail domain while sent; released on free */
    qap_oh_t oh;                    /* every key without a member */
    pbuf_t *parts;                  /* merged for sending: the part entries (not owned) */
    pbuf_t *preferredroute;         /* connectors moved away from (not owned) */
    dlr_post_response_t dlr_post_response;
    post_response_t post_response;  /* with it the entry is not written to the store */
    udh_t *udh;                     /* NULL: no header */
    struct url_t *url;              /* own destination URL; NULL: none */
    void *dlr_proxydata;            /* owned, freed plainly */
    struct proxyentryinfo_t *entryinfo; /* relay bookkeeping; owned */
    struct mms_t *mms;              /* decoded MMS; owned */
    void *proxydata;                /* argument of the post-response callbacks; owned */
    void *op;                       /* kept protocol operation; owned when op_free is set */
    qe_func_free_t op_free;
    qe_func_free_t proxydata_free;  /* NULL: proxydata freed plainly */
    qe_func_dup_t proxydata_dup;    /* a copy's own proxydata; NULL: a copy has none */

    /* embedded options: keyed at creation, absent until set */
    qap_option_t connector;       /* CONNECTOR */
    qap_option_t destaddr;        /* DESTADDR */
    qap_option_t dlr;             /* DLR */
    qap_option_t message;         /* MESSAGE */
    qap_option_t msgtype;         /* MSGTYPE */
    qap_option_t origdestaddr;    /* ORIGDESTADDR */
    qap_option_t origsourceaddr;  /* ORIGSOURCEADDR */
    qap_option_t qpriority;       /* QPRIORITY */
    qap_option_t route;           /* ROUTE */
    qap_option_t smscid;          /* SMSCID */
    qap_option_t sourceaddr;      /* SOURCEADDR */
    qap_option_t startmsecs;      /* STARTMSECS */
    qap_option_t startsecs;       /* STARTSECS */
    qap_option_t vp;              /* VP */
    qap_option_t charcode;        /* CHARCODE */
    qap_option_t charge;          /* CHARGE */
    qap_option_t charge_cost;     /* CHARGE_COST */
    qap_option_t charge_reseller; /* CHARGE_RESELLER */
    qap_option_t dcs;             /* DCS */
    qap_option_t destaddrnpi;     /* DESTADDRNPI */
    qap_option_t destaddrton;     /* DESTADDRTON */
    qap_option_t qapstatus;       /* STATUS */
    qap_option_t msgclass;        /* MSGCLASS */
    qap_option_t msgmode;         /* MESSAGEMODE */
    qap_option_t npdus;           /* PDUSEQMAX */
    qap_option_t priority;        /* PRIORITY */
    qap_option_t smscop;          /* SMSCOP */
    qap_option_t sourceaddrnpi;   /* SOURCEADDRNPI */
    qap_option_t sourceaddrton;   /* SOURCEADDRTON */
    qap_option_t sourcesubaddr;   /* SOURCESUBADDRESS */
    qap_option_t username;        /* USERNAME */

    vbuf_t remoteip;  /* REMOTEIP */
    vbuf_t xusername; /* XUSERNAME */
    char id_s[QEID_SIZE]; /* text id, NUL-terminated */
    int64_t retry_offset; /* retry sequence given when requeued after a failure */
    /* Held by the sender while it hands the entry's parts over, and by the
     * code that completes the entry from the reader thread or a relayed
     * session. Lock order: this lock before an instance's pending and
     * sent-operation list locks (taken inside it while parts are handed
     * over); a response handler releases the sent-operation lock before
     * taking it. qe_unlock runs the deferred action, which takes queue and
     * store locks, after releasing it. */
    mutex_t *lock;
    qe_op_after_unlock_t op_after_unlock; /* set only while lock is held */
    profiling_t profdata;    /* start of the current wait in a queue */
    struct timeval holduntil; /* not sent before; the creation time at first */
    qe_func_dup_t op_dup;
    pbuf_t *merged_parts; /* merged on reception: the received parts (not owned) */
    char *fetched_for;    /* connector it was fetched for from a store service */
    qap_state_t udh_state; /* persistence state of the header; 0 unset */
    uint8_t udh_flags;     /* QE_UDH_FLAG_ */
};

#endif
