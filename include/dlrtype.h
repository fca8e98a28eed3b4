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

typedef struct dlr_messageinfo_t {
    vbuf_t keyword;  /* remote id */
    vbuf_t id;
    vbuf_t destaddr;
    vbuf_t sourceaddr;
} dlr_messageinfo_t;

/* One incoming report as a protocol module hands it on. Numbers are 0 and
 * texts empty when unknown, except bufferedstatus, network_error and npdus
 * (-1). */
typedef struct dlrinfo_t {
    int messlen;           /* length of mess */
    qap_status_t status;   /* the reported status */
    int bufferedstatus;    /* protocol error or reason code; -1 none */
    int message_error;     /* protocol status of our own send attempt; 0 none */
    int network_error;     /* -1 none */
    int npdus;             /* parts the report covers; -1 unknown */
    time_t sdate, ddate;   /* submit and done date as reported; 0 unknown */
    time_t received_at;
    char *mess;            /* the report's own text */
    int *delayed;          /* the protocol module's response holder */
    QE *qe;                /* the message that carried the report, or NULL */
    post_response_t post_response;
    dlr_post_response_t dlr_post_response;
    void *proxydata;       /* argument of post_response */
    struct connectorchild_t *cc; /* the instance the report arrived on */
    vbuf_t keyword;        /* the remote id the report refers to */
    vbuf_t err;
    vbuf_t infotext;
    vbuf_t mcc, mnc, msc, imsi;
    vbuf_t sourceaddr, destaddr;
    vbuf_t statustext;
    qap_oh_t *oh;          /* the protocol operation's options, for plugins */
    vbuf_t service_type;
    vbuf_t part_id;
} dlrinfo_t;

/* An address as received, with its numbering attributes. */
typedef struct typed_address_t {
    int ton;        /* qap_addrton_t */
    int npi;        /* qap_addrnpi_t */
    vbuf_t address;
} typed_address_t;

struct dirinfo_t;

/* dlr_t.flags bits (those of the stores; the others belong to the
 * delivery-report module) */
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
} dlr_t;

/* an empty record with both typed addresses allocated */
dlr_t *dlr_create(void);
/* frees every text, both typed addresses, the parts and the options; NULL
 * is ignored */
void dlr_free(dlr_t *dlr);
/* Replaces the remote id (NULL or "" clears it) and keeps keyword_without_0
 * in step with it. */
void dlr_set_keyword(dlr_t *dlr, const char *keyword);

ZORV_END_DECLS

#endif
