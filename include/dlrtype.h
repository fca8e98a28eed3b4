/* Delivery-report records: the record kept per tracked message and what
 * the connector framework reads of an incoming report. */
#ifndef ZORV_DLRTYPE_H
#define ZORV_DLRTYPE_H

#include <sys/time.h>
#include <time.h>

#include "pbuf.h"
#include "qap.h"
#include "queuetypedefs.h"
#include "vbuftype.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* An address as received, with its numbering attributes. */
typedef struct typed_address_t {
    int ton;        /* qap_addrton_t */
    int npi;        /* qap_addrnpi_t */
    vbuf_t address;
} typed_address_t;

struct dirinfo_t;
struct connectorchild_t;

/* How a report set aside to wait for its record was settled (dlrinfo_t's
 * later): */
#define DLR_LATER_TAKEN 0     /* a report was made (or the record wants none) */
#define DLR_LATER_UNMATCHED 1 /* no record: it went the unmatched way */
#define DLR_LATER_AGAIN 2     /* its record stayed out of reach: ask for it again */
#define DLR_LATER_UNSTORED 3  /* the report made could not be stored */
#define DLR_LATER_RELAYED 4   /* the report went to a proxy partner, whose answer answers it */
typedef void (*dlr_later_t)(struct connectorchild_t *cc, void *arg, int outcome);

/* dlr_t.flags bits */
#define DLR_FLAG_FINAL 0x1      /* a permanent status was seen or it expired */
#define DLR_FLAG_FAKE 0x2       /* track only: nothing is reported to the originator */
#define DLR_FLAG_EXPIRED 0x4    /* the expiry report was produced */
#define DLR_FLAG_REPORTED 0x8   /* a report message was passed on */
#define DLR_FLAG_EXPSTATUS 0xF0 /* expiry status << 4 */
#define DLR_FLAG_FREE 0x100     /* removed at the last release */
#define DLR_FLAG_HLR 0x4000     /* an HLR look-up */
#define DLR_FLAG_DEAD 0x8000    /* cancelled before the next hop gave its id */
#define DLR_FLAG_STORED 0x200   /* held in a store */
#define DLR_FLAG_DIRTY 0x800    /* to be written at the last release */
#define DLR_FLAG_IN_TC 0x1000   /* has a copy in the hash file */
#define DLR_FLAG_IN_LDB 0x2000  /* has a copy in LevelDB */

/* The delivery-report record of one tracked message. Texts are owned,
 * NUL-terminated, NULL when absent. */
typedef struct dlr_t {
    char *id;
    dlrvalue_t status;
    int flags;
    int busy;
    time_t created, expires, expired, submitted, donets;
    char *sourceaddr;
    typed_address_t *sourceaddrin; /* owned, always present */
    char *destaddr;
    typed_address_t *destaddrin;   /* owned, always present */
    char *keyword;                 /* the remote id */
    const char *keyword_without_0; /* keyword past its leading '0's; NULL without */
    char *keywordin;
    char *connectorname;
    char *route;
    char *xusername;
    char *dlraddress;
    char *dlrpid;
    char *pluginarg;
    char *filename;            /* old spool file it came from */
    struct dirinfo_t *dirinfo; /* that file's directory node (not owned) */
    struct timeval delay;
    pbuf_t *parts;             /* owned texts (part ids); NULL until the first */
    qap_oh_t options;          /* options carried into the report */
    char *remoteip;
    /* Who accepted the message on the next hop, noted with the remote id:
     * the connector, the account of the sending session (NULL without
     * one) and the kind of road (DLR_VIA_). Receipts that clients and
     * push or mail peers send back match only records of their own road. */
    char *accepted_connector;
    char *accepted_account;
    int accepted_via;
    /* the number of the record's newest queued store write (dlr-db.h);
     * under the busy lock */
    unsigned long long write_version;
} dlr_t;

/* dlr_t.accepted_via */
#define DLR_VIA_NONE 0   /* not noted: no remote id yet, or stored before the note existed */
#define DLR_VIA_CLIENT 1 /* a client of an INCOMING connector */
#define DLR_VIA_PAP 2    /* a push over an OUTGOING PAP or CMGPAP connector */
#define DLR_VIA_DSN 3    /* a mail over an OUTGOING SMTP connector with DSN */
#define DLR_VIA_OTHER 4  /* any other next hop */
/* (5 is taken by a search's road, DLR_ROAD_NEXT_HOP of dlr.h) */

/* dlrvalue_t bits */
#define DLR_VALUE_FINAL 0x1
#define DLR_VALUE_INTERMEDIATE 0x2
#define DLR_VALUE_TRACK 0x4
#define DLR_VALUE_NOT_DELIVERED 0x8
#define DLR_VALUE_ONLY_DELIVERED 0x10
#define DLR_VALUE_PROXIED 0x20

/* An incoming report as a protocol module hands it over. Buffers and
 * proxydata are owned; qe is owned by whoever holds the report. */
typedef struct dlrinfo_t {
    int messlen;
    int status;         /* qap_status_t */
    int bufferedstatus; /* -1 none */
    int message_error;  /* 0 none */
    int network_error;  /* -1 none */
    int npdus;          /* -1 unknown */
    time_t sdate, ddate, received_at;
    char *mess;         /* owned */
    int *delayed;
    QE *qe;
    post_response_t post_response;
    dlr_post_response_t dlr_post_response;
    void *proxydata;    /* owned */
    struct connectorchild_t *cc;
    vbuf_t keyword, err, infotext, mcc, mnc, msc, imsi, sourceaddr, destaddr, statustext;
    qap_oh_t *oh;       /* not owned */
    vbuf_t service_type, part_id;
    /* Where the receiving protocol can ask the peer to send the report
     * again: set to 1 when its record stayed held by another thread past
     * the search's wait, or when none was found while a response that may
     * still file it was owed; nothing is passed on then. NULL elsewhere:
     * such a report goes the unmatched way. Not owned. */
    int *held;
    /* Where the receiving protocol can answer the report later, apart from
     * the read it came in (an SMPP deliver_sm_resp, a UCP 53's ACK; it
     * gives delayed then): a search that would have to wait for its record
     * sets the report aside instead of holding its reader, and sets
     * *delayed to 1; the protocol holds its answer back, and later(cc,
     * later_arg, outcome) gives it once the report is settled, on another
     * thread, unless the session ended first. The report owns later_arg
     * (freed with later_free when that is set) until then. NULL later: the
     * search waits on the calling thread. */
    dlr_later_t later;
    void *later_arg;
    void (*later_free)(void *arg);
    /* set to the reception's refusal code when the report message made for
     * the report was not stored; not owned */
    int *refused;
} dlrinfo_t;

/* A reference to one message found by a cancel search, or made from a
 * keyword-store entry. Texts owned, NULL when absent. */
#define DLR_MESSAGEINFO_LOCAL 0x1 /* still queued here: deleted when freed */
typedef struct dlr_messageinfo_t {
    int flags;
    time_t sent_at;
    char *id;
    char *keyword;  /* the id towards the next hop */
    struct dlr_t *dlr; /* held by the reference; NULL for track-only records */
    struct connectorchild_t *cc;
    char *destaddr;
    char *sourceaddr;
    char *qeid_s;
} dlr_messageinfo_t;

/* an empty record with both typed addresses allocated */
dlr_t *dlr_create(void);
/* frees every text, both typed addresses, the parts and the options; NULL
 * is ignored */
void dlr_free(dlr_t *dlr);
/* Replaces the remote id (NULL or "" clears it) and keeps keyword_without_0
 * in step with it. */
void dlr_set_keyword(dlr_t *dlr, const char *keyword);

/* every field zero or empty but bufferedstatus, network_error and npdus
 * (-1) */
dlrinfo_t *dlrinfo_create(void);
/* frees the buffers, mess and proxydata (plainly); NULL is ignored */
void dlrinfo_free(dlrinfo_t *info);

struct kwentry_t;
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
/* sent_at, the client's id as id, the next hop's id as keyword, qeid_s */
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const struct kwentry_t *entry);
/* Releases the record it holds; a local reference first ends the queued
 * message of its id (DELETED) wherever it waits. NULL is ignored. Also the
 * element release function of reference lists. */
void dlr_messageinfo_free(void *info);

ZORV_END_DECLS

#endif
